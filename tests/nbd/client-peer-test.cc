/*
 * The NBD client handshake against independent servers: nbdkit's file
 * plugin in its four handshake modes (old style, export name only, simple
 * and structured replies), with block sizes from its blocksize-policy
 * filter, export lists from its exportname filter and TLS (X.509 and PSK)
 * over STARTTLS; and nbd-server. Sizes, flags, block sizes and listings
 * are checked against what nbdinfo reports for the same server, and a read
 * sent right after each handshake must return the file's bytes, which
 * shows the stream was left aligned.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/tlscreds.h"
#include "crypto/tlssession-messages.h"
#include "io/channel-socket.h"
#include "nbd/nbd-messages.h"
#include "nbd/nbd.h"
#include "tests/support/error.h"
#include "tests/support/main-loop.h"
#include "tests/support/nbd-server.h"
#include "tests/support/nbdkit.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/tls-creds.h"
#include "tests/support/trace-capture.h"
#include "tests/support/yom.h"
#include "yom/object.h"

namespace client_peer_test {

namespace {

// Each test starts a server process, connects a socket to it and runs the client handshake, then
// compares what was negotiated with the image file, with nbdinfo or with expected messages.
// negotiate() packs the outcome of one handshake into a Negotiated, whose mode then tells
// read_with_codec() how to talk on the same connection. After STARTTLS that read must go through
// the returned TLS channel instead of the socket. The fixtures build on each other: NbdkitPeer
// supplies the image and NbdkitTLS adds the credentials directory. Channels, export lists and
// errors are released by hand, so an early return from a test skips the releases below it.
constexpr size_t IMAGE_SIZE = 1 << 20;

/* A file of known, non-repeating content. */
std::string make_image(const TempDir &dir)
{
    std::string data(IMAGE_SIZE, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        // The i / 4096 term makes pages differ: offset 0 holds 0, while offset 4096 holds 1,
        // because 4096 * 131 is a multiple of 256. The image has 256 pages, so two offsets a whole
        // number of pages apart never hold the same byte, and a read from the wrong page shows up.
        data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    }
    std::string path = dir.path("disk.img");
    EXPECT_TRUE(g_file_set_contents(path.c_str(), data.data(), data.size(), nullptr));
    return path;
}

