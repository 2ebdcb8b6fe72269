/*
 * The "plain" IV generator: the low 32 bits of the sector number,
 * little-endian, then zeroes. Sector numbers wrap every 2^32 sectors.
 */
#include "crypto/ivgen-internal.h"

static int ycrypto_ivgen_plain_init(YCryptoIVGen *, const uint8_t *, size_t, Error **)
{
    return 0;
}

static int ycrypto_ivgen_plain_calculate(YCryptoIVGen *, uint64_t sector, uint8_t *iv,
                                         size_t niv, Error **)
{
    ycrypto_ivgen_put_le(iv, niv, (uint32_t)sector, sizeof(uint32_t));
    return 0;
}

static void ycrypto_ivgen_plain_cleanup(YCryptoIVGen *) {}

const YCryptoIVGenDriver ycrypto_ivgen_plain = {
    .init = ycrypto_ivgen_plain_init,
    .calculate = ycrypto_ivgen_plain_calculate,
    .cleanup = ycrypto_ivgen_plain_cleanup,
    .concurrent = true,
};
