/*
 * The WebSocket server channel end to end: an echo server of the test's
 * own on 127.0.0.1 with a real client (python3-websockets) on the other
 * side, and a raw client on a socket pair that writes the request and the
 * frames byte for byte: the handshake's read loop, the data path's limits,
 * end of input, background failures and closing.
 */
#include "io/channel-websock.h"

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
#include "tests/support/error-text.h"
#include "tests/support/python-peer.h"
#include "tests/support/yom.h"

namespace {

const char kClient[] = R"PY(
import asyncio, sys, websockets

async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None,
                                  compression=None) as ws:
        sent = b""
        for n in (1, 0, 125, 126, 65535, 65536):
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

print(asyncio.run(main(int(sys.argv[1]))), flush=True)
sys.stdin.read()
)PY";

struct Echo {
    YIOChannelWebsock *wioc;
    std::string pending;
    std::string error;
    bool handshake_done = false;
    bool handshake_failed = false;
    bool finished = false;
    size_t echoed = 0;
};

gboolean echo_ready(YIOChannel *ioc, GIOCondition, gpointer data)
{
    Echo *e = (Echo *)data;
    char buf[4096];
    Error *err = nullptr;
    ssize_t n = yio_channel_read(ioc, buf, sizeof(buf), &err);
    if (n > 0) {
        e->pending.append(buf, n);
    } else if (n == 0 || n == -1) {
        e->error = take_error(err);
        e->finished = true;
        return FALSE;
    }
    while (!e->pending.empty()) {
        ssize_t w = yio_channel_write(ioc, e->pending.data(), e->pending.size(), &err);
        if (w == YIO_CHANNEL_ERR_BLOCK) {
            break;
        }
        if (w < 0) {
            e->error = take_error(err);
            e->finished = true;
            return FALSE;
        }
        e->echoed += w;
        e->pending.erase(0, w);
    }
    return TRUE;
}

void handshake_done(YIOTask *task, gpointer opaque)
{
    Echo *e = (Echo *)opaque;
    Error *err = nullptr;
    e->handshake_done = true;
    e->handshake_failed = yio_task_propagate_error(task, &err);
    error_free(err);
}

