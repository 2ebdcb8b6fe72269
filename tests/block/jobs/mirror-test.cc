/*
 * The mirror job: what its start refuses and leaves behind, what the
 * "mirror_top" filter does while the job runs, what the copy loop copies
 * and how, errors, ready, complete and cancel,
 * the data a mirrored chain leaves on the target, and guest writes that
 * reach the target themselves in copy mode "write-blocking".
 */
#include "block/jobs/mirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "block/graph/graph-edits.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/dirty-bitmap.h"
#include "block/jobs/blockjob.h"
#include "block/jobs/commit-messages.h"
#include "block/jobs/mirror-messages.h"
#include "tests/support/capture.h"
#include "tests/support/job-kit.h"
#include "tests/support/trace-capture.h"

namespace mirror_test {

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// Both constants are int64_t, so products such as 32 * MiB are computed in 64 bits, and
// std::min(MiB, size - offset) further down compiles because its two arguments have the same type.
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1048576;

/* The "mirror_top" node above bs, or null. */
BlockDriverState *mirror_filter_above(BlockDriverState *bs)
{
    // Walks the list of nodes known to the block layer and stops at the first match. A node may
    // have no driver or no backing edge, so drv and backing are tested before they are followed.
    // The filter holds the source through its "backing" edge, which is why that edge and not
    // "file" is compared with bs.
    for (BlockDriverState *n = bdrv_next_all_states(nullptr); n; n = bdrv_next_all_states(n)) {
        if (n->drv && !strcmp(n->drv->format_name, MIRROR_TOP_FORMAT_NAME) && n->backing &&
            n->backing->bs == bs) {
            return n;
        }
    }
    return nullptr;
}

/* Whether a "mirror_top" node exists anywhere. */
bool mirror_top_left()
{
    // Unlike mirror_filter_above() this does not ask what the filter stands on, so it also finds
    // one that has already been detached from its source but is still referenced somewhere.
    for (BlockDriverState *n = bdrv_next_all_states(nullptr); n; n = bdrv_next_all_states(n)) {
        if (n->drv && !strcmp(n->drv->format_name, MIRROR_TOP_FORMAT_NAME)) {
            return true;
        }
    }
    return false;
}

/*
 * In-memory test-format nodes: a source ("msrc") over an optional base
 * ("mbase") and a target ("mtgt"), each of its own variant so that the
 * logs tell what each got.
 */
class Mirror : public JobKitTest {
public: /* the tables' set-up functions build on the fixture */
    void SetUp() override
    {
        // Only the variants are made here; the nodes come later, in each test. That order lets a
        // test first change what a variant reports, such as backing_file, info.cluster_size or
        // supported_zero_flags, and then create nodes that have those settings from the start.
        JobKitTest::SetUp();
        src_t_ = make_variant("msrc");
        base_t_ = make_variant("mbase");
        tgt_t_ = make_variant("mtgt");
    }

    void TearDown() override
    {
        // The nodes go back before the base fixture takes down what it set up. release() empties
        // both lists and nulls the pointers, so tests that already called it, for instance at the
        // end of each round of a loop, can pass through here again without giving anything back
        // twice.
        release();
        JobKitTest::TearDown();
    }

    /* Gives back every backend and node the test made. */
    void release()
    {
        // Pending work is run out first, since it may still hold references or edges. The backends
        // go next, because each is a parent of a node, and the nodes last. nodes_ is kept newest
        // first, so a top is given back before the base that was made ahead of it and that it
        // stands on.
        settle();
        for (BlockBackend *blk : backends_) {
            blk_unref(blk);
        }
        backends_.clear();
        test_nodes_release(nodes_);
        nodes_.clear();
        src_ = base_ = tgt_ = nullptr;
    }

    static TestBlockDriverPtr make_variant(const char *name)
    {
        // TEST_IO_PART makes reads and writes show up as "bdrv_co_preadv_part" and
        // "bdrv_co_pwritev_part", the slot names that the gates, the injected failures and the
        // expected log lines use throughout. A test that looks for another name would find an
        // empty list and could pass for the wrong reason.
        TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, name);
        test_block_driver_fill_io(t.get(), TEST_IO_PART);
        for (const char *slot :
             {"bdrv_co_block_status", "bdrv_child_perm", "bdrv_co_flush",
              "bdrv_co_pwrite_zeroes", "bdrv_co_pdiscard", "bdrv_co_get_info",
              "bdrv_cancel_in_flight", "bdrv_recurse_can_replace"}) {
            // Slots for which the test driver has no implementation are passed over; one it does
            // have must be filled, or the variant would lack a callback that the tests count on.
            if (test_block_driver_has_impl(slot)) {
                EXPECT_TRUE(test_block_driver_fill(t.get(), slot)) << slot;
            }
        }
        t->can_replace = true;
        return t;
    }

    BlockDriverState *node(TestBlockDriver *t, const char *name, int64_t size,
                           int flags = BDRV_O_RDWR)
    {
        // The variant stays with the caller and has to outlive the node. The new node goes to the
        // front of nodes_, which keeps the newest-first order that release() hands on to
        // test_nodes_release().
        YDict *options = ydict_new();
        ydict_put_int(options, "size", size);
        BlockDriverState *bs = test_node_new(t, name, flags, options);
        test_node_refresh(bs);
        nodes_.insert(nodes_.begin(), bs);
        return bs;
    }

    /* The source alone, or over a base, both size bytes; the target of target_size bytes. */
    void make_nodes(int64_t size, bool with_base, int64_t target_size = -1)
    {
        // The base is created before the source so that it ends up behind it in nodes_. After the
        // backing edge is linked by hand the source is refreshed again, because its first refresh
        // ran while it had no child. A negative target_size means "as long as the source", which
        // leaves 0 free as a real length.
        if (with_base) {
            base_ = node(base_t_.get(), "mbase", size);
        }
        src_ = node(src_t_.get(), "msrc", size);
        if (with_base) {
            test_child_link(src_, base_, "backing", BDRV_CHILD_COW);
            test_node_refresh(src_);
        }
        tgt_ = node(tgt_t_.get(), "mtgt", target_size < 0 ? size : target_size);
    }

    BlockBackend *backend(BlockDriverState *bs)
    {
        // The backend shares every permission, so the job can later insert its filter, write to
        // the node or move the edge without a conflict with the guest. It lives until release(),
        // and its edge is the one that tests follow with blk_bs() to see which node the guest ends
        // up on.
        backends_.push_back(blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                            BLK_PERM_MASK_ALL, &error_abort));
        return backends_.back();
    }

    /* Writes bytes of byte at offset of bs through a backend of its own. */
    void put(BlockDriverState *bs, int64_t offset, int64_t bytes, uint8_t byte)
    {
        // The backend exists for this one write only, so a test that later records the parent
        // edges or the reference count of bs does not find it among them. The write goes through
        // the variant's normal write slot: it is logged, and a closed gate or an injected failure
        // on that slot would hit it too. Hence tests call put() before they arrange those, and
        // clear the log afterwards.
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &error_abort);
        std::vector<uint8_t> buf(bytes, byte);
        ASSERT_GE(blk_pwrite(blk, offset, bytes, buf.data(), BdrvRequestFlags(0)), 0);
        blk_unref(blk);
    }

    /* What bs shows at [offset, offset + bytes), read through a backend of its own. */
    std::vector<uint8_t> get(BlockDriverState *bs, int64_t offset, int64_t bytes)
    {
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
        // The buffer starts as 0xee rather than zero, so that a read which leaves it untouched
        // cannot be mistaken for one that returned zeroes.
        std::vector<uint8_t> buf(bytes, 0xee);
        EXPECT_GE(blk_pread(blk, offset, bytes, buf.data(), BdrvRequestFlags(0)), 0);
        blk_unref(blk);
        return buf;
    }

    // The defaults describe a plain full mirror that copies in the background, reports errors and
    // leaves the target's backing alone. Zero for granularity and buf_size lets the job choose:
    // tests below see 64 KiB chunks for a target without a cluster size, and a buffer of 16 MiB.
    // Tests set only the fields they are about.
    struct Options {
        MirrorSyncMode mode = MIRROR_SYNC_MODE_FULL;
        BlockMirrorBackingMode backing_mode = BACKING_LEAVE;
        const char *replaces = nullptr;
        int flags = 0;
        int64_t speed = 0;
        uint32_t granularity = 0;
        int64_t buf_size = 0;
        bool target_is_zero = false;
        BlockdevOnError on_source_error = BLOCKDEV_ON_ERROR_REPORT;
        BlockdevOnError on_target_error = BLOCKDEV_ON_ERROR_REPORT;
        bool unmap = true;
        const char *filter_node_name = nullptr;
        const char *job_id = "j0";
        MirrorCopyMode copy_mode = MIRROR_COPY_MODE_BACKGROUND;
    };

    /* Starts a job of src_ to tgt_: the job, or null with the error in errp. */
    Job *start(const Options &o, Error **errp = &error_abort)
    {
        return start_on(src_, tgt_, o, errp);
    }

    Job *start_on(BlockDriverState *src, BlockDriverState *tgt, const Options &o,
                  Error **errp = &error_abort)
    {
        // mirror_start() hands back no job here, so the job is looked up by its id. That lookup is
        // only meaningful if the id was free before: after a start refused for a duplicate id it
        // would return the older job. The test for that case therefore calls mirror_start()
        // itself. The Job returned is the member inside the BlockJob, which container_of() turns
        // back where a test needs the outer object.
        mirror_start(o.job_id, src, tgt, o.replaces, o.flags, o.speed, o.granularity,
                     o.buf_size, o.mode, o.backing_mode, o.target_is_zero, o.on_source_error,
                     o.on_target_error, o.unmap, o.filter_node_name, o.copy_mode, errp);
        BlockJob *job = block_job_get(o.job_id);
        return job ? &job->job : nullptr;
    }

    /* Completes a ready job and polls until it is gone (auto-dismissed). */
    void complete_and_wait(const JobEventLog &events, const std::string &id = "j0")
    {
        {
            // The lock is held only to find the job and ask it to complete; it has to be released
            // before polling, since the job needs it to make progress. The job pointer stays
            // inside this scope because the job dismisses itself later, and from then on only the
            // id may be used. A job with JOB_FLAG_MANUAL_DISMISS would stay concluded and never be
            // "gone", so those go through finish() instead.
            JobLockGuard lock;
            Job *job = job_get_locked(id.c_str());
            ASSERT_NE(job, nullptr);
            job_complete_locked(job, &error_abort);
        }
        job_kit_run_until_event(events, id + ":BLOCK_JOB_COMPLETED");
        test_job_wait([&id] { return block_job_get(id.c_str()) == nullptr; }, "job gone");
    }

    /* Waits for a job started with JOB_FLAG_MANUAL_DISMISS to conclude: its result, then gone. */
    int finish(Job *job, uint64_t *done = nullptr, std::string *error = nullptr)
    {
        // Progress, error text and result are read after the job has concluded, when they no
        // longer change, and before job_dismiss_locked(), which ends the job's life. The caller's
        // own pointer is stale once this returns. An absent error gives an empty string, so a
        // caller can tell "no message" from the preset value of its variable.
        test_job_wait([job] { return test_job_status(job) == JOB_STATUS_CONCLUDED; },
                      "job concluded");
        uint64_t cur, total;
        progress_get_snapshot(&job->progress, &cur, &total);
        if (done) {
            *done = cur;
        }
        JobLockGuard lock;
        if (error) {
            *error = job->error ? error_get_pretty(job->error) : "";
        }
        int ret = job->ret;
        job_dismiss_locked(&job, &error_abort);
        return ret;
    }

    /* The target's calls of one slot ("bdrv_co_pwritev_part", ...). */
    std::vector<std::string> target_calls(const char *slot) const
    {
        return test_block_driver_calls_starting(tgt_t_.get(), slot);
    }

    // The variants are members so that they outlive the nodes made from them: TearDown() releases
    // the nodes before the fixture's members are destroyed. A test that makes a variant as a local
    // variable has to call release() itself before that variable goes out of scope.
    TestBlockDriverPtr src_t_, base_t_, tgt_t_;
    BlockDriverState *src_ = nullptr, *base_ = nullptr, *tgt_ = nullptr;
    std::vector<BlockDriverState *> nodes_; /* newest first */
    std::vector<BlockBackend *> backends_;
};

} // namespace

/*
 * The target names the base as its backing file but has none open, so it
 * reads as zeroes while the job runs; the zeroes the top allocates over
 * the base's data must still reach it, or the base shows through once the
 * target gets the base as its backing node.
 */
TEST_F(Mirror, top_mode_writes_allocated_zeroes_to_a_target_that_gets_the_base_later)
{
    tgt_t_->backing_file = "mbase.img";
    make_nodes(MiB, true);
    put(base_, 0, 64 * KiB, 0xaa);
    test_node_set_status(src_, 0, 64 * KiB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    // Proves the premise before the job starts: the base holds 0xaa in its first 64 KiB, yet the
    // source reads as zeroes there, so the top's zero status does hide the base. Without this the
    // final read of the target could succeed without the zeroes ever having mattered.
    ASSERT_EQ(get(src_, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0));
    ASSERT_EQ(bdrv_cow_bs(tgt_), nullptr);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);

    Options o;
    o.mode = MIRROR_SYNC_MODE_TOP;
    o.backing_mode = BACKING_FROM_SOURCE;
    start(o);
    EXPECT_NE(mirror_filter_above(src_), nullptr);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);

    // Both checks are needed together. With the base attached, a zero chunk that the job had
    // skipped would fall through and read as 0xaa; without the base attached, the zeroes would
    // prove nothing.
    EXPECT_EQ(bdrv_cow_bs(tgt_), base_);
    EXPECT_EQ(get(tgt_, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0));
    EXPECT_FALSE(mirror_top_left());
}

/*
 * The same in mode "full" with a target that opens the backing file it
 * names at completion: the source's zeroes must reach the target, or that
 * file's data shows through them.
 */
TEST_F(Mirror, full_mode_writes_zeroes_to_a_target_that_opens_its_own_backing_later)
{
    std::string own = dir_.path("own.raw");
    // The file is a 1 MiB hole except for 0xaa in its first 64 KiB, the same range the source
    // shows as zeroes. Any zero chunk that fails to reach the target is therefore visible at the
    // end as 0xaa instead of 0.
    job_kit_sparse_file(own, MiB);
    {
        int fd = open(own.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        job_kit_fill(fd, 0, 64 * KiB, 0xaa);
        close(fd);
    }
    tgt_t_->backing_file = own;
    tgt_t_->backing_format = "raw";
    make_nodes(MiB, false);
    test_node_set_status(src_, 0, 64 * KiB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    ASSERT_EQ(bdrv_cow_bs(tgt_), nullptr);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);

    Options o;
    o.backing_mode = BACKING_OPEN_OWN;
    start(o);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);

    ASSERT_NE(bdrv_cow_bs(tgt_), nullptr);
    EXPECT_EQ(get(tgt_, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0));
    EXPECT_FALSE(mirror_top_left());
}

/* The filter leaves discards and the unmapping of zero writes to the source's own settings. */
TEST_F(Mirror, guest_discards_and_unmapping_zero_writes_pass_the_filter_to_the_source)
{
    // Two settings are needed for an unmapping zero write to arrive with its flag: the driver has
    // to support BDRV_REQ_ALLOW_UNMAP, and the node has to be open with BDRV_O_DISCARD_UNMAP. Both
    // are given to the source only, so the discard and the 0x4 in the expected log line show that
    // the filter dropped neither on the way down.
    src_t_->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
    make_nodes(MiB, false);
    src_->open_flags |= BDRV_O_DISCARD_UNMAP;
    BlockBackend *guest = backend(src_);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    start(Options());
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    test_block_calls_clear();

    EXPECT_EQ(blk_pdiscard(guest, 0, 64 * KiB, BdrvRequestFlags(0)), 0);
    EXPECT_EQ(blk_pwrite_zeroes(guest, 64 * KiB, 64 * KiB, BDRV_REQ_ALLOW_UNMAP), 0);
    EXPECT_THAT(test_block_driver_calls_starting(src_t_.get(), "bdrv_co_pdiscard"),
                ElementsAre("bdrv_co_pdiscard(msrc, 0, 65536)"));
    EXPECT_THAT(test_block_driver_calls_starting(src_t_.get(), "bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(msrc, 65536, 65536, 0x4)"));
    complete_and_wait(events);
    EXPECT_EQ(blk_bs(guest), tgt_);
}

/* ---- Start ---- */

namespace {

// Returns the edges themselves in list order. Comparing two such vectors notices an edge that was
// added, lost, swapped or put in another place, where comparing only their number would miss a
// replacement that keeps the count.
std::vector<BdrvChild *> parent_edges(BlockDriverState *bs)
{
    std::vector<BdrvChild *> out;
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        out.push_back(c);
    }
    return out;
}

} // namespace

