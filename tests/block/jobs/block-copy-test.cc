/*
 * The block-copy engine: the cluster size it picks from the target, the
 * copy bitmap it starts from, the task sizes and methods (buffered, copy
 * offload, zero writes), failures and the global error, the allocation
 * scan, and whole-image copies of seeded chains checked with cmp.
 */
#include "block/jobs/block-copy.h"

#include <errno.h>
#include <inttypes.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "tests/support/capture.h"
#include "tests/support/job-kit.h"
#include "tests/support/trace-capture.h"

namespace block_copy_test {

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

constexpr int64_t MiB = 1048576;

/* A state under test, its nodes and the edges of one test parent to them. */
class BlockCopy : public JobKitTest {
protected:
    void SetUp() override
    {
        JobKitTest::SetUp();
        parent_ = test_child_class_make("bcs");
    }

    // The order matters. The state goes first because it works through the two edges, then the
    // edges, then the nodes they point to, and the chain only after its edges are gone. A test
    // that frees the state itself sets s_ to null or assigns a new one, otherwise this would free
    // it a second time.
    void TearDown() override
    {
        block_copy_state_free(s_);
        for (BdrvChild *c : edges_) {
            test_child_unlink(c);
        }
        test_nodes_release(nodes_);
        chain_.reset();
        parent_.reset();
        JobKitTest::TearDown();
    }

    /* An in-memory protocol variant with the request, zero, copy-offload and information slots. */
    TestBlockDriver *memory_driver(const char *name)
    {
        // The fixture keeps the driver and callers get a borrowed pointer. drivers_ is a plain
        // member, destroyed after TearDown has released the nodes, so a driver outlives every node
        // that was made from it.
        drivers_.push_back(test_block_driver_make(TEST_DRIVER_PROTOCOL, name));
        TestBlockDriver *t = drivers_.back().get();
        test_block_driver_fill_io(t, TEST_IO_PART);
        for (const char *slot :
             {"bdrv_co_pwrite_zeroes", "bdrv_co_copy_range_from", "bdrv_co_copy_range_to",
              "bdrv_co_get_info", "bdrv_co_pdiscard", "bdrv_child_perm"}) {
            test_block_driver_fill(t, slot);
        }
        return t;
    }

    // Makes a node whose length is passed as an option string and records it in nodes_, so that
    // TearDown releases it even when the test stops at a failed assertion. Callers never release
    // the result themselves.
    BlockDriverState *node(TestBlockDriver *t, const char *name, int64_t size,
                           int flags = BDRV_O_RDWR)
    {
        BlockDriverState *bs = test_node_new(
            t, name, flags, test_options({{"size", std::to_string(size).c_str()}}));
        test_node_refresh(bs);
        nodes_.push_back(bs);
        return bs;
    }

    // Every edge goes to the end of edges_, which lets a test that loops over several targets drop
    // the newest one with back() and pop_back(). An edge that is unlinked early must also leave
    // the list, or TearDown would unlink it again.
    BdrvChild *link(BlockDriverState *bs, const char *name, uint64_t perm)
    {
        edges_.push_back(test_child_class_link(parent_.get(), bs, name, BDRV_CHILD_DATA, perm));
        return edges_.back();
    }

    /* Source "src" and target "dst" of size bytes, both of the variant t. */
    void memory_pair(TestBlockDriver *t, int64_t size)
    {
        src_ = link(node(t, "src", size), "source", BLK_PERM_READ_CONSISTENT);
        dst_ = link(node(t, "dst", size), "target", BLK_PERM_WRITE);
    }

    // Creates a state over the current src_ and dst_, with the copy bitmap on the source node and
    // without discarding the source. By default any creation error aborts; a test that expects a
    // failure passes its own errp.
    BlockCopyState *state_new(BdrvDirtyBitmap *bitmap = nullptr, uint64_t min_cluster_size = 0,
                              Error **errp = &error_abort)
    {
        return block_copy_state_new(src_, dst_, src_->bs, bitmap, false, min_cluster_size,
                                    errp);
    }

    // Runs one synchronous call in a coroutine and returns its result. The initial 1 is neither
    // success nor a negative errno, so a coroutine that ended without storing a result would fail
    // every comparison. The 0 is the time limit, which the timeout tests replace with a nonzero
    // value.
    int copy(int64_t offset, int64_t bytes)
    {
        int ret = 1;
        test_co_run([&] { ret = block_copy(s_, offset, bytes, true, 0, nullptr, nullptr); });
        return ret;
    }

    /* The whole zero pre-scan over [0, size), then the zero bitmap decides. */
    void zero_prescan(int64_t size)
    {
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            // Lives across the loop because each step continues from what earlier steps have
            // scanned. The loop advances by the count each step reports, so it ends only if that
            // count is positive.
            int64_t scanned_to = 0;
            for (int64_t offset = 0; offset < size;) {
                int64_t count = 0;
                block_copy_calculate_zero_bitmap(s_, offset, &scanned_to, &count);
                offset += count;
            }
        });
        // This comes after the whole range has been scanned. Marking the bitmap valid earlier
        // would let the engine rely on bits for areas that nobody has looked at yet.
        block_copy_set_zero_bitmap_valid(s_);
    }

    /* The logged calls of t's slot, with their arguments. */
    static std::vector<std::string> calls(TestBlockDriver *t, const char *slot)
    {
        // The match is on the start of the logged line, so the argument can be more or less than a
        // slot name. "bdrv_co_pwritev_part(dst" restricts it to the target node, while
        // "bdrv_co_copy_range" catches both directions of copy offload.
        return test_block_driver_calls_starting(t, slot);
    }

    TestChildClassPtr parent_;
    std::vector<TestBlockDriverPtr> drivers_;
    std::vector<BlockDriverState *> nodes_;
    std::vector<BdrvChild *> edges_;
    // Borrowed from edges_, which decides their lifetime. Once a loop has unlinked its edges these
    // point to nothing usable until the next link() assigns them again.
    BdrvChild *src_ = nullptr, *dst_ = nullptr;
    BlockCopyState *s_ = nullptr;
    std::unique_ptr<JobKitChain> chain_; /* outlives the edges */
};

/* ---- Cluster size ---- */

struct ClusterCase {
    const char *name;
    uint64_t min_cluster_size;
    int target_cluster; /* what the target's information gives */
    int info_errno;     /* the information query fails with this */
    bool backing;       /* the target has a backing node */
    // Checked against both the cluster size the state reports and the granularity of its copy
    // bitmap, which have to agree.
    int64_t expect;     /* 0: creation fails */
    const char *message;
    // Null does not mean unchecked: for such a row stderr must stay completely empty.
    const char *warning;
};

