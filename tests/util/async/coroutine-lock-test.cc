/*
 * Coroutine queues, mutexes and read-write locks with every coroutine in one
 * thread: who waits, who is woken, and in which order.
 */
#include "util/async/aio.h"
#include "util/async/coroutine-internal.h"
#include "util/async/coroutine.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace coroutine_lock_test {

namespace {

/* A coroutine running a test's lambda; the lambda must outlive it. */
void run_function(void *opaque)
{
    (*static_cast<std::function<void()> *>(opaque))();
}

// Creates a coroutine for fn and enters it at once, so it has run to its first yield or its end
// when spawn returns. Use the returned pointer again only while the coroutine is suspended; one
// that has ended goes back to the pool.
Coroutine *spawn(std::function<void()> *fn)
{
    Coroutine *co = yova_coroutine_create(run_function, fn);
    yova_coroutine_enter(co);
    return co;
}

class CoLockTest : public testing::Test {
protected:
    void step(const std::string &s) { steps.push_back(s); }
    std::vector<std::string> steps;
};

/* ---- Queues ---- */

TEST_F(CoLockTest, queue_wakes_in_fifo_order_and_front_waiters_first)
{
    CoQueue queue;
    yova_co_queue_init(&queue);
    EXPECT_TRUE(yova_co_queue_empty(&queue));

    auto waiter = [&](std::string name, CoQueueWaitFlags flags) {
        return std::function<void()>([&, name, flags] {
            yova_co_queue_wait(&queue, nullptr, flags);
            step(name);
        });
    };
    std::function<void()> a = waiter("A", CO_QUEUE_WAIT_NONE);
    std::function<void()> b = waiter("B", CO_QUEUE_WAIT_NONE);
    // C arrives last but goes to the front, which makes the queue C, A, B.
    std::function<void()> c = waiter("C", CO_QUEUE_WAIT_FRONT);
    spawn(&a);
    spawn(&b);
    spawn(&c);
    EXPECT_FALSE(yova_co_queue_empty(&queue));

    std::function<void()> waker = [&] {
        // Takes C off the queue but does not run it yet: a coroutine woken from inside another one
        // waits until that one yields or ends. So "woke one" is recorded before "C".
        EXPECT_TRUE(yova_co_queue_next(&queue));
        step("woke one");
        yova_co_queue_restart_all(&queue);
        step("woke all");
        // A waiter leaves the queue when it is woken, not when it runs. C went with the first call
        // and A and B with the restart, so nobody is left although none of them has resumed.
        EXPECT_FALSE(yova_co_queue_next(&queue));
    };
    spawn(&waker);
    /* The woken run once the waker has ended, in queue order. */
    EXPECT_EQ(steps, (std::vector<std::string>{"woke one", "woke all", "C", "A", "B"}));
    EXPECT_TRUE(yova_co_queue_empty(&queue));
}

TEST_F(CoLockTest, queue_wait_releases_a_thread_mutex_while_waiting)
{
    CoQueue queue;
    YovaMutex mutex;
    yova_co_queue_init(&queue);
    yova_mutex_init(&mutex);

    std::function<void()> waiter = [&] {
        yova_mutex_lock(&mutex);
        yova_co_queue_wait(&queue, &mutex);
        /* Held again after the wait. */
        EXPECT_EQ(yova_mutex_trylock(&mutex), -EBUSY);
        step("waiter resumed");
        yova_mutex_unlock(&mutex);
    };
    spawn(&waiter);

    std::function<void()> waker = [&] {
        /* The waiter released it. */
        ASSERT_EQ(yova_mutex_trylock(&mutex), 0);
        EXPECT_TRUE(yova_co_enter_next(&queue, &mutex));
        step("waker still holds the mutex");
        EXPECT_EQ(yova_mutex_trylock(&mutex), -EBUSY);
        // Must come before the waker ends. The waiter then runs in the same thread and takes the
        // mutex again inside its wait, so a mutex still held would block the thread for good.
        yova_mutex_unlock(&mutex);
    };
    spawn(&waker);
    EXPECT_EQ(steps,
              (std::vector<std::string>{"waker still holds the mutex", "waiter resumed"}));
    yova_mutex_destroy(&mutex);
}

TEST_F(CoLockTest, queue_wait_can_release_a_co_mutex)
{
    CoQueue queue;
    CoMutex mutex;
    yova_co_queue_init(&queue);
    yova_co_mutex_init(&mutex);

    std::function<void()> waiter = [&] {
        yova_co_mutex_lock(&mutex);
        yova_co_queue_wait(&queue, &mutex);
        EXPECT_EQ(mutex.holder, yova_coroutine_self());
        step("waiter resumed");
        yova_co_mutex_unlock(&mutex);
    };
    spawn(&waiter);
    // The waiter is suspended between its lock and unlock, yet the count is 0: the wait gave the
    // mutex up.
    EXPECT_EQ(mutex.locked, 0u);

    std::function<void()> waker = [&] {
        yova_co_mutex_lock(&mutex);
        yova_co_enter_all(&queue, &mutex);
        step("waker");
        yova_co_mutex_unlock(&mutex);
    };
    spawn(&waker);
    EXPECT_EQ(steps, (std::vector<std::string>{"waker", "waiter resumed"}));
    EXPECT_EQ(mutex.locked, 0u);
}

/* ---- Mutexes ---- */

TEST_F(CoLockTest, mutex_waiters_acquire_in_arrival_order)
{
    CoMutex mutex;
    yova_co_mutex_init(&mutex);

    std::function<void()> holder = [&] {
        yova_co_mutex_lock(&mutex);
        step("holder locked");
        yova_coroutine_yield();
        step("holder unlocks");
        yova_co_mutex_unlock(&mutex);
    };
    auto waiter = [&](std::string name) {
        return std::function<void()>([&, name] {
            yova_co_mutex_lock(&mutex);
            step(name);
            EXPECT_EQ(mutex.holder, yova_coroutine_self());
            // locks_held also counts a lock handed over while the coroutine waited. It must be
            // back at 0 when the coroutine ends, or the switch out of it fails an assertion.
            EXPECT_EQ(yova_coroutine_self()->locks_held, 1u);
            yova_co_mutex_unlock(&mutex);
            EXPECT_EQ(yova_coroutine_self()->locks_held, 0u);
        });
    };
    std::function<void()> a = waiter("A"), b = waiter("B"), c = waiter("C");

    Coroutine *h = spawn(&holder);
    /* Same context as the holder: each queues at once instead of spinning. */
    spawn(&a);
    spawn(&b);
    spawn(&c);
    // locked counts the holder and the waiters: 1 + 3.
    EXPECT_EQ(mutex.locked, 4u);
    EXPECT_EQ(steps, (std::vector<std::string>{"holder locked"}));

    // One entry plays out the whole chain: the holder's unlock wakes A, A's unlock wakes B and B's
    // wakes C. All have ended when control returns here.
    yova_coroutine_enter(h);
    EXPECT_EQ(steps,
              (std::vector<std::string>{"holder locked", "holder unlocks", "A", "B", "C"}));
    EXPECT_EQ(mutex.locked, 0u);
    EXPECT_EQ(mutex.holder, nullptr);
}

TEST_F(CoLockTest, mutex_passes_straight_to_the_woken_waiter)
{
    CoMutex mutex;
    yova_co_mutex_init(&mutex);
    Coroutine *waiter_co = nullptr;

    std::function<void()> holder = [&] {
        yova_co_mutex_lock(&mutex);
        yova_coroutine_yield();
        // locked was 2, the holder and one waiter. The unlock takes off the holder's share and
        // wakes the waiter, which cannot run until this coroutine ends, so the 1 left is the
        // waiter's.
        yova_co_mutex_unlock(&mutex);
        /* The waiter has not run yet but already holds the mutex. */
        EXPECT_EQ(mutex.locked, 1u);
        step("unlocked");
    };
    std::function<void()> waiter = [&] {
        waiter_co = yova_coroutine_self();
        yova_co_mutex_lock(&mutex);
        step("waiter");
        yova_co_mutex_unlock(&mutex);
    };
    Coroutine *h = spawn(&holder);
    spawn(&waiter);
    yova_coroutine_enter(h);
    EXPECT_EQ(steps, (std::vector<std::string>{"unlocked", "waiter"}));
}

/*
 * The hand-off: an unlocker that finds a locker counted in `locked` but not
 * yet queued offers it the wake-up duty, which that locker or a later one
 * takes once queued. The race needs two threads and a window of a few
 * instructions; this sets up the state it leaves: the holder gone, the duty
 * on offer, and a waiter that queued after the offer.
 */
TEST_F(CoLockTest, a_late_locker_taking_over_wakes_the_oldest_waiter_first)
{
    CoMutex mutex;
    yova_co_mutex_init(&mutex);

    std::function<void()> holder = [&] {
        yova_co_mutex_lock(&mutex);
        // Ends without unlocking. The test body undoes the lock by hand while this coroutine is
        // suspended here.
        yova_coroutine_yield();
    };
    std::function<void()> older = [&] {
        yova_co_mutex_lock(&mutex);
        step("older");
        yova_co_mutex_unlock(&mutex);
    };
    std::function<void()> late = [&] {
        yova_co_mutex_lock(&mutex);
        step("late");
        yova_co_mutex_unlock(&mutex);
    };
    Coroutine *h = spawn(&holder);
    spawn(&older);
    ASSERT_EQ(mutex.locked, 2u);

    /* The holder's unlock as far as offering the duty. */
    mutex.holder = nullptr;
    // Without this the holder would end with locks_held at 1 and fail the assertion made when a
    // coroutine ends.
    h->locks_held--;
    // Leaves 1, the share of older, so the mutex still looks taken to late, which must queue
    // instead of locking it directly.
    mutex.locked--;
    mutex.handoff = 7;

    // late raises locked to 2, queues behind older and takes the offer. Having the duty, it wakes
    // the head of the queue, older, and suspends; older's unlock then wakes late. Had late kept
    // the mutex for itself, "late" would come first.
    spawn(&late);
    EXPECT_EQ(steps, (std::vector<std::string>{"older", "late"}));
    EXPECT_EQ(mutex.handoff, 0u);
    EXPECT_EQ(mutex.locked, 0u);
    yova_coroutine_enter(h);
}

void lock_yield_unlock_entry(void *opaque)
{
    yova_co_mutex_lock(static_cast<CoMutex *>(opaque));
    yova_coroutine_yield();
    yova_co_mutex_unlock(static_cast<CoMutex *>(opaque));
}

void unlock_entry(void *opaque)
{
    yova_co_mutex_unlock(static_cast<CoMutex *>(opaque));
}

TEST(CoLockDeathTest, unlocking_a_free_mutex_is_an_assertion)
{
    CoMutex mutex;
    yova_co_mutex_init(&mutex);
    // EXPECT_DEATH runs its statement in a child process and matches the child's error output, so
    // the mutex in this process stays unchanged.
    EXPECT_DEATH(yova_coroutine_enter(yova_coroutine_create(unlock_entry, &mutex)),
                 "mutex->locked");
}

TEST(CoLockDeathTest, unlocking_another_coroutines_mutex_is_an_assertion)
{
    CoMutex mutex;
    yova_co_mutex_init(&mutex);
    Coroutine *holder = yova_coroutine_create(lock_yield_unlock_entry, &mutex);
    yova_coroutine_enter(holder);
    // The mutex is locked, so the check for a free one passes and the holder check fails. That
    // happens in the child; here the holder still owns the mutex and unlocks it normally below.
    EXPECT_DEATH(yova_coroutine_enter(yova_coroutine_create(unlock_entry, &mutex)),
                 "mutex->holder == self");
    yova_coroutine_enter(holder);
}

TEST(CoLockDeathTest, unlocking_outside_a_coroutine_is_an_assertion)
{
    CoMutex mutex;
    yova_co_mutex_init(&mutex);
    // A free mutex can be taken outside a coroutine, since nothing has to wait; the unlock is
    // refused there.
    yova_co_mutex_lock(&mutex);
    EXPECT_DEATH(yova_co_mutex_unlock(&mutex), "yova_in_coroutine\\(\\)");
}

/* ---- Read-write locks ---- */

class CoRwlockTest : public CoLockTest {
protected:
    void SetUp() override { yova_co_rwlock_init(&lock); }

