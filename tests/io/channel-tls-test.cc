/*
 * TLS channels over a socket-channel pair, driven by a main context: the
 * three credential kinds handshake with one master watch per pending step
 * in the session's direction, then carry data both ways; the data path's
 * partial and blocked writes, a peer gone without a close notification,
 * watches that fire on decrypted input the socket no longer signals; bye
 * before and after the handshake; close during a handshake completing its
 * task; and a server whose credentials are reloaded after its creation.
 */
#include "io/channel-tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "authz/simple.h"
#include "crypto/tlssession-internal.h"
#include "crypto/tlssession-messages.h"
#include "io/channel-messages.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/channel-pair.h"
#include "tests/support/main-loop.h"
#include "tests/support/tls-creds.h"

namespace {

/* A handshake's outcome as its task reports it. */
struct Outcome {
    int calls = 0;
    std::string error;
};

void record_outcome(YIOTask *task, gpointer opaque)
{
    auto *o = static_cast<Outcome *>(opaque);
    Error *err = nullptr;
    o->calls++;
    if (yio_task_propagate_error(task, &err)) {
        o->error = error_get_pretty(err);
        error_free(err);
    }
}

struct TLSPair {
    ChannelPair sockets;
    YIOChannelTLS *server = nullptr;
    YIOChannelTLS *client = nullptr;
    Outcome server_done, client_done;

    TLSPair(YCryptoTLSCreds *sc, YCryptoTLSCreds *cc, const char *hostname = "localhost",
            const char *authzid = nullptr)
    {
        server = yio_channel_tls_new_server(sockets.a(), sc, authzid, &error_abort);
        client = yio_channel_tls_new_client(sockets.b(), cc, hostname, &error_abort);
    }
    ~TLSPair()
    {
        object_unref(server);
        object_unref(client);
    }
    YIOChannel *s() { return &server->parent; }
    YIOChannel *c() { return &client->parent; }

    /* The one master descriptor watch of a pending step, in the session's direction. */
    static void expect_one_watch(YIOChannelTLS *tioc, int fd, const GPollFD *fds, int n)
    {
        if (!tioc->handshake_tag) {
            return;
        }
        int seen = 0;
        for (int i = 0; i < n; i++) {
            if (fds[i].fd != fd) {
                continue;
            }
            seen++;
            bool sending = gnutls_record_get_direction(tioc->session->handle) == 1;
            EXPECT_EQ(fds[i].events & (G_IO_IN | G_IO_OUT), sending ? G_IO_OUT : G_IO_IN);
        }
        EXPECT_EQ(seen, 1);
    }

    /* Runs both handshakes on a context of their own, checking the watches at each turn. */
    bool handshake()
    {
        GMainContext *ctx = g_main_context_new();
        g_main_context_acquire(ctx);
        yio_channel_tls_handshake(server, record_outcome, &server_done, nullptr, ctx);
        yio_channel_tls_handshake(client, record_outcome, &client_done, nullptr, ctx);
        for (int turn = 0; turn < 1000 && (!server_done.calls || !client_done.calls); turn++) {
            gint prio;
            g_main_context_prepare(ctx, &prio);
            GPollFD fds[16];
            gint timeout;
            int n = g_main_context_query(ctx, prio, &timeout, fds, 16);
            expect_one_watch(server, sockets.socket_a()->fd, fds, n);
            expect_one_watch(client, sockets.socket_b()->fd, fds, n);
            g_poll(fds, n, 1000);
            g_main_context_check(ctx, prio, fds, n);
            g_main_context_dispatch(ctx);
        }
        g_main_context_release(ctx);
        g_main_context_unref(ctx);
        EXPECT_EQ(server_done.calls, 1);
        EXPECT_EQ(client_done.calls, 1);
        return server_done.calls == 1 && client_done.calls == 1 && server_done.error.empty() &&
               client_done.error.empty();
    }
};

void expect_data_both_ways(TLSPair &p)
{
    ASSERT_EQ(yio_channel_write(p.c(), "hello", 5, &error_abort), 5);
    char buf[8] = {};
    ASSERT_EQ(yio_channel_read_all(p.s(), buf, 5, &error_abort), 0);
    EXPECT_STREQ(buf, "hello");
    ASSERT_EQ(yio_channel_write_all(p.s(), "world", 5, &error_abort), 0);
    ASSERT_EQ(yio_channel_read_all(p.c(), buf, 5, &error_abort), 0);
    EXPECT_STREQ(buf, "world");
}

class TLSChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_loop_init();
        REQUIRE_TLS_TOOLS();
        dir_ = tls_session_files();
    }
    std::string dir_;
};

