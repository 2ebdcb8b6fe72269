/*
 * The line the thread primitives print before they abort on a failed system
 * call (the operation, then the system's text), shared with their tests.
 */
#ifndef UTIL_THREAD_MESSAGES_H
#define UTIL_THREAD_MESSAGES_H

inline constexpr char YOVA_THREAD_FAILURE[] = "yova: %s: %s\n";

#endif
