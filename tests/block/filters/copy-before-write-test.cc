/*
 * The copy-before-write filter over two in-memory nodes of their own
 * variants, "src" (1 MiB, cluster i filled with 0x10 + i) and "dst", the
 * filter "cbw" between them under a guest backend: its options and
 * failures, the masks it takes, the copies guest requests make first and
 * the two error policies, the snapshot reads, block-status queries and
 * discards with the order the frozen reads impose, appending and dropping,
 * and a whole-image data check over host files with the job test kit.
 */
#include "block/filters/copy-before-write.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/filters/copy-before-write-internal.h"
#include "block/graph/block-internal.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission-messages.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/monitor/dirty-bitmap-cmds.h"
#include "tests/support/job-kit.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "yapi/visitor.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/block-ydict.h"

namespace copy_before_write_test {

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Sixteen clusters of 64 KiB make up each node, so the offsets in the expected call strings are
// cluster numbers times 65536: cluster 3 is 196608.
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr int64_t CLUSTER = 64 * KiB;
constexpr int64_t SIZE = MiB;

// Gives the byte the source holds before a guest write, constant within a cluster and different
// between clusters. Offset 196708 / 65536 is 3, so it yields 0x13; a copy taken from the wrong
// cluster therefore shows up in a comparison.
uint8_t source_byte(int64_t offset)
{
    return 0x10 + offset / CLUSTER;
}

// SetUp makes the two nodes but not the filter. Tests open it through open_filter(), or by hand
// when they need other flags or want to look at it before a guest is attached. The nodes find each
// other by the names "src", "dst" and "cbw".
class CopyBeforeWrite : public JobKitTest {
protected:
    void SetUp() override
    {
        JobKitTest::SetUp();
        src_t_ = make_variant("cbw-src");
        dst_t_ = make_variant("cbw-dst");
        EXPECT_TRUE(test_block_driver_fill(dst_t_, "bdrv_co_get_info"));
        // The target reports the cluster size, which the filter's block-copy state then uses as
        // its copy unit when no larger minimum is asked for.
        dst_t_->info.cluster_size = CLUSTER;
        // The source offers more flags than the filter may pass on, so that the mask test can see
        // which ones are taken out: no-fallback for writes, compressed for zero writes.
        src_t_->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_NO_FALLBACK;
        src_t_->supported_zero_flags = BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP |
                                       BDRV_REQ_NO_FALLBACK | BDRV_REQ_WRITE_COMPRESSED;
        src_ = node(src_t_, "src", "/cbw/source");
        dst_ = node(dst_t_, "dst", "/cbw/target");
        {
            // The data buffer is shared with the driver's request handlers, so it is filled under
            // its lock.
            std::lock_guard<std::mutex> guard(src_t_->data_lock);
            src_t_->data.resize(SIZE);
            for (int64_t off = 0; off < SIZE; off++) {
                src_t_->data[off] = source_byte(off);
            }
        }
        // The whole source is reported as allocated data, which lets the block-status test expect
        // one run across several clusters.
        test_node_set_status(src_, 0, SIZE, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    }

    // Release runs from the top down: backends, the filter they sit on, the nodes below it, and
    // last the variants whose drivers those nodes use. Tests that close the filter themselves
    // clear backends_ and filter_ so nothing is released twice.
    void TearDown() override
    {
        for (BlockBackend *blk : backends_) {
            blk_unref(blk);
        }
        if (filter_) {
            bdrv_unref(filter_);
        }
        test_nodes_release({src_, dst_});
        variants_.clear();
        JobKitTest::TearDown();
    }

    // Keeps ownership in variants_ and returns a plain pointer that stays valid until TearDown.
    // The added slots let zero writes, discards, status queries and flushes reach the log as calls
    // of their own.
    TestBlockDriver *make_variant(const char *name)
    {
        variants_.push_back(test_block_driver_make(TEST_DRIVER_PROTOCOL, name));
        TestBlockDriver *t = variants_.back().get();
        test_block_driver_fill_io(t, TEST_IO_PART);
        for (const char *slot : {"bdrv_co_pwrite_zeroes", "bdrv_co_pdiscard",
                                 "bdrv_co_block_status", "bdrv_co_flush"}) {
            EXPECT_TRUE(test_block_driver_fill(t, slot)) << slot;
        }
        return t;
    }

    // The node is opened with discards passed on, so that a discard is seen at the driver.
    static BlockDriverState *node(TestBlockDriver *t, const char *name, const char *filename)
    {
        BlockDriverState *bs = test_node_new(
            t, name, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP,
            test_options({{"size", std::to_string(SIZE).c_str()}, {"filename", filename}}));
        test_node_refresh(bs);
        return bs;
    }

    // Extra options are appended to the fixed ones, which name the two children by node name; they
    // must therefore not repeat one of the four keys.
    static TestOpts filter_options(const TestOpts &extra)
    {
        TestOpts opts = {{"driver", "copy-before-write"},
                         {"node-name", "cbw"},
                         {"file", "src"},
                         {"target", "dst"}};
        opts.insert(opts.end(), extra.begin(), extra.end());
        return opts;
    }

    /* The filter from the options (beside driver, node name, file and target), under a guest. */
    BlockDriverState *open_filter(const TestOpts &extra = {}, int flags = BDRV_O_RDWR)
    {
        filter_ = bdrv_open(nullptr, nullptr, test_options(filter_options(extra)), flags,
                            &error_abort);
        // The guest writes, and shares everything, so that the permissions on the source are
        // decided by the filter and not by this backend. The log is cleared last, to drop the
        // calls made while opening.
        guest_ = backend(filter_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
        test_block_calls_clear();
        return filter_;
    }

    // Remembers the backend for TearDown. A test that releases one early has to empty backends_ as
    // well.
    BlockBackend *backend(BlockDriverState *bs, uint64_t perm)
    {
        backends_.push_back(blk_new_with_bs(bs, perm, BLK_PERM_MASK_ALL, &error_abort));
        return backends_.back();
    }

    CopyBeforeWriteState *state() { return cbw_state(filter_); }

    // Runs synchronously: when it returns, the copy made before the write has ended, failed or
    // timed out. The return value is the guest's result, not the copy's.
    int guest_write(int64_t offset, int64_t bytes, uint8_t fill,
                    BdrvRequestFlags flags = BdrvRequestFlags(0))
    {
        std::vector<uint8_t> buf(bytes, fill);
        return blk_pwrite(guest_, offset, bytes, buf.data(), flags);
    }

    /* A snapshot read through the filter's own operation. */
    int snapshot_read(int64_t offset, int64_t bytes, std::vector<uint8_t> *out)
    {
        // 0xa5 lies outside the source pattern of 0x10 to 0x1f, so bytes the read did not fill
        // cannot pass for source data.
        out->assign(bytes, 0xa5);
        // The result starts at 1, neither success nor a negative errno, so a coroutine body that
        // did not store its result cannot satisfy a check for 0 or for an error.
        int ret = 1;
        test_co_run([&] {
            // The driver operation is called directly, without the block layer's request path
            // around it, so the coroutine has to take the graph read lock itself.
            GRAPH_RDLOCK_GUARD();
            YOVAIOVector yiov;
            struct iovec iov;
            yova_iovec_init_buf(&yiov, &iov, out->data(), bytes);
            ret = filter_->drv->bdrv_co_preadv_snapshot(filter_, offset, bytes, &yiov, 0);
        });
        return ret;
    }

    // Stores the length of the run in pnum and the node that holds the data in file. The mapped
    // offset is dropped because no test checks it.
    int snapshot_status(int64_t offset, int64_t bytes, int64_t *pnum, BlockDriverState **file)
    {
        int ret = 1;
        int64_t map;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = filter_->drv->bdrv_co_snapshot_block_status(filter_, 0, offset, bytes, pnum,
                                                              &map, file);
        });
        return ret;
    }

