/*
 * Waiting in the main thread for work done in other contexts.
 *
 * A waiter counts itself into global_aio_wait, then polls until its
 * condition is false; whoever completes the work makes the result visible
 * and then calls aio_wait_kick, which wakes the main context only while
 * somebody waits. The full barriers on both sides pair: either the waiter
 * sees the result, or the kick sees the waiter.
 *
 *     AIO_WAIT_WHILE(ctx, job->busy);   // in ctx's home thread, or the main thread
 */
#ifndef UTIL_ASYNC_AIO_WAIT_H
#define UTIL_ASYNC_AIO_WAIT_H

#include <assert.h>
#include <stdint.h>

#include <atomic>

#include "util/async/aio.h"
#include "util/async/main-loop.h"

typedef struct AioWait {
    uint32_t num_waiters; /* threads inside a wait-while loop; atomic */
} AioWait;

extern AioWait global_aio_wait;

static inline std::atomic_ref<uint32_t> aio_wait_num_waiters(void)
{
    return std::atomic_ref<uint32_t>(global_aio_wait.num_waiters);
}

/*
 * Polls while cond() holds: ctx when the caller is its home thread, else
 * the main context, which the caller must then be running. A null ctx
 * means the main context. True when it had to wait.
 */
template <typename Cond>
static inline bool aio_wait_while(AioContext *ctx, Cond cond)
{
    bool waited = false;

    /* Counted in before the condition is read (the increment is a full barrier). */
    aio_wait_num_waiters().fetch_add(1, std::memory_order_seq_cst);
    if (ctx && in_aio_context_home_thread(ctx)) {
        while (cond()) {
            aio_poll(ctx, true);
            waited = true;
        }
    } else {
        assert(yova_get_current_aio_context() == yova_get_aio_context());
        while (cond()) {
            aio_poll(yova_get_aio_context(), true);
            waited = true;
        }
    }
    aio_wait_num_waiters().fetch_sub(1, std::memory_order_seq_cst);
    return waited;
}

#define AIO_WAIT_WHILE(ctx, cond) aio_wait_while((ctx), [&]() -> bool { return (cond); })

/* Wakes the main context when some thread waits; call after publishing a result. */
void aio_wait_kick(void);

/*
 * aio_wait_kick for a caller whose own full barrier (a fence, or the
 * sequentially consistent read-modify-write that published its result,
 * such as a counter's decrement) already orders the result before this
 * read of the waiter count: the common case, nobody waiting, then costs no
 * second barrier.
 */
static inline void aio_wait_kick_after_barrier(void)
{
    if (aio_wait_num_waiters().load(std::memory_order_seq_cst)) {
        aio_wait_kick();
    }
}

/* Runs cb(opaque) in ctx and waits for it; from the main context only. */
void aio_wait_bh_oneshot(AioContext *ctx, YOVABHFunc *cb, void *opaque);

#endif
