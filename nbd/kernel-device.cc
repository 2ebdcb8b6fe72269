/*
 * The kernel NBD device: after the handshake, the negotiated socket, block
 * size, size and flags are handed to /dev/nbdN with its ioctls, and a thread
 * then lends itself to the kernel's serve loop until the device is
 * disconnected.
 *
 * Every request goes through the host seam's ioctl entry, so tests record
 * the sequence on a machine without the device. The request numbers are
 * the kernel's _IO(0xab, n) encoding; <linux/nbd.h> itself cannot sit
 * beside nbd.h, whose protocol flag names it reuses with other values.
 */
#include <errno.h>
#include <linux/fs.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>

#include "nbd/nbd-messages.h"
#include "nbd/nbd.h"
#include "nbd/trace.h"
#include "util/host-os.h"

enum : unsigned long {
    NBD_IOC_SET_SOCK = _IO(0xab, 0),
    NBD_IOC_SET_BLKSIZE = _IO(0xab, 1),
    NBD_IOC_DO_IT = _IO(0xab, 3),
    NBD_IOC_CLEAR_SOCK = _IO(0xab, 4),
    NBD_IOC_CLEAR_QUE = _IO(0xab, 5),
    NBD_IOC_SET_SIZE_BLOCKS = _IO(0xab, 7),
    NBD_IOC_DISCONNECT = _IO(0xab, 8),
    NBD_IOC_SET_FLAGS = _IO(0xab, 10),
};

/* These requests take their argument by value. */
static int nbd_dev_ioctl(int fd, unsigned long request, unsigned long value)
{
    return yova_host_os.ioctl(fd, request, (void *)(uintptr_t)value);
}

/* The negative errno of a failed request, with its message set. */
static int nbd_dev_fail(const char *msg, Error **errp)
{
    int ret = -errno;
    error_setg(errp, "%s", msg);
    return ret;
}

/* Older kernels lack NBD_SET_FLAGS: then only the read-only flag can reach the device. */
static int nbd_dev_set_flags(int fd, uint16_t flags, Error **errp)
{
    if (nbd_dev_ioctl(fd, NBD_IOC_SET_FLAGS, flags) == 0) {
        return 0;
    }
    if (errno != ENOTTY) {
        return nbd_dev_fail(NBD_MSG_DEV_SET_FLAGS, errp);
    }
    int read_only = (flags & NBD_FLAG_READ_ONLY) != 0;
    trace_nbd_init_set_readonly();
    if (yova_host_os.ioctl(fd, BLKROSET, &read_only) < 0) {
        return nbd_dev_fail(NBD_MSG_DEV_SET_READ_ONLY, errp);
    }
    return 0;
}

int nbd_init(int fd, YIOChannelSocket *sioc, NBDExportInfo *info, Error **errp)
{
    g_assert(!info->request_sizes);
    uint64_t sector_size = MAX(512u, info->min_block);
    uint64_t sectors = info->size / sector_size;

    trace_nbd_init_set_socket();
    if (nbd_dev_ioctl(fd, NBD_IOC_SET_SOCK, sioc->fd) < 0) {
        return nbd_dev_fail(NBD_MSG_DEV_SET_SOCKET, errp);
    }
    trace_nbd_init_set_block_size(sector_size);
    if (nbd_dev_ioctl(fd, NBD_IOC_SET_BLKSIZE, sector_size) < 0) {
        return nbd_dev_fail(NBD_MSG_DEV_SET_BLOCK_SIZE, errp);
    }
    trace_nbd_init_set_size(sectors);
    if (info->size % sector_size) {
        trace_nbd_init_trailing_bytes(info->size % sector_size);
    }
    if (nbd_dev_ioctl(fd, NBD_IOC_SET_SIZE_BLOCKS, sectors) < 0) {
        return nbd_dev_fail(NBD_MSG_DEV_SET_SIZE, errp);
    }
    int ret = nbd_dev_set_flags(fd, info->flags, errp);
    if (ret < 0) {
        return ret;
    }
    trace_nbd_init_finish();
    return 0;
}

int nbd_client(int fd)
{
    trace_nbd_client_loop();
    int ret = nbd_dev_ioctl(fd, NBD_IOC_DO_IT, 0);
    /* A disconnect ends the loop with EPIPE: the normal end of service. */
    if (ret < 0 && errno == EPIPE) {
        ret = 0;
    }
    int serrno = errno;
    trace_nbd_client_loop_ret(ret, strerror(serrno));

    trace_nbd_client_clear_queue();
    nbd_dev_ioctl(fd, NBD_IOC_CLEAR_QUE, 0);
    trace_nbd_client_clear_socket();
    nbd_dev_ioctl(fd, NBD_IOC_CLEAR_SOCK, 0);
    errno = serrno;
    return ret;
}

int nbd_disconnect(int fd)
{
    nbd_dev_ioctl(fd, NBD_IOC_CLEAR_QUE, 0);
    nbd_dev_ioctl(fd, NBD_IOC_DISCONNECT, 0);
    nbd_dev_ioctl(fd, NBD_IOC_CLEAR_SOCK, 0);
    return 0;
}
