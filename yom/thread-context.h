/*
 * Thread contexts: the user-creatable object "thread-context" owns one
 * thread ("TC <name>") whose only job is to create other threads on
 * request. A new thread inherits the CPU affinity of its creator, so
 * threads made through a context start pinned to the CPUs (or the CPUs of
 * the NUMA nodes) given to it in "cpu-affinity" or "node-affinity".
 *
 * An affinity set before the object is completed is kept and applied to the
 * context thread when completion starts it; one set later applies at once
 * and changes only the context thread, not the threads it made before.
 * Properties belong to the thread that owns the object tree; creation
 * requests may come from any thread and are served one at a time.
 */
#ifndef YOM_THREAD_CONTEXT_H
#define YOM_THREAD_CONTEXT_H

#include <stdint.h>

#include "util/thread.h"
#include "yom/object.h"

#define TYPE_THREAD_CONTEXT "thread-context"

typedef struct ThreadContext {
    Object parent_obj;

    int32_t tid; /* of the context thread; -1 until it has started */
    YovaThread context_thread;
    YovaSemaphore progress_sem;
    YovaSemaphore command_sem;
    YovaMutex request_lock; /* one creation request at a time */
    int32_t command;        /* THREAD_CONTEXT_CMD_* */
    void *command_data;     /* the pending creation request */

    /* An affinity set before completion, applied by it; null when none. */
    uint64_t *pending_cpus;
    uint64_t pending_ncpus;
} ThreadContext;

#define THREAD_CONTEXT(obj) OBJECT_CHECK(ThreadContext, obj, TYPE_THREAD_CONTEXT)

/*
 * Has the context thread create the thread, exactly as yova_thread_create
 * would, and returns once it exists. The context must be completed.
 */
void thread_context_create_thread(ThreadContext *tc, YovaThread *thread, const char *name,
                                  void *(*start_routine)(void *), void *arg, int mode);

#endif
