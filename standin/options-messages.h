/*
 * The texts of the stand-in's command-line errors, shared with their tests.
 */
#ifndef STANDIN_OPTIONS_MESSAGES_H
#define STANDIN_OPTIONS_MESSAGES_H

/* Holds the printf-style formats for command-line errors; the arguments at each error_setg call
   must match the conversions in number and order. */
inline constexpr char STANDIN_MSG_UNKNOWN_OPTION[] = "'%s' is not a valid option";
inline constexpr char STANDIN_MSG_MISSING_ARG[] = "'%s' needs a value";
/* Takes an option and its value, or for a single parameter its key and value, as in 'readonly
   yes'. */
inline constexpr char STANDIN_MSG_BAD_VALUE[] = "'%s %s' is not supported";
inline constexpr char STANDIN_MSG_BAD_KEY[] = "'%s': unexpected parameter '%s'";
inline constexpr char STANDIN_MSG_MISSING_KEY[] = "'%s': parameter '%s' is missing";
inline constexpr char STANDIN_MSG_BAD_SIZE[] = "'%s' is not a RAM size";
inline constexpr char STANDIN_MSG_UNKNOWN_FAMILY[] = "'%s' names no target of the stand-in";
inline constexpr char STANDIN_MSG_UNKNOWN_MACHINE[] = "no machine type '%s'";
inline constexpr char STANDIN_MSG_UNKNOWN_CPU[] = "no CPU model '%s'";
inline constexpr char STANDIN_MSG_UNKNOWN_DEVICE[] = "no device type '%s'";
inline constexpr char STANDIN_MSG_UNKNOWN_ACCEL[] = "no accelerator '%s'";
inline constexpr char STANDIN_MSG_UNKNOWN_CHARDEV[] = "no chardev with id '%s'";
inline constexpr char STANDIN_MSG_DUPLICATE_CHARDEV[] = "two chardevs with id '%s'";
/* The option comes first, then the item in which no "=" was found. */
inline constexpr char STANDIN_MSG_NO_VALUE[] = "'%s': expected '=' after '%s'";

#endif
