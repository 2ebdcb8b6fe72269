/*
 * The I/O thread of iostats-probe: an event-loop context polled by a thread
 * of its own.
 */
#include "probes/iostats/iothread.h"

#include "util/rcu.h"

// Runs an event loop on its own thread, with a handshake at each end. iothread_new waits until
// iothread_run has filled in the context and its GLib objects. iothread_join queues this callback,
// which wakes the blocking aio_poll and sets stopping, so the loop ends after that round.
static void iothread_stop_bh(void *opaque)
{
    IOThread *iothread = static_cast<IOThread *>(opaque);

    iothread->stopping = true;
}

static void *iothread_run(void *opaque)
{
    IOThread *iothread = static_cast<IOThread *>(opaque);

    rcu_register_thread();

    yova_mutex_lock(&iothread->init_done_lock);
    iothread->ctx = aio_context_new(&error_abort);
    yova_set_current_aio_context(iothread->ctx);

    /* GLib-driven code running in this thread finds the context through its default. */
    iothread->worker_context = g_main_context_new();
    GSource *source = aio_get_g_source(iothread->ctx);
    g_source_attach(source, iothread->worker_context);
    // The worker context holds its own reference once the source is attached.
    g_source_unref(source);
    iothread->main_loop = g_main_loop_new(iothread->worker_context, TRUE);
    g_main_context_push_thread_default(iothread->worker_context);

    // Signalled after the other fields are set and under the lock, so a waiter that sees ctx sees
    // them too.
    yova_cond_signal(&iothread->init_done_cond);
    yova_mutex_unlock(&iothread->init_done_lock);

    while (!iothread->stopping) {
        aio_poll(iothread->ctx, true);
    }

    g_main_context_pop_thread_default(iothread->worker_context);
    rcu_unregister_thread();
    return NULL;
}

IOThread *iothread_new(void)
{
    IOThread *iothread = g_new0(IOThread, 1);

    yova_mutex_init(&iothread->init_done_lock);
    yova_cond_init(&iothread->init_done_cond);
    yova_thread_create(&iothread->thread, NULL, iothread_run, iothread, YOVA_THREAD_JOINABLE);

    yova_mutex_lock(&iothread->init_done_lock);
    // Testing ctx covers both a signal sent before the wait began and a spurious wakeup.
    while (!iothread->ctx) {
        yova_cond_wait(&iothread->init_done_cond, &iothread->init_done_lock);
    }
    yova_mutex_unlock(&iothread->init_done_lock);
    return iothread;
}

void iothread_join(IOThread *iothread)
{
    aio_bh_schedule_oneshot_full(iothread->ctx, iothread_stop_bh, iothread, "iothread_stop_bh");
    yova_thread_join(&iothread->thread);

    // These steps must follow the join, because the thread uses both contexts until it ends.
    g_main_loop_unref(iothread->main_loop);
    g_main_context_unref(iothread->worker_context);
    yova_cond_destroy(&iothread->init_done_cond);
    yova_mutex_destroy(&iothread->init_done_lock);
    aio_context_unref(iothread->ctx);
    g_free(iothread);
}

AioContext *iothread_get_aio_context(IOThread *iothread)
{
    return iothread->ctx;
}
