/*
 * Copy-on-read: a read of a range the node does not hold itself copies
 * the data its driver finds lower in the chain into the node, in whole
 * subclusters, so later reads stay in the node. The range is cut into
 * chunks (allocated runs, and unallocated runs of at most BDRV_BOUNCE_MAX)
 * that run as tasks of a pool, at most 16 at once.
 *
 * The caller, the aligned read, holds the request serialising at cluster
 * granularity, so no write to these clusters runs meanwhile. The copy
 * bypasses tracking, permissions and write preparation: it does not change
 * what the node reads back. Each unallocated chunk counts in the node's
 * cor_requests for its whole duration, which is what a stream job parked
 * on the node throttles on.
 */
#include <errno.h>

#include <atomic>

#include "block/io/aio-task.h"
#include "block/io/io-internal.h"
#include "block/trace.h"
#include "util/bufferiszero.h"
#include "util/macros.h"
#include "util/memalign.h"

/* A copy-on-read runs at most this many chunk tasks at a time. */
static constexpr int BDRV_COR_MAX_TASKS = 16;

typedef struct BdrvCorTask {
    AioTask task;
    BlockDriverState *bs;
    bool allocated;
    int64_t cluster_offset;
    int64_t chunk_bytes;
    YOVAIOVector *yiov;
    size_t yiov_offset;
    int64_t copy_bytes;
    int64_t skip_bytes;
    BdrvRequestFlags flags;
} BdrvCorTask;

/* Writes the bounce buffer of an unallocated chunk into the node. */
static int bdrv_cor_write(BdrvCorTask *t, void *buf, YOVAIOVector *chunk)
{
    BlockDriverState *bs = t->bs;

    bdrv_co_debug_event(bs, BLKDBG_COR_WRITE);
    if (bs->drv->bdrv_co_pwrite_zeroes && buffer_is_zero(buf, t->chunk_bytes)) {
        return bdrv_co_do_pwrite_zeroes(bs, t->cluster_offset, t->chunk_bytes,
                                        BDRV_REQ_UNCHANGED_DATA);
    }
    if (t->flags & BDRV_REQ_WRITE_COMPRESSED) {
        return bdrv_driver_pwritev_compressed(bs, t->cluster_offset, t->chunk_bytes, chunk, 0);
    }
    return bdrv_driver_pwritev(bs, t->cluster_offset, t->chunk_bytes, chunk, 0,
                               BDRV_REQ_UNCHANGED_DATA);
}

static int bdrv_cor_copy_chunk(BdrvCorTask *t)
{
    BlockDriverState *bs = t->bs;
    void *buf = yova_try_blockalign(bs, t->chunk_bytes);

    if (!buf) {
        return -ENOMEM;
    }
    struct iovec iov = {buf, (size_t)t->chunk_bytes};
    YOVAIOVector chunk;
    yova_iovec_init_external(&chunk, &iov, 1);

    std::atomic_ref(bs->cor_requests).fetch_add(1);
    int ret = bdrv_driver_preadv(bs, t->cluster_offset, t->chunk_bytes, &chunk, 0,
                                 BdrvRequestFlags(0));
    if (ret >= 0) {
        ret = bdrv_cor_write(t, buf, &chunk);
    }
    if (ret >= 0 && !(t->flags & BDRV_REQ_PREFETCH)) {
        yova_iovec_from_buf(t->yiov, t->yiov_offset,
                            static_cast<uint8_t *>(buf) + t->skip_bytes, t->copy_bytes);
    }
    bdrv_cor_uncount_write(bs);
    yova_vfree(buf);
    return ret;
}

static int bdrv_cor_task(AioTask *task)
{
    BdrvCorTask *t = reinterpret_cast<BdrvCorTask *>(task);

    if (!t->allocated) {
        return bdrv_cor_copy_chunk(t);
    }
    if ((t->flags & BDRV_REQ_PREFETCH) || t->copy_bytes == 0) {
        return 0;
    }
    /* Already in the node: straight into the caller's vector. */
    return bdrv_driver_preadv(t->bs, t->cluster_offset + t->skip_bytes, t->copy_bytes, t->yiov,
                              t->yiov_offset, BdrvRequestFlags(0));
}

int bdrv_co_do_copy_on_readv(BdrvChild *child, int64_t offset, int64_t bytes,
                             YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;

    bdrv_check_yiov_request(offset, bytes, yiov, yiov_offset, &error_abort);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }

    AioTaskPool *pool = aio_task_pool_new(BDRV_COR_MAX_TASKS);
    int64_t max_transfer = (bs->bl.max_transfer && bs->bl.max_transfer < BDRV_REQUEST_MAX_BYTES)
                               ? bs->bl.max_transfer
                               : BDRV_REQUEST_MAX_BYTES;
    int64_t cluster_offset, cluster_bytes;
    bdrv_round_to_subclusters(bs, offset, bytes, &cluster_offset, &cluster_bytes);
    int64_t skip_bytes = offset - cluster_offset;
    int64_t progress = 0;
    trace_bdrv_co_do_copy_on_readv(bs, offset, bytes, cluster_offset, cluster_bytes, flags);

    while (cluster_bytes && aio_task_pool_status(pool) == 0) {
        int64_t chunk = MIN(cluster_bytes, max_transfer);
        bool allocated = true;

        /* Nothing is written into an inactive node: all of it counts as allocated. */
        if (!(bs->open_flags & BDRV_O_INACTIVE)) {
            int64_t pnum;
            int ret = bdrv_co_is_allocated(bs, cluster_offset, chunk, &pnum);
            if (ret < 0) {
                /* The copy will most likely fail too, with an error worth reporting. */
                allocated = false;
            } else if (ret == 0 && pnum == 0) {
                /* The node ends inside the last subcluster. */
                assert(progress >= bytes);
                break;
            } else {
                allocated = ret;
                chunk = pnum;
            }
            assert(skip_bytes < chunk);
        }
        if (!allocated) {
            chunk = MIN(chunk, (int64_t)BDRV_BOUNCE_MAX);
        }

        if (!(allocated && (flags & BDRV_REQ_PREFETCH))) {
            BdrvCorTask *t = g_new0(BdrvCorTask, 1);
            *t = BdrvCorTask{
                .task = {.func = bdrv_cor_task},
                .bs = bs,
                .allocated = allocated,
                .cluster_offset = cluster_offset,
                .chunk_bytes = chunk,
                .yiov = yiov,
                .yiov_offset = yiov_offset + (size_t)MIN(progress, bytes),
                .copy_bytes = MAX((int64_t)0, MIN(chunk - skip_bytes, bytes - progress)),
                .skip_bytes = skip_bytes,
                .flags = flags,
            };
            aio_task_pool_start_task(pool, &t->task);
        }

        cluster_offset += chunk;
        cluster_bytes -= chunk;
        progress += chunk - skip_bytes;
        skip_bytes = 0;
    }

    aio_task_pool_wait_all(pool);
    int ret = aio_task_pool_status(pool);
    aio_task_pool_free(pool);
    return ret;
}
