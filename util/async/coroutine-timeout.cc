/*
 * Running a coroutine operation with a time limit. The operation runs in a
 * coroutine of its own; the caller sleeps until it finishes or the time is
 * up. On time-out the caller leaves at once and the operation finishes in
 * the background: its result is lost and the clean-up function disposes of
 * its data.
 *
 * The state is freed by whichever side finds the other's finished marker:
 * the caller when the operation finished in time, the operation's coroutine
 * when the caller had already given up. Both run in the caller's context.
 */
#include <assert.h>
#include <errno.h>
#include <glib.h>

#include "util/async/aio.h"
#include "util/async/coroutine.h"

typedef struct CoTimeoutState {
    CoroutineEntry *entry;
    void *opaque;
    YovaCoSleep sleep_state;
    bool marker;
    CleanupFunc *clean;
} CoTimeoutState;

static void yova_co_timeout_entry(void *opaque)
{
    CoTimeoutState *s = static_cast<CoTimeoutState *>(opaque);

    s->entry(s->opaque);

    if (s->marker) {
        /* The caller timed out and is gone. */
        assert(!s->sleep_state.to_wake);
        if (s->clean) {
            s->clean(s->opaque);
        }
        g_free(s);
    } else {
        s->marker = true;
        yova_co_sleep_wake(&s->sleep_state);
    }
}

int yova_co_timeout(CoroutineEntry *entry, void *opaque, uint64_t timeout_ns,
                    CleanupFunc *clean)
{
    if (!timeout_ns) {
        entry(opaque);
        return 0;
    }

    CoTimeoutState *s = g_new(CoTimeoutState, 1);
    *s = CoTimeoutState{entry, opaque, {}, false, clean};

    Coroutine *co = yova_coroutine_create(yova_co_timeout_entry, s);
    aio_co_enter(yova_get_current_aio_context(), co);
    yova_co_sleep_ns_wakeable(&s->sleep_state, YOVA_CLOCK_REALTIME, timeout_ns);

    if (s->marker) {
        g_free(s);
        return 0;
    }
    s->marker = true;
    return -ETIMEDOUT;
}
