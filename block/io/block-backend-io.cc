/*
 * The request entry points of block backends and their answers about the
 * medium, the error policy with its log line and event, machine state
 * through a backend, committing every backend's image, and I/O limits.
 *
 * Every request a front-end makes through a backend counts itself in the
 * backend's in_flight, waits while the backend is quiesced, takes the graph
 * read lock, checks the medium and its byte range and goes to the root
 * node's request path. The root node is read only after the wait and under
 * the graph read lock: the root edge may have changed while a request was
 * held back, and the lock keeps it from changing while the request runs.
 * Reads and writes (zero and compressed writes among them) also count in
 * the root node's in_flight and pass the backend's throttle-group member
 * while I/O limits are set; discard, flush, ioctl and the zone requests are
 * counted by the node operations they end in and are never throttled.
 *
 * Requests run in coroutines of the backend's context; the error policy
 * may be used from there too; the rest runs in the main loop.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include "block/graph/graph-lock.h"
#include "block/io/block-backend-internal.h"
#include "block/io/block-backend-messages.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/copy-range.h"
#include "block/io/discard-truncate.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "block/io/passthrough.h"
#include "block/io/vmstate.h"
#include "block/jobs/commit.h"
#include "block/trace.h"
#include "util/emulator.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/macros.h"
#include "yapi/yapi-events-block-core.h"
#include "yapi/yapi-events-block.h"
#include "yapi/yapi-util.h"
#include "yom/object.h"

/* One pointer test when no limits are set: throttling costs nothing then. */
static void blk_co_throttle(BlockBackend *blk, int64_t bytes, ThrottleDirection direction)
{
    ThrottleGroupMember *tgm = &blk->y_public.throttle_group_member;

    if (tgm->throttle_state) {
        throttle_group_co_io_limits_intercept(tgm, bytes, direction);
    }
}

/*
 * A one-element vector over buf in the caller's frame. A negative count is
 * left to the range check, which refuses it before the vector is used.
 */
static void blk_iovec_init_buf(YOVAIOVector *yiov, struct iovec *iov, const void *buf,
                               int64_t bytes)
{
    yova_iovec_init_buf(yiov, iov, const_cast<void *>(buf), bytes < 0 ? 0 : (size_t)bytes);
}

/*
 * The flags a request passes on to its node: BDRV_REQ_ALREADY_STARTED only
 * tells the backend's wait that the request was counted already, and the
 * node's request path refuses bits it does not know on reads.
 */
static BdrvRequestFlags blk_node_flags(BdrvRequestFlags flags)
{
    return (BdrvRequestFlags)(flags & ~BDRV_REQ_ALREADY_STARTED);
}

/* With the graph read lock held. */
static int blk_check_byte_request(BlockBackend *blk, int64_t offset, int64_t bytes)
{
    if (bytes < 0) {
        return -EIO;
    }
    if (!blk_co_is_available(blk)) {
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        return -EIO;
    }
    if (!blk->allow_write_beyond_eof) {
        int64_t len = bdrv_co_getlength(blk_bs(blk));
        if (len < 0) {
            return len;
        }
        if (offset > len || len - offset < bytes) {
            return -EIO;
        }
    }
    return 0;
}

/* ---- Reads and writes ---- */

int blk_co_do_preadv_part(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                          size_t yiov_offset, BdrvRequestFlags flags)
{
    blk_wait_while_drained(blk, flags);
    GRAPH_RDLOCK_GUARD();

    BlockDriverState *bs = blk_bs(blk);
    trace_blk_co_preadv(blk, bs, offset, bytes, flags);
    int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    bdrv_inc_in_flight(bs);
    blk_co_throttle(blk, bytes, THROTTLE_READ);
    ret =
        bdrv_co_preadv_part(blk->root, offset, bytes, yiov, yiov_offset, blk_node_flags(flags));
    bdrv_dec_in_flight(bs);
    return ret;
}

