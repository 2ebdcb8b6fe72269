/*
 * qcow2 cluster allocation for guest writes: where the bytes of a write
 * go (in place in clusters this image owns alone, or in new clusters),
 * the in-flight allocation records that keep two writes from allocating
 * one guest cluster twice, copy-on-write of the old contents around the
 * written part, linking the new clusters into the L2 table, undoing an
 * allocation, and the host bytes of a compressed cluster.
 *
 * Crash consistency rests on the order in which things reach the disk:
 * the new clusters' references before the L2 entries that point to them
 * (a cache dependency, unless lazy refcounts let the counts lag), the
 * copied data before those entries (a file flush before the next L2
 * write-back), and old references dropped only once nothing points to
 * them.
 *
 * Everything runs in coroutines under the image lock `lock`, which is
 * released only while waiting for another allocation and during the
 * copy-on-write I/O.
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
#include "block/trace.h"
#include "util/macros.h"
#include "util/memalign.h"

/* Merged copy-on-write reads may read this many bytes between the two regions they need. */
#define QCOW2_COW_MERGE_GAP 16384

static uint64_t qcow2_size_to_clusters(const BDRVQcow2State *s, uint64_t size)
{
    return (size + s->cluster_size - 1) >> s->cluster_bits;
}

static uint64_t l2meta_cow_start(const QCowL2Meta *m)
{
    return m->offset + m->cow_start.offset;
}

static uint64_t l2meta_cow_end(const QCowL2Meta *m)
{
    return m->offset + m->cow_end.offset + m->cow_end.nb_bytes;
}

/* Whether a write to the cluster of l2_entry needs a new host cluster. */
static bool cluster_needs_new_alloc(BlockDriverState *bs, uint64_t l2_entry)
{
    switch (qcow2_get_cluster_type(bs, l2_entry)) {
    case QCOW2_CLUSTER_DATA:
    case QCOW2_CLUSTER_ZERO_PREALLOCATED:
        return !(l2_entry & QCOW_OFLAG_COPIED);
    default:
        return true;
    }
}

/*
 * The number of leading entries from l2_index on that need new clusters
 * (new_alloc), or that do not and whose host clusters follow each other.
 */
static int count_single_write_clusters(BlockDriverState *bs, int nb_clusters,
                                       const uint64_t *l2_slice, int l2_index, bool new_alloc)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t first_offset = get_l2_entry(s, l2_slice, l2_index) & L2E_OFFSET_MASK;
    int i;

    for (i = 0; i < nb_clusters; i++) {
        uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index + i);
        if (cluster_needs_new_alloc(bs, l2_entry) != new_alloc) {
            break;
        }
        if (!new_alloc &&
            (l2_entry & L2E_OFFSET_MASK) != first_offset + ((uint64_t)i << s->cluster_bits)) {
            break;
        }
    }
    assert(i <= nb_clusters);
    return i;
}

/* Clusters one allocation step may cover from guest_offset: to the slice end, and capped. */
static int qcow2_step_clusters(const BDRVQcow2State *s, uint64_t guest_offset, uint64_t bytes)
{
    uint64_t n = qcow2_size_to_clusters(s, offset_into_cluster(s, guest_offset) + bytes);
    n = MIN(n, (uint64_t)(s->l2_slice_size - offset_to_l2_slice_index(s, guest_offset)));
    n = MIN(n, (uint64_t)(BDRV_REQUEST_MAX_BYTES >> s->cluster_bits));
    return n;
}

/* ---- Records ---- */

/* The lowest set bit of a 32-bit half of a bitmap, or 32 without one. */
static int qcow2_ctz32(uint32_t v)
{
    return v ? __builtin_ctz(v) : 32;
}

static int qcow2_clz32(uint32_t v)
{
    return v ? __builtin_clz(v) : 32;
}

/*
 * Where the copy before the written bytes starts, counted from the
 * cluster's start, for the subcluster type at the write's start.
 */
