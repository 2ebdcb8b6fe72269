/*
 * The image check of a qcow2 node and its repairs: every cluster's
 * references are counted from the metadata into one packed in-memory
 * array (the refcount array of the refcount concern), compared with the
 * stored counts, and the copied flags of the active tables are compared
 * with the counts. Repairs go as far as the caller's mode allows, up to a
 * whole new refcount structure built from the array.
 *
 * Runs in a coroutine with the image lock held. L1 and L2 tables are read
 * whole and directly from the file child, never through the L2 cache;
 * count repairs go through update_refcount and its cache. A rebuilt
 * structure is written block by block and table last, and only the
 * header's 12 bytes switch to it, so a crash during the rebuild leaves
 * the old structure in force.
 *
 * Every finding is one line on standard error; "Repairing" stands before
 * one being repaired, "ERROR" (or "Leaked" for a leak) before one left.
 */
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
#include "block/io/discard-truncate.h"
#include "block/io/io.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/macros.h"
#include "util/memalign.h"

/* Gather fragmentation counts in the L1/L2 walk (only for the active table). */
#define CHECK_COUNT_FRAGMENTS 0x2

/* Reserved bits of refcount table, L1 and standard L2 entries. */
#define REFT_RESERVED_MASK 0x1ffULL
#define L1E_RESERVED_MASK 0x7f000000000001ffULL
#define L2E_STD_RESERVED_MASK 0x3f000000000001feULL

/* The largest L1 table a snapshot may name, in entries. */
#define QCOW2_CHECK_MAX_SNAPSHOT_L1 0x400000

/* Space past the last used cluster reported as a leak. */
#define QCOW2_CHECK_EXTRA_SPACE (1024 * 1024)

static uint64_t size_to_clusters(const BDRVQcow2State *s, uint64_t size)
{
    return (size + s->cluster_size - 1) >> s->cluster_bits;
}

static const char *check_prefix(bool repairing)
{
    return repairing ? QCOW2_CHECK_REPAIRING : QCOW2_CHECK_ERROR;
}

/* Adds a partial result's counts; the refcount result also gives the end and fragment counts. */
static void qcow2_add_check_result(BdrvCheckResult *out, const BdrvCheckResult *src, bool whole)
{
    out->corruptions += src->corruptions;
    out->leaks += src->leaks;
    out->check_errors += src->check_errors;
    out->corruptions_fixed += src->corruptions_fixed;
    out->leaks_fixed += src->leaks_fixed;
    if (whole) {
        out->image_end_offset = src->image_end_offset;
        out->allocated_clusters = src->allocated_clusters;
        out->total_clusters = src->total_clusters;
        out->fragmented_clusters = src->fragmented_clusters;
        out->compressed_clusters = src->compressed_clusters;
    }
}

/* ---- Counting references ---- */

/* Turns an entry that holds no data into a zero entry, in the table and in the file. */
static int fix_l2_entry_by_zero(BlockDriverState *bs, BdrvCheckResult *res, uint64_t l2_offset,
                                uint64_t *l2_table, int l2_index, bool active,
                                bool *metadata_overlap)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int idx = l2_index * (l2_entry_size(s) / sizeof(uint64_t));
    uint64_t l2e_offset = l2_offset + (uint64_t)l2_index * l2_entry_size(s);
    int ign = active ? QCOW2_OL_ACTIVE_L2 : QCOW2_OL_INACTIVE_L2;

    if (has_subclusters(s)) {
        uint64_t bitmap = get_l2_bitmap(s, l2_table, l2_index);
        /* Every allocated or zero subcluster reads as zeroes from now on. */
        set_l2_bitmap(s, l2_table, l2_index,
                      (bitmap | bitmap << 32) & QCOW_L2_BITMAP_ALL_ZEROES);
        set_l2_entry(s, l2_table, l2_index, 0);
    } else {
        set_l2_entry(s, l2_table, l2_index, QCOW_OFLAG_ZERO);
    }

    int ret = qcow2_pre_write_overlap_check(bs, ign, l2e_offset, l2_entry_size(s), false);
    *metadata_overlap = ret < 0;
    if (ret < 0) {
        fprintf(stderr, QCOW2_MSG_CHECK_OVERLAP);
        res->check_errors++;
        return ret;
    }
    ret = bdrv_co_pwrite_sync(bs->file, l2e_offset, l2_entry_size(s), &l2_table[idx],
                              (BdrvRequestFlags)0);
    if (ret < 0) {
        fprintf(stderr, QCOW2_MSG_CHECK_OVERWRITE_L2E, strerror(-ret));
        res->check_errors++;
        return ret;
    }
    res->corruptions--;
    res->corruptions_fixed++;
    return 0;
}