TEST_F(Mirror, start_refuses_unsupported_modes_a_negative_buffer_and_mirrors_into_the_chain)
{
    // Two filters are put beside the chain: "mflt" over the base and "msrcflt" over the source.
    // Neither is on the path from the source down, so a start that merely walked the source's
    // backing links would not meet them. They are made before the parent edges and the reference
    // count are recorded, because linking them adds parents to the nodes.
    make_nodes(MiB, true);
    BlockDriverState *flt =
        node(test_block_driver_registered(TEST_DRIVER_FILTER, "mflt"), "mflt", MiB);
    test_child_link(flt, base_, "file", BDRV_CHILD_FILTERED_PRIMARY);
    test_node_refresh(flt);
    BlockDriverState *src_flt =
        node(test_block_driver_registered(TEST_DRIVER_FILTER, "mflt"), "msrcflt", MiB);
    test_child_link(src_flt, src_, "file", BDRV_CHILD_FILTERED_PRIMARY);
    test_node_refresh(src_flt);
    BlockBackend *guest = backend(src_);
    std::vector<BdrvChild *> parents_before = parent_edges(src_);
    int src_refcnt = src_->refcnt;

    // setup changes either the options or the target, starting from a valid start; message is only
    // a part of the expected text, so that the last case can check for the taken name and leave
    // the rest of the wording open.
    struct Case {
        const char *name;
        std::function<void(Options *, BlockDriverState **)> setup;
        std::string message;
    };
    const Case cases[] = {
        {"incremental",
         [](Options *o, BlockDriverState **) { o->mode = MIRROR_SYNC_MODE_INCREMENTAL; },
         "Sync mode 'incremental' not supported"},
        {"bitmap", [](Options *o, BlockDriverState **) { o->mode = MIRROR_SYNC_MODE_BITMAP; },
         "Sync mode 'bitmap' not supported"},
        {"negative buffer", [](Options *o, BlockDriverState **) { o->buf_size = -1; },
         MIRROR_MSG_BUF_SIZE},
        {"the source itself", [this](Options *, BlockDriverState **t) { *t = src_; },
         MIRROR_MSG_INTO_ITSELF},
        {"a filter above the source",
         [src_flt](Options *, BlockDriverState **t) { *t = src_flt; }, MIRROR_MSG_INTO_ITSELF},
        {"a filter above the base", [flt](Options *, BlockDriverState **t) { *t = flt; },
         MIRROR_MSG_FILTER_ON_CHAIN},
        {"a taken filter node name",
         [](Options *o, BlockDriverState **) { o->filter_node_name = "mtgt"; }, "mtgt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        BlockDriverState *target = tgt_;
        c.setup(&o, &target);
        Error *err = nullptr;
        // mirror_start() is called directly so that the error is kept and examined rather than
        // aborting the test. The options are built anew in each round, so one case's change cannot
        // cause the next case's refusal.
        mirror_start(o.job_id, src_, target, o.replaces, o.flags, o.speed, o.granularity,
                     o.buf_size, o.mode, o.backing_mode, o.target_is_zero, o.on_source_error,
                     o.on_target_error, o.unmap, o.filter_node_name,
                     MIRROR_COPY_MODE_BACKGROUND, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_THAT(error_get_pretty(err), HasSubstr(c.message));
        error_free(err);
        settle();

        // A refused start has to leave nothing behind, and each line checks one thing a start
        // creates or moves: the job, the filter node, the edges of the source, the guest's node,
        // the references and the dirty bitmap. settle() comes first so that releases which were
        // put off have taken place. The same source is used for all cases, so a leak in one of
        // them also shows in those that follow.
        EXPECT_EQ(job_next(nullptr), nullptr);
        EXPECT_FALSE(mirror_top_left());
        EXPECT_EQ(parent_edges(src_), parents_before);
        EXPECT_EQ(blk_bs(guest), src_);
        EXPECT_EQ(src_->refcnt, src_refcnt);
        EXPECT_EQ(bdrv_dirty_bitmap_first(src_), nullptr);
    }
}

TEST_F(Mirror, a_start_that_fails_for_a_duplicate_job_id_leaves_the_graph_as_it_was)
{
    make_nodes(MiB, false);
    // The second pair shares the variants of the first but consists of nodes the running job does
    // not touch. The job in mode "none" is there only to occupy the id "j0" while the second start
    // is tried.
    BlockDriverState *src2 = node(src_t_.get(), "msrc2", MiB);
    BlockDriverState *tgt2 = node(tgt_t_.get(), "mtgt2", MiB);
    BlockBackend *guest = backend(src2);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.mode = MIRROR_SYNC_MODE_NONE;
    start(o);
    // Recorded after the first job started and right before the second start, so a difference can
    // only come from the refused start. Finishing the first job at the end shows that the failed
    // attempt did not disturb the owner of the id either.
    std::vector<BdrvChild *> parents_before = parent_edges(src2);
    int src_refcnt = src2->refcnt, tgt_refcnt = tgt2->refcnt;

    Error *err = nullptr;
    mirror_start("j0", src2, tgt2, nullptr, 0, 0, 0, 0, MIRROR_SYNC_MODE_FULL, BACKING_LEAVE,
                 false, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT, true, nullptr,
                 MIRROR_COPY_MODE_BACKGROUND, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Job ID 'j0' already in use");
    error_free(err);
    settle();

    EXPECT_EQ(mirror_filter_above(src2), nullptr);
    EXPECT_EQ(parent_edges(src2), parents_before);
    EXPECT_EQ(blk_bs(guest), src2);
    EXPECT_EQ(src2->refcnt, src_refcnt);
    EXPECT_EQ(tgt2->refcnt, tgt_refcnt);
    EXPECT_EQ(bdrv_dirty_bitmap_first(src2), nullptr);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);
}

TEST_F(Mirror, chunk_size_follows_the_target_cluster_and_the_buffer_rounds_up_to_chunks)
{
    struct Case {
        int cluster_size; /* -1: the query fails */
        int64_t granularity;
    };
    // The expected values follow the cluster size within limits: 512 is raised to 4096, 65536 is
    // used as it is, and 2 MiB is cut down to 65536. A size of 0 and a failing query both give
    // 65536. The mode is "none", so that the bitmap's granularity can be examined without a copy
    // getting in the way.
    for (const Case &c : {Case{512, 4096}, Case{65536, 65536}, Case{2 * (int)MiB, 65536},
                          Case{0, 65536}, Case{-1, 65536}}) {
        SCOPED_TRACE(c.cluster_size);
        make_nodes(MiB, false);
        if (c.cluster_size < 0) {
            test_block_driver_fail(tgt_t_.get(), "bdrv_co_get_info", EIO);
        } else {
            tgt_t_->info.cluster_size = c.cluster_size;
        }
        JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
        Options o;
        o.mode = MIRROR_SYNC_MODE_NONE;
        start(o);
        BlockDriverState *filter = mirror_filter_above(src_);
        ASSERT_NE(filter, nullptr);
        ASSERT_NE(bdrv_dirty_bitmap_first(filter), nullptr);
        EXPECT_EQ(bdrv_dirty_bitmap_granularity(bdrv_dirty_bitmap_first(filter)),
                  (uint32_t)c.granularity);
        job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
        complete_and_wait(events);
        // The injected failure belongs to the variant, which lives on through all rounds, so it is
        // switched off before the nodes are released and made again.
        test_block_driver_fail(tgt_t_.get(), "bdrv_co_get_info", 0);
        release();
    }
}

/* A copy held at the target holds its buffer pieces: what is parked shows the buffer's size. */
TEST_F(Mirror, a_buffer_of_100000_bytes_with_64_kib_chunks_holds_two_chunks)
{
    // 100000 bytes are more than one 64 KiB chunk and less than two, so the buffer becomes 131072
    // bytes. The source is all data, so the first copy takes as much as the buffer allows: the
    // logged write at offset 0 has 131072 bytes in 2 pieces. With the gate closed no piece comes
    // back, and a second write would need a larger buffer.
    make_nodes(MiB, false);
    test_node_set_status(src_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    Options o;
    o.buf_size = 100000;
    o.target_is_zero = true;
    o.on_target_error = BLOCKDEV_ON_ERROR_REPORT;
    Job *job = start(o);
    test_job_wait(
        [this] { return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part"); },
        "a parked write");
    // Polling on after the first write is parked gives the loop the chance to start another copy.
    // Only then does a list with a single call say anything about the limit.
    for (int i = 0; i < 20; i++) {
        aio_poll(yova_get_aio_context(), false);
    }
    EXPECT_THAT(test_block_driver_calls_starting(tgt_t_.get(), "bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(mtgt, 0, 131072, 0, 2, 0x0)"));
    {
        // The job is cancelled by force while its write is still held, and the gate is opened
        // after that. The held write has to return before the job can end, so waiting for the job
        // with the gate closed would never finish.
        JobLockGuard lock;
        job_cancel_locked(job, true);
    }
    test_block_driver_open_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    test_job_wait([] { return job_next(nullptr) == nullptr; }, "job gone");
}

TEST_F(Mirror, while_running_the_filter_shows_the_source_and_records_every_guest_write)
{
    make_nodes(MiB, false);
    put(src_, 0, 64 * KiB, 0x5a);
    BlockBackend *guest = backend(src_);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.mode = MIRROR_SYNC_MODE_NONE;
    Job *job = start(o);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    {
        // Pausing the ready job keeps the loop from copying and clearing chunks while the bitmap
        // is examined. The status to wait for is STANDBY, the paused form of READY, and the lock
        // is released first because the job needs it to get there.
        JobLockGuard lock;
        job_user_pause_locked(job, &error_abort);
    }
    job_kit_run_until_status(job, JOB_STATUS_STANDBY);

    BlockDriverState *filter = mirror_filter_above(src_);
    ASSERT_NE(filter, nullptr);
    // The guest's edge now ends at the filter, although the backend was opened on the source. A
    // filter without a name from the user is marked implicit, and it takes over the source's file
    // name. The bitmap is disabled, so the ordinary tracking of writes does not fill it: the dirty
    // chunks found below were marked by the mirror itself.
    EXPECT_EQ(blk_bs(guest), filter);
    EXPECT_TRUE(filter->implicit);
    EXPECT_TRUE(filter->never_freeze);
    EXPECT_STREQ(filter->exact_filename, src_->filename);
    BdrvDirtyBitmap *bitmap = bdrv_dirty_bitmap_first(filter);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(bitmap));

    std::vector<uint8_t> buf(64 * KiB);
    ASSERT_GE(blk_pread(guest, 0, buf.size(), buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(64 * KiB, 0x5a));

    // The four requests go to offsets 128, 256, 384 and 512 KiB, each into a chunk of its own: a
    // write, a zero write, a discard and a write that fails. Three of them are only 4096 bytes
    // long, but dirt is kept in whole chunks, so the count must be 4 * 64 KiB, which is 262144.
    test_block_calls_clear();
    EXPECT_GE(blk_pwrite(guest, 128 * KiB, 4096, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_GE(blk_pwrite_zeroes(guest, 256 * KiB, 4096, BdrvRequestFlags(0)), 0);
    /* The filter is opened without unmapping, so the I/O path would drop discards first. */
    int filter_flags = filter->open_flags;
    filter->open_flags |= BDRV_O_DISCARD_UNMAP;
    EXPECT_GE(blk_pdiscard(guest, 384 * KiB, 64 * KiB, BdrvRequestFlags(0)), 0);
    filter->open_flags = filter_flags;
    // The failed write must be recorded as well. After an error nobody knows how much of the range
    // reached the source, so the chunk has to be copied again for source and target to agree.
    test_block_driver_fail(src_t_.get(), "bdrv_co_pwritev_part", EIO);
    EXPECT_EQ(blk_pwrite(guest, 512 * KiB, 4096, buf.data(), BdrvRequestFlags(0)), -EIO);
    test_block_driver_fail(src_t_.get(), "bdrv_co_pwritev_part", 0);

    for (int64_t offset : {128 * KiB, 256 * KiB, 384 * KiB, 512 * KiB}) {
        EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap, offset)) << offset;
    }
    EXPECT_EQ(bdrv_get_dirty_count(bitmap), 4 * 64 * KiB);
    EXPECT_THAT(test_block_driver_calls(tgt_t_.get()), testing::IsEmpty());
    {
        JobLockGuard lock;
        EXPECT_TRUE(job_is_ready_locked(job));
        BlockJobInfo *info =
            block_job_query_locked(container_of(job, BlockJob, job), &error_abort);
        EXPECT_FALSE(info->u.mirror.actively_synced);
        yapi_free_BlockJobInfo(info);
        job_user_resume_locked(job, &error_abort);
    }
    complete_and_wait(events);
    EXPECT_EQ(blk_bs(guest), tgt_);
    // buf still holds the 0x5a bytes read from offset 0 and written at 128 KiB while the job was
    // paused. Nothing had gone to the target at that time, so finding them there shows that
    // completion copied what the bitmap had recorded.
    EXPECT_EQ(get(tgt_, 128 * KiB, 4096),
              std::vector<uint8_t>(buf.begin(), buf.begin() + 4096));
}

/* ---- Run ---- */

TEST_F(Mirror, a_target_of_another_length_fails_the_job)
{
    // The target is twice as long as the source. The start itself succeeds and the job fails once
    // it runs, so the job is kept with JOB_FLAG_MANUAL_DISMISS to be able to read its result and
    // message. The prefix "bdrv_co_pwritev" covers plain and partial writes alike.
    make_nodes(MiB, false, 2 * MiB);
    Options o;
    o.flags = JOB_FLAG_MANUAL_DISMISS;
    Job *job = start(o);
    std::string error;
    EXPECT_EQ(finish(job, nullptr, &error), -EINVAL);
    EXPECT_EQ(error, MIRROR_MSG_SIZES_DIFFER);
    EXPECT_FALSE(mirror_top_left());
    EXPECT_THAT(target_calls("bdrv_co_pwritev"), testing::IsEmpty());
}

TEST_F(Mirror, a_zero_length_source_is_ready_at_once_and_completes_without_copying)
{
    make_nodes(0, false);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Job *job = start(Options{});
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    {
        JobLockGuard lock;
        // With no bytes to copy the job counts as actively synced even though its copy mode is
        // "background". The shorter prefix "bdrv_co_pwrite" used below also covers zero writes, so
        // the target must have received neither data nor zeroes.
        BlockJobInfo *info =
            block_job_query_locked(container_of(job, BlockJob, job), &error_abort);
        EXPECT_TRUE(info->u.mirror.actively_synced);
        yapi_free_BlockJobInfo(info);
    }
    complete_and_wait(events);
    EXPECT_THAT(target_calls("bdrv_co_pwrite"), testing::IsEmpty());
    EXPECT_FALSE(mirror_top_left());
}

namespace {

/* The data runs of a file, as xfs_io's "seek -a -r 0" lists them: [start, end) pairs. */
std::vector<std::pair<int64_t, int64_t>> file_data_runs(const std::string &path, int64_t size)
{
    // Each line after the heading holds a word and an offset. A DATA line opens a run with -1 as
    // its end, and the next line, whatever its word, closes it. For example DATA 0, HOLE 65536,
    // DATA 131072 gives [0, 65536) and a run from 131072 that is still open; that one ends at
    // size. A second word that is no number ends the loop.
    PeerResult r = run_peer({"xfs_io", "-c", "seek -a -r 0", path});
    EXPECT_TRUE(r.ok()) << r;
    std::vector<std::pair<int64_t, int64_t>> runs;
    std::istringstream in(r.out);
    std::string whence;
    int64_t at;
    std::getline(in, whence); /* the heading */
    while (in >> whence >> at) {
        if (!runs.empty() && runs.back().second < 0) {
            runs.back().second = at;
        }
        if (whence == "DATA") {
            runs.push_back({at, -1});
        }
    }
    if (!runs.empty() && runs.back().second < 0) {
        runs.back().second = size;
    }
    return runs;
}

} // namespace

/* A raw file of the given size, opened as a "file" node named name. */
static BlockDriverState *open_raw(const std::string &path, const char *name, int64_t size,
                                  const char *extra = "")
{
    // The file starts as one hole of the given size, so a mirror onto it finds a target that reads
    // as zeroes. The reference from bdrv_open() goes to the caller, and the tests append the node
    // to nodes_ so that release() drops it.
    job_kit_sparse_file(path, size);
    std::string options =
        std::string("driver=file,node-name=") + name + ",filename=" + path + extra;
    return bdrv_open(nullptr, nullptr, format_options(options.c_str()), BDRV_O_RDWR,
                     &error_abort);
}

/* The source is a host file, whose holes only a precise block-status question finds. */
TEST_F(Mirror, full_mode_to_a_zero_target_copies_only_the_data_runs)
{
    REQUIRE_PEER("xfs_io");
    REQUIRE_PEER("cmp");
    constexpr int64_t UNITS = 48;
    JobKitChain chain(dir_, "mf", 5, {false}, UNITS);
    std::string model = chain.write_model(dir_.path("model.raw"));
    BlockDriverState *raw = open_raw(dir_.path("target.raw"), "mraw", chain.size());
    nodes_.push_back(raw);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);

    start_on(chain.top(), raw, Options{});
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);

    EXPECT_TRUE(job_kit_compare(dir_.path("target.raw"), model));
    auto source_runs = file_data_runs(chain.path(0), chain.size());
    auto target_runs = file_data_runs(dir_.path("target.raw"), chain.size());
    ASSERT_FALSE(source_runs.empty());
    // Data on the target is allowed only where the source has some, widened to 64 KiB because
    // copies are made in whole chunks. A source run of [70000, 90000) would thus permit [65536,
    // 131072). This catches holes that were written out as zeroes, which comparing the contents
    // with the model cannot see.
    for (auto [start, end] : target_runs) {
        bool inside = std::any_of(source_runs.begin(), source_runs.end(), [&](auto run) {
            return start >= YOVA_ALIGN_DOWN(run.first, 65536) &&
                   end <= YOVA_ALIGN_UP(run.second, 65536);
        });
        EXPECT_TRUE(inside) << "target data run " << start << ".." << end;
    }
    int64_t target_data = 0, source_data = 0;
    for (auto [start, end] : target_runs) {
        target_data += end - start;
    }
    for (auto [start, end] : source_runs) {
        source_data += end - start;
    }
    // The totals guard the check of the runs: a target without any data would pass it without a
    // single comparison, and a target that is data throughout would mean that the holes were not
    // left out.
    EXPECT_LT(target_data, chain.size());
    EXPECT_GT(target_data, 0);
    EXPECT_LE(target_data, source_data);
    release();
}

/* A target that punches holes for zeroes gets every range, zeroes included. */
TEST_F(Mirror, full_mode_to_a_target_that_unmaps_zeroes_copies_every_range)
{
    for (bool unmaps : {false, true}) {
        SCOPED_TRACE(unmaps);
        tgt_t_->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
        base_ = nullptr;
        // The nodes are made by hand because make_nodes() offers no way to open the target with
        // BDRV_O_DISCARD_UNMAP. Both rounds have that flag and the driver's support for unmapping,
        // so detect_zeroes is the only difference between them and decides whether the zero ranges
        // are sent.
        src_ = node(src_t_.get(), "msrc", MiB);
        tgt_ = node(tgt_t_.get(), "mtgt", MiB, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
        if (unmaps) {
            tgt_->detect_zeroes = BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP;
        }
        put(src_, 0, 64 * KiB, 0x11);
        test_block_calls_clear();
        JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
        start(Options{});
        job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
        complete_and_wait(events);

        // In both rounds the only data is the first chunk, written once. With detection set to
        // unmap, the rest of the disk follows as one zero write from 65536 of 1048576 - 65536 =
        // 983040 bytes; without it the fresh target already reads as zeroes and gets none.
        EXPECT_THAT(target_calls("bdrv_co_pwritev_part"),
                    ElementsAre("bdrv_co_pwritev_part(mtgt, 0, 65536, 0, 1, 0x0)"));
        std::vector<std::string> zeroes = target_calls("bdrv_co_pwrite_zeroes");
        if (unmaps) {
            EXPECT_THAT(zeroes, ElementsAre(HasSubstr("mtgt, 65536, 983040")));
        } else {
            EXPECT_THAT(zeroes, testing::IsEmpty());
        }
        release();
    }
}

TEST_F(Mirror, top_mode_copies_what_lies_above_the_base_and_none_what_is_written_later)
{
    struct Case {
        MirrorSyncMode mode;
        std::vector<std::string> writes;
    };
    // The source holds 0x33 at 128 KiB (131072) and the guest writes at 256 KiB (262144) once the
    // job has started. Mode "top" must copy both, mode "none" only the later one. The base is full
    // of 0x22, so any copy that reached down into it would add further writes to the list.
    const Case cases[] = {
        {MIRROR_SYNC_MODE_TOP,
         {"bdrv_co_pwritev_part(mtgt, 131072, 65536, 0, 1, 0x0)",
          "bdrv_co_pwritev_part(mtgt, 262144, 65536, 0, 1, 0x0)"}},
        {MIRROR_SYNC_MODE_NONE, {"bdrv_co_pwritev_part(mtgt, 262144, 65536, 0, 1, 0x0)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        make_nodes(MiB, true);
        put(base_, 0, MiB, 0x22);
        put(src_, 128 * KiB, 64 * KiB, 0x33);
        BlockBackend *guest = backend(src_);
        test_block_calls_clear();
        JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
        Options o;
        o.mode = c.mode;
        start(o);
        std::vector<uint8_t> buf(64 * KiB, 0x44);
        ASSERT_GE(blk_pwrite(guest, 256 * KiB, buf.size(), buf.data(), BdrvRequestFlags(0)), 0);
        job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
        complete_and_wait(events);

        std::vector<std::string> writes = target_calls("bdrv_co_pwritev_part");
        // The guest write races with the copy of what was there before, so the two target writes
        // may come in either order. Sorting the log removes that difference; these offsets have
        // the same number of digits, so the order of the text is also that of the numbers.
        std::sort(writes.begin(), writes.end());
        EXPECT_EQ(writes, c.writes);
        release();
    }
}

/*
 * A target with data that can write zeroes by unmapping is zeroed whole
 * first; that counts no progress, and a later zero step over what it
 * zeroed writes nothing.
 */
TEST_F(Mirror, prezeroing_zeroes_a_dirty_target_once_without_progress)
{
    tgt_t_->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
    src_ = node(src_t_.get(), "msrc", MiB);
    tgt_ = node(tgt_t_.get(), "mtgt", MiB, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
    put(tgt_, 0, MiB, 0x99);
    put(src_, 64 * KiB, 64 * KiB, 0x11);
    BlockBackend *guest = backend(src_);
    test_block_calls_clear();
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.flags = JOB_FLAG_MANUAL_DISMISS;
    Job *job = start(o);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    // The guest zeroes a chunk after ready and the job is completed right away. The target already
    // holds zeroes there from the pre-zeroing, so this step is skipped, but it still counts as 64
    // KiB of finished work. Together with the data chunk at 64 KiB that makes the 128 KiB expected
    // below; had the pre-zeroing counted, it would be 1 MiB more.
    ASSERT_GE(blk_pwrite_zeroes(guest, 512 * KiB, 64 * KiB, BdrvRequestFlags(0)), 0);
    {
        JobLockGuard lock;
        job_complete_locked(job, &error_abort);
    }
    uint64_t done;
    EXPECT_EQ(finish(job, &done), 0);

    // The log prints flags in hexadecimal while to_string() gives decimal. The two agree here
    // because the flag's value is a single decimal digit.
    const std::string unmap = "0x" + std::to_string(BDRV_REQ_ALLOW_UNMAP);
    EXPECT_THAT(target_calls("bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(mtgt, 0, 1048576, " + unmap + ")"));
    EXPECT_THAT(target_calls("bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(mtgt, 65536, 65536, 0, 1, 0x0)"));
    /* The data chunk and the skipped zero step; the pre-zeroing is not in it. */
    EXPECT_EQ(done, (uint64_t)(128 * KiB));
    // The target was filled with 0x99 beforehand, so a range that was neither zeroed nor copied
    // would still show that byte.
    std::vector<uint8_t> expected(MiB, 0);
    std::fill_n(expected.begin() + 64 * KiB, 64 * KiB, 0x11);
    EXPECT_EQ(get(tgt_, 0, MiB), expected);
}

/* ---- Copy operations ---- */

/*
 * With the target's writes held, a 16 MiB buffer of 64 KiB chunks is 16
 * copies of 1 MiB in flight and no more; a guest write into a held range
 * dirties it again, and the range is copied a second time. The loop's
 * trace lines show along the way.
 */
TEST_F(Mirror, held_copies_fill_the_buffer_and_a_guest_write_under_them_is_copied_again)
{
    make_nodes(32 * MiB, false);
    test_node_set_status(src_, 0, 32 * MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    BlockBackend *guest = backend(src_);
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    TraceCapture trace({"mirror_*"});

    start(Options{});
    // The source is 32 MiB of data, twice the buffer, so work is left over when 16 copies of 1 MiB
    // have used up all of it. The 50 further polls would let a seventeenth write appear if the
    // limit did not hold. In each logged call 1048576 bytes come in 16 pieces, one for each 64 KiB
    // chunk.
    test_job_wait(
        [this] { return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part") >= 16; },
        "16 parked writes");
    for (int i = 0; i < 50; i++) {
        aio_poll(yova_get_aio_context(), false);
    }
    EXPECT_EQ(test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part"), 16u);
    for (const std::string &call : target_calls("bdrv_co_pwritev_part")) {
        EXPECT_THAT(call, HasSubstr(", 1048576, 0, 16, 0x0)"));
    }
    std::vector<uint8_t> buf(4096, 0x77);
    // The write goes into the first megabyte, whose copy has already read the source and is parked
    // at the target with the old bytes. Chunk 0 must therefore become dirty again, and the target
    // must get a second write at offset 0, or the old bytes would stay there.
    ASSERT_GE(blk_pwrite(guest, 0, buf.size(), buf.data(), BdrvRequestFlags(0)), 0);
    test_block_driver_open_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);

    std::vector<std::string> writes = target_calls("bdrv_co_pwritev_part");
    // rfind() with position 0 tests whether the call starts with the text. The comma after the 0
    // belongs to the prefix and makes it match the offset 0 exactly. Two matches are the held copy
    // and its repetition.
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                            [](const std::string &c) {
                                return c.rfind("bdrv_co_pwritev_part(mtgt, 0, ", 0) == 0;
                            }),
              2);
    for (const std::string &call : writes) {
        int64_t offset, bytes;
        ASSERT_EQ(sscanf(call.c_str(), "bdrv_co_pwritev_part(mtgt, %ld, %ld", &offset, &bytes),
                  2);
        EXPECT_LE(bytes, MiB) << call;
    }
    EXPECT_EQ(get(tgt_, 0, 4096), buf);

    std::string text = trace.take();
    // The lines are searched for one by one, so their order is not checked. Some numbers tie them
    // to the steps above: "free buffers 0 in_flight 16" is the moment when the buffer is used up,
    // and "dirty count 65536" is the one chunk that the guest dirtied again. The delay of
    // 100000000 ns is the loop's 100 ms pause when nothing is left to copy.
    const char *const lines[] = {
        "mirror_start bs 0x[0-9a-f]+ s 0x[0-9a-f]+ opaque \\(nil\\)\n",
        "mirror_one_iteration s 0x[0-9a-f]+ offset 0 bytes 1048576\n",
        "mirror_iteration_done s 0x[0-9a-f]+ offset 0 bytes 1048576 ret 0\n",
        "mirror_yield s 0x[0-9a-f]+ dirty count [0-9]+ free buffers 0 in_flight 16\n",
        "mirror_restart_iter s 0x[0-9a-f]+ dirty count 65536\n",
        "mirror_before_flush s 0x[0-9a-f]+\n",
        "mirror_before_sleep s 0x[0-9a-f]+ dirty count 0 synced 1 delay 100000000ns\n",
        "mirror_before_drain s 0x[0-9a-f]+ dirty count 0\n",
    };
    for (const char *line : lines) {
        EXPECT_THAT(text, testing::ContainsRegex(line));
    }
}

TEST_F(Mirror, non_data_runs_aligned_to_target_subclusters_become_zero_writes_or_discards)
{
    // Chunks are 64 KiB but the target's subclusters are 128 KiB. A zero or discard step has to
    // cover whole subclusters, since a smaller one would split a subcluster on the target; ranges
    // that do not fit are copied as data instead.
    tgt_t_->info.cluster_size = 131072;
    tgt_t_->info.subcluster_size = 131072;
    /* Below a format a protocol node's holes are just unallocated: not known as zeroes. */
    TestBlockDriverPtr proto_t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "mproto");
    test_block_driver_fill_io(proto_t.get(), TEST_IO_PART);
    ASSERT_TRUE(test_block_driver_fill(proto_t.get(), "bdrv_co_block_status"));
    base_ = node(proto_t.get(), "mproto", MiB);
    src_ = node(src_t_.get(), "msrc", MiB);
    test_child_link(src_, base_, "backing", BDRV_CHILD_COW);
    test_node_refresh(src_);
    tgt_ = node(tgt_t_.get(), "mtgt", MiB, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
    put(tgt_, 0, MiB, 0x99); /* a target with data: everything is copied */
    // The source is laid out in four kinds of range. Zeroes at [0, 128 KiB) fill a subcluster and
    // become one zero write. Nothing is set for [128, 256) KiB, which is unallocated down to the
    // protocol node and becomes a discard. The zeroes at [320, 384) KiB are only half a
    // subcluster, so they are written as data. The data from 384 KiB on, 655360 bytes, goes out as
    // one copy of 10 pieces.
    test_node_set_status(src_, 0, 128 * KiB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    test_node_set_status(src_, 256 * KiB, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_node_set_status(src_, 320 * KiB, 64 * KiB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    test_node_set_status(src_, 384 * KiB, 640 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_calls_clear();
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);

    start(Options{});
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);

    EXPECT_THAT(target_calls("bdrv_co_pwrite_zeroes"),
                ElementsAre(HasSubstr("(mtgt, 0, 131072, ")));
    EXPECT_THAT(target_calls("bdrv_co_pdiscard"),
                ElementsAre("bdrv_co_pdiscard(mtgt, 131072, 131072)"));
    EXPECT_THAT(target_calls("bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(mtgt, 262144, 65536, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(mtgt, 327680, 65536, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(mtgt, 393216, 655360, 0, 10, 0x0)"));
    // proto_t is a local variable and is destroyed when the test returns, before TearDown() runs.
    // Its node has to be released while the variant still exists.
    release();
}

/* A copy needs a slot as much as a buffer piece: with 16 held, the iteration waits for one. */
TEST_F(Mirror, the_iteration_waits_for_a_slot_while_16_operations_are_in_flight)
{
    make_nodes(2 * MiB, false);
    // Data and zeroes alternate every 64 KiB, which prevents neighbouring chunks from being joined
    // into one copy. The 2 MiB hold 16 data chunks, so 16 separate copies can be held at the gate
    // while they use only 1 MiB of the 16 MiB buffer: the number of operations is the limit that
    // is reached, not the buffer.
    for (int64_t offset = 0; offset < 2 * MiB; offset += 128 * KiB) {
        test_node_set_status(src_, offset, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
        test_node_set_status(src_, offset + 64 * KiB, 64 * KiB,
                             BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    }
    put(tgt_, 0, 2 * MiB, 0x99); /* a target with data: one iteration takes every chunk */
    // The gate is closed only after the target was filled, because put() writes through the same
    // slot and would wait at the gate forever.
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    TraceCapture trace({"mirror_yield_in_flight"});
    Job *job = start(Options{});
    test_job_wait(
        [this] { return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part") >= 16; },
        "16 parked writes");
    for (int i = 0; i < 20; i++) {
        aio_poll(yova_get_aio_context(), false);
    }
    EXPECT_EQ(test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part"), 16u);
    // Zero steps do not pass through the gated slot, so they finish while the data copies stay.
    // The sixteenth data chunk starts at 1920 KiB; the zero chunk after it, at 1984 KiB or
    // 2031616, is the first step to find all 16 slots taken, and it is the one named in the trace.
    EXPECT_THAT(trace.take(),
                testing::ContainsRegex(
                    "^mirror_yield_in_flight s 0x[0-9a-f]+ offset 2031616 in_flight 16\n"));
    {
        JobLockGuard lock;
        job_cancel_locked(job, true);
    }
    test_block_driver_open_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    test_job_wait([] { return job_next(nullptr) == nullptr; }, "job gone");
}

/*
 * With a speed limit of a byte a second any counted byte would hold the
 * job for ages: a zero step over chunks the target already holds as
 * zeroes is skipped and counts nothing, a data copy counts its bytes.
 */
TEST_F(Mirror, a_skipped_zero_step_writes_nothing_and_counts_nothing_against_the_limit)
{
    make_nodes(2 * MiB, false);
    BlockBackend *guest = backend(src_);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.speed = 1;
    Job *job = start(o);
    // The BlockJob is needed for its rate limit, whose accounted field shows directly what was
    // charged. Progress and limit are separate counts, and the test relies on that: the skipped
    // step has to move the first and not the second.
    BlockJob *bjob = container_of(job, BlockJob, job);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    test_block_calls_clear();

    ASSERT_GE(blk_pwrite_zeroes(guest, 0, MiB, BdrvRequestFlags(0)), 0);
    // Progress reaching 1 MiB is the only sign that the step was dealt with, as a skipped step
    // leaves no call in the log. Checking the log earlier could find it empty merely because the
    // loop had not come round yet.
    test_job_wait(
        [job] {
            uint64_t cur, total;
            progress_get_snapshot(&job->progress, &cur, &total);
            return cur >= (uint64_t)MiB;
        },
        "the zero step");
    EXPECT_THAT(target_calls("bdrv_co_pwrite_zeroes"), testing::IsEmpty());
    EXPECT_EQ(bjob->limit.accounted, 0u);

    std::vector<uint8_t> buf(4096, 0x55);
    ASSERT_GE(blk_pwrite(guest, MiB, buf.size(), buf.data(), BdrvRequestFlags(0)), 0);
    test_job_wait([this] { return !target_calls("bdrv_co_pwritev_part").empty(); }, "the copy");
    // The guest wrote 4096 bytes, but the copy takes the whole chunk and is charged with 65536. At
    // one byte a second that would hold the job for over 18 hours, so the limit is lifted before
    // the job is completed.
    EXPECT_EQ(bjob->limit.accounted, (uint64_t)(64 * KiB));
    {
        JobLockGuard lock;
        block_job_set_speed_locked(bjob, 0, &error_abort);
    }
    complete_and_wait(events);
}

TEST_F(Mirror, a_block_status_error_makes_the_step_a_plain_copy)
{
    make_nodes(MiB, false);
    BlockBackend *guest = backend(src_);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.mode = MIRROR_SYNC_MODE_NONE;
    start(o);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    test_block_calls_clear();
    // The failure is injected after ready, when the loop has no more need to look at the disk as a
    // whole. The guest then zeroes a chunk, which with a working query could go out as a zero
    // write. Without an answer about the range the loop must treat it as data: it reads 65536 zero
    // bytes and writes them with the normal write slot.
    test_block_driver_fail(src_t_.get(), "bdrv_co_block_status", EIO);

    ASSERT_GE(blk_pwrite_zeroes(guest, 0, 64 * KiB, BdrvRequestFlags(0)), 0);
    test_job_wait([this] { return !target_calls("bdrv_co_pwritev_part").empty(); }, "the copy");
    test_block_driver_fail(src_t_.get(), "bdrv_co_block_status", 0);
    complete_and_wait(events);

    EXPECT_THAT(target_calls("bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(mtgt, 0, 65536, 0, 1, 0x0)"));
    EXPECT_THAT(target_calls("bdrv_co_pwrite_zeroes"), testing::IsEmpty());
}

/*
 * A target of 128 KiB clusters naming a backing file it has not opened
 * would fill the rest of a fresh cluster from nowhere: copies widen to
 * its clusters until their first and last chunks were written once.
 */
TEST_F(Mirror, copies_widen_to_target_clusters_until_their_chunks_were_written)
{
    // The chunk size is fixed at 64 KiB below, so one target cluster holds two chunks. The source
    // has data in chunk 1 only, yet the first copy has to cover the cluster from 0 with 131072
    // bytes, because otherwise the half that was not written would hide the backing file attached
    // later.
    tgt_t_->info.cluster_size = 131072;
    tgt_t_->info.subcluster_size = 131072;
    tgt_t_->backing_file = "mbase.img";
    make_nodes(MiB, false);
    put(src_, 64 * KiB, 64 * KiB, 0x12);
    BlockBackend *guest = backend(src_);
    test_block_calls_clear();
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.granularity = 65536;
    start(o);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    std::vector<uint8_t> buf(4096, 0x34);
    // The write at 64 KiB dirties chunk 1, which has been written before, so the copy stays at
    // 65536 bytes. The write at 192 KiB dirties chunk 3 in a cluster no copy has touched, so it
    // widens down to 131072 and takes both chunks. Each copy is waited for before the next write,
    // or the two could be joined and the log would differ.
    for (int64_t offset : {64 * KiB, 192 * KiB}) {
        size_t before = target_calls("bdrv_co_pwritev_part").size();
        ASSERT_GE(blk_pwrite(guest, offset, buf.size(), buf.data(), BdrvRequestFlags(0)), 0);
        test_job_wait(
            [this, before] { return target_calls("bdrv_co_pwritev_part").size() > before; },
            "the copy");
    }
    complete_and_wait(events);

    EXPECT_THAT(target_calls("bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(mtgt, 0, 131072, 0, 2, 0x0)",
                            "bdrv_co_pwritev_part(mtgt, 65536, 65536, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(mtgt, 131072, 131072, 0, 2, 0x0)"));
}

/* ---- Errors ---- */

TEST_F(Mirror, a_read_failure_under_ignore_leaves_the_range_for_a_later_pass)
{
    make_nodes(MiB, false);
    put(src_, 0, 64 * KiB, 0x21);
    test_block_driver_fail(src_t_.get(), "bdrv_co_preadv_part", EIO);
    test_block_calls_clear();
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.on_source_error = BLOCKDEV_ON_ERROR_IGNORE;
    start(o);
    // The same chunk is read again and again because a failed read under "ignore" leaves it dirty.
    // Three attempts show that the loop really comes back to it; after the failure is switched
    // off, the next pass succeeds and the job can become ready. The error is still announced with
    // an event.
    test_job_wait(
        [this] {
            return test_block_driver_calls_starting(src_t_.get(), "bdrv_co_preadv_part")
                       .size() >= 3;
        },
        "three failed reads");
    test_block_driver_fail(src_t_.get(), "bdrv_co_preadv_part", 0);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);

    EXPECT_EQ(get(tgt_, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0x21));
    EXPECT_THAT(events.lines(), testing::Contains("j0:BLOCK_JOB_ERROR"));
}

TEST_F(Mirror, report_fails_the_job_with_the_read_or_write_error)
{
    // One round makes the source's reads fail and the other the target's writes. The failure is
    // set after put(), which writes to the source with its own variant, and reset before the next
    // round since the variants are reused. The two quiesce counters show that the failed job ended
    // any drained section it had begun.
    for (TestBlockDriver *t : {src_t_.get(), tgt_t_.get()}) {
        const char *slot = t == src_t_.get() ? "bdrv_co_preadv_part" : "bdrv_co_pwritev_part";
        SCOPED_TRACE(slot);
        make_nodes(MiB, false);
        put(src_, 0, 64 * KiB, 0x21);
        test_block_driver_fail(t, slot, EIO);
        Options o;
        o.flags = JOB_FLAG_MANUAL_DISMISS;
        Job *job = start(o);
        EXPECT_EQ(finish(job), -EIO);
        test_block_driver_fail(t, slot, 0);
        EXPECT_FALSE(mirror_top_left());
        EXPECT_EQ(src_->quiesce_counter, 0);
        EXPECT_EQ(tgt_->quiesce_counter, 0);
        release();
    }
}

TEST_F(Mirror, stop_pauses_the_job_with_the_range_dirty_until_it_is_resumed)
{
    make_nodes(MiB, false);
    put(src_, 0, 64 * KiB, 0x21);
    test_block_driver_fail(src_t_.get(), "bdrv_co_preadv_part", EIO);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.on_source_error = BLOCKDEV_ON_ERROR_STOP;
    Job *job = start(o);
    // The pause made by the "stop" policy counts as one by the user, which is why
    // job_user_resume_locked() can end it. The chunk has to stay dirty during the pause: the
    // bitmap is the only record that this range still needs copying, and if it were clean, the job
    // would become ready without it.
    job_kit_run_until_status(job, JOB_STATUS_PAUSED);
    EXPECT_TRUE(job->user_paused);
    BdrvDirtyBitmap *bitmap = bdrv_dirty_bitmap_first(mirror_filter_above(src_));
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap, 0));
    test_block_driver_fail(src_t_.get(), "bdrv_co_preadv_part", 0);
    {
        JobLockGuard lock;
        job_user_resume_locked(job, &error_abort);
    }
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);
    EXPECT_EQ(get(tgt_, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0x21));
}

TEST_F(Mirror, a_failing_target_flush_before_ready_goes_through_the_target_policy)
{
    make_nodes(MiB, false);
    test_block_driver_fail(tgt_t_.get(), "bdrv_co_flush", EIO);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.flags = JOB_FLAG_MANUAL_DISMISS;
    // The two policies differ on purpose. The target keeps the default "report", the source
    // ignores errors. Had the flush error been put to the source's policy, the job would have
    // carried on; the -EIO result shows that the target's was used. The missing ready event shows
    // that the flush must succeed before the job may claim that source and target agree.
    o.on_source_error = BLOCKDEV_ON_ERROR_IGNORE;
    Job *job = start(o);
    EXPECT_EQ(finish(job), -EIO);
    TestJobLines lines = events.lines();
    EXPECT_THAT(lines, testing::Contains("j0:BLOCK_JOB_ERROR"));
    EXPECT_THAT(lines, testing::Not(testing::Contains("j0:BLOCK_JOB_READY")));
}

/* ---- Ready, complete and cancel ---- */

namespace {

/* After a job: no filter, no dirty bitmap and no drained section left on any node. */
void expect_graph_clean()
{
    // Looks at all nodes and not only those of the job, so a bitmap or a drained section left on a
    // base or some other node is found too. It must be called once the job is gone, for a running
    // job legitimately has a filter and a bitmap.
    EXPECT_FALSE(mirror_top_left());
    for (BlockDriverState *n = bdrv_next_all_states(nullptr); n; n = bdrv_next_all_states(n)) {
        EXPECT_EQ(bdrv_dirty_bitmap_first(n), nullptr) << bdrv_get_node_name(n);
        EXPECT_EQ(n->quiesce_counter, 0) << bdrv_get_node_name(n);
    }
}

ptrdiff_t last_index_starting(const std::vector<std::string> &calls, const std::string &prefix)
{
    // The result is signed so that -1 can stand for "not found". In the comparison of flush and
    // last write, a missing flush then counts as earlier than any write and fails the test.
    ptrdiff_t found = -1;
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].rfind(prefix, 0) == 0) {
            found = i;
        }
    }
    return found;
}

} // namespace

TEST_F(Mirror, ready_comes_once_source_and_target_agree_and_the_target_is_flushed)
{
    make_nodes(MiB, false);
    put(src_, 0, 128 * KiB, 0x31);
    BlockBackend *guest = backend(src_);
    test_block_calls_clear();
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    start(Options{});
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");

    // test_block_calls() is the common log of all variants in the order of the calls, with the
    // variant's name in front, which is what makes it possible to compare positions. The last
    // flush of the target must come after its last data write; an earlier one would not cover the
    // data copied after it.
    std::vector<std::string> calls = test_block_calls();
    ptrdiff_t last_write = last_index_starting(calls, "mtgt.bdrv_co_pwritev_part");
    ptrdiff_t flush = last_index_starting(calls, "mtgt.bdrv_co_flush(mtgt)");
    ASSERT_GE(last_write, 0);
    EXPECT_GT(flush, last_write);

    /* Copying what the guest dirties later makes no second event. */
    std::vector<uint8_t> buf(4096, 0x32);
    size_t writes = target_calls("bdrv_co_pwritev_part").size();
    ASSERT_GE(blk_pwrite(guest, 512 * KiB, buf.size(), buf.data(), BdrvRequestFlags(0)), 0);
    test_job_wait([&] { return target_calls("bdrv_co_pwritev_part").size() > writes; },
                  "the copy");
    complete_and_wait(events);
    TestJobLines lines = events.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "j0:BLOCK_JOB_READY"), 1);
    EXPECT_EQ(get(tgt_, 0, 128 * KiB), std::vector<uint8_t>(128 * KiB, 0x31));
    expect_graph_clean();
}

TEST_F(Mirror, complete_before_ready_is_refused_by_the_verb_check_and_by_the_slot)
{
    make_nodes(MiB, false);
    put(src_, 0, 64 * KiB, 0x31);
    // Holding the target's write keeps the job in the state "running" for as long as the test
    // needs, so that both refusals are tried before ready without depending on timing.
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    Job *job = start(Options{});
    test_job_wait(
        [this] { return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part") > 0; },
        "a parked write");

    Error *err = nullptr;
    {
        JobLockGuard lock;
        job_complete_locked(job, &err);
    }
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Job 'j0' in state 'running' cannot accept command verb 'complete'");
    error_free(err);
    err = nullptr;
    // The verb check already refuses the request above, so the driver's own check is reached only
    // by calling the slot directly. This is done without the job lock held, and err is set back to
    // null first because it has to be empty when it is handed over.
    job->driver->complete(job, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "The active block job 'j0' cannot be completed");
    error_free(err);

    {
        JobLockGuard lock;
        job_cancel_locked(job, true);
    }
    test_block_driver_open_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    test_job_wait([] { return job_next(nullptr) == nullptr; }, "job gone");
    expect_graph_clean();
}

TEST_F(Mirror, complete_with_an_unknown_replaced_node_fails)
{
    make_nodes(MiB, false);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    // The unknown name passes the start and is looked up only on completion. The refused
    // completion leaves the job ready and running, so it is ended with a soft cancel, and for a
    // ready job that is reported as BLOCK_JOB_COMPLETED rather than as cancelled.
    o.replaces = "nope";
    Job *job = start(o);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    Error *err = nullptr;
    {
        JobLockGuard lock;
        job_complete_locked(job, &err);
    }
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Node name 'nope' not found");
    error_free(err);
    {
        JobLockGuard lock;
        job_cancel_locked(job, false);
    }
    job_kit_run_until_event(events, "j0:BLOCK_JOB_COMPLETED");
    test_job_wait([] { return job_next(nullptr) == nullptr; }, "job gone");
    expect_graph_clean();
}

TEST_F(Mirror, complete_sets_the_target_backing_by_the_backing_mode_and_moves_the_parents)
{
    std::string own = dir_.path("own.raw");
    job_kit_sparse_file(own, MiB);
    struct Case {
        const char *name;
        MirrorSyncMode mode;
        BlockMirrorBackingMode backing_mode;
        // This is a function and not a node because the nodes are made anew for each case; when
        // the table is built, base_ and src_ do not yet point to those of the round. It is called
        // after completion, when they do.
        std::function<BlockDriverState *(Mirror *)> expected; /* the target's backing node */
    };
    const Case cases[] = {
        {"from source, full", MIRROR_SYNC_MODE_FULL, BACKING_FROM_SOURCE,
         [](Mirror *) -> BlockDriverState * { return nullptr; }},
        {"from source, top", MIRROR_SYNC_MODE_TOP, BACKING_FROM_SOURCE,
         [](Mirror *f) { return f->base_; }},
        {"from source, none", MIRROR_SYNC_MODE_NONE, BACKING_FROM_SOURCE,
         [](Mirror *f) { return f->src_; }},
        {"leave", MIRROR_SYNC_MODE_FULL, BACKING_LEAVE,
         [](Mirror *f) { return f->nodes_[f->nodes_.size() - 1]; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BlockDriverState *old =
            node(base_t_.get(), "mold", MiB); /* the target's backing at start */
        make_nodes(MiB, true);
        nodes_.erase(std::find(nodes_.begin(), nodes_.end(), old));
        nodes_.push_back(old); /* last: the "leave" case finds it there */
        // The target starts out with a backing node of its own that belongs to neither side of the
        // mirror. Each mode taken from the source must therefore change something, to no backing,
        // to the base or to the source, and "leave" must change nothing.
        test_child_link(tgt_, old, "backing", BDRV_CHILD_COW);
        test_node_refresh(tgt_);
        put(src_, 0, 64 * KiB, 0x41);
        BlockBackend *guest = backend(src_);
        JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
        Options o;
        o.mode = c.mode;
        o.backing_mode = c.backing_mode;
        start(o);
        job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
        complete_and_wait(events);

        EXPECT_EQ(bdrv_cow_bs(tgt_), c.expected(this));
        EXPECT_EQ(blk_bs(guest), tgt_);
        EXPECT_EQ(get(tgt_, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0x41));
        expect_graph_clean();
        release();
    }

    /* The target opens the backing file it names. */
    tgt_t_->backing_file = own;
    tgt_t_->backing_format = "raw";
    make_nodes(MiB, false);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.backing_mode = BACKING_OPEN_OWN;
    start(o);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);
    ASSERT_NE(bdrv_cow_bs(tgt_), nullptr);
    EXPECT_STREQ(bdrv_cow_bs(tgt_)->filename, own.c_str());
    expect_graph_clean();
}

TEST_F(Mirror, complete_replaces_the_named_node_and_releases_it)
{
    make_nodes(MiB, false);
    // The guest sits on a filter above the source, and it is this filter that the target is to
    // replace, not the source. Its count is recorded after the backend was attached, so it
    // includes the reference held by the guest's edge, which goes away with the move to the
    // target.
    BlockDriverState *flt =
        node(test_block_driver_registered(TEST_DRIVER_FILTER, "mflt"), "mflt", MiB);
    test_child_link(flt, src_, "file", BDRV_CHILD_FILTERED_PRIMARY);
    test_node_refresh(flt);
    BlockBackend *guest = backend(flt);
    int flt_refcnt = flt->refcnt;
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.replaces = "mflt";
    start(o);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);

    EXPECT_EQ(blk_bs(guest), tgt_);
    EXPECT_EQ(flt->refcnt, flt_refcnt - 1); /* its backend's edge moved to the target */
    // The job blocks operations on the node it is about to replace; none of these blockers may
    // remain once the job has let go of it.
    EXPECT_TRUE(bdrv_op_blocker_is_empty(flt));
    expect_graph_clean();
}

TEST_F(Mirror, a_node_that_can_no_longer_be_replaced_fails_the_job)
{
    // can_replace is what the source's variant answers when it is asked whether it may be
    // replaced, and the filter passes the question down to it. Start and completion request still
    // succeed; the refusal comes when the job is about to swap the nodes at its end.
    src_t_->can_replace = false;
    make_nodes(MiB, false);
    BlockDriverState *flt =
        node(test_block_driver_registered(TEST_DRIVER_FILTER, "mflt"), "mflt", MiB);
    test_child_link(flt, src_, "file", BDRV_CHILD_FILTERED_PRIMARY);
    test_node_refresh(flt);
    BlockBackend *guest = backend(flt);
    Options o;
    o.replaces = "mflt";
    o.flags = JOB_FLAG_MANUAL_DISMISS;
    Job *job = start(o);
    job_kit_run_until_status(job, JOB_STATUS_READY);
    {
        JobLockGuard lock;
        job_complete_locked(job, &error_abort);
    }
    int ret;
    {
        // The reason for the refusal is printed to stderr and is not part of the job's result, so
        // stderr is captured for just the time in which the job ends. ret is declared outside so
        // that it outlives the capture. A refused swap must leave the guest on the filter and lift
        // the blockers as a successful one does.
        CapturedOutput err(STDERR_FILENO);
        ret = finish(job);
        EXPECT_THAT(err.take(), HasSubstr("Can no longer replace 'mflt' by 'mtgt', because it "
                                          "can no longer be guaranteed that doing so would not "
                                          "lead to an abrupt change of visible data"));
    }
    EXPECT_EQ(ret, -EPERM);
    EXPECT_EQ(blk_bs(guest), flt);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(flt));
    expect_graph_clean();
}

namespace {

// The driver slot is a plain function pointer without room for user data, so the names are
// collected in a variable of the file. It keeps its contents between jobs, so each part of the
// test clears it first.
std::vector<std::string> cancelled_targets;

void record_cancel_in_flight(BlockDriverState *bs)
{
    cancelled_targets.push_back(bdrv_get_node_name(bs));
}

} // namespace

TEST_F(Mirror, a_soft_cancel_before_ready_is_forced_and_after_ready_finishes_the_copy)
{
    cancelled_targets.clear();
    tgt_t_->drv.bdrv_cancel_in_flight = record_cancel_in_flight;
    make_nodes(MiB, false);
    put(src_, 0, 64 * KiB, 0x31);
    BlockBackend *guest = backend(src_);
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    {
        JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
        Job *job = start(Options{});
        test_job_wait(
            [this] {
                return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part") > 0;
            },
            "a parked write");
        {
            JobLockGuard lock;
            // force is false, but before ready there is no consistent copy that a soft cancel
            // could finish, so it is turned into a forced one. The target's driver is asked to
            // give up its requests within this call, which is why the list can be checked before
            // anything is polled. The held write itself ends only when the gate opens.
            job_cancel_locked(job, false);
        }
        EXPECT_THAT(cancelled_targets, ElementsAre("mtgt"));
        test_block_driver_open_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
        job_kit_run_until_event(events, "j0:BLOCK_JOB_CANCELLED");
        test_job_wait([] { return job_next(nullptr) == nullptr; }, "job gone");
        EXPECT_EQ(blk_bs(guest), src_);
        expect_graph_clean();
    }

    cancelled_targets.clear();
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Job *job = start(Options{});
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    std::vector<uint8_t> buf(4096, 0x36);
    // Written after ready and just before the soft cancel, so the chunk may still be dirty when
    // the job is asked to stop. A soft cancel now means "finish the copy but do not switch over":
    // the data and a flush must reach the target, the end is reported as completed, and the guest
    // stays on the source.
    ASSERT_GE(blk_pwrite(guest, 256 * KiB, buf.size(), buf.data(), BdrvRequestFlags(0)), 0);
    test_block_calls_clear();
    {
        JobLockGuard lock;
        job_cancel_locked(job, false);
    }
    job_kit_run_until_event(events, "j0:BLOCK_JOB_COMPLETED");
    test_job_wait([] { return job_next(nullptr) == nullptr; }, "job gone");
    EXPECT_THAT(cancelled_targets, testing::IsEmpty());
    EXPECT_EQ(blk_bs(guest), src_);
    EXPECT_EQ(get(tgt_, 256 * KiB, 4096), buf);
    EXPECT_THAT(target_calls("bdrv_co_flush"), testing::Not(testing::IsEmpty()));
    expect_graph_clean();
}

/* A second complete must not take a second reference the job's end never drops. */
TEST_F(Mirror, two_completes_on_a_paused_ready_job_leave_the_replaced_node_as_it_was)
{
    make_nodes(MiB, false);
    int src_refcnt = src_->refcnt;
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.replaces = "msrc";
    Job *job = start(o);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    {
        JobLockGuard lock;
        job_user_pause_locked(job, &error_abort);
    }
    // The paused job cannot act on the first completion, so the second one meets it in the same
    // state and is accepted too. Resumed, the job ends once. "replaces" names the source, whose
    // reference count must end where it was before the start: one reference too many would show
    // here as a difference of 1.
    job_kit_run_until_status(job, JOB_STATUS_STANDBY);
    {
        JobLockGuard lock;
        job_complete_locked(job, &error_abort);
        job_complete_locked(job, &error_abort);
        job_user_resume_locked(job, &error_abort);
    }
    job_kit_run_until_event(events, "j0:BLOCK_JOB_COMPLETED");
    test_job_wait([] { return job_next(nullptr) == nullptr; }, "job gone");
    settle();
    EXPECT_EQ(src_->refcnt, src_refcnt);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(src_));
    expect_graph_clean();
}

TEST_F(Mirror, a_named_filter_is_explicit_and_leaves_with_the_job)
{
    make_nodes(MiB, false);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o;
    o.filter_node_name = "mtop";
    start(o);
    // The name given by the user makes the node visible as an explicit one, in contrast to the
    // implicit filter of the other tests. It still is marked never_freeze, and the name must be
    // free again after the job.
    BlockDriverState *filter = bdrv_find_node("mtop");
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter, mirror_filter_above(src_));
    EXPECT_FALSE(filter->implicit);
    EXPECT_TRUE(filter->never_freeze);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);
    settle();
    EXPECT_EQ(bdrv_find_node("mtop"), nullptr);
    expect_graph_clean();
}

