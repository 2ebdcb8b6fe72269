/*
 * TLS credential objects: user-creatable objects that load, once at
 * completion, what a TLS session needs to authenticate itself and its peer.
 * Three kinds: "tls-creds-anon", "tls-creds-psk" and "tls-creds-x509";
 * properties set before completion choose the side, the directory of the
 * files and the checks; a loaded object changes only through an X.509
 * reload.
 *
 * The library credentials live in a reference-counted handle together with
 * the DH parameters attached to them (the library keeps only a pointer to
 * those). A session takes its own reference while it uses the credentials,
 * so an X.509 reload that replaces the handle frees the old one only when
 * the last such session drops it:
 *
 *     YCryptoTLSCredsHandle *h = ycrypto_tls_creds_get_handle(creds);
 *     gnutls_credentials_set(session, h->type, h->cred);
 *     ...                                   // session ends
 *     ycrypto_tls_creds_handle_unref(h);
 *
 * Everything but the handle's reference count is used on the thread that
 * owns the object tree.
 */
#ifndef CRYPTO_TLSCREDS_H
#define CRYPTO_TLSCREDS_H

#include <gnutls/gnutls.h>

#include "util/error.h"
#include "yapi/yapi-types-crypto.h"
#include "yom/object.h"

#define TYPE_YCRYPTO_TLS_CREDS "tls-creds"
#define TYPE_YCRYPTO_TLS_CREDS_ANON "tls-creds-anon"
#define TYPE_YCRYPTO_TLS_CREDS_PSK "tls-creds-psk"
#define TYPE_YCRYPTO_TLS_CREDS_X509 "tls-creds-x509"

/* File names inside "dir". */
#define YCRYPTO_TLS_CREDS_DH_PARAMS "dh-params.pem"
#define YCRYPTO_TLS_CREDS_PSKFILE "keys.psk"
#define YCRYPTO_TLS_CREDS_X509_CA_CERT "ca-cert.pem"
#define YCRYPTO_TLS_CREDS_X509_CA_CRL "ca-crl.pem"
#define YCRYPTO_TLS_CREDS_X509_SERVER_CERT "server-cert.pem"
#define YCRYPTO_TLS_CREDS_X509_SERVER_KEY "server-key.pem"
#define YCRYPTO_TLS_CREDS_X509_CLIENT_CERT "client-cert.pem"
#define YCRYPTO_TLS_CREDS_X509_CLIENT_KEY "client-key.pem"

/* The identity a PSK client presents when "username" is unset. */
#define YCRYPTO_TLS_CREDS_DEFAULT_PSK_USERNAME "yova"

typedef struct YCryptoTLSCredsHandle {
    int refcnt; /* atomic; the object holds one reference */
    gnutls_credentials_type_t type;
    bool server;
    void *cred;                   /* the library credentials of type and side */
    gnutls_dh_params_t dh_params; /* attached to cred, freed with it; or null */
} YCryptoTLSCredsHandle;

typedef struct YCryptoTLSCreds {
    Object parent_obj;
    char *dir;
    YCryptoTLSCredsEndpoint endpoint;
    YCryptoTLSCredsHandle *handle; /* null until loaded */
    bool verify_peer;
    char *priority;
} YCryptoTLSCreds;

typedef struct YCryptoTLSCredsClass {
    ObjectClass parent_class;
    /* Loads the files again; on failure the loaded credentials stay. */
    bool (*reload)(YCryptoTLSCreds *creds, Error **errp);
} YCryptoTLSCredsClass;

typedef struct YCryptoTLSCredsAnon {
    YCryptoTLSCreds parent_obj;
} YCryptoTLSCredsAnon;

typedef struct YCryptoTLSCredsPSK {
    YCryptoTLSCreds parent_obj;
    char *username;
} YCryptoTLSCredsPSK;

typedef struct YCryptoTLSCredsX509 {
    YCryptoTLSCreds parent_obj;
    bool sanity_check;
    char *passwordid;
} YCryptoTLSCredsX509;

#define YCRYPTO_TLS_CREDS(obj) OBJECT_CHECK(YCryptoTLSCreds, obj, TYPE_YCRYPTO_TLS_CREDS)
#define YCRYPTO_TLS_CREDS_CLASS(klass) \
    OBJECT_CLASS_CHECK(YCryptoTLSCredsClass, klass, TYPE_YCRYPTO_TLS_CREDS)
#define YCRYPTO_TLS_CREDS_GET_CLASS(obj) \
    OBJECT_GET_CLASS(YCryptoTLSCredsClass, obj, TYPE_YCRYPTO_TLS_CREDS)
#define YCRYPTO_TLS_CREDS_ANON(obj) \
    OBJECT_CHECK(YCryptoTLSCredsAnon, obj, TYPE_YCRYPTO_TLS_CREDS_ANON)
#define YCRYPTO_TLS_CREDS_PSK(obj) \
    OBJECT_CHECK(YCryptoTLSCredsPSK, obj, TYPE_YCRYPTO_TLS_CREDS_PSK)
#define YCRYPTO_TLS_CREDS_X509(obj) \
    OBJECT_CHECK(YCryptoTLSCredsX509, obj, TYPE_YCRYPTO_TLS_CREDS_X509)

/*
 * The path of filename inside "dir" in *cred. A file that is not required
 * and does not exist gives 0 with *cred null; an unset "dir" gives 0 with
 * *cred untouched unless the file is required. 0 or -1.
 */
int ycrypto_tls_creds_get_path(YCryptoTLSCreds *creds, const char *filename, bool required,
                               char **cred, Error **errp);
/* DH parameters read from filename, or generated (2048 bits) when it is null; 0 or -1. */
int ycrypto_tls_creds_get_dh_params_file(YCryptoTLSCreds *creds, const char *filename,
                                         gnutls_dh_params_t *dh_params, Error **errp);
bool ycrypto_tls_creds_check_endpoint(YCryptoTLSCreds *creds, YCryptoTLSCredsEndpoint endpoint,
                                      Error **errp);

/* The loaded credentials with one more reference, or null before loading. */
YCryptoTLSCredsHandle *ycrypto_tls_creds_get_handle(YCryptoTLSCreds *creds);
/* Drops a reference; the last one frees the credentials and their DH parameters. */
void ycrypto_tls_creds_handle_unref(YCryptoTLSCredsHandle *handle);

/* Reloads an X.509 object's files; false (previous credentials kept) on failure. */
bool ycrypto_tls_creds_x509_reload(YCryptoTLSCreds *creds, Error **errp);

#endif
