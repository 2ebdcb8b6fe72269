/*
 * The job core across threads: jobs whose coroutines run in I/O threads'
 * contexts, driven from the main thread (pause, resume, cancel, complete,
 * a change of context while paused), and a seeded random sequence of verbs,
 * completions and failures over one- and two-job transactions, checked
 * step by step against a small reference model of the status machine.
 *
 * The main thread waits for a job to settle (its coroutine yielded, or its
 * completion ran) through the wait counter, which the scripted job kicks
 * at every yield; a wait that never ends aborts instead of hanging.
 */
#include "block/jobs/job.h"

#include <errno.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "block/jobs/job-messages.h"
#include "tests/support/error.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/main-loop.h"
#include "tests/support/test-job.h"

namespace job_mt_test {

namespace {

/* Waits until the job's coroutine has yielded (or, once it ended, its completion ran). */
void settle(Job *job)
{
    // The predicate takes the job lock because the coroutine may be running in an I/O thread at
    // that moment. It reads the job itself, so the job must not have been freed: the tests below
    // stop calling this once a job without manual dismissal can end.
    test_job_wait(
        [job] {
            JobLockGuard guard;
            return !job->busy;
        },
        "waiting for a job to settle");
}

// Holds the callback log and the status event log the tests compare against. A test has to bring
// its jobs to their end itself, since TearDown expects an empty job list.
class JobThreads : public testing::Test {
protected:
    void SetUp() override { test_main_loop_init(); }

    void TearDown() override { EXPECT_EQ(job_next(nullptr), nullptr) << "jobs left behind"; }

    TestJobLog log;
    JobEventLog events;
};

TEST_F(JobThreads, job_in_an_io_thread_is_paused_resumed_and_completed_from_main)
{
    EventLoopThread io("job-io");
    TestJobScript a(&log, "a");
    Job *job = test_job_create("a", &a, nullptr, io, 0, &error_abort);
    job_start(job);
    // The coroutine runs in the other thread, so the status is compared only after it has yielded.
    settle(job);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_RUNNING);

    {
        JobLockGuard guard;
        job_user_pause_locked(job, &error_abort);
    }
    settle(job);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_PAUSED);
    {
        JobLockGuard guard;
        job_user_resume_locked(job, &error_abort);
    }
    settle(job);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_RUNNING);
    EXPECT_EQ(a.passes, 1);

    test_job_request_ready(job);
    settle(job);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_READY);
    {
        JobLockGuard guard;
        // With flags 0 the job finalizes and dismisses itself, so it is gone when this returns.
        // From here on the checks use the script and the logs, not the job pointer.
        EXPECT_EQ(job_complete_sync_locked(job, &error_abort), 0);
    }
    EXPECT_TRUE(a.freed);
    EXPECT_EQ(log.take(), TestJobLines({"a:run", "a:pause", "a:user_resume", "a:resume",
                                        "a:complete", "a:prepare", "a:commit", "a:clean",
                                        "a:completion_cb 0", "a:free"}));
    EXPECT_EQ(events.of("a"), TestJobLines({"created", "running", "paused", "running", "ready",
                                            "waiting", "pending", "concluded", "null"}));
    // Pause, resume and complete were all called from the main thread, yet none of the recorded
    // contexts may be the main one.
    for (AioContext *ctx : a.contexts()) {
        EXPECT_EQ(ctx, (AioContext *)io);
    }
}

TEST_F(JobThreads, job_in_an_io_thread_is_cancelled_from_main)
{
    EventLoopThread io("job-io");
    for (bool paused : {false, true}) {
        TestJobScript a(&log, "a");
        Job *job = test_job_create("a", &a, nullptr, io, 0, &error_abort);
        job_start(job);
        settle(job);
        if (paused) {
            // Unlike a user pause, this one is not handed back by a cancel (compare cancel_async
            // in the model), so the forced cancel must get the job out while the pause is still
            // counted.
            job_pause(job);
            settle(job);
            EXPECT_EQ(test_job_status(job), JOB_STATUS_PAUSED);
        }
        EXPECT_EQ(job_cancel_sync(job, true), -ECANCELED);
        EXPECT_TRUE(a.freed);
        EXPECT_EQ(a.completion_ret, -ECANCELED);
        /* A forced cancel takes the job out of its pause point. */
        EXPECT_EQ(a.last_context(), (AioContext *)io);
    }
}

