/*
 * AES-256-XTS encryption of 64 KiB blocks through the cipher layer against
 * the same GnuTLS calls made directly (set the tweak, encrypt in place), in
 * two shapes: the block as one data unit, and the block as 128 sectors of
 * 512 bytes with a tweak per sector, which is how encrypted volumes use it.
 *
 * Then the encrypted-volume front end: 64 KiB decrypted through the block
 * helper (cipher pool, "plain64" IVs under the block's lock, the sector
 * loop) against per-sector GnuTLS calls (set the tweak, decrypt), on one
 * thread and on four threads sharing one block; and "essiv" against
 * "plain64" through the same helper.
 */
#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/ratio-reporter.h"
#include "crypto/cipher.h"
#include "tests/support/crypto-block-driver.h"

namespace {

constexpr size_t BLOCK = 64 * 1024;
constexpr size_t KEY_LEN = 64;
constexpr size_t TWEAK_LEN = 16;

uint8_t *buffer()
{
    static std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> v(BLOCK);
        for (size_t i = 0; i < v.size(); i++) {
            v[i] = (uint8_t)(i * 2654435761u >> 24);
        }
        return v;
    }();
    return buf.data();
}

const uint8_t *key()
{
    static const std::vector<uint8_t> k = [] {
        std::vector<uint8_t> v(KEY_LEN);
        for (size_t i = 0; i < KEY_LEN; i++) {
            v[i] = (uint8_t)(i * 37 + 11);
        }
        return v;
    }();
    return k.data();
}

void tweak_for(uint8_t *tweak, uint64_t unit)
{
    memset(tweak, 0, TWEAK_LEN);
    for (int i = 0; i < 8; i++) {
        tweak[i] = (uint8_t)(unit >> (8 * i));
    }
}

