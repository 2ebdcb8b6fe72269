/*
 * The qcow2 metadata table cache: a write-back cache of fixed-size tables
 * (L2 table slices, refcount blocks) that the driver borrows, changes in
 * memory and gives back. A cache decides when a dirty table reaches the
 * file: on eviction, on an explicit write or flush, or because another
 * cache depends on it.
 *
 * Write order: a cache with a dependency writes the other cache's dirty
 * tables and flushes the file before the first of its own tables goes
 * out (refcount blocks before the L2 tables that point to new clusters,
 * L2 tables before refcount blocks that dropped a reference); a cache
 * that needs a file flush flushes before its next table write (data
 * before the L2 entry that points to it).
 *
 * Concurrency: no lock of its own. Every call runs in the image's context
 * with the image lock held or with no request in flight; a get or write
 * back may yield in its file I/O, and a borrowed table stays pinned
 * across the yield.
 *
 * Replacement is least recently released: put stamps a slot with a
 * 64-bit use counter, and a miss scans the slots from a start derived
 * from the offset for the unreferenced slot with the smallest stamp
 * (first in scan order on ties). Finding a cached table by its offset
 * goes through an offset-to-slot index instead of that scan: freeing
 * clusters asks both caches about every cluster whose count drops to 0,
 * and with thousands of L2 slots a scan per question made a whole-disk
 * discard quadratic. An offset lives in at most one slot, so the index
 * answers exactly what the scan would; the index is kept in step
 * wherever a slot's offset changes and is allocated with the tables, so
 * gets and puts still never allocate.
 *
 * A miss does not scan for its victim either: with the default slices a
 * 32 MiB L2 cache has 8192 slots, and walking them all cost more than
 * reading the table. Every stamp put gives is larger than those before
 * it and unique until emptying resets them all, so the unreferenced
 * slots with a non-zero last_use, listed in the order they were
 * released, have the scan's choice at their head; the ones with
 * last_use 0 tie, and come first, in scan order from the start slot,
 * which a bitmap of them gives. A slot joins one of the two when its
 * ref drops to 0 (or its last_use is reset while unreferenced) and
 * leaves it when borrowed.
 */
#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/trace.h"
#include "util/host-os.h"
#include "util/bitmap.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/osdep.h"

static const int32_t QCOW2_CACHE_NO_SLOT = -1;

static inline bool qcow2_cache_is_l2(BlockDriverState *bs, Qcow2Cache *c)
{
    return c == ((BDRVQcow2State *)bs->opaque)->l2_table_cache;
}

static inline bool qcow2_cache_is_refcount(BlockDriverState *bs, Qcow2Cache *c)
{
    return c == ((BDRVQcow2State *)bs->opaque)->refcount_block_cache;
}

static const char *qcow2_cache_name(BlockDriverState *bs, Qcow2Cache *c)
{
    if (qcow2_cache_is_l2(bs, c)) {
        return QCOW2_CACHE_NAME_L2;
    }
    if (qcow2_cache_is_refcount(bs, c)) {
        return QCOW2_CACHE_NAME_REFCOUNT;
    }
    return QCOW2_CACHE_NAME_OTHER;
}

static inline uint8_t *qcow2_cache_table_addr(Qcow2Cache *c, int i)
{
    return (uint8_t *)c->tables + (size_t)i * c->table_size;
}

static void qcow2_cache_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    if (bs->file) {
        bdrv_debug_event(bs->file->bs, event);
    }
}

/* ---- Offset-to-slot index ---- */

static inline uint32_t qcow2_cache_index_home(const Qcow2Cache *c, uint64_t offset)
{
    uint64_t key = offset / (uint64_t)c->table_size;
    return (uint32_t)((key * 0x9e3779b97f4a7c15ULL) >> 32) & c->index_mask;
}

static int qcow2_cache_index_find(const Qcow2Cache *c, uint64_t offset)
{
    for (uint32_t b = qcow2_cache_index_home(c, offset);; b = (b + 1) & c->index_mask) {
        int32_t slot = c->index[b];
        if (slot == QCOW2_CACHE_NO_SLOT || (uint64_t)c->entries[slot].offset == offset) {
            return slot;
        }
    }
}

