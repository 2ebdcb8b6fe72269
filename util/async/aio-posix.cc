/*
 * Descriptor handlers of an event-loop context: registration, one loop
 * iteration (aio_poll) with adaptive busy polling, dispatch, and the GLib
 * side of the same handlers.
 *
 * Locking: registering threads take the lock part of list_lock; walkers (the
 * home thread's aio_poll and GLib dispatch, poll-parameter changes) count
 * themselves in. A record retired while someone walks goes on the deleted
 * list and is freed by the outermost walker; with nobody walking it is freed
 * at once. The polling list, ready lists and poll bookkeeping belong to the
 * home thread.
 */
#include "util/async/aio-posix.h"

#include <assert.h>

#include "util/async/main-loop.h"
#include "util/rcu.h"
#include "util/trace.h"

/* A handler that stays idle this long leaves userspace polling. */
static constexpr int64_t POLL_IDLE_INTERVAL_NS = 7 * NANOSECONDS_PER_SECOND;

/* The first busy-poll time of a handler, and the default growth factor. */
static constexpr int64_t POLL_INITIAL_NS = 4000;
static constexpr int64_t POLL_DEFAULT_GROW = 2;

static bool node_poll_ready(AioHandler *node)
{
    return std::atomic_ref<bool>(node->poll_ready).load(std::memory_order_relaxed);
}

static void set_node_poll_ready(AioHandler *node, bool ready)
{
    std::atomic_ref<bool>(node->poll_ready).store(ready, std::memory_order_relaxed);
}

static gushort node_revents(AioHandler *node)
{
    return std::atomic_ref<gushort>(node->pfd.revents).load(std::memory_order_relaxed);
}

static int64_t node_poll_ns(AioHandler *node)
{
    return std::atomic_ref<int64_t>(node->poll_ns).load(std::memory_order_relaxed);
}

static void set_node_poll_ns(AioHandler *node, int64_t ns)
{
    std::atomic_ref<int64_t>(node->poll_ns).store(ns, std::memory_order_relaxed);
}

/* Poll parameters are set from any thread and read by the home thread. */
static int64_t ctx_param(int64_t *field)
{
    return std::atomic_ref<int64_t>(*field).load(std::memory_order_relaxed);
}

static void set_ctx_param(int64_t *field, int64_t value)
{
    std::atomic_ref<int64_t>(*field).store(value, std::memory_order_relaxed);
}

bool aio_poll_disabled(AioContext *ctx)
{
    return std::atomic_ref<int>(ctx->poll_disable_cnt).load(std::memory_order_relaxed) != 0;
}

/* Only io_uring lets handlers leave polling while others keep it. */
static bool fdmon_supports_polling(AioContext *ctx)
{
    return ctx->fdmon_ops->need_wait != aio_poll_disabled;
}

static AioHandler *find_aio_handler(AioContext *ctx, int fd)
{
    AioHandler *node;

    AIO_HANDLER_FOREACH (node, &ctx->aio_handlers) {
        if (node->pfd.fd == fd && !aio_node_is_deleted(node)) {
            return node;
        }
    }
    return NULL;
}

/*
 * Retires node after a replacement or removal; called with the list locked.
 * Returns true when nobody walks the list and the caller must free it.
 */
static bool aio_remove_fd_handler(AioContext *ctx, AioHandler *node)
{
    /* A destroyed source has dropped its descriptors already. */
    if (!g_source_is_destroyed(&ctx->source)) {
        g_source_remove_poll(&ctx->source, &node->pfd);
    }
    aio_node_set_revents(node, 0);
    set_node_poll_ready(node, false);

    /* The io_uring monitor frees it once its poll request completes. */
    if (aio_node_is_deleted(node)) {
        return false;
    }
    if (yova_lockcnt_count(&ctx->list_lock)) {
        AIO_LIST_INSERT_HEAD(&ctx->deleted_aio_handlers, node, node_deleted);
        return false;
    }
    YLIST_SAFE_REMOVE(node, node_poll);
    YLIST_REMOVE(node, node);
    return true;
}

