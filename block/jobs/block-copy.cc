/*
 * The block-copy engine. A state owns a disabled, unnamed copy bitmap of
 * cluster granularity: a set bit is a cluster still to copy. A call walks
 * its range, creates tasks over dirty runs (clearing their bits at once
 * and recording their ranges in reqs, so that no other call copies them),
 * decides per task between buffered copying, copy offload and zero writes,
 * and runs the tasks in a pool. A failed task sets its bits again.
 *
 * lock guards the bitmaps' updates together with inflight_bytes, reqs,
 * calls, method, global_error and the calls' results; the dirty bitmap's
 * own mutex is taken inside it. The zero bitmap is written outside lock by
 * the single pre-scanning job, and read under lock only once it is valid.
 * Memory for buffers is taken before a pool slot, so a task waiting for
 * memory already has its range recorded.
 */
#include "block/jobs/block-copy.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <limits.h>

#include <atomic>

#include "block/graph/graph-lock.h"
#include "block/io/aio-task.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/copy-range.h"
#include "block/io/discard-truncate.h"
#include "block/io/io.h"
#include "block/io/reqlist.h"
#include "block/jobs/block-copy-messages.h"
#include "block/trace.h"
#include "util/async/co-shared-resource.h"
#include "util/async/coroutine.h"
#include "util/async/ratelimit.h"
#include "util/error-report.h"
#include "util/hbitmap.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/queue.h"

/* The largest request the I/O path accepts, aligned down to 512. */
static constexpr int64_t BLOCK_COPY_MAX_REQUEST = 0x7ffffe00;

struct BlockCopyCallState {
    BlockCopyState *s;
    int64_t offset;
    int64_t bytes;
    int max_workers;
    int64_t max_chunk;
    bool ignore_rate_limit;
    BlockCopyAsyncCallbackFunc cb;
    void *cb_opaque;
    Coroutine *co; /* asynchronous calls only */

    std::atomic<bool> finished; /* stored with release order once no work is left */
    YovaCoSleep sleep;          /* a rate-limit sleep waits here */
    bool cancelled;
    YLIST_ENTRY(BlockCopyCallState) list;

    /* Set once, by the call's first failing task, under the state's lock. */
    bool read_failed;
    int ret;
};

typedef struct BlockCopyTask {
    AioTask task; /* first: the pool frees the record through it */
    BlockCopyState *s;
    BlockCopyCallState *call_state;
    BlockCopyMethod method;
    BlockReq req;
} BlockCopyTask;

struct BlockCopyState {
    BdrvChild *source;
    BdrvChild *target;
    int64_t cluster_size;
    int64_t max_transfer;
    uint64_t len;
    BdrvRequestFlags write_flags;

    CoMutex lock;
    int global_error;
    int64_t in_flight_bytes;
    BlockCopyMethod method;
    bool discard_source;
    BlockReqList reqs;
    YLIST_HEAD(, BlockCopyCallState) calls;

    bool skip_unallocated;
    BdrvDirtyBitmap *copy_bitmap;
    bool top_layer_only;
    bool fast_zero_writes;
    HBitmap *zero_bitmap;
    bool zero_bitmap_valid;
    ProgressMeter *progress;
    SharedResource *mem;
    RateLimit rate_limit;
};

/* ---- Sizes ---- */

/* The largest task of the state's method. */
static int64_t block_copy_chunk_size(BlockCopyState *s)
{
    switch (s->method) {
    case METHOD_READ_WRITE_CLUSTER:
        return s->cluster_size;
    case METHOD_READ_WRITE:
    case METHOD_OFFLOAD_SMALL:
        return MIN(MAX(s->cluster_size, BLOCK_COPY_MAX_BUFFER), s->max_transfer);
    case METHOD_OFFLOAD_FULL:
        return MIN(MAX(s->cluster_size, BLOCK_COPY_MAX_COPY_RANGE), s->max_transfer);
    default:
        abort();
    }
}

/* The largest zero-write task: one request of the I/O path, at least one cluster. */
static int64_t block_copy_zero_area_limit(BlockCopyState *s)
{
    return MAX(YOVA_ALIGN_DOWN(BLOCK_COPY_MAX_REQUEST, s->cluster_size), s->cluster_size);
}

