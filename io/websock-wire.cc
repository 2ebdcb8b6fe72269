/*
 * WebSocket wire format, server side: upgrade request checks and replies,
 * frame encoding and decoding. See websock-wire.h.
 *
 * The request is parsed in place: the caller hands over a NUL-terminated
 * copy that the parse cuts into NUL-terminated pieces, and every header
 * value points into it. The decoder works on the channel's own buffers and
 * keeps its per-frame state (bytes still to unmask, the mask, the opcodes)
 * in the channel, so a frame can arrive in any number of pieces.
 */
#include "io/websock-wire.h"

#include <string.h>

#include "crypto/hash.h"
#include "io/trace.h"
#include "io/websock-wire-messages.h"

/* ---- Handshake ---- */

typedef struct WebsockHeader {
    const char *name; /* lower case */
    const char *value;
} WebsockHeader;

// Gives the index of the first byte of the blank-line marker, not of the byte after it, or -1
// while it has not arrived. For "GET / HTTP/1.1", CRLF, "A: b", CRLF, CRLF the result is 14 + 2 +
// 4 = 20, so a request cut there ends without a CRLF after its last header.
ssize_t websock_find_request_end(const Buffer *buf)
{
    if (buf->offset < 4) {
        return -1;
    }
    void *end = memmem(buf->data, buf->offset, "\r\n\r\n", 4);
    return end ? (uint8_t *)end - buf->data : -1;
}

// The names come from fixed English tables because an HTTP date must not follow the locale. The
// caller frees the returned string.
char *websock_http_date(GDateTime *when)
{
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    GDateTime *utc = g_date_time_to_utc(when);
    char *text = g_strdup_printf(
        "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g_date_time_get_day_of_week(utc) - 1],
        g_date_time_get_day_of_month(utc), months[g_date_time_get_month(utc) - 1],
        g_date_time_get_year(utc), g_date_time_get_hour(utc), g_date_time_get_minute(utc),
        g_date_time_get_second(utc));
    g_date_time_unref(utc);
    return text;
}

// fmt must take exactly one string (the date) when accept is null and two when it is set. The text
// goes out without its terminating NUL.
void websock_queue_reply(Buffer *out, const char *fmt, GDateTime *now, const char *accept)
{
    g_autofree char *date = websock_http_date(now);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    g_autofree char *text =
        accept ? g_strdup_printf(fmt, date, accept) : g_strdup_printf(fmt, date);
#pragma GCC diagnostic pop
    size_t len = strlen(text);
    buffer_reserve(out, len);
    buffer_append(out, text, len);
}

// Base64 of the SHA-1 over the key followed by the GUID, which proves to the client that its
// request was understood. Exactly WEBSOCK_KEY_LEN bytes of key are read, so the caller checks the
// length first. The caller frees the result; null means that hashing failed.
char *websock_accept_key(const char *key, Error **errp)
{
    char combined[WEBSOCK_KEY_LEN + sizeof(WEBSOCK_GUID)];
    memcpy(combined, key, WEBSOCK_KEY_LEN);
    memcpy(combined + WEBSOCK_KEY_LEN, WEBSOCK_GUID, sizeof(WEBSOCK_GUID));
    // The copied NUL stays out of the hash: the length counts the GUID by strlen, while the buffer
    // was sized by sizeof.
    struct iovec iov = {.iov_base = combined,
                        .iov_len = WEBSOCK_KEY_LEN + strlen(WEBSOCK_GUID)};
    char *accept = nullptr;
    if (ycrypto_hash_base64v(YCRYPTO_HASH_ALGO_SHA1, &iov, 1, &accept, errp) < 0) {
        return nullptr;
    }
    return accept;
}

// Names are compared exactly, which works because the stored names were lowered, so name must be
// lower case too. When a header is repeated, the first one counts.
static const char *websock_find_header(const WebsockHeader *headers, size_t count,
                                       const char *name)
{
    for (size_t i = 0; i < count; i++) {
        if (strcmp(headers[i].name, name) == 0) {
            return headers[i].value;
        }
    }
    return nullptr;
}

/* Reply status of a rejection; 0 while the request is acceptable. */
typedef const char *WebsockReply;

/*
 * Cuts the request line and the header lines; returns the reply to send
 * when they are malformed, null otherwise.
 */