TEST_F(JobThreads, coroutine_follows_a_context_change_made_while_paused)
{
    EventLoopThread first("job-first"), second("job-second");
    TestJobScript a(&log, "a");
    Job *job = test_job_create("a", &a, nullptr, first, 0, &error_abort);
    job_start(job);
    settle(job);
    EXPECT_EQ(a.last_context(), (AioContext *)first);

    job_pause(job);
    settle(job);
    // The job is switched while its coroutine sits in the pause point. The resume below then has
    // to enter it in the new context.
    job_set_aio_context(job, second);
    {
        JobLockGuard guard;
        EXPECT_EQ(job->aio_context, (AioContext *)second);
    }
    job_resume(job);
    settle(job);
    EXPECT_EQ(a.last_context(), (AioContext *)second);
    EXPECT_EQ(test_job_status(job), JOB_STATUS_RUNNING);

    /* It stays there: the next pass runs in the new context too. */
    job_enter(job);
    settle(job);
    // One entry each for the start, the resume and the explicit enter; the pause adds none.
    EXPECT_EQ(a.contexts(), std::vector<AioContext *>({first, second, second}));
    EXPECT_EQ(job_cancel_sync(job, true), -ECANCELED);
}

/* ---- The reference model ---- */

bool is_completed(JobStatus s)
{
    // True once the run body has ended or the job was completed without starting. READY and
    // STANDBY are left out because such a job still has a body to leave. A transaction moves on
    // only when this holds for each member.
    return s == JOB_STATUS_WAITING || s == JOB_STATUS_PENDING || s == JOB_STATUS_ABORTING ||
           s == JOB_STATUS_CONCLUDED || s == JOB_STATUS_NULL;
}

/* What the model expects of one job. */
struct ModelJob {
    std::string id;
    std::unique_ptr<TestJobScript> script;
    Job *job = nullptr;
    // Index into Model::txns.
    size_t txn = 0;
    bool manual_finalize = false;
    bool manual_dismiss = false;
    bool alive = true; /* not dismissed yet */
    JobStatus status = JOB_STATUS_CREATED;
    bool started = false;
    bool user_paused = false;
    // A new job carries one pause, which start() takes away. A user pause before the start makes
    // it 2, so 1 is left and the job pauses before its body runs.
    int pause_count = 1;
    bool cancelled = false;
    // Set by a forced cancel, or by any cancel before the start. It overrides pauses and turns a
    // result of 0 into -ECANCELED, whereas a merely cancelled job can still end with 0.
    bool forced = false;
    // The run body has returned. Stays false for a job that completes without having been started.
    bool deferred = false;
    bool exit_pending = false;
    int exit_ret = 0;
    bool ready_requested = false;
    int ret = 0;
    // Becomes ret at finalization, provided ret is still 0 then.
    int prepare_ret = 0;
    int completions = 0;
    // Changes of status in order, without repeats, so that the whole history can be compared and
    // not just the latest status.
    TestJobLines events{"created"};
};

struct ModelTxn {
    std::vector<size_t> members; /* newest first, as the job core lists them */
    // Stops the nested calls made when aborting one member completes another.
    bool aborting = false;
};

/*
 * The status machine as the job core's algorithms describe it, for the
 * scripted job's default run body, without sleeps: each operation updates
 * the expected state of every job it touches once all of them settled.
 */
class Model {
public:
    // Must not be resized once jobs are in use: operations hold references to elements, and
    // finalize_single works out an index from an element's address.
    std::vector<ModelJob> jobs;
    std::vector<ModelTxn> txns;

    void start(ModelJob &m)
    {
        m.started = true;
        m.pause_count--;
        set(m, JOB_STATUS_RUNNING);
        /* The pause point before the run body. */
        if (m.pause_count > 0) {
            set(m, JOB_STATUS_PAUSED);
        } else {
            loop(m);
        }
    }

