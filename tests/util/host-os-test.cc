/*
 * The clock seam of the host table: every reader of the host's time follows
 * a clock the test sets (the event loop's clocks, the virtual clock's
 * placeholder, the timestamps of error reports, the debug log and
 * machine-protocol events), and the time of day becomes the calendar time
 * that timestamps print.
 *
 * The file, mapping and device calls of the table reach the real system by
 * default (a sparse file on the temporary directory's file system); sysfs
 * paths follow the table's root; the program runner runs only programs from
 * the trusted directories, with argv as given and no shell; pauses go
 * through the seam's sleep and resume after a signal; and ScopedHostOs
 * puts back every kind of slot.
 */
#include "util/host-os.h"

#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

#include "util/emulator.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/host-os.h"
#include "tests/support/program-name.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-clock.h"
#include "util/async/timer.h"
#include "util/error-report.h"
#include "util/host-os-messages.h"
#include "util/log.h"
#include "yapi/ymp-dispatch.h"
#include "yobject/ydict.h"

namespace host_os_test {

namespace {

/* 14 March 2024, 12:00:05.250 UTC. */
constexpr int64_t MARCH_14_NS = 1710417605250LL * 1000000;
// Far from the wall time above, so a reader that takes the wrong one of the two clocks gives a
// value that can't match.
constexpr int64_t MONOTONIC_NS = 5000 * NANOSECONDS_PER_SECOND;

TEST(HostClock, clock_readers_follow_the_test_clock)
{
    // The readers fall into two groups, those that follow the monotonic clock and those that
    // follow the time of day. The lambdas capture nothing, so they convert to the plain function
    // pointer the table holds.
    const struct {
        const char *reader;
        int64_t (*read)(void);
        int64_t at_start; /* and each moves with the clock */
    } cases[] = {
        {"get_clock", get_clock, MONOTONIC_NS},
        {"realtime clock", [] { return yova_clock_get_ns(YOVA_CLOCK_REALTIME); }, MONOTONIC_NS},
        {"get_clock_realtime", get_clock_realtime, MARCH_14_NS},
        {"host clock", [] { return yova_clock_get_ns(YOVA_CLOCK_HOST); }, MARCH_14_NS},
        {"virtual clock", cpu_get_clock, MARCH_14_NS},
    };
    TestHostClock clock(MARCH_14_NS, MONOTONIC_NS);
    for (const auto &c : cases) {
        EXPECT_EQ(c.read(), c.at_start) << c.reader;
    }
    // One call moves both clocks by the same amount, so the same offset is expected from both
    // groups.
    clock.advance(3 * NANOSECONDS_PER_SECOND);
    for (const auto &c : cases) {
        EXPECT_EQ(c.read(), c.at_start + 3 * NANOSECONDS_PER_SECOND) << c.reader;
    }
}

TEST(HostClock, host_clocks_come_back_with_the_test_clock_gone)
{
    {
        // The inner scope ends the test clock's life before the real clocks are read below.
        TestHostClock clock(0, 0);
        EXPECT_EQ(get_clock_realtime(), 0);
    }
    // GLib gives microseconds, so the product is rounded down to a whole microsecond and can't be
    // later than a reading taken after it. The minute of slack above leaves room for a slow
    // machine. A clock still stuck at 0 would fail the lower bound.
    int64_t before = g_get_real_time() * 1000;
    int64_t now = get_clock_realtime();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 60 * NANOSECONDS_PER_SECOND);
    EXPECT_GT(get_clock(), 0);
}

/* The form g_date_time_format_iso8601 gives, as every timestamp prints it. */
std::string now_utc_text(void)
{
    // The date and the text made from it are separate allocations, and both are released here once
    // the text is copied.
    GDateTime *now = yova_host_now_utc();
    char *text = g_date_time_format_iso8601(now);
    std::string s = text;
    g_free(text);
    g_date_time_unref(now);
    return s;
}

TEST(HostClock, time_of_day_as_calendar_time)
{
    // Rounding must go down, not towards zero: -1500000000 ns is second -2 plus 500000
    // microseconds, which prints as 23:59:58.5. Cutting towards zero would give second -1 and a
    // negative fraction.
    const struct {
        int64_t realtime_ns;
        const char *text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {MARCH_14_NS, "2024-03-14T12:00:05.250000Z"},
        /* Below a microsecond is below what the time of day carries. */
        {MARCH_14_NS + 999, "2024-03-14T12:00:05.250000Z"},
        /* Before the epoch the second is the one below, not the one above. */
        {-1000, "1969-12-31T23:59:59.999999Z"},
        {-1500000000LL, "1969-12-31T23:59:58.500000Z"},
    };
    TestHostClock clock;
    for (const auto &c : cases) {
        clock.set_realtime(c.realtime_ns);
        EXPECT_EQ(now_utc_text(), c.text) << c.realtime_ns;
    }
}

// Timestamps are switched by a global flag, so TearDown turns it off again for the tests that
// follow. The clock and program name are members, set before SetUp runs and kept until after
// TearDown.
class HostClockTimestamps : public testing::Test {
protected:
    void SetUp() override { message_with_timestamp = true; }
    void TearDown() override { message_with_timestamp = false; }

