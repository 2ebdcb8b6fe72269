/*
 * The block job layer: creation of a block job over a job, the edges of
 * the job's own child class to the nodes it holds, the speed limit, the
 * error policy with the I/O status, the query record and the block-job
 * events.
 *
 * Invariants a reader must keep:
 * - Every node in `nodes` is blocked for every operation with `blocker`,
 *   and unblocked exactly when its edge leaves the list.
 * - Driver slots run with job_mutex released: code reads the job's fields
 *   again after calling one.
 * - The notifiers run with job_mutex held, so the events they send read
 *   the job's fields directly.
 */
#include "block/jobs/blockjob.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "block/graph/graph-lock.h"
#include "block/jobs/blockjob-messages.h"
#include "util/async/aio-wait.h"
#include "util/async/main-loop.h"
#include "util/transactions.h"
#include "yapi/visitor-messages.h"
#include "yapi/yapi-events-block-core.h"

/* Releases job_mutex for the rest of the scope: around driver slots. */
class BlockJobUnlockGuard {
public:
    // The caller must hold job_mutex, the reverse of JobLockGuard. The destructor takes it again
    // on every way out of the scope, so a _locked function still returns with the mutex held.
    BlockJobUnlockGuard() { job_unlock(); }
    ~BlockJobUnlockGuard() { job_lock(); }
    BlockJobUnlockGuard(const BlockJobUnlockGuard &) = delete;
    BlockJobUnlockGuard &operator=(const BlockJobUnlockGuard &) = delete;
};

// The one test of what counts as a block job. block_job_check_driver asserts it at creation, and
// the list functions rely on it before they turn a Job into a BlockJob.
static bool is_block_job_type(JobType type)
{
    switch (type) {
    case JOB_TYPE_COMMIT:
    case JOB_TYPE_STREAM:
    case JOB_TYPE_MIRROR:
    case JOB_TYPE_BACKUP:
        return true;
    default:
        return false;
    }
}

static bool is_block_job(Job *job)
{
    return is_block_job_type(job_type(job));
}

/* ---- The job list ---- */

BlockJob *block_job_next_locked(BlockJob *bjob)
{
    Job *job = bjob ? &bjob->job : NULL;

    GLOBAL_STATE_CODE();
    // Steps before it tests, so the job passed in is not returned again. A null start asks
    // job_next_locked for the head of the list.
    do {
        job = job_next_locked(job);
    } while (job && !is_block_job(job));
    return job ? container_of(job, BlockJob, job) : NULL;
}

BlockJob *block_job_get_locked(const char *id)
{
    GLOBAL_STATE_CODE();
    Job *job = job_get_locked(id);
    // The type test must come before container_of: a job of another type is not embedded in a
    // BlockJob, and the result would point at foreign memory.
    if (job && is_block_job(job)) {
        return container_of(job, BlockJob, job);
    }
    return NULL;
}

BlockJob *block_job_get(const char *id)
{
    JobLockGuard guard;
    return block_job_get_locked(id);
}

bool block_job_is_internal(BlockJob *job)
{
    return job->job.id == NULL;
}

const BlockJobDriver *block_job_driver(BlockJob *job)
{
    // Holds because block_job_create hands the job core the address of the job_driver member
    // inside a BlockJobDriver.
    return container_of(job->job.driver, BlockJobDriver, job_driver);
}

AioContext *block_job_get_aio_context(BlockJob *job)
{
    GLOBAL_STATE_CODE();
    return job->job.aio_context;
}

/* ---- The child class ---- */

static char *child_job_get_parent_desc(BdrvChild *c)
{
    BlockJob *job = (BlockJob *)c->opaque;
    /* An internal job has no ID to show. */
    return g_strdup_printf(BLOCKJOB_MSG_PARENT_DESC, job_type_str(&job->job),
                           job->job.id ? job->job.id : "");
}

static void child_job_drained_begin(BdrvChild *c)
{
    // Pauses are counted, so a job with two drained edges needs both drained_end calls before it
    // may run again.
    job_pause(&((BlockJob *)c->opaque)->job);
}

static void child_job_drained_end(BdrvChild *c)
{
    job_resume(&((BlockJob *)c->opaque)->job);
}

static bool child_job_drained_poll(BdrvChild *c)
{
    BlockJob *bjob = (BlockJob *)c->opaque;
    Job *job = &bjob->job;
    const BlockJobDriver *drv = block_job_driver(bjob);

    /* Such a job runs no driver code before its next pause point. */
    {
        // The inner scope drops job_mutex before the driver slot below is called.
        JobLockGuard guard;
        if (!job->busy || job_is_completed_locked(job)) {
            return false;
        }
    }
    // Without the slot the answer stays true until the job stops being busy;
    // block_job_on_idle_locked then makes the waiting drain ask again.
    return drv->drained_poll ? drv->drained_poll(bjob) : true;
}

