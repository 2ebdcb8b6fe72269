/*
 * The backup job over in-memory test-format nodes: a source "src" of 16
 * clusters (cluster i filled with 0x10 + i) whose allocation map each
 * test sets, optionally over a backing node "base", a target "dst", and a
 * guest backend on the source. Creation checks in their order, the sync
 * modes (counted by the source's reads per cluster and the target's
 * writes), checkpoints, the bitmap modes after success and failure, the
 * error policies, and a whole-image data check with the job test kit.
 */
#include "block/jobs/backup.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/dirty-bitmap-messages.h"
#include "block/io/dirty-bitmap.h"
#include "block/jobs/backup-messages.h"
#include "tests/support/capture.h"
#include "tests/support/job-kit.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-clock.h"
#include "util/async/aio.h"
#include "util/async/timer.h"
#include "yapi/yapi-gen.h"

namespace backup_test {

namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;

constexpr int64_t KiB = 1024;
constexpr int64_t CLUSTER = 64 * KiB;
constexpr int64_t CLUSTERS = 16;
constexpr int64_t SIZE = CLUSTERS * CLUSTER;

// Cluster 5 gives 0x15. The values run from 0x10 to 0x1f, so they are told apart from the zeroes
// of an unwritten target and from the base node's 0xb0 to 0xbf.
uint8_t source_byte(int64_t offset)
{
    return 0x10 + offset / CLUSTER;
}

// The arguments of one creation, with defaults for a full backup whose first error on either side
// fails the job. A test changes only the fields it is about; a null source or target means the
// fixture's own node.
struct BackupArgs {
    MirrorSyncMode sync = MIRROR_SYNC_MODE_FULL;
    BdrvDirtyBitmap *bitmap = nullptr;
    BitmapSyncMode bitmap_mode = BITMAP_SYNC_MODE_ON_SUCCESS;
    bool compress = false;
    // The values go by position, so their order must follow the fields of BackupPerf. The tests
    // below change max_workers and max_chunk.
    BackupPerf perf = {true, false, true, 64, true, 0, false, 0};
    BlockdevOnError on_source_error = BLOCKDEV_ON_ERROR_REPORT;
    BlockdevOnError on_target_error = BLOCKDEV_ON_ERROR_REPORT;
    OnCbwError on_cbw_error = ON_CBW_ERROR_BREAK_GUEST_WRITE;
    int64_t speed = 0;
    BlockDriverState *source = nullptr; /* src */
    BlockDriverState *target = nullptr; /* dst */
};

// Holds the drivers, the nodes on them and one guest backend. The drivers belong to variants_ and
// must outlive the nodes, which in turn outlive the guest's reference.
class BackupTest : public JobKitTest {
protected:
    void SetUp() override
    {
        JobKitTest::SetUp();
        src_t_ = variant("bksrc");
        base_t_ = variant("bkbase");
        dst_t_ = variant("bkdst");
        // The target needs two slots more than the others: one to report the cluster size the job
        // works with, one that puts a cancellation on record.
        ASSERT_TRUE(test_block_driver_fill(dst_t_, "bdrv_co_get_info"));
        ASSERT_TRUE(test_block_driver_fill(dst_t_, "bdrv_cancel_in_flight"));
        dst_t_->info.cluster_size = CLUSTER;
        // The nodes come after their drivers' slots and info are set, so opening and refreshing
        // them already sees the final driver.
        src_ = node(src_t_, "src");
        dst_ = node(dst_t_, "dst");
        src_t_->data.resize(SIZE);
        for (int64_t off = 0; off < SIZE; off++) {
            src_t_->data[off] = source_byte(off);
        }
        // The guest shares all permissions, so it does not stand in the way of what the job and
        // its filter ask for on the source.
        guest_ = blk_new_with_bs(src_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                 BLK_PERM_MASK_ALL, &error_abort);
        test_block_calls_clear();
    }

    // Pending work ends first, then the guest drops its reference, then the nodes go, and only
    // then the drivers whose functions they call.
    void TearDown() override
    {
        settle();
        blk_unref(guest_);
        test_nodes_release(nodes_);
        variants_.clear();
        JobKitTest::TearDown();
    }

    // Returns a borrowed pointer. It stays valid when variants_ grows, as growing moves the owning
    // pointers and not the drivers they point to.
    TestBlockDriver *variant(const char *name)
    {
        variants_.push_back(test_block_driver_make(TEST_DRIVER_FORMAT, name));
        TestBlockDriver *t = variants_.back().get();
        test_block_driver_fill_io(t, TEST_IO_PART);
        for (const char *slot : {"bdrv_co_pwrite_zeroes", "bdrv_co_block_status",
                                 "bdrv_child_perm", "bdrv_co_flush"}) {
            EXPECT_TRUE(test_block_driver_fill(t, slot)) << slot;
        }
        return t;
    }

    BlockDriverState *node(TestBlockDriver *t, const char *name, int64_t size = SIZE)
    {
        BlockDriverState *bs = test_node_new(
            t, name, BDRV_O_RDWR, test_options({{"size", std::to_string(size).c_str()}}));
        test_node_refresh(bs);
        // Newest first, so the list runs against the order of creation.
        nodes_.insert(nodes_.begin(), bs);
        return bs;
    }

    /* "base" below the source, filled with 0xb0 + cluster. */
    BlockDriverState *add_base()
    {
        BlockDriverState *base = node(base_t_, "base");
        base_t_->data.resize(SIZE);
        for (int64_t off = 0; off < SIZE; off++) {
            base_t_->data[off] = 0xb0 + off / CLUSTER;
        }
        // The edge makes the base part of the source's chain; the refresh follows it so that the
        // source takes its new backing node into account. Tests call this before they create the
        // job.
        test_child_link(src_, base, "backing", BDRV_CHILD_COW);
        test_node_refresh(src_);
        return base;
    }

    static void set_clusters(BlockDriverState *bs, std::vector<int> clusters, int status)
    {
        for (int c : clusters) {
            // The status replaces what the map says for exactly one cluster per entry; clusters
            // not named keep what they had. status carries the DATA or ZERO flag.
            test_node_set_status(bs, c * CLUSTER, CLUSTER, status | BDRV_BLOCK_OFFSET_VALID);
        }
    }

    // The bitmap sits on the source under the fixed name "b0", so a test that loops has to release
    // it before the next round creates it again. With the coarser granularity of 131072 one bit
    // spans two clusters: setting cluster 1 marks cluster 0 as well.
    BdrvDirtyBitmap *bitmap(std::vector<int> clusters, uint32_t granularity = CLUSTER)
    {
        BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(src_, granularity, "b0", &error_abort);
        for (int c : clusters) {
            bdrv_set_dirty_bitmap(bm, c * CLUSTER, CLUSTER);
        }
        return bm;
    }

