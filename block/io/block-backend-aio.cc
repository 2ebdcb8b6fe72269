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
#include "block/io/block-backend-aio.h"

#include <assert.h>
#include <limits.h>

#include "block/io/block-backend-internal.h"
#include "block/io/passthrough.h"

/* The result of a request whose coroutine has not ended. */
static constexpr int BLK_AIO_NOT_DONE = INT_MAX;

/* The control block of a request through a backend. */
typedef struct BlkAioRequest {
    BlockAIOCB common;
    BlockBackend *blk;
    int64_t offset; /* for an ioctl the request number; unused by zone appends */
    union {
        void *buf; /* the vector of a read or write (null for zero writes), an ioctl's buffer */
        YOVAIOVector *yiov; /* zone appends */
        BlockZoneDescriptor *zones;
        BlockZoneOp zone_op;
    };
    int result; /* BLK_AIO_NOT_DONE until the coroutine form returned */
    BdrvRequestFlags flags;
    union {
        int64_t bytes;
        unsigned int *nr_zones; /* zone reports: in and out */
        int64_t *append_offset; /* zone appends: in and out */
    };
    bool has_returned; /* the submitting call has returned */
} BlkAioRequest;

/* Backend requests cannot be given up early: cancelling waits for them. */
static const AIOCBInfo blk_aio_request_info = {
    .cancel_async = nullptr,
    .aiocb_size = sizeof(BlkAioRequest),
};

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

/* ---- Completion ---- */

static void blk_aio_complete(BlkAioRequest *acb)
{
    acb->common.cb(acb->common.opaque, acb->result);
    blk_dec_in_flight(acb->blk);
    yova_aio_unref(acb);
}

static void blk_aio_complete_bh(void *opaque)
{
    BlkAioRequest *acb = static_cast<BlkAioRequest *>(opaque);

    assert(acb->has_returned);
    blk_aio_complete(acb);
}

/* The end of every entry function: the submitting call completes what ends before it returns. */
static void blk_aio_finish(BlkAioRequest *acb, int result)
{
    acb->result = result;
    if (acb->has_returned) {
        blk_aio_complete(acb);
    }
}

/* ---- Submission ---- */

static BlkAioRequest *blk_aio_request_new(BlockBackend *blk, BlockCompletionFunc *cb,
                                          void *opaque)
{
    blk_inc_in_flight(blk);
    BlkAioRequest *acb =
        static_cast<BlkAioRequest *>(blk_aio_get(&blk_aio_request_info, blk, cb, opaque));
    acb->blk = blk;
    acb->offset = 0;
    acb->buf = nullptr;
    acb->result = BLK_AIO_NOT_DONE;
    acb->flags = (BdrvRequestFlags)0;
    acb->bytes = 0;
    acb->has_returned = false;
    return acb;
}

/*
 * Runs the request's coroutine until it first yields or ends (or, from a
 * coroutine, queues it until the caller yields), then leaves a request
 * that already ended to a bottom half.
 */
static BlockAIOCB *blk_aio_submit(BlkAioRequest *acb, CoroutineEntry *entry)
{
    AioContext *ctx = yova_get_current_aio_context();

    aio_co_enter(ctx, yova_coroutine_create(entry, acb));
    acb->has_returned = true;
    if (acb->result != BLK_AIO_NOT_DONE) {
        aio_bh_schedule_oneshot_full(ctx, blk_aio_complete_bh, acb, "blk_aio_complete_bh");
    }
    return &acb->common;
}

/* Shared by reads, writes, zero writes, discards, flushes and ioctls. */
static BlockAIOCB *blk_aio_prwv(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf,
                                CoroutineEntry *entry, BdrvRequestFlags flags,
                                BlockCompletionFunc *cb, void *opaque)
{
    BlkAioRequest *acb = blk_aio_request_new(blk, cb, opaque);
    acb->offset = offset;
    acb->buf = buf;
    acb->flags = flags;
    acb->bytes = bytes;
    return blk_aio_submit(acb, entry);
}

/* ---- Entry functions: the request's coroutine ---- */

static void blk_aio_read_entry(void *opaque)
{
    BlkAioRequest *acb = static_cast<BlkAioRequest *>(opaque);
    YOVAIOVector *yiov = static_cast<YOVAIOVector *>(acb->buf);

    assert(yiov->size == (size_t)acb->bytes);
    blk_aio_finish(
        acb, blk_co_do_preadv_part(acb->blk, acb->offset, acb->bytes, yiov, 0, acb->flags));
}

static void blk_aio_write_entry(void *opaque)
{
    BlkAioRequest *acb = static_cast<BlkAioRequest *>(opaque);
    YOVAIOVector *yiov = static_cast<YOVAIOVector *>(acb->buf);

    assert(!yiov || yiov->size == (size_t)acb->bytes);
    blk_aio_finish(
        acb, blk_co_do_pwritev_part(acb->blk, acb->offset, acb->bytes, yiov, 0, acb->flags));
}

