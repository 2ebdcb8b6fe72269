/*
 * The NBD client driver against nbdkit: one export opened by the format
 * name and through each protocol's URI prefix gives the same length and
 * limits; "multi-conn" against a server that advertises several
 * connections, one that does not, and one that cuts a second client off
 * (nbdkit's log filter counts the connections); and TLS, where X.509 over
 * a Unix socket needs a host name and PSK does not. Against a scripted
 * python3 server (tests/support/nbd-read-replies-server.py), reads whose
 * reply chunks leave bytes uncovered or overlap fail as they do for
 * python3-libnbd.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/protocols/nbd-internal.h"
#include "block/protocols/nbd-messages.h"
#include "block/protocols/nbd.h"
#include "tests/support/build-paths.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/nbdkit.h"
#include "tests/support/python-peer.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/temp-dir.h"
#include "tests/support/tls-creds.h"
#include "tests/support/trace-capture.h"

namespace nbd_peer_test {

namespace {

// Equals the "1M" that the memory exports are started with, 1 << 20 = 1048576 bytes, so the two
// must change together.
constexpr int64_t SIZE = 1 << 20;

// Each test starts its own nbdkit with the filters it needs and closes its nodes before that
// Nbdkit leaves scope, because nbdkit waits for its clients when told to stop.
class NbdDriverPeer : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        REQUIRE_PEER("nbdkit");
        bdrv_init();
    }

    // With the default errp a failed open aborts the test on the spot, so callers that expect
    // success need not check the result. A test that expects failure passes its own Error and gets
    // null back. The caller owns the returned reference and drops it with bdrv_unref().
    BlockDriverState *open(const TestOpts &opts, Error **errp = &error_abort)
    {
        return bdrv_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, errp);
    }

    /* The connections nbdkit's log filter recorded in logfile. */
    static int logged_connections(const std::string &logfile)
    {
        g_autofree char *text = nullptr;
        // A log that cannot be read counts as no connections, so the caller's comparison fails
        // instead of this helper.
        if (!g_file_get_contents(logfile.c_str(), &text, nullptr, nullptr)) {
            return 0;
        }
        // A set, so an id that is logged more than once still counts as one connection.
        std::set<std::string> ids;
        g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
        for (char **line = lines; *line; line++) {
            const char *conn = strstr(*line, "connection=");
            // The spaces around "Connect" keep out longer words that contain it; lines for reads,
            // writes and other calls also carry a connection id and are passed over.
            if (conn && strstr(*line, " Connect ")) {
                // The id runs to the next space or to the end of the line: "connection=2 Connect"
                // would give "connection=2".
                ids.insert(std::string(conn, strcspn(conn, " ")));
            }
        }
        return ids.size();
    }

    TempDir dir_;
};

