/*
 * Real requests through a backend against drained sections: coroutines in
 * an I/O thread read and write through a backend in that thread's context
 * while the main thread begins and ends drained sections on its root node.
 * Between the return of a drained begin and the matching end no request
 * may reach the driver; every request must complete (none stranded on the
 * backend's queue) and in_flight must end at 0. And a backend with I/O
 * limits moved to an I/O thread and back, whose group timers follow it
 * (the restarts of its drained sections run in that thread).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "block/io/block-backend-internal.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "block/io/throttle-groups-internal.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/test-block-backend.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio-wait.h"

namespace block_backend_io_mt_test {

namespace {

constexpr int REQUESTERS = 3;
constexpr int REQUESTS = 200;
constexpr int MIN_SECTIONS = 100;
constexpr int64_t NODE_SIZE = 1 << 20;

/* What the driver saw; the main thread sets section_in_force while a section holds. */
struct DriverView {
    static inline std::atomic<bool> section_in_force;
    static inline std::atomic<int> reached;
    static inline std::atomic<int> reached_while_drained;

    /* Counts the request, then lets the others of the context run before it ends. */
    static int slot(BlockDriverState *bs)
    {
        if (section_in_force.load()) {
            reached_while_drained.fetch_add(1);
        }
        reached.fetch_add(1);
        aio_co_schedule(bdrv_get_aio_context(bs), yova_coroutine_self());
        yova_coroutine_yield();
        return 0;
    }
};

struct Requester {
    BlockBackend *blk;
    int index;
    std::atomic<int> *completed;
    std::atomic<int> *failed;
    std::atomic<int> *done;
};

void requester_entry(void *opaque)
{
    Requester *r = static_cast<Requester *>(opaque);
    uint8_t buf[512] = {};

    for (int i = 0; i < REQUESTS; i++) {
        int64_t offset = ((int64_t)(r->index * REQUESTS + i) * 512) % NODE_SIZE;
        int ret = (i % 2) ? blk_co_pwrite(r->blk, offset, 512, buf, {})
                          : blk_co_pread(r->blk, offset, 512, buf, {});
        (ret == 0 ? r->completed : r->failed)->fetch_add(1);
    }
    r->done->fetch_add(1);
    aio_wait_kick();
}

bool has_waiters(BlockBackend *blk)
{
    YovaMutexGuard guard(&blk->queued_requests_lock);
    return !yova_co_queue_empty(&blk->queued_requests);
}

class BackendIoThreads : public BlockGraphTest {};

TEST_F(BackendIoThreads, no_request_reaches_the_driver_inside_a_section_and_none_is_lost)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
    test_block_driver_fill_io(t.get(), TEST_IO_PART);
    t->drv.bdrv_co_preadv_part = [](BlockDriverState *bs, int64_t, int64_t, YOVAIOVector *,
                                    size_t, BdrvRequestFlags) { return DriverView::slot(bs); };
    t->drv.bdrv_co_pwritev_part = [](BlockDriverState *bs, int64_t, int64_t, YOVAIOVector *,
                                     size_t, BdrvRequestFlags) { return DriverView::slot(bs); };
    DriverView::reached = 0;
    DriverView::reached_while_drained = 0;
    EventLoopThread thread("blk-io");
    BlockDriverState *bs = test_node_new_sized(t.get(), "n", NODE_SIZE);
    ASSERT_EQ(bdrv_try_change_aio_context(bs, thread, nullptr, &error_abort), 0);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    std::atomic<int> completed{0}, failed{0}, done{0};
    std::vector<std::unique_ptr<Requester>> requesters;

    int sections = 0, sections_with_waiters = 0;
    auto begin_section = [&] {
        bdrv_drained_begin(bs);
        DriverView::section_in_force = true;
    };
    /* Holds the section until a request queues, unless the requesters are through. */
    auto end_section = [&] {
        while (!has_waiters(blk) && done.load() < REQUESTERS) {
            std::this_thread::yield();
        }
        sections_with_waiters += has_waiters(blk);
        DriverView::section_in_force = false;
        bdrv_drained_end(bs);
        sections++;
    };

    /* The requesters start inside a section, so that they are seen queueing at least once. */
    begin_section();
    for (int i = 0; i < REQUESTERS; i++) {
        requesters.push_back(
            std::make_unique<Requester>(Requester{blk, i, &completed, &failed, &done}));
        aio_co_schedule(thread,
                        yova_coroutine_create(requester_entry, requesters.back().get()));
    }
    {
        Watchdog dog("the drained sections and the requests");
        end_section();
        while (sections < MIN_SECTIONS || done.load() < REQUESTERS) {
            begin_section();
            end_section();
        }
    }

    EXPECT_EQ(DriverView::reached_while_drained.load(), 0);
    EXPECT_EQ(completed.load(), REQUESTERS * REQUESTS);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(DriverView::reached.load(), REQUESTERS * REQUESTS);
    EXPECT_GT(sections_with_waiters, 0);
    EXPECT_EQ(std::atomic_ref<unsigned int>(blk->in_flight).load(), 0u);
    EXPECT_EQ(std::atomic_ref<unsigned int>(bs->in_flight).load(), 0u);
    blk_unref(blk);
    /* The node went back to the main context with its edge; its reference follows. */
    aio_poll(yova_get_aio_context(), false);
    bdrv_unref(bs);
}

/* Whether both of the member's timers are on ctx's list of the group's clock. */
static bool timers_fire_in(ThrottleGroupMember *tgm, AioContext *ctx)
{
    YOVATimerList *list = ctx->tlg.tl[tgm->throttle_timers.clock_type];

    return tgm->aio_context == ctx &&
           tgm->throttle_timers.timers[THROTTLE_READ]->timer_list == list &&
           tgm->throttle_timers.timers[THROTTLE_WRITE]->timer_list == list;
}

class BackendLimitsThreads : public BlockBackendNodeTest {};

TEST_F(BackendLimitsThreads, the_group_timers_follow_the_root_node_and_the_context)
{
    attach();
    EventLoopThread io("blk-limits");
    AioContext *ctx2 = io;
    AioContext *main_ctx = yova_get_aio_context();
    ThrottleGroupMember *tgm = &blk_->y_public.throttle_group_member;
    auto timers_in = [&](AioContext *ctx) { return timers_fire_in(tgm, ctx); };

    blk_io_limits_enable(blk_, "g");
    EXPECT_TRUE(timers_in(main_ctx));
    ASSERT_EQ(blk_set_aio_context(blk_, ctx2, &error_abort), 0);
    EXPECT_TRUE(timers_in(ctx2));
    /* Without a root node the backend's requests run in the main context. */
    blk_remove_bs(blk_);
    EXPECT_TRUE(timers_in(main_ctx));
    EXPECT_EQ(blk_insert_bs(blk_, bs_, &error_abort), 0);
    EXPECT_TRUE(timers_in(ctx2));
    ASSERT_EQ(blk_set_aio_context(blk_, main_ctx, &error_abort), 0);
    EXPECT_TRUE(timers_in(main_ctx));
    blk_io_limits_disable(blk_);
    EXPECT_FALSE(throttle_group_exists("g"));
}

} // namespace

} // namespace block_backend_io_mt_test