    // Like the other user_ methods, returns the error text expected from the real verb, or
    // TEST_NO_ERROR. The order of the checks matters, as it decides which message is given when
    // more than one applies.
    std::string user_pause(ModelJob &m)
    {
        if (!JobVerbTable[JOB_VERB_PAUSE][m.status]) {
            return refused(m, JOB_VERB_PAUSE);
        }
        if (m.user_paused) {
            return JOB_MSG_ALREADY_PAUSED;
        }
        m.user_paused = true;
        m.pause_count++;
        // A job not started yet only counts the pause; start() acts on it later. A running one is
        // entered so that it reaches its pause point.
        if (m.started && m.status != JOB_STATUS_PAUSED && m.status != JOB_STATUS_STANDBY) {
            wake(m);
        }
        return TEST_NO_ERROR;
    }

    std::string user_resume(ModelJob &m)
    {
        // Here the paused check comes before the verb table, the reverse of user_pause, so a job
        // that is not paused gets this message whatever its status.
        if (!m.user_paused || m.pause_count <= 0) {
            return JOB_MSG_NOT_PAUSED;
        }
        if (!JobVerbTable[JOB_VERB_RESUME][m.status]) {
            return refused(m, JOB_VERB_RESUME);
        }
        m.user_paused = false;
        // A paused job that was never started goes from 2 to 1 and is not entered; a started one
        // goes from 1 to 0 and runs on.
        if (--m.pause_count == 0 && m.started && !m.deferred) {
            wake(m);
        }
        return TEST_NO_ERROR;
    }

    std::string user_cancel(ModelJob &m, bool force)
    {
        if (!JobVerbTable[JOB_VERB_CANCEL][m.status]) {
            return refused(m, JOB_VERB_CANCEL);
        }
        cancel_async(m, force);
        if (!m.started) {
            // The 0 does not survive: cancel_async has just set forced for the unstarted job, so
            // update_rc makes it -ECANCELED.
            complete(m, 0);
        } else if (m.deferred) {
            // The body is over, so there is nothing to wake. A soft cancel changes nothing more
            // here, while a forced one fails the whole transaction.
            if (m.forced) {
                txn_abort(m);
            }
        } else {
            wake(m);
        }
        return TEST_NO_ERROR;
    }

    std::string user_complete(ModelJob &m)
    {
        if (!JobVerbTable[JOB_VERB_COMPLETE][m.status]) {
            return refused(m, JOB_VERB_COMPLETE);
        }
        if (m.cancelled) {
            g_autofree char *text = g_strdup_printf(JOB_MSG_CANNOT_COMPLETE, m.id.c_str());
            return text;
        }
        finish(m, 0);
        return TEST_NO_ERROR;
    }

    std::string user_finalize(ModelJob &m)
    {
        if (!JobVerbTable[JOB_VERB_FINALIZE][m.status]) {
            return refused(m, JOB_VERB_FINALIZE);
        }
        // Finalizing one member finalizes all of its transaction.
        finalize_txn(m);
        return TEST_NO_ERROR;
    }

    std::string user_dismiss(ModelJob &m)
    {
        if (!JobVerbTable[JOB_VERB_DISMISS][m.status]) {
            return refused(m, JOB_VERB_DISMISS);
        }
        dismiss(m);
        return TEST_NO_ERROR;
    }

    /* The run body is told to return ret (test_job_finish). */
    void finish(ModelJob &m, int ret)
    {
        // Set before the wake, since loop() looks at it during that very pass.
        m.exit_pending = true;
        m.exit_ret = ret;
        wake(m);
    }

    void request_ready(ModelJob &m)
    {
        m.ready_requested = true;
        wake(m);
    }

private:
    static std::string refused(const ModelJob &m, JobVerb verb)
    {
        g_autofree char *text =
            g_strdup_printf(JOB_MSG_VERB_REFUSED, m.id.c_str(), test_job_status_name(m.status),
                            yapi_enum_lookup(&JobVerb_lookup, verb));
        return text;
    }

    void set(ModelJob &m, JobStatus s)
    {
        // Checks the model against the core's own transition table, so a mistake in the model
        // shows up as such. Setting the same status again, as update_rc does for a job already
        // ABORTING, must be allowed by the table but adds no event.
        EXPECT_TRUE(JobSTT[m.status][s])
            << "model: " << m.id << " " << test_job_status_name(m.status) << "->"
            << test_job_status_name(s);
        if (s != m.status) {
            m.events.push_back(test_job_status_name(s));
        }
        m.status = s;
    }

