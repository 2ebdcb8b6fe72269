/*
 * Mirror (see block/jobs/mirror.h): the "mirror_top" filter, the mirror job's
 * start, run loop, copy operations, verbs and exit steps, and active
 * commit, the same job with its target in the source's backing chain: it
 * holds the nodes in between and freezes the chain down to the target
 * until the exit steps.
 *
 * The filter sits above the source from the start until the exit steps
 * (or a failed start) put the source back in its place. Guest writes that
 * pass it reach the source and mark their chunks in the job's dirty
 * bitmap, which is disabled so that only the filter sets it; the bitmap
 * lives on the filter node and is read and changed under that node's
 * bitmap lock. In copy mode "write-blocking", once the job has published
 * itself to the filter, a guest write goes to the target as well before
 * the guest request completes, registered as an operation that holds its
 * chunks in busy_chunks like a background copy does.
 *
 * The job coroutine and every copy operation run in the job's context,
 * one at a time: op_list, busy_chunks, zeroed_chunks, copied_chunks, the
 * buffer list and the counters need no lock. An operation's chunks stay in
 * busy_chunks from its start until its end, so no two operations copy one
 * chunk at once; a range whose copy a guest write overtakes is dirty
 * again and copied once more. A waiting operation names what it waits for
 * in blocked_on, and a guest write passes over operations that wait
 * themselves, so no two operations wait on each other.
 *
 * copy_mode and actively_synced are touched through std::atomic_ref: the
 * main thread (queries) reads them while the coroutine writes them.
 */
#include "block/jobs/mirror.h"

#include <errno.h>

#include <atomic>

#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/graph/reopen.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/discard-truncate.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "block/io/passthrough.h"
#include "block/jobs/blockjob.h"
#include "block/jobs/commit-messages.h"
#include "block/jobs/mirror-messages.h"
#include "block/trace.h"
#include "util/async/coroutine.h"
#include "util/async/timer.h"
#include "util/bitmap.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/queue.h"
#include "util/string-utils.h"
#include "yapi/yapi-util.h"

/* The chunk size when the target reports no cluster size. */
static constexpr int64_t MIRROR_DEFAULT_GRANULARITY = 65536;
static constexpr int64_t MIRROR_MIN_GRANULARITY = 4096;
static constexpr int64_t MIRROR_DEFAULT_BUF_SIZE = 16777216;
/* Background copy operations in flight at most. */
static constexpr int MIRROR_MAX_IN_FLIGHT = 16;
/* The smallest per-operation limit: max(buf_size / 16, this). */
static constexpr int64_t MIRROR_MIN_OP_LIMIT = 1048576;
static constexpr int64_t MIRROR_SLICE_NS = 100000000;
/*
 * The block-status mode of the dirty initialisation and the iterations: the
 * precise one. An allocation-only answer may call a host file's holes data,
 * so a sparse source would be copied whole, zeroes as data, and no step
 * would ever see the zero bit that picks a zero write over a discard.
 */
static constexpr unsigned int MIRROR_STATUS_MODE = BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;
/* The largest step of the dirty initialisation, before rounding to chunks. */
static constexpr int64_t MIRROR_INIT_STEP_MAX = 2147483647;

typedef enum MirrorMethod {
    METHOD_COPY = 0,
    METHOD_ZERO = 1,
    METHOD_DISCARD = 2,
} MirrorMethod;

/* A free piece of the copy buffer: the link lives in the piece itself. */
typedef struct MirrorBuffer {
    YSIMPLEQ_ENTRY(MirrorBuffer) next;
} MirrorBuffer;

typedef struct MirrorOp MirrorOp;

typedef struct MirrorBlockJob {
    BlockJob common;
    BlockBackend *target;
    BlockDriverState *mirror_top_bs;
    BlockDriverState *base;
    BlockDriverState *base_overlay;
    char *replaces_name;
    BlockDriverState *replaced_node;
    Error *replaced_node_blocker;
    MirrorSyncMode sync_mode;
    BlockMirrorBackingMode backing_mode;
    bool target_is_zero;
    MirrorCopyMode copy_mode; /* atomic */
    BlockdevOnError on_source_error, on_target_error;
    bool actively_synced; /* atomic */
    bool complete_requested;
    int64_t granularity;
    size_t buf_size;
    int64_t bdev_length;
    uint64_t *copied_chunks;
    uint64_t *zeroed_chunks;
    BdrvDirtyBitmap *dirty_bitmap;
    BdrvDirtyBitmapIter *dbi;
    uint8_t *buf;
    YSIMPLEQ_HEAD(, MirrorBuffer) free_chunk_list;
    int buf_free_count;
    int64_t last_yield_ns;
    uint64_t *busy_chunks;
    unsigned in_flight;
    int64_t bytes_in_flight;
    YTAILQ_HEAD(, MirrorOp) op_list;
    int ret;
    bool unmap;
    int target_cluster_size;
    int max_iov;
    bool prezeroing;
    int in_active_write_counter;
    int64_t active_write_bytes;
    bool exit_done;
    bool in_drain;
    bool base_was_read_only;
} MirrorBlockJob;

struct MirrorOp {
    MirrorBlockJob *s;
    YOVAIOVector yiov;
    int64_t offset;
    uint64_t bytes;
    int64_t *bytes_handled;
    bool *skipped_flag;
    bool placeholder;
    bool active_write;
    bool counted;
    CoQueue waiters;
    Coroutine *coroutine;
    MirrorOp *blocked_on;
    YTAILQ_ENTRY(MirrorOp) next;
};

/* The filter node's state, allocated by the job start (the driver's instance size is 0). */
typedef struct MirrorTopState {
    MirrorBlockJob *job;
    BdrvDirtyBitmap *dirty_bitmap;
    bool stop;
    bool is_commit;
} MirrorTopState;

static MirrorBlockJob *mirror_job(Job *job)
{
    return container_of(job, MirrorBlockJob, common.job);
}

static void mirror_set_actively_synced(MirrorBlockJob *s, bool value)
{
    std::atomic_ref<bool>(s->actively_synced).store(value, std::memory_order_relaxed);
}

static bool mirror_get_actively_synced(MirrorBlockJob *s)
{
    return std::atomic_ref<bool>(s->actively_synced).load(std::memory_order_relaxed);
}

static MirrorCopyMode mirror_get_copy_mode(MirrorBlockJob *s)
{
    return std::atomic_ref<MirrorCopyMode>(s->copy_mode).load(std::memory_order_relaxed);
}

/* Whether the node can write zeroes by unmapping them. */
static bool mirror_can_write_zeroes_with_unmap(BlockDriverState *bs)
{
    return (bs->open_flags & BDRV_O_DISCARD_UNMAP) &&
           (bs->supported_zero_flags & BDRV_REQ_ALLOW_UNMAP);
}

/* Whether every chunk from first up to (not including) end is set. */
static bool mirror_chunks_all_set(const uint64_t *map, int64_t first, int64_t end)
{
    return (int64_t)find_next_zero_bit(map, end, first) >= end;
}

static bool mirror_chunk_is_set(const uint64_t *map, int64_t size, int64_t chunk)
{
    return (int64_t)find_next_bit(map, size, chunk) == chunk;
}

static int64_t mirror_nb_chunks(MirrorBlockJob *s)
{
    return DIV_ROUND_UP(s->bdev_length, s->granularity);
}

/*
 * Whether a copy of [offset, offset + bytes) must take whole target
 * subclusters with it: the target has clusters larger than a chunk and a
 * backing file it has not opened, and the range's first or last chunk was
 * not written yet, so that the target would fill the rest of a fresh
 * cluster with zeroes instead of the data under it.
 */
static bool mirror_needs_cow(MirrorBlockJob *s, int64_t offset, int64_t bytes)
{
    if (!s->copied_chunks || bytes <= 0) {
        return false;
    }
    const int64_t size = mirror_nb_chunks(s);
    return !mirror_chunk_is_set(s->copied_chunks, size, offset / s->granularity) ||
           !mirror_chunk_is_set(s->copied_chunks, size, (offset + bytes - 1) / s->granularity);
}

/* A failed step leaves its range dirty for a later pass; "report" ends the job. */
static void mirror_range_failed(MirrorBlockJob *s, int64_t offset, int64_t bytes,
                                BlockdevOnError policy, bool is_read, int ret)
{
    bdrv_set_dirty_bitmap(s->dirty_bitmap, offset, bytes);
    mirror_set_actively_synced(s, false);
    BlockErrorAction action = block_job_error_action(&s->common, policy, is_read, -ret);
    if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
        s->ret = ret;
    }
}

/* ---- The "mirror_top" filter ---- */

static void mirror_wait_on_conflicts(MirrorOp *self, MirrorBlockJob *s, int64_t offset,
                                     int64_t bytes);

static int bdrv_mirror_top_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    return bdrv_co_preadv_part(bs->backing, offset, bytes, yiov, 0, flags);
}

static int bdrv_mirror_top_flush(BlockDriverState *bs)
{
    if (!bs->backing) {
        return 0;
    }
    return bdrv_co_flush(bs->backing->bs);
}

