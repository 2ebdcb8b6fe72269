/*
 * X.509 TLS credentials: the CA list, a revocation list (server), the
 * end's own certificate and key (required for a server, optional for a
 * client), DH parameters (server), and before loading an optional sanity
 * check of the files, so that a certificate the peer would refuse is
 * reported here with its reason.
 *
 * A load builds a new handle and installs it only when every step worked:
 * a failed reload leaves the credentials in force untouched, and a
 * successful one drops the object's reference on the old handle, which
 * lives on while sessions still hold theirs.
 */
#include <glib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "crypto/secret_common.h"
#include "crypto/tlscreds-internal.h"
#include "crypto/tlscreds-messages.h"
#include "crypto/trace.h"
#include "crypto/x509-internal.h"
#include "crypto/wipe.h"
#include "util/host-os.h"
#include "util/module.h"
#include "yom/user-creatable.h"

/* ---- Sanity check ---- */

/* The role a certificate is checked for. */
enum X509Role { X509_ROLE_CLIENT, X509_ROLE_SERVER, X509_ROLE_CA };

// Picks one of three messages by role. Callers use the result as a format string with the file
// name as its one argument, so each message passed in must take exactly one string.
static const char *x509_role_msg(X509Role role, const char *ca, const char *server,
                                 const char *client)
{
    return role == X509_ROLE_CA ? ca : role == X509_ROLE_SERVER ? server : client;
}

// Both comparisons are strict: with now at 1000, an expiry of 999 is refused and 1000 still
// passes, while an activation time of 1001 is refused and 1000 passes. GnuTLS reports an
// unreadable expiry as -1, which counts as expired.
static bool x509_check_times(gnutls_x509_crt_t cert, const char *file, X509Role role,
                             Error **errp)
{
    // Nanoseconds to whole seconds, rounding down: 5999999999 gives 5.
    time_t now = (time_t)(yova_host_realtime_ns() / 1000000000);
    const char *msg = NULL;
    if (gnutls_x509_crt_get_expiration_time(cert) < now) {
        msg = x509_role_msg(role, YCRYPTO_TLS_MSG_CA_EXPIRED, YCRYPTO_TLS_MSG_SERVER_EXPIRED,
                            YCRYPTO_TLS_MSG_CLIENT_EXPIRED);
    } else if (gnutls_x509_crt_get_activation_time(cert) > now) {
        msg = x509_role_msg(role, YCRYPTO_TLS_MSG_CA_INACTIVE, YCRYPTO_TLS_MSG_SERVER_INACTIVE,
                            YCRYPTO_TLS_MSG_CLIENT_INACTIVE);
    }
    if (msg) {
        error_setg(errp, msg, file);
        return false;
    }
    return true;
}

// The library's answer is positive for a certificate marked as a CA, zero for one marked as not a
// CA, and negative when the extension is absent or unreadable. A CA must be marked as such; a
// server or client certificate must not be, but may lack the extension.
static bool x509_check_basic_constraints(YCryptoTLSCreds *creds, gnutls_x509_crt_t cert,
                                         const char *file, X509Role role, Error **errp)
{
    int status = gnutls_x509_crt_get_basic_constraints(cert, NULL, NULL, NULL);
    trace_ycrypto_tls_creds_x509_check_basic_constraints(creds, file, status);

    if (status > 0 && role != X509_ROLE_CA) {
        error_setg(errp,
                   role == X509_ROLE_SERVER ? YCRYPTO_TLS_MSG_BC_CA_FOR_SERVER
                                            : YCRYPTO_TLS_MSG_BC_CA_FOR_CLIENT,
                   file);
        return false;
    }
    if (status == 0 && role == X509_ROLE_CA) {
        error_setg(errp, YCRYPTO_TLS_MSG_BC_NOT_CA, file);
        return false;
    }
    // This code is itself negative, so it has to be tested before the general error branch, or
    // every end certificate without the extension would be refused.
    if (status == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
        if (role == X509_ROLE_CA) {
            error_setg(errp, YCRYPTO_TLS_MSG_BC_MISSING, file);
            return false;
        }
    } else if (status < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_BC_QUERY, file, gnutls_strerror(status));
        return false;
    }
    return true;
}

