/*
 * Sector IV generators of encrypted volumes: the IV (or XTS tweak) of each
 * sector derived from its number.
 *
 *   "plain"    the sector number's low 32 bits, little-endian, zero-padded
 *   "plain64"  the full 64-bit sector number, little-endian, zero-padded
 *   "essiv"    the 64-bit little-endian sector number encrypted (ECB) under
 *              the hash of the volume key
 *
 *     YCryptoIVGen *g = ycrypto_ivgen_new(YCRYPTO_IV_GEN_ALGO_ESSIV,
 *                                         YCRYPTO_CIPHER_ALGO_AES_256,
 *                                         YCRYPTO_HASH_ALGO_SHA256, key, nkey, errp);
 *     ycrypto_ivgen_calculate(g, sector, iv, 16, errp);
 *
 * An "essiv" generator is not safe for concurrent calls (its cipher is
 * shared): callers serialise them. The plain kinds keep no state.
 */
#ifndef CRYPTO_IVGEN_H
#define CRYPTO_IVGEN_H

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"

typedef struct YCryptoIVGenDriver YCryptoIVGenDriver;

typedef struct YCryptoIVGen {
    const YCryptoIVGenDriver *driver;
    void *opaque; /* ESSIV: the cell holding its ECB cipher */
    YCryptoIVGenAlgo algorithm;
    YCryptoCipherAlgo cipher; /* used by ESSIV only */
    YCryptoHashAlgo hash;     /* used by ESSIV only */
} YCryptoIVGen;

/* key is the volume key; the plain kinds ignore it, as they do cipheralg and hash. */
YCryptoIVGen *ycrypto_ivgen_new(YCryptoIVGenAlgo alg, YCryptoCipherAlgo cipheralg,
                                YCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                Error **errp);
/* Fills all niv bytes of iv for the sector; 0 or -1. */
int ycrypto_ivgen_calculate(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                            Error **errp);

YCryptoIVGenAlgo ycrypto_ivgen_get_algorithm(YCryptoIVGen *ivgen);
YCryptoCipherAlgo ycrypto_ivgen_get_cipher(YCryptoIVGen *ivgen);
YCryptoHashAlgo ycrypto_ivgen_get_hash(YCryptoIVGen *ivgen);

/*
 * Whether calculations may run on several threads at once ("plain" and
 * "plain64", which keep no state); others must be serialised by the caller.
 */
bool ycrypto_ivgen_is_concurrent(YCryptoIVGen *ivgen);

void ycrypto_ivgen_free(YCryptoIVGen *ivgen);

#endif
