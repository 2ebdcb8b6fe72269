/*
 * Copy offload between two nodes: a zero write needs no source, both
 * drivers' slots and unencrypted nodes are required, the source or the
 * destination driver is called with the arguments unchanged, and the
 * destination side raises the write generation and marks dirty bitmaps.
 */
#include "block/io/copy-range.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "block/graph/graph-lock.h"
#include "block/io/dirty-bitmap.h"
#include "tests/support/test-block-driver-gtest.h"

namespace copy_range_test {

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

/* Nodes "src" and "dst" of protocol "cr" with both copy slots, under edges of one test parent. */
class CopyRange : public BlockGraphTest {
protected:
    // Builds both nodes on one driver, so a logged call is told apart by the node name in its
    // arguments. The call log is cleared last, because the tests compare the whole log with an
    // exact list.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "cr");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        test_block_driver_fill(t_.get(), "bdrv_co_pwrite_zeroes");
        test_block_driver_fill(t_.get(), "bdrv_co_copy_range_from");
        test_block_driver_fill(t_.get(), "bdrv_co_copy_range_to");
        parent_ = test_child_class_make("parent");
        // The name is chosen by comparing the loop pointer with &src_, so the loop has to run over
        // the members' addresses. 16 sectors of 512 bytes give 8192 bytes, which holds both the
        // source range 512 to 2560 and the destination range 1024 to 3072.
        for (BlockDriverState **bs : {&src_, &dst_}) {
            *bs = test_node_new(t_.get(), bs == &src_ ? "src" : "dst");
            (*bs)->total_sectors = 16;
            (*bs)->bl.request_alignment = 512;
            (*bs)->bl.opt_mem_alignment = 512;
        }
        src_edge_ = test_child_class_link(parent_.get(), src_, "s", BDRV_CHILD_DATA,
                                          BLK_PERM_READ_CONSISTENT);
        dst_edge_ =
            test_child_class_link(parent_.get(), dst_, "d", BDRV_CHILD_DATA, BLK_PERM_WRITE);
        test_block_calls_clear();
    }

    // Edges go before the nodes they point to, and the parent class goes after the edges that were
    // linked with it.
    void TearDown() override
    {
        test_child_unlink(src_edge_);
        test_child_unlink(dst_edge_);
        bdrv_unref(src_);
        bdrv_unref(dst_);
        parent_.reset();
        BlockGraphTest::TearDown();
    }

    // Copies 2048 bytes from offset 512 of src to offset 1024 of dst_, entering at the source side
    // or directly at the destination side. src may be null. ret starts at 1, a value no test
    // expects, so a result that was never stored shows up.
    int copy(bool by_source, BdrvChild *src, BdrvRequestFlags write_flags = {})
    {
        int ret = 1;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = by_source
                      ? bdrv_co_copy_range(src, 512, dst_edge_, 1024, 2048, {}, write_flags)
                      : bdrv_co_copy_range_to(src, 512, dst_edge_, 1024, 2048, {}, write_flags);
        });
        return ret;
    }

    TestBlockDriverPtr t_;
    TestChildClassPtr parent_;
    BlockDriverState *src_ = nullptr, *dst_ = nullptr;
    BdrvChild *src_edge_ = nullptr, *dst_edge_ = nullptr;
};

TEST_F(CopyRange, a_zero_write_needs_no_source)
{
    EXPECT_EQ(copy(true, nullptr, BDRV_REQ_WRITE_ZEROES), 0);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("cr.bdrv_co_pwrite_zeroes(dst, 1024, 2048, 0x0)"));
    // The same null source without the zero flag is refused, so it is the flag that lifts the need
    // for a source.
    EXPECT_EQ(copy(true, nullptr), -ENOMEDIUM);
}

TEST_F(CopyRange, both_slots_and_unencrypted_nodes_are_needed)
{
    // Each row breaks one condition and then repairs it, so a refusal can only come from that
    // row's condition.
    const struct {
        const char *what;
        std::function<void()> set, reset;
    } cases[] = {
        {"no from slot", [&] { test_block_driver_empty(t_.get(), "bdrv_co_copy_range_from"); },
         [&] { test_block_driver_fill(t_.get(), "bdrv_co_copy_range_from"); }},
        {"no to slot", [&] { test_block_driver_empty(t_.get(), "bdrv_co_copy_range_to"); },
         [&] { test_block_driver_fill(t_.get(), "bdrv_co_copy_range_to"); }},
        {"encrypted source", [&] { src_->encrypted = true; }, [&] { src_->encrypted = false; }},
        {"encrypted destination", [&] { dst_->encrypted = true; },
         [&] { dst_->encrypted = false; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        EXPECT_EQ(copy(true, src_edge_), -ENOTSUP);
        EXPECT_EQ(copy(false, src_edge_), -ENOTSUP);
        c.reset();
    }
    // Eight refused copies, two for each row, reached no driver slot.
    EXPECT_THAT(test_block_calls(), IsEmpty());
}

TEST_F(CopyRange, the_driving_side_gets_the_arguments_and_the_destination_is_written)
{
    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(dst_, 512, "b", &error_abort);

    EXPECT_EQ(copy(true, src_edge_), 0);
    // The source slot here only logs the call and passes nothing on to the destination, so the
    // generation is still 0. The second copy enters at the destination side and raises it to 1.
    EXPECT_EQ(dst_->write_gen, 0u);
    EXPECT_EQ(copy(false, src_edge_), 0);
    EXPECT_THAT(
        test_block_calls(),
        ElementsAre("cr.bdrv_co_copy_range_from(src, src, 512, dst, 1024, 2048, 0x0, 0x0)",
                    "cr.bdrv_co_copy_range_to(dst, src, 512, dst, 1024, 2048, 0x0, 0x0)"));
    EXPECT_EQ(dst_->write_gen, 1u);
    // 2048 bytes from offset 1024 cover exactly four granules of 512, so the count equals the
    // copied length.
    EXPECT_EQ(bdrv_get_dirty_count(bitmap), 2048);
    // Both in-flight counters are back at 0, so each side has ended the requests it began.
    EXPECT_EQ(std::atomic_ref(src_->in_flight).load(), 0u);
    EXPECT_EQ(std::atomic_ref(dst_->in_flight).load(), 0u);
    bdrv_release_dirty_bitmap(bitmap);
}

} // namespace

} // namespace copy_range_test