// The usage bits are enforced only when the extension is marked critical. A CA then needs the
// certificate-signing bit, and a server or client needs both digital signature and key
// encipherment.
static bool x509_check_key_usage(YCryptoTLSCreds *creds, gnutls_x509_crt_t cert,
                                 const char *file, X509Role role, Error **errp)
{
    unsigned int usage = 0;
    unsigned int critical = 0;
    int status = gnutls_x509_crt_get_key_usage(cert, &usage, &critical);
    trace_ycrypto_tls_creds_x509_check_key_usage(creds, file, status, usage, critical);

    if (status == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
        // An absent extension restricts nothing: the role gets the bits it needs, and critical at
        // 0 makes the test below accept it.
        usage = role == X509_ROLE_CA
                    ? GNUTLS_KEY_KEY_CERT_SIGN
                    : GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT;
        critical = 0;
    } else if (status < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_KU_QUERY, file, gnutls_strerror(status));
        return false;
    }
    // A usage list that is not critical is taken as advice, so the certificate passes whatever its
    // bits say.
    if (!critical) {
        return true;
    }
    const char *msg = NULL;
    if (role == X509_ROLE_CA) {
        if (!(usage & GNUTLS_KEY_KEY_CERT_SIGN)) {
            msg = YCRYPTO_TLS_MSG_KU_CERT_SIGN;
        }
    } else if (!(usage & GNUTLS_KEY_DIGITAL_SIGNATURE)) {
        // The first missing bit is the one reported: a critical list with digital signature alone
        // gets past this test and fails on key encipherment.
        msg = YCRYPTO_TLS_MSG_KU_DIGITAL_SIGNATURE;
    } else if (!(usage & GNUTLS_KEY_KEY_ENCIPHERMENT)) {
        msg = YCRYPTO_TLS_MSG_KU_KEY_ENCIPHERMENT;
    }
    if (msg) {
        error_setg(errp, msg, file);
        return false;
    }
    return true;
}

// Walks the extended key usage entries by index, noting which sides they permit, and judges the
// role only after the whole list is read.
static bool x509_check_key_purpose(YCryptoTLSCreds *creds, gnutls_x509_crt_t cert,
                                   const char *file, X509Role role, Error **errp)
{
    bool allow_server = false;
    bool allow_client = false;
    bool critical_list = false;

    // Each entry takes two calls: the first, without a buffer, fails with "short buffer" and sets
    // size; the second fetches the OID into a buffer of that size. The loop ends at the first
    // index with no entry, so a list of two purposes stops at i = 2.
    for (unsigned int i = 0;; i++) {
        size_t size = 0;
        int status = gnutls_x509_crt_get_key_purpose_oid(cert, i, NULL, &size, NULL);
        if (status == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
            /* No purpose list at all permits every use. */
            if (i == 0) {
                trace_ycrypto_tls_creds_x509_check_key_purpose(creds, file, status, "<none>",
                                                               0);
                allow_server = allow_client = true;
            }
            break;
        }
        // The short-buffer code is the expected answer of the size query; anything else at this
        // point is a real error.
        if (status != GNUTLS_E_SHORT_MEMORY_BUFFER) {
            error_setg(errp, YCRYPTO_TLS_MSG_KP_QUERY, file, gnutls_strerror(status));
            return false;
        }
        g_autofree char *purpose = (char *)g_malloc0(size);
        unsigned int critical = 0;
        status = gnutls_x509_crt_get_key_purpose_oid(cert, i, purpose, &size, &critical);
        if (status < 0) {
            error_setg(errp, YCRYPTO_TLS_MSG_KP_QUERY, file, gnutls_strerror(status));
            return false;
        }
        trace_ycrypto_tls_creds_x509_check_key_purpose(creds, file, status, purpose, critical);
        // Accumulated over the entries, so one critical report is enough to have the list
        // enforced.
        critical_list |= critical != 0;
        if (g_str_equal(purpose, GNUTLS_KP_TLS_WWW_SERVER)) {
            allow_server = true;
        } else if (g_str_equal(purpose, GNUTLS_KP_TLS_WWW_CLIENT)) {
            allow_client = true;
        } else if (g_str_equal(purpose, GNUTLS_KP_ANY)) {
            allow_server = allow_client = true;
        }
    }

    // As with key usage, a list that is not critical does not lead to refusal, even if it names
    // only the other side.
    if (!critical_list) {
        return true;
    }
    if (role == X509_ROLE_SERVER && !allow_server) {
        error_setg(errp, YCRYPTO_TLS_MSG_KP_SERVER, file);
        return false;
    }
    if (role == X509_ROLE_CLIENT && !allow_client) {
        error_setg(errp, YCRYPTO_TLS_MSG_KP_CLIENT, file);
        return false;
    }
    return true;
}

