/*
 * The inner steps of a node's request path, shared by the read and write
 * path (block/io/io.cc), the tracked-request bookkeeping (block/io/io-requests.cc)
 * and the other write-like requests (discard, truncate, copy range, zero
 * writes, copy-on-read). Everything here runs in a coroutine of the node's
 * context with the graph read lock held.
 */
#ifndef BLOCK_IO_INTERNAL_H
#define BLOCK_IO_INTERNAL_H

#include <sys/uio.h>

#include "block/io/block-status.h"
#include "block/io/io.h"
#include "util/iov.h"

/* ---- Tracked requests ---- */

/* Starts tracking [offset, offset + bytes) of bs in req (the caller's frame). */
void tracked_request_begin(BdrvTrackedRequest *req, BlockDriverState *bs, int64_t offset,
                           int64_t bytes, BdrvTrackedRequestType type);
/* Reports it when slow, takes it off the list and wakes its waiters. */
void tracked_request_end(BdrvTrackedRequest *req);
/* Marks req serialising at align and widens its overlap range; reqs_lock held. */
void tracked_request_set_serialising(BdrvTrackedRequest *req, uint64_t align);
/* The first request req must wait for, or null; reqs_lock held. */
BdrvTrackedRequest *bdrv_find_conflicting_request(BdrvTrackedRequest *self);
/* Waits until nothing conflicts; reqs_lock held (released while asleep). */
void bdrv_wait_serialising_requests_locked(BdrvTrackedRequest *self);
/* The same taking reqs_lock, and free while the node has no serialising request. */
void bdrv_wait_serialising_requests(BdrvTrackedRequest *self);

/* ---- Padding of unaligned requests ---- */

/* The most elements a padded vector may have. */
#define BDRV_PADDING_MAX_IOV 1024

typedef struct BdrvRequestPadding {
    uint8_t *buf;       /* bounce buffer for the head and tail units */
    size_t buf_size;    /* one alignment unit, or two */
    uint8_t *tail_part; /* where the tail unit lies in buf */
    size_t head;
    size_t tail;
    bool single_read; /* head and tail lie in buf, filled by one read */
    bool is_write;
    YOVAIOVector local_yiov; /* the padded vector handed down */
    /* Caller elements gathered into one bounce element to stay within the element limit. */
    uint8_t *collapse_buf;
    size_t collapse_size;
    YOVAIOVector collapsed_vector;
} BdrvRequestPadding;

/* Decides the padding of [offset, offset + bytes); false when none is needed. */
bool bdrv_init_padding(BlockDriverState *bs, int64_t offset, int64_t bytes, bool write,
                       BdrvRequestPadding *pad);
/*
 * Runs the data-request check and pads the request to the node's request
 * alignment: offset, bytes, yiov (none for prefetching reads) and
 * yiov_offset are replaced by the padded ones, *padded tells whether they
 * were (padded may be null). 0 or a negative errno.
 */
int bdrv_pad_request(BlockDriverState *bs, YOVAIOVector **yiov, size_t *yiov_offset,
                     int64_t *offset, int64_t *bytes, bool write, BdrvRequestPadding *pad,
                     bool *padded, BdrvRequestFlags *flags);
/* Reads the head and tail units of a serialising padded request; optionally zeroes the middle. */
int bdrv_padding_rmw_read(BdrvChild *child, BdrvTrackedRequest *req, BdrvRequestPadding *pad,
                          bool zero_middle);
/* Copies collapsed data back for reads and frees the padding's buffers. */
void bdrv_padding_finalize(BdrvRequestPadding *pad);

/* ---- The aligned read and the steps of every write-like request ---- */

int bdrv_aligned_preadv(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                        int64_t bytes, int64_t align, YOVAIOVector *yiov, size_t yiov_offset,
                        BdrvRequestFlags flags);
/* Permissions, serialisation and the write threshold of a write, discard or truncate. */
int bdrv_co_write_req_prepare(BdrvChild *child, int64_t offset, int64_t bytes,
                              BdrvTrackedRequest *req, BdrvRequestFlags flags);
/* Write generation, size growth, highest offset and dirty bitmaps after one. */
void bdrv_co_write_req_finish(BdrvChild *child, int64_t offset, int64_t bytes,
                              BdrvTrackedRequest *req, int ret);

/* The driver's read and write slots, in the order they are tried; aligned ranges. */
int bdrv_driver_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                       size_t yiov_offset, BdrvRequestFlags flags);
int bdrv_driver_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags);

/* The record a coroutine waits on while a callback-style driver slot runs. */
typedef struct BdrvAioCompletion {
    Coroutine *coroutine;
    int ret;
} BdrvAioCompletion;

/* The compressed write slots; -ENOTSUP without one. */
int bdrv_driver_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   YOVAIOVector *yiov, size_t yiov_offset);
/* An aligned write of a tracked request: prepare, dispatch, complete. */
int bdrv_aligned_pwritev(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                         int64_t bytes, int64_t align, YOVAIOVector *yiov, size_t yiov_offset,
                         BdrvRequestFlags flags);
/*
 * Lowers cor_requests after a counted write or copy-on-read chunk, and
 * tells the job parked on the node.
 */
void bdrv_cor_uncount_write(BlockDriverState *bs);

/* The largest copy-on-read chunk and zero-write bounce buffer. */
#define BDRV_BOUNCE_MAX (16 * 1024 * 1024)

/* Completion callback of callback-style driver slots (opaque: a BdrvAioCompletion). */
void bdrv_co_io_em_complete(void *opaque, int ret);

/*
 * Zero writes (block/io/io-zeroes.cc) and copy-on-read (block/io/io-cor.cc) as
 * the read and write path reach them; the allocation query is
 * bdrv_co_is_allocated of block/io/block-status.h.
 */
/* An aligned zero write through the driver's zero slot or a bounce buffer of zeroes. */
int bdrv_co_do_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                             BdrvRequestFlags flags);
/* A zero write of a tracked range, its unaligned edges written from the padding buffer. */
int bdrv_co_do_zero_pwritev(BdrvChild *child, int64_t offset, int64_t bytes,
                            BdrvRequestFlags flags, BdrvTrackedRequest *req);
/* Copy-on-read of an aligned range into the node, in up to 16 parallel chunk tasks. */
int bdrv_co_do_copy_on_readv(BdrvChild *child, int64_t offset, int64_t bytes,
                             YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags);

#endif
