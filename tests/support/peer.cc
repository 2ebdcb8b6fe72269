/*
 * The peer runner behind peer.h. One poll loop feeds standard input,
 * drains standard output and error and watches the process through a
 * process descriptor, so a peer that writes more than a pipe holds, or
 * reads its input slowly, never deadlocks against the test, and the time
 * limit covers every step including the wait for the exit.
 */
#include "tests/support/peer.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

/* The test's environment with opts.env applied; g_strfreev. */
char **peer_environment(const PeerOptions &opts)
{
    char **envp = g_get_environ();
    for (const std::string &change : opts.env) {
        size_t eq = change.find('=');
        if (eq == std::string::npos) {
            envp = g_environ_unsetenv(envp, change.c_str());
        } else {
            envp = g_environ_setenv(envp, change.substr(0, eq).c_str(), change.c_str() + eq + 1,
                                    TRUE);
        }
    }
    return envp;
}

void peer_child_setup(gpointer opaque)
{
    static_cast<const PeerOptions *>(opaque)->child_setup();
}

/* Appends what fd has to out; false once it is at its end (or broken). */
bool peer_drain(int fd, std::string *out)
{
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (n <= 0) {
        return false;
    }
    out->append(buf, n);
    return true;
}

/* Everything fd holds now, for a writer that has ended. */
void peer_drain_rest(int fd, std::string *out)
{
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            out->append(buf, n);
        }
    }
}

