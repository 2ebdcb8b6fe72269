/*
 * A message table entry filled in the way the code under test fills it,
 * for tests that compare the text an error carries:
 *
 *     EXPECT_EQ(take_error(err), string_printf(YIO_MSG_FILE_DUP, fd) + ": Bad file descriptor");
 *
 * GCC checks the arguments against the table entry's format.
 */
#ifndef TESTS_SUPPORT_STRING_PRINTF_H
#define TESTS_SUPPORT_STRING_PRINTF_H

#include <glib.h>
#include <stdarg.h>

#include <string>

G_GNUC_PRINTF(1, 2) inline std::string string_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    std::string result = text;
    g_free(text);
    return result;
}

#endif
