/*
 * The network listener. Accept failures stay silent: the watch remains and
 * waits for the next connection, since a client that gave up between the
 * wake-up and the accept is no reason to stop listening.
 *
 * Every accept watch holds a reference on the listener, dropped by the
 * watch's destroy function, so the listener outlives the watches that
 * call into it, including one that its own callback removes.
 */
#include "io/net-listener.h"

#include "io/dns-resolver.h"
#include "util/module.h"

// Gathers listening socket channels and hands each connection they accept to one client callback,
// or to a caller blocked in a wait. Channels enter already listening, or through an open that
// resolves an address and tries each result. The channel and watch arrays share one index and one
// count, so the code that grows, watches, waits on or closes them walks both in step. Accept
// watches exist only while a client callback is set; replacing the callback, waiting for a client
// and disconnecting all begin by removing them.
YIONetListener *yio_net_listener_new(void)
{
    return YIO_NET_LISTENER(object_new(TYPE_YIO_NET_LISTENER));
}

void yio_net_listener_set_name(YIONetListener *listener, const char *name)
{
    g_free(listener->name);
    listener->name = g_strdup(name);
}

/* ---- Accept watches ---- */

static gboolean yio_net_listener_accept(YIOChannel *ioc, GIOCondition, gpointer opaque)
{
    YIONetListener *listener = YIO_NET_LISTENER(opaque);
    YIOChannelSocket *sioc = yio_channel_socket_accept(YIO_CHANNEL_SOCKET(ioc), -1, NULL);

    if (!sioc) {
        return TRUE;
    }
    // With no callback set, the accepted channel simply loses its only reference held here at the
    // unref below.
    if (listener->client_func) {
        listener->client_func(listener, sioc, listener->client_data);
    }
    object_unref(sioc);
    return TRUE;
}

static void yio_net_listener_watch_release(gpointer opaque)
{
    object_unref(opaque);
}

// The reference taken here is given back by the release function when the source lets go of its
// callback data, so each watch accounts for exactly one.
static GSource *yio_net_listener_watch(YIONetListener *listener, YIOChannelSocket *sioc,
                                       GMainContext *context)
{
    object_ref(listener);
    return yio_channel_add_watch_source(&sioc->parent, G_IO_IN, yio_net_listener_accept,
                                        listener, yio_net_listener_watch_release, context);
}

// Destroying detaches the source, and the unref drops the separate reference that adding the watch
// returned. Clearing the slot lets this run again harmlessly, as when a disconnect follows a
// removed callback.
static void yio_net_listener_remove_watches(YIONetListener *listener)
{
    for (size_t i = 0; i < listener->count; i++) {
        if (listener->watches[i]) {
            g_source_destroy(listener->watches[i]);
            g_source_unref(listener->watches[i]);
            listener->watches[i] = NULL;
        }
    }
}

// Overwrites the slots without looking at them, so the old watches must have been removed first or
// their sources would be lost.
static void yio_net_listener_install_watches(YIONetListener *listener, GMainContext *context)
{
    for (size_t i = 0; i < listener->count; i++) {
        listener->watches[i] = yio_net_listener_watch(listener, listener->channels[i], context);
    }
}

/* ---- Channels ---- */

void yio_net_listener_add(YIONetListener *listener, YIOChannelSocket *sioc)
{
    if (listener->name) {
        yio_channel_set_name(&sioc->parent, listener->name);
    }
    listener->channels = g_renew(YIOChannelSocket *, listener->channels, listener->count + 1);
    listener->watches = g_renew(GSource *, listener->watches, listener->count + 1);
    listener->channels[listener->count] = sioc;
    // g_renew leaves the new slot uninitialised, and removal tests it for null. With two channels
    // present, both arrays grow to three, slot 2 is filled, and only then does the count become 3.
    listener->watches[listener->count] = NULL;
    object_ref(sioc);
    listener->connected = true;
    if (listener->client_func) {
        listener->watches[listener->count] = yio_net_listener_watch(listener, sioc, NULL);
    }
    listener->count++;
}

int yio_net_listener_open_sync(YIONetListener *listener, SocketAddress *addr, int num,
                               Error **errp)
{
    YIODNSResolver *resolver = yio_dns_resolver_get_instance();
    SocketAddress **resaddrs;
    size_t nresaddrs;
    Error *first_err = NULL;
    bool listening = false;

    if (yio_dns_resolver_lookup_sync(resolver, addr, &nresaddrs, &resaddrs, errp) < 0) {
        return -1;
    }
    for (size_t i = 0; i < nresaddrs; i++) {
        YIOChannelSocket *sioc = yio_channel_socket_new();

        /* Only the first failure is kept: later ones tend to repeat it. */
        if (yio_channel_socket_listen_sync(sioc, resaddrs[i], num,
                                           first_err ? NULL : &first_err) == 0) {
            yio_net_listener_add(listener, sioc);
            listening = true;
        }
        yapi_free_SocketAddress(resaddrs[i]);
        // After a successful listen the listener holds its own reference, so this drops just the
        // local one; after a failure it drops the last.
        object_unref(sioc);
    }
    g_free(resaddrs);

    if (!listening) {
        error_propagate(errp, first_err);
        return -1;
    }
    // One listening address is enough: if the first of three fails and the second listens, the
    // stored error is discarded and the result is 0.
    error_free(first_err);
    return 0;
}

