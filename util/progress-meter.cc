/*
 * The progress meter's operations: each one is a few additions under the
 * meter's mutex, which goes through the replaceable lock function so the
 * lock profiler sees it like every other mutex.
 */
#include "util/progress-meter.h"

void progress_init(ProgressMeter *pm)
{
    yova_mutex_init(&pm->lock);
}

void progress_destroy(ProgressMeter *pm)
{
    yova_mutex_destroy(&pm->lock);
}

void progress_get_snapshot(ProgressMeter *pm, uint64_t *current, uint64_t *total)
{
    YovaMutexGuard guard(&pm->lock);

    *current = pm->current;
    *total = pm->total;
}

void progress_work_done(ProgressMeter *pm, uint64_t done)
{
    YovaMutexGuard guard(&pm->lock);

    pm->current += done;
}

void progress_set_remaining(ProgressMeter *pm, uint64_t remaining)
{
    YovaMutexGuard guard(&pm->lock);

    pm->total = pm->current + remaining;
}

void progress_increase_remaining(ProgressMeter *pm, uint64_t delta)
{
    YovaMutexGuard guard(&pm->lock);

    pm->total += delta;
}
