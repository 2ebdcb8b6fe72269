/*
 * The network listener ("yio-net-listener"): a set of listening socket
 * channels, usually one per address a socket address resolves to, whose
 * accepted connections all go to one client callback, or to a caller that
 * blocks until one client arrives.
 *
 * A listener is driven from the thread that runs the main context its
 * accept watches are attached to. Each installed watch holds a reference
 * on the listener, so a listener with a client callback lives until its
 * watches go (disconnect, a new callback, or a wait for a client).
 */
#ifndef IO_NET_LISTENER_H
#define IO_NET_LISTENER_H

#include <glib.h>
#include <stdbool.h>
#include <stddef.h>

#include "io/channel-socket.h"
#include "util/error.h"
#include "yapi/yapi-types-sockets.h"
#include "yom/object.h"

#define TYPE_YIO_NET_LISTENER "yio-net-listener"
#define YIO_NET_LISTENER(obj) OBJECT_CHECK(YIONetListener, (obj), TYPE_YIO_NET_LISTENER)

typedef struct YIONetListener YIONetListener;

/* Gets each accepted channel; it takes its own reference to keep it. */
typedef void (*YIONetListenerAcceptFunc)(YIONetListener *listener, YIOChannelSocket *sioc,
                                         gpointer data);

struct YIONetListener {
    Object parent;
    /* Given to every channel added afterwards. */
    char *name;
    /* One reference each; watches[i] is channel i's accept watch, or null. */
    YIOChannelSocket **channels;
    GSource **watches;
    size_t count;
    /* Set once a channel was added, cleared by disconnect. */
    bool connected;
    YIONetListenerAcceptFunc client_func;
    gpointer client_data;
    /* Releases client_data when the callback is replaced and at finalization. */
    GDestroyNotify client_notify;
};

YIONetListener *yio_net_listener_new(void);
void yio_net_listener_set_name(YIONetListener *listener, const char *name);
/*
 * Listens on every address addr resolves to: 0 when at least one listens,
 * else -1 with the first error.
 */
int yio_net_listener_open_sync(YIONetListener *listener, SocketAddress *addr, int num,
                               Error **errp);
/* Adds a channel that already listens; the listener takes a reference. */
void yio_net_listener_add(YIONetListener *listener, YIOChannelSocket *sioc);
/*
 * Replaces the client callback (the old data's notify runs first) and
 * moves the accept watches to context (null: the default main context);
 * a null callback removes them.
 */
void yio_net_listener_set_client_func_full(YIONetListener *listener,
                                           YIONetListenerAcceptFunc func, gpointer data,
                                           GDestroyNotify notify, GMainContext *context);
void yio_net_listener_set_client_func(YIONetListener *listener, YIONetListenerAcceptFunc func,
                                      gpointer data, GDestroyNotify notify);
/*
 * Blocks until a client connects on any channel and returns its new
 * channel (the caller's reference); clients that arrive in the same
 * iteration are refused. The accept watches pause meanwhile.
 */
YIOChannelSocket *yio_net_listener_wait_client(YIONetListener *listener);
/* Removes the watches and closes every channel. */
void yio_net_listener_disconnect(YIONetListener *listener);
bool yio_net_listener_is_connected(YIONetListener *listener);

#endif