TEST_F(NbdDriverPeer, one_export_through_every_name_and_prefix)
{
    // Two servers, one for each kind of socket, each with its own memory disk of the same size.
    // Only length and limits can therefore be compared between the nodes, not contents.
    Nbdkit unix_kit({"memory", "1M"});
    Nbdkit tcp_kit({"memory", "1M"}, Nbdkit::TCP);
    ASSERT_TRUE(unix_kit.ready()) << unix_kit.output();
    ASSERT_TRUE(tcp_kit.ready()) << tcp_kit.output();
    const std::string sock = unix_kit.socket();
    const std::string port = tcp_kit.port();

    /* The option "driver" names the format, which the three records share. */
    std::vector<BlockDriverState *> nodes = {
        open({{"driver", "nbd"}, {"server.type", "unix"}, {"server.path", sock.c_str()}})};
    EXPECT_STREQ(nodes[0]->drv->format_name, "nbd");
    const struct {
        std::string uri;
        BlockDriver *record;
    } uris[] = {
        {"nbd://127.0.0.1:" + port, &bdrv_nbd},
        {"nbd+tcp://127.0.0.1:" + port, &bdrv_nbd_tcp},
        {unix_kit.uri(), &bdrv_nbd_unix},
    };
    for (const auto &u : uris) {
        // Checks the choice of record by prefix alone, before anything connects. The first two
        // URIs reach the same TCP port and differ only in their scheme.
        EXPECT_EQ(bdrv_find_protocol(u.uri.c_str(), true, &error_abort), u.record) << u.uri;
        nodes.push_back(bdrv_open(u.uri.c_str(), nullptr, nullptr,
                                  BDRV_O_RDWR | BDRV_O_PROTOCOL, &error_abort));
    }
    // The node opened by "driver" is the reference. On the first pass the limits are compared with
    // themselves, so only the length check counts there.
    for (BlockDriverState *bs : nodes) {
        SCOPED_TRACE(bs->drv->protocol_name);
        EXPECT_EQ(bdrv_getlength(bs), SIZE);
        EXPECT_EQ(bs->bl.request_alignment, nodes[0]->bl.request_alignment);
        EXPECT_EQ(bs->bl.max_transfer, nodes[0]->bl.max_transfer);
        EXPECT_EQ(bs->bl.max_pdiscard, nodes[0]->bl.max_pdiscard);
        EXPECT_EQ(bs->bl.opt_transfer, nodes[0]->bl.opt_transfer);
    }
    // All four nodes stay open together until here, and must be gone before the two servers are
    // stopped at the end of the test.
    for (BlockDriverState *bs : nodes) {
        bdrv_unref(bs);
    }
}

TEST_F(NbdDriverPeer, multi_conn_opens_what_the_server_allows)
{
    /* Filter parameters follow the plugin's name. */
    const struct {
        std::vector<std::string> filters;
        std::vector<std::string> params;
        // Expected both as the client's conn_count and as the number of ids in the server's log,
        // though each case asks for four.
        int connections;
    } cases[] = {
        {{}, {}, 4},
        {{"--filter=multi-conn"}, {"multi-conn-mode=disable"}, 1},
    };
    for (const auto &c : cases) {
        // The expected count names the log, "log-4" and "log-1", which keeps the cases apart only
        // while their counts differ. A new case with a count already used would share that log.
        std::string log = dir_.path("log-" + std::to_string(c.connections));
        std::vector<std::string> args = {"--filter=log"};
        // The second case becomes: log filter, multi-conn filter, "memory", "1M", the logfile
        // parameter, "multi-conn-mode=disable". The log filter comes first, so it stands on the
        // client's side of the others.
        args.insert(args.end(), c.filters.begin(), c.filters.end());
        args.insert(args.end(), {"memory", "1M", "logfile=" + log});
        args.insert(args.end(), c.params.begin(), c.params.end());
        Nbdkit kit(args);
        ASSERT_TRUE(kit.ready()) << kit.output();
        std::string sock = kit.socket();
        BlockDriverState *bs = open({{"driver", "nbd"},
                                     {"server.type", "unix"},
                                     {"server.path", sock.c_str()},
                                     {"multi-conn", "4"}});
        EXPECT_EQ(static_cast<BDRVNBDState *>(bs->opaque)->conn_count, (uint32_t)c.connections);
        // The client's own count could be right while the server saw something else, so the
        // server's record is checked too.
        EXPECT_EQ(logged_connections(log), c.connections) << kit.output();
        bdrv_unref(bs);
    }
}

