/*
 * The job core: the status machine and its verb checks, the global job
 * list, transactions, pausing, sleeping, cancelling, completion,
 * finalization and dismissal, and the synchronous helpers.
 *
 * Invariants a reader must keep:
 * - job_mutex guards every Job and JobTxn field but `progress`; every
 *   _locked function asserts that the calling thread holds it. It is not
 *   recursive and never held across a coroutine yield, so "held by this
 *   thread" is a per-thread flag (read through an out-of-line accessor,
 *   since a coroutine may resume in another thread).
 * - Driver operations and completion_cb are called with the mutex released
 *   (JobUnlockGuard); whatever they did meanwhile, the code reads the job's
 *   fields again afterwards rather than trusting values read before.
 * - Every status change goes through job_state_transition_locked, which
 *   asserts that JobSTT allows it and sends the status event.
 * - A job is freed only in the main thread, by the last job_unref_locked;
 *   whoever keeps using a job across a call that may dismiss it holds a
 *   reference.
 */
#include "block/jobs/job.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <string.h>

#include "block/jobs/job-internal.h"
#include "block/jobs/job-messages.h"
#include "util/emulator.h"
#include "trace-root.h"
#include "util/async/aio-wait.h"
#include "util/async/coroutine-tls.h"
#include "util/async/coroutine.h"
#include "util/async/main-loop.h"
#include "util/id.h"
#include "util/thread.h"
#include "yapi/yapi-events-job.h"
#include "yapi/yapi-util.h"

