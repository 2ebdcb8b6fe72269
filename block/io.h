/*
 * The request path of block nodes, as far as the graph core relies on it:
 * drained sections (a node's quiesce counter and its parents' quiesced
 * edges) and the drain-all count.
 *
 * Drained sections are begun and ended in the main thread; a coroutine of
 * any context that asks for one is bounced there and resumed in its own
 * context afterwards. quiesce_counter, quiesced_parent and
 * bdrv_drain_all_count are plain fields under that rule; in_flight is
 * atomic, and its decrement wakes whoever polls for it.
 */
#ifndef BLOCK_IO_H
#define BLOCK_IO_H

#include "block.h"

/* Drain-all sections now open; nodes created meanwhile begin one section per open one. */
extern int bdrv_drain_all_count;

void bdrv_parent_drained_begin_single(BdrvChild *c);
void bdrv_parent_drained_end_single(BdrvChild *c);
/* The class's drained_poll answer; false for a class without one. */
bool bdrv_parent_drained_poll_single(BdrvChild *c);
/*
 * Whether a parent edge other than ignore (and, with skip_node_parents,
 * other than node parents) is busy, or the node has requests in flight.
 */
bool bdrv_drain_poll(BlockDriverState *bs, BdrvChild *ignore, bool skip_node_parents);

/* Begins a drained section leaving the edge parent (may be null) alone; polls if asked. */
void bdrv_do_drained_begin(BlockDriverState *bs, BdrvChild *parent, bool poll);
void bdrv_do_drained_end(BlockDriverState *bs, BdrvChild *parent);
/* Begins a drained section without polling, leaving the edge parent (may be null) alone. */
void bdrv_do_drained_begin_quiesce(BlockDriverState *bs, BdrvChild *parent);
void bdrv_drained_begin(BlockDriverState *bs);
void bdrv_drained_end(BlockDriverState *bs);
/* A polling begin immediately followed by its end. */
void bdrv_drain(BlockDriverState *bs);

void bdrv_drain_all_begin_nopoll(void);
void bdrv_drain_all_begin(void);
void bdrv_drain_all_end(void);
/* A drain-all begin immediately followed by its end. */
void bdrv_drain_all(void);
/* For a node deleted inside drain-all sections: ends them all for this node. */
void bdrv_drain_all_end_quiesce(BlockDriverState *bs);

/* Asserts that the node and, recursively, its children have nothing in flight. */
void bdrv_drain_assert_idle(BlockDriverState *bs);

/* Requests and whatever must keep the node from looking idle; any thread. */
void bdrv_inc_in_flight(BlockDriverState *bs);
/* Drops the count and wakes a thread waiting for it. */
void bdrv_dec_in_flight(BlockDriverState *bs);
void bdrv_wakeup(BlockDriverState *bs);

/* Copy-on-read users of the node (atomic count; any thread); more disables than enables abort. */
void bdrv_enable_copy_on_read(BlockDriverState *bs);
void bdrv_disable_copy_on_read(BlockDriverState *bs);

/* The largest request alignment a driver may demand. */
#define BDRV_REQUEST_MAX_ALIGNMENT 0x40000000u

/*
 * Recomputes bs->bl from the driver and the children that carry the
 * node's data. With tran, an abort restores the limits as they were.
 * Main thread only.
 */
void bdrv_refresh_limits(BlockDriverState *bs, Transaction *tran, Error **errp);

#endif
