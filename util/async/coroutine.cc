/*
 * Creating, entering, yielding and recycling coroutines.
 *
 * Entering runs the coroutine until it yields or ends, then the coroutines
 * it woke meanwhile (its wake-up queue), depth first: those woken by a
 * coroutine run before those that were already waiting to be entered.
 *
 * Terminated coroutines are kept for reuse in two levels. Each thread keeps
 * at most two batches of up to 128 in its local pool, which only it touches;
 * a full batch moves to the process-wide pool under global_pool_lock, which
 * is thus taken once per 128 terminations or creations. The global pool
 * keeps batches while it holds fewer coroutines than the smaller of a soft
 * maximum (raised and lowered by users of many coroutines) and a hard
 * maximum fixed at start-up from the kernel's limit on memory mappings,
 * since every pooled coroutine keeps its stack mapped.
 *
 * The local pool is thread-local and reached through out-of-line accessors:
 * creation and termination run on whatever thread the caller is on now.
 */

/* This file switches stacks: see util/async/coroutine-switch.h. */
#undef _FORTIFY_SOURCE

#include <assert.h>
#include <glib.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "util/async/aio.h"
#include "util/async/coroutine-messages.h"
#include "util/async/coroutine-switch.h"
#include "util/async/coroutine-tls.h"
#include "util/cutils.h"
#include "util/notify.h"
#include "util/macros.h"
#include "util/thread.h"
#include "util/trace.h"

typedef struct CoroutineBatch {
    YSLIST_ENTRY(CoroutineBatch) next;
    YSLIST_HEAD(, Coroutine) list;
    unsigned int size;
} CoroutineBatch;

typedef YSLIST_HEAD(, CoroutineBatch) CoroutinePool;

/* Guards the four variables below it. */
static YovaMutex global_pool_lock;
static CoroutinePool global_pool = YSLIST_HEAD_INITIALIZER(global_pool);
static unsigned int global_pool_size;
static unsigned int global_pool_soft_max = COROUTINE_POOL_BATCH_MAX_SIZE;
static unsigned int global_pool_hard_max = UINT_MAX;

const char yova_co_schedule_label[] = "aio_co_schedule";
const char yova_co_sleep_ns__scheduled[] = "yova_co_sleep_ns";

YOVA_DEFINE_STATIC_CO_TLS(CoroutinePool, local_pool)
YOVA_DEFINE_STATIC_CO_TLS(Notifier, local_pool_cleanup_notifier)

/* ---- Batches ---- */

static CoroutineBatch *coroutine_pool_batch_new(void)
{
    return g_new0(CoroutineBatch, 1);
}

static void coroutine_pool_batch_delete(CoroutineBatch *batch)
{
    Coroutine *co, *tmp;
    YSLIST_FOREACH_SAFE (co, &batch->list, pool_next, tmp) {
        YSLIST_REMOVE_HEAD(&batch->list, pool_next);
        yova_coroutine_delete(co);
    }
    g_free(batch);
}

static void local_pool_cleanup(Notifier *, void *)
{
    CoroutinePool *local_pool = get_ptr_local_pool();
    CoroutineBatch *batch, *tmp;

    YSLIST_FOREACH_SAFE (batch, local_pool, next, tmp) {
        YSLIST_REMOVE_HEAD(local_pool, next);
        coroutine_pool_batch_delete(batch);
    }
}

static void local_pool_cleanup_init_once(void)
{
    Notifier *notifier = get_ptr_local_pool_cleanup_notifier();
    if (!notifier->notify) {
        notifier->notify = local_pool_cleanup;
        yova_thread_atexit_add(notifier);
    }
}

/* ---- Taking from and giving back to the pools ---- */

static Coroutine *coroutine_pool_get_local(void)
{
    CoroutinePool *local_pool = get_ptr_local_pool();
    CoroutineBatch *batch = YSLIST_FIRST(local_pool);

    if (!batch || batch->size == 0) {
        return nullptr;
    }
    Coroutine *co = YSLIST_FIRST(&batch->list);
    YSLIST_REMOVE_HEAD(&batch->list, pool_next);
    batch->size--;
    /*
     * The last batch stays even when empty: a thread that keeps one
     * coroutine going would otherwise free a batch on every creation and
     * allocate one again when the coroutine ends.
     */
    if (batch->size == 0 && YSLIST_NEXT(batch, next)) {
        YSLIST_REMOVE_HEAD(local_pool, next);
        coroutine_pool_batch_delete(batch);
    }
    return co;
}