    TestHostClock clock_{MARCH_14_NS};
    ScopedProgramName prgname_{"p"};
};

TEST_F(HostClockTimestamps, error_reports_and_the_debug_log_print_the_host_time)
{
    // The clock stands still, so both lines carry the same time. The warning adds the program name
    // and its severity, while the log line has just the timestamp in front.
    ASSERT_TRUE(yova_set_log(0));
    CapturedOutput err(STDERR_FILENO);
    warn_report("x");
    yova_log("y\n");
    EXPECT_EQ(err.take(), "2024-03-14T12:00:05.250000Z p: warning: x\n"
                          "2024-03-14T12:00:05.250000Z y\n");
}

TEST_F(HostClockTimestamps, machine_protocol_events_carry_the_host_time)
{
    YDict *event = ymp_event_build_dict("X");
    YDict *timestamp = ydict_get_ydict(event, "timestamp");
    // The time is split into whole seconds and the rest: 1710417605.250 s becomes 1710417605 and
    // 250000 microseconds.
    EXPECT_EQ(ydict_get_int(timestamp, "seconds"), 1710417605);
    EXPECT_EQ(ydict_get_int(timestamp, "microseconds"), 250000);
    yobject_unref(event);
}

/* ---- Descriptor, mapping and device calls: the defaults reach the system ---- */

constexpr off_t KIB64 = 64 * 1024;
constexpr off_t MIB = 1024 * 1024;

/* A file laid out as data [0, 64K), hole, data [1M, 1M + 64K), trailing hole to 2M. */
class HostFileCalls : public testing::Test {
protected:
    void SetUp() override
    {
        // The file is built through the table's own calls. Writing at 1M leaves the range after
        // the first 64K unwritten, and ftruncate then extends the file to 2M without writing data,
        // which gives the two holes. An assertion that fails here keeps the test body from
        // running.
        fd_ = yova_host_os.open(dir_.path("image").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd_, 0) << strerror(errno);
        std::string a(KIB64, 'a'), b(KIB64, 'b');
        ASSERT_EQ(yova_host_os.pwrite(fd_, a.data(), a.size(), 0), KIB64);
        ASSERT_EQ(yova_host_os.pwrite(fd_, b.data(), b.size(), MIB), KIB64);
        ASSERT_EQ(yova_host_os.ftruncate(fd_, 2 * MIB), 0);
    }
    void TearDown() override { close(fd_); }

    // Uses EXPECT because the ASSERT macros return without a value and can't be used in a function
    // that returns one. After a failure the caller gets the zeroed struct.
    struct stat stat_of() const
    {
        struct stat st = {};
        EXPECT_EQ(yova_host_os.fstat(fd_, &st), 0) << strerror(errno);
        return st;
    }

    std::string read_at(off_t offset, size_t len) const
    {
        // The filler makes bytes that a short read left untouched stand out from both file data
        // and the zeros of a hole.
        std::string buf(len, '?');
        EXPECT_EQ(yova_host_os.pread(fd_, buf.data(), len, offset), (ssize_t)len);
        return buf;
    }