    static std::vector<int> bits(BdrvDirtyBitmap *bm)
    {
        std::vector<int> out;
        for (int c = 0; c < CLUSTERS; c++) {
            // Looks at the first byte of each cluster, which is enough as no bitmap checked here
            // is finer than a cluster. The result is in rising order, so it compares directly with
            // a written-out list.
            if (bdrv_dirty_bitmap_get(bm, c * CLUSTER)) {
                out.push_back(c);
            }
        }
        return out;
    }

    BlockJob *create(const BackupArgs &a, Error **errp = &error_abort)
    {
        // A copy, because the creation takes a pointer that is not const while the arguments are.
        BackupPerf perf = a.perf;
        // Manual dismissal keeps the ended job in the concluded state until finish() has read its
        // result. The default errp aborts the test program on an unexpected refusal; tests of a
        // refusal pass their own.
        return backup_job_create("b0", a.source ? a.source : src_, a.target ? a.target : dst_,
                                 a.speed, a.sync, a.bitmap, a.bitmap_mode, a.compress, false,
                                 "bkf", &perf, a.on_source_error, a.on_target_error,
                                 a.on_cbw_error, JOB_FLAG_MANUAL_DISMISS, nullptr, nullptr,
                                 nullptr, errp);
    }

    // Counting begins between creation and start, so reads and target calls made by the creation
    // itself do not show up in the expected numbers. Tests that must act on a created but not yet
    // running job call create() and job_start() themselves.
    Job *start(const BackupArgs &a)
    {
        BlockJob *job = create(a);
        test_block_driver_count_reads(src_t_, CLUSTER);
        test_block_driver_count_reads(base_t_, CLUSTER);
        test_block_calls_clear();
        job_start(&job->job);
        return &job->job;
    }

    /* Waits for the job's end and dismisses it: its result. */
    int finish(Job *job)
    {
        // Runs the event loop without the job lock, which the job needs to make progress.
        job_kit_run_until_status(job, JOB_STATUS_CONCLUDED);
        JobLockGuard lock;
        // Read before the dismissal, after which the job must no longer be touched.
        int ret = job->ret;
        job_dismiss_locked(&job, &error_abort);
        return ret;
    }

    int cancel(Job *job)
    {
        {
            // The inner block gives the lock back before finish(), which runs the event loop and
            // takes the lock itself.
            JobLockGuard lock;
            job_cancel_locked(job, false);
        }
        return finish(job);
    }

    // Goes through guest_, so while a job exists the write passes its filter, which may first copy
    // the old data. Returns 0 or a negative errno.
    int guest_write(int64_t offset, int64_t bytes, uint8_t fill)
    {
        std::vector<uint8_t> buf(bytes, fill);
        return blk_pwrite(guest_, offset, bytes, buf.data(), BdrvRequestFlags(0));
    }

    /* How often each source cluster was read since the job started (all 16). */
    std::vector<int> source_reads() { return reads(src_t_, src_); }

    static std::vector<int> reads(TestBlockDriver *t, BlockDriverState *bs)
    {
        std::vector<int> counts = test_block_driver_read_counts(t, bs);
        // Brings the list to 16 entries with zeroes, so it can be compared with reads_of() even if
        // the last clusters were not read.
        counts.resize(CLUSTERS);
        return counts;
    }

