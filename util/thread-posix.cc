/*
 * Thread primitives on POSIX threads and Linux futexes.
 *
 * A failing POSIX call is never returned to the caller: the primitive names
 * the operation in the failure line and aborts. The names are part of the
 * contract (several primitives share them: the recursive mutex reports its
 * lock, unlock and destroy failures under the plain mutex's names).
 */
#include "util/thread.h"

#include <assert.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "util/bitmap.h"
#include "util/futex.h"
#include "util/macros.h"
#include "util/thread-messages.h"
#include "util/trace.h"

// Wraps pthread mutexes, condition variables and threads, and builds semaphores and futex events
// beside them. Pthread calls mostly go through thread_call, which returns the error code, or
// thread_check, which aborts on it; the affinity functions return their errors instead. Semaphores
// are a count guarded by the file's own mutex and condition variable, while events use a single
// futex word. The function pointers start out at the plain lock, trylock and wait implementations
// and can be swapped at run time. A new thread passes through yova_thread_start, which runs its
// exit notifiers after the routine returns.
std::atomic<YovaMutexLockFunc> yova_mutex_lock_func{yova_mutex_lock_impl};
std::atomic<YovaMutexTrylockFunc> yova_mutex_trylock_func{yova_mutex_trylock_impl};
std::atomic<YovaRecMutexLockFunc> yova_rec_mutex_lock_func{yova_rec_mutex_lock_impl};
std::atomic<YovaRecMutexTrylockFunc> yova_rec_mutex_trylock_func{yova_rec_mutex_trylock_impl};
std::atomic<YovaCondWaitFunc> yova_cond_wait_func{yova_cond_wait_impl};
std::atomic<YovaCondTimedWaitFunc> yova_cond_timedwait_func{yova_cond_timedwait_impl};
// Starts with the same function as yova_mutex_lock_func but is a separate pointer, so replacing
// one leaves the other unchanged.
std::atomic<YovaMutexLockFunc> byl_mutex_lock_func{yova_mutex_lock_impl};

/* ---- failure reporting and the fault seam ---- */

static std::atomic<const char *> thread_fault_op;
static std::atomic<int> thread_fault_err;

// Arms one fault for the next call whose name equals op. The pointer is kept, not copied, so the
// string must outlive the fault. The error is stored first and op last with release order, so a
// thread that sees op through an acquire load also sees the matching error.
void yova_thread_inject_fault(const char *op, int err)
{
    thread_fault_err.store(err, std::memory_order_relaxed);
    thread_fault_op.store(op, std::memory_order_release);
}

// Takes the error as a positive errno value, because pthread functions return their error rather
// than setting errno.
[[noreturn]] static void thread_error_exit(int err, const char *op)
{
    fprintf(stderr, YOVA_THREAD_FAILURE, op, strerror(err));
    abort();
}

/* Claims a fault injected for the call named op. */
static bool thread_take_fault(const char *op, int *err)
{
    const char *want = thread_fault_op.load(std::memory_order_acquire);

    // The exchange back to null makes a fault one-shot: if two threads reach the same named call
    // together, one claims it and the other makes its real call.
    if (!want || strcmp(want, op) != 0 ||
        !thread_fault_op.compare_exchange_strong(want, nullptr)) {
        return false;
    }
    *err = thread_fault_err.load(std::memory_order_relaxed);
    return true;
}

/*
 * Makes the POSIX call named op, unless a test injected a fault for it: then
 * the call is skipped and the injected error is its result.
 */
template <typename Call>
static inline int thread_call(const char *op, Call call)
{
    int err;

    // With no fault armed this costs one relaxed load; the string comparison and the acquire load
    // happen only when something is armed.
    if (unlikely(thread_fault_op.load(std::memory_order_relaxed) != nullptr) &&
        thread_take_fault(op, &err)) {
        return err;
    }
    return call();
}

// For calls where any nonzero result is fatal. Calls with an expected failure, such as EBUSY or
// ETIMEDOUT, use thread_call and sort out the result themselves.
template <typename Call>
static inline void thread_check(const char *op, Call call)
{
    int err = thread_call(op, call);
    if (unlikely(err)) {
        thread_error_exit(err, op);
    }
}

/* ---- mutexes ---- */