static unsigned qcow2_cow_start_from(const BDRVQcow2State *s, QCow2SubclusterType type,
                                     uint64_t l2_bitmap, int sc_index, unsigned cow_start_to,
                                     bool keep_old)
{
    if (keep_old) {
        switch (type) {
        case QCOW2_SUBCLUSTER_DATA:
            return cow_start_to;
        case QCOW2_SUBCLUSTER_ZERO_PREALLOCATED:
        case QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED:
            return sc_index << s->subcluster_bits;
        default:
            g_assert_not_reached();
        }
    }
    switch (type) {
    case QCOW2_SUBCLUSTER_COMPRESSED:
        return 0;
    case QCOW2_SUBCLUSTER_DATA:
    case QCOW2_SUBCLUSTER_ZERO_PREALLOCATED:
    case QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED:
        if (!has_subclusters(s)) {
            return 0;
        }
        /* From the first subcluster that holds data, or from the write's own. */
        return MIN(sc_index, qcow2_ctz32(l2_bitmap)) << s->subcluster_bits;
    case QCOW2_SUBCLUSTER_ZERO:
    case QCOW2_SUBCLUSTER_UNALLOCATED:
        return sc_index << s->subcluster_bits;
    default:
        g_assert_not_reached();
    }
}

/* Where the copy after the written bytes ends, for the subcluster type at the write's last byte. */
static unsigned qcow2_cow_end_to(const BDRVQcow2State *s, QCow2SubclusterType type,
                                 uint64_t l2_bitmap, int sc_index, unsigned cow_end_from,
                                 bool keep_old)
{
    if (keep_old) {
        switch (type) {
        case QCOW2_SUBCLUSTER_DATA:
            return cow_end_from;
        case QCOW2_SUBCLUSTER_ZERO_PREALLOCATED:
        case QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED:
            return ROUND_UP(cow_end_from, s->subcluster_size);
        default:
            g_assert_not_reached();
        }
    }
    switch (type) {
    case QCOW2_SUBCLUSTER_COMPRESSED:
        return ROUND_UP(cow_end_from, s->cluster_size);
    case QCOW2_SUBCLUSTER_DATA:
    case QCOW2_SUBCLUSTER_ZERO_PREALLOCATED:
    case QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED: {
        unsigned to = ROUND_UP(cow_end_from, s->cluster_size);
        if (has_subclusters(s)) {
            /* Up to the last subcluster that holds data, or the write's own. */
            int after = MIN(s->subclusters_per_cluster - sc_index - 1,
                            qcow2_clz32((uint32_t)l2_bitmap));
            to -= after << s->subcluster_bits;
        }
        return to;
    }
    case QCOW2_SUBCLUSTER_ZERO:
    case QCOW2_SUBCLUSTER_UNALLOCATED:
        return ROUND_UP(cow_end_from, s->subcluster_size);
    default:
        g_assert_not_reached();
    }
}

/*
 * Makes the record of a write of bytes at guest_offset into the clusters
 * at host_cluster_offset (keep_old: the image's own clusters, written in
 * place) and puts it at the head of *m and of cluster_allocs. No record
 * when the write lands only on subclusters that hold data already.
 */
