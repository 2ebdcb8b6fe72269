/*
 * The abstract TLS credentials type: its properties, the file lookups and
 * DH parameters the kinds share, and the reference-counted handle that
 * carries the library credentials to sessions.
 */
#include "crypto/tlscreds.h"

#include <errno.h>
#include <glib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "crypto/tlscreds-internal.h"
#include "crypto/tlscreds-messages.h"
#include "crypto/trace.h"
#include "util/module.h"

/* ---- The handle ---- */

YCryptoTLSCredsHandle *ycrypto_tls_creds_handle_new(gnutls_credentials_type_t type, bool server)
{
    // The zeroed memory leaves the credentials and the DH parameters null, and the release code
    // tests both, so a handle that was only partly filled can be dropped with a plain unref.
    YCryptoTLSCredsHandle *handle = g_new0(YCryptoTLSCredsHandle, 1);
    handle->refcnt = 1;
    handle->type = type;
    handle->server = server;
    return handle;
}

// Chooses the GnuTLS release function from the type and the side recorded in the handle, so both
// must match what cred really points to. Anonymous and PSK credentials have separate client and
// server structures; certificate credentials use one for both sides.
static void tls_creds_free_cred(YCryptoTLSCredsHandle *handle)
{
    if (!handle->cred) {
        return;
    }
    switch (handle->type) {
    case GNUTLS_CRD_ANON:
        if (handle->server) {
            gnutls_anon_free_server_credentials((gnutls_anon_server_credentials_t)handle->cred);
        } else {
            gnutls_anon_free_client_credentials((gnutls_anon_client_credentials_t)handle->cred);
        }
        break;
    case GNUTLS_CRD_PSK:
        if (handle->server) {
            gnutls_psk_free_server_credentials((gnutls_psk_server_credentials_t)handle->cred);
        } else {
            gnutls_psk_free_client_credentials((gnutls_psk_client_credentials_t)handle->cred);
        }
        break;
    case GNUTLS_CRD_CERTIFICATE:
        gnutls_certificate_free_credentials((gnutls_certificate_credentials_t)handle->cred);
        break;
    default:
        // Another type together with credentials is a programming error; without credentials the
        // early return above comes first.
        g_assert_not_reached();
    }
}

YCryptoTLSCredsHandle *ycrypto_tls_creds_get_handle(YCryptoTLSCreds *creds)
{
    YCryptoTLSCredsHandle *handle = creds->handle;
    // An object with no handle installed gives null, and no reference is taken.
    if (handle) {
        // Relaxed order is enough for the increment: the object's own reference keeps the handle
        // alive meanwhile, and nothing is published through the count.
        std::atomic_ref<int>(handle->refcnt).fetch_add(1, std::memory_order_relaxed);
    }
    return handle;
}