/* clang-format off */
constexpr bool JobSTT[JOB_STATUS__MAX][JOB_STATUS__MAX] = {
    /*                U  C  R  P  Y  S  W  D  X  E  N */
    /* U: undefined */ {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* C: created   */ {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    /* R: running   */ {0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0},
    /* P: paused    */ {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    /* Y: ready     */ {0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0},
    /* S: standby   */ {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    /* W: waiting   */ {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    /* D: pending   */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* X: aborting  */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* E: concluded */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    /* N: null      */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

constexpr bool JobVerbTable[JOB_VERB__MAX][JOB_STATUS__MAX] = {
    /*                 U  C  R  P  Y  S  W  D  X  E  N */
    /* cancel    */   {0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
    /* pause     */   {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* resume    */   {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* set-speed */   {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* complete  */   {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    /* dismiss   */   {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    /* finalize  */   {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    /* change    */   {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
};
/* clang-format on */

static YovaMutex job_mutex;

YOVA_DEFINE_STATIC_CO_TLS(bool, job_mutex_owned)

/* Newest first. */
static YLIST_HEAD(, Job) jobs = YLIST_HEAD_INITIALIZER(jobs);

/* A mutex that cannot be created is fatal, as for every mutex. */
__attribute__((constructor)) static void job_init(void)
{
    yova_mutex_init(&job_mutex);
}

/* ---- Lock and list ---- */

void job_lock(void)
{
    /* The mutex is not recursive: a second lock would hang, so stop here. */
    assert(!get_job_mutex_owned() && "job_mutex taken twice by one thread");
    yova_mutex_lock(&job_mutex);
    set_job_mutex_owned(true);
}

void job_unlock(void)
{
    assert(get_job_mutex_owned());
    set_job_mutex_owned(false);
    yova_mutex_unlock(&job_mutex);
}

bool job_mutex_held(void)
{
    return get_job_mutex_owned();
}

#define ASSERT_JOB_LOCKED() assert(job_mutex_held() && "job_mutex must be held")

/* Releases job_mutex for the rest of the scope: around driver operations. */
class JobUnlockGuard {
public:
    JobUnlockGuard() { job_unlock(); }
    ~JobUnlockGuard() { job_lock(); }
    JobUnlockGuard(const JobUnlockGuard &) = delete;
    JobUnlockGuard &operator=(const JobUnlockGuard &) = delete;
};

static const char *job_status_name(JobStatus status)
{
    return yapi_enum_lookup(&JobStatus_lookup, status);
}

static bool job_started_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    return job->coroutine != NULL;
}

static bool job_should_pause_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    return job->pause_count > 0;
}

Job *job_next_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    return job ? YLIST_NEXT(job, job_list) : YLIST_FIRST(&jobs);
}

Job *job_next(Job *job)
{
    JobLockGuard guard;
    return job_next_locked(job);
}

Job *job_get_locked(const char *id)
{
    Job *job;

    ASSERT_JOB_LOCKED();
    YLIST_FOREACH (job, &jobs, job_list) {
        if (job->id && !strcmp(id, job->id)) {
            return job;
        }
    }
    return NULL;
}

void job_ref_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    ++job->refcount;
}

void job_unref_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    assert(yova_in_main_thread());
    assert(job->refcount > 0);
    if (--job->refcount > 0) {
        return;
    }
    assert(job->status == JOB_STATUS_NULL);
    assert(!timer_pending(&job->sleep_timer));
    assert(!job->txn);
    if (job->driver->free) {
        JobUnlockGuard unlocked;
        job->driver->free(job);
    }
    YLIST_REMOVE(job, job_list);
    timer_deinit(&job->sleep_timer);
    progress_destroy(&job->progress);
    error_free(job->error);
    g_free(job->id);
    g_free(job);
}

/* ---- Transactions ---- */

JobTxn *job_txn_new(void)
{
    JobTxn *txn = g_new0(JobTxn, 1);

    YLIST_INIT(&txn->jobs);
    txn->refcount = 1;
    return txn;
}

static void job_txn_ref_locked(JobTxn *txn)
{
    ASSERT_JOB_LOCKED();
    txn->refcount++;
}

void job_txn_unref_locked(JobTxn *txn)
{
    ASSERT_JOB_LOCKED();
    if (txn && --txn->refcount == 0) {
        g_free(txn);
    }
}

void job_txn_unref(JobTxn *txn)
{
    JobLockGuard guard;
    job_txn_unref_locked(txn);
}

static void job_txn_add_job_locked(JobTxn *txn, Job *job)
{
    ASSERT_JOB_LOCKED();
    assert(!job->txn);
    job->txn = txn;
    YLIST_INSERT_HEAD(&txn->jobs, job, txn_list);
    job_txn_ref_locked(txn);
}

static void job_txn_del_job_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    if (job->txn) {
        YLIST_REMOVE(job, txn_list);
        job_txn_unref_locked(job->txn);
        job->txn = NULL;
    }
}

/*
 * Calls fn on every member of job's transaction in list order, stopping at
 * the first non-zero result, which it returns. fn may remove the member it
 * is given (and with the last one the transaction goes): the next member is
 * read before each call, and job is held so the caller can still use it.
 */
template <typename Fn>
static int job_txn_apply_locked(Job *job, Fn fn)
{
    Job *other, *next;
    int rc = 0;

    ASSERT_JOB_LOCKED();

    job_ref_locked(job);
    YLIST_FOREACH_SAFE (other, &job->txn->jobs, txn_list, next) {
        rc = fn(other);
        if (rc) {
            break;
        }
    }
    job_unref_locked(job);
    return rc;
}

/* ---- Status machine ---- */

void job_state_transition_locked(Job *job, JobStatus s1)
{
    JobStatus s0 = job->status;

    ASSERT_JOB_LOCKED();
    assert(s1 >= 0 && s1 < JOB_STATUS__MAX);
    trace_job_state_transition(job, job->ret,
                               JobSTT[s0][s1] ? JOB_TRACE_ALLOWED : JOB_TRACE_DISALLOWED,
                               job_status_name(s0), job_status_name(s1));
    assert(JobSTT[s0][s1] && "job status transition not allowed");
    job->status = s1;
    if (!job_is_internal(job) && s1 != s0) {
        yapi_event_send_job_status_change(job->id, job->status);
    }
}

int job_apply_verb_locked(Job *job, JobVerb verb, Error **errp)
{
    JobStatus s0 = job->status;

    ASSERT_JOB_LOCKED();
    assert(verb >= 0 && verb < JOB_VERB__MAX);
    const char *verb_name = yapi_enum_lookup(&JobVerb_lookup, verb);
    trace_job_apply_verb(job, job_status_name(s0), verb_name,
                         JobVerbTable[verb][s0] ? JOB_TRACE_ALLOWED : JOB_TRACE_PROHIBITED);
    if (JobVerbTable[verb][s0]) {
        return 0;
    }
    error_setg(errp, JOB_MSG_VERB_REFUSED, job->id, job_status_name(s0), verb_name);
    return -EPERM;
}

/* ---- Queries ---- */

bool job_is_internal(Job *job)
{
    return job->id == NULL;
}

JobType job_type(const Job *job)
{
    return job->driver->job_type;
}

const char *job_type_str(const Job *job)
{
    return yapi_enum_lookup(&JobType_lookup, job_type(job));
}

bool job_is_cancelled_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    assert(job->cancelled || !job->force_cancel);
    return job->force_cancel;
}

bool job_is_cancelled(Job *job)
{
    JobLockGuard guard;
    return job_is_cancelled_locked(job);
}

static bool job_cancel_requested_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    return job->cancelled;
}

bool job_cancel_requested(Job *job)
{
    JobLockGuard guard;
    return job_cancel_requested_locked(job);
}

bool job_is_paused(Job *job)
{
    JobLockGuard guard;
    return job->paused;
}

bool job_is_ready_locked(Job *job)
{
    JobStatus s = job->status;

    ASSERT_JOB_LOCKED();
    assert(s >= 0 && s < JOB_STATUS__MAX);
    return s == JOB_STATUS_READY || s == JOB_STATUS_STANDBY;
}

bool job_is_ready(Job *job)
{
    JobLockGuard guard;
    return job_is_ready_locked(job);
}

bool job_is_completed_locked(Job *job)
{
    JobStatus s = job->status;

    ASSERT_JOB_LOCKED();
    assert(s >= 0 && s < JOB_STATUS__MAX);
    return s == JOB_STATUS_WAITING || s == JOB_STATUS_PENDING || s == JOB_STATUS_ABORTING ||
           s == JOB_STATUS_CONCLUDED || s == JOB_STATUS_NULL;
}

bool job_is_completed(Job *job)
{
    JobLockGuard guard;
    return job_is_completed_locked(job);
}

bool job_user_paused_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    return job->user_paused;
}

/* ---- Progress ---- */

void job_progress_update(Job *job, uint64_t done)
{
    progress_work_done(&job->progress, done);
}

void job_progress_set_remaining(Job *job, uint64_t remaining)
{
    progress_set_remaining(&job->progress, remaining);
}

void job_progress_increase_remaining(Job *job, uint64_t delta)
{
    progress_increase_remaining(&job->progress, delta);
}

/* ---- Creation and start ---- */

/* Fails with errp set when the ID (or its absence) does not suit the flags. */
static bool job_check_id_locked(const char *job_id, int flags, Error **errp)
{
    ASSERT_JOB_LOCKED();
    if (!job_id) {
        if (!(flags & JOB_FLAG_INTERNAL)) {
            error_setg(errp, JOB_MSG_ID_REQUIRED);
            return false;
        }
        return true;
    }
    if (flags & JOB_FLAG_INTERNAL) {
        error_setg(errp, JOB_MSG_INTERNAL_WITH_ID);
        return false;
    }
    if (!id_wellformed(job_id)) {
        error_setg(errp, JOB_MSG_INVALID_ID, job_id);
        return false;
    }
    if (job_get_locked(job_id)) {
        error_setg(errp, JOB_MSG_ID_IN_USE, job_id);
        return false;
    }
    return true;
}

void *job_create(const char *job_id, const JobDriver *driver, JobTxn *txn, AioContext *ctx,
                 int flags, BlockCompletionFunc *cb, void *opaque, Error **errp)
{
    JobLockGuard guard;

    assert(driver->instance_size >= sizeof(Job));
    if (!job_check_id_locked(job_id, flags, errp)) {
        return NULL;
    }

    Job *job = (Job *)g_malloc0(driver->instance_size);
    job->driver = driver;
    job->id = g_strdup(job_id);
    job->refcount = 1;
    job->aio_context = ctx;
    job->busy = false;
    job->paused = true;
    job->pause_count = 1;
    job->auto_finalize = !(flags & JOB_FLAG_MANUAL_FINALIZE);
    job->auto_dismiss = !(flags & JOB_FLAG_MANUAL_DISMISS);
    job->completion_cb = cb;
    job->completion_opaque = opaque;

    progress_init(&job->progress);
    notifier_list_init(&job->finalize_cancelled_notifiers);
    notifier_list_init(&job->finalize_completed_notifiers);
    notifier_list_init(&job->pending_notifiers);
    notifier_list_init(&job->ready_notifiers);
    notifier_list_init(&job->idle_notifiers);

    job_state_transition_locked(job, JOB_STATUS_CREATED);

    AioContext *main_ctx = yova_get_aio_context();
    assert(main_ctx);
    timer_init_full(&job->sleep_timer, &main_ctx->tlg, YOVA_CLOCK_REALTIME, SCALE_NS, 0,
                    job_sleep_timer_cb, job);

    YLIST_INSERT_HEAD(&jobs, job, job_list);

    if (txn) {
        job_txn_add_job_locked(txn, job);
    } else {
        /* A transaction of its own, held by the job alone. */
        txn = job_txn_new();
        job_txn_add_job_locked(txn, job);
        job_txn_unref_locked(txn);
    }
    return job;
}

static void job_pause_point_locked(Job *job);
static void job_exit(void *opaque);

static void job_co_entry(void *opaque)
{
    Job *job = (Job *)opaque;
    Error *local_err = NULL;
    int ret;

    assert(job->driver && job->driver->run);
    {
        JobLockGuard guard;
        assert(job->aio_context == yova_get_current_aio_context());
        /* A job paused before it ran stops here. */
        job_pause_point_locked(job);
    }
    ret = job->driver->run(job, &local_err);
    {
        JobLockGuard guard;
        job->ret = ret;
        error_propagate(&job->error, local_err);
        job->deferred_to_main_loop = true;
        job->busy = true;
    }
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), job_exit, job, "job_exit");
}

void job_start(Job *job)
{
    Coroutine *co;
    AioContext *ctx;

    assert(yova_in_main_thread());
    {
        JobLockGuard guard;
        assert(!job_started_locked(job));
        assert(job->paused);
        assert(job->driver && job->driver->run);
        job->coroutine = yova_coroutine_create(job_co_entry, job);
        job->pause_count--;
        job->busy = true;
        job->paused = false;
        job_state_transition_locked(job, JOB_STATUS_RUNNING);
        co = job->coroutine;
        ctx = job->aio_context;
    }
    aio_co_enter(ctx, co);
}

/* ---- Dismissal and finalization ---- */

static void job_do_dismiss_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    job->busy = false;
    job->paused = false;
    job->deferred_to_main_loop = true;
    job_txn_del_job_locked(job);
    job_state_transition_locked(job, JOB_STATUS_NULL);
    job_unref_locked(job);
}

void job_early_fail(Job *job)
{
    JobLockGuard guard;

    assert(job->status == JOB_STATUS_CREATED);
    job_do_dismiss_locked(job);
}

static void job_conclude_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    job_state_transition_locked(job, JOB_STATUS_CONCLUDED);
    if (job->auto_dismiss || !job_started_locked(job)) {
        job_do_dismiss_locked(job);
    }
}

/* A failed or force-cancelled job keeps an error and moves to "aborting". */
static void job_update_rc_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    if (!job->ret && job_is_cancelled_locked(job)) {
        job->ret = -ECANCELED;
    }
    if (job->ret) {
        if (!job->error) {
            error_setg(&job->error, JOB_MSG_ERRNO, g_strerror(-job->ret));
        }
        job_state_transition_locked(job, JOB_STATUS_ABORTING);
    }
}

