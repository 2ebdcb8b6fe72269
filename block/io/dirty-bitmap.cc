/*
 * Dirty bitmaps of block nodes, in byte offsets over the HBitmap bit store.
 *
 * The node's dirty_bitmap_mutex guards its list and every bitmap's fields,
 * the bits included: bdrv_set_dirty marks them from whatever thread
 * completed the write. Writes to a node without bitmaps skip the mutex.
 *
 * Restoring a merge or clear backup swaps the bit store under the mutex as
 * well, since a write completing in an I/O thread may be marking the very
 * store being replaced (the merge command restores without draining). Bits
 * marked between the merge and the restore are still lost: the backup is put
 * back as it was.
 *
 * Merges hold two nodes' mutexes, the destination's first, then the
 * source's. Two merges in opposite directions between the same two nodes
 * must therefore not run on different threads at once.
 */
#include "block/io/dirty-bitmap.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>

#include "block/io/co-wrappers.h"
#include "crypto/hbitmap-digest.h"
#include "block/io/dirty-bitmap-messages.h"
#include "util/async/coroutine.h"

// Records which byte ranges of a node were written, in any number of bitmaps per node, each
// wrapping one HBitmap. Writes arrive through bdrv_set_dirty, which marks the bitmaps that are not
// disabled. To hold a bitmap still, an operation gives it a successor on the same list; the
// successor takes the new writes until abdicate puts it in the parent's place or reclaim folds its
// bits back. Clear and merge can hand out the old bit store as a backup, which restore later takes
// back. Iterators are counted, and a bitmap cannot be released or truncated while one exists.
struct BdrvDirtyBitmap {
    BlockDriverState *bs;
    HBitmap *hbitmap;
    bool busy;
    // The successor is an anonymous bitmap that also sits on the node's list, so writes reach it
    // by the normal walk.
    BdrvDirtyBitmap *successor;
    // Owned by the bitmap; null marks it as anonymous.
    char *name;
    int64_t size;
    // Stored in the negative, so that a zero-filled new bitmap starts out recording.
    bool disabled;
    // Plain counter that pins the bitmap: release and truncate assert that it is zero.
    int active_iterators;
    bool readonly;
    bool persistent;
    bool inconsistent;
    // Masks persistent in bdrv_dirty_bitmap_get_persistence without clearing it.
    bool skip_store;
    YLIST_ENTRY(BdrvDirtyBitmap) list;
};

struct BdrvDirtyBitmapIter {
    HBitmapIter hbi;
    // Kept so that the iterator can be repositioned and the bitmap's count lowered on free.
    BdrvDirtyBitmap *bitmap;
};