/* l2_table: room for one whole table, the caller's, reused from table to table. */
static int check_refcounts_l2(BlockDriverState *bs, BdrvCheckResult *res, void **refcount_table,
                              int64_t *refcount_table_size, int64_t l2_offset, int flags,
                              BdrvCheckMode fix, bool active, uint64_t *l2_table)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    size_t l2_bytes = (size_t)s->l2_size * l2_entry_size(s);
    bool have_previous = false;
    uint64_t next_contiguous_offset = 0;
    int ret;

    ret = bdrv_co_pread(bs->file, l2_offset, l2_bytes, l2_table, (BdrvRequestFlags)0);
    if (ret < 0) {
        fprintf(stderr, QCOW2_MSG_CHECK_L2_IO);
        res->check_errors++;
        return ret;
    }

    for (int i = 0; i < s->l2_size; i++) {
        uint64_t l2_entry = get_l2_entry(s, l2_table, i);
        uint64_t l2_bitmap = get_l2_bitmap(s, l2_table, i);
        QCow2ClusterType type = qcow2_get_cluster_type(bs, l2_entry);

        if (type != QCOW2_CLUSTER_COMPRESSED && (l2_entry & L2E_STD_RESERVED_MASK)) {
            fprintf(stderr, QCOW2_MSG_CHECK_L2_RESERVED, l2_entry);
            res->corruptions++;
        }

        switch (type) {
        case QCOW2_CLUSTER_COMPRESSED: {
            if (l2_entry & QCOW_OFLAG_COPIED) {
                fprintf(stderr, QCOW2_MSG_CHECK_COMPRESSED_COPIED,
                        l2_entry & s->cluster_offset_mask);
                res->corruptions++;
            }
            if (has_data_file(bs)) {
                fprintf(stderr, QCOW2_MSG_CHECK_COMPRESSED_DATA_FILE, i, l2_entry);
                res->corruptions++;
                break;
            }
            if (l2_bitmap) {
                fprintf(stderr, QCOW2_MSG_CHECK_COMPRESSED_BITMAP, i, l2_entry);
                res->corruptions++;
                break;
            }
            uint64_t coffset;
            int csize;
            qcow2_parse_compressed_l2_entry(bs, l2_entry, &coffset, &csize);
            ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                           coffset, csize);
            if (ret < 0) {
                return ret;
            }
            if (flags & CHECK_COUNT_FRAGMENTS) {
                res->allocated_clusters++;
                res->compressed_clusters++;
                /* A compressed payload never continues the previous cluster's data. */
                res->fragmented_clusters++;
            }
            break;
        }

        case QCOW2_CLUSTER_ZERO_PREALLOCATED:
        case QCOW2_CLUSTER_DATA: {
            uint64_t offset = l2_entry & L2E_OFFSET_MASK;

            if (l2_bitmap & (l2_bitmap >> 32)) {
                fprintf(stderr, QCOW2_MSG_CHECK_BITMAP_CORRUPTED, offset);
                res->corruptions++;
            }
            if (offset_into_cluster(s, offset)) {
                bool contains_data = has_subclusters(s)
                                         ? (l2_bitmap & QCOW_L2_BITMAP_ALL_ALLOC) != 0
                                         : !(l2_entry & QCOW_OFLAG_ZERO);
                res->corruptions++;
                if (!contains_data) {
                    fprintf(stderr, QCOW2_MSG_CHECK_PREALLOC_UNALIGNED,
                            check_prefix(fix & BDRV_FIX_ERRORS), offset);
                    if (fix & BDRV_FIX_ERRORS) {
                        bool metadata_overlap;
                        ret = fix_l2_entry_by_zero(bs, res, l2_offset, l2_table, i, active,
                                                   &metadata_overlap);
                        if (metadata_overlap) {
                            return ret;
                        }
                        if (ret == 0) {
                            /* Now a zero entry: it references nothing. */
                            continue;
                        }
                    }
                } else {
                    fprintf(stderr, QCOW2_MSG_CHECK_DATA_UNALIGNED, offset);
                }
            }
            if (flags & CHECK_COUNT_FRAGMENTS) {
                res->allocated_clusters++;
                if (have_previous && offset != next_contiguous_offset) {
                    res->fragmented_clusters++;
                }
                have_previous = true;
                next_contiguous_offset = offset + s->cluster_size;
            }
            /* The clusters of an external data file are not counted: they are not ours. */
            if (!has_data_file(bs)) {
                ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                               offset, s->cluster_size);
                if (ret < 0) {
                    return ret;
                }
            }
            break;
        }

        case QCOW2_CLUSTER_ZERO:
            break;

        case QCOW2_CLUSTER_UNALLOCATED:
            if (l2_bitmap & QCOW_L2_BITMAP_ALL_ALLOC) {
                fprintf(stderr, QCOW2_MSG_CHECK_UNALLOCATED_BITMAP);
                res->corruptions++;
            }
            break;
        }
    }
    return 0;
}

