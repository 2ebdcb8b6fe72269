/*
 * Resizing a qcow2 image, emptying it, and storing a new backing file name.
 *
 * Growing first makes the L1 table large enough for the new size, then
 * prepares the new area as the preallocation mode asks: nothing (off),
 * mapped clusters without data (metadata), or mapped clusters whose host
 * space exists (falloc, full). Shrinking drops the clusters behind the new
 * end, the L2 tables and refcount blocks that no longer serve, and cuts
 * the file behind its last used cluster. The header's size field is
 * written last, so that a resize interrupted half way leaves an image of
 * the old size with at worst leaked clusters.
 *
 * Resizing runs in a coroutine with the graph read lock held and holds the
 * image lock `lock` throughout, except around the zero write of a partial
 * head cluster, which goes through the request path and takes the lock
 * itself.
 *
 * Emptying rewrites the metadata from scratch when the layout allows it;
 * the header carries the dirty bit for the whole rewrite, so an
 * interrupted rewrite is repaired at the next writable open.
 */
#include <assert.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "block/formats/qcow2/qcow2-index-internal.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "block/formats/qcow2/qcow2-messages.h"
#include "block/formats/qcow2/qcow2-request.h"
#include "block/formats/qcow2/qcow2.h"
#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "block/io/discard-truncate.h"
#include "block/io/io.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/string-utils.h"
#include "yobject/ydict.h"

/* Header fields this file rewrites in place. */
static constexpr int64_t QCOW2_HDR_SIZE = 24;
static constexpr int64_t QCOW2_HDR_L1_TABLE_OFFSET = 40;
/* The longest backing file name the header may hold, as open reads it. */
static constexpr size_t QCOW2_BACKING_FILE_MAX = 1023;

/* The largest piece of work that fits an int, whole clusters. */
static uint64_t qcow2_max_step(const BDRVQcow2State *s)
{
    return ROUND_DOWN((uint64_t)INT_MAX, (uint64_t)s->cluster_size);
}

/* ---- Metadata preallocation ---- */

/*
 * Maps the guest range from offset to new_length in pieces; *host_end
 * becomes the end of the last piece's host clusters. Records a failure
 * left unlinked stay in *meta.
 */
static int qcow2_preallocate_map(BlockDriverState *bs, uint64_t offset, uint64_t new_length,
                                 QCowL2Meta **meta, uint64_t *host_end, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    while (offset < new_length) {
        unsigned int cur_bytes = MIN(new_length - offset, qcow2_max_step(s));
        uint64_t host_offset;
        int ret = qcow2_alloc_host_offset(bs, offset, &cur_bytes, &host_offset, meta);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_PREALLOC_ALLOC);
            return ret;
        }
        for (QCowL2Meta *m = *meta; m; m = m->next) {
            m->is_preallocation = true;
        }
        ret = qcow2_handle_l2meta(bs, meta, true);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_PREALLOC_MAP);
            return ret;
        }
        *host_end = host_offset + cur_bytes;
        offset += cur_bytes;
    }
    return 0;
}

int preallocate_co(BlockDriverState *bs, uint64_t offset, uint64_t new_length,
                   PreallocMode mode, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    QCowL2Meta *meta = nullptr;
    uint64_t host_end = 0;

    assert(offset <= new_length);
    int ret = qcow2_preallocate_map(bs, offset, new_length, &meta, &host_end, errp);
    qcow2_handle_l2meta(bs, &meta, false);
    if (ret < 0) {
        return ret;
    }

    /* The file must hold every mapped cluster, or reads past its end fail; it grows once. */
    int64_t file_length = bdrv_co_getlength(s->data_file->bs);
    if (file_length < 0) {
        error_setg_errno(errp, -file_length, QCOW2_MSG_PREALLOC_FILE_SIZE);
        return file_length;
    }
    if (host_end > (uint64_t)file_length) {
        PreallocMode file_mode = mode == PREALLOC_MODE_METADATA ? PREALLOC_MODE_OFF : mode;
        ret = bdrv_co_truncate(s->data_file, host_end, false, file_mode, (BdrvRequestFlags)0,
                               errp);
    }
    return ret < 0 ? ret : 0;
}

/* ---- Resizing ---- */

/*
 * Shrinking down to offset: the clusters, L2 tables and refcount blocks
 * behind it go, and the file loses its unused tail.
 */