static WebsockReply websock_extract_headers(void *ioc, char *request, WebsockHeader *headers,
                                            size_t *nheaders, Error **errp)
{
    // The request must end before its blank line. With no header at all there is then no CRLF
    // left, and the request is refused here.
    char *nl = strstr(request, "\r\n");
    if (!nl) {
        error_setg(errp, WEBSOCK_MSG_NO_HEADER_DELIM);
        return WEBSOCK_REPLY_400;
    }
    *nl = '\0';
    trace_yio_channel_websock_http_greeting(ioc, request);

    char *method = request;
    char *sp = strchr(request, ' ');
    if (!sp) {
        error_setg(errp, WEBSOCK_MSG_NO_PATH_DELIM);
        return WEBSOCK_REPLY_400;
    }
    *sp = '\0';
    // The space was cut to a NUL just before, so the comparison and the error text see the method
    // alone; path and version are cut the same way.
    if (strcmp(method, "GET") != 0) {
        error_setg(errp, WEBSOCK_MSG_BAD_METHOD, method);
        return WEBSOCK_REPLY_400;
    }
    char *path = sp + 1;
    sp = strchr(path, ' ');
    if (!sp) {
        error_setg(errp, WEBSOCK_MSG_NO_VERSION_DELIM);
        return WEBSOCK_REPLY_400;
    }
    *sp = '\0';
    if (strcmp(path, "/") != 0) {
        error_setg(errp, WEBSOCK_MSG_BAD_PATH, path);
        return WEBSOCK_REPLY_404;
    }
    char *version = sp + 1;
    // The version is all that is left of the request line, so extra words after it also end in a
    // refusal.
    if (strcmp(version, "HTTP/1.1") != 0) {
        error_setg(errp, WEBSOCK_MSG_BAD_VERSION, version);
        return WEBSOCK_REPLY_400;
    }

    char *line = nl + 2;
    *nheaders = 0;
    for (;;) {
        // The last header has no CRLF behind it: next is then null, the line runs to the end of
        // the string, and the loop stops after storing it.
        char *next = strstr(line, "\r\n");
        if (next) {
            *next = '\0';
        }
        // Only the first colon splits the line, so "Host: localhost:5900" gives the value
        // "localhost:5900". An empty line has no colon and counts as malformed.
        char *colon = strchr(line, ':');
        if (!colon) {
            error_setg(errp, WEBSOCK_MSG_MALFORMED_HEADER);
            return WEBSOCK_REPLY_400;
        }
        *colon = '\0';
        char *value = colon + 1;
        while (*value == ' ') {
            value++;
        }
        // Tested before the store, so exactly WEBSOCK_MAX_HEADERS headers fit the caller's array
        // and one more refuses the request.
        if (*nheaders == WEBSOCK_MAX_HEADERS) {
            error_setg(errp, WEBSOCK_MSG_TOO_MANY_HEADERS);
            return WEBSOCK_REPLY_400;
        }
        // Header names are case-insensitive. The value keeps its case, since the key is hashed
        // byte for byte.
        for (char *c = line; *c; c++) {
            *c = g_ascii_tolower(*c);
        }
        headers[(*nheaders)++] = {line, value};
        if (!next) {
            break;
        }
        line = next + 2;
    }
    return nullptr;
}

// The header is a comma-separated list, so "keep-alive, Upgrade" must match as well. The split
// works on copies, which leaves the caller's string whole for the error message.
static bool websock_connection_upgrade(const char *connection)
{
    g_auto(GStrv) elements = g_strsplit(connection, ",", 0);
    bool found = false;
    for (char **e = elements; *e; e++) {
        if (g_ascii_strcasecmp(g_strstrip(*e), "Upgrade") == 0) {
            found = true;
        }
    }
    return found;
}