/* The smaller of two limits where 0 means none. */
static int64_t block_copy_min_non_zero(int64_t a, int64_t b)
{
    if (a == 0) {
        return b;
    }
    if (b == 0) {
        return a;
    }
    return MIN(a, b);
}

/* ---- Tasks ---- */

static int block_copy_task_entry(AioTask *task);

/* With lock held: the remaining work is what is dirty plus what is in flight. */
static void block_copy_update_remaining(BlockCopyState *s)
{
    if (s->progress) {
        progress_set_remaining(s->progress,
                               bdrv_get_dirty_count(s->copy_bitmap) + s->in_flight_bytes);
    }
}

/* With lock held: the first dirty run in [offset, offset + bytes), taken out of the bitmap. */
static BlockCopyTask *block_copy_task_create(BlockCopyState *s, BlockCopyCallState *call_state,
                                             int64_t offset, int64_t bytes)
{
    int64_t max_chunk =
        block_copy_min_non_zero(block_copy_chunk_size(s), call_state->max_chunk);
    int64_t end = MIN(offset + bytes, (int64_t)s->len);
    if (offset >= end) {
        return nullptr;
    }
    int64_t start, count;
    if (!bdrv_dirty_bitmap_next_dirty_area(s->copy_bitmap, offset, end, max_chunk, &start,
                                           &count)) {
        return nullptr;
    }

    BlockCopyMethod method = s->method;
    if (s->zero_bitmap_valid) {
        if (hbitmap_get(s->zero_bitmap, start)) {
            if (s->fast_zero_writes) {
                int64_t limit = block_copy_min_non_zero(block_copy_zero_area_limit(s),
                                                        call_state->max_chunk);
                bool found = bdrv_dirty_bitmap_next_dirty_area(s->copy_bitmap, start, end,
                                                               limit, &start, &count);
                assert(found);
            }
            int64_t clear = hbitmap_next_zero(s->zero_bitmap, start, count);
            if (clear >= 0) {
                count = clear - start;
            }
            method = METHOD_WRITE_ZEROES;
        } else {
            int64_t set = hbitmap_next_dirty(s->zero_bitmap, start, count);
            if (set >= 0) {
                count = set - start;
            }
        }
    }
    count = YOVA_ALIGN_UP(count, s->cluster_size);

    BlockCopyTask *task = g_new0(BlockCopyTask, 1);
    task->task.func = block_copy_task_entry;
    task->s = s;
    task->call_state = call_state;
    task->method = method;
    bdrv_reset_dirty_bitmap(s->copy_bitmap, start, count);
    s->in_flight_bytes += count;
    reqlist_init_req(&s->reqs, &task->req, start, count);
    return task;
}

/* Gives the cut-off tail of the task back to the bitmap; 0 < new_bytes < its size. */
static void block_copy_task_shrink(BlockCopyTask *task, int64_t new_bytes)
{
    BlockCopyState *s = task->s;
    if (new_bytes == task->req.bytes) {
        return;
    }
    assert(new_bytes > 0 && new_bytes < task->req.bytes);

    yova_co_mutex_lock(&s->lock);
    s->in_flight_bytes -= task->req.bytes - new_bytes;
    bdrv_set_dirty_bitmap(s->copy_bitmap, task->req.offset + new_bytes,
                          task->req.bytes - new_bytes);
    reqlist_shrink_req(&task->req, new_bytes);
    yova_co_mutex_unlock(&s->lock);
}

static void block_copy_task_end(BlockCopyTask *task, int ret)
{
    BlockCopyState *s = task->s;

    yova_co_mutex_lock(&s->lock);
    s->in_flight_bytes -= task->req.bytes;
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->copy_bitmap, task->req.offset, task->req.bytes);
    }
    block_copy_update_remaining(s);
    reqlist_remove_req(&task->req);
    yova_co_mutex_unlock(&s->lock);
}

/* ---- Copying ---- */

