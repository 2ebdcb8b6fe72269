/*
 * The texts of the stand-in's command-line errors, shared with their tests.
 */
#ifndef STANDIN_OPTIONS_MESSAGES_H
#define STANDIN_OPTIONS_MESSAGES_H

inline constexpr char STANDIN_MSG_UNKNOWN_OPTION[] = "'%s' is not a valid option";
inline constexpr char STANDIN_MSG_MISSING_ARG[] = "'%s' requires an argument";
inline constexpr char STANDIN_MSG_BAD_VALUE[] = "'%s %s' is not supported";
inline constexpr char STANDIN_MSG_BAD_KEY[] = "'%s': unexpected parameter '%s'";
inline constexpr char STANDIN_MSG_MISSING_KEY[] = "'%s': parameter '%s' is missing";
inline constexpr char STANDIN_MSG_BAD_SIZE[] = "'%s': invalid RAM size";
inline constexpr char STANDIN_MSG_UNKNOWN_MACHINE[] = "unsupported machine type '%s'";
inline constexpr char STANDIN_MSG_UNKNOWN_DEVICE[] = "'%s' is not a valid device model name";
inline constexpr char STANDIN_MSG_UNKNOWN_ACCEL[] = "invalid accelerator '%s'";
inline constexpr char STANDIN_MSG_UNKNOWN_CHARDEV[] = "chardev '%s' not found";
inline constexpr char STANDIN_MSG_DUPLICATE_CHARDEV[] = "duplicate chardev id '%s'";
inline constexpr char STANDIN_MSG_NO_VALUE[] = "'%s': expected '=' after '%s'";

#endif
