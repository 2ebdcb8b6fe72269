/*
 * TLS credential objects over files made by certtool, psktool and
 * python3-cryptography: what each kind needs and refuses, the sanity
 * check's table of certificate shapes with its messages in the order the
 * checks run, encrypted keys unlocked by a secret, and reloads that keep
 * the old credentials on failure and alive for their users on success.
 */
#include "crypto/tlscreds.h"

#include <glib.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "crypto/tlscreds-messages.h"
#include "tests/support/error.h"
#include "tests/support/temp-dir.h"
#include "tests/support/tls-files.h"
#include "tests/support/yom-create.h"

namespace tlscreds_test {

namespace {

// Fills a format that takes a single string argument. Messages with two or three arguments, such
// as the missing PSK user or the invalid own certificate, are built with g_strdup_printf where
// they are needed.
std::string msg(const char *format, const std::string &arg)
{
    // The returned std::string copies the text before g_autofree releases the buffer at the end of
    // the scope.
    g_autofree char *s = g_strdup_printf(format, arg.c_str());
    return s;
}

// Borrows the pointer without taking a reference, so the result must not be used after the
// ObjectRef it came from has gone.
YCryptoTLSCreds *creds_of(const ObjectRef &obj)
{
    return YCRYPTO_TLS_CREDS(obj.get());
}

// Anonymous credentials load with no properties at all and come out as a client that verifies its
// peer. The PSK and X.509 kinds cannot start without a directory and must say so.
TEST(TLSCreds, what_each_kind_needs_without_files)
{
    ErrorCatch e;
    ObjectRef anon = yom_test_create(TYPE_YCRYPTO_TLS_CREDS_ANON, nullptr, {}, &e.err);
    // Fatal, because the lines below dereference the object and then its handle; the error text
    // shows why creation failed.
    ASSERT_NE(anon, nullptr) << e.text();
    ASSERT_NE(creds_of(anon)->handle, nullptr);
    EXPECT_EQ(creds_of(anon)->handle->type, GNUTLS_CRD_ANON);
    EXPECT_FALSE(creds_of(anon)->handle->server);
    EXPECT_TRUE(creds_of(anon)->verify_peer);

    for (const char *type : {TYPE_YCRYPTO_TLS_CREDS_PSK, TYPE_YCRYPTO_TLS_CREDS_X509}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(yom_test_create(type, nullptr, {}, &e.err), nullptr);
        EXPECT_EQ(e.text(), YCRYPTO_TLS_MSG_NO_DIR);
        // The same catcher serves both types, so it is emptied here to make the next pass see only
        // its own error.
        e.clear();
    }
}

// With no endpoint property the object is a client, so asking for a client passes and asking for a
// server fails. The message names the side that was asked for, "server", not the side the object
// has.
TEST(TLSCreds, check_endpoint_names_the_expected_side)
{
    ObjectRef anon = yom_test_create(TYPE_YCRYPTO_TLS_CREDS_ANON, nullptr, {}, &error_abort);
    EXPECT_TRUE(ycrypto_tls_creds_check_endpoint(
        creds_of(anon), YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &error_abort));
    ErrorCatch e;
    EXPECT_FALSE(ycrypto_tls_creds_check_endpoint(creds_of(anon),
                                                  YCRYPTO_TLS_CREDS_ENDPOINT_SERVER, &e.err));
    EXPECT_EQ(e.text(), msg(YCRYPTO_TLS_MSG_ENDPOINT, "server"));
}

TEST(TLSCreds, servers_generate_or_load_dh_params)
{
    REQUIRE_TLS_TOOLS();
    TempDir dir;
    ASSERT_TRUE(tls_make_psk(dir.root(), {"yova"}));
    // The pass without a file has to come first: the parameters written in the second pass stay in
    // the shared directory. Both passes expect dh_params to be set, first with no file made by
    // this test and then with one.
    for (bool with_file : {false, true}) {
        SCOPED_TRACE(with_file);
        if (with_file) {
            ASSERT_TRUE(tls_make_dh_params(dir.root()));
        }
        for (const char *type : {TYPE_YCRYPTO_TLS_CREDS_ANON, TYPE_YCRYPTO_TLS_CREDS_PSK}) {
            SCOPED_TRACE(type);
            ErrorCatch e;
            ObjectRef obj = yom_test_create(
                type, nullptr, {{"dir", dir.root()}, {"endpoint", "server"}}, &e.err);
            ASSERT_NE(obj, nullptr) << e.text();
            ASSERT_NE(creds_of(obj)->handle, nullptr);
            EXPECT_TRUE(creds_of(obj)->handle->server);
            EXPECT_NE(creds_of(obj)->handle->dh_params, nullptr);
        }
    }

    // Overwrites the good file left by the second pass. A parameters file that is present but
    // unreadable must make creation fail, not fall back to generated parameters.
    ASSERT_TRUE(tls_write(dir.path("dh-params.pem"), "no parameters here\n"));
    ErrorCatch e;
    EXPECT_EQ(yom_test_create(TYPE_YCRYPTO_TLS_CREDS_ANON, nullptr,
                              {{"dir", dir.root()}, {"endpoint", "server"}}, &e.err),
              nullptr);
    // Just the part up to the colon is compared; the reason that follows it is not pinned by this
    // test.
    std::string prefix =
        msg("Unable to load DH parameters from %s: ", dir.path("dh-params.pem"));
    EXPECT_EQ(e.text().substr(0, prefix.size()), prefix) << e.text();
}

// A client looks up its username in keys.psk, with "yova" as the name when none is given. The
// steps go from a missing default name, to an explicit name, to a default name that is present,
// and end with a server, which may not have a username.
TEST(TLSCreds, psk_identities)
{
    REQUIRE_TLS_TOOLS();
    TempDir dir;
    ASSERT_TRUE(tls_make_psk(dir.root(), {"yovax", "alice"}));
    std::string pskfile = dir.path("keys.psk");
    ErrorCatch e;

    /* "yovax" starts with the default identity but is another name. */
    EXPECT_EQ(
        yom_test_create(TYPE_YCRYPTO_TLS_CREDS_PSK, nullptr, {{"dir", dir.root()}}, &e.err),
        nullptr);
    // This format takes the identity and the file path, so msg() cannot fill it.
    g_autofree char *not_found =
        g_strdup_printf(YCRYPTO_TLS_MSG_PSK_NO_USER, "yova", pskfile.c_str());
    EXPECT_EQ(e.text(), not_found);
    e.clear();

    ObjectRef alice = yom_test_create(TYPE_YCRYPTO_TLS_CREDS_PSK, nullptr,
                                      {{"dir", dir.root()}, {"username", "alice"}}, &e.err);
    EXPECT_NE(alice, nullptr) << e.text();

    // Once the default name has a key, the same call that failed at the start of the test succeeds
    // without a username.
    ASSERT_TRUE(tls_make_psk(dir.root(), {"yova"}));
    ObjectRef dflt =
        yom_test_create(TYPE_YCRYPTO_TLS_CREDS_PSK, nullptr, {{"dir", dir.root()}}, &e.err);
    ASSERT_NE(dflt, nullptr) << e.text();
    EXPECT_EQ(creds_of(dflt)->handle->type, GNUTLS_CRD_PSK);

    // "yova" was given a key above, so the refusal comes from combining a username with the server
    // endpoint, not from an unknown name.
    EXPECT_EQ(yom_test_create(
                  TYPE_YCRYPTO_TLS_CREDS_PSK, nullptr,
                  {{"dir", dir.root()}, {"endpoint", "server"}, {"username", "yova"}}, &e.err),
              nullptr);
    EXPECT_EQ(e.text(), YCRYPTO_TLS_MSG_PSK_SERVER_USERNAME);
}

// GoogleTest builds a new fixture for each test, so every X.509 test starts with its own directory
// holding a CA and adds the leaf files it needs.
class X509Files : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the bodies can rely on the CA
    // being there.
    void SetUp() override
    {
        REQUIRE_TLS_TOOLS();
        ASSERT_TRUE(tls_make_ca(dir_.root()));
    }