    /* The clusters the target received data or zero writes for, in order of writing. */
    std::vector<std::string> target_writes()
    {
        std::vector<std::string> out;
        for (const std::string &line : test_block_driver_calls(dst_t_)) {
            // rfind with position 0 tests for a prefix only. "bdrv_co_pwritev" also catches
            // "bdrv_co_pwritev_part", the slot the tests make fail.
            if (line.rfind("bdrv_co_pwritev", 0) == 0 ||
                line.rfind("bdrv_co_pwrite_zeroes", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    std::vector<uint8_t> target_cluster(int c)
    {
        std::vector<uint8_t> data = test_block_driver_data(dst_t_);
        // The target's data may be shorter than the image when its end was not written; the
        // missing part counts as zeroes. Without this the iterators below could run past the end.
        data.resize(SIZE);
        return std::vector<uint8_t>(data.begin() + c * CLUSTER,
                                    data.begin() + (c + 1) * CLUSTER);
    }

    /* The graph as before the creation: no filter, the guest on the source. */
    void expect_graph_restored()
    {
        // A finished or refused job must leave no node named "bkf", and the guest backend, which
        // the filter sits under during the job, must be attached to the source again.
        EXPECT_EQ(bdrv_find_node("bkf"), nullptr);
        EXPECT_EQ(blk_bs(guest_), src_);
    }

    // Declared before the nodes and raw pointers that depend on it; TearDown clears it after the
    // nodes are released.
    std::vector<TestBlockDriverPtr> variants_;
    std::vector<BlockDriverState *> nodes_;
    // Borrowed from variants_. base_t_ exists in each test, but a node uses it only after
    // add_base() or where a test opens one.
    TestBlockDriver *src_t_ = nullptr, *base_t_ = nullptr, *dst_t_ = nullptr;
    BlockDriverState *src_ = nullptr, *dst_ = nullptr;
    BlockBackend *guest_ = nullptr;
};

// The counts are exact: reads_of({5}) expects one read of cluster 5 and none of the other 15, so a
// cluster read twice fails the comparison just like a missing one.
std::vector<int> reads_of(std::initializer_list<int> once)
{
    std::vector<int> out(CLUSTERS, 0);
    for (int c : once) {
        out[c] = 1;
    }
    return out;
}

/* ---- Creation ---- */

struct CreationCase {
    const char *name;
    // Brings in one reason for refusal, through the arguments or through the nodes and drivers. It
    // runs after the bitmap exists and the guest has written.
    std::function<void(BackupArgs *)> setup;
    // Compared as a whole, not as a part of the text.
    std::string message;
};

TEST_F(BackupTest, creation_checks_refuse_in_order_and_leave_graph_and_bitmap_alone)
{
    // One blocker per side serves the whole loop. The blocks refer to these objects, so they are
    // freed only after the last unblock.
    Error *src_blocker = nullptr, *dst_blocker = nullptr;
    error_setg(&src_blocker, "source held");
    error_setg(&dst_blocker, "target held");
    // Twice the source's size, for the case in which the lengths differ. It uses the base driver,
    // which no other node needs in this test.
    BlockDriverState *bigger = node(base_t_, "bigger", 2 * SIZE);

    const CreationCase cases[] = {
        {"same node", [this](BackupArgs *a) { a->target = src_; }, BACKUP_MSG_SAME_NODE},
        {"source not inserted",
         [this](BackupArgs *) {
             // The slot is filled only now, as the driver does not have it by default. It stays
             // filled for the later cases; resetting the failure to 0 makes it succeed.
             test_block_driver_fill(src_t_, "bdrv_co_is_inserted");
             test_block_driver_fail(src_t_, "bdrv_co_is_inserted", ENOMEDIUM);
         },
         "Device is not inserted: "},
        {"target not inserted",
         [this](BackupArgs *) {
             test_block_driver_fill(dst_t_, "bdrv_co_is_inserted");
             test_block_driver_fail(dst_t_, "bdrv_co_is_inserted", ENOMEDIUM);
         },
         "Device is not inserted: "},
        {"compression", [](BackupArgs *a) { a->compress = true; },
         "Compression is not supported for this drive "},
        {"source blocked",
         [this, src_blocker](BackupArgs *) {
             bdrv_op_block(src_, BLOCK_OP_TYPE_BACKUP_SOURCE, src_blocker);
         },
         "Node 'src' is busy: source held"},
        {"target blocked",
         [this, dst_blocker](BackupArgs *) {
             bdrv_op_block(dst_, BLOCK_OP_TYPE_BACKUP_TARGET, dst_blocker);
         },
         "Node 'dst' is busy: target held"},
        {"no workers", [](BackupArgs *a) { a->perf.max_workers = 0; },
         "max-workers must be between 1 and 2147483647"},
        {"negative chunk", [](BackupArgs *a) { a->perf.max_chunk = -1; }, BACKUP_MSG_MAX_CHUNK},
        {"busy bitmap", [](BackupArgs *a) { bdrv_dirty_bitmap_set_busy(a->bitmap, true); },
         string_printf(BDRV_BITMAP_MSG_BUSY, "b0")},
        {"read-only bitmap",
         [](BackupArgs *a) { bdrv_dirty_bitmap_set_readonly(a->bitmap, true); },
         string_printf(BDRV_BITMAP_MSG_READONLY, "b0")},
        {"inconsistent bitmap",
         [](BackupArgs *a) {
             bdrv_dirty_bitmap_set_persistence(a->bitmap, true);
             bdrv_dirty_bitmap_set_inconsistent(a->bitmap);
         },
         string_printf(BDRV_BITMAP_MSG_INCONSISTENT, "b0")},
        {"target length",
         [this](BackupArgs *) {
             // With a variable length the target's size is asked of the driver on each query
             // instead of taken from what is cached, so the failure below reaches the creation.
             dst_->bl.variable_length = true;
             test_block_driver_fail(dst_t_, "bdrv_co_getlength", EIO);
         },
         "Unable to get length for 'dst': Input/output error"},
        {"sizes differ", [bigger](BackupArgs *a) { a->target = bigger; },
         BACKUP_MSG_SIZE_MISMATCH},
        {"chunk below cluster",
         [this](BackupArgs *a) {
             // The cluster grows to 131072 while max_chunk is 65536: a chunk could not hold even
             // one cluster, and the message names both numbers.
             dst_t_->info.cluster_size = 131072;
             a->perf.max_chunk = 65536;
         },
         "Required max-chunk (65536) is less than backup cluster size (131072)"},
    };
    for (const CreationCase &c : cases) {
        SCOPED_TRACE(c.name);
        BackupArgs a;
        a.bitmap = bitmap({2, 7});
        // The write is 512 bytes but marks the whole bit of cluster 5. It comes before the setup,
        // so it is recorded while the bitmap is still in its normal state.
        guest_write(5 * CLUSTER, 512, 0x77);
        c.setup(&a);
        Error *err = nullptr;
        EXPECT_EQ(create(a, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)), c.message);
        error_free(err);

        expect_graph_restored();
        // A successor left behind would mean the bitmap is still frozen for a job that does not
        // exist.
        EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(a.bitmap));
        // Two of the cases set these flags on purpose. They are lifted for every case so that the
        // bitmap can be released below.
        bdrv_dirty_bitmap_set_busy(a.bitmap, false);
        bdrv_dirty_bitmap_set_readonly(a.bitmap, false);
        // The two bits set by the test and the one from the guest write, exactly as before the
        // creation was tried.
        EXPECT_EQ(bits(a.bitmap), (std::vector<int>{2, 5, 7}));
        bdrv_release_dirty_bitmap(a.bitmap);

        /* Undo the case's setup for the next one. */
        test_block_driver_fail(src_t_, "bdrv_co_is_inserted", 0);
        test_block_driver_fail(dst_t_, "bdrv_co_is_inserted", 0);
        test_block_driver_fail(dst_t_, "bdrv_co_getlength", 0);
        dst_->bl.variable_length = false;
        dst_t_->info.cluster_size = CLUSTER;
        // Only two of the cases block an operation, so the check keeps the others from lifting a
        // block that is not there. The unblock names the same Error object as the block did.
        if (bdrv_op_is_blocked(src_, BLOCK_OP_TYPE_BACKUP_SOURCE, nullptr)) {
            bdrv_op_unblock(src_, BLOCK_OP_TYPE_BACKUP_SOURCE, src_blocker);
        }
        if (bdrv_op_is_blocked(dst_, BLOCK_OP_TYPE_BACKUP_TARGET, nullptr)) {
            bdrv_op_unblock(dst_, BLOCK_OP_TYPE_BACKUP_TARGET, dst_blocker);
        }
    }
    error_free(src_blocker);
    error_free(dst_blocker);
}

/*
 * The target's length slot, put in by the test: a guest write to the
 * source while the creation asks for the target's length, after the sync
 * bitmap got its successor and before the lengths fail the creation.
 */
struct WriteDuringCreation {
    // Static members, because a driver slot is a plain function pointer with no argument for the
    // test's own data. The test sets them before each creation and reads them afterwards.
    static inline BlockBackend *guest = nullptr;
    static inline BdrvDirtyBitmap *sync_bitmap = nullptr;
    static inline int64_t offset = 0;
    // What the slot returns: a length, or a negative errno to fail the query.
    static inline int64_t answer = 0;
    static inline bool frozen_meanwhile = false;
    static inline bool in_frozen_bitmap = false;
    // 1 is neither success nor an errno, so it shows when the slot did not run at all. The test
    // puts it back before each case.
    static inline int write_ret = 1;

    static int64_t getlength(BlockDriverState *)
    {
        // Looked up before the write, so it tells whether the bitmap was already frozen when the
        // write arrived.
        frozen_meanwhile = bdrv_dirty_bitmap_has_successor(sync_bitmap);
        std::vector<uint8_t> buf(512, 0x66);
        write_ret = blk_co_pwrite(guest, offset, buf.size(), buf.data(), BdrvRequestFlags(0));
        /* The successor takes the write; only the failure path brings it back. */
        in_frozen_bitmap = bdrv_dirty_bitmap_get(sync_bitmap, offset);
        // The write above succeeds in both cases; this value alone makes the creation fail
        // afterwards.
        return answer;
    }
};

TEST_F(BackupTest, a_failed_creation_merges_the_writes_made_meanwhile_into_the_sync_bitmap)
{
    const struct {
        const char *name;
        // A negative errno fails the query itself, while twice the source's size passes the query
        // and fails the comparison that follows. Both failures come after the bitmap was frozen.
        int64_t target_length;
        std::string message;
    } cases[] = {
        {"target length", -EIO, "Unable to get length for 'dst': Input/output error"},
        {"sizes differ", 2 * SIZE, BACKUP_MSG_SIZE_MISMATCH},
    };
    /* The target's length is asked for on every query, and asked of the test's slot. */
    dst_->bl.variable_length = true;
    // The slot is set directly rather than filled by the test driver, as it has to do work of its
    // own during the query.
    dst_t_->drv.bdrv_co_getlength = WriteDuringCreation::getlength;
    WriteDuringCreation::guest = guest_;
    // Inside cluster 11, which the bitmap does not hold, so bit 11 can come from this write only.
    WriteDuringCreation::offset = 11 * CLUSTER + 4096;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BackupArgs a;
        a.bitmap = bitmap({2, 7});
        WriteDuringCreation::sync_bitmap = a.bitmap;
        WriteDuringCreation::answer = c.target_length;
        WriteDuringCreation::frozen_meanwhile = false;
        // Starts as the opposite of the expected value, so the check below fails if the slot was
        // not called.
        WriteDuringCreation::in_frozen_bitmap = true;
        WriteDuringCreation::write_ret = 1;
        Error *err = nullptr;
        EXPECT_EQ(create(a, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)), c.message);
        error_free(err);

        EXPECT_EQ(WriteDuringCreation::write_ret, 0);
        EXPECT_TRUE(WriteDuringCreation::frozen_meanwhile);
        EXPECT_FALSE(WriteDuringCreation::in_frozen_bitmap);
        EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(a.bitmap));
        // 2 and 7 from the frozen bitmap, 11 from the successor: the failure path has joined the
        // two and not thrown the successor away.
        EXPECT_EQ(bits(a.bitmap), (std::vector<int>{2, 7, 11}));
        bdrv_release_dirty_bitmap(a.bitmap);
        expect_graph_restored();
    }
    // The length comes from the cached value again, so tearing the fixture down does not run the
    // slot.
    dst_->bl.variable_length = false;
}