static int check_refcounts_l1(BlockDriverState *bs, BdrvCheckResult *res, void **refcount_table,
                              int64_t *refcount_table_size, int64_t l1_table_offset,
                              int l1_size, int flags, BdrvCheckMode fix, bool active)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    size_t l1_bytes = (size_t)l1_size * L1E_SIZE;

    if (!l1_size) {
        return 0;
    }
    int ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size,
                                       l1_table_offset, l1_bytes);
    if (ret < 0) {
        return ret;
    }
    g_autofree uint64_t *l1_table = (uint64_t *)g_try_malloc(l1_bytes);
    g_autofree uint64_t *l2_table =
        (uint64_t *)g_try_malloc((size_t)s->l2_size * l2_entry_size(s));
    if (!l1_table || !l2_table) {
        res->check_errors++;
        return -ENOMEM;
    }
    ret = bdrv_co_pread(bs->file, l1_table_offset, l1_bytes, l1_table, (BdrvRequestFlags)0);
    if (ret < 0) {
        fprintf(stderr, QCOW2_MSG_CHECK_L1_IO);
        res->check_errors++;
        return ret;
    }

    for (int i = 0; i < l1_size; i++) {
        uint64_t l1_entry = GUINT64_FROM_BE(l1_table[i]);
        if (!l1_entry) {
            continue;
        }
        if (l1_entry & L1E_RESERVED_MASK) {
            fprintf(stderr, QCOW2_MSG_CHECK_L1_RESERVED, l1_entry);
            res->corruptions++;
        }
        uint64_t l2_offset = l1_entry & L1E_OFFSET_MASK;
        /*
         * Without offset bits the entry names no table (the mapping reads
         * such an entry as unallocated, and the copied-flag walk skips it):
         * walking "the table at 0" would count the header's words as
         * references, which change whenever the header is rewritten.
         */
        if (!l2_offset) {
            continue;
        }
        ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, refcount_table_size, l2_offset,
                                       s->cluster_size);
        if (ret < 0) {
            return ret;
        }
        if (offset_into_cluster(s, l2_offset)) {
            fprintf(stderr, QCOW2_MSG_CHECK_L2_TABLE_UNALIGNED, l2_offset);
            res->corruptions++;
        }
        ret = check_refcounts_l2(bs, res, refcount_table, refcount_table_size, l2_offset, flags,
                                 fix, active, l2_table);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

/* Counts each refcount block and judges the table entry that names it. */
static int check_refblocks(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                           bool *rebuild, void **refcount_table, int64_t *nb_clusters)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    for (int64_t i = 0; i < s->refcount_table_size; i++) {
        uint64_t offset = s->refcount_table[i] & REFT_OFFSET_MASK;
        int64_t cluster = offset >> s->cluster_bits;
        int ret;

        if (s->refcount_table[i] & REFT_RESERVED_MASK) {
            fprintf(stderr, QCOW2_MSG_CHECK_REFTABLE_RESERVED, i);
            res->corruptions++;
            *rebuild = true;
            continue;
        }
        if (offset_into_cluster(s, offset)) {
            fprintf(stderr, QCOW2_MSG_CHECK_REFBLOCK_UNALIGNED, i);
            res->corruptions++;
            *rebuild = true;
            continue;
        }
        if (cluster >= *nb_clusters) {
            res->corruptions++;
            fprintf(stderr, QCOW2_MSG_CHECK_REFBLOCK_OUTSIDE,
                    check_prefix(fix & BDRV_FIX_ERRORS), i);
            if (!(fix & BDRV_FIX_ERRORS)) {
                continue;
            }
            /* The block's own offset says how far the file should reach: grow it there. */
            if (offset > (uint64_t)(INT64_MAX - s->cluster_size)) {
                ret = -EINVAL;
            } else {
                Error *local_err = nullptr;
                ret = bdrv_co_truncate(bs->file, offset + s->cluster_size, false,
                                       PREALLOC_MODE_OFF, (BdrvRequestFlags)0, &local_err);
                if (ret < 0) {
                    error_report_err(local_err);
                }
            }
            if (ret >= 0) {
                int64_t size = bdrv_co_getlength(bs->file->bs);
                ret = size < 0 ? (int)size : 0;
                if (ret == 0) {
                    ret = realloc_refcount_array(s, refcount_table, nb_clusters,
                                                 size_to_clusters(s, size));
                    if (ret < 0) {
                        res->check_errors++;
                        return ret;
                    }
                    if (cluster >= *nb_clusters) {
                        ret = -EINVAL;
                    }
                }
            }
            if (ret < 0) {
                *rebuild = true;
                fprintf(stderr, QCOW2_MSG_CHECK_RESIZE, strerror(-ret));
                continue;
            }
            res->corruptions--;
            res->corruptions_fixed++;
        }

        if (offset != 0) {
            ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters, offset,
                                           s->cluster_size);
            if (ret < 0) {
                return ret;
            }
            uint64_t count = s->get_refcount(*refcount_table, cluster);
            if (count != 1) {
                fprintf(stderr, QCOW2_MSG_CHECK_REFBLOCK_REFCOUNT, i, count);
                res->corruptions++;
                *rebuild = true;
            }
        }
    }
    return 0;
}

