/*
 * The "raw" format driver (see block/formats/raw-format.h).
 *
 * Without a window the node behaves like a filter over its child; with one
 * every request is shifted by the window start and refused where it leaves
 * the window. The window is read without a lock by the request slots: it
 * changes only in open, reopen commit, getlength and truncate.
 *
 * A probed node (opened without a given format) guards its first sector:
 * a write there whose data a probe would give to another format is
 * refused, since the next open of the image would then read the guest's
 * data as that format's metadata (backing files included). Copy offload
 * into that sector is refused too, so that its callers fall back to a
 * write the guard can see.
 */
#include "block/formats/raw-format.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "block/formats/raw-format-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/graph/permission.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/copy-range.h"
#include "block/io/discard-truncate.h"
#include "block/io/io.h"
#include "block/io/passthrough.h"
#include "config/yova-option-ydict.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/yova-option.h"
#include "yobject/ydict.h"

typedef struct BDRVRawFormatState {
    uint64_t offset;
    uint64_t size;
    bool has_size;
} BDRVRawFormatState;

/* The bytes of the image that format probing reads. */
static constexpr int64_t RAW_PROBE_BYTES = 512;

static const YovaOptDesc raw_runtime_opts_desc[] = {
    {.name = RAW_OPT_OFFSET,
     .type = YOVA_OPT_SIZE,
     .help = RAW_FMT_HELP_OFFSET,
     .default_value = nullptr},
    {.name = RAW_OPT_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = RAW_FMT_HELP_SIZE,
     .default_value = nullptr},
    {},
};

static YovaOptsList raw_runtime_opts = {
    .name = "raw",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = raw_runtime_opts_desc,
};

static const YovaOptDesc raw_create_opts_desc[] = {
    {.name = BLOCK_OPT_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = RAW_FMT_HELP_CREATE_SIZE,
     .default_value = nullptr},
    {},
};

static YovaOptsList raw_create_opts = {
    .name = "raw-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = raw_create_opts_desc,
};

struct RawOptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};

static BDRVRawFormatState *raw_state(BlockDriverState *bs)
{
    return static_cast<BDRVRawFormatState *>(bs->opaque);
}

static bool raw_has_window(const BDRVRawFormatState *s)
{
    return s->offset || s->has_size;
}

/* ---- Options, open and reopen ---- */

/* Takes "offset" and "size" out of options. */
static int raw_read_options(YDict *options, uint64_t *offset, bool *has_size, uint64_t *size,
                            Error **errp)
{
    std::unique_ptr<YovaOpts, RawOptsDel> opts(
        yova_opts_create(&raw_runtime_opts, nullptr, false, &error_abort));

    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    *offset = yova_opt_get_size(opts.get(), RAW_OPT_OFFSET, 0);
    *has_size = yova_opt_find(opts.get(), RAW_OPT_SIZE) != nullptr;
    *size = yova_opt_get_size(opts.get(), RAW_OPT_SIZE, 0);
    return 0;
}

/* Checks a window against the child and stores it in s; the checks run in this order. */
static int raw_apply_options(BlockDriverState *bs, BDRVRawFormatState *s, uint64_t offset,
                             bool has_size, uint64_t size, Error **errp)
{
    int64_t real_size = bdrv_getlength(bs->file->bs);
    if (real_size < 0) {
        error_setg_errno(errp, (int)-real_size, RAW_FMT_ERR_LENGTH);
        return (int)real_size;
    }
    if (offset > (uint64_t)real_size) {
        error_setg(errp, RAW_FMT_ERR_OFFSET, (unsigned long)offset, (long)real_size);
        return -EINVAL;
    }
    if (has_size && (uint64_t)real_size - offset < size) {
        error_setg(errp, RAW_FMT_ERR_WINDOW, (unsigned long)offset, (unsigned long)size,
                   (long)real_size);
        return -EINVAL;
    }
    if (has_size && !YOVA_IS_ALIGNED(size, BDRV_SECTOR_SIZE)) {
        error_setg(errp, RAW_FMT_ERR_SIZE_ALIGN, (unsigned long long)BDRV_SECTOR_SIZE);
        return -EINVAL;
    }
    s->offset = offset;
    s->has_size = has_size;
    s->size = has_size ? size : (uint64_t)real_size - offset;
    return 0;
}

