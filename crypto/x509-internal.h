/*
 * Owners of GnuTLS certificate objects for the certificate code of this
 * folder (fingerprints, the credentials' sanity check).
 */
#ifndef CRYPTO_X509_INTERNAL_H
#define CRYPTO_X509_INTERNAL_H

#include <gnutls/x509.h>

#include <memory>

struct X509CrtDeinit {
    void operator()(gnutls_x509_crt_int *crt) const { gnutls_x509_crt_deinit(crt); }
};
using X509CrtPtr = std::unique_ptr<gnutls_x509_crt_int, X509CrtDeinit>;

/* The certificates of a list import; frees every one and the array. */
struct X509CrtList {
    gnutls_x509_crt_t *certs = nullptr;
    unsigned int n = 0;

    X509CrtList() = default;
    X509CrtList(const X509CrtList &) = delete;
    X509CrtList &operator=(const X509CrtList &) = delete;
    ~X509CrtList()
    {
        for (unsigned int i = 0; i < n; i++) {
            gnutls_x509_crt_deinit(certs[i]);
        }
        gnutls_free(certs);
    }
};

#endif
