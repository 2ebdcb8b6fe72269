/*
 * The read and write path of a node, read off the test driver's call log:
 * padding of unaligned requests (read-modify-write of the edge units, the
 * debug events around it, vectors collapsed at the element limit),
 * serialisation of writes into one unit, reads past the node's end, the
 * order of the driver's read and write slots, no-fallback writes, zero
 * detection, emulated forced unit access, and the write preparation and
 * completion steps (read-only nodes and bitmaps, write generation, growth,
 * highest offset, dirty bitmaps).
 */
#include <errno.h>
#include <inttypes.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io-internal.h"
#include "block/io/write-threshold.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-clock.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/string-utils.h"
#include "yapi/yapi-gen.h"
#include "yobject/ydict.h"

namespace io_test {

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

/* Node "n" of protocol "proto" (part slots, 512-byte alignment, 4 KiB), reached through edge "root". */
class IoPath : public ParentedNodeTest {
protected:
    // The driver is made and its slots are filled before link_node(), so the node has its read,
    // write and debug event slots from the start.
    void SetUp() override
    {
        ParentedNodeTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        test_block_driver_fill(t_.get(), "bdrv_co_debug_event");
        link_node();
    }

    // Runs one write in a coroutine under the graph read lock and returns its result. ret starts
    // at 1, which is neither 0 nor a negative errno, so a coroutine that never stored a result
    // cannot pass for a success or an expected error.
    int write(int64_t offset, int64_t bytes, uint8_t fill, BdrvRequestFlags flags = {})
    {
        std::vector<uint8_t> buf(bytes, fill);
        int ret = 1;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = bdrv_co_pwrite(root_, offset, bytes, buf.data(), flags);
        });
        return ret;
    }

    // The size of buf is the length of the request. Callers that care about untouched bytes fill
    // it with a marker such as 0x55 beforehand.
    int read(int64_t offset, std::vector<uint8_t> &buf, BdrvRequestFlags flags = {})
    {
        int ret = 1;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = bdrv_co_pread(root_, offset, buf.size(), buf.data(), flags);
        });
        return ret;
    }

    /* The driver's calls, without the debug events. */
    std::vector<std::string> io_calls()
    {
        std::vector<std::string> calls;
        for (const std::string &c : test_block_driver_calls(t_.get())) {
            if (!c.starts_with("bdrv_co_debug_event")) {
                calls.push_back(c);
            }
        }
        return calls;
    }
};

/* ---- Padding ---- */

TEST_F(IoPath, a_one_byte_write_reads_and_writes_its_unit)
{
    t_->data.assign(4096, 0x11);
    ASSERT_EQ(write(1000, 1, 0xee), 0);
    // The logged numbers are offset, bytes, offset in the vector, element count and flags. Byte
    // 1000 lies in the unit [512, 1024): the write's three elements are 488 bytes of head padding,
    // the caller's byte and 23 bytes of tail padding.
    EXPECT_THAT(io_calls(), ElementsAre("bdrv_co_preadv_part(n, 512, 512, 0, 1, 0x0)",
                                        "bdrv_co_pwritev_part(n, 512, 512, 0, 3, 0x0)"));
    std::vector<uint8_t> data = test_block_driver_data(t_.get());
    EXPECT_EQ(data[999], 0x11);
    EXPECT_EQ(data[1000], 0xee);
    EXPECT_EQ(data[1001], 0x11);
}

TEST_F(IoPath, a_write_across_two_units_reads_both_at_once)
{
    // [100, 700) pads to [0, 1024). Head and tail units are adjacent with no whole unit between
    // them, so a single read fills both.
    ASSERT_EQ(write(100, 600, 0xee), 0);
    EXPECT_THAT(io_calls(), ElementsAre("bdrv_co_preadv_part(n, 0, 1024, 0, 1, 0x0)",
                                        "bdrv_co_pwritev_part(n, 0, 1024, 0, 3, 0x0)"));
}

