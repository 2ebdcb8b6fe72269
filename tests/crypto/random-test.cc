/*
 * Random bytes: buffers are filled, and two draws differ.
 */
#include "crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace random_test {

namespace {

TEST(CryptoRandom, fills_whole_buffers_with_fresh_bytes)
{
    EXPECT_EQ(ycrypto_random_init(), 0);

    std::vector<uint8_t> a(4096, 0), b(4096, 0);
    ASSERT_EQ(ycrypto_random_bytes(a.data(), a.size(), &error_abort), 0);
    ASSERT_EQ(ycrypto_random_bytes(b.data(), b.size(), &error_abort), 0);
    EXPECT_NE(a, b);
    /* No run of 64 zero bytes survives anywhere, the tail included. */
    std::vector<uint8_t> zeros(64, 0);
    EXPECT_EQ(std::search(a.begin(), a.end(), zeros.begin(), zeros.end()), a.end());

    EXPECT_EQ(ycrypto_random_bytes(nullptr, 0, &error_abort), 0);
}

} // namespace

} // namespace random_test
