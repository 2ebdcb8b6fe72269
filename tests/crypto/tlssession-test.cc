/*
 * TLS sessions driven by hand over a non-blocking Unix socket pair: the
 * three credential kinds handshake and carry records both ways; the peer
 * check's table of outcomes with its exact messages, the chain failures
 * by reason and the certificates' dates read on the host clock;
 * credentials of a kind the session does not know; the key size before
 * and after the handshake; transport callbacks that would block or fail;
 * a peer gone without a close notification; bye before a handshake; the
 * default priorities with and without a system priority file; a session
 * that outlives a reload of its credentials; and the lines the trace
 * points print for creation and for each outcome of the peer check.
 */
#include "crypto/tlssession.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "authz/base.h"
#include "crypto/tlssession-internal.h"
#include "crypto/tlssession-messages.h"
#include "tests/support/host-os.h"
#include "tests/support/socket-pair.h"
#include "tests/support/string-printf.h"
#include "tests/support/tls-creds.h"
#include "tests/support/trace-capture.h"
#include "tests/support/yom.h"
#include "util/module.h"

namespace tlssession_test {

namespace {

/* Credentials of a kind the session does not know. */
#define TYPE_TEST_TLS_CREDS_OTHER "test-tls-creds-other"

// The type adds no state of its own, so it reuses the parent's instance size. An object of it
// passes the YCRYPTO_TLS_CREDS cast, yet its type name is none of the three kinds that the other
// tests use.
void register_other_creds_type(void)
{
    static const TypeInfo info = {
        .name = TYPE_TEST_TLS_CREDS_OTHER,
        .parent = TYPE_YCRYPTO_TLS_CREDS,
        .instance_size = sizeof(YCryptoTLSCreds),
    };
    type_register_static(&info);
}

module_init(register_other_creds_type, MODULE_INIT_OBJECT_TYPE)

    std::string msg(const char *format, const std::string &arg)
{
    // The return copies the text into a std::string before g_autofree releases the buffer. The
    // format must take exactly one string argument.
    g_autofree char *s = g_strdup_printf(format, arg.c_str());
    return s;
}

// Ties a session to the scope of its unique_ptr, so a test that leaves early through a failed
// ASSERT still frees it.
struct SessionFree {
    void operator()(YCryptoTLSSession *s) const { ycrypto_tls_session_free(s); }
};
using Session = std::unique_ptr<YCryptoTLSSession, SessionFree>;

// The opaque pointer is the address of an int that holds the descriptor, so that int has to live
// as long as the session may call back. The result is a byte count, YCRYPTO_TLS_WOULD_BLOCK with
// errp untouched, or -1 with errp set.
ssize_t fd_push(const char *buf, size_t len, void *opaque, Error **errp)
{
    // MSG_DONTWAIT makes this one call non-blocking whatever the socket's own flags are.
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would end the
    // whole test process.
    ssize_t n = send(*static_cast<int *>(opaque), buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
        return YCRYPTO_TLS_WOULD_BLOCK;
    }
    if (n < 0) {
        error_setg_errno(errp, errno, "push");
    }
    return n;
}

// The counterpart of fd_push. A recv result of 0, meaning the other end was closed, is passed on
// unchanged, and peer_gone_without_close_notification relies on that to show the session an end of
// file.
ssize_t fd_pull(char *buf, size_t len, void *opaque, Error **errp)
{
    ssize_t n = recv(*static_cast<int *>(opaque), buf, len, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) {
        return YCRYPTO_TLS_WOULD_BLOCK;
    }
    if (n < 0) {
        error_setg_errno(errp, errno, "pull");
    }
    return n;
}

/* Two sessions on the two ends of a socket pair. */
struct SessionPair {
    // Declared first and therefore destroyed last: the sessions are freed while the descriptors,
    // and the ints their callbacks point at, still exist.
    UnixSocketPair sockets;
    Session server;
    Session client;
    ErrorCatch server_err;
    ErrorCatch client_err;

