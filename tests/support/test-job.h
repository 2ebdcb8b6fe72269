/*
 * A scripted job driver for tests of the job core and of what builds on it
 * (image creation and amendment jobs, block jobs): every slot is logged,
 * and each can be left out of the driver table or given a behaviour.
 *
 *     TestJobLog log;
 *     TestJobScript a(&log, "a");              // every slot present
 *     a.without(TestJobSlot::COMPLETE);        // ... but this one
 *     a.prepare_ret = -EIO;
 *     Job *job = test_job_create("a", &a, txn, ctx, 0, &err);
 *     job_start(job);                          // logs "a:run"; the job yields
 *     test_job_finish(job, 0);                 // run returns 0 at once...
 *     aio_poll(yova_get_aio_context(), false); // ... and the main loop completes it
 *     EXPECT_EQ(log.take(), TestJobLines({"a:run", "a:prepare", "a:commit", ...}));
 *
 * Log lines are "<name>:<slot>" ("a:cancel force", "a:cancel soft" tell the
 * argument of cancel), "<name>:completion_cb <ret>" for the completion
 * callback and, with log_notifiers, "<name>:notify <list>" for the job's
 * notifier lists (idle excepted). Every slot fails the test when it is
 * called with job_mutex held.
 *
 * The default run body loops: it records the context it runs in, leaves
 * when test_job_finish (or the default complete slot) asked it to, when the
 * job is force-cancelled or (with soft_cancel_ends_run) when any cancel was
 * requested, turns the job "ready" once asked to, and otherwise yields (or
 * sleeps sleep_ns) and counts a pass. It returns exit_ret with exit_error
 * when it was asked to leave, else 0.
 *
 * The completion callback is the script's (the job's completion_opaque is
 * the script, which is how the slots find it), so one script drives one
 * job, and must outlive it. Each job also gets an idle notifier that kicks
 * waiters (aio_wait_kick), so test_job_wait in the main thread sees every
 * yield of a job running in another thread.
 *
 * A kind of job whose driver extends JobDriver (block jobs) builds its own
 * table around test_job_driver_fill, creates the job its own way with
 * test_job_completion_cb and the script as completion callback and opaque,
 * and then calls test_job_attach.
 *
 * JobEventLog records the JOB_STATUS_CHANGE events sent meanwhile through
 * the event-emit test hook, as "<id>:<status>" lines; any thread may send.
 * Made with JobEventLog::WITH_BLOCK_JOB_EVENTS it also records the
 * block-job events in the same order, as "<id>:<EVENT NAME>" lines (the
 * ID is the event's "device", or "id" for BLOCK_JOB_PENDING), and keeps
 * each one's data as JSON text (data_of).
 */
#ifndef TESTS_SUPPORT_TEST_JOB_H
#define TESTS_SUPPORT_TEST_JOB_H

#include <assert.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "block/jobs/job.h"
#include "tests/support/bounded-wait.h"
#include "util/async/aio-wait.h"
#include "util/async/main-loop.h"
#include "util/macros.h"
#include "yapi/yapi-gen.h"
#include "yapi/yapi-util.h"
#include "yobject/json-writer.h"
#include "yobject/ydict.h"

enum class TestJobSlot : unsigned {
    RUN,
    PAUSE,
    RESUME,
    USER_RESUME,
    COMPLETE,
    PREPARE,
    COMMIT,
    ABORT,
    CLEAN,
    CANCEL,
    FREE,
    RESCHEDULE,
    COUNT
};

inline constexpr const char *TEST_JOB_SLOT_NAMES[] = {
    "run",    "pause", "resume", "user_resume", "complete", "prepare",
    "commit", "abort", "clean",  "cancel",      "free",     "reschedule",
};
static_assert(ARRAY_SIZE(TEST_JOB_SLOT_NAMES) == (size_t)TestJobSlot::COUNT);

using TestJobLines = std::vector<std::string>;

