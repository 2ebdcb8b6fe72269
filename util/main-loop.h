/*
 * The main loop's contexts: the main context ("aio-context"), where the main
 * thread's block-layer work runs, and the I/O-handler context ("io-handler"),
 * which carries plain descriptor handlers.
 */
#ifndef UTIL_MAIN_LOOP_H
#define UTIL_MAIN_LOOP_H

#include "util/aio.h"

/* The main context; null until the main loop is initialised. */
AioContext *yova_get_aio_context(void);
/* The I/O-handler context, created on first use; lives as long as the process. */
AioContext *iohandler_get_aio_context(void);
/* Wakes the main loop; nothing before the main context exists. */
void yova_notify_event(void);
/*
 * Registers plain handlers for fd on the I/O-handler context (all null
 * removes them); the thread running that context calls them.
 */
void yova_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque);
YOVABH *yova_bh_new_full(YOVABHFunc *cb, void *opaque, const char *name,
                         MemReentrancyGuard *reentrancy_guard);

#endif