TEST_F(IoPath, read_modify_write_events_come_in_order)
{
    // The cases differ in which edges need reading. 1000+1 has head and tail in one unit, so both
    // events precede one read. 100+1000 ends at 1100 and pads to [0, 1536), with a whole unit
    // between the edges and thus two reads. 100+412 ends exactly at 512 and has no tail; 512+100
    // has no head.
    struct Case {
        int64_t offset, bytes;
        std::vector<std::string> events;
    } cases[] = {
        {1000,
         1,
         {"pwritev_rmw_head", "pwritev_rmw_tail", "read", "pwritev_rmw_after_head",
          "pwritev_rmw_after_tail", "pwritev", "write", "pwritev_done"}},
        {100,
         1000,
         {"pwritev_rmw_head", "read", "pwritev_rmw_after_head", "pwritev_rmw_tail", "read",
          "pwritev_rmw_after_tail", "pwritev", "write", "pwritev_done"}},
        {100,
         412,
         {"pwritev_rmw_head", "read", "pwritev_rmw_after_head", "pwritev", "write",
          "pwritev_done"}},
        {512,
         100,
         {"pwritev_rmw_tail", "read", "pwritev_rmw_after_tail", "pwritev", "write",
          "pwritev_done"}},
    };
    for (const Case &c : cases) {
        test_block_calls_clear();
        ASSERT_EQ(write(c.offset, c.bytes, 0xee), 0);
        std::vector<std::string> seen;
        for (const std::string &call : test_block_driver_calls(t_.get())) {
            if (call.starts_with("bdrv_co_debug_event(n, ")) {
                // The prefix "bdrv_co_debug_event(n, " is 23 characters long; taking 24 off the
                // length also drops the closing parenthesis and leaves the bare event name.
                seen.push_back(call.substr(23, call.size() - 24));
            } else {
                // The fixture fills just one read and one write slot besides the event slot, so a
                // call that is not a read here is the write.
                seen.push_back(call.starts_with("bdrv_co_preadv") ? "read" : "write");
            }
        }
        EXPECT_EQ(seen, c.events) << c.offset << "+" << c.bytes;
    }
}

TEST_F(IoPath, a_full_vector_collapses_its_first_elements)
{
    // [1, 1025) pads to [0, 1536), with 1 byte of head and 511 of tail. Two padding elements on
    // top of 1024 would make 1026, yet the driver must still see 1024, so some of the caller's
    // elements have to be merged.
    constexpr int N = 1024;
    t_->data.resize(4096);
    for (size_t i = 0; i < t_->data.size(); i++) {
        // The product is cut to a byte. As 7 is odd, the pattern repeats only after 256 bytes, so
        // data shifted by less than that is noticed.
        t_->data[i] = i * 7;
    }
    std::vector<uint8_t> bytes(N);
    std::vector<struct iovec> iov(N);
    for (int i = 0; i < N; i++) {
        // One byte per element makes each element's place in the request checkable on its own.
        iov[i] = {&bytes[i], 1};
    }
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, iov.data(), N);

    int ret = 1;
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        ret = bdrv_co_preadv(root_, 1, N, &yiov, BdrvRequestFlags(0));
    });
    ASSERT_EQ(ret, 0);
    EXPECT_THAT(io_calls(), ElementsAre("bdrv_co_preadv_part(n, 0, 1536, 0, 1024, 0x0)"));
    // Elements that were merged for the driver's sake must have received their bytes as well, so
    // the loop covers them from the first on. Element i holds node byte i + 1.
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(bytes[i], (uint8_t)((i + 1) * 7)) << "element " << i;
    }

    test_block_calls_clear();
    for (int i = 0; i < N; i++) {
        // The vector still points into bytes, so refilling them is enough to reuse it for the
        // write.
        bytes[i] = 0xa0 + i % 16;
    }
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        ret = bdrv_co_pwritev(root_, 1, N, &yiov, BdrvRequestFlags(0));
    });
    ASSERT_EQ(ret, 0);
    /* Head and tail in two units of a two-unit buffer: two reads. */
    EXPECT_THAT(io_calls(), ElementsAre("bdrv_co_preadv_part(n, 0, 512, 0, 1, 0x0)",
                                        "bdrv_co_preadv_part(n, 1024, 512, 0, 1, 0x0)",
                                        "bdrv_co_pwritev_part(n, 0, 1536, 0, 1024, 0x0)"));
    std::vector<uint8_t> data = test_block_driver_data(t_.get());
    // Byte 0 and byte 1025 border the written range and must come back from the read of the edge
    // units: 0 * 7 = 0, and 1025 * 7 = 7175, which is 7 as a byte.
    EXPECT_EQ(data[0], 0);
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(data[1 + i], bytes[i]) << "byte " << i;
    }
    EXPECT_EQ(data[1 + N], (uint8_t)((1 + N) * 7));
}

/* ---- Serialising ---- */

/* A write in its own coroutine of the main context, which may park in a gate. */
struct WriteCo {
    BdrvChild *child;
    int64_t offset, bytes;
    uint8_t fill;
    BdrvRequestFlags flags;
    // The write reads from this buffer while it is parked, so a WriteCo must outlive its
    // coroutine; tests open the gate and poll before they return.
    std::vector<uint8_t> buf;
    int ret = 1;
    bool done = false;