void close_fd(int *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

/* Milliseconds left until deadline (g_get_monotonic_time microseconds). */
int peer_ms_left(gint64 deadline)
{
    gint64 left = deadline - g_get_monotonic_time();
    return left <= 0 ? 0 : (int)std::min<gint64>((left + 999) / 1000, G_MAXINT);
}

/*
 * Runs the loop until the process has ended, or until the deadline; false
 * when the deadline came first. What the process wrote before it ended is
 * still in the pipes then and is taken without waiting for their end: a
 * process it started may hold them open for longer. Without a process
 * descriptor the end of both outputs stands for the end of the process.
 */
bool peer_collect(int pidfd, int in, int out, int err, const std::string &input, PeerResult *r,
                  gint64 deadline)
{
    size_t written = 0;
    bool exited = false;

    if (in >= 0 && input.empty()) {
        close_fd(&in);
    }
    while (!exited && (pidfd >= 0 || out >= 0 || err >= 0)) {
        struct pollfd fds[4];
        int n = 0;
        /* The slot of fd in fds, or -1 when it is closed. */
        auto watch = [&fds, &n](int fd, short events) {
            if (fd < 0) {
                return -1;
            }
            fds[n] = {fd, events, 0};
            return n++;
        };
        int slot_in = watch(in, POLLOUT);
        int slot_out = watch(out, POLLIN);
        int slot_err = watch(err, POLLIN);
        int slot_pid = watch(pidfd, POLLIN);
        int ready = poll(fds, n, peer_ms_left(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        if (slot_in >= 0 && fds[slot_in].revents) {
            ssize_t w = write(in, input.data() + written, input.size() - written);
            if (w > 0) {
                written += w;
            }
            /* A peer that stops reading early gets the rest of its input dropped. */
            if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
                close_fd(&in);
            }
        }
        if (slot_out >= 0 && fds[slot_out].revents && !peer_drain(out, &r->out)) {
            close_fd(&out);
        }
        if (slot_err >= 0 && fds[slot_err].revents && !peer_drain(err, &r->err)) {
            close_fd(&err);
        }
        exited = slot_pid >= 0 ? fds[slot_pid].revents != 0 : out < 0 && err < 0;
    }
    if (exited) {
        for (auto [fd, text] : {std::pair{out, &r->out}, std::pair{err, &r->err}}) {
            if (fd >= 0) {
                peer_drain_rest(fd, text);
            }
        }
    }
    close_fd(&in);
    close_fd(&out);
    close_fd(&err);
    return exited;
}

/*
 * Keeps SIGPIPE away from this thread while it writes to a peer that may
 * have stopped reading: the write fails with EPIPE instead, and a signal
 * left pending by it is taken before the mask is put back.
 */
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    }
    ~SigpipeBlock()
    {
        struct timespec none = {0, 0};
        while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
};

/* Reaps pid and records how it ended. */
void peer_reap(pid_t pid, PeerResult *r)
{
    int wstatus = 0;
    pid_t got;
    do {
        got = waitpid(pid, &wstatus, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid) {
        return;
    }
    if (WIFEXITED(wstatus)) {
        r->status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r->signal = WTERMSIG(wstatus);
    }
}

} // namespace

std::ostream &operator<<(std::ostream &os, const PeerResult &r)
{
    os << r.command << ": ";
    if (!r.started) {
        return os << "not started: " << r.err;
    }
    if (r.timed_out) {
        os << "timed out; ";
    }
    if (r.signal) {
        os << "killed by signal " << r.signal;
    } else {
        os << "exit " << r.status;
    }
    if (!r.err.empty()) {
        os << "; stderr: " << r.err;
    }
    return os;
}

PeerResult run_peer(const std::vector<std::string> &argv, const PeerOptions &opts)
{
    PeerResult r;
    for (const std::string &a : argv) {
        r.command += (r.command.empty() ? "" : " ") + a;
    }
    if (argv.empty()) {
        r.err = "no program";
        return r;
    }

    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);

    int stdin_fd = -1;
    if (!opts.input_file.empty()) {
        stdin_fd = open(opts.input_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (stdin_fd < 0) {
            r.err = opts.input_file + ": " + g_strerror(errno);
            return r;
        }
    }

    int flags = G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES;
    if (argv[0].find('/') == std::string::npos) {
        flags |= G_SPAWN_SEARCH_PATH;
    }
    char **envp = peer_environment(opts);
    GPid pid = 0;
    int in = -1, out = -1, err = -1;
    GError *gerr = nullptr;
    bool spawned = g_spawn_async_with_pipes_and_fds(
        nullptr, args.data(), envp, (GSpawnFlags)flags,
        opts.child_setup ? peer_child_setup : nullptr, const_cast<PeerOptions *>(&opts),
        stdin_fd, -1, -1, nullptr, nullptr, 0, &pid,
        stdin_fd < 0 && !opts.input.empty() ? &in : nullptr, &out, &err, &gerr);
    g_strfreev(envp);
    close_fd(&stdin_fd);
    if (!spawned) {
        r.err = gerr->message;
        g_error_free(gerr);
        return r;
    }
    r.started = true;
    r.pid = pid;
    /* Non-blocking, so that neither a full input pipe nor the last reads stall. */
    for (int fd : {in, out, err}) {
        if (fd >= 0) {
            g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
        }
    }

    gint64 deadline = g_get_monotonic_time() + (gint64)opts.timeout_ms * 1000;
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    SigpipeBlock no_sigpipe;
    if (!peer_collect(pidfd, in, out, err, opts.input, &r, deadline)) {
        r.timed_out = true;
        kill(pid, SIGKILL);
    }
    close_fd(&pidfd);
    peer_reap(pid, &r);
    g_spawn_close_pid(pid);
    return r;
}

std::string peer_output(const std::vector<std::string> &argv, const PeerOptions &opts)
{
    PeerResult r = run_peer(argv, opts);
    EXPECT_TRUE(r.ok()) << r;
    return r.out;
}

bool peer_installed(const std::string &program)
{
    if (program.find('/') != std::string::npos) {
        return g_file_test(program.c_str(), G_FILE_TEST_IS_EXECUTABLE);
    }
    g_autofree char *path = g_find_program_in_path(program.c_str());
    return path != nullptr;
}

bool peers_required(void)
{
    const char *ci = getenv("YOVA_CI");
    return ci && *ci && strcmp(ci, "0") != 0;
}

/*
 * posix_spawn rather than fork: the library's fork handlers (RCU's starts
 * its thread again in the child) would run in a child that only execs, and
 * the ThreadSanitizer build kills a child that starts a thread after a
 * multi-threaded fork, so concurrency tests could not run servers.
 */
BackgroundPeer::BackgroundPeer(const std::vector<std::string> &argv, const std::string &input)
{
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    int out[2] = {-1, -1}, in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) < 0 || (!input.empty() && pipe2(in, O_CLOEXEC) < 0)) {
        ADD_FAILURE() << "cannot make pipes for " << argv[0] << ": " << g_strerror(errno);
        for (int fd : {out[0], out[1]}) {
            close_fd(&fd);
        }
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    /* Servers report readiness on either stream: both go to the one pipe. */
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(&out[1]);
    close_fd(&in[0]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << g_strerror(rc);
        close_fd(&out[0]);
        close_fd(&in[1]);
        return;
    }
    pid_ = pid;
    out_fd_ = out[0];
    if (in[1] >= 0) {
        SigpipeBlock no_sigpipe;
        EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
        close_fd(&in[1]);
    }
}

BackgroundPeer::~BackgroundPeer()
{
    stop(SIGTERM);
}

bool BackgroundPeer::wait_for_output(const std::string &text, int timeout_ms)
{
    gint64 deadline = g_get_monotonic_time() + (gint64)timeout_ms * 1000;
    while (out_.find(text) == std::string::npos && out_fd_ >= 0) {
        struct pollfd pfd = {out_fd_, POLLIN, 0};
        int ready = poll(&pfd, 1, peer_ms_left(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || !peer_drain(out_fd_, &out_)) {
            break;
        }
    }
    return out_.find(text) != std::string::npos;
}

void BackgroundPeer::stop(int sig)
{
    if (pid_ > 0) {
        kill(pid_, sig);
        PeerResult r;
        peer_reap(pid_, &r);
        g_spawn_close_pid(pid_);
        pid_ = 0;
    }
    close_fd(&out_fd_);
}
