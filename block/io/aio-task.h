/*
 * A pool of parallel I/O tasks: one coroutine hands pieces of a request to
 * the pool, which runs each in a coroutine of its own, at most a fixed
 * number at once, and remembers the first error any of them returned.
 *
 * The caller allocates each task record on the heap (g_new0 or g_malloc0),
 * with an AioTask at its start and func filled in; the pool frees the
 * record with g_free when the task has ended. Starting and waiting happen
 * in coroutines of one AioContext, which is also where the tasks run: the
 * pool needs no lock.
 *
 * The pool never cancels or skips a task. A caller checks
 * aio_task_pool_status between starts, stops starting when it turned
 * negative, waits for all, then frees the pool.
 */
#ifndef BLOCK_AIO_TASK_H
#define BLOCK_AIO_TASK_H

#include "util/async/coroutine.h"

typedef struct AioTask AioTask;
typedef struct AioTaskPool AioTaskPool;

/* 0 or more on success, a negative errno on failure; may yield. */
typedef int (*AioTaskFunc)(AioTask *task);

struct AioTask {
    AioTaskPool *pool; /* set when started */
    AioTaskFunc func;
    int ret;
};

struct AioTaskPool {
    int status; /* 0, or the first negative task result */
    int max_busy_tasks;
    int busy_tasks;
    CoQueue waiters; /* waiting for a free slot or for the pool to empty */
};

/* A new empty pool running at most max_busy_tasks (above 0) at once. */
AioTaskPool *aio_task_pool_new(int max_busy_tasks);
/* The caller has waited for all its tasks. */
void aio_task_pool_free(AioTaskPool *pool);

/*
 * Waits for a free slot, then runs the task in a new coroutine at once;
 * returns when that coroutine first yields or has ended (and the record
 * is freed then). Coroutine only.
 */
void aio_task_pool_start_task(AioTaskPool *pool, AioTask *task);
/* Returns when fewer than max_busy_tasks tasks run. Coroutine only. */
void aio_task_pool_wait_slot(AioTaskPool *pool);
/* Returns when no task runs. Coroutine only. */
void aio_task_pool_wait_all(AioTaskPool *pool);

/* The first error of any task, or 0; 0 for a null pool. */
int aio_task_pool_status(AioTaskPool *pool);
bool aio_task_pool_empty(AioTaskPool *pool);
int aio_task_pool_busy_tasks(AioTaskPool *pool);

#endif
