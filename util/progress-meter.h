/*
 * Progress of a long-running operation: the work done so far and the work
 * expected in all, two unitless counters that any thread may update or read
 * together.
 *
 * The meter lives inside its owner and is initialised and destroyed with
 * it; both counters start at 0 because the owner is allocated zero-filled
 * (initialisation does not clear them). Every access takes the meter's own
 * mutex, held only for the arithmetic, so a snapshot never pairs the
 * `current` of one update with the `total` of another. The counters wrap
 * as unsigned 64-bit values; nothing checks for overflow or for `current`
 * above `total`.
 */
#ifndef UTIL_PROGRESS_METER_H
#define UTIL_PROGRESS_METER_H

#include <stdint.h>

#include "util/thread.h"

typedef struct ProgressMeter {
    uint64_t current; /* work done so far */
    uint64_t total;   /* the whole work as now estimated; may grow */
    YovaMutex lock;   /* guards both counters */
} ProgressMeter;

void progress_init(ProgressMeter *pm);
void progress_destroy(ProgressMeter *pm);

void progress_get_snapshot(ProgressMeter *pm, uint64_t *current, uint64_t *total);
/* current += done */
void progress_work_done(ProgressMeter *pm, uint64_t done);
/* total = current + remaining */
void progress_set_remaining(ProgressMeter *pm, uint64_t remaining);
/* total += delta */
void progress_increase_remaining(ProgressMeter *pm, uint64_t delta);

#endif
