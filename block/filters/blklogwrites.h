/*
 * The "blklogwrites" filter: every request goes unchanged to the data child
 * "file", and every write, zero write, discard and flush is then appended
 * as a record to the log child "log" in the device-mapper log-writes
 * format, so that replaying the log reproduces the writes the image saw.
 */
#ifndef BLOCK_BLKLOGWRITES_H
#define BLOCK_BLKLOGWRITES_H

#include <stdint.h>

/* The log format (all integers little-endian). */
inline constexpr uint64_t BLK_LOG_WRITES_MAGIC = 0x6a736677736872ULL;
inline constexpr uint64_t BLK_LOG_WRITES_VERSION = 1;
/* Record flags; values of 0x10 and above are invalid. */
inline constexpr uint64_t LOG_FLUSH_FLAG = 0x1;
inline constexpr uint64_t LOG_FUA_FLAG = 0x2;
inline constexpr uint64_t LOG_DISCARD_FLAG = 0x4;
inline constexpr uint64_t LOG_MARK_FLAG = 0x8;
inline constexpr uint64_t LOG_FLAG_MASK =
    LOG_FLUSH_FLAG | LOG_FUA_FLAG | LOG_DISCARD_FLAG | LOG_MARK_FLAG;

/* Registers "blklogwrites" (the registration table's blklogwrites row). */
void bdrv_blk_log_writes_init(void);

#endif
