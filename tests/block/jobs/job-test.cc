/*
 * The job core on the main thread, driven by the scripted test job: the
 * status and verb tables, creation, lifecycles with pauses, sleeps, cancels
 * and completion, transactions, the synchronous helpers, the status events
 * and trace lines, and the programming errors that stop the program.
 *
 * Jobs here run in the main context, where entering a job runs it until it
 * yields before the call returns; only completion (a bottom half) and the
 * sleep timer wait for the main context to be polled.
 */
#include "block/jobs/job.h"

#include <errno.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "block/jobs/job-internal.h"
#include "block/jobs/job-messages.h"
#include "tests/support/alloc-peak.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/main-loop.h"
#include "tests/support/test-clock.h"
#include "tests/support/test-job.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"

namespace job_test {

namespace {

using S = JobStatus;

/* The transitions the status machine allows, written out as a list. */
const std::map<JobStatus, std::set<JobStatus>> ALLOWED_TRANSITIONS = {
    {JOB_STATUS_UNDEFINED, {JOB_STATUS_CREATED}},
    {JOB_STATUS_CREATED, {JOB_STATUS_RUNNING, JOB_STATUS_ABORTING, JOB_STATUS_NULL}},
    {JOB_STATUS_RUNNING,
     {JOB_STATUS_PAUSED, JOB_STATUS_READY, JOB_STATUS_WAITING, JOB_STATUS_ABORTING}},
    {JOB_STATUS_PAUSED, {JOB_STATUS_RUNNING}},
    {JOB_STATUS_READY, {JOB_STATUS_STANDBY, JOB_STATUS_WAITING, JOB_STATUS_ABORTING}},
    {JOB_STATUS_STANDBY, {JOB_STATUS_READY}},
    {JOB_STATUS_WAITING, {JOB_STATUS_PENDING, JOB_STATUS_ABORTING}},
    {JOB_STATUS_PENDING, {JOB_STATUS_ABORTING, JOB_STATUS_CONCLUDED}},
    {JOB_STATUS_ABORTING, {JOB_STATUS_ABORTING, JOB_STATUS_CONCLUDED}},
    {JOB_STATUS_CONCLUDED, {JOB_STATUS_NULL}},
    {JOB_STATUS_NULL, {}},
};

// Pause, resume, set-speed and change share this set. It has to be defined above ACCEPTED_VERBS:
// objects in one source file are initialised in order of definition, and the map copies LIVE while
// it is being built.
const std::set<JobStatus> LIVE = {JOB_STATUS_CREATED, JOB_STATUS_RUNNING, JOB_STATUS_PAUSED,
                                  JOB_STATUS_READY, JOB_STATUS_STANDBY};

/* The statuses in which each verb is accepted, written out as a list. */
const std::map<JobVerb, std::set<JobStatus>> ACCEPTED_VERBS = {
    {JOB_VERB_CANCEL,
     {JOB_STATUS_CREATED, JOB_STATUS_RUNNING, JOB_STATUS_PAUSED, JOB_STATUS_READY,
      JOB_STATUS_STANDBY, JOB_STATUS_WAITING, JOB_STATUS_PENDING}},
    {JOB_VERB_PAUSE, LIVE},
    {JOB_VERB_RESUME, LIVE},
    {JOB_VERB_SET_SPEED, LIVE},
    {JOB_VERB_COMPLETE, {JOB_STATUS_READY, JOB_STATUS_STANDBY}},
    {JOB_VERB_DISMISS, {JOB_STATUS_CONCLUDED}},
    {JOB_VERB_FINALIZE, {JOB_STATUS_PENDING}},
    {JOB_VERB_CHANGE, LIVE},
};

const char *status_name(JobStatus s)
{
    return test_job_status_name(s);
}

const char *verb_name(JobVerb v)
{
    return yapi_enum_lookup(&JobVerb_lookup, v);
}

/* Sets a job's status behind the status machine's back, for the table tests. */
void force_status(Job *job, JobStatus s)
{
    // Takes job_mutex itself, so a caller must not hold it: a second lock by the same thread stops
    // the program. That is why the table tests call this before they open their own guard.
    JobLockGuard guard;
    job->status = s;
}

// Fills the job core's own format string, so a comparison with it checks which job, status and
// verb a refusal names, not the wording.
std::string expected_verb_error(const char *id, JobStatus s, JobVerb v)
{
    // The returned string is built from the buffer before g_autofree releases it at the end of the
    // scope.
    g_autofree char *text =
        g_strdup_printf(JOB_MSG_VERB_REFUSED, id, status_name(s), verb_name(v));
    return text;
}

// Fixture behind all the suites here, which are aliases of it. Scripts are locals of the test body
// and write to the log through a pointer, so a test has to end its jobs before it returns; the
// fixture's own members outlive the body.
class JobTest : public testing::Test {
protected:
    void SetUp() override { test_main_loop_init(); }

    void TearDown() override
    {
        // Completions still queued are run first, so that a job that was about to finish by itself
        // is not reported as left behind.
        run_bottom_halves();
        if (job_next(nullptr)) {
            // A non-fatal failure, so the cancel below still runs. It empties the global job list,
            // which later tests compare against exact contents.
            ADD_FAILURE() << "jobs left behind";
            job_cancel_sync_all();
        }
    }

    /* Runs what the main context has to do now (job completion among it). */
    static void run_bottom_halves()
    {
        // A non-blocking poll reports whether it made progress, so the loop also runs work queued
        // by earlier rounds and ends once nothing is due. A sleep whose deadline lies ahead does
        // not hold it up.
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }

    /* A job in the main context, named after its script. */
    static Job *create(TestJobScript &s, JobTxn *txn = nullptr, int flags = 0)
    {
        // An internal job may not have an id; creation refuses the combination. Its script still
        // has a name, which is what its log lines carry.
        const char *id = (flags & JOB_FLAG_INTERNAL) ? nullptr : s.name.c_str();
        return test_job_create(id, &s, txn, yova_get_aio_context(), flags, &error_abort);
    }

    // On return the job has already run up to its first yield: the log holds its "run" line, and a
    // script with ready_at_start has taken it to ready. Many tests empty the log right afterwards
    // for that reason.
    static Job *create_started(TestJobScript &s, JobTxn *txn = nullptr, int flags = 0)
    {
        Job *job = create(s, txn, flags);
        job_start(job);
        return job;
    }

    /* Jobs created in this order in a transaction of their own, started unless asked not to. */
    static std::vector<Job *> create_txn(std::initializer_list<TestJobScript *> scripts,
                                         int flags = 0, bool start = true)
    {
        JobTxn *txn = job_txn_new();
        std::vector<Job *> jobs;
        // With start set, each job is started before the next one is created, so the log shows
        // "a:run" before "b:run". Transaction steps go through the members newest first, so there
        // b comes before a.
        for (TestJobScript *s : scripts) {
            jobs.push_back(start ? create_started(*s, txn, flags) : create(*s, txn, flags));
        }
        // Gives up the reference from job_txn_new only once every member has joined. From here on
        // the members keep the transaction alive.
        job_txn_unref(txn);
        return jobs;
    }

