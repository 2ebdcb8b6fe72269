/*
 * Discard and truncate of a node: the discard pieces a driver with a
 * discard alignment gets, which driver answers end the loop, advisory
 * discards, read-only bitmaps, the block-status cache and discards past
 * the end; truncate's refusals with their messages, zeroes over a larger
 * backing node, filters resized through their child, parents and bitmaps
 * told of the new size, and writes into the new area held back while a
 * growing truncate runs.
 */
#include "block/io/discard-truncate.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io-ops-messages.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"

namespace discard_truncate_test {

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

/* Node "n" of protocol "dt" (4 KiB, 512-byte alignment) under the edge "root" of a test parent. */
class DiscardTruncate : public ParentedNodeTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, and both slots are filled before the node is linked,
        // so a test that wants a slot missing has to empty it itself.
        ParentedNodeTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "dt");
        test_block_driver_fill(t_.get(), "bdrv_co_pdiscard");
        test_block_driver_fill(t_.get(), "bdrv_co_truncate");
        // The unmap flag is needed for discards to reach the driver at all; without it
        // bdrv_pdiscard returns 0 and makes no call, as the advisory test shows.
        link_node(BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP);
        test_node_set_size(bs_, 4096);
    }

    void TearDown() override
    {
        // Checked before the base class tears down, while bs_ can still be read. Every test must
        // therefore end with no request left in flight on the node.
        EXPECT_EQ(std::atomic_ref(bs_->in_flight).load(), 0u);
        ParentedNodeTest::TearDown();
    }

    // Reads the log of the fixture's own driver only, so in tests that stack a second driver on
    // top it shows just what reached node n.
    std::vector<std::string> calls() { return test_block_driver_calls(t_.get()); }
};

/* ---- Discard ---- */

TEST_F(DiscardTruncate, discard_pieces_follow_the_alignment_and_answers_end_the_loop_or_not)
{
    bs_->bl.pdiscard_alignment = 65536;
    // 400 sectors are 204800 bytes, so the request used below, which ends at 200000, lies wholly
    // inside the node.
    bs_->total_sectors = 400;
    // The request runs from 1000 to 200000. The head first goes up to the next 512-byte boundary
    // (1000 + 24 = 1024), then to the next 64 KiB boundary (1024 + 64512 = 65536). Two whole 64
    // KiB units follow, up to 196608. The tail is cut the same way: whole sectors up to 199680,
    // then the last 320 bytes.
    const std::vector<std::string> pieces = {
        "bdrv_co_pdiscard(n, 1000, 24)",      "bdrv_co_pdiscard(n, 1024, 64512)",
        "bdrv_co_pdiscard(n, 65536, 131072)", "bdrv_co_pdiscard(n, 196608, 3072)",
        "bdrv_co_pdiscard(n, 199680, 320)",
    };
    // -ENOTSUP never ends the loop and is not reported. -EINVAL is forgiven for pieces 0, 1, 3 and
    // 4, which do not cover whole 64 KiB units, but is returned for the aligned piece 2. Other
    // errors, here -EIO and -ENOSPC, end the loop at whichever piece gets them.
    const struct {
        int piece;
        int answer;
        int result; /* 0: every piece is sent */
    } cases[] = {
        {-1, 0, 0},       {0, -EINVAL, 0}, {1, -EINVAL, 0},       {2, -EINVAL, -EINVAL},
        {3, -EINVAL, 0},  {4, -EINVAL, 0}, {0, -ENOTSUP, 0},      {2, -ENOTSUP, 0},
        {4, -ENOTSUP, 0}, {0, -EIO, -EIO}, {3, -ENOSPC, -ENOSPC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(string_printf("piece %d answers %d", c.piece, c.answer));
        // One answer per expected piece, in call order; a piece of -1 leaves them all at success.
        std::vector<int> answers(5, 0);
        if (c.piece >= 0) {
            answers[c.piece] = c.answer;
        }
        test_block_driver_answer(t_.get(), "bdrv_co_pdiscard", answers);
        test_block_calls_clear();
        EXPECT_EQ(bdrv_pdiscard(root_, 1000, 199000), c.result);
        // A fatal answer still counts its own call: -EINVAL at piece 2 gives three calls logged,
        // whereas a forgiven answer gives all five.
        size_t sent = c.result ? c.piece + 1 : pieces.size();
        EXPECT_THAT(calls(), ElementsAreArray(pieces.begin(), pieces.begin() + sent));
        // An early end leaves answers unused, for example four of them after -EIO at piece 0; they
        // are dropped so that they cannot leak into the next case.
        t_->answers.clear();
    }
}

TEST_F(DiscardTruncate, discard_is_advisory_without_unmap_or_a_slot)
{
    bs_->open_flags &= ~BDRV_O_DISCARD_UNMAP;
    EXPECT_EQ(bdrv_pdiscard(root_, 0, 4096), 0);
    // The flag is put back before the slot is emptied, so the second discard can be skipped only
    // because the driver has no slot.
    bs_->open_flags |= BDRV_O_DISCARD_UNMAP;
    test_block_driver_empty(t_.get(), "bdrv_co_pdiscard");
    EXPECT_EQ(bdrv_pdiscard(root_, 0, 4096), 0);
    EXPECT_TRUE(calls().empty());
    // A skipped discard does not count as a write either; compare the value of 1 after a discard
    // that does reach the driver.
    EXPECT_EQ(bs_->write_gen, 0u);
}

TEST_F(DiscardTruncate, a_read_only_bitmap_refuses_discards)
{
    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs_, 512, "b", &error_abort);
    bdrv_dirty_bitmap_set_readonly(bitmap, true);
    // The refusal comes before the driver is asked, since a discard changes data that the bitmap
    // would have to record as dirty.
    EXPECT_EQ(bdrv_pdiscard(root_, 0, 4096), -EPERM);
    EXPECT_TRUE(calls().empty());
    bdrv_dirty_bitmap_set_readonly(bitmap, false);
    bdrv_release_dirty_bitmap(bitmap);
}

