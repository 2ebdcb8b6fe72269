/*
 * The NBD client's request path against the scripted NBD server, which
 * negotiates each mode from simple to extended headers and then answers
 * requests as a script says: demultiplexing of replies in any order, the
 * slot limit, reply chunks of reads with their protocol errors, reads at
 * the end of the export, block status with its repairs, the commands and
 * flags each operation puts on the wire, and lost connections.
 *
 * The request slots are called directly, in coroutines that hold the graph
 * read lock as the block layer's callers do, so each test sees exactly the
 * requests it issues. Failure texts are read from the nbd_co_request_fail
 * trace line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "block/graph/block.h"
#include "block/io/block-status.h"
#include "block/graph/graph-lock.h"
#include "block/protocols/nbd-internal.h"
#include "block/protocols/nbd-messages.h"
#include "block/protocols/nbd.h"
#include "tests/support/error.h"
#include "tests/support/nbd-server.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/thread-names.h"
#include "tests/support/trace-capture.h"
#include "tests/support/yank-instance.h"
#include "util/async/aio.h"
#include "util/thread.h"
#include "io/yank.h"

namespace nbd_request_test {

namespace {

using testing::HasSubstr;
using Script = std::vector<NbdStep>;

constexpr uint64_t MIB = 1 << 20;

// Joins the parts in order into one list of steps. An empty part adds nothing, which is how a
// status case without an exchange leaves only the handshake in the script.
Script cat(std::initializer_list<Script> parts)
{
    Script out;
    for (const Script &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

/* Bytes that differ from offset to offset and from one fill to the next. */
std::string pattern(uint64_t offset, size_t size, int seed = 1)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++) {
        // The product alone repeats every 256 bytes, so the quotient is what tells one 4096-byte
        // block from the next: with seed 1, byte 0 is 7 and byte 4096 is 8. Seed 2 shifts every
        // byte by 7, so byte 0 becomes 14.
        out[i] = static_cast<char>((offset + i) * 31 + seed * 7 + (offset + i) / 4096);
    }
    return out;
}

/* One operation on a node in a coroutine of the main context, with the graph read lock. */
struct CoOp {
    std::function<int()> body;
    // Starts as a value that no test expects, so an operation that never finished can't pass for a
    // success or for one of the tested errors.
    int ret = -EINPROGRESS;
    bool done = false;
};

// Runs the body under the graph read lock and stores its result. The CoOp is borrowed: it has to
// outlive the coroutine, which may yield many times inside the body.
void co_op_entry(void *opaque)
{
    CoOp *op = static_cast<CoOp *>(opaque);
    bdrv_graph_co_rdlock();
    op->ret = op->body();
    bdrv_graph_co_rdunlock();
    // Set last, after the result is stored and the lock is dropped. co_wait() takes this flag as
    // leave to return, and run() then lets its CoOp go out of scope, so nothing may touch op after
    // this line.
    op->done = true;
}

// Enters the coroutine right away, so the body runs up to its first wait before this returns.
// Consecutive calls therefore issue their requests in call order, which the server scripts rely
// on. An operation that never has to wait is already done on return.
void co_start(CoOp *op)
{
    yova_aio_coroutine_enter(yova_get_aio_context(), yova_coroutine_create(co_op_entry, op));
}

// Drives the main context until all the given operations are done. The flags are checked before
// each poll because aio_poll() blocks here: polling with nothing outstanding could wait forever.
// With an empty list it returns at once.
void co_wait(const std::vector<CoOp *> &ops)
{
    while (std::any_of(ops.begin(), ops.end(), [](CoOp *op) { return !op->done; })) {
        aio_poll(yova_get_aio_context(), true);
    }
}

/* A read in flight: its buffer and operation. */
struct PendingRead {
    std::string buf;
    YOVAIOVector yiov;
    struct iovec iov;
    CoOp op;
};

// Holds the one node under test. A test opens it with open(), issues requests through
// start_read(), read() or run(), looks at the connection while the node still exists, and then
// drops the node before it asks the server for its verdict.
class NbdRequests : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        nbd_conn_counter_reset_for_test();
    }

    void TearDown() override
    {
        // Still set only when a test returned early, for instance from a failed ASSERT. Tests that
        // reach their end drop the node themselves and clear the pointer, so the reference isn't
        // given up twice. It has to go before the base class tears down the block layer.
        if (bs_) {
            bdrv_unref(bs_);
        }
        BlockGraphTest::TearDown();
    }

    /* Node "nbd0" of the server; requests waiting for a reconnect fail at once. */
    void open(ScriptedNbdServer &server, const TestOpts &extra = {})
    {
        // Kept in a local because the options below hold only a pointer to its characters, which
        // must stay valid until bdrv_open() returns.
        std::string path = server.address()->u.y_unix.path;
        TestOpts opts = {{"driver", "nbd"},
                         {"node-name", "nbd0"},
                         {"server.type", "unix"},
                         {"server.path", path.c_str()},
                         {"reconnect-delay", "0"}};
        // Extra options go after the defaults, so a test that repeats a key, as the yank test does
        // with "reconnect-delay", has its value behind the "0" from above.
        opts.insert(opts.end(), extra.begin(), extra.end());
        // Opened for writing because the same helper serves the write, zero and discard tests.
        // With error_abort a failed open ends the whole test program, so callers needn't check
        // bs_.
        bs_ = bdrv_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, &error_abort);
    }

    // Borrowed from the node's driver state, so the pointer is valid only until bdrv_unref(). The
    // tests read the state and in_flight before they drop the node for that reason.
    NBDConnState *conn(int i = 0) { return static_cast<BDRVNBDState *>(bs_->opaque)->conns[i]; }

    // Reads the state under slots_lock and returns a copy; the state can change again as soon as
    // the guard is gone, so tests call this once their requests have settled.
    NBDConnStatus conn_state(int i = 0)
    {
        YovaMutexGuard guard(&conn(i)->slots_lock);
        return conn(i)->state;
    }

    // Starts a read and returns while it may still be waiting. The caller has to keep the returned
    // object and pass its op to co_wait() before letting go of it, since the client writes into
    // its buffer.
    std::unique_ptr<PendingRead> start_read(uint64_t offset, size_t bytes)
    {
        auto r = std::make_unique<PendingRead>();
        // Filled with a non-zero byte so that zeroes have to be written by the client. A hole or a
        // tail past the export's end that was merely skipped would show up as 0x55.
        r->buf.assign(bytes, '\x55');
        // Set after buf has its final size, because assign() may move the bytes to new storage.
        r->iov = {r->buf.data(), bytes};
        yova_iovec_init_external(&r->yiov, &r->iov, 1);
        BlockDriverState *bs = bs_;
        // The body captures this plain pointer, not r. Returning r hands over ownership but leaves
        // the object where it is on the heap, so p stays valid in the suspended coroutine.
        PendingRead *p = r.get();
        r->op.body = [bs, p, offset, bytes] {
            return nbd_client_co_preadv(bs, offset, bytes, &p->yiov, {});
        };
        co_start(&r->op);
        return r;
    }

    /* A whole read: its result and buffer. */
    std::pair<int, std::string> read(uint64_t offset, size_t bytes)
    {
        auto r = start_read(offset, bytes);
        co_wait({&r->op});
        return {r->op.ret, r->buf};
    }

    // Runs any request function to its end and returns its result. As it doesn't return before the
    // coroutine is done, the body may capture the caller's locals by reference.
    int run(std::function<int()> body)
    {
        CoOp op{std::move(body)};
        co_start(&op);
        co_wait({&op});
        return op.ret;
    }

    BlockDriverState *bs_ = nullptr;
};

