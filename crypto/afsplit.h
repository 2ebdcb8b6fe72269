/*
 * The anti-forensic splitter of LUKS1 key slots: a key of blocklen bytes is
 * spread over stripes blocks of the same length, all but the last random,
 * so that the key can only be merged back from every one of them. Erasing
 * any part of the stored stripes destroys the key.
 *
 *     ycrypto_afsplit_encode(hash, nkey, 4000, key, split, errp);   // split: nkey * 4000
 *     ycrypto_afsplit_decode(hash, nkey, 4000, split, key, errp);
 */
#ifndef CRYPTO_AFSPLIT_H
#define CRYPTO_AFSPLIT_H

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"

/* out holds blocklen * stripes bytes. 0, or -1 with errp set. */
int ycrypto_afsplit_encode(YCryptoHashAlgo hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp);

/* in holds blocklen * stripes bytes; out blocklen. 0, or -1 with errp set. */
int ycrypto_afsplit_decode(YCryptoHashAlgo hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp);

#endif
