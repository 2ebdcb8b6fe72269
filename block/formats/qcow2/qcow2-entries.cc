/*
 * qcow2 L2 entries: the cluster kind of an entry, the type of each of its
 * subclusters (with extended entries, from the subcluster bitmap), and the
 * decoding of compressed-cluster descriptors with the image's shift and
 * masks. Pure functions of an entry and the node's geometry.
 */
#include <assert.h>

#include "block/formats/qcow2/qcow2-internal.h"

QCow2ClusterType qcow2_get_cluster_type(BlockDriverState *bs, uint64_t l2_entry)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;

    if (l2_entry & QCOW_OFLAG_COMPRESSED) {
        return QCOW2_CLUSTER_COMPRESSED;
    }
    if ((l2_entry & QCOW_OFLAG_ZERO) && !has_subclusters(s)) {
        return (l2_entry & L2E_OFFSET_MASK) ? QCOW2_CLUSTER_ZERO_PREALLOCATED
                                            : QCOW2_CLUSTER_ZERO;
    }
    if (l2_entry & L2E_OFFSET_MASK) {
        return QCOW2_CLUSTER_DATA;
    }
    /* With an external data file, host offset 0 is a real place for data. */
    if ((l2_entry & QCOW_OFLAG_COPIED) && has_data_file(bs)) {
        return QCOW2_CLUSTER_DATA;
    }
    return QCOW2_CLUSTER_UNALLOCATED;
}

/* The subcluster type of a data cluster's extended entry. */
static QCow2SubclusterType qcow2_data_subcluster_type(uint64_t l2_bitmap, int sc_index)
{
    uint32_t alloc = l2_bitmap & QCOW_L2_BITMAP_ALL_ALLOC;
    uint32_t zero = l2_bitmap >> 32;

    if (alloc & zero) {
        return QCOW2_SUBCLUSTER_INVALID;
    }
    if (zero & (1U << sc_index)) {
        return QCOW2_SUBCLUSTER_ZERO_PREALLOCATED;
    }
    if (alloc & (1U << sc_index)) {
        return QCOW2_SUBCLUSTER_DATA;
    }
    return QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED;
}

/* The subcluster type of an unallocated cluster's extended entry. */
static QCow2SubclusterType qcow2_unallocated_subcluster_type(uint64_t l2_bitmap, int sc_index)
{
    if (l2_bitmap & QCOW_L2_BITMAP_ALL_ALLOC) {
        return QCOW2_SUBCLUSTER_INVALID;
    }
    if (l2_bitmap & (1ULL << (32 + sc_index))) {
        return QCOW2_SUBCLUSTER_ZERO;
    }
    return QCOW2_SUBCLUSTER_UNALLOCATED;
}

QCow2SubclusterType qcow2_get_subcluster_type(BlockDriverState *bs, uint64_t l2_entry,
                                              uint64_t l2_bitmap, int sc_index)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    QCow2ClusterType type = qcow2_get_cluster_type(bs, l2_entry);

    assert(sc_index < s->subclusters_per_cluster);

    if (has_subclusters(s)) {
        switch (type) {
        case QCOW2_CLUSTER_COMPRESSED:
            return QCOW2_SUBCLUSTER_COMPRESSED;
        case QCOW2_CLUSTER_DATA:
            return qcow2_data_subcluster_type(l2_bitmap, sc_index);
        case QCOW2_CLUSTER_UNALLOCATED:
            return qcow2_unallocated_subcluster_type(l2_bitmap, sc_index);
        default:
            /* Bit 0 is not looked at with extended entries: no zero kinds. */
            g_assert_not_reached();
        }
    }
    switch (type) {
    case QCOW2_CLUSTER_COMPRESSED:
        return QCOW2_SUBCLUSTER_COMPRESSED;
    case QCOW2_CLUSTER_ZERO_PREALLOCATED:
        return QCOW2_SUBCLUSTER_ZERO_PREALLOCATED;
    case QCOW2_CLUSTER_DATA:
        return QCOW2_SUBCLUSTER_DATA;
    case QCOW2_CLUSTER_ZERO:
        return QCOW2_SUBCLUSTER_ZERO;
    case QCOW2_CLUSTER_UNALLOCATED:
        return QCOW2_SUBCLUSTER_UNALLOCATED;
    }
    g_assert_not_reached();
}

void qcow2_parse_compressed_l2_entry(BlockDriverState *bs, uint64_t l2_entry, uint64_t *coffset,
                                     int *csize)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    int nb_csectors;

    assert(qcow2_get_cluster_type(bs, l2_entry) == QCOW2_CLUSTER_COMPRESSED);

    *coffset = l2_entry & s->cluster_offset_mask;
    nb_csectors = ((l2_entry >> s->csize_shift) & s->csize_mask) + 1;
    /* The payload runs from its offset to the end of the last sector it touches. */
    *csize = nb_csectors * 512 - (*coffset & 511);
}