    /* The job is entered where it yielded: in job_yield, or in a pause point. */
    void wake(ModelJob &m)
    {
        // A forced cancel beats any pause count, which lets a paused job leave its pause point and
        // end.
        bool pausing = m.pause_count > 0 && !m.forced;
        // RUNNING pairs with PAUSED and READY with STANDBY, so a job comes back to the status it
        // paused from. If a pause still counts, a paused job stays put and no event is added.
        if (m.status == JOB_STATUS_PAUSED || m.status == JOB_STATUS_STANDBY) {
            if (pausing) {
                return;
            }
            set(m, m.status == JOB_STATUS_PAUSED ? JOB_STATUS_RUNNING : JOB_STATUS_READY);
        } else if (pausing) {
            set(m, m.status == JOB_STATUS_RUNNING ? JOB_STATUS_PAUSED : JOB_STATUS_STANDBY);
            return;
        }
        loop(m);
    }

    /* One pass of the default run body, which then yields or pauses. */
    void loop(ModelJob &m)
    {
        // A requested exit is looked at before readiness and cancellation, so its return value is
        // the one used. If none of the three applies, the body simply yields and the status stays.
        if (m.exit_pending) {
            complete(m, m.exit_ret);
            return;
        }
        // ready_requested is not cleared; the status test keeps a later pass from making the job
        // ready twice.
        if (m.ready_requested && m.status == JOB_STATUS_RUNNING) {
            set(m, JOB_STATUS_READY);
        }
        if (m.cancelled) {
            complete(m, 0);
        }
    }

    // Marks the job without entering it; the caller then wakes or completes it. A user pause is
    // given back first, even if the rest has no effect. A soft cancel after the body returned is
    // ignored, and a later soft cancel does not undo a forced one.
    void cancel_async(ModelJob &m, bool force)
    {
        bool effective = force || !m.started;
        if (m.user_paused) {
            m.user_paused = false;
            m.pause_count--;
        }
        if (effective || !m.deferred) {
            m.cancelled = true;
            m.forced |= effective;
        }
    }

    void update_rc(ModelJob &m)
    {
        // An earlier error is kept: a job that failed with -EIO and is then force-cancelled still
        // reports -EIO. With 0 it becomes -ECANCELED.
        if (!m.ret && m.forced) {
            m.ret = -ECANCELED;
        }
        if (m.ret) {
            set(m, JOB_STATUS_ABORTING);
        }
    }

    /* job_completed_locked, once the run body returned ret (or the job never started). */
    void complete(ModelJob &m, int ret)
    {
        m.deferred = m.started;
        m.ret = ret;
        update_rc(m);
        // A failure does not wait for the other members; it aborts the transaction at once.
        if (m.ret) {
            txn_abort(m);
            return;
        }
        set(m, JOB_STATUS_WAITING);
        ModelTxn &t = txns[m.txn];
        bool auto_finalize = true;
        // The last member to complete moves the whole transaction. With two jobs, the first to end
        // stays WAITING; when the second ends, both become PENDING. A single member with manual
        // finalization holds all of them there.
        for (size_t i : t.members) {
            if (!is_completed(jobs[i].status)) {
                return;
            }
            auto_finalize &= !jobs[i].manual_finalize;
        }
        for (size_t i : t.members) {
            set(jobs[i], JOB_STATUS_PENDING);
        }
        if (auto_finalize) {
            finalize_txn(m);
        }
    }

    void finalize_txn(ModelJob &m)
    {
        ModelTxn &t = txns[m.txn];
        ModelJob *failed = nullptr;
        // Members are prepared in list order up to the first failure. With members {1, 0} and job
        // 1 failing with -EIO, job 0 is not prepared; txn_abort force-cancels it and it ends with
        // -ECANCELED.
        for (size_t i : t.members) {
            ModelJob &member = jobs[i];
            if (member.ret == 0) {
                member.ret = member.prepare_ret;
                update_rc(member);
            }
            if (member.ret) {
                failed = &member;
                break;
            }
        }
        if (failed) {
            txn_abort(*failed);
            return;
        }
        // A copy, because finalize_single erases from the list being walked.
        std::vector<size_t> members = t.members;
        for (size_t i : members) {
            finalize_single(jobs[i]);
        }
    }