static int block_copy_write_zeroes(BlockCopyState *s, int64_t offset, int64_t bytes)
{
    BdrvRequestFlags flags = BdrvRequestFlags(s->write_flags & ~BDRV_REQ_WRITE_COMPRESSED);
    int ret;

    if (s->fast_zero_writes) {
        ret = bdrv_co_pwrite_zeroes(s->target, offset, bytes,
                                    BdrvRequestFlags(flags | BDRV_REQ_NO_FALLBACK));
        if (ret != -ENOTSUP) {
            if (ret < 0) {
                trace_block_copy_write_zeroes_fail(s, offset, ret);
            }
            return ret;
        }
        /* The target cannot zero quickly after all: plain zero writes from now on. */
        s->fast_zero_writes = false;
    }

    yova_co_mutex_lock(&s->lock);
    int64_t chunk = block_copy_chunk_size(s);
    yova_co_mutex_unlock(&s->lock);

    for (int64_t done = 0; done < bytes;) {
        int64_t n = MIN(chunk, bytes - done);
        ret = bdrv_co_pwrite_zeroes(s->target, offset + done, n, flags);
        if (ret < 0) {
            trace_block_copy_write_zeroes_fail(s, offset + done, ret);
            return ret;
        }
        done += n;
    }
    return 0;
}

/*
 * Copies [offset, offset + bytes) (clusters; the last may pass len) with
 * *method, which offload success or failure changes; *read_failed tells
 * the failing side.
 */
static int block_copy_do_copy(BlockCopyState *s, int64_t offset, int64_t bytes,
                              BlockCopyMethod *method, bool *read_failed)
{
    int64_t len = (int64_t)s->len;
    assert(offset >= 0 && bytes > 0 && offset < len);
    assert(YOVA_IS_ALIGNED(offset, s->cluster_size) && YOVA_IS_ALIGNED(bytes, s->cluster_size));
    assert(offset + bytes <= len || offset + bytes == YOVA_ALIGN_UP(len, s->cluster_size));
    int64_t nbytes = MIN(offset + bytes, len) - offset;
    assert(nbytes < INT_MAX);

    *read_failed = false;
    if (*method == METHOD_WRITE_ZEROES) {
        return block_copy_write_zeroes(s, offset, nbytes);
    }

    if (*method == METHOD_OFFLOAD_SMALL || *method == METHOD_OFFLOAD_FULL) {
        int ret = bdrv_co_copy_range(s->source, offset, s->target, offset, nbytes,
                                     BdrvRequestFlags(0), s->write_flags);
        if (ret >= 0) {
            *method = METHOD_OFFLOAD_FULL;
            return 0;
        }
        trace_block_copy_copy_range_fail(s, offset, ret);
        *method = METHOD_READ_WRITE;
        /* Not an error: this task goes on as a buffered copy. */
    }

    void *buf = yova_blockalign(s->source->bs, nbytes);
    int ret = bdrv_co_pread(s->source, offset, nbytes, buf, BdrvRequestFlags(0));
    if (ret < 0) {
        trace_block_copy_read_fail(s, offset, ret);
        *read_failed = true;
    } else {
        ret = bdrv_co_pwrite(s->target, offset, nbytes, buf, s->write_flags);
        if (ret < 0) {
            trace_block_copy_write_fail(s, offset, ret);
        }
    }
    yova_vfree(buf);
    return ret < 0 ? ret : 0;
}

static int block_copy_task_entry(AioTask *task)
{
    BlockCopyTask *t = reinterpret_cast<BlockCopyTask *>(task);
    BlockCopyState *s = t->s;
    BlockCopyCallState *call_state = t->call_state;
    BlockCopyMethod method = t->method;
    bool read_failed = false;
    int ret;

    {
        GRAPH_RDLOCK_GUARD();
        ret = block_copy_do_copy(s, t->req.offset, t->req.bytes, &method, &read_failed);
    }

    yova_co_mutex_lock(&s->lock);
    if (s->method == t->method) {
        s->method = method;
    }
    if (ret < 0) {
        if (!call_state->ret) {
            call_state->ret = ret;
            call_state->read_failed = read_failed;
        }
    } else if (s->global_error < 0) {
        /* The copy is no longer wanted: fail it so that no call can succeed. */
        ret = s->global_error;
        if (!call_state->ret) {
            call_state->ret = ret;
            call_state->read_failed = false;
        }
    } else if (s->progress) {
        progress_work_done(s->progress, t->req.bytes);
    }
    yova_co_mutex_unlock(&s->lock);

    co_put_to_shres(s->mem, t->method == METHOD_WRITE_ZEROES ? 0 : t->req.bytes);
    block_copy_task_end(t, ret);

    if (s->discard_source && ret == 0) {
        GRAPH_RDLOCK_GUARD();
        int64_t end = MIN(t->req.offset + t->req.bytes, (int64_t)s->len);
        bdrv_co_pdiscard(s->source, t->req.offset, end - t->req.offset);
    }
    return ret;
}

