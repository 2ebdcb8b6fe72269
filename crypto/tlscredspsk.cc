/*
 * Pre-shared-key TLS credentials. A server hands "keys.psk" to the library
 * and adds DH parameters; a client looks its own identity's key up in the
 * same file format ("identity:hexkey" lines) and presents only that.
 */
#include <glib.h>
#include <string.h>

#include "crypto/tlscreds-internal.h"
#include "crypto/tlscreds-messages.h"
#include "crypto/trace.h"
#include "crypto/wipe.h"
#include "util/module.h"
#include "yom/user-creatable.h"

/*
 * The hexadecimal key of username in pskfile. The identity must be the
 * whole text before the colon: a line for a longer name that starts with
 * username does not match.
 */
static char *tls_creds_psk_lookup_key(const char *pskfile, const char *username, Error **errp)
{
    // The returned key is a copy that the caller owns and has to wipe and free; null means errp is
    // set.
    g_autofree char *content = NULL;
    gsize len = 0;
    GError *gerr = NULL;
    if (!g_file_get_contents(pskfile, &content, &len, &gerr)) {
        error_setg(errp, YCRYPTO_TLS_MSG_PSK_READ, pskfile, gerr->message);
        g_error_free(gerr);
        return NULL;
    }

    // The index [ulen] stays inside the line because it is read only after ulen characters have
    // matched. With username "yova" (ulen 4), "yova:0a1b" has a colon at index 4 and yields
    // "0a1b", while "yova2:ff" has '2' there and is passed over. If an identity appears twice, the
    // first line wins.
    size_t ulen = strlen(username);
    char *key = NULL;
    g_auto(GStrv) lines = g_strsplit(content, "\n", -1);
    for (char **line = lines; *line; line++) {
        if (strncmp(*line, username, ulen) == 0 && (*line)[ulen] == ':') {
            // Duplicated because the line itself is zeroed below.
            key = g_strdup(*line + ulen + 1);
            break;
        }
    }
    /* The file holds every client's key: none of it outlives the lookup. */
    for (char **line = lines; *line; line++) {
        // g_strsplit made separate copies of the text, so the lines and the original buffer each
        // need their own wipe. It has to come before the automatic frees at return, which release
        // the memory without clearing it.
        explicit_bzero(*line, strlen(*line));
    }
    explicit_bzero(content, len);
    // Tested only after the wipe, so a failed lookup clears the file's text just as a successful
    // one does.
    if (!key) {
        error_setg(errp, YCRYPTO_TLS_MSG_PSK_NO_USER, username, pskfile);
    }
    return key;
}

// A server takes its identities from the key file, so a "username" set on it is refused as a
// configuration error before any file is looked at.
static bool tls_creds_psk_load_server(YCryptoTLSCredsPSK *psk, Error **errp)
{
    YCryptoTLSCreds *creds = &psk->parent_obj;
    if (psk->username) {
        error_setg(errp, YCRYPTO_TLS_MSG_PSK_SERVER_USERNAME);
        return false;
    }
    g_autofree char *dhparams = NULL;
    g_autofree char *pskfile = NULL;
    // The DH file may be missing, the key file may not. The second lookup is skipped when the
    // first fails, so errp is set at most once.
    if (ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_DH_PARAMS, false, &dhparams, errp) <
            0 ||
        ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_PSKFILE, true, &pskfile, errp) <
            0) {
        return false;
    }

    TLSCredsHandlePtr handle(ycrypto_tls_creds_handle_new(GNUTLS_CRD_PSK, true));
    gnutls_psk_server_credentials_t cred;
    int ret = gnutls_psk_allocate_server_credentials(&cred);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_ALLOC, gnutls_strerror(ret));
        return false;
    }
    // From here on the handle owns cred, and the three failure returns below need no cleanup of
    // their own.
    handle->cred = cred;
    if (ycrypto_tls_creds_load_dh(creds, dhparams, handle.get(), errp) < 0) {
        return false;
    }
    ret = gnutls_psk_set_server_credentials_file(cred, pskfile);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_PSK_SERVER_SET, gnutls_strerror(ret));
        return false;
    }
    gnutls_psk_set_server_dh_params(cred, handle->dh_params);
    ycrypto_tls_creds_set_handle(creds, handle.release());
    return true;
}

