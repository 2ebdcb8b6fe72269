/*
 * The WebSocket wire format as the server side speaks it (RFC 6455): the
 * HTTP upgrade request's parse and checks with the reply each rejection
 * earns, the accept key, and the frame encoder and decoder over the
 * channel's buffers. Nothing here touches a channel or a descriptor, so the
 * WebSocket channel, its tests and the fuzz targets share one copy.
 *
 * The texts the peer and the caller see are in io/websock-wire-messages.h.
 */
#ifndef IO_WEBSOCK_WIRE_H
#define IO_WEBSOCK_WIRE_H

#include <glib.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "util/buffer.h"
#include "util/error.h"

/* ---- Handshake ---- */

/* The request, up to its empty line, must fit in this many bytes. */
#define WEBSOCK_MAX_REQUEST 4096
#define WEBSOCK_MAX_HEADERS 32
#define WEBSOCK_KEY_LEN 24
#define WEBSOCK_GUID "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
#define WEBSOCK_PROTOCOL_BINARY "binary"
#define WEBSOCK_SUPPORTED_VERSION "13"

/* Offset of the "\r\n\r\n" that ends the request in buf's used bytes, or -1. */
ssize_t websock_find_request_end(const Buffer *buf);

/*
 * Checks the request (the text before its empty line, NUL-terminated and
 * cut up in place) and queues the reply it earns in out, dated now.
 * Returns true for an accepted upgrade (101 queued); otherwise errp says why.
 * ioc only labels the trace output.
 */
bool websock_handshake_process(void *ioc, char *request, Buffer *out, GDateTime *now,
                               Error **errp);

/* The Sec-WebSocket-Accept value of a 24-byte key; the caller frees it. */
char *websock_accept_key(const char *key, Error **errp);

/* "Sun, 06 Nov 1994 08:49:37 GMT": English names whatever the locale. */
char *websock_http_date(GDateTime *when);

/* Appends the reply fmt with the date of now, then the accept key when given. */
void websock_queue_reply(Buffer *out, const char *fmt, GDateTime *now, const char *accept);

/* ---- Frames ---- */

enum {
    WEBSOCK_OPCODE_CONTINUATION = 0x0,
    WEBSOCK_OPCODE_TEXT = 0x1,
    WEBSOCK_OPCODE_BINARY = 0x2,
    WEBSOCK_OPCODE_CLOSE = 0x8,
    WEBSOCK_OPCODE_PING = 0x9,
    WEBSOCK_OPCODE_PONG = 0xA,
};

/* Frames read from the master per read, and the output queue's limit. */
#define WEBSOCK_MAX_WIRE_READ 4096
#define WEBSOCK_MAX_QUEUED 8192
#define WEBSOCK_MAX_CONTROL_PAYLOAD 125
/*
 * Decoded payload that the reader has not taken yet: no more is read from
 * the master while this much waits, so a peer that outpaces the reader is
 * held back by the transport's flow control instead of growing the server.
 * Eight times the output limit, the largest frame this side sends.
 */
#define WEBSOCK_MAX_UNREAD (8 * WEBSOCK_MAX_QUEUED)

/* Status codes of the close frames this side sends. */
enum {
    WEBSOCK_STATUS_NORMAL = 1000,
    WEBSOCK_STATUS_PROTOCOL_ERROR = 1002,
    WEBSOCK_STATUS_UNSUPPORTED_DATA = 1003,
    WEBSOCK_STATUS_POLICY_VIOLATION = 1008,
};

/* The result that asks for more wire bytes: the channels' "would block". */
#define WEBSOCK_NEED_MORE -2

typedef union WebsockMask {
    uint8_t c[4];
    uint32_t u;
} WebsockMask;

/* The decoder's view of a channel's state; the fields themselves live in the channel. */
typedef struct WebsockFrames {
    void *ioc; /* labels the trace output */
    Buffer *wire_in;
    Buffer *wire_out;
    Buffer *payload_in;
    uint64_t *payload_remain;
    uint64_t *pong_pending;
    WebsockMask *mask;
    uint8_t *opcode;     /* the current frame's, continuations resolved */
    uint8_t *msg_opcode; /* the data message's that continuations continue */
} WebsockFrames;

/* The close frame a decoding failure asks the caller to send. */
typedef struct WebsockClose {
    uint16_t status;
    const char *reason;
} WebsockClose;

/* Appends one unmasked frame with FIN set carrying size bytes of iov. */
void websock_encode(void *ioc, Buffer *out, uint8_t opcode, const struct iovec *iov,
                    size_t niov, size_t size);

/*
 * Decodes the frames in wire_in: binary payload goes to payload_in, a ping
 * queues a pong in wire_out unless one is still queued. Returns 1 once
 * wire_in is used up, WEBSOCK_NEED_MORE when a frame is incomplete, or -1
 * with errp set and *close filled with the close frame to send.
 */
int websock_decode(const WebsockFrames *frames, WebsockClose *close, Error **errp);

/* Appends the close frame for status and reason. */
void websock_encode_close(void *ioc, Buffer *out, uint16_t status, const char *reason);

#endif