/* Log lines of any number of jobs, from any thread, in the order they came. */
class TestJobLog {
public:
    void add(std::string line)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::move(line));
    }

    /* The lines so far; the log is empty afterwards. */
    TestJobLines take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(lines_, {});
    }

    TestJobLines lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    /* The lines that start with prefix ("a:" for one job's), in order. */
    TestJobLines starting_with(const std::string &prefix) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        TestJobLines out;
        for (const std::string &line : lines_) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    int count(const std::string &line) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string &l : lines_) {
            n += l == line;
        }
        return n;
    }

private:
    mutable std::mutex mutex_;
    TestJobLines lines_;
};

struct TestJobScript;

/* A notifier that knows its script and the name of its list. */
struct TestJobNotifier {
    Notifier notifier;
    TestJobScript *script;
    const char *list;
};

struct TestJobScript {
    TestJobScript(TestJobLog *log, std::string name) : log(log), name(std::move(name)) {}
    TestJobScript(const TestJobScript &) = delete;
    TestJobScript &operator=(const TestJobScript &) = delete;

    /* ---- The driver table (fixed once the job is created) ---- */

    TestJobScript &without(TestJobSlot slot)
    {
        absent |= 1u << (unsigned)slot;
        return *this;
    }
    bool has(TestJobSlot slot) const { return !(absent & (1u << (unsigned)slot)); }

    unsigned absent = 0;
    JobType type = JOB_TYPE_CREATE;
    size_t instance_size = sizeof(Job);

    /* ---- Behaviour (set before the slot can be called) ---- */

    /* Replaces the default run body. */
    std::function<int(Job *, Error **)> run;
    /* Called in every slot after its log line (for run, before the body). */
    std::function<void(Job *)> on[(size_t)TestJobSlot::COUNT];
    /* Replaces the default cancel answer: forced when asked so or when the job never ran. */
    std::function<bool(Job *, bool force)> cancel;
    /* Called after the completion callback's log line. */
    std::function<void(int ret)> on_completion;
    int prepare_ret = 0;
    /* When set, the complete slot fails with it instead of ending the run. */
    std::string complete_error;
    bool log_notifiers = false;

    /* ---- What the default run body reads (any thread may set them) ---- */

    std::atomic<bool> ready_at_start{false};
    std::atomic<bool> ready_requested{false};
    std::atomic<bool> soft_cancel_ends_run{true};
    std::atomic<int64_t> sleep_ns{0};
    /* Published by exit_requested: exit_ret and exit_error are written before it. */
    std::atomic<bool> exit_requested{false};
    int exit_ret = 0;
    std::string exit_error;

    /* ---- What happened ---- */

    std::atomic<int> passes{0};
    std::atomic<int> idles{0};
    std::atomic<int> completions{0};
    std::atomic<int> completion_ret{1};
    std::atomic<bool> freed{false};

    /* The contexts the default run body found itself in, one per pass and at the start. */
    std::vector<AioContext *> contexts() const
    {
        std::lock_guard<std::mutex> lock(contexts_mutex);
        return contexts_seen;
    }
    AioContext *last_context() const
    {
        std::lock_guard<std::mutex> lock(contexts_mutex);
        return contexts_seen.empty() ? nullptr : contexts_seen.back();
    }

    TestJobLog *log;
    std::string name;
    Job *job = nullptr;

    /* Set up by test_job_attach: idle first, then the logged lists. */
    TestJobNotifier notifiers[5]{};

    mutable std::mutex contexts_mutex;
    std::vector<AioContext *> contexts_seen;
};

/* ---- The slots ---- */

inline void test_job_completion_cb(void *opaque, int ret);

inline TestJobScript *test_job_script(Job *job)
{
    assert(job->completion_cb == test_job_completion_cb);
    return static_cast<TestJobScript *>(job->completion_opaque);
}