int blk_co_do_pwritev_part(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                           size_t yiov_offset, BdrvRequestFlags flags)
{
    blk_wait_while_drained(blk, flags);
    GRAPH_RDLOCK_GUARD();

    BlockDriverState *bs = blk_bs(blk);
    trace_blk_co_pwritev(blk, bs, offset, bytes, flags);
    int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    bdrv_inc_in_flight(bs);
    blk_co_throttle(blk, bytes, THROTTLE_WRITE);
    flags = blk_node_flags(flags);
    /* A guest that turned its write cache off expects every write on stable storage. */
    if (!blk->enable_write_cache) {
        flags = (BdrvRequestFlags)(flags | BDRV_REQ_FORCE_UNIT_ACCESS);
    }
    ret = bdrv_co_pwritev_part(blk->root, offset, bytes, yiov, yiov_offset, flags);
    bdrv_dec_in_flight(bs);
    return ret;
}

int blk_co_preadv_part(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                       size_t yiov_offset, BdrvRequestFlags flags)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_preadv_part(blk, offset, bytes, yiov, yiov_offset, flags);
    blk_dec_in_flight(blk);
    return ret;
}

int blk_co_preadv(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                  BdrvRequestFlags flags)
{
    return blk_co_preadv_part(blk, offset, bytes, yiov, 0, flags);
}

int blk_co_pread(BlockBackend *blk, int64_t offset, int64_t bytes, void *buf,
                 BdrvRequestFlags flags)
{
    struct iovec iov;
    YOVAIOVector yiov;
    blk_iovec_init_buf(&yiov, &iov, buf, bytes);
    return blk_co_preadv_part(blk, offset, bytes, &yiov, 0, flags);
}

int blk_co_pwritev_part(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_pwritev_part(blk, offset, bytes, yiov, yiov_offset, flags);
    blk_dec_in_flight(blk);
    return ret;
}

int blk_co_pwritev(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                   BdrvRequestFlags flags)
{
    return blk_co_pwritev_part(blk, offset, bytes, yiov, 0, flags);
}

int blk_co_pwrite(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf,
                  BdrvRequestFlags flags)
{
    struct iovec iov;
    YOVAIOVector yiov;
    blk_iovec_init_buf(&yiov, &iov, buf, bytes);
    return blk_co_pwritev_part(blk, offset, bytes, &yiov, 0, flags);
}

int blk_co_pwrite_zeroes(BlockBackend *blk, int64_t offset, int64_t bytes,
                         BdrvRequestFlags flags)
{
    return blk_co_pwritev_part(blk, offset, bytes, nullptr, 0,
                               (BdrvRequestFlags)(flags | BDRV_REQ_WRITE_ZEROES));
}

int blk_co_pwrite_compressed(BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf)
{
    struct iovec iov;
    YOVAIOVector yiov;
    blk_iovec_init_buf(&yiov, &iov, buf, bytes);
    return blk_co_pwritev_part(blk, offset, bytes, &yiov, 0, BDRV_REQ_WRITE_COMPRESSED);
}

/* ---- Discard, flush, ioctl ---- */

int blk_co_do_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes, BdrvRequestFlags flags)
{
    blk_wait_while_drained(blk, flags);
    GRAPH_RDLOCK_GUARD();

    int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pdiscard(blk->root, offset, bytes);
}

int blk_co_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes, BdrvRequestFlags flags)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_pdiscard(blk, offset, bytes, flags);
    blk_dec_in_flight(blk);
    return ret;
}

/*
 * Flush, ioctl and the zone queries and commands wait with no flags: a
 * request started with blk_co_start_request covers reads and writes only.
 */
int blk_co_do_flush(BlockBackend *blk)
{
    blk_wait_while_drained(blk, (BdrvRequestFlags)0);
    GRAPH_RDLOCK_GUARD();

    if (!blk_co_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_flush(blk_bs(blk));
}

int blk_co_flush(BlockBackend *blk)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_flush(blk);
    blk_dec_in_flight(blk);
    return ret;
}