/* The plain and the recursive mutex share one layout and these bodies. */
template <typename M>
static void mutex_destroy(M *mutex)
{
    assert(mutex->initialized);
    // Cleared before the pthread call so that later use of the mutex trips the initialized
    // assertion in the other functions.
    mutex->initialized = false;
    thread_check("yova_mutex_destroy", [&] { return pthread_mutex_destroy(&mutex->lock); });
}

template <typename M>
static void mutex_lock(M *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    // Traced before and after the blocking call, so the gap between the two events shows how long
    // this caller waited for the lock.
    trace_yova_mutex_lock(mutex, file, line);
    thread_check("yova_mutex_lock_impl", [&] { return pthread_mutex_lock(&mutex->lock); });
    trace_yova_mutex_locked(mutex, file, line);
}

// Returns 0 with the lock held or -EBUSY without it; any other error aborts. Only success emits
// the locked event, which keeps it paired with the unlock event.
template <typename M>
static int mutex_trylock(M *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    int err = thread_call("yova_mutex_trylock_impl",
                          [&] { return pthread_mutex_trylock(&mutex->lock); });
    if (err == 0) {
        trace_yova_mutex_locked(mutex, file, line);
        return 0;
    }
    if (err != EBUSY) {
        thread_error_exit(err, "yova_mutex_trylock_impl");
    }
    return -EBUSY;
}

template <typename M>
static void mutex_unlock(M *mutex, const char *file, int line)
{
    assert(mutex->initialized);
    trace_yova_mutex_unlock(mutex, file, line);
    thread_check("yova_mutex_unlock_impl", [&] { return pthread_mutex_unlock(&mutex->lock); });
}

void yova_mutex_init(YovaMutex *mutex)
{
    thread_check("yova_mutex_init", [&] { return pthread_mutex_init(&mutex->lock, NULL); });
    mutex->initialized = true;
}

void yova_mutex_destroy(YovaMutex *mutex)
{
    mutex_destroy(mutex);
}

void yova_mutex_lock_impl(YovaMutex *mutex, const char *file, int line)
{
    mutex_lock(mutex, file, line);
}

int yova_mutex_trylock_impl(YovaMutex *mutex, const char *file, int line)
{
    return mutex_trylock(mutex, file, line);
}

void yova_mutex_unlock_impl(YovaMutex *mutex, const char *file, int line)
{
    mutex_unlock(mutex, file, line);
}

void yova_rec_mutex_init(YovaRecMutex *mutex)
{
    pthread_mutexattr_t attr;

    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    // Uses thread_call rather than thread_check so that the attribute object is destroyed before
    // the error is examined.
    int err = thread_call("yova_rec_mutex_init",
                          [&] { return pthread_mutex_init(&mutex->lock, &attr); });
    pthread_mutexattr_destroy(&attr);
    if (err) {
        thread_error_exit(err, "yova_rec_mutex_init");
    }
    mutex->initialized = true;
}

void yova_rec_mutex_destroy(YovaRecMutex *mutex)
{
    mutex_destroy(mutex);
}

void yova_rec_mutex_lock_impl(YovaRecMutex *mutex, const char *file, int line)
{
    mutex_lock(mutex, file, line);
}

int yova_rec_mutex_trylock_impl(YovaRecMutex *mutex, const char *file, int line)
{
    return mutex_trylock(mutex, file, line);
}

void yova_rec_mutex_unlock_impl(YovaRecMutex *mutex, const char *file, int line)
{
    mutex_unlock(mutex, file, line);
}

/* ---- condition variables ---- */

void yova_cond_init(YovaCond *cond)
{
    pthread_condattr_t attr;

    thread_check("yova_cond_init", [&] { return pthread_condattr_init(&attr); });
    thread_check("yova_cond_init", [&] { return pthread_cond_init(&cond->cond, &attr); });
    thread_check("yova_cond_init", [&] { return pthread_condattr_destroy(&attr); });
    cond->initialized = true;
}

void yova_cond_destroy(YovaCond *cond)
{
    assert(cond->initialized);
    cond->initialized = false;
    thread_check("yova_cond_destroy", [&] { return pthread_cond_destroy(&cond->cond); });
}

void yova_cond_signal(YovaCond *cond)
{
    assert(cond->initialized);
    thread_check("yova_cond_signal", [&] { return pthread_cond_signal(&cond->cond); });
}

void yova_cond_broadcast(YovaCond *cond)
{
    assert(cond->initialized);
    thread_check("yova_cond_broadcast", [&] { return pthread_cond_broadcast(&cond->cond); });
}

