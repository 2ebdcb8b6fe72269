/*
 * The GnuTLS HMAC backend. A context's opaque is an owned cell holding the
 * library's HMAC handle; producing a MAC resets the handle to its key, so a
 * context computes any number of MACs.
 */
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "crypto/hash-internal.h"
#include "crypto/hmac-internal.h"
#include "crypto/hmac-messages.h"

static gnutls_hmac_hd_t *hmac_handle(YCryptoHmac *hmac)
{
    return (gnutls_hmac_hd_t *)hmac->opaque;
}

void *ycrypto_hmac_lib_ctx_new(YCryptoHashAlgo alg, const uint8_t *key, size_t nkey,
                               Error **errp)
{
    gnutls_hmac_hd_t *handle = g_new0(gnutls_hmac_hd_t, 1);

    int err =
        gnutls_hmac_init(handle, (gnutls_mac_algorithm_t)ycrypto_hash_lib_id(alg), key, nkey);
    if (err != 0) {
        error_setg(errp, YCRYPTO_HMAC_MSG_INIT, gnutls_strerror(err));
        g_free(handle);
        return nullptr;
    }
    return handle;
}

static int ycrypto_gnutls_hmac_bytesv(YCryptoHmac *hmac, const struct iovec *iov, size_t niov,
                                      uint8_t **result, size_t *resultlen, Error **errp)
{
    for (size_t i = 0; i < niov; i++) {
        /* A software MAC cannot fail to take data. */
        gnutls_hmac(*hmac_handle(hmac), iov[i].iov_base, iov[i].iov_len);
    }

    int len = gnutls_hmac_get_len((gnutls_mac_algorithm_t)ycrypto_hash_lib_id(hmac->alg));
    if (len == 0) {
        error_setg(errp, YCRYPTO_HMAC_MSG_NO_LENGTH, gnutls_strerror(len));
        return -1;
    }
    if (*resultlen == 0) {
        *result = g_new0(uint8_t, len);
        *resultlen = len;
    } else if (*resultlen != (size_t)len) {
        error_setg(errp, YCRYPTO_HMAC_MSG_RESULT_SIZE, *resultlen, len);
        return -1;
    }
    gnutls_hmac_output(*hmac_handle(hmac), *result);
    return 0;
}

static void ycrypto_gnutls_hmac_free(YCryptoHmac *hmac)
{
    gnutls_hmac_deinit(*hmac_handle(hmac), nullptr);
    g_free(hmac->opaque);
    g_free(hmac);
}

const YCryptoHmacDriver ycrypto_hmac_lib_driver = {
    .hmac_bytesv = ycrypto_gnutls_hmac_bytesv,
    .hmac_free = ycrypto_gnutls_hmac_free,
};
