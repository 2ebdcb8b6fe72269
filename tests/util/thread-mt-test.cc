/* Thread primitives across real threads. */
#include "tests/support/cpus.h"
#include "util/bitmap.h"
#include "util/macros.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace thread_mt_test {

namespace {

/* Spins (yielding) until pred holds: for states that have no event to wait on. */
template <typename Pred>
void await(Pred pred)
{
    while (!pred()) {
        sched_yield();
    }
}

// The buffer starts out empty and the call's result is not checked, so a lookup that writes
// nothing gives an empty string.
std::string thread_name(pthread_t thread)
{
    char name[64] = "";
    pthread_getname_np(thread, name, sizeof(name));
    return name;
}

/* ---- exit notifiers ---- */

struct ExitLog;

// A notifier callback receives only the address of the embedded notifier. Keeping the log pointer
// and the letter beside it lets note_exit reach both without any global state.
struct Named {
    Notifier notifier;
    ExitLog *log;
    char name;
};

/* Notifiers must outlive the routine: they run after it returns. */
struct ExitLog {
    std::string text;
    bool exit_early;
    Named a, b, gone;
};

void note_exit(Notifier *notifier, void *data)
{
    // This steps back from the member to the Named around it, which works only because the
    // notifier is embedded by value.
    Named *n = container_of(notifier, Named, notifier);
    n->log->text += n->name;
    // The expected texts contain no '!', so they also check that data is null when a thread ends.
    if (data) {
        n->log->text += '!';
    }
}

// Adds A, X and B, then takes X out again, so running newest first must log "BA". The dash is
// written only on the normal return: "-BA" shows that the notifiers ran after the routine's last
// step, and plain "BA" that the early exit skipped it.
void *register_exit_notifiers(void *opaque)
{
    ExitLog *log = static_cast<ExitLog *>(opaque);

    log->a = {{note_exit, {}}, log, 'A'};
    log->b = {{note_exit, {}}, log, 'B'};
    log->gone = {{note_exit, {}}, log, 'X'};
    yova_thread_atexit_add(&log->a.notifier);
    yova_thread_atexit_add(&log->gone.notifier);
    yova_thread_atexit_add(&log->b.notifier);
    // X sits between the two others in the list, so a removal that joined its neighbours wrongly
    // would lose A or B from the text.
    yova_thread_atexit_remove(&log->gone.notifier);
    if (log->exit_early) {
        yova_thread_exit(reinterpret_cast<void *>(0x5678));
    }
    log->text += "-";
    return reinterpret_cast<void *>(0x1234);
}

} // namespace

TEST(ThreadMt, exit_notifiers_run_newest_first_after_the_routine)
{
    ExitLog log = {};
    YovaThread thread;

    yova_thread_create(&thread, "exit-test", register_exit_notifiers, &log,
                       YOVA_THREAD_JOINABLE);
    // The notifiers append to log.text on the new thread, so the text may be read only after the
    // join.
    EXPECT_EQ(yova_thread_join(&thread), reinterpret_cast<void *>(0x1234));
    EXPECT_EQ(log.text, "-BA");
}

TEST(ThreadMt, exit_notifiers_run_when_the_thread_exits_early)
{
    ExitLog log = {};
    log.exit_early = true;
    YovaThread thread;

    yova_thread_create(&thread, "exit-test", register_exit_notifiers, &log,
                       YOVA_THREAD_JOINABLE);
    EXPECT_EQ(yova_thread_join(&thread), reinterpret_cast<void *>(0x5678));
    EXPECT_EQ(log.text, "BA");
}

namespace {

struct SignalProbe {
    sigset_t mask;
};

void *read_signal_mask(void *opaque)
{
    SignalProbe *probe = static_cast<SignalProbe *>(opaque);
    // With a null new set the call changes nothing and just stores the current mask; the SIG_BLOCK
    // argument is then ignored.
    pthread_sigmask(SIG_BLOCK, nullptr, &probe->mask);
    return nullptr;
}

} // namespace

