/*
 * Graph edits built from the elementary edge operations: replacing a node
 * by another for all its parents, dropping a filter, appending a node on
 * top, pointing one edge elsewhere, and the chain operations of jobs
 * (freezing, dropping intermediate images, rewriting backing names).
 *
 * Each edit records undoable actions in one Transaction and then refreshes
 * permissions; only the commit makes it final. Nodes whose parents change
 * are drained for the whole edit, so no request sees a half-moved graph,
 * and edges change only under the graph write lock. Main thread only,
 * except the coroutine functions.
 */
#include "block/graph/graph-edits.h"

#include <errno.h>

#include <deque>
#include <unordered_set>

#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/graph/reopen.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/jobs/job.h"
#include "util/async/main-loop.h"
#include "util/string-utils.h"
#include "util/transactions.h"
#include "yobject/ydict.h"

/* ---- Closing everything ---- */

void bdrv_close_all(void)
{
    GLOBAL_STATE_CODE();
    {
        JobLockGuard guard;
        assert(!job_next_locked(nullptr));
    }
    bdrv_drain_all_begin();
    bdrv_drain_all_end();
    blk_remove_all_bs();
    /* Detached nodes go from bottom halves: run them before checking that none is left. */
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    assert(YTAILQ_EMPTY(&all_bdrv_states));
}

/* ---- Moving parents ---- */

/*
 * Whether c may be pointed at to: not an edge that stays at its node, and
 * not one to reaches from below, which would close a loop.
 */
static bool bdrv_should_update_child(BdrvChild *c, BlockDriverState *to)
{
    if (c->klass->stay_at_node) {
        return false;
    }
    std::unordered_set<BlockDriverState *> visited = {to};
    std::deque<BlockDriverState *> queue = {to};
    while (!queue.empty()) {
        BlockDriverState *bs = queue.front();
        BdrvChild *child;

        queue.pop_front();
        YLIST_FOREACH (child, &bs->children, next) {
            if (child == c) {
                return false;
            }
            if (visited.insert(child->bs).second) {
                queue.push_back(child->bs);
            }
        }
    }
    return true;
}

static int bdrv_replace_node_noperm(BlockDriverState *from, BlockDriverState *to,
                                    bool auto_skip, Transaction *tran, Error **errp)
{
    BdrvChild *c, *next;

    GLOBAL_STATE_CODE();
    assert(from->quiesce_counter);
    assert(to->quiesce_counter);
    YLIST_FOREACH_SAFE (c, &from->parents, next_parent, next) {
        assert(c->bs == from);
        if (!bdrv_should_update_child(c, to)) {
            if (auto_skip) {
                continue;
            }
            error_setg(errp, BLOCK_MSG_SHOULD_NOT_CHANGE, c->name, from->node_name);
            return -EINVAL;
        }
        if (c->frozen) {
            error_setg(errp, BLOCK_MSG_CANNOT_CHANGE_LINK, c->name, from->node_name);
            return -EPERM;
        }
        bdrv_replace_child_tran(c, to, tran, false);
    }
    return 0;
}

/* Commits tran when ret succeeded, else aborts it; ret. */
static int bdrv_edit_finish(Transaction *tran, int ret)
{
    if (ret < 0) {
        tran_abort(tran);
    } else {
        tran_commit(tran);
    }
    return ret;
}

/* Refreshes the permissions of both nodes and everything below them, inside tran. */
static int bdrv_refresh_perms_pair(BlockDriverState *first, BlockDriverState *second,
                                   Transaction *tran, Error **errp)
{
    GSList *list = g_slist_prepend(g_slist_prepend(nullptr, second), first);
    int ret = bdrv_list_refresh_perms(list, nullptr, tran, errp);
    g_slist_free(list);
    return ret;
}

