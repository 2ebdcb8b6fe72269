/*
 * Tasks: one asynchronous operation with a completion callback. A task
 * carries the object it works on (its source, referenced for the task's
 * life), the caller's callback and data, the operation's error and an
 * optional result.
 *
 * An event-driven task is completed by its owner with yio_task_complete.
 * A task run in a thread runs its worker in a detached "io-task-worker"
 * thread and completes through an idle source on a GLib main context, or
 * in a thread that waits for it with yio_task_wait_thread. Either way the
 * callback runs exactly once, never in the worker thread, and everything
 * the task owns is released right after it returns: nothing may touch the
 * task afterwards but the one yio_task_wait_thread its starter may still
 * make.
 */
#ifndef IO_TASK_H
#define IO_TASK_H

#include <glib.h>
#include <stdbool.h>

#include "util/error.h"
#include "yom/object.h"

typedef struct YIOTask YIOTask;

typedef void (*YIOTaskFunc)(YIOTask *task, gpointer opaque);
typedef void (*YIOTaskThreadFunc)(YIOTask *task, gpointer opaque);

/* source may be null; destroy, when set, releases opaque with the task. */
YIOTask *yio_task_new(Object *source, YIOTaskFunc func, gpointer opaque,
                      GDestroyNotify destroy);
/*
 * Runs worker(task, opaque) in a new detached thread, then completes the
 * task on context (null: the default main context); destroy releases
 * opaque after the callback. When a thread other than the caller runs
 * that completion, the task's bare record stays for the caller's
 * yio_task_wait_thread: a caller that lets another thread complete its
 * task must wait for it.
 */
void yio_task_run_in_thread(YIOTask *task, YIOTaskThreadFunc worker, gpointer opaque,
                            GDestroyNotify destroy, GMainContext *context);
/*
 * For a task run in a thread: waits for the worker and completes the task
 * in the calling thread; the context never runs the completion. When
 * another thread iterating the context dispatches the completion first,
 * the callback runs there once and this returns after it has returned,
 * even if that was before this call: the task keeps its record for one
 * wait until then. Call it at most once, and never for a task whose
 * completion the calling thread has itself run on the context.
 */
void yio_task_wait_thread(YIOTask *task);
/* Runs the callback and frees the task. */
void yio_task_complete(YIOTask *task);

/* Takes err (null does nothing); the first error wins, later ones are freed. */
void yio_task_set_error(YIOTask *task, Error *err);
/* Moves the task's error, if any, to errp and returns whether there was one. */
bool yio_task_propagate_error(YIOTask *task, Error **errp);
/* An earlier result is not released. */
void yio_task_set_result_pointer(YIOTask *task, gpointer result, GDestroyNotify notify);
gpointer yio_task_get_result_pointer(YIOTask *task);
/* Without a new reference. */
Object *yio_task_get_source(YIOTask *task);

#endif
