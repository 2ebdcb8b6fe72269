/*
 * The socket channel: a channel over one host socket (TCP, UDP, Unix-domain
 * or vsock; stream or datagram; connected, listening or accepted). It
 * passes up to YIO_CHANNEL_SOCKET_MAX_FDS descriptors with a write on a
 * Unix-domain socket, can send without copying and later collect the
 * kernel's completion notices, and reports the peer's process id.
 *
 * A channel starts empty (fd -1) and becomes open by adopting a descriptor
 * once: one given by the caller, or one that connecting, listening or
 * opening a datagram socket made from a socket address; close and
 * finalization close it, and remove a listening socket's file. Used by one
 * reader and one writer at a time, like every channel; the zero-copy
 * counters belong to the writer.
 *
 * The asynchronous forms run the synchronous one in an "io-task-worker"
 * thread and complete on a GLib main context: until their callback has run
 * the channel belongs to the worker, and the caller must not touch it.
 */
#ifndef IO_CHANNEL_SOCKET_H
#define IO_CHANNEL_SOCKET_H

#include <stdint.h>
#include <sys/socket.h>

#include "io/channel.h"
#include "io/task.h"
#include "yapi/yapi-types-sockets.h"

#define TYPE_YIO_CHANNEL_SOCKET "yio-channel-socket"
#define YIO_CHANNEL_SOCKET(obj) OBJECT_CHECK(YIOChannelSocket, (obj), TYPE_YIO_CHANNEL_SOCKET)

/* The most descriptors one write may carry. */
#define YIO_CHANNEL_SOCKET_MAX_FDS 16

typedef struct YIOChannelSocket {
    YIOChannel parent;
    int fd;
    struct sockaddr_storage local_addr;
    socklen_t local_addr_len;
    /* All zero when the socket is not connected. */
    struct sockaddr_storage remote_addr;
    socklen_t remote_addr_len;
    /* Zero-copy writes sent, and how many of them the kernel has reported done. */
    int64_t zero_copy_queued;
    int64_t zero_copy_sent;
} YIOChannelSocket;

/* An empty channel (fd -1). */
YIOChannelSocket *yio_channel_socket_new(void);
/*
 * A channel adopting fd, or null with an error; the descriptor stays the
 * caller's when adopting fails.
 */
YIOChannelSocket *yio_channel_socket_new_fd(int fd, Error **errp);
/* Adopts fd into an empty channel: 0, or -1 with the channel still empty. */
int yio_channel_socket_set_fd(YIOChannelSocket *sioc, int fd, Error **errp);
/*
 * A new channel for the next connection pending on the listening channel
 * (fd -1), or for fd when it is an already accepted connection; null with
 * an error.
 */
YIOChannelSocket *yio_channel_socket_accept(YIOChannelSocket *ioc, int fd, Error **errp);
int yio_channel_socket_set_send_buffer(YIOChannelSocket *ioc, size_t size, Error **errp);

/* The addresses stored at adoption, as new schema addresses; null with an error. */
SocketAddress *yio_channel_socket_get_local_address(YIOChannelSocket *ioc, Error **errp);
SocketAddress *yio_channel_socket_get_remote_address(YIOChannelSocket *ioc, Error **errp);

/*
 * Connecting, listening (num is the backlog) and datagram sockets, each on
 * an empty channel: 0, or -1 with the channel still empty. The
 * asynchronous forms copy the addresses and report through callback on
 * context (null: the default main context), which learns the outcome with
 * yio_task_propagate_error.
 */
int yio_channel_socket_connect_sync(YIOChannelSocket *ioc, SocketAddress *addr, Error **errp);
void yio_channel_socket_connect_async(YIOChannelSocket *ioc, SocketAddress *addr,
                                      YIOTaskFunc callback, gpointer opaque,
                                      GDestroyNotify destroy, GMainContext *context);
int yio_channel_socket_listen_sync(YIOChannelSocket *ioc, SocketAddress *addr, int num,
                                   Error **errp);
void yio_channel_socket_listen_async(YIOChannelSocket *ioc, SocketAddress *addr, int num,
                                     YIOTaskFunc callback, gpointer opaque,
                                     GDestroyNotify destroy, GMainContext *context);
/* Bound to local_addr (null: any), connected to remote_addr. */
int yio_channel_socket_dgram_sync(YIOChannelSocket *ioc, SocketAddress *local_addr,
                                  SocketAddress *remote_addr, Error **errp);
void yio_channel_socket_dgram_async(YIOChannelSocket *ioc, SocketAddress *local_addr,
                                    SocketAddress *remote_addr, YIOTaskFunc callback,
                                    gpointer opaque, GDestroyNotify destroy,
                                    GMainContext *context);

#endif