/* Enters slot i under its (non-zero, not yet indexed) offset. */
static void qcow2_cache_index_insert(Qcow2Cache *c, int i)
{
    uint32_t b = qcow2_cache_index_home(c, c->entries[i].offset);
    while (c->index[b] != QCOW2_CACHE_NO_SLOT) {
        b = (b + 1) & c->index_mask;
    }
    c->index[b] = i;
}

/* Takes slot i out while it still holds its indexed offset (backward-shift deletion). */
static void qcow2_cache_index_remove(Qcow2Cache *c, int i)
{
    uint32_t hole = qcow2_cache_index_home(c, c->entries[i].offset);
    while (c->index[hole] != i) {
        assert(c->index[hole] != QCOW2_CACHE_NO_SLOT);
        hole = (hole + 1) & c->index_mask;
    }
    for (uint32_t b = (hole + 1) & c->index_mask; c->index[b] != QCOW2_CACHE_NO_SLOT;
         b = (b + 1) & c->index_mask) {
        uint32_t home = qcow2_cache_index_home(c, c->entries[c->index[b]].offset);
        /* The bucket may move into the hole unless its home lies cyclically in (hole, b]. */
        bool stays = hole <= b ? (home > hole && home <= b) : (home > hole || home <= b);
        if (!stays) {
            c->index[hole] = c->index[b];
            hole = b;
        }
    }
    c->index[hole] = QCOW2_CACHE_NO_SLOT;
}

/* ---- Unreferenced slots in the order a miss takes them ---- */

static inline bool qcow2_cache_is_fresh(const Qcow2Cache *c, int i)
{
    return c->unused_fresh[BIT_WORD(i)] & (UINT64_C(1) << (i % BITS_PER_LONG));
}

/* Slot i's ref has just dropped to 0: it joins its rank, by its last_use. */
static void qcow2_cache_unused_add(Qcow2Cache *c, int i)
{
    if (c->entries[i].last_use == 0) {
        c->unused_fresh[BIT_WORD(i)] |= UINT64_C(1) << (i % BITS_PER_LONG);
        c->unused_fresh_count++;
        return;
    }
    c->lru_prev[i] = c->lru_tail;
    c->lru_next[i] = QCOW2_CACHE_NO_SLOT;
    if (c->lru_tail >= 0) {
        c->lru_next[c->lru_tail] = i;
    } else {
        c->lru_head = i;
    }
    c->lru_tail = i;
}

/* Unreferenced slot i is borrowed, or its last_use is about to change. */
static void qcow2_cache_unused_remove(Qcow2Cache *c, int i)
{
    if (qcow2_cache_is_fresh(c, i)) {
        c->unused_fresh[BIT_WORD(i)] &= ~(UINT64_C(1) << (i % BITS_PER_LONG));
        c->unused_fresh_count--;
        return;
    }
    int32_t prev = c->lru_prev[i], next = c->lru_next[i];
    if (prev >= 0) {
        c->lru_next[prev] = next;
    } else {
        c->lru_head = next;
    }
    if (next >= 0) {
        c->lru_prev[next] = prev;
    } else {
        c->lru_tail = prev;
    }
}

/* Every slot empty and unreferenced: all of them fresh, the list empty. */
static void qcow2_cache_unused_reset(Qcow2Cache *c)
{
    memset(c->unused_fresh, 0, BITS_TO_LONGS(c->size) * sizeof(uint64_t));
    bitmap_set(c->unused_fresh, 0, c->size);
    c->unused_fresh_count = c->size;
    c->lru_head = c->lru_tail = QCOW2_CACHE_NO_SLOT;
}

/* Empties unreferenced slot i (offset and last use 0), keeping index and ranks in step. */
static void qcow2_cache_forget(Qcow2Cache *c, int i)
{
    if (c->entries[i].offset) {
        qcow2_cache_index_remove(c, i);
    }
    c->entries[i].offset = 0;
    if (c->entries[i].last_use) {
        qcow2_cache_unused_remove(c, i);
        c->entries[i].last_use = 0;
        qcow2_cache_unused_add(c, i);
    }
}

/* ---- Creation ---- */

