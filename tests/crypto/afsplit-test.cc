/*
 * The LUKS1 anti-forensic splitter: merge undoes split for block lengths
 * that are and are not multiples of the digest length, every stripe is
 * needed to get the key back, and split is random (two splits of one key
 * differ).
 */
#include "crypto/afsplit.h"

#include <gtest/gtest.h>

#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"

namespace afsplit_test {

namespace {

TEST(AFSplit, merge_after_split_returns_the_input)
{
    struct Case {
        YCryptoHashAlgo hash;
        size_t blocklen;
        uint32_t stripes;
    } cases[] = {
        {YCRYPTO_HASH_ALGO_SHA256, 64, 4000}, /* two whole digests */
        {YCRYPTO_HASH_ALGO_SHA256, 33, 7},    /* a one-byte last piece */
        {YCRYPTO_HASH_ALGO_SHA1, 32, 4000},   /* 20 + 12 */
        {YCRYPTO_HASH_ALGO_SHA512, 24, 3},    /* shorter than a digest */
        {YCRYPTO_HASH_ALGO_SHA256, 16, 1},    /* one stripe: the input itself */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocklen);
        Bytes key = random_bytes(c.blocklen);
        Bytes split(c.blocklen * c.stripes);
        Bytes merged(c.blocklen);
        ASSERT_EQ(ycrypto_afsplit_encode(c.hash, c.blocklen, c.stripes, key.data(),
                                         split.data(), &error_abort),
                  0);
        ASSERT_EQ(ycrypto_afsplit_decode(c.hash, c.blocklen, c.stripes, split.data(),
                                         merged.data(), &error_abort),
                  0);
        EXPECT_EQ(merged, key);
        if (c.stripes == 1) {
            EXPECT_EQ(split, key);
        }
    }
}

TEST(AFSplit, every_stripe_is_needed_and_splits_are_random)
{
    const size_t len = 40;
    const uint32_t stripes = 50;
    Bytes key = random_bytes(len);
    Bytes a(len * stripes), b(len * stripes), merged(len);

    ASSERT_EQ(ycrypto_afsplit_encode(YCRYPTO_HASH_ALGO_SHA256, len, stripes, key.data(),
                                     a.data(), &error_abort),
              0);
    ASSERT_EQ(ycrypto_afsplit_encode(YCRYPTO_HASH_ALGO_SHA256, len, stripes, key.data(),
                                     b.data(), &error_abort),
              0);
    EXPECT_NE(a, b);

    for (size_t stripe : {size_t{0}, size_t{stripes / 2}, size_t{stripes - 1}}) {
        Bytes damaged = a;
        damaged[stripe * len] ^= 1;
        ASSERT_EQ(ycrypto_afsplit_decode(YCRYPTO_HASH_ALGO_SHA256, len, stripes, damaged.data(),
                                         merged.data(), &error_abort),
                  0);
        EXPECT_NE(merged, key) << "stripe " << stripe;
    }
}

} // namespace

} // namespace afsplit_test
