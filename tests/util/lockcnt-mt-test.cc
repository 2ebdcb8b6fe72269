/* Lock counters with real waiters. */
#include "util/lockcnt.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>

namespace lockcnt_mt_test {

namespace {

unsigned int word_of(YovaLockCnt *lockcnt)
{
    return std::atomic_ref<unsigned int>(lockcnt->count).load();
}

/* Spins (yielding) until the word shows a state that has no event to wait on. */
void await_word(YovaLockCnt *lockcnt, unsigned int value)
{
    while (word_of(lockcnt) != value) {
        sched_yield();
    }
}

struct Waiter {
    YovaLockCnt *lockcnt;
    std::atomic<bool> done;
};

void *inc_thread(void *opaque)
{
    Waiter *w = static_cast<Waiter *>(opaque);
    yova_lockcnt_inc(w->lockcnt);
    w->done = true;
    return nullptr;
}

void *lock_thread(void *opaque)
{
    Waiter *w = static_cast<Waiter *>(opaque);
    yova_lockcnt_lock(w->lockcnt);
    w->done = true;
    return nullptr;
}

} // namespace

TEST(LockCntMt, inc_at_zero_waits_for_the_lock_holder)
{
    YovaLockCnt lockcnt;
    Waiter w1 = {&lockcnt, false}, w2 = {&lockcnt, false};
    YovaThread t1, t2;

    yova_lockcnt_init(&lockcnt);
    yova_lockcnt_lock(&lockcnt);
    ASSERT_EQ(word_of(&lockcnt), 1u);

    yova_thread_create(&t1, "inc-1", inc_thread, &w1, YOVA_THREAD_JOINABLE);
    yova_thread_create(&t2, "inc-2", inc_thread, &w2, YOVA_THREAD_JOINABLE);
    /* A waiter marks the lock "locked with waiters" before it sleeps. */
    await_word(&lockcnt, 2);
    EXPECT_FALSE(w1.done);
    EXPECT_FALSE(w2.done);

    /* One wake-up; the woken waiter passes it on, so both get in. */
    yova_lockcnt_unlock(&lockcnt);
    yova_thread_join(&t1);
    yova_thread_join(&t2);
    EXPECT_EQ(word_of(&lockcnt), 8u);
    yova_lockcnt_destroy(&lockcnt);
}

TEST(LockCntMt, unlock_with_a_waiter_keeps_the_counter_and_wakes_it)
{
    YovaLockCnt lockcnt;
    Waiter w = {&lockcnt, false};
    YovaThread t;

    yova_lockcnt_init(&lockcnt);
    yova_lockcnt_inc(&lockcnt);
    yova_lockcnt_inc(&lockcnt);
    yova_lockcnt_lock(&lockcnt);
    ASSERT_EQ(word_of(&lockcnt), 9u);

    yova_thread_create(&t, "lock", lock_thread, &w, YOVA_THREAD_JOINABLE);
    await_word(&lockcnt, 10);
    EXPECT_FALSE(w.done);

    yova_lockcnt_unlock(&lockcnt);
    yova_thread_join(&t);
    EXPECT_TRUE(w.done);
    /* It slept, so it holds the lock in the "with waiters" state. */
    EXPECT_EQ(word_of(&lockcnt), 10u);
    yova_lockcnt_unlock(&lockcnt);
    EXPECT_EQ(word_of(&lockcnt), 8u);
    EXPECT_EQ(yova_lockcnt_count(&lockcnt), 2u);
}

namespace {

/*
 * Walkers enter and leave a "list" while the last one out frees under the
 * lock: nobody may be inside while it holds the lock at counter 0.
 */
struct Walk {
    YovaLockCnt lockcnt;
    std::atomic<int> inside;
    std::atomic<int> violations;
    int list_version; /* written only under the lock at counter 0 */
    int frees;
};

constexpr int WALKERS = 4;
constexpr int WALKS = 20000;

void *walker(void *opaque)
{
    Walk *w = static_cast<Walk *>(opaque);
    int seen = 0;

    for (int i = 0; i < WALKS; i++) {
        yova_lockcnt_inc(&w->lockcnt);
        w->inside++;
        seen += w->list_version;
        w->inside--;
        bool last = i % 2 ? yova_lockcnt_dec_and_lock(&w->lockcnt)
                          : yova_lockcnt_dec_if_lock(&w->lockcnt);
        if (last) {
            if (w->inside.load() != 0) {
                w->violations++;
            }
            w->list_version++;
            w->frees++;
            if (i % 3) {
                yova_lockcnt_unlock(&w->lockcnt);
            } else {
                yova_lockcnt_inc_and_unlock(&w->lockcnt);
                yova_lockcnt_dec(&w->lockcnt);
            }
        } else if (i % 2 == 0) {
            /* dec_if_lock changed nothing: still ours to drop. */
            yova_lockcnt_dec(&w->lockcnt);
        }
    }
    return reinterpret_cast<void *>((intptr_t)seen);
}

} // namespace

TEST(LockCntMt, nobody_is_inside_while_the_last_one_out_frees)
{
    Walk w = {};
    YovaThread threads[WALKERS];

    yova_lockcnt_init(&w.lockcnt);
    for (YovaThread &t : threads) {
        yova_thread_create(&t, "walker", walker, &w, YOVA_THREAD_JOINABLE);
    }
    for (YovaThread &t : threads) {
        yova_thread_join(&t);
    }
    EXPECT_EQ(w.violations.load(), 0);
    EXPECT_EQ(w.list_version, w.frees);
    EXPECT_GT(w.frees, 0);
    EXPECT_EQ(word_of(&w.lockcnt), 0u);
    yova_lockcnt_destroy(&w.lockcnt);
}

} // namespace lockcnt_mt_test