    // The host name goes to the client, which checks the server's certificate against it, and the
    // authorization id goes to the server, which checks the client's identity. Pass null for
    // either to leave that input out.
    SessionPair(YCryptoTLSCreds *sc, YCryptoTLSCreds *cc, const char *hostname = "localhost",
                const char *authzid = nullptr)
        : server(ycrypto_tls_session_new(sc, nullptr, authzid,
                                         YCRYPTO_TLS_CREDS_ENDPOINT_SERVER, &error_abort)),
          client(ycrypto_tls_session_new(cc, hostname, nullptr,
                                         YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &error_abort))
    {
        // The callbacks keep the addresses of elements inside this object, so a pair has to stay
        // where it was built. The trace test therefore constructs its pair in place with emplace.
        ycrypto_tls_session_set_callbacks(server.get(), fd_push, fd_pull, &sockets.fd[0]);
        ycrypto_tls_session_set_callbacks(client.get(), fd_push, fd_pull, &sockets.fd[1]);
    }

    /* Steps both sides until both are done; false when either fails. */
    bool handshake()
    {
        // A positive value means that the side still waits for its transport, 0 that it is done
        // and a negative value that it failed. Starting both at 1 makes the first round step both
        // sides.
        int s = 1, c = 1;
        // One thread plays both peers, so the steps have to alternate: a side that waits for input
        // gets it from the other side's next step. The limit of 100 rounds turns a stalled
        // handshake into a false result instead of an endless loop, and a side that reached 0 is
        // not stepped again.
        for (int i = 0; i < 100 && (s > 0 || c > 0); i++) {
            if (s > 0) {
                s = ycrypto_tls_session_handshake(server.get(), &server_err.err);
            }
            if (c > 0) {
                c = ycrypto_tls_session_handshake(client.get(), &client_err.err);
            }
            if (s < 0 || c < 0) {
                return false;
            }
        }
        return s == 0 && c == 0;
    }

