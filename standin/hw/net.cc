/*
 * Network back-ends of the stand-in; see net.h for the socket framing.
 * Input is gathered in one buffer per back-end and handed to the device a
 * whole frame at a time.
 */
#include "standin/hw/net.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "standin/board-messages.h"

// Carries length-prefixed frames between a device and a stream socket, and keeps the machine's
// list of back-ends, each with a unique id. Outgoing frames are written at once, a four-byte
// big-endian length first. Incoming bytes gather in the back-end's buffer: peek tops it up without
// waiting and shows the first whole frame, and drop removes that frame so the next peek reaches
// the one behind it. A descriptor of -1 makes sending and reading do nothing, which covers both
// loopbacks and lost peers.
#define NET_LENGTH_BYTES 4
#define NET_READ_CHUNK 65536

struct StandinNetdev {
    char *id;
    bool loopback;
    int fd;         /* -1 once the peer is gone, and for a loopback */
    GByteArray *in; /* bytes read and not yet taken */
};

static void standin_netdev_free(void *data)
{
    StandinNetdev *nd = (StandinNetdev *)data;
    if (nd->fd >= 0) {
        close(nd->fd);
    }
    g_byte_array_unref(nd->in);
    g_free(nd->id);
    g_free(nd);
}

static bool standin_netdev_id_free(StandinMachine *m, const char *id, Error **errp)
{
    if (standin_netdev_find(m, id)) {
        error_setg(errp, STANDIN_MSG_NETDEV_DUPLICATE, id);
        return false;
    }
    return true;
}

static StandinNetdev *standin_netdev_new(StandinMachine *m, const char *id)
{
    // The list is created on first use, so the loops over it must allow for a null pointer.
    if (!m->netdevs) {
        m->netdevs = g_ptr_array_new_with_free_func(standin_netdev_free);
    }
    StandinNetdev *nd = g_new0(StandinNetdev, 1);
    nd->id = g_strdup(id);
    // Zeroed memory would leave 0 here, a valid descriptor that the free function would close.
    nd->fd = -1;
    nd->in = g_byte_array_new();
    g_ptr_array_add(m->netdevs, nd);
    return nd;
}

// On success the back-end owns fd and closes it later; on failure fd stays open and remains the
// caller's.
bool standin_netdev_add_socket(StandinMachine *m, const char *id, int fd, Error **errp)
{
    int type = 0;
    socklen_t type_len = sizeof(type);
    // This also rejects closed descriptors and non-sockets, so fd cannot be -1 below and match a
    // loopback or a closed back-end.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) < 0 || type != SOCK_STREAM) {
        error_setg(errp, STANDIN_MSG_NETDEV_FD, id, fd);
        return false;
    }
    if (!standin_netdev_id_free(m, id, errp)) {
        return false;
    }
    /* Two back-ends on one descriptor would share its stream and close it twice. */
    for (guint i = 0; m->netdevs && i < m->netdevs->len; i++) {
        if (((StandinNetdev *)g_ptr_array_index(m->netdevs, i))->fd == fd) {
            error_setg(errp, STANDIN_MSG_NETDEV_FD_TAKEN, id, fd);
            return false;
        }
    }
    standin_netdev_new(m, id)->fd = fd;
    return true;
}

bool standin_netdev_add_loopback(StandinMachine *m, const char *id, Error **errp)
{
    if (!standin_netdev_id_free(m, id, errp)) {
        return false;
    }
    standin_netdev_new(m, id)->loopback = true;
    return true;
}

bool standin_netdev_is_loopback(const StandinNetdev *nd)
{
    return nd->loopback;
}

StandinNetdev *standin_netdev_find(StandinMachine *m, const char *id)
{
    for (guint i = 0; m->netdevs && i < m->netdevs->len; i++) {
        StandinNetdev *nd = (StandinNetdev *)g_ptr_array_index(m->netdevs, i);
        if (strcmp(nd->id, id) == 0) {
            return nd;
        }
    }
    return nullptr;
}

static void standin_netdev_close(StandinNetdev *nd)
{
    if (nd->fd >= 0) {
        close(nd->fd);
        nd->fd = -1;
    }
}

static bool standin_netdev_send_all(StandinNetdev *nd, const uint8_t *buf, size_t len)
{
    while (len > 0 && nd->fd >= 0) {
        // Without MSG_NOSIGNAL, a vanished peer would raise SIGPIPE, which by default ends the
        // process.
        ssize_t n = send(nd->fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            standin_netdev_close(nd);
            return false;
        }
        // A stream socket may accept only part of the data, so the loop goes on with the rest.
        buf += n;
        len -= n;
    }
    return len == 0;
}

void standin_netdev_send(StandinNetdev *nd, const uint8_t *frame, size_t len)
{
    uint8_t header[NET_LENGTH_BYTES] = {(uint8_t)(len >> 24), (uint8_t)(len >> 16),
                                        (uint8_t)(len >> 8), (uint8_t)len};
    if (standin_netdev_send_all(nd, header, sizeof(header))) {
        standin_netdev_send_all(nd, frame, len);
    }
}

static uint32_t standin_netdev_pending_length(const StandinNetdev *nd)
{
    const uint8_t *p = nd->in->data;
    // Big-endian: bytes 0, 0, 1, 44 give 300. The caller must have checked that four bytes are
    // present.
    return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

/* Reads what the peer has sent so far, without waiting for more. */
static void standin_netdev_fill(StandinNetdev *nd)
{
    uint8_t chunk[NET_READ_CHUNK];
    // The limit is tested before each read, so the buffer can pass it by almost one chunk.
    while (nd->fd >= 0 && nd->in->len < NET_LENGTH_BYTES + STANDIN_NET_MAX_FRAME) {
        ssize_t n = recv(nd->fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            // Bytes already buffered are kept, so whole frames received before the close can still
            // be taken.
            standin_netdev_close(nd);
            return;
        }
        g_byte_array_append(nd->in, chunk, n);
    }
}

// The returned pointer lies inside the buffer and may go stale at the next peek or drop. On null,
// len is left unset.
const uint8_t *standin_netdev_peek(StandinNetdev *nd, size_t *len)
{
    if (nd->in->len < NET_LENGTH_BYTES + STANDIN_NET_MAX_FRAME) {
        standin_netdev_fill(nd);
    }
    if (nd->in->len < NET_LENGTH_BYTES) {
        return nullptr;
    }
    uint32_t frame_len = standin_netdev_pending_length(nd);
    if (frame_len > STANDIN_NET_MAX_FRAME) {
        /* The stream has lost its framing: nothing after this can be trusted. */
        standin_netdev_close(nd);
        g_byte_array_set_size(nd->in, 0);
        return nullptr;
    }
    // With 10 bytes buffered and a length of 8, only 6 payload bytes are there, so the frame must
    // wait.
    if (nd->in->len - NET_LENGTH_BYTES < frame_len) {
        return nullptr;
    }
    *len = frame_len;
    return nd->in->data + NET_LENGTH_BYTES;
}

void standin_netdev_drop(StandinNetdev *nd)
{
    size_t len;
    // This peek may read more input, but that is appended at the end, so the first frame stays the
    // same.
    if (standin_netdev_peek(nd, &len)) {
        g_byte_array_remove_range(nd->in, 0, NET_LENGTH_BYTES + len);
    }
}
