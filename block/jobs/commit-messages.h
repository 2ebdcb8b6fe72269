/* The texts of commit, shared with its tests. */
#ifndef BLOCK_COMMIT_MESSAGES_H
#define BLOCK_COMMIT_MESSAGES_H

inline constexpr char COMMIT_MSG_SAME_FILES[] =
    "Invalid files for merge: top and base are the same";
inline constexpr char COMMIT_MSG_BASE_SIZE[] = "Could not inquire base image size";
inline constexpr char COMMIT_MSG_TOP_SIZE[] = "Could not inquire top image size";

/* The driver name of the filter that holds the chain together while it is committed. */
inline constexpr char COMMIT_TOP_FORMAT_NAME[] = "commit_top";

#endif
