/*
 * Elementary edge operations of the block graph: attaching a new edge,
 * pointing an edge at another node (or at none), removing an edge inside a
 * transaction, detaching for good, and freeing an unlinked edge. A parent
 * is quiesced through an edge exactly while the edge points at a drained
 * node, so linking and unlinking keep quiesced_parent in step; undoing an
 * attach or a removal leaves the graph and both contexts as they were.
 *
 * Each edge linked to a node holds one reference to it. References that go
 * away inside a transaction are dropped from a main-context bottom half, so
 * a node outlives the change that detached it.
 */
#include "block/graph/block.h"

#include <errno.h>

#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/io.h"
#include "util/async/main-loop.h"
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

static void bdrv_replace_child_abort_nolock(void *opaque)
{
    bdrv_graph_wrlock();
    bdrv_replace_child_abort(opaque);
    bdrv_graph_wrunlock();
}

static const TransactionActionDrv bdrv_replace_child_drv = {
    .abort = bdrv_replace_child_abort,
    .commit = bdrv_replace_child_commit,
    .clean = g_free,
};

static const TransactionActionDrv bdrv_replace_child_drv_nolock = {
    .abort = bdrv_replace_child_abort_nolock,
    .commit = bdrv_replace_child_commit,
    .clean = g_free,
};

void bdrv_replace_child_tran(BdrvChild *child, BlockDriverState *new_bs, Transaction *tran,
                             bool tran_nolock)
{
    BdrvReplaceChildState *s = g_new(BdrvReplaceChildState, 1);

    *s = {child, child->bs};
    if (new_bs) {
        bdrv_ref(new_bs);
    }
    tran_add(tran, tran_nolock ? &bdrv_replace_child_drv_nolock : &bdrv_replace_child_drv, s);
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
        bdrv_replace_child_tran(child, nullptr, tran, false);
    }
    tran_add(tran, &bdrv_remove_child_drv, child);
}

/* ---- Attaching ---- */

struct BdrvAttachChildCommonState {
    BdrvChild *child;
    AioContext *old_parent_ctx;
    AioContext *old_child_ctx;
};

static void bdrv_attach_child_common_abort(void *opaque)
{
    BdrvAttachChildCommonState *s = static_cast<BdrvAttachChildCommonState *>(opaque);
    BlockDriverState *bs = s->child->bs;

    GLOBAL_STATE_CODE();
    assert_bdrv_graph_writable();
    bdrv_replace_child_noperm(s->child, nullptr);

    if (bdrv_get_aio_context(bs) != s->old_child_ctx) {
        bdrv_try_change_aio_context_locked(bs, s->old_child_ctx, nullptr, &error_abort);
    }
    if (bdrv_child_get_parent_aio_context(s->child) != s->old_parent_ctx) {
        g_autoptr(GHashTable) visited = g_hash_table_new(nullptr, nullptr);
        Transaction *tran = tran_new();

        /* The parent was moved by its own class, which must take it back. */
        g_hash_table_add(visited, s->child);
        bool ok = s->child->klass->change_aio_ctx(s->child, s->old_parent_ctx, visited, tran,
                                                  nullptr);
        assert(ok);
        tran_commit(tran);
    }

    bdrv_schedule_unref(bs);
    bdrv_child_free(s->child);
}

static const TransactionActionDrv bdrv_attach_child_common_drv = {
    .abort = bdrv_attach_child_common_abort,
    .commit = nullptr,
    .clean = g_free,
};

/*
 * Brings the parent of child (not linked yet) and child_bs into one
 * context: child_bs moves to the parent's, or else the parent's class
 * moves the parent to child_bs's. The first error when neither can.
 */
static bool bdrv_attach_child_align_contexts(BdrvChild *child, BlockDriverState *child_bs,
                                             Error **errp)
{
    AioContext *parent_ctx = bdrv_child_get_parent_aio_context(child);
    AioContext *child_ctx = bdrv_get_aio_context(child_bs);
    Error *local_err = nullptr;

    if (parent_ctx == child_ctx) {
        return true;
    }
    if (bdrv_try_change_aio_context_locked(child_bs, parent_ctx, nullptr, &local_err) == 0) {
        return true;
    }
    if (child->klass->change_aio_ctx) {
        g_autoptr(GHashTable) visited = g_hash_table_new(nullptr, nullptr);
        Transaction *tran = tran_new();

        g_hash_table_add(visited, child);
        if (child->klass->change_aio_ctx(child, child_ctx, visited, tran, nullptr)) {
            error_free(local_err);
            tran_commit(tran);
            return true;
        }
        tran_abort(tran);
    }
    error_propagate(errp, local_err);
    return false;
}

