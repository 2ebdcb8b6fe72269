/*
 * The texts the I/O command interpreter prints: dispatch errors, help,
 * number and pattern errors, buffers, reports, and the commands' own.
 */
#ifndef YOVA_IO_CMDS_MESSAGES_H
#define YOVA_IO_CMDS_MESSAGES_H

/* A text with conversions serves as the format of a printf-style call, so the number, order and
   types of its arguments must stay in step with the calls in yova-io-cmds.cc. Texts meant for
   error_report end without a newline, the ones meant for printf carry their own. */
inline constexpr char YOVAIO_MSG_NOT_FOUND[] = "command \"%s\" not found\n";
inline constexpr char YOVAIO_MSG_NO_FILE[] = "no file open, try 'help open'\n";
/* Used when the command sets no upper limit. The arguments are the count without the command name,
   the name as typed, and the minimum. */
inline constexpr char YOVAIO_MSG_ARGC_AT_LEAST[] =
    "bad argument count %d to %s, expected at least %d arguments\n";
/* Chosen when minimum and maximum are equal. */
inline constexpr char YOVAIO_MSG_ARGC_EXACT[] =
    "bad argument count %d to %s, expected %d arguments\n";
/* Chosen when both limits exist and differ: help with two arguments gives "bad argument count 2 to
   help, expected between 0 and 1 arguments". */
inline constexpr char YOVAIO_MSG_ARGC_BETWEEN[] =
    "bad argument count %d to %s, expected between %d and %d arguments\n";
inline constexpr char YOVAIO_MSG_USAGE[] = "%s %s -- %s\n";
/* The help command's own text, printed to standard output; an unknown command at dispatch uses
   YOVAIO_MSG_NOT_FOUND on standard error. */
inline constexpr char YOVAIO_MSG_HELP_NOT_FOUND[] = "command %s not found\n";
inline constexpr char YOVAIO_MSG_HELP_CLOSING[] =
    "\nUse 'help commandname' for extended help.\n";

inline constexpr char YOVAIO_MSG_CVTNUM_EINVAL[] =
    "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- %s\n";
/* Also the answer for a number that fits 64 unsigned bits but lies above INT64_MAX, because cvtnum
   returns -ERANGE for it. */
inline constexpr char YOVAIO_MSG_CVTNUM_ERANGE[] = "Parsing error: argument too large -- %s\n";
inline constexpr char YOVAIO_MSG_CVTNUM_OTHER[] = "Parsing error: %s\n";
inline constexpr char YOVAIO_MSG_BAD_PATTERN[] = "%s is not a valid pattern byte\n";
inline constexpr char YOVAIO_MSG_FILE_EMPTY[] = "%s: file is empty\n";
/* The limit is cast to unsigned long at the call to match %lu. */
inline constexpr char YOVAIO_MSG_ARG_TOO_BIG[] = "Argument '%s' exceeds maximum size %lu\n";
inline constexpr char YOVAIO_MSG_TOTAL_TOO_BIG[] =
    "The total number of bytes exceed the maximum size %lu\n";

/* Bytes done, operation count, time, bytes per second, operations per second. 4096 bytes in half a
   second print as "4096,1,0:00:00.50,8192.000,2.000". */
inline constexpr char YOVAIO_MSG_REPORT_MACHINE[] = "%ld,%d,%s,%.3f,%.3f\n";
/* Operation, bytes done, bytes asked for, offset. Done comes before asked. */
inline constexpr char YOVAIO_MSG_REPORT_LINE1[] = "%s %ld/%ld bytes at offset %ld\n";
/* Size, operations, time and the two rates, the texts made by cvtstr and timestr. 4096 bytes in
   half a second print as "4 KiB, 1 ops; 00.50 sec (8 KiB/sec and 2.0000 ops/sec)". */
inline constexpr char YOVAIO_MSG_REPORT_LINE2[] = "%s, %d ops; %s (%s/sec and %.4f ops/sec)\n";

inline constexpr char YOVAIO_MSG_LENGTH_TOO_BIG[] = "length cannot exceed %lu, given %s\n";
inline constexpr char YOVAIO_MSG_LENGTH_TOO_BIG_NO_N[] =
    "length cannot exceed %lu without -n, given %s\n";
