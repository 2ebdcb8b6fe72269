/*
 * The texts the stand-in's dump writers report, shared with their tests.
 */
#ifndef STANDIN_DUMP_MESSAGES_H
#define STANDIN_DUMP_MESSAGES_H

#include <inttypes.h>

/* Format strings for error_setg, so their conversions bind the caller: STANDIN_DUMP_MSG_NO_KDBG
   needs a uint64_t argument and STANDIN_DUMP_MSG_OPEN a string, while the other texts take no
   argument of their own. */
inline constexpr char STANDIN_DUMP_MSG_NO_VMCOREINFO[] =
    "win-dmp: no Windows dump header announced through vmcoreinfo";
inline constexpr char STANDIN_DUMP_MSG_NO_KDBG[] =
    "win-dmp: no kernel debugger data block at 0x%" PRIx64;
inline constexpr char STANDIN_DUMP_MSG_TOO_MANY_RUNS[] = "win-dmp: too many memory runs";
inline constexpr char STANDIN_DUMP_MSG_COMPRESS[] = "zlib compression failed";
inline constexpr char STANDIN_DUMP_MSG_WRITE[] = "dump: failed to write";
inline constexpr char STANDIN_DUMP_MSG_OPEN[] = "Could not open '%s'";

#endif
