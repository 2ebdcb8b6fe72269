/*
 * Dirty bitmaps of block nodes. Nothing creates a bitmap yet, so releasing
 * a node's named bitmaps only checks that it has none.
 */
#include "block/dirty-bitmap.h"

void bdrv_release_named_dirty_bitmaps(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    YovaMutexGuard guard(&bs->dirty_bitmap_mutex);
    assert(YLIST_EMPTY(&bs->dirty_bitmaps));
}