static int raw_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVRawFormatState *s = raw_state(bs);
    uint64_t offset, size;
    bool has_size;

    if (raw_read_options(options, &offset, &has_size, &size, errp) < 0) {
        return -EINVAL;
    }
    BdrvChildRole role = offset || has_size
                             ? (BdrvChildRole)(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY)
                             : BDRV_CHILD_FILTERED_PRIMARY;
    if (!bdrv_open_child(nullptr, options, "file", bs, &child_of_bds, role, false, errp)) {
        return -EINVAL;
    }

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!bs->file) {
        return -EINVAL;
    }
    BlockDriverState *child = bs->file->bs;
    bs->sg = bdrv_is_sg(child);
    bs->supported_write_flags =
        BDRV_REQ_UNCHANGED_DATA | (child->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS);
    bs->supported_zero_flags =
        BDRV_REQ_UNCHANGED_DATA |
        (child->supported_zero_flags &
         (BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK));
    bs->supported_truncate_flags = child->supported_truncate_flags & BDRV_REQ_WRITE_ZEROES;

    if (bs->probed && (bs->open_flags & BDRV_O_RDWR)) {
        bdrv_refresh_filename(child);
        fprintf(stderr, RAW_FMT_WARN_PROBED, child->filename);
    }

    int ret = raw_apply_options(bs, s, offset, has_size, size, errp);
    if (ret < 0) {
        return ret;
    }
    if (bs->sg && raw_has_window(s)) {
        error_setg(errp, RAW_FMT_ERR_SG_WINDOW);
        return -EINVAL;
    }
    return 0;
}

static int raw_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    auto *s = g_new0(BDRVRawFormatState, 1);
    uint64_t offset, size;
    bool has_size;

    int ret = raw_read_options(state->options, &offset, &has_size, &size, errp);
    if (ret == 0) {
        ret = raw_apply_options(state->bs, s, offset, has_size, size, errp);
    }
    /* Abort is not called for an entry whose prepare failed. */
    if (ret < 0) {
        g_free(s);
        return ret;
    }
    state->opaque = s;
    return 0;
}

static void raw_reopen_commit(BDRVReopenState *state)
{
    *raw_state(state->bs) = *static_cast<BDRVRawFormatState *>(state->opaque);
    g_free(state->opaque);
    state->opaque = nullptr;
}

static void raw_reopen_abort(BDRVReopenState *state)
{
    g_free(state->opaque);
    state->opaque = nullptr;
}

/* ---- Requests ---- */

/* Maps a request into the child; -ENOSPC (writing) or -EINVAL when it leaves the window. */
static int raw_adjust_offset(BlockDriverState *bs, int64_t *offset, int64_t bytes,
                             bool is_write)
{
    BDRVRawFormatState *s = raw_state(bs);

    if (s->has_size && ((uint64_t)*offset > s->size || (uint64_t)bytes > s->size - *offset)) {
        return is_write ? -ENOSPC : -EINVAL;
    }
    if ((uint64_t)*offset > (uint64_t)INT64_MAX - s->offset) {
        return -EINVAL;
    }
    *offset += s->offset;
    return 0;
}

static int raw_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, false);
    if (ret < 0) {
        return ret;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_READ_AIO);
    return bdrv_co_preadv_part(bs->file, offset, bytes, yiov, 0, flags);
}

/* Whether the first sector in buf would probe as this node's own format. */
static bool raw_first_sector_is_ours(BlockDriverState *bs, const uint8_t *buf)
{
    return bdrv_probe_all(buf, RAW_PROBE_BYTES, nullptr) == bs->drv;
}

struct RawVfree {
    void operator()(void *p) const { yova_vfree(p); }
};

/* Writes through the guard of a probed node: the checked copy of the first sector goes out. */
static int raw_co_pwritev_guarded(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    /* The 512-byte request alignment of probed nodes makes the request start at 0. */
    assert(offset == 0 && bytes >= RAW_PROBE_BYTES);
    std::unique_ptr<void, RawVfree> buf(yova_try_blockalign(bs->file->bs, RAW_PROBE_BYTES));
    if (!buf) {
        return -ENOMEM;
    }
    if (yova_iovec_to_buf(yiov, 0, buf.get(), RAW_PROBE_BYTES) != (size_t)RAW_PROBE_BYTES) {
        return -EINVAL;
    }
    if (!raw_first_sector_is_ours(bs, static_cast<uint8_t *>(buf.get()))) {
        return -EPERM;
    }

    YOVAIOVector checked;
    yova_iovec_init(&checked, yiov->niov + 1);
    yova_iovec_add(&checked, buf.get(), RAW_PROBE_BYTES);
    yova_iovec_concat(&checked, yiov, RAW_PROBE_BYTES, yiov->size - RAW_PROBE_BYTES);

    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret == 0) {
        bdrv_co_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
        /* The checked copy does not lie in the caller's registered memory. */
        ret = bdrv_co_pwritev_part(bs->file, offset, bytes, &checked, 0,
                                   (BdrvRequestFlags)(flags & ~BDRV_REQ_REGISTERED_BUF));
    }
    yova_iovec_destroy(&checked);
    return ret;
}

