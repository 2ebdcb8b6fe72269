/*
 * Certificate fingerprints against openssl's for a certtool-made
 * certificate, and the refusals before the library is asked.
 */
#include "crypto/x509-utils.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "crypto/x509-utils-messages.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"
#include "tests/support/tls-files.h"

namespace x509_utils_test {

namespace {

// SetUp makes a fresh CA certificate for every test and keeps its PEM text in memory for the
// function under test, while openssl reads the same file from disk.
class Fingerprint : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PEER("certtool");
        REQUIRE_PEER("openssl");
        ASSERT_TRUE(tls_make_ca(dir_.root()));
        gsize len = 0;
        ASSERT_TRUE(g_file_get_contents(dir_.path("ca-cert.pem").c_str(), &pem_, &len, NULL));
        len_ = len;
    }
    // Runs even when SetUp stopped at a failed assertion; pem_ is then still null, which g_free
    // accepts.
    void TearDown() override { g_free(pem_); }

    TempDir dir_;
    char *pem_ = nullptr;
    size_t len_ = 0;
};

TEST_F(Fingerprint, digests_equal_openssl)
{
    const struct {
        YCryptoHashAlgo alg;
        const char *flag;
    } cases[] = {{YCRYPTO_HASH_ALGO_SHA1, "-sha1"},
                 {YCRYPTO_HASH_ALGO_SHA256, "-sha256"},
                 {YCRYPTO_HASH_ALGO_SHA512, "-sha512"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        uint8_t result[64];
        // Goes in as the buffer's capacity and comes out as the digest's length, 20 for SHA-1, so
        // it is set again in every pass. The 64 bytes just fit SHA-512.
        size_t resultlen = sizeof(result);
        ASSERT_EQ(ycrypto_get_x509_cert_fingerprint((uint8_t *)pem_, len_, c.alg, result,
                                                    &resultlen, &error_abort),
                  0);
        std::string out = peer_output({"openssl", "x509", "-noout", "-fingerprint", c.flag,
                                       "-in", dir_.path("ca-cert.pem")});
        std::string want;
        // Taking the text after '=' matters because the label before it contains hex digits too.
        // Colons and the newline are dropped and letters lowered, so "AB:CD" becomes "abcd".
        for (char ch : out.substr(out.find('=') + 1)) {
            if (g_ascii_isxdigit(ch)) {
                want += g_ascii_tolower(ch);
            }
        }
        EXPECT_EQ(hex(result, resultlen), want);
    }
}

TEST_F(Fingerprint, refusals)
{
    uint8_t result[16];
    size_t resultlen = sizeof(result);
    Error *err = NULL;
    // A SHA-256 digest needs 32 bytes and the buffer has 16; the message names both numbers.
    EXPECT_EQ(ycrypto_get_x509_cert_fingerprint((uint8_t *)pem_, len_, YCRYPTO_HASH_ALGO_SHA256,
                                                result, &resultlen, &err),
              -1);
    g_autofree char *small = g_strdup_printf(YCRYPTO_X509_MSG_RESULT_SIZE, (size_t)16, 32);
    EXPECT_EQ(take_error(err), small);

    // The __MAX value lies past the last real algorithm, so it stands for an unknown one.
    EXPECT_EQ(ycrypto_get_x509_cert_fingerprint((uint8_t *)pem_, len_, YCRYPTO_HASH_ALGO__MAX,
                                                result, &resultlen, &err),
              -1);
    EXPECT_EQ(take_error(err), YCRYPTO_X509_MSG_UNKNOWN_HASH);

    EXPECT_EQ(ycrypto_get_x509_cert_fingerprint((uint8_t *)pem_, len_, YCRYPTO_HASH_ALGO_SHA1,
                                                NULL, &resultlen, &err),
              -1);
    EXPECT_EQ(take_error(err), YCRYPTO_X509_MSG_NO_BUFFER);

    static char junk[] = "not a certificate";
    resultlen = sizeof(result);
    // The length leaves out the terminating NUL, giving 17 bytes. The 16-byte buffer is too short
    // for SHA-1's 20 as well, so expecting the import message fixes the order: parsing is refused
    // before the size is compared.
    EXPECT_EQ(ycrypto_get_x509_cert_fingerprint((uint8_t *)junk, sizeof(junk) - 1,
                                                YCRYPTO_HASH_ALGO_SHA1, result, &resultlen,
                                                &err),
              -1);
    EXPECT_EQ(take_error(err), YCRYPTO_X509_MSG_IMPORT);
}

} // namespace

} // namespace x509_utils_test