// Runs the checks in a fixed order and stops at the first failure, so errp receives one error
// only. An expired certificate is thus reported as expired even if its usage is wrong too.
static bool ycrypto_tls_creds_check_cert(YCryptoTLSCreds *creds, gnutls_x509_crt_t cert,
                                         const char *file, X509Role role, Error **errp)
{
    if (!x509_check_times(cert, file, role, errp) ||
        !x509_check_basic_constraints(creds, cert, file, role, errp) ||
        !x509_check_key_usage(creds, cert, file, role, errp)) {
        return false;
    }
    // Key purposes tell servers from clients, so they are not examined for a CA.
    return role == X509_ROLE_CA || x509_check_key_purpose(creds, cert, file, role, errp);
}

// Several bits can be set at once, and GNUTLS_CERT_INVALID accompanies the more specific ones, so
// it is tested after them. INVALID with SIGNER_NOT_FOUND gives the missing-issuer reason; with
// INVALID tested first, that reason would never show. Call it with a nonzero status.
static const char *x509_verify_reason(unsigned int status)
{
    if (status & GNUTLS_CERT_INSECURE_ALGORITHM) {
        return YCRYPTO_TLS_MSG_REASON_INSECURE;
    }
    if (status & GNUTLS_CERT_REVOKED) {
        return YCRYPTO_TLS_MSG_REASON_REVOKED;
    }
    if (status & GNUTLS_CERT_SIGNER_NOT_FOUND) {
        return YCRYPTO_TLS_MSG_REASON_NO_ISSUER;
    }
    if (status & GNUTLS_CERT_INVALID) {
        return YCRYPTO_TLS_MSG_REASON_UNTRUSTED;
    }
    return YCRYPTO_TLS_MSG_REASON_INVALID;
}

// Verifies the end's own certificate as a chain of one against the CA list, with no revocation
// lists and default flags.
static bool ycrypto_tls_creds_check_cert_pair(gnutls_x509_crt_t cert, const char *certfile,
                                              const X509CrtList &cas, const char *cacertfile,
                                              bool is_server, Error **errp)
{
    unsigned int status = 0;
    int ret = gnutls_x509_crt_list_verify(&cert, 1, cas.certs, cas.n, NULL, 0, 0, &status);
    // A negative ret means that verification could not be carried out. A certificate that was
    // examined and rejected gives ret 0 and a nonzero status, which is handled separately below.
    if (ret < 0) {
        error_setg(errp,
                   is_server ? YCRYPTO_TLS_MSG_VERIFY_SERVER : YCRYPTO_TLS_MSG_VERIFY_CLIENT,
                   certfile, cacertfile);
        return false;
    }
    if (status != 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_OWN_CERT_INVALID, certfile, cacertfile,
                   x509_verify_reason(status));
        return false;
    }
    return true;
}

// Returns the text for the caller to g_free, or null with errp set; GLib leaves text null when
// reading fails.
static char *x509_read_file(const char *path, Error **errp)
{
    char *text = NULL;
    GError *gerr = NULL;
    if (!g_file_get_contents(path, &text, NULL, &gerr)) {
        error_setg(errp, YCRYPTO_TLS_MSG_READ_CERTS, path, gerr->message);
        g_error_free(gerr);
    }
    return text;
}

// Parses one PEM certificate, used only for the sanity check: the credentials themselves are
// loaded later from the same path by the library.
static X509CrtPtr ycrypto_tls_creds_load_cert(YCryptoTLSCreds *creds, const char *certfile,
                                              bool is_server, Error **errp)
{
    trace_ycrypto_tls_creds_x509_load_cert(creds, is_server, certfile);
    gnutls_x509_crt_t raw;
    int ret = gnutls_x509_crt_init(&raw);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_CERT_INIT, gnutls_strerror(ret));
        return nullptr;
    }
    // Takes ownership of raw straight after its initialisation, ahead of the returns below.
    X509CrtPtr cert(raw);
    g_autofree char *text = x509_read_file(certfile, errp);
    if (!text) {
        return nullptr;
    }
    // strlen works here because g_file_get_contents always adds a terminating zero byte after the
    // data.
    gnutls_datum_t data = {.data = (unsigned char *)text, .size = (unsigned)strlen(text)};
    ret = gnutls_x509_crt_import(cert.get(), &data, GNUTLS_X509_FMT_PEM);
    if (ret < 0) {
        error_setg(errp,
                   is_server ? YCRYPTO_TLS_MSG_IMPORT_SERVER : YCRYPTO_TLS_MSG_IMPORT_CLIENT,
                   certfile, gnutls_strerror(ret));
        return nullptr;
    }
    return cert;
}

