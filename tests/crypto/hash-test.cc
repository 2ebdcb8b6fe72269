#include "crypto/hash.h"

#include <gtest/gtest.h>

namespace {

TEST(CryptoHash, digestv_hashes_concatenated_vectors)
{
    struct iovec abc[2] = {{(void *)"a", 1}, {(void *)"bc", 2}};
    struct Case {
        YCryptoHashAlgo alg;
        const struct iovec *iov;
        size_t niov;
        const char *expect;
    } cases[] = {
        {YCRYPTO_HASH_ALGO_SHA256, abc, 2,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {YCRYPTO_HASH_ALGO_SHA256, nullptr, 0,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {YCRYPTO_HASH_ALGO_MD5, abc, 2, "900150983cd24fb0d6963f7d28e17f72"},
        {YCRYPTO_HASH_ALGO_SHA1, abc, 2, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const Case &c : cases) {
        char *digest = nullptr;
        Error *err = nullptr;
        ASSERT_EQ(ycrypto_hash_digestv(c.alg, c.iov, c.niov, &digest, &err), 0);
        EXPECT_EQ(err, nullptr);
        EXPECT_STREQ(digest, c.expect);
        g_free(digest);
    }
}

TEST(CryptoHash, unsupported_algorithm_leaves_result_alone)
{
    char *digest = (char *)"unchanged";
    Error *err = nullptr;
    struct iovec one = {(void *)"x", 1};
    EXPECT_EQ(ycrypto_hash_digestv(YCRYPTO_HASH_ALGO_SM3, &one, 1, &digest, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Unsupported hash algorithm sm3");
    EXPECT_STREQ(digest, "unchanged");
    error_free(err);
}

} // namespace
