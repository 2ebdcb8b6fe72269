/*
 * The host clock readings behind the realtime clock, chosen once before main:
 * CLOCK_MONOTONIC when the kernel offers it, else the time of day. Both are
 * read through the host seam, so tests can put a clock of their own there.
 */
#include <time.h>

#include "util/async/timer.h"

std::atomic<int> use_rt_clock;
std::atomic<int64_t> clock_start;

int64_t get_clock_realtime(void)
{
    return yova_host_realtime_ns();
}

void init_get_clock(void)
{
    struct timespec ts;

    use_rt_clock.store(clock_gettime(CLOCK_MONOTONIC, &ts) == 0, std::memory_order_relaxed);
    clock_start.store(get_clock(), std::memory_order_relaxed);
}

__attribute__((constructor)) static void init_get_clock_at_start(void)
{
    init_get_clock();
}
