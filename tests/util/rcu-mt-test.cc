/* Grace periods, callbacks and draining with real reader threads. */
#include "util/macros.h"
#include "util/rcu.h"
#include "util/emulator.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <time.h>

#include <atomic>
#include <vector>

namespace rcu_mt_test {

namespace {

// The counter is a plain global that a grace period may change at the same time, so it is read
// through atomic_ref.
uint64_t gp_ctr()
{
    return std::atomic_ref<uint64_t>(rcu_gp_ctr).load();
}

// Uses the monotonic clock, so that setting the system time cannot distort the measured delays.
double now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/*
 * A registered thread that enters a read-side section when told and stays
 * in it until told to leave.
 */
class Reader {
public:
    // Returns only once the thread is inside its section. By then record_ and section_ctr_ are
    // written, so the creating thread can read them without a lock.
    Reader()
    {
        yova_event_init(&inside_, false);
        yova_event_init(&leave_, false);
        yova_thread_create(&thread_, "reader", run, this, YOVA_THREAD_JOINABLE);
        yova_event_wait(&inside_);
    }
    ~Reader()
    {
        // Setting the event again is harmless if the test has already called leave(). The join
        // must come before the events are destroyed, because the thread still uses them.
        leave();
        yova_thread_join(&thread_);
        yova_event_destroy(&leave_);
        yova_event_destroy(&inside_);
    }
    void leave() { yova_event_set(&leave_); }
    /* True while a grace period waits for this reader. */
    bool waited_for() { return std::atomic_ref<bool>(record_->waiting).load(); }
    uint64_t section_ctr() const { return section_ctr_; }

private:
    static void *run(void *opaque)
    {
        Reader *r = static_cast<Reader *>(opaque);
        rcu_register_thread();
        // Publishes the thread's own reader record, so that waited_for() can watch its waiting
        // flag from another thread.
        r->record_ = get_ptr_rcu_reader();
        rcu_read_lock();
        // Taken inside the section, where ctr holds the grace-period counter seen on entry;
        // outside a section it is 0.
        r->section_ctr_ = r->record_->ctr;
        yova_event_set(&r->inside_);
        yova_event_wait(&r->leave_);
        rcu_read_unlock();
        rcu_unregister_thread();
        return nullptr;
    }