// Returns null when the request is acceptable, with *accept (the caller's to free) and *protocol
// set; otherwise the reply to send, with both left untouched or *accept null.
static WebsockReply websock_check_request(void *ioc, char *request, bool *protocol,
                                          char **accept, Error **errp)
{
    WebsockHeader headers[WEBSOCK_MAX_HEADERS];
    size_t nheaders = 0;
    WebsockReply reply = websock_extract_headers(ioc, request, headers, &nheaders, errp);
    if (reply) {
        return reply;
    }

    // The order matters twice: the first missing header is the one reported, and value[] is
    // unpacked below by these positions.
    static const struct {
        const char *name;
        const char *missing;
    } required[] = {
        {"sec-websocket-version", WEBSOCK_MSG_NO_VERSION},
        {"sec-websocket-key", WEBSOCK_MSG_NO_KEY},
        {"host", WEBSOCK_MSG_NO_HOST},
        {"connection", WEBSOCK_MSG_NO_CONNECTION},
        {"upgrade", WEBSOCK_MSG_NO_UPGRADE},
    };
    const char *value[G_N_ELEMENTS(required)];
    for (size_t i = 0; i < G_N_ELEMENTS(required); i++) {
        value[i] = websock_find_header(headers, nheaders, required[i].name);
        if (!value[i]) {
            error_setg(errp, "%s", required[i].missing);
            return WEBSOCK_REPLY_400;
        }
    }
    const char *version = value[0], *key = value[1], *host = value[2];
    const char *connection = value[3], *upgrade = value[4];
    const char *protocols = websock_find_header(headers, nheaders, "sec-websocket-protocol");

    trace_yio_channel_websock_http_request(ioc, protocols, version, host, connection, upgrade,
                                           key);
    // The protocol header is optional; without it the 101 reply must not name a protocol either,
    // which is what *protocol tells the caller.
    if (protocols && !strstr(protocols, WEBSOCK_PROTOCOL_BINARY)) {
        error_setg(errp, WEBSOCK_MSG_BAD_PROTOCOL, WEBSOCK_PROTOCOL_BINARY, protocols);
        return WEBSOCK_REPLY_400;
    }
    if (strcmp(version, WEBSOCK_SUPPORTED_VERSION) != 0) {
        error_setg(errp, WEBSOCK_MSG_BAD_VERSION_HEADER, WEBSOCK_SUPPORTED_VERSION, version);
        return WEBSOCK_REPLY_400;
    }
    // Must come before websock_accept_key, which copies this many bytes without looking for the
    // end of the string.
    if (strlen(key) != WEBSOCK_KEY_LEN) {
        error_setg(errp, WEBSOCK_MSG_BAD_KEY_LEN, strlen(key), WEBSOCK_KEY_LEN);
        return WEBSOCK_REPLY_400;
    }
    if (!websock_connection_upgrade(connection)) {
        error_setg(errp, WEBSOCK_MSG_NO_CONNECTION_UPGRADE, connection);
        return WEBSOCK_REPLY_400;
    }
    if (g_ascii_strcasecmp(upgrade, "websocket") != 0) {
        error_setg(errp, WEBSOCK_MSG_BAD_UPGRADE, upgrade);
        return WEBSOCK_REPLY_400;
    }
    *accept = websock_accept_key(key, errp);
    // The request itself was fine by now, so this failure is reported as the server's.
    if (!*accept) {
        return WEBSOCK_REPLY_500;
    }
    *protocol = protocols != nullptr;
    return nullptr;
}

// Queues one reply in out whichever way it goes: 101 and true, or the refusal and false. The
// request text is cut up and cannot be parsed again.
bool websock_handshake_process(void *ioc, char *request, Buffer *out, GDateTime *now,
                               Error **errp)
{
    bool protocol = false;
    g_autofree char *accept = nullptr;
    WebsockReply reply = websock_check_request(ioc, request, &protocol, &accept, errp);
    if (reply) {
        websock_queue_reply(out, reply, now, nullptr);
        return false;
    }
    websock_queue_reply(out, protocol ? WEBSOCK_REPLY_101_PROTOCOL : WEBSOCK_REPLY_101, now,
                        accept);
    return true;
}

/* ---- Frames ---- */

void websock_encode(void *ioc, Buffer *out, uint8_t opcode, const struct iovec *iov,
                    size_t niov, size_t size)
{
    size_t total = 0;
    for (size_t i = 0; i < niov; i++) {
        total += iov[i].iov_len;
    }
    g_assert(size <= total);

    uint8_t header[10];
    size_t header_len;
    header[0] = 0x80 | (opcode & 0x0f);
    // The shortest length form is chosen, most significant byte first: 125 fits the second byte,
    // 300 gives 126, 0x01, 0x2c, and 65536 gives 127 and eight bytes.
    if (size < 126) {
        header[1] = size;
        header_len = 2;
    } else if (size < 65536) {
        header[1] = 126;
        header[2] = size >> 8;
        header[3] = size;
        header_len = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; i++) {
            header[2 + i] = (uint64_t)size >> (56 - 8 * i);
        }
        header_len = 10;
    }
    trace_yio_channel_websock_encode(ioc, opcode, header_len, size);

    buffer_reserve(out, header_len + size);
    buffer_append(out, header, header_len);
    size_t wanted = size;
    // With pieces of 5 and 10 bytes and size 8, this takes 5 and then 3.
    for (size_t i = 0; i < niov && wanted; i++) {
        size_t len = MIN(iov[i].iov_len, wanted);
        if (len) {
            buffer_append(out, iov[i].iov_base, len);
        }
        wanted -= len;
    }
}

