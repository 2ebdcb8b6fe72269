/*
 * The NBD wire codec: exact-size reads, the transmission request writer,
 * the reply-header reader and the name tables of commands, reply chunk
 * types, error codes and header modes.
 *
 * The reply reader consumes a header only once its magic is known: an
 * unknown magic or an oversized chunk leaves the rest of the stream unread,
 * and the caller then treats the connection as broken. It accepts every
 * reply form in every mode (the caller decides what the mode allows), but
 * traces a form the mode does not call for.
 */
#include <errno.h>
#include <string.h>

#include "nbd/nbd-internal.h"
#include "nbd/nbd-messages.h"
#include "nbd/nbd.h"
#include "nbd/trace.h"
#include "util/async/coroutine.h"
#include "util/macros.h"

/* ---- Name tables ---- */

static constexpr NBDName nbd_cmd_names[] = {
    {NBD_CMD_READ, "read"},
    {NBD_CMD_WRITE, "write"},
    {NBD_CMD_DISC, "disconnect"},
    {NBD_CMD_FLUSH, "flush"},
    {NBD_CMD_TRIM, "trim"},
    {NBD_CMD_CACHE, "cache"},
    {NBD_CMD_WRITE_ZEROES, "write zeroes"},
    {NBD_CMD_BLOCK_STATUS, "block status"},
};

// A chunk type added to the protocol header needs an entry here too, or the traces and the
// oversized-chunk message show only a fallback name.
static constexpr NBDName nbd_reply_type_names[] = {
    {NBD_REPLY_TYPE_NONE, "none"},
    {NBD_REPLY_TYPE_OFFSET_DATA, "data"},
    {NBD_REPLY_TYPE_OFFSET_HOLE, "hole"},
    {NBD_REPLY_TYPE_BLOCK_STATUS, "block status (32-bit)"},
    {NBD_REPLY_TYPE_BLOCK_STATUS_EXT, "block status (64-bit)"},
    {NBD_REPLY_TYPE_ERROR, "generic error"},
    {NBD_REPLY_TYPE_ERROR_OFFSET, "error at offset"},
};

/* Every listed code is also the host's error number on Linux. */
static constexpr NBDName nbd_err_names[] = {
    {NBD_SUCCESS, "success"},     {NBD_EPERM, "EPERM"},     {NBD_EIO, "EIO"},
    {NBD_ENOMEM, "ENOMEM"},       {NBD_EINVAL, "EINVAL"},   {NBD_ENOSPC, "ENOSPC"},
    {NBD_EOVERFLOW, "EOVERFLOW"}, {NBD_ENOTSUP, "ENOTSUP"}, {NBD_ESHUTDOWN, "ESHUTDOWN"},
};
// nbd_errno_to_system_errno hands a listed code back unchanged, which is right only while these
// equalities hold. A new error entry in the table needs its own term here.
static_assert(NBD_EPERM == EPERM && NBD_EIO == EIO && NBD_ENOMEM == ENOMEM &&
              NBD_EINVAL == EINVAL && NBD_ENOSPC == ENOSPC && NBD_EOVERFLOW == EOVERFLOW &&
              NBD_ENOTSUP == ENOTSUP && NBD_ESHUTDOWN == ESHUTDOWN);

static constexpr NBDName nbd_mode_names[] = {
    {NBD_MODE_OLDSTYLE, "oldstyle"},         {NBD_MODE_EXPORT_NAME, "export name only"},
    {NBD_MODE_SIMPLE, "simple headers"},     {NBD_MODE_STRUCTURED, "structured replies"},
    {NBD_MODE_EXTENDED, "extended headers"},
};

const char *nbd_cmd_lookup(uint16_t cmd)
{
    return nbd_name_lookup(nbd_cmd_names, cmd);
}

// An unlisted type for which NBD_REPLY_ERR holds gets its own fallback, so traces still tell an
// unknown error chunk from any other unknown chunk.
const char *nbd_reply_type_lookup(uint16_t type)
{
    return nbd_name_lookup(nbd_reply_type_names, type,
                           NBD_REPLY_ERR(type) ? "<unknown error>" : NBD_UNKNOWN_NAME);
}

const char *nbd_err_lookup(int err)
{
    // The lookup takes a uint32_t, so a negative value would wrap, -1 becoming 4294967295. It is
    // turned away before that conversion.
    return err < 0 ? NBD_UNKNOWN_NAME : nbd_name_lookup(nbd_err_names, err);
}

const char *nbd_mode_lookup(NBDMode mode)
{
    return nbd_name_lookup(nbd_mode_names, mode);
}

// Uses the name table as the list of accepted codes: ENOSPC comes back as ENOSPC, while an
// unlisted or negative value such as -5 is traced and becomes EINVAL.
int nbd_errno_to_system_errno(int err)
{
    // The null fallback makes a missing entry testable; the default fallback is a non-null string
    // and would let every non-negative code through.
    if (err >= 0 && nbd_name_lookup(nbd_err_names, err, nullptr)) {
        return err;
    }
    trace_nbd_unknown_error(err);
    return EINVAL;
}

