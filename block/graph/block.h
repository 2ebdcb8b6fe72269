/*
 * The block graph core: the driver record and the driver list, block nodes
 * (BlockDriverState) with their child edges (BdrvChild) and the operations
 * of a kind of parent (BdrvChildClass), open flags and child roles,
 * references, operation blockers and the node lists with their name queries.
 *
 * Threads: everything here that reads or changes the graph, the driver list
 * or the node lists runs in the main thread outside coroutines and asserts
 * it. Functions whose names begin with bdrv_co_ run in a coroutine of the
 * node's context with the graph read lock held. The filename helpers and
 * option parsers are pure.
 *
 * Records are plain, zero-filled structs (g_new0 / g_free); driver records
 * are constant apart from their list link and are never unregistered.
 * Fixed-size strings are filled only through pstrcpy, which bounds and
 * terminates them.
 */
#ifndef BLOCK_H
#define BLOCK_H

#include <assert.h>
#include <glib.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "util/emulator.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/error.h"
#include "util/queue.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "yapi/yapi-types-block-core.h"

/* Main-thread code outside coroutines: the graph's shape, the driver and node lists. */
#define GLOBAL_STATE_CODE() assert(yova_in_main_thread() && !yova_in_coroutine())

typedef struct BdrvChild BdrvChild;
typedef struct BdrvChildClass BdrvChildClass;
typedef struct BlockDriver BlockDriver;
typedef struct BlockDriverState BlockDriverState;

/* Records that later parts of the block layer define; only pointed to here. */
typedef struct BDRVReopenState BDRVReopenState;
typedef struct BlockReopenQueue BlockReopenQueue;
typedef struct BdrvDirtyBitmap BdrvDirtyBitmap;
typedef struct BdrvTrackedRequest BdrvTrackedRequest;
typedef struct BlockZoneDescriptor BlockZoneDescriptor;
typedef struct BlockZoneWps BlockZoneWps;
typedef struct VmstateSaveState VmstateSaveState;
typedef struct VmstateLoadState VmstateLoadState;
typedef struct Job Job;
typedef struct YOVASnapshotInfo YOVASnapshotInfo;
typedef struct YOVAIOVector YOVAIOVector;
typedef struct Transaction Transaction;
typedef struct YDict YDict;
typedef struct YovaOpts YovaOpts;
typedef struct YovaOptsList YovaOptsList;
/* Schema types of the block module's second half (creation, amendment, debug events). */
typedef struct BlockdevCreateOptions BlockdevCreateOptions;
typedef struct BlockdevAmendOptions BlockdevAmendOptions;
enum PreallocMode : int32_t;
enum BlkdebugEvent : int32_t;

/* ---- Open flags and options ---- */

enum : int {
    BDRV_O_EXCLUSIVE = 0x1, /* a backend opened with it shares no writes */
    BDRV_O_RDWR = 0x2,
    BDRV_O_WANT_RESIZE = 0x4,
    BDRV_O_TEMP_OVERLAY = 0x8, /* top node only */
    BDRV_O_TEMP_FILE = 0x10,   /* backing children do not inherit it */
    BDRV_O_CACHE_DIRECT = 0x20,
    BDRV_O_AIO_NATIVE = 0x80,
    BDRV_O_SKIP_BACKING = 0x100,
    BDRV_O_CACHE_NO_FLUSH = 0x200,
    BDRV_O_COPY_READS = 0x400,
    BDRV_O_INACTIVE = 0x800,
    BDRV_O_IMAGE_CHECK = 0x1000, /* opened for an image check: formats relax their refusals */
    BDRV_O_RDWR_ALLOWED = 0x2000,
    BDRV_O_DISCARD_UNMAP = 0x4000,
    BDRV_O_PROTOCOL = 0x8000,
    BDRV_O_NO_IO = 0x10000,
    BDRV_O_AUTO_READ_ONLY = 0x20000,
    BDRV_O_AIO_URING = 0x40000,
    BDRV_O_DISCARD_SOURCE = 0x80000, /* a copy filter discards what it has copied */
};

/* Common runtime options a child inherits from its parent. */
inline constexpr char BDRV_OPT_CACHE_DIRECT[] = "cache.direct";
inline constexpr char BDRV_OPT_CACHE_NO_FLUSH[] = "cache.no-flush";
inline constexpr char BDRV_OPT_READ_ONLY[] = "read-only";
inline constexpr char BDRV_OPT_AUTO_READ_ONLY[] = "auto-read-only";
inline constexpr char BDRV_OPT_DISCARD[] = "discard";
inline constexpr char BDRV_OPT_FORCE_SHARE[] = "force-share";
inline constexpr char BDRV_OPT_ACTIVE[] = "active";

#define BDRV_SECTOR_BITS 9
#define BDRV_SECTOR_SIZE (1ULL << BDRV_SECTOR_BITS)
/* The largest length in bytes a node may have (2^63 - 2^30). */
#define BDRV_MAX_LENGTH 0x7fffffffc0000000LL

/* Sizes of the fixed strings of a node. */
#define BDRV_PATH_MAX 4096
#define BDRV_FORMAT_NAME_MAX 16
#define BDRV_NODE_NAME_MAX 32

/* ---- Child roles ---- */

typedef enum BdrvChildRole : uint32_t {
    BDRV_CHILD_DATA = 0x1,
    BDRV_CHILD_METADATA = 0x2,
    BDRV_CHILD_FILTERED = 0x4,
    BDRV_CHILD_COW = 0x8,
    BDRV_CHILD_PRIMARY = 0x10,
    /* The usual combinations. */
    BDRV_CHILD_IMAGE = BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_PRIMARY,
    BDRV_CHILD_FILTERED_PRIMARY = BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY,
} BdrvChildRole;

/* ---- Operation kinds a node can be blocked for ---- */

