/*
 * Coroutines: stackful functions that run inside an event-loop thread, yield
 * when they must wait and are re-entered when what they wait for happens.
 *
 * A coroutine runs in the thread of its event-loop context; it moves to
 * another context only through aio_co_schedule or aio_co_reschedule_self.
 * Code that may yield must not keep thread-local state (the current
 * coroutine, the current context, the RCU reader record) across a yield:
 * after it the coroutine may run in another thread.
 *
 * Coroutine locks park the coroutine instead of blocking its thread:
 *   CoQueue   a FIFO of waiting coroutines
 *   CoMutex   a mutex that hands itself from the unlocker to one waiter
 *   CoRwlock  a read-write lock that serves its waiters strictly in order
 * Every operation but the initialisers and yova_co_queue_empty runs in a
 * coroutine.
 */
#ifndef UTIL_ASYNC_COROUTINE_H
#define UTIL_ASYNC_COROUTINE_H

#include <stdbool.h>
#include <stdint.h>

#include <cstddef>

#include "util/lockable.h"
#include "util/queue.h"
#include "util/async/timer.h"

typedef struct AioContext AioContext;
typedef struct Coroutine Coroutine;

typedef void CoroutineEntry(void *opaque);

/* Takes a coroutine from the pool (or makes one) that will run entry(opaque). */
Coroutine *yova_coroutine_create(CoroutineEntry *entry, void *opaque);

/*
 * Runs co in ctx (which must be the caller's thread's) until it yields or
 * ends, then the coroutines it woke meanwhile. Entering a coroutine that is
 * running or scheduled elsewhere ends the program.
 */
void yova_aio_coroutine_enter(AioContext *ctx, Coroutine *co);
/* The same in the caller's current context. */
void yova_coroutine_enter(Coroutine *co);
/* Enters co unless it is running or suspended inside a coroutine it entered. */
void yova_coroutine_enter_if_inactive(Coroutine *co);

/* Suspends the current coroutine and returns to the one that entered it. */
void yova_coroutine_yield(void);

/* The current coroutine, or the thread's own record outside coroutines. */
Coroutine *yova_coroutine_self(void);
bool yova_in_coroutine(void);
/* True while co has a caller: running, or suspended inside a coroutine it entered. */
bool yova_coroutine_entered(Coroutine *co);
/* The context that last entered co. */
AioContext *yova_coroutine_get_aio_context(Coroutine *co);

/* Raise or lower the number of terminated coroutines the process keeps for reuse. */
void yova_coroutine_inc_pool_size(unsigned int additional_pool_size);
void yova_coroutine_dec_pool_size(unsigned int removing_pool_size);

/* ---- Queues ---- */

typedef struct CoQueue {
    YSIMPLEQ_HEAD(, Coroutine) entries;
} CoQueue;

typedef enum CoQueueWaitFlags {
    CO_QUEUE_WAIT_NONE = 0,
    /* Join at the head, so this waiter is the next one woken. */
    CO_QUEUE_WAIT_FRONT = 1 << 0,
} CoQueueWaitFlags;

void yova_co_queue_init(CoQueue *queue);
/*
 * Parks the current coroutine on queue. lock, when given, is released while
 * it waits and taken again before this returns.
 */
void yova_co_queue_wait_impl(CoQueue *queue, YovaLockable *lock, CoQueueWaitFlags flags);
/*
 * Wakes the first waiter (with lock released around the wake); false when
 * nobody waits.
 */
bool yova_co_enter_next_impl(CoQueue *queue, YovaLockable *lock);
bool yova_co_queue_next(CoQueue *queue);
/* Wakes every waiter; they run in queue order. */
void yova_co_enter_all_impl(CoQueue *queue, YovaLockable *lock);
void yova_co_queue_restart_all(CoQueue *queue);
bool yova_co_queue_empty(CoQueue *queue);

/* ---- Mutexes ---- */

typedef struct CoMutexWaiter CoMutexWaiter;

typedef struct CoMutex {
    /* Coroutines holding the mutex or trying to take it. */
    unsigned int locked;
    /* The holder's context; lockers in another thread spin only while they differ. */
    AioContext *ctx;
    /* Lock-free stack of arriving waiters (newest first). */
    CoMutexWaiter *push_list;
    /* Waiters in arrival order, touched only by whoever has the wake-up duty. */
    CoMutexWaiter *pop_list;
    /* Non-zero while an unlocker offers its wake-up duty to a late locker. */
    unsigned int handoff;
    unsigned int sequence;
    Coroutine *holder;
} CoMutex;

