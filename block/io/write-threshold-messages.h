/* The texts of the write-threshold command, shared with its tests. */
#ifndef BLOCK_WRITE_THRESHOLD_MESSAGES_H
#define BLOCK_WRITE_THRESHOLD_MESSAGES_H

inline constexpr char WRITE_THRESHOLD_MSG_NO_DEVICE[] = "Device '%s' not found";

#endif
