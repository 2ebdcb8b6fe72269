/*
 * HMAC front end: support and creation checks, dispatch to the backend and
 * the hexadecimal form.
 */
#include "crypto/hmac.h"

#include "crypto/hash-internal.h"
#include "crypto/hmac-internal.h"
#include "crypto/hmac-messages.h"
#include "yapi/yapi-util.h"

// Creation has the backend build a keyed context and pairs it with a driver table, through which
// later calls reach the backend. The computing calls end in ycrypto_hmac_bytesv: single-buffer
// forms wrap their buffer in a one-element vector, and the digest forms turn the raw MAC into
// text. Freeing accepts null, while computing needs a context that ycrypto_hmac_new returned.
bool ycrypto_hmac_supports(YCryptoHashAlgo alg)
{
    return ycrypto_hash_lib_has(alg);
}

YCryptoHmac *ycrypto_hmac_new(YCryptoHashAlgo alg, const uint8_t *key, size_t nkey,
                              Error **errp)
{
    if (!ycrypto_hmac_supports(alg)) {
        error_setg(errp, YCRYPTO_HMAC_MSG_UNSUPPORTED,
                   yapi_enum_lookup(&YCryptoHashAlgo_lookup, alg));
        return nullptr;
    }
    // The context comes before the wrapper, so a failure here leaves nothing to free.
    void *ctx = ycrypto_hmac_lib_ctx_new(alg, key, nkey, errp);
    if (!ctx) {
        return nullptr;
    }
    YCryptoHmac *hmac = g_new0(YCryptoHmac, 1);
    hmac->alg = alg;
    hmac->opaque = ctx;
    hmac->driver = &ycrypto_hmac_lib_driver;
    return hmac;
}

void ycrypto_hmac_free(YCryptoHmac *hmac)
{
    if (hmac) {
        hmac->driver->hmac_free(hmac);
    }
}

int ycrypto_hmac_bytesv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov,
                        uint8_t **result, size_t *resultlen, Error **errp)
{
    return hmac->driver->hmac_bytesv(hmac, iov, niov, result, resultlen, errp);
}

int ycrypto_hmac_bytes(YCryptoHmac *hmac, const void *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp)
{
    // iov_base is not const, hence the cast.
    struct iovec iov = {.iov_base = (void *)buf, .iov_len = len};
    return ycrypto_hmac_bytesv(hmac, &iov, 1, result, resultlen, errp);
}

int ycrypto_hmac_digestv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov, char **digest,
                         Error **errp)
{
    g_autofree uint8_t *raw = nullptr;
    // A length of 0 asks for a newly allocated buffer, which g_autofree releases on either return.
    size_t len = 0;

    if (ycrypto_hmac_bytesv(hmac, iov, niov, &raw, &len, errp) < 0) {
        return -1;
    }
    *digest = ycrypto_hash_hex(raw, len);
    return 0;
}

int ycrypto_hmac_digest(YCryptoHmac *hmac, const void *buf, size_t len, char **digest,
                        Error **errp)
{
    struct iovec iov = {.iov_base = (void *)buf, .iov_len = len};
    return ycrypto_hmac_digestv(hmac, &iov, 1, digest, errp);
}
