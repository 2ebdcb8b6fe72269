/*
 * The "vmdk" driver's node state and extent records, for the driver and
 * for tests that look into the grain-table cache.
 *
 * lock serialises every write and every lookup of a read or block status:
 * the cache slots, their counts, the tables, next_cluster_sector, the CID
 * check and cid_updated change under it. Reads transfer data without it.
 */
#ifndef BLOCK_VMDK_INTERNAL_H
#define BLOCK_VMDK_INTERNAL_H

#include <stdint.h>

#include "block/graph/block.h"
#include "util/async/coroutine.h"

/* Slots of an extent's grain-table cache. */
inline constexpr int VMDK_L2_CACHE_SIZE = 16;

typedef struct VmdkExtent {
    BdrvChild *file;
    bool flat;
    bool compressed;
    bool has_marker;
    bool has_zero_grain;
    bool sesparse;
    uint64_t sesparse_l2_tables_offset; /* sectors */
    uint64_t sesparse_clusters_offset;  /* sectors */
    int32_t entry_size;                 /* 4, or 8 for seSparse */
    int version;
    int64_t sectors;
    int64_t end_sector;
    int64_t flat_start_offset; /* bytes */
    int64_t l1_table_offset;   /* bytes */
    int64_t l1_backup_table_offset;
    void *l1_table; /* host order, entry_size bytes per entry */
    uint32_t *l1_backup_table;
    uint32_t l1_size;
    uint32_t l1_entry_sectors;
    uint32_t l2_size;
    void *l2_cache; /* little-endian as on disk */
    uint32_t l2_cache_offsets[VMDK_L2_CACHE_SIZE];
    uint32_t l2_cache_counts[VMDK_L2_CACHE_SIZE];
    int64_t cluster_sectors;
    int64_t next_cluster_sector;
    char *type;
} VmdkExtent;

typedef struct BDRVVmdkState {
    CoMutex lock;
    uint64_t desc_offset;
    bool cid_updated;
    bool cid_checked;
    uint32_t cid;
    uint32_t parent_cid;
    int num_extents;
    VmdkExtent *extents;
    Error *migration_blocker;
    char *create_type;
} BDRVVmdkState;

/* Rewrites the image's own CID in its descriptor (the first write after open does). */
int vmdk_write_cid(BlockDriverState *bs, uint32_t cid);
/* Reads the image's own CID, or with parent set its parentCID: 0 or a negative errno. */
int vmdk_read_cid(BlockDriverState *bs, int parent, uint32_t *pcid);

#endif
