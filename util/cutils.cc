/*
 * Number and size parsing and formatting.
 *
 * The integer and floating parsers wrap the C library's conversions and give
 * them one result convention (see util/cutils.h). The size parser does its
 * own arithmetic: the integral part and the fraction are kept as a 64.64
 * fixed-point number and multiplied exactly, so 1.5G is 1610612736 and not
 * whatever a double happens to round it to.
 */
#include "util/cutils.h"

#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "util/cutils-messages.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/macros.h"

static_assert(sizeof(long long) == sizeof(int64_t), "strtoll converts 64-bit numbers");
static_assert(sizeof(unsigned long long) == sizeof(uint64_t),
              "strtoull converts 64-bit numbers");

static void check_base(int base)
{
    /* The assertion's text is what a failure prints: kept as written. */
    /* clang-format off */
    assert((unsigned) base <= 36 && base != 1);
    /* clang-format on */
}

/*
 * The common tail of every conversion: decide the result from where the C
 * library stopped (ep) and the errno it left. @zero says the conversion gave
 * 0; some C libraries consume nothing of "0x" then, although the "0" is a
 * number, so the text is read again in base 10 to find where it really ends.
 */
static int check_strtox_error(const char *nptr, const char *ep, const char **endptr, bool zero,
                              int libc_errno)
{
    assert(ep >= nptr);

    if (zero && ep == nptr && libc_errno == 0) {
        char *tmp;

        errno = 0;
        if (strtoll(nptr, &tmp, 10) == 0 && errno == 0 && (*tmp == 'x' || *tmp == 'X')) {
            ep = tmp;
        }
    }

    if (endptr) {
        *endptr = ep;
    }
    if (libc_errno == 0 && ep == nptr) {
        return -EINVAL;
    }
    if (!endptr && *ep) {
        return -EINVAL;
    }
    return -libc_errno;
}

/* A null text: the value is already stored, the end position is null. */
static int null_text(const char **endptr)
{
    if (endptr) {
        *endptr = nullptr;
    }
    return -EINVAL;
}

int yova_strtoi(const char *nptr, const char **endptr, int base, int *result)
{
    char *ep;
    long long lresult;

    check_base(base);
    *result = 0;
    if (!nptr) {
        return null_text(endptr);
    }

    errno = 0;
    lresult = strtoll(nptr, &ep, base);
    if (lresult < INT_MIN) {
        *result = INT_MIN;
        errno = ERANGE;
    } else if (lresult > INT_MAX) {
        *result = INT_MAX;
        errno = ERANGE;
    } else {
        *result = (int)lresult;
    }
    return check_strtox_error(nptr, ep, endptr, lresult == 0, errno);
}

int yova_strtoui(const char *nptr, const char **endptr, int base, unsigned int *result)
{
    char *ep;
    unsigned long long lresult;
    bool negative;

    check_base(base);
    *result = 0;
    if (!nptr) {
        return null_text(endptr);
    }

    errno = 0;
    lresult = strtoull(nptr, &ep, base);
    negative = memchr(nptr, '-', ep - nptr) != nullptr;
    if (errno == ERANGE) {
        *result = UINT_MAX;
    } else if (negative) {
        /*
         * strtoull negated the magnitude in 64 bits; take it back and
         * negate it in 32 bits instead, so -1 is UINT_MAX as for strtoul on
         * a 32-bit host.
         */
        unsigned long long magnitude = -lresult;

        if (magnitude > UINT_MAX) {
            *result = UINT_MAX;
            errno = ERANGE;
        } else {
            *result = -(unsigned int)magnitude;
        }
    } else if (lresult > UINT_MAX) {
        *result = UINT_MAX;
        errno = ERANGE;
    } else {
        *result = (unsigned int)lresult;
    }
    return check_strtox_error(nptr, ep, endptr, lresult == 0, errno);
}