BdrvChild *bdrv_attach_child_common(BlockDriverState *child_bs, const char *child_name,
                                    const BdrvChildClass *child_class, BdrvChildRole child_role,
                                    uint64_t perm, uint64_t shared_perm, void *opaque,
                                    Transaction *tran, Error **errp)
{
    GLOBAL_STATE_CODE();
    assert_bdrv_graph_writable();

    if ((perm & ~BLK_PERM_READ_CONSISTENT) && bdrv_is_inactive(child_bs)) {
        g_autofree char *perm_names = bdrv_perm_names(perm & ~BLK_PERM_READ_CONSISTENT);
        error_setg(errp, BLOCK_MSG_PERM_INACTIVE, perm_names);
        return nullptr;
    }

    BdrvChild *child = g_new0(BdrvChild, 1);
    child->name = g_strdup(child_name);
    child->klass = child_class;
    child->role = child_role;
    child->opaque = opaque;
    child->perm = perm;
    child->shared_perm = shared_perm;

    AioContext *parent_ctx = bdrv_child_get_parent_aio_context(child);
    AioContext *child_ctx = bdrv_get_aio_context(child_bs);
    if (!bdrv_attach_child_align_contexts(child, child_bs, errp)) {
        bdrv_child_free(child);
        return nullptr;
    }

    bdrv_ref(child_bs);
    /* Nothing may pass through the edge before the parent has seen the node's drain state. */
    bdrv_parent_drained_begin_single(child);
    bdrv_replace_child_noperm(child, child_bs);

    BdrvAttachChildCommonState *s = g_new(BdrvAttachChildCommonState, 1);
    *s = {child, parent_ctx, child_ctx};
    tran_add(tran, &bdrv_attach_child_common_drv, s);
    return child;
}

BdrvChild *bdrv_attach_child_noperm(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                                    const char *child_name, const BdrvChildClass *child_class,
                                    BdrvChildRole child_role, Transaction *tran, Error **errp)
{
    uint64_t perm, shared_perm;

    GLOBAL_STATE_CODE();
    assert(parent_bs->drv);

    if (bdrv_recurse_has_child(child_bs, parent_bs)) {
        error_setg(errp, BLOCK_MSG_ATTACH_CYCLE, child_bs->node_name, child_name,
                   parent_bs->node_name);
        return nullptr;
    }
    if (bdrv_is_inactive(child_bs) && !bdrv_is_inactive(parent_bs)) {
        error_setg(errp, BLOCK_MSG_ATTACH_INACTIVE, child_bs->node_name, child_name,
                   parent_bs->node_name);
        return nullptr;
    }

    bdrv_get_cumulative_perm(parent_bs, &perm, &shared_perm);
    assert(parent_bs->drv->bdrv_child_perm);
    parent_bs->drv->bdrv_child_perm(parent_bs, nullptr, child_role, nullptr, perm, shared_perm,
                                    &perm, &shared_perm);
    if (child_bs->force_share) {
        shared_perm = BLK_PERM_MASK_ALL;
    }
    return bdrv_attach_child_common(child_bs, child_name, child_class, child_role, perm,
                                    shared_perm, parent_bs, tran, errp);
}

/* Commits tran when ret succeeded, else aborts it; ret. */
static int bdrv_tran_finish(Transaction *tran, int ret)
{
    if (ret < 0) {
        tran_abort(tran);
    } else {
        tran_commit(tran);
    }
    return ret;
}

BdrvChild *bdrv_root_attach_child(BlockDriverState *child_bs, const char *child_name,
                                  const BdrvChildClass *child_class, BdrvChildRole child_role,
                                  uint64_t perm, uint64_t shared_perm, void *opaque,
                                  Error **errp)
{
    Transaction *tran = tran_new();
    int ret = -EINVAL;

    GLOBAL_STATE_CODE();
    BdrvChild *child = bdrv_attach_child_common(child_bs, child_name, child_class, child_role,
                                                perm, shared_perm, opaque, tran, errp);
    if (child) {
        ret = bdrv_refresh_perms(child_bs, tran, errp);
    }
    bdrv_tran_finish(tran, ret);
    /* The edge holds a reference of its own; the caller's goes either way. */
    bdrv_schedule_unref(child_bs);
    return ret < 0 ? nullptr : child;
}

