/*
 * The abstract secret type: its properties, the loading of the value at
 * completion (decoding and decryption of what the concrete type fetched),
 * and the lookups other parts make by id.
 *
 * Every buffer that held a value, a key or a plaintext on the way is wiped
 * before it is freed; a failed completion stores nothing.
 */
#include "crypto/secret_common.h"

#include <glib.h>
#include <string.h>

#include <memory>

#include "crypto/cipher.h"
#include "crypto/secret-messages.h"
#include "crypto/wipe.h"
#include "util/base64.h"
#include "util/module.h"
#include "yom/user-creatable.h"

/* AES-256-CBC: the only cipher a secret may be encrypted with. */
enum {
    SECRET_KEY_LEN = 32,
    // CBC takes an IV of exactly one cipher block, hence the same number as the block length
    // below.
    SECRET_IV_LEN = 16,
    // Also the upper limit for the padding count, as padding fills at most one whole block.
    SECRET_BLOCK_LEN = 16,
};

struct SecretCipherFree {
    // Lets each early return below release a cipher that was created but could not be used.
    void operator()(YCryptoCipher *cipher) const { ycrypto_cipher_free(cipher); }
};
using SecretCipherPtr = std::unique_ptr<YCryptoCipher, SecretCipherFree>;

/* ---- Decoding and decryption ---- */

/* The AES-256-CBC cipher under the key secret, with the secret's IV loaded. */
static SecretCipherPtr ycrypto_secret_cipher(YCryptoSecretCommon *secret, Error **errp)
{
    WipedBytes key;
    // The key secret must have completed before this one. A secret that names itself as its key
    // fails here too, since its own value is not stored yet.
    if (ycrypto_secret_lookup(secret->keyid, &key.data, &key.len, errp) < 0) {
        return nullptr;
    }
    // The length is that of the key secret's final value, after its own decoding. A 32-byte key
    // written as base64 is 44 characters long, so without format=base64 on the key secret it is
    // refused here.
    if (key.len != SECRET_KEY_LEN) {
        error_setg(errp, YCRYPTO_SECRET_MSG_KEY_LEN);
        return nullptr;
    }
    if (!secret->iv) {
        error_setg(errp, YCRYPTO_SECRET_MSG_IV_REQUIRED);
        return nullptr;
    }

    size_t niv = 0;
    g_autofree uint8_t *iv = ybase64_decode(secret->iv, (size_t)-1, &niv, errp);
    if (!iv) {
        return nullptr;
    }
    // Counts decoded bytes, not characters: the 24 characters of a padded base64 IV give the 16
    // bytes wanted.
    if (niv != SECRET_IV_LEN) {
        error_setg(errp, YCRYPTO_SECRET_MSG_IV_LEN, niv);
        return nullptr;
    }

    SecretCipherPtr cipher(ycrypto_cipher_new(
        YCRYPTO_CIPHER_ALGO_AES_256, YCRYPTO_CIPHER_MODE_CBC, key.data, key.len, errp));
    // The IV is loaded only if the cipher exists; if loading fails, the smart pointer frees the
    // cipher on the way out.
    if (!cipher || ycrypto_cipher_setiv(cipher.get(), iv, niv, errp) < 0) {
        return nullptr;
    }
    return cipher;
}

/*
 * Decrypts input (format-encoded ciphertext) into *output, zero-terminated,
 * with the padding the last byte announces removed.
 */