    /* The peer checks of both sides, as the owners run them after the handshake. */
    bool check()
    {
        // Both checks run before the results are combined. Joining the calls themselves with &&
        // would skip the client's check whenever the server's failed, and peer_check_table
        // compares the messages of both sides.
        bool s = ycrypto_tls_session_check_credentials(server.get(), &server_err.err) == 0;
        bool c = ycrypto_tls_session_check_credentials(client.get(), &client_err.err) == 0;
        return s && c;
    }
};

// Needs a pair whose handshake is complete. The buffer is larger than either message, so the
// counts of 4 and 5 show that a read returns what one record carried and does not wait to fill all
// 16 bytes.
void expect_records_both_ways(SessionPair &p)
{
    char buf[16];
    ASSERT_EQ(ycrypto_tls_session_write(p.client.get(), "ping", 4, &error_abort), 4);
    ASSERT_EQ(ycrypto_tls_session_read(p.server.get(), buf, sizeof(buf), false, &error_abort),
              4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(ycrypto_tls_session_write(p.server.get(), "pong!", 5, &error_abort), 5);
    ASSERT_EQ(ycrypto_tls_session_read(p.client.get(), buf, sizeof(buf), false, &error_abort),
              5);
    EXPECT_EQ(std::string(buf, 5), "pong!");
    // With "pong!" consumed nothing is left to read, and an idle connection has to show as
    // would-block. A result of 0 would mean that the peer had closed.
    EXPECT_EQ(ycrypto_tls_session_read(p.client.get(), buf, sizeof(buf), false, &error_abort),
              YCRYPTO_TLS_WOULD_BLOCK);
}

class TLSSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_TLS_TOOLS();
        dir_ = tls_session_files();
    }
    // The directory of key and certificate files that tests hand to tls_creds. Its ca-only
    // subdirectory serves the rows in which the client has no certificate to present.
    std::string dir_;
};

TEST_F(TLSSession, each_kind_handshakes_and_carries_records)
{
    struct Case {
        const char *type;
        YomProps client_props;
    } cases[] = {
        {TYPE_YCRYPTO_TLS_CREDS_ANON, {}},
        {TYPE_YCRYPTO_TLS_CREDS_PSK, {}},
        {TYPE_YCRYPTO_TLS_CREDS_X509, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // The credentials are declared before the pair, so these references are dropped after the
        // sessions are gone.
        ObjectRef sc = tls_creds(c.type, "server", dir_);
        ObjectRef cc = tls_creds(c.type, "client", dir_, c.client_props);
        SessionPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
        ASSERT_TRUE(p.handshake()) << p.server_err.text() << " / " << p.client_err.text();
        // The peer check has to succeed for the anonymous and PSK kinds too, although they bring
        // no certificate; the trace test shows it reported as "nop" for them.
        ASSERT_TRUE(p.check()) << p.server_err.text() << " / " << p.client_err.text();
        EXPECT_GT(ycrypto_tls_session_get_key_size(p.client.get(), &error_abort), 0);
        expect_records_both_ways(p);
    }
}

// The handshake succeeds in every row, because a bad peer is refused by the later check and not by
// the handshake. An owner that skipped check() would go on talking to a peer that these rows
// reject.
TEST_F(TLSSession, peer_check_table)
{
    // The table stores this string's c_str(), so the string has to outlive the loop.
    const std::string ca_only = dir_ + "/ca-only";
    struct Case {
        const char *name;
        const char *hostname;
        const char *client_dir; /* null: the full directory */
        bool server_verify;
        bool client_verify;
        const char *admit; /* the identity an authz-simple admits, or null */
        std::string server_msg;
        std::string client_msg;
        const char *peer_name; /* the server's peer name after a passed check */
    } cases[] = {
        {"wrong host", "otherhost", nullptr, true, true, nullptr, "",
         msg(YCRYPTO_TLS_SESSION_MSG_HOSTNAME, "otherhost"), TLS_CLIENT_DN},
        {"no host", nullptr, nullptr, true, true, nullptr, "",
         YCRYPTO_TLS_SESSION_MSG_NO_HOSTNAME, TLS_CLIENT_DN},
        {"no client certificate", "localhost", ca_only.c_str(), true, true, nullptr,
         msg(YCRYPTO_TLS_SESSION_MSG_VERIFY, "No certificate was found."), "", nullptr},
        {"authz denies", "localhost", nullptr, true, true, "CN=somebody else",
         msg(YCRYPTO_TLS_SESSION_MSG_AUTHZ_DENIED, TLS_CLIENT_DN), "", TLS_CLIENT_DN},
        {"authz admits", "localhost", nullptr, true, true, TLS_CLIENT_DN, "", "",
         TLS_CLIENT_DN},
        {"no verification", nullptr, ca_only.c_str(), false, false, nullptr, "", "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the pair, so the object behind the id still exists when check() needs
        // it. A null admit leaves the server without an authorization id.
        TLSAuthz authz(c.admit);
        ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", dir_,
                                 {{"verify-peer", c.server_verify ? "true" : "false"}});
        ObjectRef cc =
            tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", c.client_dir ? c.client_dir : dir_,
                      {{"verify-peer", c.client_verify ? "true" : "false"}});
        SessionPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()), c.hostname,
                      authz.id());
        ASSERT_TRUE(p.handshake()) << p.server_err.text() << " / " << p.client_err.text();
        // An empty message stands for a side that passes, and one failing side is enough to make
        // check() false. In "wrong host" the server's message is empty and the client's is not, so
        // ok is false while the server's text must still be TEST_NO_ERROR.
        bool ok = c.server_msg.empty() && c.client_msg.empty();
        EXPECT_EQ(p.check(), ok);
        EXPECT_EQ(p.server_err.text(), c.server_msg.empty() ? TEST_NO_ERROR : c.server_msg);
        EXPECT_EQ(p.client_err.text(), c.client_msg.empty() ? TEST_NO_ERROR : c.client_msg);
        g_autofree char *peer = ycrypto_tls_session_get_peer_name(p.server.get());
        // EXPECT_STREQ takes two nulls as equal, which covers the rows without a client
        // certificate. In "authz denies" the name is expected although the server's check fails,
        // because the certificate itself was accepted and the refusal concerns the identity.
        EXPECT_STREQ(peer, c.peer_name);
    }
}

// The authz object would admit exactly this client, so the refusal can come from nothing but the
// absent hook. An id that cannot be looked up has to deny access, not be ignored.
TEST_F(TLSSession, authz_id_without_the_authorization_hook_refuses)
{
    TLSAuthz authz(TLS_CLIENT_DN);
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir_);
    SessionPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()), "localhost",
                  authz.id());
    ASSERT_TRUE(p.handshake());
    // The hook is not tied to a session, so it stays cleared for a single call. EXPECT does not
    // leave the function, which means the line that puts the hook back is reached even when the
    // expectation fails.
    ycrypto_tls_session_set_authz_func(nullptr);
    EXPECT_EQ(ycrypto_tls_session_check_credentials(p.server.get(), &p.server_err.err), -1);
    ycrypto_tls_session_set_authz_func(yauthz_is_allowed_by_id);
    EXPECT_EQ(p.server_err.text(), msg(YCRYPTO_TLS_SESSION_MSG_NO_AUTHZ, TLSAuthz::ID));
}

