/*
 * Every text the channels report or log, in one place so that the code and
 * its tests say the same words.
 */
#ifndef IO_CHANNEL_MESSAGES_H
#define IO_CHANNEL_MESSAGES_H

#include <inttypes.h>

/* Capability checks of the dispatching operations. */
inline constexpr char YIO_MSG_NO_FD_PASSING[] =
    "Channel does not support file descriptor passing";
/* Being inline, each array is one object however many sources include this header; being
   constexpr, its text is known at compile time, so the compiler can check format arguments against
   it. */
inline constexpr char YIO_MSG_NO_PEEK[] = "Channel does not support peek read";
inline constexpr char YIO_MSG_ZERO_COPY_FDS[] =
    "Zero Copy does not support file descriptor passing";
inline constexpr char YIO_MSG_NO_ZERO_COPY[] = "Requested Zero Copy feature is not available";
/* The command and null kinds leave both positioned operations out of their tables; the file kind
   fills them in. */
inline constexpr char YIO_MSG_NO_PWRITEV[] = "Channel does not support pwritev";
inline constexpr char YIO_MSG_NO_PREADV[] = "Channel does not support preadv";
/* This can differ between two channels of one kind: a file channel over a regular file gets the
   seekable feature, one over a pipe does not. */
inline constexpr char YIO_MSG_NOT_SEEKABLE[] = "Requested channel is not seekable";
inline constexpr char YIO_MSG_NO_SHUTDOWN[] = "Data path shutdown not supported";
inline constexpr char YIO_MSG_NO_SEEK[] = "Channel does not support random access";
inline constexpr char YIO_MSG_NO_PEERPID[] = "Channel does not support peer pid";

/* Complete transfers. */
inline constexpr char YIO_MSG_UNEXPECTED_EOF[] =
    "Unexpected end-of-file before all data were read";
/* The slow-write report: seconds.millis, then the start as local time.millis. */
inline constexpr char YIO_MSG_LONG_WRITE[] =
    "long write to socket: %" PRId64 ".%03" PRId64 " since %s.%03" PRId64 " ";
/* A strftime format without a year: 9 March, five past two, gives "03-09 14:05:00". That is 14
   characters, so a buffer needs 15 with the terminator. */
inline constexpr char YIO_LONG_WRITE_TIME_FORMAT[] = "%m-%d %H:%M:%S";

/* Socket channel. */
inline constexpr char YIO_MSG_SOCKET_SNDBUF[] = "Unable to set socket send buffer size";
inline constexpr char YIO_MSG_SOCKET_ALREADY_OPEN[] = "Socket is already open";
inline constexpr char YIO_MSG_SOCKET_REMOTE_ADDRESS[] = "Unable to query remote socket address";
inline constexpr char YIO_MSG_SOCKET_LOCAL_ADDRESS[] = "Unable to query local socket address";
inline constexpr char YIO_MSG_SOCKET_ACCEPT[] = "Unable to accept connection";
/* Takes the limit as an int, then the count as a size_t, in that order: a limit of 16 and a count
   of 20 read "Only 16 FDs can be sent, got 20". */
inline constexpr char YIO_MSG_SOCKET_TOO_MANY_FDS[] = "Only %d FDs can be sent, got %zu";
/* MSG_ZEROCOPY keeps the pages being sent pinned, and they count against the process's
   locked-memory limit. */
inline constexpr char YIO_MSG_SOCKET_ZERO_COPY_MEMORY[] =
    "Process can't lock enough memory for using MSG_ZEROCOPY";
inline constexpr char YIO_MSG_SOCKET_WRITE[] = "Unable to write to socket";
inline constexpr char YIO_MSG_SOCKET_READ[] = "Unable to read from socket";
inline constexpr char YIO_MSG_SOCKET_CLOSE[] = "Unable to close socket";
inline constexpr char YIO_MSG_SOCKET_SHUTDOWN[] = "Unable to shutdown socket";
/* Linux reports finished zero-copy sends through the socket's error queue, so reading that queue
   is a normal step and not only a reaction to errors. */
inline constexpr char YIO_MSG_SOCKET_ERRQUEUE[] = "Unable to read errqueue";
inline constexpr char YIO_MSG_SOCKET_WRONG_CMSG[] = "Wrong cmsg in errqueue";
inline constexpr char YIO_MSG_SOCKET_ERROR[] = "Error on socket";
inline constexpr char YIO_MSG_SOCKET_NOT_ZERO_COPY[] = "Error not from zero copy";
/* A zero-copy notification covers an inclusive range of sends: bounds 3 and 5 complete three of
   them. */
inline constexpr char YIO_MSG_SOCKET_BOUNDS[] = "Wrong notification bounds";
inline constexpr char YIO_MSG_SOCKET_PEERCRED[] = "Unable to get peer credentials";

/* File channel. */
inline constexpr char YIO_MSG_FILE_DUP[] = "Could not dup FD %d";
/* The transfer helper prints this text and the read text through "%s", so a conversion added to
   either would appear literally and take no argument. */
inline constexpr char YIO_MSG_FILE_WRITE[] = "Unable to write to file";
inline constexpr char YIO_MSG_FILE_READ[] = "Unable to read from file";
/* The offset must be cast to long long, as the width of off_t varies. Seeking to -5 from the start
   reads "offset -5 whence 0", with whence shown as its number. */
inline constexpr char YIO_MSG_FILE_SEEK[] = "Unable to seek to offset %lld whence %d in file";
inline constexpr char YIO_MSG_FILE_CLOSE[] = "Unable to close file";

/* Command channel. */
inline constexpr char YIO_MSG_COMMAND_WRITE[] = "Unable to write to command";
inline constexpr char YIO_MSG_COMMAND_READ[] = "Unable to read from command";
/* The caller casts the pid to unsigned long long to match %llu. */
inline constexpr char YIO_MSG_COMMAND_WAIT[] = "Failed to wait for pid %llu";
/* Reported only when the wait for the child succeeded or there was no child; a failed wait takes
   precedence over a failed pipe close. */
inline constexpr char YIO_MSG_COMMAND_CLOSE[] = "Unable to close command";

/* Buffer channel: offsets that would place data beyond what memory can address. */
inline constexpr char YIO_MSG_BUFFER_SEEK[] = "Unable to seek to offset %lld in buffer";
/* The byte count comes first and the offset second; both are size_t, so swapped arguments would
   compile unnoticed. */
inline constexpr char YIO_MSG_BUFFER_WRITE[] =
    "Unable to write %zu bytes at offset %zu in buffer";

/* Null channel. */
inline constexpr char YIO_MSG_CHANNEL_CLOSED[] = "Channel is closed";

/* TLS channel: a pending handshake or close notification ended by closing the channel. */
inline constexpr char YIO_MSG_TLS_HANDSHAKE_CLOSED[] =
    "TLS handshake cancelled: channel closed";
inline constexpr char YIO_MSG_TLS_BYE_CLOSED[] = "TLS termination cancelled: channel closed";

#endif