TEST_F(BackupTest, a_read_only_bitmap_is_accepted_when_the_bitmap_mode_is_never)
{
    BackupArgs a;
    a.sync = MIRROR_SYNC_MODE_NONE;
    a.bitmap = bitmap({1});
    a.bitmap_mode = BITMAP_SYNC_MODE_NEVER;
    // In this mode the job does not change the bitmap, so a read-only one is no obstacle. The case
    // table above shows the same bitmap refused in the default mode.
    bdrv_dirty_bitmap_set_readonly(a.bitmap, true);
    Job *job = start(a);
    // Without work of its own the job runs until it is cancelled, so ECANCELED is its regular end
    // here.
    EXPECT_EQ(cancel(job), -ECANCELED);
    bdrv_dirty_bitmap_set_readonly(a.bitmap, false);
    EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(a.bitmap));
    expect_graph_restored();
}

TEST_F(BackupTest, a_bitmap_coarser_than_the_cluster_is_warned_about)
{
    BackupArgs a;
    a.sync = MIRROR_SYNC_MODE_NONE;
    // Twice the cluster size of 65536, which is what the warning compares.
    a.bitmap = bitmap({1}, 131072);
    // Captures from here to take(), so only the creation's own output is looked at. The job is
    // started afterwards just to be ended properly.
    CapturedOutput err(STDERR_FILENO);
    BlockJob *job = create(a);
    EXPECT_THAT(err.take(),
                HasSubstr("Backup job cluster size 65536 doesn't match the granularity 131072 "
                          "of the chosen bitmap 'b0', it may be inefficient."));
    job_start(&job->job);
    EXPECT_EQ(cancel(&job->job), -ECANCELED);
}

/* ---- Sync modes ---- */

TEST_F(BackupTest, full_copies_what_the_whole_chain_allocates)
{
    BlockDriverState *base = add_base();
    set_clusters(base, {2, 3}, BDRV_BLOCK_DATA);
    set_clusters(src_, {5}, BDRV_BLOCK_DATA);
    Job *job = start({});
    EXPECT_EQ(finish(job), 0);
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({5})));
    // Clusters 2 and 3 are read from the base and not through the source's own data, which is why
    // the two counts are kept apart.
    EXPECT_THAT(reads(base_t_, base), ElementsAreArray(reads_of({2, 3})));
    // 0xb2 can come only from the base and 0x15 only from the source, so the values prove which
    // layer each cluster was taken from.
    EXPECT_EQ(target_cluster(2), std::vector<uint8_t>(CLUSTER, 0xb2));
    EXPECT_EQ(target_cluster(5), std::vector<uint8_t>(CLUSTER, 0x15));
    // Two writes for three clusters: 2 and 3 are neighbours and go out together, 5 stands alone.
    EXPECT_EQ(target_writes().size(), 2u) << testing::PrintToString(target_writes());
    expect_graph_restored();
}

TEST_F(BackupTest, full_over_a_chain_that_allocates_nothing_copies_nothing)
{
    add_base();
    // No cluster of either node was given a status, so the run finds nothing allocated and still
    // ends with success.
    Job *job = start({});
    EXPECT_EQ(finish(job), 0);
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({})));
    EXPECT_TRUE(target_writes().empty()) << testing::PrintToString(target_writes());
}

TEST_F(BackupTest, top_copies_only_what_the_source_itself_allocates)
{
    BlockDriverState *base = add_base();
    // Same layout as in the full test, but the base's clusters must now stay out: the expected
    // count is for cluster 9 of the source alone.
    set_clusters(base, {2, 3}, BDRV_BLOCK_DATA);
    set_clusters(src_, {9}, BDRV_BLOCK_DATA);
    BackupArgs a;
    a.sync = MIRROR_SYNC_MODE_TOP;
    Job *job = start(a);
    EXPECT_EQ(finish(job), 0);
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({9})));
    EXPECT_EQ(target_cluster(9), std::vector<uint8_t>(CLUSTER, 0x19));
}

TEST_F(BackupTest, top_over_an_empty_source_layer_finishes_without_copying)
{
    BlockDriverState *base = add_base();
    // Allocated below the source only; if the job looked at the whole chain it would copy these
    // five.
    set_clusters(base, {0, 1, 2, 3, 4}, BDRV_BLOCK_DATA);
    BackupArgs a;
    a.sync = MIRROR_SYNC_MODE_TOP;
    BlockJob *bjob = create(a);
    /* The pre-scan clears the whole copy bitmap. */
    test_block_driver_count_reads(src_t_, CLUSTER);
    test_block_calls_clear();
    job_start(&bjob->job);
    EXPECT_EQ(finish(&bjob->job), 0);
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({})));
    EXPECT_TRUE(target_writes().empty()) << testing::PrintToString(target_writes());
}

