/*
 * HMAC: the test cases of RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-2), the
 * result-buffer rule, and one context serving several messages.
 */
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"

namespace hmac_test {

namespace {

// 28 bytes without the terminating zero. The "Jefe" cases of both RFCs share it, and the
// result-buffer test uses it again.
const char JEFE_DATA[] = "what do ya want for nothing?";
// Goes with keys longer than the hash's block, which HMAC must first reduce to their digest.
const char LARGE_KEY_DATA[] = "Test Using Larger Than Block-Size Key - Hash Key First";

// Key and data are used by length, not up to a zero byte. The mac is lower-case hex, since it is
// compared as text with both the library's string and hex() of the raw bytes.
struct MacCase {
    const char *what;
    YCryptoHashAlgo alg;
    std::string key, data;
    const char *mac;
};

// The number ending each name is the RFC's own case number: 1 and 2 use short keys, 3 a message of
// 50 equal bytes, 6 a key longer than a block. The strings are copied into the returned vector, so
// the local keys may go out of scope.
std::vector<MacCase> mac_cases()
{
    const std::string b16(16, '\x0b'), b20(20, '\x0b');
    // 80 bytes exceed the 64-byte block of MD5 and SHA-1 but not the 128-byte block of SHA-384 and
    // SHA-512; 131 bytes exceed both.
    const std::string a16(16, '\xaa'), a20(20, '\xaa'), a80(80, '\xaa'), a131(131, '\xaa');
    const std::string d50(50, '\xdd');
    return {
        {"RFC 2202 md5 1", YCRYPTO_HASH_ALGO_MD5, b16, "Hi There",
         "9294727a3638bb1c13f48ef8158bfc9d"},
        {"RFC 2202 md5 2", YCRYPTO_HASH_ALGO_MD5, "Jefe", JEFE_DATA,
         "750c783e6ab0b503eaa86e310a5db738"},
        {"RFC 2202 md5 3", YCRYPTO_HASH_ALGO_MD5, a16, d50, "56be34521d144c88dbb8c733f0e8b3f6"},
        {"RFC 2202 md5 6", YCRYPTO_HASH_ALGO_MD5, a80, LARGE_KEY_DATA,
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"RFC 2202 sha1 1", YCRYPTO_HASH_ALGO_SHA1, b20, "Hi There",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"RFC 2202 sha1 2", YCRYPTO_HASH_ALGO_SHA1, "Jefe", JEFE_DATA,
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"RFC 2202 sha1 3", YCRYPTO_HASH_ALGO_SHA1, a20, d50,
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"RFC 2202 sha1 6", YCRYPTO_HASH_ALGO_SHA1, a80, LARGE_KEY_DATA,
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"RFC 4231 sha224 1", YCRYPTO_HASH_ALGO_SHA224, b20, "Hi There",
         "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
        {"RFC 4231 sha256 1", YCRYPTO_HASH_ALGO_SHA256, b20, "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"RFC 4231 sha384 1", YCRYPTO_HASH_ALGO_SHA384, b20, "Hi There",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
         "faea9ea9076ede7f4af152e8b2fa9cb6"},
        {"RFC 4231 sha512 1", YCRYPTO_HASH_ALGO_SHA512, b20, "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"RFC 4231 sha224 2", YCRYPTO_HASH_ALGO_SHA224, "Jefe", JEFE_DATA,
         "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
        {"RFC 4231 sha256 2", YCRYPTO_HASH_ALGO_SHA256, "Jefe", JEFE_DATA,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"RFC 4231 sha384 2", YCRYPTO_HASH_ALGO_SHA384, "Jefe", JEFE_DATA,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
         "8e2240ca5e69e2c78b3239ecfab21649"},
        {"RFC 4231 sha512 2", YCRYPTO_HASH_ALGO_SHA512, "Jefe", JEFE_DATA,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"RFC 4231 sha224 6", YCRYPTO_HASH_ALGO_SHA224, a131, LARGE_KEY_DATA,
         "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
        {"RFC 4231 sha256 6", YCRYPTO_HASH_ALGO_SHA256, a131, LARGE_KEY_DATA,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"RFC 4231 sha384 6", YCRYPTO_HASH_ALGO_SHA384, a131, LARGE_KEY_DATA,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c6"
         "0c2ef6ab4030fe8296248df163f44952"},
        {"RFC 4231 sha512 6", YCRYPTO_HASH_ALGO_SHA512, a131, LARGE_KEY_DATA,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
}

// For combinations that must work: errors go to error_abort, so refusals are tested by calling
// ycrypto_hmac_new() directly. The caller frees the context.
YCryptoHmac *new_hmac(YCryptoHashAlgo alg, const std::string &key)
{
    return ycrypto_hmac_new(alg, (const uint8_t *)key.data(), key.size(), &error_abort);
}

// Each context computes its MAC twice, first as hex text, then as raw bytes. State left over from
// the first message would change the second result.
TEST(CryptoHmac, rfc_test_cases)
{
    for (const MacCase &c : mac_cases()) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(ycrypto_hmac_supports(c.alg));
        YCryptoHmac *hmac = new_hmac(c.alg, c.key);
        ASSERT_NE(hmac, nullptr);
        EXPECT_EQ(hmac->alg, c.alg);

        char *text = nullptr;
        ASSERT_EQ(ycrypto_hmac_digest(hmac, c.data.data(), c.data.size(), &text, &error_abort),
                  0);
        EXPECT_STREQ(text, c.mac);
        g_free(text);

        /* The same key again, the message cut in two vectors, raw. */
        size_t half = c.data.size() / 2;
        // "Hi There" is fed as 4 + 4 bytes and must give the same MAC as in one piece. The casts
        // drop const because iov_base is a plain void pointer, even for input.
        struct iovec iov[2] = {{(void *)c.data.data(), half},
                               {(void *)(c.data.data() + half), c.data.size() - half}};
        // A null result with length 0 leaves the allocation to the callee; the buffer is then the
        // test's to free.
        uint8_t *raw = nullptr;
        size_t len = 0;
        ASSERT_EQ(ycrypto_hmac_bytesv(hmac, iov, 2, &raw, &len, &error_abort), 0);
        ASSERT_EQ(len, ycrypto_hash_digest_len(c.alg));
        EXPECT_EQ(hex(raw, len), c.mac);
        g_free(raw);
        ycrypto_hmac_free(hmac);
    }
}

TEST(CryptoHmac, result_buffer_must_match_the_mac_exactly)
{
    YCryptoHmac *hmac = new_hmac(YCRYPTO_HASH_ALGO_SHA1, "Jefe");
    // One byte more than a SHA-1 MAC, so that the length of 21 claimed below is still true of this
    // array.
    uint8_t buf[21];
    uint8_t *result = buf;
    size_t len = 20;

    // With sizeof instead of strlen() the terminating zero would join the message and change the
    // MAC.
    ASSERT_EQ(
        ycrypto_hmac_bytes(hmac, JEFE_DATA, strlen(JEFE_DATA), &result, &len, &error_abort), 0);
    // An unchanged pointer shows that the MAC went into the caller's buffer and not into a new
    // allocation.
    EXPECT_EQ(result, buf);
    EXPECT_EQ(buf[0], 0xef);
    EXPECT_EQ(buf[19], 0x79);

    // The length must be exactly 20: one byte too many is refused just like ten too few.
    for (size_t wrong : {21, 10}) {
        Error *err = nullptr;
        len = wrong;
        EXPECT_EQ(ycrypto_hmac_bytes(hmac, "x", 1, &result, &len, &err), -1);
        EXPECT_EQ(take_error(err),
                  "Result buffer size " + std::to_string(wrong) + " is smaller than hmac 20");
    }
    ycrypto_hmac_free(hmac);
    ycrypto_hmac_free(nullptr);
}

TEST(CryptoHmac, unsupported_algorithms_are_named)
{
    EXPECT_FALSE(ycrypto_hmac_supports(YCRYPTO_HASH_ALGO_SM3));
    EXPECT_FALSE(ycrypto_hmac_supports((YCryptoHashAlgo)8));
    // Whether RIPEMD-160 exists depends on the installed library, so the two queries are compared
    // with each other and not with a fixed answer.
    EXPECT_EQ(ycrypto_hmac_supports(YCRYPTO_HASH_ALGO_RIPEMD160),
              ycrypto_hash_supports(YCRYPTO_HASH_ALGO_RIPEMD160));

    Error *err = nullptr;
    uint8_t key[4] = {1, 2, 3, 4};
    EXPECT_EQ(ycrypto_hmac_new(YCRYPTO_HASH_ALGO_SM3, key, sizeof(key), &err), nullptr);
    EXPECT_EQ(take_error(err), "Unsupported hmac algorithm sm3");
}

} // namespace

} // namespace hmac_test
