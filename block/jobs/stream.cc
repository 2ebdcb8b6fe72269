/*
 * The stream job (see block/jobs/stream.h).
 *
 * From start to prepare (or clean) a copy-on-read filter sits above the
 * active node; its "bottom" option freezes the chain from the filter down
 * to base_overlay, so the nodes the job asks about stay where they are.
 * The job's backend sits on the filter: a prefetch read through it makes
 * the filter copy what the layers hold into the active node.
 *
 * The job coroutine and its pool tasks run in the job's context; the
 * status cache, the retry queue and first_error are touched only there.
 * The node's cor_requests count changes atomically in the I/O path, which
 * calls the stream_reschedule slot of the job parked on the node; the
 * threshold check runs under job_mutex and clears the parking slot.
 *
 * Order on disk: a run that streamed everything flushes the active node
 * before prepare writes the new backing name, so the name never reaches
 * the disk before the data that make the old layers unnecessary.
 *
 * Choices:
 * - A run in which no status step ran (a node of length 0, or a job
 *   cancelled before its first step) has nothing to report: its result is
 *   0, so an empty node is rebased, and a cancelled job ends as cancelled
 *   by the job core's rule for forced cancels (every cancel of this job is
 *   forced: it has no cancel slot).
 * - A driver that reports a cluster size of 0 gets the same 64 KiB as one
 *   that cannot tell: the range arithmetic needs a non-zero size.
 * - Zero writes skip the read of ranges the layers hold as zeroes; a task
 *   whose zero range the guest wrote into since the job asked copies the
 *   range through the filter instead, which leaves the guest's data alone.
 */
#include "block/jobs/stream.h"

#include <errno.h>
#include <limits.h>

#include <atomic>

#include "block/filters/copy-on-read.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/graph/reopen.h"
#include "block/io/aio-task.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/jobs/blockjob.h"
#include "block/jobs/stream-messages.h"
#include "block/trace.h"
#include "util/error.h"
#include "util/macros.h"
#include "util/queue.h"
#include "yobject/ydict.h"

/* One allocation query of the active node covers at least this much. */
static constexpr int64_t STREAM_STEP_MIN = 524288;
/* The cluster size of a node whose driver cannot tell one. */
static constexpr int64_t STREAM_CLUSTER_DEFAULT = 65536;

typedef struct StreamTask StreamTask;

typedef struct StreamBlockJob {
    BlockJob common;
    BlockBackend *backend; /* on the filter */
    BlockDriverState *base_overlay;
    BlockDriverState *node_above_base;
    BlockDriverState *cor_filter_node; /* the reference the insertion gave; null once dropped */
    BlockDriverState *active_node;
    BlockdevOnError on_error;
    char *backing_file_str;
    bool backing_mask_protocol;
    bool active_read_only; /* start made the active node writable */
    int64_t len;
    int64_t cluster_size;
    int64_t step;
    int64_t max_workers;
    int64_t cache_offset, cache_end;
    int cache_status;
    AioTaskPool *pool;                       /* of the current run; null outside it */
    YSIMPLEQ_HEAD(, StreamTask) retry_queue; /* stopped by the error policy, front first */
    int first_error;
} StreamBlockJob;

struct StreamTask {
    AioTask task; /* first: the pool sees a StreamTask as an AioTask */
    StreamBlockJob *s;
    YSIMPLEQ_ENTRY(StreamTask) next;
    int64_t offset;
    int64_t bytes;
    int64_t zero_bytes; /* the leading part, written as zeroes instead of read */
};

static StreamBlockJob *stream_job(Job *job)
{
    return container_of(job, StreamBlockJob, common.job);
}

/* ---- Block status ---- */

/*
 * What the layers between the active node and base_overlay (included)
 * say about offset: their status, *m the length of that answer's run (0
 * past the end of the chain). One answer serves every offset inside it.
 */
