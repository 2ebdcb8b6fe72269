/*
 * The WebSocket server channel end to end: an echo server of the test's
 * own on 127.0.0.1 with a real client (python3-websockets) on the other
 * side, and a raw client on a socket pair that writes the request and the
 * frames byte for byte: the handshake's read loop, the data path's limits,
 * end of input, background failures and closing, reads that decode only
 * control frames, and the date of a reply.
 */
#include "io/channel-websock.h"
#include "io/websock-wire-messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "io/channel-socket.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/error.h"
#include "tests/support/python-peer.h"
#include "tests/support/test-clock.h"
#include "tests/support/yom.h"

namespace channel_websock_test {

namespace {

/* ---- Helpers of both clients ---- */

/* What a handshake's completion callback saw. */
struct HandshakeLog {
    int completions = 0;
    std::string error;
};

void record_handshake(YIOTask *task, gpointer opaque)
{
    HandshakeLog *h = static_cast<HandshakeLog *>(opaque);
    Error *err = nullptr;
    yio_task_propagate_error(task, &err);
    h->completions++;
    h->error = take_error(err);
}

/* Makes f a masked client frame of any length, reusing its storage. */
void mask_frame_into(std::string &f, uint8_t first, std::string_view payload)
{
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    size_t n = payload.size();
    f.assign(1, (char)first);
    if (n < 126) {
        f += (char)(0x80 | n);
    } else if (n < 65536) {
        f += {(char)(0x80 | 126), (char)(n >> 8), (char)n};
    } else {
        f += (char)(0x80 | 127);
        for (int i = 7; i >= 0; i--) {
            f += (char)((uint64_t)n >> (8 * i));
        }
    }
    f.append((const char *)key, 4);
    size_t start = f.size();
    f.resize(start + n);
    for (size_t i = 0; i < n; i++) {
        f[start + i] = (char)(payload[i] ^ key[i % 4]);
    }
}

std::string masked_frame(uint8_t first, std::string_view payload)
{
    std::string f;
    mask_frame_into(f, first, payload);
    return f;
}

/* The close frame the server sends for status and reason. */
std::string server_close(uint16_t status, const std::string &reason)
{
    return std::string{(char)0x88, (char)(2 + reason.size()), (char)(status >> 8),
                       (char)status} +
           reason;
}

/* A long test stream has a prime period, so a lost or repeated piece shows. */
constexpr size_t STREAM_PERIOD = 251;

/* Bytes [offset, offset + n) of the test stream. */
std::string stream_piece(size_t offset, size_t n)
{
    std::string piece(n, '\0');
    for (size_t i = 0; i < n; i++) {
        piece[i] = (char)((offset + i) % STREAM_PERIOD);
    }
    return piece;
}

/* A thread writing to the client's end; shut down and joined on scope exit. */
class PeerThread {
public:
    template <typename Body>
    PeerThread(int fd, Body body) : fd_(fd), thread_(body)
    {
    }
    ~PeerThread()
    {
        shutdown(fd_, SHUT_RDWR);
        join();
    }

