/*
 * The preallocate filter (see block/filters/preallocate.h).
 *
 * Three ends describe the child file as the filter sees it: data_end, the
 * length the node reports (the end of what was written through it);
 * zero_start, from where up to the end of the file only zeroes lie (the
 * filter's preallocation, or zero writes merged into it); and file_end,
 * the child's length. A negative value means "unknown" and is learnt again
 * from the child when needed. The invariant that makes a merged zero write
 * safe to answer without the child: nothing but zeroes lies in
 * [zero_start, file_end).
 *
 * The state has no lock: every request of the node runs in its context's
 * thread, and file_end is advanced before the preallocating zero write is
 * issued, so requests that run while it waits see the new end and do not
 * preallocate again. Open, close, reopen and inactivation run in the main
 * thread.
 */
#include "block/filters/preallocate.h"

#include <errno.h>

#include <memory>

#include "block/filters/preallocate-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/co-wrappers.h"
#include "block/io/discard-truncate.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "config/yova-option-ydict.h"
#include "util/macros.h"
#include "util/yova-option.h"
#include "yobject/ydict.h"

/* The two options, replaced together by a reopen. */
typedef struct PreallocateOpts {
    int64_t prealloc_size;
    int64_t prealloc_align;
} PreallocateOpts;

typedef struct BDRVPreallocateState {
    PreallocateOpts opts;
    int64_t data_end;
    int64_t zero_start;
    int64_t file_end;
} BDRVPreallocateState;

static constexpr int64_t PREALLOCATE_DEFAULT_ALIGN = 1 << 20;
static constexpr int64_t PREALLOCATE_DEFAULT_SIZE = 128 << 20;
/* The ends' value while unknown. */
static constexpr int64_t PREALLOCATE_UNKNOWN = -EINVAL;

static const YovaOptDesc preallocate_opts_desc[] = {
    {.name = PREALLOCATE_OPT_ALIGN,
     .type = YOVA_OPT_SIZE,
     .help = PREALLOCATE_MSG_HELP_ALIGN,
     .default_value = nullptr},
    {.name = PREALLOCATE_OPT_SIZE,
     .type = YOVA_OPT_SIZE,
     .help = PREALLOCATE_MSG_HELP_SIZE,
     .default_value = nullptr},
    {},
};

static YovaOptsList preallocate_opts = {
    .name = "preallocate",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = preallocate_opts_desc,
};

struct PreallocateOptsDel {
    void operator()(YovaOpts *opts) const { yova_opts_del(opts); }
};

static BDRVPreallocateState *preallocate_state(BlockDriverState *bs)
{
    return static_cast<BDRVPreallocateState *>(bs->opaque);
}

static void preallocate_forget_ends(BDRVPreallocateState *s, int64_t value)
{
    s->data_end = value;
    s->zero_start = value;
    s->file_end = value;
}

/* ---- Options ---- */

/*
 * The alignment is used as a 32-bit unsigned value beside the child's
 * request alignment: 4 GiB and above cannot be honoured and are refused
 * here rather than silently truncated.
 */
static bool preallocate_absorb_opts(PreallocateOpts *dest, YDict *options,
                                    BlockDriverState *child_bs, Error **errp)
{
    std::unique_ptr<YovaOpts, PreallocateOptsDel> opts(
        yova_opts_create(&preallocate_opts, nullptr, false, &error_abort));

    if (!yova_opts_absorb_ydict(opts.get(), options, errp)) {
        return false;
    }
    uint64_t align =
        yova_opt_get_size(opts.get(), PREALLOCATE_OPT_ALIGN, PREALLOCATE_DEFAULT_ALIGN);
    uint64_t size =
        yova_opt_get_size(opts.get(), PREALLOCATE_OPT_SIZE, PREALLOCATE_DEFAULT_SIZE);

    if (align > UINT32_MAX) {
        error_setg(errp, PREALLOCATE_MSG_ALIGN_TOO_LARGE);
        return false;
    }
    /* Kept as a signed length: a larger size would turn negative. */
    if (size > INT64_MAX) {
        error_setg(errp, PREALLOCATE_MSG_SIZE_TOO_LARGE);
        return false;
    }
    if (!YOVA_IS_ALIGNED(align, BDRV_SECTOR_SIZE)) {
        error_setg(errp, PREALLOCATE_MSG_ALIGN_SECTOR, BDRV_SECTOR_SIZE);
        return false;
    }
    if (!YOVA_IS_ALIGNED(align, child_bs->bl.request_alignment)) {
        error_setg(errp, PREALLOCATE_MSG_ALIGN_CHILD, (int)child_bs->bl.request_alignment);
        return false;
    }
    dest->prealloc_align = (int64_t)align;
    dest->prealloc_size = (int64_t)size;
    return true;
}

