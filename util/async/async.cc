/*
 * Event-loop contexts and bottom halves.
 *
 * Bottom halves cross threads without locks: a scheduler sets the pending
 * bit in the record's flags with one atomic or and, if the record was not
 * pending yet, pushes it with compare-and-swap at the head of its context's
 * list; the home thread takes the whole list with one exchange. The pending
 * bit makes a second push impossible while the record is on a list. Records
 * are freed only by the home thread's passes (or finalisation), never by the
 * thread that deletes them.
 *
 * Wake-ups follow the notify-me protocol: aio_notify sets `notified`, then
 * (after a full barrier) writes the notifier only if some waiter announced
 * itself in notify_me; a waiter raises notify_me, then (after a full
 * barrier) reads `notified`, the bottom halves and the timers before it
 * blocks. Either the waiter sees the notification or the notification sees
 * the waiter.
 */
#include "util/async/aio.h"

#include <assert.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "util/emulator.h"
#include "util/async/aio-messages.h"
#include "util/async/aio-posix.h"
#include "util/async/main-loop.h"
#include "util/macros.h"
#include "util/async/thread-pool.h"
#include "util/trace.h"

enum {
    BH_PENDING = 1 << 0,   /* on a bottom-half list */
    BH_SCHEDULED = 1 << 1, /* to run on the next pass */
    BH_DELETED = 1 << 2,   /* to be freed by the next pass */
    BH_ONESHOT = 1 << 3,   /* freed after its single run */
    BH_IDLE = 1 << 4,      /* does not count as progress, waits up to 10 ms */
};

/* How long a loop with only idle bottom halves may sleep. */
static constexpr int64_t BH_IDLE_TIMEOUT_NS = 10 * SCALE_MS;

enum { THREAD_POOL_MAX_THREADS_DEFAULT = 8 };

struct YOVABH {
    AioContext *ctx;
    const char *name;
    YOVABHFunc *cb;
    void *opaque;
    YSLIST_ENTRY(YOVABH) next;
    unsigned flags;
    MemReentrancyGuard *reentrancy_guard;
};

static std::atomic_ref<unsigned> bh_flags(YOVABH *bh)
{
    return std::atomic_ref<unsigned>(bh->flags);
}

static std::atomic_ref<YOVABH *> bh_list_head(BHList *list)
{
    return std::atomic_ref<YOVABH *>(list->slh_first);
}

/* Marks bh with new_flags and, unless it is on the list already, pushes it. */
static void aio_bh_enqueue(YOVABH *bh, unsigned new_flags)
{
    AioContext *ctx = bh->ctx;
    unsigned old_flags = bh_flags(bh).fetch_or(BH_PENDING | new_flags);

    if (!(old_flags & BH_PENDING)) {
        std::atomic_ref<YOVABH *> head = bh_list_head(&ctx->bh_list);
        YOVABH *first = head.load(std::memory_order_relaxed);

        do {
            bh->next.sle_next = first;
        } while (!head.compare_exchange_weak(first, bh, std::memory_order_release,
                                             std::memory_order_relaxed));
    }
    aio_notify(ctx);
}

/*
 * Pops the first bottom half of a list the caller owns and returns its flags
 * as they were. Clearing pending is a full barrier: the callback sees what
 * the scheduler wrote, and a scheduler that comes after sees the bit clear
 * and pushes (and notifies) again.
 */
static YOVABH *aio_bh_dequeue(BHList *head, unsigned *flags)
{
    YOVABH *bh = YSLIST_FIRST(head);

    if (!bh) {
        return NULL;
    }
    YSLIST_REMOVE_HEAD(head, next);
    *flags = bh_flags(bh).fetch_and(~(unsigned)(BH_PENDING | BH_SCHEDULED | BH_IDLE));
    return bh;
}

YOVABH *aio_bh_new_full(AioContext *ctx, YOVABHFunc *cb, void *opaque, const char *name,
                        MemReentrancyGuard *reentrancy_guard)
{
    YOVABH *bh = g_new0(YOVABH, 1);

    bh->ctx = ctx;
    bh->cb = cb;
    bh->opaque = opaque;
    bh->name = name;
    bh->reentrancy_guard = reentrancy_guard;
    return bh;
}

void aio_bh_schedule_oneshot_full(AioContext *ctx, YOVABHFunc *cb, void *opaque,
                                  const char *name)
{
    YOVABH *bh = aio_bh_new_full(ctx, cb, opaque, name, NULL);

    aio_bh_enqueue(bh, BH_SCHEDULED | BH_ONESHOT);
}

void yova_bh_schedule(YOVABH *bh)
{
    aio_bh_enqueue(bh, BH_SCHEDULED);
}

void yova_bh_schedule_idle(YOVABH *bh)
{
    aio_bh_enqueue(bh, BH_SCHEDULED | BH_IDLE);
}

