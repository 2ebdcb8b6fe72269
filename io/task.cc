/*
 * Tasks. A task run in a thread hands its result back under thread_lock:
 * the worker creates and attaches the completion source while holding it,
 * and freeing the task takes it too, so the completion (wherever it runs)
 * cannot free the task before the worker has let go of it.
 */
#include "io/task.h"

#include <assert.h>

#include "io/trace.h"
#include "util/thread.h"

typedef struct YIOTaskThreadData {
    YIOTaskThreadFunc worker;
    gpointer opaque;
    GDestroyNotify destroy;
    GMainContext *context;
    /* The idle source that completes the task; null until the worker is done. */
    GSource *completion;
} YIOTaskThreadData;

struct YIOTask {
    Object *source;
    YIOTaskFunc func;
    gpointer opaque;
    GDestroyNotify destroy;
    Error *err;
    gpointer result;
    GDestroyNotify destroy_result;
    YovaMutex thread_lock;
    YovaCond thread_cond;
    YIOTaskThreadData *thread;
};

YIOTask *yio_task_new(Object *source, YIOTaskFunc func, gpointer opaque,
                      GDestroyNotify destroy)
{
    YIOTask *task = g_new0(YIOTask, 1);

    task->source = source;
    if (source) {
        object_ref(source);
    }
    task->func = func;
    task->opaque = opaque;
    task->destroy = destroy;
    yova_mutex_init(&task->thread_lock);
    yova_cond_init(&task->thread_cond);

    trace_yio_task_new(task, source, (void *)func, opaque);
    return task;
}

static void yio_task_free(YIOTask *task)
{
    {
        YovaMutexGuard guard(&task->thread_lock);
        if (task->thread) {
            if (task->thread->destroy) {
                task->thread->destroy(task->thread->opaque);
            }
            if (task->thread->context) {
                g_main_context_unref(task->thread->context);
            }
            g_free(task->thread);
        }
        if (task->destroy) {
            task->destroy(task->opaque);
        }
        if (task->destroy_result) {
            task->destroy_result(task->result);
        }
        error_free(task->err);
        if (task->source) {
            object_unref(task->source);
        }
    }
    yova_mutex_destroy(&task->thread_lock);
    yova_cond_destroy(&task->thread_cond);
    g_free(task);
}

void yio_task_complete(YIOTask *task)
{
    task->func(task, task->opaque);
    trace_yio_task_complete(task);
    yio_task_free(task);
}

static gboolean yio_task_thread_result(gpointer opaque)
{
    YIOTask *task = static_cast<YIOTask *>(opaque);

    {
        /* Takes over what the worker published under the lock. */
        YovaMutexGuard guard(&task->thread_lock);
        assert(task->thread->completion);
    }
    trace_yio_task_thread_result(task);
    yio_task_complete(task);
    return FALSE;
}

static void *yio_task_thread_worker(void *opaque)
{
    YIOTask *task = static_cast<YIOTask *>(opaque);

    trace_yio_task_thread_run(task);
    task->thread->worker(task, task->thread->opaque);
    trace_yio_task_thread_exit(task);

    YovaMutexGuard guard(&task->thread_lock);
    task->thread->completion = g_idle_source_new();
    g_source_set_callback(task->thread->completion, yio_task_thread_result, task, NULL);
    g_source_attach(task->thread->completion, task->thread->context);
    /* The context holds the source now. */
    g_source_unref(task->thread->completion);
    trace_yio_task_thread_source_attach(task, task->thread->completion);
    yova_cond_signal(&task->thread_cond);
    return NULL;
}

void yio_task_run_in_thread(YIOTask *task, YIOTaskThreadFunc worker, gpointer opaque,
                            GDestroyNotify destroy, GMainContext *context)
{
    YIOTaskThreadData *data = g_new0(YIOTaskThreadData, 1);
    YovaThread thread;

    if (context) {
        g_main_context_ref(context);
    }
    data->worker = worker;
    data->opaque = opaque;
    data->destroy = destroy;
    data->context = context;
    task->thread = data;

    trace_yio_task_thread_start(task, (void *)worker, opaque);
    yova_thread_create(&thread, "io-task-worker", yio_task_thread_worker, task,
                       YOVA_THREAD_DETACHED);
}

void yio_task_wait_thread(YIOTask *task)
{
    {
        YovaMutexGuard guard(&task->thread_lock);
        assert(task->thread != NULL);
        while (task->thread->completion == NULL) {
            yova_cond_wait(&task->thread_cond, &task->thread_lock);
        }
        trace_yio_task_thread_source_cancel(task, task->thread->completion);
        /* The context must never run it now. */
        g_source_destroy(task->thread->completion);
    }
    yio_task_thread_result(task);
}

void yio_task_set_error(YIOTask *task, Error *err)
{
    error_propagate(&task->err, err);
}

bool yio_task_propagate_error(YIOTask *task, Error **errp)
{
    if (!task->err) {
        return false;
    }
    Error *err = task->err;
    task->err = NULL;
    error_propagate(errp, err);
    return true;
}

void yio_task_set_result_pointer(YIOTask *task, gpointer result, GDestroyNotify notify)
{
    task->result = result;
    task->destroy_result = notify;
}

gpointer yio_task_get_result_pointer(YIOTask *task)
{
    return task->result;
}

Object *yio_task_get_source(YIOTask *task)
{
    return task->source;
}
