/*
 * The TLS channel over its master. The session pushes and pulls through
 * the master's own writev and readv; each pending handshake or bye step
 * waits on one master watch in the direction the session is blocked in.
 * Watches on the channel also fire while the session holds decrypted input
 * the master's descriptor would not signal.
 *
 * Closing the channel during a step removes the step's watch and completes
 * its task with an error, so the caller hears of it and the task's
 * reference on the channel goes away.
 */
#include "io/channel-tls.h"

#include <atomic>

#include "io/channel-messages.h"
#include "io/trace.h"
#include "util/module.h"

// One pending handshake or bye step. It owns a reference on context (null for the default one).
// The watch that carries it has no destroy function, so whoever ends the wait,
// yio_channel_tls_resume or yio_channel_tls_cancel, must free it.
struct YIOChannelTLSWait {
    YIOTask *task;
    GMainContext *context;
};

// source must stay the first field: GLib allocates the whole record and hands back a GSource
// pointer, which is cast to this type. The record holds a reference on tioc, dropped by its
// finalize function.
typedef struct YIOChannelTLSPending {
    GSource source;
    YIOChannelTLS *tioc;
} YIOChannelTLSPending;

/* ---- Transport ---- */

static ssize_t yio_channel_tls_write_handler(const char *buf, size_t len, void *opaque,
                                             Error **errp)
{
    YIOChannelTLS *tioc = static_cast<YIOChannelTLS *>(opaque);
    struct iovec iov = {.iov_base = const_cast<char *>(buf), .iov_len = len};
    ssize_t ret = YIO_CHANNEL_GET_CLASS(tioc->master)
                      ->ops.writev(tioc->master, &iov, 1, nullptr, 0, 0, errp);
    // Blocking is told apart before the general test below, because folding it into -1 would make
    // the session fail instead of wait.
    if (ret == YIO_CHANNEL_ERR_BLOCK) {
        return YCRYPTO_TLS_WOULD_BLOCK;
    }
    return ret < 0 ? -1 : ret;
}

static ssize_t yio_channel_tls_read_handler(char *buf, size_t len, void *opaque, Error **errp)
{
    YIOChannelTLS *tioc = static_cast<YIOChannelTLS *>(opaque);
    struct iovec iov = {.iov_base = buf, .iov_len = len};
    ssize_t ret = YIO_CHANNEL_GET_CLASS(tioc->master)
                      ->ops.readv(tioc->master, &iov, 1, nullptr, nullptr, 0, errp);
    if (ret == YIO_CHANNEL_ERR_BLOCK) {
        return YCRYPTO_TLS_WOULD_BLOCK;
    }
    return ret < 0 ? -1 : ret;
}

/* ---- Creation ---- */

static YIOChannelTLS *yio_channel_tls_new(YIOChannel *master, YCryptoTLSCreds *creds,
                                          const char *hostname, const char *authzid,
                                          YCryptoTLSCredsEndpoint endpoint, Error **errp)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(object_new(TYPE_YIO_CHANNEL_TLS));
    tioc->master = master;
    yio_channel_set_follow_coroutine_ctx(&tioc->parent, master->follow_coroutine_ctx);
    // Shutdown is forwarded to the master, so the feature is offered only if the master has it.
    if (yio_channel_has_feature(master, YIO_FEATURE_SHUTDOWN)) {
        yio_channel_set_feature(&tioc->parent, YIO_FEATURE_SHUTDOWN);
    }
    // Taken before the session is created: the failure path below drops tioc, whose finalizer
    // releases master, and without this reference it would release the caller's.
    object_ref(master);

    tioc->session = ycrypto_tls_session_new(creds, hostname, authzid, endpoint, errp);
    if (!tioc->session) {
        object_unref(tioc);
        return nullptr;
    }
    // The session gets tioc as a plain pointer with no reference taken. That is enough, because
    // tioc owns the session and frees it in its own finalizer.
    ycrypto_tls_session_set_callbacks(tioc->session, yio_channel_tls_write_handler,
                                      yio_channel_tls_read_handler, tioc);
    return tioc;
}

YIOChannelTLS *yio_channel_tls_new_server(YIOChannel *master, YCryptoTLSCreds *creds,
                                          const char *authzid, Error **errp)
{
    YIOChannelTLS *tioc = yio_channel_tls_new(master, creds, nullptr, authzid,
                                              YCRYPTO_TLS_CREDS_ENDPOINT_SERVER, errp);
    if (tioc) {
        trace_yio_channel_tls_new_server(tioc, master, creds, authzid ? authzid : "<none>");
    }
    return tioc;
}