/* One jq filter's output over nbdinfo's JSON for uri (extra: more nbdinfo options). */
std::string nbdinfo_jq(const std::string &uri, const std::string &filter,
                       const std::vector<std::string> &extra = {})
{
    // Extra options go in before the URI. With --no-content nbdinfo reports metadata without
    // probing the data.
    std::vector<std::string> argv = {"nbdinfo", "--json", "--no-content"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(uri);
    PeerResult info = run_peer(argv);
    EXPECT_TRUE(info.ok()) << info;
    PeerResult jq = run_peer({"jq", "-r", filter}, {.input = info.out});
    EXPECT_TRUE(jq.ok()) << jq;
    // The newline jq prints at the end is kept, so callers have to include it in the value they
    // compare with.
    return jq.out;
}

/* The transmission flags nbdinfo's booleans stand for. */
constexpr char FLAGS_FILTER[] =
    ".exports[0] | 1 + (if .is_read_only then 2 else 0 end) + (if .can_flush then 4 else 0 end)"
    " + (if .can_fua then 8 else 0 end) + (if .is_rotational then 16 else 0 end)"
    " + (if .can_trim then 32 else 0 end) + (if .can_zero then 64 else 0 end)"
    " + (if .can_df then 128 else 0 end) + (if .can_multi_conn then 256 else 0 end)"
    " + (if .can_cache then 1024 else 0 end) + (if .can_fast_zero then 2048 else 0 end)";

/* Reads len bytes at offset with the codec; the data, or "" after a failure. */
std::string read_with_codec(YIOChannel *ioc, NBDMode mode, uint64_t offset, uint32_t len)
{
    // The mode is part of the request because it selects the header format on the wire; it has to
    // be the negotiated one, not the one asked for.
    NBDRequest req = {
        .cookie = 77, .from = offset, .len = len, .type = NBD_CMD_READ, .mode = mode};
    // The checks here are EXPECT or ADD_FAILURE because gtest's ASSERT macros need a function
    // returning void.
    EXPECT_EQ(nbd_send_request(ioc, &req), 0);
    // Starts as zeros, so a range that no chunk fills stays zero and fails the caller's comparison
    // with the file.
    std::string data(len, '\0');
    ErrorCatch e;
    // A simple reply finishes in one round. A structured reply may arrive as several chunks, and
    // the loop runs until one carries the DONE flag.
    for (;;) {
        NBDReply reply;
        if (nbd_receive_reply(ioc, &reply, mode, &e.err) != 1) {
            ADD_FAILURE() << e.text();
            return "";
        }
        EXPECT_EQ(reply.cookie, 77u);
        // A simple reply header has no length field: the data follows directly and its size is
        // known only from the request.
        if (nbd_reply_is_simple(&reply)) {
            EXPECT_EQ(reply.simple.error, 0u);
            EXPECT_EQ(nbd_read(ioc, data.data(), len, "data", &e.err), 0) << e.text();
            return data;
        }
        // The whole payload is read before its type is looked at, so that the next receive starts
        // exactly at a chunk header.
        std::string payload(reply.structured.length, '\0');
        EXPECT_EQ(nbd_read(ioc, payload.data(), payload.size(), "payload", &e.err), 0)
            << e.text();
        if (reply.structured.type == NBD_REPLY_TYPE_OFFSET_DATA) {
            // A data chunk begins with its absolute export offset as 8 big-endian bytes. For a
            // read at 12345, a chunk marked 77881 belongs at index 65536 of the result. The
            // replaced and inserted ranges are equally long, so data keeps its length while chunks
            // stay within the request.
            uint64_t at = nbd_be_value(payload, 0, 8) - offset;
            data.replace(at, payload.size() - 8, payload, 8, std::string::npos);
        } else {
            // A chunk without data is accepted, since a server may send the DONE flag separately
            // from the last data. Other types, such as errors or holes, fail the test.
            EXPECT_EQ(reply.structured.type, NBD_REPLY_TYPE_NONE);
        }
        if (reply.structured.flags & NBD_REPLY_FLAG_DONE) {
            return data;
        }
    }
}

// Loads the whole file and copies out one slice. The caller must keep offset + len within the
// file, as the range is not checked here.
std::string file_bytes(const std::string &path, size_t offset, size_t len)
{
    g_autofree char *text = nullptr;
    gsize size = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, &size, nullptr));
    return std::string(text + offset, len);
}

// The outcome of one handshake. The error and hint are copies, so they stay valid after the Error
// object is gone.
struct Negotiated {
    int ret;
    std::string error;
    std::string hint;
    NBDExportInfo info;
    // Set when the handshake switched to TLS, null otherwise. The caller owns this reference and
    // must drop it in addition to its own reference to the socket.
    YIOChannel *tioc = nullptr;
};

// Runs one handshake on a connected channel and reports failure through ret and error instead of
// failing the test, so that tests can also expect errors. The caller keeps its reference to ioc.
Negotiated negotiate(YIOChannel *ioc, const char *name, YCryptoTLSCreds *creds = nullptr,
                     const char *hostname = "localhost", bool request_sizes = false)
{
    Negotiated n = {};
    // These fields work in both directions: mode goes in as the highest mode to try and comes back
    // as the one agreed on, and base_allocation goes in as a request and comes back as whether it
    // was granted. The name is borrowed, so the caller's string must outlive the use of info.
    n.info = {.request_sizes = request_sizes,
              .name = const_cast<char *>(name),
              .mode = NBD_MODE_EXTENDED,
              .base_allocation = true};
    Error *err = nullptr;
    n.ret = nbd_receive_negotiate(ioc, creds, hostname, &n.tioc, &n.info, &err);
    // The hint has to be copied before take_error() is given the error. Without an error or a hint
    // it is the empty string.
    n.hint = err && err->hint ? err->hint->str : "";
    n.error = take_error(err);
    return n;
}

} // namespace