TEST_F(Mirror, a_drained_section_on_the_source_waits_for_the_copies_in_flight)
{
    make_nodes(MiB, false);
    put(src_, 0, 64 * KiB, 0x31);
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    start(Options{});
    test_job_wait(
        [this] { return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part") > 0; },
        "a parked write");

    /* Runs only if the drain polls: a drain that did not wait would return with the write held. */
    struct Opener {
        TestBlockDriver *t;
        bool ran = false;
    } opener{tgt_t_.get()};
    // The callback is queued before the drained section begins and runs from the event loop. The
    // write is held at that time, so bdrv_drained_begin() can return only if it polls, which runs
    // the callback, opens the gate and lets the write end. opener lives on the stack, so the
    // callback must have run before the test returns.
    aio_bh_schedule_oneshot_full(
        yova_get_aio_context(),
        [](void *opaque) {
            Opener *o = static_cast<Opener *>(opaque);
            o->ran = true;
            test_block_driver_open_gate(o->t, "bdrv_co_pwritev_part");
        },
        &opener, "mirror-test-opener");
    bdrv_drained_begin(src_);
    EXPECT_TRUE(opener.ran);
    EXPECT_EQ(test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part"), 0u);
    EXPECT_EQ(target_calls("bdrv_co_pwritev_part").size(), 1u);
    bdrv_drained_end(src_);

    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);
    expect_graph_clean();
}

/* ---- Data ---- */

/* Everything bs shows equals the raw file at path. */
static testing::AssertionResult reads_as_file(BlockBackend *blk, const std::string &path)
{
    // Compares over the length of the node in steps of 1 MiB, the last one shorter if need be. A
    // file shorter than the node gives a short pread() and counts as a difference, and the message
    // names the megabyte in which the first mismatch lies.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return testing::AssertionFailure() << "cannot open " << path;
    }
    int64_t size = blk_getlength(blk);
    std::vector<uint8_t> ours(MiB), theirs(MiB);
    for (int64_t offset = 0; offset < size; offset += MiB) {
        int64_t n = std::min(MiB, size - offset);
        if (blk_pread(blk, offset, n, ours.data(), BdrvRequestFlags(0)) < 0 ||
            pread(fd, theirs.data(), n, offset) != n ||
            memcmp(ours.data(), theirs.data(), n) != 0) {
            close(fd);
            return testing::AssertionFailure() << "differs in the MiB at " << offset;
        }
    }
    close(fd);
    return testing::AssertionSuccess();
}