void yova_bh_cancel(YOVABH *bh)
{
    bh_flags(bh).fetch_and(~(unsigned)BH_SCHEDULED);
}

void yova_bh_delete(YOVABH *bh)
{
    aio_bh_enqueue(bh, BH_DELETED);
}

void aio_bh_call(YOVABH *bh)
{
    /* The callback may free bh: read what is needed afterwards first. */
    MemReentrancyGuard *guard = bh->reentrancy_guard;
    bool last_engaged_in_io = false;

    if (guard) {
        last_engaged_in_io = guard->engaged_in_io;
        if (last_engaged_in_io) {
            trace_reentrant_aio(bh->ctx, bh->name);
        }
        guard->engaged_in_io = true;
    }

    bh->cb(bh->opaque);

    if (guard) {
        guard->engaged_in_io = last_engaged_in_io;
    }
}

bool aio_bh_poll(AioContext *ctx)
{
    BHListSlice slice;
    BHListSlice *s;
    bool ret = false;

    /*
     * A callback may run a nested pass; that pass first finishes what the
     * enclosing passes took, in the order they took it.
     */
    slice.bh_list.slh_first =
        bh_list_head(&ctx->bh_list).exchange(NULL, std::memory_order_acquire);
    YSIMPLEQ_INSERT_TAIL(&ctx->bh_slice_list, &slice, next);

    while ((s = YSIMPLEQ_FIRST(&ctx->bh_slice_list))) {
        YOVABH *bh;
        unsigned flags;

        bh = aio_bh_dequeue(&s->bh_list, &flags);
        if (!bh) {
            YSIMPLEQ_REMOVE_HEAD(&ctx->bh_slice_list, next);
            continue;
        }

        if ((flags & (BH_SCHEDULED | BH_DELETED)) == BH_SCHEDULED) {
            if (!(flags & BH_IDLE)) {
                ret = true;
            }
            aio_bh_call(bh);
        }
        if (flags & (BH_DELETED | BH_ONESHOT)) {
            g_free(bh);
        }
    }
    return ret;
}

static bool bh_due(YOVABH *bh, unsigned *flags)
{
    *flags = bh_flags(bh).load(std::memory_order_relaxed);
    return (*flags & (BH_SCHEDULED | BH_DELETED)) == BH_SCHEDULED;
}

/* Walks a list other threads push onto; only the home thread removes. */
#define BH_FOREACH(var, list) \
    for ((var) = bh_list_head(list).load(std::memory_order_acquire); (var); \
         (var) = (var)->next.sle_next)

static int64_t aio_compute_bh_timeout(BHList *head, int64_t timeout)
{
    YOVABH *bh;
    unsigned flags;

    BH_FOREACH(bh, head)
    {
        if (bh_due(bh, &flags)) {
            if (!(flags & BH_IDLE)) {
                return 0;
            }
            timeout = BH_IDLE_TIMEOUT_NS;
        }
    }
    return timeout;
}

int64_t aio_compute_timeout(AioContext *ctx)
{
    BHListSlice *s;
    int64_t deadline;
    int64_t timeout;

    timeout = aio_compute_bh_timeout(&ctx->bh_list, -1);
    if (timeout == 0) {
        return 0;
    }
    YSIMPLEQ_FOREACH (s, &ctx->bh_slice_list, next) {
        timeout = aio_compute_bh_timeout(&s->bh_list, timeout);
        if (timeout == 0) {
            return 0;
        }
    }

    deadline = timerlistgroup_deadline_ns(&ctx->tlg);
    if (deadline == 0) {
        return 0;
    }
    return yova_soonest_timeout(timeout, deadline);
}

/* ---- Notification ---- */

static std::atomic_ref<uint32_t> notify_me(AioContext *ctx)
{
    return std::atomic_ref<uint32_t>(ctx->notify_me);
}

void aio_notify(AioContext *ctx)
{
    /* Whatever the caller wrote (a pushed bottom half) is seen before notified. */
    std::atomic_thread_fence(std::memory_order_release);
    std::atomic_ref<bool>(ctx->notified).store(true, std::memory_order_relaxed);

    /* Orders the store of notified before the read of notify_me. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (notify_me(ctx).load(std::memory_order_relaxed)) {
        event_notifier_set(&ctx->notifier);
    }
}

void aio_notify_accept(AioContext *ctx)
{
    std::atomic_ref<bool>(ctx->notified).store(false, std::memory_order_relaxed);

    /* Orders the clearing of notified before the reads of the work to do. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

static void aio_timerlist_notify(void *opaque, YOVAClockType)
{
    aio_notify((AioContext *)opaque);
}

static void aio_context_notifier_cb(void *opaque)
{
    event_notifier_test_and_clear((EventNotifier *)opaque);
}

static bool aio_context_notifier_poll(void *opaque)
{
    AioContext *ctx = container_of((EventNotifier *)opaque, AioContext, notifier);

    return std::atomic_ref<bool>(ctx->notified).load(std::memory_order_relaxed);
}

static void aio_context_notifier_poll_ready(void *)
{
    /* aio_poll accepts the notification itself. */
}