static int calculate_l2_meta(BlockDriverState *bs, uint64_t host_cluster_offset,
                             uint64_t guest_offset, unsigned bytes, uint64_t *l2_slice,
                             QCowL2Meta **m, bool keep_old)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int l2_index = offset_to_l2_slice_index(s, guest_offset);
    unsigned cow_start_to = offset_into_cluster(s, guest_offset);
    unsigned cow_end_from = cow_start_to + bytes;
    int nb_clusters = qcow2_size_to_clusters(s, cow_end_from);
    bool skip_cow = keep_old;
    QCow2SubclusterType type;

    assert(nb_clusters <= s->l2_slice_size - l2_index);

    for (int i = 0; i < nb_clusters; i++) {
        uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index + i);
        uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index + i);
        if (skip_cow) {
            uint64_t write_from = MAX(cow_start_to, (uint64_t)i << s->cluster_bits);
            uint64_t write_to = MIN(cow_end_from, (uint64_t)(i + 1) << s->cluster_bits);
            int first_sc = offset_to_sc_index(s, write_from);
            int last_sc = offset_to_sc_index(s, write_to - 1);
            int cnt = qcow2_get_subcluster_range_type(bs, l2_entry, l2_bitmap, first_sc, &type);
            if (type != QCOW2_SUBCLUSTER_DATA || first_sc + cnt <= last_sc) {
                skip_cow = false;
            }
        } else {
            type = qcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, 0);
        }
        if (type == QCOW2_SUBCLUSTER_INVALID) {
            uint64_t l2_offset =
                s->l1_table[offset_to_l1_index(s, guest_offset)] & L1E_OFFSET_MASK;
            qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_INVALID_ENTRY, l2_offset,
                                    l2_index + i);
            return -EIO;
        }
    }
    if (skip_cow) {
        return 0; /* every touched subcluster holds data already */
    }

    int sc_index = offset_to_sc_index(s, guest_offset);
    uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index);
    uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index);
    type = qcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, sc_index);
    unsigned cow_start_from =
        qcow2_cow_start_from(s, type, l2_bitmap, sc_index, cow_start_to, keep_old);

    sc_index = offset_to_sc_index(s, guest_offset + bytes - 1);
    l2_entry = get_l2_entry(s, l2_slice, l2_index + nb_clusters - 1);
    l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index + nb_clusters - 1);
    type = qcow2_get_subcluster_type(bs, l2_entry, l2_bitmap, sc_index);
    unsigned cow_end_to =
        qcow2_cow_end_to(s, type, l2_bitmap, sc_index, cow_end_from, keep_old);

    QCowL2Meta *old_m = *m;
    *m = g_new0(QCowL2Meta, 1);
    **m = QCowL2Meta{
        .offset = (uint64_t)start_of_cluster(s, guest_offset),
        .alloc_offset = host_cluster_offset,
        .nb_clusters = nb_clusters,
        .reuses_old_clusters = keep_old,
        .waiters = {},
        .cow_start = {.offset = cow_start_from, .nb_bytes = cow_start_to - cow_start_from},
        .cow_end = {.offset = cow_end_from, .nb_bytes = cow_end_to - cow_end_from},
        .skip_cow = false,
        .is_preallocation = false,
        .guest_data = nullptr,
        .guest_data_offset = 0,
        .next = old_m,
        .in_flight_link = {},
    };
    yova_co_queue_init(&(*m)->waiters);
    YLIST_INSERT_HEAD(&s->cluster_allocs, *m, in_flight_link);
    return 0;
}

/* ---- Finding where a write goes ---- */

/*
 * Shortens *cur_bytes so that the range stops before every in-flight
 * allocation it would meet. A range that starts inside one is cut to 0
 * when the request already holds records; otherwise this waits for that
 * allocation and returns -EAGAIN: the caller starts over.
 */
static int handle_dependencies(BlockDriverState *bs, uint64_t guest_offset, uint64_t *cur_bytes,
                               QCowL2Meta **m)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    QCowL2Meta *old_alloc;
    uint64_t bytes = *cur_bytes;

    YLIST_FOREACH (old_alloc, &s->cluster_allocs, in_flight_link) {
        uint64_t start = guest_offset;
        uint64_t end = start + bytes;
        uint64_t cow_start = l2meta_cow_start(old_alloc);
        uint64_t cow_end = l2meta_cow_end(old_alloc);
        uint64_t old_start = start_of_cluster(s, cow_start);
        uint64_t old_end = ROUND_UP(cow_end, (uint64_t)s->cluster_size);

        if (end <= old_start || start >= old_end) {
            continue;
        }
        /* Clusters written in place only conflict where their copy is being prepared. */
        if (old_alloc->reuses_old_clusters && (end <= cow_start || start >= cow_end)) {
            continue;
        }
        if (start < old_start) {
            bytes = old_start - start;
            continue;
        }
        if (*m) {
            *cur_bytes = 0;
            return 0;
        }
        yova_co_queue_wait(&old_alloc->waiters, &s->lock);
        return -EAGAIN;
    }
    *cur_bytes = bytes;
    return 0;
}