namespace {

// Longest name accepted, without the terminator: 1023 bytes pass, 1024 are refused.
constexpr size_t BITMAP_NAME_MAX = 1023;

/* Holds the mutexes of a merge's nodes: the destination's, then the source's when another. */
class MergeLock {
public:
    // For two bitmaps of one node src_ stays null, so the shared mutex is taken once and released
    // once.
    MergeLock(BlockDriverState *dest, BlockDriverState *src)
        : dest_(dest), src_(src == dest ? nullptr : src)
    {
        yova_mutex_lock(&dest_->dirty_bitmap_mutex);
        if (src_) {
            yova_mutex_lock(&src_->dirty_bitmap_mutex);
        }
    }
    ~MergeLock()
    {
        yova_mutex_unlock(&dest_->dirty_bitmap_mutex);
        if (src_) {
            yova_mutex_unlock(&src_->dirty_bitmap_mutex);
        }
    }
    // A copy would unlock the same mutexes a second time.
    MergeLock(const MergeLock &) = delete;
    MergeLock &operator=(const MergeLock &) = delete;

private:
    BlockDriverState *dest_;
    BlockDriverState *src_;
};

/*
 * The list changes under the node's mutex, but bdrv_set_dirty looks at its
 * head without it, so every store that can reach the head is atomic.
 */
void store_link(BdrvDirtyBitmap **link, BdrvDirtyBitmap *value)
{
    // Relaxed order is enough because the reader without the mutex only compares the head with
    // null; it takes the mutex before following any pointer.
    std::atomic_ref<BdrvDirtyBitmap *>(*link).store(value, std::memory_order_relaxed);
}

// Needs the node's mutex. The new element is linked completely before the head is changed to point
// to it.
void list_insert_head(BlockDriverState *bs, BdrvDirtyBitmap *bitmap)
{
    BdrvDirtyBitmap *first = bs->dirty_bitmaps.lh_first;
    bitmap->list.le_next = first;
    if (first) {
        first->list.le_prev = &bitmap->list.le_next;
    }
    // le_prev holds the address of whichever pointer leads to this element, here the head itself.
    bitmap->list.le_prev = &bs->dirty_bitmaps.lh_first;
    store_link(&bs->dirty_bitmaps.lh_first, bitmap);
}

// Needs the node's mutex. Since le_prev may address either the head or the previous element's
// le_next, the first element needs no case of its own, but the store has to be atomic for the sake
// of the head.
void list_remove(BdrvDirtyBitmap *bitmap)
{
    BdrvDirtyBitmap *next = bitmap->list.le_next;
    if (next) {
        next->list.le_prev = bitmap->list.le_prev;
    }
    store_link(bitmap->list.le_prev, next);
}

// A hint only: a bitmap being inserted at the same moment may be missed, and one just removed
// merely costs a needless lock.
bool list_empty_unlocked(BlockDriverState *bs)
{
    return !std::atomic_ref<BdrvDirtyBitmap *>(bs->dirty_bitmaps.lh_first)
                .load(std::memory_order_relaxed);
}

// Inside a coroutine the coroutine version is called directly; elsewhere the ordinary entry point
// is used.
int64_t node_length(BlockDriverState *bs)
{
    return yova_in_coroutine() ? bdrv_co_getlength(bs) : bdrv_getlength(bs);
}

// Sets the error only when cond holds and returns cond, so callers can test and report in one
// step. msg must take the name as its only argument.
bool check_one(const BdrvDirtyBitmap *bitmap, bool cond, const char *msg, Error **errp)
{
    if (cond) {
        error_setg(errp, msg, bitmap->name);
    }
    return cond;
}

} // namespace

/* ---- Creation, lookup, release ---- */

BdrvDirtyBitmap *bdrv_create_dirty_bitmap(BlockDriverState *bs, uint32_t granularity,
                                          const char *name, Error **errp)
{
    // The single set bit is what lets the granularity be turned into a shift below.
    assert(std::has_single_bit(granularity) && granularity >= BDRV_SECTOR_SIZE);

    if (name) {
        if (bdrv_find_dirty_bitmap(bs, name)) {
            error_setg(errp, BDRV_BITMAP_MSG_EXISTS, name);
            return nullptr;
        }
        if (strlen(name) > BITMAP_NAME_MAX) {
            error_setg(errp, BDRV_BITMAP_MSG_NAME_TOO_LONG, name);
            return nullptr;
        }
    }

    int64_t length = node_length(bs);
    if (length < 0) {
        error_setg_errno(errp, (int)-length, BDRV_BITMAP_MSG_NO_LENGTH);
        // Set after the error was built, so that nothing done there can overwrite the value left
        // for the caller.
        errno = (int)-length;
        return nullptr;
    }

    // Zero filling leaves the bitmap enabled, idle, writable and not persistent.
    BdrvDirtyBitmap *bitmap = g_new0(BdrvDirtyBitmap, 1);
    bitmap->bs = bs;
    // The store takes the granularity as a power of two: 65536 becomes 16, 512 becomes 9.
    bitmap->hbitmap = hbitmap_alloc(length, std::countr_zero(granularity));
    bitmap->size = length;
    // g_strdup returns null for null, which keeps an anonymous bitmap anonymous.
    bitmap->name = g_strdup(name);

    // Taken only for the insertion; until then no other thread can reach the new bitmap.
    YovaMutexGuard guard(&bs->dirty_bitmap_mutex);
    list_insert_head(bs, bitmap);
    return bitmap;
}

