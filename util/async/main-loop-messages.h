/*
 * The texts the main loop reports, shared with its tests.
 */
#ifndef UTIL_ASYNC_MAIN_LOOP_MESSAGES_H
#define UTIL_ASYNC_MAIN_LOOP_MESSAGES_H

inline constexpr char MAIN_LOOP_MSG_SIGNALFD[] = "failed to create signalfd";
inline constexpr char MAIN_LOOP_MSG_SIGFD_READ[] = "read from sigfd returned %zd: %s";
inline constexpr char MAIN_LOOP_MSG_ONE_INSTANCE[] = "only one main-loop instance allowed";
inline constexpr char MAIN_LOOP_MSG_NOT_READY[] = "yova aio context not ready";

#endif
