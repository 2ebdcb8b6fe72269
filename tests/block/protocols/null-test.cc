/*
 * The null protocol drivers, node by node: the size and allocation they
 * report, reads that leave the buffer alone or give zeroes, block status in
 * one answer, writes and flushes that store nothing (also through a
 * backend, tests/support/null-node.h's null_blk_open), the file names they
 * accept and refresh to, the latency on the realtime clock and its bounds,
 * and "null-aio" completions that always come later from the event loop.
 * Every behaviour is checked on both records unless it belongs to one.
 */
#include "block/protocols/null.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/graph/block-internal.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/protocols/null-messages.h"
#include "tests/support/error.h"
#include "tests/support/null-node.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio.h"
#include "util/async/timer.h"
#include "util/iov.h"
#include "yobject/ydict.h"

namespace null_test {

namespace {

// Both the clock and "latency-ns" count in nanoseconds, so 10 * MS is 10,000,000 ns, ten times the
// "1000000" that the latency test passes as text.
constexpr int64_t MS = 1000000;

// Each TEST_P below runs once per driver name, with the name reaching the test through driver(). A
// check that holds for one record only belongs in a plain TEST or in NullAioTest.
class NullDriverTest : public BlockGraphTest, public testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
    }

    const char *driver() const { return GetParam(); }
};

// The generated suffix exists because gtest allows only letters, digits and underscores in a
// parameterised test name, which rules out the hyphen in "null-co". Every name other than
// "null-co" maps to "aio", so a third driver needs its own branch or two tests would share a name.
INSTANTIATE_TEST_SUITE_P(Drivers, NullDriverTest, testing::Values("null-co", "null-aio"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == "null-co" ? "co" : "aio";
                         });

TEST_P(NullDriverTest, opens_one_gib_with_nothing_allocated)
{
    BlockDriverState *bs = null_node_open(driver());

    EXPECT_STREQ(bdrv_get_format_name(bs), driver());
    // The default size is spelled out here as 1 << 30, while the file name test compares with
    // NULL_DEFAULT_SIZE; changing the default means changing this number too.
    EXPECT_EQ(bdrv_getlength(bs), 1073741824);
    EXPECT_EQ(bdrv_get_allocated_file_size(bs), 0);
    bdrv_unref(bs);
}

TEST_P(NullDriverTest, size_option_sets_the_length)
{
    BlockDriverState *bs = null_node_open(driver(), {{"size", "64k"}});

    EXPECT_EQ(bdrv_getlength(bs), 65536);
    bdrv_unref(bs);
}