TEST(ThreadMt, new_thread_blocks_every_signal_but_the_faults)
{
    SignalProbe probe;
    YovaThread thread;
    sigset_t before, after;

    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    yova_thread_create(&thread, "sigmask", read_signal_mask, &probe, YOVA_THREAD_JOINABLE);
    // Sampled after the create call, so it shows the mask that call left in this thread, to be
    // compared with the one taken before it.
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    yova_thread_join(&thread);

    for (int sig = 1; sig < SIGRTMIN; sig++) {
        /* Never blockable, or kept out of every mask by the C library. */
        if (sig == SIGKILL || sig == SIGSTOP || sig == 32 || sig == 33) {
            continue;
        }
        bool fault = sig == SIGSEGV || sig == SIGFPE || sig == SIGILL;
        // sigismember gives 1 for a blocked signal. SIGSEGV must therefore read 0, while SIGBUS,
        // which is not among the three faults, must read 1.
        EXPECT_EQ(sigismember(&probe.mask, sig), fault ? 0 : 1) << "signal " << sig;
    }
    // Real-time signals have no exceptions. The bound is inclusive because SIGRTMAX is itself a
    // valid signal.
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) {
        EXPECT_EQ(sigismember(&probe.mask, sig), 1) << "signal " << sig;
    }
    /* The creating thread gets its own mask back. */
    for (int sig = 1; sig <= SIGRTMAX; sig++) {
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "signal " << sig;
    }
}

namespace {

// A detached thread cannot be joined, so the event is how the test learns that detachstate has
// been written.
struct DetachProbe {
    int detachstate;
    YovaEvent done;
};

void *read_detach_state(void *opaque)
{
    DetachProbe *probe = static_cast<DetachProbe *>(opaque);
    pthread_attr_t attr;

    // This fills attr from the running thread rather than from defaults, and the result must be
    // destroyed like any initialised attribute object.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getdetachstate(&attr, &probe->detachstate);
    pthread_attr_destroy(&attr);
    // The event is set last because the waiter reads detachstate as soon as it wakes.
    yova_event_set(&probe->done);
    return nullptr;
}

} // namespace

TEST(ThreadMt, modes_give_joinable_and_detached_threads)
{
    DetachProbe probe = {};
    YovaThread thread;

    yova_event_init(&probe.done, false);
    yova_thread_create(&thread, "detached", read_detach_state, &probe, YOVA_THREAD_DETACHED);
    yova_event_wait(&probe.done);
    EXPECT_EQ(probe.detachstate, PTHREAD_CREATE_DETACHED);

    // The event is still set from the first thread. For the second thread the join, not the event,
    // orders the write of detachstate before the read.
    yova_event_reset(&probe.done);
    yova_thread_create(&thread, "joinable", read_detach_state, &probe, YOVA_THREAD_JOINABLE);
    yova_thread_join(&thread);
    EXPECT_EQ(probe.detachstate, PTHREAD_CREATE_JOINABLE);
    yova_event_destroy(&probe.done);
}

namespace {

void *report_own_name(void *opaque)
{
    *static_cast<std::string *>(opaque) = thread_name(pthread_self());
    return nullptr;
}

// The new thread reads its own name and stores it in seen, which is complete once the join
// returns. The result is thus the name as it stood while the routine ran.
std::string name_of_new_thread(const char *name)
{
    std::string seen;
    YovaThread thread;

    yova_thread_create(&thread, name, report_own_name, &seen, YOVA_THREAD_JOINABLE);
    yova_thread_join(&thread);
    return seen;
}

} // namespace

TEST(ThreadMt, names_are_applied_only_with_naming_on)
{
    /* A new thread starts with its creator's system name. */
    const std::string inherited = thread_name(pthread_self());
    // If this thread already bore the test name, an inherited name and an applied one would look
    // the same.
    ASSERT_NE(inherited, "yova-named");

    EXPECT_EQ(name_of_new_thread("yova-named"), inherited);

    // The switch affects threads created from here on. Turning it off at the end brings back plain
    // inheritance, which the last check confirms.
    yova_thread_naming(true);
    EXPECT_EQ(name_of_new_thread("yova-named"), "yova-named");
    // Fifteen characters and the terminating zero fill the kernel's 16-byte name field exactly.
    EXPECT_EQ(name_of_new_thread("fifteen-bytes-x"), "fifteen-bytes-x");
    /* The kernel takes at most 15 bytes; a longer name is left unset. */
    EXPECT_EQ(name_of_new_thread("sixteen-bytes-xy"), inherited);
    // A null name is accepted even with naming on and leaves the inherited name in place.
    EXPECT_EQ(name_of_new_thread(nullptr), inherited);
    yova_thread_naming(false);

    EXPECT_EQ(name_of_new_thread("yova-named"), inherited);
}

