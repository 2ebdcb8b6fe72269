/*
 * The texts the event loop prints or reports, shared with its tests.
 */
#ifndef UTIL_ASYNC_AIO_MESSAGES_H
#define UTIL_ASYNC_AIO_MESSAGES_H

inline constexpr char AIO_MSG_EPOLL_CREATE_FAILED[] = "Failed to create epoll instance: %s";
inline constexpr char AIO_MSG_NOTIFIER_FAILED[] = "Failed to initialize event notifier";
inline constexpr char AIO_MSG_BH_LEAKED[] = "%s: BH '%s' leaked, aborting...\n";
inline constexpr char AIO_MSG_BAD_POOL_PARAMS[] = "bad thread-pool-min/thread-pool-max values";

#endif
