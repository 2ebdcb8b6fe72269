/*
 * Message digests over I/O vectors, computed by GnuTLS.
 *
 * Results are newly allocated lower-case hexadecimal text owned by the
 * caller; on failure the out-parameter is left as it was.
 */
#ifndef CRYPTO_HASH_H
#define CRYPTO_HASH_H

#include <stddef.h>
#include <sys/uio.h>

#include "util/error.h"

/* Values and names follow the crypto schema's "YCryptoHashAlgo". */
typedef enum YCryptoHashAlgo {
    YCRYPTO_HASH_ALGO_MD5,
    YCRYPTO_HASH_ALGO_SHA1,
    YCRYPTO_HASH_ALGO_SHA224,
    YCRYPTO_HASH_ALGO_SHA256,
    YCRYPTO_HASH_ALGO_SHA384,
    YCRYPTO_HASH_ALGO_SHA512,
    YCRYPTO_HASH_ALGO_RIPEMD160,
    YCRYPTO_HASH_ALGO_SM3,
    YCRYPTO_HASH_ALGO__MAX,
} YCryptoHashAlgo;

/* 0 and the digest of the concatenated vectors in *digest, or -1 with errp set. */
int ycrypto_hash_digestv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov,
                         char **digest, Error **errp);

#endif
