/*
 * An event-loop context's host AIO engines, created and attached on first
 * use and kept until the context is finalised. A failed creation stores
 * nothing, so a later call tries again.
 *
 * The event loop lies below the block layer: it reaches the engines' release
 * and the graph lock's per-context record through the hooks registered here.
 */
#include <assert.h>

#include "block/graph/graph-lock.h"
#include "block/protocols/raw-aio.h"

LinuxAioState *aio_setup_linux_aio(AioContext *ctx, Error **errp)
{
    if (!ctx->linux_aio) {
        ctx->linux_aio = laio_init(errp);
        if (ctx->linux_aio) {
            laio_attach_aio_context(ctx->linux_aio, ctx);
        }
    }
    return ctx->linux_aio;
}

LinuxAioState *aio_get_linux_aio(AioContext *ctx)
{
    assert(ctx->linux_aio);
    return ctx->linux_aio;
}

LuringState *aio_setup_linux_io_uring(AioContext *ctx, Error **errp)
{
    if (!ctx->linux_io_uring) {
        ctx->linux_io_uring = luring_init(errp);
        if (ctx->linux_io_uring) {
            luring_attach_aio_context(ctx->linux_io_uring, ctx);
        }
    }
    return ctx->linux_io_uring;
}

LuringState *aio_get_linux_io_uring(AioContext *ctx)
{
    assert(ctx->linux_io_uring);
    return ctx->linux_io_uring;
}

static void aio_release_engines(AioContext *ctx)
{
    if (ctx->linux_aio) {
        laio_detach_aio_context(ctx->linux_aio, ctx);
        laio_cleanup(ctx->linux_aio);
        ctx->linux_aio = NULL;
    }
    if (ctx->linux_io_uring) {
        luring_detach_aio_context(ctx->linux_io_uring, ctx);
        luring_cleanup(ctx->linux_io_uring);
        ctx->linux_io_uring = NULL;
    }
}

static const AioContextBlockHooks aio_block_hooks = {
    .created = register_aiocontext,
    .release_engines = aio_release_engines,
    .destroyed = unregister_aiocontext,
};

__attribute__((constructor)) static void aio_block_hooks_register(void)
{
    aio_context_set_block_hooks(&aio_block_hooks);
}
