/*
 * qcow2 L2 rewrites that write no guest data: discarding a guest range
 * (unallocated, or reading as zeros), zeroing it with the zero flag or
 * the subclusters' zero bits, and expanding every zero cluster of the
 * active and the snapshot tables into a real zero-filled cluster (for
 * images that must do without the zero flag).
 *
 * Whole clusters are handled one L2 slice per step; the partial clusters
 * at either end of a range go through the subcluster bitmap. A partial
 * change that leaves the whole cluster zero or unallocated becomes a
 * whole-cluster change, which also frees the host cluster. Freed clusters
 * are discarded on the file in merged ranges once the whole operation
 * succeeded, and not at all when it failed.
 *
 * Discard and zeroing run in a coroutine under the image lock, after
 * every overlapping in-flight allocation completed; expansion runs while
 * no request is in flight.
 */
#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <string.h>

#include "block/formats/qcow2/qcow2-index-internal.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "util/error.h"
#include "util/macros.h"
#include "util/memalign.h"

static bool qcow2_kind_is_allocated(QCow2ClusterType kind)
{
    return kind == QCOW2_CLUSTER_ZERO_PREALLOCATED || kind == QCOW2_CLUSTER_DATA ||
           kind == QCOW2_CLUSTER_COMPRESSED;
}

static bool qcow2_kind_has_host_data(QCow2ClusterType kind)
{
    return kind == QCOW2_CLUSTER_DATA || kind == QCOW2_CLUSTER_ZERO_PREALLOCATED;
}

/*
 * Gives host bytes that keep their reference back to the storage below:
 * queued for the image file (issued at the end of the operation), at once
 * on an external data file.
 */
static void qcow2_discard_host_range(BlockDriverState *bs, uint64_t host_offset, uint64_t bytes)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (has_data_file(bs)) {
        bdrv_pdiscard(s->data_file, host_offset, bytes);
    } else {
        qcow2_queue_discard(bs, host_offset, bytes);
    }
}

/* Stores word (and bitmap) of entry idx when they differ; whether they did. */
static bool qcow2_store_entry(BDRVQcow2State *s, uint64_t *l2_slice, int idx, uint64_t entry,
                              uint64_t bitmap)
{
    if (get_l2_entry(s, l2_slice, idx) == entry && get_l2_bitmap(s, l2_slice, idx) == bitmap) {
        return false;
    }
    qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
    set_l2_entry(s, l2_slice, idx, entry);
    if (has_subclusters(s)) {
        set_l2_bitmap(s, l2_slice, idx, bitmap);
    }
    return true;
}

/* ---- Discard ---- */

static int discard_in_l2_slice(BlockDriverState *bs, uint64_t offset, uint64_t nb_clusters,
                               Qcow2DiscardKind type, bool full_discard)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t *l2_slice;
    int l2_index;

    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    int nb = MIN(nb_clusters, (uint64_t)(s->l2_slice_size - l2_index));

    for (int i = 0; i < nb; i++) {
        uint64_t old_entry = get_l2_entry(s, l2_slice, l2_index + i);
        uint64_t old_bitmap = get_l2_bitmap(s, l2_slice, l2_index + i);
        uint64_t new_entry = old_entry;
        uint64_t new_bitmap = old_bitmap;
        QCow2ClusterType kind = qcow2_get_cluster_type(bs, old_entry);
        /* "discard-no-unref": a guest discard keeps the image's own cluster allocated. */
        bool keep_reference = !full_discard && kind != QCOW2_CLUSTER_COMPRESSED &&
                              (old_entry & QCOW_OFLAG_COPIED) &&
                              type == QCOW2_DISCARD_REQUEST && s->discard_no_unref;

        if (full_discard) {
            new_entry = new_bitmap = 0;
        } else if (bs->backing || qcow2_kind_is_allocated(kind)) {
            /* The old data must not show through from the backing file: read as zeros. */
            if (has_subclusters(s)) {
                new_entry = keep_reference ? old_entry : 0;
                new_bitmap = QCOW_L2_BITMAP_ALL_ZEROES;
            } else if (s->qcow_version >= 3) {
                new_entry = keep_reference ? old_entry | QCOW_OFLAG_ZERO : QCOW_OFLAG_ZERO;
            } else {
                new_entry = 0;
            }
        }
        if (!qcow2_store_entry(s, l2_slice, l2_index + i, new_entry, new_bitmap)) {
            continue;
        }
        if (!keep_reference) {
            qcow2_free_any_cluster(bs, old_entry, type);
        } else if (s->pass_discard[type] && qcow2_kind_has_host_data(kind)) {
            qcow2_discard_host_range(bs, old_entry & L2E_OFFSET_MASK, s->cluster_size);
        }
    }
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    return nb;
}

