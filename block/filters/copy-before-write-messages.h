/* The texts of the copy-before-write filter, shared with its tests. */
#ifndef BLOCK_COPY_BEFORE_WRITE_MESSAGES_H
#define BLOCK_COPY_BEFORE_WRITE_MESSAGES_H

/* Prefixed to the block-copy engine's reason when the filter cannot create its state. */
inline constexpr char CBW_MSG_BCS_FAILED[] = "Cannot create block-copy-state: ";

#endif
