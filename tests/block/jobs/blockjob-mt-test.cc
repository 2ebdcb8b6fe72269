/*
 * Block jobs across threads: moving one node a job holds into an I/O
 * thread's context moves every node the job holds, and the job with them,
 * so that its next step runs in that thread.
 */
#include "block/jobs/blockjob.h"

#include <gtest/gtest.h>

#include "block/graph/graph-lock.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-block-job.h"

namespace blockjob_mt_test {

namespace {

class BlockJobThreads : public BlockGraphTest {};

TEST_F(BlockJobThreads, moving_one_held_node_moves_the_job_and_all_it_holds)
{
    TestBlockDriverPtr proto = test_block_driver_make(TEST_DRIVER_PROTOCOL, "bj-mt");
    test_block_driver_fill_io(proto.get(), TEST_IO_PART);
    BlockDriverState *a = test_node_new_sized(proto.get(), "a", 1 << 20);
    BlockDriverState *b = test_node_new_sized(proto.get(), "b", 1 << 20);
    TestJobLog log;
    TestBlockJobScript s(&log, "j0");
    s.hold(a, "main node").hold(b, "target");
    s.wait_after_steps = true;
    BlockJob *job = test_block_job_create("j0", &s, nullptr, 0, 0, &error_abort);
    job_start(&job->job);
    test_job_wait([&s] { return s.passes.load() == 0 && !s.contexts().empty(); });
    EXPECT_EQ(s.last_context(), yova_get_aio_context());
    {
        EventLoopThread io("blockjob-io");
        AioContext *io_ctx = io;
        ASSERT_EQ(bdrv_try_change_aio_context(b, io_ctx, nullptr, &error_abort), 0);
        EXPECT_EQ(bdrv_get_aio_context(a), io_ctx);
        EXPECT_EQ(bdrv_get_aio_context(b), io_ctx);
        EXPECT_EQ(block_job_get_aio_context(job), io_ctx);

        /* The next pass of the run body runs in the I/O thread. */
        job_enter(&job->job);
        test_job_wait([&s, io_ctx] { return s.last_context() == io_ctx; });

        /* Back to the main context before the thread goes. */
        ASSERT_EQ(bdrv_try_change_aio_context(a, yova_get_aio_context(), nullptr, &error_abort),
                  0);
        EXPECT_EQ(bdrv_get_aio_context(b), yova_get_aio_context());
        EXPECT_EQ(block_job_get_aio_context(job), yova_get_aio_context());
        /* The coroutine leaves the thread through a bottom half there: let it run first. */
        test_job_wait([&s] { return s.last_context() == yova_get_aio_context(); });
    }
    test_job_finish(&job->job, 0);
    test_job_wait([&s] { return s.completions > 0; });
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    bdrv_unref(a);
    bdrv_unref(b);
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

} // namespace

} // namespace blockjob_mt_test