BdrvChild *bdrv_attach_child(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                             const char *child_name, const BdrvChildClass *child_class,
                             BdrvChildRole child_role, Error **errp)
{
    Transaction *tran = tran_new();
    int ret = -EINVAL;

    GLOBAL_STATE_CODE();
    BdrvChild *child = bdrv_attach_child_noperm(parent_bs, child_bs, child_name, child_class,
                                                child_role, tran, errp);
    if (child) {
        ret = bdrv_refresh_perms(parent_bs, tran, errp);
    }
    bdrv_tran_finish(tran, ret);
    bdrv_schedule_unref(child_bs);
    return ret < 0 ? nullptr : child;
}

/* ---- Detaching for good ---- */

struct BdrvSetInheritsFromState {
    BlockDriverState *bs;
    BlockDriverState *old_inherits_from;
};

static void bdrv_set_inherits_from_abort(void *opaque)
{
    BdrvSetInheritsFromState *s = static_cast<BdrvSetInheritsFromState *>(opaque);

    s->bs->inherits_from = s->old_inherits_from;
}

static const TransactionActionDrv bdrv_set_inherits_from_drv = {
    .abort = bdrv_set_inherits_from_abort,
    .commit = nullptr,
    .clean = g_free,
};

/* Sets bs->inherits_from, as an action of tran when there is one. */
static void bdrv_set_inherits_from(BlockDriverState *bs, BlockDriverState *new_inherits_from,
                                   Transaction *tran)
{
    if (tran) {
        BdrvSetInheritsFromState *s = g_new(BdrvSetInheritsFromState, 1);

        *s = {bs, bs->inherits_from};
        tran_add(tran, &bdrv_set_inherits_from_drv, s);
    }
    bs->inherits_from = new_inherits_from;
}

/*
 * Nodes below child that inherited their options from root stop doing so
 * once root no longer reaches them through another edge of its own.
 */
static void bdrv_unset_inherits_from(BlockDriverState *root, BdrvChild *child,
                                     Transaction *tran)
{
    BdrvChild *c;

    if (child->bs->inherits_from == root) {
        YLIST_FOREACH (c, &root->children, next) {
            if (c != child && c->bs == child->bs) {
                break;
            }
        }
        if (!c) {
            bdrv_set_inherits_from(child->bs, nullptr, tran);
        }
    }
    YLIST_FOREACH (c, &child->bs->children, next) {
        bdrv_unset_inherits_from(root, c, tran);
    }
}

void bdrv_root_unref_child(BdrvChild *child)
{
    BlockDriverState *child_bs = child->bs;

    GLOBAL_STATE_CODE();
    bdrv_replace_child_noperm(child, nullptr);
    bdrv_child_free(child);

    if (child_bs) {
        /*
         * Losing a parent only relaxes what the node must grant, and a node
         * left to itself belongs to the main context; neither can make the
         * detach fail, so their errors are dropped.
         */
        bdrv_refresh_perms(child_bs, nullptr, nullptr);
        bdrv_try_change_aio_context_locked(child_bs, yova_get_aio_context(), nullptr, nullptr);
        bdrv_schedule_unref(child_bs);
    }
}

void bdrv_unref_child(BlockDriverState *parent, BdrvChild *child)
{
    GLOBAL_STATE_CODE();
    if (!child) {
        return;
    }
    if (child->bs) {
        bdrv_unset_inherits_from(parent, child, nullptr);
    }
    bdrv_root_unref_child(child);
}

/* ---- The file and backing children ---- */

bool bdrv_inherits_from_recursive(BlockDriverState *child, BlockDriverState *parent)
{
    while (child && child != parent) {
        child = child->inherits_from;
    }
    return child != nullptr;
}

/* The role a new file or backing child of parent_bs gets; false with errp when none fits. */
static bool bdrv_file_or_backing_role(BlockDriverState *parent_bs, BdrvChild *old,
                                      bool is_backing, BdrvChildRole *role, Error **errp)
{
    if (parent_bs->drv->is_filter) {
        /* A filter has one child, the filtered one, whichever field holds it. */
        *role = BDRV_CHILD_FILTERED_PRIMARY;
    } else if (is_backing) {
        if (!parent_bs->drv->supports_backing) {
            error_setg(errp, BLOCK_MSG_NO_BACKING_SUPPORT, parent_bs->drv->format_name,
                       parent_bs->node_name);
            return false;
        }
        *role = BDRV_CHILD_COW;
    } else {
        if (!old) {
            error_setg(errp, BLOCK_MSG_FILE_CHILD_MISSING);
            return false;
        }
        *role = old->role;
    }
    return true;
}

