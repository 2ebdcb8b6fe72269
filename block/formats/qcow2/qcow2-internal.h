/*
 * What the qcow2 driver's files share: the per-node state, the in-memory
 * snapshot record, the on-disk constants of the first cluster and of the
 * table entries, and the functions each concern offers the others.
 *
 * Locking: between open and close the metadata fields of BDRVQcow2State
 * change only with `lock` (the image lock) held, or while the node has no
 * request in flight (open, reopen, inactivation, close). The records are
 * plain zero-filled structs (the block layer allocates the state zeroed);
 * every member a later concern fills (caches, tables, the encryption
 * object, lists) is a pointer or a list head that starts empty.
 *
 * All multi-byte fields of the file are big-endian; the state holds them in
 * host order.
 */
#ifndef BLOCK_QCOW2_INTERNAL_H
#define BLOCK_QCOW2_INTERNAL_H

#include <assert.h>
#include <glib.h>
#include <stdint.h>
#include <string.h>

#include "block/graph/block.h"
#include "crypto/block.h"
#include "util/async/coroutine.h"
#include "util/iov.h"
#include "util/yova-option.h"
#include "util/queue.h"
#include "yapi/yapi-types-block-core.h"

/* ---- First cluster ---- */

#define QCOW_MAGIC 0x514649fbU

/* Header lengths: the version 2 header, the version 3 fields before and with the compression byte. */
#define QCOW2_V2_HEADER_LENGTH 72
#define QCOW2_V3_MIN_HEADER_LENGTH 104
#define QCOW2_HEADER_LENGTH 112

/* Offsets of header fields that are rewritten in place. */
#define QCOW2_HDR_L1_SIZE 36
#define QCOW2_HDR_REFCOUNT_TABLE_OFFSET 48
#define QCOW2_HDR_INCOMPATIBLE 72

#define QCOW2_CRYPT_NONE 0
#define QCOW2_CRYPT_AES 1
#define QCOW2_CRYPT_LUKS 2

#define QCOW2_EXT_MAGIC_END 0x00000000U
#define QCOW2_EXT_MAGIC_BACKING_FORMAT 0xe2792acaU
#define QCOW2_EXT_MAGIC_FEATURE_TABLE 0x6803f857U
#define QCOW2_EXT_MAGIC_CRYPTO_HEADER 0x0537be77U
#define QCOW2_EXT_MAGIC_BITMAPS 0x23852875U
#define QCOW2_EXT_MAGIC_DATA_FILE 0x44415441U

enum {
    QCOW2_INCOMPAT_DIRTY = 1 << 0,
    QCOW2_INCOMPAT_CORRUPT = 1 << 1,
    QCOW2_INCOMPAT_DATA_FILE = 1 << 2,
    QCOW2_INCOMPAT_COMPRESSION = 1 << 3,
    QCOW2_INCOMPAT_EXTL2 = 1 << 4,
    QCOW2_INCOMPAT_MASK = 0x1f,

    QCOW2_COMPAT_LAZY_REFCOUNTS = 1 << 0,
    QCOW2_COMPAT_FEAT_MASK = 0x1,

    QCOW2_AUTOCLEAR_BITMAPS = 1 << 0,
    QCOW2_AUTOCLEAR_DATA_FILE_RAW = 1 << 1,
    QCOW2_AUTOCLEAR_MASK = 0x3,
};

/* Types of feature name table entries. */
enum {
    QCOW2_FEAT_TYPE_INCOMPATIBLE = 0,
    QCOW2_FEAT_TYPE_COMPATIBLE = 1,
    QCOW2_FEAT_TYPE_AUTOCLEAR = 2,
};

#define QCOW2_FEATURE_NAME_LEN 46

/* One 48-byte entry of the feature name table, as stored. */
typedef struct Qcow2Feature {
    uint8_t type;
    uint8_t bit;
    char name[QCOW2_FEATURE_NAME_LEN];
} Qcow2Feature;
static_assert(sizeof(Qcow2Feature) == 48, "feature table entries are 48 bytes");

/* The limits of the tables the header locates. */
#define QCOW_MAX_L1_SIZE (32 * 1024 * 1024)      /* bytes */
#define QCOW_MAX_REFTABLE_SIZE (8 * 1024 * 1024) /* bytes */
#define QCOW_MAX_SNAPSHOTS 65536
#define QCOW_SNAPSHOT_HEADER_SIZE 40
#define QCOW2_MAX_BITMAPS 65535
#define QCOW2_MAX_BITMAP_DIRECTORY_SIZE (1024 * QCOW2_MAX_BITMAPS)
#define QCOW2_BACKING_FORMAT_MAX 16

/* A header extension this driver does not know, kept to be written back. */
typedef struct Qcow2UnknownHeaderExtension {
    uint32_t magic;
    uint32_t len;
    YLIST_ENTRY(Qcow2UnknownHeaderExtension) next;
    uint8_t data[];
} Qcow2UnknownHeaderExtension;

/* ---- Table entries ---- */

#define L1E_OFFSET_MASK 0x00fffffffffffe00ULL
#define L2E_OFFSET_MASK 0x00fffffffffffe00ULL
#define REFT_OFFSET_MASK 0xfffffffffffffe00ULL
#define QCOW_OFLAG_COPIED (1ULL << 63)
#define QCOW_OFLAG_COMPRESSED (1ULL << 62)
#define QCOW_OFLAG_ZERO (1ULL << 0)

