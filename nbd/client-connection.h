/*
 * Background connections to an NBD server. A detached "nbd-connect"
 * thread connects a socket to the server, runs the handshake when asked
 * and, with retrying enabled, tries again after pauses of 1, 2, 4, 8 and
 * then 16 seconds until it succeeds or its owner lets go. A coroutine asks
 * for the result and either waits for the thread or returns at once; a
 * wait may be cancelled from outside (a timer) without stopping the
 * thread, so a late success is handed to the next caller.
 *
 * The object is used from one event-loop context at a time; at most one
 * coroutine waits on it. The owner's last call is
 * nbd_client_connection_release: the object is freed then, or by the
 * thread when it ends.
 */
#ifndef NBD_CLIENT_CONNECTION_H
#define NBD_CLIENT_CONNECTION_H

#include <stdbool.h>

#include "crypto/tlscreds.h"
#include "io/channel.h"
#include "nbd/nbd.h"
#include "util/error.h"
#include "yapi/yapi-types-sockets.h"

typedef struct NBDClientConnection NBDClientConnection;

/*
 * A new idle object, retrying off. Copies the address, the export name
 * (null means "") and the meta context for x_dirty_bitmap (may be null),
 * and the TLS host name; takes a reference on tlscreds (may be null).
 */
NBDClientConnection *nbd_client_connection_new(const SocketAddress *saddr, bool do_negotiation,
                                               const char *export_name,
                                               const char *x_dirty_bitmap,
                                               YCryptoTLSCreds *tlscreds,
                                               const char *tlshostname);

/* Later failed attempts are retried with growing pauses. */
void nbd_client_connection_enable_retry(NBDClientConnection *conn);

/*
 * In a coroutine: a connected channel (the TLS channel when the handshake
 * upgraded to TLS) that the caller then owns, or null with the error set.
 * info receives what the handshake negotiated (required when negotiating;
 * its name and x_dirty_bitmap are null). Not blocking, only a result that
 * is ready is handed out.
 */
YIOChannel *nbd_co_establish_connection(NBDClientConnection *conn, NBDExportInfo *info,
                                        bool blocking, Error **errp);

/* Wakes the coroutine waiting in establish, if any; the thread goes on. */
void nbd_co_establish_connection_cancel(NBDClientConnection *conn);

/* The owner's last call (null: nothing): frees now, or when the thread ends. */
void nbd_client_connection_release(NBDClientConnection *conn);

#endif
