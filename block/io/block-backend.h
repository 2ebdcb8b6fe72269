/*
 * Block backends: the handles through which a user of the block layer (a
 * device model, a job, an image tool) reaches a graph of block nodes. A
 * backend holds one edge, "root", to the top node of that graph, and what a
 * front-end needs around it: the permissions it takes on the node, an
 * attached device with its callbacks, the I/O statistics, error policies
 * with an I/O status, and the holding back of requests while drained.
 *
 * Threads: unless marked "any thread", a function runs in the main loop and
 * asserts it. The lists of all and of named backends are touched only there
 * and need no lock. in_flight, quiesce_counter and start_request_count are
 * atomic because request coroutines in the backend's context change them
 * while the main loop waits on them; queued_requests_lock guards the queue
 * of requests held back while the backend is quiesced.
 */
#ifndef BLOCK_BLOCK_BACKEND_H
#define BLOCK_BLOCK_BACKEND_H

#include <stdbool.h>
#include <stdint.h>

#include "block/graph/block.h"
#include "block/graph/permission.h"
#include "block/io/accounting.h"
#include "block/io/throttle-groups.h"
#include "util/async/coroutine.h"
#include "util/notify.h"
#include "util/queue.h"
#include "util/thread.h"
#include "yom/object.h"

typedef struct BlockBackend BlockBackend;

/* A device model attached to a backend; the backend reads only its id and its canonical path. */
typedef struct DeviceState {
    Object parent_obj;
    char *id; /* may be null */
} DeviceState;

/* A legacy drive description; its option set goes with it. */
typedef struct DriveInfo {
    YovaOpts *opts;
    int type; /* interface type: IF_PFLASH and others */
} DriveInfo;

/* The interface type of a flash drive, whose node never stores machine state. */
#define IF_PFLASH 4

/* The callbacks of an attached device; every slot may be empty and takes dev_opaque first. */
typedef struct BlockDevOps {
    void (*change_media_cb)(void *opaque, bool load, Error **errp);
    void (*eject_request_cb)(void *opaque, bool force);
    bool (*is_medium_locked)(void *opaque);
    void (*drained_begin)(void *opaque); /* the backend's first drained section begins */
    void (*drained_end)(void *opaque);   /* its last drained section ends */
    bool (*drained_poll)(void *opaque);  /* true while the device still has requests */
    bool (*is_tray_open)(void *opaque);
    void (*resize_cb)(void *opaque);
} BlockDevOps;

typedef struct BlockBackendPublic {
    ThrottleGroupMember
        throttle_group_member; /* I/O limits active while its throttle_state is set */
} BlockBackendPublic;

/* What survives of the last root node while none is attached. */
typedef struct BlockBackendRootState {
    int open_flags;
    BlockdevDetectZeroesOptions detect_zeroes;
} BlockBackendRootState;

typedef struct BlockBackendAioNotifier {
    void (*attached_aio_context)(AioContext *new_context, void *opaque);
    void (*detach_aio_context)(void *opaque);
    void *opaque;
    YLIST_ENTRY(BlockBackendAioNotifier) list;
} BlockBackendAioNotifier;

struct BlockBackend {
    char *name; /* set only by monitor_add_blk */
    int refcnt;
    BdrvChild *root;
    AioContext *ctx;
    DriveInfo *legacy_dinfo;
    YTAILQ_ENTRY(BlockBackend) link;         /* in the list of all backends */
    YTAILQ_ENTRY(BlockBackend) monitor_link; /* in the list of named backends */
    BlockBackendPublic y_public;             /* "public", escaped like schema fields */
    DeviceState *dev;
    const BlockDevOps *dev_ops;
    void *dev_opaque;
    BlockBackendRootState root_state;
    bool enable_write_cache;
    BlockAcctStats stats;
    BlockdevOnError on_read_error, on_write_error;
    bool iostatus_enabled;
    BlockDeviceIoStatus iostatus;
    uint64_t perm;        /* what the backend asks of its root node */
    uint64_t shared_perm; /* what it lets other parents do */
    bool disable_perm;    /* the masks are recorded but not applied (inactive) */
    bool allow_aio_context_change;
    bool allow_write_beyond_eof;
    NotifierList remove_bs_notifiers, insert_bs_notifiers;
    YLIST_HEAD(, BlockBackendAioNotifier) aio_notifiers;
    int quiesce_counter; /* drained sections on the root edge; atomic */
    YovaMutex queued_requests_lock;
    CoQueue queued_requests;      /* requests held back while quiesced */
    bool disable_request_queuing; /* set from any thread; atomic */
    int start_request_count;      /* started by blk_co_start_request, not yet ended; atomic */
    bool force_allow_inactivate;
    unsigned int in_flight; /* requests in flight through the backend; atomic */
};

