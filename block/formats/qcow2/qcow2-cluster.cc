/*
 * qcow2 guest-to-host mapping: the read-side lookup of a guest range in
 * the L1 and L2 tables, write access to an L2 slice (creating or copying
 * the L2 table first when the L1 entry does not own one), growing,
 * shrinking and entry-wise writing of the active L1 table, and the
 * inspection of part of one cluster used by partial discards and zero
 * writes.
 *
 * Order of writes, so that a crash leaves a consistent image: a new L2
 * table's reference reaches the disk before the table, and the table
 * before the L1 entry that points to it; a new L1 table is written whole
 * before the header switches to it, and the old one is freed only after
 * the switch. A table whose L1 entry lacks the copied flag is shared with
 * a snapshot and is never changed in place.
 *
 * Callers hold the image lock or run with no request in flight; I/O here
 * may yield with the lock held. Slices borrowed from the L2 cache stay
 * pinned until they are given back.
 */
#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <string.h>

#include <algorithm>

#include "block/formats/qcow2/qcow2-index-internal.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/trace.h"
#include "util/macros.h"
#include "util/memalign.h"

/* L1 tables above this many entries (32 MiB) are refused. */
#define QCOW2_MAX_L1_ENTRIES (QCOW_MAX_L1_SIZE / L1E_SIZE)

static void qcow2_file_event(BlockDriverState *bs, BlkdebugEvent event)
{
    if (bs->file) {
        bdrv_debug_event(bs->file->bs, event);
    }
}

/* Bytes of one cached L2 slice. */
static uint64_t l2_slice_bytes(const BDRVQcow2State *s)
{
    return (uint64_t)s->l2_slice_size * l2_entry_size(s);
}

/* ---- L1 table ---- */

int qcow2_write_l1_entry(BlockDriverState *bs, int l1_index)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int bufsize = MAX(L1E_SIZE, MIN((int)bs->file->bs->bl.request_alignment, s->cluster_size));
    int nentries = bufsize / L1E_SIZE;
    g_autofree uint64_t *buf = (uint64_t *)g_try_malloc0(bufsize);

    if (!buf) {
        return -ENOMEM;
    }
    int l1_start_index = l1_index / nentries * nentries;
    int n = MIN(nentries, s->l1_size - l1_start_index);
    for (int i = 0; i < n; i++) {
        buf[i] = GUINT64_TO_BE(s->l1_table[l1_start_index + i]);
    }
    int64_t at = s->l1_table_offset + (int64_t)L1E_SIZE * l1_start_index;
    int ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L1, at, bufsize, false);
    if (ret < 0) {
        return ret;
    }
    qcow2_file_event(bs, BLKDBG_L1_UPDATE);
    return bdrv_pwrite_sync(bs->file, at, bufsize, buf, (BdrvRequestFlags)0);
}

/* The size a table of cur entries grows to for min_size: by half again, rounded up. */
static uint64_t qcow2_l1_grown_size(uint64_t cur, uint64_t min_size)
{
    uint64_t size = cur ? cur : 1;
    while (size < min_size) {
        size = (size * 3 + 1) / 2;
    }
    return size;
}

