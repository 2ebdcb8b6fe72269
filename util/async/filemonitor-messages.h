/*
 * The texts the file monitor reports, shared with its tests.
 */
#ifndef UTIL_ASYNC_FILEMONITOR_MESSAGES_H
#define UTIL_ASYNC_FILEMONITOR_MESSAGES_H

inline constexpr char YOVA_FILE_MONITOR_ERR_INIT[] = "Unable to initialize inotify";
inline constexpr char YOVA_FILE_MONITOR_ERR_WATCH_FMT[] = "Unable to watch '%s'";
inline constexpr char YOVA_FILE_MONITOR_ERR_READ_FMT[] =
    "Failure monitoring inotify FD '%s',disabling events";

#endif
