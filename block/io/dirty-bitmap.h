/*
 * Dirty bitmaps of block nodes: which parts of a node were written. Each
 * node keeps its bitmaps on a list, newest first, guarded by the node's
 * dirty_bitmap_mutex; every completed write marks its range in each enabled
 * bitmap. Named bitmaps are visible to users and may be stored in images;
 * anonymous ones belong to one operation (a job's copy map, a successor).
 *
 * The interface is in bytes of the node; the bits live in an HBitmap whose
 * granularity is the bitmap's (a power of two of at least 512 bytes).
 *
 * Locking: functions that change state take the node's mutex themselves,
 * except the _locked ones, whose callers hold it (bdrv_dirty_bitmap_lock).
 * Flag getters, lookup, the list walkers, iteration, searches and
 * serialization take none: their callers keep the bitmap still.
 */
#ifndef BLOCK_DIRTY_BITMAP_H
#define BLOCK_DIRTY_BITMAP_H

#include <stdint.h>

#include "block/graph/block.h"
#include "util/hbitmap.h"

typedef struct BdrvDirtyBitmapIter BdrvDirtyBitmapIter;

/* Flags of bdrv_dirty_bitmap_check: the conditions that make a bitmap unusable. */
enum {
    BDRV_BITMAP_BUSY = 1,
    BDRV_BITMAP_READONLY = 2,
    BDRV_BITMAP_INCONSISTENT = 4,
};
#define BDRV_BITMAP_DEFAULT (BDRV_BITMAP_BUSY | BDRV_BITMAP_READONLY | BDRV_BITMAP_INCONSISTENT)
#define BDRV_BITMAP_ALLOW_RO (BDRV_BITMAP_BUSY | BDRV_BITMAP_INCONSISTENT)

/* ---- Creation, lookup, release ---- */

/* Null with an error on a duplicate or overlong name, or when the length is unreadable. */
BdrvDirtyBitmap *bdrv_create_dirty_bitmap(BlockDriverState *bs, uint32_t granularity,
                                          const char *name, Error **errp);
BdrvDirtyBitmap *bdrv_find_dirty_bitmap(BlockDriverState *bs, const char *name);
void bdrv_release_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_release_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap);
/* Releases every named bitmap of the node; anonymous ones stay. */
void bdrv_release_named_dirty_bitmaps(BlockDriverState *bs);
void bdrv_dirty_bitmap_lock(BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_unlock(BdrvDirtyBitmap *bitmap);

/* ---- Freeze protocol ---- */

int bdrv_dirty_bitmap_create_successor(BdrvDirtyBitmap *bitmap, Error **errp);
void bdrv_dirty_bitmap_enable_successor(BdrvDirtyBitmap *bitmap);
BdrvDirtyBitmap *bdrv_dirty_bitmap_abdicate(BdrvDirtyBitmap *bitmap, Error **errp);
BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap(BdrvDirtyBitmap *bitmap, Error **errp);
BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, Error **errp);

/* ---- State ---- */