    /* Lets the job's run body return ret and the main loop complete it. */
    static void finish(Job *job, int ret, const char *error = nullptr)
    {
        // Only makes the run body return; the completion that follows is a bottom half and needs
        // the poll. A job that is finalized and dismissed automatically is freed by the time this
        // returns, so callers then look at the script, not at the job.
        test_job_finish(job, ret, error);
        run_bottom_halves();
    }

    // Driver slot calls in order, as "name:slot" lines. The tests use take() both to compare the
    // lines so far and to drop them, so each check covers just what happened since the last one.
    TestJobLog log;
    // Status events of all jobs together. take() gives "id:status" lines and empties the log,
    // while of() gives the statuses of one id without the prefix.
    JobEventLog events;
};

/* ---- Tables ---- */

using JobTables = JobTest;

// Compares the real table with the list above in both directions, so an extra permission fails as
// well as a missing one. For example, waiting is not in the set for created, so that cell must be
// 0. at() throws for a status that has no row in the list.
TEST_F(JobTables, every_cell_of_the_transition_table)
{
    for (int s0 = 0; s0 < JOB_STATUS__MAX; s0++) {
        for (int s1 = 0; s1 < JOB_STATUS__MAX; s1++) {
            bool expected = ALLOWED_TRANSITIONS.at((S)s0).count((S)s1);
            EXPECT_EQ(JobSTT[s0][s1], expected)
                << status_name((S)s0) << "->" << status_name((S)s1);
        }
    }
}

// Makes each allowed transition on a visible and an internal job, starting from a forced status.
// Only the visible job may announce it, and only if the status really changes.
TEST_F(JobTables, allowed_transitions_set_the_status_and_announce_real_changes)
{
    TestJobScript a(&log, "a"), internal(&log, "internal");
    Job *job = create(a);
    Job *hidden = create(internal, nullptr, JOB_FLAG_INTERNAL);
    // One line for two created jobs, as the internal one is silent. Taking it also leaves the
    // event log empty for the first round of the loop.
    EXPECT_EQ(events.take(), TestJobLines({"a:created"}));

    for (const auto &[s0, targets] : ALLOWED_TRANSITIONS) {
        for (JobStatus s1 : targets) {
            for (Job *j : {job, hidden}) {
                // Has to come before the guard below, because force_status locks job_mutex on its
                // own.
                force_status(j, s0);
                JobLockGuard guard;
                job_state_transition_locked(j, s1);
                EXPECT_EQ(j->status, s1);
            }
            TestJobLines expected;
            // Aborting to aborting is the one listed pair with equal ends: it is allowed but must
            // give no event. Running to paused, by contrast, must give exactly "a:paused", with
            // nothing for the hidden job.
            if (s1 != s0) {
                expected.push_back(std::string("a:") + status_name(s1));
            }
            EXPECT_EQ(events.take(), expected) << status_name(s0) << "->" << status_name(s1);
        }
    }
    // The loop leaves both jobs in whatever status came last. job_early_fail takes a job from
    // created to null, so created is restored first; null, for one, has no way out.
    force_status(job, JOB_STATUS_CREATED);
    force_status(hidden, JOB_STATUS_CREATED);
    job_early_fail(job);
    job_early_fail(hidden);
}

// Tries each verb in each forced status and checks the table cell, the return value, the error
// text and that the status stays put. Applying a verb is only a permission check, so even an
// accepted one changes nothing.
TEST_F(JobTables, every_cell_of_the_verb_table_and_refusals_change_nothing)
{
    TestJobScript a(&log, "a");
    Job *job = create(a);
    // Drops the "created" event, so that the empty event log expected after the loops speaks for
    // the verbs alone.
    events.take();

    for (int v = 0; v < JOB_VERB__MAX; v++) {
        for (int s = 0; s < JOB_STATUS__MAX; s++) {
            bool accepted = ACCEPTED_VERBS.at((JobVerb)v).count((S)s);
            EXPECT_EQ(JobVerbTable[v][s], accepted)
                << verb_name((JobVerb)v) << " in " << status_name((S)s);
            force_status(job, (S)s);
            Error *err = nullptr;
            int ret;
            {
                JobLockGuard guard;
                ret = job_apply_verb_locked(job, (JobVerb)v, &err);
                EXPECT_EQ(job->status, (S)s);
            }
            // Both outcomes are checked in full: an accepted verb gives 0 and no error, a refused
            // one gives -EPERM and a message naming the job, the status and the verb.
            EXPECT_EQ(ret, accepted ? 0 : -EPERM);
            EXPECT_EQ(take_error(err),
                      accepted ? TEST_NO_ERROR : expected_verb_error("a", (S)s, (JobVerb)v));
        }
    }
    EXPECT_EQ(events.take(), TestJobLines{});
    EXPECT_EQ(log.take(), TestJobLines{});
    force_status(job, JOB_STATUS_CREATED);
    job_early_fail(job);
}

// Goes through the public operations instead of the bare verb check. Manual finalization holds the
// job in pending after its run, which gives a second status in which to try a verb.
TEST_F(JobTables, refused_user_verbs_report_status_and_verb)
{
    TestJobScript a(&log, "a");
    Job *job = create_started(a, nullptr, JOB_FLAG_MANUAL_FINALIZE);
    log.take();
    events.take();
    ErrorCatch e;

    {
        JobLockGuard guard;
        job_complete_locked(job, &e.err);
        EXPECT_EQ(e.text(), expected_verb_error("a", JOB_STATUS_RUNNING, JOB_VERB_COMPLETE));
        EXPECT_EQ(job->status, JOB_STATUS_RUNNING);
        e.clear();
        job_finalize_locked(job, &e.err);
        EXPECT_EQ(e.text(), expected_verb_error("a", JOB_STATUS_RUNNING, JOB_VERB_FINALIZE));
        e.clear();
    }
    finish(job, 0);
    events.take();
    {
        JobLockGuard guard;
        // Dismissal takes the address of the caller's pointer and clears it on success. A copy is
        // passed so that the check below can show that a refusal leaves it alone.
        Job *ptr = job;
        job_dismiss_locked(&ptr, &e.err);
        EXPECT_EQ(e.text(), expected_verb_error("a", JOB_STATUS_PENDING, JOB_VERB_DISMISS));
        EXPECT_EQ(ptr, job);
        EXPECT_EQ(job->status, JOB_STATUS_PENDING);
    }
    EXPECT_EQ(events.take(), TestJobLines{});
    EXPECT_EQ(log.take(), TestJobLines{});
    // A pending job under manual finalization does not end by itself. The forced cancel ends it,
    // and its result is -ECANCELED although the run returned 0.
    EXPECT_EQ(job_cancel_sync(job, true), -ECANCELED);
}

/* ---- Creation ---- */

using JobCreate = JobTest;

TEST_F(JobCreate, failures_give_their_message_and_allocate_nothing)
{
    /* A driver whose instance would show up in the allocation peak. */
    static constexpr size_t BIG = 1 << 20;
    // With a 1 MiB instance, a creation that allocated the job before checking its arguments would
    // push the peak to BIG or beyond. The run body is there to complete the driver; every creation
    // below fails before it could run.
    static const JobDriver big_driver = {
        .instance_size = BIG,
        .job_type = JOB_TYPE_AMEND,
        .run = [](Job *, Error **) { return 0; },
    };
    TestJobScript taken(&log, "taken");
    Job *existing = create(taken);

    // The cases cover an internal job with an id, malformed ids (leading digit, space, empty,
    // slash), an id in use, and a missing id. The last one shows that a flag other than the
    // internal one does not lift the need for an id.
    struct Case {
        const char *id;
        int flags;
        std::string message;
    } cases[] = {
        {"x", JOB_FLAG_INTERNAL, JOB_MSG_INTERNAL_WITH_ID},
        {"1abc", 0, "Invalid job ID '1abc'"},
        {"a b", 0, "Invalid job ID 'a b'"},
        {"", 0, "Invalid job ID ''"},
        {"a/b", 0, "Invalid job ID 'a/b'"},
        {"taken", 0, "Job ID 'taken' already in use"},
        {nullptr, 0, JOB_MSG_ID_REQUIRED},
        {nullptr, JOB_FLAG_MANUAL_DISMISS, JOB_MSG_ID_REQUIRED},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        void *job;
        int64_t peak;
        {
            // The meter lives only as long as this scope, so allocations made by the checks
            // further down are not counted.
            AllocationPeak meter;
            job = job_create(c.id, &big_driver, nullptr, yova_get_aio_context(), c.flags,
                             nullptr, nullptr, &err);
            // Where the platform gives no measurement the peak counts as 0, which meets the limit,
            // so the message and list checks still run there.
            peak = meter.available() ? meter.bytes() : 0;
        }
        EXPECT_EQ(job, nullptr) << (c.id ? c.id : "(null)");
        EXPECT_EQ(take_error(err), c.message);
        EXPECT_LT(peak, (int64_t)BIG) << (c.id ? c.id : "(null)");
        // Together these two checks show that the list holds the earlier job and nothing else, so
        // the failed creation left no entry.
        EXPECT_EQ(job_next(nullptr), existing);
        EXPECT_EQ(job_next(existing), nullptr);
    }
    job_early_fail(existing);
}

TEST_F(JobCreate, well_formed_ids_and_internal_jobs_are_accepted)
{
    TestJobScript a(&log, "a-1.b_2"), b(&log, "Z"), c(&log, "internal");
    Job *ja = create(a);
    Job *jb = create(b);
    Job *jc = create(c, nullptr, JOB_FLAG_INTERNAL);

    EXPECT_FALSE(job_is_internal(ja));
    EXPECT_TRUE(job_is_internal(jc));
    {
        JobLockGuard guard;
        EXPECT_EQ(job_get_locked("a-1.b_2"), ja);
        EXPECT_EQ(job_get_locked("Z"), jb);
        // The internal job has no id, so its script's name does not find it. Walking the list with
        // job_next_locked does reach it.
        EXPECT_EQ(job_get_locked("internal"), nullptr);
        /* Newest first. */
        EXPECT_EQ(job_next_locked(nullptr), jc);
        EXPECT_EQ(job_next_locked(jc), jb);
        EXPECT_EQ(job_next_locked(jb), ja);
        EXPECT_EQ(job_next_locked(ja), nullptr);
    }
    for (Job *j : {ja, jb, jc}) {
        job_early_fail(j);
    }
    EXPECT_EQ(log.take(), TestJobLines({"a-1.b_2:free", "Z:free", "internal:free"}));
}

TEST_F(JobCreate, created_job_waits_paused_and_its_first_pause_point_passes_after_start)
{
    TestJobScript a(&log, "a");
    a.type = JOB_TYPE_SNAPSHOT_LOAD;
    Job *job = create(a, nullptr, JOB_FLAG_MANUAL_FINALIZE);
    {
        JobLockGuard guard;
        EXPECT_EQ(job->status, JOB_STATUS_CREATED);
        // A new job holds one pause of its own, which job_start lifts: the count goes from 1 to 0
        // below. Pauses requested before the start add to it.
        EXPECT_EQ(job->pause_count, 1);
        EXPECT_TRUE(job->paused);
        EXPECT_FALSE(job->busy);
        EXPECT_EQ(job->coroutine, nullptr);
        EXPECT_EQ(job->refcount, 1);
        // The creation flags are stored the other way round: asking for manual finalization clears
        // auto_finalize, and leaving out manual dismissal sets auto_dismiss.
        EXPECT_FALSE(job->auto_finalize);
        EXPECT_TRUE(job->auto_dismiss);
        // A job created without a transaction gets one of its own, with itself as first member and
        // the only reference. The check is fatal because the next lines dereference the pointer.
        ASSERT_NE(job->txn, nullptr);
        EXPECT_EQ(YLIST_FIRST(&job->txn->jobs), job);
        EXPECT_EQ(job->txn->refcount, 1);
        EXPECT_FALSE(timer_pending(&job->sleep_timer));
    }
    EXPECT_STREQ(job_type_str(job), "snapshot-load");
    EXPECT_EQ(job_type(job), JOB_TYPE_SNAPSHOT_LOAD);

    job_start(job);
    {
        JobLockGuard guard;
        EXPECT_EQ(job->status, JOB_STATUS_RUNNING);
        EXPECT_EQ(job->pause_count, 0);
        EXPECT_FALSE(job->paused);
        /* Waiting in its run body to be entered. */
        EXPECT_FALSE(job->busy);
    }
    /* The pause point before run did not pause: no pause or resume slot. */
    EXPECT_EQ(log.take(), TestJobLines{"a:run"});
    EXPECT_EQ(a.contexts(), std::vector<AioContext *>{yova_get_aio_context()});
    EXPECT_EQ(events.of("a"), TestJobLines({"created", "running"}));
    EXPECT_EQ(job_cancel_sync(job, true), -ECANCELED);
}

// An early failure goes straight from created to null. No abort, clean or completion callback
// runs, only free, so whoever created the job must not wait for a completion.
TEST_F(JobCreate, early_failure_dismisses_and_frees_the_job)
{
    TestJobScript a(&log, "a");
    Job *job = create(a);
    job_early_fail(job);
    EXPECT_EQ(log.take(), TestJobLines{"a:free"});
    EXPECT_EQ(events.of("a"), TestJobLines({"created", "null"}));
    EXPECT_EQ(a.completions, 0);
}

TEST_F(JobCreate, progress_wrappers_reach_the_meter)
{
    TestJobScript a(&log, "a");
    Job *job = create(a);
    // Done becomes 100. Setting 50 as remaining makes the total 100 + 50 = 150, and raising the
    // remaining amount by 10 makes it 160, while the amount done stays at 100.
    job_progress_update(job, 100);
    job_progress_set_remaining(job, 50);
    job_progress_increase_remaining(job, 10);
    uint64_t current, total;
    progress_get_snapshot(&job->progress, &current, &total);
    EXPECT_EQ(current, 100u);
    EXPECT_EQ(total, 160u);
    job_early_fail(job);
}

/* ---- Pause, resume, sleep ---- */

using JobPause = JobTest;

// Pause requests are counted: two pauses make 2, the first resume leaves 1 and the job stays
// paused, the second gives 0 and lets it run.
TEST_F(JobPause, two_pauses_need_two_resumes)
{
    TestJobScript a(&log, "a");
    Job *job = create_started(a);
    log.take();

    job_pause(job);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_PAUSED);
    EXPECT_TRUE(job_is_paused(job));
    job_pause(job);
    job_resume(job);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_PAUSED);
    // The driver's pause slot runs when the job really stops, not once per request, so two
    // requests leave one line.
    EXPECT_EQ(log.take(), TestJobLines{"a:pause"});
    job_resume(job);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_RUNNING);
    EXPECT_FALSE(job_is_paused(job));
    EXPECT_EQ(log.take(), TestJobLines{"a:resume"});
    EXPECT_EQ(a.passes, 1);
    EXPECT_EQ(events.of("a"), TestJobLines({"created", "running", "paused", "running"}));
    EXPECT_EQ(job_cancel_sync(job, true), -ECANCELED);
}