TEST_F(DiscardTruncate, discard_drops_the_status_cache_and_never_grows_the_node)
{
    test_co_run([&] { bdrv_bsc_fill(bs_, 0, 4096); });
    int64_t pnum = 0;
    // Asserted first, as the check after the discard would prove nothing if the range had never
    // been cached.
    ASSERT_TRUE(bdrv_bsc_is_data(bs_, 1024, &pnum));

    // The range ends at 9216, beyond the node's 4096 bytes. It is passed to the driver uncut, yet
    // the size stays at 8 sectors and no parent is told of a resize.
    EXPECT_EQ(bdrv_pdiscard(root_, 1024, 8192), 0);
    EXPECT_FALSE(bdrv_bsc_is_data(bs_, 1024, &pnum));
    EXPECT_THAT(calls(), ElementsAre("bdrv_co_pdiscard(n, 1024, 8192)"));
    EXPECT_EQ(bs_->total_sectors, 8);
    EXPECT_EQ(resize_calls, 0);
    // A discard that reaches the driver advances the write generation just as a write does, even
    // though the node does not grow.
    EXPECT_EQ(bs_->write_gen, 1u);
}

/* ---- Truncate ---- */

TEST_F(DiscardTruncate, truncate_refusals_give_their_message_and_errno)
{
    test_block_driver_fill(t_.get(), "bdrv_co_getlength");
    // Each case breaks one thing in set and undoes it in reset, so the cases share one node and
    // must leave it as they found it.
    const struct {
        const char *what;
        int64_t size;
        BdrvRequestFlags flags;
        std::function<void()> set, reset;
        int result;
        std::string message;
    } cases[] = {
        {"negative", -1, {}, [] {}, [] {}, -EINVAL, IO_OPS_MSG_NEGATIVE_SIZE},
        {"too large",
         BDRV_MAX_LENGTH + 1,
         {},
         [] {},
         [] {},
         -EIO,
         string_printf(IO_OPS_MSG_SIZE_TOO_LARGE, (int64_t)BDRV_MAX_LENGTH + 1,
                       (int64_t)BDRV_MAX_LENGTH)},
        {"old size",
         8192,
         {},
         [&] {
             // A variable-length node has its current size read from the driver before the
             // truncate starts. That is what makes the failing getlength hit the old size here and
             // not the re-read after the resize.
             bs_->bl.variable_length = true;
             test_block_driver_fail(t_.get(), "bdrv_co_getlength", EIO);
         },
         [&] {
             bs_->bl.variable_length = false;
             test_block_driver_fail(t_.get(), "bdrv_co_getlength", 0);
         },
         -EIO,
         std::string(IO_OPS_MSG_OLD_SIZE) + ": Input/output error"},
        {"read-only",
         8192,
         {},
         [&] { bs_->open_flags &= ~BDRV_O_RDWR; },
         [&] { bs_->open_flags |= BDRV_O_RDWR; },
         -EACCES,
         IO_OPS_MSG_READ_ONLY},
        {"flags", 8192, BDRV_REQ_WRITE_ZEROES, [] {}, [] {}, -ENOTSUP,
         IO_OPS_MSG_TRUNCATE_FLAGS},
        {"no slot",
         8192,
         {},
         [&] { test_block_driver_empty(t_.get(), "bdrv_co_truncate"); },
         [&] { test_block_driver_fill(t_.get(), "bdrv_co_truncate"); },
         -ENOTSUP,
         IO_OPS_MSG_NO_RESIZE},
        {"driver",
         8192,
         {},
         [&] { test_block_driver_fail(t_.get(), "bdrv_co_truncate", ENOSPC); },
         [&] { test_block_driver_fail(t_.get(), "bdrv_co_truncate", 0); },
         -ENOSPC,
         "dt: bdrv_co_truncate failed: No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        // A fresh catcher for each case, so that no message carries over from the one before.
        ErrorCatch err;
        EXPECT_EQ(bdrv_truncate(root_, c.size, false, PREALLOC_MODE_OFF, c.flags, &err.err),
                  c.result);
        EXPECT_EQ(err.text(), c.message);
        c.reset();
    }
    // None of the refusals, including the one from the driver itself, may change the cached size
    // or reach the parents.
    EXPECT_EQ(bs_->total_sectors, 8);
    EXPECT_EQ(resize_calls, 0);

    /* Resized, but the new size cannot be read back: parents hear of the size asked for. */
    test_block_driver_fail(t_.get(), "bdrv_co_getlength", EIO);
    {
        ErrorCatch err;
        // With variable_length off again the old size is not read, so the failure strikes only
        // after the driver has resized. A caller can thus get -EIO from a truncate that did take
        // effect: the node now has 8192 / 512 = 16 sectors.
        EXPECT_EQ(bdrv_truncate(root_, 8192, false, PREALLOC_MODE_OFF, {}, &err.err), -EIO);
        EXPECT_EQ(err.text(), std::string(IO_OPS_MSG_REFRESH) + ": Input/output error");
    }
    test_block_driver_fail(t_.get(), "bdrv_co_getlength", 0);
    EXPECT_EQ(bs_->total_sectors, 16);
    EXPECT_EQ(resize_calls, 1);

    // A node without a driver stands for one with no medium; that is reported before any size or
    // slot matters.
    BlockDriverState *closed = test_node_new(nullptr, "closed");
    BdrvChild *e = test_child_link(bs_, closed, "closed", BDRV_CHILD_DATA, BLK_PERM_RESIZE);
    ErrorCatch err;
    EXPECT_EQ(bdrv_truncate(e, 8192, false, PREALLOC_MODE_OFF, {}, &err.err), -ENOMEDIUM);
    EXPECT_EQ(err.text(), IO_OPS_MSG_NO_MEDIUM);
    test_child_unlink(e);
    bdrv_unref(closed);
}

TEST_F(DiscardTruncate, growing_tells_parents_and_bitmaps_and_shrinking_too)
{
    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs_, 512, "b", &error_abort);
    // The third value in the logged call is the exact argument, so true shows as 1 here and false
    // as 0 in the other tests.
    EXPECT_EQ(bdrv_truncate(root_, 12288, true, PREALLOC_MODE_OFF, {}, &error_abort), 0);
    EXPECT_THAT(calls(),
                ElementsAre("bdrv_co_truncate(n, 12288, 1, 0, 0x0)", "bdrv_co_getlength(n)"));
    EXPECT_EQ(bs_->total_sectors, 24);
    EXPECT_EQ(resize_calls, 1);
    EXPECT_EQ(bdrv_dirty_bitmap_size(bitmap), 12288);

    // Shrinking takes the same path: 2048 / 512 = 4 sectors, a second resize callback, and the
    // bitmap cut to match.
    EXPECT_EQ(bdrv_truncate(root_, 2048, false, PREALLOC_MODE_OFF, {}, &error_abort), 0);
    EXPECT_EQ(bs_->total_sectors, 4);
    EXPECT_EQ(resize_calls, 2);
    EXPECT_EQ(bdrv_dirty_bitmap_size(bitmap), 2048);
    bdrv_release_dirty_bitmap(bitmap);
}

