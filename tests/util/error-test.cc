/*
 * Error objects: what creation records (message, class, call site), the caller's errno kept
 * even when printing fails, the first error into a slot winning, the warn, abort and fatal
 * destinations, prepended text and hints, copies, and ERRP_GUARD letting a caller amend
 * its callee's failure.
 */
#include "util/error.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "tests/support/capture.h"
#include "tests/support/program-name.h"
#include "util/error-report.h"

namespace error_test {

namespace {

using ErrorPtr = std::unique_ptr<Error, ErrorFree>;

class ErrorTest : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so the name is in place before a test body runs.
    // The expected stderr texts below start with "p: " and depend on it.
    ScopedProgramName prgname_{"p"};
};

/* Escapes a literal text for the POSIX extended regexes of death tests. */
std::string regex_quote(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // Each character with a meaning in a regex gets a backslash in front, so "errp && *errp"
        // becomes "errp && \*errp" and the star is matched literally.
        if (strchr("\\^$.|?*+()[]{}", c)) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The call site is fixed at f() in file.c:12, which the abort tests match word for word. The
// caller owns the result and must free it or hand it to a function that takes it over.
Error *make_error(const char *msg, const char *hint = nullptr)
{
    Error *err = nullptr;
    // The text goes through "%s", so a percent sign in msg is not read as a conversion.
    error_setg_internal(&err, "file.c", 12, "f", "%s", msg);
    if (hint) {
        error_append_hint(&err, "%s", hint);
    }
    return err;
}

TEST_F(ErrorTest, setg_records_message_class_and_call_site)
{
    Error *err = nullptr;
    error_setg_internal(&err, "file.c", 12, "f", "bad %s %d", "value", 7);
    // Ownership is taken before the first ASSERT, which returns from the test on failure and would
    // otherwise leak the error.
    ErrorPtr owner(err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "bad value 7");
    // Compares pointers, not text: the getter returns the stored message itself, so the string
    // lives only as long as the error does.
    EXPECT_EQ(error_get_pretty(err), err->msg);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
    EXPECT_STREQ(err->src, "file.c");
    EXPECT_EQ(err->src_len, -1);
    EXPECT_EQ(err->line, 12);
    EXPECT_STREQ(err->func, "f");
    EXPECT_EQ(err->hint, nullptr);
}

TEST_F(ErrorTest, set_keeps_chosen_class_and_macros_fill_call_site)
{
    Error *err = nullptr;
    // The creating call has to stay on the very next line, since the macro records the line it is
    // expanded on.
    const int line = __LINE__ + 1;
    error_set(&err, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", "d0");
    ErrorPtr owner(err);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    EXPECT_STREQ(error_get_pretty(err), "Device 'd0' not found");
    EXPECT_STREQ(err->src, __FILE__);
    EXPECT_EQ(err->line, line);
    EXPECT_STREQ(err->func, __func__);
}

TEST_F(ErrorTest, null_errp_drops_error_and_keeps_errno)
{
    // EXDEV differs from the ENOENT passed in below, so an os_errno argument leaking into errno
    // would show up.
    errno = EXDEV;
    error_setg(nullptr, "ignored %d", 1);
    EXPECT_EQ(errno, EXDEV);
    error_setg_errno(nullptr, ENOENT, "ignored");
    EXPECT_EQ(errno, EXDEV);
    error_setg_file_open(nullptr, ENOENT, "x");
    EXPECT_EQ(errno, EXDEV);
    // A null errp is accepted here and by error_prepend, while a valid errp whose slot is empty
    // asserts, as later tests show.
    error_append_hint(nullptr, "ignored");
    EXPECT_EQ(errno, EXDEV);
    error_prepend(nullptr, "ignored");
    EXPECT_EQ(errno, EXDEV);
}

TEST_F(ErrorTest, setg_errno_joins_system_text)
{
    // An os_errno of 0 means no system error, so neither the colon nor any system text is added.
    // The other texts are built with strerror, so the test does not depend on the C library's
    // wording.
    struct Case {
        int os_errno;
        std::string want;
    } cases[] = {
        {0, "cannot frob 3"},
        {ENOENT, std::string("cannot frob 3: ") + strerror(ENOENT)},
        {EACCES, std::string("cannot frob 3: ") + strerror(EACCES)},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        error_setg_errno(&err, c.os_errno, "cannot frob %d", 3);
        ErrorPtr owner(err);
        EXPECT_EQ(error_get_pretty(err), c.want) << "errno " << c.os_errno;
        EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
    }
}

TEST_F(ErrorTest, file_open_names_file_and_system_text)
{
    Error *err = nullptr;
    error_setg_file_open(&err, ENOENT, "x");
    ErrorPtr owner(err);
    EXPECT_EQ(error_get_pretty(err), std::string("Could not open 'x': ") + strerror(ENOENT));
}

/*
 * Creating an error for &error_warn writes to stderr. With stderr pointing at
 * a descriptor that refuses writes, the write fails and sets errno; the
 * creators must still hand the caller its own errno back.
 */
TEST_F(ErrorTest, creators_keep_errno_even_when_printing_fails)
{
    const std::function<void()> creators[] = {
        [] { error_setg(&error_warn, "w"); },
        [] { error_set(&error_warn, ERROR_CLASS_COMMAND_NOT_FOUND, "w"); },
        [] { error_setg_errno(&error_warn, ENOENT, "w"); },
        [] { error_setg_file_open(&error_warn, EACCES, "x"); },
        [] {
            // Nothing is printed in this entry, because the error goes to a local slot. It covers
            // errno across appending a hint and freeing.
            Error *err = make_error("w");
            error_append_hint(&err, "h");
            error_free(err);
        },
    };

    // A descriptor opened read-only makes every write to it fail with EBADF, even though /dev/null
    // itself would accept data.
    int readonly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readonly, 0);
    // Flushed before the swap, so that text already buffered still reaches the real stderr.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    dup2(readonly, STDERR_FILENO);

    // errno is copied out straight after each creator and compared only once stderr is restored,
    // so neither an assertion nor dup2 or close can change it first.
    int seen[std::size(creators)];
    for (size_t i = 0; i < std::size(creators); i++) {
        errno = ENOTTY;
        creators[i]();
        seen[i] = errno;
        // The failed write leaves the stream's error flag set. Clearing it gives the next creator
        // the same starting state.
        clearerr(stderr);
    }

    dup2(saved, STDERR_FILENO);
    close(saved);
    close(readonly);
    for (size_t i = 0; i < std::size(creators); i++) {
        EXPECT_EQ(seen[i], ENOTTY) << "creator " << i;
    }
    // &error_warn only marks a destination. Nothing may ever be stored in the variable itself.
    EXPECT_EQ(error_warn, nullptr);
}

TEST_F(ErrorTest, creators_keep_errno_into_a_slot)
{
    Error *err = nullptr;
    errno = ENOTTY;
    error_setg_errno(&err, EIO, "x");
    EXPECT_EQ(errno, ENOTTY);
    error_free(err);
}

TEST_F(ErrorTest, first_error_delivered_to_a_slot_wins)
{
    Error *slot = nullptr;
    Error *first = make_error("first");
    // Propagating gives up ownership of the local error: it moves into the empty slot as the same
    // object, which the pointer comparison below confirms.
    error_propagate(&slot, first);
    error_propagate(&slot, make_error("second")); /* freed; ASan reports a leak otherwise */
    // A null local error means success, and leaves the slot as it was.
    error_propagate(&slot, nullptr);
    ErrorPtr owner(slot);
    EXPECT_EQ(slot, first);
    EXPECT_STREQ(error_get_pretty(slot), "first");

    // With no destination the error must still be freed, as nobody else holds it.
    error_propagate(nullptr, make_error("dropped"));
}

TEST_F(ErrorTest, second_creation_into_a_filled_slot_asserts)
{
    // The statement runs in a child process that dies at the assertion, so the first error needs
    // no freeing.
    EXPECT_DEATH(
        {
            Error *err = make_error("first");
            error_setg(&err, "second");
        },
        "\\*errp == NULL");
}

TEST_F(ErrorTest, warn_destination_prints_warning_and_leaves_slot_empty)
{
    CapturedOutput out(STDERR_FILENO);
    error_setg(&error_warn, "disk %s is slow", "d0");
    // The hint follows the message line exactly as given and without the program name. Its newline
    // comes from the hint text.
    error_propagate(&error_warn, make_error("boom", "try again\n"));
    EXPECT_EQ(out.take(), "p: warning: disk d0 is slow\np: warning: boom\ntry again\n");
    EXPECT_EQ(error_warn, nullptr);
}

TEST_F(ErrorTest, abort_destination_prints_call_site_and_aborts)
{
    // The creation site is printed on its own line before the message.
    EXPECT_EXIT(error_setg_internal(&error_abort, "file.c", 12, "f", "boom %d", 1),
                testing::KilledBySignal(SIGABRT),
                "^Unexpected error in f\\(\\) at file\\.c:12:\np: boom 1\n$");
    // A null function name drops the "in f()" part and keeps file and line.
    EXPECT_EXIT(error_setg_internal(&error_abort, "file.c", 12, nullptr, "boom"),
                testing::KilledBySignal(SIGABRT),
                "^Unexpected error at file\\.c:12:\np: boom\n$");
    // The site printed is where the error was created, not where it was propagated. No newline is
    // added after the hint, so the text ends right at "hint 2".
    EXPECT_EXIT(error_propagate(&error_abort, make_error("boom", "hint 1\nhint 2")),
                testing::KilledBySignal(SIGABRT),
                "^Unexpected error in f\\(\\) at file\\.c:12:\np: boom\nhint 1\nhint 2$");
}

TEST_F(ErrorTest, fatal_destination_reports_and_exits_1)
{
    // Unlike abort, the fatal destination prints no call site, and the process ends with a normal
    // exit status of 1.
    EXPECT_EXIT(error_setg(&error_fatal, "boom"), testing::ExitedWithCode(1), "^p: boom\n$");
    EXPECT_EXIT(error_propagate(&error_fatal, make_error("boom", "hint\n")),
                testing::ExitedWithCode(1), "^p: boom\nhint\n$");
}

TEST_F(ErrorTest, prepend_then_hint_prints_prefix_on_line_and_hint_as_appended)
{
    Error *err = make_error("boom");
    // Each prefix goes in front of the whole text so far: "boom" becomes "open disk: boom", then
    // "outer: open disk: boom". Hints grow the other way, at the end.
    error_prepend(&err, "open %s: ", "disk");
    error_prepend(&err, "outer: ");
    error_append_hint(&err, "first hint\n");
    error_append_hint(&err, "second %d", 2);
    EXPECT_STREQ(error_get_pretty(err), "outer: open disk: boom");

    CapturedOutput out(STDERR_FILENO);
    // Reporting takes over err, so it is not freed afterwards.
    error_report_err(err);
    EXPECT_EQ(out.take(), "p: outer: open disk: boom\nfirst hint\nsecond 2");
}

TEST_F(ErrorTest, prepend_to_an_empty_slot_asserts)
{
    EXPECT_DEATH(
        {
            Error *err = nullptr;
            error_prepend(&err, "x");
        },
        "Assertion");
}

TEST_F(ErrorTest, hint_on_special_or_empty_slot_asserts)
{
    const char *assertion = "err && errp != &error_abort && errp != &error_fatal";
    // All three misuses, two special destinations and an empty slot, are stopped by the same
    // assertion, hence one shared pattern.
    EXPECT_DEATH(error_append_hint(&error_abort, "h"), regex_quote(assertion));
    EXPECT_DEATH(error_append_hint(&error_fatal, "h"), regex_quote(assertion));
    EXPECT_DEATH(
        {
            Error *err = nullptr;
            error_append_hint(&err, "h");
        },
        regex_quote(assertion));
}

TEST_F(ErrorTest, copy_is_independent_of_its_source)
{
    Error *orig = nullptr;
    error_set_internal(&orig, "dir/file.c", 33, "g", ERROR_CLASS_KVM_MISSING_CAP, "boom");
    error_append_hint(&orig, "hint\n");
    Error *copy = error_copy(orig);

    EXPECT_NE(copy->msg, orig->msg);
    EXPECT_STREQ(copy->msg, "boom");
    EXPECT_EQ(copy->err_class, ERROR_CLASS_KVM_MISSING_CAP);
    // The source and function names are shared pointers, so they must outlive both errors. Message
    // and hint are separate allocations.
    EXPECT_EQ(copy->src, orig->src);
    EXPECT_EQ(copy->src_len, orig->src_len);
    EXPECT_EQ(copy->line, 33);
    EXPECT_EQ(copy->func, orig->func);
    ASSERT_NE(copy->hint, nullptr);
    EXPECT_NE(copy->hint, orig->hint);

    // Changing and then freeing the original shows that the copy's hint neither follows later
    // additions nor dangles.
    error_append_hint(&orig, "more\n");
    error_free(orig);
    EXPECT_STREQ(copy->hint->str, "hint\n");

    Error *plain = make_error("no hint");
    ErrorPtr plain_copy(error_copy(plain));
    error_free(plain);
    // A missing hint stays null in the copy rather than turning into an empty string.
    EXPECT_EQ(plain_copy->hint, nullptr);

    CapturedOutput out(STDERR_FILENO);
    error_report_err(copy);
    EXPECT_EQ(out.take(), "p: boom\nhint\n");
}

TEST_F(ErrorTest, copy_reported_through_abort_prints_whole_source_path)
{
    Error *orig = nullptr;
    // Has to sit directly above the creating call, because the expected text contains that line
    // number.
    const int line = __LINE__ + 1;
    error_setg(&orig, "boom");
    ErrorPtr owner(orig);
    std::string want = "^Unexpected error in " + regex_quote(std::string(__func__)) +
                       "\\(\\) at " + regex_quote(__FILE__) + ":" + std::to_string(line) +
                       ":\np: boom\n";
    // The copy is made inside the child process, so the parent's original is untouched and is
    // freed by its owner.
    EXPECT_EXIT(error_propagate(&error_abort, error_copy(orig)),
                testing::KilledBySignal(SIGABRT), want);
}

TEST_F(ErrorTest, warn_once_prints_first_time_and_frees_every_time)
{
    bool printed = false;
    CapturedOutput out(STDERR_FILENO);
    // The result tells whether this call printed. The flag is set at the same time, so later calls
    // with it only free their error.
    EXPECT_TRUE(warn_report_err_once_cond(&printed, make_error("one", "h\n")));
    EXPECT_TRUE(printed);
    EXPECT_FALSE(warn_report_err_once_cond(&printed, make_error("two")));
    EXPECT_FALSE(warn_report_err_once_cond(&printed, nullptr));
    // One call site runs three times and prints once. It keeps its own flag, since the local one
    // is already true by now.
    for (int i = 0; i < 3; i++) {
        warn_report_err_once(make_error("site"));
    }
    EXPECT_EQ(out.take(), "p: warning: one\nh\np: warning: site\n");
}

TEST_F(ErrorTest, reportf_prefixes_then_reports)
{
    CapturedOutput out(STDERR_FILENO);
    error_reportf_err(make_error("boom", "h\n"), "ctx %d: ", 1);
    warn_reportf_err(make_error("boom"), "ctx %d: ", 2);
    warn_report_err(make_error("plain"));
    EXPECT_EQ(out.take(), "p: ctx 1: boom\nh\np: warning: ctx 2: boom\np: warning: plain\n");
}

TEST_F(ErrorTest, propagate_prepend_only_amends_an_error_that_is_kept)
{
    Error *slot = nullptr;
    error_propagate_prepend(&slot, make_error("first"), "pre: ");
    ErrorPtr owner(slot);
    EXPECT_STREQ(error_get_pretty(slot), "pre: first");

    // The slot is taken, so the new error is dropped and the prefix must not reach the first one,
    // which would then read "pre: pre: first".
    error_propagate_prepend(&slot, make_error("second"), "pre: ");
    EXPECT_STREQ(error_get_pretty(slot), "pre: first");

    error_propagate_prepend(nullptr, make_error("dropped"), "pre: ");

    CapturedOutput out(STDERR_FILENO);
    // The prefix has to be applied before delivery, because this destination prints at once.
    error_propagate_prepend(&error_warn, make_error("boom"), "pre: ");
    EXPECT_EQ(out.take(), "p: warning: pre: boom\n");
}

TEST_F(ErrorTest, free_or_abort_frees_and_clears)
{
    Error *err = make_error("expected");
    // Meant for failures that are expected: it demands an error, frees it and nulls the variable,
    // so the same call just below asserts.
    error_free_or_abort(&err);
    EXPECT_EQ(err, nullptr);
    error_free(nullptr);

    EXPECT_DEATH(error_free_or_abort(&err), regex_quote("errp && *errp"));
    EXPECT_DEATH(error_free_or_abort(nullptr), regex_quote("errp && *errp"));
}

/* A caller that amends its callee's failure, as the guard convention intends. */
void failing_callee(Error **errp)
{
    error_setg(errp, "inner");
}

// Returns false when the callee failed and true otherwise. The abort case never gets back here,
// since it dies inside the callee.
bool guarded_caller(Error **errp)
{
    // Must come before any use of errp. It makes reading *errp valid when the caller passed null,
    // and delays a fatal exit until the prefix has been added.
    ERRP_GUARD();
    failing_callee(errp);
    if (*errp) {
        error_prepend(errp, "outer: ");
        return false;
    }
    return true;
}

TEST_F(ErrorTest, guard_lets_a_function_amend_its_failure)
{
    // The failure is still noticed although the caller wants no details.
    EXPECT_FALSE(guarded_caller(nullptr));

    Error *err = nullptr;
    EXPECT_FALSE(guarded_caller(&err));
    ErrorPtr owner(err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "outer: inner");

    /* &error_warn is not replaced: the callee's warning is printed at once
     * and the caller sees no failure to amend. */
    CapturedOutput out(STDERR_FILENO);
    EXPECT_TRUE(guarded_caller(&error_warn));
    EXPECT_EQ(out.take(), "p: warning: inner\n");

    // "outer: " is present because the exit happens only when the guarded function returns. Abort
    // below stops in the callee, so its text has no prefix.
    EXPECT_EXIT(guarded_caller(&error_fatal), testing::ExitedWithCode(1),
                "^p: outer: inner\n$");
    EXPECT_EXIT(guarded_caller(&error_abort), testing::KilledBySignal(SIGABRT),
                "^Unexpected error in failing_callee\\(\\) at .*\np: inner\n$");
}

} // namespace

} // namespace error_test
