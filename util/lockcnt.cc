/*
 * Lock counters on a futex word. Every change of the word is a
 * compare-and-swap or an atomic subtraction; comparisons of the word are
 * signed. The kernel is entered only to sleep while the lock is held at
 * counter 0, and to wake a sleeper recorded by the "locked with waiters"
 * state.
 *
 * A thread that slept behaves afterwards as if an unlocker had handed it
 * the lock: it never installs the plain locked state again (others may be
 * waiting), and if it ends up not holding the lock it passes the wake-up on.
 */
#include "util/lockcnt.h"

#include <stdlib.h>

#include <atomic>

#include "util/futex.h"
#include "util/trace.h"

enum {
    LOCKCNT_STATE_MASK = 3,
    LOCKCNT_STATE_FREE = 0,
    LOCKCNT_STATE_LOCKED = 1,
    LOCKCNT_STATE_WAITING = 2,
    LOCKCNT_COUNT_STEP = 4,
};

static std::atomic_ref<int> lockcnt_word(YovaLockCnt *lockcnt)
{
    return std::atomic_ref<int>(*reinterpret_cast<int *>(&lockcnt->count));
}

static void lockcnt_wake(YovaLockCnt *lockcnt)
{
    trace_lockcnt_futex_wake(lockcnt);
    yova_futex_wake(&lockcnt->count, 1);
}

/*
 * Installs target while the lock is free, or waits for the lock to be
 * released without retrying. *seen is the caller's last known value of the
 * word and is kept current. Returns false when the lock was found free but
 * the word had moved: the caller recomputes its target from *seen.
 */
static bool lockcnt_cmpxchg_or_wait(YovaLockCnt *lockcnt, int *seen, int target, bool *slept)
{
    std::atomic_ref<int> word = lockcnt_word(lockcnt);

    if ((*seen & LOCKCNT_STATE_MASK) == LOCKCNT_STATE_FREE) {
        const int expected = *seen;
        trace_lockcnt_fast_path_attempt(lockcnt, expected, target);
        if (word.compare_exchange_strong(*seen, target)) {
            trace_lockcnt_fast_path_success(lockcnt, expected, target);
            *seen = target;
            return true;
        }
    }

    for (;;) {
        switch (*seen & LOCKCNT_STATE_MASK) {
        case LOCKCNT_STATE_FREE:
            return false;
        case LOCKCNT_STATE_LOCKED: {
            const int expected = *seen;
            trace_lockcnt_futex_wait_prepare(lockcnt, expected, expected + 1);
            if (word.compare_exchange_strong(*seen, expected + 1)) {
                *seen = expected + 1;
            }
            break;
        }
        case LOCKCNT_STATE_WAITING:
            *slept = true;
            trace_lockcnt_futex_wait(lockcnt, *seen);
            yova_futex_wait(&lockcnt->count, (unsigned int)*seen);
            *seen = word.load();
            trace_lockcnt_futex_wait_resume(lockcnt, *seen);
            break;
        default:
            abort();
        }
    }
}

void yova_lockcnt_init(YovaLockCnt *lockcnt)
{
    lockcnt->count = 0;
}

void yova_lockcnt_destroy(YovaLockCnt *) {}

void yova_lockcnt_inc(YovaLockCnt *lockcnt)
{
    std::atomic_ref<int> word = lockcnt_word(lockcnt);
    int seen = word.load(std::memory_order_relaxed);
    bool slept = false;

    for (;;) {
        if (seen >= LOCKCNT_COUNT_STEP) {
            if (word.compare_exchange_strong(seen, seen + LOCKCNT_COUNT_STEP)) {
                break;
            }
        } else if (lockcnt_cmpxchg_or_wait(lockcnt, &seen, LOCKCNT_COUNT_STEP, &slept)) {
            break;
        }
    }
    if (slept) {
        lockcnt_wake(lockcnt);
    }
}

void yova_lockcnt_dec(YovaLockCnt *lockcnt)
{
    lockcnt_word(lockcnt).fetch_sub(LOCKCNT_COUNT_STEP);
}

bool yova_lockcnt_dec_and_lock(YovaLockCnt *lockcnt)
{
    std::atomic_ref<int> word = lockcnt_word(lockcnt);
    int seen = word.load(std::memory_order_relaxed);
    int locked_state = LOCKCNT_STATE_LOCKED;
    bool slept = false;

    for (;;) {
        if (seen >= 2 * LOCKCNT_COUNT_STEP) {
            if (word.compare_exchange_strong(seen, seen - LOCKCNT_COUNT_STEP)) {
                if (slept) {
                    lockcnt_wake(lockcnt);
                }
                return false;
            }
        } else {
            /* The 1 -> 0 transition and the locking happen in one step. */
            if (lockcnt_cmpxchg_or_wait(lockcnt, &seen, locked_state, &slept)) {
                return true;
            }
            if (slept) {
                locked_state = LOCKCNT_STATE_WAITING;
            }
        }
    }
}

bool yova_lockcnt_dec_if_lock(YovaLockCnt *lockcnt)
{
    std::atomic_ref<int> word = lockcnt_word(lockcnt);
    int seen = word.load(std::memory_order_relaxed);
    int locked_state = LOCKCNT_STATE_LOCKED;
    bool slept = false;

    while (seen < 2 * LOCKCNT_COUNT_STEP) {
        if (lockcnt_cmpxchg_or_wait(lockcnt, &seen, locked_state, &slept)) {
            return true;
        }
        if (slept) {
            locked_state = LOCKCNT_STATE_WAITING;
        }
    }
    if (slept) {
        lockcnt_wake(lockcnt);
    }
    return false;
}

void yova_lockcnt_lock(YovaLockCnt *lockcnt)
{
    std::atomic_ref<int> word = lockcnt_word(lockcnt);
    int seen = word.load(std::memory_order_relaxed);
    int step = LOCKCNT_STATE_LOCKED;
    bool slept = false;

    while (!lockcnt_cmpxchg_or_wait(lockcnt, &seen, seen + step, &slept)) {
        if (slept) {
            step = LOCKCNT_STATE_WAITING;
        }
    }
}

/* Clears the lock bits, adding add to the counter; wakes a recorded waiter. */
static void lockcnt_release(YovaLockCnt *lockcnt, int add)
{
    std::atomic_ref<int> word = lockcnt_word(lockcnt);
    int seen = word.load(std::memory_order_relaxed);

    int target;

    do {
        target = (seen + add) & ~LOCKCNT_STATE_MASK;
        trace_lockcnt_unlock_attempt(lockcnt, seen, target);
    } while (!word.compare_exchange_strong(seen, target));
    trace_lockcnt_unlock_success(lockcnt, seen, target);
    if (seen & LOCKCNT_STATE_WAITING) {
        lockcnt_wake(lockcnt);
    }
}

void yova_lockcnt_unlock(YovaLockCnt *lockcnt)
{
    lockcnt_release(lockcnt, 0);
}

void yova_lockcnt_inc_and_unlock(YovaLockCnt *lockcnt)
{
    lockcnt_release(lockcnt, LOCKCNT_COUNT_STEP);
}

unsigned int yova_lockcnt_count(YovaLockCnt *lockcnt)
{
    /* Acquire: a lock holder that reads 0 may free what the last walker read. */
    return (unsigned int)lockcnt_word(lockcnt).load(std::memory_order_acquire) >> 2;
}
