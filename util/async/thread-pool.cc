/*
 * Worker-thread pools: the per-context pool whose requests complete in the
 * context, and the generic pool over GLib's.
 *
 * Threads of the context's pool are only ever created by its new-thread
 * bottom half, in the context's thread, and by the worker started just
 * before: a submitting call only counts the thread it wants. A burst of
 * requests thus starts its workers one after the other, and no submitter
 * pays for thread creation.
 */
#include "util/async/thread-pool.h"

#include <assert.h>
#include <errno.h>

#include <atomic>

#include "util/async/coroutine.h"
#include "util/async/defer-call.h"
#include "util/async/main-loop.h"
#include "util/macros.h"
#include "util/trace.h"

static std::atomic_ref<int> request_state(ThreadPoolRequest *req)
{
    return std::atomic_ref<int>(req->state);
}

/* ---- Workers ---- */

static void *worker_thread(void *opaque);

/* Starts one requested worker. Called with the pool lock held. */
static void do_spawn_thread(ThreadPoolAio *pool)
{
    YovaThread thread;

    if (!pool->new_threads) {
        return;
    }
    pool->new_threads--;
    pool->pending_threads++;
    yova_thread_create(&thread, "worker", worker_thread, pool, YOVA_THREAD_DETACHED);
}

static void spawn_thread_bh_fn(void *opaque)
{
    ThreadPoolAio *pool = (ThreadPoolAio *)opaque;
    YovaMutexGuard guard(&pool->lock);

    do_spawn_thread(pool);
}

/*
 * Counts one more worker. Called with the pool lock held. A pending worker
 * starts the next one itself; otherwise the context's thread does.
 */
static void spawn_thread(ThreadPoolAio *pool)
{
    pool->cur_threads++;
    pool->new_threads++;
    if (!pool->pending_threads) {
        yova_bh_schedule(pool->new_thread_bh);
    }
}

/*
 * Wakes one idle worker for the queued requests unless one is being woken
 * already: that one passes the wake-up on. Called with the pool lock held,
 * so that the idle worker counted is still waiting when signalled.
 */
static void wake_idle_worker(ThreadPoolAio *pool)
{
    if (pool->wakeups_pending == 0 && pool->idle_threads > 0 &&
        !YTAILQ_EMPTY(&pool->request_list)) {
        pool->wakeups_pending++;
        yova_cond_signal(&pool->request_cond);
    }
}

static void *worker_thread(void *opaque)
{
    ThreadPoolAio *pool = (ThreadPoolAio *)opaque;

    yova_mutex_lock(&pool->lock);
    pool->pending_threads--;
    do_spawn_thread(pool);

    while (pool->cur_threads <= pool->max_threads) {
        ThreadPoolRequest *req;
        int ret;

        if (YTAILQ_EMPTY(&pool->request_list)) {
            bool woken;

            pool->idle_threads++;
            woken = yova_cond_timedwait(&pool->request_cond, &pool->lock,
                                        THREAD_POOL_IDLE_TIMEOUT_MS);
            pool->idle_threads--;
            /*
             * Whatever woke this worker, the one being woken is no longer
             * owed: counting too few only costs a spare signal later.
             */
            if (pool->wakeups_pending) {
                pool->wakeups_pending--;
            }
            if (!woken && YTAILQ_EMPTY(&pool->request_list) &&
                pool->cur_threads > pool->min_threads) {
                break;
            }
            continue;
        }

        req = YTAILQ_FIRST(&pool->request_list);
        YTAILQ_REMOVE(&pool->request_list, req, reqs);
        request_state(req).store(THREAD_ACTIVE, std::memory_order_relaxed);
        wake_idle_worker(pool);
        yova_mutex_unlock(&pool->lock);

        ret = req->func(req->arg);

        req->ret = ret;
        /* The completion may free the request as soon as it sees it done. */
        request_state(req).store(THREAD_DONE, std::memory_order_release);
        yova_bh_schedule(pool->completion_bh);
        yova_mutex_lock(&pool->lock);
    }

    pool->cur_threads--;
    yova_cond_signal(&pool->worker_stopped);
    /* Pass the wake-up on: another worker may be above the maximum too. */
    yova_cond_signal(&pool->request_cond);
    yova_mutex_unlock(&pool->lock);
    return NULL;
}

/* ---- Completion and cancellation ---- */