TEST_F(BackupTest, bitmap_copies_the_clusters_of_the_sync_bitmap_and_nothing_else)
{
    // Every cluster holds data, so the allocation map cannot be the reason for a cluster being
    // left out; only the bitmap is.
    set_clusters(src_, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, BDRV_BLOCK_DATA);
    BackupArgs a;
    a.sync = MIRROR_SYNC_MODE_BITMAP;
    a.bitmap = bitmap({1, 9, 10});
    Job *job = start(a);
    EXPECT_EQ(finish(job), 0);
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({1, 9, 10})));
    EXPECT_EQ(target_cluster(10), std::vector<uint8_t>(CLUSTER, 0x1a));
}

TEST_F(BackupTest, a_leading_zero_run_is_written_as_zeroes_and_never_read)
{
    set_clusters(src_, {0, 1, 2, 3}, BDRV_BLOCK_ZERO);
    set_clusters(src_, {4, 5}, BDRV_BLOCK_DATA);
    Job *job = start({});
    EXPECT_EQ(finish(job), 0);
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({4, 5})));
    std::vector<std::string> zero_writes =
        test_block_driver_calls_starting(dst_t_, "bdrv_co_pwrite_zeroes");
    // One call covers all four clusters: offset 0, length 4 * 65536 = 262144. Separate zero writes
    // for each cluster would fail here.
    ASSERT_EQ(zero_writes.size(), 1u) << testing::PrintToString(target_writes());
    EXPECT_THAT(zero_writes[0], HasSubstr(string_printf("dst, 0, %" PRId64, 4 * CLUSTER)));
}

TEST_F(BackupTest, none_copies_only_the_old_data_of_guest_writes_until_cancelled)
{
    set_clusters(src_, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, BDRV_BLOCK_DATA);
    BackupArgs a;
    a.sync = MIRROR_SYNC_MODE_NONE;
    Job *job = start(a);
    // Gives the job time to end by mistake; the status after it shows that it waits although it
    // has nothing to copy.
    settle();
    EXPECT_EQ(test_job_status(job), JOB_STATUS_RUNNING);
    // Touches 512 bytes in the middle of cluster 3. The filter copies the whole cluster before it
    // lets the write through, so the source counts one read.
    ASSERT_EQ(guest_write(3 * CLUSTER + 512, 512, 0xee), 0);
    settle();
    EXPECT_EQ(test_job_status(job), JOB_STATUS_RUNNING);
    EXPECT_EQ(cancel(job), -ECANCELED);
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({3})));
    // 0x13 throughout: no byte of the guest's 0xee may have reached the target.
    EXPECT_EQ(target_cluster(3), std::vector<uint8_t>(CLUSTER, 0x13));
    EXPECT_THAT(test_block_driver_calls(dst_t_),
                testing::Contains("bdrv_cancel_in_flight(dst)"));
    expect_graph_restored();
}

TEST_F(BackupTest, a_checkpoint_in_none_copies_written_clusters_again)
{
    set_clusters(src_, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, BDRV_BLOCK_DATA);
    BackupArgs a;
    a.sync = MIRROR_SYNC_MODE_NONE;
    BlockJob *job = create(a);
    job_start(&job->job);
    ASSERT_EQ(guest_write(3 * CLUSTER, CLUSTER, 0xaa), 0);
    // Makes the present content the one to keep. The first write already had cluster 3 copied with
    // 0x13, so without this call the second write would copy nothing and the target would keep
    // 0x13 instead of 0xaa.
    backup_do_checkpoint(job, &error_abort);
    ASSERT_EQ(guest_write(3 * CLUSTER, CLUSTER, 0xbb), 0);
    EXPECT_EQ(target_cluster(3), std::vector<uint8_t>(CLUSTER, 0xaa));
    EXPECT_EQ(cancel(&job->job), -ECANCELED);
}

TEST_F(BackupTest, a_checkpoint_outside_none_is_refused)
{
    BackupArgs a;
    a.sync = MIRROR_SYNC_MODE_BITMAP;
    // An empty bitmap leaves the job nothing to copy, so it can be run to a quick end after the
    // refusal.
    a.bitmap = bitmap({});
    BlockJob *job = create(a);
    Error *err = nullptr;
    backup_do_checkpoint(job, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), BACKUP_MSG_CHECKPOINT_MODE);
    error_free(err);
    job_start(&job->job);
    // The refused checkpoint must leave the job as it was: it still starts and succeeds.
    EXPECT_EQ(finish(&job->job), 0);
}

/* ---- The sync bitmap at the end ---- */

struct BitmapEndCase {
    BitmapSyncMode mode;
    bool fail;
    // Clusters left in the bitmap once the job is gone. A bit stays either because its cluster
    // still has to be backed up or because the guest wrote it during the job. With {1, 9} before
    // and 12 written, a failure under ON_SUCCESS gives {1, 9} joined with {12}.
    std::vector<int> after;
};

TEST_F(BackupTest, the_bitmap_mode_decides_what_the_sync_bitmap_holds_afterwards)
{
    set_clusters(src_, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, BDRV_BLOCK_DATA);
    /* Bitmap {1, 9}; the guest writes cluster 12 once the job exists. */
    const BitmapEndCase cases[] = {
        {BITMAP_SYNC_MODE_ON_SUCCESS, false, {12}},
        {BITMAP_SYNC_MODE_ON_SUCCESS, true, {1, 9, 12}},
        {BITMAP_SYNC_MODE_NEVER, false, {1, 9, 12}},
        {BITMAP_SYNC_MODE_NEVER, true, {1, 9, 12}},
        {BITMAP_SYNC_MODE_ALWAYS, false, {12}},
        {BITMAP_SYNC_MODE_ALWAYS, true, {1, 9, 12}},
    };
    for (const BitmapEndCase &c : cases) {
        SCOPED_TRACE(string_printf("mode %d, %s", (int)c.mode, c.fail ? "failure" : "success"));
        BackupArgs a;
        a.sync = MIRROR_SYNC_MODE_BITMAP;
        a.bitmap = bitmap({1, 9});
        a.bitmap_mode = c.mode;
        // Created before the guest write, so that write is recorded in the successor. Writing
        // first would put 12 in the frozen bitmap and have it backed up as well.
        BlockJob *job = create(a);
        ASSERT_EQ(guest_write(12 * CLUSTER, 512, 0x44), 0);
        if (c.fail) {
            // Armed only after the guest write, whose own copy to the target would fail otherwise
            // and with it the write. From here on each copy fails, so under ALWAYS clusters 1 and
            // 9 keep their bits too.
            test_block_driver_fail(dst_t_, "bdrv_co_pwritev_part", EIO);
        }
        job_start(&job->job);
        EXPECT_EQ(finish(&job->job), c.fail ? -EIO : 0);
        test_block_driver_fail(dst_t_, "bdrv_co_pwritev_part", 0);

        // Looked up by name rather than through a.bitmap: what counts is that a bitmap called "b0"
        // is on the source after the job.
        BdrvDirtyBitmap *after = bdrv_find_dirty_bitmap(src_, "b0");
        ASSERT_NE(after, nullptr);
        EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(after));
        EXPECT_EQ(bits(after), c.after);
        // The next round creates "b0" again.
        bdrv_release_dirty_bitmap(after);
        expect_graph_restored();
    }
}