    // Creates X.509 credentials from the fixture's directory. The property list is taken by value,
    // so adding to it leaves the caller's list alone. On failure the result is null and errp
    // carries the reason.
    ObjectRef create(const char *endpoint, Error **errp, YomProps extra = {})
    {
        extra.push_back({"dir", dir_.root()});
        extra.push_back({"endpoint", endpoint});
        return yom_test_create(TYPE_YCRYPTO_TLS_CREDS_X509, nullptr, extra, errp);
    }

    // Shared by all create() calls of one test, so files written between two calls are there for
    // the second one.
    TempDir dir_;
};

// One directory serves both endpoints. The client is created twice, before and after a client
// certificate exists, to show that the certificate is optional and that it is picked up when
// present.
TEST_F(X509Files, server_and_client_load)
{
    ASSERT_TRUE(tls_make_leaf(dir_.root(), TLS_SERVER));
    ASSERT_TRUE(tls_make_crl(dir_.root()));
    ErrorCatch e;
    ObjectRef server = create("server", &e.err);
    ASSERT_NE(server, nullptr) << e.text();
    EXPECT_EQ(creds_of(server)->handle->type, GNUTLS_CRD_CERTIFICATE);
    EXPECT_NE(creds_of(server)->handle->dh_params, nullptr);

    /* No client certificate: the client presents none, and that is fine. */
    ObjectRef client = create("client", &e.err);
    ASSERT_NE(client, nullptr) << e.text();
    gnutls_x509_crt_t *crts = NULL;
    unsigned int ncrts = 0;
    // A negative GnuTLS code for index 0 means the credentials hold no certificate. The server
    // certificate in the same directory must not have been loaded for the client.
    EXPECT_LT(
        gnutls_certificate_get_x509_crt(
            (gnutls_certificate_credentials_t)creds_of(client)->handle->cred, 0, &crts, &ncrts),
        0);

    ASSERT_TRUE(tls_make_leaf(dir_.root(), TLS_CLIENT));
    ObjectRef client2 = create("client", &e.err);
    ASSERT_NE(client2, nullptr) << e.text();
    ASSERT_EQ(gnutls_certificate_get_x509_crt(
                  (gnutls_certificate_credentials_t)creds_of(client2)->handle->cred, 0, &crts,
                  &ncrts),
              0);
    EXPECT_EQ(ncrts, 1u);
    // GnuTLS hands out copies here: each certificate has to be released before the array that
    // holds them is freed with gnutls_free.
    for (unsigned int i = 0; i < ncrts; i++) {
        gnutls_x509_crt_deinit(crts[i]);
    }
    gnutls_free(crts);
}

TEST_F(X509Files, encrypted_key_needs_its_password_secret)
{
    ASSERT_TRUE(tls_make_leaf(dir_.root(), TLS_SERVER, "s3cret-pw"));
    ErrorCatch e;
    // The object id "tlskeypw" is what passwordid refers to below, so the secret has to exist
    // before the credentials are created.
    ObjectRef secret = yom_test_create("secret", "tlskeypw", {{"data", "s3cret-pw"}}, &e.err);
    ASSERT_NE(secret, nullptr) << e.text();

    ObjectRef ok = create("server", &e.err, {{"passwordid", "tlskeypw"}});
    EXPECT_NE(ok, nullptr) << e.text();

    // Same files, but no passwordid: the encrypted key cannot be opened and creation must fail.
    // The message is checked up to the reason, and must name both the certificate and the key.
    EXPECT_EQ(create("server", &e.err), nullptr);
    g_autofree char *prefix = g_strdup_printf(
        "Cannot load certificate '%s' & key '%s': ", dir_.path("server-cert.pem").c_str(),
        dir_.path("server-key.pem").c_str());
    EXPECT_EQ(e.text().substr(0, strlen(prefix)), prefix) << e.text();
    // The secret was created under an id, unlike the credentials objects in these tests, so it is
    // removed by that id.
    EXPECT_TRUE(user_creatable_del("tlskeypw", &error_abort));
}

// Follows one handle through a failed and a successful reload. The count is 2 once the test takes
// its reference beside the object's own; the failed reload leaves the handle in place; the
// successful one drops the object's reference, leaving 1; the final unref brings it to 0.
TEST_F(X509Files, reload_keeps_old_on_failure_and_old_alive_for_its_users)
{
    ASSERT_TRUE(tls_make_leaf(dir_.root(), TLS_SERVER));
    ErrorCatch e;
    ObjectRef obj = create("server", &e.err);
    ASSERT_NE(obj, nullptr) << e.text();
    YCryptoTLSCreds *creds = creds_of(obj);
    YCryptoTLSCredsClass *cls = YCRYPTO_TLS_CREDS_GET_CLASS(creds);
    // Reload is called straight through the class pointer, so a null one has to stop the test
    // here.
    ASSERT_NE(cls->reload, nullptr);

    /* A session's reference on the credentials in force. */
    YCryptoTLSCredsHandle *in_use = ycrypto_tls_creds_get_handle(creds);
    ASSERT_EQ(in_use, creds->handle);

    std::string ca = dir_.path("ca-cert.pem");
    std::string moved = dir_.path("ca-cert.moved");
    // Moving the CA certificate away makes the reload fail on a missing file, and the error must
    // mention its path.
    ASSERT_EQ(rename(ca.c_str(), moved.c_str()), 0);
    EXPECT_FALSE(cls->reload(creds, &e.err));
    EXPECT_NE(e.text().find(ca), std::string::npos) << e.text();
    e.clear();
    EXPECT_EQ(creds->handle, in_use);

    // Putting the file back makes the directory loadable again, so this reload must install new
    // credentials.
    ASSERT_EQ(rename(moved.c_str(), ca.c_str()), 0);
    EXPECT_TRUE(cls->reload(creds, &e.err)) << e.text();
    // The test still holds the old handle, so its memory cannot have been reused for the new one;
    // a different address therefore proves that the handle was replaced.
    EXPECT_NE(creds->handle, in_use);
    ASSERT_NE(creds->handle, nullptr);

    /* The replaced credentials still work for the session that holds them. */
    gnutls_x509_crt_t *crts = NULL;
    unsigned int ncrts = 0;
    // Reads the certificate out of the replaced handle, which has to happen before the unref at
    // the end of the test.
    ASSERT_EQ(gnutls_certificate_get_x509_crt((gnutls_certificate_credentials_t)in_use->cred, 0,
                                              &crts, &ncrts),
              0);
    EXPECT_EQ(ncrts, 1u);
    for (unsigned int i = 0; i < ncrts; i++) {
        gnutls_x509_crt_deinit(crts[i]);
    }
    gnutls_free(crts);
    // What remains is the test's own reference, which shows that the object gave up its reference
    // when it switched handles.
    EXPECT_EQ(in_use->refcnt, 1);
    ycrypto_tls_creds_handle_unref(in_use); /* the last reference: freed here */
}

// One row of the table: the certificates to make, the side that loads them and the expected
// outcome. When format is null, creation must succeed and file is null as well.
struct ShapeCase {
    const char *what;
    const char *endpoint;
    const char *shapes; /* the shape maker's JSON without "dir" */
    const char *format; /* null: completes */
    const char *file;   /* the file the message names */
    // On unless a row ends with false, so the rows that leave it out run with the check.
    bool sanity = true;
};

// Each row makes its certificates in a directory of its own, creates credentials there, and
// expects either success or one exact message. The fixture's directory and CA are not used for the
// rows.
TEST_F(X509Files, sanity_check_table)
{
    // The reason text expected at the end of the message when the leaf does not chain to the CA in
    // the directory.
    static const char *const no_issuer = "The certificate hasn't got a known issuer";
    // Start and end are offsets from now: -10 to -1 lies wholly in the past, so the certificate
    // has expired, and 1 to 10 wholly in the future, so it is not yet active. Missing usages or
    // purposes are an error when the extension is critical; the rows with ku_crit or kp_crit set
    // to false load. The last two rows repeat bad shapes with the check off and must load.
    const ShapeCase cases[] = {
        {"good server", "server",
         R"("leaf": {"role": "server", "bc": false, "ku": ["ds", "ke"], "kp": ["server"]})",
         nullptr, nullptr},
        {"good client", "client",
         R"("leaf": {"role": "client", "bc": false, "ku": ["ds", "ke"], "kp": ["client"]})",
         nullptr, nullptr},
        {"server expired", "server", R"("leaf": {"role": "server", "start": -10, "end": -1})",
         YCRYPTO_TLS_MSG_SERVER_EXPIRED, "server-cert.pem"},
        {"server not yet active", "server",
         R"("leaf": {"role": "server", "start": 1, "end": 10})",
         YCRYPTO_TLS_MSG_SERVER_INACTIVE, "server-cert.pem"},
        {"client expired", "client", R"("leaf": {"role": "client", "start": -10, "end": -1})",
         YCRYPTO_TLS_MSG_CLIENT_EXPIRED, "client-cert.pem"},
        {"client not yet active", "client",
         R"("leaf": {"role": "client", "start": 1, "end": 10})",
         YCRYPTO_TLS_MSG_CLIENT_INACTIVE, "client-cert.pem"},
        {"CA expired", "server",
         R"("ca": {"bc": true, "start": -10, "end": -1}, "leaf": {"role": "server"})",
         YCRYPTO_TLS_MSG_CA_EXPIRED, "ca-cert.pem"},
        {"CA not yet active", "server",
         R"("ca": {"bc": true, "start": 1, "end": 10}, "leaf": {"role": "server"})",
         YCRYPTO_TLS_MSG_CA_INACTIVE, "ca-cert.pem"},
        {"CA without basic constraints", "server",
         R"("ca": {"ku": ["cs"]}, "leaf": {"role": "server"})", YCRYPTO_TLS_MSG_BC_MISSING,
         "ca-cert.pem"},
        {"CA whose constraints deny a CA", "server",
         R"("ca": {"bc": false}, "leaf": {"role": "server"})", YCRYPTO_TLS_MSG_BC_NOT_CA,
         "ca-cert.pem"},
        {"server that is a CA", "server", R"("leaf": {"role": "server", "bc": true})",
         YCRYPTO_TLS_MSG_BC_CA_FOR_SERVER, "server-cert.pem"},
        {"client that is a CA", "client", R"("leaf": {"role": "client", "bc": true})",
         YCRYPTO_TLS_MSG_BC_CA_FOR_CLIENT, "client-cert.pem"},
        {"critical usage without signature", "server",
         R"("leaf": {"role": "server", "ku": ["ke"]})", YCRYPTO_TLS_MSG_KU_DIGITAL_SIGNATURE,
         "server-cert.pem"},
        {"critical usage without encipherment", "client",
         R"("leaf": {"role": "client", "ku": ["ds"]})", YCRYPTO_TLS_MSG_KU_KEY_ENCIPHERMENT,
         "client-cert.pem"},
        {"non-critical usage without either", "server",
         R"("leaf": {"role": "server", "ku": ["cs"], "ku_crit": false})", nullptr, nullptr},
        {"CA critical usage without signing", "server",
         R"("ca": {"bc": true, "ku": ["ds"]}, "leaf": {"role": "server"})",
         YCRYPTO_TLS_MSG_KU_CERT_SIGN, "ca-cert.pem"},
        {"critical purposes without server", "server",
         R"("leaf": {"role": "server", "kp": ["client"]})", YCRYPTO_TLS_MSG_KP_SERVER,
         "server-cert.pem"},
        {"critical purposes without client", "client",
         R"("leaf": {"role": "client", "kp": ["server"]})", YCRYPTO_TLS_MSG_KP_CLIENT,
         "client-cert.pem"},
        {"non-critical purposes without server", "server",
         R"("leaf": {"role": "server", "kp": ["client"], "kp_crit": false})", nullptr, nullptr},
        {"leaf without usage or purposes", "server", R"("leaf": {"role": "server"})", nullptr,
         nullptr},
        /* Order: times before constraints, the leaf before the CA. */
        {"expired server that is a CA", "server",
         R"("leaf": {"role": "server", "bc": true, "start": -10, "end": -1})",
         YCRYPTO_TLS_MSG_SERVER_EXPIRED, "server-cert.pem"},
        {"bad server under a bad CA", "server",
         R"("ca": {"ku": ["cs"]}, "leaf": {"role": "server", "bc": true})",
         YCRYPTO_TLS_MSG_BC_CA_FOR_SERVER, "server-cert.pem"},
        {"bad CA, leaf from another CA", "server",
         R"("ca": {"bc": false}, "leaf": {"role": "server", "other_ca": true})",
         YCRYPTO_TLS_MSG_BC_NOT_CA, "ca-cert.pem"},
        {"server from another CA", "server", R"("leaf": {"role": "server", "other_ca": true})",
         YCRYPTO_TLS_MSG_OWN_CERT_INVALID, "server-cert.pem"},
        {"expired server unchecked", "server",
         R"("leaf": {"role": "server", "start": -10, "end": -1})", nullptr, nullptr, false},
        {"CA without constraints unchecked", "server",
         R"("ca": {}, "leaf": {"role": "server", "bc": true, "kp": ["client"]})", nullptr,
         nullptr, false},
    };
    for (const ShapeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each row, so a certificate left by an earlier row cannot affect the result.
        TempDir dir;
        // Joins the directory and the row's shapes into one JSON object. For a directory /tmp/x
        // and a plain server leaf this gives {"dir": "/tmp/x", "leaf": {"role": "server"}}.
        ASSERT_TRUE(tls_make_shapes(std::string(R"({"dir": ")") + dir.root() + "\", " +
                                    c.shapes + "}"));
        ErrorCatch e;
        ObjectRef obj = yom_test_create(TYPE_YCRYPTO_TLS_CREDS_X509, nullptr,
                                        {{"dir", dir.root()},
                                         {"endpoint", c.endpoint},
                                         {"sanity-check", c.sanity ? "on" : "off"}},
                                        &e.err);
        if (!c.format) {
            EXPECT_NE(obj, nullptr) << e.text();
            // Rows that succeed stop here, since they have no file name from which to build a
            // message.
            continue;
        }
        EXPECT_EQ(obj, nullptr);
        std::string want;
        if (c.format == YCRYPTO_TLS_MSG_OWN_CERT_INVALID) {
            // Takes three strings, the leaf's path, the CA's path and the reason, where the other
            // messages in the table take one path.
            g_autofree char *s = g_strdup_printf(c.format, dir.path(c.file).c_str(),
                                                 dir.path("ca-cert.pem").c_str(), no_issuer);
            want = s;
        } else {
            want = msg(c.format, dir.path(c.file));
        }
        // The whole text is compared, so a row that breaks two rules also shows which check ran
        // first: the expired server that is also a CA must report the expiry.
        EXPECT_EQ(e.text(), want);
    }
}

} // namespace

} // namespace tlscreds_test
