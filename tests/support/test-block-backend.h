/*
 * GoogleTest fixture for requests through a block backend: node "n" of the
 * protocol t_ (vector-offset request slots, 512-byte request alignment, a
 * size the test chooses) under backend blk_ in the main context, which
 * holds read, write and resize permissions. SetUp makes t_; a test fills
 * further slots or changes the variant, then calls attach(). The backend
 * goes first at the end, then the node.
 *
 *     class MyTest : public BlockBackendNodeTest {};
 *     TEST_F(MyTest, x)
 *     {
 *         attach(4096);
 *         EXPECT_EQ(blk_pwrite(blk_, 0, 512, buf, {}), 0);
 *     }
 */
#ifndef TESTS_SUPPORT_TEST_BLOCK_BACKEND_H
#define TESTS_SUPPORT_TEST_BLOCK_BACKEND_H

#include "block/io/block-backend.h"
#include "tests/support/test-block-driver-gtest.h"

class BlockBackendNodeTest : public BlockGraphTest {
protected:
    static constexpr uint64_t BACKEND_PERM =
        BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE;

    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
    }

    void TearDown() override
    {
        blk_unref(blk_);
        bdrv_unref(bs_);
        t_.reset();
        BlockGraphTest::TearDown();
    }

    /* Node "n" of size bytes under blk_; the call log is empty afterwards. */
    void attach(int64_t size = 65536)
    {
        bs_ = test_node_new_sized(t_.get(), "n", size);
        blk_ = blk_new_with_bs(bs_, BACKEND_PERM, BLK_PERM_MASK_ALL, &error_abort);
        test_block_calls_clear();
    }

    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

#endif