BdrvDirtyBitmap *bdrv_find_dirty_bitmap(BlockDriverState *bs, const char *name)
{
    assert(name);
    BdrvDirtyBitmap *bitmap;
    YLIST_FOREACH (bitmap, &bs->dirty_bitmaps, list) {
        // Anonymous bitmaps, successors among them, can never be found by name.
        if (bitmap->name && !strcmp(name, bitmap->name)) {
            return bitmap;
        }
    }
    return nullptr;
}

// Needs the node's mutex. The assertions keep a bitmap from being freed while an iterator, an
// operation or a successor link still depends on it. The pointer is dead afterwards.
void bdrv_release_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap)
{
    assert(!bitmap->active_iterators);
    assert(!bitmap->busy);
    assert(!bitmap->successor);
    list_remove(bitmap);
    hbitmap_free(bitmap->hbitmap);
    g_free(bitmap->name);
    g_free(bitmap);
}

void bdrv_release_dirty_bitmap(BdrvDirtyBitmap *bitmap)
{
    // The guard holds the node's mutex, not a part of the bitmap, so it can still unlock once the
    // bitmap is freed.
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    bdrv_release_dirty_bitmap_locked(bitmap);
}

void bdrv_release_named_dirty_bitmaps(BlockDriverState *bs)
{
    YovaMutexGuard guard(&bs->dirty_bitmap_mutex);
    BdrvDirtyBitmap *bitmap;
    BdrvDirtyBitmap *next;
    // The walk saves the next element first, because the release frees the current one. A named
    // bitmap that is busy trips the assertions of the release.
    YLIST_FOREACH_SAFE (bitmap, &bs->dirty_bitmaps, list, next) {
        if (bitmap->name) {
            bdrv_release_dirty_bitmap_locked(bitmap);
        }
    }
}

void bdrv_dirty_bitmap_lock(BdrvDirtyBitmap *bitmap)
{
    yova_mutex_lock(&bitmap->bs->dirty_bitmap_mutex);
}

void bdrv_dirty_bitmap_unlock(BdrvDirtyBitmap *bitmap)
{
    yova_mutex_unlock(&bitmap->bs->dirty_bitmap_mutex);
}

/* ---- Freeze protocol ---- */

int bdrv_dirty_bitmap_create_successor(BdrvDirtyBitmap *bitmap, Error **errp)
{
    // Only the busy state is refused here; a read-only or inconsistent bitmap is not turned away
    // by this check.
    if (bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_BUSY, errp)) {
        return -1;
    }
    if (bitmap->successor) {
        error_setg(errp, BDRV_BITMAP_MSG_HAS_SUCCESSOR);
        return -1;
    }

    // Done before the mutex is taken, since creation locks it itself. The child records from its
    // insertion, so a write that completes before an enabled parent is disabled is marked in both
    // rather than lost.
    BdrvDirtyBitmap *child = bdrv_create_dirty_bitmap(
        bitmap->bs, bdrv_dirty_bitmap_granularity(bitmap), nullptr, errp);
    if (!child) {
        return -1;
    }

    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    // The child inherits the parent's recording state, and the parent stops. With an enabled
    // parent new writes go to the child; with a disabled one neither records until
    // bdrv_dirty_bitmap_enable_successor is called.
    child->disabled = bitmap->disabled;
    bitmap->disabled = true;
    bitmap->successor = child;
    bitmap->busy = true;
    return 0;
}

// Starts recording in the successor alone; the frozen parent stays disabled.
void bdrv_dirty_bitmap_enable_successor(BdrvDirtyBitmap *bitmap)
{
    assert(bitmap->successor);
    assert(bitmap->bs == bitmap->successor->bs);
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    bdrv_enable_dirty_bitmap_locked(bitmap->successor);
}

// Ends a freeze by dropping the parent's bits: the successor takes over name and persistence and
// is returned, while the parent is freed. On failure nothing changes.
BdrvDirtyBitmap *bdrv_dirty_bitmap_abdicate(BdrvDirtyBitmap *bitmap, Error **errp)
{
    BdrvDirtyBitmap *successor = bitmap->successor;
    if (!successor) {
        error_setg(errp, BDRV_BITMAP_MSG_NO_SUCCESSOR_ABDICATE);
        return nullptr;
    }

    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    successor->name = bitmap->name;
    // The string now belongs to the successor; left in place, it would be freed along with the
    // parent.
    bitmap->name = nullptr;
    successor->persistent = bitmap->persistent;
    bitmap->persistent = false;
    // The link and the busy flag must be cleared first, because the release asserts on both.
    bitmap->successor = nullptr;
    bitmap->busy = false;
    bdrv_release_dirty_bitmap_locked(bitmap);
    return successor;
}

