/*
 * The NBD client driver against the scripted NBD server (old-style
 * handshakes, so the export's size and flags are the script's): the three
 * records slot by slot, file names and options with their exact messages,
 * opening with one or several connections, the supported flags, limits,
 * truncate, length, dirname and the pseudo file name, read-only exports,
 * the connection state machine driven directly (channel errors, yank,
 * cancel, the choice of a connection), the open timeout, and close, which
 * sends one disconnect request per connection and leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/graph/image-file.h"
#include "block/protocols/nbd-internal.h"
#include "block/protocols/nbd-messages.h"
#include "block/protocols/nbd.h"
#include "block/graph/reopen.h"
#include "crypto/tlscreds-messages.h"
#include "tests/support/crypto-secrets.h"
#include "tests/support/error.h"
#include "tests/support/nbd-server.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/tls-creds.h"
#include "tests/support/yank-instance.h"
#include "tests/support/yobject-json.h"
#include "io/yank.h"

namespace nbd_test {

namespace {

// One MiB, a whole number of 512-byte sectors. The limits and truncate tests below depend on that:
// with no minimum block size negotiated, such a size gives an alignment of 512, while one such as
// 1000 gives 1.
constexpr uint64_t SIZE = 1 << 20;
/* No flush flag: closing a node flushes it, and these scripts answer no requests. */
constexpr uint16_t FLAGS = NBD_FLAG_HAS_FLAGS;

/* An old-style server of an export of size bytes with these flags. */
std::vector<NbdStep> oldstyle(uint64_t size = SIZE, uint16_t flags = FLAGS)
{
    // A single step is enough, because in the old-style handshake the server speaks alone and the
    // client answers nothing. Whatever the server records as written is therefore requests, with
    // no negotiation bytes mixed in.
    return {nbd_send(nbd_oldstyle_greeting(size, flags))};
}

/* What close sends on an old-style connection. */
std::string disconnect_request()
{
    // The fields are in wire order and big-endian: magic, command flags, type, cookie, offset and
    // length, so 4 + 2 + 2 + 8 + 8 + 4 = 28 bytes. The tests compare whole streams with this
    // string, so one extra request on a connection would make them fail.
    return nbd_be32_bytes(NBD_REQUEST_MAGIC) + nbd_be16_bytes(0) +
           nbd_be16_bytes(NBD_CMD_DISC) + nbd_be64_bytes(0) + nbd_be64_bytes(0) +
           nbd_be32_bytes(0);
}

// Valid only between a successful open and the bdrv_unref of the node, and only for nodes of these
// drivers, since opaque is cast without a check.
BDRVNBDState *state(BlockDriverState *bs)
{
    return static_cast<BDRVNBDState *>(bs->opaque);
}

// Nodes opened through this fixture share the name "nbd0", so a test has to release one before it
// opens the next.
class NbdDriver : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        // The counter takes no node argument and so outlives the tests. Resetting it keeps the
        // choice of a connection independent of the tests that ran earlier in the process.
        nbd_conn_counter_reset_for_test();
    }

    /* A node "nbd0" of the server; extra options as text, flags as given. */
    BlockDriverState *open(ScriptedNbdServer &server, const TestOpts &extra = {},
                           int flags = BDRV_O_RDWR, Error **errp = &error_abort)
    {
        // A named string, so that the pointer from c_str() stays valid until bdrv_open has
        // returned.
        std::string path = server.address()->u.y_unix.path;
        TestOpts opts = {{"driver", "nbd"},
                         {"node-name", "nbd0"},
                         {"server.type", "unix"},
                         {"server.path", path.c_str()}};
        opts.insert(opts.end(), extra.begin(), extra.end());
        // With the default errp a failed open aborts the test, so callers that expect a failure
        // pass their own Error pointer. On success the caller holds the reference and must drop it
        // before it asks the server for its final result.
        return bdrv_open(nullptr, nullptr, test_options(opts), flags, errp);
    }

    /* The error of an open with these options, or TEST_NO_ERROR (the node is then closed). */
    std::string open_error(const TestOpts &opts, int flags = BDRV_O_RDWR)
    {
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, test_options(opts), flags, &err);
        // An unexpected success is released here, so that one wrong row in a table of cases does
        // not leave a node behind for the rows after it.
        if (bs) {
            bdrv_unref(bs);
        }
        return take_error(err);
    }
};

/* ---- Records ---- */

