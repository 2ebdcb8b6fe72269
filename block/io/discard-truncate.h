/*
 * Discarding ranges of a node and resizing it. Both are write-like
 * requests: tracked, prepared and completed as writes are, so they wait
 * for overlapping serialising requests, raise the write generation and
 * mark dirty bitmaps. A growing truncate serialises over the new area, so
 * no write lands there while the driver preallocates it.
 *
 * Coroutines of the node's context with the graph read lock held;
 * bdrv_pdiscard and bdrv_truncate (block/io/co-wrappers.h) are their forms for
 * any caller.
 */
#ifndef BLOCK_DISCARD_TRUNCATE_H
#define BLOCK_DISCARD_TRUNCATE_H

#include "block/graph/block.h"

/*
 * Advisory: 0 without discard unmap or a driver slot. The range goes to
 * the driver in pieces aligned to its discard alignment; unaligned edges
 * it refuses (-EINVAL) and -ENOTSUP are not errors.
 */
int bdrv_co_pdiscard(BdrvChild *child, int64_t offset, int64_t bytes);

/*
 * Resizes the child's node to offset bytes (through the filtered child of
 * a filter without the slot); parents' resize callbacks and dirty bitmaps
 * follow. 0, or a negative errno with the reason.
 */
int bdrv_co_truncate(BdrvChild *child, int64_t offset, bool exact, PreallocMode prealloc,
                     BdrvRequestFlags flags, Error **errp);

#endif