static int stream_source_layers_allocation_flags(StreamBlockJob *s, BlockDriverState *top,
                                                 int64_t offset, int64_t *m)
{
    if (offset >= s->cache_offset && offset < s->cache_end) {
        *m = s->cache_end - offset;
        return s->cache_status;
    }
    int ret = bdrv_co_common_block_status_above(bdrv_cow_bs(top), s->base_overlay, true, 0,
                                                offset, INT_MAX, m, nullptr, nullptr, nullptr);
    if (ret >= 0) {
        s->cache_offset = offset;
        s->cache_end = offset + *m;
        s->cache_status = ret;
    }
    return ret;
}

/*
 * The run at offset (a multiple of cluster_size): its length *n, whether
 * it is to be copied, and how much of its start reads as zeroes in the
 * layers. 0 or a negative errno. Graph read lock held.
 */
static int stream_block_status(StreamBlockJob *s, int64_t offset, int64_t *n, bool *copy,
                               int64_t *zero_bytes)
{
    BlockDriverState *top = bdrv_skip_filters(blk_bs(s->backend));
    int64_t remaining = s->len - offset;

    int ret = bdrv_co_is_allocated(top, offset, s->step, n);
    if (ret < 0) {
        return ret;
    }
    if (ret) {
        int64_t more;
        if (bdrv_co_is_allocated(blk_bs(s->backend), offset + *n, INT_MAX, &more) > 0) {
            *n += more;
        }
    } else {
        *n = MIN(ROUND_UP(*n, s->cluster_size), remaining);
        int64_t m;
        int status = stream_source_layers_allocation_flags(s, top, offset, &m);
        if (status < 0) {
            return status;
        }
        if (status & BDRV_BLOCK_ALLOCATED) {
            *copy = true;
            if (status & BDRV_BLOCK_ZERO) {
                *zero_bytes = MIN(*n, m);
            }
            *n = MIN(*n, ROUND_UP(m, s->cluster_size));
            return 0;
        }
        if (m == 0) {
            /* The end of the backing chain: nothing below gives data. */
            *n = remaining;
            return 0;
        }
        *n = m;
    }

    if (*n >= remaining) {
        *n = remaining;
    } else if (*n >= s->cluster_size) {
        *n = ROUND_DOWN(*n, s->cluster_size);
    } else {
        /* A cluster the node holds only in part is copied whole. */
        *copy = true;
        *n = MIN(remaining, s->cluster_size);
    }
    return 0;
}

/* ---- Tasks ---- */

/*
 * Whether the active node still holds nothing of the task's zero range.
 * The job may have waited for a slot or for the throttle since it asked,
 * and a guest write that landed there meanwhile must not be zeroed over:
 * then the copy-on-read path, which serialises against such writes and
 * copies only what the node lacks, takes the whole range.
 */
static bool stream_zero_range_untouched(StreamBlockJob *s, StreamTask *t)
{
    if (t->zero_bytes <= 0) {
        return false;
    }
    GRAPH_RDLOCK_GUARD();
    int64_t pnum;
    int ret = bdrv_co_is_allocated(bdrv_skip_filters(blk_bs(s->backend)), t->offset,
                                   t->zero_bytes, &pnum);
    return ret == 0 && pnum == t->zero_bytes;
}

static int stream_task(AioTask *task)
{
    StreamTask *t = reinterpret_cast<StreamTask *>(task);
    StreamBlockJob *s = t->s;
    int ret = 0;

    trace_stream_read(s, t->offset, t->bytes, aio_task_pool_busy_tasks(s->pool));
    int64_t zero_bytes = stream_zero_range_untouched(s, t) ? t->zero_bytes : 0;
    if (zero_bytes > 0) {
        /* The chain reads zeroes there: the guest's view does not change. */
        ret = blk_co_pwrite_zeroes(
            s->backend, t->offset, zero_bytes,
            BdrvRequestFlags(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_UNCHANGED_DATA));
    }
    if (ret >= 0 && t->bytes > zero_bytes) {
        ret = blk_co_preadv(s->backend, t->offset + zero_bytes, t->bytes - zero_bytes, nullptr,
                            BDRV_REQ_PREFETCH);
    }
    trace_stream_read_finish(s, t->offset, t->bytes, ret, aio_task_pool_busy_tasks(s->pool));
    if (ret < 0) {
        switch (block_job_error_action(&s->common, s->on_error, true, -ret)) {
        case BLOCK_ERROR_ACTION_IGNORE:
            if (!s->first_error) {
                s->first_error = ret;
            }
            break;
        case BLOCK_ERROR_ACTION_REPORT:
            return ret;
        default: {
            /* Stopped: the task waits for the resume, without progress. */
            StreamTask *copy = g_new0(StreamTask, 1);
            copy->task.func = stream_task;
            copy->s = s;
            copy->offset = t->offset;
            copy->bytes = t->bytes;
            copy->zero_bytes = t->zero_bytes;
            YSIMPLEQ_INSERT_HEAD(&s->retry_queue, copy, next);
            return 0;
        }
        }
    }
    job_progress_update(&s->common.job, t->bytes);
    return 0;
}

