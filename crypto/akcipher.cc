/*
 * The asymmetric-cipher front end: calls pass straight to the driver of a
 * handle, and creation fails because no driver exists in this system.
 */
#include "crypto/akcipher.h"

#include "crypto/akcipher-messages.h"
#include "crypto/rsakey.h"

// Dispatches operations on a handle through its driver table and answers size queries from the
// handle's own fields. Neither the handle nor its driver pointer is checked, so both must be set
// before any of these calls. The PKCS#8 export stands apart: it takes no handle and depends only
// on the algorithm in the options.
bool ycrypto_akcipher_supports(YCryptoAkCipherOptions *)
{
    return false;
}

// Only opts->alg is read, to name the algorithm in the error; the key type, key and length play no
// part.
YCryptoAkCipher *ycrypto_akcipher_new(const YCryptoAkCipherOptions *opts,
                                      YCryptoAkCipherKeyType, const uint8_t *, size_t,
                                      Error **errp)
{
    /* A bare null would leave a caller that reports errp with nothing to say. */
    error_setg(errp, YCRYPTO_AKCIPHER_MSG_NO_BACKEND,
               yapi_enum_lookup(&YCryptoAkCipherAlgo_lookup, opts->alg));
    return nullptr;
}

int ycrypto_akcipher_encrypt(YCryptoAkCipher *akcipher, const void *in, size_t in_len,
                             void *out, size_t out_len, Error **errp)
{
    return akcipher->driver->encrypt(akcipher, in, in_len, out, out_len, errp);
}

int ycrypto_akcipher_decrypt(YCryptoAkCipher *akcipher, const void *in, size_t in_len,
                             void *out, size_t out_len, Error **errp)
{
    return akcipher->driver->decrypt(akcipher, in, in_len, out, out_len, errp);
}

int ycrypto_akcipher_sign(YCryptoAkCipher *akcipher, const void *in, size_t in_len, void *out,
                          size_t out_len, Error **errp)
{
    return akcipher->driver->sign(akcipher, in, in_len, out, out_len, errp);
}

// Unlike the other three operations this one has two inputs and no output buffer, so the outcome
// is carried by the driver's return value and errp.
int ycrypto_akcipher_verify(YCryptoAkCipher *akcipher, const void *in, size_t in_len,
                            const void *in2, size_t in2_len, Error **errp)
{
    return akcipher->driver->verify(akcipher, in, in_len, in2, in2_len, errp);
}

// This limit and the three below are returned as stored in the handle, with no computation or
// error path.
int ycrypto_akcipher_max_plaintext_len(YCryptoAkCipher *akcipher)
{
    return akcipher->max_plaintext_len;
}

int ycrypto_akcipher_max_ciphertext_len(YCryptoAkCipher *akcipher)
{
    return akcipher->max_ciphertext_len;
}

int ycrypto_akcipher_max_signature_len(YCryptoAkCipher *akcipher)
{
    return akcipher->max_signature_len;
}

int ycrypto_akcipher_max_dgst_len(YCryptoAkCipher *akcipher)
{
    return akcipher->max_dgst_len;
}

// Nothing is released here, so freeing the handle itself falls to the driver as well.
void ycrypto_akcipher_free(YCryptoAkCipher *akcipher)
{
    akcipher->driver->free(akcipher);
}

int ycrypto_akcipher_export_p8info(const YCryptoAkCipherOptions *opts, uint8_t *key,
                                   size_t keylen, uint8_t **dst, size_t *dst_len, Error **errp)
{
    switch (opts->alg) {
    case YCRYPTO_AK_CIPHER_ALGO_RSA:
        ycrypto_akcipher_rsakey_export_p8info(key, keylen, dst, dst_len);
        return 0;
    // For other algorithms dst and dst_len are left untouched, so they hold a result only when 0
    // is returned.
    default:
        error_setg(errp, YCRYPTO_AKCIPHER_MSG_UNSUPPORTED_ALG, (unsigned)opts->alg);
        return -1;
    }
}
