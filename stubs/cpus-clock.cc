/*
 * In the programs built from this tree the virtual clock is the time of day:
 * there is no guest whose execution could stop it. The main loop's timer
 * lists wake the main loop directly.
 *
 * Tests that need time to stand still stop the clock at a value of their
 * choosing (cpu_clock_test_set); any thread may read it meanwhile.
 */
#include "util/emulator.h"

#include <atomic>

#include "util/async/main-loop.h"
#include "util/host-os.h"

/* Negative: the clock follows the time of day. */
static std::atomic<int64_t> cpu_clock_stopped_at{-1};

void cpu_clock_test_set(int64_t ns)
{
    cpu_clock_stopped_at.store(ns, std::memory_order_relaxed);
}

int64_t cpu_get_clock(void)
{
    int64_t stopped_at = cpu_clock_stopped_at.load(std::memory_order_relaxed);

    return stopped_at >= 0 ? stopped_at : yova_host_realtime_ns();
}

int64_t cpus_get_virtual_clock(void)
{
    return cpu_get_clock();
}

void cpus_set_virtual_clock(int64_t) {}

void yova_timer_notify_cb(void *, YOVAClockType)
{
    yova_notify_event();
}