int bdrv_set_file_or_backing_noperm(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                                    bool is_backing, Transaction *tran, Error **errp)
{
    bool update_inherits_from = bdrv_inherits_from_recursive(child_bs, parent_bs);
    BdrvChild *old = is_backing ? parent_bs->backing : parent_bs->file;
    BdrvChildRole role;

    GLOBAL_STATE_CODE();
    if (!parent_bs->drv) {
        /* Only a node whose driver went away on a fatal error lacks one. */
        error_setg(errp, BLOCK_MSG_NODE_CORRUPTED);
        return -EINVAL;
    }
    if (old && old->frozen) {
        error_setg(errp, BLOCK_MSG_FROZEN_LINK, old->name, parent_bs->node_name,
                   old->bs->node_name);
        return -EPERM;
    }
    if (!bdrv_file_or_backing_role(parent_bs, old, is_backing, &role, errp)) {
        return -EINVAL;
    }

    if (old) {
        assert(old->bs->quiesce_counter);
        bdrv_unset_inherits_from(parent_bs, old, tran);
        bdrv_remove_child(old, tran);
    }
    if (child_bs) {
        BdrvChild *child =
            bdrv_attach_child_noperm(parent_bs, child_bs, is_backing ? "backing" : "file",
                                     &child_of_bds, role, tran, errp);
        if (!child) {
            return -EINVAL;
        }
        if (update_inherits_from) {
            bdrv_set_inherits_from(child_bs, parent_bs, tran);
        }
    }

    /* The driver's own limits are valid already; only the merge with the child changes. */
    bdrv_refresh_limits(parent_bs, tran, nullptr);
    return 0;
}

int bdrv_set_backing_hd(BlockDriverState *bs, BlockDriverState *backing_hd, Error **errp)
{
    Transaction *tran = tran_new();

    GLOBAL_STATE_CODE();
    assert(bs->quiesce_counter > 0);
    if (bs->backing) {
        assert(bs->backing->bs->quiesce_counter > 0);
    }
    int ret = bdrv_set_file_or_backing_noperm(bs, backing_hd, true, tran, errp);
    if (ret >= 0) {
        ret = bdrv_refresh_perms(bs, tran, errp);
    }
    return bdrv_tran_finish(tran, ret);
}

/* ---- Further children ---- */

void bdrv_add_child(BlockDriverState *parent_bs, BlockDriverState *child_bs, Error **errp)
{
    GLOBAL_STATE_CODE();
    if (!parent_bs->drv || !parent_bs->drv->bdrv_add_child) {
        error_setg(errp, BLOCK_MSG_NO_ADD_CHILD, bdrv_get_device_or_node_name(parent_bs));
        return;
    }
    /* A zoned device takes writes only in order, which such a parent would not keep. */
    if (!parent_bs->drv->allows_zoned_child && child_bs->bl.zoned == BLK_Z_HM) {
        error_setg(errp, BLOCK_MSG_CHILD_KIND_REFUSED, BLOCK_MSG_ZONED,
                   BLOCK_MSG_NOT_ZONED_PARENT);
        return;
    }
    if (!YLIST_EMPTY(&child_bs->parents)) {
        error_setg(errp, BLOCK_MSG_HAS_PARENT, child_bs->node_name);
        return;
    }
    parent_bs->drv->bdrv_add_child(parent_bs, child_bs, errp);
}

void bdrv_del_child(BlockDriverState *parent_bs, BdrvChild *child, Error **errp)
{
    BdrvChild *c;

    GLOBAL_STATE_CODE();
    if (!parent_bs->drv || !parent_bs->drv->bdrv_del_child) {
        error_setg(errp, BLOCK_MSG_NO_DEL_CHILD, bdrv_get_device_or_node_name(parent_bs));
        return;
    }
    YLIST_FOREACH (c, &parent_bs->children, next) {
        if (c == child) {
            break;
        }
    }
    if (!c) {
        error_setg(errp, BLOCK_MSG_NO_SUCH_CHILD, bdrv_get_device_or_node_name(parent_bs),
                   bdrv_get_device_or_node_name(child->bs));
        return;
    }
    parent_bs->drv->bdrv_del_child(parent_bs, child, errp);
}
