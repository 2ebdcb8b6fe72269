/*
 * Tasks run in worker threads: the thread they run in, the context they
 * complete on, waiting for them, and the order in which their data is
 * released.
 */
#include "io/task.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/error.h"
#include "util/thread.h"

namespace task_mt_test {

namespace {

// Shared between the worker and the completing thread without a lock. The worker writes its fields
// before it returns, the callback runs after that, and the test reads the rest once the task has
// completed.
struct ThreadTaskLog {
    /* Filled by the worker. */
    char worker_name[16] = "";
    // Matches neither the joinable nor the detached constant, so a worker that did not fill it in
    // is noticed.
    int worker_detach_state = -1;
    pthread_t worker_thread = {};
    /* Filled by the callback and the destroy functions. */
    pthread_t callback_thread = {};
    int callbacks = 0;
    bool had_error = false;
    std::string error;
    std::string worker_data_at_callback;
    std::vector<std::string> events;
    // A plain bool is enough for iterate_until_done(), because the callback that sets it runs in
    // the thread that polls it.
    bool done = false;
};

/* What the worker fills in for the callback to read; freed by the worker destroy. */
struct WorkerData {
    ThreadTaskLog *log;
    // Null until the worker sets it, as worker_data() allocates the record zeroed.
    char *text;
    bool fail;
};

void worker(YIOTask *task, gpointer opaque)
{
    WorkerData *data = static_cast<WorkerData *>(opaque);
    ThreadTaskLog *log = data->log;
    pthread_attr_t attr;

    log->worker_thread = pthread_self();
    // The buffer holds the 15 characters and terminator that Linux allows for a thread name;
    // "io-task-worker" needs 14 and a terminator.
    pthread_getname_np(pthread_self(), log->worker_name, sizeof(log->worker_name));
    // Reads the attributes of the running thread, which is how the detach state becomes visible.
    // The attribute object is initialised by this call and has to be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getdetachstate(&attr, &log->worker_detach_state);
    pthread_attr_destroy(&attr);

    data->text = g_strdup("filled by the worker");
    if (data->fail) {
        Error *err = nullptr;
        error_setg(&err, "worker failed");
        // The error is handed to the task, and callback() takes it out again with
        // yio_task_propagate_error().
        yio_task_set_error(task, err);
    }
}

void worker_destroy(gpointer opaque)
{
    WorkerData *data = static_cast<WorkerData *>(opaque);
    // The log is reached through the record, so the event has to be noted before the record is
    // freed.
    data->log->events.push_back("worker destroy");
    g_free(data->text);
    g_free(data);
}

void callback(YIOTask *task, gpointer opaque)
{
    ThreadTaskLog *log = static_cast<ThreadTaskLog *>(opaque);
    Error *err = nullptr;

    log->callbacks++;
    log->callback_thread = pthread_self();
    // The return value tells whether the task failed, and the error itself moves into err for
    // take_error() to consume.
    log->had_error = yio_task_propagate_error(task, &err);
    log->error = take_error(err);
    log->events.push_back("callback");
    log->done = true;
}

void task_destroy(gpointer opaque)
{
    static_cast<ThreadTaskLog *>(opaque)->events.push_back("destroy");
}

/* The worker's record keeps a pointer back to the log for the callback to find. */
WorkerData *worker_data(ThreadTaskLog *log, bool fail)
{
    WorkerData *data = g_new0(WorkerData, 1);
    data->log = log;
    data->fail = fail;
    return data;
}

// For tasks whose opaque pointer is the worker's record instead of the log. It reads the worker's
// text, which holds only as long as the worker destroy runs after the callback.
void callback_reading_worker_data(YIOTask *task, gpointer opaque)
{
    WorkerData *data = static_cast<WorkerData *>(opaque);
    callback(task, data->log);
    data->log->worker_data_at_callback = data->text;
}

void iterate_until_done(GMainContext *ctx, ThreadTaskLog *log)
{
    while (!log->done) {
        // Blocks until a source is ready instead of spinning, so ctx has to be the context the
        // task completes on.
        g_main_context_iteration(ctx, TRUE);
    }
}

} // namespace

class ThreadTask : public testing::Test {
protected:
    // Naming has to be on before a worker starts, since the tests read the thread's name back.
    // TearDown() switches it off for the tests that follow.
    void SetUp() override { yova_thread_naming(true); }
    void TearDown() override { yova_thread_naming(false); }
};

TEST_F(ThreadTask, worker_runs_in_a_detached_named_thread_and_completes_on_the_default_context)
{
    ThreadTaskLog log;
    YIOTask *task = yio_task_new(nullptr, callback, &log, task_destroy);

    // The null context selects the default one, which is also what the null in the next call
    // iterates.
    yio_task_run_in_thread(task, worker, worker_data(&log, false), worker_destroy, nullptr);
    iterate_until_done(nullptr, &log);

    EXPECT_STREQ(log.worker_name, "io-task-worker");
    EXPECT_EQ(log.worker_detach_state, PTHREAD_CREATE_DETACHED);
    EXPECT_FALSE(pthread_equal(log.worker_thread, pthread_self()));
    EXPECT_TRUE(pthread_equal(log.callback_thread, pthread_self()));
    EXPECT_FALSE(log.had_error);
    // The callback comes first because it may still read the worker's data; the task's own data
    // goes last.
    EXPECT_EQ(log.events, (std::vector<std::string>{"callback", "worker destroy", "destroy"}));
}

TEST_F(ThreadTask, completion_runs_on_the_chosen_context_only)
{
    ThreadTaskLog log;
    GMainContext *ctx = g_main_context_new();
    YIOTask *task = yio_task_new(nullptr, callback, &log, nullptr);

    yio_task_run_in_thread(task, worker, worker_data(&log, true), worker_destroy, ctx);
    iterate_until_done(ctx, &log);

    EXPECT_EQ(log.callbacks, 1);
    EXPECT_TRUE(log.had_error);
    EXPECT_EQ(log.error, "worker failed");
    // Runs whatever is pending on the default context without blocking, so a completion wrongly
    // queued there too would raise the callback count.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(log.callbacks, 1);
    g_main_context_unref(ctx);
}

TEST_F(ThreadTask, the_callback_reads_what_the_worker_filled_in)
{
    ThreadTaskLog log;
    WorkerData *data = worker_data(&log, false);
    // The same record serves the callback and the worker. Only worker_destroy() frees it, so the
    // task gets no destroy function of its own.
    YIOTask *task = yio_task_new(nullptr, callback_reading_worker_data, data, nullptr);

    yio_task_run_in_thread(task, worker, data, worker_destroy, nullptr);
    iterate_until_done(nullptr, &log);
    EXPECT_EQ(log.worker_data_at_callback, "filled by the worker");
    EXPECT_EQ(log.events, (std::vector<std::string>{"callback", "worker destroy"}));
}

TEST_F(ThreadTask, waiting_completes_in_the_waiting_thread_and_never_on_the_context)
{
    ThreadTaskLog log;
    GMainContext *ctx = g_main_context_new();
    YIOTask *task = yio_task_new(nullptr, callback, &log, task_destroy);

    yio_task_run_in_thread(task, worker, worker_data(&log, false), worker_destroy, ctx);
    // Nothing iterates ctx in this test, so the wait alone can complete the task, and it does so
    // in this thread.
    yio_task_wait_thread(task);

    EXPECT_EQ(log.callbacks, 1);
    EXPECT_TRUE(pthread_equal(log.callback_thread, pthread_self()));
    EXPECT_EQ(log.events, (std::vector<std::string>{"callback", "worker destroy", "destroy"}));
    // False means nothing was dispatched: the wait left no completion behind on ctx to run a
    // second time.
    EXPECT_FALSE(g_main_context_iteration(ctx, FALSE));
    EXPECT_EQ(log.callbacks, 1);
    g_main_context_unref(ctx);
}

TEST_F(ThreadTask, many_tasks_complete_once_each)
{
    constexpr int N = 32;
    ThreadTaskLog logs[N];

    for (int i = 0; i < N; i++) {
        YIOTask *task = yio_task_new(nullptr, callback, &logs[i], nullptr);
        // Odd indexes fail, so 16 of the 32 tasks carry an error and each log must show its own
        // task's outcome.
        yio_task_run_in_thread(task, worker, worker_data(&logs[i], i % 2), worker_destroy,
                               nullptr);
    }
    for (int i = 0; i < N; i++) {
        iterate_until_done(nullptr, &logs[i]);
    }
    // Counted only after all tasks are done, so a repeated callback run during a later wait is
    // caught as well.
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(logs[i].callbacks, 1);
        EXPECT_EQ(logs[i].had_error, i % 2 == 1);
    }
}