/* The walk of top-level nodes: backend roots first, then monitor-owned nodes. */
typedef enum BdrvNextPhase {
    BDRV_NEXT_BACKEND_ROOTS = 0,
    BDRV_NEXT_MONITOR_OWNED = 1,
} BdrvNextPhase;

typedef struct BdrvNextIterator {
    BdrvNextPhase phase;
    BlockBackend *blk;    /* referenced */
    BlockDriverState *bs; /* referenced */
} BdrvNextIterator;

typedef bool BlkMatchFunc(BlockBackend *blk, void *opaque);

/* ---- Lifecycle and lookup ---- */

BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm);
/* A backend in bs's context with bs attached; null with the reason, leaving no backend. */
BlockBackend *blk_new_with_bs(BlockDriverState *bs, uint64_t perm, uint64_t shared_perm,
                              Error **errp);
/*
 * A backend over the node bdrv_open makes of filename, reference, options
 * (taken over) and flags, holding what the flags ask for (reads, writes,
 * resizing) and sharing all but writes with BDRV_O_EXCLUSIVE; null with the
 * reason, leaving no backend or node.
 */
BlockBackend *blk_new_open(const char *filename, const char *reference, YDict *options,
                           int flags, Error **errp);
void blk_ref(BlockBackend *blk);
/* Null is ignored; the last reference deletes the backend. */
void blk_unref(BlockBackend *blk);
/* 0 for null. */
int blk_get_refcnt(BlockBackend *blk);
/* The next of all backends in creation order; the first for null. */
BlockBackend *blk_all_next(BlockBackend *blk);
/* The next named backend in naming order; the first for null. */
BlockBackend *blk_next(BlockBackend *blk);
/* Drains the root node and waits until no request is in flight through the backend. */
void blk_drain(BlockBackend *blk);
/* Drains every node and waits until no backend has a request in flight. */
void blk_drain_all(void);

/*
 * Attaches bs as the root node: 0, or -EPERM with the reason and the
 * backend left without root. An inactive node under a backend that may be
 * inactivated is attached without permissions, which are applied once it
 * is activated.
 */
int blk_insert_bs(BlockBackend *blk, BlockDriverState *bs, Error **errp);
/* Detaches the root node, saving its open flags and detect-zeroes setting first. */
void blk_remove_bs(BlockBackend *blk);
/* blk_remove_bs on every backend with a root, in creation order. */
void blk_remove_all_bs(void);
/*
 * Points the root edge at new_bs: 0, or a negative errno with the old root
 * kept when the new permissions cannot be granted. Requests held back by a
 * drained section meanwhile go to new_bs.
 */
int blk_replace_bs(BlockBackend *blk, BlockDriverState *new_bs, Error **errp);

/* The root node, null without one. Any thread. */
BlockDriverState *blk_bs(BlockBackend *blk);
BdrvChild *blk_root(BlockBackend *blk);

/* Any thread. */
BlockAcctStats *blk_get_stats(BlockBackend *blk);
BlockBackend *blk_from_stats(BlockAcctStats *stats);
BlockBackendPublic *blk_get_public(BlockBackend *blk);

/* Top-level nodes: each backend root once, then the monitor-owned nodes; null at the end. */
BlockDriverState *bdrv_first(BdrvNextIterator *it);
BlockDriverState *bdrv_next(BdrvNextIterator *it);
/* Releases what an interrupted walk still holds. */
void bdrv_next_cleanup(BdrvNextIterator *it);