YIOChannelTLS *yio_channel_tls_new_client(YIOChannel *master, YCryptoTLSCreds *creds,
                                          const char *hostname, Error **errp)
{
    YIOChannelTLS *tioc = yio_channel_tls_new(master, creds, hostname, nullptr,
                                              YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
    if (tioc) {
        trace_yio_channel_tls_new_client(tioc, master, creds, hostname ? hostname : "<none>");
    }
    return tioc;
}

YCryptoTLSSession *yio_channel_tls_get_session(YIOChannelTLS *ioc)
{
    return ioc->session;
}

/* ---- Handshake and bye ---- */

static YIOChannelTLSWait *yio_channel_tls_wait_new(YIOTask *task, GMainContext *context)
{
    YIOChannelTLSWait *wait = g_new0(YIOChannelTLSWait, 1);
    wait->task = task;
    wait->context = context ? g_main_context_ref(context) : nullptr;
    return wait;
}

static void yio_channel_tls_wait_free(YIOChannelTLSWait *wait)
{
    if (wait->context) {
        g_main_context_unref(wait->context);
    }
    g_free(wait);
}

static void yio_channel_tls_fail(YIOTask *task, Error *err)
{
    yio_task_set_error(task, err);
    yio_task_complete(task);
}

static gboolean yio_channel_tls_handshake_io(YIOChannel *, GIOCondition, gpointer data);
static gboolean yio_channel_tls_bye_io(YIOChannel *, GIOCondition, gpointer data);

/* Waits on the master in the direction the session is blocked in. */
static void yio_channel_tls_wait(YIOChannelTLS *tioc, YIOTask *task, GMainContext *context,
                                 int status, YIOChannelWatchFunc func, guint *tag,
                                 YIOChannelTLSWait **slot)
{
    YIOChannelTLSWait *wait = yio_channel_tls_wait_new(task, context);
    // A status other than sending waits for input. The callers get here only for a step that has
    // neither failed nor finished.
    GIOCondition cond = status == YCRYPTO_TLS_STEP_SENDING ? G_IO_OUT : G_IO_IN;
    *slot = wait;
    *tag = yio_channel_add_watch_full(tioc->master, cond, func, wait, nullptr, context);
}

// Goes as far as the session can without waiting. If it is blocked, the task stays open and
// yio_channel_tls_handshake_io calls this again when the master is ready; otherwise the task is
// completed here. A finished exchange is not yet success: the credentials check must also pass, or
// the task ends with its error.
static void yio_channel_tls_handshake_task(YIOChannelTLS *tioc, YIOTask *task,
                                           GMainContext *context)
{
    Error *err = nullptr;
    int status = ycrypto_tls_session_handshake(tioc->session, &err);
    if (status < 0) {
        trace_yio_channel_tls_handshake_fail(tioc);
        yio_channel_tls_fail(task, err);
        return;
    }
    if (status != YCRYPTO_TLS_STEP_DONE) {
        trace_yio_channel_tls_handshake_pending(tioc, status);
        yio_channel_tls_wait(tioc, task, context, status, yio_channel_tls_handshake_io,
                             &tioc->handshake_tag, &tioc->handshake_wait);
        return;
    }
    trace_yio_channel_tls_handshake_complete(tioc);
    if (ycrypto_tls_session_check_credentials(tioc->session, &err) < 0) {
        trace_yio_channel_tls_credentials_deny(tioc);
        yio_channel_tls_fail(task, err);
        return;
    }
    trace_yio_channel_tls_credentials_allow(tioc);
    yio_task_complete(task);
}

/*
 * A wait of the handshake or the bye has fired: forget the watch (it is
 * removed by returning G_SOURCE_REMOVE) and take the next step.
 */
static gboolean yio_channel_tls_resume(YIOChannelTLSWait *wait, guint YIOChannelTLS::*tag,
                                       YIOChannelTLSWait *YIOChannelTLS::*pending,
                                       void (*step)(YIOChannelTLS *, YIOTask *, GMainContext *))
{
    YIOTask *task = wait->task;
    GMainContext *context = wait->context;
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(yio_task_get_source(task));
    // The slots are cleared before the step, because the step may store a new wait in them, and
    // because a completed task's callback may close the channel, which must not find this spent
    // watch and remove it.
    tioc->*tag = 0;
    tioc->*pending = nullptr;
    // Plain g_free, not yio_channel_tls_wait_free: the reference on context moves to the local
    // variable, which keeps the context alive through the step and is dropped below.
    g_free(wait);
    step(tioc, task, context);
    // tioc is not used after the step, as completing the task may have released it.
    if (context) {
        g_main_context_unref(context);
    }
    return G_SOURCE_REMOVE;
}

static gboolean yio_channel_tls_handshake_io(YIOChannel *, GIOCondition, gpointer data)
{
    return yio_channel_tls_resume(static_cast<YIOChannelTLSWait *>(data),
                                  &YIOChannelTLS::handshake_tag, &YIOChannelTLS::handshake_wait,
                                  yio_channel_tls_handshake_task);
}

// The first step runs at once in the calling thread, so func may have been called before this
// returns. Thread safety is requested ahead of that first step.
void yio_channel_tls_handshake(YIOChannelTLS *ioc, YIOTaskFunc func, gpointer opaque,
                               GDestroyNotify destroy, GMainContext *context)
{
    if (yio_channel_has_feature(&ioc->parent, YIO_FEATURE_CONCURRENT_IO)) {
        ycrypto_tls_session_require_thread_safety(ioc->session);
    }
    YIOTask *task = yio_task_new(OBJECT(ioc), func, opaque, destroy);
    trace_yio_channel_tls_handshake_start(ioc);
    yio_channel_tls_handshake_task(ioc, task, context);
}

// The same pattern as the handshake, with its own tag and wait but without a credentials check, so
// a finished exchange completes the task directly.
static void yio_channel_tls_bye_task(YIOChannelTLS *tioc, YIOTask *task, GMainContext *context)
{
    Error *err = nullptr;
    int status = ycrypto_tls_session_bye(tioc->session, &err);
    if (status < 0) {
        trace_yio_channel_tls_bye_fail(tioc);
        yio_channel_tls_fail(task, err);
        return;
    }
    if (status != YCRYPTO_TLS_STEP_DONE) {
        trace_yio_channel_tls_bye_pending(tioc, status);
        yio_channel_tls_wait(tioc, task, context, status, yio_channel_tls_bye_io,
                             &tioc->bye_tag, &tioc->bye_wait);
        return;
    }
    trace_yio_channel_tls_bye_complete(tioc);
    yio_task_complete(task);
}

static gboolean yio_channel_tls_bye_io(YIOChannel *, GIOCondition, gpointer data)
{
    return yio_channel_tls_resume(static_cast<YIOChannelTLSWait *>(data),
                                  &YIOChannelTLS::bye_tag, &YIOChannelTLS::bye_wait,
                                  yio_channel_tls_bye_task);
}

static void propagate_error(YIOTask *task, gpointer opaque)
{
    yio_task_propagate_error(task, static_cast<Error **>(opaque));
}

void yio_channel_tls_bye(YIOChannelTLS *ioc, Error **errp)
{
    // errp travels as the callback's argument and is written when the task completes. If the bye
    // has to wait, that happens after this function has returned, on the default main context, so
    // errp must stay valid until then.
    YIOTask *task = yio_task_new(OBJECT(ioc), propagate_error, errp, nullptr);
    trace_yio_channel_tls_bye_start(ioc);
    yio_channel_tls_bye_task(ioc, task, nullptr);
}

/* ---- Channel operations ---- */

static ssize_t yio_channel_tls_writev(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                      int *, size_t, int, Error **errp)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    ssize_t done = 0;
    // Each element is one session write. For elements of 100 and 200 bytes, a second write taking
    // 50 returns 150, and a second write that would block returns 100. Blocking is reported only
    // when nothing was written, since the caller must not send those 100 bytes again.
    for (size_t i = 0; i < niov; i++) {
        ssize_t ret = ycrypto_tls_session_write(tioc->session, (const char *)iov[i].iov_base,
                                                iov[i].iov_len, errp);
        if (ret == YCRYPTO_TLS_WOULD_BLOCK) {
            return done ? done : YIO_CHANNEL_ERR_BLOCK;
        }
        if (ret < 0) {
            return -1;
        }
        done += ret;
        if ((size_t)ret < iov[i].iov_len) {
            return done;
        }
    }
    return done;
}

