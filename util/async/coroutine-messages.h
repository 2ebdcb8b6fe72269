/*
 * The texts coroutines print before the program is stopped, shared with their
 * tests.
 */
#ifndef UTIL_ASYNC_COROUTINE_MESSAGES_H
#define UTIL_ASYNC_COROUTINE_MESSAGES_H

inline constexpr char YOVA_CO_MSG_ALREADY_SCHEDULED[] =
    "%s: Co-routine was already scheduled in '%s'\n";
inline constexpr char YOVA_CO_MSG_REENTERED[] = "Co-routine re-entered recursively\n";
inline constexpr char YOVA_CO_MSG_YIELD_TO_NO_ONE[] = "Co-routine is yielding to no one\n";

#endif
