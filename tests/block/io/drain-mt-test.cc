/*
 * Drained sections across threads: a polling begin in the main thread that
 * waits for an I/O thread to complete a request, and drains asked for by
 * coroutines in an I/O thread's context, which are carried out in the main
 * context by a bottom half while the coroutine sleeps and are then resumed
 * in the coroutine's own context.
 *
 * To look at a bounced request before the main context runs it, the
 * coroutine is started until parked: the main thread, which has not polled
 * meanwhile, learns that it yielded after scheduling its request.
 */
#include "block/io/io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/event-loop-thread.h"
#include "tests/support/stepped-coroutine.h"
#include "tests/support/test-block-driver-gtest.h"

namespace drain_mt_test {

using testing::ElementsAre;

namespace {

class DrainThreads : public BlockNodeParentsTest {
protected:
    void SetUp() override
    {
        BlockNodeParentsTest::SetUp();
        edge_ = add_parent("p", "e");
    }

    BdrvChild *edge_ = nullptr;
};

void resume_bh(void *opaque)
{
    static_cast<SteppedCoroutine *>(opaque)->resume();
}

TEST_F(DrainThreads, polling_begin_returns_once_an_io_thread_completes_the_request)
{
    EventLoopThread io("drain-io");
    SteppedCoroutine request(io, [&](SteppedCoroutine &self) {
        bdrv_inc_in_flight(bs_);
        self.pause(1);
        self.reach(2);
        bdrv_dec_in_flight(bs_);
    });
    request.start();
    request.wait_for(1);

    /* Not polling: back at once with the request still counted. */
    bdrv_do_drained_begin_quiesce(bs_, nullptr);
    EXPECT_EQ(std::atomic_ref(bs_->in_flight).load(), 1u);

    /* Polling: the request may complete only once the main thread waits in the drain. */
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), resume_bh, &request, "complete");
    {
        Watchdog dog("bdrv_drained_begin");
        bdrv_drained_begin(bs_);
    }
    EXPECT_EQ(request.stage(), 2);
    EXPECT_EQ(std::atomic_ref(bs_->in_flight).load(), 0u);
    request.wait_done();
    bdrv_drained_end(bs_);
    bdrv_drained_end(bs_);
    EXPECT_EQ(bs_->quiesce_counter, 0);
}

TEST_F(DrainThreads, drain_from_an_io_thread_coroutine_runs_in_the_main_context)
{
    EventLoopThread io("drain-io");
    std::atomic<bool> at_home_after{false};
    SteppedCoroutine co(io, [&](SteppedCoroutine &) {
        bdrv_drained_begin(bs_);
        bool home = SteppedCoroutine::runs_in(io);
        bdrv_drained_end(bs_);
        at_home_after = home && SteppedCoroutine::runs_in(io);
    });

    co.start_until_parked();
    /* Waiting for "cb": the node is held busy and nothing has begun yet. */
    EXPECT_FALSE(co.done());
    EXPECT_EQ(std::atomic_ref(bs_->in_flight).load(), 1u);
    EXPECT_EQ(bs_->quiesce_counter, 0);
    EXPECT_THAT(test_block_calls(), ElementsAre());

    co.wait_done();
    EXPECT_TRUE(at_home_after.load());
    EXPECT_EQ(std::atomic_ref(bs_->in_flight).load(), 0u);
    EXPECT_EQ(bs_->quiesce_counter, 0);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("p.drained_begin(e)", "fmt.bdrv_drain_begin(n)",
                            "p.drained_poll(e)", "fmt.bdrv_drain_end(n)", "p.drained_end(e)"));
}

TEST_F(DrainThreads, drain_all_from_an_io_thread_coroutine_raises_no_nodes_count)
{
    EventLoopThread io("drain-io");
    std::atomic<bool> at_home_after{false};
    SteppedCoroutine co(io, [&](SteppedCoroutine &) {
        bdrv_drain_all_begin();
        at_home_after = SteppedCoroutine::runs_in(io);
    });

    co.start_until_parked();
    EXPECT_FALSE(co.done());
    EXPECT_EQ(std::atomic_ref(bs_->in_flight).load(), 0u);
    EXPECT_EQ(bdrv_drain_all_count, 0);

    co.wait_done();
    EXPECT_TRUE(at_home_after.load());
    EXPECT_EQ(bdrv_drain_all_count, 1);
    EXPECT_EQ(bs_->quiesce_counter, 1);
    EXPECT_TRUE(edge_->quiesced_parent);
    bdrv_drain_all_end();
    EXPECT_EQ(bs_->quiesce_counter, 0);
}

} // namespace

} // namespace drain_mt_test