int bdrv_replace_node_common(BlockDriverState *from, BlockDriverState *to, bool auto_skip,
                             bool detach_subchain, Error **errp)
{
    BlockDriverState *to_cow_parent = nullptr;

    GLOBAL_STATE_CODE();
    assert_bdrv_graph_writable();
    assert(bdrv_get_aio_context(from) == bdrv_get_aio_context(to));
    if (detach_subchain) {
        assert(bdrv_chain_contains(from, to));
        assert(from != to);
        to_cow_parent = from;
        while (bdrv_filter_or_cow_bs(to_cow_parent) != to) {
            to_cow_parent = bdrv_filter_or_cow_bs(to_cow_parent);
        }
    }

    Transaction *tran = tran_new();
    int ret = bdrv_replace_node_noperm(from, to, auto_skip, tran, errp);
    if (ret == 0) {
        if (detach_subchain) {
            bdrv_remove_child(bdrv_filter_or_cow_child(to_cow_parent), tran);
        }
        ret = bdrv_refresh_perms_pair(from, to, tran, errp);
    }
    return bdrv_edit_finish(tran, ret);
}

int bdrv_replace_node(BlockDriverState *from, BlockDriverState *to, Error **errp)
{
    return bdrv_replace_node_common(from, to, true, false, errp);
}

int bdrv_drop_filter(BlockDriverState *bs, Error **errp)
{
    BlockDriverState *child_bs;

    GLOBAL_STATE_CODE();
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        child_bs = bdrv_filter_or_cow_bs(bs);
    }
    /*
     * Draining the child quiesces the filter above it too. Detaching the
     * filter's edge may drop the child's last reference, so hold one until
     * the drained section has ended.
     */
    bdrv_ref(child_bs);
    bdrv_drained_begin(child_bs);
    bdrv_graph_wrlock();
    int ret = bdrv_replace_node_common(bs, child_bs, true, true, errp);
    bdrv_graph_wrunlock();
    bdrv_drained_end(child_bs);
    bdrv_unref(child_bs);
    return ret;
}

int bdrv_append(BlockDriverState *bs_new, BlockDriverState *bs_top, Error **errp)
{
    BdrvChildRole role = bs_new->drv->is_filter ? BDRV_CHILD_FILTERED_PRIMARY : BDRV_CHILD_COW;
    Transaction *tran = tran_new();
    int ret = -EINVAL;

    GLOBAL_STATE_CODE();
    assert(!bs_new->backing);
    bdrv_graph_wrlock_drained();
    BdrvChild *child =
        bdrv_attach_child_noperm(bs_new, bs_top, "backing", &child_of_bds, role, tran, errp);
    if (child) {
        /* The new edge itself lies below bs_new: auto_skip leaves it on bs_top. */
        ret = bdrv_replace_node_noperm(bs_top, bs_new, true, tran, errp);
        if (ret == 0) {
            ret = bdrv_refresh_perms(bs_new, tran, errp);
        }
    }
    bdrv_edit_finish(tran, ret);
    bdrv_refresh_limits(bs_top, nullptr, nullptr);
    bdrv_graph_wrunlock();
    return ret;
}

BlockDriverState *bdrv_insert_node(BlockDriverState *bs, YDict *options, int flags,
                                   Error **errp)
{
    Error *local_err = nullptr;

    GLOBAL_STATE_CODE();
    g_autofree char *drvname = g_strdup(ydict_get_try_str(options, "driver"));
    if (!drvname) {
        error_setg(errp, BLOCK_MSG_DRIVER_NOT_SPECIFIED);
        ydict_unref(options);
        return nullptr;
    }
    BlockDriver *drv = bdrv_find_format(drvname);
    if (!drv) {
        error_setg(errp, BLOCK_MSG_UNKNOWN_DRIVER_COLON, drvname);
        ydict_unref(options);
        return nullptr;
    }
    g_autofree char *node_name = g_strdup(ydict_get_try_str(options, "node-name"));
    ydict_del(options, "driver");
    ydict_del(options, "node-name");
    AioContext *ctx = bdrv_get_aio_context(bs);
    BlockDriverState *new_node_bs =
        bdrv_new_open_driver_opts(drv, node_name, options, flags, &local_err);
    assert(bdrv_get_aio_context(bs) == ctx);
    if (!new_node_bs) {
        error_propagate_prepend(errp, local_err, BLOCK_MSG_COULD_NOT_CREATE_NODE);
        return nullptr;
    }

    bdrv_ref(bs);
    bdrv_drained_begin(bs);
    bdrv_drained_begin(new_node_bs);
    bdrv_graph_wrlock();
    int ret = bdrv_replace_node(bs, new_node_bs, &local_err);
    bdrv_graph_wrunlock();
    bdrv_drained_end(new_node_bs);
    bdrv_drained_end(bs);
    bdrv_unref(bs);
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, BLOCK_MSG_COULD_NOT_REPLACE_NODE);
        bdrv_unref(new_node_bs);
        return nullptr;
    }
    return new_node_bs;
}

