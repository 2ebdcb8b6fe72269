/*
 * The texts block backends report: naming, context moves, and how a
 * backend describes itself as a parent in the node layer's messages.
 * Shared with their tests.
 */
#ifndef BLOCK_BLOCK_BACKEND_MESSAGES_H
#define BLOCK_BLOCK_BACKEND_MESSAGES_H

#include <inttypes.h>

inline constexpr char BLK_MSG_INVALID_NAME[] = "Invalid device name";
inline constexpr char BLK_MSG_DUPLICATE_NAME[] = "Device with id '%s' already exists";
inline constexpr char BLK_MSG_NAME_IS_NODE[] =
    "Device name '%s' conflicts with an existing node name";
inline constexpr char BLK_MSG_ACTIVE_CONTEXT_CHANGE[] =
    "Cannot change iothread of active block backend";

/* truncate and make-empty without a medium. */
inline constexpr char BLK_MSG_NO_MEDIUM[] = "No medium inserted";

/* The log line of the error policy: device id, node name, operation, offset, bytes, reason, action. */
inline constexpr char BLK_MSG_IO_ERROR_LOG[] =
    "BLOCK_IO_ERROR: device(%s), node(%s), operation(%s), offset(%" PRIu64 "), bytes(%" PRIu64
    "), reason(%s), action(%s)\n";

/* get_parent_desc of the root edge: by name (or device id), else unnamed. */
inline constexpr char BLK_MSG_PARENT_DESC[] = "block device '%s'";
inline constexpr char BLK_MSG_PARENT_DESC_UNNAMED[] = "an unnamed block device";

#endif