typedef enum BlockOpType {
    BLOCK_OP_TYPE_BACKUP_SOURCE = 0,
    BLOCK_OP_TYPE_BACKUP_TARGET = 1,
    BLOCK_OP_TYPE_RESERVED_2 = 2,
    BLOCK_OP_TYPE_COMMIT_SOURCE = 3,
    BLOCK_OP_TYPE_COMMIT_TARGET = 4,
    /* Kinds 2 and 5 to 12 are blocked by bdrv_op_block_all and tested by nothing. */
    BLOCK_OP_TYPE_RESERVED_5 = 5,
    BLOCK_OP_TYPE_RESERVED_6 = 6,
    BLOCK_OP_TYPE_RESERVED_7 = 7,
    BLOCK_OP_TYPE_RESERVED_8 = 8,
    BLOCK_OP_TYPE_RESERVED_9 = 9,
    BLOCK_OP_TYPE_RESERVED_10 = 10,
    BLOCK_OP_TYPE_RESERVED_11 = 11,
    BLOCK_OP_TYPE_RESERVED_12 = 12,
    BLOCK_OP_TYPE_BACKING_OPEN = 13,
    BLOCK_OP_TYPE_REPLACE = 14,
    BLOCK_OP_TYPE_MAX = 15,
} BlockOpType;

/* One blocker: the reason belongs to whoever placed it; the list only points to it. */
typedef struct BdrvOpBlocker {
    Error *reason;
    YLIST_ENTRY(BdrvOpBlocker) list;
} BdrvOpBlocker;

/* ---- Small records the driver slots fill ---- */

typedef struct BlockSizes {
    uint32_t phys;
    uint32_t log;
} BlockSizes;

typedef struct HDGeometry {
    uint32_t heads;
    uint32_t sectors;
    uint32_t cylinders;
} HDGeometry;

typedef struct BlockDriverInfo {
    int cluster_size;
    int subcluster_size;
    int64_t vm_state_offset;
    bool is_dirty;
    bool needs_compressed_writes;
} BlockDriverInfo;

typedef enum BdrvCheckMode {
    BDRV_FIX_LEAKED = 0x1,
    BDRV_FIX_ERRORS = 0x2,
} BdrvCheckMode;

/*
 * Counts are 64-bit: a repair may drop more snapshots at once than an int
 * holds, and every one of them is a fixed corruption.
 */
typedef struct BdrvCheckResult {
    int64_t corruptions;
    int64_t leaks;
    int64_t check_errors;
    int64_t corruptions_fixed;
    int64_t leaks_fixed;
    int64_t image_end_offset;
    uint64_t allocated_clusters;
    uint64_t total_clusters;
    uint64_t fragmented_clusters;
    uint64_t compressed_clusters;
} BdrvCheckResult;

/* Zone management operations, in their numbering. */
typedef enum BlockZoneOp {
    BLK_ZO_OPEN = 0,
    BLK_ZO_CLOSE = 1,
    BLK_ZO_FINISH = 2,
    BLK_ZO_RESET = 3,
} BlockZoneOp;

/* Request flags of the request path; every bit lies within BDRV_REQ_MASK. */
typedef enum BdrvRequestFlags : uint32_t {
    BDRV_REQ_COPY_ON_READ = 0x1,
    BDRV_REQ_WRITE_ZEROES = 0x2,
    BDRV_REQ_ALLOW_UNMAP = 0x4,
    BDRV_REQ_REGISTERED_BUF = 0x8,
    BDRV_REQ_FORCE_UNIT_ACCESS = 0x10,
    BDRV_REQ_WRITE_COMPRESSED = 0x20,
    BDRV_REQ_UNCHANGED_DATA = 0x40,
    BDRV_REQ_SERIALISING = 0x80,
    BDRV_REQ_NO_FALLBACK = 0x100,
    BDRV_REQ_PREFETCH = 0x200,
    BDRV_REQ_NO_WAIT = 0x400, /* only with BDRV_REQ_SERIALISING */
    /* Counted and held back already by blk_co_start_request. */
    BDRV_REQ_ALREADY_STARTED = 0x800,
    BDRV_REQ_MASK = 0xfff,
} BdrvRequestFlags;

typedef void BlockDriverAmendStatusCB(BlockDriverState *bs, int64_t offset,
                                      int64_t total_work_size, void *opaque);

/* ---- The driver record ---- */

struct BlockDriver {
    const char *format_name; /* required */
    int instance_size;       /* bytes of zeroed per-node state (0: none) */
    bool is_filter;
    bool filtered_child_is_backing;
    bool is_image_format;
    bool allows_zoned_child;
    bool bdrv_needs_filename;
    bool supports_backing;
    const char *protocol_name; /* protocol drivers only */
    YovaOptsList *create_opts;
    YovaOptsList *amend_opts;
    const char *const *reopen_mutable_opts; /* null-terminated */
    const char *const *strong_runtime_opts; /* null-terminated */