    YovaThread thread_;
    YovaEvent inside_;
    YovaEvent leave_;
    struct rcu_reader_data *record_ = nullptr;
    uint64_t section_ctr_ = 0;
};

/* Spins (yielding) until a grace period is seen waiting for the reader. */
void await_grace_period_on(Reader &reader)
{
    // There is no timeout, so call this only when a grace period is on its way and the reader is
    // still in its section.
    while (!reader.waited_for()) {
        sched_yield();
    }
}

struct Writer {
    YovaThread thread;
    // Atomic because the test reads it while the writer may still be running.
    std::atomic<bool> done;
};

void *synchronize_thread(void *opaque)
{
    Writer *w = static_cast<Writer *>(opaque);
    synchronize_rcu();
    w->done = true;
    return nullptr;
}

} // namespace

TEST(RcuMt, synchronize_waits_for_earlier_readers_only)
{
    Writer writer = {};
    Reader *early = new Reader();

    yova_thread_create(&writer.thread, "writer", synchronize_thread, &writer,
                       YOVA_THREAD_JOINABLE);
    // Once the early reader is flagged, the grace period has begun, so a section entered from here
    // on belongs to the new counter value.
    await_grace_period_on(*early);

    /* This section begins after the grace period started: it must not delay it. */
    Reader late;
    EXPECT_EQ(late.section_ctr(), gp_ctr());
    EXPECT_NE(early->section_ctr(), late.section_ctr());
    EXPECT_FALSE(writer.done);

    early->leave();
    // The late reader is still in its section here. If the grace period waited for it too, this
    // join would hang.
    yova_thread_join(&writer.thread);
    EXPECT_TRUE(writer.done);
    delete early;
}

namespace {

/* One queued callback that records the grace-period count it ran after. */
struct Recorded {
    // Embedded in the record so that record_gp can get back to the whole struct with container_of.
    struct rcu_head rcu;
    // 0 means the callback has not run: the real counter is odd and so cannot be 0.
    uint64_t gp;
    double when_ms;
    // Optional; null when the test learns of completion through drain_call_rcu instead.
    YovaEvent *ran;
};

void record_gp(struct rcu_head *head)
{
    Recorded *r = container_of(head, Recorded, rcu);
    r->gp = gp_ctr();
    r->when_ms = now_ms();
    if (r->ran) {
        yova_event_set(r->ran);
    }
}

} // namespace

TEST(RcuMt, callbacks_queued_during_a_grace_period_run_as_one_batch)
{
    // Clears callbacks left by earlier tests, which could otherwise share a batch with the ones
    // queued here.
    drain_call_rcu();

    std::vector<Recorded> batch(100);
    Recorded blocker = {};
    {
        Reader reader;
        /* The "call_rcu" thread takes the blocker and waits for our reader. */
        call_rcu1(&blocker.rcu, record_gp);
        // At this point the blocker's batch is already waiting, so the 100 callbacks queued next
        // are too late for it and need a grace period of their own.
        await_grace_period_on(reader);
        for (Recorded &r : batch) {
            call_rcu1(&r.rcu, record_gp);
        }
    }
    // Must come after the reader's scope ends, since this reader has no force notifier and would
    // hold up the drain. It also makes the results complete before they are read.
    drain_call_rcu();

    ASSERT_NE(blocker.gp, 0u);
    for (const Recorded &r : batch) {
        ASSERT_NE(r.gp, 0u);
        /* One batch: one grace period after the blocker's, for all of them. */
        EXPECT_EQ(r.gp, batch[0].gp);
    }
    EXPECT_GT(batch[0].gp, blocker.gp);
}

TEST(RcuMt, a_small_batch_waits_for_company_first)
{
    YovaEvent last_ran;
    Recorded few[3] = {};

    drain_call_rcu();
    yova_event_init(&last_ran, false);
    // Only the last queued record signals, so the test relies on callbacks running in the order
    // they were queued.
    few[2].ran = &last_ran;

    // Taken before the first call_rcu1, so no callback's delay can be measured shorter than it
    // was.
    double queued = now_ms();
    for (Recorded &r : few) {
        call_rcu1(&r.rcu, record_gp);
    }
    yova_event_wait(&last_ran);

    for (const Recorded &r : few) {
        /* Five 10 ms sleeps, then one grace period. */
        EXPECT_GE(r.when_ms - queued, 50.0);
        // The upper limit is loose on purpose, to leave room for a busy machine.
        EXPECT_LT(r.when_ms - queued, 5000.0);
        EXPECT_EQ(r.gp, few[0].gp);
    }
    yova_event_destroy(&last_ran);
}

namespace {

struct Counted {
    struct rcu_head rcu;
    std::atomic<int> *count;
};

void count_run(struct rcu_head *head)
{
    Counted *c = container_of(head, Counted, rcu);
    (*c->count)++;
}

// Each producer counts only its own callbacks. items must not be resized once the thread runs,
// because queued callbacks point into it.
struct Producer {
    YovaThread thread;
    std::vector<Counted> items;
    std::atomic<int> count;
    // A plain int is enough: the thread writes it before it ends and the test reads it after the
    // join.
    int seen_after_drain;
};

constexpr int PER_PRODUCER = 50;

void *produce_and_drain(void *opaque)
{
    Producer *p = static_cast<Producer *>(opaque);
    for (Counted &c : p->items) {
        c.count = &p->count;
        call_rcu1(&c.rcu, count_run);
    }
    drain_call_rcu();
    p->seen_after_drain = p->count.load();
    return nullptr;
}

} // namespace

TEST(RcuMt, drain_works_while_the_caller_holds_the_big_lock)
{
    std::atomic<int> count{0};
    Counted items[5];

    // Marks this thread as the lock's holder. The drain must finish in that state and return with
    // the lock still held; it is then cleared for later tests.
    byl_test_set_locked(true);
    for (Counted &c : items) {
        c.count = &count;
        call_rcu1(&c.rcu, count_run);
    }
    drain_call_rcu();
    EXPECT_EQ(count.load(), 5);
    EXPECT_TRUE(byl_locked());
    byl_test_set_locked(false);
}

TEST(RcuMt, drain_returns_after_the_callers_callbacks_ran)
{
    Producer producers[3];

    for (Producer &p : producers) {
        p.items.resize(PER_PRODUCER);
        p.count = 0;
        // A value no count can have, so a thread that stored nothing does not look like one that
        // saw 0 callbacks.
        p.seen_after_drain = -1;
        yova_thread_create(&p.thread, "producer", produce_and_drain, &p, YOVA_THREAD_JOINABLE);
    }
    for (Producer &p : producers) {
        yova_thread_join(&p.thread);
        /* Everything this thread queued before its drain had run. */
        EXPECT_EQ(p.seen_after_drain, PER_PRODUCER);
    }
}

namespace {

/* A reader that leaves its section when a drain forces it to. */
struct ForcedReader {
    YovaThread thread;
    Notifier force;
    YovaEvent inside;
    YovaEvent forced;
    std::atomic<int> calls;
};

// Runs for a drain, not in the reader's own code, so it only sets an event; the reader then wakes
// up and leaves its section itself.
void force_quiescent(Notifier *notifier, void *data)
{
    ForcedReader *r = container_of(notifier, ForcedReader, force);
    EXPECT_EQ(data, nullptr);
    r->calls++;
    yova_event_set(&r->forced);
}

void *forced_reader(void *opaque)
{
    ForcedReader *r = static_cast<ForcedReader *>(opaque);

    rcu_register_thread();
    r->force.notify = force_quiescent;
    // The notifier is in place before the section begins and is removed after it ends, while the
    // thread is still registered.
    rcu_add_force_rcu_notifier(&r->force);
    rcu_read_lock();
    yova_event_set(&r->inside);
    yova_event_wait(&r->forced);
    rcu_read_unlock();
    rcu_remove_force_rcu_notifier(&r->force);
    rcu_unregister_thread();
    return nullptr;
}

} // namespace

TEST(RcuMt, pending_drain_calls_the_force_notifiers_of_waited_readers)
{
    ForcedReader r = {};
    Recorded done = {};

    yova_event_init(&r.inside, false);
    yova_event_init(&r.forced, false);
    yova_thread_create(&r.thread, "forced", forced_reader, &r, YOVA_THREAD_JOINABLE);
    // The reader must be inside before the callback is queued, otherwise the grace period might
    // not have to wait for it.
    yova_event_wait(&r.inside);

    /* Without the notifier this would wait for the reader forever. */
    call_rcu1(&done.rcu, record_gp);
    drain_call_rcu();
    EXPECT_NE(done.gp, 0u);
    // At least one, not exactly one, because the notifier may be called more than once during a
    // single drain.
    EXPECT_GE(r.calls.load(), 1);

    yova_thread_join(&r.thread);
    yova_event_destroy(&r.forced);
    yova_event_destroy(&r.inside);
}

namespace {

/* Readers follow a pointer that a writer keeps replacing and freeing through RCU. */
struct Version {
    struct rcu_head rcu;
    int value;
    int check; /* always value * 3 */
};

struct Shared {
    Version *current;
    std::atomic<bool> stop;
    std::atomic<int> bad;
};

void free_version(struct rcu_head *head)
{
    Version *v = container_of(head, Version, rcu);
    // -1 is not a multiple of 3, so it cannot match value * 3 for any value used here.
    v->check = -1; /* a reader that still sees it would notice */
    g_free(v);
}

void *read_versions(void *opaque)
{
    Shared *s = static_cast<Shared *>(opaque);

    rcu_register_thread();
    while (!s->stop.load()) {
        // The guard covers the pointer load and both field reads. It is released at the end of
        // each pass, so that grace periods can finish while the loop goes on.
        RCU_READ_LOCK_GUARD();
        Version *v = std::atomic_ref<Version *>(s->current).load(std::memory_order_acquire);
        if (v->check != v->value * 3) {
            s->bad++;
        }
    }
    rcu_unregister_thread();
    return nullptr;
}

} // namespace

TEST(RcuMt, readers_never_see_a_freed_version)
{
    Shared s = {};
    YovaThread readers[3];

    // The zero-filled first version already satisfies the check (0 == 0 * 3), so readers may start
    // before the first replacement.
    s.current = g_new0(Version, 1);
    for (YovaThread &t : readers) {
        yova_thread_create(&t, "versions", read_versions, &s, YOVA_THREAD_JOINABLE);
    }
    for (int i = 1; i <= 300; i++) {
        Version *v = g_new0(Version, 1);
        v->value = i;
        v->check = i * 3;
        // The fields are filled in before the exchange publishes them. After it, new readers
        // cannot reach old, so one grace period is enough before freeing it.
        Version *old = std::atomic_ref<Version *>(s.current).exchange(v);
        // Every tenth version is freed directly after synchronize_rcu, 30 in all; the other 270 go
        // through call_rcu1.
        if (i % 10 == 0) {
            synchronize_rcu();
            free_version(&old->rcu);
        } else {
            call_rcu1(&old->rcu, free_version);
        }
    }
    s.stop = true;
    for (YovaThread &t : readers) {
        yova_thread_join(&t);
    }
    // Runs the frees still queued. The last version was never replaced, so it is freed by hand
    // below, once the readers have been joined.
    drain_call_rcu();
    EXPECT_EQ(s.bad.load(), 0);
    g_free(s.current);
}

} // namespace rcu_mt_test