namespace {

/* The scheduler state letter of one thread of this process ('S': asleep). */
char thread_state(pid_t tid)
{
    g_autofree char *path = g_strdup_printf("/proc/self/task/%d/stat", (int)tid);
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr)) {
        return '?';
    }
    /* "tid (name) S ...": the name may hold blanks and parentheses. */
    const char *paren = strrchr(text, ')');
    // The last closing parenthesis ends the name: in "7 (a) b) S 1" the state is the letter two
    // places after it. The check for a blank also stops at the terminator if the text ends there.
    return paren && paren[1] == ' ' ? paren[2] : '?';
}

// One per round, on the waiter's stack. The counters are plain ints because the waiter reads them
// only after yio_task_wait_thread() returns.
struct RaceRound {
    std::atomic<bool> waiting{false};
    pid_t waiter_tid = 0;
    int callbacks = 0;
    int destroys = 0;
};

/*
 * Finishes only once the waiter sleeps inside yio_task_wait_thread, so the
 * completion it publishes races the waiter's wake-up against a context
 * that another thread is busy iterating.
 */
void race_worker(YIOTask *, gpointer opaque)
{
    RaceRound *round = static_cast<RaceRound *>(opaque);
    // The flag goes up after the task was started, so a sleep of the waiter before that point is
    // not mistaken for the wait.
    while (!round->waiting.load(std::memory_order_acquire)) {
        sched_yield();
    }
    // An unreadable state comes back as '?' and simply keeps the loop polling.
    while (thread_state(round->waiter_tid) != 'S') {
        sched_yield();
    }
}

