/*
 * The snapshot-access driver over a node "child" of an in-memory variant
 * with the snapshot slots, which log their arguments: opening, length and
 * name, the masks it takes, what it forwards and what it refuses; and over
 * a copy-before-write filter, whose denied clusters it cannot read.
 */
#include "block/filters/snapshot-access.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/graph/block-internal.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/format-kit.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/iov.h"

namespace snapshot_access_test {

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Runs a snapshot-access node through a block backend and through its driver slots directly, and
// compares results with the log of calls that reached the nodes below. The fixture makes the child
// first; a test that needs the node on top then calls open_snap(), which also empties the log, so
// expectations list only what the test did after opening. Direct slot calls run in a coroutine
// under the graph read lock, while backend reads are issued from the test body. Teardown goes from
// the top down, with the drivers last.
constexpr int64_t CLUSTER = 65536;
constexpr int64_t SIZE = 16 * CLUSTER;

class SnapshotAccess : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "sa-child");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        for (const char *slot :
             {"bdrv_co_pwrite_zeroes", "bdrv_co_preadv_snapshot",
              "bdrv_co_snapshot_block_status", "bdrv_co_pdiscard_snapshot"}) {
            EXPECT_TRUE(test_block_driver_fill(t_.get(), slot)) << slot;
        }
        child_ = new_node(t_.get(), "child", "/sa/child");
    }

    void TearDown() override
    {
        // The backend goes before the node under it, and that node before the ones it references.
        // The test drivers must outlast the nodes made from them, so they are freed only after
        // test_nodes_release().
        blk_unref(blk_);
        if (snap_) {
            bdrv_unref(snap_);
        }
        test_nodes_release(nodes_);
        variants_.clear();
        t_.reset();
        FormatKitTest::TearDown();
    }

    // The new node is recorded in nodes_, which releases it in TearDown(); callers only borrow the
    // pointer.
    BlockDriverState *new_node(TestBlockDriver *t, const char *name, const char *filename)
    {
        BlockDriverState *bs = test_node_new(
            t, name, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP,
            test_options({{"size", std::to_string(SIZE).c_str()}, {"filename", filename}}));
        test_node_refresh(bs);
        nodes_.push_back(bs);
        return bs;
    }

    /* The node over file, with a reading backend. */
    void open_snap(const char *file)
    {
        // file is the name of an existing node, such as "child", so the new node references that
        // one. Flags are 0, so it is opened without BDRV_O_RDWR.
        snap_ = bdrv_open(
            nullptr, nullptr,
            test_options(
                {{"driver", "snapshot-access"}, {"node-name", "snap"}, {"file", file}}),
            0, &error_abort);
        // snap_ keeps the reference from bdrv_open() next to the backend's own, so both have to be
        // dropped.
        blk_ =
            blk_new_with_bs(snap_, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
        test_block_calls_clear();
    }

    TestBlockDriverPtr t_;
    std::vector<TestBlockDriverPtr> variants_;
    std::vector<BlockDriverState *> nodes_;
    BlockDriverState *child_ = nullptr, *snap_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

TEST_F(SnapshotAccess, both_filters_are_found_by_name)
{
    for (const char *name : {"snapshot-access", "copy-before-write"}) {
        BlockDriver *drv = bdrv_find_format(name);
        ASSERT_NE(drv, nullptr) << name;
        EXPECT_STREQ(drv->format_name, name);
    }
}

TEST_F(SnapshotAccess, opening_without_a_file_fails_with_einval)
{
    BlockDriverState *bs = bdrv_new();
    YDict *options = ydict_new();
    Error *err = nullptr;
    // The options are empty, so the open fails for want of a "file" child. The node, the options
    // and the error all remain the test's to release.
    EXPECT_EQ(
        bdrv_open_driver(bs, bdrv_find_format("snapshot-access"), nullptr, options, 0, &err),
        -EINVAL);
    EXPECT_NE(err, nullptr);
    error_free(err);
    ydict_unref(options);
    bdrv_unref(bs);
    test_main_loop_settle();
}

TEST_F(SnapshotAccess, the_node_has_its_childs_length_and_name_and_takes_nothing_of_it)
{
    open_snap("child");
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        EXPECT_EQ(bdrv_getlength(snap_), SIZE);
    }
    bdrv_refresh_filename(snap_);
    EXPECT_STREQ(snap_->exact_filename, child_->filename);
    // The edge asks for nothing and shares everything although the backend above wants consistent
    // reads: the parent's needs are not handed down, so this edge restricts no other user of the
    // child.
    EXPECT_EQ(snap_->file->perm, 0u);
    EXPECT_EQ(snap_->file->shared_perm, uint64_t(BLK_PERM_MASK_ALL));
}

