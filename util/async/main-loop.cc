/*
 * The main loop and its process-wide event-loop contexts.
 *
 * The main thread drives GLib's default main context by hand: prepare,
 * query into the loop's own descriptor array after what the poll
 * notifiers added, one ppoll with a nanosecond timeout, check, dispatch.
 * Both event-loop contexts run inside the dispatch as GLib sources; the
 * main loop's own timer lists run after it.
 *
 * Signals the loop serves are blocked and read from a signal descriptor on
 * the I/O-handler context, so their handlers run from the loop, never
 * asynchronously.
 *
 * The I/O-handler context is created by whichever thread first asks for it
 * (every aio_poll asks, to check its caller's home thread), so its creation
 * is a once-initialisation. Everything else here belongs to the main thread.
 */
#include "util/async/main-loop.h"

#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "util/emulator.h"
#include "util/async/main-loop-messages.h"
#include "util/error-report.h"
#include "util/oslib-posix.h"
#include "util/module.h"
#include "util/signalfd.h"

/* Created, with its notification bottom half, when the main loop starts. */
static AioContext *yova_aio_context;
static YOVABH *yova_notify_bh;
static AioContext *iohandler_ctx;

/* The descriptors of one iteration: the poll notifiers', then GLib's. */
static GArray *gpollfds;
static int max_priority;
static int glib_pollfds_idx;
/* Kept between iterations: GLib's count rarely changes. */
static int glib_n_poll_fds;

static NotifierList main_loop_poll_notifiers;

/* ---- Signals ---- */

static bool sigaction_is_handler(const struct sigaction *action)
{
    /*
     * The default and ignore dispositions are markers, not functions:
     * calling them would jump to address 0 or 1.
     */
    return action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN;
}

static void sigfd_handler(void *opaque)
{
    int fd = (int)(intptr_t)opaque;
    struct signalfd_siginfo info;
    struct sigaction action;
    ssize_t len;

    while (1) {
        do {
            len = read(fd, &info, sizeof(info));
        } while (len == -1 && errno == EINTR);

        if (len == -1 && errno == EAGAIN) {
            break;
        }
        if (len != sizeof(info)) {
            error_report(MAIN_LOOP_MSG_SIGFD_READ, len, g_strerror(errno));
            return;
        }

        sigaction(info.ssi_signo, NULL, &action);
        if (!sigaction_is_handler(&action)) {
            continue;
        }
        if (action.sa_flags & SA_SIGINFO) {
            sigaction_invoke(&action, &info);
        } else {
            action.sa_handler(info.ssi_signo);
        }
    }
}

static int yova_signal_init(Error **errp)
{
    sigset_t set;
    int sigfd;

    /*
     * SIGUSR1 stays blocked without being read here: it only interrupts
     * threads that wait for it explicitly.
     */
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGIO);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGBUS);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    sigdelset(&set, SIGUSR1);

    sigfd = yova_signalfd(&set);
    if (sigfd == -1) {
        int err = errno;

        error_setg_errno(errp, err, MAIN_LOOP_MSG_SIGNALFD);
        return -err;
    }

    if (!yova_set_blocking(sigfd, false, errp)) {
        close(sigfd);
        return -EINVAL;
    }

    yova_set_fd_handler(sigfd, sigfd_handler, NULL, (void *)(intptr_t)sigfd);
    return 0;
}

/* ---- Contexts ---- */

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

GSource *iohandler_get_g_source(void)
{
    return aio_get_g_source(iohandler_get_aio_context());
}

/* Scheduling it is the whole point: it wakes the loop. */
static void notify_event_cb(void *) {}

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

void event_notifier_set_handler(EventNotifier *e, EventNotifierHandler *handler)
{
    aio_set_event_notifier(iohandler_get_aio_context(), e, handler, NULL, NULL);
}

YOVABH *yova_bh_new_full(YOVABHFunc *cb, void *opaque, const char *name,
                         MemReentrancyGuard *reentrancy_guard)
{
    return aio_bh_new_full(yova_aio_context, cb, opaque, name, reentrancy_guard);
}

static void attach_named_source(GSource *src, const char *name)
{
    g_source_set_name(src, name);
    g_source_attach(src, NULL);
    g_source_unref(src);
}