static int discard_l2_subclusters(BlockDriverState *bs, uint64_t offset,
                                  unsigned nb_subclusters, Qcow2DiscardKind type,
                                  bool full_discard, bool uncond_zeroize)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    SubClusterRangeInfo scri;
    int sc = offset_to_sc_index(s, offset);

    assert(!(full_discard && uncond_zeroize));
    int ret = get_sc_range_info(bs, offset, nb_subclusters, &scri);
    if (ret < 0) {
        return ret;
    }

    uint64_t alloc_range = qcow2_sub_alloc_range(sc, sc + nb_subclusters);
    uint64_t zero_range = qcow2_sub_zero_range(sc, sc + nb_subclusters);
    uint64_t new_bitmap = scri.l2_bitmap & ~alloc_range;
    if (full_discard) {
        new_bitmap &= ~zero_range;
    } else if (uncond_zeroize || bs->backing || (scri.l2_bitmap & alloc_range)) {
        /* Discarded data must not reappear from the backing file. */
        new_bitmap |= zero_range;
    }

    if (new_bitmap == (full_discard ? 0 : QCOW_L2_BITMAP_ALL_ZEROES)) {
        /* The whole cluster ends as a whole-cluster discard leaves it: do that, references too. */
        qcow2_sc_range_info_release(&scri);
        ret = discard_in_l2_slice(bs, start_of_cluster(s, offset), 1, type, full_discard);
        return MIN(ret, 0);
    }
    if (new_bitmap != scri.l2_bitmap) {
        set_l2_bitmap(s, scri.l2_slice, scri.l2_index, new_bitmap);
        qcow2_cache_entry_mark_dirty(s->l2_table_cache, scri.l2_slice);
    }
    if ((scri.l2_entry & QCOW_OFLAG_COPIED) && qcow2_kind_has_host_data(scri.cluster_kind) &&
        s->pass_discard[type]) {
        qcow2_discard_host_range(
            bs, (scri.l2_entry & L2E_OFFSET_MASK) + offset_into_cluster(s, offset),
            (uint64_t)nb_subclusters * s->subcluster_size);
    }
    qcow2_sc_range_info_release(&scri);
    return 0;
}

/* ---- Zeroing ---- */

