/*
 * Questions asked of one node: its size, its driver's facts and the
 * pass-throughs that fall back to a filtered or child node when the driver
 * has no answer of its own, and the walks along backing chains.
 *
 * The coroutine queries (bdrv_co_*) run with the graph read lock held by
 * the caller; the chain walks only follow edges and are called wherever the
 * caller may read the graph.
 */
#include <errno.h>

#include "block.h"
#include "block/co-wrappers.h"
#include "block/graph-lock.h"

/* The largest cluster a driver may report: sizes are ints, and more than 1 GiB is implausible. */
static constexpr int BDRV_MAX_CLUSTER_SIZE = 0x40000000;

/* ---- Sizes ---- */

int64_t bdrv_co_nb_sectors(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;

    assert_bdrv_graph_readable();
    if (!drv) {
        return -ENOMEDIUM;
    }
    /* A size that can change under the node is read again on every question. */
    if (bs->bl.variable_length) {
        int ret = bdrv_co_refresh_total_sectors(bs, bs->total_sectors);
        if (ret < 0) {
            return ret;
        }
    }
    return bs->total_sectors;
}

int64_t bdrv_nb_sectors(BlockDriverState *bs)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bs->bl.variable_length) {
        int ret = bdrv_refresh_total_sectors(bs, bs->total_sectors);
        if (ret < 0) {
            return ret;
        }
    }
    return bs->total_sectors;
}

int64_t bdrv_co_getlength(BlockDriverState *bs)
{
    int64_t sectors = bdrv_co_nb_sectors(bs);

    if (sectors < 0) {
        return sectors;
    }
    if (sectors > INT64_MAX / (int64_t)BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    return sectors * BDRV_SECTOR_SIZE;
}

int64_t bdrv_co_get_allocated_file_size(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;

    assert_bdrv_graph_readable();
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_co_get_allocated_file_size) {
        return drv->bdrv_co_get_allocated_file_size(bs);
    }
    if (drv->protocol_name) {
        /* Only the protocol itself could tell how much of the host it uses. */
        return -ENOTSUP;
    }
    if (drv->is_filter) {
        return bdrv_co_get_allocated_file_size(bdrv_filter_bs(bs));
    }

    int64_t sum = 0;
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->children, next) {
        if (c->role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED)) {
            int64_t size = bdrv_co_get_allocated_file_size(c->bs);
            if (size < 0) {
                return size;
            }
            sum += size;
        }
    }
    return sum;
}

/* ---- Driver facts ---- */

int bdrv_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BlockDriver *drv = bs->drv;

    assert_bdrv_graph_readable();
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_co_get_info) {
        BlockDriverState *filtered = bdrv_filter_bs(bs);
        return filtered ? bdrv_co_get_info(filtered, bdi) : -ENOTSUP;
    }
    *bdi = BlockDriverInfo{};
    int ret = drv->bdrv_co_get_info(bs, bdi);
    if (bdi->subcluster_size == 0) {
        bdi->subcluster_size = bdi->cluster_size;
    }
    if (ret < 0) {
        return ret;
    }
    if (bdi->cluster_size > BDRV_MAX_CLUSTER_SIZE) {
        return -EINVAL;
    }
    return 0;
}

void bdrv_co_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    if (!bs || !bs->drv || !bs->drv->bdrv_co_debug_event) {
        return;
    }
    bs->drv->bdrv_co_debug_event(bs, event);
}

bool bdrv_co_is_inserted(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;

    assert_bdrv_graph_readable();
    if (!drv) {
        return false;
    }
    if (drv->bdrv_co_is_inserted) {
        return drv->bdrv_co_is_inserted(bs);
    }
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->children, next) {
        if (!bdrv_co_is_inserted(c->bs)) {
            return false;
        }
    }
    return true;
}

int bdrv_has_zero_init_1(BlockDriverState *bs)
{
    (void)bs;
    return 1;
}

int bdrv_has_zero_init(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    if (!bs->drv) {
        return 0;
    }
    /* What reads through from a backing file is not zero, whatever the image holds. */
    if (bdrv_cow_child(bs)) {
        return 0;
    }
    if (bs->drv->bdrv_has_zero_init) {
        return bs->drv->bdrv_has_zero_init(bs);
    }
    BlockDriverState *filtered = bdrv_filter_bs(bs);
    return filtered ? bdrv_has_zero_init(filtered) : 0;
}

/* ---- Backing chains ---- */

BdrvChild *bdrv_cow_child(BlockDriverState *bs)
{
    if (!bs || !bs->drv || bs->drv->is_filter || !bs->backing) {
        return NULL;
    }
    assert(bs->backing->role & BDRV_CHILD_COW);
    return bs->backing;
}

BlockDriverState *bdrv_filter_bs(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_filter_child(bs);
    return c ? c->bs : NULL;
}

BlockDriverState *bdrv_cow_bs(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_cow_child(bs);
    return c ? c->bs : NULL;
}

BdrvChild *bdrv_filter_or_cow_child(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_filter_child(bs);
    return c ? c : bdrv_cow_child(bs);
}

BlockDriverState *bdrv_filter_or_cow_bs(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_filter_or_cow_child(bs);
    return c ? c->bs : NULL;
}

BlockDriverState *bdrv_do_skip_filters(BlockDriverState *bs, bool stop_on_explicit_filter)
{
    while (bs && bs->drv && bs->drv->is_filter) {
        if (stop_on_explicit_filter && !bs->implicit) {
            break;
        }
        BlockDriverState *below = bdrv_filter_bs(bs);
        /* A filter in a working graph always has what it filters. */
        assert(below);
        bs = below;
    }
    return bs;
}

BlockDriverState *bdrv_skip_filters(BlockDriverState *bs)
{
    return bdrv_do_skip_filters(bs, false);
}

BlockDriverState *bdrv_skip_implicit_filters(BlockDriverState *bs)
{
    return bdrv_do_skip_filters(bs, true);
}

BlockDriverState *bdrv_backing_chain_next(BlockDriverState *bs)
{
    return bdrv_skip_filters(bdrv_cow_bs(bdrv_skip_filters(bs)));
}

BlockDriverState *bdrv_find_overlay(BlockDriverState *active, BlockDriverState *bs)
{
    active = bdrv_skip_filters(active);
    bs = bdrv_skip_filters(bs);
    while (active) {
        BlockDriverState *next = bdrv_backing_chain_next(active);
        if (next == bs) {
            return active;
        }
        active = next;
    }
    return NULL;
}

BlockDriverState *bdrv_find_base(BlockDriverState *bs)
{
    return bdrv_find_overlay(bs, NULL);
}

bool bdrv_chain_contains(BlockDriverState *top, BlockDriverState *base)
{
    if (!base) {
        return false;
    }
    for (BlockDriverState *bs = top; bs; bs = bdrv_filter_or_cow_bs(bs)) {
        if (bs == base) {
            return true;
        }
    }
    return false;
}