// Base fixture for the nbdkit tests. gtest builds a new fixture object for each test, so every
// test gets its own directory and image.
class NbdkitPeer : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PEER("nbdkit");
        REQUIRE_PEER("nbdinfo");
        REQUIRE_PEER("jq");
        image_ = make_image(dir_);
    }

    TempDir dir_;
    std::string image_;
};

TEST_F(NbdkitPeer, four_handshake_modes_agree_with_nbdinfo_and_stay_aligned)
{
    // The trace column follows from the fallback order: the client asks for extended headers, then
    // for structured replies, and each refusal leaves one line. Hence two lines with --no-sr, one
    // where structured replies are granted, and none for the two older handshakes, where no such
    // options are exchanged.
    struct Case {
        std::vector<std::string> flags;
        NBDMode mode;
        bool granted;
        std::string trace;
    } cases[] = {
        {{"--oldstyle"}, NBD_MODE_OLDSTYLE, false, ""},
        {{"--mask-handshake=0"}, NBD_MODE_EXPORT_NAME, false, ""},
        {{"--no-sr"},
         NBD_MODE_SIMPLE,
         false,
         "nbd_reply_err_ignored server failed request 11 (extended headers) with error "
         "0x80000001 (unsupported), attempting fallback\n"
         "nbd_reply_err_ignored server failed request 8 (structured reply) with error "
         "0x80000001 (unsupported), attempting fallback\n"},
        {{},
         NBD_MODE_STRUCTURED,
         true,
         "nbd_reply_err_ignored server failed request 11 (extended headers) with error "
         "0x80000001 (unsupported), attempting fallback\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(nbd_mode_lookup(c.mode));
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"file", "file=" + image_});
        Nbdkit kit(args);
        ASSERT_TRUE(kit.ready()) << kit.output();

        YIOChannelSocket *sioc = kit.connect();
        TraceCapture trace({"nbd_reply_err_ignored"});
        Negotiated n = negotiate(YIO_CHANNEL(sioc), "");
        // Taken before the result is asserted and before the read, so it covers the handshake
        // alone.
        EXPECT_EQ(trace.take(), c.trace);
        ASSERT_EQ(n.ret, 0) << n.error;
        EXPECT_EQ(n.tioc, nullptr);
        EXPECT_EQ(n.info.mode, c.mode);
        EXPECT_EQ(n.info.base_allocation, c.granted);
        // Offset and length are deliberately not multiples of a block, and the range ends at
        // 82345, well inside the 1 MiB image. A leftover or missing handshake byte would break the
        // reply header that is parsed here.
        EXPECT_EQ(read_with_codec(YIO_CHANNEL(sioc), n.info.mode, 12345, 70000),
                  file_bytes(image_, 12345, 70000));
        object_unref(OBJECT(sioc));

        EXPECT_EQ(std::to_string(n.info.size) + "\n",
                  nbdinfo_jq(kit.uri(), ".exports[0].\"export-size\""));
        // FLAGS_FILTER rebuilds the flag word from booleans, starting from 1 for the bit that says
        // flags are present. A writable export that can only flush and trim would give 1 + 4 + 32
        // = 37.
        EXPECT_EQ(std::to_string(n.info.flags) + "\n", nbdinfo_jq(kit.uri(), FLAGS_FILTER));
    }
}

