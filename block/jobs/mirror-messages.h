/* The texts of the mirror job, shared with its tests. */
#ifndef BLOCK_MIRROR_MESSAGES_H
#define BLOCK_MIRROR_MESSAGES_H

inline constexpr char MIRROR_MSG_SYNC_NOT_SUPPORTED[] = "Sync mode '%s' not supported";
inline constexpr char MIRROR_MSG_BUF_SIZE[] = "Invalid parameter 'buf-size'";
inline constexpr char MIRROR_MSG_INTO_ITSELF[] = "Can't mirror node into itself";
inline constexpr char MIRROR_MSG_FILTER_ON_CHAIN[] =
    "Cannot mirror to a filter on top of a node in the source's backing chain";
inline constexpr char MIRROR_MSG_SIZES_DIFFER[] =
    "Source and target image have different sizes";
inline constexpr char MIRROR_MSG_CANNOT_COMPLETE[] =
    "The active block job '%s' cannot be completed";
inline constexpr char MIRROR_MSG_NODE_NOT_FOUND[] = "Node name '%s' not found";
inline constexpr char MIRROR_MSG_REPLACED_BLOCKER[] =
    "block device is in use by block-job-complete";
/* node to replace, target */
inline constexpr char MIRROR_MSG_CANNOT_REPLACE[] =
    "Can no longer replace '%s' by '%s', because it can no longer be guaranteed that doing so "
    "would not lead to an abrupt change of visible data";
/* requested copy mode */
inline constexpr char MIRROR_MSG_CHANGE_NOT_IMPLEMENTED[] =
    "Change to copy mode '%s' is not implemented";
/* expected copy mode, current copy mode */
inline constexpr char MIRROR_MSG_UNEXPECTED_COPY_MODE[] =
    "Expected current copy mode '%s', got '%s'";

/* The driver name of the filter the job puts above its source. */
inline constexpr char MIRROR_TOP_FORMAT_NAME[] = "mirror_top";

#endif
