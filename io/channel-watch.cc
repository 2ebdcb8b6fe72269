/*
 * The GLib sources that channel kinds return from their watch operation:
 * one over a single descriptor (sockets, files) and one over a pair of
 * descriptors (a child process's pipes). Both are level-triggered: they are
 * ready for as long as poll reports a requested condition, so a callback
 * that leaves data unread is called again on the next iteration.
 *
 * Each source holds a reference on its channel from creation until GLib
 * finalizes it, so a channel outlives every watch made on it.
 */
#include "io/channel.h"

typedef struct YIOChannelFDSource {
    GSource parent;
    GPollFD fd;
    YIOChannel *ioc;
    GIOCondition condition;
} YIOChannelFDSource;

typedef struct YIOChannelFDPairSource {
    GSource parent;
    GPollFD fdread;
    GPollFD fdwrite;
    YIOChannel *ioc;
    GIOCondition condition;
} YIOChannelFDPairSource;

/* Readiness comes from poll alone: no timeout of its own, never ready before polling. */
static gboolean yio_channel_watch_prepare(GSource *, gint *timeout)
{
    *timeout = -1;
    return FALSE;
}

static gboolean yio_channel_fd_source_check(GSource *source)
{
    YIOChannelFDSource *ssource = (YIOChannelFDSource *)source;
    return ssource->fd.revents & ssource->condition;
}

static gboolean yio_channel_fd_source_dispatch(GSource *source, GSourceFunc callback,
                                               gpointer user_data)
{
    /* Set through G_SOURCE_FUNC by whoever attached the watch. */
    YIOChannelWatchFunc func = (YIOChannelWatchFunc)(void (*)(void))callback;
    YIOChannelFDSource *ssource = (YIOChannelFDSource *)source;

    return func(ssource->ioc, (GIOCondition)(ssource->fd.revents & ssource->condition),
                user_data);
}

static void yio_channel_fd_source_finalize(GSource *source)
{
    YIOChannelFDSource *ssource = (YIOChannelFDSource *)source;
    object_unref(ssource->ioc);
}

static gboolean yio_channel_fd_pair_source_check(GSource *source)
{
    YIOChannelFDPairSource *ssource = (YIOChannelFDPairSource *)source;
    return (ssource->fdread.revents | ssource->fdwrite.revents) & ssource->condition;
}

static gboolean yio_channel_fd_pair_source_dispatch(GSource *source, GSourceFunc callback,
                                                    gpointer user_data)
{
    /* Set through G_SOURCE_FUNC by whoever attached the watch. */
    YIOChannelWatchFunc func = (YIOChannelWatchFunc)(void (*)(void))callback;
    YIOChannelFDPairSource *ssource = (YIOChannelFDPairSource *)source;
    GIOCondition ready = (GIOCondition)((ssource->fdread.revents | ssource->fdwrite.revents) &
                                        ssource->condition);

    return func(ssource->ioc, ready, user_data);
}

static void yio_channel_fd_pair_source_finalize(GSource *source)
{
    YIOChannelFDPairSource *ssource = (YIOChannelFDPairSource *)source;
    object_unref(ssource->ioc);
}

static GSourceFuncs yio_channel_fd_source_funcs = {
    .prepare = yio_channel_watch_prepare,
    .check = yio_channel_fd_source_check,
    .dispatch = yio_channel_fd_source_dispatch,
    .finalize = yio_channel_fd_source_finalize,
};

static GSourceFuncs yio_channel_fd_pair_source_funcs = {
    .prepare = yio_channel_watch_prepare,
    .check = yio_channel_fd_pair_source_check,
    .dispatch = yio_channel_fd_pair_source_dispatch,
    .finalize = yio_channel_fd_pair_source_finalize,
};

GSource *yio_channel_create_fd_watch(YIOChannel *ioc, int fd, GIOCondition condition)
{
    GSource *source = g_source_new(&yio_channel_fd_source_funcs, sizeof(YIOChannelFDSource));
    YIOChannelFDSource *ssource = (YIOChannelFDSource *)source;

    ssource->ioc = YIO_CHANNEL(object_ref(ioc));
    ssource->condition = condition;
    ssource->fd.fd = fd;
    ssource->fd.events = condition;
    g_source_add_poll(source, &ssource->fd);
    return source;
}

GSource *yio_channel_create_socket_watch(YIOChannel *ioc, int sockfd, GIOCondition condition)
{
    return yio_channel_create_fd_watch(ioc, sockfd, condition);
}

GSource *yio_channel_create_fd_pair_watch(YIOChannel *ioc, int fdread, int fdwrite,
                                          GIOCondition condition)
{
    GSource *source =
        g_source_new(&yio_channel_fd_pair_source_funcs, sizeof(YIOChannelFDPairSource));
    YIOChannelFDPairSource *ssource = (YIOChannelFDPairSource *)source;

    ssource->ioc = YIO_CHANNEL(object_ref(ioc));
    ssource->condition = condition;
    ssource->fdread.fd = fdread;
    ssource->fdread.events = condition & G_IO_IN;
    ssource->fdwrite.fd = fdwrite;
    ssource->fdwrite.events = condition & G_IO_OUT;
    g_source_add_poll(source, &ssource->fdread);
    g_source_add_poll(source, &ssource->fdwrite);
    return source;
}
