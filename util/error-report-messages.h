/*
 * The texts error reports print around the caller's message, shared with
 * their tests.
 */
#ifndef UTIL_ERROR_REPORT_MESSAGES_H
#define UTIL_ERROR_REPORT_MESSAGES_H

/* What a warning and an informational line begin with after the program name. */
inline constexpr char REPORT_TAG_WARNING[] = "warning: ";
inline constexpr char REPORT_TAG_INFO[] = "info: ";

#endif
