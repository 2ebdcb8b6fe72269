/*
 * The copy-on-read filter over a chain of test format nodes base <- mid <-
 * top, each of its own variant (so each keeps its own data) with an
 * allocation map, the filter "f" opened over top under a backend that only
 * reads. The first four 4 KiB units of the chain lie in top (0x77), only
 * in mid (0x66), only in base (0x55) and nowhere. Covered: copying with
 * and without a bottom node, prefetches, the bottom option's checks, the
 * frozen chain with close and bdrv_cor_filter_drop, the child's masks, and
 * reads the chain cannot describe (past its end, or when top cannot tell
 * what it holds), which must still fill the whole buffer.
 */
#include "block/filters/copy-on-read.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/graph/block-messages.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/filters/copy-on-read-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/graph-edits.h"
#include "block/io/io.h"
#include "block/graph/permission.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"

namespace copy_on_read_test {

namespace {

using testing::IsEmpty;

constexpr int64_t UNIT = 4096;
constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;

class CopyOnReadTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
    }

    void TearDown() override
    {
        blk_unref(blk_);
        bdrv_unref(filter_);
        for (BdrvChild *c : edges_) {
            test_child_unlink(c);
        }
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        variants_.clear();
        BlockGraphTest::TearDown();
    }

    /* top, mid and base of the given sizes, linked, each layer's first units placed. */
    void build(int64_t top_size = 64 * KiB, int64_t mid_size = 64 * KiB,
               int64_t base_size = 64 * KiB)
    {
        const struct {
            const char *name;
            int64_t size;
            uint8_t fill;
            int64_t unit; /* the unit it holds */
        } layers[] = {{"top", top_size, 0x77, 0},
                      {"mid", mid_size, 0x66, 1},
                      {"base", base_size, 0x55, 2}};
        for (const auto &l : layers) {
            std::string format = std::string("cor-") + l.name;
            variants_.push_back(test_block_driver_make(TEST_DRIVER_FORMAT, format.c_str()));
            TestBlockDriver *t = variants_.back().get();
            test_block_driver_fill_io(t, TEST_IO_PART);
            for (const char *slot : {"bdrv_co_block_status", "bdrv_child_perm"}) {
                test_block_driver_fill(t, slot);
            }
            t->supported_write_flags = BDRV_REQ_UNCHANGED_DATA;
            nodes_.push_back(test_node_new_sized(t, l.name, l.size));
            place(nodes_.back(), t, l.unit * UNIT, UNIT, l.fill);
        }
        edges_.push_back(test_child_link(nodes_[0], nodes_[1], "backing", BDRV_CHILD_COW));
        edges_.push_back(test_child_link(nodes_[1], nodes_[2], "backing", BDRV_CHILD_COW));
        for (BlockDriverState *bs : nodes_) {
            test_node_refresh(bs);
        }
    }

    static void place(BlockDriverState *bs, TestBlockDriver *t, int64_t offset, int64_t bytes,
                      uint8_t fill)
    {
        {
            std::lock_guard<std::mutex> guard(t->data_lock);
            if ((int64_t)t->data.size() < offset + bytes) {
                t->data.resize(offset + bytes);
            }
            std::fill(t->data.begin() + offset, t->data.begin() + offset + bytes, fill);
        }
        test_node_set_status(bs, offset, bytes, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    }

    /* The filter over top (bottom: none when null), under a reading backend. */
    BlockDriverState *open(const char *bottom, Error **errp = &error_abort)
    {
        TestOpts opts = {{"driver", "copy-on-read"}, {"node-name", "f"}, {"file", "top"}};
        if (bottom) {
            opts.push_back({COR_OPT_BOTTOM, bottom});
        }
        filter_ = bdrv_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, errp);
        if (filter_) {
            blk_ = blk_new_with_bs(filter_, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL,
                                   &error_abort);
        }
        test_block_calls_clear();
        return filter_;
    }

    BlockDriverState *top() { return nodes_[0]; }
    BlockDriverState *mid() { return nodes_[1]; }
    TestBlockDriver *top_t() { return variants_[0].get(); }
    TestBlockDriver *mid_t() { return variants_[1].get(); }

    std::vector<uint8_t> read(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> buf(bytes, 0xa5);
        EXPECT_EQ(blk_pread(blk_, offset, bytes, buf.data(), BdrvRequestFlags(0)), 0);
        return buf;
    }

    int prefetch(int64_t offset, int64_t bytes)
    {
        return blk_preadv(blk_, offset, bytes, nullptr, BDRV_REQ_PREFETCH);
    }

    bool allocated_in_top(int64_t offset, int64_t bytes)
    {
        int64_t pnum = 0;
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        return bdrv_is_allocated(top(), offset, bytes, &pnum) == 1 && pnum == bytes;
    }