/* The log line, the lock check and the hook every slot starts with. */
inline TestJobScript *test_job_slot_called(Job *job, TestJobSlot slot, const char *detail = "")
{
    TestJobScript *s = test_job_script(job);
    const char *slot_name = TEST_JOB_SLOT_NAMES[(size_t)slot];

    s->log->add(s->name + ":" + slot_name + detail);
    if (job_mutex_held()) {
        ADD_FAILURE() << s->name << ":" << slot_name << " called with job_mutex held";
    }
    if (s->on[(size_t)slot]) {
        s->on[(size_t)slot](job);
    }
    return s;
}

inline int test_job_default_run(Job *job, TestJobScript *s, Error **errp)
{
    bool ready = false;

    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s->contexts_mutex);
            s->contexts_seen.push_back(yova_get_current_aio_context());
        }
        if (s->exit_requested.load(std::memory_order_acquire)) {
            break;
        }
        if (!ready && (s->ready_at_start || s->ready_requested)) {
            job_transition_to_ready(job);
            ready = true;
        }
        if (job_is_cancelled(job) || (s->soft_cancel_ends_run && job_cancel_requested(job))) {
            break;
        }
        if (s->sleep_ns) {
            job_sleep_ns(job, s->sleep_ns);
        } else {
            job_yield(job);
        }
        s->passes++;
    }
    /* Left because of a cancel: nothing was scripted. */
    if (!s->exit_requested.load(std::memory_order_acquire)) {
        return 0;
    }
    if (!s->exit_error.empty()) {
        error_setg(errp, "%s", s->exit_error.c_str());
    }
    return s->exit_ret;
}

inline int test_job_run(Job *job, Error **errp)
{
    TestJobScript *s = test_job_slot_called(job, TestJobSlot::RUN);
    return s->run ? s->run(job, errp) : test_job_default_run(job, s, errp);
}

inline void test_job_pause(Job *job)
{
    test_job_slot_called(job, TestJobSlot::PAUSE);
}

inline void test_job_resume(Job *job)
{
    test_job_slot_called(job, TestJobSlot::RESUME);
}

inline void test_job_user_resume(Job *job)
{
    test_job_slot_called(job, TestJobSlot::USER_RESUME);
}

/* Asks the default run body to return ret (with error text, when given) and wakes it. */
inline void test_job_finish(Job *job, int ret, const char *error = nullptr)
{
    TestJobScript *s = test_job_script(job);
    s->exit_ret = ret;
    s->exit_error = error ? error : "";
    s->exit_requested.store(true, std::memory_order_release);
    job_enter(job);
}

inline void test_job_complete(Job *job, Error **errp)
{
    TestJobScript *s = test_job_slot_called(job, TestJobSlot::COMPLETE);
    if (!s->complete_error.empty()) {
        error_setg(errp, "%s", s->complete_error.c_str());
        return;
    }
    test_job_finish(job, 0);
}

inline int test_job_prepare(Job *job)
{
    return test_job_slot_called(job, TestJobSlot::PREPARE)->prepare_ret;
}

inline void test_job_commit(Job *job)
{
    test_job_slot_called(job, TestJobSlot::COMMIT);
}

inline void test_job_abort(Job *job)
{
    test_job_slot_called(job, TestJobSlot::ABORT);
}

inline void test_job_clean(Job *job)
{
    test_job_slot_called(job, TestJobSlot::CLEAN);
}

inline bool test_job_cancel(Job *job, bool force)
{
    TestJobScript *s =
        test_job_slot_called(job, TestJobSlot::CANCEL, force ? " force" : " soft");
    if (s->cancel) {
        return s->cancel(job, force);
    }
    /* Called in the main thread, the only one that starts jobs. */
    return force || !job->coroutine;
}

inline void test_job_free(Job *job)
{
    TestJobScript *s = test_job_slot_called(job, TestJobSlot::FREE);
    s->freed = true;
    s->job = nullptr;
}

/* The block I/O path calls it on a job parked on a node; the job core never does. */
inline void test_job_reschedule(Job *job)
{
    test_job_slot_called(job, TestJobSlot::RESCHEDULE);
}