    /* Operations; an empty slot means "not supported". */
    int (*bdrv_amend_prepare)(BlockDriverState *bs, Error **errp);
    void (*bdrv_amend_cleanup)(BlockDriverState *bs);
    bool (*bdrv_recurse_can_replace)(BlockDriverState *bs, BlockDriverState *to_replace);
    int (*bdrv_probe_device)(const char *filename);
    void (*bdrv_parse_filename)(const char *filename, YDict *options, Error **errp);
    int (*bdrv_reopen_prepare)(BDRVReopenState *reopen_state, BlockReopenQueue *queue,
                               Error **errp);
    void (*bdrv_reopen_commit)(BDRVReopenState *reopen_state);
    void (*bdrv_reopen_commit_post)(BDRVReopenState *reopen_state);
    void (*bdrv_reopen_abort)(BDRVReopenState *reopen_state);
    void (*bdrv_join_options)(YDict *options, YDict *old_options);
    int (*bdrv_open)(BlockDriverState *bs, YDict *options, int flags, Error **errp);
    void (*bdrv_close)(BlockDriverState *bs);
    int (*bdrv_co_create)(BlockdevCreateOptions *opts, Error **errp);
    int (*bdrv_co_create_opts)(BlockDriver *drv, const char *filename, YovaOpts *opts,
                               Error **errp);
    int (*bdrv_amend_options)(BlockDriverState *bs, YovaOpts *opts,
                              BlockDriverAmendStatusCB *status_cb, void *cb_opaque, bool force,
                              Error **errp);
    int (*bdrv_make_empty)(BlockDriverState *bs);
    void (*bdrv_refresh_filename)(BlockDriverState *bs);
    void (*bdrv_gather_child_options)(BlockDriverState *bs, YDict *target,
                                      bool backing_overridden);
    char *(*bdrv_dirname)(BlockDriverState *bs, Error **errp);
    void (*bdrv_cancel_in_flight)(BlockDriverState *bs);
    int (*bdrv_inactivate)(BlockDriverState *bs);
    int (*bdrv_snapshot_create)(BlockDriverState *bs, YOVASnapshotInfo *sn_info);
    int (*bdrv_snapshot_goto)(BlockDriverState *bs, const char *snapshot_id);
    int (*bdrv_snapshot_delete)(BlockDriverState *bs, const char *snapshot_id, const char *name,
                                Error **errp);
    int (*bdrv_snapshot_list)(BlockDriverState *bs, YOVASnapshotInfo **psn_info);
    int (*bdrv_snapshot_load_tmp)(BlockDriverState *bs, const char *snapshot_id,
                                  const char *name, Error **errp);
    int (*bdrv_co_change_backing_file)(BlockDriverState *bs, const char *backing_file,
                                       const char *backing_fmt);
    int (*bdrv_debug_breakpoint)(BlockDriverState *bs, const char *event, const char *tag);
    int (*bdrv_debug_remove_breakpoint)(BlockDriverState *bs, const char *tag);
    int (*bdrv_debug_resume)(BlockDriverState *bs, const char *tag);
    bool (*bdrv_debug_is_suspended)(BlockDriverState *bs, const char *tag);
    void (*bdrv_refresh_limits)(BlockDriverState *bs, Error **errp);
    int (*bdrv_has_zero_init)(BlockDriverState *bs);
    void (*bdrv_detach_aio_context)(BlockDriverState *bs);
    void (*bdrv_attach_aio_context)(BlockDriverState *bs, AioContext *new_context);
    void (*bdrv_drain_begin)(BlockDriverState *bs);
    void (*bdrv_drain_end)(BlockDriverState *bs);
    int (*bdrv_probe_blocksizes)(BlockDriverState *bs, BlockSizes *bsz);
    int (*bdrv_probe_geometry)(BlockDriverState *bs, HDGeometry *geo);
    void (*bdrv_add_child)(BlockDriverState *parent, BlockDriverState *child, Error **errp);
    void (*bdrv_del_child)(BlockDriverState *parent, BdrvChild *child, Error **errp);
    int (*bdrv_check_perm)(BlockDriverState *bs, uint64_t perm, uint64_t shared, Error **errp);
    void (*bdrv_set_perm)(BlockDriverState *bs, uint64_t perm, uint64_t shared);
    void (*bdrv_abort_perm_update)(BlockDriverState *bs);
    void (*bdrv_child_perm)(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                            BlockReopenQueue *reopen_queue, uint64_t parent_perm,
                            uint64_t parent_shared, uint64_t *nperm, uint64_t *nshared);
    int (*bdrv_co_pull_bitmap)(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                               bool remove_after_pull, Error **errp);
    int (*bdrv_co_push_bitmap)(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                               int flags, Error **errp);
    bool (*bdrv_register_buf)(BlockDriverState *bs, void *host, size_t size, Error **errp);
    void (*bdrv_unregister_buf)(BlockDriverState *bs, void *host, size_t size);

    /* The driver list's link: next driver, and the link that points to this record. */
    YLIST_ENTRY(BlockDriver) list;

