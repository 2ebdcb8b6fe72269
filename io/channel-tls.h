/*
 * The TLS channel: a TLS session over another channel, its master, which
 * carries the encrypted bytes. The handshake (which ends with the session's
 * peer check) and the close notification run as tasks driven by one watch
 * at a time on the master; afterwards reads and writes pass through the
 * session.
 *
 *     YIOChannelTLS *tioc = yio_channel_tls_new_client(master, creds, "host", errp);
 *     yio_channel_tls_handshake(tioc, done, opaque, nullptr, nullptr);
 *     ... in done: yio_task_propagate_error(task, &err)
 *
 * Steps run in the thread iterating the chosen GLib main context (the
 * default one for bye and for a handshake started without one).
 */
#ifndef IO_CHANNEL_TLS_H
#define IO_CHANNEL_TLS_H

#include "crypto/tlscreds.h"
#include "crypto/tlssession.h"
#include "io/channel.h"
#include "io/task.h"

#define TYPE_YIO_CHANNEL_TLS "yio-channel-tls"
#define YIO_CHANNEL_TLS(obj) OBJECT_CHECK(YIOChannelTLS, (obj), TYPE_YIO_CHANNEL_TLS)

typedef struct YIOChannelTLSWait YIOChannelTLSWait;

typedef struct YIOChannelTLS {
    YIOChannel parent;
    YIOChannel *master;
    YCryptoTLSSession *session;
    uint32_t shut_directions; /* atomic: YIOChannelShutdown bits OR-ed in */
    guint handshake_tag;
    guint bye_tag;
    /* The pending steps' records, which closing the channel completes. */
    YIOChannelTLSWait *handshake_wait;
    YIOChannelTLSWait *bye_wait;
} YIOChannelTLS;

/* New channels over master (which they reference), or null with the session's error. */
YIOChannelTLS *yio_channel_tls_new_server(YIOChannel *master, YCryptoTLSCreds *creds,
                                          const char *authzid, Error **errp);
YIOChannelTLS *yio_channel_tls_new_client(YIOChannel *master, YCryptoTLSCreds *creds,
                                          const char *hostname, Error **errp);

/*
 * Starts the handshake on context (null: the default one); func runs once
 * with the task's error when the handshake or the peer check failed.
 */
void yio_channel_tls_handshake(YIOChannelTLS *ioc, YIOTaskFunc func, gpointer opaque,
                               GDestroyNotify destroy, GMainContext *context);
/*
 * Starts the close notification; a failure lands in *errp, possibly after
 * the return, so errp must stay valid until the notification is sent.
 */
void yio_channel_tls_bye(YIOChannelTLS *ioc, Error **errp);
YCryptoTLSSession *yio_channel_tls_get_session(YIOChannelTLS *ioc);

#endif
