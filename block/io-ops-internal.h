/*
 * Helpers the node operations beside reads and writes share.
 *
 * BdrvInFlightGuard counts a request in the node's in_flight for a scope.
 *
 * BdrvCoCompletion waits in a coroutine for a callback-style driver
 * request: the coroutine submits with bdrv_co_completion_cb and the record
 * as opaque, then waits; the callback stores the result and wakes it.
 * Callbacks run in the node's context, the coroutine's own. A callback
 * that runs before the submission returns finds nobody waiting and only
 * stores the result, since waking a coroutine that is still running would
 * re-enter it.
 */
#ifndef BLOCK_IO_OPS_INTERNAL_H
#define BLOCK_IO_OPS_INTERNAL_H

#include <assert.h>

#include "block.h"
#include "block/io.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"

struct BdrvInFlightGuard {
    explicit BdrvInFlightGuard(BlockDriverState *bs) : bs_(bs) { bdrv_inc_in_flight(bs_); }
    ~BdrvInFlightGuard() { bdrv_dec_in_flight(bs_); }
    BdrvInFlightGuard(const BdrvInFlightGuard &) = delete;
    BdrvInFlightGuard &operator=(const BdrvInFlightGuard &) = delete;

private:
    BlockDriverState *bs_;
};

typedef struct BdrvCoCompletion {
    Coroutine *co;
    int ret;
    bool done;
    bool waiting;
} BdrvCoCompletion;

inline BdrvCoCompletion bdrv_co_completion_init(void)
{
    return BdrvCoCompletion{yova_coroutine_self(), 0, false, false};
}

inline void bdrv_co_completion_cb(void *opaque, int ret)
{
    BdrvCoCompletion *c = static_cast<BdrvCoCompletion *>(opaque);

    c->ret = ret;
    c->done = true;
    if (c->waiting) {
        aio_co_wake(c->co);
    }
}

/* The request's result, once its callback has run. */
inline int bdrv_co_completion_wait(BdrvCoCompletion *c)
{
    if (!c->done) {
        c->waiting = true;
        yova_coroutine_yield();
        assert(c->done);
    }
    return c->ret;
}

#endif