    int (*bdrv_probe)(const uint8_t *buf, int buf_size, const char *filename);
    int (*bdrv_co_amend)(BlockDriverState *bs, BlockdevAmendOptions *opts, bool force,
                         Error **errp);
    BlockAIOCB *(*bdrv_aio_preadv)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   YOVAIOVector *yiov, BdrvRequestFlags flags,
                                   BlockCompletionFunc *cb, void *opaque);
    BlockAIOCB *(*bdrv_aio_pwritev)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    YOVAIOVector *yiov, BdrvRequestFlags flags,
                                    BlockCompletionFunc *cb, void *opaque);
    BlockAIOCB *(*bdrv_aio_flush)(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque);
    int (*bdrv_co_readv)(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                         YOVAIOVector *yiov);
    int (*bdrv_co_preadv)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, BdrvRequestFlags flags);
    int (*bdrv_co_preadv_part)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags);
    int (*bdrv_co_writev)(BlockDriverState *bs, int64_t sector_num, int nb_sectors,
                          YOVAIOVector *yiov, BdrvRequestFlags flags);
    int (*bdrv_co_pwritev)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                           YOVAIOVector *yiov, BdrvRequestFlags flags);
    int (*bdrv_co_pwritev_part)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags);
    int (*bdrv_co_pwrite_zeroes)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 BdrvRequestFlags flags);
    int (*bdrv_co_pdiscard)(BlockDriverState *bs, int64_t offset, int64_t bytes);
    int (*bdrv_co_copy_range_from)(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                   BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                   BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
    int (*bdrv_co_copy_range_to)(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                 BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                 BdrvRequestFlags read_flags, BdrvRequestFlags write_flags);
    int (*bdrv_co_block_status)(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                int64_t bytes, int64_t *pnum, int64_t *map,
                                BlockDriverState **file);
    int (*bdrv_co_preadv_snapshot)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   YOVAIOVector *yiov, size_t yiov_offset);
    int (*bdrv_co_snapshot_block_status)(BlockDriverState *bs, unsigned int mode,
                                         int64_t offset, int64_t bytes, int64_t *pnum,
                                         int64_t *map, BlockDriverState **file);
    int (*bdrv_co_pdiscard_snapshot)(BlockDriverState *bs, int64_t offset, int64_t bytes);
    void (*bdrv_co_invalidate_cache)(BlockDriverState *bs, Error **errp);
    int (*bdrv_co_flush)(BlockDriverState *bs);
    int (*bdrv_co_delete_file)(BlockDriverState *bs, Error **errp);
    int (*bdrv_co_flush_to_disk)(BlockDriverState *bs);
    int (*bdrv_co_flush_to_os)(BlockDriverState *bs);
    int (*bdrv_co_truncate)(BlockDriverState *bs, int64_t offset, bool exact,
                            PreallocMode prealloc, BdrvRequestFlags flags, Error **errp);
    int64_t (*bdrv_co_getlength)(BlockDriverState *bs);
    int64_t (*bdrv_co_get_allocated_file_size)(BlockDriverState *bs);
    BlockMeasureInfo *(*bdrv_measure)(YovaOpts *opts, BlockDriverState *in_bs, Error **errp);
    int (*bdrv_co_pwritev_compressed)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      YOVAIOVector *yiov);
    int (*bdrv_co_pwritev_compressed_part)(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                           YOVAIOVector *yiov, size_t yiov_offset);
    int (*bdrv_co_get_info)(BlockDriverState *bs, BlockDriverInfo *bdi);
    ImageInfoSpecific *(*bdrv_get_specific_info)(BlockDriverState *bs, Error **errp);
    BlockStatsSpecific *(*bdrv_get_specific_stats)(BlockDriverState *bs);
    int (*bdrv_co_save_vmstate)(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos);
    int (*bdrv_co_load_vmstate)(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos);
    int (*bdrv_co_zone_report)(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                               BlockZoneDescriptor *zones);
    int (*bdrv_co_zone_mgmt)(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len);
    int (*bdrv_co_zone_append)(BlockDriverState *bs, int64_t *offset, YOVAIOVector *yiov,
                               BdrvRequestFlags flags);
    bool (*bdrv_co_is_inserted)(BlockDriverState *bs);
    void (*bdrv_co_eject)(BlockDriverState *bs, bool eject_flag);
    void (*bdrv_co_lock_medium)(BlockDriverState *bs, bool locked);
    BlockAIOCB *(*bdrv_aio_ioctl)(BlockDriverState *bs, unsigned long int req, void *buf,
                                  BlockCompletionFunc *cb, void *opaque);
    int (*bdrv_co_ioctl)(BlockDriverState *bs, unsigned long int req, void *buf);
    int (*bdrv_co_check)(BlockDriverState *bs, BdrvCheckResult *result, BdrvCheckMode fix);
    void (*bdrv_co_debug_event)(BlockDriverState *bs, BlkdebugEvent event);
    bool (*bdrv_supports_persistent_dirty_bitmap)(BlockDriverState *bs);
    bool (*bdrv_co_can_store_new_dirty_bitmap)(BlockDriverState *bs, const char *name,
                                               uint32_t granularity, Error **errp);
    int (*bdrv_co_remove_persistent_dirty_bitmap)(BlockDriverState *bs, const char *name,
                                                  Error **errp);
};

/* ---- Reopen queue ---- */

/* A node's pending reopen, passed to every reopen slot of its driver. */
struct BDRVReopenState {
    BlockDriverState *bs;
    int flags; /* open flags after the reopen */
    BlockdevDetectZeroesOptions detect_zeroes;
    bool backing_missing; /* neither "backing" nor "backing.driver" given */
    bool migration_ignore_bitmaps;
    /* The backing and file nodes before a switch the reopen makes, or none. */
    BlockDriverState *old_backing_bs;
    BlockDriverState *old_file_bs;
    YDict *options;          /* the complete new options, child subtrees removed */
    YDict *explicit_options; /* the part of options given explicitly */
    void *opaque;            /* the driver's, from prepare to commit or abort */
};

typedef struct BlockReopenQueueEntry {
    bool prepared;
    BDRVReopenState state;
    YTAILQ_ENTRY(BlockReopenQueueEntry) entry;
} BlockReopenQueueEntry;

struct BlockReopenQueue {
    YTAILQ_HEAD(, BlockReopenQueueEntry) entries;
};

/* ---- Edges and the operations of a kind of parent ---- */

struct BdrvChildClass {
    bool stay_at_node;
    bool parent_is_bds; /* opaque is the parent node */

    void (*inherit_options)(BdrvChildRole role, bool parent_is_format, int *child_flags,
                            YDict *child_options, int parent_flags, YDict *parent_options);
    void (*change_media)(BdrvChild *child, bool load);
    char *(*get_parent_desc)(BdrvChild *child); /* required */
    void (*activate)(BdrvChild *child, Error **errp);
    int (*inactivate)(BdrvChild *child); /* non-zero refuses */
    void (*attach)(BdrvChild *child);
    void (*detach)(BdrvChild *child);
    void (*drained_begin)(BdrvChild *child);
    void (*drained_end)(BdrvChild *child);
    bool (*drained_poll)(BdrvChild *child);
    int (*update_filename)(BdrvChild *child, BlockDriverState *new_base, const char *filename,
                           bool backing_mask_protocol, Error **errp);
    bool (*change_aio_ctx)(BdrvChild *child, AioContext *ctx, GHashTable *visited,
                           Transaction *tran, Error **errp);
    void (*resize)(BdrvChild *child);
    const char *(*get_name)(BdrvChild *child);
    AioContext *(*get_parent_aio_context)(BdrvChild *child); /* required */
};

/* The child class of edges whose parent is a node. */
extern const BdrvChildClass child_of_bds;

