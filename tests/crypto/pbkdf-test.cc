/*
 * PBKDF2: the test vectors of RFC 6070, the refused hashes and counts, and
 * the iteration calibration, whose passes are driven through a scripted
 * clock and derivation so that every rule shows in a few microseconds.
 */
#include "crypto/pbkdf.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/hash.h"
#include "tests/support/error.h"
#include "tests/support/hex-bytes.h"
#include "util/thread.h"

namespace pbkdf_test {

namespace {

int derive(YCryptoHashAlgo hash, const std::string &password, const std::string &salt,
           uint64_t iterations, uint8_t *out, size_t nout, Error **errp)
{
    return ycrypto_pbkdf2(hash, (const uint8_t *)password.data(), password.size(),
                          (const uint8_t *)salt.data(), salt.size(), iterations, out, nout,
                          errp);
}

TEST(CryptoPbkdf, rfc6070_vectors)
{
    struct Case {
        std::string password, salt;
        uint64_t iterations;
        const char *key;
    } cases[] = {
        {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    ASSERT_TRUE(ycrypto_pbkdf2_supports(YCRYPTO_HASH_ALGO_SHA1));
    for (const Case &c : cases) {
        size_t nout = strlen(c.key) / 2;
        uint8_t out[32];
        ASSERT_EQ(derive(YCRYPTO_HASH_ALGO_SHA1, c.password, c.salt, c.iterations, out, nout,
                         &error_abort),
                  0);
        EXPECT_EQ(hex(out, nout), c.key) << c.iterations;
    }
}

TEST(CryptoPbkdf, sm3_is_refused_with_enosys)
{
    EXPECT_FALSE(ycrypto_pbkdf2_supports(YCRYPTO_HASH_ALGO_SM3));
    EXPECT_FALSE(ycrypto_pbkdf2_supports((YCryptoHashAlgo)8));
    EXPECT_TRUE(ycrypto_pbkdf2_supports(YCRYPTO_HASH_ALGO_SHA256));

    uint8_t out[16];
    Error *err = nullptr;
    EXPECT_EQ(derive(YCRYPTO_HASH_ALGO_SM3, "p", "s", 1, out, sizeof(out), &err), -1);
    EXPECT_EQ(take_error(err),
              std::string("PBKDF does not support hash algorithm sm3: ") + strerror(ENOSYS));
}

TEST(CryptoPbkdf, hash_the_library_lacks_fails_in_the_library)
{
    if (ycrypto_pbkdf2_supports(YCRYPTO_HASH_ALGO_RIPEMD160)) {
        GTEST_SKIP() << "this GnuTLS has RIPEMD-160";
    }
    uint8_t out[16];
    Error *err = nullptr;
    EXPECT_EQ(derive(YCRYPTO_HASH_ALGO_RIPEMD160, "p", "s", 1, out, sizeof(out), &err), -1);
    EXPECT_EQ(take_error(err).rfind("Cannot derive password: ", 0), 0u);
}

/*
 * GnuTLS counts iterations in 32 bits: 2^32 + 1 must not quietly become 1,
 * which would hand back the one-iteration key.
 */
TEST(CryptoPbkdf, counts_beyond_32_bits_are_refused_not_truncated)
{
    uint8_t out[20];
    memset(out, 0x5a, sizeof(out));
    Error *err = nullptr;

    EXPECT_EQ(derive(YCRYPTO_HASH_ALGO_SHA1, "password", "salt", (1ull << 32) + 1, out,
                     sizeof(out), &err),
              -1);
    EXPECT_EQ(take_error(err), "PBKDF2 iteration count 4294967297 is larger than 4294967295");
    for (uint8_t b : out) {
        EXPECT_EQ(b, 0x5a);
    }
}

TEST(CryptoPbkdfDeathTest, hash_outside_the_enumeration_is_a_programming_error)
{
    uint8_t out[16];
    EXPECT_DEATH(derive((YCryptoHashAlgo)8, "p", "s", 1, out, sizeof(out), nullptr),
                 "val < lookup->size");
}

/*
 * The scripted host: each derivation takes the next scripted number of
 * milliseconds of thread CPU time. The clock and derivation also record
 * which thread called them and the counts they were asked for.
 */
struct ScriptedHost {
    std::vector<uint64_t> pass_ms;
    size_t failing_read = SIZE_MAX; /* the clock read that fails, counted from 0 */
    bool derive_fails = false;

    uint64_t now_ms = 1000;
    size_t reads = 0;
    std::vector<uint64_t> iterations;
    std::vector<std::string> threads;
    pthread_t caller = pthread_self();
    bool on_caller = false;
};

ScriptedHost *host;

void note_thread()
{
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    host->threads.push_back(name);
    host->on_caller |= pthread_equal(pthread_self(), host->caller);
}

int scripted_cpu_ms(uint64_t *ms)
{
    note_thread();
    if (host->reads++ == host->failing_read) {
        errno = EINVAL;
        return -1;
    }
    *ms = host->now_ms;
    return 0;
}

int scripted_derive(YCryptoHashAlgo, const uint8_t *, size_t, const uint8_t *, size_t,
                    uint64_t iterations, uint8_t *out, size_t nout, Error **errp)
{
    note_thread();
    size_t pass = host->iterations.size();
    host->iterations.push_back(iterations);
    memset(out, 0xa5, nout);
    if (host->derive_fails) {
        error_setg(errp, "derivation failed");
        return -1;
    }
    if (pass >= host->pass_ms.size()) {
        ADD_FAILURE() << "calibration ran past the script";
        error_setg(errp, "script exhausted");
        return -1;
    }
    host->now_ms += host->pass_ms[pass];
    return 0;
}

const YCryptoPbkdf2Probe scripted_probe = {
    .cpu_ms = scripted_cpu_ms,
    .derive = scripted_derive,
};

class CryptoPbkdfCalibration : public testing::Test {
protected:
    void SetUp() override
    {
        host = &host_;
        yova_thread_naming(true);
        ycrypto_pbkdf2_set_probe(&scripted_probe);
    }

    void TearDown() override
    {
        ycrypto_pbkdf2_set_probe(nullptr);
        yova_thread_naming(false);
        host = nullptr;
    }

    uint64_t calibrate(Error **errp)
    {
        static const uint8_t key[8] = "secret", salt[4] = {1, 2, 3, 4};
        uint64_t r = ycrypto_pbkdf2_count_iters(YCRYPTO_HASH_ALGO_SHA256, key, sizeof(key),
                                                salt, sizeof(salt), 32, errp);
        EXPECT_FALSE(host_.on_caller) << "calibration work ran on the caller's thread";
        for (const std::string &name : host_.threads) {
            EXPECT_EQ(name, "pbkdf2");
        }
        return r;
    }

    ScriptedHost host_;
};

TEST_F(CryptoPbkdfCalibration, passes_follow_the_scaling_rules)
{
    struct Case {
        std::vector<uint64_t> pass_ms;
        std::vector<uint64_t> iterations; /* asked of each pass */
        uint64_t result;
    } cases[] = {
        /* One long pass: scaled to a second. */
        {{600}, {32768}, 32768 * 1000 / 600},
        /* Short passes grow tenfold; 100..500 ms scale proportionally. */
        {{50, 250, 700}, {32768, 327680, 1310720}, 1310720ull * 1000 / 700},
        /* Exactly 100 ms is proportional, exactly 500 ms does not end the loop. */
        {{100, 500, 501}, {32768, 327680, 655360}, 655360ull * 1000 / 501},
        /* Six passes that read no time only multiply. */
        {{0, 0, 0, 0, 0, 0, 900},
         {32768, 327680, 3276800, 32768000, 327680000, 3276800000, 32768000000},
         32768000000ull * 1000 / 900},
    };
    for (const Case &c : cases) {
        host_ = ScriptedHost{};
        host_.pass_ms = c.pass_ms;
        EXPECT_EQ(calibrate(&error_abort), c.result);
        EXPECT_EQ(host_.iterations, c.iterations);
        /* A start and an end reading around every pass. */
        EXPECT_EQ(host_.reads, 2 * c.pass_ms.size());
    }
}

TEST_F(CryptoPbkdfCalibration, seventh_pass_without_time_fails)
{
    host_.pass_ms = std::vector<uint64_t>(7, 0);
    Error *err = nullptr;
    EXPECT_EQ(calibrate(&err), UINT64_MAX);
    EXPECT_EQ(take_error(err), "Unable to get accurate CPU usage");
    EXPECT_EQ(host_.iterations.size(), 7u);
}

TEST_F(CryptoPbkdfCalibration, clock_and_derivation_failures_end_it)
{
    for (size_t failing_read : {0, 1, 2}) {
        host_ = ScriptedHost{};
        host_.pass_ms = {10, 10};
        host_.failing_read = failing_read;
        Error *err = nullptr;
        EXPECT_EQ(calibrate(&err), UINT64_MAX);
        EXPECT_EQ(take_error(err),
                  std::string("Unable to get thread CPU usage: ") + strerror(EINVAL));
        EXPECT_EQ(host_.reads, failing_read + 1);
    }

    host_ = ScriptedHost{};
    host_.derive_fails = true;
    Error *err = nullptr;
    EXPECT_EQ(calibrate(&err), UINT64_MAX);
    EXPECT_EQ(take_error(err), "derivation failed");
}

/* The real clock and GnuTLS: some positive rate, measured on the thread. */
TEST(CryptoPbkdf, calibration_measures_this_host)
{
    static const uint8_t key[] = "password", salt[16] = {};
    uint64_t iters = ycrypto_pbkdf2_count_iters(YCRYPTO_HASH_ALGO_SHA256, key, sizeof(key),
                                                salt, sizeof(salt), 32, &error_abort);
    /* Anything that computes SHA-256 manages well over 10,000 per second. */
    EXPECT_GT(iters, 10000u);
    EXPECT_LT(iters, UINT32_MAX);
}

} // namespace

} // namespace pbkdf_test