TEST_F(TLSSession, creation_errors)
{
    ObjectRef server = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "server", dir_);
    ErrorCatch e;
    // Server credentials are offered for a client session, so the two endpoints disagree.
    EXPECT_EQ(ycrypto_tls_session_new(YCRYPTO_TLS_CREDS(server.get()), nullptr, nullptr,
                                      YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &e.err),
              nullptr);
    EXPECT_EQ(e.text(), YCRYPTO_TLS_SESSION_MSG_ENDPOINT);

    /* A priority the user set is never replaced; the suffix shows in the message. */
    struct Case {
        const char *type;
        const char *format;
        // The full string expected in the message: the user's value plus what the session appends
        // for the kind. For anonymous credentials "BOGUS" becomes "BOGUS:+ANON-DH", while for x509
        // it stays "BOGUS".
        std::string priority;
    } cases[] = {
        {TYPE_YCRYPTO_TLS_CREDS_ANON, YCRYPTO_TLS_SESSION_MSG_PRIORITY, "BOGUS:+ANON-DH"},
        {TYPE_YCRYPTO_TLS_CREDS_PSK, YCRYPTO_TLS_SESSION_MSG_PRIORITY,
         "BOGUS:+ECDHE-PSK:+DHE-PSK:+PSK"},
        {TYPE_YCRYPTO_TLS_CREDS_X509, YCRYPTO_TLS_SESSION_MSG_PRIORITY_X509, "BOGUS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // The catch still holds the message of the previous call, so it is emptied before it is
        // used again.
        e.clear();
        ObjectRef creds = tls_creds(c.type, "client", dir_, {{"priority", "BOGUS"}});
        EXPECT_EQ(ycrypto_tls_session_new(YCRYPTO_TLS_CREDS(creds.get()), "localhost", nullptr,
                                          YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &e.err),
                  nullptr);
        g_autofree char *want = g_strdup_printf(c.format, c.priority.c_str(),
                                                gnutls_strerror(GNUTLS_E_INVALID_REQUEST));
        EXPECT_EQ(e.text(), want);
    }
    // Freeing null has to be harmless; getting past this call is the whole expectation.
    ycrypto_tls_session_free(nullptr);
}

/* Transport callbacks of a test: each answers from a script. */
struct Scripted {
    ssize_t push_result;
    ssize_t pull_result;
};

// A push_result of 0 means "accept everything": for a 200-byte buffer it returns 200. Other values
// are returned as they stand, and -1 also sets the error, as a real transport would.
ssize_t scripted_push(const char *, size_t len, void *opaque, Error **errp)
{
    auto *s = static_cast<Scripted *>(opaque);
    if (s->push_result == -1) {
        error_setg(errp, "the wire is cut");
    }
    return s->push_result == 0 ? (ssize_t)len : s->push_result;
}

// The buffer is never filled, which is sound because the scripts hold no positive pull_result:
// each one either would block or fails.
ssize_t scripted_pull(char *, size_t, void *opaque, Error **errp)
{
    auto *s = static_cast<Scripted *>(opaque);
    if (s->pull_result == -1) {
        error_setg(errp, "the wire is cut");
    }
    return s->pull_result;
}