// The caller must hold the mutex; it holds it again on return. Wakeups can be spurious, so callers
// retest their condition in a loop, as yova_sem_wait does.
void yova_cond_wait_impl(YovaCond *cond, YovaMutex *mutex, const char *file, int line)
{
    assert(cond->initialized);
    // The wait releases the mutex and takes it back inside pthread, bypassing mutex_unlock and
    // mutex_lock, so both events are emitted here by hand to keep the lock trace balanced.
    trace_yova_mutex_unlock(mutex, file, line);
    thread_check("yova_cond_wait_impl",
                 [&] { return pthread_cond_wait(&cond->cond, &mutex->lock); });
    trace_yova_mutex_locked(mutex, file, line);
}

// Waits until an absolute time. False means the deadline passed, true means a wakeup, possibly
// spurious; the mutex is held again in both cases.
bool yova_cond_timedwait_ts(YovaCond *cond, YovaMutex *mutex, const struct timespec *ts,
                            const char *file, int line)
{
    assert(cond->initialized);
    trace_yova_mutex_unlock(mutex, file, line);
    int err = thread_call("yova_cond_timedwait_ts", [&] {
        return pthread_cond_timedwait(&cond->cond, &mutex->lock, ts);
    });
    trace_yova_mutex_locked(mutex, file, line);
    if (err == ETIMEDOUT) {
        return false;
    }
    if (err) {
        thread_error_exit(err, "yova_cond_timedwait_ts");
    }
    return true;
}

// Adds ms to now and normalises the result, since pthread_cond_timedwait rejects a nanosecond
// field of a full second or more. From 10 s 800000000 ns, 2500 ms gives 12 s 1300000000 ns, which
// becomes 13 s 300000000 ns. One carry is enough: the remainder adds at most 999 ms to less than a
// second.
struct timespec yova_deadline_after_ms(struct timespec now, int ms)
{
    now.tv_sec += ms / 1000;
    now.tv_nsec += (ms % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec++;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

static struct timespec deadline_from_now(int ms)
{
    struct timespec now;

    // Must match the clock of the condition variables: yova_cond_init leaves the attributes at
    // their default, which is CLOCK_REALTIME. Changing either side means changing both.
    clock_gettime(CLOCK_REALTIME, &now);
    return yova_deadline_after_ms(now, ms);
}

bool yova_cond_timedwait_impl(YovaCond *cond, YovaMutex *mutex, int ms, const char *file,
                              int line)
{
    struct timespec ts = deadline_from_now(ms);

    return yova_cond_timedwait_ts(cond, mutex, &ts, file, line);
}

/* ---- semaphores ---- */

void yova_sem_init(YovaSemaphore *sem, int init)
{
    yova_mutex_init(&sem->mutex);
    yova_cond_init(&sem->cond);
    if (init < 0) {
        thread_error_exit(EINVAL, "yova_sem_init");
    }
    sem->count = init;
}

void yova_sem_destroy(YovaSemaphore *sem)
{
    yova_cond_destroy(&sem->cond);
    yova_mutex_destroy(&sem->mutex);
}

void yova_sem_post(YovaSemaphore *sem)
{
    YovaMutexGuard guard(&sem->mutex);

    // Stops the count from wrapping round to zero, which would lose all the posts so far.
    if (sem->count == UINT_MAX) {
        thread_error_exit(EINVAL, "yova_sem_post");
    }
    sem->count++;
    // One post adds one unit, so waking a single waiter is enough.
    yova_cond_signal(&sem->cond);
}

void yova_sem_wait(YovaSemaphore *sem)
{
    YovaMutexGuard guard(&sem->mutex);

    // Tested again after each wakeup, because another thread may have taken the unit before this
    // one got the mutex back.
    while (sem->count == 0) {
        yova_cond_wait(&sem->cond, &sem->mutex);
    }
    sem->count--;
}

int yova_sem_timedwait(YovaSemaphore *sem, int ms)
{
    /* The deadline is fixed before the lock, so lock contention eats into it. */
    struct timespec ts = deadline_from_now(ms);
    YovaMutexGuard guard(&sem->mutex);

    while (sem->count == 0) {
        // A zero timeout only tries the semaphore and never sleeps. Otherwise the same absolute
        // deadline serves each pass, so repeated wakeups don't lengthen the total wait.
        if (ms == 0 ||
            !yova_cond_timedwait_ts(&sem->cond, &sem->mutex, &ts, __FILE__, __LINE__)) {
            return -1;
        }
    }
    sem->count--;
    return 0;
}

/* ---- one-shot events ---- */

/*
 * Only a waiter moves the event from free to busy, so a setter enters the
 * kernel only when somebody may be asleep.
 */
enum : unsigned int {
    // The values are chosen so that OR with EV_FREE does the whole reset: 0 becomes 1, while 1 and
    // 0xFFFFFFFF stay as they are.
    EV_SET = 0,
    EV_FREE = 1,
    EV_BUSY = 0xFFFFFFFFu,
};

void yova_event_init(YovaEvent *ev, bool init)
{
    ev->value = init ? EV_SET : EV_FREE;
    ev->initialized = true;
}

void yova_event_destroy(YovaEvent *ev)
{
    assert(ev->initialized);
    ev->initialized = false;
}

void yova_event_set(YovaEvent *ev)
{
    std::atomic_ref<unsigned int> value(ev->value);

    assert(ev->initialized);
    /* Whatever the caller wrote before setting must be seen by the woken waiters. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (value.load(std::memory_order_relaxed) != EV_SET) {
        // The exchange hands the busy state to exactly one of several racing setters, and that one
        // wakes all the waiters. If the old value was EV_FREE nobody had announced a sleep, so the
        // system call is skipped.
        if (value.exchange(EV_SET) == EV_BUSY) {
            yova_futex_wake(&ev->value, INT_MAX);
        }
    }
}

void yova_event_reset(YovaEvent *ev)
{
    assert(ev->initialized);
    // A busy event stays busy, so the next setter still knows that it has sleepers to wake.
    std::atomic_ref<unsigned int>(ev->value).fetch_or(EV_FREE);
}

void yova_event_wait(YovaEvent *ev)
{
    std::atomic_ref<unsigned int> value(ev->value);

    assert(ev->initialized);
    // Loops because a return from the futex proves nothing about the event. A waiter woken by a
    // set that was reset before it could look finds EV_FREE and goes back to sleep.
    for (;;) {
        unsigned int seen = value.load(std::memory_order_acquire);
        if (seen == EV_FREE) {
            /* On success seen stays EV_FREE: we marked it busy and must sleep. */
            value.compare_exchange_strong(seen, EV_BUSY);
        }
        // Also catches a set that came between the load and the exchange: the failed exchange
        // stores the current value in seen.
        if (seen == EV_SET) {
            return;
        }
        /* The kernel re-checks the word, so a set racing with us is not lost. */
        yova_futex_wait(&ev->value, EV_BUSY);
    }
}