/* ---- Reads ---- */

int nbd_read(YIOChannel *ioc, void *buffer, size_t size, const char *desc, Error **errp)
{
    // Whatever negative value the channel gives, the caller gets -EIO; the detail stays in errp,
    // prefixed with desc when there is one.
    if (yio_channel_read_all(ioc, static_cast<char *>(buffer), size, errp) < 0) {
        if (desc) {
            error_prepend(errp, NBD_MSG_FAILED_TO_READ, desc);
        }
        return -EIO;
    }
    return 0;
}

// Reads the raw bytes straight into *val and swaps them in place only on success, so bytes 01 02
// give 258. After a failure *val must not be used. The 32-bit and 64-bit readers work the same
// way.
int nbd_read16(YIOChannel *ioc, uint16_t *val, const char *desc, Error **errp)
{
    int ret = nbd_read(ioc, val, sizeof(*val), desc, errp);
    if (ret == 0) {
        *val = GUINT16_FROM_BE(*val);
    }
    return ret;
}

int nbd_read32(YIOChannel *ioc, uint32_t *val, const char *desc, Error **errp)
{
    int ret = nbd_read(ioc, val, sizeof(*val), desc, errp);
    if (ret == 0) {
        *val = GUINT32_FROM_BE(*val);
    }
    return ret;
}

int nbd_read64(YIOChannel *ioc, uint64_t *val, const char *desc, Error **errp)
{
    int ret = nbd_read(ioc, val, sizeof(*val), desc, errp);
    if (ret == 0) {
        *val = GUINT64_FROM_BE(*val);
    }
    return ret;
}

// Returns 1 when the buffer is full, 0 when the stream ends before the first byte, and -EIO on a
// read error or an end partway through. The 0 case sets no error here, so callers must tell it
// apart from both others.
int nbd_read_eof(YIOChannel *ioc, void *buffer, size_t size, Error **errp)
{
    // With size 0 the loop would be skipped and 1 returned without looking at the stream, hiding
    // an end of file.
    assert(size > 0);
    char *pos = static_cast<char *>(buffer);
    size_t left = size;

    while (left > 0) {
        ssize_t len = yio_channel_read(ioc, pos, left, errp);
        // Tested ahead of the other results so that a channel with nothing to read yet is not
        // taken for a failure. After the wait the same read is retried, with pos and left
        // unchanged.
        if (len == YIO_CHANNEL_ERR_BLOCK) {
            /* The reply reader runs in a coroutine; fuzzers and tools may not. */
            if (yova_in_coroutine()) {
                yio_channel_yield(ioc, G_IO_IN);
            } else {
                yio_channel_wait(ioc, G_IO_IN);
            }
            continue;
        }
        if (len < 0) {
            return -EIO;
        }
        if (len == 0) {
            // For a 4-byte read, an end with left still 4 is a clean close; an end after 3 bytes
            // has left at 1 and is an error.
            if (left == size) {
                return 0;
            }
            error_setg(errp, NBD_MSG_READ_EOF);
            return -EIO;
        }
        pos += len;
        left -= len;
    }
    return 1;
}

/* ---- Requests ---- */

int nbd_send_request(YIOChannel *ioc, NBDRequest *request)
{
    trace_nbd_send_request(request->from, request->len, request->cookie, request->flags,
                           request->type, nbd_cmd_lookup(request->type));

    // The comparison relies on the order of the NBDMode values. The header form follows the mode
    // stored in the request, and only the extended form has room for a 64-bit length.
    if (request->mode >= NBD_MODE_EXTENDED) {
        NBDWireExtendedRequest wire = {
            .magic = nbd_be32(NBD_EXTENDED_REQUEST_MAGIC),
            .flags = nbd_be16(request->flags),
            .type = nbd_be16(request->type),
            .cookie = nbd_be64(request->cookie),
            .from = nbd_be64(request->from),
            .len = nbd_be64(request->len),
        };
        // No error object is passed, so a failed write is reported by -EIO alone. Only the header
        // is sent here, not any payload.
        return yio_channel_write_all(ioc, reinterpret_cast<const char *>(&wire), sizeof(wire),
                                     nullptr) < 0
                   ? -EIO
                   : 0;
    }

    /* Compact headers carry 32 bits of length; the caller keeps to that. */
    assert(request->len <= UINT32_MAX);
    NBDWireRequest wire = {
        .magic = nbd_be32(NBD_REQUEST_MAGIC),
        .flags = nbd_be16(request->flags),
        .type = nbd_be16(request->type),
        .cookie = nbd_be64(request->cookie),
        .from = nbd_be64(request->from),
        .len = nbd_be32(static_cast<uint32_t>(request->len)),
    };
    return yio_channel_write_all(ioc, reinterpret_cast<const char *>(&wire), sizeof(wire),
                                 nullptr) < 0
               ? -EIO
               : 0;
}

/* ---- Replies ---- */

