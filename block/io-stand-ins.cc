/*
 * The smallest bodies of what the read and write path calls but other
 * subsystems of the request path own: the node zero write, the zero-write
 * path of the write entry, copy-on-read and the allocation query. Each
 * goes when its own subsystem lands; until then they do what the path's
 * tests need and nothing that could lose data:
 *   - zero writes reach the driver's zero slot (-ENOTSUP without one),
 *     allowed to unmap only on nodes opened with discard unmap;
 *   - every range counts as allocated, so copy-on-read reads plainly and
 *     no write is counted for a stream job.
 */
#include <errno.h>

#include "block/io-internal.h"

int bdrv_co_do_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                             BdrvRequestFlags flags)
{
    BlockDriver *drv = bs->drv;

    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_co_pwrite_zeroes) {
        return -ENOTSUP;
    }
    unsigned f = flags;
    if (!(bs->open_flags & BDRV_O_DISCARD_UNMAP)) {
        f &= ~BDRV_REQ_ALLOW_UNMAP;
    }
    return drv->bdrv_co_pwrite_zeroes(bs, offset, bytes,
                                      BdrvRequestFlags(f & bs->supported_zero_flags));
}

int bdrv_co_do_zero_pwritev(BdrvChild *child, int64_t offset, int64_t bytes,
                            BdrvRequestFlags flags, BdrvTrackedRequest *req)
{
    BlockDriverState *bs = child->bs;
    int64_t align = bs->bl.request_alignment;

    /* Unaligned edges need the zero path's own padding. */
    if (!YOVA_IS_ALIGNED(offset | bytes, align)) {
        return -ENOTSUP;
    }
    int ret = bdrv_co_write_req_prepare(child, offset, bytes, req, flags);
    if (ret == 0) {
        ret = bdrv_co_do_pwrite_zeroes(bs, offset, bytes, flags);
    }
    bdrv_co_write_req_finish(child, offset, bytes, req, ret);
    return ret;
}

int bdrv_co_do_copy_on_readv(BdrvChild *child, int64_t offset, int64_t bytes,
                             YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags)
{
    if (flags & BDRV_REQ_PREFETCH) {
        return 0;
    }
    return bdrv_driver_preadv(child->bs, offset, bytes, yiov, yiov_offset,
                              BdrvRequestFlags(flags & ~BDRV_REQ_WRITE_COMPRESSED));
}

int bdrv_co_is_allocated(BlockDriverState *, int64_t, int64_t bytes, int64_t *pnum)
{
    *pnum = bytes;
    return 1;
}
