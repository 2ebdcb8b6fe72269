/*
 * Machine-protocol client on a bare descriptor: one JSON command per send,
 * built from a template with interpolation, optionally with descriptors
 * attached, and exactly one JSON object per receive.
 *
 * A receive reads one byte at a time, so whatever follows the message's
 * closing brace stays in the socket for the next call; each receive has its
 * own parser, so no partial message survives between calls.
 */
#ifndef PROBES_CORE_LIBYMP_H
#define PROBES_CORE_LIBYMP_H

#include <glib.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

typedef struct YDict YDict;
typedef struct YList YList;

/* Size of the descriptor-passing control buffer: at most 15 go with a command. */
#define SOCKET_MAX_FDS 16

void ymp_fd_vsend_fds(int fd, int *fds, size_t fds_num, const char *fmt, va_list ap)
    G_GNUC_PRINTF(4, 0);
void ymp_fd_vsend(int fd, const char *fmt, va_list ap) G_GNUC_PRINTF(2, 0);
void ymp_fd_send(int fd, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
void ymp_fd_vsend_raw(int fd, const char *fmt, va_list ap) G_GNUC_PRINTF(2, 0);
void ymp_fd_send_raw(int fd, const char *fmt, ...) G_GNUC_PRINTF(2, 3);
YDict *ymp_fd_receive(int fd);
YDict *ymp_fdv(int fd, const char *fmt, va_list ap) G_GNUC_PRINTF(2, 0);
YDict *ymp_fd(int fd, const char *fmt, ...) G_GNUC_PRINTF(2, 3);

/*
 * Writes every byte with repeated sends, repeating on EINTR; other failures
 * fail the assertion "res == size". A dead peer is such a failure, never
 * SIGPIPE.
 */
void ysocket_send_all(int fd, const char *buf, size_t size);

/* True when the message holds an "error" dictionary; drops the message. */
bool ymp_rsp_is_err(YDict *rsp);
void ymp_expect_error_and_unref(YDict *rsp, const char *class_);

#endif