void aio_set_fd_handler(AioContext *ctx, int fd, IOHandler *io_read, IOHandler *io_write,
                        AioPollFn *io_poll, IOHandler *io_poll_ready, void *opaque)
{
    AioHandler *node;
    AioHandler *new_node = NULL;
    bool free_old = false;
    int poll_disable_change;

    /* Without a poll-ready handler nobody could act on what polling finds. */
    if (io_poll && !io_poll_ready) {
        io_poll = NULL;
    }

    yova_lockcnt_lock(&ctx->list_lock);
    node = find_aio_handler(ctx, fd);

    if (!io_read && !io_write && !io_poll) {
        if (!node) {
            yova_lockcnt_unlock(&ctx->list_lock);
            return;
        }
        /* No events: the epoll monitor drops the descriptor. */
        std::atomic_ref<gushort>(node->pfd.events).store(0, std::memory_order_relaxed);
        poll_disable_change = -!node->io_poll;
    } else {
        poll_disable_change = !io_poll - (node && !node->io_poll);
        new_node = g_new0(AioHandler, 1);
        new_node->io_read = io_read;
        new_node->io_write = io_write;
        new_node->io_poll = io_poll;
        new_node->io_poll_ready = io_poll_ready;
        new_node->opaque = opaque;
        new_node->pfd.fd = fd;
        if (node) {
            /* An event GLib found for the old record is the new one's. */
            new_node->pfd.revents = node_revents(node);
        }
        g_source_add_poll(&ctx->source, &new_node->pfd);
        new_node->pfd.events = (io_read ? G_IO_IN | G_IO_HUP | G_IO_ERR : 0) |
                               (io_write ? G_IO_OUT | G_IO_ERR : 0);
        AIO_LIST_INSERT_HEAD(&ctx->aio_handlers, new_node, node);
    }

    std::atomic_ref<int> disable_cnt(ctx->poll_disable_cnt);
    disable_cnt.store(disable_cnt.load(std::memory_order_relaxed) + poll_disable_change,
                      std::memory_order_relaxed);
    ctx->fdmon_ops->update(ctx, node, new_node);
    if (node) {
        free_old = aio_remove_fd_handler(ctx, node);
    }
    yova_lockcnt_unlock(&ctx->list_lock);
    aio_notify(ctx);

    if (free_old) {
        g_free(node);
    }
}

void aio_set_event_notifier(AioContext *ctx, EventNotifier *notifier,
                            EventNotifierHandler *io_read, AioPollFn *io_poll,
                            EventNotifierHandler *io_poll_ready)
{
    /* The notifier is the opaque pointer the handlers get back. */
    aio_set_fd_handler(ctx, event_notifier_get_fd(notifier), (IOHandler *)io_read, NULL,
                       io_poll, (IOHandler *)io_poll_ready, notifier);
}

void aio_set_event_notifier_poll(AioContext *ctx, EventNotifier *notifier,
                                 EventNotifierHandler *io_poll_begin,
                                 EventNotifierHandler *io_poll_end)
{
    yova_lockcnt_inc(&ctx->list_lock);
    AioHandler *node = find_aio_handler(ctx, event_notifier_get_fd(notifier));
    if (node) {
        node->io_poll_begin = (IOHandler *)io_poll_begin;
        node->io_poll_end = (IOHandler *)io_poll_end;
    }
    yova_lockcnt_dec(&ctx->list_lock);
}

void aio_add_ready_handler(AioHandlerList *ready_list, AioHandler *node, int revents)
{
    /* A nested aio_poll may take a handler from its parent's ready list. */
    YLIST_SAFE_REMOVE(node, node_ready);
    aio_node_set_revents(node, (gushort)revents);
    YLIST_INSERT_HEAD(ready_list, node, node_ready);
}

static void aio_add_poll_ready_handler(AioHandlerList *ready_list, AioHandler *node)
{
    YLIST_SAFE_REMOVE(node, node_ready);
    set_node_poll_ready(node, true);
    YLIST_INSERT_HEAD(ready_list, node, node_ready);
}