bool bdrv_has_blk(BlockDriverState *bs);
/* Whether a backend parent satisfies match (any backend for null). */
bool bdrv_has_matching_blk(BlockDriverState *bs, BlkMatchFunc *match, void *opaque);
/* Whether every parent is a backend (true without parents). */
bool bdrv_is_root_node(BlockDriverState *bs);

/* ---- Names ---- */

/* Names an unnamed backend; false with the reason, and nothing changed, on a bad name. */
bool monitor_add_blk(BlockBackend *blk, const char *name, Error **errp);
void monitor_remove_blk(BlockBackend *blk);
BlockBackend *blk_by_name(const char *name);
/* "" when unnamed. Any thread. */
const char *blk_name(const BlockBackend *blk);

DriveInfo *blk_set_legacy_dinfo(BlockBackend *blk, DriveInfo *dinfo);
DriveInfo *blk_legacy_dinfo(BlockBackend *blk);
/* The named backend holding dinfo; the process aborts when none does. */
BlockBackend *blk_by_legacy_dinfo(DriveInfo *dinfo);

/* ---- Permissions, activation, settings ---- */

int blk_set_perm(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp);
/* The same with the graph read lock held. */
int blk_set_perm_locked(BlockBackend *blk, uint64_t perm, uint64_t shared_perm, Error **errp);
void blk_get_perm(BlockBackend *blk, uint64_t *perm, uint64_t *shared_perm);
bool blk_is_writable(BlockBackend *blk); /* any thread */
bool blk_supports_write_perm(BlockBackend *blk);
bool blk_is_sg(BlockBackend *blk);
void blk_set_force_allow_inactivate(BlockBackend *blk);

/* Any thread. */
void blk_set_enable_write_cache(BlockBackend *blk, bool wce);
bool blk_enable_write_cache(BlockBackend *blk);
void blk_set_allow_write_beyond_eof(BlockBackend *blk, bool allow);
void blk_set_allow_aio_context_change(BlockBackend *blk, bool allow);
void blk_set_disable_request_queuing(BlockBackend *blk, bool disable);

bool blk_in_drain(BlockBackend *blk);
void blk_update_root_state(BlockBackend *blk);
BlockBackendRootState *blk_get_root_state(BlockBackend *blk);
int blk_get_open_flags_from_root_state(BlockBackend *blk);
bool blk_get_detect_zeroes_from_root_state(BlockBackend *blk);

/* ---- The attached device ---- */

/* 0, or -EBUSY when a device is attached already. */
int blk_attach_dev(BlockBackend *blk, DeviceState *dev);
void blk_detach_dev(BlockBackend *blk, DeviceState *dev);
DeviceState *blk_get_attached_dev(BlockBackend *blk);
BlockBackend *blk_by_dev(DeviceState *dev);
/* A new string: the id, else the canonical path, else "". Any thread. */
char *blk_get_attached_dev_id(BlockBackend *blk);
void blk_set_dev_ops(BlockBackend *blk, const BlockDevOps *ops, void *opaque);
void blk_dev_change_media_cb(BlockBackend *blk, bool load, Error **errp);
bool blk_dev_has_removable_media(BlockBackend *blk);
bool blk_dev_has_tray(BlockBackend *blk);     /* any thread */
bool blk_dev_is_tray_open(BlockBackend *blk); /* any thread */
bool blk_dev_is_medium_locked(BlockBackend *blk);
void blk_dev_eject_request(BlockBackend *blk, bool force);

/* ---- I/O status ---- */

void blk_iostatus_enable(BlockBackend *blk);
bool blk_iostatus_is_enabled(const BlockBackend *blk); /* any thread */
BlockDeviceIoStatus blk_iostatus(const BlockBackend *blk);
void blk_iostatus_reset(BlockBackend *blk);
/* Records the first error while the status is ok (error is an errno value). Any thread. */
void blk_iostatus_set_err(BlockBackend *blk, int error);

/* ---- Contexts and notifiers ---- */

/* The main context for null. Any thread. */
AioContext *blk_get_aio_context(BlockBackend *blk);
/*
 * Moves the backend to ctx, and its root node with everything connected
 * to it: 0, or a negative errno with nothing moved.
 */
