/*
 * TLS credential objects for session and channel tests, over one directory
 * of files made once per test program: CA, server and client certificates
 * (both name "localhost"), DH parameters and keys.psk with the identity
 * "yova"; its "ca-only" subdirectory holds the CA alone, for an X.509
 * client without a certificate.
 *
 *     REQUIRE_TLS_TOOLS();
 *     const std::string &dir = tls_session_files();
 *     ObjectRef c = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir);
 *     TLSAuthz authz(TLS_CLIENT_DN);   // authz.id() for the server's authorization id
 */
#ifndef TESTS_SUPPORT_TLS_CREDS_H
#define TESTS_SUPPORT_TLS_CREDS_H

#include <string>

#include "authz/simple.h"
#include "crypto/tlscreds.h"
#include "tests/support/error.h"
#include "tests/support/temp-dir.h"
#include "tests/support/tls-files.h"
#include "tests/support/yom-create.h"
#include "yom/user-creatable.h"

/* The distinguished name of the client certificate as GnuTLS formats it. */
inline constexpr char TLS_CLIENT_DN[] = "CN=yova test client";

inline bool tls_make_session_files(const std::string &dir)
{
    if (!(tls_make_ca(dir) && tls_make_leaf(dir, TLS_SERVER) &&
          tls_make_leaf(dir, TLS_CLIENT) && tls_make_dh_params(dir) &&
          tls_make_psk(dir, {"yova"}))) {
        return false;
    }
    std::string ca_only = dir + "/ca-only";
    g_autofree char *ca = nullptr;
    return g_file_get_contents((dir + "/ca-cert.pem").c_str(), &ca, nullptr, nullptr) &&
           g_mkdir(ca_only.c_str(), 0700) == 0 && tls_write(ca_only + "/ca-cert.pem", ca);
}

/* The directory of files, made on first use and removed at exit. */
inline const std::string &tls_session_files()
{
    static TempDir dir;
    static bool made = tls_make_session_files(dir.root());
    EXPECT_TRUE(made);
    return dir.root();
}

/* A completed credentials object of type for endpoint ("client" or "server"). */
inline ObjectRef tls_creds(const char *type, const char *endpoint, const std::string &dir,
                           YomProps props = {}, const char *id = nullptr)
{
    props.push_back({"endpoint", endpoint});
    if (std::string(type) != TYPE_YCRYPTO_TLS_CREDS_ANON || endpoint == std::string("server")) {
        props.push_back({"dir", dir});
    }
    ErrorCatch e;
    ObjectRef obj = yom_test_create(type, id, props, &e.err);
    EXPECT_NE(obj, nullptr) << e.text();
    return obj;
}

/*
 * The authorization object a server checks its peer against: an
 * authz-simple admitting one identity, deleted again at the end of the
 * scope, also when an assertion leaves the scope early. Without an
 * identity there is none and id() is null.
 */
class TLSAuthz {
public:
    explicit TLSAuthz(const char *identity)
    {
        if (identity) {
            obj_ =
                yom_test_create(TYPE_YAUTHZ_SIMPLE, ID, {{"identity", identity}}, &error_abort);
        }
    }
    ~TLSAuthz()
    {
        if (obj_) {
            user_creatable_del(ID, &error_abort);
        }
    }
    TLSAuthz(const TLSAuthz &) = delete;
    TLSAuthz &operator=(const TLSAuthz &) = delete;

    const char *id() const { return obj_ ? ID : nullptr; }

    static constexpr char ID[] = "tls-authz";

private:
    ObjectRef obj_;
};

#endif
