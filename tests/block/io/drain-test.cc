/*
 * Drained sections in the main thread: what the first begin and the last
 * end tell parents and driver, and in which order; the edge a begin leaves
 * alone; the poll that asks every parent; node parents, which drain along
 * with their child and answer for it; non-polling begins with requests in
 * flight, and the wake-up of a waiting main context when one ends;
 * drain-all waiting for requests that a bottom half completes, and nodes
 * born or closed inside drain-all sections.
 */
#include "block/io/io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio-wait.h"

namespace drain_test {

using testing::ElementsAre;

namespace {

/* Two test parents of n, p1 linked first (so last in n's parents). */
class Drain : public BlockNodeParentsTest {
protected:
    void SetUp() override
    {
        BlockNodeParentsTest::SetUp();
        e1_ = add_parent("p1", "e1");
        e2_ = add_parent("p2", "e2");
        p1_ = parent_of(e1_);
        p2_ = parent_of(e2_);
    }

    TestChildClass *p1_ = nullptr, *p2_ = nullptr;
    BdrvChild *e1_ = nullptr, *e2_ = nullptr;
};

class DrainDeathTest : public Drain {};

TEST_F(Drain, nested_sections_reach_parents_then_driver_once_and_back_in_reverse)
{
    bdrv_do_drained_begin_quiesce(bs_, nullptr);
    bdrv_do_drained_begin_quiesce(bs_, nullptr);
    bdrv_drained_begin(bs_);
    EXPECT_EQ(bs_->quiesce_counter, 3);
    EXPECT_THAT(test_block_calls(), ElementsAre("p2.drained_begin(e2)", "p1.drained_begin(e1)",
                                                "fmt.bdrv_drain_begin(n)",
                                                "p2.drained_poll(e2)", "p1.drained_poll(e1)"));

    test_block_calls_clear();
    bdrv_drained_end(bs_);
    bdrv_drained_end(bs_);
    EXPECT_THAT(test_block_calls(), ElementsAre());
    EXPECT_TRUE(e1_->quiesced_parent);
    EXPECT_TRUE(e2_->quiesced_parent);

    bdrv_drained_end(bs_);
    EXPECT_THAT(test_block_calls(), ElementsAre("fmt.bdrv_drain_end(n)", "p2.drained_end(e2)",
                                                "p1.drained_end(e1)"));
    EXPECT_EQ(bs_->quiesce_counter, 0);
}

TEST_F(Drain, quiesced_parent_follows_the_child_through_every_kind_of_section)
{
    auto both = [&](bool quiesced) {
        return e1_->quiesced_parent == quiesced && e2_->quiesced_parent == quiesced;
    };
    EXPECT_TRUE(both(false));
    bdrv_drain(bs_);
    EXPECT_TRUE(both(false));
    bdrv_drain_all_begin();
    EXPECT_TRUE(both(true));
    bdrv_drained_begin(bs_);
    bdrv_drain_all_end();
    EXPECT_TRUE(both(true));
    bdrv_drained_end(bs_);
    EXPECT_TRUE(both(false));

    /* An edge linked to a quiesced node is quiesced at once, and released when unlinked. */
    TestChildClassPtr late = test_child_class_make("late");
    bdrv_drained_begin(bs_);
    BdrvChild *e3 = test_child_class_link(late.get(), bs_, "e3");
    EXPECT_TRUE(e3->quiesced_parent);
    test_child_unlink(e3);
    EXPECT_THAT(test_child_class_calls(late.get()),
                ElementsAre("drained_begin(e3)", "drained_end(e3)"));
    bdrv_drained_end(bs_);
}

TEST_F(Drain, edge_left_alone_is_neither_quiesced_nor_asked)
{
    bdrv_do_drained_begin(bs_, e1_, true);
    EXPECT_FALSE(e1_->quiesced_parent);
    EXPECT_TRUE(e2_->quiesced_parent);
    bdrv_do_drained_end(bs_, e1_);
    EXPECT_FALSE(e2_->quiesced_parent);

    EXPECT_THAT(test_child_class_calls(p1_), ElementsAre());
    EXPECT_THAT(test_child_class_calls(p2_),
                ElementsAre("drained_begin(e2)", "drained_poll(e2)", "drained_end(e2)"));

    /* A busy parent left alone does not keep the drain waiting. */
    p1_->busy = true;
    bdrv_do_drained_begin(bs_, e1_, true);
    bdrv_do_drained_end(bs_, e1_);
}

TEST_F(Drain, poll_asks_every_parent_even_after_one_said_busy)
{
    p2_->busy = true;
    EXPECT_TRUE(bdrv_drain_poll(bs_, nullptr, false));
    EXPECT_THAT(test_block_calls(), ElementsAre("p2.drained_poll(e2)", "p1.drained_poll(e1)"));

    p2_->busy = false;
    EXPECT_FALSE(bdrv_drain_poll(bs_, nullptr, false));
    bdrv_inc_in_flight(bs_);
    EXPECT_TRUE(bdrv_drain_poll(bs_, nullptr, false));
    bdrv_dec_in_flight(bs_);
}

TEST_F(Drain, begin_without_polling_returns_while_a_request_is_in_flight)
{
    bdrv_inc_in_flight(bs_);
    bdrv_do_drained_begin_quiesce(bs_, nullptr);
    EXPECT_EQ(bs_->quiesce_counter, 1);
    EXPECT_EQ(bs_->in_flight, 1u);
    EXPECT_THAT(test_child_class_calls(p1_), ElementsAre("drained_begin(e1)"));
    bdrv_drained_end(bs_);
    bdrv_dec_in_flight(bs_);
}

TEST_F(Drain, lowering_the_count_wakes_the_main_context_only_while_somebody_waits)
{
    AioContext *ctx = yova_get_aio_context();

    while (aio_poll(ctx, false)) {
    }
    bdrv_inc_in_flight(bs_);
    bdrv_dec_in_flight(bs_);
    EXPECT_FALSE(aio_poll(ctx, false));

    /* A waiter in another thread blocks in the main context's poll: only a kick ends it. */
    aio_wait_num_waiters().fetch_add(1);
    bdrv_inc_in_flight(bs_);
    bdrv_dec_in_flight(bs_);
    aio_wait_num_waiters().fetch_sub(1);
    EXPECT_TRUE(aio_poll(ctx, false));
}

void dec_in_flight_bh(void *opaque)
{
    bdrv_dec_in_flight(static_cast<BlockDriverState *>(opaque));
}

TEST_F(Drain, polling_begin_waits_for_the_request_that_a_bottom_half_completes)
{
    bdrv_inc_in_flight(bs_);
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), dec_in_flight_bh, bs_, "complete");
    bdrv_drained_begin(bs_);
    EXPECT_EQ(bs_->in_flight, 0u);
    bdrv_drained_end(bs_);
}

