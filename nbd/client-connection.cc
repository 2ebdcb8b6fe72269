/*
 * Background connections to an NBD server: the "nbd-connect" thread, the
 * coroutine side that claims its result, cancel and release.
 *
 * Two sides meet here: the connect thread (blocking socket calls, the
 * handshake and the pauses, no event loop) and one coroutine of the
 * owner's context. mutex orders the hand-over. running, detached,
 * wait_co and handshaking are only touched under it; while the thread
 * runs it alone writes sioc, ioc, result_info and err (sioc and err under
 * the mutex); when it is not running, the coroutine side hands them out
 * under the mutex. After the thread has ended, exactly one of err and sioc
 * is set. The waiting coroutine is resumed with aio_co_wake, so it runs
 * in its own context, never in the connect thread.
 *
 * The thread never blocks while it holds the mutex: the connect, the
 * handshake and the pauses run unlocked. A release during a pause takes
 * effect when the pause ends.
 */
#include "nbd/client-connection.h"

#include <glib.h>
#include <string.h>

#include "io/channel-socket.h"
#include "nbd/nbd-messages.h"
#include "nbd/trace.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/host-os.h"
#include "util/thread.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-visit-sockets.h"
#include "yom/object.h"

/* The first pause after a failed attempt, and the longest, in seconds. */
static constexpr uint64_t NBD_CONNECT_FIRST_PAUSE = 1;
static constexpr uint64_t NBD_CONNECT_MAX_PAUSE = 16;

struct NBDClientConnection {
    /* Set up at creation, read-only afterwards. */
    SocketAddress *saddr;
    YCryptoTLSCreds *tlscreds;
    char *tlshostname;
    NBDExportInfo initial_info; /* what each handshake asks for; owns name and x_dirty_bitmap */
    bool do_negotiation;
    bool do_retry;

    YovaMutex mutex;

    /* Written by the thread while it runs, handed out under mutex when it does not. */
    NBDExportInfo updated_info; /* name and x_dirty_bitmap always null */
    YIOChannelSocket *sioc;
    YIOChannel *ioc; /* the TLS channel over sioc, after a handshake with TLS */
    Error *err;

    bool running;
    bool detached;
    /*
     * sioc is connected and the handshake may be reading from it: release
     * shuts it down only then, because the connect itself still writes the
     * channel's descriptor.
     */
    bool handshaking;
    Coroutine *wait_co;
};

NBDClientConnection *nbd_client_connection_new(const SocketAddress *saddr, bool do_negotiation,
                                               const char *export_name,
                                               const char *x_dirty_bitmap,
                                               YCryptoTLSCreds *tlscreds,
                                               const char *tlshostname)
{
    NBDClientConnection *conn = g_new0(NBDClientConnection, 1);

    conn->saddr = yapi_clone_value(saddr, visit_type_SocketAddress);
    if (tlscreds) {
        object_ref(tlscreds);
        conn->tlscreds = tlscreds;
    }
    conn->tlshostname = g_strdup(tlshostname);
    conn->do_negotiation = do_negotiation;
    conn->initial_info.request_sizes = true;
    conn->initial_info.mode = NBD_MODE_EXTENDED;
    conn->initial_info.base_allocation = true;
    conn->initial_info.x_dirty_bitmap = g_strdup(x_dirty_bitmap);
    conn->initial_info.name = g_strdup(export_name ? export_name : "");
    yova_mutex_init(&conn->mutex);
    return conn;
}

void nbd_client_connection_enable_retry(NBDClientConnection *conn)
{
    YovaMutexGuard guard(&conn->mutex);
    conn->do_retry = true;
}

static void nbd_client_connection_do_free(NBDClientConnection *conn)
{
    if (conn->ioc) {
        yio_channel_close(conn->ioc, nullptr);
        object_unref(conn->ioc);
    }
    if (conn->sioc) {
        yio_channel_close(YIO_CHANNEL(conn->sioc), nullptr);
        object_unref(conn->sioc);
    }
    error_free(conn->err);
    yapi_free_SocketAddress(conn->saddr);
    g_free(conn->tlshostname);
    if (conn->tlscreds) {
        object_unref(conn->tlscreds);
    }
    g_free(conn->initial_info.x_dirty_bitmap);
    g_free(conn->initial_info.name);
    yova_mutex_destroy(&conn->mutex);
    g_free(conn);
}

/*
 * Connects sioc and, with info, negotiates over it. A failed handshake
 * leaves no channel open: the TLS channel it made is closed and released,
 * or else the socket is closed. 0 or a negative errno.
 */