static int nbd_receive_simple_reply(YIOChannel *ioc, NBDWireReply *wire, NBDReply *reply,
                                    NBDMode mode, Error **errp)
{
    // A simple reply is traced as unexpected only from extended mode up; in structured mode it
    // passes silently.
    if (mode >= NBD_MODE_EXTENDED) {
        trace_nbd_receive_wrong_header(reply->magic, nbd_mode_lookup(mode));
    }
    // The magic already fills the first 4 bytes of the union, so the remaining 12 of the 16-byte
    // header are read in right behind it.
    char *rest = reinterpret_cast<char *>(wire) + sizeof(wire->magic);
    if (nbd_read(ioc, rest, sizeof(wire->simple) - sizeof(wire->magic), NBD_DESC_REPLY, errp) <
        0) {
        return -EIO;
    }
    // The error stays a protocol code; it is not mapped to a host error number here.
    reply->simple.error = GUINT32_FROM_BE(wire->simple.error);
    reply->simple.cookie = GUINT64_FROM_BE(wire->simple.cookie);
    trace_nbd_receive_simple_reply(reply->simple.error, nbd_err_lookup(reply->simple.error),
                                   reply->simple.cookie);
    return 1;
}

static int nbd_receive_chunk_header(YIOChannel *ioc, NBDWireReply *wire, NBDReply *reply,
                                    NBDMode mode, Error **errp)
{
    // Every mode below extended expects the structured magic, so a structured chunk in simple mode
    // is not traced either.
    uint32_t expected =
        mode >= NBD_MODE_EXTENDED ? NBD_EXTENDED_REPLY_MAGIC : NBD_STRUCTURED_REPLY_MAGIC;
    if (reply->magic != expected) {
        trace_nbd_receive_wrong_header(reply->magic, nbd_mode_lookup(mode));
    }

    // The magic received, not the mode, picks the layout, so an unexpected form is still read at
    // its true size: 16 more bytes for structured, 28 for extended.
    bool extended = reply->magic == NBD_EXTENDED_REPLY_MAGIC;
    size_t size = extended ? sizeof(wire->extended) : sizeof(wire->structured);
    char *rest = reinterpret_cast<char *>(wire) + sizeof(wire->magic);
    if (nbd_read(ioc, rest, size - sizeof(wire->magic), NBD_DESC_CHUNK, errp) < 0) {
        return -EIO;
    }

    /* flags, type and cookie lie at the same places in both chunk forms. */
    uint16_t type = GUINT16_FROM_BE(wire->structured.type);
    // Held in 64 bits until the limit check. Narrowed earlier, an extended length of 4294967304
    // would become 8 and pass.
    uint64_t length = extended ? GUINT64_FROM_BE(wire->extended.length)
                               : GUINT32_FROM_BE(wire->structured.length);
    if (length > NBD_MAX_CHUNK_PAYLOAD) {
        error_setg(errp, NBD_MSG_CHUNK_TOO_LONG, type, nbd_reply_type_lookup(type));
        return -EINVAL;
    }
    // Both forms are stored as a structured header, magic included, so the caller handles one
    // layout. The extended form's offset is read but not passed on.
    reply->structured = {
        .magic = NBD_STRUCTURED_REPLY_MAGIC,
        .flags = GUINT16_FROM_BE(wire->structured.flags),
        .type = type,
        .cookie = GUINT64_FROM_BE(wire->structured.cookie),
        .length = static_cast<uint32_t>(length),
    };
    trace_nbd_receive_reply_chunk_header(reply->structured.flags, type,
                                         nbd_reply_type_lookup(type), reply->structured.cookie,
                                         reply->structured.length);
    return 1;
}

// Returns 1 with a header in reply, 0 if the stream ended cleanly between replies, or a negative
// errno. Any payload after the header is left for the caller to read.
int nbd_receive_reply(YIOChannel *ioc, NBDReply *reply, NBDMode mode, Error **errp)
{
    NBDWireReply wire;
    // The magic is read alone because the headers differ in length, 16, 20 or 32 bytes; asking for
    // more could swallow payload or wait for bytes that never come. Only here can an end of stream
    // be clean, as the helpers treat one as an error.
    int ret = nbd_read_eof(ioc, &wire.magic, sizeof(wire.magic), errp);
    if (ret <= 0) {
        return ret;
    }
    // Set before the dispatch because both helpers read it, for tracing and for choosing the chunk
    // form.
    reply->magic = GUINT32_FROM_BE(wire.magic);

    switch (reply->magic) {
    case NBD_SIMPLE_REPLY_MAGIC:
        return nbd_receive_simple_reply(ioc, &wire, reply, mode, errp);
    case NBD_STRUCTURED_REPLY_MAGIC:
    case NBD_EXTENDED_REPLY_MAGIC:
        return nbd_receive_chunk_header(ioc, &wire, reply, mode, errp);
    default:
        trace_nbd_receive_wrong_header(reply->magic, nbd_mode_lookup(mode));
        error_setg(errp, NBD_MSG_INVALID_MAGIC, reply->magic);
        return -EINVAL;
    }
}