/* Whether a guest write goes to the target too, not only into the bitmap. */
static bool bdrv_mirror_top_copies(MirrorTopState *state)
{
    MirrorBlockJob *s = state->job;

    if (!s || s->ret < 0) {
        return false;
    }
    {
        JobLockGuard lock;
        if (job_is_cancelled_locked(&s->common.job)) {
            return false;
        }
    }
    return mirror_get_copy_mode(s) == MIRROR_COPY_MODE_WRITE_BLOCKING;
}

/*
 * Registers a guest write as an operation over its range and waits until
 * no background copy holds those chunks; from then on the write holds them,
 * so no background copy reads the range while the write is on its way.
 */
static MirrorOp *active_write_prepare(MirrorBlockJob *s, int64_t offset, int64_t bytes)
{
    MirrorOp *op = g_new0(MirrorOp, 1);
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;
    op->active_write = true;
    op->counted = true;
    op->coroutine = yova_coroutine_self();
    yova_co_queue_init(&op->waiters);

    s->in_active_write_counter++;
    YTAILQ_INSERT_TAIL(&s->op_list, op, next);
    mirror_wait_on_conflicts(op, s, offset, bytes);

    int64_t start_chunk = offset / s->granularity;
    int64_t end_chunk = DIV_ROUND_UP(offset + bytes, s->granularity);
    bitmap_set(s->busy_chunks, start_chunk, end_chunk - start_chunk);
    return op;
}

static void active_write_settle(MirrorOp *op)
{
    MirrorBlockJob *s = op->s;

    if (--s->in_active_write_counter == 0 && mirror_get_actively_synced(s)) {
        BdrvChild *source = s->mirror_top_bs->backing;
        /* Only while the filter is the source's one way in can no write have passed it by. */
        if (YLIST_FIRST(&source->bs->parents) == source &&
            YLIST_NEXT(source, next_parent) == nullptr) {
            assert(bdrv_get_dirty_count(s->dirty_bitmap) == 0);
        }
    }
    int64_t start_chunk = op->offset / s->granularity;
    int64_t end_chunk = DIV_ROUND_UP(op->offset + (int64_t)op->bytes, s->granularity);
    bitmap_clear(s->busy_chunks, start_chunk, end_chunk - start_chunk);
    YTAILQ_REMOVE(&s->op_list, op, next);
    yova_co_queue_restart_all(&op->waiters);
    g_free(op);
}

/*
 * Writes what the guest wrote to the source to the target as well. A dirty
 * chunk that the write only partly covers stays dirty and is left to the
 * background loop: writing part of it would not make it clean. A target
 * failure never reaches the guest; the range is dirty again instead.
 */
static void do_sync_target_write(MirrorBlockJob *s, MirrorMethod method, int64_t offset,
                                 int64_t bytes, YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    const int64_t granularity = s->granularity;
    size_t yiov_offset = 0;

    if (!YOVA_IS_ALIGNED(offset, granularity) &&
        bdrv_dirty_bitmap_get(s->dirty_bitmap, offset)) {
        int64_t head = YOVA_ALIGN_UP(offset, granularity) - offset;
        if (bytes <= head) {
            return;
        }
        offset += head;
        bytes -= head;
        yiov_offset = head;
    }
    if (!YOVA_IS_ALIGNED(offset + bytes, granularity) &&
        bdrv_dirty_bitmap_get(s->dirty_bitmap, offset + bytes - 1)) {
        int64_t tail = (offset + bytes) % granularity;
        if (bytes <= tail) {
            return;
        }
        bytes -= tail;
    }

    int64_t clean_start = YOVA_ALIGN_UP(offset, granularity);
    int64_t clean_end = YOVA_ALIGN_DOWN(offset + bytes, granularity);
    if (clean_start < clean_end) {
        bdrv_reset_dirty_bitmap(s->dirty_bitmap, clean_start, clean_end - clean_start);
    }

    job_progress_increase_remaining(&s->common.job, bytes);
    s->active_write_bytes += bytes;

    const int64_t first_chunk = offset / granularity;
    const int64_t end_chunk = DIV_ROUND_UP(offset + bytes, granularity);
    int ret;
    switch (method) {
    case METHOD_COPY:
        if (s->zeroed_chunks) {
            bitmap_clear(s->zeroed_chunks, first_chunk, end_chunk - first_chunk);
        }
        ret = blk_co_pwritev_part(s->target, offset, bytes, yiov, yiov_offset, flags);
        break;
    case METHOD_ZERO:
        assert(!yiov);
        if (s->zeroed_chunks &&
            mirror_chunks_all_set(s->zeroed_chunks, first_chunk, end_chunk)) {
            ret = 0;
            break;
        }
        ret = blk_co_pwrite_zeroes(s->target, offset, bytes,
                                   BdrvRequestFlags(flags | BDRV_REQ_WRITE_ZEROES));
        if (ret >= 0 && s->zeroed_chunks && clean_start < clean_end) {
            bitmap_set(s->zeroed_chunks, clean_start / granularity,
                       (clean_end - clean_start) / granularity);
        }
        break;
    case METHOD_DISCARD:
        assert(!yiov);
        if (s->zeroed_chunks) {
            bitmap_clear(s->zeroed_chunks, first_chunk, end_chunk - first_chunk);
        }
        ret = blk_co_pdiscard(s->target, offset, bytes, BdrvRequestFlags(0));
        break;
    default:
        abort();
    }

    s->active_write_bytes -= bytes;
    if (ret >= 0) {
        job_progress_update(&s->common.job, bytes);
        return;
    }
    int64_t dirty_start = first_chunk * granularity;
    mirror_range_failed(s, dirty_start,
                        MIN(end_chunk * granularity, s->bdev_length) - dirty_start,
                        s->on_target_error, false, ret);
}

/*
 * The write-blocking copy of a guest request that lies partly in target
 * clusters not written yet: [offset, offset + bytes) is the request
 * widened to whole target subclusters (whole chunks too), which the
 * operation holds in busy_chunks, so no other guest write or background
 * copy touches it meanwhile. It is read back from the source, which holds
 * the request by now, and written whole, as a background copy would.
 */
static void do_sync_target_copy(MirrorBlockJob *s, BdrvChild *source, int64_t offset,
                                int64_t bytes, BdrvRequestFlags flags)
{
    const int64_t first_chunk = offset / s->granularity;
    const int64_t end_chunk = DIV_ROUND_UP(offset + bytes, s->granularity);

    /* Clean before the read: a write that reaches the source after it dirties the range. */
    bdrv_reset_dirty_bitmap(s->dirty_bitmap, offset, bytes);
    if (s->zeroed_chunks) {
        bitmap_clear(s->zeroed_chunks, first_chunk, end_chunk - first_chunk);
    }
    job_progress_increase_remaining(&s->common.job, bytes);
    s->active_write_bytes += bytes;

    void *buf = yova_blockalign(source->bs, bytes);
    struct iovec iov;
    YOVAIOVector yiov;
    yova_iovec_init_buf(&yiov, &iov, buf, bytes);
    bool is_read = true;
    int ret = bdrv_co_preadv(source, offset, bytes, &yiov, BdrvRequestFlags(0));
    if (ret >= 0) {
        is_read = false;
        ret = blk_co_pwritev(s->target, offset, bytes, &yiov,
                             BdrvRequestFlags(flags & BDRV_REQ_FORCE_UNIT_ACCESS));
    }
    yova_vfree(buf);

    s->active_write_bytes -= bytes;
    if (ret < 0) {
        mirror_range_failed(s, offset, bytes, is_read ? s->on_source_error : s->on_target_error,
                            is_read, ret);
        return;
    }
    bitmap_set(s->copied_chunks, first_chunk, end_chunk - first_chunk);
    job_progress_update(&s->common.job, bytes);
}

/*
 * The source's result is the guest's. Without copying, the chunks are
 * dirty whether or not the source write succeeded: a failed write may
 * still have changed data. With copying, a failed source write leaves
 * target and bitmap alone.
 */
static int bdrv_mirror_top_do_write(BlockDriverState *bs, MirrorMethod method, bool copy,
                                    int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                                    BdrvRequestFlags flags)
{
    MirrorTopState *state = static_cast<MirrorTopState *>(bs->opaque);
    MirrorBlockJob *s = state->job;
    MirrorOp *op = nullptr;
    int64_t copy_offset = offset, copy_bytes = bytes;
    bool widened = false;
    int ret;

    if (copy) {
        /*
         * Copied chunks only ever grow: a range that needs no widening now
         * needs none after the wait for conflicts either.
         */
        if (mirror_needs_cow(s, offset, bytes)) {
            bdrv_round_to_subclusters(blk_bs(s->target), offset, bytes, &copy_offset,
                                      &copy_bytes);
            copy_bytes = MIN(copy_bytes, s->bdev_length - copy_offset);
            widened = true;
        }
        op = active_write_prepare(s, copy_offset, copy_bytes);
    }

    switch (method) {
    case METHOD_COPY:
        ret = bdrv_co_pwritev_part(bs->backing, offset, bytes, yiov, 0, flags);
        break;
    case METHOD_ZERO:
        ret = bdrv_co_pwrite_zeroes(bs->backing, offset, bytes, flags);
        break;
    case METHOD_DISCARD:
        ret = bdrv_co_pdiscard(bs->backing, offset, bytes);
        break;
    default:
        abort();
    }

    if (copy) {
        if (ret >= 0 && widened) {
            do_sync_target_copy(s, bs->backing, copy_offset, copy_bytes, flags);
        } else if (ret >= 0) {
            do_sync_target_write(s, method, offset, bytes, yiov, flags);
        }
        active_write_settle(op);
        return ret;
    }

    if (s) {
        mirror_set_actively_synced(s, false);
    }
    bdrv_set_dirty_bitmap(state->dirty_bitmap, offset, bytes);
    return ret;
}

