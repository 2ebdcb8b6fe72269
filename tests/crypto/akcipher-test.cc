/*
 * RSA keys and the asymmetric-cipher front end: PKCS#1 keys made by openssl
 * parse into the integers openssl reports, malformed keys are refused, the
 * PKCS#8 export is a key openssl accepts as the same one, and the front end
 * refuses every algorithm.
 */
#include "crypto/akcipher.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "crypto/akcipher-messages.h"
#include "crypto/rsakey.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"

namespace akcipher_test {

namespace {

// Lets a unique_ptr own a parsed key, so a fatal assertion that leaves the test early still frees
// it through the library's own function.
struct RSAKeyFree {
    void operator()(YCryptoAkCipherRSAKey *k) const { ycrypto_akcipher_rsakey_free(k); }
};
using RSAKeyPtr = std::unique_ptr<YCryptoAkCipherRSAKey, RSAKeyFree>;

// Takes the length from glib, not from a terminator, because DER is full of zero octets. A
// value-returning function can't use ASSERT_*, so a failed read is recorded as a test failure and
// yields an empty result.
Bytes read_bytes(const std::string &path)
{
    g_autofree char *data = NULL;
    gsize len = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &data, &len, NULL)) << path;
    return Bytes(data, data + len);
}

/* An openssl RSA key pair in the directory: key.pem, priv.der, pub.der. */
class RSAKeyFiles : public ::testing::Test {
protected:
    // Every test gets a new fixture, and so a newly generated key pair. A fatal failure here keeps
    // gtest from running the test body, so the tests can rely on both DER files having been
    // written.
    void SetUp() override
    {
        REQUIRE_PEER("openssl");
        PeerResult r = run_peer({"openssl", "genrsa", "-out", dir_.path("key.pem"), "1024"});
        ASSERT_TRUE(r.ok()) << r;
        // "-traditional" asks for the PKCS#1 form; without it newer openssl releases write PKCS#8,
        // which is not what the parser under test takes.
        r = run_peer({"openssl", "rsa", "-in", dir_.path("key.pem"), "-outform", "DER",
                      "-traditional", "-out", dir_.path("priv.der")});
        ASSERT_TRUE(r.ok()) << r;
        // "-RSAPublicKey_out" gives the bare PKCS#1 sequence of two integers instead of a
        // SubjectPublicKeyInfo wrapper.
        r = run_peer({"openssl", "rsa", "-in", dir_.path("key.pem"), "-RSAPublicKey_out",
                      "-outform", "DER", "-out", dir_.path("pub.der")});
        ASSERT_TRUE(r.ok()) << r;
        priv_ = read_bytes(dir_.path("priv.der"));
        pub_ = read_bytes(dir_.path("pub.der"));
    }

    /* The modulus openssl prints, lower-case hexadecimal. */
    std::string openssl_modulus()
    {
        std::string out =
            peer_output({"openssl", "rsa", "-in", dir_.path("key.pem"), "-noout", "-modulus"});
        // openssl prints "Modulus=<HEX>" and a line feed. If there is no '=', find returns npos
        // and npos + 1 is 0, so the whole output is kept and the later comparison fails visibly.
        std::string m = out.substr(out.find('=') + 1);
        m.erase(m.find_last_not_of("\n") + 1);
        // openssl prints upper-case digits while hex() is compared in lower case. The returned
        // std::string is built before the glib buffer is released.
        g_autofree char *lower = g_ascii_strdown(m.c_str(), -1);
        return lower;
    }

    TempDir dir_;
    Bytes priv_;
    Bytes pub_;
};

