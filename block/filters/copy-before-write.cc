/*
 * The copy-before-write filter (see block/filters/copy-before-write.h).
 *
 * lock guards denied_bitmap, copied_bitmap, frozen_reads and
 * snapshot_failure. A guest write first copies its clusters (or finds
 * them copied), marks them copied and then waits for snapshot reads that
 * still read those clusters from the source; a snapshot read of clusters
 * not yet copied is recorded in frozen_reads before it reads the source.
 * So the source never changes under a snapshot read, and once a cluster
 * is marked copied every later snapshot read takes it from the target.
 *
 * A copy that outlives its time-out keeps running in the background; it
 * stays counted in the filter node's in-flight requests until it ends, so
 * that closing the node waits for it.
 */
#include "block/filters/copy-before-write.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>

#include <atomic>

#include "block/filters/copy-before-write-internal.h"
#include "block/filters/copy-before-write-messages.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-status.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/discard-truncate.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "block/io/reqlist.h"
#include "block/jobs/block-copy-messages.h"
#include "block/monitor/dirty-bitmap-cmds.h"
#include "util/async/coroutine.h"
#include "util/macros.h"
#include "yapi/visitor.h"
#include "yapi/yapi-util.h"
#include "yapi/yapi-visit-block-core.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"
#include "yobject/ynum.h"

/* "cbw-timeout" counts seconds; even its largest value fits in nanoseconds. */
static constexpr uint64_t CBW_NS_PER_SECOND = 1000000000ULL;

/*
 * What the read lock hands out for a piece served from the target: it is
 * never recorded, so nothing has to wait for it or remove it.
 */
static BlockReq cbw_target_marker = {-1, -1, {}, {}};

CopyBeforeWriteState *cbw_state(BlockDriverState *bs)
{
    return static_cast<CopyBeforeWriteState *>(bs->opaque);
}

/* Holds a coroutine mutex for a scope. */
class CbwLockGuard {
public:
    explicit CbwLockGuard(CoMutex *lock) : lock_(lock) { yova_co_mutex_lock(lock_); }
    ~CbwLockGuard() { yova_co_mutex_unlock(lock_); }
    CbwLockGuard(const CbwLockGuard &) = delete;
    CbwLockGuard &operator=(const CbwLockGuard &) = delete;

private:
    CoMutex *lock_;
};

/* ---- Copy before write ---- */

/* Completion of a copy-before-write call, which may come long after a time-out. */
static void block_copy_cb(void *opaque)
{
    bdrv_dec_in_flight(static_cast<BlockDriverState *>(opaque));
}

static int cbw_do_copy_before_write(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    BdrvRequestFlags flags)
{
    CopyBeforeWriteState *s = cbw_state(bs);

    if (flags & BDRV_REQ_UNCHANGED_DATA) {
        return 0;
    }
    /*
     * Once the snapshot is broken there is nothing left to keep; the
     * failure is set once, under lock, so a look without it suffices.
     */
    if (std::atomic_ref<int>(s->snapshot_failure).load(std::memory_order_relaxed)) {
        return 0;
    }
    int64_t cluster_size = block_copy_cluster_size(s->bcs);
    int64_t off = YOVA_ALIGN_DOWN(offset, cluster_size);
    int64_t end = YOVA_ALIGN_UP(offset + bytes, cluster_size);

    bdrv_inc_in_flight(bs);
    int ret = block_copy(s->bcs, off, end - off, true, s->copy_timeout_ns, block_copy_cb, bs);
    if (ret < 0 && s->on_cbw_error == ON_CBW_ERROR_BREAK_GUEST_WRITE) {
        return ret;
    }

    CbwLockGuard guard(&s->lock);
    if (ret < 0) {
        assert(s->on_cbw_error == ON_CBW_ERROR_BREAK_SNAPSHOT);
        if (!s->snapshot_failure) {
            std::atomic_ref<int>(s->snapshot_failure).store(ret, std::memory_order_relaxed);
            block_copy_set_global_error(s->bcs, ret);
        }
    } else {
        bdrv_set_dirty_bitmap(s->copied_bitmap, off, end - off);
    }
    YovaLockable lockable = yova_make_lockable(&s->lock);
    reqlist_wait_all(&s->frozen_reads, off, end - off, &lockable);
    return 0;
}

/* ---- Guest requests ---- */

static int cbw_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                         YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