static void stream_start_task(StreamBlockJob *s, int64_t offset, int64_t bytes,
                              int64_t zero_bytes)
{
    StreamTask *t = g_new0(StreamTask, 1);
    t->task.func = stream_task;
    t->s = s;
    t->offset = offset;
    t->bytes = bytes;
    t->zero_bytes = zero_bytes;
    aio_task_pool_start_task(s->pool, &t->task);
}

/*
 * Puts the stopped tasks back into the pool, front first. The queue is
 * taken whole first: a task that fails again queues itself anew and waits
 * for the next resume. In the job coroutine.
 */
static void stream_restart_stopped(StreamBlockJob *s)
{
    StreamTask *t = YSIMPLEQ_FIRST(&s->retry_queue);
    YSIMPLEQ_INIT(&s->retry_queue);
    while (t) {
        StreamTask *next = YSIMPLEQ_NEXT(t, next);
        aio_task_pool_start_task(s->pool, &t->task);
        t = next;
    }
}

static void stream_free_stopped(StreamBlockJob *s)
{
    while (!YSIMPLEQ_EMPTY(&s->retry_queue)) {
        StreamTask *t = YSIMPLEQ_FIRST(&s->retry_queue);
        YSIMPLEQ_REMOVE_HEAD(&s->retry_queue, next);
        g_free(t);
    }
}

/* ---- Throttling ---- */

/* The node whose copy-on-read count the job throttles on. */
static BlockDriverState *stream_unfiltered_top(StreamBlockJob *s)
{
    return bdrv_skip_filters(s->active_node);
}

/* Whether the count is down to max_workers; then the job leaves the node's slot. */
static bool job_cor_requests_below_thrhold(Job *job)
{
    StreamBlockJob *s = stream_job(job);
    BlockDriverState *top = stream_unfiltered_top(s);

    if (std::atomic_ref(top->cor_requests).load() > (uint64_t)s->max_workers) {
        return false;
    }
    top->cor_requests_job = nullptr;
    return true;
}

static void stream_reschedule(Job *job)
{
    JobLockGuard guard;
    job_enter_cond_locked(job, job_cor_requests_below_thrhold);
}

/*
 * Waits while more than max_workers copy-on-read requests run on top.
 * False when the job is cancelled or a task failed meanwhile.
 */
static bool stream_throttle(StreamBlockJob *s, BlockDriverState *top)
{
    Job *job = &s->common.job;

    while (std::atomic_ref(top->cor_requests).load() > (uint64_t)s->max_workers) {
        if (job_is_cancelled(job) || aio_task_pool_status(s->pool) < 0) {
            return false;
        }
        top->cor_requests_job = job;
        job_yield(job);
        top->cor_requests_job = nullptr;
        job_pause_point(job);
    }
    return true;
}

/* ---- Job slots ---- */