TEST_F(Mirror, a_64_mib_source_written_until_after_ready_lands_on_a_raw_file_as_the_model)
{
    REQUIRE_PEER("cmp");
    // The 1024 units make up the 64 MiB of the test's name. The model file starts with what the
    // chain shows, and the writers apply each guest write to it too, so it says what the target
    // must hold in the end.
    JobKitChain chain(dir_, "md", 9, {true}, 1024);
    std::string model = chain.write_model(dir_.path("model.raw"));
    BlockDriverState *raw = open_raw(dir_.path("target.raw"), "mraw", chain.size());
    nodes_.push_back(raw);
    BlockBackend *guest = backend(chain.top());
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);

    start_on(chain.top(), raw, Options{});
    {
        // The first script runs while the job may still be copying and the second after ready, so
        // writes land before, under and after the background copies. Both writers have finished
        // before the job is completed, which makes the comparison with the model exact.
        JobKitWriter early(guest, job_kit_write_script(31, chain.size(), 60), model);
        early.start();
        early.wait();
        EXPECT_EQ(early.error(), 0);
    }
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    {
        JobKitWriter late(guest, job_kit_write_script(32, chain.size(), 30), model);
        late.start();
        late.wait();
        EXPECT_EQ(late.error(), 0);
    }
    complete_and_wait(events);

    EXPECT_EQ(blk_bs(guest), raw);
    EXPECT_TRUE(job_kit_compare(dir_.path("target.raw"), model));
    EXPECT_TRUE(reads_as_file(guest, model));
    expect_graph_clean();
    release();
}

