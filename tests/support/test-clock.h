/*
 * A virtual clock that stands still at a time the test chooses and moves
 * only when the test advances it, for code that reads the virtual clock.
 *
 *     TestVirtualClock clock;             // stopped at clock.now()
 *     timed_average_init(&ta, YOVA_CLOCK_VIRTUAL, NANOSECONDS_PER_SECOND);
 *     clock.advance(NANOSECONDS_PER_SECOND / 2);
 *
 * The virtual clock follows the time of day again when the object goes.
 */
#ifndef TESTS_SUPPORT_TEST_CLOCK_H
#define TESTS_SUPPORT_TEST_CLOCK_H

#include <stdint.h>

#include "util/async/timer.h"

/*
 * The placeholder clock's test hook (stubs/emulator.h), declared on its own:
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

#endif