static int qcow2_shrink(BlockDriverState *bs, int64_t offset, int64_t old_length,
                        uint64_t new_l1_size, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    uint64_t cut = ROUND_UP((uint64_t)offset, (uint64_t)s->cluster_size);
    if (cut < (uint64_t)old_length) {
        int ret =
            qcow2_subcluster_discard(bs, cut, old_length - cut, QCOW2_DISCARD_ALWAYS, true);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_RESIZE_DISCARD);
            return ret;
        }
    }
    int ret = qcow2_shrink_l1_table(bs, new_l1_size);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_RESIZE_SHRINK_L1);
        return ret;
    }
    ret = qcow2_shrink_reftable(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_RESIZE_SHRINK_REFTABLE);
        return ret;
    }
    int64_t file_length = bdrv_co_getlength(bs->file->bs);
    if (file_length < 0) {
        error_setg_errno(errp, -file_length, QCOW2_MSG_RESIZE_FILE_LENGTH);
        return file_length;
    }
    int64_t last = qcow2_get_last_cluster(bs, file_length);
    if (last < 0) {
        error_setg_errno(errp, -last, QCOW2_MSG_RESIZE_LAST_CLUSTER);
        return last;
    }
    int64_t used_end = (last + 1) * s->cluster_size;
    if (used_end < file_length) {
        /* The image is complete without the tail: failing to cut it only wastes space. */
        Error *local_err = nullptr;
        if (bdrv_co_truncate(bs->file, used_end, false, PREALLOC_MODE_OFF, (BdrvRequestFlags)0,
                             &local_err) < 0) {
            warn_reportf_err(local_err, QCOW2_MSG_RESIZE_TAIL);
        }
    }
    return 0;
}

/*
 * Falloc and full preallocation inside the image file: the new data
 * clusters go after the last used cluster, behind refcount structures
 * built for all of them at once, so that mapping them never allocates a
 * refcount block; the file grows once. *flags loses BDRV_REQ_WRITE_ZEROES
 * when the file's own resize already gave the new clusters zeroes.
 */
static int qcow2_preallocate_in_file(BlockDriverState *bs, int64_t offset, int64_t old_length,
                                     PreallocMode mode, BdrvRequestFlags *flags, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const int64_t cs = s->cluster_size;

    int64_t file_length = bdrv_co_getlength(bs->file->bs);
    if (file_length < 0) {
        error_setg_errno(errp, -file_length, QCOW2_MSG_RESIZE_FILE_LENGTH);
        return file_length;
    }
    int64_t last = qcow2_get_last_cluster(bs, file_length);
    uint64_t old_file_size = last >= 0 ? (last + 1) * cs : ROUND_UP(file_length, cs);

    uint64_t nb_new_data_clusters = (ROUND_UP(offset, cs) - ROUND_DOWN(old_length, cs)) / cs;
    /* One table more covers a head or tail that does not fill an L2 table. */
    uint64_t entries_per_table = cs / l2_entry_size(s);
    uint64_t nb_new_l2_tables = DIV_ROUND_UP(nb_new_data_clusters, entries_per_table) + 1;

    int64_t allocation_start = qcow2_refcount_area(
        bs, old_file_size, nb_new_data_clusters + nb_new_l2_tables, true, 0, 0);
    if (allocation_start < 0) {
        error_setg_errno(errp, -allocation_start, QCOW2_MSG_RESIZE_REFCOUNT_AREA);
        return allocation_start;
    }
    int64_t clusters_allocated =
        qcow2_alloc_clusters_at(bs, allocation_start, nb_new_data_clusters);
    if (clusters_allocated < 0) {
        error_setg_errno(errp, -clusters_allocated, QCOW2_MSG_RESIZE_ALLOC_DATA);
        return clusters_allocated;
    }
    assert(clusters_allocated == (int64_t)nb_new_data_clusters);

    int64_t new_file_size = allocation_start + nb_new_data_clusters * cs;
    bool written_zeroes = false;
    if (*flags & BDRV_REQ_WRITE_ZEROES) {
        written_zeroes = bdrv_co_truncate(bs->file, new_file_size, false, mode,
                                          BDRV_REQ_WRITE_ZEROES, nullptr) == 0;
        if (written_zeroes) {
            *flags = (BdrvRequestFlags)(*flags & ~BDRV_REQ_WRITE_ZEROES);
        }
    }
    if (!written_zeroes) {
        Error *local_err = nullptr;
        int ret = bdrv_co_truncate(bs->file, new_file_size, false, mode, (BdrvRequestFlags)0,
                                   &local_err);
        if (ret < 0) {
            error_propagate_prepend(errp, local_err, QCOW2_MSG_RESIZE_FILE);
            qcow2_free_clusters(bs, allocation_start, nb_new_data_clusters * cs,
                                QCOW2_DISCARD_OTHER);
            return ret;
        }
    }

    /*
     * One record per L2 slice, but no longer than its byte offsets reach:
     * a slice of large clusters can map more than 4 GiB.
     */
    const uint64_t record_clusters = UINT_MAX / cs;
    uint64_t host = allocation_start;
    uint64_t guest = old_length;
    uint64_t remaining = nb_new_data_clusters;
    while (remaining) {
        uint64_t n =
            MIN(remaining, (uint64_t)(s->l2_slice_size - offset_to_l2_slice_index(s, guest)));
        n = MIN(n, record_clusters);
        QCowL2Meta m = {};
        m.offset = start_of_cluster(s, guest);
        m.alloc_offset = host;
        m.nb_clusters = n;
        m.cow_start = {0, (unsigned)offset_into_cluster(s, guest)};
        m.cow_end = {(unsigned)(n * cs), 0};
        m.is_preallocation = !written_zeroes;
        yova_co_queue_init(&m.waiters);

        int ret = qcow2_alloc_cluster_link_l2(bs, &m);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_RESIZE_LINK_L2);
            qcow2_free_clusters(bs, host, remaining * cs, QCOW2_DISCARD_OTHER);
            return ret;
        }
        guest = m.offset + n * cs;
        host += n * cs;
        remaining -= n;
    }
    return 0;
}

