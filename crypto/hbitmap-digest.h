/*
 * The SHA-256 digest of a hierarchical bitmap's contents, in lower-case
 * hexadecimal: the bitmap itself stays free of the hash service, and its
 * users above the crypto layer digest it here.
 */
#ifndef CRYPTO_HBITMAP_DIGEST_H
#define CRYPTO_HBITMAP_DIGEST_H

#include "util/error.h"
#include "util/hbitmap.h"

/* The digest of the bottom level's words; nullptr with *errp set on failure. */
char *hbitmap_sha256(const HBitmap *hb, Error **errp);

#endif
