/*
 * The line the aligned allocator prints before it aborts, shared with its
 * tests.
 */
#ifndef UTIL_MEMALIGN_MESSAGES_H
#define UTIL_MEMALIGN_MESSAGES_H

inline constexpr char YOVA_MEMALIGN_FAILED[] =
    "yova_memalign: failed to allocate %zu bytes at alignment %zu: %s\n";

#endif
