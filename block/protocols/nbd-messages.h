/*
 * Every text the NBD client driver reports or shows as option help, in one
 * place so that the code and its tests say the same words.
 */
#ifndef BLOCK_NBD_MESSAGES_H
#define BLOCK_NBD_MESSAGES_H

/* ---- File names ---- */

inline constexpr char NBD_MSG_OPTION_WITH_FILENAME[] =
    "Option '%s' cannot be used with a file name";
inline constexpr char NBD_MSG_NO_VALID_URL[] = "No valid URL specified";
inline constexpr char NBD_MSG_FILENAME_PREFIX[] =
    "File name string for NBD must start with 'nbd:'";

/* ---- Options ---- */

inline constexpr char NBD_MSG_SERVER_AND_LEGACY[] =
    "Cannot use 'server' and path/host/port at the same time";
inline constexpr char NBD_MSG_PATH_AND_HOST[] =
    "path and host may not be used at the same time";
/* A port only has meaning for TCP. The reverse is allowed: a host without a port gets
   NBD_DEFAULT_PORT, 10809. */
inline constexpr char NBD_MSG_PORT_WITHOUT_HOST[] = "port may not be used without host";
inline constexpr char NBD_MSG_ADDRESS_MISSING[] = "NBD server address missing";
inline constexpr char NBD_MSG_EXPORT_TOO_LONG[] = "export name too long to send to server";
inline constexpr char NBD_MSG_BITMAP_TOO_LONG[] =
    "x-dirty-bitmap query too long to send to server";
/* Takes the id that found no object; the next text covers an id that names an object of another
   type, so the two failures stay distinguishable. */
inline constexpr char NBD_MSG_NO_TLS_CREDS[] = "No TLS credentials with id '%s'";
inline constexpr char NBD_MSG_NOT_TLS_CREDS[] = "Object with id '%s' is not TLS credentials";

/* ---- The export ---- */

inline constexpr char NBD_MSG_BITMAP_NOT_FOUND[] = "requested x-dirty-bitmap %s not found";
inline constexpr char NBD_MSG_EXPORT_READ_ONLY[] = "NBD export is read-only";

/* ---- Node operations ---- */

inline constexpr char NBD_MSG_REOPEN_READ_ONLY[] =
    "Can't reopen read-only NBD mount as read/write";
inline constexpr char NBD_MSG_CANNOT_RESIZE[] = "Cannot resize NBD nodes";
inline constexpr char NBD_MSG_CANNOT_GROW[] = "Cannot grow NBD nodes";
inline constexpr char NBD_MSG_NO_DIRNAME[] = "Cannot generate a base directory for NBD nodes";

/* ---- Requests and replies ---- */

inline constexpr char NBD_MSG_CONNECTION_CLOSED[] = "Connection closed: ";
inline constexpr char NBD_MSG_SERVER_DROPPED[] = "server dropped connection";
inline constexpr char NBD_MSG_UNEXPECTED_STRUCTURED[] = "unexpected structured reply";
/* Slot i carries cookie i + 1, so with 256 slots only 1 to 256 can match a request, and 0 stands
   for no reply. */
inline constexpr char NBD_MSG_UNEXPECTED_COOKIE[] = "unexpected cookie value";
inline constexpr char NBD_MSG_SIMPLE_WHEN_STRUCTURED[] =
    "Protocol error: simple reply when structured reply chunk was expected";
/* A chunk of this type carries no content; its use is to end a reply, which takes the DONE flag. */
inline constexpr char NBD_MSG_NONE_WITHOUT_DONE[] =
    "Protocol error: NBD_REPLY_TYPE_NONE chunk without NBD_REPLY_FLAG_DONE flag set";
inline constexpr char NBD_MSG_NONE_WITH_LENGTH[] =
    "Protocol error: NBD_REPLY_TYPE_NONE chunk with nonzero length";
inline constexpr char NBD_MSG_UNEXPECTED_DATA_CHUNK[] =
    "Unexpected NBD_REPLY_TYPE_OFFSET_DATA chunk";
inline constexpr char NBD_MSG_UNEXPECTED_PAYLOAD[] = "Unexpected structured payload";
/* Payloads read into memory are limited to NBD_MAX_MALLOC_PAYLOAD, 1000 bytes. */
inline constexpr char NBD_MSG_PAYLOAD_TOO_LARGE[] = "Payload too large";
/* This and the next text are noun phrases naming a piece of data, not whole messages. */
inline constexpr char NBD_DESC_STRUCTURED_PAYLOAD[] = "structured payload";
inline constexpr char NBD_DESC_OFFSET_DATA_OFFSET[] = "OFFSET_DATA offset";
inline constexpr char NBD_MSG_BAD_ERROR_PAYLOAD[] =
    "Protocol error: invalid payload for structured error";
/* The error is handed on as a negative errno, so a zero would look like success. */
inline constexpr char NBD_MSG_ERROR_ZERO[] =
    "Protocol error: server sent structured error chunk with error = 0";
/* The payload states its message's length after a 32-bit error and that 16-bit length: 20 bytes of
   payload leave at most 14 for the message. */
inline constexpr char NBD_MSG_ERROR_MESSAGE_SIZE[] =
    "Protocol error: server sent structured error chunk with incorrect message size";
inline constexpr char NBD_MSG_BAD_DATA_PAYLOAD[] =
    "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_DATA";
