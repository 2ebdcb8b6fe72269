/*
 * Coroutine sleep: woken by its timer or earlier by an explicit wake, and
 * the misuse the scheduled-by label catches.
 */
#include "tests/support/event-loop.h"
#include "util/async/aio.h"
#include "util/async/coroutine-internal.h"
#include "util/async/coroutine.h"
#include "util/async/timer.h"

#include <gtest/gtest.h>

namespace coroutine_sleep_test {

namespace {

// Lives on the test's stack and must outlive the coroutine. ns is set before the first entry;
// slept stays -1 until the sleep has ended.
struct Sleeper {
    YovaCoSleep w = {};
    int64_t ns;
    int64_t slept = -1;
    bool done = false;
};

void sleeper_entry(void *opaque)
{
    Sleeper *s = static_cast<Sleeper *>(opaque);
    int64_t start = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
    yova_co_sleep_ns_wakeable(&s->w, YOVA_CLOCK_REALTIME, s->ns);
    s->slept = yova_clock_get_ns(YOVA_CLOCK_REALTIME) - start;
    s->done = true;
}

TEST(CoroutineSleep, the_timer_wakes_the_sleeper)
{
    TestAioContext ctx;
    Sleeper s;
    s.ns = 2 * SCALE_MS;

    Coroutine *co = yova_coroutine_create(sleeper_entry, &s);
    yova_coroutine_enter(co);
    EXPECT_FALSE(s.done);
    // The label stays set while the coroutine sleeps; it is what makes entering it by hand abort.
    EXPECT_STREQ(co->scheduled, "yova_co_sleep_ns");
    /* Armed; on a loaded machine the 2 ms may already have passed, so 0 is fine. */
    EXPECT_GE(aio_compute_timeout(ctx), 0);

    // A blocking poll may return before the timer has fired, hence the loop.
    while (!s.done) {
        aio_poll(ctx, true);
    }
    EXPECT_GE(s.slept, s.ns);
    EXPECT_EQ(s.w.to_wake, nullptr);
    EXPECT_EQ(aio_compute_timeout(ctx), -1);
}

TEST(CoroutineSleep, an_early_wake_disarms_the_timer)
{
    TestAioContext ctx;
    Sleeper s;
    // An hour, so within the test only the explicit wake can end the sleep.
    s.ns = 3600 * NANOSECONDS_PER_SECOND;

    Coroutine *co = yova_coroutine_create(sleeper_entry, &s);
    yova_coroutine_enter(co);
    EXPECT_NE(aio_compute_timeout(ctx), -1);

    // Called outside a coroutine, the wake runs the sleeper before it returns, so done can be
    // checked at once.
    yova_co_sleep_wake(&s.w);
    EXPECT_TRUE(s.done);
    EXPECT_LT(s.slept, s.ns);
    /* No timer is left to fire, and a second wake finds nobody. */
    EXPECT_EQ(aio_compute_timeout(ctx), -1);
    yova_co_sleep_wake(&s.w);
    EXPECT_FALSE(aio_poll(ctx, false));
}

// Sleeps without a timer: it takes yova_co_sleep_wake to end it.
void sleep_entry(void *opaque)
{
    yova_co_sleep(static_cast<YovaCoSleep *>(opaque));
}

TEST(CoroutineSleepDeathTest, entering_a_sleeping_coroutine_aborts)
{
    TestAioContext ctx;
    YovaCoSleep w = {};
    Coroutine *co = yova_coroutine_create(sleep_entry, &w);

    yova_coroutine_enter(co);
    EXPECT_DEATH(yova_coroutine_enter(co), "yova_aio_coroutine_enter: Co-routine was already "
                                           "scheduled in 'yova_co_sleep_ns'\n");
    // The abort happened in EXPECT_DEATH's child process. Here the coroutine still sleeps and has
    // to end before w, on this stack, goes away.
    yova_co_sleep_wake(&w);
}

void schedule_then_sleep_entry(void *opaque)
{
    // Labels the coroutine while it is still running, so the sleep below finds it already claimed
    // and aborts instead of suspending.
    aio_co_schedule(yova_get_current_aio_context(), yova_coroutine_self());
    yova_co_sleep(static_cast<YovaCoSleep *>(opaque));
}

TEST(CoroutineSleepDeathTest, sleeping_while_scheduled_aborts)
{
    TestAioContext ctx;
    YovaCoSleep w = {};
    EXPECT_DEATH(yova_coroutine_enter(yova_coroutine_create(schedule_then_sleep_entry, &w)),
                 "yova_co_sleep: Co-routine was already scheduled in 'aio_co_schedule'\n");
}

} // namespace

} // namespace coroutine_sleep_test