/* ---- Errors ---- */

TEST_F(BackupTest, stop_pauses_the_job_and_the_resume_verb_retries)
{
    set_clusters(src_, {0, 1, 2, 3}, BDRV_BLOCK_DATA);
    for (bool read_side : {true, false}) {
        SCOPED_TRACE(read_side ? "read" : "write");
        TestBlockDriver *failing = read_side ? src_t_ : dst_t_;
        const char *slot = read_side ? "bdrv_co_preadv_part" : "bdrv_co_pwritev_part";
        BackupArgs a;
        /* The other side's policy would fail the job at once. */
        a.on_source_error = read_side ? BLOCKDEV_ON_ERROR_STOP : BLOCKDEV_ON_ERROR_REPORT;
        a.on_target_error = read_side ? BLOCKDEV_ON_ERROR_REPORT : BLOCKDEV_ON_ERROR_STOP;
        // The failure lasts until it is lifted, so a job that retried on its own would fail again
        // instead of passing unnoticed.
        test_block_driver_fail(failing, slot, EIO);
        Job *job = start(a);
        // Waits for both: the pause has to be one that the user must lift, and the job has to have
        // reached it.
        test_job_wait(
            [job] {
                JobLockGuard lock;
                return job->user_paused && job->status == JOB_STATUS_PAUSED;
            },
            "the job stopped");
        // Lifted before the resume; otherwise the retry would fail and stop the job once more.
        test_block_driver_fail(failing, slot, 0);
        {
            JobLockGuard lock;
            job_user_resume_locked(job, &error_abort);
        }
        EXPECT_EQ(finish(job), 0);
        for (int c = 0; c < 4; c++) {
            EXPECT_EQ(target_cluster(c), std::vector<uint8_t>(CLUSTER, 0x10 + c)) << c;
        }
        // The next round expects the same bytes, which would already be there from this one.
        dst_t_->data.assign(SIZE, 0);
    }
}

TEST_F(BackupTest, report_fails_the_job_through_the_failing_sides_policy)
{
    set_clusters(src_, {0, 1}, BDRV_BLOCK_DATA);
    struct {
        bool read_side;
        // The side that does not fail has the STOP policy. If the job asked the wrong policy it
        // would pause instead of ending with the error.
        BlockdevOnError source, target;
        int ret;
    } cases[] = {
        {true, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_STOP, -EIO},
        {false, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_REPORT, -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.read_side ? "read" : "write");
        TestBlockDriver *failing = c.read_side ? src_t_ : dst_t_;
        const char *slot = c.read_side ? "bdrv_co_preadv_part" : "bdrv_co_pwritev_part";
        test_block_driver_fail(failing, slot, EIO);
        BackupArgs a;
        a.on_source_error = c.source;
        a.on_target_error = c.target;
        Job *job = start(a);
        EXPECT_EQ(finish(job), c.ret);
        // Also leaves both drivers working for the next case, which fails the other side.
        test_block_driver_fail(failing, slot, 0);
        expect_graph_restored();
    }
}

/* The first BLOCK_JOB_ERROR lifts the failure of one slot, so that a retry succeeds. */
struct OneShotFailure {
    // Which driver and slot to repair. They are static because the event hook is a plain function
    // and takes no test data.
    static inline TestBlockDriver *t = nullptr;
    static inline const char *slot = nullptr;
    static inline int errors = 0;

    static void hook(const char *event, YDict *)
    {
        // The counter is touched only for this one event, since && stops at the first false part.
        // Its old value is compared, so the first error lifts the failure and later ones are just
        // counted.
        if (strcmp(event, "BLOCK_JOB_ERROR") == 0 && errors++ == 0) {
            test_block_driver_fail(t, slot, 0);
        }
    }
};

TEST_F(BackupTest, ignore_starts_a_new_call_that_copies_what_failed)
{
    set_clusters(src_, {0, 1, 2, 3}, BDRV_BLOCK_DATA);
    for (bool read_side : {true, false}) {
        SCOPED_TRACE(read_side ? "read" : "write");
        OneShotFailure::t = read_side ? src_t_ : dst_t_;
        OneShotFailure::slot = read_side ? "bdrv_co_preadv_part" : "bdrv_co_pwritev_part";
        // Back to 0 for each round, or the second round's first error would not lift the failure.
        OneShotFailure::errors = 0;
        yapi_event_emit_test_hook = OneShotFailure::hook;
        test_block_driver_fail(OneShotFailure::t, OneShotFailure::slot, EIO);
        BackupArgs a;
        a.on_source_error = read_side ? BLOCKDEV_ON_ERROR_IGNORE : BLOCKDEV_ON_ERROR_REPORT;
        a.on_target_error = read_side ? BLOCKDEV_ON_ERROR_REPORT : BLOCKDEV_ON_ERROR_IGNORE;
        Job *job = start(a);
        int ret = finish(job);
        // Removed before the checks, so no event from later work reaches the hook.
        yapi_event_emit_test_hook = nullptr;
        EXPECT_EQ(ret, 0);
        // One error in all: the failed part was copied by the second attempt, and the other side
        // reported nothing, as its REPORT policy would have failed the job.
        EXPECT_EQ(OneShotFailure::errors, 1);
        for (int c = 0; c < 4; c++) {
            EXPECT_EQ(target_cluster(c), std::vector<uint8_t>(CLUSTER, 0x10 + c)) << c;
        }
        dst_t_->data.assign(SIZE, 0);
    }
}

TEST_F(BackupTest, a_broken_snapshot_fails_the_next_task_through_the_target_policy)
{
    set_clusters(src_, {0, 1, 2, 3}, BDRV_BLOCK_DATA);
    BackupArgs a;
    a.on_cbw_error = ON_CBW_ERROR_BREAK_SNAPSHOT;
    // The source's policy would pause the job. The -EIO below shows that a broken snapshot is
    // treated as an error of the target, whose policy is REPORT.
    a.on_source_error = BLOCKDEV_ON_ERROR_STOP;
    BlockJob *job = create(a);
    /* The guest write goes through although its copy failed; the snapshot is broken. */
    test_block_driver_fail(dst_t_, "bdrv_co_pwritev_part", EIO);
    ASSERT_EQ(guest_write(2 * CLUSTER, 512, 0x55), 0);
    // The target works again before the job starts, so its failure can come only from the snapshot
    // broken earlier.
    test_block_driver_fail(dst_t_, "bdrv_co_pwritev_part", 0);
    job_start(&job->job);
    EXPECT_EQ(finish(&job->job), -EIO);
    expect_graph_restored();
}

