/*
 * Stand-ins for the coroutine services the command dispatcher uses, until
 * coroutines exist. Nothing here runs in a coroutine: yova_in_coroutine() is
 * false and the thread's own coroutine is a fixed leader handle, so the
 * dispatcher takes its direct path; every call that would switch coroutines
 * aborts. The coroutine code replaces this file whole.
 *
 * The event-loop services the dispatcher calls are the real ones
 * (util/main-loop.cc, util/async.cc). They are declared here as well so that
 * the dispatcher needs no event-loop header: the fuzz build, whose compiler
 * cannot build those headers, links aborting stand-ins for them instead
 * (fuzz/event-loop-standin.cc).
 */
#ifndef STUBS_COROUTINE_STANDIN_H
#define STUBS_COROUTINE_STANDIN_H

#include <stdbool.h>

typedef struct AioContext AioContext;
typedef struct Coroutine Coroutine;
typedef void YOVABHFunc(void *opaque);

bool yova_in_coroutine(void);
Coroutine *yova_coroutine_self(void);
void yova_coroutine_yield(void);
void aio_co_schedule(AioContext *ctx, Coroutine *co);
void aio_co_wake(Coroutine *co);
AioContext *yova_get_aio_context(void);
AioContext *iohandler_get_aio_context(void);
void aio_bh_schedule_oneshot_full(AioContext *ctx, YOVABHFunc *cb, void *opaque,
                                  const char *name);

#endif