/* What a server sends for a read request of a simple-reply mode. */
NbdStep simple_data(size_t request, const std::string &data)
{
    return nbd_reply_simple(request, 0, data);
}

/* ---- Demultiplexing ---- */

TEST_F(NbdRequests, two_reads_answered_in_reverse_order_get_their_own_data)
{
    // Replies name a request by its index in order of arrival, from 0. The server takes both
    // requests before it answers, then sends the answer to request 1 first. A simple reply carries
    // a cookie but no offset, so the cookie is all the client has to find the right buffer; the
    // different lengths would also upset a client that matched by order.
    ScriptedNbdServer server(
        cat({nbd_node_handshake(NBD_MODE_SIMPLE),
             {nbd_expect_request(NBD_CMD_READ, 0, 512),
              nbd_expect_request(NBD_CMD_READ, 4096, 1024), simple_data(1, pattern(4096, 1024)),
              simple_data(0, pattern(0, 512))}}));
    open(server);
    auto a = start_read(0, 512);
    auto b = start_read(4096, 1024);
    co_wait({&a->op, &b->op});
    EXPECT_EQ(a->op.ret, 0);
    EXPECT_EQ(b->op.ret, 0);
    EXPECT_EQ(a->buf, pattern(0, 512));
    EXPECT_EQ(b->buf, pattern(4096, 1024));
    EXPECT_EQ(conn_state(), NBD_CONN_CONNECTED);
    // Dropping the node closes the connection, so the server can reach the end of its script.
    // finish() then returns its complaint, or an empty string when everything went as scripted.
    bdrv_unref(bs_);
    bs_ = nullptr;
    EXPECT_EQ(server.finish(), "");
}

TEST_F(NbdRequests, the_257th_request_waits_for_a_free_slot)
{
    Script script = nbd_node_handshake(NBD_MODE_SIMPLE);
    // These requests take all the slots; their offsets step by 512 so that each reply can be told
    // by position in the script.
    for (int i = 0; i < MAX_NBD_REQUESTS; i++) {
        script.push_back(nbd_expect_request(NBD_CMD_READ, i * 512, 512));
    }
    // Keeps the server from answering until release(), so the test can look at a full slot table
    // without racing against replies.
    script.push_back(nbd_hold());
    script.push_back(simple_data(0, pattern(0, 512)));
    // Only one reply has been sent at this point, so the server can see this request only if that
    // single freed slot was enough to let the waiter go. With 256 slots its offset is 256 * 512 =
    // 131072.
    script.push_back(nbd_expect_request(NBD_CMD_READ, MAX_NBD_REQUESTS * 512, 512));
    for (int i = 1; i <= MAX_NBD_REQUESTS; i++) {
        script.push_back(simple_data(i, pattern(i * 512, 512)));
    }
    ScriptedNbdServer server(script);
    open(server);

    std::vector<std::unique_ptr<PendingRead>> reads;
    // The bound is inclusive: one read more than there are slots.
    for (int i = 0; i <= MAX_NBD_REQUESTS; i++) {
        reads.push_back(start_read(i * 512, 512));
    }
    /* Every request ran until it waited: 256 for replies, the last for a slot. */
    EXPECT_EQ(conn()->in_flight, (unsigned)MAX_NBD_REQUESTS);
    // The extra read is queued here and not counted in in_flight, which shows that the count
    // covers only requests holding a slot.
    EXPECT_FALSE(yova_co_queue_empty(&conn()->slot_waiters));

    server.release();
    std::vector<CoOp *> ops;
    for (auto &r : reads) {
        ops.push_back(&r->op);
    }
    co_wait(ops);
    for (int i = 0; i <= MAX_NBD_REQUESTS; i++) {
        EXPECT_EQ(reads[i]->op.ret, 0) << i;
        // Compared inside EXPECT_TRUE so that a mismatch reports the index and not two buffers of
        // binary data.
        EXPECT_TRUE(reads[i]->buf == pattern(i * 512, 512)) << i;
    }
    EXPECT_EQ(conn()->in_flight, 0u);
    bdrv_unref(bs_);
    bs_ = nullptr;
    EXPECT_EQ(server.finish(), "");
    /* It went out in the first slot once its reply had freed it. */
    ASSERT_EQ(server.cookies().size(), (size_t)MAX_NBD_REQUESTS + 1);
    // A cookie is the slot's index plus one, so slot 0 gives 1. The last request carries the same
    // cookie as the first.
    EXPECT_EQ(server.cookies()[MAX_NBD_REQUESTS], 1u);
}