TEST_F(BlockCopy, cluster_size_follows_minimum_target_information_and_backing)
{
    // The result is the largest of 65536, the target's cluster size and the requested minimum.
    // With a minimum of 262144 and a target cluster of 65536 it is 262144, while a minimum of 4096
    // changes nothing. 9223372036854775808 is 2^63, a power of two, so it passes that check and
    // reaches the separate limit of the signed 64-bit range. A failing query is fatal only without
    // a backing node, except for ENOTSUP, which gives a warning and the default.
    const ClusterCase cases[] = {
        {"default", 0, 0, 0, false, 65536, nullptr, nullptr},
        {"small minimum", 4096, 0, 0, false, 65536, nullptr, nullptr},
        {"larger target cluster", 0, 2 * (int)MiB, 0, false, 2 * MiB, nullptr, nullptr},
        {"larger minimum", 262144, 65536, 0, false, 262144, nullptr, nullptr},
        {"not a power of 2", 3, 0, 0, false, 0, "min-cluster-size needs to be a power of 2",
         nullptr},
        {"too large", 9223372036854775808ULL, 0, 0, false, 0,
         "min-cluster-size too large: 9223372036854775808 > 9223372036854775807", nullptr},
        {"no information, no backing", 0, 0, ENOTSUP, false, 65536, nullptr,
         "The target block device doesn't provide information about the block size and it "
         "doesn't have a backing file. The (default) block size of 65536 bytes is used. If the "
         "actual block size of the target exceeds this value, the backup may be unusable"},
        {"query fails, no backing", 0, 0, EIO, false, 0,
         "Couldn't determine the cluster size of the target image, which has no backing file: "
         "Input/output error",
         nullptr},
        {"query fails, backing", 0, 0, EIO, true, 65536, nullptr, nullptr},
        {"query fails, backing, larger minimum", 131072, 0, EIO, true, 131072, nullptr,
         nullptr},
    };
    TestBlockDriver *mem = memory_driver("bc-mem");
    TestBlockDriver *fmt = test_block_driver_new(TEST_DRIVER_FORMAT, "bc-fmt");
    drivers_.emplace_back(fmt);
    test_block_driver_fill_io(fmt, TEST_IO_PART);
    test_block_driver_fill(fmt, "bdrv_co_get_info");
    test_block_driver_fill(fmt, "bdrv_child_perm");
    src_ = link(node(mem, "src", MiB), "source", BLK_PERM_READ_CONSISTENT);
    // One node serves as backing for all rows that want one. Each of those rows links it below its
    // own target and unlinks it again at the end.
    BlockDriverState *below = node(mem, "below", MiB);

    for (const ClusterCase &c : cases) {
        SCOPED_TRACE(c.name);
        fmt->info.cluster_size = c.target_cluster;
        // An errno of 0 injects no failure, so this line can run for every row and also replaces
        // what the previous row set.
        test_block_driver_fail(fmt, "bdrv_co_get_info", c.info_errno);
        BlockDriverState *target = node(fmt, (std::string("dst-") + c.name).c_str(), MiB);
        BdrvChild *backing = nullptr;
        if (c.backing) {
            backing = test_child_link(target, below, "backing", BDRV_CHILD_COW);
        }
        dst_ = link(target, "target", BLK_PERM_WRITE);

        Error *err = nullptr;
        // The capture starts right before the creation and is read right after it, so printed
        // holds what the creation wrote to stderr and nothing from the setup or from failing
        // assertions.
        CapturedOutput out(STDERR_FILENO);
        BlockCopyState *s = state_new(nullptr, c.min_cluster_size, &err);
        std::string printed = out.take();
        if (c.expect) {
            ASSERT_NE(s, nullptr) << error_get_pretty(err);
            EXPECT_EQ(block_copy_cluster_size(s), c.expect);
            EXPECT_EQ(bdrv_dirty_bitmap_granularity(block_copy_dirty_bitmap(s)), c.expect);
        } else {
            ASSERT_EQ(s, nullptr);
            EXPECT_STREQ(error_get_pretty(err), c.message);
            // Only failures of the information query carry a hint. The two rejected minimum sizes
            // fail with the message alone.
            if (c.info_errno) {
                ASSERT_NE(err->hint, nullptr);
                EXPECT_STREQ(err->hint->str,
                             "Aborting, since this may create an unusable destination image\n");
            }
            error_free(err);
        }
        if (c.warning) {
            EXPECT_THAT(printed, HasSubstr(c.warning));
        } else {
            EXPECT_EQ(printed, "");
        }
        /* A failed creation left no bitmap behind. */
        EXPECT_EQ(bdrv_dirty_bitmap_first(src_->bs) != nullptr, s != nullptr);
        // Also reached with a null s after a failed creation, so freeing has to accept null. It
        // must come before the target edge is unlinked, because the state still uses that edge.
        block_copy_state_free(s);
        if (backing) {
            test_child_unlink(backing);
        }
        // Drops this row's target edge only. The source edge was linked before the loop, sits at
        // the front of the list and serves all rows.
        test_child_unlink(edges_.back());
        edges_.pop_back();
    }
}

/* ---- Creation ---- */

TEST_F(BlockCopy, without_a_bitmap_every_cluster_is_dirty_and_a_bitmap_is_merged)
{
    // The length is deliberately not a multiple of the cluster size: ten whole clusters and 512
    // bytes of an eleventh.
    memory_pair(memory_driver("bc-mem"), 10 * 65536 + 512);
    s_ = state_new();
    BdrvDirtyBitmap *copy = block_copy_dirty_bitmap(s_);
    // A disabled bitmap does not record writes to the node by itself, so the set of clusters to
    // copy changes only through the engine or an explicit call.
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(copy));
    EXPECT_EQ(bdrv_dirty_bitmap_name(copy), nullptr);
    // The count is in whole clusters. The 512-byte tail makes its cluster fully dirty, giving 11 *
    // 65536 = 720896 bytes although the node holds only 655872.
    EXPECT_EQ(bdrv_get_dirty_count(copy), 11 * 65536);
    block_copy_state_free(s_);

    BdrvDirtyBitmap *user = bdrv_create_dirty_bitmap(src_->bs, 65536, "user", &error_abort);
    bdrv_set_dirty_bitmap(user, 2 * 65536, 3 * 65536);
    s_ = state_new(user);
    // The old pointer belonged to the state that was just freed, so the bitmap has to be fetched
    // again from the new one.
    copy = block_copy_dirty_bitmap(s_);
    EXPECT_EQ(bdrv_get_dirty_count(copy), 3 * 65536);
    EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(copy, 0, MiB), 2 * 65536);
    // The state took over the bits by merging and keeps its own bitmap, so the caller's can be
    // released while the state is still in use.
    bdrv_release_dirty_bitmap(user);
}

TEST_F(BlockCopy, a_failing_merge_names_the_bitmap_and_leaves_nothing)
{
    enum Kind { BUSY, INCONSISTENT, OTHER_SIZE };
    struct Case {
        Kind kind;
        std::string reason;
    } cases[] = {
        {BUSY, "Bitmap 'user' is currently in use by another operation and cannot be used"},
        {INCONSISTENT, "Bitmap 'user' is inconsistent and cannot be used"},
        {OTHER_SIZE, "Bitmaps are of different sizes (destination size is 1048576, source size "
                     "is 2097152) and can't be merged"},
    };
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, MiB);
    BlockDriverState *other = node(t, "other", 2 * MiB);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        // For the size mismatch the bitmap is created on the 2 MiB node while the copy bitmap sits
        // on the 1 MiB source, so the merge sees 2097152 bytes against 1048576.
        BlockDriverState *user_node = c.kind == OTHER_SIZE ? other : src_->bs;
        BdrvDirtyBitmap *user =
            bdrv_create_dirty_bitmap(user_node, 65536, "user", &error_abort);
        if (c.kind == BUSY) {
            bdrv_dirty_bitmap_set_busy(user, true);
        } else if (c.kind == INCONSISTENT) {
            bdrv_dirty_bitmap_set_persistence(user, true);
            bdrv_dirty_bitmap_set_inconsistent(user);
        }
        Error *err = nullptr;
        // The engine has already created its own bitmap on the source when the merge fails. It
        // therefore has to undo that step as well as report the error, which the walk over both
        // nodes below checks.
        EXPECT_EQ(state_new(user, 0, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(error_get_pretty(err),
                  "Failed to merge bitmap 'user' to internal copy-bitmap: " + c.reason);
        error_free(err);
        /* Only the user's bitmap is left on either node. */
        for (BlockDriverState *bs : {src_->bs, other}) {
            for (BdrvDirtyBitmap *b = bdrv_dirty_bitmap_first(bs); b;
                 b = bdrv_dirty_bitmap_next(b)) {
                EXPECT_EQ(b, user);
            }
        }
        // Clearing the mark is harmless for the rows that never set it, so every row can end the
        // same way. The release is needed because the next row creates another bitmap called
        // "user", possibly on the same node.
        bdrv_dirty_bitmap_set_busy(user, false);
        bdrv_release_dirty_bitmap(user);
    }
}

