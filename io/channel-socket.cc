/*
 * The socket channel kind. Transfers go through sendmsg/recvmsg so that
 * descriptors can travel as SCM_RIGHTS control messages; EAGAIN becomes
 * YIO_CHANNEL_ERR_BLOCK and EINTR is retried here, so callers never see
 * either.
 *
 * Descriptors received are close-on-exec from the moment they exist
 * (MSG_CMSG_CLOEXEC) and are switched to blocking mode unless the caller
 * asks to keep their mode; whenever a read fails after descriptors arrived,
 * they are closed rather than handed back half-done.
 *
 * Sends use MSG_NOSIGNAL: a peer that went away must fail the write with
 * EPIPE, not kill the process with SIGPIPE.
 *
 * A listening channel removes its Unix socket file when it is closed or
 * finalized; that removal never changes the close's own result.
 */
#include "io/channel-socket.h"

#include <errno.h>
#include <limits.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <unistd.h>

#include "io/channel-messages.h"
#include "io/task-internal.h"
#include "io/trace.h"
#include "util/error-report.h"
#include "util/module.h"
#include "util/osdep.h"
#include "util/oslib-posix.h"
#include "io/yova-sockets.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-visit-sockets.h"

/* Every descriptor a write may carry fits the one message the helper sends. */
static_assert(YIO_CHANNEL_SOCKET_MAX_FDS <= YOVA_SCM_MAX_FDS);
/* Room for the extended error record of one zero-copy notice. */
#define YIO_SOCKET_ERRQUEUE_CONTROL_SIZE CMSG_SPACE(sizeof(struct sock_extended_err))

/* ---- Creation and adoption ---- */

YIOChannelSocket *yio_channel_socket_new(void)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(object_new(TYPE_YIO_CHANNEL_SOCKET));

    trace_yio_channel_socket_new(sioc);
    return sioc;
}

// Stores fd first, then asks the kernel for both addresses, so that later address queries need no
// system call. Each failure after the store puts fd back to -1: the finalizer closes whatever fd
// holds, so a leftover value would close a descriptor that still belongs to the caller.
int yio_channel_socket_set_fd(YIOChannelSocket *sioc, int fd, Error **errp)
{
    if (sioc->fd != -1) {
        error_setg(errp, YIO_MSG_SOCKET_ALREADY_OPEN);
        return -1;
    }

    sioc->fd = fd;
    sioc->remote_addr_len = sizeof(sioc->remote_addr);
    sioc->local_addr_len = sizeof(sioc->local_addr);

    if (getpeername(fd, (struct sockaddr *)&sioc->remote_addr, &sioc->remote_addr_len) < 0) {
        // ENOTCONN is normal for a listening socket or an unconnected datagram socket, so only
        // other errors refuse the descriptor.
        if (errno != ENOTCONN) {
            error_setg_errno(errp, errno, YIO_MSG_SOCKET_REMOTE_ADDRESS);
            sioc->fd = -1;
            return -1;
        }
        memset(&sioc->remote_addr, 0, sizeof(sioc->remote_addr));
        sioc->remote_addr_len = sizeof(sioc->remote_addr);
    }
    if (getsockname(fd, (struct sockaddr *)&sioc->local_addr, &sioc->local_addr_len) < 0) {
        error_setg_errno(errp, errno, YIO_MSG_SOCKET_LOCAL_ADDRESS);
        sioc->fd = -1;
        return -1;
    }
    // Only Unix-domain sockets can carry SCM_RIGHTS, so the feature follows the address family,
    // whichever way the socket was made.
    if (sioc->local_addr.ss_family == AF_UNIX) {
        yio_channel_set_feature(&sioc->parent, YIO_FEATURE_DESCRIPTORS);
    }
    return 0;
}

YIOChannelSocket *yio_channel_socket_new_fd(int fd, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(object_new(TYPE_YIO_CHANNEL_SOCKET));

    if (yio_channel_socket_set_fd(sioc, fd, errp) < 0) {
        object_unref(sioc);
        return NULL;
    }
    trace_yio_channel_socket_new_fd(sioc, fd);
    return sioc;
}