TEST_F(NbdRequests, three_hundred_reads_answered_in_random_order_complete_once_each)
{
    constexpr int N = 300;
    // A fixed seed keeps the order of the answers the same from run to run, so a failure can be
    // repeated.
    std::mt19937 rng(62);
    // 300 reads of 4096 bytes end at 1228800, which is past 1 MiB, so the export is made 2 MiB
    // large.
    Script script = nbd_node_handshake(NBD_MODE_STRUCTURED, {.size = 2 * MIB});
    /* The first 256 fill every slot; the rest go out as replies free them. */
    for (int i = 0; i < MAX_NBD_REQUESTS; i++) {
        script.push_back(nbd_expect_request(NBD_CMD_READ, i * 4096, 4096));
    }
    std::vector<int> order(MAX_NBD_REQUESTS);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    // All slots are answered before the server reads on. Meanwhile the client may already send
    // waiting requests as slots free up; those stay in the channel until the steps below take
    // them.
    for (int i : order) {
        script.push_back(nbd_reply_chunk(i, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                                         nbd_data_payload(i * 4096, pattern(i * 4096, 4096))));
    }
    /* Which of the waiting requests takes a freed slot first is not fixed. */
    for (int i = MAX_NBD_REQUESTS; i < N; i++) {
        script.push_back(nbd_expect_request_anywhere(NBD_CMD_READ, 4096));
    }
    // The remaining 300 - 256 = 44 requests, numbered 256 to 299 by arrival and shuffled again.
    order.resize(N - MAX_NBD_REQUESTS);
    std::iota(order.begin(), order.end(), MAX_NBD_REQUESTS);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i : order) {
        /* Two chunks each: a hole, then the data of the rest. */
        script.push_back(nbd_reply_chunk_of(i, 0, NBD_REPLY_TYPE_OFFSET_HOLE, [](uint64_t at) {
            return nbd_hole_payload(at, 1024);
        }));
        // Because the offset of request i isn't known when the script is written, the payload is
        // built from the offset the server received. The hole covers the first 1024 bytes and this
        // chunk the other 3072, which makes up the 4096 asked for; only this one carries the done
        // flag.
        script.push_back(nbd_reply_chunk_of(
            i, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_OFFSET_DATA,
            [](uint64_t at) { return nbd_data_payload(at + 1024, pattern(at + 1024, 3072)); }));
    }
    ScriptedNbdServer server(script);
    open(server);

    TraceCapture trace({"nbd_co_request_fail"});
    std::vector<std::unique_ptr<PendingRead>> reads;
    std::vector<CoOp *> ops;
    for (int i = 0; i < N; i++) {
        reads.push_back(start_read(i * 4096, 4096));
        ops.push_back(&reads.back()->op);
    }
    co_wait(ops);
    EXPECT_EQ(trace.take(), "");
    for (int i = 0; i < N; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i]->op.ret, 0);
        // The split by index holds whatever order the waiters went out in: the first 256 reads get
        // a slot as they start, so exactly the later ones are answered with a hole in front.
        std::string want = i < MAX_NBD_REQUESTS
                               ? pattern(i * 4096, 4096)
                               : std::string(1024, '\0') + pattern(i * 4096 + 1024, 3072);
        EXPECT_TRUE(reads[i]->buf == want);
    }
    EXPECT_EQ(conn()->in_flight, 0u);
    bdrv_unref(bs_);
    bs_ = nullptr;
    EXPECT_EQ(server.finish(), "");
}

TEST_F(NbdRequests, an_unknown_cookie_fails_every_waiting_request_and_quits)
{
    // The reply is put together by hand, as the usual step takes its cookie from a request that
    // exists. 300 is above the highest cookie that 256 slots can give. The hold after it keeps the
    // connection open, so the requests fail because of the cookie and not because the server hung
    // up.
    ScriptedNbdServer server(cat(
        {nbd_node_handshake(NBD_MODE_SIMPLE),
         {nbd_expect_request(NBD_CMD_READ, 0, 512), nbd_expect_request(NBD_CMD_READ, 512, 512),
          nbd_expect_request(NBD_CMD_READ, 1024, 512),
          nbd_send(nbd_be32_bytes(NBD_SIMPLE_REPLY_MAGIC) + nbd_be32_bytes(0) +
                   nbd_be64_bytes(300)),
          nbd_hold()}}));
    open(server);
    TraceCapture trace({"nbd_co_request_fail"});
    std::vector<std::unique_ptr<PendingRead>> reads;
    for (int i = 0; i < 3; i++) {
        reads.push_back(start_read(i * 512, 512));
    }
    co_wait({&reads[0]->op, &reads[1]->op, &reads[2]->op});
    for (auto &r : reads) {
        EXPECT_EQ(r->op.ret, -EIO);
    }
    std::string text = trace.take();
    // One matching failure line is enough here; the result codes above already show that each of
    // the three reads was failed.
    EXPECT_THAT(text, HasSubstr(std::string("err: ") + NBD_MSG_CONNECTION_CLOSED +
                                NBD_MSG_UNEXPECTED_COOKIE + "\n"));
    EXPECT_EQ(conn_state(), NBD_CONN_QUIT);
    EXPECT_EQ(conn()->in_flight, 0u);

    /* Later requests fail at the send step: nothing more reaches the server. */
    EXPECT_EQ(read(0, 512).first, -EIO);
    std::string data(512, 'w');
    struct iovec iov = {data.data(), data.size()};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    // A write is tried as well as a read, since it would have a payload to send. The count of
    // three cookies at the end proves that neither reached the server.
    EXPECT_EQ(run([&] { return nbd_client_co_pwritev(bs_, 0, 512, &yiov, {}); }), -EIO);
    server.release();
    bdrv_unref(bs_);
    bs_ = nullptr;
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.cookies().size(), 3u);
}

TEST_F(NbdRequests, reply_forms_must_fit_the_mode)
{
    // The two mismatches end differently: a chunk in simple mode is reported as a closed
    // connection with -EIO, a simple reply to a structured read as a protocol error with -EINVAL.
    // Both leave the connection in the quit state.
    const struct {
        NBDMode mode;
        NbdStep reply;
        int ret;
        const char *error;
    } cases[] = {
        {NBD_MODE_SIMPLE,
         nbd_reply_chunk(0, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                         nbd_data_payload(0, pattern(0, 512))),
         -EIO, "Connection closed: unexpected structured reply"},
        {NBD_MODE_STRUCTURED, simple_data(0, pattern(0, 512)), -EINVAL,
         "Protocol error: simple reply when structured reply chunk was expected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        ScriptedNbdServer server(cat(
            {nbd_node_handshake(c.mode), {nbd_expect_request(NBD_CMD_READ, 0, 512), c.reply}}));
        // Each case opens a node of the same name, so the previous one has to be dropped at the
        // end of the loop body first.
        open(server);
        TraceCapture trace({"nbd_co_request_fail"});
        EXPECT_EQ(read(0, 512).first, c.ret);
        EXPECT_THAT(trace.take(), HasSubstr(std::string("err: ") + c.error + "\n"));
        EXPECT_EQ(conn_state(), NBD_CONN_QUIT);
        bdrv_unref(bs_);
        bs_ = nullptr;
        EXPECT_EQ(server.finish(), "");
    }
}

} // namespace