    void start()
    {
        buf.assign(bytes, fill);
        // The enter returns when the write has finished or has parked, and done tells the two
        // apart. The lambda captures nothing, as it has to convert to a plain function pointer;
        // the object comes in as opaque.
        yova_coroutine_enter(yova_coroutine_create(
            [](void *opaque) {
                WriteCo *w = static_cast<WriteCo *>(opaque);
                GRAPH_RDLOCK_GUARD();
                w->ret = bdrv_co_pwrite(w->child, w->offset, w->bytes, w->buf.data(), w->flags);
                w->done = true;
            },
            this));
    }
};

// Runs what is ready in the main context without blocking, until a poll makes no progress. After a
// gate is opened, this is what carries the parked writes to their end.
void run_pending()
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

TEST_F(IoPath, two_writes_into_one_unit_both_survive)
{
    // With the gate closed, the first write gets past its read of the unit and parks before its
    // data lands. A second read at that moment would fetch the old byte 1000, and writing that
    // unit back would undo the first write.
    test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
    WriteCo first{root_, 1000, 1, 'a', {}}, second{root_, 1001, 1, 'b', {}};
    first.start();
    ASSERT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part"), 1u);
    second.start();
    EXPECT_FALSE(second.done);
    EXPECT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part"), 1u)
        << "the second waits before its own read";

    test_block_driver_open_gate(t_.get(), "bdrv_co_pwritev_part");
    run_pending();
    ASSERT_TRUE(first.done && second.done);
    EXPECT_EQ(first.ret, 0);
    EXPECT_EQ(second.ret, 0);
    std::vector<uint8_t> unit(512);
    ASSERT_EQ(read(512, unit), 0);
    // The unit starts at 512, so the two bytes sit at the indexes 488 and 489.
    EXPECT_EQ(unit[1000 - 512], 'a');
    EXPECT_EQ(unit[1001 - 512], 'b');
}

TEST_F(IoPath, a_no_wait_serialising_write_fails_busy_at_once)
{
    test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
    // The parked write is aligned and asks for no serialisation itself; the conflict arises
    // because the second one does and covers the same range.
    WriteCo plain{root_, 0, 512, 'a', {}};
    WriteCo busy{root_, 0, 512, 'b', BdrvRequestFlags(BDRV_REQ_SERIALISING | BDRV_REQ_NO_WAIT)};
    plain.start();
    ASSERT_FALSE(plain.done);
    busy.start();
    EXPECT_TRUE(busy.done) << "no waiting";
    EXPECT_EQ(busy.ret, -EBUSY);
    test_block_driver_open_gate(t_.get(), "bdrv_co_pwritev_part");
    // plain lives on this stack frame and is still in the driver, so it has to finish before the
    // test returns.
    run_pending();
    EXPECT_EQ(plain.ret, 0);
}

/* ---- Reads ---- */

TEST_F(IoPath, bytes_past_the_end_read_as_zeroes)
{
    /* The driver has data beyond the node's 1024 bytes; the node must not show them. */
    bs_->total_sectors = 2;
    t_->data.assign(8192, 0xaa);
    // The marker 0x55 tells bytes that were zeroed from bytes that nobody wrote.
    std::vector<uint8_t> buf(2048, 0x55);
    ASSERT_EQ(read(0, buf), 0);
    // Of the 2048 bytes asked for, only the 1024 inside the node reach the driver; the rest is
    // zeroed without it.
    EXPECT_THAT(io_calls(), ElementsAre("bdrv_co_preadv_part(n, 0, 1024, 0, 1, 0x0)"));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1024),
              std::vector<uint8_t>(1024, 0xaa));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1024, buf.end()),
              std::vector<uint8_t>(1024, 0));

    /* One read up to the end of the last alignment unit: the driver's own zeroes. */
    t_->data.assign(1024, 0xaa);
    // With 4096-byte units, the node's end at 1024 rounds up to 4096. The request is then passed
    // on whole, and the driver, which now has only 1024 bytes, supplies the remaining 3072 zeroes.
    bs_->bl.request_alignment = 4096;
    test_block_calls_clear();
    std::vector<uint8_t> unit(4096, 0x55);
    ASSERT_EQ(read(0, unit), 0);
    EXPECT_THAT(io_calls(), ElementsAre("bdrv_co_preadv_part(n, 0, 4096, 0, 1, 0x0)"));
    EXPECT_EQ(std::vector<uint8_t>(unit.begin() + 1024, unit.end()),
              std::vector<uint8_t>(3072, 0));
}