static int ycrypto_secret_decrypt(YCryptoSecretCommon *secret, const uint8_t *input,
                                  size_t inputlen, WipedBytes *output, Error **errp)
{
    // Built before the input is looked at, so a bad key or IV is reported ahead of bad ciphertext.
    SecretCipherPtr cipher = ycrypto_secret_cipher(secret, errp);
    if (!cipher) {
        return -1;
    }

    g_autofree uint8_t *decoded = NULL;
    const uint8_t *ciphertext = input;
    size_t ctlen = inputlen;
    // The format describes the ciphertext here. What comes out of the decryption is taken as the
    // value itself and is not decoded a second time.
    if (secret->format == YCRYPTO_SECRET_FORMAT_BASE64) {
        decoded = ybase64_decode((const char *)input, inputlen, &ctlen, errp);
        if (!decoded) {
            return -1;
        }
        ciphertext = decoded;
    }

    WipedBytes plain;
    // The extra byte stays zero behind the plaintext, and it keeps the allocation from being null
    // when ctlen is 0, as g_new0 returns null for zero elements.
    plain.data = g_new0(uint8_t, ctlen + 1);
    plain.len = ctlen;
    if (ycrypto_cipher_decrypt(cipher.get(), ciphertext, plain.data, ctlen, errp) < 0) {
        return -1;
    }

    /*
     * Padded data is never empty: an empty ciphertext has no padding byte
     * to read, and taking it for an empty value would accept data that no
     * padding scheme produces.
     */
    if (ctlen == 0) {
        error_setg(errp, YCRYPTO_SECRET_MSG_EMPTY_CIPHERTEXT);
        return -1;
    }
    size_t npad = plain.data[ctlen - 1];
    if (npad > SECRET_BLOCK_LEN || npad > ctlen) {
        error_setg(errp, YCRYPTO_SECRET_MSG_PADDING, (int)npad);
        return -1;
    }
    /* The removed bytes become the terminator; none of them is left behind. */
    memset(plain.data + ctlen - npad, 0, npad);
    // For 32 bytes that end in a byte of 5, bytes 27 to 31 are zeroed above and the length becomes
    // 27. A single block made of sixteen bytes of 16 gives length 0: an empty value, still in a
    // buffer that is not null.
    plain.len = ctlen - npad;
    output->take(plain);
    return 0;
}

/* ---- Completion ---- */

