/*
 * Timed averages over two staggered windows. Every operation first restarts
 * the windows whose time is up, so an average that nobody touches for a
 * long time costs nothing and reports fresh windows when asked again.
 */
#include "util/async/timed-average.h"

#include <assert.h>

static void window_reset(TimedWindow *w)
{
    w->min = UINT64_MAX;
    w->max = 0;
    w->sum = 0;
    w->count = 0;
}

/*
 * Restarts each expired window on the period's grid, so that the two
 * windows keep their half-period offset however late the check comes.
 */
static void check_expirations(TimedAverage *ta, int64_t now)
{
    int64_t period = ta->period;

    assert(ta->period != 0);

    for (TimedWindow &w : ta->windows) {
        if (w.expiration <= now) {
            int64_t elapsed = now - w.expiration;

            window_reset(&w);
            w.expiration = now + period - elapsed % period;
        }
    }
    ta->current = ta->windows[0].expiration < ta->windows[1].expiration ? 0 : 1;
}

static TimedWindow *current_window(TimedAverage *ta)
{
    check_expirations(ta, yova_clock_get_ns(ta->clock_type));
    return &ta->windows[ta->current];
}

void timed_average_init(TimedAverage *ta, YOVAClockType clock_type, uint64_t period)
{
    int64_t now = yova_clock_get_ns(clock_type);

    /*
     * The reported window is between period/2 and period old (of the stored
     * period): storing 4/3 of the request centres that on what was asked.
     */
    ta->period = period * 4 / 3;
    ta->clock_type = clock_type;
    ta->current = 0;
    window_reset(&ta->windows[0]);
    window_reset(&ta->windows[1]);
    ta->windows[0].expiration = now + ta->period / 2;
    ta->windows[1].expiration = now + ta->period;
}

void timed_average_account(TimedAverage *ta, uint64_t value)
{
    check_expirations(ta, yova_clock_get_ns(ta->clock_type));

    for (TimedWindow &w : ta->windows) {
        w.sum += value;
        w.count++;
        if (value < w.min) {
            w.min = value;
        }
        if (value > w.max) {
            w.max = value;
        }
    }
}

uint64_t timed_average_min(TimedAverage *ta)
{
    TimedWindow *w = current_window(ta);

    return w->min == UINT64_MAX ? 0 : w->min;
}

uint64_t timed_average_avg(TimedAverage *ta)
{
    TimedWindow *w = current_window(ta);

    return w->count ? w->sum / w->count : 0;
}

uint64_t timed_average_max(TimedAverage *ta)
{
    return current_window(ta)->max;
}

uint64_t timed_average_sum(TimedAverage *ta, uint64_t *elapsed)
{
    int64_t now = yova_clock_get_ns(ta->clock_type);
    TimedWindow *w;

    check_expirations(ta, now);
    w = &ta->windows[ta->current];
    if (elapsed) {
        *elapsed = ta->period - (w->expiration - now);
    }
    return w->sum;
}
