/*
 * The texts the error objects print or build, shared with their tests.
 */
#ifndef UTIL_ERROR_MESSAGES_H
#define UTIL_ERROR_MESSAGES_H

/* The lines before the abort of an error given to error_abort. */
inline constexpr char ERROR_ABORT_FUNC_FMT[] = "Unexpected error in %s() at %.*s:%d:\n";
inline constexpr char ERROR_ABORT_FMT[] = "Unexpected error at %.*s:%d:\n";
/* error_setg_file_open's message; the system's text follows. */
inline constexpr char ERROR_FILE_OPEN_FMT[] = "Could not open '%s'";

#endif
