/*
 * Lock profiler with several threads: per-thread records merged in
 * reports, condition waits timed while another thread signals, and resets
 * over records of threads that recorded nothing measurable.
 */
#include "tests/util/async/lock-profiler-test.h"

#include <errno.h>
#include <stdio.h>

#include <latch>
#include <thread>
#include <vector>

namespace lock_profiler_mt_test {

namespace {

using LockProfilerMt = LockProfilerTest;

TEST_F(LockProfilerMt, two_threads_at_one_call_site_give_one_row)
{
    clock_.reset();
    YovaMutex mutex;
    yova_mutex_init(&mutex);

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&mutex] {
            for (int i = 0; i < 5; i++) {
                lock_at(&mutex, "../dir/shared.cc", 42);
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    ysp_disable();

    std::vector<std::string> r = rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].substr(0, 27), "mutex      " + object(&mutex) + "  ");
    double seconds = -1;
    unsigned long count = 0;
    ASSERT_EQ(sscanf(r[0].c_str() + 27, "dir/shared.cc:42 %lf %lu", &seconds, &count), 2)
        << r[0];
    EXPECT_GE(seconds, 0.0);
    EXPECT_EQ(count, 10u);
    yova_mutex_destroy(&mutex);
}

TEST_F(LockProfilerMt, condition_wait_is_timed_on_the_condition_variable)
{
    YovaMutex mutex;
    YovaCond cond;
    bool waiting = false;
    bool woken = false;
    yova_mutex_init(&mutex);
    yova_cond_init(&cond);
    clock_->set_step(1000000);

    std::thread waiter([&] {
        yova_mutex_lock_impl(&mutex, __FILE__, __LINE__);
        waiting = true;
        while (!woken) {
            yova_cond_wait_func.load()(&cond, &mutex, "../wait.cc", 7);
        }
        yova_mutex_unlock_impl(&mutex, __FILE__, __LINE__);
    });
    /*
     * Once the flag is seen under the mutex, the waiter sleeps in the wait.
     * Plain locks here: only the wait may read the stepped clock.
     */
    for (bool signalled = false; !signalled;) {
        yova_mutex_lock_impl(&mutex, __FILE__, __LINE__);
        if (waiting) {
            woken = true;
            yova_cond_signal(&cond);
            signalled = true;
        }
        yova_mutex_unlock_impl(&mutex, __FILE__, __LINE__);
    }
    waiter.join();
    ysp_disable();

    EXPECT_EQ(
        rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false),
        std::vector<std::string>{"condvar    " + object(&cond) +
                                 "  wait.cc:7        0.00100             1       1000.00"});

    yova_cond_destroy(&cond);
    yova_mutex_destroy(&mutex);
}

/*
 * A failed try-lock that the clock cannot see leaves a thread's record at
 * zero. After a reset the snapshot holds one record per thread of the call
 * site; subtracting them drops the merged record once it reaches zero, and
 * the remaining zero records must not trip over its absence.
 */
TEST_F(LockProfilerMt, reset_over_records_without_counts)
{
    constexpr int N_THREADS = 15;
    YovaMutex mutex;
    yova_mutex_init(&mutex);
    clock_->set_step(0);

    yova_mutex_lock_impl(&mutex, __FILE__, __LINE__);
    std::latch tried(N_THREADS);
    std::latch done(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < N_THREADS; t++) {
        /* All alive at once, so that each has its own record. */
        threads.emplace_back([&] {
            EXPECT_EQ(yova_mutex_trylock_func.load()(&mutex, "../dir/x.cc", 5), -EBUSY);
            tried.count_down();
            done.wait();
        });
    }
    tried.wait();
    done.count_down();
    for (std::thread &t : threads) {
        t.join();
    }
    yova_mutex_unlock_impl(&mutex, __FILE__, __LINE__);
    lock_at(&mutex, "../dir/x.cc", 5);
    ysp_disable();

    std::vector<std::string> before = rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NE(before[0].find("  0.00000             1  "), std::string::npos) << before[0];

    ysp_reset();
    EXPECT_TRUE(rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false).empty());
    EXPECT_TRUE(rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, true).empty());
    yova_mutex_destroy(&mutex);
}

} // namespace

} // namespace lock_profiler_mt_test