int yova_init_main_loop(Error **errp)
{
    int ret;

    init_clocks(yova_timer_notify_cb);

    ret = yova_signal_init(errp);
    if (ret) {
        return ret;
    }

    yova_aio_context = aio_context_new(errp);
    if (!yova_aio_context) {
        return -EMFILE;
    }
    yova_set_current_aio_context(yova_aio_context);
    yova_notify_bh = yova_bh_new_full(notify_event_cb, NULL, "notify_event_cb", NULL);
    gpollfds = g_array_new(FALSE, FALSE, sizeof(GPollFD));

    attach_named_source(aio_get_g_source(yova_aio_context), "aio-context");
    attach_named_source(iohandler_get_g_source(), "io-handler");
    return 0;
}

/* ---- Poll notifiers ---- */

void main_loop_poll_add_notifier(Notifier *notify)
{
    notifier_list_add(&main_loop_poll_notifiers, notify);
}

void main_loop_poll_remove_notifier(Notifier *notify)
{
    notifier_remove(notify);
}

/* ---- One iteration ---- */

/* GLib's descriptors after the notifiers'; GLib's timeout lowers *cur_timeout. */
static void glib_pollfds_fill(int64_t *cur_timeout)
{
    GMainContext *context = g_main_context_default();
    int timeout = 0;
    int64_t timeout_ns;
    int n;

    g_main_context_prepare(context, &max_priority);

    glib_pollfds_idx = gpollfds->len;
    n = glib_n_poll_fds;
    do {
        GPollFD *pfds;

        glib_n_poll_fds = n;
        g_array_set_size(gpollfds, glib_pollfds_idx + glib_n_poll_fds);
        pfds = &g_array_index(gpollfds, GPollFD, glib_pollfds_idx);
        n = g_main_context_query(context, max_priority, &timeout, pfds, glib_n_poll_fds);
    } while (n != glib_n_poll_fds);

    timeout_ns = timeout < 0 ? -1 : (int64_t)timeout * SCALE_MS;
    *cur_timeout = yova_soonest_timeout(timeout_ns, *cur_timeout);
}

static void glib_pollfds_poll(void)
{
    GMainContext *context = g_main_context_default();
    GPollFD *pfds = &g_array_index(gpollfds, GPollFD, glib_pollfds_idx);

    if (g_main_context_check(context, max_priority, pfds, glib_n_poll_fds)) {
        g_main_context_dispatch(context);
    }
}

static int os_host_main_loop_wait(int64_t timeout)
{
    GMainContext *context = g_main_context_default();
    int ret;

    g_main_context_acquire(context);

    glib_pollfds_fill(&timeout);

    byl_unlock();
    replay_mutex_unlock();

    ret = yova_poll_ns((GPollFD *)gpollfds->data, gpollfds->len, timeout);

    replay_mutex_lock();
    byl_lock();

    glib_pollfds_poll();

    g_main_context_release(context);
    return ret;
}

void main_loop_wait(int nonblocking)
{
    MainLoopPollInfo mlpoll = {
        .state = MAIN_LOOP_POLL_FILL,
        .timeout = UINT32_MAX,
        .pollfds = gpollfds,
    };
    int64_t timeout_ns;
    int ret;

    if (nonblocking) {
        mlpoll.timeout = 0;
    }

    g_array_set_size(gpollfds, 0);
    notifier_list_notify(&main_loop_poll_notifiers, &mlpoll);

    if (mlpoll.timeout == UINT32_MAX) {
        timeout_ns = -1;
    } else {
        timeout_ns = (uint64_t)mlpoll.timeout * (int64_t)SCALE_MS;
    }
    timeout_ns = yova_soonest_timeout(timeout_ns, timerlistgroup_deadline_ns(&main_loop_tlg));

    ret = os_host_main_loop_wait(timeout_ns);

    mlpoll.state = ret < 0 ? MAIN_LOOP_POLL_ERR : MAIN_LOOP_POLL_OK;
    notifier_list_notify(&main_loop_poll_notifiers, &mlpoll);

    yova_clock_run_all_timers();
}