/* ---- Pointing one edge elsewhere ---- */

struct BdrvReplaceResizeState {
    BlockDriverState *old_bs;
    BlockDriverState *new_bs;
};

static void bdrv_replace_resize_commit(void *opaque)
{
    BdrvReplaceResizeState *s = static_cast<BdrvReplaceResizeState *>(opaque);

    int64_t old_length = bdrv_getlength(s->old_bs);
    int64_t new_length = bdrv_getlength(s->new_bs);
    if (old_length < 0 || new_length < 0 || old_length == new_length) {
        return;
    }
    bdrv_parent_cb_resize(s->new_bs);
}

static const TransactionActionDrv bdrv_replace_resize_drv = {
    .abort = nullptr,
    .commit = bdrv_replace_resize_commit,
    .clean = g_free,
};

/* Keeps a node drained and referenced until the transaction is finished. */
static void bdrv_drained_clean(void *opaque)
{
    BlockDriverState *bs = static_cast<BlockDriverState *>(opaque);

    bdrv_drained_end(bs);
    bdrv_unref(bs);
}

static const TransactionActionDrv bdrv_drained_drv = {
    .abort = nullptr,
    .commit = nullptr,
    .clean = bdrv_drained_clean,
};

static void bdrv_drained_tran(BlockDriverState *bs, Transaction *tran)
{
    bdrv_ref(bs);
    bdrv_drained_begin(bs);
    tran_add(tran, &bdrv_drained_drv, bs);
}

int bdrv_replace_child_bs(BdrvChild *child, BlockDriverState *new_bs, Transaction *tran,
                          bool tran_nolock, Error **errp)
{
    BlockDriverState *old_bs = child->bs;

    GLOBAL_STATE_CODE();
    assert_bdrv_graph_writable();
    BdrvReplaceResizeState *resize = g_new(BdrvReplaceResizeState, 1);
    *resize = {old_bs, new_bs};
    tran_add(tran, &bdrv_replace_resize_drv, resize);

    bdrv_drained_tran(old_bs, tran);
    bdrv_drained_tran(new_bs, tran);
    bdrv_replace_child_tran(child, new_bs, tran, tran_nolock);
    return bdrv_refresh_perms_pair(new_bs, old_bs, tran, errp);
}

/* ---- Coroutine operations ---- */

int bdrv_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    assert_bdrv_graph_readable();
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_check) {
        return -ENOTSUP;
    }
    *res = {};
    return bs->drv->bdrv_co_check(bs, res, fix);
}

int bdrv_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                const char *backing_fmt, bool require)
{
    BlockDriver *drv = bs->drv;

    assert_bdrv_graph_readable();
    if (!drv) {
        return -ENOMEDIUM;
    }
    /* A format names how to read a file: without a file it means nothing. */
    if (backing_fmt && !backing_file) {
        return -EINVAL;
    }
    if (require && backing_file && !backing_fmt) {
        return -EINVAL;
    }
    if (!drv->bdrv_co_change_backing_file) {
        return -ENOTSUP;
    }
    int ret = drv->bdrv_co_change_backing_file(bs, backing_file, backing_fmt);
    if (ret == 0) {
        pstrcpy(bs->backing_file, sizeof(bs->backing_file), backing_file ? backing_file : "");
        pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file),
                backing_file ? backing_file : "");
        pstrcpy(bs->backing_format, sizeof(bs->backing_format), backing_fmt ? backing_fmt : "");
    }
    return ret;
}

