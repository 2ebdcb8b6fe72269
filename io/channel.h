/*
 * Byte-stream channels: the abstract object type "yio-channel" whose kinds
 * (sockets, files, commands, memory, TLS, WebSocket) fill one table of
 * operations, the transfers and control calls that dispatch to it, the loops
 * that finish partial transfers, and the GLib watch sources the kinds hand
 * out.
 *
 * Results: a transfer returns a byte count (0 on reading is end of file),
 * YIO_CHANNEL_ERR_BLOCK when a non-blocking channel would block (no error
 * is set: nothing waits in the kind), or -1 with the error set.
 *
 * Threads: one reader and one writer may use a channel at the same time.
 * A coroutine that must wait parks in its direction's waiter field, which
 * the restart handlers and yio_channel_wake_read take with an atomic
 * exchange, so exactly one of them resumes it; a second waiter in the same
 * direction is a programming error. Everything else about a channel belongs
 * to whoever uses it.
 */
#ifndef IO_CHANNEL_H
#define IO_CHANNEL_H

#include <glib.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "util/async/aio.h"
#include "util/error.h"
#include "yom/object.h"

#define TYPE_YIO_CHANNEL "yio-channel"

typedef struct YIOChannel YIOChannel;
typedef struct YIOChannelClass YIOChannelClass;

#define YIO_CHANNEL(obj) OBJECT_CHECK(YIOChannel, (obj), TYPE_YIO_CHANNEL)
#define YIO_CHANNEL_CLASS(klass) OBJECT_CLASS_CHECK(YIOChannelClass, (klass), TYPE_YIO_CHANNEL)
#define YIO_CHANNEL_GET_CLASS(obj) OBJECT_GET_CLASS(YIOChannelClass, (obj), TYPE_YIO_CHANNEL)

/* A non-blocking channel would block; no error is set. */
#define YIO_CHANNEL_ERR_BLOCK -2

/* Feature bits of YIOChannel.features; only ever added. */
typedef enum YIOChannelFeature {
    YIO_FEATURE_DESCRIPTORS = 0,
    YIO_FEATURE_SHUTDOWN = 1,
    YIO_FEATURE_LISTENING = 2,
    YIO_FEATURE_ZERO_COPY_WRITE = 3,
    YIO_FEATURE_PEEK_READ = 4,
    YIO_FEATURE_SEEKABLE = 5,
    YIO_FEATURE_CONCURRENT_IO = 6,
} YIOChannelFeature;

/* Read flags. */
#define YIO_READ_PEEK 0x1
#define YIO_READ_TOLERATE_EOF 0x2
#define YIO_READ_KEEP_FD_MODE 0x4

/* Write flags. */
#define YIO_WRITE_ZERO_COPY 0x1

typedef enum YIOChannelShutdown {
    YIO_CHANNEL_SHUTDOWN_READ = 1,
    YIO_CHANNEL_SHUTDOWN_WRITE = 2,
    YIO_CHANNEL_SHUTDOWN_BOTH = 3,
} YIOChannelShutdown;

/* A watch callback: true keeps the watch, false removes it. */
typedef gboolean (*YIOChannelWatchFunc)(YIOChannel *ioc, GIOCondition condition, gpointer data);

struct YIOChannel {
    Object parent;
    unsigned int features;
    char *name;
    /* Where each direction's waiter has its descriptor handler. */
    AioContext *read_context;
    Coroutine *read_coroutine;
    AioContext *write_context;
    Coroutine *write_coroutine;
    /* Handlers go to the waiting coroutine's context instead of the I/O-handler one. */
    bool follow_coroutine_ctx;
};

/*
 * The operations of a kind, in slot order; an empty slot means the kind
 * does not support the operation. A kind fills one constant table with
 * designated initialisers and copies it into its class.
 */
typedef struct YIOChannelOps {
    ssize_t (*writev)(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                      size_t nfds, int flags, Error **errp);
    ssize_t (*readv)(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                     size_t *nfds, int flags, Error **errp);
    int (*close)(YIOChannel *ioc, Error **errp);
    /* A new, unattached source. */
    GSource *(*create_watch)(YIOChannel *ioc, GIOCondition condition);
    int (*set_blocking)(YIOChannel *ioc, bool enabled, Error **errp);
    ssize_t (*pwritev)(YIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                       Error **errp);
    ssize_t (*preadv)(YIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                      Error **errp);
    int (*shutdown)(YIOChannel *ioc, YIOChannelShutdown how, Error **errp);
    void (*set_cork)(YIOChannel *ioc, bool enabled);
    void (*set_delay)(YIOChannel *ioc, bool enabled);
    off_t (*seek)(YIOChannel *ioc, off_t offset, int whence, Error **errp);
    /* A null handler removes that direction from its context. */
    void (*set_aio_fd_handler)(YIOChannel *ioc, AioContext *read_ctx, IOHandler *io_read,
                               AioContext *write_ctx, IOHandler *io_write, void *opaque);
    /* 0 or 1 (see the socket kind), or -1. */
    int (*flush)(YIOChannel *ioc, Error **errp);
    int (*peerpid)(YIOChannel *ioc, pid_t *pid, Error **errp);
} YIOChannelOps;

struct YIOChannelClass {
    ObjectClass parent;
    YIOChannelOps ops;
};

/* ---- Features, name, context ---- */

bool yio_channel_has_feature(YIOChannel *ioc, YIOChannelFeature feature);
void yio_channel_set_feature(YIOChannel *ioc, YIOChannelFeature feature);
void yio_channel_set_name(YIOChannel *ioc, const char *name);
void yio_channel_set_follow_coroutine_ctx(YIOChannel *ioc, bool enabled);