static void coroutine_pool_refill_local(void)
{
    CoroutineBatch *batch;

    {
        YovaMutexGuard guard(&global_pool_lock);
        batch = YSLIST_FIRST(&global_pool);
        if (batch) {
            YSLIST_REMOVE_HEAD(&global_pool, next);
            global_pool_size -= batch->size;
        }
    }
    if (batch) {
        YSLIST_INSERT_HEAD(get_ptr_local_pool(), batch, next);
        local_pool_cleanup_init_once();
    }
}

/* Keeps the batch when the global pool is below its limit, else deletes it. */
static void coroutine_pool_put_global(CoroutineBatch *batch)
{
    {
        YovaMutexGuard guard(&global_pool_lock);
        unsigned int max = MIN(global_pool_soft_max, global_pool_hard_max);
        if (global_pool_size < max) {
            YSLIST_INSERT_HEAD(&global_pool, batch, next);
            global_pool_size += batch->size;
            return;
        }
    }
    coroutine_pool_batch_delete(batch);
}

static Coroutine *coroutine_pool_get(void)
{
    Coroutine *co = coroutine_pool_get_local();
    if (!co) {
        coroutine_pool_refill_local();
        co = coroutine_pool_get_local();
    }
    return co;
}

static void coroutine_pool_put(Coroutine *co)
{
    CoroutinePool *local_pool = get_ptr_local_pool();
    CoroutineBatch *batch = YSLIST_FIRST(local_pool);

    if (unlikely(!batch)) {
        batch = coroutine_pool_batch_new();
        YSLIST_INSERT_HEAD(local_pool, batch, next);
        local_pool_cleanup_init_once();
    }
    if (unlikely(batch->size >= COROUTINE_POOL_BATCH_MAX_SIZE)) {
        /* The full batch at the head goes when an older one is still kept. */
        if (YSLIST_NEXT(batch, next)) {
            YSLIST_REMOVE_HEAD(local_pool, next);
            coroutine_pool_put_global(batch);
        }
        batch = coroutine_pool_batch_new();
        YSLIST_INSERT_HEAD(local_pool, batch, next);
    }
    YSLIST_INSERT_HEAD(&batch->list, co, pool_next);
    batch->size++;
}

/* ---- Coroutines ---- */

/* Creations by this thread; read only by tests. */
static thread_local uint64_t coroutine_create_count;

uint64_t yova_coroutine_create_count(void)
{
    return coroutine_create_count;
}

Coroutine *yova_coroutine_create(CoroutineEntry *entry, void *opaque)
{
    coroutine_create_count++;
    Coroutine *co = coroutine_pool_get();
    if (!co) {
        co = yova_coroutine_new();
    }
    co->entry = entry;
    co->entry_arg = opaque;
    YSIMPLEQ_INIT(&co->co_queue_wakeup);
    return co;
}

/* Moves every coroutine of from to the front of to, keeping their order. */
static void coroutine_queue_prepend(CoroutineQueue *to, CoroutineQueue *from)
{
    if (YSIMPLEQ_EMPTY(from)) {
        return;
    }
    *from->sqh_last = to->sqh_first;
    if (YSIMPLEQ_EMPTY(to)) {
        to->sqh_last = from->sqh_last;
    }
    to->sqh_first = from->sqh_first;
    YSIMPLEQ_INIT(from);
}

/*
 * co is not read after the first switch; the compiler cannot tell and warns
 * that a jump back might find it clobbered.
 */
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wclobbered"
#endif
void yova_aio_coroutine_enter(AioContext *ctx, Coroutine *co)
{
    CoroutineQueue pending = YSIMPLEQ_HEAD_INITIALIZER(pending);
    Coroutine *from = yova_coroutine_self();
    /*
     * co is the pending queue's only entry at first: it is taken at once
     * rather than queued, and the queue is only walked for the coroutines
     * that co and its successors woke, which most entries have none of.
     */
    Coroutine *to = co;

    for (;;) {
        const char *scheduled =
            std::atomic_ref<const char *>(to->scheduled).load(std::memory_order_acquire);

        trace_yova_aio_coroutine_enter(ctx, from, to, to->entry_arg);

        if (scheduled) {
            fprintf(stderr, YOVA_CO_MSG_ALREADY_SCHEDULED, __func__, scheduled);
            abort();
        }
        if (to->caller) {
            fputs(YOVA_CO_MSG_REENTERED, stderr);
            abort();
        }

        to->caller = from;
        /* Pairs with wakers in other threads that read the context first. */
        std::atomic_ref<AioContext *>(to->ctx).store(ctx, std::memory_order_release);

        CoroutineAction ret;
        YOVA_COROUTINE_SWITCH(ret, from, to, COROUTINE_ENTER);

        coroutine_queue_prepend(&pending, &to->co_queue_wakeup);

        switch (ret) {
        case COROUTINE_YIELD:
            break;
        case COROUTINE_TERMINATE:
            assert(!to->locks_held);
            trace_yova_coroutine_terminate(to);
            to->caller = nullptr;
            coroutine_pool_put(to);
            break;
        default:
            abort();
        }
        if (YSIMPLEQ_EMPTY(&pending)) {
            return;
        }
        to = YSIMPLEQ_FIRST(&pending);
        YSIMPLEQ_REMOVE_HEAD(&pending, co_queue_next);
    }
}
#pragma GCC diagnostic pop

