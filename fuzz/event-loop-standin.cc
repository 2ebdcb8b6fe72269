/*
 * The event-loop services the command dispatcher calls, for fuzz targets:
 * the real ones cannot be compiled there (see CMakeLists.txt), and no fuzz
 * input runs a command in a coroutine, the only path that reaches them.
 */
#include <stdlib.h>

#include "stubs/coroutine-standin.h"

AioContext *yova_get_aio_context(void)
{
    abort();
}

AioContext *iohandler_get_aio_context(void)
{
    abort();
}

void aio_bh_schedule_oneshot_full(AioContext *, YOVABHFunc *, void *, const char *)
{
    abort();
}
