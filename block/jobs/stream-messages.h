/* The texts of the stream job, shared with its tests. */
#ifndef BLOCK_STREAM_MESSAGES_H
#define BLOCK_STREAM_MESSAGES_H

inline constexpr char STREAM_MSG_NO_LENGTH[] = "unable to get length for '%s'";
inline constexpr char STREAM_MSG_BASE_NOT_IN_CHAIN[] =
    "'%s' is not in the backing chain of '%s'";

#endif
