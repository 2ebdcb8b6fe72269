/*
 * The WebSocket server channel. The handshake is a task: a read watch on
 * the master collects the request, a write watch flushes the reply, and the
 * task completes only once the whole reply has left, with the rejection's
 * error when there was one. Afterwards writes are queued as binary frames
 * in wire_out and reads take decoded payload from payload_in; the flush
 * watch (flush_tag) pushes output and pulls input in the background and is
 * rebuilt after every read, write, watch creation and flush. A background
 * failure lands in saved_error, which stops the flush watch and fails every
 * later transfer.
 *
 * Input is bounded: nothing is read from the master while the reader has
 * WEBSOCK_MAX_UNREAD bytes of payload waiting, so at most that plus one
 * read of frames is held. Reads take payload from behind a cursor
 * (payload_pos) and the rest moves to the front only once as much has been
 * taken as remains, so draining a backlog costs time linear in its size.
 */
#include "io/channel-websock.h"

#include <string.h>

#include "io/trace.h"
#include "io/websock-wire-messages.h"
#include "util/host-os.h"
#include "util/module.h"

static_assert(WEBSOCK_NEED_MORE == YIO_CHANNEL_ERR_BLOCK);

static WebsockFrames yio_channel_websock_frames(YIOChannelWebsock *wioc)
{
    return {wioc,
            &wioc->wire_in,
            &wioc->wire_out,
            &wioc->payload_in,
            &wioc->payload_remain,
            &wioc->pong_pending,
            &wioc->mask,
            &wioc->opcode,
            &wioc->msg_opcode};
}

static void yio_channel_websock_remove_source(guint *tag)
{
    if (*tag) {
        guint id = *tag;
        *tag = 0;
        g_source_remove(id);
    }
}

/* ---- Handshake ---- */

static void yio_channel_websock_decode_buffered(YIOChannelWebsock *wioc);

/* Completes the handshake task, with err when it failed; its watch is going away. */
static void yio_channel_websock_handshake_end(YIOChannelWebsock *wioc, YIOTask *task,
                                              Error *err)
{
    if (err) {
        trace_yio_channel_websock_handshake_fail(wioc, error_get_pretty(err));
        yio_task_set_error(task, err);
    } else {
        trace_yio_channel_websock_handshake_complete(wioc);
    }
    wioc->handshake_tag = 0;
    wioc->handshake_task = nullptr;
    yio_task_complete(task);
}

static gboolean yio_channel_websock_handshake_send(YIOChannel *, GIOCondition, gpointer data)
{
    YIOTask *task = (YIOTask *)data;
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(yio_task_get_source(task));
    YIOChannelClass *mklass = YIO_CHANNEL_GET_CLASS(wioc->master);
    Error *err = nullptr;
    struct iovec iov = {.iov_base = wioc->wire_out.data, .iov_len = wioc->wire_out.offset};

    ssize_t ret = mklass->ops.writev(wioc->master, &iov, 1, nullptr, 0, 0, &err);
    if (ret == YIO_CHANNEL_ERR_BLOCK) {
        return TRUE;
    }
    if (ret < 0) {
        yio_channel_websock_handshake_end(wioc, task, err);
        return FALSE;
    }
    buffer_advance(&wioc->wire_out, ret);
    if (!buffer_empty(&wioc->wire_out)) {
        trace_yio_channel_websock_handshake_pending(wioc, G_IO_OUT);
        return TRUE;
    }
    Error *rejection = wioc->saved_error;
    wioc->saved_error = nullptr;
    if (!rejection && !buffer_empty(&wioc->wire_in)) {
        yio_channel_websock_decode_buffered(wioc);
    }
    yio_channel_websock_handshake_end(wioc, task, rejection);
    return FALSE;
}

/* Queues the reply the request earned and switches to writing it. */
static void yio_channel_websock_handshake_reply(YIOChannelWebsock *wioc, YIOTask *task,
                                                Error *rejection)
{
    wioc->saved_error = rejection;
    trace_yio_channel_websock_handshake_reply(wioc);
    wioc->handshake_tag = yio_channel_add_watch(
        wioc->master, G_IO_OUT, yio_channel_websock_handshake_send, task, nullptr);
}