TEST_F(TLSChannel, each_kind_handshakes_on_the_main_loop_and_carries_data)
{
    for (const char *type : {TYPE_YCRYPTO_TLS_CREDS_ANON, TYPE_YCRYPTO_TLS_CREDS_PSK,
                             TYPE_YCRYPTO_TLS_CREDS_X509}) {
        SCOPED_TRACE(type);
        ObjectRef sc = tls_creds(type, "server", dir_);
        ObjectRef cc = tls_creds(type, "client", dir_);
        TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
        ASSERT_TRUE(p.handshake()) << p.server_done.error << " / " << p.client_done.error;
        expect_data_both_ways(p);
    }
}

TEST_F(TLSChannel, peer_check_failure_ends_in_the_task)
{
    ObjectRef authz = yom_test_create(TYPE_YAUTHZ_SIMPLE, "tls-authz",
                                      {{"identity", "CN=nobody"}}, &error_abort);
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir_);
    TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()), "otherhost",
              "tls-authz");
    EXPECT_FALSE(p.handshake());
    g_autofree char *deny =
        g_strdup_printf(YCRYPTO_TLS_SESSION_MSG_AUTHZ_DENIED, TLS_CLIENT_DN);
    g_autofree char *host = g_strdup_printf(YCRYPTO_TLS_SESSION_MSG_HOSTNAME, "otherhost");
    EXPECT_EQ(p.server_done.error, deny);
    EXPECT_EQ(p.client_done.error, host);
    EXPECT_TRUE(user_creatable_del("tls-authz", &error_abort));

    ErrorCatch e;
    EXPECT_EQ(yio_channel_tls_new_client(p.sockets.a(), YCRYPTO_TLS_CREDS(sc.get()),
                                         "localhost", &e.err),
              nullptr);
    EXPECT_EQ(e.text(), YCRYPTO_TLS_SESSION_MSG_ENDPOINT);
}

TEST_F(TLSChannel, partial_and_blocked_writes)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_PSK, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_PSK, "client", dir_);
    TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
    ASSERT_TRUE(p.handshake());

    /* A record carries at most 16 KiB: the second element goes in part. */
    std::vector<char> small(100, 's'), big(65536, 'b');
    struct iovec iov[2] = {{small.data(), small.size()}, {big.data(), big.size()}};
    ssize_t n = yio_channel_writev(p.c(), iov, 2, &error_abort);
    EXPECT_GT(n, (ssize_t)small.size());
    EXPECT_LT(n, (ssize_t)(small.size() + big.size()));

    /* With nobody reading, the socket fills and a write before any byte would block. */
    ErrorCatch e;
    ssize_t ret = 0;
    for (int i = 0; i < 10000 && ret >= 0; i++) {
        ret = yio_channel_write(p.c(), big.data(), 1024, &e.err);
    }
    EXPECT_EQ(ret, YIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(e.text(), TEST_NO_ERROR);
}

TEST_F(TLSChannel, peer_gone_without_close_notification)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    struct Case {
        const char *name;
        int flags;
        bool shut_read;
        ssize_t want;
    } cases[] = {
        {"plain read", 0, false, -1},
        {"tolerate EOF", YIO_READ_TOLERATE_EOF, false, 0},
        {"read direction shut", 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
        ASSERT_TRUE(p.handshake());
        ASSERT_EQ(yio_channel_close(p.sockets.b(), &error_abort), 0);
        if (c.shut_read) {
            ASSERT_EQ(yio_channel_shutdown(p.s(), YIO_CHANNEL_SHUTDOWN_READ, &error_abort), 0);
        }
        char buf[8];
        struct iovec iov = {buf, sizeof(buf)};
        ErrorCatch e;
        EXPECT_EQ(yio_channel_readv_full(p.s(), &iov, 1, nullptr, nullptr, c.flags, &e.err),
                  c.want);
        if (c.want < 0) {
            g_autofree char *want = g_strdup_printf(
                YCRYPTO_TLS_SESSION_MSG_READ, gnutls_strerror(GNUTLS_E_PREMATURE_TERMINATION));
            EXPECT_EQ(e.text(), want);
        } else {
            EXPECT_EQ(e.text(), TEST_NO_ERROR);
        }
    }
}

