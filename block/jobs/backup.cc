/*
 * The backup job (see block/jobs/backup.h).
 *
 * The copy-before-write filter above the source and the job share the
 * filter's block-copy state, and with it one copy bitmap: a set bit is a
 * cluster that neither a guest write nor the job has copied yet. The job
 * is created on the filter node and holds the target besides.
 *
 * The job coroutine runs one asynchronous block-copy call at a time over
 * the whole image. waiting_for_call and background_call are touched only
 * by the job coroutine and the call's completion callback, both in the
 * nodes' context. The sync bitmap has a successor from creation to the
 * end of the job, so writes meanwhile go to the successor; commit and
 * abort decide by the bitmap mode which of the two survives.
 */
#include "block/jobs/backup.h"

#include <assert.h>
#include <errno.h>
#include <limits.h>

#include "block/filters/copy-before-write.h"
#include "block/graph/graph-lock.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io.h"
#include "block/io/passthrough.h"
#include "block/jobs/backup-messages.h"
#include "block/jobs/block-copy.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/error-report.h"
#include "util/macros.h"

typedef struct BackupBlockJob {
    BlockJob common;
    BlockDriverState *filter_node;
    BlockDriverState *source_node;
    BlockDriverState *target_node;
    BdrvDirtyBitmap *sync_bitmap;
    MirrorSyncMode sync_mode;
    BitmapSyncMode bitmap_mode;
    BlockdevOnError on_source_error;
    BlockdevOnError on_target_error;
    uint64_t len;
    int64_t cluster_size;
    BackupPerf perf;
    BlockCopyState *block_copy; /* the filter's */
    bool waiting_for_call;
    BlockCopyCallState *background_call;
} BackupBlockJob;

static BackupBlockJob *backup_job(Job *job)
{
    return container_of(job, BackupBlockJob, common.job);
}

/* ---- End of the job ---- */

/* The bitmap mode's verdict on the sync bitmap once the job has its result. */
static void backup_cleanup_sync_bitmap(BackupBlockJob *s, int ret)
{
    bool keep_successor = (ret == 0 && s->bitmap_mode != BITMAP_SYNC_MODE_NEVER) ||
                          s->bitmap_mode == BITMAP_SYNC_MODE_ALWAYS;
    if (!keep_successor) {
        /* The writes made meanwhile go back into the user's bitmap. */
        BdrvDirtyBitmap *bm = bdrv_reclaim_dirty_bitmap(s->sync_bitmap, nullptr);
        assert(bm);
        return;
    }
    BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_abdicate(s->sync_bitmap, nullptr);
    assert(bm);
    s->sync_bitmap = bm;
    if (ret < 0) {
        /* What was not copied still has to be copied next time. */
        bdrv_dirty_bitmap_merge_internal(bm, block_copy_dirty_bitmap(s->block_copy), nullptr,
                                         true);
    }
}

static void backup_commit(Job *job)
{
    BackupBlockJob *s = backup_job(job);
    if (s->sync_bitmap) {
        backup_cleanup_sync_bitmap(s, 0);
    }
}

static void backup_abort(Job *job)
{
    BackupBlockJob *s = backup_job(job);
    if (s->sync_bitmap) {
        backup_cleanup_sync_bitmap(s, -1);
    }
}

/*
 * Drops the filter, keeping the source alive meanwhile: when the filter
 * was its only parent, putting the filter's parents back would otherwise
 * free the source under the drop.
 */
static void backup_drop_filter(BlockDriverState *filter, BlockDriverState *source)
{
    bdrv_ref(source);
    bdrv_cbw_drop(filter);
    bdrv_unref(source);
}

static void backup_clean(Job *job)
{
    BackupBlockJob *s = backup_job(job);
    block_job_remove_all_bdrv(&s->common);
    backup_drop_filter(s->filter_node, s->source_node);
    s->filter_node = nullptr;
    s->block_copy = nullptr;
}

/* ---- The background call ---- */

static void backup_block_copy_callback(void *opaque)
{
    BackupBlockJob *s = static_cast<BackupBlockJob *>(opaque);
    if (s->waiting_for_call) {
        s->waiting_for_call = false;
        aio_co_wake(s->common.job.coroutine);
    } else {
        job_enter(&s->common.job);
    }
}