static ssize_t yio_channel_tls_readv(YIOChannel *ioc, const struct iovec *iov, size_t niov,
                                     int **, size_t *, int flags, Error **errp)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    // Set either by the caller for this one read or by an earlier shutdown of the read side, which
    // holds for later reads too. The atomic load pairs with the fetch_or in
    // yio_channel_tls_shutdown, which may run in another thread.
    bool graceful =
        (flags & YIO_READ_TOLERATE_EOF) ||
        (std::atomic_ref<uint32_t>(tioc->shut_directions).load() & YIO_CHANNEL_SHUTDOWN_READ);
    ssize_t done = 0;
    for (size_t i = 0; i < niov; i++) {
        ssize_t ret = ycrypto_tls_session_read(tioc->session, (char *)iov[i].iov_base,
                                               iov[i].iov_len, graceful, errp);
        if (ret == YCRYPTO_TLS_WOULD_BLOCK) {
            return done ? done : YIO_CHANNEL_ERR_BLOCK;
        }
        if (ret < 0) {
            return -1;
        }
        done += ret;
        // A short read, including 0 at end of input, stops here, so bytes already gathered are
        // returned first and the end is left for the next call.
        if ((size_t)ret < iov[i].iov_len) {
            return done;
        }
    }
    return done;
}