void race_callback(YIOTask *, gpointer opaque)
{
    static_cast<RaceRound *>(opaque)->callbacks++;
}

void race_destroy(gpointer opaque)
{
    static_cast<RaceRound *>(opaque)->destroys++;
}

} // namespace

TEST(ThreadTaskRace, waiting_while_another_thread_runs_the_context_completes_once)
{
    // Which thread wins differs from run to run, so the race is repeated many times to meet both
    // outcomes.
    constexpr int ROUNDS = 1000;
    struct Runner {
        GMainContext *ctx;
        std::atomic<bool> stop;
    } runner = {g_main_context_new(), false};
    YovaThread thread;
    yova_thread_create(
        &thread, "context-runner",
        [](void *opaque) -> void * {
            Runner *r = static_cast<Runner *>(opaque);
            // Relaxed order is enough, as the flag only ends the loop and passes no other data
            // along.
            while (!r->stop.load(std::memory_order_relaxed)) {
                g_main_context_iteration(r->ctx, TRUE);
            }
            return nullptr;
        },
        &runner, YOVA_THREAD_JOINABLE);

    for (int i = 0; i < ROUNDS; i++) {
        RaceRound round;
        round.waiter_tid = gettid();
        YIOTask *task = yio_task_new(nullptr, race_callback, &round, race_destroy);
        yio_task_run_in_thread(task, race_worker, &round, nullptr, runner.ctx);
        // Set right before the wait, so the next sleep the worker sees is the one it is looking
        // for.
        round.waiting.store(true, std::memory_order_release);
        yio_task_wait_thread(task);
        /* Whichever thread completed it, the callback has run once by now. */
        if (round.callbacks != 1 || round.destroys != 1) {
            ADD_FAILURE() << "round " << i << ": " << round.callbacks << " callbacks, "
                          << round.destroys << " releases";
            // Leaves the loop instead of the function: the runner thread still uses runner on this
            // stack and must be stopped and joined below.
            break;
        }
    }

    runner.stop = true;
    // The flag is set first, then the blocked iteration is woken to see it. If the thread is not
    // blocking yet, the wake-up makes its next iteration return at once.
    g_main_context_wakeup(runner.ctx);
    yova_thread_join(&thread);
    g_main_context_unref(runner.ctx);
}