/* ---- The GLib source ---- */

static gboolean aio_ctx_prepare(GSource *source, gint *timeout)
{
    AioContext *ctx = (AioContext *)source;

    notify_me(ctx).store(notify_me(ctx).load(std::memory_order_relaxed) | 1,
                         std::memory_order_relaxed);
    /* Pairs with aio_notify: notify_me is up before the work is looked at. */
    std::atomic_thread_fence(std::memory_order_seq_cst);

    *timeout = yova_timeout_ns_to_ms(aio_compute_timeout(ctx));
    if (aio_prepare(ctx)) {
        *timeout = 0;
    }
    return *timeout == 0;
}

static bool aio_bh_list_due(BHList *list)
{
    YOVABH *bh;
    unsigned flags;

    BH_FOREACH(bh, list)
    {
        if (bh_due(bh, &flags)) {
            return true;
        }
    }
    return false;
}

static gboolean aio_ctx_check(GSource *source)
{
    AioContext *ctx = (AioContext *)source;
    BHListSlice *s;

    /* The prepare-to-check window is over; nobody needs a descriptor write now. */
    notify_me(ctx).store(notify_me(ctx).load(std::memory_order_relaxed) & ~1u,
                         std::memory_order_release);
    aio_notify_accept(ctx);

    if (aio_bh_list_due(&ctx->bh_list)) {
        return true;
    }
    YSIMPLEQ_FOREACH (s, &ctx->bh_slice_list, next) {
        if (aio_bh_list_due(&s->bh_list)) {
            return true;
        }
    }
    return aio_pending(ctx) || timerlistgroup_deadline_ns(&ctx->tlg) == 0;
}

static gboolean aio_ctx_dispatch(GSource *source, GSourceFunc callback, gpointer)
{
    AioContext *ctx = (AioContext *)source;

    assert(callback == NULL);
    aio_dispatch(ctx);
    return true;
}

static const AioContextBlockHooks *block_hooks;

void aio_context_set_block_hooks(const AioContextBlockHooks *hooks)
{
    block_hooks = hooks;
}

static void aio_ctx_finalize(GSource *source)
{
    AioContext *ctx = (AioContext *)source;
    YOVABH *bh;
    unsigned flags;

    thread_pool_free_aio(ctx->thread_pool);

    if (block_hooks) {
        block_hooks->release_engines(ctx);
    }

    assert(YSLIST_EMPTY(&ctx->scheduled_coroutines));
    yova_bh_delete(ctx->co_schedule_bh);

    /* No pass may be running. */
    assert(YSIMPLEQ_EMPTY(&ctx->bh_slice_list));

    while ((bh = aio_bh_dequeue(&ctx->bh_list, &flags))) {
        /*
         * A bottom half still scheduled here is one somebody expects to run:
         * its owner must delete it before the context goes.
         */
        if (unlikely(!(flags & BH_DELETED))) {
            fprintf(stderr, AIO_MSG_BH_LEAKED, __func__, bh->name);
            abort();
        }
        g_free(bh);
    }

    aio_set_fd_handler(ctx, event_notifier_get_fd(&ctx->notifier), NULL, NULL, NULL, NULL,
                       NULL);
    event_notifier_cleanup(&ctx->notifier);
    yova_rec_mutex_destroy(&ctx->lock);
    yova_lockcnt_destroy(&ctx->list_lock);
    timerlistgroup_deinit(&ctx->tlg);
    if (block_hooks) {
        block_hooks->destroyed(ctx);
    }
    aio_context_destroy(ctx);
}

static GSourceFuncs aio_source_funcs = {
    .prepare = aio_ctx_prepare,
    .check = aio_ctx_check,
    .dispatch = aio_ctx_dispatch,
    .finalize = aio_ctx_finalize,
    .closure_callback = NULL,
    .closure_marshal = NULL,
};

/* For a context whose creation failed half-way: nothing to finalise but memory. */
static GSourceFuncs aio_source_funcs_unbuilt = {};

GSource *aio_get_g_source(AioContext *ctx)
{
    aio_context_use_g_source(ctx);
    g_source_ref(&ctx->source);
    return &ctx->source;
}

void aio_context_ref(AioContext *ctx)
{
    g_source_ref(&ctx->source);
}

void aio_context_unref(AioContext *ctx)
{
    g_source_unref(&ctx->source);
}

