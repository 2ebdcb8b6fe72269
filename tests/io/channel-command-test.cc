/*
 * The command channel with real children (/bin/cat, /bin/sh): a round trip
 * through both pipes, the pipes each access mode leaves out and where the
 * child's other standard stream goes, spawn failures, closing twice, and
 * how finalizing ends a child: one nobody waited for gets SIGTERM and then
 * SIGKILL, one that close collected is neither waited for nor signalled
 * again. A write to a child that exited fails with a broken pipe instead of
 * raising SIGPIPE. Waits and signals are watched through the host-OS table.
 */
#include "io/channel-command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io/channel-messages.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/error.h"
#include "tests/support/fd-info.h"
#include "tests/support/host-os.h"
#include "tests/support/pipe.h"
#include "tests/support/process-exit.h"
#include "tests/support/string-printf.h"
#include "tests/support/trace-capture.h"
#include "tests/support/yom.h"

namespace channel_command_test {

namespace {

/* The waits and signals the code under test made, in order. */
struct ChildCalls {
    std::vector<pid_t> waits;
    std::vector<int> signals;
};
ChildCalls *calls;

pid_t recording_waitpid(pid_t pid, int *status, int options)
{
    calls->waits.push_back(pid);
    return waitpid(pid, status, options);
}

/*
 * Passes the signal on; after SIGKILL it also waits until the child is
 * dead, so the finalizer's next look finds it gone however slow the
 * machine is.
 */
int recording_kill(pid_t pid, int sig)
{
    calls->signals.push_back(sig);
    int ret = kill(pid, sig);
    if (ret == 0 && sig == SIGKILL) {
        EXPECT_TRUE(process_exits_within(pid, BOUNDED_WAIT_MS));
    }
    return ret;
}

/* Puts fd in place of this process's standard input until the scope ends. */
class StdinFrom {
public:
    explicit StdinFrom(int fd) : saved_(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0))
    {
        EXPECT_GE(saved_, 0);
        EXPECT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    }
    ~StdinFrom()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    StdinFrom(const StdinFrom &) = delete;
    StdinFrom &operator=(const StdinFrom &) = delete;

private:
    int saved_;
};

class CommandChannel : public testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        calls = &calls_;
        yova_host_os.waitpid = recording_waitpid;
        yova_host_os.kill = recording_kill;
    }
    void TearDown() override { calls = nullptr; }

    YIOChannelCommand *spawn(std::vector<const char *> argv, int flags)
    {
        argv.push_back(nullptr);
        YIOChannelCommand *cioc = yio_channel_command_new_spawn(argv.data(), flags, &err_);
        EXPECT_NE(cioc, nullptr) << take_error(err_);
        return cioc;
    }

    /* The child is gone and collected: nothing of it is left to wait for. */
    static bool collected(pid_t pid)
    {
        return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
    }

    ScopedHostOs host_;
    ChildCalls calls_;
    Error *err_ = nullptr;
};

TEST_F(CommandChannel, round_trip_through_cat)
{
    YIOChannelCommand *cioc = spawn({"/bin/cat"}, O_RDWR);
    ASSERT_NE(cioc, nullptr);
    YIOChannel *ioc = &cioc->parent;
    std::string sent;
    for (int i = 0; i < 500; i++) {
        sent += "line " + std::to_string(i) + "\n";
    }
    std::string got(sent.size(), '\0');

    EXPECT_GT(cioc->pid, 0);
    EXPECT_TRUE(fd_is_cloexec(cioc->writefd));
    EXPECT_TRUE(fd_is_cloexec(cioc->readfd));
    EXPECT_EQ(yio_channel_writev(ioc, nullptr, 0, &err_), 0);
    EXPECT_EQ(yio_channel_write_all(ioc, sent.data(), sent.size(), &err_), 0);
    EXPECT_EQ(yio_channel_read_all(ioc, got.data(), got.size(), &err_), 0);
    EXPECT_EQ(got, sent);

    EXPECT_TRUE(yio_channel_set_blocking(ioc, false, &err_));
    EXPECT_TRUE(fdinfo_flags(cioc->writefd) & O_NONBLOCK);
    EXPECT_TRUE(fdinfo_flags(cioc->readfd) & O_NONBLOCK);
    char c;
    EXPECT_EQ(yio_channel_read(ioc, &c, 1, &err_), YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err_, nullptr);

    pid_t pid = cioc->pid;
    EXPECT_EQ(yio_channel_close(ioc, &err_), 0) << take_error(err_);
    EXPECT_EQ(cioc->writefd, -1);
    EXPECT_EQ(cioc->readfd, -1);
    EXPECT_EQ(cioc->pid, pid);
    EXPECT_EQ(calls_.waits, std::vector<pid_t>{pid});
    object_unref(cioc);
}