inline void test_job_completion_cb(void *opaque, int ret)
{
    TestJobScript *s = static_cast<TestJobScript *>(opaque);

    s->log->add(s->name + ":completion_cb " + std::to_string(ret));
    if (job_mutex_held()) {
        ADD_FAILURE() << s->name << ": completion_cb called with job_mutex held";
    }
    s->completion_ret = ret;
    s->completions++;
    if (s->on_completion) {
        s->on_completion(ret);
    }
}

/* The job slots of a driver table: the script's instance size, type and present slots. */
inline void test_job_driver_fill(JobDriver *drv, const TestJobScript *s)
{
    auto pick = [s](TestJobSlot slot, auto fn) { return s->has(slot) ? fn : nullptr; };
    *drv = JobDriver{
        .instance_size = s->instance_size,
        .job_type = s->type,
        .run = pick(TestJobSlot::RUN, test_job_run),
        .pause = pick(TestJobSlot::PAUSE, test_job_pause),
        .resume = pick(TestJobSlot::RESUME, test_job_resume),
        .user_resume = pick(TestJobSlot::USER_RESUME, test_job_user_resume),
        .complete = pick(TestJobSlot::COMPLETE, test_job_complete),
        .prepare = pick(TestJobSlot::PREPARE, test_job_prepare),
        .commit = pick(TestJobSlot::COMMIT, test_job_commit),
        .abort = pick(TestJobSlot::ABORT, test_job_abort),
        .clean = pick(TestJobSlot::CLEAN, test_job_clean),
        .cancel = pick(TestJobSlot::CANCEL, test_job_cancel),
        .free = pick(TestJobSlot::FREE, test_job_free),
        .reschedule = pick(TestJobSlot::RESCHEDULE, test_job_reschedule),
    };
}

/* The driver table for a script: one per combination, kept for the life of the program. */
inline const JobDriver *test_job_driver(const TestJobScript *s)
{
    static std::mutex mutex;
    static std::map<std::tuple<unsigned, JobType, size_t>, JobDriver> drivers;

    std::lock_guard<std::mutex> lock(mutex);
    auto [it, added] = drivers.try_emplace({s->absent, s->type, s->instance_size});
    if (added) {
        test_job_driver_fill(&it->second, s);
    }
    return &it->second;
}

/* ---- Notifiers ---- */

inline void test_job_idle(Notifier *n, void *)
{
    container_of(n, TestJobNotifier, notifier)->script->idles++;
    aio_wait_kick();
}

inline void test_job_notified(Notifier *n, void *)
{
    TestJobNotifier *tn = container_of(n, TestJobNotifier, notifier);
    if (tn->script->log_notifiers) {
        tn->script->log->add(tn->script->name + ":notify " + tn->list);
    }
}

/* ---- Creation and waiting ---- */

/* Binds a new job (created with the script's completion callback) to its script. */
inline void test_job_attach(Job *job, TestJobScript *s)
{
    assert(!s->job && "one script drives one job");
    assert(test_job_script(job) == s);
    s->job = job;

    JobLockGuard guard;
    NotifierList *lists[] = {&job->idle_notifiers, &job->pending_notifiers,
                             &job->ready_notifiers, &job->finalize_cancelled_notifiers,
                             &job->finalize_completed_notifiers};
    const char *names[] = {"idle", "pending", "ready", "finalize-cancelled",
                           "finalize-completed"};
    static_assert(ARRAY_SIZE(lists) == ARRAY_SIZE(s->notifiers));
    for (size_t i = 0; i < ARRAY_SIZE(lists); i++) {
        TestJobNotifier *tn = &s->notifiers[i];
        *tn = TestJobNotifier{{i ? test_job_notified : test_job_idle, {}}, s, names[i]};
        notifier_list_add(lists[i], &tn->notifier);
    }
}

