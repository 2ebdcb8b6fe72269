/*
 * The client side of the Network Block Device protocol: the wire codec that
 * both phases share (exact-size reads, the transmission request writer, the
 * reply-header reader for simple, structured and extended replies, the name
 * tables and the error mapping) and the handshake (magics, fixed newstyle
 * option haggling with the STARTTLS upgrade, the old-style handshake and
 * the export listing).
 *
 * All numbers on the wire are big-endian; the records here hold host-order
 * values. Negotiation runs outside coroutines on a blocking channel, in one
 * thread at a time; the reply reader runs in a coroutine on a non-blocking
 * channel; the read helpers and the request writer work in both settings.
 */
#ifndef NBD_NBD_H
#define NBD_NBD_H

#include <stdbool.h>
#include <stdint.h>

#include "crypto/tlscreds.h"
#include "io/channel-socket.h"
#include "io/channel.h"
#include "util/error.h"

/* ---- Header modes ---- */

/* The header mode a handshake reaches, lowest first. */
typedef enum NBDMode : uint32_t {
    NBD_MODE_OLDSTYLE = 0,
    NBD_MODE_EXPORT_NAME = 1,
    NBD_MODE_SIMPLE = 2,
    NBD_MODE_STRUCTURED = 3,
    NBD_MODE_EXTENDED = 4,
} NBDMode;

/* ---- Transmission phase ---- */

#define NBD_REQUEST_MAGIC 0x25609513u
#define NBD_EXTENDED_REQUEST_MAGIC 0x21e41c71u
#define NBD_SIMPLE_REPLY_MAGIC 0x67446698u
#define NBD_STRUCTURED_REPLY_MAGIC 0x668e33efu
#define NBD_EXTENDED_REPLY_MAGIC 0x6e8a278cu

/* Header sizes on the wire. */
#define NBD_REQUEST_SIZE 28
#define NBD_EXTENDED_REQUEST_SIZE 32
#define NBD_REPLY_SIZE 16
#define NBD_STRUCTURED_REPLY_SIZE 20
#define NBD_EXTENDED_REPLY_SIZE 32

/* Commands. */
enum {
    NBD_CMD_READ = 0,
    NBD_CMD_WRITE = 1,
    NBD_CMD_DISC = 2,
    NBD_CMD_FLUSH = 3,
    NBD_CMD_TRIM = 4,
    NBD_CMD_CACHE = 5,
    NBD_CMD_WRITE_ZEROES = 6,
    NBD_CMD_BLOCK_STATUS = 7,
};

/* Command flags. */
#define NBD_CMD_FLAG_FUA (1 << 0)
#define NBD_CMD_FLAG_NO_HOLE (1 << 1)
#define NBD_CMD_FLAG_REQ_ONE (1 << 3)
#define NBD_CMD_FLAG_FAST_ZERO (1 << 4)

/* Transmission flags of an export. */
#define NBD_FLAG_HAS_FLAGS (1 << 0)
#define NBD_FLAG_READ_ONLY (1 << 1)
#define NBD_FLAG_SEND_FLUSH (1 << 2)
#define NBD_FLAG_SEND_FUA (1 << 3)
#define NBD_FLAG_SEND_TRIM (1 << 5)
#define NBD_FLAG_SEND_WRITE_ZEROES (1 << 6)
#define NBD_FLAG_CAN_MULTI_CONN (1 << 8)
#define NBD_FLAG_SEND_FAST_ZERO (1 << 11)

/* Reply chunk flags and types; a type with bit 15 set is an error chunk. */
#define NBD_REPLY_FLAG_DONE (1 << 0)
enum {
    NBD_REPLY_TYPE_NONE = 0,
    NBD_REPLY_TYPE_OFFSET_DATA = 1,
    NBD_REPLY_TYPE_OFFSET_HOLE = 2,
    NBD_REPLY_TYPE_BLOCK_STATUS = 5,
    NBD_REPLY_TYPE_BLOCK_STATUS_EXT = 6,
    NBD_REPLY_TYPE_ERROR = 0x8001,
    NBD_REPLY_TYPE_ERROR_OFFSET = 0x8002,
};
#define NBD_REPLY_ERR(type) (((type) & (1 << 15)) != 0)

/* Extent flags of the base:allocation context. */
#define NBD_STATE_HOLE (1 << 0)
#define NBD_STATE_ZERO (1 << 1)

/* Error codes on the wire. */
enum {
    NBD_SUCCESS = 0,
    NBD_EPERM = 1,
    NBD_EIO = 5,
    NBD_ENOMEM = 12,
    NBD_EINVAL = 22,
    NBD_ENOSPC = 28,
    NBD_EOVERFLOW = 75,
    NBD_ENOTSUP = 95,
    NBD_ESHUTDOWN = 108,
};