/* ---- threads ---- */

static std::atomic<bool> name_threads;
// One list per thread: notifiers run on the thread that registered them, when its routine returns
// or it calls yova_thread_exit.
static thread_local NotifierList thread_exit;

/* Created by the creating thread, freed by the new one before its routine runs. */
typedef struct YovaThreadStart {
    void *(*start_routine)(void *);
    void *arg;
    char *name;
} YovaThreadStart;

void yova_thread_naming(bool enable)
{
    name_threads.store(enable, std::memory_order_relaxed);
}

static void *yova_thread_start(void *opaque)
{
    YovaThreadStart *start = (YovaThreadStart *)opaque;
    // Copied out because the start record is freed before the routine runs; a routine that ends
    // through yova_thread_exit never comes back here to free it.
    void *(*start_routine)(void *) = start->start_routine;
    void *arg = start->arg;

    if (name_threads.load(std::memory_order_relaxed) && start->name) {
        /* A name longer than the kernel allows is simply not applied. */
        pthread_setname_np(pthread_self(), start->name);
    }
    g_free(start->name);
    g_free(start);

    void *ret = start_routine(arg);
    notifier_list_notify(&thread_exit, NULL);
    return ret;
}

void yova_thread_create(YovaThread *thread, const char *name, void *(*start_routine)(void *),
                        void *arg, int mode)
{
    pthread_attr_t attr;
    sigset_t set, oldset;

    thread_check("yova_thread_create", [&] { return pthread_attr_init(&attr); });
    if (mode == YOVA_THREAD_DETACHED) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }

    /* The new thread inherits this mask: only faults are delivered to it. */
    sigfillset(&set);
    sigdelset(&set, SIGSEGV);
    sigdelset(&set, SIGFPE);
    sigdelset(&set, SIGILL);
    // Set before pthread_create, so the new thread never runs with the creator's mask. The
    // creator's own mask is put back once the thread exists.
    pthread_sigmask(SIG_SETMASK, &set, &oldset);

    YovaThreadStart *start = g_new0(YovaThreadStart, 1);
    start->start_routine = start_routine;
    start->arg = arg;
    // The new thread may read the name after this function has returned, so it gets its own copy.
    // A null name stays null and is skipped there.
    start->name = g_strdup(name);

    thread_check("yova_thread_create", [&] {
        return pthread_create(&thread->thread, &attr, yova_thread_start, start);
    });

    pthread_sigmask(SIG_SETMASK, &oldset, NULL);
    pthread_attr_destroy(&attr);
}