// The test narrows the affinity of the thread it runs on, so the first map read is kept to restore
// from.
TEST(ThreadMt, affinity_round_trip)
{
    YovaThread self;
    uint64_t *cpus = nullptr;
    uint64_t nbits = 0;

    yova_thread_get_self(&self);
    ASSERT_EQ(yova_thread_get_affinity(&self, &cpus, &nbits), 0);
    // The loop below reads CPU_SETSIZE bits, so the map must be at least that large to stay within
    // its words.
    ASSERT_GE(nbits, 1024u);
    std::vector<int> actual = allowed_cpus();
    for (uint64_t cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        // CPU 70, for example, is bit 6 of word 1: 70 / 64 is 1 and 70 % 64 is 6.
        bool in_map = (cpus[cpu / 64] >> (cpu % 64)) & 1;
        // The binary search relies on the allowed CPUs being in ascending order.
        bool allowed = std::binary_search(actual.begin(), actual.end(), (int)cpu);
        EXPECT_EQ(in_map, allowed) << "cpu " << cpu;
    }

    /* Restrict to the first CPU, read it back, then restore. */
    uint64_t first = find_next_bit(cpus, nbits, 0);
    ASSERT_LT(first, nbits);
    // Zeroed and as large as the map that was read, so it can be passed with the same nbits and
    // holds just the one bit set next.
    uint64_t *one = g_new0(uint64_t, BITS_TO_LONGS(nbits));
    bitmap_set(one, first, 1);
    ASSERT_EQ(yova_thread_set_affinity(&self, one, nbits), 0);

    uint64_t *got = nullptr;
    uint64_t got_bits = 0;
    ASSERT_EQ(yova_thread_get_affinity(&self, &got, &got_bits), 0);
    // The count and the position together prove that the map holds this CPU and no other.
    EXPECT_EQ(slow_bitmap_count_one(got, got_bits), 1u);
    EXPECT_EQ(find_next_bit(got, got_bits, 0), first);

    EXPECT_EQ(yova_thread_set_affinity(&self, cpus, nbits), 0);
    /* An empty set is refused by the system and returned, not fatal. */
    uint64_t *none = g_new0(uint64_t, BITS_TO_LONGS(nbits));
    // The error comes back as a positive errno value, unlike the negative codes of trylock.
    EXPECT_EQ(yova_thread_set_affinity(&self, none, nbits), EINVAL);

    g_free(none);
    g_free(got);
    g_free(one);
    g_free(cpus);
}

namespace {

struct TryLockProbe {
    YovaMutex *mutex;
    int result;
};

// A successful try is undone here because a mutex must be released by the thread that holds it.
// The caller then gets the mutex back free.
void *try_other_thread(void *opaque)
{
    TryLockProbe *probe = static_cast<TryLockProbe *>(opaque);
    probe->result = yova_mutex_trylock(probe->mutex);
    if (probe->result == 0) {
        yova_mutex_unlock(probe->mutex);
    }
    return nullptr;
}

int trylock_from_another_thread(YovaMutex *mutex)
{
    // The result starts at 1, which is neither 0 nor -16, so a probe that never stored its result
    // would fail both checks.
    TryLockProbe probe = {mutex, 1};
    YovaThread thread;
    yova_thread_create(&thread, "trylock", try_other_thread, &probe, YOVA_THREAD_JOINABLE);
    yova_thread_join(&thread);
    return probe.result;
}

} // namespace

TEST(ThreadMt, trylock_of_a_mutex_held_elsewhere_is_ebusy)
{
    YovaMutex mutex;
    yova_mutex_init(&mutex);

    yova_mutex_lock(&mutex);
    // Linux numbers EBUSY as 16, and trylock returns it negated.
    EXPECT_EQ(trylock_from_another_thread(&mutex), -16);
    /* Still ours: the failed attempt changed nothing. */
    yova_mutex_unlock(&mutex);
    EXPECT_EQ(trylock_from_another_thread(&mutex), 0);
    yova_mutex_destroy(&mutex);
}

namespace {

struct EventWaiters {
    YovaEvent ev;
    std::atomic<int> woken;
};

void *wait_event(void *opaque)
{
    EventWaiters *w = static_cast<EventWaiters *>(opaque);
    yova_event_wait(&w->ev);
    w->woken++;
    return nullptr;
}

} // namespace