    void finalize_single(ModelJob &m)
    {
        update_rc(m);
        m.completions++;
        std::vector<size_t> &members = txns[m.txn].members;
        // The job's index is its distance from the start of the jobs vector, so m must be an
        // element of it and not a copy.
        members.erase(std::find(members.begin(), members.end(), (size_t)(&m - jobs.data())));
        set(m, JOB_STATUS_CONCLUDED);
        // A job that was never started is dismissed at once, even if it asked for manual
        // dismissal.
        if (!m.manual_dismiss || !m.started) {
            dismiss(m);
        }
    }

    void dismiss(ModelJob &m)
    {
        set(m, JOB_STATUS_NULL);
        // From here on the real job counts as freed: it is no longer picked for operations, and
        // check() does not touch its pointer.
        m.alive = false;
    }

    void txn_abort(ModelJob &m)
    {
        ModelTxn &t = txns[m.txn];
        if (t.aborting) {
            return;
        }
        t.aborting = true;
        // The member that caused the abort is not cancelled and keeps its own error; the others
        // are forced, so those still at 0 end with -ECANCELED.
        for (size_t i : t.members) {
            if (&jobs[i] != &m) {
                cancel_async(jobs[i], true);
            }
        }
        // Ends because finalize_single removes the front member on each turn. One that has not
        // completed is driven there first; its complete() calls back into this method, which
        // returns at once as aborting is set.
        while (!t.members.empty()) {
            ModelJob &member = jobs[t.members.front()];
            if (!is_completed(member.status)) {
                if (member.started) {
                    wake(member);
                } else {
                    complete(member, 0);
                }
                EXPECT_TRUE(is_completed(member.status)) << "model: " << member.id;
            }
            finalize_single(member);
        }
    }
};

/* One round: a transaction of one or two jobs, random operations, then cancel-all. */
class RandomRound {
public:
    RandomRound(std::mt19937 &rng, TestJobLog *log, JobEventLog *events, AioContext *io,
                unsigned *next_id)
        : rng_(rng), log_(log), events_(events)
    {
        size_t count = pick(2) + 1;
        // Both vectors get their final size before any reference into them is taken.
        model_.txns.resize(1);
        model_.jobs.resize(count);
        JobTxn *txn = job_txn_new();
        for (size_t i = 0; i < count; i++) {
            ModelJob &m = model_.jobs[i];
            // The counter runs on across rounds, so log lines and events of one round cannot be
            // taken for another's.
            m.id = "j" + std::to_string((*next_id)++);
            m.script = std::make_unique<TestJobScript>(log, m.id);
            m.manual_finalize = pick(3) == 0;
            m.manual_dismiss = pick(3) == 0;
            m.prepare_ret = pick(5) == 0 ? -EIO : 0;
            m.script->prepare_ret = m.prepare_ret;
            int flags = (m.manual_finalize ? JOB_FLAG_MANUAL_FINALIZE : 0) |
                        (m.manual_dismiss ? JOB_FLAG_MANUAL_DISMISS : 0);
            AioContext *ctx = pick(2) ? io : yova_get_aio_context();
            m.job =
                test_job_create(m.id.c_str(), m.script.get(), txn, ctx, flags, &error_abort);
            model_.txns[0].members.insert(model_.txns[0].members.begin(), i);
        }
        job_txn_unref(txn);
        // Starting is a second pass, after all jobs have joined the transaction. Otherwise the
        // first could complete it before the second was in it. About one job in five is left in
        // CREATED for later operations to find.
        for (ModelJob &m : model_.jobs) {
            if (pick(5)) {
                step("start " + m.id, [&] {
                    job_start(m.job);
                    model_.start(m);
                });
            }
        }
    }

    void run(int operations)
    {
        for (int n = 0; n < operations && !testing::Test::HasFatalFailure(); n++) {
            std::vector<ModelJob *> alive;
            for (ModelJob &m : model_.jobs) {
                if (m.alive) {
                    alive.push_back(&m);
                }
            }
            if (alive.empty()) {
                break;
            }
            operate(*alive[pick(alive.size())]);
        }
    }