static int bdrv_mirror_top_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    MirrorTopState *state = static_cast<MirrorTopState *>(bs->opaque);

    if (!bdrv_mirror_top_copies(state)) {
        return bdrv_mirror_top_do_write(bs, METHOD_COPY, false, offset, bytes, yiov, flags);
    }
    /*
     * Source and target get one private copy: the guest may change its
     * buffer while the request runs, and both must store the same bytes.
     */
    void *bounce_buf = yova_blockalign(bs, bytes);
    yova_iovec_to_buf(yiov, 0, bounce_buf, bytes);
    YOVAIOVector bounce_yiov;
    yova_iovec_init(&bounce_yiov, 1);
    yova_iovec_add(&bounce_yiov, bounce_buf, bytes);
    flags = BdrvRequestFlags(flags & ~BDRV_REQ_REGISTERED_BUF);

    int ret =
        bdrv_mirror_top_do_write(bs, METHOD_COPY, true, offset, bytes, &bounce_yiov, flags);

    yova_iovec_destroy(&bounce_yiov);
    yova_vfree(bounce_buf);
    return ret;
}

static int bdrv_mirror_top_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                         BdrvRequestFlags flags)
{
    MirrorTopState *state = static_cast<MirrorTopState *>(bs->opaque);
    return bdrv_mirror_top_do_write(bs, METHOD_ZERO, bdrv_mirror_top_copies(state), offset,
                                    bytes, nullptr, flags);
}

static int bdrv_mirror_top_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    MirrorTopState *state = static_cast<MirrorTopState *>(bs->opaque);
    return bdrv_mirror_top_do_write(bs, METHOD_DISCARD, bdrv_mirror_top_copies(state), offset,
                                    bytes, nullptr, BdrvRequestFlags(0));
}

/* The filter is invisible in names: it shows the node it filters. */
static void bdrv_mirror_top_refresh_filename(BlockDriverState *bs)
{
    if (!bs->backing) {
        return;
    }
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->backing->bs->filename);
}

static void bdrv_mirror_top_child_perm(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                                       BlockReopenQueue *reopen_queue, uint64_t perm,
                                       uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    MirrorTopState *state = static_cast<MirrorTopState *>(bs->opaque);

    /* Once the job is over the filter is on its way out and stands in nobody's way. */
    if (state->stop) {
        *nperm = 0;
        *nshared = BLK_PERM_MASK_ALL;
        return;
    }
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    if (state->is_commit) {
        *nperm &= ~BLK_PERM_READ_CONSISTENT;
        *nshared |= BLK_PERM_WRITE;
    }
}

/* Not registered: the mirror start creates its nodes directly. */
static BlockDriver bdrv_mirror_top = {
    .format_name = MIRROR_TOP_FORMAT_NAME,
    .is_filter = true,
    .filtered_child_is_backing = true,
    .bdrv_refresh_filename = bdrv_mirror_top_refresh_filename,
    .bdrv_child_perm = bdrv_mirror_top_child_perm,
    .bdrv_co_preadv = bdrv_mirror_top_preadv,
    .bdrv_co_pwritev = bdrv_mirror_top_pwritev,
    .bdrv_co_pwrite_zeroes = bdrv_mirror_top_pwrite_zeroes,
    .bdrv_co_pdiscard = bdrv_mirror_top_pdiscard,
    .bdrv_co_flush = bdrv_mirror_top_flush,
};

/* Releases the filter's dirty bitmap, if it has one, under the filter node's bitmap lock. */
static void mirror_release_bitmap(BlockDriverState *mirror_top_bs)
{
    MirrorTopState *state = static_cast<MirrorTopState *>(mirror_top_bs->opaque);

    if (state->dirty_bitmap) {
        YovaMutexGuard guard(&mirror_top_bs->dirty_bitmap_mutex);
        bdrv_release_dirty_bitmap_locked(state->dirty_bitmap);
        state->dirty_bitmap = nullptr;
    }
}

/* ---- Copy operations ---- */

/* Waits until any background operation in flight ends. */
static void mirror_wait_for_any_operation(MirrorBlockJob *s)
{
    MirrorOp *op;
    YTAILQ_FOREACH (op, &s->op_list, next) {
        if (!op->placeholder && op->counted && !op->active_write) {
            yova_co_queue_wait(&op->waiters, nullptr);
            return;
        }
    }
    abort();
}

static void mirror_wait_for_all_operations(MirrorBlockJob *s)
{
    while (s->in_flight > 0) {
        mirror_wait_for_any_operation(s);
    }
}

/* Waits until no operation but self covers a chunk of [offset, offset + bytes). */
static void mirror_wait_on_conflicts(MirrorOp *self, MirrorBlockJob *s, int64_t offset,
                                     int64_t bytes)
{
    const int64_t start_chunk = offset / s->granularity;
    const int64_t end_chunk = DIV_ROUND_UP(offset + bytes, s->granularity);

    while ((int64_t)find_next_bit(s->busy_chunks, end_chunk, start_chunk) < end_chunk &&
           s->ret >= 0) {
        MirrorOp *found = nullptr;
        MirrorOp *op;
        YTAILQ_FOREACH (op, &s->op_list, next) {
            if (op == self) {
                continue;
            }
            int64_t op_start = op->offset / s->granularity;
            int64_t op_end = DIV_ROUND_UP(op->offset + (int64_t)op->bytes, s->granularity);
            if (op_end <= start_chunk || op_start >= end_chunk) {
                continue;
            }
            /* Two writes never wait on each other: skip one that already waits. */
            if (self && op->blocked_on) {
                continue;
            }
            found = op;
            break;
        }
        if (!found) {
            /* Only operations that wait themselves hold the chunks: they end first. */
            assert(self);
            break;
        }
        if (self) {
            self->blocked_on = found;
        }
        yova_co_queue_wait(&found->waiters, nullptr);
        if (self) {
            self->blocked_on = nullptr;
        }
    }
}

static void mirror_iteration_done(MirrorOp *op, int ret)
{
    MirrorBlockJob *s = op->s;

    trace_mirror_iteration_done(s, op->offset, op->bytes, ret);
    s->in_flight--;
    s->bytes_in_flight -= op->bytes;

    for (int i = 0; i < op->yiov.niov; i++) {
        MirrorBuffer *piece = static_cast<MirrorBuffer *>(op->yiov.iov[i].iov_base);
        YSIMPLEQ_INSERT_TAIL(&s->free_chunk_list, piece, next);
        s->buf_free_count++;
    }

    int64_t chunk_num = op->offset / s->granularity;
    int64_t nb_chunks = DIV_ROUND_UP((int64_t)op->bytes, s->granularity);
    bitmap_clear(s->busy_chunks, chunk_num, nb_chunks);
    YTAILQ_REMOVE(&s->op_list, op, next);
    if (ret >= 0) {
        if (s->copied_chunks) {
            bitmap_set(s->copied_chunks, chunk_num, nb_chunks);
        }
        if (!s->prezeroing) {
            job_progress_update(&s->common.job, op->bytes);
        }
    }
    yova_iovec_destroy(&op->yiov);
    yova_co_queue_restart_all(&op->waiters);
    g_free(op);
}

static void mirror_write_complete(MirrorOp *op, int ret)
{
    if (ret < 0) {
        mirror_range_failed(op->s, op->offset, op->bytes, op->s->on_target_error, false, ret);
    }
    mirror_iteration_done(op, ret);
}

static void mirror_read_complete(MirrorOp *op, int ret)
{
    MirrorBlockJob *s = op->s;

    if (ret < 0) {
        mirror_range_failed(s, op->offset, op->bytes, s->on_source_error, true, ret);
        mirror_iteration_done(op, ret);
        return;
    }
    ret = blk_co_pwritev(s->target, op->offset, op->yiov.size, &op->yiov, BdrvRequestFlags(0));
    mirror_write_complete(op, ret);
}

/*
 * Widens [*offset, *offset + *bytes) to the target's subclusters while its
 * first or last chunk has not been written yet, so that the target never
 * fills the rest of a fresh cluster from a backing file it has not opened.
 * Returns by how much the end moved.
 */
static int64_t mirror_cow_align(MirrorBlockJob *s, int64_t *offset, uint64_t *bytes)
{
    if (!mirror_needs_cow(s, *offset, *bytes)) {
        return 0;
    }

    int64_t align_offset, align_bytes;
    {
        GRAPH_RDLOCK_GUARD();
        bdrv_round_to_subclusters(blk_bs(s->target), *offset, *bytes, &align_offset,
                                  &align_bytes);
    }
    int64_t max_bytes = s->granularity * s->max_iov;
    if (align_bytes > max_bytes) {
        align_bytes = max_bytes;
        if (align_bytes > s->target_cluster_size) {
            align_bytes = YOVA_ALIGN_DOWN(align_bytes, s->target_cluster_size);
        }
    }
    align_bytes = MIN(align_bytes, s->bdev_length - align_offset);

    int64_t ret = align_offset + align_bytes - (*offset + (int64_t)*bytes);
    assert(ret >= 0);
    *offset = align_offset;
    *bytes = align_bytes;
    return ret;
}