/* An edge from a parent to a child node, owned by its parent. */
struct BdrvChild {
    BlockDriverState *bs; /* none while unlinked */
    char *name;
    const BdrvChildClass *klass;
    BdrvChildRole role;
    void *opaque;         /* the parent */
    uint64_t perm;        /* what the parent holds on bs */
    uint64_t shared_perm; /* what it lets other parents hold */
    bool frozen;
    bool quiesced_parent;
    YLIST_ENTRY(BdrvChild) next;        /* in the parent's children */
    YLIST_ENTRY(BdrvChild) next_parent; /* in bs's parents */
};

/* ---- Nodes ---- */

/* Zone models of a device. */
enum : int32_t {
    BLK_Z_NONE = 0,
    BLK_Z_HM = 1, /* host-managed: writes must follow each zone's write pointer */
    BLK_Z_HA = 2, /* host-aware */
};

/* I/O limits of a node; every length in bytes, 0 meaning "no limit" or "none". */
typedef struct BlockLimits {
    uint32_t request_alignment;
    int64_t max_pdiscard;
    uint32_t pdiscard_alignment;
    int64_t max_pwrite_zeroes;
    uint32_t write_zeroes_alignment;
    uint32_t opt_transfer;
    uint32_t max_transfer;
    uint64_t max_hw_transfer;
    int max_hw_iov;
    size_t min_mem_alignment;
    size_t opt_mem_alignment;
    int max_iov;
    bool variable_length;
    /* Zones: model (0 = not zoned), geometry and limits of a zoned device. */
    int32_t zoned;
    uint32_t zone_size;
    uint32_t nr_zones;
    uint32_t max_append_sectors;
    int64_t write_granularity;
    uint32_t max_open_zones;
    uint32_t max_active_zones;
} BlockLimits;

/* Context attach/detach notifiers of a node. */
typedef struct BdrvAioNotifier {
    void (*attached_aio_context)(AioContext *new_context, void *opaque);
    void (*detach_aio_context)(void *opaque);
    void *opaque;
    bool deleted;
    YLIST_ENTRY(BdrvAioNotifier) list;
} BdrvAioNotifier;

/* The block-status cache record, replaced under RCU: [data_start, data_end) holds data. */
typedef struct BdrvBlockStatusCache {
    struct rcu_head rcu;
    bool valid;
    int64_t data_start;
    int64_t data_end;
} BdrvBlockStatusCache;

struct BlockDriverState {
    int open_flags;
    bool encrypted;
    bool sg; /* SCSI generic device */
    bool probed;
    bool force_share;
    bool implicit;

    BlockDriver *drv; /* none while closed */
    void *opaque;     /* the driver's instance_size bytes */
    /*
     * Left by a driver that takes itself off a live node (metadata it can
     * no longer trust): the close runs it, once the node is drained, in
     * place of the driver's close, to release what opaque holds without
     * writing to the image.
     */
    void (*lost_driver_release)(BlockDriverState *bs);

    AioContext *aio_context;
    YLIST_HEAD(, BdrvAioNotifier) aio_notifiers;
    bool walking_aio_notifiers;

    char filename[BDRV_PATH_MAX];
    char *full_json_filename; /* when the pseudo-filename does not fit */
    char backing_file[BDRV_PATH_MAX];
    char auto_backing_file[BDRV_PATH_MAX];
    char backing_format[BDRV_FORMAT_NAME_MAX];

    YDict *full_open_options;
    char exact_filename[BDRV_PATH_MAX];

    BlockLimits bl;

    unsigned int supported_read_flags;
    unsigned int supported_write_flags;
    unsigned int supported_zero_flags;
    unsigned int supported_truncate_flags;

    char node_name[BDRV_NODE_NAME_MAX];       /* empty when unnamed */
    YTAILQ_ENTRY(BlockDriverState) node_list; /* in the named-node list */
    YTAILQ_ENTRY(BlockDriverState) bs_list;   /* in all_bdrv_states */

    int refcnt;

    YLIST_HEAD(, BdrvOpBlocker) op_blockers[BLOCK_OP_TYPE_MAX];

    BlockDriverState *inherits_from;
    YLIST_HEAD(, BdrvChild) children; /* newest first */
    BdrvChild *backing;
    BdrvChild *file;
    YLIST_HEAD(, BdrvChild) parents; /* newest first */

    YDict *options;
    YDict *explicit_options;

    BlockdevDetectZeroesOptions detect_zeroes;
    Error *backing_blocker;

    int64_t total_sectors;
    uint64_t write_threshold_offset;

    YovaMutex dirty_bitmap_mutex;
    YLIST_HEAD(, BdrvDirtyBitmap) dirty_bitmaps;

    /* Atomic (std::atomic_ref), changed by the request path from any thread. */
    uint64_t wr_highest_offset; /* maximum */
    int copy_on_read;
    unsigned int in_flight;
    unsigned int serialising_in_flight;
    int quiesce_counter; /* main thread only */
    unsigned int write_gen;

    YovaMutex reqs_lock; /* guards tracked_requests and the flush state */
    YLIST_HEAD(, BdrvTrackedRequest) tracked_requests;

    CoQueue flush_queue;
    bool active_flush_req;
    unsigned int flushed_gen;
    unsigned int fua_writes; /* atomic: forced-unit-access writes in the driver */

    bool never_freeze;

    CoMutex bsc_modify_lock;
    BdrvBlockStatusCache *block_status_cache;

    BlockZoneWps *wps;

    VmstateSaveState *vmstate_save_task;
    VmstateLoadState *vmstate_load_task;

    unsigned int cor_requests; /* atomic */
    Job *cor_requests_job;
    bool cor_requests_tracking;

    bool migration_ignore_bitmaps;
};

/* ---- Driver registry (main thread) ---- */

void bdrv_register(BlockDriver *bdrv);
void bdrv_init(void);
void bdrv_init_with_whitelist(void);
BlockDriver *bdrv_find_format(const char *format_name);
BlockDriver *bdrv_find_protocol(const char *filename, bool allow_protocol_prefix, Error **errp);
BlockDriver *bdrv_probe_all(const uint8_t *buf, int buf_size, const char *filename);
int bdrv_is_whitelisted(BlockDriver *drv, bool read_only);
bool bdrv_format_is_whitelisted(const char *format_name, bool read_only);
bool bdrv_uses_whitelist(void);
void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque,
                         bool read_only);
