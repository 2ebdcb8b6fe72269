/*
 * Copy offload between two nodes (see block/io/copy-range.h). The side that
 * drives the copy is tracked on its own node: the source as a read that
 * waits for serialising requests, the destination as a write.
 */
#include "block/io/copy-range.h"

#include <errno.h>

#include "block/graph/graph-lock.h"
#include "block/io/co-wrappers.h"
#include "block/io/io-internal.h"
#include "block/io/io-ops-internal.h"
#include "block/trace.h"

// A null child and a child with no node attached both count as having no medium. The test order
// matters, since each step dereferences what the one before has checked.
static bool bdrv_copy_range_has_medium(BdrvChild *c)
{
    return c && c->bs && bdrv_co_is_inserted(c->bs);
}

// Tracks the copy on the source node only, as a read of src_offset and bytes. With src_offset 0,
// dst_offset 65536 and bytes 4096, the record covers 0 to 4095 of the source, and no record is
// made here for the destination.
static int bdrv_co_copy_range_by_source(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                                        int64_t dst_offset, int64_t bytes,
                                        BdrvRequestFlags read_flags,
                                        BdrvRequestFlags write_flags)
{
    BlockDriverState *bs = src->bs;
    // Declared before the request record and released on return, so the node stays counted in
    // flight until after tracked_request_end.
    BdrvInFlightGuard in_flight(bs);
    BdrvTrackedRequest req;

    assert(!(read_flags & BDRV_REQ_SERIALISING));
    tracked_request_begin(&req, bs, src_offset, bytes, BDRV_TRACKED_READ);
    // Needs the record begun above, and has to finish before the driver reads, or the copy could
    // pick up data that an overlapping serialising request is still changing.
    bdrv_wait_serialising_requests(&req);
    int ret = bs->drv->bdrv_co_copy_range_from(bs, src, src_offset, dst, dst_offset, bytes,
                                               read_flags, write_flags);
    tracked_request_end(&req);
    return ret;
}

// The mirror of the by-source form: the same example would be tracked as a write of 65536 to 69631
// on the destination node.
static int bdrv_co_copy_range_by_destination(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                                             int64_t dst_offset, int64_t bytes,
                                             BdrvRequestFlags read_flags,
                                             BdrvRequestFlags write_flags)
{
    BlockDriverState *bs = dst->bs;
    BdrvInFlightGuard in_flight(bs);
    BdrvTrackedRequest req;

    tracked_request_begin(&req, bs, dst_offset, bytes, BDRV_TRACKED_WRITE);
    int ret = bdrv_co_write_req_prepare(dst, dst_offset, bytes, &req, write_flags);
    // A failed prepare skips the driver, but control still reaches the finish and end calls below,
    // so the error is passed to the finish step and the record is always taken off the node.
    if (ret == 0) {
        ret = bs->drv->bdrv_co_copy_range_to(bs, src, src_offset, dst, dst_offset, bytes,
                                             read_flags, write_flags);
    }
    bdrv_co_write_req_finish(dst, dst_offset, bytes, &req, ret);
    tracked_request_end(&req);
    return ret;
}

static int bdrv_co_copy_range_internal(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                                       int64_t dst_offset, int64_t bytes,
                                       BdrvRequestFlags read_flags,
                                       BdrvRequestFlags write_flags, bool by_source)
{
    // The lock keeps the children and their nodes in place while the checks and the driver call
    // use them.
    assert_bdrv_graph_readable();
    assert(!((read_flags | write_flags) & (BDRV_REQ_NO_FALLBACK | BDRV_REQ_NO_WAIT)));
    if (!bdrv_copy_range_has_medium(dst)) {
        return -ENOMEDIUM;
    }
    // The destination is checked in full before the source is looked at, because the zero-write
    // branch below needs nothing else.
    if (int ret = bdrv_check_request32(dst_offset, bytes, nullptr, 0)) {
        return ret;
    }
    // Zeroes have no source data, so src may be null here and src_offset is ignored. The result is
    // that of an ordinary zero write.
    if (write_flags & BDRV_REQ_WRITE_ZEROES) {
        return bdrv_co_pwrite_zeroes(dst, dst_offset, bytes, write_flags);
    }
    if (!bdrv_copy_range_has_medium(src)) {
        return -ENOMEDIUM;
    }
    if (int ret = bdrv_check_request32(src_offset, bytes, nullptr, 0)) {
        return ret;
    }
    // Both callbacks are required whichever side drives. The refusal comes before any request is
    // tracked or data moved, and there is no fallback to a read and write here: the caller gets
    // -ENOTSUP.
    if (!src->bs->drv->bdrv_co_copy_range_from || !dst->bs->drv->bdrv_co_copy_range_to ||
        src->bs->encrypted || dst->bs->encrypted) {
        return -ENOTSUP;
    }
    if (by_source) {
        return bdrv_co_copy_range_by_source(src, src_offset, dst, dst_offset, bytes, read_flags,
                                            write_flags);
    }
    return bdrv_co_copy_range_by_destination(src, src_offset, dst, dst_offset, bytes,
                                             read_flags, write_flags);
}

int bdrv_co_copy_range_from(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                            int64_t dst_offset, int64_t bytes, BdrvRequestFlags read_flags,
                            BdrvRequestFlags write_flags)
{
    trace_bdrv_co_copy_range_from(src, src_offset, dst, dst_offset, bytes, read_flags,
                                  write_flags);
    return bdrv_co_copy_range_internal(src, src_offset, dst, dst_offset, bytes, read_flags,
                                       write_flags, true);
}

int bdrv_co_copy_range_to(BdrvChild *src, int64_t src_offset, BdrvChild *dst,
                          int64_t dst_offset, int64_t bytes, BdrvRequestFlags read_flags,
                          BdrvRequestFlags write_flags)
{
    trace_bdrv_co_copy_range_to(src, src_offset, dst, dst_offset, bytes, read_flags,
                                write_flags);
    return bdrv_co_copy_range_internal(src, src_offset, dst, dst_offset, bytes, read_flags,
                                       write_flags, false);
}

// Starts from the source side, so the first driver called is the source's.
int bdrv_co_copy_range(BdrvChild *src, int64_t src_offset, BdrvChild *dst, int64_t dst_offset,
                       int64_t bytes, BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    return bdrv_co_copy_range_from(src, src_offset, dst, dst_offset, bytes, read_flags,
                                   write_flags);
}
