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
#include "block/io/block-backend-aio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <functional>
#include <vector>

#include "block/io/io.h"
#include "block/io/passthrough.h"
#include "tests/support/test-block-driver-gtest.h"

namespace block_backend_aio_test {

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
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        for (const char *slot : {"bdrv_co_pwrite_zeroes", "bdrv_co_pdiscard", "bdrv_co_ioctl",
                                 "bdrv_co_flush", "bdrv_refresh_limits"}) {
            EXPECT_TRUE(test_block_driver_fill(t_.get(), slot)) << slot;
        }
        t_->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
        test_block_driver_set_zoned(t_.get(), ZONE_SIZE, NODE_SIZE / ZONE_SIZE);
        bs_ = test_node_new_sized(t_.get(), "n", NODE_SIZE);
        bs_->open_flags |= BDRV_O_DISCARD_UNMAP; /* discards reach the driver */
        blk_ = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                               BLK_PERM_MASK_ALL, &error_abort);
        bdrv_unref(bs_);
        yova_iovec_init_external(&yiov_, &iov_, 1);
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
    static constexpr int64_t ZONE_SIZE = 16 * 1024;

    /* The fixture's request buffer, 4 KiB, and a vector over it. */
    uint8_t buf_[4096] = {};
    struct iovec iov_ = {buf_, sizeof(buf_)};
    YOVAIOVector yiov_;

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

/* ---- Requests ---- */

/* One asynchronous form with what it should do on the fixture's node. */
struct AioForm {
    const char *name;
    std::function<BlockAIOCB *(Outcome *)> submit;
    const char *slot_call; /* the start of the node's call it makes */
};

TEST_F(BlockBackendAio, every_form_calls_back_after_returning_even_without_yielding)
{
    unsigned int nr_zones = 4;
    BlockZoneDescriptor zones[4] = {};
    int64_t append_at = ZONE_SIZE;
    const AioForm forms[] = {
        {"preadv",
         [&](Outcome *o) { return blk_aio_preadv(blk_, 0, &yiov_, {}, record_outcome, o); },
         "aio-proto.bdrv_co_preadv_part(n, 0, 4096, 0, 1, 0x0)"},
        {"pwritev",
         [&](Outcome *o) { return blk_aio_pwritev(blk_, 4096, &yiov_, {}, record_outcome, o); },
         "aio-proto.bdrv_co_pwritev_part(n, 4096, 4096, 0, 1, 0x0)"},
        {"pwrite_zeroes",
         [&](Outcome *o) {
             return blk_aio_pwrite_zeroes(blk_, 8192, 4096, {}, record_outcome, o);
         },
         "aio-proto.bdrv_co_pwrite_zeroes(n, 8192, 4096, "},
        {"pdiscard",
         [&](Outcome *o) { return blk_aio_pdiscard(blk_, 12288, 4096, record_outcome, o); },
         "aio-proto.bdrv_co_pdiscard(n, 12288, 4096)"},
        {"flush", [&](Outcome *o) { return blk_aio_flush(blk_, record_outcome, o); },
         "aio-proto.bdrv_co_flush"},
        {"ioctl",
         [&](Outcome *o) { return blk_aio_ioctl(blk_, 0x1234, buf_, record_outcome, o); },
         "aio-proto.bdrv_co_ioctl(n, 0x1234)"},
        {"zone_report",
         [&](Outcome *o) {
             return blk_aio_zone_report(blk_, 0, &nr_zones, zones, record_outcome, o);
         },
         "aio-proto.bdrv_co_zone_report(n, 0, 4)"},
        {"zone_mgmt",
         [&](Outcome *o) {
             return blk_aio_zone_mgmt(blk_, BLK_ZO_FINISH, 0, ZONE_SIZE, record_outcome, o);
         },
         "aio-proto.bdrv_co_zone_mgmt(n, 2, 0, 16384)"},
        {"zone_append",
         [&](Outcome *o) {
             return blk_aio_zone_append(blk_, &append_at, &yiov_, {}, record_outcome, o);
         },
         "aio-proto.bdrv_co_zone_append(n, 16384, 4096, 0x0)"},
    };
    for (const AioForm &form : forms) {
        Outcome o = outcome();
        test_block_calls_clear();
        BlockAIOCB *acb = form.submit(&o);
        EXPECT_NE(acb, nullptr) << form.name;
        EXPECT_EQ(o.calls, 0) << form.name << " called back inside the submitting call";
        EXPECT_EQ(blk_->in_flight, 1u) << form.name;
        settle();
        EXPECT_EQ(o.calls, 1) << form.name;
        EXPECT_EQ(o.result, 0) << form.name;
        EXPECT_EQ(o.in_flight_at_callback, 1u) << form.name;
        EXPECT_EQ(blk_->in_flight, 0u) << form.name;
        EXPECT_THAT(test_block_calls(), testing::Contains(testing::StartsWith(form.slot_call)))
            << form.name;
    }
    /* What the zone forms hand back went through their pointers. */
    EXPECT_EQ(nr_zones, 4u);
    EXPECT_EQ(zones[1].start, (uint64_t)ZONE_SIZE);
    EXPECT_EQ(append_at, ZONE_SIZE);
}