gboolean count_fire(YIOChannel *, GIOCondition, gpointer data)
{
    ++*static_cast<int *>(data);
    return G_SOURCE_REMOVE;
}

TEST_F(TLSChannel, watch_fires_on_decrypted_input_the_socket_does_not_signal)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
    ASSERT_TRUE(p.handshake());
    ASSERT_EQ(yio_channel_write_all(p.c(), "0123456789", 10, &error_abort), 0);
    char buf[4];
    bool got = false;
    ASSERT_TRUE(iterate_until([&] {
        got = got || yio_channel_read(p.s(), buf, 1, nullptr) == 1;
        return got;
    }));
    char peek;
    EXPECT_EQ(recv(p.sockets.socket_a()->fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT), -1);
    ASSERT_EQ(ycrypto_tls_session_check_pending(p.server->session), 9u);

    GMainContext *ctx = g_main_context_new();
    int fired = 0;
    guint id = yio_channel_add_watch_full(p.s(), G_IO_IN, count_fire, &fired, nullptr, ctx);
    EXPECT_NE(id, 0u);
    g_main_context_iteration(ctx, FALSE);
    EXPECT_EQ(fired, 1);
    g_main_context_unref(ctx);
}

TEST_F(TLSChannel, bye_before_handshake_is_silent_after_it_notifies)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    TLSPair p(YCRYPTO_TLS_CREDS(sc.get()), YCRYPTO_TLS_CREDS(cc.get()));
    ErrorCatch e;
    yio_channel_tls_bye(p.client, &e.err);
    EXPECT_EQ(e.text(), TEST_NO_ERROR);
    EXPECT_EQ(p.client->bye_tag, 0u);
    char peek;
    EXPECT_EQ(recv(p.sockets.socket_a()->fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT), -1);

    ASSERT_TRUE(p.handshake());
    yio_channel_tls_bye(p.client, &e.err);
    ASSERT_TRUE(iterate_until([&] { return p.client->bye_tag == 0; }));
    EXPECT_EQ(e.text(), TEST_NO_ERROR);
    char buf[4];
    ssize_t n = YIO_CHANNEL_ERR_BLOCK;
    ASSERT_TRUE(iterate_until([&] {
        n = yio_channel_read(p.s(), buf, sizeof(buf), &error_abort);
        return n != YIO_CHANNEL_ERR_BLOCK;
    }));
    EXPECT_EQ(n, 0);
}

TEST_F(TLSChannel, close_during_handshake_completes_the_task_once)
{
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "client", dir_);
    ChannelPair sockets;
    YIOChannelTLS *client = yio_channel_tls_new_client(sockets.b(), YCRYPTO_TLS_CREDS(cc.get()),
                                                       nullptr, &error_abort);
    Outcome done;
    yio_channel_tls_handshake(client, record_outcome, &done, nullptr, nullptr);
    ASSERT_NE(client->handshake_tag, 0u);
    guint tag = client->handshake_tag;
    EXPECT_EQ(done.calls, 0);

    EXPECT_EQ(yio_channel_close(&client->parent, &error_abort), 0);
    EXPECT_EQ(client->handshake_tag, 0u);
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, tag), nullptr);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.error, YIO_MSG_TLS_HANDSHAKE_CLOSED);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(done.calls, 1);
    /* The task's reference is gone: this is the last one (LSan checks the rest). */
    EXPECT_EQ(OBJECT(client)->ref, 1u);
    object_unref(client);
}

TEST_F(TLSChannel, server_created_before_a_reload_runs_after_it)
{
    ObjectRef sc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "server", dir_);
    ObjectRef cc = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir_);
    YCryptoTLSCreds *creds = YCRYPTO_TLS_CREDS(sc.get());
    TLSPair p(creds, YCRYPTO_TLS_CREDS(cc.get()));
    YCryptoTLSCredsHandle *before = creds->handle;
    ASSERT_TRUE(ycrypto_tls_creds_x509_reload(creds, &error_abort));
    ASSERT_NE(creds->handle, before);
    ASSERT_TRUE(p.handshake()) << p.server_done.error << " / " << p.client_done.error;
    expect_data_both_ways(p);
}

} // namespace
