/*
 * Threads and synchronisation within one thread: deadline arithmetic, trylock and recursive
 * mutexes, timed waits that time out, semaphore and event states, and the trace points.
 * Faults injected into the underlying calls check that each failure prints its line and
 * aborts; contended cases live in thread-mt-test.cc.
 */
#include "util/thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <glib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"
#include "util/thread-messages.h"

namespace thread_test {

namespace {

// The text is copied into a std::string before the GLib buffer is freed, so callers have nothing
// to release.
std::string failure_line(const char *op, int err)
{
    char *line = g_strdup_printf(YOVA_THREAD_FAILURE, op, strerror(err));
    std::string s(line);
    g_free(line);
    return s;
}

// The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s gives 1000 -
// 800 = 200 ms. The start must come from CLOCK_MONOTONIC too.
double elapsed_ms(const struct timespec &from)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - from.tv_sec) * 1e3 + (now.tv_nsec - from.tv_nsec) / 1e6;
}

} // namespace

// The cases centre on the carry into seconds. 100.7 s plus 1500 ms makes 1200000000 ns after the
// whole second is added, which must become 102 s and 200000000 ns. 100.5 s plus 500 ms lands
// exactly on a full second and must give 101 s and 0 ns, since tv_nsec has to stay below
// 1000000000.
TEST(Thread, deadline_from_milliseconds)
{
    struct Case {
        struct timespec now;
        int ms;
        struct timespec deadline;
    } cases[] = {
        {{100, 700000000}, 1500, {102, 200000000}}, {{100, 0}, 0, {100, 0}},
        {{100, 500000000}, 500, {101, 0}},          {{100, 999999999}, 1, {101, 999999}},
        {{100, 250000000}, 999, {101, 249000000}},  {{100, 0}, 60000, {160, 0}},
    };
    for (const Case &c : cases) {
        struct timespec got = yova_deadline_after_ms(c.now, c.ms);
        EXPECT_EQ(got.tv_sec, c.deadline.tv_sec)
            << c.now.tv_sec << "." << c.now.tv_nsec << " + " << c.ms;
        EXPECT_EQ(got.tv_nsec, c.deadline.tv_nsec)
            << c.now.tv_sec << "." << c.now.tv_nsec << " + " << c.ms;
    }
}

TEST(Thread, recursive_mutex_may_be_retaken_by_its_owner)
{
    YovaRecMutex mutex;
    yova_rec_mutex_init(&mutex);

    yova_rec_mutex_lock(&mutex);
    // A successful try counts as one more level of ownership, which is why two unlocks follow.
    EXPECT_EQ(yova_rec_mutex_trylock(&mutex), 0);
    yova_rec_mutex_unlock(&mutex);
    yova_rec_mutex_unlock(&mutex);
    yova_rec_mutex_destroy(&mutex);
    // Destroying clears the flag that the assertions on later use depend on.
    EXPECT_FALSE(mutex.initialized);
}

TEST(Thread, trylock_of_a_free_mutex_takes_it)
{
    YovaMutex mutex;
    yova_mutex_init(&mutex);
    EXPECT_TRUE(mutex.initialized);

    EXPECT_EQ(yova_mutex_trylock(&mutex), 0);
    /* A plain mutex is not recursive: the owner's second try fails. */
    EXPECT_EQ(yova_mutex_trylock(&mutex), -EBUSY);
    yova_mutex_unlock(&mutex);
    {
        // The guard takes the mutex now and releases it at the closing brace. The try inside the
        // block must fail and the one after it must succeed.
        YovaMutexGuard guard(&mutex);
        EXPECT_EQ(yova_mutex_trylock(&mutex), -EBUSY);
    }
    EXPECT_EQ(yova_mutex_trylock(&mutex), 0);
    yova_mutex_unlock(&mutex);
    yova_mutex_destroy(&mutex);
    EXPECT_FALSE(mutex.initialized);
}

TEST(Thread, timed_condition_wait_times_out)
{
    YovaMutex mutex;
    YovaCond cond;
    struct timespec start;

    yova_mutex_init(&mutex);
    yova_cond_init(&cond);
    clock_gettime(CLOCK_MONOTONIC, &start);
    yova_mutex_lock(&mutex);
    // No other thread knows this condition, so the wait ends by its 20 ms timeout, reported as
    // false.
    EXPECT_FALSE(yova_cond_timedwait(&cond, &mutex, 20));
    /* The mutex is owned again after the wait. */
    EXPECT_EQ(yova_mutex_trylock(&mutex), -EBUSY);
    yova_mutex_unlock(&mutex);
    // The bound lies 1 ms under the timeout, leaving room for rounding. There is no upper bound,
    // since a loaded machine may wake the thread late.
    EXPECT_GE(elapsed_ms(start), 19.0);
    yova_cond_destroy(&cond);
    yova_mutex_destroy(&mutex);
}