int yova_strtol(const char *nptr, const char **endptr, int base, long *result)
{
    char *ep;

    check_base(base);
    *result = 0;
    if (!nptr) {
        return null_text(endptr);
    }

    errno = 0;
    *result = strtol(nptr, &ep, base);
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

int yova_strtoul(const char *nptr, const char **endptr, int base, unsigned long *result)
{
    char *ep;

    check_base(base);
    *result = 0;
    if (!nptr) {
        return null_text(endptr);
    }

    errno = 0;
    *result = strtoul(nptr, &ep, base);
    if (errno == ERANGE) {
        *result = ULONG_MAX;
    }
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

int yova_strtoi64(const char *nptr, const char **endptr, int base, int64_t *result)
{
    char *ep;

    check_base(base);
    *result = 0;
    if (!nptr) {
        return null_text(endptr);
    }

    errno = 0;
    *result = strtoll(nptr, &ep, base);
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

int yova_strtou64(const char *nptr, const char **endptr, int base, uint64_t *result)
{
    char *ep;

    check_base(base);
    *result = 0;
    if (!nptr) {
        return null_text(endptr);
    }

    errno = 0;
    *result = strtoull(nptr, &ep, base);
    if (errno == ERANGE) {
        *result = UINT64_MAX;
    }
    return check_strtox_error(nptr, ep, endptr, *result == 0, errno);
}

int yova_strtod(const char *nptr, const char **endptr, double *result)
{
    char *ep;

    *result = 0.0;
    if (!nptr) {
        return null_text(endptr);
    }

    errno = 0;
    *result = strtod(nptr, &ep);
    return check_strtox_error(nptr, ep, endptr, false, errno);
}

int yova_strtod_finite(const char *nptr, const char **endptr, double *result)
{
    const char *ep;
    double tmp;
    int ret;

    ret = yova_strtod(nptr, &ep, &tmp);
    if (!isfinite(tmp)) {
        *result = 0.0;
        if (endptr) {
            *endptr = nptr;
        }
        return -EINVAL;
    }

    *result = tmp;
    if (endptr) {
        *endptr = ep;
    } else if (ep && *ep) {
        ret = -EINVAL;
    }
    return ret;
}

int parse_uint(const char *s, const char **endptr, int base, uint64_t *value)
{
    const char *ep = s;
    const char *p;
    char *tmp;
    unsigned long long val = 0;
    int ret;

    check_base(base);
    if (!s) {
        ret = -EINVAL;
        goto out;
    }

    errno = 0;
    val = strtoull(s, &tmp, base);
    ep = tmp;
    if (errno) {
        ret = -errno;
        if (ret == -ERANGE) {
            val = UINT64_MAX;
        }
        goto out;
    }
    if (ep == s) {
        ret = -EINVAL;
        val = 0;
        goto out;
    }

    /* strtoull negates what follows a minus sign; refuse it, even -0. */
    p = s;
    while (isspace((unsigned char)*p)) {
        p++;
    }
    if (*p == '-') {
        ret = -ERANGE;
        val = 0;
        goto out;
    }
    ret = 0;

out:
    if (endptr) {
        *endptr = ep;
    } else if (ep && *ep) {
        ret = -EINVAL;
        val = 0;
    }
    *value = val;
    return ret;
}

int parse_uint_full(const char *s, int base, uint64_t *value)
{
    return parse_uint(s, nullptr, base, value);
}

/* The multiplier a size suffix selects, or -1 for a character that is none. */
static int64_t suffix_mul(char suffix, int64_t unit)
{
    switch (g_ascii_toupper(suffix)) {
    case 'B':
        return 1;
    case 'K':
        return unit;
    case 'M':
        return unit * unit;
    case 'G':
        return unit * unit * unit;
    case 'T':
        return unit * unit * unit * unit;
    case 'P':
        return unit * unit * unit * unit * unit;
    case 'E':
        return unit * unit * unit * unit * unit * unit;
    }
    return -1;
}

/*
 * Parses the fraction that starts at @p (its "." or, when no integral part
 * was found, the whole text) into a 0.64 fixed-point number in *valf. An
 * exponent is never parsed: "1e5" must stay 1 EiB followed by "5", not
 * become 100000. Returns 0 or a negative errno; *p moves past the fraction.
 */
static int strtosz_fraction(const char **p, uint64_t *val, uint64_t *valf)
{
    g_autofree char *copy = g_strndup(*p, strcspn(*p, "eE"));
    const char *fend;
    double fraction;
    int ret;

    ret = yova_strtod_finite(copy, &fend, &fraction);
    *p += fend - copy;
    if (signbit(fraction)) {
        return -ERANGE;
    }
    /* Only "." followed by digits gets here, or text without digits before. */
    assert(fraction <= 1.0);

    if (ret == 0 && fraction == 1.0) {
        /* .99999999999999999999 rounds up to a whole unit. */
        if (*val == UINT64_MAX) {
            return -ERANGE;
        }
        (*val)++;
        *valf = 0;
    } else if (ret == -ERANGE) {
        /* An underflow is still more than nothing. */
        *valf = 1;
        ret = 0;
    } else {
        *valf = (uint64_t)(fraction * 0x1p64);
        if (*valf == 0 && fraction > 0) {
            *valf = 1;
        }
    }
    return ret;
}

static int do_strtosz(const char *nptr, const char **end, const char default_suffix,
                      int64_t unit, uint64_t *result)
{
    const char *endptr = nptr;
    uint64_t val = 0, valf = 0;
    int64_t mul;
    unsigned __int128 product, frac;
    int retval;

    if (!nptr) {
        retval = -EINVAL;
        goto out;
    }

    retval = parse_uint(nptr, &endptr, 10, &val);
    if (retval == -ERANGE) {
        goto out;
    }

    if (retval == 0 && val == 0 && (*endptr == 'x' || *endptr == 'X')) {
        retval = yova_strtou64(nptr, &endptr, 16, &val);
        if (retval) {
            goto out;
        }
        /* A hexadecimal size takes no fraction and no suffix: 0x20M is refused. */
        if (*endptr == '.' || suffix_mul(*endptr, unit) > 0) {
            retval = -EINVAL;
            goto out;
        }
    } else if (*endptr == '.' || (retval == -EINVAL && strchr(nptr, '.'))) {
        if (retval == 0 && !g_ascii_isdigit(endptr[1])) {
            /* "1.k": a dot without digits is a fraction of 0. */
            endptr++;
        } else {
            retval = strtosz_fraction(&endptr, &val, &valf);
        }
    }
    if (retval) {
        goto out;
    }

    mul = suffix_mul(*endptr, unit);
    if (mul > 0) {
        endptr++;
    } else {
        mul = suffix_mul(default_suffix, unit);
        assert(mul > 0);
    }
    if (mul == 1 && valf) {
        /* A fraction of a byte is not a size. */
        retval = -EINVAL;
        goto out;
    }

    /* (val + valf / 2^64) * mul, with halves of a byte rounded up. */
    product = (unsigned __int128)val * (uint64_t)mul;
    frac = (unsigned __int128)valf * (uint64_t)mul;
    product += (uint64_t)(frac >> 64);
    if ((uint64_t)frac & (UINT64_C(1) << 63)) {
        product++;
    }
    if (product >> 64) {
        retval = -ERANGE;
        goto out;
    }
    val = (uint64_t)product;

out:
    if (end) {
        *end = retval == -EINVAL ? nptr : endptr;
    } else if (endptr && *endptr) {
        retval = -EINVAL;
    }
    *result = retval == 0 ? val : 0;
    return retval;
}

int yova_strtosz(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'B', 1024, result);
}

int yova_strtosz_MiB(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'M', 1024, result);
}

int yova_strtosz_metric(const char *nptr, const char **end, uint64_t *result)
{
    return do_strtosz(nptr, end, 'B', 1000, result);
}

int yova_parse_fd(const char *param)
{
    char *endptr;
    long fd;

    errno = 0;
    fd = strtol(param, &endptr, 10);
    if (endptr == param || errno != 0 || *endptr != '\0' || fd < 0 || fd > INT_MAX) {
        return -1;
    }
    return (int)fd;
}

int parse_debug_env(const char *name, int max, int initial)
{
    const char *text = getenv(name);
    char *endptr;
    long debug;

    if (!text) {
        return initial;
    }
    errno = 0;
    debug = strtol(text, &endptr, 10);
    if (endptr == text) {
        return initial;
    }
    if (errno != 0 || debug < 0 || debug > max) {
        warn_report(PARSE_DEBUG_ENV_RANGE_WARNING, name, max);
        return initial;
    }
    return (int)debug;
}

const char *si_prefix(int power)
{
    static const char *const prefixes[] = {
        "a", "f", "p", "n", "u", "m", "", "K", "M", "G", "T", "P", "E",
    };
    /* Counted from atto, 10^-18; below it the sum wraps and fails the check. */
    unsigned int exp10 = (unsigned int)power + 18;

    assert(exp10 % 3 == 0 && exp10 / 3 < ARRAY_SIZE(prefixes));
    return prefixes[exp10 / 3];
}

const char *iec_binary_prefix(unsigned int exp2)
{
    static const char *const prefixes[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};

    assert(exp2 % 10 == 0 && exp2 / 10 < ARRAY_SIZE(prefixes));
    return prefixes[exp2 / 10];
}

char *size_to_str(uint64_t val)
{
    int e;
    unsigned int i;

    /*
     * Scaling by 1024 / 1000 moves to the next unit as soon as the number
     * would print as 1000 or more: 1000 is "0.977 KiB", not "1e+03 B".
     */
    frexp(val / (1000.0 / 1024.0), &e);
    i = (e - 1) / 10 * 10;
    return g_strdup_printf("%0.3g %sB", val / (double)(UINT64_C(1) << i), iec_binary_prefix(i));
}

char *freq_to_str(uint64_t freq_hz)
{
    double freq = freq_hz;
    int exp10 = 0;

    while (freq >= 1000.0) {
        freq /= 1000.0;
        exp10 += 3;
    }
    return g_strdup_printf("%0.3g %sHz", freq, si_prefix(exp10));
}

int uleb128_encode_small(uint8_t *out, uint32_t n)
{
    assert(n <= 0x3fff);
    if (n < 0x80) {
        out[0] = n;
        return 1;
    }
    out[0] = (n & 0x7f) | 0x80;
    out[1] = n >> 7;
    return 2;
}

int uleb128_decode_small(const uint8_t *in, uint32_t *n)
{
    if (!(in[0] & 0x80)) {
        *n = in[0];
        return 1;
    }
    *n = in[0] & 0x7f;
    if (in[1] & 0x80) {
        return -1;
    }
    *n |= (uint32_t)in[1] << 7;
    return 2;
}

bool yapi_bool_parse(const char *name, const char *value, bool *obj, Error **errp)
{
    static constexpr const char *truths[] = {"on", "yes", "true", "y"};
    static constexpr const char *falsehoods[] = {"off", "no", "false", "n"};

    for (const char *word : truths) {
        if (!strcmp(value, word)) {
            *obj = true;
            return true;
        }
    }
    for (const char *word : falsehoods) {
        if (!strcmp(value, word)) {
            *obj = false;
            return true;
        }
    }
    error_setg(errp, CUTILS_BOOL_EXPECTS, name);
    return false;
}