TEST_F(BlockCopy, target_writes_serialise_exactly_when_the_source_is_below_the_target)
{
    TestBlockDriver *mem = memory_driver("bc-mem");
    TestBlockDriver *fmt = test_block_driver_new(TEST_DRIVER_FORMAT, "bc-fmt");
    drivers_.emplace_back(fmt);
    test_block_driver_fill_io(fmt, TEST_IO_PART);
    test_block_driver_fill(fmt, "bdrv_child_perm");
    /* Let the flag reach the slot's log. */
    fmt->supported_write_flags = BDRV_REQ_SERIALISING;
    src_ = link(node(mem, "src", MiB), "source", BLK_PERM_READ_CONSISTENT);
    BlockDriverState *other = node(mem, "other", MiB);

    // The two rounds differ only in the node linked under the target: the source itself, or an
    // unrelated node of the same driver. Having a backing node is therefore not enough to get the
    // flag.
    for (bool fleecing : {true, false}) {
        SCOPED_TRACE(fleecing ? "source below" : "another node below");
        BlockDriverState *target = node(fmt, fleecing ? "view" : "copy", MiB);
        BdrvChild *backing =
            test_child_link(target, fleecing ? src_->bs : other, "backing", BDRV_CHILD_COW);
        dst_ = link(target, "target", BLK_PERM_WRITE);
        s_ = state_new();
        test_block_calls_clear();
        ASSERT_EQ(copy(0, MiB), 0);
        // The shorter prefix catches every variant of the write slot. One mebibyte fits in a
        // single task, so exactly one write is expected and the flags at its end decide the test.
        std::vector<std::string> writes =
            test_block_driver_calls_starting(fmt, "bdrv_co_pwritev");
        ASSERT_EQ(writes.size(), 1u);
        // 0x80 is BDRV_REQ_SERIALISING as it shows up in the log. It arrives there only because
        // the driver declared support for it above.
        EXPECT_THAT(writes[0], testing::EndsWith(fleecing ? ", 0x80)" : ", 0x0)"));
        block_copy_state_free(s_);
        // The next round creates a new state. If that round stopped before doing so, TearDown
        // would otherwise free the old one twice.
        s_ = nullptr;
        test_child_unlink(backing);
        test_child_unlink(edges_.back());
        edges_.pop_back();
    }
}

/* ---- Task sizes and methods ---- */

TEST_F(BlockCopy, a_transfer_limit_below_a_cluster_gives_one_cluster_tasks)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 4 * 65536);
    // Half a cluster. A task cannot be smaller than a cluster, so the limit shrinks tasks to 65536
    // bytes and not to 32768, and four clusters give four reads. It is set before the state is
    // created, so it is already in place when the engine looks at the limits.
    dst_->bs->bl.max_transfer = 32768;
    s_ = state_new();
    test_block_calls_clear();
    ASSERT_EQ(copy(0, 4 * 65536), 0);
    EXPECT_THAT(calls(t, "bdrv_co_preadv_part(src"),
                ElementsAre("bdrv_co_preadv_part(src, 0, 65536, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(src, 65536, 65536, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(src, 131072, 65536, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(src, 196608, 65536, 0, 1, 0x0)"));
}

TEST_F(BlockCopy, buffered_tasks_are_at_most_a_mebibyte_and_the_tail_stops_at_the_length)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 2 * MiB + 65536 + 4096);
    s_ = state_new();
    test_block_calls_clear();
    // The call covers whole clusters, 2228224 bytes, and so reaches past the node's end at
    // 2166784. Two tasks of 1 MiB leave two clusters from 2097152 on, and the last request is cut
    // to the 65536 + 4096 = 69632 bytes that exist.
    ASSERT_EQ(copy(0, 2 * MiB + 2 * 65536), 0);
    EXPECT_THAT(calls(t, "bdrv_co_preadv_part(src"),
                ElementsAre("bdrv_co_preadv_part(src, 0, 1048576, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(src, 1048576, 1048576, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(src, 2097152, 69632, 0, 1, 0x0)"));
    EXPECT_THAT(calls(t, "bdrv_co_pwritev_part(dst"),
                ElementsAre("bdrv_co_pwritev_part(dst, 0, 1048576, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(dst, 1048576, 1048576, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(dst, 2097152, 69632, 0, 1, 0x0)"));
    // The cluster that was only partly copied is clean too, since nothing of it remains beyond the
    // end of the node.
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 0);
}

TEST_F(BlockCopy, a_first_offload_failure_falls_back_to_buffered_copies_for_good)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 4 * MiB);
    s_ = state_new();
    block_copy_set_copy_opts(s_, true, false);
    // Offload is tried first, on the task at offset 0, and fails. That same range has to be copied
    // through a buffer within the same call, so the call as a whole still succeeds.
    test_block_driver_answer(t, "bdrv_co_copy_range_from", {-EIO});
    test_block_calls_clear();
    ASSERT_EQ(copy(0, 4 * MiB), 0);
    // Exactly one attempt for a call of 4 MiB: after the failure no later task tries offload
    // again. All four tasks of 1 MiB then appear as ordinary writes, including the one at offset 0
    // that had failed.
    EXPECT_EQ(calls(t, "bdrv_co_copy_range_from").size(), 1u);
    EXPECT_EQ(calls(t, "bdrv_co_pwritev_part(dst").size(), 4u);
    EXPECT_EQ(calls(t, "bdrv_co_pwritev_part(dst")[0],
              "bdrv_co_pwritev_part(dst, 0, 1048576, 0, 1, 0x0)");
}

TEST_F(BlockCopy, a_first_offload_success_grows_later_tasks)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 40 * MiB);
    s_ = state_new();
    block_copy_set_copy_opts(s_, true, false);
    test_block_calls_clear();
    // The first task is a 1 MiB probe. After it succeeds tasks grow to 16 MiB: 1 + 16 + 16 leaves
    // 7 MiB of the 40, so the last one starts at 34603008 and has 7340032 bytes.
    ASSERT_EQ(copy(0, 40 * MiB), 0);
    EXPECT_THAT(
        calls(t, "bdrv_co_copy_range_from"),
        ElementsAre(
            "bdrv_co_copy_range_from(src, src, 0, dst, 0, 1048576, 0x0, 0x0)",
            "bdrv_co_copy_range_from(src, src, 1048576, dst, 1048576, 16777216, 0x0, 0x0)",
            "bdrv_co_copy_range_from(src, src, 17825792, dst, 17825792, 16777216, 0x0, 0x0)",
            "bdrv_co_copy_range_from(src, src, 34603008, dst, 34603008, 7340032, 0x0, 0x0)"));
    EXPECT_TRUE(calls(t, "bdrv_co_pwritev_part").empty());
}

/* ---- Zero writes ---- */

/* Source status: [0, 1M) data, [1M, 3M) zeroes, [3M, 4M) data, [4M, 5M) zeroes. */
class BlockCopyZeroes : public BlockCopy {
protected:
    // Builds a fresh driver, node pair and state. The first flag makes the driver announce zero
    // writes without fallback, the second makes it refuse them when they arrive, so "announced but
    // refused" can be tested apart from "not announced". A second use within one test needs the
    // previous state freed and the edges dropped first.
    void make(bool fast_zero_writes, bool refuse)
    {
        t_ = memory_driver("bc-zero");
        test_block_driver_fill(t_, "bdrv_co_block_status");
        t_->refuse_no_fallback_zeroes = refuse;
        t_->supported_zero_flags = fast_zero_writes ? (unsigned)BDRV_REQ_NO_FALLBACK : 0u;
        memory_pair(t_, 5 * MiB);
        const int data = BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
        const int zero = BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;
        test_node_set_status(src_->bs, 0, MiB, data);
        test_node_set_status(src_->bs, MiB, 2 * MiB, zero);
        test_node_set_status(src_->bs, 3 * MiB, MiB, data);
        test_node_set_status(src_->bs, 4 * MiB, MiB, zero);
        s_ = state_new();
    }

    TestBlockDriver *t_ = nullptr;
};

TEST_F(BlockCopyZeroes, a_refused_fast_zero_write_falls_back_to_pieces_for_good)
{
    make(true, true);
    test_block_calls_clear();
    // Without a pre-scan the zero range [1M, 3M) is handled in pieces of 1 MiB. The piece at
    // 1048576 appears twice: once with 0x100, the flag for no fallback, which is refused, and
    // again without it. Every later zero write goes out with 0x0 straight away, so the refusal is
    // remembered.
    ASSERT_EQ(copy(0, 5 * MiB), 0);
    EXPECT_THAT(calls(t_, "bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(dst, 1048576, 1048576, 0x100)",
                            "bdrv_co_pwrite_zeroes(dst, 1048576, 1048576, 0x0)",
                            "bdrv_co_pwrite_zeroes(dst, 2097152, 1048576, 0x0)",
                            "bdrv_co_pwrite_zeroes(dst, 4194304, 1048576, 0x0)"));
    // Only the two data ranges, [0, 1M) and [3M, 4M), go through the buffered write path.
    EXPECT_EQ(calls(t_, "bdrv_co_pwritev_part(dst").size(), 2u);
}

