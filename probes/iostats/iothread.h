/*
 * A thread that owns an event-loop context and polls it until it is told
 * to stop.
 *
 * The context is created by the new thread itself, which makes it that
 * thread's current context; iothread_new hands it back through the start-up
 * mutex and condition. The stopping flag is set by a bottom half that runs in
 * the thread's own loop, so only that thread ever touches it.
 */
#ifndef PROBES_IOSTATS_IOTHREAD_H
#define PROBES_IOSTATS_IOTHREAD_H

#include <glib.h>
#include <stdbool.h>

#include "util/async/aio.h"
#include "util/thread.h"

typedef struct IOThread {
    AioContext *ctx; /* null until the thread has created it */
    GMainContext *worker_context;
    GMainLoop *main_loop; /* created, never iterated */
    YovaThread thread;
    YovaMutex init_done_lock;
    YovaCond init_done_cond;
    bool stopping;
} IOThread;

/* Returns once the thread's context exists. */
IOThread *iothread_new(void);
/* Stops the thread, waits for it and frees everything. */
void iothread_join(IOThread *iothread);
AioContext *iothread_get_aio_context(IOThread *iothread);

#endif