/* In the job coroutine: cancels the running call and waits until it has ended. */
static void backup_stop_call(BackupBlockJob *s)
{
    s->waiting_for_call = true;
    block_copy_call_cancel(s->background_call);
    yova_coroutine_yield();
    assert(block_copy_call_finished(s->background_call));
}

static void backup_pause(Job *job)
{
    BackupBlockJob *s = backup_job(job);
    if (s->background_call && !block_copy_call_finished(s->background_call)) {
        backup_stop_call(s);
    }
}

static int backup_loop(BackupBlockJob *s)
{
    Job *job = &s->common.job;
    int64_t bytes = YOVA_ALIGN_UP((int64_t)s->len, s->cluster_size);
    int ret = 0;

    for (;;) {
        s->background_call = block_copy_async(s->block_copy, 0, bytes, (int)s->perf.max_workers,
                                              s->perf.max_chunk, backup_block_copy_callback, s);
        while (!block_copy_call_finished(s->background_call) && !job_is_cancelled(job)) {
            job_yield(job);
        }
        if (!block_copy_call_finished(s->background_call)) {
            backup_stop_call(s);
            break;
        }
        if (job_is_cancelled(job) || block_copy_call_succeeded(s->background_call)) {
            break;
        }
        if (!block_copy_call_cancelled(s->background_call)) {
            bool read_failed = false;
            int error = block_copy_call_status(s->background_call, &read_failed);
            BlockdevOnError policy = read_failed ? s->on_source_error : s->on_target_error;
            BlockErrorAction action =
                block_job_error_action(&s->common, policy, read_failed, -error);
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                ret = error;
                break;
            }
            if (action == BLOCK_ERROR_ACTION_STOP) {
                job_pause_point(job);
            }
        }
        /* Paused, stopped or ignored: a new call finds what is still to copy. */
        block_copy_call_free(s->background_call);
        s->background_call = nullptr;
    }
    block_copy_call_free(s->background_call);
    s->background_call = nullptr;
    return ret;
}

/* ---- Pre-scan and run ---- */

/*
 * Drops from the copy bitmap what needs no copy and marks the zero runs
 * found, so that the copy starts with the right methods.
 */
static int backup_scan_source(BackupBlockJob *s)
{
    Job *job = &s->common.job;
    int64_t scanned_to = 0;

    for (int64_t offset = 0; offset < (int64_t)s->len;) {
        if (job_is_cancelled(job)) {
            return -ECANCELED;
        }
        job_pause_point(job);
        if (job_is_cancelled(job)) {
            return -ECANCELED;
        }
        int64_t count = 0;
        GRAPH_RDLOCK_GUARD();
        if (s->sync_mode == MIRROR_SYNC_MODE_BITMAP) {
            block_copy_calculate_zero_bitmap(s->block_copy, offset, &scanned_to, &count);
        } else {
            int ret = block_copy_reset_unallocated(s->block_copy, offset, &count);
            if (ret < 0) {
                return ret;
            }
        }
        offset += count;
    }
    block_copy_set_zero_bitmap_valid(s->block_copy);
    return 0;
}

static int backup_run(Job *job, Error **)
{
    BackupBlockJob *s = backup_job(job);
    BdrvDirtyBitmap *copy_bitmap = block_copy_dirty_bitmap(s->block_copy);

    if (s->sync_mode == MIRROR_SYNC_MODE_TOP || s->sync_mode == MIRROR_SYNC_MODE_FULL) {
        block_copy_set_options(s->block_copy, true, s->sync_mode == MIRROR_SYNC_MODE_TOP);
    } else if (s->sync_mode == MIRROR_SYNC_MODE_BITMAP) {
        bdrv_clear_dirty_bitmap(copy_bitmap, nullptr);
        bdrv_dirty_bitmap_merge_internal(copy_bitmap, s->sync_bitmap, nullptr, true);
    }
    /* Guest writes may have copied clusters already: count only what is left. */
    job_progress_set_remaining(job, bdrv_get_dirty_count(copy_bitmap));

    switch (s->sync_mode) {
    case MIRROR_SYNC_MODE_TOP:
    case MIRROR_SYNC_MODE_FULL:
    case MIRROR_SYNC_MODE_BITMAP: {
        int ret = backup_scan_source(s);
        if (ret < 0) {
            return ret;
        }
        return backup_loop(s);
    }
    case MIRROR_SYNC_MODE_NONE:
        /* The filter serves the guest writes; the job only waits for its cancel. */
        while (!job_is_cancelled(job)) {
            job_yield(job);
        }
        return 0;
    default:
        abort();
    }
}

