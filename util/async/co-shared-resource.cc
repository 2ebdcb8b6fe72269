/*
 * Counted resources. Every return of units wakes all waiters, and each
 * re-checks its own need, so a waiter that needs fewer units may overtake
 * one that needs more.
 */
#include "util/async/co-shared-resource.h"

#include <assert.h>
#include <glib.h>

SharedResource *shres_create(uint64_t total)
{
    SharedResource *s = g_new0(SharedResource, 1);

    s->total = s->available = total;
    yova_co_queue_init(&s->queue);
    yova_mutex_init(&s->lock);
    return s;
}

void shres_destroy(SharedResource *s)
{
    assert(s->available == s->total);
    yova_mutex_destroy(&s->lock);
    g_free(s);
}

void co_get_from_shres(SharedResource *s, uint64_t n)
{
    assert(n <= s->total);
    YovaMutexGuard guard(&s->lock);
    while (s->available < n) {
        yova_co_queue_wait(&s->queue, &s->lock);
    }
    s->available -= n;
}

void co_put_to_shres(SharedResource *s, uint64_t n)
{
    YovaMutexGuard guard(&s->lock);
    assert(s->total - s->available >= n);
    s->available += n;
    yova_co_queue_restart_all(&s->queue);
}
