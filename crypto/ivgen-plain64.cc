/*
 * The "plain64" IV generator: the 64-bit sector number, little-endian,
 * then zeroes.
 */
#include "crypto/ivgen-internal.h"

// Each IV is worked out from the sector number alone, so setup and cleanup have nothing to do.
static int ycrypto_ivgen_plain64_init(YCryptoIVGen *, const uint8_t *, size_t, Error **)
{
    return 0;
}

static int ycrypto_ivgen_plain64_calculate(YCryptoIVGen *, uint64_t sector, uint8_t *iv,
                                           size_t niv, Error **)
{
    // Sector 0x0102 with niv 16 gives 02 01, then fourteen zeroes; an niv below 8 drops high
    // bytes.
    ycrypto_ivgen_put_le(iv, niv, sector, sizeof(uint64_t));
    return 0;
}

static void ycrypto_ivgen_plain64_cleanup(YCryptoIVGen *) {}

const YCryptoIVGenDriver ycrypto_ivgen_plain64 = {
    .init = ycrypto_ivgen_plain64_init,
    .calculate = ycrypto_ivgen_plain64_calculate,
    .cleanup = ycrypto_ivgen_plain64_cleanup,
    .concurrent = true,
};