/*
 * Makes the area from old_length to offset read as zeroes: zero flags for
 * the whole subclusters, a real zero write for the part of the old last
 * subcluster behind the old end. Image lock held; released around the
 * write, which takes it itself.
 */
static int qcow2_zero_new_area(BlockDriverState *bs, int64_t offset, int64_t old_length,
                               Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    uint64_t zero_start = ROUND_UP((uint64_t)old_length, (uint64_t)s->subcluster_size);
    if ((uint64_t)offset > zero_start) {
        int ret = qcow2_subcluster_zeroize(bs, zero_start, offset - zero_start, 0);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_RESIZE_ZERO_CLUSTERS);
            return ret;
        }
    }
    if (zero_start > (uint64_t)old_length) {
        uint64_t len = MIN(zero_start, (uint64_t)offset) - old_length;
        void *buf = yova_blockalign0(bs, len);
        struct iovec iov;
        YOVAIOVector yiov;
        yova_iovec_init_buf(&yiov, &iov, buf, len);

        yova_co_mutex_unlock(&s->lock);
        int ret = qcow2_co_pwritev_part(bs, old_length, len, &yiov, 0, (BdrvRequestFlags)0);
        yova_co_mutex_lock(&s->lock);
        yova_vfree(buf);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_RESIZE_ZERO_AREA);
            return ret;
        }
    }
    return 0;
}

