/*
 * PBKDF2 key derivation with HMAC of a given hash, computed by GnuTLS, and
 * the measurement of how many iterations this host computes in one second
 * of thread CPU time.
 */
#ifndef CRYPTO_PBKDF_H
#define CRYPTO_PBKDF_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"

bool ycrypto_pbkdf2_supports(YCryptoHashAlgo hash);

/* iterations must fit 32 bits, the library's limit; a larger count fails. */
int ycrypto_pbkdf2(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                   size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp);

/*
 * Iterations per second of thread CPU time, measured on a thread of its own
 * ("pbkdf2") while the caller waits; UINT64_MAX with errp set on failure.
 */
uint64_t ycrypto_pbkdf2_count_iters(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                    const uint8_t *salt, size_t nsalt, size_t nout,
                                    Error **errp);

/*
 * Test seam: the thread CPU clock and the derivation that the calibration
 * runs. cpu_ms stores the calling thread's user time in milliseconds, or
 * returns -1 with errno set. Passing null restores GnuTLS and getrusage.
 * Only tests call it, and not while a calibration runs.
 */
typedef struct YCryptoPbkdf2Probe {
    int (*cpu_ms)(uint64_t *ms);
    int (*derive)(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey, const uint8_t *salt,
                  size_t nsalt, uint64_t iterations, uint8_t *out, size_t nout, Error **errp);
} YCryptoPbkdf2Probe;

void ycrypto_pbkdf2_set_probe(const YCryptoPbkdf2Probe *probe);

#endif
