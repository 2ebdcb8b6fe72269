/*
 * The WebSocket server channel end to end: an echo server of the test's
 * own on 127.0.0.1 with a real client (python3-websockets) on the other
 * side, reads that decode only control frames, and the date of a reply.
 */
#include "io/channel-websock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "io/channel-socket.h"
#include "tests/support/channel-pair.h"
#include "tests/support/error.h"
#include "tests/support/python-peer.h"
#include "tests/support/test-clock.h"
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
    REQUIRE_PYTHON_MODULE("websockets", "python3-websockets");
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

/* A masked client frame for the in-process peer. */
std::string client_frame(uint8_t first, const std::string &payload)
{
    const uint8_t key[4] = {1, 2, 3, 4};
    std::string f = {(char)first, (char)(0x80 | payload.size()), 1, 2, 3, 4};
    for (size_t i = 0; i < payload.size(); i++) {
        f += (char)(payload[i] ^ key[i % 4]);
    }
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

    std::string wire = client_frame(0x89, "p") + client_frame(0x82, "");
    ASSERT_EQ(write(fds[0], wire.data(), wire.size()), (ssize_t)wire.size());
    char buf[16];
    Error *err = nullptr;
    EXPECT_EQ(yio_channel_read(YIO_CHANNEL(wioc), buf, sizeof(buf), &err),
              YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(take_error(err), "(no error)");

    wire = client_frame(0x82, "abc");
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

/* The reply's Date header is the time of day of the host clock. */
TEST(ChannelWebsock, reply_is_dated_by_the_host_clock)
{
    /* 14 March 2024, 12:00:05.250 UTC. */
    TestHostClock clock(1710417605250LL * 1000000);
    ChannelPair pair;
    Echo e = {};
    e.wioc = yio_channel_websock_new_server(pair.b());
    yio_channel_websock_handshake(e.wioc, handshake_done, &e, nullptr);

    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(yio_channel_write(pair.a(), request.data(), request.size(), &error_abort),
              (ssize_t)request.size());
    while (!e.handshake_done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    EXPECT_TRUE(e.handshake_failed);

    char buf[1024];
    ssize_t n = yio_channel_read(pair.a(), buf, sizeof(buf), &error_abort);
    ASSERT_GT(n, 0);
    std::string reply(buf, n);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nDate: Thu, 14 Mar 2024 12:00:05 GMT\r\n"), std::string::npos)
        << reply;
    object_unref(e.wioc);
}

} // namespace
