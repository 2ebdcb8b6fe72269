/*
 * The NBD client's requests against nbdkit, checked with libnbd's tools:
 * writes of many sizes through a block backend read back equal with
 * nbdcopy and cmp, and with nbdsh; what nbdsh writes reads back equal
 * through the node; block status after data writes, zero writes and
 * discards matches nbdinfo --map; image creation through "nbd" zeroes the
 * first sector of an export and refuses to grow it; requests across a
 * server restart (killed by its pid), within "reconnect-delay" and past it;
 * through nbdkit's filters, "multi-conn" spreading requests round-robin and
 * the request flags as the log filter records them, zero writes turned into
 * data writes where the server has no zero command, and ENOSPC from the
 * error filter; and round trips with nbd-server in simple mode and with
 * nbdkit over TLS (X.509 and PSK).
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "block/graph/block.h"
#include "block/io/block-backend-aio.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/protocols/nbd-internal.h"
#include "block/protocols/nbd-messages.h"
#include "block/protocols/nbd.h"
#include "io/channel-tls.h"
#include "tests/support/error.h"
#include "tests/support/nbdkit.h"
#include "tests/support/tls-creds.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/thread-names.h"
#include "util/async/aio.h"
#include "util/host-os.h"
#include "util/thread.h"
#include "util/yova-option.h"

namespace nbd_interop_test {

namespace {

constexpr int64_t MIB = 1 << 20;

std::string pattern(int64_t offset, size_t size, int seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++) {
        out[i] = static_cast<char>((offset + i) * 13 + seed + (offset + i) / 251);
    }
    return out;
}

class NbdInterop : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        REQUIRE_PEER("nbdkit");
        REQUIRE_PEER("nbdcopy");
        REQUIRE_PEER("nbdinfo");
        REQUIRE_PEER("nbdsh");
        bdrv_init();
    }

    void TearDown() override
    {
        blk_unref(blk_);
        bdrv_unref(bs_);
        BlockGraphTest::TearDown();
    }

    /* Before nbdkit goes: it waits for its clients when told to stop. */
    void attach(const Nbdkit &kit, const TestOpts &extra = {})
    {
        attach_unix(kit.socket(), extra);
    }

    void attach_unix(const std::string &sock, const TestOpts &extra = {})
    {
        TestOpts opts = {{"driver", "nbd"},
                         {"node-name", "nbd0"},
                         {"server.type", "unix"},
                         {"server.path", sock.c_str()}};
        opts.insert(opts.end(), extra.begin(), extra.end());
        bs_ = bdrv_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, &error_abort);
        blk_ = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                               BLK_PERM_MASK_ALL, &error_abort);
    }

    NBDConnState *conn(int i = 0) const
    {
        return static_cast<BDRVNBDState *>(bs_->opaque)->conns[i];
    }

    void detach()
    {
        blk_unref(blk_);
        bdrv_unref(bs_);
        blk_ = nullptr;
        bs_ = nullptr;
    }

    /* The export's bytes from offset, as nbdsh reads them. */
    static std::string nbdsh_read(const Nbdkit &kit, int64_t offset, int64_t bytes)
    {
        std::string code = "import sys; sys.stdout.buffer.write(h.pread(" +
                           std::to_string(bytes) + ", " + std::to_string(offset) + "))";
        PeerOptions popts;
        popts.env = nbdkit_peer_env();
        PeerResult r = run_peer({"nbdsh", "-u", kit.uri(), "-c", code}, popts);
        EXPECT_TRUE(r.ok()) << r;
        return r.out;
    }

    TempDir dir_;
    BlockDriverState *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

