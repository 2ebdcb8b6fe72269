/*
 * The "secret" type: data given inline or read from a file.
 */
#include "crypto/secret.h"

#include <glib.h>
#include <string.h>

#include "crypto/secret-messages.h"
#include "crypto/wipe.h"
#include "util/module.h"

// Supplies the raw, still undecoded bytes of a secret from one of two string properties, and
// leaves decoding, decryption and storage to the parent type. Class init puts the loader in the
// parent's load_data slot, which the parent calls when the object completes, so the properties
// have to be set before that. The loader clears its outputs first, then either hands over a newly
// allocated buffer whose length leaves out the trailing zero byte, or sets errp with the outputs
// still empty. The property strings belong to the object until finalize.
static void ycrypto_secret_load_data(YCryptoSecretCommon *sc, uint8_t **output,
                                     size_t *outputlen, Error **errp)
{
    YCryptoSecret *secret = YCRYPTO_SECRET(sc);

    *output = NULL;
    *outputlen = 0;

    // Two sources are refused rather than ranked, so that neither silently wins over the other.
    if (secret->file && secret->data) {
        error_setg(errp, YCRYPTO_SECRET_MSG_FILE_AND_DATA);
        return;
    }
    if (secret->file) {
        gchar *contents = NULL;
        gsize len = 0;
        GError *gerr = NULL;
        /* The reader puts a zero byte after the contents, as callers need. */
        if (!g_file_get_contents(secret->file, &contents, &len, &gerr)) {
            error_setg(errp, YCRYPTO_SECRET_MSG_READ_FILE, secret->file, gerr->message);
            g_error_free(gerr);
            return;
        }
        *output = (uint8_t *)contents;
        *outputlen = len;
        return;
    }
    if (secret->data) {
        // The terminator is copied but not counted: "abc" gives a 4-byte buffer and a length of 3.
        // The object keeps its own string, so the caller is free to wipe the copy.
        size_t len = strlen(secret->data);
        *output = (uint8_t *)g_memdup2(secret->data, len + 1);
        *outputlen = len;
        return;
    }
    error_setg(errp, YCRYPTO_SECRET_MSG_NO_SOURCE);
}

/* ---- Properties ---- */

/* "data" has no getter: reading it back would show the value in clear. */
static void ycrypto_secret_prop_set_data(Object *obj, const char *value, Error **)
{
    YCryptoSecret *secret = YCRYPTO_SECRET(obj);

    // The old string is gone before the new one is copied, so value must not point into it.
    ycrypto_wipe_free_str(secret->data);
    secret->data = g_strdup(value);
}

static char *ycrypto_secret_prop_get_file(Object *obj, Error **)
{
    return g_strdup(YCRYPTO_SECRET(obj)->file);
}

static void ycrypto_secret_prop_set_file(Object *obj, const char *value, Error **)
{
    YCryptoSecret *secret = YCRYPTO_SECRET(obj);

    g_free(secret->file);
    secret->file = g_strdup(value);
}

/* ---- The type ---- */

static void ycrypto_secret_finalize(Object *obj)
{
    YCryptoSecret *secret = YCRYPTO_SECRET(obj);

    g_free(secret->file);
    ycrypto_wipe_free_str(secret->data);
}

static void ycrypto_secret_class_init(ObjectClass *oc, void *)
{
    YCryptoSecretCommonClass *sc = YCRYPTO_SECRET_COMMON_CLASS(oc);

    sc->load_data = ycrypto_secret_load_data;
    object_class_property_add_str(oc, "data", NULL, ycrypto_secret_prop_set_data);
    object_class_property_add_str(oc, "file", ycrypto_secret_prop_get_file,
                                  ycrypto_secret_prop_set_file);
}

static const TypeInfo ycrypto_secret_info = {
    .name = TYPE_YCRYPTO_SECRET,
    .parent = TYPE_YCRYPTO_SECRET_COMMON,
    .instance_size = sizeof(YCryptoSecret),
    .instance_finalize = ycrypto_secret_finalize,
    .class_init = ycrypto_secret_class_init,
};

static void ycrypto_secret_register_types(void)
{
    type_register_static(&ycrypto_secret_info);
}

module_init(ycrypto_secret_register_types, MODULE_INIT_OBJECT_TYPE)