static gboolean yio_channel_websock_handshake_io(YIOChannel *, GIOCondition, gpointer data)
{
    YIOTask *task = (YIOTask *)data;
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(yio_task_get_source(task));
    YIOChannelClass *mklass = YIO_CHANNEL_GET_CLASS(wioc->master);
    Error *err = nullptr;

    size_t want = WEBSOCK_MAX_REQUEST - wioc->wire_in.offset;
    buffer_reserve(&wioc->wire_in, want);
    struct iovec iov = {.iov_base = buffer_end(&wioc->wire_in), .iov_len = want};
    ssize_t ret = mklass->ops.readv(wioc->master, &iov, 1, nullptr, nullptr, 0, &err);
    if (ret == YIO_CHANNEL_ERR_BLOCK) {
        trace_yio_channel_websock_handshake_pending(wioc, G_IO_IN);
        return TRUE;
    }
    if (ret < 0) {
        yio_channel_websock_handshake_end(wioc, task, err);
        return FALSE;
    }
    wioc->wire_in.offset += ret;

    ssize_t end = websock_find_request_end(&wioc->wire_in);
    if (end < 0) {
        GDateTime *now = yova_host_now_utc();
        if (wioc->wire_in.offset >= WEBSOCK_MAX_REQUEST) {
            websock_queue_reply(&wioc->wire_out, WEBSOCK_REPLY_403, now, nullptr);
            g_date_time_unref(now);
            error_setg(&err, WEBSOCK_MSG_NO_HEADER_END);
            yio_channel_websock_handshake_reply(wioc, task, err);
            return FALSE;
        }
        g_date_time_unref(now);
        if (ret == 0) {
            error_setg(&err, WEBSOCK_MSG_EOF_IN_HEADERS);
            yio_channel_websock_handshake_end(wioc, task, err);
            return FALSE;
        }
        trace_yio_channel_websock_handshake_pending(wioc, G_IO_IN);
        return TRUE;
    }

    wioc->wire_in.data[end] = '\0';
    GDateTime *now = yova_host_now_utc();
    websock_handshake_process(wioc, (char *)wioc->wire_in.data, &wioc->wire_out, now, &err);
    g_date_time_unref(now);
    /* What followed the empty line is the start of the first frame. */
    buffer_advance(&wioc->wire_in, end + 4);
    yio_channel_websock_handshake_reply(wioc, task, err);
    return FALSE;
}

YIOChannelWebsock *yio_channel_websock_new_server(YIOChannel *master)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(object_new(TYPE_YIO_CHANNEL_WEBSOCK));
    wioc->master = master;
    yio_channel_set_follow_coroutine_ctx(&wioc->parent, master->follow_coroutine_ctx);
    if (yio_channel_has_feature(master, YIO_FEATURE_SHUTDOWN)) {
        yio_channel_set_feature(&wioc->parent, YIO_FEATURE_SHUTDOWN);
    }
    object_ref(master);
    trace_yio_channel_websock_new_server(wioc, master);
    return wioc;
}

void yio_channel_websock_handshake(YIOChannelWebsock *ioc, YIOTaskFunc func, gpointer opaque,
                                   GDestroyNotify destroy)
{
    YIOTask *task = yio_task_new(OBJECT(ioc), func, opaque, destroy);
    trace_yio_channel_websock_handshake_start(ioc);
    trace_yio_channel_websock_handshake_pending(ioc, G_IO_IN);
    ioc->handshake_task = task;
    ioc->handshake_tag = yio_channel_add_watch(ioc->master, G_IO_IN,
                                               yio_channel_websock_handshake_io, task, nullptr);
}

/* ---- Data path ---- */

static ssize_t yio_channel_websock_push_output(YIOChannelWebsock *wioc, Error **errp)
{
    ssize_t done = 0;
    while (!buffer_empty(&wioc->wire_out)) {
        struct iovec iov = {.iov_base = wioc->wire_out.data, .iov_len = wioc->wire_out.offset};
        ssize_t ret = yio_channel_writev(wioc->master, &iov, 1, errp);
        if (ret < 0) {
            return ret == YIO_CHANNEL_ERR_BLOCK && done > 0 ? done : ret;
        }
        buffer_advance(&wioc->wire_out, ret);
        wioc->pong_pending = wioc->pong_pending > (uint64_t)ret ? wioc->pong_pending - ret : 0;
        done += ret;
    }
    return done;
}

