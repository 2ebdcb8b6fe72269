/*
 * The plain poll descriptor monitor: every wait builds a GPollFD array of
 * the live handlers and calls ppoll. The arrays are per thread and reused
 * from wait to wait; the thread's exit notifier frees them.
 *
 * From EPOLL_ENABLE_THRESHOLD descriptors on, the context moves to epoll
 * when it has an epoll descriptor.
 */
#include "util/async/aio-posix.h"

#include <assert.h>
#include <limits.h>

#include "util/notify.h"

static __thread GPollFD *pollfds;
static __thread AioHandler **nodes;
static __thread unsigned npfd, nalloc;
static __thread Notifier pollfds_cleanup_notifier;

static void pollfds_cleanup(Notifier *, void *)
{
    assert(npfd == 0);
    g_free(pollfds);
    g_free(nodes);
    nalloc = 0;
}

static void add_pollfd(AioHandler *node)
{
    if (npfd == nalloc) {
        if (nalloc == 0) {
            pollfds_cleanup_notifier.notify = pollfds_cleanup;
            yova_thread_atexit_add(&pollfds_cleanup_notifier);
            nalloc = 8;
        } else {
            assert(nalloc <= INT_MAX);
            nalloc *= 2;
        }
        pollfds = g_renew(GPollFD, pollfds, nalloc);
        nodes = g_renew(AioHandler *, nodes, nalloc);
    }
    nodes[npfd] = node;
    pollfds[npfd] = (GPollFD){
        .fd = node->pfd.fd,
        .events = aio_node_events(node),
        .revents = 0,
    };
    npfd++;
}

static int fdmon_poll_wait(AioContext *ctx, AioHandlerList *ready_list, int64_t timeout)
{
    AioHandler *node;
    int ret;

    assert(npfd == 0);

    AIO_HANDLER_FOREACH (node, &ctx->aio_handlers) {
        if (!aio_node_is_deleted(node) && aio_node_events(node)) {
            add_pollfd(node);
        }
    }

    /* epoll pays off only for many descriptors. */
    if (fdmon_epoll_try_upgrade(ctx, npfd)) {
        npfd = 0;
        return ctx->fdmon_ops->wait(ctx, ready_list, timeout);
    }

    ret = yova_poll_ns(pollfds, npfd, timeout);
    if (ret > 0) {
        for (unsigned i = 0; i < npfd; i++) {
            int revents = pollfds[i].revents;

            if (revents) {
                aio_add_ready_handler(ready_list, nodes[i], revents);
            }
        }
    }

    npfd = 0;
    return ret;
}

static void fdmon_poll_update(AioContext *, AioHandler *, AioHandler *)
{
    /* Each wait builds its array afresh. */
}

const FdMonitorOps fdmon_poll_ops = {
    .update = fdmon_poll_update,
    .wait = fdmon_poll_wait,
    .need_wait = aio_poll_disabled,
};