int blk_co_do_ioctl(BlockBackend *blk, unsigned long int req, void *buf)
{
    blk_wait_while_drained(blk, (BdrvRequestFlags)0);
    GRAPH_RDLOCK_GUARD();

    if (!blk_co_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_ioctl(blk_bs(blk), req, buf);
}

int blk_co_ioctl(BlockBackend *blk, unsigned long int req, void *buf)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_ioctl(blk, req, buf);
    blk_dec_in_flight(blk);
    return ret;
}

/* ---- Zones ---- */

static int blk_co_do_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                                 BlockZoneDescriptor *zones)
{
    blk_wait_while_drained(blk, (BdrvRequestFlags)0);
    GRAPH_RDLOCK_GUARD();

    if (!blk_co_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_zone_report(blk_bs(blk), offset, nr_zones, zones);
}

int blk_co_zone_report(BlockBackend *blk, int64_t offset, unsigned int *nr_zones,
                       BlockZoneDescriptor *zones)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_zone_report(blk, offset, nr_zones, zones);
    blk_dec_in_flight(blk);
    return ret;
}

static int blk_co_do_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len)
{
    blk_wait_while_drained(blk, (BdrvRequestFlags)0);
    GRAPH_RDLOCK_GUARD();

    int ret = blk_check_byte_request(blk, offset, len);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_zone_mgmt(blk_bs(blk), op, offset, len);
}

int blk_co_zone_mgmt(BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_zone_mgmt(blk, op, offset, len);
    blk_dec_in_flight(blk);
    return ret;
}

static int blk_co_do_zone_append(BlockBackend *blk, int64_t *offset, YOVAIOVector *yiov,
                                 BdrvRequestFlags flags)
{
    blk_wait_while_drained(blk, flags);
    GRAPH_RDLOCK_GUARD();

    if (!blk_co_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_zone_append(blk_bs(blk), offset, yiov, blk_node_flags(flags));
}

int blk_co_zone_append(BlockBackend *blk, int64_t *offset, YOVAIOVector *yiov,
                       BdrvRequestFlags flags)
{
    blk_inc_in_flight(blk);
    int ret = blk_co_do_zone_append(blk, offset, yiov, flags);
    blk_dec_in_flight(blk);
    return ret;
}

/* ---- Truncate, copy range, block status, whole-medium operations ---- */

int blk_co_truncate(BlockBackend *blk, int64_t offset, bool exact, PreallocMode prealloc,
                    BdrvRequestFlags flags, Error **errp)
{
    GRAPH_RDLOCK_GUARD();

    if (!blk_co_is_available(blk)) {
        error_setg(errp, BLK_MSG_NO_MEDIUM);
        return -ENOMEDIUM;
    }
    return bdrv_co_truncate(blk->root, offset, exact, prealloc, flags, errp);
}

int blk_co_copy_range(BlockBackend *blk_in, int64_t off_in, BlockBackend *blk_out,
                      int64_t off_out, int64_t bytes, BdrvRequestFlags read_flags,
                      BdrvRequestFlags write_flags)
{
    GRAPH_RDLOCK_GUARD();

    int ret = blk_check_byte_request(blk_in, off_in, bytes);
    if (ret < 0) {
        return ret;
    }
    ret = blk_check_byte_request(blk_out, off_out, bytes);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_copy_range_from(blk_in->root, off_in, blk_out->root, off_out, bytes,
                                   read_flags, write_flags);
}

int blk_co_block_status_above(BlockBackend *blk, BlockDriverState *base, int64_t offset,
                              int64_t bytes, int64_t *pnum, int64_t *map,
                              BlockDriverState **file)
{
    GRAPH_RDLOCK_GUARD();
    return bdrv_co_block_status_above(blk_bs(blk), base, offset, bytes, pnum, map, file);
}

int blk_co_is_allocated_above(BlockBackend *blk, BlockDriverState *base, bool include_base,
                              int64_t offset, int64_t bytes, int64_t *pnum)
{
    GRAPH_RDLOCK_GUARD();
    return bdrv_co_is_allocated_above(blk_bs(blk), base, include_base, offset, bytes, pnum);
}

int blk_make_zero(BlockBackend *blk, BdrvRequestFlags flags)
{
    GLOBAL_STATE_CODE();
    return bdrv_make_zero(blk->root, flags);
}

int blk_make_empty(BlockBackend *blk, Error **errp)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();

    if (!blk_is_available(blk)) {
        error_setg(errp, BLK_MSG_NO_MEDIUM);
        return -ENOMEDIUM;
    }
    return bdrv_make_empty(blk->root, errp);
}