TEST_F(BlockBackendAio, a_read_without_medium_completes_with_enomedium_afterwards)
{
    BlockBackend *empty = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    Outcome o = {.blk = empty};

    blk_aio_preadv(empty, 0, &yiov_, {}, record_outcome, &o);
    EXPECT_EQ(o.calls, 0);
    EXPECT_EQ(empty->in_flight, 1u);
    settle();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, -ENOMEDIUM);
    EXPECT_EQ(o.in_flight_at_callback, 1u);
    EXPECT_EQ(empty->in_flight, 0u);
    blk_unref(empty);
}

TEST_F(BlockBackendAio, zero_writes_reach_the_node_as_zero_writes_of_the_byte_count)
{
    Outcome o = outcome();

    blk_aio_pwrite_zeroes(blk_, 8192, 12288, BDRV_REQ_ALLOW_UNMAP, record_outcome, &o);
    settle();
    EXPECT_EQ(o.result, 0);
    EXPECT_THAT(test_block_driver_calls(t_.get()),
                testing::ElementsAre("bdrv_co_pwrite_zeroes(n, 8192, 12288, 0x4)"));
}

TEST_F(BlockBackendAio, what_a_write_stored_a_read_returns)
{
    Outcome wrote = outcome(), read = outcome();
    std::vector<uint8_t> back(sizeof(buf_));
    struct iovec back_iov = {back.data(), back.size()};
    YOVAIOVector back_yiov;

    yova_iovec_init_external(&back_yiov, &back_iov, 1);
    memset(buf_, 0xa5, sizeof(buf_));
    blk_aio_pwritev(blk_, 20480, &yiov_, {}, record_outcome, &wrote);
    blk_aio_preadv(blk_, 20480, &back_yiov, {}, record_outcome, &read);
    settle();
    EXPECT_EQ(wrote.result, 0);
    EXPECT_EQ(read.result, 0);
    EXPECT_EQ(back, std::vector<uint8_t>(sizeof(buf_), 0xa5));
}

TEST_F(BlockBackendAio, a_request_that_yields_completes_from_its_coroutine)
{
    Outcome o = outcome();

    test_block_driver_close_gate(t_.get(), "bdrv_co_preadv_part");
    blk_aio_preadv(blk_, 0, &yiov_, {}, record_outcome, &o);
    settle();
    EXPECT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_preadv_part"), 1u);
    EXPECT_EQ(o.calls, 0);
    EXPECT_EQ(blk_->in_flight, 1u);

    test_block_driver_open_gate(t_.get(), "bdrv_co_preadv_part");
    settle();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.in_flight_at_callback, 1u);
}

TEST_F(BlockBackendAio, submitted_from_a_coroutine_it_calls_back_after_the_call)
{
    Outcome o = outcome();

    test_co_run([&] {
        blk_aio_preadv(blk_, 0, &yiov_, {}, record_outcome, &o);
        /* The request's coroutine waits until this one yields or ends. */
        EXPECT_EQ(o.calls, 0);
        EXPECT_THAT(test_block_driver_calls(t_.get()), testing::IsEmpty());
    });
    settle();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.in_flight_at_callback, 1u);
}

TEST_F(BlockBackendAio, cancelling_an_outstanding_read_returns_after_its_callback)
{
    Outcome o = outcome();

    test_block_driver_close_gate(t_.get(), "bdrv_co_preadv_part");
    BlockAIOCB *acb = blk_aio_preadv(blk_, 0, &yiov_, {}, record_outcome, &o);
    settle();
    ASSERT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_preadv_part"), 1u);

    /* The read can end only while the cancel waits: the gate opens from the loop. */
    aio_bh_schedule_oneshot_full(
        yova_get_aio_context(),
        [](void *opaque) {
            test_block_driver_open_gate(static_cast<TestBlockDriver *>(opaque),
                                        "bdrv_co_preadv_part");
        },
        t_.get(), "open_gate");
    blk_aio_cancel(acb);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, 0) << "a backend request cannot be given up, only waited for";
    EXPECT_EQ(blk_->in_flight, 0u);
}

TEST_F(BlockBackendAio, a_request_submitted_while_drained_runs_after_the_section)
{
    Outcome o = outcome();

    bdrv_drained_begin(bs_);
    blk_aio_preadv(blk_, 0, &yiov_, {}, record_outcome, &o);
    settle();
    EXPECT_EQ(o.calls, 0);
    EXPECT_EQ(blk_->in_flight, 0u) << "a held-back request is not counted";
    EXPECT_THAT(test_block_driver_calls(t_.get()), testing::IsEmpty());

    bdrv_drained_end(bs_);
    settle();
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.in_flight_at_callback, 1u);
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

} // namespace block_backend_aio_test
