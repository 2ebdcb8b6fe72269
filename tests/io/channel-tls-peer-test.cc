/*
 * The TLS channel against GnuTLS's own tools over TCP on 127.0.0.1: our
 * client against "gnutls-serv --echo" (X.509 with and without a client
 * certificate, PSK), whose abrupt end reads as an error or, when asked,
 * as end of file; and "gnutls-cli" against our server (X.509 with a client
 * certificate an authorization object admits or refuses, PSK, anonymous),
 * whose close notification reads as end of file.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "crypto/tlssession-messages.h"
#include "io/channel-socket.h"
#include "io/channel-tls.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/main-loop.h"
#include "tests/support/peer.h"
#include "tests/support/socket-address.h"
#include "tests/support/task-outcome.h"
#include "tests/support/tls-creds.h"
#include "io/yova-sockets.h"

namespace channel_tls_peer_test {

namespace {

constexpr char PSK_PRIORITY[] = "NORMAL:+ECDHE-PSK:+DHE-PSK:+PSK";

/* A TCP port nothing listens on just now. */
std::string free_tcp_port()
{
    int fd = socket_listen(inet_address("127.0.0.1", "0").get(), 1, &error_abort);
    std::string port = bound_port(fd);
    close(fd);
    return port;
}

/* The hex key of the identity "yova" in keys.psk. */
std::string psk_key(const std::string &dir)
{
    g_autofree char *text = nullptr;
    EXPECT_TRUE(g_file_get_contents((dir + "/keys.psk").c_str(), &text, nullptr, nullptr));
    std::string line = text ? text : "";
    size_t colon = line.find(':');
    size_t end = line.find('\n');
    return colon == std::string::npos ? "" : line.substr(colon + 1, end - colon - 1);
}

/* Runs the handshake on the default main context; the error text or "". */
std::string handshake(YIOChannelTLS *tioc)
{
    TaskOutcome o;
    yio_channel_tls_handshake(tioc, record_task_outcome, &o, nullptr, nullptr);
    EXPECT_TRUE(iterate_until([&] { return o.calls > 0; }));
    EXPECT_EQ(o.calls, 1);
    return o.error;
}

