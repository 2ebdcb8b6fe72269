/*
 * Every text the channels report or log, in one place so that the code and
 * its tests say the same words.
 */
#ifndef IO_CHANNEL_MESSAGES_H
#define IO_CHANNEL_MESSAGES_H

/* Capability checks of the dispatching operations. */
#define YIO_MSG_NO_FD_PASSING "Channel does not support file descriptor passing"
#define YIO_MSG_NO_PEEK "Channel does not support peek read"
#define YIO_MSG_ZERO_COPY_FDS "Zero Copy does not support file descriptor passing"
#define YIO_MSG_NO_ZERO_COPY "Requested Zero Copy feature is not available"
#define YIO_MSG_NO_PWRITEV "Channel does not support pwritev"
#define YIO_MSG_NO_PREADV "Channel does not support preadv"
#define YIO_MSG_NOT_SEEKABLE "Requested channel is not seekable"
#define YIO_MSG_NO_SHUTDOWN "Data path shutdown not supported"
#define YIO_MSG_NO_SEEK "Channel does not support random access"
#define YIO_MSG_NO_PEERPID "Channel does not support peer pid"

/* Complete transfers. */
#define YIO_MSG_UNEXPECTED_EOF "Unexpected end-of-file before all data were read"
/* The slow-write report: seconds.millis, then the start as local time.millis. */
#define YIO_MSG_LONG_WRITE "long write to socket: %" PRId64 ".%03" PRId64 " since %s.%03" PRId64 " "
#define YIO_LONG_WRITE_TIME_FORMAT "%m-%d %H:%M:%S"

/* Socket channel. */
#define YIO_MSG_SOCKET_SNDBUF "Unable to set socket send buffer size"
#define YIO_MSG_SOCKET_ALREADY_OPEN "Socket is already open"
#define YIO_MSG_SOCKET_REMOTE_ADDRESS "Unable to query remote socket address"
#define YIO_MSG_SOCKET_LOCAL_ADDRESS "Unable to query local socket address"
#define YIO_MSG_SOCKET_ACCEPT "Unable to accept connection"
#define YIO_MSG_SOCKET_TOO_MANY_FDS "Only %d FDs can be sent, got %zu"
#define YIO_MSG_SOCKET_ZERO_COPY_MEMORY "Process can't lock enough memory for using MSG_ZEROCOPY"
#define YIO_MSG_SOCKET_WRITE "Unable to write to socket"
#define YIO_MSG_SOCKET_READ "Unable to read from socket"
#define YIO_MSG_SOCKET_CLOSE "Unable to close socket"
#define YIO_MSG_SOCKET_SHUTDOWN "Unable to shutdown socket"
#define YIO_MSG_SOCKET_ERRQUEUE "Unable to read errqueue"
#define YIO_MSG_SOCKET_WRONG_CMSG "Wrong cmsg in errqueue"
#define YIO_MSG_SOCKET_ERROR "Error on socket"
#define YIO_MSG_SOCKET_NOT_ZERO_COPY "Error not from zero copy"
#define YIO_MSG_SOCKET_BOUNDS "Wrong notification bounds"
#define YIO_MSG_SOCKET_PEERCRED "Unable to get peer credentials"

#endif
