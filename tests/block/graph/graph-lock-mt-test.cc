/*
 * The block graph lock across threads: coroutine readers in I/O threads'
 * contexts against the writer in the main thread. A reader that meets the
 * writer waits on the reader queue and resumes in its own context; the
 * writer polls the main loop until the last reader's unlock wakes it;
 * readers whose context went away stay counted, and a section may end in
 * another context than it began in. A timed stress run lets four I/O
 * threads' readers race a writer that also drains.
 */
#include "block/graph/graph-lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <vector>

#include "block/graph/graph-lock-internal.h"
#include "block/io/io.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/stepped-coroutine.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/host-os.h"

namespace graph_lock_mt_test {

namespace {

class GraphLockThreads : public BlockGraphTest {};

TEST_F(GraphLockThreads, reader_arriving_during_the_writer_waits_then_resumes_in_its_context)
{
    EventLoopThread io("graph-reader");
    std::atomic<bool> inside{false};
    bool resumed_at_home = false;
    SteppedCoroutine reader(io, [&](SteppedCoroutine &) {
        bdrv_graph_co_rdlock();
        inside = true;
        resumed_at_home = SteppedCoroutine::runs_in(io);
        bdrv_graph_co_rdunlock();
    });

    bdrv_graph_wrlock();
    reader.start();
    {
        Watchdog dog("waiting for the reader to queue");
        AIO_WAIT_WHILE(nullptr, !bdrv_graph_readers_waiting());
    }
    /* It backed off: not inside, and not counted while it waits. */
    EXPECT_FALSE(inside.load());
    EXPECT_EQ(bdrv_graph_reader_sum(), 0);

    bdrv_graph_wrunlock();
    reader.wait_done();
    EXPECT_TRUE(inside.load());
    EXPECT_TRUE(resumed_at_home);
    EXPECT_FALSE(bdrv_graph_readers_waiting());
    EXPECT_EQ(bdrv_graph_reader_sum(), 0);
}

/* What a main-context bottom half saw while the writer was taking the lock. */
struct WhileWriting {
    SteppedCoroutine *reader;
    AioContext *resume_in;
    std::atomic<bool> writer_returned{false};
    bool ran = false;
    bool ran_before_writer_returned = false;
    int32_t readers_seen = -1;
};

/* Lets the parked reader go on (in resume_in) from inside the writer's poll. */
void release_reader_bh(void *opaque)
{
    WhileWriting *w = static_cast<WhileWriting *>(opaque);
    w->ran = true;
    w->ran_before_writer_returned = !w->writer_returned.load();
    w->readers_seen = bdrv_graph_reader_sum();
    w->reader->resume(w->resume_in);
}

/* Takes the writer lock while the reader is parked inside; the bottom half lets it go. */
void write_lock_around_parked_reader(WhileWriting *w)
{
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), release_reader_bh, w,
                                 "release-reader");
    {
        Watchdog dog("bdrv_graph_wrlock");
        bdrv_graph_wrlock();
    }
    w->writer_returned = true;
}

TEST_F(GraphLockThreads, writer_polls_until_the_readers_unlock_wakes_it)
{
    EventLoopThread io("graph-reader");
    std::atomic<bool> released{false};
    SteppedCoroutine reader(io, [&](SteppedCoroutine &self) {
        bdrv_graph_co_rdlock();
        self.pause(1);
        released = true;
        bdrv_graph_co_rdunlock();
        /* Parked without a kick of our own: only the unlock's may wake the writer. */
        yova_coroutine_yield();
    });
    reader.start();
    reader.wait_for(1);
    EXPECT_EQ(bdrv_graph_reader_sum(), 1);

    WhileWriting w;
    w.reader = &reader;
    w.resume_in = io;
    write_lock_around_parked_reader(&w);

    /* The writer was still polling when the reader went on, and got the lock after its unlock. */
    EXPECT_TRUE(w.ran);
    EXPECT_TRUE(w.ran_before_writer_returned);
    EXPECT_EQ(w.readers_seen, 1);
    EXPECT_TRUE(released.load());
    EXPECT_EQ(bdrv_graph_reader_sum(), 0);
    bdrv_graph_wrunlock();
    reader.resume();
    reader.wait_done();
}

TEST_F(GraphLockThreads, reader_of_a_destroyed_context_keeps_the_writer_waiting)
{
    auto a = std::make_unique<EventLoopThread>("graph-reader-a");
    EventLoopThread b("graph-reader-b");
    bool unlocked_in_b = false;
    SteppedCoroutine reader(*a, [&](SteppedCoroutine &self) {
        bdrv_graph_co_rdlock();
        self.pause(1);
        unlocked_in_b = SteppedCoroutine::runs_in(b);
        bdrv_graph_co_rdunlock();
        yova_coroutine_yield();
    });
    reader.start();
    reader.wait_for(1);

    /* A goes away with the reader inside: its count becomes an orphan. */
    a.reset();
    EXPECT_EQ(bdrv_graph_reader_sum(), 1);

    WhileWriting w;
    w.reader = &reader;
    w.resume_in = b;
    write_lock_around_parked_reader(&w);
    EXPECT_TRUE(w.ran_before_writer_returned);
    EXPECT_EQ(w.readers_seen, 1);
    /* The orphan and B's count below zero cancel out. */
    EXPECT_EQ(bdrv_graph_reader_sum(), 0);
    bdrv_graph_wrunlock();
    reader.resume(b);
    reader.wait_done();
    EXPECT_TRUE(unlocked_in_b);
}

