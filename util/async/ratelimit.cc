/*
 * The slice limiter: a new slice starts once the current one has ended;
 * reaching the quota stretches the slice to the time the amount counted
 * so far is allowed to take.
 */
#include "util/async/ratelimit.h"

#include <assert.h>

#include "util/async/timer.h"
#include "util/macros.h"

void ratelimit_init(RateLimit *limit)
{
    yova_mutex_init(&limit->lock);
    limit->slice_start = 0;
    limit->slice_end = 0;
    limit->quota = 0;
    limit->slice_ns = 0;
    limit->accounted = 0;
}

void ratelimit_destroy(RateLimit *limit)
{
    yova_mutex_destroy(&limit->lock);
}

void ratelimit_set_speed(RateLimit *limit, uint64_t speed, uint64_t slice_ns)
{
    YovaMutexGuard guard(&limit->lock);

    assert(slice_ns);
    limit->slice_ns = slice_ns;
    if (speed == 0) {
        limit->quota = 0;
        return;
    }
    /* A speed below one unit per slice still lets one unit through. */
    limit->quota = (uint64_t)MAX((double)speed * (double)slice_ns / 1e9, 1.0);
}

int64_t ratelimit_calculate_delay(RateLimit *limit, uint64_t n)
{
    YovaMutexGuard guard(&limit->lock);

    if (limit->quota == 0) {
        return 0;
    }
    assert(limit->slice_ns);

    int64_t now = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
    if (limit->slice_end < now) {
        limit->slice_start = now;
        limit->slice_end = now + (int64_t)limit->slice_ns;
        limit->accounted = 0;
    }
    limit->accounted += n;
    if (limit->accounted < limit->quota) {
        return 0;
    }
    limit->slice_end = limit->slice_start +
                       (int64_t)(uint64_t)((double)limit->accounted / (double)limit->quota *
                                           (double)limit->slice_ns);
    return limit->slice_end - now;
}