namespace {

/* ---- Chunks of a read ---- */

struct ChunkCase {
    const char *name;
    Script replies; /* to request 0, a read of 1 MiB at 0 */
    int ret;
    const char *error = nullptr;  /* in the failure trace, or none */
    const char *notice = nullptr; /* another trace line expected */
    // Decides both the script and the check: when true a second request and its answer are added
    // and the read must work, when false the connection must have quit.
    bool connected = false;       /* the connection stays (the next read works) */
    // An empty string means that the buffer isn't compared, as for failed reads, whose contents
    // are left open.
    std::string want = "";        /* the buffer, when checked */
    NbdExportShape shape = {};
};

TEST_F(NbdRequests, chunks_of_a_read)
{
    const uint16_t DONE = NBD_REPLY_FLAG_DONE;
    // A quarter of the read, 262144 bytes, so that cases can describe the range as four parts.
    const uint32_t Q = MIB / 4;
    // Some cases sit right at a limit. Data of 512 bytes at MIB - 511 ends one byte too far. A
    // hole payload is 8 bytes of offset and 4 of length, so cutting one byte leaves 11. A data
    // payload of 8 bytes is an offset with no data behind it. The overlapping hole starts at 2 * Q
    // - 512 and still ends at 1 MiB, so 512 bytes are covered twice. The error message claims 10
    // bytes where 3 follow.
    const ChunkCase cases[] = {
        {"data and hole chunks cover the range",
         {nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_OFFSET_DATA, nbd_data_payload(0, pattern(0, Q))),
          nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_OFFSET_HOLE, nbd_hole_payload(Q, Q)),
          nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                          nbd_data_payload(2 * Q, pattern(2 * Q, 2 * Q)))},
         0,
         nullptr,
         nullptr,
         true,
         pattern(0, Q) + std::string(Q, '\0') + pattern(2 * Q, 2 * Q)},
        {"one data chunk covers the range",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                          nbd_data_payload(0, pattern(0, MIB)))},
         0,
         nullptr,
         nullptr,
         true,
         pattern(0, MIB)},
        {"chunks out of order cover the range",
         {nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_OFFSET_HOLE, nbd_hole_payload(Q, Q)),
          nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_OFFSET_DATA,
                          nbd_data_payload(3 * Q, pattern(3 * Q, Q))),
          nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_OFFSET_DATA, nbd_data_payload(0, pattern(0, Q))),
          nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_HOLE, nbd_hole_payload(2 * Q, Q))},
         0,
         nullptr,
         nullptr,
         true,
         pattern(0, Q) + std::string(2 * Q, '\0') + pattern(3 * Q, Q)},
        {"no data chunk at all",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_NONE, "")},
         -EIO,
         NBD_MSG_READ_NOT_COVERED,
         nullptr,
         true},
        {"half of the range covered",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                          nbd_data_payload(0, pattern(0, 2 * Q)))},
         -EIO,
         NBD_MSG_READ_NOT_COVERED,
         nullptr,
         true},
        {"data and hole leave a gap",
         {nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_OFFSET_DATA, nbd_data_payload(0, pattern(0, Q))),
          nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_HOLE, nbd_hole_payload(2 * Q, 2 * Q))},
         -EIO,
         NBD_MSG_READ_NOT_COVERED,
         nullptr,
         true},
        {"a hole overlaps the data",
         {nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_OFFSET_DATA,
                          nbd_data_payload(0, pattern(0, 2 * Q))),
          nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_HOLE,
                          nbd_hole_payload(2 * Q - 512, 2 * Q + 512))},
         -EINVAL,
         NBD_MSG_OVERLAPPING_CHUNKS},
        {"the same data twice, the rest uncovered",
         {nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_OFFSET_DATA, nbd_data_payload(0, pattern(0, Q))),
          nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                          nbd_data_payload(0, pattern(0, Q)))},
         -EINVAL,
         NBD_MSG_OVERLAPPING_CHUNKS},
        {"data past the end",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                          nbd_data_payload(MIB - 511, pattern(0, 512)))},
         -EINVAL,
         "Protocol error: server sent chunk exceeding requested region"},
        {"hole payload of 11 bytes",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_HOLE,
                          nbd_hole_payload(0, 512).substr(1))},
         -EINVAL,
         "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_HOLE"},
        {"hole past the end",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_HOLE,
                          nbd_hole_payload(MIB - 512, 1024))},
         -EINVAL,
         "Protocol error: server sent chunk exceeding requested region"},
        {"data payload of 8 bytes",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_DATA, nbd_be64_bytes(0))},
         -EINVAL,
         "Protocol error: invalid payload for NBD_REPLY_TYPE_OFFSET_DATA"},
        {"none without done",
         {nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_NONE, "")},
         -EINVAL,
         "Protocol error: NBD_REPLY_TYPE_NONE chunk without NBD_REPLY_FLAG_DONE flag set"},
        {"none with a length",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_NONE, "abcd")},
         -EINVAL,
         "Protocol error: NBD_REPLY_TYPE_NONE chunk with nonzero length"},
        {"an error chunk answers the request",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_ERROR, nbd_error_payload(NBD_EIO, "abc"))},
         -EIO,
         nullptr,
         nullptr,
         true},
        {"an error at an offset, then done",
         {nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_ERROR_OFFSET,
                          nbd_error_payload(NBD_ENOSPC, "") + nbd_be64_bytes(512)),
          nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_NONE, "")},
         -ENOSPC,
         nullptr,
         nullptr,
         true},
        {"error 0",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_ERROR, nbd_error_payload(0, ""))},
         -EINVAL,
         "Protocol error: server sent structured error chunk with error = 0"},
        {"error message longer than the payload",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_ERROR,
                          nbd_be32_bytes(NBD_EIO) + nbd_be16_bytes(10) + "abc")},
         -EINVAL,
         "Protocol error: server sent structured error chunk with incorrect message size"},
        {"error payload of 5 bytes",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_ERROR, nbd_be32_bytes(NBD_EIO) + "a")},
         -EINVAL,
         "Protocol error: invalid payload for structured error"},
        {"block status answering a read",
         {nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_BLOCK_STATUS, nbd_status_payload(7, 512, 0))},
         -EINVAL,
         "Unexpected reply type: 5 (block status (32-bit)) for CMD_READ"},
        {"unaligned data chunks from a server with block sizes",
         {nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_OFFSET_DATA,
                          nbd_data_payload(0, pattern(0, 1000))),
          nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                          nbd_data_payload(1000, pattern(1000, MIB - 1000)))},
         0,
         nullptr,
         "nbd_structured_read_compliance server sent non-compliant unaligned read data chunk\n",
         true,
         pattern(0, MIB),
         NbdExportShape{.min_block = 4096, .opt_block = 4096, .max_block = 32 * MIB}},
    };
    for (const ChunkCase &c : cases) {
        SCOPED_TRACE(c.name);
        Script script = cat({nbd_node_handshake(NBD_MODE_STRUCTURED, c.shape),
                             {nbd_expect_request(NBD_CMD_READ, 0, MIB)},
                             c.replies});
        if (c.connected) {
            // The second answer uses seed 2, so data left over from the first reply can't be
            // mistaken for it.
            script.push_back(nbd_expect_request(NBD_CMD_READ, 0, 512));
            script.push_back(nbd_reply_chunk(1, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                                             nbd_data_payload(0, pattern(0, 512, 2))));
        }
        ScriptedNbdServer server(script);
        open(server);
        // Starts after the node is open, so the text holds only lines caused by the read.
        TraceCapture trace({"nbd_co_request_fail", "nbd_structured_read_compliance"});
        auto [ret, buf] = read(0, MIB);
        EXPECT_EQ(ret, c.ret);
        std::string text = trace.take();
        if (c.error) {
            EXPECT_THAT(text, HasSubstr(std::string("err: ") + c.error + "\n"));
        } else {
            // Looks only for the failure line, because a case may expect a compliance line in the
            // same text. An error that the server itself reports isn't logged as a request
            // failure, so such cases have a non-zero result and still come here.
            EXPECT_THAT(text, testing::Not(HasSubstr("nbd_co_request_fail")));
        }
        if (c.notice) {
            EXPECT_THAT(text, HasSubstr(c.notice));
        }
        if (!c.want.empty()) {
            EXPECT_TRUE(buf == c.want);
        }
        if (c.connected) {
            EXPECT_EQ(conn_state(), NBD_CONN_CONNECTED);
            // This works only if the first reply was consumed to its last byte. Anything left in
            // the channel would be taken for the header of the next reply.
            auto [ret2, buf2] = read(0, 512);
            EXPECT_EQ(ret2, 0);
            EXPECT_TRUE(buf2 == pattern(0, 512, 2));
        } else {
            EXPECT_EQ(conn_state(), NBD_CONN_QUIT);
        }
        // The slot must be given back on failure too, whether or not the connection survives.
        EXPECT_EQ(conn()->in_flight, 0u);
        bdrv_unref(bs_);
        bs_ = nullptr;
        EXPECT_EQ(server.finish(), "");
    }
}