// A client speaks first, so a push that blocks stops the handshake before it reads anything, and
// the step result is 1, waiting to write. When the push accepts the whole message, the handshake
// moves on to the pull, and blocking there gives 2, waiting to read.
TEST_F(TLSSession, transport_blocking_and_failure)
{
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    struct Case {
        const char *name;
        Scripted script;
        int want;
        bool io_message;
    } cases[] = {
        {"push blocks", {YCRYPTO_TLS_WOULD_BLOCK, YCRYPTO_TLS_WOULD_BLOCK}, 1, false},
        {"pull blocks", {0, YCRYPTO_TLS_WOULD_BLOCK}, 2, false},
        {"push fails", {-1, YCRYPTO_TLS_WOULD_BLOCK}, -1, true},
        {"pull fails", {0, -1}, -1, true},
    };
    // Copied by value because the callbacks take a non-const pointer to the script. The copy lives
    // for the whole iteration and is declared before the session, so it outlasts it.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        Session s(ycrypto_tls_session_new(YCRYPTO_TLS_CREDS(cc.get()), nullptr, nullptr,
                                          YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &error_abort));
        ycrypto_tls_session_set_callbacks(s.get(), scripted_push, scripted_pull, &c.script);
        ErrorCatch e;
        EXPECT_EQ(ycrypto_tls_session_handshake(s.get(), &e.err), c.want);
        if (c.io_message) {
            const std::string prefix = "TLS handshake failed: ";
            const std::string suffix = ": the wire is cut";
            // The library's own wording sits between prefix and suffix and is not pinned. The
            // prefix has 22 characters and the suffix 17, so more than 39 proves there is
            // something in between, and it also keeps the size subtraction below from wrapping
            // around.
            ASSERT_GT(e.text().size(), prefix.size() + suffix.size()) << e.text();
            EXPECT_EQ(e.text().substr(0, prefix.size()), prefix);
            EXPECT_EQ(e.text().substr(e.text().size() - suffix.size()), suffix);
        } else {
            EXPECT_EQ(e.text(), TEST_NO_ERROR);
        }
    }
    /* Without callbacks the library sees EIO; the message has no transport part. */
    Session bare(ycrypto_tls_session_new(YCRYPTO_TLS_CREDS(cc.get()), nullptr, nullptr,
                                         YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &error_abort));
    ErrorCatch e;
    EXPECT_EQ(ycrypto_tls_session_handshake(bare.get(), &e.err), -1);
    EXPECT_EQ(e.text(),
              msg(YCRYPTO_TLS_SESSION_MSG_HANDSHAKE, gnutls_strerror(GNUTLS_E_PUSH_ERROR)));
}

TEST_F(TLSSession, peer_gone_without_close_notification)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_PSK, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_PSK, "client", dir_);
    for (bool graceful : {false, true}) {
        SCOPED_TRACE(graceful);
        // Each pass closes one end for good, so it needs a pair of its own.
        SessionPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
        ASSERT_TRUE(p.handshake());
        // The descriptor is closed with no bye before it, so the server meets a bare end of file
        // without a TLS close alert.
        close(p.sockets.release(1));
        char buf[8];
        ErrorCatch e;
        ssize_t n =
            ycrypto_tls_session_read(p.server.get(), buf, sizeof(buf), graceful, &e.err);
        // The graceful flag decides what such an end means: 0, like an orderly close, or an error.
        // Without the flag a caller can tell a finished stream from one that was cut short.
        if (graceful) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(e.text(), TEST_NO_ERROR);
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(e.text(), msg(YCRYPTO_TLS_SESSION_MSG_READ,
                                    gnutls_strerror(GNUTLS_E_PREMATURE_TERMINATION)));
        }
    }
}

TEST_F(TLSSession, bye_before_handshake_sends_nothing_after_it_notifies)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    SessionPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
    EXPECT_EQ(ycrypto_tls_session_bye(p.client.get(), &error_abort), YCRYPTO_TLS_STEP_DONE);
    char byte;
    // The raw socket is read here instead of the server's session, so any byte at all would be
    // noticed. EAGAIN, as opposed to a result of 0, also shows that bye left the socket open.
    EXPECT_EQ(recv(p.sockets.fd[0], &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);

    // The same pair goes on to a full handshake, so the early bye must not have spoiled the
    // client's session.
    ASSERT_TRUE(p.handshake());
    EXPECT_EQ(ycrypto_tls_session_bye(p.client.get(), &error_abort), YCRYPTO_TLS_STEP_DONE);
    char buf[8];
    // The graceful flag is false here and the read still returns 0, because this time the close
    // notification arrived. Compare peer_gone_without_close_notification, where the same call
    // fails.
    EXPECT_EQ(ycrypto_tls_session_read(p.server.get(), buf, sizeof(buf), false, &error_abort),
              0);
}

TEST_F(TLSSession, default_priority_works_without_a_priority_file)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir_);
    SessionPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
    ASSERT_TRUE(p.handshake()) << p.server_err.text() << " / " << p.client_err.text();
    // Both sides use the default priority and meet at TLS 1.3, the version that the priority file
    // of the child test takes away.
    EXPECT_EQ(gnutls_protocol_get_version(p.client->handle), GNUTLS_TLS1_3);
}

