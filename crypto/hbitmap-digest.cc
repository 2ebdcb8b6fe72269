/*
 * The SHA-256 digest of a hierarchical bitmap's contents.
 */
#include "crypto/hbitmap-digest.h"

#include <sys/uio.h>

#include "crypto/hash.h"

// Hashes the bitmap's bottom-level words in one pass, as they lie in memory: 4 words make 32 bytes
// of input. The caller frees the returned text with g_free.
char *hbitmap_sha256(const HBitmap *hb, Error **errp)
{
    size_t count = 0;
    const uint64_t *words = hbitmap_bottom_words(hb, &count);
    struct iovec iov = {
        .iov_base = const_cast<uint64_t *>(words),
        .iov_len = count * sizeof(uint64_t),
    };
    char *digest = nullptr;

    if (ycrypto_hash_digestv(YCRYPTO_HASH_ALGO_SHA256, &iov, 1, &digest, errp) < 0) {
        return nullptr;
    }
    return digest;
}