    /* Cancels what is left; afterwards every job went once through completion. */
    void finish()
    {
        // Jobs may be left running, paused, pending or not started at this point. The model does
        // not follow this step, which is why its events are compared only as a prefix of the real
        // ones.
        job_cancel_sync_all();
        EXPECT_EQ(job_next(nullptr), nullptr);
        lines_ = log_->take();
        for (ModelJob &m : model_.jobs) {
            SCOPED_TRACE(m.id);
            TestJobLines actual = events_->of(m.id);
            // Fatal, because the range built next would run past the end of a shorter list.
            ASSERT_GE(actual.size(), m.events.size());
            /* What the model foresaw happened, and cancel-all took the job to its end. */
            EXPECT_EQ(TestJobLines(actual.begin(), actual.begin() + m.events.size()), m.events);
            // Walks the complete history, including the part the model did not foresee, and
            // requires each step to be a real change that the transition table allows.
            JobStatus prev = JOB_STATUS_UNDEFINED;
            for (const std::string &name : actual) {
                JobStatus s = (JobStatus)yapi_enum_parse(&JobStatus_lookup, name.c_str(), -1,
                                                         &error_abort);
                EXPECT_TRUE(JobSTT[prev][s] && s != prev) << name;
                prev = s;
            }
            EXPECT_EQ(prev, JOB_STATUS_NULL);
            EXPECT_TRUE(m.script->freed);
            EXPECT_EQ(m.script->completions, 1);
            // The model knows the result only if it saw the completion itself; otherwise
            // cancel-all decided it.
            if (m.completions) {
                EXPECT_EQ(m.script->completion_ret, m.ret);
            }
            for (const char *once : {":completion_cb ", ":clean", ":free"}) {
                EXPECT_EQ(count_lines(m.id + once), 1) << once;
            }
            EXPECT_EQ(count_lines(m.id + ":commit") + count_lines(m.id + ":abort"), 1);
        }
        events_->take();
    }

private:
    // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap around; run() checks for an empty
    // list first.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    int count_lines(const std::string &prefix)
    {
        int n = 0;
        for (const std::string &line : lines_) {
            // A prefix ending in a space may be followed by anything, so "j1:completion_cb " also
            // counts "j1:completion_cb 0". Other prefixes must match the whole line.
            n += line.compare(0, prefix.size(), prefix) == 0 &&
                 (line.size() == prefix.size() || prefix.back() == ' ');
        }
        return n;
    }

    // Calls a verb under the job lock and returns its error as text, for comparison with the text
    // the model's counterpart returns.
    template <typename Verb>
    static std::string verb(Verb fn)
    {
        ErrorCatch e;
        JobLockGuard guard;
        fn(&e.err);
        return e.text();
    }

    // The user verbs are issued in whatever status the job has, so refusals are tested too. Start,
    // finish and ready have no such refusal to compare and are guarded here; when the guard fails,
    // the draw does nothing.
    void operate(ModelJob &m)
    {
        switch (pick(9)) {
        case 0:
            if (m.status == JOB_STATUS_CREATED) {
                step("start " + m.id, [&] {
                    job_start(m.job);
                    model_.start(m);
                });
            }
            break;
        case 1:
            step("pause " + m.id, [&] {
                EXPECT_EQ(verb([&](Error **errp) { job_user_pause_locked(m.job, errp); }),
                          model_.user_pause(m));
            });
            break;
        case 2:
            step("resume " + m.id, [&] {
                EXPECT_EQ(verb([&](Error **errp) { job_user_resume_locked(m.job, errp); }),
                          model_.user_resume(m));
            });
            break;
        case 3: {
            bool force = pick(2);
            step(std::string(force ? "force-cancel " : "cancel ") + m.id, [&] {
                EXPECT_EQ(
                    verb([&](Error **errp) { job_user_cancel_locked(m.job, force, errp); }),
                    model_.user_cancel(m, force));
            });
            break;
        }
        case 4:
            if (runs_freely(m)) {
                int ret = pick(3) ? 0 : -EIO;
                step("finish " + m.id + " " + std::to_string(ret), [&] {
                    test_job_finish(m.job, ret);
                    model_.finish(m, ret);
                });
            }
            break;
        case 5:
            if (runs_freely(m) && m.status == JOB_STATUS_RUNNING && !m.ready_requested) {
                step("ready " + m.id, [&] {
                    test_job_request_ready(m.job);
                    model_.request_ready(m);
                });
            }
            break;
        case 6:
            step("complete " + m.id, [&] {
                EXPECT_EQ(verb([&](Error **errp) { job_complete_locked(m.job, errp); }),
                          model_.user_complete(m));
            });
            break;
        case 7:
            step("finalize " + m.id, [&] {
                EXPECT_EQ(verb([&](Error **errp) { job_finalize_locked(m.job, errp); }),
                          model_.user_finalize(m));
            });
            break;
        case 8:
            step("dismiss " + m.id, [&] {
                // The verb takes the address of the pointer; a local one keeps m.job from being
                // written to.
                Job *job = m.job;
                EXPECT_EQ(verb([&](Error **errp) { job_dismiss_locked(&job, errp); }),
                          model_.user_dismiss(m));
            });
            break;
        }
    }

