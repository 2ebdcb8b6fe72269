/*
 * Between the IV generator front end and its drivers: the operations table,
 * and the driver instances indexed by algorithm.
 */
#ifndef CRYPTO_IVGEN_INTERNAL_H
#define CRYPTO_IVGEN_INTERNAL_H

#include "crypto/ivgen.h"

struct YCryptoIVGenDriver {
    int (*init)(YCryptoIVGen *ivgen, const uint8_t *key, size_t nkey, Error **errp);
    int (*calculate)(YCryptoIVGen *ivgen, uint64_t sector, uint8_t *iv, size_t niv,
                     Error **errp);
    void (*cleanup)(YCryptoIVGen *ivgen);
    /*
     * calculate reads nothing that changes (the IV is a function of the
     * sector number alone), so concurrent calls need no lock.
     */
    bool concurrent;
};

extern const YCryptoIVGenDriver ycrypto_ivgen_plain;
extern const YCryptoIVGenDriver ycrypto_ivgen_plain64;
extern const YCryptoIVGenDriver ycrypto_ivgen_essiv;

/*
 * Writes the low nbytes bytes of value into out, least significant first,
 * and zeroes the rest of its len bytes (nbytes is cut to len).
 */
static inline void ycrypto_ivgen_put_le(uint8_t *out, size_t len, uint64_t value, size_t nbytes)
{
    size_t n = nbytes < len ? nbytes : len;
    for (size_t i = 0; i < n; i++) {
        out[i] = (uint8_t)(value >> (8 * i));
    }
    for (size_t i = n; i < len; i++) {
        out[i] = 0;
    }
}

#endif