#define L1E_SIZE 8
#define L2E_SIZE_NORMAL 8
#define L2E_SIZE_EXTENDED 16

/* Bits 0-31 of an extended entry's bitmap: allocated; bits 32-63: reads as zeroes. */
#define QCOW_L2_BITMAP_ALL_ALLOC 0xffffffffULL
#define QCOW_L2_BITMAP_ALL_ZEROES (QCOW_L2_BITMAP_ALL_ALLOC << 32)

typedef enum QCow2ClusterType {
    QCOW2_CLUSTER_UNALLOCATED = 0,
    QCOW2_CLUSTER_ZERO = 1,
    QCOW2_CLUSTER_ZERO_PREALLOCATED = 2,
    QCOW2_CLUSTER_DATA = 3,
    QCOW2_CLUSTER_COMPRESSED = 4,
} QCow2ClusterType;

typedef enum QCow2SubclusterType {
    QCOW2_SUBCLUSTER_UNALLOCATED = 0,
    QCOW2_SUBCLUSTER_UNALLOCATED_PREALLOCATED = 1,
    QCOW2_SUBCLUSTER_ZERO = 2,
    QCOW2_SUBCLUSTER_ZERO_PREALLOCATED = 3,
    QCOW2_SUBCLUSTER_DATA = 4,
    QCOW2_SUBCLUSTER_COMPRESSED = 5,
    QCOW2_SUBCLUSTER_INVALID = 6,
} QCow2SubclusterType;

/* ---- Metadata overlap sections ---- */

enum {
    QCOW2_OL_MAIN_HEADER_BITNR = 0,
    QCOW2_OL_ACTIVE_L1_BITNR = 1,
    QCOW2_OL_ACTIVE_L2_BITNR = 2,
    QCOW2_OL_REFCOUNT_TABLE_BITNR = 3,
    QCOW2_OL_REFCOUNT_BLOCK_BITNR = 4,
    QCOW2_OL_SNAPSHOT_TABLE_BITNR = 5,
    QCOW2_OL_INACTIVE_L1_BITNR = 6,
    QCOW2_OL_INACTIVE_L2_BITNR = 7,
    QCOW2_OL_BITMAP_DIRECTORY_BITNR = 8,
    QCOW2_OL_MAX_BITNR = 9,
};

enum {
    QCOW2_OL_NONE = 0,
    QCOW2_OL_MAIN_HEADER = 1 << QCOW2_OL_MAIN_HEADER_BITNR,
    QCOW2_OL_ACTIVE_L1 = 1 << QCOW2_OL_ACTIVE_L1_BITNR,
    QCOW2_OL_ACTIVE_L2 = 1 << QCOW2_OL_ACTIVE_L2_BITNR,
    QCOW2_OL_REFCOUNT_TABLE = 1 << QCOW2_OL_REFCOUNT_TABLE_BITNR,
    QCOW2_OL_REFCOUNT_BLOCK = 1 << QCOW2_OL_REFCOUNT_BLOCK_BITNR,
    QCOW2_OL_SNAPSHOT_TABLE = 1 << QCOW2_OL_SNAPSHOT_TABLE_BITNR,
    QCOW2_OL_INACTIVE_L1 = 1 << QCOW2_OL_INACTIVE_L1_BITNR,
    QCOW2_OL_INACTIVE_L2 = 1 << QCOW2_OL_INACTIVE_L2_BITNR,
    QCOW2_OL_BITMAP_DIRECTORY = 1 << QCOW2_OL_BITMAP_DIRECTORY_BITNR,

    /* The "overlap-check" templates. */
    QCOW2_OL_CONSTANT = QCOW2_OL_MAIN_HEADER | QCOW2_OL_ACTIVE_L1 | QCOW2_OL_REFCOUNT_TABLE |
                        QCOW2_OL_SNAPSHOT_TABLE | QCOW2_OL_BITMAP_DIRECTORY,
    QCOW2_OL_CACHED =
        QCOW2_OL_CONSTANT | QCOW2_OL_ACTIVE_L2 | QCOW2_OL_REFCOUNT_BLOCK | QCOW2_OL_INACTIVE_L1,
    QCOW2_OL_ALL = QCOW2_OL_CACHED | QCOW2_OL_INACTIVE_L2,
};

/* ---- Records ---- */

/* Kinds of freed clusters whose discard the options choose (refcounts). */
typedef enum Qcow2DiscardKind {
    QCOW2_DISCARD_NEVER = 0,
    QCOW2_DISCARD_ALWAYS,
    QCOW2_DISCARD_REQUEST,
    QCOW2_DISCARD_SNAPSHOT,
    QCOW2_DISCARD_OTHER,
    QCOW2_DISCARD_MAX,
} Qcow2DiscardKind;

typedef struct Qcow2Cache Qcow2Cache;
typedef struct QCowL2Meta QCowL2Meta;
typedef struct Qcow2DiscardRegion Qcow2DiscardRegion;

typedef uint64_t Qcow2GetRefcountFunc(const void *refcount_array, uint64_t index);
typedef void Qcow2SetRefcountFunc(void *refcount_array, uint64_t index, uint64_t value);

