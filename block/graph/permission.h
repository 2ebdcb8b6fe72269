/*
 * Permissions of the block graph: what a parent holds on a node and what it
 * lets other parents of that node hold. The masks live only on the edges; a
 * node's cumulative masks are derived from its parent edges when needed, and
 * a refresh walks the graph top-down so that each driver derives the masks
 * of its own child edges. Every change is recorded in a Transaction: drivers
 * only check new masks during the refresh and apply them at the commit.
 *
 * Main thread only; callers that change edges hold the graph write lock.
 */
#ifndef BLOCK_PERMISSION_H
#define BLOCK_PERMISSION_H

#include <glib.h>
#include <stdint.h>

#include "block/graph/block.h"

enum : uint64_t {
    BLK_PERM_READ_CONSISTENT = 0x1,
    BLK_PERM_WRITE = 0x2,
    BLK_PERM_WRITE_UNCHANGED = 0x4,
    BLK_PERM_RESIZE = 0x8,
    BLK_PERM_MASK_ALL = 0xf,
};

/* OR of perm and AND of shared_perm over the node's parent edges (0 and 0xf without any). */
void bdrv_get_cumulative_perm(BlockDriverState *bs, uint64_t *perm, uint64_t *shared_perm);

/* The names of the set bits in bit order, joined by ", "; a new string. */
char *bdrv_perm_names(uint64_t perm);

uint64_t bdrv_yapi_perm_to_blk_perm(BlockPermission yapi_perm);

/* Read-write and not inactive. */
bool bdrv_is_writable(BlockDriverState *bs);

/*
 * Refreshes bs and every node below it. With tran the caller commits or
 * aborts; without, a failure is undone before returning.
 */
int bdrv_refresh_perms(BlockDriverState *bs, Transaction *tran, Error **errp);

/* Refreshes every node below any node of list (a GSList of nodes), as after queue's reopen. */
int bdrv_list_refresh_perms(GSList *list, BlockReopenQueue *queue, Transaction *tran,
                            Error **errp);

/*
 * Sets the edge's masks and refreshes below. A failure is reported only
 * when the request asked for more than the edge had (a new permission or
 * less sharing); a request that only gives permissions up returns 0 even
 * then, and the edge keeps its old masks.
 */
int bdrv_child_try_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Error **errp);

/* Recomputes the edge's masks from its parent node's cumulative masks and applies them. */
int bdrv_child_refresh_perms(BlockDriverState *bs, BdrvChild *c, Error **errp);

/* The bdrv_child_perm slot of format and filter drivers: masks by child role. */
void bdrv_default_perms(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                        BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                        uint64_t *nperm, uint64_t *nshared);

/* Asks bs's driver for a child's masks; a force-share child node is shared fully. */
void bdrv_child_perm(BlockDriverState *bs, BlockDriverState *child_bs, BdrvChild *c,
                     BdrvChildRole role, BlockReopenQueue *reopen_queue, uint64_t parent_perm,
                     uint64_t parent_shared, uint64_t *nperm, uint64_t *nshared);

/* Sets the edge's masks as an action of tran; abort restores them. */
void bdrv_child_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Transaction *tran);

#endif
