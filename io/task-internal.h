/*
 * What the I/O layer's own operations may tell a task beyond its public
 * interface.
 */
#ifndef IO_TASK_INTERNAL_H
#define IO_TASK_INTERNAL_H

#include "io/task.h"

/*
 * Before yio_task_run_in_thread: nobody will wait for this task, so its
 * record goes with its completion even when that runs in a thread other
 * than the one that started it. For operations that keep their task to
 * themselves.
 */
void yio_task_forgo_wait(YIOTask *task);

#endif