/* The largest read or write, and the bound for payloads read into memory. */
#define NBD_MAX_BUFFER_SIZE (32 * 1024 * 1024)
/* The longest export name, description or meta-context query. */
#define NBD_MAX_STRING_SIZE 4096
/* A chunk carries at most one data block and its 8-byte offset. */
#define NBD_MAX_CHUNK_PAYLOAD (NBD_MAX_BUFFER_SIZE + 8)

typedef struct NBDRequest {
    uint64_t cookie;
    uint64_t from;
    uint64_t len;
    uint16_t flags;
    uint16_t type;
    NBDMode mode;
} NBDRequest;

typedef struct NBDSimpleReply {
    uint32_t magic;
    uint32_t error;
    uint64_t cookie;
} NBDSimpleReply;

typedef struct NBDStructuredReplyChunk {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t cookie;
    uint32_t length;
} NBDStructuredReplyChunk;

typedef struct NBDExtendedReplyChunk {
    uint32_t magic;
    uint16_t flags;
    uint16_t type;
    uint64_t cookie;
    uint64_t offset;
    uint64_t length;
} NBDExtendedReplyChunk;

/*
 * One reply header; an extended chunk is handed out in the structured view
 * (structured magic, 32-bit length). The cookie lies at one place in all
 * views.
 */
typedef union NBDReply {
    NBDSimpleReply simple;
    NBDStructuredReplyChunk structured;
    NBDExtendedReplyChunk extended;
    struct {
        uint32_t magic;
        uint32_t reserved_;
        uint64_t cookie;
    };
} NBDReply;

static inline bool nbd_reply_is_simple(const NBDReply *reply)
{
    return reply->magic == NBD_SIMPLE_REPLY_MAGIC;
}

static inline bool nbd_reply_is_structured(const NBDReply *reply)
{
    return reply->magic == NBD_STRUCTURED_REPLY_MAGIC;
}

/* Exactly size bytes; 0, or -EIO with "Failed to read <desc>: " in front of the error. */
int nbd_read(YIOChannel *ioc, void *buffer, size_t size, const char *desc, Error **errp);
int nbd_read16(YIOChannel *ioc, uint16_t *val, const char *desc, Error **errp);
int nbd_read32(YIOChannel *ioc, uint32_t *val, const char *desc, Error **errp);
int nbd_read64(YIOChannel *ioc, uint64_t *val, const char *desc, Error **errp);
/* In a coroutine: 1 when filled, 0 on end of file before the first byte, -EIO. */
int nbd_read_eof(YIOChannel *ioc, void *buffer, size_t size, Error **errp);
/* Writes the request header only; 0 or -EIO (no error text). */
int nbd_send_request(YIOChannel *ioc, NBDRequest *request);
/* In a coroutine: 1 with a header, 0 on a clean end of file, negative errno. */
int nbd_receive_reply(YIOChannel *ioc, NBDReply *reply, NBDMode mode, Error **errp);

const char *nbd_cmd_lookup(uint16_t cmd);
const char *nbd_reply_type_lookup(uint16_t type);
const char *nbd_err_lookup(int err);
const char *nbd_mode_lookup(NBDMode mode);
int nbd_errno_to_system_errno(int err);

/* ---- Handshake phase ---- */

#define NBD_INIT_MAGIC 0x4e42444d41474943ull   /* "NBDMAGIC" */
#define NBD_OPTS_MAGIC 0x49484156454f5054ull   /* "IHAVEOPT" */
#define NBD_CLIENT_MAGIC 0x0000420281861253ull /* old style */
#define NBD_REP_MAGIC 0x0003e889045565a9ull

/* Server handshake flags and client flags. */
#define NBD_FLAG_FIXED_NEWSTYLE (1 << 0)
#define NBD_FLAG_NO_ZEROES (1 << 1)
#define NBD_FLAG_C_FIXED_NEWSTYLE (1 << 0)
#define NBD_FLAG_C_NO_ZEROES (1 << 1)

/* The reserved block after old-style and EXPORT_NAME answers. */
#define NBD_RESERVED_BLOCK_SIZE 124

#define NBD_OPTION_REPLY_SIZE 20

/* Options. */
enum {
    NBD_OPT_EXPORT_NAME = 1,
    NBD_OPT_ABORT = 2,
    NBD_OPT_LIST = 3,
    NBD_OPT_STARTTLS = 5,
    NBD_OPT_INFO = 6,
    NBD_OPT_GO = 7,
    NBD_OPT_STRUCTURED_REPLY = 8,
    NBD_OPT_LIST_META_CONTEXT = 9,
    NBD_OPT_SET_META_CONTEXT = 10,
    NBD_OPT_EXTENDED_HEADERS = 11,
};

