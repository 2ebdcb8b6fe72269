/*
 * Modified UTF-8 decoding and encoding. The decoder takes sequences of up to
 * six bytes, as the original UTF-8 definition allowed, so that a long
 * sequence is consumed whole and reported once rather than as a run of stray
 * continuation bytes.
 */
#include "util/unicode.h"

#include <assert.h>

namespace {

/* Smallest code point that needs a sequence of the indexed length. */
constexpr int32_t UTF8_MIN_CODEPOINT[7] = {
    0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000,
};

constexpr int32_t UNICODE_MAX = 0x10FFFF;

bool is_continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

bool is_valid_codepoint(int32_t cp)
{
    if (cp < 0 || cp > UNICODE_MAX) {
        return false;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
        return false;
    }
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) {
        return false;
    }
    return true;
}

/* Sequence length announced by a leading byte 0xC0..0xFD: its leading ones. */
int sequence_length(unsigned char first)
{
    return __builtin_clz(~(unsigned)first << 24);
}

} // namespace

int mod_utf8_codepoint(const char *s, size_t n, const char **end)
{
    const unsigned char *p = (const unsigned char *)s;

    if (n == 0 || p[0] == 0) {
        *end = s;
        return -1;
    }
    if (p[0] < 0x80) {
        *end = s + 1;
        return p[0];
    }
    if (p[0] >= 0xFE || is_continuation(p[0])) {
        *end = s + 1;
        return -1;
    }

    int len = sequence_length(p[0]);
    int32_t cp = p[0] & (0x7F >> len);
    for (int i = 1; i < len; i++) {
        if ((size_t)i >= n || !is_continuation(p[i])) {
            *end = s + i;
            return -1;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    *end = s + len;

    /* Six bytes carry 31 bits: cp stays non-negative. */
    if (cp == 0 && len == 2) {
        return 0;
    }
    if (cp < UTF8_MIN_CODEPOINT[len] || !is_valid_codepoint(cp)) {
        return -1;
    }
    return cp;
}

int mod_utf8_encode(char *buf, size_t bufsz, int32_t codepoint)
{
    assert(bufsz >= 5);

    if (!is_valid_codepoint(codepoint)) {
        return -1;
    }

    unsigned char *out = (unsigned char *)buf;
    uint32_t cp = (uint32_t)codepoint;
    int len;
    if (cp > 0 && cp <= 0x7F) {
        out[0] = cp;
        len = 1;
    } else if (cp <= 0x7FF) {
        out[0] = 0xC0 | (cp >> 6);
        out[1] = 0x80 | (cp & 0x3F);
        len = 2;
    } else if (cp <= 0xFFFF) {
        out[0] = 0xE0 | (cp >> 12);
        out[1] = 0x80 | ((cp >> 6) & 0x3F);
        out[2] = 0x80 | (cp & 0x3F);
        len = 3;
    } else {
        out[0] = 0xF0 | (cp >> 18);
        out[1] = 0x80 | ((cp >> 12) & 0x3F);
        out[2] = 0x80 | ((cp >> 6) & 0x3F);
        out[3] = 0x80 | (cp & 0x3F);
        len = 4;
    }
    out[len] = '\0';
    return len;
}
