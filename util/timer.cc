/*
 * Choice of the host clock source, made once before main.
 */
#include "util/timer.h"

int use_rt_clock;
int64_t clock_start;

__attribute__((constructor)) static void init_get_clock(void)
{
    struct timespec ts;

    use_rt_clock = clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
    clock_start = get_clock();
}