void bdrv_enable_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_enable_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap);
void bdrv_disable_dirty_bitmap(BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_set_busy(BdrvDirtyBitmap *bitmap, bool busy);
void bdrv_dirty_bitmap_set_readonly(BdrvDirtyBitmap *bitmap, bool value);
void bdrv_dirty_bitmap_set_persistence(BdrvDirtyBitmap *bitmap, bool persistent);
void bdrv_dirty_bitmap_skip_store(BdrvDirtyBitmap *bitmap, bool skip);
void bdrv_dirty_bitmap_set_inconsistent(BdrvDirtyBitmap *bitmap);

bool bdrv_dirty_bitmap_enabled(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_busy(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_readonly(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_inconsistent(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_has_successor(const BdrvDirtyBitmap *bitmap);
bool bdrv_dirty_bitmap_get_persistence(const BdrvDirtyBitmap *bitmap);
const char *bdrv_dirty_bitmap_name(const BdrvDirtyBitmap *bitmap);
int64_t bdrv_dirty_bitmap_size(const BdrvDirtyBitmap *bitmap);
uint32_t bdrv_dirty_bitmap_granularity(const BdrvDirtyBitmap *bitmap);
int64_t bdrv_get_dirty_count(const BdrvDirtyBitmap *bitmap);
BdrvDirtyBitmap *bdrv_dirty_bitmap_first(BlockDriverState *bs);
BdrvDirtyBitmap *bdrv_dirty_bitmap_next(BdrvDirtyBitmap *bitmap);
bool bdrv_has_readonly_bitmaps(BlockDriverState *bs);
bool bdrv_has_named_bitmaps(BlockDriverState *bs);

/* 0 when none of the flagged conditions holds; else -1 with the first one's message. */
int bdrv_dirty_bitmap_check(const BdrvDirtyBitmap *bitmap, uint32_t flags, Error **errp);

/* ---- Bits ---- */

/* After every write: marks the range in each enabled bitmap of the node. */
void bdrv_set_dirty(BlockDriverState *bs, int64_t offset, int64_t bytes);
void bdrv_set_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_set_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes);
bool bdrv_dirty_bitmap_get(BdrvDirtyBitmap *bitmap, int64_t offset);
bool bdrv_dirty_bitmap_get_locked(const BdrvDirtyBitmap *bitmap, int64_t offset);

/* With out_backup, the old bits are handed out there (the caller frees or restores them). */
void bdrv_clear_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap **out_backup);
/* Puts a backup back under the node's mutex and frees the bits it replaces. Main thread. */
void bdrv_restore_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap *backup);
bool bdrv_merge_dirty_bitmap(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src,
                             HBitmap **backup, Error **errp);
void bdrv_dirty_bitmap_merge_internal(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src,
                                      HBitmap **backup, bool lock);
void bdrv_dirty_bitmap_reverse(BdrvDirtyBitmap *bitmap);

/* After the node was truncated: every bitmap follows the new size. */
void bdrv_dirty_bitmap_truncate(BlockDriverState *bs, int64_t new_size);

/* ---- Iteration and search ---- */

BdrvDirtyBitmapIter *bdrv_dirty_iter_new(BdrvDirtyBitmap *bitmap);
/* Byte offset of the next set granule, or -1. */
int64_t bdrv_dirty_iter_next(BdrvDirtyBitmapIter *iter);
void bdrv_set_dirty_iter(BdrvDirtyBitmapIter *iter, int64_t offset);
void bdrv_dirty_iter_free(BdrvDirtyBitmapIter *iter);
int64_t bdrv_dirty_bitmap_next_dirty(const BdrvDirtyBitmap *bitmap, int64_t offset,
                                     int64_t bytes);
int64_t bdrv_dirty_bitmap_next_zero(const BdrvDirtyBitmap *bitmap, int64_t offset,
                                    int64_t bytes);
bool bdrv_dirty_bitmap_status(const BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes,
                              int64_t *pnum);
bool bdrv_dirty_bitmap_next_dirty_area(const BdrvDirtyBitmap *bitmap, int64_t start,
                                       int64_t end, int64_t max_dirty_count,
                                       int64_t *dirty_start, int64_t *dirty_count);

/*
 * ---- Serialization ----
 * Ranges are checked by assertion: loaders of bitmaps stored in images
 * validate what they read before calling these.
 */

uint64_t bdrv_dirty_bitmap_serialization_align(const BdrvDirtyBitmap *bitmap);
uint64_t bdrv_dirty_bitmap_serialization_size(const BdrvDirtyBitmap *bitmap, int64_t offset,
                                              int64_t bytes);
uint64_t bdrv_dirty_bitmap_serialization_coverage(int serialized_chunk_size,
                                                  const BdrvDirtyBitmap *bitmap);
void bdrv_dirty_bitmap_serialize_part(const BdrvDirtyBitmap *bitmap, uint8_t *buf,
                                      int64_t offset, int64_t bytes);
void bdrv_dirty_bitmap_deserialize_part(BdrvDirtyBitmap *bitmap, const uint8_t *buf,
                                        int64_t offset, int64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_zeroes(BdrvDirtyBitmap *bitmap, int64_t offset,
                                          int64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_ones(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes,
                                        bool finish);
void bdrv_dirty_bitmap_deserialize_finish(BdrvDirtyBitmap *bitmap);

/* ---- Queries and driver pass-throughs ---- */

/* One entry per bitmap, newest first; null for a node without bitmaps. */
BlockDirtyInfoList *bdrv_query_dirty_bitmaps(BlockDriverState *bs);
/* SHA-256 in hexadecimal over the bottom-level words in host order. */
char *bdrv_dirty_bitmap_sha256(const BdrvDirtyBitmap *bitmap, Error **errp);
uint32_t bdrv_get_default_bitmap_granularity(BlockDriverState *bs);
bool bdrv_supports_persistent_dirty_bitmap(BlockDriverState *bs);
bool bdrv_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                        uint32_t granularity, Error **errp);
int bdrv_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                           Error **errp);

#endif