// Ends a freeze by keeping the parent: the successor's bits are added and the successor is freed.
// Needs the node's mutex.
BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap_locked(BdrvDirtyBitmap *parent, Error **errp)
{
    BdrvDirtyBitmap *successor = parent->successor;
    if (!successor) {
        error_setg(errp, BDRV_BITMAP_MSG_NO_SUCCESSOR_RECLAIM);
        return nullptr;
    }

    // Nothing recorded on either side is lost: a parent with granule 0 dirty and a successor with
    // granule 3 dirty give a parent with both.
    hbitmap_merge(parent->hbitmap, successor->hbitmap, parent->hbitmap);
    // Brings back the recording state the parent had before the freeze, or the enabled state if
    // the successor was enabled meanwhile.
    parent->disabled = successor->disabled;
    parent->busy = false;
    parent->successor = nullptr;
    bdrv_release_dirty_bitmap_locked(successor);
    return parent;
}

BdrvDirtyBitmap *bdrv_reclaim_dirty_bitmap(BdrvDirtyBitmap *parent, Error **errp)
{
    YovaMutexGuard guard(&parent->bs->dirty_bitmap_mutex);
    return bdrv_reclaim_dirty_bitmap_locked(parent, errp);
}

/* ---- State ---- */

void bdrv_enable_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap)
{
    bitmap->disabled = false;
}

void bdrv_enable_dirty_bitmap(BdrvDirtyBitmap *bitmap)
{
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    bdrv_enable_dirty_bitmap_locked(bitmap);
}

void bdrv_disable_dirty_bitmap(BdrvDirtyBitmap *bitmap)
{
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    bitmap->disabled = true;
}

void bdrv_dirty_bitmap_set_busy(BdrvDirtyBitmap *bitmap, bool busy)
{
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    bitmap->busy = busy;
}

void bdrv_dirty_bitmap_set_readonly(BdrvDirtyBitmap *bitmap, bool value)
{
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    bitmap->readonly = value;
}

void bdrv_dirty_bitmap_set_persistence(BdrvDirtyBitmap *bitmap, bool persistent)
{
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    bitmap->persistent = persistent;
}

void bdrv_dirty_bitmap_skip_store(BdrvDirtyBitmap *bitmap, bool skip)
{
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    bitmap->skip_store = skip;
}

// Also stops recording, since the bits no longer describe the node. Applies only to persistent
// bitmaps, and no function here clears the flag again.
void bdrv_dirty_bitmap_set_inconsistent(BdrvDirtyBitmap *bitmap)
{
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    assert(bitmap->persistent);
    bitmap->inconsistent = true;
    bitmap->disabled = true;
}

bool bdrv_dirty_bitmap_enabled(const BdrvDirtyBitmap *bitmap)
{
    return !bitmap->disabled;
}

bool bdrv_dirty_bitmap_busy(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->busy;
}

bool bdrv_dirty_bitmap_readonly(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->readonly;
}

bool bdrv_dirty_bitmap_inconsistent(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->inconsistent;
}

bool bdrv_dirty_bitmap_has_successor(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->successor;
}

// False for a persistent bitmap whose storing is to be skipped, whereas bdrv_query_dirty_bitmaps
// reports the raw flag.
bool bdrv_dirty_bitmap_get_persistence(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->persistent && !bitmap->skip_store;
}

const char *bdrv_dirty_bitmap_name(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->name;
}

int64_t bdrv_dirty_bitmap_size(const BdrvDirtyBitmap *bitmap)
{
    return bitmap->size;
}

uint32_t bdrv_dirty_bitmap_granularity(const BdrvDirtyBitmap *bitmap)
{
    // Turns the store's shift back into bytes: 16 gives 65536.
    return UINT32_C(1) << hbitmap_granularity(bitmap->hbitmap);
}

