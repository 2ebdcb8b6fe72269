/*
 * Waits, with a bound, for a child process to end without reaping it, so
 * that whoever started it (the emulator driver, say) still collects its
 * status afterwards.
 *
 *     EXPECT_TRUE(process_exits_within(pid, 10000));
 */
#ifndef TESTS_SUPPORT_PROCESS_EXIT_H
#define TESTS_SUPPORT_PROCESS_EXIT_H

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static inline bool process_exits_within(pid_t pid, int timeout_ms)
{
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        return false;
    }
    struct pollfd exited = {.fd = pidfd, .events = POLLIN, .revents = 0};
    bool done = poll(&exited, 1, timeout_ms) == 1;
    close(pidfd);
    return done;
}

#endif