namespace {

// Only callbacks is atomic, because the runner polls it. The other fields are read after the
// runner has been joined.
struct LateRound {
    std::atomic<int> callbacks{0};
    int destroys = 0;
    pthread_t callback_thread = {};
};

void late_callback(YIOTask *, gpointer opaque)
{
    LateRound *round = static_cast<LateRound *>(opaque);
    round->callback_thread = pthread_self();
    // Comes after callback_thread is stored, so a thread that sees the count also sees which
    // thread ran the callback.
    round->callbacks.fetch_add(1, std::memory_order_release);
}

void late_destroy(gpointer opaque)
{
    static_cast<LateRound *>(opaque)->destroys++;
}

void empty_worker(YIOTask *, gpointer) {}

} // namespace

/*
 * The waiter is held back until another thread has run the whole completion
 * on the context (callback, release, and the idle source gone with its
 * dispatch), the worst moment a waiter can come: the task must still be
 * there for it, and the wait returns without a second callback.
 */
TEST(ThreadTaskRace, a_waiter_that_comes_after_another_thread_completed_the_task_finds_it)
{
    constexpr int ROUNDS = 8;
    GMainContext *ctx = g_main_context_new();

    for (int i = 0; i < ROUNDS; i++) {
        LateRound round;
        YIOTask *task = yio_task_new(nullptr, late_callback, &round, late_destroy);
        yio_task_run_in_thread(task, empty_worker, nullptr, nullptr, ctx);

        struct Runner {
            GMainContext *ctx;
            LateRound *round;
            pthread_t self;
        } runner = {ctx, &round, {}};
        YovaThread thread;
        yova_thread_create(
            &thread, "context-runner",
            [](void *opaque) -> void * {
                Runner *r = static_cast<Runner *>(opaque);
                // Recorded by the runner itself and read only after the join, to be compared with
                // the thread the callback ran in.
                r->self = pthread_self();
                // The count is checked between iterations, so the loop ends only after the
                // dispatch that ran the callback has returned, with the release and the removal of
                // the source behind it.
                while (r->round->callbacks.load(std::memory_order_acquire) == 0) {
                    g_main_context_iteration(r->ctx, TRUE);
                }
                return nullptr;
            },
            &runner, YOVA_THREAD_JOINABLE);
        // Joining before the wait puts the whole completion ahead of the waiter, so the order does
        // not depend on timing.
        yova_thread_join(&thread);

        yio_task_wait_thread(task);
        ASSERT_EQ(round.callbacks.load(), 1) << "round " << i;
        ASSERT_EQ(round.destroys, 1) << "round " << i;
        // Shows that the runner completed the task; had the wait done it, the callback thread
        // would be this one.
        ASSERT_TRUE(pthread_equal(round.callback_thread, runner.self)) << "round " << i;
    }
    // After all the rounds no completion may be left on the context.
    EXPECT_FALSE(g_main_context_iteration(ctx, FALSE));
    g_main_context_unref(ctx);
}

} // namespace task_mt_test