/* Writes of every size land where they should, on both plugins. */
TEST_F(NbdInterop, writes_of_many_sizes_read_back_equal)
{
    const int64_t size = 128 * MIB;
    const struct {
        int64_t offset;
        int64_t bytes;
    } writes[] = {
        {7, 1},
        {4096 + 1, 4095},
        {65536 + 3, 65536},
        {MIB + 5, MIB},
        {4 * MIB + 9, 32 * MIB},
        {40 * MIB + 11, 48 * MIB}, /* above the largest transfer: the block layer splits it */
    };
    std::string image = dir_.path("image");
    ASSERT_TRUE(g_file_set_contents(image.c_str(), "", 0, nullptr));
    ASSERT_EQ(truncate(image.c_str(), size), 0);

    for (bool file : {false, true}) {
        SCOPED_TRACE(file ? "file" : "memory");
        Nbdkit kit(file ? std::vector<std::string>{"file", "file=" + image}
                        : std::vector<std::string>{"memory", std::to_string(size)});
        ASSERT_TRUE(kit.ready()) << kit.output();
        attach(kit);

        std::string want(size, '\0');
        int seed = 1;
        for (const auto &w : writes) {
            std::string data = pattern(w.offset, w.bytes, seed++);
            EXPECT_EQ(blk_pwrite(blk_, w.offset, w.bytes, data.data(), {}), 0) << w.bytes;
            want.replace(w.offset, w.bytes, data);
        }
        /* Read back through the node too. */
        for (const auto &w : writes) {
            std::string got(w.bytes, '\x55');
            EXPECT_EQ(blk_pread(blk_, w.offset, w.bytes, got.data(), {}), 0);
            EXPECT_TRUE(got == want.substr(w.offset, w.bytes)) << w.bytes;
        }
        EXPECT_EQ(blk_flush(blk_), 0);

        std::string copy = dir_.path("copy"), expected = dir_.path("expected");
        ASSERT_TRUE(g_file_set_contents(expected.c_str(), want.data(), want.size(), nullptr));
        PeerResult r = run_peer({"nbdcopy", kit.uri(), copy});
        ASSERT_TRUE(r.ok()) << r;
        r = run_peer({"cmp", copy, expected});
        EXPECT_TRUE(r.ok()) << r;
        if (file) {
            r = run_peer({"cmp", image, expected});
            EXPECT_TRUE(r.ok()) << r;
        }
        EXPECT_TRUE(nbdsh_read(kit, 4096 + 1, 4095) == want.substr(4096 + 1, 4095));
        EXPECT_TRUE(nbdsh_read(kit, MIB + 5, MIB) == want.substr(MIB + 5, MIB));
        detach();
        unlink(copy.c_str());
    }
}

