/*
 * Strict base64 decoding for data handed in from outside (secrets): the
 * text must be exactly base64 symbols, "=" and line feeds, and with an
 * explicit length it must be a proper C string of that length.
 */
#ifndef UTIL_BASE64_H
#define UTIL_BASE64_H

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"

/*
 * Decodes in_len characters of input, or all of it when in_len is
 * (size_t)-1. Returns a new buffer (free with g_free) and its length in
 * *out_len, or null with errp set and *out_len 0.
 */
uint8_t *ybase64_decode(const char *input, size_t in_len, size_t *out_len, Error **errp);

#endif
