/*
 * Background NBD connections with TLS, against nbdkit with X.509
 * certificates: the channel handed out is the TLS channel, and the socket
 * under it is owned by that channel alone, so releasing the TLS channel
 * frees both (LeakSanitizer checks). A peer process cannot run in the
 * concurrency tests' program, so this lives here.
 */
#include <gtest/gtest.h>

#include <string>

#include "io/channel-tls.h"
#include "nbd/client-connection.h"
#include "tests/support/error.h"
#include "tests/support/main-loop.h"
#include "tests/support/nbdkit.h"
#include "tests/support/tls-creds.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/async/main-loop.h"
#include "yom/object.h"

namespace client_connection_test {

namespace {

struct Establish {
    NBDClientConnection *conn;
    NBDExportInfo info = {};
    YIOChannel *ioc = nullptr;
    Error *err = nullptr;
    bool done = false;
};

TEST(NbdClientConnectionTLS, the_tls_channel_is_handed_out_and_owns_the_socket)
{
    REQUIRE_PEER("nbdkit");
    REQUIRE_TLS_TOOLS();
    test_main_loop_init();
    const std::string &dir = nbdkit_tls_dir();
    Nbdkit kit({"--tls=require", "--tls-certificates=" + dir, "memory", "1M"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    ObjectRef creds = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", dir);
    SocketAddressPtr addr = kit.address();
    NBDClientConnection *conn = nbd_client_connection_new(
        addr.get(), true, "", nullptr, YCRYPTO_TLS_CREDS(creds.get()), "localhost");

    Establish e = {.conn = conn};
    Coroutine *co = yova_coroutine_create(
        [](void *opaque) {
            Establish *e = static_cast<Establish *>(opaque);
            e->ioc = nbd_co_establish_connection(e->conn, &e->info, true, &e->err);
            e->done = true;
        },
        &e);
    yova_aio_coroutine_enter(yova_get_aio_context(), co);
    while (!e.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    ASSERT_NE(e.ioc, nullptr) << take_error(e.err);
    EXPECT_NE(object_dynamic_cast(OBJECT(e.ioc), TYPE_YIO_CHANNEL_TLS), nullptr);
    EXPECT_EQ(e.info.size, 1u << 20);
    EXPECT_GE(e.info.mode, NBD_MODE_STRUCTURED);

    nbd_client_connection_release(conn);
    /* The connection's own reference is gone: this closes the TLS channel and its socket. */
    yio_channel_close(e.ioc, nullptr);
    object_unref(e.ioc);
}

} // namespace

} // namespace client_connection_test