typedef struct Qcow2SnapshotEntry {
    uint64_t l1_table_offset;
    uint32_t l1_size;
    char *id_str;
    char *name;
    uint64_t disk_size;
    uint64_t vm_state_size;
    uint32_t date_sec;
    uint32_t date_nsec;
    uint64_t vm_clock_nsec;
    uint64_t icount;
    uint32_t extra_data_size;
    void *unknown_extra_data;
} Qcow2SnapshotEntry;

/* Bounce buffers of encrypted writes an image keeps: one per task of a request. */
#define QCOW2_CRYPT_BUFS 8

typedef struct BDRVQcow2State {
    int cluster_bits;
    int cluster_size;
    int l2_slice_size;
    int subcluster_bits;
    int subcluster_size;
    int subclusters_per_cluster;
    int l2_bits;
    int l2_size;
    int l1_size;
    int vm_state_l1_index;
    int refcount_block_bits;
    int refcount_block_size;
    int csize_shift;
    int csize_mask;
    uint64_t cluster_offset_mask;
    uint64_t l1_table_offset;
    uint64_t *l1_table;

    Qcow2Cache *l2_table_cache;
    Qcow2Cache *refcount_block_cache;
    Coroutine *cache_clean_timer_co;
    unsigned cache_clean_interval;
    YovaCoSleep cache_clean_timer_wake;
    CoQueue cache_clean_timer_exit;

    YLIST_HEAD(, QCowL2Meta) cluster_allocs;

    uint64_t *refcount_table;
    uint64_t refcount_table_offset;
    uint32_t refcount_table_size;
    uint32_t refcount_table_last_used;
    uint64_t free_cluster_hint;
    uint64_t free_byte_offset;

    CoMutex lock;

    struct {
        uint64_t offset;
        uint64_t length;
    } crypto_header;
    YCryptoBlockOpenOptions *crypto_opts;
    YCryptoBlock *crypto;
    bool crypt_physical_offset;
    uint32_t crypt_method_header;

    uint64_t snapshots_offset;
    int snapshots_size;
    uint32_t nb_snapshots;
    Qcow2SnapshotEntry *snapshots;

    uint32_t nb_bitmaps;
    uint64_t bitmap_directory_size;
    uint64_t bitmap_directory_offset;

    int flags;
    int qcow_version;
    bool use_lazy_refcounts;
    bool keep_dirty;
    int refcount_order;
    int refcount_bits;
    uint64_t refcount_limit;

    Qcow2GetRefcountFunc *get_refcount;
    Qcow2SetRefcountFunc *set_refcount;

    bool pass_discard[QCOW2_DISCARD_MAX];
    bool discard_no_unref;

    int overlap_check;
    bool signaled_corruption;

    uint64_t incompatible_features;
    uint64_t compatible_features;
    uint64_t autoclear_features;

    size_t unknown_header_fields_size;
    void *unknown_header_fields;
    YLIST_HEAD(, Qcow2UnknownHeaderExtension) unknown_header_ext;

    YTAILQ_HEAD(, Qcow2DiscardRegion) discard_queue;
    bool defer_discards;

    char *image_backing_file;
    char *image_backing_format;
    char *image_data_file;

    CoQueue thread_task_queue;
    int nb_threads;

    /*
     * Bounce buffers of encrypted writes kept for the next ones, each as
     * large as the longest encrypted piece; a slot is taken and given back
     * with an atomic exchange, so requests of any thread may share them.
     */
    uint8_t *crypt_bufs[QCOW2_CRYPT_BUFS];

    BdrvChild *data_file;

    bool metadata_preallocation_checked;
    bool metadata_preallocation;

    Qcow2CompressionType compression_type;
} BDRVQcow2State;

/* The driver state of an open qcow2 node. */
static inline BDRVQcow2State *qcow2_state(BlockDriverState *bs)
{
    return static_cast<BDRVQcow2State *>(bs->opaque);
}

/* ---- Metadata table cache (qcow2-cache.cc) ---- */

/* Clusters of 512 bytes to 2 MiB. */
#define MIN_CLUSTER_BITS 9
#define MAX_CLUSTER_BITS 21

/* One table slot of a Qcow2Cache. */
typedef struct Qcow2CacheEntry {
    int64_t offset;    /* file offset of the table held; 0: empty */
    uint64_t last_use; /* use_counter when ref last dropped to 0 */
    int ref;           /* outstanding borrows */
    bool dirty;        /* memory differs from the file */
} Qcow2CacheEntry;

struct Qcow2Cache {
    Qcow2CacheEntry *entries;
    Qcow2Cache *dependency;
    int size;
    int table_size;
    bool needs_file_flush;
    void *tables;
    uint64_t use_counter;
    uint64_t clean_mark;
    /*
     * Offset-to-slot index: an open-addressing table of slot numbers
     * (-1: free bucket), index_mask + 1 buckets, linear probing. It holds
     * exactly the slots whose offset is non-zero.
     */
    int32_t *index;
    uint32_t index_mask;
    /*
     * The slots a miss may take (ref 0), kept in the order the scan ranks
     * them so that a miss does not walk every slot: those with last_use 0
     * are bits of unused_fresh (unused_fresh_count of them), the others a
     * list by last_use through lru_prev and lru_next (-1 ends it), oldest
     * at lru_head.
     */
    uint64_t *unused_fresh;
    int unused_fresh_count;
    int32_t *lru_prev;
    int32_t *lru_next;
    int32_t lru_head;
    int32_t lru_tail;
};

