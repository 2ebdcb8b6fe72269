/*
 * The "secret" type: a secret whose data is given inline ("data") or is the
 * whole contents of a file ("file"), exactly one of the two.
 *
 *     -object secret,id=sec0,file=/run/pw,format=base64
 *
 * The inline data can be set but never read back: it is the value itself.
 */
#ifndef CRYPTO_SECRET_H
#define CRYPTO_SECRET_H

#include "crypto/secret_common.h"

#define TYPE_YCRYPTO_SECRET "secret"

typedef struct YCryptoSecret {
    YCryptoSecretCommon parent_obj;
    char *data;
    char *file;
} YCryptoSecret;

#define YCRYPTO_SECRET(obj) OBJECT_CHECK(YCryptoSecret, obj, TYPE_YCRYPTO_SECRET)

#endif
