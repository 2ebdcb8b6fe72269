/*
 * Block-status queries of one layer and down a backing chain (see
 * block-status.h).
 *
 * A layer asks its driver with the range widened to the request
 * alignment and cuts the answer back; a node without children answers a
 * cached data run without asking (and a full-mode data answer refills that
 * cache). The pass-through and probe-file bits are requests from the
 * driver to this layer and are resolved here, never handed on.
 */
#include "block/io/block-status.h"

#include <assert.h>
#include <errno.h>

#include "block/graph/graph-lock.h"
#include "block/io/io-internal.h"
#include "block/io/io.h"
#include "util/bufferiszero.h"
#include "util/macros.h"
#include "util/memalign.h"

static constexpr unsigned int BDRV_BLOCK_MODE_FULL = BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;

/* The answer of a node whose driver cannot tell: all data, mapped onto a protocol node itself. */
static int bdrv_block_status_unknown(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     int64_t total_size, int64_t *pnum, int64_t *map,
                                     BlockDriverState **file)
{
    int ret = BDRV_BLOCK_DATA | BDRV_BLOCK_ALLOCATED;

    *pnum = bytes;
    if (offset + bytes == total_size) {
        ret |= BDRV_BLOCK_EOF;
    }
    if (bs->drv->protocol_name) {
        ret |= BDRV_BLOCK_OFFSET_VALID;
        *map = offset;
        *file = bs;
    }
    return ret;
}

/* The driver's (or the cache's) answer for an aligned range; a filter passes to its child. */
static int bdrv_block_status_ask(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                 int64_t bytes, int64_t *pnum, int64_t *map,
                                 BlockDriverState **file)
{
    BlockDriver *drv = bs->drv;

    if (!drv->bdrv_co_block_status) {
        *pnum = bytes;
        *map = offset;
        *file = bdrv_filter_bs(bs);
        return BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_OFFSET_VALID;
    }

    bool leaf = YLIST_EMPTY(&bs->children);
    if (leaf && bdrv_bsc_is_data(bs, offset, pnum)) {
        *map = offset;
        *file = bs;
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
    }
    int ret = drv->bdrv_co_block_status(bs, mode, offset, bytes, pnum, map, file);
    if (mode == BDRV_BLOCK_MODE_FULL && leaf &&
        ret == (BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID)) {
        /* Only a run of the node's own bytes, mapped onto themselves, may be cached. */
        assert(*file == bs);
        assert(*map == offset);
        bdrv_bsc_fill(bs, offset, *pnum);
    }
    return ret;
}

/* Whether an unallocated run of a node with backing support reads as zeroes. */
static bool bdrv_unallocated_reads_zero(BlockDriverState *bs, unsigned int mode, int64_t offset)
{
    BlockDriverState *cow_bs = bdrv_cow_bs(bs);

    if (!cow_bs) {
        return true;
    }
    if (mode != BDRV_BLOCK_MODE_FULL) {
        return false;
    }
    int64_t backing_size = bdrv_co_getlength(cow_bs);
    return backing_size >= 0 && offset >= backing_size;
}

/*
 * The file node's view of a data run the driver asked about: beyond the
 * file's end reads as zeroes, else the file's zero bit over its (maybe
 * shorter) run. A failing question changes nothing.
 */
static int bdrv_block_status_probe_file(BlockDriverState *file, unsigned int mode, int64_t map,
                                        int ret, int64_t *pnum);

