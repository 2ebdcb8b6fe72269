/*
 * Commit (see block/jobs/commit.h): the "commit_top" filter, the commit job
 * and offline commit.
 *
 * The job's filter sits above the top node from the start until prepare
 * drops it with the intermediate nodes, or abort puts the top back in its
 * place; the chain from the filter down to the base stays frozen
 * meanwhile. A run that reached the end flushes the base before prepare
 * makes the overlay name it, so the name never reaches the disk before
 * the data it points to.
 *
 * Offline commit writes into the backing node through a backend of its
 * own while the node above keeps its backing edge; the filter it puts on
 * that edge passes reads down and shares every permission, so the edge no
 * longer stands in the way of the writes. On every way out the node gets
 * its old backing node back and the filter goes.
 *
 * Order on disk: the copied data are flushed to the backing node before
 * the node is emptied. Emptying first would lose the data in both images
 * if the host crashed after the emptied node reached the disk and before
 * the copies did.
 */
#include "block/jobs/commit.h"

#include <errno.h>

#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/jobs/commit-messages.h"
#include "block/graph/graph-lock.h"
#include "block/io/io.h"
#include "block/graph/reopen.h"
#include "block/trace.h"
#include "block/jobs/blockjob.h"
#include "block/io/block-status.h"
#include "block/graph/graph-edits.h"
#include "util/error.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/string-utils.h"

/* Offline commit copies at most this much per step. */
static constexpr int64_t COMMIT_OFFLINE_STEP = 1048576;

/* ---- The "commit_top" filter ---- */

static int bdrv_commit_top_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                  YOVAIOVector *yiov, BdrvRequestFlags flags)
{
    return bdrv_co_preadv(bs->backing, offset, bytes, yiov, flags);
}

/* The filter is invisible in names: it shows the node it filters. */
static void bdrv_commit_top_refresh_filename(BlockDriverState *bs)
{
    pstrcpy(bs->exact_filename, sizeof(bs->exact_filename), bs->backing->bs->filename);
}

/* Whoever writes below holds the permissions; the filter itself needs none. */
static void bdrv_commit_top_child_perm(BlockDriverState *, BdrvChild *, BdrvChildRole,
                                       BlockReopenQueue *, uint64_t, uint64_t, uint64_t *nperm,
                                       uint64_t *nshared)
{
    *nperm = 0;
    *nshared = BLK_PERM_MASK_ALL;
}

/* Not registered: commit creates its nodes directly. */
static BlockDriver bdrv_commit_top = {
    .format_name = COMMIT_TOP_FORMAT_NAME,
    .is_filter = true,
    .filtered_child_is_backing = true,
    .bdrv_refresh_filename = bdrv_commit_top_refresh_filename,
    .bdrv_child_perm = bdrv_commit_top_child_perm,
    .bdrv_co_preadv = bdrv_commit_top_preadv,
};

/* ---- The commit job ---- */

/* The job's buffer, which is also the largest data copy per iteration. */
static constexpr int64_t COMMIT_BUFFER_SIZE = 524288;
/* The longest zero write per iteration. */
static constexpr int64_t COMMIT_ZERO_MAX = 268435456;

typedef struct CommitBlockJob {
    BlockJob common;
    BlockDriverState *commit_top_node;
    BlockBackend *top_backend;  /* reads, no permissions */
    BlockBackend *base_backend; /* writes; released at prepare */
    BlockDriverState *base_node;
    BlockDriverState *base_overlay;
    BlockdevOnError on_error;
    bool base_made_writable;
    bool frozen_chain;
    char *backing_file_str;
    bool backing_mask_protocol;
} CommitBlockJob;

/* One block-status answer, kept while iterations walk through it. */
typedef struct CommitStatus {
    int64_t offset;
    int64_t end;
    int status;
} CommitStatus;

static CommitBlockJob *commit_job(Job *job)
{
    return container_of(job, CommitBlockJob, common.job);
}

/*
 * Copies the next run at offset: *n bytes, 0 on failure, with
 * *error_is_read telling which side failed. A failed status query leaves
 * the cache alone, so the retry asks again; any other retry reuses it.
 */