TEST_F(IoPath, requests_longer_than_max_transfer_are_split)
{
    bs_->bl.max_transfer = 1024;
    t_->data.assign(4096, 0xaa);
    bs_->total_sectors = 5; /* 2560 bytes: the last piece stops at the end */
    std::vector<uint8_t> buf(4096, 0x55);
    ASSERT_EQ(read(0, buf), 0);
    // The pieces share the caller's vector: its offset grows with the request's offset while the
    // element count stays 1.
    EXPECT_THAT(io_calls(), ElementsAre("bdrv_co_preadv_part(n, 0, 1024, 0, 1, 0x0)",
                                        "bdrv_co_preadv_part(n, 1024, 1024, 1024, 1, 0x0)",
                                        "bdrv_co_preadv_part(n, 2048, 512, 2048, 1, 0x0)"));
    // Byte 2559 is the last one inside the node, and byte 2560 the first past its end.
    EXPECT_EQ(buf[2559], 0xaa);
    EXPECT_EQ(buf[2560], 0);

    test_block_calls_clear();
    // The write ends at 3072, past the node's 2560 bytes. Unlike the read, it is not cut at the
    // end, so the last piece keeps its full 1024 bytes.
    ASSERT_EQ(write(0, 3072, 0xee), 0);
    EXPECT_THAT(io_calls(), ElementsAre("bdrv_co_pwritev_part(n, 0, 1024, 0, 1, 0x0)",
                                        "bdrv_co_pwritev_part(n, 1024, 1024, 1024, 1, 0x0)",
                                        "bdrv_co_pwritev_part(n, 2048, 1024, 2048, 1, 0x0)"));
}

TEST_F(IoPath, zero_length_requests_at_unaligned_offsets_reach_no_driver)
{
    std::vector<uint8_t> none;
    EXPECT_EQ(read(3, none), 0);
    EXPECT_EQ(write(3, 0, 0xee), 0);
    // This looks at the unfiltered log: an unaligned offset with no bytes must not even raise a
    // debug event, let alone read a unit.
    EXPECT_TRUE(test_block_driver_calls(t_.get()).empty());
}

TEST_F(IoPath, only_padded_requests_lose_the_registered_buffer_flag)
{
    /* Aligned requests build no padding record: nothing of theirs may change on the way. */
    bs_->supported_read_flags |= BDRV_REQ_REGISTERED_BUF;
    // Both masks accept the flag, so when it is absent from a logged call the padding took it away
    // and not a driver without support. In the log it shows as 0x8.
    bs_->supported_write_flags |= BDRV_REQ_REGISTERED_BUF;
    t_->data.assign(4096, 0x11);
    struct Case {
        int64_t offset, bytes;
        std::vector<std::string> write_calls, read_calls;
    } cases[] = {
        {512,
         1024,
         {"bdrv_co_pwritev_part(n, 512, 1024, 0, 1, 0x8)"},
         {"bdrv_co_preadv_part(n, 512, 1024, 0, 1, 0x8)"}},
        /* The padded vectors: the caller's element and one of padding. */
        {512,
         100,
         {"bdrv_co_preadv_part(n, 512, 512, 0, 1, 0x0)",
          "bdrv_co_pwritev_part(n, 512, 512, 0, 2, 0x0)"},
         {"bdrv_co_preadv_part(n, 512, 512, 0, 2, 0x0)"}},
        {100,
         412,
         {"bdrv_co_preadv_part(n, 0, 512, 0, 1, 0x0)",
          "bdrv_co_pwritev_part(n, 0, 512, 0, 2, 0x0)"},
         {"bdrv_co_preadv_part(n, 0, 512, 0, 2, 0x0)"}},
    };
    for (const Case &c : cases) {
        test_block_calls_clear();
        ASSERT_EQ(write(c.offset, c.bytes, 0xee, BDRV_REQ_REGISTERED_BUF), 0);
        EXPECT_EQ(io_calls(), c.write_calls) << c.offset << "+" << c.bytes;
        test_block_calls_clear();
        std::vector<uint8_t> buf(c.bytes);
        ASSERT_EQ(read(c.offset, buf, BDRV_REQ_REGISTERED_BUF), 0);
        EXPECT_EQ(io_calls(), c.read_calls) << c.offset << "+" << c.bytes;
        // The read pads on its own and must still return exactly the bytes written before it, with
        // none of the 0x11 around them.
        EXPECT_EQ(buf, std::vector<uint8_t>(c.bytes, 0xee));
    }
}

/* ---- Driver slots ---- */