int qcow2_grow_l1_table(BlockDriverState *bs, uint64_t min_size, bool exact_size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (min_size <= (uint64_t)s->l1_size) {
        return 0;
    }
    if (min_size > INT_MAX / L1E_SIZE) {
        return -EFBIG;
    }
    uint64_t new_l1_size = exact_size ? min_size : qcow2_l1_grown_size(s->l1_size, min_size);
    if (new_l1_size > QCOW2_MAX_L1_ENTRIES) {
        return -EFBIG;
    }
    size_t new_l1_size2 = new_l1_size * L1E_SIZE;
    uint64_t *new_l1_table = (uint64_t *)yova_try_blockalign(bs->file->bs, new_l1_size2);
    if (!new_l1_table) {
        return -ENOMEM;
    }
    memset(new_l1_table, 0, new_l1_size2);
    if (s->l1_size) {
        memcpy(new_l1_table, s->l1_table, (size_t)s->l1_size * L1E_SIZE);
    }

    qcow2_file_event(bs, BLKDBG_L1_GROW_ALLOC_TABLE);
    int64_t new_l1_table_offset = qcow2_alloc_clusters(bs, new_l1_size2);
    if (new_l1_table_offset < 0) {
        yova_vfree(new_l1_table);
        return new_l1_table_offset;
    }

    /* The new table's reference is on disk before the header points to the table. */
    int ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret >= 0) {
        ret = qcow2_pre_write_overlap_check(bs, 0, new_l1_table_offset, new_l1_size2, false);
    }
    if (ret >= 0) {
        qcow2_file_event(bs, BLKDBG_L1_GROW_WRITE_TABLE);
        for (uint64_t i = 0; i < new_l1_size; i++) {
            new_l1_table[i] = GUINT64_TO_BE(new_l1_table[i]);
        }
        ret = bdrv_pwrite_sync(bs->file, new_l1_table_offset, new_l1_size2, new_l1_table,
                               (BdrvRequestFlags)0);
        for (uint64_t i = 0; i < new_l1_size; i++) {
            new_l1_table[i] = GUINT64_FROM_BE(new_l1_table[i]);
        }
    }
    if (ret >= 0) {
        uint8_t data[12];
        qcow2_file_event(bs, BLKDBG_L1_GROW_ACTIVATE_TABLE);
        qcow2_st_be32(data, new_l1_size);
        qcow2_st_be64(data + 4, new_l1_table_offset);
        ret = bdrv_pwrite_sync(bs->file, QCOW2_HDR_L1_SIZE, sizeof(data), data,
                               (BdrvRequestFlags)0);
    }
    if (ret < 0) {
        yova_vfree(new_l1_table);
        qcow2_free_clusters(bs, new_l1_table_offset, new_l1_size2, QCOW2_DISCARD_OTHER);
        return ret;
    }

    yova_vfree(s->l1_table);
    uint64_t old_l1_table_offset = s->l1_table_offset;
    int64_t old_l1_size2 = (int64_t)s->l1_size * L1E_SIZE;
    s->l1_table_offset = new_l1_table_offset;
    s->l1_table = new_l1_table;
    s->l1_size = new_l1_size;
    qcow2_free_clusters(bs, old_l1_table_offset, old_l1_size2, QCOW2_DISCARD_OTHER);
    return 0;
}

int qcow2_shrink_l1_table(BlockDriverState *bs, uint64_t exact_size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (exact_size >= (uint64_t)s->l1_size) {
        return 0;
    }
    int new_l1_size = exact_size;

    qcow2_file_event(bs, BLKDBG_L1_SHRINK_WRITE_TABLE);
    int ret = bdrv_co_pwrite_zeroes(
        bs->file, s->l1_table_offset + (int64_t)new_l1_size * L1E_SIZE,
        (int64_t)(s->l1_size - new_l1_size) * L1E_SIZE, (BdrvRequestFlags)0);
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    if (ret < 0) {
        /*
         * The file may hold a partly zeroed table: forget the entries, but
         * free no L2 table another entry on disk may still name.
         */
        memset(s->l1_table + new_l1_size, 0, (size_t)(s->l1_size - new_l1_size) * L1E_SIZE);
        return ret;
    }

    qcow2_file_event(bs, BLKDBG_L1_SHRINK_FREE_L2_CLUSTERS);
    for (int i = s->l1_size - 1; i > new_l1_size - 1; i--) {
        if (s->l1_table[i] & L1E_OFFSET_MASK) {
            qcow2_free_clusters(bs, s->l1_table[i] & L1E_OFFSET_MASK, s->cluster_size,
                                QCOW2_DISCARD_ALWAYS);
        }
        s->l1_table[i] = 0;
    }
    return 0;
}

/* ---- L2 tables for writing ---- */