/* Counts every reference the metadata holds into the array (created when missing). */
static int calculate_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                               bool *rebuild, void **refcount_table, int64_t *nb_clusters)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int ret;

    if (!*refcount_table) {
        int64_t old_size = 0;
        ret = realloc_refcount_array(s, refcount_table, &old_size, *nb_clusters);
        if (ret < 0) {
            res->check_errors++;
            return ret;
        }
    }

    ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters, 0, s->cluster_size);
    if (ret < 0) {
        return ret;
    }
    ret = check_refcounts_l1(bs, res, refcount_table, nb_clusters, s->l1_table_offset,
                             s->l1_size, CHECK_COUNT_FRAGMENTS, fix, true);
    if (ret < 0) {
        return ret;
    }

    /* Snapshots would share the data file's clusters, which have no counts. */
    if (has_data_file(bs) && s->nb_snapshots) {
        fprintf(stderr, QCOW2_MSG_CHECK_SNAPSHOTS_DATA_FILE, s->nb_snapshots);
        res->corruptions++;
    }
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        Qcow2SnapshotEntry *sn = &s->snapshots[i];
        if (offset_into_cluster(s, sn->l1_table_offset)) {
            fprintf(stderr, QCOW2_MSG_CHECK_SNAPSHOT_L1_UNALIGNED, sn->id_str, sn->name,
                    sn->l1_table_offset);
            res->corruptions++;
            continue;
        }
        if (sn->l1_size > QCOW2_CHECK_MAX_SNAPSHOT_L1) {
            fprintf(stderr, QCOW2_MSG_CHECK_SNAPSHOT_L1_TOO_LARGE, sn->id_str, sn->name,
                    sn->l1_size);
            res->corruptions++;
            continue;
        }
        ret = check_refcounts_l1(bs, res, refcount_table, nb_clusters, sn->l1_table_offset,
                                 sn->l1_size, 0, fix, false);
        if (ret < 0) {
            return ret;
        }
    }

    ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters, s->snapshots_offset,
                                   s->snapshots_size);
    if (ret < 0) {
        return ret;
    }
    ret =
        qcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters, s->refcount_table_offset,
                                 (int64_t)s->refcount_table_size * REFTABLE_ENTRY_SIZE);
    if (ret < 0) {
        return ret;
    }
    if (s->crypto_header.length) {
        ret = qcow2_inc_refcounts_imrt(bs, res, refcount_table, nb_clusters,
                                       s->crypto_header.offset, s->crypto_header.length);
        if (ret < 0) {
            return ret;
        }
    }
    ret = qcow2_check_bitmaps_refcounts(bs, res, refcount_table, nb_clusters);
    if (ret < 0) {
        return ret;
    }
    return check_refblocks(bs, res, fix, rebuild, refcount_table, nb_clusters);
}

/* ---- Comparing and repairing counts ---- */

/*
 * Stored counts for walks that go through the clusters mostly in order:
 * the refcount block of the last cluster asked about stays borrowed until
 * the walk leaves it, where a get and a put for every cluster cost more
 * than the rest of the check. The answers are qcow2_get_refcount's and
 * the file sees the same reads; the block is given back before anything
 * that may change the refcount structure or write the file.
 */
typedef struct CheckRefblockCursor {
    uint64_t table_index;
    void *block; /* borrowed from the refcount block cache, or null */
} CheckRefblockCursor;

static void check_cursor_release(BlockDriverState *bs, CheckRefblockCursor *cur)
{
    if (cur->block) {
        qcow2_cache_put(((BDRVQcow2State *)bs->opaque)->refcount_block_cache, &cur->block);
    }
}

static int check_stored_refcount(BlockDriverState *bs, CheckRefblockCursor *cur,
                                 int64_t cluster_index, uint64_t *refcount)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t table_index = (uint64_t)cluster_index >> s->refcount_block_bits;

    if (!cur->block || cur->table_index != table_index) {
        check_cursor_release(bs, cur);
        uint64_t block_offset = table_index < s->refcount_table_size
                                    ? s->refcount_table[table_index] & REFT_OFFSET_MASK
                                    : 0;
        if (!block_offset || offset_into_cluster(s, block_offset)) {
            /* No block to keep: a count of 0, or the corruption it reports. */
            return qcow2_get_refcount(bs, cluster_index, refcount);
        }
        int ret = qcow2_cache_get(bs, s->refcount_block_cache, block_offset, &cur->block);
        if (ret < 0) {
            return ret;
        }
        cur->table_index = table_index;
    }
    *refcount = s->get_refcount(cur->block, cluster_index & (s->refcount_block_size - 1));
    return 0;
}

static void compare_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix,
                              bool *rebuild, int64_t *highest_cluster, void *refcount_table,
                              int64_t nb_clusters)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    CheckRefblockCursor cur = {};
    *highest_cluster = 0;
    for (int64_t i = 0; i < nb_clusters; i++) {
        uint64_t stored;
        int ret = check_stored_refcount(bs, &cur, i, &stored);
        if (ret < 0) {
            fprintf(stderr, QCOW2_MSG_LAST_CLUSTER_REFCOUNT, i, strerror(-ret));
            res->check_errors++;
            continue;
        }
        uint64_t counted = s->get_refcount(refcount_table, i);
        if (stored || counted) {
            *highest_cluster = i;
        }
        if (stored == counted) {
            continue;
        }

        int64_t *num_fixed = nullptr;
        if (stored == 0) {
            /* A referenced cluster the structure calls free: only a new structure is sound. */
            *rebuild = true;
        } else if (stored > counted && (fix & BDRV_FIX_LEAKED)) {
            num_fixed = &res->leaks_fixed;
        } else if (stored < counted && (fix & BDRV_FIX_ERRORS)) {
            num_fixed = &res->corruptions_fixed;
        }
        fprintf(stderr, QCOW2_MSG_CHECK_REFCOUNT_MISMATCH,
                num_fixed          ? QCOW2_CHECK_REPAIRING
                : stored < counted ? QCOW2_CHECK_ERROR
                                   : QCOW2_CHECK_LEAKED,
                i, stored, counted);
        if (num_fixed) {
            bool decrease = stored > counted;
            check_cursor_release(bs, &cur);
            ret = update_refcount(bs, i << s->cluster_bits, 1,
                                  decrease ? stored - counted : counted - stored, decrease,
                                  QCOW2_DISCARD_ALWAYS);
            if (ret >= 0) {
                (*num_fixed)++;
                continue;
            }
        }
        if (stored < counted) {
            res->corruptions++;
        } else {
            res->leaks++;
        }
    }
    check_cursor_release(bs, &cur);
}