TEST(NbdRecords, three_records_with_the_listed_slots_and_nothing_else)
{
    // The complete set of filled slots. A callback added to or removed from the driver must be
    // changed here too, because the loop below checks the slots that should be empty as well.
    const std::vector<std::string> filled = {
        "bdrv_parse_filename",
        "bdrv_reopen_prepare",
        "bdrv_open",
        "bdrv_close",
        "bdrv_refresh_filename",
        "bdrv_dirname",
        "bdrv_cancel_in_flight",
        "bdrv_refresh_limits",
        "bdrv_detach_aio_context",
        "bdrv_attach_aio_context",
        "bdrv_co_truncate",
        "bdrv_co_getlength",
        "bdrv_co_create_opts",
        "bdrv_co_preadv",
        "bdrv_co_pwritev",
        "bdrv_co_pwrite_zeroes",
        "bdrv_co_pdiscard",
        "bdrv_co_block_status",
        "bdrv_co_flush_to_os",
    };
    // Parallel to protocols below: the same index selects a record and the protocol name it must
    // carry.
    const BlockDriver *records[] = {&bdrv_nbd, &bdrv_nbd_tcp, &bdrv_nbd_unix};
    const char *protocols[] = {"nbd", "nbd+tcp", "nbd+unix"};
    const std::vector<std::string> strong = {"path",      "host",         "port",   "export",
                                             "tls-creds", "tls-hostname", "server."};

    for (int i = 0; i < 3; i++) {
        const BlockDriver *drv = records[i];
        SCOPED_TRACE(protocols[i]);
        EXPECT_STREQ(drv->format_name, "nbd");
        EXPECT_STREQ(drv->protocol_name, protocols[i]);
        EXPECT_EQ(drv->instance_size, (int)sizeof(BDRVNBDState));
        EXPECT_EQ(drv->create_opts, &bdrv_create_opts_simple);
        EXPECT_EQ(drv->bdrv_co_create_opts, &bdrv_co_create_opts_simple);
        EXPECT_FALSE(drv->is_filter || drv->is_image_format || drv->bdrv_needs_filename ||
                     drv->supports_backing || drv->filtered_child_is_backing ||
                     drv->allows_zoned_child);
        EXPECT_EQ(drv->amend_opts, nullptr);
        EXPECT_EQ(drv->reopen_mutable_opts, nullptr);
        std::vector<std::string> opts;
        // The array ends with a null pointer. Collecting it into a vector lets one comparison
        // check the names, their order and their number.
        for (const char *const *o = drv->strong_runtime_opts; *o; o++) {
            opts.push_back(*o);
        }
        EXPECT_EQ(opts, strong);

        for (const std::string &slot : test_block_driver_slot_names()) {
            // The slots have different function types, so each is read as a plain pointer at its
            // byte offset in the record. This needs function pointers and data pointers to have
            // the same size, and it only tests and compares the value, never calls it.
            const void *fn = *reinterpret_cast<const void *const *>(
                reinterpret_cast<const char *>(drv) +
                test_block_driver_slot_offset(slot.c_str()));
            bool listed = std::find(filled.begin(), filled.end(), slot) != filled.end();
            // Checks both directions at once: a listed slot that is null fails, and so does a
            // filled slot that is not listed.
            EXPECT_EQ(fn != nullptr, listed) << slot;
            if (listed) {
                /* The same function in all three. */
                const void *first = *reinterpret_cast<const void *const *>(
                    reinterpret_cast<const char *>(&bdrv_nbd) +
                    test_block_driver_slot_offset(slot.c_str()));
                EXPECT_EQ(fn, first) << slot;
            }
        }
    }
}

TEST(NbdRecords, option_help_is_stored_as_written)
{
    // In the order of the driver's own descriptions, because the loop below pairs the two by
    // index.
    const struct {
        const char *name;
        YovaOptType type;
        const char *help;
    } expected[] = {
        {"host", YOVA_OPT_STRING, "TCP host to connect to"},
        {"port", YOVA_OPT_STRING, "TCP port to connect to"},
        {"path", YOVA_OPT_STRING, "Unix socket path to connect to"},
        {"export", YOVA_OPT_STRING, "Name of the NBD export to open"},
        {"tls-creds", YOVA_OPT_STRING, "ID of the TLS credentials to use"},
        {"tls-hostname", YOVA_OPT_STRING,
         "Override hostname for validating TLS x509 certificate"},
        {"x-dirty-bitmap", YOVA_OPT_STRING,
         "experimental: expose named dirty bitmap in place of block status"},
        {"reconnect-delay", YOVA_OPT_NUMBER, NBD_HELP_RECONNECT_DELAY},
        {"open-timeout", YOVA_OPT_NUMBER, NBD_HELP_OPEN_TIMEOUT},
        {"multi-conn", YOVA_OPT_NUMBER, NBD_HELP_MULTI_CONN},
    };
    EXPECT_STREQ(nbd_runtime_opts.name, "nbd");
    size_t n = 0;
    for (const YovaOptDesc *d = nbd_runtime_opts.desc; d->name; d++, n++) {
        // Stops the test before expected is read past its end when the driver has more
        // descriptions than the table. The count after the loop catches the opposite case, a
        // description that is gone.
        ASSERT_LT(n, std::size(expected));
        EXPECT_STREQ(d->name, expected[n].name);
        EXPECT_EQ(d->type, expected[n].type) << d->name;
        EXPECT_STREQ(d->help, expected[n].help) << d->name;
        // No default is stored in the descriptions, so the values an open uses for absent options
        // have to come from the driver's code.
        EXPECT_EQ(d->default_value, nullptr) << d->name;
    }
    EXPECT_EQ(n, std::size(expected));
    EXPECT_TRUE(g_str_has_suffix(NBD_HELP_RECONNECT_DELAY, "Default 0"));
}

/* ---- File names ---- */