static bool ycrypto_tls_creds_load_ca_cert_list(YCryptoTLSCreds *creds, const char *cacertfile,
                                                X509CrtList *cas, Error **errp)
{
    trace_ycrypto_tls_creds_x509_load_cert_list(creds, cacertfile);
    g_autofree char *text = x509_read_file(cacertfile, errp);
    if (!text) {
        return false;
    }
    gnutls_datum_t data = {.data = (unsigned char *)text, .size = (unsigned)strlen(text)};
    // The library allocates the array and sets the count, so one file may hold any number of CA
    // certificates. Both results stay in cas, which belongs to the caller.
    if (gnutls_x509_crt_list_import2(&cas->certs, &cas->n, &data, GNUTLS_X509_FMT_PEM, 0) < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_IMPORT_CA, cacertfile);
        return false;
    }
    return true;
}

// Examines the files before any credentials are built: first each certificate by itself, then the
// end's certificate against the CAs.
static bool ycrypto_tls_creds_x509_sanity_check(YCryptoTLSCreds *creds, bool is_server,
                                                const char *cacertfile, const char *certfile,
                                                Error **errp)
{
    X509CrtPtr cert;
    // A path that is null (a client without a certificate) or not readable skips this step without
    // an error. If the file is needed after all, the loading stage is what reports it.
    if (certfile && access(certfile, R_OK) == 0) {
        cert = ycrypto_tls_creds_load_cert(creds, certfile, is_server, errp);
        if (!cert) {
            return false;
        }
    }
    X509CrtList cas;
    if (access(cacertfile, R_OK) == 0 &&
        !ycrypto_tls_creds_load_ca_cert_list(creds, cacertfile, &cas, errp)) {
        return false;
    }

    // The end's certificate is judged for the side this object plays.
    if (cert &&
        !ycrypto_tls_creds_check_cert(creds, cert.get(), certfile,
                                      is_server ? X509_ROLE_SERVER : X509_ROLE_CLIENT, errp)) {
        return false;
    }
    // Every CA in the file has to pass, so a single expired one makes the whole check fail even if
    // the end's certificate was issued by another.
    for (unsigned int i = 0; i < cas.n; i++) {
        if (!ycrypto_tls_creds_check_cert(creds, cas.certs[i], cacertfile, X509_ROLE_CA,
                                          errp)) {
            return false;
        }
    }
    // Needs both sides, so a client that has only a CA file is done after the CA checks.
    if (cert && cas.n > 0 &&
        !ycrypto_tls_creds_check_cert_pair(cert.get(), certfile, cas, cacertfile, is_server,
                                           errp)) {
        return false;
    }
    return true;
}

/* ---- Loading ---- */

struct X509Paths {
    // A null path means that the file is optional and absent, or does not apply to this side; the
    // loader tests for null to decide which steps to run.
    char *cacert = NULL;
    char *cacrl = NULL;
    char *cert = NULL;
    char *key = NULL;
    char *dhparams = NULL;

    X509Paths() = default;
    // Not copyable because the destructor frees the strings, and two copies would free them twice.
    X509Paths(const X509Paths &) = delete;
    X509Paths &operator=(const X509Paths &) = delete;
    ~X509Paths()
    {
        // g_free accepts null, so a set of paths that was only partly filled needs no special
        // care.
        for (char *path : {cacert, cacrl, cert, key, dhparams}) {
            g_free(path);
        }
    }
};

