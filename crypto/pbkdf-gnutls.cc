/*
 * PBKDF2 through GnuTLS. The library counts iterations in 32 bits, so a
 * larger count is refused rather than silently cut down to its low bits.
 */
#include <errno.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "crypto/hash-internal.h"
#include "crypto/pbkdf-messages.h"
#include "crypto/pbkdf.h"
#include "yapi/yapi-util.h"

// Derivation screens the hash and the iteration count, then makes a single GnuTLS call and turns
// its error code into an Error. Support is a plain lookup in the hash backend.
bool ycrypto_pbkdf2_supports(YCryptoHashAlgo hash)
{
    return ycrypto_hash_lib_has(hash);
}

static gnutls_datum_t pbkdf_datum(const uint8_t *data, size_t len)
{
    // The datum borrows the caller's bytes; nothing is copied.
    return gnutls_datum_t{.data = (unsigned char *)data, .size = (unsigned int)len};
}

int ycrypto_pbkdf2(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                   size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp)
{
    if ((unsigned)hash >= YCRYPTO_HASH_ALGO_SM3) {
        error_setg_errno(errp, ENOSYS, YCRYPTO_PBKDF_MSG_UNSUPPORTED,
                         yapi_enum_lookup(&YCryptoHashAlgo_lookup, hash));
        return -1;
    }
    // A count of 4294967295 still passes, while 4294967296 would become 0 in the cast below.
    if (iterations > UINT32_MAX) {
        error_setg(errp, YCRYPTO_PBKDF_MSG_TOO_MANY_ITERS, (unsigned long long)iterations,
                   UINT32_MAX);
        return -1;
    }

    gnutls_datum_t gkey = pbkdf_datum(key, nkey);
    gnutls_datum_t gsalt = pbkdf_datum(salt, nsalt);
    // The hash's id can be passed as a MAC id because GnuTLS gives a digest and its HMAC the same
    // number.
    int err = gnutls_pbkdf2((gnutls_mac_algorithm_t)ycrypto_hash_lib_id(hash), &gkey, &gsalt,
                            (unsigned)iterations, out, nout);
    if (err != 0) {
        error_setg(errp, YCRYPTO_PBKDF_MSG_DERIVE, gnutls_strerror(err));
        return -1;
    }
    return 0;
}