    void join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    int fd_;
    std::thread thread_;
};

/* Writes all of bytes without raising SIGPIPE; false when the socket failed. */
bool send_all(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

/* Exactly n bytes from fd; fewer on its time-out or end of file. */
std::string recv_exact(int fd, size_t n)
{
    std::string got(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t r = read(fd, &got[done], n - done);
        if (r <= 0) {
            break;
        }
        done += r;
    }
    got.resize(done);
    return got;
}

/* Payload of the server's binary frames, until n bytes came; less on time-out. */
std::string server_payload(int fd, size_t n)
{
    std::string payload;
    while (payload.size() < n) {
        std::string header = recv_exact(fd, 2);
        if (header.size() < 2 || (uint8_t)header[0] != 0x82 || (header[1] & 0x80)) {
            break;
        }
        uint64_t len = header[1] & 0x7f;
        size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (extra) {
            std::string ext = recv_exact(fd, extra);
            len = 0;
            for (char c : ext) {
                len = len << 8 | (uint8_t)c;
            }
        }
        std::string body = recv_exact(fd, len);
        payload += body;
        if (body.size() < len) {
            break;
        }
    }
    return payload;
}

/* ---- A real client: python3-websockets ---- */

/* Echoes messages of 0 B to 1 MiB, then checks ping and the refusal of text. */
const char kClient[] = R"PY(
import asyncio, sys, websockets

SIZES = (1, 0, 125, 126, 65535, 65536, 1 << 20)

async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None,
                                  compression=None) as ws:
        sent = b""
        for n in SIZES:
            data = bytes((i * 7 + n) % 256 for i in range(n))
            await ws.send(data)
            sent += data
        got = b""
        while len(got) < len(sent):
            got += await ws.recv()
        if got != sent:
            return "echo differs"
        await asyncio.wait_for(await ws.ping(b"hi"), 10)
        await ws.send("text")
        try:
            await ws.recv()
            return "text was not refused"
        except websockets.ConnectionClosed as e:
            if e.rcvd is None or e.rcvd.code != 1003:
                return "close was %r" % (e.rcvd,)
    return "ok"

try:
    print(asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 60)), flush=True)
except Exception as e:
    print("client failed: %r" % (e,), flush=True)
sys.stdin.read()
)PY";
constexpr size_t kClientBytes = 1 + 0 + 125 + 126 + 65535 + 65536 + (1 << 20);

/* An echo application: reads whatever arrives and writes it back. */
struct Echo {
    YIOChannel *ioc = nullptr;
    std::string pending;
    std::string error;
    bool finished = false;
    size_t echoed = 0;
    guint read_tag = 0;
    guint write_tag = 0;
};

void echo_finish(Echo *e, Error *err)
{
    e->error = take_error(err);
    e->finished = true;
}

void echo_flush(Echo *e);

gboolean echo_writable(YIOChannel *, GIOCondition, gpointer data)
{
    Echo *e = static_cast<Echo *>(data);
    e->write_tag = 0;
    echo_flush(e);
    return G_SOURCE_REMOVE;
}

/* Writes what the channel takes; when it takes no more, waits for room. */
void echo_flush(Echo *e)
{
    Error *err = nullptr;
    while (!e->pending.empty() && !e->finished) {
        ssize_t w = yio_channel_write(e->ioc, e->pending.data(), e->pending.size(), &err);
        if (w == YIO_CHANNEL_ERR_BLOCK) {
            if (!e->write_tag) {
                e->write_tag =
                    yio_channel_add_watch(e->ioc, G_IO_OUT, echo_writable, e, nullptr);
            }
            return;
        }
        if (w < 0) {
            echo_finish(e, err);
            return;
        }
        e->echoed += w;
        e->pending.erase(0, w);
    }
}