static void mirror_co_read(void *opaque)
{
    MirrorOp *op = static_cast<MirrorOp *>(opaque);
    MirrorBlockJob *s = op->s;

    op->bytes =
        MIN((uint64_t)s->buf_size, MIN((uint64_t)(s->granularity * s->max_iov), op->bytes));
    assert(op->bytes > 0 && (int64_t)op->bytes < BDRV_REQUEST_MAX_BYTES);
    *op->bytes_handled = op->bytes;
    if (s->copied_chunks) {
        *op->bytes_handled += mirror_cow_align(s, &op->offset, &op->bytes);
    }
    assert(*op->bytes_handled <= UINT32_MAX);
    assert(op->bytes <= s->buf_size);
    assert(op->offset % s->granularity == 0);
    assert(op->bytes % BDRV_SECTOR_SIZE == 0);

    int nb_chunks = DIV_ROUND_UP((int64_t)op->bytes, s->granularity);
    while (s->buf_free_count < nb_chunks) {
        trace_mirror_yield_in_flight(s, op->offset, s->in_flight);
        mirror_wait_for_any_operation(s);
    }

    yova_iovec_init(&op->yiov, nb_chunks);
    uint64_t left = op->bytes;
    while (left > 0) {
        MirrorBuffer *piece = YSIMPLEQ_FIRST(&s->free_chunk_list);
        YSIMPLEQ_REMOVE_HEAD(&s->free_chunk_list, next);
        s->buf_free_count--;
        size_t n = MIN((uint64_t)s->granularity, left);
        yova_iovec_add(&op->yiov, piece, n);
        left -= n;
    }

    s->in_flight++;
    s->bytes_in_flight += op->bytes;
    op->counted = true;
    trace_mirror_one_iteration(s, op->offset, op->bytes);

    int ret;
    {
        GRAPH_RDLOCK_GUARD();
        ret = bdrv_co_preadv_part(s->mirror_top_bs->backing, op->offset, op->bytes, &op->yiov,
                                  0, BdrvRequestFlags(0));
    }
    mirror_read_complete(op, ret);
}

static void mirror_co_zero(void *opaque)
{
    MirrorOp *op = static_cast<MirrorOp *>(opaque);
    MirrorBlockJob *s = op->s;
    int ret = 0;

    s->in_flight++;
    s->bytes_in_flight += op->bytes;
    op->counted = true;
    *op->bytes_handled = op->bytes;

    int64_t first = op->offset / s->granularity;
    int64_t end = DIV_ROUND_UP(op->offset + (int64_t)op->bytes, s->granularity);
    if (s->zeroed_chunks && mirror_chunks_all_set(s->zeroed_chunks, first, end)) {
        *op->skipped_flag = true;
    } else {
        unsigned flags =
            BDRV_REQ_WRITE_ZEROES | (s->unmap ? (unsigned)BDRV_REQ_ALLOW_UNMAP : 0u);
        ret = blk_co_pwrite_zeroes(s->target, op->offset, op->bytes, BdrvRequestFlags(flags));
    }
    if (ret >= 0 && s->zeroed_chunks) {
        bitmap_set(s->zeroed_chunks, first, end - first);
    }
    mirror_write_complete(op, ret);
}

static void mirror_co_discard(void *opaque)
{
    MirrorOp *op = static_cast<MirrorOp *>(opaque);
    MirrorBlockJob *s = op->s;

    s->in_flight++;
    s->bytes_in_flight += op->bytes;
    op->counted = true;
    *op->bytes_handled = op->bytes;
    int ret = blk_co_pdiscard(s->target, op->offset, op->bytes, BdrvRequestFlags(0));
    mirror_write_complete(op, ret);
}

/* Starts one operation; returns how much of the range it took over (never 0). */
static int64_t mirror_perform(MirrorBlockJob *s, int64_t offset, int64_t bytes,
                              MirrorMethod method, bool *skipped)
{
    int64_t bytes_handled = -1;

    assert(offset % s->granularity == 0);
    assert(bytes % s->granularity == 0 || offset + bytes == s->bdev_length);

    MirrorOp *op = g_new0(MirrorOp, 1);
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;
    op->bytes_handled = &bytes_handled;
    op->skipped_flag = skipped;
    yova_co_queue_init(&op->waiters);

    CoroutineEntry *body;
    switch (method) {
    case METHOD_COPY:
        body = mirror_co_read;
        break;
    case METHOD_ZERO:
        body = mirror_co_zero;
        break;
    case METHOD_DISCARD:
        body = mirror_co_discard;
        break;
    default:
        abort();
    }
    if (method != METHOD_ZERO && s->zeroed_chunks) {
        bitmap_clear(s->zeroed_chunks, offset / s->granularity,
                     DIV_ROUND_UP(bytes, s->granularity));
    }
    op->coroutine = yova_coroutine_create(body, op);
    YTAILQ_INSERT_TAIL(&s->op_list, op, next);
    yova_coroutine_enter(op->coroutine);

    /* The body set the handled bytes before its first yield. */
    assert(bytes_handled >= 0 && bytes_handled <= UINT32_MAX);
    return bytes_handled;
}

/* Copies the next dirty range: one or more operations over up to buf_size bytes. */
static void mirror_iteration(MirrorBlockJob *s)
{
    BlockDriverState *source;
    BlockDriverState *target_bs = blk_bs(s->target);
    {
        GRAPH_RDLOCK_GUARD();
        source = bdrv_filter_bs(s->mirror_top_bs);
    }
    bool write_zeroes_ok = mirror_can_write_zeroes_with_unmap(target_bs);
    const int64_t max_io_bytes =
        MAX((int64_t)s->buf_size / MIRROR_MAX_IN_FLIGHT, MIRROR_MIN_OP_LIMIT);
    const int64_t size = mirror_nb_chunks(s);

    bdrv_dirty_bitmap_lock(s->dirty_bitmap);
    int64_t offset = bdrv_dirty_iter_next(s->dbi);
    if (offset < 0) {
        bdrv_set_dirty_iter(s->dbi, 0);
        offset = bdrv_dirty_iter_next(s->dbi);
        trace_mirror_restart_iter(s, bdrv_get_dirty_count(s->dirty_bitmap));
        assert(offset >= 0);
    }
    bdrv_dirty_bitmap_unlock(s->dirty_bitmap);

    mirror_wait_on_conflicts(nullptr, s, offset, 1);
    job_pause_point(&s->common.job);

    /* Grow the range over the following dirty chunks that no operation holds. */
    int64_t nb_chunks = 1;
    bdrv_dirty_bitmap_lock(s->dirty_bitmap);
    while (nb_chunks * s->granularity < (int64_t)s->buf_size) {
        int64_t next_offset = offset + nb_chunks * s->granularity;
        int64_t next_chunk = next_offset / s->granularity;
        if (next_offset >= s->bdev_length ||
            !bdrv_dirty_bitmap_get_locked(s->dirty_bitmap, next_offset) ||
            mirror_chunk_is_set(s->busy_chunks, size, next_chunk)) {
            break;
        }
        int64_t next_dirty = bdrv_dirty_iter_next(s->dbi);
        if (next_dirty > next_offset || next_dirty < 0) {
            /* The iterator's cache predates bits cleared since: seek afresh. */
            bdrv_set_dirty_iter(s->dbi, next_offset);
            next_dirty = bdrv_dirty_iter_next(s->dbi);
        }
        assert(next_dirty == next_offset);
        nb_chunks++;
    }
    /* Writes that arrive while the range is copied dirty it again. */
    bdrv_reset_dirty_bitmap_locked(s->dirty_bitmap, offset,
                                   MIN(nb_chunks * s->granularity, s->bdev_length - offset));
    bdrv_dirty_bitmap_unlock(s->dirty_bitmap);

    MirrorOp *placeholder = g_new0(MirrorOp, 1);
    placeholder->s = s;
    placeholder->offset = offset;
    placeholder->bytes = nb_chunks * s->granularity;
    placeholder->placeholder = true;
    yova_co_queue_init(&placeholder->waiters);
    YTAILQ_INSERT_TAIL(&s->op_list, placeholder, next);
    bitmap_set(s->busy_chunks, offset / s->granularity, nb_chunks);

    while (nb_chunks > 0 && offset < s->bdev_length) {
        int64_t io_bytes;
        int ret;
        {
            GRAPH_RDLOCK_GUARD();
            ret = bdrv_co_common_block_status_above(source, nullptr, false, MIRROR_STATUS_MODE,
                                                    offset, nb_chunks * s->granularity,
                                                    &io_bytes, nullptr, nullptr, nullptr);
        }
        if (ret < 0) {
            io_bytes = MIN(nb_chunks * s->granularity, max_io_bytes);
        } else if (ret & BDRV_BLOCK_DATA) {
            io_bytes = MIN(io_bytes, max_io_bytes);
        }

        MirrorMethod method = METHOD_COPY;
        io_bytes -= io_bytes % s->granularity;
        if (io_bytes < s->granularity) {
            io_bytes = s->granularity;
        } else if (ret >= 0 && !(ret & BDRV_BLOCK_DATA)) {
            int64_t target_offset, target_bytes;
            {
                GRAPH_RDLOCK_GUARD();
                bdrv_round_to_subclusters(target_bs, offset, io_bytes, &target_offset,
                                          &target_bytes);
            }
            if (target_offset == offset && target_bytes == io_bytes) {
                method = (ret & BDRV_BLOCK_ZERO) ? METHOD_ZERO : METHOD_DISCARD;
            }
        }

        while (s->in_flight >= MIRROR_MAX_IN_FLIGHT) {
            trace_mirror_yield_in_flight(s, offset, s->in_flight);
            mirror_wait_for_any_operation(s);
        }
        if (s->ret < 0) {
            break;
        }

        io_bytes = MIN(io_bytes, s->bdev_length - offset);
        bool skipped = false;
        io_bytes = mirror_perform(s, offset, io_bytes, method, &skipped);
        int64_t io_bytes_acct = io_bytes;
        if (skipped || (method != METHOD_COPY && write_zeroes_ok)) {
            io_bytes_acct = 0;
        }
        assert(io_bytes);
        offset += io_bytes;
        nb_chunks -= DIV_ROUND_UP(io_bytes, s->granularity);
        block_job_ratelimit_processed_bytes(&s->common, io_bytes_acct);
    }

    YTAILQ_REMOVE(&s->op_list, placeholder, next);
    yova_co_queue_restart_all(&placeholder->waiters);
    g_free(placeholder);
}

