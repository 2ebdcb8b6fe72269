/*
 * Context moves with a real I/O thread: a node moved into the thread's
 * context is served there, and attaching it under a parent in the main
 * context brings it, and the node below it, back to the main context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/stepped-coroutine.h"
#include "tests/support/test-block-driver-gtest.h"

namespace context_move_mt_test {

namespace {

class ContextMoveThreads : public BlockGraphTest {};

TEST_F(ContextMoveThreads, a_child_from_an_io_thread_joins_its_new_parent_in_the_main_context)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    test_block_driver_fill(fmt.get(), "bdrv_child_perm");
    BlockDriverState *a = test_node_new(fmt.get(), "a", 0);
    BlockDriverState *b = test_node_new(fmt.get(), "b", 0);
    BlockDriverState *c = test_node_new(fmt.get(), "c", 0);
    BdrvChild *bc = test_child_link(b, c, "file", BDRV_CHILD_IMAGE);
    {
        EventLoopThread io("move-io");
        ASSERT_EQ(bdrv_try_change_aio_context(b, io, nullptr, &error_abort), 0);
        ASSERT_EQ(bdrv_get_aio_context(c), static_cast<AioContext *>(io));

        /* Work for b now runs in the I/O thread. */
        std::atomic<bool> in_io{false};
        SteppedCoroutine co(bdrv_get_aio_context(b),
                            [&](SteppedCoroutine &) { in_io = SteppedCoroutine::runs_in(io); });
        co.start();
        co.wait_done();
        EXPECT_TRUE(in_io);

        bdrv_ref(b);
        bdrv_graph_wrlock_drained();
        BdrvChild *ab =
            bdrv_attach_child(a, b, "file", &child_of_bds, BDRV_CHILD_IMAGE, &error_abort);
        bdrv_graph_wrunlock();
        EXPECT_EQ(bdrv_get_aio_context(b), yova_get_aio_context());
        EXPECT_EQ(bdrv_get_aio_context(c), yova_get_aio_context());
        EXPECT_EQ(ab->bs, b);
        test_child_unlink(ab);
    }
    test_child_unlink(bc);
    bdrv_unref(c);
    bdrv_unref(b);
    bdrv_unref(a);
}

} // namespace

} // namespace context_move_mt_test