static int cbw_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                          YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    int ret = cbw_do_copy_before_write(bs, offset, bytes, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

static int cbw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                BdrvRequestFlags flags)
{
    int ret = cbw_do_copy_before_write(bs, offset, bytes, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int cbw_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int ret = cbw_do_copy_before_write(bs, offset, bytes, BdrvRequestFlags(0));
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

static int cbw_co_flush(BlockDriverState *bs)
{
    if (!bs->file) {
        return 0;
    }
    return bdrv_co_flush(bs->file->bs);
}

/* ---- Snapshot access ---- */

/*
 * Locks the piece of [offset, offset + bytes) that starts at offset and
 * lies wholly in the target or wholly in the source: its length goes to
 * *pnum, the child to read it from to *file. Null when the snapshot is
 * broken or the range holds a denied cluster.
 */
static BlockReq *cbw_snapshot_read_lock(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                        int64_t *pnum, BdrvChild **file)
{
    CopyBeforeWriteState *s = cbw_state(bs);
    CbwLockGuard guard(&s->lock);
    YovaLockable lockable = yova_make_lockable(&s->lock);

    /*
     * Everything is decided again after a wait: a guest write may have
     * copied the piece and then changed the source meanwhile.
     */
    for (;;) {
        if (s->snapshot_failure) {
            return nullptr;
        }
        if (bdrv_dirty_bitmap_next_dirty(s->denied_bitmap, offset, bytes) != -1) {
            return nullptr;
        }
        if (bdrv_dirty_bitmap_status(s->copied_bitmap, offset, bytes, pnum)) {
            *file = s->target;
            return &cbw_target_marker;
        }
        if (!reqlist_wait_one(&s->frozen_reads, offset, bytes, &lockable)) {
            break;
        }
    }
    BlockReq *req = g_new0(BlockReq, 1);
    reqlist_init_req(&s->frozen_reads, req, offset, bytes);
    *file = bs->file;
    return req;
}

static void cbw_snapshot_read_unlock(BlockDriverState *bs, BlockReq *req)
{
    CopyBeforeWriteState *s = cbw_state(bs);

    if (req == &cbw_target_marker) {
        return;
    }
    {
        CbwLockGuard guard(&s->lock);
        reqlist_remove_req(req);
    }
    g_free(req);
}

static int cbw_co_preadv_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  YOVAIOVector *yiov, size_t yiov_offset)
{
    while (bytes) {
        int64_t cur_bytes;
        BdrvChild *file;
        BlockReq *req = cbw_snapshot_read_lock(bs, offset, bytes, &cur_bytes, &file);
        if (!req) {
            return -EACCES;
        }
        int ret = bdrv_co_preadv_part(file, offset, cur_bytes, yiov, yiov_offset,
                                      BdrvRequestFlags(0));
        cbw_snapshot_read_unlock(bs, req);
        if (ret < 0) {
            return ret;
        }
        offset += cur_bytes;
        yiov_offset += cur_bytes;
        bytes -= cur_bytes;
    }
    return 0;
}

/*
 * A copied piece answers with the target's own layer; the target should
 * hold it allocated, but its driver has the last word and a snapshot read
 * of the piece reads the same target, so the answer is passed on as it is.
 */
static int cbw_co_snapshot_block_status(BlockDriverState *bs, unsigned int, int64_t offset,
                                        int64_t bytes, int64_t *pnum, int64_t *map,
                                        BlockDriverState **file)
{
    CopyBeforeWriteState *s = cbw_state(bs);
    int64_t cur_bytes;
    BdrvChild *child;
    BlockReq *req = cbw_snapshot_read_lock(bs, offset, bytes, &cur_bytes, &child);
    if (!req) {
        return -EACCES;
    }
    const unsigned int mode = BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;
    BlockDriverState *base = child == s->target ? bdrv_filter_or_cow_bs(child->bs) : nullptr;
    int ret = bdrv_co_common_block_status_above(child->bs, base, false, mode, offset, cur_bytes,
                                                pnum, map, file, nullptr);
    cbw_snapshot_read_unlock(bs, req);
    return ret;
}

static int cbw_co_pdiscard_snapshot(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    CopyBeforeWriteState *s = cbw_state(bs);
    int64_t cluster_size = block_copy_cluster_size(s->bcs);
    int64_t off = YOVA_ALIGN_UP(offset, cluster_size);
    int64_t end = YOVA_ALIGN_DOWN(offset + bytes, cluster_size);

    if (end <= off) {
        return 0;
    }
    {
        CbwLockGuard guard(&s->lock);
        bdrv_set_dirty_bitmap(s->denied_bitmap, off, end - off);
    }
    block_copy_reset(s->bcs, off, end - off);
    return bdrv_co_pdiscard(s->target, off, end - off);
}

/* ---- Open and close ---- */

/*
 * Reads the options as the schema describes them; on success the filter's
 * own keys leave the dictionary, so that only the children's remain.
 */
static BlockdevOptions *cbw_parse_options(YDict *options, Error **errp)
{
    BlockdevOptions *opts = nullptr;

    ydict_put_str(options, "driver", "copy-before-write");
    Visitor *v = yobject_input_visitor_new_flat_confused(options, errp);
    if (v) {
        visit_type_BlockdevOptions(v, nullptr, &opts, errp);
        visit_free(v);
    }
    if (opts) {
        assert(opts->driver == BLOCKDEV_DRIVER_COPY_BEFORE_WRITE);
        ydict_extract_subydict(options, nullptr, "bitmap");
        ydict_del(options, "on-cbw-error");
        ydict_del(options, "cbw-timeout");
        ydict_del(options, "min-cluster-size");
    }
    ydict_del(options, "driver");
    return opts;
}

static void cbw_close(BlockDriverState *bs)
{
    CopyBeforeWriteState *s = cbw_state(bs);

    if (s->denied_bitmap) {
        bdrv_release_dirty_bitmap(s->denied_bitmap);
        s->denied_bitmap = nullptr;
    }
    if (s->copied_bitmap) {
        bdrv_release_dirty_bitmap(s->copied_bitmap);
        s->copied_bitmap = nullptr;
    }
    block_copy_state_free(s->bcs);
    s->bcs = nullptr;
}

/* Creates a disabled, unnamed bitmap of the given granularity on the filter node. */
static BdrvDirtyBitmap *cbw_new_bitmap(BlockDriverState *bs, int64_t granularity, Error **errp)
{
    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs, granularity, nullptr, errp);
    if (bitmap) {
        bdrv_disable_dirty_bitmap(bitmap);
    }
    return bitmap;
}

