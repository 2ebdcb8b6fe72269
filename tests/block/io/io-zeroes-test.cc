/*
 * Zero writes through the request path, on a protocol node "n" (512-byte
 * requests, 1 MiB of a pattern) written through a test parent's edge: the
 * unaligned edges written whole from the padding buffer, the pieces the
 * zero alignment and limit give, the bounce-buffer fallback of a driver
 * without a zero slot and its refusal under BDRV_REQ_NO_FALLBACK, the
 * registered-buffer flag, forced unit access by one flush after the last
 * piece, the block-status cache dropped by a zero write, and whole-node
 * zeroing that skips what already reads as zeroes.
 */
#include <errno.h>
#include <inttypes.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/io-internal.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"

namespace io_zeroes_test {

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr int64_t NODE_SIZE = 1 << 20;

uint8_t pattern_at(int64_t i)
{
    return (uint8_t)(i % 251 + 1);
}

class ZeroWrite : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "zw");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        for (const char *slot : {"bdrv_co_pwrite_zeroes", "bdrv_refresh_limits"}) {
            test_block_driver_fill(t_.get(), slot);
        }
        t_->limits.request_alignment = 512;
        t_->data.resize(NODE_SIZE);
        for (int64_t i = 0; i < NODE_SIZE; i++) {
            t_->data[i] = pattern_at(i);
        }
        bs_ = test_node_new_sized(t_.get(), "n", NODE_SIZE);
        dev_ = test_child_class_make("dev");
        edge_ = test_child_class_link(dev_.get(), bs_, "root", BDRV_CHILD_DATA,
                                      BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
        test_block_calls_clear();
    }

    void TearDown() override
    {
        test_child_unlink(edge_);
        bdrv_unref(bs_);
        BlockGraphTest::TearDown();
    }

    int zero(int64_t offset, int64_t bytes, unsigned flags = 0)
    {
        return bdrv_pwrite_zeroes(edge_, offset, bytes, BdrvRequestFlags(flags));
    }
    std::vector<std::string> calls(const char *slot)
    {
        return test_block_driver_calls_starting(t_.get(), slot);
    }
    std::vector<uint8_t> data(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> d = test_block_driver_data(t_.get());
        return std::vector<uint8_t>(d.begin() + offset, d.begin() + offset + bytes);
    }
    std::vector<uint8_t> pattern(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> p(bytes);
        for (int64_t i = 0; i < bytes; i++) {
            p[i] = pattern_at(offset + i);
        }
        return p;
    }

    TestBlockDriverPtr t_;
    BlockDriverState *bs_;
    TestChildClassPtr dev_;
    BdrvChild *edge_;
};

TEST_F(ZeroWrite, one_byte_writes_the_whole_unit_read_from_the_node)
{
    ASSERT_EQ(zero(1, 1), 0);
    EXPECT_THAT(calls("bdrv_co_p"), ElementsAre("bdrv_co_preadv_part(n, 0, 512, 0, 1, 0x0)",
                                                "bdrv_co_pwritev_part(n, 0, 512, 0, 1, 0x0)"));
    std::vector<uint8_t> expected = pattern(0, 512);
    expected[1] = 0;
    EXPECT_EQ(data(0, 512), expected);
}

TEST_F(ZeroWrite, unaligned_edges_and_the_middle)
{
    /* [1000, 3000): head unit, one aligned unit zeroed by the driver, tail unit. */
    ASSERT_EQ(zero(1000, 2000), 0);
    EXPECT_THAT(calls("bdrv_co_pw"),
                ElementsAre("bdrv_co_pwritev_part(n, 512, 512, 0, 1, 0x0)",
                            "bdrv_co_pwrite_zeroes(n, 1024, 1536, 0x0)",
                            "bdrv_co_pwritev_part(n, 2560, 512, 0, 1, 0x0)"));
    EXPECT_EQ(data(0, 1000), pattern(0, 1000));
    EXPECT_EQ(data(1000, 2000), std::vector<uint8_t>(2000, 0));
    EXPECT_EQ(data(3000, 72), pattern(3000, 72));
}

