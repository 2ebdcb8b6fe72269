/*
 * The debug log: items, the log file and its templates, per-thread files and
 * the address filter.
 *
 * The log is process-wide. Tests that switch per-thread mode on (which lasts
 * for the process) run in a child process; the others end with the log back
 * on standard error and no stored file name.
 */
#include "util/log.h"

#include <dirent.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/temp-dir.h"
#include "trace/control.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"
#include "util/oslib-posix.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/trace.h"

namespace log_test {

// An unreadable file yields a marker text instead of an error, so a caller's comparison fails with
// a readable message. The content is taken up to its first NUL byte.
static std::string read_file(const std::string &path)
{
    g_autofree char *text = NULL;
    if (!g_file_get_contents(path.c_str(), &text, NULL, NULL)) {
        return "<missing>";
    }
    return text;
}

/* How many of this process's descriptors are open on path. */
static int open_descriptors_on(const std::string &path)
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    struct dirent *de;

    // Each entry is a symbolic link to what the descriptor has open. The entries "." and ".." are
    // not links, so reading them gives NULL and they are skipped. The file must still exist under
    // this path, because Linux adds a suffix to the link text of a deleted file.
    while ((de = readdir(d)) != NULL) {
        std::string link = std::string("/proc/self/fd/") + de->d_name;
        g_autofree char *target = g_file_read_link(link.c_str(), NULL);
        if (target && path == target) {
            n++;
        }
    }
    closedir(d);
    return n;
}

/* Puts the log back on standard error, with no stored name and the trace item. */
static void reset_log(void)
{
    // A failed ASSERT here returns from this helper only; the calling test carries on.
    ASSERT_TRUE(yova_set_log_filename_flags(NULL, 0, &error_abort));
}

TEST(LogDeathTest, nothing_is_written_before_the_log_is_configured)
{
    /* A fresh process: the log of this one may already be open. */
    EXPECT_EXIT(
        {
            yova_log("dropped %d\n", 1);
            fputs(yova_log_enabled() ? "enabled" : "end", stderr);
            exit(0);
        },
        testing::ExitedWithCode(0), "^end$");
}

TEST(Log, configuring_opens_standard_error_and_keeps_the_trace_item_on)
{
    // Starts from a known state, since the mask, the stored name and the open stream are shared by
    // the whole process.
    reset_log();
    EXPECT_TRUE(yova_set_log(0x12));
    // The trace bit is added to whatever mask is requested, so 0x12 reads back with LOG_TRACE set
    // as well.
    EXPECT_EQ(yova_loglevel, 0x12 | LOG_TRACE);
    EXPECT_TRUE(yova_loglevel_mask(LOG_TRACE));
    EXPECT_FALSE(yova_loglevel_mask(0x1));
    EXPECT_TRUE(yova_log_enabled());
    EXPECT_FALSE(yova_log_separate());

    CapturedOutput err(STDERR_FILENO);
    yova_log("one %s %d\n", "message", 2);
    EXPECT_EQ(err.take(), "one message 2\n");
}

TEST(Log, message_is_written_unchanged_after_the_timestamp)
{
    yova_set_log(0);
    message_with_timestamp = true;
    CapturedOutput err(STDERR_FILENO);
    // Each call gets its own timestamp, even when it continues a line begun by the previous call.
    // That is why the expected text has a second stamp in the middle of the line.
    yova_log("partial ");
    yova_log("line\n");
    std::string text = err.take();
    // The flag is global, so it is cleared before any check runs.
    message_with_timestamp = false;

    // Every stamp is replaced by a fixed marker, which makes the rest of the output comparable
    // although the time differs on each run.
    GRegex *stamp = g_regex_new("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9.]+Z ",
                                (GRegexCompileFlags)0, (GRegexMatchFlags)0, NULL);
    g_autofree char *marked =
        g_regex_replace_literal(stamp, text.c_str(), -1, 0, "<T> ", (GRegexMatchFlags)0, NULL);
    g_regex_unref(stamp);
    EXPECT_STREQ(marked, "<T> partial <T> line\n") << text;
}