static void job_finalize_single_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    assert(job_is_completed_locked(job));
    job_update_rc_locked(job);

    int ret = job->ret;
    {
        JobUnlockGuard unlocked;
        assert(yova_in_main_thread());
        if (!ret) {
            if (job->driver->commit) {
                job->driver->commit(job);
            }
        } else if (job->driver->abort) {
            job->driver->abort(job);
        }
        if (job->driver->clean) {
            job->driver->clean(job);
        }
        if (job->completion_cb) {
            job->completion_cb(job->completion_opaque, ret);
        }
    }

    /* Only a job that ran has anything to announce. */
    if (job_started_locked(job)) {
        if (job_is_cancelled_locked(job)) {
            notifier_list_notify(&job->finalize_cancelled_notifiers, job);
        } else {
            notifier_list_notify(&job->finalize_completed_notifiers, job);
        }
    }
    job_txn_del_job_locked(job);
    job_conclude_locked(job);
}

static int job_prepare_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    if (job->ret == 0 && job->driver->prepare) {
        int ret;
        {
            JobUnlockGuard unlocked;
            ret = job->driver->prepare(job);
        }
        job->ret = ret;
        job_update_rc_locked(job);
    }
    return job->ret;
}

static void job_completed_txn_abort_locked(Job *job);

