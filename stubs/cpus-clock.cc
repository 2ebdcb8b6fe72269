/*
 * The virtual clock of these programs is the time of day: there is no guest
 * whose execution could stop it. The main loop's timer lists wake the main
 * loop directly.
 */
#include "stubs/emulator.h"

#include <sys/time.h>

#include "util/main-loop.h"

int64_t cpu_get_clock(void)
{
    struct timeval tv;

    gettimeofday(&tv, NULL);
    return tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL;
}

int64_t cpus_get_virtual_clock(void)
{
    return cpu_get_clock();
}

void cpus_set_virtual_clock(int64_t)
{
}

void yova_timer_notify_cb(void *, YOVAClockType)
{
    yova_notify_event();
}
