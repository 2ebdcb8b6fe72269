/*
 * Coroutines handed to event-loop contexts: scheduling one onto a context
 * (from any thread), entering the scheduled ones from the context's
 * co-schedule bottom half, waking a coroutine in the context it last ran in,
 * and moving the running coroutine to another context.
 *
 * A coroutine always runs in the thread of its own context. The list of
 * scheduled coroutines is a lock-free stack: producers push with
 * compare-and-swap, the context's thread takes the whole list with one
 * exchange. A coroutine's scheduled-by label, claimed by compare-and-swap,
 * makes scheduling it twice detectable.
 */
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "util/async/aio.h"
#include "util/async/coroutine-internal.h"
#include "util/async/coroutine-messages.h"
#include "util/trace.h"

void aio_co_schedule(AioContext *ctx, Coroutine *co)
{
    trace_aio_co_schedule(ctx, co);

    const char *scheduled = nullptr;
    if (!std::atomic_ref<const char *>(co->scheduled)
             .compare_exchange_strong(scheduled, yova_co_schedule_label,
                                      std::memory_order_acq_rel)) {
        fprintf(stderr, YOVA_CO_MSG_ALREADY_SCHEDULED, __func__, scheduled);
        abort();
    }

    /* The context must outlive the push and the wake-up of its thread. */
    aio_context_ref(ctx);
    auto head = std::atomic_ref<Coroutine *>(ctx->scheduled_coroutines.slh_first);
    co->co_scheduled_next.sle_next = head.load(std::memory_order_relaxed);
    while (!head.compare_exchange_weak(co->co_scheduled_next.sle_next, co,
                                       std::memory_order_release, std::memory_order_relaxed)) {
    }
    yova_bh_schedule(ctx->co_schedule_bh);
    aio_context_unref(ctx);
}

void co_schedule_bh_cb(void *opaque)
{
    AioContext *ctx = static_cast<AioContext *>(opaque);
    Coroutine *list = std::atomic_ref<Coroutine *>(ctx->scheduled_coroutines.slh_first)
                          .exchange(nullptr, std::memory_order_acquire);

    /* Pushed newest first: reversed, they run in the order they were scheduled. */
    Coroutine *reversed = nullptr;
    while (list) {
        Coroutine *next = list->co_scheduled_next.sle_next;
        list->co_scheduled_next.sle_next = reversed;
        reversed = list;
        list = next;
    }

    while (reversed) {
        Coroutine *co = reversed;
        reversed = co->co_scheduled_next.sle_next;
        co->co_scheduled_next.sle_next = nullptr;
        trace_aio_co_schedule_bh_cb(ctx, co);

        /* Cleared before entering, so that it can be scheduled again. */
        std::atomic_ref<const char *>(co->scheduled).store(nullptr, std::memory_order_release);
        yova_aio_coroutine_enter(ctx, co);
    }
}

void aio_co_enter(AioContext *ctx, Coroutine *co)
{
    if (ctx != yova_get_current_aio_context()) {
        aio_co_schedule(ctx, co);
        return;
    }

    if (yova_in_coroutine()) {
        Coroutine *self = yova_coroutine_self();
        assert(self != co);
        YSIMPLEQ_INSERT_TAIL(&self->co_queue_wakeup, co, co_queue_next);
    } else {
        yova_aio_coroutine_enter(ctx, co);
    }
}

void aio_co_wake(Coroutine *co)
{
    aio_co_enter(yova_coroutine_get_aio_context(co), co);
}

typedef struct AioCoRescheduleSelfData {
    Coroutine *co;
    AioContext *new_ctx;
} AioCoRescheduleSelfData;

static void aio_co_reschedule_self_bh(void *opaque)
{
    AioCoRescheduleSelfData *data = static_cast<AioCoRescheduleSelfData *>(opaque);
    aio_co_schedule(data->new_ctx, data->co);
}

void aio_co_reschedule_self(AioContext *new_ctx)
{
    AioContext *old_ctx = yova_get_current_aio_context();

    if (old_ctx != new_ctx) {
        /*
         * Only once this coroutine has yielded in the old context may the
         * new one enter it; handing it over directly could run it in two
         * threads at once. The data lives on this coroutine's stack, which
         * stays put until the hand-over is done.
         */
        AioCoRescheduleSelfData data = {yova_coroutine_self(), new_ctx};
        aio_bh_schedule_oneshot_full(old_ctx, aio_co_reschedule_self_bh, &data,
                                     "aio_co_reschedule_self_bh");
        yova_coroutine_yield();
    }
}