static int cbw_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    CopyBeforeWriteState *s = cbw_state(bs);

    GLOBAL_STATE_CODE();
    BlockdevOptions *full_opts = cbw_parse_options(options, errp);
    if (!full_opts) {
        return -EINVAL;
    }
    BlockdevOptionsCbw *opts = &full_opts->u.copy_before_write;
    struct OptsOwner {
        BlockdevOptions *opts;
        ~OptsOwner() { yapi_free_BlockdevOptions(opts); }
    } owner{full_opts};

    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    s->target = bdrv_open_child(nullptr, options, "target", bs, &child_of_bds, BDRV_CHILD_DATA,
                                false, errp);
    if (!s->target) {
        return -EINVAL;
    }

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    const BdrvDirtyBitmap *bitmap = nullptr;
    if (opts->bitmap) {
        bitmap =
            block_dirty_bitmap_lookup(opts->bitmap->node, opts->bitmap->name, nullptr, errp);
        if (!bitmap) {
            return -EINVAL;
        }
    }
    s->on_cbw_error = opts->has_on_cbw_error ? opts->on_cbw_error : ON_CBW_ERROR_BREAK_SNAPSHOT;
    s->copy_timeout_ns =
        opts->has_cbw_timeout ? opts->cbw_timeout * CBW_NS_PER_SECOND : CBW_DEFAULT_TIMEOUT_NS;

    BlockDriverState *file_bs = bs->file->bs;
    bs->total_sectors = file_bs->total_sectors;
    bs->supported_write_flags =
        BDRV_REQ_UNCHANGED_DATA | (BDRV_REQ_FORCE_UNIT_ACCESS & file_bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_UNCHANGED_DATA |
        ((BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK) &
         file_bs->supported_zero_flags);

    s->discard_source = flags & BDRV_O_DISCARD_SOURCE;
    Error *local_err = nullptr;
    s->bcs = block_copy_state_new(bs->file, s->target, bs, bitmap, s->discard_source,
                                  opts->has_min_cluster_size ? opts->min_cluster_size : 0,
                                  &local_err);
    if (!s->bcs) {
        error_propagate_prepend(errp, local_err, "%s", CBW_MSG_BCS_FAILED);
        return -EINVAL;
    }

    int64_t cluster_size = block_copy_cluster_size(s->bcs);
    s->copied_bitmap = cbw_new_bitmap(bs, cluster_size, errp);
    s->denied_bitmap = s->copied_bitmap ? cbw_new_bitmap(bs, cluster_size, errp) : nullptr;
    if (!s->denied_bitmap) {
        /* A failed open is not closed: what was made so far goes here. */
        cbw_close(bs);
        return -EINVAL;
    }
    if (bitmap) {
        /* The clusters outside the bitmap are never copied, so never readable. */
        bdrv_dirty_bitmap_merge_internal(s->denied_bitmap, block_copy_dirty_bitmap(s->bcs),
                                         nullptr, true);
        bdrv_dirty_bitmap_reverse(s->denied_bitmap);
    }

    yova_co_mutex_init(&s->lock);
    YLIST_INIT(&s->frozen_reads);
    return 0;
}