/* The status loop; its result is that of the last status step (0 when none failed). */
static int stream_loop(StreamBlockJob *s, BlockDriverState *top)
{
    Job *job = &s->common.job;
    int ret = 0;

    for (int64_t offset = 0; offset < s->len;) {
        int64_t n = 0, zero_bytes = 0;
        bool copy = false;

        block_job_ratelimit_sleep(&s->common);
        if (job_is_cancelled(job) || aio_task_pool_status(s->pool) < 0) {
            break;
        }
        {
            GRAPH_RDLOCK_GUARD();
            ret = stream_block_status(s, offset, &n, &copy, &zero_bytes);
        }
        if (ret < 0) {
            BlockErrorAction action =
                block_job_error_action(&s->common, s->on_error, true, -ret);
            if (action == BLOCK_ERROR_ACTION_STOP) {
                continue;
            }
            if (!s->first_error) {
                s->first_error = ret;
            }
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                break;
            }
        }
        trace_stream_one_iteration(s, offset, n, copy);
        if (!copy) {
            job_progress_update(job, n);
        } else {
            if (stream_throttle(s, top)) {
                stream_start_task(s, offset, n, zero_bytes);
            }
            block_job_ratelimit_processed_bytes(&s->common, n);
        }
        offset += n;
    }
    return ret;
}

/* Waits for the tasks, letting a job stopped by the policy pause and retry them. */
static void stream_drain_pool(StreamBlockJob *s)
{
    Job *job = &s->common.job;

    while ((!aio_task_pool_empty(s->pool) || !YSIMPLEQ_EMPTY(&s->retry_queue)) &&
           !job_is_cancelled(job)) {
        aio_task_pool_wait_all(s->pool);
        job_pause_point(job);
        /*
         * A resume that came before the job reached its pause point left
         * the stopped tasks queued and the job running: retry them now
         * rather than spin.
         */
        bool stopped;
        {
            JobLockGuard guard;
            stopped = job_user_paused_locked(job) || job_is_cancelled_locked(job);
        }
        if (!stopped) {
            stream_restart_stopped(s);
        }
    }
    aio_task_pool_wait_all(s->pool);
    stream_free_stopped(s);
}

static int stream_run(Job *job, Error **)
{
    StreamBlockJob *s = stream_job(job);
    BlockDriverState *top;
    {
        GRAPH_RDLOCK_GUARD();
        top = stream_unfiltered_top(s);
    }
    if (top == s->base_overlay) {
        return 0;
    }

    job_progress_set_remaining(job, s->len);
    top->cor_requests_tracking = true;
    s->pool = aio_task_pool_new((int)s->max_workers);

    int ret = stream_loop(s, top);

    top->cor_requests_tracking = false;
    stream_drain_pool(s);
    if (ret == 0) {
        ret = aio_task_pool_status(s->pool);
    }
    if (ret == 0) {
        ret = s->first_error;
    }
    aio_task_pool_free(s->pool);
    s->pool = nullptr;

    /* Prepare writes the new backing name only over data that are on the disk. */
    if (ret == 0 && !job_is_cancelled(job)) {
        ret = blk_co_flush(s->backend);
    }
    return ret;
}

static void stream_pause(Job *job)
{
    StreamBlockJob *s = stream_job(job);

    if (s->pool) {
        aio_task_pool_wait_all(s->pool);
    }
}

static void stream_resume(Job *job)
{
    StreamBlockJob *s = stream_job(job);

    if (s->pool) {
        stream_restart_stopped(s);
    }
}

/* Drops the filter, which lets go of the chain it froze. Main thread. */
static void stream_drop_filter(StreamBlockJob *s)
{
    if (s->cor_filter_node) {
        bdrv_cor_filter_drop(s->cor_filter_node);
        s->cor_filter_node = nullptr;
    }
}

/* The name and format to record for the new backing node base (may be null). */
static void stream_backing_name(StreamBlockJob *s, BlockDriverState *base, const char **name,
                                const char **format)
{
    BlockDriverState *unfiltered_base = bdrv_skip_filters(base);

    *name = s->backing_file_str;
    *format = nullptr;
    if (!unfiltered_base) {
        return;
    }
    if (!*name) {
        *name = unfiltered_base->filename;
    }
    if (unfiltered_base->drv) {
        *format = s->backing_mask_protocol && unfiltered_base->drv->protocol_name
                      ? "raw"
                      : unfiltered_base->drv->format_name;
    }
}