/* Run by the next test in a child whose environment names a priority file. */
TEST_F(TLSSession, DISABLED_priority_file_child)
{
    // Stops a run by hand without the variable here, before the version check below could fail for
    // a misleading reason.
    ASSERT_NE(getenv("GNUTLS_SYSTEM_PRIORITY_FILE"), nullptr);
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir_);
    SessionPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
    ASSERT_TRUE(p.handshake()) << p.server_err.text() << " / " << p.client_err.text();
    EXPECT_EQ(gnutls_protocol_get_version(p.client->handle), GNUTLS_TLS1_2);
}

TEST_F(TLSSession, priority_file_keyword_is_honoured)
{
    TempDir tmp;
    std::string file = tmp.root() + "/priorities.conf";
    // Defines the keyword YOVA as the normal set without TLS 1.3. The child can agree on TLS 1.2
    // only if the session's default priority really consults this keyword.
    ASSERT_TRUE(tls_write(file, "[priorities]\nYOVA = NORMAL:-VERS-TLS1.3\n"));
    PeerOptions opts;
    opts.env = {"GNUTLS_SYSTEM_PRIORITY_FILE=" + file};
    // The child is this same test binary, found through the Linux link to the running executable.
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    ASSERT_NE(self, nullptr);
    PeerResult r = run_peer({self, "--gtest_also_run_disabled_tests",
                             "--gtest_filter=TLSSession.DISABLED_priority_file_child"},
                            opts);
    EXPECT_TRUE(r.ok()) << r;
    // The exit status is not enough: googletest also exits with 0 when its filter matches nothing,
    // for instance after the child test is renamed. The count proves that one test ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(TLSSession, session_outlives_a_reload_of_its_credentials)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir_);
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(sc.get());
    SessionPair p(creds, YCRYPTO_TLS_CREDS(cc.get()));
    // A plain pointer that holds no reference. Reading its refcnt after the reload is valid
    // because the session, created before the reload, took a reference to this handle.
    YCryptoTLSCredsHandle *before = creds->handle;
    ASSERT_TRUE(ycrypto_tls_creds_x509_reload(creds, &error_abort));
    ASSERT_NE(creds->handle, before);
    EXPECT_EQ(before->refcnt, 1); /* the session's reference alone keeps it */
    // The handshake starts after the reload, so keys and certificates are used from the old
    // handle. A session that borrowed the handle from its credentials would be working on freed
    // memory here.
    ASSERT_TRUE(p.handshake()) << p.server_err.text() << " / " << p.client_err.text();
    ASSERT_TRUE(p.check()) << p.server_err.text() << " / " << p.client_err.text();
    expect_records_both_ways(p);
}