AioContext *aio_context_new(Error **errp)
{
    AioContext *ctx = (AioContext *)g_source_new(&aio_source_funcs, sizeof(AioContext));
    int ret;

    YSLIST_INIT(&ctx->bh_list);
    YSIMPLEQ_INIT(&ctx->bh_slice_list);
    ctx->fdmon_ops = &fdmon_poll_ops;
    ctx->epollfd = -1;
    aio_context_setup(ctx);

    ret = event_notifier_init(&ctx->notifier, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "%s", AIO_MSG_NOTIFIER_FAILED);
        /* Only the descriptor monitor exists yet. */
        aio_context_destroy(ctx);
        g_source_set_funcs(&ctx->source, &aio_source_funcs_unbuilt);
        g_source_unref(&ctx->source);
        return NULL;
    }
    g_source_set_can_recurse(&ctx->source, true);
    yova_lockcnt_init(&ctx->list_lock);

    ctx->co_schedule_bh =
        aio_bh_new_full(ctx, co_schedule_bh_cb, ctx, "co_schedule_bh_cb", NULL);
    YSLIST_INIT(&ctx->scheduled_coroutines);

    aio_set_fd_handler(ctx, event_notifier_get_fd(&ctx->notifier), aio_context_notifier_cb,
                       NULL, aio_context_notifier_poll, aio_context_notifier_poll_ready,
                       &ctx->notifier);

    ctx->thread_pool = NULL;
    ctx->linux_aio = NULL;
    ctx->linux_io_uring = NULL;
    yova_rec_mutex_init(&ctx->lock);
    timerlistgroup_init(&ctx->tlg, aio_timerlist_notify, ctx);

    ctx->thread_pool_min = 0;
    ctx->thread_pool_max = THREAD_POOL_MAX_THREADS_DEFAULT;
    ctx->poll_max_ns = 0;
    ctx->poll_grow = 0;
    ctx->poll_shrink = 0;
    ctx->aio_max_batch = 0;

    if (block_hooks) {
        block_hooks->created(ctx);
    }
    return ctx;
}

void aio_context_set_thread_pool_params(AioContext *ctx, int64_t min, int64_t max, Error **errp)
{
    if (min > max || max <= 0 || min < 0 || min > INT_MAX || max > INT_MAX) {
        error_setg(errp, "%s", AIO_MSG_BAD_POOL_PARAMS);
        return;
    }
    ctx->thread_pool_min = (int)min;
    ctx->thread_pool_max = (int)max;
    if (ctx->thread_pool) {
        thread_pool_update_params(ctx->thread_pool, ctx);
    }
}

ThreadPoolAio *aio_get_thread_pool(AioContext *ctx)
{
    if (!ctx->thread_pool) {
        ctx->thread_pool = thread_pool_new_aio(ctx);
    }
    return ctx->thread_pool;
}

/* ---- The current context ---- */

/*
 * Out of line on purpose: code running in a coroutine may move to another
 * thread, so the thread-local address must be computed at every access.
 */
static thread_local AioContext *my_aiocontext;

__attribute__((noinline)) AioContext *get_my_aiocontext(void)
{
    return my_aiocontext;
}

__attribute__((noinline)) void set_my_aiocontext(AioContext *ctx)
{
    my_aiocontext = ctx;
}

AioContext *yova_get_current_aio_context(void)
{
    AioContext *ctx = get_my_aiocontext();

    if (ctx) {
        return ctx;
    }
    /* The big lock's holder works on the main context. */
    if (byl_locked()) {
        return yova_get_aio_context();
    }
    return NULL;
}

void yova_set_current_aio_context(AioContext *ctx)
{
    assert(!get_my_aiocontext());
    set_my_aiocontext(ctx);
}

bool in_aio_context_home_thread(AioContext *ctx)
{
    if (ctx == yova_get_current_aio_context()) {
        return true;
    }
    if (ctx == yova_get_aio_context()) {
        return byl_locked();
    }
    return false;
}

/* ---- Callback-style request records ---- */

void *yova_aio_get(const AIOCBInfo *aiocb_info, BlockDriverState *bs, BlockCompletionFunc *cb,
                   void *opaque)
{
    BlockAIOCB *acb = (BlockAIOCB *)g_malloc(aiocb_info->aiocb_size);

    acb->aiocb_info = aiocb_info;
    acb->bs = bs;
    acb->cb = cb;
    acb->opaque = opaque;
    acb->refcnt = 1;
    return acb;
}

void yova_aio_ref(void *p)
{
    BlockAIOCB *acb = (BlockAIOCB *)p;

    acb->refcnt++;
}

void yova_aio_unref(void *p)
{
    BlockAIOCB *acb = (BlockAIOCB *)p;

    assert(acb->refcnt > 0);
    if (--acb->refcnt == 0) {
        g_free(acb);
    }
}
