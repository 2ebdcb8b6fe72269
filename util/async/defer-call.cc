/*
 * Deferred calls. Each thread keeps its nesting level and the queue of
 * distinct (function, argument) pairs waiting for the outermost section to
 * end; the queue is created on the first deferral and freed when the thread
 * exits. The queue is short (a section batches a handful of engines), so
 * duplicates are found by a linear search.
 */
#include "util/async/defer-call.h"

#include <assert.h>
#include <glib.h>
#include <stdint.h>

#include "util/macros.h"
#include "util/thread.h"

typedef struct DeferredCall {
    void (*fn)(void *opaque);
    void *opaque;
} DeferredCall;

typedef struct DeferCallThreadState {
    uint32_t nesting_level;
    GArray *deferred_call_array; /* of DeferredCall, null until the first deferral */
    Notifier thread_exit_notifier;
} DeferCallThreadState;

static thread_local DeferCallThreadState defer_call_thread_state;

/*
 * Out of line: a coroutine may move to another thread, so the thread-local
 * address is computed anew at every call.
 */
static __attribute__((noinline)) DeferCallThreadState *get_thread_state(void)
{
    return &defer_call_thread_state;
}

static void defer_call_atexit(Notifier *notifier, void *)
{
    DeferCallThreadState *thread_state =
        container_of(notifier, DeferCallThreadState, thread_exit_notifier);

    if (thread_state->deferred_call_array) {
        g_array_free(thread_state->deferred_call_array, TRUE);
        thread_state->deferred_call_array = NULL;
    }
}

void defer_call(void (*fn)(void *opaque), void *opaque)
{
    DeferCallThreadState *thread_state = get_thread_state();
    GArray *array;

    if (thread_state->nesting_level == 0) {
        fn(opaque);
        return;
    }

    array = thread_state->deferred_call_array;
    if (!array) {
        array = g_array_new(FALSE, FALSE, sizeof(DeferredCall));
        thread_state->deferred_call_array = array;
        thread_state->thread_exit_notifier.notify = defer_call_atexit;
        yova_thread_atexit_add(&thread_state->thread_exit_notifier);
    }

    for (guint i = 0; i < array->len; i++) {
        DeferredCall *call = &g_array_index(array, DeferredCall, i);

        if (call->fn == fn && call->opaque == opaque) {
            return;
        }
    }

    DeferredCall new_call = {.fn = fn, .opaque = opaque};
    g_array_append_val(array, new_call);
}

void defer_call_begin(void)
{
    DeferCallThreadState *thread_state = get_thread_state();

    assert(thread_state->nesting_level < UINT32_MAX);
    thread_state->nesting_level++;
}

void defer_call_end(void)
{
    DeferCallThreadState *thread_state = get_thread_state();
    GArray *array;

    assert(thread_state->nesting_level > 0);
    if (--thread_state->nesting_level > 0) {
        return;
    }

    array = thread_state->deferred_call_array;
    if (!array) {
        return;
    }
    for (guint i = 0; i < array->len; i++) {
        DeferredCall call = g_array_index(array, DeferredCall, i);

        call.fn(call.opaque);
    }
    g_array_set_size(array, 0);
}