TEST_P(NullDriverTest, read_leaves_the_buffer_as_it_was)
{
    // No "read-zeroes" is given, so the read must succeed without touching memory. The 0xA5 fill
    // makes a stray write of zeroes or of other data visible.
    BlockDriverState *bs = null_node_open(driver());
    {
        // The inner scope ends the parent, and with it the edge used for requests, before the
        // node's last line drops the test's reference.
        NullNodeParent parent(bs);
        std::vector<uint8_t> buf(4096, 0xA5);

        EXPECT_EQ(bdrv_pread(parent.edge(), 8192, 4096, buf.data(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0xA5));
    }
    bdrv_unref(bs);
}

// Three fills tell the outcomes apart: 0x5A would mean the write was stored, 0xA5 that the read
// left the buffer alone, and only 0 that the read really filled it with zeroes.
TEST_P(NullDriverTest, read_zeroes_reads_zeroes_after_writes_and_flushes)
{
    BlockDriverState *bs = null_node_open(driver(), {{"read-zeroes", "on"}});
    {
        NullNodeParent parent(bs);
        std::vector<uint8_t> data(4096, 0x5A);
        std::vector<uint8_t> buf(4096, 0xA5);

        EXPECT_EQ(bdrv_pwrite(parent.edge(), 4096, 4096, data.data(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(
            bdrv_pwrite(parent.edge(), 4096, 4096, data.data(), BDRV_REQ_FORCE_UNIT_ACCESS), 0);
        EXPECT_EQ(bdrv_flush(bs), 0);
        EXPECT_EQ(bdrv_pread(parent.edge(), 4096, 4096, buf.data(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
    }
    bdrv_unref(bs);
}

TEST_P(NullDriverTest, block_status_answers_the_whole_range_at_once)
{
    static const struct {
        const char *read_zeroes;
        int status;
    } cases[] = {
        {"off", BDRV_BLOCK_OFFSET_VALID},
        {"on", BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_ZERO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.read_zeroes);
        BlockDriverState *bs = null_node_open(driver(), {{"read-zeroes", c.read_zeroes}});
        // Both outputs start at values the expected answer can't have, so a call that fails to set
        // them is noticed.
        int64_t pnum = 0, map = -1;
        BlockDriverState *file = nullptr;
        // The range starts at 196608, so a map of 0 can't pass for the right one, and ends at
        // 537067520, inside the default 1 GiB, so the end of the node doesn't shorten pnum.
        const int64_t offset = 3 * 65536, bytes = 512 * 1024 * 1024;

        int ret = bdrv_block_status(bs, offset, bytes, &pnum, &map, &file);
        // The mask ignores status bits this test has no interest in, but keeps BDRV_BLOCK_DATA,
        // which neither case expects: reporting data fails the comparison.
        EXPECT_EQ(ret & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID),
                  c.status);
        EXPECT_EQ(pnum, bytes);
        EXPECT_EQ(map, offset);
        EXPECT_EQ(file, bs);
        bdrv_unref(bs);
    }
}

TEST_P(NullDriverTest, backend_requests_store_nothing)
{
    BlockBackend *blk = null_blk_open(driver(), {{"read-zeroes", "on"}, {"size", "1M"}});
    std::vector<uint8_t> data(4096, 0x5A);
    std::vector<uint8_t> buf(4096, 0xA5);

    EXPECT_EQ(blk_getlength(blk), 1048576);
    EXPECT_EQ(blk_pwrite(blk, 0, 4096, data.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(blk_pread(blk, 0, 4096, buf.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(4096, 0));
    // The read starts 512 bytes before the end of the 1 MiB node and asks for 1024, so its second
    // half lies beyond the end and the whole request is refused.
    EXPECT_EQ(blk_pread(blk, 1048576 - 512, 1024, buf.data(), BdrvRequestFlags(0)), -EIO);
    blk_unref(blk);
}

/* Opens with the latency given as text: the open's errno, and its message. */
int open_with_latency(const char *driver, const char *latency, std::string *message)
{
    // The node is built by hand and passed to bdrv_open_driver because that call returns the
    // errno; bdrv_open, used elsewhere here, gives only a node or null.
    BlockDriverState *bs = bdrv_new();
    ErrorCatch e;

    bs->options = test_options({{"latency-ns", latency}});
    // The clone is a dictionary of its own, so keys removed from bs->options during the open stay
    // in this one.
    bs->explicit_options = ydict_clone_shallow(bs->options);
    int ret = bdrv_open_driver(bs, bdrv_find_format(driver), nullptr, bs->options, BDRV_O_RDWR,
                               &e.err);
    *message = e.err ? error_text(e.err) : "";
    // This function owns both dictionaries. The pointers are cleared after each release so that
    // the node doesn't hold dangling ones when bdrv_unref tears it down.
    ydict_unref(bs->explicit_options);
    bs->explicit_options = nullptr;
    ydict_unref(bs->options);
    bs->options = nullptr;
    bdrv_unref(bs);
    return ret;
}

// The values are 2^63 - 1, the largest that fits, then 2^63 and 2^64 - 1, which still fit an
// unsigned 64-bit number and so must be refused by a range check rather than for being unreadable.
TEST_P(NullDriverTest, latency_must_fit_a_signed_64_bit_number)
{
    std::string message;

    EXPECT_EQ(open_with_latency(driver(), "9223372036854775807", &message), 0);
    EXPECT_EQ(message, "");
    EXPECT_EQ(open_with_latency(driver(), "9223372036854775808", &message), -EINVAL);
    EXPECT_EQ(message, NULL_MSG_LATENCY_INVALID);
    EXPECT_EQ(open_with_latency(driver(), "18446744073709551615", &message), -EINVAL);
    EXPECT_EQ(message, NULL_MSG_LATENCY_INVALID);
}

// Requests run one after another, so their latencies add up: ten reads take at least 10 ms, and a
// write plus a flush at least 2 ms. Only lower bounds are checked, since a busy host can stretch
// the wait.
TEST_P(NullDriverTest, every_request_waits_the_latency_on_the_realtime_clock)
{
    BlockDriverState *bs = null_node_open(driver(), {{"latency-ns", "1000000"}});
    {
        NullNodeParent parent(bs);
        std::vector<uint8_t> buf(4096);

        int64_t start = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
        for (int i = 0; i < 10; i++) {
            ASSERT_EQ(bdrv_pread(parent.edge(), 0, 4096, buf.data(), BdrvRequestFlags(0)), 0);
        }
        EXPECT_GE(yova_clock_get_ns(YOVA_CLOCK_REALTIME) - start, 10 * MS);

        start = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
        EXPECT_EQ(bdrv_pwrite(parent.edge(), 0, 4096, buf.data(), BdrvRequestFlags(0)), 0);
        EXPECT_EQ(bdrv_flush(bs), 0);
        EXPECT_GE(yova_clock_get_ns(YOVA_CLOCK_REALTIME) - start, 2 * MS);
    }
    bdrv_unref(bs);
}

TEST_P(NullDriverTest, refresh_names_the_node_only_while_nothing_but_latency_is_set)
{
    const std::string plain = std::string(driver()) + "://";
    const std::string json_driver = std::string("\"driver\": \"") + driver() + "\"";
    // Latency doesn't change what a node contains, so it may be lost from the short name; "size"
    // and "read-zeroes" do, and force the json form.
    static const struct {
        bool by_filename; /* opened from the driver's file name rather than by options alone */
        const char *key;
        const char *value;
        bool plain;
    } cases[] = {
        {false, nullptr, nullptr, true}, {false, "latency-ns", "5", true},
        {true, nullptr, nullptr, true},  {true, "latency-ns", "5", true},
        {false, "size", "4096", false},  {false, "read-zeroes", "on", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.by_filename ? "file name, " : "") + (c.key ? c.key : "-"));
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", driver());
        if (c.key) {
            ydict_put_str(options, c.key, c.value);
        }
        // The dictionary is handed over here: the test doesn't release it, unlike
        // open_with_latency, which drops its own.
        BlockDriverState *bs = bdrv_open(c.by_filename ? plain.c_str() : nullptr, nullptr,
                                         options, BDRV_O_RDWR, &error_abort);
        bdrv_refresh_filename(bs);
        if (c.plain) {
            EXPECT_EQ(std::string(bs->exact_filename), plain);
            EXPECT_EQ(std::string(bs->filename), plain);
        } else {
            EXPECT_STREQ(bs->exact_filename, "");
            /* The pseudo-filename's members come in the dictionary's order. */
            std::string name = bs->filename;
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(name.rfind("json:{", 0), 0u) << name;
            EXPECT_NE(name.find(json_driver), std::string::npos) << name;
            // The value is expected in quotes even for a number, as in "size": "4096", because the
            // option was put in as a string.
            EXPECT_NE(name.find(std::string("\"") + c.key + "\": \"" + c.value + "\""),
                      std::string::npos)
                << name;
        }
        bdrv_unref(bs);
    }
}

// Being a plain TEST without the fixture, it sets up the main loop itself before bdrv_init.
TEST(NullDriverFilename, only_the_exact_prefix_is_accepted)
{
    test_main_loop_init();
    bdrv_init();
    // "null-co:" still selects the driver by its protocol but fails for lack of the slashes. In
    // the last row the explicit driver wins over the file name's prefix, so the message is the one
    // of "null-aio".
    static const struct {
        const char *driver; /* null: found by the file name's protocol */
        const char *filename;
        const char *error; /* null: opens */
    } cases[] = {
        {nullptr, "null-co://", nullptr},
        {nullptr, "null-aio://", nullptr},
        {nullptr, "null-co://x", NULL_MSG_CO_FILENAME},
        {nullptr, "null-aio://x", NULL_MSG_AIO_FILENAME},
        {nullptr, "null-co:", NULL_MSG_CO_FILENAME},
        {"null-co", "null-co:///", NULL_MSG_CO_FILENAME},
        {"null-aio", "null-co://", NULL_MSG_AIO_FILENAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.filename);
        ErrorCatch e;
        YDict *options = ydict_new();
        if (c.driver) {
            ydict_put_str(options, "driver", c.driver);
        }
        BlockDriverState *bs =
            bdrv_open(c.filename, nullptr, options, BDRV_O_RDWR | BDRV_O_PROTOCOL, &e.err);
        if (c.error) {
            EXPECT_EQ(bs, nullptr);
            EXPECT_EQ(error_text(e.err), c.error);
        } else {
            // This must stop the test, as the next lines use the node. The error text is evaluated
            // only if the assertion fails, so e.err isn't read after a successful open.
            ASSERT_NE(bs, nullptr) << error_text(e.err);
            EXPECT_EQ(bdrv_getlength(bs), NULL_DEFAULT_SIZE);
            bdrv_unref(bs);
        }
    }
}

/* ---- "null-aio" completions, on the driver's slots directly ---- */

struct Completion {
    // A count rather than a flag, so that a request completing twice is caught; ret starts at -1
    // so that 0 can come only from the callback.
    int calls = 0;
    int ret = -1;
};

void completion_cb(void *opaque, int ret)
{
    Completion *c = static_cast<Completion *>(opaque);
    c->calls++;
    c->ret = ret;
}

enum AioSlot { AIO_READ, AIO_WRITE, AIO_FLUSH };

// Calls the driver's slot directly, so nothing waits for the request as bdrv_pread does, and the
// caller has to poll. The Completion and the vector must outlive the request; a flush ignores the
// vector.
BlockAIOCB *submit(BlockDriverState *bs, AioSlot slot, YOVAIOVector *yiov, Completion *c)
{
    switch (slot) {
    case AIO_READ:
        return bs->drv->bdrv_aio_preadv(bs, 0, yiov->size, yiov, BdrvRequestFlags(0),
                                        completion_cb, c);
    case AIO_WRITE:
        return bs->drv->bdrv_aio_pwritev(bs, 0, yiov->size, yiov, BdrvRequestFlags(0),
                                         completion_cb, c);
    case AIO_FLUSH:
        return bs->drv->bdrv_aio_flush(bs, completion_cb, c);
    }
    return nullptr;
}

class NullAioTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        buf_.assign(512, 0xA5);
        iov_ = {buf_.data(), buf_.size()};
        // The vector refers to iov_, which points into buf_'s storage, so buf_ must not be resized
        // after this.
        yova_iovec_init_external(&yiov_, &iov_, 1);
    }

    std::vector<uint8_t> buf_;
    struct iovec iov_;
    YOVAIOVector yiov_;
};

TEST_F(NullAioTest, completion_comes_on_the_next_loop_pass_never_inside_the_call)
{
    BlockDriverState *bs = null_node_open("null-aio");
    AioContext *ctx = bdrv_get_aio_context(bs);

    for (AioSlot slot : {AIO_READ, AIO_WRITE, AIO_FLUSH}) {
        SCOPED_TRACE(slot);
        Completion c;
        BlockAIOCB *acb = submit(bs, slot, &yiov_, &c);

        ASSERT_NE(acb, nullptr);
        EXPECT_EQ(acb->bs, bs);
        EXPECT_EQ(c.calls, 0);
        // A non-blocking poll returns true only if it made progress. The first one must deliver
        // the completion; the second finds nothing left to run, which shows the request was
        // scheduled once.
        EXPECT_TRUE(aio_poll(ctx, false));
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(c.ret, 0);
        EXPECT_FALSE(aio_poll(ctx, false));
        EXPECT_EQ(c.calls, 1);
    }
    EXPECT_EQ(buf_, std::vector<uint8_t>(512, 0xA5));
    bdrv_unref(bs);
}

TEST_F(NullAioTest, read_zeroes_fills_the_vector_before_completion)
{
    BlockDriverState *bs = null_node_open("null-aio", {{"read-zeroes", "on"}});
    Completion c;

    ASSERT_NE(submit(bs, AIO_READ, &yiov_, &c), nullptr);
    while (c.calls == 0) {
        aio_poll(bdrv_get_aio_context(bs), true);
    }
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(buf_, std::vector<uint8_t>(512, 0));
    bdrv_unref(bs);
}

TEST_F(NullAioTest, with_a_latency_completion_comes_from_a_timer)
{
    // Must match the option text below: 20 * 1,000,000 is 20000000.
    const int64_t latency = 20 * MS;
    BlockDriverState *bs = null_node_open("null-aio", {{"latency-ns", "20000000"}});
    AioContext *ctx = bdrv_get_aio_context(bs);
    Completion c;

    // Taken before the request is submitted, so the measured time covers the whole latency.
    int64_t start = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
    ASSERT_NE(submit(bs, AIO_WRITE, &yiov_, &c), nullptr);
    EXPECT_EQ(c.calls, 0);
    /* A timer of the context is armed for no later than the latency. */
    int64_t deadline = timerlistgroup_deadline_ns(&ctx->tlg);
    // The deadline is the time left until the earliest timer, or -1 with none armed. It is thus at
    // least 0 while the request waits, and -1 again once it has completed.
    EXPECT_GE(deadline, 0);
    EXPECT_LE(deadline, latency);
    while (c.calls == 0) {
        aio_poll(ctx, true);
    }
    EXPECT_GE(yova_clock_get_ns(YOVA_CLOCK_REALTIME) - start, latency);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(timerlistgroup_deadline_ns(&ctx->tlg), -1);
    bdrv_unref(bs);
}

/* A context that goes away with the request still scheduled names its bottom half. */
TEST_F(NullAioTest, completion_bottom_half_is_named_cb)
{
    BlockDriverState *bs = null_node_open("null-aio");
    Completion c;

    // The statement runs in a child process, so in this one the node never changes context and no
    // request is submitted; the plain unref afterwards is enough. The node moves first so that the
    // flush schedules its bottom half in the new context, and no latency is set, as that would use
    // a timer instead.
    EXPECT_DEATH(
        {
            AioContext *ctx = aio_context_new(&error_abort);
            bdrv_try_change_aio_context(bs, ctx, nullptr, &error_abort);
            submit(bs, AIO_FLUSH, &yiov_, &c);
            aio_context_unref(ctx);
        },
        "BH 'cb' leaked");
    bdrv_unref(bs);
}

} // namespace

} // namespace null_test