/* ---- Rebuilding the refcount structure ---- */

/*
 * Takes cluster_count contiguous free clusters of the array from
 * *first_free_cluster on, growing the array past its end when no run is
 * long enough, and gives them count 1: the first one's index.
 */
static int64_t alloc_clusters_imrt(BlockDriverState *bs, int cluster_count,
                                   void **refcount_table, int64_t *nb_clusters,
                                   int64_t *first_free_cluster)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int64_t i = *first_free_cluster;
    int contiguous = 0;
    bool first_gap = true;

    for (; i < *nb_clusters && contiguous < cluster_count; i++) {
        if (!s->get_refcount(*refcount_table, i)) {
            contiguous++;
            if (first_gap) {
                *first_free_cluster = i;
                first_gap = false;
            }
        } else {
            contiguous = 0;
        }
    }
    if (contiguous < cluster_count) {
        /* The run goes on into clusters past the array's end. */
        int ret = realloc_refcount_array(s, refcount_table, nb_clusters,
                                         i + cluster_count - contiguous);
        if (ret < 0) {
            return ret;
        }
        if (first_gap) {
            *first_free_cluster = i;
        }
    }
    int64_t start = i - contiguous;
    for (int j = 0; j < cluster_count; j++) {
        s->set_refcount(*refcount_table, start + j, 1);
    }
    return start;
}

/*
 * Writes the refcount blocks covering the used clusters of
 * [first_cluster, end_cluster) from the array, taking clusters for the
 * blocks the on-disk table lacks (and growing the table's memory for
 * them): 1 when the table grew, 0, or a negative errno.
 */
static int rebuild_refcounts_write_refblocks(BlockDriverState *bs, void **refcount_table,
                                             int64_t *nb_clusters, int64_t first_cluster,
                                             int64_t end_cluster,
                                             uint64_t **on_disk_reftable_ptr,
                                             uint32_t *on_disk_reftable_entries_ptr,
                                             Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int64_t first_free_cluster = 0;
    bool reftable_grown = false;

    for (int64_t cluster = first_cluster; cluster < end_cluster; cluster++) {
        if (!s->get_refcount(*refcount_table, cluster)) {
            continue;
        }
        int64_t refblock_index = cluster >> s->refcount_block_bits;
        int64_t refblock_start = refblock_index << s->refcount_block_bits;
        uint64_t refblock_offset;

        if (refblock_index < *on_disk_reftable_entries_ptr &&
            (*on_disk_reftable_ptr)[refblock_index]) {
            refblock_offset = (*on_disk_reftable_ptr)[refblock_index];
        } else {
            /* Never into a block already written: its counts would not show the new one. */
            first_free_cluster = MAX(refblock_start, first_free_cluster);
            int64_t refblock_cluster =
                alloc_clusters_imrt(bs, 1, refcount_table, nb_clusters, &first_free_cluster);
            if (refblock_cluster < 0) {
                error_setg_errno(errp, (int)-refblock_cluster, QCOW2_MSG_CHECK_ALLOC_REFBLOCK);
                return (int)refblock_cluster;
            }
            refblock_offset = (uint64_t)refblock_cluster << s->cluster_bits;
            if (refblock_cluster >= end_cluster) {
                end_cluster = refblock_cluster + 1;
            }
            if (refblock_index >= *on_disk_reftable_entries_ptr) {
                uint32_t old_entries = *on_disk_reftable_entries_ptr;
                uint64_t new_entries =
                    ROUND_UP((uint64_t)(refblock_index + 1) * REFTABLE_ENTRY_SIZE,
                             (uint64_t)s->cluster_size) /
                    REFTABLE_ENTRY_SIZE;
                uint64_t *grown =
                    new_entries > UINT32_MAX
                        ? nullptr
                        : (uint64_t *)g_try_realloc(*on_disk_reftable_ptr,
                                                    new_entries * REFTABLE_ENTRY_SIZE);
                if (!grown) {
                    error_setg(errp, QCOW2_MSG_CHECK_ALLOC_REFTABLE_MEMORY);
                    return -ENOMEM;
                }
                memset(grown + old_entries, 0,
                       (new_entries - old_entries) * REFTABLE_ENTRY_SIZE);
                *on_disk_reftable_ptr = grown;
                *on_disk_reftable_entries_ptr = new_entries;
                reftable_grown = true;
            }
            (*on_disk_reftable_ptr)[refblock_index] = refblock_offset;
        }

        int ret = qcow2_pre_write_overlap_check(bs, 0, refblock_offset, s->cluster_size, false);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_CHECK_WRITE_REFBLOCK);
            return ret;
        }
        /* The array is packed like refcount blocks: block i is its cluster i. */
        const uint8_t *block =
            (const uint8_t *)*refcount_table + refblock_index * s->cluster_size;
        ret = bdrv_co_pwrite(bs->file, refblock_offset, s->cluster_size, block,
                             (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_CHECK_WRITE_REFBLOCK);
            return ret;
        }
        cluster = refblock_start + s->refcount_block_size - 1;
    }
    return reftable_grown;
}

