/*
 * Discard and truncate of block nodes (see block/io/discard-truncate.h).
 *
 * Discard pieces keep drivers' alignment promises: an unaligned head is cut
 * at the next discard-alignment boundary (and to whole request-alignment
 * units where possible), the aligned bulk goes in one piece up to the
 * driver's maximum, and an unaligned tail comes last.
 */
#include "block/io/discard-truncate.h"

#include <errno.h>
#include <stdint.h>

#include <algorithm>

#include "block/graph/graph-lock.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io-internal.h"
#include "block/io/io-ops-internal.h"
#include "block/io/io-ops-messages.h"
#include "util/macros.h"

/* The next discard piece from the head and tail state; head and tail move on. */
static int64_t bdrv_discard_piece(int64_t bytes, int64_t align, int64_t req_align,
                                  int64_t max_pdiscard, int64_t *head, int64_t *tail)
{
    int64_t num = bytes;

    if (*head) {
        num = std::min(bytes, align - *head);
        if (num % req_align) {
            num %= req_align;
        }
        *head = (*head + num) % align;
        assert(num < max_pdiscard);
    } else if (*tail) {
        if (num > align) {
            num -= *tail;
        } else if (*tail % req_align && *tail > req_align) {
            *tail %= req_align;
            num -= *tail;
        }
    }
    return std::min(num, max_pdiscard);
}

/* The discard loop over the tracked range; the first error that counts. */
static int bdrv_co_discard_pieces(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int64_t req_align = bs->bl.request_alignment;
    int64_t align = std::max<int64_t>(bs->bl.pdiscard_alignment, req_align);
    assert(align % req_align == 0);
    int64_t head = offset % align;
    int64_t tail = (offset + bytes) % align;
    int64_t max_pdiscard = bs->bl.max_pdiscard ? bs->bl.max_pdiscard : INT64_MAX;
    max_pdiscard = std::max(max_pdiscard / align * align, req_align);

    while (bytes > 0) {
        int64_t num = bdrv_discard_piece(bytes, align, req_align, max_pdiscard, &head, &tail);
        if (!bs->drv) {
            return -ENOMEDIUM;
        }
        int ret = bs->drv->bdrv_co_pdiscard(bs, offset, num);
        bool unaligned = offset % align || num % align;
        if (ret && ret != -ENOTSUP && !(ret == -EINVAL && unaligned)) {
            return ret;
        }
        offset += num;
        bytes -= num;
    }
    return 0;
}

int bdrv_co_pdiscard(BdrvChild *child, int64_t offset, int64_t bytes)
{
    BlockDriverState *bs = child ? child->bs : nullptr;

    assert_bdrv_graph_readable();
    if (!bs || !bs->drv || !bdrv_co_is_inserted(bs)) {
        return -ENOMEDIUM;
    }
    if (bdrv_has_readonly_bitmaps(bs)) {
        return -EPERM;
    }
    if (int ret = bdrv_check_request(offset, bytes, nullptr)) {
        return ret;
    }
    if (!(bs->open_flags & BDRV_O_DISCARD_UNMAP) || !bs->drv->bdrv_co_pdiscard) {
        return 0;
    }
    bdrv_bsc_invalidate_range(bs, offset, bytes);

    BdrvInFlightGuard in_flight(bs);
    BdrvTrackedRequest req;
    tracked_request_begin(&req, bs, offset, bytes, BDRV_TRACKED_DISCARD);
    int ret = bdrv_co_write_req_prepare(child, offset, bytes, &req, BdrvRequestFlags(0));
    if (ret == 0) {
        ret = bdrv_co_discard_pieces(bs, offset, bytes);
    }
    bdrv_co_write_req_finish(child, req.offset, req.bytes, &req, ret);
    tracked_request_end(&req);
    return ret;
}