TEST_F(BackupTest, a_pause_cancels_the_call_and_the_next_copies_only_what_is_left)
{
    set_clusters(src_, {0, 1, 2, 3, 4, 5, 6, 7}, BDRV_BLOCK_DATA);
    BackupArgs a;
    // One worker and one cluster per chunk make the copying go step by step, so that a pause can
    // fall between clusters.
    a.perf.max_workers = 1;
    a.perf.max_chunk = CLUSTER;
    test_block_driver_close_gate(src_t_, "bdrv_co_preadv_part");
    Job *job = start(a);
    // The number of parked calls serves as the condition: anything but 0 is true.
    test_job_wait([this] { return test_block_driver_parked(src_t_, "bdrv_co_preadv_part"); },
                  "the first read parked");
    {
        JobLockGuard lock;
        job_user_pause_locked(job, &error_abort);
    }
    /* The pause waits for the call, whose task still holds its read. */
    settle();
    // With the read still held at the gate the call cannot end, and the job must not claim to be
    // paused before it has.
    EXPECT_NE(test_job_status(job), JOB_STATUS_PAUSED);
    test_block_driver_open_gate(src_t_, "bdrv_co_preadv_part");
    job_kit_run_until_status(job, JOB_STATUS_PAUSED);
    std::vector<int> before_resume = source_reads();
    /* The task in flight and the one waiting for its slot end the call; no more start. */
    EXPECT_LE(std::count(before_resume.begin(), before_resume.end(), 1), 2);
    {
        JobLockGuard lock;
        job_user_resume_locked(job, &error_abort);
    }
    EXPECT_EQ(finish(job), 0);
    // Each of the eight clusters is read once over both calls. A cluster copied before the pause
    // and read again after it would count 2.
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({0, 1, 2, 3, 4, 5, 6, 7})));
}

TEST_F(BackupTest, a_cancel_during_the_pre_scan_ends_the_job_with_ecanceled)
{
    set_clusters(src_, {0, 1, 2, 3}, BDRV_BLOCK_DATA);
    // Created without start(), as the pause has to be in place before the job runs.
    BlockJob *bjob = create({});
    Job *job = &bjob->job;
    /* Paused from the start: the run stops at the pre-scan's first pause point. */
    job_pause(job);
    test_block_driver_count_reads(src_t_, CLUSTER);
    job_start(job);
    job_kit_run_until_status(job, JOB_STATUS_PAUSED);
    {
        JobLockGuard lock;
        // The forced form of the cancellation, given while the job is paused, so the run finds it
        // as soon as it goes on.
        job_cancel_locked(job, true);
    }
    // Balances the job_pause() above; until then the run stays at its pause point and cannot act
    // on the cancellation.
    job_resume(job);
    EXPECT_EQ(finish(job), -ECANCELED);
    // The job ended before the copying began, so not one cluster was read.
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({})));
    EXPECT_THAT(test_block_driver_calls(dst_t_),
                testing::Contains("bdrv_cancel_in_flight(dst)"));
    expect_graph_restored();
}

TEST_F(BackupTest, a_speed_change_wakes_the_call_from_its_rate_limit_sleep)
{
    set_clusters(src_, {0, 1, 2, 3}, BDRV_BLOCK_DATA);
    BackupArgs a;
    a.perf.max_chunk = CLUSTER;
    /* One byte a second: after the first cluster the call sleeps for hours. */
    a.speed = 1;
    Job *job = start(a);
    // The target's data starts empty and grows as it is written, so reaching the size of one
    // cluster means cluster 0 has arrived.
    test_job_wait([this] { return test_block_driver_data(dst_t_).size() >= (size_t)CLUSTER; },
                  "the first cluster copied");
    settle();
    EXPECT_EQ(test_job_status(job), JOB_STATUS_RUNNING);
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({0})));
    {
        JobLockGuard lock;
        ASSERT_TRUE(
            block_job_set_speed_locked(container_of(job, BlockJob, job), 0, &error_abort));
    }
    EXPECT_EQ(finish(job), 0);
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({0, 1, 2, 3})));
}

TEST_F(BackupTest, after_a_speed_change_the_call_sleeps_as_long_as_the_new_speed_asks)
{
    // The timers count in nanoseconds.
    constexpr int64_t MS = 1000000;
    /* The clock stands still: the call's sleeps end only when the test moves it. */
    TestHostClock clock;
    set_clusters(src_, {0, 1, 2, 3}, BDRV_BLOCK_DATA);
    BackupArgs a;
    a.perf.max_chunk = CLUSTER;
    a.speed = 1;
    Job *job = start(a);
    BlockJob *bjob = container_of(job, BlockJob, job);
    test_job_wait([this] { return test_block_driver_data(dst_t_).size() >= (size_t)CLUSTER; },
                  "the first cluster copied");
    settle();
    auto sleep_left = [] {
        // The time left until the first timer of the realtime clock fires. With the job idle this
        // is the sleep of its rate limit.
        return timerlist_deadline_ns(yova_get_aio_context()->tlg.tl[YOVA_CLOCK_REALTIME]);
    };
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({0})));
    /* One byte a second: the copied cluster asks for hours. */
    EXPECT_GT(sleep_left(), 3600 * NANOSECONDS_PER_SECOND);

    /*
     * Five clusters a second let half a cluster through per 100 ms slice:
     * the cluster the slice holds asks for 200 ms from the slice's start,
     * which is now, as the clock has not moved.
     */
    {
        JobLockGuard lock;
        ASSERT_TRUE(block_job_set_speed_locked(bjob, 5 * CLUSTER, &error_abort));
    }
    settle();
    // 5 * 65536 bytes a second allow 32768 in 100 ms. One cluster of 65536 uses up two slices,
    // hence 200 ms.
    EXPECT_EQ(sleep_left(), 200 * MS);
    // One millisecond short of the end: the sleep must not finish early, so the count of reads
    // stays as it was.
    clock.advance(199 * MS);
    settle();
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({0})));
    clock.advance(1 * MS);
    settle();
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({0, 1})));
    /* The next cluster waits its own 200 ms. */
    EXPECT_EQ(sleep_left(), 200 * MS);

    {
        JobLockGuard lock;
        // Lifting the limit has to wake the call by itself. The clock is not moved again, so a job
        // that kept sleeping would not finish.
        ASSERT_TRUE(block_job_set_speed_locked(bjob, 0, &error_abort));
    }
    EXPECT_EQ(finish(job), 0);
    EXPECT_THAT(source_reads(), ElementsAreArray(reads_of({0, 1, 2, 3})));
}