static int yio_channel_tls_set_blocking(YIOChannel *ioc, bool enabled, Error **errp)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    return YIO_CHANNEL_GET_CLASS(tioc->master)->ops.set_blocking(tioc->master, enabled, errp) ==
                   0
               ? 0
               : -1;
}

static void yio_channel_tls_set_delay(YIOChannel *ioc, bool enabled)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    YIOChannelClass *mklass = YIO_CHANNEL_GET_CLASS(tioc->master);
    // A channel kind may leave this operation out; with such a master the request is dropped
    // silently.
    if (mklass->ops.set_delay) {
        mklass->ops.set_delay(tioc->master, enabled);
    }
}

static void yio_channel_tls_set_cork(YIOChannel *ioc, bool enabled)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    YIOChannelClass *mklass = YIO_CHANNEL_GET_CLASS(tioc->master);
    if (mklass->ops.set_cork) {
        mklass->ops.set_cork(tioc->master, enabled);
    }
}

static int yio_channel_tls_shutdown(YIOChannel *ioc, YIOChannelShutdown how, Error **errp)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    // Recorded before the master is shut down, so a reader woken by the shutdown already sees it.
    // The directions are stored as bits, and the record stays even when the master's shutdown
    // fails.
    std::atomic_ref<uint32_t>(tioc->shut_directions).fetch_or(how);
    return yio_channel_shutdown(tioc->master, how, errp);
}

/* Removes a pending step's watch and completes its task with msg. */
static void yio_channel_tls_cancel(guint *tag, YIOChannelTLSWait **slot, const char *msg)
{
    // The slots are emptied first and the task is completed last, because its callback is the
    // caller's code and may use the channel again; by then the channel no longer records the step.
    YIOChannelTLSWait *wait = *slot;
    guint id = *tag;
    *tag = 0;
    *slot = nullptr;
    g_source_remove(id);
    Error *err = nullptr;
    error_setg(&err, "%s", msg);
    YIOTask *task = wait->task;
    yio_channel_tls_wait_free(wait);
    yio_channel_tls_fail(task, err);
}

// No bye is sent here; a caller that wants one runs yio_channel_tls_bye first. Pending steps are
// ended before the master closes, since their watches sit on the master.
static int yio_channel_tls_close(YIOChannel *ioc, Error **errp)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    /* A pending task's callback may drop the caller's last other reference. */
    object_ref(tioc);
    if (tioc->handshake_tag) {
        trace_yio_channel_tls_handshake_cancel(tioc);
        yio_channel_tls_cancel(&tioc->handshake_tag, &tioc->handshake_wait,
                               YIO_MSG_TLS_HANDSHAKE_CLOSED);
    }
    if (tioc->bye_tag) {
        trace_yio_channel_tls_bye_cancel(tioc);
        yio_channel_tls_cancel(&tioc->bye_tag, &tioc->bye_wait, YIO_MSG_TLS_BYE_CLOSED);
    }
    // The result is the master's alone; a cancelled step is reported through its task.
    int ret = YIO_CHANNEL_GET_CLASS(tioc->master)->ops.close(tioc->master, errp);
    object_unref(tioc);
    return ret;
}