TEST_F(DiscardTruncate, growing_over_a_larger_backing_node_asks_for_zeroes)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    test_block_driver_fill(fmt.get(), "bdrv_co_truncate");
    BlockDriverState *top = test_node_new(fmt.get(), "top");
    test_node_set_size(top, 4096);
    top->total_sectors = 8;
    // The zero-write flag must be advertised by the node; the refusal test gets -ENOTSUP for it on
    // a node where it is not set.
    top->supported_truncate_flags = BDRV_REQ_WRITE_ZEROES;
    test_node_set_size(bs_, 65536);
    bs_->total_sectors = 128;
    BdrvChild *backing = test_child_link(top, bs_, "backing", BDRV_CHILD_COW);
    // The backing pointer is set by hand here, so it must also be cleared by hand before the edge
    // is unlinked, or it would be left pointing at a removed edge.
    top->backing = backing;
    TestChildClassPtr p = test_child_class_make("p");
    BdrvChild *e = test_child_class_link(p.get(), top, "r", BDRV_CHILD_DATA,
                                         BLK_PERM_WRITE | BLK_PERM_RESIZE);
    test_block_calls_clear();

    // The caller passes no flags, yet the driver sees 0x2. Bytes 4096 to 8191 of the top node are
    // new while the backing node has data there, which would otherwise show through.
    EXPECT_EQ(bdrv_truncate(e, 8192, false, PREALLOC_MODE_OFF, {}, &error_abort), 0);
    // Only the start of the new area matters: it begins at 8192, below the backing node's 65536,
    // so zeroes are asked for although most of the growth lies beyond that end.
    EXPECT_EQ(bdrv_truncate(e, 131072, false, PREALLOC_MODE_OFF, {}, &error_abort), 0);
    EXPECT_THAT(test_block_driver_calls(fmt.get()),
                ElementsAre("bdrv_co_truncate(top, 8192, 0, 0, 0x2)", "bdrv_co_getlength(top)",
                            "bdrv_co_truncate(top, 131072, 0, 0, 0x2)",
                            "bdrv_co_getlength(top)"));

    /* Past the backing node's end there is nothing to hide. */
    test_block_calls_clear();
    // The old size is now 131072, already past 65536, so the flag is no longer added.
    EXPECT_EQ(bdrv_truncate(e, 262144, false, PREALLOC_MODE_OFF, {}, &error_abort), 0);
    EXPECT_EQ(test_block_driver_calls(fmt.get())[0],
              "bdrv_co_truncate(top, 262144, 0, 0, 0x0)");

    test_child_unlink(e);
    top->backing = nullptr;
    test_child_unlink(backing);
    bdrv_unref(top);
}

