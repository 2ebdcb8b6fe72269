/*
 * The message of an error a test expected, in one form for every test: the
 * error's text, or TEST_NO_ERROR when none was set, so a table of cases can
 * name success and failure in the same column.
 *
 *     Error *err = nullptr;
 *     EXPECT_EQ(f(&err), -1);
 *     EXPECT_EQ(take_error(err), "the message");   // err is null again
 *
 *     ErrorCatch e;                                // frees what it caught
 *     g(..., &e.err);
 *     EXPECT_EQ(e.text(), "the message");
 */
#ifndef TESTS_SUPPORT_ERROR_H
#define TESTS_SUPPORT_ERROR_H

#include <string.h>

#include <string>

#include "util/error.h"

/* What every helper here says where no error was set. */
inline constexpr char TEST_NO_ERROR[] = "(no error)";

/* The message of err, or TEST_NO_ERROR; err stays the caller's. */
inline std::string error_text(const Error *err)
{
    return err ? error_get_pretty(err) : TEST_NO_ERROR;
}

/* The message, or TEST_NO_ERROR; the error is freed and the slot emptied. */
inline std::string take_error(Error *&err)
{
    std::string msg = error_text(err);
    error_free(err);
    err = nullptr;
    return msg;
}

/* As take_error, with the hint after a '|' when the error carries one. */
inline std::string take_error_with_hint(Error *&err)
{
    std::string msg = error_text(err);
    if (err && err->hint) {
        msg += "|";
        msg += err->hint->str;
    }
    error_free(err);
    err = nullptr;
    return msg;
}

/* What error_setg_errno makes of msg and err: the message, ": " and the errno text. */
inline std::string error_with_errno(const std::string &msg, int err)
{
    return msg + ": " + strerror(err);
}

/* An error slot that frees what it caught. */
struct ErrorCatch {
    Error *err = nullptr;

    ErrorCatch() = default;
    ErrorCatch(const ErrorCatch &) = delete;
    ErrorCatch &operator=(const ErrorCatch &) = delete;
    ~ErrorCatch() { error_free(err); }

    std::string text() const { return error_text(err); }
    /* The hint, or "" when there is none. */
    std::string hint() const { return err && err->hint ? err->hint->str : ""; }
    ErrorClass err_class() const { return error_get_class(err); }
    void clear()
    {
        error_free(err);
        err = nullptr;
    }
};

#endif