int64_t bdrv_get_dirty_count(const BdrvDirtyBitmap *bitmap)
{
    return (int64_t)hbitmap_count(bitmap->hbitmap);
}

BdrvDirtyBitmap *bdrv_dirty_bitmap_first(BlockDriverState *bs)
{
    return YLIST_FIRST(&bs->dirty_bitmaps);
}

BdrvDirtyBitmap *bdrv_dirty_bitmap_next(BdrvDirtyBitmap *bitmap)
{
    return YLIST_NEXT(bitmap, list);
}

bool bdrv_has_readonly_bitmaps(BlockDriverState *bs)
{
    for (BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_first(bs); bm;
         bm = bdrv_dirty_bitmap_next(bm)) {
        if (bm->readonly) {
            return true;
        }
    }
    return false;
}

bool bdrv_has_named_bitmaps(BlockDriverState *bs)
{
    for (BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_first(bs); bm;
         bm = bdrv_dirty_bitmap_next(bm)) {
        if (bm->name) {
            return true;
        }
    }
    return false;
}

// The order of the tests decides the message: a bitmap both busy and inconsistent is reported as
// busy. A condition whose flag is not passed is ignored, so a read-only bitmap passes with
// BDRV_BITMAP_ALLOW_RO.
int bdrv_dirty_bitmap_check(const BdrvDirtyBitmap *bitmap, uint32_t flags, Error **errp)
{
    if (check_one(bitmap, (flags & BDRV_BITMAP_BUSY) && bitmap->busy, BDRV_BITMAP_MSG_BUSY,
                  errp)) {
        return -1;
    }
    if (check_one(bitmap, (flags & BDRV_BITMAP_READONLY) && bitmap->readonly,
                  BDRV_BITMAP_MSG_READONLY, errp)) {
        return -1;
    }
    if (check_one(bitmap, (flags & BDRV_BITMAP_INCONSISTENT) && bitmap->inconsistent,
                  BDRV_BITMAP_MSG_INCONSISTENT, errp)) {
        error_append_hint(errp, BDRV_BITMAP_HINT_INCONSISTENT);
        return -1;
    }
    return 0;
}

/* ---- Bits ---- */

void bdrv_set_dirty(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    // Keeps the mutex out of the write path of nodes that have no bitmap.
    if (list_empty_unlocked(bs)) {
        return;
    }

    YovaMutexGuard guard(&bs->dirty_bitmap_mutex);
    BdrvDirtyBitmap *bitmap;
    YLIST_FOREACH (bitmap, &bs->dirty_bitmaps, list) {
        // A frozen parent is skipped here; its successor, met on the same walk, takes the mark
        // instead.
        if (!bitmap->disabled) {
            // A read-only bitmap must therefore be disabled, or made writable, before the node is
            // written.
            assert(!bitmap->readonly);
            hbitmap_set(bitmap->hbitmap, offset, bytes);
        }
    }
}

// Marks the range even in a disabled bitmap; that flag only holds back bdrv_set_dirty.
void bdrv_set_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    assert(!bitmap->readonly);
    hbitmap_set(bitmap->hbitmap, offset, bytes);
}

void bdrv_set_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    bdrv_set_dirty_bitmap_locked(bitmap, offset, bytes);
}

void bdrv_reset_dirty_bitmap_locked(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    assert(!bitmap->readonly);
    hbitmap_reset(bitmap->hbitmap, offset, bytes);
}

void bdrv_reset_dirty_bitmap(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes)
{
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    bdrv_reset_dirty_bitmap_locked(bitmap, offset, bytes);
}

bool bdrv_dirty_bitmap_get_locked(const BdrvDirtyBitmap *bitmap, int64_t offset)
{
    return hbitmap_get(bitmap->hbitmap, offset);
}

bool bdrv_dirty_bitmap_get(BdrvDirtyBitmap *bitmap, int64_t offset)
{
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    return bdrv_dirty_bitmap_get_locked(bitmap, offset);
}

// Without out_backup the bits are cleared in place. With it the whole store is handed over and an
// empty one of equal size and granularity takes its place, so no bits are copied.
void bdrv_clear_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap **out_backup)
{
    assert(!bitmap->readonly);
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    if (!out_backup) {
        hbitmap_reset_all(bitmap->hbitmap);
        return;
    }
    *out_backup = bitmap->hbitmap;
    bitmap->hbitmap = hbitmap_alloc(bitmap->size, hbitmap_granularity(*out_backup));
}