TEST_F(IoPath, each_slot_kind_gets_the_request_in_its_own_form)
{
    struct Case {
        TestIoSlots kind;
        const char *write_call;
        const char *read_call;
    } cases[] = {
        {TEST_IO_PART, "bdrv_co_pwritev_part(n, 512, 1024, 100, 1, 0x0)",
         "bdrv_co_preadv_part(n, 512, 1024, 100, 1, 0x0)"},
        {TEST_IO_PLAIN, "bdrv_co_pwritev(n, 512, 1024, 1, 0x0)",
         "bdrv_co_preadv(n, 512, 1024, 1, 0x0)"},
        {TEST_IO_CALLBACK, "bdrv_aio_pwritev(n, 512, 1024, 1, 0x0)",
         "bdrv_aio_preadv(n, 512, 1024, 1, 0x0)"},
        {TEST_IO_SECTORS, "bdrv_co_writev(n, 1, 2, 1, 0x0)", "bdrv_co_readv(n, 1, 2, 1)"},
    };
    for (const Case &c : cases) {
        // Each kind is tested against an emptied store, so its read can only return what its own
        // write put there.
        test_block_driver_fill_io(t_.get(), c.kind);
        t_->data.clear();
        test_block_calls_clear();
        // The request uses the bytes 100 to 1123 of each vector, so 2000 leaves room on both sides
        // of the slice.
        std::vector<uint8_t> out(2000), in(2000, 0);
        for (size_t i = 0; i < out.size(); i++) {
            // Adding the kind shifts the pattern, so data left over from another slot kind would
            // not match.
            out[i] = i * 3 + c.kind;
        }
        struct iovec out_iov = {out.data(), out.size()}, in_iov = {in.data(), in.size()};
        YOVAIOVector out_v, in_v;
        yova_iovec_init_external(&out_v, &out_iov, 1);
        yova_iovec_init_external(&in_v, &in_iov, 1);
        int wret = 1, rret = 1;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            /* A vector offset reaches slots without one as a slice. */
            wret = bdrv_co_pwritev_part(root_, 512, 1024, &out_v, 100, BdrvRequestFlags(0));
            rret = bdrv_co_preadv_part(root_, 512, 1024, &in_v, 100, BdrvRequestFlags(0));
        });
        EXPECT_EQ(wret, 0) << c.write_call;
        EXPECT_EQ(rret, 0) << c.read_call;
        // The sector slots count in units of 512, which turns 512+1024 into sector 1 and 2
        // sectors, and their read slot takes no flags. Only the part slots see the vector offset
        // 100.
        EXPECT_THAT(io_calls(), ElementsAre(c.write_call, c.read_call));
        EXPECT_TRUE(std::equal(in.begin() + 100, in.begin() + 1124, out.begin() + 100));
    }

    // The loop ended with the sector slots, so the callback slots have to be put back before their
    // failure can be tested.
    test_block_driver_fill_io(t_.get(), TEST_IO_CALLBACK);
    test_block_driver_fail(t_.get(), "bdrv_aio_preadv", EIO);
    test_block_driver_fail(t_.get(), "bdrv_aio_pwritev", EIO);
    std::vector<uint8_t> buf(512);
    EXPECT_EQ(read(0, buf), -EIO) << "a null submission";
    EXPECT_EQ(write(0, 512, 1), -EIO);
}

TEST_F(IoPath, the_first_filled_slot_kind_wins)
{
    // The rows run from the most to the least preferred kind, with the read slot first and the
    // write slot second in each.
    const char *const order[][2] = {
        {"bdrv_co_preadv_part", "bdrv_co_pwritev_part"},
        {"bdrv_co_preadv", "bdrv_co_pwritev"},
        {"bdrv_aio_preadv", "bdrv_aio_pwritev"},
        {"bdrv_co_readv", "bdrv_co_writev"},
    };
    // All four kinds are present at first. Each round of the loop below empties the kind it has
    // just seen used, which exposes the next one.
    for (const auto &pair : order) {
        for (const char *slot : pair) {
            test_block_driver_fill(t_.get(), slot);
        }
    }
    for (const auto &pair : order) {
        test_block_calls_clear();
        std::vector<uint8_t> buf(512);
        ASSERT_EQ(write(0, 512, 1), 0);
        ASSERT_EQ(read(0, buf), 0);
        std::vector<std::string> calls = io_calls();
        ASSERT_EQ(calls.size(), 2u);
        // The parenthesis is part of the match, as "bdrv_co_preadv" is also the beginning of
        // "bdrv_co_preadv_part".
        EXPECT_TRUE(calls[0].starts_with(std::string(pair[1]) + "(")) << calls[0];
        EXPECT_TRUE(calls[1].starts_with(std::string(pair[0]) + "(")) << calls[1];
        for (const char *slot : pair) {
            test_block_driver_empty(t_.get(), slot);
        }
    }
}