static void job_do_finalize_locked(Job *job)
{
    Job *failed = NULL;

    ASSERT_JOB_LOCKED();
    assert(job->txn);
    job_txn_apply_locked(job, [&failed](Job *member) {
        int ret = job_prepare_locked(member);
        if (ret) {
            failed = member;
        }
        return ret;
    });
    if (failed) {
        /*
         * The abort starts from the member that failed: the member it
         * starts from keeps its own cancel state, and a job whose prepare
         * succeeded must not commit while the others abort.
         */
        job_completed_txn_abort_locked(failed);
    } else {
        job_txn_apply_locked(job, [](Job *member) {
            job_finalize_single_locked(member);
            return 0;
        });
    }
}

/* ---- Completion ---- */

static void job_cancel_async_locked(Job *job, bool force);
static void job_completed_locked(Job *job);

static void job_completed_txn_abort_locked(Job *job)
{
    JobTxn *txn = job->txn;
    Job *other;

    ASSERT_JOB_LOCKED();
    if (txn->aborting) {
        /* The job that started the abort handles every member. */
        return;
    }
    txn->aborting = true;
    job_txn_ref_locked(txn);
    job_ref_locked(job);

    /* job itself keeps its own cancel state; the others stop as fast as they can. */
    YLIST_FOREACH (other, &txn->jobs, txn_list) {
        if (other != job) {
            job_cancel_async_locked(other, true);
        }
    }
    while (!YLIST_EMPTY(&txn->jobs)) {
        other = YLIST_FIRST(&txn->jobs);
        if (!job_is_completed_locked(other)) {
            assert(job_cancel_requested_locked(other));
            if (job_started_locked(other)) {
                job_finish_sync_locked(other, NULL, NULL);
            } else {
                /*
                 * No coroutine will ever complete a member that never
                 * started, so waiting for it would never end: complete it
                 * here, as a cancel does for such a job.
                 */
                job_completed_locked(other);
            }
        }
        job_finalize_single_locked(other);
    }

    job_unref_locked(job);
    job_txn_unref_locked(txn);
}