/*
 * The part of the range at guest_offset that clusters of this image alone
 * take in place, continuing *host_offset when that is set. 1: *bytes and
 * *host_offset say where; 0: nothing here (*bytes 0: the contiguous run
 * ends).
 */
static int handle_copied(BlockDriverState *bs, uint64_t guest_offset, uint64_t *host_offset,
                         uint64_t *bytes, QCowL2Meta **m)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t *l2_slice;
    int l2_index;
    uint64_t cluster_offset = 0;
    int ret;

    trace_qcow2_handle_copied(yova_coroutine_self(), guest_offset, *host_offset, *bytes);
    assert(*host_offset == INV_OFFSET ||
           offset_into_cluster(s, guest_offset) == offset_into_cluster(s, *host_offset));

    int nb_clusters = qcow2_step_clusters(s, guest_offset, *bytes);
    ret = get_cluster_table(bs, guest_offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }

    uint64_t l2_entry = get_l2_entry(s, l2_slice, l2_index);
    if (cluster_needs_new_alloc(bs, l2_entry)) {
        ret = 0;
        goto out;
    }
    cluster_offset = l2_entry & L2E_OFFSET_MASK;
    if (offset_into_cluster(s, cluster_offset)) {
        qcow2_signal_corruption(bs, true, -1, -1, QCOW2_MSG_HOST_CLUSTER_UNALIGNED,
                                l2_entry & QCOW_OFLAG_ZERO ? QCOW2_KIND_PREALLOCATED_ZERO
                                                           : QCOW2_KIND_DATA,
                                cluster_offset, guest_offset);
        ret = -EIO;
        goto out;
    }
    /* A continuation must follow the host bytes before it. */
    if (*host_offset != INV_OFFSET &&
        cluster_offset != (uint64_t)start_of_cluster(s, *host_offset)) {
        *bytes = 0;
        ret = 0;
        goto out;
    }
    {
        int keep_clusters =
            count_single_write_clusters(bs, nb_clusters, l2_slice, l2_index, false);
        assert(keep_clusters > 0);
        *bytes = MIN(*bytes, ((uint64_t)keep_clusters << s->cluster_bits) -
                                 offset_into_cluster(s, guest_offset));
        assert(*bytes != 0);
    }
    ret = calculate_l2_meta(bs, cluster_offset, guest_offset, *bytes, l2_slice, m, true);
    if (ret < 0) {
        goto out;
    }
    ret = 1;

out:
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    if (ret > 0) {
        *host_offset = cluster_offset + offset_into_cluster(s, guest_offset);
    }
    return ret;
}

/*
 * Host clusters for nb_clusters guest clusters: anywhere when *host_offset
 * is INV_OFFSET, else right there, as many as are free (*nb_clusters may
 * become 0). With an external data file the host offset is the guest one.
 */
static int do_alloc_cluster_offset(BlockDriverState *bs, uint64_t guest_offset,
                                   uint64_t *host_offset, int *nb_clusters)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    trace_qcow2_do_alloc_clusters_offset(yova_coroutine_self(), guest_offset, *host_offset,
                                         *nb_clusters);
    if (has_data_file(bs)) {
        assert(*host_offset == INV_OFFSET ||
               *host_offset == (uint64_t)start_of_cluster(s, guest_offset));
        *host_offset = start_of_cluster(s, guest_offset);
        return 0;
    }

    trace_qcow2_cluster_alloc_phys(yova_coroutine_self());
    if (*host_offset == INV_OFFSET) {
        int64_t cluster_offset =
            qcow2_alloc_clusters(bs, (uint64_t)*nb_clusters << s->cluster_bits);
        if (cluster_offset < 0) {
            return cluster_offset;
        }
        *host_offset = cluster_offset;
        return 0;
    }
    int64_t ret = qcow2_alloc_clusters_at(bs, *host_offset, *nb_clusters);
    if (ret < 0) {
        return ret;
    }
    *nb_clusters = ret;
    return 0;
}

