/*
 * I/O throttling with leaky buckets.
 *
 * Six buckets limit bytes and operations, in total and per direction. Each
 * request's size is poured into the buckets it concerns; the buckets leak at
 * their average rate. A request must wait while a bucket is fuller than its
 * size; a bucket with a burst rate also keeps a burst level that leaks at
 * that rate, so bursts above the average last at most their burst length.
 *
 * Nothing here is locked: callers serialise access to a state (the block
 * layer's throttle groups hold their own lock). Timer callbacks run in the
 * thread of the context the timers are attached to.
 */
#ifndef UTIL_ASYNC_THROTTLE_H
#define UTIL_ASYNC_THROTTLE_H

#include <stdbool.h>
#include <stdint.h>

#include "util/error.h"
#include "util/async/timer.h"

typedef struct AioContext AioContext;

/* Largest accepted rate, in units per second. */
#define THROTTLE_VALUE_MAX 1000000000000000LL

typedef enum BucketType {
    THROTTLE_BPS_TOTAL,
    THROTTLE_BPS_READ,
    THROTTLE_BPS_WRITE,
    THROTTLE_OPS_TOTAL,
    THROTTLE_OPS_READ,
    THROTTLE_OPS_WRITE,
    BUCKETS_COUNT,
} BucketType;

typedef struct LeakyBucket {
    uint64_t avg; /* units per second; 0: unlimited */
    uint64_t max; /* burst rate; 0: none */
    double level; /* units poured in and not yet leaked */
    double burst_level;
    uint64_t burst_length; /* seconds at the burst rate; 1: no burst accounting */
} LeakyBucket;

typedef struct ThrottleConfig {
    LeakyBucket buckets[BUCKETS_COUNT];
    uint64_t op_size; /* bytes per operation; 0: every request is one */
} ThrottleConfig;

typedef struct ThrottleState {
    ThrottleConfig cfg;
    int64_t previous_leak; /* ns on the configured clock */
    /*
     * One bit per BucketType whose bucket leaks (has a rate): scheduling
     * leaks and checks only those. throttle_init and throttle_config keep
     * it; whoever writes rates into cfg directly applies cfg again with
     * throttle_config before scheduling.
     */
    unsigned int rated;
} ThrottleState;

typedef enum ThrottleDirection {
    THROTTLE_READ = 0,
    THROTTLE_WRITE,
    THROTTLE_MAX,
} ThrottleDirection;

typedef struct ThrottleTimers {
    YOVATimer *timers[THROTTLE_MAX]; /* null for a direction without a callback */
    YOVAClockType clock_type;
    YOVATimerCB *timer_cb[THROTTLE_MAX];
    void *timer_opaque;
} ThrottleTimers;

/* ---- Buckets ---- */

void throttle_leak_bucket(LeakyBucket *bkt, int64_t delta_ns);
/* Nanoseconds a request must wait for this bucket; 0 when it may go. */
int64_t throttle_compute_wait(LeakyBucket *bkt);

/* ---- States and configurations ---- */

void throttle_init(ThrottleState *ts);
void throttle_config_init(ThrottleConfig *cfg);
/* Applies a configuration that throttle_is_valid accepted; the buckets start empty. */
void throttle_config(ThrottleState *ts, YOVAClockType clock_type, ThrottleConfig *cfg);
void throttle_get_config(ThrottleState *ts, ThrottleConfig *cfg);
bool throttle_enabled(ThrottleConfig *cfg);
bool throttle_is_valid(ThrottleConfig *cfg, Error **errp);

/* True when the request must wait; the direction's timer is then armed. */
bool throttle_schedule_timer(ThrottleState *ts, ThrottleTimers *tt,
                             ThrottleDirection direction);
void throttle_account(ThrottleState *ts, ThrottleDirection direction, uint64_t size);

/* ---- Timers ---- */

void throttle_timers_init(ThrottleTimers *tt, AioContext *aio_context, YOVAClockType clock_type,
                          YOVATimerCB *read_timer_cb, YOVATimerCB *write_timer_cb,
                          void *timer_opaque);
void throttle_timers_attach_aio_context(ThrottleTimers *tt, AioContext *new_context);
void throttle_timers_detach_aio_context(ThrottleTimers *tt);
void throttle_timers_destroy(ThrottleTimers *tt);
bool throttle_timers_are_initialized(ThrottleTimers *tt);

#endif
