/*
 * The texts the number conversions print, shared with their tests.
 */
#ifndef UTIL_CUTILS_MESSAGES_H
#define UTIL_CUTILS_MESSAGES_H

/* The warning parse_debug_env prints for a value outside [0, max]. */
inline constexpr char PARSE_DEBUG_ENV_RANGE_WARNING[] = "%s not in [0, %d]";

/* What yapi_bool_parse reports for a word it does not know. */
inline constexpr char CUTILS_BOOL_EXPECTS[] = "Parameter '%s' expects 'on' or 'off'";

#endif
