/*
 * The texts the dirty-bitmap commands report, shared with their tests.
 * The bitmaps' own checks and merge report theirs from
 * block/io/dirty-bitmap-messages.h.
 */
#ifndef BLOCK_MONITOR_DIRTY_BITMAP_CMDS_MESSAGES_H
#define BLOCK_MONITOR_DIRTY_BITMAP_CMDS_MESSAGES_H

/* These are printf-style formats passed to error_setg, so a changed %s must be matched at each
   call. */
inline constexpr char BITMAP_CMD_MSG_NO_NODE[] = "Node cannot be NULL";
inline constexpr char BITMAP_CMD_MSG_NO_NAME[] = "Bitmap name cannot be NULL";
inline constexpr char BITMAP_CMD_MSG_NODE_NOT_FOUND[] = "Node '%s' not found";
inline constexpr char BITMAP_CMD_MSG_BITMAP_NOT_FOUND[] = "Dirty bitmap '%s' not found";
/* Adding a bitmap reports this for a null name too. */
inline constexpr char BITMAP_CMD_MSG_EMPTY_NAME[] = "Bitmap name cannot be empty";
/* 768 exceeds the minimum but is still refused, as it has two bits set. */
inline constexpr char BITMAP_CMD_MSG_GRANULARITY[] =
    "Granularity must be power of 2 and at least 512";
inline constexpr char BITMAP_CMD_MSG_PERSISTENT_READ_ONLY[] =
    "Cannot add a persistent bitmap to read-only or inactive node '%s'";
/* Raised when the merge reaches that source, so earlier ones may already be merged. */
inline constexpr char BITMAP_CMD_MSG_REMOVE_NEEDS_PULL[] =
    "option '__fz_remove-on-pull' requires '__fz_pull' to be set";
/* A pushing merge needs one source that is not pulled, to take its temporary bitmap's granularity
   from. */
inline constexpr char BITMAP_CMD_MSG_NO_REAL_BITMAP[] = "No real bitmap in 'bitmaps' list";

#endif
