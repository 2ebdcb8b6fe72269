/*
 * Block jobs: jobs that work on block nodes (commit, stream, mirror,
 * backup). A block job holds its nodes through edges of its own child
 * class, which block every other operation on them and pause the job
 * while a node is drained; it has a speed limit, an error policy with an
 * I/O status, a query record and the block-job events. A kind of block job
 * extends BlockJob and plugs in through a BlockJobDriver.
 *
 * Locking: job_mutex (block/jobs/job.h) guards iostatus and speed; the limiter has
 * its own mutex; nodes and blocker change only in the main thread. The
 * _locked functions want job_mutex held; driver slots are called with it
 * released.
 *
 * Threads: creation, the node list, speed, change, query and the child
 * class's callbacks run in the main thread; the rate-limit and error-policy
 * calls run in the job coroutine, which may be in an I/O thread.
 */
#ifndef BLOCKJOB_H
#define BLOCKJOB_H

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

#include "block/graph/block.h"
#include "block/jobs/job.h"
#include "util/async/ratelimit.h"
#include "util/error.h"
#include "util/notify.h"
#include "yapi/yapi-types-block-core.h"

typedef struct BlockJobDriver BlockJobDriver;

/* The limiter's slice, in ns. */
#define BLOCK_JOB_SLICE_TIME 100000000ULL

typedef struct BlockJob {
    Job job; /* first: a BlockJob pointer is a Job pointer */
    /* "ok" until the stop policy fires; then "nospace" or "failed". */
    BlockDeviceIoStatus iostatus;
    int64_t speed; /* bytes per second; 0: unlimited */
    RateLimit limit;
    /* What a blocked operation on a held node reports. */
    Error *blocker;

    /* Hooked into the job's notifier lists at creation. */
    Notifier finalize_cancelled_notifier;
    Notifier finalize_completed_notifier;
    Notifier pending_notifier;
    Notifier ready_notifier;
    Notifier idle_notifier;

    /* The job's edges (BdrvChild *) to the nodes it holds, newest first. */
    GSList *nodes;
} BlockJob;

/* An empty slot means "not supported". */
struct BlockJobDriver {
    /*
     * free must be block_job_free and user_resume block_job_user_resume;
     * job_type is commit, stream, mirror or backup.
     */
    JobDriver job_driver;
    /*
     * Asked while a node of the job is drained and the job is busy: true
     * while the job still has I/O in flight. Without it a busy job is busy.
     */
    bool (*drained_poll)(BlockJob *job);
    /* Filled by no driver and called by nothing. */
    void (*reserved)(BlockJob *job);
    /* After every accepted speed change. */
    void (*set_speed)(BlockJob *job, int64_t speed);
    /* The change verb. */
    void (*change)(BlockJob *job, BlockJobChangeOptions *opts, Error **errp);
    /* Adds the job type's branch to a query result. */
    void (*query)(BlockJob *job, BlockJobInfo *info);
};

/* The child class of a block job's edges; opaque is the job. */
extern const BdrvChildClass child_job;

/*
 * Main thread. A new block job (of the driver's instance size) holding bs
 * through an edge "main node" with the given masks, at the given speed, in
 * bs's context. Without job_id and without JOB_FLAG_INTERNAL the ID is the
 * name of bs's first named parent. Null with errp set, leaving nothing
 * behind (no job, edge or blocker).
 */
void *block_job_create(const char *job_id, const BlockJobDriver *driver, JobTxn *txn,
                       BlockDriverState *bs, uint64_t perm, uint64_t shared_perm, int64_t speed,
                       int flags, BlockCompletionFunc *cb, void *opaque, Error **errp);

/*
 * Main thread, graph write lock held: holds bs (a new reference) through a
 * new edge of the job, which blocks every operation on bs. 0, or -EPERM
 * with errp set when the permissions conflict.
 */
int block_job_add_bdrv(BlockJob *job, const char *name, BlockDriverState *bs, uint64_t perm,
                       uint64_t shared_perm, Error **errp);
/* Main thread, outside the graph lock: releases every node the job holds. */
void block_job_remove_all_bdrv(BlockJob *job);
bool block_job_has_bdrv(BlockJob *job, BlockDriverState *bs);

/* The free slot of every block job driver. */
void block_job_free(Job *job);
/* The user_resume slot of every block job driver: the I/O status goes back to "ok". */
void block_job_user_resume(Job *job);

/* ---- The job list, block jobs only (main thread) ---- */

/* The block job after job in the job list, or the first for null. */
BlockJob *block_job_next_locked(BlockJob *job);
/* The block job with that ID, or null (also for a job that is no block job). */
BlockJob *block_job_get_locked(const char *id);
BlockJob *block_job_get(const char *id);

bool block_job_is_internal(BlockJob *job);
const BlockJobDriver *block_job_driver(BlockJob *job);
AioContext *block_job_get_aio_context(BlockJob *job);

/* ---- Verbs and queries (main thread, job_mutex held) ---- */

/* The set-speed verb; a negative speed is refused and keeps the old one. */
bool block_job_set_speed_locked(BlockJob *job, int64_t speed, Error **errp);
void block_job_change_locked(BlockJob *job, BlockJobChangeOptions *opts, Error **errp);
/* A new query record (yapi_free_BlockJobInfo), or null for an internal job. */
BlockJobInfo *block_job_query_locked(BlockJob *job, Error **errp);
/* Back to "ok"; a status other than "ok" belongs to a job the user paused. */
void block_job_iostatus_reset_locked(BlockJob *job);

/* ---- In the job coroutine ---- */

/* Counts n bytes against the speed limit. */
void block_job_ratelimit_processed_bytes(BlockJob *job, uint64_t n);
/* Sleeps as long as the limit asks (at least one pause point). */
void block_job_ratelimit_sleep(BlockJob *job);

/*
 * The action the policy on_err gives for the errno error (positive) of a
 * read or a write; sends BLOCK_JOB_ERROR for a job with an ID, and for
 * "stop" pauses the job as the user would and sets its I/O status.
 */
BlockErrorAction block_job_error_action(BlockJob *job, BlockdevOnError on_err, bool is_read,
                                        int error);

#endif
