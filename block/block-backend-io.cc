/*
 * The request entry points of block backends and their answers about the
 * medium: every request a front-end makes through a backend counts itself
 * in the backend's in_flight, waits while the backend is quiesced, takes
 * the graph read lock, checks the medium and its byte range and goes to
 * the root node's request path.
 *
 * The root node is read only after the wait and under the graph read lock:
 * the root edge may have changed while a request was held back, and the
 * lock keeps it from changing while the request runs. Reads and writes
 * (zero and compressed writes among them) also count in the root node's
 * in_flight and pass the backend's throttle-group member while I/O limits
 * are set; discard, flush, ioctl and the zone requests are counted by the
 * node operations they end in and are never throttled.
 */
#include <errno.h>
#include <sys/uio.h>

#include "block/block-backend-internal.h"
#include "block/block-backend-messages.h"
#include "block/block-status.h"
#include "block/co-wrappers.h"
#include "block/copy-range.h"
#include "block/discard-truncate.h"
#include "block/flush.h"
#include "block/graph-lock.h"
#include "block/io.h"
#include "block/passthrough.h"
#include "block/trace.h"
#include "util/iov.h"
#include "yapi/yapi-events-block.h"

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
    *iov = {const_cast<void *>(buf), bytes < 0 ? 0 : (size_t)bytes};
    yova_iovec_init_external(yiov, iov, 1);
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
