/*
 * Leaky-bucket throttling: the bucket arithmetic, configuration checks,
 * and the per-direction timers (the conversion to and from the schema's
 * ThrottleLimits lives with the block layer's throttle groups).
 *
 * Levels are doubles: an operation size splits a request into fractional
 * operations, and leaking is proportional to the time elapsed.
 */
#include "util/async/throttle.h"

#include <assert.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <bit>

#include "util/async/aio.h"
#include "util/async/throttle-messages.h"

/* The buckets a request of each direction (read, write) waits on, one bit per BucketType. */
static constexpr unsigned int direction_buckets[THROTTLE_MAX] = {
    1u << THROTTLE_BPS_TOTAL | 1u << THROTTLE_OPS_TOTAL | 1u << THROTTLE_BPS_READ |
        1u << THROTTLE_OPS_READ,
    1u << THROTTLE_BPS_TOTAL | 1u << THROTTLE_OPS_TOTAL | 1u << THROTTLE_BPS_WRITE |
        1u << THROTTLE_OPS_WRITE,
};
static_assert(THROTTLE_READ == 0 && THROTTLE_WRITE == 1);

/* ---- Buckets ---- */

/*
 * A bucket without a rate would lose nothing (its levels never go below
 * zero). Most buckets usually have no limit, so a state keeps the mask of
 * those that do, and every request leaks and checks only them.
 */
static inline bool throttle_bucket_leaks(const LeakyBucket *bkt)
{
    return bkt->avg || (bkt->burst_length > 1 && bkt->max);
}

/* Leaks a bucket that has a rate. */
static inline void throttle_do_leak_bucket(LeakyBucket *bkt, int64_t delta_ns)
{
    double leak = (double)bkt->avg * (double)delta_ns / NANOSECONDS_PER_SECOND;

    bkt->level = std::max(bkt->level - leak, 0.0);

    if (bkt->burst_length > 1) {
        leak = (double)bkt->max * (double)delta_ns / NANOSECONDS_PER_SECOND;
        bkt->burst_level = std::max(bkt->burst_level - leak, 0.0);
    }
}

void throttle_leak_bucket(LeakyBucket *bkt, int64_t delta_ns)
{
    if (throttle_bucket_leaks(bkt)) {
        throttle_do_leak_bucket(bkt, delta_ns);
    }
}

/* How long `extra` units take to leak at `limit` units per second. */
static int64_t throttle_do_compute_wait(double limit, double extra)
{
    return (int64_t)(extra * NANOSECONDS_PER_SECOND / limit);
}

/* The wait of a bucket with an average rate. */
static inline int64_t throttle_do_compute_wait_bucket(const LeakyBucket *bkt)
{
    double extra, bucket_size, burst_bucket_size;

    if (!bkt->max) {
        /* Without a burst rate a tenth of a second at the average may pass at once. */
        bucket_size = (double)bkt->avg / 10;
        burst_bucket_size = 0;
    } else {
        /* The burst rate sustained for the burst length; bursts come in tenths of a second. */
        bucket_size = (double)bkt->max * (double)bkt->burst_length;
        burst_bucket_size = (double)bkt->max / 10;
    }

    extra = bkt->level - bucket_size;
    if (extra > 0) {
        return throttle_do_compute_wait(bkt->avg, extra);
    }

    if (bkt->burst_length > 1) {
        assert(bkt->max > 0);
        extra = bkt->burst_level - burst_bucket_size;
        if (extra > 0) {
            return throttle_do_compute_wait(bkt->max, extra);
        }
    }
    return 0;
}

int64_t throttle_compute_wait(LeakyBucket *bkt)
{
    return bkt->avg ? throttle_do_compute_wait_bucket(bkt) : 0;
}

/* The buckets of the configuration that leak, one bit per BucketType. */
static unsigned int throttle_rated_buckets(const ThrottleConfig *cfg)
{
    unsigned int rated = 0;

    for (int i = 0; i < BUCKETS_COUNT; i++) {
        if (throttle_bucket_leaks(&cfg->buckets[i])) {
            rated |= 1u << i;
        }
    }
    return rated;
}

static void throttle_do_leak(ThrottleState *ts, int64_t now)
{
    int64_t delta_ns = now - ts->previous_leak;

    ts->previous_leak = now;
    if (delta_ns <= 0) {
        return;
    }
    for (unsigned int rated = ts->rated; rated; rated &= rated - 1) {
        throttle_do_leak_bucket(&ts->cfg.buckets[std::countr_zero(rated)], delta_ns);
    }
}