/* ---- Permissions ---- */

static bool preallocate_can_write_resize(uint64_t perm)
{
    return (perm & BLK_PERM_WRITE) && (perm & BLK_PERM_RESIZE);
}

/* Whether the filter may preallocate: it alone writes and resizes the child. */
static bool preallocate_has_perms(BlockDriverState *bs)
{
    if (!preallocate_can_write_resize(bs->file->perm)) {
        return false;
    }
    assert(!(bs->file->shared_perm & BLK_PERM_WRITE));
    assert(!(bs->file->shared_perm & BLK_PERM_RESIZE));
    return true;
}

static void preallocate_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                                   BlockReopenQueue *reopen_queue, uint64_t perm,
                                   uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    if (preallocate_can_write_resize(perm)) {
        /* Nobody else may change the file under the filter's bookkeeping. */
        *nperm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        *nshared &= ~(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    }
}

/* ---- Open, close, inactivation and reopen ---- */

static int preallocate_open(BlockDriverState *bs, YDict *options, int, Error **errp)
{
    BDRVPreallocateState *s = preallocate_state(bs);

    preallocate_forget_ends(s, PREALLOCATE_UNKNOWN);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!preallocate_absorb_opts(&s->opts, options, bs->file->bs, errp)) {
        return -EINVAL;
    }
    BlockDriverState *child_bs = bs->file->bs;
    bs->supported_write_flags = BDRV_REQ_UNCHANGED_DATA |
                                (BDRV_REQ_FORCE_UNIT_ACCESS & child_bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_UNCHANGED_DATA |
        ((BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK) &
         child_bs->supported_zero_flags);
    return 0;
}

/* Cuts the file back to the data and forgets the ends; the truncation's result does not matter. */
static void preallocate_truncate_to_real_size(BlockDriverState *bs)
{
    BDRVPreallocateState *s = preallocate_state(bs);

    if (!preallocate_has_perms(bs)) {
        return;
    }
    /*
     * A preallocation that failed may have grown the file part of the way
     * before it failed, and left its end unknown: ask the file.
     */
    if (s->data_end >= 0 && s->file_end < 0) {
        s->file_end = bdrv_getlength(bs->file->bs);
    }
    if (s->data_end >= 0 && s->data_end < s->file_end) {
        bdrv_truncate(bs->file, s->data_end, true, PREALLOC_MODE_OFF, BdrvRequestFlags(0),
                      nullptr);
    }
    preallocate_forget_ends(s, PREALLOCATE_UNKNOWN);
}

/*
 * The last parent has detached by now, and the permission refresh that
 * followed took write and resize from the child edge: they are asked for
 * again to cut the file back. When another parent of the child is in the
 * way, the surplus stays.
 */
static void preallocate_close(BlockDriverState *bs)
{
    BDRVPreallocateState *s = preallocate_state(bs);
    BdrvChild *file = bs->file;

    GLOBAL_STATE_CODE();
    if (s->data_end >= 0 && !preallocate_can_write_resize(file->perm)) {
        bdrv_graph_wrlock_drained();
        int ret = bdrv_child_try_set_perm(
            file, file->perm | BLK_PERM_WRITE | BLK_PERM_RESIZE,
            file->shared_perm & ~(BLK_PERM_WRITE | BLK_PERM_RESIZE), nullptr);
        bdrv_graph_wrunlock();
        if (ret < 0) {
            return;
        }
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    preallocate_truncate_to_real_size(bs);
}

static int preallocate_inactivate(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    preallocate_truncate_to_real_size(bs);
    return 0;
}

static int preallocate_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    BlockDriverState *bs = state->bs;
    PreallocateOpts *new_opts = g_new0(PreallocateOpts, 1);

    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!preallocate_absorb_opts(new_opts, state->options, bs->file->bs, errp)) {
        g_free(new_opts);
        return -EINVAL;
    }
    /* Permissions still allow it now; after the reopen they will not. */
    if (!(state->flags & BDRV_O_RDWR)) {
        preallocate_truncate_to_real_size(bs);
    }
    state->opaque = new_opts;
    return 0;
}