// Carries the new context from child_job_change_aio_ctx to the commit step. The transaction's
// clean slot frees it, so neither function does.
struct ChildJobSetAioCtx {
    AioContext *new_ctx;
    BlockJob *job;
};

static void child_job_set_aio_ctx_commit(void *opaque)
{
    ChildJobSetAioCtx *s = (ChildJobSetAioCtx *)opaque;
    job_set_aio_context(&s->job->job, s->new_ctx);
}

// No abort step is needed, as the job's own context is untouched until commit.
static const TransactionActionDrv change_child_job_context = {
    .abort = NULL,
    .commit = child_job_set_aio_ctx_commit,
    .clean = g_free,
};

/* Every node the job holds moves with it, and the job follows when the move commits. */
static bool child_job_change_aio_ctx(BdrvChild *c, AioContext *ctx, GHashTable *visited,
                                     Transaction *tran, Error **errp)
{
    BlockJob *job = (BlockJob *)c->opaque;

    for (GSList *l = job->nodes; l; l = l->next) {
        BdrvChild *sibling = (BdrvChild *)l->data;
        if (g_hash_table_contains(visited, sibling)) {
            continue;
        }
        // Marked before the call below, which gets the same table: a walk that comes back to this
        // job through another of its edges skips the ones already handled.
        g_hash_table_add(visited, sibling);
        if (!bdrv_change_aio_context(sibling->bs, ctx, visited, tran, errp)) {
            return false;
        }
    }

    // Reached only when each sibling node has agreed to move; after a refusal no action for the
    // job is queued.
    ChildJobSetAioCtx *s = g_new(ChildJobSetAioCtx, 1);
    *s = {ctx, job};
    tran_add(tran, &change_child_job_context, s);
    return true;
}

static AioContext *child_job_get_parent_aio_context(BdrvChild *c)
{
    BlockJob *job = (BlockJob *)c->opaque;
    JobLockGuard guard;
    return job->job.aio_context;
}

const BdrvChildClass child_job = {
    /* A graph edit that replaces a held node leaves the job on the node it holds. */
    .stay_at_node = true,
    .parent_is_bds = false,
    .get_parent_desc = child_job_get_parent_desc,
    .drained_begin = child_job_drained_begin,
    .drained_end = child_job_drained_end,
    .drained_poll = child_job_drained_poll,
    .change_aio_ctx = child_job_change_aio_ctx,
    .get_parent_aio_context = child_job_get_parent_aio_context,
};

/* ---- Held nodes ---- */

int block_job_add_bdrv(BlockJob *job, const char *name, BlockDriverState *bs, uint64_t perm,
                       uint64_t shared_perm, Error **errp)
{
    GLOBAL_STATE_CODE();
    /* The edge takes this reference, or drops it when the attach fails. */
    bdrv_ref(bs);
    // The job is passed as the edge's opaque pointer, which the child_job callbacks cast back to
    // BlockJob.
    BdrvChild *c = bdrv_root_attach_child(bs, name, &child_job, BdrvChildRole(0), perm,
                                          shared_perm, job, errp);
    if (!c) {
        return -EPERM;
    }
    // List entry and operation blocker are set together, and only after a successful attach,
    // because block_job_remove_all_bdrv undoes both for each entry. job->blocker must exist by
    // now.
    job->nodes = g_slist_prepend(job->nodes, c);
    bdrv_op_block_all(bs, job->blocker);
    return 0;
}

void block_job_remove_all_bdrv(BlockJob *job)
{
    GLOBAL_STATE_CODE();
    // Takes the graph write lock itself, so a caller must not hold it already.
    bdrv_graph_wrlock_drained();
    while (job->nodes) {
        GSList *l = job->nodes;
        BdrvChild *c = (BdrvChild *)l->data;

        /* Off the list first: releasing the edge may call back into the job. */
        job->nodes = l->next;
        g_slist_free_1(l);
        // Unblock while the edge still exists: releasing it drops the job's reference to the node,
        // and c->bs may not be used after that.
        bdrv_op_unblock_all(c->bs, job->blocker);
        bdrv_root_unref_child(c);
    }
    bdrv_graph_wrunlock();
}

