/*
 * A TLS session: the TLS state of one connection over a GnuTLS session,
 * built from a credentials object for one endpoint. It does no I/O of its
 * own; the owner supplies push and pull callbacks for the transport, steps
 * the handshake and the close notification until they are done, checks the
 * peer once, then reads and writes records. Nothing blocks: an operation
 * that cannot proceed says so and is repeated when the transport is ready.
 *
 *     YCryptoTLSSession *s = ycrypto_tls_session_new(creds, "host", NULL,
 *                                                    YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, errp);
 *     ycrypto_tls_session_set_callbacks(s, push, pull, transport);
 *     while ((r = ycrypto_tls_session_handshake(s, errp)) > 0) {
 *         wait for the transport to be writable (SENDING) or readable (RECEIVING)
 *     }
 *     r == 0 && ycrypto_tls_session_check_credentials(s, errp) == 0 ...
 *
 * The session holds a reference on the credentials object and one on their
 * library handle, so an X.509 reload cannot free what the session uses.
 * No lock: one caller per direction at a time.
 */
#ifndef CRYPTO_TLSSESSION_H
#define CRYPTO_TLSSESSION_H

#include <sys/types.h>

#include "crypto/tlscreds.h"
#include "util/error.h"

#define YCRYPTO_TLS_WOULD_BLOCK -2

enum {
    YCRYPTO_TLS_STEP_DONE = 0,
    YCRYPTO_TLS_STEP_SENDING = 1,
    YCRYPTO_TLS_STEP_RECEIVING = 2,
};

typedef struct YCryptoTLSSession YCryptoTLSSession;

/* A byte count, YCRYPTO_TLS_WOULD_BLOCK, or another negative value with *errp set. */
typedef ssize_t (*YCryptoTLSSessionPushFunc)(const char *buf, size_t len, void *opaque,
                                             Error **errp);
typedef ssize_t (*YCryptoTLSSessionPullFunc)(char *buf, size_t len, void *opaque, Error **errp);

/*
 * Whether the authorization object authzid admits identity; errp set on a
 * lookup failure. The authorization objects' module installs it at start-up;
 * until then a session with an authorization id refuses every peer.
 */
typedef bool (*YCryptoTLSAuthzFunc)(const char *authzid, const char *identity, Error **errp);
void ycrypto_tls_session_set_authz_func(YCryptoTLSAuthzFunc func);

YCryptoTLSSession *ycrypto_tls_session_new(YCryptoTLSCreds *creds, const char *hostname,
                                           const char *authzid,
                                           YCryptoTLSCredsEndpoint endpoint, Error **errp);
void ycrypto_tls_session_free(YCryptoTLSSession *session);
void ycrypto_tls_session_set_callbacks(YCryptoTLSSession *session,
                                       YCryptoTLSSessionPushFunc write_func,
                                       YCryptoTLSSessionPullFunc read_func, void *opaque);
void ycrypto_tls_session_require_thread_safety(YCryptoTLSSession *session);

/* A step result (YCRYPTO_TLS_STEP_*) or -1. */
int ycrypto_tls_session_handshake(YCryptoTLSSession *session, Error **errp);
/* The close notification of the write direction; done at once before a handshake. */
int ycrypto_tls_session_bye(YCryptoTLSSession *session, Error **errp);
/* Checks the peer after the handshake: 0 or -1. */
int ycrypto_tls_session_check_credentials(YCryptoTLSSession *session, Error **errp);

ssize_t ycrypto_tls_session_write(YCryptoTLSSession *session, const char *buf, size_t len,
                                  Error **errp);
/* graceful: a peer gone without a close notification reads as 0 instead of failing. */
ssize_t ycrypto_tls_session_read(YCryptoTLSSession *session, char *buf, size_t len,
                                 bool graceful, Error **errp);
/* Decrypted bytes readable without transport I/O. */
size_t ycrypto_tls_session_check_pending(YCryptoTLSSession *session);
int ycrypto_tls_session_get_key_size(YCryptoTLSSession *session, Error **errp);
/* A copy of the peer's distinguished name after a passed X.509 check, or null. */
char *ycrypto_tls_session_get_peer_name(YCryptoTLSSession *session);

#endif