/* ---- The end of the export ---- */

TEST_F(NbdRequests, reads_across_the_end_of_the_export_zero_the_tail)
{
    // The export ends at 1048476, and a read of 512 bytes at 1048064 has 412 bytes inside it and
    // 100 beyond.
    const uint64_t size = MIB - 100;
    const uint64_t last = MIB - 512;
    for (NBDMode mode : {NBD_MODE_SIMPLE, NBD_MODE_STRUCTURED}) {
        SCOPED_TRACE(mode);
        // Both reads are answered by this same step, which names request 0. That fits because the
        // second read starts after the first has freed slot 0 and so goes out with the same
        // cookie.
        NbdStep answer =
            mode == NBD_MODE_SIMPLE
                ? simple_data(0, pattern(last, 412))
                : nbd_reply_chunk(0, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                                  nbd_data_payload(last, pattern(last, 412)));
        /* The second read, answered like the first, shows nothing was left unread. */
        ScriptedNbdServer server(cat({nbd_node_handshake(mode, {.size = size}),
                                      {nbd_expect_request(NBD_CMD_READ, last, 412), answer,
                                       nbd_expect_request(NBD_CMD_READ, last, 412), answer}}));
        open(server);
        for (int i = 0; i < 2; i++) {
            auto [ret, buf] = read(last, 512);
            EXPECT_EQ(ret, 0);
            // The server sent only 412 bytes, so the client itself must have cleared the last 100,
            // which start_read() had filled with 0x55.
            EXPECT_TRUE(buf == pattern(last, 412) + std::string(100, '\0'));
        }
        /* Wholly past the end: nothing is sent. */
        auto [ret, buf] = read(size, 100);
        // The read starts exactly at the export's size, so no byte of it exists on the server and
        // the client answers with zeroes alone. The two cookies counted below belong to the reads
        // before it.
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(buf, std::string(100, '\0'));
        EXPECT_EQ(conn_state(), NBD_CONN_CONNECTED);
        bdrv_unref(bs_);
        bs_ = nullptr;
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.cookies().size(), 2u);
    }
}

/* ---- Block status ---- */

struct StatusCase {
    const char *name;
    NBDMode mode;
    uint64_t offset;
    uint64_t bytes;
    Script exchange; /* the request (when one goes out) and its answer */
    int ret;
    // Compared only when the query succeeds; the failing cases put 0 here as a filler.
    int64_t pnum;
    const char *error = nullptr;
    const char *notice = nullptr;
    NbdExportShape shape = {};
    TestOpts opts = {};
};