/* Sends a close frame and shuts the master down; neither step reports errors. */
static void yio_channel_websock_write_close(YIOChannelWebsock *wioc, uint16_t status,
                                            const char *reason)
{
    websock_encode_close(wioc, &wioc->wire_out, status, reason);
    yio_channel_websock_push_output(wioc, nullptr);
    yio_channel_shutdown(wioc->master, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
}

/* Decodes the frames held in wire_in; a refused frame closes the connection. */
static int yio_channel_websock_decode_wire(YIOChannelWebsock *wioc, Error **errp)
{
    WebsockFrames frames = yio_channel_websock_frames(wioc);
    WebsockClose close = {};
    int ret = websock_decode(&frames, &close, errp);
    if (ret == -1) {
        yio_channel_websock_write_close(wioc, close.status, close.reason);
    }
    return ret;
}

/* Decoded payload the reader has not taken yet. */
static size_t yio_channel_websock_unread(YIOChannelWebsock *wioc)
{
    return wioc->payload_in.offset - wioc->payload_pos;
}

/* Hands n bytes of payload to the reader. */
static void yio_channel_websock_consume(YIOChannelWebsock *wioc, size_t n)
{
    if (n == 0) {
        return;
    }
    wioc->payload_pos += n;
    size_t unread = yio_channel_websock_unread(wioc);
    if (unread == 0) {
        /*
         * Emptied: start over at the front. The storage stays, as it would
         * for the next frames anyway; the bound on unread payload caps it.
         */
        wioc->payload_pos = 0;
        wioc->payload_in.offset = 0;
    } else if (wioc->payload_pos >= unread) {
        buffer_advance(&wioc->payload_in, wioc->payload_pos);
        wioc->payload_pos = 0;
    }
}

/* Whether the master may be read: room for frames, and the reader keeping up. */
static bool yio_channel_websock_wants_input(YIOChannelWebsock *wioc, size_t wire_limit)
{
    return wioc->wire_in.offset < wire_limit &&
           yio_channel_websock_unread(wioc) < WEBSOCK_MAX_UNREAD;
}

static ssize_t yio_channel_websock_read_wire(YIOChannelWebsock *wioc, Error **errp)
{
    if (yio_channel_websock_wants_input(wioc, WEBSOCK_MAX_WIRE_READ)) {
        size_t want = WEBSOCK_MAX_WIRE_READ - wioc->wire_in.offset;
        buffer_reserve(&wioc->wire_in, want);
        struct iovec iov = {.iov_base = buffer_end(&wioc->wire_in), .iov_len = want};
        ssize_t ret = yio_channel_readv(wioc->master, &iov, 1, errp);
        if (ret < 0) {
            return ret;
        }
        if (ret == 0) {
            wioc->eof_seen = true;
            if (buffer_empty(&wioc->wire_in)) {
                return 0;
            }
            /*
             * The rest of a frame will never come: say so instead of
             * waiting for it on a master that stays readable at its end.
             */
            error_setg(errp, WEBSOCK_MSG_EOF_IN_FRAME);
            return -1;
        }
        wioc->wire_in.offset += ret;
    }
    return yio_channel_websock_decode_wire(wioc, errp);
}

static gboolean yio_channel_websock_flush(YIOChannel *, GIOCondition condition, gpointer data);

static void yio_channel_websock_flush_free(gpointer data)
{
    object_unref(data);
}

static void yio_channel_websock_rearm_flush(YIOChannelWebsock *wioc)
{
    yio_channel_websock_remove_source(&wioc->flush_tag);
    if (wioc->saved_error) {
        return;
    }
    unsigned condition = 0;
    if (!buffer_empty(&wioc->wire_out)) {
        condition |= G_IO_OUT;
    }
    if (yio_channel_websock_wants_input(wioc, WEBSOCK_MAX_QUEUED) && !wioc->eof_seen) {
        condition |= G_IO_IN;
    }
    if (condition) {
        object_ref(wioc);
        wioc->flush_tag = yio_channel_add_watch_full(wioc->master, (GIOCondition)condition,
                                                     yio_channel_websock_flush, wioc,
                                                     yio_channel_websock_flush_free, nullptr);
    }
}

/* Moves bytes for a master ready for condition; a failure lands in saved_error. */
static void yio_channel_websock_pump(YIOChannelWebsock *wioc, GIOCondition condition)
{
    ssize_t ret = 0;
    if (condition & G_IO_OUT) {
        ret = yio_channel_websock_push_output(wioc, &wioc->saved_error);
    }
    if (ret >= 0 && (condition & G_IO_IN)) {
        yio_channel_websock_read_wire(wioc, &wioc->saved_error);
    }
}

static gboolean yio_channel_websock_flush(YIOChannel *, GIOCondition condition, gpointer data)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(data);
    yio_channel_websock_pump(wioc, condition);
    /* The watch that fired goes; rearming installs a fresh one. */
    wioc->flush_tag = 0;
    yio_channel_websock_rearm_flush(wioc);
    return FALSE;
}