// The payload is the status, high byte first (1000 becomes 0x03, 0xe8), then the reason without
// its NUL. The protocol limits control payloads to 125 bytes, which leaves 123 for the reason.
void websock_encode_close(void *ioc, Buffer *out, uint16_t status, const char *reason)
{
    uint8_t code[2] = {(uint8_t)(status >> 8), (uint8_t)status};
    struct iovec iov[2] = {
        {.iov_base = code, .iov_len = 2},
        {.iov_base = (void *)reason, .iov_len = strlen(reason)},
    };
    websock_encode(ioc, out, WEBSOCK_OPCODE_CLOSE, iov, 2, 2 + iov[1].iov_len);
}

// Only records why the connection must close; no frame is queued here. The reason is kept by
// pointer, so it must outlive close, as the message constants do.
static int websock_fail(WebsockClose *close, uint16_t status, const char *reason)
{
    close->status = status;
    close->reason = reason;
    return -1;
}

static bool websock_is_control(uint8_t opcode)
{
    // Control opcodes are the ones with the top bit of the four set, 8 to 15.
    return opcode & 0x8;
}

/*
 * Reads the header at *pos in wire_in into the frame state and moves *pos
 * past it; 0, WEBSOCK_NEED_MORE or -1.
 */
static int websock_decode_header(const WebsockFrames *f, size_t *pos, WebsockClose *close,
                                 Error **errp)
{
    const uint8_t *p = f->wire_in->data + *pos;
    size_t held = f->wire_in->offset - *pos;
    /*
     * Two bytes decide whether the frame is acceptable: a close or a refused
     * frame is acted on at once, even when it is shorter than a masked
     * header (an unmasked close, an empty unmasked frame).
     */
    if (held < 2) {
        return WEBSOCK_NEED_MORE;
    }
    bool fin = p[0] & 0x80;
    uint8_t opcode = p[0] & 0x0f;
    bool has_mask = p[1] & 0x80;
    uint8_t len7 = p[1] & 0x7f;

    /*
     * A continuation belongs to the data message in progress, even when
     * control frames (a ping, say) arrived between its fragments.
     */
    if (opcode == WEBSOCK_OPCODE_CONTINUATION) {
        opcode = *f->msg_opcode;
    } else if (!websock_is_control(opcode)) {
        *f->msg_opcode = opcode;
    }
    *f->opcode = opcode;
    trace_yio_channel_websock_header_partial_decode(f->ioc, len7, fin, opcode, has_mask);

    // Returns before the mask and length are read, with *pos and the remaining count (0)
    // unchanged; websock_decode_payload then turns the close into the error.
    if (opcode == WEBSOCK_OPCODE_CLOSE) {
        return 0;
    }
    // An unfragmented text frame is refused here, while a text frame or a ping without the final
    // bit falls through to the fragmentation error.
    if (fin && opcode != WEBSOCK_OPCODE_BINARY && opcode != WEBSOCK_OPCODE_PING &&
        opcode != WEBSOCK_OPCODE_PONG) {
        error_setg(errp, WEBSOCK_MSG_BAD_OPCODE, opcode);
        return websock_fail(close, WEBSOCK_STATUS_UNSUPPORTED_DATA, WEBSOCK_CLOSE_BAD_OPCODE);
    }
    if (!fin && opcode != WEBSOCK_OPCODE_BINARY) {
        error_setg(errp, WEBSOCK_MSG_FRAGMENTED);
        return websock_fail(close, WEBSOCK_STATUS_POLICY_VIOLATION, WEBSOCK_CLOSE_FRAGMENTED);
    }
    if (!has_mask) {
        error_setg(errp, WEBSOCK_MSG_UNMASKED);
        return websock_fail(close, WEBSOCK_STATUS_PROTOCOL_ERROR, WEBSOCK_CLOSE_UNMASKED);
    }

    size_t header_len;
    uint64_t payload_len;
    if (len7 < 126) {
        // Two fixed bytes and four of mask. On a short header *pos has not moved, so the next call
        // reads the same header from its first byte; repeating the opcode steps above gives the
        // same result.
        if (held < 6) {
            return WEBSOCK_NEED_MORE;
        }
        payload_len = len7;
        header_len = 6;
    } else if (websock_is_control(opcode)) {
        error_setg(errp, WEBSOCK_MSG_CONTROL_TOO_LARGE);
        return websock_fail(close, WEBSOCK_STATUS_PROTOCOL_ERROR,
                            WEBSOCK_CLOSE_CONTROL_TOO_LARGE);
    } else if (len7 == 126) {
        if (held < 8) {
            return WEBSOCK_NEED_MORE;
        }
        payload_len = (uint64_t)p[2] << 8 | p[3];
        header_len = 8;
    } else {
        if (held < 14) {
            return WEBSOCK_NEED_MORE;
        }
        payload_len = 0;
        for (int i = 0; i < 8; i++) {
            payload_len = payload_len << 8 | p[2 + i];
        }
        header_len = 14;
    }
    // The mask is the last four bytes of each header form: at offset 2, 4 or 10.
    memcpy(f->mask->c, p + header_len - 4, 4);
    *f->payload_remain = payload_len;
    trace_yio_channel_websock_header_full_decode(f->ioc, header_len, payload_len, f->mask->u);
    *pos += header_len;
    return 0;
}

