/*
 * The texts the request path of block nodes reports (limits so far),
 * shared with its tests.
 */
#ifndef BLOCK_IO_MESSAGES_H
#define BLOCK_IO_MESSAGES_H

inline constexpr char IO_MSG_ALIGNMENT_TOO_LARGE[] =
    "Driver requires too large request alignment";

#endif