/* Reads once, waiting on the main loop (a watch on the channel) while it would block. */
ssize_t read_once(YIOChannel *ioc, char *buf, size_t len, int flags, Error **errp)
{
    ssize_t n = YIO_CHANNEL_ERR_BLOCK;
    struct iovec iov = {buf, len};
    guint watch = yio_channel_add_watch(
        ioc, G_IO_IN,
        [](YIOChannel *, GIOCondition, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
        nullptr, nullptr);
    EXPECT_TRUE(iterate_until([&] {
        if (n == YIO_CHANNEL_ERR_BLOCK) {
            n = yio_channel_readv_full(ioc, &iov, 1, nullptr, nullptr, flags, errp);
        }
        return n != YIO_CHANNEL_ERR_BLOCK;
    }));
    g_source_remove(watch);
    return n;
}

class TLSChannelPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_main_loop_init();
        REQUIRE_TLS_TOOLS();
        REQUIRE_PEER("gnutls-serv");
        REQUIRE_PEER("gnutls-cli");
        dir_ = tls_session_files();
    }
    std::string path(const char *name) { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(TLSChannelPeer, our_client_against_gnutls_serv)
{
    struct Case {
        const char *name;
        const char *type;
        bool client_cert;
        int flags; /* of the read after the tool was killed */
        ssize_t want;
    } cases[] = {
        {"x509 with client certificate", TYPE_YCRYPTO_TLS_CREDS_X509, true, 0, -1},
        {"x509 without client certificate", TYPE_YCRYPTO_TLS_CREDS_X509, false,
         YIO_READ_TOLERATE_EOF, 0},
        {"psk", TYPE_YCRYPTO_TLS_CREDS_PSK, false, YIO_READ_TOLERATE_EOF, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string port = free_tcp_port();
        std::vector<std::string> argv = {"gnutls-serv", "--echo", "-p", port};
        if (std::string(c.type) == TYPE_YCRYPTO_TLS_CREDS_PSK) {
            argv.insert(argv.end(),
                        {"--pskpasswd", path("keys.psk"), "--priority", PSK_PRIORITY});
        } else {
            argv.insert(argv.end(),
                        {"--x509cafile", path("ca-cert.pem"), "--x509certfile",
                         path("server-cert.pem"), "--x509keyfile", path("server-key.pem")});
            if (c.client_cert) {
                argv.push_back("--require-client-cert");
            }
        }
        BackgroundPeer serv(argv);
        ASSERT_TRUE(serv.wait_for_output("done")) << serv.output();

        ObjectRef cc =
            tls_creds(c.type, "client",
                      c.client_cert || std::string(c.type) != TYPE_YCRYPTO_TLS_CREDS_X509
                          ? dir_
                          : dir_ + "/ca-only");
        /* The tool says "done" once its IPv4 socket listens. */
        int fd = socket_connect(inet_address("127.0.0.1", port).get(), &error_abort);
        YIOChannelSocket *sioc = yio_channel_socket_new_fd(fd, &error_abort);
        yio_channel_set_blocking(&sioc->parent, false, &error_abort);
        YIOChannelTLS *tioc = yio_channel_tls_new_client(
            &sioc->parent, YCRYPTO_TLS_CREDS(cc.get()), "localhost", &error_abort);
        object_unref(sioc);
        EXPECT_EQ(handshake(tioc), "");
        YIOChannel *ioc = &tioc->parent;
        ASSERT_EQ(yio_channel_write_all(ioc, "ping\n", 5, &error_abort), 0);
        char buf[8] = {};
        ASSERT_EQ(yio_channel_read_all(ioc, buf, 5, &error_abort), 0);
        EXPECT_STREQ(buf, "ping\n");

        serv.stop(SIGKILL);
        ErrorCatch e;
        EXPECT_EQ(read_once(ioc, buf, sizeof(buf), c.flags, &e.err), c.want) << e.text();
        object_unref(tioc);
    }
}

TEST_F(TLSChannelPeer, gnutls_cli_against_our_server)
{
    const std::vector<std::string> x509_cli = {
        "--x509cafile",   path("ca-cert.pem"),     "--verify-hostname", "localhost",
        "--x509certfile", path("client-cert.pem"), "--x509keyfile",     path("client-key.pem")};
    g_autofree char *denied =
        g_strdup_printf(YCRYPTO_TLS_SESSION_MSG_AUTHZ_DENIED, TLS_CLIENT_DN);
    struct Case {
        const char *name;
        const char *type;
        const char *admit; /* identity an authz-simple admits, for X.509 */
        std::vector<std::string> cli;
        std::string error;
    } cases[] = {
        {"x509 admitted", TYPE_YCRYPTO_TLS_CREDS_X509, TLS_CLIENT_DN, x509_cli, ""},
        {"x509 refused", TYPE_YCRYPTO_TLS_CREDS_X509, "CN=nobody", x509_cli, denied},
        {"psk",
         TYPE_YCRYPTO_TLS_CREDS_PSK,
         nullptr,
         {"--pskusername", "yova", "--pskkey", psk_key(dir_), "--priority", PSK_PRIORITY},
         ""},
        {"anon",
         TYPE_YCRYPTO_TLS_CREDS_ANON,
         nullptr,
         {"--priority", "NORMAL:-KX-ALL:+ANON-DH:-VERS-TLS1.3"},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TLSAuthz authz(c.admit);
        ObjectRef sc = tls_creds(c.type, "server", dir_);
        int listener = socket_listen(inet_address("127.0.0.1", "0").get(), 1, &error_abort);
        std::vector<std::string> argv = {"gnutls-cli", "-p", bound_port(listener)};
        argv.insert(argv.end(), c.cli.begin(), c.cli.end());
        argv.push_back("127.0.0.1");
        BackgroundPeer cli(argv, "ping\n");

        int fd = accept_within(listener);
        close(listener);
        ASSERT_GE(fd, 0);
        YIOChannelSocket *sioc = yio_channel_socket_new_fd(fd, &error_abort);
        yio_channel_set_blocking(&sioc->parent, false, &error_abort);
        YIOChannelTLS *tioc = yio_channel_tls_new_server(
            &sioc->parent, YCRYPTO_TLS_CREDS(sc.get()), authz.id(), &error_abort);
        object_unref(sioc);
        EXPECT_EQ(handshake(tioc), c.error);
        if (c.error.empty()) {
            char buf[8] = {};
            YIOChannel *ioc = &tioc->parent;
            ASSERT_EQ(yio_channel_read_all(ioc, buf, 5, &error_abort), 0);
            EXPECT_STREQ(buf, "ping\n");
            /* The tool's close notification at the end of its input: end of file. */
            EXPECT_EQ(read_once(ioc, buf, sizeof(buf), 0, &error_abort), 0);
        }
        yio_channel_close(&tioc->parent, nullptr);
        object_unref(tioc);
    }
}

} // namespace

} // namespace channel_tls_peer_test