// The bitmap takes ownership of backup, so the caller must not free it afterwards.
void bdrv_restore_dirty_bitmap(BdrvDirtyBitmap *bitmap, HBitmap *backup)
{
    assert(!bitmap->readonly);
    assert(yova_in_main_thread());
    HBitmap *old;
    {
        YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
        old = bitmap->hbitmap;
        bitmap->hbitmap = backup;
    }
    // Freed outside the mutex: once swapped out, the old store is no longer reachable through the
    // bitmap, and writers need not wait for the free.
    hbitmap_free(old);
}

// Returns false with an error and both bitmaps unchanged when one is unusable or the sizes differ.
// The source may be read-only, since it is only read.
bool bdrv_merge_dirty_bitmap(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src,
                             HBitmap **backup, Error **errp)
{
    MergeLock lock(dest->bs, src->bs);

    if (bdrv_dirty_bitmap_check(dest, BDRV_BITMAP_DEFAULT, errp) ||
        bdrv_dirty_bitmap_check(src, BDRV_BITMAP_ALLOW_RO, errp)) {
        return false;
    }
    if (dest->size != src->size) {
        error_setg(errp, BDRV_BITMAP_MSG_SIZES_DIFFER, dest->size, src->size);
        return false;
    }
    // Passes false because both mutexes are held already; locking again would deadlock.
    bdrv_dirty_bitmap_merge_internal(dest, src, backup, false);
    return true;
}

// Asserts on read-only or inconsistent bitmaps instead of reporting them, and checks neither the
// busy flags nor the sizes; that is left to the caller. Pass lock as false only with the mutexes
// of both nodes held.
void bdrv_dirty_bitmap_merge_internal(BdrvDirtyBitmap *dest, const BdrvDirtyBitmap *src,
                                      HBitmap **backup, bool lock)
{
    assert(!dest->readonly && !dest->inconsistent);
    assert(!src->inconsistent);

    // Declared outside the condition so that the locks last until the function returns.
    std::optional<MergeLock> guard;
    if (lock) {
        guard.emplace(dest->bs, src->bs);
    }

    if (!backup) {
        hbitmap_merge(dest->hbitmap, src->hbitmap, dest->hbitmap);
        return;
    }
    *backup = dest->hbitmap;
    // The union goes into a fresh store with the destination's granularity, leaving the old one
    // untouched as the backup. With granule 1 dirty in dest and granule 2 in src, the backup keeps
    // 1 and dest ends with 1 and 2.
    dest->hbitmap = hbitmap_alloc(dest->size, hbitmap_granularity(*backup));
    hbitmap_merge(*backup, src->hbitmap, dest->hbitmap);
}

void bdrv_dirty_bitmap_reverse(BdrvDirtyBitmap *bitmap)
{
    assert(!bitmap->readonly && !bitmap->inconsistent);
    YovaMutexGuard guard(&bitmap->bs->dirty_bitmap_mutex);
    hbitmap_reverse(bitmap->hbitmap);
}

// Store and recorded size change together, because later clears and merges allocate by the size. A
// bitmap that is busy, frozen or being iterated aborts the process, so such operations must end
// before the node is resized.
void bdrv_dirty_bitmap_truncate(BlockDriverState *bs, int64_t new_size)
{
    YovaMutexGuard guard(&bs->dirty_bitmap_mutex);
    BdrvDirtyBitmap *bitmap;
    YLIST_FOREACH (bitmap, &bs->dirty_bitmaps, list) {
        assert(!bitmap->busy);
        assert(!bitmap->successor);
        assert(!bitmap->active_iterators);
        hbitmap_truncate(bitmap->hbitmap, new_size);
        bitmap->size = new_size;
    }
}

/* ---- Iteration and search ---- */