/*
 * Decodes frames already held in wire_in, as the flush watch would after a
 * read: frames that came with the upgrade request arrive with no further
 * readiness on the master to announce them.
 */
static void yio_channel_websock_decode_buffered(YIOChannelWebsock *wioc)
{
    yio_channel_websock_decode_wire(wioc, &wioc->saved_error);
    yio_channel_websock_rearm_flush(wioc);
}

static ssize_t yio_channel_websock_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                          int *, size_t, int, Error **errp)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    if (wioc->saved_error) {
        error_propagate(errp, error_copy(wioc->saved_error));
        return -1;
    }
    if (wioc->eof_seen) {
        error_setg(errp, "%s", WEBSOCK_MSG_BROKEN_PIPE);
        return -1;
    }
    size_t total = 0;
    for (size_t i = 0; i < niov; i++) {
        total += iov[i].iov_len;
    }
    size_t room = wioc->wire_out.offset < WEBSOCK_MAX_QUEUED
                      ? WEBSOCK_MAX_QUEUED - wioc->wire_out.offset
                      : 0;
    size_t want = MIN(total, room);
    if (want) {
        websock_encode(wioc, &wioc->wire_out, WEBSOCK_OPCODE_BINARY, iov, niov, want);
    }
    ssize_t ret = yio_channel_websock_push_output(wioc, errp);
    if (ret < 0 && ret != YIO_CHANNEL_ERR_BLOCK) {
        yio_channel_websock_remove_source(&wioc->flush_tag);
        return -1;
    }
    yio_channel_websock_rearm_flush(wioc);
    return want ? (ssize_t)want : YIO_CHANNEL_ERR_BLOCK;
}

static ssize_t yio_channel_websock_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                         int **, size_t *, int, Error **errp)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    if (wioc->saved_error) {
        error_propagate(errp, error_copy(wioc->saved_error));
        return -1;
    }
    if (yio_channel_websock_unread(wioc) == 0) {
        ssize_t ret = yio_channel_websock_read_wire(wioc, errp);
        if (ret < 0) {
            return ret;
        }
        /*
         * Frames without payload (pings, pongs, empty binary frames) are
         * no end of file: while the peer is open, ask the caller to wait.
         */
        if (yio_channel_websock_unread(wioc) == 0 && !wioc->eof_seen) {
            yio_channel_websock_rearm_flush(wioc);
            return YIO_CHANNEL_ERR_BLOCK;
        }
    }
    const uint8_t *from = wioc->payload_in.data + wioc->payload_pos;
    size_t unread = yio_channel_websock_unread(wioc);
    size_t copied = 0;
    for (size_t i = 0; i < niov; i++) {
        size_t len = MIN(iov[i].iov_len, unread - copied);
        if (len) {
            memcpy(iov[i].iov_base, from + copied, len);
        }
        copied += len;
        if (len < iov[i].iov_len) {
            break;
        }
    }
    yio_channel_websock_consume(wioc, copied);
    yio_channel_websock_rearm_flush(wioc);
    return copied;
}