Qcow2Cache *qcow2_cache_create(BlockDriverState *bs, int num_tables, unsigned table_size);
int qcow2_cache_destroy(Qcow2Cache *c);
int qcow2_cache_get(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, void **table);
int qcow2_cache_get_empty(BlockDriverState *bs, Qcow2Cache *c, uint64_t offset, void **table);
void qcow2_cache_put(Qcow2Cache *c, void **table);
void qcow2_cache_entry_mark_dirty(Qcow2Cache *c, void *table);
int qcow2_cache_write(BlockDriverState *bs, Qcow2Cache *c);
int qcow2_cache_flush(BlockDriverState *bs, Qcow2Cache *c);
int qcow2_cache_set_dependency(BlockDriverState *bs, Qcow2Cache *c, Qcow2Cache *dependency);
void qcow2_cache_depends_on_flush(Qcow2Cache *c);
int qcow2_cache_empty(BlockDriverState *bs, Qcow2Cache *c);
void qcow2_cache_clean_unused(Qcow2Cache *c);
void qcow2_cache_discard(Qcow2Cache *c, void *table);
void *qcow2_cache_is_table_offset(Qcow2Cache *c, uint64_t offset);
/* The slot of a borrowed table's address. */
int qcow2_cache_get_table_idx(Qcow2Cache *c, void *table);

/* ---- Reference counts and cluster allocation (qcow2-refcount.cc) ---- */

#define REFTABLE_ENTRY_SIZE 8
/* Refcount blocks and table entries a refcount structure may have (8 MiB of table). */
#define QCOW2_MAX_REFTABLE_ENTRIES (1 << 20)
/* Host offsets that L2 entries can hold. */
#define QCOW_MAX_CLUSTER_OFFSET ((1ULL << 56) - 1)

/* A byte range of the file whose clusters dropped to count 0, waiting for its discard. */
struct Qcow2DiscardRegion {
    BlockDriverState *bs;
    uint64_t offset;
    uint64_t bytes;
    YTAILQ_ENTRY(Qcow2DiscardRegion) next;
};

/* The refcount accessors by order (0 to 6: 1 to 64 bits per count). */
extern Qcow2GetRefcountFunc *const qcow2_get_refcount_funcs[7];
extern Qcow2SetRefcountFunc *const qcow2_set_refcount_funcs[7];

int qcow2_refcount_init(BlockDriverState *bs);
void qcow2_refcount_close(BlockDriverState *bs);
int qcow2_get_refcount(BlockDriverState *bs, int64_t cluster_index, uint64_t *refcount);
int update_refcount(BlockDriverState *bs, int64_t offset, int64_t length, uint64_t addend,
                    bool decrease, Qcow2DiscardKind type);
int qcow2_update_cluster_refcount(BlockDriverState *bs, int64_t cluster_index, uint64_t addend,
                                  bool decrease, Qcow2DiscardKind type);
int64_t qcow2_refcount_area(BlockDriverState *bs, uint64_t start_offset,
                            uint64_t additional_clusters, bool exact_size,
                            int new_refblock_index, uint64_t new_refblock_offset);
int64_t qcow2_alloc_clusters(BlockDriverState *bs, uint64_t size);
int64_t qcow2_alloc_clusters_at(BlockDriverState *bs, uint64_t offset, int64_t nb_clusters);
int64_t qcow2_alloc_bytes(BlockDriverState *bs, int size);
void qcow2_free_clusters(BlockDriverState *bs, int64_t offset, int64_t size,
                         Qcow2DiscardKind type);
void qcow2_free_any_cluster(BlockDriverState *bs, uint64_t l2_entry, Qcow2DiscardKind type);
void qcow2_queue_discard(BlockDriverState *bs, uint64_t offset, uint64_t length);
void qcow2_process_discards(BlockDriverState *bs, int ret);
int qcow2_update_snapshot_refcount(BlockDriverState *bs, int64_t l1_table_offset, int l1_size,
                                   int addend);
int qcow2_inc_refcounts_imrt(BlockDriverState *bs, BdrvCheckResult *res, void **refcount_table,
                             int64_t *refcount_table_size, int64_t offset, int64_t size);
int realloc_refcount_array(BDRVQcow2State *s, void **array, int64_t *size, int64_t new_size);
/* Bytes of an in-memory refcount array of entries counts: whole clusters. */
int64_t refcount_array_byte_size(BDRVQcow2State *s, uint64_t entries);
int qcow2_write_caches(BlockDriverState *bs);
int qcow2_flush_caches(BlockDriverState *bs);
int qcow2_mark_clean(BlockDriverState *bs);
int qcow2_mark_consistent(BlockDriverState *bs);
int64_t get_refblock_offset(BlockDriverState *bs, uint64_t offset);
/* Recomputes refcount_table_last_used after the table was loaded or replaced. */
void update_max_refcount_table_index(BDRVQcow2State *s);

/* ---- Creating and measuring images (qcow2-create.cc, qcow2-measure.cc) ---- */