gboolean echo_readable(YIOChannel *ioc, GIOCondition, gpointer data)
{
    Echo *e = static_cast<Echo *>(data);
    char buf[4096];
    Error *err = nullptr;
    ssize_t n = yio_channel_read(ioc, buf, sizeof(buf), &err);
    if (n == YIO_CHANNEL_ERR_BLOCK) {
        return G_SOURCE_CONTINUE;
    }
    if (n <= 0) {
        echo_finish(e, err);
    } else {
        e->pending.append(buf, n);
        echo_flush(e);
    }
    if (e->finished) {
        e->read_tag = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

TEST(ChannelWebsock, python_client_echo_ping_and_text_refusal)
{
    REQUIRE_PYTHON_MODULE("websockets", "python3-websockets");
    yom_test_init();
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&addr, sizeof(addr)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&addr, &len), 0);

    PythonPeer peer(kClient, {std::to_string(ntohs(addr.sin_port))});
    int fd = accept_within(lfd);
    close(lfd);
    ASSERT_GE(fd, 0) << "the client never connected: " << peer.read_line();

    YIOChannelSocket *sock = yio_channel_socket_new_fd(fd, &error_abort);
    ASSERT_TRUE(yio_channel_set_blocking(YIO_CHANNEL(sock), false, &error_abort));
    YIOChannelWebsock *wioc = yio_channel_websock_new_server(YIO_CHANNEL(sock));
    HandshakeLog hs;
    yio_channel_websock_handshake(wioc, record_handshake, &hs, nullptr);
    ASSERT_TRUE(iterate_until([&] { return hs.completions > 0; }));
    ASSERT_EQ(hs.error, "(no error)");

    Echo e;
    e.ioc = YIO_CHANNEL(wioc);
    e.read_tag = yio_channel_add_watch(e.ioc, (GIOCondition)(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       echo_readable, &e, nullptr);
    EXPECT_TRUE(iterate_until([&] { return e.finished; }, 120000));
    for (guint tag : {e.read_tag, e.write_tag}) {
        if (tag) {
            g_source_remove(tag);
        }
    }
    EXPECT_EQ(e.error,
              "unsupported opcode: 0x0001; only binary, close, ping, and pong websocket "
              "frames are supported");
    EXPECT_EQ(e.echoed, kClientBytes);
    EXPECT_EQ(peer.read_line(), "ok");

    yio_channel_close(e.ioc, nullptr);
    object_unref(wioc);
    object_unref(sock);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

/* ---- A raw client on a socket pair ---- */

const char kUpgrade[] =
    "GET / HTTP/1.1\r\nHost: test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

/*
 * The server channel over one end of a socket pair; the test is the client
 * on the other end, whose reads and writes give up after the bounded wait.
 */
class WebsockServer : public testing::Test {
protected:
    void SetUp() override
    {
        yom_test_init();
        connect();
    }

    void TearDown() override { disconnect(); }

    /* A fresh pair of ends, for tests that go through a table of cases. */
    void reconnect()
    {
        disconnect();
        connect();
        hs_ = {};
    }

    void connect()
    {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client_ = fds[0];
        struct timeval limit = {.tv_sec = BOUNDED_WAIT_MS / 1000, .tv_usec = 0};
        setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        setsockopt(client_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        sock_ = yio_channel_socket_new_fd(fds[1], &error_abort);
        ASSERT_TRUE(yio_channel_set_blocking(YIO_CHANNEL(sock_), false, &error_abort));
        wioc_ = yio_channel_websock_new_server(YIO_CHANNEL(sock_));
    }

    void disconnect()
    {
        object_unref(wioc_);
        object_unref(sock_);
        if (client_ >= 0) {
            close(client_);
            client_ = -1;
        }
        /* Sources of a failed test must not fire in the next one. */
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    YIOChannel *ws() { return YIO_CHANNEL(wioc_); }

    void start_handshake()
    {
        yio_channel_websock_handshake(wioc_, record_handshake, &hs_, nullptr);
    }

    bool handshake_finished()
    {
        return iterate_until([&] { return hs_.completions > 0; });
    }

    void client_send(const std::string &bytes)
    {
        ASSERT_EQ(write(client_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }

    /* The server's HTTP reply, up to its empty line; less on time-out or end of file. */
    std::string client_reply()
    {
        std::string reply;
        char c;
        while (reply.find("\r\n\r\n") == std::string::npos && read(client_, &c, 1) == 1) {
            reply += c;
        }
        return reply;
    }

    /* Exactly n bytes from the server; fewer on time-out or end of file. */
    std::string client_recv(size_t n) { return recv_exact(client_, n); }

    /* Sends the request followed by extra in one write and completes the handshake. */
    void upgrade(const std::string &extra = "")
    {
        start_handshake();
        client_send(kUpgrade + extra);
        ASSERT_TRUE(handshake_finished());
        ASSERT_EQ(hs_.error, "(no error)");
        ASSERT_EQ(client_reply().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    }

    /*
     * Reads from the channel as an application of the default context
     * would: when it would block, waits for a watch on the channel to
     * report it readable. The first result that is not -2.
     */
    ssize_t read_when_ready(char *buf, size_t len, Error **errp)
    {
        ssize_t ret = yio_channel_read(ws(), buf, len, errp);
        if (ret != YIO_CHANNEL_ERR_BLOCK) {
            return ret;
        }
        bool ready = false;
        GSource *watch =
            yio_channel_create_watch(ws(), (GIOCondition)(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_source_set_callback(watch, G_SOURCE_FUNC(+[](YIOChannel *, GIOCondition, gpointer r) {
                                  *static_cast<bool *>(r) = true;
                                  return G_SOURCE_CONTINUE;
                              }),
                              &ready, nullptr);
        g_source_attach(watch, nullptr);
        iterate_until([&] {
            if (ready && ret == YIO_CHANNEL_ERR_BLOCK) {
                ready = false;
                ret = yio_channel_read(ws(), buf, len, errp);
            }
            return ret != YIO_CHANNEL_ERR_BLOCK;
        });
        g_source_destroy(watch);
        g_source_unref(watch);
        return ret;
    }

    /* Closes the channel while its handshake waits for the request or for writing the reply. */
    void check_close_during_handshake(bool request_read)
    {
        start_handshake();
        if (request_read) {
            client_send(kUpgrade);
            /* The read watch takes the request and queues the reply, nothing more. */
            g_main_context_iteration(nullptr, TRUE);
            ASSERT_NE(wioc_->wire_out.offset, 0u);
        }
        Error *err = nullptr;
        EXPECT_EQ(yio_channel_close(ws(), &err), 0);
        EXPECT_EQ(hs_.completions, 1);
        EXPECT_EQ(hs_.error, WEBSOCK_MSG_CLOSED_IN_HANDSHAKE);

        /* No watch is left to complete it a second time. */
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(hs_.completions, 1);
    }

    int client_ = -1;
    YIOChannelSocket *sock_ = nullptr;
    YIOChannelWebsock *wioc_ = nullptr;
    HandshakeLog hs_;
};

TEST_F(WebsockServer, read_of_only_control_or_empty_frames_would_block)
{
    client_send(masked_frame(0x89, "p") + masked_frame(0x82, ""));
    char buf[16];
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_read(ws(), buf, sizeof(buf), &err), YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(take_error(err), "(no error)");

    client_send(masked_frame(0x82, "abc"));
    EXPECT_EQ(yio_channel_read(ws(), buf, sizeof(buf), &err), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    /* The peer's end of file is 0, and writing afterwards is a broken pipe. */
    shutdown(client_, SHUT_WR);
    EXPECT_EQ(yio_channel_read(ws(), buf, sizeof(buf), &err), 0);
    EXPECT_EQ(yio_channel_write(ws(), "x", 1, &err), -1);
    EXPECT_EQ(take_error(err), "Broken pipe");

    /* The pong for the ping went out. */
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(client_recv(3), std::string("\x8a\x01p", 3));
}

TEST_F(WebsockServer, peer_that_closes_right_after_the_upgrade_reads_as_end_of_file)
{
    upgrade();
    close(client_);
    client_ = -1;

    char buf[16];
    Error *err = nullptr;
    EXPECT_EQ(read_when_ready(buf, sizeof(buf), &err), 0);
    EXPECT_EQ(take_error(err), "(no error)");
    EXPECT_EQ(yio_channel_read(ws(), buf, sizeof(buf), &err), 0);
}

TEST_F(WebsockServer, closing_before_the_request_arrived_fails_the_handshake_once)
{
    check_close_during_handshake(false);
}

TEST_F(WebsockServer, closing_with_the_reply_queued_fails_the_handshake_once)
{
    check_close_during_handshake(true);
}

struct ShortFrameCase {
    const char *name;
    std::string frame;
    std::string error;
    std::string close;
};

/* Frames the server must act on without waiting for another byte. */
const ShortFrameCase kShortFrames[] = {
    {"empty unmasked frame", std::string("\x82\x00", 2), WEBSOCK_MSG_UNMASKED,
     server_close(WEBSOCK_STATUS_PROTOCOL_ERROR, WEBSOCK_CLOSE_UNMASKED)},
    {"unmasked close", std::string("\x88\x02\x03\xe8", 4), WEBSOCK_MSG_PEER_CLOSED,
     server_close(WEBSOCK_STATUS_NORMAL, WEBSOCK_CLOSE_PEER_CLOSED)},
};

TEST_F(WebsockServer, frames_in_the_same_write_as_the_request_are_decoded_at_once)
{
    upgrade(masked_frame(0x82, "hello") + masked_frame(0x89, "p"));
    char buf[16];
    Error *err = nullptr;
    ASSERT_EQ(yio_channel_read(ws(), buf, sizeof(buf), &err), 5) << take_error(err);
    EXPECT_EQ(std::string(buf, 5), "hello");
    /* The ping that came along is answered too. */
    ASSERT_TRUE(iterate_until([&] { return buffer_empty(&wioc_->wire_out); }));
    EXPECT_EQ(client_recv(3), "\x8a\x01p");
}

TEST_F(WebsockServer, short_frames_in_the_same_write_as_the_request_are_acted_on)
{
    for (const ShortFrameCase &c : kShortFrames) {
        SCOPED_TRACE(c.name);
        reconnect();
        upgrade(c.frame);
        /* The failure is already known: the read does not wait for more input. */
        char buf[16];
        Error *err = nullptr;
        EXPECT_EQ(yio_channel_read(ws(), buf, sizeof(buf), &err), -1);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(client_recv(c.close.size()), c.close);
        EXPECT_EQ(client_recv(1), "") << "the connection is shut down";
    }
}

TEST_F(WebsockServer, short_frames_after_the_upgrade_are_acted_on)
{
    for (const ShortFrameCase &c : kShortFrames) {
        SCOPED_TRACE(c.name);
        reconnect();
        upgrade();
        client_send(c.frame);
        char buf[16];
        Error *err = nullptr;
        EXPECT_EQ(read_when_ready(buf, sizeof(buf), &err), -1);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(client_recv(c.close.size()), c.close);
    }
}

TEST_F(WebsockServer, a_peer_that_outpaces_the_reader_is_held_back_and_nothing_is_lost)
{
    constexpr size_t TOTAL = 64 << 20;
    constexpr size_t FRAME = 65536;
    /* The reader's backlog plus one read of frames. */
    constexpr size_t MOST_HELD = WEBSOCK_MAX_UNREAD + WEBSOCK_MAX_WIRE_READ;
    auto held = [&] {
        return wioc_->wire_in.offset + wioc_->payload_in.offset - wioc_->payload_pos;
    };
    upgrade();

    std::atomic<size_t> sent{0};
    PeerThread peer(client_, [&] {
        std::string stream = stream_piece(0, STREAM_PERIOD + FRAME);
        std::string frame;
        for (size_t off = 0; off < TOTAL; off += FRAME) {
            std::string_view payload(stream.data() + off % STREAM_PERIOD, FRAME);
            mask_frame_into(frame, 0x82, payload);
            if (!send_all(client_, frame)) {
                return;
            }
            sent += FRAME;
        }
    });

    /* The application reads one byte, then nothing for a while. */
    char first;
    Error *err = nullptr;
    ASSERT_EQ(read_when_ready(&first, 1, &err), 1) << take_error(err);
    ASSERT_TRUE(iterate_until([&] { return held() >= WEBSOCK_MAX_UNREAD; }));
    for (int i = 0; i < 100; i++) {
        g_main_context_iteration(nullptr, FALSE);
        ASSERT_LE(held(), MOST_HELD);
    }
    EXPECT_FALSE(g_main_context_iteration(nullptr, FALSE)) << "the master is still watched";
    EXPECT_LT(sent.load(), TOTAL / 8) << "the sender was not held back";

    /* A small read takes bytes from the front without moving the rest. */
    const uint8_t *data = wioc_->payload_in.data;
    size_t used = wioc_->payload_in.offset;
    char second;
    ASSERT_EQ(yio_channel_read(ws(), &second, 1, &err), 1);
    EXPECT_EQ(wioc_->payload_in.data, data);
    EXPECT_EQ(wioc_->payload_in.offset, used);

    /* Then it reads everything, in order, while the server keeps within its bound. */
    ASSERT_EQ(std::string({first, second}), stream_piece(0, 2));
    size_t got = 2;
    std::vector<char> buf(3000);
    /* Every stretch of the stream, whatever its start, is in here. */
    std::string expected = stream_piece(0, STREAM_PERIOD + buf.size());
    while (got < TOTAL) {
        ssize_t n = read_when_ready(buf.data(), buf.size(), &err);
        ASSERT_GT(n, 0) << "after " << got << " bytes: " << take_error(err);
        ASSERT_EQ(memcmp(buf.data(), expected.data() + got % STREAM_PERIOD, n), 0)
            << "in bytes " << got << " to " << got + n;
        got += n;
        ASSERT_LE(held(), MOST_HELD);
    }
    /* The last frame can be read before its sender has counted it. */
    peer.join();
    EXPECT_EQ(sent.load(), TOTAL);
}

TEST_F(WebsockServer, read_all_outside_a_coroutine_waits_for_late_data)
{
    upgrade();
    const std::string data = stream_piece(0, 50000);
    client_send(masked_frame(0x82, std::string_view(data).substr(0, 1000)));
    PeerThread peer(client_, [&] {
        /* The rest comes late, after read_all has taken the first part and waits. */
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send_all(client_, masked_frame(0x82, std::string_view(data).substr(1000)));
    });

    std::string got(data.size(), '\0');
    Error *err = nullptr;
    {
        Watchdog dog("yio_channel_read_all on a WebSocket channel");
        ASSERT_EQ(yio_channel_read_all(ws(), got.data(), got.size(), &err), 0)
            << take_error(err);
    }
    EXPECT_TRUE(got == data);
}

TEST_F(WebsockServer, read_all_outside_a_coroutine_learns_of_a_peer_that_hangs_up)
{
    upgrade();
    client_send(masked_frame(0x82, "part"));
    PeerThread peer(client_, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        shutdown(client_, SHUT_WR);
    });

    char buf[100];
    Error *err = nullptr;
    {
        Watchdog dog("yio_channel_read_all on a WebSocket channel");
        EXPECT_EQ(yio_channel_read_all(ws(), buf, sizeof(buf), &err), -1);
    }
    EXPECT_EQ(take_error(err), "Unexpected end-of-file before all data were read");
}

TEST_F(WebsockServer, write_all_outside_a_coroutine_waits_for_a_slow_reader)
{
    upgrade();
    const std::string data = stream_piece(0, 4 << 20);
    std::string received;
    PeerThread peer(client_, [&] {
        /* The reader starts late: the socket fills and the writer must wait. */
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        received = server_payload(client_, data.size());
    });

    Error *err = nullptr;
    {
        Watchdog dog("yio_channel_write_all on a WebSocket channel");
        ASSERT_EQ(yio_channel_write_all(ws(), data.data(), data.size(), &err), 0)
            << take_error(err);
        /* Accepted is not yet sent: the rest goes out in the background. */
        ASSERT_TRUE(iterate_until([&] { return buffer_empty(&wioc_->wire_out); }));
    }
    peer.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

/* A request of exactly size bytes: the upgrade with a padding header, or just its start. */
std::string request_of_size(size_t size, bool terminated)
{
    std::string head = std::string(kUpgrade, strlen(kUpgrade) - 2) + "X-Pad: ";
    std::string tail = terminated ? "\r\n\r\n" : "";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

struct RequestCase {
    const char *name;
    std::string request;
    bool end_of_input; /* the client closes its side after the request */
    std::string reply_start;
    std::string error;
};

TEST_F(WebsockServer, handshake_read_loop_limits_and_end_of_input)
{
    const RequestCase cases[] = {
        {"4096 bytes without the empty line", request_of_size(4096, false), false,
         "HTTP/1.1 403 Request Entity Too Large\r\n", WEBSOCK_MSG_NO_HEADER_END},
        {"4096 bytes with the empty line", request_of_size(4096, true), false,
         "HTTP/1.1 101 Switching Protocols\r\n", "(no error)"},
        {"4095 bytes, then end of input", request_of_size(4095, false), true, "",
         WEBSOCK_MSG_EOF_IN_HEADERS},
        {"end of input at once", "", true, "", WEBSOCK_MSG_EOF_IN_HEADERS},
        {"a refused path", "GET /x HTTP/1.1\r\nHost: test\r\n\r\n", false,
         "HTTP/1.1 404 Not Found\r\n", "Unexpected HTTP path /x"},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        reconnect();
        start_handshake();
        client_send(c.request);
        if (c.end_of_input) {
            shutdown(client_, SHUT_WR);
        }
        ASSERT_TRUE(handshake_finished());
        EXPECT_EQ(hs_.completions, 1);
        EXPECT_EQ(hs_.error, c.error);
        if (c.reply_start.empty()) {
            /* A request cut short gets no reply at all. */
            EXPECT_EQ(wioc_->wire_out.offset, 0u);
            EXPECT_EQ(wioc_->handshake_tag, 0u);
        } else {
            EXPECT_EQ(client_reply().rfind(c.reply_start, 0), 0u);
        }
    }
}

TEST_F(WebsockServer, request_delivered_one_byte_at_a_time_is_accepted)
{
    start_handshake();
    for (char c : std::string(kUpgrade)) {
        client_send(std::string(1, c));
        /* Each byte is read on its own. */
        g_main_context_iteration(nullptr, TRUE);
    }
    ASSERT_TRUE(handshake_finished());
    EXPECT_EQ(hs_.error, "(no error)");
    EXPECT_EQ(client_reply().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
}

TEST_F(WebsockServer, writes_take_at_most_8192_queued_bytes)
{
    upgrade();
    /* Fill the socket so that nothing queued can leave. */
    int server_fd = sock_->fd;
    std::string filler(65536, 'f');
    size_t filled = 0;
    for (ssize_t n; (n = send(server_fd, filler.data(), filler.size(), MSG_DONTWAIT)) > 0;) {
        filled += n;
    }

    std::string data = stream_piece(0, 9000);
    Error *err = nullptr;
    /* 8000 bytes of payload queue as a frame of 8004 bytes. */
    EXPECT_EQ(yio_channel_write(ws(), data.data(), 8000, &err), 8000);
    EXPECT_EQ(wioc_->wire_out.offset, 8004u);
    /* Room is what is left below 8192: 188 bytes in a frame of 190. */
    EXPECT_EQ(yio_channel_write(ws(), data.data() + 8000, 1000, &err), 188);
    EXPECT_EQ(yio_channel_write(ws(), data.data() + 8188, 812, &err), YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(take_error(err), "(no error)");

    /* Not writable until the queue drains below the limit. */
    GSource *watch = yio_channel_create_watch(ws(), G_IO_OUT);
    EXPECT_FALSE(watch->source_funcs->check(watch));

    /* Once the client reads, the background flush sends both frames. */
    EXPECT_EQ(client_recv(filled).size(), filled);
    ASSERT_TRUE(iterate_until([&] { return buffer_empty(&wioc_->wire_out); }));
    EXPECT_TRUE(watch->source_funcs->check(watch));
    g_source_unref(watch);
    EXPECT_TRUE(server_payload(client_, 8188) == data.substr(0, 8188));
}

TEST_F(WebsockServer, background_failure_fails_every_later_transfer)
{
    upgrade();
    bool error_seen = false;
    yio_channel_add_watch(
        ws(), G_IO_ERR,
        [](YIOChannel *, GIOCondition cond, gpointer seen) {
            *static_cast<bool *>(seen) = cond & G_IO_ERR;
            return G_SOURCE_REMOVE;
        },
        &error_seen, nullptr);

    /* A text frame, refused by the flush watch while nobody reads. */
    client_send(masked_frame(0x81, "t"));
    ASSERT_TRUE(iterate_until([&] { return error_seen; }));
    const std::string refusal =
        "unsupported opcode: 0x0001; only binary, close, ping, and pong websocket frames are "
        "supported";
    char buf[8];
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_read(ws(), buf, sizeof(buf), &err), -1);
    EXPECT_EQ(take_error(err), refusal);
    EXPECT_EQ(yio_channel_write(ws(), "x", 1, &err), -1);
    EXPECT_EQ(take_error(err), refusal);
    EXPECT_EQ(wioc_->flush_tag, 0u) << "nothing moves in the background any more";
    std::string close = server_close(WEBSOCK_STATUS_UNSUPPORTED_DATA, WEBSOCK_CLOSE_BAD_OPCODE);
    EXPECT_EQ(client_recv(close.size()), close);
}

TEST_F(WebsockServer, close_sends_no_close_frame_and_closes_the_master)
{
    upgrade();
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_write(ws(), "sent", 4, &err), 4);
    EXPECT_EQ(yio_channel_close(ws(), &err), 0) << take_error(err);
    EXPECT_EQ(wioc_->flush_tag, 0u);
    EXPECT_EQ(wioc_->wire_out.data, nullptr);
    /* What was written before goes out; no close frame follows, just the end. */
    EXPECT_EQ(client_recv(6), "\x82\x04sent");
    EXPECT_EQ(client_recv(1), "");
}

TEST_F(WebsockServer, end_of_input_inside_a_frame_is_an_error)
{
    upgrade();
    std::string frame = masked_frame(0x82, "cut short");
    client_send(frame.substr(0, 8));
    shutdown(client_, SHUT_WR);
    char buf[16];
    Error *err = nullptr;
    EXPECT_EQ(read_when_ready(buf, sizeof(buf), &err), -1);
    EXPECT_EQ(take_error(err), WEBSOCK_MSG_EOF_IN_FRAME);
}

TEST_F(WebsockServer, peer_hang_up_is_reported_to_watches_and_breaks_writes)
{
    upgrade();
    GIOCondition seen = (GIOCondition)0;
    yio_channel_add_watch(
        ws(), G_IO_HUP,
        [](YIOChannel *, GIOCondition cond, gpointer out) {
            *static_cast<GIOCondition *>(out) = cond;
            return G_SOURCE_REMOVE;
        },
        &seen, nullptr);
    shutdown(client_, SHUT_WR);
    ASSERT_TRUE(iterate_until([&] { return seen != 0; }));
    EXPECT_EQ(seen, G_IO_HUP);
    char buf[8];
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_read(ws(), buf, sizeof(buf), &err), 0);
    EXPECT_EQ(yio_channel_write(ws(), "x", 1, &err), -1);
    EXPECT_EQ(take_error(err), WEBSOCK_MSG_BROKEN_PIPE);
}

/* The reply's Date header is the time of day of the host clock. */
TEST_F(WebsockServer, reply_is_dated_by_the_host_clock)
{
    /* 14 March 2024, 12:00:05.250 UTC. */
    TestHostClock clock(1710417605250LL * 1000000);
    start_handshake();
    client_send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(handshake_finished());
    EXPECT_NE(hs_.error, TEST_NO_ERROR);

    std::string reply = client_reply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nDate: Thu, 14 Mar 2024 12:00:05 GMT\r\n"), std::string::npos)
        << reply;
}

} // namespace

} // namespace channel_websock_test
