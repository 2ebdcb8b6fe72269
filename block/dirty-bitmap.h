/*
 * Dirty bitmaps of block nodes: each node keeps its bitmaps on a list
 * guarded by its dirty_bitmap_mutex. So far nodes carry no bitmaps.
 */
#ifndef BLOCK_DIRTY_BITMAP_H
#define BLOCK_DIRTY_BITMAP_H

#include "block.h"

/* Releases every named bitmap of the node (takes the node's bitmap mutex). Main thread. */
void bdrv_release_named_dirty_bitmaps(BlockDriverState *bs);

#endif
