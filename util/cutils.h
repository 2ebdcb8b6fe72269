/*
 * Conversions between text and numbers (and on/off words) that are hard to
 * misuse.
 *
 * Every text-to-number function returns 0, -EINVAL (no number, or unwanted
 * trailing text) or -ERANGE (out of range), and always stores a defined
 * value. With an end pointer it reports where parsing stopped; without one
 * the whole text must be a number.
 *
 * Bases are 0 (automatic: "0x" for 16, a leading 0 for 8, else 10) or 2 to
 * 36; any other base is a programming error and stops the program.
 */
#ifndef UTIL_CUTILS_H
#define UTIL_CUTILS_H

#include <stdbool.h>
#include <stdint.h>

typedef struct Error Error;

int yova_strtoi(const char *nptr, const char **endptr, int base, int *result);
int yova_strtoui(const char *nptr, const char **endptr, int base, unsigned int *result);
int yova_strtol(const char *nptr, const char **endptr, int base, long *result);
int yova_strtoul(const char *nptr, const char **endptr, int base, unsigned long *result);
int yova_strtoi64(const char *nptr, const char **endptr, int base, int64_t *result);
int yova_strtou64(const char *nptr, const char **endptr, int base, uint64_t *result);
int yova_strtod(const char *nptr, const char **endptr, double *result);
/* As yova_strtod, but infinities, NaN and overflow are -EINVAL with 0.0. */
int yova_strtod_finite(const char *nptr, const char **endptr, double *result);

/* Unsigned 64-bit numbers that reject a minus sign with -ERANGE. */
int parse_uint(const char *s, const char **endptr, int base, uint64_t *value);
int parse_uint_full(const char *s, int base, uint64_t *value);

/*
 * Byte sizes such as 4096, 64k, 1.5G or 0x1000. Suffixes B, K, M, G, T, P
 * and E (any case) multiply by powers of 1024 (of 1000 for the metric
 * variant); without a suffix the value is bytes, or MiB for the _MiB
 * variant. The stored value is 0 on every error.
 */
int yova_strtosz(const char *nptr, const char **end, uint64_t *result);
int yova_strtosz_MiB(const char *nptr, const char **end, uint64_t *result);
int yova_strtosz_metric(const char *nptr, const char **end, uint64_t *result);

/* "on", "yes", "true", "y" and "off", "no", "false", "n", exactly. */
bool yapi_bool_parse(const char *name, const char *value, bool *obj, Error **errp);

/* A descriptor number in [0, INT_MAX], or -1. */
int yova_parse_fd(const char *param);
/* An environment variable in [0, max]; initial when unset or invalid. */
int parse_debug_env(const char *name, int max, int initial);

/* "a" for -18 .. "E" for 18, in steps of 3. */
const char *si_prefix(int exp10);
/* "" for 0 .. "Ei" for 60, in steps of 10. */
const char *iec_binary_prefix(unsigned int exp2);
/* "1.5 KiB" and the like; the caller frees the string with g_free. */
char *size_to_str(uint64_t val);
/* "1.5 GHz" and the like; the caller frees the string with g_free. */
char *freq_to_str(uint64_t freq_hz);

/* ULEB128 of numbers up to 0x3fff: one or two bytes. */
int uleb128_encode_small(uint8_t *out, uint32_t n);
int uleb128_decode_small(const uint8_t *in, uint32_t *n);

#endif
