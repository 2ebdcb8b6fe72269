/*
 * Tasks. A task run in a thread hands its result back under thread_lock:
 * the worker creates and attaches the completion source while holding it,
 * and releasing what the task owns takes it too, so the completion
 * (wherever it runs) cannot release anything before the worker has let go.
 *
 * Such a task can be completed from two places: its idle source on the
 * context and yio_task_wait_thread. Destroying the source does not stop a
 * dispatch that another thread has already begun, so both sides claim the
 * completion under thread_lock and only the first runs the callback. A
 * waiter that lost the claim sleeps until the callback has returned in the
 * other thread and then releases what the task owns, so it returns only
 * after the callback ran.
 *
 * A waiter may also come after another thread's context has run the whole
 * completion: nothing tells the context that the thread which started the
 * task is about to wait for it. So the record (not what it owns) is
 * counted: one reference for the completer, one for the attached source
 * (GLib drops the source's callback data only after a running dispatch has
 * returned), and one held for the waiter from the start until the waiter
 * has been, or can no longer come. It can no longer come when the
 * completion runs in the thread that started the task, or when the task
 * was started for nobody to wait on (yio_task_forgo_wait).
 */
#include "io/task.h"

#include <assert.h>

#include <atomic>

#include "io/task-internal.h"
#include "io/trace.h"
#include "util/thread.h"

typedef struct YIOTaskThreadData {
    YIOTaskThreadFunc worker;
    gpointer opaque;
    GDestroyNotify destroy;
    GMainContext *context;
    /* The idle source that completes the task; null until the worker is done. */
    GSource *completion;
    /* The thread that started the task, the waiter to expect. */
    YovaThread starter;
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
    /* Kept with the record, so that a late waiter still finds it. */
    YIOTaskThreadData *thread;
    /* The completer's, the attached source's and the waiter's; atomic. */
    unsigned refs;
    /* Under thread_lock. */
    bool claimed;       /* one side has taken the completion */
    bool waiter;        /* a thread is in yio_task_wait_thread */
    bool callback_done; /* the callback has returned in the context's thread */
    bool released;      /* what the task owns has been released */
    bool held;          /* the waiter's reference is still counted */
    bool forgo_wait;    /* nobody will wait: no reference is held for a waiter */
};

YIOTask *yio_task_new(Object *source, YIOTaskFunc func, gpointer opaque, GDestroyNotify destroy)
{
    YIOTask *task = g_new0(YIOTask, 1);

    task->source = source;
    if (source) {
        object_ref(source);
    }
    task->func = func;
    task->opaque = opaque;
    task->destroy = destroy;
    task->refs = 1;
    yova_mutex_init(&task->thread_lock);
    yova_cond_init(&task->thread_cond);

    trace_yio_task_new(task, source, (void *)func, opaque);
    return task;
}

/*
 * Drops one reference; the last one frees the record. Lock-free, since the
 * source's reference goes from inside g_source_destroy, called under the lock.
 */
static void yio_task_unref(YIOTask *task)
{
    if (std::atomic_ref<unsigned>(task->refs).fetch_sub(1, std::memory_order_acq_rel) == 1) {
        yova_mutex_destroy(&task->thread_lock);
        yova_cond_destroy(&task->thread_cond);
        g_free(task->thread);
        g_free(task);
    }
}

static void yio_task_source_unref(gpointer opaque)
{
    yio_task_unref(static_cast<YIOTask *>(opaque));
}

/* Releases everything the task owns, then the completer's reference. */
static void yio_task_free(YIOTask *task)
{
    {
        YovaMutexGuard guard(&task->thread_lock);
        if (task->thread) {
            if (task->thread->destroy) {
                task->thread->destroy(task->thread->opaque);
                task->thread->destroy = NULL;
            }
            if (task->thread->context) {
                g_main_context_unref(task->thread->context);
                task->thread->context = NULL;
            }
        }
        if (task->destroy) {
            task->destroy(task->opaque);
        }
        if (task->destroy_result) {
            task->destroy_result(task->result);
        }
        error_free(task->err);
        task->err = NULL;
        if (task->source) {
            object_unref(task->source);
        }
        /* A waiter that came after the completion returns once this is done. */
        task->released = true;
        if (task->waiter) {
            yova_cond_broadcast(&task->thread_cond);
        }
    }
    yio_task_unref(task);
}