static int nbd_connect(NBDClientConnection *conn, YIOChannelSocket *sioc, NBDExportInfo *info,
                       YIOChannel **outioc, Error **errp)
{
    *outioc = nullptr;
    int ret = yio_channel_socket_connect_sync(sioc, conn->saddr, errp);
    if (ret < 0) {
        return ret;
    }
    nbd_set_socket_send_buffer(sioc);
    yio_channel_set_delay(YIO_CHANNEL(sioc), false);
    if (!info) {
        return 0;
    }

    {
        YovaMutexGuard guard(&conn->mutex);
        conn->handshaking = true;
        /* Released during the connect: the handshake is not worth waiting for. */
        if (conn->detached) {
            yio_channel_shutdown(YIO_CHANNEL(sioc), YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        }
    }
    ret =
        nbd_receive_negotiate(YIO_CHANNEL(sioc), conn->tlscreds,
                              conn->tlscreds ? conn->tlshostname : nullptr, outioc, info, errp);
    {
        /* From here on a release must not touch the descriptor the close below drops. */
        YovaMutexGuard guard(&conn->mutex);
        conn->handshaking = false;
    }
    if (ret < 0) {
        if (*outioc) {
            yio_channel_close(*outioc, nullptr);
            object_unref(*outioc);
            *outioc = nullptr;
        } else {
            yio_channel_close(YIO_CHANNEL(sioc), nullptr);
        }
    }
    return ret;
}

/* Under mutex: ends one attempt, keeping its error; true when it failed. */
static bool nbd_connect_attempt_done(NBDClientConnection *conn, Error *local_err)
{
    error_free(conn->err);
    conn->err = local_err;
    if (!local_err) {
        return false;
    }
    object_unref(conn->sioc);
    conn->sioc = nullptr;
    return true;
}

static void *connect_thread_func(void *opaque)
{
    NBDClientConnection *conn = static_cast<NBDClientConnection *>(opaque);
    uint64_t pause = NBD_CONNECT_FIRST_PAUSE;
    bool do_free;

    yova_mutex_lock(&conn->mutex);
    while (!conn->detached) {
        Error *local_err = nullptr;

        assert(!conn->sioc);
        conn->sioc = yio_channel_socket_new();
        yova_mutex_unlock(&conn->mutex);

        conn->updated_info = conn->initial_info;
        nbd_connect(conn, conn->sioc, conn->do_negotiation ? &conn->updated_info : nullptr,
                    &conn->ioc, &local_err);
        /* These stay with initial_info. */
        conn->updated_info.name = nullptr;
        conn->updated_info.x_dirty_bitmap = nullptr;

        yova_mutex_lock(&conn->mutex);
        if (!nbd_connect_attempt_done(conn, local_err) || !conn->do_retry || conn->detached) {
            break;
        }
        trace_nbd_connect_thread_sleep(pause);
        yova_mutex_unlock(&conn->mutex);
        yova_host_sleep_ns((int64_t)pause * 1000000000LL);
        if (pause < NBD_CONNECT_MAX_PAUSE) {
            pause *= 2;
        }
        yova_mutex_lock(&conn->mutex);
    }

    assert(conn->running);
    conn->running = false;
    if (conn->wait_co) {
        aio_co_wake(conn->wait_co);
        conn->wait_co = nullptr;
    }
    do_free = conn->detached;
    yova_mutex_unlock(&conn->mutex);

    if (do_free) {
        nbd_client_connection_do_free(conn);
    }
    return nullptr;
}

void nbd_client_connection_release(NBDClientConnection *conn)
{
    bool do_free = false;

    if (!conn) {
        return;
    }
    {
        YovaMutexGuard guard(&conn->mutex);
        assert(!conn->detached);
        if (conn->running) {
            conn->detached = true;
        } else {
            do_free = true;
        }
        /* A handshake in progress fails at once instead of waiting for the server. */
        if (conn->sioc && (conn->handshaking || !conn->running)) {
            yio_channel_shutdown(YIO_CHANNEL(conn->sioc), YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        }
    }
    if (do_free) {
        nbd_client_connection_do_free(conn);
    }
}

/* Under mutex, the thread finished with a channel: hands it over. */
static YIOChannel *nbd_connection_claim(NBDClientConnection *conn, NBDExportInfo *info)
{
    if (conn->do_negotiation) {
        *info = conn->updated_info;
    }
    YIOChannel *ioc = conn->ioc;
    if (ioc) {
        /* The TLS channel holds its own reference to the socket. */
        object_unref(conn->sioc);
        conn->ioc = nullptr;
    } else {
        ioc = YIO_CHANNEL(conn->sioc);
    }
    conn->sioc = nullptr;
    return ioc;
}

YIOChannel *nbd_co_establish_connection(NBDClientConnection *conn, NBDExportInfo *info,
                                        bool blocking, Error **errp)
{
    YovaThread thread;

    assert(!conn->do_negotiation || info);
    {
        YovaMutexGuard guard(&conn->mutex);
        /* A second concurrent caller is a programming error. */
        assert(!conn->wait_co);
        if (!conn->running) {
            if (conn->sioc) {
                return nbd_connection_claim(conn, info);
            }
            conn->running = true;
            yova_thread_create(&thread, "nbd-connect", connect_thread_func, conn,
                               YOVA_THREAD_DETACHED);
        }
        if (!blocking) {
            if (conn->err) {
                error_propagate(errp, error_copy(conn->err));
            } else {
                error_setg(errp, NBD_MSG_NO_CONNECTION);
            }
            return nullptr;
        }
        conn->wait_co = yova_coroutine_self();
    }

    /* Woken by the thread's end or by a cancel. */
    yova_coroutine_yield();

    YovaMutexGuard guard(&conn->mutex);
    if (conn->running) {
        /* Cancelled: the thread goes on, and its result waits for the next call. */
        if (conn->err) {
            error_propagate(errp, error_copy(conn->err));
        } else {
            error_setg(errp, NBD_MSG_CONNECT_CANCELLED);
        }
        return nullptr;
    }
    if (conn->err) {
        error_propagate(errp, error_copy(conn->err));
        return nullptr;
    }
    assert(conn->sioc);
    return nbd_connection_claim(conn, info);
}

void nbd_co_establish_connection_cancel(NBDClientConnection *conn)
{
    Coroutine *wait_co;

    {
        YovaMutexGuard guard(&conn->mutex);
        wait_co = conn->wait_co;
        conn->wait_co = nullptr;
    }
    if (wait_co) {
        aio_co_wake(wait_co);
    }
}
