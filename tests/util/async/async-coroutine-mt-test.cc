/*
 * Coroutines moving between event-loop threads: one coroutine hops between
 * two loops and reads each thread's own state after every move; coroutines
 * scheduled from another thread run in the order they were scheduled.
 */
#include "tests/support/event-loop-thread.h"
#include "util/async/aio.h"
#include "util/async/coroutine-internal.h"
#include "util/async/coroutine.h"
#include "util/rcu.h"

#include <gtest/gtest.h>

#include <vector>

namespace async_coroutine_mt_test {

namespace {

/* What a thread sees of its own state. */
struct ThreadView {
    AioContext *ctx;
    Coroutine *leader;
    rcu_reader_data *rcu_reader;

    bool operator==(const ThreadView &o) const
    {
        return ctx == o.ctx && leader == o.leader && rcu_reader == o.rcu_reader;
    }
};

/* From a loop's thread, outside coroutines. */
void record_view(void *opaque)
{
    *static_cast<ThreadView *>(opaque) =
        ThreadView{yova_get_current_aio_context(), yova_coroutine_self(), get_ptr_rcu_reader()};
}

struct Hops {
    static constexpr int ROUNDS = 200;

    AioContext *ctxs[2];
    /* Seen by the coroutine after each move, read by the main thread at the end. */
    ThreadView seen[ROUNDS];
    bool in_coroutine[ROUNDS];
    YovaEvent done;
};

void hop_entry(void *opaque)
{
    Hops *h = static_cast<Hops *>(opaque);
    for (int r = 0; r < Hops::ROUNDS; r++) {
        aio_co_reschedule_self(h->ctxs[r % 2]);
        /* The caller is the leader of the thread that entered us. */
        h->seen[r] = ThreadView{yova_get_current_aio_context(), yova_coroutine_self()->caller,
                                get_ptr_rcu_reader()};
        h->in_coroutine[r] = yova_in_coroutine();
    }
    yova_event_set(&h->done);
}

/* Runs fn(opaque) in loop's thread and waits for it. */
void run_in(AioContext *loop, void (*fn)(void *), void *opaque)
{
    struct Call {
        void (*fn)(void *);
        void *opaque;
        YovaEvent done;
    } call = {fn, opaque, {}};
    yova_event_init(&call.done, false);
    aio_bh_schedule_oneshot_full(
        loop,
        [](void *p) {
            Call *c = static_cast<Call *>(p);
            c->fn(c->opaque);
            yova_event_set(&c->done);
        },
        &call, "run-in");
    yova_event_wait(&call.done);
    yova_event_destroy(&call.done);
}

TEST(AsyncCoroutineThreads, a_coroutine_hopping_between_loops_reads_each_threads_state)
{
    EventLoopThread a("loop-a"), b("loop-b");
    ThreadView views[2];
    run_in(a, record_view, &views[0]);
    run_in(b, record_view, &views[1]);
    ASSERT_NE(views[0].leader, views[1].leader);
    ASSERT_NE(views[0].rcu_reader, views[1].rcu_reader);

    Hops *h = g_new0(Hops, 1);
    h->ctxs[0] = a;
    h->ctxs[1] = b;
    yova_event_init(&h->done, false);
    aio_co_schedule(a, yova_coroutine_create(hop_entry, h));
    yova_event_wait(&h->done);
    a.stop();
    b.stop();

    for (int r = 0; r < Hops::ROUNDS; r++) {
        EXPECT_TRUE(h->seen[r] == views[r % 2]) << "round " << r;
        EXPECT_TRUE(h->in_coroutine[r]) << "round " << r;
    }
    yova_event_destroy(&h->done);
    g_free(h);
}

struct Order {
    std::vector<int> entered;
    int expected;
    YovaEvent done;
};

struct Numbered {
    Order *order;
    int n;
};

void numbered_entry(void *opaque)
{
    Numbered *num = static_cast<Numbered *>(opaque);
    num->order->entered.push_back(num->n);
    if ((int)num->order->entered.size() == num->order->expected) {
        yova_event_set(&num->order->done);
    }
}

TEST(AsyncCoroutineThreads, coroutines_scheduled_from_another_thread_run_in_order)
{
    enum { N = 64 };
    EventLoopThread loop;
    Order order;
    order.expected = N;
    yova_event_init(&order.done, false);
    std::vector<Numbered> nums(N);

    for (int i = 0; i < N; i++) {
        nums[i] = Numbered{&order, i};
        aio_co_schedule(loop, yova_coroutine_create(numbered_entry, &nums[i]));
    }
    yova_event_wait(&order.done);
    loop.stop();

    std::vector<int> expected(N);
    for (int i = 0; i < N; i++) {
        expected[i] = i;
    }
    EXPECT_EQ(order.entered, expected);
    yova_event_destroy(&order.done);
}

} // namespace

} // namespace async_coroutine_mt_test
