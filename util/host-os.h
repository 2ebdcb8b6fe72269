/*
 * The one seam between this system and the host kernel: the calls that tests
 * must be able to fail or redirect (a file system that refuses O_DIRECT, a
 * kernel without SOCK_CLOEXEC, close_range or MADV_POPULATE_WRITE, a procfs
 * file with other contents, a child process that must not be waited for or
 * signalled, a kernel key that changes between two reads) go through this
 * table, which holds the libc functions by default.
 *
 * It is also the one clock seam: every read of the host's time that a test
 * may need to control (the event loop's clocks, I/O accounting and its
 * slow-request line, the lock profiler, the slow-write report of channels,
 * timestamps of error reports, the debug log, WebSocket replies and
 * machine-protocol events) goes through the two time slots below. Deadlines
 * handed to the kernel (timed condition waits) read the kernel's clock
 * directly: a test clock there would only change how long a thread sleeps.
 *
 * Only tests change the table, and only while no other thread of theirs is
 * inside a wrapper that uses it; the time slots are the exception, as
 * threads read the clocks all the time: they are read and switched with
 * atomic accesses (yova_host_monotonic_ns and the like, and the test clock
 * fixture), which cost one indirect call on the hot paths that read them.
 */
#ifndef UTIL_HOST_OS_H
#define UTIL_HOST_OS_H

#include <dirent.h>
#include <glib.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>

struct io_uring;

typedef struct YovaHostOs {
    int (*open)(const char *path, int flags, mode_t mode);
    int (*socket)(int domain, int type, int protocol);
    int (*socketpair)(int domain, int type, int protocol, int sv[2]);
    int (*accept4)(int sockfd, struct sockaddr *addr, socklen_t *addrlen, int flags);
    int (*close_range)(unsigned int first, unsigned int last, int flags);
    DIR *(*opendir)(const char *path);
    int (*madvise)(void *addr, size_t length, int advice);
    /* Event-loop set-up: wake-up descriptors and descriptor monitors. */
    int (*eventfd)(unsigned int initval, int flags);
    int (*epoll_create1)(int flags);
    int (*io_uring_queue_init)(unsigned entries, struct io_uring *ring, unsigned flags);
    /* The file monitor's inotify descriptor and the reads of its records. */
    int (*inotify_init1)(int flags);
    ssize_t (*read)(int fd, void *buf, size_t count);
    /* Signal descriptors: a kernel that refuses them gets the pipe fallback. */
    int (*signalfd)(int fd, const sigset_t *mask, int flags);
    /* Child processes: collecting them and signalling them. */
    pid_t (*waitpid)(pid_t pid, int *status, int options);
    int (*kill)(pid_t pid, int sig);
    /*
     * The kernel key retention service (the keyctl system call), through
     * which secrets read the keys they name; a key that changes between two
     * reads can only be staged here.
     */
    long (*keyctl)(int operation, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5);
    /*
     * Host time in nanoseconds: the monotonic clock, and the time of day
     * since the epoch (in the microsecond steps of gettimeofday).
     */
    int64_t (*monotonic_ns)(void);
    int64_t (*realtime_ns)(void);
} YovaHostOs;

extern YovaHostOs yova_host_os;

/* The table as it is at start-up, for tests that put it back. */
extern const YovaHostOs yova_host_os_default;

/* A time slot of the table, for atomic reads and switches. */
static inline std::atomic_ref<int64_t (*)(void)> yova_host_clock_slot(int64_t (**slot)(void))
{
    return std::atomic_ref<int64_t (*)(void)>(*slot);
}

static inline int64_t yova_host_monotonic_ns(void)
{
    return yova_host_clock_slot(&yova_host_os.monotonic_ns).load(std::memory_order_relaxed)();
}

static inline int64_t yova_host_realtime_ns(void)
{
    return yova_host_clock_slot(&yova_host_os.realtime_ns).load(std::memory_order_relaxed)();
}

/* The time of day as a calendar time in UTC; g_date_time_unref it. */
GDateTime *yova_host_now_utc(void);

#endif