int l2_allocate(BlockDriverState *bs, int l1_index)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t old_l2_offset = s->l1_table[l1_index];
    uint64_t slice_bytes = l2_slice_bytes(s);
    int n_slices = s->cluster_size / slice_bytes;
    uint64_t *l2_slice = nullptr;
    int64_t l2_offset;
    int ret;

    trace_qcow2_l2_allocate(bs, l1_index);

    l2_offset = qcow2_alloc_clusters(bs, (int64_t)s->l2_size * l2_entry_size(s));
    if (l2_offset < 0) {
        ret = l2_offset;
        goto fail;
    }
    if (l2_offset == 0) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_L2_AT_ZERO);
        ret = -EIO;
        goto fail;
    }

    /* The table's reference is on disk before anything points to it. */
    ret = qcow2_cache_flush(bs, s->refcount_block_cache);
    if (ret < 0) {
        goto fail;
    }

    trace_qcow2_l2_allocate_get_empty(bs, l1_index);
    for (int slice = 0; slice < n_slices; slice++) {
        ret = qcow2_cache_get_empty(bs, s->l2_table_cache, l2_offset + slice * slice_bytes,
                                    (void **)&l2_slice);
        if (ret < 0) {
            goto fail;
        }
        if ((old_l2_offset & L1E_OFFSET_MASK) == 0) {
            memset(l2_slice, 0, slice_bytes);
        } else {
            uint64_t *old_slice;
            uint64_t old_at = (old_l2_offset & L1E_OFFSET_MASK) + slice * slice_bytes;

            qcow2_file_event(bs, BLKDBG_L2_ALLOC_COW_READ);
            ret = qcow2_cache_get(bs, s->l2_table_cache, old_at, (void **)&old_slice);
            if (ret < 0) {
                goto fail;
            }
            memcpy(l2_slice, old_slice, slice_bytes);
            qcow2_cache_put(s->l2_table_cache, (void **)&old_slice);
        }
        qcow2_file_event(bs, BLKDBG_L2_ALLOC_WRITE);
        trace_qcow2_l2_allocate_write_l2(bs, l1_index);
        qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    }

    /* The whole new table is on disk before the L1 entry points to it. */
    ret = qcow2_cache_flush(bs, s->l2_table_cache);
    if (ret < 0) {
        goto fail;
    }

    trace_qcow2_l2_allocate_write_l1(bs, l1_index);
    s->l1_table[l1_index] = l2_offset | QCOW_OFLAG_COPIED;
    ret = qcow2_write_l1_entry(bs, l1_index);
    if (ret < 0) {
        goto fail;
    }
    trace_qcow2_l2_allocate_done(bs, l1_index, 0);
    return 0;

fail:
    trace_qcow2_l2_allocate_done(bs, l1_index, ret);
    if (l2_slice) {
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    }
    s->l1_table[l1_index] = old_l2_offset;
    if (l2_offset > 0) {
        qcow2_free_clusters(bs, l2_offset, (int64_t)s->l2_size * l2_entry_size(s),
                            QCOW2_DISCARD_ALWAYS);
    }
    return ret;
}

int get_cluster_table(BlockDriverState *bs, uint64_t offset, uint64_t **new_l2_slice,
                      int *new_l2_index)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t l1_index = offset_to_l1_index(s, offset);
    int ret;

    if (l1_index >= (uint64_t)s->l1_size) {
        ret = qcow2_grow_l1_table(bs, l1_index + 1, false);
        if (ret < 0) {
            return ret;
        }
    }
    assert(l1_index < (uint64_t)s->l1_size);

    uint64_t l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
    if (offset_into_cluster(s, l2_offset)) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_L2_UNALIGNED_LONG, l2_offset,
                                (unsigned long)l1_index);
        return -EIO;
    }

    if (!(s->l1_table[l1_index] & QCOW_OFLAG_COPIED)) {
        /* No table yet, or one shared with a snapshot: this entry gets its own. */
        ret = l2_allocate(bs, l1_index);
        if (ret < 0) {
            return ret;
        }
        if (l2_offset) {
            qcow2_free_clusters(bs, l2_offset, (int64_t)s->l2_size * l2_entry_size(s),
                                QCOW2_DISCARD_OTHER);
        }
        l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
    }

    ret = qcow2_cache_get(bs, s->l2_table_cache, qcow2_l2_slice_offset(s, l2_offset, offset),
                          (void **)new_l2_slice);
    if (ret < 0) {
        return ret;
    }
    *new_l2_index = offset_to_l2_slice_index(s, offset);
    return 0;
}

/* ---- Read lookup ---- */

int qcow2_get_subcluster_range_type(BlockDriverState *bs, uint64_t l2_entry, uint64_t l2_bitmap,
                                    unsigned sc_from, QCow2SubclusterType *type)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint32_t val;

    *type = qcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, sc_from);
    if (*type == QCOW2_SUBCLUSTER_INVALID) {
        return -EINVAL;
    }
    if (!has_subclusters(s) || *type == QCOW2_SUBCLUSTER_COMPRESSED) {
        return s->subclusters_per_cluster - sc_from;
    }

    /* The subclusters before sc_from count as part of the run, so that ctz finds its end. */
    uint32_t below = sc_from ? (1U << sc_from) - 1 : 0;
    switch (*type) {
    case QCOW2_SUBCLUSTER_DATA:
        val = (uint32_t)l2_bitmap | below;
        return (val == UINT32_MAX ? 32 : __builtin_ctz(~val)) - sc_from;
    case QCOW2_SUBCLUSTER_ZERO:
    case QCOW2_SUBCLUSTER_ZERO_PREALLOCATED:
        val = (uint32_t)(l2_bitmap >> 32) | below;
        return (val == UINT32_MAX ? 32 : __builtin_ctz(~val)) - sc_from;
    case QCOW2_SUBCLUSTER_UNALLOCATED:
    case QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED:
        val = ((uint32_t)(l2_bitmap >> 32) | (uint32_t)l2_bitmap) & ~below;
        return (val ? __builtin_ctz(val) : 32) - sc_from;
    default:
        g_assert_not_reached();
    }
}