void yova_co_mutex_init(CoMutex *mutex);
void yova_co_mutex_lock(CoMutex *mutex);
void yova_co_mutex_unlock(CoMutex *mutex);

static inline void yova_lockable_co_mutex_lock(void *object)
{
    yova_co_mutex_lock(static_cast<CoMutex *>(object));
}

static inline void yova_lockable_co_mutex_unlock(void *object)
{
    yova_co_mutex_unlock(static_cast<CoMutex *>(object));
}

static inline YovaLockable yova_make_lockable(CoMutex *mutex)
{
    return YovaLockable{mutex, yova_lockable_co_mutex_lock, yova_lockable_co_mutex_unlock};
}

/*
 * The queue operations with a typed lock (YovaMutex, CoMutex) or nullptr.
 * The handle lives on the waiter's stack for the length of the wait.
 */
template <typename Lock>
static inline void yova_co_queue_wait(CoQueue *queue, Lock *lock,
                                      CoQueueWaitFlags flags = CO_QUEUE_WAIT_NONE)
{
    YovaLockable lockable = yova_make_lockable(lock);
    yova_co_queue_wait_impl(queue, &lockable, flags);
}

static inline void yova_co_queue_wait(CoQueue *queue, std::nullptr_t,
                                      CoQueueWaitFlags flags = CO_QUEUE_WAIT_NONE)
{
    yova_co_queue_wait_impl(queue, nullptr, flags);
}

template <typename Lock>
static inline bool yova_co_enter_next(CoQueue *queue, Lock *lock)
{
    YovaLockable lockable = yova_make_lockable(lock);
    return yova_co_enter_next_impl(queue, &lockable);
}

template <typename Lock>
static inline void yova_co_enter_all(CoQueue *queue, Lock *lock)
{
    YovaLockable lockable = yova_make_lockable(lock);
    yova_co_enter_all_impl(queue, &lockable);
}

/* ---- Read-write locks ---- */

typedef struct CoRwTicket CoRwTicket;

typedef struct CoRwlock {
    /* Guards owners and tickets. */
    CoMutex mutex;
    /* Readers holding the lock, or -1 while a writer holds it. */
    int owners;
    YSIMPLEQ_HEAD(, CoRwTicket) tickets;
} CoRwlock;

void yova_co_rwlock_init(CoRwlock *lock);
void yova_co_rwlock_rdlock(CoRwlock *lock);
void yova_co_rwlock_wrlock(CoRwlock *lock);
void yova_co_rwlock_unlock(CoRwlock *lock);
/* Turns the caller's read hold into a write hold, queueing behind earlier waiters. */
void yova_co_rwlock_upgrade(CoRwlock *lock);
/* Turns the caller's write hold into a read hold and admits a queued reader. */
void yova_co_rwlock_downgrade(CoRwlock *lock);

/* ---- Sleep ---- */

/* Holds the sleeping coroutine, or null. */
typedef struct YovaCoSleep {
    Coroutine *to_wake;
} YovaCoSleep;

/* Sleeps until yova_co_sleep_wake(w). */
void yova_co_sleep(YovaCoSleep *w);
/* Wakes the coroutine sleeping on w, if any; safe to race with another wake. */
void yova_co_sleep_wake(YovaCoSleep *w);
/* Sleeps ns nanoseconds of the given clock, or until woken earlier through w. */
void yova_co_sleep_ns_wakeable(YovaCoSleep *w, YOVAClockType type, int64_t ns);

/* ---- Time limits ---- */

typedef void CleanupFunc(void *opaque);

/*
 * From a coroutine: runs entry(opaque) in a coroutine of its own and waits
 * at most timeout_ns for it (0: runs it directly, without limit). Returns 0
 * when it finished in time, else -ETIMEDOUT at once: entry goes on running,
 * and clean(opaque), when given, runs after it finishes.
 */
int yova_co_timeout(CoroutineEntry *entry, void *opaque, uint64_t timeout_ns,
                    CleanupFunc *clean);

#endif
