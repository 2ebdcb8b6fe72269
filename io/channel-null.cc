/*
 * The null channel kind. Nothing in it ever waits, so its watch is ready
 * for whatever condition it was asked for, at once and on every iteration.
 */
#include "io/channel-null.h"

#include <errno.h>

#include "io/channel-messages.h"
#include "io/trace.h"
#include "util/iov.h"
#include "util/module.h"

// GLib allocates the whole struct but knows only the GSource, so that member must stay first for
// the casts between the two types to hold.
typedef struct YIOChannelNullSource {
    GSource parent;
    // A counted reference, taken when the watch is created and dropped in its finalizer.
    YIOChannel *ioc;
    GIOCondition condition;
} YIOChannelNullSource;

YIOChannelNull *yio_channel_null_new(void)
{
    // The type has no init function, so a new channel counts as open because closed starts out as
    // zero.
    YIOChannelNull *nioc = YIO_CHANNEL_NULL(object_new(TYPE_YIO_CHANNEL_NULL));

    trace_yio_channel_null_new(nioc);
    return nioc;
}

/* ---- Transfers ---- */

static bool yio_channel_null_is_open(YIOChannel *ioc, Error **errp)
{
    // Only reads and writes ask this. Seeking, changing the blocking mode and watching work the
    // same after close.
    if (YIO_CHANNEL_NULL(ioc)->closed) {
        error_setg_errno(errp, EINVAL, YIO_MSG_CHANNEL_CLOSED);
        return false;
    }
    return true;
}

static ssize_t yio_channel_null_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                       int *, size_t, int, Error **errp)
{
    if (!yio_channel_null_is_open(ioc, errp)) {
        return -1;
    }
    // Every byte counts as written, and none is looked at or kept: buffers of 3 and 5 bytes return
    // 8. There are no partial writes, so a caller never has a remainder to send.
    return (ssize_t)iov_size(iov, (unsigned int)niov);
}

static ssize_t yio_channel_null_readv(YIOChannel *ioc, const struct iovec *, size_t, int **,
                                      size_t *, int, Error **errp)
{
    // An open channel is always at end of file. The 0 must not become a would-block result, or a
    // reader would wait for data that never comes; the caller's buffers are left untouched.
    return yio_channel_null_is_open(ioc, errp) ? 0 : -1;
}

/* ---- Other operations ---- */

static int yio_channel_null_set_blocking(YIOChannel *, bool, Error **)
{
    return 0;
}

static off_t yio_channel_null_seek(YIOChannel *, off_t, int, Error **)
{
    // The position is 0 whatever offset and whence say, so seeking to 4096 also returns 0.
    return 0;
}

static int yio_channel_null_close(YIOChannel *ioc, Error **)
{
    // Setting the flag again is harmless, so closing twice succeeds both times.
    YIO_CHANNEL_NULL(ioc)->closed = true;
    return 0;
}

/* No descriptor to watch: waiters are never parked on a null channel. */
static void yio_channel_null_set_aio_fd_handler(YIOChannel *, AioContext *, IOHandler *,
                                                AioContext *, IOHandler *, void *)
{
}

/* ---- The watch ---- */

static gboolean yio_channel_null_source_prepare(GSource *, gint *timeout)
{
    *timeout = -1;
    // TRUE marks the source ready before any polling, so the main loop does not sleep while this
    // watch is attached, and the -1 timeout never makes it wait.
    return TRUE;
}

static gboolean yio_channel_null_source_check(GSource *)
{
    // Agrees with prepare: readiness does not depend on what a poll found.
    return TRUE;
}

static gboolean yio_channel_null_source_dispatch(GSource *source, GSourceFunc callback,
                                                 gpointer user_data)
{
    /* Set through G_SOURCE_FUNC by whoever attached the watch. */
    YIOChannelWatchFunc func = (YIOChannelWatchFunc)(void (*)(void))callback;
    YIOChannelNullSource *nsource = (YIOChannelNullSource *)source;

    // Passes back the full condition asked for: a watch for G_IO_IN | G_IO_OUT reports both at
    // once. The callback's result goes to GLib, where FALSE removes the watch; while it returns
    // TRUE, it is called again on the next iteration.
    return func(nsource->ioc, nsource->condition, user_data);
}

static void yio_channel_null_source_finalize(GSource *source)
{
    object_unref(((YIOChannelNullSource *)source)->ioc);
}

static GSourceFuncs yio_channel_null_source_funcs = {
    .prepare = yio_channel_null_source_prepare,
    .check = yio_channel_null_source_check,
    .dispatch = yio_channel_null_source_dispatch,
    .finalize = yio_channel_null_source_finalize,
};

static GSource *yio_channel_null_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    GSource *source =
        g_source_new(&yio_channel_null_source_funcs, sizeof(YIOChannelNullSource));
    YIOChannelNullSource *nsource = (YIOChannelNullSource *)source;

    // Keeps the channel alive as long as the watch exists, even if the creator drops its own
    // reference first; dispatch uses this pointer.
    nsource->ioc = YIO_CHANNEL(object_ref(ioc));
    nsource->condition = condition;
    // Not attached to any context yet: the caller sets the callback, attaches the source and owns
    // the reference returned here.
    return source;
}

/* ---- The type ---- */

static const YIOChannelOps yio_channel_null_ops = {
    .writev = yio_channel_null_writev,
    .readv = yio_channel_null_readv,
    .close = yio_channel_null_close,
    .create_watch = yio_channel_null_create_watch,
    .set_blocking = yio_channel_null_set_blocking,
    .seek = yio_channel_null_seek,
    .set_aio_fd_handler = yio_channel_null_set_aio_fd_handler,
};

static void yio_channel_null_class_init(ObjectClass *klass, void *)
{
    // The positioned transfers are absent from this table, so they stay null for this kind
    // although it does have a seek.
    YIO_CHANNEL_CLASS(klass)->ops = yio_channel_null_ops;
}

static const TypeInfo yio_channel_null_info = {
    .name = TYPE_YIO_CHANNEL_NULL,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelNull),
    .class_init = yio_channel_null_class_init,
};

static void yio_channel_null_register_types(void)
{
    type_register_static(&yio_channel_null_info);
}

module_init(yio_channel_null_register_types, MODULE_INIT_OBJECT_TYPE)