static int commit_iteration(CommitBlockJob *s, CommitStatus *st, int64_t offset, int64_t len,
                            void *buf, int64_t *n, bool *error_is_read)
{
    *n = 0;
    if (offset >= st->end) {
        int64_t pnum = 0;
        int ret;
        {
            GRAPH_RDLOCK_GUARD();
            ret = bdrv_co_common_block_status_above(
                blk_bs(s->top_backend), s->base_overlay, true,
                BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID, offset, len - offset, &pnum, nullptr,
                nullptr, nullptr);
        }
        if (ret < 0) {
            trace_commit_one_iteration(s, offset, 0, ret);
            *error_is_read = true;
            return ret;
        }
        *st = {offset, offset + pnum, ret};
    }

    int64_t bytes = st->end - offset;
    if (st->status & BDRV_BLOCK_ZERO) {
        bytes = MIN(bytes, COMMIT_ZERO_MAX);
    } else if (st->status & BDRV_BLOCK_ALLOCATED) {
        bytes = MIN(bytes, COMMIT_BUFFER_SIZE);
    }
    trace_commit_one_iteration(s, offset, bytes, st->status);

    if (st->status & BDRV_BLOCK_ALLOCATED) {
        int ret;
        if (st->status & BDRV_BLOCK_ZERO) {
            ret = blk_co_pwrite_zeroes(
                s->base_backend, offset, bytes,
                BdrvRequestFlags(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_ALLOW_UNMAP));
            *error_is_read = false;
        } else {
            ret = blk_co_pread(s->top_backend, offset, bytes, buf, BdrvRequestFlags(0));
            *error_is_read = true;
            if (ret >= 0) {
                ret = blk_co_pwrite(s->base_backend, offset, bytes, buf, BdrvRequestFlags(0));
                *error_is_read = false;
            }
        }
        if (ret < 0) {
            return ret;
        }
        block_job_ratelimit_processed_bytes(&s->common, bytes);
    }
    *n = bytes;
    return 0;
}

static int commit_copy(CommitBlockJob *s, int64_t len, void *buf)
{
    CommitStatus st = {};

    for (int64_t offset = 0; offset < len;) {
        block_job_ratelimit_sleep(&s->common);
        if (job_is_cancelled(&s->common.job)) {
            return 0;
        }
        int64_t n;
        bool error_is_read = false;
        int ret = commit_iteration(s, &st, offset, len, buf, &n, &error_is_read);
        if (ret < 0) {
            BlockErrorAction action =
                block_job_error_action(&s->common, s->on_error, error_is_read, -ret);
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                return ret;
            }
            continue;
        }
        job_progress_update(&s->common.job, n);
        offset += n;
    }
    /* The data reach the disk before prepare makes the overlay name the base. */
    return blk_co_flush(s->base_backend);
}

static int commit_run(Job *job, Error **)
{
    CommitBlockJob *s = commit_job(job);

    int64_t len = blk_co_getlength(s->top_backend);
    if (len < 0) {
        return len;
    }
    job_progress_set_remaining(job, len);
    int64_t base_len = blk_co_getlength(s->base_backend);
    if (base_len < 0) {
        return base_len;
    }
    if (base_len < len) {
        int ret = blk_co_truncate(s->base_backend, len, false, PREALLOC_MODE_OFF,
                                  BdrvRequestFlags(0), nullptr);
        if (ret < 0) {
            return ret;
        }
    }
    void *buf = blk_blockalign(s->top_backend, COMMIT_BUFFER_SIZE);
    int ret = commit_copy(s, len, buf);
    yova_vfree(buf);
    return ret;
}

static void commit_unfreeze(CommitBlockJob *s)
{
    if (s->frozen_chain) {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        bdrv_unfreeze_backing_chain(s->commit_top_node, s->base_node);
        s->frozen_chain = false;
    }
}

static int commit_prepare(Job *job)
{
    CommitBlockJob *s = commit_job(job);

    commit_unfreeze(s);
    blk_unref(s->base_backend);
    s->base_backend = nullptr;
    return bdrv_drop_intermediate(s->commit_top_node, s->base_node, s->backing_file_str,
                                  s->backing_mask_protocol);
}

