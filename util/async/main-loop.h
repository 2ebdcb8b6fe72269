/*
 * The main loop: the main thread runs GLib's default main context, into
 * which two event-loop contexts are attached as sources: the main context
 * ("aio-context"), where the main thread's block-layer work runs, and the
 * I/O-handler context ("io-handler"), which carries plain descriptor
 * handlers such as the signal descriptor.
 *
 * main_loop_wait runs in the main thread only; yova_notify_event may be
 * called from any thread.
 */
#ifndef UTIL_ASYNC_MAIN_LOOP_H
#define UTIL_ASYNC_MAIN_LOOP_H

#include <glib.h>
#include <stdint.h>

#include "util/async/aio.h"
#include "util/async/event-notifier.h"
#include "util/notify.h"

/*
 * Blocks SIGUSR1, SIGIO, SIGALRM and SIGBUS in the calling thread, reads the
 * last three through a signal descriptor on the I/O-handler context, creates
 * the main context and attaches both contexts to GLib. 0 or -errno.
 */
int yova_init_main_loop(Error **errp);
/* One iteration: poll notifiers, GLib sources (both contexts), the main loop's timers. */
void main_loop_wait(int nonblocking);

/* The main context; null until the main loop is initialised. */
AioContext *yova_get_aio_context(void);
/* The I/O-handler context, created on first use; lives as long as the process. */
AioContext *iohandler_get_aio_context(void);
/* The I/O-handler context as a GLib source, with a new reference. */
GSource *iohandler_get_g_source(void);
/* Wakes the main loop; nothing before the main context exists. */
void yova_notify_event(void);
/*
 * Registers plain handlers for fd on the I/O-handler context (all null
 * removes them); the thread running that context calls them.
 */
void yova_set_fd_handler(int fd, IOHandler *fd_read, IOHandler *fd_write, void *opaque);
/* The notifier's read handler on the I/O-handler context (null removes it). */
void event_notifier_set_handler(EventNotifier *e, EventNotifierHandler *handler);
YOVABH *yova_bh_new_full(YOVABHFunc *cb, void *opaque, const char *name,
                         MemReentrancyGuard *reentrancy_guard);

/* ---- Poll notifiers ---- */

typedef enum MainLoopPollState {
    MAIN_LOOP_POLL_FILL,
    MAIN_LOOP_POLL_ERR,
    MAIN_LOOP_POLL_OK,
} MainLoopPollState;

/* What poll notifiers receive, before (fill) and after (error, ok) the poll. */
typedef struct MainLoopPollInfo {
    MainLoopPollState state;
    uint32_t timeout; /* ms; UINT32_MAX: none. Notifiers may lower it when filling. */
    GArray *pollfds;  /* of GPollFD; notifiers may append when filling */
} MainLoopPollInfo;

/* The newest notifier is called first. */
void main_loop_poll_add_notifier(Notifier *notify);
void main_loop_poll_remove_notifier(Notifier *notify);

#endif
