/*
 * The texts the socket-address helpers report and render, shared with the
 * name resolver that reports the same resolution failures, and with their
 * tests.
 */
#ifndef IO_YOVA_SOCKETS_MESSAGES_H
#define IO_YOVA_SOCKETS_MESSAGES_H

/* Resolution and address families. */
inline constexpr char SOCKET_MSG_DISABLE_BOTH_FAMILIES[] =
    "Cannot disable IPv4 and IPv6 at same time";
/* Takes the host, the port and the resolver's gai_strerror text, in that order. getaddrinfo
   reports by return code, so these errors carry no errno text. */
inline constexpr char SOCKET_MSG_RESOLVE[] = "address resolution failed for %s:%s: %s";
inline constexpr char SOCKET_MSG_NO_HOST[] = "host not specified";
/* For connecting, where both parts are required. A listener insists only on a host that is not
   null and reports SOCKET_MSG_NO_HOST for it. */
inline constexpr char SOCKET_MSG_NO_HOST_PORT[] = "host and/or port not specified";
inline constexpr char SOCKET_MSG_NO_REMOTE_PORT[] = "remote port not specified";

/* Text forms. */
inline constexpr char SOCKET_MSG_PARSE_EMPTY[] = "error parsing address ''";
/* Filled with the whole address text, brackets included, so "[]:80" is shown just as it was given. */
inline constexpr char SOCKET_MSG_PARSE_IPV6[] = "error parsing IPv6 address '%s'";
/* Shared by the inet and vsock parsers; the vsock one passes the text that follows its "vsock:"
   prefix. */
inline constexpr char SOCKET_MSG_PARSE[] = "error parsing address '%s'";
inline constexpr char SOCKET_MSG_TRAILING[] = "trailing characters in address '%s'";
inline constexpr char SOCKET_MSG_INVALID_UNIX[] = "invalid Unix socket address";
inline constexpr char SOCKET_MSG_INVALID_FD[] = "invalid file descriptor address";
/* The member types a too large number is refused for, as the schema names them. */
inline constexpr char SOCKET_EXPECTS_UINT16[] = "uint16_t";
/* Printed as the expected type in the option error, so it must agree with the limit passed beside
   it, which is UINT32_MAX. */
inline constexpr char SOCKET_EXPECTS_UINT32[] = "uint32_t";
/* The prefixes of these four forms are the ones socket_parse recognises; a prefix changed here has
   to change there too. */
inline constexpr char SOCKET_URI_INET[] = "tcp:%s:%s";
inline constexpr char SOCKET_URI_UNIX[] = "unix:%s";
inline constexpr char SOCKET_URI_VSOCK[] = "vsock:%s:%s";
inline constexpr char SOCKET_URI_FD[] = "fd:%s";
inline constexpr char SOCKET_URI_UNKNOWN[] = "unknown address type";

/* Socket options. */
inline constexpr char SOCKET_MSG_KEEPALIVE[] = "Unable to set keep-alive option on socket";
/* inet_setsockopt_nonzero prints this text and the next two through "%s", so a conversion placed
   in them would not be expanded. */
inline constexpr char SOCKET_MSG_KEEPCNT[] =
    "Unable to set TCP keep-alive count option on socket";
inline constexpr char SOCKET_MSG_KEEPIDLE[] =
    "Unable to set TCP keep-alive idle option on socket";
inline constexpr char SOCKET_MSG_KEEPINTVL[] =
    "Unable to set TCP keep-alive interval option on socket";

/* Creating, connecting, binding, listening. */
inline constexpr char SOCKET_MSG_CREATE[] = "Failed to create socket";
inline constexpr char SOCKET_MSG_CREATE_FAMILY[] = "Failed to create socket family %d";
inline constexpr char SOCKET_MSG_CREATE_UNIX[] = "Failed to create Unix socket";
/* Ends a listen call in which no socket could be created at all; once one was created,
   SOCKET_MSG_NO_FREE_PORT is reported instead. */
inline constexpr char SOCKET_MSG_CREATE_ANY[] = "Failed to create a socket";
inline constexpr char SOCKET_MSG_RECREATE[] = "Failed to recreate failed listening socket";
inline constexpr char SOCKET_MSG_CONNECT_HOST_PORT[] = "Failed to connect to '%s:%s'";
inline constexpr char SOCKET_MSG_CONNECT_PATH[] = "Failed to connect to '%s'";
inline constexpr char SOCKET_MSG_UNIX_NO_PATH[] = "unix connect: no path specified";
inline constexpr char SOCKET_MSG_PATH_TOO_LONG[] = "UNIX socket path '%s' is too long";
/* Goes out as a hint after SOCKET_MSG_PATH_TOO_LONG. The argument must be a size_t, and it is one
   smaller for abstract names. */
inline constexpr char SOCKET_HINT_PATH_LENGTH[] = "Path must be less than %zu bytes\n";
inline constexpr char SOCKET_MSG_BIND[] = "Failed to bind socket";
inline constexpr char SOCKET_MSG_BIND_PATH[] = "Failed to bind socket to %s";
inline constexpr char SOCKET_MSG_LISTEN[] = "Failed to listen on socket";
inline constexpr char SOCKET_MSG_LISTEN_FD[] = "Failed to listen on fd socket";
inline constexpr char SOCKET_MSG_NO_FREE_PORT[] = "Failed to find an available port";
inline constexpr char SOCKET_MSG_UNLINK[] = "Failed to unlink socket %s";
/* Takes the mkstemp template, built from SOCKET_TEMP_TEMPLATE below. */
inline constexpr char SOCKET_MSG_TEMP_SOCKET[] = "Failed to make a temporary socket %s";
/* Under GLib's temporary directory; mkstemp fills in the X's. */
inline constexpr char SOCKET_TEMP_TEMPLATE[] = "%s/yova-socket-XXXXXX";
inline constexpr char SOCKET_MSG_DGRAM_TYPE[] = "socket type unsupported for datagram";

/* Descriptors and kernel addresses. */
inline constexpr char SOCKET_MSG_FD_NUMBER[] = "Unable to parse FD number %s";
inline constexpr char SOCKET_MSG_NOT_SOCKET[] = "File descriptor '%s' is not a socket";
inline constexpr char SOCKET_MSG_LOCAL_ADDRESS[] = "Unable to query local socket address";
inline constexpr char SOCKET_MSG_FORMAT_NUMERIC[] = "Cannot format numeric socket address: %s";
inline constexpr char SOCKET_MSG_FAMILY_UNSUPPORTED[] = "socket family %d unsupported";
/* The bounds in the text repeat the check in inet_port_in_range, so the two must change together. */
inline constexpr char SOCKET_MSG_PORT_RANGE[] = "Port '%s' is not a number from 0 to 65535";
inline constexpr char SOCKET_MSG_PARSE_CID[] = "Failed to parse cid '%s'";
inline constexpr char SOCKET_MSG_PARSE_PORT[] = "Failed to parse port '%s'";

#endif
