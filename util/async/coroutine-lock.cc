/*
 * Coroutine queues, mutexes and read-write locks.
 *
 * Waiters are woken with aio_co_wake, so a waiter that last ran in another
 * event-loop context resumes there.
 *
 * CoMutex: `locked` counts the coroutines holding or trying to take the
 * mutex. Arriving waiters push themselves on a lock-free stack; whoever has
 * the wake-up duty (the unlocker, or a locker that took over its duty
 * through the hand-off word) moves that stack to the pop list and wakes the
 * oldest waiter, so exactly one party ever touches the pop list. Holding
 * passes straight to the woken waiter: the mutex is never free between an
 * unlock that found waiters and the waiter's resumption. The hand-off
 * resolves the race between an unlock that finds nobody queued and a locker
 * that has counted itself in `locked` but not pushed itself yet.
 *
 * CoRwlock: an internal CoMutex guards the owner count and the FIFO of
 * tickets; tickets are served strictly in order, so a reader never
 * overtakes a queued writer.
 */
#include <assert.h>

#include <atomic>

#include "util/async/aio.h"
#include "util/async/coroutine-internal.h"
#include "util/async/coroutine.h"
#include "util/trace.h"

/* ---- Queues ---- */

void yova_co_queue_init(CoQueue *queue)
{
    YSIMPLEQ_INIT(&queue->entries);
}

void yova_co_queue_wait_impl(CoQueue *queue, YovaLockable *lock, CoQueueWaitFlags flags)
{
    Coroutine *self = yova_coroutine_self();

    if (flags & CO_QUEUE_WAIT_FRONT) {
        YSIMPLEQ_INSERT_HEAD(&queue->entries, self, co_queue_next);
    } else {
        YSIMPLEQ_INSERT_TAIL(&queue->entries, self, co_queue_next);
    }
    if (lock) {
        yova_lockable_unlock(lock);
    }
    yova_coroutine_yield();
    assert(yova_in_coroutine());
    if (lock) {
        yova_lockable_lock(lock);
    }
}

bool yova_co_enter_next_impl(CoQueue *queue, YovaLockable *lock)
{
    Coroutine *next = YSIMPLEQ_FIRST(&queue->entries);
    if (!next) {
        return false;
    }
    YSIMPLEQ_REMOVE_HEAD(&queue->entries, co_queue_next);
    if (lock) {
        yova_lockable_unlock(lock);
    }
    aio_co_wake(next);
    if (lock) {
        yova_lockable_lock(lock);
    }
    return true;
}

bool yova_co_queue_next(CoQueue *queue)
{
    return yova_co_enter_next_impl(queue, nullptr);
}

void yova_co_enter_all_impl(CoQueue *queue, YovaLockable *lock)
{
    while (yova_co_enter_next_impl(queue, lock)) {
    }
}

void yova_co_queue_restart_all(CoQueue *queue)
{
    yova_co_enter_all_impl(queue, nullptr);
}

bool yova_co_queue_empty(CoQueue *queue)
{
    return YSIMPLEQ_FIRST(&queue->entries) == nullptr;
}

/* ---- Mutexes ---- */

struct CoMutexWaiter {
    Coroutine *co;
    CoMutexWaiter *next;
};

/* How long a locker spins on a mutex held from another thread before queueing. */
enum { CO_MUTEX_SPIN_ROUNDS = 1000 };

using std::memory_order_acquire;
using std::memory_order_relaxed;
using std::memory_order_release;
using std::memory_order_seq_cst;

static std::atomic_ref<unsigned int> co_mutex_locked(CoMutex *mutex)
{
    return std::atomic_ref<unsigned int>(mutex->locked);
}

static std::atomic_ref<unsigned int> co_mutex_handoff(CoMutex *mutex)
{
    return std::atomic_ref<unsigned int>(mutex->handoff);
}

static std::atomic_ref<AioContext *> co_mutex_ctx(CoMutex *mutex)
{
    return std::atomic_ref<AioContext *>(mutex->ctx);
}

static std::atomic_ref<CoMutexWaiter *> co_mutex_push_list(CoMutex *mutex)
{
    return std::atomic_ref<CoMutexWaiter *>(mutex->push_list);
}

void yova_co_mutex_init(CoMutex *mutex)
{
    *mutex = {};
}

static void push_waiter(CoMutex *mutex, CoMutexWaiter *w)
{
    auto head = co_mutex_push_list(mutex);
    w->next = head.load(memory_order_relaxed);
    while (
        !head.compare_exchange_weak(w->next, w, memory_order_release, memory_order_relaxed)) {
    }
}

/*
 * The pop list belongs to the party with the wake-up duty, but a locker
 * deciding whether to take the duty over glances at it meanwhile: relaxed
 * atomic accesses, the duty itself passing through the hand-off word.
 */
static std::atomic_ref<CoMutexWaiter *> co_mutex_pop_list(CoMutex *mutex)
{
    return std::atomic_ref<CoMutexWaiter *>(mutex->pop_list);
}