TEST(Thread, semaphore_timed_wait)
{
    YovaSemaphore sem;
    struct timespec start;

    yova_sem_init(&sem, 0);
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(yova_sem_timedwait(&sem, 0), -1);
    // A zero timeout must not sleep. The limit of one second is loose enough for a slow machine.
    EXPECT_LT(elapsed_ms(start), 1000.0);

    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(yova_sem_timedwait(&sem, 20), -1);
    EXPECT_GE(elapsed_ms(start), 19.0);

    yova_sem_post(&sem);
    yova_sem_post(&sem);
    EXPECT_EQ(sem.count, 2u);
    // With a count above zero even a zero timeout takes a unit, so 2 becomes 1.
    EXPECT_EQ(yova_sem_timedwait(&sem, 0), 0);
    EXPECT_EQ(sem.count, 1u);
    // This wait may be made only because one unit is left; at zero it would hang, as no other
    // thread posts.
    yova_sem_wait(&sem);
    EXPECT_EQ(sem.count, 0u);
    yova_sem_destroy(&sem);
}

// Walks the event through its three values: 0 is set, 1 is unset and 0xFFFFFFFF is busy. With a
// single thread, a wait is possible only in the set state.
TEST(Thread, event_states)
{
    YovaEvent ev;

    yova_event_init(&ev, true);
    EXPECT_EQ(ev.value, 0u);
    yova_event_wait(&ev); /* set: returns at once */
    yova_event_set(&ev);
    EXPECT_EQ(ev.value, 0u);
    yova_event_reset(&ev);
    EXPECT_EQ(ev.value, 1u);
    // A second reset must leave the value alone, so resetting is idempotent.
    yova_event_reset(&ev);
    EXPECT_EQ(ev.value, 1u);
    yova_event_set(&ev);
    EXPECT_EQ(ev.value, 0u);
    yova_event_destroy(&ev);
    EXPECT_FALSE(ev.initialized);

    yova_event_init(&ev, false);
    EXPECT_EQ(ev.value, 1u);
    /* A busy event (a waiter may sleep) stays busy across a reset. */
    ev.value = 0xFFFFFFFFu;
    // If the reset turned busy into 1, a later set could not tell that a waiter may need waking.
    yova_event_reset(&ev);
    EXPECT_EQ(ev.value, 0xFFFFFFFFu);
    yova_event_set(&ev);
    EXPECT_EQ(ev.value, 0u);
    yova_event_destroy(&ev);
}

TEST(Thread, exit_notifier_remove_clears_the_link)
{
    Notifier n = {};
    // The callback stays empty because the notifier is removed before the thread ends. That
    // removal is needed: n lives on this stack frame, and the list must not keep a pointer to it.
    n.notify = [](Notifier *, void *) {};
    yova_thread_atexit_add(&n);
    // The back link tells whether a notifier is listed. It is non-null even for the only entry,
    // where the forward link may be null.
    EXPECT_NE(n.link.le_prev, nullptr);
    yova_thread_atexit_remove(&n);
    EXPECT_EQ(n.link.le_prev, nullptr);
    EXPECT_EQ(n.link.le_next, nullptr);
}

TEST(Thread, self)
{
    YovaThread self;
    yova_thread_get_self(&self);
    EXPECT_TRUE(yova_thread_is_self(&self));
    EXPECT_TRUE(pthread_equal(self.thread, pthread_self()));
}

/* ---- fatal failures of the underlying calls ---- */