/*
 * Starts or ends polling mode, calling the poll-begin or poll-end handlers.
 * Ending polls each handler once more, since an event may have arrived
 * between its last poll and its poll-end; returns whether one was ready.
 */
static bool poll_set_started(AioContext *ctx, AioHandlerList *ready_list, bool started)
{
    AioHandler *node;
    bool progress = false;

    if (started == ctx->poll_started) {
        return false;
    }
    ctx->poll_started = started;

    yova_lockcnt_inc(&ctx->list_lock);
    YLIST_FOREACH (node, &ctx->poll_aio_handlers, node_poll) {
        if (aio_node_is_deleted(node)) {
            continue;
        }
        IOHandler *fn = started ? node->io_poll_begin : node->io_poll_end;
        if (fn) {
            fn(node->opaque);
        }
        if (!started && node->io_poll(node->opaque)) {
            aio_add_poll_ready_handler(ready_list, node);
            progress = true;
        }
    }
    yova_lockcnt_dec(&ctx->list_lock);
    return progress;
}

bool aio_prepare(AioContext *ctx)
{
    AioHandlerList ready_list = YLIST_HEAD_INITIALIZER(ready_list);
    AioHandler *node;

    /* GLib's loop cannot busy-poll: leave polling mode. */
    poll_set_started(ctx, &ready_list, false);

    /*
     * The handlers found ready keep only their poll-ready flag, which GLib
     * dispatch honours; the list itself dies with this frame and must not
     * stay linked to them.
     */
    while ((node = YLIST_FIRST(&ready_list)) != NULL) {
        YLIST_REMOVE(node, node_ready);
    }
    return false;
}

bool aio_pending(AioContext *ctx)
{
    AioHandler *node;
    bool result = false;

    yova_lockcnt_inc(&ctx->list_lock);
    AIO_HANDLER_FOREACH (node, &ctx->aio_handlers) {
        int revents = node_revents(node) & aio_node_events(node);

        if (((revents & (G_IO_IN | G_IO_HUP | G_IO_ERR)) && node->io_read) ||
            ((revents & (G_IO_OUT | G_IO_ERR)) && node->io_write)) {
            result = true;
            break;
        }
    }
    yova_lockcnt_dec(&ctx->list_lock);
    return result;
}

void aio_free_deleted_handlers(AioContext *ctx)
{
    AioHandler *node, *next;

    if (!aio_list_first(&ctx->deleted_aio_handlers)) {
        return;
    }
    /* A nested walker leaves the freeing to the outermost one. */
    if (!yova_lockcnt_dec_if_lock(&ctx->list_lock)) {
        return;
    }

    YLIST_FOREACH_SAFE (node, &ctx->deleted_aio_handlers, node_deleted, next) {
        /*
         * Still on the io_uring submission list (its removal raced with its
         * completion): the next submission pass takes it off, a later pass
         * frees it.
         */
        if (std::atomic_ref<unsigned>(node->flags).load() & FDMON_IO_URING_PENDING) {
            continue;
        }
        YLIST_REMOVE(node, node);
        YLIST_REMOVE(node, node_deleted);
        YLIST_SAFE_REMOVE(node, node_poll);
        g_free(node);
    }
    yova_lockcnt_inc_and_unlock(&ctx->list_lock);
}

