/*
 * Random bytes from GnuTLS's generator at its key-grade level.
 */
#ifndef CRYPTO_RANDOM_H
#define CRYPTO_RANDOM_H

#include <stddef.h>

#include "util/error.h"

int ycrypto_random_bytes(void *buf, size_t len, Error **errp);

/* GnuTLS seeds itself; nothing to do, always 0. */
int ycrypto_random_init(void);

#endif