/*
 * Bytes of the refcount table and blocks that count clusters clusters and
 * themselves; generous_increase lets the covered area grow by half the
 * table once. The number of blocks goes to *refblock_count when given.
 */
int64_t qcow2_refcount_metadata_size(int64_t clusters, size_t cluster_size, int refcount_order,
                                     bool generous_increase, uint64_t *refblock_count);
/* Bytes of an image of total_size bytes with every cluster allocated, metadata included. */
int64_t qcow2_calc_prealloc_size(int64_t total_size, size_t cluster_size, int refcount_order,
                                 bool extended_l2);
/* cluster_bits of a cluster size creation accepts, or -EINVAL with the reason. */
int qcow2_validate_cluster_size(size_t cluster_size, bool extended_l2, Error **errp);
/* The "encrypt." options of opts without their prefix, with "format" = "luks". */
YDict *qcow2_extract_crypto_opts(YovaOpts *opts);
BlockMeasureInfo *qcow2_measure(YovaOpts *opts, BlockDriverState *in_bs, Error **errp);
int qcow2_co_create(BlockdevCreateOptions *create_options, Error **errp);
int qcow2_co_create_opts(BlockDriver *drv, const char *filename, YovaOpts *opts, Error **errp);

/* ---- Refcount width change and reftable shrinking (qcow2-refcount-width.cc) ---- */

int qcow2_change_refcount_order(BlockDriverState *bs, int refcount_order,
                                BlockDriverAmendStatusCB *status_cb, void *cb_opaque,
                                Error **errp);
int qcow2_shrink_reftable(BlockDriverState *bs);
int qcow2_discard_refcount_block(BlockDriverState *bs, uint64_t discard_block_offs);
int64_t qcow2_get_last_cluster(BlockDriverState *bs, int64_t size);

/* ---- L1 and L2 tables, guest-to-host mapping (qcow2-cluster.cc) ---- */

/* What part of one cluster holds: filled by get_sc_range_info, which leaves the slice borrowed. */
typedef struct SubClusterRangeInfo {
    uint64_t *l2_slice;
    int l2_index;
    uint64_t l2_entry;
    uint64_t l2_bitmap;
    QCow2ClusterType cluster_kind;
    Qcow2Cache *l2_cache;
} SubClusterRangeInfo;

/* Gives the slice of a filled record back to its cache; a record without one is left alone. */
void qcow2_sc_range_info_release(SubClusterRangeInfo *info);

int qcow2_get_host_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                          uint64_t *host_offset, QCow2SubclusterType *subcluster_type);
int get_cluster_table(BlockDriverState *bs, uint64_t offset, uint64_t **new_l2_slice,
                      int *new_l2_index);
int l2_allocate(BlockDriverState *bs, int l1_index);
int qcow2_write_l1_entry(BlockDriverState *bs, int l1_index);
int qcow2_grow_l1_table(BlockDriverState *bs, uint64_t min_size, bool exact_size);
int qcow2_shrink_l1_table(BlockDriverState *bs, uint64_t exact_size);
int get_sc_range_info(BlockDriverState *bs, uint64_t offset, unsigned nb_subclusters,
                      SubClusterRangeInfo *scri);
int count_contiguous_subclusters(BlockDriverState *bs, int nb_clusters, unsigned sc_index,
                                 uint64_t *l2_slice, unsigned *l2_index);
/*
 * The number of subclusters from sc_from on that share the type of
 * subcluster sc_from of one entry (the type in *type); -EINVAL for an
 * invalid entry.
 */
int qcow2_get_subcluster_range_type(BlockDriverState *bs, uint64_t l2_entry, uint64_t l2_bitmap,
                                    unsigned sc_from, QCow2SubclusterType *type);

/* ---- Allocation for writes and copy-on-write (qcow2-alloc.cc) ---- */

/* A host offset not chosen yet. */
#define INV_OFFSET (-1ULL)

/* Bytes around a write, counted from the allocation's first cluster, that take the old contents. */
typedef struct Qcow2CowRegion {
    unsigned offset;
    unsigned nb_bytes; /* 0: nothing to copy on that side */
} Qcow2CowRegion;

/*
 * One allocation in flight, from the write that made it until the request
 * path completed or aborted it; while it is in cluster_allocs, other
 * writes that meet its clusters stop before it or wait on waiters.
 */
struct QCowL2Meta {
    uint64_t offset;       /* guest offset of the first cluster, cluster aligned */
    uint64_t alloc_offset; /* host offset of that cluster, in the data file */
    int nb_clusters;       /* consecutive, all in one L2 slice */
    bool reuses_old_clusters;
    CoQueue waiters;
    Qcow2CowRegion cow_start;
    Qcow2CowRegion cow_end;
    bool skip_cow;
    bool is_preallocation;
    YOVAIOVector *guest_data; /* borrowed; written with the copied bytes when set */
    size_t guest_data_offset;
    QCowL2Meta *next;
    YLIST_ENTRY(QCowL2Meta) in_flight_link;
};

int qcow2_alloc_host_offset(BlockDriverState *bs, uint64_t offset, unsigned int *bytes,
                            uint64_t *host_offset, QCowL2Meta **m);
