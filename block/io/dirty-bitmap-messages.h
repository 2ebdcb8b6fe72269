/*
 * The texts dirty bitmaps report: creation, the usability check and the
 * merge, the freeze protocol and the persistent-bitmap pass-through.
 * Shared with their tests.
 */
#ifndef BLOCK_DIRTY_BITMAP_MESSAGES_H
#define BLOCK_DIRTY_BITMAP_MESSAGES_H

#include <inttypes.h>

/* Keeps the printf-style formats of the dirty bitmap errors in one place. The %s stands for a
   bitmap name, except in the store message, where it is a device or node name. */
inline constexpr char BDRV_BITMAP_MSG_EXISTS[] = "Bitmap already exists: %s";
inline constexpr char BDRV_BITMAP_MSG_NAME_TOO_LONG[] = "Bitmap name too long: %s";
inline constexpr char BDRV_BITMAP_MSG_NO_LENGTH[] = "could not get length of device";

/* The busy, read-only and inconsistent texts go through one helper that supplies the bitmap name
   alone, so each must hold exactly one %s. */
inline constexpr char BDRV_BITMAP_MSG_BUSY[] =
    "Bitmap '%s' is currently in use by another operation and cannot be used";
inline constexpr char BDRV_BITMAP_MSG_READONLY[] =
    "Bitmap '%s' is readonly and cannot be modified";
inline constexpr char BDRV_BITMAP_MSG_INCONSISTENT[] =
    "Bitmap '%s' is inconsistent and cannot be used";
/* Appended as a hint after the message, so it carries its own newline. */
inline constexpr char BDRV_BITMAP_HINT_INCONSISTENT[] =
    "Try block-dirty-bitmap-remove to delete this bitmap from disk\n";

inline constexpr char BDRV_BITMAP_MSG_HAS_SUCCESSOR[] =
    "Cannot create a successor for a bitmap that already has one";
inline constexpr char BDRV_BITMAP_MSG_NO_SUCCESSOR_ABDICATE[] =
    "Cannot relinquish control if there's no successor present";
inline constexpr char BDRV_BITMAP_MSG_NO_SUCCESSOR_RECLAIM[] =
    "Cannot reclaim a successor when none is present";

/* The destination's size is passed first, then the source's. */
inline constexpr char BDRV_BITMAP_MSG_SIZES_DIFFER[] =
    "Bitmaps are of different sizes (destination size is %" PRId64 ", source size is %" PRId64
    ") and can't be merged";

inline constexpr char BDRV_BITMAP_MSG_CANNOT_STORE[] = "Can't store persistent bitmaps to %s";

#endif