TEST_F(Mirror, top_and_none_targets_read_as_the_model_once_their_backing_is_attached)
{
    REQUIRE_PEER("cmp");
    for (MirrorSyncMode mode : {MIRROR_SYNC_MODE_TOP, MIRROR_SYNC_MODE_NONE}) {
        SCOPED_TRACE(mode);
        // The target's variant keeps its data in a file and is made anew for each mode. It is
        // local to the loop, so release() at the end of the round has to drop its node before the
        // variant is destroyed.
        TestBlockDriverPtr kit_t = make_variant("mkit");
        std::string target_path = dir_.path("kit-target.img");
        job_kit_sparse_file(target_path, 32 * JOB_KIT_UNIT);
        test_block_driver_set_file(kit_t.get(), target_path.c_str());
        JobKitChain chain(dir_, "mk", 17, {false, true}, 32);
        std::string model = chain.write_model(dir_.path("model.raw"));
        BlockDriverState *target = node(kit_t.get(), "mkit", chain.size());
        BlockBackend *guest = backend(chain.top());
        JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
        Options o;
        o.mode = mode;
        o.backing_mode = BACKING_FROM_SOURCE;

        start_on(chain.top(), target, o);
        {
            JobKitWriter writer(guest, job_kit_write_script(33, chain.size(), 20), model);
            writer.start();
            writer.wait();
            EXPECT_EQ(writer.error(), 0);
        }
        job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
        complete_and_wait(events);

        // What mode "top" left out lies in the layer below the source's top, and what mode "none"
        // left out lies in the source itself, so a different node has to be put under the target
        // in each case.
        EXPECT_EQ(bdrv_cow_bs(target),
                  mode == MIRROR_SYNC_MODE_TOP ? chain.layer(0) : chain.top());
        EXPECT_EQ(blk_bs(guest), target);
        // The target alone holds only what was copied, so its file cannot be compared with the
        // model. The dump reads through the node and so includes what now comes from the backing
        // node.
        job_kit_dump(target, dir_.path("out.raw"));
        EXPECT_TRUE(job_kit_compare(dir_.path("out.raw"), model));
        expect_graph_clean();
        release();
    }
}

/*
 * The same on qcow2 images of the fixture module (zlib-compressed clusters
 * among the data): the target names its backing file (the base in mode
 * "top", the source in mode "none") but is opened without it, and gets it
 * from the source at completion. Afterwards our driver and, once the graph
 * let go, the fixture module's own decoding read the target as the model.
 */
TEST_F(Mirror, top_and_none_qcow2_targets_read_as_the_model_over_the_image_they_name)
{
    REQUIRE_FORMAT_FIXTURE("qcow2");
    REQUIRE_PEER("cmp");
    for (MirrorSyncMode mode : {MIRROR_SYNC_MODE_TOP, MIRROR_SYNC_MODE_NONE}) {
        SCOPED_TRACE(mode);
        bool top = mode == MIRROR_SYNC_MODE_TOP;
        JobKitQcow2Chain chain(dir_, top ? "mq-top" : "mq-none", 19, 2, 48);
        /* Zero clusters over the base's data: the target, reading zeroes, must still get them. */
        int64_t zero_over_data = 0;
        // Counts the units that are zero clusters in the top layer and data in the base. These are
        // the ones where a skipped zero write would let old data show through. The assertion makes
        // sure that the generated layout has some; otherwise the test would pass without having
        // tried this.
        for (size_t u = 0; u < chain.layout(1).size(); u++) {
            zero_over_data += chain.layout(1)[u].kind == JobKitRun::ZERO &&
                              chain.layout(0)[u].kind == JobKitRun::DATA;
        }
        ASSERT_GT(zero_over_data, 0);
        BlockDriverState *src = chain.open();
        std::string model = chain.write_model(dir_.path("model.raw"));
        std::string target_path = chain.dir() + "/target.qcow2";
        chain.write_overlay(target_path, top ? "layer0.qcow2" : "layer1.qcow2");
        std::string options = "driver=qcow2,node-name=mq-target,file.filename=" + target_path;
        YDict *dict = format_options(options.c_str());
        // A null "backing" option opens the image without the file its header names. The job then
        // works on a target without a backing node, while the header still tells it that one is to
        // follow.
        ydict_put_null(dict, "backing");
        BlockDriverState *target = bdrv_open(nullptr, nullptr, dict, BDRV_O_RDWR, &error_abort);
        ASSERT_EQ(bdrv_cow_bs(target), nullptr);
        BlockBackend *guest = backend(src);
        JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
        Options o;
        o.mode = mode;
        o.backing_mode = BACKING_FROM_SOURCE;

        start_on(src, target, o);
        {
            /* A few writes: most of the source's zero clusters stay as they are. */
            JobKitWriter writer(guest, job_kit_write_script(29, chain.size(), 6), model);
            writer.start();
            writer.wait();
            EXPECT_EQ(writer.error(), 0);
        }
        job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
        complete_and_wait(events);

        EXPECT_EQ(bdrv_cow_bs(target), top ? bdrv_cow_bs(src) : src);
        EXPECT_EQ(blk_bs(guest), target);
        EXPECT_TRUE(reads_as_file(guest, model));
        expect_graph_clean();
        // The guest's backend goes first, then the reference from bdrv_open(), which is not in
        // nodes_, and then the chain. Only when the images are closed are they complete on disk
        // and may be read from outside. The source's top layer is checked as well, because it took
        // the guest's writes during the job.
        release();
        bdrv_unref(target);
        chain.close();

        EXPECT_TRUE(
            job_kit_compare(job_kit_qcow2_view(target_path, dir_.path("view.raw")), model));
        EXPECT_TRUE(job_kit_qcow2_refcounts_agree(target_path));
        EXPECT_TRUE(job_kit_qcow2_refcounts_agree(chain.path(1)));
    }
}

/* ---- Write-blocking copy mode ---- */

namespace {

/* A guest write run in a coroutine of its own, so that the test can watch it wait. */
struct PendingWrite {
    BlockBackend *blk;
    int64_t offset;
    std::vector<uint8_t> data;
    // A finished write gives 0 or a negative error, so 1 can stand for "not done yet". The
    // coroutine keeps a pointer to the whole structure, which therefore has to stay in place until
    // ret has changed.
    int ret = 1; /* 1 while the request runs */
};

void pending_write_run(void *opaque)
{
    PendingWrite *w = static_cast<PendingWrite *>(opaque);
    w->ret =
        blk_co_pwrite(w->blk, w->offset, w->data.size(), w->data.data(), BdrvRequestFlags(0));
}

void pending_write_start(PendingWrite *w)
{
    // Entering runs the coroutine right away up to the point where it first has to wait, and then
    // returns here. A write that has nothing to wait for may already be finished at that time.
    yova_coroutine_enter(yova_coroutine_create(pending_write_run, w));
}

/*
 * A job in mode "none" with 64 KiB chunks: nothing to copy at the start,
 * so it is soon ready and, in write-blocking mode, actively synced.
 */
class MirrorWriteBlocking : public Mirror {
public:
    Job *start_synced(Options o)
    {
        // make_nodes() has to be called first. The chunk size is fixed so that the chunk numbers
        // in the tests hold whatever the target's cluster size is. filter_ and bitmap_ are taken
        // from the running job and are not to be used after it has gone; guest_ remains until
        // release().
        o.granularity = 64 * KiB;
        /* Made first, so that the filter goes in between. */
        guest_ = backend(src_);
        job_ = start(o);
        test_job_wait([this] { return synced(); }, "actively synced");
        filter_ = mirror_filter_above(src_);
        bitmap_ = bdrv_dirty_bitmap_first(filter_);
        EXPECT_EQ(blk_bs(guest_), filter_);
        return job_;
    }

    static Options write_blocking()
    {
        Options o;
        o.mode = MIRROR_SYNC_MODE_NONE;
        o.copy_mode = MIRROR_COPY_MODE_WRITE_BLOCKING;
        return o;
    }

    /* What a variant's node holds, straight from its memory: the job's edges allow no reader. */
    static std::vector<uint8_t> stored(TestBlockDriver *t, int64_t offset, int64_t bytes)
    {
        // The variant's memory may be shorter than the node if nothing was written near its end,
        // so it is padded with zeroes up to the requested range. Taking the maximum keeps the data
        // from being cut when the range lies before its end.
        std::vector<uint8_t> data = test_block_driver_data(t);
        data.resize(std::max<int64_t>(data.size(), offset + bytes));
        return std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + bytes);
    }

    bool synced()
    {
        JobLockGuard lock;
        BlockJobInfo *info =
            block_job_query_locked(container_of(job_, BlockJob, job), &error_abort);
        bool out = info->u.mirror.actively_synced;
        yapi_free_BlockJobInfo(info);
        return out;
    }

    /* Parks the job so that the background loop copies nothing meanwhile. */
    void pause()
    {
        {
            JobLockGuard lock;
            job_user_pause_locked(job_, &error_abort);
        }
        // The job has to be ready already: a job that is paused before that reaches PAUSED and not
        // STANDBY, and this wait would not end. The lock is given up before the wait.
        job_kit_run_until_status(job_, JOB_STATUS_STANDBY);
    }

    void resume()
    {
        JobLockGuard lock;
        job_user_resume_locked(job_, &error_abort);
    }