/* Puts top_bs back where the filter is. Errors are fatal: nothing else can undo them. */
static void commit_remove_filter(BlockDriverState *commit_top_bs, BlockDriverState *top_bs)
{
    bdrv_drained_begin(top_bs);
    bdrv_graph_wrlock();
    bdrv_replace_node(commit_top_bs, top_bs, &error_abort);
    bdrv_graph_wrunlock();
    bdrv_drained_end(top_bs);
}

static void commit_abort(Job *job)
{
    CommitBlockJob *s = commit_job(job);
    BlockDriverState *top_bs = blk_bs(s->top_backend);
    BlockDriverState *commit_top_bs = s->commit_top_node;

    commit_unfreeze(s);
    bdrv_ref(top_bs);
    bdrv_ref(commit_top_bs);
    blk_unref(s->base_backend);
    s->base_backend = nullptr;
    block_job_remove_all_bdrv(&s->common);

    BlockDriverState *below;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        below = bdrv_filter_or_cow_bs(commit_top_bs);
    }
    commit_remove_filter(commit_top_bs, below);
    bdrv_unref(commit_top_bs);
    bdrv_unref(top_bs);
}

static void commit_clean(Job *job)
{
    CommitBlockJob *s = commit_job(job);

    if (s->base_made_writable) {
        bdrv_reopen_set_read_only(s->base_node, true, nullptr);
    }
    g_free(s->backing_file_str);
    s->backing_file_str = nullptr;
    blk_unref(s->top_backend);
    s->top_backend = nullptr;
    bdrv_unref(s->commit_top_node);
    s->commit_top_node = nullptr;
}

static const BlockJobDriver commit_job_driver = {
    .job_driver =
        {
            .instance_size = sizeof(CommitBlockJob),
            .job_type = JOB_TYPE_COMMIT,
            .run = commit_run,
            .user_resume = block_job_user_resume,
            .prepare = commit_prepare,
            .abort = commit_abort,
            .clean = commit_clean,
            .free = block_job_free,
        },
};

/* Holds every node from top down to base for the job and freezes the chain: 0 or -errno. */
static int commit_hold_chain(CommitBlockJob *s, BlockDriverState *top, BlockDriverState *base,
                             Error **errp)
{
    bdrv_graph_wrlock_drained();
    s->base_overlay = bdrv_find_overlay(top, base);
    assert(s->base_overlay);
    BlockDriverState *below_overlay = bdrv_filter_or_cow_bs(s->base_overlay);
    assert(bdrv_skip_filters(below_overlay) == bdrv_skip_filters(base));

    int ret = 0;
    uint64_t shared = BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE;
    for (BlockDriverState *iter = top; iter != base; iter = bdrv_filter_or_cow_bs(iter)) {
        /* Filters above the base pass its reads through: others may read them. */
        if (iter == below_overlay) {
            shared |= BLK_PERM_READ_CONSISTENT;
        }
        ret = block_job_add_bdrv(&s->common, "intermediate node", iter, 0, shared, errp);
        if (ret < 0) {
            break;
        }
    }
    if (ret == 0) {
        ret = bdrv_freeze_backing_chain(s->commit_top_node, base, errp);
    }
    if (ret == 0) {
        s->frozen_chain = true;
        ret = block_job_add_bdrv(&s->common, "base", base, 0, BLK_PERM_MASK_ALL, errp);
    }
    bdrv_graph_wrunlock();
    return ret;
}

/* Undoes a start that failed once the job existed. */
static void commit_start_undo(CommitBlockJob *s, BlockDriverState *top)
{
    commit_unfreeze(s);
    blk_unref(s->base_backend);
    s->base_backend = nullptr;
    blk_unref(s->top_backend);
    s->top_backend = nullptr;
    if (s->base_made_writable) {
        bdrv_reopen_set_read_only(s->base_node, true, nullptr);
    }
    BlockDriverState *commit_top_bs = s->commit_top_node;
    job_early_fail(&s->common.job);
    if (commit_top_bs) {
        commit_remove_filter(commit_top_bs, top);
        bdrv_unref(commit_top_bs);
    }
}