static void qcow2_cache_free(Qcow2Cache *c)
{
    yova_vfree(c->tables);
    g_free(c->lru_next);
    g_free(c->lru_prev);
    g_free(c->unused_fresh);
    g_free(c->index);
    g_free(c->entries);
    g_free(c);
}

Qcow2Cache *qcow2_cache_create(BlockDriverState *bs, int num_tables, unsigned table_size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    assert(num_tables > 0);
    assert(is_power_of_2(table_size));
    assert(table_size >= (1 << MIN_CLUSTER_BITS));
    assert(table_size <= (unsigned)s->cluster_size);

    /* At most half the buckets are in use, so probe runs stay short. */
    uint64_t buckets = 1;
    while (buckets < 2 * (uint64_t)num_tables) {
        buckets <<= 1;
    }

    Qcow2Cache *c = g_new0(Qcow2Cache, 1);
    c->size = num_tables;
    c->table_size = table_size;
    c->index_mask = (uint32_t)(buckets - 1);
    c->entries = g_try_new0(Qcow2CacheEntry, num_tables);
    c->index = g_try_new(int32_t, buckets);
    c->unused_fresh = g_try_new(uint64_t, BITS_TO_LONGS(num_tables));
    c->lru_prev = g_try_new(int32_t, num_tables);
    c->lru_next = g_try_new(int32_t, num_tables);
    c->tables = yova_try_blockalign(bs->file->bs, (size_t)num_tables * table_size);
    if (!c->entries || !c->index || !c->unused_fresh || !c->lru_prev || !c->lru_next ||
        !c->tables) {
        qcow2_cache_free(c);
        return nullptr;
    }
    memset(c->index, 0xff, buckets * sizeof(int32_t));
    qcow2_cache_unused_reset(c);
    return c;
}

int qcow2_cache_destroy(Qcow2Cache *c)
{
    for (int i = 0; i < c->size; i++) {
        assert(c->entries[i].ref == 0);
    }
    qcow2_cache_free(c);
    return 0;
}

int qcow2_cache_get_table_idx(Qcow2Cache *c, void *table)
{
    ptrdiff_t table_offset = (uint8_t *)table - (uint8_t *)c->tables;
    ptrdiff_t idx = table_offset / c->table_size;
    assert(idx >= 0 && idx < c->size && table_offset % c->table_size == 0);
    return (int)idx;
}

/* ---- Releasing memory ---- */

/* Gives the whole host pages inside slots i .. i + n - 1 back to the host; their contents go. */
static void qcow2_cache_table_release(Qcow2Cache *c, int i, int n)
{
    uintptr_t page = yova_real_host_page_size();
    uintptr_t t = (uintptr_t)qcow2_cache_table_addr(c, i);
    size_t length = (size_t)n * c->table_size;
    size_t skip = ROUND_UP(t, page) - t;

    if (length > skip) {
        size_t whole = ROUND_DOWN(length - skip, page);
        if (whole) {
            yova_host_os.madvise((void *)(t + skip), whole, MADV_DONTNEED);
        }
    }
}

/* ---- Writing back ---- */

/* Writes the cache c depends on, flushes the file, and ends the dependency. */
static int qcow2_cache_flush_dependency(BlockDriverState *bs, Qcow2Cache *c)
{
    int ret = qcow2_cache_write(bs, c->dependency);
    if (ret) {
        return ret;
    }
    ret = bdrv_flush(bs->file->bs);
    if (ret < 0) {
        return ret;
    }
    c->dependency = nullptr;
    c->needs_file_flush = false;
    return 0;
}