BdrvDirtyBitmapIter *bdrv_dirty_iter_new(BdrvDirtyBitmap *bitmap)
{
    // The memory is not zeroed, so both fields are set here. Raising the count pins the bitmap
    // until bdrv_dirty_iter_free.
    BdrvDirtyBitmapIter *iter = g_new(BdrvDirtyBitmapIter, 1);
    hbitmap_iter_init(&iter->hbi, bitmap->hbitmap, 0);
    iter->bitmap = bitmap;
    bitmap->active_iterators++;
    return iter;
}

int64_t bdrv_dirty_iter_next(BdrvDirtyBitmapIter *iter)
{
    return hbitmap_iter_next(&iter->hbi);
}

// Starts again from the bitmap's current store, so it also picks up one that a clear, merge or
// restore swapped in since.
void bdrv_set_dirty_iter(BdrvDirtyBitmapIter *iter, int64_t offset)
{
    hbitmap_iter_init(&iter->hbi, iter->bitmap->hbitmap, offset);
}

// Accepts null. The iterator has to be freed before its bitmap, whose count it lowers.
void bdrv_dirty_iter_free(BdrvDirtyBitmapIter *iter)
{
    if (!iter) {
        return;
    }
    assert(iter->bitmap->active_iterators > 0);
    iter->bitmap->active_iterators--;
    g_free(iter);
}

int64_t bdrv_dirty_bitmap_next_dirty(const BdrvDirtyBitmap *bitmap, int64_t offset,
                                     int64_t bytes)
{
    return hbitmap_next_dirty(bitmap->hbitmap, offset, bytes);
}

int64_t bdrv_dirty_bitmap_next_zero(const BdrvDirtyBitmap *bitmap, int64_t offset,
                                    int64_t bytes)
{
    return hbitmap_next_zero(bitmap->hbitmap, offset, bytes);
}

bool bdrv_dirty_bitmap_status(const BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes,
                              int64_t *pnum)
{
    return hbitmap_status(bitmap->hbitmap, offset, bytes, pnum);
}

bool bdrv_dirty_bitmap_next_dirty_area(const BdrvDirtyBitmap *bitmap, int64_t start,
                                       int64_t end, int64_t max_dirty_count,
                                       int64_t *dirty_start, int64_t *dirty_count)
{
    return hbitmap_next_dirty_area(bitmap->hbitmap, start, end, max_dirty_count, dirty_start,
                                   dirty_count);
}

/* ---- Serialization ---- */

uint64_t bdrv_dirty_bitmap_serialization_align(const BdrvDirtyBitmap *bitmap)
{
    return hbitmap_serialization_align(bitmap->hbitmap);
}

uint64_t bdrv_dirty_bitmap_serialization_size(const BdrvDirtyBitmap *bitmap, int64_t offset,
                                              int64_t bytes)
{
    return hbitmap_serialization_size(bitmap->hbitmap, offset, bytes);
}

// Gives the bytes of the node described by a chunk of serialized bits: eight granules per byte. A
// 65536-byte chunk at granularity 65536 covers 524288 granules, or 32 GiB.
uint64_t bdrv_dirty_bitmap_serialization_coverage(int serialized_chunk_size,
                                                  const BdrvDirtyBitmap *bitmap)
{
    uint64_t granularity = bdrv_dirty_bitmap_granularity(bitmap);
    // The shift is done in 32 bits, so the chunk must be smaller than 512 MiB; the product is
    // 64-bit.
    uint64_t limit = granularity * ((uint32_t)serialized_chunk_size << 3);
    assert(limit % bdrv_dirty_bitmap_serialization_align(bitmap) == 0);
    return limit;
}

void bdrv_dirty_bitmap_serialize_part(const BdrvDirtyBitmap *bitmap, uint8_t *buf,
                                      int64_t offset, int64_t bytes)
{
    hbitmap_serialize_part(bitmap->hbitmap, buf, offset, bytes);
}

