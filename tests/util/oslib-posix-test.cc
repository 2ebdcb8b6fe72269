/*
 * Host OS layer, process and memory side: descriptor flags and socket
 * options, threads and signals, pid files, closing inherited descriptors,
 * host memory, shared memory, coroutine stacks and anonymous guest RAM.
 */
#include "util/oslib-posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>

#include <atomic>
#include <mutex>
#include <set>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "util/emulator.h"
#include "tests/support/capture.h"
#include "tests/support/cpus.h"
#include "tests/support/error.h"
#include "tests/support/fd-info.h"
#include "tests/support/host-os.h"
#include "tests/support/maps.h"
#include "tests/support/python-peer.h"
#include "tests/support/socket-pair.h"
#include "tests/support/temp-dir.h"
#include "tests/support/yom.h"
#include "util/error.h"
#include "util/host-os.h"
#include "util/mmap-alloc.h"
#include "util/osdep.h"
#include "yom/thread-context.h"
#include "util/thread.h"
#include "yobject/json-parser.h"
#include "yom/user-creatable.h"

namespace oslib_posix_test {

namespace {

/* ---- Descriptor flags ---- */

TEST(OslibFd, cloexec_is_set_and_cleared)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_FALSE(fd_is_cloexec(p[0]));
    yova_set_cloexec(p[0]);
    EXPECT_TRUE(fd_is_cloexec(p[0]));
    // Setting the flag a second time must leave it set: the call adds FD_CLOEXEC and does not
    // toggle it.
    yova_set_cloexec(p[0]);
    EXPECT_TRUE(fd_is_cloexec(p[0]));
    yova_clear_cloexec(p[0]);
    EXPECT_FALSE(fd_is_cloexec(p[0]));
    close(p[0]);
    close(p[1]);
}

// The pattern is matched against what the dying child writes to stderr, so the wording of the
// failed condition is part of the contract. Renaming the variable in that check breaks this test.
TEST(OslibFdDeathTest, cloexec_on_a_closed_descriptor_stops)
{
    EXPECT_DEATH(yova_set_cloexec(-1), "f != -1");
    EXPECT_DEATH(yova_clear_cloexec(-1), "f != -1");
}

TEST(OslibFd, set_blocking_switches_non_blocking_mode)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_TRUE(yova_set_blocking(p[0], false, &error_abort));
    // O_NONBLOCK is a file status flag, so it is read with F_GETFL; F_GETFD would show just the
    // descriptor flags such as close-on-exec.
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(yova_set_blocking(p[0], true, &error_abort));
    EXPECT_FALSE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    close(p[0]);
    close(p[1]);

    Error *err = nullptr;
    // errno is cleared first so that the EBADF seen afterwards must come from this call. Callers
    // may rely on errno as well as on the Error object.
    errno = 0;
    EXPECT_FALSE(yova_set_blocking(-1, false, &err));
    EXPECT_EQ(errno, EBADF);
    // The system's text is expected twice, once from each layer that adds it to the message.
    std::string text = g_strerror(EBADF);
    EXPECT_EQ(take_error(err),
              "Can't set file descriptor -1 non-blocking: " + text + ": " + text);
    EXPECT_FALSE(yova_set_blocking(-1, true, &err));
    EXPECT_EQ(take_error(err), "Can't set file descriptor -1 blocking: " + text + ": " + text);
}

