/*
 * AES-256-XTS encryption of 64 KiB blocks through the cipher layer against
 * the same GnuTLS calls made directly (set the tweak, encrypt in place), in
 * two shapes: the block as one data unit, and the block as 128 sectors of
 * 512 bytes with a tweak per sector, which is how encrypted volumes use it.
 */
#include <benchmark/benchmark.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench/ratio-reporter.h"
#include "crypto/cipher.h"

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

} // namespace

int main(int argc, char **argv)
{
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    printf("ratio AES-256-XTS, 64 KiB as one unit: cipher layer %.3fx GnuTLS direct\n",
           reporter.ratio("BM_xts_layer/65536", "BM_xts_gnutls/65536"));
    printf("ratio AES-256-XTS, 64 KiB as 512-byte sectors: cipher layer %.3fx GnuTLS direct\n",
           reporter.ratio("BM_xts_layer/512", "BM_xts_gnutls/512"));
    benchmark::Shutdown();
    return 0;
}