// Fills the new channel directly instead of through set_fd, because accept already delivers the
// peer's address along with the descriptor. From the moment cioc->fd is set the new channel owns
// the descriptor, so the failure path after it only has to drop the object, and the finalizer
// closes it.
YIOChannelSocket *yio_channel_socket_accept(YIOChannelSocket *ioc, int fd, Error **errp)
{
    YIOChannelSocket *cioc = yio_channel_socket_new();

    cioc->remote_addr_len = sizeof(cioc->remote_addr);
    cioc->local_addr_len = sizeof(cioc->local_addr);

    // Repeats only for an accept cut short by a signal. A descriptor passed in by the caller is
    // taken as it is, and a value of 0 or more ends the loop on the first pass.
    do {
        trace_yio_channel_socket_accept(ioc);
        if (fd == -1) {
            cioc->fd = yova_accept(ioc->fd, (struct sockaddr *)&cioc->remote_addr,
                                   &cioc->remote_addr_len);
        } else {
            cioc->fd = fd;
        }
    } while (cioc->fd < 0 && errno == EINTR);

    if (cioc->fd < 0) {
        error_setg_errno(errp, errno, YIO_MSG_SOCKET_ACCEPT);
        trace_yio_channel_socket_accept_fail(ioc);
        object_unref(cioc);
        return NULL;
    }
    if (getsockname(cioc->fd, (struct sockaddr *)&cioc->local_addr, &cioc->local_addr_len) <
        0) {
        error_setg_errno(errp, errno, YIO_MSG_SOCKET_LOCAL_ADDRESS);
        object_unref(cioc);
        return NULL;
    }
    if (cioc->local_addr.ss_family == AF_UNIX) {
        yio_channel_set_feature(&cioc->parent, YIO_FEATURE_DESCRIPTORS);
    }
    yio_channel_set_feature(&cioc->parent, YIO_FEATURE_PEEK_READ);
    trace_yio_channel_socket_accept_complete(ioc, cioc, cioc->fd);
    return cioc;
}

/*
 * The kernel reads an int for this option: a wider value would be cut to
 * its low bytes (on a big-endian host, to its high ones), so a size beyond
 * an int is refused rather than set to something else.
 */
int yio_channel_socket_set_send_buffer(YIOChannelSocket *ioc, size_t size, Error **errp)
{
    // No system call has failed at this point, so the error number is given by hand. For example,
    // with a 64-bit size_t, 4294971392 (4294967296 + 4096) would otherwise reach a little-endian
    // kernel as 4096.
    if (size > INT_MAX) {
        error_setg_errno(errp, EINVAL, YIO_MSG_SOCKET_SNDBUF);
        return -1;
    }
    int value = (int)size;

    if (setsockopt(ioc->fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof(value)) < 0) {
        error_setg_errno(errp, errno, YIO_MSG_SOCKET_SNDBUF);
        return -1;
    }
    return 0;
}

SocketAddress *yio_channel_socket_get_local_address(YIOChannelSocket *ioc, Error **errp)
{
    return socket_sockaddr_to_address(&ioc->local_addr, ioc->local_addr_len, errp);
}

SocketAddress *yio_channel_socket_get_remote_address(YIOChannelSocket *ioc, Error **errp)
{
    return socket_sockaddr_to_address(&ioc->remote_addr, ioc->remote_addr_len, errp);
}

/* ---- Connecting, listening, datagrams ---- */

/* Adopts a socket just made for the channel, which closes it when adopting fails. */
static int yio_channel_socket_adopt_new(YIOChannelSocket *ioc, int fd, Error **errp)
{
    // set_fd leaves the descriptor with its caller on failure, and here that caller is this
    // helper. If the channel was already open, the new socket is closed and the channel keeps the
    // old one.
    if (yio_channel_socket_set_fd(ioc, fd, errp) < 0) {
        close(fd);
        return -1;
    }
    return 0;
}