TEST(NbdFileNames, uris_and_legacy_names)
{
    const std::string long_path(5000, 'p');
    // Rows to compare in pairs: port 0 and a missing port both become 10809; a path of just "/"
    // sets no export; "%20" in the socket path is decoded to a space. A legacy name that is empty,
    // or that has an empty export name, leaves the dictionary empty and reports no error.
    const struct {
        const char *filename;
        const char *options; /* what the dictionary holds afterwards */
        std::string error;
        // The dictionary before the call. Only the last two rows fill it, to show that an address
        // option beside a file name is refused and that the dictionary then stays as it was.
        const char *given = "{}";
    } cases[] = {
        {"nbd://example.org:0/disk",
         "{'export': 'disk', 'server.type': 'inet', 'server.host': 'example.org', "
         "'server.port': '10809'}",
         TEST_NO_ERROR},
        {"nbd+tcp://example.org",
         "{'server.type': 'inet', 'server.host': 'example.org', 'server.port': '10809'}",
         TEST_NO_ERROR},
        {"nbd://127.0.0.1:1234/",
         "{'server.type': 'inet', 'server.host': '127.0.0.1', 'server.port': '1234'}",
         TEST_NO_ERROR},
        {"nbd+unix:///exp?socket=/s",
         "{'export': 'exp', 'server.type': 'unix', 'server.path': '/s'}", TEST_NO_ERROR},
        {"nbd+unix://?socket=/run/a%20b", "{'server.type': 'unix', 'server.path': '/run/a b'}",
         TEST_NO_ERROR},
        /* The export is kept even when the URI is refused later. */
        {"nbd+unix:///exp", "{'export': 'exp'}", NBD_MSG_NO_VALID_URL},
        {"nbd+unix://host/?socket=/s", "{}", NBD_MSG_NO_VALID_URL},
        {"nbd+unix:///?socket=/s&x=1", "{}", NBD_MSG_NO_VALID_URL},
        {"nbd+unix:///?sock=/s", "{}", NBD_MSG_NO_VALID_URL},
        {"nbd://example.org/?socket=/s", "{}", NBD_MSG_NO_VALID_URL},
        {"nbd:///exp", "{'export': 'exp'}", NBD_MSG_NO_VALID_URL},
        {"http://example.org/", "{}", NBD_MSG_NO_VALID_URL},
        {"nbd:unix:/s:exportname=e",
         "{'export': 'e', 'server.type': 'unix', 'server.path': '/s'}", TEST_NO_ERROR},
        {"nbd:host:1234",
         "{'server.type': 'inet', 'server.host': 'host', 'server.port': '1234'}",
         TEST_NO_ERROR},
        {"nbd:[::1]:1234",
         "{'server.type': 'inet', 'server.host': '::1', 'server.port': '1234'}", TEST_NO_ERROR},
        {"nbd:", "{}", TEST_NO_ERROR},
        {"nbd:unix:/s:exportname=", "{}", TEST_NO_ERROR},
        {"file:host:1234", "{}", NBD_MSG_FILENAME_PREFIX},
        {"nbd://h/e", "{'host': 'x'}", string_printf(NBD_MSG_OPTION_WITH_FILENAME, "host"),
         "{'host': 'x'}"},
        {"nbd:h:1", "{'server.path': 'x'}",
         string_printf(NBD_MSG_OPTION_WITH_FILENAME, "server.path"), "{'server.path': 'x'}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filename);
        YRef<YDict> options = test_json_dict(c.given);
        Error *err = nullptr;
        // The slot is called directly, so no server is needed and the dictionary can be inspected
        // after a failure too. One record stands for all three, as the records test has shown that
        // they share the function.
        bdrv_nbd.bdrv_parse_filename(c.filename, options.get(), &err);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_TRUE(test_tree_equal(options.get(), c.options));
    }
}

/* ---- Options ---- */

TEST_F(NbdDriver, option_errors_with_their_messages)
{
    // One character over the limit, the smallest length that must be refused. The table keeps
    // pointers into this string, so it has to outlive the loop.
    const std::string long_name(NBD_MAX_STRING_SIZE + 1, 'e');
    // Two objects that exist but must still be refused as credentials: a secret, which is of the
    // wrong type, and TLS credentials made for the server end, where the driver needs the client
    // end.
    TestSecrets secrets;
    secrets.add("nbd-secret", "x");
    ObjectRef server_creds =
        tls_creds(TYPE_YCRYPTO_TLS_CREDS_ANON, "server", "", {}, "nbd-server-creds");
    secrets.own("nbd-server-creds");
    const std::string unix_base =
        "{'driver': 'nbd', 'server.type': 'unix', 'server.path': '/x'";

    // No server runs here, since each expected message concerns the options and not a failed
    // connect. What accompanies an option decides the message: a port alone means that the address
    // is missing, while a port beside a path is a port without a host.
    const struct {
        TestOpts opts;
        std::string error;
    } cases[] = {
        {{{"driver", "nbd"}, {"host", "h"}, {"server.host", "h"}}, NBD_MSG_SERVER_AND_LEGACY},
        {{{"driver", "nbd"}, {"path", "/p"}, {"host", "h"}}, NBD_MSG_PATH_AND_HOST},
        {{{"driver", "nbd"}, {"path", "/p"}, {"port", "1"}}, NBD_MSG_PORT_WITHOUT_HOST},
        {{{"driver", "nbd"}}, NBD_MSG_ADDRESS_MISSING},
        {{{"driver", "nbd"}, {"port", "1"}}, NBD_MSG_ADDRESS_MISSING},
        {{{"driver", "nbd"}, {"path", "/p"}, {"export", long_name.c_str()}},
         NBD_MSG_EXPORT_TOO_LONG},
        {{{"driver", "nbd"}, {"path", "/p"}, {"x-dirty-bitmap", long_name.c_str()}},
         NBD_MSG_BITMAP_TOO_LONG},
        {{{"driver", "nbd"}, {"path", "/p"}, {"tls-creds", "nowhere"}},
         string_printf(NBD_MSG_NO_TLS_CREDS, "nowhere")},
        {{{"driver", "nbd"}, {"path", "/p"}, {"tls-creds", "nbd-secret"}},
         string_printf(NBD_MSG_NOT_TLS_CREDS, "nbd-secret")},
        {{{"driver", "nbd"}, {"path", "/p"}, {"tls-creds", "nbd-server-creds"}},
         string_printf(YCRYPTO_TLS_MSG_ENDPOINT, "client")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(open_error(c.opts), c.error) << c.error;
    }
    /* A file name with a legacy option; the name alone opens nothing: its export is gone. */
    Error *err = nullptr;
    EXPECT_EQ(bdrv_open("nbd://h/e", nullptr, test_options({{"driver", "nbd"}, {"host", "x"}}),
                        BDRV_O_RDWR, &err),
              nullptr);
    EXPECT_EQ(take_error(err), string_printf(NBD_MSG_OPTION_WITH_FILENAME, "host"));
    // Parsing this name succeeds but yields an empty dictionary, as in the file name table. The
    // failure therefore comes later, from the open, which finds no address.
    EXPECT_EQ(bdrv_open("nbd:unix:/s:exportname=", nullptr, test_options({{"driver", "nbd"}}),
                        BDRV_O_RDWR, &err),
              nullptr);
    EXPECT_EQ(take_error(err), NBD_MSG_ADDRESS_MISSING);
    (void)unix_base;
}

TEST_F(NbdDriver, tls_hostname_defaults_to_the_host_of_an_inet_address)
{
    // TCP is needed because the default under test is taken from server.host, which a Unix socket
    // address does not have.
    ScriptedNbdServer server(oldstyle(), ScriptedNbdServer::TCP);
    BlockDriverState *bs =
        bdrv_open(nullptr, nullptr,
                  test_options({{"driver", "nbd"},
                                {"server.type", "inet"},
                                {"server.host", "127.0.0.1"},
                                {"server.port", server.address()->u.inet.port}}),
                  BDRV_O_RDWR, &error_abort);
    EXPECT_STREQ(state(bs)->tls_hostname, "127.0.0.1");
    bdrv_refresh_filename(bs);
    // Neither option was given, so these are the driver's own values: 300 for the reconnect delay
    // and 0 for the open timeout.
    EXPECT_EQ(state(bs)->reconnect_delay, 300u);
    EXPECT_EQ(state(bs)->open_timeout, 0u);
    // No export was named, so the name ends after the port, without a slash.
    EXPECT_EQ(std::string(bs->exact_filename),
              std::string("nbd://127.0.0.1:") + server.address()->u.inet.port);
    bdrv_unref(bs);
    EXPECT_EQ(server.finish(), "");
}

/* ---- Open, queries and close ---- */

TEST_F(NbdDriver, open_queries_and_close)
{
    ScriptedNbdServer server(oldstyle());
    BlockDriverState *bs = open(server);
    BDRVNBDState *s = state(bs);
    std::string path = server.address()->u.y_unix.path;

    EXPECT_EQ(s->conn_count, 1u);
    EXPECT_EQ(s->conns[0]->state, NBD_CONN_CONNECTED);
    // The length is the one announced in the greeting. It has to come from there, since the script
    // would never answer a request.
    EXPECT_EQ(bdrv_getlength(bs), (int64_t)SIZE);
    bdrv_refresh_filename(bs);
    EXPECT_EQ(std::string(bs->exact_filename), string_printf(NBD_FILENAME_UNIX, path.c_str()));
    // Follows from SIZE being a multiple of 512 with no minimum block size negotiated.
    EXPECT_EQ(bs->bl.request_alignment, 512u);

    Error *err = nullptr;
    EXPECT_EQ(bdrv_dirname(bs, &err), nullptr);
    EXPECT_EQ(take_error(err), NBD_MSG_NO_DIRNAME);

    BdrvChild *child = nullptr;
    (void)child;
    // An exact request succeeds only for the present size. An inexact one succeeds for any size up
    // to it, so SIZE - 512 returns 0. The exact check comes first: SIZE + 1 gives -ENOTSUP when
    // exact and -EINVAL when not.
    const struct {
        int64_t offset;
        bool exact;
        int ret;
        std::string error;
    } truncates[] = {
        {(int64_t)SIZE, true, 0, TEST_NO_ERROR},
        {(int64_t)SIZE, false, 0, TEST_NO_ERROR},
        {(int64_t)SIZE - 512, false, 0, TEST_NO_ERROR},
        {(int64_t)SIZE + 1, false, -EINVAL, NBD_MSG_CANNOT_GROW},
        {(int64_t)SIZE + 1, true, -ENOTSUP, NBD_MSG_CANNOT_RESIZE},
        {(int64_t)SIZE - 512, true, -ENOTSUP, NBD_MSG_CANNOT_RESIZE},
    };
    for (const auto &t : truncates) {
        int ret = 0;
        // The slot is a coroutine function, so it runs inside one. It is called on the driver
        // directly, which keeps the block layer's own checks of the offset out of the results.
        test_co_run([&] {
            ret = bs->drv->bdrv_co_truncate(bs, t.offset, t.exact, PREALLOC_MODE_OFF,
                                            (BdrvRequestFlags)0, &err);
        });
        EXPECT_EQ(ret, t.ret) << t.offset << " " << t.exact;
        EXPECT_EQ(take_error(err), t.error) << t.offset << " " << t.exact;
    }

    bdrv_unref(bs);
    EXPECT_EQ(server.finish(), "");
    // The only bytes of the whole session, so the length, dirname and truncate calls above were
    // answered without asking the server.
    EXPECT_EQ(server.written(), disconnect_request());

    /* Nothing is left registered: a node of the same name opens again at once. */
    YankInstanceListRef yanks(ymp_query_yank(&error_abort));
    // An empty list is a null pointer, so this shows that closing the node removed its yank
    // registration.
    EXPECT_EQ(yanks, nullptr);
    ScriptedNbdServer again(oldstyle());
    // Uses the default error_abort, so a node name or yank instance still taken would abort here.
    bdrv_unref(open(again));
    EXPECT_EQ(again.finish(), "");
}

TEST_F(NbdDriver, supported_flags_follow_the_export_flags)
{
    // FUA applies to writes and to zero writes, even when the server has no write-zeroes command.
    // Fast zero only qualifies that command, so on its own it adds nothing, and together with it
    // adds BDRV_REQ_NO_FALLBACK.
    const struct {
        uint16_t flags;
        unsigned write_flags;
        unsigned zero_flags;
    } cases[] = {
        {0, 0, 0},
        {NBD_FLAG_SEND_FUA, BDRV_REQ_FORCE_UNIT_ACCESS, BDRV_REQ_FORCE_UNIT_ACCESS},
        {NBD_FLAG_SEND_WRITE_ZEROES, 0, BDRV_REQ_ALLOW_UNMAP},
        {NBD_FLAG_SEND_WRITE_ZEROES | NBD_FLAG_SEND_FAST_ZERO, 0,
         BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK},
        {NBD_FLAG_SEND_FAST_ZERO, 0, 0},
        {NBD_FLAG_SEND_FUA | NBD_FLAG_SEND_WRITE_ZEROES | NBD_FLAG_SEND_FAST_ZERO,
         BDRV_REQ_FORCE_UNIT_ACCESS,
         BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK},
    };
    /* What the block layer grants every node's writes whatever its driver says. */
    const unsigned common = BDRV_REQ_REGISTERED_BUF;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        ScriptedNbdServer server(oldstyle(SIZE, NBD_FLAG_HAS_FLAGS | c.flags));
        BlockDriverState *bs = open(server);
        // The flag in common is granted for writes only, so the zero flags below are compared
        // without it.
        EXPECT_EQ(bs->supported_write_flags, c.write_flags | common);
        EXPECT_EQ(bs->supported_zero_flags, c.zero_flags);
        bdrv_unref(bs);
        EXPECT_EQ(server.finish(), "");
    }
}

TEST_F(NbdDriver, limits_follow_the_negotiated_block_sizes)
{
    ScriptedNbdServer server(oldstyle());
    BlockDriverState *bs = open(server);
    NBDConnState *cs = state(bs)->conns[0];
    // The loop overwrites the negotiated values in place. The copy is put back before the node is
    // released, so that closing works with what was really negotiated.
    NBDExportInfo saved = cs->info;
    // The largest multiple of 512 that fits in a signed 32-bit int: 4194303 * 512 = 2147483136.
    const int64_t max_int_512 = 2147483647 / 512 * 512;

    // The alignment is the minimum block when there is one, otherwise 1 if the size is no multiple
    // of 512 (1000 leaves 488) or if the context flag is set, otherwise 512. Discards are capped
    // at the int maximum rounded down to that alignment, and extended mode gives 0. Transfers are
    // capped at 32 MiB, so a maximum of one byte more is cut back, and a maximum of 0 means that
    // the cap applies.
    const struct {
        uint64_t size;
        uint32_t min, opt, max;
        bool context;
        NBDMode mode;
        uint32_t alignment;
        int64_t max_discard;
        uint32_t max_transfer;
        uint32_t opt_transfer;
    } cases[] = {
        {1000, 0, 0, 0, false, NBD_MODE_STRUCTURED, 1, 2147483647, 32 << 20, 0},
        {SIZE, 0, 0, 0, false, NBD_MODE_STRUCTURED, 512, max_int_512, 32 << 20, 0},
        {SIZE, 0, 0, 0, true, NBD_MODE_STRUCTURED, 1, 2147483647, 32 << 20, 0},
        {SIZE, 4096, 0, 65536, false, NBD_MODE_STRUCTURED, 4096, 2147483647 / 4096 * 4096,
         65536, 0},
        {SIZE, 0, 0, (32 << 20) + 1, false, NBD_MODE_STRUCTURED, 512, max_int_512, 32 << 20, 0},
        {SIZE, 0, 8192, 0, false, NBD_MODE_EXTENDED, 512, 0, 32 << 20, 8192},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        cs->info.size = c.size;
        cs->info.min_block = c.min;
        cs->info.opt_block = c.opt;
        cs->info.max_block = c.max;
        cs->info.base_allocation = c.context;
        cs->info.mode = c.mode;
        // Refreshing keeps a larger opt_transfer that is already set, as the check after the loop
        // shows, so each row has to start from cleared limits.
        bs->bl = {};
        bs->drv->bdrv_refresh_limits(bs, &error_abort);
        EXPECT_EQ(bs->bl.request_alignment, c.alignment);
        EXPECT_EQ(bs->bl.max_pdiscard, c.max_discard);
        EXPECT_EQ(bs->bl.max_pwrite_zeroes, c.max_discard);
        EXPECT_EQ(bs->bl.max_transfer, c.max_transfer);
        EXPECT_EQ(bs->bl.opt_transfer, c.opt_transfer);
    }
    /* A smaller preferred size than the node has already leaves it. */
    bs->bl.opt_transfer = 65536;
    cs->info.opt_block = 4096;
    bs->drv->bdrv_refresh_limits(bs, &error_abort);
    EXPECT_EQ(bs->bl.opt_transfer, 65536u);

    cs->info = saved;
    bdrv_unref(bs);
    EXPECT_EQ(server.finish(), "");
}

TEST_F(NbdDriver, pseudo_file_names)
{
    ScriptedNbdServer server(oldstyle());
    BlockDriverState *bs = open(server);
    BDRVNBDState *s = state(bs);
    // The cases lend the node addresses and names that the test owns. The node's own pointers must
    // be back in place before it is closed, or closing would work on borrowed memory.
    SocketAddress *saved = s->server_addr;
    char *saved_export = s->export_name;

    const std::string long_host(4090, 'h');
    const struct {
        SocketAddressPtr addr;
        const char *export_name;
        std::string expected;
    } cases[] = {
        {unix_address("/s"), "e", "nbd+unix:///e?socket=/s"},
        {unix_address("/s"), nullptr, "nbd+unix://?socket=/s"},
        {inet_address("h", "1"), "e", "nbd://h:1/e"},
        {inet_address("h", "1"), nullptr, "nbd://h:1"},
        {inet_address(long_host, "1"), nullptr, ""},
    };
    for (const auto &c : cases) {
        s->server_addr = c.addr.get();
        s->export_name = const_cast<char *>(c.export_name);
        // A marker, so that a name the driver set to the empty string can be told from one it
        // never touched.
        strcpy(bs->exact_filename, "unchanged");
        bs->drv->bdrv_refresh_filename(bs);
        EXPECT_EQ(std::string(bs->exact_filename), c.expected);
    }
    /* Members "to", "ipv4" and "ipv6" leave the name alone. */
    for (int member = 0; member < 3; member++) {
        SocketAddressPtr addr = inet_address("h", "1");
        // One member is set in each pass, which shows that each of the three is enough by itself
        // to keep the name from being written.
        addr->u.inet.has_to = member == 0;
        addr->u.inet.has_ipv4 = member == 1;
        addr->u.inet.has_ipv6 = member == 2;
        s->server_addr = addr.get();
        strcpy(bs->exact_filename, "unchanged");
        bs->drv->bdrv_refresh_filename(bs);
        EXPECT_STREQ(bs->exact_filename, "unchanged") << member;
    }
    // Must come before the release: the address of the last pass went out of scope with the loop,
    // so server_addr points to freed memory until this line.
    s->server_addr = saved;
    s->export_name = saved_export;
    bdrv_unref(bs);
    EXPECT_EQ(server.finish(), "");
}

TEST_F(NbdDriver, a_read_only_export)
{
    const uint16_t ro = NBD_FLAG_HAS_FLAGS | NBD_FLAG_READ_ONLY;
    {
        ScriptedNbdServer server(oldstyle(SIZE, ro));
        Error *err = nullptr;
        std::string path = server.address()->u.y_unix.path;
        EXPECT_EQ(open(server, {}, BDRV_O_RDWR, &err), nullptr);
        /* The export check has no error target: the block layer's message with the errno. */
        EXPECT_EQ(take_error(err),
                  std::string(BLOCK_MSG_COULD_NOT_OPEN_IMAGE) + ": " + g_strerror(EACCES));
        server.finish();
    }
    ScriptedNbdServer server(oldstyle(SIZE, ro));
    // The same read-write request, but with permission to fall back, so the node opens read-only
    // where the open above failed.
    BlockDriverState *bs = open(server, {}, BDRV_O_RDWR | BDRV_O_AUTO_READ_ONLY);
    EXPECT_TRUE(bdrv_is_read_only(bs));
    Error *err = nullptr;
    // The fallback is not a way around the export's flag: asking for write access later is refused
    // by the driver, and the node stays usable for the close below.
    EXPECT_EQ(bdrv_reopen_set_read_only(bs, false, &err), -EACCES);
    EXPECT_EQ(take_error(err), NBD_MSG_REOPEN_READ_ONLY);
    bdrv_unref(bs);
    EXPECT_EQ(server.finish(), "");
}

TEST_F(NbdDriver, an_unknown_dirty_bitmap_context_fails_the_open)
{
    ScriptedNbdServer server(oldstyle());
    Error *err = nullptr;
    // The old-style handshake has no phase in which a client could ask for a metadata context, so
    // the requested bitmap cannot be negotiated, and the driver gives up after it has connected.
    EXPECT_EQ(open(server, {{"x-dirty-bitmap", "yova:dirty-bitmap:b"}}, BDRV_O_RDWR, &err),
              nullptr);
    EXPECT_EQ(take_error(err),
              std::string(BLOCK_MSG_COULD_NOT_OPEN_IMAGE) + ": " + g_strerror(EINVAL));
    /* The courtesy before the channel goes. */
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.written(), disconnect_request());
}

