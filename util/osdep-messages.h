/*
 * The texts the OS helpers print or report, shared with their tests.
 */
#ifndef UTIL_OSDEP_MESSAGES_H
#define UTIL_OSDEP_MESSAGES_H

inline constexpr char OSDEP_MSG_PARSE_FDSET[] = "Could not parse fdset %s";
inline constexpr char OSDEP_MSG_OPEN_FAILED[] = "Could not %s '%s'";
inline constexpr char OSDEP_MSG_NO_O_DIRECT[] =
    "Could not %s '%s': filesystem does not support O_DIRECT";
inline constexpr char OSDEP_MSG_MAY_NOT_O_DIRECT[] = "file system may not support O_DIRECT";
inline constexpr char OSDEP_MSG_PROBE_NULL[] =
    "Failed to open /dev/null for OFD lock probing: %s\n";
inline constexpr char OSDEP_MSG_MPROTECT[] = "%s: mprotect failed: %s";

#endif