static int raw_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    if (bs->probed && bytes > 0 && offset < RAW_PROBE_BYTES) {
        return raw_co_pwritev_guarded(bs, offset, bytes, yiov, flags);
    }
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret < 0) {
        return ret;
    }
    bdrv_co_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
    return bdrv_co_pwritev_part(bs->file, offset, bytes, yiov, 0, flags);
}

static int raw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int raw_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

static int raw_co_copy_range_from(BlockDriverState *bs, BdrvChild *, int64_t src_offset,
                                  BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                  BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    int ret = raw_adjust_offset(bs, &src_offset, bytes, false);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_copy_range_from(bs->file, src_offset, dst, dst_offset, bytes, read_flags,
                                   write_flags);
}

static int raw_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                BdrvChild *, int64_t dst_offset, int64_t bytes,
                                BdrvRequestFlags read_flags, BdrvRequestFlags write_flags)
{
    /* Offload bypasses the guard's look at the data: the caller falls back to a write. */
    if (bs->probed && bytes > 0 && dst_offset < RAW_PROBE_BYTES) {
        return -ENOTSUP;
    }
    int ret = raw_adjust_offset(bs, &dst_offset, bytes, true);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_copy_range_to(src, src_offset, bs->file, dst_offset, bytes, read_flags,
                                 write_flags);
}

static int raw_co_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                               int64_t bytes, int64_t *pnum, int64_t *map,
                               BlockDriverState **file)
{
    *pnum = bytes;
    *map = offset + (int64_t)raw_state(bs)->offset;
    *file = bs->file->bs;
    return BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_PASSTHROUGH;
}

/* ---- Length, truncate and limits ---- */

static int raw_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                           PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    BDRVRawFormatState *s = raw_state(bs);

    if (s->has_size) {
        error_setg(errp, RAW_FMT_ERR_FIXED_SIZE);
        return -ENOTSUP;
    }
    if ((uint64_t)INT64_MAX - (uint64_t)offset < s->offset) {
        error_setg(errp, RAW_FMT_ERR_TOO_LARGE);
        return -EINVAL;
    }
    s->size = offset;
    return bdrv_co_truncate(bs->file, offset + (int64_t)s->offset, exact, prealloc, flags,
                            errp);
}

/* Follows a child that shrank from outside; never grows beyond a fixed size. */
static int64_t raw_co_getlength(BlockDriverState *bs)
{
    BDRVRawFormatState *s = raw_state(bs);
    int64_t len = bdrv_co_getlength(bs->file->bs);

    if (len < 0) {
        return len;
    }
    if ((uint64_t)len < s->offset) {
        s->size = 0;
    } else if (s->has_size) {
        s->size = MIN(s->size, (uint64_t)len - s->offset);
    } else {
        s->size = (uint64_t)len - s->offset;
    }
    return (int64_t)s->size;
}

static void raw_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.variable_length = bs->file->bs->bl.variable_length;
    if (bs->probed) {
        /* Every request touching the first sector then reaches the guard whole. */
        bs->bl.request_alignment = RAW_PROBE_BYTES;
    }
}

static BlockMeasureInfo *raw_measure(YovaOpts *opts, BlockDriverState *in_bs, Error **errp)
{
    int64_t required;

    if (in_bs) {
        required = bdrv_getlength(in_bs);
        if (required < 0) {
            error_setg_errno(errp, (int)-required, RAW_FMT_ERR_MEASURE_LENGTH);
            return nullptr;
        }
    } else {
        required = ROUND_UP(yova_opt_get_size_del(opts, BLOCK_OPT_SIZE, 0), BDRV_SECTOR_SIZE);
    }
    BlockMeasureInfo *info = g_new0(BlockMeasureInfo, 1);
    info->required = required;
    info->fully_allocated = required;
    return info;
}

/* Asks the child for write or resize only when a parent of this node holds them. */
static void raw_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                           BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                           uint64_t *nperm, uint64_t *nshared)
{
    constexpr uint64_t passed = BLK_PERM_WRITE | BLK_PERM_RESIZE;

    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    *nperm = (*nperm & ~passed) | (perm & passed);
}

/* ---- Pass-through to the child ---- */

static int raw_co_create_opts(BlockDriver *, const char *filename, YovaOpts *opts, Error **errp)
{
    return bdrv_co_create_file(filename, opts, errp);
}

