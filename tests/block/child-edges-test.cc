/*
 * Elementary edge operations: linking and unlinking keep a parent quiesced
 * through an edge exactly while the edge points at a drained node, and an
 * edge removed inside a transaction is freed by the commit (with its node's
 * reference dropped from a bottom half) or relinked by the abort.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "block.h"
#include "block/io.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/transactions.h"

namespace {

/* Nodes "a" and "b" and a test parent "p" with an edge "e" not linked yet. */
class ChildEdges : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        a_ = test_node_new(t_.get(), "a");
        b_ = test_node_new(t_.get(), "b");
        tc_ = test_child_class_make("p");
        edge_ = g_new0(BdrvChild, 1);
        edge_->name = g_strdup("e");
        edge_->klass = &tc_->klass;
        edge_->opaque = tc_.get();
        edge_->role = BDRV_CHILD_DATA;
        edge_->shared_perm = BLK_PERM_MASK_ALL;
        test_block_calls_clear();
    }

    void TearDown() override
    {
        if (edge_) {
            if (edge_->bs) {
                BlockDriverState *bs = edge_->bs;
                TestGraphWrlock lock;
                bdrv_replace_child_noperm(edge_, nullptr);
                bdrv_unref(bs);
            }
            if (edge_->quiesced_parent) {
                bdrv_parent_drained_end_single(edge_);
            }
            bdrv_child_free(edge_);
        }
        bdrv_unref(b_);
        bdrv_unref(a_);
        tc_.reset();
        t_.reset();
        BlockGraphTest::TearDown();
    }

    /* Quiesces p through the edge, as a new edge starts, and links it to bs (which it refs). */
    void link_new(BlockDriverState *bs)
    {
        bdrv_parent_drained_begin_single(edge_);
        bdrv_ref(bs);
        TestGraphWrlock lock;
        bdrv_replace_child_noperm(edge_, bs);
    }

    void unlink()
    {
        BlockDriverState *bs = edge_->bs;
        {
            TestGraphWrlock lock;
            bdrv_replace_child_noperm(edge_, nullptr);
        }
        bdrv_unref(bs);
    }

    static void run_bottom_halves()
    {
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }

    TestBlockDriverPtr t_;
    TestChildClassPtr tc_;
    BlockDriverState *a_ = nullptr;
    BlockDriverState *b_ = nullptr;
    BdrvChild *edge_ = nullptr;
};

TEST_F(ChildEdges, a_new_edge_leaves_its_quiesce_once_linked_to_an_undrained_node)
{
    bdrv_parent_drained_begin_single(edge_);
    EXPECT_TRUE(edge_->quiesced_parent);
    bdrv_ref(a_);
    {
        TestGraphWrlock lock;
        test_block_calls_clear();
        bdrv_replace_child_noperm(edge_, a_);
        EXPECT_THAT(test_child_class_calls(tc_.get()), testing::Contains("drained_end(e)"));
    }
    EXPECT_EQ(edge_->bs, a_);
    EXPECT_EQ(YLIST_FIRST(&a_->parents), edge_);
    EXPECT_FALSE(edge_->quiesced_parent);
}

TEST_F(ChildEdges, the_parent_stays_quiesced_exactly_while_the_edge_points_at_a_drained_node)
{
    bdrv_drained_begin(a_);
    link_new(a_);
    EXPECT_TRUE(edge_->quiesced_parent) << "linked to drained a";
    unlink();
    EXPECT_FALSE(edge_->quiesced_parent) << "unlinked";
    EXPECT_TRUE(YLIST_EMPTY(&a_->parents));

    link_new(b_);
    EXPECT_FALSE(edge_->quiesced_parent) << "linked to undrained b";
    bdrv_drained_begin(b_);
    EXPECT_TRUE(edge_->quiesced_parent) << "b drained";
    unlink();
    EXPECT_FALSE(edge_->quiesced_parent) << "unlinked from drained b";
    bdrv_drained_end(b_);
    bdrv_drained_end(a_);
    EXPECT_FALSE(edge_->quiesced_parent);
}

TEST_F(ChildEdges, an_aborted_removal_relinks_the_edge)
{
    /* Removed while a is drained, aborted while a is still drained or after its drain ended. */
    for (bool drained : {true, false}) {
        SCOPED_TRACE(drained ? "drained node" : "undrained node");
        bdrv_drained_begin(a_);
        link_new(a_);
        int refs = a_->refcnt;
        Transaction *tran = tran_new();
        {
            TestGraphWrlock lock;
            bdrv_remove_child(edge_, tran);
        }
        EXPECT_EQ(edge_->bs, nullptr);
        EXPECT_TRUE(YLIST_EMPTY(&a_->parents));
        if (!drained) {
            bdrv_drained_end(a_);
        }
        {
            TestGraphWrlock lock;
            tran_abort(tran);
        }
        EXPECT_EQ(edge_->bs, a_);
        EXPECT_EQ(YLIST_FIRST(&a_->parents), edge_);
        EXPECT_EQ(edge_->quiesced_parent, drained);
        run_bottom_halves();
        EXPECT_EQ(a_->refcnt, refs);
        if (drained) {
            bdrv_drained_end(a_);
        }
        EXPECT_FALSE(edge_->quiesced_parent);
        unlink();
    }
}

TEST_F(ChildEdges, a_committed_removal_frees_the_edge_and_later_drops_the_reference)
{
    bdrv_drained_begin(a_);
    link_new(a_);
    int refs = a_->refcnt;
    Transaction *tran = tran_new();
    {
        TestGraphWrlock lock;
        bdrv_remove_child(edge_, tran);
    }
    /* Outside the lock, whose release may run bottom halves. */
    tran_commit(tran);
    edge_ = nullptr; /* freed by the commit */
    EXPECT_TRUE(YLIST_EMPTY(&a_->parents));
    EXPECT_EQ(a_->refcnt, refs);
    run_bottom_halves();
    EXPECT_EQ(a_->refcnt, refs - 1);
    bdrv_drained_end(a_);

    /* Removing none does nothing. */
    tran = tran_new();
    bdrv_remove_child(nullptr, tran);
    tran_commit(tran);
}

} // namespace
