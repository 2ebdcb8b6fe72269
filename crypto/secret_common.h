/*
 * Secrets: user-creatable objects holding sensitive values (passphrases of
 * encrypted volumes, passwords of TLS keys, keys that unlock other secrets).
 * The abstract type "secret_common" loads the value once, when creation
 * completes: its concrete types fetch the raw data ("secret": inline or
 * from a file; "secret_keyring": a kernel key), which may be base64 text
 * and may be AES-256-CBC encrypted under the value of another secret named
 * by "keyid", with the base64 IV in "iv".
 *
 *     uint8_t *pw; size_t len;
 *     if (ycrypto_secret_lookup("sec0", &pw, &len, errp) < 0) { ... }
 *     ...
 *     ycrypto_wipe_free(pw, len);           // crypto/wipe.h
 *
 * Every lookup returns a fresh copy with one zero byte after the value;
 * callers wipe it before freeing. Values never reach a message, a trace
 * point or a property getter. Everything runs on the thread that owns the
 * object tree; a value never changes after completion.
 */
#ifndef CRYPTO_SECRET_COMMON_H
#define CRYPTO_SECRET_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"
#include "yom/object.h"

#define TYPE_YCRYPTO_SECRET_COMMON "secret_common"

typedef struct YCryptoSecretCommon {
    Object parent_obj;
    uint8_t *value; /* null until completion stored it; zero byte after it */
    size_t value_len;
    YCryptoSecretFormat format;
    char *keyid;
    char *iv;
} YCryptoSecretCommon;

typedef struct YCryptoSecretCommonClass {
    ObjectClass parent_class;
    /*
     * Fetches the undecoded data from the secret's source into a new buffer
     * with one zero byte after *outputlen bytes (the strict base64 decoder
     * checks that byte); sets errp on failure.
     */
    void (*load_data)(YCryptoSecretCommon *secret, uint8_t **output, size_t *outputlen,
                      Error **errp);
} YCryptoSecretCommonClass;

#define YCRYPTO_SECRET_COMMON(obj) \
    OBJECT_CHECK(YCryptoSecretCommon, obj, TYPE_YCRYPTO_SECRET_COMMON)
#define YCRYPTO_SECRET_COMMON_CLASS(klass) \
    OBJECT_CLASS_CHECK(YCryptoSecretCommonClass, klass, TYPE_YCRYPTO_SECRET_COMMON)
#define YCRYPTO_SECRET_COMMON_GET_CLASS(obj) \
    OBJECT_GET_CLASS(YCryptoSecretCommonClass, obj, TYPE_YCRYPTO_SECRET_COMMON)

/* A copy of the value of the secret filed under "objects" as secretid; 0 or -1. */
int ycrypto_secret_lookup(const char *secretid, uint8_t **data, size_t *datalen, Error **errp);
/* The value as text, refused unless all of it is UTF-8 without zero bytes. */
char *ycrypto_secret_lookup_as_utf8(const char *secretid, Error **errp);
/* The value in standard base64 text. */
char *ycrypto_secret_lookup_as_base64(const char *secretid, Error **errp);

#endif
