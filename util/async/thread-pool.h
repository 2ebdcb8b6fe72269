/*
 * Thread pools for blocking work.
 *
 * ThreadPoolAio: each event-loop context owns one (aio_get_thread_pool).
 * Requests are submitted from the context's thread, run by detached
 * "worker" threads and completed back in the context by a bottom half,
 * through a callback or by waking the submitting coroutine. Workers are
 * created on demand up to the context's maximum, always from the context's
 * thread or by the worker started just before, and leave after 10 s idle
 * while more than the minimum exist.
 *
 * ThreadPool: a GLib thread pool for fire-and-forget jobs whose submitter
 * waits for all of them at once.
 *
 * Waking: at most one idle worker is being woken at a time. A worker that
 * wakes takes a request and, if more are queued and others idle, wakes the
 * next; so a burst of submissions costs its submitter one wake-up, and the
 * workers pass the rest on among themselves.
 *
 * Locking: the pool lock guards the request queue and the thread counts;
 * the list of all requests belongs to the context's thread. A worker
 * publishes a result before marking the request done (release), the
 * completion reads the state before the result (acquire).
 */
#ifndef UTIL_ASYNC_THREAD_POOL_H
#define UTIL_ASYNC_THREAD_POOL_H

#include <glib.h>
#include <stddef.h>

#include "util/async/aio.h"
#include "util/queue.h"
#include "util/thread.h"

typedef int ThreadPoolFunc(void *opaque);

/* How long a worker waits for work before it may leave, in ms. */
enum { THREAD_POOL_IDLE_TIMEOUT_MS = 10000 };

typedef enum ThreadPoolRequestState {
    THREAD_QUEUED,
    THREAD_ACTIVE,
    THREAD_DONE,
} ThreadPoolRequestState;

typedef struct ThreadPoolRequest ThreadPoolRequest;
struct ThreadPoolRequest {
    BlockAIOCB common;
    ThreadPoolAio *pool;
    ThreadPoolFunc *func;
    void *arg;
    int state; /* ThreadPoolRequestState; moves to done outside the lock */
    int ret;
    YTAILQ_ENTRY(ThreadPoolRequest) reqs; /* in the request queue while queued */
    YLIST_ENTRY(ThreadPoolRequest) all;   /* until completed */
};

struct ThreadPoolAio {
    AioContext *ctx;
    YOVABH *completion_bh;
    YovaMutex lock;
    YovaCond worker_stopped;
    YovaCond request_cond;
    YOVABH *new_thread_bh;

    YLIST_HEAD(, ThreadPoolRequest) head; /* newest first */
    unsigned completion_passes;           /* counts completion passes, nested ones included */
    YTAILQ_HEAD(, ThreadPoolRequest) request_list; /* waiting for a worker */

    int cur_threads;     /* existing or being created */
    int idle_threads;    /* waiting for work */
    int wakeups_pending; /* signals sent to idle workers that none has taken up yet */
    int new_threads;     /* requested, not yet started */
    int pending_threads; /* started, not yet in their loop */
    int min_threads;
    int max_threads;
};

/* ---- The context's pool ---- */

/* Runs func(arg) on a worker; cb(opaque, result) follows in the current context. */
BlockAIOCB *thread_pool_submit_aio(ThreadPoolFunc *func, void *arg, BlockCompletionFunc *cb,
                                   void *opaque);
/* From a coroutine: runs func(arg) on a worker and returns its result. */
int thread_pool_submit_co(ThreadPoolFunc *func, void *arg);
/* A null context means the main context. */
ThreadPoolAio *thread_pool_new_aio(AioContext *ctx);
/* Every request must have completed. */
void thread_pool_free_aio(ThreadPoolAio *pool);
/* Takes over the context's limits: starts workers up to the minimum, stops those above the maximum. */
void thread_pool_update_params(ThreadPoolAio *pool, AioContext *ctx);

/* ---- Generic pool ---- */

typedef struct ThreadPool ThreadPool;

/* No job runs until the maximum is raised above 0. */
ThreadPool *thread_pool_new(void);
/* Waits for the queued jobs. */
void thread_pool_free(ThreadPool *pool);
/* func's result is ignored; opaque_destroy (may be null) runs after it. */
void thread_pool_submit(ThreadPool *pool, ThreadPoolFunc *func, void *opaque,
                        GDestroyNotify opaque_destroy);
/* Submits and lets the pool run as many threads as it has jobs. */
void thread_pool_submit_immediate(ThreadPool *pool, ThreadPoolFunc *func, void *opaque,
                                  GDestroyNotify opaque_destroy);
bool thread_pool_adjust_max_threads_to_work(ThreadPool *pool);
bool thread_pool_set_max_threads(ThreadPool *pool, int max_threads);
/* Until every submitted job has finished. */
void thread_pool_wait(ThreadPool *pool);

#endif