TEST_F(NbdRequests, block_status)
{
    const uint16_t DONE = NBD_REPLY_FLAG_DONE;
    const int OFS = BDRV_BLOCK_OFFSET_VALID;
    const int DATA = BDRV_BLOCK_DATA;
    const int ZERO = BDRV_BLOCK_ZERO;
    // A single final chunk with one extent. The chunk type sets the width of the extent fields and
    // the extended argument sets the form of the header; they are separate so that a narrow chunk
    // can be sent under extended headers. The default id 7 is the context id the client
    // negotiated.
    auto status = [](uint64_t len, uint64_t flags, uint16_t type = NBD_REPLY_TYPE_BLOCK_STATUS,
                     bool extended = false, uint32_t id = 7) {
        return nbd_reply_chunk(
            0, NBD_REPLY_FLAG_DONE, type,
            nbd_status_payload(id, len, flags, type == NBD_REPLY_TYPE_BLOCK_STATUS_EXT),
            extended);
    };
    auto ask = [](uint64_t offset, uint64_t len) {
        return nbd_expect_request(NBD_CMD_BLOCK_STATUS, offset, len);
    };
    const NbdExportShape aligned = {
        .min_block = 4096, .opt_block = 4096, .max_block = 32 * MIB};
    // Flags 3 mean a hole that reads as zeroes, 2 zeroes that are allocated, 0 plain data. With
    // 4096-byte blocks an extent of 1000 is rounded up to 4096 and, as the rest is unknown,
    // reported as data; one of 10000 is rounded down to 8192 and keeps its status. Without
    // extended headers 3 GiB is cut to 2147483647. A depth of 3 is lowered to 2, or it would read
    // as a hole. The oversized payload is 12 + 992 = 1004 bytes.
    const StatusCase cases[] = {
        {"no meta context: data, nothing sent",
         NBD_MODE_STRUCTURED,
         4096,
         8192,
         {},
         DATA | OFS,
         8192,
         nullptr,
         nullptr,
         {.context = false}},
        {"a hole",
         NBD_MODE_STRUCTURED,
         4096,
         65536,
         {ask(4096, 65536), status(8192, 3)},
         ZERO | OFS,
         8192},
        {"data",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536), status(65536, 0)},
         DATA | OFS,
         65536},
        {"allocated zeroes",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536), status(512, 2)},
         DATA | ZERO | OFS,
         512},
        {"the length is cut below extended headers",
         NBD_MODE_STRUCTURED,
         0,
         3ull << 30,
         {ask(0, 2147483647), status(4096, 0)},
         DATA | OFS,
         4096,
         nullptr,
         nullptr,
         {.size = 4ull << 30}},
        {"the whole length with extended headers",
         NBD_MODE_EXTENDED,
         0,
         3ull << 30,
         {ask(0, 3ull << 30), status(4096, 0, NBD_REPLY_TYPE_BLOCK_STATUS_EXT, true)},
         DATA | OFS,
         4096,
         nullptr,
         nullptr,
         {.size = 4ull << 30}},
        {"a narrow chunk with extended headers",
         NBD_MODE_EXTENDED,
         0,
         65536,
         {ask(0, 65536), status(4096, 0, NBD_REPLY_TYPE_BLOCK_STATUS, true)},
         DATA | OFS,
         4096,
         nullptr,
         "nbd_extended_headers_compliance server sent non-compliant block_status chunk not "
         "matching choice of extended headers\n"},
        {"two chunks",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536),
          nbd_reply_chunk(0, 0, NBD_REPLY_TYPE_BLOCK_STATUS, nbd_status_payload(7, 4096, 0)),
          status(4096, 0)},
         -EINVAL,
         0,
         "Several BLOCK_STATUS chunks in reply"},
        {"a short unaligned extent",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536), status(1000, 3)},
         DATA | OFS,
         4096,
         nullptr,
         "nbd_parse_blockstatus_compliance ignoring extra data from non-compliant server: extent "
         "length is unaligned\n",
         aligned},
        {"a long unaligned extent",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536), status(10000, 3)},
         ZERO | OFS,
         8192,
         nullptr,
         "extent length is unaligned\n",
         aligned},
        {"an extent longer than asked",
         NBD_MODE_STRUCTURED,
         0,
         4096,
         {ask(0, 4096), status(8192, 0)},
         DATA | OFS,
         4096,
         nullptr,
         "ignoring extra data from non-compliant server: extent length too large\n"},
        {"extra extents",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536), nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_BLOCK_STATUS,
                                         nbd_status_payload(7, 4096, 3) + nbd_be32_bytes(4096) +
                                             nbd_be32_bytes(0))},
         ZERO | OFS,
         4096,
         nullptr,
         "ignoring extra data from non-compliant server: unexpected extent count\n"},
        {"allocation depth 3 counts as 2",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536), status(4096, 3)},
         DATA | ZERO | OFS,
         4096,
         nullptr,
         nullptr,
         {.context_name = NBD_META_ALLOCATION_DEPTH},
         {{"x-dirty-bitmap", NBD_META_ALLOCATION_DEPTH}}},
        {"a zero-length extent",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536), status(0, 0)},
         -EINVAL,
         0,
         "Protocol error: server sent status chunk with zero length"},
        {"another context id",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536), status(4096, 0, NBD_REPLY_TYPE_BLOCK_STATUS, false, 9)},
         -EINVAL,
         0,
         "Protocol error: unexpected context id 9 for NBD_REPLY_TYPE_BLOCK_STATUS, when "
         "negotiated context id is 7"},
        {"another context id in a chunk that is not the last",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         /* One send: the next chunk is in the channel before the first one fails. */
         {ask(0, 65536), nbd_send(nbd_chunk_bytes(1, 0, NBD_REPLY_TYPE_BLOCK_STATUS,
                                                  nbd_status_payload(9, 4096, 0)) +
                                  nbd_chunk_bytes(1, DONE, NBD_REPLY_TYPE_BLOCK_STATUS,
                                                  nbd_status_payload(7, 4096, 0)))},
         -EINVAL,
         0,
         "Protocol error: unexpected context id 9 for NBD_REPLY_TYPE_BLOCK_STATUS, when "
         "negotiated context id is 7"},
        {"a payload above 1000 bytes",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536),
          nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_BLOCK_STATUS,
                          nbd_status_payload(7, 4096, 0) + std::string(992, '\0'))},
         -EINVAL,
         0,
         "Payload too large"},
        {"no extent at all",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536), nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_NONE, "")},
         -EIO,
         0,
         "Server did not reply with any status extents"},
        {"the server's error",
         NBD_MODE_STRUCTURED,
         0,
         65536,
         {ask(0, 65536),
          nbd_reply_chunk(0, DONE, NBD_REPLY_TYPE_ERROR, nbd_error_payload(NBD_EPERM, "no"))},
         -EPERM,
         0},
        {"past the export's end: zeroes, nothing sent",
         NBD_MODE_STRUCTURED,
         MIB - 100,
         100,
         {},
         ZERO,
         100,
         nullptr,
         nullptr,
         {.size = MIB - 100}},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedNbdServer server(cat({nbd_node_handshake(c.mode, c.shape), c.exchange}));
        open(server, c.opts);
        // The wildcard takes in both the extended header and the block status compliance events
        // that the notices below name.
        TraceCapture trace({"nbd_co_request_fail", "nbd_*_compliance"});
        // Start values that no successful case expects, so a result the client forgot to set is
        // noticed.
        int64_t pnum = -1, map = -1;
        BlockDriverState *file = nullptr;
        int ret = run([&] {
            return nbd_client_co_block_status(bs_, 0, c.offset, c.bytes, &pnum, &map, &file);
        });
        EXPECT_EQ(ret, c.ret);
        std::string text = trace.take();
        if (c.error) {
            EXPECT_THAT(text, HasSubstr(std::string("err: ") + c.error + "\n"));
        } else {
            EXPECT_THAT(text, testing::Not(HasSubstr("nbd_co_request_fail")));
        }
        if (c.notice) {
            EXPECT_THAT(text, HasSubstr(c.notice));
        } else {
            EXPECT_THAT(text, testing::Not(HasSubstr("compliance")));
        }
        if (ret >= 0) {
            EXPECT_EQ(pnum, c.pnum);
            // The mapping is defined only when the offset bit is set; then it is the identity, the
            // same offset in the node itself. The query past the export's end reports zeroes
            // without that bit, so its map and file aren't looked at.
            if (ret & OFS) {
                EXPECT_EQ(map, (int64_t)c.offset);
                EXPECT_EQ(file, bs_);
            }
        }
        bdrv_unref(bs_);
        bs_ = nullptr;
        EXPECT_EQ(server.finish(), "");
        // No case sends more than one request, not even where the reply had to be repaired or came
        // up short.
        size_t sent = c.exchange.empty() ? 0 : 1;
        ASSERT_EQ(server.cookies().size(), sent);
        if (sent) {
            // The client asks for one extent only, which is why a reply with more of them counts
            // as non-compliant in the case above.
            EXPECT_EQ(server.request_flags()[0], NBD_CMD_FLAG_REQ_ONE);
        }
    }
}

