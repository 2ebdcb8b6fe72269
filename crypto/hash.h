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
#include "yapi/yapi-types-crypto.h"

/* 0 and the digest of the concatenated vectors in *digest, or -1 with errp set. */
int ycrypto_hash_digestv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov,
                         char **digest, Error **errp);

#endif