static void raw_cancel_in_flight(BlockDriverState *bs)
{
    bdrv_cancel_in_flight(bs->file->bs);
}

static int raw_has_zero_init(BlockDriverState *bs)
{
    return bdrv_has_zero_init(bs->file->bs);
}

static int raw_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    int ret = bdrv_probe_blocksizes(bs->file->bs, bsz);
    if (ret < 0) {
        return ret;
    }
    if (!YOVA_IS_ALIGNED(raw_state(bs)->offset, MAX(bsz->log, bsz->phys))) {
        return -ENOTSUP;
    }
    return 0;
}

static int raw_probe_geometry(BlockDriverState *bs, HDGeometry *geo)
{
    if (raw_has_window(raw_state(bs))) {
        return -ENOTSUP;
    }
    return bdrv_probe_geometry(bs->file->bs, geo);
}

/* Any image may be raw; every other format outbids this. */
static int raw_probe(const uint8_t *, int, const char *)
{
    return 1;
}

static int raw_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    return bdrv_co_get_info(bs->file->bs, bdi);
}

/* Zone requests name zones of the whole device, so they pass unshifted. */
static int raw_co_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                              BlockZoneDescriptor *zones)
{
    return bdrv_co_zone_report(bs->file->bs, offset, nr_zones, zones);
}

static int raw_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len)
{
    return bdrv_co_zone_mgmt(bs->file->bs, op, offset, len);
}

static int raw_co_zone_append(BlockDriverState *bs, int64_t *offset, YOVAIOVector *yiov,
                              BdrvRequestFlags flags)
{
    return bdrv_co_zone_append(bs->file->bs, offset, yiov, flags);
}

static void raw_co_eject(BlockDriverState *bs, bool eject_flag)
{
    bdrv_co_eject(bs->file->bs, eject_flag);
}

static void raw_co_lock_medium(BlockDriverState *bs, bool locked)
{
    bdrv_co_lock_medium(bs->file->bs, locked);
}

static int raw_co_ioctl(BlockDriverState *bs, unsigned long int req, void *buf)
{
    if (raw_has_window(raw_state(bs))) {
        return -ENOTSUP;
    }
    return bdrv_co_ioctl(bs->file->bs, req, buf);
}

/* Both may change on reopen, and a "json:" name of the node must carry both. */
static const char *const raw_window_opts[] = {RAW_OPT_OFFSET, RAW_OPT_SIZE, nullptr};

BlockDriver bdrv_raw = {
    .format_name = "raw",
    .instance_size = sizeof(BDRVRawFormatState),
    .is_image_format = true,
    .allows_zoned_child = true,
    .create_opts = &raw_create_opts,
    .reopen_mutable_opts = raw_window_opts,
    .strong_runtime_opts = raw_window_opts,
    .bdrv_reopen_prepare = raw_reopen_prepare,
    .bdrv_reopen_commit = raw_reopen_commit,
    .bdrv_reopen_abort = raw_reopen_abort,
    .bdrv_open = raw_open,
    .bdrv_co_create_opts = raw_co_create_opts,
    .bdrv_cancel_in_flight = raw_cancel_in_flight,
    .bdrv_refresh_limits = raw_refresh_limits,
    .bdrv_has_zero_init = raw_has_zero_init,
    .bdrv_probe_blocksizes = raw_probe_blocksizes,
    .bdrv_probe_geometry = raw_probe_geometry,
    .bdrv_child_perm = raw_child_perm,
    .bdrv_probe = raw_probe,
    .bdrv_co_preadv = raw_co_preadv,
    .bdrv_co_pwritev = raw_co_pwritev,
    .bdrv_co_pwrite_zeroes = raw_co_pwrite_zeroes,
    .bdrv_co_pdiscard = raw_co_pdiscard,
    .bdrv_co_copy_range_from = raw_co_copy_range_from,
    .bdrv_co_copy_range_to = raw_co_copy_range_to,
    .bdrv_co_block_status = raw_co_block_status,
    .bdrv_co_truncate = raw_co_truncate,
    .bdrv_co_getlength = raw_co_getlength,
    .bdrv_measure = raw_measure,
    .bdrv_co_get_info = raw_co_get_info,
    .bdrv_co_zone_report = raw_co_zone_report,
    .bdrv_co_zone_mgmt = raw_co_zone_mgmt,
    .bdrv_co_zone_append = raw_co_zone_append,
    .bdrv_co_eject = raw_co_eject,
    .bdrv_co_lock_medium = raw_co_lock_medium,
    .bdrv_co_ioctl = raw_co_ioctl,
};

void bdrv_raw_init(void)
{
    bdrv_register(&bdrv_raw);
}