/*
 * New clusters for the part of the range at guest_offset that needs them,
 * continuing *host_offset when that is set. 1: *bytes and *host_offset say
 * where; 0: the run cannot continue (*bytes is 0).
 */
static int handle_alloc(BlockDriverState *bs, uint64_t guest_offset, uint64_t *host_offset,
                        uint64_t *bytes, QCowL2Meta **m)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t *l2_slice;
    int l2_index;
    int ret;

    trace_qcow2_handle_alloc(yova_coroutine_self(), guest_offset, *host_offset, *bytes);
    assert(*bytes > 0);

    int nb_clusters = qcow2_step_clusters(s, guest_offset, *bytes);
    ret = get_cluster_table(bs, guest_offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    nb_clusters = count_single_write_clusters(bs, nb_clusters, l2_slice, l2_index, true);
    assert(nb_clusters > 0);

    uint64_t alloc_cluster_offset =
        *host_offset == INV_OFFSET ? INV_OFFSET : start_of_cluster(s, *host_offset);
    ret = do_alloc_cluster_offset(bs, guest_offset, &alloc_cluster_offset, &nb_clusters);
    if (ret < 0) {
        goto out;
    }
    if (nb_clusters == 0) {
        *bytes = 0;
        ret = 0;
        goto out;
    }
    assert(alloc_cluster_offset != INV_OFFSET);
    {
        uint64_t in_cluster = offset_into_cluster(s, guest_offset);
        uint64_t nb_bytes = MIN(*bytes + in_cluster, (uint64_t)nb_clusters << s->cluster_bits);
        *host_offset = alloc_cluster_offset + in_cluster;
        *bytes = MIN(*bytes, nb_bytes - in_cluster);
        assert(*bytes != 0);
    }
    ret = calculate_l2_meta(bs, alloc_cluster_offset, guest_offset, *bytes, l2_slice, m, false);
    if (ret < 0) {
        goto out;
    }
    ret = 1;

out:
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    return ret;
}

int qcow2_alloc_host_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                            uint64_t *host_offset, QCowL2Meta **m)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t start, remaining, cluster_offset, cur_bytes;
    int ret;

    trace_qcow2_alloc_clusters_offset(yova_coroutine_self(), offset, *bytes);

again:
    start = offset;
    remaining = *bytes;
    cluster_offset = INV_OFFSET;
    *host_offset = INV_OFFSET;
    cur_bytes = 0;
    *m = nullptr;

    while (true) {
        if (*host_offset == INV_OFFSET && cluster_offset != INV_OFFSET) {
            *host_offset = cluster_offset;
        }
        start += cur_bytes;
        remaining -= cur_bytes;
        if (cluster_offset != INV_OFFSET) {
            cluster_offset += cur_bytes;
        }
        if (remaining == 0) {
            break;
        }
        cur_bytes = remaining;

        ret = handle_dependencies(bs, start, &cur_bytes, m);
        if (ret == -EAGAIN) {
            /* Nothing was gathered yet: look again now that the other allocation is done. */
            assert(*m == nullptr);
            goto again;
        }
        if (ret < 0) {
            return ret;
        }
        if (cur_bytes == 0) {
            break;
        }

        ret = handle_copied(bs, start, &cluster_offset, &cur_bytes, m);
        if (ret < 0) {
            return ret;
        }
        if (ret) {
            continue;
        }
        if (cur_bytes == 0) {
            break;
        }

        ret = handle_alloc(bs, start, &cluster_offset, &cur_bytes, m);
        if (ret < 0) {
            return ret;
        }
        if (ret) {
            continue;
        }
        assert(cur_bytes == 0);
        break;
    }

    *bytes -= remaining;
    assert(*bytes > 0);
    assert(*host_offset != INV_OFFSET);
    assert(offset_into_cluster(s, *host_offset) == offset_into_cluster(s, offset));
    return 0;
}