/* ---- Allocation ---- */

/* The node above which allocation is asked: with top_layer_only the first backing node. */
static BlockDriverState *block_copy_status_base(BlockCopyState *s)
{
    return s->top_layer_only ? bdrv_backing_chain_next(s->source->bs) : nullptr;
}

static int block_copy_block_status(BlockCopyState *s, int64_t offset, int64_t bytes,
                                   int64_t *pnum)
{
    return bdrv_co_common_block_status_above(s->source->bs, block_copy_status_base(s), false,
                                             BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID, offset,
                                             bytes, pnum, nullptr, nullptr, nullptr);
}

/*
 * Narrows the task to the run whose status its first cluster shares and
 * picks its method from that; false when the task was dropped (ended as
 * done without copying).
 */
static bool block_copy_set_task_method(BlockCopyTask *task)
{
    BlockCopyState *s = task->s;
    if (s->zero_bitmap_valid) {
        return true;
    }

    int64_t offset = task->req.offset;
    int64_t bytes = task->req.bytes;
    int64_t num = 0;
    int ret = block_copy_block_status(s, offset, bytes, &num);
    if (ret < 0 || num < s->cluster_size) {
        /* Unknown: copy one cluster as data. */
        num = s->cluster_size;
        ret = BDRV_BLOCK_ALLOCATED | BDRV_BLOCK_DATA;
    } else if (offset + num == (int64_t)s->len) {
        num = YOVA_ALIGN_UP(num, s->cluster_size);
    } else {
        num = YOVA_ALIGN_DOWN(num, s->cluster_size);
    }
    if (num < bytes) {
        block_copy_task_shrink(task, num);
    }

    if (s->skip_unallocated && !(ret & BDRV_BLOCK_ALLOCATED)) {
        block_copy_task_end(task, 0);
        trace_block_copy_skip_range(s, task->req.offset, task->req.bytes);
        return false;
    }
    if (ret & BDRV_BLOCK_ZERO) {
        task->method = METHOD_WRITE_ZEROES;
    }
    return true;
}

/*
 * Scans the run from offset (a cluster boundary): positive when allocated,
 * 0 when at least a cluster is unallocated, or a query's error; *pnum gets
 * the clusters counted. A leading zero run is marked in the zero bitmap.
 */
static int block_copy_is_cluster_allocated(BlockCopyState *s, int64_t offset, int64_t *pnum)
{
    int64_t len = (int64_t)s->len;
    int64_t total = 0;
    int64_t zeroes = 0;
    bool in_zeroes = true;
    int status = 0;

    assert(YOVA_IS_ALIGNED(offset, s->cluster_size) && offset < len);
    while (offset + total < len) {
        int64_t count = 0;
        int ret = block_copy_block_status(s, offset + total, len - offset - total, &count);
        if (ret < 0) {
            return ret;
        }
        status = ret;
        if (in_zeroes && (status & BDRV_BLOCK_ZERO)) {
            zeroes += count;
        } else {
            in_zeroes = false;
        }
        total += count;
        if ((status & BDRV_BLOCK_ALLOCATED) || count == 0 || total >= s->cluster_size) {
            break;
        }
    }

    int ret;
    if (status & BDRV_BLOCK_ALLOCATED) {
        *pnum = DIV_ROUND_UP(total, s->cluster_size);
        ret = 1;
    } else if (total >= s->cluster_size) {
        *pnum = total / s->cluster_size;
        ret = 0;
    } else {
        /*
         * An unallocated tail shorter than a cluster at the end of the
         * source: count its cluster, or a caller walking the image would
         * never get past it.
         */
        *pnum = DIV_ROUND_UP(total, s->cluster_size);
        ret = 0;
    }

    zeroes = YOVA_ALIGN_DOWN(zeroes, s->cluster_size);
    if (zeroes) {
        if (!s->zero_bitmap) {
            s->zero_bitmap = hbitmap_alloc(s->len, __builtin_ctzll(s->cluster_size));
        }
        hbitmap_set(s->zero_bitmap, offset, zeroes);
    }
    return ret;
}

/* ---- Calls ---- */