static void job_completed_txn_success_locked(Job *job)
{
    JobTxn *txn = job->txn;
    Job *other;

    ASSERT_JOB_LOCKED();
    job_state_transition_locked(job, JOB_STATUS_WAITING);

    /* The last member to complete carries on. */
    YLIST_FOREACH (other, &txn->jobs, txn_list) {
        if (!job_is_completed_locked(other)) {
            return;
        }
        assert(other->ret == 0);
    }

    job_txn_apply_locked(job, [](Job *member) {
        job_state_transition_locked(member, JOB_STATUS_PENDING);
        if (!member->auto_finalize) {
            notifier_list_notify(&member->pending_notifiers, member);
        }
        return 0;
    });

    bool auto_finalize = true;
    YLIST_FOREACH (other, &txn->jobs, txn_list) {
        auto_finalize &= other->auto_finalize;
    }
    if (auto_finalize) {
        job_do_finalize_locked(job);
    }
}

static void job_completed_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    assert(job->txn && !job_is_completed_locked(job));

    job_update_rc_locked(job);
    trace_job_completed(job, job->ret);
    if (job->ret) {
        job_completed_txn_abort_locked(job);
    } else {
        job_completed_txn_success_locked(job);
    }
}

/* Completion in the main loop, once the coroutine has ended. */
static void job_exit(void *opaque)
{
    Job *job = (Job *)opaque;
    JobLockGuard guard;

    job_ref_locked(job);
    /*
     * Not quite true, as completion is still to come; but completion may
     * wait for other jobs, and they must be able to tell this one is idle.
     */
    job->busy = false;
    notifier_list_notify(&job->idle_notifiers, job);
    job_completed_locked(job);
    job_unref_locked(job);
}