/* job_create with the script's driver and completion callback, attached to the script. */
inline Job *test_job_create(const char *id, TestJobScript *s, JobTxn *txn, AioContext *ctx,
                            int flags, Error **errp)
{
    Job *job = static_cast<Job *>(
        job_create(id, test_job_driver(s), txn, ctx, flags, test_job_completion_cb, s, errp));
    if (job) {
        test_job_attach(job, s);
    }
    return job;
}

/* In the test's main thread: asks the job's run body to turn it "ready" and wakes it. */
inline void test_job_request_ready(Job *job)
{
    test_job_script(job)->ready_requested = true;
    job_enter(job);
}

/*
 * In the main thread: polls the main context until done() holds. Jobs kick
 * the wait whenever their coroutine yields; a wait that never ends aborts
 * the test program after BOUNDED_WAIT_MS instead of hanging it.
 */
template <typename Done>
void test_job_wait(Done done, const char *what = "test_job_wait")
{
    Watchdog dog(what);
    AIO_WAIT_WHILE(nullptr, !done());
}

/* The job's status, read under job_mutex. */
inline JobStatus test_job_status(Job *job)
{
    JobLockGuard guard;
    return job->status;
}

inline const char *test_job_status_name(JobStatus status)
{
    return yapi_enum_lookup(&JobStatus_lookup, status);
}

/* ---- Status events ---- */

class JobEventLog {
public:
    enum BlockJobEvents { WITHOUT_BLOCK_JOB_EVENTS, WITH_BLOCK_JOB_EVENTS };

    explicit JobEventLog(BlockJobEvents block_job_events = WITHOUT_BLOCK_JOB_EVENTS)
        : block_job_events_(block_job_events == WITH_BLOCK_JOB_EVENTS)
    {
        EXPECT_EQ(yapi_event_emit_test_hook, nullptr) << "one event hook at a time";
        current_ = this;
        yapi_event_emit_test_hook = record;
    }

    ~JobEventLog()
    {
        yapi_event_emit_test_hook = nullptr;
        current_ = nullptr;
    }

    JobEventLog(const JobEventLog &) = delete;
    JobEventLog &operator=(const JobEventLog &) = delete;

    /* The events so far, as "<id>:<status>"; the log is empty afterwards. */
    TestJobLines take() { return log_.take(); }
    TestJobLines lines() const { return log_.lines(); }
    /* One job's events, as status names. */
    TestJobLines of(const std::string &id) const
    {
        TestJobLines out;
        for (const std::string &line : log_.starting_with(id + ":")) {
            out.push_back(line.substr(id.size() + 1));
        }
        return out;
    }

    /* The data of every recorded block-job event named event, as JSON text, in order. */
    std::vector<std::string> data_of(const std::string &event) const
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        std::vector<std::string> out;
        for (const auto &[name, json] : data_) {
            if (name == event) {
                out.push_back(json);
            }
        }
        return out;
    }

private:
    static void record(const char *event, YDict *dict)
    {
        YDict *data = ydict_get_ydict(dict, "data");
        if (strcmp(event, "JOB_STATUS_CHANGE") == 0) {
            current_->log_.add(std::string(ydict_get_str(data, "id")) + ":" +
                               ydict_get_str(data, "status"));
            return;
        }
        if (!current_->block_job_events_ || strncmp(event, "BLOCK_JOB_", 10) != 0) {
            return;
        }
        const char *id = ydict_get_try_str(data, "device");
        if (!id) {
            id = ydict_get_try_str(data, "id");
        }
        GString *json = yobject_to_json(YOBJECT(data));
        {
            std::lock_guard<std::mutex> lock(current_->data_mutex_);
            current_->data_.emplace_back(event, std::string(json->str, json->len));
        }
        g_string_free(json, TRUE);
        current_->log_.add(std::string(id ? id : "") + ":" + event);
    }

    static inline JobEventLog *current_ = nullptr;
    bool block_job_events_;
    TestJobLog log_;
    mutable std::mutex data_mutex_;
    std::vector<std::pair<std::string, std::string>> data_;
};

#endif
