/*
 * TLS channels across threads: over blocking sockets a handshake step never
 * waits for a watch, so the first step runs the whole exchange and the task
 * completes before the handshake call returns; the server side runs in a
 * thread of its own, and both sides then carry data over the blocking
 * sockets. Anonymous and PSK credentials, whose files need no tools.
 */
#include "io/channel-tls.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/support/bounded-wait.h"
#include "tests/support/channel-pair.h"
#include "tests/support/task-outcome.h"
#include "tests/support/temp-dir.h"
#include "tests/support/tls-creds.h"

namespace channel_tls_mt_test {

namespace {

TEST(TLSChannelThreads, blocking_handshakes_complete_before_the_call_returns)
{
    /*
     * Written here rather than by the certificate tools: a thread-sanitized
     * program cannot start processes once it has threads.
     */
    TempDir tmp;
    const std::string dir = tmp.root();
    ASSERT_TRUE(tls_write(dir + "/keys.psk", "yova:000102030405060708090a0b0c0d0e0f\n"));
    for (const char *type : {TYPE_YCRYPTO_TLS_CREDS_ANON, TYPE_YCRYPTO_TLS_CREDS_PSK}) {
        SCOPED_TRACE(type);
        ObjectRef sc = tls_creds(type, "server", dir);
        ObjectRef cc = tls_creds(type, "client", dir);
        ChannelPair sockets;
        ASSERT_TRUE(yio_channel_set_blocking(sockets.a(), true, &error_abort));
        ASSERT_TRUE(yio_channel_set_blocking(sockets.b(), true, &error_abort));
        YIOChannelTLS *server = yio_channel_tls_new_server(
            sockets.a(), YCRYPTO_TLS_CREDS(sc.get()), nullptr, &error_abort);
        YIOChannelTLS *client = yio_channel_tls_new_client(
            sockets.b(), YCRYPTO_TLS_CREDS(cc.get()), "localhost", &error_abort);

        Watchdog dog("a blocking handshake");
        TaskOutcome server_done, client_done;
        int server_calls_at_return = -1;
        char got[6] = {};
        std::thread server_side([&] {
            yio_channel_tls_handshake(server, record_task_outcome, &server_done, nullptr,
                                      nullptr);
            server_calls_at_return = server_done.calls;
            if (!server_done.error.empty()) {
                /* Lets a client still waiting for us see the end. */
                yio_channel_shutdown(sockets.a(), YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
            } else if (yio_channel_read_all(&server->parent, got, 5, nullptr) == 0) {
                yio_channel_write_all(&server->parent, "world", 5, nullptr);
            }
        });
        yio_channel_tls_handshake(client, record_task_outcome, &client_done, nullptr, nullptr);
        int client_calls_at_return = client_done.calls;
        char back[6] = {};
        ErrorCatch e;
        if (client_done.error.empty()) {
            EXPECT_EQ(yio_channel_write_all(&client->parent, "hello", 5, &e.err), 0);
            EXPECT_EQ(yio_channel_read_all(&client->parent, back, 5, &e.err), 0);
            EXPECT_EQ(e.text(), TEST_NO_ERROR);
        } else {
            yio_channel_shutdown(sockets.b(), YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
        }
        server_side.join();

        EXPECT_EQ(server_calls_at_return, 1);
        EXPECT_EQ(client_calls_at_return, 1);
        EXPECT_EQ(server_done.error, "");
        EXPECT_EQ(client_done.error, "");
        EXPECT_EQ(server->handshake_tag, 0u);
        EXPECT_EQ(client->handshake_tag, 0u);
        EXPECT_STREQ(got, "hello");
        EXPECT_STREQ(back, "world");
        object_unref(server);
        object_unref(client);
    }
}

} // namespace

} // namespace channel_tls_mt_test
