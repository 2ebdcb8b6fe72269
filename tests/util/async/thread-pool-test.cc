/*
 * Thread-pool misuse that stops the program: freeing a pool with a request
 * outstanding, submitting from a thread whose context is not the pool's,
 * and a maximum of 0 for the generic pool.
 */
#include "util/async/thread-pool.h"

#include <gtest/gtest.h>

#include "tests/support/event-loop.h"

namespace thread_pool_test {

namespace {

int nothing(void *)
{
    return 0;
}

void free_with_request_outstanding()
{
    TestAioContext ctx;

    thread_pool_submit_aio(nothing, nullptr, nullptr, nullptr);
    thread_pool_free_aio(ctx->thread_pool);
}

TEST(ThreadPoolDeathTest, freeing_with_a_request_outstanding)
{
    EXPECT_DEATH(free_with_request_outstanding(), "YLIST_EMPTY\\(&pool->head\\)");
}

void submit_outside_the_pool_context()
{
    TestAioContext ctx;
    TestAioContext other;

    /* The thread's context is now other, whose pool answers for ctx. */
    other->thread_pool = aio_get_thread_pool(ctx);
    thread_pool_submit_aio(nothing, nullptr, nullptr, nullptr);
}

TEST(ThreadPoolDeathTest, submitting_outside_the_pool_context)
{
    EXPECT_DEATH(submit_outside_the_pool_context(),
                 "pool->ctx == yova_get_current_aio_context\\(\\)");
}

TEST(ThreadPoolDeathTest, coroutine_submission_outside_a_coroutine)
{
    EXPECT_DEATH(thread_pool_submit_co(nothing, nullptr), "yova_in_coroutine\\(\\)");
}

TEST(ThreadPoolDeathTest, generic_maximum_of_zero)
{
    ThreadPool *pool = thread_pool_new();

    EXPECT_DEATH(thread_pool_set_max_threads(pool, 0), "max_threads > 0");
    thread_pool_free(pool);
}

} // namespace

} // namespace thread_pool_test
