/*
 * The copy-on-read filter (see block/filters/copy-on-read.h).
 *
 * Without a bottom node every read goes to the child with
 * BDRV_REQ_COPY_ON_READ and the request path copies whatever the child
 * does not hold itself. With one, the filter asks for each run of the
 * read where its data lies: in the child (read it plainly), in the chain
 * from the child's backing node down to the bottom node (read it with
 * copy-on-read), or below the bottom node or nowhere (read it plainly:
 * that part is not the filter's to copy). The chain from the filter down
 * to the bottom node is frozen while the filter holds it, so the answers
 * keep meaning the same nodes; the filter keeps a reference on the bottom
 * node for that time.
 */
#include "block/filters/copy-on-read.h"

#include <errno.h>

#include "block/filters/copy-on-read-messages.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-status.h"
#include "block/io/discard-truncate.h"
#include "block/io/io.h"
#include "yobject/ydict.h"

typedef struct BDRVStateCOR {
    BlockDriverState *bottom_bs; /* referenced; null without "bottom" */
    bool chain_frozen;
} BDRVStateCOR;

/* What the filter passes on from its parents to its child. */
static constexpr uint64_t COR_PERM_PASSTHROUGH =
    BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE;

static BDRVStateCOR *cor_state(BlockDriverState *bs)
{
    return static_cast<BDRVStateCOR *>(bs->opaque);
}

/* ---- Open and close ---- */

/* Finds, checks and takes the bottom node, freezing the chain down to it. */
static int cor_take_bottom(BlockDriverState *bs, const char *bottom_node, Error **errp)
{
    BDRVStateCOR *s = cor_state(bs);
    BlockDriverState *bottom_bs = bdrv_find_node(bottom_node);

    if (!bottom_bs) {
        error_setg(errp, COR_MSG_BOTTOM_NOT_FOUND, bottom_node);
        return -EINVAL;
    }
    if (!bottom_bs->drv) {
        error_setg(errp, COR_MSG_BOTTOM_NOT_OPENED, bottom_node);
        return -EINVAL;
    }
    if (bottom_bs->drv->is_filter) {
        error_setg(errp, COR_MSG_BOTTOM_IS_FILTER, bottom_node);
        return -EINVAL;
    }
    /*
     * The chain is frozen from here down to it, and asked about from the
     * child's backing node down to it. The child itself is a valid bottom
     * (the stream job passes it when there is nothing to stream): then
     * nothing lies in between and nothing is copied.
     */
    BlockDriverState *child_bs = bs->file->bs;
    if (!bdrv_chain_contains(child_bs, bottom_bs)) {
        error_setg(errp, COR_MSG_BOTTOM_NOT_BELOW, bottom_node, child_bs->node_name);
        return -EINVAL;
    }
    if (bdrv_freeze_backing_chain(bs, bottom_bs, errp) < 0) {
        return -EINVAL;
    }
    s->chain_frozen = true;
    bdrv_ref(bottom_bs);
    s->bottom_bs = bottom_bs;
    return 0;
}

static int cor_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    GLOBAL_STATE_CODE();
    g_autofree char *bottom_node = g_strdup(ydict_get_try_str(options, COR_OPT_BOTTOM));

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    BlockDriverState *child_bs = bs->file->bs;
    bs->supported_read_flags = BDRV_REQ_PREFETCH;
    bs->supported_write_flags = BDRV_REQ_UNCHANGED_DATA |
                                (BDRV_REQ_FORCE_UNIT_ACCESS & child_bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_UNCHANGED_DATA |
        ((BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK) &
         child_bs->supported_zero_flags);

    if (!bottom_node) {
        return 0;
    }
    ydict_del(options, COR_OPT_BOTTOM);
    return cor_take_bottom(bs, bottom_node, errp);
}

static void cor_close(BlockDriverState *bs)
{
    BDRVStateCOR *s = cor_state(bs);

    GLOBAL_STATE_CODE();
    if (s->chain_frozen) {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        s->chain_frozen = false;
        bdrv_unfreeze_backing_chain(bs, s->bottom_bs);
    }
    bdrv_unref(s->bottom_bs);
    s->bottom_bs = nullptr;
}

/*
 * The child must accept the copies even under parents that only read, so
 * the filter holds write-unchanged itself, except on an inactive node,
 * where nothing may be written.
 */
static void cor_child_perm(BlockDriverState *bs, BdrvChild *, BdrvChildRole, BlockReopenQueue *,
                           uint64_t perm, uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    *nperm = perm & COR_PERM_PASSTHROUGH;
    if (!(bs->open_flags & BDRV_O_INACTIVE)) {
        *nperm |= BLK_PERM_WRITE_UNCHANGED;
    }
    *nshared = (shared & COR_PERM_PASSTHROUGH) | BLK_PERM_WRITE_UNCHANGED;
}