    int write(int64_t offset, const std::vector<uint8_t> &data)
    {
        return blk_pwrite(guest_, offset, data.size(), data.data(), BdrvRequestFlags(0));
    }

    void change(MirrorCopyMode mode, Error **errp)
    {
        // The remaining fields are zeroed, and the type selects the mirror branch of the union in
        // which copy_mode is stored. An error is handed on, so the caller decides whether a
        // refusal is expected.
        BlockJobChangeOptions opts = {};
        opts.type = JOB_TYPE_MIRROR;
        opts.u.mirror.copy_mode = mode;
        JobLockGuard lock;
        block_job_change_locked(container_of(job_, BlockJob, job), &opts, errp);
    }

    Job *job_ = nullptr;
    BlockDriverState *filter_ = nullptr;
    BdrvDirtyBitmap *bitmap_ = nullptr;
    BlockBackend *guest_ = nullptr;
};

} // namespace

TEST_F(MirrorWriteBlocking, each_guest_write_is_on_the_target_when_the_request_completes)
{
    make_nodes(MiB, false);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    start_synced(write_blocking());

    std::vector<JobKitWrite> script = job_kit_write_script(95, MiB, 24);
    for (const JobKitWrite &w : script) {
        SCOPED_TRACE(w.offset);
        std::vector<uint8_t> data(w.bytes, w.zero ? 0 : w.pattern);
        const std::string slot = w.zero ? "bdrv_co_pwrite_zeroes" : "bdrv_co_pwritev_part";
        uint64_t done_before, total_before, done_after, total_after;
        // Progress is read around each single write. The bytes a guest write brings to the target
        // itself count as finished work, exactly w.bytes of it, and the total has to grow by no
        // less, so that done does not run ahead of it.
        progress_get_snapshot(&job_->progress, &done_before, &total_before);
        test_block_calls_clear();
        if (w.zero) {
            ASSERT_GE(blk_pwrite_zeroes(guest_, w.offset, w.bytes, BdrvRequestFlags(0)), 0);
        } else {
            ASSERT_GE(write(w.offset, data), 0);
        }
        progress_get_snapshot(&job_->progress, &done_after, &total_after);

        // There is no polling between the end of the request and this check, so the loop has had
        // no chance to bring the data across. The log confirms it: the target got one call with
        // the guest's own offset and length, not a copy of whole chunks.
        EXPECT_EQ(stored(tgt_t_.get(), w.offset, w.bytes), data);
        EXPECT_EQ(bdrv_get_dirty_count(bitmap_), 0);
        EXPECT_THAT(
            target_calls(slot.c_str()),
            ElementsAre(testing::StartsWith(slot + "(mtgt, " + std::to_string(w.offset) + ", " +
                                            std::to_string(w.bytes) + ", ")));
        EXPECT_EQ(done_after - done_before, (uint64_t)w.bytes);
        EXPECT_GE(total_after - total_before, (uint64_t)w.bytes);
    }
    EXPECT_TRUE(synced());
    complete_and_wait(events);
    EXPECT_EQ(blk_bs(guest_), tgt_);
}

TEST_F(MirrorWriteBlocking, dirty_chunks_a_write_only_partly_covers_are_left_to_the_loop)
{
    make_nodes(MiB, false);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    start_synced(write_blocking());
    pause();

    /* Inside one dirty chunk: nothing reaches the target, the chunk stays dirty. */
    bdrv_set_dirty_bitmap(bitmap_, 0, 64 * KiB);
    test_block_calls_clear();
    ASSERT_GE(write(1000, std::vector<uint8_t>(3000, 0x31)), 0);
    EXPECT_THAT(target_calls("bdrv_co_pwritev_part"), testing::IsEmpty());
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap_, 0));
    EXPECT_EQ(bdrv_get_dirty_count(bitmap_), 64 * KiB);

    /*
     * Over chunks 2..5 with a dirty head in chunk 1 and a dirty tail in
     * chunk 6: the whole chunks go to the target and are clean, the ends stay.
     */
    bdrv_set_dirty_bitmap(bitmap_, 64 * KiB, 6 * 64 * KiB);
    test_block_calls_clear();
    // The write covers [69632, 397312). It starts 4096 bytes into chunk 1 and ends 4096 bytes into
    // chunk 6, which begins at 393216. The chunks it covers entirely are 2 to 5, that is 262144
    // bytes from 131072, and this is what the target gets. Chunk 0 is still dirty from the step
    // before, and chunk 7 was never dirty.
    const int64_t offset = 64 * KiB + 4096, end = 6 * 64 * KiB + 4096;
    ASSERT_GE(write(offset, std::vector<uint8_t>(end - offset, 0x32)), 0);
    EXPECT_THAT(
        target_calls("bdrv_co_pwritev_part"),
        ElementsAre(testing::StartsWith("bdrv_co_pwritev_part(mtgt, 131072, 262144, ")));
    for (int chunk = 0; chunk < 8; chunk++) {
        bool dirty = chunk == 0 || chunk == 1 || chunk == 6;
        EXPECT_EQ(bdrv_dirty_bitmap_get(bitmap_, chunk * 64 * KiB), dirty) << chunk;
    }
    EXPECT_EQ(stored(tgt_t_.get(), 2 * 64 * KiB, 4 * 64 * KiB),
              std::vector<uint8_t>(4 * 64 * KiB, 0x32));

    /* The loop copies what the writes left. */
    resume();
    test_job_wait([this] { return bdrv_get_dirty_count(bitmap_) == 0 && synced(); },
                  "all copied");
    EXPECT_EQ(stored(tgt_t_.get(), 0, 7 * 64 * KiB), stored(src_t_.get(), 0, 7 * 64 * KiB));
    complete_and_wait(events);
}

TEST_F(MirrorWriteBlocking, a_zero_write_over_chunks_known_zero_on_the_target_is_not_sent)
{
    // Mode "full" over a source of zeroes, with target_is_zero, lets the job know from the start
    // that all chunks of the target are zero. A zero write over chunks 2 and 3 then has nothing to
    // change there and is not sent.
    make_nodes(MiB, false);
    test_node_set_status(src_, 0, MiB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Options o = write_blocking();
    o.mode = MIRROR_SYNC_MODE_FULL;
    o.target_is_zero = true;
    start_synced(o);

    test_block_calls_clear();
    ASSERT_GE(blk_pwrite_zeroes(guest_, 128 * KiB, 128 * KiB, BdrvRequestFlags(0)), 0);
    EXPECT_THAT(target_calls("bdrv_co_pwrite_zeroes"), testing::IsEmpty());

    /* Once data lands there the chunk is no longer known zero. */
    ASSERT_GE(write(128 * KiB, std::vector<uint8_t>(4096, 0x41)), 0);
    // Chunk 2 now holds data, chunk 3 is still known to be zero. One chunk that is not known zero
    // is enough for the request to be sent whole, with 131072 bytes.
    ASSERT_GE(blk_pwrite_zeroes(guest_, 128 * KiB, 128 * KiB, BdrvRequestFlags(0)), 0);
    EXPECT_THAT(target_calls("bdrv_co_pwrite_zeroes"),
                ElementsAre(testing::StartsWith("bdrv_co_pwrite_zeroes(mtgt, 131072, 131072")));
    EXPECT_EQ(stored(tgt_t_.get(), 128 * KiB, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(bdrv_get_dirty_count(bitmap_), 0);
    complete_and_wait(events);
}

TEST_F(MirrorWriteBlocking, a_failing_source_write_fails_the_guest_and_leaves_target_and_bitmap)
{
    make_nodes(MiB, false);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    start_synced(write_blocking());
    pause();
    // Chunk 0 is dirty and chunk 1 clean when the write over both fails at the source. Afterwards
    // the bitmap must be exactly as before: clearing chunk 0 would lose work that is still to be
    // done. The target must not get data that the source has refused.
    bdrv_set_dirty_bitmap(bitmap_, 0, 64 * KiB);

    test_block_calls_clear();
    test_block_driver_fail(src_t_.get(), "bdrv_co_pwritev_part", EIO);
    EXPECT_EQ(write(0, std::vector<uint8_t>(2 * 64 * KiB, 0x51)), -EIO);
    test_block_driver_fail(src_t_.get(), "bdrv_co_pwritev_part", 0);
    EXPECT_THAT(target_calls("bdrv_co_pwritev"), testing::IsEmpty());
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap_, 0));
    EXPECT_FALSE(bdrv_dirty_bitmap_get(bitmap_, 64 * KiB));
    EXPECT_EQ(bdrv_get_dirty_count(bitmap_), 64 * KiB);
    resume();
    complete_and_wait(events);
}

/* The guest never sees the target's error; the range goes back to the loop and the policy. */
TEST_F(MirrorWriteBlocking, a_failing_target_write_redirties_the_range_and_follows_the_policy)
{
    for (BlockdevOnError policy : {BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_IGNORE}) {
        SCOPED_TRACE(policy);
        make_nodes(MiB, false);
        JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
        Options o = write_blocking();
        o.on_target_error = policy;
        o.flags = JOB_FLAG_MANUAL_DISMISS;
        start_synced(o);
        pause();

        test_block_driver_fail(tgt_t_.get(), "bdrv_co_pwritev_part", EIO);
        std::vector<uint8_t> data(8192, 0x61);
        // The 8192 bytes lie inside chunk 1, which is clean, so the write is sent to the target
        // and fails there. The guest still gets success because its own disk, the source, took the
        // data. The whole chunk of 64 KiB becomes dirty and the job is no longer synced.
        EXPECT_GE(write(64 * KiB + 4096, data), 0);
        test_block_driver_fail(tgt_t_.get(), "bdrv_co_pwritev_part", 0);
        EXPECT_EQ(stored(src_t_.get(), 64 * KiB + 4096, 8192), data);
        EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap_, 64 * KiB));
        EXPECT_EQ(bdrv_get_dirty_count(bitmap_), 64 * KiB);
        EXPECT_FALSE(synced());

        // The target works again by now. Under "report" the job still ends with -EIO, as the error
        // was noted when the write failed; under "ignore" the loop copies the chunk and the job
        // becomes synced once more.
        resume();
        if (policy == BLOCKDEV_ON_ERROR_REPORT) {
            EXPECT_EQ(finish(job_), -EIO);
            EXPECT_FALSE(mirror_top_left());
        } else {
            test_job_wait([this] { return bdrv_get_dirty_count(bitmap_) == 0 && synced(); },
                          "copied again");
            EXPECT_EQ(stored(tgt_t_.get(), 64 * KiB + 4096, 8192), data);
            {
                JobLockGuard lock;
                job_complete_locked(job_, &error_abort);
            }
            EXPECT_EQ(finish(job_), 0);
        }
        release();
    }
}

TEST_F(MirrorWriteBlocking, writes_are_only_recorded_once_the_job_is_force_cancelled)
{
    make_nodes(MiB, false);
    /* Data, so that the loop copies it rather than writing zeroes. */
    test_node_set_status(src_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    start_synced(write_blocking());
    /* A held background copy keeps the cancelled job alive while the guest writes. */
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    bdrv_set_dirty_bitmap(bitmap_, 0, 64 * KiB);
    test_job_wait(
        [this] { return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part") == 1; },
        "a parked copy");
    {
        JobLockGuard lock;
        job_cancel_locked(job_, true);
    }
    test_block_calls_clear();
    // This returns only because the write is not sent to the target: the gate there is still
    // closed and would hold it. The filter has gone back to recording, so chunk 4 is dirty
    // afterwards although nobody will copy it.
    ASSERT_GE(write(256 * KiB, std::vector<uint8_t>(4096, 0x71)), 0);
    EXPECT_THAT(target_calls("bdrv_co_pwritev_part"), testing::IsEmpty());
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap_, 256 * KiB));
    test_block_driver_open_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    test_job_wait([] { return job_next(nullptr) == nullptr; }, "job gone");
}