/* The status of one layer. */
static int bdrv_co_do_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                   int64_t bytes, int64_t *pnum, int64_t *map,
                                   BlockDriverState **file)
{
    int64_t local_map = 0;
    BlockDriverState *local_file = nullptr;
    int ret;

    assert(pnum);
    *pnum = 0;
    int64_t total_size = bdrv_co_getlength(bs);
    if (total_size < 0) {
        ret = total_size;
    } else if (offset >= total_size) {
        ret = BDRV_BLOCK_EOF;
    } else if (bytes == 0) {
        ret = 0;
    } else if (!bs->drv->bdrv_co_block_status && !bdrv_filter_child(bs)) {
        ret = bdrv_block_status_unknown(bs, offset, MIN(bytes, total_size - offset), total_size,
                                        pnum, &local_map, &local_file);
    } else {
        bytes = MIN(bytes, total_size - offset);
        bdrv_inc_in_flight(bs);

        uint32_t align = bs->bl.request_alignment;
        int64_t aligned_offset = YOVA_ALIGN_DOWN(offset, align);
        int64_t aligned_bytes = ROUND_UP(offset + bytes, align) - aligned_offset;
        int64_t head = offset - aligned_offset;

        ret = bdrv_block_status_ask(bs, mode, aligned_offset, aligned_bytes, pnum, &local_map,
                                    &local_file);
        if (ret < 0) {
            *pnum = 0;
        } else {
            assert(*pnum && YOVA_IS_ALIGNED(*pnum, align) && *pnum > head);
            if (ret & BDRV_BLOCK_PROBE_FILE) {
                assert((ret & BDRV_BLOCK_DATA) && (ret & BDRV_BLOCK_OFFSET_VALID) &&
                       !(ret & BDRV_BLOCK_ZERO));
            }
            *pnum = MIN(*pnum - head, bytes);
            if (ret & BDRV_BLOCK_OFFSET_VALID) {
                local_map += head;
            }

            if (ret & BDRV_BLOCK_PASSTHROUGH) {
                assert((ret & BDRV_BLOCK_OFFSET_VALID) && local_file);
                ret = bdrv_co_do_block_status(local_file, mode, local_map, *pnum, pnum,
                                              &local_map, &local_file);
            } else {
                if (ret & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO)) {
                    ret |= BDRV_BLOCK_ALLOCATED;
                } else if (bs->drv->supports_backing &&
                           bdrv_unallocated_reads_zero(bs, mode, offset)) {
                    ret |= BDRV_BLOCK_ZERO;
                }
                if (mode == BDRV_BLOCK_MODE_FULL && (ret & BDRV_BLOCK_PROBE_FILE) &&
                    local_file && local_file != bs) {
                    ret = bdrv_block_status_probe_file(local_file, mode, local_map, ret, pnum);
                }
            }
        }
        bdrv_dec_in_flight(bs);
        if (ret >= 0 && offset + *pnum == total_size) {
            ret |= BDRV_BLOCK_EOF;
        }
    }

    if (ret >= 0) {
        ret &= ~(BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_PROBE_FILE);
    }
    if (file) {
        *file = local_file;
    }
    if (map) {
        *map = local_map;
    }
    return ret;
}

static int bdrv_block_status_probe_file(BlockDriverState *file, unsigned int mode, int64_t map,
                                        int ret, int64_t *pnum)
{
    int64_t file_pnum;
    int file_ret =
        bdrv_co_do_block_status(file, mode, map, *pnum, &file_pnum, nullptr, nullptr);

    if (file_ret < 0) {
        return ret;
    }
    if ((file_ret & BDRV_BLOCK_EOF) && (!file_pnum || (file_ret & BDRV_BLOCK_ZERO))) {
        /* Reading beyond the file's end gives zeroes. */
        return ret | BDRV_BLOCK_ZERO;
    }
    *pnum = file_pnum;
    return ret | (file_ret & BDRV_BLOCK_ZERO);
}

int bdrv_co_common_block_status_above(BlockDriverState *bs, BlockDriverState *base,
                                      bool include_base, unsigned int mode, int64_t offset,
                                      int64_t bytes, int64_t *pnum, int64_t *map,
                                      BlockDriverState **file, int *depth)
{
    int local_depth;

    assert_bdrv_graph_readable();
    assert(!include_base || base);
    if (!depth) {
        depth = &local_depth;
    }
    *depth = 0;
    if (!include_base && bs == base) {
        *pnum = bytes;
        return 0;
    }

    int ret = bdrv_co_do_block_status(bs, mode, offset, bytes, pnum, map, file);
    ++*depth;
    if (ret < 0 || *pnum == 0 || (ret & BDRV_BLOCK_ALLOCATED) || bs == base) {
        return ret;
    }

    /* Where the top layer's run reached its end, if it did. */
    int64_t eof = (ret & BDRV_BLOCK_EOF) ? offset + *pnum : 0;
    assert(*pnum <= bytes);
    bytes = *pnum;

    for (BlockDriverState *p = bdrv_filter_or_cow_bs(bs); include_base || p != base;
         p = bdrv_filter_or_cow_bs(p)) {
        ret = bdrv_co_do_block_status(p, mode, offset, bytes, pnum, map, file);
        ++*depth;
        if (ret < 0) {
            return ret;
        }
        if (*pnum == 0) {
            /* The lower layer ends before the range: what lies beyond it reads as zeroes. */
            assert(ret & BDRV_BLOCK_EOF);
            *pnum = bytes;
            if (file) {
                *file = p;
            }
            ret = BDRV_BLOCK_ZERO | BDRV_BLOCK_ALLOCATED;
            break;
        }
        if (ret & BDRV_BLOCK_ALLOCATED) {
            /* The end of a lower layer is not the end of the top node. */
            ret &= ~BDRV_BLOCK_EOF;
            break;
        }
        if (p == base) {
            assert(include_base);
            break;
        }
        assert(*pnum <= bytes);
        bytes = *pnum;
    }

    if (offset + *pnum == eof) {
        ret |= BDRV_BLOCK_EOF;
    }
    return ret;
}

