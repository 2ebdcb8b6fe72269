/*
 * The texts that truncation and the pass-throughs of block nodes (changed-
 * block bitmaps) report, shared with their tests.
 */
#ifndef BLOCK_IO_OPS_MESSAGES_H
#define BLOCK_IO_OPS_MESSAGES_H

inline constexpr char IO_OPS_MSG_NO_MEDIUM[] = "No medium inserted";
inline constexpr char IO_OPS_MSG_NO_BITMAP_PULL[] = "Node does not support bitmap pulling";
inline constexpr char IO_OPS_MSG_NO_BITMAP_PUSH[] = "Node does not support bitmap pushing";

#endif