TEST(ThreadDeathTest, failed_system_call_prints_the_line_and_aborts)
{
    // Each case names the operation to fail, the error to inject, and the calls that reach the
    // operation. Set-up calls before it use other operations and so succeed. The lambdas capture
    // nothing, which lets them convert to plain function pointers.
    struct Case {
        const char *op;
        int err;
        void (*provoke)();
    } cases[] = {
        {"yova_mutex_init", EAGAIN,
         [] {
             YovaMutex m;
             yova_mutex_init(&m);
         }},
        {"yova_mutex_destroy", EBUSY,
         [] {
             YovaMutex m;
             yova_mutex_init(&m);
             yova_mutex_destroy(&m);
         }},
        {"yova_mutex_lock_impl", EDEADLK,
         [] {
             YovaMutex m;
             yova_mutex_init(&m);
             // The mutex is free and this is its first lock, so the deadlock error comes from the
             // injected fault alone.
             yova_mutex_lock(&m);
         }},
        {"yova_mutex_trylock_impl", EINVAL,
         [] {
             YovaMutex m;
             yova_mutex_init(&m);
             // The case uses EINVAL because EBUSY is an ordinary outcome of a try, returned to the
             // caller instead of aborting.
             yova_mutex_trylock(&m);
         }},
        {"yova_mutex_unlock_impl", EPERM,
         [] {
             YovaMutex m;
             yova_mutex_init(&m);
             yova_mutex_lock(&m);
             // The owner itself unlocks, so only the fault can produce EPERM.
             yova_mutex_unlock(&m);
         }},
        {"yova_rec_mutex_init", ENOMEM,
         [] {
             YovaRecMutex m;
             yova_rec_mutex_init(&m);
         }},
        /* The recursive mutex reports under the plain mutex's names. */
        {"yova_mutex_lock_impl", EAGAIN,
         [] {
             YovaRecMutex m;
             yova_rec_mutex_init(&m);
             yova_rec_mutex_lock(&m);
         }},
        {"yova_mutex_destroy", EBUSY,
         [] {
             YovaRecMutex m;
             yova_rec_mutex_init(&m);
             yova_rec_mutex_destroy(&m);
         }},
        {"yova_cond_init", ENOMEM,
         [] {
             YovaCond c;
             yova_cond_init(&c);
         }},
        {"yova_cond_destroy", EBUSY,
         [] {
             YovaCond c;
             yova_cond_init(&c);
             yova_cond_destroy(&c);
         }},
        {"yova_cond_signal", EINVAL,
         [] {
             YovaCond c;
             yova_cond_init(&c);
             yova_cond_signal(&c);
         }},
        {"yova_cond_broadcast", EINVAL,
         [] {
             YovaCond c;
             yova_cond_init(&c);
             yova_cond_broadcast(&c);
         }},
        {"yova_cond_wait_impl", EPERM,
         [] {
             YovaMutex m;
             YovaCond c;
             yova_mutex_init(&m);
             yova_cond_init(&c);
             yova_mutex_lock(&m);
             // The mutex is held, as a condition wait requires. Nobody ever signals, so without
             // the fault this call would not come back.
             yova_cond_wait(&c, &m);
         }},
        {"yova_cond_timedwait_ts", EINVAL,
         [] {
             YovaMutex m;
             YovaCond c;
             yova_mutex_init(&m);
             yova_cond_init(&c);
             yova_mutex_lock(&m);
             // The millisecond wait reports under the name of the absolute-deadline function, so
             // that is the name to inject and expect.
             yova_cond_timedwait(&c, &m, 1000);
         }},
        {"yova_thread_create", EAGAIN,
         [] {
             YovaThread t;
             yova_thread_create(
                 &t, "t", [](void *) -> void * { return nullptr; }, nullptr,
                 YOVA_THREAD_JOINABLE);
         }},
        {"yova_thread_join", ESRCH,
         [] {
             YovaThread t;
             yova_thread_create(
                 &t, "t", [](void *) -> void * { return nullptr; }, nullptr,
                 YOVA_THREAD_JOINABLE);
             // Creation has to succeed first; the fault waits for the join.
             yova_thread_join(&t);
         }},
        /* Inside a semaphore, the line names the inner operation. */
        {"yova_mutex_lock_impl", EAGAIN,
         [] {
             YovaSemaphore s;
             yova_sem_init(&s, 0);
             // Posting locks the semaphore's own mutex, so the injected lock fault surfaces here.
             yova_sem_post(&s);
         }},
        {"yova_cond_signal", EINVAL,
         [] {
             YovaSemaphore s;
             yova_sem_init(&s, 0);
             // No thread is waiting, yet the post still reaches the signal step, where the fault
             // strikes.
             yova_sem_post(&s);
         }},
    };

    // EXPECT_DEATH runs its block in a child process, so neither the fault nor the abort carries
    // over to the next case. Several operations appear more than once, and the trace names the one
    // that failed. The line is matched as a plain substring, which keeps its characters from being
    // read as a regular expression.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_DEATH(
            {
                yova_thread_inject_fault(c.op, c.err);
                c.provoke();
            },
            testing::HasSubstr(failure_line(c.op, c.err)));
    }
}

// Covers both ends of the range: a negative start value, and a post that would wrap the 32-bit
// count from 0xFFFFFFFF to 0. The count is written directly, as reaching it by posting would take
// over four billion calls.
TEST(ThreadDeathTest, semaphore_limits_abort_with_einval)
{
    EXPECT_DEATH(
        {
            YovaSemaphore s;
            yova_sem_init(&s, -1);
        },
        testing::HasSubstr(failure_line("yova_sem_init", EINVAL)));
    EXPECT_DEATH(
        {
            YovaSemaphore s;
            yova_sem_init(&s, 0);
            s.count = 0xFFFFFFFFu;
            yova_sem_post(&s);
        },
        testing::HasSubstr(failure_line("yova_sem_post", EINVAL)));
}