int blk_set_aio_context(BlockBackend *blk, AioContext *ctx, Error **errp);
/* Callbacks run when the root node leaves its context and joins another; they follow the root. */
void blk_add_aio_context_notifier(BlockBackend *blk,
                                  void (*attached_aio_context)(AioContext *new_context,
                                                               void *opaque),
                                  void (*detach_aio_context)(void *opaque), void *opaque);
/* The process aborts when the three were never added. */
void blk_remove_aio_context_notifier(BlockBackend *blk,
                                     void (*attached_aio_context)(AioContext *, void *),
                                     void (*detach_aio_context)(void *), void *opaque);
/* Run with the backend before its root node is detached. */
void blk_add_remove_bs_notifier(BlockBackend *blk, Notifier *notify);

/* ---- Requests: counting and holding back while drained (the backend's context) ---- */

void blk_inc_in_flight(BlockBackend *blk);
void blk_dec_in_flight(BlockBackend *blk);
/*
 * Counts a request the caller issues later with BDRV_REQ_ALREADY_STARTED,
 * waiting first while the backend is quiesced. In a coroutine.
 */
void blk_co_start_request(BlockBackend *blk);
void blk_end_request(BlockBackend *blk);

/*
 * ---- Requests (coroutines of the backend's context) ----
 * Each returns 0 or more on success or a negative errno, and counts itself
 * in in_flight while it runs. Byte-range checks: a negative byte count or
 * offset, or a range past the end (unless writes beyond the end are
 * allowed), gives -EIO; no root node, no medium or an open tray gives
 * -ENOMEDIUM. Errors of the node layer come back unchanged.
 */

int blk_co_preadv_part(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                       size_t yiov_offset, BdrvRequestFlags flags);
int blk_co_preadv(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                  BdrvRequestFlags flags);
int blk_co_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf,
                 BdrvRequestFlags flags);
/* Writes carry BDRV_REQ_FORCE_UNIT_ACCESS while the write cache is off. */
int blk_co_pwritev_part(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags);
int blk_co_pwritev(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                   BdrvRequestFlags flags);
int blk_co_pwrite(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf,
                  BdrvRequestFlags flags);
int blk_co_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes,
                         BdrvRequestFlags flags);
int blk_co_pwrite_compressed(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf);
/* The flags only steer the wait while the backend is quiesced. Never throttled. */
int blk_co_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes, BdrvRequestFlags flags);
int blk_co_flush(BlockBackend *blk);
int blk_co_ioctl(BlockBackend *blk, unsigned long int req, void *buf);
int blk_co_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                       BlockZoneDescriptor *zones);
int blk_co_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len);
int blk_co_zone_append(BlockBackend *blk, int64_t *offset, YOVAIOVector *yiov,
                       BdrvRequestFlags flags);
/* Not counted in in_flight; without a medium "No medium inserted" and -ENOMEDIUM. */
int blk_co_truncate(BlockBackend *blk, int64_t offset, bool exact, PreallocMode prealloc,
                    BdrvRequestFlags flags, Error **errp);
int blk_co_copy_range(BlockBackend *blk_in, int64_t off_in, BlockBackend *blk_out,
                      int64_t off_out, int64_t bytes, BdrvRequestFlags read_flags,
                      BdrvRequestFlags write_flags);
int blk_co_block_status_above(BlockBackend *blk, BlockDriverState *base, int64_t offset,
                              int64_t bytes, int64_t *pnum, int64_t *map,
                              BlockDriverState **file);
int blk_co_is_allocated_above(BlockBackend *blk, BlockDriverState *base, bool include_base,
                              int64_t offset, int64_t bytes, int64_t *pnum);
/* Main loop. */
int blk_make_zero(BlockBackend *blk, BdrvRequestFlags flags);
int blk_make_empty(BlockBackend *blk, Error **errp);

/* ---- The medium ---- */