TEST_F(BlockCopyZeroes, a_marked_zero_run_is_one_task_after_the_prescan)
{
    struct Case {
        bool fast;
        std::vector<std::string> zero_writes;
    } cases[] = {
        {true,
         {"bdrv_co_pwrite_zeroes(dst, 1048576, 2097152, 0x100)",
          "bdrv_co_pwrite_zeroes(dst, 4194304, 1048576, 0x100)"}},
        /* Without fast zero writes a zero task is bounded by the chunk size. */
        {false,
         {"bdrv_co_pwrite_zeroes(dst, 1048576, 1048576, 0x0)",
          "bdrv_co_pwrite_zeroes(dst, 2097152, 1048576, 0x0)",
          "bdrv_co_pwrite_zeroes(dst, 4194304, 1048576, 0x0)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fast ? "fast" : "plain");
        make(c.fast, false);
        zero_prescan(5 * MiB);
        // The pre-scan only records where zeroes are. The zero ranges stay dirty because the
        // target still has to be told about them.
        EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 5 * MiB);
        test_block_calls_clear();
        ASSERT_EQ(copy(0, 5 * MiB), 0);
        EXPECT_EQ(calls(t_, "bdrv_co_pwrite_zeroes"), c.zero_writes);
        // The log was cleared after the pre-scan, so an empty list means the copy took its
        // decisions from the zero bitmap and never asked the source again.
        EXPECT_TRUE(calls(t_, "bdrv_co_block_status").empty());
        EXPECT_THAT(calls(t_, "bdrv_co_pwritev_part(dst"),
                    ElementsAre("bdrv_co_pwritev_part(dst, 0, 1048576, 0, 1, 0x0)",
                                "bdrv_co_pwritev_part(dst, 3145728, 1048576, 0, 1, 0x0)"));
        // make() builds a new driver and pair for the next row, so the state is freed and both
        // edges are unlinked here. The nodes themselves stay in nodes_ until TearDown.
        block_copy_state_free(s_);
        s_ = nullptr;
        for (BdrvChild *e : edges_) {
            test_child_unlink(e);
        }
        edges_.clear();
    }
}

/* Logs the target's zero writes as the driver's slot does, without keeping gibibytes of zeroes. */
int log_zero_write(BlockDriverState *bs, int64_t offset, int64_t bytes, BdrvRequestFlags flags)
{
    // The text must keep the layout the driver's own slot uses, since the expected strings are
    // compared with it character by character.
    test_log_call(test_block_driver_of(bs->drv), "bdrv_co_pwrite_zeroes",
                  "%s, %" PRId64 ", %" PRId64 ", 0x%x", bs->node_name, offset, bytes,
                  (unsigned)flags);
    // Reports success without storing anything. That is enough here because the test looks at
    // request boundaries and the dirty count, not at the target's contents.
    return 0;
}

TEST_F(BlockCopy, a_fast_zero_task_stops_at_the_largest_request_or_the_calls_chunk)
{
    /* 2 GiB and two clusters, all zeroes. */
    const int64_t size = 2048 * MiB + 2 * 65536;
    // A request has to stay within a signed 32-bit length and end on a cluster boundary:
    // 2147483648 - 65536 = 2147418112 is the largest such size. Of the 2147614720 bytes this
    // leaves 196608, or three clusters. With a chunk of 1 GiB the same range splits into two full
    // chunks and the two remaining clusters, 131072 bytes.
    struct Case {
        int64_t max_chunk; /* of an asynchronous call; 0: a synchronous call */
        std::vector<std::string> zero_writes;
    } cases[] = {
        {0,
         {"bdrv_co_pwrite_zeroes(dst, 0, 2147418112, 0x100)",
          "bdrv_co_pwrite_zeroes(dst, 2147418112, 196608, 0x100)"}},
        {1024 * MiB,
         {"bdrv_co_pwrite_zeroes(dst, 0, 1073741824, 0x100)",
          "bdrv_co_pwrite_zeroes(dst, 1073741824, 1073741824, 0x100)",
          "bdrv_co_pwrite_zeroes(dst, 2147483648, 131072, 0x100)"}},
    };
    TestBlockDriver *t = memory_driver("bc-big");
    test_block_driver_fill(t, "bdrv_co_block_status");
    // Replaces the slot that memory_driver() filled in. This happens before the nodes are made, so
    // no zero write reaches the storing variant.
    t->drv.bdrv_co_pwrite_zeroes = log_zero_write;
    t->supported_zero_flags = BDRV_REQ_NO_FALLBACK;
    memory_pair(t, size);
    test_node_set_status(src_->bs, 0, size, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.max_chunk);
        // The nodes are shared by both rows and only the state is new. It starts with every
        // cluster dirty and knows nothing about zeroes, which is why the pre-scan has to run again
        // in each round.
        s_ = state_new();
        zero_prescan(size);
        test_block_calls_clear();
        if (c.max_chunk) {
            BlockCopyCallState *call =
                block_copy_async(s_, 0, size, 4, c.max_chunk, nullptr, nullptr);
            test_job_wait([&] { return block_copy_call_finished(call); }, "the call");
            EXPECT_TRUE(block_copy_call_succeeded(call));
            // A call handle belongs to the caller. It is freed once the call has finished and
            // before the state it ran on goes away.
            block_copy_call_free(call);
        } else {
            ASSERT_EQ(copy(0, size), 0);
        }
        EXPECT_EQ(calls(t, "bdrv_co_pwrite_zeroes"), c.zero_writes);
        // No task read the source: a range known to be zero is passed on as a zero write without
        // loading its data.
        EXPECT_TRUE(calls(t, "bdrv_co_preadv_part").empty());
        EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 0);
        block_copy_state_free(s_);
        s_ = nullptr;
    }
}

TEST_F(BlockCopyZeroes, compression_gives_one_cluster_tasks_and_never_compresses_zeroes)
{
    make(true, false);
    test_block_driver_fill(t_, "bdrv_co_pwritev_compressed_part");
    // Offload and compression are both requested. Compression wins, which the empty list of
    // offload calls at the end confirms.
    block_copy_set_copy_opts(s_, true, true);
    test_block_calls_clear();
    ASSERT_EQ(copy(0, 5 * MiB), 0);
    std::vector<std::string> compressed = calls(t_, "bdrv_co_pwritev_compressed_part(dst");
    // The 2 MiB of data make 32 clusters of 65536 bytes. Entries 0 to 15 cover the first mebibyte,
    // so entry 16 is the first cluster of the second data range at 3 MiB, offset 3145728.
    ASSERT_EQ(compressed.size(), 32u);
    EXPECT_EQ(compressed[0], "bdrv_co_pwritev_compressed_part(dst, 0, 65536, 0, 1)");
    EXPECT_EQ(compressed[16], "bdrv_co_pwritev_compressed_part(dst, 3145728, 65536, 0, 1)");
    std::vector<std::string> zeroes = calls(t_, "bdrv_co_pwrite_zeroes");
    // The 3 MiB of zeroes give 48 requests of one cluster. They go through the plain zero-write
    // slot with 0x100, so compression reduces their size to a cluster but does not change how they
    // are written.
    ASSERT_EQ(zeroes.size(), 48u);
    for (const std::string &call : zeroes) {
        EXPECT_THAT(call, testing::EndsWith(", 65536, 0x100)"));
    }
    EXPECT_TRUE(calls(t_, "bdrv_co_copy_range").empty());
    EXPECT_TRUE(calls(t_, "bdrv_co_pwritev_part(dst").empty());
}

/* ---- Results ---- */