// Connects first and adopts second, so a failed connection leaves the channel untouched. The
// features are added only after adoption has succeeded; otherwise an empty channel would announce
// abilities it has no socket for.
int yio_channel_socket_connect_sync(YIOChannelSocket *ioc, SocketAddress *addr, Error **errp)
{
    trace_yio_channel_socket_connect_sync(ioc, addr);
    int fd = socket_connect(addr, errp);
    if (fd < 0) {
        trace_yio_channel_socket_connect_fail(ioc);
        return -1;
    }
    trace_yio_channel_socket_connect_complete(ioc, fd);
    if (yio_channel_socket_adopt_new(ioc, fd, errp) < 0) {
        return -1;
    }

    /* Only sockets whose kernel side can send from user pages take it; the rest copy. */
    int one = 1;
    // The option must be on before MSG_ZEROCOPY has an effect in writev, and its result is the
    // test for support. A refusal is no error: the feature is simply not set and the connection
    // still succeeds.
    if (setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)) == 0) {
        yio_channel_set_feature(&ioc->parent, YIO_FEATURE_ZERO_COPY_WRITE);
    }
    yio_channel_set_feature(&ioc->parent, YIO_FEATURE_PEEK_READ);
    return 0;
}

int yio_channel_socket_listen_sync(YIOChannelSocket *ioc, SocketAddress *addr, int num,
                                   Error **errp)
{
    trace_yio_channel_socket_listen_sync(ioc, addr, num);
    int fd = socket_listen(addr, num, errp);
    if (fd < 0) {
        trace_yio_channel_socket_listen_fail(ioc);
        return -1;
    }
    trace_yio_channel_socket_listen_complete(ioc, fd);
    if (yio_channel_socket_adopt_new(ioc, fd, errp) < 0) {
        return -1;
    }
    // This feature is what makes close and the finalizer call socket_listen_cleanup, so it is set
    // only once the channel really owns a listening socket.
    yio_channel_set_feature(&ioc->parent, YIO_FEATURE_LISTENING);
    return 0;
}

int yio_channel_socket_dgram_sync(YIOChannelSocket *ioc, SocketAddress *local_addr,
                                  SocketAddress *remote_addr, Error **errp)
{
    trace_yio_channel_socket_dgram_sync(ioc, local_addr, remote_addr);
    // The helper takes the remote address first, the opposite of this function's own order; both
    // have the same type, so the compiler would not notice a swap.
    int fd = socket_dgram(remote_addr, local_addr, errp);
    if (fd < 0) {
        trace_yio_channel_socket_dgram_fail(ioc);
        return -1;
    }
    trace_yio_channel_socket_dgram_complete(ioc, fd);
    return yio_channel_socket_adopt_new(ioc, fd, errp);
}

/*
 * What an asynchronous operation's worker needs: private copies of the
 * addresses, released with the record after the callback.
 */
typedef struct YIOChannelSocketAsync {
    SocketAddress *addr;
    SocketAddress *local_addr;
    int num;
} YIOChannelSocketAsync;

// Copies are needed because the worker may still be running after the starting call has returned,
// when the caller may already have freed its addresses.
static YIOChannelSocketAsync *yio_channel_socket_async_new(SocketAddress *addr,
                                                           SocketAddress *local_addr, int num)
{
    YIOChannelSocketAsync *data = g_new0(YIOChannelSocketAsync, 1);

    data->addr = yapi_clone_value(addr, visit_type_SocketAddress);
    data->local_addr = yapi_clone_value(local_addr, visit_type_SocketAddress);
    data->num = num;
    return data;
}

static void yio_channel_socket_async_free(gpointer opaque)
{
    YIOChannelSocketAsync *data = static_cast<YIOChannelSocketAsync *>(opaque);

    yapi_free_SocketAddress(data->addr);
    yapi_free_SocketAddress(data->local_addr);
    g_free(data);
}

/* Runs one synchronous form on the task's channel; its failure becomes the task's. */
template <typename Op>
static void yio_channel_socket_async_run(YIOTask *task, Op op)
{
    YIOChannelSocket *ioc = YIO_CHANNEL_SOCKET(yio_task_get_source(task));
    Error *err = NULL;

    if (op(ioc, &err) < 0) {
        yio_task_set_error(task, err);
    }
}