const char *bdrv_get_format_name(BlockDriverState *bs);

/*
 * The host-file protocol driver (what protocol lookup falls back to) and the
 * raw format driver (what probing an empty, medium-less or SCSI generic file
 * gives). The raw driver is null until it is linked in.
 */
BlockDriver *bdrv_get_file_driver(void);
BlockDriver *bdrv_get_raw_driver(void);

/* ---- Node helpers ---- */

int bdrv_co_refresh_total_sectors(BlockDriverState *bs, int64_t hint);
int bdrv_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz);
int bdrv_probe_geometry(BlockDriverState *bs, HDGeometry *geo);
bool bdrv_is_sg(BlockDriverState *bs);
bool bdrv_is_read_only(BlockDriverState *bs);
/* bs may be null. */
size_t bdrv_opt_mem_align(BlockDriverState *bs);
size_t bdrv_min_mem_align(BlockDriverState *bs);
/* Graph read lock held. */
int bdrv_apply_auto_read_only(BlockDriverState *bs, const char *errmsg, Error **errp);

/* ---- Node queries (coroutines: graph read lock held) ---- */

/* Size in sectors, read again from the driver for a node of variable size. */
int64_t bdrv_co_nb_sectors(BlockDriverState *bs);
/* The same outside coroutines. */
int64_t bdrv_nb_sectors(BlockDriverState *bs);
/* Size in bytes, or a negative errno. */
int64_t bdrv_co_getlength(BlockDriverState *bs);
/* Host bytes the node uses, summed over its data children when the driver cannot tell. */
int64_t bdrv_co_get_allocated_file_size(BlockDriverState *bs);
/* Fills bdi from the driver (a filter answers for its filtered child). */
int bdrv_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi);
/* The driver's format-specific information; null when it has none (or failed, with errp). */
ImageInfoSpecific *bdrv_get_specific_info(BlockDriverState *bs, Error **errp);
/* Tells the driver of an event for error injection; bs may be null. */
void bdrv_co_debug_event(BlockDriverState *bs, BlkdebugEvent event);
/* Whether the node has a medium; without a driver slot, whether every child has one. */
bool bdrv_co_is_inserted(BlockDriverState *bs);
/* The driver's medium slots; nothing without a driver or slot. */
void bdrv_co_eject(BlockDriverState *bs, bool eject_flag);
void bdrv_co_lock_medium(BlockDriverState *bs, bool locked);
/* Whether new images read as zeroes (main thread); the _1 form is a slot that always says so. */
int bdrv_has_zero_init(BlockDriverState *bs);
int bdrv_has_zero_init_1(BlockDriverState *bs);

/* Node by backend name first (whose root it is, or none: no medium), then by node name. */
BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp);

/*
 * Error-injection calls (main thread): the first node down primary
 * children that has the slot answers, or -ENOTSUP (false).
 */
int bdrv_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag);
int bdrv_debug_remove_breakpoint(BlockDriverState *bs, const char *tag);
int bdrv_debug_resume(BlockDriverState *bs, const char *tag);
bool bdrv_debug_is_suspended(BlockDriverState *bs, const char *tag);

/*
 * The block-status cache: whether offset lies in the cached data range
 * (pnum: the bytes from offset to its end), dropping it when a range
 * overlaps it (any thread, no lock), and replacing it (in a coroutine).
 */
bool bdrv_bsc_is_data(BlockDriverState *bs, int64_t offset, int64_t *pnum);
void bdrv_bsc_invalidate_range(BlockDriverState *bs, int64_t offset, int64_t bytes);
void bdrv_bsc_fill(BlockDriverState *bs, int64_t offset, int64_t bytes);

/*
 * The node of bs's backing chain that name (a file name as the images
 * record it, relative to the image that names it, or absolute) stands for;
 * none when no image of the chain names it. Main thread.
 */
BlockDriverState *bdrv_find_backing_image(BlockDriverState *bs, const char *name);

/* The graph of backends and named nodes with their edges, for debugging (main thread). */
XDbgBlockGraph *bdrv_get_xdbg_block_graph(Error **errp);

/* ---- Backing chains (bs may be null; null when there is no such node) ---- */

/* The backing edge of a node that is no filter (it has the COW role). */
BdrvChild *bdrv_cow_child(BlockDriverState *bs);
BlockDriverState *bdrv_cow_bs(BlockDriverState *bs);
BlockDriverState *bdrv_filter_bs(BlockDriverState *bs);
/* The filtered child, else the COW child. */
BdrvChild *bdrv_filter_or_cow_child(BlockDriverState *bs);
BlockDriverState *bdrv_filter_or_cow_bs(BlockDriverState *bs);
/* Follows filtered children down; with stop_on_explicit_filter only through implicit nodes. */
BlockDriverState *bdrv_do_skip_filters(BlockDriverState *bs, bool stop_on_explicit_filter);
BlockDriverState *bdrv_skip_filters(BlockDriverState *bs);
BlockDriverState *bdrv_skip_implicit_filters(BlockDriverState *bs);
/* The next image of the chain below bs, filters skipped on both sides. */
BlockDriverState *bdrv_backing_chain_next(BlockDriverState *bs);
/* The node of active's chain whose next image is bs (filters skipped). */
BlockDriverState *bdrv_find_overlay(BlockDriverState *active, BlockDriverState *bs);
/* The last image of the chain. */
BlockDriverState *bdrv_find_base(BlockDriverState *bs);
/* Whether base lies on the filter-or-COW chain from top; never for a null base. */
bool bdrv_chain_contains(BlockDriverState *top, BlockDriverState *base);

/* ---- File names (results are new strings the caller frees) ---- */