static void cbw_refresh_filename(BlockDriverState *bs)
{
    g_strlcpy(bs->exact_filename, bs->file->bs->filename, sizeof(bs->exact_filename));
}

/*
 * The target is written by the filter alone and may not change its size.
 * Once the filter serves someone, the source must keep still for it: no
 * other writer may change data the filter has not copied yet.
 */
static void cbw_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                           BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                           uint64_t *nperm, uint64_t *nshared)
{
    if (!(role & BDRV_CHILD_FILTERED)) {
        *nperm = BLK_PERM_WRITE;
        *nshared = BLK_PERM_MASK_ALL & ~BLK_PERM_RESIZE;
        return;
    }
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    if (!YLIST_EMPTY(&bs->parents)) {
        *nperm |= BLK_PERM_READ_CONSISTENT;
        if (cbw_state(bs)->discard_source) {
            *nperm |= BLK_PERM_WRITE;
        }
        *nshared &= ~(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    }
}

static BlockDriver bdrv_cbw_filter = {
    .format_name = "copy-before-write",
    .instance_size = sizeof(CopyBeforeWriteState),
    .is_filter = true,

    .bdrv_open = cbw_open,
    .bdrv_close = cbw_close,
    .bdrv_refresh_filename = cbw_refresh_filename,
    .bdrv_child_perm = cbw_child_perm,

    .bdrv_co_preadv = cbw_co_preadv,
    .bdrv_co_pwritev = cbw_co_pwritev,
    .bdrv_co_pwrite_zeroes = cbw_co_pwrite_zeroes,
    .bdrv_co_pdiscard = cbw_co_pdiscard,
    .bdrv_co_preadv_snapshot = cbw_co_preadv_snapshot,
    .bdrv_co_snapshot_block_status = cbw_co_snapshot_block_status,
    .bdrv_co_pdiscard_snapshot = cbw_co_pdiscard_snapshot,
    .bdrv_co_flush = cbw_co_flush,
};

/* ---- Appending and dropping ---- */

BlockDriverState *bdrv_cbw_append(BlockDriverState *source, BlockDriverState *target,
                                  const char *filter_node_name, bool discard_source,
                                  uint64_t min_cluster_size, BlockCopyState **bcs,
                                  OnCbwError on_cbw_error, Error **errp)
{
    GLOBAL_STATE_CODE();
    if (min_cluster_size > (uint64_t)INT64_MAX) {
        error_setg(errp, BLOCK_COPY_MSG_CLUSTER_TOO_LARGE, min_cluster_size, INT64_MAX);
        return nullptr;
    }
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "copy-before-write");
    if (filter_node_name) {
        ydict_put_str(opts, "node-name", filter_node_name);
    }
    ydict_put_str(opts, "file", bdrv_get_node_name(source));
    ydict_put_str(opts, "target", bdrv_get_node_name(target));
    ydict_put_str(opts, "on-cbw-error", yapi_enum_lookup(&OnCbwError_lookup, on_cbw_error));
    ydict_put_obj(opts, "min-cluster-size", YOBJECT(ynum_from_uint(min_cluster_size)));

    int flags = BDRV_O_RDWR | (discard_source ? BDRV_O_DISCARD_SOURCE : 0);
    BlockDriverState *top = bdrv_insert_node(source, opts, flags, errp);
    if (!top) {
        return nullptr;
    }
    *bcs = cbw_state(top)->bcs;
    return top;
}

void bdrv_cbw_drop(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    assert(bs->drv == &bdrv_cbw_filter);
    bdrv_drop_filter(bs, &error_abort);
    bdrv_unref(bs);
}

void cbw_init(void)
{
    bdrv_register(&bdrv_cbw_filter);
}