TEST_F(BlockCopy, the_last_task_and_the_source_discard_stop_at_the_length)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    // Discarding the source needs more than reading does: the node is opened with unmapping
    // allowed and its edge also holds the write permission. memory_pair() gives neither, so the
    // pair is built by hand.
    src_ = link(node(t, "src", MiB + 4096, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP), "source",
                BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    dst_ = link(node(t, "dst", MiB + 4096), "target", BLK_PERM_WRITE);
    // Called directly because state_new() passes false for the argument that turns on discarding
    // the source.
    s_ = block_copy_state_new(src_, dst_, src_->bs, nullptr, true, 0, &error_abort);
    test_block_calls_clear();
    ASSERT_EQ(copy(0, MiB + 65536), 0);
    EXPECT_THAT(calls(t, "bdrv_co_preadv_part(src"),
                ElementsAre("bdrv_co_preadv_part(src, 0, 1048576, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(src, 1048576, 4096, 0, 1, 0x0)"));
    // Each task discards its own range after copying it. The last cluster has only 4096 bytes
    // within the node, so its discard is cut to that length just like its read.
    EXPECT_THAT(calls(t, "bdrv_co_pdiscard"),
                ElementsAre("bdrv_co_pdiscard(src, 0, 1048576)",
                            "bdrv_co_pdiscard(src, 1048576, 4096)"));
}


TEST_F(BlockCopy, clean_clusters_finish_with_success_and_no_request)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, MiB);
    s_ = state_new();
    // Takes all clusters out of the copy bitmap, so the following call has nothing to do and must
    // report success, not an error.
    test_co_run([&] { block_copy_reset(s_, 0, MiB); });
    test_block_calls_clear();
    EXPECT_EQ(copy(0, MiB), 0);
    EXPECT_TRUE(calls(t, "bdrv_co_preadv_part").empty());
}

TEST_F(BlockCopy, failures_and_the_global_error_leave_clusters_dirty_and_no_progress)
{
    struct Case {
        const char *name;
        const char *failing_slot; /* null: the global error fails the call */
        int expect;
        bool read_side;
    } cases[] = {
        {"read", "bdrv_co_preadv_part", -EIO, true},
        {"write", "bdrv_co_pwritev_part", -EIO, false},
        {"global error", nullptr, -ENOSPC, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestBlockDriver *t = memory_driver((std::string("bc-") + c.name).c_str());
        memory_pair(t, MiB);
        s_ = state_new();
        ProgressMeter pm = {};
        progress_init(&pm);
        block_copy_set_progress_meter(s_, &pm);
        if (c.failing_slot) {
            test_block_driver_fail(t, c.failing_slot, EIO);
        } else {
            // The failing rows inject an error into a driver slot, while this one leaves the
            // driver working and sets the state's own error. That error stays set, so it also
            // fails the asynchronous call further down.
            test_co_run([&] { block_copy_set_global_error(s_, -ENOSPC); });
        }
        EXPECT_EQ(copy(0, MiB), c.expect);
        // Clusters are taken out of the bitmap when a task is created, so a full count after a
        // failure means they were put back and a later call can retry them.
        EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), MiB);
        uint64_t current, total;
        progress_get_snapshot(&pm, &current, &total);
        EXPECT_EQ(current, 0u);
        EXPECT_EQ(total, (uint64_t)MiB);

        /* The side of an asynchronous call's failure. */
        BlockCopyCallState *call = nullptr;
        test_co_run([&] { call = block_copy_async(s_, 0, MiB, 4, 0, nullptr, nullptr); });
        settle();
        ASSERT_TRUE(block_copy_call_finished(call));
        EXPECT_TRUE(block_copy_call_failed(call));
        EXPECT_FALSE(block_copy_call_succeeded(call));
        // Starts as the opposite of the expected value, so the check below passes only if the
        // status call really stores the side. A global error counts as not being a read failure.
        bool read_failed = !c.read_side;
        EXPECT_EQ(block_copy_call_status(call, &read_failed), c.expect);
        EXPECT_EQ(read_failed, c.read_side);
        block_copy_call_free(call);

        // The state holds a pointer to the meter, which lives on this function's stack. The state
        // must therefore be freed before the meter is destroyed.
        block_copy_state_free(s_);
        s_ = nullptr;
        progress_destroy(&pm);
        for (BdrvChild *e : edges_) {
            test_child_unlink(e);
        }
        edges_.clear();
    }
}

TEST_F(BlockCopy, progress_counts_the_bytes_of_successful_tasks)
{
    memory_pair(memory_driver("bc-mem"), 3 * MiB);
    s_ = state_new();
    ProgressMeter pm = {};
    progress_init(&pm);
    block_copy_set_progress_meter(s_, &pm);
    // Copies only the middle mebibyte. Current becomes 1 MiB while total stays at 3 MiB, made up
    // of the 1 MiB done and the 2 MiB still dirty.
    ASSERT_EQ(copy(MiB, MiB), 0);
    uint64_t current, total;
    progress_get_snapshot(&pm, &current, &total);
    EXPECT_EQ(current, (uint64_t)MiB);
    EXPECT_EQ(total, (uint64_t)3 * MiB);
    block_copy_state_free(s_);
    s_ = nullptr;
    progress_destroy(&pm);
}

/* ---- Calls ---- */

TEST_F(BlockCopy, a_timed_out_copy_goes_on_and_frees_itself)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 2 * MiB);
    s_ = state_new();
    // With the gate closed both writes park inside the driver, so the call cannot finish and its
    // time limit is certain to expire.
    test_block_driver_close_gate(t, "bdrv_co_pwritev_part");
    int finished = 0;
    int ret = 1;
    test_co_run([&] {
        // On a timeout the caller gets -ETIMEDOUT but the tasks go on. The callback and its
        // counter therefore have to stay valid after block_copy() has returned, and the test must
        // not leave before the counter has moved.
        ret = block_copy(
            s_, 0, 2 * MiB, true, 10000000, [](void *opaque) { ++*static_cast<int *>(opaque); },
            &finished);
    });
    EXPECT_EQ(ret, -ETIMEDOUT);
    EXPECT_EQ(test_block_driver_parked(t, "bdrv_co_pwritev_part"), 2u);
    EXPECT_EQ(finished, 0);

    test_block_driver_open_gate(t, "bdrv_co_pwritev_part");
    test_job_wait([&] { return finished == 1; }, "the timed-out call");
    // Gives a stray second callback the chance to run, so that the repeated comparison with 1
    // shows the callback fires exactly once.
    settle();
    EXPECT_EQ(finished, 1);
    /* The started tasks finished their copies. */
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 0);
}

TEST_F(BlockCopy, a_timed_out_call_creates_no_more_tasks_and_a_later_call_copies_the_rest)
{
    /* One-cluster tasks: the call's 64 workers take 64 of the 70 clusters at once. */
    const int64_t clusters = 70;
    TestBlockDriver *t = memory_driver("bc-mem");
    test_block_driver_fill(t, "bdrv_co_pwritev_compressed_part");
    memory_pair(t, clusters * 65536);
    s_ = state_new();
    // Compression is switched on for its side effect on sizes: each task is a single cluster, so
    // the number of tasks equals the number of clusters taken.
    block_copy_set_copy_opts(s_, false, true);
    ProgressMeter pm = {};
    progress_init(&pm);
    block_copy_set_progress_meter(s_, &pm);
    // Counts reads for each 65536-byte piece. That later shows that the two calls together read
    // every cluster once, with none skipped or repeated.
    test_block_driver_count_reads(t, 65536);
    test_block_driver_close_gate(t, "bdrv_co_preadv_part");
    int finished = 0;
    int ret = 1;
    test_co_run([&] {
        ret = block_copy(
            s_, 0, clusters * 65536, true, 10000000,
            [](void *opaque) { ++*static_cast<int *>(opaque); }, &finished);
    });
    EXPECT_EQ(ret, -ETIMEDOUT);
    EXPECT_EQ(test_block_driver_parked(t, "bdrv_co_preadv_part"), 64u);
    /* The 65th task was created and waits for a worker; five clusters were never taken. */
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 5 * 65536);

    test_block_driver_open_gate(t, "bdrv_co_preadv_part");
    test_job_wait([&] { return finished == 1; }, "the timed-out call");
    settle();
    EXPECT_EQ(finished, 1);
    /* The started tasks copied; the cancelled call took nothing more. */
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 5 * 65536);
    // The first dirty cluster is number 65, so the 65 tasks took clusters 0 to 64 without a gap
    // and the five left over are the last ones.
    EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(block_copy_dirty_bitmap(s_), 0, clusters * 65536),
              65 * 65536);
    uint64_t current, total;
    progress_get_snapshot(&pm, &current, &total);
    // The task that was waiting for a worker at the timeout counts as well: 64 that were reading
    // and the one already created.
    EXPECT_EQ(current, (uint64_t)65 * 65536);

    // The state is still usable after the timed-out call has ended. This call finds only the five
    // dirty clusters and copies those.
    EXPECT_EQ(copy(0, clusters * 65536), 0);
    EXPECT_EQ(test_block_driver_read_counts(t, src_->bs), std::vector<int>(clusters, 1));
    block_copy_state_free(s_);
    s_ = nullptr;
    progress_destroy(&pm);
}