    // Calls the filter's own discard operation, which gives up part of the snapshot; a guest
    // discard through the backend is a different request and copies first.
    int snapshot_discard(int64_t offset, int64_t bytes)
    {
        int ret = 1;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = filter_->drv->bdrv_co_pdiscard_snapshot(filter_, offset, bytes);
        });
        return ret;
    }

    std::vector<uint8_t> target_bytes(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> data = test_block_driver_data(dst_t_);
        // The target's buffer may be shorter than the range asked for, if nothing was written that
        // far. It is extended with zeros, which differ from the source pattern, so a copy that did
        // not happen fails the comparison and does not read out of bounds.
        data.resize(std::max<size_t>(data.size(), offset + bytes));
        return std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + bytes);
    }

    // What the source held before guest writes, computed from the pattern and not read from the
    // node, so it stays right after the node has been overwritten.
    static std::vector<uint8_t> old_bytes(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> out(bytes);
        for (int64_t i = 0; i < bytes; i++) {
            out[i] = source_byte(offset + i);
        }
        return out;
    }

    // A data write to the target is the sign of a copy in these tests: an empty list means that
    // nothing was copied since the log was last cleared.
    std::vector<std::string> dst_writes() const
    {
        return test_block_driver_calls_starting(dst_t_, "bdrv_co_pwritev_part");
    }

    // Owns the two drivers; src_t_ and dst_t_ point into it.
    std::vector<TestBlockDriverPtr> variants_;
    TestBlockDriver *src_t_ = nullptr, *dst_t_ = nullptr;
    BlockDriverState *src_ = nullptr, *dst_ = nullptr, *filter_ = nullptr;
    BlockBackend *guest_ = nullptr;
    std::vector<BlockBackend *> backends_;
};

/* A coroutine of the main context that runs until fn returns; done() tells. */
class Spawned {
public:
    // Stores the function before the coroutine starts, since the coroutine reaches it through this
    // object. The object must stay in place until the function returns.
    explicit Spawned(std::function<void()> fn) : fn_(std::move(fn))
    {
        Coroutine *co = yova_coroutine_create(
            [](void *opaque) {
                Spawned *s = static_cast<Spawned *>(opaque);
                s->fn_();
                s->done_ = true;
                // Wakes a wait() that is polling the main context, so it looks at done_ again.
                aio_wait_kick();
            },
            this);
        aio_co_enter(yova_get_aio_context(), co);
    }

    // A coroutine still running here would go on to use a destroyed object, so leaving it behind
    // is reported as a test failure.
    ~Spawned() { EXPECT_TRUE(done_) << "a spawned coroutine is still running"; }

    bool done() const { return done_; }
    // Runs the main loop until the function has returned. A test opens the gates that hold the
    // coroutine first, or the wait cannot end.
    void wait()
    {
        test_job_wait([this] { return done_; }, "Spawned::wait");
    }

private:
    std::function<void()> fn_;
    bool done_ = false;
};

/* ---- Opening ---- */

TEST_F(CopyBeforeWrite, options_give_the_error_policy_and_time_out_with_their_defaults)
{
    // The option is in seconds and the state in nanoseconds: 7 becomes 7000000000, and the default
    // of 180 seconds becomes 180000000000. An explicit 0 stays 0 and is not replaced by the
    // default.
    const struct {
        TestOpts extra;
        OnCbwError policy;
        uint64_t timeout_ns;
    } cases[] = {
        {{}, ON_CBW_ERROR_BREAK_SNAPSHOT, 180000000000ULL},
        {{{"cbw-timeout", "0"}}, ON_CBW_ERROR_BREAK_SNAPSHOT, 0},
        {{{"on-cbw-error", "break-guest-write"}, {"cbw-timeout", "7"}},
         ON_CBW_ERROR_BREAK_GUEST_WRITE,
         7000000000ULL},
    };
    for (const auto &c : cases) {
        open_filter(c.extra);
        EXPECT_EQ(state()->on_cbw_error, c.policy);
        EXPECT_EQ(state()->copy_timeout_ns, c.timeout_ns);
        EXPECT_EQ(block_copy_cluster_size(state()->bcs), CLUSTER);
        // The filter is closed on each turn, because the next one opens a node with the same name
        // "cbw" over the same children.
        blk_unref(guest_);
        backends_.clear();
        bdrv_unref(filter_);
        filter_ = nullptr;
        test_main_loop_settle();
    }
}