/* ---- Copy-on-write and linking ---- */

/* Reads the old guest contents at guest cluster src plus offset_in_cluster. */
static int do_perform_cow_read(BlockDriverState *bs, uint64_t src_cluster_offset,
                               unsigned offset_in_cluster, YOVAIOVector *yiov)
{
    if (yiov->size == 0) {
        return 0;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_COW_READ);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    /*
     * The driver's own read, not the block layer's: the old contents come
     * from wherever they are (backing file, compressed cluster, zeros)
     * without a second pass through throttling and request tracking.
     */
    return bs->drv->bdrv_co_preadv_part(bs, src_cluster_offset + offset_in_cluster, yiov->size,
                                        yiov, 0, (BdrvRequestFlags)0);
}

static int do_perform_cow_write(BlockDriverState *bs, uint64_t cluster_offset,
                                unsigned offset_in_cluster, YOVAIOVector *yiov)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (yiov->size == 0) {
        return 0;
    }
    int ret = qcow2_pre_write_overlap_check(bs, 0, cluster_offset + offset_in_cluster,
                                            yiov->size, true);
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_COW_WRITE);
    return bdrv_co_pwritev(s->data_file, cluster_offset + offset_in_cluster, yiov->size, yiov,
                           (BdrvRequestFlags)0);
}

static int perform_cow(BlockDriverState *bs, QCowL2Meta *m)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    Qcow2CowRegion *start = &m->cow_start;
    Qcow2CowRegion *end = &m->cow_end;
    unsigned data_bytes = end->offset - (start->offset + start->nb_bytes);
    YOVAIOVector yiov;
    int ret;

    assert(start->nb_bytes <= UINT_MAX - end->nb_bytes);
    assert(start->nb_bytes + end->nb_bytes <= UINT_MAX - data_bytes);
    assert(start->offset + start->nb_bytes <= end->offset);

    if ((start->nb_bytes == 0 && end->nb_bytes == 0) || m->skip_cow) {
        return 0;
    }

    /* One read for both sides when the gap between them is small. */
    bool merge_reads = start->nb_bytes && end->nb_bytes && data_bytes <= QCOW2_COW_MERGE_GAP;
    size_t buffer_size;
    if (merge_reads) {
        buffer_size = (size_t)start->nb_bytes + data_bytes + end->nb_bytes;
    } else {
        /* The end region starts aligned in the buffer. */
        buffer_size = ROUND_UP((size_t)start->nb_bytes, bdrv_opt_mem_align(bs)) + end->nb_bytes;
    }
    uint8_t *start_buffer = (uint8_t *)yova_try_blockalign(bs, buffer_size);
    if (!start_buffer) {
        return -ENOMEM;
    }
    uint8_t *end_buffer = start_buffer + buffer_size - end->nb_bytes;

    yova_iovec_init(&yiov, 2 + (m->guest_data
                                    ? yova_iovec_subvec_niov(m->guest_data,
                                                             m->guest_data_offset, data_bytes)
                                    : 0));

    yova_co_mutex_unlock(&s->lock);

    if (merge_reads) {
        yova_iovec_add(&yiov, start_buffer, buffer_size);
        ret = do_perform_cow_read(bs, m->offset, start->offset, &yiov);
    } else {
        yova_iovec_add(&yiov, start_buffer, start->nb_bytes);
        ret = do_perform_cow_read(bs, m->offset, start->offset, &yiov);
        if (ret < 0) {
            goto fail;
        }
        yova_iovec_reset(&yiov);
        yova_iovec_add(&yiov, end_buffer, end->nb_bytes);
        ret = do_perform_cow_read(bs, m->offset, end->offset, &yiov);
    }
    if (ret < 0) {
        goto fail;
    }

    if (s->crypto) {
        ret = qcow2_co_encrypt(bs, m->alloc_offset + start->offset, m->offset + start->offset,
                               start_buffer, start->nb_bytes);
        if (ret < 0) {
            goto fail;
        }
        ret = qcow2_co_encrypt(bs, m->alloc_offset + end->offset, m->offset + end->offset,
                               end_buffer, end->nb_bytes);
        if (ret < 0) {
            goto fail;
        }
    }

    if (m->guest_data) {
        /* The guest data fills the gap exactly: one write of everything. */
        yova_iovec_reset(&yiov);
        if (start->nb_bytes) {
            yova_iovec_add(&yiov, start_buffer, start->nb_bytes);
        }
        yova_iovec_concat(&yiov, m->guest_data, m->guest_data_offset, data_bytes);
        if (end->nb_bytes) {
            yova_iovec_add(&yiov, end_buffer, end->nb_bytes);
        }
        bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
        ret = do_perform_cow_write(bs, m->alloc_offset, start->offset, &yiov);
    } else {
        yova_iovec_reset(&yiov);
        yova_iovec_add(&yiov, start_buffer, start->nb_bytes);
        ret = do_perform_cow_write(bs, m->alloc_offset, start->offset, &yiov);
        if (ret < 0) {
            goto fail;
        }
        yova_iovec_reset(&yiov);
        yova_iovec_add(&yiov, end_buffer, end->nb_bytes);
        ret = do_perform_cow_write(bs, m->alloc_offset, end->offset, &yiov);
    }

