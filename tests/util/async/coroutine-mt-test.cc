/*
 * Coroutines and threads: a coroutine resumed by another thread reads that
 * thread's state, and the pools hand batches between threads.
 */
#include "util/async/coroutine-internal.h"
#include "util/async/coroutine.h"
#include "util/rcu.h"
#include "util/thread.h"

#include <gtest/gtest.h>

#include <vector>

namespace coroutine_mt_test {

namespace {

/* What a thread sees of its own state outside coroutines. */
struct ThreadView {
    Coroutine *leader;
    rcu_reader_data *rcu_reader;
};

ThreadView this_thread_view()
{
    return ThreadView{yova_coroutine_self(), get_ptr_rcu_reader()};
}

/*
 * Two threads take turns entering one coroutine: thread t enters it while
 * turn is t, and passes the turn on when it has yielded back.
 */
struct PingPong {
    static constexpr int ROUNDS = 200;

    Coroutine *co;
    ThreadView views[2];
    YovaEvent ready[2];
    YovaEvent turn[2];
    int round;
    /* What the coroutine saw in each round, checked by the main thread. */
    ThreadView seen[ROUNDS];
    bool in_coroutine[ROUNDS];
};

void ping_pong_entry(void *opaque)
{
    PingPong *p = static_cast<PingPong *>(opaque);
    for (;;) {
        int r = p->round;
        p->seen[r] = ThreadView{yova_coroutine_self()->caller, get_ptr_rcu_reader()};
        p->in_coroutine[r] = yova_in_coroutine() && yova_coroutine_self() == p->co;
        yova_coroutine_yield();
    }
}

struct PingPongPlayer {
    PingPong *p;
    int me;
};

void *ping_pong_thread(void *opaque)
{
    PingPong *p = static_cast<PingPongPlayer *>(opaque)->p;
    int me = static_cast<PingPongPlayer *>(opaque)->me;

    p->views[me] = this_thread_view();
    yova_event_set(&p->ready[me]);
    for (;;) {
        yova_event_wait(&p->turn[me]);
        yova_event_reset(&p->turn[me]);
        if (p->round == PingPong::ROUNDS) {
            yova_event_set(&p->turn[!me]);
            return nullptr;
        }
        yova_aio_coroutine_enter(nullptr, p->co);
        p->round++;
        yova_event_set(&p->turn[!me]);
    }
}

TEST(CoroutineThreads, a_coroutine_resumed_in_another_thread_reads_that_threads_state)
{
    PingPong *p = g_new0(PingPong, 1);
    YovaThread threads[2];
    PingPongPlayer players[2] = {{p, 0}, {p, 1}};

    for (int i = 0; i < 2; i++) {
        yova_event_init(&p->ready[i], false);
        yova_event_init(&p->turn[i], false);
    }
    p->co = yova_coroutine_create(ping_pong_entry, p);
    for (int i = 0; i < 2; i++) {
        yova_thread_create(&threads[i], "ping-pong", ping_pong_thread, &players[i],
                           YOVA_THREAD_JOINABLE);
    }
    for (int i = 0; i < 2; i++) {
        yova_event_wait(&p->ready[i]);
    }
    yova_event_set(&p->turn[0]);
    for (int i = 0; i < 2; i++) {
        yova_thread_join(&threads[i]);
    }

    ASSERT_NE(p->views[0].leader, p->views[1].leader);
    ASSERT_NE(p->views[0].rcu_reader, p->views[1].rcu_reader);
    for (int r = 0; r < PingPong::ROUNDS; r++) {
        const ThreadView &expected = p->views[r % 2];
        EXPECT_EQ(p->seen[r].leader, expected.leader) << "round " << r;
        EXPECT_EQ(p->seen[r].rcu_reader, expected.rcu_reader) << "round " << r;
        EXPECT_TRUE(p->in_coroutine[r]) << "round " << r;
    }

    /*
     * The coroutine never ends; it last yielded to thread 1, which is gone.
     * Its record and stack are released by hand.
     */
    yova_coroutine_delete(p->co);
    for (int i = 0; i < 2; i++) {
        yova_event_destroy(&p->ready[i]);
        yova_event_destroy(&p->turn[i]);
    }
    g_free(p);
}

void yield_once(void *)
{
    yova_coroutine_yield();
}

void *churn_thread(void *)
{
    std::vector<Coroutine *> cos;
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 300; i++) {
            cos.push_back(yova_coroutine_create(yield_once, nullptr));
            yova_coroutine_enter(cos.back());
        }
        for (Coroutine *co : cos) {
            yova_coroutine_enter(co);
        }
        cos.clear();
    }
    return nullptr;
}

TEST(CoroutineThreads, threads_share_the_global_pool)
{
    enum { THREADS = 4 };
    YovaThread threads[THREADS];
    long backends = yova_coroutine_backend_count();
    long global_before = coroutine_pool_info().global_size;
    yova_coroutine_inc_pool_size(1024);

    for (YovaThread &t : threads) {
        yova_thread_create(&t, "churn", churn_thread, nullptr, YOVA_THREAD_JOINABLE);
    }
    for (YovaThread &t : threads) {
        yova_thread_join(&t);
    }

    /* Every thread's local pool went with it; what is left is the global pool's. */
    unsigned int global_after = coroutine_pool_info().global_size;
    EXPECT_GT(global_after, global_before);
    EXPECT_EQ(yova_coroutine_backend_count() - backends, (long)global_after - global_before);
    yova_coroutine_dec_pool_size(1024);
}

} // namespace

} // namespace coroutine_mt_test