/* Reverses the push list onto the empty pop list: oldest waiter first. */
static void move_waiters(CoMutex *mutex)
{
    CoMutexWaiter *w = co_mutex_push_list(mutex).exchange(nullptr, memory_order_acquire);
    while (w) {
        CoMutexWaiter *next = w->next;
        w->next = co_mutex_pop_list(mutex).load(memory_order_relaxed);
        co_mutex_pop_list(mutex).store(w, memory_order_relaxed);
        w = next;
    }
}

/* Only the party with the wake-up duty may call this. */
static CoMutexWaiter *pop_waiter(CoMutex *mutex)
{
    auto pop_list = co_mutex_pop_list(mutex);
    if (!pop_list.load(memory_order_relaxed)) {
        move_waiters(mutex);
        if (!pop_list.load(memory_order_relaxed)) {
            return nullptr;
        }
    }
    CoMutexWaiter *w = pop_list.load(memory_order_relaxed);
    pop_list.store(w->next, memory_order_relaxed);
    return w;
}

static bool has_waiters(CoMutex *mutex)
{
    return !co_mutex_pop_list(mutex).load(memory_order_relaxed) ||
           !co_mutex_push_list(mutex).load(memory_order_relaxed);
}

static void yova_co_mutex_wake(CoMutex *mutex, Coroutine *co)
{
    /* The woken coroutine holds the mutex from here on. */
    co_mutex_ctx(mutex).store(yova_coroutine_get_aio_context(co), memory_order_relaxed);
    aio_co_wake(co);
}

static void yova_co_mutex_lock_slowpath(AioContext *ctx, CoMutex *mutex)
{
    Coroutine *self = yova_coroutine_self();
    CoMutexWaiter w;

    trace_yova_co_mutex_lock_entry(mutex, self);
    w.co = self;
    push_waiter(mutex, &w);

    /* Our push must be visible before we look at the hand-off. */
    std::atomic_thread_fence(memory_order_seq_cst);

    unsigned int old_handoff = co_mutex_handoff(mutex).load(memory_order_seq_cst);
    if (old_handoff && has_waiters(mutex) &&
        co_mutex_handoff(mutex).compare_exchange_strong(old_handoff, 0, memory_order_seq_cst)) {
        /* The unlocker left its wake-up duty to us. */
        CoMutexWaiter *to_wake = pop_waiter(mutex);
        Coroutine *co = to_wake->co;
        if (co == self) {
            assert(to_wake == &w);
            co_mutex_ctx(mutex).store(ctx, memory_order_relaxed);
            return;
        }
        yova_co_mutex_wake(mutex, co);
    }

    yova_coroutine_yield();
    trace_yova_co_mutex_lock_return(mutex, self);
}

void yova_co_mutex_lock(CoMutex *mutex)
{
    AioContext *ctx = yova_get_current_aio_context();
    Coroutine *self = yova_coroutine_self();
    unsigned int waiters;
    int i = 0;

retry_fast_path:
    waiters = 0;
    if (!co_mutex_locked(mutex).compare_exchange_strong(waiters, 1, memory_order_seq_cst)) {
        if (waiters == 1) {
            /*
             * One holder and nobody queued: a holder in another thread may
             * be about to unlock. One in this thread cannot while we spin.
             */
            while (++i < CO_MUTEX_SPIN_ROUNDS) {
                if (co_mutex_ctx(mutex).load(memory_order_relaxed) == ctx) {
                    break;
                }
                if (co_mutex_locked(mutex).load(memory_order_relaxed) == 0) {
                    goto retry_fast_path;
                }
                __builtin_ia32_pause();
            }
        }
        waiters = co_mutex_locked(mutex).fetch_add(1, memory_order_seq_cst);
    }

    if (waiters == 0) {
        trace_yova_co_mutex_lock_uncontended(mutex, self);
        co_mutex_ctx(mutex).store(ctx, memory_order_relaxed);
    } else {
        yova_co_mutex_lock_slowpath(ctx, mutex);
    }
    mutex->holder = self;
    self->locks_held++;
}

void yova_co_mutex_unlock(CoMutex *mutex)
{
    Coroutine *self = yova_coroutine_self();

    trace_yova_co_mutex_unlock_entry(mutex, self);
    {
        /* A snapshot: lockers in other threads change `locked` meanwhile. */
        const struct {
            unsigned int locked;
            Coroutine *holder;
        } snapshot = {co_mutex_locked(mutex).load(memory_order_relaxed), mutex->holder};
        [[maybe_unused]] const auto *mutex = &snapshot;
        assert(mutex->locked);
        assert(mutex->holder == self);
    }
    assert(yova_in_coroutine());

    co_mutex_ctx(mutex).store(nullptr, memory_order_relaxed);
    mutex->holder = nullptr;
    self->locks_held--;
    if (co_mutex_locked(mutex).fetch_sub(1, memory_order_seq_cst) == 1) {
        /* Nobody was waiting. */
        return;
    }

    for (;;) {
        CoMutexWaiter *to_wake = pop_waiter(mutex);
        if (to_wake) {
            yova_co_mutex_wake(mutex, to_wake->co);
            break;
        }

        /*
         * A locker has counted itself in but not queued yet. Offer it the
         * duty of waking the next waiter; whoever clears the hand-off word
         * has it.
         */
        if (++mutex->sequence == 0) {
            mutex->sequence = 1;
        }
        unsigned int our_handoff = mutex->sequence;
        co_mutex_handoff(mutex).store(our_handoff, memory_order_seq_cst);
        std::atomic_thread_fence(memory_order_seq_cst);

        if (!has_waiters(mutex)) {
            break;
        }
        /* Take the duty back; failing means a locker has it now. */
        if (!co_mutex_handoff(mutex).compare_exchange_strong(our_handoff, 0,
                                                             memory_order_seq_cst)) {
            break;
        }
    }

    trace_yova_co_mutex_unlock_return(mutex, self);
}

