/*
 * Thread primitives over POSIX threads: mutexes, recursive mutexes,
 * condition variables, counting semaphores, one-shot events on a futex, and
 * thread handles with exit notifiers and CPU affinity.
 *
 * Every failure of an underlying call is fatal: the line YOVA_THREAD_FAILURE
 * of util/thread-messages.h ("yova: <operation>: <system text>") goes to
 * standard error and the process aborts. Every object carries an
 * `initialized` flag that each operation asserts.
 *
 * Locking, try-locking and waiting go through replaceable function pointers
 * (relaxed atomics), so that a profiler can swap in counting versions while
 * other threads run; unlocking never does. The inline wrappers pass the
 * caller's source file and line.
 */
#ifndef UTIL_THREAD_H
#define UTIL_THREAD_H

#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include "util/notify.h"

typedef struct YovaMutex {
    pthread_mutex_t lock;
    bool initialized;
} YovaMutex;

/* Same layout as YovaMutex; the POSIX mutex is of the recursive type. */
typedef struct YovaRecMutex {
    pthread_mutex_t lock;
    bool initialized;
} YovaRecMutex;

/* Timed waits measure absolute deadlines on CLOCK_REALTIME. */
typedef struct YovaCond {
    pthread_cond_t cond;
    bool initialized;
} YovaCond;

typedef struct YovaSemaphore {
    YovaMutex mutex;
    YovaCond cond;
    unsigned int count;
} YovaSemaphore;

/* `value` is a futex word: 0 set, 1 free, 0xFFFFFFFF busy (waiters may sleep). */
typedef struct YovaEvent {
    unsigned int value;
    bool initialized;
} YovaEvent;

typedef struct YovaThread {
    pthread_t thread;
} YovaThread;

enum {
    YOVA_THREAD_JOINABLE = 0,
    YOVA_THREAD_DETACHED = 1,
};

typedef void (*YovaMutexLockFunc)(YovaMutex *mutex, const char *file, int line);
typedef int (*YovaMutexTrylockFunc)(YovaMutex *mutex, const char *file, int line);
typedef void (*YovaRecMutexLockFunc)(YovaRecMutex *mutex, const char *file, int line);
typedef int (*YovaRecMutexTrylockFunc)(YovaRecMutex *mutex, const char *file, int line);
typedef void (*YovaCondWaitFunc)(YovaCond *cond, YovaMutex *mutex, const char *file, int line);
typedef bool (*YovaCondTimedWaitFunc)(YovaCond *cond, YovaMutex *mutex, int ms,
                                      const char *file, int line);

extern std::atomic<YovaMutexLockFunc> yova_mutex_lock_func;
extern std::atomic<YovaMutexTrylockFunc> yova_mutex_trylock_func;
extern std::atomic<YovaRecMutexLockFunc> yova_rec_mutex_lock_func;
extern std::atomic<YovaRecMutexTrylockFunc> yova_rec_mutex_trylock_func;
extern std::atomic<YovaCondWaitFunc> yova_cond_wait_func;
extern std::atomic<YovaCondTimedWaitFunc> yova_cond_timedwait_func;
/* Reserved for the big lock. */
extern std::atomic<YovaMutexLockFunc> byl_mutex_lock_func;

void yova_mutex_init(YovaMutex *mutex);
void yova_mutex_destroy(YovaMutex *mutex);
void yova_mutex_lock_impl(YovaMutex *mutex, const char *file, int line);
/* 0 when taken, -EBUSY when another owner holds it. */
int yova_mutex_trylock_impl(YovaMutex *mutex, const char *file, int line);
void yova_mutex_unlock_impl(YovaMutex *mutex, const char *file, int line);

void yova_rec_mutex_init(YovaRecMutex *mutex);
void yova_rec_mutex_destroy(YovaRecMutex *mutex);
void yova_rec_mutex_lock_impl(YovaRecMutex *mutex, const char *file, int line);
int yova_rec_mutex_trylock_impl(YovaRecMutex *mutex, const char *file, int line);
void yova_rec_mutex_unlock_impl(YovaRecMutex *mutex, const char *file, int line);

void yova_cond_init(YovaCond *cond);
void yova_cond_destroy(YovaCond *cond);
void yova_cond_signal(YovaCond *cond);
void yova_cond_broadcast(YovaCond *cond);
void yova_cond_wait_impl(YovaCond *cond, YovaMutex *mutex, const char *file, int line);
/* True when woken, false when the absolute realtime deadline passed. */
bool yova_cond_timedwait_ts(YovaCond *cond, YovaMutex *mutex, const struct timespec *ts,
                            const char *file, int line);
bool yova_cond_timedwait_impl(YovaCond *cond, YovaMutex *mutex, int ms, const char *file,
                              int line);

/* The realtime deadline ms milliseconds after now, as timed waits compute it. */
struct timespec yova_deadline_after_ms(struct timespec now, int ms);

