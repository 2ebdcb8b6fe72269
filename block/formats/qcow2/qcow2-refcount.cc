/*
 * Reference counts of a qcow2 image: the refcount table and blocks,
 * reading and changing counts, finding and allocating free clusters,
 * packing compressed payloads into shared clusters, freeing with batched
 * discards, a snapshot's references, the check's in-memory array, and
 * the clean and consistent marks that rest on accurate counts.
 *
 * Every count change goes through update_refcount. Refcount blocks live
 * in the refcount block cache; dropping a reference makes that cache
 * depend on the L2 cache (the L2 table that stopped pointing at a
 * cluster reaches the disk before its lower count), and a new payload
 * makes the L2 cache depend on the refcount cache (the count is on disk
 * before anything points at the cluster). A new refcount block is
 * written and flushed before the table entry that hooks it in; a new
 * table is written in full before the header switches to it, and the
 * old table is freed only afterwards, so a crash leaves either structure
 * whole.
 *
 * No lock is taken here: callers hold the image lock or run with no
 * request in flight. Reads and writes of the file go through the mixed
 * wrappers, so everything works in and outside coroutines.
 */
#include <assert.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "block/formats/qcow2/qcow2-index-internal.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/trace.h"
#include "util/macros.h"

/* ---- Packing of counts, by order ---- */

static uint64_t get_refcount_ro0(const void *a, uint64_t i)
{
    // Order 0 packs eight one-bit counts into a byte, lowest bit first: index 10 is bit 2 of byte
    // 1.
    return (((const uint8_t *)a)[i / 8] >> (i % 8)) & 0x1;
}

// The field is changed by rewriting its whole byte with the other bits masked in, so neighbours
// sharing the byte keep their counts. Orders 1 and 2 work the same way.
static void set_refcount_ro0(void *a, uint64_t i, uint64_t value)
{
    // A value too wide for the field would spill into neighbouring counts. Range checking is the
    // caller's job, as update_refcount does against refcount_limit before it stores.
    assert(!(value >> 1));
    uint8_t *b = &((uint8_t *)a)[i / 8];
    *b = (*b & ~(0x1 << (i % 8))) | (value << (i % 8));
}

static uint64_t get_refcount_ro1(const void *a, uint64_t i)
{
    // Four two-bit counts share a byte: index 6 lies in byte 1 at shift 4.
    return (((const uint8_t *)a)[i / 4] >> (2 * (i % 4))) & 0x3;
}

static void set_refcount_ro1(void *a, uint64_t i, uint64_t value)
{
    assert(!(value >> 2));
    // Storing 2 at index 5 goes to byte 1 at shift 2: the mask 0x0c is cleared and 0x08 is put in.
    uint8_t *b = &((uint8_t *)a)[i / 4];
    *b = (*b & ~(0x3 << (2 * (i % 4)))) | (value << (2 * (i % 4)));
}

static uint64_t get_refcount_ro2(const void *a, uint64_t i)
{
    // The even index takes the low half of the byte, so index 3 is the high half of byte 1.
    return (((const uint8_t *)a)[i / 2] >> (4 * (i % 2))) & 0xf;
}

static void set_refcount_ro2(void *a, uint64_t i, uint64_t value)
{
    assert(!(value >> 4));
    uint8_t *b = &((uint8_t *)a)[i / 2];
    *b = (*b & ~(0xf << (4 * (i % 2)))) | (value << (4 * (i % 2)));
}

static uint64_t get_refcount_ro3(const void *a, uint64_t i)
{
    return ((const uint8_t *)a)[i];
}

static void set_refcount_ro3(void *a, uint64_t i, uint64_t value)
{
    assert(!(value >> 8));
    ((uint8_t *)a)[i] = value;
}

static uint64_t get_refcount_ro4(const void *a, uint64_t i)
{
    uint16_t v;
    // Copying through memcpy means the array needs no two-byte alignment. The stored form is
    // big-endian.
    memcpy(&v, (const uint8_t *)a + 2 * i, sizeof(v));
    return GUINT16_FROM_BE(v);
}

static void set_refcount_ro4(void *a, uint64_t i, uint64_t value)
{
    assert(!(value >> 16));
    uint16_t v = GUINT16_TO_BE((uint16_t)value);
    memcpy((uint8_t *)a + 2 * i, &v, sizeof(v));
}

static uint64_t get_refcount_ro5(const void *a, uint64_t i)
{
    return qcow2_ld_be32((const uint8_t *)a + 4 * i);
}

static void set_refcount_ro5(void *a, uint64_t i, uint64_t value)
{
    assert(!(value >> 32));
    qcow2_st_be32((uint8_t *)a + 4 * i, value);
}

static uint64_t get_refcount_ro6(const void *a, uint64_t i)
{
    return qcow2_ld_be64((const uint8_t *)a + 8 * i);
}

static void set_refcount_ro6(void *a, uint64_t i, uint64_t value)
{
    // No range assertion is needed, since a 64-bit field holds whatever a uint64_t can carry.
    qcow2_st_be64((uint8_t *)a + 8 * i, value);
}

// Indexed by refcount order: entry n handles counts 2^n bits wide, so order 4 picks the 16-bit
// accessor. The getter and setter arrays must keep the same sequence, because qcow2_refcount_init
// picks from both with one index.
Qcow2GetRefcountFunc *const qcow2_get_refcount_funcs[7] = {
    get_refcount_ro0, get_refcount_ro1, get_refcount_ro2, get_refcount_ro3,
    get_refcount_ro4, get_refcount_ro5, get_refcount_ro6,
};

Qcow2SetRefcountFunc *const qcow2_set_refcount_funcs[7] = {
    set_refcount_ro0, set_refcount_ro1, set_refcount_ro2, set_refcount_ro3,
    set_refcount_ro4, set_refcount_ro5, set_refcount_ro6,
};

/* ---- Small helpers ---- */

static void qcow2_refcount_event(BlockDriverState *bs, BlkdebugEvent event)
{
    if (bs->file) {
        bdrv_debug_event(bs->file->bs, event);
    }
}

// Scans back from the end to the last entry that names a block: entries A, 0, B, 0 give 2. An
// empty table and one without blocks both give 0, so a result of 0 does not prove that entry 0 is
// in use. qcow2_refcount_area uses the value to decide how much of the table to copy.
void update_max_refcount_table_index(BDRVQcow2State *s)
{
    unsigned i = s->refcount_table_size ? s->refcount_table_size - 1 : 0;
    while (i > 0 && (s->refcount_table[i] & REFT_OFFSET_MASK) == 0) {
        i--;
    }
    s->refcount_table_last_used = i;
}

// Rounds up: with 64 KiB clusters, 65537 bytes take 2 clusters and 0 bytes take none. The sum must
// fit in 64 bits.
static uint64_t size_to_clusters(const BDRVQcow2State *s, uint64_t size)
{
    return (size + (s->cluster_size - 1)) >> s->cluster_bits;
}

