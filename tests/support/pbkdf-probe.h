/*
 * A PBKDF calibration that takes no real time, for tests that create LUKS
 * headers: every calibration pass "costs" one second of a fake CPU clock
 * and derives nothing, so the calibration ends after its first pass and
 * the headers get the fewest iterations the format allows for a small
 * "iter-time". Installed for the scope of the object (main thread, while no
 * calibration runs).
 *
 *     FastPbkdfCalibration fast;
 *     ... create a LUKS header ...
 */
#ifndef TESTS_SUPPORT_PBKDF_PROBE_H
#define TESTS_SUPPORT_PBKDF_PROBE_H

#include <string.h>

#include <atomic>

#include "crypto/pbkdf.h"

class FastPbkdfCalibration {
public:
    FastPbkdfCalibration() { ycrypto_pbkdf2_set_probe(&probe_); }
    ~FastPbkdfCalibration() { ycrypto_pbkdf2_set_probe(nullptr); }
    FastPbkdfCalibration(const FastPbkdfCalibration &) = delete;
    FastPbkdfCalibration &operator=(const FastPbkdfCalibration &) = delete;

private:
    static inline std::atomic<uint64_t> clock_ms_{0};

    static int cpu_ms(uint64_t *ms)
    {
        *ms = clock_ms_.load(std::memory_order_relaxed);
        return 0;
    }
    static int derive(YCryptoHashAlgo, const uint8_t *, size_t, const uint8_t *, size_t,
                      uint64_t, uint8_t *out, size_t nout, Error **)
    {
        memset(out, 0, nout);
        clock_ms_.fetch_add(1000, std::memory_order_relaxed);
        return 0;
    }
    static constexpr YCryptoPbkdf2Probe probe_ = {.cpu_ms = cpu_ms, .derive = derive};
};

#endif
