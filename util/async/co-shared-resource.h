/*
 * A counted resource that coroutines take units from, waiting while too few
 * are available. Waiters may run in several threads: the counts are guarded
 * by a thread mutex, which a waiting coroutine releases.
 */
#ifndef UTIL_ASYNC_CO_SHARED_RESOURCE_H
#define UTIL_ASYNC_CO_SHARED_RESOURCE_H

#include <stdint.h>

#include "util/async/coroutine.h"
#include "util/thread.h"

typedef struct SharedResource {
    uint64_t total;
    uint64_t available;
    CoQueue queue;
    YovaMutex lock;
} SharedResource;

SharedResource *shres_create(uint64_t total);
/* Every unit must have been given back. */
void shres_destroy(SharedResource *s);
/* From a coroutine: takes n units (at most the total), waiting for them. */
void co_get_from_shres(SharedResource *s, uint64_t n);
/* Gives n units back and lets every waiter look again. */
void co_put_to_shres(SharedResource *s, uint64_t n);

#endif