TEST(ChannelWebsock, python_client_echo_ping_and_text_refusal)
{
    yom_test_init();
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (struct sockaddr *)&addr, sizeof(addr)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(lfd, (struct sockaddr *)&addr, &len), 0);

    PythonPeer peer(kClient, {std::to_string(ntohs(addr.sin_port))});
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    ASSERT_GE(fd, 0);

    YIOChannelSocket *sock = yio_channel_socket_new_fd(fd, &error_abort);
    ASSERT_TRUE(yio_channel_set_blocking(YIO_CHANNEL(sock), false, &error_abort));
    Echo e = {};
    e.wioc = yio_channel_websock_new_server(YIO_CHANNEL(sock));
    yio_channel_websock_handshake(e.wioc, handshake_done, &e, nullptr);
    while (!e.handshake_done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    ASSERT_FALSE(e.handshake_failed);

    guint tag = yio_channel_add_watch(YIO_CHANNEL(e.wioc),
                                      (GIOCondition)(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                      echo_ready, &e, nullptr);
    while (!e.finished) {
        g_main_context_iteration(nullptr, TRUE);
    }
    (void)tag;
    EXPECT_EQ(e.error,
              "unsupported opcode: 0x0001; only binary, close, ping, and pong websocket "
              "frames are supported");
    EXPECT_EQ(e.echoed, 1u + 125 + 126 + 65535 + 65536);
    EXPECT_EQ(peer.read_line(), "ok");

    yio_channel_close(YIO_CHANNEL(e.wioc), nullptr);
    object_unref(e.wioc);
    object_unref(sock);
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

TEST(ChannelWebsock, read_of_only_control_or_empty_frames_would_block)
{
    yom_test_init();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    YIOChannelSocket *sock = yio_channel_socket_new_fd(fds[1], &error_abort);
    ASSERT_TRUE(yio_channel_set_blocking(YIO_CHANNEL(sock), false, &error_abort));
    YIOChannelWebsock *wioc = yio_channel_websock_new_server(YIO_CHANNEL(sock));

    std::string wire = masked_frame(0x89, "p") + masked_frame(0x82, "");
    ASSERT_EQ(write(fds[0], wire.data(), wire.size()), (ssize_t)wire.size());
    char buf[16];
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_read(YIO_CHANNEL(wioc), buf, sizeof(buf), &err),
              YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(take_error(err), "(no error)");

    wire = masked_frame(0x82, "abc");
    ASSERT_EQ(write(fds[0], wire.data(), wire.size()), (ssize_t)wire.size());
    EXPECT_EQ(yio_channel_read(YIO_CHANNEL(wioc), buf, sizeof(buf), &err), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");

    /* The peer's end of file is 0, and writing afterwards is a broken pipe. */
    shutdown(fds[0], SHUT_WR);
    EXPECT_EQ(yio_channel_read(YIO_CHANNEL(wioc), buf, sizeof(buf), &err), 0);
    EXPECT_EQ(yio_channel_write(YIO_CHANNEL(wioc), "x", 1, &err), -1);
    EXPECT_EQ(take_error(err), "Broken pipe");

    /* The pong for the ping went out. */
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    char pong[8];
    ASSERT_EQ(read(fds[0], pong, sizeof(pong)), 3);
    EXPECT_EQ(std::string(pong, 3), std::string("\x8a\x01p", 3));

    object_unref(wioc);
    object_unref(sock);
    close(fds[0]);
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

    struct Handshake {
        int completions = 0;
        std::string error;
    };

    static void on_handshake(YIOTask *task, gpointer opaque)
    {
        Handshake *h = static_cast<Handshake *>(opaque);
        Error *err = nullptr;
        yio_task_propagate_error(task, &err);
        h->completions++;
        h->error = take_error(err);
    }

    void start_handshake() { yio_channel_websock_handshake(wioc_, on_handshake, &hs_, nullptr); }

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
    std::string client_recv(size_t n)
    {
        std::string got(n, '\0');
        size_t done = 0;
        while (done < n) {
            ssize_t r = read(client_, &got[done], n - done);
            if (r <= 0) {
                break;
            }
            done += r;
        }
        got.resize(done);
        return got;
    }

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
    Handshake hs_;
};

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

/* The close frame the server sends for status and reason. */
std::string server_close(uint16_t status, const std::string &reason)
{
    return std::string{(char)0x88, (char)(2 + reason.size()), (char)(status >> 8),
                       (char)status} +
           reason;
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
    PeerThread(int fd, Body body) : fd_(fd), thread_(body) {}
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
    EXPECT_EQ(sent.load(), TOTAL);
}

/* Payload of the server's binary frames, until n bytes came; less on time-out. */
std::string server_payload(int fd, size_t n)
{
    std::string payload;
    auto recv_exact = [fd](size_t len) {
        std::string got(len, '\0');
        size_t done = 0;
        while (done < len) {
            ssize_t r = read(fd, &got[done], len - done);
            if (r <= 0) {
                break;
            }
            done += r;
        }
        got.resize(done);
        return got;
    };
    while (payload.size() < n) {
        std::string header = recv_exact(2);
        if (header.size() < 2 || (uint8_t)header[0] != 0x82 || (header[1] & 0x80)) {
            break;
        }
        uint64_t len = header[1] & 0x7f;
        size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (extra) {
            std::string ext = recv_exact(extra);
            len = 0;
            for (char c : ext) {
                len = len << 8 | (uint8_t)c;
            }
        }
        std::string body = recv_exact(len);
        payload += body;
        if (body.size() < len) {
            break;
        }
    }
    return payload;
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

} // namespace