/* ---- Single transfers: one call of the kind, -2 goes back to the caller ---- */

/* On success with descriptor outputs, *fds is an array the caller g_free()s. */
ssize_t yio_channel_readv_full(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, int flags, Error **errp);
ssize_t yio_channel_writev_full(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, int flags, Error **errp);
ssize_t yio_channel_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
ssize_t yio_channel_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
ssize_t yio_channel_read(YIOChannel *ioc, char *buf, size_t buflen, Error **errp);
ssize_t yio_channel_write(YIOChannel *ioc, const char *buf, size_t buflen, Error **errp);

/*
 * ---- Complete transfers ----
 * Each waits while the channel would block: a coroutine yields until a
 * descriptor handler resumes it, any other caller runs a private GLib loop.
 */

/* 1 when every byte was read, 0 on end of file before anything arrived, -1. */
int yio_channel_readv_full_all_eof(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                   int **fds, size_t *nfds, int flags, Error **errp);
int yio_channel_readv_all_eof(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                              Error **errp);
int yio_channel_read_all_eof(YIOChannel *ioc, char *buf, size_t buflen, Error **errp);
/* 0 when every byte was read; end of file anywhere is an error. */
int yio_channel_readv_full_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, int **fds,
                               size_t *nfds, Error **errp);
int yio_channel_readv_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int yio_channel_read_all(YIOChannel *ioc, char *buf, size_t buflen, Error **errp);
/* 0 when every byte was written; the descriptors go with the first write. */
int yio_channel_writev_full_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, int *fds,
                                size_t nfds, int flags, Error **errp);
int yio_channel_writev_all(YIOChannel *ioc, const struct iovec *iov, size_t niov, Error **errp);
int yio_channel_write_all(YIOChannel *ioc, const char *buf, size_t buflen, Error **errp);

/* ---- Control ---- */

bool yio_channel_set_blocking(YIOChannel *ioc, bool enabled, Error **errp);
int yio_channel_close(YIOChannel *ioc, Error **errp);
int yio_channel_shutdown(YIOChannel *ioc, YIOChannelShutdown how, Error **errp);
void yio_channel_set_cork(YIOChannel *ioc, bool enabled);
void yio_channel_set_delay(YIOChannel *ioc, bool enabled);
off_t yio_channel_io_seek(YIOChannel *ioc, off_t offset, int whence, Error **errp);
ssize_t yio_channel_pwritev(YIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                            Error **errp);
ssize_t yio_channel_pwrite(YIOChannel *ioc, const char *buf, size_t buflen, off_t offset,
                           Error **errp);
ssize_t yio_channel_preadv(YIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset,
                           Error **errp);
ssize_t yio_channel_pread(YIOChannel *ioc, char *buf, size_t buflen, off_t offset,
                          Error **errp);
/* Waits for the kernel's notices of zero-copy writes: 0 or 1 (see the kind), -1. */
int yio_channel_flush(YIOChannel *ioc, Error **errp);
int yio_channel_get_peerpid(YIOChannel *ioc, pid_t *pid, Error **errp);

/* ---- Watches ---- */

/* The kind's new source, named after the channel; the caller owns it. */
GSource *yio_channel_create_watch(YIOChannel *ioc, GIOCondition condition);
/* Attached to context (null: the default context); returns the source id. */
guint yio_channel_add_watch_full(YIOChannel *ioc, GIOCondition condition,
                                 YIOChannelWatchFunc func, gpointer user_data,
                                 GDestroyNotify notify, GMainContext *context);
guint yio_channel_add_watch(YIOChannel *ioc, GIOCondition condition, YIOChannelWatchFunc func,
                            gpointer user_data, GDestroyNotify notify);
/* As the full form, returning the source with a reference the caller drops. */
GSource *yio_channel_add_watch_source(YIOChannel *ioc, GIOCondition condition,
                                      YIOChannelWatchFunc func, gpointer user_data,
                                      GDestroyNotify notify, GMainContext *context);

/* The sources the kinds build; each holds a reference on the channel. */
GSource *yio_channel_create_fd_watch(YIOChannel *ioc, int fd, GIOCondition condition);
GSource *yio_channel_create_socket_watch(YIOChannel *ioc, int sockfd, GIOCondition condition);
GSource *yio_channel_create_fd_pair_watch(YIOChannel *ioc, int fdread, int fdwrite,
                                          GIOCondition condition);

/* ---- Waiting and descriptor handlers ---- */

void yio_channel_set_aio_fd_handler(YIOChannel *ioc, AioContext *read_ctx, IOHandler *io_read,
                                    AioContext *write_ctx, IOHandler *io_write, void *opaque);
/* The set_aio_fd_handler of the kinds that have descriptors. */
void yio_channel_util_set_aio_fd_handler(int read_fd, AioContext *read_ctx, IOHandler *io_read,
                                         int write_fd, AioContext *write_ctx,
                                         IOHandler *io_write, void *opaque);
/*
 * From a coroutine only: parks it until the channel is ready for G_IO_IN or
 * G_IO_OUT. The handler goes to the I/O-handler context, which the main
 * thread polls, unless the channel follows the coroutine's own context.
 */
void yio_channel_yield(YIOChannel *ioc, GIOCondition condition);
/* From any thread outside coroutines: blocks until a watch reports the condition. */
void yio_channel_wait(YIOChannel *ioc, GIOCondition condition);
/* Resumes the coroutine waiting to read, if there is one. */
void yio_channel_wake_read(YIOChannel *ioc);

#endif
