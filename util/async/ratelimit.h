/*
 * A speed limiter by time slices: a slice of slice_ns lets quota units
 * through; accounting more stretches the slice in proportion, and whoever
 * accounted asks for the delay until the stretched slice ends. Block jobs
 * and the block-copy engine limit their copying with it.
 *
 * Times are on the realtime clock. The limiter's own mutex guards every
 * field, held only for the arithmetic, since the coroutine that accounts
 * (possibly in an I/O thread) and the main thread that changes the speed
 * meet here.
 */
#ifndef UTIL_ASYNC_RATELIMIT_H
#define UTIL_ASYNC_RATELIMIT_H

#include <stdint.h>

#include "util/thread.h"

typedef struct RateLimit {
    YovaMutex lock;
    int64_t slice_start;
    int64_t slice_end;
    uint64_t quota; /* units a slice lets through; 0: no limit */
    uint64_t slice_ns;
    uint64_t accounted; /* units counted in the current slice */
} RateLimit;

/* A limiter that limits nothing; its mutex is created here. */
void ratelimit_init(RateLimit *limit);
void ratelimit_destroy(RateLimit *limit);
/*
 * speed units per second over slices of slice_ns (non-zero): the quota is
 * the slice's share of speed, at least 1; speed 0 lifts the limit.
 */
void ratelimit_set_speed(RateLimit *limit, uint64_t speed, uint64_t slice_ns);
/* Counts n units; the delay in ns the caller should wait before going on (0: none). */
int64_t ratelimit_calculate_delay(RateLimit *limit, uint64_t n);

#endif