TEST_F(CopyBeforeWrite, open_takes_its_keys_and_denies_exactly_the_clusters_outside_the_bitmap)
{
    BdrvDirtyBitmap *selection = bdrv_create_dirty_bitmap(src_, CLUSTER, "sel", &error_abort);
    // Selects clusters 2 and 3, bytes 131072 to 262143. The snapshot covers these alone, and the
    // denied bitmap has to be their exact complement.
    bdrv_set_dirty_bitmap(selection, 2 * CLUSTER, 2 * CLUSTER);

    YDict *options = test_options({{"file", "src"},
                                   {"target", "dst"},
                                   {"bitmap.node", "src"},
                                   {"bitmap.name", "sel"},
                                   {"on-cbw-error", "break-snapshot"},
                                   {"cbw-timeout", "5"},
                                   {"min-cluster-size", "65536"}});
    // Opened through the driver directly, so that the options left in the node are those the
    // driver did not take, without the changes a full bdrv_open makes.
    filter_ = bdrv_new_open_driver_opts(bdrv_find_format("copy-before-write"), "cbw", options,
                                        BDRV_O_RDWR, &error_abort);
    for (const YDictEntry *e = ydict_first(filter_->options); e;
         e = ydict_next(filter_->options, e)) {
        std::string key = ydict_entry_key(e);
        // rfind with position 0 matches at the start alone, so this refuses both "bitmap.node" and
        // "bitmap.name" in one check.
        EXPECT_NE(key.rfind("bitmap", 0), 0u) << key;
        for (const char *gone : {"on-cbw-error", "cbw-timeout", "min-cluster-size", "driver"}) {
            EXPECT_NE(key, gone);
        }
    }

    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        EXPECT_EQ(bdrv_getlength(filter_), SIZE);
    }
    bdrv_refresh_filename(filter_);
    // The filter goes by the source's file name, since its data is the source's.
    EXPECT_STREQ(filter_->exact_filename, src_->filename);
    // Unchanged-data is the filter's own addition, as the source does not offer it;
    // force-unit-access comes from the source, and the source's no-fallback is masked out. The
    // registered-buffer flag is left out of the comparison.
    EXPECT_EQ(filter_->supported_write_flags & ~BDRV_REQ_REGISTERED_BUF,
              unsigned(BDRV_REQ_UNCHANGED_DATA | BDRV_REQ_FORCE_UNIT_ACCESS));
    // For zero writes no-fallback and unmap do pass through; the compressed flag the source offers
    // does not.
    EXPECT_EQ(filter_->supported_zero_flags,
              unsigned(BDRV_REQ_UNCHANGED_DATA | BDRV_REQ_FORCE_UNIT_ACCESS |
                       BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK));

    // Of the sixteen clusters, fourteen are denied. Nothing has been copied yet, so the copied
    // bitmap is still empty.
    for (int64_t c = 0; c < SIZE / CLUSTER; c++) {
        EXPECT_EQ(bdrv_dirty_bitmap_get(state()->denied_bitmap, c * CLUSTER), c != 2 && c != 3)
            << "cluster " << c;
    }
    EXPECT_EQ(bdrv_get_dirty_count(state()->copied_bitmap), 0);
    bdrv_release_dirty_bitmap(selection);
}

TEST_F(CopyBeforeWrite, without_a_bitmap_no_cluster_is_denied)
{
    open_filter();
    EXPECT_EQ(bdrv_get_dirty_count(state()->denied_bitmap), 0);
    // With no selection the whole source is still to be copied, so the count in the block-copy
    // bitmap equals the node's size in bytes.
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(state()->bcs)), SIZE);
}

/* The visitor's own words for options it refuses. */
std::string visitor_error(const TestOpts &opts)
{
    YDict *d = test_options(opts);
    // The cases leave out the driver key because they go straight to the driver's open; the
    // visitor needs it to choose the branch of options to check.
    ydict_put_str(d, "driver", "copy-before-write");
    Error *err = nullptr;
    BlockdevOptions *parsed = nullptr;
    // The visitor can be refused at creation, with the reason already in err, so the visit runs
    // only if there is one. Either way err holds the text to return, and it is empty if the
    // options were accepted.
    Visitor *v = yobject_input_visitor_new_flat_confused(d, &err);
    if (v) {
        visit_type_BlockdevOptions(v, nullptr, &parsed, &err);
        visit_free(v);
    }
    yapi_free_BlockdevOptions(parsed);
    ydict_unref(d);
    std::string text = err ? error_get_pretty(err) : "";
    error_free(err);
    return text;
}