TEST_F(DiscardTruncate, a_filter_without_the_slot_resizes_its_child)
{
    TestBlockDriverPtr f = test_block_driver_make(TEST_DRIVER_FILTER, "flt");
    BlockDriverState *top = test_node_new(f.get(), "top");
    f->length = -1;
    BdrvChild *file = test_child_link(top, bs_, "file", BDRV_CHILD_FILTERED_PRIMARY,
                                      BLK_PERM_WRITE | BLK_PERM_RESIZE);
    top->file = file;
    test_block_driver_fill(f.get(), "bdrv_co_getlength");
    test_node_set_size(top, 4096);
    top->total_sectors = 8;
    TestChildClassPtr p = test_child_class_make("p");
    BdrvChild *e = test_child_class_link(p.get(), top, "r", BDRV_CHILD_DATA,
                                         BLK_PERM_WRITE | BLK_PERM_RESIZE);
    test_block_calls_clear();

    // The filter driver has no truncate slot, but unlike the protocol node in the refusal test it
    // is not refused: the request goes on through the file edge, and node n is resized and has its
    // length read again.
    EXPECT_EQ(bdrv_truncate(e, 8192, false, PREALLOC_MODE_OFF, {}, &error_abort), 0);
    EXPECT_THAT(calls(),
                ElementsAre("bdrv_co_truncate(n, 8192, 0, 0, 0x0)", "bdrv_co_getlength(n)"));
    EXPECT_EQ(bs_->total_sectors, 16);

    test_child_unlink(e);
    // Cleared before the edge goes away, for the same reason as the backing pointer in the test
    // above.
    top->file = nullptr;
    test_child_unlink(file);
    bdrv_unref(top);
}