// A pause takes ready to standby, not to paused, and the job still counts as ready there, so it
// can still be asked to complete.
TEST_F(JobPause, paused_ready_job_shows_standby_and_returns_to_ready)
{
    TestJobScript a(&log, "a");
    a.ready_at_start = true;
    Job *job = create_started(a);
    EXPECT_TRUE(job_is_ready(job));
    log.take();

    {
        JobLockGuard guard;
        job_user_pause_locked(job, &error_abort);
        EXPECT_EQ(job->status, JOB_STATUS_STANDBY);
        EXPECT_TRUE(job_is_ready_locked(job));
        EXPECT_TRUE(job_user_paused_locked(job));
        // The status can be checked right after the call although this scope holds the lock: the
        // core enters the job, which runs on to its next yield, before the call returns.
        job_user_resume_locked(job, &error_abort);
        EXPECT_EQ(job->status, JOB_STATUS_READY);
        EXPECT_FALSE(job_user_paused_locked(job));
    }
    // The user_resume slot runs while the job is still paused; the resume slot follows when the
    // job itself goes on.
    EXPECT_EQ(log.take(), TestJobLines({"a:pause", "a:user_resume", "a:resume"}));
    EXPECT_EQ(events.of("a"),
              TestJobLines({"created", "running", "ready", "standby", "ready"}));
    EXPECT_EQ(job_cancel_sync(job, true), -ECANCELED);
}