/* ---- The medium ---- */

bool blk_co_is_inserted(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);

    return bs && bdrv_co_is_inserted(bs);
}

bool blk_co_is_available(BlockBackend *blk)
{
    return blk_co_is_inserted(blk) && !blk_dev_is_tray_open(blk);
}

int64_t blk_co_getlength(BlockBackend *blk)
{
    GRAPH_RDLOCK_GUARD();

    if (!blk_co_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_getlength(blk_bs(blk));
}

int64_t blk_co_nb_sectors(BlockBackend *blk)
{
    GRAPH_RDLOCK_GUARD();

    BlockDriverState *bs = blk_bs(blk);
    return bs ? bdrv_co_nb_sectors(bs) : -ENOMEDIUM;
}

int64_t blk_nb_sectors(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);

    return bs ? bdrv_nb_sectors(bs) : -ENOMEDIUM;
}

void blk_co_get_geometry(BlockBackend *blk, uint64_t *nb_sectors_ptr)
{
    int64_t ret = blk_co_nb_sectors(blk);
    *nb_sectors_ptr = ret < 0 ? 0 : ret;
}

void blk_get_geometry(BlockBackend *blk, uint64_t *nb_sectors_ptr)
{
    int64_t ret = blk_nb_sectors(blk);
    *nb_sectors_ptr = ret < 0 ? 0 : ret;
}

void blk_co_lock_medium(BlockBackend *blk, bool locked)
{
    GRAPH_RDLOCK_GUARD();

    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_co_lock_medium(bs, locked);
    }
}

void blk_co_eject(BlockBackend *blk, bool eject_flag)
{
    GRAPH_RDLOCK_GUARD();

    BlockDriverState *bs = blk_bs(blk);
    if (bs) {
        bdrv_co_eject(bs, eject_flag);
    }
    g_autofree char *id = blk_get_attached_dev_id(blk);
    yapi_event_send_device_tray_moved(blk_name(blk), id, eject_flag);
}

int blk_get_flags(BlockBackend *blk)
{
    GLOBAL_STATE_CODE();
    BlockDriverState *bs = blk_bs(blk);

    return bs ? bdrv_get_flags(bs) : blk->root_state.open_flags;
}

uint32_t blk_get_request_alignment(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);

    return bs ? bs->bl.request_alignment : BDRV_SECTOR_SIZE;
}

uint32_t blk_get_max_transfer(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    uint32_t max = INT_MAX;

    if (bs && bs->bl.max_transfer && bs->bl.max_transfer < max) {
        max = bs->bl.max_transfer;
    }
    return ROUND_DOWN(max, blk_get_request_alignment(blk));
}

uint64_t blk_get_max_hw_transfer(BlockBackend *blk)
{
    BlockDriverState *bs = blk_bs(blk);
    uint64_t max = INT_MAX;

    if (bs) {
        if (bs->bl.max_hw_transfer) {
            max = MIN(max, bs->bl.max_hw_transfer);
        }
        if (bs->bl.max_transfer) {
            max = MIN(max, (uint64_t)bs->bl.max_transfer);
        }
    }
    return ROUND_DOWN(max, (uint64_t)blk_get_request_alignment(blk));
}

int blk_get_max_hw_iov(BlockBackend *blk)
{
    const BlockLimits *bl = &blk->root->bs->bl;

    if (!bl->max_hw_iov) {
        return bl->max_iov;
    }
    return bl->max_iov ? MIN(bl->max_hw_iov, bl->max_iov) : bl->max_hw_iov;
}