int count_contiguous_subclusters(BlockDriverState *bs, int nb_clusters, unsigned sc_index,
                                 uint64_t *l2_slice, unsigned *l2_index)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int count = 0;
    bool check_offset = false;
    uint64_t expected_offset = 0;
    QCow2SubclusterType expected_type = QCOW2_SUBCLUSTER_INVALID, type;

    assert(*l2_index + nb_clusters <= (unsigned)s->l2_slice_size);

    for (int i = 0; i < nb_clusters; i++) {
        unsigned first_sc = i == 0 ? sc_index : 0;
        uint64_t l2_entry = get_l2_entry(s, l2_slice, *l2_index + i);
        uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, *l2_index + i);
        int ret = qcow2_get_subcluster_range_type(bs, l2_entry, l2_bitmap, first_sc, &type);
        if (ret < 0) {
            *l2_index += i; /* names the bad entry */
            return -EIO;
        }
        if (i == 0) {
            if (type == QCOW2_SUBCLUSTER_COMPRESSED) {
                /* Compressed clusters are always handled one at a time. */
                return ret;
            }
            expected_type = type;
            expected_offset = l2_entry & L2E_OFFSET_MASK;
            check_offset = type == QCOW2_SUBCLUSTER_DATA ||
                           type == QCOW2_SUBCLUSTER_ZERO_PREALLOCATED ||
                           type == QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED;
        } else if (type != expected_type) {
            break;
        } else if (check_offset) {
            expected_offset += s->cluster_size;
            if (expected_offset != (l2_entry & L2E_OFFSET_MASK)) {
                break;
            }
        }
        count += ret;
        /* The type changes inside this cluster. */
        if (first_sc + ret < (unsigned)s->subclusters_per_cluster) {
            break;
        }
    }
    return count;
}