TEST_F(JobPause, job_paused_before_start_stops_before_its_run_body)
{
    TestJobScript a(&log, "a");
    Job *job = create(a);
    {
        JobLockGuard guard;
        job_user_pause_locked(job, &error_abort);
        // One pause from creation plus one from the user. job_start lifts only the first, so 1 is
        // left and the job stops at the pause point ahead of its run body.
        EXPECT_EQ(job->pause_count, 2);
    }
    job_start(job);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_PAUSED);
    EXPECT_EQ(log.take(), TestJobLines{"a:pause"});
    {
        JobLockGuard guard;
        job_user_resume_locked(job, &error_abort);
    }
    EXPECT_EQ(log.take(), TestJobLines({"a:user_resume", "a:resume", "a:run"}));
    // The start itself moves the job to running before the pause point takes it to paused, so both
    // show up although the run body has not been entered yet.
    EXPECT_EQ(events.of("a"), TestJobLines({"created", "running", "paused", "running"}));
    EXPECT_EQ(job_cancel_sync(job, true), -ECANCELED);
}

// User pauses do not nest, unlike those of job_pause: the second one is refused and the count
// stays at 1. Manual dismissal keeps the finished job around in concluded for the later checks.
TEST_F(JobPause, user_pause_and_resume_refuse_what_does_not_apply)
{
    TestJobScript a(&log, "a");
    Job *job = create_started(a, nullptr, JOB_FLAG_MANUAL_DISMISS);
    ErrorCatch e;
    {
        JobLockGuard guard;
        job_user_resume_locked(job, &e.err);
        EXPECT_EQ(e.text(), JOB_MSG_NOT_PAUSED);
        e.clear();
        job_user_pause_locked(job, &error_abort);
        job_user_pause_locked(job, &e.err);
        EXPECT_EQ(e.text(), JOB_MSG_ALREADY_PAUSED);
        EXPECT_EQ(job->pause_count, 1);
        e.clear();
        job_user_resume_locked(job, &error_abort);
        EXPECT_EQ(job->pause_count, 0);
    }
    finish(job, 0);
    /* The pause check comes before the verb check, the resume check after it. */
    {
        JobLockGuard guard;
        ASSERT_EQ(job->status, JOB_STATUS_CONCLUDED);
        job_user_resume_locked(job, &e.err);
        EXPECT_EQ(e.text(), JOB_MSG_NOT_PAUSED);
        e.clear();
        job_user_pause_locked(job, &e.err);
        EXPECT_EQ(e.text(), expected_verb_error("a", JOB_STATUS_CONCLUDED, JOB_VERB_PAUSE));
        Job *ptr = job;
        job_dismiss_locked(&ptr, &error_abort);
        EXPECT_EQ(ptr, nullptr);
    }
    // The job is gone after the dismissal, so the evidence is read from the script, which outlives
    // it.
    EXPECT_TRUE(a.freed);
}