bool block_job_has_bdrv(BlockJob *job, BlockDriverState *bs)
{
    // Compares node pointers only: a filter above or below a held node does not count as held.
    for (GSList *l = job->nodes; l; l = l->next) {
        if (((BdrvChild *)l->data)->bs == bs) {
            return true;
        }
    }
    return false;
}

void block_job_free(Job *job)
{
    BlockJob *bjob = container_of(job, BlockJob, job);

    GLOBAL_STATE_CODE();
    // The nodes go first, since unblocking them needs the blocker freed below. If the list is
    // already empty, as after commit_abort, this step releases nothing.
    block_job_remove_all_bdrv(bjob);
    ratelimit_destroy(&bjob->limit);
    error_free(bjob->blocker);
}

/* ---- I/O status ---- */

void block_job_iostatus_reset_locked(BlockJob *job)
{
    GLOBAL_STATE_CODE();
    if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        return;
    }
    // A status other than "ok" is set under the same lock as user_paused, in
    // block_job_error_action. The resume path must therefore call this before it clears
    // user_paused.
    assert(job->job.user_paused && job->job.pause_count > 0);
    job->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}

void block_job_user_resume(Job *job)
{
    // Takes the mutex here because driver slots are called with it released.
    JobLockGuard guard;
    block_job_iostatus_reset_locked(container_of(job, BlockJob, job));
}

/* The first failure since the last reset is the one the status keeps. */
static void block_job_iostatus_set_err_locked(BlockJob *job, int error)
{
    // ENOSPC followed by EIO leaves "nospace"; EIO followed by ENOSPC leaves "failed".
    if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        job->iostatus =
            error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE : BLOCK_DEVICE_IO_STATUS_FAILED;
    }
}

/* ---- Speed ---- */

static bool job_timer_pending(Job *job)
{
    return timer_pending(&job->sleep_timer);
}

bool block_job_set_speed_locked(BlockJob *job, int64_t speed, Error **errp)
{
    const BlockJobDriver *drv = block_job_driver(job);
    // Read before job->speed is overwritten; the comparison at the end needs the previous limit.
    int64_t old_speed = job->speed;

    GLOBAL_STATE_CODE();
    if (job_apply_verb_locked(&job->job, JOB_VERB_SET_SPEED, errp) < 0) {
        return false;
    }
    if (speed < 0) {
        error_setg(errp, YAPI_MSG_EXPECTS, BLOCKJOB_SPEED_PARAM, BLOCKJOB_SPEED_EXPECTS);
        return false;
    }

    // The limiter is updated before the job is woken, so the delay it recomputes already follows
    // the new speed.
    ratelimit_set_speed(&job->limit, speed, BLOCK_JOB_SLICE_TIME);
    job->speed = speed;
    if (drv->set_speed) {
        // The guard ends with this block, so job_mutex is held again for job_enter_cond_locked
        // below.
        BlockJobUnlockGuard unlocked;
        drv->set_speed(job, speed);
    }

    /* A job sleeping for a lower limit recomputes its delay at once. */
    if (speed && speed <= old_speed) {
        // Going from 1000 to 500 returns here and the current sleep runs out. Going from 500 to
        // 1000, or from 1000 to 0 (unlimited), goes on to wake the job.
        return true;
    }
    // The condition limits the wake-up to a job whose sleep timer is armed; a job waiting for
    // something else is left alone.
    job_enter_cond_locked(&job->job, job_timer_pending);
    return true;
}

void block_job_ratelimit_processed_bytes(BlockJob *job, uint64_t n)
{
    // The returned delay is dropped on purpose: bytes are only counted here, and the wait happens
    // in the next block_job_ratelimit_sleep, which commit_copy calls before each iteration.
    ratelimit_calculate_delay(&job->limit, n);
}

void block_job_ratelimit_sleep(BlockJob *job)
{
    int64_t delay_ns;

    /* An early wake-up sleeps again for the rest; a new speed counts from the next pass. */
    do {
        // Zero bytes asks for the delay still owed without charging anything. If it is 0,
        // job_sleep_ns is still called once, which gives the job its pause point.
        delay_ns = ratelimit_calculate_delay(&job->limit, 0);
        job_sleep_ns(&job->job, delay_ns);
    } while (delay_ns && !job_is_cancelled(&job->job));
}

/* ---- Change and query ---- */

