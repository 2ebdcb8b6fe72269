/*
 * The epoll descriptor monitor. A context without io_uring creates its epoll
 * descriptor at set-up but keeps plain poll until a wait sees
 * EPOLL_ENABLE_THRESHOLD descriptors; any epoll failure returns it to plain
 * poll for good.
 *
 * Registrations come from any thread, but the home thread may be waiting on
 * the epoll descriptor meanwhile: a registration that epoll refuses only
 * marks the context, and the home thread closes the descriptor and installs
 * plain poll before its next wait, under the list lock that registering
 * threads hold while they use the descriptor and the monitor table.
 */
#include "util/async/aio-posix.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "util/async/aio-messages.h"
#include "util/host-os.h"

/* Events taken from the kernel per wait. */
enum { FDMON_EPOLL_MAX_EVENTS = 128 };

void fdmon_epoll_disable(AioContext *ctx)
{
    if (ctx->epollfd >= 0) {
        close(ctx->epollfd);
        ctx->epollfd = -1;
    }
    ctx->fdmon_ops = &fdmon_poll_ops;
}

/* GLib's poll bits are the kernel's epoll bits. */
static_assert((int)G_IO_IN == (int)EPOLLIN && (int)G_IO_OUT == (int)EPOLLOUT &&
                  (int)G_IO_ERR == (int)EPOLLERR && (int)G_IO_HUP == (int)EPOLLHUP,
              "GLib and epoll event bits differ");

static uint32_t epoll_events_from_pfd(int pfd_events)
{
    return pfd_events & AIO_POLL_EVENTS_MASK;
}

static bool epoll_failed(AioContext *ctx)
{
    return std::atomic_ref<bool>(ctx->epoll_failed).load(std::memory_order_relaxed);
}

/* Called with the list locked, from any thread. */
static void fdmon_epoll_update(AioContext *ctx, AioHandler *old_node, AioHandler *new_node)
{
    struct epoll_event event = {
        .events = new_node ? epoll_events_from_pfd(new_node->pfd.events) : 0,
        .data = {.ptr = new_node},
    };
    int r;

    /* The epoll set is incomplete already; plain poll reads the list itself. */
    if (epoll_failed(ctx)) {
        return;
    }
    if (!new_node) {
        r = epoll_ctl(ctx->epollfd, EPOLL_CTL_DEL, old_node->pfd.fd, &event);
    } else if (!old_node) {
        r = epoll_ctl(ctx->epollfd, EPOLL_CTL_ADD, new_node->pfd.fd, &event);
    } else {
        r = epoll_ctl(ctx->epollfd, EPOLL_CTL_MOD, new_node->pfd.fd, &event);
    }
    if (r) {
        /* The registration's aio_notify gets the home thread out of its wait. */
        std::atomic_ref<bool>(ctx->epoll_failed).store(true, std::memory_order_relaxed);
    }
}

/*
 * Leaves epoll after a refused registration. The switch needs the list lock,
 * which only the outermost walker can take; a nested wait, or one while
 * another thread walks the list, waits in plain poll and leaves the switch
 * to a later pass.
 */
static int fdmon_epoll_fall_back(AioContext *ctx, AioHandlerList *ready_list, int64_t timeout)
{
    if (yova_lockcnt_dec_if_lock(&ctx->list_lock)) {
        fdmon_epoll_disable(ctx);
        yova_lockcnt_inc_and_unlock(&ctx->list_lock);
    }
    return fdmon_poll_ops.wait(ctx, ready_list, timeout);
}

static int fdmon_epoll_wait(AioContext *ctx, AioHandlerList *ready_list, int64_t timeout)
{
    GPollFD pfd = {
        .fd = ctx->epollfd,
        .events = G_IO_IN | G_IO_OUT | G_IO_HUP | G_IO_ERR,
        .revents = 0,
    };
    struct epoll_event events[FDMON_EPOLL_MAX_EVENTS];
    int ret;

    if (epoll_failed(ctx)) {
        return fdmon_epoll_fall_back(ctx, ready_list, timeout);
    }

    /* epoll_wait counts in milliseconds; ppoll keeps nanoseconds. */
    if (timeout > 0) {
        ret = yova_poll_ns(&pfd, 1, timeout);
        if (ret <= 0) {
            return ret;
        }
        timeout = 0;
    }

    ret = epoll_wait(ctx->epollfd, events, FDMON_EPOLL_MAX_EVENTS, (int)timeout);
    for (int i = 0; i < ret; i++) {
        AioHandler *node = (AioHandler *)events[i].data.ptr;

        aio_add_ready_handler(ready_list, node, (int)epoll_events_from_pfd(events[i].events));
    }
    return ret;
}

static const FdMonitorOps fdmon_epoll_ops = {
    .update = fdmon_epoll_update,
    .wait = fdmon_epoll_wait,
    .need_wait = aio_poll_disabled,
};

static bool fdmon_epoll_try_enable(AioContext *ctx)
{
    AioHandler *node;

    YLIST_FOREACH (node, &ctx->aio_handlers, node) {
        if (aio_node_is_deleted(node) || !node->pfd.events) {
            continue;
        }
        struct epoll_event event = {
            .events = epoll_events_from_pfd(node->pfd.events),
            .data = {.ptr = node},
        };
        if (epoll_ctl(ctx->epollfd, EPOLL_CTL_ADD, node->pfd.fd, &event)) {
            return false;
        }
    }
    ctx->fdmon_ops = &fdmon_epoll_ops;
    return true;
}

bool fdmon_epoll_try_upgrade(AioContext *ctx, unsigned npfd)
{
    bool ok;

    /* A refused registration leaves epoll for good, even before the switch. */
    if (ctx->epollfd < 0 || epoll_failed(ctx) || npfd < EPOLL_ENABLE_THRESHOLD) {
        return false;
    }
    /*
     * The list must not change while its descriptors move to epoll, and
     * registering threads read the descriptor and the monitor table under
     * the same lock.
     */
    if (!yova_lockcnt_dec_if_lock(&ctx->list_lock)) {
        return false;
    }
    ok = fdmon_epoll_try_enable(ctx);
    if (!ok) {
        fdmon_epoll_disable(ctx);
    }
    yova_lockcnt_inc_and_unlock(&ctx->list_lock);
    return ok;
}

void fdmon_epoll_setup(AioContext *ctx)
{
    ctx->epollfd = yova_host_os.epoll_create1(EPOLL_CLOEXEC);
    if (ctx->epollfd == -1) {
        fprintf(stderr, AIO_MSG_EPOLL_CREATE_FAILED, strerror(errno));
    }
}