/* Whether two host offsets are covered by the same reftable entry. */
static bool in_same_refcount_block(const BDRVQcow2State *s, uint64_t a, uint64_t b)
{
    // With 64 KiB clusters and 16-bit counts a block holds 32768 counts, so one table entry covers
    // 2^(16 + 15) bytes, or 2 GiB.
    int shift = s->cluster_bits + s->refcount_block_bits;
    return (a >> shift) == (b >> shift);
}

/* ---- Loading ---- */

int qcow2_refcount_init(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    // The order indexes two seven-entry arrays, so a value outside 0 to 6 would read past them.
    assert(s->refcount_order >= 0 && s->refcount_order <= 6);
    s->get_refcount = qcow2_get_refcount_funcs[s->refcount_order];
    s->set_refcount = qcow2_set_refcount_funcs[s->refcount_order];

    // Keeps the byte length of the table within the range of an int.
    assert(s->refcount_table_size <= INT_MAX / REFTABLE_ENTRY_SIZE);
    // Without a table, qcow2_get_refcount reports 0 for any cluster through its range check.
    if (s->refcount_table_size == 0) {
        return 0;
    }
    s->refcount_table = g_try_new(uint64_t, s->refcount_table_size);
    if (!s->refcount_table) {
        return -ENOMEM;
    }
    qcow2_refcount_event(bs, BLKDBG_REFTABLE_LOAD);
    int ret = bdrv_pread(bs->file, s->refcount_table_offset,
                         (int64_t)s->refcount_table_size * REFTABLE_ENTRY_SIZE,
                         s->refcount_table, (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }
    // Memory holds the entries in host byte order from here on; code that writes them out converts
    // back to big-endian.
    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        s->refcount_table[i] = GUINT64_FROM_BE(s->refcount_table[i]);
    }
    // Has to follow the byte swap, because it tests the offset bits of host-order entries.
    update_max_refcount_table_index(s);
    return 0;
}

void qcow2_refcount_close(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    g_free(s->refcount_table);
    // Cleared so that a second close does not free the table again.
    s->refcount_table = nullptr;
}

/* ---- Reading a count ---- */

int qcow2_get_refcount(BlockDriverState *bs, int64_t cluster_index, uint64_t *refcount)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    // The high bits choose the table entry and the low bits the slot in its block: with 32768
    // counts per block, cluster 100000 is entry 3, slot 1696.
    uint64_t table_index = (uint64_t)cluster_index >> s->refcount_block_bits;

    // A cluster beyond the table, or one whose entry names no block, counts as free and is not an
    // error. alloc_clusters_noref depends on this to find space past the covered area.
    if (table_index >= s->refcount_table_size) {
        *refcount = 0;
        return 0;
    }
    uint64_t block_offset = s->refcount_table[table_index] & REFT_OFFSET_MASK;
    if (!block_offset) {
        *refcount = 0;
        return 0;
    }
    // A refcount block starts on a cluster boundary. A misaligned offset means a damaged table, so
    // corruption is signalled instead of taking a count from arbitrary bytes.
    if (offset_into_cluster(s, block_offset)) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_REFBLOCK_UNALIGNED_READ,
                                block_offset, table_index);
        return -EIO;
    }
    void *block;
    int ret = qcow2_cache_get(bs, s->refcount_block_cache, block_offset, &block);
    if (ret < 0) {
        return ret;
    }
    *refcount = s->get_refcount(block, cluster_index & (s->refcount_block_size - 1));
    // The count has been copied out, so the block need not stay held.
    qcow2_cache_put(s->refcount_block_cache, &block);
    return 0;
}

// Unlike qcow2_get_refcount, this treats a missing block as corruption, since there is no offset
// it could return.
int64_t get_refblock_offset(BlockDriverState *bs, uint64_t offset)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t index = offset >> (s->cluster_bits + s->refcount_block_bits);

    if (index >= s->refcount_table_size || !(s->refcount_table[index] & REFT_OFFSET_MASK)) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_REFBLOCK_NOT_COVERED, offset);
        return -EIO;
    }
    return s->refcount_table[index] & REFT_OFFSET_MASK;
}

/* ---- Finding free clusters ---- */

/* Host offset of size bytes of clusters whose count is 0; no count changes. */
static int64_t alloc_clusters_noref(BlockDriverState *bs, uint64_t size, uint64_t max)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    /* A queued discard must not reach a cluster after it was handed out again. */
    if (s->defer_discards) {
        qcow2_process_discards(bs, 0);
    }
    uint64_t nb_clusters = size_to_clusters(s, size);
// First-fit search from free_cluster_hint, in which a used cluster restarts the run behind itself.
// From hint 10 with cluster 11 in use and two clusters wanted, it probes 10, 11, 12 and 13, then
// returns cluster 12 with the hint at 14.
retry:
    for (uint64_t i = 0; i < nb_clusters; i++) {
        uint64_t refcount;
        // The hint moves on before the result is known, so it stays advanced even when reading the
        // count fails.
        int ret = qcow2_get_refcount(bs, s->free_cluster_hint++, &refcount);
        if (ret < 0) {
            return ret;
        }
        if (refcount != 0) {
            goto retry;
        }
    }
    // The last cluster of the run is hint - 1, and its index must not exceed what max allows.
    // Testing for a hint above 0 keeps the subtraction from wrapping when nothing was searched.
    if (s->free_cluster_hint > 0 && s->free_cluster_hint - 1 > (max >> s->cluster_bits)) {
        return -EFBIG;
    }
    // The run is not reserved until the caller raises its counts, but a second search starts
    // beyond it because the hint has moved.
    return (int64_t)((s->free_cluster_hint - nb_clusters) << s->cluster_bits);
}

/* ---- Refcount blocks and tables ---- */

static int load_refcount_block(BlockDriverState *bs, int64_t offset, void **block)
{
    // On success the block comes back held, and the caller has to release it with qcow2_cache_put.
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    qcow2_refcount_event(bs, BLKDBG_REFBLOCK_LOAD);
    return qcow2_cache_get(bs, s->refcount_block_cache, offset, block);
}

/*
 * The refcount block covering cluster_index, created when there is none.
 * -EAGAIN (with the block held) means a block was created: the caller's
 * free-cluster search may have handed out a cluster that now holds it,
 * so the caller starts over.
 */