void block_job_change_locked(BlockJob *job, BlockJobChangeOptions *opts, Error **errp)
{
    const BlockJobDriver *drv = block_job_driver(job);

    GLOBAL_STATE_CODE();
    if (job_apply_verb_locked(&job->job, JOB_VERB_CHANGE, errp)) {
        return;
    }
    if (!drv->change) {
        error_setg(errp, BLOCKJOB_MSG_NO_CHANGE);
        return;
    }
    // Lasts to the end of the function, so the slot runs unlocked and the caller gets the mutex
    // back held.
    BlockJobUnlockGuard unlocked;
    drv->change(job, opts, errp);
}

BlockJobInfo *block_job_query_locked(BlockJob *job, Error **errp)
{
    const BlockJobDriver *drv = block_job_driver(job);
    uint64_t progress_current, progress_total;

    GLOBAL_STATE_CODE();
    if (block_job_is_internal(job)) {
        error_setg(errp, BLOCKJOB_MSG_QUERY_INTERNAL);
        return NULL;
    }

    progress_get_snapshot(&job->job.progress, &progress_current, &progress_total);

    BlockJobInfo *info = g_new0(BlockJobInfo, 1);
    info->type = job_type(&job->job);
    // The ID and the error text are copied, so the record does not depend on the job's lifetime.
    info->device = g_strdup(job->job.id);
    info->len = progress_total;
    info->offset = progress_current;
    info->busy = job->job.busy;
    // Counts every kind of pause, so a job held only by a drained node also shows as paused.
    info->paused = job->job.pause_count > 0;
    info->speed = job->speed;
    info->io_status = job->iostatus;
    info->ready = job_is_ready_locked(&job->job);
    info->status = job->job.status;
    info->auto_finalize = job->job.auto_finalize;
    info->auto_dismiss = job->job.auto_dismiss;
    // The job's own error text wins over the errno text; with ret 0 the field stays null from
    // g_new0.
    if (job->job.ret) {
        info->error = job->job.error ? g_strdup(error_get_pretty(job->job.error))
                                     : g_strdup(g_strerror(-job->job.ret));
    }

    // Called last, so the driver gets a record whose common fields are already filled.
    if (drv->query) {
        BlockJobUnlockGuard unlocked;
        drv->query(job, info);
    }
    return info;
}

/* ---- Error policy ---- */

BlockErrorAction block_job_error_action(BlockJob *job, BlockdevOnError on_err, bool is_read,
                                        int error)
{
    BlockErrorAction action;

    switch (on_err) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
    case BLOCKDEV_ON_ERROR_AUTO:
        // ENOSPC stops the job so that space can be added; EIO under the same policy is reported.
        action = error == ENOSPC ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT;
        break;
    case BLOCKDEV_ON_ERROR_STOP:
        action = BLOCK_ERROR_ACTION_STOP;
        break;
    case BLOCKDEV_ON_ERROR_REPORT:
        action = BLOCK_ERROR_ACTION_REPORT;
        break;
    case BLOCKDEV_ON_ERROR_IGNORE:
        action = BLOCK_ERROR_ACTION_IGNORE;
        break;
    default:
        abort();
    }

    if (!block_job_is_internal(job)) {
        yapi_event_send_block_job_error(
            job->job.id, is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE, action);
    }
    if (action == BLOCK_ERROR_ACTION_STOP) {
        JobLockGuard guard;
        /* Only the resume verb continues a stopped job. */
        if (!job->job.user_paused) {
            // Paused once only: a second error on a job already stopped adds no further count, so
            // one resume is enough. The job halts at its next pause point; commit_copy reaches it
            // in block_job_ratelimit_sleep and then retries the same offset.
            job_pause_locked(&job->job);
            job->job.user_paused = true;
        }
        block_job_iostatus_set_err_locked(job, error);
    }
    return action;
}

/* ---- Events (notifiers, job_mutex held) ---- */

static void block_job_event_cancelled_locked(Notifier *n, void *opaque)
{
    BlockJob *job = (BlockJob *)opaque;
    uint64_t progress_current, progress_total;

    (void)n;
    if (block_job_is_internal(job)) {
        return;
    }
    progress_get_snapshot(&job->job.progress, &progress_current, &progress_total);
    // The event takes the total before the current value, the reverse of the snapshot's order.
    yapi_event_send_block_job_cancelled(job_type(&job->job), job->job.id, progress_total,
                                        progress_current, job->speed);
}

static void block_job_event_completed_locked(Notifier *n, void *opaque)
{
    BlockJob *job = (BlockJob *)opaque;
    uint64_t progress_current, progress_total;
    const char *msg = NULL;

    (void)n;
    if (block_job_is_internal(job)) {
        return;
    }
    // The message is borrowed, not copied, and stays null for a job that succeeded.
    if (job->job.ret < 0) {
        msg = job->job.error ? error_get_pretty(job->job.error) : g_strerror(-job->job.ret);
    }
    progress_get_snapshot(&job->job.progress, &progress_current, &progress_total);
    yapi_event_send_block_job_completed(job_type(&job->job), job->job.id, progress_total,
                                        progress_current, job->speed, msg);
}

