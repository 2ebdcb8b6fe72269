/*
 * What the NBD client fuzz targets share: a blocking socket channel whose
 * peer, a thread, writes the input as the server's bytes, then ends its
 * sending side, and reads and drops whatever the client writes until the
 * client closes. Both directions are served from one poll loop, so a
 * client that writes much while the peer still writes cannot deadlock it.
 *
 *     NbdFuzzPeer peer(data, size);
 *     nbd_receive_negotiate(peer.channel(), ...);
 *     // the destructor closes the client's end and joins the peer
 */
#ifndef FUZZ_NBD_FUZZ_H
#define FUZZ_NBD_FUZZ_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "io/channel-socket.h"
#include "util/module.h"
#include "yom/object.h"

/*
 * The peer's work on fd (non-blocking, the client's end elsewhere): writes
 * data, then ends the sending side, and drops what the client writes until
 * it closes; fd is closed at the end.
 */
inline void nbd_fuzz_serve(int fd, const uint8_t *data, size_t size)
{
    bool sending = true;
    for (;;) {
        if (sending && size == 0) {
            shutdown(fd, SHUT_WR);
            sending = false;
        }
        struct pollfd pfd = {
            .fd = fd, .events = (short)(POLLIN | (sending ? POLLOUT : 0)), .revents = 0};
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) {
            abort();
        }
        if (pfd.revents & POLLOUT) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= n;
            } else if (n < 0 && errno != EAGAIN) {
                sending = false; /* the client has gone */
            }
        }
        if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
            char sink[65536];
            ssize_t n = recv(fd, sink, sizeof(sink), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                break;
            }
        }
    }
    close(fd);
}

class NbdFuzzPeer {
public:
    NbdFuzzPeer(const uint8_t *data, size_t size)
    {
        static bool types_registered;
        if (!types_registered) {
            module_call_init(MODULE_INIT_OBJECT_TYPE);
            types_registered = true;
        }
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) {
            abort();
        }
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        sioc_ = yio_channel_socket_new_fd(fds[0], &error_abort);
        thread_ = std::thread([data, size, fd = fds[1]] { nbd_fuzz_serve(fd, data, size); });
    }

    ~NbdFuzzPeer()
    {
        yio_channel_close(channel(), nullptr);
        thread_.join();
        object_unref(OBJECT(sioc_));
    }

    NbdFuzzPeer(const NbdFuzzPeer &) = delete;
    NbdFuzzPeer &operator=(const NbdFuzzPeer &) = delete;

    YIOChannel *channel() const { return YIO_CHANNEL(sioc_); }

private:
    YIOChannelSocket *sioc_;
    std::thread thread_;
};

#endif