/* ---- Read-write locks ---- */

struct CoRwTicket {
    bool read;
    Coroutine *co;
    YSIMPLEQ_ENTRY(CoRwTicket) next;
};

void yova_co_rwlock_init(CoRwlock *lock)
{
    *lock = {};
    yova_co_mutex_init(&lock->mutex);
    lock->owners = 0;
    YSIMPLEQ_INIT(&lock->tickets);
}

/* Called with the internal mutex held; releases it. */
static void yova_co_rwlock_maybe_wake_one(CoRwlock *lock)
{
    CoRwTicket *tkt = YSIMPLEQ_FIRST(&lock->tickets);
    Coroutine *co = nullptr;

    if (tkt) {
        if (tkt->read) {
            if (lock->owners >= 0) {
                lock->owners++;
                co = tkt->co;
            }
        } else if (lock->owners == 0) {
            lock->owners = -1;
            co = tkt->co;
        }
    }

    if (co) {
        YSIMPLEQ_REMOVE_HEAD(&lock->tickets, next);
        yova_co_mutex_unlock(&lock->mutex);
        aio_co_wake(co);
    } else {
        yova_co_mutex_unlock(&lock->mutex);
    }
}

void yova_co_rwlock_rdlock(CoRwlock *lock)
{
    Coroutine *self = yova_coroutine_self();

    yova_co_mutex_lock(&lock->mutex);
    if (lock->owners == 0 || (lock->owners > 0 && YSIMPLEQ_EMPTY(&lock->tickets))) {
        lock->owners++;
        yova_co_mutex_unlock(&lock->mutex);
    } else {
        CoRwTicket my_ticket = {true, self, {}};
        YSIMPLEQ_INSERT_TAIL(&lock->tickets, &my_ticket, next);
        yova_co_mutex_unlock(&lock->mutex);
        yova_coroutine_yield();

        /*
         * Checked under the mutex: readers admitted after us may be
         * counting themselves in from other threads. Readers queued right
         * behind us may join now too.
         */
        yova_co_mutex_lock(&lock->mutex);
        assert(lock->owners >= 1);
        yova_co_rwlock_maybe_wake_one(lock);
    }
    self->locks_held++;
}

void yova_co_rwlock_wrlock(CoRwlock *lock)
{
    Coroutine *self = yova_coroutine_self();

    yova_co_mutex_lock(&lock->mutex);
    if (lock->owners == 0) {
        lock->owners = -1;
        yova_co_mutex_unlock(&lock->mutex);
    } else {
        CoRwTicket my_ticket = {false, self, {}};
        YSIMPLEQ_INSERT_TAIL(&lock->tickets, &my_ticket, next);
        yova_co_mutex_unlock(&lock->mutex);
        yova_coroutine_yield();
        assert(lock->owners == -1);
    }
    self->locks_held++;
}

void yova_co_rwlock_unlock(CoRwlock *lock)
{
    Coroutine *self = yova_coroutine_self();

    assert(yova_in_coroutine());
    self->locks_held--;

    yova_co_mutex_lock(&lock->mutex);
    if (lock->owners > 0) {
        lock->owners--;
    } else {
        assert(lock->owners == -1);
        lock->owners = 0;
    }
    yova_co_rwlock_maybe_wake_one(lock);
}

void yova_co_rwlock_downgrade(CoRwlock *lock)
{
    yova_co_mutex_lock(&lock->mutex);
    assert(lock->owners == -1);
    lock->owners = 1;
    yova_co_rwlock_maybe_wake_one(lock);
}

void yova_co_rwlock_upgrade(CoRwlock *lock)
{
    yova_co_mutex_lock(&lock->mutex);
    assert(lock->owners > 0);
    if (lock->owners == 1 && YSIMPLEQ_EMPTY(&lock->tickets)) {
        lock->owners = -1;
        yova_co_mutex_unlock(&lock->mutex);
    } else {
        CoRwTicket my_ticket = {false, yova_coroutine_self(), {}};
        lock->owners--;
        YSIMPLEQ_INSERT_TAIL(&lock->tickets, &my_ticket, next);
        yova_co_rwlock_maybe_wake_one(lock);
        yova_coroutine_yield();
        assert(lock->owners == -1);
    }
}