/* ---- Several connections ---- */

TEST_F(NbdDriver, multi_conn_is_bounded_and_needs_the_server_flag)
{
    // The request is clamped to the range 1 to 16, so "0" gives 1 and "100" gives 16. Without the
    // server's flag the result is 1 whatever was asked.
    const struct {
        const char *multi_conn;
        bool server_allows;
        int connections;
    } cases[] = {
        {"4", true, 4}, {"4", false, 1}, {"0", true, 1}, {"1", true, 1}, {"100", true, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.multi_conn) + (c.server_allows ? " allowed" : ""));
        uint16_t flags = FLAGS | (c.server_allows ? NBD_FLAG_CAN_MULTI_CONN : 0);
        // The 20 lies above the 16 expected for "100", so the count that is reached shows the
        // driver's bound and not the server's.
        ScriptedNbdServer server(oldstyle(SIZE, flags), ScriptedNbdServer::UNIX, 20);
        BlockDriverState *bs = open(server, {{"multi-conn", c.multi_conn}});
        EXPECT_EQ(state(bs)->conn_count, (uint32_t)c.connections);
        // Checked besides conn_count to show that no surplus connection was made and then dropped.
        EXPECT_EQ(server.accepted(), c.connections);
        bdrv_unref(bs);
        EXPECT_EQ(server.finish(), "");
        for (int i = 0; i < c.connections; i++) {
            EXPECT_EQ(server.written(i), disconnect_request()) << i;
        }
    }
}