TEST_F(MirrorWriteBlocking, a_guest_write_waits_for_a_held_background_copy_of_its_range)
{
    make_nodes(MiB, false);
    test_node_set_status(src_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    start_synced(write_blocking());
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    bdrv_set_dirty_bitmap(bitmap_, 0, 64 * KiB);
    test_job_wait(
        [this] { return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part") == 1; },
        "a parked copy");

    /* Two overlapping writes: the first waits for the copy, the second for the first. */
    test_block_calls_clear();
    // The first write covers [4096, 12288), the second [8192, 73728); they overlap in 4096 bytes,
    // and both reach into chunk 0, whose copy is held. Both are started without waiting. While the
    // copy is held the source must see neither, since a write that changed the source under a copy
    // in flight could leave the two sides different.
    PendingWrite first{guest_, 4096, std::vector<uint8_t>(8192, 0x81)};
    PendingWrite second{guest_, 8192, std::vector<uint8_t>(64 * KiB, 0x82)};
    pending_write_start(&first);
    pending_write_start(&second);
    for (int i = 0; i < 20; i++) {
        aio_poll(yova_get_aio_context(), false);
    }
    EXPECT_EQ(first.ret, 1);
    EXPECT_EQ(second.ret, 1);
    EXPECT_THAT(test_block_driver_calls_starting(src_t_.get(), "bdrv_co_pwritev_part"),
                testing::IsEmpty());

    test_block_driver_open_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    test_job_wait([&] { return first.ret != 1 && second.ret != 1; }, "both writes done");
    EXPECT_EQ(first.ret, 0);
    EXPECT_EQ(second.ret, 0);
    test_job_wait([this] { return bdrv_get_dirty_count(bitmap_) == 0 && synced(); },
                  "all copied");
    EXPECT_EQ(stored(tgt_t_.get(), 0, 2 * 64 * KiB), stored(src_t_.get(), 0, 2 * 64 * KiB));
    // resize() fills only the added part, so the three lines build 4096 zeroes, 4096 bytes of 0x81
    // and 65536 bytes of 0x82. The overlap belongs to the second write, and any 0x81 from 8192 on
    // would mean that the writes reached the target in the wrong order.
    std::vector<uint8_t> expect(4096, 0);
    expect.resize(8192, 0x81);
    expect.resize(8192 + 64 * KiB, 0x82);
    EXPECT_EQ(stored(tgt_t_.get(), 0, 8192 + 64 * KiB), expect);
    complete_and_wait(events);
}

TEST_F(MirrorWriteBlocking,
       a_full_mirror_to_a_raw_file_keeps_each_write_on_the_file_once_synced)
{
    REQUIRE_PEER("cmp");
    JobKitChain chain(dir_, "wb", 11, {true}, 256);
    std::string model = chain.write_model(dir_.path("model.raw"));
    std::string target_path = dir_.path("target.raw");
    BlockDriverState *raw = open_raw(target_path, "mraw", chain.size());
    nodes_.push_back(raw);
    guest_ = backend(chain.top());
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);

    Options o;
    o.copy_mode = MIRROR_COPY_MODE_WRITE_BLOCKING;
    job_ = start_on(chain.top(), raw, o);
    {
        JobKitWriter early(guest_, job_kit_write_script(41, chain.size(), 60), model);
        early.start();
        early.wait();
        EXPECT_EQ(early.error(), 0);
    }
    // Only from here on is each write promised to be on the target when it returns. Before that,
    // writes may be left to the loop, so the early script is checked through the model at the end
    // and not write by write.
    test_job_wait([this] { return synced(); }, "actively synced");

    int fd = open(target_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int model_fd = open(model.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(model_fd, 0);
    for (const JobKitWrite &w : job_kit_write_script(42, chain.size(), 40)) {
        SCOPED_TRACE(w.offset);
        std::vector<uint8_t> data(w.bytes, w.pattern);
        if (w.zero) {
            ASSERT_GE(blk_pwrite_zeroes(guest_, w.offset, w.bytes, BdrvRequestFlags(0)), 0);
        } else {
            ASSERT_GE(write(w.offset, data), 0);
        }
        // No JobKitWriter is at work here, so the test brings the model up to date itself. The
        // target is read through a descriptor of its own, past the block layer, which shows that
        // the bytes are in the file and not just in some state of the job.
        ASSERT_EQ(pwrite(model_fd, data.data(), w.bytes, w.offset), (ssize_t)w.bytes);
        std::vector<uint8_t> on_file(w.bytes, 0xee);
        ASSERT_EQ(pread(fd, on_file.data(), w.bytes, w.offset), (ssize_t)w.bytes);
        EXPECT_EQ(on_file, data);
    }
    close(model_fd);
    close(fd);
    complete_and_wait(events);

    EXPECT_EQ(blk_bs(guest_), raw);
    EXPECT_TRUE(job_kit_compare(target_path, model));
    EXPECT_TRUE(reads_as_file(guest_, model));
    release();
}

TEST_F(MirrorWriteBlocking, a_background_copy_waits_for_a_guest_write_that_holds_its_chunk)
{
    make_nodes(MiB, false);
    test_node_set_status(src_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    start_synced(write_blocking());
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    // The write covers chunk 0 entirely and is parked at the target, so it holds the chunk for as
    // long as the gate is closed.
    PendingWrite held{guest_, 0, std::vector<uint8_t>(64 * KiB, 0xa1)};
    pending_write_start(&held);
    test_job_wait(
        [this] { return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part") == 1; },
        "the guest write parked at the target");
    auto remaining = [this] {
        uint64_t done, total;
        progress_get_snapshot(&job_->progress, &done, &total);
        return total - done;
    };
    /* The write's bytes are all the work left. */
    EXPECT_EQ(remaining(), (uint64_t)(64 * KiB));

    /*
     * The chunk turns dirty under the write and the loop is woken. The top
     * of its turn counts the dirty chunk beside the write's bytes, and from
     * there the loop goes into the iteration over that chunk without
     * yielding, so once the count shows, the loop has either read the
     * source already or is waiting for the write.
     */
    test_block_calls_clear();
    bdrv_set_dirty_bitmap(bitmap_, 0, 64 * KiB);
    job_enter(job_);
    test_job_wait([&] { return remaining() == (uint64_t)(2 * 64 * KiB); },
                  "the loop counted the dirty chunk");
    {
        // busy is false while a job sleeps between its turns. Here it must be true, which together
        // with the empty list of source reads shows that the loop is inside its iteration and is
        // held up by the guest's write, not merely idle until its next turn.
        JobLockGuard lock;
        EXPECT_TRUE(job_->busy) << "the loop waits, it does not sleep";
    }
    EXPECT_THAT(test_block_driver_calls_starting(src_t_.get(), "bdrv_co_preadv_part"),
                testing::IsEmpty());
    EXPECT_EQ(held.ret, 1);

    test_block_driver_open_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    test_job_wait([&] { return held.ret != 1; }, "the guest write done");
    EXPECT_EQ(held.ret, 0);
    test_job_wait([this] { return bdrv_get_dirty_count(bitmap_) == 0 && synced(); },
                  "all copied");
    EXPECT_THAT(test_block_driver_calls_starting(src_t_.get(), "bdrv_co_preadv_part"),
                testing::Not(testing::IsEmpty()));
    EXPECT_EQ(stored(tgt_t_.get(), 0, 64 * KiB), held.data);
    complete_and_wait(events);
}

/*
 * The filter knows the job only once the dirty initialisation is over:
 * until then a guest write is recorded for the loop, whatever the copy mode.
 */
TEST_F(MirrorWriteBlocking, writes_during_the_dirty_initialisation_are_only_recorded)
{
    /* A target that is not zero but can zero by unmapping: the initialisation pre-zeroes it. */
    tgt_t_->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
    src_ = node(src_t_.get(), "msrc", MiB);
    tgt_ = node(tgt_t_.get(), "mtgt", MiB, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
    put(tgt_, 0, MiB, 0x99);
    guest_ = backend(src_);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    // The gate is on the zero-write slot, so the pre-zeroing of the target stops there while
    // ordinary writes would pass. start_synced() cannot be used, because the job does not become
    // synced as long as the initialisation is held.
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwrite_zeroes");
    Options o;
    o.copy_mode = MIRROR_COPY_MODE_WRITE_BLOCKING;
    o.granularity = 64 * KiB;
    job_ = start(o);
    test_job_wait(
        [this] { return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwrite_zeroes") == 1; },
        "the pre-zeroing held");
    filter_ = mirror_filter_above(src_);
    bitmap_ = bdrv_dirty_bitmap_first(filter_);

    test_block_calls_clear();
    std::vector<uint8_t> data(4096, 0x77);
    // The write goes to 260 KiB in chunk 4. If it were sent to the target now, the pre-zeroing
    // still in flight over the whole disk could wipe it out. It is recorded instead and copied
    // after the zeroing, which is why the data is found on the target at the end.
    ASSERT_GE(write(256 * KiB + 4096, data), 0);
    EXPECT_THAT(target_calls("bdrv_co_pwritev_part"), testing::IsEmpty());
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap_, 256 * KiB));
    EXPECT_EQ(bdrv_get_dirty_count(bitmap_), 64 * KiB);

    /* The loop copies what the write left dirty. */
    test_block_driver_open_gate(tgt_t_.get(), "bdrv_co_pwrite_zeroes");
    test_job_wait([this] { return synced(); }, "actively synced");
    EXPECT_EQ(stored(tgt_t_.get(), 256 * KiB + 4096, 4096), data);
    complete_and_wait(events);
}

TEST_F(MirrorWriteBlocking, writes_are_only_recorded_once_the_job_has_failed)
{
    make_nodes(MiB, false);
    test_node_set_status(src_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    Options o = write_blocking();
    o.flags = JOB_FLAG_MANUAL_DISMISS;
    start_synced(o);
    /* A held background copy keeps the failed job in its loop while the guest writes. */
    test_block_driver_close_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    bdrv_set_dirty_bitmap(bitmap_, 0, 64 * KiB);
    job_enter(job_);
    test_job_wait(
        [this] { return test_block_driver_parked(tgt_t_.get(), "bdrv_co_pwritev_part") == 1; },
        "a parked copy");

    /* A zero write whose target write fails fails the job under "report". */
    test_block_driver_fail(tgt_t_.get(), "bdrv_co_pwrite_zeroes", EIO);
    // Zero writes use a slot that is not gated, so this one reaches the target and fails at once
    // while the background copy stays held. The guest sees success, but the job has now failed. It
    // cannot leave its loop before the held copy returns, and this is the time in which the next
    // write is made.
    ASSERT_GE(blk_pwrite_zeroes(guest_, 512 * KiB, 64 * KiB, BdrvRequestFlags(0)), 0);
    test_block_driver_fail(tgt_t_.get(), "bdrv_co_pwrite_zeroes", 0);
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap_, 512 * KiB));
    EXPECT_FALSE(synced());

    /* Were it copied, this write would park at the closed gate. */
    test_block_calls_clear();
    // Run in a coroutine, so that a write sent to the target by mistake shows as ret still being 1
    // instead of blocking the test. settle() gives it the time it needs. The status is still READY
    // because the job has not come to act on its error.
    PendingWrite late{guest_, 256 * KiB, std::vector<uint8_t>(4096, 0x72)};
    pending_write_start(&late);
    settle();
    EXPECT_EQ(late.ret, 0);
    EXPECT_THAT(target_calls("bdrv_co_pwritev_part"), testing::IsEmpty());
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap_, 256 * KiB));
    EXPECT_EQ(stored(src_t_.get(), 256 * KiB, 4096), late.data);
    EXPECT_EQ(test_job_status(job_), JOB_STATUS_READY);

    test_block_driver_open_gate(tgt_t_.get(), "bdrv_co_pwritev_part");
    test_job_wait([&] { return late.ret != 1; }, "the late write done");
    EXPECT_EQ(finish(job_), -EIO);
    EXPECT_FALSE(mirror_top_left());
}

/* ---- The copy-mode change verb ---- */

TEST_F(MirrorWriteBlocking, change_switches_background_to_write_blocking_once)
{
    make_nodes(MiB, false);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    // start_synced() would wait for a state that is not reached in background mode, so the job is
    // started directly and only ready is awaited.
    Options o = write_blocking();
    o.copy_mode = MIRROR_COPY_MODE_BACKGROUND;
    guest_ = backend(src_);
    job_ = start(o);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    bitmap_ = bdrv_dirty_bitmap_first(mirror_filter_above(src_));

    /* Background to background changes nothing. */
    change(MIRROR_COPY_MODE_BACKGROUND, &error_abort);
    ASSERT_GE(write(0, std::vector<uint8_t>(4096, 0x91)), 0);
    EXPECT_TRUE(bdrv_dirty_bitmap_get(bitmap_, 0));
    EXPECT_FALSE(synced());

    // The second call with the same mode must be accepted without effect. The job is synced only
    // once the loop has copied chunk 0, which was left dirty by the write in background mode. From
    // then on a guest write is on the target when it returns, and its chunk stays clean.
    change(MIRROR_COPY_MODE_WRITE_BLOCKING, &error_abort);
    change(MIRROR_COPY_MODE_WRITE_BLOCKING, &error_abort);
    test_job_wait([this] { return synced(); }, "actively synced");
    test_block_calls_clear();
    ASSERT_GE(write(128 * KiB, std::vector<uint8_t>(4096, 0x92)), 0);
    EXPECT_EQ(stored(tgt_t_.get(), 128 * KiB, 4096), std::vector<uint8_t>(4096, 0x92));
    EXPECT_FALSE(bdrv_dirty_bitmap_get(bitmap_, 128 * KiB));

    Error *err = nullptr;
    change(MIRROR_COPY_MODE_BACKGROUND, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Change to copy mode 'background' is not implemented");
    error_free(err);
    complete_and_wait(events);
}

/*
 * Write-blocking guest writes onto a qcow2 target of 1 MiB clusters (16
 * chunks of 64 KiB) that names its backing file (the base in mode "top",
 * the source in mode "none") but is opened without it. A write into a
 * cluster no copy wrote yet must bring the rest of the cluster along:
 * written alone, the target fills the rest with zeroes, which hide the
 * backing file's data once it is attached at completion.
 */
class MirrorLargeTargetClusters : public MirrorWriteBlocking {
public:
    // Four cases come from two modes and two ways into write-blocking mode. The switched ones
    // cover a job whose loop ran in background mode first, so what it noted about written chunks
    // then must still be right after the change.
    struct Case {
        MirrorSyncMode mode;
        bool switch_after_ready; /* start in background mode, change once ready */
    };

    static std::string mode_name(MirrorSyncMode mode)
    {
        return mode == MIRROR_SYNC_MODE_TOP ? "top" : "none";
    }

    /* "top", "none-switched", ...: for traces and directory names. */
    static std::string case_name(const Case &c)
    {
        return mode_name(c.mode) + (c.switch_after_ready ? "-switched" : "");
    }

    static constexpr Case CASES[] = {
        {MIRROR_SYNC_MODE_TOP, false},
        {MIRROR_SYNC_MODE_NONE, false},
        {MIRROR_SYNC_MODE_TOP, true},
        {MIRROR_SYNC_MODE_NONE, true},
    };

    /*
     * Makes layer0.qcow2 (the base) and layer1.qcow2 over it in dir, both
     * of size bytes: the base holds data everywhere (one byte per MiB), the
     * top its own data in the ranges given; returns what the top shows.
     */
    static std::vector<uint8_t> make_layers(const std::string &dir, int64_t size,
                                            const std::vector<std::pair<int64_t, int64_t>> &top)
    {
        // The layers name each other without a directory, so a copy of the images in another
        // directory forms a chain of its own there.
        std::string create = "size=" + std::to_string(size);
        EXPECT_EQ(format_create("qcow2", (dir + "/layer0.qcow2").c_str(), create.c_str(),
                                &error_abort),
                  0);
        create += ",backing_fmt=qcow2,backing_file=layer0.qcow2";
        EXPECT_EQ(format_create("qcow2", (dir + "/layer1.qcow2").c_str(), create.c_str(),
                                &error_abort),
                  0);
        std::vector<uint8_t> model(size);
        auto fill = [&](const char *layer, int64_t offset, int64_t bytes, uint8_t byte) {
            std::string options = "driver=qcow2,file.filename=" + dir + layer;
            YDict *dict = format_options(options.c_str());
            // Each layer is opened alone, without its backing file, so that filling the top does
            // not open the base as well. The model is filled alongside; the base comes first and
            // the top after it, so that the top's bytes win where they overlap, as they do when
            // the chain is read.
            ydict_put_null(dict, "backing");
            BlockDriverState *bs = bdrv_open(nullptr, nullptr, dict, BDRV_O_RDWR, &error_abort);
            BlockBackend *blk =
                blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &error_abort);
            std::vector<uint8_t> buf(bytes, byte);
            EXPECT_GE(blk_pwrite(blk, offset, bytes, buf.data(), BdrvRequestFlags(0)), 0);
            blk_unref(blk);
            bdrv_unref(bs);
            std::fill_n(model.begin() + offset, bytes, byte);
        };
        for (int64_t offset = 0; offset < size; offset += MiB) {
            fill("/layer0.qcow2", offset, std::min(MiB, size - offset), 0x41 + offset / MiB);
        }
        for (const auto &range : top) {
            // The bytes tell where data came from: megabyte n of the base holds 0x41 + n, and a
            // range of the top holds 0xC0 plus the megabyte in which it starts. A top range at 2
            // MiB + 64 KiB thus reads as 0xC2, over 0x43 from the base.
            fill("/layer1.qcow2", range.first, range.second, 0xC0 + range.first / MiB);
        }
        return model;
    }

    /* Writes model into a raw file at path; path. */
    static std::string write_model(const std::string &path, const std::vector<uint8_t> &model)
    {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(pwrite(fd, model.data(), model.size(), 0), (ssize_t)model.size());
        close(fd);
        return path;
    }

    /* The top layer in dir with its chain. */
    static BlockDriverState *open_source(const std::string &dir)
    {
        std::string options =
            "driver=qcow2,node-name=mc-src,file.filename=" + dir + "/layer1.qcow2";
        return bdrv_open(nullptr, nullptr, format_options(options.c_str()), BDRV_O_RDWR,
                         &error_abort);
    }

    /*
     * Creates a target at path of size bytes that names the source layer
     * the mode leaves it over (layer0.qcow2 under layer1.qcow2, beside it).
     */
    static void create_target(const std::string &path, int64_t size, MirrorSyncMode mode)
    {
        // Clusters of 1 MiB are sixteen times the 64 KiB chunk that start_case() sets, so most
        // guest writes touch only a small part of a target cluster. The name of the backing file
        // is relative to the target's directory.
        std::string create = "size=" + std::to_string(size) +
                             ",cluster_size=1M,backing_fmt=qcow2,backing_file=" +
                             (mode == MIRROR_SYNC_MODE_TOP ? "layer0.qcow2" : "layer1.qcow2");
        EXPECT_EQ(format_create("qcow2", path.c_str(), create.c_str(), &error_abort), 0);
    }

    /* Opens the target at path without its backing file; the guest goes on the source. */
    BlockDriverState *open_target(const std::string &path, BlockDriverState *src)
    {
        target_path_ = path;
        std::string options = "driver=qcow2,node-name=mq-target,file.filename=" + path;
        YDict *dict = format_options(options.c_str());
        ydict_put_null(dict, "backing");
        BlockDriverState *target = bdrv_open(nullptr, nullptr, dict, BDRV_O_RDWR, &error_abort);
        EXPECT_EQ(bdrv_cow_bs(target), nullptr);
        // The guest is attached before the job starts, so that the filter later goes between it
        // and the source. The target belongs to the caller and is not in nodes_; expect_model()
        // drops that reference.
        guest_ = backend(src);
        return target;
    }

    Job *start_case(const Case &c, BlockDriverState *src, BlockDriverState *target,
                    int64_t speed = 0)
    {
        Options o;
        o.speed = speed;
        o.mode = c.mode;
        o.backing_mode = BACKING_FROM_SOURCE;
        o.granularity = 64 * KiB;
        o.copy_mode = c.switch_after_ready ? MIRROR_COPY_MODE_BACKGROUND
                                           : MIRROR_COPY_MODE_WRITE_BLOCKING;
        job_ = start_on(src, target, o);
        return job_;
    }

    /*
     * After completion the guest sees the model on the target, over the
     * backing node it got; the job's nodes and the target are let go.
     */
    void expect_model(BlockDriverState *src, BlockDriverState *target, const std::string &model,
                      MirrorSyncMode mode)
    {
        // The graph is examined before anything is released, as the checks need the guest and both
        // chains. After that the guest's backend and then the target go. src is left to the
        // caller, who needs to drop it too before the images can be read from outside.
        EXPECT_EQ(bdrv_cow_bs(target), mode == MIRROR_SYNC_MODE_TOP ? bdrv_cow_bs(src) : src);
        EXPECT_EQ(blk_bs(guest_), target);
        EXPECT_TRUE(reads_as_file(guest_, model));
        expect_graph_clean();
        release();
        bdrv_unref(target);
    }

    std::string target_path_;
};

constexpr MirrorLargeTargetClusters::Case MirrorLargeTargetClusters::CASES[];

/*
 * A base with data everywhere (one byte per MiB) under a top with data in
 * its first two chunks only: the background copy writes the first target
 * cluster (mode "top") or nothing (mode "none"); the guest then writes
 * into the other two. The images are made once and copied for each case.
 */
TEST_F(MirrorLargeTargetClusters, a_write_into_an_unwritten_cluster_keeps_the_data_around_it)
{
    const int64_t size = 3 * MiB;
    // The second cluster is all 0x42 from the base and the third all 0x43. If the first write were
    // put there alone, the other bytes of the cluster would be allocated as zeroes on the target
    // and hide the 0x42 below. The last write ends in a cluster that the first one has already
    // filled, and so covers the case in which nothing has to be added.
    const std::vector<JobKitWrite> script = {
        {MiB + 68 * KiB, 4 * KiB, false, 0xA1},  /* a clean chunk of the second cluster */
        {2 * MiB + 256 * KiB, 8 * KiB, true, 0}, /* zeroes into the third */
        {MiB - 4 * KiB, 8 * KiB, false, 0xA2},   /* across the first two */
    };
    const std::string images = dir_.path("mc");
    ASSERT_EQ(mkdir(images.c_str(), 0700), 0);
    std::vector<uint8_t> model = make_layers(images, size, {{0, 128 * KiB}});
    for (MirrorSyncMode mode : {MIRROR_SYNC_MODE_TOP, MIRROR_SYNC_MODE_NONE}) {
        create_target(images + "/target-" + mode_name(mode) + ".qcow2", size, mode);
    }

    for (const Case &c : CASES) {
        SCOPED_TRACE(case_name(c));
        std::string dir = dir_.path("mc-" + case_name(c));
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        for (const char *layer : {"/layer0.qcow2", "/layer1.qcow2"}) {
            ASSERT_TRUE(std::filesystem::copy_file(images + layer, dir + layer));
        }
        ASSERT_TRUE(std::filesystem::copy_file(
            images + "/target-" + mode_name(c.mode) + ".qcow2", dir + "/target.qcow2"));
        std::string model_path = write_model(dir + "/model.raw", model);
        BlockDriverState *src = open_source(dir);
        BlockDriverState *target = open_target(dir + "/target.qcow2", src);
        JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);

        start_case(c, src, target);
        job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
        if (c.switch_after_ready) {
            // In the switched cases the writes still come after the change and after the job is
            // synced, so all four cases send the same script in write-blocking mode.
            change(MIRROR_COPY_MODE_WRITE_BLOCKING, &error_abort);
        }
        test_job_wait([this] { return synced(); }, "actively synced");
        {
            JobKitWriter writer(guest_, script, model_path);
            writer.start();
            writer.wait();
            EXPECT_EQ(writer.error(), 0);
        }
        // Checked again after the writes: filling up a cluster has to leave no chunk dirty, or the
        // job would fall back to not synced.
        EXPECT_TRUE(synced());
        complete_and_wait(events);
        expect_model(src, target, model_path, c.mode);
        bdrv_unref(src);
    }
}

/*
 * Several guests write at once, each into a region of its own (so that the
 * model is exact), once the job copies: while it copies the top's data
 * (into the first and third of four target clusters, slowed down by a
 * speed limit) and on after ready. Once the graph let go of the images,
 * the fixture module's own reading of the target over its backing file
 * sees the model too.
 */
TEST_F(MirrorLargeTargetClusters,
       several_writers_in_flight_during_the_copy_keep_the_source_view)
{
    REQUIRE_FORMAT_FIXTURE("qcow2");
    REQUIRE_PEER("cmp");
    const int64_t size = 4 * MiB;
    const int writers = 4;
    // Each writer gets 1 MiB, exactly one target cluster. Its script is made for offsets from 0
    // and is moved by i * region, so writer 2 works in [2 MiB, 3 MiB). Since no two writers touch
    // the same bytes, the result does not depend on the order in which they run.
    const int64_t region = size / writers;
    const Case c = {MIRROR_SYNC_MODE_TOP, false};
    const std::string dir = dir_.path("mw");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string model =
        write_model(dir + "/model.raw",
                    make_layers(dir, size, {{0, 192 * KiB}, {2 * MiB + 64 * KiB, 320 * KiB}}));
    BlockDriverState *src = open_source(dir);
    create_target(dir + "/target.qcow2", size, c.mode);
    BlockDriverState *target = open_target(dir + "/target.qcow2", src);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    std::vector<std::unique_ptr<JobKitWriter>> running;

    // The limit of 8 MiB a second stretches the copying, so that the writers meet copies in
    // flight. They are held back until the total is set, because writes made earlier would only be
    // recorded and would not go to the target themselves.
    start_case(c, src, target, 8 * MiB);
    /* The copy loop sets the job's total once the filter copies guest writes. */
    auto copying = [this] {
        uint64_t done, total;
        progress_get_snapshot(&job_->progress, &done, &total);
        return total > 0;
    };
    for (int i = 0; i < writers; i++) {
        std::vector<JobKitWrite> script = job_kit_write_script(60 + i, region, 8);
        for (JobKitWrite &w : script) {
            w.offset += i * region;
        }
        running.push_back(std::make_unique<JobKitWriter>(guest_, script, model));
        running.back()->hold_until(copying);
        running.back()->start();
    }
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    // The writers use job_ through their condition and write to the source's view, so they are
    // waited for and destroyed while the job is still running. Completing first would take the job
    // away under them.
    for (auto &w : running) {
        w->wait();
        EXPECT_EQ(w->error(), 0);
    }
    running.clear();
    complete_and_wait(events);
    expect_model(src, target, model, c.mode);
    bdrv_unref(src);
    EXPECT_TRUE(
        job_kit_compare(job_kit_qcow2_view(dir + "/target.qcow2", dir + "/view.raw"), model));
}

/* ---- Active commit ---- */

namespace {

/* Whether one of bs's parent edges has this name and asks for (all of) perm. */
bool has_parent_edge(BlockDriverState *bs, const char *name, uint64_t perm = 0)
{
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        // With perm left at 0 the mask test is true for any edge, so the name alone decides.
        // Otherwise the edge must ask for all the bits given; a part of them is not enough.
        if (!strcmp(c->name, name) && (c->perm & perm) == perm) {
            return true;
        }
    }
    return false;
}

/* A base ("mbase") under a middle layer ("mmid") under the top ("msrc") that the guest uses. */
class ActiveCommit : public Mirror {
public:
    void SetUp() override
    {
        Mirror::SetUp();
        mid_t_ = make_variant("mmid");
        /* The base grows to the top's length and may be made writable for the job. */
        for (const char *slot : {"bdrv_co_truncate", "bdrv_reopen_prepare",
                                 "bdrv_reopen_commit", "bdrv_reopen_abort"}) {
            EXPECT_TRUE(test_block_driver_fill(base_t_.get(), slot)) << slot;
        }
    }

    void make_chain(int64_t top_size, int64_t base_size, int base_flags = BDRV_O_RDWR)
    {
        // Built from the bottom up, with a refresh after each link so that a layer takes its child
        // into account before the next is put on it. base_flags of 0 gives a read-only base. The
        // base may be shorter than the layers above; the job has to grow it.
        base_ = node(base_t_.get(), "mbase", base_size, base_flags);
        mid_ = node(mid_t_.get(), "mmid", top_size);
        test_child_link(mid_, base_, "backing", BDRV_CHILD_COW);
        test_node_refresh(mid_);
        src_ = node(src_t_.get(), "msrc", top_size);
        test_child_link(src_, mid_, "backing", BDRV_CHILD_COW);
        test_node_refresh(src_);
        guest_ = backend(src_);
    }

    Job *commit(Error **errp = &error_abort, int flags = 0, const char *filter = nullptr)
    {
        // commit_active_start() returns the job itself, so there is no lookup as in start_on().
        // The base takes the part of the target here: the top is mirrored down into it.
        BlockJob *job =
            commit_active_start("c0", src_, base_, flags, 0, BLOCKDEV_ON_ERROR_REPORT, filter,
                                nullptr, nullptr, false, errp);
        return job ? &job->job : nullptr;
    }

    TestBlockDriverPtr mid_t_;
    BlockDriverState *mid_ = nullptr;
    BlockBackend *guest_ = nullptr;
};

} // namespace

