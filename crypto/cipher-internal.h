/*
 * Between the cipher front end and its library backend: the operations table
 * a backend context carries, and the backend's constructor.
 */
#ifndef CRYPTO_CIPHER_INTERNAL_H
#define CRYPTO_CIPHER_INTERNAL_H

#include "crypto/cipher.h"

struct YCryptoCipherDriver {
    int (*cipher_encrypt)(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                          Error **errp);
    int (*cipher_decrypt)(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                          Error **errp);
    int (*cipher_setiv)(YCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);
    void (*cipher_free)(YCryptoCipher *cipher);
};

/* Checks the combination and the key, then builds a GnuTLS context. */
YCryptoCipher *ycrypto_cipher_lib_new(YCryptoCipherAlgo alg, YCryptoCipherMode mode,
                                      const uint8_t *key, size_t nkey, Error **errp);

#endif
