/* The texts of commit, shared with its tests. */
#ifndef BLOCK_COMMIT_MESSAGES_H
#define BLOCK_COMMIT_MESSAGES_H

/* The driver name of the filter that holds the chain together while it is committed. */
inline constexpr char COMMIT_TOP_FORMAT_NAME[] = "commit_top";

#endif