static int zero_in_l2_slice(BlockDriverState *bs, uint64_t offset, uint64_t nb_clusters,
                            int flags)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t *l2_slice;
    int l2_index;

    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    int nb = MIN(nb_clusters, (uint64_t)(s->l2_slice_size - l2_index));

    for (int i = 0; i < nb; i++) {
        uint64_t old_entry = get_l2_entry(s, l2_slice, l2_index + i);
        QCow2ClusterType kind = qcow2_get_cluster_type(bs, old_entry);
        /* A compressed cluster cannot carry the zero flag: it always goes. */
        bool unmap = kind == QCOW2_CLUSTER_COMPRESSED ||
                     ((flags & BDRV_REQ_ALLOW_UNMAP) && qcow2_kind_is_allocated(kind));
        bool keep_reference = kind != QCOW2_CLUSTER_COMPRESSED &&
                              (old_entry & QCOW_OFLAG_COPIED) && s->discard_no_unref;
        uint64_t new_entry = unmap && !keep_reference ? 0 : old_entry;
        uint64_t new_bitmap = 0;

        if (has_subclusters(s)) {
            new_bitmap = QCOW_L2_BITMAP_ALL_ZEROES;
        } else {
            new_entry |= QCOW_OFLAG_ZERO;
        }
        if (!qcow2_store_entry(s, l2_slice, l2_index + i, new_entry, new_bitmap)) {
            continue;
        }
        if (!unmap) {
            continue;
        }
        if (!keep_reference) {
            qcow2_free_any_cluster(bs, old_entry, QCOW2_DISCARD_REQUEST);
        } else if (s->pass_discard[QCOW2_DISCARD_REQUEST] && qcow2_kind_has_host_data(kind)) {
            qcow2_discard_host_range(bs, old_entry & L2E_OFFSET_MASK, s->cluster_size);
        }
    }
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    return nb;
}

static int zero_l2_subclusters(BlockDriverState *bs, uint64_t offset, unsigned nb_subclusters,
                               int flags)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    SubClusterRangeInfo scri;
    int sc = offset_to_sc_index(s, offset);

    if (flags & BDRV_REQ_ALLOW_UNMAP) {
        return discard_l2_subclusters(bs, offset, nb_subclusters, QCOW2_DISCARD_REQUEST, false,
                                      true);
    }
    int ret = get_sc_range_info(bs, offset, nb_subclusters, &scri);
    if (ret < 0) {
        return ret;
    }
    uint64_t new_bitmap = (scri.l2_bitmap | qcow2_sub_zero_range(sc, sc + nb_subclusters)) &
                          ~qcow2_sub_alloc_range(sc, sc + nb_subclusters);
    if ((new_bitmap & QCOW_L2_BITMAP_ALL_ZEROES) == QCOW_L2_BITMAP_ALL_ZEROES) {
        qcow2_sc_range_info_release(&scri);
        ret = zero_in_l2_slice(bs, start_of_cluster(s, offset), 1, flags);
        return MIN(ret, 0);
    }
    if (new_bitmap != scri.l2_bitmap) {
        set_l2_bitmap(s, scri.l2_slice, scri.l2_index, new_bitmap);
        qcow2_cache_entry_mark_dirty(s->l2_table_cache, scri.l2_slice);
    }
    qcow2_sc_range_info_release(&scri);
    return 0;
}

/* ---- The range driver ---- */

/* What to do to a range: discard (type, full_discard) or zero (flags). */
typedef struct Qcow2RangeOp {
    bool zero;
    Qcow2DiscardKind type;
    bool full_discard;
    int flags;
} Qcow2RangeOp;

static int qcow2_range_part(BlockDriverState *bs, const Qcow2RangeOp *op, uint64_t offset,
                            unsigned nb_subclusters)
{
    return op->zero ? zero_l2_subclusters(bs, offset, nb_subclusters, op->flags)
                    : discard_l2_subclusters(bs, offset, nb_subclusters, op->type,
                                             op->full_discard, false);
}

static int qcow2_range_slice(BlockDriverState *bs, const Qcow2RangeOp *op, uint64_t offset,
                             uint64_t nb_clusters)
{
    return op->zero ? zero_in_l2_slice(bs, offset, nb_clusters, op->flags)
                    : discard_in_l2_slice(bs, offset, nb_clusters, op->type, op->full_discard);
}

/*
 * The head and tail pieces of a range through the subcluster bitmap, the
 * whole clusters between one slice at a time. A range that ends at an
 * unaligned image end has no tail: its last cluster is handled whole.
 */
