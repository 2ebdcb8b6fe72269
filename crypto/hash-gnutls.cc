/*
 * The GnuTLS digest backend. A context's opaque is an owned cell holding the
 * library's hash handle.
 */
#include <assert.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "crypto/hash-internal.h"
#include "crypto/hash-messages.h"
#include "util/macros.h"

/* Indexed by YCryptoHashAlgo. */
static constexpr gnutls_digest_algorithm_t hash_lib_ids[] = {
    GNUTLS_DIG_MD5,    GNUTLS_DIG_SHA1,   GNUTLS_DIG_SHA224, GNUTLS_DIG_SHA256,
    GNUTLS_DIG_SHA384, GNUTLS_DIG_SHA512, GNUTLS_DIG_RMD160, GNUTLS_DIG_UNKNOWN, /* sm3 */
};
// Stops the build when an algorithm is added without an entry here; the order of the entries is
// not checked.
static_assert(ARRAY_SIZE(hash_lib_ids) == YCRYPTO_HASH_ALGO__MAX);

unsigned ycrypto_hash_lib_id(YCryptoHashAlgo alg)
{
    assert((unsigned)alg < YCRYPTO_HASH_ALGO__MAX);
    return hash_lib_ids[alg];
}

bool ycrypto_hash_lib_has(YCryptoHashAlgo alg)
{
    // The cast makes a negative value fail the range test too, and that test has to come first
    // because it guards the index.
    if ((unsigned)alg >= YCRYPTO_HASH_ALGO__MAX || hash_lib_ids[alg] == GNUTLS_DIG_UNKNOWN) {
        return false;
    }
    // The library's list ends with a zero entry.
    for (const gnutls_digest_algorithm_t *d = gnutls_digest_list(); *d; d++) {
        if (*d == hash_lib_ids[alg]) {
            return true;
        }
    }
    return false;
}

static gnutls_hash_hd_t *hash_handle(YCryptoHash *hash)
{
    return (gnutls_hash_hd_t *)hash->opaque;
}

// Indexes the table without a range check, relying on ycrypto_hash_new to have asked
// ycrypto_hash_supports first.
static YCryptoHash *ycrypto_gnutls_hash_new(YCryptoHashAlgo alg, Error **errp)
{
    YCryptoHash *hash = g_new0(YCryptoHash, 1);
    gnutls_hash_hd_t *handle = g_new0(gnutls_hash_hd_t, 1);

    int err = gnutls_hash_init(handle, hash_lib_ids[alg]);
    // The handle was never set up, so both allocations are freed without a deinit.
    if (err < 0) {
        error_setg(errp, YCRYPTO_HASH_MSG_INIT, gnutls_strerror(err));
        g_free(handle);
        g_free(hash);
        return nullptr;
    }
    hash->alg = alg;
    hash->opaque = handle;
    return hash;
}

static void ycrypto_gnutls_hash_free(YCryptoHash *hash)
{
    // The null argument discards the digest. This must come before the cell that holds the handle
    // is freed.
    gnutls_hash_deinit(*hash_handle(hash), nullptr);
    g_free(hash->opaque);
    g_free(hash);
}

// Feeds the vectors in order, so the digest is that of their concatenation. On failure the earlier
// vectors stay absorbed; with no vectors it succeeds and changes nothing.
static int ycrypto_gnutls_hash_update(YCryptoHash *hash, const struct iovec *iov, size_t niov,
                                      Error **errp)
{
    for (size_t i = 0; i < niov; i++) {
        int err = gnutls_hash(*hash_handle(hash), iov[i].iov_base, iov[i].iov_len);
        if (err != 0) {
            error_setg(errp, YCRYPTO_HASH_MSG_UPDATE, gnutls_strerror(err));
            return -1;
        }
    }
    return 0;
}

static int ycrypto_gnutls_hash_finalize(YCryptoHash *hash, uint8_t **result, size_t *resultlen,
                                        Error **errp)
{
    int len = gnutls_hash_get_len(hash_lib_ids[hash->alg]);

    if (len == 0) {
        error_setg(errp, YCRYPTO_HASH_MSG_NO_LENGTH);
        return -1;
    }
    // For SHA-256, a *resultlen of 0 gets a new 32-byte buffer, 32 uses the caller's, and 20 or 64
    // is refused before anything is written.
    if (*resultlen == 0) {
        *result = g_new0(uint8_t, len);
        *resultlen = len;
    } else if (*resultlen != (size_t)len) {
        error_setg(errp, YCRYPTO_HASH_MSG_RESULT_SIZE, *resultlen, len);
        return -1;
    }
    // The library is not told the buffer's size and writes the full digest, which is why the
    // length had to match exactly.
    gnutls_hash_output(*hash_handle(hash), *result);
    return 0;
}

const YCryptoHashDriver ycrypto_hash_lib_driver = {
    .hash_new = ycrypto_gnutls_hash_new,
    .hash_update = ycrypto_gnutls_hash_update,
    .hash_finalize = ycrypto_gnutls_hash_finalize,
    .hash_free = ycrypto_gnutls_hash_free,
};