TEST_F(NbdkitPeer, block_sizes_from_the_policy_filter)
{
    Nbdkit kit({"--filter=blocksize-policy", "file", "file=" + image_, "blocksize-minimum=4096",
                "blocksize-preferred=65536", "blocksize-maximum=1048576"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    YIOChannelSocket *sioc = kit.connect();
    // The last argument asks for block sizes. No host name is needed, as there are no credentials.
    Negotiated n = negotiate(YIO_CHANNEL(sioc), "", nullptr, nullptr, true);
    ASSERT_EQ(n.ret, 0) << n.error;
    EXPECT_EQ(n.info.min_block, 4096u);
    EXPECT_EQ(n.info.opt_block, 65536u);
    EXPECT_EQ(n.info.max_block, 1048576u);
    // With a minimum block of 4096 the request must be aligned: it starts at block 1 and covers
    // two blocks.
    EXPECT_EQ(read_with_codec(YIO_CHANNEL(sioc), n.info.mode, 4096, 8192),
              file_bytes(image_, 4096, 8192));
    object_unref(OBJECT(sioc));
    EXPECT_EQ(nbdinfo_jq(kit.uri(), ".exports[0] | \"\\(.block_size_minimum) "
                                    "\\(.block_size_preferred) \\(.block_size_maximum)\""),
              "4096 65536 1048576\n");
}

TEST_F(NbdkitPeer, export_list_agrees_with_nbdinfo)
{
    Nbdkit kit({"--filter=exportname", "file", "file=" + image_, "exportname-list=explicit",
                "exportname=alpha", "exportname=beta", "exportdesc=fixed:a description"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    YIOChannelSocket *sioc = kit.connect();
    NBDExportInfo *list = nullptr;
    ErrorCatch e;
    // On success list is an array of n entries that the caller frees with nbd_free_export_list().
    // The socket is finished with after the listing, so it is released before the count is
    // asserted.
    int n = nbd_receive_export_list(YIO_CHANNEL(sioc), nullptr, nullptr, &list, &e.err);
    object_unref(OBJECT(sioc));
    ASSERT_EQ(n, 2) << e.text();

    std::string ours;
    // Builds one line per export in the layout of the jq filter below: name, description, size and
    // contexts, separated by tabs. Contexts are joined with commas, so two give "a,b" and none
    // gives an empty last field. Both sides must change together.
    for (int i = 0; i < n; i++) {
        ours += string_printf("%s\t%s\t%" PRIu64 "\t", list[i].name, list[i].description,
                              list[i].size);
        for (int j = 0; j < list[i].n_contexts; j++) {
            ours += std::string(j ? "," : "") + list[i].contexts[j];
        }
        ours += "\n";
        EXPECT_EQ(list[i].mode, NBD_MODE_STRUCTURED);
    }
    nbd_free_export_list(list, n);
    // With --list nbdinfo reports every export the server advertises, not just the default one,
    // and the comparison also fixes their order.
    EXPECT_EQ(ours, nbdinfo_jq(kit.uri(),
                               ".exports[] | \"\\(.\"export-name\")\\t\\(.description)\\t"
                               "\\(.\"export-size\")\\t\\(.contexts | join(\",\"))\"",
                               {"--list"}));
}

TEST_F(NbdkitPeer, export_lists_of_older_handshakes)
{
    // An export-name-only server cannot list, so the call fails with a message. An old-style
    // server has exactly one export and announces it on connecting, which yields a list of one
    // unnamed entry.
    struct Case {
        const char *flag;
        int count;
        std::string error;
    } cases[] = {
        {"--mask-handshake=0", -1, NBD_MSG_NO_EXPORT_LISTS},
        {"--oldstyle", 1, TEST_NO_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flag);
        Nbdkit kit({c.flag, "file", "file=" + image_});
        ASSERT_TRUE(kit.ready()) << kit.output();
        YIOChannelSocket *sioc = kit.connect();
        NBDExportInfo *list = nullptr;
        Error *err = nullptr;
        int n = nbd_receive_export_list(YIO_CHANNEL(sioc), nullptr, nullptr, &list, &err);
        object_unref(OBJECT(sioc));
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(take_error(err), c.error);
        // Entries may be read only when there is one; in the failing case n is -1. The checks in
        // this loop after the call are EXPECTs, so the list is still freed when one of them fails.
        if (n == 1) {
            EXPECT_STREQ(list[0].name, "");
            EXPECT_EQ(list[0].size, IMAGE_SIZE);
        }
        nbd_free_export_list(list, n);
    }
}

/* ---- TLS ---- */

class NbdkitTLS : public NbdkitPeer {
protected:
    void SetUp() override
    {
        // The base set-up comes first because it writes the image that the TLS servers export.
        NbdkitPeer::SetUp();
        REQUIRE_TLS_TOOLS();
        tls_dir_ = nbdkit_tls_dir();
    }

    // The tests pass the raw pointer inside the returned ObjectRef on to the handshake, so the
    // ObjectRef has to be kept in a variable for as long as the credentials are used.
    ObjectRef creds(const char *type) { return tls_creds(type, "client", tls_dir_); }

    std::string tls_dir_;
};

TEST_F(NbdkitTLS, starttls_with_x509_and_psk_carries_the_rest)
{
    // Server and client credentials come from the same directory. The X.509 flag names the
    // directory itself, the PSK flag the key file in it.
    struct Case {
        const char *type;
        std::string server_flag;
    } cases[] = {
        {TYPE_YCRYPTO_TLS_CREDS_X509, "--tls-certificates=" + tls_dir_},
        {TYPE_YCRYPTO_TLS_CREDS_PSK, "--tls-psk=" + tls_dir_ + "/keys.psk"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        Nbdkit kit({"--tls=require", c.server_flag, "file", "file=" + image_});
        ASSERT_TRUE(kit.ready()) << kit.output();
        ObjectRef cr = creds(c.type);
        YIOChannelSocket *sioc = kit.connect();
        TraceCapture trace(
            {"nbd_receive_starttls_new_client", "nbd_receive_starttls_tls_handshake"});
        // The host name is left at its default, "localhost", which is what the server's
        // certificate is checked against in the X.509 case.
        Negotiated n = negotiate(YIO_CHANNEL(sioc), "", YCRYPTO_TLS_CREDS(cr.get()));
        EXPECT_EQ(trace.take(), "nbd_receive_starttls_new_client Setting up TLS\n"
                                "nbd_receive_starttls_tls_handshake Starting TLS handshake\n");
        ASSERT_EQ(n.ret, 0) << n.error;
        ASSERT_NE(n.tioc, nullptr);
        EXPECT_STREQ(n.tioc->name, NBD_CLIENT_TLS_CHANNEL_NAME);
        EXPECT_EQ(n.info.mode, NBD_MODE_STRUCTURED);
        EXPECT_EQ(n.info.size, IMAGE_SIZE);
        // The read uses the TLS channel: the socket now carries TLS records, and a plain request
        // on it would corrupt the session.
        EXPECT_EQ(read_with_codec(n.tioc, n.info.mode, 1000, 3000),
                  file_bytes(image_, 1000, 3000));
        object_unref(OBJECT(n.tioc));
        object_unref(OBJECT(sioc));
    }
}

TEST_F(NbdkitTLS, export_list_over_starttls)
{
    Nbdkit kit(
        {"--tls=require", "--tls-psk=" + tls_dir_ + "/keys.psk", "file", "file=" + image_});
    ASSERT_TRUE(kit.ready()) << kit.output();
    ObjectRef cr = creds(TYPE_YCRYPTO_TLS_CREDS_PSK);
    YIOChannelSocket *sioc = kit.connect();
    NBDExportInfo *list = nullptr;
    ErrorCatch e;
    // There is no out parameter for a TLS channel here, so unlike after negotiate() the test has
    // just its own socket reference to drop.
    int n = nbd_receive_export_list(YIO_CHANNEL(sioc), YCRYPTO_TLS_CREDS(cr.get()), nullptr,
                                    &list, &e.err);
    object_unref(OBJECT(sioc));
    ASSERT_EQ(n, 1) << e.text();
    EXPECT_STREQ(list[0].name, "");
    EXPECT_EQ(list[0].size, IMAGE_SIZE);
    EXPECT_EQ(list[0].mode, NBD_MODE_STRUCTURED);
    // An ASSERT, because the next line reads the first context.
    ASSERT_GE(list[0].n_contexts, 1);
    EXPECT_STREQ(list[0].contexts[0], NBD_META_BASE_ALLOCATION);
    nbd_free_export_list(list, n);
}

TEST_F(NbdkitTLS, failures_name_their_cause)
{
    const std::string certs = "--tls-certificates=" + tls_dir_;
    // The cases fail at different stages. With a wrong host name the client itself rejects the
    // certificate; without credentials the server refuses option 7; with TLS off it refuses option
    // 5. The last two servers offer no usable option phase, so the client gives up with the same
    // message for both.
    struct Case {
        const char *name;
        std::vector<std::string> flags;
        bool creds;
        const char *hostname;
        std::string error;
        std::string hint;
    } cases[] = {
        {"wrong_host_name",
         {"--tls=require", certs},
         true,
         "elsewhere",
         string_printf(YCRYPTO_TLS_SESSION_MSG_HOSTNAME, "elsewhere"),
         ""},
        {"no_credentials",
         {"--tls=require", certs},
         false,
         nullptr,
         "TLS negotiation required before option 7 (go)",
         NBD_HINT_TLS_REQD},
        {"tls_off",
         {"--tls=off"},
         true,
         "localhost",
         "Denied by server for option 5 (starttls)",
         ""},
        {"oldstyle", {"--oldstyle"}, true, "localhost", NBD_MSG_NO_STARTTLS, ""},
        {"export_name_only",
         {"--mask-handshake=0"},
         true,
         "localhost",
         NBD_MSG_NO_STARTTLS,
         ""},
    };
    // One credentials object serves all cases; a case with creds false passes null instead.
    ObjectRef cr = creds(TYPE_YCRYPTO_TLS_CREDS_X509);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"file", "file=" + image_});
        Nbdkit kit(args);
        ASSERT_TRUE(kit.ready()) << kit.output();
        YIOChannelSocket *sioc = kit.connect();
        Negotiated n = negotiate(YIO_CHANNEL(sioc), "",
                                 c.creds ? YCRYPTO_TLS_CREDS(cr.get()) : nullptr, c.hostname);
        // The different causes share one error code, so only the message and hint tell them apart.
        EXPECT_EQ(n.ret, -EINVAL);
        EXPECT_EQ(n.error, c.error);
        EXPECT_EQ(n.hint, c.hint);
        /* A failed TLS handshake releases its channel: nothing is handed out. */
        EXPECT_EQ(n.tioc, nullptr);
        object_unref(OBJECT(sioc));
    }
}

TEST_F(NbdkitTLS, starttls_waits_on_a_private_context)
{
    test_main_loop_init();
    Nbdkit kit({"--tls=require", "--tls-certificates=" + tls_dir_, "file", "file=" + image_});
    ASSERT_TRUE(kit.ready()) << kit.output();
    ObjectRef cr = creds(TYPE_YCRYPTO_TLS_CREDS_X509);

    /* Records every thread that dispatches the default context. */
    struct Idle {
        std::mutex lock;
        std::vector<std::thread::id> threads;
    } idle;
    // The source returns G_SOURCE_CONTINUE and so stays ready: whichever thread iterates the
    // default context while it is installed is recorded. It holds a pointer to idle, a local
    // variable, and must be removed before that goes out of scope.
    guint source = g_idle_add(
        [](gpointer opaque) -> gboolean {
            Idle *i = static_cast<Idle *>(opaque);
            std::lock_guard<std::mutex> guard(i->lock);
            i->threads.push_back(std::this_thread::get_id());
            return G_SOURCE_CONTINUE;
        },
        &idle);

    // Written by the connecting thread and read here only after join(), which orders the accesses;
    // no lock is needed.
    Negotiated n;
    std::thread::id negotiator;
    std::thread connect([&] {
        negotiator = std::this_thread::get_id();
        YIOChannelSocket *sioc = kit.connect();
        /* Non-blocking: the TLS handshake must wait in a loop, not inside a read. */
        yio_channel_set_blocking(YIO_CHANNEL(sioc), false, &error_abort);
        n = negotiate(YIO_CHANNEL(sioc), "", YCRYPTO_TLS_CREDS(cr.get()));
        if (n.tioc) {
            object_unref(OBJECT(n.tioc));
        }
        object_unref(OBJECT(sioc));
    });
    /* The main thread waits without iterating GLib. */
    connect.join();
    // Removed before the checks, so the callback can no longer add to the list they examine.
    g_source_remove(source);

    EXPECT_EQ(n.ret, 0) << n.error;
    EXPECT_EQ(n.info.size, IMAGE_SIZE);
    std::lock_guard<std::mutex> guard(idle.lock);
    // The negotiating thread must not appear: if its TLS wait iterated the default context, it
    // would run the main loop's callbacks on the wrong thread.
    EXPECT_EQ(std::count(idle.threads.begin(), idle.threads.end(), negotiator), 0);
}

/* ---- nbd-server ---- */

TEST(NbdServerPeer, simple_headers_with_the_size_from_go)
{
    REQUIRE_PEER("nbd-server");
    yom_test_init();
    TempDir dir;
    std::string image = make_image(dir);
    std::string sock = dir.path("nbd-server.sock");
    std::string conf = dir.path("nbd-server.conf");
    // The section name, "disk", is the export name a client asks for; the exportname key holds the
    // path of the file behind it.
    ASSERT_TRUE(tls_write(conf, "[generic]\n    unixsock = " + sock +
                                    "\n[disk]\n    exportname = " + image + "\n"));
    /* -d: in the foreground, for one connection. */
    BackgroundPeer server({"nbd-server", "-C", conf, "-d"});
    ASSERT_TRUE(wait_in_dir(dir.root(), [&] {
        return g_file_test(sock.c_str(), G_FILE_TEST_EXISTS);
    })) << server.output();

    /*
     * nbd-server binds (the file appears) a moment before it listens, and
     * nothing announces the listen: a refused connection is tried again.
     */
    YIOChannelSocket *sioc = nullptr;
    // g_get_monotonic_time() counts microseconds, hence the factor of 1000 on the millisecond
    // limit; the 64-bit constant keeps the product from overflowing an int.
    gint64 deadline = g_get_monotonic_time() + BOUNDED_WAIT_MS * G_GINT64_CONSTANT(1000);
    while (!sioc && g_get_monotonic_time() < deadline) {
        // Each attempt uses a new channel, and a failed one is released and reset to null. After
        // the loop a non-null sioc therefore means connected, and null means the deadline passed.
        sioc = yio_channel_socket_new();
        if (yio_channel_socket_connect_sync(sioc, unix_address(sock).get(), nullptr) < 0) {
            object_unref(OBJECT(sioc));
            sioc = nullptr;
            g_usleep(1000);
        }
    }
    ASSERT_NE(sioc, nullptr) << server.output();
    TraceCapture trace({"nbd_server_error_msg", "nbd_reply_err_ignored"});
    Negotiated n = negotiate(YIO_CHANNEL(sioc), "disk");
    // Taken at once, so that the searches below see handshake lines only.
    std::string traced = trace.take();
    ASSERT_EQ(n.ret, 0) << n.error;
    EXPECT_EQ(n.info.mode, NBD_MODE_SIMPLE);
    EXPECT_EQ(n.info.size, IMAGE_SIZE);
    EXPECT_EQ(read_with_codec(YIO_CHANNEL(sioc), n.info.mode, 512, 4096),
              file_bytes(image, 512, 4096));
    object_unref(OBJECT(sioc));

    /* The refusal of structured replies comes with a message the client traces. */
    const std::string refused =
        "nbd_reply_err_ignored server failed request 8 (structured reply) "
        "with error 0x80000001 (unsupported), attempting fallback\n";
    size_t at = traced.find(refused);
    ASSERT_NE(at, std::string::npos) << traced;
    const std::string head = "nbd_server_error_msg server reported error 0x80000001 "
                             "(unsupported) with additional message: ";
    // Searches backwards from the refusal, since an earlier refusal may have left a message of its
    // own; the nearest one before it is the one that belongs to it.
    size_t msg = traced.rfind(head, at);
    ASSERT_NE(msg, std::string::npos) << traced;
    // Checks the length of the server's text, not its wording. The text runs from the end of head
    // to the newline before the refusal line, and the 1 takes off that newline: with head ending
    // at 200 and the refusal starting at 258, 258 - 200 - 1 = 57.
    EXPECT_EQ(at - (msg + head.size()) - 1, 57u) << traced;
}

} // namespace client_peer_test
