/*
 * Every text the NBD client reports, in one place so that the code and its
 * tests say the same words. Some texts keep the system's own wording,
 * odd spellings included, because users and scripts match on them.
 */
#ifndef NBD_NBD_MESSAGES_H
#define NBD_NBD_MESSAGES_H

#include <inttypes.h>

/* ---- Wire codec ---- */

inline constexpr char NBD_MSG_FAILED_TO_READ[] = "Failed to read %s: ";
/* Complete in itself, with no conversion and no closing colon, so it can stand after a prefix, as
   in "Failed to read reply: Unexpected end-of-file before all bytes were read". */
inline constexpr char NBD_MSG_READ_EOF[] = "Unexpected end-of-file before all bytes were read";
/* The PRI macros paste the right conversion into the literal, so the arguments must have exactly
   that width: here a uint32_t and then a string. */
inline constexpr char NBD_MSG_CHUNK_TOO_LONG[] =
    "server chunk %" PRIu32 " (%s) payload is too long";
/* The value is not padded, so a magic of 0x00000123 is printed as 0x123. */
inline constexpr char NBD_MSG_INVALID_MAGIC[] = "invalid magic (got 0x%" PRIx32 ")";

/* Field descriptions, put after "Failed to read ". */
inline constexpr char NBD_DESC_REPLY[] = "reply";
/* The descriptions carry no colon or space of their own, since the format supplies both: this one
   gives "Failed to read structured chunk: ". */
inline constexpr char NBD_DESC_CHUNK[] = "structured chunk";
inline constexpr char NBD_DESC_OPTION_REPLY[] = "option reply";
inline constexpr char NBD_DESC_INITIAL_MAGIC[] = "initial magic";
inline constexpr char NBD_DESC_SERVER_MAGIC[] = "server magic";
inline constexpr char NBD_DESC_SERVER_FLAGS[] = "server flags";
inline constexpr char NBD_DESC_INFO_TYPE[] = "info type";
inline constexpr char NBD_DESC_INFO_SIZE[] = "info size";
inline constexpr char NBD_DESC_INFO_FLAGS[] = "info flags";
/* Each block size has its own description, so a short read names the field at which the reply
   broke off. */
inline constexpr char NBD_DESC_INFO_MIN_BLOCK[] = "info minimum block size";
inline constexpr char NBD_DESC_INFO_OPT_BLOCK[] = "info preferred block size";
inline constexpr char NBD_DESC_INFO_MAX_BLOCK[] = "info maximum block size";
inline constexpr char NBD_DESC_OPTION_NAME_LENGTH[] = "option name length";
inline constexpr char NBD_DESC_EXPORT_NAME[] = "export name";
inline constexpr char NBD_DESC_EXPORT_DESCRIPTION[] = "export description";
inline constexpr char NBD_DESC_CONTEXT_ID[] = "context id";
inline constexpr char NBD_DESC_CONTEXT_NAME[] = "context name";
inline constexpr char NBD_DESC_EXPORT_LENGTH[] = "export length";
inline constexpr char NBD_DESC_EXPORT_FLAGS[] = "export flags";

/* ---- Option requests and replies ---- */

inline constexpr char NBD_MSG_SEND_OPTION_HEADER[] = "Failed to send option request header: ";
/* The closing ": " marks a prefix that goes in front of a lower-level error; without it the two
   texts would run together. */
inline constexpr char NBD_MSG_SEND_OPTION_DATA[] = "Failed to send option request data: ";
inline constexpr char NBD_MSG_BAD_REPLY_MAGIC[] = "Unexpected option reply magic";
/* Takes number and name twice, what arrived first and what was expected second. A swapped pair
   still compiles, but blames the wrong side. */
inline constexpr char NBD_MSG_BAD_REPLY_OPTION[] =
    "Unexpected option type %" PRIu32 " (%s), expected %" PRIu32 " (%s)";
inline constexpr char NBD_MSG_ERROR_TOO_LONG[] =
    "server error %" PRIu32 " (%s) message is too long";
inline constexpr char NBD_MSG_ERROR_READ[] =
    "Failed to read option error %" PRIu32 " (%s) message: ";
/* The texts in this group that name the option take a uint32_t and then a string, so they can
   share one argument list. */
