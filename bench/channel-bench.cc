/*
 * The socket channel's transfers against the same system calls made
 * directly. Prints the ratios at the end.
 *
 *   - One write and one read of the same bytes over a Unix-domain socket
 *     pair, through the single transfers, through the complete transfers
 *     (working copy of the vector, slow-write clock), and as bare
 *     sendmsg/recvmsg.
 *   - 64 KiB streamed with write-all and read-all between two channels,
 *     over TCP loopback (made by listening, connecting and accepting by
 *     address) and over a Unix-domain socket pair, blocking in the calling
 *     thread and from two coroutines in an event-loop context, against a
 *     raw write/read loop on the same sockets.
 */
#include <benchmark/benchmark.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/ratio-reporter.h"
#include "io/channel-socket.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/module.h"
#include "util/oslib-posix.h"
#include "io/yova-sockets.h"

namespace {

struct Pair {
    int sv[2];
    YIOChannelSocket *a;
    YIOChannelSocket *b;
    std::vector<char> out, in;

    explicit Pair(size_t len) : out(len, 'x'), in(len)
    {
        yova_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        a = yio_channel_socket_new_fd(sv[0], &error_abort);
        b = yio_channel_socket_new_fd(sv[1], &error_abort);
    }

    ~Pair()
    {
        object_unref(a);
        object_unref(b);
    }
};

void BM_channel_single(benchmark::State &state)
{
    Pair p(state.range(0));
    for (auto _ : state) {
        yio_channel_write(&p.a->parent, p.out.data(), p.out.size(), &error_abort);
        yio_channel_read(&p.b->parent, p.in.data(), p.in.size(), &error_abort);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_channel_all(benchmark::State &state)
{
    Pair p(state.range(0));
    for (auto _ : state) {
        yio_channel_write_all(&p.a->parent, p.out.data(), p.out.size(), &error_abort);
        yio_channel_read_all(&p.b->parent, p.in.data(), p.in.size(), &error_abort);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_anchor_sendmsg_recvmsg(benchmark::State &state)
{
    Pair p(state.range(0));
    for (auto _ : state) {
        struct iovec out = {p.out.data(), p.out.size()};
        struct iovec in = {p.in.data(), p.in.size()};
        struct msghdr msg = {};
        msg.msg_iov = &out;
        msg.msg_iovlen = 1;
        benchmark::DoNotOptimize(sendmsg(p.sv[0], &msg, MSG_NOSIGNAL));
        msg.msg_iov = &in;
        benchmark::DoNotOptimize(recvmsg(p.sv[1], &msg, 0));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define SIZES Arg(64)->Arg(4096)->Arg(65536)
BENCHMARK(BM_channel_single)->SIZES;
BENCHMARK(BM_channel_all)->SIZES;
BENCHMARK(BM_anchor_sendmsg_recvmsg)->SIZES;

/* ---- 64 KiB streams ---- */

constexpr size_t STREAM_LEN = 64 * 1024;
enum Transport { UNIX_PAIR = 0, TCP_LOOPBACK = 1 };
const char *const transport_names[] = {"unix", "tcp"};

/*
 * A writing and a reading channel joined by a Unix-domain socket pair or a
 * TCP loopback connection. The TCP ends get buffers far above one
 * transfer, so a blocking write of 64 KiB never waits for the reader that
 * the same thread runs after it.
 */
struct Stream {
    YIOChannelSocket *writer = nullptr;
    YIOChannelSocket *reader = nullptr;
    std::vector<char> out, in;

    Stream(Transport transport, bool blocking) : out(STREAM_LEN, 's'), in(STREAM_LEN)
    {
        if (transport == UNIX_PAIR) {
            int sv[2];
            yova_socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            writer = yio_channel_socket_new_fd(sv[0], &error_abort);
            reader = yio_channel_socket_new_fd(sv[1], &error_abort);
        } else {
            connect_tcp();
        }
        for (YIOChannelSocket *sioc : {writer, reader}) {
            yio_channel_set_blocking(&sioc->parent, blocking, &error_abort);
            yio_channel_set_follow_coroutine_ctx(&sioc->parent, true);
        }
    }

    ~Stream()
    {
        object_unref(writer);
        object_unref(reader);
    }

    void connect_tcp()
    {
        SocketAddress *addr = socket_parse("127.0.0.1:0", &error_abort);
        YIOChannelSocket *listener = yio_channel_socket_new();
        yio_channel_socket_listen_sync(listener, addr, 1, &error_abort);
        SocketAddress *local = yio_channel_socket_get_local_address(listener, &error_abort);
        writer = yio_channel_socket_new();
        yio_channel_socket_connect_sync(writer, local, &error_abort);
        reader = yio_channel_socket_accept(listener, -1, &error_abort);
        int size = 1 << 20;
        for (YIOChannelSocket *sioc : {writer, reader}) {
            setsockopt(sioc->fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            setsockopt(sioc->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        yapi_free_SocketAddress(local);
        yapi_free_SocketAddress(addr);
        object_unref(listener);
    }
};

void BM_stream_blocking(benchmark::State &state)
{
    Stream s((Transport)state.range(0), true);
    for (auto _ : state) {
        yio_channel_write_all(&s.writer->parent, s.out.data(), s.out.size(), &error_abort);
        yio_channel_read_all(&s.reader->parent, s.in.data(), s.in.size(), &error_abort);
    }
    state.SetBytesProcessed(state.iterations() * STREAM_LEN);
}

struct CoTransfer {
    YIOChannel *ioc;
    char *buf;
    bool write;
    bool done;
};

void co_transfer(void *opaque)
{
    CoTransfer *t = static_cast<CoTransfer *>(opaque);
    if (t->write) {
        yio_channel_write_all(t->ioc, t->buf, STREAM_LEN, &error_abort);
    } else {
        yio_channel_read_all(t->ioc, t->buf, STREAM_LEN, &error_abort);
    }
    t->done = true;
}

/*
 * A writer and a reader coroutine per transfer. Argument 1 chooses who
 * starts: the writer (nothing ever waits, as the buffers hold a whole
 * transfer) or the reader, which finds nothing yet and waits in the
 * context for the writer's bytes.
 */
void BM_stream_coroutine(benchmark::State &state)
{
    AioContext *ctx = aio_context_new(&error_abort);
    set_my_aiocontext(ctx);
    {
        Stream s((Transport)state.range(0), false);
        bool reader_first = state.range(1);
        for (auto _ : state) {
            CoTransfer w = {&s.writer->parent, s.out.data(), true, false};
            CoTransfer r = {&s.reader->parent, s.in.data(), false, false};
            CoTransfer *first = reader_first ? &r : &w, *second = reader_first ? &w : &r;
            yova_coroutine_enter(yova_coroutine_create(co_transfer, first));
            yova_coroutine_enter(yova_coroutine_create(co_transfer, second));
            while (!w.done || !r.done) {
                aio_poll(ctx, true);
            }
        }
        state.SetBytesProcessed(state.iterations() * STREAM_LEN);
    }
    set_my_aiocontext(nullptr);
    aio_context_unref(ctx);
}

/*
 * The raw loop: write() or read() until the whole buffer went, waiting in
 * poll() whenever the socket would block.
 */
template <typename Op>
void raw_all(int fd, char *buf, size_t len, short events, Op op)
{
    while (len) {
        ssize_t n = op(fd, buf, len);
        if (n > 0) {
            buf += n;
            len -= n;
        } else if (n < 0 && errno == EAGAIN) {
            struct pollfd pfd = {fd, events, 0};
            poll(&pfd, 1, -1);
        } else if (n == 0 || errno != EINTR) {
            abort();
        }
    }
}

ssize_t raw_write(int fd, char *buf, size_t len)
{
    return write(fd, buf, len);
}

ssize_t raw_read(int fd, char *buf, size_t len)
{
    return read(fd, buf, len);
}

/*
 * Arguments: transport, blocking mode, and whether the reader looks first
 * (finding nothing on its non-blocking socket, it waits in poll() for the
 * write), as the coroutine case it anchors does.
 */
void BM_anchor_stream_raw(benchmark::State &state)
{
    Stream s((Transport)state.range(0), state.range(1));
    bool reader_first = state.range(2);
    char probe;
    for (auto _ : state) {
        if (reader_first && read(s.reader->fd, &probe, 1) != -1) {
            abort();
        }
        raw_all(s.writer->fd, s.out.data(), s.out.size(), POLLOUT, raw_write);
        if (reader_first) {
            struct pollfd pfd = {s.reader->fd, POLLIN, 0};
            poll(&pfd, 1, -1);
        }
        raw_all(s.reader->fd, s.in.data(), s.in.size(), POLLIN, raw_read);
    }
    state.SetBytesProcessed(state.iterations() * STREAM_LEN);
}

BENCHMARK(BM_stream_blocking)->Arg(UNIX_PAIR)->Arg(TCP_LOOPBACK);
BENCHMARK(BM_stream_coroutine)->ArgsProduct({{UNIX_PAIR, TCP_LOOPBACK}, {0, 1}});
BENCHMARK(BM_anchor_stream_raw)
    ->Args({UNIX_PAIR, 1, 0})
    ->Args({TCP_LOOPBACK, 1, 0})
    ->ArgsProduct({{UNIX_PAIR, TCP_LOOPBACK}, {0}, {0, 1}});

} // namespace

int main(int argc, char **argv)
{
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    for (const char *size : {"64", "4096", "65536"}) {
        std::string anchor = std::string("BM_anchor_sendmsg_recvmsg/") + size;
        printf("ratio single transfers, %s bytes: %.2fx the speed of bare sendmsg/recvmsg\n",
               size, reporter.ratio(std::string("BM_channel_single/") + size, anchor));
        printf("ratio complete transfers, %s bytes: %.2fx the speed of bare sendmsg/recvmsg\n",
               size, reporter.ratio(std::string("BM_channel_all/") + size, anchor));
    }
    for (int t : {UNIX_PAIR, TCP_LOOPBACK}) {
        /* Appended: GCC 12 at -O3 warns of an overlap inside "literal" + string. */
        std::string arg = "/";
        arg += std::to_string(t);
        const std::string anchor = "BM_anchor_stream_raw" + arg;
        const struct {
            std::string ours, anchor;
            const char *label;
        } streams[] = {
            {"BM_stream_blocking" + arg, anchor + "/1/0", "blocking"},
            {"BM_stream_coroutine" + arg + "/0", anchor + "/0/0", "coroutines"},
            {"BM_stream_coroutine" + arg + "/1", anchor + "/0/1", "coroutines, reader waiting"},
        };
        for (const auto &st : streams) {
            printf("ratio 64 KiB write-all/read-all, %s, %s: %.2fx the speed of a raw "
                   "write/read loop\n",
                   transport_names[t], st.label, reporter.ratio(st.ours, st.anchor));
        }
    }
    benchmark::Shutdown();
    return 0;
}
