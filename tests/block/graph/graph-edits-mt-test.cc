/*
 * Graph edits across threads: a backend with its format node, protocol
 * node and backing chain moves to an I/O thread's context and back as one
 * (each driver told of the detach and the attach), a backend that refuses
 * leaves every node where it was, and a coroutine that visits a node's
 * context from another keeps the node busy while away and wakes the main
 * loop's waiter when it leaves.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-edits.h"
#include "block/io/block-backend-messages.h"
#include "block/io/block-backend.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/error.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/stepped-coroutine.h"
#include "tests/support/test-block-driver-gtest.h"

namespace graph_edits_mt_test {

using testing::UnorderedElementsAre;

namespace {

/* blk -> top (file top-file, backing mid (file mid-file)). */
class GraphMoves : public BlockGraphNodesTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, as node() and the nodes_ list used below are its own.
        BlockGraphNodesTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        proto_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        // Both drivers get the context slots, so that each of the four nodes logs its own detach
        // and attach under its driver's name.
        for (TestBlockDriver *t : {fmt_.get(), proto_.get()}) {
            test_block_driver_fill(t, "bdrv_child_perm");
            test_block_driver_fill(t, "bdrv_detach_aio_context");
            test_block_driver_fill(t, "bdrv_attach_aio_context");
        }
        const BdrvChildRole file_role = (BdrvChildRole)(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY);
        top_ = node(fmt_.get(), "top");
        mid_ = node(fmt_.get(), "mid");
        test_child_link(top_, node(proto_.get(), "top-file"), "file", file_role);
        test_child_link(mid_, node(proto_.get(), "mid-file"), "file", file_role);
        test_child_link(top_, mid_, "backing", BDRV_CHILD_COW);
        // The backend asks for no permission and shares them all, so its root edge brings no
        // permission conflict into these tests.
        blk_ = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
        EXPECT_EQ(blk_insert_bs(blk_, top_, &error_abort), 0);
        // Building the graph logs calls too; cleared last, the log starts empty for the test body.
        test_block_calls_clear();
    }

    void TearDown() override
    {
        // The backend lets go of top before the nodes are torn down, and the drivers go last
        // because the nodes point at them.
        blk_unref(blk_);
        BlockGraphNodesTest::TearDown();
        proto_.reset();
        fmt_.reset();
    }

    void expect_all_in(AioContext *ctx)
    {
        // Expectations rather than assertions: one failing run names each node that is in the
        // wrong context, and still checks the backend's own answer.
        for (BlockDriverState *bs : nodes_) {
            EXPECT_EQ(bdrv_get_aio_context(bs), ctx) << bs->node_name;
        }
        EXPECT_EQ(blk_get_aio_context(blk_), ctx);
    }

    TestBlockDriverPtr fmt_, proto_;
    BlockDriverState *top_, *mid_;
    BlockBackend *blk_;
};

TEST_F(GraphMoves, a_backend_takes_its_whole_graph_to_an_io_thread_and_back)
{
    // io is local to the test while the graph lives until TearDown, so the graph has to be back in
    // the main context before io goes out of scope.
    EventLoopThread io("graph-move-io");

    ASSERT_EQ(blk_set_aio_context(blk_, io, &error_abort), 0);
    expect_all_in(io);
    std::vector<std::string> slots;
    // Four nodes with two calls each make eight entries. "top-file" contains "file" and so gives
    // proto.bdrv_detach_aio_context(top-file) and the matching attach; "mid" gives the same pair
    // under fmt.
    for (const char *name : {"top", "mid", "top-file", "mid-file"}) {
        const char *kind = strstr(name, "file") ? "proto" : "fmt";
        slots.push_back(std::string(kind) + ".bdrv_detach_aio_context(" + name + ")");
        slots.push_back(std::string(kind) + ".bdrv_attach_aio_context(" + name + ")");
    }
    // The order between nodes is left open, but the set is exact: a node told twice, or not at
    // all, fails here.
    EXPECT_THAT(test_block_calls(), testing::UnorderedElementsAreArray(slots));

    /* Work for the nodes now runs in the I/O thread. */
    std::atomic<bool> in_io{false};
    // mid is reached from the backend through top's backing edge, so its context shows that the
    // move went down the chain. The flag is atomic because the I/O thread writes it and this
    // thread reads it.
    SteppedCoroutine co(bdrv_get_aio_context(mid_),
                        [&](SteppedCoroutine &) { in_io = SteppedCoroutine::runs_in(io); });
    co.start();
    co.wait_done();
    EXPECT_TRUE(in_io);

    ASSERT_EQ(blk_set_aio_context(blk_, yova_get_aio_context(), &error_abort), 0);
    expect_all_in(yova_get_aio_context());
}

TEST_F(GraphMoves, a_refusing_backend_leaves_every_node_where_it_was)
{
    EventLoopThread io("graph-move-io");
    ErrorCatch err;

    // The move is asked for at mid, not by the backend, so it has to climb through top to the root
    // edge, where it is refused. The tests that call blk_set_aio_context move the same graph
    // without an error.
    EXPECT_EQ(bdrv_try_change_aio_context(mid_, io, nullptr, &err.err), -EPERM);
    EXPECT_EQ(err.text(), BLK_MSG_ACTIVE_CONTEXT_CHANGE);
    expect_all_in(yova_get_aio_context());
    // An empty log shows that the refusal came before a driver was told to detach, so there was no
    // half-done move to take back.
    EXPECT_THAT(test_block_calls(), testing::IsEmpty());
}

TEST_F(GraphMoves, a_visiting_coroutine_keeps_the_node_busy_and_wakes_the_main_loop_on_return)
{
    EventLoopThread io("graph-visit-io");
    ASSERT_EQ(blk_set_aio_context(blk_, io, &error_abort), 0);
    std::atomic<bool> visited_in_io{false}, back_home{false};
    std::atomic<unsigned> in_flight_away{0};

    // The coroutine starts in the main context, crosses into top's context, and stops at step 1
    // while it is there. home is the context it came from, which bdrv_co_leave needs to take it
    // back.
    SteppedCoroutine co(yova_get_aio_context(), [&](SteppedCoroutine &self) {
        AioContext *home = bdrv_co_enter(top_);
        visited_in_io = SteppedCoroutine::runs_in(io);
        // in_flight is a plain field that both threads touch, hence the atomic_ref on each read.
        in_flight_away = std::atomic_ref(top_->in_flight).load();
        self.pause(1);
        bdrv_co_leave(top_, home);
        back_home = SteppedCoroutine::runs_in(yova_get_aio_context());
    });
    co.start();
    co.wait_for(1);
    EXPECT_TRUE(visited_in_io);
    EXPECT_EQ(in_flight_away, 1u);
    EXPECT_EQ(std::atomic_ref(top_->in_flight).load(), 1u)
        << "busy while the coroutine is away";

    // The coroutine paused in the I/O thread's context, so that is where it is resumed.
    co.resume(io);
    {
        // Without a wake-up from the leaving coroutine the wait below could block for good; the
        // watchdog puts a bound on it.
        Watchdog dog("in_flight back to 0");
        AIO_WAIT_WHILE(nullptr, std::atomic_ref(top_->in_flight).load() > 0);
    }
    // The wait above ends on the count alone, while back_home is written after bdrv_co_leave
    // returns, so the coroutine must be finished before the flag is read.
    co.wait_done();
    EXPECT_TRUE(back_home);
    ASSERT_EQ(blk_set_aio_context(blk_, yova_get_aio_context(), &error_abort), 0);
}

} // namespace

} // namespace graph_edits_mt_test