    TempDir dir_;
    int fd_ = -1;
};

TEST_F(HostFileCalls, holes_show_through_lseek_and_fallocate_punches_them)
{
    EXPECT_EQ(stat_of().st_size, 2 * MIB);
    // A seek that already stands on what it looks for returns its own offset, as from 0 to data.
    // Otherwise it moves to the next boundary: from 64K, inside the hole, the next data is at 1M.
    // Past the last data there is nothing to find.
    const struct {
        off_t from;
        int whence;
        off_t to; /* -1: fails with ENXIO (trailing hole) */
    } cases[] = {
        {0, SEEK_DATA, 0},
        {0, SEEK_HOLE, KIB64},
        {KIB64, SEEK_DATA, MIB},
        {MIB + 4096, SEEK_HOLE, MIB + KIB64},
        {MIB + KIB64, SEEK_DATA, -1},
    };
    for (const auto &c : cases) {
        // A successful call need not reset errno, so a value left by an earlier case could
        // otherwise pass for this one's.
        errno = 0;
        EXPECT_EQ(yova_host_os.lseek(fd_, c.from, c.whence), c.to) << c.from << " " << c.whence;
        if (c.to < 0) {
            EXPECT_EQ(errno, ENXIO);
        }
    }

    // The drop in allocated blocks shows that space was really given back, which zeros alone would
    // not. Punching a hole requires the keep-size flag as well, so the file stays at 2M.
    blkcnt_t before = stat_of().st_blocks;
    ASSERT_EQ(yova_host_os.fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, KIB64),
              0)
        << strerror(errno);
    EXPECT_LT(stat_of().st_blocks, before);
    EXPECT_EQ(stat_of().st_size, 2 * MIB);
    EXPECT_EQ(read_at(0, KIB64), std::string(KIB64, '\0'));
    // With the first run gone, the search from 0 now passes over everything up to 1M.
    EXPECT_EQ(yova_host_os.lseek(fd_, 0, SEEK_DATA), MIB);
}

TEST_F(HostFileCalls, vectored_transfers_gather_and_scatter)
{
    char head[3] = {'x', 'y', 'z'}, tail[5] = {'1', '2', '3', '4', '5'};
    struct iovec out[] = {{head, sizeof(head)}, {tail, sizeof(tail)}};
    ASSERT_EQ(yova_host_os.pwritev(fd_, out, 2, 100), 8);
    // The 3 and 5 bytes land back to back at 100 to 107. Reading 12 bytes from 98 also takes in
    // two on each side, which must still be the old data.
    EXPECT_EQ(read_at(98, 12), "aaxyz12345aa");

    char first[4], second[6];
    struct iovec in[] = {{first, sizeof(first)}, {second, sizeof(second)}};
    // Starts 5 bytes before the data at 1M, so the 10 bytes are 5 zeros and 5 b's. The first
    // buffer takes 4 of the zeros, and the second takes the last zero and the b's.
    ASSERT_EQ(yova_host_os.preadv(fd_, in, 2, MIB - 5), 10);
    EXPECT_EQ(std::string(first, 4), std::string(4, '\0'));
    // The length is given because the literal starts with a NUL, which would otherwise end the
    // string at once.
    EXPECT_EQ(std::string(second, 6), std::string("\0bbbbb", 6));
}