TEST_F(BlockCopy, a_second_call_waits_for_the_first_calls_tasks_and_copies_nothing_twice)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 2 * MiB);
    s_ = state_new();
    test_block_driver_count_reads(t, 65536);
    test_block_driver_close_gate(t, "bdrv_co_pwritev_part");
    test_block_calls_clear();
    BlockCopyCallState *first = block_copy_async(s_, 0, 2 * MiB, 4, 0, nullptr, nullptr);
    // Its range is already clean, since the first call's second task took it, but that task is
    // still in flight. Finishing now would claim data that has not arrived yet, so the call has to
    // wait.
    BlockCopyCallState *second = block_copy_async(s_, MiB, MiB, 4, 0, nullptr, nullptr);
    settle();
    // Both parked writes belong to the first call. The second has started no task of its own.
    EXPECT_EQ(test_block_driver_parked(t, "bdrv_co_pwritev_part"), 2u);
    EXPECT_FALSE(block_copy_call_finished(first));
    EXPECT_FALSE(block_copy_call_finished(second));

    test_block_driver_open_gate(t, "bdrv_co_pwritev_part");
    test_job_wait(
        [&] { return block_copy_call_finished(first) && block_copy_call_finished(second); },
        "both calls");
    settle();
    EXPECT_TRUE(block_copy_call_succeeded(first));
    EXPECT_TRUE(block_copy_call_succeeded(second));
    EXPECT_THAT(calls(t, "bdrv_co_preadv_part(src"),
                ElementsAre("bdrv_co_preadv_part(src, 0, 1048576, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(src, 1048576, 1048576, 0, 1, 0x0)"));
    // 2 MiB in pieces of 65536 bytes are 32 entries, each read exactly once although the two
    // ranges overlap.
    EXPECT_EQ(test_block_driver_read_counts(t, src_->bs), std::vector<int>(32, 1));
    block_copy_call_free(first);
    block_copy_call_free(second);
}

TEST_F(BlockCopy, a_call_cancelled_in_the_rate_limit_wakes_at_once)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 2 * MiB);
    s_ = state_new();
    /* One byte a second: the first task spends the slice, the second waits for ages. */
    block_copy_set_speed(s_, 1);
    BlockCopyCallState *call = block_copy_async(s_, 0, 2 * MiB, 4, 0, nullptr, nullptr);
    // The dirty count falls to 1 MiB as soon as the first task takes its clusters. The second
    // mebibyte stays dirty while the call sleeps in the rate limit.
    test_job_wait([&] { return bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)) == MiB; },
                  "the first task");
    settle();
    EXPECT_FALSE(block_copy_call_finished(call));
    EXPECT_FALSE(block_copy_call_cancelled(call));

    block_copy_call_cancel(call);
    test_job_wait([&] { return block_copy_call_finished(call); }, "the cancelled call");
    settle();
    EXPECT_TRUE(block_copy_call_cancelled(call));
    // Cancelled is an outcome of its own. The call counts as neither succeeded nor failed, and its
    // status is 0, so callers must ask for cancellation separately and not infer it from the
    // status.
    EXPECT_FALSE(block_copy_call_succeeded(call));
    EXPECT_FALSE(block_copy_call_failed(call));
    EXPECT_EQ(block_copy_call_status(call, nullptr), 0);
    // The mebibyte the call was waiting to copy never became a task and is still dirty, so nothing
    // is lost for a later call.
    EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(block_copy_dirty_bitmap(s_), 0, 2 * MiB), MiB);
    EXPECT_EQ(calls(t, "bdrv_co_preadv_part(src").size(), 1u);
    block_copy_call_free(call);
}

/* A synchronous call in a coroutine of its own, so that the test can look at it meanwhile. */
struct SyncCall {
    BlockCopyState *s;
    int64_t offset;
    int64_t bytes;
    // Set after ret, so a true value here means that ret holds the result.
    bool done;
    int ret;
};

// The argument points into the stack frame of the test that starts the coroutine. That test has to
// wait for done before it returns.
void sync_call_entry(void *opaque)
{
    SyncCall *c = static_cast<SyncCall *>(opaque);
    c->ret = block_copy(c->s, c->offset, c->bytes, true, 0, nullptr, nullptr);
    c->done = true;
}

TEST_F(BlockCopy, calls_run_at_most_their_worker_count_and_chunk)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 128 * 65536);
    s_ = state_new();
    test_block_driver_close_gate(t, "bdrv_co_preadv_part");

    // Two workers and a chunk of one cluster. With the gate closed exactly two reads of 65536
    // bytes may start, although the range holds 16 clusters.
    BlockCopyCallState *call = block_copy_async(s_, 0, MiB, 2, 65536, nullptr, nullptr);
    settle();
    EXPECT_THAT(calls(t, "bdrv_co_preadv_part(src"),
                ElementsAre("bdrv_co_preadv_part(src, 0, 65536, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(src, 65536, 65536, 0, 1, 0x0)"));
    test_block_driver_open_gate(t, "bdrv_co_preadv_part");
    test_job_wait([&] { return block_copy_call_finished(call); }, "the limited call");
    settle();
    EXPECT_TRUE(block_copy_call_succeeded(call));
    block_copy_call_free(call);

    /* A synchronous call runs up to 64 one-cluster tasks at once. */
    block_copy_set_copy_opts(s_, false, true);
    test_block_driver_fill(t, "bdrv_co_pwritev_compressed_part");
    test_block_driver_close_gate(t, "bdrv_co_preadv_part");
    SyncCall sync = {s_, MiB, 7 * MiB};
    // Entered by hand instead of through copy(), which returns only after the call has finished
    // and would leave no moment to count the parked reads.
    aio_co_enter(yova_get_aio_context(), yova_coroutine_create(sync_call_entry, &sync));
    settle();
    // The range of 7 MiB holds 112 clusters, more than enough to reach the limit, so 64 is the
    // bound and not the amount of work.
    EXPECT_EQ(test_block_driver_parked(t, "bdrv_co_preadv_part"), 64u);
    test_block_driver_open_gate(t, "bdrv_co_preadv_part");
    test_job_wait([&] { return sync.done; }, "the synchronous call");
    EXPECT_EQ(sync.ret, 0);
}

TEST_F(BlockCopy, task_memory_is_bounded_and_a_waiting_task_holds_its_clusters)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    // Large clusters make the memory limit bite early: 128 MiB / 16 MiB = 8 tasks. The 16 workers
    // given below are more than that, so it is the memory and not the worker count that stops the
    // ninth.
    const int64_t cluster = 16 * MiB;
    memory_pair(t, 10 * cluster);
    s_ = state_new(nullptr, cluster);
    test_block_driver_count_reads(t, cluster);
    test_block_driver_close_gate(t, "bdrv_co_preadv_part");
    BlockCopyCallState *call = block_copy_async(s_, 0, 10 * cluster, 16, 0, nullptr, nullptr);
    settle();
    /* Eight tasks hold the 128 MiB; the ninth was created and waits for memory. */
    EXPECT_EQ(test_block_driver_parked(t, "bdrv_co_preadv_part"), 8u);
    // Eight running tasks and one waiting have taken nine of the ten clusters. A task removes its
    // clusters when it is created, even if it cannot run yet.
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), cluster);

    /* A second call over the waiting task's clusters waits for it. */
    BlockCopyCallState *second =
        block_copy_async(s_, 8 * cluster, cluster, 1, 0, nullptr, nullptr);
    settle();
    // Cluster 8 belongs to the ninth task, which has not read anything so far. The second call
    // waits for it and does not start a copy of its own.
    EXPECT_EQ(test_block_driver_parked(t, "bdrv_co_preadv_part"), 8u);
    EXPECT_FALSE(block_copy_call_finished(second));

    test_block_driver_open_gate(t, "bdrv_co_preadv_part");
    test_job_wait(
        [&] { return block_copy_call_finished(call) && block_copy_call_finished(second); },
        "both calls");
    settle();
    EXPECT_TRUE(block_copy_call_succeeded(call));
    EXPECT_TRUE(block_copy_call_succeeded(second));
    EXPECT_EQ(calls(t, "bdrv_co_preadv_part(src").size(), 10u);
    EXPECT_EQ(test_block_driver_read_counts(t, src_->bs), std::vector<int>(10, 1));
    block_copy_call_free(call);
    block_copy_call_free(second);
}