TEST_F(NbdDriverPeer, a_server_that_cuts_the_second_client_off_fails_the_open)
{
    // One slot for a client that asks for two connections: the first takes the slot and the second
    // is cut off. The open must then fail as a whole, not carry on with one connection.
    Nbdkit kit({"--filter=limit", "memory", "1M", "limit=1"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    std::string sock = kit.socket();
    Error *err = nullptr;
    EXPECT_EQ(open({{"driver", "nbd"},
                    {"node-name", "limited"},
                    {"server.type", "unix"},
                    {"server.path", sock.c_str()},
                    {"multi-conn", "2"}},
                   &err),
              nullptr);
    // Only the presence of an error is checked, not its wording.
    EXPECT_NE(take_error(err), TEST_NO_ERROR);
    /*
     * Nothing is left behind: the same node name opens again with one
     * connection. nbdkit may not have seen the first client go yet, so
     * this open retries until its slot is free.
     */
    BlockDriverState *bs = open({{"driver", "nbd"},
                                 {"node-name", "limited"},
                                 {"server.type", "unix"},
                                 {"server.path", sock.c_str()},
                                 {"open-timeout", "10"}});
    bdrv_unref(bs);
}

TEST_F(NbdDriverPeer, x509_over_a_unix_socket_needs_a_host_name_and_psk_does_not)
{
    REQUIRE_TLS_TOOLS();
    const std::string &tls = nbdkit_tls_dir();
    TestSecrets objects;
    ObjectRef x509 = tls_creds(TYPE_YCRYPTO_TLS_CREDS_X509, "client", tls, {}, "nbd-x509");
    ObjectRef psk = tls_creds(TYPE_YCRYPTO_TLS_CREDS_PSK, "client", tls, {}, "nbd-psk");
    objects.own("nbd-x509");
    objects.own("nbd-psk");

    {
        // The inner block stops this server, and closes its node, before the PSK server starts.
        Nbdkit kit({"--tls=require", "--tls-certificates=" + tls, "memory", "1M"});
        ASSERT_TRUE(kit.ready()) << kit.output();
        std::string sock = kit.socket();
        TestOpts opts = {{"driver", "nbd"},
                         {"server.type", "unix"},
                         {"server.path", sock.c_str()},
                         {"tls-creds", "nbd-x509"}};
        Error *err = nullptr;
        // The options are complete but for the host name, and the same list is used again below
        // with just that added, so nothing else can explain the different outcome.
        EXPECT_EQ(open(opts, &err), nullptr);
        EXPECT_NE(take_error(err).find("No hostname for certificate validation"),
                  std::string::npos);
        opts.push_back({"tls-hostname", "localhost"});
        BlockDriverState *bs = open(opts);
        EXPECT_EQ(bdrv_getlength(bs), SIZE);
        bdrv_unref(bs);
    }
    Nbdkit kit({"--tls=require", "--tls-psk=" + tls + "/keys.psk", "memory", "1M"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    std::string sock = kit.socket();
    BlockDriverState *bs = open({{"driver", "nbd"},
                                 {"server.type", "unix"},
                                 {"server.path", sock.c_str()},
                                 {"tls-creds", "nbd-psk"}});
    EXPECT_EQ(bdrv_getlength(bs), SIZE);
    bdrv_unref(bs);
}

} // namespace

namespace {

/* The regions of the scripted server, each answering reads in its own way. */
struct ReplyShape {
    const char *name;
    int ret;           /* of our read */
    const char *error; /* in our failure trace, or null */
    bool libnbd_reads; /* whether libnbd's read succeeds */
};
// The order is part of the contract with the server script: entry i is read at offset i << 20, so
// "hole", entry 2, is at 2097152. Both tests below rely on it, and a new entry needs a matching
// region in the script.
const ReplyShape reply_shapes[] = {
    {"none", -EIO, NBD_MSG_READ_NOT_COVERED, false},
    {"half", -EIO, NBD_MSG_READ_NOT_COVERED, false},
    {"hole", 0, nullptr, true},
    {"exact", 0, nullptr, true},
    {"overlap", -EINVAL, NBD_MSG_OVERLAPPING_CHUNKS, false},
};

/* What the server means for a read of bytes at offset of the named region. */
std::string reply_shape_data(const char *shape, int64_t offset, int64_t bytes)
{
    std::string out(bytes, '\0');
    // "exact" is data throughout; other names get data in the first half and zeroes after it. A
    // read of 65536 bytes of "hole" gives 32768 patterned bytes, then 32768 zeroes.
    int64_t covered = strcmp(shape, "exact") == 0 ? bytes : bytes / 2;
    for (int64_t i = 0; i < covered; i++) {
        // The pattern follows the offset in the export, not in the buffer: at 2097152 the first
        // byte is 47. Its period of 251 does not divide the power-of-two sizes used here, so data
        // put at the wrong place shows.
        out[i] = static_cast<char>((offset + i) % 251);
    }
    return out;
}

// One server process serves all the regions of a test, and the offset of a read selects the kind
// of reply.
class NbdReadReplies : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        REQUIRE_PEER(PYTHON3);
        bdrv_init();
        sock_ = dir_.path("nbd.sock");
        server_ = std::make_unique<BackgroundPeer>(std::vector<std::string>{
            PYTHON3,
            std::string(YOVA_SOURCE_ROOT) + "/tests/support/nbd-read-replies-server.py",
            sock_});
        // The script must have announced itself before a test connects, since the opens below set
        // no "open-timeout".
        ASSERT_TRUE(server_->wait_for_output("ready")) << server_->output();
    }

    void TearDown() override
    {
        server_.reset();
        BlockGraphTest::TearDown();
    }

    TempDir dir_;
    std::string sock_;
    std::unique_ptr<BackgroundPeer> server_;
};

TEST_F(NbdReadReplies, reads_fail_unless_data_and_holes_cover_them_once)
{
    const int64_t bytes = 65536;
    for (size_t i = 0; i < G_N_ELEMENTS(reply_shapes); i++) {
        const ReplyShape &c = reply_shapes[i];
        SCOPED_TRACE(c.name);
        const int64_t offset = (int64_t)i << 20;
        /* A fresh node each time: a protocol error leaves the connection closed. */
        BlockDriverState *bs = bdrv_open(
            nullptr, nullptr,
            test_options(
                {{"driver", "nbd"}, {"server.type", "unix"}, {"server.path", sock_.c_str()}}),
            0, &error_abort);
        // Filled with a byte that is not zero, so a hole passes only if the client really writes
        // zeroes for it.
        std::string buf(bytes, 'x');
        struct iovec iov = {buf.data(), (size_t)bytes};
        YOVAIOVector yiov;
        // The vector refers to iov and buf without copying them, so both must outlive the read.
        yova_iovec_init_external(&yiov, &iov, 1);
        TraceCapture trace({"nbd_co_request_fail"});
        int ret = 0;
        // Calls the driver's read directly, so its own return value is seen for exactly this
        // range. It has to run in a coroutine and with the graph read lock held, which the block
        // layer would otherwise see to.
        test_co_run([&] {
            GraphRdlockGuard guard;
            ret = nbd_client_co_preadv(bs, offset, bytes, &yiov, BdrvRequestFlags(0));
        });
        EXPECT_EQ(ret, c.ret);
        if (c.error) {
            // The newline makes the message match to its end. The buffer is not checked after a
            // failure, as its contents are then unspecified.
            EXPECT_NE(trace.take().find(std::string("err: ") + c.error + "\n"),
                      std::string::npos);
        } else {
            EXPECT_TRUE(buf == reply_shape_data(c.name, offset, bytes));
        }
        bdrv_unref(bs);
    }
}

TEST_F(NbdReadReplies, libnbd_judges_the_same_replies_alike)
{
    REQUIRE_PYTHON_MODULE("nbd", "python3-libnbd");
    // A new handle for each region, so a failed read cannot affect the next one. The script takes
    // the socket path and the number of regions, and prints one line per region.
    PeerResult r = run_python(R"(
import sys, nbd
for i in range(int(sys.argv[2])):
    h = nbd.NBD()
    h.connect_unix(sys.argv[1])
    try:
        h.pread(65536, i << 20)
        print("read")
    except nbd.Error as e:
        print("failed", e.errno)
    h.shutdown()
)",
                              {sock_, std::to_string(G_N_ELEMENTS(reply_shapes))});
    ASSERT_TRUE(r.ok()) << r;
    std::string want;
    for (const ReplyShape &c : reply_shapes) {
        // The error cannot be taken from ret: for "overlap" our driver returns -EINVAL where
        // libnbd reports EIO. The whole expected output is two failures, two reads and a failure,
        // in table order.
        want += c.libnbd_reads ? "read\n" : "failed EIO\n";
    }
    EXPECT_EQ(r.out, want);
}

} // namespace

} // namespace nbd_peer_test