TEST_F(IoPath, a_misaligned_no_fallback_write_is_not_supported)
{
    // Here both the start and the end (612) are off the 512-byte units; in the next line only the
    // end is. Either is enough for a refusal.
    EXPECT_EQ(write(100, 512, 1, BDRV_REQ_NO_FALLBACK), -ENOTSUP);
    EXPECT_EQ(write(512, 100, 1, BDRV_REQ_NO_FALLBACK), -ENOTSUP);
    // The refusal comes before any read of an edge unit, so not even a debug event is logged.
    EXPECT_TRUE(test_block_driver_calls(t_.get()).empty());
    EXPECT_EQ(write(512, 512, 1, BDRV_REQ_NO_FALLBACK), 0);
}

TEST_F(IoPath, all_zero_data_becomes_a_zero_write)
{
    test_block_driver_fill(t_.get(), "bdrv_co_pwrite_zeroes");
    // The node accepts the unmap flag and is opened with unmapping allowed, so the detection mode
    // alone decides between 0x4 and 0x0 in the cases below.
    bs_->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
    bs_->open_flags |= BDRV_O_DISCARD_UNMAP;
    struct Case {
        BlockdevDetectZeroesOptions mode;
        const char *call;
    } cases[] = {
        {BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP, "bdrv_co_pwrite_zeroes(n, 0, 512, 0x4)"},
        {BLOCKDEV_DETECT_ZEROES_OPTIONS_ON, "bdrv_co_pwrite_zeroes(n, 0, 512, 0x0)"},
        {BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, "bdrv_co_pwritev_part(n, 0, 512, 0, 1, 0x0)"},
    };
    for (const Case &c : cases) {
        bs_->detect_zeroes = c.mode;
        test_block_calls_clear();
        // A fill of 0 makes the whole buffer zero, which is what the detection looks for; with the
        // mode off, the same data goes out as an ordinary write.
        ASSERT_EQ(write(0, 512, 0), 0);
        EXPECT_THAT(io_calls(), ElementsAre(c.call));
    }
}