// Has no read-only assertion, so a read-only bitmap can be loaded too. When loading in pieces with
// finish false, end with bdrv_dirty_bitmap_deserialize_finish.
void bdrv_dirty_bitmap_deserialize_part(BdrvDirtyBitmap *bitmap, const uint8_t *buf,
                                        int64_t offset, int64_t bytes, bool finish)
{
    hbitmap_deserialize_part(bitmap->hbitmap, buf, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_zeroes(BdrvDirtyBitmap *bitmap, int64_t offset,
                                          int64_t bytes, bool finish)
{
    hbitmap_deserialize_zeroes(bitmap->hbitmap, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_ones(BdrvDirtyBitmap *bitmap, int64_t offset, int64_t bytes,
                                        bool finish)
{
    hbitmap_deserialize_ones(bitmap->hbitmap, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_finish(BdrvDirtyBitmap *bitmap)
{
    hbitmap_deserialize_finish(bitmap->hbitmap);
}

/* ---- Queries and driver pass-throughs ---- */

BlockDirtyInfoList *bdrv_query_dirty_bitmaps(BlockDriverState *bs)
{
    BlockDirtyInfoList *list = nullptr;
    // Points to the link to be filled next, which keeps the list's order and needs no special case
    // for the first entry.
    BlockDirtyInfoList **tail = &list;

    YovaMutexGuard guard(&bs->dirty_bitmap_mutex);
    BdrvDirtyBitmap *bm;
    YLIST_FOREACH (bm, &bs->dirty_bitmaps, list) {
        BlockDirtyInfo *info = g_new0(BlockDirtyInfo, 1);
        info->count = bdrv_get_dirty_count(bm);
        info->granularity = bdrv_dirty_bitmap_granularity(bm);
        // Copied, so the result outlives the bitmap; null for an anonymous one.
        info->name = g_strdup(bm->name);
        // A frozen bitmap is itself disabled but still counts as recording while its successor
        // does.
        info->recording = !bm->disabled || (bm->successor && !bm->successor->disabled);
        info->busy = bm->busy;
        info->persistent = bm->persistent;
        // The optional member is marked present only when it is true.
        info->has_inconsistent = bm->inconsistent;
        info->inconsistent = bm->inconsistent;

        BlockDirtyInfoList *entry = g_new0(BlockDirtyInfoList, 1);
        entry->value = info;
        *tail = entry;
        tail = &entry->next;
    }
    return list;
}

char *bdrv_dirty_bitmap_sha256(const BdrvDirtyBitmap *bitmap, Error **errp)
{
    return hbitmap_sha256(bitmap->hbitmap, errp);
}

// Follows the cluster size within 4096 to 65536 bytes: 512 gives 4096, 2 MiB gives 65536. When the
// driver reports no size, the upper bound is used.
uint32_t bdrv_get_default_bitmap_granularity(BlockDriverState *bs)
{
    constexpr uint32_t fallback = 65536;
    BlockDriverInfo bdi = {};
    if (bdrv_get_info(bs, &bdi) < 0 || bdi.cluster_size <= 0) {
        return fallback;
    }
    return std::clamp<uint32_t>(bdi.cluster_size, 4096, fallback);
}

bool bdrv_supports_persistent_dirty_bitmap(BlockDriverState *bs)
{
    if (bs->drv && bs->drv->bdrv_supports_persistent_dirty_bitmap) {
        return bs->drv->bdrv_supports_persistent_dirty_bitmap(bs);
    }
    return false;
}

// A node without a driver fails with ENOMEDIUM, a driver without the callback with ENOTSUP;
// otherwise the driver decides.
bool bdrv_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                        uint32_t granularity, Error **errp)
{
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_setg_errno(errp, ENOMEDIUM, BDRV_BITMAP_MSG_CANNOT_STORE,
                         bdrv_get_device_or_node_name(bs));
        return false;
    }
    if (!drv->bdrv_co_can_store_new_dirty_bitmap) {
        error_setg_errno(errp, ENOTSUP, BDRV_BITMAP_MSG_CANNOT_STORE,
                         bdrv_get_device_or_node_name(bs));
        return false;
    }
    return drv->bdrv_co_can_store_new_dirty_bitmap(bs, name, granularity, errp);
}

// Without a driver or callback this returns 0, so the absence of support counts as success here,
// unlike in the store check.
int bdrv_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name, Error **errp)
{
    if (bs->drv && bs->drv->bdrv_co_remove_persistent_dirty_bitmap) {
        return bs->drv->bdrv_co_remove_persistent_dirty_bitmap(bs, name, errp);
    }
    return 0;
}
