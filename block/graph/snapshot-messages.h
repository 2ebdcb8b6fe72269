/*
 * The texts that internal snapshot operations report, shared with their
 * tests.
 */
#ifndef BLOCK_SNAPSHOT_MESSAGES_H
#define BLOCK_SNAPSHOT_MESSAGES_H

/* One node. */
inline constexpr char SNAPSHOT_MSG_LIST_FAILED[] = "Failed to get a snapshot list";
/* bdrv_snapshot_goto sets this for a node without driver. Listing and creating meet the same state
   but return a bare -ENOMEDIUM, having no Error argument. */
inline constexpr char SNAPSHOT_MSG_CLOSED[] = "Block driver is closed";
/* Passed to error_setg_errno, which appends the text of the errno, so the message carries no
   trailing colon. */
inline constexpr char SNAPSHOT_MSG_NO_SIZE[] = "Cannot get block device size";
inline constexpr char SNAPSHOT_MSG_LOAD_FAILED[] = "Failed to load snapshot";
inline constexpr char SNAPSHOT_MSG_NOT_SUPPORTED[] = "Block driver does not support snapshots";
inline constexpr char SNAPSHOT_MSG_NO_MEDIUM[] = "Device '%s' has no medium";
inline constexpr char SNAPSHOT_MSG_NO_ID_NOR_NAME[] = "snapshot_id and name are both NULL";
/* The format name comes first and the device name second; callers must pass them in that order. */
inline constexpr char SNAPSHOT_MSG_NO_DELETE[] =
    "Block format '%s' used by device '%s' does not support internal snapshot deletion";
inline constexpr char SNAPSHOT_MSG_NOT_READONLY[] = "Device is not readonly";
inline constexpr char SNAPSHOT_MSG_NO_LOAD_TMP[] =
    "Block format '%s' used by device '%s' does not support temporarily loading internal "
    "snapshots";

/* All nodes. */
inline constexpr char SNAPSHOT_MSG_NO_DEVICES[] =
    "At least one device is required for snapshot";
inline constexpr char SNAPSHOT_MSG_NO_NODE[] = "No block device node '%s'";
inline constexpr char SNAPSHOT_MSG_CANNOT_SNAPSHOT[] =
    "Device '%s' is writable but does not support snapshots";
inline constexpr char SNAPSHOT_MSG_CREATE_FAILED[] = "Could not create snapshot '%s' on '%s'";
/* Ends in ": " because error_prepend puts it in front of an error that is already set. The create
   text has no such tail, as it is the whole error. */
inline constexpr char SNAPSHOT_MSG_GOTO_FAILED[] = "Could not load snapshot '%s' on '%s': ";
inline constexpr char SNAPSHOT_MSG_DELETE_FAILED[] = "Could not delete snapshot '%s' on '%s': ";
inline constexpr char SNAPSHOT_MSG_VMSTATE_CANNOT[] =
    "vmstate block device '%s' does not support snapshots";
/* Also reported for a named node that exists but is not in the device list, or that was skipped as
   flash. */
inline constexpr char SNAPSHOT_MSG_VMSTATE_MISSING[] =
    "vmstate block device '%s' does not exist";
inline constexpr char SNAPSHOT_MSG_NO_VMSTATE_NODE[] =
    "no block device can store vmstate for snapshot";

#endif
