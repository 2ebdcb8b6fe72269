/*
 * The texts the distribution printers give, shared with their tests.
 */
#ifndef UTIL_YDIST_MESSAGES_H
#define UTIL_YDIST_MESSAGES_H

/* What both printers give for a distribution without entries. */
inline constexpr char YDIST_EMPTY_TEXT[] = "(empty)";

#endif