/* ---- Entering and yielding ---- */

void job_enter_cond_locked(Job *job, bool (*fn)(Job *job))
{
    ASSERT_JOB_LOCKED();
    if (!job_started_locked(job) || job->deferred_to_main_loop || job->busy) {
        return;
    }
    if (fn && !fn(job)) {
        return;
    }

    timer_del(&job->sleep_timer);
    job->busy = true;
    Coroutine *co = job->coroutine;
    JobUnlockGuard unlocked;
    aio_co_wake(co);
}

void job_enter(Job *job)
{
    JobLockGuard guard;
    job_enter_cond_locked(job, NULL);
}

void job_sleep_timer_cb(void *opaque)
{
    job_enter((Job *)opaque);
}

/* ns: an absolute realtime-clock time to be woken at, or -1 for none. */
static void job_do_yield_locked(Job *job, int64_t ns)
{
    ASSERT_JOB_LOCKED();
    if (ns != -1) {
        timer_mod(&job->sleep_timer, ns);
    }
    job->busy = false;
    notifier_list_notify(&job->idle_notifiers, job);
    job_unlock();
    yova_coroutine_yield();
    job_lock();

    /* The job may have been moved to another context while it slept. */
    AioContext *next_ctx = job->aio_context;
    while (yova_get_current_aio_context() != next_ctx) {
        job_unlock();
        aio_co_reschedule_self(next_ctx);
        job_lock();
        next_ctx = job->aio_context;
    }
    /* Set by whoever entered the job. */
    assert(job->busy);
}

static void job_pause_point_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    assert(job_started_locked(job));

    if (!job_should_pause_locked(job) || job_is_cancelled_locked(job)) {
        return;
    }
    if (job->driver->pause) {
        JobUnlockGuard unlocked;
        job->driver->pause(job);
    }

    if (job_should_pause_locked(job) && !job_is_cancelled_locked(job)) {
        JobStatus status = job->status;
        job_state_transition_locked(job, status == JOB_STATUS_READY ? JOB_STATUS_STANDBY
                                                                    : JOB_STATUS_PAUSED);
        job->paused = true;
        do {
            job_do_yield_locked(job, -1);
        } while (job_should_pause_locked(job) && !job_is_cancelled_locked(job));
        job->paused = false;
        job_state_transition_locked(job, status);
    }

    if (job->driver->resume) {
        JobUnlockGuard unlocked;
        job->driver->resume(job);
    }
}

void job_pause_point(Job *job)
{
    JobLockGuard guard;
    job_pause_point_locked(job);
}

void job_yield(Job *job)
{
    JobLockGuard guard;

    assert(job->busy);
    if (job_is_cancelled_locked(job)) {
        return;
    }
    if (!job_should_pause_locked(job)) {
        job_do_yield_locked(job, -1);
    }
    job_pause_point_locked(job);
}

