/*
 * Between the HMAC front end and its library backend.
 */
#ifndef CRYPTO_HMAC_INTERNAL_H
#define CRYPTO_HMAC_INTERNAL_H

#include "crypto/hmac.h"

struct YCryptoHmacDriver {
    int (*hmac_bytesv)(YCryptoHmac *hmac, const struct iovec *iov, size_t niov,
                       uint8_t **result, size_t *resultlen, Error **errp);
    void (*hmac_free)(YCryptoHmac *hmac);
};

extern const YCryptoHmacDriver ycrypto_hmac_lib_driver;

/* The backend's keyed context for a supported algorithm, or null with errp set. */
void *ycrypto_hmac_lib_ctx_new(YCryptoHashAlgo alg, const uint8_t *key, size_t nkey,
                               Error **errp);

#endif