int qcow2_get_host_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                          uint64_t *host_offset, QCow2SubclusterType *subcluster_type)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    unsigned int l2_index, sc_index;
    uint64_t l1_index, l2_offset, *l2_slice, l2_entry, l2_bitmap;
    int sc;
    unsigned int offset_in_cluster;
    uint64_t bytes_available, bytes_needed, nb_clusters;
    QCow2SubclusterType type;
    int ret;

    offset_in_cluster = offset_into_cluster(s, offset);
    bytes_needed = (uint64_t)*bytes + offset_in_cluster;

    /*
     * From the cluster's start to the end of its L2 slice. 64-bit: with
     * 2 MiB clusters a slice of 1024 entries spans 2^31 bytes.
     */
    bytes_available = (uint64_t)(s->l2_slice_size - offset_to_l2_slice_index(s, offset))
                      << s->cluster_bits;
    bytes_needed = MIN(bytes_needed, bytes_available);

    *host_offset = 0;

    l1_index = offset_to_l1_index(s, offset);
    if (l1_index >= (uint64_t)s->l1_size) {
        type = QCOW2_SUBCLUSTER_UNALLOCATED;
        goto out;
    }
    l2_offset = s->l1_table[l1_index] & L1E_OFFSET_MASK;
    if (!l2_offset) {
        type = QCOW2_SUBCLUSTER_UNALLOCATED;
        goto out;
    }
    if (offset_into_cluster(s, l2_offset)) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_L2_UNALIGNED_LONG, l2_offset,
                                (unsigned long)l1_index);
        return -EIO;
    }

    ret = qcow2_cache_get(bs, s->l2_table_cache, qcow2_l2_slice_offset(s, l2_offset, offset),
                          (void **)&l2_slice);
    if (ret < 0) {
        return ret;
    }

    l2_index = offset_to_l2_slice_index(s, offset);
    sc_index = offset_to_sc_index(s, offset);
    l2_entry = get_l2_entry(s, l2_slice, l2_index);
    l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index);

    nb_clusters = (bytes_needed + s->cluster_size - 1) >> s->cluster_bits;
    assert(nb_clusters <= INT_MAX);

    type = qcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, sc_index);
    if (s->qcow_version < 3 &&
        (type == QCOW2_SUBCLUSTER_ZERO || type == QCOW2_SUBCLUSTER_ZERO_PREALLOCATED)) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_ZERO_IN_V2, l2_offset, l2_index);
        ret = -EIO;
        goto fail;
    }
    switch (type) {
    case QCOW2_SUBCLUSTER_INVALID:
        break; /* counting below reports it */
    case QCOW2_SUBCLUSTER_COMPRESSED:
        if (has_data_file(bs)) {
            qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_COMPRESSED_WITH_DATA_FILE,
                                    l2_offset, l2_index);
            ret = -EIO;
            goto fail;
        }
        /* The caller parses the descriptor. */
        *host_offset = l2_entry;
        break;
    case QCOW2_SUBCLUSTER_ZERO:
    case QCOW2_SUBCLUSTER_UNALLOCATED:
        break;
    case QCOW2_SUBCLUSTER_ZERO_PREALLOCATED:
    case QCOW2_SUBCLUSTER_DATA:
    case QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED: {
        uint64_t host_cluster_offset = l2_entry & L2E_OFFSET_MASK;
        *host_offset = host_cluster_offset + offset_in_cluster;
        if (offset_into_cluster(s, host_cluster_offset)) {
            qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_CLUSTER_UNALIGNED,
                                    host_cluster_offset, l2_offset, l2_index);
            ret = -EIO;
            goto fail;
        }
        if (has_data_file(bs) && *host_offset != offset) {
            qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_DATA_FILE_OFFSET_MISMATCH,
                                    host_cluster_offset, offset - offset_in_cluster, l2_index);
            ret = -EIO;
            goto fail;
        }
        break;
    }
    default:
        g_assert_not_reached();
    }

    sc = count_contiguous_subclusters(bs, nb_clusters, sc_index, l2_slice, &l2_index);
    if (sc < 0) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_INVALID_ENTRY_LOOKUP, l2_offset,
                                l2_index);
        ret = -EIO;
        goto fail;
    }
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);

    bytes_available = ((uint64_t)sc + sc_index) << s->subcluster_bits;

out:
    if (bytes_available > bytes_needed) {
        bytes_available = bytes_needed;
    }
    /* The answer never exceeds the request, which fits an unsigned int. */
    assert(bytes_available - offset_in_cluster <= UINT_MAX);
    *bytes = bytes_available - offset_in_cluster;
    *subcluster_type = type;
    return 0;

fail:
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    return ret;
}

/* ---- Part of one cluster ---- */

void qcow2_sc_range_info_release(SubClusterRangeInfo *scri)
{
    if (scri->l2_slice) {
        qcow2_cache_put(scri->l2_cache, (void **)&scri->l2_slice);
    }
}

int get_sc_range_info(BlockDriverState *bs, uint64_t offset, unsigned nb_subclusters,
                      SubClusterRangeInfo *scri)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int sc_index = offset_to_sc_index(s, offset);
    QCow2SubclusterType type;
    int ret;

    assert(nb_subclusters > 0 && nb_subclusters < (unsigned)s->subclusters_per_cluster);
    assert(sc_index + nb_subclusters <= (unsigned)s->subclusters_per_cluster);
    assert(offset_into_subcluster(s, offset) == 0);

    *scri = SubClusterRangeInfo{};
    scri->l2_cache = s->l2_table_cache;
    ret = get_cluster_table(bs, offset, &scri->l2_slice, &scri->l2_index);
    if (ret < 0) {
        scri->l2_slice = nullptr;
        return ret;
    }
    scri->l2_entry = get_l2_entry(s, scri->l2_slice, scri->l2_index);
    scri->l2_bitmap = get_l2_bitmap(s, scri->l2_slice, scri->l2_index);
    scri->cluster_kind = qcow2_get_cluster_type(bs, scri->l2_entry);

    for (unsigned i = sc_index; i < sc_index + nb_subclusters; i += ret) {
        ret = qcow2_get_subcluster_range_type(bs, scri->l2_entry, scri->l2_bitmap, i, &type);
        if (ret < 0) {
            ret = -EINVAL;
            break;
        }
        if (type == QCOW2_SUBCLUSTER_COMPRESSED) {
            /* A compressed cluster cannot be changed in part. */
            ret = -ENOTSUP;
            break;
        }
    }
    if (ret < 0) {
        qcow2_sc_range_info_release(scri);
        return ret;
    }
    return 0;
}
