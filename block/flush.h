/*
 * Flushing block nodes to stable storage, one flush at a time per node.
 *
 * Every completed write-like request raises the node's write_gen; a flush
 * remembers the generation it began with and, on success, records it as
 * flushed_gen, so a later flush with nothing written since skips the
 * driver's flush to disk and only passes down to the children.
 * active_flush_req, flush_queue and flushed_gen are guarded by reqs_lock;
 * write_gen is atomic.
 *
 * bdrv_co_flush runs in a coroutine of the node's context with the graph
 * read lock held; bdrv_flush (block/co-wrappers.h) is its form for any
 * caller. bdrv_flush_all runs in the main thread.
 */
#ifndef BLOCK_FLUSH_H
#define BLOCK_FLUSH_H

#include "block.h"

/* Flushes the node and then the children it may write through: 0 or a negative errno. */
int bdrv_co_flush(BlockDriverState *bs);

/* Flushes every top-level node, going on after failures: 0 or the first error. */
int bdrv_flush_all(void);

#endif
