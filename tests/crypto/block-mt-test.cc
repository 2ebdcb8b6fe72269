/*
 * Several threads encrypting and decrypting through one block at once: each
 * gets the same sectors as a single thread does, the pool never holds more
 * instances than there were threads, and all of them are idle afterwards.
 * ESSIV shares one cipher between the threads, so its calls must be
 * serialised by the block.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "crypto/block.h"
#include "tests/support/crypto-block-driver.h"

namespace block_mt_test {

namespace {

constexpr int N_THREADS = 4;
constexpr int ROUNDS = 200;
constexpr size_t SECTORS = 8;

std::vector<uint8_t> pattern(int seed)
{
    std::vector<uint8_t> v(SECTORS * 512);
    for (size_t i = 0; i < v.size(); i++) {
        v[i] = (uint8_t)(i * 31 + seed * 7);
    }
    return v;
}

TEST(CryptoBlockMt, threads_share_one_block_and_its_pool)
{
    for (YCryptoIVGenAlgo ivgen : {YCRYPTO_IV_GEN_ALGO_PLAIN64, YCRYPTO_IV_GEN_ALGO_ESSIV}) {
        TestCryptoConfig cfg;
        cfg.ivgen = ivgen;
        TestCryptoDriverScope scope(&cfg);
        YCryptoBlock *block = test_crypto_block_open(0, &error_abort);

        /* What each thread must see, computed before any thread runs. */
        std::vector<std::vector<uint8_t>> expected(N_THREADS);
        for (int t = 0; t < N_THREADS; t++) {
            expected[t] = pattern(t);
            ycrypto_block_encrypt(block, t * SECTORS * 512, expected[t].data(),
                                  expected[t].size(), &error_abort);
        }

        std::latch start(N_THREADS);
        std::vector<int> mismatches(N_THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < N_THREADS; t++) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                const std::vector<uint8_t> plain = pattern(t);
                for (int r = 0; r < ROUNDS; r++) {
                    std::vector<uint8_t> buf = plain;
                    uint64_t offset = t * SECTORS * 512;
                    ycrypto_block_encrypt(block, offset, buf.data(), buf.size(), &error_abort);
                    mismatches[t] += buf != expected[t];
                    ycrypto_block_decrypt(block, offset, buf.data(), buf.size(), &error_abort);
                    mismatches[t] += buf != plain;
                }
            });
        }
        for (std::thread &th : threads) {
            th.join();
        }

        for (int t = 0; t < N_THREADS; t++) {
            EXPECT_EQ(mismatches[t], 0) << "thread " << t;
        }
        EXPECT_GE(block->max_free_ciphers, 1u);
        EXPECT_LE(block->max_free_ciphers, (size_t)N_THREADS);
        EXPECT_EQ(block->n_free_ciphers, block->max_free_ciphers);
        ycrypto_block_free(block);
    }
}

} // namespace

} // namespace block_mt_test
