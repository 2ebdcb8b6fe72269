/*
 * The "secret_keyring" type: a secret whose data is the payload of a key in
 * the kernel key retention service, named by its serial number.
 *
 *     $ keyctl add user vol0 "passphrase" @s     -> 123456789
 *     -object secret_keyring,id=sec0,serial=123456789
 *
 * The process must be able to read the key (typically it possesses it
 * through its session keyring).
 */
#ifndef CRYPTO_SECRET_KEYRING_H
#define CRYPTO_SECRET_KEYRING_H

#include <stdint.h>

#include "crypto/secret_common.h"

#define TYPE_YCRYPTO_SECRET_KEYRING "secret_keyring"

typedef struct YCryptoSecretKeyring {
    YCryptoSecretCommon parent_obj;
    int32_t serial; /* 0: not set */
} YCryptoSecretKeyring;

#define YCRYPTO_SECRET_KEYRING(obj) \
    OBJECT_CHECK(YCryptoSecretKeyring, obj, TYPE_YCRYPTO_SECRET_KEYRING)

#endif