TEST_F(HostFileCalls, size_changes_and_syncs)
{
    // Grows the file from 2M to 4M and also allocates the holes inside it. The result is an error
    // number, so 0 is success.
    ASSERT_EQ(yova_host_os.posix_fallocate(fd_, 0, 4 * MIB), 0);
    struct stat st = stat_of();
    EXPECT_EQ(st.st_size, 4 * MIB);
    // st_blocks counts units of 512 bytes whatever the file system's block size, so 4M needs at
    // least 8192 of them.
    EXPECT_GE(st.st_blocks * 512, 4 * MIB);
    /* Preallocation keeps what was written. */
    EXPECT_EQ(read_at(MIB, 4), "bbbb");

    ASSERT_EQ(yova_host_os.ftruncate(fd_, 4096), 0);
    EXPECT_EQ(stat_of().st_size, 4096);
    EXPECT_EQ(yova_host_os.fdatasync(fd_), 0);
    EXPECT_EQ(yova_host_os.fsync(fd_), 0);
    EXPECT_EQ(yova_host_os.posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED), 0);
    /* The two return conventions: an error number, and -1 with errno. */
    EXPECT_EQ(yova_host_os.posix_fadvise(fd_, 0, 0, 12345), EINVAL);
    errno = 0;
    EXPECT_EQ(yova_host_os.ftruncate(fd_, -1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(HostFileCalls, copy_file_range_copies_between_descriptors)
{
    int dst = yova_host_os.open(dir_.path("copy").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(dst, 0);
    // Both offsets are passed by pointer and move on by the 6 bytes copied: MIB - 2 becomes MIB +
    // 4, and 10 becomes 16. The range straddles the end of the hole, so two zeros come before the
    // four b's.
    loff_t in = MIB - 2, out = 10;
    ASSERT_EQ(yova_host_os.copy_file_range(fd_, &in, dst, &out, 6, 0), 6) << strerror(errno);
    EXPECT_EQ(in, MIB + 4);
    EXPECT_EQ(out, 16);
    char buf[6];
    ASSERT_EQ(yova_host_os.pread(dst, buf, sizeof(buf), 10), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("\0\0bbbb", 6));
    close(dst);
}

TEST_F(HostFileCalls, a_mapped_page_that_was_read_is_resident)
{
    size_t page = getpagesize();
    void *map = yova_host_os.mmap(NULL, 2 * page, PROT_READ, MAP_PRIVATE, fd_, 0);
    ASSERT_NE(map, MAP_FAILED) << strerror(errno);
    // The volatile access forces a real read, which brings the page into memory before mincore
    // asks about it.
    volatile char first = *(volatile char *)map;
    EXPECT_EQ(first, 'a');
    unsigned char vec[2] = {0, 0};
    ASSERT_EQ(yova_host_os.mincore(map, 2 * page, vec), 0) << strerror(errno);
    // Just the lowest bit of each entry has a defined meaning. The second page is not checked,
    // because the kernel may or may not have read it ahead.
    EXPECT_EQ(vec[0] & 1, 1);
    EXPECT_EQ(yova_host_os.munmap(map, 2 * page), 0);
}

TEST_F(HostFileCalls, fstatfs_and_ioctl_reach_the_kernel)
{
    // The same file system is asked about in two ways, by descriptor through the table and by path
    // straight from the system, so the test needs no fixed type and works wherever the temporary
    // directory lives.
    struct statfs by_fd = {}, by_path = {};
    ASSERT_EQ(yova_host_os.fstatfs(fd_, &by_fd), 0);
    ASSERT_EQ(statfs(dir_.root().c_str(), &by_path), 0);
    EXPECT_EQ(by_fd.f_type, by_path.f_type);
    EXPECT_EQ(by_fd.f_fsid.__val[0], by_path.f_fsid.__val[0]);

    /* A request with a result pointer, on a pipe with five bytes queued. */
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ASSERT_EQ(write(pipefd[1], "hello", 5), 5);
    int queued = 0;
    EXPECT_EQ(yova_host_os.ioctl(pipefd[0], FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 5);
    close(pipefd[0]);
    close(pipefd[1]);

    /* A block-device request on a regular file keeps the kernel's errno. */
    int sector = 0;
    errno = 0;
    EXPECT_EQ(yova_host_os.ioctl(fd_, BLKSSZGET, &sector), -1);
    EXPECT_EQ(errno, ENOTTY);
}

/* ---- Sysfs root ---- */

std::string read_file(const std::string &path)
{
    // The returned string is a copy made before the automatic free runs.
    g_autofree char *text = NULL;
    if (!g_file_get_contents(path.c_str(), &text, NULL, NULL)) {
        return "(unreadable)";
    }
    return text;
}

TEST(HostSysfs, attribute_paths_follow_the_root)
{
    // Built while the table still has its default root, so the path starts at /sys.
    g_autofree char *real = yova_host_sysfs_path("dev/block/%u:%u/queue/%s", 7, 0, "zoned");
    EXPECT_STREQ(real, "/sys/dev/block/7:0/queue/zoned");

    TempDir fake;
    ASSERT_EQ(g_mkdir_with_parents(fake.path("dev/block/259:3/queue").c_str(), 0755), 0);
    ASSERT_TRUE(g_file_set_contents(fake.path("dev/block/259:3/queue/zoned").c_str(),
                                    "host-managed\n", -1, NULL));
    // Declared after the temporary directory and so destroyed before it: the table is put back
    // while the root string it borrows still exists.
    ScopedHostOs host;
    yova_host_os.sysfs_root = fake.root().c_str();
    g_autofree char *path = yova_host_sysfs_path("dev/block/%u:%u/queue/%s", 259, 3, "zoned");
    EXPECT_EQ(std::string(path), fake.path("dev/block/259:3/queue/zoned"));
    EXPECT_EQ(read_file(path), "host-managed\n");
}

/* ---- Program runner ---- */

std::string message(const char *format, ...) G_GNUC_PRINTF(1, 2);
// Builds the expected text from the same format strings the program uses, so a change of wording
// there needs no change here.
std::string message(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    g_autofree char *text = g_strdup_vprintf(format, ap);
    va_end(ap);
    return text;
}

// Each test places scripts in up to three temporary directories and chooses which of them are
// trusted. A script or an expanded argument that touches the marker file leaves proof that it ran,
// which ran() looks for.
class HostRunProgram : public testing::Test {
protected:
    /* An executable script called name in dir (mode 0755 unless given). */
    static void install(const TempDir &dir, const char *name, const std::string &body,
                        int mode = 0755)
    {
        std::string path = dir.path(name);
        std::string text = "#!/bin/sh\n" + body;
        ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, NULL));
        // The mode is set in a separate step because g_file_set_contents creates a file without
        // execute permission, and chmod is not subject to the umask.
        ASSERT_EQ(g_chmod(path.c_str(), mode), 0);
    }

    // The table borrows the array inside dirs_, and the array borrows the directories' strings, so
    // neither may change while programs run. The order given is the search order, and a null
    // pointer ends the list.
    void trust(std::initializer_list<const TempDir *> dirs)
    {
        dirs_.clear();
        for (const TempDir *d : dirs) {
            dirs_.push_back(d->root().c_str());
        }
        dirs_.push_back(NULL);
        yova_host_os.trusted_dirs = dirs_.data();
    }

    /* The wait status, or -1 with the error in err_. */
    int run(std::vector<const char *> argv, char **err_out = NULL)
    {
        // argv is taken by value so that the terminating null can be added here, and callers list
        // just the words.
        argv.push_back(NULL);
        return yova_host_os.run_program(argv.data(), err_out, &err_);
    }

    bool ran() const { return g_file_test(marker_.c_str(), G_FILE_TEST_EXISTS); }

    ScopedHostOs host_;
    TempDir trusted_, other_, scratch_;
    // Initialised from scratch_, so it must stay declared after it.
    std::string marker_ = scratch_.path("ran");
    std::vector<const char *> dirs_;
    Error *err_ = NULL;
};

TEST_F(HostRunProgram, runs_from_a_trusted_directory_with_argv_as_given)
{
    // Each argument is printed in its own brackets, so one that was split, joined or dropped would
    // show. The extra line on standard output must not turn up in the captured text.
    install(trusted_, "tool",
            "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >&2; done\necho on-stdout\n");
    trust({&trusted_});
    g_autofree char *err_out = NULL;
    // A shell that expanded this would create the marker file. Passed on literally, it comes back
    // unchanged in the output.
    std::string odd = "$(touch " + marker_ + ")";
    int status = run({"tool", "-f", "a b", odd.c_str(), "1073741824B"}, &err_out);
    ASSERT_EQ(status, 0) << take_error(err_);
    /* Standard output is discarded; no shell saw the arguments. */
    EXPECT_EQ(std::string(err_out), "[-f]\n[a b]\n[" + odd + "]\n[1073741824B]\n");
    EXPECT_FALSE(ran());
    EXPECT_TRUE(yova_host_wait_status_check(status, &err_));
}

TEST_F(HostRunProgram, the_program_starts_with_no_signal_blocked)
{
    /* As on a worker thread, which blocks all but the fault signals. */
    sigset_t all, old;
    // A signal mask is inherited across fork and exec, so the program would start with these
    // signals blocked unless the runner clears them for it.
    sigfillset(&all);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &all, &old), 0);
    /* Not a shell script: the shell clears the mask itself when it starts. */
    ASSERT_EQ(symlink("/usr/bin/sed", trusted_.path("tool").c_str()), 0);
    trust({&trusted_});
    g_autofree char *err_out = NULL;
    // sed prints the line from its own status file, so it reports the mask it was started with. It
    // writes to standard error because that is the stream the runner captures.
    int status = run({"tool", "-n", "/SigBlk/w /dev/stderr", "/proc/self/status"}, &err_out);
    // Put back before the next assertion, which could leave the test early with the thread's
    // signals still blocked.
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    ASSERT_EQ(status, 0) << take_error(err_);
    EXPECT_EQ(std::string(err_out), "SigBlk:\t0000000000000000\n");
}

