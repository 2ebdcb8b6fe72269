/*
 * The parallel task pool (see aio-task.h). busy_tasks counts a task from
 * the moment its coroutine first runs until its function has returned;
 * since starting enters the coroutine at once, a started task is busy
 * before aio_task_pool_start_task returns, and the slot test of the next
 * start sees it.
 */
#include "block/io/aio-task.h"

#include <assert.h>
#include <glib.h>

static void aio_task_co(void *opaque)
{
    AioTask *task = static_cast<AioTask *>(opaque);
    AioTaskPool *pool = task->pool;

    assert(pool->busy_tasks < pool->max_busy_tasks);
    pool->busy_tasks++;

    task->ret = task->func(task);

    pool->busy_tasks--;
    if (task->ret < 0 && pool->status == 0) {
        pool->status = task->ret;
    }
    g_free(task);

    /* Slot waiters and the wait for all test their own condition again. */
    yova_co_queue_restart_all(&pool->waiters);
}

void aio_task_pool_wait_slot(AioTaskPool *pool)
{
    assert(yova_in_coroutine());
    while (pool->busy_tasks >= pool->max_busy_tasks) {
        yova_co_queue_wait(&pool->waiters, nullptr);
    }
}

void aio_task_pool_wait_all(AioTaskPool *pool)
{
    assert(yova_in_coroutine());
    while (pool->busy_tasks > 0) {
        yova_co_queue_wait(&pool->waiters, nullptr);
    }
}

void aio_task_pool_start_task(AioTaskPool *pool, AioTask *task)
{
    aio_task_pool_wait_slot(pool);
    task->pool = pool;
    yova_coroutine_enter(yova_coroutine_create(aio_task_co, task));
}

AioTaskPool *aio_task_pool_new(int max_busy_tasks)
{
    assert(max_busy_tasks > 0);
    AioTaskPool *pool = g_new0(AioTaskPool, 1);
    pool->max_busy_tasks = max_busy_tasks;
    yova_co_queue_init(&pool->waiters);
    return pool;
}

void aio_task_pool_free(AioTaskPool *pool)
{
    g_free(pool);
}

int aio_task_pool_status(AioTaskPool *pool)
{
    return pool ? pool->status : 0;
}

bool aio_task_pool_empty(AioTaskPool *pool)
{
    return pool->busy_tasks == 0;
}

int aio_task_pool_busy_tasks(AioTaskPool *pool)
{
    return pool->busy_tasks;
}
