/*
 * Copy offload between two nodes: the source node's driver copies the
 * range to the destination (driven by the source), or the destination's
 * driver fetches it (driven by the destination). Either side runs as a
 * tracked request; the destination side is a write-like request with its
 * preparation and completion. A zero write needs no source at all.
 *
 * Coroutines with the graph read lock held; -ENOTSUP unless both drivers
 * have their copy slot and neither node is encrypted.
 */
#ifndef BLOCK_COPY_RANGE_H
#define BLOCK_COPY_RANGE_H

#include "block/graph/block.h"

int bdrv_co_copy_range_from(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                            int64_t dst_offset, int64_t bytes, BdrvRequestFlags read_flags,
                            BdrvRequestFlags write_flags);
int bdrv_co_copy_range_to(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                          int64_t dst_offset, int64_t bytes, BdrvRequestFlags read_flags,
                          BdrvRequestFlags write_flags);
/* The same as bdrv_co_copy_range_from. */
int bdrv_co_copy_range(BdrvChild *src, int64_t src_offset, BdrvChild *dst, int64_t dst_offset,
                       int64_t bytes, BdrvRequestFlags read_flags,
                       BdrvRequestFlags write_flags);

#endif