static void yio_channel_tls_set_aio_fd_handler(YIOChannel *ioc, AioContext *read_ctx,
                                               IOHandler *io_read, AioContext *write_ctx,
                                               IOHandler *io_write, void *opaque)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    YIO_CHANNEL_GET_CLASS(tioc->master)
        ->ops.set_aio_fd_handler(tioc->master, read_ctx, io_read, write_ctx, io_write, opaque);
}

/* ---- Watches ---- */

static gboolean yio_channel_tls_source_check(GSource *source)
{
    YIOChannelTLSPending *pending = (YIOChannelTLSPending *)source;
    // For example, if a record of 16384 bytes was decrypted and the caller read 4096 of them,
    // 12288 are still in the session: the master's descriptor may show nothing, but this is true.
    return ycrypto_tls_session_check_pending(pending->tioc->session) > 0;
}

static gboolean yio_channel_tls_source_prepare(GSource *source, gint *timeout)
{
    *timeout = -1;
    return yio_channel_tls_source_check(source);
}

static gboolean yio_channel_tls_source_dispatch(GSource *, GSourceFunc, gpointer)
{
    // The child has no work of its own: being ready is enough for GLib to dispatch the parent,
    // which carries the caller's callback. Returning G_SOURCE_REMOVE would destroy the child after
    // its first use.
    return G_SOURCE_CONTINUE;
}

static void yio_channel_tls_source_finalize(GSource *source)
{
    object_unref(((YIOChannelTLSPending *)source)->tioc);
}

static GSourceFuncs yio_channel_tls_source_funcs = {
    yio_channel_tls_source_prepare,
    yio_channel_tls_source_check,
    yio_channel_tls_source_dispatch,
    yio_channel_tls_source_finalize,
    nullptr,
    nullptr,
};

/*
 * Decrypted input waiting in the session leaves the master's descriptor
 * quiet; the child source makes the parent dispatch all the same.
 */
static GSource *yio_channel_tls_create_watch(YIOChannel *ioc, GIOCondition condition)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(ioc);
    GSource *source = yio_channel_create_watch(tioc->master, condition);
    // Only a watch for input needs the child; data waiting to be read says nothing about room to
    // write.
    if (condition & G_IO_IN) {
        GSource *child =
            g_source_new(&yio_channel_tls_source_funcs, sizeof(YIOChannelTLSPending));
        ((YIOChannelTLSPending *)child)->tioc = tioc;
        // The child may outlive the caller's reference on the channel, and its check reads the
        // session.
        object_ref(tioc);
        g_source_add_child_source(source, child);
        // The parent holds its own reference after the add, so dropping this one ties the child's
        // life to the parent.
        g_source_unref(child);
    }
    return source;
}

/* ---- Type ---- */

static void yio_channel_tls_init(Object *) {}

// Not reached while a step is pending, because the pending task holds a reference on the channel;
// so there is no watch to remove here.
static void yio_channel_tls_finalize(Object *obj)
{
    YIOChannelTLS *tioc = YIO_CHANNEL_TLS(obj);
    object_unref(tioc->master);
    ycrypto_tls_session_free(tioc->session);
}

static const YIOChannelOps yio_channel_tls_ops = {
    .writev = yio_channel_tls_writev,
    .readv = yio_channel_tls_readv,
    .close = yio_channel_tls_close,
    .create_watch = yio_channel_tls_create_watch,
    .set_blocking = yio_channel_tls_set_blocking,
    .shutdown = yio_channel_tls_shutdown,
    .set_cork = yio_channel_tls_set_cork,
    .set_delay = yio_channel_tls_set_delay,
    .set_aio_fd_handler = yio_channel_tls_set_aio_fd_handler,
};

static void yio_channel_tls_class_init(ObjectClass *klass, void *)
{
    // Operations not named in the table, such as flush and peerpid, are not provided by this kind,
    // even when the master has them.
    YIO_CHANNEL_CLASS(klass)->ops = yio_channel_tls_ops;
}

static const TypeInfo yio_channel_tls_info = {
    .name = TYPE_YIO_CHANNEL_TLS,
    .parent = TYPE_YIO_CHANNEL,
    .instance_size = sizeof(YIOChannelTLS),
    .instance_init = yio_channel_tls_init,
    .instance_finalize = yio_channel_tls_finalize,
    .class_init = yio_channel_tls_class_init,
};

static void yio_channel_tls_register_types(void)
{
    type_register_static(&yio_channel_tls_info);
}

module_init(yio_channel_tls_register_types, MODULE_INIT_OBJECT_TYPE)