static void yio_channel_socket_connect_worker(YIOTask *task, gpointer opaque)
{
    YIOChannelSocketAsync *data = static_cast<YIOChannelSocketAsync *>(opaque);
    yio_channel_socket_async_run(task, [data](YIOChannelSocket *ioc, Error **errp) {
        return yio_channel_socket_connect_sync(ioc, data->addr, errp);
    });
}

static void yio_channel_socket_listen_worker(YIOTask *task, gpointer opaque)
{
    YIOChannelSocketAsync *data = static_cast<YIOChannelSocketAsync *>(opaque);
    yio_channel_socket_async_run(task, [data](YIOChannelSocket *ioc, Error **errp) {
        return yio_channel_socket_listen_sync(ioc, data->addr, data->num, errp);
    });
}

static void yio_channel_socket_dgram_worker(YIOTask *task, gpointer opaque)
{
    YIOChannelSocketAsync *data = static_cast<YIOChannelSocketAsync *>(opaque);
    yio_channel_socket_async_run(task, [data](YIOChannelSocket *ioc, Error **errp) {
        return yio_channel_socket_dgram_sync(ioc, data->local_addr, data->addr, errp);
    });
}

// The addresses are copied before the thread starts, and the record goes to the task together with
// its free function, so nothing here releases it. The listen and datagram forms follow the same
// sequence; keep the three alike when one changes.
void yio_channel_socket_connect_async(YIOChannelSocket *ioc, SocketAddress *addr,
                                      YIOTaskFunc callback, gpointer opaque,
                                      GDestroyNotify destroy, GMainContext *context)
{
    YIOTask *task = yio_task_new(OBJECT(ioc), callback, opaque, destroy);
    YIOChannelSocketAsync *data = yio_channel_socket_async_new(addr, NULL, 0);

    trace_yio_channel_socket_connect_async(ioc, addr);
    yio_task_forgo_wait(task);
    yio_task_run_in_thread(task, yio_channel_socket_connect_worker, data,
                           yio_channel_socket_async_free, context);
}

void yio_channel_socket_listen_async(YIOChannelSocket *ioc, SocketAddress *addr, int num,
                                     YIOTaskFunc callback, gpointer opaque,
                                     GDestroyNotify destroy, GMainContext *context)
{
    YIOTask *task = yio_task_new(OBJECT(ioc), callback, opaque, destroy);
    YIOChannelSocketAsync *data = yio_channel_socket_async_new(addr, NULL, num);

    trace_yio_channel_socket_listen_async(ioc, addr, num);
    yio_task_forgo_wait(task);
    yio_task_run_in_thread(task, yio_channel_socket_listen_worker, data,
                           yio_channel_socket_async_free, context);
}

void yio_channel_socket_dgram_async(YIOChannelSocket *ioc, SocketAddress *local_addr,
                                    SocketAddress *remote_addr, YIOTaskFunc callback,
                                    gpointer opaque, GDestroyNotify destroy,
                                    GMainContext *context)
{
    YIOTask *task = yio_task_new(OBJECT(ioc), callback, opaque, destroy);
    // The record's first address is the remote one, so the arguments are swapped against this
    // function's own order; the worker swaps them back.
    YIOChannelSocketAsync *data = yio_channel_socket_async_new(remote_addr, local_addr, 0);

    trace_yio_channel_socket_dgram_async(ioc, local_addr, remote_addr);
    yio_task_forgo_wait(task);
    yio_task_run_in_thread(task, yio_channel_socket_dgram_worker, data,
                           yio_channel_socket_async_free, context);
}

/* ---- Reading ---- */

/*
 * Switches received descriptors to blocking mode; on failure every one of
 * them is closed and the outputs are empty.
 */
static int yio_channel_socket_fds_blocking(int **fds, size_t *nfds, Error **errp)
{
    // Entries below 0 are skipped here and while closing. If the second of three descriptors
    // cannot be switched, all three are closed, including the first, which had already succeeded,
    // so the caller gets either the full set or nothing.
    for (size_t i = 0; i < *nfds; i++) {
        if ((*fds)[i] >= 0 && !yova_set_blocking((*fds)[i], true, errp)) {
            for (size_t j = 0; j < *nfds; j++) {
                if ((*fds)[j] >= 0) {
                    close((*fds)[j]);
                }
            }
            g_free(*fds);
            *fds = NULL;
            *nfds = 0;
            return -1;
        }
    }
    return 0;
}