TEST_F(NbdDriver, connections_are_chosen_round_robin)
{
    ScriptedNbdServer server(oldstyle(SIZE, FLAGS | NBD_FLAG_CAN_MULTI_CONN),
                             ScriptedNbdServer::UNIX, 4);
    BlockDriverState *bs = open(server, {{"multi-conn", "4"}});
    BDRVNBDState *s = state(bs);
    // Reset again after the open, so that the walk starts at index 0 even if opening the node has
    // already advanced the counter.
    nbd_conn_counter_reset_for_test();
    std::vector<int> walk;
    for (int i = 0; i < 5; i++) {
        NBDConnState *cs = choose_connection(s);
        // Turns the pointer into its index in conns; a connection that is not in the array would
        // show up as 4.
        walk.push_back(std::find(s->conns, s->conns + 4, cs) - s->conns);
    }
    // The fifth choice wraps around to the first of the four connections.
    EXPECT_EQ(walk, (std::vector<int>{0, 1, 2, 3, 0}));
    bdrv_unref(bs);
    EXPECT_EQ(server.finish(), "");
}

TEST_F(NbdDriver, a_refused_second_connection_tears_the_first_down)
{
    /* The second client is cut off during its handshake. */
    std::vector<std::vector<NbdStep>> scripts = {
        {nbd_send(nbd_oldstyle_greeting(SIZE, FLAGS | NBD_FLAG_CAN_MULTI_CONN))},
        {nbd_close()}};
    // One script for each connection, in the order they are accepted. The first must announce
    // multi-conn, or the driver would not try a second one.
    ScriptedNbdServer server(scripts);
    Error *err = nullptr;
    EXPECT_EQ(open(server, {{"multi-conn", "2"}}, BDRV_O_RDWR, &err), nullptr);
    // Only the presence of an error is checked, not its text.
    EXPECT_NE(take_error(err), TEST_NO_ERROR);
    EXPECT_EQ(server.finish(), "");
    // The first connection had finished its handshake, so it gets a proper disconnect request even
    // though the open as a whole failed.
    EXPECT_EQ(server.written(0), disconnect_request());
}