/* ---- Dirty initialisation ---- */

static void mirror_throttle(MirrorBlockJob *s)
{
    int64_t now = yova_clock_get_ns(YOVA_CLOCK_REALTIME);

    if (now - s->last_yield_ns > MIRROR_SLICE_NS) {
        s->last_yield_ns = now;
        job_sleep_ns(&s->common.job, 0);
    } else {
        job_pause_point(&s->common.job);
    }
}

/*
 * Whether the target gets a backing node when the job completes: then a
 * target that reads as zeroes now need not read so afterwards, where the
 * backing node shows through what the job never wrote.
 */
static bool mirror_target_gets_backing(MirrorBlockJob *s)
{
    switch (s->backing_mode) {
    case BACKING_FROM_SOURCE:
        return s->base != nullptr;
    case BACKING_OPEN_OWN:
        return true;
    default:
        return false;
    }
}

static int mirror_init_step(MirrorBlockJob *s, int64_t offset)
{
    int64_t step_max = MIRROR_INIT_STEP_MAX - MIRROR_INIT_STEP_MAX % s->granularity;
    return MIN(s->bdev_length - offset, step_max);
}

/* Zeroes the whole target ahead of the copy; none of it counts as progress. */
static void mirror_prezero(MirrorBlockJob *s)
{
    s->prezeroing = true;
    for (int64_t offset = 0; offset < s->bdev_length;) {
        int64_t bytes = mirror_init_step(s, offset);
        mirror_throttle(s);
        if (job_is_cancelled(&s->common.job)) {
            s->prezeroing = false;
            return;
        }
        if (s->in_flight >= MIRROR_MAX_IN_FLIGHT) {
            trace_mirror_yield(s, -1, s->buf_free_count, s->in_flight);
            mirror_wait_for_any_operation(s);
            continue;
        }
        bool skipped = false;
        mirror_perform(s, offset, bytes, METHOD_ZERO, &skipped);
        offset += bytes;
    }
    mirror_wait_for_all_operations(s);
    s->prezeroing = false;
}

static int mirror_dirty_init(MirrorBlockJob *s)
{
    BlockDriverState *target_bs = blk_bs(s->target);
    BlockDriverState *bs;
    {
        GRAPH_RDLOCK_GUARD();
        bs = bdrv_filter_bs(s->mirror_top_bs);
    }
    bool punch_holes = target_bs->detect_zeroes == BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP &&
                       mirror_can_write_zeroes_with_unmap(target_bs);
    s->zeroed_chunks = g_new0(uint64_t, BITS_TO_LONGS(mirror_nb_chunks(s)));

    /* A target that gets a backing node counts as zero in neither mode, whatever it reads now. */
    bool gets_backing = mirror_target_gets_backing(s);
    bool target_is_zero = s->target_is_zero && !gets_backing;
    if (!target_is_zero && !gets_backing) {
        int ret;
        {
            GRAPH_RDLOCK_GUARD();
            ret = bdrv_co_is_all_zeroes(target_bs);
        }
        if (ret < 0) {
            return ret;
        }
        target_is_zero = ret > 0;
    }

    if (s->sync_mode == MIRROR_SYNC_MODE_TOP) {
        if (target_is_zero && !punch_holes) {
            bitmap_set(s->zeroed_chunks, 0, mirror_nb_chunks(s));
        }
    } else if (s->sync_mode == MIRROR_SYNC_MODE_FULL) {
        if (!target_is_zero || punch_holes) {
            if (!mirror_can_write_zeroes_with_unmap(target_bs) || punch_holes) {
                bdrv_set_dirty_bitmap(s->dirty_bitmap, 0, s->bdev_length);
                return 0;
            }
            mirror_prezero(s);
            if (job_is_cancelled(&s->common.job)) {
                return 0;
            }
        }
        if (target_is_zero && !punch_holes) {
            bitmap_set(s->zeroed_chunks, 0, mirror_nb_chunks(s));
        }
    }

    for (int64_t offset = 0; offset < s->bdev_length;) {
        int64_t bytes = mirror_init_step(s, offset);
        mirror_throttle(s);
        if (job_is_cancelled(&s->common.job)) {
            return 0;
        }
        int64_t count;
        int ret;
        {
            GRAPH_RDLOCK_GUARD();
            ret = bdrv_co_common_block_status_above(bs, s->base, false, MIRROR_STATUS_MODE,
                                                    offset, bytes, &count, nullptr, nullptr,
                                                    nullptr);
        }
        if (ret < 0) {
            return ret;
        }
        assert(count);
        bool copy = s->base ? (ret & BDRV_BLOCK_ALLOCATED) : (ret & BDRV_BLOCK_DATA);
        if (copy) {
            bdrv_set_dirty_bitmap(s->dirty_bitmap, offset, count);
        }
        offset += count;
    }
    return 0;
}

/* ---- The run ---- */

static int mirror_flush(MirrorBlockJob *s)
{
    int ret = blk_co_flush(s->target);
    if (ret < 0) {
        mirror_set_actively_synced(s, false);
        BlockErrorAction action =
            block_job_error_action(&s->common, s->on_target_error, false, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT) {
            s->ret = ret;
        }
    }
    return ret;
}

/* Sizes the buffer and the chunk maps for the target the job found. */
static int mirror_prepare_buffers(MirrorBlockJob *s, BlockDriverState *bs,
                                  BlockDriverState *target_bs)
{
    s->busy_chunks = g_new0(uint64_t, BITS_TO_LONGS(mirror_nb_chunks(s)));

    BlockDriverInfo bdi = {};
    int ret;
    bool unopened_backing;
    {
        GRAPH_RDLOCK_GUARD();
        ret = bdrv_co_get_info(target_bs, &bdi);
        unopened_backing = target_bs->backing_file[0] && !bdrv_cow_bs(target_bs);
        s->max_iov = MIN(bs->bl.max_iov, target_bs->bl.max_iov);
    }
    s->target_cluster_size =
        (ret < 0 || bdi.cluster_size == 0) ? (int)BDRV_SECTOR_SIZE : bdi.cluster_size;
    if (unopened_backing && s->granularity < s->target_cluster_size) {
        s->buf_size = MAX(s->buf_size, (size_t)s->target_cluster_size);
        s->copied_chunks = g_new0(uint64_t, BITS_TO_LONGS(mirror_nb_chunks(s)));
    }

    s->buf = static_cast<uint8_t *>(yova_try_blockalign(bs, s->buf_size));
    if (!s->buf) {
        return -ENOMEM;
    }
    assert(YSIMPLEQ_EMPTY(&s->free_chunk_list));
    for (size_t off = 0; off + s->granularity <= s->buf_size; off += s->granularity) {
        MirrorBuffer *piece = reinterpret_cast<MirrorBuffer *>(s->buf + off);
        YSIMPLEQ_INSERT_TAIL(&s->free_chunk_list, piece, next);
        s->buf_free_count++;
    }
    return 0;
}

/*
 * The copy loop: 0 once it ended in its own drain with source and target
 * in agreement (or on a force cancel), else the first error.
 */
