/*
 * PBKDF2 iteration calibration. The work runs on a thread of its own so
 * that its CPU time can be read from RUSAGE_THREAD, whatever else the
 * caller's thread has done; the caller waits for it. Each pass derives with
 * the current count: passes under 100 ms of user time grow the count
 * tenfold, passes up to 500 ms scale it towards one second, and the first
 * pass over 500 ms gives the rate. Six passes that read no time at all are
 * tolerated before the clock is declared too coarse.
 */
#include "crypto/pbkdf.h"

#include <errno.h>
#include <string.h>
#include <sys/resource.h>

#include "crypto/pbkdf-messages.h"
#include "util/thread.h"

enum {
    CALIBRATION_START_ITERS = 1 << 15,
    CALIBRATION_ZERO_PASSES = 6, /* passes allowed to read 0 ms */
    CALIBRATION_SHORT_MS = 100,
    CALIBRATION_LONG_MS = 500,
};

static int pbkdf_getrusage_ms(uint64_t *ms)
{
    struct rusage ru;

    if (getrusage(RUSAGE_THREAD, &ru) < 0) {
        return -1;
    }
    /* User time only: the derivation is pure computation. */
    *ms = (uint64_t)ru.ru_utime.tv_sec * 1000 + ru.ru_utime.tv_usec / 1000;
    return 0;
}

static const YCryptoPbkdf2Probe pbkdf_default_probe = {
    .cpu_ms = pbkdf_getrusage_ms,
    .derive = ycrypto_pbkdf2,
};

static const YCryptoPbkdf2Probe *pbkdf_probe = &pbkdf_default_probe;

void ycrypto_pbkdf2_set_probe(const YCryptoPbkdf2Probe *probe)
{
    pbkdf_probe = probe ? probe : &pbkdf_default_probe;
}

typedef struct CountItersData {
    YCryptoHashAlgo hash;
    const uint8_t *key;
    size_t nkey;
    const uint8_t *salt;
    size_t nsalt;
    size_t nout;
    uint64_t iterations; /* the result */
    Error **errp;
} CountItersData;

static bool pbkdf_cpu_ms(const YCryptoPbkdf2Probe *probe, uint64_t *ms, Error **errp)
{
    if (probe->cpu_ms(ms) < 0) {
        error_setg_errno(errp, errno, YCRYPTO_PBKDF_MSG_CPU_USAGE);
        return false;
    }
    return true;
}

/* Iterations per second, or UINT64_MAX with errp set. */
static uint64_t pbkdf_calibrate(const CountItersData *d, uint8_t *out)
{
    const YCryptoPbkdf2Probe *probe = pbkdf_probe;
    uint64_t iterations = CALIBRATION_START_ITERS;
    uint64_t start, end;

    if (!pbkdf_cpu_ms(probe, &start, d->errp)) {
        return UINT64_MAX;
    }
    for (unsigned pass = 0;; pass++) {
        if (probe->derive(d->hash, d->key, d->nkey, d->salt, d->nsalt, iterations, out, d->nout,
                          d->errp) < 0 ||
            !pbkdf_cpu_ms(probe, &end, d->errp)) {
            return UINT64_MAX;
        }
        uint64_t delta = end - start;

        if (pass >= CALIBRATION_ZERO_PASSES && delta == 0) {
            error_setg(d->errp, YCRYPTO_PBKDF_MSG_INACCURATE);
            return UINT64_MAX;
        }
        if (delta > CALIBRATION_LONG_MS) {
            return iterations * 1000 / delta;
        }
        if (delta < CALIBRATION_SHORT_MS) {
            iterations *= 10;
        } else {
            iterations = iterations * 1000 / delta;
        }
        if (!pbkdf_cpu_ms(probe, &start, d->errp)) {
            return UINT64_MAX;
        }
    }
}

static void *pbkdf_count_iters_thread(void *opaque)
{
    CountItersData *d = (CountItersData *)opaque;
    g_autofree uint8_t *out = g_new(uint8_t, d->nout);

    d->iterations = pbkdf_calibrate(d, out);
    /* The output is key material derived from the caller's secret. */
    explicit_bzero(out, d->nout);
    return nullptr;
}

uint64_t ycrypto_pbkdf2_count_iters(YCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                    const uint8_t *salt, size_t nsalt, size_t nout,
                                    Error **errp)
{
    CountItersData data = {
        .hash = hash,
        .key = key,
        .nkey = nkey,
        .salt = salt,
        .nsalt = nsalt,
        .nout = nout,
        .iterations = 0,
        .errp = errp,
    };
    YovaThread thread;

    yova_thread_create(&thread, "pbkdf2", pbkdf_count_iters_thread, &data,
                       YOVA_THREAD_JOINABLE);
    yova_thread_join(&thread);
    return data.iterations;
}