/* ---- The state machine ---- */

TEST_F(NbdDriver, channel_errors_move_the_state)
{
    // With -EIO a connected client goes on to reconnect, waiting if the delay is non-zero and not
    // waiting if it is 0. Other errors end in NBD_CONN_QUIT, even from a connecting state. The
    // channel is shut down only when the state was NBD_CONN_CONNECTED.
    const struct {
        const char *reconnect_delay;
        NBDConnStatus from;
        int error;
        NBDConnStatus to;
        bool shut_down;
    } cases[] = {
        {"300", NBD_CONN_CONNECTED, -EIO, NBD_CONN_CONNECTING_WAIT, true},
        {"0", NBD_CONN_CONNECTED, -EIO, NBD_CONN_CONNECTING_NOWAIT, true},
        {"300", NBD_CONN_CONNECTED, -EINVAL, NBD_CONN_QUIT, true},
        {"300", NBD_CONN_CONNECTING_WAIT, -EIO, NBD_CONN_CONNECTING_WAIT, false},
        {"300", NBD_CONN_CONNECTING_NOWAIT, -EIO, NBD_CONN_CONNECTING_NOWAIT, false},
        {"300", NBD_CONN_CONNECTING_WAIT, -EPROTO, NBD_CONN_QUIT, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.error));
        ScriptedNbdServer server(oldstyle());
        BlockDriverState *bs = open(server, {{"reconnect-delay", c.reconnect_delay}});
        NBDConnState *cs = state(bs)->conns[0];
        // Set by hand, so that the connecting states can be tested without a real reconnect. The
        // socket itself is still open in those rows.
        cs->state = c.from;
        nbd_channel_error(cs, c.error);
        EXPECT_EQ(cs->state, c.to);
        if (c.shut_down) {
            /* The server sees the end of the stream before any disconnect request. */
            EXPECT_EQ(server.finish(), "");
            EXPECT_EQ(server.written(), "");
        }
        bdrv_unref(bs);
        // For the rows that were shut down this is a second call. The result is not checked,
        // because rows that leave the node in a connecting or quit state do not promise an orderly
        // end.
        server.finish();
    }
}

