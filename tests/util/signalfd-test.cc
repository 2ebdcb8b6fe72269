/*
 * Signal descriptors: the kernel's signalfd, and the relay thread with its
 * pipe where the kernel refuses one (forced through the host seam).
 *
 * Each test uses real-time signals of its own: a relay thread outlives its
 * test and keeps waiting for the signals of its set.
 */
#include "util/signalfd.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/host-os.h"

namespace signalfd_test {

namespace {

/* Blocks the signals in this thread while the test runs. */
class BlockedSignals {
public:
    explicit BlockedSignals(std::initializer_list<int> sigs)
    {
        sigemptyset(&set_);
        for (int sig : sigs) {
            sigaddset(&set_, sig);
        }
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &old_, NULL); }
    const sigset_t *set() const { return &set_; }

private:
    sigset_t set_, old_;
};

std::string fd_target(int fd)
{
    char buf[256] = {};
    g_autofree char *link = g_strdup_printf("/proc/self/fd/%d", fd);
    EXPECT_GT(readlink(link, buf, sizeof(buf) - 1), 0);
    return buf;
}

void expect_cloexec_and_blocking(int fd)
{
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
}

struct signalfd_siginfo read_record(int fd)
{
    struct signalfd_siginfo record;
    size_t got = 0;
    while (got < sizeof(record)) {
        ssize_t n = read(fd, (char *)&record + got, sizeof(record) - got);
        if (n <= 0) {
            ADD_FAILURE() << "read: " << n;
            break;
        }
        got += n;
    }
    return record;
}

bool readable_now(int fd)
{
    struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&pfd, 1, 0) == 1;
}

int refuse_signalfd(int, const sigset_t *, int)
{
    errno = EINVAL;
    return -1;
}

TEST(Signalfd, kernel_descriptor_reports_signals_of_the_set)
{
    const int sig = SIGRTMIN + 3;
    BlockedSignals blocked({sig});
    int fd = yova_signalfd(blocked.set());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd_target(fd), "anon_inode:[signalfd]");
    expect_cloexec_and_blocking(fd);

    ASSERT_EQ(kill(getpid(), sig), 0);
    struct signalfd_siginfo record = read_record(fd);
    EXPECT_EQ((int)record.ssi_signo, sig);
    EXPECT_EQ((pid_t)record.ssi_pid, getpid());
    EXPECT_FALSE(readable_now(fd));
    close(fd);
}

TEST(Signalfd, refused_kernel_descriptor_falls_back_to_a_relayed_pipe)
{
    const int sig_a = SIGRTMIN + 4, sig_b = SIGRTMIN + 5;
    BlockedSignals blocked({sig_a, sig_b});
    int fd;
    {
        ScopedHostOs seam;
        yova_host_os.signalfd = refuse_signalfd;
        fd = yova_signalfd(blocked.set());
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd_target(fd).rfind("pipe:", 0), 0u) << fd_target(fd);
    expect_cloexec_and_blocking(fd);

    /* Real-time signals queue: each one sent is one record. */
    ASSERT_EQ(kill(getpid(), sig_a), 0);
    ASSERT_EQ(kill(getpid(), sig_a), 0);
    ASSERT_EQ(kill(getpid(), sig_b), 0);
    std::vector<int> seen;
    for (int i = 0; i < 3; i++) {
        struct signalfd_siginfo record = read_record(fd);
        seen.push_back((int)record.ssi_signo);
        /* Only the number: every other byte of the record is zero. */
        const unsigned char *bytes = (const unsigned char *)&record;
        for (size_t off = sizeof(uint32_t); off < sizeof(record); off++) {
            ASSERT_EQ(bytes[off], 0) << "byte " << off;
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{sig_a, sig_a, sig_b}));
    EXPECT_FALSE(readable_now(fd));
    close(fd);
}

/* In a child process: the result of yova_signalfd with no descriptor to spare. */
int signalfd_without_descriptors(void)
{
    yova_host_os.signalfd = refuse_signalfd;
    int lowest_free = dup(0);
    close(lowest_free);
    struct rlimit limit = {(rlim_t)lowest_free, (rlim_t)lowest_free};
    setrlimit(RLIMIT_NOFILE, &limit);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 6);
    return yova_signalfd(&set);
}

TEST(SignalfdDeathTest, no_descriptor_at_all_gives_minus_one)
{
    EXPECT_EXIT(_exit(signalfd_without_descriptors() == -1 ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

} // namespace

} // namespace signalfd_test
