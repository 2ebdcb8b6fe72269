/*
 * The asymmetric-cipher front end. This system has no asymmetric-cipher
 * backend: creation always fails and every algorithm is unsupported. The
 * handle and its driver table stay so that callers are written against the
 * one interface a backend would fill.
 */
#ifndef CRYPTO_AKCIPHER_H
#define CRYPTO_AKCIPHER_H

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"

typedef struct YCryptoAkCipher YCryptoAkCipher;

typedef struct YCryptoAkCipherDriver {
    int (*encrypt)(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                   size_t out_len, Error **errp);
    int (*decrypt)(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                   size_t out_len, Error **errp);
    int (*sign)(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                size_t out_len, Error **errp);
    int (*verify)(YCryptoAkCipher *akcipher, const void *in, size_t in_len, const void *in2,
                  size_t in2_len, Error **errp);
    void (*free)(YCryptoAkCipher *akcipher);
} YCryptoAkCipherDriver;

struct YCryptoAkCipher {
    YCryptoAkCipherAlgo alg;
    YCryptoAkCipherKeyType type;
    int max_plaintext_len;
    int max_ciphertext_len;
    int max_signature_len;
    int max_dgst_len;
    const YCryptoAkCipherDriver *driver;
};

/* Always false: there is no backend. */
bool ycrypto_akcipher_supports(YCryptoAkCipherOptions *opts);
/* Always null, with an error naming the algorithm. */
YCryptoAkCipher *ycrypto_akcipher_new(const YCryptoAkCipherOptions *opts,
                                      YCryptoAkCipherKeyType type, const uint8_t *key,
                                      size_t keylen, Error **errp);

int ycrypto_akcipher_encrypt(YCryptoAkCipher *akcipher, const void *in, size_t in_len,
                             void *out, size_t out_len, Error **errp);
int ycrypto_akcipher_decrypt(YCryptoAkCipher *akcipher, const void *in, size_t in_len,
                             void *out, size_t out_len, Error **errp);
int ycrypto_akcipher_sign(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                          size_t out_len, Error **errp);
int ycrypto_akcipher_verify(YCryptoAkCipher *akcipher, const void *in, size_t in_len,
                            const void *in2, size_t in2_len, Error **errp);
int ycrypto_akcipher_max_plaintext_len(YCryptoAkCipher *akcipher);
int ycrypto_akcipher_max_ciphertext_len(YCryptoAkCipher *akcipher);
int ycrypto_akcipher_max_signature_len(YCryptoAkCipher *akcipher);
int ycrypto_akcipher_max_dgst_len(YCryptoAkCipher *akcipher);
void ycrypto_akcipher_free(YCryptoAkCipher *akcipher);

/* Wraps a DER private key as a PKCS#8 PrivateKeyInfo in a new buffer; 0 or -1. */
int ycrypto_akcipher_export_p8info(const YCryptoAkCipherOptions *opts, uint8_t *key,
                                   size_t keylen, uint8_t **dst, size_t *dst_len, Error **errp);

#endif
