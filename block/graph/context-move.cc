/*
 * Moving nodes between AioContexts. A node and everything connected to it
 * (parents through their classes, children through their edges) share one
 * context, so a move visits the whole connected part of the graph: each
 * edge once, tracked in a visited set. The visit only records one
 * set-context action per node; contexts change when the transaction
 * commits, so a refusal anywhere leaves every node where it was.
 *
 * Main thread only. The nodes must be drained while they move, so no
 * request runs in the old context once the new one takes over. A node's
 * notifier list may lose entries from inside its own callbacks: such
 * entries are only marked while the list is walked, and the walk frees them.
 */
#include <errno.h>

#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/io/io.h"
#include "util/async/main-loop.h"
#include "util/transactions.h"

/* ---- Notifiers ---- */

void bdrv_add_aio_context_notifier(BlockDriverState *bs,
                                   void (*attached_aio_context)(AioContext *, void *),
                                   void (*detach_aio_context)(void *), void *opaque)
{
    BdrvAioNotifier *ban = g_new(BdrvAioNotifier, 1);

    *ban = {};
    ban->attached_aio_context = attached_aio_context;
    ban->detach_aio_context = detach_aio_context;
    ban->opaque = opaque;
    YLIST_INSERT_HEAD(&bs->aio_notifiers, ban, list);
}

void bdrv_remove_aio_context_notifier(BlockDriverState *bs,
                                      void (*attached_aio_context)(AioContext *, void *),
                                      void (*detach_aio_context)(void *), void *opaque)
{
    BdrvAioNotifier *ban;

    YLIST_FOREACH (ban, &bs->aio_notifiers, list) {
        if (ban->attached_aio_context == attached_aio_context &&
            ban->detach_aio_context == detach_aio_context && ban->opaque == opaque &&
            !ban->deleted) {
            if (bs->walking_aio_notifiers) {
                ban->deleted = true;
            } else {
                YLIST_REMOVE(ban, list);
                g_free(ban);
            }
            return;
        }
    }
    g_assert_not_reached();
}

/* Calls one callback of every live notifier, freeing those removed meanwhile. */
template <typename Call>
static void bdrv_walk_aio_notifiers(BlockDriverState *bs, Call call)
{
    BdrvAioNotifier *ban, *next;

    assert(!bs->walking_aio_notifiers);
    bs->walking_aio_notifiers = true;
    YLIST_FOREACH_SAFE (ban, &bs->aio_notifiers, list, next) {
        if (ban->deleted) {
            YLIST_REMOVE(ban, list);
            g_free(ban);
        } else {
            call(ban);
        }
    }
    bs->walking_aio_notifiers = false;
}

/* ---- The set-context action ---- */

struct BdrvStateSetAioContext {
    AioContext *new_ctx;
    BlockDriverState *bs;
};

static void bdrv_detach_aio_context(BlockDriverState *bs)
{
    bdrv_walk_aio_notifiers(bs,
                            [](BdrvAioNotifier *ban) { ban->detach_aio_context(ban->opaque); });
    if (bs->drv && bs->drv->bdrv_detach_aio_context) {
        bs->drv->bdrv_detach_aio_context(bs);
    }
    bs->aio_context = nullptr;
}

static void bdrv_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    bs->aio_context = new_context;
    if (bs->drv && bs->drv->bdrv_attach_aio_context) {
        bs->drv->bdrv_attach_aio_context(bs, new_context);
    }
    bdrv_walk_aio_notifiers(bs, [new_context](BdrvAioNotifier *ban) {
        ban->attached_aio_context(new_context, ban->opaque);
    });
}

static void bdrv_set_aio_context_commit(void *opaque)
{
    BdrvStateSetAioContext *state = static_cast<BdrvStateSetAioContext *>(opaque);

    GLOBAL_STATE_CODE();
    bdrv_detach_aio_context(state->bs);
    bdrv_attach_aio_context(state->bs, state->new_ctx);
}

static const TransactionActionDrv bdrv_set_aio_context_drv = {
    .abort = nullptr,
    .commit = bdrv_set_aio_context_commit,
    .clean = g_free,
};

/* ---- The visit ---- */

bool bdrv_child_change_aio_context(BdrvChild *c, AioContext *ctx, GHashTable *visited,
                                   Transaction *tran, Error **errp)
{
    GLOBAL_STATE_CODE();
    if (g_hash_table_contains(visited, c)) {
        return true;
    }
    g_hash_table_add(visited, c);
    return bdrv_change_aio_context(c->bs, ctx, visited, tran, errp);
}

bool bdrv_change_aio_context(BlockDriverState *bs, AioContext *ctx, GHashTable *visited,
                             Transaction *tran, Error **errp)
{
    BdrvChild *c;

    GLOBAL_STATE_CODE();
    if (bdrv_get_aio_context(bs) == ctx) {
        return true;
    }

    YLIST_FOREACH (c, &bs->parents, next_parent) {
        if (g_hash_table_contains(visited, c)) {
            continue;
        }
        g_hash_table_add(visited, c);
        if (!c->klass->change_aio_ctx) {
            g_autofree char *user = c->klass->get_parent_desc(c);
            error_setg(errp, BLOCK_MSG_NO_CONTEXT_CHANGE, user);
            return false;
        }
        if (!c->klass->change_aio_ctx(c, ctx, visited, tran, errp)) {
            return false;
        }
    }
    YLIST_FOREACH (c, &bs->children, next) {
        if (!bdrv_child_change_aio_context(c, ctx, visited, tran, errp)) {
            return false;
        }
    }

    /* Requests of the old context must not run on once the new one owns the node. */
    assert(bs->quiesce_counter > 0);
    BdrvStateSetAioContext *state = g_new(BdrvStateSetAioContext, 1);
    *state = {ctx, bs};
    tran_add(tran, &bdrv_set_aio_context_drv, state);
    return true;
}

/* ---- Whole moves ---- */

static int bdrv_try_change_aio_context_common(BlockDriverState *bs, AioContext *ctx,
                                              BdrvChild *ignore_child, Error **errp)
{
    g_autoptr(GHashTable) visited = g_hash_table_new(nullptr, nullptr);
    Transaction *tran = tran_new();

    if (ignore_child) {
        g_hash_table_add(visited, ignore_child);
    }
    if (!bdrv_change_aio_context(bs, ctx, visited, tran, errp)) {
        tran_abort(tran);
        return -EPERM;
    }
    tran_commit(tran);
    return 0;
}

int bdrv_try_change_aio_context_locked(BlockDriverState *bs, AioContext *ctx,
                                       BdrvChild *ignore_child, Error **errp)
{
    GLOBAL_STATE_CODE();
    assert_bdrv_graph_writable();
    return bdrv_try_change_aio_context_common(bs, ctx, ignore_child, errp);
}

int bdrv_try_change_aio_context(BlockDriverState *bs, AioContext *ctx, BdrvChild *ignore_child,
                                Error **errp)
{
    GLOBAL_STATE_CODE();
    bdrv_drain_all_begin();
    bdrv_graph_rdlock_main_loop();
    int ret = bdrv_try_change_aio_context_common(bs, ctx, ignore_child, errp);
    bdrv_graph_rdunlock_main_loop();
    bdrv_drain_all_end();
    return ret;
}