// Zeroed objects have initialized false. The patterns are the asserted expressions, which the
// failed assertion prints.
TEST(ThreadDeathTest, using_an_uninitialised_object_fails_an_assertion)
{
    EXPECT_DEATH(
        {
            YovaMutex m = {};
            yova_mutex_lock(&m);
        },
        "mutex->initialized");
    EXPECT_DEATH(
        {
            YovaMutex m = {};
            yova_mutex_destroy(&m);
        },
        "mutex->initialized");
    EXPECT_DEATH(
        {
            YovaCond c = {};
            yova_cond_signal(&c);
        },
        "cond->initialized");
    EXPECT_DEATH(
        {
            YovaEvent e = {};
            yova_event_set(&e);
        },
        "ev->initialized");
    // A zeroed event has value 0, which means set, yet the wait must still refuse it instead of
    // returning at once.
    EXPECT_DEATH(
        {
            YovaEvent e = {};
            yova_event_wait(&e);
        },
        "ev->initialized");
}

namespace {

/* Traces the named events while body runs; returns the lines that mention needle. */
template <typename Body>
std::string traced(std::initializer_list<const char *> events, const std::string &needle,
                   Body body)
{
    // Trace events are registered by this group's init functions, so it has to run before any name
    // is looked up.
    module_call_init(MODULE_INIT_TRACE_GROUP);
    std::vector<TraceEvent *> on;
    for (const char *name : events) {
        TraceEvent *ev = trace_event_name(name);
        // An ASSERT macro would not compile in a function that returns a value, so a missing event
        // is recorded as a failure and then skipped.
        EXPECT_NE(ev, nullptr) << name;
        if (ev) {
            trace_event_set_state_dynamic(ev, true);
            on.push_back(ev);
        }
    }
    yova_set_log(0);

    CapturedOutput err(STDERR_FILENO);
    body();
    std::string text = err.take();
    // Tracing is switched off only after the output has been taken, and before returning, so that
    // later tests run without these events.
    for (TraceEvent *ev : on) {
        trace_event_set_state_dynamic(ev, false);
    }

    std::string mine, line;
    std::istringstream lines(text);
    while (std::getline(lines, line)) {
        // Other mutexes in the process may trace as well. Keeping only the lines with the needle
        // makes the result comparable as a whole.
        if (line.find(needle) != std::string::npos) {
            mine += line + "\n";
        }
    }
    return mine;
}

} // namespace

TEST(Thread, mutex_trace_points_name_the_caller)
{
    YovaMutex mutex;
    YovaCond cond;
    yova_mutex_init(&mutex);
    yova_cond_init(&cond);
    int line = 0;
    // The address, printed as %p, serves as the needle that picks out this mutex's lines.
    char *ptr = g_strdup_printf("%p", (void *)&mutex);

    std::string text =
        traced({"yova_mutex_lock", "yova_mutex_locked", "yova_mutex_unlock"}, ptr, [&] {
            // The five mutex and condition calls must stay on consecutive lines, directly after
            // this one. The expected text counts them as line to line + 4, so anything inserted
            // between them breaks the comparison.
            line = __LINE__ + 1;
            yova_mutex_lock(&mutex);
            yova_cond_timedwait(&cond, &mutex, 1);
            yova_mutex_unlock(&mutex);
            EXPECT_EQ(yova_mutex_trylock(&mutex), 0);
            yova_mutex_unlock(&mutex);
        });

    g_autofree char *expected =
        g_strdup_printf("yova_mutex_lock waiting on mutex %1$s (%2$s:%3$d)\n"
                        "yova_mutex_locked taken mutex %1$s (%2$s:%3$d)\n"
                        "yova_mutex_unlock released mutex %1$s (%2$s:%4$d)\n"
                        "yova_mutex_locked taken mutex %1$s (%2$s:%4$d)\n"
                        "yova_mutex_unlock released mutex %1$s (%2$s:%5$d)\n"
                        "yova_mutex_locked taken mutex %1$s (%2$s:%6$d)\n"
                        "yova_mutex_unlock released mutex %1$s (%2$s:%7$d)\n",
                        ptr, __FILE__, line, line + 1, line + 2, line + 3, line + 4);
    // The order is checked as well as the text. The timed wait shows up as a release and a retake,
    // both at its own line, and the try logs only that the mutex was taken, with no waiting line
    // before it.
    EXPECT_EQ(text, expected);
    g_free(ptr);
    yova_cond_destroy(&cond);
    yova_mutex_destroy(&mutex);
}

} // namespace thread_test