/* With the graph read lock held (the synchronous forms take it). */
bool blk_co_is_inserted(BlockBackend *blk);
/* Inserted, and the device's tray (if any) closed. */
bool blk_co_is_available(BlockBackend *blk);
/* Length in bytes, or a negative errno; -ENOMEDIUM unless available. */
int64_t blk_co_getlength(BlockBackend *blk);
/* Length in sectors, or -ENOMEDIUM without a root node. */
int64_t blk_co_nb_sectors(BlockBackend *blk);
int64_t blk_nb_sectors(BlockBackend *blk);
/* The length in sectors, 0 on any error. */
void blk_co_get_geometry(BlockBackend *blk, uint64_t *nb_sectors_ptr);
void blk_get_geometry(BlockBackend *blk, uint64_t *nb_sectors_ptr);
void blk_co_lock_medium(BlockBackend *blk, bool locked);
/* Always reports DEVICE_TRAY_MOVED with eject as the tray state, also without a node. */
void blk_co_eject(BlockBackend *blk, bool eject_flag);

/* ---- Medium facts and limits ---- */

/* The root node's open flags, else those saved when the last root went. */
int blk_get_flags(BlockBackend *blk);
/* 512 without a root node. */
uint32_t blk_get_request_alignment(BlockBackend *blk);
/*
 * The root node's maximum transfer (0 and anything above INT_MAX count as
 * INT_MAX), rounded down to the request alignment; 0x7ffffe00 without a
 * node. The hardware form is the smaller of that and the hardware maximum.
 */
uint32_t blk_get_max_transfer(BlockBackend *blk);
uint64_t blk_get_max_hw_transfer(BlockBackend *blk);
/* With a root node only. */
int blk_get_max_hw_iov(BlockBackend *blk);
int blk_get_max_iov(BlockBackend *blk);
/* blk may be null; a size of 0 gives one alignment unit. The try form gives null on failure. */
void *blk_try_blockalign(BlockBackend *blk, size_t size);
void *blk_blockalign(BlockBackend *blk, size_t size);
/* Main loop; -ENOMEDIUM unless available. */
int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz);
int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo);
/* Main loop; true without a root node. */
bool blk_register_buf(BlockBackend *blk, void *host, size_t size, Error **errp);
void blk_unregister_buf(BlockBackend *blk, void *host, size_t size);

/*
 * Machine state in the root node's image (main loop). Each call ends the
 * node's batch before it returns; a save flushes the node afterwards while
 * the write cache is off. The size, or a negative errno (the call's own,
 * else the batch's).
 */
int blk_save_vmstate(BlockBackend *blk, const uint8_t *buf, int64_t pos, int size);
int blk_load_vmstate(BlockBackend *blk, uint8_t *buf, int64_t pos, int size);

/*
 * Commits each backend's top image (filters skipped) into its backing
 * image, in creation order: 0, or the first failure. Main loop.
 */
int blk_commit_all(void);
/* Test seam: commits go to fn (null: back to bdrv_commit). */
void blk_test_set_commit_fn(int (*fn)(BlockDriverState *bs));

/* ---- Error policy ---- */

void blk_set_on_error(BlockBackend *blk, BlockdevOnError on_read_error,
                      BlockdevOnError on_write_error);
BlockdevOnError blk_get_on_error(BlockBackend *blk, bool is_read);
/* What to do about error (positive errno); a policy of "auto" ends the process. */
BlockErrorAction blk_get_error_action(BlockBackend *blk, bool is_read, int error);
/*
 * Logs the error, then stops the machine (recording the error in the I/O
 * status, which must be enabled) or reports BLOCK_IO_ERROR. The request
 * itself is left to the caller.
 */
void blk_error_action(BlockBackend *blk, BlockErrorAction action, bool is_read, uint64_t offset,
                      uint64_t bytes, int error);

/* ---- I/O limits (main loop) ---- */

/* Joins the named throttle group; the backend must have no limits yet. */
void blk_io_limits_enable(BlockBackend *blk, const char *group);
/* Leaves its group with the root node drained; the backend must have limits. */
void blk_io_limits_disable(BlockBackend *blk);
/* Moves the backend to the named group; nothing without limits or in that group already. */
void blk_io_limits_update_group(BlockBackend *blk, const char *group);
/* The group takes cfg and restarts the backend's waiting requests. */
void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg);

#endif
