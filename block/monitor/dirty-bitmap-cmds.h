/*
 * The commands that manage the named dirty bitmaps of block nodes: add,
 * remove, clear, enable, disable and merge, and the lookup that other code
 * shares. A merge may also pull the host kernel's changed-block tracking of
 * a node into its result, or push the result to such a tracking instead of
 * storing it in a bitmap.
 *
 * Main thread only, outside coroutines (the lookup, remove and merge
 * functions assert it). Failures are reported through errp; every failure
 * leaves the bitmaps as they were, except that a merge restores its target
 * only to the state before its first merged bitmap (bits pulled earlier
 * stay).
 */
#ifndef BLOCK_MONITOR_DIRTY_BITMAP_CMDS_H
#define BLOCK_MONITOR_DIRTY_BITMAP_CMDS_H

#include <stdint.h>

#include "block/graph/block.h"
#include "block/io/dirty-bitmap.h"
#include "yapi/yapi-types-block-core.h"

/* The bitmap called name on the node (device or node name); its node in *pbs when asked. */
BdrvDirtyBitmap *block_dirty_bitmap_lookup(const char *node, const char *name,
                                           BlockDriverState **pbs, Error **errp);

void ymp_block_dirty_bitmap_add(const char *node, const char *name, bool has_granularity,
                                uint32_t granularity, bool has_persistent, bool persistent,
                                bool has_disabled, bool disabled, Error **errp);

/*
 * Removes the bitmap from the image when it is stored there, then, with
 * release, releases it. Returns the bitmap when not released, else null;
 * its node in *bitmap_bs when asked and the removal succeeded.
 */
BdrvDirtyBitmap *block_dirty_bitmap_remove(const char *node, const char *name, bool release,
                                           BlockDriverState **bitmap_bs, Error **errp);
void ymp_block_dirty_bitmap_remove(const char *node, const char *name, Error **errp);

void ymp_block_dirty_bitmap_clear(const char *node, const char *name, Error **errp);
void ymp_block_dirty_bitmap_enable(const char *node, const char *name, Error **errp);
void ymp_block_dirty_bitmap_disable(const char *node, const char *name, Error **errp);

/*
 * Merges the sources into the bitmap target of the node. With backup, the
 * target's bits from before the first merged bitmap are handed out there
 * (the caller frees or restores them; null when nothing was merged).
 */
BdrvDirtyBitmap *block_dirty_bitmap_merge(const char *node, const char *target,
                                          BlockDirtyBitmapOrStrList *bms, HBitmap **backup,
                                          Error **errp);
/* The merge into dst, a bitmap of bs: 0, or -EINVAL with dst restored as described above. */
int block_dirty_bitmap_do_merge(BdrvDirtyBitmap *dst, BlockDriverState *bs,
                                BlockDirtyBitmapOrStrList *bms, HBitmap **backup, Error **errp);
/* With push, the merged result starts the node's kernel tracking called target instead. */
void ymp_block_dirty_bitmap_merge(const char *node, const char *target, bool has_push,
                                  bool push, BlockDirtyBitmapOrStrList *bitmaps, Error **errp);

#endif
