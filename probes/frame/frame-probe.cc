/*
 * frame-probe: checks that the WebSocket server channel answers malformed
 * upgrade requests with an HTTP 400 reply and fails its handshake, also
 * when the first read or the first write of the handshake would block. A
 * stall channel between the socket and the WebSocket channel refuses those
 * reads and writes; its watch is the inner socket's, so a refused transfer
 * is retried on the next dispatch.
 */
#include <glib.h>
#include <sys/socket.h>

#include "io/channel-socket.h"
#include "io/channel-websock.h"
#include "util/exec-path.h"
#include "util/module.h"
#include "util/oslib-posix.h"

// Runs one WebSocket server handshake per test over a local socket pair and compares the raw bytes
// the client gets back. test_websock_handshake_reply stacks the WebSocket channel on a stall
// channel on the server socket, sends the request from the client end, and turns the default main
// context until test_websock_handshake_done fills in the shared HandshakeResult. The three test
// wrappers differ just in the stall counts they pass to test_websock_check. The stall type must be
// registered before a test creates one, so main does that ahead of g_test_run.
#define TYPE_YIO_CHANNEL_STALL "yio-channel-stall"
#define YIO_CHANNEL_STALL(obj) OBJECT_CHECK(YIOChannelStall, (obj), TYPE_YIO_CHANNEL_STALL)

// Wraps inner and holds a counted reference to it. The parent must stay the first member, because
// object casts reuse the same pointer. The counters hold how many calls are still to be refused;
// they must start at zero or above, since the hooks compare them with zero for equality.
typedef struct YIOChannelStall {
    YIOChannel parent;
    YIOChannel *inner;
    int32_t read_stalls;
    int32_t write_stalls;
} YIOChannelStall;

// Lives on the stack of test_websock_handshake_reply, so that function must not return before the
// callback has set done.
typedef struct HandshakeResult {
    bool done;
    bool failed;
} HandshakeResult;

// Forwards the call unchanged once write_stalls is used up. A count of 1 refuses the first call,
// and the second reaches the socket.
static ssize_t yio_channel_stall_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        int *fds, size_t nfds, int flags, Error **errp)
{
    YIOChannelStall *sioc = YIO_CHANNEL_STALL(ioc);
    if (sioc->write_stalls == 0) {
        return yio_channel_writev_full(sioc->inner, iov, niov, fds, nfds, flags, errp);
    }
    sioc->write_stalls--;
    // Nothing has been sent and errp is left unset, so the caller has to offer the same data
    // again.
    return YIO_CHANNEL_ERR_BLOCK;
}

// Works like the write hook with its own counter. A refused read leaves the request queued in the
// socket, which therefore stays readable.
static ssize_t yio_channel_stall_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                       int **fds, size_t *nfds, int flags, Error **errp)
{
    YIOChannelStall *sioc = YIO_CHANNEL_STALL(ioc);
    if (sioc->read_stalls == 0) {
        return yio_channel_readv_full(sioc->inner, iov, niov, fds, nfds, flags, errp);
    }
    sioc->read_stalls--;
    return YIO_CHANNEL_ERR_BLOCK;
}

// The stall has no blocking mode of its own, so the inner hook decides; every nonzero result is
// folded into -1.
static int yio_channel_stall_set_blocking(YIOChannel *ioc, bool enabled, Error **errp)
{
    YIOChannel *inner = YIO_CHANNEL_STALL(ioc)->inner;
    return YIO_CHANNEL_GET_CLASS(inner)->ops.set_blocking(inner, enabled, errp) == 0 ? 0 : -1;
}

static int yio_channel_stall_close(YIOChannel *ioc, Error **errp)
{
    YIOChannel *inner = YIO_CHANNEL_STALL(ioc)->inner;
    return YIO_CHANNEL_GET_CLASS(inner)->ops.close(inner, errp);
}

// A pending stall does not delay the source: readiness is that of inner alone. The new source is
// handed to the caller.
static GSource *yio_channel_stall_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    YIOChannel *inner = YIO_CHANNEL_STALL(ioc)->inner;
    GSource *source = YIO_CHANNEL_GET_CLASS(inner)->ops.create_watch(inner, condition);
    if (inner->name) {
        g_source_set_name(source, inner->name);
    }
    return source;
}

// Gives back the reference that test_websock_handshake_reply took when it set inner.
static void yio_channel_stall_finalize(Object *obj)
{
    object_unref(YIO_CHANNEL_STALL(obj)->inner);
}

static const YIOChannelOps yio_channel_stall_ops = {
    .writev = yio_channel_stall_writev,
    .readv = yio_channel_stall_readv,
    .close = yio_channel_stall_close,
    .create_watch = yio_channel_stall_create_watch,
    .set_blocking = yio_channel_stall_set_blocking,
};

static void yio_channel_stall_class_init(ObjectClass *klass, void *)
{
    // Replaces the whole table, so a hook left out of yio_channel_stall_ops is null here and not
    // inherited from the parent class.
    YIO_CHANNEL_CLASS(klass)->ops = yio_channel_stall_ops;
}

static const TypeInfo yio_channel_stall_info = {
    .name = TYPE_YIO_CHANNEL_STALL,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelStall),
    .instance_finalize = yio_channel_stall_finalize,
    .class_init = yio_channel_stall_class_init,
};

