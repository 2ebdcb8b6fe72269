/*
 * Clocks that stand still at a time the test chooses and move only when the
 * test moves them, one for each kind of time the code reads:
 *
 * TestVirtualClock, for code that reads the virtual clock:
 *
 *     TestVirtualClock clock;             // stopped at clock.now()
 *     timed_average_init(&ta, YOVA_CLOCK_VIRTUAL, NANOSECONDS_PER_SECOND);
 *     clock.advance(NANOSECONDS_PER_SECOND / 2);
 *
 * The virtual clock follows the time of day again when the object goes.
 *
 * TestHostClock, for everything that reads the host's time through the
 * host seam (util/host-os.h): the monotonic clock and the time of day,
 * which also drive the realtime and host clocks of the event loop.
 *
 *     TestHostClock clock(MARCH_14_NS);   // time of day; monotonic at 1000 s
 *     clock.advance(61 * NANOSECONDS_PER_SECOND);
 *     clock.set_step(NANOSECONDS_PER_SECOND);  // each reading one second on
 *
 * With a step, every reading first moves its clock by the step, so code
 * that reads the clock before and after an operation sees the operation
 * take exactly one step. The host's clocks come back when the object goes.
 * One at a time; other threads may read the clocks while it is in place.
 */
#ifndef TESTS_SUPPORT_TEST_CLOCK_H
#define TESTS_SUPPORT_TEST_CLOCK_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>

#include "util/async/timer.h"
#include "util/host-os.h"

/*
 * The placeholder clock's test hook (util/emulator.h), declared on its own:
 * that header's names clash with other test helpers.
 */
void cpu_clock_test_set(int64_t ns);

class TestVirtualClock {
public:
    explicit TestVirtualClock(int64_t start = 1000 * NANOSECONDS_PER_SECOND) : now_(start)
    {
        cpu_clock_test_set(now_);
    }

    ~TestVirtualClock() { cpu_clock_test_set(-1); }

    TestVirtualClock(const TestVirtualClock &) = delete;
    TestVirtualClock &operator=(const TestVirtualClock &) = delete;

    void advance(int64_t ns)
    {
        now_ += ns;
        cpu_clock_test_set(now_);
    }

    int64_t now() const { return now_; }

private:
    int64_t now_;
};

class TestHostClock {
public:
    /* 1 January 2024, 00:00:00 UTC. */
    static constexpr int64_t DEFAULT_REALTIME = 1704067200LL * NANOSECONDS_PER_SECOND;

    explicit TestHostClock(int64_t realtime_ns = DEFAULT_REALTIME,
                           int64_t monotonic_ns = 1000 * NANOSECONDS_PER_SECOND)
    {
        EXPECT_FALSE(active_.exchange(true)) << "one TestHostClock at a time";
        realtime_ = realtime_ns;
        monotonic_ = monotonic_ns;
        step_ = 0;
        saved_monotonic_ =
            yova_host_clock_slot(&yova_host_os.monotonic_ns).exchange(read_monotonic);
        saved_realtime_ =
            yova_host_clock_slot(&yova_host_os.realtime_ns).exchange(read_realtime);
    }

    ~TestHostClock()
    {
        yova_host_clock_slot(&yova_host_os.monotonic_ns).store(saved_monotonic_);
        yova_host_clock_slot(&yova_host_os.realtime_ns).store(saved_realtime_);
        active_ = false;
    }

    TestHostClock(const TestHostClock &) = delete;
    TestHostClock &operator=(const TestHostClock &) = delete;

    /* Moves both clocks. */
    void advance(int64_t ns)
    {
        monotonic_ += ns;
        realtime_ += ns;
    }

    /* Sets the time of day alone (the monotonic clock never goes back). */
    void set_realtime(int64_t ns) { realtime_ = ns; }

    /* From now on every reading first moves its clock by ns (0: none). */
    void set_step(int64_t ns) { step_ = ns; }

    /* The clocks as they stand, without reading them as the code does. */
    int64_t monotonic() const { return monotonic_; }
    int64_t realtime() const { return realtime_; }

private:
    static int64_t read(std::atomic<int64_t> &clock)
    {
        int64_t step = step_;
        return clock.fetch_add(step) + step;
    }
    static int64_t read_monotonic(void) { return read(monotonic_); }
    static int64_t read_realtime(void) { return read(realtime_); }

    /* The functions in the seam cannot carry state: it lives here. */
    static inline std::atomic<bool> active_{false};
    static inline std::atomic<int64_t> monotonic_{0};
    static inline std::atomic<int64_t> realtime_{0};
    static inline std::atomic<int64_t> step_{0};

    int64_t (*saved_monotonic_)(void);
    int64_t (*saved_realtime_)(void);
};

#endif