// Reads an integer option back from the kernel. If getsockopt fails, the failure is recorded here
// and v keeps its start value of -1, which an "option is off" comparison with 0 cannot mistake for
// a result.
int sockopt(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

TEST(OslibSocket, options_are_applied)
{
    int s = yova_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(socket_set_fast_reuse(s), 0);
    // A boolean option is compared with 0 and not with 1, because a set option is reported as some
    // nonzero value.
    EXPECT_NE(sockopt(s, SOL_SOCKET, SO_REUSEADDR), 0);
    EXPECT_EQ(socket_set_nodelay(s), 0);
    EXPECT_NE(sockopt(s, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_EQ(socket_set_cork(s, 1), 0);
    EXPECT_NE(sockopt(s, IPPROTO_TCP, TCP_CORK), 0);
    EXPECT_EQ(socket_set_cork(s, 0), 0);
    EXPECT_EQ(sockopt(s, IPPROTO_TCP, TCP_CORK), 0);
    close(s);

    /* TCP options on a Unix socket: the call's own result. */
    int sv[2];
    ASSERT_EQ(yova_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(socket_set_nodelay(sv[0]), -1);
    EXPECT_EQ(socket_set_cork(sv[0], 1), -1);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(socket_init(), 0);
}

TEST(OslibSocketDeathTest, fast_reuse_on_a_non_socket_stops)
{
    // Relies on the tests being started with a stdin that is not a socket: setsockopt then fails
    // and the check on its result ends the child.
    EXPECT_DEATH(socket_set_fast_reuse(STDIN_FILENO), "ret == 0");
}

/* ---- Descriptor passing ---- */

/* Whether two descriptors open the same file. */
bool same_file(int a, int b)
{
    // A received descriptor has a number of its own, so numbers cannot be compared. Device and
    // inode together identify the file; a failing fstat on either side counts as "not the same".
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

TEST(OslibScm, descriptors_travel_with_the_bytes)
{
    for (size_t nfds : {(size_t)0, (size_t)1, (size_t)YOVA_SCM_MAX_FDS}) {
        SCOPED_TRACE(nfds);
        UnixSocketPair pair;
        std::vector<int> sent;
        for (size_t i = 0; i < nfds; i++) {
            // Even positions carry stderr and odd ones stdin, so when the two are different files
            // a swapped or shifted order shows up in the comparison below.
            sent.push_back(i % 2 ? STDIN_FILENO : STDERR_FILENO);
        }
        char out[] = "hello";
        // The length includes the terminating NUL, 6 bytes for "hello", which is what lets the
        // received buffer be compared as a string.
        struct iovec iov_out = {out, sizeof(out)};
        ASSERT_EQ(yova_sendmsg_fds(pair.fd[0], &iov_out, 1, sent.data(), nfds, MSG_NOSIGNAL),
                  (ssize_t)sizeof(out));

        char in[16] = {};
        struct iovec iov_in = {in, sizeof(in)};
        // Both outputs start with values that no receive would produce. With nfds 0 the call must
        // still overwrite them with a null array and a count of 0; leaving them alone would fail
        // the test.
        int *got = reinterpret_cast<int *>(1);
        size_t ngot = 99;
        ASSERT_EQ(yova_recvmsg_fds(pair.fd[1], &iov_in, 1, &got, &ngot, 0),
                  (ssize_t)sizeof(out));
        EXPECT_STREQ(in, out);
        ASSERT_EQ(ngot, nfds);
        EXPECT_EQ(got == nullptr, nfds == 0);
        for (size_t i = 0; i < ngot; i++) {
            EXPECT_TRUE(same_file(got[i], sent[i])) << i;
            EXPECT_TRUE(fd_is_cloexec(got[i])) << i;
            // The receiver owns what arrives: each descriptor has to be closed and the array
            // itself released with g_free.
            close(got[i]);
        }
        g_free(got);
    }
}

TEST(OslibScm, refusals_and_the_end_of_the_stream)
{
    UnixSocketPair pair;
    char byte = 'x';
    struct iovec iov = {&byte, 1};
    // One entry more than the limit. The zeros are all descriptor 0, so the count is what the call
    // has to object to.
    int many[YOVA_SCM_MAX_FDS + 1] = {};

    /* More than one message carries: nothing is sent. */
    errno = 0;
    EXPECT_EQ(yova_sendmsg_fds(pair.fd[0], &iov, 1, many, G_N_ELEMENTS(many), 0), -1);
    EXPECT_EQ(errno, EINVAL);

    /* A reader that takes no descriptors gets the bytes; the kernel drops the rest. */
    int before = open_fd_count();
    int one = STDIN_FILENO;
    ASSERT_EQ(yova_sendmsg_fds(pair.fd[0], &iov, 1, &one, 1, 0), 1);
    // The same byte serves as send and receive buffer. Clearing it in between makes the 'x' below
    // proof that data really arrived.
    byte = 0;
    EXPECT_EQ(yova_recvmsg_fds(pair.fd[1], &iov, 1, nullptr, nullptr, 0), 1);
    EXPECT_EQ(byte, 'x');
    // An unchanged count shows that the descriptor sent along was not left open in this process
    // where no one would know to close it.
    EXPECT_EQ(open_fd_count(), before);

    /* The end of the stream and a broken one. */
    close(pair.release(0));
    int *got = nullptr;
    // At the end of the stream there are no descriptors either, so the old count of 7 must become
    // 0 along with the null pointer.
    size_t ngot = 7;
    EXPECT_EQ(yova_recvmsg_fds(pair.fd[1], &iov, 1, &got, &ngot, 0), 0);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(ngot, 0u);
    errno = 0;
    EXPECT_EQ(yova_recvmsg_fds(-1, &iov, 1, &got, &ngot, 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    // Without MSG_NOSIGNAL, writing to the closed peer would raise SIGPIPE, whose default action
    // ends the whole test program before EPIPE could be checked.
    EXPECT_EQ(yova_sendmsg_fds(pair.fd[1], &iov, 1, &one, 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
}

/* ---- Threads and signals ---- */

std::atomic<int> signalled_tid{0};

// Runs as a signal handler, in whichever thread the kernel picked. It is limited to a raw system
// call and an atomic store, and it asks the kernel directly, so the result does not depend on the
// function under test.
void record_tid(int)
{
    signalled_tid.store((int)syscall(SYS_gettid));
}

TEST(OslibThread, thread_ids_and_signals_to_one_thread)
{
    EXPECT_EQ(yova_get_thread_id(), (int)syscall(SYS_gettid));

    struct sigaction sa = {}, old;
    sa.sa_handler = record_tid;
    sigaction(SIGUSR1, &sa, &old);

    std::atomic<int> other_tid{0};
    std::atomic<bool> stop{false};
    // Publishes its id and then spins until the handler has run, which keeps the thread alive as a
    // target for the signal.
    std::thread other([&] {
        other_tid.store(yova_get_thread_id());
        while (!stop.load() && signalled_tid.load() == 0) {
            sched_yield();
        }
    });
    // Zero means "not published yet", as no thread has that id. Signalling before this loop ends
    // would use an id of 0.
    while (other_tid.load() == 0) {
        sched_yield();
    }
    EXPECT_NE(other_tid.load(), yova_get_thread_id());

    /* Block it here so that only the chosen thread can take it. */
    sigset_t set, old_mask;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // Must come after the thread was created: a new thread inherits its creator's mask, so
    // blocking earlier would block SIGUSR1 there too and the loop in it would never end.
    pthread_sigmask(SIG_BLOCK, &set, &old_mask);
    EXPECT_EQ(yova_kill_thread(other_tid.load(), SIGUSR1), 0);
    // Returns once the handler has stored an id, so the comparison that follows needs no further
    // waiting.
    other.join();
    EXPECT_EQ(signalled_tid.load(), other_tid.load());
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGUSR1, &old, nullptr);

    /* A thread that is not (or no longer) ours. */
    EXPECT_EQ(yova_kill_thread(other_tid.load(), 0), -1);
    // Signal 0 delivers nothing and just asks whether the target exists. After the join the id no
    // longer belongs to a thread of this process.
    EXPECT_EQ(errno, ESRCH);
}

// Filled by record_siginfo and read by the test after each call. All three are set anew or
// overwritten for each case, so nothing carries over from the case before.
siginfo_t delivered;
int delivered_signo;
void *delivered_context;

void record_siginfo(int signo, siginfo_t *si, void *context)
{
    delivered_signo = signo;
    // Copies the structure, since the pointer is good just for the duration of the handler call.
    delivered = *si;
    delivered_context = context;
}

// sigaction_invoke turns a signalfd record into a siginfo_t and calls the handler with it. Which
// members of the siginfo_t mean anything depends on the signal and its code, because several of
// them share storage; the table says which ones to expect.
TEST(OslibSignal, sigaction_invoke_fills_what_the_code_means)
{
    struct sigaction action = {};
    action.sa_sigaction = record_siginfo;
    action.sa_flags = SA_SIGINFO;

    // One signal and code pair, with the groups of members that must be carried over: sender (pid
    // and uid), fault address, child status.
    struct Case {
        const char *name;
        int signo;
        int code;
        bool has_sender;
        bool has_addr;
        bool has_status;
    } cases[] = {
        {"kill", SIGTERM, SI_USER, true, false, false},
        {"sigqueue", SIGUSR1, SI_QUEUE, true, false, false},
        {"tkill", SIGUSR2, SI_TKILL, true, false, false},
        {"segv", SIGSEGV, SEGV_MAPERR, false, true, false},
        {"bus", SIGBUS, BUS_ADRERR, false, true, false},
        {"fpe", SIGFPE, FPE_INTDIV, false, true, false},
        {"ill", SIGILL, ILL_ILLOPC, false, true, false},
        {"child", SIGCHLD, CLD_EXITED, true, false, true},
        {"kernel, other", SIGIO, POLL_IN, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct signalfd_siginfo info = {};
        info.ssi_signo = c.signo;
        info.ssi_errno = 5;
        info.ssi_code = c.code;
        // The record has every source field filled for every case, including those that do not
        // apply. A conversion that copied too much would therefore show, for example as pid 1234
        // in the POLL_IN case.
        info.ssi_pid = 1234;
        info.ssi_uid = 567;
        info.ssi_addr = 0x1000;
        info.ssi_status = 42;
        delivered = {};
        // Starts as a valid pointer so that the null seen later must have been passed by the call.
        delivered_context = &delivered;

        sigaction_invoke(&action, &info);
        EXPECT_EQ(delivered_signo, c.signo);
        EXPECT_EQ(delivered.si_signo, c.signo);
        EXPECT_EQ(delivered.si_errno, 5);
        EXPECT_EQ(delivered.si_code, c.code);
        EXPECT_EQ(delivered_context, nullptr);
        if (c.has_sender) {
            EXPECT_EQ(delivered.si_pid, 1234);
            EXPECT_EQ(delivered.si_uid, 567u);
        }
        if (c.has_addr) {
            /* The fault address shares its place with the sender's pid. */
            EXPECT_EQ(delivered.si_addr, (void *)0x1000);
        }
        if (c.has_status) {
            EXPECT_EQ(delivered.si_status, 42);
        }
        // Zero can be demanded just where no group applies. In the fault cases the storage of
        // si_pid holds part of the address 0x1000, so it is not zero there.
        if (!c.has_sender && !c.has_addr) {
            EXPECT_EQ(delivered.si_pid, 0);
            EXPECT_EQ(delivered.si_uid, 0u);
        }
    }
}

TEST(OslibTty, echo_switches_the_local_modes)
{
    // A pseudo-terminal gives the test a real terminal to configure, even when the program itself
    // runs without one.
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const tcflag_t bits = ECHO | ECHONL | ICANON | IEXTEN;
    struct termios tty;

    yova_set_tty_echo(slave, false);
    ASSERT_EQ(tcgetattr(slave, &tty), 0);
    EXPECT_EQ(tty.c_lflag & bits, 0u);
    yova_set_tty_echo(slave, true);
    ASSERT_EQ(tcgetattr(slave, &tty), 0);
    // Compared with the full mask, not merely with nonzero: each of the four modes has to be back
    // on.
    EXPECT_EQ(tty.c_lflag & bits, bits);
    close(slave);
    close(master);
}

TEST(OslibProcess, pid_name_is_the_command_line)
{
    char *name = yova_get_pid_name(getpid());
    ASSERT_NE(name, nullptr);
    // Tied to the name of the program these tests are linked into; renaming that program means
    // changing the suffix here.
    EXPECT_TRUE(g_str_has_suffix(name, "test-util")) << name;
    g_free(name);
    /* Above the largest pid the kernel hands out. */
    EXPECT_EQ(yova_get_pid_name(0x7fffffff), nullptr);
}

/* ---- Pid files ---- */

/* Tries a classic lock on a file from another process, as a second instance would. */
const char *const PIDFILE_PEER = R"(
import fcntl, os, sys
mode, path = sys.argv[1], sys.argv[2]
fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
if mode == 'hold':
    fcntl.lockf(fd, fcntl.LOCK_EX)
    print('locked', flush=True)
    sys.stdin.read()
else:
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        print('free', flush=True)
    except OSError:
        print('busy', flush=True)
)";

TEST(OslibPidfile, holds_the_pid_and_refuses_other_lockers)
{
    TempDir dir;
    std::string path = dir.path("yova.pid");
    // The kernel hands out the lowest free descriptor number. Taking and freeing it tells which
    // number the next open will get, here the one of the pid file, which yova_write_pidfile does
    // not return. No other thread may open or close descriptors in between.
    int probe = dup(0);
    close(probe);

    // With an empty umask the file's mode is exactly what the function asked for, so the 0600
    // checked below is its own doing. The mask is put back before the assertion, which would leave
    // the test early on failure.
    mode_t old = umask(0);
    bool written = yova_write_pidfile(path.c_str(), &error_abort);
    umask(old);
    ASSERT_TRUE(written);

    /* The descriptor that holds the lock stays open, close-on-exec. */
    EXPECT_TRUE(fd_is_cloexec(probe));
    PythonPeer other(PIDFILE_PEER, {"try", path});
    // Asked from another process because a classic lock never conflicts with its own holder: the
    // same attempt made here would succeed.
    EXPECT_EQ(other.read_line(), "busy");

    /*
     * Only now look at the file: closing any descriptor of it in this
     * process would drop the classic lock.
     */
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr));
    EXPECT_EQ(std::string(text), std::to_string(getpid()) + "\n");
    g_free(text);
    close(probe);
}

TEST(OslibPidfile, old_contents_are_replaced)
{
    TempDir dir;
    std::string path = dir.path("yova.pid");
    // The old text is 26 bytes, longer than a pid and a newline. If the file were overwritten
    // without being cut to length, the tail of the old text would remain and the comparison would
    // fail.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "a much longer old content\n", -1, nullptr));
    int probe = dup(0);
    close(probe);

    ASSERT_TRUE(yova_write_pidfile(path.c_str(), &error_abort));
    // Nothing in this test depends on the lock, so the descriptor that holds it can go before the
    // file is read.
    close(probe);
    char *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr));
    EXPECT_EQ(std::string(text), std::to_string(getpid()) + "\n");
    g_free(text);
}

TEST(OslibPidfile, a_file_locked_elsewhere_is_refused)
{
    TempDir dir;
    std::string path = dir.path("yova.pid");
    PythonPeer holder(PIDFILE_PEER, {"hold", path});
    // Waiting for this line guarantees that the lock is held before the attempt below. The peer
    // then blocks reading its stdin, which keeps the lock until that is closed.
    ASSERT_EQ(holder.read_line(), "locked");

    Error *err = nullptr;
    EXPECT_FALSE(yova_write_pidfile(path.c_str(), &err));
    std::string msg = take_error(err);
    // POSIX lets fcntl report a conflicting lock as either EAGAIN or EACCES, so both texts are
    // accepted.
    EXPECT_TRUE(msg == std::string("Cannot lock pid file: ") + g_strerror(EAGAIN) ||
                msg == std::string("Cannot lock pid file: ") + g_strerror(EACCES))
        << msg;
    /* The other instance's file is left alone. */
    EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
}

TEST(OslibPidfile, unopenable_path_is_reported)
{
    TempDir dir;
    // The directory is missing, not just the file, so creating the file cannot succeed and ENOENT
    // is certain.
    std::string path = dir.path("no-dir/yova.pid");
    Error *err = nullptr;
    EXPECT_FALSE(yova_write_pidfile(path.c_str(), &err));
    EXPECT_EQ(take_error(err), "Could not create '" + path + "': " + g_strerror(ENOENT));

    /* Descriptor sets fail without an error of their own; the pid file makes one. */
    EXPECT_FALSE(yova_write_pidfile("/dev/fdset/1", &err));
    EXPECT_EQ(take_error(err),
              std::string("Could not create '/dev/fdset/1': ") + g_strerror(ENOSYS));
}

/* ---- Closing inherited descriptors ---- */

int close_range_missing(unsigned int, unsigned int, int)
{
    // Answers as a kernel without the system call does, which pushes yova_close_all_open_fd to its
    // next method.
    errno = ENOSYS;
    return -1;
}

DIR *opendir_missing(const char *)
{
    // Answers as if /proc were not mounted. Together with the missing close_range this leaves
    // closing the numbers one by one.
    errno = ENOENT;
    return nullptr;
}

/*
 * Runs yova_close_all_open_fd in a fresh process with extra descriptors at
 * 5, 7, 9 and 63 (the last the table has) and exits 0 when exactly the
 * skipped ones are still open.
 */
void close_all_and_check(const std::set<int> &skip, bool with_close_range, bool with_proc)
{
    /* A small table, so that closing one by one stays quick. */
    struct rlimit lim = {64, 64};
    // Lowers the hard limit too, which an unprivileged process cannot undo. That is acceptable
    // because this runs in a child that is about to exit.
    setrlimit(RLIMIT_NOFILE, &lim);
    for (int fd : {5, 7, 9, 63}) {
        // dup2 puts a copy of stdin at exactly this number, whether or not something was open
        // there before.
        dup2(0, fd);
    }
    if (!with_close_range) {
        yova_host_os.close_range = close_range_missing;
    }
    if (!with_proc) {
        yova_host_os.opendir = opendir_missing;
    }

    // The set yields its members in ascending order and without duplicates. For an empty set the
    // data pointer may be null, which goes with a count of 0.
    std::vector<int> list(skip.begin(), skip.end());
    yova_close_all_open_fd(list.data(), list.size());

    for (int fd = 0; fd < 64; fd++) {
        // F_GETFD changes nothing and fails on a closed number, which makes it a cheap test for
        // "open".
        bool open = fcntl(fd, F_GETFD) != -1;
        if (open != (skip.count(fd) > 0)) {
            // The status names the first descriptor in the wrong state: 17 stands for descriptor
            // 7, 73 for 63. It is the one channel left, since stderr itself is closed whenever 2
            // is not in the skip list.
            _exit(10 + fd);
        }
    }
    // _exit leaves without running exit handlers or flushing stdio, whose descriptors may be gone
    // by now.
    _exit(0);
}

TEST(OslibCloseAllDeathTest, leaves_exactly_the_skipped_descriptors)
{
    // Each row takes away one more facility, so the same skip lists are run through all three ways
    // of closing.
    struct Way {
        const char *name;
        bool close_range;
        bool proc;
    } ways[] = {
        {"close_range", true, true},
        {"/proc/self/fd", false, true},
        {"one by one", false, false},
    };
    // The lists cover a plain run, a gap, scattered numbers, nothing at all, and the two ends of
    // the 64-entry table, where an error by one in a range would show.
    const std::set<int> skips[] = {{0, 1, 2}, {0, 1, 2, 7}, {2, 5, 9}, {}, {0, 63}};
    for (const Way &w : ways) {
        for (const std::set<int> &skip : skips) {
            SCOPED_TRACE(w.name);
            SCOPED_TRACE(::testing::PrintToString(skip));
            EXPECT_EXIT(close_all_and_check(skip, w.close_range, w.proc),
                        ::testing::ExitedWithCode(0), "");
        }
    }
}

TEST(OslibCloseAllDeathTest, skip_list_must_exist_when_counted)
{
    // The bars are escaped because the pattern is a regular expression. The condition also says
    // that a null list is accepted as long as the count is 0.
    EXPECT_DEATH(yova_close_all_open_fd(nullptr, 1), "skip != NULL \\|\\| nskip == 0");
}

/* ---- Memory ---- */

TEST(OslibMemory, host_memory_matches_the_kernel)
{
    char *meminfo = nullptr;
    ASSERT_TRUE(g_file_get_contents("/proc/meminfo", &meminfo, nullptr, nullptr));
    unsigned long long total_kib = 0;
    ASSERT_EQ(sscanf(meminfo, "MemTotal: %llu kB", &total_kib), 1);
    g_free(meminfo);

    /* MemTotal leaves out what the kernel reserved for itself at boot. */
    uint64_t physmem = yova_get_host_physmem();
    EXPECT_GE(physmem, total_kib * 1024);
    // Allows up to a tenth above MemTotal. Dividing by 10 before multiplying by 11 keeps the
    // intermediate value small.
    EXPECT_LT(physmem, total_kib * 1024 / 10 * 11);
    EXPECT_EQ(physmem % yova_real_host_page_size(), 0u);
}

TEST(OslibMemory, msync_widens_the_range_to_whole_pages)
{
    const size_t page = yova_real_host_page_size();
    TempDir dir;
    std::string path = dir.path("f");
    int fd = yova_create(path.c_str(), O_RDWR, 0600, &error_abort);
    ASSERT_EQ(ftruncate(fd, 2 * page), 0);
    char *p =
        static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    p[page + 10] = 'x';

    /* msync itself refuses an address inside a page. */
    EXPECT_EQ(msync(p + page - 1, 2, MS_SYNC), -1);
    // Two bytes that straddle the page boundary. With 4096-byte pages the range 4095 to 4097 has
    // to grow to 0 to 8192: the start is rounded down and the end up, not merely the length.
    EXPECT_EQ(yova_msync(p + page - 1, 2, fd), 0);
    // An empty range at an unaligned address is still a success.
    EXPECT_EQ(yova_msync(p + 1, 0, fd), 0);
    munmap(p, 2 * page);
    // The range is no longer mapped, so the kernel answers ENOMEM. Nothing may map new memory
    // between the munmap and this call, or the address could be valid again.
    EXPECT_EQ(yova_msync(p + 1, 10, fd), -1);
    EXPECT_EQ(errno, ENOMEM);
    close(fd);
}

// Looks for shared memory objects of this process by their name prefix in /dev/shm. The pid in the
// prefix keeps objects of other running programs from counting. A directory that cannot be opened
// counts as "none found".
bool shm_names_of_this_process_exist()
{
    std::string prefix = "yova-" + std::to_string(getpid()) + "-shm-";
    GDir *d = g_dir_open("/dev/shm", 0, nullptr);
    bool found = false;
    const char *name;
    while (d && (name = g_dir_read_name(d))) {
        found |= g_str_has_prefix(name, prefix.c_str());
    }
    if (d) {
        g_dir_close(d);
    }
    return found;
}

TEST(OslibMemory, shared_memory_is_sized_private_and_unnamed)
{
    // Not a multiple of the page size, so the test shows that the object has exactly the requested
    // length and is not rounded up.
    int a = yova_shm_alloc(12345, &error_abort);
    int b = yova_shm_alloc(1, &error_abort);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    struct stat st;
    ASSERT_EQ(fstat(a, &st), 0);
    EXPECT_EQ(st.st_size, 12345);
    // With no permission bits at all, an ordinary process could not open the object by name even
    // in the moment before its name is removed.
    EXPECT_EQ(st.st_mode & 0777, 0u);
    EXPECT_TRUE(fd_is_cloexec(a));
    EXPECT_FALSE(shm_names_of_this_process_exist());
    EXPECT_EQ(yova_fd_getfs(a), YOVA_FS_TYPE_TMPFS);

    /* Two objects, not one: writes to one do not show in the other. */
    ASSERT_EQ(pwrite(a, "A", 1, 0), 1);
    char c = 0;
    ASSERT_EQ(pread(b, &c, 1, 0), 1);
    EXPECT_EQ(c, 0);
    close(a);
    close(b);
}

TEST(OslibMemory, shared_memory_resize_failure_is_reported)
{
    // Remembers the lowest free descriptor number, to be compared at the end of the test.
    int probe = dup(0);
    close(probe);
    Error *err = nullptr;
    // This is 2 to the power of 63, one more than a signed 64-bit file offset can hold. The resize
    // is therefore bound to fail after the object has been created, which is the path to test.
    const size_t huge = (size_t)INT64_MAX + 1;
    EXPECT_EQ(yova_shm_alloc(huge, &err), -1);
    std::string msg = take_error(err);
    EXPECT_TRUE(g_str_has_prefix(
        msg.c_str(),
        ("failed to resize POSIX shared memory to " + std::to_string(huge) + ": ").c_str()))
        << msg;
    EXPECT_FALSE(shm_names_of_this_process_exist());
    /* The descriptor was closed. */
    int next = dup(0);
    // Getting the same number again means the failed call left no descriptor open; a leaked one
    // would have pushed this one higher.
    EXPECT_EQ(next, probe);
    close(next);
}

TEST(OslibMemory, anonymous_ram_is_2_mib_aligned_and_guarded)
{
    const size_t page = yova_real_host_page_size();
    // Deliberately not a multiple of 2 MiB, so the start must be aligned while the size stays as
    // requested.
    const size_t size = 3 * 1024 * 1024;
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared);
        uint64_t align = 0;
        char *p = static_cast<char *>(yova_anon_ram_alloc(size, &align, shared, false));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(align, 2097152u);
        EXPECT_EQ((uintptr_t)p % align, 0u);
        EXPECT_EQ(maps_perms(p), shared ? "rw-s" : "rw-p");
        // The page straight after the block must be mapped without access, so that running off the
        // end faults instead of reaching a neighbour.
        EXPECT_EQ(maps_perms(p + size), "---p");
        p[0] = 1;
        p[size - 1] = 1;

        yova_anon_ram_free(p, size);
        EXPECT_EQ(maps_perms(p), "unmapped");
        // The caller passes just the usable size; the free has to remove the guard behind it as
        // well.
        EXPECT_EQ(maps_perms(p + size), "unmapped");
    }
    // The alignment output is optional and may be null.
    EXPECT_NE(yova_anon_ram_alloc(page, nullptr, false, false), nullptr);
    yova_anon_ram_free(nullptr, page);
}

/* ---- Coroutine stacks ---- */

TEST(OslibStack, small_requests_get_the_minimum_and_a_guard_page)
{
    const size_t page = yova_real_host_page_size();
    const size_t min = sysconf(_SC_THREAD_STACK_MIN);
    // Requested size and the size reported back, guard page included. With 4096-byte pages and a
    // minimum of 16384, a request of 1 gives 16384 + 4096 = 20480, and 16385 gives 20480 + 4096 =
    // 24576. The 1 MiB request is above the minimum and already whole pages, so just the guard is
    // added.
    struct Case {
        size_t request;
        size_t mapped;
    } cases[] = {
        {1, ROUND_UP(min, page) + page},
        {min + 1, ROUND_UP(min + 1, page) + page},
        {1 << 20, (1 << 20) + page},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        size_t sz = c.request;
        // sz goes in as the request and comes back as the full mapped size. That second value is
        // the one yova_free_stack needs; passing the request would leave part of the mapping
        // behind.
        char *stack = static_cast<char *>(yova_alloc_stack(&sz));
        EXPECT_EQ(sz, c.mapped);
        // The guard is the lowest page, as the stack grows down towards it. The returned pointer
        // is the start of the guard, and usable memory begins one page higher.
        EXPECT_EQ(maps_perms(stack), "---p");
        EXPECT_EQ(maps_perms(stack + page), "rw-p");
        stack[page] = 1;
        stack[sz - 1] = 1;
        yova_free_stack(stack, sz);
        EXPECT_EQ(maps_perms(stack + page), "unmapped");
    }
}

// Bounds of the guard page, low end included and high end excluded. They are globals because a
// signal handler takes no argument of the test's choosing, and they must be set before the handler
// can run.
char *guard_lo;
char *guard_hi;

// Has to end the process: returning would repeat the faulting write and raise the signal again
// without end.
void exit_if_guard_fault(int, siginfo_t *si, void *)
{
    char *addr = static_cast<char *>(si->si_addr);
    _exit(addr >= guard_lo && addr < guard_hi ? 42 : 1);
}

TEST(OslibStackDeathTest, writing_to_the_lowest_page_faults)
{
    // The exit status tells three outcomes apart: 42 for a fault inside the guard page, 1 for a
    // fault elsewhere, 0 for a write that went through. The volatile access keeps the compiler
    // from dropping the store.
    EXPECT_EXIT(
        {
            size_t sz = 1;
            char *stack = static_cast<char *>(yova_alloc_stack(&sz));
            guard_lo = stack;
            guard_hi = stack + yova_real_host_page_size();
            struct sigaction sa = {};
            sa.sa_sigaction = exit_if_guard_fault;
            sa.sa_flags = SA_SIGINFO;
            sigaction(SIGSEGV, &sa, nullptr);
            /* Just below the usable part, as a stack overflow would. */
            *(volatile char *)(guard_hi - 1) = 1;
            _exit(0);
        },
        ::testing::ExitedWithCode(42), "");
}

/* ---- Memory preallocation ---- */

/* One madvise call as the seam saw it. */
struct MadviseCall {
    std::string thread_name;
    int tid;
    uintptr_t addr;
    size_t len;
    int advice;
    // Sampled in the thread that made the call, so it shows the affinity that thread really had at
    // that moment.
    std::vector<int> allowed_cpus; /* of the calling thread */
};

// Guards madvise_calls while several workers append to it. The tests read the list without the
// lock, which holds as long as preallocation has waited for its workers before they look.
std::mutex madvise_lock;
std::vector<MadviseCall> madvise_calls;
/* What the recording madvise answers for MADV_POPULATE_WRITE; 0 succeeds. */
int populate_errno;
/* Only answer populate_errno for calls of this length (0: for every call). */
size_t populate_errno_len;

// Stands in for madvise in the probe and in the workers alike. It notes who called and with what,
// touches no memory, and then succeeds or fails as the two variables above demand.
int recording_madvise(void *addr, size_t len, int advice)
{
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    {
        std::lock_guard<std::mutex> guard(madvise_lock);
        madvise_calls.push_back(
            {name, (int)syscall(SYS_gettid), (uintptr_t)addr, len, advice, allowed_cpus()});
    }
    // A nonzero populate_errno_len picks out a call by its length. The probe covers a single page,
    // so a longer value lets the probe succeed and a worker's call fail.
    if (advice == MADV_POPULATE_WRITE && populate_errno &&
        (!populate_errno_len || populate_errno_len == len)) {
        // errno belongs to the calling thread, so a worker sees this value and the others are not
        // disturbed.
        errno = populate_errno;
        return -1;
    }
    return 0;
}

/* Replaces madvise by the recorder and switches thread naming on. */
class Prealloc : public ::testing::Test {
protected:
    // The recorder's state is global and outlives a test, so it is reset here. Naming has to be on
    // before workers are created, otherwise the checks for "touch_pages" could not hold.
    void SetUp() override
    {
        madvise_calls.clear();
        populate_errno = 0;
        populate_errno_len = 0;
        yova_thread_naming(true);
    }
    void TearDown() override { yova_thread_naming(false); }

    /* An address range that is never touched: the recorder populates nothing. */
    static char *reserve(size_t size)
    {
        // No access rights and no reserved swap: even the 1 GiB case costs just address space. A
        // stray read or write would fault, which also shows that no one touches the pages.
        void *p =
            mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        return static_cast<char *>(p);
    }

    // Exists from before SetUp until after TearDown. Derived fixtures and tests replace entries of
    // yova_host_os within that time and do not put them back themselves.
    ScopedHostOs seam_;
};

size_t online_cpus()
{
    return (size_t)sysconf(_SC_NPROCESSORS_ONLN);
}

TEST_F(Prealloc, populate_workers_split_the_pages)
{
    const size_t page = yova_real_host_page_size();
    const size_t MiB = 1024 * 1024;
    // The expected count is the smallest of the online processors, max_threads and the number of
    // full 64 MiB in the area. 256 MiB gives 4; 192 MiB and 5 pages still gives 3, as the
    // remainder earns no worker; 1024 MiB gives 16; 512 MiB would give 8 but is held to 2 by
    // max_threads.
    struct Case {
        size_t size;
        int max_threads;
        size_t workers; /* on this host */
    } cases[] = {
        {256 * MiB, 8, MIN(online_cpus(), (size_t)4)},
        {192 * MiB + 5 * page, 16, MIN(online_cpus(), (size_t)3)},
        {1024 * MiB, 64, MIN(online_cpus(), (size_t)16)},
        {512 * MiB, 2, MIN(online_cpus(), (size_t)2)},
    };
    yova_host_os.madvise = recording_madvise;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        madvise_calls.clear();
        char *area = reserve(c.size);
        ASSERT_TRUE(
            yova_prealloc_mem(-1, area, c.size, c.max_threads, nullptr, false, &error_abort));

        /* First the probe, from this thread, then one call per worker. */
        ASSERT_EQ(madvise_calls.size(), c.workers + 1);
        EXPECT_EQ(madvise_calls[0].tid, yova_get_thread_id());
        EXPECT_EQ(madvise_calls[0].addr, (uintptr_t)area);
        EXPECT_EQ(madvise_calls[0].len, page);

        // A single worker gets no thread of its own: the caller makes the call itself.
        if (c.workers == 1) {
            EXPECT_EQ(madvise_calls[1].tid, yova_get_thread_id());
        }
        std::vector<MadviseCall> work(madvise_calls.begin() + 1, madvise_calls.end());
        // Workers record their calls in whatever order they run, so the list is put in address
        // order before the pieces are compared.
        std::sort(work.begin(), work.end(),
                  [](const MadviseCall &a, const MadviseCall &b) { return a.addr < b.addr; });
        const size_t pages = DIV_ROUND_UP(c.size, page);
        std::set<int> tids;
        uintptr_t next = (uintptr_t)area;
        for (size_t i = 0; i < work.size(); i++) {
            EXPECT_EQ(work[i].advice, MADV_POPULATE_WRITE);
            if (c.workers > 1) {
                EXPECT_EQ(work[i].thread_name, "touch_pages");
            }
            // Each piece must begin where the one before it ended, which rules out both gaps and
            // overlaps.
            EXPECT_EQ(work[i].addr, next);
            /* The first (pages mod n) workers take one page more. */
            size_t expected = pages / c.workers + (i < pages % c.workers ? 1 : 0);
            // With 4 KiB pages, 192 MiB and 5 pages are 49157 pages. Divided by 3 that is 16385
            // with 2 left over, so the pieces are 16386, 16386 and 16385 pages.
            EXPECT_EQ(work[i].len, expected * page);
            next += work[i].len;
            tids.insert(work[i].tid);
        }
        EXPECT_EQ(next, (uintptr_t)area + pages * page);
        // As many different threads as pieces: no worker took a second piece.
        EXPECT_EQ(tids.size(), c.workers);
        munmap(area, c.size);
    }
}

TEST_F(Prealloc, worked_examples_on_an_eight_processor_host)
{
    // The number of processors limits the number of workers, so on a smaller host the figures
    // below would not have to hold.
    if (online_cpus() < 8) {
        GTEST_SKIP() << "needs 8 online processors";
    }
    const size_t page = yova_real_host_page_size();
    yova_host_os.madvise = recording_madvise;

    /* 256 MiB of 4 KiB pages with max_threads 8: 4 workers of 16384 pages. */
    char *area = reserve(256 * 1024 * 1024);
    ASSERT_TRUE(
        yova_prealloc_mem(-1, area, 256 * 1024 * 1024, 8, nullptr, false, &error_abort));
    ASSERT_EQ(madvise_calls.size(), 5u);
    for (size_t i = 1; i < 5; i++) {
        EXPECT_EQ(madvise_calls[i].len, 16384 * page);
        EXPECT_EQ(madvise_calls[i].thread_name, "touch_pages");
    }
    munmap(area, 256 * 1024 * 1024);

    /* 10 pages with max_threads 4: one worker, the kernel called directly. */
    madvise_calls.clear();
    area = reserve(10 * page);
    ASSERT_TRUE(yova_prealloc_mem(-1, area, 10 * page, 4, nullptr, false, &error_abort));
    // One entry for the probe and one for the direct call, which comes from this same thread.
    ASSERT_EQ(madvise_calls.size(), 2u);
    EXPECT_EQ(madvise_calls[1].tid, yova_get_thread_id());
    EXPECT_EQ(madvise_calls[1].len, 10 * page);
    munmap(area, 10 * page);
}

// A size of 0 and a max_threads of 0 or below must neither fail nor divide by zero when the pages
// are shared out: the worker count is kept at 1 or more.
TEST_F(Prealloc, degenerate_requests_still_get_one_worker)
{
    const size_t page = yova_real_host_page_size();
    yova_host_os.madvise = recording_madvise;
    char *area = reserve(4 * page);
    struct Case {
        size_t size;
        int max_threads;
    } cases[] = {{0, 4}, {4 * page, 0}, {4 * page, -3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.max_threads);
        madvise_calls.clear();
        EXPECT_TRUE(
            yova_prealloc_mem(-1, area, c.size, c.max_threads, nullptr, false, &error_abort));
        /* The probe, then at most the direct call (none for zero bytes). */
        EXPECT_LE(madvise_calls.size(), 2u);
        for (const MadviseCall &call : madvise_calls) {
            EXPECT_EQ(call.tid, yova_get_thread_id());
        }
    }
    munmap(area, 4 * page);
}

TEST_F(Prealloc, populate_failure_is_reported)
{
    yova_host_os.madvise = recording_madvise;
    char *area = reserve(256 * 1024 * 1024);
    // With no length set, the probe receives ENOMEM as well. That is not taken to mean that the
    // kernel lacks the feature, so the populate method is still used and the error comes from its
    // result.
    populate_errno = ENOMEM;
    populate_errno_len = 0;
    /* The probe must not decide the method here: only EINVAL does. */
    Error *err = nullptr;
    EXPECT_FALSE(yova_prealloc_mem(-1, area, 256 * 1024 * 1024, 4, nullptr, false, &err));
    EXPECT_EQ(take_error(err), std::string("yova_prealloc_mem: preallocating memory failed: ") +
                                   g_strerror(ENOMEM));
    // More than one call shows that the work was attempted after the probe had failed.
    EXPECT_GT(madvise_calls.size(), 1u);
    munmap(area, 256 * 1024 * 1024);
}

/* Pages beyond the end of a one-page file: touching them raises SIGBUS. */
struct ShortFileMapping {
    // Mapping more than the file holds is allowed; the missing pages are noticed on access. The
    // object owns the descriptor and the mapping, and both last until it is destroyed.
    explicit ShortFileMapping(size_t size) : size_(size)
    {
        fd_ = yova_shm_alloc(yova_real_host_page_size(), &error_abort);
        area_ = static_cast<char *>(
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
        // A non-fatal check, since the fatal kind returns from the function and cannot be used in
        // a constructor.
        EXPECT_NE(area_, MAP_FAILED);
    }
    ~ShortFileMapping()
    {
        munmap(area_, size_);
        close(fd_);
    }
    size_t size_;
    int fd_;
    char *area_;
};

TEST_F(Prealloc, real_populate_faults_pages_in_or_fails)
{
    const size_t page = yova_real_host_page_size();
    const size_t size = 64 * page;
    char *area = static_cast<char *>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_TRUE(yova_prealloc_mem(-1, area, size, 4, nullptr, false, &error_abort));
    // mincore writes one byte per page and just its lowest bit is defined, which is why the result
    // is masked with 1 below.
    std::vector<unsigned char> resident(64);
    ASSERT_EQ(mincore(area, size, resident.data()), 0);
    for (size_t i = 0; i < 64; i++) {
        EXPECT_TRUE(resident[i] & 1) << i;
    }
    munmap(area, size);

    /* The kernel's own answer for pages a file cannot back. */
    ShortFileMapping m(4 * page);
    Error *err = nullptr;
    // Uses the real madvise, as this test installs no replacement. The file backs one page of the
    // four, and the kernel reports the others as EFAULT, the same error that the touch method
    // gives.
    EXPECT_FALSE(yova_prealloc_mem(m.fd_, m.area_, 4 * page, 4, nullptr, false, &err));
    EXPECT_EQ(take_error(err), std::string("yova_prealloc_mem: preallocating memory failed: ") +
                                   g_strerror(EFAULT));
}

/* A SIGBUS action of the test's own, to see that it is put back. */
std::atomic<int> own_sigbus_calls{0};

// Must never run during a test. Faults raised by preallocation have to reach its own handler, and
// the counter reveals one that came here instead. It is atomic because a fault may occur in any
// worker.
void own_sigbus_action(int, siginfo_t *, void *)
{
    own_sigbus_calls++;
}

class PreallocTouch : public Prealloc {
protected:
    void SetUp() override
    {
        Prealloc::SetUp();
        /* A kernel without MADV_POPULATE_WRITE: the touch method is used. */
        yova_host_os.madvise = recording_madvise;
        // EINVAL is the answer that makes preallocation give up on populating and touch the pages
        // itself.
        populate_errno = EINVAL;
        struct sigaction own = {};
        own.sa_sigaction = own_sigbus_action;
        own.sa_flags = SA_SIGINFO;
        // Installed before the test body so that preallocation finds a foreign action to save and
        // put back. The previous one is kept for TearDown.
        sigaction(SIGBUS, &own, &saved_);
        own_sigbus_calls = 0;
    }
    void TearDown() override
    {
        struct sigaction now;
        // One call both restores the original action and returns the current one, which must still
        // be the test's own.
        sigaction(SIGBUS, &saved_, &now);
        EXPECT_EQ(now.sa_sigaction, own_sigbus_action);
        EXPECT_TRUE(now.sa_flags & SA_SIGINFO);
        EXPECT_EQ(own_sigbus_calls.load(), 0);
        Prealloc::TearDown();
    }

    struct sigaction saved_;
};

TEST_F(PreallocTouch, touches_every_page_and_keeps_the_data)
{
    const size_t page = yova_real_host_page_size();
    const size_t size = 32 * page;
    int fd = yova_shm_alloc(size, &error_abort);
    char *area =
        static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(area, MAP_FAILED);
    // Written before the pages are touched. Touching has to write to each page to get it backed,
    // yet must store back what was there, so 'a' and 'b' have to survive and page 7 has to stay
    // zero.
    area[0] = 'a';
    area[5 * page] = 'b';

    ASSERT_TRUE(yova_prealloc_mem(fd, area, size, 4, nullptr, false, &error_abort));
    /* Only the probe went to madvise; the pages were touched instead. */
    EXPECT_EQ(madvise_calls.size(), 1u);
    std::vector<unsigned char> resident(32);
    ASSERT_EQ(mincore(area, size, resident.data()), 0);
    for (size_t i = 0; i < 32; i++) {
        EXPECT_TRUE(resident[i] & 1) << i;
    }
    EXPECT_EQ(area[0], 'a');
    EXPECT_EQ(area[5 * page], 'b');
    EXPECT_EQ(area[7 * page], 0);
    munmap(area, size);
    close(fd);
}

TEST_F(PreallocTouch, sigbus_fails_the_call_and_the_old_action_returns)
{
    const size_t page = yova_real_host_page_size();
    /* Large enough for several workers; all but the first page are beyond the file. */
    for (size_t size : {4 * page, (size_t)256 * 1024 * 1024}) {
        // Four pages are handled by one worker, 256 MiB by up to four, so the fault is raised in a
        // single thread first and then in several at once.
        SCOPED_TRACE(size);
        ShortFileMapping m(size);
        Error *err = nullptr;
        madvise_calls.clear();
        EXPECT_FALSE(yova_prealloc_mem(m.fd_, m.area_, size, 8, nullptr, false, &err));
        /* Only the probe: the pages were touched, not populated. */
        EXPECT_EQ(madvise_calls.size(), 1u);
        EXPECT_EQ(take_error(err),
                  std::string("yova_prealloc_mem: preallocating memory failed: ") +
                      g_strerror(EFAULT));
        // A null new action turns sigaction into a plain query. Asking in each round shows that
        // the action was put back after every call and not just after the last.
        struct sigaction now;
        sigaction(SIGBUS, nullptr, &now);
        EXPECT_EQ(now.sa_sigaction, own_sigbus_action);
    }
}

/* Workers made through a completed thread context pinned to one CPU. */
class PreallocThreadContext : public Prealloc {
protected:
    void SetUp() override
    {
        Prealloc::SetUp();
        // Has to come before the first object_new in this fixture.
        yom_test_init();
        std::vector<int> cpus = allowed_cpus();
        // With a single CPU the pinned set would equal the test thread's own, and the affinity
        // checks would prove nothing. TearDown also runs after a skip, with tc_ still at its null
        // start value.
        if (cpus.size() < 2) {
            GTEST_SKIP() << "needs two usable CPUs";
        }
        pin_ = cpus.back();
        tc_ = new_pinned_context(pin_);
        yova_host_os.madvise = recording_madvise;
    }
    void TearDown() override
    {
        // The asynchronous tests claim the big lock. Dropping it here keeps that state from
        // reaching later tests, one of which depends on the lock not being held.
        byl_test_set_locked(false);
        object_unref(tc_);
        Prealloc::TearDown();
    }

    // Builds a context whose affinity list has one entry, such as "[3]" for CPU 3. The property is
    // set before the object is completed, and the caller owns the returned reference, which
    // TearDown gives up.
    static ThreadContext *new_pinned_context(int cpu)
    {
        Object *obj = object_new(TYPE_THREAD_CONTEXT);
        g_autofree char *json = g_strdup_printf("[%d]", cpu);
        YObject *list = yobject_from_json(json, &error_abort);
        object_property_set_yobject(obj, "cpu-affinity", list, &error_abort);
        yobject_unref(list);
        user_creatable_complete(USER_CREATABLE(obj), &error_abort);
        return THREAD_CONTEXT(obj);
    }

    /* The calls made by workers, in address order. */
    static std::vector<MadviseCall> worker_calls()
    {
        std::vector<MadviseCall> work;
        for (const MadviseCall &call : madvise_calls) {
            // Filtering by thread id removes the probe, which runs in the test's own thread. A
            // piece of work done by the caller would be removed too and then show up as a gap in
            // the covered range.
            if (call.tid != yova_get_thread_id()) {
                work.push_back(call);
            }
        }
        std::sort(work.begin(), work.end(),
                  [](const MadviseCall &a, const MadviseCall &b) { return a.addr < b.addr; });
        return work;
    }

    /* Every worker call has the context's CPU and together they cover area. */
    void expect_covered_by_pinned_workers(const std::vector<MadviseCall> &work, char *area,
                                          size_t size)
    {
        uintptr_t next = (uintptr_t)area;
        for (const MadviseCall &call : work) {
            EXPECT_EQ(call.thread_name, "touch_pages");
            // Exactly the pinned CPU and no other; being merely among the allowed ones is not
            // enough.
            EXPECT_EQ(call.allowed_cpus, std::vector<int>{pin_});
            EXPECT_EQ(call.addr, next);
            next += call.len;
        }
        EXPECT_EQ(next, (uintptr_t)area + size);
    }

    int pin_ = -1;
    ThreadContext *tc_ = nullptr;
};

TEST_F(PreallocThreadContext, workers_are_created_by_the_context_and_carry_its_affinity)
{
    const size_t size = 256 * 1024 * 1024;
    char *area = reserve(size);
    ASSERT_TRUE(yova_prealloc_mem(-1, area, size, 8, tc_, false, &error_abort));

    /* The probe ran here, unpinned; the workers in the context's CPU set. */
    ASSERT_FALSE(madvise_calls.empty());
    EXPECT_EQ(madvise_calls[0].tid, yova_get_thread_id());
    // Creating pinned workers must not change the affinity of the thread that asked for them.
    EXPECT_EQ(madvise_calls[0].allowed_cpus, allowed_cpus());
    std::vector<MadviseCall> work = worker_calls();
    EXPECT_EQ(work.size(), MIN(online_cpus(), (size_t)4));
    expect_covered_by_pinned_workers(work, area, size);
    munmap(area, size);
}

TEST_F(PreallocThreadContext, async_runs_wait_for_finish)
{
    const size_t page = yova_real_host_page_size();
    const size_t big = 256 * 1024 * 1024, small = 10 * page;
    char *big_area = reserve(big);
    char *small_area = reserve(small);
    // Runs that are put off require the big lock, both when they are queued and when they are
    // finished.
    byl_test_set_locked(true);

    /* Only the probes run before the finish. */
    ASSERT_TRUE(yova_prealloc_mem(-1, big_area, big, 8, tc_, true, &error_abort));
    ASSERT_TRUE(yova_prealloc_mem(-1, small_area, small, 8, tc_, true, &error_abort));
    // Two calls for two areas: each request probes at once, and the work itself waits.
    EXPECT_EQ(madvise_calls.size(), 2u);
    EXPECT_TRUE(worker_calls().empty());

    ASSERT_TRUE(yova_finish_async_prealloc_mem(&error_abort));
    std::vector<MadviseCall> work = worker_calls();
    /* Even the single worker of the small area is a thread of the context. */
    ASSERT_EQ(work.size(), MIN(online_cpus(), (size_t)4) + 1);
    // The kernel chooses where the areas lie, so either may come first. The small area has one
    // call, found at the front or the back of the sorted list. With 5 calls in total the small
    // part is [0,1) or [4,5) and the large part is the other four.
    const bool small_first = small_area < big_area;
    std::vector<MadviseCall> small_work(work.begin() + (small_first ? 0 : work.size() - 1),
                                        work.begin() + (small_first ? 1 : work.size()));
    std::vector<MadviseCall> big_work(work.begin() + (small_first ? 1 : 0),
                                      work.end() - (small_first ? 0 : 1));
    expect_covered_by_pinned_workers(small_work, small_area, small);
    expect_covered_by_pinned_workers(big_work, big_area, big);

    /* Nothing is pending any more. */
    const size_t calls = madvise_calls.size();
    // Finishing with nothing queued succeeds and makes no call, so it may be repeated freely.
    EXPECT_TRUE(yova_finish_async_prealloc_mem(&error_abort));
    EXPECT_EQ(madvise_calls.size(), calls);
    munmap(big_area, big);
    munmap(small_area, small);
}

TEST_F(PreallocThreadContext, async_failure_is_reported_by_the_finish)
{
    const size_t page = yova_real_host_page_size();
    char *area = reserve(10 * page);
    byl_test_set_locked(true);
    populate_errno = ENOMEM;
    populate_errno_len = 10 * page; /* the worker's call, not the probe */

    // Returns true although the work is going to fail: at this point nothing has been populated
    // and the failure is not known yet.
    ASSERT_TRUE(yova_prealloc_mem(-1, area, 10 * page, 4, tc_, true, &error_abort));
    Error *err = nullptr;
    EXPECT_FALSE(yova_finish_async_prealloc_mem(&err));
    EXPECT_EQ(take_error(err), std::string("yova_prealloc_mem: preallocating memory failed: ") +
                                   g_strerror(ENOMEM));
    // The failed run must have left the queue, or its error would be reported a second time here.
    EXPECT_TRUE(yova_finish_async_prealloc_mem(&error_abort));
    munmap(area, 10 * page);
}

TEST_F(PreallocThreadContext, async_without_context_or_populate_runs_at_once)
{
    const size_t page = yova_real_host_page_size();

    /* No context: done on return, here the direct call of one worker. */
    char *area = reserve(10 * page);
    // The big lock is not claimed in this test. It is needed for work that is put off, and neither
    // of the two requests is.
    ASSERT_TRUE(yova_prealloc_mem(-1, area, 10 * page, 4, nullptr, true, &error_abort));
    ASSERT_EQ(madvise_calls.size(), 2u);
    EXPECT_EQ(madvise_calls[1].len, 10 * page);
    munmap(area, 10 * page);

    /* The touch method: done on return, pages resident, by the context's workers. */
    populate_errno = EINVAL;
    const size_t size = 32 * page;
    int fd = yova_shm_alloc(size, &error_abort);
    char *mem =
        static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(mem, MAP_FAILED);
    // A context and the asynchronous flag are both given, yet the pages must be resident right
    // after the return, with no finish call in between.
    ASSERT_TRUE(yova_prealloc_mem(fd, mem, size, 4, tc_, true, &error_abort));
    std::vector<unsigned char> resident(32);
    ASSERT_EQ(mincore(mem, size, resident.data()), 0);
    for (size_t i = 0; i < 32; i++) {
        EXPECT_TRUE(resident[i] & 1) << i;
    }
    munmap(mem, size);
    close(fd);
}

/* In a child process: an asynchronous run without the big lock. */
void prealloc_async_unlocked(void)
{
    // Done inside the child, so the objects and the state made here never reach the test program
    // itself.
    yom_test_init();
    Object *obj = object_new(TYPE_THREAD_CONTEXT);
    user_creatable_complete(USER_CREATABLE(obj), &error_abort);
    const size_t page = yova_real_host_page_size();
    char *area = static_cast<char *>(
        mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    yova_prealloc_mem(-1, area, page, 1, THREAD_CONTEXT(obj), true, nullptr);
}

TEST(PreallocDeathTest, async_runs_need_the_big_lock)
{
    // The parentheses are escaped to be taken literally by the regular expression. Queueing and
    // finishing are checked separately, as each has to insist on the lock by itself.
    EXPECT_DEATH(prealloc_async_unlocked(), "byl_locked\\(\\)");
    EXPECT_DEATH(yova_finish_async_prealloc_mem(nullptr), "byl_locked\\(\\)");
}

} // namespace

} // namespace oslib_posix_test