// Unlike the server, the client never passes the key file to the library: it extracts one key and
// hands over just that with the identity.
static bool tls_creds_psk_load_client(YCryptoTLSCredsPSK *psk, Error **errp)
{
    YCryptoTLSCreds *creds = &psk->parent_obj;
    g_autofree char *pskfile = NULL;
    if (ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_PSKFILE, true, &pskfile, errp) <
        0) {
        return false;
    }
    // The same name is used for the lookup and for the identity presented, so with "username"
    // unset the file must contain a line starting with "yova:".
    const char *username =
        psk->username ? psk->username : YCRYPTO_TLS_CREDS_DEFAULT_PSK_USERNAME;
    char *key = tls_creds_psk_lookup_key(pskfile, username, errp);
    if (!key) {
        return false;
    }
    // Taken while the key is intact; both the datum and the wipe below rely on this length.
    size_t keylen = strlen(key);

    TLSCredsHandlePtr handle(ycrypto_tls_creds_handle_new(GNUTLS_CRD_PSK, false));
    gnutls_psk_client_credentials_t cred;
    int ret = gnutls_psk_allocate_client_credentials(&cred);
    if (ret < 0) {
        // No return here: the key is still held, so both failures fall through to the wipe and ret
        // carries the outcome past it.
        error_setg(errp, YCRYPTO_TLS_MSG_ALLOC, gnutls_strerror(ret));
    } else {
        handle->cred = cred;
        // The datum only points at key, which must therefore stay alive until the call returns.
        // The text is passed as it stands in the file, and GNUTLS_PSK_KEY_HEX makes the library
        // decode it.
        gnutls_datum_t datum = {.data = (unsigned char *)key, .size = (unsigned)keylen};
        ret = gnutls_psk_set_client_credentials(cred, username, &datum, GNUTLS_PSK_KEY_HEX);
        if (ret < 0) {
            error_setg(errp, YCRYPTO_TLS_MSG_PSK_CLIENT_SET, gnutls_strerror(ret));
        }
    }
    // The single point where the key is given up, on success and failure alike. Moving the ret
    // test above it would leak the key on error.
    ycrypto_wipe_free(key, keylen);
    if (ret < 0) {
        return false;
    }
    ycrypto_tls_creds_set_handle(creds, handle.release());
    return true;
}

// Errors travel through errp alone, so the loaders' return values are not used.
static void ycrypto_tls_creds_psk_complete(UserCreatable *uc, Error **errp)
{
    YCryptoTLSCredsPSK *psk = YCRYPTO_TLS_CREDS_PSK(uc);
    YCryptoTLSCreds *creds = &psk->parent_obj;

    trace_ycrypto_tls_creds_psk_load(creds, creds->dir ? creds->dir : "<nodir>");
    if (creds->endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER) {
        tls_creds_psk_load_server(psk, errp);
    } else {
        tls_creds_psk_load_client(psk, errp);
    }
}

// Hands out a copy for the caller to free, or null when no name is set, since g_strdup passes null
// through.
static char *tls_creds_psk_prop_get_username(Object *obj, Error **)
{
    return g_strdup(YCRYPTO_TLS_CREDS_PSK(obj)->username);
}

// The name is read only while loading at completion; setting it afterwards does not alter
// credentials already loaded.
static void tls_creds_psk_prop_set_username(Object *obj, const char *value, Error **)
{
    YCryptoTLSCredsPSK *psk = YCRYPTO_TLS_CREDS_PSK(obj);
    g_free(psk->username);
    psk->username = g_strdup(value);
}

// Releases only the field that this type adds to its parent.
static void tls_creds_psk_finalize(Object *obj)
{
    g_free(YCRYPTO_TLS_CREDS_PSK(obj)->username);
}

static void tls_creds_psk_class_init(ObjectClass *oc, void *)
{
    USER_CREATABLE_CLASS(oc)->complete = ycrypto_tls_creds_psk_complete;
    object_class_property_add_str(oc, "username", tls_creds_psk_prop_get_username,
                                  tls_creds_psk_prop_set_username);
}

// The empty entry ends the list.
static const InterfaceInfo tls_creds_psk_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {},
};

static const TypeInfo tls_creds_psk_info = {
    .name = TYPE_YCRYPTO_TLS_CREDS_PSK,
    .parent = TYPE_YCRYPTO_TLS_CREDS,
    .instance_size = sizeof(YCryptoTLSCredsPSK),
    .instance_finalize = tls_creds_psk_finalize,
    .class_size = sizeof(YCryptoTLSCredsClass),
    .class_init = tls_creds_psk_class_init,
    .interfaces = tls_creds_psk_interfaces,
};

static void tls_creds_psk_register_types(void)
{
    type_register_static(&tls_creds_psk_info);
}

module_init(tls_creds_psk_register_types, MODULE_INIT_OBJECT_TYPE)
