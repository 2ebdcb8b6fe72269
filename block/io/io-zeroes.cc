/*
 * Zero writes: the public entry, the zero path of a tracked write (whose
 * unaligned edges are written as data from the padding buffer, read from
 * the node with the middle zeroed), the node zero write through the
 * driver's zero slot or, without one, from a bounce buffer of zeroes, and
 * whole-node zeroing.
 *
 * Everything but bdrv_make_zero runs in a coroutine of the node's context
 * holding the graph read lock. A failed piece stops a loop at once, and no
 * emulating flush runs after a failure.
 */
#include <errno.h>
#include <stdint.h>

#include "block/io/co-wrappers.h"
#include "block/io/flush.h"
#include "block/io/io-internal.h"
#include "block/trace.h"
#include "util/macros.h"
#include "util/memalign.h"

int bdrv_co_pwrite_zeroes(BdrvChild *child, int64_t offset, int64_t bytes,
                          BdrvRequestFlags flags)
{
    trace_bdrv_co_pwrite_zeroes(child->bs, offset, bytes, flags);
    return bdrv_co_pwritev(child, offset, bytes, nullptr,
                           BdrvRequestFlags(flags | BDRV_REQ_WRITE_ZEROES));
}

/* One whole unit (or two) of the padding buffer, written as data. */
static int bdrv_zero_write_edge(BdrvChild *child, BdrvTrackedRequest *req, int64_t offset,
                                uint8_t *buf, int64_t bytes, int64_t align,
                                BdrvRequestFlags flags)
{
    struct iovec iov = {buf, (size_t)bytes};
    YOVAIOVector local;

    yova_iovec_init_external(&local, &iov, 1);
    unsigned f = flags & ~(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_REGISTERED_BUF | BDRV_REQ_NO_WAIT);
    return bdrv_aligned_pwritev(child, req, offset, bytes, align, &local, 0,
                                BdrvRequestFlags(f));
}

int bdrv_co_do_zero_pwritev(BdrvChild *child, int64_t offset, int64_t bytes,
                            BdrvRequestFlags flags, BdrvTrackedRequest *req)
{
    BlockDriverState *bs = child->bs;
    int64_t align = bs->bl.request_alignment;
    BdrvRequestPadding pad;
    int ret = 0;

    /* No caller buffer here, registered or not. */
    flags = BdrvRequestFlags(flags & ~BDRV_REQ_REGISTERED_BUF);

    if (bdrv_init_padding(bs, offset, bytes, true, &pad)) {
        assert(!(flags & BDRV_REQ_NO_WAIT));
        bdrv_make_request_serialising(req, align);
        /*
         * The edge units are written back whole: without the node's own
         * bytes around the zeroed part they would overwrite data.
         */
        ret = bdrv_padding_rmw_read(child, req, &pad, true);
        if (ret == 0 && (pad.head || pad.single_read)) {
            int64_t first = YOVA_ALIGN_DOWN(offset, align);
            int64_t write_bytes = pad.single_read ? (int64_t)pad.buf_size : align;

            ret = bdrv_zero_write_edge(child, req, first, pad.buf, write_bytes, align, flags);
            if (ret == 0 && !pad.single_read) {
                offset += write_bytes - pad.head;
                bytes -= write_bytes - pad.head;
            } else {
                bytes = 0;
            }
        }
    }

    if (ret == 0 && bytes >= align) {
        assert(YOVA_IS_ALIGNED(offset, align));
        int64_t middle = YOVA_ALIGN_DOWN(bytes, align);
        ret = bdrv_aligned_pwritev(child, req, offset, middle, align, nullptr, 0, flags);
        offset += middle;
        bytes -= middle;
    }

    if (ret == 0 && bytes) {
        assert(YOVA_IS_ALIGNED(offset, align));
        assert(align == (int64_t)pad.tail + bytes);
        ret = bdrv_zero_write_edge(child, req, offset, pad.tail_part, align, align, flags);
    }

    bdrv_padding_finalize(&pad);
    return ret;
}

/* The limits of one node zero write, from the node's limits. */
struct BdrvZeroLimits {
    int64_t alignment;
    int64_t max_write_zeroes;
    int64_t max_transfer;
};

static BdrvZeroLimits bdrv_zero_limits(BlockDriverState *bs)
{
    const BlockLimits &bl = bs->bl;
    BdrvZeroLimits l;

    l.alignment = MAX(bl.write_zeroes_alignment, bl.request_alignment);
    assert(l.alignment % bl.request_alignment == 0);
    int64_t max = bl.max_pwrite_zeroes ? bl.max_pwrite_zeroes : INT64_MAX;
    l.max_write_zeroes = YOVA_ALIGN_DOWN(max, l.alignment);
    assert(l.max_write_zeroes >= bl.request_alignment);
    l.max_transfer = (bl.max_transfer && bl.max_transfer < BDRV_BOUNCE_MAX) ? bl.max_transfer
                                                                            : BDRV_BOUNCE_MAX;
    return l;
}

