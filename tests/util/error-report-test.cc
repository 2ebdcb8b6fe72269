/*
 * Error, warning and info lines on stderr: program-name and location prefixes, the location
 * stack and its misuse, timestamps and guest names, the print-once variants, silent errors
 * inside a GLib test run, and GLib log messages routed into report lines. What changes
 * process-wide GLib state runs in a death-test child.
 */
#include "util/error-report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tests/support/capture.h"
#include "tests/support/program-name.h"

namespace error_report_test {

namespace {

// The report settings are global variables, so the fixture puts them back after each test. Tests
// can then set them freely and need no cleanup of their own.
class ReportTest : public testing::Test {
protected:
    // Runs even when an ASSERT has left the test early, as can happen in the timestamp test. The
    // guest name is set from string literals here, so there is nothing to free.
    void TearDown() override
    {
        message_with_timestamp = false;
        error_with_guestname = false;
        error_guest_name = nullptr;
    }

    // Gives every test a known program name, so the expected lines do not depend on what the test
    // binary is called.
    ScopedProgramName prgname_{"p"};
};

/* Pushes a location for one scope, so a failing check cannot leave it behind. */
class PushedLocation {
public:
    // Links loc_ itself into the location stack, so the object has to stay at its address until
    // the destructor pops it.
    PushedLocation() { loc_push_none(&loc_); }
    // loc_pop asserts that its argument is the top of the stack, so these objects must be
    // destroyed in the reverse order of their creation. Nested scopes ensure that.
    ~PushedLocation() { loc_pop(&loc_); }
    // A copy would have its own loc_ that was never pushed, and popping that in the destructor
    // would fail the assertion.
    PushedLocation(const PushedLocation &) = delete;
    PushedLocation &operator=(const PushedLocation &) = delete;

private:
    Location loc_;
};

// Errors carry no tag of their own; only warnings and infos are marked, after the program name.
TEST_F(ReportTest, report_kinds_carry_their_tags)
{
    CapturedOutput out(STDERR_FILENO);
    error_report("x %d", 1);
    warn_report("x %d", 2);
    info_report("x %d", 3);
    EXPECT_EQ(out.take(), "p: x 1\np: warning: x 2\np: info: x 3\n");
}

TEST_F(ReportTest, without_program_name_line_starts_with_message)
{
    // Nested inside the fixture's name "p" and replaces it for this test. The colon after the name
    // disappears along with it.
    ScopedProgramName none(nullptr);
    CapturedOutput out(STDERR_FILENO);
    error_report("x");
    warn_report("x");
    EXPECT_EQ(out.take(), "x\nwarning: x\n");
}

// loc_set_cmdline takes a start index and a count: (v, 1, 2) prints "-a b" and (v, 2, 1) prints
// "b". A count of 0 prints no argument but keeps the colon, hence "p:: x". Line number 0 leaves
// out the line part of a file location.
TEST_F(ReportTest, location_forms)
{
    char arg0[] = "prog", arg1[] = "-a", arg2[] = "b";
    char *argv[] = {arg0, arg1, arg2, nullptr};
    struct Case {
        const char *prgname;
        void (*set)(char **argv);
        const char *want;
    } cases[] = {
        {"p", [](char **) { loc_set_file("f", 12); }, "p:f:12: x\n"},
        {"p", [](char **) { loc_set_file("f", 0); }, "p:f: x\n"},
        {"p", [](char **v) { loc_set_cmdline(v, 1, 2); }, "p: -a b: x\n"},
        {"p", [](char **v) { loc_set_cmdline(v, 2, 1); }, "p: b: x\n"},
        {"p", [](char **v) { loc_set_cmdline(v, 1, 0); }, "p:: x\n"},
        {"p", [](char **) { loc_set_none(); }, "p: x\n"},
        {nullptr, [](char **) { loc_set_file("f", 12); }, "f:12: x\n"},
        {nullptr, [](char **v) { loc_set_cmdline(v, 1, 2); }, "-a b: x\n"},
        {nullptr, [](char **v) { loc_set_cmdline(v, 1, 0); }, ": x\n"},
    };
    for (const Case &c : cases) {
        ScopedProgramName name(c.prgname);
        // Pushed before the setter runs, because setters change the entry on top of the stack. It
        // is popped at the end of each pass, so every row starts from a fresh entry.
        PushedLocation loc;
        c.set(argv);
        CapturedOutput out(STDERR_FILENO);
        error_report("x");
        EXPECT_EQ(out.take(), c.want);
    }
}

TEST_F(ReportTest, popped_location_restores_the_one_below)
{
    Location outer, inner;
    loc_push_none(&outer);
    loc_set_file("f", 1);
    loc_push_none(&inner);
    loc_set_file("g", 2);
    loc_set_file(nullptr, 3); /* a null name changes only the line */

    CapturedOutput out(STDERR_FILENO);
    error_report("x");
    // The entry on top is handed back, and its prev is cleared. The cleared link is what lets a
    // popped entry be pushed again and lets a second pop be detected.
    EXPECT_EQ(loc_pop(&inner), &inner);
    EXPECT_EQ(inner.prev, nullptr);
    error_report("x");
    loc_pop(&outer);
    error_report("x");
    // The three lines show the stack unwinding: the inner entry, then the outer one with its own
    // file and line intact, then no location.
    EXPECT_EQ(out.take(), "p:g:3: x\np:f:1: x\np: x\n");
}

TEST_F(ReportTest, save_and_restore_copy_location_contents)
{
    PushedLocation loc;
    loc_set_file("f", 7);
    Location saved;
    loc_save(&saved);
    EXPECT_EQ(saved.kind, LOC_FILE);
    EXPECT_EQ(saved.num, 7);
    EXPECT_STREQ(static_cast<const char *>(saved.ptr), "f");
    // The copy is not part of the stack. loc_restore and loc_push_restore both assert that prev is
    // null, so a copied link would make the saved location unusable.
    EXPECT_EQ(saved.prev, nullptr);

    // Wipes the current entry, so that "f" and 7 can only come back through the restore.
    loc_set_none();
    loc_restore(&saved);
    {
        /* A saved location can be pushed again later. */
        Location again = saved;
        loc_push_restore(&again);
        // Changes the line of the pushed entry only. The entry below still reports 7 after the
        // pop.
        loc_set_file(nullptr, 8);
        CapturedOutput out(STDERR_FILENO);
        error_report("x");
        loc_pop(&again);
        error_report("x");
        EXPECT_EQ(out.take(), "p:f:8: x\np:f:7: x\n");
    }
}

// Each misuse runs in a death-test child, so the damaged stack is gone with that process. Inside
// the braces each Location has its own declaration, because a comma outside parentheses would
// split the macro's argument.
TEST_F(ReportTest, location_misuse_asserts)
{
    EXPECT_DEATH(
        {
            Location loc;
            loc_push_none(&loc);
            loc_pop(&loc);
            loc_pop(&loc); /* popped twice */
        },
        "cur_loc == loc && loc->prev");
    // Pops out of order: the top is b, so the comparison with a fails.
    EXPECT_DEATH(
        {
            Location a;
            Location b;
            loc_push_none(&a);
            loc_push_none(&b);
            loc_pop(&a);
        },
        "cur_loc == loc && loc->prev");
    // The entry is still linked into the stack, so its prev is set; pushing it again would
    // overwrite that link.
    EXPECT_DEATH(
        {
            Location loc;
            loc_push_none(&loc);
            loc_push_restore(&loc);
        },
        "!loc->prev");
    EXPECT_DEATH(
        {
            Location loc;
            loc_push_none(&loc);
            loc_restore(&loc);
        },
        "!loc->prev");
    // A null name means "keep the file, change the line", which needs a current entry that already
    // is a file location. A freshly pushed one has no kind yet.
    EXPECT_DEATH(
        {
            PushedLocation loc;
            loc_set_file(nullptr, 3);
        },
        "fname \\|\\| cur_loc->kind == LOC_FILE");
}

TEST_F(ReportTest, timestamp_and_guest_name_prefix_the_line)
{
    message_with_timestamp = true;
    error_with_guestname = true;
    error_guest_name = "guest0";

    // Read before and after the report, so that the printed time must fall between the two. That
    // needs microseconds in the stamp: one cut to whole seconds would usually lie before the first
    // reading.
    gint64 before = g_get_real_time();
    CapturedOutput out(STDERR_FILENO);
    warn_report("x");
    std::string line = out.take();
    gint64 after = g_get_real_time();

    size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    std::string stamp = line.substr(0, blank);
    EXPECT_EQ(stamp.back(), 'Z') << stamp;
    // No default time zone is needed, because the trailing Z already marks the stamp as UTC.
    GDateTime *when = g_date_time_new_from_iso8601(stamp.c_str(), nullptr);
    ASSERT_NE(when, nullptr) << stamp;
    // Seconds are scaled to microseconds to match g_get_real_time.
    gint64 usec =
        g_date_time_to_unix(when) * G_USEC_PER_SEC + g_date_time_get_microsecond(when);
    g_date_time_unref(when);
    EXPECT_LE(before, usec);
    EXPECT_LE(usec, after);
    // Fixes the order of the prefixes: time, guest name, program name, then the tag.
    EXPECT_EQ(line.substr(blank), " guest0 p: warning: x\n");
}

// First the setting is on without a name, then a name is there with the setting off. Neither alone
// may alter the line.
TEST_F(ReportTest, guest_name_needs_both_setting_and_name)
{
    CapturedOutput out(STDERR_FILENO);
    error_with_guestname = true;
    error_report("x");
    error_with_guestname = false;
    error_guest_name = "guest0";
    error_report("x");
    EXPECT_EQ(out.take(), "p: x\np: x\n");
}

TEST_F(ReportTest, once_variants_print_once_per_flag)
{
    bool error_flag = false, warn_flag = false;
    CapturedOutput out(STDERR_FILENO);
    // Returns whether it printed and sets the flag, so the second call with the same flag stays
    // silent even though its arguments differ.
    EXPECT_TRUE(error_report_once_cond(&error_flag, "e%d", 1));
    EXPECT_FALSE(error_report_once_cond(&error_flag, "e%d", 2));
    EXPECT_TRUE(warn_report_once_cond(&warn_flag, "w%d", 1));
    EXPECT_FALSE(warn_report_once_cond(&warn_flag, "w%d", 2));
    EXPECT_TRUE(error_flag);
    EXPECT_TRUE(warn_flag);
    // The macros take no flag, and each call site prints only on its first pass, so just "e0" and
    // "w0" appear.
    for (int i = 0; i < 3; i++) {
        error_report_once("site e%d", i);
        warn_report_once("site w%d", i);
    }
    EXPECT_EQ(out.take(), "p: e1\np: warning: w1\np: site e0\np: warning: site w0\n");

    // The flag pointer is mandatory; the pattern matches its name in the assertion text.
    EXPECT_DEATH(error_report_once_cond(nullptr, "x"), "printed");
    EXPECT_DEATH(warn_report_once_cond(nullptr, "x"), "printed");
}

TEST_F(ReportTest, error_printf_writes_text_unchanged)
{
    // No program name and no newline are added, and the return value is the number of characters
    // written.
    CapturedOutput out(STDERR_FILENO);
    EXPECT_EQ(error_printf("a%sc", "b"), 3);
    EXPECT_EQ(error_printf("%s", ""), 0);
    EXPECT_EQ(out.take(), "abc");
}

TEST_F(ReportTest, silent_errors_outside_a_test_run_still_go_to_stderr)
{
    // The variable alone must not silence anything: g_test_init has not run in this process, so
    // the error still goes to stderr.
    setenv("YTEST_SILENT_ERRORS", "1", 1);
    CapturedOutput out(STDERR_FILENO);
    error_report("x");
    std::string text = out.take();
    unsetenv("YTEST_SILENT_ERRORS");
    EXPECT_EQ(text, "p: x\n");
}

/*
 * Runs in a death-test child: initialises the GLib test framework (which
 * writes its log to stdout), reports one error, and prints what each stream
 * received so the parent can check it.
 */
void report_inside_glib_test_run(bool silent)
{
    // Handles both cases explicitly, since the child inherits the environment of its parent.
    if (silent) {
        setenv("YTEST_SILENT_ERRORS", "1", 1);
    } else {
        unsetenv("YTEST_SILENT_ERRORS");
    }
    char arg0[] = "child";
    char *args[] = {arg0, nullptr};
    // g_test_init takes the address of the argument pointer and may change it, and an array cannot
    // be passed that way.
    char **argv = args;
    int argc = 1;
    std::string out_text, err_text;
    {
        CapturedOutput out(STDOUT_FILENO);
        CapturedOutput err(STDERR_FILENO);
        g_test_init(&argc, &argv, nullptr);
        error_report("quiet %d", 1);
        err_text = err.take();
        out_text = out.take();
    }
    // Printed after the captures have gone out of scope, so the text reaches the real stderr,
    // where the parent matches it.
    fprintf(stderr, "stdout=[%s] stderr=[%s]", out_text.c_str(), err_text.c_str());
    exit(0);
}

TEST_F(ReportTest, silent_errors_inside_a_test_run_go_to_test_log)
{
    // The silent run must leave stderr empty and put the message into the test log on stdout as a
    // "# " comment line. In the other run the error takes its normal way to stderr.
    EXPECT_EXIT(report_inside_glib_test_run(true), testing::ExitedWithCode(0),
                "^stdout=\\[.*# quiet 1.*\\] stderr=\\[\\]$");
    EXPECT_EXIT(report_inside_glib_test_run(false), testing::ExitedWithCode(0),
                "^stdout=\\[[^]]*\\] stderr=\\[p: quiet 1\n\\]$");
}

TEST_F(ReportTest, yova_printf_writes_stdout)
{
    CapturedOutput out(STDOUT_FILENO);
    EXPECT_EQ(yova_printf("%d-%s", 42, "x"), 4);
    EXPECT_EQ(out.take(), "42-x");
}

TEST_F(ReportTest, yova_fprintf_writes_given_stream_and_aborts_without_one)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *stream = open_memstream(&buf, &len);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(yova_fprintf(stream, "%s=%d", "n", 5), 3);
    // open_memstream updates buf and len when the stream is flushed or closed, so the text may be
    // read only after this. The buffer then belongs to the caller, who frees it.
    fclose(stream);
    EXPECT_STREQ(buf, "n=5");
    free(buf);

