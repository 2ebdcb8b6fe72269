/*
 * Requests through a block backend for callers that cannot wait in a
 * coroutine (device models, the I/O command interpreter): each call
 * returns a control block at once and reports the request's result through
 * the callback exactly once, with the opaque pointer and 0, a byte count or
 * a negative errno as the coroutine form returns it.
 *
 * The callback never runs inside the submitting call, so a caller may hold
 * a lock while submitting that its callback takes too; a request that
 * finished before the call returned completes from a bottom half of the
 * caller's context. The backend's in_flight counts the request from
 * submission until after its callback. Submission and completion happen
 * in the caller's current context, and a request's coroutine runs there
 * until it completes; submission never fails.
 */
#ifndef BLOCK_BLOCK_BACKEND_AIO_H
#define BLOCK_BLOCK_BACKEND_AIO_H

#include <stdint.h>

#include "block/io/block-backend.h"
#include "util/async/aio.h"
#include "util/iov.h"

/* A read of the vector's size at offset. */
BlockAIOCB *blk_aio_preadv(BlockBackend *blk, int64_t offset, YOVAIOVector *yiov,
                           BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque);
/* A write of the vector's size at offset. */
BlockAIOCB *blk_aio_pwritev(BlockBackend *blk, int64_t offset, YOVAIOVector *yiov,
                            BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque);
/* Makes bytes at offset read as zeroes: a write without vector, with BDRV_REQ_WRITE_ZEROES. */
BlockAIOCB *blk_aio_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes,
                                  BdrvRequestFlags flags, BlockCompletionFunc *cb,
                                  void *opaque);
BlockAIOCB *blk_aio_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes,
                             BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_flush(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque);
BlockAIOCB *blk_aio_ioctl(BlockBackend *blk, unsigned long int req, void *buf,
                          BlockCompletionFunc *cb, void *opaque);
/* Describes up to *nr_zones zones from offset's on into zones; *nr_zones becomes the count. */
BlockAIOCB *blk_aio_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                                BlockZoneDescriptor *zones, BlockCompletionFunc *cb,
                                void *opaque);
BlockAIOCB *blk_aio_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len,
                              BlockCompletionFunc *cb, void *opaque);
/* Appends to the zone at *offset, which becomes where the data landed. */
BlockAIOCB *blk_aio_zone_append(BlockBackend *blk, int64_t *offset, YOVAIOVector *yiov,
                                BdrvRequestFlags flags, BlockCompletionFunc *cb, void *opaque);

/* A request that fails at once: the callback gets ret from a bottom half of the caller's context. */
BlockAIOCB *blk_abort_aio_request(BlockBackend *blk, BlockCompletionFunc *cb, void *opaque,
                                  int ret);

/* A control block of the info's size, for a request on the backend's root node (if any). */
void *blk_aio_get(const AIOCBInfo *aiocb_info, BlockBackend *blk, BlockCompletionFunc *cb,
                  void *opaque);

/*
 * Returns once the request's callback has run; backend requests cannot be
 * given up early, so this waits for their completion. Main loop.
 */
void blk_aio_cancel(BlockAIOCB *acb);
/* Asks for an early end where the request's kind has one; backend requests have none. */
void blk_aio_cancel_async(BlockAIOCB *acb);

#endif
