/*
 * Jobs: long operations (block copies, commits, image creation and
 * amendment) run as coroutines under one status machine, grouped into
 * transactions that finalize or abort together. A job kind plugs in through
 * a JobDriver table; its own state extends Job, which starts the job's
 * zero-filled allocation of the driver's instance_size bytes.
 *
 * Locking: one global mutex, job_mutex, guards every Job and JobTxn field
 * except `progress` (its own mutex) and the driver's state. Functions whose
 * names end in _locked must be called with it held (they assert so); their
 * unsuffixed twins take it themselves. Driver operations and the completion
 * callback are always called with it released, so they may take it; the
 * notifier lists run with it held.
 *
 * Threads: the job coroutine runs in the job's aio_context (an I/O thread's
 * context or the main one); user verbs, completion (the bottom half
 * "job_exit" in the main context), finalization and the synchronous helpers
 * run in the main thread. aio_context changes only while the job is paused
 * or completed; the coroutine follows the change after its next yield.
 */
#ifndef JOB_H
#define JOB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/async/aio.h"
#include "util/async/timer.h"
#include "util/error.h"
#include "util/notify.h"
#include "util/progress-meter.h"
#include "util/queue.h"
#include "yapi/yapi-types-job.h"

typedef struct Coroutine Coroutine;
typedef struct JobDriver JobDriver;
typedef struct JobTxn JobTxn;

typedef struct Job {
    char *id; /* null for internal jobs */
    const JobDriver *driver;
    Coroutine *coroutine; /* null until job_start: "started" means non-null */
    bool auto_finalize;
    bool auto_dismiss;
    BlockCompletionFunc *completion_cb; /* called once at finalization; may be null */
    void *completion_opaque;
    ProgressMeter progress;
    /* Written only from the main thread with job_mutex held. */
    AioContext *aio_context;
    int refcount;
    JobStatus status;
    /* Realtime clock, ns scale, on the main context's timer list. */
    YOVATimer sleep_timer;
    int pause_count; /* the job must pause while it is above 0 */
    bool busy;       /* false while the coroutine has yielded and may be entered */
    bool paused;     /* from creation until job_start, and inside a pause point */
    bool user_paused;
    bool cancelled;
    bool force_cancel; /* never set without cancelled */
    bool deferred_to_main_loop;
    int ret; /* final once the job is "concluded" */
    Error *error;

    /* Called with the job as data and job_mutex held. */
    NotifierList finalize_cancelled_notifiers;
    NotifierList finalize_completed_notifiers;
    NotifierList pending_notifiers; /* only without auto_finalize */
    NotifierList ready_notifiers;
    NotifierList idle_notifiers; /* whenever the coroutine yields or ends */

    YLIST_ENTRY(Job) job_list;
    JobTxn *txn; /* every job is in exactly one until it concludes */
    YLIST_ENTRY(Job) txn_list;
} Job;

struct JobTxn {
    bool aborting;
    YLIST_HEAD(, Job) jobs;
    int refcount; /* each member holds one */
};

/* An empty slot means "not supported". */
struct JobDriver {
    size_t instance_size;
    JobType job_type;
    /* The job body, in the coroutine; its result becomes ret. */
    int (*run)(Job *job, Error **errp);
    /* In the coroutine, before the job pauses at a pause point, and after it. */
    void (*pause)(Job *job);
    void (*resume)(Job *job);
    /* Main thread: the user resumes, or a cancel lifts a user pause. */
    void (*user_resume)(Job *job);
    void (*complete)(Job *job, Error **errp);
    /* First finalization phase; non-zero fails the whole transaction. */
    int (*prepare)(Job *job);
    void (*commit)(Job *job);
    void (*abort)(Job *job);
    void (*clean)(Job *job);
    /*
     * Whether the cancel is to be forced; without the slot every cancel is.
     * Must return true for a job that has not started.
     */
    bool (*cancel)(Job *job, bool force);
    /* When the last reference goes, before the job memory is freed. */
    void (*free)(Job *job);
    /*
     * Called by the block I/O path on a job that parked itself on a node,
     * each time that node's copy-on-read count falls; the job core never
     * calls it.
     */
    void (*reschedule)(Job *job);
};

enum {
    JOB_FLAG_INTERNAL = 1,        /* no ID, invisible to users */
    JOB_FLAG_MANUAL_FINALIZE = 2, /* clears auto_finalize */
    JOB_FLAG_MANUAL_DISMISS = 4,  /* clears auto_dismiss */
};

/* [current status][new status]: whether the transition is allowed. */
extern const bool JobSTT[JOB_STATUS__MAX][JOB_STATUS__MAX];
/* [verb][status]: whether the verb is accepted in that status. */
extern const bool JobVerbTable[JOB_VERB__MAX][JOB_STATUS__MAX];

/* ---- Lock and list ---- */

void job_lock(void);
void job_unlock(void);
/* Whether the calling thread holds job_mutex (for assertions). */
bool job_mutex_held(void);