static int64_t throttle_compute_max_wait(ThrottleState *ts, ThrottleDirection direction)
{
    int64_t max_wait = 0;

    for (unsigned int rated = ts->rated & direction_buckets[direction]; rated;
         rated &= rated - 1) {
        const LeakyBucket *bkt = &ts->cfg.buckets[std::countr_zero(rated)];

        /* Without an average rate a bucket never makes anyone wait. */
        if (bkt->avg) {
            max_wait = std::max(max_wait, throttle_do_compute_wait_bucket(bkt));
        }
    }
    return max_wait;
}

/* ---- States and configurations ---- */

void throttle_config_init(ThrottleConfig *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    for (LeakyBucket &bkt : cfg->buckets) {
        bkt.burst_length = 1;
    }
}

void throttle_init(ThrottleState *ts)
{
    memset(ts, 0, sizeof(*ts));
    throttle_config_init(&ts->cfg);
    ts->rated = throttle_rated_buckets(&ts->cfg);
}

void throttle_config(ThrottleState *ts, YOVAClockType clock_type, ThrottleConfig *cfg)
{
    ts->cfg = *cfg;
    for (LeakyBucket &bkt : ts->cfg.buckets) {
        bkt.level = 0;
        bkt.burst_level = 0;
    }
    ts->rated = throttle_rated_buckets(&ts->cfg);
    ts->previous_leak = yova_clock_get_ns(clock_type);
}

void throttle_get_config(ThrottleState *ts, ThrottleConfig *cfg)
{
    *cfg = ts->cfg;
}

bool throttle_enabled(ThrottleConfig *cfg)
{
    for (const LeakyBucket &bkt : cfg->buckets) {
        if (bkt.avg > 0) {
            return true;
        }
    }
    return false;
}

/* A total limit and a per-direction limit of the same kind exclude each other. */
static bool throttle_conflicting(ThrottleConfig *cfg)
{
    const LeakyBucket *b = cfg->buckets;
    bool bps =
        b[THROTTLE_BPS_TOTAL].avg && (b[THROTTLE_BPS_READ].avg || b[THROTTLE_BPS_WRITE].avg);
    bool ops =
        b[THROTTLE_OPS_TOTAL].avg && (b[THROTTLE_OPS_READ].avg || b[THROTTLE_OPS_WRITE].avg);
    bool bps_max =
        b[THROTTLE_BPS_TOTAL].max && (b[THROTTLE_BPS_READ].max || b[THROTTLE_BPS_WRITE].max);
    bool ops_max =
        b[THROTTLE_OPS_TOTAL].max && (b[THROTTLE_OPS_READ].max || b[THROTTLE_OPS_WRITE].max);

    return bps || ops || bps_max || ops_max;
}

static bool throttle_bucket_is_valid(const LeakyBucket *bkt, Error **errp)
{
    if (bkt->avg > THROTTLE_VALUE_MAX || bkt->max > THROTTLE_VALUE_MAX) {
        error_setg(errp, THROTTLE_MSG_RANGE, THROTTLE_VALUE_MAX);
        return false;
    }
    if (!bkt->burst_length) {
        error_setg(errp, THROTTLE_MSG_BURST_ZERO);
        return false;
    }
    if (bkt->burst_length > 1 && !bkt->max) {
        error_setg(errp, THROTTLE_MSG_BURST_NO_RATE);
        return false;
    }
    /* Keeps bucket sizes (rate x length) within what the rates themselves may reach. */
    if (bkt->max && bkt->burst_length > THROTTLE_VALUE_MAX / bkt->max) {
        error_setg(errp, THROTTLE_MSG_BURST_TOO_HIGH);
        return false;
    }
    if (bkt->max && !bkt->avg) {
        error_setg(errp, THROTTLE_MSG_MAX_NO_AVG);
        return false;
    }
    if (bkt->max && bkt->max < bkt->avg) {
        error_setg(errp, THROTTLE_MSG_MAX_BELOW_AVG);
        return false;
    }
    return true;
}

