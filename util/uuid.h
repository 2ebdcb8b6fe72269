/*
 * 16-byte UUIDs, held in the byte order of their text form (RFC 4122 order).
 * Image formats that store the first three fields little-endian convert with
 * yova_uuid_bswap() on the way in and out.
 */
#ifndef UTIL_UUID_H
#define UTIL_UUID_H

#include <stdint.h>

typedef struct YovaUUID {
    uint8_t data[16];
} YovaUUID;

/* Length of the text form, and the size of a buffer for it with its NUL. */
#define UUID_STR_LEN 36
#define UUID_STR_SIZE (UUID_STR_LEN + 1)

/* A random version-4 UUID of the RFC 4122 variant. */
void yova_uuid_generate(YovaUUID *out);

int yova_uuid_is_null(const YovaUUID *uu);
int yova_uuid_is_equal(const YovaUUID *lhv, const YovaUUID *rhv);

/* Writes the 36 lower-case characters and a NUL into out. */
void yova_uuid_unparse(const YovaUUID *uuid, char *out);
char *yova_uuid_unparse_strdup(const YovaUUID *uuid);

/* 0 with *uuid filled, or -1 when str is not exactly a UUID's text form. */
int yova_uuid_parse(const char *str, YovaUUID *uuid);

/* Reverses the byte order of the 32-, 16- and 16-bit leading fields. */
YovaUUID yova_uuid_bswap(YovaUUID uuid);

uint32_t yova_uuid_hash(const void *uuid);

#endif