static void ycrypto_secret_complete(UserCreatable *uc, Error **errp)
{
    YCryptoSecretCommon *secret = YCRYPTO_SECRET_COMMON(uc);
    YCryptoSecretCommonClass *sc = YCRYPTO_SECRET_COMMON_GET_CLASS(uc);

    // The slot is empty when a concrete type did not fill it in its class init; this type leaves
    // it unset.
    if (!sc->load_data) {
        error_setg(errp, YCRYPTO_SECRET_MSG_NO_LOAD_DATA, object_get_typename(OBJECT(uc)));
        return;
    }

    WipedBytes input;
    Error *local_err = NULL;
    // The loader returns nothing, so its failure shows only in the local error, which is then
    // handed on to the caller.
    sc->load_data(secret, &input.data, &input.len, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    WipedBytes value;
    // Three ways lead to the value: with a keyid the decryption also handles the base64 layer,
    // without one the data is either decoded or taken over as it is. The iv property is read only
    // on the first way.
    if (secret->keyid) {
        if (ycrypto_secret_decrypt(secret, input.data, input.len, &value, errp) < 0) {
            return;
        }
    } else if (secret->format == YCRYPTO_SECRET_FORMAT_BASE64) {
        value.data = ybase64_decode((const char *)input.data, input.len, &value.len, errp);
        if (!value.data) {
            return;
        }
    } else {
        value.take(input);
    }

    // Reached only when each step before it succeeded, so a failed load, decoding or decryption
    // leaves the stored value as it was.
    ycrypto_wipe_free(secret->value, secret->value_len);
    // The length is copied before release() gives up the buffer it belongs to.
    secret->value_len = value.len;
    secret->value = value.release();
}

/* ---- Lookups ---- */

int ycrypto_secret_lookup(const char *secretid, uint8_t **data, size_t *datalen, Error **errp)
{
    // The id is one path component directly under the objects root, not a longer path.
    Object *obj = object_resolve_path_component(object_get_objects_root(), secretid);
    if (!obj) {
        error_setg(errp, YCRYPTO_SECRET_MSG_NO_SECRET, secretid);
        return -1;
    }
    YCryptoSecretCommon *secret =
        (YCryptoSecretCommon *)object_dynamic_cast(obj, TYPE_YCRYPTO_SECRET_COMMON);
    // The id may name an object of another kind; the cast then gives null, which becomes an error
    // for the caller.
    if (!secret) {
        error_setg(errp, YCRYPTO_SECRET_MSG_NOT_SECRET, secretid);
        return -1;
    }
    // Tests the pointer and not the length: an empty value that was stored is a valid result with
    // length 0, while a secret that has not completed is an error.
    if (!secret->value) {
        error_setg(errp, YCRYPTO_SECRET_MSG_NO_DATA, secretid);
        return -1;
    }

    *data = g_new0(uint8_t, secret->value_len + 1);
    // The outputs are written only after the checks have passed, so a failed lookup leaves the
    // caller's variables alone. The copy is independent of the object and outlives it.
    memcpy(*data, secret->value, secret->value_len);
    *datalen = secret->value_len;
    return 0;
}

char *ycrypto_secret_lookup_as_utf8(const char *secretid, Error **errp)
{
    WipedBytes value;
    if (ycrypto_secret_lookup(secretid, &value.data, &value.len, errp) < 0) {
        return NULL;
    }
    /* With the length given, a zero byte inside the value is invalid too. */
    if (!g_utf8_validate((const char *)value.data, value.len, NULL)) {
        error_setg(errp, YCRYPTO_SECRET_MSG_NOT_UTF8, secretid);
        return NULL;
    }
    // The zero byte that the lookup puts after the value makes the buffer a C string. It now
    // belongs to the caller, who has to wipe it.
    return (char *)value.release();
}

char *ycrypto_secret_lookup_as_base64(const char *secretid, Error **errp)
{
    WipedBytes value;
    if (ycrypto_secret_lookup(secretid, &value.data, &value.len, errp) < 0) {
        return NULL;
    }
    // The raw copy is wiped on return, but the new text reveals the value just as well, so the
    // caller must treat it with the same care.
    return g_base64_encode(value.data, value.len);
}

/* ---- Properties ---- */

static int ycrypto_secret_prop_get_format(Object *obj, Error **)
{
    return YCRYPTO_SECRET_COMMON(obj)->format;
}

static void ycrypto_secret_prop_set_format(Object *obj, int value, Error **)
{
    YCRYPTO_SECRET_COMMON(obj)->format = (YCryptoSecretFormat)value;
}

static char *ycrypto_secret_prop_get_keyid(Object *obj, Error **)
{
    return g_strdup(YCRYPTO_SECRET_COMMON(obj)->keyid);
}

static void ycrypto_secret_prop_set_keyid(Object *obj, const char *value, Error **)
{
    YCryptoSecretCommon *secret = YCRYPTO_SECRET_COMMON(obj);

    // The keyid is read at completion; setting it later does not decrypt the stored value again.
    g_free(secret->keyid);
    secret->keyid = g_strdup(value);
}

static char *ycrypto_secret_prop_get_iv(Object *obj, Error **)
{
    return g_strdup(YCRYPTO_SECRET_COMMON(obj)->iv);
}

static void ycrypto_secret_prop_set_iv(Object *obj, const char *value, Error **)
{
    YCryptoSecretCommon *secret = YCRYPTO_SECRET_COMMON(obj);

    // Kept as the text given. Whether it is base64 of the right length is checked at completion,
    // and only if a keyid is set.
    g_free(secret->iv);
    secret->iv = g_strdup(value);
}

/* ---- The type ---- */

static void ycrypto_secret_common_finalize(Object *obj)
{
    YCryptoSecretCommon *secret = YCRYPTO_SECRET_COMMON(obj);

    g_free(secret->iv);
    g_free(secret->keyid);
    // The value is still null if completion never succeeded. The IV and the key's id are not
    // secret themselves, so a plain free is enough for them.
    ycrypto_wipe_free(secret->value, secret->value_len);
}

static void ycrypto_secret_common_class_init(ObjectClass *oc, void *)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);

    // The shared completion step goes in here, while load_data is left for each concrete type,
    // whose class init fills it in.
    ucc->complete = ycrypto_secret_complete;
    object_class_property_add_enum(oc, "format", "YCryptoSecretFormat",
                                   &YCryptoSecretFormat_lookup, ycrypto_secret_prop_get_format,
                                   ycrypto_secret_prop_set_format);
    object_class_property_add_str(oc, "keyid", ycrypto_secret_prop_get_keyid,
                                  ycrypto_secret_prop_set_keyid);
    object_class_property_add_str(oc, "iv", ycrypto_secret_prop_get_iv,
                                  ycrypto_secret_prop_set_iv);
}

static const InterfaceInfo ycrypto_secret_common_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {},
};

static const TypeInfo ycrypto_secret_common_info = {
    .name = TYPE_YCRYPTO_SECRET_COMMON,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YCryptoSecretCommon),
    .instance_finalize = ycrypto_secret_common_finalize,
    .abstract = true,
    .class_size = sizeof(YCryptoSecretCommonClass),
    .class_init = ycrypto_secret_common_class_init,
    .interfaces = ycrypto_secret_common_interfaces,
};

static void ycrypto_secret_common_register_types(void)
{
    type_register_static(&ycrypto_secret_common_info);
}

module_init(ycrypto_secret_common_register_types, MODULE_INIT_OBJECT_TYPE)