void job_sleep_ns(Job *job, int64_t ns)
{
    JobLockGuard guard;

    assert(job->busy);
    if (job_is_cancelled_locked(job)) {
        return;
    }
    if (!job_should_pause_locked(job)) {
        job_do_yield_locked(job, yova_clock_get_ns(YOVA_CLOCK_REALTIME) + ns);
    }
    job_pause_point_locked(job);
}

void job_transition_to_ready(Job *job)
{
    JobLockGuard guard;

    job_state_transition_locked(job, JOB_STATUS_READY);
    notifier_list_notify(&job->ready_notifiers, job);
}

/* ---- Pause and resume ---- */

void job_pause_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    job->pause_count++;
    if (!job->paused) {
        job_enter_cond_locked(job, NULL);
    }
}

void job_pause(Job *job)
{
    JobLockGuard guard;
    job_pause_locked(job);
}

/* A sleeping job is left to its timer. */
static bool job_timer_not_pending_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    return !timer_pending(&job->sleep_timer);
}

void job_resume_locked(Job *job)
{
    ASSERT_JOB_LOCKED();
    assert(job->pause_count > 0);
    job->pause_count--;
    if (job->pause_count) {
        return;
    }
    job_enter_cond_locked(job, job_timer_not_pending_locked);
}

void job_resume(Job *job)
{
    JobLockGuard guard;
    job_resume_locked(job);
}

void job_user_pause_locked(Job *job, Error **errp)
{
    ASSERT_JOB_LOCKED();
    if (job_apply_verb_locked(job, JOB_VERB_PAUSE, errp)) {
        return;
    }
    if (job->user_paused) {
        error_setg(errp, JOB_MSG_ALREADY_PAUSED);
        return;
    }
    job->user_paused = true;
    job_pause_locked(job);
}

void job_user_resume_locked(Job *job, Error **errp)
{
    ASSERT_JOB_LOCKED();
    assert(job);
    assert(yova_in_main_thread());
    if (!job->user_paused || job->pause_count <= 0) {
        error_setg(errp, JOB_MSG_NOT_PAUSED);
        return;
    }
    if (job_apply_verb_locked(job, JOB_VERB_RESUME, errp)) {
        return;
    }
    if (job->driver->user_resume) {
        JobUnlockGuard unlocked;
        job->driver->user_resume(job);
    }
    job->user_paused = false;
    job_resume_locked(job);
}

/* ---- Cancel ---- */

/* The caller enters the job (or completes it) so that it sees the request. */
static void job_cancel_async_locked(Job *job, bool force)
{
    ASSERT_JOB_LOCKED();
    assert(yova_in_main_thread());
    if (job->driver->cancel) {
        JobUnlockGuard unlocked;
        force = job->driver->cancel(job, force);
    } else {
        force = true;
    }
    /*
     * Only a forced cancel lets a job that never ran leave "created"
     * (through "aborting"); a soft one would reach "waiting" from there.
     */
    assert((force || job_started_locked(job)) &&
           "a job driver's cancel must force the cancel of a job that has not started");

    if (job->user_paused) {
        if (job->driver->user_resume) {
            JobUnlockGuard unlocked;
            job->driver->user_resume(job);
        }
        job->user_paused = false;
        assert(job->pause_count > 0);
        job->pause_count--;
    }

    /*
     * A soft request after the coroutine has ended is ignored, and a soft
     * request never clears an earlier forced one.
     */
    if (force || !job->deferred_to_main_loop) {
        job->cancelled = true;
        job->force_cancel |= force;
    }
}

void job_cancel_locked(Job *job, bool force)
{
    ASSERT_JOB_LOCKED();
    assert(yova_in_main_thread());
    if (job->status == JOB_STATUS_CONCLUDED) {
        job_do_dismiss_locked(job);
        return;
    }
    job_cancel_async_locked(job, force);
    if (!job_started_locked(job)) {
        job_completed_locked(job);
    } else if (job->deferred_to_main_loop) {
        /* Soft requests are no-ops here, so only a forced one is left to act on. */
        if (job_is_cancelled_locked(job)) {
            job_completed_txn_abort_locked(job);
        }
    } else {
        job_enter_cond_locked(job, NULL);
    }
}

