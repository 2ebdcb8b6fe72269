/*
 * Edits of a running block graph and questions about backing chains:
 * closing everything, moving the parents of one node over to another,
 * dropping a filter, putting a node on top of another, pointing one edge at
 * another node, freezing chains, dropping the intermediate images of a
 * chain, rewriting the backing file an image records, replace checks, and
 * a coroutine's visit to a node's context.
 *
 * Every structural edit is a set of undoable actions of one Transaction
 * followed by a permission refresh: when the refresh fails the transaction
 * is aborted and the graph, references and drained sections are as before.
 * Nodes that lose their last reference inside an edit go from a main-loop
 * bottom half. Main thread only, except the coroutine functions.
 */
#ifndef BLOCK_GRAPH_EDITS_H
#define BLOCK_GRAPH_EDITS_H

#include "block/graph/block.h"

/* Ends the block layer: no job may exist; every backend loses its root, and no node is left. */
void bdrv_close_all(void);

/*
 * Moves every parent of from that may move to to. An edge whose class stays
 * at its node, or one that to reaches from below (it would form a loop),
 * is skipped with auto_skip and an error without; a frozen edge is an error.
 * With detach_subchain, to lies below from in its chain and the edge above
 * to is removed as well. Graph write lock held; both nodes drained and in
 * one context.
 */
int bdrv_replace_node_common(BlockDriverState *from, BlockDriverState *to, bool auto_skip,
                             bool detach_subchain, Error **errp);
/* bdrv_replace_node_common with auto_skip and without detaching. */
int bdrv_replace_node(BlockDriverState *from, BlockDriverState *to, Error **errp);

/* Puts the filter's parents on its filtered child and removes the filter from the graph. */
int bdrv_drop_filter(BlockDriverState *bs, Error **errp);

/*
 * bs_new (without backing child) takes bs_top as "backing" child (the
 * filtered child of a filter) and every parent of bs_top that may move.
 */
int bdrv_append(BlockDriverState *bs_new, BlockDriverState *bs_top, Error **errp);

/*
 * A new node made from options (consumed: "driver", an optional
 * "node-name" and the driver's options) and flags, put above bs for all
 * bs's parents that may move. None with the reason, the new node released.
 */
BlockDriverState *bdrv_insert_node(BlockDriverState *bs, YDict *options, int flags,
                                   Error **errp);

/*
 * Points child at new_bs inside the caller's tran, then refreshes the
 * permissions of both nodes. Both nodes stay referenced and drained until
 * tran is finished; a commit tells new_bs's parents of a resize when the
 * lengths differ (it reads them, so tran is committed without the write
 * lock when a node may have variable length). With tran_nolock the abort
 * takes the graph write lock itself. Graph write lock held for the call.
 */
int bdrv_replace_child_bs(BdrvChild *child, BlockDriverState *new_bs, Transaction *tran,
                          bool tran_nolock, Error **errp);

/* Image check through the driver (res zeroed first). Coroutine, graph read lock held. */
int bdrv_co_check(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix);
/*
 * Records another backing file (none: no backing file) and format in the
 * image. A format without file name, or with require a file name without
 * format, is -EINVAL and reaches no driver. Coroutine, graph read lock held.
 */
int bdrv_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                const char *backing_fmt, bool require);

/*
 * Freezes every edge from bs down its chain to base (which must lie in it),
 * or none: -EPERM when an edge is frozen already or leads to a node that
 * must never be frozen.
 */
int bdrv_freeze_backing_chain(BlockDriverState *bs, BlockDriverState *base, Error **errp);
void bdrv_unfreeze_backing_chain(BlockDriverState *bs, BlockDriverState *base);

/*
 * After a commit into base: the parents of top move to base and rewrite
 * the backing file name they record (backing_file_str, or base's file
 * name); base takes over what explicit top inherited from. -EIO when the
 * nodes do not qualify or the move fails; a failing rewrite is reported as
 * an error line and returned, rewrites made before it stay.
 */
int bdrv_drop_intermediate(BlockDriverState *top, BlockDriverState *base,
                           const char *backing_file_str, bool backing_mask_protocol);

/* Whether replacing to_replace by bs would keep what the guest sees. Graph read lock held. */
bool bdrv_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace);
/* The node named node_name, when it may be replaced by parent_bs; else none with errp. */
BlockDriverState *check_to_replace_node(BlockDriverState *parent_bs, const char *node_name,
                                        Error **errp);

/*
 * Moves the calling coroutine into bs's context, keeping bs busy
 * (in_flight) while there, and back again: the context it came from.
 */
AioContext *bdrv_co_enter(BlockDriverState *bs);
void bdrv_co_leave(BlockDriverState *bs, AioContext *old_ctx);

#endif
