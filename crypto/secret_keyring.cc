/*
 * The "secret_keyring" type: the payload of a kernel key, read through the
 * host seam's keyctl slot.
 *
 * A key is read twice: once for its length, once into a buffer of that
 * length. A key updated in between may have grown; the second read then
 * reports the new length and fills only the buffer, so the read starts over
 * (a few times at most: a key rewritten without pause fails instead).
 */
#include "crypto/secret_keyring.h"

#include <errno.h>
#include <linux/keyctl.h>

#include "crypto/secret-messages.h"
#include "crypto/wipe.h"
#include "util/host-os.h"
#include "util/module.h"
#include "yapi/visitor.h"

enum { KEYRING_READ_TRIES = 3 };

/* KEYCTL_READ: the key's length, and at most buflen bytes of it copied to buf. */
static long ycrypto_secret_keyring_read(int32_t serial, uint8_t *buf, size_t buflen)
{
    return yova_host_os.keyctl(KEYCTL_READ, (unsigned long)serial, (unsigned long)buf, buflen,
                               0);
}

static void ycrypto_secret_keyring_load_data(YCryptoSecretCommon *sc, uint8_t **output,
                                             size_t *outputlen, Error **errp)
{
    YCryptoSecretKeyring *secret = YCRYPTO_SECRET_KEYRING(sc);

    *output = NULL;
    *outputlen = 0;

    if (!secret->serial) {
        error_setg(errp, YCRYPTO_SECRET_MSG_SERIAL_MISSING);
        return;
    }

    int err = EAGAIN; /* what is left when the key kept growing */
    for (int attempt = 0; attempt < KEYRING_READ_TRIES; attempt++) {
        long len = ycrypto_secret_keyring_read(secret->serial, NULL, 0);
        if (len <= 0) {
            /* An empty key leaves errno alone: say what is wrong with it. */
            err = len < 0 ? errno : ENODATA;
            break;
        }

        WipedBytes buf;
        buf.data = g_new0(uint8_t, len + 1);
        buf.len = len;
        long got = ycrypto_secret_keyring_read(secret->serial, buf.data, len);
        if (got < 0) {
            err = errno;
            break;
        }
        if (got <= len) {
            /* A key that shrank left zero bytes after its end, the terminator among them. */
            buf.len = got;
            *outputlen = got;
            *output = buf.release();
            return;
        }
    }
    error_setg_errno(errp, err, YCRYPTO_SECRET_MSG_KEYRING_READ, (unsigned)secret->serial);
}

/* ---- Properties ---- */

static void ycrypto_secret_prop_set_key(Object *obj, Visitor *v, const char *name, void *,
                                        Error **errp)
{
    YCryptoSecretKeyring *secret = YCRYPTO_SECRET_KEYRING(obj);
    int32_t value;

    if (!visit_type_int32(v, name, &value, errp)) {
        return;
    }
    if (!value) {
        error_setg(errp, YCRYPTO_SECRET_MSG_SERIAL_ZERO);
        return;
    }
    secret->serial = value;
}

static void ycrypto_secret_prop_get_key(Object *obj, Visitor *v, const char *name, void *,
                                        Error **errp)
{
    int32_t value = YCRYPTO_SECRET_KEYRING(obj)->serial;

    visit_type_int32(v, name, &value, errp);
}

/* ---- The type ---- */

static void ycrypto_secret_keyring_class_init(ObjectClass *oc, void *)
{
    YCryptoSecretCommonClass *sc = YCRYPTO_SECRET_COMMON_CLASS(oc);

    sc->load_data = ycrypto_secret_keyring_load_data;
    object_class_property_add(oc, "serial", "int32_t", ycrypto_secret_prop_get_key,
                              ycrypto_secret_prop_set_key, NULL, NULL);
}

static const TypeInfo ycrypto_secret_keyring_info = {
    .name = TYPE_YCRYPTO_SECRET_KEYRING,
    .parent = TYPE_YCRYPTO_SECRET_COMMON,
    .instance_size = sizeof(YCryptoSecretKeyring),
    .class_init = ycrypto_secret_keyring_class_init,
};

static void ycrypto_secret_keyring_register_types(void)
{
    type_register_static(&ycrypto_secret_keyring_info);
}

module_init(ycrypto_secret_keyring_register_types, MODULE_INIT_OBJECT_TYPE)