static void thread_pool_completion_bh(void *opaque)
{
    ThreadPoolAio *pool = (ThreadPoolAio *)opaque;
    ThreadPoolRequest *elem, *next;

    defer_call_begin(); /* the callbacks' submissions go out together */
    pool->completion_passes++;

restart:
    YLIST_FOREACH_SAFE (elem, &pool->head, all, next) {
        if (request_state(elem).load(std::memory_order_acquire) != THREAD_DONE) {
            continue;
        }

        trace_thread_pool_complete_aio(pool, elem, elem->common.opaque, elem->ret);
        YLIST_REMOVE(elem, all);

        if (elem->common.cb) {
            /*
             * The callback may run aio_poll to wait for another request that
             * finished at the same time: keep the bottom half scheduled so
             * that nested pass completes it.
             */
            yova_bh_schedule(pool->completion_bh);

            unsigned passes = pool->completion_passes;
            elem->common.cb(elem->common.opaque, elem->ret);
            yova_aio_unref(elem);

            /*
             * Only a nested pass removes requests from the list: without
             * one, next is still on it and the pass goes on from there
             * (new requests go in at the head). The bottom half stays
             * scheduled for requests that finished meanwhile ahead of next:
             * one more pass per batch, instead of a pass per request.
             */
            if (pool->completion_passes != passes) {
                /* Going on from the start finds those too. */
                yova_bh_cancel(pool->completion_bh);
                goto restart;
            }
            continue;
        }
        yova_aio_unref(elem);
    }

    defer_call_end();
}

/* Only a request no worker has taken yet can be cancelled. */
static void thread_pool_cancel(BlockAIOCB *acb)
{
    ThreadPoolRequest *elem = container_of(acb, ThreadPoolRequest, common);
    ThreadPoolAio *pool = elem->pool;

    trace_thread_pool_cancel_aio(elem, elem->common.opaque);

    YovaMutexGuard guard(&pool->lock);
    if (request_state(elem).load(std::memory_order_relaxed) == THREAD_QUEUED) {
        YTAILQ_REMOVE(&pool->request_list, elem, reqs);
        yova_bh_schedule(pool->completion_bh);
        elem->ret = -ECANCELED;
        request_state(elem).store(THREAD_DONE, std::memory_order_relaxed);
    }
}

static const AIOCBInfo thread_pool_aiocb_info = {
    .cancel_async = thread_pool_cancel,
    .aiocb_size = sizeof(ThreadPoolRequest),
};

/* ---- Submission ---- */

BlockAIOCB *thread_pool_submit_aio(ThreadPoolFunc *func, void *arg, BlockCompletionFunc *cb,
                                   void *opaque)
{
    AioContext *ctx = yova_get_current_aio_context();
    ThreadPoolAio *pool = aio_get_thread_pool(ctx);
    ThreadPoolRequest *req;

    assert(pool->ctx == yova_get_current_aio_context());

    req = (ThreadPoolRequest *)yova_aio_get(&thread_pool_aiocb_info, NULL, cb, opaque);
    req->func = func;
    req->arg = arg;
    req->state = THREAD_QUEUED;
    req->pool = pool;

    YLIST_INSERT_HEAD(&pool->head, req, all);
    trace_thread_pool_submit_aio(pool, req, opaque);

    {
        YovaMutexGuard guard(&pool->lock);
        if (pool->idle_threads == 0 && pool->cur_threads < pool->max_threads) {
            spawn_thread(pool);
        }
        YTAILQ_INSERT_TAIL(&pool->request_list, req, reqs);
        wake_idle_worker(pool);
    }
    return &req->common;
}

typedef struct ThreadPoolCo {
    Coroutine *co;
    int ret;
} ThreadPoolCo;

static void thread_pool_co_cb(void *opaque, int ret)
{
    ThreadPoolCo *co = (ThreadPoolCo *)opaque;

    co->ret = ret;
    aio_co_wake(co->co);
}

int thread_pool_submit_co(ThreadPoolFunc *func, void *arg)
{
    assert(yova_in_coroutine());

    ThreadPoolCo tpc = {.co = yova_coroutine_self(), .ret = -EINPROGRESS};
    thread_pool_submit_aio(func, arg, thread_pool_co_cb, &tpc);
    yova_coroutine_yield();
    return tpc.ret;
}

/* ---- The context's pool ---- */

void thread_pool_update_params(ThreadPoolAio *pool, AioContext *ctx)
{
    YovaMutexGuard guard(&pool->lock);

    pool->min_threads = ctx->thread_pool_min;
    pool->max_threads = ctx->thread_pool_max;

    while (pool->cur_threads < pool->min_threads) {
        spawn_thread(pool);
    }
    /* Each wake-up makes one surplus worker leave its loop. */
    for (int i = pool->cur_threads; i > pool->max_threads; i--) {
        yova_cond_signal(&pool->request_cond);
    }
}

ThreadPoolAio *thread_pool_new_aio(AioContext *ctx)
{
    ThreadPoolAio *pool = g_new0(ThreadPoolAio, 1);

    if (!ctx) {
        ctx = yova_get_aio_context();
    }
    pool->ctx = ctx;
    pool->completion_bh = aio_bh_new_full(ctx, thread_pool_completion_bh, pool,
                                          "thread_pool_completion_bh", NULL);
    yova_mutex_init(&pool->lock);
    yova_cond_init(&pool->worker_stopped);
    yova_cond_init(&pool->request_cond);
    pool->new_thread_bh =
        aio_bh_new_full(ctx, spawn_thread_bh_fn, pool, "spawn_thread_bh_fn", NULL);

    YLIST_INIT(&pool->head);
    YTAILQ_INIT(&pool->request_list);

    thread_pool_update_params(pool, ctx);
    return pool;
}

