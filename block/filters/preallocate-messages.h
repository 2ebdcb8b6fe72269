/* The texts of the preallocate filter, shared with its tests. */
#ifndef BLOCK_PREALLOCATE_MESSAGES_H
#define BLOCK_PREALLOCATE_MESSAGES_H

/* Holds the preallocate filter's option help and its error formats, whose conversions must match
   the arguments given to error_setg. */
inline constexpr char PREALLOCATE_MSG_HELP_ALIGN[] =
    "on preallocation, align file length to this number, default 1M";
/* The 128M repeats PREALLOCATE_DEFAULT_SIZE (128 << 20) by hand, so change both together. */
inline constexpr char PREALLOCATE_MSG_HELP_SIZE[] = "how much to preallocate, default 128M";

inline constexpr char PREALLOCATE_MSG_ALIGN_SECTOR[] =
    "prealloc-align parameter of preallocate filter is not aligned to %llu";
inline constexpr char PREALLOCATE_MSG_ALIGN_CHILD[] =
    "prealloc-align parameter of preallocate filter is not aligned to underlying node request "
    "alignment (%i)";
inline constexpr char PREALLOCATE_MSG_ALIGN_TOO_LARGE[] =
    "prealloc-align parameter of preallocate filter must be below 4 GiB";
/* The number is INT64_MAX, the most the signed prealloc_size can hold. */
inline constexpr char PREALLOCATE_MSG_SIZE_TOO_LARGE[] =
    "prealloc-size parameter of preallocate filter must not exceed 9223372036854775807";

inline constexpr char PREALLOCATE_MSG_NO_LENGTH[] = "failed to get file length";
/* Ends in a colon and space because error_prepend puts it before the failed truncation's own text. */
inline constexpr char PREALLOCATE_MSG_DROP_FAILED[] =
    "preallocate-filter: failed to drop write-zero preallocation: ";

#endif