TEST_F(CopyBeforeWrite, refused_options_fail_with_einval_and_their_reason)
{
    const struct {
        const char *name;
        TestOpts opts;
        std::string message; /* empty: any */
    } cases[] = {
        {"a value the visitor refuses",
         {{"file", "src"}, {"target", "dst"}, {"on-cbw-error", "break-everything"}},
         visitor_error(
             {{"file", "src"}, {"target", "dst"}, {"on-cbw-error", "break-everything"}})},
        {"no target", {{"file", "src"}}, visitor_error({{"file", "src"}})},
        {"an unknown bitmap",
         {{"file", "src"}, {"target", "dst"}, {"bitmap.node", "src"}, {"bitmap.name", "nope"}},
         "Dirty bitmap 'nope' not found"},
        {"a refused block-copy state",
         {{"file", "src"}, {"target", "dst"}, {"min-cluster-size", "3"}},
         "Cannot create block-copy-state: min-cluster-size needs to be a power of 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // visitor_error returns an empty string for options the visitor accepts, so this catches a
        // case that no longer is an error.
        EXPECT_NE(c.message, "");
        BlockDriverState *bs = bdrv_new();
        YDict *options = test_options(c.opts);
        Error *err = nullptr;
        // Opens on a bare node made by the test, which keeps the node in its hands after the
        // failure and gives the driver's error text without additions from the layers above.
        int ret = bdrv_open_driver(bs, bdrv_find_format("copy-before-write"), nullptr, options,
                                   BDRV_O_RDWR, &err);
        EXPECT_EQ(ret, -EINVAL);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(error_get_pretty(err), c.message);
        error_free(err);
        ydict_unref(options);
        bdrv_unref(bs);
        // Lets work deferred by the failed open finish before the reference counts are read.
        test_main_loop_settle();
        /* Nothing of the failed open holds the children. */
        EXPECT_EQ(src_->refcnt, 1);
        // One reference is the fixture's own. A higher count would mean the failed open kept a
        // child attached.
        EXPECT_EQ(dst_->refcnt, 1);
    }
}

/* ---- Permissions ---- */

TEST_F(CopyBeforeWrite, the_target_is_written_and_the_served_source_keeps_still)
{
    // Opened without a guest, unlike open_filter(), since the permissions before and after a
    // parent arrives are compared.
    filter_ = bdrv_open(nullptr, nullptr, test_options(filter_options({})), BDRV_O_RDWR,
                        &error_abort);
    BdrvChild *target = state()->target;
    EXPECT_EQ(target->perm, uint64_t(BLK_PERM_WRITE));
    // The filter lets others do anything with the target but resize it.
    EXPECT_EQ(target->shared_perm, uint64_t(BLK_PERM_MASK_ALL & ~BLK_PERM_RESIZE));
    /* No parent yet: the source is shared for writing. */
    EXPECT_TRUE(filter_->file->shared_perm & BLK_PERM_WRITE);

    guest_ = backend(filter_, BLK_PERM_READ_CONSISTENT);
    // The guest here just reads, and the filter passes that on: it takes no write permission on
    // the source for itself.
    EXPECT_EQ(filter_->file->perm & (BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE),
              uint64_t(BLK_PERM_READ_CONSISTENT));
    // Once a parent is attached, no other user may write to or resize the source below the filter,
    // because such a write would skip the copy and change the snapshot unseen.
    EXPECT_EQ(filter_->file->shared_perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE), 0u);

    Error *err = nullptr;
    // A second writer straight on the source has to be turned away, with a message that names the
    // node and the permission in conflict.
    BlockBackend *other = blk_new_with_bs(src_, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &err);
    EXPECT_EQ(other, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(error_get_pretty(err), HasSubstr("Permission conflict on node 'src'"));
    EXPECT_THAT(error_get_pretty(err), HasSubstr("'write'"));
    error_free(err);
}

TEST_F(CopyBeforeWrite, discarding_the_source_takes_write_on_it)
{
    filter_ = bdrv_open(nullptr, nullptr, test_options(filter_options({})),
                        BDRV_O_RDWR | BDRV_O_DISCARD_SOURCE, &error_abort);
    EXPECT_TRUE(state()->discard_source);
    // The guest does not ask to write, so the write permission seen on the source below comes from
    // the discard flag.
    guest_ = backend(filter_, BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(filter_->file->perm & (BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE),
              uint64_t(BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE));
}

/* ---- Guest requests ---- */

TEST_F(CopyBeforeWrite, a_one_byte_write_copies_its_whole_cluster_first_and_once)
{
    open_filter();
    // Byte 100 of cluster 3 is offset 196708. The copy takes the whole cluster, 196608 for 65536
    // bytes, while the guest's own write stays one byte long.
    ASSERT_EQ(guest_write(3 * CLUSTER + 100, 1, 0xee), 0);

    std::vector<std::string> log = test_block_calls();
    // A call that is not in the log gives the log's size. Checking the last call against the size
    // is therefore enough: if the read or the copy were missing, its index would not be below the
    // next one.
    auto at = [&](const std::string &call) {
        return std::find(log.begin(), log.end(), call) - log.begin();
    };
    size_t read = at("cbw-src.bdrv_co_preadv_part(src, 196608, 65536, 0, 1, 0x0)");
    size_t copy = at("cbw-dst.bdrv_co_pwritev_part(dst, 196608, 65536, 0, 1, 0x0)");
    size_t write = at("cbw-src.bdrv_co_pwritev_part(src, 196708, 1, 0, 1, 0x0)");
    ASSERT_LT(write, log.size()) << testing::PrintToString(log);
    EXPECT_LT(read, copy);
    EXPECT_LT(copy, write);
    EXPECT_EQ(target_bytes(3 * CLUSTER, CLUSTER), old_bytes(3 * CLUSTER, CLUSTER));
    EXPECT_TRUE(bdrv_dirty_bitmap_get(state()->copied_bitmap, 3 * CLUSTER));

    test_block_calls_clear();
    // The same cluster again, at other bytes. It has been copied, and a second copy would
    // overwrite the old data in the target with the guest's 0xee.
    ASSERT_EQ(guest_write(3 * CLUSTER + 5000, 100, 0xef), 0);
    EXPECT_THAT(dst_writes(), IsEmpty());
    EXPECT_EQ(target_bytes(3 * CLUSTER, CLUSTER), old_bytes(3 * CLUSTER, CLUSTER));
}

TEST_F(CopyBeforeWrite, a_write_over_a_cluster_a_backup_is_copying_waits_for_that_copy)
{
    open_filter();
    // The closed gate parks the backup's write at the target, which freezes the copy halfway: the
    // source has been read, the target is not written.
    test_block_driver_close_gate(dst_t_, "bdrv_co_pwritev_part");
    BlockCopyCallState *backup =
        block_copy_async(state()->bcs, 5 * CLUSTER, CLUSTER, 1, 0, nullptr, nullptr);
    settle();
    ASSERT_EQ(test_block_driver_parked(dst_t_, "bdrv_co_pwritev_part"), 1u);
    /* The cluster is no longer to copy, but its copy is not in the target yet. */
    EXPECT_FALSE(bdrv_dirty_bitmap_get(block_copy_dirty_bitmap(state()->bcs), 5 * CLUSTER));

    // The guest write finds nothing left to copy in cluster 5 but must not go on yet: if the copy
    // then failed, the old data would already be lost.
    Spawned write([&] {
        std::vector<uint8_t> buf(4096, 0xee);
        EXPECT_EQ(blk_co_pwrite(guest_, 5 * CLUSTER, 4096, buf.data(), BdrvRequestFlags(0)), 0);
    });
    settle();
    EXPECT_FALSE(write.done());
    EXPECT_THAT(test_block_driver_calls_starting(src_t_, "bdrv_co_pwritev_part"), IsEmpty());

    test_block_driver_open_gate(dst_t_, "bdrv_co_pwritev_part");
    write.wait();
    // The write can finish before the call as a whole is marked finished, so the call is waited
    // for separately before it is asked for its result and freed.
    test_job_wait([&] { return block_copy_call_finished(backup); }, "the backup call");
    EXPECT_TRUE(block_copy_call_succeeded(backup));
    block_copy_call_free(backup);
    EXPECT_EQ(target_bytes(5 * CLUSTER, CLUSTER), old_bytes(5 * CLUSTER, CLUSTER));
    // The backup's write is the single one at the target; the guest write waited for it and made
    // no copy of its own.
    EXPECT_EQ(dst_writes().size(), 1u);
}

TEST_F(CopyBeforeWrite, zero_writes_and_discards_copy_first_and_unchanged_writes_never)
{
    // Discards reach the source only if the filter node was opened to pass them on, hence the
    // option.
    open_filter({{"discard", "unmap"}});
    const struct {
        const char *name;
        std::function<int(BlockBackend *)> request;
        const char *source_call; /* what reaches the source */
        bool copies;
    } cases[] = {
        {"zero write",
         [](BlockBackend *blk) {
             return blk_pwrite_zeroes(blk, 1 * CLUSTER, 4096, BdrvRequestFlags(0));
         },
         "cbw-src.bdrv_co_pwrite_zeroes(src, 65536, 4096, 0x0)", true},
        {"discard",
         [](BlockBackend *blk) {
             return blk_pdiscard(blk, 2 * CLUSTER, CLUSTER, BdrvRequestFlags(0));
         },
         "cbw-src.bdrv_co_pdiscard(src, 131072, 65536)", true},
        {"unchanged write",
         [](BlockBackend *blk) {
             // The buffer holds what the source already has in cluster 4, as the flag promises.
             // The filter relies on that promise and makes no copy; the source receives the write
             // without the flag.
             std::vector<uint8_t> buf(4096, source_byte(4 * CLUSTER));
             return blk_pwrite(blk, 4 * CLUSTER, 4096, buf.data(), BDRV_REQ_UNCHANGED_DATA);
         },
         "cbw-src.bdrv_co_pwritev_part(src, 262144, 4096, 0, 1, 0x0)", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a cluster of its own (1, 2 and 4), so an earlier copy cannot hide a
        // missing one, and the log starts empty.
        test_block_calls_clear();
        ASSERT_EQ(c.request(guest_), 0);
        std::vector<std::string> log = test_block_calls();
        auto source = std::find(log.begin(), log.end(), c.source_call);
        ASSERT_NE(source, log.end()) << testing::PrintToString(log);
        auto copy = std::find_if(log.begin(), log.end(), [](const std::string &call) {
            return call.rfind("cbw-dst.bdrv_co_pwritev_part", 0) == 0;
        });
        if (c.copies) {
            // A missing copy is log.end(), which is not before the source call, so this checks
            // both that a copy was made and that it came first.
            EXPECT_LT(copy, source);
        } else {
            EXPECT_EQ(copy, log.end());
        }
    }
}

TEST_F(CopyBeforeWrite, reads_and_flushes_go_straight_to_the_source)
{
    open_filter();
    std::vector<uint8_t> buf(CLUSTER);
    ASSERT_EQ(blk_pread(guest_, 5 * CLUSTER, CLUSTER, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, old_bytes(5 * CLUSTER, CLUSTER));
    ASSERT_EQ(blk_flush(guest_), 0);
    EXPECT_THAT(test_block_driver_calls_starting(src_t_, "bdrv_co_flush"),
                ElementsAre("bdrv_co_flush(src)"));
    EXPECT_THAT(test_block_driver_calls_starting(dst_t_, "bdrv_co_p"), IsEmpty());
    // Reading does not mark anything as copied; the cluster still has to be saved when it is first
    // written.
    EXPECT_EQ(bdrv_get_dirty_count(state()->copied_bitmap), 0);
}

TEST_F(CopyBeforeWrite, a_failing_target_under_break_guest_write_fails_the_write_only)
{
    open_filter({{"on-cbw-error", "break-guest-write"}});
    test_block_driver_fail(dst_t_, "bdrv_co_pwritev_part", EIO);
    // Under this policy the guest pays for the failure: its write ends with the copy's error and
    // does not reach the source, so the old data is still there to be read.
    EXPECT_EQ(guest_write(CLUSTER, 4096, 0xee), -EIO);
    EXPECT_THAT(test_block_driver_calls_starting(src_t_, "bdrv_co_pwritev_part"), IsEmpty());
    std::vector<uint8_t> data = test_block_driver_data(src_t_);
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + CLUSTER, data.begin() + 2 * CLUSTER),
              old_bytes(CLUSTER, CLUSTER));
    EXPECT_EQ(state()->snapshot_failure, 0);

    /* The snapshot is intact: the next write copies as before. */
    test_block_driver_fail(dst_t_, "bdrv_co_pwritev_part", 0);
    // The failed attempt must leave the cluster marked as still to be copied, or this write would
    // go through and the old data would be lost.
    EXPECT_EQ(guest_write(CLUSTER, 4096, 0xee), 0);
    EXPECT_EQ(target_bytes(CLUSTER, CLUSTER), old_bytes(CLUSTER, CLUSTER));
}

TEST_F(CopyBeforeWrite, a_failing_target_under_break_snapshot_breaks_the_snapshot_for_good)
{
    open_filter();
    test_block_driver_fail(dst_t_, "bdrv_co_pwritev_part", EIO);
    // The opposite choice: the guest's write succeeds although the copy failed, and the error is
    // kept in snapshot_failure.
    EXPECT_EQ(guest_write(CLUSTER, 4096, 0xee), 0);
    EXPECT_EQ(state()->snapshot_failure, -EIO);
    // The target works again from here on, so the refusals that follow come from the stored
    // failure and not from new errors.
    test_block_driver_fail(dst_t_, "bdrv_co_pwritev_part", 0);

    std::vector<uint8_t> out;
    // Cluster 6 was not touched by the failed copy, yet it is refused too: the failure applies to
    // the whole snapshot, not to one cluster.
    EXPECT_EQ(snapshot_read(6 * CLUSTER, CLUSTER, &out), -EACCES);
    int64_t pnum;
    BlockDriverState *file;
    EXPECT_EQ(snapshot_status(6 * CLUSTER, CLUSTER, &pnum, &file), -EACCES);

    test_block_calls_clear();
    // With the snapshot gone there is nothing to protect, so guest writes go straight to the
    // source.
    EXPECT_EQ(guest_write(7 * CLUSTER, 4096, 0xef), 0);
    EXPECT_THAT(dst_writes(), IsEmpty());

    /* A backup sharing the state fails with the stored error. */
    int ret = 1;
    test_co_run([&] {
        // Snapshot access answers -EACCES, while block copy reports the first error itself, so a
        // backup job can show the real cause.
        ret = block_copy(state()->bcs, 8 * CLUSTER, CLUSTER, true, 0, nullptr, nullptr);
    });
    EXPECT_EQ(ret, -EIO);
}

TEST_F(CopyBeforeWrite, a_copy_past_its_time_out_breaks_the_snapshot_and_close_waits_for_it)
{
    open_filter({{"cbw-timeout", "1"}});
    test_block_driver_close_gate(dst_t_, "bdrv_co_pwritev_part");
    // The copy is held at the gate, so this returns after the one-second limit has passed, and
    // with success because the policy is to break the snapshot.
    EXPECT_EQ(guest_write(CLUSTER, 4096, 0xee), 0);
    EXPECT_EQ(state()->snapshot_failure, -ETIMEDOUT);
    EXPECT_EQ(test_block_driver_parked(dst_t_, "bdrv_co_pwritev_part"), 1u);
    /* The guest write went on without the copy. */
    EXPECT_EQ(test_block_driver_calls_starting(src_t_, "bdrv_co_pwritev_part").size(), 1u);

    /* Closing waits for the copy; the gate opens while it waits. */
    aio_bh_schedule_oneshot_full(
        yova_get_aio_context(),
        [](void *opaque) {
            // Runs from the main loop, which turns while the close below is waiting. Opening the
            // gate before the close would let the copy end early and not show that the close
            // waits.
            test_block_driver_open_gate(static_cast<TestBlockDriver *>(opaque),
                                        "bdrv_co_pwritev_part");
        },
        dst_t_, "cbw-test-open-gate");
    blk_unref(guest_);
    backends_.clear();
    // The parked copy still uses the filter's state and its children, so closing must not finish
    // before the copy has.
    bdrv_unref(filter_);
    filter_ = nullptr;
    EXPECT_EQ(test_block_driver_parked(dst_t_, "bdrv_co_pwritev_part"), 0u);
    // The late copy still wrote the old data: it had read the source before the guest write was
    // let through.
    EXPECT_EQ(target_bytes(CLUSTER, CLUSTER), old_bytes(CLUSTER, CLUSTER));
}

/* ---- Snapshot access ---- */

TEST_F(CopyBeforeWrite, a_snapshot_read_holds_a_guest_write_until_it_has_read_the_source)
{
    open_filter();
    /* The guest write's copy gets as far as the target and waits there. */
    test_block_driver_close_gate(dst_t_, "bdrv_co_pwritev_part");
    Spawned write([&] {
        std::vector<uint8_t> buf(4096, 0xee);
        EXPECT_EQ(blk_co_pwrite(guest_, 2 * CLUSTER, 4096, buf.data(), BdrvRequestFlags(0)), 0);
    });
    settle();
    // The copy has read the source by now, so closing the source's read gate afterwards holds the
    // snapshot read and not the copy.
    ASSERT_EQ(test_block_driver_parked(dst_t_, "bdrv_co_pwritev_part"), 1u);

    /* The cluster is not copied yet: the read registers and reads the source. */
    test_block_driver_close_gate(src_t_, "bdrv_co_preadv_part");
    std::vector<uint8_t> out(CLUSTER, 0xa5);
    // The read runs beside the write, so it needs its own coroutine and its own graph read lock;
    // snapshot_read() would block the test until it is done.
    Spawned read([&] {
        GRAPH_RDLOCK_GUARD();
        YOVAIOVector yiov;
        struct iovec iov;
        yova_iovec_init_buf(&yiov, &iov, out.data(), CLUSTER);
        EXPECT_EQ(
            filter_->drv->bdrv_co_preadv_snapshot(filter_, 2 * CLUSTER, CLUSTER, &yiov, 0), 0);
    });
    settle();
    ASSERT_EQ(test_block_driver_parked(src_t_, "bdrv_co_preadv_part"), 1u);

    /* The copy ends; the guest write now waits for the read. */
    test_block_driver_open_gate(dst_t_, "bdrv_co_pwritev_part");
    settle();
    // The cluster counts as copied from here on, but this reader chose the source before that.
    // Letting the guest write through now would hand the reader new data.
    EXPECT_TRUE(bdrv_dirty_bitmap_get(state()->copied_bitmap, 2 * CLUSTER));
    EXPECT_FALSE(write.done());
    EXPECT_THAT(test_block_driver_calls_starting(src_t_, "bdrv_co_pwritev_part"), IsEmpty());

    test_block_driver_open_gate(src_t_, "bdrv_co_preadv_part");
    read.wait();
    // With the source read done its range is released, which lets the waiting guest write go on.
    write.wait();
    EXPECT_EQ(out, old_bytes(2 * CLUSTER, CLUSTER));
    std::vector<std::string> log = test_block_calls();
    auto copy_read = std::find(log.begin(), log.end(),
                               "cbw-src.bdrv_co_preadv_part(src, 131072, 65536, 0, 1, 0x0)");
    auto guest = std::find(log.begin(), log.end(),
                           "cbw-src.bdrv_co_pwritev_part(src, 131072, 4096, 0, 1, 0x0)");
    ASSERT_NE(guest, log.end());
    // The copy's read and the snapshot's read are logged as the same string, so the search starts
    // one past the first to find the second.
    EXPECT_LT(std::find(copy_read + 1, log.end(),
                        "cbw-src.bdrv_co_preadv_part(src, 131072, 65536, 0, 1, 0x0)"),
              guest)
        << "the snapshot read's own source read comes before the guest write";

    /* From now on the cluster comes from the target. */
    test_block_calls_clear();
    // The guest has overwritten the start of the cluster in the source, so the old bytes can come
    // from the target alone, and the log must show no source read.
    EXPECT_EQ(snapshot_read(2 * CLUSTER, CLUSTER, &out), 0);
    EXPECT_EQ(out, old_bytes(2 * CLUSTER, CLUSTER));
    EXPECT_THAT(test_block_driver_calls_starting(dst_t_, "bdrv_co_preadv_part"),
                ElementsAre("bdrv_co_preadv_part(dst, 131072, 65536, 0, 1, 0x0)"));
    EXPECT_THAT(test_block_driver_calls_starting(src_t_, "bdrv_co_preadv_part"), IsEmpty());
}

TEST_F(CopyBeforeWrite, overlapping_snapshot_reads_of_the_source_run_one_after_the_other)
{
    open_filter();
    test_block_driver_close_gate(src_t_, "bdrv_co_preadv_part");
    std::vector<uint8_t> first(2 * CLUSTER), second(2 * CLUSTER);
    // Returns a body for Spawned. It captures the offset and the pointer by value, as the outer
    // function's arguments are gone by the time a parked coroutine continues.
    auto reader = [&](int64_t offset, std::vector<uint8_t> *out) {
        return [this, offset, out] {
            GRAPH_RDLOCK_GUARD();
            YOVAIOVector yiov;
            struct iovec iov;
            yova_iovec_init_buf(&yiov, &iov, out->data(), out->size());
            EXPECT_EQ(
                filter_->drv->bdrv_co_preadv_snapshot(filter_, offset, out->size(), &yiov, 0),
                0);
        };
    };
    // The ranges are clusters 2 to 3 and 3 to 4, so they share cluster 3 and the later one has to
    // wait.
    Spawned a(reader(2 * CLUSTER, &first));
    Spawned b(reader(3 * CLUSTER, &second));
    settle();
    /* The second waits for the first instead of reading. */
    EXPECT_EQ(test_block_driver_parked(src_t_, "bdrv_co_preadv_part"), 1u);
    test_block_driver_open_gate(src_t_, "bdrv_co_preadv_part");
    a.wait();
    b.wait();
    EXPECT_EQ(first, old_bytes(2 * CLUSTER, 2 * CLUSTER));
    EXPECT_EQ(second, old_bytes(3 * CLUSTER, 2 * CLUSTER));
    // Both reads reach the source whole, in the order they were started; neither is cut down to
    // the part that does not overlap.
    EXPECT_THAT(test_block_driver_calls_starting(src_t_, "bdrv_co_preadv_part"),
                ElementsAre("bdrv_co_preadv_part(src, 131072, 131072, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(src, 196608, 131072, 0, 1, 0x0)"));
}

TEST_F(CopyBeforeWrite, snapshot_block_status_answers_from_the_target_or_the_source_chain)
{
    open_filter();
    // Copies cluster 1 alone, which makes the border between target and source fall at cluster 2.
    ASSERT_EQ(guest_write(CLUSTER, 4096, 0xee), 0);

    int64_t pnum = 0;
    BlockDriverState *file = nullptr;
    // Four clusters are asked for but one is reported: the answer stops where the data changes
    // from the target to the source.
    int ret = snapshot_status(CLUSTER, 4 * CLUSTER, &pnum, &file);
    EXPECT_TRUE(ret & BDRV_BLOCK_DATA) << ret;
    EXPECT_EQ(pnum, CLUSTER);
    EXPECT_EQ(file, dst_);

    // Clusters 2 to 5 are all uncopied, so one answer covers the full range and names the source.
    ret = snapshot_status(2 * CLUSTER, 4 * CLUSTER, &pnum, &file);
    EXPECT_TRUE(ret & BDRV_BLOCK_DATA) << ret;
    EXPECT_EQ(pnum, 4 * CLUSTER);
    EXPECT_EQ(file, src_);

    /* A copied piece the target does not hold allocated is answered as the target says. */
    ASSERT_EQ(guest_write(9 * CLUSTER, 4096, 0xee), 0);
    // Overrides what the target reports for the copied cluster, to tell an answer taken from the
    // target from one assumed because a copy was made.
    test_node_set_status(dst_, 9 * CLUSTER, CLUSTER, 0);
    ret = snapshot_status(9 * CLUSTER, CLUSTER, &pnum, &file);
    ASSERT_GE(ret, 0);
    EXPECT_EQ(ret & BDRV_BLOCK_ALLOCATED, 0) << ret;
    EXPECT_EQ(pnum, CLUSTER);

    ASSERT_EQ(snapshot_discard(6 * CLUSTER, CLUSTER), 0);
    // Cluster 5 is still readable, but the range also includes the discarded cluster 6, and one
    // denied cluster refuses the whole query.
    EXPECT_EQ(snapshot_status(5 * CLUSTER, 2 * CLUSTER, &pnum, &file), -EACCES);
}

TEST_F(CopyBeforeWrite, snapshot_discards_deny_whole_clusters_only)
{
    open_filter();
    // The start is rounded up and the end down to clusters. For 32768 + 196608 the end is 229376,
    // so the range shrinks to 65536 up to 196608, clusters 1 and 2. For 32768 + 65536 both ends
    // become 65536 and nothing is left.
    const struct {
        int64_t offset, bytes;
        int64_t first, count; /* the clusters denied; count 0: none */
    } cases[] = {
        {100, 1000, 0, 0},
        {CLUSTER / 2, CLUSTER, 0, 0},
        {CLUSTER / 2, 3 * CLUSTER, 1, 2},
        {8 * CLUSTER, 2 * CLUSTER, 8, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.bytes);
        test_block_calls_clear();
        // The cases share one filter and denied clusters add up, so a case that should deny
        // nothing is compared with the count just before it.
        int64_t denied_before = bdrv_get_dirty_count(state()->denied_bitmap);
        // A discard too small to hold a whole cluster is still a success; it has no effect.
        EXPECT_EQ(snapshot_discard(c.offset, c.bytes), 0);
        std::vector<std::string> discards =
            test_block_driver_calls_starting(dst_t_, "bdrv_co_pdiscard");
        if (!c.count) {
            EXPECT_THAT(discards, IsEmpty());
            EXPECT_EQ(bdrv_get_dirty_count(state()->denied_bitmap), denied_before);
            continue;
        }
        EXPECT_THAT(discards,
                    ElementsAre(string_printf("bdrv_co_pdiscard(dst, %" PRId64 ", %" PRId64 ")",
                                              c.first * CLUSTER, c.count * CLUSTER)));
        for (int64_t i = c.first; i < c.first + c.count; i++) {
            EXPECT_TRUE(bdrv_dirty_bitmap_get(state()->denied_bitmap, i * CLUSTER));
            // Denied clusters are also taken off the list of those to copy, so neither a guest
            // write nor a backup spends a copy on them.
            EXPECT_FALSE(
                bdrv_dirty_bitmap_get(block_copy_dirty_bitmap(state()->bcs), i * CLUSTER));
        }
    }

    std::vector<uint8_t> out;
    // The third case denied cluster 2. Cluster 0 was touched by partial discards alone and stays
    // readable.
    EXPECT_EQ(snapshot_read(2 * CLUSTER, CLUSTER, &out), -EACCES);
    EXPECT_EQ(snapshot_read(0, CLUSTER, &out), 0);
    test_block_calls_clear();
    // The snapshot no longer needs cluster 2, so the guest's write to it is not preceded by a
    // copy.
    EXPECT_EQ(guest_write(2 * CLUSTER, 4096, 0xee), 0);
    EXPECT_THAT(dst_writes(), IsEmpty());
}

/* ---- Appending and dropping ---- */

TEST_F(CopyBeforeWrite, append_inserts_the_filter_with_its_options_and_drop_takes_it_out)
{
    // A guest on the source before the filter exists: it has to be moved onto the filter by the
    // append and back to the source by the drop, without being reopened.
    BlockBackend *blk = backend(src_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    const struct {
        bool discard_source;
        OnCbwError policy;
    } cases[] = {
        {false, ON_CBW_ERROR_BREAK_SNAPSHOT},
        {true, ON_CBW_ERROR_BREAK_GUEST_WRITE},
    };
    for (const auto &c : cases) {
        BlockCopyState *bcs = nullptr;
        // The minimum of 131072 is above the target's 65536, so it decides the cluster size
        // checked below.
        BlockDriverState *bs = bdrv_cbw_append(src_, dst_, "cbw", c.discard_source, 131072,
                                               &bcs, c.policy, &error_abort);
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(blk_bs(blk), bs);
        EXPECT_STREQ(bdrv_get_node_name(bs), "cbw");
        EXPECT_STREQ(bs->drv->format_name, "copy-before-write");
        CopyBeforeWriteState *s = cbw_state(bs);
        // The state handed to the caller is the filter's own and not a copy, so a job using it
        // shares the bitmaps with the guest's writes.
        EXPECT_EQ(bcs, s->bcs);
        EXPECT_EQ(block_copy_cluster_size(bcs), 131072);
        EXPECT_EQ(s->on_cbw_error, c.policy);
        EXPECT_EQ(s->copy_timeout_ns, CBW_DEFAULT_TIMEOUT_NS);
        EXPECT_EQ(s->discard_source, c.discard_source);
        // The choice is kept in two places, in the filter's state and as an open flag of the node,
        // and both have to agree.
        EXPECT_EQ(!!(bs->open_flags & BDRV_O_DISCARD_SOURCE), c.discard_source);
        EXPECT_EQ(bs->file->bs, src_);
        EXPECT_EQ(s->target->bs, dst_);

        bdrv_cbw_drop(bs);
        // Pending work from the drop is finished first, because the name "cbw" has to be free for
        // the next turn.
        test_main_loop_settle();
        EXPECT_EQ(blk_bs(blk), src_);
        EXPECT_EQ(bdrv_find_node("cbw"), nullptr);
    }
}

TEST_F(CopyBeforeWrite, append_refuses_a_minimum_cluster_size_beyond_the_signed_range)
{
    BlockBackend *blk = backend(src_, BLK_PERM_READ_CONSISTENT);
    BlockCopyState *bcs = nullptr;
    Error *err = nullptr;
    // The value is 2 to the power 63, one more than a signed 64-bit integer can hold, so it is a
    // valid power of two and is refused for its range alone.
    EXPECT_EQ(bdrv_cbw_append(src_, dst_, "cbw", false, 9223372036854775808ULL, &bcs,
                              ON_CBW_ERROR_BREAK_SNAPSHOT, &err),
              nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err),
                 "min-cluster-size too large: 9223372036854775808 > 9223372036854775807");
    error_free(err);
    EXPECT_EQ(bcs, nullptr);
    // The refusal must leave the graph as it was: the backend still on the source, and no node by
    // the filter's name.
    EXPECT_EQ(blk_bs(blk), src_);
    EXPECT_EQ(bdrv_find_node("cbw"), nullptr);
}

/* ---- Data check ---- */

class CopyBeforeWriteData : public JobKitTest {};

/*
 * Reads the whole node through blk into the raw file at path, a piece
 * per turn of the main loop, in a coroutine; done() tells.
 */
class SnapshotReader {
public:
    SnapshotReader(BlockBackend *blk, const std::string &path) : blk_(blk)
    {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0) << path;
        // The coroutine is stored before it is entered, because the bottom half that resumes it
        // finds it through co_.
        co_ = yova_coroutine_create(run, this);
        aio_co_enter(yova_get_aio_context(), co_);
    }

    // Closes the file the coroutine writes to, so wait() has to have returned before the reader is
    // destroyed.
    ~SnapshotReader() { close(fd_); }

    void wait()
    {
        test_job_wait([this] { return done_; }, "SnapshotReader::wait");
    }
    int error() const { return error_; }

private:
    static void run(void *opaque)
    {
        SnapshotReader *r = static_cast<SnapshotReader *>(opaque);
        int64_t size = blk_co_getlength(r->blk_);
        std::vector<uint8_t> buf(MiB);
        // Reads and writes full pieces of 1 MiB, so the node's size has to be a multiple of that.
        // The first error ends the loop and is the one kept.
        for (int64_t offset = 0; offset < size && !r->error_; offset += MiB) {
            int ret = blk_co_pread(r->blk_, offset, MiB, buf.data(), BdrvRequestFlags(0));
            // A short write to the file counts as a failure too and is recorded as -EIO; a failed
            // read keeps its own error.
            if (ret < 0 || pwrite(r->fd_, buf.data(), MiB, offset) != MiB) {
                r->error_ = ret < 0 ? ret : -EIO;
            }
            // Scheduled before the yield so that something resumes the coroutine. The bottom half
            // runs in the same main loop, hence not until the yield has given control back, and
            // guest writes get a turn between two pieces.
            aio_bh_schedule_oneshot_full(
                yova_get_aio_context(),
                [](void *o) {
                    aio_co_enter(yova_get_aio_context(), static_cast<SnapshotReader *>(o)->co_);
                },
                r, "snapshot-reader");
            yova_coroutine_yield();
        }
        r->done_ = true;
        aio_wait_kick();
    }

    BlockBackend *blk_;
    int fd_ = -1;
    Coroutine *co_ = nullptr;
    bool done_ = false;
    int error_ = 0;
};

TEST_F(CopyBeforeWriteData, a_snapshot_read_during_guest_writes_equals_the_source_at_insertion)
{
    REQUIRE_PEER("cmp");
    // The number of units that make up a 64 MiB image, large enough for the reader to take many
    // turns while the writes go on.
    constexpr int64_t UNITS = 64 * MiB / JOB_KIT_UNIT;
    JobKitChain chain(dir_, "cbwd", 92, {false}, UNITS);
    BlockDriverState *source = chain.top();
    std::string before = dir_.path("before.raw");
    // The reference for the snapshot is dumped before the filter is inserted and before the first
    // guest write.
    job_kit_dump(source, before);
    // The model follows the guest: the writer is given it along with the script, and at the end it
    // has to match the source.
    std::string model = chain.write_model(dir_.path("model.raw"));

    std::string target_path = dir_.path("target.raw");
    job_kit_sparse_file(target_path, chain.size());
    BlockDriverState *target = bdrv_open(
        nullptr, nullptr,
        format_options(("driver=file,node-name=cbwd-target,filename=" + target_path).c_str()),
        BDRV_O_RDWR, &error_abort);

    BlockBackend *guest = blk_new_with_bs(source, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                          BLK_PERM_MASK_ALL, &error_abort);
    BlockCopyState *bcs = nullptr;
    // A failed copy under this policy makes the guest's write fail, so it shows up in
    // writer.error(). The guest backend is already in place and is moved onto the filter.
    BlockDriverState *filter = bdrv_cbw_append(source, target, "cbwd-filter", false, 0, &bcs,
                                               ON_CBW_ERROR_BREAK_GUEST_WRITE, &error_abort);
    ASSERT_EQ(blk_bs(guest), filter);
    // Puts a node over the filter that turns ordinary reads into snapshot reads, so the reader can
    // use a plain backend.
    BlockDriverState *snap = bdrv_open(nullptr, nullptr,
                                       test_options({{"driver", "snapshot-access"},
                                                     {"node-name", "cbwd-snap"},
                                                     {"file", "cbwd-filter"}}),
                                       0, &error_abort);
    BlockBackend *reader_blk =
        blk_new_with_bs(snap, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);

    std::vector<JobKitWrite> script = job_kit_write_script(92, chain.size(), 300);
    JobKitWriter writer(guest, script, model);
    // Both are started before either is waited for; waiting for the writer first would leave the
    // reader nothing but a finished source to read.
    writer.start();
    SnapshotReader reader(reader_blk, dir_.path("snapshot.raw"));
    reader.wait();
    writer.wait();
    EXPECT_EQ(reader.error(), 0);
    EXPECT_EQ(writer.error(), 0);

    // The reader saw a source that was changing under it, yet its file has to equal the dump made
    // before the insertion.
    EXPECT_TRUE(job_kit_compare(dir_.path("snapshot.raw"), before));
    // The snapshot node has the filter as its child, so it goes before the filter is dropped. The
    // guest is released after that, back on the source.
    blk_unref(reader_blk);
    bdrv_unref(snap);
    bdrv_cbw_drop(filter);
    blk_unref(guest);
    job_kit_dump(source, dir_.path("after.raw"));
    // The other half of the check: the filter must not have lost or changed a guest write on its
    // way to the source.
    EXPECT_TRUE(job_kit_compare(dir_.path("after.raw"), model));

    /* Every cluster a write touched holds its data of before the insertion in the target. */
    int before_fd = open(before.c_str(), O_RDONLY | O_CLOEXEC);
    int target_fd = open(target_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before_fd, 0);
    ASSERT_GE(target_fd, 0);
    std::vector<uint8_t> want(JOB_KIT_UNIT), got(JOB_KIT_UNIT);
    for (const JobKitWrite &w : script) {
        // Starts at the unit that holds the first byte of the write, by rounding the offset down,
        // and goes on while the unit begins before the write's end. Partly written units are thus
        // checked in full, as the copy takes whole clusters.
        for (int64_t c = w.offset / JOB_KIT_UNIT * JOB_KIT_UNIT; c < w.offset + w.bytes;
             c += JOB_KIT_UNIT) {
            ASSERT_EQ(pread(before_fd, want.data(), JOB_KIT_UNIT, c), JOB_KIT_UNIT);
            ASSERT_EQ(pread(target_fd, got.data(), JOB_KIT_UNIT, c), JOB_KIT_UNIT);
            ASSERT_EQ(got, want) << "cluster at " << c;
        }
    }
    close(before_fd);
    close(target_fd);
    // The filter held the target too, but it was dropped above, so this is the test's own
    // reference from opening it.
    bdrv_unref(target);
    test_main_loop_settle();
}

} // namespace

} // namespace copy_before_write_test
