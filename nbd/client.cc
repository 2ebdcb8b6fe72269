/*
 * The client side of the NBD handshake: the magics, fixed newstyle option
 * haggling (STARTTLS, extended headers, structured replies, meta contexts,
 * INFO and GO, LIST, EXPORT_NAME, ABORT), the old-style handshake and the
 * export listing, with the name tables of options, option replies and info
 * types.
 *
 * Everything here runs outside coroutines on a blocking channel, in one
 * thread at a time. Steps return 1 (accepted), 0 (refused: the caller
 * falls back) or -1 with the error set. After a protocol violation or a
 * server error the client sends the abort courtesy (ABORT without waiting
 * for the answer) where the server is still worth talking to; write
 * failures leave the server alone. Every length a server announces is
 * bounded before anything is allocated for it.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "io/channel-tls.h"
#include "nbd/nbd-internal.h"
#include "nbd/nbd-messages.h"
#include "nbd/nbd.h"
#include "nbd/trace.h"
#include "util/macros.h"

/* ---- Name tables ---- */

static constexpr NBDName nbd_opt_names[] = {
    {NBD_OPT_EXPORT_NAME, "export name"},
    {NBD_OPT_ABORT, "abort"},
    {NBD_OPT_LIST, "list"},
    {NBD_OPT_STARTTLS, "starttls"},
    {NBD_OPT_INFO, "info"},
    {NBD_OPT_GO, "go"},
    {NBD_OPT_STRUCTURED_REPLY, "structured reply"},
    {NBD_OPT_LIST_META_CONTEXT, "list meta context"},
    {NBD_OPT_SET_META_CONTEXT, "set meta context"},
    {NBD_OPT_EXTENDED_HEADERS, "extended headers"},
};

// In this file the names feed traces and error messages only. Replies are handled by their
// numbers, so an entry added or missing here changes what is printed and not how the handshake
// proceeds.
static constexpr NBDName nbd_rep_names[] = {
    {NBD_REP_ACK, "ack"},
    {NBD_REP_SERVER, "server"},
    {NBD_REP_INFO, "info"},
    {NBD_REP_META_CONTEXT, "meta context"},
    {NBD_REP_ERR_UNSUP, "unsupported"},
    {NBD_REP_ERR_POLICY, "denied by policy"},
    {NBD_REP_ERR_INVALID, "invalid"},
    {NBD_REP_ERR_PLATFORM, "platform lacks support"},
    {NBD_REP_ERR_TLS_REQD, "TLS required"},
    {NBD_REP_ERR_UNKNOWN, "export unknown"},
    {NBD_REP_ERR_SHUTDOWN, "server shutting down"},
    {NBD_REP_ERR_BLOCK_SIZE_REQD, "block size required"},
    {NBD_REP_ERR_TOO_BIG, "option payload too big"},
    {NBD_REP_ERR_EXT_HEADER_REQD, "extended headers required"},
};

static constexpr NBDName nbd_info_names[] = {
    {NBD_INFO_EXPORT, "export"},
    {NBD_INFO_NAME, "name"},
    {NBD_INFO_DESCRIPTION, "description"},
    {NBD_INFO_BLOCK_SIZE, "block size"},
};

const char *nbd_opt_lookup(uint32_t opt)
{
    return nbd_name_lookup(nbd_opt_names, opt);
}

const char *nbd_rep_lookup(uint32_t rep)
{
    return nbd_name_lookup(nbd_rep_names, rep);
}

const char *nbd_info_lookup(uint16_t info)
{
    return nbd_name_lookup(nbd_info_names, info);
}

/* ---- Helpers shared with the transmission phase ---- */

int nbd_drop(YIOChannel *ioc, size_t size, Error **errp)
{
    // Sizes up to 1024 bytes use the stack buffer alone; larger ones get a heap buffer of at most
    // 64 KiB, whatever the size. Dropping 70000 bytes takes two reads, of 65536 and then 4464
    // bytes.
    enum { SMALL = 1024, PIECE = 65536 };
    char small[SMALL];
    g_autofree char *large = nullptr;
    char *buffer = small;
    size_t piece = SMALL;

    if (size > SMALL) {
        piece = MIN(size, (size_t)PIECE);
        large = static_cast<char *>(g_malloc(piece));
        buffer = large;
    }
    // A size of 0 skips the loop and succeeds without touching the channel. A failed read returns
    // at once, with the rest of the data still unread.
    while (size > 0) {
        size_t count = MIN(size, piece);
        if (nbd_read(ioc, buffer, count, nullptr, errp) < 0) {
            return -EIO;
        }
        size -= count;
    }
    return 0;
}

void nbd_set_socket_send_buffer(YIOChannelSocket *sioc)
{
    /* Local peers keep up with large writes; a bigger buffer saves wake-ups. */
    if (sioc->local_addr.ss_family == AF_UNIX) {
        yio_channel_socket_set_send_buffer(sioc, 2 * 1024 * 1024, &error_warn);
    }
}

/* ---- Option requests and replies ---- */

static int nbd_send_option_request(YIOChannel *ioc, uint32_t opt, int32_t len, const char *data,
                                   Error **errp)
{
    // A length of -1 means that data is a null-terminated string to be measured here; the
    // terminator is not sent. EXPORT_NAME uses this, since its payload is the bare name. With any
    // other length, data may hold zero bytes, and it may be null when the length is 0.
    if (len == -1) {
        len = strlen(data);
    }
    NBDWireOptionRequest header = {
        .magic = nbd_be64(NBD_OPTS_MAGIC),
        .option = nbd_be32(opt),
        .length = nbd_be32(len),
    };
    trace_nbd_send_option_request(opt, nbd_opt_lookup(opt), len);
    // The header goes out first and the payload in a second write. Neither failure sends ABORT,
    // because the channel has just refused a write and the option may be only partly sent.
    if (yio_channel_write_all(ioc, reinterpret_cast<const char *>(&header), sizeof(header),
                              errp) < 0) {
        error_prepend(errp, NBD_MSG_SEND_OPTION_HEADER);
        return -1;
    }
    if (len && yio_channel_write_all(ioc, data, len, errp) < 0) {
        error_prepend(errp, NBD_MSG_SEND_OPTION_DATA);
        return -1;
    }
    return 0;
}

/* Tells the server the client gives up; its errors do not matter. */
static void nbd_send_opt_abort(YIOChannel *ioc)
{
    // The null error pointer matters: callers have usually set their own error already, and a
    // failed courtesy must not replace it. The server's answer is not read, so no further option
    // can be haggled on this channel afterwards.
    nbd_send_option_request(ioc, NBD_OPT_ABORT, 0, nullptr, nullptr);
}