// Returns what the routine returned or what was passed to yova_thread_exit. The thread must not
// have been created detached.
void *yova_thread_join(YovaThread *thread)
{
    void *ret;

    thread_check("yova_thread_join", [&] { return pthread_join(thread->thread, &ret); });
    return ret;
}

// Runs the exit notifiers itself because pthread_exit does not return to yova_thread_start; a
// thread that calls pthread_exit directly skips them.
void yova_thread_exit(void *retval)
{
    notifier_list_notify(&thread_exit, NULL);
    pthread_exit(retval);
}

void yova_thread_get_self(YovaThread *thread)
{
    thread->thread = pthread_self();
}

bool yova_thread_is_self(YovaThread *thread)
{
    return pthread_equal(pthread_self(), thread->thread);
}

void yova_thread_atexit_add(Notifier *notifier)
{
    notifier_list_add(&thread_exit, notifier);
}

void yova_thread_atexit_remove(Notifier *notifier)
{
    notifier_remove(notifier);
}

// Returns 0 or a positive error number instead of aborting, so the caller must check the result.
int yova_thread_set_affinity(YovaThread *thread, uint64_t *host_cpus, uint64_t nbits)
{
    const size_t setsize = CPU_ALLOC_SIZE(nbits);
    cpu_set_t *cpuset = CPU_ALLOC(nbits);

    assert(cpuset);
    CPU_ZERO_S(setsize, cpuset);
    // Visits just the set bits: with nbits 4 and bits 0 and 2 set, cpu is 0, then 2, then the
    // search from 3 finds none and yields 4, ending the loop.
    for (uint64_t cpu = find_next_bit(host_cpus, nbits, 0); cpu < nbits;
         cpu = find_next_bit(host_cpus, nbits, cpu + 1)) {
        CPU_SET_S(cpu, setsize, cpuset);
    }
    int err = pthread_setaffinity_np(thread->thread, setsize, cpuset);
    CPU_FREE(cpuset);
    return err;
}

// Returns 0 or a positive error number, leaving the outputs untouched on failure. On success the
// caller owns *host_cpus and releases it with g_free, and *nbits is the size of the map, not the
// number of processors.
int yova_thread_get_affinity(YovaThread *thread, uint64_t **host_cpus, uint64_t *nbits)
{
    uint64_t ncpus = 1024;
    cpu_set_t *cpuset;
    size_t setsize;

    // Doubles the set until the kernel accepts it: for a 4096-bit kernel mask, 1024 and 2048 fail
    // with EINVAL and 4096 succeeds. Each rejected set is freed before the next is allocated.
    for (;;) {
        cpuset = CPU_ALLOC(ncpus);
        assert(cpuset);
        setsize = CPU_ALLOC_SIZE(ncpus);
        int err = pthread_getaffinity_np(thread->thread, setsize, cpuset);
        if (err == 0) {
            break;
        }
        CPU_FREE(cpuset);
        if (err != EINVAL) {
            return err;
        }
        /* The kernel's set is larger than ours. */
        ncpus *= 2;
    }

    uint64_t *map = g_new0(uint64_t, BITS_TO_LONGS(ncpus));
    for (uint64_t cpu = 0; cpu < ncpus; cpu++) {
        if (CPU_ISSET_S(cpu, setsize, cpuset)) {
            bitmap_set(map, cpu, 1);
        }
    }
    CPU_FREE(cpuset);
    *nbits = ncpus;
    *host_cpus = map;
    return 0;
}