TEST_F(JobPause, sleep_ends_at_its_deadline_or_at_a_pause_or_cancel_but_not_at_a_resume)
{
    constexpr int64_t SLEEP = 10 * NANOSECONDS_PER_SECOND;
    TestHostClock clock;
    TestJobScript a(&log, "a");
    a.sleep_ns = SLEEP;
    Job *job = create_started(a);
    log.take();
    // Deadline of the job's sleep timer, or -1 when it is not armed. It takes the lock, so it must
    // be called outside any guard.
    auto sleeping_until = [job]() -> int64_t {
        JobLockGuard guard;
        return timer_expire_time_ns(&job->sleep_timer);
    };
    EXPECT_EQ(sleeping_until(), clock.monotonic() + SLEEP);

    /* A pause request that came while the job was busy is lifted: the sleep goes on. */
    {
        JobLockGuard guard;
        // The count is raised by hand because job_pause would enter the sleeping job and so end
        // its sleep. The resume brings it back to 0 and must not wake the job.
        job->pause_count++;
        job_resume_locked(job);
    }
    run_bottom_halves();
    EXPECT_EQ(a.passes, 0);
    EXPECT_EQ(sleeping_until(), clock.monotonic() + SLEEP);

    // One nanosecond short of the deadline the job must still sleep; the single nanosecond added
    // next reaches the deadline exactly and ends the sleep.
    clock.advance(SLEEP - 1);
    run_bottom_halves();
    EXPECT_EQ(a.passes, 0);
    clock.advance(1);
    run_bottom_halves();
    EXPECT_EQ(a.passes, 1);
    // The run body went round once and started a new full sleep: counted from the start of the
    // test, the deadline moves from 10 s to 20 s.
    EXPECT_EQ(sleeping_until(), clock.monotonic() + SLEEP);

    /* A pause ends the sleep at once; the job sleeps afresh after the resume. */
    job_pause(job);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_PAUSED);
    EXPECT_EQ(sleeping_until(), -1);
    // No timer is armed during the pause, so these 5 s do not count towards a sleep. The resume
    // comes at 15 s on the test's time line, and the new deadline is 25 s, not the earlier 20 s.
    clock.advance(SLEEP / 2);
    job_resume(job);
    EXPECT_EQ(a.passes, 2);
    EXPECT_EQ(sleeping_until(), clock.monotonic() + SLEEP);
    EXPECT_EQ(log.take(), TestJobLines({"a:pause", "a:resume"}));

    /* So does a cancel. */
    {
        JobLockGuard guard;
        job_user_cancel_locked(job, true, &error_abort);
        // The timer is already gone, but the job can still be read: its completion is a bottom
        // half, which runs in the poll below.
        EXPECT_FALSE(timer_pending(&job->sleep_timer));
    }
    run_bottom_halves();
    EXPECT_TRUE(a.freed);
    EXPECT_EQ(a.completion_ret, -ECANCELED);
}

/* ---- Cancel and complete ---- */

using JobCancel = JobTest;

// Once the run has returned, a soft cancel has nothing left to stop: the driver is told, but
// cancelled stays false and the job stays pending. A forced cancel still turns the success into
// -ECANCELED.
TEST_F(JobCancel, soft_cancel_after_run_returned_is_ignored_and_forced_one_aborts)
{
    TestJobScript a(&log, "a");
    a.log_notifiers = true;
    Job *job = create_started(a, nullptr, JOB_FLAG_MANUAL_FINALIZE);
    finish(job, 0);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_PENDING);
    EXPECT_EQ(log.take(), TestJobLines({"a:run", "a:notify pending"}));

    {
        JobLockGuard guard;
        job_user_cancel_locked(job, false, &error_abort);
        EXPECT_EQ(job->status, JOB_STATUS_PENDING);
        EXPECT_FALSE(job->cancelled);
    }
    EXPECT_EQ(log.take(), TestJobLines{"a:cancel soft"});

    {
        JobLockGuard guard;
        job_user_cancel_locked(job, true, &error_abort);
    }
    // Nothing is polled between the cancel and this check, so a pending job is aborted, concluded
    // and freed within the call. The job pointer must not be used after it. -125 is -ECANCELED.
    EXPECT_EQ(log.take(),
              TestJobLines({"a:cancel force", "a:abort", "a:clean", "a:completion_cb -125",
                            "a:notify finalize-cancelled", "a:free"}));
    EXPECT_EQ(events.of("a"), TestJobLines({"created", "running", "waiting", "pending",
                                            "aborting", "concluded", "null"}));
}

// A soft cancel asks the job to stop early but does not make it fail: prepare and commit run as
// for a normal end, and the result is 0.
TEST_F(JobCancel, soft_cancel_of_a_running_job_lets_it_succeed)
{
    TestJobScript a(&log, "a");
    Job *job = create_started(a);
    log.take();
    EXPECT_EQ(job_cancel_sync(job, false), 0);
    EXPECT_EQ(log.take(), TestJobLines({"a:cancel soft", "a:prepare", "a:commit", "a:clean",
                                        "a:completion_cb 0", "a:free"}));
}

TEST_F(JobCancel, cancel_lifts_a_user_pause)
{
    TestJobScript a(&log, "a");
    Job *job = create_started(a);
    {
        JobLockGuard guard;
        job_user_pause_locked(job, &error_abort);
    }
    log.take();
    EXPECT_EQ(job_cancel_sync(job, true), -ECANCELED);
    // The driver hears of the cancel first, then gets user_resume and resume, so that whatever it
    // did for the pause is undone before abort and clean.
    EXPECT_EQ(log.take(),
              TestJobLines({"a:cancel force", "a:user_resume", "a:resume", "a:abort", "a:clean",
                            "a:completion_cb -125", "a:free"}));
    // The step back to running is needed because paused allows no other transition, so a paused
    // job cannot go straight to aborting.
    EXPECT_EQ(events.of("a"), TestJobLines({"created", "running", "paused", "running",
                                            "aborting", "concluded", "null"}));
}

// A job without a started run body is aborted even by a soft cancel, with or without a cancel
// slot. Neither manual flag holds it: it passes through concluded to null within the call, with no
// poll.
TEST_F(JobCancel, job_cancelled_before_start_concludes_and_goes_at_once)
{
    struct Case {
        bool cancel_slot;
        bool force;
        TestJobLines log;
    } cases[] = {
        {true,
         false,
         {"a:cancel soft", "a:abort", "a:clean", "a:completion_cb -125", "a:free"}},
        {true,
         true,
         {"a:cancel force", "a:abort", "a:clean", "a:completion_cb -125", "a:free"}},
        {false, false, {"a:abort", "a:clean", "a:completion_cb -125", "a:free"}},
    };
    for (const Case &c : cases) {
        TestJobScript a(&log, "a");
        // Turned on so that the exact log comparison also shows that no notifier runs on this
        // path.
        a.log_notifiers = true;
        if (!c.cancel_slot) {
            a.without(TestJobSlot::CANCEL);
        }
        Job *job = create(a, nullptr, JOB_FLAG_MANUAL_DISMISS | JOB_FLAG_MANUAL_FINALIZE);
        {
            JobLockGuard guard;
            job_user_cancel_locked(job, c.force, &error_abort);
        }
        EXPECT_EQ(log.take(), c.log);
        EXPECT_EQ(events.take(),
                  TestJobLines({"a:created", "a:aborting", "a:concluded", "a:null"}));
        EXPECT_EQ(job_next(nullptr), nullptr);
    }
}

