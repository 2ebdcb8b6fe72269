/*
 * Timed averages: the minimum, maximum, average and sum of the values seen
 * over a sliding period, kept in two windows that restart in turn, half a
 * period apart. Values go into both windows; the older one is reported, so
 * what is reported covers between 2/3 and 4/3 of the requested period.
 *
 * No locking: the owner serialises every call on one average.
 */
#ifndef UTIL_ASYNC_TIMED_AVERAGE_H
#define UTIL_ASYNC_TIMED_AVERAGE_H

#include <stdint.h>

#include "util/async/timer.h"

typedef struct TimedWindow {
    uint64_t min; /* UINT64_MAX while the window is empty */
    uint64_t max;
    uint64_t sum;
    uint64_t count;
    int64_t expiration; /* clock time at which the window restarts */
} TimedWindow;

typedef struct TimedAverage {
    uint64_t period; /* 4/3 of the requested period, ns */
    TimedWindow windows[2];
    unsigned current; /* the older window, whose values are reported */
    YOVAClockType clock_type;
} TimedAverage;

void timed_average_init(TimedAverage *ta, YOVAClockType clock_type, uint64_t period);
void timed_average_account(TimedAverage *ta, uint64_t value);

uint64_t timed_average_min(TimedAverage *ta);
uint64_t timed_average_avg(TimedAverage *ta);
uint64_t timed_average_max(TimedAverage *ta);
/* The current window's sum; elapsed (may be null) gets how long it has been collecting. */
uint64_t timed_average_sum(TimedAverage *ta, uint64_t *elapsed);

#endif