static ssize_t yio_channel_socket_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        int **fds, size_t *nfds, int flags, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    bool want_fds = fds && nfds;
    int sflags = flags & YIO_READ_PEEK ? MSG_PEEK : 0;

    ssize_t ret = yova_recvmsg_fds(sioc->fd, iov, niov, want_fds ? fds : NULL, nfds, sflags);
    if (ret < 0) {
        // Blocking is not an error: errp stays untouched, so the caller can wait until the socket
        // is readable and call again.
        if (errno == EAGAIN) {
            return YIO_CHANNEL_ERR_BLOCK;
        }
        error_setg_errno(errp, errno, YIO_MSG_SOCKET_READ);
        return -1;
    }

    // The switch relies on the receive helper having stored the count on success. A failure here
    // turns the whole read into -1 although the receive itself succeeded.
    if (want_fds && !(flags & YIO_READ_KEEP_FD_MODE) &&
        yio_channel_socket_fds_blocking(fds, nfds, errp) < 0) {
        return -1;
    }
    return ret;
}

/* ---- Writing ---- */

static ssize_t yio_channel_socket_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         int *fds, size_t nfds, int flags, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    int sflags = MSG_NOSIGNAL;

    // Checked before anything is sent, so a refused write has put neither bytes nor descriptors on
    // the wire: 16 pass, 17 fail with EINVAL.
    if (nfds > YIO_CHANNEL_SOCKET_MAX_FDS) {
        error_setg_errno(errp, EINVAL, YIO_MSG_SOCKET_TOO_MANY_FDS, YIO_CHANNEL_SOCKET_MAX_FDS,
                         nfds);
        return -1;
    }
    // With this flag the kernel may send straight from the caller's pages after the call has
    // returned, so the buffers must stay unchanged until flush has accounted for the write.
    if (flags & YIO_WRITE_ZERO_COPY) {
        sflags |= MSG_ZEROCOPY;
    }

    ssize_t ret = yova_sendmsg_fds(sioc->fd, iov, niov, fds, nfds, sflags);
    if (ret < 0) {
        if (errno == EAGAIN) {
            return YIO_CHANNEL_ERR_BLOCK;
        }
        // For a zero-copy send ENOBUFS means that a limit on pinned or notification memory was
        // hit, so it gets a message of its own instead of the general write error.
        if (errno == ENOBUFS && (flags & YIO_WRITE_ZERO_COPY)) {
            error_setg_errno(errp, errno, YIO_MSG_SOCKET_ZERO_COPY_MEMORY);
            return -1;
        }
        error_setg_errno(errp, errno, YIO_MSG_SOCKET_WRITE);
        return -1;
    }

    // Counts calls, not bytes, because the kernel numbers its notices per send call. Failed and
    // blocked sends returned earlier and are not counted; counting one would make flush wait for a
    // notice that never comes.
    if (flags & YIO_WRITE_ZERO_COPY) {
        sioc->zero_copy_queued++;
    }
    return ret;
}

/*
 * Reads the kernel's completion notices until every zero-copy write sent so
 * far is accounted for: 0 when at least one of them really avoided the
 * copy, 1 when the kernel copied every one, -1 on error.
 */