TEST_F(JobCancel, complete_needs_the_slot_and_no_cancel_request)
{
    g_autofree char *refused = g_strdup_printf(JOB_MSG_CANNOT_COMPLETE, "a");
    {
        TestJobScript a(&log, "a");
        a.ready_at_start = true;
        // The script keeps running after a soft cancel, and its cancel slot answers false unless
        // forced. The job thus stays ready with a cancel request on it, which is the state in
        // which completing has to be refused.
        a.soft_cancel_ends_run = false;
        a.cancel = [](Job *, bool force) { return force; };
        Job *job = create_started(a);
        ErrorCatch e;
        // Declared after the job has been created and started, since those calls take job_mutex
        // themselves.
        JobLockGuard guard;
        job_user_cancel_locked(job, false, &error_abort);
        EXPECT_EQ(job->status, JOB_STATUS_READY);
        job_complete_locked(job, &e.err);
        EXPECT_EQ(e.text(), refused);
        EXPECT_EQ(job_cancel_sync_locked(job, true), -ECANCELED);
    }
    {
        TestJobScript a(&log, "a");
        a.ready_at_start = true;
        // Being ready is not enough: the verb table would accept the request, but a driver without
        // a complete slot cannot carry it out, and the user gets the same message.
        a.without(TestJobSlot::COMPLETE);
        Job *job = create_started(a);
        ErrorCatch e;
        JobLockGuard guard;
        job_complete_locked(job, &e.err);
        EXPECT_EQ(e.text(), refused);
        EXPECT_EQ(job_cancel_sync_locked(job, true), -ECANCELED);
    }
    // Covers both refusals above: the complete slot must not have been called in either. The third
    // job then shows that an ordinary ready job does complete.
    EXPECT_EQ(log.count("a:complete"), 0);
    log.take();
    {
        TestJobScript a(&log, "a");
        a.ready_at_start = true;
        Job *job = create_started(a);
        JobLockGuard guard;
        EXPECT_EQ(job_complete_sync_locked(job, &error_abort), 0);
    }
    EXPECT_EQ(log.take(), TestJobLines({"a:run", "a:complete", "a:prepare", "a:commit",
                                        "a:clean", "a:completion_cb 0", "a:free"}));
}

TEST_F(JobCancel, driver_operations_may_take_the_job_lock)
{
    /* Each slot takes job_mutex: called with it held, the second lock would stop the program. */
    TestJobScript a(&log, "a"), b(&log, "b");
    for (TestJobScript *s : {&a, &b}) {
        for (auto &hook : s->on) {
            hook = [](Job *) { JobLockGuard guard; };
        }
        s->on_completion = [](int) { JobLockGuard guard; };
        s->ready_at_start = true;
    }
    Job *ja = create_started(a);
    Job *jb = create_started(b);
    {
        // All calls here are made with the lock held, so the core has to release it around each
        // slot and take it again afterwards. The hooks cover pausing, resuming, completing,
        // cancelling and finalization.
        JobLockGuard guard;
        job_user_pause_locked(ja, &error_abort);
        job_user_resume_locked(ja, &error_abort);
        EXPECT_EQ(job_complete_sync_locked(ja, &error_abort), 0);
        EXPECT_EQ(job_cancel_sync_locked(jb, false), 0);
    }
    EXPECT_EQ(log.take(),
              TestJobLines({"a:run", "b:run", "a:pause", "a:user_resume", "a:resume",
                            "a:complete", "a:prepare", "a:commit", "a:clean",
                            "a:completion_cb 0", "a:free", "b:cancel soft", "b:prepare",
                            "b:commit", "b:clean", "b:completion_cb 0", "b:free"}));
}

/* ---- Transactions ---- */

using JobTxnTest = JobTest;

TEST_F(JobTxnTest, first_success_waits_and_is_aborted_when_the_second_fails)
{
    TestJobScript a(&log, "a"), b(&log, "b");
    a.log_notifiers = b.log_notifiers = true;
    auto jobs = create_txn({&a, &b}, JOB_FLAG_MANUAL_DISMISS);
    Job *ja = jobs[0], *jb = jobs[1];

    // The run returned 0, but the other member is still running, so the job waits and its
    // completion callback has not been called.
    finish(ja, 0);
    EXPECT_EQ(test_job_status(ja), JOB_STATUS_WAITING);
    EXPECT_EQ(a.completions, 0);
    log.take();

    finish(jb, -EIO, "b went wrong");
    // The failure of b force-cancels a before any abort runs. b keeps its own -EIO (-5), while a
    // ends with -ECANCELED (-125) although its run returned 0: a transaction succeeds or fails as
    // a whole.
    EXPECT_EQ(log.take(),
              TestJobLines({"a:cancel force", "b:abort", "b:clean", "b:completion_cb -5",
                            "b:notify finalize-completed", "a:abort", "a:clean",
                            "a:completion_cb -125", "a:notify finalize-cancelled"}));
    EXPECT_EQ(events.of("a"),
              TestJobLines({"created", "running", "waiting", "aborting", "concluded"}));
    // The failing member goes straight from running to aborting. Waiting is for members whose run
    // succeeded.
    EXPECT_EQ(events.of("b"), TestJobLines({"created", "running", "aborting", "concluded"}));
    EXPECT_EQ(a.completions, 1);
    EXPECT_EQ(b.completions, 1);

    /* Results stay for queries until dismissal. */
    JobLockGuard guard;
    EXPECT_EQ(ja->ret, -ECANCELED);
    EXPECT_EQ(error_text(ja->error), g_strerror(ECANCELED));
    EXPECT_EQ(jb->ret, -EIO);
    EXPECT_EQ(error_text(jb->error), "b went wrong");
    EXPECT_EQ(ja->txn, nullptr);
    job_dismiss_locked(&ja, &error_abort);
    job_dismiss_locked(&jb, &error_abort);
}

// The run returned only a number, so the job's error text is made from it, and a query on the
// concluded job finds both.
TEST_F(JobTxnTest, failure_without_error_text_gets_the_system_text)
{
    TestJobScript a(&log, "a");
    Job *job = create_started(a, nullptr, JOB_FLAG_MANUAL_DISMISS);
    finish(job, -ENOSPC);
    JobLockGuard guard;
    EXPECT_EQ(job->ret, -ENOSPC);
    EXPECT_EQ(error_text(job->error), g_strerror(ENOSPC));
    job_dismiss_locked(&job, &error_abort);
}