fail:
    yova_co_mutex_lock(&s->lock);
    /* The copied data reaches the disk before the L2 entries that make it visible. */
    if (ret == 0) {
        qcow2_cache_depends_on_flush(s->l2_table_cache);
    }
    yova_vfree(start_buffer);
    yova_iovec_destroy(&yiov);
    return ret;
}

int qcow2_alloc_cluster_link_l2(BlockDriverState *bs, QCowL2Meta *m)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t *l2_slice;
    int l2_index;
    int nb_old = 0;
    int ret;

    trace_qcow2_cluster_link_l2(yova_coroutine_self(), m->offset, m->alloc_offset,
                                m->nb_clusters);
    assert(m->nb_clusters > 0);

    g_autofree uint64_t *old_cluster = g_try_new(uint64_t, m->nb_clusters);
    if (!old_cluster) {
        return -ENOMEM;
    }

    ret = perform_cow(bs, m);
    if (ret < 0) {
        return ret;
    }

    if (s->use_lazy_refcounts) {
        qcow2_mark_dirty(bs);
    }
    if (!(s->incompatible_features & QCOW2_INCOMPAT_DIRTY)) {
        /* Exact counts on disk: the new clusters' references go first. */
        qcow2_cache_set_dependency(bs, s->l2_table_cache, s->refcount_block_cache);
    }

    ret = get_cluster_table(bs, m->offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);

    assert(l2_index + m->nb_clusters <= s->l2_slice_size);
    assert(m->cow_end.offset + m->cow_end.nb_bytes <= (uint64_t)m->nb_clusters
                                                          << s->cluster_bits);
    for (int i = 0; i < m->nb_clusters; i++) {
        uint64_t offset = m->alloc_offset + ((uint64_t)i << s->cluster_bits);
        uint64_t old = get_l2_entry(s, l2_slice, l2_index + i);
        if (old) {
            old_cluster[nb_old++] = old;
        }
        set_l2_entry(s, l2_slice, l2_index + i, offset | QCOW_OFLAG_COPIED);

        if (has_subclusters(s) && !m->is_preallocation) {
            uint64_t written_from = MAX(m->cow_start.offset, (uint64_t)i << s->cluster_bits);
            uint64_t written_to = MIN((uint64_t)m->cow_end.offset + m->cow_end.nb_bytes,
                                      (uint64_t)(i + 1) << s->cluster_bits);
            assert(written_from < written_to);
            int first_sc = offset_to_sc_index(s, written_from);
            int last_sc = offset_to_sc_index(s, written_to - 1);
            uint64_t l2_bitmap = get_l2_bitmap(s, l2_slice, l2_index + i);
            l2_bitmap |= qcow2_sub_alloc_range(first_sc, last_sc + 1);
            l2_bitmap &= ~qcow2_sub_zero_range(first_sc, last_sc + 1);
            set_l2_bitmap(s, l2_slice, l2_index + i, l2_bitmap);
        }
    }
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);

    /*
     * Nothing points to the old clusters any more. They are not discarded:
     * later writes reuse the space.
     */
    if (!m->reuses_old_clusters) {
        for (int i = 0; i < nb_old; i++) {
            qcow2_free_any_cluster(bs, old_cluster[i], QCOW2_DISCARD_NEVER);
        }
    }
    return 0;
}

