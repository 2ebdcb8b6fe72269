/*
 * Activation and inactivation of block nodes (see block/graph/activation.h).
 *
 * Inactivation runs in two passes over the subtree of a top node: first
 * every driver writes back or drops its caches, then the flags and
 * permissions change. Drivers may still need their children's permissions
 * while they write back, so no permission is given up before every driver
 * below has run.
 *
 * A failed activation leaves the failing node inactive again but keeps the
 * wider permissions it already took; activating again retries.
 */
#include "block/graph/activation.h"

#include <errno.h>

#include "block/graph/activation-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io.h"

bool bdrv_has_bds_parent(BlockDriverState *bs, bool only_active)
{
    BdrvChild *parent;

    YLIST_FOREACH (parent, &bs->parents, next_parent) {
        if (parent->klass->parent_is_bds) {
            BlockDriverState *parent_bs = static_cast<BlockDriverState *>(parent->opaque);
            if (!only_active || !(parent_bs->open_flags & BDRV_O_INACTIVE)) {
                return true;
            }
        }
    }
    return false;
}

/* ---- Activation ---- */

int bdrv_co_invalidate_cache(BlockDriverState *bs, Error **errp)
{
    assert_bdrv_graph_readable();
    assert(!(bs->open_flags & BDRV_O_INACTIVE));

    BlockDriver *drv = bs->drv;
    if (drv && drv->bdrv_co_invalidate_cache) {
        Error *local_err = NULL;
        drv->bdrv_co_invalidate_cache(bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
    }
    return 0;
}

/* Clears the inactive flag and makes the node usable again; on failure the flag is back. */
static int bdrv_activate_self(BlockDriverState *bs, Error **errp)
{
    bs->open_flags &= ~BDRV_O_INACTIVE;
    int ret = bdrv_refresh_perms(bs, NULL, errp);
    if (ret < 0) {
        bs->open_flags |= BDRV_O_INACTIVE;
        return ret;
    }
    ret = bdrv_invalidate_cache(bs, errp);
    if (ret < 0) {
        bs->open_flags |= BDRV_O_INACTIVE;
        return ret;
    }
    /* Bitmaps an inactive node must not store may be stored again. */
    for (BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_first(bs); bm;
         bm = bdrv_dirty_bitmap_next(bm)) {
        bdrv_dirty_bitmap_skip_store(bm, false);
    }
    ret = bdrv_refresh_total_sectors(bs, bs->total_sectors);
    if (ret < 0) {
        bs->open_flags |= BDRV_O_INACTIVE;
        error_setg_errno(errp, -ret, ACTIVATION_MSG_REFRESH_SECTORS);
        return ret;
    }
    return 0;
}

int bdrv_activate(BlockDriverState *bs, Error **errp)
{
    BdrvChild *child, *parent;

    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    YLIST_FOREACH (child, &bs->children, next) {
        Error *local_err = NULL;
        bdrv_activate(child->bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -EINVAL;
        }
    }
    if (bs->open_flags & BDRV_O_INACTIVE) {
        int ret = bdrv_activate_self(bs, errp);
        if (ret < 0) {
            return ret;
        }
    }
    /* An active node lets its parents take their permissions back (already active ones too). */
    YLIST_FOREACH (parent, &bs->parents, next_parent) {
        if (parent->klass->activate) {
            Error *local_err = NULL;
            parent->klass->activate(parent, &local_err);
            if (local_err) {
                bs->open_flags |= BDRV_O_INACTIVE;
                error_propagate(errp, local_err);
                return -EINVAL;
            }
        }
    }
    return 0;
}

void bdrv_activate_all(Error **errp)
{
    BdrvNextIterator it;

    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        if (bdrv_activate(bs, errp) < 0) {
            bdrv_next_cleanup(&it);
            return;
        }
    }
}

/* ---- Inactivation ---- */

/* Pass 1: every driver of the subtree writes back or drops its caches. */
static int bdrv_inactivate_recurse(BlockDriverState *bs, bool top_level)
{
    BdrvChild *child;

    assert(bs->quiesce_counter > 0);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bs->open_flags & BDRV_O_INACTIVE) {
        /* Below an active node every node is active. */
        assert(top_level);
        return 0;
    }
    if (bs->drv->bdrv_inactivate) {
        int ret = bs->drv->bdrv_inactivate(bs);
        if (ret < 0) {
            return ret;
        }
    }
    YLIST_FOREACH (child, &bs->children, next) {
        int ret = bdrv_inactivate_recurse(child->bs, false);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

/* Pass 2: flags and permissions, a node only once its last active parent node is done. */
static int bdrv_inactivate_perms_recurse(BlockDriverState *bs, bool top_level)
{
    BdrvChild *child, *parent;

    assert(bs->quiesce_counter > 0);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bdrv_has_bds_parent(bs, true)) {
        return 0;
    }
    if (bs->open_flags & BDRV_O_INACTIVE) {
        assert(top_level);
        return 0;
    }
    YLIST_FOREACH (parent, &bs->parents, next_parent) {
        if (parent->klass->inactivate) {
            int ret = parent->klass->inactivate(parent);
            if (ret < 0) {
                return ret;
            }
        }
    }
    uint64_t cumulative_perms, cumulative_shared_perms;
    bdrv_get_cumulative_perm(bs, &cumulative_perms, &cumulative_shared_perms);
    if (cumulative_perms & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) {
        /* A parent that cannot give up writing keeps the node active. */
        return -EPERM;
    }
    bs->open_flags |= BDRV_O_INACTIVE;
    /* Giving permissions up does not fail in a way that could be undone here. */
    bdrv_refresh_perms(bs, NULL, NULL);
    YLIST_FOREACH (child, &bs->children, next) {
        int ret = bdrv_inactivate_perms_recurse(child->bs, false);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int bdrv_inactivate(BlockDriverState *bs, Error **errp)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (bdrv_has_bds_parent(bs, true)) {
        error_setg(errp, ACTIVATION_MSG_ACTIVE_PARENT);
        return -EPERM;
    }
    int ret = bdrv_inactivate_recurse(bs, true);
    if (ret < 0) {
        error_setg_errno(errp, -ret, ACTIVATION_MSG_CHILDREN_FAILED);
        return ret;
    }
    ret = bdrv_inactivate_perms_recurse(bs, true);
    if (ret < 0) {
        error_setg_errno(errp, -ret, ACTIVATION_MSG_PERMS_FAILED);
        return ret;
    }
    return 0;
}

static int bdrv_inactivate_top_nodes(void)
{
    BdrvNextIterator it;

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        /* A node below another node is handled with the top of its graph. */
        if (bdrv_has_bds_parent(bs, false)) {
            continue;
        }
        int ret = bdrv_inactivate_recurse(bs, true);
        if (ret >= 0) {
            ret = bdrv_inactivate_perms_recurse(bs, true);
        }
        if (ret < 0) {
            bdrv_next_cleanup(&it);
            return ret;
        }
    }
    return 0;
}

int bdrv_inactivate_all(void)
{
    GLOBAL_STATE_CODE();
    bdrv_drain_all_begin();
    int ret = bdrv_inactivate_top_nodes();
    bdrv_drain_all_end();
    return ret;
}