TEST_F(JobTxnTest, manual_finalization_waits_in_pending_and_finalizes_all_members)
{
    TestJobScript a(&log, "a"), b(&log, "b");
    a.log_notifiers = b.log_notifiers = true;
    auto jobs = create_txn({&a, &b}, JOB_FLAG_MANUAL_FINALIZE);
    Job *ja = jobs[0], *jb = jobs[1];
    finish(ja, 0);
    // The last success moves both members to pending together. Until then a was waiting, so no
    // pending notifier had run for it.
    finish(jb, 0);
    EXPECT_EQ(test_job_status(ja), JOB_STATUS_PENDING);
    EXPECT_EQ(test_job_status(jb), JOB_STATUS_PENDING);
    /* Members in list order: newest first. */
    EXPECT_EQ(log.take(),
              TestJobLines({"a:run", "b:run", "b:notify pending", "a:notify pending"}));

    {
        JobLockGuard guard;
        job_finalize_locked(ja, &error_abort);
    }
    // Finalizing one member finalizes them all. Every prepare comes before the first commit, as
    // prepare is the last step that can still fail; after that each member is committed, cleaned
    // and completed in turn.
    EXPECT_EQ(log.take(), TestJobLines({"b:prepare", "a:prepare", "b:commit", "b:clean",
                                        "b:completion_cb 0", "b:notify finalize-completed",
                                        "b:free", "a:commit", "a:clean", "a:completion_cb 0",
                                        "a:notify finalize-completed", "a:free"}));
    for (const char *id : {"a", "b"}) {
        EXPECT_EQ(events.of(id), TestJobLines({"created", "running", "waiting", "pending",
                                               "concluded", "null"}));
    }
}

TEST_F(JobTxnTest, failing_prepare_aborts_every_member)
{
    /* a fails its prepare after b (listed first) passed its own. */
    TestJobScript a(&log, "a"), b(&log, "b");
    a.prepare_ret = -EIO;
    auto jobs = create_txn({&a, &b});
    Job *ja = jobs[0], *jb = jobs[1];
    finish(ja, 0);
    log.take();
    finish(jb, 0);

    // b passed its own prepare but has not been committed, so it can still be cancelled and ends
    // with -125. a keeps the -5 its prepare returned.
    EXPECT_EQ(log.take(), TestJobLines({"b:prepare", "a:prepare", "b:cancel force", "b:abort",
                                        "b:clean", "b:completion_cb -125", "a:abort", "a:clean",
                                        "a:completion_cb -5", "a:free", "b:free"}));
    for (const char *id : {"a", "b"}) {
        EXPECT_EQ(events.of(id), TestJobLines({"created", "running", "waiting", "pending",
                                               "aborting", "concluded", "null"}));
    }
}

TEST_F(JobTxnTest, cancelling_one_of_two_unstarted_members_ends_both)
{
    TestJobScript a(&log, "a"), b(&log, "b");
    // Only the first member's pointer is kept; the second is reached through the transaction.
    // Neither is started.
    Job *ja = create_txn({&a, &b}, 0, false)[0];

    {
        // An unstarted member has no coroutine that could notice the cancel and finish, so waiting
        // for it to do so would last forever. The watchdog guards against such a hang.
        Watchdog dog("cancelling an unstarted transaction member");
        JobLockGuard guard;
        job_user_cancel_locked(ja, true, &error_abort);
    }

    EXPECT_EQ(log.take(), TestJobLines({"a:cancel force", "b:cancel force", "b:abort",
                                        "b:clean", "b:completion_cb -125", "b:free", "a:abort",
                                        "a:clean", "a:completion_cb -125", "a:free"}));
    for (const char *id : {"a", "b"}) {
        // Neither member passes through running: created may go to aborting directly.
        EXPECT_EQ(events.of(id), TestJobLines({"created", "aborting", "concluded", "null"}))
            << id;
    }
}

TEST_F(JobTxnTest, failing_member_ends_a_member_that_never_started)
{
    TestJobScript a(&log, "a"), b(&log, "b");
    Job *ja = create_txn({&a, &b}, 0, false)[0];
    job_start(ja);
    log.take();

    {
        Watchdog dog("failing beside an unstarted transaction member");
        finish(ja, -EIO);
    }
    // The unstarted b is cancelled, completed and freed first; then a, the member that failed,
    // ends with its own -5.
    EXPECT_EQ(log.take(),
              TestJobLines({"b:cancel force", "b:abort", "b:clean", "b:completion_cb -125",
                            "b:free", "a:abort", "a:clean", "a:completion_cb -5", "a:free"}));
    EXPECT_EQ(events.of("b"), TestJobLines({"created", "aborting", "concluded", "null"}));
}

/* ---- Synchronous helpers ---- */

using JobSync = JobTest;

// The finish operation sets an error, so there is nothing to wait for and the helper returns
// -EBUSY at once. The reference count of 1 shows that it leaves no reference of its own behind.
TEST_F(JobSync, failing_finish_operation_gives_ebusy_and_leaves_the_job_running)
{
    TestJobScript a(&log, "a");
    Job *job = create_started(a);
    ErrorCatch e;
    JobLockGuard guard;
    EXPECT_EQ(job_finish_sync_locked(job, job_complete_locked, &e.err), -EBUSY);
    EXPECT_EQ(e.text(), expected_verb_error("a", JOB_STATUS_RUNNING, JOB_VERB_COMPLETE));
    EXPECT_EQ(job->status, JOB_STATUS_RUNNING);
    EXPECT_EQ(job->refcount, 1);
    EXPECT_EQ(job_cancel_sync_locked(job, true), -ECANCELED);
}

TEST_F(JobSync, results_of_waiting_for_a_job)
{
    struct Case {
        const char *what;
        int run_ret;
        bool force;
        int expected;
    } cases[] = {
        {"forced cancel, run returned 0", 0, true, -ECANCELED},
        {"forced cancel, run failed", -EIO, true, -EIO},
        {"soft cancel, run returned 0", 0, false, 0},
    };
    for (const Case &c : cases) {
        TestJobScript a(&log, "a");
        a.exit_ret = c.run_ret;
        /* The run body returns what it was told once any cancel reaches it. */
        a.run = [&a](Job *job, Error **) {
            while (!job_cancel_requested(job)) {
                job_yield(job);
            }
            return a.exit_ret;
        };
        Job *job = create_started(a);
        EXPECT_EQ(job_cancel_sync(job, c.force), c.expected) << c.what;
        EXPECT_TRUE(a.freed) << c.what;
    }
}

// Puts jobs into the statuses where they can come to rest, among them a concluded one awaiting
// dismissal and a transaction with one started and one unstarted member. One call has to end and
// free them all.
TEST_F(JobSync, cancel_sync_all_empties_the_list)
{
    TestJobScript created(&log, "created"), running(&log, "running"), paused(&log, "paused"),
        ready(&log, "ready"), pending(&log, "pending"), concluded(&log, "concluded"),
        member1(&log, "member1"), member2(&log, "member2");
    TestJobScript *all[] = {&created, &running,   &paused,  &ready,
                            &pending, &concluded, &member1, &member2};
    create(created);
    create_started(running);
    Job *p = create_started(paused);
    {
        JobLockGuard guard;
        job_user_pause_locked(p, &error_abort);
    }
    ready.ready_at_start = true;
    create_started(ready);
    finish(create_started(pending, nullptr, JOB_FLAG_MANUAL_FINALIZE), 0);
    finish(create_started(concluded, nullptr, JOB_FLAG_MANUAL_DISMISS), 0);
    // Starts just the first member, so the cancel has to deal with a started and an unstarted job
    // in the same transaction.
    job_start(create_txn({&member1, &member2}, 0, false)[0]);
    EXPECT_EQ(test_job_status(p), JOB_STATUS_PAUSED);

    {
        Watchdog dog("job_cancel_sync_all");
        job_cancel_sync_all();
    }
    EXPECT_EQ(job_next(nullptr), nullptr);
    for (TestJobScript *s : all) {
        EXPECT_TRUE(s->freed) << s->name;
        // The concluded job had its completion callback before the call, so a count of 1 also
        // shows that cancelling does not run it again.
        EXPECT_EQ(s->completions, 1) << s->name;
    }
}