TEST(Log, locked_stream_is_the_published_one)
{
    reset_log();
    FILE *f = yova_log_trylock();
    EXPECT_EQ(f, stderr);
    yova_log_unlock(f);
    // Unlocking NULL has to be harmless, so that callers can pair it with a trylock that found no
    // stream.
    yova_log_unlock(NULL);
}

// Names must match whole and in the right case. One unknown or empty item voids the entire list:
// "in_asm,bogus" gives 0, not the mask of in_asm. Otherwise the masks are combined, so
// "in_asm,int" gives 0x12.
TEST(Log, item_names_give_their_masks)
{
    module_call_init(MODULE_INIT_TRACE_GROUP);
    static const struct {
        const char *text;
        int mask;
    } cases[] = {
        {"in_asm,int", 0x12},
        {"all", 0xBB7F7F},
        {"guest_errors", LOG_GUEST_ERROR},
        {"tid,strace", LOG_PER_THREAD | LOG_STRACE},
        {"invalid_mem,all", 0xBB7F7F},
        {"bogus", 0},
        {"in_asm,bogus", 0},
        {"in_asm,,int", 0},
        {"In_asm", 0},
        {"in", 0},
        {"trace:", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(yova_str_to_log_mask(c.text), c.mask) << c.text;
    }
}

TEST(Log, trace_item_enables_matching_events_and_adds_the_trace_bit)
{
    module_call_init(MODULE_INIT_TRACE_GROUP);
    // Other events may already be enabled in this process, so the counter is compared with its
    // starting value and not with a fixed number.
    int32_t before = trace_events_enabled_count;

    // The pattern is meant to match exactly one event, which is why the counter rises by one.
    EXPECT_EQ(yova_str_to_log_mask("trace:yova_vfre*"), LOG_TRACE);
    EXPECT_EQ(_TRACE_YOVA_VFREE_DSTATE, 1);
    EXPECT_EQ(trace_events_enabled_count, before + 1);
    // A leading minus switches the matching events off, yet the item still contributes the trace
    // bit. This also returns the event and the counter to where they were.
    EXPECT_EQ(yova_str_to_log_mask("int,trace:-yova_vfree"), CPU_LOG_INT | LOG_TRACE);
    EXPECT_EQ(_TRACE_YOVA_VFREE_DSTATE, 0);
    EXPECT_EQ(trace_events_enabled_count, before);
}

TEST(Log, usage_lists_every_item_padded_then_the_trace_item)
{
    char *text = NULL;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    yova_print_log_usage(f);
    // Closing the stream makes text and size final. The buffer then belongs to the caller and is
    // released with free().
    fclose(f);
    std::string usage(text, size);
    free(text);

    // rfind() with position 0 can only match at the very start, so a result of 0 means "begins
    // with". Names are padded to 16 columns: out_asm has 7 letters and is followed by 9 spaces.
    EXPECT_EQ(
        usage.rfind("Log items (comma separated):\n"
                    "out_asm         show generated host assembly code for each compiled TB\n"
                    "in_asm          show target assembly code for each compiled TB\n",
                    0),
        0u)
        << usage;
    EXPECT_NE(usage.find("\nguest_errors    log when the guest OS does something invalid (eg "
                         "accessing a\nnon-existent register)\n"),
              std::string::npos);
    EXPECT_NE(usage.find("\nnochain         do not chain compiled TBs so that \"exec\" and "
                         "\"cpu\" show\ncomplete traces\n"),
              std::string::npos);
    const std::string tail = "invalid_mem     log invalid memory accesses\n"
                             "trace:PATTERN   enable trace events\n"
                             "\nUse \"-d trace:help\" to get a list of trace events.\n\n";
    // Without this check a short usage text would make the unsigned subtraction below wrap around
    // and substr() throw.
    ASSERT_GE(usage.size(), tail.size());
    EXPECT_EQ(usage.substr(usage.size() - tail.size()), tail);
}

TEST(Log, file_name_template_is_filled_with_the_process_id)
{
    TempDir dir;
    reset_log();

    // Outside per-thread mode, %d stands for the process id.
    ASSERT_TRUE(yova_set_log_filename(dir.path("log-%d.txt").c_str(), &error_abort));
    // The log counts as separate once it no longer goes to standard error.
    EXPECT_TRUE(yova_log_separate());
    yova_log("into the file %d\n", 7);
    std::string name = dir.path("log-" + std::to_string(getpid()) + ".txt");
    EXPECT_EQ(read_file(name), "into the file 7\n");

    /* Back to standard error: the file is closed once writers are done. */
    CapturedOutput err(STDERR_FILENO);
    reset_log();
    yova_log("to stderr\n");
    EXPECT_EQ(err.take(), "to stderr\n");
    // Closing the old file is deferred through RCU, because a writer on another thread may still
    // hold the stream. Waiting for the callbacks makes the descriptor check below deterministic.
    drain_call_rcu();
    EXPECT_EQ(open_descriptors_on(name), 0);
    EXPECT_EQ(read_file(name), "into the file 7\n");
}

TEST(Log, changing_the_mask_keeps_the_file)
{
    TempDir dir;
    std::string name = dir.path("plain.log");
    reset_log();

    ASSERT_TRUE(yova_set_log_filename_flags(name.c_str(), CPU_LOG_INT, &error_abort));
    yova_log("a\n");
    // Only the mask is changed here; no file name is passed.
    ASSERT_TRUE(yova_set_log(CPU_LOG_EXEC));
    EXPECT_EQ(yova_loglevel, CPU_LOG_EXEC | LOG_TRACE);
    yova_log("b\n");
    /* A file name alone keeps the mask. */
    ASSERT_TRUE(yova_set_log_filename(name.c_str(), &error_abort));
    EXPECT_EQ(yova_loglevel, CPU_LOG_EXEC | LOG_TRACE);
    yova_log("c\n");
    // Setting a name opens the file afresh and truncates it, even when the name is the one already
    // in use. The lines "a" and "b" are therefore gone and only "c" is left.
    EXPECT_EQ(read_file(name), "c\n");
    reset_log();
    drain_call_rcu();
}

// A name may hold one %d and no other percent sign; even an escaped %% is refused. The per-thread
// item additionally needs that %d, so a plain name or no name at all fails with it.
TEST(Log, bad_names_are_refused_and_leave_the_log_as_it_was)
{
    static const struct {
        const char *name;
        int flags;
        const char *msg;
    } cases[] = {
        {"log-%s", 0, "Bad logfile template: log-%s"},
        {"log-%d-%d", 0, "Bad logfile template: log-%d-%d"},
        {"log-%", 0, "Bad logfile template: log-%"},
        {"log-%d%%", LOG_PER_THREAD, "Bad logfile template: log-%d%%"},
        {"plain.log", LOG_PER_THREAD, "Filename template with '%d' required for 'tid'"},
        {NULL, LOG_PER_THREAD, "Filename template with '%d' required for 'tid'"},
        {"/nonexistent-dir/x.log", 0,
         "Error opening logfile /nonexistent-dir/x.log: No such file or directory"},
    };
    for (const auto &c : cases) {
        Error *err = NULL;
        // Each case starts without a stored name, because a stored name changes how the per-thread
        // item is handled.
        reset_log();

        EXPECT_FALSE(yova_set_log_filename_flags(c.name, c.flags, &err));
        ASSERT_NE(err, nullptr) << (c.name ? c.name : "(null)");
        EXPECT_STREQ(error_get_pretty(err), c.msg);
        error_free(err);
    }
    /* Without a name change, the per-thread item needs a stored template. */
    reset_log();
    EXPECT_FALSE(yova_set_log(LOG_PER_THREAD | CPU_LOG_INT));
    // The refused call applies none of its mask: CPU_LOG_INT was valid on its own, but the level
    // stays at the trace bit alone.
    EXPECT_EQ(yova_loglevel, LOG_TRACE);
    EXPECT_FALSE(yova_log_separate());

    CapturedOutput out(STDERR_FILENO);
    reset_log();
    yova_log("still here\n");
    EXPECT_EQ(out.take(), "still here\n");
}

TEST(Log, per_thread_item_is_dropped_once_a_name_is_stored)
{
    TempDir dir;
    std::string first = dir.path("first.log");
    std::string second = dir.path("second-%d.log");
    reset_log();

    ASSERT_TRUE(yova_set_log_filename(first.c_str(), &error_abort));
    // The call succeeds although the name is already stored. The per-thread item is left out
    // without an error, while CPU_LOG_INT from the same mask takes effect.
    ASSERT_TRUE(yova_set_log_filename_flags(second.c_str(), LOG_PER_THREAD | CPU_LOG_INT,
                                            &error_abort));
    EXPECT_EQ(yova_loglevel, CPU_LOG_INT | LOG_TRACE);
    yova_log("global\n");
    /* Still one global file, the template filled with the process id. */
    EXPECT_EQ(read_file(dir.path("second-" + std::to_string(getpid()) + ".log")), "global\n");
    // The log has to leave the file before the temporary directory is destroyed, and the drain
    // lets the deferred close happen first.
    reset_log();
    drain_call_rcu();
}

// Reports its thread id through arg, since the file name depends on it. The caller owns the string
// and may read it only after joining the thread.
static void *log_from_thread(void *arg)
{
    std::string *name = static_cast<std::string *>(arg);
    yova_log("from thread %d\n", yova_get_thread_id());
    *name = std::to_string(yova_get_thread_id());
    return NULL;
}

/*
 * Per-thread mode lasts for the process: everything runs in a child, which
 * reports a mismatch on standard error (the log no longer goes there).
 */
static void per_thread_files_child(void)
{
    {
        // This lives in an inner block because exit() does not run the destructors of automatic
        // objects. Leaving the block first removes the directory.
        TempDir dir;
        std::string tmpl = dir.path("t-%d.log");
        Error *err = NULL;

        if (!yova_set_log_filename_flags(tmpl.c_str(), LOG_PER_THREAD | CPU_LOG_INT, &err)) {
            fprintf(stderr, "set: %s\n", error_get_pretty(err));
            exit(1);
        }
        // The per-thread item does not show up in the level itself; the mode has to be seen from
        // its effects.
        if (yova_loglevel != (CPU_LOG_INT | LOG_TRACE) || !yova_log_enabled() ||
            !yova_log_separate()) {
            fprintf(stderr, "mask %#x\n", yova_loglevel);
            exit(1);
        }
        yova_log("from main %d\n", yova_get_thread_id());

        std::string tid;
        YovaThread thread;
        yova_thread_create(&thread, "log-writer", log_from_thread, &tid, YOVA_THREAD_JOINABLE);
        // The join has to come before the checks: it makes tid readable and ensures that the
        // thread has ended, which is what closes its file.
        yova_thread_join(&thread);

        std::string main_file = dir.path("t-" + std::to_string(yova_get_thread_id()) + ".log");
        std::string thread_file = dir.path("t-" + tid + ".log");
        // Each file must hold exactly its own thread's line, so a message that strayed into the
        // other file is caught as well.
        if (read_file(main_file) !=
                "from main " + std::to_string(yova_get_thread_id()) + "\n" ||
            read_file(thread_file) != "from thread " + tid + "\n") {
            fprintf(stderr, "contents: [%s] [%s]\n", read_file(main_file).c_str(),
                    read_file(thread_file).c_str());
            exit(1);
        }
        /* The thread's file closed with the thread; the main thread's is open. */
        if (open_descriptors_on(thread_file) != 0 || open_descriptors_on(main_file) != 1) {
            fprintf(stderr, "descriptors\n");
            exit(1);
        }

        /* The name is fixed now; the mask may still change. */
        if (yova_set_log_filename(dir.path("other.log").c_str(), &err)) {
            fprintf(stderr, "renamed\n");
            exit(1);
        }
        fprintf(stderr, "%s\n", error_get_pretty(err));
        error_free(err);
        // The error has been freed, so the pointer is cleared before the variable is passed on to
        // collect another one.
        err = NULL;
        // Going back to standard error counts as a name change too and is refused with the same
        // message. If it were accepted, the second line would be missing and the parent's pattern
        // would not match.
        if (!yova_set_log_filename_flags(NULL, 0, &err)) {
            fprintf(stderr, "%s\n", error_get_pretty(err));
            error_free(err);
        }
        if (!yova_set_log(CPU_LOG_EXEC) || yova_loglevel != (CPU_LOG_EXEC | LOG_TRACE)) {
            fprintf(stderr, "mask change refused\n");
            exit(1);
        }
        /* The main thread's file would stop the directory's removal. */
        yova_log_thread_cleanup(NULL, NULL);
    }
    exit(0);
}

TEST(LogDeathTest, per_thread_mode_gives_each_thread_its_own_file)
{
    // The pattern is anchored at both ends, so any extra diagnostic from the child fails the test
    // along with a wrong exit code.
    EXPECT_EXIT(per_thread_files_child(), testing::ExitedWithCode(0),
                "^Cannot change log filename after setting 'tid'\n"
                "Cannot change log filename after setting 'tid'\n$");
}

// Tries the call that reports errors first, and then plain yova_log(), which has no way to report
// the failure. The thread id is appended so that the main thread can rebuild the expected message.
static void *trylock_from_thread(void *arg)
{
    std::string *msg = static_cast<std::string *>(arg);
    Error *err = NULL;
    FILE *f = yova_log_trylock_with_err(&err);
    if (f) {
        yova_log_unlock(f);
        *msg = "opened";
    } else {
        *msg = take_error(err) + " tid=" + std::to_string(yova_get_thread_id());
    }
    // Must leave no output: the parent accepts "ok" and nothing else on standard error.
    yova_log("dropped\n");
    return NULL;
}

/* A thread whose file cannot be opened gets an error, and its messages are dropped. */
static void per_thread_open_failure_child(void)
{
    {
        TempDir dir;
        std::string sub = dir.path("sub");
        g_mkdir(sub.c_str(), 0700);
        if (!yova_set_log_filename_flags((sub + "/t-%d.log").c_str(), LOG_PER_THREAD,
                                         &error_abort)) {
            exit(1);
        }
        // Removes the directory after the template was accepted, so only the later open can fail.
        // rmdir works on an empty directory only, so nothing may be logged before this point that
        // would create a file in it.
        g_rmdir(sub.c_str());

        std::string msg;
        YovaThread thread;
        yova_thread_create(&thread, "log-writer", trylock_from_thread, &msg,
                           YOVA_THREAD_JOINABLE);
        yova_thread_join(&thread);
        // The message ends in "tid=" and the number, so the digits follow the last equals sign. If
        // the thread reported "opened" there is no such sign, npos + 1 wraps to 0 and the whole
        // text is taken; the comparison then fails and the message is printed.
        std::string tid = msg.substr(msg.rfind('=') + 1);
        std::string expected = "Error opening logfile " + sub + "/t-" + tid +
                               ".log for thread " + tid +
                               ": No such file or directory tid=" + tid;
        // The temporary string lives until the end of the full expression, so its c_str() is valid
        // during fputs().
        fputs(msg == expected ? "ok\n" : (msg + "\n").c_str(), stderr);
    }
    exit(0);
}

TEST(LogDeathTest, per_thread_file_that_cannot_be_opened)
{
    EXPECT_EXIT(per_thread_open_failure_child(), testing::ExitedWithCode(0), "^ok\n$");
}

// "+" gives a start and a length, "-" a last address and a length counted backwards, and ".." both
// inclusive ends. So 0x1000+0x10 ends at 0x100F, and 0x1000-0x10 begins at 0xFF1. Numbers follow C
// prefixes: 0100 is octal 64, and 0100-1 covers just that address.
TEST(Log, address_filter_ranges)
{
    static const struct {
        const char *spec;
        std::vector<uint64_t> in, out;
    } cases[] = {
        {"0x1000+0x10", {0x1000, 0x100F}, {0xFFF, 0x1010}},
        {"0x1000-0x10", {0xFF1, 0x1000}, {0xFF0, 0x1001}},
        {"16..32", {16, 32}, {15, 33}},
        {"0x10..0x10,8+1,0100-1", {0x10, 8, 64}, {7, 9, 63, 65}},
        {"0+0xffffffffffffffff", {0, 0xfffffffffffffffe}, {0xffffffffffffffff}},
        {"0xffffffffffffffff-0x10",
         {0xfffffffffffffff0, 0xffffffffffffffff},
         {0xffffffffffffffef}},
        {"", {}, {0, 1, 0xffffffffffffffff}},
    };
    for (const auto &c : cases) {
        // Each call replaces the earlier ranges: 0x1001 lies inside the first case's range but
        // must be outside in the second.
        ASSERT_TRUE(yova_set_dfilter_ranges(c.spec, &error_abort)) << c.spec;
        for (uint64_t a : c.in) {
            EXPECT_TRUE(yova_log_in_addr_range(a)) << c.spec << " " << a;
        }
        for (uint64_t a : c.out) {
            EXPECT_FALSE(yova_log_in_addr_range(a)) << c.spec << " " << a;
        }
    }
}

// A range may not run past either end of the address space. 0x20-0x30 would begin below zero, and
// 0xfffffffffffffff0+0x11 would end one past the highest address, whereas a length of 0x10 would
// just fit.
TEST(Log, address_filter_errors_keep_the_ranges_before_them)
{
    static const struct {
        const char *spec;
        const char *msg;
    } cases[] = {
        {"16..8", "Invalid range"},
        {"x", "Bad range specifier"},
        {"1-", "Invalid number to the right of -"},
        {"1+x", "Invalid number to the right of +"},
        {"1..2..3", "Invalid number to the right of .."},
        {"z+1", "Invalid number to the left of +"},
        {"1 ..2", "Invalid number to the left of .."},
        {"0x20-0x30", "Invalid range"},
        /* A zero length would wrap around to a range of everything. */
        {"0+0", "Invalid range"},
        {"0x10-0", "Invalid range"},
        {"0xffffffffffffffff-0", "Invalid range"},
        {"0xfffffffffffffff0+0x11", "Invalid range"},
    };
    for (const auto &c : cases) {
        Error *err = NULL;
        // The faulty item sits between two valid ones to show where parsing stops: the range
        // before it is in force afterwards, the one after it is not.
        std::string spec = std::string("0x100..0x1ff,") + c.spec + ",0x500..0x5ff";

        EXPECT_FALSE(yova_set_dfilter_ranges(spec.c_str(), &err)) << c.spec;
        ASSERT_NE(err, nullptr) << c.spec;
        EXPECT_STREQ(error_get_pretty(err), c.msg) << c.spec;
        error_free(err);
        EXPECT_TRUE(yova_log_in_addr_range(0x100)) << c.spec;
        EXPECT_FALSE(yova_log_in_addr_range(0x500)) << c.spec;
        // Address 0 lies outside the first range, so this catches a faulty item that was turned
        // into a range covering everything.
        EXPECT_FALSE(yova_log_in_addr_range(0)) << c.spec;
    }
}

} // namespace log_test
