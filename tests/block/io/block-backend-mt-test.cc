/*
 * Block backends across threads: coroutines in two I/O threads start and
 * end requests on backends whose root nodes live in those threads'
 * contexts, while the main thread drains one node after the other, runs
 * blk_drain_all and takes the graph write lock. Every request must
 * complete (none stranded on a queue), and none may pass a backend's queue
 * while a drained section on its node is in force.
 */
#include "block/io/block-backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/io/io.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio-wait.h"

namespace block_backend_mt_test {

namespace {

constexpr int BACKENDS = 2;
constexpr int COROUTINES_PER_BACKEND = 2;
constexpr int REQUESTS = 300;

/* One backend on its own node, in its own I/O thread's context. */
struct Lane {
    BlockDriverState *bs = nullptr;
    BlockBackend *blk = nullptr;
    /* Set by the main thread while a drained section on bs is in force. */
    std::atomic<bool> section_in_force{false};
    /* Requests that passed the queue, and those that passed while they should have waited. */
    std::atomic<int> passed{0};
    std::atomic<int> passed_while_drained{0};
    std::atomic<int> finished{0};  /* requesters done with all their requests */
    int sections_with_waiters = 0; /* main thread only */

    bool has_waiters()
    {
        YovaMutexGuard guard(&blk->queued_requests_lock);
        return !yova_co_queue_empty(&blk->queued_requests);
    }
};

struct Requester {
    Lane *lane;
    AioContext *ctx;
    std::atomic<int> *done;
};

/* Lets the other coroutines of the context run before this one goes on. */
void yield_to_others(AioContext *ctx)
{
    aio_co_schedule(ctx, yova_coroutine_self());
    yova_coroutine_yield();
}

void requester_entry(void *opaque)
{
    Requester *r = static_cast<Requester *>(opaque);
    Lane *lane = r->lane;

    for (int i = 0; i < REQUESTS; i++) {
        blk_co_start_request(lane->blk);
        if (lane->section_in_force.load()) {
            lane->passed_while_drained.fetch_add(1);
        }
        lane->passed.fetch_add(1);
        yield_to_others(r->ctx);
        blk_end_request(lane->blk);
        yield_to_others(r->ctx);
    }
    lane->finished.fetch_add(1);
    r->done->fetch_add(1);
    aio_wait_kick();
}

class BlockBackendThreads : public BlockGraphTest {};

TEST_F(BlockBackendThreads, requests_queue_during_sections_and_none_is_lost)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    std::unique_ptr<EventLoopThread> threads[BACKENDS] = {
        std::make_unique<EventLoopThread>("blk-io0"),
        std::make_unique<EventLoopThread>("blk-io1")};
    Lane lanes[BACKENDS];
    std::vector<std::unique_ptr<Requester>> requesters;
    std::atomic<int> done{0};

    for (int i = 0; i < BACKENDS; i++) {
        lanes[i].bs = test_node_new(fmt.get(), i ? "n1" : "n0");
        ASSERT_EQ(bdrv_try_change_aio_context(lanes[i].bs, *threads[i], nullptr, &error_abort),
                  0);
        lanes[i].blk = blk_new_with_bs(lanes[i].bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL,
                                       &error_abort);
        ASSERT_EQ(blk_get_aio_context(lanes[i].blk), (AioContext *)*threads[i]);
    }
    auto begin_section = [](Lane &lane) {
        bdrv_drained_begin(lane.bs);
        /*
         * The section waited for every request that had passed. in_flight
         * may still show one that is about to queue, so the test watches
         * what passes instead.
         */
        lane.section_in_force = true;
    };
    /* Holds the section until a requester of the lane queues (it gets there unless finished). */
    auto end_section = [](Lane &lane) {
        int passed = lane.passed.load();
        while (!lane.has_waiters() && lane.finished.load() < COROUTINES_PER_BACKEND) {
            std::this_thread::yield();
        }
        lane.sections_with_waiters += lane.has_waiters();
        aio_poll(yova_get_aio_context(), false);
        EXPECT_EQ(lane.passed.load(), passed);
        lane.section_in_force = false;
        bdrv_drained_end(lane.bs);
    };

    /* The requesters start inside sections, so that every lane is seen queueing. */
    for (Lane &lane : lanes) {
        begin_section(lane);
    }
    for (int i = 0; i < BACKENDS; i++) {
        for (int j = 0; j < COROUTINES_PER_BACKEND; j++) {
            requesters.push_back(
                std::make_unique<Requester>(Requester{&lanes[i], *threads[i], &done}));
            aio_co_schedule(*threads[i],
                            yova_coroutine_create(requester_entry, requesters.back().get()));
        }
    }
    const int total = BACKENDS * COROUTINES_PER_BACKEND;
    {
        Watchdog dog("the drained sections and the requests");
        for (Lane &lane : lanes) {
            end_section(lane);
        }
        for (int round = 0; done.load() < total; round++) {
            Lane &lane = lanes[round % BACKENDS];
            begin_section(lane);
            end_section(lane);
            if (round % 8 == 7) {
                blk_drain_all();
            }
            if (round % 8 == 3) {
                /* The writer's sections begin without polling: requests may be on their way. */
                bdrv_graph_wrlock();
                bdrv_graph_wrunlock();
            }
        }
    }

    for (Lane &lane : lanes) {
        EXPECT_EQ(lane.passed.load(), COROUTINES_PER_BACKEND * REQUESTS);
        EXPECT_EQ(lane.passed_while_drained.load(), 0);
        EXPECT_GT(lane.sections_with_waiters, 0);
        EXPECT_EQ(std::atomic_ref<unsigned int>(lane.blk->in_flight).load(), 0u);
        EXPECT_EQ(std::atomic_ref<int>(lane.blk->start_request_count).load(), 0);
        blk_unref(lane.blk);
    }
    /* The nodes went back to the main context with their edges; their references follow. */
    aio_poll(yova_get_aio_context(), false);
    for (Lane &lane : lanes) {
        EXPECT_EQ(bdrv_get_aio_context(lane.bs), yova_get_aio_context());
        bdrv_unref(lane.bs);
    }
}

} // namespace

} // namespace block_backend_mt_test