TEST_F(BlockCopy, a_failed_task_stops_the_pass_and_puts_its_clusters_back)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 4 * MiB);
    s_ = state_new();
    test_block_driver_close_gate(t, "bdrv_co_preadv_part");
    BlockCopyCallState *call = block_copy_async(s_, 0, 4 * MiB, 2, 0, nullptr, nullptr);
    settle();
    /* Two tasks run; a third holds its clusters while it waits for a slot. */
    EXPECT_EQ(test_block_driver_parked(t, "bdrv_co_preadv_part"), 2u);
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), MiB);

    // The failure is set while the reads are parked, so both of them have already been started
    // when they fail after the gate opens.
    test_block_driver_fail(t, "bdrv_co_preadv_part", EIO);
    test_block_driver_open_gate(t, "bdrv_co_preadv_part");
    test_job_wait([&] { return block_copy_call_finished(call); }, "the failing call");
    settle();
    EXPECT_TRUE(block_copy_call_failed(call));
    bool read_failed = false;
    EXPECT_EQ(block_copy_call_status(call, &read_failed), -EIO);
    EXPECT_TRUE(read_failed);
    /* Both started tasks ended; no task was started after the failure. */
    EXPECT_EQ(calls(t, "bdrv_co_preadv_part(src").size(), 2u);
    // The whole range is dirty again: the two tasks that failed, the third that was created but
    // never ran, and the last mebibyte that was never taken.
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 4 * MiB);
    block_copy_call_free(call);
}

TEST_F(BlockCopy, the_global_error_fails_tasks_whose_copy_succeeded)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 2 * MiB);
    s_ = state_new();
    test_block_driver_close_gate(t, "bdrv_co_preadv_part");
    BlockCopyCallState *call = block_copy_async(s_, 0, 2 * MiB, 4, 0, nullptr, nullptr);
    settle();
    EXPECT_EQ(test_block_driver_parked(t, "bdrv_co_preadv_part"), 2u);
    // The error arrives while both reads are parked, so it does not stop the copies. It is applied
    // when the tasks end.
    test_co_run([&] {
        block_copy_set_global_error(s_, -EPERM);
        block_copy_set_global_error(s_, -EIO); /* the first one stays */
    });
    test_block_driver_open_gate(t, "bdrv_co_preadv_part");
    test_job_wait([&] { return block_copy_call_finished(call); }, "the call");
    settle();
    // Both tasks went on to write their data, yet the call fails and the clusters are dirty again.
    // Data already on the target does not count as copied once the state has an error.
    EXPECT_EQ(calls(t, "bdrv_co_pwritev_part(dst").size(), 2u);
    EXPECT_TRUE(block_copy_call_failed(call));
    EXPECT_EQ(block_copy_call_status(call, nullptr), -EPERM);
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 2 * MiB);
    block_copy_call_free(call);
}

TEST_F(BlockCopy, trace_lines_name_skipped_processed_and_failed_ranges)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 4 * 65536);
    s_ = state_new();
    block_copy_set_copy_opts(s_, true, false);
    // Cluster 1 is made clean, leaving 0, 2 and 3 dirty. The first task therefore stops after one
    // cluster, the gap is traced as a skipped range at 65536, and the next task starts at 131072
    // with the last two clusters.
    test_co_run([&] { block_copy_reset(s_, 65536, 65536); });
    test_block_driver_answer(t, "bdrv_co_copy_range_from", {-EIO});
    // Trace lines identify the state by its address, so the expected text has to be built from the
    // same pointer at run time.
    g_autofree char *bcs = g_strdup_printf("%p", (void *)s_);
    std::string b = bcs;
    {
        TraceCapture trace({"block_copy_*"});
        ASSERT_EQ(copy(0, 4 * 65536), 0);
        EXPECT_EQ(trace.take(),
                  "block_copy_process bcs " + b + " start 0\n" +
                      "block_copy_copy_range_fail bcs " + b + " start 0 ret -5\n" +
                      "block_copy_skip_range bcs " + b + " start 65536 bytes 65536\n" +
                      "block_copy_process bcs " + b + " start 131072\n" +
                      /* The second pass finds nothing left. */ "block_copy_skip_range bcs " +
                      b + " start 0 bytes 262144\n");
    }

    struct Case {
        const char *slot;
        const char *line;
    } cases[] = {
        {"bdrv_co_preadv_part", "block_copy_read_fail bcs %s start 0 ret -5\n"},
        {"bdrv_co_pwritev_part", "block_copy_write_fail bcs %s start 0 ret -5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        // Leaves cluster 0 as the only dirty one, so each row produces a single task starting at
        // 0. The offload failure above has already switched this state to buffered copies, so the
        // row's slot is the first thing that can fail.
        test_co_run([&] { block_copy_reset(s_, 0, 4 * 65536); });
        bdrv_set_dirty_bitmap(block_copy_dirty_bitmap(s_), 0, 65536);
        test_block_driver_fail(t, c.slot, EIO);
        TraceCapture trace({"block_copy_*_fail"});
        EXPECT_EQ(copy(0, 65536), -EIO);
        g_autofree char *line = g_strdup_printf(c.line, bcs);
        EXPECT_EQ(trace.take(), line);
        // Without this the read failure would still be active in the next row and the write would
        // never be reached.
        test_block_driver_fail(t, c.slot, 0);
    }
}

TEST_F(BlockCopy, remaining_work_is_the_dirty_bytes_plus_the_bytes_in_flight)
{
    TestBlockDriver *t = memory_driver("bc-mem");
    memory_pair(t, 4 * MiB);
    s_ = state_new();
    ProgressMeter pm = {};
    progress_init(&pm);
    block_copy_set_progress_meter(s_, &pm);
    test_block_driver_close_gate(t, "bdrv_co_preadv_part");
    BlockCopyCallState *call = block_copy_async(s_, 0, 2 * MiB, 4, 0, nullptr, nullptr);
    settle();
    /* A reset elsewhere while two tasks are in flight: 1 MiB dirty + 2 MiB in flight. */
    test_co_run([&] { block_copy_reset(s_, 3 * MiB, MiB); });
    uint64_t current, total;
    progress_get_snapshot(&pm, &current, &total);
    // Bytes in flight are no longer dirty but are not done either. They count as remaining work,
    // so the total does not dip while tasks are running.
    EXPECT_EQ(current, 0u);
    EXPECT_EQ(total, (uint64_t)3 * MiB);

    test_block_driver_open_gate(t, "bdrv_co_preadv_part");
    test_job_wait([&] { return block_copy_call_finished(call); }, "the call");
    settle();
    progress_get_snapshot(&pm, &current, &total);
    // The 2 MiB have moved from in flight to done. Together with the 1 MiB still dirty at [2M, 3M)
    // the total stays at 3 MiB.
    EXPECT_EQ(current, (uint64_t)2 * MiB);
    EXPECT_EQ(total, (uint64_t)3 * MiB);
    block_copy_call_free(call);
    block_copy_state_free(s_);
    s_ = nullptr;
    progress_destroy(&pm);
}

/* ---- Allocation ---- */