void yova_coroutine_enter(Coroutine *co)
{
    yova_aio_coroutine_enter(yova_get_current_aio_context(), co);
}

void yova_coroutine_enter_if_inactive(Coroutine *co)
{
    if (!yova_coroutine_entered(co)) {
        yova_coroutine_enter(co);
    }
}

void yova_coroutine_yield(void)
{
    Coroutine *self = yova_coroutine_self();
    Coroutine *to = self->caller;

    trace_yova_coroutine_yield(self, to);
    if (!to) {
        fputs(YOVA_CO_MSG_YIELD_TO_NO_ONE, stderr);
        abort();
    }
    self->caller = nullptr;
    CoroutineAction ret;
    YOVA_COROUTINE_SWITCH(ret, self, to, COROUTINE_YIELD);
    (void)ret;
}

bool yova_coroutine_entered(Coroutine *co)
{
    return co->caller;
}

AioContext *yova_coroutine_get_aio_context(Coroutine *co)
{
    return std::atomic_ref<AioContext *>(co->ctx).load(std::memory_order_acquire);
}

/* ---- Pool limits ---- */

void yova_coroutine_inc_pool_size(unsigned int additional_pool_size)
{
    YovaMutexGuard guard(&global_pool_lock);
    global_pool_soft_max += additional_pool_size;
}

void yova_coroutine_dec_pool_size(unsigned int removing_pool_size)
{
    YovaMutexGuard guard(&global_pool_lock);
    global_pool_soft_max -= removing_pool_size;
}

/*
 * Each pooled coroutine holds two mappings (its stack and the guard page
 * split off it); half of what is left after a reserve for everything else
 * may go to the pool. Without a usable limit the pool is not capped.
 */
unsigned int coroutine_pool_hard_max_from_text(const char *text)
{
    const char *end;
    int max_map_count;

    if (!text || yova_strtoi(text, &end, 10, &max_map_count) != 0 ||
        !(*end == '\0' || (end[0] == '\n' && end[1] == '\0'))) {
        return UINT_MAX;
    }
    if (max_map_count <= 5000) {
        return 0;
    }
    return (unsigned int)(max_map_count - 5000) / 2;
}

__attribute__((constructor)) static void yova_coroutine_init(void)
{
    g_autofree char *text = nullptr;

    yova_mutex_init(&global_pool_lock);
    if (!g_file_get_contents("/proc/sys/vm/max_map_count", &text, nullptr, nullptr)) {
        text = nullptr;
    }
    global_pool_hard_max = coroutine_pool_hard_max_from_text(text);
}

/* ---- Test hooks ---- */

CoroutinePoolInfo coroutine_pool_info(void)
{
    CoroutinePoolInfo info = {};
    CoroutineBatch *batch;

    YSLIST_FOREACH (batch, get_ptr_local_pool(), next) {
        if (info.local_batches < ARRAY_SIZE(info.local_sizes)) {
            info.local_sizes[info.local_batches] = batch->size;
        }
        info.local_batches++;
    }
    YovaMutexGuard guard(&global_pool_lock);
    YSLIST_FOREACH (batch, &global_pool, next) {
        info.global_batches++;
    }
    info.global_size = global_pool_size;
    info.soft_max = global_pool_soft_max;
    info.hard_max = global_pool_hard_max;
    return info;
}

unsigned int coroutine_pool_set_hard_max(unsigned int hard_max)
{
    YovaMutexGuard guard(&global_pool_lock);
    unsigned int old = global_pool_hard_max;
    global_pool_hard_max = hard_max;
    return old;
}

void coroutine_pool_flush_global(void)
{
    CoroutinePool batches;
    CoroutineBatch *batch, *tmp;

    {
        YovaMutexGuard guard(&global_pool_lock);
        batches = global_pool;
        YSLIST_INIT(&global_pool);
        global_pool_size = 0;
    }
    YSLIST_FOREACH_SAFE (batch, &batches, next, tmp) {
        coroutine_pool_batch_delete(batch);
    }
}
