/*
 * Certificate fingerprints: GnuTLS imports the certificate and digests its
 * DER form with the library digest the hash layer maps the algorithm to.
 */
#include "crypto/x509-utils.h"

#include <gnutls/crypto.h>

#include "crypto/hash-internal.h"
#include "crypto/x509-internal.h"
#include "crypto/x509-utils-messages.h"

// Checks the arguments, parses the PEM text into a GnuTLS certificate, then has GnuTLS write the
// digest straight into the caller's buffer. Each failure sets errp and returns -1 at once.
int ycrypto_get_x509_cert_fingerprint(uint8_t *cert, size_t size, YCryptoHashAlgo alg,
                                      uint8_t *result, size_t *resultlen, Error **errp)
{
    // The unsigned cast lets one comparison reject negative values too: -1 becomes 4294967295.
    if ((unsigned)alg >= YCRYPTO_HASH_ALGO__MAX) {
        error_setg(errp, YCRYPTO_X509_MSG_UNKNOWN_HASH);
        return -1;
    }
    if (!result) {
        error_setg(errp, YCRYPTO_X509_MSG_NO_BUFFER);
        return -1;
    }

    gnutls_x509_crt_t raw;
    int ret = gnutls_x509_crt_init(&raw);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_X509_MSG_INIT, gnutls_strerror(ret));
        return -1;
    }
    // Takes over the handle only once init has succeeded; the returns below rely on it for
    // release.
    X509CrtPtr crt(raw);

    gnutls_datum_t datum = {.data = cert, .size = (unsigned)size};
    if (gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_PEM) != 0) {
        error_setg(errp, YCRYPTO_X509_MSG_IMPORT);
        return -1;
    }

    gnutls_digest_algorithm_t digest = (gnutls_digest_algorithm_t)ycrypto_hash_lib_id(alg);
    size_t hlen = gnutls_hash_get_len(digest);
    // A 32-byte digest with *resultlen at 20 stops here, before anything is written to result.
    if (*resultlen < hlen) {
        error_setg(errp, YCRYPTO_X509_MSG_RESULT_SIZE, *resultlen, (int)hlen);
        return -1;
    }
    if (gnutls_x509_crt_get_fingerprint(crt.get(), digest, result, resultlen) != 0) {
        error_setg(errp, YCRYPTO_X509_MSG_FINGERPRINT);
        return -1;
    }
    return 0;
}
