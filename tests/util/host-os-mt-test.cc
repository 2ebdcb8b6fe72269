/*
 * The clock slots of the host table are switched while other threads read
 * them: a test clock comes and goes under a thread that keeps reading the
 * host clock, as an event-loop thread does, without a data race.
 */
#include "util/host-os.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/host-os.h"
#include "tests/support/test-clock.h"
#include "util/async/timer.h"

namespace host_os_mt_test {

namespace {

/* Far from any time the host's clocks show. */
constexpr int64_t STOPPED_AT = 42;

TEST(HostClockThreads, a_test_clock_comes_and_goes_under_a_reading_thread)
{
    std::atomic<bool> stop{false};
    std::atomic<int> seen_stopped{0};
    std::thread reader([&] {
        while (!stop.load()) {
            if (get_clock() == STOPPED_AT) {
                seen_stopped++;
            }
        }
    });

    for (int round = 0; round < 3; round++) {
        TestHostClock clock(STOPPED_AT, STOPPED_AT);
        /* Another slot changes and goes back under the reader too. */
        ScopedHostOs seam;
        yova_host_os.read = nullptr;
        int before = seen_stopped.load();
        while (seen_stopped.load() == before) {
            std::this_thread::yield();
        }
    }
    stop = true;
    reader.join();
    EXPECT_GE(seen_stopped.load(), 3);
    EXPECT_NE(get_clock(), STOPPED_AT);
    EXPECT_EQ(yova_host_os.read, yova_host_os_default.read);
}

} // namespace

} // namespace host_os_mt_test