/* ---- Data check ---- */

TEST_F(BackupTest, full_backup_of_a_seeded_chain_equals_the_source_at_creation)
{
    REQUIRE_PEER("cmp");
    JobKitChain chain(dir_, "bk", 11, {false, true}, 1024);
    std::string model = chain.write_model(dir_.path("model.raw"));
    std::string at_creation = dir_.path("creation.raw");
    // Dumped before the job exists and before the guest writes, this is the content the backup has
    // to reproduce.
    job_kit_dump(chain.top(), at_creation);

    std::string out_path = dir_.path("out.raw");
    // The same length as the chain, since different sizes are refused. What the job does not write
    // reads as zeroes.
    job_kit_sparse_file(out_path, chain.size());
    std::string options = "driver=file,node-name=bkout,filename=" + out_path;
    BlockDriverState *out =
        bdrv_open(nullptr, nullptr, format_options(options.c_str()), BDRV_O_RDWR, &error_abort);
    BlockBackend *writer_blk =
        blk_new_with_bs(chain.top(), BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                        BLK_PERM_MASK_ALL, &error_abort);

    BackupArgs a;
    a.source = chain.top();
    a.target = out;
    // The job is created before the first guest write, so each of those writes meets the filter
    // and has its old data copied first.
    BlockJob *job = create(a);
    // The writer also gets the model file, against which the chain is compared at the end.
    JobKitWriter writer(writer_blk, job_kit_write_script(5, chain.size(), 200), model);
    job_start(&job->job);
    writer.start();
    EXPECT_EQ(finish(&job->job), 0);
    // The script may still be running when the job has ended; the comparisons below need all of
    // its writes done.
    writer.wait();
    EXPECT_EQ(writer.error(), 0);

    blk_unref(writer_blk);
    // The target must match the earlier dump although the guest wrote during the run.
    EXPECT_TRUE(job_kit_compare(out_path, at_creation));
    std::string now = dir_.path("now.raw");
    job_kit_dump(chain.top(), now);
    // The other half of the check: the guest's own writes must not be lost or damaged by passing
    // through the filter.
    EXPECT_TRUE(job_kit_compare(now, model));
    bdrv_unref(out);
}

TEST_F(BackupTest, bitmap_backup_of_a_seeded_chain_holds_the_bitmaps_clusters_at_creation)
{
    REQUIRE_PEER("cmp");
    JobKitChain chain(dir_, "bkb", 13, {false, true}, 1024);
    std::string model = chain.write_model(dir_.path("model.raw"));
    std::string at_creation = dir_.path("creation.raw");
    job_kit_dump(chain.top(), at_creation);

    std::string out_path = dir_.path("out.raw");
    job_kit_sparse_file(out_path, chain.size());
    std::string options = "driver=file,node-name=bkout,filename=" + out_path;
    BlockDriverState *out =
        bdrv_open(nullptr, nullptr, format_options(options.c_str()), BDRV_O_RDWR, &error_abort);
    BlockBackend *writer_blk =
        blk_new_with_bs(chain.top(), BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                        BLK_PERM_MASK_ALL, &error_abort);

    /* Every third unit, and the unit a guest write touches before the run. */
    const int64_t units = chain.size() / JOB_KIT_UNIT;
    // 100 is not a multiple of 3, so the loop below leaves this unit out of the bitmap; the ASSERT
    // after it keeps that true if one of the numbers changes.
    const int64_t early_unit = 100;
    BdrvDirtyBitmap *bm =
        bdrv_create_dirty_bitmap(chain.top(), JOB_KIT_UNIT, "b0", &error_abort);
    // Kept alongside the bitmap, as the expected target also holds a unit that the bitmap does
    // not.
    std::vector<bool> expected_units(units, false);
    for (int64_t u = 0; u < units; u += 3) {
        bdrv_set_dirty_bitmap(bm, u * JOB_KIT_UNIT, JOB_KIT_UNIT);
        expected_units[u] = true;
    }
    ASSERT_FALSE(expected_units[early_unit]);
    expected_units[early_unit] = true;

    BackupArgs a;
    a.sync = MIRROR_SYNC_MODE_BITMAP;
    a.bitmap = bm;
    a.source = chain.top();
    a.target = out;
    BlockJob *job = create(a);
    /* The copy bitmap is still full: the filter copies this unit although it is not in b0. */
    std::vector<uint8_t> early(JOB_KIT_ALIGN, 0x3c);
    ASSERT_EQ(blk_pwrite(writer_blk, early_unit * JOB_KIT_UNIT, JOB_KIT_ALIGN, early.data(),
                         BdrvRequestFlags(0)),
              0);

    JobKitWriter writer(writer_blk, job_kit_write_script(9, chain.size(), 200), model);
    // Until the job runs, a write to any unit would have that unit copied, and the expected set
    // could not be told in advance. Holding the script back leaves early_unit as the single
    // exception.
    writer.hold_at_status(&job->job, JOB_STATUS_RUNNING);
    // Started before the job so that it is already waiting when the status changes.
    writer.start();
    job_start(&job->job);
    EXPECT_EQ(finish(&job->job), 0);
    writer.wait();
    EXPECT_EQ(writer.error(), 0);
    blk_unref(writer_blk);
    bdrv_unref(out);

    /* The creation-time data in the expected units, zeroes elsewhere. */
    std::string expected = dir_.path("expected.raw");
    {
        std::vector<uint8_t> data(chain.size());
        int fd = open(at_creation.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // One call has to deliver the whole image; a short read fails the test.
        ASSERT_EQ(pread(fd, data.data(), data.size(), 0), (ssize_t)data.size());
        close(fd);
        for (int64_t u = 0; u < units; u++) {
            if (!expected_units[u]) {
                // Units 0 and 3 stay, 1 and 2 become zeroes, and 100 stays because of the early
                // write. The data kept is that from before this write, so 0x3c must not appear on
                // its account.
                std::fill_n(data.begin() + u * JOB_KIT_UNIT, JOB_KIT_UNIT, 0);
            }
        }
        fd = open(expected.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
        close(fd);
    }
    // Finds both kinds of mistake: a unit that is missing or holds newer data, and a unit copied
    // without being expected.
    EXPECT_TRUE(job_kit_compare(out_path, expected));
    // The bitmap must still be on the chain's top node under its name. It is released here because
    // the chain goes away with this test.
    BdrvDirtyBitmap *after = bdrv_find_dirty_bitmap(chain.top(), "b0");
    ASSERT_NE(after, nullptr);
    bdrv_release_dirty_bitmap(after);
}

} // namespace

} // namespace backup_test
