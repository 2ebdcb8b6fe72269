/*
 * Node limits: a refresh starts from the driver's alignment, merges the
 * limits of the children that carry the node's data (larger alignments,
 * smaller non-zero maxima), falls back to fixed defaults without such a
 * child, lets the driver have the last word, refuses alignments beyond
 * 2^30, and goes back to the old record when its transaction aborts.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "block/graph/block.h"
#include "block/io/io-messages.h"
#include "block/io/io.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/osdep.h"
#include "util/transactions.h"

namespace limits_test {

namespace {

// Fills the bdrv_co_preadv slot for the test that expects a request alignment of 1 instead of 512.
// It ignores its arguments and leaves the vector untouched, so it suits only tests that check for
// the slot and not for the data read.
int byte_reads(BlockDriverState *, int64_t, int64_t, YOVAIOVector *, BdrvRequestFlags)
{
    return 0;
}

/* Every field of a record, for comparing two of them without their padding. */
auto limits_fields(const BlockLimits &l)
{
    // std::tie holds references, so both records must outlive the comparison. A field added to
    // BlockLimits has to be added here as well, or the abort test will not notice when it is not
    // restored.
    return std::tie(l.request_alignment, l.max_pdiscard, l.pdiscard_alignment,
                    l.max_pwrite_zeroes, l.write_zeroes_alignment, l.opt_transfer,
                    l.max_transfer, l.max_hw_transfer, l.max_hw_iov, l.min_mem_alignment,
                    l.opt_mem_alignment, l.max_iov, l.variable_length, l.zoned, l.zone_size,
                    l.nr_zones, l.max_append_sectors, l.write_granularity, l.max_open_zones,
                    l.max_active_zones);
}

/* A parent format "fmt" and two protocols "x" and "y" whose limits the tests set. */
class Limits : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        x_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "x");
        y_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "y");
        // With this slot filled, the limits a test sets on a variant show up in a node's bl after
        // a refresh. Setting them on the variant alone changes no node.
        for (TestBlockDriver *t : {fmt_.get(), x_.get(), y_.get()}) {
            test_block_driver_fill(t, "bdrv_refresh_limits");
        }
    }

    // Edges go before nodes, so no node is released while the fixture still holds a link to it.
    // The base class is torn down last.
    void TearDown() override
    {
        for (BdrvChild *c : edges_) {
            test_child_unlink(c);
        }
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        BlockGraphTest::TearDown();
    }

    // The fixture keeps the reference and drops it in TearDown, so a test must not unref a node it
    // got from here.
    BlockDriverState *node(TestBlockDriver *t, const char *name)
    {
        nodes_.push_back(test_node_new(t, name));
        return nodes_.back();
    }

    /* A child of parent with limits refreshed from its variant. */
    BlockDriverState *child(BlockDriverState *parent, TestBlockDriver *t, const char *name,
                            BdrvChildRole role)
    {
        BlockDriverState *bs = node(t, name);
        // Refreshing before linking gives the child its own record of the variant's values at this
        // moment. A later change to the same variant does not reach this node, which lets one
        // variant serve several children with different limits.
        bdrv_refresh_limits(bs, nullptr, &error_abort);
        edges_.push_back(test_child_link(parent, bs, name, role));
        return bs;
    }

    // filter_ stays null except in the one test that makes a filter driver.
    TestBlockDriverPtr fmt_, x_, y_, filter_;
    std::vector<BlockDriverState *> nodes_;
    std::vector<BdrvChild *> edges_;
};