    EXPECT_EXIT(yova_fprintf(nullptr, "x"), testing::KilledBySignal(SIGABRT), "");
}

/*
 * error_init changes process-wide GLib state, so each case runs in a
 * death-test child and prints what it logged for the parent to match.
 */
void log_every_level(const char *messages_debug)
{
    // Clears an inherited value too, so the null case really runs with the variable unset.
    if (messages_debug) {
        setenv("G_MESSAGES_DEBUG", messages_debug, 1);
    } else {
        unsetenv("G_MESSAGES_DEBUG");
    }
    // Given a full path, yet the expected lines start with "prog", so only the last path component
    // becomes the program name.
    error_init("/usr/lib/yova/prog");
    // One message per level in domain D, then a debug message in E, then two without a domain.
    // This order is also the order of the expected lines.
    g_log("D", G_LOG_LEVEL_CRITICAL, "c %d", 1);
    g_log("D", G_LOG_LEVEL_WARNING, "w");
    g_log("D", G_LOG_LEVEL_MESSAGE, "m");
    g_log("D", G_LOG_LEVEL_INFO, "i");
    g_log("D", G_LOG_LEVEL_DEBUG, "d");
    g_log("E", G_LOG_LEVEL_DEBUG, "e");
    g_log(nullptr, G_LOG_LEVEL_WARNING, "nw");
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "nd");
    exit(0);
}