/* ---- The backing name a node parent records ---- */

int bdrv_backing_update_filename(BdrvChild *c, BlockDriverState *base, const char *filename,
                                 bool backing_mask_protocol, Error **errp)
{
    BlockDriverState *parent = static_cast<BlockDriverState *>(c->opaque);
    bool read_only = bdrv_is_read_only(parent);
    const char *format_name = "";

    GLOBAL_STATE_CODE();
    if (!(c->role & BDRV_CHILD_COW)) {
        return 0;
    }
    if (read_only) {
        int ret = bdrv_reopen_set_read_only(parent, false, errp);
        if (ret < 0) {
            return ret;
        }
    }
    if (base->drv) {
        /* A masked protocol reads as plain data, which is what "raw" means. */
        format_name =
            backing_mask_protocol && base->drv->protocol_name ? "raw" : base->drv->format_name;
    }
    int ret = bdrv_change_backing_file(parent, filename, format_name, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, BLOCK_MSG_BACKING_LINK_FAILED);
    }
    if (read_only) {
        bdrv_reopen_set_read_only(parent, true, nullptr);
    }
    return ret;
}

/* ---- Freezing chains ---- */

/* The edges from bs down its chain to base, top first; base must lie in the chain. */
template <typename Visit>
static bool bdrv_chain_edges(BlockDriverState *bs, BlockDriverState *base, Visit visit)
{
    for (BlockDriverState *i = bs; i != base;) {
        BdrvChild *child = bdrv_filter_or_cow_child(i);
        assert(child);
        if (!visit(i, child)) {
            return false;
        }
        i = child->bs;
    }
    return true;
}

int bdrv_freeze_backing_chain(BlockDriverState *bs, BlockDriverState *base, Error **errp)
{
    GLOBAL_STATE_CODE();
    bool ok = bdrv_chain_edges(bs, base, [errp](BlockDriverState *upper, BdrvChild *child) {
        if (child->frozen) {
            error_setg(errp, BLOCK_MSG_CHAIN_FROZEN, child->name, upper->node_name,
                       child->bs->node_name);
            return false;
        }
        if (child->bs->never_freeze) {
            error_setg(errp, BLOCK_MSG_NEVER_FREEZE, child->name, child->bs->node_name);
            return false;
        }
        return true;
    });
    if (!ok) {
        return -EPERM;
    }
    bdrv_chain_edges(bs, base, [](BlockDriverState *, BdrvChild *child) {
        child->frozen = true;
        return true;
    });
    return 0;
}

void bdrv_unfreeze_backing_chain(BlockDriverState *bs, BlockDriverState *base)
{
    GLOBAL_STATE_CODE();
    bdrv_chain_edges(bs, base, [](BlockDriverState *, BdrvChild *child) {
        assert(child->frozen);
        child->frozen = false;
        return true;
    });
}

/* ---- Dropping intermediate images ---- */

/* Moves top's parents to base; the edges that moved, last parent first. */
static int bdrv_drop_intermediate_move(BlockDriverState *top, BlockDriverState *base,
                                       GSList **moved)
{
    Error *local_err = nullptr;
    BdrvChild *c;

    YLIST_FOREACH (c, &top->parents, next_parent) {
        *moved = g_slist_prepend(*moved, c);
    }
    if (bdrv_replace_node_common(top, base, false, false, &local_err) < 0) {
        error_report_err(local_err);
        return -EIO;
    }
    return 0;
}