static int qcow2_range_apply(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                             const Qcow2RangeOp *op)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t end_offset = offset + bytes;
    uint64_t image_end = (uint64_t)bs->total_sectors << BDRV_SECTOR_BITS;
    int ret = 0;

    unsigned head = MIN(end_offset, ROUND_UP(offset, (uint64_t)s->cluster_size)) - offset;
    uint64_t middle = offset + head;
    unsigned tail = end_offset >= image_end
                        ? 0
                        : end_offset - MAX(middle, (uint64_t)start_of_cluster(s, end_offset));
    uint64_t middle_end = end_offset - tail;

    s->defer_discards = true;

    if (head) {
        ret = qcow2_range_part(bs, op, offset, DIV_ROUND_UP(head, s->subcluster_size));
        if (ret < 0) {
            goto out;
        }
    }
    for (uint64_t nb = DIV_ROUND_UP(middle_end - middle, (uint64_t)s->cluster_size); nb > 0;) {
        int done = qcow2_range_slice(bs, op, middle, nb);
        if (done < 0) {
            ret = done;
            goto out;
        }
        nb -= done;
        middle += (uint64_t)done << s->cluster_bits;
    }
    if (tail) {
        ret = qcow2_range_part(bs, op, middle_end, DIV_ROUND_UP(tail, s->subcluster_size));
        if (ret < 0) {
            goto out;
        }
    }
    ret = 0;

out:
    s->defer_discards = false;
    qcow2_process_discards(bs, ret);
    return ret;
}

int qcow2_subcluster_discard(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                             Qcow2DiscardKind type, bool full_discard)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t end_offset = offset + bytes;

    assert(YOVA_IS_ALIGNED(offset, s->subcluster_size));
    assert(YOVA_IS_ALIGNED(end_offset, s->subcluster_size) ||
           end_offset == (uint64_t)bs->total_sectors << BDRV_SECTOR_BITS);

    qcow2_wait_for_dependencies(bs, offset, bytes);
    Qcow2RangeOp op = {.zero = false, .type = type, .full_discard = full_discard, .flags = 0};
    return qcow2_range_apply(bs, offset, bytes, &op);
}

int qcow2_subcluster_zeroize(BlockDriverState *bs, uint64_t offset, uint64_t bytes, int flags)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t end_offset = offset + bytes;

    assert(offset_into_subcluster(s, offset) == 0);
    assert(offset_into_subcluster(s, end_offset) == 0 ||
           end_offset >= (uint64_t)bs->total_sectors << BDRV_SECTOR_BITS);

    qcow2_wait_for_dependencies(bs, offset, bytes);

    if (data_file_is_raw(bs)) {
        /* The raw data file must read as zeros by itself. */
        assert(has_data_file(bs));
        int ret = bdrv_pwrite_zeroes(s->data_file, offset, bytes, (BdrvRequestFlags)flags);
        if (ret < 0) {
            return ret;
        }
    }
    if (s->qcow_version < 3) {
        /* No zero flag: only unallocated clusters without a backing file read as zeros. */
        if (bs->backing) {
            return -ENOTSUP;
        }
        return qcow2_subcluster_discard(bs, offset, bytes, QCOW2_DISCARD_REQUEST, false);
    }
    Qcow2RangeOp op = {
        .zero = true, .type = QCOW2_DISCARD_REQUEST, .full_discard = false, .flags = flags};
    return qcow2_range_apply(bs, offset, bytes, &op);
}

/* ---- Zero-cluster expansion ---- */

/*
 * Gives zero cluster j of an L2 slice a zero-filled host cluster: the
 * preallocated one, or a new one counted refcount times (the references
 * of the L2 table that holds it). Its host offset, or a negative errno.
 */