TEST_F(DiscardTruncate, a_write_into_the_new_area_waits_for_the_growing_truncate)
{
    test_block_driver_fill_io(t_.get(), TEST_IO_PART);
    // Parks the truncate inside the driver, which keeps its request open while the write is
    // started.
    test_block_driver_close_gate(t_.get(), "bdrv_co_truncate");
    struct Run {
        BdrvChild *root;
        // 1 is neither success nor a negative errno, so a result that was never stored cannot pass
        // for either.
        int ret = 1;
        bool done = false;
    } grow = {root_}, write = {root_};

    // Entered as a coroutine so that control comes back here once the truncate parks; the plain
    // bdrv_truncate wrapper would return only when the truncate had finished.
    yova_aio_coroutine_enter(yova_get_aio_context(),
                             yova_coroutine_create(
                                 [](void *opaque) {
                                     Run *r = static_cast<Run *>(opaque);
                                     GRAPH_RDLOCK_GUARD();
                                     r->ret = bdrv_co_truncate(r->root, 8192, false,
                                                               PREALLOC_MODE_OFF, {}, nullptr);
                                     r->done = true;
                                 },
                                 &grow));
    // Without a truncate really parked, the check that the write is held back would mean nothing.
    ASSERT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_truncate"), 1u);
    yova_aio_coroutine_enter(yova_get_aio_context(),
                             yova_coroutine_create(
                                 [](void *opaque) {
                                     Run *r = static_cast<Run *>(opaque);
                                     std::vector<uint8_t> buf(512, 7);
                                     GRAPH_RDLOCK_GUARD();
                                     // Bytes 6144 to 6655 lie beyond the old end of 4096 but
                                     // inside the new size of 8192, so they overlap the area the
                                     // truncate is still creating.
                                     r->ret =
                                         bdrv_co_pwrite(r->root, 6144, 512, buf.data(), {});
                                     r->done = true;
                                 },
                                 &write));
    EXPECT_FALSE(write.done);

    test_block_driver_open_gate(t_.get(), "bdrv_co_truncate");
    // Both Run objects live on this stack frame and are written by the coroutines, so the loop has
    // to go on until both are done.
    while (!grow.done || !write.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(grow.ret, 0);
    EXPECT_EQ(write.ret, 0);
    // The order is the point: the write reaches the driver only after the truncate and the re-read
    // of the length, when the area it targets exists.
    EXPECT_THAT(calls(),
                ElementsAre("bdrv_co_truncate(n, 8192, 0, 0, 0x0)", "bdrv_co_getlength(n)",
                            "bdrv_co_pwritev_part(n, 6144, 512, 0, 1, 0x0)"));
}

} // namespace

} // namespace discard_truncate_test