/* A hole's payload is a 64-bit offset and a 32-bit size, 12 bytes in all. */
inline constexpr char NBD_MSG_BAD_HOLE_PAYLOAD[] =
    "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_HOLE";
/* Chunk offsets count from the start of the export, not of the read. For 4096 bytes read at 8192,
   a chunk at 9216 belongs at byte 1024 of the vector, and one at 12288 lies outside. */
inline constexpr char NBD_MSG_CHUNK_OUTSIDE[] =
    "Protocol error: server sent chunk exceeding requested region";
/* Chunks may arrive in any order but may not share a byte: [0, 1024) and [512, 1536) collide in
   512 bytes. */
inline constexpr char NBD_MSG_OVERLAPPING_CHUNKS[] =
    "Protocol error: server sent overlapping chunks for CMD_READ";
/* A reply can end without an error and still leave a gap: 2048 bytes of data for a 4096-byte read
   would leave the rest of the buffer unset. */
inline constexpr char NBD_MSG_READ_NOT_COVERED[] =
    "Server did not reply with data or holes for the whole read";
/* The arguments are the type's number, then its name. */
inline constexpr char NBD_MSG_UNEXPECTED_READ_TYPE[] =
    "Unexpected reply type: %d (%s) for CMD_READ";
inline constexpr char NBD_MSG_UNEXPECTED_STATUS_TYPE[] =
    "Unexpected reply type: %d (%s) for CMD_BLOCK_STATUS";
inline constexpr char NBD_MSG_SEVERAL_STATUS_CHUNKS[] = "Several BLOCK_STATUS chunks in reply";
inline constexpr char NBD_MSG_NO_EXTENTS[] = "Server did not reply with any status extents";
inline constexpr char NBD_MSG_BAD_STATUS_PAYLOAD[] =
    "Protocol error: invalid payload for NBD_REPLY_TYPE_BLOCK_STATUS";
/* The id received comes first, the negotiated one second. */
inline constexpr char NBD_MSG_BAD_CONTEXT_ID[] =
    "Protocol error: unexpected context id %d for NBD_REPLY_TYPE_BLOCK_STATUS, when negotiated "
    "context id is %d";
/* An extent of length zero would give a caller that steps through the export by extent length no
   progress. */
inline constexpr char NBD_MSG_ZERO_EXTENT[] =
    "Protocol error: server sent status chunk with zero length";

/* Trace arguments. */
inline constexpr char NBD_TRACE_CHUNK_DATA[] = "data";
inline constexpr char NBD_TRACE_CHUNK_HOLE[] = "hole";
inline constexpr char NBD_TRACE_BLOCK_STATUS[] = "block_status";
/* This and the next two are trace arguments rather than errors, since the first extent of a status
   chunk can be repaired and still used. */
inline constexpr char NBD_TRACE_EXTENT_UNALIGNED[] = "extent length is unaligned";
inline constexpr char NBD_TRACE_EXTENT_COUNT[] = "unexpected extent count";
inline constexpr char NBD_TRACE_EXTENT_TOO_LARGE[] = "extent length too large";

/* ---- Pseudo file names ---- */

inline constexpr char NBD_FILENAME_UNIX_EXPORT[] = "nbd+unix:///%s?socket=%s";
inline constexpr char NBD_FILENAME_UNIX[] = "nbd+unix://?socket=%s";
/* The port is passed as a string, not a number. */
inline constexpr char NBD_FILENAME_INET_EXPORT[] = "nbd://%s:%s/%s";
inline constexpr char NBD_FILENAME_INET[] = "nbd://%s:%s";

/* ---- Option help ---- */

inline constexpr char NBD_HELP_HOST[] = "TCP host to connect to";
inline constexpr char NBD_HELP_PORT[] = "TCP port to connect to";
inline constexpr char NBD_HELP_PATH[] = "Unix socket path to connect to";
inline constexpr char NBD_HELP_EXPORT[] = "Name of the NBD export to open";
inline constexpr char NBD_HELP_TLS_CREDS[] = "ID of the TLS credentials to use";
/* Without this option the host of an inet address is used. */
inline constexpr char NBD_HELP_TLS_HOSTNAME[] =
    "Override hostname for validating TLS x509 certificate";
inline constexpr char NBD_HELP_X_DIRTY_BITMAP[] =
    "experimental: expose named dirty bitmap in place of block status";
/* Ends "Default 0", although an absent option means 300 seconds. */
inline constexpr char NBD_HELP_RECONNECT_DELAY[] =
    "On an unexpected disconnect, the nbd client tries to connect again until succeeding or "
    "encountering a serious error.  During the first @reconnect-delay seconds, all requests "
    "are paused and will be rerun on a successful reconnect. After that time, any delayed "
    "requests and all future requests before a successful reconnect will immediately fail. "
    "Default 0";
inline constexpr char NBD_HELP_OPEN_TIMEOUT[] =
    "In seconds. If zero, the nbd driver tries the connection only once, and fails to open if "
    "the connection fails. If non-zero, the nbd driver will repeat connection attempts until "
    "successful or until @open-timeout seconds have elapsed. Default 0";
inline constexpr char NBD_HELP_MULTI_CONN[] =
    "If > 1 permit up to this number of connections to the server. The server must also "
    "advertise multi-conn support.  If <= 1, only a single connection is made to the server "
    "even if the server advertises multi-conn. Default 1";

#endif