static int64_t qcow2_expand_zero_cluster(BlockDriverState *bs, uint64_t l2_entry,
                                         uint64_t l2_offset, int l2_index, uint64_t refcount)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    bool fresh = qcow2_get_cluster_type(bs, l2_entry) == QCOW2_CLUSTER_ZERO;
    int64_t offset = l2_entry & L2E_OFFSET_MASK;
    int ret;

    if (fresh) {
        offset = qcow2_alloc_clusters(bs, s->cluster_size);
        if (offset < 0) {
            return offset;
        }
        if (refcount > 1) {
            ret = qcow2_update_cluster_refcount(bs, offset >> s->cluster_bits, refcount - 1,
                                                false, QCOW2_DISCARD_OTHER);
            if (ret < 0) {
                qcow2_free_clusters(bs, offset, s->cluster_size, QCOW2_DISCARD_OTHER);
                return ret;
            }
        }
    }
    if (offset_into_cluster(s, offset)) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_CLUSTER_UNALIGNED, offset,
                                l2_offset, l2_index);
        ret = -EIO;
    } else {
        ret = qcow2_pre_write_overlap_check(bs, 0, offset, s->cluster_size, true);
        if (ret >= 0) {
            ret =
                bdrv_pwrite_zeroes(s->data_file, offset, s->cluster_size, (BdrvRequestFlags)0);
        }
    }
    if (ret < 0) {
        if (fresh) {
            qcow2_free_clusters(bs, offset, s->cluster_size, QCOW2_DISCARD_ALWAYS);
        }
        return ret;
    }
    return offset;
}

static int expand_zero_clusters_in_l1(BlockDriverState *bs, uint64_t *l1_table, int l1_size,
                                      int64_t *visited_l1_entries, int64_t l1_entries,
                                      BlockDriverAmendStatusCB *status_cb, void *cb_opaque)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    bool is_active_l1 = l1_table == s->l1_table;
    uint64_t slice_bytes = (uint64_t)s->l2_slice_size * L2E_SIZE_NORMAL;
    int n_slices = s->cluster_size / slice_bytes;
    uint64_t *l2_slice = nullptr;
    uint64_t *buffer = nullptr;
    int ret = 0;

    if (!is_active_l1) {
        /* Snapshot tables are changed on disk directly, one slice at a time. */
        buffer = (uint64_t *)yova_try_blockalign(bs->file->bs, slice_bytes);
        if (!buffer) {
            return -ENOMEM;
        }
    }

    for (int i = 0; i < l1_size; i++) {
        uint64_t l2_offset = l1_table[i] & L1E_OFFSET_MASK;
        uint64_t l2_refcount;

        if (l2_offset) {
            if (offset_into_cluster(s, l2_offset)) {
                qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_L2_UNALIGNED, l2_offset, i);
                ret = -EIO;
                goto out;
            }
            ret = qcow2_get_refcount(bs, l2_offset >> s->cluster_bits, &l2_refcount);
            if (ret < 0) {
                goto out;
            }
        }
        for (int slice = 0; l2_offset && slice < n_slices; slice++) {
            uint64_t slice_offset = l2_offset + slice * slice_bytes;
            bool l2_dirty = false;

            if (is_active_l1) {
                ret = qcow2_cache_get(bs, s->l2_table_cache, slice_offset, (void **)&l2_slice);
            } else {
                l2_slice = buffer;
                ret = bdrv_pread(bs->file, slice_offset, slice_bytes, l2_slice,
                                 (BdrvRequestFlags)0);
            }
            if (ret < 0) {
                goto out;
            }
            for (int j = 0; j < s->l2_slice_size; j++) {
                uint64_t l2_entry = get_l2_entry(s, l2_slice, j);
                QCow2ClusterType kind = qcow2_get_cluster_type(bs, l2_entry);

                if (kind != QCOW2_CLUSTER_ZERO && kind != QCOW2_CLUSTER_ZERO_PREALLOCATED) {
                    continue;
                }
                if (kind == QCOW2_CLUSTER_ZERO && !bs->backing) {
                    /* Unallocated reads as zeros too when nothing is below. */
                    set_l2_entry(s, l2_slice, j, 0);
                    l2_dirty = true;
                    continue;
                }
                int64_t host = qcow2_expand_zero_cluster(
                    bs, l2_entry, l2_offset, slice * s->l2_slice_size + j, l2_refcount);
                if (host < 0) {
                    ret = host;
                    goto out;
                }
                set_l2_entry(s, l2_slice, j, host | (l2_refcount == 1 ? QCOW_OFLAG_COPIED : 0));
                l2_dirty = true;
            }

            if (is_active_l1) {
                if (l2_dirty) {
                    /* The zeros reach the disk before the entries that point to them. */
                    qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
                    qcow2_cache_depends_on_flush(s->l2_table_cache);
                }
                qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
            } else if (l2_dirty) {
                ret =
                    qcow2_pre_write_overlap_check(bs, QCOW2_OL_INACTIVE_L2 | QCOW2_OL_ACTIVE_L2,
                                                  slice_offset, slice_bytes, false);
                if (ret < 0) {
                    goto out;
                }
                ret = bdrv_pwrite(bs->file, slice_offset, slice_bytes, l2_slice,
                                  (BdrvRequestFlags)0);
                if (ret < 0) {
                    goto out;
                }
            }
        }
        (*visited_l1_entries)++;
        if (status_cb) {
            status_cb(bs, *visited_l1_entries, l1_entries, cb_opaque);
        }
    }
    ret = 0;