static int mirror_loop(MirrorBlockJob *s, BlockDriverState *bs)
{
    Job *job = &s->common.job;

    for (;;) {
        if (s->ret < 0) {
            return s->ret;
        }
        job_pause_point(job);
        if (job_is_cancelled(job)) {
            return 0;
        }

        int64_t cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        job_progress_set_remaining(job, s->bytes_in_flight + cnt + s->active_write_bytes);

        int64_t delta = yova_clock_get_ns(YOVA_CLOCK_REALTIME) - s->last_yield_ns;
        BlockDeviceIoStatus iostatus;
        {
            JobLockGuard lock;
            iostatus = s->common.iostatus;
        }
        bool iterated = false;
        if (delta < MIRROR_SLICE_NS && iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
            if (s->in_flight >= MIRROR_MAX_IN_FLIGHT || s->buf_free_count == 0 ||
                (cnt == 0 && s->in_flight > 0)) {
                trace_mirror_yield(s, cnt, s->buf_free_count, s->in_flight);
                mirror_wait_for_any_operation(s);
                continue;
            }
            if (cnt != 0) {
                mirror_iteration(s);
                iterated = true;
            }
        }

        bool should_complete = false;
        if (!iterated) {
            if (s->in_flight == 0 && cnt == 0) {
                trace_mirror_before_flush(s);
                if (!job_is_ready(job)) {
                    if (mirror_flush(s) < 0) {
                        continue;
                    }
                    job_transition_to_ready(job);
                }
                if (mirror_get_copy_mode(s) == MIRROR_COPY_MODE_WRITE_BLOCKING) {
                    mirror_set_actively_synced(s, true);
                }
                should_complete = s->complete_requested || job_cancel_requested(job);
                cnt = bdrv_get_dirty_count(s->dirty_bitmap);
            }

            if (cnt == 0 && should_complete) {
                trace_mirror_before_drain(s, cnt);
                s->in_drain = true;
                bdrv_drained_begin(bs);
                assert(s->in_active_write_counter == 0);
                cnt = bdrv_get_dirty_count(s->dirty_bitmap);
                if (cnt > 0 || mirror_flush(s) < 0) {
                    bdrv_drained_end(bs);
                    s->in_drain = false;
                    continue;
                }
                assert(YLIST_EMPTY(&bs->tracked_requests));
                return 0;
            }
        }

        if (!job_is_ready(job) || should_complete) {
            block_job_ratelimit_sleep(&s->common);
        } else if (s->in_flight == 0 && cnt == 0) {
            uint64_t delay_ns = MIRROR_SLICE_NS;
            trace_mirror_before_sleep(s, cnt, job_is_ready(job), delay_ns);
            job_sleep_ns(job, delay_ns);
        }
        s->last_yield_ns = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
        if (s->ret < 0) {
            return s->ret;
        }
    }
}

static int mirror_run(Job *job, Error **)
{
    MirrorBlockJob *s = mirror_job(job);
    BlockDriverState *bs;
    BlockDriverState *target_bs = blk_bs(s->target);
    int ret = 0;
    {
        GRAPH_RDLOCK_GUARD();
        bs = bdrv_filter_bs(s->mirror_top_bs);
    }

    if (job_is_cancelled(job)) {
        goto immediate_exit;
    }

    {
        GRAPH_RDLOCK_GUARD();
        s->bdev_length = bdrv_co_getlength(bs);
    }
    if (s->bdev_length < 0) {
        ret = s->bdev_length;
        goto immediate_exit;
    }
    {
        int64_t target_length = blk_co_getlength(s->target);
        if (target_length < 0) {
            ret = target_length;
            goto immediate_exit;
        }
        if (s->base == target_bs) {
            if (s->bdev_length > target_length) {
                ret = blk_co_truncate(s->target, s->bdev_length, false, PREALLOC_MODE_OFF,
                                      BdrvRequestFlags(0), nullptr);
                if (ret < 0) {
                    goto immediate_exit;
                }
            }
        } else if (s->bdev_length != target_length) {
            error_setg(&job->error, MIRROR_MSG_SIZES_DIFFER);
            ret = -EINVAL;
            goto immediate_exit;
        }
    }

    if (s->bdev_length == 0) {
        job_transition_to_ready(job);
        mirror_set_actively_synced(s, true);
        while (!job_cancel_requested(job) && !s->complete_requested) {
            job_yield(job);
        }
        ret = 0;
        goto immediate_exit;
    }

    ret = mirror_prepare_buffers(s, bs, target_bs);
    if (ret < 0) {
        goto immediate_exit;
    }

    s->last_yield_ns = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
    if (s->sync_mode != MIRROR_SYNC_MODE_NONE) {
        ret = mirror_dirty_init(s);
        if (ret < 0 || job_is_cancelled(job)) {
            goto immediate_exit;
        }
    }

    static_cast<MirrorTopState *>(s->mirror_top_bs->opaque)->job = s;
    assert(!s->dbi);
    s->dbi = bdrv_dirty_iter_new(s->dirty_bitmap);
    ret = mirror_loop(s, bs);

immediate_exit:
    if (s->in_flight > 0) {
        /* Only an error or a force cancel leaves the loop with operations in flight. */
        assert(ret < 0 || job_is_cancelled(job));
        assert(!s->in_drain);
        mirror_wait_for_all_operations(s);
    }
    yova_vfree(s->buf);
    s->buf = nullptr;
    g_free(s->copied_chunks);
    s->copied_chunks = nullptr;
    g_free(s->zeroed_chunks);
    s->zeroed_chunks = nullptr;
    g_free(s->busy_chunks);
    s->busy_chunks = nullptr;
    bdrv_dirty_iter_free(s->dbi);
    s->dbi = nullptr;

    if (!s->in_drain) {
        s->in_drain = true;
        bdrv_drained_begin(bs);
    }
    return ret;
}

/* ---- Verbs ---- */

static void mirror_complete(Job *job, Error **errp)
{
    MirrorBlockJob *s = mirror_job(job);

    if (!job_is_ready(job)) {
        error_setg(errp, MIRROR_MSG_CANNOT_COMPLETE, job->id ? job->id : "");
        return;
    }
    /*
     * A second complete finds the node looked up and blocked already:
     * another reference here would outlive the job, which drops one.
     */
    if (s->complete_requested) {
        return;
    }
    if (s->replaces_name) {
        s->replaced_node = bdrv_find_node(s->replaces_name);
        if (!s->replaced_node) {
            error_setg(errp, MIRROR_MSG_NODE_NOT_FOUND, s->replaces_name);
            return;
        }
        error_setg(&s->replaced_node_blocker, MIRROR_MSG_REPLACED_BLOCKER);
        bdrv_op_block_all(s->replaced_node, s->replaced_node_blocker);
        bdrv_ref(s->replaced_node);
    }
    s->complete_requested = true;

    JobLockGuard lock;
    if (!job->paused) {
        job_enter_cond_locked(job, nullptr);
    }
}

static bool mirror_cancel(Job *job, bool force)
{
    MirrorBlockJob *s = mirror_job(job);

    /* Before ready the target holds no consistent copy: there is nothing to finish. */
    if (!job_is_ready(job)) {
        force = true;
    }
    if (force) {
        BlockDriverState *target_bs = blk_bs(s->target);
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        bdrv_cancel_in_flight(target_bs);
    }
    return force;
}

static void mirror_pause(Job *job)
{
    mirror_wait_for_all_operations(mirror_job(job));
}

static bool mirror_drained_poll(BlockJob *job)
{
    MirrorBlockJob *s = container_of(job, MirrorBlockJob, common);

    {
        JobLockGuard lock;
        if (!job->job.paused && !job_is_cancelled_locked(&job->job) && !s->in_drain) {
            return true;
        }
    }
    return s->in_flight > 0;
}

static void mirror_query(BlockJob *job, BlockJobInfo *info)
{
    MirrorBlockJob *s = container_of(job, MirrorBlockJob, common);

    info->u.mirror.actively_synced = mirror_get_actively_synced(s);
}

/*
 * Only "background" to "write-blocking" is a change: the other way, guest
 * writes would have to go back to the bitmap while settled writes already
 * cleaned it. The filter reads the mode on every write, so the switch
 * takes effect with the next one.
 */
static void mirror_change(BlockJob *job, BlockJobChangeOptions *opts, Error **errp)
{
    MirrorBlockJob *s = container_of(job, MirrorBlockJob, common);
    MirrorCopyMode requested = opts->u.mirror.copy_mode;

    GLOBAL_STATE_CODE();
    if (mirror_get_copy_mode(s) == requested) {
        return;
    }
    if (requested != MIRROR_COPY_MODE_WRITE_BLOCKING) {
        error_setg(errp, MIRROR_MSG_CHANGE_NOT_IMPLEMENTED,
                   yapi_enum_lookup(&MirrorCopyMode_lookup, requested));
        return;
    }
    MirrorCopyMode current = MIRROR_COPY_MODE_BACKGROUND;
    if (!std::atomic_ref<MirrorCopyMode>(s->copy_mode)
             .compare_exchange_strong(current, MIRROR_COPY_MODE_WRITE_BLOCKING)) {
        error_setg(errp, MIRROR_MSG_UNEXPECTED_COPY_MODE,
                   yapi_enum_lookup(&MirrorCopyMode_lookup, MIRROR_COPY_MODE_BACKGROUND),
                   yapi_enum_lookup(&MirrorCopyMode_lookup, current));
    }
}

/* ---- Exit steps ---- */

/* Sets the target's backing node as the backing mode asks: 0 or a negative errno. */
static int mirror_set_target_backing(MirrorBlockJob *s, BlockDriverState *src,
                                     BlockDriverState *target_bs)
{
    Error *local_err = nullptr;
    int ret = 0;

    if (s->backing_mode == BACKING_FROM_SOURCE) {
        BlockDriverState *backing = s->sync_mode == MIRROR_SYNC_MODE_NONE ? src : s->base;
        bdrv_graph_wrlock_drained();
        BlockDriverState *unfiltered_target = bdrv_skip_filters(target_bs);
        if (bdrv_cow_bs(unfiltered_target) != backing) {
            if (bdrv_set_backing_hd(unfiltered_target, backing, &local_err) < 0) {
                error_report_err(local_err);
                local_err = nullptr;
                ret = -EPERM;
            }
        }
        bdrv_graph_wrunlock();
    } else if (s->backing_mode == BACKING_OPEN_OWN) {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        assert(!bdrv_cow_bs(target_bs));
        ret = bdrv_open_backing_file(bdrv_skip_filters(target_bs), nullptr, "backing",
                                     &local_err);
        if (ret < 0) {
            error_report_err(local_err);
        }
    }
    return ret;
}

