/*
 * Between the digest front end and its library backend, and what the HMAC
 * and key-derivation layers share with them.
 */
#ifndef CRYPTO_HASH_INTERNAL_H
#define CRYPTO_HASH_INTERNAL_H

#include "crypto/hash.h"

struct YCryptoHashDriver {
    /* Fills alg and opaque; the front end fills driver. */
    YCryptoHash *(*hash_new)(YCryptoHashAlgo alg, Error **errp);
    int (*hash_update)(YCryptoHash *hash, const struct iovec *iov, size_t niov, Error **errp);
    int (*hash_finalize)(YCryptoHash *hash, uint8_t **result, size_t *resultlen, Error **errp);
    void (*hash_free)(YCryptoHash *hash);
};

extern const YCryptoHashDriver ycrypto_hash_lib_driver;

/*
 * The algorithm's GnuTLS identifier, which serves as digest, MAC and PBKDF2
 * identifier alike; 0 (unknown) for "sm3". The value must be in range.
 */
unsigned ycrypto_hash_lib_id(YCryptoHashAlgo alg);

/*
 * Whether GnuTLS lists the algorithm among its digests: the one test behind
 * the hash, HMAC and PBKDF2 support queries.
 */
bool ycrypto_hash_lib_has(YCryptoHashAlgo alg);

/* Lower-case hexadecimal text of len bytes, newly allocated. */
char *ycrypto_hash_hex(const uint8_t *data, size_t len);

#endif