int qcow2_alloc_cluster_link_l2(BlockDriverState *bs, QCowL2Meta *m);
void qcow2_alloc_cluster_abort(BlockDriverState *bs, QCowL2Meta *m);
void qcow2_wait_for_dependencies(BlockDriverState *bs, uint64_t offset, uint64_t bytes);
int qcow2_alloc_compressed_cluster_offset(BlockDriverState *bs, uint64_t offset,
                                          int compressed_size, uint64_t *host_offset);

/* ---- Discard, zeroing and zero-cluster expansion (qcow2-discard.cc) ---- */

int qcow2_subcluster_discard(BlockDriverState *bs, uint64_t offset, uint64_t bytes,
                             Qcow2DiscardKind type, bool full_discard);
int qcow2_subcluster_zeroize(BlockDriverState *bs, uint64_t offset, uint64_t bytes, int flags);
int qcow2_expand_zero_clusters(BlockDriverState *bs, BlockDriverAmendStatusCB *status_cb,
                               void *cb_opaque);

/* ---- Resize, emptying and the backing file name (qcow2-resize.cc) ---- */

/* The record's slots; truncate runs in a coroutine with the graph read lock held. */
int qcow2_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                      BdrvRequestFlags flags, Error **errp);
int qcow2_make_empty(BlockDriverState *bs);
int qcow2_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                 const char *backing_fmt);
/* Maps the guest range from offset to new_length without writing data; image lock held. */
int preallocate_co(BlockDriverState *bs, uint64_t offset, uint64_t new_length,
                   PreallocMode mode, Error **errp);

/* ---- Compression and encryption workers (qcow2-threads.cc) ---- */

/* Jobs of one image on the worker pool at a time. */
#define QCOW2_MAX_THREADS 4

/* Frees the bounce buffers an encrypted image kept (qcow2-request.cc); no request in flight. */
void qcow2_crypt_bufs_free(BDRVQcow2State *s);

/* The compressed length; -ENOMEM when it would not fit in dest_size bytes, -EIO otherwise. */
ssize_t qcow2_co_compress(BlockDriverState *bs, void *dest, size_t dest_size, const void *src,
                          size_t src_size);
/* 0 once dest is filled completely, -EIO otherwise. */
ssize_t qcow2_co_decompress(BlockDriverState *bs, void *dest, size_t dest_size, const void *src,
                            size_t src_size);
/* Whole cipher sectors in place; the crypto layer's result. */
int qcow2_co_encrypt(BlockDriverState *bs, uint64_t host_offset, uint64_t guest_offset,
                     void *buf, size_t len);
int qcow2_co_decrypt(BlockDriverState *bs, uint64_t host_offset, uint64_t guest_offset,
                     void *buf, size_t len);
/* Runs func(arg) on the context's worker pool once the image has a job slot free. */
int qcow2_co_process(BlockDriverState *bs, int (*func)(void *), void *arg);
/* The codecs, callable from any thread. */
ssize_t qcow2_zlib_compress(void *dest, size_t dest_size, const void *src, size_t src_size);
ssize_t qcow2_zlib_decompress(void *dest, size_t dest_size, const void *src, size_t src_size);
ssize_t qcow2_zstd_compress(void *dest, size_t dest_size, const void *src, size_t src_size);
ssize_t qcow2_zstd_decompress(void *dest, size_t dest_size, const void *src, size_t src_size);

/* ---- Image check and repair (qcow2-check.cc) ---- */

/* The driver's check slot: the whole check under the image lock. */
int qcow2_co_check(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix);
/* The whole check, image lock held (also the repair of a dirty image at open). */
int qcow2_co_check_locked(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix);
int qcow2_check_refcounts(BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix);
int qcow2_check_extra_preallocation(BlockDriverState *bs, BdrvCheckResult *res,
                                    BdrvCheckMode fix);

/* ---- Byte order of the file ---- */

static inline uint32_t qcow2_ld_be32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return GUINT32_FROM_BE(v);
}

static inline uint64_t qcow2_ld_be64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return GUINT64_FROM_BE(v);
}

static inline void qcow2_st_be32(void *p, uint32_t v)
{
    v = GUINT32_TO_BE(v);
    memcpy(p, &v, sizeof(v));
}

static inline void qcow2_st_be64(void *p, uint64_t v)
{
    v = GUINT64_TO_BE(v);
    memcpy(p, &v, sizeof(v));
}

/* ---- Small questions of the state ---- */

static inline bool has_data_file(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    return s->data_file != bs->file;
}

static inline bool data_file_is_raw(BlockDriverState *bs)
{
    BDRVQcow2State *s = (BDRVQcow2State *)bs->opaque;
    return s->autoclear_features & QCOW2_AUTOCLEAR_DATA_FILE_RAW;
}

static inline bool has_subclusters(const BDRVQcow2State *s)
{
    return s->incompatible_features & QCOW2_INCOMPAT_EXTL2;
}

static inline size_t l2_entry_size(const BDRVQcow2State *s)
{
    return has_subclusters(s) ? L2E_SIZE_EXTENDED : L2E_SIZE_NORMAL;
}

/*
 * The word and the bitmap of entry idx of an L2 slice as the cache holds it
 * (big-endian, as in the file). Standard entries have no bitmap: it reads
 * as 0 there.
 */