void thread_pool_free_aio(ThreadPoolAio *pool)
{
    if (!pool) {
        return;
    }

    assert(YLIST_EMPTY(&pool->head));

    yova_mutex_lock(&pool->lock);

    /* Threads counted but never started will not be. */
    yova_bh_delete(pool->new_thread_bh);
    pool->cur_threads -= pool->new_threads;
    pool->new_threads = 0;

    /* Every worker now finds itself above the maximum. */
    pool->max_threads = 0;
    yova_cond_broadcast(&pool->request_cond);
    while (pool->cur_threads > 0) {
        yova_cond_wait(&pool->worker_stopped, &pool->lock);
    }

    yova_mutex_unlock(&pool->lock);

    yova_bh_delete(pool->completion_bh);
    yova_cond_destroy(&pool->worker_stopped);
    yova_cond_destroy(&pool->request_cond);
    yova_mutex_destroy(&pool->lock);
    g_free(pool);
}

/* ---- Generic pool ---- */

struct ThreadPool {
    GThreadPool *t;
    size_t cur_work; /* submitted and not finished */
    YovaMutex cur_work_lock;
    YovaCond all_finished_cond;
};

typedef struct ThreadPoolWorkItem {
    ThreadPoolFunc *func;
    void *opaque;
    GDestroyNotify opaque_destroy;
} ThreadPoolWorkItem;

static void thread_pool_func(gpointer data, gpointer user_data)
{
    ThreadPool *pool = (ThreadPool *)user_data;
    ThreadPoolWorkItem *item = (ThreadPoolWorkItem *)data;
    ThreadPoolFunc *func =
        std::atomic_ref<ThreadPoolFunc *>(item->func).load(std::memory_order_acquire);

    func(item->opaque);
    if (item->opaque_destroy) {
        item->opaque_destroy(item->opaque);
    }

    {
        YovaMutexGuard guard(&pool->cur_work_lock);
        assert(pool->cur_work > 0);
        pool->cur_work--;
        if (pool->cur_work == 0) {
            yova_cond_signal(&pool->all_finished_cond);
        }
    }
    g_free(item);
}

ThreadPool *thread_pool_new(void)
{
    ThreadPool *pool = g_new0(ThreadPool, 1);

    pool->cur_work = 0;
    yova_mutex_init(&pool->cur_work_lock);
    yova_cond_init(&pool->all_finished_cond);
    pool->t = g_thread_pool_new(thread_pool_func, pool, 0, TRUE, NULL);
    assert(pool->t);
    return pool;
}

void thread_pool_free(ThreadPool *pool)
{
    g_thread_pool_free(pool->t, FALSE, TRUE);
    yova_cond_destroy(&pool->all_finished_cond);
    yova_mutex_destroy(&pool->cur_work_lock);
    g_free(pool);
}

void thread_pool_submit(ThreadPool *pool, ThreadPoolFunc *func, void *opaque,
                        GDestroyNotify opaque_destroy)
{
    ThreadPoolWorkItem *item = g_new0(ThreadPoolWorkItem, 1);

    item->opaque = opaque;
    item->opaque_destroy = opaque_destroy;
    /*
     * GLib's queue hands the item over under its own futex-based lock, which
     * the thread sanitizer cannot see: this release, paired with the
     * worker's acquire, states the hand-over (and is a plain store on x86).
     */
    std::atomic_ref<ThreadPoolFunc *>(item->func).store(func, std::memory_order_release);

    {
        YovaMutexGuard guard(&pool->cur_work_lock);
        pool->cur_work++;
    }
    g_thread_pool_push(pool->t, item, NULL);
}

void thread_pool_submit_immediate(ThreadPool *pool, ThreadPoolFunc *func, void *opaque,
                                  GDestroyNotify opaque_destroy)
{
    thread_pool_submit(pool, func, opaque, opaque_destroy);
    thread_pool_adjust_max_threads_to_work(pool);
}

bool thread_pool_adjust_max_threads_to_work(ThreadPool *pool)
{
    YovaMutexGuard guard(&pool->cur_work_lock);

    /*
     * The work may all have finished since it was submitted; a maximum of 0
     * cannot be set, and the threads already there cost nothing while idle.
     */
    if (pool->cur_work == 0) {
        return true;
    }
    return thread_pool_set_max_threads(pool, (int)MIN(pool->cur_work, (size_t)INT_MAX));
}

bool thread_pool_set_max_threads(ThreadPool *pool, int max_threads)
{
    assert(max_threads > 0);
    return g_thread_pool_set_max_threads(pool->t, max_threads, NULL);
}

void thread_pool_wait(ThreadPool *pool)
{
    YovaMutexGuard guard(&pool->cur_work_lock);

    while (pool->cur_work) {
        yova_cond_wait(&pool->all_finished_cond, &pool->cur_work_lock);
    }
}
