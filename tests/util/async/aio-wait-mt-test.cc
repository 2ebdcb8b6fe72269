/*
 * Waiting in the main thread for work in another thread's context: the
 * kick after the result reaches the main context's blocking poll.
 */
#include "util/async/aio-wait.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>

#include "tests/support/main-loop.h"

namespace aio_wait_mt_test {

namespace {

/* A thread running its own context until stopped. */
class IoThread {
public:
    IoThread()
    {
        yova_thread_create(&thread_, "test-iothread", run, this, YOVA_THREAD_JOINABLE);
        while (!ctx_.load(std::memory_order_acquire)) {
            sched_yield();
        }
    }

    /* The context outlives the scheduling of the stop, so it goes after the join. */
    ~IoThread()
    {
        aio_bh_schedule_oneshot_full(ctx(), stop, this, "stop");
        yova_thread_join(&thread_);
        aio_context_unref(ctx());
    }

    AioContext *ctx() const { return ctx_.load(std::memory_order_acquire); }

private:
    static void *run(void *opaque)
    {
        IoThread *t = static_cast<IoThread *>(opaque);
        AioContext *ctx = aio_context_new(&error_abort);

        set_my_aiocontext(ctx);
        t->ctx_.store(ctx, std::memory_order_release);
        while (!t->stopping_) {
            aio_poll(ctx, true);
        }
        set_my_aiocontext(nullptr);
        return nullptr;
    }

    static void stop(void *opaque) { static_cast<IoThread *>(opaque)->stopping_ = true; }

    YovaThread thread_;
    std::atomic<AioContext *> ctx_{nullptr};
    bool stopping_ = false; /* the thread's own */
};

struct Where {
    AioContext *ran_in = nullptr;
};

void record_context(void *opaque)
{
    static_cast<Where *>(opaque)->ran_in = yova_get_current_aio_context();
}

TEST(AioWait, bottom_half_runs_in_the_other_context_before_the_wait_returns)
{
    test_main_loop_init();
    IoThread io;
    Where where;

    for (int i = 0; i < 100; i++) {
        where.ran_in = nullptr;
        aio_wait_bh_oneshot(io.ctx(), record_context, &where);
        ASSERT_EQ(where.ran_in, io.ctx());
    }
    EXPECT_EQ(aio_wait_num_waiters().load(), 0u);
}

struct Completion {
    std::atomic<bool> done{false};
};

/*
 * Finishes only once the main thread is blocked in the main context's poll
 * (announced in its notify-me count), so that only the kick can wake it.
 */
void complete_when_waited_for(void *opaque)
{
    Completion *c = static_cast<Completion *>(opaque);
    AioContext *main_ctx = yova_get_aio_context();

    while (aio_wait_num_waiters().load() == 0 ||
           std::atomic_ref<uint32_t>(main_ctx->notify_me).load(std::memory_order_acquire) < 2) {
        sched_yield();
    }
    c->done.store(true, std::memory_order_release);
    aio_wait_kick();
}

TEST(AioWait, kick_wakes_a_main_thread_blocked_in_wait_while)
{
    test_main_loop_init();
    IoThread io;
    Completion c;

    aio_bh_schedule_oneshot_full(io.ctx(), complete_when_waited_for, &c, "complete");
    EXPECT_TRUE(AIO_WAIT_WHILE(nullptr, !c.done.load(std::memory_order_acquire)));
    EXPECT_TRUE(c.done);
}

} // namespace

} // namespace aio_wait_mt_test
