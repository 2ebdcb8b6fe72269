/*
 * The context engine calls the event loop declares and the block layer
 * defines, for a program that has no block drivers: no native-AIO or
 * io_uring engine can ever be set up, so reaching one is a bug that stops
 * the program. (Graph-lock registration and the engines' release need no
 * placeholder: without the block layer nobody registers those hooks.)
 */
#include <stdlib.h>

#include "util/async/aio.h"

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