void ycrypto_tls_creds_handle_unref(YCryptoTLSCredsHandle *handle)
{
    // fetch_sub returns the count before the decrement: with two references the first call sees 2
    // and returns, the second sees 1 and frees. The acquire-release order makes what other threads
    // did with the handle visible before it is destroyed.
    if (!handle ||
        std::atomic_ref<int>(handle->refcnt).fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    /* The credentials point at the DH parameters: they go first. */
    tls_creds_free_cred(handle);
    // Null for a handle that was given no DH parameters.
    if (handle->dh_params) {
        gnutls_dh_params_deinit(handle->dh_params);
    }
    g_free(handle);
}

void ycrypto_tls_creds_set_handle(YCryptoTLSCreds *creds, YCryptoTLSCredsHandle *handle)
{
    // The object takes over the caller's reference without raising the count, and null just clears
    // the slot. A session that took its own reference on the old handle keeps using it. Only the
    // count is atomic, not this pointer, so reading and replacing it on one object must not
    // overlap.
    YCryptoTLSCredsHandle *old = creds->handle;
    creds->handle = handle;
    ycrypto_tls_creds_handle_unref(old);
}

/* ---- Files and DH parameters ---- */

int ycrypto_tls_creds_get_path(YCryptoTLSCreds *creds, const char *filename, bool required,
                               char **cred, Error **errp)
{
    // Without a directory an optional file counts as absent. The function then returns 0 without
    // touching *cred, so the caller has to set it to null beforehand.
    if (!creds->dir) {
        if (required) {
            error_setg(errp, YCRYPTO_TLS_MSG_NO_DIR);
            return -1;
        }
        return 0;
    }

    *cred = g_strdup_printf("%s/%s", creds->dir, filename);
    struct stat sb;
    int ret = 0;
    if (stat(*cred, &sb) < 0) {
        // Only a missing optional file is forgiven: the result is 0 with *cred null. An optional
        // "dh-params.pem" that exists but cannot be reached, say with EACCES, still fails, so it
        // is not mistaken for one that was left out.
        if (errno != ENOENT || required) {
            error_setg_errno(errp, errno, YCRYPTO_TLS_MSG_ACCESS, *cred);
            ret = -1;
        }
        // Done after the error is set, because the message still needs the path. On success the
        // string stays allocated and is the caller's to free.
        g_free(*cred);
        *cred = NULL;
    }
    trace_ycrypto_tls_creds_get_path(creds, filename, *cred ? *cred : "<none>");
    return ret;
}

struct DhParamsFree {
    // gnutls_dh_params_t is itself a pointer to this struct, which is why the smart pointer is
    // declared on the struct.
    void operator()(gnutls_dh_params_int *dh) const { gnutls_dh_params_deinit(dh); }
};
using DhParamsPtr = std::unique_ptr<gnutls_dh_params_int, DhParamsFree>;

static DhParamsPtr tls_creds_dh_new(Error **errp)
{
    gnutls_dh_params_t dh = NULL;
    // The raw pointer gets its owner only after a successful init, so the deleter does not run on
    // parameters that were not set up.
    int ret = gnutls_dh_params_init(&dh);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_DH_INIT, gnutls_strerror(ret));
        return nullptr;
    }
    return DhParamsPtr(dh);
}

// With a filename the parameters are imported from that file, with null they are generated.
// *dh_params is written only on success and then belongs to the caller.
int ycrypto_tls_creds_get_dh_params_file(YCryptoTLSCreds *creds, const char *filename,
                                         gnutls_dh_params_t *dh_params, Error **errp)
{
    trace_ycrypto_tls_creds_load_dh(creds, filename ? filename : "<generated>");

    g_autofree char *contents = NULL;
    gsize len = 0;
    if (filename) {
        GError *gerr = NULL;
        if (!g_file_get_contents(filename, &contents, &len, &gerr)) {
            // The reader's text goes in as an argument, not as the format, since a path inside it
            // may contain percent signs.
            error_setg(errp, "%s", gerr->message);
            g_error_free(gerr);
            return -1;
        }
    }
    DhParamsPtr dh = tls_creds_dh_new(errp);
    if (!dh) {
        return -1;
    }

    if (!filename) {
        // Asks for a 2048-bit prime. Finding one can take noticeable time, which supplying a file
        // avoids.
        int ret = gnutls_dh_params_generate2(dh.get(), 2048);
        if (ret < 0) {
            error_setg(errp, YCRYPTO_TLS_MSG_DH_GENERATE, gnutls_strerror(ret));
            return -1;
        }
    } else {
        // The datum only borrows the file contents, which must stay alive through the import and
        // are freed when the function returns. The file has to hold PKCS #3 parameters in PEM
        // form.
        gnutls_datum_t data = {.data = (unsigned char *)contents, .size = (unsigned)len};
        int ret = gnutls_dh_params_import_pkcs3(dh.get(), &data, GNUTLS_X509_FMT_PEM);
        if (ret < 0) {
            error_setg(errp, YCRYPTO_TLS_MSG_DH_LOAD, filename, gnutls_strerror(ret));
            return -1;
        }
    }
    *dh_params = dh.release();
    return 0;
}

int ycrypto_tls_creds_load_dh(YCryptoTLSCreds *creds, const char *dhparams,
                              YCryptoTLSCredsHandle *handle, Error **errp)
{
    // Writes straight into the handle, whose last unref then frees the parameters. The handle
    // should hold none yet, as an earlier pointer would be overwritten without being freed.
    return ycrypto_tls_creds_get_dh_params_file(creds, dhparams, &handle->dh_params, errp);
}