static void backup_set_speed(BlockJob *job, int64_t speed)
{
    BackupBlockJob *s = backup_job(&job->job);
    /* Job creation sets the speed before the state is there; creation passes it on. */
    if (!s->block_copy) {
        return;
    }
    block_copy_set_speed(s->block_copy, speed);
    if (s->background_call) {
        block_copy_kick(s->background_call);
    }
}

/* Nothing in flight on the target is worth waiting for once the backup is given up. */
static bool backup_cancel(Job *job, bool)
{
    BackupBlockJob *s = backup_job(job);
    bdrv_cancel_in_flight(s->target_node);
    return true;
}

static const BlockJobDriver backup_job_driver = {
    .job_driver =
        {
            .instance_size = sizeof(BackupBlockJob),
            .job_type = JOB_TYPE_BACKUP,
            .run = backup_run,
            .pause = backup_pause,
            .user_resume = block_job_user_resume,
            .commit = backup_commit,
            .abort = backup_abort,
            .clean = backup_clean,
            .cancel = backup_cancel,
            .free = block_job_free,
        },
    .set_speed = backup_set_speed,
};

/* ---- Creation ---- */

/* Whether every node from bs down to the first that is no filter can write compressed data. */
static bool backup_supports_compressed_writes(BlockDriverState *bs)
{
    for (; bs; bs = bdrv_filter_bs(bs)) {
        if (!bs->drv || (!bs->drv->bdrv_co_pwritev_compressed &&
                         !bs->drv->bdrv_co_pwritev_compressed_part)) {
            return false;
        }
        if (!bs->drv->is_filter) {
            return true;
        }
    }
    return false;
}

/* The checks on the nodes themselves, under the graph read lock. */
static bool backup_nodes_usable(BlockDriverState *bs, BlockDriverState *target, bool compress,
                                Error **errp)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!bdrv_is_inserted(bs)) {
        error_setg(errp, BACKUP_MSG_NOT_INSERTED, bdrv_get_device_name(bs));
        return false;
    }
    if (!bdrv_is_inserted(target)) {
        error_setg(errp, BACKUP_MSG_NOT_INSERTED, bdrv_get_device_name(target));
        return false;
    }
    if (compress && !backup_supports_compressed_writes(target)) {
        error_setg(errp, BACKUP_MSG_NO_COMPRESSION, bdrv_get_device_name(target));
        return false;
    }
    return !bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKUP_SOURCE, errp) &&
           !bdrv_op_is_blocked(target, BLOCK_OP_TYPE_BACKUP_TARGET, errp);
}

/* The source's length, equal to the target's; -1 with errp set otherwise. */
static int64_t backup_common_length(BlockDriverState *bs, BlockDriverState *target,
                                    Error **errp)
{
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    int64_t len = bdrv_getlength(bs);
    if (len < 0) {
        error_setg_errno(errp, -len, BACKUP_MSG_NO_LENGTH, bdrv_get_device_or_node_name(bs));
        return -1;
    }
    int64_t target_len = bdrv_getlength(target);
    if (target_len < 0) {
        error_setg_errno(errp, -target_len, BACKUP_MSG_NO_LENGTH,
                         bdrv_get_device_or_node_name(target));
        return -1;
    }
    if (target_len != len) {
        error_setg(errp, BACKUP_MSG_SIZE_MISMATCH);
        return -1;
    }
    return len;
}