/*
 * One pass over the call's range: 1 when dirty work was found, 0 when
 * none, or the first error of a task.
 */
static int block_copy_dirty_clusters(BlockCopyCallState *call_state)
{
    BlockCopyState *s = call_state->s;
    int64_t offset = call_state->offset;
    int64_t bytes = call_state->bytes;
    AioTaskPool *aio = nullptr;
    bool found_dirty = false;
    int ret = 0;

    assert(bdrv_get_aio_context(s->source->bs) == bdrv_get_aio_context(s->target->bs));
    assert(YOVA_IS_ALIGNED(offset, s->cluster_size) && YOVA_IS_ALIGNED(bytes, s->cluster_size));

    while (bytes > 0 && aio_task_pool_status(aio) == 0 && !call_state->cancelled) {
        yova_co_mutex_lock(&s->lock);
        BlockCopyTask *task = block_copy_task_create(s, call_state, offset, bytes);
        yova_co_mutex_unlock(&s->lock);
        if (!task) {
            trace_block_copy_skip_range(s, offset, bytes);
            break;
        }
        if (task->req.offset > offset) {
            trace_block_copy_skip_range(s, offset, task->req.offset - offset);
        }
        found_dirty = true;

        if (!block_copy_set_task_method(task)) {
            int64_t task_end = task->req.offset + task->req.bytes;
            bytes = offset + bytes - task_end;
            offset = task_end;
            g_free(task);
            continue;
        }

        if (!call_state->ignore_rate_limit) {
            int64_t ns = ratelimit_calculate_delay(&s->rate_limit, 0);
            if (ns > 0) {
                block_copy_task_end(task, -EAGAIN);
                g_free(task);
                yova_co_sleep_ns_wakeable(&call_state->sleep, YOVA_CLOCK_REALTIME, ns);
                continue;
            }
        }
        ratelimit_calculate_delay(&s->rate_limit, task->req.bytes);
        trace_block_copy_process(s, task->req.offset);

        co_get_from_shres(s->mem, task->method == METHOD_WRITE_ZEROES ? 0 : task->req.bytes);

        int64_t task_end = task->req.offset + task->req.bytes;
        bytes = offset + bytes > task_end ? offset + bytes - task_end : 0;
        offset = task_end;

        if (!aio && bytes) {
            aio = aio_task_pool_new(call_state->max_workers);
        }
        if (!aio) {
            ret = block_copy_task_entry(&task->task);
            g_free(task);
            continue;
        }
        aio_task_pool_wait_slot(aio);
        if (aio_task_pool_status(aio)) {
            /* Another task failed while this one waited: it is not started. */
            co_put_to_shres(s->mem, task->method == METHOD_WRITE_ZEROES ? 0 : task->req.bytes);
            block_copy_task_end(task, -ECANCELED);
            g_free(task);
            break;
        }
        aio_task_pool_start_task(aio, &task->task);
    }

    if (aio) {
        aio_task_pool_wait_all(aio);
        ret = aio_task_pool_status(aio);
        aio_task_pool_free(aio);
    }
    return ret < 0 ? ret : found_dirty;
}

/* The body of both call kinds, with the graph read lock held. */
static int block_copy_common(BlockCopyCallState *call_state)
{
    BlockCopyState *s = call_state->s;
    int ret;

    yova_co_mutex_lock(&s->lock);
    YLIST_INSERT_HEAD(&s->calls, call_state, list);
    yova_co_mutex_unlock(&s->lock);

    do {
        ret = block_copy_dirty_clusters(call_state);
        if (ret == 0 && !call_state->cancelled) {
            YovaLockable lockable = yova_make_lockable(&s->lock);
            yova_co_mutex_lock(&s->lock);
            /* Someone else's task may still be copying (or have failed over) our clusters. */
            ret = reqlist_wait_one(&s->reqs, call_state->offset, call_state->bytes, &lockable);
            if (ret == 0) {
                ret = bdrv_dirty_bitmap_next_dirty(s->copy_bitmap, call_state->offset,
                                                   call_state->bytes) >= 0;
            }
            yova_co_mutex_unlock(&s->lock);
        }
    } while (ret > 0 && !call_state->cancelled);

    call_state->finished.store(true, std::memory_order_release);
    if (call_state->cb) {
        call_state->cb(call_state->cb_opaque);
    }

    yova_co_mutex_lock(&s->lock);
    YLIST_REMOVE(call_state, list);
    yova_co_mutex_unlock(&s->lock);
    return ret;
}

