/*
 * The stream job: what start refuses and sets up (the copy-on-read filter,
 * the held nodes, the read-only reopen), how the run walks the node (whole
 * clusters, zero writes, the end of the chain, cached layer answers, the
 * task limit), the copy-on-read throttle, the error policies, what prepare
 * records and in which order, and the data of chains of the job test kit
 * streamed while a guest writes.
 */
#include "block/jobs/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "block/graph/graph-edits.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/jobs/stream-messages.h"
#include "tests/support/capture.h"
#include "tests/support/job-kit.h"
#include "tests/support/python-peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/trace-capture.h"

namespace stream_test {

using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1048576;

/* Whether a "copy-on-read" node exists anywhere. */
bool cor_filter_left()
{
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
         bs = bdrv_next_all_states(bs)) {
        // A node can be without a driver, so drv is tested before its format name is compared.
        if (bs->drv && !strcmp(bs->drv->format_name, "copy-on-read")) {
            return true;
        }
    }
    return false;
}

/* Index of the first log line starting with prefix, or -1. */
ptrdiff_t call_index(const std::vector<std::string> &calls, const std::string &prefix)
{
    auto it = std::find_if(calls.begin(), calls.end(),
                           [&prefix](const std::string &c) { return c.rfind(prefix, 0) == 0; });
    // The -1 lets a caller order two entries with a plain greater-than: once the earlier call is
    // known to be found (index 0 or more), a later call that is missing fails the comparison too.
    return it == calls.end() ? -1 : it - calls.begin();
}

/* How many lines of text match re. */
size_t count_matches(const std::string &text, const std::string &re)
{
    std::regex r(re);
    // Matches are counted, not lines, so two matches on one line would count twice. The dot of the
    // default grammar does not cross a newline, so a pattern with ".*" in it stays within one
    // trace line.
    return std::distance(std::sregex_iterator(text.begin(), text.end(), r),
                         std::sregex_iterator());
}

/* A guest write (or zero write) in a coroutine of the main context, which may park. */
struct GuestWrite {
    BlockBackend *blk;
    int64_t offset;
    int64_t bytes;
    bool zero;
    // Set after ret, so a test that has seen done may read ret.
    bool done = false;
    int ret = 0;

    // Returns as soon as the coroutine ends or parks, so done may still be false afterwards. The
    // coroutine keeps a pointer to this object: it must stay in place and alive until done is
    // true.
    void start()
    {
        Coroutine *co = yova_coroutine_create(
            [](void *opaque) {
                GuestWrite *w = static_cast<GuestWrite *>(opaque);
                if (w->zero) {
                    w->ret =
                        blk_co_pwrite_zeroes(w->blk, w->offset, w->bytes, BdrvRequestFlags(0));
                } else {
                    // The buffer belongs to the coroutine, so it survives while the write is
                    // parked at a gate. The fill 0x6c differs from the 0x5a that make_chain puts
                    // into the middle layer, so guest data and streamed data can be told apart.
                    std::vector<uint8_t> buf(w->bytes, 0x6c);
                    w->ret = blk_co_pwrite(w->blk, w->offset, w->bytes, buf.data(),
                                           BdrvRequestFlags(0));
                }
                w->done = true;
                // Wakes a main loop that waits for done, which would otherwise have no event to
                // notice the change by.
                aio_wait_kick();
            },
            this);
        aio_co_enter(yova_get_aio_context(), co);
    }
};

// The optional arguments of a start, with defaults that suit most tests: no name given, no
// masking, no bottom node, one task at a time, errors reported, and a filter without a name, which
// makes it implicit.
struct StreamArgs {
    const char *backing_file_str = nullptr;
    bool mask_protocol = false;
    BlockDriverState *bottom = nullptr;
    int64_t max_workers = 1;
    BlockdevOnError on_error = BLOCKDEV_ON_ERROR_REPORT;
    const char *filter_node_name = nullptr;
};

/*
 * An active node over a middle node over a base node, each of its own
 * in-memory test-format variant ("sact", "smid", "sbase") with an
 * allocation map the test sets, so that each log tells what its node got.
 */
class StreamTest : public JobKitTest {
protected:
    void SetUp() override
    {
        JobKitTest::SetUp();
        for (auto [t, name] :
             {std::pair{&act_t_, "sact"}, {&mid_t_, "smid"}, {&base_t_, "sbase"}}) {
            *t = test_block_driver_make(TEST_DRIVER_FORMAT, name);
            test_block_driver_fill_io(t->get(), TEST_IO_PART);
            for (const char *slot :
                 {"bdrv_co_block_status", "bdrv_child_perm", "bdrv_co_flush",
                  "bdrv_co_change_backing_file", "bdrv_co_pwrite_zeroes", "bdrv_reopen_prepare",
                  "bdrv_reopen_commit", "bdrv_reopen_abort"}) {
                // The I/O slots alone would not do: the tests need the allocation map, the
                // permissions, the flush, the change of the backing name, the zero writes and the
                // three reopen steps. Each filled slot can also be logged, gated or made to fail.
                ASSERT_TRUE(test_block_driver_fill(t->get(), slot)) << slot;
            }
        }
        act_t_->supported_zero_flags = BDRV_REQ_UNCHANGED_DATA;
        act_t_->supported_write_flags = BDRV_REQ_UNCHANGED_DATA;
    }

    void TearDown() override
    {
        // Work still pending must end before the backends and nodes it uses are dropped. The
        // driver variants are members of the fixture and so outlive the nodes released here.
        settle();
        release();
        JobKitTest::TearDown();
    }

    // Drops the backends before the nodes they sit on. Both lists are emptied, so a test may call
    // this halfway to build a second chain and TearDown can call it again. The pointers act_, mid_
    // and base_ are not reset and must not be used until a new chain sets them.
    void release()
    {
        for (BlockBackend *blk : backends_) {
            blk_unref(blk);
        }
        backends_.clear();
        test_nodes_release(nodes_);
        nodes_.clear();
    }

    // The node is entered in nodes_ for release. The driver is only borrowed and must outlive the
    // node, which matters when a test makes its own driver variant as a local variable.
    BlockDriverState *node(TestBlockDriver *t, const char *name, int64_t size,
                           int flags = BDRV_O_RDWR)
    {
        YDict *options = ydict_new();
        ydict_put_int(options, "size", size);
        BlockDriverState *bs = test_node_new(t, name, flags, options);
        nodes_.push_back(bs);
        return bs;
    }

    /* base <- mid <- act, of the given sizes. */
    void make_chain(int64_t act_size, int64_t mid_size, int64_t base_size,
                    int act_flags = BDRV_O_RDWR)
    {
        act_ = node(act_t_.get(), "act", act_size, act_flags);
        mid_ = node(mid_t_.get(), "mid", mid_size);
        base_ = node(base_t_.get(), "base", base_size);
        test_child_link(mid_, base_, "backing", BDRV_CHILD_COW);
        test_child_link(act_, mid_, "backing", BDRV_CHILD_COW);
        // From the bottom up, so that a node is refreshed after the one it stands on.
        for (BlockDriverState *bs : {base_, mid_, act_}) {
            test_node_refresh(bs);
        }
        /* Data the copy-on-read path cannot take for zeroes. */
        mid_t_->data.assign(mid_size, 0x5a);
    }

