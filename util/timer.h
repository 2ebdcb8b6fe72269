/*
 * Host clocks.
 *
 * The realtime clock is CLOCK_MONOTONIC when the host can read it, which a
 * start-up constructor finds out once before main and records in
 * use_rt_clock; otherwise it falls back to the time of day. Both read as
 * signed nanoseconds. The flag and clock_start are written only by that
 * constructor, so any thread may read them without synchronisation.
 */
#ifndef UTIL_TIMER_H
#define UTIL_TIMER_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

/* 1 when CLOCK_MONOTONIC can be read, else 0. */
extern int use_rt_clock;
/* The realtime clock's value when the process started. */
extern int64_t clock_start;

/* The time of day in nanoseconds (seconds x 10^9 + microseconds x 1000). */
static inline int64_t get_clock_realtime(void)
{
    struct timeval tv;

    gettimeofday(&tv, NULL);
    return tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL;
}

/* Nanoseconds of the monotonic clock when it is in use, else of the time of day. */
static inline int64_t get_clock(void)
{
    if (use_rt_clock) {
        struct timespec ts;

        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000000000LL + ts.tv_nsec;
    }
    return get_clock_realtime();
}

#endif
