/*
 * The process-wide event-loop contexts of the main loop.
 *
 * The I/O-handler context is created by whichever thread first asks for it
 * (every aio_poll asks, to check its caller's home thread), so its creation
 * is a once-initialisation.
 */
#include "util/main-loop.h"

/* Created, with its notification bottom half, when the main loop starts. */
static AioContext *yova_aio_context;
static YOVABH *yova_notify_bh;
static AioContext *iohandler_ctx;

AioContext *yova_get_aio_context(void)
{
    return yova_aio_context;
}

AioContext *iohandler_get_aio_context(void)
{
    if (g_once_init_enter(&iohandler_ctx)) {
        g_once_init_leave(&iohandler_ctx, aio_context_new(&error_abort));
    }
    return iohandler_ctx;
}

void yova_notify_event(void)
{
    if (!yova_aio_context) {
        return;
    }
    yova_bh_schedule(yova_notify_bh);
}

void yova_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque)
{
    aio_set_fd_handler(iohandler_get_aio_context(), fd, fd_read, fd_write, NULL, NULL, opaque);
}

YOVABH *yova_bh_new_full(YOVABHFunc *cb, void *opaque, const char *name,
                         MemReentrancyGuard *reentrancy_guard)
{
    return aio_bh_new_full(yova_aio_context, cb, opaque, name, reentrancy_guard);
}