/* ---- Requests ---- */

/*
 * The run at offset (at most bytes long) and the flags to read it with.
 * Runs the chain cannot describe (past its end) take the rest of the
 * range, so that every byte of the caller's buffer is read; a failed
 * query of the child asks the chain about the whole rest.
 */
static int64_t cor_next_run(BlockDriverState *bs, int64_t offset, int64_t bytes,
                            BdrvRequestFlags *flags)
{
    BlockDriverState *child_bs = bs->file->bs;
    int64_t n = bytes;

    if (cor_state(bs)->bottom_bs == child_bs) {
        return bytes; /* nothing lies above the bottom to copy from */
    }

    int ret = bdrv_co_is_allocated(child_bs, offset, bytes, &n);
    if (ret > 0) {
        return n;
    }
    if (ret < 0) {
        n = bytes;
    }
    int64_t asked = n;
    ret = bdrv_co_is_allocated_above(bdrv_backing_chain_next(child_bs),
                                     cor_state(bs)->bottom_bs, true, offset, asked, &n);
    if (ret != 0) {
        /* A failed query copies too: the copy will report what is wrong. */
        *flags = BdrvRequestFlags(*flags | BDRV_REQ_COPY_ON_READ);
        if (ret < 0) {
            n = asked;
        }
    }
    return n > 0 ? n : bytes;
}

static int cor_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                              YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags)
{
    if (!cor_state(bs)->bottom_bs) {
        return bdrv_co_preadv_part(bs->file, offset, bytes, yiov, yiov_offset,
                                   BdrvRequestFlags(flags | BDRV_REQ_COPY_ON_READ));
    }
    while (bytes) {
        BdrvRequestFlags local_flags = flags;
        int64_t n = cor_next_run(bs, offset, bytes, &local_flags);

        /* A prefetch of a run that needs no copy has nothing to do. */
        if (!(local_flags & BDRV_REQ_PREFETCH) || (local_flags & BDRV_REQ_COPY_ON_READ)) {
            int ret = bdrv_co_preadv_part(bs->file, offset, n, yiov, yiov_offset, local_flags);
            if (ret < 0) {
                return ret;
            }
        }
        offset += n;
        yiov_offset += n;
        bytes -= n;
    }
    return 0;
}

static int cor_co_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags)
{
    return bdrv_co_pwritev_part(bs->file, offset, bytes, yiov, yiov_offset, flags);
}

static int cor_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags)
{
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int cor_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

static int64_t cor_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

static int cor_co_pwritev_compressed(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     YOVAIOVector *yiov)
{
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, BDRV_REQ_WRITE_COMPRESSED);
}

static void cor_co_eject(BlockDriverState *bs, bool eject_flag)
{
    bdrv_co_eject(bs->file->bs, eject_flag);
}

static void cor_co_lock_medium(BlockDriverState *bs, bool locked)
{
    bdrv_co_lock_medium(bs->file->bs, locked);
}

static BlockDriver bdrv_copy_on_read = {
    .format_name = "copy-on-read",
    .instance_size = sizeof(BDRVStateCOR),
    .is_filter = true,

    .bdrv_open = cor_open,
    .bdrv_close = cor_close,
    .bdrv_child_perm = cor_child_perm,

    .bdrv_co_preadv_part = cor_co_preadv_part,
    .bdrv_co_pwritev_part = cor_co_pwritev_part,
    .bdrv_co_pwrite_zeroes = cor_co_pwrite_zeroes,
    .bdrv_co_pdiscard = cor_co_pdiscard,
    .bdrv_co_getlength = cor_co_getlength,
    .bdrv_co_pwritev_compressed = cor_co_pwritev_compressed,
    .bdrv_co_eject = cor_co_eject,
    .bdrv_co_lock_medium = cor_co_lock_medium,
};

void bdrv_cor_filter_drop(BlockDriverState *cor_filter_bs)
{
    BDRVStateCOR *s = cor_state(cor_filter_bs);

    GLOBAL_STATE_CODE();
    assert(cor_filter_bs->drv == &bdrv_copy_on_read);
    if (s->chain_frozen) {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        s->chain_frozen = false;
        bdrv_unfreeze_backing_chain(cor_filter_bs, s->bottom_bs);
    }
    bdrv_drop_filter(cor_filter_bs, &error_abort);
    bdrv_unref(cor_filter_bs);
}

void bdrv_copy_on_read_init(void)
{
    bdrv_register(&bdrv_copy_on_read);
}
