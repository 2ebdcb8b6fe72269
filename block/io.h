/*
 * The request path of block nodes, as far as the graph core relies on it:
 * drained sections (a node's quiesce counter and its parents' quiesced
 * edges), the drain-all count and the whole-node flush.
 *
 * Drained sections are begun and ended in the main thread outside
 * coroutines; quiesce_counter, quiesced_parent and bdrv_drain_all_count are
 * plain fields under that rule. Waiting for requests in flight is not built
 * yet: a polling begin asserts that the node has nothing in flight, and a
 * flush asserts that the node's driver has nothing to flush.
 */
#ifndef BLOCK_IO_H
#define BLOCK_IO_H

#include "block.h"

/* Drain-all sections now open; nodes created meanwhile begin one section per open one. */
extern int bdrv_drain_all_count;

void bdrv_parent_drained_begin_single(BdrvChild *c);
void bdrv_parent_drained_end_single(BdrvChild *c);
/* Begins a drained section without polling, leaving the edge parent (may be null) alone. */
void bdrv_do_drained_begin_quiesce(BlockDriverState *bs, BdrvChild *parent);
void bdrv_drained_begin(BlockDriverState *bs);
void bdrv_drained_end(BlockDriverState *bs);
/* A polling begin immediately followed by its end. */
void bdrv_drain(BlockDriverState *bs);

void bdrv_drain_all_begin_nopoll(void);
void bdrv_drain_all_begin(void);
void bdrv_drain_all_end(void);
/* For a node deleted inside drain-all sections: ends them all for this node. */
void bdrv_drain_all_end_quiesce(BlockDriverState *bs);

/* Flushes the node to stable storage; 0 or a negative errno. */
int bdrv_flush(BlockDriverState *bs);

#endif
