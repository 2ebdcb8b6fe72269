/*
 * The texts the request path of block nodes reports (limits and bound checks),
 * shared with its tests.
 */
#ifndef BLOCK_IO_MESSAGES_H
#define BLOCK_IO_MESSAGES_H

inline constexpr char IO_MSG_ALIGNMENT_TOO_LARGE[] =
    "Driver requires too large request alignment";

#include <inttypes.h>

/* Bound checks of requests, in the order they are made. */
inline constexpr char IO_MSG_OFFSET_NEGATIVE[] = "offset is negative: %" PRIi64;
inline constexpr char IO_MSG_BYTES_NEGATIVE[] = "bytes is negative: %" PRIi64;
inline constexpr char IO_MSG_BYTES_TOO_LARGE[] =
    "bytes(%" PRIi64 ") exceeds maximum(%" PRIi64 ")";
inline constexpr char IO_MSG_OFFSET_TOO_LARGE[] =
    "offset(%" PRIi64 ") exceeds maximum(%" PRIi64 ")";
inline constexpr char IO_MSG_SUM_TOO_LARGE[] =
    "sum of offset(%" PRIi64 ") and bytes(%" PRIi64 ") exceeds maximum(%" PRIi64 ")";
inline constexpr char IO_MSG_YIOV_OFFSET_OVERFLOW[] =
    "yiov_offset(%zu) overflow io vector size(%zu)";
inline constexpr char IO_MSG_YIOV_BYTES_OVERFLOW[] =
    "bytes(%" PRIi64 ") + yiov_offset(%zu) overflow io vector size(%zu)";

/* Names of tracked request types in the slow-request line. */
inline constexpr const char *IO_TRACKED_TYPE_NAMES[] = {"READ", "WRITE", "DISCARD", "TRUNCATE"};
inline constexpr char IO_TRACKED_TYPE_UNKNOWN[] = "UNKNOWN";

#endif
