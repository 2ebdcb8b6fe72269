/*
 * Elementary edge operations of the block graph: pointing an edge at
 * another node (or at none), removing an edge inside a transaction, and
 * freeing an unlinked edge. A parent is quiesced through an edge exactly
 * while the edge points at a drained node, so linking and unlinking keep
 * quiesced_parent in step; undoing a removal relinks the edge as it was.
 */
#include "block.h"

#include "block/graph-lock.h"
#include "block/io.h"
#include "util/transactions.h"

void bdrv_replace_child_noperm(BdrvChild *child, BlockDriverState *new_bs)
{
    BlockDriverState *old_bs = child->bs;

    GLOBAL_STATE_CODE();
    assert_bdrv_graph_writable();
    assert(!child->frozen);
    /* Nothing may reach a new node through a parent that is not quiesced. */
    assert(!new_bs || child->quiesced_parent);
    assert(old_bs != new_bs);
    assert(!old_bs || !new_bs || bdrv_get_aio_context(old_bs) == bdrv_get_aio_context(new_bs));

    if (old_bs) {
        if (child->klass->detach) {
            child->klass->detach(child);
        }
        YLIST_REMOVE(child, next_parent);
    }
    child->bs = new_bs;
    if (new_bs) {
        YLIST_INSERT_HEAD(&new_bs->parents, child, next_parent);
        if (child->klass->attach) {
            child->klass->attach(child);
        }
    }
    if ((!new_bs || !new_bs->quiesce_counter) && child->quiesced_parent) {
        bdrv_parent_drained_end_single(child);
    }
}

void bdrv_child_free(BdrvChild *child)
{
    assert(!child->bs);
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    g_free(child->name);
    g_free(child);
}

/* ---- Replacing an edge's node as an undoable action ---- */

struct BdrvReplaceChildState {
    BdrvChild *child;
    BlockDriverState *old_bs;
};

static void bdrv_replace_child_commit(void *opaque)
{
    BdrvReplaceChildState *s = static_cast<BdrvReplaceChildState *>(opaque);

    GLOBAL_STATE_CODE();
    bdrv_schedule_unref(s->old_bs);
}

static void bdrv_replace_child_abort(void *opaque)
{
    BdrvReplaceChildState *s = static_cast<BdrvReplaceChildState *>(opaque);
    BlockDriverState *new_bs = s->child->bs;

    GLOBAL_STATE_CODE();
    assert_bdrv_graph_writable();
    /* Relinking needs the parent quiesced; a drained old node keeps it so. */
    if (!s->child->bs) {
        bdrv_parent_drained_begin_single(s->child);
        assert(!s->child->klass->drained_poll || !s->child->klass->drained_poll(s->child));
    }
    assert(s->child->quiesced_parent);
    bdrv_replace_child_noperm(s->child, s->old_bs);
    bdrv_unref(new_bs);
}

static const TransactionActionDrv bdrv_replace_child_drv = {
    .abort = bdrv_replace_child_abort,
    .commit = bdrv_replace_child_commit,
    .clean = g_free,
};

/*
 * Points child at new_bs (which gains a reference) as an action of tran:
 * the commit drops the old node's reference, the abort relinks the edge.
 */
static void bdrv_replace_child_tran(BdrvChild *child, BlockDriverState *new_bs,
                                    Transaction *tran)
{
    BdrvReplaceChildState *s = g_new(BdrvReplaceChildState, 1);

    *s = {child, child->bs};
    if (new_bs) {
        bdrv_ref(new_bs);
    }
    tran_add(tran, &bdrv_replace_child_drv, s);
    bdrv_replace_child_noperm(child, new_bs);
}

/* ---- Removing an edge ---- */

static void bdrv_remove_child_commit(void *opaque)
{
    GLOBAL_STATE_CODE();
    bdrv_child_free(static_cast<BdrvChild *>(opaque));
}

static const TransactionActionDrv bdrv_remove_child_drv = {
    .abort = nullptr,
    .commit = bdrv_remove_child_commit,
    .clean = nullptr,
};

void bdrv_remove_child(BdrvChild *child, Transaction *tran)
{
    if (!child) {
        return;
    }
    if (child->bs) {
        assert(child->quiesced_parent);
        bdrv_replace_child_tran(child, nullptr, tran);
    }
    tran_add(tran, &bdrv_remove_child_drv, child);
}
