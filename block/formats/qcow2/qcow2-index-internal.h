/*
 * How a guest byte offset of a qcow2 node splits into table indexes: the
 * L1 index, the L2 index in the whole table and in its cached slice, the
 * offset in the cluster and the subcluster index, and where in an L2
 * table the slice holding an offset starts. Pure arithmetic on the
 * geometry fields that open computes; every field used is a power of two.
 */
#ifndef BLOCK_QCOW2_INDEX_INTERNAL_H
#define BLOCK_QCOW2_INDEX_INTERNAL_H

#include <stdint.h>

#include "block/formats/qcow2/qcow2-internal.h"

static inline uint64_t offset_to_l1_index(const BDRVQcow2State *s, uint64_t offset)
{
    return offset >> (s->l2_bits + s->cluster_bits);
}

static inline int offset_to_l2_index(const BDRVQcow2State *s, int64_t offset)
{
    return (offset >> s->cluster_bits) & (s->l2_size - 1);
}

static inline int offset_to_l2_slice_index(const BDRVQcow2State *s, int64_t offset)
{
    return (offset >> s->cluster_bits) & (s->l2_slice_size - 1);
}

static inline int64_t offset_into_cluster(const BDRVQcow2State *s, int64_t offset)
{
    return offset & (s->cluster_size - 1);
}

static inline int64_t offset_into_subcluster(const BDRVQcow2State *s, int64_t offset)
{
    return offset & (s->subcluster_size - 1);
}

static inline int offset_to_sc_index(const BDRVQcow2State *s, int64_t offset)
{
    return (offset >> s->subcluster_bits) & (s->subclusters_per_cluster - 1);
}

static inline int64_t start_of_cluster(const BDRVQcow2State *s, int64_t offset)
{
    return offset & ~(int64_t)(s->cluster_size - 1);
}

/* File offset of the slice of the L2 table at l2_offset that maps guest offset. */
static inline uint64_t qcow2_l2_slice_offset(const BDRVQcow2State *s, uint64_t l2_offset,
                                             int64_t offset)
{
    int whole = offset_to_l2_index(s, offset);
    int in_slice = offset_to_l2_slice_index(s, offset);
    return l2_offset + l2_entry_size(s) * (uint64_t)(whole - in_slice);
}

#endif