TEST_F(Limits, data_children_are_merged_and_the_driver_has_the_last_word)
{
    // The values are spread so that neither child decides everything. x has the larger
    // pdiscard_alignment (4096 against 512), y the larger opt_transfer (131072 against 65536), and
    // some maxima are set on one child only, to show that a zero is skipped and not taken as the
    // smallest.
    x_->limits.pdiscard_alignment = 4096;
    x_->limits.opt_transfer = 65536;
    x_->limits.max_transfer = 1 << 20;
    x_->limits.max_hw_iov = 16;
    x_->limits.min_mem_alignment = 4096;
    x_->limits.opt_mem_alignment = 8192;
    x_->limits.variable_length = true;
    y_->limits.pdiscard_alignment = 512;
    y_->limits.opt_transfer = 131072;
    y_->limits.max_transfer = 1 << 19;
    y_->limits.max_hw_transfer = 1 << 21;
    y_->limits.max_iov = 64;

    BlockDriverState *p = node(fmt_.get(), "p");
    child(p, x_.get(), "file", BDRV_CHILD_IMAGE);
    child(p, y_.get(), "extra", BDRV_CHILD_DATA);
    /* Metadata alone does not carry the node's data: its limits stay out. */
    y_->limits.pdiscard_alignment = 1 << 20;
    // "extra" was refreshed while y_ still said 512, so only this node carries 1 << 20. If
    // metadata children were merged too, p would end up with 1 << 20 and not 4096.
    child(p, y_.get(), "meta", BDRV_CHILD_METADATA);
    // The children alone would give 1 << 19, the smaller of 1 << 20 and 1 << 19, so a result of 1
    // << 16 can only come from the parent's driver.
    fmt_->limits.max_transfer = 1 << 16;

    test_block_calls_clear();
    bdrv_refresh_limits(p, nullptr, &error_abort);
    const BlockLimits &bl = p->bl;
    EXPECT_EQ(bl.request_alignment, 512u) << "a driver without byte reads";
    EXPECT_EQ(bl.pdiscard_alignment, 4096u);
    EXPECT_EQ(bl.opt_transfer, 131072u);
    EXPECT_EQ(bl.max_transfer, 1u << 16) << "the driver's own, set after the merge";
    EXPECT_EQ(bl.max_hw_transfer, 1u << 21) << "x has none";
    EXPECT_EQ(bl.max_iov, 64) << "x has the default 1024";
    EXPECT_EQ(bl.max_hw_iov, 16) << "y has none";
    EXPECT_EQ(bl.min_mem_alignment, 4096u);
    // y sets no value and has the host page size by default, and the larger alignment wins. With
    // 4096-byte pages that gives 8192, with 65536-byte pages 65536.
    EXPECT_EQ(bl.opt_mem_alignment, std::max<size_t>(8192, yova_real_host_page_size()));
    EXPECT_FALSE(bl.variable_length) << "only filtered children pass it on";
    // One call in the log means that refreshing p does not refresh its children. It merges the
    // records they already hold, so a child has to be refreshed before its parent.
    EXPECT_THAT(test_block_calls(), testing::ElementsAre("fmt.bdrv_refresh_limits(p)"));
}

TEST_F(Limits, a_filter_takes_variable_length_from_its_filtered_child)
{
    filter_ = test_block_driver_make(TEST_DRIVER_FILTER, "filter");
    x_->limits.variable_length = true;
    BlockDriverState *f = node(filter_.get(), "f");
    // The role makes the difference: in the merge test x also has variable_length set, but is
    // linked as BDRV_CHILD_IMAGE, and the parent stays false.
    child(f, x_.get(), "file", BDRV_CHILD_FILTERED_PRIMARY);
    bdrv_refresh_limits(f, nullptr, &error_abort);
    EXPECT_TRUE(f->bl.variable_length);
}

