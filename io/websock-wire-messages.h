/*
 * The texts of the WebSocket server side: the HTTP replies the peer reads,
 * why an upgrade request or a frame was refused, and the close reasons the
 * peer reads. Tests assert these very strings.
 */
#ifndef IO_WEBSOCK_WIRE_MESSAGES_H
#define IO_WEBSOCK_WIRE_MESSAGES_H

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

/* Refused upgrade requests. */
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
inline constexpr char WEBSOCK_MSG_BAD_PROTOCOL[] =
    "No '%s' protocol is supported by client '%s'";
/* wanted version, the client's */
inline constexpr char WEBSOCK_MSG_BAD_VERSION_HEADER[] =
    "Version '%s' is not supported by client '%s'";
/* the key's length, the wanted length */
inline constexpr char WEBSOCK_MSG_BAD_KEY_LEN[] = "Key length '%zu' was not as expected '%d'";
inline constexpr char WEBSOCK_MSG_NO_CONNECTION_UPGRADE[] =
    "No connection upgrade requested '%s'";
inline constexpr char WEBSOCK_MSG_BAD_UPGRADE[] = "Incorrect upgrade method '%s'";

/* Refused frames: the caller's error, and the close reason the peer gets. */
inline constexpr char WEBSOCK_MSG_BAD_OPCODE[] =
    "unsupported opcode: 0x%04x; only binary, close, ping, and pong websocket frames are "
    "supported";
inline constexpr char WEBSOCK_CLOSE_BAD_OPCODE[] =
    "only binary, close, ping, and pong frames are supported";
inline constexpr char WEBSOCK_MSG_FRAGMENTED[] =
    "only binary websocket frames may be fragmented";
inline constexpr char WEBSOCK_CLOSE_FRAGMENTED[] = "only binary frames may be fragmented";
inline constexpr char WEBSOCK_MSG_UNMASKED[] = "client websocket frames must be masked";
inline constexpr char WEBSOCK_CLOSE_UNMASKED[] = "client frames must be masked";
inline constexpr char WEBSOCK_MSG_CONTROL_TOO_LARGE[] = "websocket control frame is too large";
inline constexpr char WEBSOCK_CLOSE_CONTROL_TOO_LARGE[] = "control frame is too large";
inline constexpr char WEBSOCK_MSG_PEER_CLOSED[] = "websocket closed by peer";
inline constexpr char WEBSOCK_CLOSE_PEER_CLOSED[] = "peer requested close";
inline constexpr char WEBSOCK_MSG_BROKEN_PIPE[] = "Broken pipe";
inline constexpr char WEBSOCK_MSG_EOF_IN_FRAME[] = "websocket connection closed inside a frame";

#endif
