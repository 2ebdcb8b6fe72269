/*
 * The event loop across threads: bottom halves, timers and handler changes
 * from other threads reach a loop blocked in aio_poll, and a descriptor
 * epoll refuses returns it to plain poll; a disabled clock waits for the
 * callbacks it is running.
 *
 * A helper that wants to hit the blocked wait first waits until the home
 * thread has announced itself in notify_me: the notification then has to
 * go through the event notifier.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "tests/support/event-loop.h"
#include "util/thread.h"

namespace async_mt_test {

namespace {

/* Runs fn on a thread of the project's own (its exit notifiers run). */
class Helper {
public:
    explicit Helper(std::function<void()> fn) : fn_(std::move(fn))
    {
        yova_thread_create(&thread_, "test-helper", start, this, YOVA_THREAD_JOINABLE);
    }
    ~Helper() { join(); }
    void join()
    {
        if (!joined_) {
            yova_thread_join(&thread_);
            joined_ = true;
        }
    }

private:
    static void *start(void *opaque)
    {
        static_cast<Helper *>(opaque)->fn_();
        return nullptr;
    }

    std::function<void()> fn_;
    YovaThread thread_;
    bool joined_ = false;
};

void wait_until(const std::function<bool()> &cond)
{
    while (!cond()) {
        sched_yield();
    }
}

bool home_is_waiting(AioContext *ctx)
{
    return std::atomic_ref<uint32_t>(ctx->notify_me).load(std::memory_order_acquire) != 0;
}

void count_atomic(void *opaque)
{
    static_cast<std::atomic<int> *>(opaque)->fetch_add(1);
}

class AsyncMt : public ::testing::TestWithParam<TestMonitor> {
protected:
    AsyncMt() : ctx(GetParam()) {}
    TestAioContext ctx;
};

TEST_P(AsyncMt, a_bottom_half_from_another_thread_wakes_a_blocked_aio_poll)
{
    constexpr int rounds = 200;
    std::atomic<int> runs{0};
    YOVABH *bh = aio_bh_new_full(ctx, count_atomic, &runs, "remote", nullptr);
    AioContext *home = ctx;

    Helper helper([&] {
        for (int round = 1; round <= rounds; round++) {
            wait_until([&] { return home_is_waiting(home); });
            yova_bh_schedule(bh);
            wait_until([&] { return runs.load() >= round; });
        }
    });
    while (runs.load() < rounds) {
        aio_poll(ctx, true);
    }
    helper.join();
    EXPECT_EQ(runs.load(), rounds);
    yova_bh_delete(bh);
    aio_bh_poll(ctx);
}

TEST_P(AsyncMt, oneshots_from_many_threads_all_run_once)
{
    constexpr int producers = 4, per_producer = 500;
    std::atomic<int> runs{0};
    AioContext *home = ctx;
    std::vector<std::unique_ptr<Helper>> helpers;

    for (int i = 0; i < producers; i++) {
        helpers.push_back(std::make_unique<Helper>([&] {
            for (int n = 0; n < per_producer; n++) {
                aio_bh_schedule_oneshot_full(home, count_atomic, &runs, "burst");
            }
        }));
    }
    while (runs.load() < producers * per_producer) {
        aio_poll(ctx, true);
    }
    helpers.clear();
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(runs.load(), producers * per_producer);
}

TEST_P(AsyncMt, a_timer_armed_from_another_thread_ends_the_wait)
{
    constexpr int rounds = 50;
    std::atomic<int> runs{0};
    YOVATimer timer;
    AioContext *home = ctx;

    timer_init_full(&timer, &ctx->tlg, YOVA_CLOCK_REALTIME, SCALE_NS, 0, count_atomic, &runs);
    Helper helper([&] {
        for (int round = 1; round <= rounds; round++) {
            wait_until([&] { return home_is_waiting(home); });
            /* Due at once: it becomes the head and the owner is told. */
            timer_mod_ns(&timer, 0);
            wait_until([&] { return runs.load() >= round; });
        }
    });
    while (runs.load() < rounds) {
        aio_poll(ctx, true);
    }
    helper.join();
    EXPECT_FALSE(timer_pending(&timer));
    timer_deinit(&timer);
}

struct Drained {
    int fd;
    std::atomic<int> reads{0};
};

void drain_read(void *opaque)
{
    Drained *d = static_cast<Drained *>(opaque);
    uint64_t value;
    if (read(d->fd, &value, sizeof(value)) == (ssize_t)sizeof(value)) {
        d->reads.fetch_add(1);
    }
}

