/*
 * The machine's memory image (VM state) stored inside a node's image:
 * requests go down primary children to the node whose driver has the
 * VM-state slots, where sequential traffic is batched. Writes gather in
 * aligned buffers of at least 1 MiB that up to 8 background tasks write
 * while the caller goes on; a read from position 0 starts 8 background
 * reads ahead of the reader. Out-of-sequence requests go straight to the
 * driver. Finalising writes what is pending, waits for every task and
 * reports the first error.
 *
 * The bdrv_co_ functions run in a coroutine of the node's context with the
 * graph read lock held; the batch state belongs to that context and needs
 * no lock. bdrv_save_vmstate and bdrv_load_vmstate may be called anywhere.
 */
#ifndef BLOCK_VMSTATE_H
#define BLOCK_VMSTATE_H

#include "block/graph/block.h"

int bdrv_co_writev_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos);
int bdrv_co_readv_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos);
/* Ends both batches of the node: the first error of the save, else of the load, else 0. */
int bdrv_co_finalize_vmstate(BlockDriverState *bs);

/* One flat buffer through the synchronous wrappers: size, or a negative errno. */
int bdrv_save_vmstate(BlockDriverState *bs, const uint8_t *buf, int64_t pos, int size);
int bdrv_load_vmstate(BlockDriverState *bs, uint8_t *buf, int64_t pos, int size);

#endif