void yova_sem_init(YovaSemaphore *sem, int init);
void yova_sem_destroy(YovaSemaphore *sem);
void yova_sem_post(YovaSemaphore *sem);
void yova_sem_wait(YovaSemaphore *sem);
/* 0 when a unit was taken, -1 on timeout. */
int yova_sem_timedwait(YovaSemaphore *sem, int ms);

void yova_event_init(YovaEvent *ev, bool init);
void yova_event_destroy(YovaEvent *ev);
void yova_event_set(YovaEvent *ev);
void yova_event_reset(YovaEvent *ev);
void yova_event_wait(YovaEvent *ev);

void yova_thread_naming(bool enable);
void yova_thread_create(YovaThread *thread, const char *name, void *(*start_routine)(void *),
                        void *arg, int mode);
void *yova_thread_join(YovaThread *thread);
[[noreturn]] void yova_thread_exit(void *retval);
void yova_thread_get_self(YovaThread *thread);
bool yova_thread_is_self(YovaThread *thread);
/* Exit notifiers of the calling thread; they run newest first with null data. */
void yova_thread_atexit_add(Notifier *notifier);
void yova_thread_atexit_remove(Notifier *notifier);
/* 0, or the positive error number of the system call. */
int yova_thread_set_affinity(YovaThread *thread, uint64_t *host_cpus, uint64_t nbits);
/* On success *host_cpus is a new bitmap of *nbits bits; the caller g_free()s it. */
int yova_thread_get_affinity(YovaThread *thread, uint64_t **host_cpus, uint64_t *nbits);

/*
 * Test seam: the next checked call of the operation named op (a name of the
 * failure line, such as "yova_mutex_init") behaves as if the system call
 * had failed with err. Only tests call it.
 */
void yova_thread_inject_fault(const char *op, int err);

/*
 * The call site handed to the lock functions, filled in where the inline
 * wrapper is called (the builtins work with every compiler the project
 * builds with, std::source_location does not).
 */
struct YovaCallSite {
    static constexpr YovaCallSite current(const char *file = __builtin_FILE(),
                                          int line = __builtin_LINE())
    {
        return YovaCallSite{file, line};
    }
    constexpr const char *file_name() const { return file_; }
    constexpr int line() const { return line_; }
    const char *file_;
    int line_;
};

#define YOVA_CALLER YovaCallSite caller = YovaCallSite::current()

static inline void yova_mutex_lock(YovaMutex *mutex, YOVA_CALLER)
{
    yova_mutex_lock_func.load(std::memory_order_relaxed)(mutex, caller.file_name(),
                                                         (int)caller.line());
}

static inline int yova_mutex_trylock(YovaMutex *mutex, YOVA_CALLER)
{
    return yova_mutex_trylock_func.load(std::memory_order_relaxed)(mutex, caller.file_name(),
                                                                   (int)caller.line());
}

static inline void yova_mutex_unlock(YovaMutex *mutex, YOVA_CALLER)
{
    yova_mutex_unlock_impl(mutex, caller.file_name(), (int)caller.line());
}

static inline void yova_rec_mutex_lock(YovaRecMutex *mutex, YOVA_CALLER)
{
    yova_rec_mutex_lock_func.load(std::memory_order_relaxed)(mutex, caller.file_name(),
                                                             (int)caller.line());
}

static inline int yova_rec_mutex_trylock(YovaRecMutex *mutex, YOVA_CALLER)
{
    return yova_rec_mutex_trylock_func.load(std::memory_order_relaxed)(
        mutex, caller.file_name(), (int)caller.line());
}

static inline void yova_rec_mutex_unlock(YovaRecMutex *mutex, YOVA_CALLER)
{
    yova_rec_mutex_unlock_impl(mutex, caller.file_name(), (int)caller.line());
}

static inline void yova_cond_wait(YovaCond *cond, YovaMutex *mutex, YOVA_CALLER)
{
    yova_cond_wait_func.load(std::memory_order_relaxed)(cond, mutex, caller.file_name(),
                                                        (int)caller.line());
}

static inline bool yova_cond_timedwait(YovaCond *cond, YovaMutex *mutex, int ms, YOVA_CALLER)
{
    return yova_cond_timedwait_func.load(std::memory_order_relaxed)(
        cond, mutex, ms, caller.file_name(), (int)caller.line());
}

/* Holds a YovaMutex for the rest of the scope. */
class YovaMutexGuard {
public:
    explicit YovaMutexGuard(YovaMutex *mutex, YOVA_CALLER) : mutex_(mutex), caller_(caller)
    {
        yova_mutex_lock(mutex_, caller_);
    }
    ~YovaMutexGuard() { yova_mutex_unlock(mutex_, caller_); }
    YovaMutexGuard(const YovaMutexGuard &) = delete;
    YovaMutexGuard &operator=(const YovaMutexGuard &) = delete;

private:
    YovaMutex *mutex_;
    YovaCallSite caller_;
};

#undef YOVA_CALLER

#endif