TEST_F(BlockCopy, reset_unallocated_follows_the_top_layer)
{
    chain_ = std::make_unique<JobKitChain>(dir_, "c", 5, std::vector<bool>{false, true}, 64);
    JobKitChain &chain = *chain_;
    src_ = link(chain.top(), "source", BLK_PERM_READ_CONSISTENT);
    dst_ = link(node(memory_driver("bc-mem"), "dst", chain.size()), "target", BLK_PERM_WRITE);
    s_ = state_new();
    block_copy_set_options(s_, false, true);
    // Rebuilds the units of the chain's top layer as the reference for the checks below. The 5 is
    // the number given to the chain above, making the seed 5 * 131 + 1 = 656, so the two must be
    // changed together.
    std::vector<JobKitUnit> top = job_kit_layout(5 * 131 + 1, 64);

    int64_t offset = 0;
    while (offset < chain.size()) {
        int64_t count = 0;
        int ret = -1;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = block_copy_reset_unallocated(s_, offset, &count);
        });
        ASSERT_GE(ret, 0);
        // The loop moves on by count, so a zero here would repeat the same offset forever. The
        // assertion ends the test instead.
        ASSERT_GT(count, 0) << offset;
        ASSERT_EQ(count % JOB_KIT_UNIT, 0);
        for (int64_t u = offset / JOB_KIT_UNIT; u < (offset + count) / JOB_KIT_UNIT; u++) {
            // A reported run must be uniform: every unit in it is present in the top layer when
            // the result is positive, and none is when it is 0. Units of the second kind must also
            // have lost their dirty bit.
            EXPECT_EQ(top[u].kind != JobKitRun::UNALLOCATED, ret > 0) << u;
            EXPECT_EQ(bdrv_dirty_bitmap_get(block_copy_dirty_bitmap(s_), u * JOB_KIT_UNIT),
                      ret > 0)
                << u;
        }
        offset += count;
    }
}

TEST_F(BlockCopy, dropping_unallocated_ranges_copies_only_the_top_layer)
{
    const int64_t units = 64;
    chain_ = std::make_unique<JobKitChain>(dir_, "c", 9, std::vector<bool>{false, true}, units);
    TestBlockDriver *t = memory_driver("bc-mem");
    src_ = link(chain_->top(), "source", BLK_PERM_READ_CONSISTENT);
    dst_ = link(node(t, "dst", chain_->size()), "target", BLK_PERM_WRITE);
    s_ = state_new();
    block_copy_set_options(s_, true, true);
    std::vector<JobKitUnit> top = job_kit_layout(9 * 131 + 1, units);
    test_block_calls_clear();
    ASSERT_EQ(copy(0, chain_->size()), 0);
    // Ranges missing from the top layer are cleared and not just passed over, so the bitmap ends
    // empty although not everything was written.
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 0);

    std::vector<bool> written(units, false);
    // Data and zero writes both count, because a zero unit in the top layer is allocated and has
    // to reach the target. The prefixes end right before the offset, so the scan below can start
    // reading numbers there.
    for (const char *slot : {"bdrv_co_pwritev_part(dst, ", "bdrv_co_pwrite_zeroes(dst, "}) {
        for (const std::string &call : calls(t, slot)) {
            long long offset = 0, bytes = 0;
            ASSERT_EQ(sscanf(call.c_str() + strlen(slot), "%lld, %lld", &offset, &bytes), 2);
            for (int64_t u = offset / JOB_KIT_UNIT; u < (offset + bytes) / JOB_KIT_UNIT; u++) {
                written[u] = true;
            }
        }
    }
    for (int64_t u = 0; u < units; u++) {
        EXPECT_EQ(written[u], top[u].kind != JobKitRun::UNALLOCATED) << u;
    }
}

TEST_F(BlockCopy, an_unallocated_tail_shorter_than_a_cluster_counts_its_cluster)
{
    TestBlockDriver *fmt = test_block_driver_new(TEST_DRIVER_FORMAT, "bc-fmt");
    drivers_.emplace_back(fmt);
    test_block_driver_fill_io(fmt, TEST_IO_PART);
    test_block_driver_fill(fmt, "bdrv_co_block_status");
    src_ = link(node(fmt, "src", 65536 + 4096), "source", BLK_PERM_READ_CONSISTENT);
    dst_ = link(node(memory_driver("bc-mem"), "dst", 65536 + 4096), "target", BLK_PERM_WRITE);
    // Only the first cluster gets a status. The remaining 4096 bytes have none and are reported as
    // unallocated.
    test_node_set_status(src_->bs, 0, 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    s_ = state_new();
    int ret[2] = {-1, -1};
    int64_t count[2] = {0, 0};
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        ret[0] = block_copy_reset_unallocated(s_, 0, &count[0]);
        ret[1] = block_copy_reset_unallocated(s_, 65536, &count[1]);
    });
    EXPECT_GT(ret[0], 0);
    EXPECT_EQ(count[0], 65536);
    EXPECT_EQ(ret[1], 0);
    // The count is given in whole clusters even though the node ends 4096 bytes into this one. A
    // count of 4096 would leave a caller that steps by it in the middle of a cluster.
    EXPECT_EQ(count[1], 65536);
    // The second call has cleared the tail's cluster, so only the allocated one remains to be
    // copied.
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 65536);
}

/* ---- Whole copies ---- */

enum class Way { BUFFERED, ZERO_BITMAP, OFFLOAD };

/* Copies a 64 MiB seeded chain (or a file holding its view) to a fresh file node. */
class BlockCopyData : public BlockCopy, public testing::WithParamInterface<Way> {};

TEST_P(BlockCopyData, the_target_equals_the_source_view)
{
    REQUIRE_PEER("cmp");
    const int64_t units = 1024;
    chain_ =
        std::make_unique<JobKitChain>(dir_, "c", 11, std::vector<bool>{false, true}, units);
    JobKitChain &chain = *chain_;
    std::string model = chain.write_model(dir_.path("model.raw"));
    BlockDriverState *source = chain.top();
    if (GetParam() == Way::OFFLOAD) {
        /* Offload needs both nodes to have the slot: a file node with the same bytes. */
        source = bdrv_open(
            nullptr, nullptr,
            format_options(("driver=file,node-name=srcfile,filename=" + model).c_str()),
            BDRV_O_RDWR, &error_abort);
        // Nodes opened directly bypass node(), so they have to be added here for TearDown to
        // release them.
        nodes_.push_back(source);
    }
    std::string out = dir_.path("out.raw");
    job_kit_sparse_file(out, chain.size());
    BlockDriverState *target = bdrv_open(
        nullptr, nullptr, format_options(("driver=file,node-name=out,filename=" + out).c_str()),
        BDRV_O_RDWR, &error_abort);
    nodes_.push_back(target);
    src_ = link(source, "source", BLK_PERM_READ_CONSISTENT);
    dst_ = link(target, "target", BLK_PERM_WRITE);
    s_ = state_new();
    block_copy_set_copy_opts(s_, GetParam() == Way::OFFLOAD, false);

    if (GetParam() == Way::ZERO_BITMAP) {
        zero_prescan(chain.size());
        /* The pre-scan only marks zeroes: every cluster is still to copy. */
        EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), chain.size());
    }
    test_block_calls_clear();
    ASSERT_EQ(copy(0, chain.size()), 0);
    EXPECT_EQ(bdrv_get_dirty_count(block_copy_dirty_bitmap(s_)), 0);
    if (GetParam() == Way::ZERO_BITMAP) {
        // Looks at the calls of all drivers, so a status query to any layer of the chain would be
        // noticed.
        for (const std::string &call : test_block_calls()) {
            EXPECT_THAT(call, testing::Not(HasSubstr("block_status")))
                << "asked after the pre-scan";
        }
    }

    std::string view = dir_.path("view.raw");
    // The view is read from the chain after the copy. Comparing it with the model first shows that
    // the source still reads as intended, and only then is it used to judge the target. For
    // offload the copied file holds the same bytes, so the same comparison is valid.
    job_kit_dump(chain.top(), view);
    EXPECT_TRUE(job_kit_compare(view, model));
    EXPECT_TRUE(job_kit_compare(out, view));
}

INSTANTIATE_TEST_SUITE_P(Ways, BlockCopyData,
                         testing::Values(Way::BUFFERED, Way::ZERO_BITMAP, Way::OFFLOAD),
                         [](const testing::TestParamInfo<Way> &info) {
                             // The last way falls under default, so that every path returns a
                             // name. A new value of Way needs its own case, otherwise it would
                             // also be called "offload" and two tests would share one name.
                             switch (info.param) {
                             case Way::BUFFERED:
                                 return "buffered";
                             case Way::ZERO_BITMAP:
                                 return "zero_bitmap";
                             default:
                                 return "offload";
                             }
                         });

} // namespace

} // namespace block_copy_test
