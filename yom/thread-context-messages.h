/*
 * The texts the thread-context object reports, shared with its tests.
 */
#ifndef YOM_THREAD_CONTEXT_MESSAGES_H
#define YOM_THREAD_CONTEXT_MESSAGES_H

/* Holds the printf-style formats and plain texts passed to error_setg when thread-context
   properties or completion fail; the two affinity-call formats each take one string, the
   g_strerror text of the returned error code, so the argument must match. */
inline constexpr char THREAD_CONTEXT_MSG_SET_FAILED[] = "Setting CPU affinity failed: %s";
inline constexpr char THREAD_CONTEXT_MSG_GET_FAILED[] = "Getting CPU affinity failed: %s";
inline constexpr char THREAD_CONTEXT_MSG_MIXING[] =
    "Mixing CPU and node affinity not supported";
inline constexpr char THREAD_CONTEXT_MSG_NO_CPUS[] = "CPU list is empty";
inline constexpr char THREAD_CONTEXT_MSG_NO_NODES[] = "Node list is empty";
inline constexpr char THREAD_CONTEXT_MSG_NODES_NO_CPUS[] = "The nodes select no CPUs";
inline constexpr char THREAD_CONTEXT_MSG_NOT_STARTED[] = "Object not initialized yet";

#endif