static int alloc_refcount_block(BlockDriverState *bs, int64_t cluster_index, void **block)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t t = (uint64_t)cluster_index >> s->refcount_block_bits;
    int ret;

    qcow2_refcount_event(bs, BLKDBG_REFBLOCK_ALLOC);
    // The usual case: the table already names a block, which is returned held and with 0, so no
    // retry is needed.
    if (t < s->refcount_table_size) {
        uint64_t block_offset = s->refcount_table[t] & REFT_OFFSET_MASK;
        if (block_offset) {
            if (offset_into_cluster(s, block_offset)) {
                qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_REFBLOCK_UNALIGNED_ALLOC,
                                        block_offset, (unsigned)t);
                return -EIO;
            }
            return load_refcount_block(bs, block_offset, block);
        }
    }

    /* L2 tables on disk first: the search below reads counts that may drop. */
    *block = nullptr;
    ret = qcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }
    int64_t new_block = alloc_clusters_noref(bs, s->cluster_size, INT64_MAX);
    if (new_block < 0) {
        return (int)new_block;
    }
    // Cluster 0 holds the image header. Being offered it as free means its count is wrong, and
    // using it would overwrite the header.
    if (new_block == 0) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_REFBLOCK_AT_ZERO);
        return -EIO;
    }

    // If the new cluster lies in the range that the missing block will cover, no other block can
    // record it, so the block sets its own count. Otherwise a different block is responsible, and
    // update_refcount has to count the cluster there first.
    if (in_same_refcount_block(s, new_block, (uint64_t)cluster_index << s->cluster_bits)) {
        /* The block describes itself. */
        ret = qcow2_cache_get_empty(bs, s->refcount_block_cache, new_block, block);
        if (ret < 0) {
            goto fail;
        }
        memset(*block, 0, s->cluster_size);
        // The slot is the block's own position within its range: with 32768 counts per block, a
        // block placed at cluster 32770 marks slot 2.
        s->set_refcount(*block, (new_block >> s->cluster_bits) & (s->refcount_block_size - 1),
                        1);
    } else {
        // This recurses into alloc_refcount_block when the block responsible for new_block is
        // missing as well. The -EAGAIN from there leaves through the fail path, in this case with
        // no block held, and the caller's next attempt finds that other block in place.
        ret = update_refcount(bs, new_block, s->cluster_size, 1, false, QCOW2_DISCARD_NEVER);
        if (ret < 0) {
            goto fail;
        }
        // The count of the new block's cluster has to be on disk before the table refers to it.
        // Otherwise a crash could leave a block in use whose cluster looks free.
        ret = qcow2_cache_flush(bs, s->refcount_block_cache);
        if (ret < 0) {
            goto fail;
        }
        ret = qcow2_cache_get_empty(bs, s->refcount_block_cache, new_block, block);
        if (ret < 0) {
            goto fail;
        }
        memset(*block, 0, s->cluster_size);
    }

    qcow2_refcount_event(bs, BLKDBG_REFBLOCK_ALLOC_WRITE);
    qcow2_cache_entry_mark_dirty(s->refcount_block_cache, *block);
    ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }

    // With room in the table, one eight-byte write hooks the block in. The entry in memory is set
    // after that write succeeded, so a failure leaves memory without it.
    if (t < s->refcount_table_size) {
        uint8_t entry[8];
        qcow2_st_be64(entry, new_block);
        qcow2_refcount_event(bs, BLKDBG_REFBLOCK_ALLOC_HOOKUP);
        ret = bdrv_pwrite_sync(bs->file, s->refcount_table_offset + t * REFTABLE_ENTRY_SIZE,
                               sizeof(entry), entry, (BdrvRequestFlags)0);
        if (ret < 0) {
            goto fail;
        }
        s->refcount_table[t] = new_block;
        s->refcount_table_last_used = MAX(s->refcount_table_last_used, (uint32_t)t);
        // update_refcount releases the held block on its own fail path.
        return -EAGAIN;
    }

    // Index t lies beyond the table, so the table itself must be replaced. The block is already
    // written; it is released meanwhile and loaded again afterwards, so the caller gets it held as
    // in the other case.
    qcow2_cache_put(s->refcount_block_cache, block);
    {
        qcow2_refcount_event(bs, BLKDBG_REFTABLE_GROW);
        // The new structures start behind the range of the blocks that cover both the requested
        // cluster and new_block, so they open a fresh block. With 32768 counts per block,
        // cluster_index 70000 and a lower new_block, blocks_used is 3 and the area starts at
        // cluster 98304.
        uint64_t covered =
            MAX((uint64_t)cluster_index + 1, ((uint64_t)new_block >> s->cluster_bits) + 1);
        uint64_t blocks_used = DIV_ROUND_UP(covered, (uint64_t)s->refcount_block_size);
        uint64_t meta_offset = blocks_used * s->refcount_block_size * s->cluster_size;
        // Passing t and new_block lets the new table hook in the block just written; no table on
        // disk names it before the header switches.
        int64_t end = qcow2_refcount_area(bs, meta_offset, 0, false, (int)t, new_block);
        if (end < 0) {
            return (int)end;
        }
    }
    ret = load_refcount_block(bs, new_block, block);
    if (ret < 0) {
        return ret;
    }
    return -EAGAIN;

fail:
    // A null block means the failure came before one was obtained, so there is nothing to release.
    if (*block) {
        qcow2_cache_put(s->refcount_block_cache, block);
    }
    return ret;
}

