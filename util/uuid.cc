/*
 * UUID generation, comparison, text forms and hashing. The text form is
 * checked character by character before it is read, so a parse never
 * accepts signs, blanks or short digit groups that a scanf reading alone
 * would let through.
 */
#include "util/uuid.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

// Writing and reading share this format: with hh, printf gives each byte two zero-padded
// lower-case digits, and scanf stores at most two digits in one uint8_t.
constexpr const char UUID_FMT[] =
    "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
    "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx";

bool is_dash_position(size_t i)
{
    // The groups have 8, 4, 4, 4 and 12 digits, so the dashes fall at 8 and then every fifth place
    // up to 23.
    return i == 8 || i == 13 || i == 18 || i == 23;
}

bool uuid_text_is_valid(const char *str)
{
    size_t i = 0;
    for (; str[i]; i++) {
        if (i >= UUID_STR_LEN) {
            return false;
        }
        if (is_dash_position(i) ? str[i] != '-' : !g_ascii_isxdigit(str[i])) {
            return false;
        }
    }
    // A string that ends early leaves i below 36 and fails here.
    return i == UUID_STR_LEN;
}

} // namespace

void yova_uuid_generate(YovaUUID *out)
{
    for (size_t i = 0; i < sizeof(out->data); i += sizeof(uint32_t)) {
        uint32_t word = g_random_int();
        memcpy(out->data + i, &word, sizeof(word));
    }
    /* RFC 4122 variant (10xxxxxx) and version 4, random. */
    out->data[8] = (out->data[8] & 0x3f) | 0x80;
    // The version is the high half of byte 6, which begins the third text group: 0xAB becomes
    // 0x4B.
    out->data[6] = (out->data[6] & 0x0f) | 0x40;
}

int yova_uuid_is_null(const YovaUUID *uu)
{
    static const YovaUUID null_uuid = {};
    return yova_uuid_is_equal(uu, &null_uuid);
}

int yova_uuid_is_equal(const YovaUUID *lhv, const YovaUUID *rhv)
{
    return memcmp(lhv->data, rhv->data, sizeof(lhv->data)) == 0;
}

void yova_uuid_unparse(const YovaUUID *uuid, char *out)
{
    const uint8_t *d = uuid->data;
    snprintf(out, UUID_STR_SIZE, UUID_FMT, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8],
             d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
}

char *yova_uuid_unparse_strdup(const YovaUUID *uuid)
{
    // The caller releases the string with g_free.
    char *out = (char *)g_malloc(UUID_STR_SIZE);
    yova_uuid_unparse(uuid, out);
    return out;
}

int yova_uuid_parse(const char *str, YovaUUID *uuid)
{
    // A malformed string is refused before any byte of *uuid changes.
    if (!uuid_text_is_valid(str)) {
        return -1;
    }
    uint8_t *d = uuid->data;
    int ret = sscanf(str, UUID_FMT, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7],
                     &d[8], &d[9], &d[10], &d[11], &d[12], &d[13], &d[14], &d[15]);
    return ret == 16 ? 0 : -1;
}

YovaUUID yova_uuid_bswap(YovaUUID uuid)
{
    // Bytes 00 11 22 33 44 55 66 77 become 33 22 11 00 55 44 77 66 and the last eight stay; a
    // second call undoes the first.
    std::reverse(uuid.data, uuid.data + 4);
    std::swap(uuid.data[4], uuid.data[5]);
    std::swap(uuid.data[6], uuid.data[7]);
    return uuid;
}

uint32_t yova_uuid_hash(const void *uuid)
{
    const YovaUUID *uu = (const YovaUUID *)uuid;
    // Each step multiplies by 33 and adds a byte, wrapping modulo 2^32, so the order of the bytes
    // matters.
    uint32_t h = 5381;
    for (uint8_t byte : uu->data) {
        h = h * 33 + byte;
    }
    return h;
}
