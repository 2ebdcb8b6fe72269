/*
 * The qcow2 metadata overlap check: before the driver writes into the
 * image file, the target range is tested against the metadata sections
 * the node's "overlap-check" mask selects, less those the caller may
 * write. A hit means the in-memory metadata is inconsistent, so the
 * write is refused and the image is marked corrupt.
 *
 * Everything is read from the in-memory state except the snapshots' L1
 * tables, which the inactive-L2 section reads from the file on every
 * check (that is why only the "all" template selects it). Called with the
 * image lock held, or while the node has no request in flight.
 */
#include <assert.h>
#include <errno.h>
#include <stdint.h>

#include "block/formats/qcow2/qcow2-index-internal.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "util/macros.h"
#include "util/memalign.h"

/* The widened write [offset, offset + size) against a region [start, start + len); an empty region never. */
static inline bool qcow2_overlaps(uint64_t offset, uint64_t size, uint64_t start, uint64_t len)
{
    return len && start <= offset + size - 1 && offset <= start + len - 1;
}

/* Whether any non-zero entry of a table of L2 offsets (host order) points into the range. */
static bool qcow2_l2_tables_overlap(const BDRVQcow2State *s, const uint64_t *table,
                                    uint32_t entries, uint64_t offset, uint64_t size)
{
    for (uint32_t i = 0; i < entries; i++) {
        uint64_t l2 = table[i] & L1E_OFFSET_MASK;
        if (l2 && qcow2_overlaps(offset, size, l2, s->cluster_size)) {
            return true;
        }
    }
    return false;
}

static bool qcow2_refblocks_overlap(const BDRVQcow2State *s, uint64_t offset, uint64_t size)
{
    uint32_t last = s->refcount_table_last_used;

    assert(last < s->refcount_table_size);
    /* Past the last block only reserved bits may be set: they name no block. */
    assert(last + 1 == s->refcount_table_size ||
           !(s->refcount_table[last + 1] & REFT_OFFSET_MASK));
    for (uint32_t i = 0; i <= last; i++) {
        uint64_t block = s->refcount_table[i] & REFT_OFFSET_MASK;
        if (block && qcow2_overlaps(offset, size, block, s->cluster_size)) {
            return true;
        }
    }
    return false;
}

static bool qcow2_inactive_l1_overlap(const BDRVQcow2State *s, uint64_t offset, uint64_t size)
{
    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        const Qcow2SnapshotEntry *sn = &s->snapshots[i];
        if (sn->l1_size && qcow2_overlaps(offset, size, sn->l1_table_offset,
                                          (uint64_t)sn->l1_size * L1E_SIZE)) {
            return true;
        }
    }
    return false;
}

/* 1 on a hit, 0 without one, or the negative errno of a snapshot L1 table that cannot be read. */
static int qcow2_inactive_l2_overlap(BlockDriverState *bs, uint64_t offset, uint64_t size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        uint64_t l1_ofs = s->snapshots[i].l1_table_offset;
        uint32_t l1_sz = s->snapshots[i].l1_size;
        uint64_t l1_bytes = (uint64_t)l1_sz * L1E_SIZE;

        int ret =
            qcow2_validate_table(bs, l1_ofs, l1_sz, L1E_SIZE, QCOW_MAX_L1_SIZE, "", nullptr);
        if (ret < 0) {
            return ret;
        }
        if (!l1_sz) {
            continue;
        }
        uint64_t *l1 = (uint64_t *)g_try_malloc(l1_bytes);
        if (!l1) {
            return -ENOMEM;
        }
        ret = bdrv_pread(bs->file, l1_ofs, l1_bytes, l1, (BdrvRequestFlags)0);
        if (ret < 0) {
            g_free(l1);
            return ret;
        }
        for (uint32_t j = 0; j < l1_sz; j++) {
            l1[j] = GUINT64_FROM_BE(l1[j]);
        }
        bool hit = qcow2_l2_tables_overlap(s, l1, l1_sz, offset, size);
        g_free(l1);
        if (hit) {
            return 1;
        }
    }
    return 0;
}

int qcow2_check_metadata_overlap(BlockDriverState *bs, int ign, int64_t offset, int64_t size)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int chk = s->overlap_check & ~ign;

    if (!size) {
        return 0;
    }
    if ((chk & QCOW2_OL_MAIN_HEADER) && offset < s->cluster_size) {
        return QCOW2_OL_MAIN_HEADER;
    }

    /* Metadata lives in whole clusters, so the write counts as the clusters it touches. */
    uint64_t wsize = ROUND_UP((uint64_t)offset_into_cluster(s, offset) + size, s->cluster_size);
    uint64_t woff = start_of_cluster(s, offset);

    if ((chk & QCOW2_OL_ACTIVE_L1) && s->l1_size &&
        qcow2_overlaps(woff, wsize, s->l1_table_offset, (uint64_t)s->l1_size * L1E_SIZE)) {
        return QCOW2_OL_ACTIVE_L1;
    }
    if ((chk & QCOW2_OL_REFCOUNT_TABLE) && s->refcount_table_size &&
        qcow2_overlaps(woff, wsize, s->refcount_table_offset,
                       (uint64_t)s->refcount_table_size * sizeof(uint64_t))) {
        return QCOW2_OL_REFCOUNT_TABLE;
    }
    if ((chk & QCOW2_OL_SNAPSHOT_TABLE) && s->snapshots_size &&
        qcow2_overlaps(woff, wsize, s->snapshots_offset, s->snapshots_size)) {
        return QCOW2_OL_SNAPSHOT_TABLE;
    }
    if ((chk & QCOW2_OL_INACTIVE_L1) && s->snapshots &&
        qcow2_inactive_l1_overlap(s, woff, wsize)) {
        return QCOW2_OL_INACTIVE_L1;
    }
    if ((chk & QCOW2_OL_ACTIVE_L2) && s->l1_table &&
        qcow2_l2_tables_overlap(s, s->l1_table, s->l1_size, woff, wsize)) {
        return QCOW2_OL_ACTIVE_L2;
    }
    if ((chk & QCOW2_OL_REFCOUNT_BLOCK) && s->refcount_table &&
        qcow2_refblocks_overlap(s, woff, wsize)) {
        return QCOW2_OL_REFCOUNT_BLOCK;
    }
    if ((chk & QCOW2_OL_INACTIVE_L2) && s->snapshots) {
        int ret = qcow2_inactive_l2_overlap(bs, woff, wsize);
        if (ret < 0) {
            return ret;
        }
        if (ret) {
            return QCOW2_OL_INACTIVE_L2;
        }
    }
    if ((chk & QCOW2_OL_BITMAP_DIRECTORY) &&
        (s->autoclear_features & QCOW2_AUTOCLEAR_BITMAPS) &&
        qcow2_overlaps(woff, wsize, s->bitmap_directory_offset, s->bitmap_directory_size)) {
        return QCOW2_OL_BITMAP_DIRECTORY;
    }
    return 0;
}

int qcow2_pre_write_overlap_check(BlockDriverState *bs, int ign, int64_t offset, int64_t size,
                                  bool data_file)
{
    /* The metadata lives in the file child, never in an external data file. */
    if (data_file && has_data_file(bs)) {
        return 0;
    }
    int ret = qcow2_check_metadata_overlap(bs, ign, offset, size);
    if (ret <= 0) {
        return ret;
    }
    int bit = __builtin_ctz(ret);
    assert(bit < QCOW2_OL_MAX_BITNR);
    qcow2_signal_corruption(bs, true, offset, size, QCOW2_MSG_OVERLAP, QCOW2_OL_NAMES[bit]);
    return -EIO;
}