    /* A user of bs that reads and writes, as a guest device would. */
    BlockBackend *guest(BlockDriverState *bs)
    {
        // Everything is shared, so the backend does not stand in the way of the permissions the
        // job and its filter take on the same node.
        backends_.push_back(blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                            BLK_PERM_MASK_ALL, &error_abort));
        return backends_.back();
    }

    /* Starts "s0" on act down to base (with the arguments given); null when the start failed. */
    Job *start(BlockDriverState *base, const StreamArgs &a = {}, Error **errp = &error_abort)
    {
        // With the manual dismiss flag the job stays in the list after its end, which is what lets
        // finish read its result. With the default errp a refused start aborts the test program,
        // so a test that expects a failure has to pass its own.
        stream_start("s0", act_, base, a.backing_file_str, a.mask_protocol, a.bottom,
                     JOB_FLAG_MANUAL_DISMISS, 0, a.max_workers, a.on_error, a.filter_node_name,
                     errp);
        // The job is looked up by its ID, and the job list may only be walked under the job lock.
        JobLockGuard lock;
        return job_get_locked("s0");
    }

    /* Waits for the job's end and dismisses it: its result. */
    int finish(Job *job, uint64_t *done = nullptr, uint64_t *total = nullptr)
    {
        // The progress and the result are read between the conclusion and the dismissal: before it
        // they are not final, and after it the job may be gone. The caller's job pointer must not
        // be used once this returns.
        job_kit_run_until_status(job, JOB_STATUS_CONCLUDED);
        uint64_t cur, tot;
        progress_get_snapshot(&job->progress, &cur, &tot);
        if (done) {
            *done = cur;
        }
        if (total) {
            *total = tot;
        }
        JobLockGuard lock;
        int ret = job->ret;
        job_dismiss_locked(&job, &error_abort);
        return ret;
    }

    int run(BlockDriverState *base, const StreamArgs &a = {}) { return finish(start(base, a)); }

    /* The lines of one variant's log starting with prefix. */
    static std::vector<std::string> calls(const TestBlockDriverPtr &t, const char *prefix)
    {
        // The match is by prefix, so "bdrv_co_pwritev" also finds "bdrv_co_pwritev_part", and
        // "bdrv_co_pwrite" finds the zero writes as well. Tests that expect an empty list use the
        // short form to cover all of these.
        return test_block_driver_calls_starting(t.get(), prefix);
    }

    TestBlockDriverPtr act_t_, mid_t_, base_t_;
    BlockDriverState *act_ = nullptr, *mid_ = nullptr, *base_ = nullptr;
    // What release has to drop. A node made with node() or a backend made with guest() is entered
    // here, and nothing else is.
    std::vector<BlockDriverState *> nodes_;
    std::vector<BlockBackend *> backends_;
};

/* The cluster size the node's driver reports, allocated in 4 KiB subclusters. */
void set_cluster_size(TestBlockDriver *t, int cluster_size)
{
    // A failed assertion in a helper leaves only the helper; the test that called it goes on and
    // is marked as failed.
    ASSERT_TRUE(test_block_driver_fill(t, "bdrv_co_get_info"));
    t->info.cluster_size = cluster_size;
    t->info.subcluster_size = 4096;
}

} // namespace

/* ---- Start ---- */

TEST_F(StreamTest, start_refuses_an_unreadable_length_and_a_base_outside_the_chain)
{
    make_chain(MiB, MiB, MiB);
    // Shares the driver variant of the base but is linked to nothing, so it is a valid node
    // outside the chain of act.
    BlockDriverState *other = node(base_t_.get(), "other", MiB);
    {
        Error *err = nullptr;
        stream_start("s0", act_, other, nullptr, false, nullptr, 0, 0, 1,
                     BLOCKDEV_ON_ERROR_REPORT, nullptr, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)),
                  string_printf(STREAM_MSG_BASE_NOT_IN_CHAIN, "other", "act"));
        error_free(err);
    }

    // With a variable length the driver is asked for its length again, which gives the failure a
    // place to show. The refresh comes before the failure is set, because it may need the length
    // itself.
    test_block_driver_fill(act_t_.get(), "bdrv_refresh_limits");
    act_t_->limits.variable_length = true;
    test_node_refresh(act_);
    test_block_driver_fail(act_t_.get(), "bdrv_co_getlength", EIO);
    {
        Error *err = nullptr;
        stream_start("s0", act_, base_, nullptr, false, nullptr, 0, 0, 1,
                     BLOCKDEV_ON_ERROR_REPORT, nullptr, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)),
                  string_printf(STREAM_MSG_NO_LENGTH, "act") + ": " + strerror(EIO));
        error_free(err);
    }
    // An error of 0 takes the failure back.
    test_block_driver_fail(act_t_.get(), "bdrv_co_getlength", 0);

    // Both refusals must leave nothing behind: no job, no filter and the chain as it was.
    EXPECT_EQ(job_next(nullptr), nullptr);
    EXPECT_FALSE(cor_filter_left());
    EXPECT_EQ(bdrv_cow_bs(act_), mid_);
}

TEST_F(StreamTest, start_puts_an_implicit_filter_above_the_node_frozen_down_to_the_base_overlay)
{
    make_chain(MiB, MiB, MiB);
    BlockBackend *blk = guest(act_);
    /* A job parked on the node before: start forgets it. */
    TestJobLog log;
    TestJobScript script(&log, "other");
    Job *stale =
        test_job_create("stale", &script, nullptr, yova_get_aio_context(), 0, &error_abort);
    // Fakes a leftover in the slot through which the I/O path finds a parked job to wake. If start
    // left it there, a later request could enter a job that has nothing to do with this stream.
    act_->cor_requests_job = stale;
    // The closed gate holds the job's first read of mid, so the job cannot finish while the test
    // looks at the graph. The 64 KiB of data in mid make sure that there is such a read.
    test_block_driver_close_gate(mid_t_.get(), "bdrv_co_preadv_part");
    test_node_set_status(mid_, 0, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);

    Job *job = start(base_);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(act_->cor_requests_job, nullptr);
    // The stale job never ran, so it is disposed of as one that failed before its start.
    job_early_fail(stale);

    // The backend was attached to act; the filter has taken over that edge, so guest requests now
    // pass through it.
    BlockDriverState *filter = blk_bs(blk);
    ASSERT_NE(filter, act_);
    EXPECT_STREQ(filter->drv->format_name, "copy-on-read");
    EXPECT_TRUE(filter->implicit);
    EXPECT_EQ(bdrv_filter_bs(filter), act_);
    /* The bottom is mid: the chain is frozen from the filter down to it, not below. */
    EXPECT_TRUE(filter->file->frozen);
    EXPECT_TRUE(act_->backing->frozen);
    EXPECT_FALSE(mid_->backing->frozen);
    /* The job sits on the filter and holds the active and the middle node. */
    EXPECT_TRUE(block_job_has_bdrv((BlockJob *)job, filter));
    EXPECT_TRUE(block_job_has_bdrv((BlockJob *)job, act_));
    EXPECT_TRUE(block_job_has_bdrv((BlockJob *)job, mid_));
    EXPECT_FALSE(block_job_has_bdrv((BlockJob *)job, base_));

    test_block_driver_open_gate(mid_t_.get(), "bdrv_co_preadv_part");
    EXPECT_EQ(finish(job), 0);
    EXPECT_FALSE(cor_filter_left());
    // With the filter gone the backend is back on act, and mid has left the chain because its data
    // now live in act.
    EXPECT_EQ(blk_bs(blk), act_);
    EXPECT_EQ(bdrv_cow_bs(act_), base_);
}