TEST_F(ReportTest, glib_messages_route_into_report_lines)
{
    // Printed whatever G_MESSAGES_DEBUG holds. A GLib critical becomes a plain error line, and a
    // message becomes an info line.
    const char *always = "prog: D: c 1\nprog: warning: D: w\nprog: info: D: m\n";
    EXPECT_EXIT(log_every_level(nullptr), testing::ExitedWithCode(0),
                std::string("^") + always + "prog: warning: nw\n$");
    // Info and debug messages depend on the variable: "all" admits every domain and also messages
    // without one. The list "foo,D" admits D but not E or the message without a domain, and an
    // empty value acts like an unset one.
    EXPECT_EXIT(log_every_level("all"), testing::ExitedWithCode(0),
                std::string("^") + always +
                    "prog: info: D: i\nprog: info: D: d\nprog: info: E: e\n"
                    "prog: warning: nw\nprog: info: nd\n$");
    EXPECT_EXIT(log_every_level("foo,D"), testing::ExitedWithCode(0),
                std::string("^") + always +
                    "prog: info: D: i\nprog: info: D: d\nprog: warning: nw\n$");
    EXPECT_EXIT(log_every_level(""), testing::ExitedWithCode(0),
                std::string("^") + always + "prog: warning: nw\n$");
}

void init_twice(void)
{
    // The two settings differ on purpose: D is not enabled by the first but is by the second, so
    // the debug line appears only if the later setting took effect.
    setenv("G_MESSAGES_DEBUG", "E", 1);
    error_init("prog");
    setenv("G_MESSAGES_DEBUG", "all", 1);
    error_init("prog2");
    g_log("D", G_LOG_LEVEL_DEBUG, "d");
    exit(0);
}

TEST_F(ReportTest, second_init_warns_and_takes_the_new_setting)
{
    // The warning already starts with "prog2", so the new program name is in place before the
    // second call complains about the domains that are still set.
    EXPECT_EXIT(init_twice(), testing::ExitedWithCode(0),
                "^prog2: warning: .*runtime check failed: \\(yova_glog_domains == NULL\\)\n"
                "prog2: info: D: d\n$");
}

} // namespace

} // namespace error_report_test
