/*
 * The fingerprint of an X.509 certificate (PEM), computed by GnuTLS.
 */
#ifndef CRYPTO_X509_UTILS_H
#define CRYPTO_X509_UTILS_H

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"

/*
 * Writes the digest of cert under alg into result, whose size *resultlen
 * gives on entry and the digest's length on return; 0 or -1.
 */
int ycrypto_get_x509_cert_fingerprint(uint8_t *cert, size_t size, YCryptoHashAlgo alg,
                                      uint8_t *result, size_t *resultlen, Error **errp);

#endif
