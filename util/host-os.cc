/*
 * Default contents of the host seam: the libc calls themselves, and the
 * host's clocks.
 */
#include "util/host-os.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int host_open(const char *path, int flags, mode_t mode)
{
    return open(path, flags, mode);
}

static int host_close_range(unsigned int first, unsigned int last, int flags)
{
    return close_range(first, last, flags);
}

/* glibc has no wrapper for it. */
static long host_keyctl(int operation, unsigned long arg2, unsigned long arg3,
                        unsigned long arg4, unsigned long arg5)
{
    return syscall(SYS_keyctl, operation, arg2, arg3, arg4, arg5);
}

static int64_t host_monotonic_ns(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int64_t host_realtime_ns(void)
{
    struct timeval tv;

    gettimeofday(&tv, NULL);
    return tv.tv_sec * 1000000000LL + tv.tv_usec * 1000LL;
}

/* constexpr, so both tables are filled before any start-up constructor runs. */
static constexpr YovaHostOs host_os_libc = {
    .open = host_open,
    .socket = socket,
    .socketpair = socketpair,
    .accept4 = accept4,
    .close_range = host_close_range,
    .opendir = opendir,
    .madvise = madvise,
    .eventfd = eventfd,
    .epoll_create1 = epoll_create1,
    .io_uring_queue_init = io_uring_queue_init,
    .inotify_init1 = inotify_init1,
    .read = read,
    .signalfd = signalfd,
    .waitpid = waitpid,
    .kill = kill,
    .keyctl = host_keyctl,
    .monotonic_ns = host_monotonic_ns,
    .realtime_ns = host_realtime_ns,
};

const YovaHostOs yova_host_os_default = host_os_libc;
YovaHostOs yova_host_os = host_os_libc;

GDateTime *yova_host_now_utc(void)
{
    int64_t us = yova_host_realtime_ns() / 1000;
    int64_t s = us / G_USEC_PER_SEC;
    int64_t rest = us % G_USEC_PER_SEC;

    /* Whole seconds first: the calendar constructors take no finer unit. */
    if (rest < 0) {
        s--;
        rest += G_USEC_PER_SEC;
    }
    GDateTime *whole = g_date_time_new_from_unix_utc(s);
    GDateTime *now = g_date_time_add(whole, rest);
    g_date_time_unref(whole);
    return now;
}