TEST_F(HostRunProgram, wait_statuses_become_errors)
{
    install(trusted_, "fails", "echo 'no such volume' >&2\nexit 3\n");
    install(trusted_, "killed", "kill -TERM $$\n");
    trust({&trusted_});
    g_autofree char *err_out = NULL;
    // What comes back is a raw wait status, not the exit code: exit 3 is 768 on Linux, and
    // WEXITSTATUS turns it back into 3. The run itself counts as successful, and it is
    // yova_host_wait_status_check that makes an error of it.
    int status = run({"fails"}, &err_out);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(std::string(err_out), "no such volume\n");
    EXPECT_FALSE(yova_host_wait_status_check(status, &err_));
    EXPECT_EQ(take_error(err_), message(HOST_OS_MSG_PROGRAM_EXIT, 3));

    // The script signals its own shell, so the status holds a signal number instead of an exit
    // code. No output pointer is passed this time, which the runner accepts.
    status = run({"killed"});
    EXPECT_FALSE(yova_host_wait_status_check(status, &err_));
    EXPECT_EQ(take_error(err_), message(HOST_OS_MSG_PROGRAM_SIGNAL, SIGTERM));
}

TEST_F(HostRunProgram, the_first_trusted_directory_with_an_executable_wins)
{
    /* Not executable: skipped, as is a directory of the name. */
    install(trusted_, "tool", "touch " + marker_ + ".first\n", 0644);
    // A directory with mode 0755 has its execute bits set, so a check of permission alone would
    // accept it. The search must also look at the file type.
    ASSERT_EQ(g_mkdir(other_.path("tool").c_str(), 0755), 0);
    install(scratch_, "tool", "touch " + marker_ + "\n");
    trust({&trusted_, &other_, &scratch_});
    EXPECT_EQ(run({"tool"}), 0) << take_error(err_);
    // The marker proves that the third directory's script ran, and the missing ".first" file that
    // the non-executable one did not.
    EXPECT_TRUE(ran());
    EXPECT_FALSE(g_file_test((marker_ + ".first").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(HostRunProgram, programs_outside_the_trusted_directories_never_run)
{
    install(other_, "tool", "touch " + marker_ + "\n");
    install(other_, "true", "touch " + marker_ + "\n");
    const char *path = g_getenv("PATH");
    // Copied before the change, because setting the variable can invalidate the pointer g_getenv
    // returned.
    std::string saved = path ? path : "";
    // The untrusted directory goes first, so a lookup through PATH would find its "tool" and its
    // "true" before the system's own.
    g_setenv("PATH", (other_.root() + ":" + saved).c_str(), TRUE);

    std::string absolute = other_.path("tool");
    // Two kinds of refusal: a bare name that no trusted directory holds, and a name that is not
    // bare, being empty or containing a slash. The absolute path is refused although an executable
    // file is there.
    const struct {
        const char *name;
        std::string error;
    } refused[] = {
        {"tool", message(HOST_OS_MSG_PROGRAM_NOT_TRUSTED, "tool")},
        {"", message(HOST_OS_MSG_PROGRAM_NOT_BARE, "")},
        {"../tool", message(HOST_OS_MSG_PROGRAM_NOT_BARE, "../tool")},
        {absolute.c_str(), message(HOST_OS_MSG_PROGRAM_NOT_BARE, absolute.c_str())},
    };
    trust({&trusted_});
    for (const auto &c : refused) {
        // -1 says that no program was started, so there is no wait status to decode.
        EXPECT_EQ(run({c.name}), -1) << c.name;
        EXPECT_EQ(take_error(err_), c.error);
    }

    /* The system's own directories: /usr/bin/true runs, not the one on PATH. */
    yova_host_os.trusted_dirs = yova_host_os_default.trusted_dirs;
    EXPECT_EQ(run({"true"}), 0) << take_error(err_);
    // The environment belongs to the whole process, so PATH is put back for later tests.
    g_setenv("PATH", saved.c_str(), TRUE);
    EXPECT_FALSE(ran());
}

TEST_F(HostRunProgram, a_program_that_cannot_start_reports_why)
{
    /* Executable, but the kernel cannot start it: its interpreter is missing. */
    std::string path = trusted_.path("tool");
    // The file passes the search for an executable, so the failure comes from the later step of
    // starting it and must still reach the caller as an error.
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "#!/nonexistent/interpreter\n", -1, NULL));
    ASSERT_EQ(g_chmod(path.c_str(), 0755), 0);
    trust({&trusted_});
    EXPECT_EQ(run({"tool"}), -1);
    std::string error = take_error(err_);
    // With an empty reason the message is just its fixed beginning. The test compares that part
    // and then requires something to follow, without depending on the system's wording.
    std::string prefix = message(HOST_OS_MSG_PROGRAM_START, "tool", "");
    EXPECT_EQ(error.substr(0, prefix.size()), prefix);
    EXPECT_GT(error.size(), prefix.size());
}

/* ---- Pauses ---- */

/* A nanosleep that is interrupted once halfway through, then sleeps nothing. */
std::vector<std::pair<int64_t, int64_t>> sleep_requests;

// The slot takes a plain function pointer, so the stub can't capture anything and keeps its
// requests in a global.
int interrupted_nanosleep(const struct timespec *req, struct timespec *rem)
{
    sleep_requests.push_back({req->tv_sec, req->tv_nsec});
    // The first request is cut short with half of each field reported as left: 3 s and 500 ns
    // become 1 s and 250 ns, since 3 / 2 is 1 in whole numbers.
    if (sleep_requests.size() == 1) {
        *rem = {.tv_sec = req->tv_sec / 2, .tv_nsec = req->tv_nsec / 2};
        errno = EINTR;
        return -1;
    }
    return 0;
}

TEST(HostSleep, pauses_go_through_the_seam_and_resume_after_a_signal)
{
    ScopedHostOs host;
    yova_host_os.nanosleep = interrupted_nanosleep;
    // The stub picks the call to interrupt by the length of this list, so leftovers from an
    // earlier run would keep it from interrupting.
    sleep_requests.clear();

    yova_host_sleep_ns(3 * 1000000000LL + 500);
    // The second request must be the remainder the stub reported. Starting again with the full
    // time would show {3, 500} twice.
    EXPECT_EQ(sleep_requests, (std::vector<std::pair<int64_t, int64_t>>{{3, 500}, {1, 250}}));
}

TEST(HostSleep, the_default_is_the_kernel_sleep)
{
    EXPECT_EQ(yova_host_os_default.nanosleep, &nanosleep);
    int64_t start = yova_host_monotonic_ns();
    yova_host_sleep_ns(2000000);
    // Only a lower bound is checked: a sleep may run longer than asked on a busy machine, but not
    // shorter.
    EXPECT_GE(yova_host_monotonic_ns() - start, 2000000);
}

/* ---- The fixture that puts the table back ---- */

int refuse_ioctl(int, unsigned long, void *)
{
    errno = ENOTTY;
    return -1;
}

TEST(ScopedHostOs, every_kind_of_slot_is_put_back)
{
    // An empty list of directories, holding nothing but its terminator. It lives outside the scope
    // below, so the table never points at a dead array.
    static const char *const none[] = {NULL};
    {
        // The three changes cover a function pointer, a string and an array, and the end of the
        // scope must undo them together.
        ScopedHostOs host;
        yova_host_os.ioctl = refuse_ioctl;
        yova_host_os.sysfs_root = "/nowhere";
        yova_host_os.trusted_dirs = none;
    }
    EXPECT_EQ(yova_host_os.ioctl, yova_host_os_default.ioctl);
    // This compares pointers, not text: the slot must hold the default string itself again.
    EXPECT_EQ(yova_host_os.sysfs_root, yova_host_os_default.sysfs_root);
    EXPECT_EQ(yova_host_os.trusted_dirs, yova_host_os_default.trusted_dirs);
}

} // namespace

} // namespace host_os_test
