/*
 * Modified UTF-8: UTF-8 in which U+0000 is written as 0xC0 0x80, so encoded
 * text never holds a zero byte. The JSON reader and writer decode and encode
 * string contents with these.
 *
 * Valid code points are 0 to 0x10FFFF without the surrogates and the 66
 * noncharacters.
 */
#ifndef UTIL_UNICODE_H
#define UTIL_UNICODE_H

#include <stddef.h>
#include <stdint.h>

/*
 * Decodes one sequence from the at most n bytes at s, never reading past n
 * or a zero byte. Returns the code point and sets *end after the sequence,
 * or returns -1 with *end at the offending byte (after the whole sequence
 * when its value, rather than its form, is invalid).
 */
int mod_utf8_codepoint(const char *s, size_t n, const char **end);

/*
 * Writes codepoint and a NUL into buf, which must hold at least 5 bytes.
 * Returns the number of bytes before the NUL, or -1 for an invalid code
 * point (nothing is written then).
 */
int mod_utf8_encode(char *buf, size_t bufsz, int32_t codepoint);

#endif