static int stream_prepare(Job *job)
{
    StreamBlockJob *s = stream_job(job);
    BlockDriverState *unfiltered_bs, *old_backing;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        unfiltered_bs = bdrv_skip_filters(s->active_node);
        old_backing = bdrv_cow_bs(unfiltered_bs);
    }

    stream_drop_filter(s);
    if (!old_backing) {
        return 0;
    }
    bdrv_ref(old_backing);
    bdrv_drain_all_begin();

    BlockDriverState *base;
    const char *name, *format;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        base = bdrv_filter_or_cow_bs(s->node_above_base);
        stream_backing_name(s, base, &name, &format);
    }

    Error *local_err = nullptr;
    bdrv_graph_wrlock();
    int ret = bdrv_set_backing_hd(unfiltered_bs, base, &local_err);
    bdrv_graph_wrunlock();
    if (ret < 0) {
        error_report_err(local_err);
        ret = -EPERM;
    } else {
        ret = bdrv_change_backing_file(unfiltered_bs, name, format, false);
    }

    bdrv_drain_all_end();
    bdrv_unref(old_backing);
    return ret;
}

static void stream_clean(Job *job)
{
    StreamBlockJob *s = stream_job(job);

    stream_drop_filter(s);
    blk_unref(s->backend);
    s->backend = nullptr;
    if (s->active_read_only) {
        bdrv_reopen_set_read_only(s->active_node, true, nullptr);
        s->active_read_only = false;
    }
    g_free(s->backing_file_str);
    s->backing_file_str = nullptr;
}

static const BlockJobDriver stream_job_driver = {
    .job_driver =
        {
            .instance_size = sizeof(StreamBlockJob),
            .job_type = JOB_TYPE_STREAM,
            .run = stream_run,
            .pause = stream_pause,
            .resume = stream_resume,
            .user_resume = block_job_user_resume,
            .prepare = stream_prepare,
            .clean = stream_clean,
            .free = block_job_free,
            .reschedule = stream_reschedule,
        },
};

/* ---- Start ---- */

/* What start finds out about the chain before it changes anything. */
struct StreamChain {
    int64_t len;
    BlockDriverState *base_overlay;
    BlockDriverState *node_above_base;
    int64_t cluster_size;
};

static bool stream_find_chain(BlockDriverState *bs, BlockDriverState *base,
                              BlockDriverState *bottom, StreamChain *c, Error **errp)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();

    c->len = bdrv_getlength(bs);
    if (c->len < 0) {
        error_setg_errno(errp, -c->len, STREAM_MSG_NO_LENGTH, bdrv_get_device_or_node_name(bs));
        return false;
    }
    if (bottom) {
        assert(!bottom->drv->is_filter);
        c->base_overlay = c->node_above_base = bottom;
    } else {
        c->base_overlay = bdrv_find_overlay(bs, base);
        if (!c->base_overlay) {
            error_setg(errp, STREAM_MSG_BASE_NOT_IN_CHAIN, base ? base->node_name : "",
                       bs->node_name);
            return false;
        }
        /* A filter between the overlay and the base goes with the streamed layers. */
        c->node_above_base = c->base_overlay;
        for (BlockDriverState *iter = bdrv_filter_or_cow_bs(c->base_overlay);
             iter && iter != base; iter = bdrv_filter_or_cow_bs(iter)) {
            c->node_above_base = iter;
        }
    }

    BlockDriverInfo bdi = {};
    c->cluster_size = bdrv_get_info(bs, &bdi) == 0 && bdi.cluster_size > 0
                          ? bdi.cluster_size
                          : STREAM_CLUSTER_DEFAULT;
    return true;
}

/* Makes a read-only bs writable for the job, with the chain held still meanwhile. */
static int stream_make_writable(BlockDriverState *bs, BlockDriverState *node_above_base,
                                Error **errp)
{
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        if (bdrv_freeze_backing_chain(bs, node_above_base, errp) < 0) {
            return -EPERM;
        }
    }
    int ret = bdrv_reopen_set_read_only(bs, false, errp);
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    bdrv_unfreeze_backing_chain(bs, node_above_base);
    return ret;
}

