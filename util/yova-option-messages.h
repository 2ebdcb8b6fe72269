/*
 * The texts that option lists report, print and hint, shared with their
 * tests.
 */
#ifndef UTIL_YOVA_OPTION_MESSAGES_H
#define UTIL_YOVA_OPTION_MESSAGES_H

/* Formats and phrases that util/yova-option.cc passes to its error, warning and hint calls. Some
   are complete formats, others are phrases inserted into one. */
inline constexpr char YOVA_OPT_ERR_INVALID_PARAM[] = "Invalid parameter '%s'";
/* The second argument is one of the YOVA_OPT_EXPECTS phrases below, so those have to read on after
   "expects". */
inline constexpr char YOVA_OPT_ERR_EXPECTS[] = "Parameter '%s' expects %s";
inline constexpr char YOVA_OPT_ERR_DUPLICATE_ID[] = "Duplicate ID '%s' for %s";
/* The value comes first here, the parameter name second. */
inline constexpr char YOVA_OPT_ERR_TOO_LARGE[] = "Value '%s' is too large for parameter '%s'";
inline constexpr char YOVA_OPT_ERR_OUT_OF_RANGE[] =
    "Value '%s' is out of range for parameter '%s'";
inline constexpr char YOVA_OPT_EXPECTS_IDENTIFIER[] = "an identifier";
inline constexpr char YOVA_OPT_EXPECTS_NUMBER[] = "a number";
inline constexpr char YOVA_OPT_EXPECTS_SIZE[] = "a non-negative number below 2^64";
inline constexpr char YOVA_OPT_HINT_IDENTIFIER[] =
    "Identifiers consist of letters, digits, '-', '.', '_', starting with a letter.\n";
inline constexpr char YOVA_OPT_HINT_SIZE_SUFFIX[] =
    "Optional suffix k, M, G, T, P or E means kilo-, mega-, giga-, tera-, peta-\n"
    "and exabytes, respectively.\n";
/* The first argument is "no" or an empty string, the second the name without that prefix. */
inline constexpr char YOVA_OPT_WARN_SHORT_BOOLEAN[] =
    "short-form boolean option '%s%s' deprecated";
inline constexpr char YOVA_OPT_HINT_NODELAY[] = "Please use nodelay=%s instead\n";
inline constexpr char YOVA_OPT_HINT_LONG_BOOLEAN[] = "Please use %s=%s instead\n";

#endif
