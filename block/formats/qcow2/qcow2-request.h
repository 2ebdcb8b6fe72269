/*
 * The qcow2 request path: the driver slots through which guest reads,
 * writes, compressed writes, zero writes, discards, copy offload, block
 * status, the metadata flush and the VM state area reach the image. The
 * driver record names these slots; the other qcow2 files call a few of
 * them (the driver's own read for copy-on-write, the write for VM state).
 *
 * Every slot runs in a coroutine of the node's context with the graph read
 * lock held, takes the image lock for metadata work only, and never holds
 * it across data I/O.
 */
#ifndef BLOCK_QCOW2_REQUEST_H
#define BLOCK_QCOW2_REQUEST_H

#include <stdint.h>

#include "block/graph/block.h"

int qcow2_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags);
int qcow2_co_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags);
int qcow2_co_pwritev_compressed_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     YOVAIOVector *yiov, size_t yiov_offset);
int qcow2_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                           BdrvRequestFlags flags);
int qcow2_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes);
int qcow2_co_copy_range_from(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                             BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                             BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
int qcow2_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                           BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                           BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
/* The mode is not looked at: the answer is always the full one. */
int qcow2_co_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                          int64_t bytes, int64_t *pnum, int64_t *map, BlockDriverState **file);
/* Writes back the metadata caches; the file's own flush is the block layer's. */
int qcow2_co_flush_to_os(BlockDriverState *bs);
/* The VM state area past the guest disk, at position pos of it. */
int qcow2_co_save_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos);
int qcow2_co_load_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos);

/*
 * Completes (link_l2) or aborts the allocation records of *l2meta in
 * order, taking each off the in-flight list and waking its waiters;
 * linking stops at the first failure, which stays at the head of *l2meta
 * with the rest. Image lock held.
 */
typedef struct QCowL2Meta QCowL2Meta;
int qcow2_handle_l2meta(BlockDriverState *bs, QCowL2Meta **l2meta, bool link_l2);

/*
 * 1 when the image counts clearly more clusters than its file occupies on
 * the host (metadata preallocation), 0 when not, or a negative errno.
 * Image lock held.
 */
int qcow2_detect_metadata_preallocation(BlockDriverState *bs);

#endif