static BlockDriverState *stream_insert_filter(BlockDriverState *bs,
                                              BlockDriverState *base_overlay,
                                              const char *filter_node_name, Error **errp)
{
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "copy-on-read");
    ydict_put_str(opts, "file", bdrv_get_node_name(bs));
    ydict_put_str(opts, COR_OPT_BOTTOM, bdrv_get_node_name(base_overlay));
    if (filter_node_name) {
        ydict_put_str(opts, "node-name", filter_node_name);
    }
    BlockDriverState *filter = bdrv_insert_node(bs, opts, BDRV_O_RDWR, errp);
    if (filter && !filter_node_name) {
        filter->implicit = true;
    }
    return filter;
}

/* Holds the active node and every node below it down to, not including, base. */
static int stream_hold_nodes(StreamBlockJob *s, BlockDriverState *bs, BlockDriverState *base,
                             Error **errp)
{
    bdrv_graph_wrlock_drained();
    int ret = block_job_add_bdrv(
        &s->common, "active node", bs, 0,
        BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED, errp);
    for (BlockDriverState *iter = bdrv_filter_or_cow_bs(bs); ret == 0 && iter != base;
         iter = bdrv_filter_or_cow_bs(iter)) {
        ret = block_job_add_bdrv(&s->common, "intermediate node", iter, 0,
                                 BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED, errp);
    }
    bdrv_graph_wrunlock();
    return ret;
}

void stream_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  const char *backing_file_str, bool backing_mask_protocol,
                  BlockDriverState *bottom, int creation_flags, int64_t speed,
                  int64_t max_workers, BlockdevOnError on_error, const char *filter_node_name,
                  Error **errp)
{
    GLOBAL_STATE_CODE();
    assert(!(base && bottom));
    assert(!(backing_file_str && bottom));
    /* The pool needs a slot; the option's range keeps it an int. */
    assert(max_workers >= 1 && max_workers <= INT_MAX);

    StreamChain c;
    if (!stream_find_chain(bs, base, bottom, &c, errp)) {
        return;
    }
    bool made_writable = false;
    if (bdrv_is_read_only(bs)) {
        if (stream_make_writable(bs, c.node_above_base, errp) < 0) {
            return;
        }
        made_writable = true;
    }

    StreamBlockJob *s = nullptr;
    BlockDriverState *cor_filter_bs =
        stream_insert_filter(bs, c.base_overlay, filter_node_name, errp);
    if (!cor_filter_bs) {
        goto fail;
    }
    s = static_cast<StreamBlockJob *>(
        block_job_create(job_id, &stream_job_driver, nullptr, cor_filter_bs, 0,
                         BLK_PERM_MASK_ALL, speed, creation_flags, nullptr, nullptr, errp));
    if (!s) {
        goto fail;
    }
    s->backend =
        blk_new(s->common.job.aio_context, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED,
                BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED);
    blk_set_disable_request_queuing(s->backend, true);
    blk_set_allow_aio_context_change(s->backend, true);
    if (blk_insert_bs(s->backend, cor_filter_bs, errp) < 0) {
        goto fail;
    }
    if (stream_hold_nodes(s, bs, base, errp) < 0) {
        goto fail;
    }

    bs->cor_requests_job = nullptr;
    s->base_overlay = c.base_overlay;
    s->node_above_base = c.node_above_base;
    s->cor_filter_node = cor_filter_bs;
    s->active_node = bs;
    s->on_error = on_error;
    s->backing_file_str = g_strdup(backing_file_str);
    s->backing_mask_protocol = backing_mask_protocol;
    s->active_read_only = made_writable;
    s->len = c.len;
    s->cluster_size = c.cluster_size;
    s->step = MAX(c.cluster_size, STREAM_STEP_MIN);
    s->max_workers = max_workers;
    YSIMPLEQ_INIT(&s->retry_queue);
    trace_stream_start(bs, base, s);
    job_start(&s->common.job);
    return;

fail:
    if (s) {
        blk_unref(s->backend);
        s->backend = nullptr;
        job_early_fail(&s->common.job);
    }
    if (cor_filter_bs) {
        bdrv_cor_filter_drop(cor_filter_bs);
    }
    if (made_writable) {
        bdrv_reopen_set_read_only(bs, true, nullptr);
    }
}
