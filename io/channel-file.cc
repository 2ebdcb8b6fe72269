/*
 * The file channel kind: plain readv/writev on the descriptor, their
 * positioned forms and lseek. Whether the channel is seekable is decided
 * once, when the descriptor arrives: positioned I/O on a pipe or a
 * terminal is then refused by the channel base before it reaches the
 * kernel.
 */
#include "io/channel-file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "io/channel-fd-internal.h"
#include "io/channel-messages.h"
#include "io/trace.h"
#include "util/module.h"
#include "util/oslib-posix.h"
#include "util/osdep.h"

/* ---- Creation ---- */

static void yio_channel_file_adopt(YIOChannelFile *fioc, int fd)
{
    // Ownership passes here: from this point close or the finalizer ends the descriptor. Both
    // creation paths come through this function, so neither can skip the seek test below.
    fioc->fd = fd;
    // Moving by 0 from the current position changes nothing, so this only asks whether the
    // descriptor can seek. A regular file at position 100 answers 100 and stays there; a pipe
    // fails with ESPIPE and the channel is left without the feature. The failure is an answer, not
    // an error to report.
    if (lseek(fd, 0, SEEK_CUR) != (off_t)-1) {
        yio_channel_set_feature(&fioc->parent, YIO_FEATURE_SEEKABLE);
    }
}

// Cannot fail for want of seeking: a descriptor that refuses lseek still gives a working channel
// for sequential transfers.
YIOChannelFile *yio_channel_file_new_fd(int fd)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(object_new(TYPE_YIO_CHANNEL_FILE));

    yio_channel_file_adopt(fioc, fd);
    trace_yio_channel_file_new_fd(fioc, fd);
    return fioc;
}

YIOChannelFile *yio_channel_file_new_dupfd(int fd, Error **errp)
{
    // The duplicate is made before any channel exists, so a failure leaves nothing to release.
    // Both descriptors refer to one open file and share its position: reading 10 bytes through the
    // channel moves the caller's descriptor by 10 too.
    int newfd = yova_dup(fd);

    if (newfd < 0) {
        error_setg_errno(errp, errno, YIO_MSG_FILE_DUP, fd);
        return NULL;
    }
    // The channel adopts the duplicate, never the caller's fd, so closing the channel leaves the
    // caller's descriptor open.
    return yio_channel_file_new_fd(newfd);
}

YIOChannelFile *yio_channel_file_new_path(const char *path, int flags, mode_t mode,
                                          Error **errp)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(object_new(TYPE_YIO_CHANNEL_FILE));
    // Without O_CREAT the mode is replaced by 0, both for the open and for the trace: flags
    // O_RDONLY with mode 0644 gives 0.
    mode_t create_mode = (flags & O_CREAT) ? mode : 0;

    int fd = yova_open_internal(path, flags, create_mode, errp);
    if (fd < 0) {
        // The channel has not adopted anything yet. Its fd is still the -1 set by the init
        // function, so the finalizer run by this unref closes nothing.
        object_unref(fioc);
        return NULL;
    }
    yio_channel_file_adopt(fioc, fd);
    trace_yio_channel_file_new_path(fioc, path, flags, (int)create_mode, fd);
    return fioc;
}

/* ---- Transfers ---- */

static ssize_t yio_channel_file_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                       int *, size_t, int, Error **errp)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(ioc);
    // May write less than the vector holds; the count comes back as it is, and sending the rest is
    // left to the caller. The lambda is called again after an interruption, with the same vector.
    return yio_channel_fd_transfer([&] { return writev(fioc->fd, iov, (int)niov); },
                                   YIO_MSG_FILE_WRITE, errp);
}

static ssize_t yio_channel_file_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                      int **, size_t *, int, Error **errp)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(ioc);
    // A result of 0 is end of file when the buffers have room; it is kept apart from a descriptor
    // with no data yet, which gives YIO_CHANNEL_ERR_BLOCK.
    return yio_channel_fd_transfer([&] { return readv(fioc->fd, iov, (int)niov); },
                                   YIO_MSG_FILE_READ, errp);
}

static ssize_t yio_channel_file_pwritev(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                        off_t offset, Error **errp)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(ioc);
    // Takes its position from offset and leaves the descriptor's own position where it was, so it
    // can be mixed with the sequential transfers above.
    return yio_channel_fd_transfer([&] { return pwritev(fioc->fd, iov, (int)niov, offset); },
                                   YIO_MSG_FILE_WRITE, errp);
}

