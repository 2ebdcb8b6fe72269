/*
 * HMAC computed by GnuTLS, keyed once at creation. Raw results follow the
 * result-buffer rule of crypto/hash.h: a length of 0 makes the call
 * allocate a zeroed buffer of the MAC length, any other length must equal
 * it. A context is used by one thread at a time.
 */
#ifndef CRYPTO_HMAC_H
#define CRYPTO_HMAC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"

typedef struct YCryptoHmacDriver YCryptoHmacDriver;

typedef struct YCryptoHmac {
    YCryptoHashAlgo alg;
    void *opaque; /* the backend's context */
    const YCryptoHmacDriver *driver;
} YCryptoHmac;

/* As ycrypto_hash_supports. */
bool ycrypto_hmac_supports(YCryptoHashAlgo alg);

YCryptoHmac *ycrypto_hmac_new(YCryptoHashAlgo alg, const uint8_t *key, size_t nkey,
                              Error **errp);
void ycrypto_hmac_free(YCryptoHmac *hmac);

int ycrypto_hmac_bytesv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov,
                        uint8_t **result, size_t *resultlen, Error **errp);
int ycrypto_hmac_bytes(YCryptoHmac *hmac, const void *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp);
/* The MAC as newly allocated lower-case hexadecimal text. */
int ycrypto_hmac_digestv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp);
int ycrypto_hmac_digest(YCryptoHmac *hmac, const void *buf, size_t len, char **digest,
                        Error **errp);

#endif
