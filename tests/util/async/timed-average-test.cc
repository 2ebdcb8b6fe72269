/*
 * Timed averages: values reported from the older of two staggered windows,
 * window restarts on the period's grid, and the elapsed time of the sum.
 */
#include "util/async/timed-average.h"

#include <gtest/gtest.h>

#include "tests/support/test-clock.h"

namespace timed_average_test {

namespace {

constexpr int64_t SEC = NANOSECONDS_PER_SECOND;
/* Requested 3 s: the windows run 4 s each, staggered by 2 s. */
constexpr uint64_t PERIOD = 3 * SEC;
constexpr int64_t WINDOW = 4 * SEC;

struct Expect {
    uint64_t min, avg, max, sum;
};

void expect_values(TimedAverage *ta, Expect e)
{
    EXPECT_EQ(timed_average_min(ta), e.min);
    EXPECT_EQ(timed_average_avg(ta), e.avg);
    EXPECT_EQ(timed_average_max(ta), e.max);
    EXPECT_EQ(timed_average_sum(ta, nullptr), e.sum);
}

TEST(TimedAverage, empty_average_reports_zeros)
{
    TestVirtualClock clock;
    TimedAverage ta;

    timed_average_init(&ta, YOVA_CLOCK_VIRTUAL, PERIOD);
    EXPECT_EQ(ta.period, (uint64_t)WINDOW);
    EXPECT_EQ(ta.windows[0].expiration, clock.now() + WINDOW / 2);
    EXPECT_EQ(ta.windows[1].expiration, clock.now() + WINDOW);
    expect_values(&ta, {0, 0, 0, 0});
}

TEST(TimedAverage, reports_min_avg_max_and_sum)
{
    TestVirtualClock clock;
    TimedAverage ta;

    timed_average_init(&ta, YOVA_CLOCK_VIRTUAL, PERIOD);
    for (uint64_t v : {7, 2, 12, 3}) {
        timed_average_account(&ta, v);
    }
    expect_values(&ta, {2, 6, 12, 24});
}

TEST(TimedAverage, windows_take_turns_and_report_the_older_one)
{
    TestVirtualClock clock;
    TimedAverage ta;

    timed_average_init(&ta, YOVA_CLOCK_VIRTUAL, PERIOD);
    timed_average_account(&ta, 10);

    /* 1 s: nothing expired yet, window 0 (older) reports. */
    clock.advance(SEC);
    timed_average_account(&ta, 30);
    expect_values(&ta, {10, 20, 30, 40});

    /* 2 s: window 0 restarts; window 1 still holds both values. */
    clock.advance(SEC);
    timed_average_account(&ta, 50);
    expect_values(&ta, {10, 30, 50, 90});
    EXPECT_EQ(ta.current, 1u);

    /* 4 s: window 1 restarts; window 0 has only what came after 2 s. */
    clock.advance(2 * SEC);
    expect_values(&ta, {50, 50, 50, 50});
    EXPECT_EQ(ta.current, 0u);
    EXPECT_EQ(ta.windows[0].expiration, clock.now() + WINDOW / 2);
    EXPECT_EQ(ta.windows[1].expiration, clock.now() + WINDOW);
}

TEST(TimedAverage, late_check_keeps_windows_on_the_period_grid)
{
    TestVirtualClock clock;
    TimedAverage ta;
    int64_t start = clock.now();

    timed_average_init(&ta, YOVA_CLOCK_VIRTUAL, PERIOD);
    timed_average_account(&ta, 5);

    /* Untouched for 10.5 windows: both restart, still half a window apart. */
    clock.advance(10 * WINDOW + WINDOW / 2 + SEC / 4);
    expect_values(&ta, {0, 0, 0, 0});
    EXPECT_EQ(ta.windows[0].expiration, start + 11 * WINDOW + WINDOW / 2);
    EXPECT_EQ(ta.windows[1].expiration, start + 11 * WINDOW);
    EXPECT_EQ(ta.current, 1u);
}

TEST(TimedAverage, sum_reports_how_long_the_window_has_collected)
{
    TestVirtualClock clock;
    TimedAverage ta;
    uint64_t elapsed = 0;

    timed_average_init(&ta, YOVA_CLOCK_VIRTUAL, PERIOD);
    timed_average_account(&ta, 4);
    clock.advance(SEC / 2);

    /* Window 0 counts as started half a window before init. */
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 4u);
    EXPECT_EQ(elapsed, (uint64_t)(WINDOW / 2 + SEC / 2));

    /* Past 2 s window 1, started at init, is the current one. */
    clock.advance(2 * SEC);
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 4u);
    EXPECT_EQ(elapsed, (uint64_t)(2 * SEC + SEC / 2));
}

TEST(TimedAverage, large_values_keep_their_extremes)
{
    TestVirtualClock clock;
    TimedAverage ta;

    timed_average_init(&ta, YOVA_CLOCK_VIRTUAL, PERIOD);
    timed_average_account(&ta, UINT64_MAX - 1);
    timed_average_account(&ta, 0);
    EXPECT_EQ(timed_average_min(&ta), 0u);
    EXPECT_EQ(timed_average_max(&ta), UINT64_MAX - 1);
}

TEST(TimedAverageDeathTest, zero_period_is_a_programming_error)
{
    TestVirtualClock clock;
    TimedAverage ta;

    timed_average_init(&ta, YOVA_CLOCK_VIRTUAL, 0);
    EXPECT_DEATH(timed_average_account(&ta, 1), "ta->period != 0");
}

} // namespace

} // namespace timed_average_test
