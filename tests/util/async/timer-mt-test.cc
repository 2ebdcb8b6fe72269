/*
 * The host clock's start-up globals read by a thread that exists before
 * they are written, as the call_rcu thread does: another start-up
 * constructor starts it, and nothing orders its reads after the write.
 */
#include "util/async/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace timer_mt_test {

TEST(ClocksMt, start_up_globals_can_be_read_by_a_thread_started_earlier)
{
    std::atomic<bool> stop{false};
    bool went_back = false;

    std::thread reader([&] {
        do {
            int64_t start = clock_start.load(std::memory_order_relaxed);
            int64_t now = get_clock();
            went_back |= now < start;
        } while (!stop.load(std::memory_order_relaxed));
    });
    /* What the start-up constructor does, here with a thread already running. */
    init_get_clock();
    stop.store(true, std::memory_order_relaxed);
    reader.join();

    EXPECT_FALSE(went_back);
    EXPECT_EQ(use_rt_clock.load(), 1);
    EXPECT_GE(get_clock(), clock_start.load());
}

} // namespace timer_mt_test
