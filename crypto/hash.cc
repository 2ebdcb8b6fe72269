/*
 * Message digests over I/O vectors with GnuTLS's digest API. Only the
 * one-shot hexadecimal form exists so far; the context-based operations of
 * the crypto layer build on the same algorithm table.
 */
#include "crypto/hash.h"

#include <assert.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "util/hexdump.h"
#include "util/osdep.h"

static const char MSG_UNSUPPORTED[] = "Unsupported hash algorithm %s";
static const char MSG_HASH_FAILED[] = "Unable to hash data with %s";

struct HashAlgoEntry {
    const char *name;
    gnutls_digest_algorithm_t digest;   /* GNUTLS_DIG_UNKNOWN when not offered */
};

/* Indexed by YCryptoHashAlgo, in its order. */
static constexpr HashAlgoEntry hash_algos[] = {
    {"md5", GNUTLS_DIG_MD5},
    {"sha1", GNUTLS_DIG_SHA1},
    {"sha224", GNUTLS_DIG_SHA224},
    {"sha256", GNUTLS_DIG_SHA256},
    {"sha384", GNUTLS_DIG_SHA384},
    {"sha512", GNUTLS_DIG_SHA512},
    {"ripemd160", GNUTLS_DIG_RMD160},
    {"sm3", GNUTLS_DIG_UNKNOWN},
};
static_assert(ARRAY_SIZE(hash_algos) == YCRYPTO_HASH_ALGO__MAX);

int ycrypto_hash_digestv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov,
                         char **digest, Error **errp)
{
    assert((unsigned)alg < YCRYPTO_HASH_ALGO__MAX);
    const HashAlgoEntry &entry = hash_algos[alg];
    gnutls_hash_hd_t hd;

    if (entry.digest == GNUTLS_DIG_UNKNOWN || gnutls_hash_init(&hd, entry.digest) < 0) {
        error_setg(errp, MSG_UNSUPPORTED, entry.name);
        return -1;
    }
    for (size_t i = 0; i < niov; i++) {
        if (gnutls_hash(hd, iov[i].iov_base, iov[i].iov_len) < 0) {
            gnutls_hash_deinit(hd, nullptr);
            error_setg(errp, MSG_HASH_FAILED, entry.name);
            return -1;
        }
    }

    unsigned len = gnutls_hash_get_len(entry.digest);
    uint8_t raw[64];
    assert(len <= sizeof(raw));
    gnutls_hash_deinit(hd, raw);

    char *text = g_new(char, 2 * len + 1);
    yova_hexdump_to_buffer(text, 2 * len + 1, raw, len);
    *digest = text;
    return 0;
}
