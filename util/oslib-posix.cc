/*
 * Host OS layer for POSIX hosts, process side: descriptor flags, socket
 * pairs and socket options.
 *
 * Descriptors made here are close-on-exec from birth, with a fallback for
 * kernels that reject the flag.
 */
#include "util/oslib-posix.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "util/error.h"
#include "util/host-os.h"
#include "util/osdep.h"

/* The texts this module prints or sets. */
#define MSG_SET_BLOCKING "Can't set file descriptor %d %s: %s"

/* ---- Descriptor flags ---- */

void yova_set_cloexec(int fd)
{
    int f;
    f = fcntl(fd, F_GETFD);
    assert(f != -1);
    f = fcntl(fd, F_SETFD, f | FD_CLOEXEC);
    assert(f != -1);
}

void yova_clear_cloexec(int fd)
{
    int f;
    f = fcntl(fd, F_GETFD);
    assert(f != -1);
    f = fcntl(fd, F_SETFD, f & ~FD_CLOEXEC);
    assert(f != -1);
}

bool yova_set_blocking(int fd, bool block, Error **errp)
{
    GError *gerr = NULL;
    if (!g_unix_set_fd_nonblocking(fd, !block, &gerr)) {
        int err = errno;
        error_setg_errno(errp, err, MSG_SET_BLOCKING, fd,
                         block ? "blocking" : "non-blocking", gerr->message);
        g_error_free(gerr);
        errno = err;
        return false;
    }
    return true;
}

/* ---- Sockets ---- */

int yova_socketpair(int domain, int type, int protocol, int sv[2])
{
    int ret = yova_host_os.socketpair(domain, type | SOCK_CLOEXEC, protocol, sv);
    if (ret != -1 || errno != EINVAL) {
        return ret;
    }
    /* A kernel that does not know SOCK_CLOEXEC. */
    ret = yova_host_os.socketpair(domain, type, protocol, sv);
    if (ret == 0) {
        yova_set_cloexec(sv[0]);
        yova_set_cloexec(sv[1]);
    }
    return ret;
}

int socket_set_fast_reuse(int fd)
{
    int val = 1;
    int ret = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &val, sizeof(val));
    assert(ret == 0);
    return ret;
}

int socket_set_nodelay(int fd)
{
    int v = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

int socket_set_cork(int fd, int v)
{
    return setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof(v));
}

int socket_init(void)
{
    return 0;
}

