/*
 * RSA keys in DER: the PKCS#1 RSAPublicKey and RSAPrivateKey structures
 * (RFC 8017) parsed into their integers, and a private key wrapped as a
 * PKCS#8 PrivateKeyInfo (RFC 5208).
 *
 * Each integer keeps its DER content octets unchanged: big-endian, with
 * the leading zero octet that keeps a positive value's top bit clear.
 */
#ifndef CRYPTO_RSAKEY_H
#define CRYPTO_RSAKEY_H

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"

typedef struct YCryptoAkCipherMPI {
    uint8_t *data;
    size_t len;
} YCryptoAkCipherMPI;

/* A public key fills only n and e. */
typedef struct YCryptoAkCipherRSAKey {
    YCryptoAkCipherMPI n;
    YCryptoAkCipherMPI e;
    YCryptoAkCipherMPI d;
    YCryptoAkCipherMPI p;
    YCryptoAkCipherMPI q;
    YCryptoAkCipherMPI dp;
    YCryptoAkCipherMPI dq;
    YCryptoAkCipherMPI u;
} YCryptoAkCipherRSAKey;

/* The key, or null with errp set; nothing may follow the key's SEQUENCE. */
YCryptoAkCipherRSAKey *ycrypto_akcipher_rsakey_parse(YCryptoAkCipherKeyType type,
                                                     const uint8_t *key, size_t keylen,
                                                     Error **errp);
void ycrypto_akcipher_rsakey_free(YCryptoAkCipherRSAKey *key);
/* Wraps the DER private key unchanged; *dst is newly allocated, the caller's. */
void ycrypto_akcipher_rsakey_export_p8info(const uint8_t *key, size_t keylen, uint8_t **dst,
                                           size_t *dlen);

#endif