static void preallocate_reopen_commit(BDRVReopenState *state)
{
    preallocate_state(state->bs)->opts = *static_cast<PreallocateOpts *>(state->opaque);
    g_free(state->opaque);
    state->opaque = nullptr;
}

static void preallocate_reopen_abort(BDRVReopenState *state)
{
    g_free(state->opaque);
    state->opaque = nullptr;
}

/* ---- Requests ---- */

static int preallocate_co_preadv_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      YOVAIOVector *yiov, size_t yiov_offset,
                                      BdrvRequestFlags flags)
{
    return bdrv_co_preadv_part(bs->file, offset, bytes, yiov, yiov_offset, flags);
}

static int preallocate_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

/* Asks the child for file_end when it is unknown: false (file_end holding the error) on failure. */
static bool preallocate_learn_file_end(BlockDriverState *bs)
{
    BDRVPreallocateState *s = preallocate_state(bs);

    if (s->file_end < 0) {
        s->file_end = bdrv_co_getlength(bs->file->bs);
    }
    return s->file_end >= 0;
}

/*
 * Keeps the bookkeeping of a write of [offset, offset + bytes) and
 * preallocates when it reaches past the file. want_merge_zero: the write
 * is a plain zero write, which may be answered from the zeroes already in
 * the file; true means it is, and the child need not see it.
 */
static bool handle_write(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         bool want_merge_zero)
{
    BDRVPreallocateState *s = preallocate_state(bs);
    int64_t end = offset + bytes;
    uint32_t file_align = bs->file->bs->bl.request_alignment;
    uint32_t align = (uint32_t)MAX((int64_t)file_align, s->opts.prealloc_align);

    assert(YOVA_IS_ALIGNED(s->opts.prealloc_align, file_align));
    if (!preallocate_has_perms(bs)) {
        return false;
    }
    if (s->data_end < 0) {
        s->data_end = bdrv_co_getlength(bs->file->bs);
        if (s->data_end < 0) {
            return false;
        }
        if (s->file_end < 0) {
            s->file_end = s->data_end;
        }
    }
    if (end <= s->data_end) {
        /*
         * Nothing new, but data written into the zero range ends it there:
         * a later zero write starting at the old zero_start would else be
         * answered from bytes that no longer hold zeroes.
         */
        if (!want_merge_zero && s->zero_start >= 0 && end > s->zero_start) {
            s->zero_start = end;
        }
        return false;
    }
    s->data_end = end;
    if (!(s->zero_start >= 0 && want_merge_zero)) {
        s->zero_start = end;
    }
    if (!preallocate_learn_file_end(bs)) {
        return false;
    }
    if ((uint64_t)end <= (uint64_t)s->file_end) {
        return want_merge_zero && offset >= s->zero_start;
    }

    int64_t start =
        ROUND_UP(want_merge_zero ? MIN(offset, s->file_end) : s->file_end, (int64_t)file_align);
    /*
     * Both terms are at most INT64_MAX, so their sum fits unsigned. Growth
     * that would carry the file past the largest length a node can have is
     * left out: the write itself still goes ahead.
     */
    uint64_t grown =
        ROUND_UP((uint64_t)MAX(start, end) + (uint64_t)s->opts.prealloc_size, (uint64_t)align);
    if (grown > (uint64_t)BDRV_MAX_LENGTH) {
        return false;
    }
    int64_t new_end = (int64_t)grown;
    /* Published first: requests running while the zero write waits must not preallocate. */
    s->file_end = new_end;
    int ret = bdrv_co_pwrite_zeroes(
        bs->file, start, new_end - start,
        BdrvRequestFlags(BDRV_REQ_NO_FALLBACK | BDRV_REQ_SERIALISING | BDRV_REQ_NO_WAIT));
    if (ret < 0) {
        s->file_end = ret;
        return false;
    }
    return want_merge_zero && offset >= start;
}

