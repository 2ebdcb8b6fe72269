/*
 * Throttle configurations in the schema's form: ThrottleLimits, whose
 * members are each present or absent, to and from the bucket settings the
 * event loop's throttling works with.
 */
#include "block/io/throttle-limits.h"

#include <limits.h>

#include "util/async/throttle-messages.h"
#include "yapi/yapi-types-block-core.h"

/* One ThrottleLimits member: its presence flag and value. */
struct ThrottleLimitsMember {
    // The schema's spelling, used to name the offending member in the length range error.
    const char *name;
    // Pointers to members rather than to fields of one object, so the tables are constant and a
    // loop can apply a row to whichever ThrottleLimits it is given.
    bool ThrottleLimits::*has;
    int64_t ThrottleLimits::*value;
};

// Flag and value both come from the one field argument, so a row cannot pair one member's flag
// with another's value.
#define THROTTLE_LIMITS_MEMBER(name, field) \
    { \
        name, &ThrottleLimits::has_##field, &ThrottleLimits::field \
    }

/* Each table in bucket order. */
static const ThrottleLimitsMember throttle_avg_members[BUCKETS_COUNT] = {
    THROTTLE_LIMITS_MEMBER("bps-total", bps_total),
    THROTTLE_LIMITS_MEMBER("bps-read", bps_read),
    THROTTLE_LIMITS_MEMBER("bps-write", bps_write),
    THROTTLE_LIMITS_MEMBER("iops-total", iops_total),
    THROTTLE_LIMITS_MEMBER("iops-read", iops_read),
    THROTTLE_LIMITS_MEMBER("iops-write", iops_write),
};

// Row i must describe the same bucket here as in the other two tables: throttle_config_to_limits
// uses a single index for all three.
static const ThrottleLimitsMember throttle_max_members[BUCKETS_COUNT] = {
    THROTTLE_LIMITS_MEMBER("bps-total-max", bps_total_max),
    THROTTLE_LIMITS_MEMBER("bps-read-max", bps_read_max),
    THROTTLE_LIMITS_MEMBER("bps-write-max", bps_write_max),
    THROTTLE_LIMITS_MEMBER("iops-total-max", iops_total_max),
    THROTTLE_LIMITS_MEMBER("iops-read-max", iops_read_max),
    THROTTLE_LIMITS_MEMBER("iops-write-max", iops_write_max),
};

static const ThrottleLimitsMember throttle_length_members[BUCKETS_COUNT] = {
    THROTTLE_LIMITS_MEMBER("bps-total-max-length", bps_total_max_length),
    THROTTLE_LIMITS_MEMBER("bps-read-max-length", bps_read_max_length),
    THROTTLE_LIMITS_MEMBER("bps-write-max-length", bps_write_max_length),
    THROTTLE_LIMITS_MEMBER("iops-total-max-length", iops_total_max_length),
    THROTTLE_LIMITS_MEMBER("iops-read-max-length", iops_read_max_length),
    THROTTLE_LIMITS_MEMBER("iops-write-max-length", iops_write_max_length),
};

// Members absent from arg leave cfg's values alone, so cfg must be initialised by the caller. On
// failure cfg may already hold some or all of the new values; a caller that needs the old ones has
// to pass a copy.
void throttle_limits_to_config(ThrottleLimits *arg, ThrottleConfig *cfg, Error **errp)
{
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        const ThrottleLimitsMember &m = throttle_avg_members[i];
        if (arg->*m.has) {
            cfg->buckets[i].avg = arg->*m.value;
        }
    }
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        const ThrottleLimitsMember &m = throttle_max_members[i];
        if (arg->*m.has) {
            cfg->buckets[i].max = arg->*m.value;
        }
    }
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        const ThrottleLimitsMember &m = throttle_length_members[i];
        if (!(arg->*m.has)) {
            continue;
        }
        /* Negative lengths get through here and fail validation below. */
        if (arg->*m.value > (int64_t)UINT_MAX) {
            // With a 32-bit unsigned int, 4294967295 passes and 4294967296 ends here, before the
            // value is stored and before validation runs.
            error_setg(errp, THROTTLE_MSG_LENGTH_RANGE, m.name, UINT_MAX);
            return;
        }
        cfg->buckets[i].burst_length = arg->*m.value;
    }
    // One value per configuration rather than per bucket, hence outside the tables.
    if (arg->has_iops_size) {
        cfg->op_size = arg->iops_size;
    }

    // Last, so that the check sees new values combined with those cfg already held. The outcome
    // reaches the caller through errp alone.
    throttle_is_valid(cfg, errp);
}

void throttle_config_to_limits(ThrottleConfig *cfg, ThrottleLimits *var)
{
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        const LeakyBucket &bkt = cfg->buckets[i];

        var->*throttle_avg_members[i].value = bkt.avg;
        var->*throttle_max_members[i].value = bkt.max;
        var->*throttle_length_members[i].value = bkt.burst_length;
        // Set for zero values too: a reader gets an explicit 0, and feeding the result back to
        // throttle_limits_to_config overwrites every setting instead of keeping old ones.
        var->*throttle_avg_members[i].has = true;
        var->*throttle_max_members[i].has = true;
        var->*throttle_length_members[i].has = true;
    }
    var->iops_size = cfg->op_size;
    var->has_iops_size = true;
}
