/*
 * Requests a node hands to its driver as they are (see block/io/passthrough.h).
 *
 * Each coroutine pass-through holds the node's in_flight while the driver
 * works, so a drained section waits for it. Buffer registration walks the
 * whole subtree and undoes what it did when a node refuses, so a buffer is
 * either known to every node below or to none.
 */
#include "block/io/passthrough.h"

#include <errno.h>

#include "block/graph/graph-lock.h"
#include "block/io/io-internal.h"
#include "block/io/io-ops-internal.h"
#include "block/io/io-ops-messages.h"
#include "util/async/aio-wait.h"

int bdrv_co_ioctl(BlockDriverState *bs, unsigned long int req, void *buf)
{
    BdrvInFlightGuard in_flight(bs);
    BlockDriver *drv = bs->drv;

    assert_bdrv_graph_readable();
    if (!drv || (!drv->bdrv_co_ioctl && !drv->bdrv_aio_ioctl)) {
        return -ENOTSUP;
    }
    if (drv->bdrv_co_ioctl) {
        return drv->bdrv_co_ioctl(bs, req, buf);
    }
    BdrvAioCompletion done = {yova_coroutine_self(), -EINPROGRESS};
    if (!drv->bdrv_aio_ioctl(bs, req, buf, bdrv_co_io_em_complete, &done)) {
        return -ENOTSUP;
    }
    yova_coroutine_yield();
    return done.ret;
}

/* Whether a zone request can reach a driver slot of the node. */
static bool bdrv_zoned_with(BlockDriverState *bs, bool has_slot)
{
    return bs->drv && has_slot && bs->bl.zoned != BLK_Z_NONE;
}

int bdrv_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                        BlockZoneDescriptor *zones)
{
    BdrvInFlightGuard in_flight(bs);

    assert_bdrv_graph_readable();
    if (!bdrv_zoned_with(bs, bs->drv && bs->drv->bdrv_co_zone_report)) {
        return -ENOTSUP;
    }
    return bs->drv->bdrv_co_zone_report(bs, offset, nr_zones, zones);
}

int bdrv_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len)
{
    BdrvInFlightGuard in_flight(bs);

    assert_bdrv_graph_readable();
    if (!bdrv_zoned_with(bs, bs->drv && bs->drv->bdrv_co_zone_mgmt)) {
        return -ENOTSUP;
    }
    return bs->drv->bdrv_co_zone_mgmt(bs, op, offset, len);
}

int bdrv_co_zone_append(BlockDriverState *bs, int64_t *offset, YOVAIOVector *yiov,
                        BdrvRequestFlags flags)
{
    assert_bdrv_graph_readable();
    if (int ret = bdrv_check_yiov_request(*offset, yiov->size, yiov, 0, nullptr)) {
        return ret;
    }
    BdrvInFlightGuard in_flight(bs);
    if (!bdrv_zoned_with(bs, bs->drv && bs->drv->bdrv_co_zone_append)) {
        return -ENOTSUP;
    }
    return bs->drv->bdrv_co_zone_append(bs, offset, yiov, flags);
}

/* Unregisters from the node's own driver and from its children before last (exclusive). */
static void bdrv_register_buf_rollback(BlockDriverState *bs, void *host, size_t size,
                                       BdrvChild *last)
{
    BdrvChild *c;

    if (bs->drv && bs->drv->bdrv_unregister_buf) {
        bs->drv->bdrv_unregister_buf(bs, host, size);
    }
    YLIST_FOREACH (c, &bs->children, next) {
        if (c == last) {
            break;
        }
        bdrv_unregister_buf(c->bs, host, size);
    }
}

bool bdrv_register_buf(BlockDriverState *bs, void *host, size_t size, Error **errp)
{
    BdrvChild *c;

    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (bs->drv && bs->drv->bdrv_register_buf &&
        !bs->drv->bdrv_register_buf(bs, host, size, errp)) {
        return false;
    }
    YLIST_FOREACH (c, &bs->children, next) {
        if (!bdrv_register_buf(c->bs, host, size, errp)) {
            bdrv_register_buf_rollback(bs, host, size, c);
            return false;
        }
    }
    return true;
}

