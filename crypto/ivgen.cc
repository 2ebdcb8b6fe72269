/*
 * The IV generator front end: creation by algorithm, and dispatch to the
 * driver.
 */
#include "crypto/ivgen.h"

#include <glib.h>

#include "crypto/block-messages.h"
#include "crypto/ivgen-internal.h"
#include "util/macros.h"

/* Indexed by YCryptoIVGenAlgo. */
static const YCryptoIVGenDriver *const ivgen_drivers[] = {
    &ycrypto_ivgen_plain,
    &ycrypto_ivgen_plain64,
    &ycrypto_ivgen_essiv,
};
// The table takes its size from its entries, so an algorithm added to the enum without a driver
// stops the build here instead of being read past the end.
static_assert(ARRAY_SIZE(ivgen_drivers) == YCRYPTO_IV_GEN_ALGO__MAX);

YCryptoIVGen *ycrypto_ivgen_new(YCryptoIVGenAlgo alg, YCryptoCipherAlgo cipheralg,
                                YCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                Error **errp)
{
    YCryptoIVGen *ivgen = g_new0(YCryptoIVGen, 1);

    // These fields are set before init runs, because the ESSIV driver reads cipher and hash from
    // them.
    ivgen->algorithm = alg;
    ivgen->cipher = cipheralg;
    ivgen->hash = hash;

    /* The value may come from a header on disk: refuse, do not assert. */
    if ((unsigned)alg >= YCRYPTO_IV_GEN_ALGO__MAX) {
        // A negative value lands here too: cast to unsigned, -1 becomes 4294967295.
        error_setg(errp, YCRYPTO_IVGEN_MSG_UNKNOWN, (int)alg);
        g_free(ivgen);
        return NULL;
    }
    ivgen->driver = ivgen_drivers[alg];
    if (ivgen->driver->init(ivgen, key, nkey, errp) < 0) {
        // Only the shell is freed and cleanup is not called, so a failing init must release its
        // own work.
        g_free(ivgen);
        return NULL;
    }
    return ivgen;
}

int ycrypto_ivgen_calculate(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                            Error **errp)
{
    return ivgen->driver->calculate(ivgen, sector, iv, niv, errp);
}

YCryptoIVGenAlgo ycrypto_ivgen_get_algorithm(YCryptoIVGen *ivgen)
{
    return ivgen->algorithm;
}

YCryptoCipherAlgo ycrypto_ivgen_get_cipher(YCryptoIVGen *ivgen)
{
    return ivgen->cipher;
}

YCryptoHashAlgo ycrypto_ivgen_get_hash(YCryptoIVGen *ivgen)
{
    return ivgen->hash;
}

bool ycrypto_ivgen_is_concurrent(YCryptoIVGen *ivgen)
{
    return ivgen->driver->concurrent;
}

void ycrypto_ivgen_free(YCryptoIVGen *ivgen)
{
    if (!ivgen) {
        return;
    }
    // The driver goes first, since it finds its state through ivgen->opaque.
    ivgen->driver->cleanup(ivgen);
    g_free(ivgen);
}