static int bdrv_drop_intermediate_rename(GSList *moved, BlockDriverState *base,
                                         const char *backing_file_str,
                                         bool backing_mask_protocol)
{
    for (GSList *p = moved; p; p = p->next) {
        BdrvChild *c = static_cast<BdrvChild *>(p->data);
        Error *local_err = nullptr;

        if (!c->klass->update_filename) {
            continue;
        }
        int ret = c->klass->update_filename(c, base, backing_file_str, backing_mask_protocol,
                                            &local_err);
        if (ret < 0) {
            /* The rewrites before this one stay: each image is consistent on its own. */
            error_report_err(local_err);
            return ret;
        }
    }
    return 0;
}

int bdrv_drop_intermediate(BlockDriverState *top, BlockDriverState *base,
                           const char *backing_file_str, bool backing_mask_protocol)
{
    g_autoptr(GSList) moved = nullptr;
    int ret = -EIO;

    GLOBAL_STATE_CODE();
    bdrv_ref(top);
    bdrv_drained_begin(base);
    bdrv_graph_wrlock();
    if (!top->drv || !base->drv || !bdrv_chain_contains(top, base)) {
        bdrv_graph_wrunlock();
        goto out;
    }
    {
        BlockDriverState *explicit_top = bdrv_skip_implicit_filters(top);
        bool update_inherits_from = bdrv_inherits_from_recursive(base, explicit_top);

        if (!backing_file_str) {
            bdrv_refresh_filename(base);
            backing_file_str = base->filename;
        }
        ret = bdrv_drop_intermediate_move(top, base, &moved);
        bdrv_graph_wrunlock();
        if (ret == 0) {
            ret = bdrv_drop_intermediate_rename(moved, base, backing_file_str,
                                                backing_mask_protocol);
        }
        if (ret == 0 && update_inherits_from) {
            base->inherits_from = explicit_top->inherits_from;
        }
    }
out:
    bdrv_drained_end(base);
    bdrv_unref(top);
    return ret;
}

/* ---- Replace checks ---- */

bool bdrv_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace)
{
    GLOBAL_STATE_CODE();
    if (!bs || !bs->drv) {
        return false;
    }
    if (bs == to_replace) {
        return true;
    }
    if (bs->drv->bdrv_recurse_can_replace) {
        return bs->drv->bdrv_recurse_can_replace(bs, to_replace);
    }
    /* A filter shows its child's data unchanged, so its child decides. */
    if (bs->drv->is_filter) {
        return bdrv_recurse_can_replace(bdrv_filter_bs(bs), to_replace);
    }
    return false;
}

BlockDriverState *check_to_replace_node(BlockDriverState *parent_bs, const char *node_name,
                                        Error **errp)
{
    GLOBAL_STATE_CODE();
    BlockDriverState *to_replace_bs = bdrv_find_node(node_name);
    if (!to_replace_bs) {
        error_setg(errp, BLOCK_MSG_REPLACE_NOT_FOUND, node_name);
        return nullptr;
    }
    if (bdrv_op_is_blocked(to_replace_bs, BLOCK_OP_TYPE_REPLACE, errp)) {
        return nullptr;
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!bdrv_recurse_can_replace(parent_bs, to_replace_bs)) {
        error_setg(errp, BLOCK_MSG_ABRUPT_REPLACE, node_name, parent_bs->node_name);
        return nullptr;
    }
    return to_replace_bs;
}

/* ---- Visiting a node's context ---- */

AioContext *bdrv_co_enter(BlockDriverState *bs)
{
    AioContext *old_ctx = yova_coroutine_get_aio_context(yova_coroutine_self());

    /* Busy first: a context move drains the node, and must wait until we are back. */
    if (bs) {
        bdrv_inc_in_flight(bs);
    }
    aio_co_reschedule_self(bdrv_get_aio_context(bs));
    return old_ctx;
}

void bdrv_co_leave(BlockDriverState *bs, AioContext *old_ctx)
{
    aio_co_reschedule_self(old_ctx);
    if (bs) {
        bdrv_dec_in_flight(bs);
    }
}