TEST(ThreadMt, event_set_wakes_every_sleeping_waiter)
{
    EventWaiters w;
    YovaThread threads[3];

    yova_event_init(&w.ev, false);
    w.woken = 0;
    for (YovaThread &t : threads) {
        yova_thread_create(&t, "ev-wait", wait_event, &w, YOVA_THREAD_JOINABLE);
    }
    /* The first waiter to arrive marks the event busy. */
    await([&] { return std::atomic_ref<unsigned int>(w.ev.value).load() == 0xFFFFFFFFu; });
    // No waiter can pass the wait before the set, whether asleep or still on its way, so this zero
    // does not depend on timing.
    EXPECT_EQ(w.woken.load(), 0);

    yova_event_set(&w.ev);
    // A waiter that arrives only after the set returns at once because the event stays set. All
    // three joins therefore finish, and the count is final after them.
    for (YovaThread &t : threads) {
        yova_thread_join(&t);
    }
    EXPECT_EQ(w.woken.load(), 3);
    EXPECT_EQ(w.ev.value, 0u);
    yova_event_destroy(&w.ev);
}

namespace {

// The semaphore counts items ready to take, the mutex guards consumed, and the condition tells the
// test that consumed has grown.
struct Handoff {
    YovaMutex mutex;
    YovaCond cond;
    YovaSemaphore sem;
    int produced;
    int consumed;
};

// Must be even: two consumers each take half, here 1000, and together they have to use up every
// post.
constexpr int HANDOFF_ITEMS = 2000;

void *consume(void *opaque)
{
    Handoff *h = static_cast<Handoff *>(opaque);
    for (int i = 0; i < HANDOFF_ITEMS / 2; i++) {
        yova_sem_wait(&h->sem);
        // The guard lives for one pass of the loop, so the mutex is free again before the next
        // semaphore wait. Signalling while it is held means the test cannot miss a change between
        // its check and its wait.
        YovaMutexGuard guard(&h->mutex);
        h->consumed++;
        yova_cond_signal(&h->cond);
    }
    return nullptr;
}

} // namespace

TEST(ThreadMt, semaphore_and_condition_hand_items_over)
{
    Handoff h = {};
    YovaThread consumers[2];

    yova_mutex_init(&h.mutex);
    yova_cond_init(&h.cond);
    yova_sem_init(&h.sem, 0);
    for (YovaThread &t : consumers) {
        yova_thread_create(&t, "consumer", consume, &h, YOVA_THREAD_JOINABLE);
    }
    for (int i = 0; i < HANDOFF_ITEMS; i++) {
        yova_sem_post(&h.sem);
    }
    {
        YovaMutexGuard guard(&h.mutex);
        // Each signal stands for one item, so the test usually wakes long before the total is
        // reached and has to check again. The loop also covers spurious wake-ups.
        while (h.consumed < HANDOFF_ITEMS) {
            yova_cond_wait(&h.cond, &h.mutex);
        }
    }
    for (YovaThread &t : consumers) {
        yova_thread_join(&t);
    }
    EXPECT_EQ(h.consumed, HANDOFF_ITEMS);
    EXPECT_EQ(h.sem.count, 0u);
    // 2000 posts met 2000 waits, so nothing is left. A zero timeout only polls, and must fail
    // here.
    EXPECT_EQ(yova_sem_timedwait(&h.sem, 0), -1);
    yova_sem_destroy(&h.sem);
    yova_cond_destroy(&h.cond);
    yova_mutex_destroy(&h.mutex);
}

namespace {

// The post comes without any delay, so it may land before or after the other thread starts
// waiting. The timed wait must succeed in both orders.
void *post_later(void *opaque)
{
    YovaSemaphore *sem = static_cast<YovaSemaphore *>(opaque);
    yova_sem_post(sem);
    return nullptr;
}

} // namespace

TEST(ThreadMt, semaphore_timed_wait_is_woken_by_a_post)
{
    YovaSemaphore sem;
    YovaThread thread;

    yova_sem_init(&sem, 0);
    yova_thread_create(&thread, "poster", post_later, &sem, YOVA_THREAD_JOINABLE);
    /* Far longer than the post takes: a timeout here is a lost wake-up. */
    EXPECT_EQ(yova_sem_timedwait(&sem, 60000), 0);
    yova_thread_join(&thread);
    EXPECT_EQ(sem.count, 0u);
    yova_sem_destroy(&sem);
}

} // namespace thread_mt_test