static bool aio_dispatch_handler(AioContext *ctx, AioHandler *node)
{
    bool progress = false;
    int revents = node_revents(node) & aio_node_events(node);
    bool poll_ready = node_poll_ready(node);

    aio_node_set_revents(node, 0);
    set_node_poll_ready(node, false);

    if (aio_node_is_deleted(node)) {
        return false;
    }

    /* Activity is likely to continue: start polling a handler once it fires. */
    if (!YLIST_IS_INSERTED(node, node_poll) && node->io_poll) {
        trace_poll_add(ctx, node, node->pfd.fd, revents);
        if (ctx->poll_started && node->io_poll_begin) {
            node->io_poll_begin(node->opaque);
        }
        YLIST_INSERT_HEAD(&ctx->poll_aio_handlers, node, node_poll);
    }

    if (poll_ready && revents == 0 && node->io_poll_ready) {
        /*
         * Off the polling list while it runs, so that an aio_poll inside the
         * handler does not find the same condition ready again and again.
         */
        YLIST_SAFE_REMOVE(node, node_poll);
        node->io_poll_ready(node->opaque);
        if (!YLIST_IS_INSERTED(node, node_poll)) {
            YLIST_INSERT_HEAD(&ctx->poll_aio_handlers, node, node_poll);
        }
        /* A wake-up through aio_notify is not progress. */
        return node->opaque != &ctx->notifier;
    }

    if (!aio_node_is_deleted(node) && (revents & (G_IO_IN | G_IO_HUP | G_IO_ERR)) &&
        node->io_read) {
        node->io_read(node->opaque);
        if (node->opaque != &ctx->notifier) {
            progress = true;
        }
    }
    if (!aio_node_is_deleted(node) && (revents & (G_IO_OUT | G_IO_ERR)) && node->io_write) {
        node->io_write(node->opaque);
        progress = true;
    }
    return progress;
}

void aio_adjust_polling_time(AioContext *ctx, AioHandler *node, int64_t block_ns)
{
    int64_t poll_ns = node_poll_ns(node);
    int64_t max_ns = ctx_param(&ctx->poll_max_ns);

    if (block_ns <= poll_ns) {
        /* Polling would have caught it: keep the time. */
    } else if (block_ns > max_ns) {
        /* Polling long enough would cost too much: poll less. */
        int64_t shrink = ctx_param(&ctx->poll_shrink);
        int64_t new_ns = shrink ? poll_ns / shrink : 0;

        set_node_poll_ns(node, new_ns);
        trace_poll_shrink(ctx, poll_ns, new_ns);
    } else if (block_ns < max_ns) {
        int64_t grow = ctx_param(&ctx->poll_grow);
        int64_t new_ns;

        if (!grow) {
            grow = POLL_DEFAULT_GROW;
        }
        if (!poll_ns) {
            new_ns = POLL_INITIAL_NS;
        } else if (__builtin_mul_overflow(poll_ns, grow, &new_ns)) {
            new_ns = max_ns;
        }
        new_ns = MIN(new_ns, max_ns);
        set_node_poll_ns(node, new_ns);
        trace_poll_grow(ctx, poll_ns, new_ns);
    }
}

static bool aio_dispatch_ready_handlers(AioContext *ctx, AioHandlerList *ready_list,
                                        int64_t block_ns)
{
    bool progress = false;
    AioHandler *node;

    while ((node = YLIST_FIRST(ready_list)) != NULL) {
        YLIST_REMOVE(node, node_ready);
        progress = aio_dispatch_handler(ctx, node) || progress;

        /* Dispatch may have just put the handler on the polling list. */
        if (ctx_param(&ctx->poll_max_ns) && YLIST_IS_INSERTED(node, node_poll)) {
            aio_adjust_polling_time(ctx, node, block_ns);
        }
    }
    return progress;
}

static bool aio_dispatch_handlers(AioContext *ctx)
{
    AioHandler *node, *tmp;
    bool progress = false;

    AIO_HANDLER_FOREACH_SAFE (node, &ctx->aio_handlers, tmp) {
        progress = aio_dispatch_handler(ctx, node) || progress;
    }
    return progress;
}

void aio_dispatch(AioContext *ctx)
{
    yova_lockcnt_inc(&ctx->list_lock);
    aio_bh_poll(ctx);
    aio_dispatch_handlers(ctx);
    aio_free_deleted_handlers(ctx);
    yova_lockcnt_dec(&ctx->list_lock);

    timerlistgroup_run_timers(&ctx->tlg);
}

static bool run_poll_handlers_once(AioContext *ctx, AioHandlerList *ready_list, int64_t now,
                                   int64_t *timeout)
{
    bool progress = false;
    AioHandler *node, *tmp;

    YLIST_FOREACH_SAFE (node, &ctx->poll_aio_handlers, node_poll, tmp) {
        if (node->io_poll(node->opaque)) {
            aio_add_poll_ready_handler(ready_list, node);
            node->poll_idle_timeout = now + POLL_IDLE_INTERVAL_NS;
            *timeout = 0;
            /* A wake-up through aio_notify is not progress. */
            if (node->opaque != &ctx->notifier) {
                progress = true;
            }
        }
    }
    return progress;
}

