/*
 * Digest front end: digest sizes, dispatch to the backend, and the text
 * forms of a digest. The one-shot forms create, feed, finalize and free a
 * context.
 */
#include "crypto/hash.h"

#include <assert.h>

#include <memory>

#include "crypto/hash-internal.h"
#include "crypto/hash-messages.h"
#include "util/hexdump.h"
#include "util/macros.h"
#include "yapi/yapi-util.h"

/* Indexed by YCryptoHashAlgo; "sm3" is never offered and has no size here. */
static constexpr size_t ycrypto_hash_alg_size[] = {
    16, /* md5 */
    20, /* sha1 */
    28, /* sha224 */
    32, /* sha256 */
    48, /* sha384 */
    64, /* sha512 */
    20, /* ripemd160 */
    0,  /* sm3 */
};
// A new algorithm without a size here stops the build.
static_assert(ARRAY_SIZE(ycrypto_hash_alg_size) == YCRYPTO_HASH_ALGO__MAX);

size_t ycrypto_hash_digest_len(YCryptoHashAlgo alg)
{
    // An out-of-range value is a caller's error here, whereas ycrypto_hash_supports answers false
    // for it.
    assert((unsigned)alg < YCRYPTO_HASH_ALGO__MAX);
    return ycrypto_hash_alg_size[alg];
}

bool ycrypto_hash_supports(YCryptoHashAlgo alg)
{
    return ycrypto_hash_lib_has(alg);
}

char *ycrypto_hash_hex(const uint8_t *data, size_t len)
{
    // Two digits for each byte and the terminating NUL: a 32-byte digest needs 65 characters. The
    // caller frees the text with g_free.
    char *text = g_new(char, 2 * len + 1);
    yova_hexdump_to_buffer(text, 2 * len + 1, data, len);
    return text;
}

YCryptoHash *ycrypto_hash_new(YCryptoHashAlgo alg, Error **errp)
{
    // This test also protects the backend, whose hash_new looks the algorithm up in its table
    // unchecked.
    if (!ycrypto_hash_supports(alg)) {
        error_setg(errp, YCRYPTO_HASH_MSG_UNSUPPORTED,
                   yapi_enum_lookup(&YCryptoHashAlgo_lookup, alg));
        return nullptr;
    }
    YCryptoHash *hash = ycrypto_hash_lib_driver.hash_new(alg, errp);
    if (hash) {
        // The backend leaves driver null, and updating, finalizing and freeing all go through it.
        hash->driver = &ycrypto_hash_lib_driver;
    }
    return hash;
}

void ycrypto_hash_free(YCryptoHash *hash)
{
    // Null is accepted, so a caller can free the result of a failed ycrypto_hash_new without a
    // test.
    if (hash) {
        hash->driver->hash_free(hash);
    }
}

namespace {
// Lets a unique_ptr release a context through its driver, so the one-shot forms free it on success
// and failure alike.
struct HashFree {
    void operator()(YCryptoHash *hash) const { ycrypto_hash_free(hash); }
};
using HashOwner = std::unique_ptr<YCryptoHash, HashFree>;
}

int ycrypto_hash_updatev(YCryptoHash *hash, const struct iovec *iov, size_t niov, Error **errp)
{
    return hash->driver->hash_update(hash, iov, niov, errp);
}

int ycrypto_hash_update(YCryptoHash *hash, const void *buf, size_t len, Error **errp)
{
    // The cast drops const only because iov_base is not a pointer to const; the data is just read.
    struct iovec iov = {.iov_base = (void *)buf, .iov_len = len};
    return ycrypto_hash_updatev(hash, &iov, 1, errp);
}

int ycrypto_hash_finalize_bytes(YCryptoHash *hash, uint8_t **result, size_t *resultlen,
                                Error **errp)
{
    return hash->driver->hash_finalize(hash, result, resultlen, errp);
}

int ycrypto_hash_finalize_digest(YCryptoHash *hash, char **digest, Error **errp)
{
    g_autofree uint8_t *raw = nullptr;
    // A length of 0 makes the backend allocate the raw digest, which g_autofree releases once the
    // text has been made.
    size_t len = 0;

    // Returning here leaves *digest as the caller set it.
    if (ycrypto_hash_finalize_bytes(hash, &raw, &len, errp) < 0) {
        return -1;
    }
    *digest = ycrypto_hash_hex(raw, len);
    return 0;
}

int ycrypto_hash_finalize_base64(YCryptoHash *hash, char **base64, Error **errp)
{
    g_autofree uint8_t *raw = nullptr;
    size_t len = 0;

    // As with the hexadecimal form, *base64 is written only after this succeeds. A 32-byte digest
    // becomes 44 characters.
    if (ycrypto_hash_finalize_bytes(hash, &raw, &len, errp) < 0) {
        return -1;
    }
    *base64 = g_base64_encode(raw, len);
    return 0;
}

/* Creates a context, feeds it the vectors and hands it to finish. */
template <typename Finish>
static int hash_oneshot(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov, Error **errp,
                        Finish finish)
{
    // Owns the context for the whole call; it is freed after finish has returned, so finish must
    // not keep the pointer.
    HashOwner hash(ycrypto_hash_new(alg, errp));

    // A failed creation has already set errp, and the short circuit keeps the null context away
    // from the update.
    if (!hash || ycrypto_hash_updatev(hash.get(), iov, niov, errp) < 0) {
        return -1;
    }
    return finish(hash.get());
}

int ycrypto_hash_bytesv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov,
                        uint8_t **result, size_t *resultlen, Error **errp)
{
    // Capturing by reference is fine because hash_oneshot calls the lambda before it returns. The
    // caller's *resultlen reaches the backend unchanged, so the allocate-or-match rule holds here
    // too.
    return hash_oneshot(alg, iov, niov, errp, [&](YCryptoHash *hash) {
        return ycrypto_hash_finalize_bytes(hash, result, resultlen, errp);
    });
}

int ycrypto_hash_digestv(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov,
                         char **digest, Error **errp)
{
    return hash_oneshot(alg, iov, niov, errp, [&](YCryptoHash *hash) {
        return ycrypto_hash_finalize_digest(hash, digest, errp);
    });
}

// The text is allocated by the finalizer and belongs to the caller, who frees it with g_free.
int ycrypto_hash_base64v(YCryptoHashAlgo alg, const struct iovec *iov, size_t niov,
                         char **base64, Error **errp)
{
    return hash_oneshot(alg, iov, niov, errp, [&](YCryptoHash *hash) {
        return ycrypto_hash_finalize_base64(hash, base64, errp);
    });
}

int ycrypto_hash_bytes(YCryptoHashAlgo alg, const void *buf, size_t len, uint8_t **result,
                       size_t *resultlen, Error **errp)
{
    // The vector can live on the stack, since the digest is complete before the call returns. The
    // hexadecimal and base64 forms below wrap their buffer in the same way.
    struct iovec iov = {.iov_base = (void *)buf, .iov_len = len};
    return ycrypto_hash_bytesv(alg, &iov, 1, result, resultlen, errp);
}

int ycrypto_hash_digest(YCryptoHashAlgo alg, const void *buf, size_t len, char **digest,
                        Error **errp)
{
    struct iovec iov = {.iov_base = (void *)buf, .iov_len = len};
    return ycrypto_hash_digestv(alg, &iov, 1, digest, errp);
}

int ycrypto_hash_base64(YCryptoHashAlgo alg, const void *buf, size_t len, char **base64,
                        Error **errp)
{
    struct iovec iov = {.iov_base = (void *)buf, .iov_len = len};
    return ycrypto_hash_base64v(alg, &iov, 1, base64, errp);
}
