/*
 * The compress filter (see block/filters/compress.h).
 *
 * The filter only adds BDRV_REQ_WRITE_COMPRESSED to data writes; the
 * request path of its own node pads every write to whole clusters of the
 * child (the node's request alignment), because a format can only store a
 * compressed cluster whole. Zero writes and discards pass as they are:
 * there is nothing to compress in them.
 */
#include "block/filters/compress.h"

#include <errno.h>

#include "block/filters/compress-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/co-wrappers.h"
#include "block/io/discard-truncate.h"
#include "block/io/io.h"

static int compress_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    BlockDriverState *child_bs = bs->file->bs;
    BlockDriver *child_drv = child_bs->drv;
    if (!child_drv || (!child_drv->bdrv_co_pwritev_compressed &&
                       !child_drv->bdrv_co_pwritev_compressed_part)) {
        error_setg(errp, COMPRESS_MSG_NOT_SUPPORTED,
                   child_drv ? child_drv->format_name : COMPRESS_MSG_NO_FORMAT);
        return -ENOTSUP;
    }
    bs->supported_write_flags = BDRV_REQ_UNCHANGED_DATA |
                                (BDRV_REQ_FORCE_UNIT_ACCESS & child_bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_UNCHANGED_DATA |
        ((BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK) &
         child_bs->supported_zero_flags);
    return 0;
}

/*
 * Limits are refreshed in the main thread under the graph lock, read side
 * or writer, which keeps the graph still already. The usual wrapper would
 * take the coroutine read lock as well, and wait forever for a writer that
 * is the caller itself.
 */
static int compress_co_child_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    return bdrv_co_get_info(bs, bdi);
}
CO_WRAPPER_MIXED(NONE, int, compress_child_info, compress_co_child_info,
                 (BlockDriverState * bs, BlockDriverInfo *bdi), (bs, bdi))

static void compress_refresh_limits(BlockDriverState *bs, Error **)
{
    BlockDriverInfo bdi;

    GLOBAL_STATE_CODE();
    if (!bs->file) {
        return;
    }
    if (compress_child_info(bs->file->bs, &bdi) == 0 && bdi.cluster_size > 0) {
        bs->bl.request_alignment = bdi.cluster_size;
    }
}

static int compress_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   YOVAIOVector *yiov, size_t yiov_offset,
                                   BdrvRequestFlags flags)
{
    return bdrv_co_preadv_part(bs->file, offset, bytes, yiov, yiov_offset, flags);
}

static int compress_co_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    YOVAIOVector *yiov, size_t yiov_offset,
                                    BdrvRequestFlags flags)
{
    return bdrv_co_pwritev_part(bs->file, offset, bytes, yiov, yiov_offset,
                                BdrvRequestFlags(flags | BDRV_REQ_WRITE_COMPRESSED));
}

static int compress_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     BdrvRequestFlags flags)
{
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int compress_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

static int64_t compress_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

static void compress_co_eject(BlockDriverState *bs, bool eject_flag)
{
    bdrv_co_eject(bs->file->bs, eject_flag);
}

static void compress_co_lock_medium(BlockDriverState *bs, bool locked)
{
    bdrv_co_lock_medium(bs->file->bs, locked);
}

static BlockDriver bdrv_compress = {
    .format_name = "compress",
    .is_filter = true,

    .bdrv_open = compress_open,
    .bdrv_refresh_limits = compress_refresh_limits,
    .bdrv_child_perm = bdrv_default_perms,

    .bdrv_co_preadv_part = compress_co_preadv_part,
    .bdrv_co_pwritev_part = compress_co_pwritev_part,
    .bdrv_co_pwrite_zeroes = compress_co_pwrite_zeroes,
    .bdrv_co_pdiscard = compress_co_pdiscard,
    .bdrv_co_getlength = compress_co_getlength,
    .bdrv_co_eject = compress_co_eject,
    .bdrv_co_lock_medium = compress_co_lock_medium,
};

void bdrv_compress_init(void)
{
    bdrv_register(&bdrv_compress);
}
