/*
 * The texts the I/O command interpreter prints: dispatch errors, help,
 * number and pattern errors, buffers, reports, and the commands' own.
 */
#ifndef YOVA_IO_CMDS_MESSAGES_H
#define YOVA_IO_CMDS_MESSAGES_H

/* Holds the interpreter's output texts as printf-style format strings, so the caller supplies the
   values and does the printing. The conversions in each text fix the number, order and types of
   those values; a mismatch is undefined behaviour, so change a text and its callers together.
   Being inline constexpr, the arrays can sit in a header included by several sources without
   duplicate definitions. */
inline constexpr char YOVAIO_MSG_NOT_FOUND[] = "command \"%s\" not found\n";
inline constexpr char YOVAIO_MSG_NO_FILE[] = "no file open, try 'help open'\n";
/* The count comes first as an int, then the command name, then the limit. */
inline constexpr char YOVAIO_MSG_ARGC_AT_LEAST[] =
    "bad argument count %d to %s, expected at least %d arguments\n";
inline constexpr char YOVAIO_MSG_ARGC_EXACT[] =
    "bad argument count %d to %s, expected %d arguments\n";
/* Takes both limits, lower first: 1, "read", 2, 3 gives "bad argument count 1 to read, expected
   between 2 and 3 arguments". */
inline constexpr char YOVAIO_MSG_ARGC_BETWEEN[] =
    "bad argument count %d to %s, expected between %d and %d arguments\n";
inline constexpr char YOVAIO_MSG_USAGE[] = "%s %s -- %s\n";
inline constexpr char YOVAIO_MSG_HELP_NOT_FOUND[] = "command %s not found\n";
inline constexpr char YOVAIO_MSG_HELP_CLOSING[] =
    "\nUse 'help commandname' for extended help.\n";
/* Commands whose block-layer calls are not there yet. */
inline constexpr char YOVAIO_MSG_NOT_AVAILABLE[] = "%s: not available yet\n";

inline constexpr char YOVAIO_MSG_CVTNUM_EINVAL[] =
    "Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- %s\n";
inline constexpr char YOVAIO_MSG_CVTNUM_ERANGE[] = "Parsing error: argument too large -- %s\n";
inline constexpr char YOVAIO_MSG_CVTNUM_OTHER[] = "Parsing error: %s\n";
inline constexpr char YOVAIO_MSG_BAD_PATTERN[] = "%s is not a valid pattern byte\n";
inline constexpr char YOVAIO_MSG_FILE_EMPTY[] = "%s: file is empty\n";
/* %lu needs an unsigned long, so a limit held in another type has to be cast. */
inline constexpr char YOVAIO_MSG_ARG_TOO_BIG[] = "Argument '%s' exceeds maximum size %lu\n";
inline constexpr char YOVAIO_MSG_TOTAL_TOO_BIG[] =
    "The total number of bytes exceed the maximum size %lu\n";

/* One comma-separated record of five fields; a comma inside the %s text would shift the columns
   after it. The values 4096, 2, "0.5", 1.0, 4.0 print as "4096,2,0.5,1.000,4.000". */
inline constexpr char YOVAIO_MSG_REPORT_MACHINE[] = "%ld,%d,%s,%.3f,%.3f\n";
inline constexpr char YOVAIO_MSG_REPORT_LINE1[] = "%s %ld/%ld bytes at offset %ld\n";
inline constexpr char YOVAIO_MSG_REPORT_LINE2[] = "%s, %d ops; %s (%s/sec and %.4f ops/sec)\n";

/* A command that works on the root node, run on a backend without one. */
inline constexpr char YOVAIO_MSG_NO_MEDIUM[] = "%s: %s\n";

inline constexpr char YOVAIO_MSG_BREAK_FAILED[] = "Could not set breakpoint: %s\n";
inline constexpr char YOVAIO_MSG_REMOVE_BREAK_FAILED[] = "Could not remove breakpoint %s: %s\n";
inline constexpr char YOVAIO_MSG_RESUME_FAILED[] = "Could not resume request: %s\n";

/* Unlike the other texts here, the reopen group has no trailing newline, so whatever prints one
   must end the line itself. */
inline constexpr char YOVAIO_MSG_REOPEN_BAD_CACHE[] = "Invalid cache option: %s";
inline constexpr char YOVAIO_MSG_REOPEN_ONE_RW[] = "Only one -r/-w option may be given";
inline constexpr char YOVAIO_MSG_REOPEN_DEVICE_ATTACHED[] =
    "Cannot change cache.writeback: Device attached";
inline constexpr char YOVAIO_MSG_REOPEN_RW_AND_READ_ONLY[] =
    "Cannot set both -r/-w and 'read-only'";
inline constexpr char YOVAIO_MSG_REOPEN_CACHE_AND_OPTIONS[] =
    "Cannot set both -c and the cache options";

inline constexpr char YOVAIO_MSG_IS_ALLOCATED_FAILED[] = "is_allocated failed: %s\n";
/* The two byte counts are longs, but the offset must already be formatted as a string. */
inline constexpr char YOVAIO_MSG_ALLOC_REPORT[] = "%ld/%ld bytes allocated at offset %s\n";

inline constexpr char YOVAIO_MSG_INFO_FORMAT[] = "format name: %s\n";
inline constexpr char YOVAIO_MSG_INFO_CLUSTER[] = "cluster size: %s\n";
inline constexpr char YOVAIO_MSG_INFO_VM_STATE[] = "vm state offset: %s\n";
inline constexpr char YOVAIO_MSG_INFO_SPECIFIC[] = "Format specific information:\n";

inline constexpr char YOVAIO_MSG_SLEEP_BAD[] = "%s is not a valid number\n";
inline constexpr char YOVAIO_MSG_SIGNAL_TOO_LARGE[] =
    "signal argument '%s' is too large to be a valid signal\n";

#endif