void yio_task_complete(YIOTask *task)
{
    task->func(task, task->opaque);
    trace_yio_task_complete(task);
    yio_task_free(task);
}

/* Takes the completion for the calling side; false when the other side has it. */
static bool yio_task_claim(YIOTask *task)
{
    bool first = !task->claimed;
    task->claimed = true;
    return first;
}

static gboolean yio_task_thread_result(gpointer opaque)
{
    YIOTask *task = static_cast<YIOTask *>(opaque);
    bool drop_hold = false;

    /*
     * The task reached this thread through GLib, whose own locks the thread
     * sanitizer does not see; this pairs with the worker's release when it
     * counted the source's reference, so even the lock's first use is ordered.
     */
    (void)std::atomic_ref<unsigned>(task->refs).load(std::memory_order_acquire);
    {
        /* Takes over what the worker published under the lock. */
        YovaMutexGuard guard(&task->thread_lock);
        if (!yio_task_claim(task)) {
            return FALSE;
        }
        assert(task->thread->completion);
    }
    trace_yio_task_thread_result(task);
    task->func(task, task->opaque);
    trace_yio_task_complete(task);
    {
        YovaMutexGuard guard(&task->thread_lock);
        task->callback_done = true;
        if (task->waiter) {
            /* The waiter releases the task once it sees the callback returned. */
            yova_cond_signal(&task->thread_cond);
            return FALSE;
        }
        /* The starting thread is here, so it is not about to wait. */
        if (task->held && yova_thread_is_self(&task->thread->starter)) {
            task->held = false;
            drop_hold = true;
        }
    }
    yio_task_free(task);
    if (drop_hold) {
        yio_task_unref(task);
    }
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
    std::atomic_ref<unsigned>(task->refs).fetch_add(1, std::memory_order_release);
    g_source_set_callback(task->thread->completion, yio_task_thread_result, task,
                          yio_task_source_unref);
    g_source_attach(task->thread->completion, task->thread->context);
    /* The context holds the source now. */
    g_source_unref(task->thread->completion);
    trace_yio_task_thread_source_attach(task, task->thread->completion);
    yova_cond_signal(&task->thread_cond);
    return NULL;
}

void yio_task_forgo_wait(YIOTask *task)
{
    task->forgo_wait = true;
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
    yova_thread_get_self(&data->starter);
    task->thread = data;
    if (!task->forgo_wait) {
        task->held = true;
        task->refs++;
    }

    trace_yio_task_thread_start(task, (void *)worker, opaque);
    yova_thread_create(&thread, "io-task-worker", yio_task_thread_worker, task,
                       YOVA_THREAD_DETACHED);
}

void yio_task_wait_thread(YIOTask *task)
{
    enum { COMPLETE, RELEASE, NOTHING } todo;
    {
        YovaMutexGuard guard(&task->thread_lock);
        assert(task->thread != NULL);
        assert(task->held);
        task->waiter = true;
        if (task->callback_done) {
            /* Completed before this call: the context's thread releases it. */
            while (!task->released) {
                yova_cond_wait(&task->thread_cond, &task->thread_lock);
            }
            todo = NOTHING;
        } else {
            while (task->thread->completion == NULL) {
                yova_cond_wait(&task->thread_cond, &task->thread_lock);
            }
            if (yio_task_claim(task)) {
                trace_yio_task_thread_source_cancel(task, task->thread->completion);
                /* The context must never run it now. */
                g_source_destroy(task->thread->completion);
                todo = COMPLETE;
            } else {
                /* The context's thread sees this waiter and hands the release over. */
                while (!task->callback_done) {
                    yova_cond_wait(&task->thread_cond, &task->thread_lock);
                }
                todo = RELEASE;
            }
        }
        task->held = false;
    }
    if (todo == COMPLETE) {
        trace_yio_task_thread_result(task);
        yio_task_complete(task);
    } else if (todo == RELEASE) {
        yio_task_free(task);
    }
    yio_task_unref(task);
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