// Builds a larger or exact table plus the blocks missing for the area at start_offset, counts the
// area in those blocks, then switches header and memory to the new table. start_offset must be
// cluster aligned and the space behind it unused. A new_refblock_offset of 0 means no block is
// waiting to be hooked in. Returns the offset just past the new structures, or a negative errno.
int64_t qcow2_refcount_area(BlockDriverState *bs, uint64_t start_offset,
                            uint64_t additional_clusters, bool exact_size,
                            int new_refblock_index, uint64_t new_refblock_offset)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    const uint64_t cs = s->cluster_size;
    const uint64_t per_table_cluster = cs / REFTABLE_ENTRY_SIZE;
    int ret;

    /*
     * Blocks that cover everything below start_offset, the additional
     * clusters and the new structure itself; without exact_size the
     * covered area grows by half the table once, leaving room to grow.
     */
    uint64_t total;
    qcow2_refcount_metadata_size(start_offset / cs + additional_clusters, cs, s->refcount_order,
                                 !exact_size, &total);
    // The limit is tested here and again on table_size, because the reserve and the rounding can
    // push an acceptable total over it.
    if (total > QCOW2_MAX_REFTABLE_ENTRIES) {
        return -EFBIG;
    }
    // Entries below this index are copied as they stand; creating and filling blocks starts here.
    uint64_t area_index = (start_offset / cs) / s->refcount_block_size;
    // The header stores the table's size in clusters, so the table fills whole ones. Without
    // exact_size, a total of 100 gives 150 entries, which 64 KiB clusters round up to 8192, one
    // table cluster.
    uint64_t table_size = exact_size ? total : total + DIV_ROUND_UP(total, 2);
    table_size = ROUND_UP(table_size, per_table_cluster);
    uint64_t table_clusters = table_size * REFTABLE_ENTRY_SIZE / cs;
    if (table_size > QCOW2_MAX_REFTABLE_ENTRIES) {
        return -EFBIG;
    }

    g_autofree uint64_t *new_table = g_try_new0(uint64_t, table_size ? table_size : 1);
    if (!new_table) {
        return -ENOMEM;
    }
    // Copies up to the last used entry, but no more than either table holds. The second cap
    // matters when the old table is empty, since refcount_table_last_used is 0 there and would
    // suggest one entry.
    uint64_t copy =
        table_size > s->refcount_table_last_used ? s->refcount_table_last_used + 1 : table_size;
    copy = MIN(copy, (uint64_t)s->refcount_table_size);
    if (copy) {
        memcpy(new_table, s->refcount_table, copy * sizeof(uint64_t));
    }
    if (new_refblock_offset) {
        // table_size is at least total, so an index below total stays inside the new array.
        assert((uint64_t)new_refblock_index < total);
        new_table[new_refblock_index] = new_refblock_offset;
    }

    /* The area holds the new blocks, then the new table. */
    uint64_t additional = 0;
    // Blocks that already exist are reused, so room is needed just for the gaps. They are counted
    // beforehand because the fill loop must know where the area ends.
    for (uint64_t i = area_index; i < total; i++) {
        additional += !new_table[i];
    }
    // For example, a start at cluster 1000 with two missing blocks and a one-cluster table puts
    // the blocks at 1000 and 1001, the table at 1002 and the end at 1003.
    uint64_t table_offset = start_offset + additional * cs;
    uint64_t end_offset = table_offset + table_clusters * cs;

    uint64_t block_offset = start_offset;
    for (uint64_t i = area_index; i < total; i++) {
        void *block;
        // An existing block is loaded and not rebuilt, because the counts it holds for other
        // clusters must survive.
        if (new_table[i]) {
            ret = qcow2_cache_get(bs, s->refcount_block_cache, new_table[i], &block);
            if (ret < 0) {
                return ret;
            }
        } else {
            ret = qcow2_cache_get_empty(bs, s->refcount_block_cache, block_offset, &block);
            if (ret < 0) {
                return ret;
            }
            memset(block, 0, cs);
            qcow2_cache_entry_mark_dirty(s->refcount_block_cache, block);
            new_table[i] = block_offset;
            block_offset += cs;
        }
        // Byte offset of the first cluster this block covers. Blocks that start at or past
        // end_offset are room for growth, and their counts are left alone.
        uint64_t first = i * s->refcount_block_size * cs;
        if (first < end_offset) {
            // The area may begin or end in the middle of a block: from cluster 1000 up to 1003,
            // block 0 gets slots 1000 to 1002 set.
            uint64_t j = first < start_offset ? (start_offset - first) / cs : 0;
            uint64_t end = MIN((end_offset - first) / cs, (uint64_t)s->refcount_block_size);
            for (; j < end; j++) {
                // The caller promised unused space. A count already set would mean that this area
                // overwrites a cluster in use.
                assert(s->get_refcount(block, j) == 0);
                s->set_refcount(block, j, 1);
            }
            qcow2_cache_entry_mark_dirty(s->refcount_block_cache, block);
        }
        qcow2_cache_put(s->refcount_block_cache, &block);
    }
    // Confirms that as many blocks were created as were counted above, so the table does not
    // overlap them.
    assert(block_offset == table_offset);

    qcow2_refcount_event(bs, BLKDBG_REFBLOCK_ALLOC_WRITE_BLOCKS);
    ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        return ret;
    }

    for (uint64_t i = 0; i < table_size; i++) {
        new_table[i] = GUINT64_TO_BE(new_table[i]);
    }
    qcow2_refcount_event(bs, BLKDBG_REFBLOCK_ALLOC_WRITE_TABLE);
    ret = bdrv_pwrite_sync(bs->file, table_offset, table_size * REFTABLE_ENTRY_SIZE, new_table,
                           (BdrvRequestFlags)0);
    // Swapped back before ret is looked at, so new_table is in host order on both paths.
    for (uint64_t i = 0; i < table_size; i++) {
        new_table[i] = GUINT64_FROM_BE(new_table[i]);
    }
    if (ret < 0) {
        return ret;
    }

    // The table's offset and its cluster count are adjacent in the header, so a single 12-byte
    // write replaces both and they are not updated in separate steps.
    uint8_t header[12];
    qcow2_st_be64(header, table_offset);
    qcow2_st_be32(header + 8, table_clusters);
    qcow2_refcount_event(bs, BLKDBG_REFBLOCK_ALLOC_SWITCH_TABLE);
    ret = bdrv_pwrite_sync(bs->file, QCOW2_HDR_REFCOUNT_TABLE_OFFSET, sizeof(header), header,
                           (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }

    // The old position is kept aside because the old table can be freed just after the switch:
    // qcow2_free_clusters finds and lowers the counts through s->refcount_table, which by then
    // must be the new one.
    uint64_t old_offset = s->refcount_table_offset;
    uint64_t old_size = s->refcount_table_size;
    g_free(s->refcount_table);
    s->refcount_table = (uint64_t *)g_steal_pointer(&new_table);
    s->refcount_table_size = table_size;
    s->refcount_table_offset = table_offset;
    update_max_refcount_table_index(s);

    // The switch has already succeeded, so a failure to free is printed but does not change the
    // result. An old table of size 0 is a length of 0, which update_refcount accepts.
    qcow2_free_clusters(bs, old_offset, old_size * REFTABLE_ENTRY_SIZE, QCOW2_DISCARD_OTHER);
    return end_offset;
}

/* ---- Changing counts ---- */