// The data may start at any address, so words go through memcpy. For 6 bytes, one word is done and
// bytes 4 and 5 take mask bytes 0 and 1. The data must start at mask byte 0.
static void websock_unmask(uint8_t *data, size_t n, WebsockMask mask)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t word;
        memcpy(&word, data + i, 4);
        word ^= mask.u;
        memcpy(data + i, &word, 4);
    }
    for (; i < n; i++) {
        data[i] ^= mask.c[i % 4];
    }
}

/* Unmasks and acts on what has arrived at *pos of the current frame's payload. */
static int websock_decode_payload(const WebsockFrames *f, size_t *pos, WebsockClose *close,
                                  Error **errp)
{
    uint8_t opcode = *f->opcode;
    uint8_t *data = f->wire_in->data + *pos;
    size_t n = 0;
    if (*f->payload_remain) {
        size_t held = f->wire_in->offset - *pos;
        if (held >= *f->payload_remain) {
            n = *f->payload_remain;
        } else {
            /* Whole words only, so the next piece starts at mask byte 0 again. */
            n = held & ~(size_t)3;
            // A control frame is acted on whole, since a pong must echo all of the ping's payload.
            if (n == 0 || websock_is_control(opcode)) {
                return WEBSOCK_NEED_MORE;
            }
        }
        *f->payload_remain -= n;
        websock_unmask(data, n, *f->mask);
    }
    trace_yio_channel_websock_payload_decode(f->ioc, opcode, *f->payload_remain);

    switch (opcode) {
    case WEBSOCK_OPCODE_BINARY:
        if (n) {
            buffer_reserve(f->payload_in, n);
            buffer_append(f->payload_in, data, n);
        }
        break;
    case WEBSOCK_OPCODE_PING:
        // One pong at a time: pings that arrive while this is nonzero go unanswered, so a flood of
        // them cannot grow wire_out. The value stored is the length of wire_out up to the end of
        // the pong.
        if (*f->pong_pending == 0) {
            struct iovec iov = {.iov_base = data, .iov_len = n};
            websock_encode(f->ioc, f->wire_out, WEBSOCK_OPCODE_PONG, &iov, 1, n);
            *f->pong_pending = f->wire_out->offset;
        }
        break;
    case WEBSOCK_OPCODE_CLOSE:
        error_setg(errp, WEBSOCK_MSG_PEER_CLOSED);
        return websock_fail(close, WEBSOCK_STATUS_NORMAL, WEBSOCK_CLOSE_PEER_CLOSED);
    default: /* a pong needs no answer */
        break;
    }
    *pos += n;
    return 0;
}

/*
 * Frames are decoded in place behind a cursor and the decoded bytes leave
 * wire_in in one move at the end, however many frames the read held.
 */
int websock_decode(const WebsockFrames *f, WebsockClose *close, Error **errp)
{
    size_t pos = 0;
    int ret = 1;
    while (pos < f->wire_in->offset) {
        // Nonzero means an earlier call stopped inside a payload, so the bytes here continue it
        // and are not a header.
        if (*f->payload_remain == 0) {
            ret = websock_decode_header(f, &pos, close, errp);
            if (ret < 0) {
                break;
            }
        }
        // Runs straight after the header even when no bytes are left, so that an empty ping or a
        // close at the end of the buffer is acted on now.
        ret = websock_decode_payload(f, &pos, close, errp);
        if (ret < 0) {
            break;
        }
        ret = 1;
    }
    if (pos == f->wire_in->offset) {
        /* All used up, the usual case: nothing to move, the storage is kept for the next read. */
        f->wire_in->offset = 0;
    } else {
        buffer_advance(f->wire_in, pos);
    }
    // Tells how the last step ended, not whether anything was decoded: payload_in may have grown
    // from earlier frames even when this is negative.
    return ret;
}