inline constexpr char YOVAIO_MSG_PATTERN_RANGE[] =
    "pattern verification range exceeds end of read data\n";
inline constexpr char YOVAIO_MSG_OFFSET_NOT_ALIGNED[] =
    "%ld is not a sector-aligned value for 'offset'\n";
inline constexpr char YOVAIO_MSG_COUNT_NOT_ALIGNED[] =
    "%ld is not a sector-aligned value for 'count'\n";
inline constexpr char YOVAIO_MSG_VMSTATE_REGISTERED[] =
    "I/O buffer registration is not supported when reading from vmstate\n";
inline constexpr char YOVAIO_MSG_READ_FAILED[] = "read failed: %s\n";
inline constexpr char YOVAIO_MSG_READV_FAILED[] = "readv failed: %s\n";
/* The offset is where the verified range starts, not where the first wrong byte lies; the second
   number is the length of that range. */
inline constexpr char YOVAIO_MSG_PATTERN_FAILED[] =
    "Pattern verification failed at offset %ld, %ld bytes\n";
/* The vector commands pass the vector's size without a cast, hence %zu where the text above has
   %ld. */
inline constexpr char YOVAIO_MSG_PATTERN_FAILED_VECTOR[] =
    "Pattern verification failed at offset %ld, %zu bytes\n";

/* write_option_conflict and aio_write_conflict return the conflict texts as plain strings and
   their callers print them through "%s", so these must not contain conversions. */
inline constexpr char YOVAIO_MSG_WRITE_B_AND_Z[] =
    "-b and -z cannot be specified at the same time\n";
inline constexpr char YOVAIO_MSG_WRITE_F_AND_B_OR_C[] =
    "-f and -b or -c cannot be specified at the same time\n";
inline constexpr char YOVAIO_MSG_WRITE_N_NEEDS_Z[] = "-n requires -z to be specified\n";
inline constexpr char YOVAIO_MSG_WRITE_U_NEEDS_Z[] = "-u requires -z to be specified\n";
inline constexpr char YOVAIO_MSG_WRITE_ONE_SOURCE[] =
    "Only one of -z, -P, and -s can be specified at the same time\n";
inline constexpr char YOVAIO_MSG_ZERO_REGISTERED[] =
    "cannot combine zero write with registered I/O buffer\n";
inline constexpr char YOVAIO_MSG_WRITE_FAILED[] = "write failed: %s\n";
inline constexpr char YOVAIO_MSG_WRITEV_FAILED[] = "writev failed: %s\n";

inline constexpr char YOVAIO_MSG_AIO_WRITE_FAILED[] = "aio_write failed: %s\n";
inline constexpr char YOVAIO_MSG_AIO_DISCARD_FAILED[] = "aio_discard failed: %s\n";
inline constexpr char YOVAIO_MSG_INJECT_READ[] = "injecting invalid read request\n";
inline constexpr char YOVAIO_MSG_INJECT_WRITE[] = "injecting invalid write request\n";
inline constexpr char YOVAIO_MSG_Z_ONE_LENGTH[] =
    "-z supports only a single length parameter\n";
inline constexpr char YOVAIO_MSG_Z_AND_P[] = "-z and -P cannot be specified at the same time\n";
inline constexpr char YOVAIO_MSG_ZONE_APPEND_FAILED[] = "zone append failed: %s\n";
/* The value is in sectors: the byte offset is shifted by BDRV_SECTOR_BITS before it is printed. */
inline constexpr char YOVAIO_MSG_ZONE_APPEND_SECTOR[] =
    "After zap done, the append sector is 0x%lx\n";

inline constexpr char YOVAIO_MSG_DISCARD_FAILED[] = "discard failed: %s\n";
inline constexpr char YOVAIO_MSG_BAD_PREALLOC[] = "Invalid preallocation mode '%s'";
inline constexpr char YOVAIO_MSG_GETLENGTH_FAILED[] = "getlength: %s\n";
inline constexpr char YOVAIO_MSG_LENGTH[] = "%s\n";

