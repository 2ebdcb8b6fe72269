/*
 * Digests: the known answers of every algorithm GnuTLS offers here, support
 * as the library lists it, the result-buffer rule, the text forms, and the
 * incremental and one-shot forms agreeing.
 */
#include "crypto/hash.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "crypto/hbitmap-digest.h"

namespace hash_test {

namespace {

/* What the test itself finds in GnuTLS's list of digests. */
bool library_lists(gnutls_digest_algorithm_t id)
{
    // The list ends with a zero entry, which stops the loop.
    for (const gnutls_digest_algorithm_t *d = gnutls_digest_list(); *d; d++) {
        if (*d == id) {
            return true;
        }
    }
    return false;
}

// One algorithm with its expected results. len counts octets, so abc has twice as many hex digits.
struct Digest {
    YCryptoHashAlgo alg;
    size_t len;
    const char *abc; /* FIPS 180 and RFC 1321 digests of "abc" */
    const char *abc_base64;
};

// The order matters: other tests take the SHA-1 row as DIGESTS[1] and the SHA-256 row as
// DIGESTS[3].
const Digest DIGESTS[] = {
    {YCRYPTO_HASH_ALGO_MD5, 16, "900150983cd24fb0d6963f7d28e17f72", "kAFQmDzST7DWlj99KOF/cg=="},
    {YCRYPTO_HASH_ALGO_SHA1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d",
     "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
    {YCRYPTO_HASH_ALGO_SHA224, 28, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
     "Iwl9IjQF2CKGQqR3vaJVsyqtvOS9oLP342ydpw=="},
    {YCRYPTO_HASH_ALGO_SHA256, 32,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
    {YCRYPTO_HASH_ALGO_SHA384, 48,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
     "8086072ba1e7cc2358baeca134c825a7",
     "ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP/W+2AhgcroefMI1i67KE0yCWn"},
    {YCRYPTO_HASH_ALGO_SHA512, 64,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9"
     "RU1EI2Q86A4qmslPpUyknw=="},
};

TEST(CryptoHash, known_answers_in_every_form)
{
    for (const Digest &d : DIGESTS) {
        SCOPED_TRACE(d.abc);
        EXPECT_TRUE(ycrypto_hash_supports(d.alg));
        EXPECT_EQ(ycrypto_hash_digest_len(d.alg), d.len);

        // The text calls hand back a string that the caller releases with g_free. The same pointer
        // is then reused for the base64 form.
        char *text = nullptr;
        ASSERT_EQ(ycrypto_hash_digest(d.alg, "abc", 3, &text, &error_abort), 0);
        EXPECT_STREQ(text, d.abc);
        g_free(text);

        ASSERT_EQ(ycrypto_hash_base64(d.alg, "abc", 3, &text, &error_abort), 0);
        EXPECT_STREQ(text, d.abc_base64);
        g_free(text);

        // A null pointer with length 0 asks the call to allocate the buffer and report its size; a
        // caller's own buffer is covered by a separate test.
        uint8_t *raw = nullptr;
        size_t len = 0;
        ASSERT_EQ(ycrypto_hash_bytes(d.alg, "abc", 3, &raw, &len, &error_abort), 0);
        // Must stop the test on a mismatch, since the next check reads len octets from raw.
        ASSERT_EQ(len, d.len);
        EXPECT_EQ(hex(raw, len), d.abc);
        g_free(raw);
    }
}

TEST(CryptoHash, vectors_and_updates_hash_the_concatenation)
{
    // The empty middle piece must not change the digest, so the three pieces hash like "abc". The
    // casts are there because iov_base is not const.
    struct iovec abc[3] = {{(void *)"a", 1}, {(void *)"", 0}, {(void *)"bc", 2}};
    char *text = nullptr;

    ASSERT_EQ(ycrypto_hash_digestv(YCRYPTO_HASH_ALGO_SHA256, abc, 3, &text, &error_abort), 0);
    EXPECT_STREQ(text, DIGESTS[3].abc);
    g_free(text);

    ASSERT_EQ(ycrypto_hash_base64v(YCRYPTO_HASH_ALGO_SHA1, abc, 3, &text, &error_abort), 0);
    EXPECT_STREQ(text, DIGESTS[1].abc_base64);
    g_free(text);

    YCryptoHash *hash = ycrypto_hash_new(YCRYPTO_HASH_ALGO_MD5, &error_abort);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(hash->alg, YCRYPTO_HASH_ALGO_MD5);
    ASSERT_EQ(ycrypto_hash_update(hash, "ab", 2, &error_abort), 0);
    // Starting at the second element adds "" and "bc" to the earlier "ab", which gives "abbc". One
    // context thus mixes both kinds of update.
    ASSERT_EQ(ycrypto_hash_updatev(hash, abc + 1, 2, &error_abort), 0); /* "", "bc" */
    // Finalizing yields the text but does not release the context, which is freed separately
    // below.
    ASSERT_EQ(ycrypto_hash_finalize_digest(hash, &text, &error_abort), 0);
    EXPECT_STREQ(text, "9b3a7f8802107e4e971aa8983903f46d"); /* MD5 of "abbc" */
    g_free(text);
    ycrypto_hash_free(hash);

    /* The empty input. */
    ASSERT_EQ(ycrypto_hash_digestv(YCRYPTO_HASH_ALGO_SHA256, nullptr, 0, &text, &error_abort),
              0);
    EXPECT_STREQ(text, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    g_free(text);
}

TEST(CryptoHash, result_buffer_must_match_the_digest_exactly)
{
    // One octet more than SHA-256 needs, so that the oversized length 33 below still describes
    // real storage.
    uint8_t buf[33];
    uint8_t *result = buf;

    size_t len = 32;
    ASSERT_EQ(
        ycrypto_hash_bytes(YCRYPTO_HASH_ALGO_SHA256, "abc", 3, &result, &len, &error_abort), 0);
    // A caller's buffer is filled in place and the pointer is not replaced. The first and last
    // octets, ba and ad, show that the whole digest was written.
    EXPECT_EQ(result, buf);
    EXPECT_EQ(buf[0], 0xba);
    EXPECT_EQ(buf[31], 0xad);

    // Lengths above and below 32 are both refused, with the same wording, so a larger buffer is no
    // substitute for an exact one.
    for (size_t wrong : {33, 16}) {
        Error *err = nullptr;
        len = wrong;
        EXPECT_EQ(ycrypto_hash_bytes(YCRYPTO_HASH_ALGO_SHA256, "abc", 3, &result, &len, &err),
                  -1);
        EXPECT_EQ(take_error(err),
                  "Result buffer size " + std::to_string(wrong) + " is smaller than hash 32");
        EXPECT_EQ(result, buf);
    }
}

TEST(CryptoHash, support_follows_the_library_list)
{
    // Pairs each algorithm with its GnuTLS identifier. The expected answer is looked up at run
    // time, so the test holds whether or not the library offers RIPEMD-160.
    struct Case {
        YCryptoHashAlgo alg;
        gnutls_digest_algorithm_t id;
    } cases[] = {
        {YCRYPTO_HASH_ALGO_MD5, GNUTLS_DIG_MD5},
        {YCRYPTO_HASH_ALGO_SHA1, GNUTLS_DIG_SHA1},
        {YCRYPTO_HASH_ALGO_SHA224, GNUTLS_DIG_SHA224},
        {YCRYPTO_HASH_ALGO_SHA256, GNUTLS_DIG_SHA256},
        {YCRYPTO_HASH_ALGO_SHA384, GNUTLS_DIG_SHA384},
        {YCRYPTO_HASH_ALGO_SHA512, GNUTLS_DIG_SHA512},
        {YCRYPTO_HASH_ALGO_RIPEMD160, GNUTLS_DIG_RMD160},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ycrypto_hash_supports(c.alg), library_lists(c.id)) << c.alg;
    }
    EXPECT_FALSE(ycrypto_hash_supports(YCRYPTO_HASH_ALGO_SM3));
    // Values outside the enumeration get a plain false here, whereas asking for their digest
    // length aborts.
    EXPECT_FALSE(ycrypto_hash_supports((YCryptoHashAlgo)8));
    EXPECT_FALSE(ycrypto_hash_supports((YCryptoHashAlgo)-1));
    EXPECT_EQ(ycrypto_hash_digest_len(YCRYPTO_HASH_ALGO_SM3), 0u);
    // The length is known even where the library cannot compute the digest; for SM3 it is 0.
    EXPECT_EQ(ycrypto_hash_digest_len(YCRYPTO_HASH_ALGO_RIPEMD160), 20u);
}

TEST(CryptoHash, unsupported_algorithms_are_named_and_leave_results_alone)
{
    for (YCryptoHashAlgo alg : {YCRYPTO_HASH_ALGO_SM3, YCRYPTO_HASH_ALGO_RIPEMD160}) {
        if (ycrypto_hash_supports(alg)) {
            continue; /* a GnuTLS built with RIPEMD-160 */
        }
        const char *name = alg == YCRYPTO_HASH_ALGO_SM3 ? "sm3" : "ripemd160";
        Error *err = nullptr;
        EXPECT_EQ(ycrypto_hash_new(alg, &err), nullptr);
        EXPECT_EQ(take_error(err), std::string("Unsupported hash algorithm ") + name);

        // Points at a literal, which must be neither freed nor written. Finding it intact
        // afterwards shows that a failed call does not touch the output pointer.
        char *text = (char *)"unchanged";
        EXPECT_EQ(ycrypto_hash_digest(alg, "x", 1, &text, &err), -1);
        EXPECT_EQ(take_error(err), std::string("Unsupported hash algorithm ") + name);
        EXPECT_STREQ(text, "unchanged");
    }
    // Freeing a null context must be harmless.
    ycrypto_hash_free(nullptr);
}

TEST(CryptoHash, hex_text_is_lower_case_and_twice_the_digest)
{
    // Input with all 256 octet values, zero included, so the length must come from the argument
    // and not from a terminator.
    uint8_t data[256];
    for (int i = 0; i < 256; i++) {
        data[i] = i;
    }
    char *text = nullptr;
    ASSERT_EQ(
        ycrypto_hash_digest(YCRYPTO_HASH_ALGO_SHA512, data, sizeof(data), &text, &error_abort),
        0);
    EXPECT_EQ(strlen(text), 128u);
    // strspn counts the leading characters found in the set; reaching 128 rules out upper-case
    // digits. SHA-512 gives 64 octets, two digits each.
    EXPECT_EQ(strspn(text, "0123456789abcdef"), 128u);
    g_free(text);
}

TEST(CryptoHash, bitmap_digest_goes_through_the_service)
{
    // With granularity 0 each of the 64 items has its own bit, which together fill one 64-bit
    // word.
    HBitmap *hb = hbitmap_alloc(64, 0);
    hbitmap_set(hb, 0, 64);
    char *digest = hbitmap_sha256(hb, &error_abort);

    /* One bottom-level word with every bit set. */
    char *expect = nullptr;
    // All ones reads the same in either byte order, so the fixed digest below holds on any host.
    uint64_t word = UINT64_MAX;
    ycrypto_hash_digest(YCRYPTO_HASH_ALGO_SHA256, &word, sizeof(word), &expect, &error_abort);
    // The first comparison ties the bitmap digest to a direct hash of the same eight octets, the
    // second pins both to a known value.
    EXPECT_STREQ(digest, expect);
    EXPECT_STREQ(digest, "12a3ae445661ce5dee78d0650d33362dec29c4f82af05e7e57fb595bbbacf0ca");
    g_free(expect);
    g_free(digest);
    hbitmap_free(hb);
}

TEST(CryptoHashDeathTest, digest_length_outside_the_enumeration_is_a_programming_error)
{
    // The statement runs in a child process, which must die with the given text in its error
    // output.
    EXPECT_DEATH(ycrypto_hash_digest_len((YCryptoHashAlgo)8), "YCRYPTO_HASH_ALGO__MAX");
}

} // namespace

} // namespace hash_test