BlockJob *backup_job_create(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                            int64_t speed, MirrorSyncMode sync_mode,
                            BdrvDirtyBitmap *sync_bitmap, BitmapSyncMode bitmap_mode,
                            bool compress, bool discard_source, const char *filter_node_name,
                            BackupPerf *perf, BlockdevOnError on_source_error,
                            BlockdevOnError on_target_error, OnCbwError on_cbw_error,
                            int creation_flags, BlockCompletionFunc *cb, void *opaque,
                            JobTxn *txn, Error **errp)
{
    GLOBAL_STATE_CODE();
    assert(sync_mode != MIRROR_SYNC_MODE_INCREMENTAL);
    assert(sync_mode != MIRROR_SYNC_MODE_BITMAP || sync_bitmap);

    if (bs == target) {
        error_setg(errp, BACKUP_MSG_SAME_NODE);
        return nullptr;
    }
    if (!backup_nodes_usable(bs, target, compress, errp)) {
        return nullptr;
    }
    if (perf->max_workers < 1 || perf->max_workers > INT_MAX) {
        error_setg(errp, BACKUP_MSG_MAX_WORKERS, INT_MAX);
        return nullptr;
    }
    if (perf->max_chunk < 0) {
        error_setg(errp, BACKUP_MSG_MAX_CHUNK);
        return nullptr;
    }
    if (sync_bitmap) {
        if (bitmap_mode != BITMAP_SYNC_MODE_NEVER &&
            bdrv_dirty_bitmap_check(sync_bitmap, BDRV_BITMAP_DEFAULT, errp)) {
            return nullptr;
        }
        if (bdrv_dirty_bitmap_create_successor(sync_bitmap, errp) < 0) {
            return nullptr;
        }
    }

    BlockDriverState *cbw = nullptr;
    BlockCopyState *bcs = nullptr;
    BackupBlockJob *job = nullptr;
    int64_t cluster_size = 0;
    int64_t len = backup_common_length(bs, target, errp);
    if (len >= 0) {
        cbw = bdrv_cbw_append(bs, target, filter_node_name, discard_source,
                              perf->min_cluster_size, &bcs, on_cbw_error, errp);
    }
    if (cbw) {
        cluster_size = block_copy_cluster_size(bcs);
        if (perf->max_chunk && perf->max_chunk < cluster_size) {
            error_setg(errp, BACKUP_MSG_CHUNK_BELOW_CLUSTER, (long)perf->max_chunk,
                       (long)cluster_size);
        } else {
            job = static_cast<BackupBlockJob *>(
                block_job_create(job_id, &backup_job_driver, txn, cbw, 0, BLK_PERM_MASK_ALL,
                                 speed, creation_flags, cb, opaque, errp));
        }
    }
    if (!job) {
        if (sync_bitmap) {
            bdrv_reclaim_dirty_bitmap(sync_bitmap, nullptr);
        }
        if (cbw) {
            backup_drop_filter(cbw, bs);
        }
        return nullptr;
    }

    job->filter_node = cbw;
    job->source_node = bs;
    job->target_node = target;
    job->sync_bitmap = sync_bitmap;
    job->sync_mode = sync_mode;
    job->bitmap_mode = bitmap_mode;
    job->on_source_error = on_source_error;
    job->on_target_error = on_target_error;
    job->len = len;
    job->cluster_size = cluster_size;
    job->perf = *perf;
    job->block_copy = bcs;
    if (sync_bitmap) {
        uint32_t granularity = bdrv_dirty_bitmap_granularity(sync_bitmap);
        if ((int64_t)granularity != cluster_size) {
            warn_report(BACKUP_MSG_GRANULARITY_MISMATCH, (long)cluster_size, granularity,
                        bdrv_dirty_bitmap_name(sync_bitmap));
        }
    }

    block_copy_set_copy_opts(bcs, perf->use_copy_range, compress);
    block_copy_set_progress_meter(bcs, &job->common.job.progress);
    block_copy_set_speed(bcs, speed);

    bdrv_graph_wrlock_drained();
    block_job_add_bdrv(&job->common, "target", target, 0, BLK_PERM_MASK_ALL, &error_abort);
    bdrv_graph_wrunlock();
    return &job->common;
}

void backup_do_checkpoint(BlockJob *job, Error **errp)
{
    assert(block_job_driver(job) == &backup_job_driver);
    BackupBlockJob *s = backup_job(&job->job);
    if (s->sync_mode != MIRROR_SYNC_MODE_NONE) {
        error_setg(errp, BACKUP_MSG_CHECKPOINT_MODE);
        return;
    }
    bdrv_set_dirty_bitmap(block_copy_dirty_bitmap(s->block_copy), 0, s->len);
}