static int qcow2_cache_entry_flush(BlockDriverState *bs, Qcow2Cache *c, int i)
{
    Qcow2CacheEntry *e = &c->entries[i];
    if (!e->dirty || !e->offset) {
        return 0;
    }
    trace_qcow2_cache_entry_flush(yova_coroutine_self(), qcow2_cache_is_l2(bs, c), i);

    int ret = 0;
    if (c->dependency) {
        ret = qcow2_cache_flush_dependency(bs, c);
    } else if (c->needs_file_flush) {
        ret = bdrv_flush(bs->file->bs);
        if (ret >= 0) {
            c->needs_file_flush = false;
        }
    }
    if (ret < 0) {
        return ret;
    }

    /* The cache's own tables are not foreign metadata for its write. */
    int ign = qcow2_cache_is_refcount(bs, c) ? QCOW2_OL_REFCOUNT_BLOCK
              : qcow2_cache_is_l2(bs, c)     ? QCOW2_OL_ACTIVE_L2
                                             : 0;
    ret = qcow2_pre_write_overlap_check(bs, ign, e->offset, c->table_size, false);
    if (ret < 0) {
        return ret;
    }
    if (qcow2_cache_is_refcount(bs, c)) {
        qcow2_cache_debug_event(bs, BLKDBG_REFBLOCK_UPDATE_PART);
    } else if (qcow2_cache_is_l2(bs, c)) {
        qcow2_cache_debug_event(bs, BLKDBG_L2_UPDATE);
    }
    ret = bdrv_pwrite(bs->file, e->offset, c->table_size, qcow2_cache_table_addr(c, i),
                      (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }
    e->dirty = false;
    return 0;
}

int qcow2_cache_write(BlockDriverState *bs, Qcow2Cache *c)
{
    int result = 0;

    trace_qcow2_cache_flush(yova_coroutine_self(), qcow2_cache_is_l2(bs, c));
    for (int i = 0; i < c->size; i++) {
        int ret = qcow2_cache_entry_flush(bs, c, i);
        /* A full disk is what the caller must hear about, whatever failed after it. */
        if (ret < 0 && result != -ENOSPC) {
            result = ret;
        }
    }
    return result;
}

int qcow2_cache_flush(BlockDriverState *bs, Qcow2Cache *c)
{
    int result = qcow2_cache_write(bs, c);
    if (result == 0) {
        int ret = bdrv_flush(bs->file->bs);
        if (ret < 0) {
            result = ret;
        }
    }
    return result;
}

int qcow2_cache_set_dependency(BlockDriverState *bs, Qcow2Cache *c, Qcow2Cache *dependency)
{
    int ret;

    /* Dependency chains stay one step long. */
    if (dependency->dependency) {
        ret = qcow2_cache_flush_dependency(bs, dependency);
        if (ret < 0) {
            return ret;
        }
    }
    if (c->dependency && c->dependency != dependency) {
        ret = qcow2_cache_flush_dependency(bs, c);
        if (ret < 0) {
            return ret;
        }
    }
    c->dependency = dependency;
    return 0;
}

void qcow2_cache_depends_on_flush(Qcow2Cache *c)
{
    c->needs_file_flush = true;
}

/* ---- Emptying and cleaning ---- */

int qcow2_cache_empty(BlockDriverState *bs, Qcow2Cache *c)
{
    int ret = qcow2_cache_flush(bs, c);
    if (ret) {
        return ret;
    }
    for (int i = 0; i < c->size; i++) {
        assert(c->entries[i].ref == 0);
        c->entries[i].offset = 0;
        c->entries[i].last_use = 0;
    }
    memset(c->index, 0xff, ((size_t)c->index_mask + 1) * sizeof(int32_t));
    qcow2_cache_unused_reset(c);
    qcow2_cache_table_release(c, 0, c->size);
    c->use_counter = 0;
    return 0;
}

static bool qcow2_cache_can_clean(const Qcow2Cache *c, int i)
{
    const Qcow2CacheEntry *e = &c->entries[i];
    return e->ref == 0 && !e->dirty && e->offset != 0 && e->last_use <= c->clean_mark;
}

void qcow2_cache_clean_unused(Qcow2Cache *c)
{
    int i = 0;
    while (i < c->size) {
        int run = 0;
        /* Consecutive slots go back in one release, so small tables can fill whole pages. */
        while (i < c->size && qcow2_cache_can_clean(c, i)) {
            qcow2_cache_forget(c, i);
            run++;
            i++;
        }
        if (run) {
            qcow2_cache_table_release(c, i - run, run);
        }
        i++;
    }
    c->clean_mark = c->use_counter;
}

void qcow2_cache_discard(Qcow2Cache *c, void *table)
{
    int i = qcow2_cache_get_table_idx(c, table);
    assert(c->entries[i].ref == 0);
    qcow2_cache_forget(c, i);
    c->entries[i].dirty = false;
    qcow2_cache_table_release(c, i, 1);
}

/* ---- Borrowing ---- */

/*
 * The least recently released unreferenced slot, ties (last_use 0) going
 * to the first from offset's start slot on; -1 when every slot is borrowed.
 */
static int qcow2_cache_choose_victim(Qcow2Cache *c, uint64_t offset)
{
    if (c->unused_fresh_count == 0) {
        return c->lru_head;
    }
    uint64_t start = offset / (uint64_t)c->table_size * 4 % (uint64_t)c->size;
    uint64_t i = find_next_bit(c->unused_fresh, c->size, start);
    if (i >= (uint64_t)c->size) {
        i = find_next_bit(c->unused_fresh, c->size, 0);
    }
    return (int)i;
}

static int qcow2_cache_do_get(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset,
                              void **table, bool read_from_disk)
{
    bool is_l2 = qcow2_cache_is_l2(bs, c);

    assert(offset != 0);
    trace_qcow2_cache_get(yova_coroutine_self(), is_l2, offset, read_from_disk);
    if (offset % (uint64_t)c->table_size) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_CACHE_UNALIGNED,
                                qcow2_cache_name(bs, c), offset);
        return -EIO;
    }

    int i = qcow2_cache_index_find(c, offset);
    if (i < 0) {
        i = qcow2_cache_choose_victim(c, offset);
        if (i < 0) {
            /* Callers never hold every slot at once. */
            abort();
        }
        trace_qcow2_cache_get_replace_entry(yova_coroutine_self(), is_l2, i);
        int ret = qcow2_cache_entry_flush(bs, c, i);
        if (ret < 0) {
            return ret;
        }
        trace_qcow2_cache_get_read(yova_coroutine_self(), is_l2, i);
        if (c->entries[i].offset) {
            qcow2_cache_index_remove(c, i);
        }
        c->entries[i].offset = 0;
        if (read_from_disk) {
            if (is_l2) {
                qcow2_cache_debug_event(bs, BLKDBG_L2_LOAD);
            }
            ret = bdrv_pread(bs->file, offset, c->table_size, qcow2_cache_table_addr(c, i),
                             (BdrvRequestFlags)0);
            if (ret < 0) {
                return ret;
            }
        }
        c->entries[i].offset = offset;
        qcow2_cache_index_insert(c, i);
    }

    if (c->entries[i].ref++ == 0) {
        qcow2_cache_unused_remove(c, i);
    }
    *table = qcow2_cache_table_addr(c, i);
    trace_qcow2_cache_get_done(yova_coroutine_self(), is_l2, i);
    return 0;
}

