/* The texts of the blklogwrites filter, shared with its tests. */
#ifndef BLOCK_BLKLOGWRITES_MESSAGES_H
#define BLOCK_BLKLOGWRITES_MESSAGES_H

#include <inttypes.h>

/* Appending takes the sector size from the log's superblock, so giving the option as well is
   refused even when both agree. */
inline constexpr char BLK_LOG_WRITES_MSG_APPEND_SECTOR_SIZE[] =
    "log-append and log-sector-size are mutually exclusive";
/* An empty log does not raise this: the resume falls back to default superblock fields. */
inline constexpr char BLK_LOG_WRITES_MSG_READ_SUPER[] = "Could not read log superblock";
inline constexpr char BLK_LOG_WRITES_MSG_BAD_MAGIC[] = "Invalid log superblock magic";
inline constexpr char BLK_LOG_WRITES_MSG_BAD_VERSION[] = "Unsupported log version %" PRIu64;
/* Appending reaches this too, after the resume skips the record walk for such a size. */
inline constexpr char BLK_LOG_WRITES_MSG_BAD_SECTOR_SIZE[] = "Invalid log sector size %" PRIu64;
/* Only zero is refused, as the interval divides record numbers. */
inline constexpr char BLK_LOG_WRITES_MSG_BAD_INTERVAL[] =
    "Invalid log superblock update interval %" PRIu64;
/* Entries count from 0 here; a failed length query also reports entry 0. */
inline constexpr char BLK_LOG_WRITES_MSG_READ_ENTRY[] = "Failed to read log entry %" PRIu64;
inline constexpr char BLK_LOG_WRITES_MSG_BAD_FLAGS[] =
    "Invalid flags 0x%" PRIx64 " in log entry %" PRIu64;
/* A corrupt superblock or record header that would send the append open past the log. */
inline constexpr char BLK_LOG_WRITES_MSG_TOO_MANY_ENTRIES[] =
    "Log superblock counts %" PRIu64 " entries, more than a log of %" PRIu64
    " sectors can hold";
/* In a 10-sector log counting 3 records, a first record of 20 data sectors moves the walk from
   sector 1 to 22, so entry 1 is reported. */
inline constexpr char BLK_LOG_WRITES_MSG_ENTRY_OUTSIDE[] =
    "Log entry %" PRIu64 " lies outside the log";

inline constexpr char BLK_LOG_WRITES_MSG_HELP_APPEND[] = "Append to an existing log";
inline constexpr char BLK_LOG_WRITES_MSG_HELP_SECTOR_SIZE[] = "Log sector size";
inline constexpr char BLK_LOG_WRITES_MSG_HELP_INTERVAL[] =
    "Log superblock update interval (# of write requests)";

#endif