/* Puts the target in place of the node to replace: 0 or -EPERM. */
static int mirror_replace(MirrorBlockJob *s, BlockDriverState *src, BlockDriverState *target_bs)
{
    BlockDriverState *to_replace = s->replaced_node ? s->replaced_node : src;
    Error *local_err = nullptr;

    if (bdrv_is_read_only(to_replace) != bdrv_is_read_only(target_bs)) {
        bdrv_reopen_set_read_only(target_bs, bdrv_is_read_only(to_replace), nullptr);
    }
    assert(s->in_drain);
    bdrv_drained_begin(to_replace);
    bdrv_graph_wrlock();
    if (bdrv_recurse_can_replace(src, to_replace)) {
        bdrv_replace_node(to_replace, target_bs, &local_err);
    } else {
        error_setg(&local_err, MIRROR_MSG_CANNOT_REPLACE, to_replace->node_name,
                   target_bs->node_name);
    }
    bdrv_graph_wrunlock();
    bdrv_drained_end(to_replace);
    if (local_err) {
        error_report_err(local_err);
        return -EPERM;
    }
    return 0;
}

static int mirror_exit_common(Job *job)
{
    MirrorBlockJob *s = mirror_job(job);

    /* A failed prepare is followed by abort: the filter may be gone by then. */
    if (s->exit_done) {
        return 0;
    }
    s->exit_done = true;

    BlockDriverState *mirror_top_bs = s->mirror_top_bs;
    MirrorTopState *state = static_cast<MirrorTopState *>(mirror_top_bs->opaque);
    int ret = 0;
    bool failed = job->ret < 0;

    BlockDriverState *src;
    BlockDriverState *target_bs;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        src = bdrv_filter_bs(mirror_top_bs);
        target_bs = blk_bs(s->target);
        if (bdrv_chain_contains(src, target_bs)) {
            bdrv_unfreeze_backing_chain(mirror_top_bs, target_bs);
        }
    }
    mirror_release_bitmap(mirror_top_bs);
    s->dirty_bitmap = nullptr;
    bdrv_ref(src);
    bdrv_ref(mirror_top_bs);
    bdrv_ref(target_bs);

    blk_unref(s->target);
    s->target = nullptr;

    bdrv_drained_begin(mirror_top_bs);
    bdrv_drained_begin(target_bs);
    state->stop = true;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        bdrv_child_refresh_perms(mirror_top_bs, mirror_top_bs->backing, &error_abort);
    }

    if (!failed) {
        ret = mirror_set_target_backing(s, src, target_bs);
    }
    if (!failed && s->complete_requested) {
        int replaced = mirror_replace(s, src, target_bs);
        if (replaced < 0) {
            ret = replaced;
        }
    }

    if (s->replaced_node) {
        bdrv_op_unblock_all(s->replaced_node, s->replaced_node_blocker);
        error_free(s->replaced_node_blocker);
        s->replaced_node_blocker = nullptr;
        bdrv_unref(s->replaced_node);
        s->replaced_node = nullptr;
    }
    g_free(s->replaces_name);
    s->replaces_name = nullptr;

    block_job_remove_all_bdrv(&s->common);
    bdrv_graph_wrlock();
    bdrv_replace_node(mirror_top_bs, mirror_top_bs->backing->bs, &error_abort);
    bdrv_graph_wrunlock();

    if (failed && s->base_was_read_only && !bdrv_is_read_only(target_bs)) {
        bdrv_reopen_set_read_only(target_bs, true, nullptr);
    }

    bdrv_drained_end(target_bs);
    bdrv_unref(target_bs);
    state->job = nullptr;
    bdrv_drained_end(src);
    bdrv_drained_end(mirror_top_bs);
    s->in_drain = false;
    bdrv_unref(mirror_top_bs);
    bdrv_unref(src);
    return ret;
}

static int mirror_prepare(Job *job)
{
    return mirror_exit_common(job);
}

static void mirror_abort(Job *job)
{
    int ret = mirror_exit_common(job);
    assert(ret == 0);
}

static const BlockJobDriver mirror_job_driver = {
    .job_driver =
        {
            .instance_size = sizeof(MirrorBlockJob),
            .job_type = JOB_TYPE_MIRROR,
            .run = mirror_run,
            .pause = mirror_pause,
            .user_resume = block_job_user_resume,
            .complete = mirror_complete,
            .prepare = mirror_prepare,
            .abort = mirror_abort,
            .cancel = mirror_cancel,
            .free = block_job_free,
        },
    .drained_poll = mirror_drained_poll,
    .change = mirror_change,
    .query = mirror_query,
};

/* The base is no copy of the top that could be cut off early: nothing to stop at the target. */
static bool commit_active_cancel(Job *job, bool force)
{
    return force || !job_is_ready(job);
}

static const BlockJobDriver commit_active_job_driver = {
    .job_driver =
        {
            .instance_size = sizeof(MirrorBlockJob),
            .job_type = JOB_TYPE_COMMIT,
            .run = mirror_run,
            .pause = mirror_pause,
            .user_resume = block_job_user_resume,
            .complete = mirror_complete,
            .prepare = mirror_prepare,
            .abort = mirror_abort,
            .cancel = commit_active_cancel,
            .free = block_job_free,
        },
    .drained_poll = mirror_drained_poll,
};

/* ---- Start ---- */

static int64_t mirror_default_granularity(BlockDriverState *target)
{
    BlockDriverInfo bdi = {};
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (bdrv_get_info(target, &bdi) < 0 || bdi.cluster_size == 0) {
        return MIRROR_DEFAULT_GRANULARITY;
    }
    return MIN(MAX((int64_t)bdi.cluster_size, MIRROR_MIN_GRANULARITY),
               MIRROR_DEFAULT_GRANULARITY);
}

/*
 * Takes the filter out again after a failed start: the source's parents
 * go back to the source, the bitmap goes and the creator's reference on
 * the filter is dropped.
 */
static void mirror_start_undo(MirrorBlockJob *s, BlockDriverState *bs,
                              BlockDriverState *mirror_top_bs)
{
    MirrorTopState *state = static_cast<MirrorTopState *>(mirror_top_bs->opaque);

    if (s) {
        bdrv_ref(mirror_top_bs);
        g_free(s->replaces_name);
        s->replaces_name = nullptr;
        blk_unref(s->target);
        s->target = nullptr;
        state->job = nullptr;
        job_early_fail(&s->common.job);
    }

    state->stop = true;
    bdrv_drained_begin(bs);
    bdrv_graph_wrlock();
    assert(mirror_top_bs->backing->bs == bs);
    bdrv_child_refresh_perms(mirror_top_bs, mirror_top_bs->backing, &error_abort);
    bdrv_replace_node(mirror_top_bs, bs, &error_abort);
    bdrv_graph_wrunlock();
    bdrv_drained_end(bs);

    mirror_release_bitmap(mirror_top_bs);
    bdrv_unref(mirror_top_bs);
}

/* Creates the filter and puts it above bs with its disabled bitmap; null on failure. */
static BlockDriverState *mirror_insert_filter(BlockDriverState *bs,
                                              const char *filter_node_name, int64_t granularity,
                                              bool is_commit, Error **errp)
{
    /*
     * Guest discards and unmapping zero writes pass the filter: whether
     * they unmap is the source's own setting.
     */
    BlockDriverState *mirror_top_bs = bdrv_new_open_driver_opts(
        &bdrv_mirror_top, filter_node_name, nullptr, BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP, errp);
    if (!mirror_top_bs) {
        return nullptr;
    }
    if (!filter_node_name) {
        mirror_top_bs->implicit = true;
    }
    mirror_top_bs->never_freeze = true;
    mirror_top_bs->total_sectors = bs->total_sectors;
    mirror_top_bs->supported_write_flags = BDRV_REQ_UNCHANGED_DATA;
    mirror_top_bs->supported_zero_flags =
        BDRV_REQ_UNCHANGED_DATA | BDRV_REQ_NO_FALLBACK | BDRV_REQ_ALLOW_UNMAP;
    MirrorTopState *state = g_new0(MirrorTopState, 1);
    state->is_commit = is_commit;
    mirror_top_bs->opaque = state;

    bdrv_drained_begin(bs);
    int ret = bdrv_append(mirror_top_bs, bs, errp);
    if (ret < 0) {
        bdrv_drained_end(bs);
        bdrv_unref(mirror_top_bs);
        return nullptr;
    }
    state->dirty_bitmap = bdrv_create_dirty_bitmap(mirror_top_bs, granularity, nullptr, errp);
    if (state->dirty_bitmap) {
        /* Only the filter marks it: the generic write path passes it by. */
        bdrv_disable_dirty_bitmap(state->dirty_bitmap);
    }
    bdrv_drained_end(bs);
    if (!state->dirty_bitmap) {
        mirror_start_undo(nullptr, bs, mirror_top_bs);
        return nullptr;
    }
    return mirror_top_bs;
}