TEST_F(Limits, without_a_data_child_the_defaults_hold)
{
    BlockDriverState *p = node(fmt_.get(), "p");
    // A merged child would pull max_iov down to 8, so the 1024 expected below shows that the
    // metadata child was left out.
    x_->limits.max_iov = 8;
    child(p, x_.get(), "meta", BDRV_CHILD_METADATA);
    fmt_->drv.bdrv_co_preadv = byte_reads;
    bdrv_refresh_limits(p, nullptr, &error_abort);
    EXPECT_EQ(p->bl.request_alignment, 1u) << "a driver with byte reads";
    EXPECT_EQ(p->bl.min_mem_alignment, 512u);
    EXPECT_EQ(p->bl.opt_mem_alignment, yova_real_host_page_size());
    EXPECT_EQ(p->bl.max_iov, 1024);
    EXPECT_EQ(p->bl.max_transfer, 0u);

    /* Without a driver, everything is zero. */
    BlockDriverState *bare = test_node_new(nullptr, "bare");
    // A non-zero value is planted first, so that a refresh returning early without clearing the
    // record would be caught.
    bare->bl.max_iov = 3;
    bdrv_refresh_limits(bare, nullptr, &error_abort);
    EXPECT_EQ(bare->bl.max_iov, 0);
    EXPECT_EQ(bare->bl.request_alignment, 0u);
    // This node was made without node(), so TearDown does not know it and the test drops the
    // reference itself.
    bdrv_unref(bare);
}

TEST_F(Limits, alignments_up_to_2_30_are_accepted)
{
    BlockDriverState *p = node(fmt_.get(), "p");
    const struct {
        uint32_t alignment;
        const char *message;
    } cases[] = {
        {1u << 30, nullptr},
        {1u << 31, IO_MSG_ALIGNMENT_TOO_LARGE},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.alignment);
        fmt_->limits.request_alignment = k.alignment;
        Error *err = nullptr;
        bdrv_refresh_limits(p, nullptr, &err);
        EXPECT_EQ(error_text(err), k.message ? k.message : "(no error)");
        error_free(err);
        // Without a transaction the refused value stays in the record: after the error for 1 <<
        // 31, request_alignment still reads 1 << 31. A caller that needs the old limits back has
        // to pass a transaction.
        EXPECT_EQ(p->bl.request_alignment, k.alignment);
    }
}

TEST_F(Limits, a_driver_error_stops_the_refresh)
{
    BlockDriverState *p = node(fmt_.get(), "p");
    test_block_driver_fail(fmt_.get(), "bdrv_refresh_limits", EIO);
    // This alignment would be refused if it were ever applied. Getting the driver's own error and
    // the default of 512 shows that the refresh ended at the failing slot.
    fmt_->limits.request_alignment = 1u << 31;
    Error *err = nullptr;
    bdrv_refresh_limits(p, nullptr, &err);
    EXPECT_EQ(take_error(err), "fmt: bdrv_refresh_limits failed: Input/output error");
    EXPECT_EQ(p->bl.request_alignment, 512u) << "the driver set nothing";
}

TEST_F(Limits, an_aborted_transaction_restores_the_old_limits)
{
    BlockDriverState *p = node(fmt_.get(), "p");
    fmt_->limits.opt_transfer = 4096;
    bdrv_refresh_limits(p, nullptr, &error_abort);
    // A copy and not a reference, because the refreshes below overwrite p->bl.
    const BlockLimits before = p->bl;

    fmt_->limits.opt_transfer = 8192;
    // The abort round has to come first. It puts opt_transfer back to 4096, so the commit round
    // starts from the same state; after a commit, an abort would return to 8192 and no longer
    // match the saved record.
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "abort");
        Transaction *tran = tran_new();
        bdrv_refresh_limits(p, tran, &error_abort);
        // The new limits are in force as soon as the refresh returns, before the transaction is
        // decided. Committing keeps them, and aborting takes them back.
        EXPECT_EQ(p->bl.opt_transfer, 8192u);
        if (commit) {
            tran_commit(tran);
            EXPECT_EQ(p->bl.opt_transfer, 8192u);
        } else {
            tran_abort(tran);
            EXPECT_EQ(limits_fields(p->bl), limits_fields(before));
        }
    }
}

} // namespace

} // namespace limits_test