int update_refcount(BlockDriverState *bs, int64_t offset, int64_t length, uint64_t addend,
                    bool decrease, Qcow2DiscardKind type)
{
    // Adds addend to, or subtracts it from, the count of each cluster the byte range touches. If a
    // cluster fails, the ones before it are changed back. -EAGAIN means a refcount block was
    // created on the way, and the caller must search for free clusters again before retrying.
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    void *block = nullptr;
    int64_t old_table_index = -1;
    int ret = 0;

    if (length < 0) {
        return -EINVAL;
    }
    if (length == 0) {
        return 0;
    }
    if (decrease) {
        ret = qcow2_cache_set_dependency(bs, s->refcount_block_cache, s->l2_table_cache);
        if (ret < 0) {
            return ret;
        }
    }

    // The range is widened to cluster boundaries: with 64 KiB clusters, offset 65000 and length
    // 1000 touch clusters 0 and 1.
    int64_t start = start_of_cluster(s, offset);
    int64_t last = start_of_cluster(s, offset + length - 1);
    int64_t cluster_offset;
    for (cluster_offset = start; cluster_offset <= last; cluster_offset += s->cluster_size) {
        int64_t cluster_index = cluster_offset >> s->cluster_bits;
        int64_t table_index = cluster_index >> s->refcount_block_bits;

        // Neighbouring clusters mostly share a block, so another is fetched just when the table
        // index changes or old_table_index was reset to -1 further down.
        if (table_index != old_table_index) {
            if (block) {
                qcow2_cache_put(s->refcount_block_cache, &block);
            }
            /*
             * A cluster without a refcount block counts 0 and cannot be
             * lowered: refuse before a block is allocated for it, which
             * would stay allocated (and could not always be hooked in).
             */
            if (decrease && addend &&
                (table_index >= s->refcount_table_size ||
                 !(s->refcount_table[table_index] & REFT_OFFSET_MASK))) {
                ret = -EINVAL;
                goto fail;
            }
            ret = alloc_refcount_block(bs, cluster_index, &block);
            // The search moved the hint past the clusters it found. Since their counts are not
            // going to stay raised, the hint goes back so that the retry can consider them again.
            if (ret == -EAGAIN && s->free_cluster_hint > (uint64_t)(start >> s->cluster_bits)) {
                s->free_cluster_hint = start >> s->cluster_bits;
            }
            if (ret < 0) {
                goto fail;
            }
        }
        old_table_index = table_index;

        qcow2_cache_entry_mark_dirty(s->refcount_block_cache, block);
        uint64_t index = cluster_index & (s->refcount_block_size - 1);
        uint64_t refcount = s->get_refcount(block, index);
        // Lowering must not pass 0, and raising must neither wrap nor exceed refcount_limit. The
        // wrap test is needed for 64-bit counts, where 2^64 - 1 plus 1 comes out as 0 and would
        // slip under the limit.
        if (decrease ? refcount < addend
                     : refcount + addend < refcount || refcount + addend > s->refcount_limit) {
            ret = -EINVAL;
            goto fail;
        }
        refcount = decrease ? refcount - addend : refcount + addend;
        s->set_refcount(block, index, refcount);

        if (refcount == 0) {
            // The search runs forward from the hint, so without this step it would not come back
            // to the freed cluster.
            if ((uint64_t)cluster_index < s->free_cluster_hint) {
                s->free_cluster_hint = cluster_index;
            }
            /*
             * Its last payload gone, the packing cluster is free for anything;
             * packing on behind that payload would write into whatever takes it.
             */
            if (s->free_byte_offset &&
                start_of_cluster(s, s->free_byte_offset) == cluster_offset) {
                s->free_byte_offset = 0;
            }
            /* A freed cluster's cached table must never be written back over new data. */
            void *table = qcow2_cache_is_table_offset(s->refcount_block_cache, cluster_offset);
            if (table) {
                // The freed cluster may have held the very block in hand, so that is released
                // before the cached table is dropped. The -1 makes the next cluster fetch its
                // block anew.
                qcow2_cache_put(s->refcount_block_cache, &block);
                old_table_index = -1;
                qcow2_cache_discard(s->refcount_block_cache, table);
            }
            table = qcow2_cache_is_table_offset(s->l2_table_cache, cluster_offset);
            if (table) {
                qcow2_cache_discard(s->l2_table_cache, table);
            }
            // The kind of free decides whether the file is told at all. Queueing lets neighbouring
            // clusters merge into one request.
            if (s->pass_discard[type]) {
                qcow2_queue_discard(bs, cluster_offset, s->cluster_size);
            }
        }
    }
    ret = 0;

fail:
    // On failure the queued regions are dropped unsent, because the counts that freed them are
    // about to be restored. With defer_discards set, qcow2_update_snapshot_refcount empties the
    // queue later.
    if (!s->defer_discards) {
        qcow2_process_discards(bs, ret);
    }
    if (block) {
        qcow2_cache_put(s->refcount_block_cache, &block);
    }
    // cluster_offset is where the loop failed, so the length covers the clusters before it. If the
    // first one failed, the length is 0, or negative for an unaligned offset, and the nested call
    // returns without changing anything. The first error is what gets returned.
    if (ret < 0) {
        /* Give the clusters already changed their old counts back. */
        update_refcount(bs, offset, cluster_offset - offset, addend, !decrease,
                        QCOW2_DISCARD_NEVER);
    }
    return ret;
}

int qcow2_update_cluster_refcount(BlockDriverState *bs, int64_t cluster_index, uint64_t addend,
                                  bool decrease, Qcow2DiscardKind type)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    // A length of one byte selects exactly the cluster at that index.
    return update_refcount(bs, cluster_index << s->cluster_bits, 1, addend, decrease, type);
}

/* ---- Allocation ---- */

int64_t qcow2_alloc_clusters(BlockDriverState *bs, uint64_t size)
{
    int64_t offset;
    int ret;

    qcow2_refcount_event(bs, BLKDBG_CLUSTER_ALLOC);
    // Finding and counting are separate steps. After -EAGAIN a new refcount block may sit inside
    // the run just found, so the search is repeated and the old offset is not reused.
    do {
        offset = alloc_clusters_noref(bs, size, QCOW_MAX_CLUSTER_OFFSET);
        if (offset < 0) {
            return offset;
        }
        ret = update_refcount(bs, offset, size, 1, false, QCOW2_DISCARD_NEVER);
    } while (ret == -EAGAIN);
    return ret < 0 ? ret : offset;
}

// Claims clusters at a fixed position and returns how many it got, which can be fewer than asked:
// with 4 wanted and the third in use, 2 are counted and 2 is returned. A used first cluster gives
// 0 without an error, because update_refcount accepts a length of 0.
int64_t qcow2_alloc_clusters_at(BlockDriverState *bs, uint64_t offset, int64_t nb_clusters)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int64_t i;
    int ret;

    assert(nb_clusters >= 0);
    if (nb_clusters == 0) {
        return 0;
    }
    // The counts are read again after -EAGAIN, since the new refcount block may have taken one of
    // these clusters.
    do {
        uint64_t cluster_index = offset >> s->cluster_bits;
        for (i = 0; i < nb_clusters; i++) {
            uint64_t refcount;
            ret = qcow2_get_refcount(bs, cluster_index++, &refcount);
            if (ret < 0) {
                return ret;
            }
            if (refcount != 0) {
                break;
            }
        }
        ret = update_refcount(bs, offset, i << s->cluster_bits, 1, false, QCOW2_DISCARD_NEVER);
    } while (ret == -EAGAIN);
    return ret < 0 ? ret : i;
}

