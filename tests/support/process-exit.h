/*
 * Waits, with a bound, for a child process to end without reaping it, so
 * that whoever started it (the emulator driver, say) still collects its
 * status afterwards.
 *
 *     EXPECT_TRUE(process_exits_within(pid, 10000));
 *
 * process_gone_within() asks the same of a process that may be someone
 * else's (a grandchild, say): one already reaped counts as ended too.
 */
#ifndef TESTS_SUPPORT_PROCESS_EXIT_H
#define TESTS_SUPPORT_PROCESS_EXIT_H

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

/* Takes the descriptor over. */
static inline bool pidfd_exits_within(int pidfd, int timeout_ms)
{
    struct pollfd exited = {.fd = pidfd, .events = POLLIN, .revents = 0};
    bool done = poll(&exited, 1, timeout_ms) == 1;
    close(pidfd);
    return done;
}

static inline bool process_exits_within(pid_t pid, int timeout_ms)
{
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    return pidfd >= 0 && pidfd_exits_within(pidfd, timeout_ms);
}

static inline bool process_gone_within(pid_t pid, int timeout_ms)
{
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        return errno == ESRCH;
    }
    return pidfd_exits_within(pidfd, timeout_ms);
}

#endif
