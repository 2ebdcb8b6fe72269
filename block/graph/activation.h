/*
 * Activation of block nodes: an inactive node (BDRV_O_INACTIVE) holds
 * looser permissions, its parents may not write, and its driver has
 * written back or dropped what it caches. Activation goes children first,
 * inactivation leaves a node active while any parent node is active, so
 * that a node with an active parent node is always active itself.
 *
 * Main thread, outside coroutines, without the graph lock held (the
 * functions take the main-loop read section themselves), except
 * bdrv_co_invalidate_cache, a coroutine with the graph read lock held.
 * bdrv_inactivate needs every node involved drained by the caller;
 * bdrv_inactivate_all drains all nodes itself.
 */
#ifndef BLOCK_ACTIVATION_H
#define BLOCK_ACTIVATION_H

#include "block/graph/block.h"

/* Activates bs and everything below it: 0 or a negative errno. */
int bdrv_activate(BlockDriverState *bs, Error **errp);
/* Activates every top-level node, stopping at the first failure. */
void bdrv_activate_all(Error **errp);

/* Lets an active node's driver drop its cached metadata: 0, or -EINVAL with its error. */
int bdrv_co_invalidate_cache(BlockDriverState *bs, Error **errp);

/* Inactivates bs and the nodes below it whose parent nodes are all inactive. */
int bdrv_inactivate(BlockDriverState *bs, Error **errp);
/* Inactivates every top-level node without parent nodes: 0 or the first negative errno. */
int bdrv_inactivate_all(void);

/* Whether some parent of bs is a node (with only_active, an active one). */
bool bdrv_has_bds_parent(BlockDriverState *bs, bool only_active);

#endif