/*
 * Takes handlers that found nothing for POLL_IDLE_INTERVAL_NS out of
 * polling. Only monitors that can wait for the rest while some are polled
 * may do this; others would starve the descriptors left out.
 */
static bool remove_idle_poll_handlers(AioContext *ctx, AioHandlerList *ready_list, int64_t now)
{
    AioHandler *node, *tmp;
    bool progress = false;

    if (!fdmon_supports_polling(ctx)) {
        return false;
    }

    YLIST_FOREACH_SAFE (node, &ctx->poll_aio_handlers, node_poll, tmp) {
        if (node->poll_idle_timeout == 0) {
            node->poll_idle_timeout = now + POLL_IDLE_INTERVAL_NS;
        } else if (now >= node->poll_idle_timeout) {
            trace_poll_remove(ctx, node, node->pfd.fd);
            node->poll_idle_timeout = 0;
            YLIST_SAFE_REMOVE(node, node_poll);
            if (ctx->poll_started && node->io_poll_end) {
                node->io_poll_end(node->opaque);
                /* An event may have come between the last poll and poll-end. */
                if (node->io_poll(node->opaque)) {
                    aio_add_poll_ready_handler(ready_list, node);
                    progress = true;
                }
            }
        }
    }
    return progress;
}

/*
 * Busy-polls the poll functions for at most max_ns, or until one is ready;
 * *timeout is reduced by the time spent. Returns whether a handler other
 * than the context's own notifier is ready.
 */
static bool run_poll_handlers(AioContext *ctx, AioHandlerList *ready_list, int64_t max_ns,
                              int64_t *timeout)
{
    bool progress;
    int64_t start_time, elapsed_time;

    assert(yova_lockcnt_count(&ctx->list_lock) > 0);
    trace_run_poll_handlers_begin(ctx, max_ns, *timeout);

    /* Poll functions may read RCU-protected state (AIO engines' rings). */
    RCU_READ_LOCK_GUARD();

    start_time = get_clock();
    do {
        progress = run_poll_handlers_once(ctx, ready_list, start_time, timeout);
        elapsed_time = get_clock() - start_time;
        max_ns = yova_soonest_timeout(*timeout, max_ns);
        assert(!(max_ns && progress));
    } while (elapsed_time < max_ns && !ctx->fdmon_ops->need_wait(ctx));

    if (remove_idle_poll_handlers(ctx, ready_list, start_time + elapsed_time)) {
        *timeout = 0;
        progress = true;
    }

    if (*timeout != -1) {
        *timeout -= MIN(*timeout, elapsed_time);
    }

    trace_run_poll_handlers_end(ctx, progress, *timeout);
    return progress;
}

static bool try_poll_mode(AioContext *ctx, AioHandlerList *ready_list, int64_t *timeout)
{
    AioHandler *node;
    int64_t max_ns = 0;

    if (YLIST_EMPTY(&ctx->poll_aio_handlers)) {
        return false;
    }
    YLIST_FOREACH (node, &ctx->poll_aio_handlers, node_poll) {
        max_ns = MAX(max_ns, node_poll_ns(node));
    }
    max_ns = yova_soonest_timeout(*timeout, max_ns);

    if (max_ns && !ctx->fdmon_ops->need_wait(ctx)) {
        /* aio_poll leaves polling mode again before it waits. */
        poll_set_started(ctx, ready_list, true);
        return run_poll_handlers(ctx, ready_list, max_ns, timeout);
    }
    return false;
}