int qcow2_cache_get(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, void **table)
{
    return qcow2_cache_do_get(bs, c, offset, table, true);
}

int qcow2_cache_get_empty(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, void **table)
{
    return qcow2_cache_do_get(bs, c, offset, table, false);
}

void qcow2_cache_put(Qcow2Cache *c, void **table)
{
    int i = qcow2_cache_get_table_idx(c, *table);

    c->entries[i].ref--;
    *table = nullptr;
    if (c->entries[i].ref == 0) {
        c->entries[i].last_use = ++c->use_counter;
        qcow2_cache_unused_add(c, i);
    }
    assert(c->entries[i].ref >= 0);
}

void qcow2_cache_entry_mark_dirty(Qcow2Cache *c, void *table)
{
    int i = qcow2_cache_get_table_idx(c, table);
    assert(c->entries[i].offset != 0);
    c->entries[i].dirty = true;
}

void *qcow2_cache_is_table_offset(Qcow2Cache *c, uint64_t offset)
{
    if (offset == 0) {
        /* Empty slots are not indexed; the first of them holds "offset 0". */
        for (int i = 0; i < c->size; i++) {
            if (c->entries[i].offset == 0) {
                return qcow2_cache_table_addr(c, i);
            }
        }
        return nullptr;
    }
    int i = qcow2_cache_index_find(c, offset);
    return i < 0 ? nullptr : qcow2_cache_table_addr(c, i);
}
