/*
 * Host clock selection and readings.
 */
#include "util/timer.h"

#include <gtest/gtest.h>

namespace {

int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t time_of_day_ns()
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL;
}

TEST(timer, monotonic_clock_is_chosen_when_readable)
{
    EXPECT_EQ(use_rt_clock, 1);

    // Reading the same clock before and after encloses the value under test, so no tolerance is
    // needed.
    int64_t before = monotonic_ns();
    int64_t now = get_clock();
    int64_t after = monotonic_ns();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_LE(clock_start, now);
}

TEST(timer, without_monotonic_clock_reads_time_of_day)
{
    // The flag is global and selects the source that get_clock reads. It goes back to 1 before the
    // checks, so later readings use the monotonic clock again.
    use_rt_clock = 0;
    int64_t before = time_of_day_ns();
    int64_t now = get_clock();
    int64_t after = time_of_day_ns();
    use_rt_clock = 1;

    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    /* Microsecond resolution, in nanoseconds. */
    EXPECT_EQ(now % 1000, 0);
    // This reading has whole microseconds even with the flag back at 1.
    EXPECT_EQ(get_clock_realtime() % 1000, 0);
}

}  // namespace