static void block_copy_common_entry(void *opaque)
{
    BlockCopyCallState *call_state = static_cast<BlockCopyCallState *>(opaque);
    GRAPH_RDLOCK_GUARD();
    block_copy_common(call_state);
}

static void block_copy_call_free_cb(void *opaque)
{
    g_free(opaque);
}

/*
 * Whether [offset, offset + bytes) has nothing left to copy and no task in
 * flight over it: a call would end at once with success. Guest writes to
 * copied clusters ask this on every request, so it spares them the call's
 * coroutine and timer.
 */
static bool block_copy_range_settled(BlockCopyState *s, int64_t offset, int64_t bytes)
{
    yova_co_mutex_lock(&s->lock);
    bool settled = !reqlist_find_conflict(&s->reqs, offset, bytes) &&
                   bdrv_dirty_bitmap_next_dirty(s->copy_bitmap, offset, bytes) < 0;
    yova_co_mutex_unlock(&s->lock);
    return settled;
}

int block_copy(BlockCopyState *s, int64_t offset, int64_t bytes, bool ignore_rate_limit,
               uint64_t timeout_ns, BlockCopyAsyncCallbackFunc cb, void *cb_opaque)
{
    if (block_copy_range_settled(s, offset, bytes)) {
        trace_block_copy_skip_range(s, offset, bytes);
        if (cb) {
            cb(cb_opaque);
        }
        return 0;
    }
    BlockCopyCallState *call_state = g_new0(BlockCopyCallState, 1);
    call_state->s = s;
    call_state->offset = offset;
    call_state->bytes = bytes;
    call_state->ignore_rate_limit = ignore_rate_limit;
    call_state->max_workers = BLOCK_COPY_MAX_WORKERS;
    call_state->cb = cb;
    call_state->cb_opaque = cb_opaque;

    int ret = yova_co_timeout(block_copy_common_entry, call_state, timeout_ns,
                              block_copy_call_free_cb);
    if (ret < 0) {
        assert(ret == -ETIMEDOUT);
        /* Stop creating tasks; the started ones finish and the call frees itself. */
        block_copy_call_cancel(call_state);
        return ret;
    }
    ret = call_state->ret;
    g_free(call_state);
    return ret;
}

BlockCopyCallState *block_copy_async(BlockCopyState *s, int64_t offset, int64_t bytes,
                                     int max_workers, int64_t max_chunk,
                                     BlockCopyAsyncCallbackFunc cb, void *cb_opaque)
{
    BlockCopyCallState *call_state = g_new0(BlockCopyCallState, 1);
    call_state->s = s;
    call_state->offset = offset;
    call_state->bytes = bytes;
    call_state->max_workers = max_workers;
    call_state->max_chunk = max_chunk;
    call_state->cb = cb;
    call_state->cb_opaque = cb_opaque;
    call_state->co = yova_coroutine_create(block_copy_common_entry, call_state);

    aio_co_enter(yova_get_current_aio_context(), call_state->co);
    return call_state;
}

void block_copy_call_free(BlockCopyCallState *call_state)
{
    if (!call_state) {
        return;
    }
    assert(call_state->finished.load(std::memory_order_acquire));
    g_free(call_state);
}

bool block_copy_call_finished(BlockCopyCallState *call_state)
{
    return call_state->finished.load(std::memory_order_acquire);
}

bool block_copy_call_succeeded(BlockCopyCallState *call_state)
{
    return block_copy_call_finished(call_state) && !call_state->cancelled &&
           call_state->ret == 0;
}

bool block_copy_call_failed(BlockCopyCallState *call_state)
{
    return block_copy_call_finished(call_state) && !call_state->cancelled &&
           call_state->ret < 0;
}

bool block_copy_call_cancelled(BlockCopyCallState *call_state)
{
    return call_state->cancelled;
}

int block_copy_call_status(BlockCopyCallState *call_state, bool *read_failed)
{
    assert(block_copy_call_finished(call_state));
    if (read_failed) {
        *read_failed = call_state->read_failed;
    }
    return call_state->ret;
}

void block_copy_call_cancel(BlockCopyCallState *call_state)
{
    call_state->cancelled = true;
    block_copy_kick(call_state);
}