// On failure the paths already found stay in p and are freed by its destructor in the caller.
static bool x509_get_paths(YCryptoTLSCreds *creds, bool is_server, X509Paths *p, Error **errp)
{
    if (ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_X509_CA_CERT, true, &p->cacert,
                                   errp) < 0) {
        return false;
    }
    if (is_server) {
        // The && chain stops at the first failing lookup. An optional file that is absent still
        // returns 0 and lets the chain go on, with its path left null.
        return ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_X509_CA_CRL, false,
                                          &p->cacrl, errp) == 0 &&
               ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_X509_SERVER_CERT, true,
                                          &p->cert, errp) == 0 &&
               ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_X509_SERVER_KEY, true,
                                          &p->key, errp) == 0 &&
               ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_DH_PARAMS, false,
                                          &p->dhparams, errp) == 0;
    }
    // Neither file is required, so a client may have none; with just one of the two present, the
    // lookup succeeds but the loader uses neither.
    return ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_X509_CLIENT_CERT, false,
                                      &p->cert, errp) == 0 &&
           ycrypto_tls_creds_get_path(creds, YCRYPTO_TLS_CREDS_X509_CLIENT_KEY, false, &p->key,
                                      errp) == 0;
}

// Call it only with both p.cert and p.key set.
static bool x509_load_cert_key(YCryptoTLSCredsX509 *x509, gnutls_certificate_credentials_t cred,
                               const X509Paths &p, Error **errp)
{
    // Stays null when no "passwordid" is given, for a key file that is not encrypted. An id that
    // cannot be resolved is an error and not a fall back to no password.
    char *password = NULL;
    if (x509->passwordid) {
        password = ycrypto_secret_lookup_as_utf8(x509->passwordid, errp);
        if (!password) {
            return false;
        }
    }
    int ret = gnutls_certificate_set_x509_key_file2(cred, p.cert, p.key, GNUTLS_X509_FMT_PEM,
                                                    password, 0);
    // Done before ret is looked at, so the password is given up whether or not the key could be
    // loaded.
    ycrypto_wipe_free_str(password);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_LOAD_CERT_KEY, p.cert, p.key, gnutls_strerror(ret));
        return false;
    }
    return true;
}

/* New credentials from the files, or null with errp set. */
static YCryptoTLSCredsHandle *ycrypto_tls_creds_x509_load(YCryptoTLSCredsX509 *x509,
                                                          Error **errp)
{
    YCryptoTLSCreds *creds = &x509->parent_obj;
    // Read once and used for the paths, the checks and the handle, so that all of them agree on
    // the side.
    bool is_server = creds->endpoint == YCRYPTO_TLS_CREDS_ENDPOINT_SERVER;

    trace_ycrypto_tls_creds_x509_load(creds, creds->dir ? creds->dir : "<nodir>");
    X509Paths p;
    if (!x509_get_paths(creds, is_server, &p, errp)) {
        return nullptr;
    }
    // Runs before anything is allocated, so that its specific message comes ahead of the library's
    // more general ones.
    if (x509->sanity_check &&
        !ycrypto_tls_creds_x509_sanity_check(creds, is_server, p.cacert, p.cert, errp)) {
        return nullptr;
    }

    TLSCredsHandlePtr handle(ycrypto_tls_creds_handle_new(GNUTLS_CRD_CERTIFICATE, is_server));
    gnutls_certificate_credentials_t cred;
    int ret = gnutls_certificate_allocate_credentials(&cred);
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_ALLOC_X509, gnutls_strerror(ret));
        return nullptr;
    }
    // Hands cred to the handle before the steps below, each of which may return early.
    handle->cred = cred;

    ret = gnutls_certificate_set_x509_trust_file(cred, p.cacert, GNUTLS_X509_FMT_PEM);
    // Only a negative value is a failure: on success the library returns the number of
    // certificates it processed. The CRL call further down works the same way.
    if (ret < 0) {
        error_setg(errp, YCRYPTO_TLS_MSG_LOAD_CA, p.cacert, gnutls_strerror(ret));
        return nullptr;
    }
    // Both paths are set for a server, where they are required. For a client, a missing
    // certificate or key means that it presents no certificate of its own.
    if (p.cert && p.key && !x509_load_cert_key(x509, cred, p, errp)) {
        return nullptr;
    }
    // Only the server lookup fills this path, so a client never gets past this test.
    if (p.cacrl) {
        ret = gnutls_certificate_set_x509_crl_file(cred, p.cacrl, GNUTLS_X509_FMT_PEM);
        if (ret < 0) {
            error_setg(errp, YCRYPTO_TLS_MSG_LOAD_CRL, p.cacrl, gnutls_strerror(ret));
            return nullptr;
        }
    }
    // A null p.dhparams is allowed here and means that no file was found. The attach call has to
    // come after the DH step, which puts the parameters in the handle.
    if (is_server) {
        if (ycrypto_tls_creds_load_dh(creds, p.dhparams, handle.get(), errp) < 0) {
            return nullptr;
        }
        gnutls_certificate_set_dh_params(cred, handle->dh_params);
    }
    // The caller becomes the owner of the handle and has to install it or drop its reference.
    return handle.release();
}

