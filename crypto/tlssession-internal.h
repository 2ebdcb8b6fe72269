/*
 * The TLS session's fields, for the session itself and for tests that ask
 * the library about the negotiated connection.
 */
#ifndef CRYPTO_TLSSESSION_INTERNAL_H
#define CRYPTO_TLSSESSION_INTERNAL_H

#include <gnutls/gnutls.h>

#include "crypto/tlssession.h"

struct YCryptoTLSSession {
    YCryptoTLSCreds *creds;
    gnutls_session_t handle;
    char *hostname;
    char *authzid;
    bool handshake_complete;
    YCryptoTLSSessionPushFunc write_func;
    YCryptoTLSSessionPullFunc read_func;
    void *opaque;
    char *peer_name;
    Error *read_error;
    Error *write_error;
    bool require_thread_safety;
    /* Keeps the library credentials alive across a reload of creds. */
    YCryptoTLSCredsHandle *creds_handle;
};

#endif
