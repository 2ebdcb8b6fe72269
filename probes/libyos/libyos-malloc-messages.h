/*
 * The texts the guest-memory allocator prints before a failure, shared with
 * its tests.
 */
#ifndef PROBES_LIBYOS_LIBYOS_MALLOC_MESSAGES_H
#define PROBES_LIBYOS_LIBYOS_MALLOC_MESSAGES_H

#include <inttypes.h>

inline constexpr char YGUEST_MSG_OUT_OF_MEMORY[] = "Out of guest memory.\n";
inline constexpr char YGUEST_MSG_NO_RECORD[] =
    "Error: no record found for an allocation at 0x%016" PRIx64 ".\n";
inline constexpr char YGUEST_MSG_LEAK[] =
    "guest malloc leak @ 0x%016" PRIx64 "; size 0x%016" PRIx64 ".\n";
inline constexpr char YGUEST_MSG_FREE_LIST_CORRUPTED[] = "Free list is corrupted.\n";

#endif