void qcow2_alloc_cluster_abort(BlockDriverState *bs, QCowL2Meta *m)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (!has_data_file(bs) && !m->reuses_old_clusters) {
        qcow2_free_clusters(bs, m->alloc_offset, (int64_t)m->nb_clusters << s->cluster_bits,
                            QCOW2_DISCARD_NEVER);
    }
}

void qcow2_wait_for_dependencies(BlockDriverState *bs, uint64_t offset, uint64_t bytes)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t end = offset + bytes;
    QCowL2Meta *m;

    if (!yova_in_coroutine()) {
        assert(YLIST_EMPTY(&s->cluster_allocs));
        return;
    }
again:
    YLIST_FOREACH (m, &s->cluster_allocs, in_flight_link) {
        uint64_t old_start = start_of_cluster(s, l2meta_cow_start(m));
        uint64_t old_end = ROUND_UP(l2meta_cow_end(m), (uint64_t)s->cluster_size);
        if (end > old_start && offset < old_end) {
            yova_co_queue_wait(&m->waiters, &s->lock);
            goto again;
        }
    }
}

/* ---- Compressed clusters ---- */

int qcow2_alloc_compressed_cluster_offset(BlockDriverState *bs, uint64_t offset,
                                          int compressed_size, uint64_t *host_offset)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    uint64_t *l2_slice;
    int l2_index;

    if (has_data_file(bs)) {
        return 0;
    }
    int ret = get_cluster_table(bs, offset, &l2_slice, &l2_index);
    if (ret < 0) {
        return ret;
    }
    /* A compressed write never overwrites an allocated cluster. */
    if (get_l2_entry(s, l2_slice, l2_index) & L2E_OFFSET_MASK) {
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
        return -EIO;
    }
    int64_t cluster_offset = qcow2_alloc_bytes(bs, compressed_size);
    if (cluster_offset < 0) {
        qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
        return cluster_offset;
    }

    uint64_t nb_csectors = (cluster_offset + compressed_size - 1) / 512 - cluster_offset / 512;
    assert((uint64_t)cluster_offset <= s->cluster_offset_mask);
    assert(nb_csectors <= (uint64_t)s->csize_mask);
    uint64_t l2_entry =
        cluster_offset | QCOW_OFLAG_COMPRESSED | (nb_csectors << s->csize_shift);

    bdrv_debug_event(bs->file->bs, BLKDBG_L2_UPDATE_COMPRESSED);
    qcow2_cache_entry_mark_dirty(s->l2_table_cache, l2_slice);
    set_l2_entry(s, l2_slice, l2_index, l2_entry);
    if (has_subclusters(s)) {
        set_l2_bitmap(s, l2_slice, l2_index, 0);
    }
    qcow2_cache_put(s->l2_table_cache, (void **)&l2_slice);
    *host_offset = cluster_offset;
    return 0;
}
