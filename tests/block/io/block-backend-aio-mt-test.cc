/*
 * Asynchronous requests through a backend whose node lives in an I/O
 * thread's context: the thread keeps a chain of reads going (each
 * callback submits the next) while the main thread begins and ends
 * drained sections on the node and drains the backend. Every read must
 * call back exactly once, in the I/O thread, outside its submitting call
 * and while still counted in the backend, and none may call back while a
 * drained section is in force.
 */
#include "block/io/block-backend-aio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "block/io/io.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio-wait.h"

namespace block_backend_aio_mt_test {

namespace {

constexpr int READS = 2000;

struct Chain {
    BlockBackend *blk;
    AioContext *ctx;
    uint8_t buf[512];
    struct iovec iov;
    YOVAIOVector yiov;
    /* Written by the I/O thread, read by the main thread at the end. */
    std::atomic<int> completed{0};
    std::atomic<int> failed{0};
    std::atomic<int> inside_submit{0};
    std::atomic<int> uncounted{0};
    std::atomic<int> elsewhere{0};
    std::atomic<int> during_section{0};
    /* Set by the main thread while a drained section on the node is in force. */
    std::atomic<bool> section_in_force{false};
    /* I/O thread only. */
    bool submitting = false;
};

void chain_submit(Chain *c);

void chain_read_done(void *opaque, int ret)
{
    Chain *c = static_cast<Chain *>(opaque);

    c->failed.fetch_add(ret != 0);
    c->inside_submit.fetch_add(c->submitting);
    c->uncounted.fetch_add(std::atomic_ref<unsigned int>(c->blk->in_flight).load() == 0);
    c->elsewhere.fetch_add(yova_get_current_aio_context() != c->ctx);
    c->during_section.fetch_add(c->section_in_force.load());
    if (c->completed.fetch_add(1) + 1 < READS) {
        chain_submit(c);
    } else {
        aio_wait_kick();
    }
}

void chain_submit(Chain *c)
{
    c->submitting = true;
    blk_aio_preadv(c->blk, 0, &c->yiov, (BdrvRequestFlags)0, chain_read_done, c);
    c->submitting = false;
}

/* A read submitted during the section waits on the backend's queue. */
bool has_waiter(BlockBackend *blk)
{
    YovaMutexGuard guard(&blk->queued_requests_lock);
    return !yova_co_queue_empty(&blk->queued_requests);
}

class BlockBackendAioThreads : public BlockGraphTest {};

TEST_F(BlockBackendAioThreads, reads_call_back_once_in_their_context_and_never_while_drained)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "aio-mt");
    test_block_driver_fill_io(t.get(), TEST_IO_PART);
    EventLoopThread thread("blk-aio");
    BlockDriverState *bs = test_node_new_sized(t.get(), "n", 1 << 20);
    ASSERT_EQ(bdrv_try_change_aio_context(bs, thread, nullptr, &error_abort), 0);
    Chain c = {};
    c.blk = blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    c.ctx = thread;
    c.iov = {c.buf, sizeof(c.buf)};
    yova_iovec_init_external(&c.yiov, &c.iov, 1);

    aio_bh_schedule_oneshot_full(
        thread, [](void *opaque) { chain_submit(static_cast<Chain *>(opaque)); }, &c,
        "chain_start");
    int sections_with_waiter = 0;
    {
        Watchdog dog("the chain of reads");
        for (int round = 0; c.completed.load() < READS; round++) {
            if (round % 4 == 3) {
                blk_drain(c.blk);
                continue;
            }
            bdrv_drained_begin(bs);
            c.section_in_force = true;
            sections_with_waiter += has_waiter(c.blk);
            std::this_thread::yield();
            c.section_in_force = false;
            bdrv_drained_end(bs);
        }
        blk_drain(c.blk);
    }

    EXPECT_EQ(c.completed.load(), READS);
    EXPECT_EQ(c.failed.load(), 0);
    EXPECT_EQ(c.inside_submit.load(), 0);
    EXPECT_EQ(c.uncounted.load(), 0);
    EXPECT_EQ(c.elsewhere.load(), 0);
    EXPECT_EQ(c.during_section.load(), 0);
    EXPECT_GT(sections_with_waiter, 0) << "no section caught the chain between two reads";
    EXPECT_EQ(std::atomic_ref<unsigned int>(c.blk->in_flight).load(), 0u);
    blk_unref(c.blk);
    /* The node went back to the main context with its edge; its reference follows. */
    aio_poll(yova_get_aio_context(), false);
    bdrv_unref(bs);
}

} // namespace

} // namespace block_backend_aio_mt_test