TEST_F(NbdDriver, yank_shuts_the_channel_down_and_quits)
{
    ScriptedNbdServer server(oldstyle());
    BlockDriverState *bs = open(server);
    // The name must match the node-name that open() sets, as it is how the yank finds the
    // connection. The list only borrows this object, which therefore has to outlive it.
    YankInstanceRef node = yank_block_node("nbd0");
    BorrowedYankList list({node.get()});
    ymp_yank(list.get(), &error_abort);
    EXPECT_EQ(state(bs)->conns[0]->state, NBD_CONN_QUIT);
    // The server is finished while the node still exists, so the end of the stream and the missing
    // disconnect request are the work of the yank.
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.written(), "");
    bdrv_unref(bs);
}

TEST_F(NbdDriver, cancel_in_flight_stops_the_waiting)
{
    ScriptedNbdServer server(oldstyle());
    BlockDriverState *bs = open(server);
    NBDConnState *cs = state(bs)->conns[0];
    // Paired with to by index; only the waiting state changes. NBD_CONN_CONNECTED comes last, so
    // the node is back in its true state when it is released and closes in the normal way.
    const NBDConnStatus from[] = {NBD_CONN_CONNECTING_WAIT, NBD_CONN_CONNECTING_NOWAIT,
                                  NBD_CONN_QUIT, NBD_CONN_CONNECTED};
    const NBDConnStatus to[] = {NBD_CONN_CONNECTING_NOWAIT, NBD_CONN_CONNECTING_NOWAIT,
                                NBD_CONN_QUIT, NBD_CONN_CONNECTED};
    for (int i = 0; i < 4; i++) {
        cs->state = from[i];
        bs->drv->bdrv_cancel_in_flight(bs);
        EXPECT_EQ(cs->state, to[i]) << i;
    }
    bdrv_unref(bs);
    EXPECT_EQ(server.finish(), "");
}

