/*
 * The calibration hands its result and its error from the "pbkdf2" thread
 * back to the caller; under ThreadSanitizer the join must order both.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>

#include "crypto/pbkdf.h"
#include "tests/support/error.h"

namespace pbkdf_mt_test {

namespace {

std::atomic<uint64_t> fake_ms;

int fake_cpu_ms(uint64_t *ms)
{
    *ms = fake_ms.load(std::memory_order_relaxed);
    return 0;
}

/* Each pass costs 60 ms until the fourth, which costs 700 ms. */
int fake_derive(YCryptoHashAlgo, const uint8_t *, size_t, const uint8_t *, size_t,
                uint64_t iterations, uint8_t *out, size_t nout, Error **errp)
{
    memset(out, 1, nout);
    if (iterations == 0) {
        error_setg(errp, "no iterations");
        return -1;
    }
    fake_ms.fetch_add(iterations >= 32768000 ? 700 : 60, std::memory_order_relaxed);
    return 0;
}

const YCryptoPbkdf2Probe fake_probe = {.cpu_ms = fake_cpu_ms, .derive = fake_derive};

TEST(CryptoPbkdfMt, result_and_error_cross_the_join)
{
    static const uint8_t key[4] = {1, 2, 3, 4}, salt[4] = {5, 6, 7, 8};
    ycrypto_pbkdf2_set_probe(&fake_probe);

    Error *err = nullptr;
    EXPECT_EQ(ycrypto_pbkdf2_count_iters(YCRYPTO_HASH_ALGO_SHA256, key, sizeof(key), salt,
                                         sizeof(salt), 16, &err),
              32768000ull * 1000 / 700);
    EXPECT_EQ(err, nullptr);

    /* Every clock reading is 0 ms apart: the seventh pass gives up. */
    const YCryptoPbkdf2Probe frozen = {.cpu_ms =
                                           [](uint64_t *ms) {
                                               *ms = 5;
                                               return 0;
                                           },
                                       .derive = fake_derive};
    ycrypto_pbkdf2_set_probe(&frozen);
    EXPECT_EQ(ycrypto_pbkdf2_count_iters(YCRYPTO_HASH_ALGO_SHA256, key, sizeof(key), salt,
                                         sizeof(salt), 16, &err),
              UINT64_MAX);
    EXPECT_EQ(take_error(err), "Unable to get accurate CPU usage");
    ycrypto_pbkdf2_set_probe(nullptr);
}

} // namespace

} // namespace pbkdf_mt_test
