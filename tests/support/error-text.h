/*
 * The message of an error a test expected, taken out of its slot.
 *
 *     Error *err = nullptr;
 *     EXPECT_EQ(f(&err), -1);
 *     EXPECT_EQ(take_error(err), "the message");   // err is null again
 */
#ifndef TESTS_SUPPORT_ERROR_TEXT_H
#define TESTS_SUPPORT_ERROR_TEXT_H

#include <string>

#include "util/error.h"

/* The message, or "(no error)" when the slot is empty; the slot is emptied. */
inline std::string take_error(Error *&err)
{
    if (!err) {
        return "(no error)";
    }
    std::string msg = error_get_pretty(err);
    error_free(err);
    err = nullptr;
    return msg;
}

#endif