int blk_get_max_iov(BlockBackend *blk)
{
    return blk->root->bs->bl.max_iov;
}

void *blk_try_blockalign(BlockBackend *blk, size_t size)
{
    return yova_try_blockalign(blk ? blk_bs(blk) : nullptr, size);
}

void *blk_blockalign(BlockBackend *blk, size_t size)
{
    return yova_blockalign(blk ? blk_bs(blk) : nullptr, size);
}

int blk_probe_blocksizes(BlockBackend *blk, BlockSizes *bsz)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();

    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_probe_blocksizes(blk_bs(blk), bsz);
}

int blk_probe_geometry(BlockBackend *blk, HDGeometry *geo)
{
    GLOBAL_STATE_CODE();

    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_probe_geometry(blk_bs(blk), geo);
}

bool blk_register_buf(BlockBackend *blk, void *host, size_t size, Error **errp)
{
    GLOBAL_STATE_CODE();
    BlockDriverState *bs = blk_bs(blk);

    return bs ? bdrv_register_buf(bs, host, size, errp) : true;
}

void blk_unregister_buf(BlockBackend *blk, void *host, size_t size)
{
    GLOBAL_STATE_CODE();
    BlockDriverState *bs = blk_bs(blk);

    if (bs) {
        bdrv_unregister_buf(bs, host, size);
    }
}

/* ---- VM state ---- */

/*
 * The backend's callers save and load in single calls with no end marker,
 * so each call ends the node's batch: without it the last partial buffer
 * of a save would never reach the image, and a load's prefetch would
 * outlive its reader. The call's own error comes first, then the batch's.
 */
static int blk_finalize_vmstate(BlockDriverState *bs, int ret)
{
    int finalize_ret = bdrv_finalize_vmstate(bs);

    if (ret < 0) {
        return ret;
    }
    return finalize_ret < 0 ? finalize_ret : ret;
}

int blk_save_vmstate(BlockBackend *blk, const uint8_t *buf, int64_t pos, int size)
{
    GLOBAL_STATE_CODE();

    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    BlockDriverState *bs = blk_bs(blk);
    int ret = blk_finalize_vmstate(bs, bdrv_save_vmstate(bs, buf, pos, size));
    if (ret < 0) {
        return ret;
    }
    if (!blk->enable_write_cache) {
        ret = bdrv_flush(bs);
        if (ret < 0) {
            return ret;
        }
    }
    return size;
}

int blk_load_vmstate(BlockBackend *blk, uint8_t *buf, int64_t pos, int size)
{
    GLOBAL_STATE_CODE();

    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    BlockDriverState *bs = blk_bs(blk);
    return blk_finalize_vmstate(bs, bdrv_load_vmstate(bs, buf, pos, size));
}

/* ---- Committing every backend's image ---- */

static int (*blk_commit_fn)(BlockDriverState *bs) = bdrv_commit;

void blk_test_set_commit_fn(int (*fn)(BlockDriverState *bs))
{
    blk_commit_fn = fn ? fn : bdrv_commit;
}

/* The node whose data blk_commit_all commits into its backing node, or null. */
static BlockDriverState *blk_commit_node(BlockBackend *blk)
{
    BlockDriverState *bs = bdrv_skip_filters(blk_bs(blk));

    if (!bs || !blk_is_inserted(blk) || !bs->drv || bs->drv->is_filter || !bs->backing) {
        return nullptr;
    }
    assert(bs->backing->role & BDRV_CHILD_COW);
    return bs;
}

int blk_commit_all(void)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();

    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        BlockDriverState *bs = blk_commit_node(blk);
        if (!bs) {
            continue;
        }
        int ret = blk_commit_fn(bs);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

/* ---- Error policy ---- */

void blk_set_on_error(BlockBackend *blk, BlockdevOnError on_read_error,
                      BlockdevOnError on_write_error)
{
    GLOBAL_STATE_CODE();
    blk->on_read_error = on_read_error;
    blk->on_write_error = on_write_error;
}