static inline uint64_t get_l2_entry(const BDRVQcow2State *s, const uint64_t *l2_slice, int idx)
{
    idx *= l2_entry_size(s) / sizeof(uint64_t);
    return GUINT64_FROM_BE(l2_slice[idx]);
}

static inline uint64_t get_l2_bitmap(const BDRVQcow2State *s, const uint64_t *l2_slice, int idx)
{
    if (!has_subclusters(s)) {
        return 0;
    }
    return GUINT64_FROM_BE(l2_slice[idx * 2 + 1]);
}

static inline void set_l2_entry(const BDRVQcow2State *s, uint64_t *l2_slice, int idx,
                                uint64_t entry)
{
    idx *= l2_entry_size(s) / sizeof(uint64_t);
    l2_slice[idx] = GUINT64_TO_BE(entry);
}

static inline void set_l2_bitmap(const BDRVQcow2State *s, uint64_t *l2_slice, int idx,
                                 uint64_t bitmap)
{
    assert(has_subclusters(s));
    l2_slice[idx * 2 + 1] = GUINT64_TO_BE(bitmap);
}

/* Bitmap bits of subclusters from to to - 1: their allocated bits, and their zero bits. */
static inline uint64_t qcow2_sub_alloc_range(int from, int to)
{
    assert(0 <= from && from <= to && to <= 32);
    return ((1ULL << to) - 1) & ~((1ULL << from) - 1);
}

static inline uint64_t qcow2_sub_zero_range(int from, int to)
{
    return qcow2_sub_alloc_range(from, to) << 32;
}

/* ---- Entries (qcow2-entries.cc) ---- */

QCow2ClusterType qcow2_get_cluster_type(BlockDriverState *bs, uint64_t l2_entry);
QCow2SubclusterType qcow2_get_subcluster_type(BlockDriverState *bs, uint64_t l2_entry,
                                              uint64_t l2_bitmap, int sc_index);
void qcow2_parse_compressed_l2_entry(BlockDriverState *bs, uint64_t l2_entry, uint64_t *coffset,
                                     int *csize);

/* ---- Internal snapshots (qcow2-snapshot.cc) ---- */

/* The 12-byte header piece that names the snapshot table: count at 60, offset at 64. */
#define QCOW2_HDR_NB_SNAPSHOTS 60
#define QCOW_MAX_SNAPSHOT_EXTRA_DATA 1024
/* The whole table, padding between entries included. */
#define QCOW_MAX_SNAPSHOTS_SIZE (64 * 1024 * 1024)

int qcow2_read_snapshots(BlockDriverState *bs, Error **errp);
/* With repair, oversized entries and tables are cut and the cuts counted instead of refused. */
int qcow2_do_read_snapshots(BlockDriverState *bs, bool repair, int64_t *nb_snapshots_discarded,
                            int64_t *nb_extra_data_dropped, Error **errp);
int qcow2_write_snapshots(BlockDriverState *bs);
void qcow2_free_snapshots(BlockDriverState *bs);
void qcow2_free_single_snapshot(BlockDriverState *bs, int i);
int qcow2_check_read_snapshot_table(BlockDriverState *bs, BdrvCheckResult *result,
                                    BdrvCheckMode fix);
int qcow2_check_fix_snapshot_table(BlockDriverState *bs, BdrvCheckResult *result,
                                   BdrvCheckMode fix);
int qcow2_snapshot_create(BlockDriverState *bs, YOVASnapshotInfo *sn_info);
int qcow2_snapshot_goto(BlockDriverState *bs, const char *snapshot_id);
int qcow2_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                          Error **errp);
int qcow2_snapshot_list(BlockDriverState *bs, YOVASnapshotInfo **psn_tab);
int qcow2_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                            Error **errp);
/* The index of the first record matching every one of id and name given; -1 for none. */
int find_snapshot_by_id_and_name(BlockDriverState *bs, const char *id, const char *name);

/* ---- Amendment (qcow2-amend.cc) ---- */

extern YovaOptsList qcow2_amend_opts;

int qcow2_amend_options(BlockDriverState *bs, YovaOpts *opts,
                        BlockDriverAmendStatusCB *status_cb, void *cb_opaque, bool force,
                        Error **errp);
int qcow2_co_amend(BlockDriverState *bs, BlockdevAmendOptions *opts, bool force, Error **errp);
/* The progress callback the steps of an amendment report to (opaque: the amendment's record). */
void qcow2_amend_helper_cb(BlockDriverState *bs, int64_t offset, int64_t total_work_size,
                           void *opaque);
/* 1 when a guest cluster is stored compressed, 0 when none is, or a negative errno. */
int qcow2_has_compressed_clusters(BlockDriverState *bs);
/* Writes the LUKS header inside the image (the encryption layer's write callback). */
int qcow2_crypto_hdr_write_func(YCryptoBlock *block, size_t offset, const uint8_t *buf,
                                size_t buflen, void *opaque, Error **errp);

/* ---- Header, extensions and marks (qcow2-header.cc) ---- */

int qcow2_probe(const uint8_t *buf, int buf_size, const char *filename);
int qcow2_update_header(BlockDriverState *bs);
int qcow2_read_extensions(BlockDriverState *bs, uint64_t start_offset, uint64_t end_offset,
                          void **p_feature_table, int flags, bool *need_update_header,
                          Error **errp);
