/*
 * Host OS layer: opening files, descriptor-set paths, byte-range locks,
 * memory protection, full writes and socket creation.
 */
#include "util/osdep.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <string>
#include <thread>

#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/fd-info.h"
#include "tests/support/host-os.h"
#include "tests/support/maps.h"
#include "tests/support/program-name.h"
#include "tests/support/python-peer.h"
#include "tests/support/temp-dir.h"
#include "util/error.h"
#include "util/host-os.h"
#include "util/oslib-posix.h"

namespace osdep_test {

namespace {

// A file that cannot be read gives "<missing>", which differs from the "" of an empty file, so a
// comparison shows which of the two happened.
std::string read_file(const std::string &path)
{
    char *text = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &text, &len, nullptr)) {
        return "<missing>";
    }
    // Built from the length, so that a NUL byte in the file does not cut the text short.
    std::string s(text, len);
    g_free(text);
    return s;
}

// A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
void write_file(const std::string &path, const std::string &data)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), data.data(), data.size(), nullptr));
}

// lstat() does not follow links, so a dangling link counts as existing too.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* ---- Opening ---- */

TEST(OsdepOpen, failures_name_action_path_and_errno)
{
    TempDir dir;
    struct Case {
        std::string path;
        bool create;
        std::string action;
        // The directory case gives EISDIR because a directory cannot be opened for writing.
        int err;
    } cases[] = {
        {dir.path("missing"), false, "open", ENOENT},
        {dir.path("no-dir/new"), true, "create", ENOENT},
        {dir.root(), false, "open", EISDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Error *err = nullptr;
        // Cleared so that the value checked below must come from this call.
        errno = 0;
        int fd = c.create ? yova_create(c.path.c_str(), O_RDWR, 0644, &err)
                          : yova_open(c.path.c_str(), O_RDWR, &err);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(take_error(err),
                  "Could not " + c.action + " '" + c.path + "': " + g_strerror(c.err));
    }
}

TEST(OsdepOpen, create_makes_file_with_mode)
{
    TempDir dir;
    std::string path = dir.path("new");
    // The process's umask would take bits away from 0640. It is put back directly after the call,
    // before an assertion can leave the test.
    mode_t old = umask(0);
    int fd = yova_create(path.c_str(), O_RDWR, 0640, &error_abort);
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    close(fd);
}

// Whether a file may be created is decided by which function is called, so O_CREAT in the flags is
// a caller's mistake that aborts instead of returning an error. The backslashes keep the
// parentheses literal in the pattern.
TEST(OsdepOpenDeathTest, open_and_create_refuse_o_creat)
{
    EXPECT_DEATH(yova_open("/dev/null", O_RDONLY | O_CREAT, nullptr), "!\\(flags & O_CREAT\\)");
    EXPECT_DEATH(yova_create("/dev/null", O_RDONLY | O_CREAT, 0600, nullptr),
                 "!\\(flags & O_CREAT\\)");
}

TEST(OsdepOpen, fdset_paths)
{
    struct Case {
        const char *path;
        // True if a decimal number from 0 to INT_MAX, and nothing else, follows the prefix:
        // 2147483647 still fits and 2147483648 does not.
        bool parses;
    } cases[] = {
        {"/dev/fdset/3", true},          {"/dev/fdset/0", true},
        {"/dev/fdset/2147483647", true}, {"/dev/fdset/", false},
        {"/dev/fdset/x1", false},        {"/dev/fdset/1x", false},
        {"/dev/fdset/-1", false},        {"/dev/fdset/2147483648", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Error *err = nullptr;
        errno = 0;
        EXPECT_EQ(yova_open(c.path, O_RDWR, &err), -1);
        if (c.parses) {
            /* Descriptor sets live in the monitor, which our programs do not have. */
            EXPECT_EQ(errno, ENOSYS);
            EXPECT_EQ(err, nullptr);
        } else {
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(take_error(err), std::string("Could not parse fdset ") + c.path);
        }
        error_free(err);
    }

    /* The create path goes the same way and never touches the file system. */
    Error *err = nullptr;
    EXPECT_EQ(yova_create("/dev/fdset/7", O_RDWR, 0600, &err), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(yova_unlink("/dev/fdset/7"), 0);
    // Unlinking succeeds for the whole prefix, even where the rest is not a number that an open
    // would accept.
    EXPECT_EQ(yova_unlink("/dev/fdset/junk"), 0);
}

TEST(OsdepOpen, unlink_removes_plain_files)
{
    TempDir dir;
    std::string path = dir.path("f");
    write_file(path, "x");
    EXPECT_EQ(yova_unlink(path.c_str()), 0);
    EXPECT_FALSE(exists(path));
    // The second call finds nothing and passes on the failure of a plain unlink.
    EXPECT_EQ(yova_unlink(path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

/* ---- O_DIRECT ---- */

TEST(OsdepOpen, direct_io_on_a_file_system_that_supports_it)
{
    TempDir dir;
    std::string path = dir.path("img");
    write_file(path, "old contents");

    /* Truncation asked for with O_DIRECT still happens, after the open. */
    int fd = yova_create(path.c_str(), O_RDWR | O_DIRECT | O_TRUNC, 0600, &error_abort);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fdinfo_flags(fd) & O_DIRECT);
    EXPECT_TRUE(fd_is_cloexec(fd));
    close(fd);
    EXPECT_EQ(read_file(path), "");

    /* O_CREAT without O_TRUNC keeps an existing file's data. */
    write_file(path, "keep");
    fd = yova_create(path.c_str(), O_RDWR | O_DIRECT, 0600, &error_abort);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(read_file(path), "keep");

    /* O_EXCL still refuses an existing file. */
    Error *err = nullptr;
    EXPECT_EQ(yova_create(path.c_str(), O_RDWR | O_DIRECT | O_EXCL, 0600, &err), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(take_error(err), "Could not create '" + path + "': " + g_strerror(EEXIST));

    /* A new file is created. */
    std::string fresh = dir.path("fresh");
    fd = yova_create(fresh.c_str(), O_RDWR | O_DIRECT | O_EXCL, 0600, &error_abort);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(exists(fresh));
}

/*
 * Stand-ins for a file system that refuses O_DIRECT with EINVAL. The harsh one
 * behaves as a plain open first (creating and truncating as the flags say) and
 * only then refuses, which is the worst a kernel may do; the clean one refuses
 * before doing anything.
 */
int refuse_direct_after_effects(const char *path, int flags, mode_t mode)
{
    // Opens without O_DIRECT work normally, so a caller that retries without the flag gets a true
    // answer.
    if (!(flags & O_DIRECT)) {
        return open(path, flags, mode);
    }
    int fd = open(path, flags & ~O_DIRECT, mode);
    if (fd < 0) {
        return fd;
    }
    // Only the descriptor goes away; what the open did stays. With O_CREAT | O_TRUNC the file now
    // exists and is empty although the caller sees a failure.
    close(fd);
    // Set after close(), which could change errno itself.
    errno = EINVAL;
    return -1;
}

int refuse_direct_cleanly(const char *path, int flags, mode_t mode)
{
    if (!(flags & O_DIRECT)) {
        return open(path, flags, mode);
    }
    errno = EINVAL;
    return -1;
}

TEST(OsdepOpen, direct_io_refused_leaves_no_file_created_or_truncated)
{
    // What lies at the path before the open: nothing, a file, or a symbolic link to a file.
    enum Before { NOTHING, FILE, LINK_TO_FILE };
    struct Case {
        const char *name;
        Before before;
        int flags;
    } cases[] = {
        {"create new", NOTHING, O_RDWR | O_CREAT},
        {"create new, excl", NOTHING, O_RDWR | O_CREAT | O_EXCL},
        {"create new, trunc", NOTHING, O_RDWR | O_CREAT | O_TRUNC},
        {"create existing, trunc", FILE, O_RDWR | O_CREAT | O_TRUNC},
        {"create existing", FILE, O_RDWR | O_CREAT},
        {"create through link, trunc", LINK_TO_FILE, O_RDWR | O_CREAT | O_TRUNC},
        {"open existing, trunc", FILE, O_RDWR | O_TRUNC},
        {"open existing", FILE, O_RDWR},
        {"open existing, write-only trunc", FILE, O_WRONLY | O_TRUNC},
    };
    for (auto fake : {refuse_direct_after_effects, refuse_direct_cleanly}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            TempDir dir;
            std::string path = dir.path("img");
            std::string target = dir.path("target");
            if (c.before == FILE) {
                write_file(path, "precious");
            } else if (c.before == LINK_TO_FILE) {
                write_file(target, "precious");
                ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            }
            ScopedHostOs seam;
            yova_host_os.open = fake;

            Error *err = nullptr;
            errno = 0;
            // Called directly because it takes O_CREAT in its flags together with a mode, which
            // yova_open() and yova_create() refuse.
            int fd = yova_open_internal(path.c_str(), c.flags | O_DIRECT, 0600, &err);
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, EINVAL);
            std::string action = (c.flags & O_CREAT) ? "create" : "open";
            EXPECT_EQ(take_error(err), "Could not " + action + " '" + path +
                                           "': filesystem does not support O_DIRECT");
            if (c.before == NOTHING) {
                EXPECT_FALSE(exists(path));
            } else {
                // Reading follows a link, so in the link case this checks the target's contents.
                EXPECT_EQ(read_file(path), "precious");
            }
        }
    }
}

TEST(OsdepOpen, direct_io_refused_and_plain_open_failing_reports_the_retry)
{
    TempDir dir;
    std::string path = dir.path("missing");
    ScopedHostOs seam;
    yova_host_os.open = refuse_direct_cleanly;

    Error *err = nullptr;
    EXPECT_EQ(yova_open(path.c_str(), O_RDWR | O_DIRECT, &err), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(take_error(err), "Could not open '" + path + "': " + g_strerror(ENOENT));
}

TEST(OsdepOpen, open_old_reports_missing_direct_io)
{
    TempDir dir;
    std::string path = dir.path("img");
    write_file(path, "data");
    ScopedHostOs seam;
    yova_host_os.open = refuse_direct_cleanly;
    // Fixes the name at the start of the message, so that the whole line can be compared.
    ScopedProgramName name("prog");

    CapturedOutput out(STDERR_FILENO);
    errno = 0;
    EXPECT_EQ(yova_open_old(path.c_str(), O_RDWR | O_DIRECT), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(out.take(), "prog: file system may not support O_DIRECT\n");

    /* With O_CREAT the mode argument is used. */
    yova_host_os = yova_host_os_default;
    std::string fresh = dir.path("fresh");
    mode_t old = umask(0);
    int fd = yova_open_old(fresh.c_str(), O_RDWR | O_CREAT, 0604);
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    EXPECT_TRUE(fd_is_cloexec(fd));
    close(fd);
}

/* ---- Duplicates ---- */

TEST(OsdepDup, duplicates_are_close_on_exec_and_take_flags)
{
    TempDir dir;
    std::string path = dir.path("f");
    write_file(path, "0123456789");
    int fd = yova_open(path.c_str(), O_RDWR, &error_abort);
    ASSERT_GE(fd, 0);
    // Takes the flag off the source, so that finding it on the duplicates shows the wrappers set
    // it themselves.
    yova_clear_cloexec(fd);

    int d = yova_dup(fd);
    ASSERT_GE(d, 0);
    EXPECT_TRUE(fd_is_cloexec(d));
    close(d);

    d = yova_dup_flags(fd, O_RDWR | O_APPEND | O_NONBLOCK);
    ASSERT_GE(d, 0);
    EXPECT_TRUE(fd_is_cloexec(d));
    // Duplicates share their status flags with the original, so fd now appends and does not block
    // either.
    EXPECT_EQ(fcntl(d, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
    close(d);
    EXPECT_EQ(read_file(path), "0123456789");

    /* O_TRUNC, and O_CREAT with O_EXCL, empty the file. */
    for (int flags : {O_RDWR | O_TRUNC, O_RDWR | O_CREAT | O_EXCL}) {
        // Only has to make the file non-empty. On Linux a pwrite() to an appending descriptor
        // ignores the offset and may leave 20 bytes instead of 10, which does not matter to the
        // size check below.
        ASSERT_EQ(pwrite(fd, "0123456789", 10, 0), 10);
        d = yova_dup_flags(fd, flags);
        ASSERT_GE(d, 0);
        close(d);
        struct stat st;
        // The size is read through the original descriptor, which refers to the same file as the
        // closed duplicate.
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 0);
    }
    close(fd);
}

TEST(OsdepDup, dup_flags_refuses_a_different_o_sync)
{
    TempDir dir;
    std::string path = dir.path("f");
    write_file(path, "x");
    int fd = yova_open(path.c_str(), O_RDWR, &error_abort);
    // dup() returns the lowest free number, so this records which one is free now. If the failing
    // call below kept its duplicate open, next would get a higher number.
    int probe = dup(0);
    close(probe);

    errno = 0;
    // Linux cannot change O_SYNC on an open file through fcntl(), so a request that differs from
    // the original cannot be met.
    EXPECT_EQ(yova_dup_flags(fd, O_RDWR | O_SYNC), -1);
    EXPECT_EQ(errno, EINVAL);
    /* The failed duplicate was closed: the next descriptor is free again. */
    int next = dup(0);
    EXPECT_EQ(next, probe);
    close(next);

    errno = 0;
    EXPECT_EQ(yova_dup_flags(-1, O_RDWR), -1);
    EXPECT_EQ(errno, EBADF);
    close(fd);
}

/* ---- Close-on-exec of every wrapper ---- */

int socket_without_cloexec(int domain, int type, int protocol)
{
    // Answers as a kernel that does not know the flag. The caller has to try again without it and
    // set close-on-exec in a separate step.
    if (type & SOCK_CLOEXEC) {
        errno = EINVAL;
        return -1;
    }
    return socket(domain, type, protocol);
}

// Here the fallback has two descriptors to mark, so the test looks at both ends.
int socketpair_without_cloexec(int domain, int type, int protocol, int sv[2])
{
    if (type & SOCK_CLOEXEC) {
        errno = EINVAL;
        return -1;
    }
    return socketpair(domain, type, protocol, sv);
}

// ENOSYS stands for a kernel without this call, which leaves the caller with plain accept().
int accept4_missing(int, struct sockaddr *, socklen_t *, int)
{
    errno = ENOSYS;
    return -1;
}

/* A listening Unix socket with one pending connection; accepts it. */
void check_accept_is_cloexec(const TempDir &dir)
{
    std::string path = dir.path("sock");
    int l = yova_socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(l, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Cuts the path to the size of sun_path and always ends it with a NUL, which strncpy() would
    // not promise.
    g_strlcpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path));
    ASSERT_EQ(bind(l, (struct sockaddr *)&addr, sizeof(addr)), 0);
    ASSERT_EQ(listen(l, 1), 0);
    int c = yova_socket(AF_UNIX, SOCK_STREAM, 0);
    // Completes before anyone accepts, because the connection waits in the listener's queue; that
    // lets one thread play both sides.
    ASSERT_EQ(connect(c, (struct sockaddr *)&addr, sizeof(addr)), 0);

    struct sockaddr_un peer = {};
    socklen_t len = sizeof(peer);
    int a = yova_accept(l, (struct sockaddr *)&peer, &len);
    ASSERT_GE(a, 0);
    EXPECT_TRUE(fd_is_cloexec(a));
    EXPECT_EQ(peer.sun_family, AF_UNIX);
    close(a);
    close(c);
    close(l);
    // Closing a Unix socket leaves its file behind. The next round uses the same path, and its
    // bind() would fail with EADDRINUSE.
    unlink(path.c_str());
}

TEST(OsdepCloexec, every_wrapper_returns_close_on_exec_descriptors)
{
    TempDir dir;
    std::string path = dir.path("f");
    int fd = yova_create(path.c_str(), O_RDWR, 0600, &error_abort);
    EXPECT_TRUE(fd_is_cloexec(fd));
    int o = yova_open(path.c_str(), O_RDONLY, &error_abort);
    EXPECT_TRUE(fd_is_cloexec(o));
    int d = yova_dup_flags(fd, O_RDWR);
    EXPECT_TRUE(fd_is_cloexec(d));
    close(d);
    close(o);
    close(fd);

    /* The kernel's own flag, and the fallback for kernels without it. */
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "fallback" : "kernel flag");
        ScopedHostOs seam;
        if (fallback) {
            yova_host_os.socket = socket_without_cloexec;
            yova_host_os.socketpair = socketpair_without_cloexec;
            yova_host_os.accept4 = accept4_missing;
        }
        int s = yova_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        EXPECT_TRUE(fd_is_cloexec(s));
        close(s);

        int sv[2];
        ASSERT_EQ(yova_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        EXPECT_TRUE(fd_is_cloexec(sv[0]));
        EXPECT_TRUE(fd_is_cloexec(sv[1]));
        close(sv[0]);
        close(sv[1]);

        check_accept_is_cloexec(dir);
    }
}

// These errors must survive the fallback. An unknown socket type gives EINVAL, the same answer
// that stands for a missing flag, so the retry has to fail too. AF_INET has no socket pairs, hence
// EOPNOTSUPP.
TEST(OsdepCloexec, creation_failures_return_minus_one)
{
    errno = 0;
    EXPECT_EQ(yova_socket(AF_UNIX, 12345, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    int sv[2];
    EXPECT_EQ(yova_socketpair(AF_INET, SOCK_STREAM, 0, sv), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(yova_accept(-1, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

/* ---- Locks ---- */

class OsdepLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.path("lockfile");
        write_file(path_, std::string(100, 'x'));
    }

    // Each call makes an open file description of its own. Open file description locks belong to
    // it, so two results of this function can conflict where a descriptor and its dup() would not.
    int open_rw() { return yova_open(path_.c_str(), O_RDWR, &error_abort); }

    TempDir dir_;
    std::string path_;
};

// The tests below depend on this: classic POSIX locks belong to the process, and two opens in one
// process would never conflict.
TEST_F(OsdepLock, kernel_has_ofd_locks)
{
    EXPECT_TRUE(yova_has_ofd_lock());
}

TEST_F(OsdepLock, two_opens_in_one_process_conflict)
{
    int a = open_rw();
    int b = open_rw();
    ASSERT_EQ(yova_lock_fd(a, 0, 10, true), 0);

    // The arguments are start and length: bytes 5 to 14 meet the locked bytes 0 to 9.
    EXPECT_EQ(yova_lock_fd_test(b, 5, 10, true), -EAGAIN);
    EXPECT_EQ(yova_lock_fd_test(b, 5, 10, false), -EAGAIN);
    // A length of 0 reaches to the end of the file, as with fcntl(), so it covers the locked
    // range.
    EXPECT_EQ(yova_lock_fd_test(b, 0, 0, false), -EAGAIN);
    // Byte 10 is the first one after the lock; ranges that only touch do not conflict.
    EXPECT_EQ(yova_lock_fd_test(b, 10, 10, true), 0);
    // One common byte is enough, and a shared lock does not get past an exclusive one.
    EXPECT_EQ(yova_lock_fd(b, 9, 1, false), -EAGAIN);
    /* The holder's own descriptor does not conflict with itself. */
    EXPECT_EQ(yova_lock_fd_test(a, 0, 10, true), 0);

    /* Shared locks coexist; an exclusive one does not join them. */
    ASSERT_EQ(yova_unlock_fd(a, 0, 10), 0);
    ASSERT_EQ(yova_lock_fd(a, 20, 1, false), 0);
    EXPECT_EQ(yova_lock_fd(b, 20, 1, false), 0);
    EXPECT_EQ(yova_lock_fd_test(b, 20, 1, true), -EAGAIN);
    EXPECT_EQ(yova_unlock_fd(a, 20, 1), 0);
    // Only b's own shared lock is left, and that does not stand in its way.
    EXPECT_EQ(yova_lock_fd_test(b, 20, 1, true), 0);

    close(a);
    close(b);
}

// The lock functions return the error as a negative number, so callers need not look at errno.
TEST_F(OsdepLock, failing_calls_return_negative_errno)
{
    EXPECT_EQ(yova_lock_fd_test(-1, 0, 1, true), -EBADF);
    EXPECT_EQ(yova_lock_fd(-1, 0, 1, true), -EBADF);
    EXPECT_EQ(yova_unlock_fd(-1, 0, 1), -EBADF);
    int fd = open_rw();
    EXPECT_EQ(yova_lock_fd(fd, -5, 1, true), -EINVAL);
    close(fd);
}

/* Holds (hold) or tries (try) a classic POSIX lock from another process. */
const char *const LOCK_PEER = R"(
import fcntl, os, sys
mode, path, start, length = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
fd = os.open(path, os.O_RDWR)
if mode == 'hold':
    fcntl.lockf(fd, fcntl.LOCK_EX, length, start)
    print('locked', flush=True)
else:
    try:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, length, start)
        print('free', flush=True)
    except OSError:
        print('busy', flush=True)
sys.stdin.read()
)";

TEST_F(OsdepLock, conflicts_with_a_lock_of_another_process)
{
    PythonPeer holder(LOCK_PEER, {"hold", path_, "10", "10"});
    // The line is printed after the lock is taken; testing before it arrives would race with the
    // other process.
    ASSERT_EQ(holder.read_line(), "locked");

    int fd = open_rw();
    // The other process holds bytes 10 to 19: byte 15 is inside, bytes 0 to 9 below are free, and
    // 19 to 23 overlap in byte 19 alone.
    EXPECT_EQ(yova_lock_fd_test(fd, 15, 1, false), -EAGAIN);
    EXPECT_EQ(yova_lock_fd_test(fd, 0, 10, true), 0);
    int ret = yova_lock_fd(fd, 19, 5, true);
    // POSIX allows either value for a lock held by someone else.
    EXPECT_TRUE(ret == -EAGAIN || ret == -EACCES) << ret;
    EXPECT_EQ(holder.finish(), 0);

    /* Gone with the process. */
    EXPECT_EQ(yova_lock_fd(fd, 19, 5, true), 0);

    /* And the other way round: the other process sees this one's lock. */
    PythonPeer busy(LOCK_PEER, {"try", path_, "20", "1"});
    // This process now holds bytes 19 to 23, so byte 20 is busy and byte 50 free.
    EXPECT_EQ(busy.read_line(), "busy");
    PythonPeer free_range(LOCK_PEER, {"try", path_, "50", "1"});
    EXPECT_EQ(free_range.read_line(), "free");
    close(fd);
}

// Fails only for the file the probe opens; other paths open as usual.
int no_dev_null(const char *path, int flags, mode_t mode)
{
    if (strcmp(path, "/dev/null") == 0) {
        errno = EACCES;
        return -1;
    }
    return open(path, flags, mode);
}

TEST(OsdepLockDeathTest, probe_without_dev_null_uses_classic_locks)
{
    /* The probe runs once per process, so it is watched in a fresh one. */
    EXPECT_EXIT(
        {
            yova_host_os.open = no_dev_null;
            bool ofd = yova_has_ofd_lock();
            yova_host_os = yova_host_os_default;
            /* Classic locks still work between separate processes. */
            int fd = open("/proc/self/exe", O_RDONLY);
            int ret = yova_lock_fd_test(fd, 0, 1, false);
            _exit(!ofd && ret == 0 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3),
        "Failed to open /dev/null for OFD lock probing: Permission denied\n");
}

/* ---- Memory protection ---- */

class OsdepMprotect : public ::testing::Test {
protected:
    void SetUp() override
    {
        page_ = yova_real_host_page_size();
        // Two pages, while the tests change only the first, so a protection has to apply to part
        // of a mapping.
        area_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
        ASSERT_NE(area_, MAP_FAILED);
    }
    void TearDown() override { munmap(area_, 2 * page_); }

    size_t page_;
    void *area_;
};

// Each case starts from the protection that the previous one left. The page thus goes from no
// access to full access and ends readable and writable; the final p in each string marks a private
// mapping.
TEST_F(OsdepMprotect, each_protection_is_applied)
{
    struct Case {
        int (*fn)(void *, size_t);
        const char *perms;
    } cases[] = {
        {yova_mprotect_ro, "r--p"},
        {yova_mprotect_none, "---p"},
        {yova_mprotect_rwx, "rwxp"},
        {yova_mprotect_rw, "rw-p"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.perms);
        EXPECT_EQ(c.fn(area_, page_), 0);
        EXPECT_EQ(maps_perms(area_), c.perms);
    }
}

TEST_F(OsdepMprotect, failure_is_reported)
{
    // mprotect() on addresses without a mapping fails with ENOMEM.
    munmap(area_, 2 * page_);
    ScopedProgramName name("prog");
    CapturedOutput out(STDERR_FILENO);
    EXPECT_EQ(yova_mprotect_rw(area_, page_), -1);
    EXPECT_EQ(out.take(), std::string("prog: yova_mprotect__osdep: mprotect failed: ") +
                              g_strerror(ENOMEM) + "\n");
    // TearDown() unmaps area_ in every case, so it needs a range that belongs to this test again.
    // No access is needed, as nothing touches it.
    area_ = mmap(nullptr, 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

using OsdepMprotectDeathTest = OsdepMprotect;

TEST_F(OsdepMprotectDeathTest, unaligned_address_or_size_stops)
{
    char *p = static_cast<char *>(area_);
    // Here only the address is off and below only the size, so each assertion is reached by
    // itself.
    EXPECT_DEATH(yova_mprotect_rw(p + 1, page_),
                 "!\\(\\(uintptr_t\\)addr & ~yova_real_host_page_mask\\(\\)\\)");
    EXPECT_DEATH(yova_mprotect_ro(p, page_ / 2),
                 "!\\(size & ~yova_real_host_page_mask\\(\\)\\)");
}

TEST(OsdepMadvise, missing_advice_fails_with_einval)
{
    size_t page = yova_real_host_page_size();
    void *p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // Gives the page a value other than zero, so that a discarded page can be told from an
    // untouched one.
    static_cast<char *>(p)[0] = 7;
    errno = 0;
    EXPECT_EQ(yova_madvise(p, page, YOVA_MADV_INVALID), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(static_cast<char *>(p)[0], 7);
    // For a private anonymous mapping Linux drops the page, and the next read gets a page of
    // zeros. The 0 below therefore shows that valid advice reaches the kernel.
    EXPECT_EQ(yova_madvise(p, page, MADV_DONTNEED), 0);
    EXPECT_EQ(static_cast<char *>(p)[0], 0);
    munmap(p, page);
}

/* ---- Full writes ---- */

class IgnoreSigpipe {
public:
    // A write to a pipe or socket whose reader is gone raises SIGPIPE, which ends the process by
    // default. While it is ignored the write fails with EPIPE, which the tests can check.
    IgnoreSigpipe()
    {
        struct sigaction ign = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old_);
    }
    // Puts the former action back, so that later tests see the signal as before.
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &old_, nullptr); }

private:
    struct sigaction old_;
};

// The result is the number of bytes written, not -1, even after an error; a caller learns of the
// failure from a short count together with errno.
TEST(OsdepWriteFull, stops_at_an_error_with_the_count_written)
{
    IgnoreSigpipe ign;
    std::string data(10000, 'a');

    /* A reader that went away: nothing written, errno EPIPE. */
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    errno = 0;
    EXPECT_EQ(yova_write_full(p[1], data.data(), data.size()), 0);
    EXPECT_EQ(errno, EPIPE);
    close(p[1]);

    /* A full non-blocking pipe: the bytes that fitted, errno EAGAIN. */
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    // Returns the capacity really set, which may be more than was asked for. With a capacity of
    // 4096, that many of the 10000 bytes fit before the pipe is full.
    int cap = fcntl(p[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(cap, 0);
    errno = 0;
    EXPECT_EQ(yova_write_full(p[1], data.data(), data.size()), cap);
    EXPECT_EQ(errno, EAGAIN);

    /* Nothing to write: 0 at once. */
    EXPECT_EQ(yova_write_full(-1, data.data(), 0), 0);
    close(p[0]);
    close(p[1]);
}

TEST(OsdepWriteFull, writes_everything_through_short_writes)
{
    int sv[2];
    ASSERT_EQ(yova_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    // A small send buffer cannot hold the whole megabyte, so the sender has to wait for the reader
    // and go on several times.
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::string data(1 << 20, 'b');
    for (int i = 0; i < (int)data.size(); i++) {
        // The values repeat only every 256 bytes, because 7 and 256 have no common factor, so
        // shifted data does not compare equal.
        data[i] = (char)(i * 7);
    }

    /* A reader thread drains the other end while the sender blocks. */
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        // Ends when read() returns 0, that is, once the sender has shut down its side.
        while ((n = read(sv[1], buf, sizeof(buf))) > 0) {
            got.append(buf, n);
        }
    });

    EXPECT_EQ(yova_send_full(sv[0], data.data(), data.size()), (ssize_t)data.size());
    // Gives the reader its end of file; without it the join below would wait for ever.
    shutdown(sv[0], SHUT_WR);
    // The reader thread writes to got, so the comparison has to wait until it has finished.
    reader.join();
    // Compared outside EXPECT_EQ, which would print both megabytes on a mismatch.
    EXPECT_TRUE(got == data);

    IgnoreSigpipe ign;
    // With the peer closed the send fails with EPIPE and, as with yova_write_full(), the result is
    // the count 0.
    close(sv[1]);
    errno = 0;
    EXPECT_EQ(yova_send_full(sv[0], "x", 1), 0);
    EXPECT_EQ(errno, EPIPE);
    close(sv[0]);
}

/* ---- Versions ---- */

TEST(OsdepVersion, hardware_version_defaults_and_is_kept)
{
    // Holds only as long as nothing in the process has set another version before.
    EXPECT_STREQ(yova_hw_version(), "2.5+");
    static const char version[] = "9.1";
    yova_set_hw_version(version);
    // Compares pointers, not text: the setter keeps the caller's string without copying it. The
    // string must therefore outlive its use, which is why version is static.
    EXPECT_EQ(yova_hw_version(), version);
    // The version is process-wide, so the default text is put back for later tests.
    yova_set_hw_version("2.5+");
    EXPECT_TRUE(yova_has_direct_io());
}

} // namespace

} // namespace osdep_test
