/*
 * Requests a node passes straight to its driver: ioctl, zone report,
 * management and append, registration of I/O buffers, the snapshot-access
 * reads, block status and discards, changed-block bitmaps, and the
 * cancellation of requests.
 *
 * The bdrv_co_ functions run in a coroutine of the node's context with the
 * graph read lock held and count themselves in the node's in_flight while
 * they run. Buffer registration, bdrv_cancel_in_flight and bdrv_aio_cancel
 * run in the main thread outside coroutines.
 */
#ifndef BLOCK_PASSTHROUGH_H
#define BLOCK_PASSTHROUGH_H

#include "block/graph/block.h"

/* Zone kinds and conditions, numbered as the kernel's zone reports number them. */
typedef enum BlockZoneType {
    BLK_ZT_CONV = 1,
    BLK_ZT_SWR = 2, /* sequential write required */
    BLK_ZT_SWP = 3, /* sequential write preferred */
} BlockZoneType;

typedef enum BlockZoneState {
    BLK_ZS_NOT_WP = 0,
    BLK_ZS_EMPTY = 1,
    BLK_ZS_IOPEN = 2,
    BLK_ZS_EOPEN = 3,
    BLK_ZS_CLOSED = 4,
    BLK_ZS_RDONLY = 13,
    BLK_ZS_FULL = 14,
    BLK_ZS_OFFLINE = 15,
} BlockZoneState;

/* One zone of a zone report; every position and length in bytes. */
struct BlockZoneDescriptor {
    uint64_t start;
    uint64_t length;
    uint64_t cap;
    uint64_t wp;
    BlockZoneType type;
    BlockZoneState state;
};

/* The driver's ioctl, preferring its coroutine slot; -ENOTSUP without either slot. */
int bdrv_co_ioctl(BlockDriverState *bs, unsigned long int req, void *buf);

/* Zone requests; -ENOTSUP unless the node is zoned and its driver has the slot. */
int bdrv_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                        BlockZoneDescriptor *zones);
int bdrv_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len);
/* *offset: the zone in, where the data went out. */
int bdrv_co_zone_append(BlockDriverState *bs, int64_t *offset, YOVAIOVector *yiov,
                        BdrvRequestFlags flags);

/*
 * Registers [host, host + size) with the node's driver and, recursively,
 * every child; all or nothing: false with the reason when one refuses.
 */
bool bdrv_register_buf(BlockDriverState *bs, void *host, size_t size, Error **errp);
void bdrv_unregister_buf(BlockDriverState *bs, void *host, size_t size);

/* Snapshot access: -ENOMEDIUM without a driver, -ENOTSUP without the slot. */
int bdrv_co_preadv_snapshot(BdrvChild *child, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                            size_t yiov_offset);
int bdrv_co_snapshot_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                  int64_t bytes, int64_t *pnum, int64_t *map,
                                  BlockDriverState **file);
int bdrv_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes);

/*
 * The kernel's changed-block tracking of the node, through its driver:
 * pulled into bitmap, or bitmap pushed as the tracking called name.
 * -ENOTSUP with a message when the driver lacks the slot. A pull with a
 * null bitmap and remove_after_pull only ends the tracking.
 */
int bdrv_co_pull_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                        bool remove_after_pull, Error **errp);
int bdrv_co_push_bitmap(BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap,
                        Error **errp);

/* Asks the driver to give up waiting requests at once; nothing without the slot. */
void bdrv_cancel_in_flight(BlockDriverState *bs);

/* Asks for cancellation; the request still completes through its callback. Any thread. */
void bdrv_aio_cancel_async(BlockAIOCB *acb);
/* Cancels and returns once the request's completion has run. */
void bdrv_aio_cancel(BlockAIOCB *acb);

#endif