TEST_F(TLSSession, trace_points_name_the_session_and_the_peer_check)
{
    struct Case {
        const char *name;
        const char *type;
        const char *hostname;
        bool verify;
        const char *admit; /* the identity an authz-simple admits, or null: no authz id */
        // The expected status words: "nop" for kinds without certificates, "skip" for x509 with
        // verify-peer off, and "pass" or "fail" for a check that was carried out. Each side
        // reports its own, so "x509 wrong host" has "pass" on the server and "fail" on the client.
        const char *server_status;
        const char *client_status;
    } cases[] = {
        {"anonymous", TYPE_YCRYPTO_TLS_CREDS_ANON, nullptr, true, nullptr, "nop", "nop"},
        {"PSK", TYPE_YCRYPTO_TLS_CREDS_PSK, "localhost", true, nullptr, "nop", "nop"},
        {"x509 verified", TYPE_YCRYPTO_TLS_CREDS_X509, "localhost", true, TLS_CLIENT_DN, "pass",
         "pass"},
        {"x509 wrong host", TYPE_YCRYPTO_TLS_CREDS_X509, "otherhost", true, nullptr, "pass",
         "fail"},
        {"x509 unverified", TYPE_YCRYPTO_TLS_CREDS_X509, nullptr, false, nullptr, "skip",
         "skip"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TLSAuthz authz(c.admit);
        YomProps props = {{"verify-peer", c.verify ? "true" : "false"}};
        bool x509 = std::string(c.type) == TYPE_YCRYPTO_TLS_CREDS_X509;
        // The verify-peer property is given to x509 credentials alone, so the verify column has no
        // effect in the anonymous and PSK rows.
        ObjectRef sc = tls_creds(c.type, "server", dir_, x509 ? props : YomProps{});
        ObjectRef cc = tls_creds(c.type, "client", dir_, x509 ? props : YomProps{});
        // An optional lets the pair be built inside the traced lambda, so that the creation lines
        // are captured, and still be alive afterwards, when the expected text needs the session
        // pointers.
        std::optional<SessionPair> p;
        std::string text = traced({"ycrypto_tls_session_*"}, [&] {
            p.emplace(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()), c.hostname,
                      authz.id());
            // A failed ASSERT leaves just the lambda. The check is then not run, its two lines are
            // missing and the comparison below fails as well.
            ASSERT_TRUE(p->handshake())
                << p->server_err.text() << " / " << p->client_err.text();
            // The result is not used because "x509 wrong host" is meant to fail; the status in the
            // trace is what gets compared.
            p->check();
        });
        // The order of lines is fixed by SessionPair: its server member is declared, and so
        // constructed, before the client, and check() also begins with the server.
        EXPECT_EQ(text,
                  string_printf("ycrypto_tls_session_new TLS session new session=%p creds=%p "
                                "hostname=<none> authzid=%s endpoint=%d\n"
                                "ycrypto_tls_session_new TLS session new session=%p creds=%p "
                                "hostname=%s authzid=<none> endpoint=%d\n"
                                "ycrypto_tls_session_check_creds TLS session check creds "
                                "session=%p status=%s\n"
                                "ycrypto_tls_session_check_creds TLS session check creds "
                                "session=%p status=%s\n",
                                (void *)p->server.get(), (void *)sc.get(),
                                c.admit ? TLSAuthz::ID : "<none>",
                                (int)YCRYPTO_TLS_CREDS_ENDPOINT_SERVER, (void *)p->client.get(),
                                (void *)cc.get(), c.hostname ? c.hostname : "<none>",
                                (int)YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, (void *)p->server.get(),
                                c.server_status, (void *)p->client.get(), c.client_status));
    }
}


TEST_F(TLSSession, credentials_of_another_kind_are_refused)
{
    ObjectRef other(object_new(TYPE_TEST_TLS_CREDS_OTHER));
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(other.get());
    // Set by hand to match the endpoint asked for, so that a mismatch like the one in
    // creation_errors cannot be the cause of the refusal.
    creds->endpoint = YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT;
    ErrorCatch e;
    EXPECT_EQ(ycrypto_tls_session_new(creds, nullptr, nullptr,
                                      YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &e.err),
              nullptr);
    EXPECT_EQ(e.text(), msg(YCRYPTO_TLS_SESSION_MSG_UNSUPPORTED, TYPE_TEST_TLS_CREDS_OTHER));

    /* The peer check refuses them too, should a session ever hold them. */
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    Session s(ycrypto_tls_session_new(YCRYPTO_TLS_CREDS(cc.get()), nullptr, nullptr,
                                      YCRYPTO_TLS_CREDS_ENDPOINT_CLIENT, &error_abort));
    // A session cannot be created with foreign credentials, so they are swapped into a valid one.
    // The original pointer must be back before the session is freed, or the free would deal with
    // an object the session never took; nothing between the two assignments leaves the test early.
    YCryptoTLSCreds *own = s->creds;
    s->creds = creds;
    e.clear();
    std::string text = traced({"ycrypto_tls_session_check_creds"}, [&] {
        EXPECT_EQ(ycrypto_tls_session_check_credentials(s.get(), &e.err), -1);
    });
    s->creds = own;
    EXPECT_EQ(e.text(), msg(YCRYPTO_TLS_SESSION_MSG_UNEXPECTED, TYPE_TEST_TLS_CREDS_OTHER));
    // The status is "error", not "fail": the check could not judge the peer at all, which differs
    // from judging and rejecting it.
    EXPECT_EQ(text, string_printf("ycrypto_tls_session_check_creds TLS session check creds "
                                  "session=%p status=error\n",
                                  (void *)s.get()));
}