/* ---- Commands and flags ---- */

TEST_F(NbdRequests, commands_and_flags_on_the_wire)
{
    // Everything is offered here, so each operation can reach the wire with its flags. Without
    // these bits the client answers some of them on its own, as the next test shows.
    const uint16_t all = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH | NBD_FLAG_SEND_FUA |
                         NBD_FLAG_SEND_TRIM | NBD_FLAG_SEND_WRITE_ZEROES |
                         NBD_FLAG_SEND_FAST_ZERO;
    std::string data = pattern(0, 4096);
    struct iovec iov = {data.data(), data.size()};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    // Each row pairs the expected wire request with the call that causes it. For zero writes the
    // sense of one flag is turned round: without BDRV_REQ_ALLOW_UNMAP the server is told not to
    // make a hole, and with it nothing is sent. BDRV_REQ_NO_FALLBACK becomes the fast zero flag.
    const struct {
        const char *name;
        uint16_t type;
        uint64_t offset, length;
        uint16_t flags;
        std::function<int(BlockDriverState *)> call;
    } cases[] = {
        {"write", NBD_CMD_WRITE, 4096, 4096, 0,
         [&](BlockDriverState *bs) {
             return nbd_client_co_pwritev(bs, 4096, 4096, &yiov, {});
         }},
        {"write with FUA", NBD_CMD_WRITE, 0, 4096, NBD_CMD_FLAG_FUA,
         [&](BlockDriverState *bs) {
             return nbd_client_co_pwritev(bs, 0, 4096, &yiov, BDRV_REQ_FORCE_UNIT_ACCESS);
         }},
        {"zero write keeping the allocation", NBD_CMD_WRITE_ZEROES, 512, 65536,
         NBD_CMD_FLAG_NO_HOLE,
         [](BlockDriverState *bs) { return nbd_client_co_pwrite_zeroes(bs, 512, 65536, {}); }},
        {"zero write that may unmap", NBD_CMD_WRITE_ZEROES, 0, 65536, 0,
         [](BlockDriverState *bs) {
             return nbd_client_co_pwrite_zeroes(bs, 0, 65536, BDRV_REQ_ALLOW_UNMAP);
         }},
        {"fast zero write with FUA", NBD_CMD_WRITE_ZEROES, 0, 65536,
         NBD_CMD_FLAG_FAST_ZERO | NBD_CMD_FLAG_FUA,
         [](BlockDriverState *bs) {
             return nbd_client_co_pwrite_zeroes(bs, 0, 65536,
                                                (BdrvRequestFlags)(BDRV_REQ_ALLOW_UNMAP |
                                                                   BDRV_REQ_NO_FALLBACK |
                                                                   BDRV_REQ_FORCE_UNIT_ACCESS));
         }},
        {"discard", NBD_CMD_TRIM, 8192, 1024, 0,
         [](BlockDriverState *bs) { return nbd_client_co_pdiscard(bs, 8192, 1024); }},
        {"flush", NBD_CMD_FLUSH, 0, 0, 0,
         [](BlockDriverState *bs) { return nbd_client_co_flush(bs); }},
    };
    for (NBDMode mode : {NBD_MODE_SIMPLE, NBD_MODE_STRUCTURED, NBD_MODE_EXTENDED}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in mode " + std::to_string(mode));
            /* The answer of a structured mode is a done none chunk; close flushes again. */
            NbdStep answer = mode == NBD_MODE_SIMPLE
                                 ? nbd_reply_simple(0, 0)
                                 : nbd_reply_chunk(0, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_NONE,
                                                   "", mode == NBD_MODE_EXTENDED);
            // Request 0 is the operation and request 1 the flush sent when the node closes, so
            // even the flush case sees two flushes.
            ScriptedNbdServer server(
                cat({nbd_node_handshake(mode, {.flags = all}),
                     {nbd_expect_request(c.type, c.offset, c.length), answer,
                      nbd_expect_request(NBD_CMD_FLUSH, 0, 0), nbd_reply_simple(1, 0)}}));
            open(server);
            EXPECT_EQ(run([&] { return c.call(bs_); }), 0);
            bdrv_unref(bs_);
            bs_ = nullptr;
            EXPECT_EQ(server.finish(), "");
            ASSERT_EQ(server.request_flags().size(), 2u);
            // Only the first entry belongs to the operation; the second is the flush from closing.
            EXPECT_EQ(server.request_flags()[0], c.flags);
            if (c.type == NBD_CMD_WRITE) {
                EXPECT_THAT(server.written(), HasSubstr(data));
            }
        }
    }
}

TEST_F(NbdRequests, operations_the_export_does_not_offer)
{
    // The default handshake has no steps after it, so any request, including a flush at close,
    // would make the server complain.
    ScriptedNbdServer server(nbd_node_handshake(NBD_MODE_STRUCTURED));
    open(server);
    // A zero write has to report that it can't be done, since the data would otherwise be wrong.
    // Discard is only a hint and a flush isn't wanted by this export, so those two succeed without
    // a request.
    EXPECT_EQ(run([this] { return nbd_client_co_pwrite_zeroes(bs_, 0, 4096, {}); }), -ENOTSUP);
    EXPECT_EQ(run([this] { return nbd_client_co_pdiscard(bs_, 0, 4096); }), 0);
    EXPECT_EQ(run([this] { return nbd_client_co_flush(bs_); }), 0);
    /* Zero-length requests go nowhere either. */
    EXPECT_EQ(read(0, 0).first, 0);
    bdrv_unref(bs_);
    bs_ = nullptr;
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.cookies().size(), 0u);
}

} // namespace