    /* Takes the lock, records it, waits to be entered again, releases it. */
    std::function<void()> holder(std::string name, bool write)
    {
        // Needs two entries: the first takes the lock or queues for it, the second releases it.
        // Enter it again only after its "in" step; before that it is suspended inside the lock
        // call, not at the yield.
        return [this, name, write] {
            if (write) {
                yova_co_rwlock_wrlock(&lock);
            } else {
                yova_co_rwlock_rdlock(&lock);
            }
            step(name + " in");
            yova_coroutine_yield();
            step(name + " out");
            yova_co_rwlock_unlock(&lock);
        };
    }

    // owners is the number of readers holding the lock, -1 while a writer holds it and 0 when it
    // is free. Those waiting stand in tickets.
    CoRwlock lock;
};

TEST_F(CoRwlockTest, a_reader_queues_behind_a_waiting_writer)
{
    std::function<void()> r1 = holder("R1", false), w = holder("W", true),
                          r2 = holder("R2", false), r3 = holder("R3", false);
    Coroutine *r1_co = spawn(&r1);
    Coroutine *w_co = spawn(&w);
    Coroutine *r2_co = spawn(&r2);
    Coroutine *r3_co = spawn(&r3);
    // R2 and R3 are not counted although the lock is held for reading. Letting them in would let a
    // stream of readers keep W waiting.
    EXPECT_EQ(lock.owners, 1);
    EXPECT_EQ(steps, (std::vector<std::string>{"R1 in"}));

    yova_coroutine_enter(r1_co);
    EXPECT_EQ(lock.owners, -1);
    EXPECT_EQ(steps, (std::vector<std::string>{"R1 in", "R1 out", "W in"}));

    /* Both queued readers are admitted, one after the other. */
    yova_coroutine_enter(w_co);
    EXPECT_EQ(lock.owners, 2);
    EXPECT_EQ(steps,
              (std::vector<std::string>{"R1 in", "R1 out", "W in", "W out", "R2 in", "R3 in"}));
    yova_coroutine_enter(r2_co);
    yova_coroutine_enter(r3_co);
    EXPECT_EQ(lock.owners, 0);
    EXPECT_TRUE(YSIMPLEQ_EMPTY(&lock.tickets));
}

TEST_F(CoRwlockTest, readers_share_and_a_writer_waits_for_all_of_them)
{
    std::function<void()> r1 = holder("R1", false), r2 = holder("R2", false),
                          w = holder("W", true);
    Coroutine *r1_co = spawn(&r1);
    Coroutine *r2_co = spawn(&r2);
    EXPECT_EQ(lock.owners, 2);
    Coroutine *w_co = spawn(&w);
    // Takes owners from 2 to 1, so W stays queued; the next release brings it to 0 and admits W.
    yova_coroutine_enter(r1_co);
    EXPECT_EQ(steps, (std::vector<std::string>{"R1 in", "R2 in", "R1 out"}));
    yova_coroutine_enter(r2_co);
    EXPECT_EQ(steps, (std::vector<std::string>{"R1 in", "R2 in", "R1 out", "R2 out", "W in"}));
    yova_coroutine_enter(w_co);
    EXPECT_EQ(lock.owners, 0);
}

TEST_F(CoRwlockTest, upgrade_by_the_only_reader_is_immediate)
{
    std::function<void()> upgrader = [&] {
        yova_co_rwlock_rdlock(&lock);
        // With owners at 1 and nobody queued, the hold turns from 1 straight to -1.
        yova_co_rwlock_upgrade(&lock);
        step("upgraded");
        EXPECT_EQ(lock.owners, -1);
        // The upgrade converts the hold rather than adding one, so a single unlock releases it.
        EXPECT_EQ(yova_coroutine_self()->locks_held, 1u);
        yova_co_rwlock_unlock(&lock);
    };
    spawn(&upgrader);
    EXPECT_EQ(steps, (std::vector<std::string>{"upgraded"}));
    EXPECT_EQ(lock.owners, 0);
}

TEST_F(CoRwlockTest, upgrade_waits_behind_a_queued_writer)
{
    std::function<void()> upgrader = [&] {
        yova_co_rwlock_rdlock(&lock);
        step("U read");
        yova_coroutine_yield();
        // The upgrade is not atomic here: it gives up the read hold, queues behind W and returns
        // once W has come and gone. What was read under the read lock may have changed by then.
        yova_co_rwlock_upgrade(&lock);
        step("U upgraded");
        yova_co_rwlock_unlock(&lock);
    };
    std::function<void()> w = holder("W", true);
    Coroutine *u_co = spawn(&upgrader);
    Coroutine *w_co = spawn(&w);

    /* Giving up its read hold lets the queued writer in first. */
    yova_coroutine_enter(u_co);
    EXPECT_EQ(steps, (std::vector<std::string>{"U read", "W in"}));
    EXPECT_EQ(lock.owners, -1);
    yova_coroutine_enter(w_co);
    EXPECT_EQ(steps, (std::vector<std::string>{"U read", "W in", "W out", "U upgraded"}));
    EXPECT_EQ(lock.owners, 0);
}

TEST_F(CoRwlockTest, downgrade_admits_a_queued_reader)
{
    std::function<void()> writer = [&] {
        yova_co_rwlock_wrlock(&lock);
        step("W in");
        yova_coroutine_yield();
        // Turns the -1 into 1, a read hold, and wakes R at the head of the queue; W2 stays, as it
        // needs the readers gone. R runs only once the writer yields, so "R in" follows
        // "downgraded".
        yova_co_rwlock_downgrade(&lock);
        step("downgraded");
        yova_coroutine_yield();
        yova_co_rwlock_unlock(&lock);
    };
    std::function<void()> r = holder("R", false), w2 = holder("W2", true);
    Coroutine *w_co = spawn(&writer);
    Coroutine *r_co = spawn(&r);
    Coroutine *w2_co = spawn(&w2);

    yova_coroutine_enter(w_co);
    EXPECT_EQ(steps, (std::vector<std::string>{"W in", "downgraded", "R in"}));
    EXPECT_EQ(lock.owners, 2);

    yova_coroutine_enter(w_co);
    yova_coroutine_enter(r_co);
    EXPECT_EQ(steps,
              (std::vector<std::string>{"W in", "downgraded", "R in", "R out", "W2 in"}));
    yova_coroutine_enter(w2_co);
    EXPECT_EQ(lock.owners, 0);
}

void rwlock_unlock_entry(void *opaque)
{
    yova_co_rwlock_unlock(static_cast<CoRwlock *>(opaque));
}

TEST(CoRwlockDeathTest, unlocking_a_free_lock_is_an_assertion)
{
    CoRwlock lock;
    yova_co_rwlock_init(&lock);
    // owners is 0 here, neither a count of readers nor a writer's -1, so there is no hold to
    // release.
    EXPECT_DEATH(yova_coroutine_enter(yova_coroutine_create(rwlock_unlock_entry, &lock)),
                 "lock->owners == -1");
}

} // namespace

} // namespace coroutine_lock_test