    std::vector<std::string> reads_of(TestBlockDriver *t)
    {
        return test_block_driver_calls_starting(t, "bdrv_co_preadv");
    }
    std::vector<std::string> writes_of(TestBlockDriver *t)
    {
        return test_block_driver_calls_starting(t, "bdrv_co_pwritev");
    }

    static std::vector<uint8_t> bytes_of(uint8_t fill, int64_t n = UNIT)
    {
        return std::vector<uint8_t>(n, fill);
    }

    std::vector<TestBlockDriverPtr> variants_;
    std::vector<BlockDriverState *> nodes_;
    std::vector<BdrvChild *> edges_;
    BlockDriverState *filter_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

TEST_F(CopyOnReadTest, without_bottom_every_read_copies_from_the_whole_chain)
{
    build();
    open(nullptr);

    EXPECT_EQ(read(2 * UNIT, UNIT), bytes_of(0x55));
    EXPECT_TRUE(allocated_in_top(2 * UNIT, UNIT));
    EXPECT_EQ(read(UNIT, UNIT), bytes_of(0x66));
    EXPECT_TRUE(allocated_in_top(UNIT, UNIT));
}

TEST_F(CopyOnReadTest, with_bottom_only_the_chain_down_to_it_is_copied)
{
    build();
    open("mid");

    /* In top: read as it is, nothing below is asked for data. */
    EXPECT_EQ(read(0, UNIT), bytes_of(0x77));
    EXPECT_THAT(reads_of(mid_t()), IsEmpty());
    EXPECT_THAT(writes_of(top_t()), IsEmpty());

    /* Only in mid: copied up, and read from top afterwards. */
    EXPECT_EQ(read(UNIT, UNIT), bytes_of(0x66));
    EXPECT_TRUE(allocated_in_top(UNIT, UNIT));
    test_block_calls_clear();
    EXPECT_EQ(read(UNIT, UNIT), bytes_of(0x66));
    EXPECT_THAT(reads_of(mid_t()), IsEmpty());

    /* Only in base, below the bottom node: read through, not copied. */
    test_block_calls_clear();
    EXPECT_EQ(read(2 * UNIT, UNIT), bytes_of(0x55));
    EXPECT_FALSE(allocated_in_top(2 * UNIT, UNIT));
    EXPECT_THAT(writes_of(top_t()), IsEmpty());
}

TEST_F(CopyOnReadTest, the_filtered_node_as_bottom_copies_nothing)
{
    build();
    open("top");
    /* Only the filter's own link is frozen. */
    EXPECT_TRUE(filter_->file->frozen);
    EXPECT_FALSE(top()->backing->frozen);

    /* Only in mid and only in base: read through, never copied into top. */
    EXPECT_EQ(read(UNIT, UNIT), bytes_of(0x66));
    EXPECT_EQ(read(2 * UNIT, UNIT), bytes_of(0x55));
    EXPECT_EQ(prefetch(UNIT, 2 * UNIT), 0);
    EXPECT_FALSE(allocated_in_top(UNIT, 2 * UNIT));
    EXPECT_THAT(writes_of(top_t()), IsEmpty());
}

TEST_F(CopyOnReadTest, prefetch_of_what_needs_no_copy_reads_nothing)
{
    build();
    open("mid");

    EXPECT_EQ(prefetch(0, UNIT), 0);        /* in top */
    EXPECT_EQ(prefetch(2 * UNIT, UNIT), 0); /* below the bottom */
    EXPECT_THAT(reads_of(top_t()), IsEmpty());
    EXPECT_FALSE(allocated_in_top(2 * UNIT, UNIT));

    /* A prefetch of what mid holds copies it. */
    EXPECT_EQ(prefetch(UNIT, UNIT), 0);
    EXPECT_TRUE(allocated_in_top(UNIT, UNIT));
}

TEST_F(CopyOnReadTest, bottom_must_name_an_unfiltered_node)
{
    build();
    TestBlockDriverPtr filt = test_block_driver_make(TEST_DRIVER_FILTER, "cor-filter");
    test_block_driver_fill(filt.get(), "bdrv_child_perm");
    BlockDriverState *f = test_node_new(filt.get(), "filt");

    BlockDriverState *other = test_node_new_sized(variants_[2].get(), "other", 4096);

    static const struct {
        const char *bottom;
        std::string message;
    } cases[] = {
        {"nope", string_printf(COR_MSG_BOTTOM_NOT_FOUND, "nope")},
        {"filt", string_printf(COR_MSG_BOTTOM_IS_FILTER, "filt")},
        /* Outside top's chain: freezing down to it would run off the chain's end. */
        {"other", string_printf(COR_MSG_BOTTOM_NOT_BELOW, "other", "top")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bottom);
        ErrorCatch e;
        EXPECT_EQ(open(c.bottom, &e.err), nullptr);
        EXPECT_EQ(e.text(), c.message);
        EXPECT_FALSE(top()->backing->frozen);
    }
    bdrv_unref(other);
    bdrv_unref(f);
}

TEST_F(CopyOnReadTest, chain_stays_frozen_until_the_filter_is_dropped)
{
    build();
    int mid_refs = mid()->refcnt;
    open("mid");
    EXPECT_EQ(mid()->refcnt, mid_refs + 1);

    ErrorCatch e;
    bdrv_drained_begin(mid());
    bdrv_graph_wrlock();
    EXPECT_EQ(bdrv_set_backing_hd(top(), nullptr, &e.err), -EPERM);
    bdrv_graph_wrunlock();
    bdrv_drained_end(mid());
    EXPECT_EQ(e.text(), string_printf(BLOCK_MSG_FROZEN_LINK, "backing", "top", "mid"));

    bdrv_cor_filter_drop(filter_);
    filter_ = nullptr;
    EXPECT_EQ(blk_bs(blk_), top());
    EXPECT_FALSE(top()->backing->frozen);
    EXPECT_EQ(mid()->refcnt, mid_refs);
    EXPECT_EQ(bdrv_find_node("f"), nullptr);
}

TEST_F(CopyOnReadTest, close_unfreezes_and_lets_the_bottom_go)
{
    build();
    int mid_refs = mid()->refcnt;
    open("mid");
    EXPECT_TRUE(top()->backing->frozen);

    blk_unref(blk_);
    blk_ = nullptr;
    bdrv_unref(filter_);
    filter_ = nullptr;
    EXPECT_FALSE(top()->backing->frozen);
    EXPECT_EQ(mid()->refcnt, mid_refs);
}

TEST_F(CopyOnReadTest, child_holds_write_unchanged_unless_inactive)
{
    build();
    open(nullptr);
    /* The backend only reads; the copies still need to be written. */
    EXPECT_EQ(filter_->file->perm, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED);

    BlockDriver *drv = filter_->drv;
    uint64_t perm, shared;
    filter_->open_flags |= BDRV_O_INACTIVE;
    drv->bdrv_child_perm(filter_, filter_->file, BDRV_CHILD_FILTERED_PRIMARY, nullptr,
                         BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &perm, &shared);
    filter_->open_flags &= ~BDRV_O_INACTIVE;
    EXPECT_EQ(perm, BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(shared, BLK_PERM_MASK_ALL);
}

/* ---- Reads the chain cannot describe fill the whole buffer ---- */

TEST_F(CopyOnReadTest, read_past_the_end_of_the_chain_reads_zeroes)
{
    build(2 * MiB, 1 * MiB);
    place(mid(), mid_t(), 0, MiB, 0x66);
    open("mid");

    std::vector<uint8_t> expected = bytes_of(0x66, 512 * KiB);
    expected.resize(3 * 512 * KiB, 0);
    EXPECT_EQ(read(512 * KiB, 3 * 512 * KiB), expected);
}

/*
 * Runs that need no copy read the same with a failing query of top; a run
 * that mid holds goes to top with copy-on-read, whose own query of top
 * then reports the failure.
 */
TEST_F(CopyOnReadTest, failing_top_query_reads_the_same_data)
{
    build();
    open("mid");
    const struct {
        int64_t offset, bytes;
        std::vector<uint8_t> data;
    } runs[] = {
        {0, UNIT, bytes_of(0x77)},
        {2 * UNIT, 2 * UNIT,
         [] {
             std::vector<uint8_t> v = bytes_of(0x55, 2 * UNIT);
             std::fill(v.begin() + UNIT, v.end(), 0);
             return v;
         }()},
    };

    test_block_driver_fail(top_t(), "bdrv_co_block_status", EIO);
    for (const auto &r : runs) {
        SCOPED_TRACE(r.offset);
        EXPECT_EQ(read(r.offset, r.bytes), r.data);
    }
    std::vector<uint8_t> buf(UNIT);
    EXPECT_EQ(blk_pread(blk_, UNIT, UNIT, buf.data(), BdrvRequestFlags(0)), -EIO);

    test_block_driver_fail(top_t(), "bdrv_co_block_status", 0);
    for (const auto &r : runs) {
        SCOPED_TRACE(r.offset);
        EXPECT_EQ(read(r.offset, r.bytes), r.data);
    }
}

} // namespace

} // namespace copy_on_read_test