namespace {

/* ---- Lost connections ---- */

TEST_F(NbdRequests,
       a_dropped_connection_fails_waiting_requests_then_reconnects_in_the_background)
{
    /* The first client is dropped with two reads waiting; the second serves one read. */
    ScriptedNbdServer server(std::vector<Script>{
        cat({nbd_node_handshake(NBD_MODE_STRUCTURED),
             {nbd_expect_request(NBD_CMD_READ, 0, 512),
              nbd_expect_request(NBD_CMD_READ, 512, 512), nbd_close()}}),
        cat({nbd_node_handshake(NBD_MODE_STRUCTURED),
             {nbd_expect_request(NBD_CMD_READ, 4096, 512),
              nbd_reply_chunk(0, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                              nbd_data_payload(4096, pattern(4096, 512)))}}),
    });
    // Each inner script serves one connection, in the order they are accepted, and request indexes
    // start again at 0 in each.
    open(server);
    TraceCapture trace({"nbd_co_request_fail"});
    auto a = start_read(0, 512);
    auto b = start_read(512, 512);
    co_wait({&a->op, &b->op});
    EXPECT_EQ(a->op.ret, -EIO);
    EXPECT_EQ(b->op.ret, -EIO);
    // The client saw the channel end while waiting for replies; both reads fail and neither is
    // sent again on the second connection, whose script has room for a single read.
    EXPECT_THAT(trace.take(), HasSubstr("err: Connection closed: server dropped connection\n"));
    /* "reconnect-delay" 0: requests do not wait for the reconnect. */
    EXPECT_EQ(conn_state(), NBD_CONN_CONNECTING_NOWAIT);

    /* This one fails at once and starts the connect thread, seen by its name. */
    yova_thread_naming(true);
    // The read doesn't wait for the connection it sets off, and it isn't kept for later: the same
    // range has to be read again below.
    EXPECT_EQ(read(4096, 512).first, -EIO);
    ASSERT_TRUE(server.wait_accepted(2));
    // Being accepted isn't enough, because the handshake still runs in the connect thread. Once no
    // thread of that name is left the attempt is over, and the next read can take up its
    // connection. Naming must be on before the thread starts, or it couldn't be found.
    ASSERT_TRUE(wait_threads_gone("nbd-connect"));
    yova_thread_naming(false);
    auto [ret, buf] = read(4096, 512);
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(buf == pattern(4096, 512));
    EXPECT_EQ(conn_state(), NBD_CONN_CONNECTED);
    bdrv_unref(bs_);
    bs_ = nullptr;
    EXPECT_EQ(server.finish(), "");
}

TEST_F(NbdRequests, requests_fail_at_once_while_a_connection_without_delay_is_being_made)
{
    /* The second client is held before its greeting: the connect thread is still at work. */
    ScriptedNbdServer server(std::vector<Script>{
        cat({nbd_node_handshake(NBD_MODE_STRUCTURED),
             {nbd_expect_request(NBD_CMD_READ, 0, 512), nbd_close()}}),
        cat({{nbd_hold()},
             nbd_node_handshake(NBD_MODE_STRUCTURED),
             {nbd_expect_request(NBD_CMD_READ, 4096, 512),
              nbd_reply_chunk(0, NBD_REPLY_FLAG_DONE, NBD_REPLY_TYPE_OFFSET_DATA,
                              nbd_data_payload(4096, pattern(4096, 512)))}}),
    });
    open(server);
    EXPECT_EQ(read(0, 512).first, -EIO);
    // An ASSERT, since the rest of the test makes sense only from this state.
    ASSERT_EQ(conn_state(), NBD_CONN_CONNECTING_NOWAIT);

    yova_thread_naming(true);
    EXPECT_EQ(read(4096, 512).first, -EIO); /* starts the connect thread */
    ASSERT_TRUE(server.wait_accepted(2));
    /* Neither waits for the connection in progress (the server holds it until released). */
    EXPECT_EQ(read(4096, 512).first, -EIO);
    // The second script knows no read at 8192 and just one at 4096, so if any of these early reads
    // were sent later after all, finish() would report it.
    EXPECT_EQ(read(8192, 512).first, -EIO);
    EXPECT_EQ(conn_state(), NBD_CONN_CONNECTING_NOWAIT);

    server.release();
    // Only after release() can the handshake go on and the connect thread end; waiting for it
    // before that would never succeed.
    ASSERT_TRUE(wait_threads_gone("nbd-connect"));
    yova_thread_naming(false);
    auto [ret, buf] = read(4096, 512);
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(buf == pattern(4096, 512));
    EXPECT_EQ(conn_state(), NBD_CONN_CONNECTED);
    bdrv_unref(bs_);
    bs_ = nullptr;
    EXPECT_EQ(server.finish(), "");
}

TEST_F(NbdRequests, yank_fails_requests_in_flight_and_later_ones)
{
    ScriptedNbdServer server(cat({nbd_node_handshake(NBD_MODE_STRUCTURED),
                                  {nbd_expect_request(NBD_CMD_READ, 0, 512),
                                   nbd_expect_request(NBD_CMD_READ, 512, 512), nbd_hold()}}));
    // A delay of 300 seconds makes the result mean something: requests that merely lost their
    // connection would be allowed to wait for a new one, so failing at once must come from the
    // yank.
    open(server, {{"reconnect-delay", "300"}});
    auto a = start_read(0, 512);
    auto b = start_read(512, 512);
    YankInstanceRef node = yank_block_node("nbd0");
    // The list only borrows the instance, so node has to stay alive until the yank is done.
    BorrowedYankList list({node.get()});
    ymp_yank(list.get(), &error_abort);
    co_wait({&a->op, &b->op});
    EXPECT_EQ(a->op.ret, -EIO);
    EXPECT_EQ(b->op.ret, -EIO);
    EXPECT_EQ(conn_state(), NBD_CONN_QUIT);
    // A read after the yank fails as well and doesn't start a reconnect: the quit state is final
    // for this node, and the server sees just the first two requests.
    EXPECT_EQ(read(0, 512).first, -EIO);
    // Lets the server pass its hold, so that its script can finish once the node is gone.
    server.release();
    bdrv_unref(bs_);
    bs_ = nullptr;
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.cookies().size(), 2u);
}

} // namespace

} // namespace nbd_request_test