/* p → c through a node edge; the test parent t sits above p. */
class DrainNodeParents : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        test_block_driver_fill(fmt_.get(), "bdrv_drain_begin");
        test_block_driver_fill(fmt_.get(), "bdrv_drain_end");
        c_ = test_node_new(fmt_.get(), "c");
        p_ = test_node_new(fmt_.get(), "p");
        edge_ = test_child_link(p_, c_, "file", BDRV_CHILD_DATA);
        top_ = test_child_class_make("t");
        top_edge_ = test_child_class_link(top_.get(), p_, "root");
        test_block_calls_clear();
    }

    void TearDown() override
    {
        test_child_unlink(top_edge_);
        test_child_unlink(edge_);
        bdrv_unref(p_);
        bdrv_unref(c_);
        top_.reset();
        fmt_.reset();
        BlockGraphTest::TearDown();
    }

    TestBlockDriverPtr fmt_;
    BlockDriverState *c_ = nullptr, *p_ = nullptr;
    BdrvChild *edge_ = nullptr;
    TestChildClassPtr top_;
    BdrvChild *top_edge_ = nullptr;
};

TEST_F(DrainNodeParents, child_drain_quiesces_the_parent_node_and_its_parents)
{
    bdrv_drained_begin(c_);
    EXPECT_EQ(p_->quiesce_counter, 1);
    EXPECT_TRUE(edge_->quiesced_parent);
    EXPECT_TRUE(top_edge_->quiesced_parent);
    /* The child's poll asks through the node parent up to its own parents. */
    EXPECT_THAT(test_block_calls(),
                ElementsAre("t.drained_begin(root)", "fmt.bdrv_drain_begin(p)",
                            "fmt.bdrv_drain_begin(c)", "t.drained_poll(root)"));

    test_block_calls_clear();
    bdrv_drained_end(c_);
    EXPECT_EQ(p_->quiesce_counter, 0);
    EXPECT_FALSE(top_edge_->quiesced_parent);
    EXPECT_THAT(
        test_block_calls(),
        ElementsAre("fmt.bdrv_drain_end(c)", "fmt.bdrv_drain_end(p)", "t.drained_end(root)"));
}

