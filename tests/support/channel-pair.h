/*
 * Two socket channels connected to each other over a Unix-domain socket
 * pair (socket-pair.h), both non-blocking, for tests of anything that runs over a channel:
 * what one end writes the other reads. Both ends are unreferenced when the
 * pair goes out of scope.
 *
 *     ChannelPair pair;
 *     yio_channel_write(pair.a(), "x", 1, &error_abort);
 *     yio_channel_read(pair.b(), buf, 1, &error_abort);
 *
 * A test that wraps one end in another channel takes its own reference on
 * it (the wrapper does) and leaves the pair's reference to the pair.
 *
 * TcpChannelPair is the same over a loopback TCP connection, both ends
 * left blocking, for what only TCP has (cork, delay, zero copy):
 *
 *     TcpChannelPair tcp;
 *     yio_channel_set_cork(&tcp.client()->parent, true);
 *     EXPECT_EQ(socket_option(tcp.client(), IPPROTO_TCP, TCP_CORK), 1);
 */
#ifndef TESTS_SUPPORT_CHANNEL_PAIR_H
#define TESTS_SUPPORT_CHANNEL_PAIR_H

#include <arpa/inet.h>
#include <errno.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "io/channel-socket.h"
#include "tests/support/socket-pair.h"
#include "tests/support/yom.h"
#include "util/error.h"

class ChannelPair {
public:
    ChannelPair()
    {
        yom_test_init();
        UnixSocketPair sockets;
        if (sockets.fd[0] < 0) {
            return;
        }
        a_ = yio_channel_socket_new_fd(sockets.release(0), &error_abort);
        b_ = yio_channel_socket_new_fd(sockets.release(1), &error_abort);
        yio_channel_set_blocking(a(), false, &error_abort);
        yio_channel_set_blocking(b(), false, &error_abort);
    }

    ~ChannelPair()
    {
        if (a_) {
            object_unref(a_);
            object_unref(b_);
        }
    }

    ChannelPair(const ChannelPair &) = delete;
    ChannelPair &operator=(const ChannelPair &) = delete;

    YIOChannelSocket *socket_a() const { return a_; }
    YIOChannelSocket *socket_b() const { return b_; }
    YIOChannel *a() const { return &a_->parent; }
    YIOChannel *b() const { return &b_->parent; }

private:
    YIOChannelSocket *a_ = nullptr;
    YIOChannelSocket *b_ = nullptr;
};

class TcpChannelPair {
public:
    TcpChannelPair()
    {
        yom_test_init();
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listener < 0 || client < 0 ||
            bind(listener, (struct sockaddr *)&addr, sizeof(addr)) < 0 ||
            listen(listener, 1) < 0 ||
            getsockname(listener, (struct sockaddr *)&addr, &len) < 0 ||
            connect(client, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
            g_error("cannot connect over loopback TCP: %s", g_strerror(errno));
        }
        YIOChannelSocket *lioc = yio_channel_socket_new_fd(listener, &error_abort);
        server_ = yio_channel_socket_accept(lioc, -1, &error_abort);
        object_unref(lioc);
        client_ = yio_channel_socket_new_fd(client, &error_abort);
    }

    ~TcpChannelPair()
    {
        object_unref(client_);
        object_unref(server_);
    }

    TcpChannelPair(const TcpChannelPair &) = delete;
    TcpChannelPair &operator=(const TcpChannelPair &) = delete;

    YIOChannelSocket *client() const { return client_; }
    YIOChannelSocket *server() const { return server_; }

private:
    YIOChannelSocket *client_ = nullptr;
    YIOChannelSocket *server_ = nullptr;
};

/* An integer option of a channel's socket, or -1 when it cannot be read. */
inline int socket_option(const YIOChannelSocket *sioc, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof(value);
    return getsockopt(sioc->fd, level, name, &value, &len) == 0 ? value : -1;
}

#endif