TEST_F(ZeroWrite, pieces_follow_the_zero_alignment_and_limit)
{
    bs_->bl.write_zeroes_alignment = 4096;
    bs_->bl.max_pwrite_zeroes = 8192;

    ASSERT_EQ(zero(1536, 19968), 0);
    EXPECT_THAT(calls("bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(n, 1536, 2560, 0x0)",
                            "bdrv_co_pwrite_zeroes(n, 4096, 8192, 0x0)",
                            "bdrv_co_pwrite_zeroes(n, 12288, 8192, 0x0)",
                            "bdrv_co_pwrite_zeroes(n, 20480, 1024, 0x0)"));
}

/* The write slot of the fixture, recording the buffer each write came from. */
decltype(BlockDriver::bdrv_co_pwritev_part) plain_write;
std::vector<const void *> write_buffers;

int buffer_recording_write(BlockDriverState *bs, int64_t offset, int64_t bytes,
                           YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags)
{
    write_buffers.push_back(yiov->iov[0].iov_base);
    return plain_write(bs, offset, bytes, yiov, yiov_offset, flags);
}

TEST_F(ZeroWrite, driver_without_zero_slot_gets_zeroes_from_one_bounce_buffer)
{
    test_block_driver_empty(t_.get(), "bdrv_co_pwrite_zeroes");
    bs_->bl.max_transfer = 4096;
    plain_write = t_->drv.bdrv_co_pwritev_part;
    t_->drv.bdrv_co_pwritev_part = buffer_recording_write;
    write_buffers.clear();

    /* No fallback allowed: refused before anything is written. */
    EXPECT_EQ(zero(0, 4096, BDRV_REQ_NO_FALLBACK), -ENOTSUP);
    EXPECT_THAT(calls("bdrv_co_p"), IsEmpty());
    EXPECT_EQ(data(0, 4096), pattern(0, 4096));

    ASSERT_EQ(zero(0, 10240), 0);
    EXPECT_THAT(calls("bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(n, 0, 4096, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(n, 4096, 4096, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(n, 8192, 2048, 0, 1, 0x0)"));
    ASSERT_EQ(write_buffers.size(), 3u);
    EXPECT_EQ(write_buffers[1], write_buffers[0]);
    EXPECT_EQ(write_buffers[2], write_buffers[0]);
    EXPECT_EQ(data(0, 10240), std::vector<uint8_t>(10240, 0));
    EXPECT_EQ(data(10240, 512), pattern(10240, 512));
}

TEST_F(ZeroWrite, registered_buffer_flag)
{
    /* The public path drops it: there is no caller buffer. */
    EXPECT_EQ(zero(0, 512, BDRV_REQ_REGISTERED_BUF), 0);
    EXPECT_THAT(calls("bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(n, 0, 512, 0x0)"));
    int ret;
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        ret = bdrv_co_do_pwrite_zeroes(bs_, 0, 512, BDRV_REQ_REGISTERED_BUF);
    });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(calls("bdrv_co_pwrite_zeroes").size(), 1u);
}