BlockdevOnError blk_get_on_error(BlockBackend *blk, bool is_read)
{
    return is_read ? blk->on_read_error : blk->on_write_error;
}

BlockErrorAction blk_get_error_action(BlockBackend *blk, bool is_read, int error)
{
    switch (blk_get_on_error(blk, is_read)) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
        return error == ENOSPC ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT;
    case BLOCKDEV_ON_ERROR_STOP:
        return BLOCK_ERROR_ACTION_STOP;
    case BLOCKDEV_ON_ERROR_REPORT:
        return BLOCK_ERROR_ACTION_REPORT;
    case BLOCKDEV_ON_ERROR_IGNORE:
        return BLOCK_ERROR_ACTION_IGNORE;
    case BLOCKDEV_ON_ERROR_AUTO:
    default:
        /* "auto" is resolved by the device model that owns the policy, never here. */
        abort();
    }
}

static void blk_send_io_error_event(BlockBackend *blk, bool is_read, BlockErrorAction action,
                                    uint64_t offset, uint64_t bytes, int error)
{
    BlockDriverState *bs = blk_bs(blk);
    g_autofree char *dev_id = blk_get_attached_dev_id(blk);
    g_autofree char *path = blk->dev ? object_get_canonical_path(OBJECT(blk->dev)) : nullptr;

    yapi_event_send_block_io_error(
        path ? path : "", dev_id, bs ? bdrv_get_node_name(bs) : nullptr,
        is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE, action,
        blk_iostatus_is_enabled(blk), error == ENOSPC, strerror(error), offset, bytes);
}

void blk_error_action(BlockBackend *blk, BlockErrorAction action, bool is_read, uint64_t offset,
                      uint64_t bytes, int error)
{
    assert(error >= 0);

    BlockDriverState *bs = blk_bs(blk);
    g_autofree char *dev_id = blk_get_attached_dev_id(blk);
    yova_log(BLK_MSG_IO_ERROR_LOG, dev_id, bs ? bdrv_get_node_name(bs) : "NULL",
             is_read ? "read" : "write", offset, bytes, strerror(error),
             yapi_enum_lookup(&BlockErrorAction_lookup, action));

    if (action == BLOCK_ERROR_ACTION_STOP) {
        /* The device must see the error again once the machine is resumed. */
        blk_iostatus_set_err(blk, error);
        yova_system_vmstop_request_prepare();
        return;
    }
    blk_send_io_error_event(blk, is_read, action, offset, bytes, error);
}

/* ---- I/O limits ---- */

void blk_io_limits_enable(BlockBackend *blk, const char *group)
{
    ThrottleGroupMember *tgm = &blk->y_public.throttle_group_member;

    GLOBAL_STATE_CODE();
    assert(!tgm->throttle_state);
    throttle_group_register_tgm(tgm, group, blk_get_aio_context(blk));
}

void blk_io_limits_disable(BlockBackend *blk)
{
    ThrottleGroupMember *tgm = &blk->y_public.throttle_group_member;
    BlockDriverState *bs = blk_bs(blk);

    GLOBAL_STATE_CODE();
    assert(tgm->throttle_state);
    /* The member may only leave once none of its requests waits in the group. */
    if (bs) {
        bdrv_ref(bs);
        bdrv_drained_begin(bs);
    }
    throttle_group_unregister_tgm(tgm);
    if (bs) {
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }
}

void blk_io_limits_update_group(BlockBackend *blk, const char *group)
{
    ThrottleGroupMember *tgm = &blk->y_public.throttle_group_member;

    GLOBAL_STATE_CODE();
    if (!tgm->throttle_state || !g_strcmp0(throttle_group_get_name(tgm), group)) {
        return;
    }
    blk_io_limits_disable(blk);
    blk_io_limits_enable(blk, group);
}

void blk_set_io_limits(BlockBackend *blk, ThrottleConfig *cfg)
{
    ThrottleGroupMember *tgm = &blk->y_public.throttle_group_member;

    GLOBAL_STATE_CODE();
    assert(tgm->throttle_state);
    throttle_group_config(tgm, cfg);
}