bool path_has_protocol(const char *path);
bool path_is_absolute(const char *path);
char *path_combine(const char *base_path, const char *filename);
void bdrv_parse_filename_strip_prefix(const char *filename, const char *prefix, YDict *options);
char *bdrv_get_full_backing_filename_from_filename(const char *backed, const char *backing,
                                                   Error **errp);
char *bdrv_make_absolute_filename(BlockDriverState *relative_to, const char *filename,
                                  Error **errp);
char *bdrv_get_full_backing_filename(BlockDriverState *bs, Error **errp);
char *bdrv_dirname(BlockDriverState *bs, Error **errp);

/* ---- Option parsers: 0, or -1 for an unknown string ---- */

int bdrv_parse_aio(const char *mode, int *flags);
int bdrv_parse_discard_flags(const char *mode, int *flags);
int bdrv_parse_cache_mode(const char *mode, int *flags, bool *writethrough);

/* ---- Nodes and references (main thread) ---- */

BlockDriverState *bdrv_new(void);
void bdrv_ref(BlockDriverState *bs);
/* Null does nothing; the last reference closes and frees the node. */
void bdrv_unref(BlockDriverState *bs);
/* Drops the reference from a bottom half of the main context. */
void bdrv_schedule_unref(BlockDriverState *bs);
int bdrv_make_empty(BdrvChild *c, Error **errp);

BdrvChild *bdrv_find_child(BlockDriverState *parent_bs, const char *child_name);
BdrvChild *bdrv_filter_child(BlockDriverState *bs);
BdrvChild *bdrv_primary_child(BlockDriverState *bs);
bool bdrv_recurse_has_child(BlockDriverState *bs, BlockDriverState *child);

/* bs may be null: the main context. Any thread. */
AioContext *bdrv_get_aio_context(BlockDriverState *bs);
AioContext *bdrv_child_get_parent_aio_context(BdrvChild *c);

/* Options and flags of a child of the given role (inherit_options of child_of_bds). */
void bdrv_inherited_options(BdrvChildRole role, bool parent_is_format, int *child_flags,
                            YDict *child_options, int parent_flags, YDict *parent_options);

/* ---- Attaching and detaching edges (main thread, graph write lock held) ---- */

/*
 * A new edge of child_class from opaque (a parent that is no node) to
 * child_bs with the given masks, then a permission refresh of child_bs.
 * The caller's reference to child_bs passes to the edge on success and is
 * dropped (from a bottom half) on failure. The edge, or none.
 */
BdrvChild *bdrv_root_attach_child(BlockDriverState *child_bs, const char *child_name,
                                  const BdrvChildClass *child_class, BdrvChildRole child_role,
                                  uint64_t perm, uint64_t shared_perm, void *opaque,
                                  Error **errp);
/*
 * A new edge from parent_bs to child_bs with the masks parent_bs's driver
 * gives, then a permission refresh of parent_bs. The caller's reference
 * to child_bs is consumed as by bdrv_root_attach_child.
 */
BdrvChild *bdrv_attach_child(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                             const char *child_name, const BdrvChildClass *child_class,
                             BdrvChildRole child_role, Error **errp);
/*
 * The same inside the caller's transaction, without permission refresh;
 * the edge takes a reference of its own. A cycle or an inactive child
 * under an active parent is refused. The parent must have a driver.
 */
BdrvChild *bdrv_attach_child_noperm(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                                    const char *child_name, const BdrvChildClass *child_class,
                                    BdrvChildRole child_role, Transaction *tran, Error **errp);
/*
 * Creates the edge with the given masks and links it to child_bs, first
 * bringing parent and child into one AioContext (moving the child, or
 * else asking child_class to move the parent). The abort unlinks and
 * frees the edge and moves both back.
 */
BdrvChild *bdrv_attach_child_common(BlockDriverState *child_bs, const char *child_name,
                                    const BdrvChildClass *child_class, BdrvChildRole child_role,
                                    uint64_t perm, uint64_t shared_perm, void *opaque,
                                    Transaction *tran, Error **errp);

/*
 * Unlinks and frees the edge; its former node gets its permissions
 * refreshed and is moved back to the main context (both ignoring
 * failure), and loses the edge's reference from a bottom half.
 */
void bdrv_root_unref_child(BdrvChild *child);
/* The same for an edge of parent, after clearing inherits_from links through it. None: nothing. */
void bdrv_unref_child(BlockDriverState *parent, BdrvChild *child);

/*
 * Points the edge at new_bs (none unlinks it). Linking needs the parent
 * quiesced through the edge; the parent stays quiesced only while the new
 * node is drained. Graph write lock held.
 */
void bdrv_replace_child_noperm(BdrvChild *child, BlockDriverState *new_bs);
/*
 * Unlinks the edge (whose parent is quiesced through it) as an action of
 * tran: the commit frees the edge and drops its node's reference from a
 * bottom half, the abort relinks it. None does nothing. Graph write lock held.
 */
void bdrv_remove_child(BdrvChild *child, Transaction *tran);
/* Frees an unlinked edge. */
void bdrv_child_free(BdrvChild *child);

/*
 * Makes child_bs (none: nothing) parent_bs's backing or file child inside
 * tran, removing the old one, which must be drained and not frozen; the
 * child inherits from parent_bs when parent_bs was reached through its
 * inherits_from links. The parent's limits are refreshed; permissions are
 * not. 0 or a negative errno. Graph write lock held.
 */
int bdrv_set_file_or_backing_noperm(BlockDriverState *parent_bs, BlockDriverState *child_bs,
                                    bool is_backing, Transaction *tran, Error **errp);
/*
 * Replaces bs's backing child by backing_hd (none removes it) and
 * refreshes bs's permissions, all or nothing. bs and its current backing
 * node must be drained; the caller keeps its reference to backing_hd.
 * Graph write lock held.
 */
int bdrv_set_backing_hd(BlockDriverState *bs, BlockDriverState *backing_hd, Error **errp);

