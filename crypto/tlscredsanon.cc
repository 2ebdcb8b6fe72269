/*
 * Anonymous TLS credentials: no certificates and no keys; a server adds
 * DH parameters, read from "dh-params.pem" or generated.
 */
#include <glib.h>

#include "crypto/tlscreds-internal.h"
#include "crypto/tlscreds-messages.h"
#include "crypto/trace.h"
#include "util/module.h"
#include "yom/user-creatable.h"

// Builds the credentials in a handle that nobody else sees yet and gives it to the object only in
// the last step, so an early return leaves creds->handle as it was.
static bool tls_creds_anon_load_server(YCryptoTLSCreds *creds, Error **errp)
{
    // Stays null when "dir" is unset or the file is absent; neither is an error here, and the DH
    // step then gets no file name to read.
    g_autofree char *dhparams = NULL;
    if (ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_DH_PARAMS, false, &dhparams, errp) <
        0) {
        return false;
    }
    TLSCredsHandlePtr handle(ycrypto_tls_creds_handle_new(GNUTLS_CRD_ANON, true));
    gnutls_anon_server_credentials_t cred;
    int ret = gnutls_anon_allocate_server_credentials(&cred);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_ALLOC, gnutls_strerror(ret));
        return false;
    }
    // Stored before the next step that can fail, so that the handle already owns the library
    // object when that step returns early.
    handle->cred = cred;
    if (ycrypto_tls_creds_load_dh(creds, dhparams, handle.get(), errp) < 0) {
        return false;
    }
    // Must follow the DH step, which fills handle->dh_params.
    gnutls_anon_set_server_dh_params(cred, handle->dh_params);
    ycrypto_tls_creds_set_handle(creds, handle.release());
    return true;
}

// Needs no file, so "dir" is not consulted and allocation is the one step that can fail.
static bool tls_creds_anon_load_client(YCryptoTLSCreds *creds, Error **errp)
{
    TLSCredsHandlePtr handle(ycrypto_tls_creds_handle_new(GNUTLS_CRD_ANON, false));
    gnutls_anon_client_credentials_t cred;
    int ret = gnutls_anon_allocate_client_credentials(&cred);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_ALLOC, gnutls_strerror(ret));
        return false;
    }
    handle->cred = cred;
    ycrypto_tls_creds_set_handle(creds, handle.release());
    return true;
}

// The loaders' results are dropped because a failure reaches the caller through errp. Any endpoint
// other than server takes the client path.
static void ycrypto_tls_creds_anon_complete(UserCreatable *uc, Error **errp)
{
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(uc);

    trace_ycrypto_tls_creds_anon_load(creds, creds->dir ? creds->dir : "<nodir>");
    if (creds->endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER) {
        tls_creds_anon_load_server(creds, errp);
    } else {
        tls_creds_anon_load_client(creds, errp);
    }
}

static void tls_creds_anon_class_init(ObjectClass *oc, void *)
{
    USER_CREATABLE_CLASS(oc)->complete = ycrypto_tls_creds_anon_complete;
}

// The empty entry ends the list.
static const InterfaceInfo tls_creds_anon_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {},
};

static const TypeInfo tls_creds_anon_info = {
    .name = TYPE_YCRYPTO_TLS_CREDS_ANON,
    .parent = TYPE_YCRYPTO_TLS_CREDS,
    .instance_size = sizeof(YCryptoTLSCredsAnon),
    .class_size = sizeof(YCryptoTLSCredsClass),
    .class_init = tls_creds_anon_class_init,
    .interfaces = tls_creds_anon_interfaces,
};

static void tls_creds_anon_register_types(void)
{
    type_register_static(&tls_creds_anon_info);
}

module_init(tls_creds_anon_register_types, MODULE_INIT_OBJECT_TYPE)