// Packs payloads one behind another. free_byte_offset is the next free byte of a partly filled
// cluster, or 0 when none is open. A payload adds one reference to each cluster it touches: two
// payloads of 10000 bytes packed into a fresh cluster start at its bytes 0 and 10000 and bring its
// count to 2.
int64_t qcow2_alloc_bytes(BlockDriverState *bs, int size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int ret;

    // With this upper bound a payload touches at most two clusters.
    assert(size > 0 && size <= s->cluster_size);
    qcow2_refcount_event(bs, BLKDBG_CLUSTER_ALLOC_BYTES);

    int64_t offset = s->free_byte_offset;
    if (offset) {
        uint64_t refcount;
        ret = qcow2_get_refcount(bs, offset >> s->cluster_bits, &refcount);
        if (ret < 0) {
            return ret;
        }
        // The open cluster cannot take another reference, so packing moves to a fresh one instead
        // of failing in update_refcount.
        if (refcount == s->refcount_limit) {
            offset = 0;
        }
    }

    // With 64 KiB clusters and an offset 60000 bytes into its cluster, 5536 bytes are left. When
    // offset is 0 the value is not used, as the loop takes a new cluster first.
    int64_t free_in_cluster = s->cluster_size - offset_into_cluster(s, offset);
    do {
        if (!offset || free_in_cluster < size) {
            int64_t new_cluster = alloc_clusters_noref(
                bs, s->cluster_size, MIN(s->cluster_offset_mask, QCOW_MAX_CLUSTER_OFFSET));
            if (new_cluster < 0) {
                return new_cluster;
            }
            // As in alloc_refcount_block, a free cluster 0 is a sign of damage. An offset of 0
            // would also read as no open cluster.
            if (new_cluster == 0) {
                qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_COMPRESSED_AT_ZERO);
                return -EIO;
            }
            // Say 5536 bytes are left in cluster 5 and the payload has 8000. If the search yields
            // cluster 6, the payload starts in 5 and ends in 6; if it yields 9, the rest of 5
            // stays unused and the payload starts in 9.
            if (!offset || ROUND_UP(offset, (int64_t)s->cluster_size) != new_cluster) {
                offset = new_cluster;
                free_in_cluster = s->cluster_size;
            } else {
                /* The payload runs on into the cluster that directly follows. */
                free_in_cluster += s->cluster_size;
            }
        }
        assert(offset);
        ret = update_refcount(bs, offset, size, 1, false, QCOW2_DISCARD_NEVER);
        // Clearing the offset makes a retry take a fresh cluster, since the new refcount block may
        // occupy the one that was to follow.
        if (ret < 0) {
            offset = 0;
        }
    } while (ret == -EAGAIN);
    if (ret < 0) {
        return ret;
    }

    /* The counts reach the disk before the L2 entry that will point at the payload. */
    ret = qcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);
    if (ret < 0) {
        return ret;
    }
    // The next payload starts right behind this one. At an exact cluster boundary nothing is left
    // to share, and the following cluster has not been counted, so packing ends there.
    s->free_byte_offset = offset + size;
    if (!offset_into_cluster(s, s->free_byte_offset)) {
        s->free_byte_offset = 0;
    }
    return offset;
}

/* ---- Freeing and discards ---- */

void qcow2_free_clusters(BlockDriverState *bs, int64_t offset, int64_t size,
                         Qcow2DiscardKind type)
{
    qcow2_refcount_event(bs, BLKDBG_CLUSTER_FREE);
    // Callers learn of a failure through the printed message alone. Counts that stay too high
    // waste space but do not cause a cluster in use to be handed out.
    int ret = update_refcount(bs, offset, size, 1, true, type);
    if (ret < 0) {
        fprintf(stderr, QCOW2_MSG_FREE_FAILED, strerror(-ret));
    }
}

void qcow2_free_any_cluster(BlockDriverState *bs, uint64_t l2_entry, Qcow2DiscardKind type)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    QCow2ClusterType ctype = qcow2_get_cluster_type(bs, l2_entry);

    // With an external data file, guest clusters are not counted in this image, so there is no
    // count to lower and at most a discard to send.
    if (has_data_file(bs)) {
        if (s->pass_discard[type] &&
            (ctype == QCOW2_CLUSTER_DATA || ctype == QCOW2_CLUSTER_ZERO_PREALLOCATED)) {
            bdrv_pdiscard(s->data_file, l2_entry & L2E_OFFSET_MASK, s->cluster_size);
        }
        return;
    }
    switch (ctype) {
    case QCOW2_CLUSTER_COMPRESSED: {
        uint64_t coffset;
        int csize;
        qcow2_parse_compressed_l2_entry(bs, l2_entry, &coffset, &csize);
        // The payload is freed by its byte range, so a payload that crosses a boundary lowers two
        // clusters, mirroring qcow2_alloc_bytes.
        qcow2_free_clusters(bs, coffset, csize, type);
        break;
    }
    case QCOW2_CLUSTER_DATA:
    case QCOW2_CLUSTER_ZERO_PREALLOCATED:
        // A cluster-sized range at a misaligned offset would touch two clusters and lower counts
        // this entry may not own, so the entry is reported and nothing is freed.
        if (offset_into_cluster(s, l2_entry & L2E_OFFSET_MASK)) {
            qcow2_signal_corruption(bs, false, -1, -1, QCOW2_MSG_FREE_UNALIGNED,
                                    (unsigned long long)(l2_entry & L2E_OFFSET_MASK));
        } else {
            qcow2_free_clusters(bs, l2_entry & L2E_OFFSET_MASK, s->cluster_size, type);
        }
        break;
    // These entries have no host cluster behind them, so there is nothing to release.
    case QCOW2_CLUSTER_ZERO:
    case QCOW2_CLUSTER_UNALLOCATED:
        break;
    }
}

// Adds a range to the queue and merges it with regions it touches, so the queue stays free of
// overlapping or adjacent entries. Nothing is sent here; qcow2_process_discards does that.
void qcow2_queue_discard(BlockDriverState *bs, uint64_t offset, uint64_t length)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    Qcow2DiscardRegion *d, *p, *next;

    YTAILQ_FOREACH (d, &s->discard_queue, next) {
        // With 0 to 64 KiB queued, a new range of 64 to 128 KiB spans 128 KiB, the sum of both
        // lengths, so they join. A new range of 192 to 256 KiB spans 256 KiB against a sum of 128,
        // so they stay apart.
        uint64_t new_start = MIN(offset, d->offset);
        uint64_t new_end = MAX(offset + length, d->offset + d->bytes);
        /* Ranges never overlap, so a span this short means the two touch. */
        if (new_end - new_start <= length + d->bytes) {
            d->offset = new_start;
            d->bytes = new_end - new_start;
            goto found;
        }
    }
    d = g_new0(Qcow2DiscardRegion, 1);
    d->bs = bs;
    d->offset = offset;
    d->bytes = length;
    YTAILQ_INSERT_TAIL(&s->discard_queue, d, next);

found:
    // The grown region may now touch another one: if A and C are queued and B fills the gap
    // between them, B joins A above and this pass takes in C. The loop needs its safe form because
    // p is freed inside it.
    YTAILQ_FOREACH_SAFE (p, &s->discard_queue, next, next) {
        // The comparisons are strict, so regions that merely touch go on to the merge. Adding
        // their lengths is right because they do not overlap.
        if (p == d || p->offset > d->offset + d->bytes || d->offset > p->offset + p->bytes) {
            continue;
        }
        d->offset = MIN(d->offset, p->offset);
        d->bytes += p->bytes;
        YTAILQ_REMOVE(&s->discard_queue, p, next);
        g_free(p);
    }
}

// Empties the queue whatever ret says. A negative ret drops the regions without sending them,
// because the change that freed them did not complete.
void qcow2_process_discards(BlockDriverState *bs, int ret)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    Qcow2DiscardRegion *d, *next;

    YTAILQ_FOREACH_SAFE (d, &s->discard_queue, next, next) {
        YTAILQ_REMOVE(&s->discard_queue, d, next);
        if (ret >= 0) {
            // A discard is advisory: a failed one is traced and ignored, since the clusters are
            // free in the counts either way.
            int r = bdrv_pdiscard(bs->file, d->offset, d->bytes);
            if (r < 0) {
                trace_qcow2_process_discards_failed_region(d->offset, d->bytes, r);
            }
        }
        g_free(d);
    }
}