static ssize_t yio_channel_file_preadv(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                       off_t offset, Error **errp)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(ioc);
    return yio_channel_fd_transfer([&] { return preadv(fioc->fd, iov, (int)niov, offset); },
                                   YIO_MSG_FILE_READ, errp);
}

/* ---- Other operations ---- */

static int yio_channel_file_set_blocking(YIOChannel *ioc, bool enabled, Error **errp)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(ioc);
    // The helper answers true for success, while channel operations answer 0 or -1; errp is
    // already filled by the helper.
    return yova_set_blocking(fioc->fd, enabled, errp) ? 0 : -1;
}

static off_t yio_channel_file_seek(YIOChannel *ioc, off_t offset, int whence, Error **errp)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(ioc);

    off_t ret = lseek(fioc->fd, offset, whence);
    // Only -1 means failure. The result is the new absolute position, whatever whence was: at
    // position 100, an offset of -20 with SEEK_CUR returns 80.
    if (ret == (off_t)-1) {
        error_setg_errno(errp, errno, YIO_MSG_FILE_SEEK, (long long)offset, whence);
        return -1;
    }
    return ret;
}

/* A failed close keeps the descriptor: the channel stays open. */
static int yio_channel_file_close(YIOChannel *ioc, Error **errp)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(ioc);

    if (close(fioc->fd) < 0) {
        error_setg_errno(errp, errno, YIO_MSG_FILE_CLOSE);
        return -1;
    }
    // Tells the finalizer there is nothing left to close. Without it the finalizer would close the
    // same number again, which by then may belong to another open file.
    fioc->fd = -1;
    return 0;
}

static GSource *yio_channel_file_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(ioc);
    // The source watches the descriptor held at this moment, so the watch has to be created while
    // the channel is open.
    return yio_channel_create_fd_watch(ioc, fioc->fd, condition);
}

static void yio_channel_file_set_aio_fd_handler(YIOChannel *ioc, AioContext *read_ctx,
                                                IOHandler *io_read, AioContext *write_ctx,
                                                IOHandler *io_write, void *opaque)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(ioc);
    // One descriptor serves both directions, so it is passed twice; the command channel passes two
    // different pipes to the same helper.
    yio_channel_util_set_aio_fd_handler(fioc->fd, read_ctx, io_read, fioc->fd, write_ctx,
                                        io_write, opaque);
}

/* ---- The type ---- */

static void yio_channel_file_init(Object *obj)
{
    // 0 is a valid descriptor, so "none" needs an explicit -1. It must be in place before a failed
    // open drops the channel.
    YIO_CHANNEL_FILE(obj)->fd = -1;
}

static void yio_channel_file_finalize(Object *obj)
{
    YIOChannelFile *fioc = YIO_CHANNEL_FILE(obj);

    // Reached with -1 after a successful close or a failed open. Otherwise the channel was dropped
    // while open and the descriptor is closed here, with the result ignored because there is no
    // caller to tell.
    if (fioc->fd != -1) {
        close(fioc->fd);
        fioc->fd = -1;
    }
}

static const YIOChannelOps yio_channel_file_ops = {
    .writev = yio_channel_file_writev,
    .readv = yio_channel_file_readv,
    .close = yio_channel_file_close,
    .create_watch = yio_channel_file_create_watch,
    .set_blocking = yio_channel_file_set_blocking,
    .pwritev = yio_channel_file_pwritev,
    .preadv = yio_channel_file_preadv,
    .seek = yio_channel_file_seek,
    .set_aio_fd_handler = yio_channel_file_set_aio_fd_handler,
};

static void yio_channel_file_class_init(ObjectClass *klass, void *)
{
    // Copies the whole table into the class, so all file channels share it. Operations the table
    // does not name stay null.
    YIO_CHANNEL_CLASS(klass)->ops = yio_channel_file_ops;
}

static const TypeInfo yio_channel_file_info = {
    .name = TYPE_YIO_CHANNEL_FILE,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelFile),
    .instance_init = yio_channel_file_init,
    .instance_finalize = yio_channel_file_finalize,
    .class_init = yio_channel_file_class_init,
};

static void yio_channel_file_register_types(void)
{
    type_register_static(&yio_channel_file_info);
}

module_init(yio_channel_file_register_types, MODULE_INIT_OBJECT_TYPE)
