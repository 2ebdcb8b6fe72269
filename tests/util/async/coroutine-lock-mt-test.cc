/*
 * Coroutine locks contended from several event-loop threads.
 */
#include "tests/support/event-loop-thread.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace coroutine_lock_mt_test {

namespace {

enum { THREADS = 4, COROUTINES_PER_THREAD = 100 };

/* Lets the other coroutines of this context run before continuing. */
void yield_to_others()
{
    // Queues itself before yielding; after the yield nothing else would resume it. The loop of
    // this same thread cannot run it until the yield hands control back.
    aio_co_schedule(yova_get_current_aio_context(), yova_coroutine_self());
    yova_coroutine_yield();
}

/* Coroutines spread over THREADS loops; wait() returns once all have ended. */
class Crowd {
public:
    Crowd()
    {
        yova_event_init(&all_done_, false);
        for (int i = 0; i < THREADS; i++) {
            loops_.push_back(std::make_unique<EventLoopThread>("crowd"));
        }
    }
    ~Crowd() { yova_event_destroy(&all_done_); }

    // Starts 100 coroutines on each of 4 loops, 400 in all. A Crowd serves one run only, since the
    // loops are dropped at the end and finished_ is not reset.
    void run(CoroutineEntry *entry, void *opaque)
    {
        // Set before the first coroutine is scheduled, because done() compares against it from
        // other threads.
        total_ = THREADS * COROUTINES_PER_THREAD;
        for (int k = 0; k < COROUTINES_PER_THREAD; k++) {
            for (auto &loop : loops_) {
                aio_co_schedule(*loop, yova_coroutine_create(entry, opaque));
            }
        }
        yova_event_wait(&all_done_);
        // The last coroutine may still be returning from done() when the event is set. Ending the
        // loops here lets the caller read or free the shared data next.
        loops_.clear();
    }

    /* Called by each coroutine as it ends. */
    void done()
    {
        // fetch_add returns the old value, so exactly one coroutine sees 399 + 1 == 400 and sets
        // the event.
        if (finished_.fetch_add(1) + 1 == total_) {
            yova_event_set(&all_done_);
        }
    }

private:
    std::vector<std::unique_ptr<EventLoopThread>> loops_;
    std::atomic<int> finished_{0};
    int total_ = 0;
    YovaEvent all_done_;
};

struct Counter {
    static constexpr int ROUNDS = 20;

    Crowd *crowd;
    CoMutex mutex;
    /* Guarded by the mutex only. */
    long value;
};

// The read and the write of value are kept apart on purpose. If two coroutines were ever inside
// together, both would store the same v + 1 and the final count would be short.
void count_entry(void *opaque)
{
    Counter *c = static_cast<Counter *>(opaque);
    for (int i = 0; i < Counter::ROUNDS; i++) {
        yova_co_mutex_lock(&c->mutex);
        long v = c->value;
        /* Every other round holds the mutex across a trip through the loop. */
        if (i % 2) {
            yield_to_others();
        }
        c->value = v + 1;
        yova_co_mutex_unlock(&c->mutex);
    }
    c->crowd->done();
}

TEST(CoLockThreads, a_co_mutex_keeps_an_exact_count_across_threads)
{
    Crowd crowd;
    Counter c = {};
    c.crowd = &crowd;
    yova_co_mutex_init(&c.mutex);

    crowd.run(count_entry, &c);
    // 4 * 100 * 20 = 8000 increments.
    EXPECT_EQ(c.value, (long)THREADS * COROUTINES_PER_THREAD * Counter::ROUNDS);
    EXPECT_EQ(c.mutex.locked, 0u);
}

// The counters record who is inside the lock. Violations are added up here and checked once by the
// test after all coroutines have ended.
struct Shared {
    static constexpr int ROUNDS = 10;

    Crowd *crowd;
    CoRwlock lock;
    std::atomic<int> readers;
    std::atomic<int> writers;
    std::atomic<int> violations;
    std::atomic<int> sequence;
};

// Call with the lock held for writing. It yields while inside, giving others on this thread a
// chance to enter wrongly.
void check_exclusive(Shared *s)
{
    if (s->readers.load() != 0 || s->writers.fetch_add(1) != 0) {
        s->violations++;
    }
    yield_to_others();
    s->writers--;
}

// Call with the lock held for reading. Other readers are allowed, so only a writer counts as a
// violation.
void check_shared(Shared *s)
{
    // Announced before looking for writers, so a writer entering in the meantime can notice this
    // reader.
    s->readers++;
    if (s->writers.load() != 0) {
        s->violations++;
    }
    yield_to_others();
    s->readers--;
}

void rwlock_entry(void *opaque)
{
    Shared *s = static_cast<Shared *>(opaque);
    // Fixed for the coroutine's whole life. The sequence runs from 0 to 399, giving 100 writers,
    // 100 upgraders and 200 plain readers.
    int kind = s->sequence.fetch_add(1) % 4;

    for (int i = 0; i < Shared::ROUNDS; i++) {
        switch (kind) {
        case 0:
            yova_co_rwlock_wrlock(&s->lock);
            check_exclusive(s);
            break;
        case 1:
            /* Read, upgrade, write, downgrade, read. */
            yova_co_rwlock_rdlock(&s->lock);
            check_shared(s);
            // check_shared has already taken this coroutine out of readers, so it does not count
            // itself as a violation.
            yova_co_rwlock_upgrade(&s->lock);
            check_exclusive(s);
            yova_co_rwlock_downgrade(&s->lock);
            check_shared(s);
            break;
        default:
            yova_co_rwlock_rdlock(&s->lock);
            check_shared(s);
            break;
        }
        // One unlock fits every case: the upgrading one holds the lock for reading again after its
        // downgrade.
        yova_co_rwlock_unlock(&s->lock);
    }
    s->crowd->done();
}

TEST(CoLockThreads, a_co_rwlock_never_lets_a_writer_in_with_anyone_else)
{
    Crowd crowd;
    Shared *s = new Shared();
    s->crowd = &crowd;
    yova_co_rwlock_init(&s->lock);

    crowd.run(rwlock_entry, s);
    EXPECT_EQ(s->violations.load(), 0);
    // No owner may remain, neither reader nor writer, once each lock has been matched by its
    // unlock.
    EXPECT_EQ(s->lock.owners, 0);
    delete s;
}

} // namespace

} // namespace coroutine_lock_mt_test
