/*
 * Message digests computed by GnuTLS: incremental contexts and one-shot
 * forms, with raw, lower-case hexadecimal and base64 results.
 *
 * Raw results follow one rule: the caller passes a buffer pointer and a
 * length. A length of 0 makes the operation allocate a buffer of the digest
 * length (the caller g_free()s it) and set both; any other length must be
 * the digest length exactly, and the caller's buffer is filled. Text
 * results are newly allocated; on failure out-parameters are left alone.
 * A context is used by one thread at a time and finalized once.
 */
#ifndef CRYPTO_HASH_H
#define CRYPTO_HASH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"

typedef struct YCryptoHashDriver YCryptoHashDriver;

typedef struct YCryptoHash {
    YCryptoHashAlgo alg;
    void *opaque; /* the backend's context */
    const YCryptoHashDriver *driver;
} YCryptoHash;

/* False for algorithms this GnuTLS does not provide, and outside the enumeration. */
bool ycrypto_hash_supports(YCryptoHashAlgo alg);
/* The digest length in bytes; 0 for "sm3", which is never offered. */
size_t ycrypto_hash_digest_len(YCryptoHashAlgo alg);

YCryptoHash *ycrypto_hash_new(YCryptoHashAlgo alg, Error **errp);
void ycrypto_hash_free(YCryptoHash *hash);

int ycrypto_hash_updatev(YCryptoHash *hash, const struct iovec *iov, size_t niov, Error **errp);
int ycrypto_hash_update(YCryptoHash *hash, const void *buf, size_t len, Error **errp);

int ycrypto_hash_finalize_bytes(YCryptoHash *hash, uint8_t **result, size_t *resultlen,
                                Error **errp);
int ycrypto_hash_finalize_digest(YCryptoHash *hash, char **digest, Error **errp);
int ycrypto_hash_finalize_base64(YCryptoHash *hash, char **base64, Error **errp);

/* One-shot forms over the concatenated vectors, or over one buffer. */
int ycrypto_hash_bytesv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov,
                        uint8_t **result, size_t *resultlen, Error **errp);
int ycrypto_hash_bytes(YCryptoHashAlgo alg, const void *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp);
int ycrypto_hash_digestv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov,
                         char **digest, Error **errp);
int ycrypto_hash_digest(YCryptoHashAlgo alg, const void *buf, size_t len, char **digest,
                        Error **errp);
int ycrypto_hash_base64v(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov,
                         char **base64, Error **errp);
int ycrypto_hash_base64(YCryptoHashAlgo alg, const void *buf, size_t len, char **base64,
                        Error **errp);

#endif
