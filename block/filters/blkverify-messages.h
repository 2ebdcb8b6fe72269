/* The texts of the blkverify filter, shared with its tests. */
#ifndef BLOCK_BLKVERIFY_MESSAGES_H
#define BLOCK_BLKVERIFY_MESSAGES_H

#include <inttypes.h>

inline constexpr char BLKVERIFY_MSG_NO_RAW[] =
    "blkverify requires raw copy and original image path";
inline constexpr char BLKVERIFY_MSG_NO_DIRNAME[] =
    "Cannot generate a base directory for blkverify nodes";
inline constexpr char BLKVERIFY_MSG_HELP_INTERNAL[] = "[internal use only, will be removed]";

/* A mismatch: this prefix ("write" or "read", offset, bytes), then one of the two reasons. */
inline constexpr char BLKVERIFY_MSG_PREFIX[] =
    "blkverify: %s offset=%" PRId64 " bytes=%" PRId64 " ";
inline constexpr char BLKVERIFY_MSG_RETURN_MISMATCH[] = "return value mismatch %d != %d";
inline constexpr char BLKVERIFY_MSG_CONTENTS_MISMATCH[] =
    "contents mismatch at offset %" PRId64;

#endif
