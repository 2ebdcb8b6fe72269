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
 */
#ifndef TESTS_SUPPORT_CHANNEL_PAIR_H
#define TESTS_SUPPORT_CHANNEL_PAIR_H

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

#endif