/*
 * Marks the clusters that refcount table entries name but the count left
 * out (reserved bits, unaligned offsets) as taken: the old structure stays
 * in force until the header switches, so no new block may be written over
 * one of its blocks. They end up leaked like the rest of the old structure.
 */
static void rebuild_reserve_old_refblocks(BlockDriverState *bs, void *refcount_table,
                                          int64_t nb_clusters)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    for (uint32_t i = 0; i < s->refcount_table_size; i++) {
        uint64_t entry = s->refcount_table[i];
        uint64_t offset = entry & REFT_OFFSET_MASK;
        if (!offset || !((entry & REFT_RESERVED_MASK) || offset_into_cluster(s, offset))) {
            continue;
        }
        for (int64_t c = offset >> s->cluster_bits;
             c <= (int64_t)((offset + s->cluster_size - 1) >> s->cluster_bits) &&
             c < nb_clusters;
             c++) {
            if (!s->get_refcount(refcount_table, c)) {
                s->set_refcount(refcount_table, c, 1);
            }
        }
    }
}

/*
 * Writes the counts of the array as a new refcount structure and switches
 * the header to it; the old structure is left unreferenced (leaked).
 */
static int rebuild_refcount_structure(BlockDriverState *bs, BdrvCheckResult *res,
                                      void **refcount_table, int64_t *nb_clusters, Error **errp)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t *on_disk_reftable = nullptr;
    uint32_t on_disk_reftable_entries = 0;
    int64_t reftable_offset = -1, reftable_length = 0, reftable_clusters = 0;
    int ret;

    qcow2_cache_empty(bs, s->refcount_block_cache);
    rebuild_reserve_old_refblocks(bs, *refcount_table, *nb_clusters);

    ret = rebuild_refcounts_write_refblocks(bs, refcount_table, nb_clusters, 0, *nb_clusters,
                                            &on_disk_reftable, &on_disk_reftable_entries, errp);
    if (ret < 0) {
        res->check_errors++;
        goto fail;
    }
    /* The table takes clusters that need counts of their own, in blocks that may be new. */
    while (ret > 0) {
        reftable_length = (int64_t)on_disk_reftable_entries * REFTABLE_ENTRY_SIZE;
        reftable_clusters = size_to_clusters(s, reftable_length);
        int64_t first_free = 0;
        int64_t start = alloc_clusters_imrt(bs, reftable_clusters, refcount_table, nb_clusters,
                                            &first_free);
        if (start < 0) {
            ret = (int)start;
            error_setg_errno(errp, -ret, QCOW2_MSG_CHECK_ALLOC_REFTABLE);
            res->check_errors++;
            goto fail;
        }
        reftable_offset = start << s->cluster_bits;
        ret = rebuild_refcounts_write_refblocks(bs, refcount_table, nb_clusters, start,
                                                start + reftable_clusters, &on_disk_reftable,
                                                &on_disk_reftable_entries, errp);
        if (ret < 0) {
            res->check_errors++;
            goto fail;
        }
    }

    for (uint32_t i = 0; i < on_disk_reftable_entries; i++) {
        on_disk_reftable[i] = GUINT64_TO_BE(on_disk_reftable[i]);
    }
    ret = qcow2_pre_write_overlap_check(bs, 0, reftable_offset, reftable_length, false);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_CHECK_WRITE_REFTABLE);
        goto fail;
    }
    ret = bdrv_co_pwrite(bs->file, reftable_offset, reftable_length, on_disk_reftable,
                         (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_CHECK_WRITE_REFTABLE);
        goto fail;
    }

    {
        uint8_t header_fields[12];
        qcow2_st_be64(header_fields, reftable_offset);
        qcow2_st_be32(header_fields + 8, reftable_clusters);
        ret = bdrv_co_pwrite_sync(bs->file, QCOW2_HDR_REFCOUNT_TABLE_OFFSET,
                                  sizeof(header_fields), header_fields, (BdrvRequestFlags)0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_CHECK_SET_REFTABLE);
            goto fail;
        }
    }

    for (uint32_t i = 0; i < on_disk_reftable_entries; i++) {
        on_disk_reftable[i] = GUINT64_FROM_BE(on_disk_reftable[i]);
    }
    g_free(s->refcount_table);
    s->refcount_table = on_disk_reftable;
    s->refcount_table_offset = reftable_offset;
    s->refcount_table_size = on_disk_reftable_entries;
    update_max_refcount_table_index(s);
    return 0;

fail:
    g_free(on_disk_reftable);
    return ret;
}

/* ---- Copied flags ---- */

