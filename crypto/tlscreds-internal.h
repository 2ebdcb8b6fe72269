/*
 * Helpers the three credential kinds share: making the reference-counted
 * handle and installing it in the object.
 */
#ifndef CRYPTO_TLSCREDS_INTERNAL_H
#define CRYPTO_TLSCREDS_INTERNAL_H

#include <memory>

#include "crypto/tlscreds.h"

/* A handle with one reference and no library credentials yet. */
YCryptoTLSCredsHandle *ycrypto_tls_creds_handle_new(gnutls_credentials_type_t type,
                                                    bool server);

struct TLSCredsHandleUnref {
    void operator()(YCryptoTLSCredsHandle *h) const { ycrypto_tls_creds_handle_unref(h); }
};
using TLSCredsHandlePtr = std::unique_ptr<YCryptoTLSCredsHandle, TLSCredsHandleUnref>;

/* Installs handle in creds, dropping the object's reference on the one it replaces. */
void ycrypto_tls_creds_set_handle(YCryptoTLSCreds *creds, YCryptoTLSCredsHandle *handle);

/* "dh-params.pem" (optional) read, or parameters generated, into the handle; 0 or -1. */
int ycrypto_tls_creds_load_dh(YCryptoTLSCreds *creds, const char *dhparams,
                              YCryptoTLSCredsHandle *handle, Error **errp);

#endif
