/*
 * The WebSocket wire format as the server side speaks it (RFC 6455): the
 * HTTP upgrade request's parse and checks with the reply each rejection
 * earns, the accept key, and the frame encoder and decoder over the
 * channel's buffers. Nothing here touches a channel or a descriptor, so the
 * WebSocket channel, its tests and the fuzz targets share one copy.
 *
 * The texts below are the ones the peer and the caller see; tests assert
 * these very strings.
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

/* Replies; the date comes first, then, for 101, the accept key. */
inline constexpr char WEBSOCK_REPLY_101_PROTOCOL[] =
    "HTTP/1.1 101 Switching Protocols\r\nServer: YOVA VNC\r\nDate: %s\r\n"
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n"
    "Sec-WebSocket-Protocol: binary\r\n\r\n";
inline constexpr char WEBSOCK_REPLY_101[] =
    "HTTP/1.1 101 Switching Protocols\r\nServer: YOVA VNC\r\nDate: %s\r\n"
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n";
inline constexpr char WEBSOCK_REPLY_400[] =
    "HTTP/1.1 400 Bad Request\r\nServer: YOVA VNC\r\nDate: %s\r\n"
    "Connection: close\r\nSec-WebSocket-Version: 13\r\n\r\n";
/* Status 403 with the reason phrase of 413, as peers have long seen it. */
inline constexpr char WEBSOCK_REPLY_403[] =
    "HTTP/1.1 403 Request Entity Too Large\r\nServer: YOVA VNC\r\nDate: %s\r\n"
    "Connection: close\r\n\r\n";
inline constexpr char WEBSOCK_REPLY_404[] =
    "HTTP/1.1 404 Not Found\r\nServer: YOVA VNC\r\nDate: %s\r\nConnection: close\r\n\r\n";
inline constexpr char WEBSOCK_REPLY_500[] =
    "HTTP/1.1 500 Internal Server Error\r\nServer: YOVA VNC\r\nDate: %s\r\n"
    "Connection: close\r\n\r\n";

inline constexpr char WEBSOCK_MSG_NO_HEADER_END[] =
    "End of headers not found in first 4096 bytes";
inline constexpr char WEBSOCK_MSG_EOF_IN_HEADERS[] =
    "End of headers not found before connection closed";
inline constexpr char WEBSOCK_MSG_CLOSED_IN_HANDSHAKE[] = "websocket closed during handshake";
inline constexpr char WEBSOCK_MSG_NO_HEADER_DELIM[] = "Missing HTTP header delimiter";
inline constexpr char WEBSOCK_MSG_NO_PATH_DELIM[] = "Missing HTTP path delimiter";
inline constexpr char WEBSOCK_MSG_BAD_METHOD[] = "Unsupported HTTP method %s";
inline constexpr char WEBSOCK_MSG_NO_VERSION_DELIM[] = "Missing HTTP version delimiter";
inline constexpr char WEBSOCK_MSG_BAD_PATH[] = "Unexpected HTTP path %s";
inline constexpr char WEBSOCK_MSG_BAD_VERSION[] = "Unsupported HTTP version %s";
inline constexpr char WEBSOCK_MSG_MALFORMED_HEADER[] = "Malformed HTTP header";
inline constexpr char WEBSOCK_MSG_TOO_MANY_HEADERS[] = "Too many HTTP headers";
inline constexpr char WEBSOCK_MSG_NO_VERSION[] = "Missing websocket version header data";
inline constexpr char WEBSOCK_MSG_NO_KEY[] = "Missing websocket key header data";
inline constexpr char WEBSOCK_MSG_NO_HOST[] = "Missing websocket host header data";
inline constexpr char WEBSOCK_MSG_NO_CONNECTION[] = "Missing websocket connection header data";
inline constexpr char WEBSOCK_MSG_NO_UPGRADE[] = "Missing websocket upgrade header data";
/* wanted protocol, the client's list */
inline constexpr char WEBSOCK_MSG_BAD_PROTOCOL[] = "No '%s' protocol is supported by client '%s'";
/* wanted version, the client's */
inline constexpr char WEBSOCK_MSG_BAD_VERSION_HEADER[] =
    "Version '%s' is not supported by client '%s'";
/* the key's length, the wanted length */
inline constexpr char WEBSOCK_MSG_BAD_KEY_LEN[] = "Key length '%zu' was not as expected '%d'";
inline constexpr char WEBSOCK_MSG_NO_CONNECTION_UPGRADE[] =
    "No connection upgrade requested '%s'";
inline constexpr char WEBSOCK_MSG_BAD_UPGRADE[] = "Incorrect upgrade method '%s'";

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

inline constexpr char WEBSOCK_MSG_BAD_OPCODE[] =
    "unsupported opcode: 0x%04x; only binary, close, ping, and pong websocket frames are "
    "supported";
inline constexpr char WEBSOCK_CLOSE_BAD_OPCODE[] =
    "only binary, close, ping, and pong frames are supported";
inline constexpr char WEBSOCK_MSG_FRAGMENTED[] = "only binary websocket frames may be fragmented";
inline constexpr char WEBSOCK_CLOSE_FRAGMENTED[] = "only binary frames may be fragmented";
inline constexpr char WEBSOCK_MSG_UNMASKED[] = "client websocket frames must be masked";
inline constexpr char WEBSOCK_CLOSE_UNMASKED[] = "client frames must be masked";
inline constexpr char WEBSOCK_MSG_CONTROL_TOO_LARGE[] = "websocket control frame is too large";
inline constexpr char WEBSOCK_CLOSE_CONTROL_TOO_LARGE[] = "control frame is too large";
inline constexpr char WEBSOCK_MSG_PEER_CLOSED[] = "websocket closed by peer";
inline constexpr char WEBSOCK_CLOSE_PEER_CLOSED[] = "peer requested close";
inline constexpr char WEBSOCK_MSG_BROKEN_PIPE[] = "Broken pipe";
inline constexpr char WEBSOCK_MSG_EOF_IN_FRAME[] = "websocket connection closed inside a frame";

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