void block_copy_kick(BlockCopyCallState *call_state)
{
    yova_co_sleep_wake(&call_state->sleep);
}

/* ---- State ---- */

/* The cluster size from min_cluster_size and the target's information; 0 with errp on failure. */
static int64_t block_copy_calculate_cluster_size(BlockDriverState *target,
                                                 uint64_t min_cluster_size, Error **errp)
{
    if (min_cluster_size > INT64_MAX) {
        error_setg(errp, BLOCK_COPY_MSG_CLUSTER_TOO_LARGE, (unsigned long)min_cluster_size,
                   (long)INT64_MAX);
        return 0;
    }
    if (min_cluster_size && !is_power_of_2(min_cluster_size)) {
        error_setg(errp, BLOCK_COPY_MSG_CLUSTER_NOT_POW2);
        return 0;
    }
    int64_t min = MAX((int64_t)min_cluster_size, BLOCK_COPY_CLUSTER_SIZE_DEFAULT);

    BlockDriverInfo bdi = {};
    int ret = bdrv_get_info(target, &bdi);
    bool target_does_cow = bdrv_backing_chain_next(target) != nullptr;
    if (ret == -ENOTSUP && !target_does_cow) {
        warn_report(BLOCK_COPY_MSG_NO_BLOCK_SIZE, (long)min);
        return min;
    }
    if (ret < 0 && !target_does_cow) {
        error_setg_errno(errp, -ret, BLOCK_COPY_MSG_NO_CLUSTER_SIZE);
        error_append_hint(errp, BLOCK_COPY_HINT_UNUSABLE);
        return 0;
    }
    if (ret < 0) {
        return min;
    }
    return MAX(min, (int64_t)bdi.cluster_size);
}

BlockCopyState *block_copy_state_new(BdrvChild *source, BdrvChild *target,
                                     BlockDriverState *copy_bitmap_node,
                                     const BdrvDirtyBitmap *bitmap, bool discard_source,
                                     uint64_t min_cluster_size, Error **errp)
{
    int64_t cluster_size;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        cluster_size = block_copy_calculate_cluster_size(target->bs, min_cluster_size, errp);
    }
    if (cluster_size == 0) {
        return nullptr;
    }

    BdrvDirtyBitmap *copy_bitmap =
        bdrv_create_dirty_bitmap(copy_bitmap_node, cluster_size, nullptr, errp);
    if (!copy_bitmap) {
        return nullptr;
    }
    bdrv_disable_dirty_bitmap(copy_bitmap);
    if (bitmap) {
        if (!bdrv_merge_dirty_bitmap(copy_bitmap, bitmap, nullptr, errp)) {
            error_prepend(errp, BLOCK_COPY_MSG_MERGE_FAILED, bdrv_dirty_bitmap_name(bitmap));
            bdrv_release_dirty_bitmap(copy_bitmap);
            return nullptr;
        }
    } else {
        bdrv_set_dirty_bitmap(copy_bitmap, 0, bdrv_dirty_bitmap_size(copy_bitmap));
    }

    bool is_fleecing;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        /* The target is a point-in-time view of the source that others read. */
        is_fleecing = bdrv_chain_contains(target->bs, source->bs);
    }

    BlockCopyState *s = g_new0(BlockCopyState, 1);
    s->source = source;
    s->target = target;
    s->copy_bitmap = copy_bitmap;
    s->cluster_size = cluster_size;
    s->len = bdrv_dirty_bitmap_size(copy_bitmap);
    s->write_flags = is_fleecing ? BDRV_REQ_SERIALISING : BdrvRequestFlags(0);
    s->mem = shres_create(BLOCK_COPY_MAX_MEM);
    s->fast_zero_writes = target->bs->supported_zero_flags & BDRV_REQ_NO_FALLBACK;
    int64_t max_transfer =
        block_copy_min_non_zero(source->bs->bl.max_transfer, target->bs->bl.max_transfer);
    s->max_transfer = YOVA_ALIGN_DOWN(max_transfer ? max_transfer : INT_MAX, cluster_size);
    s->method = s->max_transfer >= cluster_size ? METHOD_READ_WRITE : METHOD_READ_WRITE_CLUSTER;
    s->discard_source = discard_source;
    yova_co_mutex_init(&s->lock);
    YLIST_INIT(&s->reqs);
    YLIST_INIT(&s->calls);
    ratelimit_init(&s->rate_limit);
    return s;
}

