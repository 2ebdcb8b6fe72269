/*
 * The block graph lock in the main thread: the drain of all nodes that the
 * writer lock takes for itself (without polling, ended before the lock is
 * held) against the one a drained write section keeps until the unlock,
 * the coroutine read guard when no writer is around, and the misuses that
 * stop the program.
 */
#include "block/graph/graph-lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "block/graph/graph-lock-internal.h"
#include "block/io/io.h"
#include "tests/support/test-block-driver-gtest.h"

namespace graph_lock_test {

using testing::ElementsAre;

namespace {

class GraphLock : public BlockNodeParentsTest {
protected:
    void SetUp() override
    {
        BlockNodeParentsTest::SetUp();
        edge_ = add_parent("p", "e");
        parent_ = parent_of(edge_);
    }

    BdrvChild *edge_ = nullptr;
    TestChildClass *parent_ = nullptr;
};

class GraphLockDeathTest : public GraphLock {};

TEST_F(GraphLock, writer_lock_alone_drains_everything_without_polling_and_ends_it_at_once)
{
    /* A busy parent and a request in flight would keep a polling drain waiting forever. */
    parent_->busy = true;
    bdrv_inc_in_flight(bs_);

    bdrv_graph_wrlock();
    EXPECT_THAT(test_block_calls(), ElementsAre("p.drained_begin(e)", "fmt.bdrv_drain_begin(n)",
                                                "fmt.bdrv_drain_end(n)", "p.drained_end(e)"));
    EXPECT_EQ(bs_->quiesce_counter, 0);
    EXPECT_EQ(bdrv_drain_all_count, 0);
    assert_bdrv_graph_writable();

    test_block_calls_clear();
    bdrv_graph_wrunlock();
    EXPECT_THAT(test_block_calls(), ElementsAre());
    bdrv_dec_in_flight(bs_);
}

TEST_F(GraphLock, drained_write_section_keeps_one_polled_drain_until_the_unlock)
{
    bdrv_graph_wrlock_drained();
    /* One drain, polled; the writer lock inside it began none of its own. */
    EXPECT_THAT(test_block_calls(), ElementsAre("p.drained_begin(e)", "fmt.bdrv_drain_begin(n)",
                                                "p.drained_poll(e)"));
    EXPECT_EQ(bs_->quiesce_counter, 1);
    EXPECT_EQ(bdrv_drain_all_count, 1);
    EXPECT_TRUE(edge_->quiesced_parent);

    test_block_calls_clear();
    bdrv_graph_wrunlock();
    EXPECT_THAT(test_block_calls(), ElementsAre("fmt.bdrv_drain_end(n)", "p.drained_end(e)"));
    EXPECT_EQ(bs_->quiesce_counter, 0);
    EXPECT_EQ(bdrv_drain_all_count, 0);
    EXPECT_FALSE(edge_->quiesced_parent);

    /* The section is over: the next writer lock drains for itself again. */
    test_block_calls_clear();
    bdrv_graph_wrlock();
    bdrv_graph_wrunlock();
    EXPECT_EQ(test_block_calls().size(), 4u);
}

TEST_F(GraphLock, writer_lock_inside_drain_all_sections_leaves_their_counts_alone)
{
    bdrv_drain_all_begin();
    bdrv_graph_wrlock();
    EXPECT_EQ(bs_->quiesce_counter, 1);
    EXPECT_EQ(bdrv_drain_all_count, 1);
    bdrv_graph_wrunlock();
    bdrv_drain_all_end();
    EXPECT_EQ(bs_->quiesce_counter, 0);
}

TEST_F(GraphLock, coroutine_read_guard_without_writer_counts_in_its_context)
{
    int32_t inside = -1;
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        inside = bdrv_graph_reader_sum();
    });
    EXPECT_EQ(inside, 1);
    EXPECT_EQ(bdrv_graph_reader_sum(), 0);
}

TEST_F(GraphLock, bottom_halves_scheduled_under_the_lock_run_at_the_unlock)
{
    bool ran = false;
    bdrv_graph_wrlock();
    aio_bh_schedule_oneshot_full(
        yova_get_aio_context(), [](void *opaque) { *static_cast<bool *>(opaque) = true; }, &ran,
        "under-the-lock");
    EXPECT_FALSE(ran);
    bdrv_graph_wrunlock();
    EXPECT_TRUE(ran);
}

TEST_F(GraphLockDeathTest, writer_lock_misuse_stops_the_program)
{
    EXPECT_DEATH(test_co_run([] { bdrv_graph_wrlock(); }), "yova_in_coroutine");
    EXPECT_DEATH(
        {
            bdrv_graph_wrlock();
            bdrv_graph_wrlock();
        },
        "has_writer");
    EXPECT_DEATH(std::thread([] { bdrv_graph_wrlock(); }).join(), "yova_in_main_thread");
    EXPECT_DEATH(bdrv_graph_wrunlock(), "has_writer");
    EXPECT_DEATH(assert_bdrv_graph_writable(), "has_writer");
}

} // namespace

} // namespace graph_lock_test