static int yio_channel_socket_flush(YIOChannel *ioc, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    char control[YIO_SOCKET_ERRQUEUE_CONTROL_SIZE];
    struct msghdr msg = {};
    // Starts at "all copied" and drops to 0 at the first notice that reports a real zero-copy
    // send; nothing raises it again, so one such write among many is enough.
    int ret = 1;

    // With nothing outstanding the answer is 0, not 1, and the socket is not touched.
    if (sioc->zero_copy_queued == sioc->zero_copy_sent) {
        return 0;
    }

    memset(control, 0, sizeof(control));
    msg.msg_control = control;
    while (sioc->zero_copy_sent < sioc->zero_copy_queued) {
        /* The kernel shrinks the length to what it used. */
        msg.msg_controllen = sizeof(control);
        // MSG_ERRQUEUE reads the socket's error queue, where the notices arrive, and takes no
        // normal input. It returns EAGAIN on an empty queue even on a blocking socket, hence the
        // explicit wait below.
        if (recvmsg(sioc->fd, &msg, MSG_ERRQUEUE) < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                /* A pending notice shows as an error condition. */
                yio_channel_wait(ioc, G_IO_ERR);
                continue;
            }
            error_setg_errno(errp, errno, YIO_MSG_SOCKET_ERRQUEUE);
            return -1;
        }

        struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        if (!cm || (cm->cmsg_level != SOL_IP && cm->cmsg_level != SOL_IPV6 &&
                    cm->cmsg_type != IP_RECVERR && cm->cmsg_type != IPV6_RECVERR)) {
            error_setg_errno(errp, EPROTOTYPE, YIO_MSG_SOCKET_WRONG_CMSG);
            return -1;
        }

        // Copied out because the control buffer is a plain char array with no promise of alignment
        // for the structure.
        struct sock_extended_err serr;
        memcpy(&serr, CMSG_DATA(cm), sizeof(serr));
        if (serr.ee_errno != 0) {
            error_setg_errno(errp, serr.ee_errno, YIO_MSG_SOCKET_ERROR);
            return -1;
        }
        // The same queue also carries errors from other origins, such as ICMP, which must not be
        // counted as completed writes.
        if (serr.ee_origin != SO_EE_ORIGIN_ZEROCOPY) {
            error_setg_errno(errp, serr.ee_origin, YIO_MSG_SOCKET_NOT_ZERO_COPY);
            return -1;
        }
        /* The notice covers the writes numbered ee_info to ee_data. */
        if (serr.ee_data < serr.ee_info) {
            error_setg_errno(errp, serr.ee_origin, YIO_MSG_SOCKET_BOUNDS);
            return -1;
        }
        // Both ends of the range are included, hence the + 1. With 5 writes queued and 2 accounted
        // for, a notice from 2 to 4 adds 4 - 2 + 1 = 3, which brings the count to 5 and ends the
        // loop.
        sioc->zero_copy_sent += serr.ee_data - serr.ee_info + 1;
        if (serr.ee_code != SO_EE_CODE_ZEROCOPY_COPIED) {
            ret = 0;
        }
    }
    return ret;
}

/* ---- Other operations ---- */

static int yio_channel_socket_set_blocking(YIOChannel *ioc, bool enabled, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    return yova_set_blocking(sioc->fd, enabled, errp) ? 0 : -1;
}

static void yio_channel_socket_set_delay(YIOChannel *ioc, bool enabled)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    // The option is the opposite of the argument: allowing delay means TCP_NODELAY 0, which lets
    // the kernel gather small segments. The result is ignored, as this operation has no way to
    // report it; a socket that is not TCP just refuses the option.
    int v = enabled ? 0 : 1;

    setsockopt(sioc->fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

static void yio_channel_socket_set_cork(YIOChannel *ioc, bool enabled)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    int v = enabled ? 1 : 0;

    setsockopt(sioc->fd, IPPROTO_TCP, TCP_CORK, &v, sizeof(v));
}

static int yio_channel_socket_close(YIOChannel *ioc, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);

    // A second close, or one on a channel that was never opened, succeeds without doing anything.
    if (sioc->fd == -1) {
        return 0;
    }
    if (yio_channel_has_feature(ioc, YIO_FEATURE_LISTENING)) {
        // Must come before close, since the helper works from the descriptor.
        socket_listen_cleanup(sioc->fd, errp);
    }
    int rc = close(sioc->fd);
    // Saved at once, before another call can overwrite errno. The descriptor is forgotten even
    // when close fails: on Linux it is released anyway, and a second close could hit an unrelated
    // file that has been given the same number.
    int err = errno;
    sioc->fd = -1;
    if (rc < 0) {
        Error *local_err = NULL;
        error_setg_errno(&local_err, err, YIO_MSG_SOCKET_CLOSE);
        error_propagate(errp, local_err);
        return -1;
    }
    return 0;
}