bool aio_poll(AioContext *ctx, bool blocking)
{
    AioHandlerList ready_list = YLIST_HEAD_INITIALIZER(ready_list);
    bool progress;
    bool use_notify_me;
    int64_t timeout;
    int64_t start = 0;
    int64_t block_ns = 0;

    /* The I/O-handler context is run by the main loop's thread. */
    /* The assertion's text is what a failure prints: kept as written. */
    /* clang-format off */
    assert(in_aio_context_home_thread(ctx == iohandler_get_aio_context() ? yova_get_aio_context()
                                                                      : ctx));
    /* clang-format on */

    yova_lockcnt_inc(&ctx->list_lock);

    if (ctx_param(&ctx->poll_max_ns)) {
        start = get_clock();
    }

    timeout = blocking ? aio_compute_timeout(ctx) : 0;
    progress = try_poll_mode(ctx, &ready_list, &timeout);
    assert(!(timeout && progress));

    /*
     * A waiting iteration announces itself in notify_me before it looks at
     * notified, so a notification either shows here or wakes the wait.
     */
    use_notify_me = timeout != 0;
    if (use_notify_me) {
        std::atomic_ref<uint32_t> notify_me(ctx->notify_me);
        notify_me.store(notify_me.load(std::memory_order_relaxed) + 2,
                        std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (std::atomic_ref<bool>(ctx->notified).load(std::memory_order_relaxed)) {
            timeout = 0;
        }
    }

    if (timeout || ctx->fdmon_ops->need_wait(ctx)) {
        /* Polling mode ends before the wait; a last poll may find work. */
        if (poll_set_started(ctx, &ready_list, false)) {
            timeout = 0;
            progress = true;
        }
        ctx->fdmon_ops->wait(ctx, &ready_list, timeout);
    }

    if (use_notify_me) {
        std::atomic_ref<uint32_t> notify_me(ctx->notify_me);
        notify_me.store(notify_me.load(std::memory_order_relaxed) - 2,
                        std::memory_order_release);
    }

    aio_notify_accept(ctx);

    if (ctx_param(&ctx->poll_max_ns)) {
        block_ns = get_clock() - start;
    }

    progress |= aio_bh_poll(ctx);
    progress |= aio_dispatch_ready_handlers(ctx, &ready_list, block_ns);

    aio_free_deleted_handlers(ctx);
    yova_lockcnt_dec(&ctx->list_lock);

    progress |= timerlistgroup_run_timers(&ctx->tlg);
    return progress;
}

void aio_context_setup(AioContext *ctx)
{
    if (fdmon_io_uring_setup(ctx)) {
        return;
    }
    fdmon_epoll_setup(ctx);
}

/* Frees retired handlers from outside any walk, as the one walker. */
static void aio_free_deleted_handlers_unwalked(AioContext *ctx)
{
    yova_lockcnt_inc(&ctx->list_lock);
    aio_free_deleted_handlers(ctx);
    yova_lockcnt_dec(&ctx->list_lock);
}

void aio_context_destroy(AioContext *ctx)
{
    fdmon_io_uring_destroy(ctx);
    fdmon_epoll_disable(ctx);
    aio_free_deleted_handlers_unwalked(ctx);
}

void aio_context_use_g_source(AioContext *ctx)
{
    /*
     * GLib does not call aio_poll, which submits io_uring registration
     * changes: they would pile up. Plain poll (or epoll) serves GLib.
     */
    fdmon_io_uring_destroy(ctx);
    aio_free_deleted_handlers_unwalked(ctx);
}

void aio_context_set_poll_params(AioContext *ctx, int64_t max_ns, int64_t grow, int64_t shrink,
                                 Error **)
{
    AioHandler *node;

    yova_lockcnt_inc(&ctx->list_lock);
    AIO_HANDLER_FOREACH (node, &ctx->aio_handlers) {
        set_node_poll_ns(node, 0);
    }
    yova_lockcnt_dec(&ctx->list_lock);

    set_ctx_param(&ctx->poll_max_ns, max_ns);
    set_ctx_param(&ctx->poll_grow, grow);
    set_ctx_param(&ctx->poll_shrink, shrink);
    aio_notify(ctx);
}

void aio_context_set_aio_params(AioContext *ctx, int64_t max_batch, Error **)
{
    set_ctx_param(&ctx->aio_max_batch, max_batch);
    aio_notify(ctx);
}