/* Further children of drivers that take any number (quorum-like); main thread. */
void bdrv_add_child(BlockDriverState *parent_bs, BlockDriverState *child_bs, Error **errp);
void bdrv_del_child(BlockDriverState *parent_bs, BdrvChild *child, Error **errp);

/* ---- Moving nodes between AioContexts (main thread) ---- */

/*
 * Moves bs and everything connected to it to ctx, leaving the parent of
 * ignore_child (may be none) alone: 0, or -EPERM with nothing moved when
 * a parent refuses. Drains all nodes for the move.
 */
int bdrv_try_change_aio_context(BlockDriverState *bs, AioContext *ctx, BdrvChild *ignore_child,
                                Error **errp);
/* The same with the graph write lock held and the nodes drained by the caller. */
int bdrv_try_change_aio_context_locked(BlockDriverState *bs, AioContext *ctx,
                                       BdrvChild *ignore_child, Error **errp);
/*
 * Records in tran the move of bs (which must be drained) and of every
 * parent and child not yet in visited (a set of edges, which it extends).
 * False with an error when a parent cannot move; then tran must be aborted.
 */
bool bdrv_change_aio_context(BlockDriverState *bs, AioContext *ctx, GHashTable *visited,
                             Transaction *tran, Error **errp);
/* The recursion step through a child edge, for child classes; a visited edge is true. */
bool bdrv_child_change_aio_context(BdrvChild *c, AioContext *ctx, GHashTable *visited,
                                   Transaction *tran, Error **errp);

/*
 * Callbacks run when bs leaves its context (detach) and when it has
 * joined the new one (attached). Removing a pair that was never added is
 * a programming error; one removed from inside a callback is not called
 * again.
 */
void bdrv_add_aio_context_notifier(BlockDriverState *bs,
                                   void (*attached_aio_context)(AioContext *, void *),
                                   void (*detach_aio_context)(void *), void *opaque);
void bdrv_remove_aio_context_notifier(BlockDriverState *bs,
                                      void (*attached_aio_context)(AioContext *, void *),
                                      void (*detach_aio_context)(void *), void *opaque);

/* Recomputes the node's file names from the tree below it. Main thread. */
void bdrv_refresh_filename(BlockDriverState *bs);

/* ---- Opening nodes (main thread, outside coroutines) ---- */

/*
 * A new node opened with drv alone (no probing, no file child), named
 * node_name (none: a generated name), with options (taken over; none:
 * empty) completed from flags. None with the reason; nothing is left behind.
 */
BlockDriverState *bdrv_new_open_driver_opts(BlockDriver *drv, const char *node_name,
                                            YDict *options, int flags, Error **errp);
BlockDriverState *bdrv_new_open_driver(BlockDriver *drv, const char *node_name, int flags,
                                       Error **errp);
/* Tells every parent that bs's medium was loaded (or removed). */
void bdrv_parent_cb_change_media(BlockDriverState *bs, bool load);
/*
 * Opens a node (a tree of nodes) from a file name ("json:" names
 * included), or returns another reference to the node named reference,
 * with options (flat, taken over; none: empty) and flags. In snapshot
 * mode the caller gets the overlay. None with the reason, leaving no
 * node, edge or name behind.
 */
BlockDriverState *bdrv_open(const char *filename, const char *reference, YDict *options,
                            int flags, Error **errp);
/* A node from a reference or an inline definition (whose omitted cache and read-only options are off). */
BlockDriverState *bdrv_open_blockdev_ref(BlockdevRef *ref, Error **errp);
/*
 * The child node of parent that options describe under bdref_key ("key"
 * as a reference, "key.*" as its options; both are taken out of options),
 * or filename; none when nothing describes it (an error unless allow_none).
 */
BlockDriverState *bdrv_open_child_bs(const char *filename, YDict *options,
                                     const char *bdref_key, BlockDriverState *parent,
                                     const BdrvChildClass *child_class,
                                     BdrvChildRole child_role, bool allow_none,
                                     bool parse_filename, Error **errp);
/* The same, attached to parent as the edge bdref_key; file names are not parsed. */
BdrvChild *bdrv_open_child(const char *filename, YDict *options, const char *bdref_key,
                           BlockDriverState *parent, const BdrvChildClass *child_class,
                           BdrvChildRole child_role, bool allow_none, Error **errp);
/* The file child a format or filter driver's open requires: 0 or -EINVAL. */
int bdrv_open_file_child(const char *filename, YDict *options, const char *bdref_key,
                         BlockDriverState *parent, Error **errp);
/*
 * Opens and attaches bs's backing node from parent_options (under
 * bdref_key) or from the backing file the image names; 0 when there is
 * none to open or bs has one already.
 */
int bdrv_open_backing_file(BlockDriverState *bs, YDict *parent_options, const char *bdref_key,
                           Error **errp);

/* ---- Names, flags and the node lists (main thread) ---- */

BlockDriverState *bdrv_find_node(const char *node_name);
BlockDriverState *bdrv_next_node(BlockDriverState *bs);
BlockDriverState *bdrv_next_all_states(BlockDriverState *bs);
const char *bdrv_get_node_name(const BlockDriverState *bs);
const char *bdrv_get_parent_name(const BlockDriverState *bs);
const char *bdrv_get_device_name(const BlockDriverState *bs);
const char *bdrv_get_device_or_node_name(const BlockDriverState *bs);
int bdrv_get_flags(BlockDriverState *bs);
bool bdrv_is_inactive(BlockDriverState *bs);

/* ---- Operation blockers (main thread) ---- */

bool bdrv_op_is_blocked(BlockDriverState *bs, BlockOpType op, Error **errp);
void bdrv_op_block(BlockDriverState *bs, BlockOpType op, Error *reason);
void bdrv_op_unblock(BlockDriverState *bs, BlockOpType op, Error *reason);
void bdrv_op_block_all(BlockDriverState *bs, Error *reason);
void bdrv_op_unblock_all(BlockDriverState *bs, Error *reason);
bool bdrv_op_blocker_is_empty(BlockDriverState *bs);

#endif