void block_copy_state_free(BlockCopyState *s)
{
    if (!s) {
        return;
    }
    ratelimit_destroy(&s->rate_limit);
    bdrv_release_dirty_bitmap(s->copy_bitmap);
    if (s->zero_bitmap) {
        hbitmap_free(s->zero_bitmap);
    }
    shres_destroy(s->mem);
    g_free(s);
}

void block_copy_set_copy_opts(BlockCopyState *s, bool use_copy_range, bool compress)
{
    /* Keep what the graph decided (serialising writes), change only compression. */
    unsigned flags = s->write_flags & ~BDRV_REQ_WRITE_COMPRESSED;
    if (compress) {
        flags |= BDRV_REQ_WRITE_COMPRESSED;
    }
    s->write_flags = BdrvRequestFlags(flags);

    if (compress || s->max_transfer < s->cluster_size) {
        s->method = METHOD_READ_WRITE_CLUSTER;
    } else if (use_copy_range) {
        s->method = METHOD_OFFLOAD_SMALL;
    } else {
        s->method = METHOD_READ_WRITE;
    }
}

void block_copy_set_progress_meter(BlockCopyState *s, ProgressMeter *pm)
{
    s->progress = pm;
}

void block_copy_set_speed(BlockCopyState *s, uint64_t speed)
{
    ratelimit_set_speed(&s->rate_limit, speed, BLOCK_COPY_SLICE_TIME);
}

void block_copy_set_options(BlockCopyState *s, bool drop_unallocated, bool top_layer_only)
{
    s->skip_unallocated = drop_unallocated;
    s->top_layer_only = top_layer_only;
}

BdrvDirtyBitmap *block_copy_dirty_bitmap(BlockCopyState *s)
{
    return s->copy_bitmap;
}

int64_t block_copy_cluster_size(BlockCopyState *s)
{
    return s->cluster_size;
}

void block_copy_set_zero_bitmap_valid(BlockCopyState *s)
{
    if (!s->zero_bitmap) {
        s->zero_bitmap = hbitmap_alloc(s->len, __builtin_ctzll(s->cluster_size));
    }
    s->zero_bitmap_valid = true;
}

void block_copy_set_global_error(BlockCopyState *s, int error)
{
    assert(error < 0);
    yova_co_mutex_lock(&s->lock);
    if (s->global_error == 0) {
        s->global_error = error;
    }
    yova_co_mutex_unlock(&s->lock);
}

void block_copy_reset(BlockCopyState *s, int64_t offset, int64_t bytes)
{
    yova_co_mutex_lock(&s->lock);
    bdrv_reset_dirty_bitmap(s->copy_bitmap, offset, bytes);
    block_copy_update_remaining(s);
    yova_co_mutex_unlock(&s->lock);
}

int block_copy_reset_unallocated(BlockCopyState *s, int64_t offset, int64_t *count)
{
    int64_t clusters = 0;
    int ret = block_copy_is_cluster_allocated(s, offset, &clusters);
    if (ret < 0) {
        return ret;
    }
    int64_t bytes = clusters * s->cluster_size;
    if (ret == 0) {
        block_copy_reset(s, offset, bytes);
    }
    *count = bytes;
    return ret;
}

void block_copy_calculate_zero_bitmap(BlockCopyState *s, int64_t offset, int64_t *scanned_to,
                                      int64_t *count)
{
    int64_t start, bytes;

    yova_co_mutex_lock(&s->lock);
    bool found = bdrv_dirty_bitmap_next_dirty_area(s->copy_bitmap, offset, (int64_t)s->len,
                                                   INT64_MAX, &start, &bytes);
    yova_co_mutex_unlock(&s->lock);
    if (!found) {
        *count = (int64_t)s->len - offset;
        return;
    }

    int64_t end = start + bytes;
    if (*scanned_to < end) {
        int64_t from = MAX(*scanned_to, start);
        int64_t clusters = 0;
        if (block_copy_is_cluster_allocated(s, from, &clusters) < 0) {
            *scanned_to = end;
        } else {
            *scanned_to = from + clusters * s->cluster_size;
        }
    }
    *count = *scanned_to >= end ? end - offset : 0;
}
