/*
 * Coroutine sleep that another party can cut short. While asleep, the
 * coroutine carries the scheduled-by label "yova_co_sleep_ns", claimed and
 * released with compare-and-swap: entering or scheduling it meanwhile is
 * caught, and of a timer and an explicit wake racing, only the first wakes
 * it.
 */
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "util/async/aio.h"
#include "util/async/coroutine-internal.h"
#include "util/async/coroutine-messages.h"
#include "util/async/coroutine.h"

void yova_co_sleep_wake(YovaCoSleep *w)
{
    Coroutine *co = std::atomic_ref<Coroutine *>(w->to_wake).exchange(nullptr);
    if (co) {
        /* Set by the sleeper; the wake above made it ours to clear. */
        const char *scheduled = yova_co_sleep_ns__scheduled;
        std::atomic_ref<const char *>(co->scheduled)
            .compare_exchange_strong(scheduled, nullptr, std::memory_order_acq_rel);
        assert(scheduled == yova_co_sleep_ns__scheduled);
        aio_co_wake(co);
    }
}

static void co_sleep_cb(void *opaque)
{
    yova_co_sleep_wake(static_cast<YovaCoSleep *>(opaque));
}

void yova_co_sleep(YovaCoSleep *w)
{
    Coroutine *co = yova_coroutine_self();

    const char *scheduled = nullptr;
    if (!std::atomic_ref<const char *>(co->scheduled)
             .compare_exchange_strong(scheduled, yova_co_sleep_ns__scheduled,
                                      std::memory_order_acq_rel)) {
        fprintf(stderr, YOVA_CO_MSG_ALREADY_SCHEDULED, __func__, scheduled);
        abort();
    }

    std::atomic_ref<Coroutine *>(w->to_wake).store(co, std::memory_order_release);
    yova_coroutine_yield();

    /* Whoever woke us took us out of the record. */
    assert(w->to_wake == NULL);
}

void yova_co_sleep_ns_wakeable(YovaCoSleep *w, YOVAClockType type, int64_t ns)
{
    AioContext *ctx = yova_get_current_aio_context();
    YOVATimer ts;

    /*
     * The timer fires in this context, which cannot run it before this
     * coroutine has yielded: arming before sleeping is not a race.
     */
    timer_init_full(&ts, &ctx->tlg, type, SCALE_NS, 0, co_sleep_cb, w);
    timer_mod(&ts, yova_clock_get_ns(type) + ns);
    yova_co_sleep(w);
    timer_del(&ts);
}