/* ---- Events and traces ---- */

using JobEvents = JobTest;

// Runs an internal job through a pause, a resume and a failure, where a visible job would announce
// each change.
TEST_F(JobEvents, internal_jobs_send_no_events)
{
    TestJobScript a(&log, "a");
    Job *job = create_started(a, nullptr, JOB_FLAG_INTERNAL);
    job_pause(job);
    job_resume(job);
    finish(job, -EIO);
    EXPECT_TRUE(a.freed);
    EXPECT_EQ(events.take(), TestJobLines{});
}

TEST_F(JobEvents, trace_lines_follow_their_formats)
{
    // Registers the trace events first, since they are looked up by name just below.
    module_call_init(MODULE_INIT_TRACE_GROUP);
    const char *names[] = {"job_state_transition", "job_apply_verb", "job_completed"};
    for (const char *name : names) {
        ASSERT_NE(trace_event_name(name), nullptr) << name;
        trace_event_set_state_dynamic(trace_event_name(name), true);
    }
    yova_set_log(0);

    TestJobScript a(&log, "a");
    std::string text;
    Job *job;
    {
        CapturedOutput err(STDERR_FILENO);
        job = create_started(a);
        {
            JobLockGuard guard;
            // Called directly, the verb check traces and decides but does not pause the job, so
            // the next line still reports it as running. The second call is refused; with a null
            // error pointer the refusal shows only in the trace.
            job_apply_verb_locked(job, JOB_VERB_PAUSE, &error_abort);
            job_apply_verb_locked(job, JOB_VERB_DISMISS, nullptr);
        }
        finish(job, -EIO);
        text = err.take();
    }
    // Trace states belong to the whole process, so they are turned off again before other tests
    // run.
    for (const char *name : names) {
        trace_event_set_state_dynamic(trace_event_name(name), false);
    }

    // %1$p prints the same single argument in every line. The job is freed by now; only the value
    // of its pointer is used. The ret field is 0 up to the start and -5 (-EIO) from the first step
    // to aborting.
    g_autofree char *expected = g_strdup_printf(
        "job_state_transition job %1$p (ret: 0) attempting allowed transition "
        "(undefined-->created)\n"
        "job_state_transition job %1$p (ret: 0) attempting allowed transition "
        "(created-->running)\n"
        "job_apply_verb job %1$p in state running; applying verb pause (allowed)\n"
        "job_apply_verb job %1$p in state running; applying verb dismiss (prohibited)\n"
        "job_state_transition job %1$p (ret: -5) attempting allowed transition "
        "(running-->aborting)\n"
        "job_completed job %1$p ret -5\n"
        "job_state_transition job %1$p (ret: -5) attempting allowed transition "
        "(aborting-->aborting)\n"
        "job_state_transition job %1$p (ret: -5) attempting allowed transition "
        "(aborting-->concluded)\n"
        "job_state_transition job %1$p (ret: -5) attempting allowed transition "
        "(concluded-->null)\n",
        (void *)job);
    EXPECT_EQ(text, expected);
    /* aborting to aborting is no real change: no event for it. */
    EXPECT_EQ(events.of("a"),
              TestJobLines({"created", "running", "aborting", "concluded", "null"}));
}

/* ---- Programming errors ---- */

using JobDeathTest = JobTest;

TEST_F(JobDeathTest, forbidden_transition_stops_the_program_after_its_trace)
{
    TestJobScript a(&log, "a");
    Job *job = create(a);
    // The statement runs in a child process, so the enabled trace and the failed transition do not
    // reach this one. The pattern's (.|\n)* lets the trace line and the later message stand on
    // different lines, in that order.
    EXPECT_DEATH(
        {
            module_call_init(MODULE_INIT_TRACE_GROUP);
            trace_event_set_state_dynamic(trace_event_name("job_state_transition"), true);
            yova_set_log(0);
            JobLockGuard guard;
            job_state_transition_locked(job, JOB_STATUS_WAITING);
        },
        "attempting disallowed transition \\(created-->waiting\\)"
        "(.|\n)*job status transition not allowed");
    // Null has an empty row in the transition table, so not even a return to created is allowed.
    EXPECT_DEATH(
        {
            force_status(job, JOB_STATUS_NULL);
            JobLockGuard guard;
            job_state_transition_locked(job, JOB_STATUS_CREATED);
        },
        "job status transition not allowed");
    // The status forced above changed only the child's copy; here the job is still created, as
    // job_early_fail needs.
    job_early_fail(job);
}

TEST_F(JobDeathTest, driver_must_force_the_cancel_of_an_unstarted_job)
{
    TestJobScript a(&log, "a");
    // Answering false leaves a soft cancel soft. An unstarted job has no run body that could act
    // on it later, so the core insists on a forced one.
    a.cancel = [](Job *, bool) { return false; };
    Job *job = create(a);
    EXPECT_DEATH(
        {
            JobLockGuard guard;
            job_cancel_locked(job, false);
        },
        "cancel must force the cancel of a job that has not started");
    job_early_fail(job);
}

TEST_F(JobDeathTest, misuse_stops_the_program)
{
    TestJobScript a(&log, "a");
    Job *job = create_started(a);
    EXPECT_DEATH(job_next_locked(nullptr), "job_mutex must be held");
    EXPECT_DEATH(
        {
            JobLockGuard guard;
            job_lock();
        },
        "job_mutex taken twice by one thread");
    // The started job has no pause outstanding, and one more resume would take the count below
    // zero.
    EXPECT_DEATH(
        {
            JobLockGuard guard;
            job_resume_locked(job);
        },
        "pause_count > 0");
    // A job can be started once; this one already was. The pause point below is the opposite case,
    // as it needs a job that has started.
    EXPECT_DEATH(job_start(job), "job_started_locked");
    TestJobScript b(&log, "b");
    Job *unstarted = create(b);
    EXPECT_DEATH(job_pause_point(unstarted), "job_started_locked");
    job_early_fail(unstarted);
    // A job may change its context only while paused or once completed. This one is started and
    // waiting in its run body, so it is neither.
    EXPECT_DEATH(job_set_aio_context(job, yova_get_aio_context()),
                 "job->paused \\|\\| job_is_completed_locked");
    EXPECT_EQ(job_cancel_sync(job, true), -ECANCELED);
}

} // namespace

} // namespace job_test
