/*
 * Waiting for work done in other contexts: the waiter count and the
 * wake-up of the main context.
 */
#include "util/async/aio-wait.h"

AioWait global_aio_wait;

/* Scheduling it is the whole point: the main context's blocking poll returns. */
static void dummy_bh_cb(void *) {}

void aio_wait_kick(void)
{
    /* Pairs with the waiter's count-in: the result is visible before the count is read. */
    std::atomic_thread_fence(std::memory_order_seq_cst);

    if (aio_wait_num_waiters().load(std::memory_order_relaxed)) {
        aio_bh_schedule_oneshot_full(yova_get_aio_context(), dummy_bh_cb, NULL, "dummy_bh_cb");
    }
}

typedef struct AioWaitBHData {
    std::atomic<bool> done;
    YOVABHFunc *cb;
    void *opaque;
} AioWaitBHData;

static void aio_wait_bh(void *opaque)
{
    AioWaitBHData *data = (AioWaitBHData *)opaque;

    data->cb(data->opaque);
    data->done.store(true, std::memory_order_release);
    aio_wait_kick();
}

void aio_wait_bh_oneshot(AioContext *ctx, YOVABHFunc *cb, void *opaque)
{
    AioWaitBHData data = {.done = false, .cb = cb, .opaque = opaque};

    assert(yova_get_current_aio_context() == yova_get_aio_context());

    aio_bh_schedule_oneshot_full(ctx, aio_wait_bh, &data, "aio_wait_bh");
    AIO_WAIT_WHILE(NULL, !data.done.load(std::memory_order_acquire));
}
