/*
 * The texts the host seam reports (running host programs), shared with its
 * tests.
 */
#ifndef UTIL_HOST_OS_MESSAGES_H
#define UTIL_HOST_OS_MESSAGES_H

inline constexpr char HOST_OS_MSG_PROGRAM_NOT_BARE[] =
    "Program name '%s' must not name a directory";
inline constexpr char HOST_OS_MSG_PROGRAM_NOT_TRUSTED[] =
    "Program '%s' is not in a trusted directory";
inline constexpr char HOST_OS_MSG_PROGRAM_START[] = "Could not start '%s': %s";
inline constexpr char HOST_OS_MSG_PROGRAM_EXIT[] = "Program exited with status %d";
inline constexpr char HOST_OS_MSG_PROGRAM_SIGNAL[] = "Program killed by signal %d";
inline constexpr char HOST_OS_MSG_PROGRAM_WAIT[] = "Program ended with wait status 0x%x";

#endif