inline constexpr char NBD_MSG_ERR_POLICY[] = "Denied by server for option %" PRIu32 " (%s)";
inline constexpr char NBD_MSG_ERR_INVALID[] = "Invalid parameters for option %" PRIu32 " (%s)";
inline constexpr char NBD_MSG_ERR_PLATFORM[] =
    "Server lacks support for option %" PRIu32 " (%s)";
inline constexpr char NBD_MSG_ERR_TLS_REQD[] =
    "TLS negotiation required before option %" PRIu32 " (%s)";
/* Hints end with their own newline, while the messages do not; a hint is printed as a line of its
   own after the error. */
inline constexpr char NBD_HINT_TLS_REQD[] = "Did you forget a valid tls-creds?\n";
/* Has no conversions, unlike its neighbours, so it must not be given the option number and name. */
inline constexpr char NBD_MSG_ERR_UNKNOWN[] = "Requested export not available";
inline constexpr char NBD_MSG_ERR_SHUTDOWN[] =
    "Server shutting down before option %" PRIu32 " (%s)";
inline constexpr char NBD_MSG_ERR_BLOCK_SIZE_REQD[] =
    "Server requires INFO_BLOCK_SIZE for option %" PRIu32 " (%s)";
inline constexpr char NBD_MSG_ERR_OTHER[] =
    "Unknown error code when asking for option %" PRIu32 " (%s)";
/* The %s takes text that came from the server, which must be passed as an argument and never used
   as the format itself. */
inline constexpr char NBD_HINT_SERVER_REPORTED[] = "server reported: %s\n";
/* The option is an int here (%d) but the reply is a uint32_t, so the argument types differ from
   those of the texts above. */
inline constexpr char NBD_MSG_UNEXPECTED_SIMPLE_REPLY[] =
    "Server answered option %d (%s) with unexpected reply %" PRIu32 " (%s)";
inline constexpr char NBD_MSG_SIMPLE_ACK_LENGTH[] =
    "Option %d ('%s') response length is %" PRIu32 " (it should be zero)";

/* ---- Opening exchange and STARTTLS ---- */

inline constexpr char NBD_MSG_TLS_NEEDS_OUTIOC[] = "Output I/O channel required for TLS";
/* All 64 bits are printed but leading zeros are dropped: 0x0003e889045565a9 appears as
   0x3e889045565a9. */
inline constexpr char NBD_MSG_BAD_INITIAL_MAGIC[] = "Bad initial magic received: 0x%" PRIx64;
inline constexpr char NBD_MSG_BAD_SERVER_MAGIC[] = "Bad server magic received: 0x%" PRIx64;
inline constexpr char NBD_MSG_SEND_CLIENT_FLAGS[] = "Failed to send clientflags field: ";
inline constexpr char NBD_MSG_NO_STARTTLS[] = "Server does not support STARTTLS";
/* Neither this text nor the one above contains the other, so a match on one cannot hit the other. */
inline constexpr char NBD_MSG_STARTTLS_REFUSED[] = "Server don't support STARTTLS option";

/* ---- INFO and GO ---- */

inline constexpr char NBD_MSG_INFO_ACK_LENGTH[] = "server sent invalid NBD_REP_ACK";
inline constexpr char NBD_MSG_NO_INFO_EXPORT[] = "broken server omitted NBD_INFO_EXPORT";
/* Differs from NBD_MSG_UNEXPECTED_TYPE only in its small first letter. Merging the two would
   change what a case-sensitive match sees. */
inline constexpr char NBD_MSG_UNEXPECTED_TYPE_LOWER[] =
    "unexpected reply type %" PRIu32 " (%s), expected %" PRIu32 " (%s)";
inline constexpr char NBD_MSG_INFO_TOO_SHORT[] = "NBD_REP_INFO length %" PRIu32 " is too short";
inline constexpr char NBD_MSG_INFO_BAD_LENGTH[] =
    "remaining export info len %" PRIu32 " is unexpected size";
/* The size is unsigned and the limit signed, so a size of 2^63 is shown as 9223372036854775808 and
   not as a negative number. */
inline constexpr char NBD_MSG_SIZE_TOO_LARGE[] =
    "export size %" PRIu64 " is above the limit of %" PRId64 " bytes";
/* The 64-bit size comes first and the 32-bit block size second. A size of 1000 with a minimum of
   512 fits this text, as 488 bytes are left over. */
