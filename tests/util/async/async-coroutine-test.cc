/*
 * Coroutines handed to an event-loop context in one thread: scheduling,
 * entering from the co-schedule bottom half, waking and rescheduling.
 */
#include "tests/support/event-loop.h"
#include "util/async/aio.h"
#include "util/async/coroutine-internal.h"
#include "util/async/coroutine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace async_coroutine_test {

namespace {

// Filled in by the coroutine entry functions and read by the test that entered them, all in one
// thread, so it needs no locking. A later coroutine overwrites ctx_seen, while steps keeps the
// full order.
struct Recorder {
    std::vector<std::string> steps;
    AioContext *ctx_seen = nullptr;
};

// Passed to a coroutine as its opaque pointer while living on the test's stack, so the coroutine
// must have finished with it before the test returns.
struct Named {
    Recorder *rec;
    std::string name;
};

void record_entry(void *opaque)
{
    Named *n = static_cast<Named *>(opaque);
    n->rec->steps.push_back(n->name);
    n->rec->ctx_seen = yova_get_current_aio_context();
}

TEST(AsyncCoroutine, scheduled_coroutines_run_in_order_on_the_next_pass)
{
    TestAioContext ctx;
    Recorder rec;
    Named x{&rec, "X"}, y{&rec, "Y"};
    Coroutine *cx = yova_coroutine_create(record_entry, &x);
    Coroutine *cy = yova_coroutine_create(record_entry, &y);

    aio_co_schedule(ctx, cx);
    aio_co_schedule(ctx, cy);
    EXPECT_STREQ(cx->scheduled, "aio_co_schedule");
    EXPECT_TRUE(rec.steps.empty());

    // Scheduling only queued the two coroutines; this one non-blocking pass enters both, X before
    // Y. The second poll returns false because neither is left queued.
    EXPECT_TRUE(aio_poll(ctx, false));
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"X", "Y"}));
    EXPECT_EQ(rec.ctx_seen, (AioContext *)ctx);
    EXPECT_FALSE(aio_poll(ctx, false));
}

// The first entry records nothing and stops at the yield; the step appears only once something
// enters the coroutine again.
void yield_entry(void *opaque)
{
    Named *n = static_cast<Named *>(opaque);
    yova_coroutine_yield();
    n->rec->steps.push_back(n->name + " woken");
}

TEST(AsyncCoroutine, a_coroutine_is_woken_in_the_context_it_last_ran_in)
{
    TestAioContext ctx;
    Recorder rec;
    Named n{&rec, "co"};
    Coroutine *co = yova_coroutine_create(yield_entry, &n);

    // Runs up to the yield and comes back here, which leaves the coroutine associated with ctx for
    // the wake below.
    yova_coroutine_enter(co);
    EXPECT_EQ(yova_coroutine_get_aio_context(co), (AioContext *)ctx);
    /* Outside coroutines, in its own context: entered at once. */
    aio_co_wake(co);
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"co woken"}));
}

TEST(AsyncCoroutine, entering_in_another_context_schedules_there)
{
    TestAioContext ctx;
    AioContext *other = aio_context_new(&error_abort);
    Recorder rec;
    Named n{&rec, "co"};
    Coroutine *co = yova_coroutine_create(record_entry, &n);

    // The thread's current context is ctx, not other, so the coroutine is queued on other instead
    // of being entered here.
    aio_co_enter(other, co);
    EXPECT_TRUE(rec.steps.empty());
    EXPECT_STREQ(co->scheduled, "aio_co_schedule");

    /* Run the other context's pass from this thread, standing in for its own. */
    AioContext *saved = get_my_aiocontext();
    set_my_aiocontext(other);
    EXPECT_TRUE(aio_poll(other, false));
    // Restored before the unref below, so that the thread does not keep other as its current
    // context after the reference is dropped.
    set_my_aiocontext(saved);
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"co"}));
    EXPECT_EQ(rec.ctx_seen, other);
    aio_context_unref(other);
}

void reschedule_same_entry(void *opaque)
{
    Named *n = static_cast<Named *>(opaque);
    aio_co_reschedule_self(yova_get_current_aio_context());
    n->rec->steps.push_back("still running");
}

TEST(AsyncCoroutine, rescheduling_to_the_current_context_does_not_yield)
{
    TestAioContext ctx;
    Recorder rec;
    Named n{&rec, "co"};
    // Nothing would enter the coroutine again after a yield, so finding the step right after this
    // call shows that it ran straight through.
    yova_coroutine_enter(yova_coroutine_create(reschedule_same_entry, &n));
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"still running"}));
    EXPECT_FALSE(aio_poll(ctx, false));
}

TEST(AsyncCoroutineDeathTest, scheduling_twice_aborts)
{
    TestAioContext ctx;
    Recorder rec;
    Named n{&rec, "co"};
    Coroutine *co = yova_coroutine_create(record_entry, &n);

    aio_co_schedule(ctx, co);
    // The death test runs the statement in a child process, so in this process the coroutine is
    // still scheduled just once.
    EXPECT_DEATH(aio_co_schedule(ctx, co),
                 "aio_co_schedule: Co-routine was already scheduled in 'aio_co_schedule'\n");
    // Lets the queued coroutine run to its end while n and rec still exist; both are destroyed
    // before ctx.
    aio_poll(ctx, false);
}

TEST(AsyncCoroutineDeathTest, entering_a_scheduled_coroutine_aborts)
{
    TestAioContext ctx;
    Recorder rec;
    Named n{&rec, "co"};
    Coroutine *co = yova_coroutine_create(record_entry, &n);

    aio_co_schedule(ctx, co);
    // Entering directly must fail here, since the queued entry would otherwise enter the same
    // coroutine a second time.
    EXPECT_DEATH(yova_coroutine_enter(co), "yova_aio_coroutine_enter: Co-routine was already "
                                           "scheduled in 'aio_co_schedule'\n");
    aio_poll(ctx, false);
}

} // namespace

} // namespace async_coroutine_test
