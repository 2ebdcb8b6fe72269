/*
 * The texts of the I/O accounting: the interval check and the slow-request
 * line, shared with its tests.
 */
#ifndef BLOCK_ACCOUNTING_MESSAGES_H
#define BLOCK_ACCOUNTING_MESSAGES_H

#include <inttypes.h>

inline constexpr char BLOCK_ACCT_MSG_BAD_INTERVAL[] = "Invalid interval length: %u";
/* type, bytes, latency s, latency ms, start time, start ms, node, format, file */
inline constexpr char BLOCK_LONG_IO_LINE[] =
    "long %s[%" PRId64 "] IO request: %u.%03u since %s.%03d bs: %s(%s, %s)\n";
/* The start time's layout (strftime) in that line. */
inline constexpr char BLOCK_LONG_IO_TIME_FORMAT[] = "%m-%d %H:%M:%S";
/* The node name that line gives for a backend without a node. */
inline constexpr char BLOCK_LONG_IO_NO_NODE[] = "unknown";

#endif