static int yio_channel_socket_shutdown(YIOChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    int sockhow;

    switch (how) {
    case YIO_CHANNEL_SHUTDOWN_READ:
        sockhow = SHUT_RD;
        break;
    case YIO_CHANNEL_SHUTDOWN_WRITE:
        sockhow = SHUT_WR;
        break;
    default:
        sockhow = SHUT_RDWR;
        break;
    }
    if (shutdown(sioc->fd, sockhow) < 0) {
        error_setg_errno(errp, errno, YIO_MSG_SOCKET_SHUTDOWN);
        return -1;
    }
    return 0;
}

static GSource *yio_channel_socket_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    return yio_channel_create_socket_watch(ioc, sioc->fd, condition);
}

static void yio_channel_socket_set_aio_fd_handler(YIOChannel *ioc, AioContext *read_ctx,
                                                  IOHandler *io_read, AioContext *write_ctx,
                                                  IOHandler *io_write, void *opaque)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    // One socket serves both directions, so the same descriptor is given for the read and the
    // write handler; the two may belong to different contexts.
    yio_channel_util_set_aio_fd_handler(sioc->fd, read_ctx, io_read, sioc->fd, write_ctx,
                                        io_write, opaque);
}

static int yio_channel_socket_get_peerpid(YIOChannel *ioc, pid_t *pid, Error **errp)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(ioc);
    struct ucred cred = {};
    socklen_t len = sizeof(cred);

    // For a Unix-domain socket the credentials are those recorded when the connection was made, so
    // the process may have exited since. On failure pid is set to -1 and not left as it was.
    if (getsockopt(sioc->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        *pid = -1;
        error_setg_errno(errp, errno, YIO_MSG_SOCKET_PEERCRED);
        return -1;
    }
    *pid = cred.pid;
    return 0;
}

/* ---- The type ---- */

static void yio_channel_socket_init(Object *obj)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(obj);

    // 0 is a valid descriptor, so the empty state needs an explicit -1; with 0 here set_fd would
    // refuse the channel and the finalizer would close descriptor 0.
    sioc->fd = -1;
    yio_channel_set_feature(&sioc->parent, YIO_FEATURE_SHUTDOWN);
}

// The last resort for a channel dropped without close; after a close fd is -1 and nothing happens.
// Nobody can receive an error here, so a failed removal of the socket file is reported and the
// result of close is ignored.
static void yio_channel_socket_finalize(Object *obj)
{
    YIOChannelSocket *sioc = YIO_CHANNEL_SOCKET(obj);

    if (sioc->fd != -1) {
        if (yio_channel_has_feature(&sioc->parent, YIO_FEATURE_LISTENING)) {
            Error *err = NULL;
            socket_listen_cleanup(sioc->fd, &err);
            if (err) {
                error_report_err(err);
            }
        }
        close(sioc->fd);
        sioc->fd = -1;
    }
}

static const YIOChannelOps yio_channel_socket_ops = {
    .writev = yio_channel_socket_writev,
    .readv = yio_channel_socket_readv,
    .close = yio_channel_socket_close,
    .create_watch = yio_channel_socket_create_watch,
    .set_blocking = yio_channel_socket_set_blocking,
    .shutdown = yio_channel_socket_shutdown,
    .set_cork = yio_channel_socket_set_cork,
    .set_delay = yio_channel_socket_set_delay,
    .set_aio_fd_handler = yio_channel_socket_set_aio_fd_handler,
    .flush = yio_channel_socket_flush,
    .peerpid = yio_channel_socket_get_peerpid,
};

static void yio_channel_socket_class_init(ObjectClass *klass, void *)
{
    YIO_CHANNEL_CLASS(klass)->ops = yio_channel_socket_ops;
}

static const TypeInfo yio_channel_socket_info = {
    .name = TYPE_YIO_CHANNEL_SOCKET,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelSocket),
    .instance_init = yio_channel_socket_init,
    .instance_finalize = yio_channel_socket_finalize,
    .class_init = yio_channel_socket_class_init,
};

static void yio_channel_socket_register_types(void)
{
    type_register_static(&yio_channel_socket_info);
}

module_init(yio_channel_socket_register_types, MODULE_INIT_OBJECT_TYPE)