TEST_F(TLSSession, key_size_needs_a_negotiated_cipher)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_PSK, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_PSK, "client", dir_);
    SessionPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
    ErrorCatch e;
    EXPECT_EQ(ycrypto_tls_session_get_key_size(p.client.get(), &e.err), -1);
    EXPECT_EQ(e.text(), YCRYPTO_TLS_SESSION_MSG_KEY_SIZE);
    ASSERT_TRUE(p.handshake()) << p.server_err.text() << " / " << p.client_err.text();
    int size = ycrypto_tls_session_get_key_size(p.client.get(), &error_abort);
    EXPECT_GT(size, 0);
    // Both ends use the one cipher they negotiated, so the sizes have to agree.
    EXPECT_EQ(size, ycrypto_tls_session_get_key_size(p.server.get(), &error_abort));
}


TEST_F(TLSSession, peer_chain_failures_name_their_reason)
{
    struct Case {
        const char *name;
        // A JSON object that is spliced into the request below. The start and end values are
        // relative to now: both are negative for the expired certificate and both positive for the
        // one not yet valid.
        const char *leaf;
        const char *want;
    } cases[] = {
        {"server from another CA", R"({"role": "server", "other_ca": true})",
         YCRYPTO_TLS_SESSION_MSG_NO_ISSUER},
        {"expired server", R"({"role": "server", "start": -10, "end": -1})",
         YCRYPTO_TLS_SESSION_MSG_NOT_TRUSTED},
        {"server not yet valid", R"({"role": "server", "start": 5, "end": 30})",
         YCRYPTO_TLS_SESSION_MSG_NOT_TRUSTED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir shapes;
        // Builds one JSON text, for example {"dir": "/tmp/x", "leaf": {"role": "server",
        // "other_ca": true}}. The directory goes in unescaped, so it must contain no quote or
        // backslash.
        ASSERT_TRUE(tls_make_shapes(std::string(R"({"dir": ")") + shapes.root() +
                                    R"(", "leaf": )" + c.leaf + "}"));
        /* The server would refuse to load such a certificate of its own. */
        ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", shapes.root(),
                                 {{"sanity-check", "off"}, {"verify-peer", "false"}});
        ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", shapes.root());
        SessionPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
        ASSERT_TRUE(p.handshake()) << p.server_err.text() << " / " << p.client_err.text();
        // Just the client's check is run, as the server's certificate is the one at fault. Bad
        // dates give the general "not trusted" message here, because verifying the chain already
        // refuses them on the real clock.
        EXPECT_EQ(ycrypto_tls_session_check_credentials(p.client.get(), &p.client_err.err), -1);
        EXPECT_EQ(p.client_err.text(), c.want);
    }
}

/* Set by a test: how far the host clock is moved from the real one. */
int64_t clock_shift_ns;

int64_t shifted_realtime_ns(void)
{
    // GLib gives microseconds and the hook returns nanoseconds, hence the factor of 1000.
    return g_get_real_time() * 1000 + clock_shift_ns;
}

/*
 * Once the chain verified, each certificate's own dates are compared with
 * the host clock (the fixture's certificates are valid for 30 days from
 * their making).
 */
TEST_F(TLSSession, peer_certificate_dates_are_read_on_the_host_clock)
{
    // One day in nanoseconds, 86,400,000,000,000. The LL suffix makes the multiplication 64-bit,
    // and even 365 days, about 3.15e16, fit easily.
    const int64_t day = 86400LL * 1000000000;
    struct Case {
        const char *name;
        int64_t shift;
        const char *want; /* null: the check passes */
    } cases[] = {
        {"now", 0, nullptr},
        {"a year on", 365 * day, YCRYPTO_TLS_SESSION_MSG_EXPIRED},
        {"a day back", -day, YCRYPTO_TLS_SESSION_MSG_NOT_ACTIVE},
    };
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SessionPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
        ASSERT_TRUE(p.handshake()) << p.server_err.text() << " / " << p.client_err.text();
        ScopedHostOs host;
        // The clock moves after the handshake, so the rows differ only in what check() reads.
        // Chain verification does not follow this clock and still passes, which is why the message
        // is the specific one about dates.
        clock_shift_ns = c.shift;
        yova_host_os.realtime_ns = shifted_realtime_ns;
        EXPECT_EQ(p.check(), c.want == nullptr);
        EXPECT_EQ(p.server_err.text(), c.want ? c.want : TEST_NO_ERROR);
        EXPECT_EQ(p.client_err.text(), c.want ? c.want : TEST_NO_ERROR);
    }
}

} // namespace

} // namespace tlssession_test