static int preallocate_co_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                       YOVAIOVector *yiov, size_t yiov_offset,
                                       BdrvRequestFlags flags)
{
    handle_write(bs, offset, bytes, false);
    return bdrv_co_pwritev_part(bs->file, offset, bytes, yiov, yiov_offset, flags);
}

static int preallocate_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                        BdrvRequestFlags flags)
{
    /* Only a plain zero write can be merged: unmapping or forcing it must reach the file. */
    bool want_merge_zero = !(flags & ~(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_NO_FALLBACK));

    if (handle_write(bs, offset, bytes, want_merge_zero)) {
        return 0;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int preallocate_co_flush(BlockDriverState *bs)
{
    return bdrv_co_flush(bs->file->bs);
}

/* Grows within the preallocation (falloc) or drops it first, then sets the child's size. */
static int preallocate_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                                   PreallocMode prealloc, BdrvRequestFlags flags, Error **errp)
{
    BDRVPreallocateState *s = preallocate_state(bs);

    if (s->data_end >= 0 && offset > s->data_end) {
        if (!preallocate_learn_file_end(bs)) {
            error_setg(errp, PREALLOCATE_MSG_NO_LENGTH);
            return (int)s->file_end;
        }
        if (prealloc == PREALLOC_MODE_FALLOC) {
            /* The space is already there, and reads as zeroes. */
            if (offset <= s->file_end) {
                s->data_end = offset;
                return 0;
            }
        } else if (s->file_end > s->data_end) {
            /* Other modes must see the file as long as the data, or they would skip the gap. */
            int ret = bdrv_co_truncate(bs->file, s->data_end, true, PREALLOC_MODE_OFF,
                                       BdrvRequestFlags(0), errp);
            if (ret < 0) {
                s->file_end = ret;
                if (errp && *errp) {
                    error_prepend(errp, PREALLOCATE_MSG_DROP_FAILED);
                }
                return ret;
            }
            s->file_end = s->data_end;
        }
        s->data_end = offset;
    }

    int ret = bdrv_co_truncate(bs->file, offset, exact, prealloc, flags, errp);
    if (ret < 0) {
        preallocate_forget_ends(s, ret);
        return ret;
    }
    if (preallocate_has_perms(bs)) {
        preallocate_forget_ends(s, offset);
    }
    return 0;
}

static int64_t preallocate_co_getlength(BlockDriverState *bs)
{
    BDRVPreallocateState *s = preallocate_state(bs);

    if (s->data_end >= 0) {
        return s->data_end;
    }
    return bdrv_co_getlength(bs->file->bs);
}

static BlockDriver bdrv_preallocate = {
    .format_name = "preallocate",
    .instance_size = sizeof(BDRVPreallocateState),
    .is_filter = true,

    .bdrv_reopen_prepare = preallocate_reopen_prepare,
    .bdrv_reopen_commit = preallocate_reopen_commit,
    .bdrv_reopen_abort = preallocate_reopen_abort,
    .bdrv_open = preallocate_open,
    .bdrv_close = preallocate_close,
    .bdrv_inactivate = preallocate_inactivate,
    .bdrv_child_perm = preallocate_child_perm,

    .bdrv_co_preadv_part = preallocate_co_preadv_part,
    .bdrv_co_pwritev_part = preallocate_co_pwritev_part,
    .bdrv_co_pwrite_zeroes = preallocate_co_pwrite_zeroes,
    .bdrv_co_pdiscard = preallocate_co_pdiscard,
    .bdrv_co_flush = preallocate_co_flush,
    .bdrv_co_truncate = preallocate_co_truncate,
    .bdrv_co_getlength = preallocate_co_getlength,
};

void bdrv_preallocate_init(void)
{
    bdrv_register(&bdrv_preallocate);
}