TEST_F(NbdInterop, what_nbdsh_writes_reads_back_through_the_node)
{
    Nbdkit kit({"memory", "4M"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    PeerOptions popts;
    popts.env = nbdkit_peer_env();
    PeerResult r = run_peer({"nbdsh", "-u", kit.uri(), "-c",
                             "h.pwrite(bytes(range(256)) * 4099, 12345); h.flush()"},
                            popts);
    ASSERT_TRUE(r.ok()) << r;
    attach(kit);
    std::string want;
    for (int i = 0; i < 4099; i++) {
        for (int b = 0; b < 256; b++) {
            want.push_back(static_cast<char>(b));
        }
    }
    std::string got(want.size() + 2000, '\x55');
    EXPECT_EQ(blk_pread(blk_, 12345 - 1000, got.size(), got.data(), {}), 0);
    EXPECT_EQ(got.substr(0, 1000), std::string(1000, '\0'));
    EXPECT_TRUE(got.substr(1000, want.size()) == want);
    EXPECT_EQ(got.substr(1000 + want.size()), std::string(1000, '\0'));
    detach();
}

/* Runs of one kind: offset, length and nbdinfo's type (bit 0 hole, bit 1 zero). */
struct MapRun {
    int64_t offset, length;
    int type;
    bool operator==(const MapRun &o) const
    {
        return offset == o.offset && length == o.length && type == o.type;
    }
};

void add_run(std::vector<MapRun> *runs, int64_t offset, int64_t length, int type)
{
    if (!runs->empty() && runs->back().type == type &&
        runs->back().offset + runs->back().length == offset) {
        runs->back().length += length;
    } else {
        runs->push_back({offset, length, type});
    }
}

std::ostream &operator<<(std::ostream &os, const MapRun &r)
{
    return os << r.offset << "+" << r.length << ":" << r.type;
}

TEST_F(NbdInterop, block_status_matches_nbdinfo_map)
{
    const int64_t size = 8 * MIB;
    Nbdkit kit({"memory", std::to_string(size)});
    ASSERT_TRUE(kit.ready()) << kit.output();
    attach(kit);
    std::string data = pattern(0, 2 * MIB, 3);
    EXPECT_EQ(blk_pwrite(blk_, 0, 2 * MIB, data.data(), {}), 0);
    EXPECT_EQ(blk_pwrite(blk_, 4 * MIB, MIB, data.data(), {}), 0);
    EXPECT_EQ(blk_pwrite_zeroes(blk_, 256 * 1024, 256 * 1024, {}), 0);
    EXPECT_EQ(blk_pwrite_zeroes(blk_, MIB, 512 * 1024, BDRV_REQ_ALLOW_UNMAP), 0);
    EXPECT_EQ(blk_pdiscard(blk_, 4 * MIB + 512 * 1024, 256 * 1024, {}), 0);
    EXPECT_EQ(blk_pwrite_zeroes(blk_, 6 * MIB, MIB, {}), 0);
    EXPECT_EQ(blk_flush(blk_), 0);

    std::vector<MapRun> ours;
    for (int64_t offset = 0; offset < size;) {
        int64_t pnum = 0, map = 0;
        BlockDriverState *file = nullptr;
        int ret = bdrv_block_status(bs_, offset, size - offset, &pnum, &map, &file);
        ASSERT_GE(ret, 0);
        ASSERT_GT(pnum, 0);
        add_run(&ours, offset, pnum,
                ((ret & BDRV_BLOCK_DATA) ? 0 : 1) | ((ret & BDRV_BLOCK_ZERO) ? 2 : 0));
        offset += pnum;
    }

    PeerResult r = run_peer({"nbdinfo", "--map", kit.uri()});
    ASSERT_TRUE(r.ok()) << r;
    std::vector<MapRun> theirs;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        int64_t offset, length;
        int type;
        ASSERT_TRUE(fields >> offset >> length >> type) << line;
        add_run(&theirs, offset, length, type);
    }
    EXPECT_EQ(ours, theirs);
    /* The export is neither all data nor all holes, so the map says something. */
    EXPECT_GT(theirs.size(), 2u);
    detach();
}

TEST_F(NbdInterop, creation_zeroes_the_first_sector_and_cannot_grow)
{
    Nbdkit kit({"memory", "1M"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    PeerOptions popts;
    popts.env = nbdkit_peer_env();
    PeerResult r =
        run_peer({"nbdsh", "-u", kit.uri(), "-c", "h.pwrite(b'\\xff' * 1024, 0)"}, popts);
    ASSERT_TRUE(r.ok()) << r;
    std::string name = kit.uri();

    YovaOpts *opts = yova_opts_create(bdrv_nbd.create_opts, nullptr, false, &error_abort);
    yova_opt_set(opts, "size", "1M", &error_abort);
    EXPECT_EQ(bdrv_create(&bdrv_nbd, name.c_str(), opts, &error_abort), 0);
    yova_opts_del(opts);
    std::string head = nbdsh_read(kit, 0, 1024);
    EXPECT_EQ(head, std::string(512, '\0') + std::string(512, '\xff'));

    opts = yova_opts_create(bdrv_nbd.create_opts, nullptr, false, &error_abort);
    yova_opt_set(opts, "size", "2M", &error_abort);
    ErrorCatch err;
    EXPECT_LT(bdrv_create(&bdrv_nbd, name.c_str(), opts, &err.err), 0);
    EXPECT_EQ(err.text(), NBD_MSG_CANNOT_GROW);
    yova_opts_del(opts);
}

} // namespace

namespace {

/* Writes in flight through the backend, each with its own buffer. */
struct PendingWrites {
    struct One {
        std::string data;
        struct iovec iov;
        YOVAIOVector yiov;
        int ret = -EINPROGRESS;
    };
    std::vector<std::unique_ptr<One>> writes;

    static void done(void *opaque, int ret) { static_cast<One *>(opaque)->ret = ret; }

    void start(BlockBackend *blk, int64_t offset, std::string data)
    {
        auto w = std::make_unique<One>();
        w->data = std::move(data);
        w->iov = {w->data.data(), w->data.size()};
        yova_iovec_init_external(&w->yiov, &w->iov, 1);
        blk_aio_pwritev(blk, offset, &w->yiov, {}, done, w.get());
        writes.push_back(std::move(w));
    }

    void wait()
    {
        for (auto &w : writes) {
            while (w->ret == -EINPROGRESS) {
                aio_poll(yova_get_aio_context(), true);
            }
        }
    }
};

class NbdReconnect : public NbdInterop {
protected:
    void attach_with_delay(const Nbdkit &kit, const char *delay)
    {
        attach(kit, {{"reconnect-delay", delay}});
    }
};

TEST_F(NbdReconnect, waiting_requests_are_sent_again_after_a_restart_within_the_delay)
{
    const int64_t size = 4 * MIB;
    std::string image = dir_.path("image");
    ASSERT_TRUE(g_file_set_contents(image.c_str(), "", 0, nullptr));
    ASSERT_EQ(truncate(image.c_str(), size), 0);
    Nbdkit kit({"file", "file=" + image});
    ASSERT_TRUE(kit.ready()) << kit.output();
    attach_with_delay(kit, "5");

    std::string want(size, '\0');
    std::string first = pattern(0, 65536, 1);
    EXPECT_EQ(blk_pwrite(blk_, 0, first.size(), first.data(), {}), 0);
    want.replace(0, first.size(), first);

    /* The server goes; the writes find the channel broken and wait for the reconnect. */
    kit.kill_now();
    PendingWrites pending;
    for (int i = 1; i <= 8; i++) {
        std::string data = pattern(i * 300000, 65536, i + 1);
        want.replace(i * 300000, data.size(), data);
        pending.start(blk_, i * 300000, data);
    }
    ASSERT_TRUE(kit.start()) << kit.output();
    pending.wait();
    for (auto &w : pending.writes) {
        EXPECT_EQ(w->ret, 0);
    }
    EXPECT_EQ(static_cast<BDRVNBDState *>(bs_->opaque)->conns[0]->state, NBD_CONN_CONNECTED);
    detach();

    std::string expected = dir_.path("expected");
    ASSERT_TRUE(g_file_set_contents(expected.c_str(), want.data(), want.size(), nullptr));
    PeerResult r = run_peer({"cmp", image, expected});
    EXPECT_TRUE(r.ok()) << r;
}

TEST_F(NbdReconnect, requests_fail_after_the_delay_while_the_server_stays_down)
{
    Nbdkit kit({"memory", "4M"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    attach_with_delay(kit, "2");
    std::string data = pattern(0, 4096, 1);
    EXPECT_EQ(blk_pwrite(blk_, 0, data.size(), data.data(), {}), 0);

    /* The connect thread the first waiting request starts is seen by its name. */
    yova_thread_naming(true);
    kit.kill_now();
    int64_t start = yova_host_monotonic_ns();
    PendingWrites waiting;
    waiting.start(blk_, 0, data);
    waiting.start(blk_, 8192, data);
    waiting.wait();
    int64_t waited_ms = (yova_host_monotonic_ns() - start) / 1000000;
    for (auto &w : waiting.writes) {
        EXPECT_EQ(w->ret, -EIO);
    }
    /* The delay timer ended the wait, not the first refused attempt. */
    EXPECT_GE(waited_ms, 1900);

    /* New requests fail at once. */
    start = yova_host_monotonic_ns();
    EXPECT_EQ(blk_pwrite(blk_, 0, data.size(), data.data(), {}), -EIO);
    EXPECT_LT((yova_host_monotonic_ns() - start) / 1000000, 1000);

    /* Back again: once the connect thread has reconnected, requests succeed. */
    ASSERT_TRUE(kit.start()) << kit.output();
    ASSERT_TRUE(wait_threads_gone("nbd-connect"));
    yova_thread_naming(false);
    EXPECT_EQ(blk_pwrite(blk_, 0, data.size(), data.data(), {}), 0);
    std::string got(4096, '\0');
    EXPECT_EQ(blk_pread(blk_, 0, got.size(), got.data(), {}), 0);
    EXPECT_TRUE(got == data);
    detach();
}

} // namespace

namespace {

/* ---- What reaches nbdkit, seen through its filters ---- */

/* The connection of each logged call of action, by the call's offset. */
std::map<uint64_t, std::string> connections_by_offset(const std::string &log,
                                                      const std::string &action)
{
    std::map<uint64_t, std::string> out;
    for (const NbdkitLogCall &c : nbdkit_log_calls(log)) {
        if (c.action == action) {
            out[g_ascii_strtoull(c.fields.at("offset").c_str(), nullptr, 0)] = c.connection;
        }
    }
    return out;
}

TEST_F(NbdInterop, multi_conn_spreads_successive_requests_round_robin)
{
    std::string log = dir_.path("nbdkit.log");
    Nbdkit kit({"--filter=log", "memory", "16M", "logfile=" + log});
    ASSERT_TRUE(kit.ready()) << kit.output();
    attach(kit, {{"multi-conn", "4"}});
    ASSERT_EQ(static_cast<BDRVNBDState *>(bs_->opaque)->conn_count, 4u);
    constexpr int N = 12;
    std::string buf(4096, '\0');
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(blk_pread(blk_, i * 4096, buf.size(), buf.data(), {}), 0);
    }
    detach();

    std::map<uint64_t, std::string> conns = connections_by_offset(log, "Read");
    ASSERT_EQ(conns.size(), (size_t)N);
    /*
     * The counter is shared by every node and advanced by other calls
     * too, so the first connection is not fixed; but any four successive
     * requests use all four, and every fourth the same one.
     */
    for (int i = 0; i + 4 < N; i++) {
        std::set<std::string> window;
        for (int k = 0; k < 4; k++) {
            window.insert(conns[(i + k) * 4096]);
        }
        EXPECT_EQ(window.size(), 4u) << i;
        EXPECT_EQ(conns[i * 4096], conns[(i + 4) * 4096]) << i;
    }
}

TEST_F(NbdInterop, request_flags_reach_nbdkit)
{
    std::string log = dir_.path("nbdkit.log");
    Nbdkit kit({"--filter=log", "memory", "4M", "logfile=" + log});
    ASSERT_TRUE(kit.ready()) << kit.output();
    /* "unmap": the block layer passes leave to unmap on only then. */
    attach(kit, {{"discard", "unmap"}});
    /* Write-back, so that plain writes go without FUA. */
    blk_set_enable_write_cache(blk_, true);
    std::string data = pattern(0, 4096, 9);
    const int64_t K64 = 65536;
    const struct {
        const char *name;
        std::function<int()> call;
        const char *action;
        std::map<std::string, std::string> fields;
    } cases[] = {
        {"write",
         [&] { return blk_pwrite(blk_, 0, 4096, data.data(), {}); },
         "Write",
         {{"offset", "0x0"}, {"count", "0x1000"}, {"fua", "0"}}},
        {"write with FUA",
         [&] { return blk_pwrite(blk_, 0, 4096, data.data(), BDRV_REQ_FORCE_UNIT_ACCESS); },
         "Write",
         {{"fua", "1"}}},
        {"zero write keeping the allocation",
         [&] { return blk_pwrite_zeroes(blk_, K64, K64, {}); },
         "Zero",
         {{"offset", "0x10000"}, {"count", "0x10000"}, {"trim", "0"}, {"fast", "0"}}},
        {"zero write that may unmap",
         [&] { return blk_pwrite_zeroes(blk_, K64, K64, BDRV_REQ_ALLOW_UNMAP); },
         "Zero",
         {{"trim", "1"}, {"fast", "0"}, {"fua", "0"}}},
        {"fast zero write",
         [&] {
             return blk_pwrite_zeroes(
                 blk_, K64, K64,
                 (BdrvRequestFlags)(BDRV_REQ_ALLOW_UNMAP | BDRV_REQ_NO_FALLBACK));
         },
         "Zero",
         {{"trim", "1"}, {"fast", "1"}}},
        {"zero write with FUA",
         [&] { return blk_pwrite_zeroes(blk_, K64, K64, BDRV_REQ_FORCE_UNIT_ACCESS); },
         "Zero",
         {{"trim", "0"}, {"fua", "1"}}},
        {"flush", [&] { return blk_flush(blk_); }, "Flush", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = nbdkit_log_calls(log).size();
        EXPECT_EQ(c.call(), 0);
        std::vector<NbdkitLogCall> calls = nbdkit_log_calls(log);
        ASSERT_EQ(calls.size(), before + 1);
        const NbdkitLogCall &call = calls.back();
        EXPECT_EQ(call.action, c.action);
        for (const auto &[key, value] : c.fields) {
            EXPECT_EQ(call.fields.count(key) ? call.fields.at(key) : "(none)", value) << key;
        }
    }
    detach();
}

TEST_F(NbdInterop, zero_writes_become_data_writes_without_the_zero_command)
{
    std::string log = dir_.path("nbdkit.log");
    /* The log filter sits on the client's side of nozero: it sees what we send. */
    Nbdkit kit(
        {"--filter=log", "--filter=nozero", "memory", "1M", "logfile=" + log, "zeromode=none"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    PeerOptions popts;
    popts.env = nbdkit_peer_env();
    PeerResult r =
        run_peer({"nbdsh", "-u", kit.uri(), "-c", "h.pwrite(b'\\xff' * 131072, 0)"}, popts);
    ASSERT_TRUE(r.ok()) << r;
    size_t nbdsh_calls = nbdkit_log_calls(log).size();
    attach(kit);
    EXPECT_FALSE(conn()->info.flags & NBD_FLAG_SEND_WRITE_ZEROES);
    EXPECT_EQ(blk_pwrite_zeroes(blk_, 4096, 65536, {}), 0);
    detach();

    EXPECT_TRUE(nbdsh_read(kit, 0, 131072) == std::string(4096, '\xff') +
                                                  std::string(65536, '\0') +
                                                  std::string(131072 - 4096 - 65536, '\xff'));
    uint64_t written = 0;
    std::vector<NbdkitLogCall> calls = nbdkit_log_calls(log);
    ASSERT_GT(calls.size(), nbdsh_calls);
    for (const NbdkitLogCall &c : std::span(calls).subspan(nbdsh_calls)) {
        EXPECT_NE(c.action, "Zero");
        if (c.action == "Write") {
            written += g_ascii_strtoull(c.fields.at("count").c_str(), nullptr, 0);
        }
    }
    EXPECT_EQ(written, 65536u);
}

TEST_F(NbdInterop, enospc_from_the_server_reaches_the_caller_and_the_connection_stays)
{
    std::string full = dir_.path("full");
    ASSERT_TRUE(g_file_set_contents(full.c_str(), "", 0, nullptr));
    Nbdkit kit({"--filter=error", "memory", "1M", "error=ENOSPC", "error-pwrite-rate=100%",
                "error-pwrite-file=" + full});
    ASSERT_TRUE(kit.ready()) << kit.output();
    attach(kit);
    std::string data = pattern(512, 4096, 4), got(4096, '\x55');

    EXPECT_EQ(blk_pwrite(blk_, 512, data.size(), data.data(), {}), -ENOSPC);
    EXPECT_EQ(blk_pwrite(blk_, 8192, data.size(), data.data(), {}), -ENOSPC);
    EXPECT_EQ(conn()->state, NBD_CONN_CONNECTED);
    EXPECT_EQ(blk_pread(blk_, 512, got.size(), got.data(), {}), 0);
    EXPECT_EQ(got, std::string(4096, '\0'));

    /* The disk has room again. */
    ASSERT_EQ(unlink(full.c_str()), 0);
    EXPECT_EQ(blk_pwrite(blk_, 512, data.size(), data.data(), {}), 0);
    EXPECT_EQ(blk_pread(blk_, 512, got.size(), got.data(), {}), 0);
    EXPECT_TRUE(got == data);
    detach();
}

/* ---- Round trips with other servers and over TLS ---- */

class NbdRoundTrip : public NbdInterop {
protected:
    static constexpr int64_t SIZE = 4 * MIB;

    void SetUp() override
    {
        NbdInterop::SetUp();
        image_ = dir_.path("image");
        ASSERT_TRUE(g_file_set_contents(image_.c_str(), "", 0, nullptr));
        ASSERT_EQ(truncate(image_.c_str(), SIZE), 0);
    }

    /*
     * Writes (one unaligned), reads back, flushes and trims through the
     * node, which must be open with "discard" "unmap"; the export's file
     * then holds exactly what was written, the trimmed range as zeroes.
     */
    void round_trip()
    {
        std::string want(SIZE, '\0');
        std::string a = pattern(0, MIB, 5), b = pattern(2 * MIB + 7, 5000, 6);
        EXPECT_EQ(blk_pwrite(blk_, 0, a.size(), a.data(), {}), 0);
        EXPECT_EQ(blk_pwrite(blk_, 2 * MIB + 7, b.size(), b.data(), {}), 0);
        want.replace(0, a.size(), a);
        want.replace(2 * MIB + 7, b.size(), b);
        EXPECT_EQ(blk_flush(blk_), 0);
        EXPECT_EQ(blk_pdiscard(blk_, 256 * 1024, 256 * 1024, {}), 0);
        want.replace(256 * 1024, 256 * 1024, std::string(256 * 1024, '\0'));
        EXPECT_EQ(blk_flush(blk_), 0);

        std::string got(3 * MIB, '\x55');
        EXPECT_EQ(blk_pread(blk_, 0, got.size(), got.data(), {}), 0);
        EXPECT_TRUE(got == want.substr(0, got.size()));
        g_autofree char *file = nullptr;
        gsize len = 0;
        ASSERT_TRUE(g_file_get_contents(image_.c_str(), &file, &len, nullptr));
        EXPECT_TRUE(std::string(file, len) == want);
    }

    std::string image_;
};

TEST_F(NbdRoundTrip, nbd_server_in_simple_mode)
{
    REQUIRE_PEER("nbd-server");
    std::string sock = dir_.path("nbd-server.sock");
    std::string conf = dir_.path("nbd-server.conf");
    std::string text = "[generic]\n    unixsock = " + sock +
                       "\n[disk]\n    exportname = " + image_ +
                       "\n    flush = true\n    trim = true\n";
    ASSERT_TRUE(g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr));
    /* -d: in the foreground, for one connection. */
    BackgroundPeer server({"nbd-server", "-C", conf, "-d"});
    ASSERT_TRUE(wait_in_dir(dir_.root(), [&] {
        return g_file_test(sock.c_str(), G_FILE_TEST_EXISTS);
    })) << server.output();
    /*
     * The socket exists a moment before nbd-server listens, and nothing
     * announces the listen; a probe would take its one connection, so the
     * node's own open tries again instead.
     */
    attach_unix(sock, {{"export", "disk"}, {"open-timeout", "10"}, {"discard", "unmap"}});
    EXPECT_EQ(conn()->info.mode, NBD_MODE_SIMPLE);
    EXPECT_TRUE(conn()->info.flags & NBD_FLAG_SEND_TRIM);
    round_trip();
    detach();
}

TEST_F(NbdRoundTrip, nbdkit_over_tls_with_x509_and_psk)
{
    REQUIRE_TLS_TOOLS();
    const std::string &tls = nbdkit_tls_dir();
    const struct {
        const char *type;
        std::string server_flag;
    } cases[] = {
        {TYPE_YCRYPTO_TLS_CREDS_X509, "--tls-certificates=" + tls},
        {TYPE_YCRYPTO_TLS_CREDS_PSK, "--tls-psk=" + tls + "/keys.psk"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(truncate(image_.c_str(), 0), 0);
        ASSERT_EQ(truncate(image_.c_str(), SIZE), 0);
        Nbdkit kit({"--tls=require", c.server_flag, "file", "file=" + image_});
        ASSERT_TRUE(kit.ready()) << kit.output();
        ObjectRef creds = tls_creds(c.type, "client", tls, {}, "tls0");
        /* The server's certificate names "localhost"; a Unix socket has no host. */
        attach(kit,
               {{"tls-creds", "tls0"}, {"tls-hostname", "localhost"}, {"discard", "unmap"}});
        EXPECT_TRUE(object_dynamic_cast(OBJECT(conn()->ioc), TYPE_YIO_CHANNEL_TLS));
        round_trip();
        detach();
        object_unparent(creds.get());
    }
}

} // namespace

} // namespace nbd_interop_test