// On failure the object is left without a handle and errp tells why.
static void ycrypto_tls_creds_x509_complete(UserCreatable *uc, Error **errp)
{
    YCryptoTLSCredsX509 *x509 = YCRYPTO_TLS_CREDS_X509(uc);
    YCryptoTLSCredsHandle *handle = ycrypto_tls_creds_x509_load(x509, errp);
    if (handle) {
        ycrypto_tls_creds_set_handle(&x509->parent_obj, handle);
    }
}

// Repeats the whole load, including path lookup, sanity check and password, with the property
// values the object has now. The object is not touched until the new handle is complete.
bool ycrypto_tls_creds_x509_reload(YCryptoTLSCreds *creds, Error **errp)
{
    YCryptoTLSCredsHandle *handle =
        ycrypto_tls_creds_x509_load(YCRYPTO_TLS_CREDS_X509(creds), errp);
    if (!handle) {
        return false;
    }
    ycrypto_tls_creds_set_handle(creds, handle);
    return true;
}

/* ---- Properties and the type ---- */

static bool tls_creds_x509_prop_get_sanity(Object *obj, Error **)
{
    return YCRYPTO_TLS_CREDS_X509(obj)->sanity_check;
}

// Takes effect at the next load, so a change after completion matters only to a reload.
static void tls_creds_x509_prop_set_sanity(Object *obj, bool value, Error **)
{
    YCRYPTO_TLS_CREDS_X509(obj)->sanity_check = value;
}

static char *tls_creds_x509_prop_get_passwordid(Object *obj, Error **)
{
    return g_strdup(YCRYPTO_TLS_CREDS_X509(obj)->passwordid);
}

// Stores the id of a secret and not the password, which is looked up afresh on each load.
static void tls_creds_x509_prop_set_passwordid(Object *obj, const char *value, Error **)
{
    YCryptoTLSCredsX509 *x509 = YCRYPTO_TLS_CREDS_X509(obj);
    g_free(x509->passwordid);
    x509->passwordid = g_strdup(value);
}

// The check is on unless the user turns it off; this runs before properties are set.
static void tls_creds_x509_init(Object *obj)
{
    YCRYPTO_TLS_CREDS_X509(obj)->sanity_check = true;
}

// Releases only the string that this type adds.
static void tls_creds_x509_finalize(Object *obj)
{
    g_free(YCRYPTO_TLS_CREDS_X509(obj)->passwordid);
}

static void tls_creds_x509_class_init(ObjectClass *oc, void *)
{
    USER_CREATABLE_CLASS(oc)->complete = ycrypto_tls_creds_x509_complete;
    // Lets code that holds just a base-type pointer reload through the class; the anonymous and
    // PSK class setups do not fill this hook.
    YCRYPTO_TLS_CREDS_CLASS(oc)->reload = ycrypto_tls_creds_x509_reload;
    object_class_property_add_bool(oc, "sanity-check", tls_creds_x509_prop_get_sanity,
                                   tls_creds_x509_prop_set_sanity);
    object_class_property_add_str(oc, "passwordid", tls_creds_x509_prop_get_passwordid,
                                  tls_creds_x509_prop_set_passwordid);
}

// The empty entry ends the list.
static const InterfaceInfo tls_creds_x509_interfaces[] = {
    {TYPE_USER_CREATABLE},
    {},
};

static const TypeInfo tls_creds_x509_info = {
    .name = TYPE_YCRYPTO_TLS_CREDS_X509,
    .parent = TYPE_YCRYPTO_TLS_CREDS,
    .instance_size = sizeof(YCryptoTLSCredsX509),
    .instance_init = tls_creds_x509_init,
    .instance_finalize = tls_creds_x509_finalize,
    .class_size = sizeof(YCryptoTLSCredsClass),
    .class_init = tls_creds_x509_class_init,
    .interfaces = tls_creds_x509_interfaces,
};

// Registers a description with static storage, which remains valid after this function returns.
static void tls_creds_x509_register_types(void)
{
    type_register_static(&tls_creds_x509_info);
}

module_init(tls_creds_x509_register_types, MODULE_INIT_OBJECT_TYPE)
