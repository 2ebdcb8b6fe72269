/*
 * The write threshold of a node: a management client asks to be told once
 * when writes reach beyond a byte offset. The threshold is set from the
 * main thread and tested by the thread that runs each write, both with
 * relaxed atomic access (a racing write sees the old or the new value).
 */
#ifndef BLOCK_WRITE_THRESHOLD_H
#define BLOCK_WRITE_THRESHOLD_H

#include <stdint.h>

#include "block/graph/block.h"

/* The node's threshold in bytes; 0: none. */
uint64_t bdrv_write_threshold_get(const BlockDriverState *bs);
/* 0 disarms. */
void bdrv_write_threshold_set(BlockDriverState *bs, uint64_t threshold_bytes);
/* The first write ending beyond the threshold sends BLOCK_WRITE_THRESHOLD and disarms it. */
void bdrv_write_threshold_check_write(BlockDriverState *bs, int64_t offset, int64_t bytes);

/* The command handler: the node by node name (main thread). */
void ymp_block_set_write_threshold(const char *node_name, uint64_t threshold_bytes,
                                   Error **errp);

#endif