TEST_F(ActiveCommit, merges_the_chain_into_a_grown_base_that_then_replaces_the_top)
{
    // The base is 512 KiB and the top 1 MiB. The data at 768 KiB and the guest's write at 900 KiB
    // lie beyond the old end of the base, so they can be there at the end only if the base was
    // grown.
    make_chain(MiB, 512 * KiB);
    put(src_, 0, 64 * KiB, 0x11);
    put(mid_, 128 * KiB, 64 * KiB, 0x22);
    put(mid_, 768 * KiB, 64 * KiB, 0x23);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    commit();
    job_kit_run_until_event(events, "c0:BLOCK_JOB_READY");

    BlockDriverState *filter = mirror_filter_above(src_);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(blk_bs(guest_), filter);
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        EXPECT_EQ(bdrv_getlength(base_), MiB);
    }
    /* The job's backend on the base writes and may grow it; the middle layer is held. */
    EXPECT_TRUE(has_parent_edge(base_, "root", BLK_PERM_WRITE | BLK_PERM_RESIZE));
    EXPECT_TRUE(has_parent_edge(mid_, "intermediate node"));
    EXPECT_FALSE(has_parent_edge(src_, "intermediate node"));
    // The filter does not ask for a consistent view of the top and lets others write below it. The
    // base is being written while layers above it still use it, so what lies between them cannot
    // be promised to be consistent during the job.
    EXPECT_EQ(filter->backing->perm & BLK_PERM_READ_CONSISTENT, 0u);
    EXPECT_NE(filter->backing->shared_perm & BLK_PERM_WRITE, 0u);

    /* The chain from the filter down to the base is frozen. */
    Error *err = nullptr;
    // Changing an edge needs the graph's write lock. The attempt is made on a link in the middle
    // of the chain and must fail with the error of a frozen link: were the base cut off from
    // "mmid" now, the job would lose the chain it is merging.
    bdrv_graph_wrlock_drained();
    EXPECT_LT(bdrv_set_backing_hd(mid_, nullptr, &err), 0);
    bdrv_graph_wrunlock();
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "Cannot change frozen 'backing' link from 'mmid' to 'mbase'");
    error_free(err);

    std::vector<uint8_t> late(4096, 0x33);
    ASSERT_GE(blk_pwrite(guest_, 900 * KiB, late.size(), late.data(), BdrvRequestFlags(0)), 0);
    complete_and_wait(events, "c0");
    settle();

    EXPECT_EQ(blk_bs(guest_), base_);
    EXPECT_EQ(bdrv_cow_bs(base_), nullptr);
    EXPECT_FALSE(mirror_top_left());
    EXPECT_FALSE(has_parent_edge(mid_, "intermediate node"));
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        // Freezing the chain again is the test that the job has released it, and it is undone at
        // once so that the nodes can be taken apart.
        EXPECT_EQ(bdrv_freeze_backing_chain(src_, base_, &error_abort), 0);
        bdrv_unfreeze_backing_chain(src_, base_);
    }
    EXPECT_EQ(get(base_, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0x11));
    EXPECT_EQ(get(base_, 128 * KiB, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0x22));
    EXPECT_EQ(get(base_, 768 * KiB, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0x23));
    EXPECT_EQ(get(base_, 900 * KiB, 4096), late);
}

TEST_F(ActiveCommit, a_read_only_base_is_writable_for_the_job_and_read_only_after_a_failure)
{
    /* A start that fails after the reopen: the filter's name is taken. */
    make_chain(MiB, MiB, 0);
    ASSERT_TRUE(bdrv_is_read_only(base_));
    Error *err = nullptr;
    // "mmid" is already the name of the middle node, so the filter cannot be created. The same
    // chain is used for the second half, which also shows that the failed start left it usable.
    EXPECT_EQ(commit(&err, 0, "mmid"), nullptr);
    ASSERT_NE(err, nullptr);
    error_free(err);
    EXPECT_TRUE(bdrv_is_read_only(base_));
    EXPECT_FALSE(mirror_top_left());

    /* A job cancelled before ready has failed: the base goes back to read-only. */
    put(src_, 0, 64 * KiB, 0x44);
    test_block_driver_close_gate(base_t_.get(), "bdrv_co_pwritev_part");
    Job *job = commit(&error_abort, JOB_FLAG_MANUAL_DISMISS);
    ASSERT_NE(job, nullptr);
    EXPECT_FALSE(bdrv_is_read_only(base_));
    test_job_wait(
        [this] { return test_block_driver_parked(base_t_.get(), "bdrv_co_pwritev_part") > 0; },
        "a parked copy");
    test_block_calls_clear();
    {
        JobLockGuard lock;
        job_cancel_locked(job, false);
        // Read under the same lock as the cancel, so the job cannot run in between. The request
        // was a soft one, but before ready it is turned into a forced one, as with a mirror. In
        // contrast to the mirror, the target's driver is not asked to give up its requests: the
        // base is part of the guest's own chain.
        EXPECT_TRUE(job->force_cancel);
    }
    test_block_driver_open_gate(base_t_.get(), "bdrv_co_pwritev_part");
    EXPECT_EQ(finish(job), -ECANCELED);
    EXPECT_THAT(test_block_driver_calls_starting(base_t_.get(), "bdrv_cancel_in_flight"),
                testing::IsEmpty());
    EXPECT_TRUE(bdrv_is_read_only(base_));
    EXPECT_EQ(blk_bs(guest_), src_);
}

TEST_F(ActiveCommit, a_start_whose_lengths_cannot_be_read_fails_and_leaves_the_chain)
{
    // The two cases fail the length query of the top and of the base in turn. The messages differ
    // in their beginning, which tells which of the two could not be read; the end is the system's
    // text for EIO.
    const struct {
        TestBlockDriver *variant;
        const char *node;
        std::string message;
    } cases[] = {
        {src_t_.get(), "msrc", std::string(COMMIT_MSG_TOP_SIZE) + ": Input/output error"},
        {base_t_.get(), "mbase", std::string(COMMIT_MSG_BASE_SIZE) + ": Input/output error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.node);
        make_chain(MiB, 512 * KiB, 0);
        /*
         * A node whose size may change asks its driver at every length
         * query. The flag must come from the driver's own limits: the
         * start refreshes the top's limits from scratch when the filter
         * goes in above it, and the base's when it reopens it writable,
         * which would drop a flag set on the node alone before the
         * lengths are read.
         */
        ASSERT_TRUE(test_block_driver_fill(c.variant, "bdrv_refresh_limits"));
        c.variant->limits.variable_length = true;
        test_node_refresh(bdrv_find_node(c.node));
        test_block_driver_fail(c.variant, "bdrv_co_getlength", EIO);

        Error *err = nullptr;
        EXPECT_EQ(commit(&err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(error_get_pretty(err), c.message);
        error_free(err);
        settle();
        EXPECT_EQ(job_next(nullptr), nullptr);
        EXPECT_FALSE(mirror_top_left());
        EXPECT_EQ(blk_bs(guest_), src_);
        EXPECT_FALSE(has_parent_edge(mid_, "intermediate node"));
        EXPECT_TRUE(bdrv_is_read_only(base_));

        // Failure, flag and filled slot all belong to the variant and would reach into the next
        // case, where another node is meant to fail. They are taken back before the nodes are
        // released.
        test_block_driver_fail(c.variant, "bdrv_co_getlength", 0);
        c.variant->limits.variable_length = false;
        test_block_driver_empty(c.variant, "bdrv_refresh_limits");
        release();
    }
}

TEST_F(ActiveCommit, has_no_change_verb_and_no_mirror_query_branch)
{
    make_chain(MiB, MiB);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    Job *job = commit();
    job_kit_run_until_event(events, "c0:BLOCK_JOB_READY");
    {
        JobLockGuard lock;
        BlockJob *bjob = container_of(job, BlockJob, job);
        BlockJobChangeOptions opts = {};
        // The options carry the job's own type, so the refusal cannot come from a type that does
        // not match. What is refused is the change itself, which a commit job does not offer even
        // though it shares its loop with the mirror.
        opts.type = JOB_TYPE_COMMIT;
        Error *err = nullptr;
        block_job_change_locked(bjob, &opts, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "Job type does not support change");
        error_free(err);
        BlockJobInfo *info = block_job_query_locked(bjob, &error_abort);
        EXPECT_EQ(info->type, JOB_TYPE_COMMIT);
        yapi_free_BlockJobInfo(info);
    }
    complete_and_wait(events, "c0");
    EXPECT_EQ(blk_bs(guest_), base_);
}

TEST_F(ActiveCommit, a_chain_written_until_after_ready_lands_in_the_raw_base_as_the_model)
{
    REQUIRE_PEER("cmp");
    JobKitChain chain(dir_, "ac", 13, {false, true, true}, 256);
    std::string model = chain.write_model(dir_.path("model.raw"));
    BlockBackend *guest = backend(chain.top());
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);

    // Called directly because commit() works on the fixture's own nodes and this chain is made of
    // images. Layer 0 is a raw file, so at the end it can be compared with the model byte for byte
    // without a decoder.
    commit_active_start("c0", chain.top(), chain.layer(0), 0, 0, BLOCKDEV_ON_ERROR_REPORT,
                        nullptr, nullptr, nullptr, false, &error_abort);
    {
        JobKitWriter early(guest, job_kit_write_script(51, chain.size(), 60), model);
        early.start();
        early.wait();
        EXPECT_EQ(early.error(), 0);
    }
    job_kit_run_until_event(events, "c0:BLOCK_JOB_READY");
    {
        JobKitWriter late(guest, job_kit_write_script(52, chain.size(), 30), model);
        late.start();
        late.wait();
        EXPECT_EQ(late.error(), 0);
    }
    complete_and_wait(events, "c0");

    EXPECT_EQ(blk_bs(guest), chain.layer(0));
    EXPECT_TRUE(job_kit_compare(chain.path(0), model));
    EXPECT_TRUE(reads_as_file(guest, model));
    EXPECT_FALSE(mirror_top_left());
    release();
}

TEST_F(ActiveCommit, a_soft_cancel_after_ready_finishes_without_replacing_the_top)
{
    make_chain(MiB, MiB);
    put(src_, 0, 64 * KiB, 0x55);
    Job *job = commit(&error_abort, JOB_FLAG_MANUAL_DISMISS);
    job_kit_run_until_status(job, JOB_STATUS_READY);
    test_block_calls_clear();
    {
        JobLockGuard lock;
        // After ready a soft cancel stays soft, so the job ends with 0 and not with -ECANCELED.
        // The base then holds the merged data, here 0x55 in its first chunk, but the guest stays
        // on the top and the chain below it keeps its links.
        job_cancel_locked(job, false);
        EXPECT_FALSE(job->force_cancel);
    }
    EXPECT_EQ(finish(job), 0);
    EXPECT_THAT(test_block_driver_calls_starting(base_t_.get(), "bdrv_cancel_in_flight"),
                testing::IsEmpty());
    EXPECT_EQ(blk_bs(guest_), src_);
    EXPECT_EQ(bdrv_cow_bs(src_), mid_);
    EXPECT_FALSE(mirror_top_left());
    EXPECT_EQ(get(base_, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0x55));
}

} // namespace mirror_test