/* Encrypts the block as data units of `unit` bytes through `step`. */
template <typename Step>
void run(benchmark::State &state, size_t unit, Step step)
{
    uint8_t *buf = buffer();
    uint8_t tweak[TWEAK_LEN];
    uint64_t sector = 0;

    for (auto _ : state) {
        for (size_t off = 0; off < BLOCK; off += unit) {
            tweak_for(tweak, sector++);
            step(tweak, buf + off, unit);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * BLOCK);
}

void layer(benchmark::State &state)
{
    YCryptoCipher *cipher = ycrypto_cipher_new(
        YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_XTS, key(), KEY_LEN, &error_abort);
    run(state, state.range(0), [&](uint8_t *tweak, uint8_t *data, size_t len) {
        ycrypto_cipher_setiv(cipher, tweak, TWEAK_LEN, &error_abort);
        ycrypto_cipher_encrypt(cipher, data, data, len, &error_abort);
    });
    ycrypto_cipher_free(cipher);
}

void direct(benchmark::State &state)
{
    gnutls_cipher_hd_t handle;
    gnutls_datum_t gkey = {.data = (unsigned char *)key(), .size = KEY_LEN};
    if (gnutls_cipher_init(&handle, GNUTLS_CIPHER_AES_256_XTS, &gkey, nullptr) != 0) {
        state.SkipWithError("gnutls_cipher_init failed");
        return;
    }
    run(state, state.range(0), [&](uint8_t *tweak, uint8_t *data, size_t len) {
        gnutls_cipher_set_iv(handle, tweak, TWEAK_LEN);
        if (gnutls_cipher_encrypt2(handle, data, len, data, len) != 0) {
            abort();
        }
    });
    gnutls_cipher_deinit(handle);
}

void BM_xts_layer(benchmark::State &s)
{
    layer(s);
}
void BM_xts_gnutls(benchmark::State &s)
{
    direct(s);
}

#define UNITS Arg(BLOCK)->Arg(512)
BENCHMARK(BM_xts_layer)->UNITS;
BENCHMARK(BM_xts_gnutls)->UNITS;

/* ---- The encrypted-volume front end ---- */

constexpr size_t SECTOR = 512;

/* One block per IV generator, opened in main through the test format driver. */
YCryptoBlock *blocks[YCRYPTO_IV_GEN_ALGO__MAX];

/* A buffer of this thread's own, touched before the measurement. */
std::vector<uint8_t> thread_buffer()
{
    std::vector<uint8_t> v(buffer(), buffer() + BLOCK);
    return v;
}

/* The range(0) generator's block; each thread decrypts a region of its own. */
void BM_block_decrypt(benchmark::State &state)
{
    YCryptoBlock *block = blocks[state.range(0)];
    std::vector<uint8_t> buf = thread_buffer();
    uint64_t offset = (uint64_t)state.thread_index() << 40;

    for (auto _ : state) {
        ycrypto_block_decrypt_helper(block, SECTOR, offset, buf.data(), BLOCK, &error_abort);
        offset += BLOCK;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * BLOCK);
}

/* The anchor: what the helper does for each sector, as direct GnuTLS calls. */
void BM_xts_gnutls_decrypt_sectors(benchmark::State &state)
{
    gnutls_cipher_hd_t handle;
    gnutls_datum_t gkey = {.data = (unsigned char *)key(), .size = KEY_LEN};
    if (gnutls_cipher_init(&handle, GNUTLS_CIPHER_AES_256_XTS, &gkey, nullptr) != 0) {
        state.SkipWithError("gnutls_cipher_init failed");
        return;
    }
    std::vector<uint8_t> buf = thread_buffer();
    uint8_t tweak[TWEAK_LEN];
    uint64_t sector = (uint64_t)state.thread_index() << 31;

    for (auto _ : state) {
        for (size_t off = 0; off < BLOCK; off += SECTOR) {
            tweak_for(tweak, sector++);
            gnutls_cipher_set_iv(handle, tweak, TWEAK_LEN);
            if (gnutls_cipher_decrypt2(handle, buf.data() + off, SECTOR, buf.data() + off,
                                       SECTOR) != 0) {
                abort();
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * BLOCK);
    gnutls_cipher_deinit(handle);
}

BENCHMARK(BM_block_decrypt)
    ->Arg(YCRYPTO_IV_GEN_ALGO_PLAIN64)
    ->Arg(YCRYPTO_IV_GEN_ALGO_ESSIV)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_xts_gnutls_decrypt_sectors)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    TestCryptoConfig cfg;
    cfg.key.assign(key(), key() + KEY_LEN);
    TestCryptoDriverScope scope(&cfg);
    for (YCryptoIVGenAlgo ivgen : {YCRYPTO_IV_GEN_ALGO_PLAIN64, YCRYPTO_IV_GEN_ALGO_ESSIV}) {
        cfg.ivgen = ivgen;
        blocks[ivgen] = test_crypto_block_open(0, &error_abort);
    }

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    printf("ratio AES-256-XTS, 64 KiB as one unit: cipher layer %.3fx GnuTLS direct\n",
           reporter.ratio("BM_xts_layer/65536", "BM_xts_gnutls/65536"));
    printf("ratio AES-256-XTS, 64 KiB as 512-byte sectors: cipher layer %.3fx GnuTLS direct\n",
           reporter.ratio("BM_xts_layer/512", "BM_xts_gnutls/512"));

    const std::string plain64 =
        "BM_block_decrypt/" + std::to_string(YCRYPTO_IV_GEN_ALGO_PLAIN64);
    const std::string essiv = "BM_block_decrypt/" + std::to_string(YCRYPTO_IV_GEN_ALGO_ESSIV);
    const std::string one = "/real_time/threads:1", four = "/real_time/threads:4";
    const std::string anchor = "BM_xts_gnutls_decrypt_sectors";
    printf("ratio AES-256-XTS \"plain64\" decrypt, 64 KiB, 1 thread: block helper %.3fx "
           "GnuTLS direct\n",
           reporter.ratio(plain64 + one, anchor + one));
    printf("ratio AES-256-XTS \"plain64\" decrypt, 64 KiB, 4 threads on one block: block "
           "helper %.3fx GnuTLS direct on 4 handles\n",
           reporter.ratio(plain64 + four, anchor + four));
    printf("scaling AES-256-XTS \"plain64\" decrypt, 4 threads on one block: %.2fx the "
           "throughput of 1 thread (4 is linear)\n",
           reporter.ratio(plain64 + four, plain64 + one));
    printf("scaling AES-256-XTS decrypt, GnuTLS direct on 4 handles: %.2fx the throughput of "
           "1 thread\n",
           reporter.ratio(anchor + four, anchor + one));
    printf("ratio AES-256-XTS decrypt, 64 KiB, 1 thread: \"essiv\" %.3fx \"plain64\"\n",
           reporter.ratio(essiv + one, plain64 + one));
    benchmark::Shutdown();

    for (YCryptoBlock *block : blocks) {
        ycrypto_block_free(block);
    }
    return 0;
}