static int check_oflag_copied(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    size_t l2_bytes = (size_t)s->l2_size * l2_entry_size(s);
    bool repair;
    int ret = 0;

    if (fix & BDRV_FIX_ERRORS) {
        repair = true;
    } else if (fix & BDRV_FIX_LEAKED) {
        /* Flags follow counts: only counts found sound are worth following. */
        repair = !res->check_errors && !res->corruptions && !res->leaks;
    } else {
        repair = false;
    }

    uint64_t *l2_table = (uint64_t *)yova_try_blockalign(bs->file->bs, s->cluster_size);
    if (!l2_table) {
        res->check_errors++;
        return -ENOMEM;
    }
    CheckRefblockCursor cur = {};

    for (int i = 0; i < s->l1_size; i++) {
        uint64_t l1_entry = s->l1_table[i];
        uint64_t l2_offset = l1_entry & L1E_OFFSET_MASK;
        uint64_t refcount;
        int l2_dirty = 0;

        if (!l2_offset) {
            continue;
        }
        if (check_stored_refcount(bs, &cur, l2_offset >> s->cluster_bits, &refcount) < 0) {
            continue;
        }
        if ((refcount == 1) != ((l1_entry & QCOW_OFLAG_COPIED) != 0)) {
            res->corruptions++;
            fprintf(stderr, QCOW2_MSG_CHECK_COPIED_L2, check_prefix(repair), i, l1_entry,
                    refcount);
            if (repair) {
                s->l1_table[i] = refcount == 1 ? l1_entry | QCOW_OFLAG_COPIED
                                               : l1_entry & ~QCOW_OFLAG_COPIED;
                check_cursor_release(bs, &cur);
                ret = qcow2_write_l1_entry(bs, i);
                if (ret < 0) {
                    res->check_errors++;
                    goto out;
                }
                res->corruptions--;
                res->corruptions_fixed++;
            }
        }

        ret = bdrv_co_pread(bs->file, l2_offset, l2_bytes, l2_table, (BdrvRequestFlags)0);
        if (ret < 0) {
            fprintf(stderr, QCOW2_MSG_CHECK_READ_L2, strerror(-ret));
            res->check_errors++;
            goto out;
        }
        for (int j = 0; j < s->l2_size; j++) {
            uint64_t l2_entry = get_l2_entry(s, l2_table, j);
            QCow2ClusterType type = qcow2_get_cluster_type(bs, l2_entry);
            if (type != QCOW2_CLUSTER_DATA && type != QCOW2_CLUSTER_ZERO_PREALLOCATED) {
                continue;
            }
            uint64_t data_offset = l2_entry & L2E_OFFSET_MASK;
            if (has_data_file(bs)) {
                refcount = 1;
            } else if (check_stored_refcount(bs, &cur, data_offset >> s->cluster_bits,
                                             &refcount) < 0) {
                continue;
            }
            if ((refcount == 1) != ((l2_entry & QCOW_OFLAG_COPIED) != 0)) {
                res->corruptions++;
                fprintf(stderr, QCOW2_MSG_CHECK_COPIED_DATA, check_prefix(repair), l2_entry,
                        refcount);
                if (repair) {
                    set_l2_entry(s, l2_table, j,
                                 refcount == 1 ? l2_entry | QCOW_OFLAG_COPIED
                                               : l2_entry & ~QCOW_OFLAG_COPIED);
                    l2_dirty++;
                }
            }
        }

        if (l2_dirty > 0) {
            check_cursor_release(bs, &cur);
            ret = qcow2_pre_write_overlap_check(bs, QCOW2_OL_ACTIVE_L2, l2_offset,
                                                s->cluster_size, false);
            if (ret < 0) {
                fprintf(stderr, QCOW2_MSG_CHECK_L2_OVERLAP, strerror(-ret));
                res->check_errors++;
                goto out;
            }
            ret = bdrv_co_pwrite(bs->file, l2_offset, s->cluster_size, l2_table,
                                 (BdrvRequestFlags)0);
            if (ret < 0) {
                fprintf(stderr, QCOW2_MSG_CHECK_WRITE_L2, strerror(-ret));
                res->check_errors++;
                goto out;
            }
            res->corruptions -= l2_dirty;
            res->corruptions_fixed += l2_dirty;
        }
    }
    ret = 0;

out:
    check_cursor_release(bs, &cur);
    yova_vfree(l2_table);
    return ret;
}

/* ---- The whole check ---- */