    /* Started, in its run body's loop and not told to leave it yet. */
    static bool runs_freely(const ModelJob &m)
    {
        // A paused job is excluded by the status test, one whose body has returned by deferred.
        return m.started && !m.deferred && !m.exit_pending &&
               (m.status == JOB_STATUS_RUNNING || m.status == JOB_STATUS_READY);
    }

    /* Runs one operation, lets every job settle and compares them with the model. */
    template <typename Op>
    void step(const std::string &what, Op op)
    {
        // The operation acts on the real job and on the model. The comparison has to wait until
        // all jobs of the round settled, since one verb can also change the other member, perhaps
        // in another thread.
        SCOPED_TRACE(what);
        op();
        settle_all();
        check();
    }

    /* Runs under the round's watchdog. */
    void settle_all() { AIO_WAIT_WHILE(nullptr, !settled()); }

    /* No coroutine runs and no completion waits: the freed jobs are left out. */
    bool settled()
    {
        JobLockGuard guard;
        for (ModelJob &m : model_.jobs) {
            // freed is tested first, because the job pointer is not valid after that.
            if (!m.script->freed && m.job->busy) {
                return false;
            }
        }
        return true;
    }

    void check()
    {
        for (ModelJob &m : model_.jobs) {
            SCOPED_TRACE(m.id);
            EXPECT_EQ(events_->of(m.id), m.events);
            EXPECT_EQ(m.script->completions, m.completions);
            if (!m.alive) {
                EXPECT_TRUE(m.script->freed);
                continue;
            }
            // Fatal, because the lines below read the job through its pointer.
            ASSERT_FALSE(m.script->freed);
            JobLockGuard guard;
            EXPECT_EQ(m.job->status, m.status);
            EXPECT_EQ(m.job->user_paused, m.user_paused);
            EXPECT_EQ(m.job->pause_count, m.pause_count);
            EXPECT_EQ(m.job->cancelled, m.cancelled);
            EXPECT_EQ(m.job->force_cancel, m.forced);
            // Before completion the model has not worked out a result, so there is nothing to
            // compare.
            if (is_completed(m.status)) {
                EXPECT_EQ(m.job->ret, m.ret);
            }
        }
    }

    std::mt19937 &rng_;
    TestJobLog *log_;
    JobEventLog *events_;
    Model model_;
    // Filled by finish() and read by count_lines(), so counts mean nothing before that.
    TestJobLines lines_;
};

TEST_F(JobThreads, random_verbs_completions_and_failures_follow_the_model)
{
    EventLoopThread io("job-io");
    unsigned next_id = 0;

    // Stops at the first failing seed, so the trace names it and later rounds do not bury it.
    for (unsigned seed = 1; seed <= 250 && !HasFailure(); seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // A fresh generator for each round makes its operations depend on the seed alone and not
        // on earlier rounds.
        std::mt19937 rng(seed);
        Watchdog dog("a random round");
        RandomRound round(rng, &log, &events, io, &next_id);
        round.run(14);
        // Must come before the round is destroyed: the model owns the scripts, which the jobs use
        // until they are freed.
        round.finish();
    }
}

} // namespace

} // namespace job_mt_test