inline constexpr char YOVAIO_MSG_MAP_LENGTH_FAILED[] = "Failed to query image length: %s";
inline constexpr char YOVAIO_MSG_MAP_STATUS_FAILED[] = "Failed to get allocation status: %s";
inline constexpr char YOVAIO_MSG_MAP_UNEXPECTED_END[] = "Unexpected end of image";
/* Length as text and in hexadecimal, the status, then the offset in the same two forms. */
inline constexpr char YOVAIO_MSG_MAP_LINE[] = "%s (0x%lx) bytes %s at offset %s (0x%lx)\n";
/* The four leading spaces bring it to 13 characters, the width of "not allocated", so that the
   words after it line up. */
inline constexpr char YOVAIO_MSG_MAP_ALLOCATED[] = "    allocated";
inline constexpr char YOVAIO_MSG_MAP_NOT_ALLOCATED[] = "not allocated";

inline constexpr char YOVAIO_MSG_ZONES_TOO_MANY[] = "Number of zones must be less than 2^32\n";
inline constexpr char YOVAIO_MSG_ZONE_REPORT_FAILED[] = "zone report failed: %s\n";
/* Positions and lengths are in sectors; condition and type are the bare enumeration numbers. */
inline constexpr char YOVAIO_MSG_ZONE_LINE[] =
    "start: 0x%lx, len 0x%lx, cap 0x%lx, wptr 0x%lx, zcond:%u, [type: %u]\n";
inline constexpr char YOVAIO_MSG_ZONE_OPEN_FAILED[] = "zone open failed: %s\n";
inline constexpr char YOVAIO_MSG_ZONE_CLOSE_FAILED[] = "zone close failed: %s\n";
inline constexpr char YOVAIO_MSG_ZONE_FINISH_FAILED[] = "zone finish failed: %s\n";
inline constexpr char YOVAIO_MSG_ZONE_RESET_FAILED[] = "zone reset failed: %s\n";

/* A command that works on the root node, run on a backend without one. */
inline constexpr char YOVAIO_MSG_NO_MEDIUM[] = "%s: %s\n";

inline constexpr char YOVAIO_MSG_BREAK_FAILED[] = "Could not set breakpoint: %s\n";
inline constexpr char YOVAIO_MSG_REMOVE_BREAK_FAILED[] = "Could not remove breakpoint %s: %s\n";
inline constexpr char YOVAIO_MSG_RESUME_FAILED[] = "Could not resume request: %s\n";

inline constexpr char YOVAIO_MSG_REOPEN_BAD_CACHE[] = "Invalid cache option: %s";
inline constexpr char YOVAIO_MSG_REOPEN_ONE_RW[] = "Only one -r/-w option may be given";
inline constexpr char YOVAIO_MSG_REOPEN_DEVICE_ATTACHED[] =
    "Cannot change cache.writeback: Device attached";
inline constexpr char YOVAIO_MSG_REOPEN_RW_AND_READ_ONLY[] =
    "Cannot set both -r/-w and 'read-only'";
inline constexpr char YOVAIO_MSG_REOPEN_CACHE_AND_OPTIONS[] =
    "Cannot set both -c and the cache options";

inline constexpr char YOVAIO_MSG_IS_ALLOCATED_FAILED[] = "is_allocated failed: %s\n";
/* Allocated bytes, bytes examined, and the start offset as cvtstr writes it. */
inline constexpr char YOVAIO_MSG_ALLOC_REPORT[] = "%ld/%ld bytes allocated at offset %s\n";

inline constexpr char YOVAIO_MSG_INFO_FORMAT[] = "format name: %s\n";
inline constexpr char YOVAIO_MSG_INFO_CLUSTER[] = "cluster size: %s\n";
inline constexpr char YOVAIO_MSG_INFO_VM_STATE[] = "vm state offset: %s\n";
/* Handed to the image information printer as its heading rather than printed by the command. */
inline constexpr char YOVAIO_MSG_INFO_SPECIFIC[] = "Format specific information:\n";

/* Also printed for a count of milliseconds that is numeric but negative or too large for the
   timer. */
inline constexpr char YOVAIO_MSG_SLEEP_BAD[] = "%s is not a valid number\n";
inline constexpr char YOVAIO_MSG_SIGNAL_TOO_LARGE[] =
    "signal argument '%s' is too large to be a valid signal\n";

#endif
