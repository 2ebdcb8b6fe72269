/*
 * Asynchronous requests through a block backend: a control block per
 * request, a coroutine that runs the request's coroutine form, and the
 * completion that calls back, stops counting the request and drops the
 * control block.
 *
 * Who completes a request is decided by has_returned and result, both
 * touched only in the submitter's context (the request's coroutine runs
 * there until it ends): a coroutine that ends before the submitting call
 * returns leaves the completion to a bottom half the call schedules, one
 * that ends later completes the request itself. Either way the callback
 * runs outside the submitting call and before in_flight drops, so a
 * drained section never sees the backend idle while a callback is due.
 */
#include "block/block-backend-aio.h"

#include <assert.h>

#include "block/passthrough.h"

/* The control block of a request that fails at once. */
typedef struct BlkAbortRequest {
    BlockAIOCB common;
    BlockBackend *blk;
    int result;
} BlkAbortRequest;

static const AIOCBInfo blk_abort_request_info = {
    .cancel_async = nullptr,
    .aiocb_size = sizeof(BlkAbortRequest),
};

void *blk_aio_get(const AIOCBInfo *aiocb_info, BlockBackend *blk, BlockCompletionFunc *cb,
                  void *opaque)
{
    return yova_aio_get(aiocb_info, blk_bs(blk), cb, opaque);
}

/* ---- Failing at once ---- */

static void blk_abort_aio_request_bh(void *opaque)
{
    BlkAbortRequest *acb = static_cast<BlkAbortRequest *>(opaque);

    /* The callback may drain the backend; this request no longer counts then. */
    blk_dec_in_flight(acb->blk);
    acb->common.cb(acb->common.opaque, acb->result);
    yova_aio_unref(acb);
}

BlockAIOCB *blk_abort_aio_request(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque,
                                  int ret)
{
    blk_inc_in_flight(blk);
    BlkAbortRequest *acb =
        static_cast<BlkAbortRequest *>(blk_aio_get(&blk_abort_request_info, blk, cb, opaque));
    acb->blk = blk;
    acb->result = ret;
    aio_bh_schedule_oneshot_full(yova_get_current_aio_context(), blk_abort_aio_request_bh, acb,
                                 "blk_abort_aio_request_bh");
    return &acb->common;
}

/* ---- Cancelling ---- */

void blk_aio_cancel(BlockAIOCB *acb)
{
    bdrv_aio_cancel(acb);
}

void blk_aio_cancel_async(BlockAIOCB *acb)
{
    bdrv_aio_cancel_async(acb);
}
