/*
 * Split and merge of the LUKS1 anti-forensic splitter. Between stripes the
 * working block is diffused: each digest-sized piece i is replaced by the
 * hash of i (32-bit big-endian) followed by the piece, cut to the piece's
 * length. The working block is a sum of key-derived bytes, so it is wiped
 * before it is freed.
 */
#include "crypto/afsplit.h"

#include <assert.h>
#include <glib.h>
#include <string.h>
#include <sys/uio.h>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/wipe.h"
#include "util/macros.h"

/* The longest digest of the offered hashes (sha512). */
enum { AFSPLIT_MAX_DIGEST = 64 };

static void afsplit_xor(uint8_t *dst, const uint8_t *src, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        dst[i] ^= src[i];
    }
}

static int afsplit_diffuse(YCryptoHashAlgo hash, uint8_t *block, size_t blocklen, Error **errp)
{
    size_t ndigest = ycrypto_hash_digest_len(hash);
    uint8_t digest[AFSPLIT_MAX_DIGEST];

    assert(ndigest > 0 && ndigest <= sizeof(digest));
    for (size_t done = 0, i = 0; done < blocklen; done += ndigest, i++) {
        size_t piece = MIN(ndigest, blocklen - done);
        uint32_t index = GUINT32_TO_BE((uint32_t)i);
        struct iovec iov[2] = {
            {.iov_base = &index, .iov_len = sizeof(index)},
            {.iov_base = block + done, .iov_len = piece},
        };
        uint8_t *out = digest;
        size_t nout = ndigest;
        if (ycrypto_hash_bytesv(hash, iov, G_N_ELEMENTS(iov), &out, &nout, errp) < 0) {
            explicit_bzero(digest, sizeof(digest));
            return -1;
        }
        memcpy(block + done, digest, piece);
    }
    explicit_bzero(digest, sizeof(digest));
    return 0;
}

int ycrypto_afsplit_encode(YCryptoHashAlgo hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp)
{
    WipedBytes block;
    block.data = g_new0(uint8_t, blocklen);
    block.len = blocklen;

    assert(stripes > 0);
    for (uint32_t i = 0; i + 1 < stripes; i++) {
        uint8_t *stripe = out + (size_t)i * blocklen;
        if (ycrypto_random_bytes(stripe, blocklen, errp) < 0) {
            return -1;
        }
        afsplit_xor(block.data, stripe, blocklen);
        if (afsplit_diffuse(hash, block.data, blocklen, errp) < 0) {
            return -1;
        }
    }
    uint8_t *last = out + (size_t)(stripes - 1) * blocklen;
    memcpy(last, in, blocklen);
    afsplit_xor(last, block.data, blocklen);
    return 0;
}

int ycrypto_afsplit_decode(YCryptoHashAlgo hash, size_t blocklen, uint32_t stripes,
                           const uint8_t *in, uint8_t *out, Error **errp)
{
    WipedBytes block;
    block.data = g_new0(uint8_t, blocklen);
    block.len = blocklen;

    assert(stripes > 0);
    for (uint32_t i = 0; i + 1 < stripes; i++) {
        afsplit_xor(block.data, in + (size_t)i * blocklen, blocklen);
        if (afsplit_diffuse(hash, block.data, blocklen, errp) < 0) {
            return -1;
        }
    }
    memcpy(out, in + (size_t)(stripes - 1) * blocklen, blocklen);
    afsplit_xor(out, block.data, blocklen);
    return 0;
}
