/*
 * Asynchronous requests through a block backend: control blocks, the
 * callback that runs exactly once and never inside the submitting call,
 * the backend's in_flight count that lasts until after the callback,
 * requests that fail at once, and cancelling, which waits for the
 * request's completion.
 *
 * The backend sits on node "n" of a test protocol whose request slots
 * answer at once (in the request's coroutine, without yielding) unless a
 * test closes a gate; the main context runs everything, so a non-blocking
 * poll after a submission runs whatever completion is due.
 */
#include "block/block-backend-aio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>

#include "tests/support/test-block-driver-gtest.h"

namespace {

/* What a request's callback saw. */
struct Outcome {
    BlockBackend *blk = nullptr;
    int calls = 0;
    int result = 0;
    unsigned in_flight_at_callback = 0;
};

void record_outcome(void *opaque, int ret)
{
    Outcome *o = static_cast<Outcome *>(opaque);

    o->calls++;
    o->result = ret;
    o->in_flight_at_callback = o->blk->in_flight;
}

/* Runs every completion that is due in the main context. */
void settle(void)
{
    while (aio_poll(yova_get_aio_context(), false)) {
    }
}

class BlockBackendAio : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "aio-proto");
        bs_ = test_node_new_sized(t_.get(), "n", NODE_SIZE);
        blk_ = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                               BLK_PERM_MASK_ALL, &error_abort);
        bdrv_unref(bs_);
        test_block_calls_clear();
    }

    void TearDown() override
    {
        settle();
        EXPECT_EQ(blk_->in_flight, 0u);
        blk_unref(blk_);
        settle();
        t_.reset();
        BlockGraphTest::TearDown();
    }

    Outcome outcome() { return Outcome{.blk = blk_}; }

    static constexpr int64_t NODE_SIZE = 64 * 1024;

    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

/* ---- Control blocks ---- */

/* A control block of a kind of the caller's own, larger than the header. */
struct WideRecord {
    BlockAIOCB common;
    char tail[200];
};

const AIOCBInfo wide_record_info = {
    .cancel_async = nullptr,
    .aiocb_size = sizeof(WideRecord),
};

TEST_F(BlockBackendAio, get_sizes_the_block_by_its_info_and_names_the_root_node)
{
    Outcome o = outcome();
    BlockBackend *empty = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);

    for (BlockBackend *blk : {blk_, empty}) {
        WideRecord *r =
            static_cast<WideRecord *>(blk_aio_get(&wide_record_info, blk, record_outcome, &o));
        EXPECT_EQ(r->common.aiocb_info, &wide_record_info);
        EXPECT_EQ(r->common.bs, blk == blk_ ? bs_ : nullptr);
        EXPECT_EQ(r->common.cb, &record_outcome);
        EXPECT_EQ(r->common.opaque, &o);
        EXPECT_EQ(r->common.refcnt, 1);
        /* The whole record is the caller's: AddressSanitizer catches a short allocation. */
        memset(r->tail, 0x5a, sizeof(r->tail));
        yova_aio_unref(r);
    }
    /* Getting a control block starts no request. */
    EXPECT_EQ(blk_->in_flight, 0u);
    EXPECT_EQ(o.calls, 0);
    blk_unref(empty);
}

/* ---- Failing at once ---- */

TEST_F(BlockBackendAio, abort_calls_back_from_the_loop_with_in_flight_already_restored)
{
    Outcome o = outcome();

    blk_inc_in_flight(blk_); /* another request, still in flight throughout */
    BlockAIOCB *acb = blk_abort_aio_request(blk_, record_outcome, &o, -EIO);
    EXPECT_NE(acb, nullptr);
    EXPECT_EQ(o.calls, 0) << "called back inside the submitting call";
    EXPECT_EQ(blk_->in_flight, 2u);

    settle();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, -EIO);
    EXPECT_EQ(o.in_flight_at_callback, 1u);
    EXPECT_TRUE(test_block_calls().empty()) << "an aborted request reached the node";
    blk_dec_in_flight(blk_);
}

TEST_F(BlockBackendAio, abort_needs_no_medium)
{
    BlockBackend *empty = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    Outcome o = {.blk = empty};

    blk_abort_aio_request(empty, record_outcome, &o, -ENOSPC);
    settle();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, -ENOSPC);
    EXPECT_EQ(o.in_flight_at_callback, 0u);
    blk_unref(empty);
}

/* ---- Cancelling ---- */

TEST_F(BlockBackendAio, cancelling_an_aborted_request_returns_after_its_callback)
{
    Outcome o = outcome();

    BlockAIOCB *acb = blk_abort_aio_request(blk_, record_outcome, &o, -EIO);
    blk_aio_cancel_async(acb); /* nothing to give up early: the request goes on */
    EXPECT_EQ(o.calls, 0);
    blk_aio_cancel(acb);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, -EIO);
    EXPECT_EQ(blk_->in_flight, 0u);
}

} // namespace