bool ycrypto_tls_creds_check_endpoint(YCryptoTLSCreds *creds, YCryptoTLSCredsEndpoint endpoint,
                                      Error **errp)
{
    if (creds->endpoint != endpoint) {
        // The message names the side the caller asked for, not the one the object is set to: a
        // server that is given client credentials reports "server".
        error_setg(errp, YCRYPTO_TLS_MSG_ENDPOINT,
                   yapi_enum_lookup(&YCryptoTLSCredsEndpoint_lookup, endpoint));
        return false;
    }
    return true;
}

/* ---- Properties ---- */

static bool tls_creds_prop_get_verify(Object *obj, Error **)
{
    return YCRYPTO_TLS_CREDS(obj)->verify_peer;
}

static void tls_creds_prop_set_verify(Object *obj, bool value, Error **)
{
    YCRYPTO_TLS_CREDS(obj)->verify_peer = value;
}

static char *tls_creds_prop_get_dir(Object *obj, Error **)
{
    return g_strdup(YCRYPTO_TLS_CREDS(obj)->dir);
}

static void tls_creds_prop_set_dir(Object *obj, const char *value, Error **)
{
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(obj);
    // The directory is read at each path lookup, so a new value affects later lookups and not
    // files already loaded.
    g_free(creds->dir);
    creds->dir = g_strdup(value);
}

static int tls_creds_prop_get_endpoint(Object *obj, Error **)
{
    return YCRYPTO_TLS_CREDS(obj)->endpoint;
}

static void tls_creds_prop_set_endpoint(Object *obj, int value, Error **)
{
    YCRYPTO_TLS_CREDS(obj)->endpoint = (YCryptoTLSCredsEndpoint)value;
}

static char *tls_creds_prop_get_priority(Object *obj, Error **)
{
    return g_strdup(YCRYPTO_TLS_CREDS(obj)->priority);
}

static void tls_creds_prop_set_priority(Object *obj, const char *value, Error **)
{
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(obj);
    g_free(creds->priority);
    creds->priority = g_strdup(value);
}

/* ---- The type ---- */

static void tls_creds_init(Object *obj)
{
    // Peer verification is on unless the property turns it off; zeroed instance memory alone would
    // mean off.
    YCRYPTO_TLS_CREDS(obj)->verify_peer = true;
}

static void tls_creds_finalize(Object *obj)
{
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(obj);

    // Gives up only the object's own reference. Sessions that hold one keep the credentials alive
    // after the object is gone.
    ycrypto_tls_creds_set_handle(creds, NULL);
    g_free(creds->dir);
    g_free(creds->priority);
}

static void tls_creds_class_init(ObjectClass *oc, void *)
{
    object_class_property_add_bool(oc, "verify-peer", tls_creds_prop_get_verify,
                                   tls_creds_prop_set_verify);
    object_class_property_add_str(oc, "dir", tls_creds_prop_get_dir, tls_creds_prop_set_dir);
    object_class_property_add_enum(oc, "endpoint", "YCryptoTLSCredsEndpoint",
                                   &YCryptoTLSCredsEndpoint_lookup, tls_creds_prop_get_endpoint,
                                   tls_creds_prop_set_endpoint);
    object_class_property_add_str(oc, "priority", tls_creds_prop_get_priority,
                                  tls_creds_prop_set_priority);
}

static const TypeInfo tls_creds_info = {
    .name = TYPE_YCRYPTO_TLS_CREDS,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(YCryptoTLSCreds),
    .instance_init = tls_creds_init,
    .instance_finalize = tls_creds_finalize,
    .abstract = true,
    .class_size = sizeof(YCryptoTLSCredsClass),
    .class_init = tls_creds_class_init,
};

static void tls_creds_register_types(void)
{
    type_register_static(&tls_creds_info);
}

module_init(tls_creds_register_types, MODULE_INIT_OBJECT_TYPE)