out:
    if (is_active_l1 && l2_slice) {
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    }
    yova_vfree(buffer);
    return ret;
}

int qcow2_expand_zero_clusters(BlockDriverState *bs, BlockDriverAmendStatusCB *status_cb,
                               void *cb_opaque)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    g_autofree uint64_t *l1_table = nullptr;
    size_t l1_alloc = 0;
    int64_t l1_entries = 0, visited_l1_entries = 0;
    int ret;

    assert(!has_subclusters(s));

    if (status_cb) {
        l1_entries = s->l1_size;
        for (uint32_t i = 0; i < s->nb_snapshots; i++) {
            l1_entries += s->snapshots[i].l1_size;
        }
    }

    ret = expand_zero_clusters_in_l1(bs, s->l1_table, s->l1_size, &visited_l1_entries,
                                     l1_entries, status_cb, cb_opaque);
    if (ret < 0) {
        return ret;
    }

    /*
     * The snapshot pass changes L2 tables on disk, and snapshot L1 tables
     * may name tables expanded above: nothing cached may survive.
     */
    ret = qcow2_cache_empty(bs, s->l2_table_cache);
    if (ret < 0) {
        return ret;
    }

    for (uint32_t i = 0; i < s->nb_snapshots; i++) {
        Qcow2SnapshotEntry *sn = &s->snapshots[i];
        Error *local_err = nullptr;

        ret = qcow2_validate_table(bs, sn->l1_table_offset, sn->l1_size, L1E_SIZE,
                                   QCOW_MAX_L1_SIZE, QCOW2_NAME_SNAPSHOT_L1, &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            return ret;
        }
        size_t l1_bytes = (size_t)sn->l1_size * L1E_SIZE;
        if (l1_bytes > l1_alloc) {
            uint64_t *grown = (uint64_t *)g_try_realloc(l1_table, l1_bytes);
            if (!grown) {
                return -ENOMEM;
            }
            l1_table = grown;
            l1_alloc = l1_bytes;
        }
        if (l1_bytes) {
            ret = bdrv_pread(bs->file, sn->l1_table_offset, l1_bytes, l1_table,
                             (BdrvRequestFlags)0);
            if (ret < 0) {
                return ret;
            }
        }
        for (uint32_t j = 0; j < sn->l1_size; j++) {
            l1_table[j] = GUINT64_FROM_BE(l1_table[j]);
        }
        ret = expand_zero_clusters_in_l1(bs, l1_table, sn->l1_size, &visited_l1_entries,
                                         l1_entries, status_cb, cb_opaque);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}
