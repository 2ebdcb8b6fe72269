/*
 * What the event-loop core calls of the block layer, for a program that
 * has no block drivers: contexts join no graph-lock reader list, and no
 * native-AIO or io_uring engine can ever be set up, so reaching one of the
 * engine calls is a bug that stops the program.
 */
#include <stdlib.h>

#include "block/graph-lock.h"
#include "block/raw-aio.h"
#include "util/async/aio.h"

void register_aiocontext(AioContext *) {}
void unregister_aiocontext(AioContext *) {}

LinuxAioState *laio_init(Error **)
{
    abort();
}
void laio_cleanup(LinuxAioState *)
{
    abort();
}
void laio_detach_aio_context(LinuxAioState *, AioContext *)
{
    abort();
}
void laio_attach_aio_context(LinuxAioState *, AioContext *)
{
    abort();
}

LuringState *luring_init(Error **)
{
    abort();
}
void luring_cleanup(LuringState *)
{
    abort();
}
void luring_detach_aio_context(LuringState *, AioContext *)
{
    abort();
}
void luring_attach_aio_context(LuringState *, AioContext *)
{
    abort();
}

LinuxAioState *aio_setup_linux_aio(AioContext *ctx, Error **)
{
    if (!ctx->linux_aio) {
        abort();
    }
    return ctx->linux_aio;
}

LuringState *aio_setup_linux_io_uring(AioContext *ctx, Error **)
{
    if (!ctx->linux_io_uring) {
        abort();
    }
    return ctx->linux_io_uring;
}

LinuxAioState *aio_get_linux_aio(AioContext *ctx)
{
    if (!ctx->linux_aio) {
        abort();
    }
    return ctx->linux_aio;
}

LuringState *aio_get_linux_io_uring(AioContext *ctx)
{
    if (!ctx->linux_io_uring) {
        abort();
    }
    return ctx->linux_io_uring;
}
