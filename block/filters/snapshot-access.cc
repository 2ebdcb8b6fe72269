/*
 * The snapshot-access driver (see block/filters/snapshot-access.h). The child's
 * snapshot operations decide what may be read (a copy-before-write child
 * answers -EACCES for denied ranges and a broken snapshot); this node only
 * forwards to them.
 */
#include "block/filters/snapshot-access.h"

#include <errno.h>
#include <glib.h>

#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/passthrough.h"

// Opens one mandatory child, then turns reads, discards and status queries on this node into calls
// on the child's snapshot operations. Offsets pass through unchanged, so byte 4096 of this node is
// byte 4096 of the snapshot. The open step gives the node its size, and the callbacks after it do
// no range checks of their own. The driver record ties the callbacks together and registration
// hands it to the block layer.
static int snapshot_access_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    // The primary role is what makes the child reachable as bs->file, which the test below and the
    // forwarding callbacks rely on.
    bdrv_open_child(nullptr, options, "file", bs, &child_of_bds,
                    BdrvChildRole(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY), false, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    // The child link is followed under the graph lock, taken only once opening has finished
    // changing the graph.
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    bs->total_sectors = bs->file->bs->total_sectors;
    return 0;
}

static void snapshot_access_refresh_filename(BlockDriverState *bs)
{
    // A name longer than the buffer is cut short, and the result still ends in a null byte.
    g_strlcpy(bs->exact_filename, bs->file->bs->filename, sizeof(bs->exact_filename));
}

/* The child's snapshot operations need no permission of their own. */
static void snapshot_access_child_perm(BlockDriverState *, BdrvChild *, BdrvChildRole,
                                       BlockReopenQueue *, uint64_t, uint64_t, uint64_t *nperm,
                                       uint64_t *nshared)
{
    *nperm = 0;
    *nshared = BLK_PERM_MASK_ALL;
}

static int snapshot_access_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                          YOVAIOVector *yiov, size_t yiov_offset,
                                          BdrvRequestFlags flags)
{
    // The snapshot read has no flags parameter, so a flagged read fails instead of quietly losing
    // its flag.
    if (flags) {
        return -ENOTSUP;
    }
    return bdrv_co_preadv_snapshot(bs->file, offset, bytes, yiov, yiov_offset);
}

static int snapshot_access_co_pwritev_part(BlockDriverState *, int64_t, int64_t, YOVAIOVector *,
                                           size_t, BdrvRequestFlags)
{
    return -ENOTSUP;
}

static int snapshot_access_co_pwrite_zeroes(BlockDriverState *, int64_t, int64_t,
                                            BdrvRequestFlags)
{
    return -ENOTSUP;
}

// Passes the child node itself, where the read path passes the edge to it.
static int snapshot_access_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard_snapshot(bs->file->bs, offset, bytes);
}

static int snapshot_access_co_block_status(BlockDriverState *bs, unsigned int mode,
                                           int64_t offset, int64_t bytes, int64_t *pnum,
                                           int64_t *map, BlockDriverState **file)
{
    return bdrv_co_snapshot_block_status(bs->file->bs, mode, offset, bytes, pnum, map, file);
}

static BlockDriver bdrv_snapshot_access_drv = {
    .format_name = "snapshot-access",

    .bdrv_open = snapshot_access_open,
    .bdrv_refresh_filename = snapshot_access_refresh_filename,
    .bdrv_child_perm = snapshot_access_child_perm,

    .bdrv_co_preadv_part = snapshot_access_co_preadv_part,
    .bdrv_co_pwritev_part = snapshot_access_co_pwritev_part,
    .bdrv_co_pwrite_zeroes = snapshot_access_co_pwrite_zeroes,
    .bdrv_co_pdiscard = snapshot_access_co_pdiscard,
    .bdrv_co_block_status = snapshot_access_co_block_status,
};

void snapshot_access_init(void)
{
    bdrv_register(&bdrv_snapshot_access_drv);
}