/* The body of qcow2_co_truncate, with the image lock held. */
static int qcow2_do_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                             PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);
    int ret;

    if (s->nb_snapshots && s->qcow_version < 3) {
        error_setg(errp, QCOW2_MSG_RESIZE_V2_SNAPSHOTS);
        return -ENOTSUP;
    }
    /* A stored bitmap not in memory would keep the old size. */
    if (qcow2_truncate_bitmaps_check(bs, errp)) {
        return -ENOTSUP;
    }

    int64_t old_length = bs->total_sectors * BDRV_SECTOR_SIZE;
    uint64_t new_l1_size =
        DIV_ROUND_UP((uint64_t)offset, (uint64_t)s->cluster_size * s->l2_size);

    if (offset < old_length) {
        if (prealloc != PREALLOC_MODE_OFF) {
            error_setg(errp, QCOW2_MSG_RESIZE_SHRINK_PREALLOC);
            return -EINVAL;
        }
        ret = qcow2_shrink(bs, offset, old_length, new_l1_size, errp);
        if (ret < 0) {
            return ret;
        }
    } else {
        ret = qcow2_grow_l1_table(bs, new_l1_size, true);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_RESIZE_GROW_L1);
            return ret;
        }
        /* A raw data file is read without the image: its new area must be mapped one to one. */
        if (data_file_is_raw(bs) && prealloc == PREALLOC_MODE_OFF) {
            prealloc = PREALLOC_MODE_METADATA;
        }
    }

    switch (prealloc) {
    case PREALLOC_MODE_OFF:
        if (has_data_file(bs)) {
            ret = bdrv_co_truncate(s->data_file, offset, exact, PREALLOC_MODE_OFF,
                                   (BdrvRequestFlags)0, errp);
            if (ret < 0) {
                return ret;
            }
        }
        break;
    case PREALLOC_MODE_METADATA:
        ret = preallocate_co(bs, old_length, offset, prealloc, errp);
        if (ret < 0) {
            return ret;
        }
        break;
    case PREALLOC_MODE_FALLOC:
    case PREALLOC_MODE_FULL:
        if (has_data_file(bs)) {
            ret = preallocate_co(bs, old_length, offset, prealloc, errp);
        } else {
            ret = qcow2_preallocate_in_file(bs, offset, old_length, prealloc, &flags, errp);
        }
        if (ret < 0) {
            return ret;
        }
        break;
    default:
        g_assert_not_reached();
    }

    if ((flags & BDRV_REQ_WRITE_ZEROES) && offset > old_length) {
        ret = qcow2_zero_new_area(bs, offset, old_length, errp);
        if (ret < 0) {
            return ret;
        }
    }

    if (prealloc != PREALLOC_MODE_OFF) {
        ret = qcow2_write_caches(bs);
        if (ret < 0) {
            error_setg_errno(errp, -ret, QCOW2_MSG_RESIZE_FLUSH);
            return ret;
        }
    }

    bs->total_sectors = offset / BDRV_SECTOR_SIZE;
    uint8_t size_be[8];
    qcow2_st_be64(size_be, offset);
    ret = bdrv_co_pwrite_sync(bs->file, QCOW2_HDR_SIZE, sizeof(size_be), size_be,
                              (BdrvRequestFlags)0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, QCOW2_MSG_RESIZE_SIZE);
        return ret;
    }
    s->vm_state_l1_index = new_l1_size;

    /* The cache sizes follow the image size. */
    YDict *options = ydict_clone_shallow(bs->options);
    ret = qcow2_update_options(bs, options, s->flags, errp);
    ydict_unref(options);
    return ret < 0 ? ret : 0;
}