static int nbd_receive_option_reply(YIOChannel *ioc, uint32_t opt, NBDOptionReply *reply,
                                    Error **errp)
{
    NBDWireOptionReply wire;
    // Only the fixed header is consumed here. The payload of reply->length bytes stays on the
    // channel, and the caller must read, drop or refuse it before asking for the next reply.
    if (nbd_read(ioc, &wire, sizeof(wire), NBD_DESC_OPTION_REPLY, errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    *reply = {
        .magic = GUINT64_FROM_BE(wire.magic),
        .option = GUINT32_FROM_BE(wire.option),
        .type = GUINT32_FROM_BE(wire.type),
        .length = GUINT32_FROM_BE(wire.length),
    };
    trace_nbd_receive_option_reply(reply->option, nbd_opt_lookup(reply->option), reply->type,
                                   nbd_rep_lookup(reply->type), reply->length);

    // A wrong magic means that the two sides no longer agree on where a reply starts, so none of
    // the other fields can be relied on.
    if (reply->magic != NBD_REP_MAGIC) {
        error_setg(errp, NBD_MSG_BAD_REPLY_MAGIC);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // Options are sent one at a time and answered in full before the next, so a reply that names
    // another option cannot belong to this exchange.
    if (reply->option != opt) {
        error_setg(errp, NBD_MSG_BAD_REPLY_OPTION, reply->option, nbd_opt_lookup(reply->option),
                   opt, nbd_opt_lookup(opt));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 0;
}

/* The message of each strict error, keyed by reply type; null: unlisted. */
static const char *nbd_reply_err_message(uint32_t type)
{
    switch (type) {
    case NBD_REP_ERR_POLICY:
        return NBD_MSG_ERR_POLICY;
    case NBD_REP_ERR_INVALID:
        return NBD_MSG_ERR_INVALID;
    case NBD_REP_ERR_PLATFORM:
        return NBD_MSG_ERR_PLATFORM;
    case NBD_REP_ERR_TLS_REQD:
        return NBD_MSG_ERR_TLS_REQD;
    case NBD_REP_ERR_SHUTDOWN:
        return NBD_MSG_ERR_SHUTDOWN;
    case NBD_REP_ERR_BLOCK_SIZE_REQD:
        return NBD_MSG_ERR_BLOCK_SIZE_REQD;
    default:
        return NBD_MSG_ERR_OTHER;
    }
}

/*
 * 1 when the reply is no error, 0 when the error counts as a refusal (the
 * option is unsupported, or the request was not strict), -1 otherwise.
 */
static int nbd_handle_reply_err(YIOChannel *ioc, NBDOptionReply *reply, bool strict,
                                Error **errp)
{
    // A reply that is no error keeps its payload unread on the channel; the caller still has to
    // deal with reply->length bytes.
    if (!NBD_REP_IS_ERR(reply->type)) {
        return 1;
    }

    g_autofree char *msg = nullptr;
    if (reply->length) {
        // The bound comes before the allocation, and it also keeps length + 1 from wrapping around
        // to 0 for a length of 0xffffffff.
        if (reply->length > NBD_MAX_BUFFER_SIZE) {
            error_setg(errp, NBD_MSG_ERROR_TOO_LONG, reply->type, nbd_rep_lookup(reply->type));
            nbd_send_opt_abort(ioc);
            return -1;
        }
        msg = static_cast<char *>(g_malloc(reply->length + 1));
        if (nbd_read(ioc, msg, reply->length, nullptr, errp) < 0) {
            error_prepend(errp, NBD_MSG_ERROR_READ, reply->type, nbd_rep_lookup(reply->type));
            nbd_send_opt_abort(ioc);
            return -1;
        }
        // The text arrives without a terminator, so one is added in the extra byte before the text
        // is used as a string.
        msg[reply->length] = '\0';
        trace_nbd_server_error_msg(reply->type, nbd_rep_lookup(reply->type), msg);
    }

    // The error text has been read by now, so after a refusal the channel stands at the start of
    // the next reply and the caller can go on with another option. No error is set on this path,
    // which lets a fallback succeed later with errp untouched. For example, a policy denial gives
    // 0 when strict is false and -1 when it is true.
    if (reply->type == NBD_REP_ERR_UNSUP || !strict) {
        trace_nbd_reply_err_ignored(reply->option, nbd_opt_lookup(reply->option), reply->type,
                                    nbd_rep_lookup(reply->type));
        return 0;
    }

    // This message is set apart because it takes no arguments, while the formats from
    // nbd_reply_err_message are given the option number and its name.
    if (reply->type == NBD_REP_ERR_UNKNOWN) {
        error_setg(errp, NBD_MSG_ERR_UNKNOWN);
    } else {
        error_setg(errp, nbd_reply_err_message(reply->type), reply->option,
                   nbd_opt_lookup(reply->option));
    }
    if (reply->type == NBD_REP_ERR_TLS_REQD) {
        error_append_hint(errp, NBD_HINT_TLS_REQD);
    }
    // The server's text is passed as an argument and not as the format, so percent signs in it are
    // printed as they stand.
    if (msg) {
        error_append_hint(errp, NBD_HINT_SERVER_REPORTED, msg);
    }
    nbd_send_opt_abort(ioc);
    return -1;
}

/* An option without data whose only good answer is an empty ACK. */
static int nbd_request_simple_option(YIOChannel *ioc, uint32_t opt, bool strict, Error **errp)
{
    NBDOptionReply reply;
    // The short-circuit keeps the order of the exchange: no reply is awaited when the request
    // could not be sent.
    if (nbd_send_option_request(ioc, opt, 0, nullptr, errp) < 0 ||
        nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
        return -1;
    }
    int ret = nbd_handle_reply_err(ioc, &reply, strict, errp);
    // Both a refusal (0) and a failure (-1) pass through unchanged. Only -1 has set the error, so
    // a caller that cannot do without the option must set one itself on 0, as nbd_receive_starttls
    // does.
    if (ret != 1) {
        return ret;
    }
    if (reply.type != NBD_REP_ACK) {
        error_setg(errp, NBD_MSG_UNEXPECTED_SIMPLE_REPLY, (int)opt, nbd_opt_lookup(opt),
                   reply.type, nbd_rep_lookup(reply.type));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // A payload on this ACK would otherwise stay on the channel and be taken for the header of the
    // next reply.
    if (reply.length) {
        error_setg(errp, NBD_MSG_SIMPLE_ACK_LENGTH, (int)opt, nbd_opt_lookup(opt),
                   reply.length);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 1;
}

/* ---- STARTTLS ---- */

typedef struct NBDTLSHandshakeData {
    // Null until nbd_tls_handshake_wait has to run a loop; the callback uses this to tell whether
    // there is a loop to quit.
    GMainLoop *loop;
    // Set by the callback on success and on failure alike; error tells the two apart.
    bool complete;
    Error *error;
} NBDTLSHandshakeData;

static void nbd_client_tls_handshake(YIOTask *task, void *opaque)
{
    NBDTLSHandshakeData *data = static_cast<NBDTLSHandshakeData *>(opaque);

    // The task's error, if it has one, moves into the waiter's structure, which lives on the
    // waiter's stack. That is sound because the waiter does not return before this callback has
    // run.
    yio_task_propagate_error(task, &data->error);
    data->complete = true;
    if (data->loop) {
        g_main_loop_quit(data->loop);
    }
}

/*
 * Waits for the handshake on a context of its own, made the thread's
 * default while it runs: the default context belongs to the main loop, and
 * iterating it here would either wait for the main thread or run the main
 * thread's sources in this one.
 */
static Error *nbd_tls_handshake_wait(YIOChannelTLS *tioc)
{
    NBDTLSHandshakeData data = {};
    GMainContext *context = g_main_context_new();

    g_main_context_push_thread_default(context);
    yio_channel_tls_handshake(tioc, nbd_client_tls_handshake, &data, nullptr, context);
    // The callback may already have run inside the handshake call. Starting the loop then would
    // block for good, since the only call that quits it is behind us.
    if (!data.complete) {
        data.loop = g_main_loop_new(context, FALSE);
        g_main_loop_run(data.loop);
        g_main_loop_unref(data.loop);
    }
    // The pop must match the push above, on this same thread, before the last reference to the
    // context is dropped; otherwise later sources of this thread would attach to a context that
    // nobody iterates.
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return data.error;
}

static YIOChannel *nbd_receive_starttls(YIOChannel *ioc, YCryptoTLSCreds *tlscreds,
                                        const char *hostname, Error **errp)
{
    // The request is strict, so 0 can only mean that the server does not know the option. As the
    // caller asked for TLS, this too is fatal: going on would send the export name and the data in
    // plain text. The helper sends no ABORT for a 0, hence the one below.
    int ret = nbd_request_simple_option(ioc, NBD_OPT_STARTTLS, true, errp);
    if (ret <= 0) {
        if (ret == 0) {
            error_setg(errp, NBD_MSG_STARTTLS_REFUSED);
            nbd_send_opt_abort(ioc);
        }
        return nullptr;
    }

    trace_nbd_receive_starttls_new_client();
    YIOChannelTLS *tioc = yio_channel_tls_new_client(ioc, tlscreds, hostname, errp);
    if (!tioc) {
        return nullptr;
    }
    yio_channel_set_name(YIO_CHANNEL(tioc), NBD_CLIENT_TLS_CHANNEL_NAME);
    trace_nbd_receive_starttls_tls_handshake();
    // The handshake error is owned here and handed on to errp. The new TLS channel is dropped on
    // failure; on success its reference passes to the caller.
    Error *err = nbd_tls_handshake_wait(tioc);
    if (err) {
        error_propagate(errp, err);
        object_unref(OBJECT(tioc));
        return nullptr;
    }
    return YIO_CHANNEL(tioc);
}

/* ---- Opening exchange ---- */

static int nbd_start_newstyle(YIOChannel *ioc, YCryptoTLSCreds *tlscreds, const char *hostname,
                              YIOChannel **outioc, NBDMode max_mode, bool *zeroes, Error **errp)
{
    uint16_t global_flags;
    if (nbd_read16(ioc, &global_flags, NBD_DESC_SERVER_FLAGS, errp) < 0) {
        return -EINVAL;
    }
    trace_nbd_receive_negotiate_server_flags(global_flags);

    bool fixed = global_flags & NBD_FLAG_FIXED_NEWSTYLE;
    // The client flags answer the server's: a bit is set only when the server offered its
    // counterpart. Fixed newstyle is what allows options other than EXPORT_NAME, so its absence
    // rules out both STARTTLS and the upgrades further down.
    uint32_t client_flags = fixed ? NBD_FLAG_C_FIXED_NEWSTYLE : 0;
    if (global_flags & NBD_FLAG_NO_ZEROES) {
        client_flags |= NBD_FLAG_C_NO_ZEROES;
        if (zeroes) {
            *zeroes = false;
        }
    }
    uint32_t wire_flags = nbd_be32(client_flags);
    if (yio_channel_write_all(ioc, reinterpret_cast<const char *>(&wire_flags),
                              sizeof(wire_flags), errp) < 0) {
        error_prepend(errp, NBD_MSG_SEND_CLIENT_FLAGS);
        return -EINVAL;
    }

    // STARTTLS comes before every other option, so that export names and all later haggling travel
    // inside the TLS channel.
    if (tlscreds) {
        if (!fixed) {
            error_setg(errp, NBD_MSG_NO_STARTTLS);
            return -EINVAL;
        }
        *outioc = nbd_receive_starttls(ioc, tlscreds, hostname, errp);
        if (!*outioc) {
            return -EINVAL;
        }
        // From here on everything must go through the TLS channel. It stays in *outioc even when a
        // later step fails, so the caller has to release it on errors too.
        ioc = *outioc;
    }
    if (!fixed) {
        return NBD_MODE_EXPORT_NAME;
    }

    /* Each upgrade is optional: any error to it counts as a refusal. */
    static constexpr struct {
        // Serves twice: as the least max_mode at which the option is tried, and as the result when
        // the server accepts it.
        NBDMode mode;
        uint32_t opt;
    } upgrades[] = {
        {NBD_MODE_EXTENDED, NBD_OPT_EXTENDED_HEADERS},
        {NBD_MODE_STRUCTURED, NBD_OPT_STRUCTURED_REPLY},
    };
    // The order is from most to least capable, and the first acceptance ends the search. With
    // max_mode NBD_MODE_STRUCTURED the extended headers are skipped; with NBD_MODE_EXTENDED a
    // refusal of them still leads to a try for structured replies. The comparison relies on the
    // modes being numbered in growing order.
    for (const auto &up : upgrades) {
        if (max_mode < up.mode) {
            continue;
        }
        int ret = nbd_request_simple_option(ioc, up.opt, false, errp);
        if (ret < 0) {
            return -EINVAL;
        }
        if (ret > 0) {
            return up.mode;
        }
    }
    return NBD_MODE_SIMPLE;
}

/*
 * The magics and, for newstyle servers, the flags, STARTTLS and the header
 * upgrades: the mode reached, or -EINVAL. *zeroes stays true while the
 * server will still send the reserved block after the export's details.
 */
static int nbd_start_negotiate(YIOChannel *ioc, YCryptoTLSCreds *tlscreds, const char *hostname,
                               YIOChannel **outioc, NBDMode max_mode, bool *zeroes,
                               Error **errp)
{
    trace_nbd_start_negotiate(tlscreds, hostname ? hostname : "<null>");
    if (zeroes) {
        *zeroes = true;
    }
    if (outioc) {
        *outioc = nullptr;
    }
    // The TLS channel replaces the plain one for the rest of the connection, so the caller needs a
    // place to receive it. This is checked before anything is read from the server.
    if (tlscreds && !outioc) {
        error_setg(errp, NBD_MSG_TLS_NEEDS_OUTIOC);
        return -EINVAL;
    }

    uint64_t magic;
    if (nbd_read64(ioc, &magic, NBD_DESC_INITIAL_MAGIC, errp) < 0) {
        return -EINVAL;
    }
    trace_nbd_receive_negotiate_magic(magic);
    if (magic != NBD_INIT_MAGIC) {
        error_setg(errp, NBD_MSG_BAD_INITIAL_MAGIC, magic);
        return -EINVAL;
    }
    if (nbd_read64(ioc, &magic, NBD_DESC_SERVER_MAGIC, errp) < 0) {
        return -EINVAL;
    }
    trace_nbd_receive_negotiate_magic(magic);

    // The first magic is common to both handshakes; this second one tells them apart. Newstyle
    // goes on with flags and options, while old style sends the export's details straight away.
    if (magic == NBD_OPTS_MAGIC) {
        return nbd_start_newstyle(ioc, tlscreds, hostname, outioc, max_mode, zeroes, errp);
    }
    if (magic == NBD_CLIENT_MAGIC) {
        // The old-style handshake has no options and so no way to ask for STARTTLS. Wanted TLS
        // makes this an error and never a silent fallback to plain text.
        if (tlscreds) {
            error_setg(errp, NBD_MSG_NO_STARTTLS);
            return -EINVAL;
        }
        return NBD_MODE_OLDSTYLE;
    }
    error_setg(errp, NBD_MSG_BAD_SERVER_MAGIC, magic);
    return -EINVAL;
}

/* ---- INFO and GO ---- */

static int nbd_receive_info_export(YIOChannel *ioc, uint32_t len, NBDExportInfo *info,
                                   Error **errp)
{
    // The length no longer includes the 2-byte info type, so 8 bytes of size and 2 of flags must
    // leave exactly 10.
    if (len != sizeof(info->size) + sizeof(info->flags)) {
        error_setg(errp, NBD_MSG_INFO_BAD_LENGTH, len);
        return -1;
    }
    if (nbd_read64(ioc, &info->size, NBD_DESC_INFO_SIZE, errp) < 0 ||
        nbd_read16(ioc, &info->flags, NBD_DESC_INFO_FLAGS, errp) < 0) {
        return -1;
    }
    // A min_block of 0 means that no minimum is known, and the test is skipped. With a minimum of
    // 4096, a size of 1048576 passes and 1049088 (512 more) is refused.
    if (info->min_block && !YOVA_IS_ALIGNED(info->size, info->min_block)) {
        error_setg(errp, NBD_MSG_SIZE_NOT_MULTIPLE, info->size, info->min_block);
        return -1;
    }
    trace_nbd_receive_negotiate_size_flags(info->size, info->flags);
    return 0;
}

static int nbd_receive_info_block_size(YIOChannel *ioc, uint32_t len, NBDExportInfo *info,
                                       Error **errp)
{
    // Three 32-bit values, so exactly 12 bytes after the info type. They are read and checked in
    // the order minimum, preferred, maximum, since the later checks compare with the minimum.
    if (len != sizeof(info->min_block) * 3) {
        error_setg(errp, NBD_MSG_INFO_BAD_LENGTH, len);
        return -1;
    }
    if (nbd_read32(ioc, &info->min_block, NBD_DESC_INFO_MIN_BLOCK, errp) < 0) {
        return -1;
    }
    if (!is_power_of_2(info->min_block)) {
        error_setg(errp, NBD_MSG_MIN_BLOCK_INVALID, info->min_block);
        return -1;
    }
    if (nbd_read32(ioc, &info->opt_block, NBD_DESC_INFO_OPT_BLOCK, errp) < 0) {
        return -1;
    }
    // With a minimum of 512, a preferred size of 4096 passes; 256 is too small and 3000 is no
    // power of two. The maximum below only has to reach the minimum and need not be a power of
    // two.
    if (!is_power_of_2(info->opt_block) || info->opt_block < info->min_block) {
        error_setg(errp, NBD_MSG_OPT_BLOCK_INVALID, info->opt_block);
        return -1;
    }
    if (nbd_read32(ioc, &info->max_block, NBD_DESC_INFO_MAX_BLOCK, errp) < 0) {
        return -1;
    }
    if (info->max_block < info->min_block) {
        error_setg(errp, NBD_MSG_MAX_BLOCK_INVALID, info->max_block);
        return -1;
    }
    trace_nbd_opt_info_block_size(info->min_block, info->opt_block, info->max_block);
    return 0;
}

/* One NBD_REP_INFO payload of length len; 0 or -1. */
static int nbd_receive_info(YIOChannel *ioc, uint32_t len, NBDExportInfo *info, Error **errp)
{
    uint16_t type;
    // The check also protects the subtraction below: len is unsigned, so a length of 1 would wrap
    // to a huge payload size.
    if (len < sizeof(type)) {
        error_setg(errp, NBD_MSG_INFO_TOO_SHORT, len);
        return -1;
    }
    if (nbd_read16(ioc, &type, NBD_DESC_INFO_TYPE, errp) < 0) {
        return -1;
    }
    len -= sizeof(type);

    switch (type) {
    case NBD_INFO_EXPORT:
        return nbd_receive_info_export(ioc, len, info, errp);
    case NBD_INFO_BLOCK_SIZE:
        return nbd_receive_info_block_size(ioc, len, info, errp);
    default:
        // Servers may send infos that were not requested, and names and descriptions land here as
        // well. Their payload has to be read away, or its bytes would be parsed as the next reply
        // header.
        trace_nbd_opt_info_unknown(type, nbd_info_lookup(type));
        if (nbd_drop(ioc, len, errp) < 0) {
            error_prepend(errp, NBD_MSG_INFO_PAYLOAD);
            return -1;
        }
        return 0;
    }
}

static int nbd_opt_info_or_go(YIOChannel *ioc, uint32_t opt, NBDExportInfo *info, Error **errp)
{
    assert(opt == NBD_OPT_INFO || opt == NBD_OPT_GO);
    // The zero doubles as a marker: it is still there at the ACK only if no export info has filled
    // the flags in. The protocol has every export set at least one flag bit, so 0 cannot be a real
    // answer.
    info->flags = 0;
    trace_nbd_opt_info_go_start(nbd_opt_lookup(opt), info->name);

    /* Name length, name, number of info requests and the requests. */
    uint32_t name_len = strlen(info->name);
    // For the name "disk" with a block size request this is 4 + 4 + 2 + 2 = 12 bytes: the name at
    // offset 4, the count at 8 and the request at 10. Without the request it is 10 bytes and the
    // count is 0.
    uint32_t len = 4 + name_len + 2 + 2 * info->request_sizes;
    g_autofree char *buf = static_cast<char *>(g_malloc(len));
    uint32_t be_name_len = nbd_be32(name_len);
    uint16_t be_count = nbd_be16(info->request_sizes ? 1 : 0);
    uint16_t be_request = nbd_be16(NBD_INFO_BLOCK_SIZE);
    memcpy(buf, &be_name_len, 4);
    memcpy(buf + 4, info->name, name_len);
    memcpy(buf + 4 + name_len, &be_count, 2);
    if (info->request_sizes) {
        memcpy(buf + 6 + name_len, &be_request, 2);
    }
    if (nbd_send_option_request(ioc, opt, len, buf, errp) < 0) {
        return -1;
    }

    // The server sends any number of infos and ends with an ACK or an error. Only the ACK gives 1,
    // so what has been stored in info is complete only then.
    for (;;) {
        NBDOptionReply reply;
        if (nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
            return -1;
        }
        int ret = nbd_handle_reply_err(ioc, &reply, true, errp);
        // The call is strict, so 0 stands for an unsupported option alone, and the callers then do
        // without it. An unknown export or a denial gives -1.
        if (ret <= 0) {
            return ret;
        }
        if (reply.type == NBD_REP_ACK) {
            if (reply.length) {
                error_setg(errp, NBD_MSG_INFO_ACK_LENGTH);
                return -1;
            }
            if (!info->flags) {
                error_setg(errp, NBD_MSG_NO_INFO_EXPORT);
                return -1;
            }
            trace_nbd_opt_info_go_success(nbd_opt_lookup(opt));
            return 1;
        }
        if (reply.type != NBD_REP_INFO) {
            error_setg(errp, NBD_MSG_UNEXPECTED_TYPE_LOWER, reply.type,
                       nbd_rep_lookup(reply.type), (uint32_t)NBD_REP_INFO,
                       nbd_rep_lookup(NBD_REP_INFO));
            nbd_send_opt_abort(ioc);
            return -1;
        }
        if (nbd_receive_info(ioc, reply.length, info, errp) < 0) {
            nbd_send_opt_abort(ioc);
            return -1;
        }
    }
}

/* ---- LIST ---- */

/* Reads size bytes into a new string; null with the error set. */
static char *nbd_read_string(YIOChannel *ioc, uint32_t size, const char *desc, Error **errp)
{
    // The caller must have bounded size: the extra byte is for the terminator, and size + 1 must
    // not wrap. A size of 0 gives an empty string, not null.
    g_autofree char *text = static_cast<char *>(g_malloc(size + 1));
    if (nbd_read(ioc, text, size, desc, errp) < 0) {
        return nullptr;
    }
    text[size] = '\0';
    return static_cast<char *>(g_steal_pointer(&text));
}

static int nbd_receive_list_entry(YIOChannel *ioc, uint32_t len, char **name,
                                  char **description, Error **errp)
{
    uint32_t name_len;
    // The payload is a 4-byte name length, the name, and whatever is left as the description. With
    // len 12 and a name length of 4, 8 bytes remain after the first field, then 4 bytes of name
    // and 4 of description.
    if (len < sizeof(name_len) || len > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, NBD_MSG_LIST_BAD_LENGTH, len);
        return -1;
    }
    if (nbd_read32(ioc, &name_len, NBD_DESC_OPTION_NAME_LENGTH, errp) < 0) {
        return -1;
    }
    len -= sizeof(name_len);
    // Comparing with the remaining length keeps the unsigned subtraction further down from
    // wrapping and stops the name from reaching into the next reply.
    if (name_len > len || name_len > NBD_MAX_STRING_SIZE) {
        error_setg(errp, NBD_MSG_LIST_BAD_NAME_LENGTH);
        return -1;
    }
    g_autofree char *local_name = nbd_read_string(ioc, name_len, NBD_DESC_EXPORT_NAME, errp);
    if (!local_name) {
        return -1;
    }
    len -= name_len;
    g_autofree char *local_desc = nullptr;
    if (len) {
        if (len > NBD_MAX_STRING_SIZE) {
            error_setg(errp, NBD_MSG_LIST_BAD_DESC_LENGTH);
            return -1;
        }
        local_desc = nbd_read_string(ioc, len, NBD_DESC_EXPORT_DESCRIPTION, errp);
        if (!local_desc) {
            return -1;
        }
    }
    // The strings are handed out only once the whole entry has been read, so on failure the
    // caller's pointers are unchanged and there is nothing to free. An absent description is
    // handed out as null.
    trace_nbd_receive_list(local_name, local_desc ? local_desc : "");
    *name = static_cast<char *>(g_steal_pointer(&local_name));
    if (description) {
        *description = static_cast<char *>(g_steal_pointer(&local_desc));
    }
    return 0;
}

/*
 * The next reply of a listing option (LIST, or a meta-context query): 1 with
 * an entry of type entry_type in reply, 0 at the closing ACK or on a refusal
 * the caller may pass over, -1 with the option aborted on anything else.
 */
static int nbd_receive_listing_reply(YIOChannel *ioc, uint32_t opt, bool strict,
                                     uint32_t entry_type, const char *ack_length_msg,
                                     NBDOptionReply *reply, Error **errp)
{
    if (nbd_receive_option_reply(ioc, opt, reply, errp) < 0) {
        return -1;
    }
    // With strict set, only an unsupported option gives 0; without it any error reply does. The
    // caller cannot tell such a refusal from the closing ACK, so both simply mean that no more
    // entries come.
    int ret = nbd_handle_reply_err(ioc, reply, strict, errp);
    if (ret <= 0) {
        return ret;
    }
    if (reply->type == NBD_REP_ACK) {
        if (reply->length) {
            error_setg(errp, "%s", ack_length_msg);
            nbd_send_opt_abort(ioc);
            return -1;
        }
        return 0;
    }
    if (reply->type != entry_type) {
        error_setg(errp, NBD_MSG_UNEXPECTED_TYPE, reply->type, nbd_rep_lookup(reply->type),
                   entry_type, nbd_rep_lookup(entry_type));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 1;
}

/* 1 per listed export (name and description handed out), 0 at the end, -1. */
static int nbd_receive_list(YIOChannel *ioc, char **name, char **description, Error **errp)
{
    NBDOptionReply reply;
    // Strict, so an unsupported LIST looks like an empty list, while a policy denial is an error.
    int ret = nbd_receive_listing_reply(ioc, NBD_OPT_LIST, true, NBD_REP_SERVER,
                                        NBD_MSG_LIST_ACK_LENGTH, &reply, errp);
    if (ret <= 0) {
        return ret;
    }
    if (nbd_receive_list_entry(ioc, reply.length, name, description, errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 1;
}

/* The fallback before EXPORT_NAME: is the wanted export listed? 0 or -1. */
static int nbd_receive_query_exports(YIOChannel *ioc, const char *wantname, Error **errp)
{
    trace_nbd_receive_query_exports_start(wantname);
    if (nbd_send_option_request(ioc, NBD_OPT_LIST, 0, nullptr, errp) < 0) {
        return -1;
    }

    bool found = false;
    for (int count = 0;; count++) {
        char *name = nullptr;
        int ret = nbd_receive_list(ioc, &name, nullptr, errp);
        if (ret < 0) {
            return -1;
        }
        if (ret == 0) {
            /* An empty list tells nothing: let EXPORT_NAME find out. */
            if (count == 0) {
                return 0;
            }
            break;
        }
        // The loop goes on after a match, because the remaining entries and the ACK must be read
        // before another option can be sent. Each name is owned here and freed once compared.
        found = found || strcmp(name, wantname) == 0;
        g_free(name);
    }
    if (!found) {
        error_setg(errp, NBD_MSG_NO_SUCH_EXPORT, wantname);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    trace_nbd_receive_query_exports_success(wantname);
    return 0;
}

/* ---- Meta contexts ---- */

/* A null query asks for all contexts (LIST_META_CONTEXT only). */
static int nbd_send_meta_query(YIOChannel *ioc, uint32_t opt, const char *export_name,
                               const char *query, Error **errp)
{
    uint32_t export_len = strlen(export_name);
    uint32_t query_len = query ? strlen(query) : 0;
    assert(export_len <= NBD_MAX_STRING_SIZE && query_len <= NBD_MAX_STRING_SIZE);
    assert(query || opt == NBD_OPT_LIST_META_CONTEXT);

    // Two 32-bit fields (name length and query count) make 8; a query adds its own length field,
    // making 12. An export name of 4 bytes with a query of 15 gives 4 + 15 + 12 = 31 bytes.
    uint32_t len = export_len + (query ? query_len + 12 : 8);
    g_autofree char *buf = static_cast<char *>(g_malloc(len));
    char *pos = buf;
    auto put32 = [&pos](uint32_t value) {
        uint32_t be = nbd_be32(value);
        memcpy(pos, &be, sizeof(be));
        pos += sizeof(be);
    };
    put32(export_len);
    memcpy(pos, export_name, export_len);
    pos += export_len;
    put32(query ? 1 : 0);
    if (query) {
        put32(query_len);
        memcpy(pos, query, query_len);
    }
    trace_nbd_opt_meta_request(nbd_opt_lookup(opt), query ? query : "(all)", export_name);
    return nbd_send_option_request(ioc, opt, len, buf, errp);
}

/* 1 per context (name and id handed out), 0 at the end or on a refusal, -1. */
static int nbd_receive_one_meta_context(YIOChannel *ioc, uint32_t opt, char **name,
                                        uint32_t *id, Error **errp)
{
    NBDOptionReply reply;
    // Not strict: meta contexts are optional, so a server that answers with any error merely
    // grants none.
    int ret = nbd_receive_listing_reply(ioc, opt, false, NBD_REP_META_CONTEXT,
                                        NBD_MSG_META_ACK_LENGTH, &reply, errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t local_id;
    // At least one byte of name must follow the 4-byte id: a length of 4 is refused, and 5 gives a
    // name of one character.
    if (reply.length <= sizeof(local_id) || reply.length > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, NBD_MSG_META_BAD_LENGTH, reply.length);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    if (nbd_read32(ioc, &local_id, NBD_DESC_CONTEXT_ID, errp) < 0) {
        return -1;
    }
    g_autofree char *local_name =
        nbd_read_string(ioc, reply.length - sizeof(local_id), NBD_DESC_CONTEXT_NAME, errp);
    if (!local_name) {
        return -1;
    }
    trace_nbd_opt_meta_reply(nbd_opt_lookup(opt), local_name, local_id);
    if (name) {
        *name = static_cast<char *>(g_steal_pointer(&local_name));
    }
    if (id) {
        *id = local_id;
    }
    return 1;
}

/* Asks for the one block-status context: 1 granted, 0 not, -1. */
static int nbd_negotiate_simple_meta_context(YIOChannel *ioc, NBDExportInfo *info, Error **errp)
{
    const char *context =
        info->x_dirty_bitmap ? info->x_dirty_bitmap : NBD_META_BASE_ALLOCATION;
    if (nbd_send_meta_query(ioc, NBD_OPT_SET_META_CONTEXT, info->name, context, errp) < 0) {
        return -1;
    }

    g_autofree char *name = nullptr;
    // A 0 here means an ACK without a context or a refusal; in both cases the exchange is over and
    // the connection goes on without block status.
    int ret = nbd_receive_one_meta_context(ioc, NBD_OPT_SET_META_CONTEXT, &name,
                                           &info->context_id, errp);
    if (ret <= 0) {
        return ret;
    }
    // One exact name was asked for, so any other would attach the id to a context whose status
    // values mean something else.
    if (strcmp(context, name) != 0) {
        error_setg(errp, NBD_MSG_META_OTHER_CONTEXT, context, name);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    // This call is expected to find the closing ACK and return 0. It also has to be made for the
    // channel's sake: an unread ACK would be taken for the reply to GO.
    ret = nbd_receive_one_meta_context(ioc, NBD_OPT_SET_META_CONTEXT, nullptr, nullptr, errp);
    if (ret < 0) {
        return -1;
    }
    if (ret > 0) {
        error_setg(errp, NBD_MSG_META_MORE_THAN_ONE);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 1;
}

/* ---- Old style ---- */

static int nbd_negotiate_finish_oldstyle(YIOChannel *ioc, NBDExportInfo *info, Error **errp)
{
    uint32_t oldflags;
    if (nbd_read64(ioc, &info->size, NBD_DESC_EXPORT_LENGTH, errp) < 0 ||
        nbd_read32(ioc, &oldflags, NBD_DESC_EXPORT_FLAGS, errp) < 0) {
        return -1;
    }
    // The wire field has 32 bits but info->flags holds 16. A value such as 0x10001 is refused,
    // since cutting it down would silently lose a flag.
    if (oldflags & ~0xffffu) {
        error_setg(errp, NBD_MSG_OLDSTYLE_FLAGS, oldflags);
        return -1;
    }
    info->flags = oldflags;
    return 0;
}

/* ---- Negotiation ---- */

/*
 * The block layer counts offsets and lengths in signed 64 bits: a larger
 * size would turn negative there and pass for an error code.
 */
static int nbd_check_export_size(const NBDExportInfo *info, Error **errp)
{
    if (info->size > (uint64_t)INT64_MAX) {
        error_setg(errp, NBD_MSG_SIZE_TOO_LARGE, info->size, INT64_MAX);
        return -EINVAL;
    }
    return 0;
}

/* GO, or LIST and EXPORT_NAME when GO is refused: 0 or -EINVAL. */
static int nbd_negotiate_export(YIOChannel *ioc, NBDExportInfo *info, bool zeroes, Error **errp)
{
    switch (info->mode) {
    case NBD_MODE_EXTENDED:
    case NBD_MODE_STRUCTURED:
    case NBD_MODE_SIMPLE: {
        // GO both reports the export's details and ends the haggling. A 0 means that the server
        // does not know GO; the case then runs on into EXPORT_NAME with the channel still in the
        // option phase.
        int ret = nbd_opt_info_or_go(ioc, NBD_OPT_GO, info, errp);
        if (ret < 0) {
            return -EINVAL;
        }
        if (ret > 0) {
            /* No reserved block follows GO. */
            return nbd_check_export_size(info, errp);
        }
        // EXPORT_NAME has no error reply, and a server can only hang up on a bad name. Looking
        // through the list first gives the user a proper message where the server supports it.
        if (nbd_receive_query_exports(ioc, info->name, errp) < 0) {
            return -EINVAL;
        }
    }
        [[fallthrough]];
    case NBD_MODE_EXPORT_NAME:
        // The answer to EXPORT_NAME carries no option reply header: the size and flags follow
        // directly, and after them the reserved block if zeroes is still set.
        if (nbd_send_option_request(ioc, NBD_OPT_EXPORT_NAME, -1, info->name, errp) < 0 ||
            nbd_read64(ioc, &info->size, NBD_DESC_EXPORT_LENGTH, errp) < 0 ||
            nbd_read16(ioc, &info->flags, NBD_DESC_EXPORT_FLAGS, errp) < 0) {
            return -EINVAL;
        }
        break;
    case NBD_MODE_OLDSTYLE:
        // An old-style server offers one export without a name, so a request for a named one
        // cannot be met.
        if (*info->name) {
            error_setg(errp, NBD_MSG_OLDSTYLE_NAME);
            return -EINVAL;
        }
        if (nbd_negotiate_finish_oldstyle(ioc, info, errp) < 0) {
            return -EINVAL;
        }
        break;
    default:
        g_assert_not_reached();
    }

    trace_nbd_receive_negotiate_size_flags(info->size, info->flags);
    if (nbd_check_export_size(info, errp) < 0) {
        return -EINVAL;
    }
    // The reserved block is the last part of the handshake. Left unread, it would be parsed as the
    // first reply of the transmission phase.
    if (zeroes && nbd_drop(ioc, NBD_RESERVED_BLOCK_SIZE, errp) < 0) {
        error_prepend(errp, NBD_MSG_RESERVED_BLOCK);
        return -EINVAL;
    }
    return 0;
}

int nbd_receive_negotiate(YIOChannel *ioc, YCryptoTLSCreds *tlscreds, const char *hostname,
                          YIOChannel **outioc, NBDExportInfo *info, Error **errp)
{
    assert(info->name && strlen(info->name) <= NBD_MAX_STRING_SIZE);
    trace_nbd_receive_negotiate_name(info->name);
    // The field carries the wish in and the outcome out, so the wish is saved before the field is
    // reset below. Likewise info->mode goes in as the highest mode allowed and comes out as the
    // one reached.
    bool want_context = info->base_allocation;

    bool zeroes;
    int result =
        nbd_start_negotiate(ioc, tlscreds, hostname, outioc, info->mode, &zeroes, errp);
    if (result < 0) {
        return result;
    }
    info->mode = static_cast<NBDMode>(result);
    info->base_allocation = false;
    if (outioc && *outioc) {
        ioc = *outioc;
    }

    // Contexts need structured replies at least, and they must be settled before the export is
    // chosen, because a successful GO or EXPORT_NAME ends the option phase.
    if (info->mode >= NBD_MODE_STRUCTURED && want_context) {
        int ret = nbd_negotiate_simple_meta_context(ioc, info, errp);
        if (ret < 0) {
            return -EINVAL;
        }
        info->base_allocation = ret == 1;
    }
    return nbd_negotiate_export(ioc, info, zeroes, errp);
}

/* ---- Export lists ---- */

static void nbd_strv_append(char ***strv, int *count, char *item)
{
    *strv = g_renew(char *, *strv, *count + 2);
    (*strv)[(*count)++] = item;
    (*strv)[*count] = nullptr;
}

static bool nbd_any_has_prefix(char **strv, int count, const char *prefix)
{
    for (int i = 0; i < count; i++) {
        if (g_str_has_prefix(strv[i], prefix)) {
            return true;
        }
    }
    return false;
}

/* Every context of the export, with a second query for the system's own. */
static int nbd_list_meta_contexts(YIOChannel *ioc, NBDExportInfo *info, Error **errp)
{
    const char *queries[] = {nullptr, NBD_META_YOVA_PREFIX};

    for (const char *query : queries) {
        // The second query runs only when the first one returned contexts but none with this
        // prefix. An empty first answer suggests that the option is refused or nothing is on
        // offer, and a match means that the system's contexts are already listed, so asking again
        // would add duplicates.
        if (query && (info->n_contexts == 0 ||
                      nbd_any_has_prefix(info->contexts, info->n_contexts, query))) {
            break;
        }
        if (nbd_send_meta_query(ioc, NBD_OPT_LIST_META_CONTEXT, info->name, query, errp) < 0) {
            return -1;
        }
        for (;;) {
            char *context = nullptr;
            int ret = nbd_receive_one_meta_context(ioc, NBD_OPT_LIST_META_CONTEXT, &context,
                                                   nullptr, errp);
            if (ret < 0) {
                return -1;
            }
            if (ret == 0) {
                break;
            }
            // The string now belongs to info->contexts and is freed with the export list.
            nbd_strv_append(&info->contexts, &info->n_contexts, context);
        }
    }
    return 0;
}

/* LIST, then INFO and the contexts of each export in turn. */
static int nbd_list_exports(YIOChannel *ioc, NBDMode mode, NBDExportInfo **array, int *count,
                            Error **errp)
{
    if (nbd_send_option_request(ioc, NBD_OPT_LIST, 0, nullptr, errp) < 0) {
        return -1;
    }
    // The whole list is read before the first INFO, since one option must be finished before the
    // next is sent. On failure the entries gathered so far stay in *array and *count for the
    // caller to free.
    for (;;) {
        char *name = nullptr;
        char *description = nullptr;
        int ret = nbd_receive_list(ioc, &name, &description, errp);
        if (ret < 0) {
            return -1;
        }
        if (ret == 0) {
            break;
        }
        *array = g_renew(NBDExportInfo, *array, *count + 1);
        (*array)[*count] =
            NBDExportInfo{.name = name, .mode = mode, .description = description};
        (*count)++;
    }

    for (int i = 0; i < *count; i++) {
        // The pointer stays valid through the loop because the array is not resized after the
        // listing above.
        NBDExportInfo *info = &(*array)[i];
        info->request_sizes = true;
        int ret = nbd_opt_info_or_go(ioc, NBD_OPT_INFO, info, errp);
        if (ret < 0) {
            return -1;
        }
        if (ret == 0) {
            /* INFO refused: the rest keep their names and descriptions. */
            break;
        }
        if (mode >= NBD_MODE_STRUCTURED && nbd_list_meta_contexts(ioc, info, errp) < 0) {
            return -1;
        }
    }
    return 0;
}

/* An old-style server's one export; then the courtesy disconnect. */
static int nbd_list_oldstyle(YIOChannel *ioc, NBDExportInfo **array, int *count, Error **errp)
{
    *array = g_new0(NBDExportInfo, 1);
    *count = 1;
    (*array)->name = g_strdup("");
    (*array)->mode = NBD_MODE_OLDSTYLE;
    if (nbd_negotiate_finish_oldstyle(ioc, *array, errp) < 0) {
        return -1;
    }
    // The export's details are already complete, so a failure to read the block is ignored and
    // only the disconnect is skipped. A server that has sent the block is in the transmission
    // phase, where a disconnect command takes the place of ABORT.
    if (nbd_drop(ioc, NBD_RESERVED_BLOCK_SIZE, nullptr) == 0) {
        NBDRequest request = {.type = NBD_CMD_DISC, .mode = NBD_MODE_OLDSTYLE};
        nbd_send_request(ioc, &request);
    }
    return 0;
}

int nbd_receive_export_list(YIOChannel *ioc, YCryptoTLSCreds *tlscreds, const char *hostname,
                            NBDExportInfo **info, Error **errp)
{
    YIOChannel *tls_ioc = nullptr;
    NBDExportInfo *array = nullptr;
    int count = 0;
    int ret = -1;

    *info = nullptr;
    // The highest mode is allowed so that contexts can be listed. The zeroes pointer is null
    // because listing never selects a newstyle export, and the old-style path drops the block
    // itself.
    int mode = nbd_start_negotiate(ioc, tlscreds, hostname, &tls_ioc, NBD_MODE_EXTENDED,
                                   nullptr, errp);
    // This is checked before the mode, because a failure after STARTTLS leaves a TLS channel
    // behind that must be closed and released as well.
    if (tls_ioc) {
        ioc = tls_ioc;
    }
    switch (mode) {
    case NBD_MODE_SIMPLE:
    case NBD_MODE_STRUCTURED:
    case NBD_MODE_EXTENDED:
        ret = nbd_list_exports(ioc, static_cast<NBDMode>(mode), &array, &count, errp);
        if (ret == 0) {
            // After a failed listing no ABORT is sent from here: the step that failed has sent its
            // own where that made sense.
            nbd_send_opt_abort(ioc);
        }
        break;
    case NBD_MODE_EXPORT_NAME:
        error_setg(errp, NBD_MSG_NO_EXPORT_LISTS);
        break;
    case NBD_MODE_OLDSTYLE:
        ret = nbd_list_oldstyle(ioc, &array, &count, errp);
        break;
    // A negative mode arrives here with the error already set by the negotiation, and ret is still
    // -1.
    default:
        break;
    }

    // The channel is shut down and closed on success and failure alike, so the caller cannot use
    // it for a connection afterwards. It still holds its own reference to the channel it passed
    // in; only the TLS channel created here is released.
    yio_channel_shutdown(ioc, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    yio_channel_close(ioc, nullptr);
    if (tls_ioc) {
        object_unref(OBJECT(tls_ioc));
    }
    if (ret < 0) {
        nbd_free_export_list(array, count);
        return -1;
    }
    *info = array;
    // The caller owns the array and frees it with nbd_free_export_list, passing this count. A
    // server that lists nothing gives 0 with *info null, which is no error.
    return count;
}

void nbd_free_export_list(NBDExportInfo *info, int count)
{
    if (!info) {
        return;
    }
    for (int i = 0; i < count; i++) {
        g_free(info[i].name);
        g_free(info[i].description);
        // This relies on the null terminator that nbd_strv_append keeps after the last context.
        // Exports without contexts have a null pointer here, which g_strfreev accepts.
        g_strfreev(info[i].contexts);
    }
    g_free(info);
}
