/*
 * The texts that truncation and the pass-throughs of block nodes (changed-
 * block bitmaps) report, shared with their tests.
 */
#ifndef BLOCK_IO_OPS_MESSAGES_H
#define BLOCK_IO_OPS_MESSAGES_H

#include <inttypes.h>

/* Defines fixed error texts as inline constexpr arrays, so that every source including the header
   refers to one and the same array and a wording is changed in one place. */
inline constexpr char IO_OPS_MSG_NO_MEDIUM[] = "No medium inserted";
inline constexpr char IO_OPS_MSG_NO_BITMAP_PULL[] = "Node does not support bitmap pulling";
inline constexpr char IO_OPS_MSG_NO_BITMAP_PUSH[] = "Node does not support bitmap pushing";

inline constexpr char IO_OPS_MSG_NEGATIVE_SIZE[] = "Image size cannot be negative";
/* A printf format rather than a finished text: it takes two int64_t values, the offset and then
   the maximum. PRId64 supplies the platform's conversion for that width. */
inline constexpr char IO_OPS_MSG_SIZE_TOO_LARGE[] =
    "offset(%" PRId64 ") exceeds maximum(%" PRId64 ")";
inline constexpr char IO_OPS_MSG_OLD_SIZE[] = "Failed to get old image size";
inline constexpr char IO_OPS_MSG_READ_ONLY[] = "Image is read-only";
inline constexpr char IO_OPS_MSG_PREPARE[] = "Failed to prepare request for truncation";
inline constexpr char IO_OPS_MSG_BACKING_SIZE[] = "Could not get backing file size";
inline constexpr char IO_OPS_MSG_TRUNCATE_FLAGS[] =
    "Block driver does not support requested flags";
inline constexpr char IO_OPS_MSG_NO_RESIZE[] = "Image format driver does not support resize";
inline constexpr char IO_OPS_MSG_REFRESH[] = "Could not refresh total sector count";

#endif