/* ---- Snapshot references ---- */

/* The count after the change addend (-1, 0, +1) of the cluster at offset. */
static int qcow2_snapshot_cluster_ref(BlockDriverState *bs, uint64_t offset, int addend,
                                      uint64_t *refcount)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int ret;

    // With addend 0 the count is just read, which lets the callers recompute the copied flag
    // without changing a reference.
    if (addend != 0) {
        ret = qcow2_update_cluster_refcount(bs, offset >> s->cluster_bits, 1, addend < 0,
                                            QCOW2_DISCARD_SNAPSHOT);
        if (ret < 0) {
            return ret;
        }
    }
    return qcow2_get_refcount(bs, offset >> s->cluster_bits, refcount);
}

/* Changes the counts of one L2 table's clusters and sets their copied flags. */
static int qcow2_snapshot_l2_refcount(BlockDriverState *bs, uint64_t l2_offset, int addend)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    const size_t esize = l2_entry_size(s);
    // The cache holds L2 tables in slices, so a table is walked in parts: 64 KiB clusters with
    // 8-byte entries and 512 entries per slice make 16 slices.
    const int slices = s->cluster_size / (s->l2_slice_size * esize);
    int ret = 0;

    for (int slice = 0; slice < slices; slice++) {
        void *table;
        ret = qcow2_cache_get(bs, s->l2_table_cache,
                              l2_offset + slice * s->l2_slice_size * esize, &table);
        if (ret < 0) {
            return ret;
        }
        /*
         * Added references reach the file before the cleared copied flags
         * that rely on them. The order is taken before any count changes:
         * failing to take it after a change would leave an entry flagged
         * over a count of two.
         */
        if (addend > 0) {
            ret = qcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);
            if (ret < 0) {
                qcow2_cache_put(s->l2_table_cache, &table);
                return ret;
            }
        }
        for (int j = 0; j < s->l2_slice_size; j++) {
            uint8_t *p = (uint8_t *)table + j * esize;
            uint64_t old = qcow2_ld_be64(p);
            // The flag is taken off here and put back below if the count is 1, so it is derived
            // afresh from the count even with addend 0.
            uint64_t entry = old & ~QCOW_OFLAG_COPIED;
            // An entry without a host offset keeps this 0, so no count changes and its copied flag
            // stays clear.
            uint64_t refcount = 0;

            if (entry & QCOW_OFLAG_COMPRESSED) {
                if (addend != 0) {
                    uint64_t coffset;
                    int csize;
                    qcow2_parse_compressed_l2_entry(bs, entry, &coffset, &csize);
                    ret = update_refcount(bs, coffset, csize, 1, addend < 0,
                                          QCOW2_DISCARD_SNAPSHOT);
                }
                /* A shared payload never carries the copied flag. */
                refcount = 2;
            } else if (entry & L2E_OFFSET_MASK) {
                uint64_t data = entry & L2E_OFFSET_MASK;
                if (offset_into_cluster(s, data)) {
                    qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_CLUSTER_UNALIGNED, data,
                                            l2_offset, slice * s->l2_slice_size + j);
                    ret = -EIO;
                } else {
                    ret = qcow2_snapshot_cluster_ref(bs, data, addend, &refcount);
                }
            }
            if (ret < 0) {
                qcow2_cache_put(s->l2_table_cache, &table);
                return ret;
            }
            // A count of exactly 1 means no snapshot shares the cluster, so a guest write may go
            // to it in place. A higher count requires a copy first.
            if (refcount == 1) {
                entry |= QCOW_OFLAG_COPIED;
            }
            // An unchanged entry does not dirty the slice, so a pass that alters no flag causes no
            // L2 writes.
            if (entry != old) {
                qcow2_st_be64(p, entry);
                qcow2_cache_entry_mark_dirty(s->l2_table_cache, table);
            }
        }
        qcow2_cache_put(s->l2_table_cache, &table);
    }
    return 0;
}

static int qcow2_snapshot_walk(BlockDriverState *bs, uint64_t *l1_table, int l1_size,
                               int addend, bool *l1_modified)
{
    // For each L2 table the clusters it names come first and the table's own cluster last. When
    // references are dropped this order matters, because a count of 0 releases the table's
    // cluster, which must not happen before its entries are read. An error returns at once, with
    // the entries before it already changed.
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    for (int i = 0; i < l1_size; i++) {
        uint64_t l2_offset = l1_table[i];
        if (!l2_offset) {
            continue;
        }
        uint64_t old = l2_offset;
        // Masking also removes the copied flag, which is set again below if the count is 1. The
        // raw entry in old shows whether anything changed.
        l2_offset &= L1E_OFFSET_MASK;
        if (offset_into_cluster(s, l2_offset)) {
            qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_L2_UNALIGNED, l2_offset, i);
            return -EIO;
        }
        int ret = qcow2_snapshot_l2_refcount(bs, l2_offset, addend);
        if (ret < 0) {
            return ret;
        }
        uint64_t refcount;
        ret = qcow2_snapshot_cluster_ref(bs, l2_offset, addend, &refcount);
        if (ret < 0) {
            return ret;
        }
        if (refcount == 1) {
            l2_offset |= QCOW_OFLAG_COPIED;
        }
        if (l2_offset != old) {
            l1_table[i] = l2_offset;
            *l1_modified = true;
        }
    }
    return 0;
}

int qcow2_update_snapshot_refcount(BlockDriverState *bs, int64_t l1_table_offset, int l1_size,
                                   int addend)
{
    // An addend of +1 takes references for a snapshot, -1 drops them, and 0 recomputes the copied
    // flags while leaving the counts alone.
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    g_autofree uint64_t *own = nullptr;
    uint64_t *l1_table = nullptr;
    // The active table is already in memory and is updated in place, so guest I/O sees the new
    // copied flags. Another table is read into a private buffer, released on return.
    bool active = (uint64_t)l1_table_offset == s->l1_table_offset;
    bool l1_modified = false;
    int ret = 0;

    assert(addend >= -1 && addend <= 1);
    // Lets freed ranges gather during the walk instead of going out with each update_refcount
    // call, so they can merge. Those still queued are dropped if the walk fails.
    s->defer_discards = true;

    if (active) {
        assert(l1_size == s->l1_size);
        l1_table = s->l1_table;
    } else if (l1_size > 0) {
        own = (uint64_t *)g_try_malloc0((size_t)l1_size * L1E_SIZE);
        if (!own) {
            ret = -ENOMEM;
            goto out;
        }
        ret = bdrv_pread(bs->file, l1_table_offset, (int64_t)l1_size * L1E_SIZE, own,
                         (BdrvRequestFlags)0);
        if (ret < 0) {
            goto out;
        }
        for (int i = 0; i < l1_size; i++) {
            own[i] = GUINT64_FROM_BE(own[i]);
        }
        l1_table = own;
    }

    ret = qcow2_snapshot_walk(bs, l1_table, l1_size, addend, &l1_modified);
    if (ret == 0) {
        // The counts and L2 entries have to be on disk before the freed clusters are discarded and
        // before the L1 table is rewritten.
        ret = bdrv_flush(bs);
    }

out:
    s->defer_discards = false;
    qcow2_process_discards(bs, ret);

    /* A dropped snapshot's table is going away; only a kept one is written back. */
    if (ret == 0 && addend >= 0 && l1_modified) {
        // The table is swapped in place for the write and swapped back even if the write failed,
        // because it may be the live s->l1_table.
        for (int i = 0; i < l1_size; i++) {
            l1_table[i] = GUINT64_TO_BE(l1_table[i]);
        }
        ret = bdrv_pwrite_sync(bs->file, l1_table_offset, (int64_t)l1_size * L1E_SIZE, l1_table,
                               (BdrvRequestFlags)0);
        for (int i = 0; i < l1_size; i++) {
            l1_table[i] = GUINT64_FROM_BE(l1_table[i]);
        }
    }
    return ret;
}