TEST_F(CommandChannel, spawning_traces_the_program_and_the_child)
{
    YIOChannelCommand *cioc = nullptr;
    std::string text = traced({"yio_channel_command_new_spawn", "yio_channel_command_new_pid"},
                              [&] { cioc = spawn({"/bin/cat"}, O_RDWR | O_CLOEXEC); });
    ASSERT_NE(cioc, nullptr);

    EXPECT_EQ(text, string_printf("yio_channel_command_new_spawn Command new spawn "
                                  "program=/bin/cat flags=%d\n"
                                  "yio_channel_command_new_pid Command new pid ioc=%p "
                                  "writefd=%d readfd=%d pid=%d\n",
                                  O_RDWR | O_CLOEXEC, (void *)cioc, cioc->writefd, cioc->readfd,
                                  cioc->pid));
    EXPECT_EQ(yio_channel_close(&cioc->parent, &err_), 0) << take_error(err_);
    object_unref(cioc);
}

TEST_F(CommandChannel, read_only_child_keeps_our_standard_input)
{
    Pipe p;
    YIOChannelCommand *cioc;
    {
        StdinFrom in(p.fd[0]);
        cioc = spawn({"/bin/cat"}, O_RDONLY);
    }
    close(p.release(0));
    ASSERT_NE(cioc, nullptr);
    EXPECT_EQ(cioc->writefd, -1);
    EXPECT_GE(cioc->readfd, 0);

    EXPECT_EQ(write(p.fd[1], "from stdin", 10), 10);
    close(p.release(1));
    char buf[10];
    EXPECT_EQ(yio_channel_read_all(&cioc->parent, buf, sizeof(buf), &err_), 0)
        << take_error(err_);
    EXPECT_EQ(std::string(buf, sizeof(buf)), "from stdin");
    EXPECT_EQ(yio_channel_close(&cioc->parent, &err_), 0) << take_error(err_);
    object_unref(cioc);
}

TEST_F(CommandChannel, write_only_child_writes_to_dev_null)
{
    YIOChannelCommand *cioc = spawn({"/bin/cat"}, O_WRONLY);
    ASSERT_NE(cioc, nullptr);
    EXPECT_EQ(cioc->readfd, -1);
    EXPECT_GE(cioc->writefd, 0);

    /* The spawn returns once the program runs, its descriptors in place. */
    std::string out = "/proc/" + std::to_string(cioc->pid) + "/fd/1";
    gchar *target = g_file_read_link(out.c_str(), nullptr);
    EXPECT_STREQ(target, "/dev/null");
    g_free(target);
    EXPECT_EQ(yio_channel_write_all(&cioc->parent, "lost\n", 5, &err_), 0);
    EXPECT_EQ(yio_channel_close(&cioc->parent, &err_), 0) << take_error(err_);
    object_unref(cioc);
}

TEST_F(CommandChannel, write_to_a_child_that_exited_fails_with_a_broken_pipe)
{
    YIOChannelCommand *cioc = spawn({"/bin/true"}, O_WRONLY);
    ASSERT_NE(cioc, nullptr);
    ASSERT_TRUE(process_exits_within(cioc->pid, BOUNDED_WAIT_MS));

    /* Without the signal's own disposition changed: it would end the test program. */
    EXPECT_EQ(yio_channel_write(&cioc->parent, "x", 1, &err_), -1);
    EXPECT_EQ(take_error(err_), std::string(YIO_MSG_COMMAND_WRITE) + ": " + strerror(EPIPE));

    /* The signal the write raised is gone, and it is not left blocked. */
    sigset_t set;
    ASSERT_EQ(sigpending(&set), 0);
    EXPECT_FALSE(sigismember(&set, SIGPIPE));
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &set), 0);
    EXPECT_FALSE(sigismember(&set, SIGPIPE));

    EXPECT_EQ(yio_channel_close(&cioc->parent, &err_), 0) << take_error(err_);
    object_unref(cioc);
}