int qcow2_check_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    void *refcount_table = nullptr;
    int64_t highest_cluster = 0;
    bool rebuild = false;
    int ret;

    int64_t size = bdrv_co_getlength(bs->file->bs);
    if (size < 0) {
        res->check_errors++;
        return (int)size;
    }
    int64_t nb_clusters = size_to_clusters(s, size);
    if (nb_clusters > INT_MAX) {
        res->check_errors++;
        return -EFBIG;
    }
    res->total_clusters = size_to_clusters(s, (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE);

    ret = calculate_refcounts(bs, res, fix, &rebuild, &refcount_table, &nb_clusters);
    if (ret < 0) {
        goto out;
    }

    {
        /* First without repairs: a structure that needs rebuilding is not patched. */
        BdrvCheckResult pre_compare_res = *res;
        compare_refcounts(bs, res, (BdrvCheckMode)0, &rebuild, &highest_cluster, refcount_table,
                          nb_clusters);

        if (rebuild && (fix & BDRV_FIX_ERRORS)) {
            BdrvCheckResult old_res = *res;
            int64_t fresh_leaks = 0;
            Error *local_err = nullptr;

            fprintf(stderr, QCOW2_MSG_CHECK_REBUILDING);
            ret =
                rebuild_refcount_structure(bs, res, &refcount_table, &nb_clusters, &local_err);
            if (ret < 0) {
                error_report_err(local_err);
                goto out;
            }

            res->corruptions = 0;
            res->leaks = 0;
            rebuild = false;
            memset(refcount_table, 0, refcount_array_byte_size(s, nb_clusters));
            /* The recount walks the same tables: their fragments are counted already. */
            BdrvCheckResult fragments = *res;
            ret = calculate_refcounts(bs, res, (BdrvCheckMode)0, &rebuild, &refcount_table,
                                      &nb_clusters);
            res->allocated_clusters = fragments.allocated_clusters;
            res->fragmented_clusters = fragments.fragmented_clusters;
            res->compressed_clusters = fragments.compressed_clusters;
            if (ret < 0) {
                goto out;
            }

            if (fix & BDRV_FIX_LEAKED) {
                /* The old structure's clusters are leaks now: free them at once. */
                BdrvCheckResult saved_res = *res;
                *res = {};
                compare_refcounts(bs, res, BDRV_FIX_LEAKED, &rebuild, &highest_cluster,
                                  refcount_table, nb_clusters);
                if (rebuild) {
                    /* Copied flags set from counts known to be wrong would do harm. */
                    fprintf(stderr, QCOW2_MSG_CHECK_STILL_BROKEN);
                    *res = saved_res;
                    res->check_errors++;
                    ret = -EIO;
                    goto out;
                }
                fresh_leaks = res->leaks;
                *res = saved_res;
            }
            if (res->corruptions < old_res.corruptions) {
                res->corruptions_fixed += old_res.corruptions - res->corruptions;
            }
            if (res->leaks < old_res.leaks) {
                res->leaks_fixed += old_res.leaks - res->leaks;
            }
            res->leaks += fresh_leaks;
        } else if (fix) {
            if (rebuild) {
                fprintf(stderr, QCOW2_MSG_CHECK_NEED_REBUILD);
                res->check_errors++;
                ret = -EIO;
                goto out;
            }
            if (res->leaks || res->corruptions) {
                *res = pre_compare_res;
                compare_refcounts(bs, res, fix, &rebuild, &highest_cluster, refcount_table,
                                  nb_clusters);
            }
        }
    }

    ret = check_oflag_copied(bs, res, fix);
    if (ret < 0) {
        goto out;
    }
    res->image_end_offset = (highest_cluster + 1) * s->cluster_size;
    ret = 0;

out:
    g_free(refcount_table);
    return ret;
}

int qcow2_check_extra_preallocation(BlockDriverState *bs, BdrvCheckResult *res,
                                    BdrvCheckMode fix)
{
    if (res->check_errors || res->corruptions || res->leaks) {
        return 0;
    }
    int64_t file_length = bdrv_co_getlength(bs->file->bs);
    if (file_length < 0) {
        /* Nothing to judge by; the rest of the check stands. */
        return 0;
    }
    if (file_length < res->image_end_offset + QCOW2_CHECK_EXTRA_SPACE) {
        return 0;
    }
    fprintf(stderr, QCOW2_MSG_CHECK_SPACE_LEAKED, check_prefix(fix & BDRV_FIX_LEAKED),
            (intmax_t)(file_length - res->image_end_offset));
    if (!(fix & BDRV_FIX_LEAKED)) {
        res->leaks++;
        return 0;
    }
    Error *local_err = nullptr;
    int ret = bdrv_co_truncate(bs->file, res->image_end_offset, true, PREALLOC_MODE_OFF,
                               (BdrvRequestFlags)0, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        res->leaks++;
        return ret;
    }
    res->leaks_fixed++;
    return 0;
}

int qcow2_co_check_locked(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    BdrvCheckResult snapshot_res = {};
    BdrvCheckResult refcount_res = {};

    *result = {};

    /* The table is read again from the image: a list read at open must not leak. */
    qcow2_free_snapshots(bs);
    int ret = qcow2_check_read_snapshot_table(bs, &snapshot_res, fix);
    if (ret < 0) {
        qcow2_add_check_result(result, &snapshot_res, false);
        return ret;
    }

    ret = qcow2_check_refcounts(bs, &refcount_res, fix);
    qcow2_add_check_result(result, &refcount_res, true);
    if (ret < 0) {
        qcow2_add_check_result(result, &snapshot_res, false);
        return ret;
    }

    qcow2_check_extra_preallocation(bs, result, fix);

    /* The table is rewritten only after its clusters were counted in their old place. */
    ret = qcow2_check_fix_snapshot_table(bs, &snapshot_res, fix);
    qcow2_add_check_result(result, &snapshot_res, false);

    /*
     * A repair write that the overlap check stopped marked the image
     * corrupt and took the driver away: the repair failed, whatever the
     * step that issued the write made of its error (freeing clusters, for
     * one, only prints it). A check error already says so, and a check
     * without repairs writes nothing.
     */
    if (ret == 0 && fix && !bs->drv && !result->check_errors) {
        result->check_errors++;
        ret = -EIO;
    }
    /* Findings a repair of errors leaves behind have no repair: the image stays broken. */
    if (ret == 0 && (fix & BDRV_FIX_ERRORS) && result->corruptions) {
        ret = -EIO;
    }

    if (ret == 0 && fix && !result->check_errors && !result->corruptions) {
        qcow2_remove_in_use_bitmaps(bs);
        ret = qcow2_mark_clean(bs);
        if (ret < 0) {
            return ret;
        }
        ret = qcow2_mark_consistent(bs);
    }
    return ret;
}

int qcow2_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    yova_co_mutex_lock(&s->lock);
    int ret = qcow2_co_check_locked(bs, result, fix);
    yova_co_mutex_unlock(&s->lock);
    return ret;
}