static void block_job_event_pending_locked(Notifier *n, void *opaque)
{
    BlockJob *job = (BlockJob *)opaque;

    (void)n;
    if (block_job_is_internal(job)) {
        return;
    }
    yapi_event_send_block_job_pending(job_type(&job->job), job->job.id);
}

static void block_job_event_ready_locked(Notifier *n, void *opaque)
{
    BlockJob *job = (BlockJob *)opaque;
    uint64_t progress_current, progress_total;

    (void)n;
    if (block_job_is_internal(job)) {
        return;
    }
    progress_get_snapshot(&job->job.progress, &progress_current, &progress_total);
    yapi_event_send_block_job_ready(job_type(&job->job), job->job.id, progress_total,
                                    progress_current, job->speed);
}

/* A drain waiting for the job polls again. */
static void block_job_on_idle_locked(Notifier *n, void *opaque)
{
    (void)n;
    (void)opaque;
    aio_wait_kick();
}

/* ---- Creation ---- */

static void block_job_check_driver(const BlockJobDriver *driver)
{
    // With another free function the nodes, the limiter and the blocker would stay behind; with
    // another user_resume the I/O status would not return to "ok".
    assert(driver->job_driver.free == block_job_free);
    assert(driver->job_driver.user_resume == block_job_user_resume);
    assert(is_block_job_type(driver->job_driver.job_type));
}

void *block_job_create(const char *job_id, const BlockJobDriver *driver, JobTxn *txn,
                       BlockDriverState *bs, uint64_t perm, uint64_t shared_perm, int64_t speed,
                       int flags, BlockCompletionFunc *cb, void *opaque, Error **errp)
{
    GLOBAL_STATE_CODE();
    // Held until the main node is attached, which block_job_add_bdrv requires. Each way out below
    // has to release it.
    bdrv_graph_wrlock_drained();

    if (!job_id && !(flags & JOB_FLAG_INTERNAL)) {
        /* The name of the first named parent; none leaves an ID the job core refuses. */
        job_id = bdrv_get_device_name(bs);
    }

    BlockJob *job = (BlockJob *)job_create(job_id, &driver->job_driver, txn,
                                           bdrv_get_aio_context(bs), flags, cb, opaque, errp);
    if (!job) {
        bdrv_graph_wrunlock();
        return NULL;
    }

    block_job_check_driver(driver);
    // Must precede every failure that ends in job_early_fail, because the free slot destroys the
    // limiter.
    ratelimit_init(&job->limit);

    job->finalize_cancelled_notifier.notify = block_job_event_cancelled_locked;
    job->finalize_completed_notifier.notify = block_job_event_completed_locked;
    job->pending_notifier.notify = block_job_event_pending_locked;
    job->ready_notifier.notify = block_job_event_ready_locked;
    job->idle_notifier.notify = block_job_on_idle_locked;
    {
        JobLockGuard guard;
        notifier_list_add(&job->job.finalize_cancelled_notifiers,
                          &job->finalize_cancelled_notifier);
        notifier_list_add(&job->job.finalize_completed_notifiers,
                          &job->finalize_completed_notifier);
        notifier_list_add(&job->job.pending_notifiers, &job->pending_notifier);
        notifier_list_add(&job->job.ready_notifiers, &job->ready_notifier);
        notifier_list_add(&job->job.idle_notifiers, &job->idle_notifier);
    }

    // Set before the first node is added, as block_job_add_bdrv blocks the node's operations with
    // it.
    error_setg(&job->blocker, BLOCKJOB_MSG_IN_USE, job_type_str(&job->job));

    bool ok = block_job_add_bdrv(job, "main node", bs, perm, shared_perm, errp) == 0;
    if (ok) {
        JobLockGuard guard;
        // A negative speed fails the creation here. The driver's set_speed slot also runs now,
        // before the caller has filled the fields of its own job type.
        ok = block_job_set_speed_locked(job, speed, errp);
    }
    // Released before job_early_fail, whose free slot takes the write lock again.
    bdrv_graph_wrunlock();
    if (!ok) {
        /* The free slot releases whatever node was attached. */
        job_early_fail(&job->job);
        return NULL;
    }
    // The job is not running yet: the caller completes its own fields and then calls job_start, as
    // commit_start does.
    return job;
}