void job_user_cancel_locked(Job *job, bool force, Error **errp)
{
    ASSERT_JOB_LOCKED();
    if (job_apply_verb_locked(job, JOB_VERB_CANCEL, errp)) {
        return;
    }
    job_cancel_locked(job, force);
}

void job_force_cancel_err_locked(Job *job, Error **errp)
{
    ASSERT_JOB_LOCKED();
    (void)errp;
    job_cancel_locked(job, true);
}

void job_cancel_err_locked(Job *job, Error **errp)
{
    ASSERT_JOB_LOCKED();
    (void)errp;
    job_cancel_locked(job, false);
}

/* ---- Complete, finalize, dismiss ---- */

void job_complete_locked(Job *job, Error **errp)
{
    ASSERT_JOB_LOCKED();
    /* Internal jobs are not reachable through the user's verbs. */
    assert(job->id);
    assert(yova_in_main_thread());
    if (job_apply_verb_locked(job, JOB_VERB_COMPLETE, errp)) {
        return;
    }
    if (job_cancel_requested_locked(job) || !job->driver->complete) {
        error_setg(errp, JOB_MSG_CANNOT_COMPLETE, job->id);
        return;
    }
    JobUnlockGuard unlocked;
    job->driver->complete(job, errp);
}

void job_finalize_locked(Job *job, Error **errp)
{
    ASSERT_JOB_LOCKED();
    assert(job && job->id);
    if (job_apply_verb_locked(job, JOB_VERB_FINALIZE, errp)) {
        return;
    }
    job_do_finalize_locked(job);
}

void job_dismiss_locked(Job **jobptr, Error **errp)
{
    Job *job = *jobptr;

    ASSERT_JOB_LOCKED();
    assert(job->id);
    if (job_apply_verb_locked(job, JOB_VERB_DISMISS, errp)) {
        return;
    }
    job_do_dismiss_locked(job);
    *jobptr = NULL;
}

/* ---- Synchronous helpers ---- */

int job_finish_sync_locked(Job *job, void (*finish)(Job *job, Error **errp), Error **errp)
{
    Error *local_err = NULL;
    int ret;

    ASSERT_JOB_LOCKED();
    assert(yova_in_main_thread());
    job_ref_locked(job);
    if (finish) {
        finish(job, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        job_unref_locked(job);
        return -EBUSY;
    }

    {
        /* aio_context changes only in this thread, so reading it unlocked is safe. */
        AioContext *ctx = job->aio_context;
        JobUnlockGuard unlocked;
        AIO_WAIT_WHILE(ctx, (job_enter(job), !job_is_completed(job)));
    }

    ret = (job_is_cancelled_locked(job) && job->ret == 0) ? -ECANCELED : job->ret;
    job_unref_locked(job);
    return ret;
}

int job_cancel_sync_locked(Job *job, bool force)
{
    ASSERT_JOB_LOCKED();
    return job_finish_sync_locked(
        job, force ? job_force_cancel_err_locked : job_cancel_err_locked, NULL);
}

int job_cancel_sync(Job *job, bool force)
{
    JobLockGuard guard;
    return job_cancel_sync_locked(job, force);
}

void job_cancel_sync_all(void)
{
    Job *job;
    JobLockGuard guard;

    while ((job = job_next_locked(NULL))) {
        job_cancel_sync_locked(job, true);
    }
}

int job_complete_sync_locked(Job *job, Error **errp)
{
    ASSERT_JOB_LOCKED();
    return job_finish_sync_locked(job, job_complete_locked, errp);
}

void job_set_aio_context(Job *job, AioContext *ctx)
{
    assert(yova_in_main_thread());
    JobLockGuard guard;
    /* The coroutine must not be running while its context changes. */
    assert(job->paused || job_is_completed_locked(job));
    job->aio_context = ctx;
}