/* ---- The check's in-memory array ---- */

int64_t refcount_array_byte_size(BDRVQcow2State *s, uint64_t entries)
{
    // Shifting by an order of up to 6 must not lose high bits; the bound leaves room for a shift
    // of 9.
    assert(entries < (UINT64_C(1) << (64 - 9)));
    // For example, 100000 entries of 16 bits need 200000 bytes, which round up to four 64 KiB
    // clusters, or 262144 bytes.
    uint64_t bytes = DIV_ROUND_UP(entries << s->refcount_order, 8);
    return ROUND_UP(bytes, (uint64_t)s->cluster_size);
}

int realloc_refcount_array(BDRVQcow2State *s, void **array, int64_t *size, int64_t new_size)
{
    int64_t old_bytes = refcount_array_byte_size(s, *size);
    int64_t new_bytes = refcount_array_byte_size(s, new_size);

    // size counts entries while memory comes in whole clusters, so a small change often needs no
    // reallocation. On -ENOMEM below, array and size keep their old values.
    if (new_bytes == old_bytes) {
        *size = new_size;
        return 0;
    }
    void *grown = g_try_realloc(*array, new_bytes);
    if (!grown) {
        return -ENOMEM;
    }
    if (new_bytes > old_bytes) {
        // realloc leaves the added bytes undefined, and a new slot must start at 0. Clearing runs
        // to the end of the last cluster, so later growth within the same byte size finds zeros
        // there.
        memset((uint8_t *)grown + old_bytes, 0, new_bytes - old_bytes);
    }
    *array = grown;
    *size = new_size;
    return 0;
}

// Adds one in-memory reference to each cluster the range touches. Damage in the image is printed
// and tallied in res->corruptions with a return of 0, so the check can go on; a negative return
// means the check itself could not continue.
int qcow2_inc_refcounts_imrt(BlockDriverState *bs, BdrvCheckResult *res, void **refcount_table,
                             int64_t *refcount_table_size, int64_t offset, int64_t size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (size <= 0) {
        return 0;
    }
    // With a file of 100000 bytes and 64 KiB clusters, a range ending at 131072 runs 31072 bytes
    // over and is accepted as a short last cluster. One ending at 196608 runs 96608 over and is
    // reported.
    int64_t file_len = bdrv_getlength(bs->file->bs);
    if (file_len < 0) {
        return (int)file_len;
    }
    /*
     * The last cluster of a file may be cut short; anything further is
     * corruption. Offsets from the image can be anything up to 2^64 - 1:
     * one that is negative here, or whose end does not fit, lies past the
     * end too (and would index the array backwards).
     */
    if (offset < 0 || size > INT64_MAX - offset ||
        offset + size - file_len >= s->cluster_size) {
        fprintf(stderr, QCOW2_MSG_IMRT_PAST_END, offset, size);
        res->corruptions++;
        return 0;
    }

    int64_t start = start_of_cluster(s, offset);
    int64_t last = start_of_cluster(s, offset + size - 1);
    for (int64_t cluster_offset = start; cluster_offset <= last;
         cluster_offset += s->cluster_size) {
        int64_t k = cluster_offset >> s->cluster_bits;
        if (k >= *refcount_table_size) {
            // Growing may move the array, so it is reached through the caller's pointer and read
            // again below.
            int ret = realloc_refcount_array(s, refcount_table, refcount_table_size, k + 1);
            if (ret < 0) {
                res->check_errors++;
                return ret;
            }
        }
        uint64_t refcount = s->get_refcount(*refcount_table, k);
        // A full count stays at its limit, since one more would not fit the field, and the loop
        // goes on with the next cluster.
        if (refcount == s->refcount_limit) {
            fprintf(stderr, QCOW2_MSG_IMRT_OVERFLOW, cluster_offset);
            fprintf(stderr, QCOW2_MSG_IMRT_AMEND_HINT);
            res->corruptions++;
            continue;
        }
        s->set_refcount(*refcount_table, k, refcount + 1);
    }
    return 0;
}

/* ---- Writing the caches; clean and consistent marks ---- */

int qcow2_write_caches(BlockDriverState *bs)
{
    // Hands the dirty tables to the file without making them durable; qcow2_flush_caches adds the
    // flush.
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    int ret = qcow2_cache_write(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }
    /* Lazy refcounts: the dirty bit says the counts on disk may be stale. */
    if (!(s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        ret = qcow2_cache_write(bs, s->refcount_block_cache);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int qcow2_flush_caches(BlockDriverState *bs)
{
    int ret = qcow2_write_caches(bs);
    if (ret < 0) {
        return ret;
    }
    return bdrv_flush(bs->file->bs);
}

// The header is rewritten last. Until then the disk still says dirty, so a crash during the flush
// leaves an image whose counts are known to need rebuilding.
int qcow2_mark_clean(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (!(s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        return 0;
    }
    s->incompatible_features &= ~QCOW2_INCOMPAT_DIRTY;
    /* With the bit clear the refcount cache is written too: the counts become accurate. */
    int ret = qcow2_flush_caches(bs);
    if (ret < 0) {
        return ret;
    }
    // With keep_dirty set, the counts have been written but the header is not rewritten here, so
    // the bit on disk stays as it was.
    return s->keep_dirty ? 0 : qcow2_update_header(bs);
}

// The order differs from qcow2_mark_clean: the corrupt bit has no influence on what
// qcow2_write_caches writes, so it is cleared after the flush. A failed flush thus leaves the
// image marked in memory and on disk.
int qcow2_mark_consistent(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (!(s->incompatible_features & QCOW2_INCOMPAT_CORRUPT)) {
        return 0;
    }
    int ret = qcow2_flush_caches(bs);
    if (ret < 0) {
        return ret;
    }
    s->incompatible_features &= ~QCOW2_INCOMPAT_CORRUPT;
    return qcow2_update_header(bs);
}