bool throttle_is_valid(ThrottleConfig *cfg, Error **errp)
{
    const LeakyBucket *b = cfg->buckets;

    if (throttle_conflicting(cfg)) {
        error_setg(errp, THROTTLE_MSG_TOTAL_AND_RW);
        return false;
    }
    if (cfg->op_size && !b[THROTTLE_OPS_TOTAL].avg && !b[THROTTLE_OPS_READ].avg &&
        !b[THROTTLE_OPS_WRITE].avg) {
        error_setg(errp, THROTTLE_MSG_IOPS_SIZE);
        return false;
    }
    for (const LeakyBucket &bkt : cfg->buckets) {
        if (!throttle_bucket_is_valid(&bkt, errp)) {
            return false;
        }
    }
    return true;
}

bool throttle_schedule_timer(ThrottleState *ts, ThrottleTimers *tt, ThrottleDirection direction)
{
    int64_t now = yova_clock_get_ns(tt->clock_type);
    int64_t wait;
    YOVATimer *timer;

    assert(direction < THROTTLE_MAX);
    timer = tt->timers[direction];
    assert(timer);

    throttle_do_leak(ts, now);
    wait = throttle_compute_max_wait(ts, direction);
    if (!wait) {
        return false;
    }
    /* An armed timer will release the queue; the request joins it. */
    if (!timer_pending(timer)) {
        timer_mod(timer, now + wait);
    }
    return true;
}

/* Pours amount into a bucket, and into its burst level when it keeps one. */
static inline void throttle_pour(LeakyBucket *bkt, double amount)
{
    bkt->level += amount;
    if (bkt->burst_length > 1) {
        bkt->burst_level += amount;
    }
}

void throttle_account(ThrottleState *ts, ThrottleDirection direction, uint64_t size)
{
    static constexpr BucketType bytes[THROTTLE_MAX] = {THROTTLE_BPS_READ, THROTTLE_BPS_WRITE};
    static constexpr BucketType ops[THROTTLE_MAX] = {THROTTLE_OPS_READ, THROTTLE_OPS_WRITE};
    LeakyBucket *buckets = ts->cfg.buckets;
    double units = 1.0;

    assert(direction < THROTTLE_MAX);

    /* A request larger than the operation size counts as that many operations. */
    if (ts->cfg.op_size && size > ts->cfg.op_size) {
        units = (double)size / (double)ts->cfg.op_size;
    }
    throttle_pour(&buckets[THROTTLE_BPS_TOTAL], (double)size);
    throttle_pour(&buckets[bytes[direction]], (double)size);
    throttle_pour(&buckets[THROTTLE_OPS_TOTAL], units);
    throttle_pour(&buckets[ops[direction]], units);
}

/* ---- Timers ---- */

void throttle_timers_attach_aio_context(ThrottleTimers *tt, AioContext *new_context)
{
    for (int i = 0; i < THROTTLE_MAX; i++) {
        if (tt->timer_cb[i]) {
            tt->timers[i] = g_new0(YOVATimer, 1);
            timer_init_full(tt->timers[i], &new_context->tlg, tt->clock_type, SCALE_NS, 0,
                            tt->timer_cb[i], tt->timer_opaque);
        }
    }
}

void throttle_timers_init(ThrottleTimers *tt, AioContext *aio_context, YOVAClockType clock_type,
                          YOVATimerCB *read_timer_cb, YOVATimerCB *write_timer_cb,
                          void *timer_opaque)
{
    assert(read_timer_cb || write_timer_cb);
    memset(tt, 0, sizeof(*tt));

    tt->clock_type = clock_type;
    tt->timer_cb[THROTTLE_READ] = read_timer_cb;
    tt->timer_cb[THROTTLE_WRITE] = write_timer_cb;
    tt->timer_opaque = timer_opaque;
    throttle_timers_attach_aio_context(tt, aio_context);
}

static void throttle_timers_free(ThrottleTimers *tt)
{
    for (YOVATimer *&timer : tt->timers) {
        if (timer) {
            timer_del(timer);
            g_free(timer);
            timer = NULL;
        }
    }
}

void throttle_timers_detach_aio_context(ThrottleTimers *tt)
{
    throttle_timers_free(tt);
}

void throttle_timers_destroy(ThrottleTimers *tt)
{
    throttle_timers_free(tt);
}

bool throttle_timers_are_initialized(ThrottleTimers *tt)
{
    return tt->timers[THROTTLE_READ] || tt->timers[THROTTLE_WRITE];
}