// Runs the private and the public file of one pair through the parser; both must give the same
// modulus and exponent.
TEST_F(RSAKeyFiles, keys_parse_with_the_modulus_openssl_prints)
{
    std::string modulus = openssl_modulus();
    const struct {
        YCryptoAkCipherKeyType type;
        const Bytes *der;
    } keys[] = {{YCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, &priv_},
                {YCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, &pub_}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.type);
        RSAKeyPtr key(
            ycrypto_akcipher_rsakey_parse(k.type, k.der->data(), k.der->size(), &error_abort));
        ASSERT_NE(key, nullptr);
        /* The stored integer keeps the zero octet that keeps it positive. */
        ASSERT_EQ(key->n.data[0], 0);
        // A 1024-bit modulus has its top bit set, so DER stores 129 octets, the first zero.
        // Skipping that one leaves 128 octets, the 256 digits openssl prints.
        EXPECT_EQ(hex(key->n.data + 1, key->n.len - 1), modulus);
        // 65537, the exponent genrsa uses by default. Its top bit is clear, so it has no leading
        // zero octet.
        EXPECT_EQ(hex(key->e.data, key->e.len), "010001");
        bool priv = k.type == YCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE;
        // A public key must leave the private fields unset, and a private key must fill them.
        EXPECT_EQ(key->d.data != nullptr, priv);
        EXPECT_EQ(key->u.data != nullptr, priv);
    }
}