TEST_F(StreamTest, a_named_filter_is_explicit)
{
    make_chain(MiB, MiB, MiB);
    BlockBackend *blk = guest(act_);
    test_block_driver_close_gate(mid_t_.get(), "bdrv_co_preadv_part");
    test_node_set_status(mid_, 0, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    StreamArgs a;
    // Giving a name is the only difference from a default start. It makes the filter a node the
    // user asked for, so implicit must be false.
    a.filter_node_name = "cor0";

    Job *job = start(base_, a);
    EXPECT_STREQ(bdrv_get_node_name(blk_bs(blk)), "cor0");
    EXPECT_FALSE(blk_bs(blk)->implicit);
    test_block_driver_open_gate(mid_t_.get(), "bdrv_co_preadv_part");
    EXPECT_EQ(finish(job), 0);
}

TEST_F(StreamTest, a_filter_above_the_base_goes_with_the_streamed_layers)
{
    /* base <- flt <- mid <- act */
    TestBlockDriverPtr flt_t = test_block_driver_make(TEST_DRIVER_FILTER, "sflt");
    test_block_driver_fill_io(flt_t.get(), TEST_IO_PART);
    ASSERT_TRUE(test_block_driver_fill(flt_t.get(), "bdrv_child_perm"));
    act_ = node(act_t_.get(), "act", MiB);
    mid_ = node(mid_t_.get(), "mid", MiB);
    BlockDriverState *flt = node(flt_t.get(), "flt", MiB);
    base_ = node(base_t_.get(), "base", MiB);
    // A filter holds its node through a "file" child and adds no layer of its own, unlike the
    // copy-on-write links above it.
    test_child_link(flt, base_, "file", BDRV_CHILD_FILTERED_PRIMARY);
    test_child_link(mid_, flt, "backing", BDRV_CHILD_COW);
    test_child_link(act_, mid_, "backing", BDRV_CHILD_COW);
    for (BlockDriverState *bs : {base_, flt, mid_, act_}) {
        test_node_refresh(bs);
    }

    EXPECT_EQ(run(base_), 0);

    EXPECT_EQ(bdrv_cow_bs(act_), base_);
    std::vector<std::string> renames = calls(act_t_, "bdrv_co_change_backing_file");
    // One change of the backing name, and it names the file of the base, not the filter that stood
    // between mid and the base.
    EXPECT_THAT(renames, ElementsAre("bdrv_co_change_backing_file(act, " +
                                     std::string(base_->filename) + ", sbase)"));
    release(); /* before flt_t goes */
}

TEST_F(StreamTest, with_a_bottom_node_the_layers_below_it_stay)
{
    make_chain(MiB, MiB, MiB);
    StreamArgs a;
    // Here the last layer to stream is named instead of the first to keep. With mid as the bottom,
    // mid is merged into act and whatever lies under it, the base, becomes the new backing node,
    // though no base was passed.
    a.bottom = mid_;

    EXPECT_EQ(run(nullptr, a), 0);

    EXPECT_EQ(bdrv_cow_bs(act_), base_);
}

TEST_F(StreamTest, a_read_only_node_is_writable_for_the_job_only)
{
    // Flags of 0 leave out BDRV_O_RDWR, so act starts read-only while the two layers below it are
    // opened as usual.
    make_chain(MiB, MiB, MiB, 0);
    ASSERT_TRUE(bdrv_is_read_only(act_));
    test_block_driver_close_gate(mid_t_.get(), "bdrv_co_preadv_part");
    test_node_set_status(mid_, 0, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);

    Job *job = start(base_);
    // Checked while the read of mid is parked: the node has to be writable during the job, since
    // the copies go into it.
    EXPECT_FALSE(bdrv_is_read_only(act_));
    test_block_driver_open_gate(mid_t_.get(), "bdrv_co_preadv_part");
    EXPECT_EQ(finish(job), 0);

    EXPECT_TRUE(bdrv_is_read_only(act_));
    EXPECT_EQ(bdrv_cow_bs(act_), base_);
}

TEST_F(StreamTest, a_failure_after_the_filter_exists_drops_it_and_restores_read_only)
{
    make_chain(MiB, MiB, MiB, 0);
    /* The job's ID is taken: creating it fails once the filter is in place. */
    TestJobLog log;
    TestJobScript script(&log, "other");
    // This job only occupies the ID "s0". The ID is checked when the stream job is created, which
    // comes after the reopen and the insertion of the filter, so both have to be undone.
    Job *other =
        test_job_create("s0", &script, nullptr, yova_get_aio_context(), 0, &error_abort);

    Error *err = nullptr;
    stream_start("s0", act_, base_, nullptr, false, nullptr, 0, 0, 1, BLOCKDEV_ON_ERROR_REPORT,
                 nullptr, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(error_get_pretty(err), HasSubstr("s0"));
    error_free(err);
    // Must go before the check that the job list is empty, as this job would be found there.
    job_early_fail(other);
    settle();

    EXPECT_EQ(job_next(nullptr), nullptr);
    EXPECT_FALSE(cor_filter_left());
    EXPECT_TRUE(bdrv_is_read_only(act_));
    EXPECT_FALSE(act_->backing->frozen);
    EXPECT_EQ(bdrv_cow_bs(act_), mid_);
    // Two reopens: one made act writable for the job, the other put it back to read-only after the
    // failure.
    EXPECT_THAT(calls(act_t_, "bdrv_reopen_prepare"), testing::SizeIs(2));
}

TEST_F(StreamTest, a_base_that_is_the_backing_node_leaves_nothing_to_stream)
{
    make_chain(MiB, MiB, MiB, 0);
    // The data make the test meaningful: a job that wrongly took mid for a layer to stream would
    // have something to copy, and the trace or the log would show it.
    test_node_set_status(mid_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    TraceCapture trace({"stream_read"});

    EXPECT_EQ(run(mid_), 0);

    EXPECT_EQ(trace.take(), "");
    EXPECT_THAT(calls(act_t_, "bdrv_co_pwritev"), IsEmpty());
    EXPECT_FALSE(cor_filter_left());
    EXPECT_TRUE(bdrv_is_read_only(act_));
    // Unlike the other successful runs, this one leaves the backing link where it was, because mid
    // is the base.
    EXPECT_EQ(bdrv_cow_bs(act_), mid_);
}

TEST_F(StreamTest, start_and_every_step_are_traced)
{
    make_chain(256 * KiB, 256 * KiB, 256 * KiB);
    // Of the 262144 bytes only the first 65536 have data in mid. The walk therefore takes two
    // steps, one with copy 1 and one with copy 0 over the remaining 196608 bytes. Only the first
    // starts a task, and its busy count of 1 includes the task itself, at its start as well as at
    // its finish.
    test_node_set_status(mid_, 0, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    TraceCapture trace({"stream_*"});

    EXPECT_EQ(run(base_), 0);

    std::string text = trace.take();
    EXPECT_THAT(text, ContainsRegex("stream_start bs 0x[0-9a-f]+ base 0x[0-9a-f]+ s "
                                    "0x[0-9a-f]+\n"));
    EXPECT_THAT(text, ContainsRegex("stream_one_iteration s 0x[0-9a-f]+ offset 0 bytes 65536 "
                                    "copy 1\n"));
    EXPECT_THAT(text, ContainsRegex("stream_one_iteration s 0x[0-9a-f]+ offset 65536 bytes "
                                    "196608 copy 0\n"));
    EXPECT_THAT(text, ContainsRegex("stream_read s 0x[0-9a-f]+ offset 0 bytes 65536 "
                                    "busy-tasks 1\n"));
    EXPECT_THAT(text, ContainsRegex("stream_read_finish s 0x[0-9a-f]+ offset 0 bytes 65536 "
                                    "ret 0 busy-tasks 1\n"));
}

/* ---- Run ---- */

TEST_F(StreamTest, a_cluster_partly_in_the_active_node_is_copied_whole_by_one_task)
{
    make_chain(128 * KiB, 128 * KiB, 128 * KiB);
    set_cluster_size(act_t_.get(), 64 * KiB);
    // The first 64 KiB cluster has only its first 4 KiB in act, the second is there completely. So
    // only the first needs a task, and that task starts at 0, not at 4096.
    test_node_set_status(act_, 0, 4 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_node_set_status(act_, 64 * KiB, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_node_set_status(mid_, 0, 128 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    TraceCapture trace({"stream_read"});

    EXPECT_EQ(run(base_), 0);

    std::string text = trace.take();
    // The blank and the "s" after the name keep "stream_read_finish" lines out of the count.
    EXPECT_EQ(count_matches(text, "stream_read s"), 1u) << text;
    EXPECT_THAT(text, ContainsRegex("stream_read s 0x[0-9a-f]+ offset 0 bytes 65536 "));
    /* The filter copies only what the node lacks. */
    EXPECT_THAT(calls(act_t_, "bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(act, 4096, 61440, 0, 1, 0x40)"));
}

TEST_F(StreamTest, a_zero_range_of_a_layer_becomes_one_zero_write_and_is_not_read)
{
    make_chain(512 * KiB, 512 * KiB, 512 * KiB);
    test_node_set_status(mid_, 0, 512 * KiB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    // The logs are common to the whole test, so the calls made while the chain was built are
    // cleared before the run.
    test_block_calls_clear();

    EXPECT_EQ(run(base_), 0);

    // The whole 512 KiB (524288 bytes) go down in one request, without a buffer and without a read
    // of any layer.
    EXPECT_THAT(calls(act_t_, "bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(act, 0, 524288, 0x40)"));
    EXPECT_THAT(calls(act_t_, "bdrv_co_pwritev"), IsEmpty());
    EXPECT_THAT(calls(mid_t_, "bdrv_co_preadv"), IsEmpty());
    EXPECT_THAT(calls(base_t_, "bdrv_co_preadv"), IsEmpty());
}

/*
 * The job learns that a range reads as zeroes, then waits for a pool slot;
 * meanwhile a guest writes into that range. The zero write must not land
 * over the guest's data: the task copies through the filter instead.
 */
TEST_F(StreamTest, a_zero_range_written_by_the_guest_meanwhile_is_not_zeroed)
{
    make_chain(MiB, MiB, MiB);
    BlockBackend *blk = guest(act_);
    // The first half has data and its read parks at the gate. With one worker that fills the pool,
    // so the task for the zero half has to wait after its range has been looked up.
    test_node_set_status(mid_, 0, 512 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_node_set_status(mid_, 512 * KiB, 512 * KiB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_close_gate(mid_t_.get(), "bdrv_co_preadv_part");
    test_block_calls_clear();

    Job *job = start(base_);
    test_job_wait(
        [this] {
            // Waits until act has been asked about offset 524288, the start of the zero half.
            // Before that the job has not yet formed the view that the guest write is to make
            // outdated.
            for (const std::string &c : calls(act_t_, "bdrv_co_block_status")) {
                if (c.find(", 524288, ") != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        "the zero range's status");
    // Lies inside the zero half, which spans 512 KiB to 1 MiB. It goes straight into act, where no
    // gate is closed, so it can finish while the job's read is still held in mid.
    GuestWrite write{blk, 768 * KiB, 64 * KiB, false};
    write.start();
    test_job_wait([&write] { return write.done; }, "the guest write");
    ASSERT_EQ(write.ret, 0);
    test_block_driver_open_gate(mid_t_.get(), "bdrv_co_preadv_part");
    EXPECT_EQ(finish(job), 0);

    std::vector<uint8_t> buf(64 * KiB);
    ASSERT_GE(blk_pread(blk, 768 * KiB, buf.size(), buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x6c), (ptrdiff_t)buf.size());
    // Only the single zero write over the whole half is ruled out, as it would wipe the guest's 64
    // KiB. Zero writes over the parts the guest left alone are allowed.
    EXPECT_THAT(
        calls(act_t_, "bdrv_co_pwrite_zeroes"),
        testing::Not(testing::Contains("bdrv_co_pwrite_zeroes(act, 524288, 524288, 0x40)")));
}

TEST_F(StreamTest,
       the_end_of_the_chain_counts_the_rest_as_done_and_a_short_lower_layer_reads_zero)
{
    /* act over mid, shorter than act: past mid's end the layers answer nothing. */
    make_chain(MiB, 256 * KiB, MiB);
    // Mid ends at 262144, and the remaining 1048576 - 262144 = 786432 bytes are passed in one step
    // without a copy. They still count as done, so the progress reaches the full length.
    TraceCapture trace({"stream_one_iteration"});
    uint64_t done, total;

    EXPECT_EQ(finish(start(base_), &done, &total), 0);

    EXPECT_EQ(done, (uint64_t)MiB);
    EXPECT_EQ(total, (uint64_t)MiB);
    EXPECT_THAT(trace.take(),
                ContainsRegex("stream_one_iteration s 0x[0-9a-f]+ offset 262144 bytes 786432 "
                              "copy 0\n"));
    EXPECT_THAT(calls(act_t_, "bdrv_co_pwrite"), IsEmpty());
    // The second chain uses the same node names and driver variants, so the first has to go before
    // it is built.
    release();

    /* act over mid over a shorter base: past base's end the layers read zeroes. */
    make_chain(MiB, MiB, 256 * KiB);
    test_block_calls_clear();

    EXPECT_EQ(run(nullptr), 0);

    // The first 256 KiB are allocated in no layer and get no write. From 262144 on the base has
    // ended, and as nothing stays below act, the zeroes have to be written down. The 786432 bytes
    // are split at 512 KiB: 524288 from 262144, then 262144 from 786432.
    EXPECT_THAT(calls(act_t_, "bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(act, 262144, 524288, 0x40)",
                            "bdrv_co_pwrite_zeroes(act, 786432, 262144, 0x40)"));
}

TEST_F(StreamTest, nothing_to_copy_runs_no_task_and_progress_reaches_the_length)
{
    make_chain(2 * MiB, 2 * MiB, 2 * MiB);
    // One range is in act already and the rest is in no layer above the base. Both kinds are
    // skipped without a task, yet both are added to the progress, which ends at 2 MiB of 2 MiB.
    test_node_set_status(act_, 0, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    TraceCapture trace({"stream_read"});
    uint64_t done, total;

    EXPECT_EQ(finish(start(base_), &done, &total), 0);

    EXPECT_EQ(done, (uint64_t)(2 * MiB));
    EXPECT_EQ(total, (uint64_t)(2 * MiB));
    EXPECT_EQ(trace.take(), "");
    EXPECT_EQ(bdrv_cow_bs(act_), base_);
}

TEST_F(StreamTest, one_layer_answer_serves_its_run_and_no_more_than_max_workers_tasks_run)
{
    constexpr int64_t SIZE = 4 * MiB;
    make_chain(SIZE, SIZE, SIZE);
    test_node_set_status(mid_, 0, SIZE, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    // The gate is on the writes into act, so a task has read its data and holds its place in the
    // pool while it is parked.
    test_block_driver_close_gate(act_t_.get(), "bdrv_co_pwritev_part");
    test_block_calls_clear();
    StreamArgs a;
    a.max_workers = 3;

    Job *job = start(base_, a);
    test_job_wait(
        [this] { return test_block_driver_parked(act_t_.get(), "bdrv_co_pwritev_part") == 3; },
        "three parked copies");
    // Reaching three does not prove a limit. Letting everything that can run do so gives a fourth
    // task the chance to appear before the count is checked again.
    settle();
    EXPECT_EQ(test_block_driver_parked(act_t_.get(), "bdrv_co_pwritev_part"), 3u);
    test_block_driver_open_gate(act_t_.get(), "bdrv_co_pwritev_part");
    EXPECT_EQ(finish(job), 0);

    // 4 MiB in steps of at most 512 KiB make 8 copies.
    EXPECT_EQ(calls(act_t_, "bdrv_co_pwritev_part").size(), 8u);
    /* The job asks the layers for as far as they go; the filter asks for each step. */
    size_t long_queries = 0;
    for (const std::string &c : calls(mid_t_, "bdrv_co_block_status")) {
        // The byte count is the last argument in the log. The filter's queries end in 524288, the
        // size of a step, so a query with any other count is the job's own. One such query has to
        // serve all 8 steps.
        if (c.find(", 524288)") == std::string::npos) {
            long_queries++;
        }
    }
    EXPECT_EQ(long_queries, 1u);
}

/* ---- Throttling ---- */

TEST_F(StreamTest, the_job_parks_while_copy_on_read_requests_exceed_max_workers)
{
    constexpr int64_t SIZE = 2 * MiB;
    make_chain(SIZE, SIZE, SIZE);
    BlockBackend *blk = guest(act_);
    // The data take up the first 1 MiB, which is two tasks of 512 KiB. With one worker the second
    // has to wait for the first, and the throttle is checked before it starts.
    test_node_set_status(mid_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    /* The job's reads park in mid, the guest's zero writes and writes in act. */
    test_block_driver_close_gate(mid_t_.get(), "bdrv_co_preadv_part");
    test_block_driver_close_gate(act_t_.get(), "bdrv_co_pwrite_zeroes");
    StreamArgs a;
    a.max_workers = 1;

    Job *job = start(base_, a);
    test_job_wait(
        [this] { return test_block_driver_parked(mid_t_.get(), "bdrv_co_preadv_part") == 1; },
        "the first task parked");
    // Requests are counted only while a stream job asks for it, so the counter means something
    // from here until the end of the job.
    EXPECT_TRUE(act_->cor_requests_tracking);
    // The guest ranges lie in the last 192 KiB of the node, far from the first 1 MiB the job
    // copies. They raise the request count without overlapping a task.
    GuestWrite zero_a{blk, SIZE - 128 * KiB, 64 * KiB, true};
    GuestWrite zero_b{blk, SIZE - 64 * KiB, 64 * KiB, true};
    zero_a.start();
    zero_b.start();
    test_job_wait(
        [this] { return test_block_driver_parked(act_t_.get(), "bdrv_co_pwrite_zeroes") == 2; },
        "two parked guest zero writes");
    // One read of the job and two zero writes of the guest.
    EXPECT_EQ(act_->cor_requests, 3u);

    /* The first task ends, but 2 > 1 counted requests keep the job from starting the next. */
    test_block_driver_open_gate(mid_t_.get(), "bdrv_co_preadv_part");
    // The job has put itself into the slot, from which the I/O path enters it once the count has
    // fallen far enough.
    test_job_wait([this, job] { return act_->cor_requests_job == job; }, "the job parked");
    settle();
    size_t tasks = calls(act_t_, "bdrv_co_pwritev_part").size();
    // Only the first task has written. Without the throttle the free worker would have taken the
    // second 512 KiB by now.
    EXPECT_EQ(tasks, 1u);
    EXPECT_EQ(calls(mid_t_, "bdrv_co_preadv_part").size(), 1u);

    /* A release that leaves the count above max_workers does not wake the job. */
    test_block_driver_close_gate(act_t_.get(), "bdrv_co_pwritev_part");
    // The third guest request takes the 64 KiB just below the two zero writes. It raises the count
    // from 2 to 3, and its end brings the count back to 2, still above the limit of 1.
    GuestWrite write_c{blk, SIZE - 192 * KiB, 64 * KiB, false};
    write_c.start();
    test_job_wait(
        [this] { return test_block_driver_parked(act_t_.get(), "bdrv_co_pwritev_part") == 1; },
        "a parked guest write");
    EXPECT_EQ(act_->cor_requests, 3u);
    test_block_driver_open_gate(act_t_.get(), "bdrv_co_pwritev_part");
    test_job_wait([&write_c] { return write_c.done; }, "the guest write");
    settle();
    EXPECT_EQ(act_->cor_requests, 2u);
    EXPECT_EQ(act_->cor_requests_job, job);
    // The one additional write is the guest's own, since a plain guest write reaches act through
    // the same slot as a copy.
    EXPECT_EQ(calls(act_t_, "bdrv_co_pwritev_part").size(), tasks + 1);

    /* Down to max_workers: the I/O path enters the job, which left the slot. */
    test_block_driver_open_gate(act_t_.get(), "bdrv_co_pwrite_zeroes");
    // Once the zero writes end the count falls to 1 or less, the job is woken and can finish. If
    // that wake-up were lost, this wait would not end.
    EXPECT_EQ(finish(job), 0);
    EXPECT_TRUE(zero_a.done && zero_b.done);
    EXPECT_EQ(zero_a.ret, 0);
    EXPECT_EQ(act_->cor_requests_job, nullptr);
    EXPECT_FALSE(act_->cor_requests_tracking);
    EXPECT_EQ(act_->cor_requests, 0u);
    // More than the first copy and the guest's write: the second half of the data was copied after
    // the job woke.
    EXPECT_GT(calls(act_t_, "bdrv_co_pwritev_part").size(), tasks + 1);
}

/* ---- Error policy ---- */

TEST_F(StreamTest, stop_queues_the_failed_task_and_the_resume_runs_it_again)
{
    make_chain(MiB, MiB, MiB);
    test_node_set_status(mid_, 0, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_fail(mid_t_.get(), "bdrv_co_preadv_part", EIO);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    StreamArgs a;
    a.on_error = BLOCKDEV_ON_ERROR_STOP;

    Job *job = start(base_, a);
    job_kit_run_until_status(job, JOB_STATUS_PAUSED);
    // The pause counts as one made by the user, so the job stays paused until a user resume and
    // does not go on by itself.
    EXPECT_TRUE(job->user_paused);
    EXPECT_THAT(events.data_of("BLOCK_JOB_ERROR"),
                ElementsAre(testing::AllOf(HasSubstr("\"action\": \"stop\""),
                                           HasSubstr("\"operation\": \"read\""))));
    // Taken back before the resume; otherwise the retried read would fail and stop the job again.
    test_block_driver_fail(mid_t_.get(), "bdrv_co_preadv_part", 0);
    {
        JobLockGuard lock;
        job_user_resume_locked(job, &error_abort);
    }
    EXPECT_EQ(finish(job), 0);

    // Exactly one write. The first attempt failed in its read and never reached act, so this is
    // the retry, over the same 64 KiB.
    EXPECT_THAT(calls(act_t_, "bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(act, 0, 65536, 0, 1, 0x40)"));
    EXPECT_EQ(bdrv_cow_bs(act_), base_);
}

TEST_F(StreamTest, stop_then_cancel_drops_the_queued_task)
{
    make_chain(MiB, MiB, MiB);
    test_node_set_status(mid_, 0, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_fail(mid_t_.get(), "bdrv_co_preadv_part", EIO);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    StreamArgs a;
    a.on_error = BLOCKDEV_ON_ERROR_STOP;

    Job *job = start(base_, a);
    job_kit_run_until_status(job, JOB_STATUS_PAUSED);
    {
        JobLockGuard lock;
        // The failed task is still queued for a retry at this point. The cancel has to drop it,
        // which the empty write log below confirms.
        job_cancel_locked(job, true);
    }
    EXPECT_EQ(finish(job), -ECANCELED);

    EXPECT_THAT(events.lines(), testing::Contains("s0:BLOCK_JOB_CANCELLED"));
    EXPECT_THAT(calls(act_t_, "bdrv_co_pwritev_part"), IsEmpty());
    // A cancelled stream must not touch the chain: act still needs mid for the range that was not
    // copied.
    EXPECT_EQ(bdrv_cow_bs(act_), mid_);
    EXPECT_FALSE(cor_filter_left());
}

/*
 * A stopped task while the job waits for the others: the user's resume
 * comes before the job reaches a pause point, so no resume slot runs; the
 * job retries the task itself instead of waiting for it forever.
 */
TEST_F(StreamTest, a_resume_before_the_job_pauses_still_retries_the_stopped_task)
{
    make_chain(MiB, MiB, MiB);
    // Two tasks that run at once: the zero half parks in its write to act, the data half fails in
    // its read of mid. The parked one keeps the job waiting, so it cannot reach a pause point
    // after the failure.
    test_node_set_status(mid_, 0, 512 * KiB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    test_node_set_status(mid_, 512 * KiB, 512 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_close_gate(act_t_.get(), "bdrv_co_pwrite_zeroes");
    test_block_driver_fail(mid_t_.get(), "bdrv_co_preadv_part", EIO);
    StreamArgs a;
    a.max_workers = 2;
    a.on_error = BLOCKDEV_ON_ERROR_STOP;

    Job *job = start(base_, a);
    test_job_wait(
        [job] {
            JobLockGuard lock;
            return job_user_paused_locked(job);
        },
        "the read failed");
    EXPECT_EQ(test_block_driver_parked(act_t_.get(), "bdrv_co_pwrite_zeroes"), 1u);
    // The user pause is set but has not taken effect, which is the state this test is about. Had
    // the job paused already, the resume would go the usual way.
    EXPECT_EQ(test_job_status(job), JOB_STATUS_RUNNING);
    {
        JobLockGuard lock;
        job_user_resume_locked(job, &error_abort);
    }
    // The read works again before the gate opens. Only then can the zero task end and the job come
    // round to the stopped task.
    test_block_driver_fail(mid_t_.get(), "bdrv_co_preadv_part", 0);
    test_block_driver_open_gate(act_t_.get(), "bdrv_co_pwrite_zeroes");
    EXPECT_EQ(finish(job), 0);

    // The data half is copied once, by the retry; the failed attempt wrote nothing.
    EXPECT_THAT(calls(act_t_, "bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(act, 524288, 524288, 0, 1, 0x40)"));
    EXPECT_EQ(bdrv_cow_bs(act_), base_);
}

TEST_F(StreamTest, ignore_finishes_but_the_first_error_is_the_result_and_the_chain_stays)
{
    make_chain(MiB, MiB, MiB);
    test_node_set_status(mid_, 0, 128 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_fail(mid_t_.get(), "bdrv_co_preadv_part", EIO);
    StreamArgs a;
    // With this policy the walk goes on past the failed 128 KiB, and they count as done, so the
    // progress reaches 1 MiB. The job remembers the error, and as act lacks that data, dropping
    // mid would lose it; hence the chain and the recorded name stay.
    a.on_error = BLOCKDEV_ON_ERROR_IGNORE;
    uint64_t done, total;

    EXPECT_EQ(finish(start(base_, a), &done, &total), -EIO);

    EXPECT_EQ(done, (uint64_t)MiB);
    EXPECT_EQ(bdrv_cow_bs(act_), mid_);
    EXPECT_THAT(calls(act_t_, "bdrv_co_change_backing_file"), IsEmpty());
    EXPECT_FALSE(cor_filter_left());
}

TEST_F(StreamTest, report_starts_no_new_task_and_returns_the_error)
{
    make_chain(4 * MiB, 4 * MiB, 4 * MiB);
    test_node_set_status(mid_, 0, 4 * MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_close_gate(mid_t_.get(), "bdrv_co_preadv_part");
    TraceCapture trace({"stream_read*"});
    StreamArgs a;
    a.max_workers = 2;

    Job *job = start(base_, a);
    test_job_wait(
        [this] { return test_block_driver_parked(mid_t_.get(), "bdrv_co_preadv_part") == 2; },
        "two parked tasks");
    // The error is set while both reads wait at the gate, so both return it as soon as the gate
    // opens.
    test_block_driver_fail(mid_t_.get(), "bdrv_co_preadv_part", EIO);
    test_block_driver_open_gate(mid_t_.get(), "bdrv_co_preadv_part");
    EXPECT_EQ(finish(job), -EIO);

    std::string text = trace.take();
    // The 4 MiB would take 8 tasks of 512 KiB. Only the two already in flight when the error came
    // may appear.
    EXPECT_EQ(count_matches(text, "stream_read s"), 2u) << text;
    EXPECT_EQ(count_matches(text, "stream_read_finish s .* ret -5 "), 2u) << text;
    EXPECT_EQ(bdrv_cow_bs(act_), mid_);
}

/* ---- Prepare ---- */

TEST_F(StreamTest, prepare_records_the_given_name_or_the_base_file_name_and_its_format)
{
    // One row of the table: how the chain is built, how far it is streamed, which arguments are
    // given and what has to be recorded.
    struct Case {
        const char *name;
        bool protocol_base;
        bool full;
        StreamArgs args;
        std::string expected; /* "<file>, <format>"; {base} stands for base's file name */
    };
    StreamArgs given, masked;
    given.backing_file_str = "custom.img";
    // Masking concerns only the format name. A base that is a protocol node is then recorded as
    // "raw" instead of under its driver's own name; the file name stays the same.
    masked.mask_protocol = true;
    const Case cases[] = {
        {"given name", false, false, given, "custom.img, sbase"},
        {"base's own name", false, false, {}, "{base}, sbase"},
        {"protocol base, masked", true, false, masked, "{base}, raw"},
        {"protocol base, unmasked", true, false, {}, "{base}, sproto"},
        {"full stream", false, true, {}, "-, -"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and destroyed at the end of the loop body, so the nodes that use
        // it are released before that.
        TestBlockDriverPtr proto_t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "sproto");
        test_block_driver_fill_io(proto_t.get(), TEST_IO_PART);
        ASSERT_TRUE(test_block_driver_fill(proto_t.get(), "bdrv_child_perm"));
        if (c.protocol_base) {
            act_ = node(act_t_.get(), "act", MiB);
            mid_ = node(mid_t_.get(), "mid", MiB);
            base_ = node(proto_t.get(), "base", MiB);
            test_child_link(mid_, base_, "backing", BDRV_CHILD_COW);
            test_child_link(act_, mid_, "backing", BDRV_CHILD_COW);
            for (BlockDriverState *bs : {base_, mid_, act_}) {
                test_node_refresh(bs);
            }
        } else {
            make_chain(MiB, MiB, MiB);
        }
        test_block_calls_clear();

        EXPECT_EQ(run(c.full ? nullptr : base_, c.args), 0);

        std::string expected = c.expected;
        // The file name exists only once the chain of this case is built, so the table has a
        // placeholder of 6 characters that is filled in here.
        if (expected.rfind("{base}", 0) == 0) {
            expected.replace(0, 6, base_->filename);
        }
        EXPECT_THAT(calls(act_t_, "bdrv_co_change_backing_file"),
                    ElementsAre("bdrv_co_change_backing_file(act, " + expected + ")"));
        // After a full stream act has no backing node, which agrees with the two dashes logged for
        // name and format.
        EXPECT_EQ(bdrv_cow_bs(act_), c.full ? nullptr : base_);
        release();
    }
}

TEST_F(StreamTest, the_flush_comes_before_the_name_and_a_failing_one_keeps_the_chain)
{
    make_chain(MiB, MiB, MiB);
    test_node_set_status(mid_, 0, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_calls_clear();

    EXPECT_EQ(run(base_), 0);

    // The common log of all variants, in the order of the calls, with the variant's name in front
    // of each.
    std::vector<std::string> log = test_block_calls();
    ptrdiff_t copy = call_index(log, "sact.bdrv_co_pwritev_part(act, 0, 65536");
    ptrdiff_t flush = call_index(log, "sact.bdrv_co_flush(act)");
    ptrdiff_t rename = call_index(log, "sact.bdrv_co_change_backing_file(act");
    // Only the copy needs this check. If the flush or the new name were missing, its index of -1
    // would fail the comparisons that follow.
    ASSERT_GE(copy, 0);
    EXPECT_GT(flush, copy);
    EXPECT_GT(rename, flush);
    release();

    make_chain(MiB, MiB, MiB);
    test_node_set_status(mid_, 0, 64 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    // The copied data may not be on disk after a failed flush. Recording the new backing name then
    // could leave an image that points past mid without holding mid's data, so the job fails
    // before that step.
    test_block_driver_fail(act_t_.get(), "bdrv_co_flush", EIO);
    test_block_calls_clear();

    EXPECT_EQ(run(base_), -EIO);

    EXPECT_THAT(calls(act_t_, "bdrv_co_change_backing_file"), IsEmpty());
    EXPECT_EQ(bdrv_cow_bs(act_), mid_);
}

TEST_F(StreamTest, a_failure_to_set_the_backing_child_is_printed_and_fails_with_eperm)
{
    make_chain(MiB, MiB, MiB);
    // Switched off only after the chain has been linked, so that it can be built, and the first to
    // be refused is the new backing child when the job ends.
    act_t_->drv.supports_backing = false;

    int ret;
    {
        // Standard error is captured only within this block, so the output of a failed check
        // further down is not swallowed.
        CapturedOutput err(STDERR_FILENO);
        ret = run(base_);
        EXPECT_THAT(err.take(), HasSubstr("act"));
    }
    EXPECT_EQ(ret, -EPERM);

    EXPECT_EQ(bdrv_cow_bs(act_), mid_);
    // The child is changed before the name is written. When that is refused, the image still names
    // the file it really stands on.
    EXPECT_THAT(calls(act_t_, "bdrv_co_change_backing_file"), IsEmpty());
    // Restored before the fixture takes the chain apart.
    act_t_->drv.supports_backing = true;
}

/* ---- Choices where the usual rules leave it open ---- */

TEST_F(StreamTest, a_zero_length_node_streams_and_rebases)
{
    // There is no offset to walk, so the run ends at once, but the end of the job still replaces
    // mid by the base.
    make_chain(0, MiB, MiB);

    EXPECT_EQ(run(base_), 0);

    EXPECT_EQ(bdrv_cow_bs(act_), base_);
}

TEST_F(StreamTest, a_cancel_before_the_first_step_ends_cancelled)
{
    make_chain(MiB, MiB, MiB);
    test_node_set_status(mid_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    TraceCapture trace({"stream_one_iteration"});

    /* A drained node pauses the job before its run begins. */
    bdrv_drained_begin(act_);
    // The job exists but has not entered its run while act is drained, so the cancel below arrives
    // before the first step.
    Job *job = start(base_);
    {
        JobLockGuard lock;
        job_cancel_locked(job, true);
    }
    // Lets the job go on to its end. Without this it would stay paused, and finish would not
    // return.
    bdrv_drained_end(act_);
    EXPECT_EQ(finish(job), -ECANCELED);

    EXPECT_EQ(trace.take(), "");
    EXPECT_THAT(events.lines(), testing::Contains("s0:BLOCK_JOB_CANCELLED"));
    EXPECT_EQ(bdrv_cow_bs(act_), mid_);
}

TEST_F(StreamTest, a_cluster_size_of_zero_or_none_is_taken_as_64_kib)
{
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answers 0" : "query fails");
        make_chain(256 * KiB, 256 * KiB, 256 * KiB);
        // Filling the slot comes first in both rounds. The second then makes the same query fail,
        // so both the answer 0 and the error have to lead to the same default.
        set_cluster_size(act_t_.get(), 0);
        if (!answers) {
            test_block_driver_fail(act_t_.get(), "bdrv_co_get_info", EIO);
        }
        // Act holds only the first 4 KiB. A walk that did not round to 64 KiB would skip them and
        // start its first task at 4096; with the default the first task is the whole cluster at 0.
        test_node_set_status(act_, 0, 4 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
        test_node_set_status(mid_, 0, 256 * KiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
        TraceCapture trace({"stream_read"});

        EXPECT_EQ(run(base_), 0);

        EXPECT_THAT(trace.take(), ContainsRegex("^stream_read s 0x[0-9a-f]+ offset 0 bytes "
                                                "65536 "));
        // The driver variant is kept across the rounds, so the failure is taken back before the
        // next chain is built on it.
        test_block_driver_fail(act_t_.get(), "bdrv_co_get_info", 0);
        release();
    }
}

TEST_F(StreamTest, max_workers_below_one_is_a_programming_error)
{
    make_chain(MiB, MiB, MiB);
    // The call runs in a child process that is expected to die, so the chain of this process is
    // not affected. The last 0 among the numbers is max_workers.
    EXPECT_DEATH(stream_start("s0", act_, base_, nullptr, false, nullptr, 0, 0, 0,
                              BLOCKDEV_ON_ERROR_REPORT, nullptr, &error_abort),
                 "max_workers >= 1");
}

/* ---- Data ---- */

namespace {

/*
 * Streams active down to base (null: all of it) while a writer writes
 * through a guest backend of the active node of size bytes; the model raw
 * file follows the writes.
 */
void stream_with_writer(BlockDriverState *active, BlockDriverState *base, int64_t size,
                        const std::string &model, int writes = 40)
{
    // Attached before the start, as a guest device would be, so that the filter is put in between
    // the backend and the active node.
    BlockBackend *blk = blk_new_with_bs(active, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    // Recording begins before the start, so the completion event cannot be missed however early it
    // comes.
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    stream_start("d0", active, base, nullptr, false, nullptr, 0, 0, 4, BLOCKDEV_ON_ERROR_REPORT,
                 nullptr, &error_abort);
    /* The filter took the backend's edge: the writes pass through it. */
    EXPECT_STREQ(blk_bs(blk)->drv->format_name, "copy-on-read");
    {
        JobKitWriter writer(blk, job_kit_write_script(37, size, writes), model);
        writer.start();
        // The stream may end while the writer still has writes to make. Those then go to the node
        // after its rebase, so both the change of the chain and the time after it are covered.
        job_kit_run_until_event(events, "d0:BLOCK_JOB_COMPLETED");
        writer.wait();
        EXPECT_EQ(writer.error(), 0);
    }
    // Exactly one completion, and without an error field: the job ends with the same event when it
    // fails, so the event alone would prove nothing.
    EXPECT_THAT(events.data_of("BLOCK_JOB_COMPLETED"),
                ElementsAre(testing::Not(HasSubstr("\"error\""))));
    blk_unref(blk);
}

/*
 * A raw base file, a middle and an active layer of the test format over
 * sparse files, filled from a seeded layout.
 */
class StreamData : public JobKitTest {
protected:
    static constexpr int64_t UNITS = 32;

    void SetUp() override
    {
        JobKitTest::SetUp();
        // From the bottom up: false stands for the raw base, true for a layer of the test format.
        // The fixed seed makes each run use the same layout.
        chain_ = std::make_unique<JobKitChain>(dir_, "sd", 31,
                                               std::vector<bool>{false, true, true}, UNITS);
        // The job records the new backing name through this slot of the active node's driver.
        ASSERT_TRUE(test_block_driver_fill(test_block_driver_of(active()->drv),
                                           "bdrv_co_change_backing_file"));
    }

    void TearDown() override
    {
        // The chain goes before the kit below it is taken down.
        chain_.reset();
        JobKitTest::TearDown();
    }

    BlockDriverState *base() const { return chain_->layer(0); }
    BlockDriverState *active() const { return chain_->layer(2); }

    std::string stream_while_writing(BlockDriverState *base)
    {
        // The model starts as a copy of what the chain reads as before the job; the writer then
        // applies the guest's writes to it. Streaming itself must not change the view, so chain
        // and model have to agree at the end.
        std::string model = chain_->write_model(dir_.path("model.raw"));
        stream_with_writer(active(), base, chain_->size(), model);
        // Lets the finished job be taken apart completely before a test looks at the graph.
        settle();
        return model;
    }

    /* The active image's file read by a fresh node over backing (or none), dumped. */
    std::string reopened_view(BlockDriverState *backing)
    {
        // A new driver variant has none of the active node's state, so what it reads comes from
        // the file and the given backing node. Anything the stream failed to store in the active
        // file shows up as a difference.
        TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "sd-reopened");
        test_block_driver_fill_io(t.get(), TEST_IO_PART);
        test_block_driver_fill(t.get(), "bdrv_co_block_status");
        test_block_driver_fill(t.get(), "bdrv_child_perm");
        test_block_driver_set_file(t.get(), chain_->path(2).c_str());
        BlockDriverState *bs = test_node_new_sized(t.get(), "sd-again", chain_->size());
        if (backing) {
            test_child_link(bs, backing, "backing", BDRV_CHILD_COW);
            test_node_refresh(bs);
        }
        std::string out = dir_.path("reopened.raw");
        job_kit_dump(bs, out);
        // The node goes before its driver, which is a local variable and ends with this function.
        test_nodes_release({bs});
        return out;
    }

    std::unique_ptr<JobKitChain> chain_;
};

} // namespace

TEST_F(StreamData, streaming_down_to_the_base_keeps_the_view_while_a_guest_writes)
{
    REQUIRE_PEER("cmp");

    std::string model = stream_while_writing(base());

    EXPECT_EQ(bdrv_cow_bs(active()), base());
    EXPECT_FALSE(cor_filter_left());
    job_kit_dump(active(), dir_.path("after.raw"));
    EXPECT_TRUE(job_kit_compare(dir_.path("after.raw"), model));
    // The view through the live node could be right even if a range were missing from the file;
    // the second comparison reads the file through a fresh node.
    EXPECT_TRUE(job_kit_compare(reopened_view(base()), model));
}

TEST_F(StreamData, a_full_stream_leaves_an_image_that_reads_alone_as_the_model)
{
    REQUIRE_PEER("cmp");

    std::string model = stream_while_writing(nullptr);

    // Nothing is left under the active node, so every byte of the model has to come from its own
    // file.
    EXPECT_EQ(bdrv_cow_bs(active()), nullptr);
    job_kit_dump(active(), dir_.path("after.raw"));
    EXPECT_TRUE(job_kit_compare(dir_.path("after.raw"), model));
    EXPECT_TRUE(job_kit_compare(reopened_view(nullptr), model));
    // As nothing stays below, neither a file name nor a format is recorded, and the log shows a
    // dash for each.
    EXPECT_THAT(test_block_driver_calls_starting(test_block_driver_of(active()->drv),
                                                 "bdrv_co_change_backing_file"),
                ElementsAre("bdrv_co_change_backing_file(sd-2, -, -)"));
}

/* ---- qcow2 layers ---- */

namespace {

/*
 * Writes the guest bytes pyqcow reads of the image argv[1] (over argv[3],
 * when given) to argv[2]. One cluster per read: a single read of the whole
 * image over a parent returns wrong bytes after the first range it takes
 * from the parent (libqcow's fault: the same ranges read one by one are right).
 */
constexpr char PYQCOW_VIEW[] = R"(
import sys, pyqcow
f = pyqcow.file()
f.open(sys.argv[1])
if len(sys.argv) > 3:
    parent = pyqcow.file()
    parent.open(sys.argv[3])
    f.set_parent(parent)
size = f.get_media_size()
with open(sys.argv[2], "wb") as out:
    for offset in range(0, size, 65536):
        f.seek_offset(offset)
        out.write(f.read_buffer(min(65536, size - offset)))
)";

/*
 * Chains of three qcow2 images (zlib-compressed clusters among their
 * data) written by the fixture module, streamed through the "qcow2"
 * driver while a guest writes, then read from outside: the fixture
 * module decodes the active image over its backing files and counts its
 * references, qcowinfo reports its backing name, and for version 2 images
 * pyqcow reads it too (it takes version 3 zero-flag entries for data at
 * host offset 0, so version 3 images stay away from it).
 */
class StreamQcow2 : public JobKitTest {
protected:
    void SetUp() override
    {
        JobKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        REQUIRE_PEER("cmp");
        REQUIRE_PEER("qcowinfo");
        REQUIRE_PYTHON_MODULE("pyqcow", "python3-libqcow");
    }

    /* Streams a fresh chain of that version down to its base (or all of it) and checks it. */
    void stream_and_check(int version, bool to_base)
    {
        SCOPED_TRACE(
            string_printf("version %d, %s", version, to_base ? "to the base" : "full"));
        // A test calls this twice in the same directory, so version and mode go into the names of
        // the files: "sq3b" and "sq2b" for streams to the base, "sq3f" and "sq2f" for full ones.
        std::string name = string_printf("sq%d%s", version, to_base ? "b" : "f");
        JobKitQcow2Chain chain(dir_, name, 53, 3, 48, version);
        BlockDriverState *active = chain.open();
        BlockDriverState *base = to_base ? chain.layer(0) : nullptr;
        std::string model = chain.write_model(dir_.path(name + "-model.raw"));

        /* A few writes: most zero clusters of the active image stay as the stream left them. */
        stream_with_writer(active, base, chain.size(), model, 6);
        settle();
        EXPECT_EQ(bdrv_cow_bs(active), base);
        job_kit_dump(active, dir_.path(name + "-ours.raw"));
        EXPECT_TRUE(job_kit_compare(dir_.path(name + "-ours.raw"), model));
        // The outside programs read the file itself, so the chain is closed first: nothing may
        // remain in the driver's caches, and the file must no longer be in use.
        chain.close();

        const std::string &image = chain.path(2);
        // An image streamed to the base has to name the base's file; a fully streamed one must
        // name none, which is reported as an empty string.
        EXPECT_EQ(job_kit_qcowinfo_backing(image), to_base ? chain.path(0) : "");
        // Decodes the image without the driver under test, so an error the driver makes both in
        // writing and in reading cannot cancel itself out.
        EXPECT_TRUE(
            job_kit_compare(job_kit_qcow2_view(image, dir_.path(name + "-view.raw")), model));
        EXPECT_TRUE(job_kit_qcow2_refcounts_agree(image));
        if (version == 2) {
            std::vector<std::string> args = {image, dir_.path(name + "-pyqcow.raw")};
            // The script takes a third argument as the parent image. A full stream passes none, so
            // a range that still depended on a lower layer would read differently from the model.
            if (to_base) {
                args.push_back(chain.path(0));
            }
            PeerResult r = run_python(PYQCOW_VIEW, args);
            ASSERT_TRUE(r.ok()) << r;
            EXPECT_TRUE(job_kit_compare(args[1], model));
        }
    }
};

} // namespace

TEST_F(StreamQcow2, a_stream_to_the_base_leaves_the_model_over_the_base_it_names)
{
    // Both image versions take the same path; version 2 gets the additional reading by pyqcow.
    stream_and_check(3, true);
    stream_and_check(2, true);
}

TEST_F(StreamQcow2, a_full_stream_leaves_an_image_that_reads_alone_as_the_model)
{
    stream_and_check(3, false);
    stream_and_check(2, false);
}

} // namespace stream_test