static int yio_channel_websock_set_blocking(YIOChannel *ioc, bool enabled, Error **errp)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    YIOChannelClass *mklass = YIO_CHANNEL_GET_CLASS(wioc->master);
    return mklass->ops.set_blocking(wioc->master, enabled, errp) == 0 ? 0 : -1;
}

static void yio_channel_websock_set_delay(YIOChannel *ioc, bool enabled)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    YIOChannelClass *mklass = YIO_CHANNEL_GET_CLASS(wioc->master);
    if (mklass->ops.set_delay) {
        mklass->ops.set_delay(wioc->master, enabled);
    }
}

static void yio_channel_websock_set_cork(YIOChannel *ioc, bool enabled)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    YIOChannelClass *mklass = YIO_CHANNEL_GET_CLASS(wioc->master);
    if (mklass->ops.set_cork) {
        mklass->ops.set_cork(wioc->master, enabled);
    }
}

static int yio_channel_websock_shutdown(YIOChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    return yio_channel_shutdown(YIO_CHANNEL_WEBSOCK(ioc)->master, how, errp);
}

static int yio_channel_websock_close(YIOChannel *ioc, Error **errp)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    YIOChannelClass *mklass = YIO_CHANNEL_GET_CLASS(wioc->master);
    trace_yio_channel_websock_close(wioc);
    buffer_free(&wioc->wire_in);
    buffer_free(&wioc->wire_out);
    buffer_free(&wioc->payload_in);
    wioc->payload_pos = 0;
    yio_channel_websock_remove_source(&wioc->handshake_tag);
    yio_channel_websock_remove_source(&wioc->flush_tag);
    error_free(wioc->saved_error);
    wioc->saved_error = nullptr;
    int ret = mklass->ops.close(wioc->master, errp);

    /*
     * Its watch is gone, so nothing else would ever complete the handshake:
     * its callback would never run and the task would hold the channel for
     * good. The callback may drop the caller's last other reference.
     */
    if (wioc->handshake_task) {
        Error *err = nullptr;
        error_setg(&err, WEBSOCK_MSG_CLOSED_IN_HANDSHAKE);
        object_ref(wioc);
        yio_channel_websock_handshake_end(wioc, wioc->handshake_task, err);
        object_unref(wioc);
    }
    return ret;
}

/* ---- Watch source ---- */

typedef struct YIOChannelWebsockWatch {
    GSource source;
    YIOChannelWebsock *wioc;
    GIOCondition condition;
} YIOChannelWebsockWatch;

/*
 * Like poll on a descriptor at end of file or in error, a direction whose
 * next transfer would not block (it returns 0 or fails at once) is ready,
 * so a waiter for it wakes up to learn the outcome.
 */
static GIOCondition yio_channel_websock_source_ready(YIOChannelWebsockWatch *watch)
{
    YIOChannelWebsock *wioc = watch->wioc;
    bool ended = wioc->eof_seen || wioc->saved_error;
    unsigned cond = 0;
    if (yio_channel_websock_unread(wioc) > 0 || ended) {
        cond |= G_IO_IN;
    }
    if (wioc->wire_out.offset < WEBSOCK_MAX_QUEUED || ended) {
        cond |= G_IO_OUT;
    }
    if (wioc->eof_seen) {
        cond |= G_IO_HUP;
    }
    if (wioc->saved_error) {
        cond |= G_IO_ERR;
    }
    return (GIOCondition)(cond & watch->condition);
}

static gboolean yio_channel_websock_source_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return yio_channel_websock_source_ready((YIOChannelWebsockWatch *)source) != 0;
}

static gboolean yio_channel_websock_source_check(GSource *source)
{
    return yio_channel_websock_source_ready((YIOChannelWebsockWatch *)source) != 0;
}

static gboolean yio_channel_websock_source_dispatch(GSource *source, GSourceFunc callback,
                                                    gpointer user_data)
{
    YIOChannelWebsockWatch *watch = (YIOChannelWebsockWatch *)source;
    YIOChannelWatchFunc func = (YIOChannelWatchFunc)(void *)callback;
    GIOCondition ready = yio_channel_websock_source_ready(watch);
    /* Dispatched for its master watch, which moved bytes but made nothing ready. */
    if (!ready) {
        return G_SOURCE_CONTINUE;
    }
    return func(&watch->wioc->parent, ready, user_data);
}

