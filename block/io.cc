/*
 * Drained sections and flush of block nodes, so far in the form the graph
 * core needs: sections quiesce parents and tell the driver, but a polling
 * begin only checks that nothing is in flight (no request path exists that
 * could put anything there), and a flush only checks that the driver has
 * nothing to flush and that no child edge may write.
 */
#include "block/io.h"

#include <limits.h>

#include <atomic>

#include "block/graph-lock.h"
#include "block/permission.h"

int bdrv_drain_all_count;

void bdrv_parent_drained_begin_single(BdrvChild *c)
{
    GLOBAL_STATE_CODE();
    assert(!c->quiesced_parent);
    c->quiesced_parent = true;
    if (c->klass->drained_begin) {
        c->klass->drained_begin(c);
    }
}

void bdrv_parent_drained_end_single(BdrvChild *c)
{
    GLOBAL_STATE_CODE();
    assert(c->quiesced_parent);
    c->quiesced_parent = false;
    if (c->klass->drained_end) {
        c->klass->drained_end(c);
    }
}

/* Whether a parent other than ignore (and than node parents, if asked) or the node is busy. */
static bool bdrv_drain_poll(BlockDriverState *bs, BdrvChild *ignore, bool skip_node_parents)
{
    bool busy = false;
    BdrvChild *c;

    GLOBAL_STATE_CODE();
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        if (c == ignore || (skip_node_parents && c->klass->parent_is_bds)) {
            continue;
        }
        if (c->klass->drained_poll) {
            busy |= c->klass->drained_poll(c);
        }
    }
    return busy || std::atomic_ref(bs->in_flight).load() != 0;
}

static void bdrv_do_drained_begin(BlockDriverState *bs, BdrvChild *parent, bool poll)
{
    GLOBAL_STATE_CODE();
    if (bs->quiesce_counter++ == 0) {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        BdrvChild *c;

        YLIST_FOREACH (c, &bs->parents, next_parent) {
            if (c != parent) {
                bdrv_parent_drained_begin_single(c);
            }
        }
        if (bs->drv && bs->drv->bdrv_drain_begin) {
            bs->drv->bdrv_drain_begin(bs);
        }
    }
    if (poll) {
        /* Nothing can be in flight yet, so there is nothing to wait for. */
        assert(!bdrv_drain_poll(bs, parent, false));
    }
}

static void bdrv_do_drained_end(BlockDriverState *bs, BdrvChild *parent)
{
    GLOBAL_STATE_CODE();
    assert(bs->quiesce_counter > 0);
    if (--bs->quiesce_counter == 0) {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        BdrvChild *c;

        if (bs->drv && bs->drv->bdrv_drain_end) {
            bs->drv->bdrv_drain_end(bs);
        }
        YLIST_FOREACH (c, &bs->parents, next_parent) {
            if (c != parent) {
                bdrv_parent_drained_end_single(c);
            }
        }
    }
}

void bdrv_do_drained_begin_quiesce(BlockDriverState *bs, BdrvChild *parent)
{
    bdrv_do_drained_begin(bs, parent, false);
}

void bdrv_drained_begin(BlockDriverState *bs)
{
    bdrv_do_drained_begin(bs, NULL, true);
}

void bdrv_drained_end(BlockDriverState *bs)
{
    bdrv_do_drained_end(bs, NULL);
}

void bdrv_drain(BlockDriverState *bs)
{
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

void bdrv_drain_all_begin_nopoll(void)
{
    GLOBAL_STATE_CODE();
    assert(bdrv_drain_all_count < INT_MAX);
    bdrv_drain_all_count++;
    for (BlockDriverState *bs = bdrv_next_all_states(NULL); bs; bs = bdrv_next_all_states(bs)) {
        bdrv_do_drained_begin(bs, NULL, false);
    }
}

void bdrv_drain_all_begin(void)
{
    bdrv_drain_all_begin_nopoll();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    for (BlockDriverState *bs = bdrv_next_all_states(NULL); bs; bs = bdrv_next_all_states(bs)) {
        assert(!bdrv_drain_poll(bs, NULL, true));
    }
}

void bdrv_drain_all_end(void)
{
    GLOBAL_STATE_CODE();
    for (BlockDriverState *bs = bdrv_next_all_states(NULL); bs; bs = bdrv_next_all_states(bs)) {
        bdrv_do_drained_end(bs, NULL);
    }
    assert(bdrv_drain_all_count > 0);
    bdrv_drain_all_count--;
}

void bdrv_drain_all_end_quiesce(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    assert(bs->quiesce_counter > 0);
    assert(bs->refcnt == 0);
    while (bs->quiesce_counter) {
        bdrv_do_drained_end(bs, NULL);
    }
}

int bdrv_flush(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;
    BdrvChild *c;

    GLOBAL_STATE_CODE();
    if (!drv || !(bs->open_flags & BDRV_O_RDWR) || bs->sg) {
        return 0;
    }
    assert(!drv->bdrv_co_flush && !drv->bdrv_co_flush_to_os && !drv->bdrv_co_flush_to_disk &&
           !drv->bdrv_aio_flush);
    YLIST_FOREACH (c, &bs->children, next) {
        assert(!(c->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)));
    }
    YovaMutexGuard guard(&bs->reqs_lock);
    bs->flushed_gen = std::atomic_ref(bs->write_gen).load();
    return 0;
}
