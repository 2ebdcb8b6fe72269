/*
 * See coroutine-standin.h: no coroutines yet.
 */
#include "stubs/coroutine-standin.h"

#include <stdlib.h>

bool yova_in_coroutine(void)
{
    return false;
}

Coroutine *yova_coroutine_self(void)
{
    /* Each thread's leader: a handle that is never entered or switched to. */
    static thread_local char leader;
    return reinterpret_cast<Coroutine *>(&leader);
}

void yova_coroutine_yield(void)
{
    abort();
}

void aio_co_schedule(AioContext *, Coroutine *)
{
    abort();
}

void aio_co_wake(Coroutine *)
{
    abort();
}
