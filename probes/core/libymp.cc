/*
 * Machine-protocol client on a bare descriptor. Commands are JSON templates
 * with interpolation, written compactly with a newline; descriptors travel
 * with the command text as one SCM_RIGHTS message. Replies are read one byte
 * at a time into a fresh parser, so the stream position after a receive is
 * exactly the end of the message.
 */
#include "probes/core/libymp.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "probes/core/libymp-messages.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/oslib-posix.h"
#include "yobject/json-parser.h"
#include "yobject/json-streamer.h"
#include "yobject/json-writer.h"
#include "yobject/ydict.h"
#include "yobject/yobject.h"

// ysocket_send_fds checks its count against SOCKET_MAX_FDS only, so this keeps every count it lets
// through within the other limit too.
static_assert(SOCKET_MAX_FDS <= YOVA_SCM_MAX_FDS);

// Passed to ymp_response as its opaque pointer, which is how the callback hands the message back
// to the loop in ymp_fd_receive.
typedef struct YMPResponseParser {
    JSONMessageParser parser;
    // Null until a whole message has been parsed; turning non-null ends the read loop.
    YDict *response;
} YMPResponseParser;

// Repeats send until all is taken: if 4 of 10 bytes go out, the next call starts at buf + 4 with
// 6. An error other than EINTR ends the loop and fails the assertion. MSG_NOSIGNAL turns a closed
// peer into such an error instead of a fatal SIGPIPE.
void ysocket_send_all(int fd, const char *buf, size_t size)
{
    size_t res = 0;

    while (res < size) {
        ssize_t len = send(fd, buf + res, size - res, MSG_NOSIGNAL);
        if (len == -1 && errno == EINTR) {
            continue;
        }
        if (len <= 0) {
            break;
        }
        res += len;
    }
    g_assert_cmpint(res, ==, size);
}

/*
 * The whole text goes in one message with the descriptors; should the
 * kernel take only part of it, the rest follows as plain bytes so the
 * command is never cut short.
 */
static void ysocket_send_fds(int socket_fd, int *fds, size_t fds_num, const char *buf,
                             size_t buf_size)
{
    struct iovec iov = {.iov_base = (char *)buf, .iov_len = buf_size};

    // The bound is strict: exactly SOCKET_MAX_FDS descriptors are refused.
    g_assert_cmpuint(fds_num, <, SOCKET_MAX_FDS);
    ssize_t ret = yova_sendmsg_fds(socket_fd, &iov, 1, fds, fds_num, MSG_NOSIGNAL);
    g_assert_cmpint(ret, >, 0);
    if ((size_t)ret < buf_size) {
        // The descriptors went with the first part, so only bytes are left to send.
        ysocket_send_all(socket_fd, buf + ret, buf_size - ret);
    }
}

void ymp_fd_vsend_fds(int fd, int *fds, size_t fds_num, const char *fmt, va_list ap)
{
    // The parser takes a pointer to a va_list. A local copy gives that pointer the right type even
    // where va_list is an array, and leaves the caller's ap unread.
    va_list ap_copy;
    va_copy(ap_copy, ap);
    // With error_abort a malformed template stops the program here, so ymp needs no check.
    YObject *ymp = yobject_from_jsonv(fmt, &ap_copy, &error_abort);
    va_end(ap_copy);

    GString *str = yobject_to_json(ymp);
    g_string_append_c(str, '\n');
    if (getenv("YTEST_LOG")) {
        fprintf(stderr, "%s", str->str);
    }
    if (fds && fds_num > 0) {
        ysocket_send_fds(fd, fds, fds_num, str->str, str->len);
    } else {
        ysocket_send_all(fd, str->str, str->len);
    }
    g_string_free(str, true);
    yobject_unref(ymp);
}

void ymp_fd_vsend(int fd, const char *fmt, va_list ap)
{
    ymp_fd_vsend_fds(fd, nullptr, 0, fmt, ap);
}

void ymp_fd_send(int fd, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ymp_fd_vsend(fd, fmt, ap);
    va_end(ap);
}

// Sends the formatted text as it is, with no JSON check and no newline added, so it can also carry
// deliberately broken input.
void ymp_fd_vsend_raw(int fd, const char *fmt, va_list ap)
{
    g_autofree char *str = g_strdup_vprintf(fmt, ap);
    if (getenv("YTEST_LOG")) {
        fprintf(stderr, "%s", str);
    }
    ysocket_send_all(fd, str, strlen(str));
}

void ymp_fd_send_raw(int fd, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ymp_fd_vsend_raw(fd, fmt, ap);
    va_end(ap);
}

static void ymp_response(void *opaque, YObject *obj, Error *err)
{
    YMPResponseParser *ymp = (YMPResponseParser *)opaque;

    // Exactly one of obj and err must be set; both or neither fails.
    g_assert(!obj != !err);
    if (err) {
        error_prepend(&err, YMP_MSG_PARSE_FAILED);
        error_report_err(err);
        abort();
    }
    // A second message before the first is collected would overwrite it, so it fails instead.
    g_assert(!ymp->response);
    // The conversion gives null for anything but a dictionary, which the next assertion catches.
    ymp->response = yobject_to<YDict>(obj);
    g_assert(ymp->response);
}

// Blocks until one message is complete and returns it; the caller must unref it.
YDict *ymp_fd_receive(int fd)
{
    YMPResponseParser ymp = {};
    bool log = getenv("YTEST_LOG") != nullptr;

    json_message_parser_init(&ymp.parser, ymp_response, &ymp, nullptr);
    while (!ymp.response) {
        char c;
        ssize_t len = read(fd, &c, 1);
        if (len == -1 && errno == EINTR) {
            continue;
        }
        // End of file counts as failure even between messages, because the caller is owed a reply.
        if (len <= 0) {
            fprintf(stderr, YMP_MSG_BROKEN_PIPE);
            abort();
        }
        if (log) {
            g_assert(write(2, &c, 1) == 1);
        }
        // Calls ymp_response once this byte completes a message, which sets ymp.response.
        json_message_parser_feed(&ymp.parser, &c, 1);
    }
    if (log) {
        g_assert(write(2, "\n", 1) == 1);
    }
    json_message_parser_destroy(&ymp.parser);
    return ymp.response;
}

// Returns the next message whatever it is; nothing here matches it to the command or skips events.
YDict *ymp_fdv(int fd, const char *fmt, va_list ap)
{
    ymp_fd_vsend_fds(fd, nullptr, 0, fmt, ap);
    return ymp_fd_receive(fd);
}

YDict *ymp_fd(int fd, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    YDict *response = ymp_fdv(fd, fmt, ap);
    va_end(ap);
    return response;
}

// Uses up the caller's reference, so rsp must not be touched afterwards.
bool ymp_rsp_is_err(YDict *rsp)
{
    YDict *error = ydict_get_ydict(rsp, "error");
    yobject_unref(rsp);
    return error != nullptr;
}

// The class must match exactly, a description must be present and "return" absent. The unref comes
// last because error belongs to rsp.
void ymp_expect_error_and_unref(YDict *rsp, const char *class_)
{
    YDict *error = ydict_get_ydict(rsp, "error");

    g_assert(error);
    g_assert_cmpstr(ydict_get_try_str(error, "class"), ==, class_);
    g_assert_nonnull(ydict_get_try_str(error, "desc"));
    g_assert(!ydict_haskey(rsp, "return"));
    yobject_unref(rsp);
}