/*
 * What the job's own backend asks of the target and lets others do. A
 * base inside the source's chain is read by the nodes above it and may
 * have to grow to the top's length.
 */
static int mirror_target_perms(BlockDriverState *bs, BlockDriverState *target,
                               bool target_is_backing, uint64_t *perms, uint64_t *shared,
                               Error **errp)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();

    if (!target_is_backing) {
        if (bdrv_chain_contains(bs, bdrv_skip_filters(target))) {
            error_setg(errp, MIRROR_MSG_FILTER_ON_CHAIN);
            return -EINVAL;
        }
        *perms = BLK_PERM_WRITE;
        *shared = BLK_PERM_WRITE_UNCHANGED;
        return 0;
    }
    int64_t bs_size = bdrv_getlength(bs);
    if (bs_size < 0) {
        error_setg_errno(errp, -bs_size, COMMIT_MSG_TOP_SIZE);
        return bs_size;
    }
    int64_t target_size = bdrv_getlength(target);
    if (target_size < 0) {
        error_setg_errno(errp, -target_size, COMMIT_MSG_BASE_SIZE);
        return target_size;
    }
    *perms = BLK_PERM_WRITE | (target_size < bs_size ? (uint64_t)BLK_PERM_RESIZE : 0);
    *shared = BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED;
    return 0;
}

/*
 * Holds every node between bs and the target it commits into, and freezes
 * the chain from the filter down to the target, so that nobody takes the
 * chain apart while the job merges it. The nodes from the target's
 * topmost filter on stay readable by others: they show the target's data.
 * Called with the graph write lock held and the nodes drained.
 */
static int mirror_hold_commit_chain(MirrorBlockJob *s, BlockDriverState *bs,
                                    BlockDriverState *target, Error **errp)
{
    BlockDriverState *filtered_target = bdrv_cow_bs(bdrv_find_overlay(bs, target));
    assert(bdrv_skip_filters(filtered_target) == bdrv_skip_filters(target));

    uint64_t shared = BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE;
    for (BlockDriverState *iter = bdrv_filter_or_cow_bs(bs); iter != target;
         iter = bdrv_filter_or_cow_bs(iter)) {
        if (iter == filtered_target) {
            shared |= BLK_PERM_READ_CONSISTENT;
        }
        int ret = block_job_add_bdrv(&s->common, "intermediate node", iter, 0, shared, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return bdrv_freeze_backing_chain(s->mirror_top_bs, target, errp);
}

static BlockJob *
mirror_start_job(const char *job_id, BlockDriverState *bs, int creation_flags,
                 BlockDriverState *target, const char *replaces, int64_t speed,
                 uint32_t granularity, int64_t buf_size, MirrorSyncMode sync_mode,
                 BlockMirrorBackingMode backing_mode, bool target_is_zero,
                 BlockdevOnError on_source_error, BlockdevOnError on_target_error, bool unmap,
                 BlockCompletionFunc *cb, void *opaque, const BlockJobDriver *driver,
                 BlockDriverState *base, bool auto_complete, const char *filter_node_name,
                 bool is_mirror, MirrorCopyMode copy_mode, bool base_ro, Error **errp)
{
    GLOBAL_STATE_CODE();

    if (granularity == 0) {
        granularity = mirror_default_granularity(target);
    }
    assert(is_power_of_2(granularity));
    if (buf_size < 0) {
        error_setg(errp, MIRROR_MSG_BUF_SIZE);
        return nullptr;
    }

    bool target_is_backing;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        if (bdrv_skip_filters(bs) == bdrv_skip_filters(target)) {
            error_setg(errp, MIRROR_MSG_INTO_ITSELF);
            return nullptr;
        }
        target_is_backing = bdrv_chain_contains(bs, target);
    }

    BlockDriverState *mirror_top_bs =
        mirror_insert_filter(bs, filter_node_name, granularity, target_is_backing, errp);
    if (!mirror_top_bs) {
        return nullptr;
    }
    MirrorTopState *state = static_cast<MirrorTopState *>(mirror_top_bs->opaque);

    MirrorBlockJob *s = static_cast<MirrorBlockJob *>(
        block_job_create(job_id, driver, nullptr, mirror_top_bs, BLK_PERM_READ_CONSISTENT,
                         BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED,
                         speed, creation_flags, cb, opaque, errp));
    if (!s) {
        mirror_start_undo(nullptr, bs, mirror_top_bs);
        return nullptr;
    }
    /* The job's "main node" edge holds the filter from now on. */
    bdrv_unref(mirror_top_bs);
    s->mirror_top_bs = mirror_top_bs;
    s->base_was_read_only = base_ro;

    uint64_t target_perms = 0, target_shared_perms = 0;
    if (mirror_target_perms(bs, target, target_is_backing, &target_perms, &target_shared_perms,
                            errp) < 0) {
        mirror_start_undo(s, bs, mirror_top_bs);
        return nullptr;
    }

    s->target = blk_new(s->common.job.aio_context, target_perms, target_shared_perms);
    if (blk_insert_bs(s->target, target, errp) < 0) {
        mirror_start_undo(s, bs, mirror_top_bs);
        return nullptr;
    }
    if (is_mirror) {
        blk_set_force_allow_inactivate(s->target);
    }
    blk_set_allow_aio_context_change(s->target, true);
    blk_set_disable_request_queuing(s->target, true);

    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        s->replaces_name = g_strdup(replaces);
        s->on_source_error = on_source_error;
        s->on_target_error = on_target_error;
        s->sync_mode = sync_mode;
        s->backing_mode = backing_mode;
        s->target_is_zero = target_is_zero;
        s->copy_mode = copy_mode;
        s->base = base;
        s->base_overlay = bdrv_find_overlay(bs, base);
        s->granularity = granularity;
        s->buf_size = YOVA_ALIGN_UP(buf_size ? buf_size : MIRROR_DEFAULT_BUF_SIZE, granularity);
        s->dirty_bitmap = state->dirty_bitmap;
        s->unmap = unmap;
        s->complete_requested = auto_complete;
    }

    bdrv_graph_wrlock_drained();
    int ret = block_job_add_bdrv(
        &s->common, "source", bs, 0,
        BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE | BLK_PERM_READ_CONSISTENT, errp);
    if (ret == 0) {
        block_job_add_bdrv(&s->common, "target", target, 0, BLK_PERM_MASK_ALL, &error_abort);
        if (target_is_backing) {
            ret = mirror_hold_commit_chain(s, bs, target, errp);
        }
    }
    bdrv_graph_wrunlock();
    if (ret < 0) {
        mirror_start_undo(s, bs, mirror_top_bs);
        return nullptr;
    }

    YTAILQ_INIT(&s->op_list);
    YSIMPLEQ_INIT(&s->free_chunk_list);
    trace_mirror_start(bs, s, opaque);
    job_start(&s->common.job);
    return &s->common;
}

void mirror_start(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                  const char *replaces, int creation_flags, int64_t speed, uint32_t granularity,
                  int64_t buf_size, MirrorSyncMode mode, BlockMirrorBackingMode backing_mode,
                  bool target_is_zero, BlockdevOnError on_source_error,
                  BlockdevOnError on_target_error, bool unmap, const char *filter_node_name,
                  MirrorCopyMode copy_mode, Error **errp)
{
    GLOBAL_STATE_CODE();

    if (mode == MIRROR_SYNC_MODE_INCREMENTAL || mode == MIRROR_SYNC_MODE_BITMAP) {
        error_setg(errp, MIRROR_MSG_SYNC_NOT_SUPPORTED,
                   yapi_enum_lookup(&MirrorSyncMode_lookup, mode));
        return;
    }
    BlockDriverState *base = nullptr;
    if (mode == MIRROR_SYNC_MODE_TOP) {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        base = bdrv_skip_filters(bdrv_cow_bs(bdrv_skip_filters(bs)));
    }
    mirror_start_job(job_id, bs, creation_flags, target, replaces, speed, granularity, buf_size,
                     mode, backing_mode, target_is_zero, on_source_error, on_target_error,
                     unmap, nullptr, nullptr, &mirror_job_driver, base, false, filter_node_name,
                     true, copy_mode, false, errp);
}

BlockJob *commit_active_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                              int creation_flags, int64_t speed, BlockdevOnError on_error,
                              const char *filter_node_name, BlockCompletionFunc *cb,
                              void *opaque, bool auto_complete, Error **errp)
{
    GLOBAL_STATE_CODE();

    bool base_read_only = bdrv_is_read_only(base);
    if (base_read_only && bdrv_reopen_set_read_only(base, false, errp) < 0) {
        return nullptr;
    }
    BlockJob *job = mirror_start_job(job_id, bs, creation_flags, base, nullptr, speed, 0, 0,
                                     MIRROR_SYNC_MODE_TOP, BACKING_LEAVE, false, on_error,
                                     on_error, true, cb, opaque, &commit_active_job_driver,
                                     base, auto_complete, filter_node_name, false,
                                     MIRROR_COPY_MODE_BACKGROUND, base_read_only, errp);
    if (!job && base_read_only) {
        bdrv_reopen_set_read_only(base, true, nullptr);
    }
    return job;
}