TEST_F(DrainNodeParents, node_parent_answers_busy_for_its_requests_and_its_parents)
{
    EXPECT_FALSE(bdrv_drain_poll(c_, nullptr, false));
    bdrv_inc_in_flight(p_);
    EXPECT_TRUE(bdrv_drain_poll(c_, nullptr, false));
    /* Skipping node parents skips what they would answer. */
    EXPECT_FALSE(bdrv_drain_poll(c_, nullptr, true));
    bdrv_dec_in_flight(p_);

    top_->busy = true;
    EXPECT_TRUE(bdrv_drain_poll(c_, nullptr, false));
    top_->busy = false;
}

TEST_F(DrainNodeParents, drain_all_does_not_ask_parents_that_are_nodes)
{
    /* A class that claims a node parent: drain-all must not ask it. */
    TestChildClassPtr claims_node = test_child_class_make("as-node");
    claims_node->klass.parent_is_bds = true;
    claims_node->busy = true;
    BdrvChild *e = test_child_class_link(claims_node.get(), c_, "e");
    test_block_calls_clear();

    bdrv_drain_all_begin();
    EXPECT_THAT(test_child_class_calls(claims_node.get()), ElementsAre("drained_begin(e)"));
    EXPECT_THAT(test_child_class_calls(top_.get()),
                ElementsAre("drained_begin(root)", "drained_poll(root)"));
    bdrv_drain_all_end();
    test_child_unlink(e);
}

TEST_F(DrainNodeParents, drain_all_begin_leaves_every_node_idle)
{
    bdrv_inc_in_flight(c_);
    bdrv_inc_in_flight(p_);
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), dec_in_flight_bh, c_, "complete-c");
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), dec_in_flight_bh, p_, "complete-p");
    bdrv_drain_all_begin();
    EXPECT_EQ(c_->in_flight, 0u);
    EXPECT_EQ(p_->in_flight, 0u);
    EXPECT_EQ(c_->quiesce_counter, 1);
    EXPECT_EQ(p_->quiesce_counter, 2); /* its own section and the one its child's drain began */
    bdrv_drain_all_end();
    EXPECT_EQ(c_->quiesce_counter, 0);
    EXPECT_EQ(p_->quiesce_counter, 0);
}

class DrainAll : public BlockGraphTest {};

TEST_F(DrainAll, node_born_inside_sections_matches_their_count_then_ends_at_zero)
{
    bdrv_drain_all_begin();
    bdrv_drain_all_begin_nopoll();
    bdrv_drain_all_begin();
    BlockDriverState *born = bdrv_new();
    EXPECT_EQ(born->quiesce_counter, 3);
    bdrv_drain_all_end();
    bdrv_drain_all_end();
    EXPECT_EQ(born->quiesce_counter, 1);
    bdrv_drain_all_end();
    EXPECT_EQ(born->quiesce_counter, 0);
    EXPECT_EQ(bdrv_drain_all_count, 0);
    bdrv_unref(born);
}

TEST_F(DrainAll, node_closed_inside_sections_is_brought_down_to_zero)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    BlockDriverState *stays = test_node_new(t.get(), "stays");
    BlockDriverState *goes = test_node_new(t.get(), "goes");
    TestChildClassPtr parent = test_child_class_make("p");

    bdrv_drain_all_begin();
    bdrv_drain_all_begin();
    EXPECT_EQ(goes->quiesce_counter, 2);
    bdrv_unref(goes); /* ASan: no section of the freed node is left for the ends below */
    EXPECT_EQ(stays->quiesce_counter, 2);
    bdrv_drain_all_end();
    bdrv_drain_all_end();
    EXPECT_EQ(stays->quiesce_counter, 0);
    EXPECT_EQ(bdrv_drain_all_count, 0);
    bdrv_unref(stays);
}

TEST_F(DrainDeathTest, unbalanced_sections_stop_the_program)
{
    EXPECT_DEATH(bdrv_drained_end(bs_), "quiesce_counter > 0");
    EXPECT_DEATH(bdrv_drain_all_end(), "quiesce_counter > 0");
    EXPECT_DEATH(bdrv_parent_drained_end_single(e1_), "quiesced_parent");
    bdrv_drained_begin(bs_);
    EXPECT_DEATH(bdrv_parent_drained_begin_single(e1_), "!c->quiesced_parent");
    bdrv_drained_end(bs_);
}

TEST_F(DrainDeathTest, drain_all_end_quiesce_needs_a_dead_node_with_a_section)
{
    EXPECT_DEATH(bdrv_drain_all_end_quiesce(bs_), "quiesce_counter > 0");
    bdrv_drained_begin(bs_);
    EXPECT_DEATH(bdrv_drain_all_end_quiesce(bs_), "refcnt == 0");
    bdrv_drained_end(bs_);
}

} // namespace

} // namespace drain_test