int bdrv_co_block_status_above(BlockDriverState *bs, BlockDriverState *base, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map,
                               BlockDriverState **file)
{
    return bdrv_co_common_block_status_above(bs, base, false, BDRV_BLOCK_MODE_FULL, offset,
                                             bytes, pnum, map, file, nullptr);
}

int bdrv_co_block_status(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum,
                         int64_t *map, BlockDriverState **file)
{
    return bdrv_co_block_status_above(bs, bdrv_filter_or_cow_bs(bs), offset, bytes, pnum, map,
                                      file);
}

int bdrv_co_is_allocated(BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum)
{
    int64_t local_pnum;
    int ret =
        bdrv_co_common_block_status_above(bs, bs, true, BDRV_BLOCK_ALLOCATED, offset, bytes,
                                          pnum ? pnum : &local_pnum, nullptr, nullptr, nullptr);
    if (ret < 0) {
        return ret;
    }
    return !!(ret & BDRV_BLOCK_ALLOCATED);
}

int bdrv_co_is_allocated_above(BlockDriverState *bs, BlockDriverState *base, bool include_base,
                               int64_t offset, int64_t bytes, int64_t *pnum)
{
    int depth;
    int ret = bdrv_co_common_block_status_above(bs, base, include_base, BDRV_BLOCK_ALLOCATED,
                                                offset, bytes, pnum, nullptr, nullptr, &depth);
    if (ret < 0) {
        return ret;
    }
    return (ret & BDRV_BLOCK_ALLOCATED) ? depth : 0;
}

int bdrv_co_is_zero_fast(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    while (bytes) {
        int64_t pnum;
        int ret = bdrv_co_common_block_status_above(bs, nullptr, false, BDRV_BLOCK_ZERO, offset,
                                                    bytes, &pnum, nullptr, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        if (!(ret & BDRV_BLOCK_ZERO)) {
            return 0;
        }
        offset += pnum;
        bytes -= pnum;
    }
    return 1;
}

int bdrv_co_is_all_zeroes(BlockDriverState *bs)
{
    int64_t bytes = bdrv_co_getlength(bs);
    if (bytes < 0) {
        return bytes;
    }

    int64_t pnum;
    int ret = bdrv_co_common_block_status_above(bs, nullptr, false, BDRV_BLOCK_ZERO, 0, bytes,
                                                &pnum, nullptr, nullptr, nullptr);
    if (ret < 0) {
        return ret;
    }
    if (ret & BDRV_BLOCK_ZERO) {
        return bdrv_co_is_zero_fast(bs, pnum, bytes - pnum);
    }
    if (pnum > BDRV_ALL_ZEROES_READ_MAX) {
        return 0;
    }
    /* A short leading data run may still be zeroes (a freshly formatted header, say). */
    ret = bdrv_co_is_zero_fast(bs, pnum, bytes - pnum);
    if (ret <= 0) {
        return ret;
    }
    void *buf = yova_blockalign(bs, pnum);
    struct iovec iov = {buf, (size_t)pnum};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    ret = bdrv_driver_preadv(bs, 0, pnum, &yiov, 0, BdrvRequestFlags(0));
    if (ret >= 0) {
        ret = buffer_is_zero(buf, pnum);
    }
    yova_vfree(buf);
    return ret;
}