static void blk_aio_pdiscard_entry(void *opaque)
{
    BlkAioRequest *acb = static_cast<BlkAioRequest *>(opaque);

    blk_aio_finish(acb,
                   blk_co_do_pdiscard(acb->blk, acb->offset, acb->bytes, (BdrvRequestFlags)0));
}

static void blk_aio_flush_entry(void *opaque)
{
    BlkAioRequest *acb = static_cast<BlkAioRequest *>(opaque);

    blk_aio_finish(acb, blk_co_do_flush(acb->blk));
}

static void blk_aio_ioctl_entry(void *opaque)
{
    BlkAioRequest *acb = static_cast<BlkAioRequest *>(opaque);

    blk_aio_finish(acb, blk_co_do_ioctl(acb->blk, (unsigned long int)acb->offset, acb->buf));
}

static void blk_aio_zone_report_entry(void *opaque)
{
    BlkAioRequest *acb = static_cast<BlkAioRequest *>(opaque);

    blk_aio_finish(acb, blk_co_zone_report(acb->blk, acb->offset, acb->nr_zones, acb->zones));
}

static void blk_aio_zone_mgmt_entry(void *opaque)
{
    BlkAioRequest *acb = static_cast<BlkAioRequest *>(opaque);

    blk_aio_finish(acb, blk_co_zone_mgmt(acb->blk, acb->zone_op, acb->offset, acb->bytes));
}

static void blk_aio_zone_append_entry(void *opaque)
{
    BlkAioRequest *acb = static_cast<BlkAioRequest *>(opaque);

    blk_aio_finish(acb,
                   blk_co_zone_append(acb->blk, acb->append_offset, acb->yiov, acb->flags));
}

/* ---- The requests ---- */

BlockAIOCB *blk_aio_preadv(BlockBackend *blk, int64_t offset, YOVAIOVector *yiov,
                           BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    assert(yiov->size <= INT64_MAX);
    return blk_aio_prwv(blk, offset, (int64_t)yiov->size, yiov, blk_aio_read_entry, flags, cb,
                        opaque);
}

BlockAIOCB *blk_aio_pwritev(BlockBackend *blk, int64_t offset, YOVAIOVector *yiov,
                            BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    assert(yiov->size <= INT64_MAX);
    return blk_aio_prwv(blk, offset, (int64_t)yiov->size, yiov, blk_aio_write_entry, flags, cb,
                        opaque);
}

BlockAIOCB *blk_aio_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes,
                                  BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, offset, bytes, nullptr, blk_aio_write_entry,
                        (BdrvRequestFlags)(flags | BDRV_REQ_WRITE_ZEROES), cb, opaque);
}

BlockAIOCB *blk_aio_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes,
                             BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, offset, bytes, nullptr, blk_aio_pdiscard_entry,
                        (BdrvRequestFlags)0, cb, opaque);
}

BlockAIOCB *blk_aio_flush(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, 0, 0, nullptr, blk_aio_flush_entry, (BdrvRequestFlags)0, cb,
                        opaque);
}

BlockAIOCB *blk_aio_ioctl(BlockBackend *blk, unsigned long int req, void *buf,
                          BlockCompletionFunc *cb, void *opaque)
{
    return blk_aio_prwv(blk, (int64_t)req, 0, buf, blk_aio_ioctl_entry, (BdrvRequestFlags)0, cb,
                        opaque);
}

BlockAIOCB *blk_aio_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                                BlockZoneDescriptor *zones, BlockCompletionFunc *cb,
                                void *opaque)
{
    BlkAioRequest *acb = blk_aio_request_new(blk, cb, opaque);
    acb->offset = offset;
    acb->zones = zones;
    acb->nr_zones = nr_zones;
    return blk_aio_submit(acb, blk_aio_zone_report_entry);
}

BlockAIOCB *blk_aio_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len,
                              BlockCompletionFunc *cb, void *opaque)
{
    BlkAioRequest *acb = blk_aio_request_new(blk, cb, opaque);
    acb->offset = offset;
    acb->zone_op = op;
    acb->bytes = len;
    return blk_aio_submit(acb, blk_aio_zone_mgmt_entry);
}

BlockAIOCB *blk_aio_zone_append(BlockBackend *blk, int64_t *offset, YOVAIOVector *yiov,
                                BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque)
{
    BlkAioRequest *acb = blk_aio_request_new(blk, cb, opaque);
    acb->yiov = yiov;
    acb->flags = flags;
    acb->append_offset = offset;
    return blk_aio_submit(acb, blk_aio_zone_append_entry);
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