// The task's error is moved into err, which is why it is freed here. Just its presence is
// recorded, not its text.
static void test_websock_handshake_done(YIOTask *task, gpointer opaque)
{
    HandshakeResult *res = (HandshakeResult *)opaque;
    res->done = true;
    Error *err = nullptr;
    res->failed = yio_task_propagate_error(task, &err);
    error_free(err);
}

// Returns what one client read delivers as a terminated string, which the caller frees with
// g_free.
static char *test_websock_handshake_reply(const char *request, int read_stalls,
                                          int write_stalls)
{
    HandshakeResult res = {false, false};
    int fds[2];
    g_assert_cmpint(yova_socketpair(AF_UNIX, SOCK_STREAM, 0, fds), ==, 0);

    YIOChannelSocket *client = yio_channel_socket_new();
    yio_channel_socket_set_fd(client, fds[0], &error_abort);
    YIOChannelSocket *server = yio_channel_socket_new();
    yio_channel_socket_set_fd(server, fds[1], &error_abort);
    // One thread serves both ends, so neither may block inside a transfer while the other still
    // has work to do.
    YIO_CHANNEL_GET_CLASS(server)->ops.set_blocking(YIO_CHANNEL(server), false, &error_abort);
    YIO_CHANNEL_GET_CLASS(client)->ops.set_blocking(YIO_CHANNEL(client), false, &error_abort);

    YIOChannelStall *stall = YIO_CHANNEL_STALL(object_new(TYPE_YIO_CHANNEL_STALL));
    // The stall gets a reference of its own; the local one is dropped separately at the end.
    stall->inner = YIO_CHANNEL(object_ref(server));
    stall->read_stalls = read_stalls;
    stall->write_stalls = write_stalls;

    YIOChannelWebsock *wioc = yio_channel_websock_new_server(YIO_CHANNEL(stall));
    // The stall counts have to be set by now, since they apply from the first transfer of the
    // handshake.
    yio_channel_websock_handshake(wioc, test_websock_handshake_done, &res, nullptr);

    struct iovec iov = {.iov_base = (void *)request, .iov_len = strlen(request)};
    yio_channel_writev_full_all(YIO_CHANNEL(client), &iov, 1, nullptr, 0, 0, &error_abort);
    // Each turn may sleep until a source is ready, and there is no time limit: the handshake has
    // to finish by itself.
    while (!res.done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    g_assert(res.failed);

    char *reply = (char *)g_malloc0(1024);
    // One byte short of the buffer, so that a full read of 1023 bytes still leaves index 1023 for
    // the terminator.
    struct iovec in = {.iov_base = reply, .iov_len = 1023};
    // There is no waiting here, so the reply must already be in the socket when the handshake is
    // done. A result of 0 or below leaves the zeroed buffer as an empty string, which fails the
    // caller's prefix check.
    ssize_t got = YIO_CHANNEL_GET_CLASS(client)->ops.readv(YIO_CHANNEL(client), &in, 1, nullptr,
                                                           nullptr, 0, &error_abort);
    if (got > 0) {
        reply[got] = '\0';
    }

    object_unref(wioc);
    object_unref(stall);
    object_unref(server);
    object_unref(client);
    return reply;
}

static void test_websock_check(const char *request, int read_stalls, int write_stalls)
{
    char *reply = test_websock_handshake_reply(request, read_stalls, write_stalls);
    // The line end is part of the prefix, so the status line must match in full while the headers
    // after it are free.
    g_assert(g_str_has_prefix(reply, "HTTP/1.1 400 Bad Request\r\n"));
    g_free(reply);
}

static void test_websock_bad_request(const void *data)
{
    test_websock_check((const char *)data, 0, 0);
}

static void test_websock_stalled_read(const void *data)
{
    test_websock_check((const char *)data, 1, 0);
}

static void test_websock_stalled_write(const void *data)
{
    test_websock_check((const char *)data, 0, 1);
}

int main(int argc, char **argv)
{
    yova_init_exec_dir(argv[0]);
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    type_register_static(&yio_channel_stall_info);
    g_test_init(&argc, &argv, nullptr);

    // The request pointer itself becomes the test data; string literals outlive the run, so
    // nothing is copied or freed.
    static const struct {
        const char *path;
        GTestDataFunc func;
        const char *request;
    } cases[] = {
        {"/io/channel/websock/bad-request/no-space", test_websock_bad_request,
         "stats\r\nx\r\n\r\n"},
        {"/io/channel/websock/bad-request/method-only", test_websock_bad_request,
         "GET\r\nx\r\n\r\n"},
        {"/io/channel/websock/bad-request/no-version", test_websock_bad_request,
         "GET /\r\nx\r\n\r\n"},
        {"/io/channel/websock/bad-request/bad-method", test_websock_bad_request,
         "POST / HTTP/1.1\r\nx: y\r\n\r\n"},
        {"/io/channel/websock/bad-request/bad-version", test_websock_bad_request,
         "GET / HTTP/1.0\r\nx: y\r\n\r\n"},
        {"/io/channel/websock/stalled-read", test_websock_stalled_read, "stats\r\nx\r\n\r\n"},
        {"/io/channel/websock/stalled-write", test_websock_stalled_write, "stats\r\nx\r\n\r\n"},
    };
    for (const auto &c : cases) {
        g_test_add_data_func(c.path, c.request, c.func);
    }
    return g_test_run();
}
