/*
 * The texts the block graph core reports (driver registry and probing,
 * nodes, edges, name queries and operation blockers), shared with its tests.
 */
#ifndef BLOCK_MESSAGES_H
#define BLOCK_MESSAGES_H

/* Registry and probing. */
inline constexpr char BLOCK_MSG_UNKNOWN_PROTOCOL[] = "Unknown protocol '%s'";
inline constexpr char BLOCK_MSG_PROBE_READ_FAILED[] =
    "Could not read image for determining its format";
inline constexpr char BLOCK_MSG_PROBE_NO_DRIVER[] =
    "Could not determine image format: No compatible driver found";
inline constexpr char BLOCK_MSG_READ_ONLY_DRIVER[] =
    "Driver '%s' can only be used for read-only devices";
inline constexpr char BLOCK_MSG_NOT_WHITELISTED[] = "Driver '%s' is not whitelisted";
inline constexpr char BLOCK_MSG_IMAGE_READ_ONLY[] = "Image is read-only";

/* File names. */
inline constexpr char BLOCK_MSG_RELATIVE_BACKING[] =
    "Cannot use relative backing file names for '%s'";
inline constexpr char BLOCK_MSG_NODE_EJECTED[] = "Node '%s' is ejected";
inline constexpr char BLOCK_MSG_NO_BASE_DIRECTORY[] =
    "Cannot generate a base directory for %s nodes";

/* Nodes and edges. */
inline constexpr char BLOCK_MSG_BACKING_BLOCKER[] = "node is used as backing hd of '%s'";
inline constexpr char BLOCK_MSG_BACKING_LINK_FAILED[] = "Could not update backing file link";
inline constexpr char BLOCK_MSG_NO_EMPTYING[] = "%s does not support emptying nodes";
inline constexpr char BLOCK_MSG_EMPTY_FAILED[] = "Failed to empty %s";
/* get_parent_desc of an edge whose parent is a node. */
inline constexpr char BLOCK_MSG_PARENT_NODE[] = "node '%s'";

/* Operation blockers: put in front of the newest blocker's reason. */
inline constexpr char BLOCK_MSG_NODE_BUSY[] = "Node '%s' is busy: ";

#endif