/* Holds job_mutex for the rest of the scope. */
class JobLockGuard {
public:
    JobLockGuard() { job_lock(); }
    ~JobLockGuard() { job_unlock(); }
    JobLockGuard(const JobLockGuard &) = delete;
    JobLockGuard &operator=(const JobLockGuard &) = delete;
};

/* The job after `job` in the global list (newest first), or the first for null. */
Job *job_next_locked(Job *job);
Job *job_next(Job *job);
Job *job_get_locked(const char *id);
void job_ref_locked(Job *job);
/* Main thread only; the last reference frees the job. */
void job_unref_locked(Job *job);

/* ---- Transactions ---- */

JobTxn *job_txn_new(void);
/* Null is accepted; member jobs are not touched. */
void job_txn_unref_locked(JobTxn *txn);
void job_txn_unref(JobTxn *txn);

/* ---- Creation and start ---- */

/*
 * A new job in "created" (paused, pause_count 1) on the global list and in
 * txn (a transaction of its own when null), or null with errp set; nothing
 * is allocated on failure. ctx is the context the coroutine will run in.
 */
void *job_create(const char *job_id, const JobDriver *driver, JobTxn *txn, AioContext *ctx,
                 int flags, BlockCompletionFunc *cb, void *opaque, Error **errp);
/* Main thread: creates the coroutine, moves to "running" and enters it. */
void job_start(Job *job);
/* For a job that failed after creation but before job_start: dismisses and frees it. */
void job_early_fail(Job *job);

/* ---- Queries ---- */

bool job_is_internal(Job *job);
JobType job_type(const Job *job);
const char *job_type_str(const Job *job);
/* True only for a forced cancel. */
bool job_is_cancelled_locked(Job *job);
bool job_is_cancelled(Job *job);
/* A cancel was requested, soft or forced. */
bool job_cancel_requested(Job *job);
bool job_is_paused(Job *job);
/* "ready" and "standby". */
bool job_is_ready_locked(Job *job);
bool job_is_ready(Job *job);
/* "waiting", "pending", "aborting", "concluded" and "null". */
bool job_is_completed_locked(Job *job);
bool job_is_completed(Job *job);
bool job_user_paused_locked(Job *job);

/* ---- Progress (the meter has its own lock) ---- */

void job_progress_update(Job *job, uint64_t done);
void job_progress_set_remaining(Job *job, uint64_t remaining);
void job_progress_increase_remaining(Job *job, uint64_t delta);

/* ---- Inside the job coroutine ---- */

void job_pause_point(Job *job);
/* Waits until entered (unless pausing or force-cancelled), then a pause point. */
void job_yield(Job *job);
/*
 * Sleeps ns on the realtime clock, or until entered earlier (a pause
 * request, a cancel, a speed increase; never a resume), then a pause point.
 */
void job_sleep_ns(Job *job, int64_t ns);
/* Moves to "ready" and runs ready_notifiers. */
void job_transition_to_ready(Job *job);

/* ---- Entering ---- */

/*
 * Wakes the coroutine in its context unless the job is not started, is
 * deferred to the main loop, is busy, or fn (when given) returns false.
 */
void job_enter_cond_locked(Job *job, bool (*fn)(Job *job));
void job_enter(Job *job);
void job_sleep_timer_cb(void *opaque);

/* ---- Verbs (main thread) ---- */

/* 0 when the verb is accepted in the job's status, else -EPERM with errp set. */
int job_apply_verb_locked(Job *job, JobVerb verb, Error **errp);

void job_pause_locked(Job *job);
void job_pause(Job *job);
void job_resume_locked(Job *job);
void job_resume(Job *job);
void job_user_pause_locked(Job *job, Error **errp);
void job_user_resume_locked(Job *job, Error **errp);

void job_user_cancel_locked(Job *job, bool force, Error **errp);
void job_cancel_locked(Job *job, bool force);
/* job_cancel_locked with force true and false, as finish operations. */
void job_force_cancel_err_locked(Job *job, Error **errp);
void job_cancel_err_locked(Job *job, Error **errp);
void job_complete_locked(Job *job, Error **errp);
void job_finalize_locked(Job *job, Error **errp);
/* Clears *jobptr on success. */
void job_dismiss_locked(Job **jobptr, Error **errp);

/* ---- Synchronous helpers (main thread) ---- */

/*
 * Calls finish (when given), then polls until the job is completed. -EBUSY
 * when finish failed; -ECANCELED for a force-cancelled job whose ret is 0;
 * else the job's ret.
 */
int job_finish_sync_locked(Job *job, void (*finish)(Job *job, Error **errp), Error **errp);
int job_cancel_sync_locked(Job *job, bool force);
int job_cancel_sync(Job *job, bool force);
/* Force-cancels and waits for every job until the global list is empty. */
void job_cancel_sync_all(void);
int job_complete_sync_locked(Job *job, Error **errp);

/* Main thread: the job must be paused or completed. */
void job_set_aio_context(Job *job, AioContext *ctx);

#endif