// Each case breaks a valid key in one way or supplies a tiny hand-made sequence. The parser must
// return null and set an error.
TEST_F(RSAKeyFiles, malformed_keys_are_refused)
{
    Bytes v2 = priv_;
    /* SEQUENCE header (4 octets for a 1024-bit key), then 02 01 <version>. */
    ASSERT_EQ(v2[4], 0x02);
    // Together with the check above, this proves that octet 6 is the version before it is changed.
    // With another key size the header could be shorter and the edit would hit something else.
    ASSERT_EQ(v2[6], 0x00);
    v2[6] = 2;
    // The added octet lies after the outer SEQUENCE, whose length field is unchanged, so the
    // parser has to notice input left over behind a complete key.
    Bytes pub_trailing = pub_;
    pub_trailing.push_back(0);
    Bytes priv_trailing = priv_;
    priv_trailing.push_back(0);
    Bytes empty_seq = unhex("3000");
    // The sequence holds 02 00, an integer with no content, then 02 01 with its content cut off.
    // The expected message is the one for the empty integer, so that one must be met first.
    Bytes empty_mpi = unhex("300402000201");
    // Three integers of value 1. Each is well formed, but a public key has room for two only.
    Bytes extra_int = unhex("3009020101020101020101");

    const struct {
        const char *what;
        YCryptoAkCipherKeyType type;
        const Bytes *der;
        const char *error; /* null: any message */
    } cases[] = {
        {"version 2", YCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, &v2, YCRYPTO_RSAKEY_MSG_BAD_VERSION},
        {"public key and one byte", YCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, &pub_trailing, nullptr},
        {"private key and one byte", YCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, &priv_trailing,
         nullptr},
        {"private as public", YCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, &priv_,
         YCRYPTO_RSAKEY_MSG_BAD_PUBLIC},
        {"public as private", YCRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, &pub_, nullptr},
        {"empty sequence", YCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, &empty_seq,
         YCRYPTO_RSAKEY_MSG_EMPTY_SEQ},
        {"empty integer", YCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, &empty_mpi,
         YCRYPTO_RSAKEY_MSG_EMPTY_MPI},
        {"third integer", YCRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, &extra_int,
         YCRYPTO_RSAKEY_MSG_BAD_PUBLIC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Error *err = NULL;
        EXPECT_EQ(ycrypto_akcipher_rsakey_parse(c.type, c.der->data(), c.der->size(), &err),
                  nullptr);
        ASSERT_NE(err, nullptr);
        std::string msg = take_error(err);
        if (c.error) {
            EXPECT_EQ(msg, c.error);
        }
    }

    Error *err = NULL;
    EXPECT_EQ(ycrypto_akcipher_rsakey_parse((YCryptoAkCipherKeyType)7, pub_.data(), pub_.size(),
                                            &err),
              nullptr);
    // The key itself is a valid public one, so only the type value 7 can be the cause, and the
    // message must carry that number.
    g_autofree char *want = g_strdup_printf(YCRYPTO_RSAKEY_MSG_UNKNOWN_TYPE, 7);
    EXPECT_EQ(take_error(err), want);
}

TEST_F(RSAKeyFiles, pkcs8_export_is_the_same_key_for_openssl)
{
    YCryptoAkCipherOptions opts = {};
    opts.alg = YCRYPTO_AK_CIPHER_ALGO_RSA;
    uint8_t *p8 = NULL;
    size_t p8len = 0;
    ASSERT_EQ(ycrypto_akcipher_export_p8info(&opts, priv_.data(), priv_.size(), &p8, &p8len,
                                             &error_abort),
              0);
    /* The key bytes are wrapped unchanged, at the end of the structure. */
    ASSERT_GT(p8len, priv_.size());
    // The size check above keeps this pointer from falling before the start of p8 when the export
    // is too short.
    EXPECT_EQ(Bytes(p8 + p8len - priv_.size(), p8 + p8len), priv_);
    // The export hands its buffer to the caller; the copy lets it be freed before the assertions
    // that could leave the test.
    Bytes ours(p8, p8 + p8len);
    g_free(p8);
    ASSERT_TRUE(g_file_set_contents(dir_.path("p8.der").c_str(), (const char *)ours.data(),
                                    ours.size(), NULL));

    PeerResult r = run_peer({"openssl", "pkey", "-inform", "DER", "-in", dir_.path("p8.der"),
                             "-outform", "DER", "-out", dir_.path("back.der")});
    ASSERT_TRUE(r.ok()) << r;
    std::string from_p8 = peer_output(
        {"openssl", "rsa", "-in", dir_.path("p8.der"), "-inform", "DER", "-noout", "-modulus"});
    std::string from_pem =
        peer_output({"openssl", "rsa", "-in", dir_.path("key.pem"), "-noout", "-modulus"});
    EXPECT_EQ(from_p8, from_pem);
    /* openssl writes the key it read back as PKCS#1: the very key we wrapped. */
    EXPECT_EQ(read_bytes(dir_.path("back.der")), priv_);
}

// Needs no openssl, hence no fixture. An empty sequence is enough as a key, because the expected
// error speaks of the algorithm and not of the key.
TEST(AkCipher, no_algorithm_is_supported)
{
    YCryptoAkCipherOptions opts = {};
    opts.alg = YCRYPTO_AK_CIPHER_ALGO_RSA;
    static const uint8_t key[] = {0x30, 0x00};
    for (int type = 0; type < YCRYPTO_AK_CIPHER_KEY_TYPE__MAX; type++) {
        Error *err = NULL;
        EXPECT_EQ(
            ycrypto_akcipher_new(&opts, (YCryptoAkCipherKeyType)type, key, sizeof(key), &err),
            nullptr);
        g_autofree char *want = g_strdup_printf(YCRYPTO_AKCIPHER_MSG_NO_BACKEND, "rsa");
        EXPECT_EQ(take_error(err), want);
    }
    EXPECT_FALSE(ycrypto_akcipher_supports(&opts));

    // RSA can be exported although it can't be used through ycrypto_akcipher_new, so an export
    // failure needs another algorithm number.
    opts.alg = (YCryptoAkCipherAlgo)5;
    uint8_t *out = NULL;
    size_t outlen = 0;
    Error *err = NULL;
    EXPECT_EQ(
        ycrypto_akcipher_export_p8info(&opts, (uint8_t *)key, sizeof(key), &out, &outlen, &err),
        -1);
    g_autofree char *want = g_strdup_printf(YCRYPTO_AKCIPHER_MSG_UNSUPPORTED_ALG, 5u);
    EXPECT_EQ(take_error(err), want);
}

} // namespace

} // namespace akcipher_test