void commit_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  BlockDriverState *top, int creation_flags, int64_t speed,
                  BlockdevOnError on_error, const char *backing_file_str,
                  bool backing_mask_protocol, const char *filter_node_name, Error **errp)
{
    Error *local_err = nullptr;

    GLOBAL_STATE_CODE();
    assert(top != bs);
    int64_t base_size, top_size;
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        if (bdrv_skip_filters(top) == bdrv_skip_filters(base)) {
            error_setg(errp, COMMIT_MSG_SAME_FILES);
            return;
        }
        base_size = bdrv_getlength(base);
        if (base_size < 0) {
            error_setg_errno(errp, -base_size, COMMIT_MSG_BASE_SIZE);
            return;
        }
        top_size = bdrv_getlength(top);
        if (top_size < 0) {
            error_setg_errno(errp, -top_size, COMMIT_MSG_TOP_SIZE);
            return;
        }
    }
    uint64_t base_perms = BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE;
    if (base_size < top_size) {
        base_perms |= BLK_PERM_RESIZE;
    }

    CommitBlockJob *s = static_cast<CommitBlockJob *>(
        block_job_create(job_id, &commit_job_driver, nullptr, bs, 0, BLK_PERM_MASK_ALL, speed,
                         creation_flags, nullptr, nullptr, errp));
    if (!s) {
        return;
    }
    s->base_node = base;

    if (bdrv_is_read_only(base)) {
        if (bdrv_reopen_set_read_only(base, false, errp) != 0) {
            commit_start_undo(s, top);
            return;
        }
        s->base_made_writable = true;
    }

    BlockDriverState *commit_top_bs =
        bdrv_new_open_driver(&bdrv_commit_top, filter_node_name, 0, errp);
    if (!commit_top_bs) {
        commit_start_undo(s, top);
        return;
    }
    if (!filter_node_name) {
        commit_top_bs->implicit = true;
    }
    commit_top_bs->never_freeze = true;
    commit_top_bs->total_sectors = top->total_sectors;
    int ret = bdrv_append(commit_top_bs, top, &local_err);
    if (ret < 0) {
        bdrv_unref(commit_top_bs);
        error_propagate(errp, local_err);
        commit_start_undo(s, top);
        return;
    }
    /*
     * The job keeps the creation reference until clean: a failed rename in
     * prepare can leave the filter without parents, and abort still needs it.
     */
    s->commit_top_node = commit_top_bs;

    if (commit_hold_chain(s, top, base, errp) < 0) {
        commit_start_undo(s, top);
        return;
    }

    AioContext *ctx = s->common.job.aio_context;
    s->base_backend =
        blk_new(ctx, base_perms, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED);
    if (blk_insert_bs(s->base_backend, base, errp) < 0) {
        commit_start_undo(s, top);
        return;
    }
    blk_set_disable_request_queuing(s->base_backend, true);
    s->top_backend = blk_new(ctx, 0, BLK_PERM_MASK_ALL);
    if (blk_insert_bs(s->top_backend, top, errp) < 0) {
        commit_start_undo(s, top);
        return;
    }
    blk_set_disable_request_queuing(s->top_backend, true);

    s->backing_file_str = g_strdup(backing_file_str);
    s->backing_mask_protocol = backing_mask_protocol;
    s->on_error = on_error;
    trace_commit_start(bs, base, top, s);
    job_start(&s->common.job);
}

/* ---- Offline commit ---- */

/* What an offline commit holds; the destructor gives it all back. */
struct CommitOffline {
    BlockDriverState *bs = nullptr;
    BlockDriverState *backing_file_bs = nullptr; /* referenced */
    BlockDriverState *commit_top_bs = nullptr;
    BlockBackend *source_backend = nullptr;
    BlockBackend *backing_backend = nullptr;
    bool backing_made_writable = false;
    void *buf = nullptr;

    ~CommitOffline()
    {
        yova_vfree(buf);
        blk_unref(backing_backend);
        if (bdrv_cow_bs(bs) != backing_file_bs) {
            bdrv_graph_wrlock_drained();
            bdrv_set_backing_hd(bs, backing_file_bs, &error_abort);
            bdrv_graph_wrunlock();
        }
        bdrv_unref(commit_top_bs);
        blk_unref(source_backend);
        if (backing_made_writable) {
            bdrv_reopen_set_read_only(backing_file_bs, true, nullptr);
        }
        bdrv_unref(backing_file_bs);
    }
};

