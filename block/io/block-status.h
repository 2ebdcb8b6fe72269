/*
 * Block-status queries: for a byte range of a node, how long a run from
 * its start has one status (holds data, reads as zeroes, allocated in this
 * layer or lower in the backing chain) and where the data lie in which
 * file node. Answers are status bits, or a negative errno.
 *
 * Every query runs in a coroutine of the node's context holding the graph
 * read lock (the synchronous forms are in co-wrappers.h). A one-layer
 * query counts itself in the node's in_flight while it asks the driver or
 * the layers below.
 *
 * The mode of a query is written with the same bits:
 * BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID asks for the full answer (and
 * only this mode fills the block-status cache, compares with the backing
 * node's size and asks the file node about zeroes), BDRV_BLOCK_ZERO for
 * zero detection only, BDRV_BLOCK_ALLOCATED for allocation only.
 */
#ifndef BLOCK_BLOCK_STATUS_H
#define BLOCK_BLOCK_STATUS_H

#include "block/graph/block.h"

enum : int {
    BDRV_BLOCK_DATA = 0x1,
    BDRV_BLOCK_ZERO = 0x2,
    BDRV_BLOCK_OFFSET_VALID = 0x4,
    /* Driver answers only, never seen by callers. */
    BDRV_BLOCK_PASSTHROUGH = 0x8, /* ask the returned file node at the mapped offset */
    BDRV_BLOCK_ALLOCATED = 0x10,
    BDRV_BLOCK_EOF = 0x20,
    BDRV_BLOCK_PROBE_FILE = 0x40, /* driver answer only: ask the file node about zeroes */
    BDRV_BLOCK_COMPRESSED = 0x80, /* the data are stored compressed (no mapped offset) */
};

/* The leading data run bdrv_co_is_all_zeroes reads to look for zeroes. */
#define BDRV_ALL_ZEROES_READ_MAX 0x20000

/*
 * The chain from bs down to base (none: the whole chain), base itself
 * only with include_base. pnum (required) gets the run length; map, file
 * and depth (the layers asked) may be null.
 */
int bdrv_co_common_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                      bool include_base, unsigned int mode, int64_t offset,
                                      int64_t bytes, int64_t *pnum, int64_t *map,
                                      BlockDriverState **file, int *depth);
/* Full mode, base excluded. */
int bdrv_co_block_status_above(BlockDriverState *bs, BlockDriverState *base, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map,
                               BlockDriverState **file);
/* The node alone, full mode. */
int bdrv_co_block_status(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum,
                         int64_t *map, BlockDriverState **file);
/* Whether the node itself allocates the run: 1, 0 or a negative errno; pnum may be null. */
int bdrv_co_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum);
/* The depth of the first layer that allocates the run (1: bs), 0, or a negative errno. */
int bdrv_co_is_allocated_above(BlockDriverState *bs, BlockDriverState *base, bool include_base,
                               int64_t offset, int64_t bytes, int64_t *pnum);
/* 1 when the range is known to read as zeroes, 0 when not known, or a negative errno. */
int bdrv_co_is_zero_fast(BlockDriverState *bs, int64_t offset, int64_t bytes);
/*
 * 1 when the whole node reads as zeroes, 0 when that is not known, or a
 * negative errno. A leading data run of at most BDRV_ALL_ZEROES_READ_MAX
 * bytes is read and looked at.
 */
int bdrv_co_is_all_zeroes(BlockDriverState *bs);

#endif