/*
 * A blocking reconnect attempt in real time: the server holds the second
 * connection's handshake, so the attempt waits until the reconnect-delay
 * timer of one second ends the waiting period. The timer callback takes
 * slots_lock, which the attempt dropped around its wait.
 */
TEST_F(NbdDriver, a_waiting_reconnect_attempt_ends_with_its_timer)
{
    // The first connection is greeted at once. The second is accepted but gets no greeting until
    // release() is called, so connecting succeeds while the handshake hangs.
    std::vector<std::vector<NbdStep>> scripts = {oldstyle(), {nbd_hold(), oldstyle()[0]}};
    ScriptedNbdServer server(scripts);
    BlockDriverState *bs = open(server, {{"reconnect-delay", "1"}});
    NBDConnState *cs = state(bs)->conns[0];
    // The delay of one second is not 0, so the error leads to the waiting state, the one in which
    // an attempt arms the timer.
    nbd_channel_error(cs, -EIO);
    ASSERT_EQ(cs->state, NBD_CONN_CONNECTING_WAIT);

    struct Attempt {
        NBDConnState *cs;
        bool done = false;
    } attempt = {cs};
    // Taken before the attempt starts, so that start plus one second is a true lower bound for the
    // expiry checked below.
    int64_t start = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
    Coroutine *co = yova_coroutine_create(
        [](void *opaque) {
            Attempt *a = static_cast<Attempt *>(opaque);
            // The attempt is entered the way a request would enter it: with slots_lock held and
            // itself counted as the only request in flight.
            yova_mutex_lock(&a->cs->slots_lock);
            a->cs->in_flight = 1;
            nbd_reconnect_attempt(a->cs);
            a->cs->in_flight = 0;
            yova_mutex_unlock(&a->cs->slots_lock);
            a->done = true;
        },
        &attempt);
    // Returns when the coroutine first yields, which happens inside the attempt's wait. The checks
    // that follow look at the node while the attempt is suspended.
    yova_aio_coroutine_enter(yova_get_aio_context(), co);
    // Makes sure that the second connection has reached the server, so the attempt is held up by
    // the handshake and not by the connect.
    ASSERT_TRUE(server.wait_accepted(2));
    ASSERT_FALSE(attempt.done);
    ASSERT_NE(cs->reconnect_delay_timer, nullptr);
    int64_t expiry = timer_expire_time_ns(cs->reconnect_delay_timer);
    EXPECT_GE(expiry, start + NANOSECONDS_PER_SECOND);
    EXPECT_LE(expiry, yova_clock_get_ns(YOVA_CLOCK_REALTIME) + NANOSECONDS_PER_SECOND);

    // The timer and the resumed coroutine run only from this polling. It loops because a poll may
    // return after handling some other event, before the attempt is done.
    while (!attempt.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    // The timer moved the state on and is gone itself. There is no channel either, because the
    // handshake never finished.
    EXPECT_EQ(cs->state, NBD_CONN_CONNECTING_NOWAIT);
    EXPECT_EQ(cs->reconnect_delay_timer, nullptr);
    EXPECT_EQ(cs->ioc, nullptr);

    /*
     * The connect thread outlives the node: the release cuts its handshake
     * short, and the thread frees the object when it ends.
     */
    bdrv_unref(bs);
    server.release();
    server.finish();
    EXPECT_EQ(server.accepted(), 2);
}

/* ---- Open timeout ---- */

TEST_F(NbdDriver, open_timeout_zero_fails_at_once)
{
    // Nothing listens in the new directory, so connecting fails immediately and only a retry could
    // take time.
    TempDir dir;
    std::string path = dir.path("down.sock");
    int64_t start = g_get_monotonic_time();
    std::string error = open_error({{"driver", "nbd"},
                                    {"server.type", "unix"},
                                    {"server.path", path.c_str()},
                                    {"open-timeout", "0"}});
    EXPECT_NE(error, TEST_NO_ERROR);
    // In microseconds, so under one second: shorter than the first pause between attempts, which
    // shows that none was made.
    EXPECT_LT(g_get_monotonic_time() - start, 1000000);
}

/* Real time: the server starts listening while the connect thread pauses 1 and 2 seconds. */
TEST_F(NbdDriver, open_timeout_waits_for_a_late_server)
{
    TempDir dir;
    std::string path = dir.path("late.sock");
    std::unique_ptr<ScriptedNbdServer> server;
    std::thread starter([&] {
        // Attempts fall at about 0, 1 and 3 seconds. A server that appears after 2.5 seconds
        // misses the first two and is found by the third, inside the timeout of 5 seconds.
        g_usleep(2500000);
        server = std::make_unique<ScriptedNbdServer>(oldstyle(), path);
    });
    int64_t start = g_get_monotonic_time();
    BlockDriverState *bs = bdrv_open(nullptr, nullptr,
                                     test_options({{"driver", "nbd"},
                                                   {"server.type", "unix"},
                                                   {"server.path", path.c_str()},
                                                   {"open-timeout", "5"}}),
                                     BDRV_O_RDWR, &error_abort);
    int64_t waited = g_get_monotonic_time() - start;
    // The other thread assigns server, so it may be read here only after the join.
    starter.join();
    // At least the two pauses, 1 + 2 seconds, and less than the timeout: the open ended because an
    // attempt succeeded.
    EXPECT_GE(waited, 3000000);
    EXPECT_LT(waited, 5000000);
    // A successful open must leave no timer armed that could fire later on a working connection.
    EXPECT_EQ(state(bs)->conns[0]->open_timer, nullptr);
    bdrv_unref(bs);
    EXPECT_EQ(server->finish(), "");
}

} // namespace

} // namespace nbd_test
