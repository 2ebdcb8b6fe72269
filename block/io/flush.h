/*
 * Flushing block nodes to stable storage, one flush at a time per node.
 *
 * Every completed write-like request raises the node's write_gen; a flush
 * remembers the generation it began with and, on success, records it as
 * flushed_gen, so a later flush with nothing written since skips the
 * driver's flush to disk and only passes down to the children.
 *
 * A forced-unit-access write is durable only once a flush inside it (the
 * block layer's emulating flush, or the driver's own) has reached the
 * disk, while its write_gen is raised only when it completes. So while
 * such writes are in the driver (fua_writes, atomic), every flush raises
 * write_gen before it takes its generation: it cannot find its generation
 * flushed already, at the cost of one more flush to disk later.
 * active_flush_req, flush_queue and flushed_gen are guarded by reqs_lock;
 * write_gen is atomic.
 *
 * bdrv_co_flush runs in a coroutine of the node's context with the graph
 * read lock held; bdrv_flush (block/io/co-wrappers.h) is its form for any
 * caller. bdrv_flush_all runs in the main thread.
 */
#ifndef BLOCK_FLUSH_H
#define BLOCK_FLUSH_H

#include "block/graph/block.h"

/* Flushes the node and then the children it may write through: 0 or a negative errno. */
int bdrv_co_flush(BlockDriverState *bs);

/*
 * Brackets the driver's part of a forced-unit-access write, including the
 * flush that emulates the flag. Meanwhile every flush of the node reaches
 * the disk: the data it must make stable has not raised write_gen yet.
 */
void bdrv_fua_write_begin(BlockDriverState *bs);
void bdrv_fua_write_end(BlockDriverState *bs);

/* The bracket for a scope, when fua holds. */
struct BdrvFuaWrite {
    BdrvFuaWrite(BlockDriverState *bs, bool fua) : bs_(fua ? bs : nullptr)
    {
        if (bs_) {
            bdrv_fua_write_begin(bs_);
        }
    }
    ~BdrvFuaWrite()
    {
        if (bs_) {
            bdrv_fua_write_end(bs_);
        }
    }
    BdrvFuaWrite(const BdrvFuaWrite &) = delete;
    BdrvFuaWrite &operator=(const BdrvFuaWrite &) = delete;

private:
    BlockDriverState *bs_;
};

/* Flushes every top-level node, going on after failures: 0 or the first error. */
int bdrv_flush_all(void);

#endif