void yio_net_listener_set_client_func_full(YIONetListener *listener,
                                           YIONetListenerAcceptFunc func, gpointer data,
                                           GDestroyNotify notify, GMainContext *context)
{
    if (listener->client_notify) {
        listener->client_notify(listener->client_data);
    }
    listener->client_func = func;
    listener->client_data = data;
    listener->client_notify = notify;

    yio_net_listener_remove_watches(listener);
    if (func) {
        yio_net_listener_install_watches(listener, context);
    }
}

void yio_net_listener_set_client_func(YIONetListener *listener, YIONetListenerAcceptFunc func,
                                      gpointer data, GDestroyNotify notify)
{
    yio_net_listener_set_client_func_full(listener, func, data, notify, NULL);
}

/* ---- Waiting for one client ---- */

typedef struct YIONetListenerWait {
    GMainLoop *loop;
    YIOChannelSocket *sioc;
} YIONetListenerWait;

static gboolean yio_net_listener_wait_accept(YIOChannel *ioc, GIOCondition, gpointer opaque)
{
    YIONetListenerWait *wait = static_cast<YIONetListenerWait *>(opaque);
    YIOChannelSocket *sioc = yio_channel_socket_accept(YIO_CHANNEL_SOCKET(ioc), -1, NULL);

    if (!sioc) {
        return TRUE;
    }
    if (wait->sioc) {
        /* Only one client was asked for: this one is turned away. */
        object_unref(sioc);
    } else {
        wait->sioc = sioc;
        // Quitting doesn't cut short the current iteration: other sources already found ready are
        // still dispatched, so this function can run again with the client already stored.
        g_main_loop_quit(wait->loop);
    }
    return TRUE;
}

// Runs a private main context, so sources on other contexts are not dispatched by this loop. At
// least one channel must have been added, because only a successful accept ends the loop.
YIOChannelSocket *yio_net_listener_wait_client(YIONetListener *listener)
{
    GMainContext *ctx = g_main_context_new();
    YIONetListenerWait wait = {g_main_loop_new(ctx, TRUE), NULL};
    GSource **sources = g_new0(GSource *, listener->count);

    yio_net_listener_remove_watches(listener);
    for (size_t i = 0; i < listener->count; i++) {
        sources[i] = yio_channel_create_watch(&listener->channels[i]->parent, G_IO_IN);
        g_source_set_callback(sources[i], G_SOURCE_FUNC(yio_net_listener_wait_accept), &wait,
                              NULL);
        g_source_attach(sources[i], ctx);
    }
    g_main_loop_run(wait.loop);

    // The callbacks point at the wait record on this stack frame, so the sources must be gone
    // before returning.
    for (size_t i = 0; i < listener->count; i++) {
        g_source_destroy(sources[i]);
        g_source_unref(sources[i]);
    }
    g_free(sources);
    g_main_loop_unref(wait.loop);
    g_main_context_unref(ctx);

    if (listener->client_func) {
        yio_net_listener_install_watches(listener, NULL);
    }
    return wait.sioc;
}

/* ---- Disconnecting ---- */

void yio_net_listener_disconnect(YIONetListener *listener)
{
    // Makes a repeated call do nothing, which finalization relies on after an explicit disconnect.
    // The closed channels stay in the array, still referenced, until then.
    if (!listener->connected) {
        return;
    }
    yio_net_listener_remove_watches(listener);
    for (size_t i = 0; i < listener->count; i++) {
        yio_channel_close(&listener->channels[i]->parent, NULL);
    }
    listener->connected = false;
}

bool yio_net_listener_is_connected(YIONetListener *listener)
{
    return listener->connected;
}

static void yio_net_listener_finalize(Object *obj)
{
    YIONetListener *listener = YIO_NET_LISTENER(obj);

    if (listener->client_notify) {
        listener->client_notify(listener->client_data);
    }
    // Must come before the arrays are freed, since it walks both of them.
    yio_net_listener_disconnect(listener);
    for (size_t i = 0; i < listener->count; i++) {
        object_unref(listener->channels[i]);
    }
    g_free(listener->channels);
    g_free(listener->watches);
    g_free(listener->name);
}

static const TypeInfo yio_net_listener_info = {
    .name = TYPE_YIO_NET_LISTENER,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YIONetListener),
    .instance_finalize = yio_net_listener_finalize,
};

static void yio_net_listener_register_types(void)
{
    type_register_static(&yio_net_listener_info);
}

module_init(yio_net_listener_register_types, MODULE_INIT_OBJECT_TYPE)
