/* The texts of the compress filter, shared with its tests. */
#ifndef BLOCK_COMPRESS_MESSAGES_H
#define BLOCK_COMPRESS_MESSAGES_H

inline constexpr char COMPRESS_MSG_NOT_SUPPORTED[] =
    "Compression is not supported for underlying format: %s";
inline constexpr char COMPRESS_MSG_NO_FORMAT[] = "(no format)";

#endif