bool never_ready(void *)
{
    return false;
}

void nothing(void *) {}

TEST_P(AsyncMt, handlers_change_from_another_thread_while_the_loop_runs)
{
    constexpr int nfds = 8, rounds = 300;
    std::vector<std::unique_ptr<Drained>> fds;
    std::atomic<bool> done{false};
    AioContext *home = ctx;

    for (int i = 0; i < nfds; i++) {
        fds.push_back(std::make_unique<Drained>());
        fds.back()->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    Helper churn([&] {
        /* A handler registered here fires in the home thread. */
        Drained *first = fds[0].get();
        uint64_t one = 1;
        aio_set_fd_handler(home, first->fd, drain_read, nullptr, nullptr, nullptr, first);
        EXPECT_EQ(write(first->fd, &one, sizeof(one)), (ssize_t)sizeof(one));
        wait_until([&] { return first->reads.load() > 0; });

        for (int round = 0; round < rounds; round++) {
            Drained *d = fds[round % nfds].get();

            switch (round % 3) {
            case 0:
                aio_set_fd_handler(home, d->fd, drain_read, nullptr, nullptr, nullptr, d);
                break;
            case 1:
                aio_set_fd_handler(home, d->fd, drain_read, nullptr, never_ready, nothing, d);
                break;
            default:
                aio_set_fd_handler(home, d->fd, nullptr, nullptr, nullptr, nullptr, nullptr);
                break;
            }
            EXPECT_EQ(write(d->fd, &one, sizeof(one)), (ssize_t)sizeof(one));
        }
        for (auto &d : fds) {
            aio_set_fd_handler(home, d->fd, nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        done.store(true);
        aio_notify(home);
    });
    while (!done.load()) {
        aio_poll(ctx, true);
    }
    churn.join();
    while (aio_poll(ctx, false)) {
    }
    int reads = 0;
    for (auto &d : fds) {
        EXPECT_EQ(ctx.live_handlers(d->fd), 0);
        reads += d->reads.load();
        close(d->fd);
    }
    EXPECT_GT(reads, 0);
}

INSTANTIATE_TEST_SUITE_P(EventLoop, AsyncMt,
                         ::testing::Values(TestMonitor::IO_URING, TestMonitor::POLL),
                         [](const auto &info) {
                             return info.param == TestMonitor::IO_URING ? "io_uring" : "poll";
                         });

/*
 * epoll refuses a regular file. Registered from another thread while the
 * home thread waits in epoll, it must send the context back to plain poll
 * without pulling the epoll descriptor from under that wait: the home
 * thread makes the switch itself.
 */
TEST(AsyncMtEpoll,
     a_descriptor_epoll_refuses_from_another_thread_returns_the_loop_to_plain_poll)
{
    TestAioContext ctx(TestMonitor::POLL);
    std::vector<std::unique_ptr<Drained>> fds;
    std::atomic<int> file_reads{0};
    FILE *file = tmpfile();
    AioContext *home = ctx;

    /* With the context's own notifier, enough descriptors for epoll. */
    for (int i = 0; i < EPOLL_ENABLE_THRESHOLD - 1; i++) {
        fds.push_back(std::make_unique<Drained>());
        fds.back()->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        aio_set_fd_handler(ctx, fds.back()->fd, drain_read, nullptr, nullptr, nullptr,
                           fds.back().get());
    }
    aio_poll(ctx, false);
    ASSERT_NE(ctx->fdmon_ops, &fdmon_poll_ops) << "epoll in use";

    Helper registrar([&] {
        wait_until([&] { return home_is_waiting(home); });
        aio_set_fd_handler(home, fileno(file), count_atomic, nullptr, nullptr, nullptr,
                           &file_reads);
    });
    /* A regular file is always readable: plain poll reports it at once. */
    while (file_reads.load() == 0) {
        aio_poll(ctx, true);
    }
    registrar.join();
    EXPECT_EQ(ctx->fdmon_ops, &fdmon_poll_ops);
    EXPECT_EQ(ctx->epollfd, -1);

    /* The other descriptors are still watched. */
    uint64_t one = 1;
    EXPECT_EQ(write(fds[1]->fd, &one, sizeof(one)), (ssize_t)sizeof(one));
    while (fds[1]->reads.load() == 0) {
        aio_poll(ctx, true);
    }

    aio_set_fd_handler(ctx, fileno(file), nullptr, nullptr, nullptr, nullptr, nullptr);
    for (auto &d : fds) {
        aio_set_fd_handler(ctx, d->fd, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    while (aio_poll(ctx, false)) {
    }
    for (auto &d : fds) {
        close(d->fd);
    }
    fclose(file);
}

/* Each thread may run a loop of its own. */
TEST(AsyncMtThreads, loops_in_several_threads_each_run_their_own_work)
{
    constexpr int threads = 4, per_thread = 100;
    std::atomic<int> runs[threads] = {};
    std::vector<std::unique_ptr<Helper>> helpers;

    for (int i = 0; i < threads; i++) {
        helpers.push_back(std::make_unique<Helper>([&, i] {
            AioContext *ctx = aio_context_new(&error_abort);

            yova_set_current_aio_context(ctx);
            for (int n = 0; n < per_thread; n++) {
                aio_bh_schedule_oneshot_full(ctx, count_atomic, &runs[i], "own");
                aio_poll(ctx, true);
            }
            set_my_aiocontext(nullptr);
            aio_context_unref(ctx);
        }));
    }
    helpers.clear();
    for (auto &r : runs) {
        EXPECT_EQ(r.load(), per_thread);
    }
}

/* ---- Clocks ---- */

struct Blocking {
    YovaEvent entered;
    YovaEvent release;
    std::atomic<bool> finished{false};
};

void block_until_released(void *opaque)
{
    Blocking *b = static_cast<Blocking *>(opaque);
    yova_event_set(&b->entered);
    yova_event_wait(&b->release);
    b->finished.store(true);
}

void owner_ignores(void *, YOVAClockType) {}

TEST(ClocksMt, disabling_a_clock_waits_for_its_running_callbacks)
{
    YOVATimerListGroup tlg;
    YOVATimer timer;
    Blocking b;
    std::atomic<bool> finished_when_disabled{false};

    yova_event_init(&b.entered, false);
    yova_event_init(&b.release, false);
    timerlistgroup_init(&tlg, owner_ignores, nullptr);
    timer_init_full(&timer, &tlg, YOVA_CLOCK_HOST, SCALE_NS, 0, block_until_released, &b);
    timer_mod_ns(&timer, 0);

    Helper runner([&] { timerlist_run_timers(tlg.tl[YOVA_CLOCK_HOST]); });
    yova_event_wait(&b.entered);
    Helper disabler([&] {
        yova_clock_enable(YOVA_CLOCK_HOST, false);
        finished_when_disabled.store(b.finished.load());
    });
    yova_event_set(&b.release);
    disabler.join();
    runner.join();
    EXPECT_TRUE(finished_when_disabled.load());

    yova_clock_enable(YOVA_CLOCK_HOST, true);
    timer_deinit(&timer);
    timerlistgroup_deinit(&tlg);
    yova_event_destroy(&b.entered);
    yova_event_destroy(&b.release);
}

/*
 * A removal from another thread can land on the io_uring submission list
 * after the home thread has drained it for a wait, while the removed
 * handler's poll completes in that very wait: the handler is then retired
 * while still on the submission list, and must not be freed before the next
 * wait takes it off.
 */
TEST(AsyncMtIoUring, a_removal_racing_its_poll_completion_frees_the_handler_once)
{
    constexpr int rounds = 2000;
    TestAioContext ctx;
    Drained d;
    std::atomic<bool> done{false};
    AioContext *home = ctx;

    d.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Helper racer([&] {
        uint64_t one = 1;
        for (int round = 0; round < rounds; round++) {
            aio_set_fd_handler(home, d.fd, drain_read, nullptr, nullptr, nullptr, &d);
            wait_until([&] { return home_is_waiting(home); });
            EXPECT_EQ(write(d.fd, &one, sizeof(one)), (ssize_t)sizeof(one));
            aio_set_fd_handler(home, d.fd, nullptr, nullptr, nullptr, nullptr, nullptr);
            uint64_t value;
            while (read(d.fd, &value, sizeof(value)) > 0) {
            }
        }
        done.store(true);
        aio_notify(home);
    });
    while (!done.load()) {
        aio_poll(ctx, true);
    }
    racer.join();
    while (aio_poll(ctx, false)) {
    }
    EXPECT_EQ(ctx.live_handlers(d.fd), 0);
    close(d.fd);
}

} // namespace

} // namespace async_mt_test