void report_unsupported_feature(Error **errp, Qcow2Feature *table, uint64_t mask);
int qcow2_validate_table(BlockDriverState *bs, uint64_t offset, uint64_t entries,
                         size_t entry_len, int64_t max_size_bytes, const char *table_name,
                         Error **errp);
int validate_compression_type(BDRVQcow2State *s, Error **errp);
int qcow2_mark_dirty(BlockDriverState *bs);
int qcow2_mark_corrupt(BlockDriverState *bs);
void qcow2_signal_corruption(BlockDriverState *bs, bool fatal, int64_t offset, int64_t size,
                             const char *message_format, ...) G_GNUC_PRINTF(5, 6);
/*
 * Takes the driver off bs for good (metadata it can no longer trust), so
 * that the block layer refuses every later request; what the state holds
 * goes when the node closes, without a write to the image.
 */
void qcow2_drop_driver(BlockDriverState *bs);
int qcow2_crypto_hdr_read_func(YCryptoBlock *block, size_t offset, uint8_t *buf, size_t buflen,
                               void *opaque, Error **errp);
/* Frees what the header concern owns in the state: kept fields, extensions, names. */
void qcow2_header_state_free(BDRVQcow2State *s);

/* ---- Metadata overlap check (qcow2-overlap.cc) ---- */

int qcow2_check_metadata_overlap(BlockDriverState *bs, int ign, int64_t offset, int64_t size);
int qcow2_pre_write_overlap_check(BlockDriverState *bs, int ign, int64_t offset, int64_t size,
                                  bool data_file);


/* ---- Persistent dirty bitmaps (qcow2-bitmap.cc) ---- */

#define BME_MAX_TABLE_SIZE 0x8000000
#define BME_MAX_PHYS_SIZE 0x20000000 /* bytes of data clusters per bitmap */
#define BME_MAX_GRANULARITY_BITS 31
#define BME_MIN_GRANULARITY_BITS 9
#define BME_MAX_NAME_SIZE 1023
#define BME_FIXED_SIZE 24 /* a directory entry before its extra data and name */
#define BME_FLAG_IN_USE (1U << 0)
#define BME_FLAG_AUTO (1U << 1)
#define BME_RESERVED_FLAGS 0xfffffffcU
#define BME_TABLE_ENTRY_RESERVED_MASK 0xff000000000001feULL
#define BME_TABLE_ENTRY_OFFSET_MASK 0x00fffffffffffe00ULL
#define BME_TABLE_ENTRY_FLAG_ALL_ONES 1ULL
#define BT_DIRTY_TRACKING_BITMAP 1

typedef struct Qcow2BitmapTable {
    uint64_t offset; /* 0: none */
    uint32_t size;   /* entries */
    YSIMPLEQ_ENTRY(Qcow2BitmapTable) entry;
} Qcow2BitmapTable;

/* One directory entry, read fresh from the image by every operation that needs it. */
typedef struct Qcow2StoredBitmap {
    Qcow2BitmapTable table;
    uint32_t flags;
    uint8_t granularity_bits;
    char *name;
    BdrvDirtyBitmap *dirty_bitmap; /* the node's bitmap of this entry; not owned */
    YTAILQ_ENTRY(Qcow2StoredBitmap) entry;
} Qcow2StoredBitmap;

typedef YTAILQ_HEAD(Qcow2StoredBitmapList, Qcow2StoredBitmap) Qcow2StoredBitmapList;

bool qcow2_load_dirty_bitmaps(BlockDriverState *bs, bool *header_updated, Error **errp);
bool qcow2_store_persistent_dirty_bitmaps(BlockDriverState *bs, bool release_stored,
                                          Error **errp);
int qcow2_reopen_bitmaps_ro(BlockDriverState *bs, Error **errp);
int qcow2_reopen_bitmaps_rw(BlockDriverState *bs, Error **errp);
int qcow2_co_remove_persistent_dirty_bitmap(BlockDriverState *bs, const char *name,
                                            Error **errp);
/* The image lock held. */
int qcow2_co_remove_persistent_dirty_bitmap_locked(BlockDriverState *bs, const char *name,
                                                   Error **errp);
bool qcow2_co_can_store_new_dirty_bitmap(BlockDriverState *bs, const char *name,
                                         uint32_t granularity, Error **errp);
bool qcow2_supports_persistent_dirty_bitmap(BlockDriverState *bs);
int qcow2_truncate_bitmaps_check(BlockDriverState *bs, Error **errp);
bool qcow2_get_bitmap_info_list(BlockDriverState *bs, Qcow2BitmapInfoList **info_list,
                                Error **errp);
uint64_t qcow2_get_persistent_dirty_bitmap_size(BlockDriverState *bs, uint32_t cluster_size);
int qcow2_check_bitmaps_refcounts(BlockDriverState *bs, BdrvCheckResult *res,
                                  void **refcount_table, int64_t *refcount_table_size);
void qcow2_remove_in_use_bitmaps(BlockDriverState *bs);
/* Whether a bitmap of that name and granularity (a power of two) could be stored; -errno. */
int qcow2_check_constraints_on_bitmap(BlockDriverState *bs, const char *name,
                                      uint64_t granularity, Error **errp);

#endif
