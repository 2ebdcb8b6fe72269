/*
 * Symmetric ciphers over GnuTLS: AES-128/192/256, DES and 3DES in ECB and
 * CBC mode, AES-128 and AES-256 in XTS mode.
 *
 * A cipher instance is used by one thread at a time. CBC and XTS ciphers
 * start from an all-zero IV; callers load the IV (the XTS tweak) before each
 * unit they process. ECB ciphers take no IV.
 */
#ifndef CRYPTO_CIPHER_H
#define CRYPTO_CIPHER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"

typedef struct YCryptoCipherDriver YCryptoCipherDriver;

/* The head every backend context starts with. */
typedef struct YCryptoCipher {
    YCryptoCipherAlgo alg;
    YCryptoCipherMode mode;
    const YCryptoCipherDriver *driver;
} YCryptoCipher;

/* Whether this layer offers the combination; asks nothing of the library. */
bool ycrypto_cipher_supports(YCryptoCipherAlgo alg, YCryptoCipherMode mode);
size_t ycrypto_cipher_get_block_len(YCryptoCipherAlgo alg);
size_t ycrypto_cipher_get_key_len(YCryptoCipherAlgo alg);
/* 0 for ECB and for values outside either enumeration. */
size_t ycrypto_cipher_get_iv_len(YCryptoCipherAlgo alg, YCryptoCipherMode mode);

/* XTS takes both AES keys, one after the other: twice the algorithm's key length. */
YCryptoCipher *ycrypto_cipher_new(YCryptoCipherAlgo alg, YCryptoCipherMode mode,
                                  const uint8_t *key, size_t nkey, Error **errp);
void ycrypto_cipher_free(YCryptoCipher *cipher);

/* len must be a multiple of the block size; in and out may be the same buffer. */
int ycrypto_cipher_encrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp);
int ycrypto_cipher_decrypt(YCryptoCipher *cipher, const void *in, void *out, size_t len,
                           Error **errp);
int ycrypto_cipher_setiv(YCryptoCipher *cipher, const uint8_t *iv, size_t niv, Error **errp);

#endif