inline constexpr char NBD_MSG_SIZE_NOT_MULTIPLE[] =
    "export size %" PRIu64 " is not multiple of minimum block size %" PRIu32;
/* Names the broken rule, as a value such as 3000 would break it; the texts for the other two block
   sizes only say that the value is not valid. */
inline constexpr char NBD_MSG_MIN_BLOCK_INVALID[] =
    "server minimum block size %" PRIu32 " is not a power of two";
inline constexpr char NBD_MSG_OPT_BLOCK_INVALID[] =
    "server preferred block size %" PRIu32 " is not valid";
inline constexpr char NBD_MSG_MAX_BLOCK_INVALID[] =
    "server maximum block size %" PRIu32 " is not valid";
/* A whole prefix rather than a field description, for reads that do not go through the "Failed to
   read %s: " format. */
inline constexpr char NBD_MSG_INFO_PAYLOAD[] = "Failed to read info payload: ";

/* ---- LIST ---- */

inline constexpr char NBD_MSG_LIST_ACK_LENGTH[] = "length too long for option end";
inline constexpr char NBD_MSG_UNEXPECTED_TYPE[] =
    "Unexpected reply type %" PRIu32 " (%s), expected %" PRIu32 " (%s)";
/* The number ends the text, so nothing follows the macro; the length printed is the one found to
   be wrong. */
inline constexpr char NBD_MSG_LIST_BAD_LENGTH[] = "incorrect option length %" PRIu32;
inline constexpr char NBD_MSG_LIST_BAD_NAME_LENGTH[] =
    "incorrect name length in server's list response";
inline constexpr char NBD_MSG_LIST_BAD_DESC_LENGTH[] =
    "incorrect description length in server's list response";
/* The quotes keep an empty name visible, as ''. */
inline constexpr char NBD_MSG_NO_SUCH_EXPORT[] = "No export with name '%s' available";
inline constexpr char NBD_MSG_NO_EXPORT_LISTS[] = "Server does not support export lists";

/* ---- Meta contexts ---- */

inline constexpr char NBD_MSG_META_ACK_LENGTH[] = "Unexpected length to ACK response";
inline constexpr char NBD_MSG_META_BAD_LENGTH[] =
    "Failed to negotiate meta context, server answered with unexpected length %" PRIu32;
/* The requested context comes first and the server's second. Both are strings, so the compiler
   cannot notice a swap. */
inline constexpr char NBD_MSG_META_OTHER_CONTEXT[] =
    "Failed to negotiate meta context '%s', server answered with different context '%s'";
inline constexpr char NBD_MSG_META_MORE_THAN_ONE[] =
    "Server answered with more than one context";

/* ---- Export name and old style ---- */

inline constexpr char NBD_MSG_OLDSTYLE_NAME[] =
    "Server does not support non-empty export names";
/* The flags in hexadecimal and then the letter x. */
inline constexpr char NBD_MSG_OLDSTYLE_FLAGS[] = "Unexpected export flags %0" PRIx32 "x";
/* Spelled out in full because nbd_drop, which discards bytes, takes no description to build such a
   prefix from. */
inline constexpr char NBD_MSG_RESERVED_BLOCK[] = "Failed to read reserved block: ";

/* ---- Background connections ---- */

inline constexpr char NBD_MSG_NO_CONNECTION[] = "No connection at the moment";
inline constexpr char NBD_MSG_CONNECT_CANCELLED[] = "Connection attempt cancelled by timeout";

/* ---- Kernel NBD device ---- */

inline constexpr char NBD_MSG_DEV_SET_SOCKET[] = "Failed to set NBD socket";
/* The device texts have neither a conversion nor a closing colon, so each is a complete message
   and not a prefix. */
inline constexpr char NBD_MSG_DEV_SET_BLOCK_SIZE[] = "Failed setting NBD block size";
/* The count is in blocks, not bytes: 1048576 bytes in blocks of 512 make 2048. */
inline constexpr char NBD_MSG_DEV_SET_SIZE[] = "Failed setting size (in blocks)";
inline constexpr char NBD_MSG_DEV_SET_READ_ONLY[] = "Failed setting read-only attribute";
inline constexpr char NBD_MSG_DEV_SET_FLAGS[] = "Failed setting flags";

#endif