static void yio_channel_websock_source_finalize(GSource *source)
{
    object_unref(((YIOChannelWebsockWatch *)source)->wioc);
}

static GSourceFuncs yio_channel_websock_source_funcs = {
    .prepare = yio_channel_websock_source_prepare,
    .check = yio_channel_websock_source_check,
    .dispatch = yio_channel_websock_source_dispatch,
    .finalize = yio_channel_websock_source_finalize,
};

/* The master watch inside a channel watch: moves the bytes the waiter needs. */
static gboolean yio_channel_websock_source_pump(YIOChannel *, GIOCondition condition,
                                                gpointer data)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(data);
    if (wioc->saved_error) {
        return G_SOURCE_CONTINUE;
    }
    if (wioc->eof_seen) {
        condition = (GIOCondition)(condition & ~G_IO_IN);
    }
    yio_channel_websock_pump(wioc, condition);
    yio_channel_websock_rearm_flush(wioc);
    return G_SOURCE_CONTINUE;
}

/*
 * The flush watch lives in the default main context, but a watch on the
 * channel may be attached anywhere: yio_channel_wait runs one in a private
 * context, where nothing would ever move a byte. So each watch carries a
 * watch on the master as a child source, attached wherever the watch is,
 * that does the flush watch's work for the directions it waits for. The
 * child lives and dies with its parent and needs no reference of its own.
 */
static GSource *yio_channel_websock_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(ioc);
    GSource *source =
        g_source_new(&yio_channel_websock_source_funcs, sizeof(YIOChannelWebsockWatch));
    YIOChannelWebsockWatch *watch = (YIOChannelWebsockWatch *)source;
    watch->wioc = wioc;
    object_ref(wioc);
    watch->condition = condition;

    unsigned master_condition = condition & (G_IO_IN | G_IO_OUT);
    if (master_condition) {
        GSource *pump = yio_channel_create_watch(wioc->master, (GIOCondition)master_condition);
        g_source_set_callback(pump, G_SOURCE_FUNC(yio_channel_websock_source_pump), wioc,
                              nullptr);
        g_source_add_child_source(source, pump);
        g_source_unref(pump);
    }
    yio_channel_websock_rearm_flush(wioc);
    return source;
}

/* ---- Type ---- */

static void yio_channel_websock_finalize(Object *obj)
{
    YIOChannelWebsock *wioc = YIO_CHANNEL_WEBSOCK(obj);
    buffer_free(&wioc->wire_in);
    buffer_free(&wioc->wire_out);
    buffer_free(&wioc->payload_in);
    yio_channel_websock_remove_source(&wioc->handshake_tag);
    yio_channel_websock_remove_source(&wioc->flush_tag);
    error_free(wioc->saved_error);
    object_unref(wioc->master);
}

static const YIOChannelOps yio_channel_websock_ops = {
    .writev = yio_channel_websock_writev,
    .readv = yio_channel_websock_readv,
    .close = yio_channel_websock_close,
    .create_watch = yio_channel_websock_create_watch,
    .set_blocking = yio_channel_websock_set_blocking,
    .shutdown = yio_channel_websock_shutdown,
    .set_cork = yio_channel_websock_set_cork,
    .set_delay = yio_channel_websock_set_delay,
};

static void yio_channel_websock_class_init(ObjectClass *klass, void *)
{
    YIO_CHANNEL_CLASS(klass)->ops = yio_channel_websock_ops;
}

static const TypeInfo yio_channel_websock_info = {
    .name = TYPE_YIO_CHANNEL_WEBSOCK,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelWebsock),
    .instance_finalize = yio_channel_websock_finalize,
    .class_init = yio_channel_websock_class_init,
};

static void yio_channel_websock_register_types(void)
{
    type_register_static(&yio_channel_websock_info);
}

module_init(yio_channel_websock_register_types, MODULE_INIT_OBJECT_TYPE)
