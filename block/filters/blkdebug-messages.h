/* The texts of the blkdebug filter, shared with its tests. */
#ifndef BLOCK_BLKDEBUG_MESSAGES_H
#define BLOCK_BLKDEBUG_MESSAGES_H

#include <inttypes.h>

/* Holds the blkdebug filter's error texts, console lines and option help as string constants,
   several of them printf formats whose conversions must match the arguments given in blkdebug.cc. */
inline constexpr char BLKDEBUG_MSG_NEED_BOTH[] =
    "blkdebug requires both config file and image path";
/* Goes through error_setg_errno along with the errno of the failed fopen, so the text itself names
   no cause. */
inline constexpr char BLKDEBUG_MSG_READ_CONFIG[] = "Could not read blkdebug config file";
inline constexpr char BLKDEBUG_MSG_NO_EVENT[] = "Missing event name for rule";
/* Serves both an unknown event and an unknown iotype; the conversion takes the rejected name. */
inline constexpr char BLKDEBUG_MSG_INVALID_VALUE[] = "invalid parameter value: %s";
/* The limit's option name and the value given. */
inline constexpr char BLKDEBUG_MSG_CONSTRAINT[] = "Cannot meet constraints with %s %" PRIu64;

/* Printed on standard output unless the test protocol is on. */
inline constexpr char BLKDEBUG_MSG_SUSPENDED[] = "blkdebug: Suspended request '%s'\n";
/* Ends in a newline because it goes straight to printf; the conversion takes the request's tag. */
inline constexpr char BLKDEBUG_MSG_RESUMING[] = "blkdebug: Resuming request '%s'\n";

inline constexpr char BLKDEBUG_MSG_HELP_CONFIG[] = "Path to the configuration file";
inline constexpr char BLKDEBUG_MSG_HELP_IMAGE[] = "[internal use only, will be removed]";
inline constexpr char BLKDEBUG_MSG_HELP_ALIGN[] = "Required alignment in bytes";
inline constexpr char BLKDEBUG_MSG_HELP_MAX_TRANSFER[] = "Maximum transfer size in bytes";
inline constexpr char BLKDEBUG_MSG_HELP_OPT_WRITE_ZERO[] =
    "Optimum write zero alignment in bytes";
inline constexpr char BLKDEBUG_MSG_HELP_MAX_WRITE_ZERO[] = "Maximum write zero size in bytes";
inline constexpr char BLKDEBUG_MSG_HELP_OPT_DISCARD[] = "Optimum discard alignment in bytes";
inline constexpr char BLKDEBUG_MSG_HELP_MAX_DISCARD[] = "Maximum discard size in bytes";

#endif