TEST_F(GraphLockThreads, section_ended_in_another_context_leaves_the_sum_at_zero)
{
    EventLoopThread a("graph-reader-a");
    EventLoopThread b("graph-reader-b");
    int32_t sum_inside = -1;
    bool ended_in_b = false;
    SteppedCoroutine reader(a, [&](SteppedCoroutine &) {
        GRAPH_RDLOCK_GUARD();
        sum_inside = bdrv_graph_reader_sum();
        aio_co_reschedule_self(b);
        ended_in_b = SteppedCoroutine::runs_in(b);
    });
    reader.start();
    reader.wait_done();
    EXPECT_EQ(sum_inside, 1);
    EXPECT_TRUE(ended_in_b);
    EXPECT_EQ(bdrv_graph_reader_sum(), 0);

    /* A writer finds nobody inside. */
    bdrv_graph_wrlock();
    bdrv_graph_wrunlock();
}

/* ---- Stress ---- */

constexpr int STRESS_THREADS = 4;
constexpr int READERS_PER_THREAD = 2;

int stress_seconds(void)
{
    const char *ci = getenv("YOVA_CI");
    return ci && *ci && strcmp(ci, "0") != 0 ? 3 : 10;
}

struct Stress {
    /* Readers stop by themselves at the deadline, whatever the writer is doing then. */
    int64_t deadline;
    std::atomic<int> inside{0};
    std::atomic<long> sections{0};
    std::atomic<long> writes{0};
};

/* Takes and releases sections until the deadline, now and then yielding inside one. */
void stress_reader(Stress *s, AioContext *ctx, SteppedCoroutine &self)
{
    for (unsigned i = 0; yova_host_monotonic_ns() < s->deadline; i++) {
        bdrv_graph_co_rdlock();
        s->inside.fetch_add(1);
        if (i % 4 == 0) {
            aio_co_schedule(ctx, yova_coroutine_self());
            yova_coroutine_yield();
        }
        s->inside.fetch_sub(1);
        bdrv_graph_co_rdunlock();
        s->sections.fetch_add(1, std::memory_order_relaxed);
        if (i % 4 == 1) {
            aio_co_schedule(ctx, yova_coroutine_self());
            yova_coroutine_yield();
        }
    }
    self.reach(1);
}

/*
 * The readers stand for requests but are not stopped by the writer's
 * drain, so while they run they may keep the writer from ever finding the
 * count at zero: a loaded machine that preempts a thread inside a section
 * can hold a write lock up for seconds. The run therefore ends when the
 * readers' deadline has passed and the writer got its last lock after
 * them, and the watchdog asks for progress (sections or writes), not for
 * an end by a fixed time.
 */
TEST_F(GraphLockThreads, stress_readers_in_four_threads_never_meet_the_writer)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    BlockDriverState *bs = test_node_new(t.get(), "n");
    Stress s;
    s.deadline = yova_host_monotonic_ns() + (int64_t)stress_seconds() * 1000000000;
    std::vector<std::unique_ptr<EventLoopThread>> threads;
    std::vector<std::unique_ptr<SteppedCoroutine>> readers;
    for (int i = 0; i < STRESS_THREADS; i++) {
        threads.push_back(std::make_unique<EventLoopThread>("graph-stress"));
        AioContext *ctx = *threads.back();
        for (int j = 0; j < READERS_PER_THREAD; j++) {
            readers.push_back(std::make_unique<SteppedCoroutine>(
                ctx, [&s, ctx](SteppedCoroutine &self) { stress_reader(&s, ctx, self); }));
            readers.back()->start();
        }
    }

    int met_a_reader = 0;
    {
        Watchdog dog("the stress run", [&] { return s.sections.load() + s.writes.load(); });
        long writes = 0;
        do {
            if (writes % 3 == 2) {
                bdrv_graph_wrlock_drained();
            } else {
                bdrv_graph_wrlock();
            }
            met_a_reader += s.inside.load() != 0;
            bdrv_graph_wrunlock();
            bdrv_drain(bs);
            bdrv_drain_all_begin();
            bdrv_drain_all_end();
            s.writes = ++writes;
        } while (yova_host_monotonic_ns() < s.deadline);
        for (auto &reader : readers) {
            reader->wait_done();
        }
    }
    EXPECT_EQ(met_a_reader, 0);
    EXPECT_GT(s.writes.load(), 0);
    EXPECT_GT(s.sections.load(), 0);
    EXPECT_EQ(bdrv_graph_reader_sum(), 0);
    EXPECT_EQ(bs->quiesce_counter, 0);
    readers.clear();
    threads.clear();
    bdrv_unref(bs);
}

} // namespace

} // namespace graph_lock_mt_test