TEST_F(ZeroWrite, forced_unit_access_is_one_flush_after_the_last_piece)
{
    bs_->bl.max_pwrite_zeroes = 4096;
    /* Only for this test: closing a node still refuses a driver with flush slots. */
    test_block_driver_fill(t_.get(), "bdrv_co_flush");

    ASSERT_EQ(zero(0, 12288, BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    EXPECT_THAT(calls("bdrv_co_"),
                ElementsAre("bdrv_co_pwrite_zeroes(n, 0, 4096, 0x0)",
                            "bdrv_co_pwrite_zeroes(n, 4096, 4096, 0x0)",
                            "bdrv_co_pwrite_zeroes(n, 8192, 4096, 0x0)", "bdrv_co_flush(n)"));

    /* The slot honours the flag itself: no flush. */
    test_block_calls_clear();
    bs_->supported_zero_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    ASSERT_EQ(zero(0, 4096, BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    EXPECT_THAT(calls("bdrv_co_"), ElementsAre("bdrv_co_pwrite_zeroes(n, 0, 4096, 0x10)"));
    bs_->supported_zero_flags = 0;

    /* A failed piece stops the loop, and no flush follows. */
    test_block_calls_clear();
    test_block_driver_fail(t_.get(), "bdrv_co_pwrite_zeroes", EIO);
    EXPECT_EQ(zero(0, 12288, BDRV_REQ_FORCE_UNIT_ACCESS), -EIO);
    EXPECT_THAT(calls("bdrv_co_"), ElementsAre("bdrv_co_pwrite_zeroes(n, 0, 4096, 0x0)"));
    test_block_driver_empty(t_.get(), "bdrv_co_flush");
}

TEST_F(ZeroWrite, zero_write_over_the_cached_run_invalidates_it)
{
    test_block_driver_fill(t_.get(), "bdrv_co_block_status");
    test_node_set_status(bs_, 0, 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    int64_t pnum;
    ASSERT_GE(bdrv_block_status(bs_, 0, 4096, &pnum, nullptr, nullptr), 0);
    ASSERT_TRUE(bdrv_bsc_is_data(bs_, 4096, nullptr));

    ASSERT_EQ(zero(8192, 4096), 0);
    EXPECT_FALSE(bdrv_bsc_is_data(bs_, 4096, nullptr));
    test_block_calls_clear();
    EXPECT_EQ(bdrv_block_status(bs_, 8192, 4096, &pnum, nullptr, nullptr),
              BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_ALLOCATED);
    EXPECT_THAT(calls("bdrv_co_block_status"),
                ElementsAre("bdrv_co_block_status(n, 0x6, 8192, 4096)"));
}

/* ---- Whole-node zeroing ---- */

/* Zero writes of a node too large to keep: only logged. */
std::mutex big_zero_lock;
std::vector<std::string> big_zero_calls;

int logging_zero_slot(BlockDriverState *, int64_t offset, int64_t bytes, BdrvRequestFlags flags)
{
    std::lock_guard<std::mutex> guard(big_zero_lock);
    big_zero_calls.push_back(
        string_printf("0x%" PRIx64 "+0x%" PRIx64 " 0x%x", offset, bytes, (unsigned)flags));
    return 0;
}

TEST_F(ZeroWrite, make_zero_skips_zero_runs_and_writes_the_rest_in_bounded_pieces)
{
    constexpr int64_t GIB = 1LL << 30;
    TestBlockDriverPtr big = test_block_driver_make(TEST_DRIVER_PROTOCOL, "zw-big");
    test_block_driver_fill(big.get(), "bdrv_co_block_status");
    big->drv.bdrv_co_pwrite_zeroes = logging_zero_slot;
    big->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
    BlockDriverState *bs = test_node_new_sized(big.get(), "big", 5 * GIB);
    bs->open_flags |= BDRV_O_DISCARD_UNMAP;
    BdrvChild *edge = test_child_class_link(dev_.get(), bs, "big-root", BDRV_CHILD_DATA,
                                            BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    test_node_set_status(bs, 0, GIB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    test_node_set_status(bs, GIB, GIB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_node_set_status(bs, 3 * GIB, GIB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    test_node_set_status(bs, 4 * GIB, GIB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    big_zero_calls.clear();

    EXPECT_EQ(bdrv_make_zero(edge, BDRV_REQ_ALLOW_UNMAP), 0);
    /* 1 GiB of data, a 1 GiB hole (not zero on a protocol node), 1 GiB of data. */
    EXPECT_THAT(big_zero_calls,
                ElementsAre("0x40000000+0x40000000 0x4", "0x80000000+0x40000000 0x4",
                            "0x100000000+0x40000000 0x4"));

    /* Runs longer than one request are cut at 0x7ffffe00 bytes. */
    test_node_set_status(bs, 0, 5 * GIB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    big_zero_calls.clear();
    EXPECT_EQ(bdrv_make_zero(edge, BdrvRequestFlags(0)), 0);
    EXPECT_THAT(big_zero_calls, ElementsAre("0x0+0x7ffffe00 0x0", "0x7ffffe00+0x7ffffe00 0x0",
                                            "0xfffffc00+0x40000400 0x0"));

    test_child_unlink(edge);
    bdrv_unref(bs);
}

TEST_F(ZeroWrite, make_zero_stops_at_the_first_error)
{
    test_block_driver_fail(t_.get(), "bdrv_co_pwrite_zeroes", ENOSPC);
    EXPECT_EQ(bdrv_make_zero(edge_, BdrvRequestFlags(0)), -ENOSPC);
    EXPECT_EQ(calls("bdrv_co_pwrite_zeroes").size(), 1u);
}

} // namespace

} // namespace io_zeroes_test