/* Option reply types; bit 31 marks an error. */
#define NBD_REP_ERR(value) ((UINT32_C(1) << 31) | (value))
#define NBD_REP_IS_ERR(type) (((type) & (UINT32_C(1) << 31)) != 0)
enum : uint32_t {
    NBD_REP_ACK = 1,
    NBD_REP_SERVER = 2,
    NBD_REP_INFO = 3,
    NBD_REP_META_CONTEXT = 4,
    NBD_REP_ERR_UNSUP = NBD_REP_ERR(1),
    NBD_REP_ERR_POLICY = NBD_REP_ERR(2),
    NBD_REP_ERR_INVALID = NBD_REP_ERR(3),
    NBD_REP_ERR_PLATFORM = NBD_REP_ERR(4),
    NBD_REP_ERR_TLS_REQD = NBD_REP_ERR(5),
    NBD_REP_ERR_UNKNOWN = NBD_REP_ERR(6),
    NBD_REP_ERR_SHUTDOWN = NBD_REP_ERR(7),
    NBD_REP_ERR_BLOCK_SIZE_REQD = NBD_REP_ERR(8),
    NBD_REP_ERR_TOO_BIG = NBD_REP_ERR(9),
    NBD_REP_ERR_EXT_HEADER_REQD = NBD_REP_ERR(10),
};

/* Info types. */
enum {
    NBD_INFO_EXPORT = 0,
    NBD_INFO_NAME = 1,
    NBD_INFO_DESCRIPTION = 2,
    NBD_INFO_BLOCK_SIZE = 3,
};

/* The default block-status context and the prefix of the system's own. */
#define NBD_META_BASE_ALLOCATION "base:allocation"
#define NBD_META_YOVA_PREFIX "yova:"
#define NBD_META_ALLOCATION_DEPTH "yova:allocation-depth"

/* The TLS channel that carries a negotiation after STARTTLS. */
#define NBD_CLIENT_TLS_CHANNEL_NAME "nbd-client-tls"

/* What a negotiation asks for and what it reached (or one listed export). */
typedef struct NBDExportInfo {
    /* In. */
    bool request_sizes;
    char *x_dirty_bitmap;
    /* In, and out in export lists. */
    char *name;
    /* In: the highest mode accepted; out: the mode reached. */
    NBDMode mode;
    /* In: negotiate a block-status context; out: the server granted it. */
    bool base_allocation;
    /* Out. */
    uint64_t size;
    uint16_t flags;
    uint32_t min_block;
    uint32_t opt_block;
    uint32_t max_block;
    uint32_t context_id;
    /* Out in export lists. */
    char *description;
    int n_contexts;
    char **contexts;
} NBDExportInfo;

/*
 * Negotiates on ioc for info->name. With tlscreds, the rest of the
 * negotiation (and the transmission phase) runs on *outioc, a TLS channel
 * the caller then owns. 0, or -EINVAL with the error set; ioc is left as it
 * is either way.
 */
int nbd_receive_negotiate(YIOChannel *ioc, YCryptoTLSCreds *tlscreds, const char *hostname,
                          YIOChannel **outioc, NBDExportInfo *info, Error **errp);
/*
 * Lists the server's exports into a new array (*info) and closes ioc: the
 * count, or -1 with the error set.
 */
int nbd_receive_export_list(YIOChannel *ioc, YCryptoTLSCreds *tlscreds, const char *hostname,
                            NBDExportInfo **info, Error **errp);
void nbd_free_export_list(NBDExportInfo *info, int count);

/* Reads and discards size bytes: 0, or -EIO with the read's error. */
int nbd_drop(YIOChannel *ioc, size_t size, Error **errp);
/* Unix-domain sockets only: a 2 MiB send buffer, a failure only warned about. */
void nbd_set_socket_send_buffer(YIOChannelSocket *sioc);

/*
 * The kernel NBD device (fd: an open /dev/nbdN) over a negotiated socket.
 * nbd_init hands the socket, block size, size and flags to the device: 0,
 * or a negative errno with the error set. info must not have asked for
 * block sizes. nbd_client blocks while the kernel serves the device and
 * returns its result (0 after a disconnect; -1 with errno otherwise), with
 * the device's queue and socket cleared. nbd_disconnect asks the kernel to
 * let go of the device; it returns 0.
 */
int nbd_init(int fd, YIOChannelSocket *sioc, NBDExportInfo *info, Error **errp);
int nbd_client(int fd);
int nbd_disconnect(int fd);

const char *nbd_opt_lookup(uint32_t opt);
const char *nbd_rep_lookup(uint32_t rep);
const char *nbd_info_lookup(uint16_t info);

#endif