/* The driver's resize, a filter's child's, or none; flags may gain BDRV_REQ_WRITE_ZEROES. */
static int bdrv_co_do_truncate(BdrvChild *child, int64_t offset, bool exact,
                               PreallocMode prealloc, BdrvRequestFlags flags, int64_t old_size,
                               bool growing, Error **errp)
{
    BlockDriverState *bs = child->bs;
    BlockDriver *drv = bs->drv;
    BdrvChild *backing = bdrv_cow_child(bs);

    if (growing && backing) {
        int64_t backing_len = bdrv_co_getlength(backing->bs);
        if (backing_len < 0) {
            error_setg_errno(errp, -backing_len, IO_OPS_MSG_BACKING_SIZE);
            return backing_len;
        }
        /* The new area must read as zeroes, not as the backing node's data. */
        if (backing_len > old_size) {
            flags = BdrvRequestFlags(flags | BDRV_REQ_WRITE_ZEROES);
        }
    }
    if (drv->bdrv_co_truncate) {
        if (flags & ~bs->supported_truncate_flags) {
            error_setg(errp, IO_OPS_MSG_TRUNCATE_FLAGS);
            return -ENOTSUP;
        }
        return drv->bdrv_co_truncate(bs, offset, exact, prealloc, flags, errp);
    }
    if (BdrvChild *filtered = bdrv_filter_child(bs)) {
        return bdrv_co_truncate(filtered, offset, exact, prealloc, flags, errp);
    }
    error_setg(errp, IO_OPS_MSG_NO_RESIZE);
    return -ENOTSUP;
}

int bdrv_co_truncate(BdrvChild *child, int64_t offset, bool exact, PreallocMode prealloc,
                     BdrvRequestFlags flags, Error **errp)
{
    BlockDriverState *bs = child->bs;

    assert_bdrv_graph_readable();
    if (!bs->drv) {
        error_setg(errp, IO_OPS_MSG_NO_MEDIUM);
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        error_setg(errp, IO_OPS_MSG_NEGATIVE_SIZE);
        return -EINVAL;
    }
    if (offset > BDRV_REQUEST_MAX_END) {
        error_setg(errp, IO_OPS_MSG_SIZE_TOO_LARGE, offset, (int64_t)BDRV_REQUEST_MAX_END);
        return -EIO;
    }
    int64_t old_size = bdrv_co_getlength(bs);
    if (old_size < 0) {
        error_setg_errno(errp, -old_size, IO_OPS_MSG_OLD_SIZE);
        return old_size;
    }
    if (bdrv_is_read_only(bs)) {
        error_setg(errp, IO_OPS_MSG_READ_ONLY);
        return -EACCES;
    }

    int64_t new_bytes = offset > old_size ? offset - old_size : 0;
    BdrvInFlightGuard in_flight(bs);
    BdrvTrackedRequest req;
    tracked_request_begin(&req, bs, offset - new_bytes, new_bytes, BDRV_TRACKED_TRUNCATE);
    if (new_bytes) {
        /* No write may run into the new area while the driver preallocates it. */
        YovaMutexGuard guard(&bs->reqs_lock);
        tracked_request_set_serialising(&req, 1);
    }
    int ret = bdrv_co_write_req_prepare(child, offset - new_bytes, new_bytes, &req,
                                        BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, IO_OPS_MSG_PREPARE);
    } else {
        ret = bdrv_co_do_truncate(child, offset, exact, prealloc, flags, old_size,
                                  new_bytes > 0, errp);
    }
    if (ret == 0) {
        ret = bdrv_co_refresh_total_sectors(bs, offset >> BDRV_SECTOR_BITS);
        if (ret < 0) {
            error_setg_errno(errp, -ret, IO_OPS_MSG_REFRESH);
        } else {
            offset = bs->total_sectors * BDRV_SECTOR_SIZE;
        }
        /* Parents and dirty bitmaps learn the new size either way. */
        bdrv_co_write_req_finish(child, offset - new_bytes, new_bytes, &req, 0);
    }
    tracked_request_end(&req);
    return ret;
}