TEST_F(CommandChannel, spawn_failure_carries_the_spawn_message)
{
    /* No search of PATH: a bare name is a path relative to the working directory. */
    for (const char *program : {"/nonexistent/yova-program", "cat"}) {
        const char *argv[] = {program, nullptr};
        GError *gerr = nullptr;
        GPid pid;
        ASSERT_FALSE(g_spawn_async(nullptr, (gchar **)argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                   nullptr, nullptr, &pid, &gerr));
        std::string expected = gerr->message;
        g_error_free(gerr);

        EXPECT_EQ(yio_channel_command_new_spawn(argv, O_RDWR, &err_), nullptr);
        EXPECT_EQ(take_error(err_), expected) << program;
    }
    EXPECT_TRUE(calls_.waits.empty());
}

TEST_F(CommandChannel, second_close_fails_without_waiting_again)
{
    YIOChannelCommand *cioc = spawn({"/bin/cat"}, O_RDWR);
    ASSERT_NE(cioc, nullptr);
    pid_t pid = cioc->pid;

    EXPECT_EQ(yio_channel_close(&cioc->parent, &err_), 0) << take_error(err_);
    EXPECT_EQ(yio_channel_close(&cioc->parent, &err_), -1);
    EXPECT_EQ(take_error(err_), string_printf(YIO_MSG_COMMAND_WAIT, (unsigned long long)pid) +
                                    ": " + strerror(ECHILD));
    /* The id may already belong to another child: it is waited for once only. */
    EXPECT_EQ(calls_.waits, std::vector<pid_t>{pid});
    object_unref(cioc);
    EXPECT_EQ(calls_.waits, std::vector<pid_t>{pid});
    EXPECT_TRUE(calls_.signals.empty());
}

TEST_F(CommandChannel, finalizing_after_close_neither_waits_nor_signals)
{
    YIOChannelCommand *cioc = spawn({"/bin/cat"}, O_RDWR);
    ASSERT_NE(cioc, nullptr);
    pid_t pid = cioc->pid;

    EXPECT_EQ(yio_channel_close(&cioc->parent, &err_), 0) << take_error(err_);
    ASSERT_EQ(calls_.waits.size(), 1u);
    object_unref(cioc);
    EXPECT_EQ(calls_.waits.size(), 1u);
    EXPECT_TRUE(calls_.signals.empty());
    EXPECT_TRUE(collected(pid));
}

TEST_F(CommandChannel, finalizing_kills_a_child_that_ignores_sigterm)
{
    /* exec: the process that ignores SIGTERM is the child itself. */
    YIOChannelCommand *cioc =
        spawn({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 60"}, O_RDONLY);
    ASSERT_NE(cioc, nullptr);
    pid_t pid = cioc->pid;
    char ready[6];
    /* Once the line is out, the trap is in place. */
    ASSERT_EQ(yio_channel_read_all(&cioc->parent, ready, sizeof(ready), &err_), 0)
        << take_error(err_);

    std::string text = traced({"yio_channel_command_abort", "yio_channel_command_wait"},
                              [&] { object_unref(cioc); });

    EXPECT_EQ(calls_.signals, (std::vector<int>{SIGTERM, SIGKILL}));
    EXPECT_EQ(calls_.waits, std::vector<pid_t>(3, pid));
    EXPECT_TRUE(collected(pid));
    std::string abort = string_printf("yio_channel_command_abort Command abort ioc=%p pid=%d\n",
                                      (void *)cioc, pid);
    std::string running =
        string_printf("yio_channel_command_wait Command abort ioc=%p pid=%d ret=0 status=0\n",
                      (void *)cioc, pid);
    std::string killed =
        string_printf("yio_channel_command_wait Command abort ioc=%p pid=%d ret=%d status=%d\n",
                      (void *)cioc, pid, pid, SIGKILL);
    EXPECT_EQ(text, abort + running + abort + running + abort + killed);
}

TEST_F(CommandChannel, watch_reports_output_from_the_child)
{
    YIOChannelCommand *cioc = spawn({"/bin/sh", "-c", "echo out"}, O_RDONLY);
    ASSERT_NE(cioc, nullptr);
    GSource *src = yio_channel_create_watch(&cioc->parent, G_IO_IN);
    bool seen = false;
    g_source_set_callback(
        src, G_SOURCE_FUNC(+[](YIOChannel *, GIOCondition cond, gpointer opaque) -> gboolean {
            EXPECT_TRUE(cond & G_IO_IN);
            *(bool *)opaque = true;
            return G_SOURCE_REMOVE;
        }),
        &seen, nullptr);
    g_source_attach(src, nullptr);
    g_source_unref(src);

    EXPECT_TRUE(iterate_until([&] { return seen; }));
    EXPECT_EQ(yio_channel_close(&cioc->parent, &err_), 0) << take_error(err_);
    object_unref(cioc);
}

} // namespace

} // namespace channel_command_test
