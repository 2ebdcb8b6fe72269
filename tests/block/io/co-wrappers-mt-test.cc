/*
 * The synchronous wrappers across threads: a mixed wrapper called from an
 * I/O thread polls that thread's context (the coroutine sleeps and is woken
 * there, never in the main loop), and a bottom-half wrapper called from a
 * coroutine of an I/O thread runs its function in the main thread and
 * resumes the coroutine back in the I/O thread's context.
 */
#include "block/io/co-wrappers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/event-loop-thread.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/thread.h"

namespace co_wrappers_mt_test {

namespace {

constexpr int64_t kLength = 64 << 10;

/* Where the getlength slot ran, before and after its one sleep. */
struct SlotTrace {
    std::atomic<AioContext *> before{nullptr};
    std::atomic<AioContext *> after{nullptr};
};
SlotTrace trace;

int64_t sleeping_getlength(BlockDriverState *bs)
{
    (void)bs;
    trace.before = yova_get_current_aio_context();
    aio_co_schedule(yova_get_current_aio_context(), yova_coroutine_self());
    yova_coroutine_yield();
    trace.after = yova_get_current_aio_context();
    return kLength;
}

class CoWrappersThreads : public BlockGraphTest {};

TEST_F(CoWrappersThreads, mixed_wrapper_in_an_io_thread_polls_that_threads_context)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "cwmt-proto");
    t->drv.bdrv_co_getlength = sleeping_getlength;
    BlockDriverState *bs = test_node_new(t.get(), "n");
    bs->bl.variable_length = true;
    EventLoopThread loop("co-wrappers-io");

    struct Call {
        BlockDriverState *bs;
        int64_t len;
    } call = {bs, 0};
    aio_wait_bh_oneshot(
        loop,
        [](void *opaque) {
            Call *c = static_cast<Call *>(opaque);
            c->len = bdrv_getlength(c->bs);
        },
        &call);

    EXPECT_EQ(call.len, kLength);
    EXPECT_EQ(trace.before.load(), static_cast<AioContext *>(loop));
    EXPECT_EQ(trace.after.load(), static_cast<AioContext *>(loop));
    loop.stop();
    bdrv_unref(bs);
}

TEST_F(CoWrappersThreads,
       bottom_half_wrapper_runs_in_the_main_thread_and_resumes_in_the_io_thread)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "cwmt-proto2");
    BlockDriverState *bs = test_node_new(t.get(), "n");
    bdrv_ref(bs);
    EventLoopThread loop("co-wrappers-io");

    struct Run {
        BlockDriverState *bs;
        std::atomic<bool> done{false};
        AioContext *resumed_in = nullptr;
        bool resumed_in_main_thread = true;
    } run;
    run.bs = bs;
    Coroutine *co = yova_coroutine_create(
        [](void *opaque) {
            Run *r = static_cast<Run *>(opaque);
            bdrv_co_unref(r->bs);
            r->resumed_in = yova_get_current_aio_context();
            r->resumed_in_main_thread = yova_in_main_thread();
            r->done.store(true);
            aio_wait_kick();
        },
        &run);
    aio_co_schedule(loop, co);
    AIO_WAIT_WHILE(nullptr, !run.done.load());

    EXPECT_EQ(run.resumed_in, static_cast<AioContext *>(loop));
    EXPECT_FALSE(run.resumed_in_main_thread);
    EXPECT_EQ(bs->refcnt, 1);
    loop.stop();
    bdrv_unref(bs);
}

} // namespace

} // namespace co_wrappers_mt_test