TEST_F(IoPath, forced_unit_access_split_three_ways_flushes_once)
{
    test_block_driver_fill(t_.get(), "bdrv_co_flush");
    // 1536 bytes at 512 per transfer make three pieces. As the driver does not take the flag, they
    // go out with 0x0 and one flush after the last stands in for it.
    bs_->bl.max_transfer = 512;
    ASSERT_EQ(write(0, 1536, 1, BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    EXPECT_THAT(io_calls(), ElementsAre("bdrv_co_pwritev_part(n, 0, 512, 0, 1, 0x0)",
                                        "bdrv_co_pwritev_part(n, 512, 512, 512, 1, 0x0)",
                                        "bdrv_co_pwritev_part(n, 1024, 512, 1024, 1, 0x0)",
                                        "bdrv_co_flush(n)"));

    /* A driver that has the flag gets it on every piece and no flush. */
    bs_->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    test_block_calls_clear();
    ASSERT_EQ(write(0, 1024, 1, BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    EXPECT_THAT(io_calls(), ElementsAre("bdrv_co_pwritev_part(n, 0, 512, 0, 1, 0x10)",
                                        "bdrv_co_pwritev_part(n, 512, 512, 512, 1, 0x10)"));
}

/* ---- Write preparation and completion ---- */

TEST_F(IoPath, read_only_nodes_and_bitmaps_refuse_writes)
{
    bs_->open_flags &= ~BDRV_O_RDWR;
    EXPECT_EQ(write(0, 512, 1), -EPERM);
    bs_->open_flags |= BDRV_O_RDWR;

    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs_, 512, "b", &error_abort);
    bdrv_dirty_bitmap_set_readonly(bitmap, true);
    // The node is writable again, so this refusal is due to the bitmap alone.
    EXPECT_EQ(write(0, 512, 1), -EPERM);
    EXPECT_TRUE(io_calls().empty());
    bdrv_dirty_bitmap_set_readonly(bitmap, false);
    bdrv_release_dirty_bitmap(bitmap);
}

TEST_F(IoPath, every_write_advances_the_write_generation)
{
    unsigned before = bs_->write_gen;
    ASSERT_EQ(write(0, 512, 1), 0);
    EXPECT_EQ(bs_->write_gen, before + 1);
    // The driver fails the write only after it has passed the preparation steps, so the counter
    // moves although no data was written.
    test_block_driver_fail(t_.get(), "bdrv_co_pwritev_part", EIO);
    EXPECT_EQ(write(0, 512, 1), -EIO);
    EXPECT_EQ(bs_->write_gen, before + 2) << "failed ones too";
}

TEST_F(IoPath, a_write_past_the_end_grows_the_node_and_its_bitmaps)
{
    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs_, 512, "b", &error_abort);
    ASSERT_EQ(bdrv_dirty_bitmap_size(bitmap), 4096);

    // [4196, 4206) pads to the unit [4096, 4608), so the node grows to 4608 / 512 = 9 sectors and
    // the bitmap grows with it.
    ASSERT_EQ(write(4096 + 100, 10, 1), 0);
    EXPECT_EQ(bs_->total_sectors, 9) << "the padded end, in sectors";
    EXPECT_EQ(resize_calls, 1);
    EXPECT_EQ(bdrv_dirty_bitmap_size(bitmap), 9 * 512);
    EXPECT_EQ(bs_->wr_highest_offset, 9u * 512) << "the tracked (padded) range";
    // Ten bytes dirty one whole 512-byte granule. The write at offset 0 below adds a second one,
    // which makes 1024.
    EXPECT_EQ(bdrv_get_dirty_count(bitmap), 512);

    ASSERT_EQ(write(0, 512, 1), 0);
    EXPECT_EQ(resize_calls, 1) << "within the size";
    EXPECT_EQ(bs_->wr_highest_offset, 9u * 512) << "only ever raised";
    EXPECT_EQ(bdrv_get_dirty_count(bitmap), 1024);

    bdrv_disable_dirty_bitmap(bitmap);
    ASSERT_EQ(write(1024, 512, 1), 0);
    EXPECT_EQ(bdrv_get_dirty_count(bitmap), 1024) << "disabled bitmaps stay";
    bdrv_release_dirty_bitmap(bitmap);
}

/* ---- Synchronous read ---- */

TEST_F(IoPath, pread_returns_what_the_coroutine_read_returns)
{
    t_->data.assign(1024, 0x42);
    std::vector<uint8_t> out(100), in(100);
    // This call comes from outside a coroutine and the one below from inside one; both have to
    // give the same data and result.
    EXPECT_EQ(bdrv_pread(root_, 10, 100, out.data(), BdrvRequestFlags(0)), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(100, 0x42));
    int ret = 1;
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        ret = bdrv_pread(root_, 10, 100, in.data(), BdrvRequestFlags(0));
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(in, out);
    // A negative offset fails the bound check and comes back as -EIO.
    EXPECT_EQ(bdrv_pread(root_, -1, 100, in.data(), BdrvRequestFlags(0)), -EIO);
}

} // namespace

namespace {

// The event hook is a plain function without a context argument, so it collects its records here;
// the test clears them before it installs the hook.
std::vector<std::string> threshold_events;

// Reduces an event to its name and the number of bytes by which the write passed the threshold.
void record_threshold(const char *event, YDict *dict)
{
    YDict *data = ydict_get_ydict(dict, "data");
    threshold_events.push_back(std::string(event) + " " +
                               std::to_string(ydict_get_int(data, "amount-exceeded")));
}

TEST_F(IoPath, writes_check_the_write_threshold)
{
    // With 512-byte units, the write 900+100 would be padded to end at 1024 and would already pass
    // the threshold. Units of one byte keep the tracked end at 1000.
    bs_->bl.request_alignment = 1;
    bdrv_write_threshold_set(bs_, 1000);
    threshold_events.clear();
    yapi_event_emit_test_hook = record_threshold;
    // The write ends at 1000, exactly at the threshold, which does not count as exceeding it. The
    // next one ends at 1001 and exceeds it by 1.
    EXPECT_EQ(write(900, 100, 1), 0);
    EXPECT_TRUE(threshold_events.empty());
    EXPECT_EQ(write(900, 101, 1), 0);
    // The hook is global, so it is taken out before the checks and cannot record events of later
    // tests.
    yapi_event_emit_test_hook = nullptr;
    EXPECT_THAT(threshold_events, ElementsAre("BLOCK_WRITE_THRESHOLD 1"));
    // Reporting clears the threshold, so one setting yields at most one event.
    EXPECT_EQ(bdrv_write_threshold_get(bs_), 0u);
}

} // namespace

namespace {

/* Tracked requests that ran too long, with the host clock in the test's hands and the log open. */
class SlowTrackedRequest : public IoPath {
protected:
    void SetUp() override
    {
        IoPath::SetUp();
        // The report names the file of the node, so a fixed name makes the expected log line
        // predictable.
        pstrcpy(bs_->filename, sizeof(bs_->filename), "/img/n.raw");
        log_ = dir_.path("log");
        ASSERT_TRUE(yova_set_log_filename(log_.c_str(), &error_abort));
        // The gate stays closed between writes, so that each one parks in the driver until the
        // clock has been moved.
        test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
    }

    void TearDown() override
    {
        // The threshold and the log file are process-wide, so both are reset here. The log leaves
        // its file before dir_ is destroyed, as members go after TearDown().
        bdrv_global_latency_threshold(0);
        ASSERT_TRUE(yova_set_log_filename_flags(nullptr, 0, &error_abort));
        IoPath::TearDown();
    }

    /* A 512-byte write that stays in the driver while the clock moves on by ns. */
    void write_taking(int64_t ns, uint32_t threshold_ms_at_end)
    {
        WriteCo w{root_, 0, 512, 1, {}};
        // Tracking begins here, with the threshold the caller has set and the clock as it stands.
        w.start();
        ASSERT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part"), 1u);
        clock_.advance(ns);
        // The threshold is set while the write is in flight and before the gate opens, so the
        // beginning and the end of one request can see different values.
        bdrv_global_latency_threshold(threshold_ms_at_end);
        test_block_driver_open_gate(t_.get(), "bdrv_co_pwritev_part");
        run_pending();
        ASSERT_TRUE(w.done);
        test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
    }

    std::string logged()
    {
        g_autofree char *text = nullptr;
        // The placeholder keeps an unreadable log from passing for an empty one, which two of the
        // tests expect.
        return g_file_get_contents(log_.c_str(), &text, nullptr, nullptr) ? text : "<missing>";
    }

    TestHostClock clock_;
    TempDir dir_;
    std::string log_;
};

TEST_F(SlowTrackedRequest, a_request_longer_than_the_threshold_is_reported)
{
    bdrv_global_latency_threshold(1);
    EXPECT_EQ(BLOCK_LATENCY_THRESHOLD_NS.load(), 1000000u);
    // 1 ms is 1000000 ns, so this write exceeds the threshold by a single nanosecond. The report
    // prints seconds with three decimals, hence 0.001.
    write_taking(1000001, 1);
    EXPECT_EQ(logged(), "long WRITE[512] IO request: 0.001 since 01-01 00:00:00.000 "
                        "bs: n(proto, /img/n.raw)\n");
}

TEST_F(SlowTrackedRequest, exactly_the_threshold_is_not_reported)
{
    bdrv_global_latency_threshold(1);
    // A duration equal to the threshold is not over it: the comparison is strict.
    write_taking(1000000, 1);
    EXPECT_EQ(logged(), "");
}

TEST_F(SlowTrackedRequest, a_request_begun_without_threshold_is_never_reported)
{
    bdrv_global_latency_threshold(0);
    // The write takes 5 s and a threshold of 1 ms is in force at its end, but none was set when it
    // began, and that rules out a report.
    write_taking(5000000000, 1);
    EXPECT_EQ(logged(), "");
}

} // namespace

namespace {

/* ---- Against an independent writer ---- */

TEST_F(IoPath, unaligned_writes_leave_the_file_xfs_io_writes)
{
    REQUIRE_PEER("xfs_io");
    TempDir dir;
    std::string ours = dir.path("ours"), theirs = dir.path("theirs");
    // Both files start as 65536 bytes of 0x5a. A padded write that put back wrong bytes around its
    // data would therefore leave a difference.
    for (const std::string &file : {ours, theirs}) {
        PeerResult r = run_peer({"xfs_io", "-f", "-c", "pwrite -S 0x5a 0 65536", file});
        ASSERT_TRUE(r.ok()) << r;
    }
    // From here on the driver works on a real file, so the node's alignments and size are set to
    // match it. 65536 / 512 gives 128 sectors, and no case ends past them.
    test_block_driver_set_file(t_.get(), ours.c_str());
    bs_->bl.request_alignment = 4096;
    bs_->bl.opt_mem_alignment = 4096;
    bs_->total_sectors = 65536 / 512;

    // The ranges overlap, so both files must see them in the same order. 4000+10000 ends at 14000
    // and needs reads at both edges; 4095+4098 ends at 8193, one byte into the unit at 8192.
    struct Case {
        int64_t offset, bytes;
        uint8_t pattern;
    } cases[] = {
        {1000, 1, 0x41},
        {100, 600, 0x42},
        {4000, 10000, 0x43},
        {4095, 4098, 0x44}, /* the last byte of one unit, a whole unit, the first of the next */
    };
    for (const Case &c : cases) {
        ASSERT_EQ(write(c.offset, c.bytes, c.pattern), 0);
        g_autofree char *cmd = g_strdup_printf("pwrite -S 0x%02x %" PRId64 " %" PRId64,
                                               c.pattern, c.offset, c.bytes);
        PeerResult r = run_peer({"xfs_io", "-c", cmd, theirs});
        ASSERT_TRUE(r.ok()) << r;
    }
    // The comparison covers the whole files after the last write, including the bytes that were
    // only read and written back as padding.
    PeerResult cmp = run_peer({"cmp", ours, theirs});
    EXPECT_TRUE(cmp.ok()) << cmp;
}

} // namespace

} // namespace io_test