void bdrv_unregister_buf(BlockDriverState *bs, void *host, size_t size)
{
    BdrvChild *c;

    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (bs->drv && bs->drv->bdrv_unregister_buf) {
        bs->drv->bdrv_unregister_buf(bs, host, size);
    }
    YLIST_FOREACH (c, &bs->children, next) {
        bdrv_unregister_buf(c->bs, host, size);
    }
}

/* -ENOMEDIUM without a driver, -ENOTSUP without the slot, else 0. */
static int bdrv_snapshot_access_check(BlockDriverState *bs, bool has_slot)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    return has_slot ? 0 : -ENOTSUP;
}

int bdrv_co_preadv_snapshot(BdrvChild *child, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                            size_t yiov_offset)
{
    BlockDriverState *bs = child->bs;

    assert_bdrv_graph_readable();
    if (int ret = bdrv_snapshot_access_check(bs, bs->drv && bs->drv->bdrv_co_preadv_snapshot)) {
        return ret;
    }
    BdrvInFlightGuard in_flight(bs);
    return bs->drv->bdrv_co_preadv_snapshot(bs, offset, bytes, yiov, yiov_offset);
}

int bdrv_co_snapshot_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                  int64_t bytes, int64_t *pnum, int64_t *map,
                                  BlockDriverState **file)
{
    assert_bdrv_graph_readable();
    if (int ret =
            bdrv_snapshot_access_check(bs, bs->drv && bs->drv->bdrv_co_snapshot_block_status)) {
        return ret;
    }
    BdrvInFlightGuard in_flight(bs);
    return bs->drv->bdrv_co_snapshot_block_status(bs, mode, offset, bytes, pnum, map, file);
}

int bdrv_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    assert_bdrv_graph_readable();
    if (int ret =
            bdrv_snapshot_access_check(bs, bs->drv && bs->drv->bdrv_co_pdiscard_snapshot)) {
        return ret;
    }
    BdrvInFlightGuard in_flight(bs);
    return bs->drv->bdrv_co_pdiscard_snapshot(bs, offset, bytes);
}

/*
 * A node without a driver has no kernel tracking to reach: it answers as
 * the other pass-throughs do for a closed node, with -ENOMEDIUM.
 */
int bdrv_co_pull_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                        bool remove_after_pull, Error **errp)
{
    assert_bdrv_graph_readable();
    if (!bs->drv) {
        error_setg(errp, IO_OPS_MSG_NO_MEDIUM);
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_pull_bitmap) {
        error_setg(errp, IO_OPS_MSG_NO_BITMAP_PULL);
        return -ENOTSUP;
    }
    return bs->drv->bdrv_co_pull_bitmap(bs, name, bitmap, remove_after_pull, errp);
}

int bdrv_co_push_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                        Error **errp)
{
    assert_bdrv_graph_readable();
    if (!bs->drv) {
        error_setg(errp, IO_OPS_MSG_NO_MEDIUM);
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_push_bitmap) {
        error_setg(errp, IO_OPS_MSG_NO_BITMAP_PUSH);
        return -ENOTSUP;
    }
    /* The slot's flags word has no meaning the block layer sets. */
    return bs->drv->bdrv_co_push_bitmap(bs, name, bitmap, 0, errp);
}

void bdrv_cancel_in_flight(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (bs && bs->drv && bs->drv->bdrv_cancel_in_flight) {
        bs->drv->bdrv_cancel_in_flight(bs);
    }
}

void bdrv_aio_cancel_async(BlockAIOCB *acb)
{
    if (acb->aiocb_info->cancel_async) {
        acb->aiocb_info->cancel_async(acb);
    }
}

void bdrv_aio_cancel(BlockAIOCB *acb)
{
    GLOBAL_STATE_CODE();
    yova_aio_ref(acb);
    bdrv_aio_cancel_async(acb);
    /* The completion drops the request's own reference; ours is the last one left. */
    AIO_WAIT_WHILE(NULL, acb->refcnt > 1);
    yova_aio_unref(acb);
}
