/*
 * Flushing block nodes by write generation (see block/io/flush.h).
 *
 * A node's flushes run one at a time, in the order they took their
 * generation: each waits on flush_queue while another is active, and the
 * one that ends wakes the next. The node is flushed before its children,
 * so the format layer's own caches reach the layer below before that one
 * is made stable. flushed_gen only moves on success: after a failure the
 * next flush goes to the disk again.
 */
#include "block/io/flush.h"

#include <errno.h>

#include <atomic>

#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/io-internal.h"
#include "block/io/io-ops-internal.h"

/* Waits for the node's active flush to end, then becomes it; returns the generation to flush. */
static unsigned int bdrv_flush_begin(BlockDriverState *bs)
{
    YovaMutexGuard guard(&bs->reqs_lock);
    std::atomic_ref write_gen(bs->write_gen);
    unsigned int gen =
        std::atomic_ref(bs->fua_writes).load() ? write_gen.fetch_add(1) + 1 : write_gen.load();

    while (bs->active_flush_req) {
        yova_co_queue_wait(&bs->flush_queue, &bs->reqs_lock);
    }
    bs->active_flush_req = true;
    return gen;
}

static void bdrv_flush_end(BlockDriverState *bs, unsigned int gen, int ret)
{
    YovaMutexGuard guard(&bs->reqs_lock);

    if (ret == 0) {
        bs->flushed_gen = gen;
    }
    bs->active_flush_req = false;
    yova_co_enter_next(&bs->flush_queue, &bs->reqs_lock);
}

/* The driver's flush to disk: the coroutine slot, else the callback slot, else nothing to do. */
static int bdrv_co_flush_driver_to_disk(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;

    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_co_flush_to_disk) {
        return drv->bdrv_co_flush_to_disk(bs);
    }
    if (drv->bdrv_aio_flush) {
        BdrvAioCompletion done = {yova_coroutine_self(), -EINPROGRESS};
        if (!drv->bdrv_aio_flush(bs, bdrv_co_io_em_complete, &done)) {
            return -EIO;
        }
        yova_coroutine_yield();
        return done.ret;
    }
    return 0;
}

/* Children the node may write through carry data that must be made stable too. */
static int bdrv_co_flush_children(BlockDriverState *bs)
{
    BdrvChild *c;
    int ret = 0;

    YLIST_FOREACH (c, &bs->children, next) {
        if (c->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) {
            int child_ret = bdrv_co_flush(c->bs);
            if (!ret) {
                ret = child_ret;
            }
        }
    }
    return ret;
}

/* The flush proper, with the node's flush slot held. */
static int bdrv_co_do_flush(BlockDriverState *bs, unsigned int gen)
{
    BlockDriver *drv = bs->drv;
    int ret;

    if (drv->bdrv_co_flush) {
        return drv->bdrv_co_flush(bs);
    }

    BdrvChild *primary = bdrv_primary_child(bs);
    bdrv_co_debug_event(primary ? primary->bs : NULL, BLKDBG_FLUSH_TO_OS);
    if (drv->bdrv_co_flush_to_os) {
        ret = drv->bdrv_co_flush_to_os(bs);
        if (ret < 0) {
            return ret;
        }
    }

    bool written;
    {
        YovaMutexGuard guard(&bs->reqs_lock);
        written = bs->flushed_gen != gen;
    }
    if (!(bs->open_flags & BDRV_O_CACHE_NO_FLUSH) && written) {
        bdrv_co_debug_event(primary ? primary->bs : NULL, BLKDBG_FLUSH_TO_DISK);
        ret = bdrv_co_flush_driver_to_disk(bs);
        if (ret < 0) {
            return ret;
        }
    }
    return bdrv_co_flush_children(bs);
}

int bdrv_co_flush(BlockDriverState *bs)
{
    BdrvInFlightGuard in_flight(bs);

    assert_bdrv_graph_readable();
    if (!bdrv_co_is_inserted(bs) || bdrv_is_read_only(bs) || bdrv_is_sg(bs)) {
        return 0;
    }
    unsigned int gen = bdrv_flush_begin(bs);
    int ret = bdrv_co_do_flush(bs, gen);
    bdrv_flush_end(bs, gen, ret);
    return ret;
}

void bdrv_fua_write_begin(BlockDriverState *bs)
{
    std::atomic_ref(bs->fua_writes).fetch_add(1);
}

void bdrv_fua_write_end(BlockDriverState *bs)
{
    unsigned int before = std::atomic_ref(bs->fua_writes).fetch_sub(1);
    assert(before > 0);
}

int bdrv_flush_all(void)
{
    BdrvNextIterator it;
    int result = 0;

    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        int ret = bdrv_flush(bs);
        if (ret < 0 && !result) {
            result = ret;
        }
    }
    return result;
}