TEST_F(SnapshotAccess, reads_go_to_the_snapshot_interface_and_flags_are_refused)
{
    open_snap("child");
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(blk_pread(blk_, 4096, 512, buf.data(), BdrvRequestFlags(0)), 0);
    test_block_driver_answer(t_.get(), "bdrv_co_preadv_snapshot", {-EACCES});
    EXPECT_EQ(blk_pread(blk_, 8192, 512, buf.data(), BdrvRequestFlags(0)), -EACCES);

    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        YOVAIOVector yiov;
        struct iovec iov;
        yova_iovec_init_buf(&yiov, &iov, buf.data(), 512);
        // Calling the slot directly delivers each flag as given. The refusal comes before the
        // child is asked, so the log below holds just the two backend reads.
        for (BdrvRequestFlags flags :
             {BDRV_REQ_PREFETCH, BDRV_REQ_COPY_ON_READ, BDRV_REQ_REGISTERED_BUF}) {
            EXPECT_EQ(snap_->drv->bdrv_co_preadv_part(snap_, 0, 512, &yiov, 0, flags),
                      -ENOTSUP);
        }
    });
    EXPECT_THAT(test_block_driver_calls(t_.get()),
                ElementsAre("bdrv_co_preadv_snapshot(child, 4096, 512, 0)",
                            "bdrv_co_preadv_snapshot(child, 8192, 512, 0)"));
}

TEST_F(SnapshotAccess, writes_fail_and_never_reach_the_child)
{
    open_snap("child");
    std::vector<uint8_t> buf(512, 0xee);
    // The slots are called directly because the backend holds no write permission.
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        YOVAIOVector yiov;
        struct iovec iov;
        yova_iovec_init_buf(&yiov, &iov, buf.data(), 512);
        EXPECT_EQ(
            snap_->drv->bdrv_co_pwritev_part(snap_, 0, 512, &yiov, 0, BdrvRequestFlags(0)),
            -ENOTSUP);
        EXPECT_EQ(snap_->drv->bdrv_co_pwrite_zeroes(snap_, 0, 512, BdrvRequestFlags(0)),
                  -ENOTSUP);
    });
    EXPECT_THAT(test_block_driver_calls(t_.get()), IsEmpty());
}

TEST_F(SnapshotAccess, discard_and_block_status_pass_their_arguments_on)
{
    open_snap("child");
    // Neither 100 nor 5000 is a multiple of 512, so rounding on the way to the child would show in
    // the log.
    test_block_driver_answer(t_.get(), "bdrv_co_pdiscard_snapshot", {-EIO});
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        EXPECT_EQ(snap_->drv->bdrv_co_pdiscard(snap_, 100, 5000), -EIO);
        EXPECT_EQ(snap_->drv->bdrv_co_block_status(snap_, 0x3, 1024, 2048, &pnum, &map, &file),
                  0);
    });
    // pnum started at 0, so the 2048 was written during the call.
    EXPECT_EQ(pnum, 2048);
    EXPECT_THAT(test_block_driver_calls(t_.get()),
                ElementsAre("bdrv_co_pdiscard_snapshot(child, 100, 5000)",
                            "bdrv_co_snapshot_block_status(child, 0x3, 1024, 2048)"));
}

TEST_F(SnapshotAccess, clusters_discarded_through_it_read_as_denied)
{
    // Each node has a driver of its own, so the calls to "dst" can be read apart from those to
    // "src". The cluster size is set before the filter opens over them.
    for (const char *name : {"sa-src", "sa-dst"}) {
        variants_.push_back(test_block_driver_make(TEST_DRIVER_PROTOCOL, name));
        test_block_driver_fill_io(variants_.back().get(), TEST_IO_PART);
        EXPECT_TRUE(test_block_driver_fill(variants_.back().get(), "bdrv_co_pdiscard"));
        EXPECT_TRUE(test_block_driver_fill(variants_.back().get(), "bdrv_co_get_info"));
        variants_.back()->info.cluster_size = CLUSTER;
    }
    new_node(variants_[0].get(), "src", "/sa/source");
    new_node(variants_[1].get(), "dst", "/sa/target");
    BlockDriverState *cbw = bdrv_open(nullptr, nullptr,
                                      test_options({{"driver", "copy-before-write"},
                                                    {"node-name", "cbw"},
                                                    {"file", "src"},
                                                    {"target", "dst"}}),
                                      BDRV_O_RDWR, &error_abort);
    open_snap("cbw");

    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        // Discards clusters 1 and 2, bytes 65536 up to 196608.
        EXPECT_EQ(snap_->drv->bdrv_co_pdiscard(snap_, CLUSTER, 2 * CLUSTER), 0);
    });
    std::vector<uint8_t> buf(CLUSTER);
    // Offset 131072 lies in the second discarded cluster and is denied. Clusters 0 and 3, on
    // either side of the range, still read, so the denial does not spill over its edges.
    EXPECT_EQ(blk_pread(blk_, 2 * CLUSTER, 4096, buf.data(), BdrvRequestFlags(0)), -EACCES);
    EXPECT_EQ(blk_pread(blk_, 0, CLUSTER, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(blk_pread(blk_, 3 * CLUSTER, CLUSTER, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_THAT(test_block_driver_calls_starting(variants_[1].get(), "bdrv_co_pdiscard"),
                ElementsAre("bdrv_co_pdiscard(dst, 65536, 131072)"));

    // The fixture does not know cbw, so it is released here, after the node that references it.
    // Both pointers are set to null to keep TearDown() from dropping them a second time.
    blk_unref(blk_);
    blk_ = nullptr;
    bdrv_unref(snap_);
    snap_ = nullptr;
    bdrv_unref(cbw);
    test_main_loop_settle();
}

} // namespace

} // namespace snapshot_access_test