/*
 * Writes num bytes of zeroes as data. buf is the bounce buffer, allocated
 * here when there is none and kept while pieces come max_transfer long.
 */
static int bdrv_zero_fallback_write(BlockDriverState *bs, int64_t offset, int64_t num,
                                    int64_t max_transfer, BdrvRequestFlags flags, void **buf)
{
    if (!*buf) {
        *buf = yova_try_blockalign0(bs, num);
        if (!*buf) {
            return -ENOMEM;
        }
    }
    struct iovec iov = {*buf, (size_t)num};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);

    int ret = bdrv_driver_pwritev(bs, offset, num, &yiov, 0, flags);
    if (num < max_transfer) {
        yova_vfree(*buf);
        *buf = nullptr;
    }
    return ret;
}

int bdrv_co_do_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                             BdrvRequestFlags flags)
{
    BlockDriver *drv = bs->drv;
    bool need_flush = false;
    void *buf = nullptr;
    int ret = 0;

    if (!drv) {
        return -ENOMEDIUM;
    }
    if ((flags & BDRV_REQ_NO_FALLBACK) && !(bs->supported_zero_flags & BDRV_REQ_NO_FALLBACK)) {
        return -ENOTSUP;
    }
    if (flags & BDRV_REQ_REGISTERED_BUF) {
        return -EINVAL;
    }
    if (!(bs->open_flags & BDRV_O_DISCARD_UNMAP)) {
        flags = BdrvRequestFlags(flags & ~BDRV_REQ_ALLOW_UNMAP);
    }
    bdrv_bsc_invalidate_range(bs, offset, bytes);

    BdrvZeroLimits l = bdrv_zero_limits(bs);
    int64_t head = offset % l.alignment;
    int64_t tail = (offset + bytes) % l.alignment;
    bool fua_by_flush = (flags & BDRV_REQ_FORCE_UNIT_ACCESS) &&
                        !(bs->supported_zero_flags & BDRV_REQ_FORCE_UNIT_ACCESS);
    BdrvFuaWrite fua(bs, flags & BDRV_REQ_FORCE_UNIT_ACCESS);

    while (bytes > 0 && ret == 0) {
        int64_t num = bytes;

        /* Drivers may expect the bulk aligned, and unaligned pieces not to cross it. */
        if (head) {
            num = MIN(MIN(bytes, l.max_transfer), l.alignment - head);
            head = (head + num) % l.alignment;
            assert(num < l.max_write_zeroes);
        } else if (tail && num > l.alignment) {
            num -= tail;
        }
        num = MIN(num, l.max_write_zeroes);

        ret = -ENOTSUP;
        if (drv->bdrv_co_pwrite_zeroes) {
            ret = drv->bdrv_co_pwrite_zeroes(
                bs, offset, num, BdrvRequestFlags(flags & bs->supported_zero_flags));
            need_flush |= ret != -ENOTSUP && fua_by_flush;
        } else {
            assert(!bs->supported_zero_flags);
        }

        if (ret == -ENOTSUP && !(flags & BDRV_REQ_NO_FALLBACK)) {
            unsigned write_flags = flags & ~BDRV_REQ_WRITE_ZEROES;
            if ((flags & BDRV_REQ_FORCE_UNIT_ACCESS) &&
                !(bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS)) {
                /* One flush at the end instead of one per piece. */
                write_flags &= ~BDRV_REQ_FORCE_UNIT_ACCESS;
                need_flush = true;
            }
            num = MIN(num, l.max_transfer);
            ret = bdrv_zero_fallback_write(bs, offset, num, l.max_transfer,
                                           BdrvRequestFlags(write_flags), &buf);
        }
        offset += num;
        bytes -= num;
    }

    if (ret == 0 && need_flush) {
        ret = bdrv_co_flush(bs);
    }
    yova_vfree(buf);
    return ret;
}

int bdrv_make_zero(BdrvChild *child, BdrvRequestFlags flags)
{
    BlockDriverState *bs = child->bs;
    int64_t target_size = bdrv_getlength(bs);

    if (target_size < 0) {
        return target_size;
    }
    for (int64_t offset = 0; offset < target_size;) {
        int64_t bytes = MIN(target_size - offset, BDRV_REQUEST_MAX_BYTES);
        int ret = bdrv_block_status(bs, offset, bytes, &bytes, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        if (!(ret & BDRV_BLOCK_ZERO)) {
            ret = bdrv_pwrite_zeroes(child, offset, bytes, flags);
            if (ret < 0) {
                return ret;
            }
        }
        offset += bytes;
    }
    return 0;
}
