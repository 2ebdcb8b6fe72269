/*
 * Reopening nodes that are open: new options and open flags (read-only
 * and back, cache modes, discard and detect-zeroes, driver options) and
 * new backing or file children, without closing the nodes.
 *
 * A reopen queue holds the named nodes and, recursively, the children
 * that inherited their options from them, each with the options it will
 * have. From the first bdrv_reopen_queue call until the queue is freed
 * every node is drained. The queue is applied as one unit: every node is
 * flushed and prepared, permissions are refreshed, then every node commits
 * or every node is rolled back. Main thread only, never from a coroutine.
 */
#ifndef BLOCK_REOPEN_H
#define BLOCK_REOPEN_H

#include "block/graph/block.h"

/*
 * Adds bs and its inheriting children with options (consumed; null: none)
 * to queue (null: a new one, which begins a drained section over all
 * nodes). With keep_old_opts every option not given keeps its value. A
 * node queued again keeps one entry, the later options winning.
 */
BlockReopenQueue *bdrv_reopen_queue(BlockReopenQueue *queue, BlockDriverState *bs,
                                    YDict *options, bool keep_old_opts);
/* Frees the queue (null: nothing) and ends its drained section. */
void bdrv_reopen_queue_free(BlockReopenQueue *queue);
/* Applies queue (not null) all or nothing and frees it: 0 or a negative errno. */
int bdrv_reopen_multiple(BlockReopenQueue *queue, Error **errp);
/* Reopens bs (and its inheriting children) with opts (consumed). */
int bdrv_reopen(BlockDriverState *bs, YDict *opts, bool keep_old_opts, Error **errp);
/* Only "read-only" changes; every other option keeps its value. */
int bdrv_reopen_set_read_only(BlockDriverState *bs, bool read_only, Error **errp);

#endif