/* Puts a fresh "commit_top" filter between c->bs and its backing node: 0 or a negative errno. */
static int commit_offline_insert_filter(CommitOffline *c)
{
    Error *local_err = nullptr;

    /* Opening the driver-less filter can only fail for want of resources. */
    c->commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, nullptr, BDRV_O_RDWR, &local_err);
    if (!c->commit_top_bs) {
        error_report_err(local_err);
        return -EIO;
    }
    c->commit_top_bs->total_sectors = c->bs->total_sectors;

    bdrv_graph_wrlock_drained();
    int ret = bdrv_set_backing_hd(c->commit_top_bs, c->backing_file_bs, &local_err);
    if (ret == 0) {
        ret = bdrv_set_backing_hd(c->bs, c->commit_top_bs, &local_err);
    }
    bdrv_graph_wrunlock();
    if (ret < 0) {
        error_report_err(local_err);
    }
    return ret;
}

/* Copies what c->bs allocates itself in [0, length) into the backing backend. */
static int commit_offline_copy(CommitOffline *c, int64_t length)
{
    for (int64_t offset = 0; offset < length;) {
        int64_t n;
        int ret =
            bdrv_is_allocated(c->bs, offset, MIN(COMMIT_OFFLINE_STEP, length - offset), &n);
        if (ret < 0) {
            return ret;
        }
        if (ret) {
            ret = blk_pread(c->source_backend, offset, n, c->buf, BdrvRequestFlags(0));
            if (ret < 0) {
                return ret;
            }
            ret = blk_pwrite(c->backing_backend, offset, n, c->buf, BdrvRequestFlags(0));
            if (ret < 0) {
                return ret;
            }
        }
        offset += n;
    }
    return 0;
}

int bdrv_commit(BlockDriverState *bs)
{
    Error *local_err = nullptr;

    GLOBAL_STATE_CODE();
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    BlockDriverState *backing_file_bs = bdrv_cow_bs(bs);
    if (!backing_file_bs) {
        return -ENOTSUP;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, nullptr) ||
        bdrv_op_is_blocked(backing_file_bs, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr)) {
        return -EBUSY;
    }

    CommitOffline c;
    c.bs = bs;
    c.backing_file_bs = backing_file_bs;
    bdrv_ref(backing_file_bs);
    if (bdrv_is_read_only(backing_file_bs)) {
        if (bdrv_reopen_set_read_only(backing_file_bs, false, nullptr)) {
            return -EACCES;
        }
        c.backing_made_writable = true;
    }

    AioContext *ctx = bdrv_get_aio_context(bs);
    c.source_backend =
        blk_new(ctx, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED, BLK_PERM_MASK_ALL);
    c.backing_backend = blk_new(ctx, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_MASK_ALL);
    int ret = blk_insert_bs(c.source_backend, bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        return ret;
    }
    ret = commit_offline_insert_filter(&c);
    if (ret < 0) {
        return ret;
    }
    ret = blk_insert_bs(c.backing_backend, backing_file_bs, &local_err);
    if (ret < 0) {
        error_report_err(local_err);
        return ret;
    }

    int64_t length = blk_getlength(c.source_backend);
    if (length < 0) {
        return length;
    }
    int64_t backing_length = blk_getlength(c.backing_backend);
    if (backing_length < 0) {
        return backing_length;
    }
    if (length > backing_length) {
        ret = blk_truncate(c.backing_backend, length, false, PREALLOC_MODE_OFF,
                           BdrvRequestFlags(0), &local_err);
        if (ret < 0) {
            error_report_err(local_err);
            return ret;
        }
    }

    c.buf = blk_try_blockalign(c.source_backend, COMMIT_OFFLINE_STEP);
    if (!c.buf) {
        return -ENOMEM;
    }
    ret = commit_offline_copy(&c, length);
    if (ret < 0) {
        return ret;
    }

    /* The copies are on the disk before the node lets go of its own. */
    ret = blk_flush(c.backing_backend);
    if (ret < 0) {
        return ret;
    }
    ret = blk_make_empty(c.source_backend, nullptr);
    if (ret < 0 && ret != -ENOTSUP) {
        return ret;
    }
    return blk_flush(c.source_backend);
}