int qcow2_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                      BdrvRequestFlags flags, Error **errp)
{
    BDRVQcow2State *s = qcow2_state(bs);

    if (offset % BDRV_SECTOR_SIZE) {
        error_setg(errp, QCOW2_MSG_RESIZE_ALIGN, (unsigned)BDRV_SECTOR_SIZE);
        return -EINVAL;
    }
    yova_co_mutex_lock(&s->lock);
    int ret = qcow2_do_truncate(bs, offset, exact, prealloc, flags, errp);
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

/* ---- Emptying ---- */

/*
 * Steps of make_completely_empty after which memory and file disagree
 * until the new layout is complete: the new header, refcount table and
 * block, and the one allocation that counts them.
 */
static int qcow2_rewrite_empty_layout(BlockDriverState *bs, uint64_t l1_clusters)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t cs = s->cluster_size;

    bdrv_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
    int ret =
        bdrv_pwrite_zeroes(bs->file, s->l1_table_offset, l1_clusters * cs, (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }
    if (s->l1_size) {
        memset(s->l1_table, 0, (size_t)s->l1_size * L1E_SIZE);
    }

    bdrv_debug_event(bs->file->bs, BLKDBG_EMPTY_IMAGE_PREPARE);
    ret = bdrv_pwrite_zeroes(bs->file, cs, (2 + l1_clusters) * cs, (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }

    /* Cluster 1 holds the refcount table, cluster 2 its one block, the L1 table follows. */
    bdrv_debug_event(bs->file->bs, BLKDBG_L1_UPDATE);
    bdrv_debug_event(bs->file->bs, BLKDBG_REFTABLE_UPDATE);
    uint8_t fields[20];
    qcow2_st_be64(fields, 3 * cs);
    qcow2_st_be64(fields + 8, cs);
    qcow2_st_be32(fields + 16, 1);
    ret = bdrv_pwrite_sync(bs->file, QCOW2_HDR_L1_TABLE_OFFSET, sizeof(fields), fields,
                           (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }
    s->l1_table_offset = 3 * cs;

    uint64_t *table = g_try_new0(uint64_t, cs / REFTABLE_ENTRY_SIZE);
    if (!table) {
        return -ENOMEM;
    }
    g_free(s->refcount_table);
    s->refcount_table = table;
    s->refcount_table_offset = cs;
    s->refcount_table_size = cs / REFTABLE_ENTRY_SIZE;
    s->refcount_table_last_used = 0;

    bdrv_debug_event(bs->file->bs, BLKDBG_REFBLOCK_ALLOC);
    uint8_t entry[8];
    qcow2_st_be64(entry, 2 * cs);
    ret = bdrv_pwrite_sync(bs->file, cs, sizeof(entry), entry, (BdrvRequestFlags)0);
    if (ret < 0) {
        return ret;
    }
    s->refcount_table[0] = 2 * cs;

    s->free_cluster_hint = 0;
    s->free_byte_offset = 0; /* every cluster behind the new tables is free again */
    assert(3 + l1_clusters <= (uint64_t)s->refcount_block_size);
    int64_t offset = qcow2_alloc_clusters(bs, 3 * cs + (uint64_t)s->l1_size * L1E_SIZE);
    if (offset < 0) {
        return offset;
    }
    if (offset > 0) {
        /* Every cluster was free a moment ago: the allocator contradicts the table just written. */
        error_report(QCOW2_MSG_EMPTY_FIRST_CLUSTER);
        abort();
    }
    return 0;
}

/*
 * Replaces the metadata by that of an empty image: header, refcount table,
 * one refcount block and a zeroed L1 table of the old size.
 */
static int make_completely_empty(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    const uint64_t cs = s->cluster_size;
    uint64_t l1_clusters = DIV_ROUND_UP((uint64_t)s->l1_size, cs / L1E_SIZE);

    int ret = qcow2_cache_empty(bs, s->l2_table_cache);
    if (ret >= 0) {
        ret = qcow2_cache_empty(bs, s->refcount_block_cache);
    }
    if (ret < 0) {
        return ret;
    }
    /* From here until the counts are complete again, an interruption leaves a dirty image. */
    ret = qcow2_mark_dirty(bs);
    if (ret < 0) {
        return ret;
    }
    ret = qcow2_rewrite_empty_layout(bs, l1_clusters);
    if (ret < 0) {
        /* Memory and file no longer describe one image: nothing may use the node. */
        qcow2_drop_driver(bs);
        return ret;
    }
    ret = qcow2_mark_clean(bs);
    if (ret < 0) {
        return ret;
    }
    Error *local_err = nullptr;
    ret = bdrv_truncate(bs->file, (3 + l1_clusters) * cs, false, PREALLOC_MODE_OFF,
                        (BdrvRequestFlags)0, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        return ret;
    }
    return 0;
}

int qcow2_make_empty(BlockDriverState *bs)
{
    BDRVQcow2State *s = qcow2_state(bs);
    uint64_t l1_clusters = DIV_ROUND_UP((uint64_t)s->l1_size, s->cluster_size / L1E_SIZE);

    if (s->qcow_version >= 3 && !s->snapshots && !s->nb_bitmaps &&
        3 + l1_clusters <= (uint64_t)s->refcount_block_size &&
        s->crypt_method_header != QCOW2_CRYPT_LUKS && !has_data_file(bs)) {
        return make_completely_empty(bs);
    }

    /* What else the image holds stays: only the guest range goes, a piece at a time. */
    uint64_t step = qcow2_max_step(s);
    uint64_t end = (uint64_t)bs->total_sectors * BDRV_SECTOR_SIZE;
    for (uint64_t offset = 0; offset < end; offset += step) {
        int ret = qcow2_subcluster_discard(bs, offset, MIN(step, end - offset),
                                           QCOW2_DISCARD_SNAPSHOT, true);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

/* ---- Backing file name ---- */

int qcow2_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                 const char *backing_fmt)
{
    BDRVQcow2State *s = qcow2_state(bs);

    /* A raw data file is the whole guest disk: there is nothing a backing file could fill. */
    if (backing_file && data_file_is_raw(bs)) {
        return -EINVAL;
    }
    if (backing_file && strlen(backing_file) > QCOW2_BACKING_FILE_MAX) {
        return -EINVAL;
    }
    pstrcpy(bs->backing_file, sizeof(bs->backing_file), backing_file ? backing_file : "");
    pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file),
            backing_file ? backing_file : "");
    pstrcpy(bs->backing_format, sizeof(bs->backing_format), backing_fmt ? backing_fmt : "");

    g_free(s->image_backing_file);
    g_free(s->image_backing_format);
    s->image_backing_file = backing_file ? g_strdup(bs->backing_file) : nullptr;
    s->image_backing_format = backing_fmt ? g_strdup(bs->backing_format) : nullptr;
    return qcow2_update_header(bs);
}
