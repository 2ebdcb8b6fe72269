/*
 * Requests a node hands to its driver as they are: ioctl with its
 * coroutine and callback slots, zone report and management on zoned and
 * unzoned nodes, buffer registration that undoes itself when a child
 * refuses, the snapshot-access calls, the changed-block bitmap
 * dispatchers in and out of coroutines, cancelling in-flight requests,
 * and bdrv_aio_cancel with and without a cancel function.
 */
#include "block/io/passthrough.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "block/io/co-wrappers.h"
#include "block/io/io-ops-messages.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/iov.h"

namespace passthrough_test {

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

/* A protocol node "n" of the driver "pt". */
class Passthrough : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "pt");
        bs_ = test_node_new(t_.get(), "n");
        // Drops whatever creating the node logged, so that the exact call lists in the tests hold
        // only their own requests.
        test_block_calls_clear();
    }

    void TearDown() override
    {
        // Each request must have given back its in-flight count by the end of the test. The check
        // reads the node, so it has to run before the reference is dropped.
        EXPECT_EQ(std::atomic_ref(bs_->in_flight).load(), 0u);
        bdrv_unref(bs_);
        BlockGraphTest::TearDown();
    }

    int ioctl(unsigned long int req)
    {
        // Starts at 1, which no test expects, so a coroutine that ended without storing a result
        // would not pass for success.
        int ret = 1;
        test_co_run([&] { ret = bdrv_co_ioctl(bs_, req, nullptr); });
        return ret;
    }

    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
};

TEST_F(Passthrough, ioctl_prefers_the_coroutine_slot_and_needs_one_of_the_two)
{
    EXPECT_EQ(ioctl(0x1234), -ENOTSUP);

    test_block_driver_fill(t_.get(), "bdrv_co_ioctl");
    test_block_driver_fill(t_.get(), "bdrv_aio_ioctl");
    // The callback slot is filled as well but has no such answer, so -EPERM together with the
    // single log entry shows that the coroutine slot was chosen and the other left alone.
    test_block_driver_answer(t_.get(), "bdrv_co_ioctl", {-EPERM});
    /* A request number with the top bit set stays whole on the way down. */
    EXPECT_EQ(ioctl(0x80045678ul), -EPERM);
    EXPECT_THAT(test_block_calls(), ElementsAre("pt.bdrv_co_ioctl(n, 0x80045678)"));

    test_block_driver_empty(t_.get(), "bdrv_co_ioctl");
    // With the coroutine slot gone, the request goes through the callback slot, and the 7 given to
    // its completion becomes the return value of the coroutine call.
    t_->aio_ioctl_result = 7;
    test_block_calls_clear();
    EXPECT_EQ(ioctl(0x1234), 7);
    EXPECT_THAT(test_block_calls(), ElementsAre("pt.bdrv_aio_ioctl(n, 0x1234)"));

    test_block_driver_fail(t_.get(), "bdrv_aio_ioctl", EIO);
    // The EIO set on the callback slot does not reach the caller; a request that slot fails to
    // start is reported as -ENOTSUP.
    EXPECT_EQ(ioctl(0x1234), -ENOTSUP);
}

TEST_F(Passthrough, zone_requests_reach_the_slots_only_on_a_zoned_node)
{
    // This gives the driver four zones of 1 MiB but leaves the node's own limits unzoned. The
    // first two requests are therefore refused by looking at the node, before any slot is called.
    test_block_driver_set_zoned(t_.get(), 1 << 20, 4);
    unsigned int nr = 8;
    BlockZoneDescriptor zones[8] = {};

    test_co_run([&] {
        EXPECT_EQ(bdrv_co_zone_report(bs_, 0, &nr, zones), -ENOTSUP);
        EXPECT_EQ(bdrv_co_zone_mgmt(bs_, BLK_ZO_RESET, 0, 1 << 20), -ENOTSUP);
    });
    EXPECT_THAT(test_block_calls(), IsEmpty());
    // nr is both input and output, and a refused report must leave the caller's capacity of 8 as
    // it was.
    EXPECT_EQ(nr, 8u);

    // The limits are set by hand because this fixture does not fill the refresh slot. From here on
    // the same requests reach the driver.
    bs_->bl.zoned = BLK_Z_HM;
    bs_->bl.zone_size = 1 << 20;
    bs_->bl.nr_zones = 4;
    test_co_run([&] {
        // Finishing the zone at 1 MiB before the report gives it a state that differs from its
        // neighbours, so the report can be checked zone by zone.
        EXPECT_EQ(bdrv_co_zone_mgmt(bs_, BLK_ZO_FINISH, 1 << 20, 1 << 20), 0);
        EXPECT_EQ(bdrv_co_zone_report(bs_, 1 << 20, &nr, zones), 0);
    });
    // There is room for 8 descriptors, but a report from 1 MiB finds only zones 1, 2 and 3 of the
    // four. zones[0] is therefore the finished zone 1, and zones[1] is the untouched zone 2.
    EXPECT_EQ(nr, 3u);
    EXPECT_EQ(zones[0].start, 1u << 20);
    EXPECT_EQ(zones[0].state, BLK_ZS_FULL);
    EXPECT_EQ(zones[1].state, BLK_ZS_EMPTY);
    EXPECT_THAT(test_block_calls(), ElementsAre("pt.bdrv_co_zone_mgmt(n, 2, 1048576, 1048576)",
                                                "pt.bdrv_co_zone_report(n, 1048576, 8)"));

    /* An append lands at its zone's write pointer, after the bound check. */
    std::vector<uint8_t> data(4096, 1);
    struct iovec iov = {data.data(), data.size()};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    // The start of zone 2, still empty. The offset goes in as the zone's start and comes back as
    // the place written: the first append returns 2 MiB, the second, given 2 MiB again, returns 2
    // MiB + 4096.
    int64_t where = 2 << 20;
    test_co_run([&] {
        EXPECT_EQ(bdrv_co_zone_append(bs_, &where, &yiov, {}), 0);
        EXPECT_EQ(where, 2 << 20);
        EXPECT_EQ(bdrv_co_zone_append(bs_, &where, &yiov, {}), 0);
        EXPECT_EQ(where, (2 << 20) + 4096);
        int64_t bad = -512;
        EXPECT_EQ(bdrv_co_zone_append(bs_, &bad, &yiov, {}), -EIO);
    });
    // The log has not been cleared since the start: one management call, one report and two
    // appends. The append at -512 added nothing, so it was refused before the slot.
    EXPECT_EQ(test_block_calls().size(), 4u);

    // Being zoned is not enough; a zoned node whose driver lacks the report slot also answers
    // -ENOTSUP.
    test_block_driver_empty(t_.get(), "bdrv_co_zone_report");
    test_co_run([&] { EXPECT_EQ(bdrv_co_zone_report(bs_, 0, &nr, zones), -ENOTSUP); });
}

TEST_F(Passthrough, a_buffer_a_child_refuses_is_unregistered_from_those_before_and_the_node)
{
    TestBlockDriverPtr child = test_block_driver_make(TEST_DRIVER_PROTOCOL, "child");
    for (TestBlockDriver *t : {t_.get(), child.get()}) {
        test_block_driver_fill(t, "bdrv_register_buf");
        test_block_driver_fill(t, "bdrv_unregister_buf");
    }
    // Both nodes share one driver variant, so scripted answers are used up across them in call
    // order and not per node.
    BlockDriverState *c2 = test_node_new(child.get(), "c2");
    BlockDriverState *c1 = test_node_new(child.get(), "c1");
    /* Children are kept newest first: c1 is the first child. */
    BdrvChild *e2 = test_child_link(bs_, c2, "c2", BDRV_CHILD_DATA);
    BdrvChild *e1 = test_child_link(bs_, c1, "c1", BDRV_CHILD_DATA);
    char buf[64];
    ErrorCatch err;
    test_block_calls_clear();

    // Registration starts with the node's own driver and then goes through the children in list
    // order. Unregistering, below, follows the same order.
    EXPECT_TRUE(bdrv_register_buf(bs_, buf, sizeof(buf), &err.err));
    EXPECT_THAT(test_block_calls(),
                ElementsAre("pt.bdrv_register_buf(n, 64)", "child.bdrv_register_buf(c1, 64)",
                            "child.bdrv_register_buf(c2, 64)"));
    test_block_calls_clear();
    bdrv_unregister_buf(bs_, buf, sizeof(buf));
    EXPECT_THAT(test_block_calls(), ElementsAre("pt.bdrv_unregister_buf(n, 64)",
                                                "child.bdrv_unregister_buf(c1, 64)",
                                                "child.bdrv_unregister_buf(c2, 64)"));

    // The answers go to successive calls: c1 is asked first and accepts with 0, then c2 gets
    // -ENOMEM.
    test_block_driver_answer(child.get(), "bdrv_register_buf", {0, -ENOMEM});
    test_block_calls_clear();
    EXPECT_FALSE(bdrv_register_buf(bs_, buf, sizeof(buf), &err.err));
    EXPECT_EQ(err.text(), "child: bdrv_register_buf failed: Cannot allocate memory");
    // The undo covers the node and c1, which had accepted, but not c2, whose registration failed.
    // A child that refuses must therefore not count on a matching unregister call.
    EXPECT_THAT(test_block_calls(),
                ElementsAre("pt.bdrv_register_buf(n, 64)", "child.bdrv_register_buf(c1, 64)",
                            "child.bdrv_register_buf(c2, 64)", "pt.bdrv_unregister_buf(n, 64)",
                            "child.bdrv_unregister_buf(c1, 64)"));

    test_child_unlink(e1);
    test_child_unlink(e2);
    bdrv_unref(c1);
    bdrv_unref(c2);
}

TEST_F(Passthrough, a_node_whose_driver_refuses_a_buffer_asks_no_child)
{
    TestBlockDriverPtr child = test_block_driver_make(TEST_DRIVER_PROTOCOL, "child");
    // The child's slot is filled so that a call to it would appear in the log; with an empty slot
    // the test could not tell whether the child was asked.
    test_block_driver_fill(child.get(), "bdrv_register_buf");
    test_block_driver_fill(t_.get(), "bdrv_register_buf");
    test_block_driver_fail(t_.get(), "bdrv_register_buf", EINVAL);
    BlockDriverState *c = test_node_new(child.get(), "c");
    BdrvChild *e = test_child_link(bs_, c, "c", BDRV_CHILD_DATA);
    char buf[16];
    test_block_calls_clear();

    // A null error pointer is allowed here, and the false return alone reports the failure.
    EXPECT_FALSE(bdrv_register_buf(bs_, buf, sizeof(buf), nullptr));
    EXPECT_THAT(test_block_calls(), ElementsAre("pt.bdrv_register_buf(n, 16)"));

    test_child_unlink(e);
    bdrv_unref(c);
}

/* What the snapshot discard slot saw of the node's in-flight count. */
unsigned int in_flight_seen;

// Written by hand because it has to look at the node while the request is running. It returns 3, a
// value that is neither success nor an errno, to show that the dispatcher hands the slot's result
// back unchanged.
int in_flight_pdiscard_snapshot(BlockDriverState *bs, int64_t, int64_t)
{
    in_flight_seen = std::atomic_ref(bs->in_flight).load();
    return 3;
}

TEST_F(Passthrough, snapshot_access_needs_a_driver_and_the_slot_and_passes_arguments_on)
{
    BlockDriverState *closed = test_node_new(nullptr, "closed");
    // The snapshot read takes an edge where the other two calls take a node, so the driverless
    // node needs a parent link just for that call.
    BdrvChild *e = test_child_link(bs_, closed, "closed", BDRV_CHILD_DATA);
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;

    test_co_run([&] {
        EXPECT_EQ(bdrv_co_preadv_snapshot(e, 0, 512, nullptr, 0), -ENOMEDIUM);
        EXPECT_EQ(bdrv_co_snapshot_block_status(closed, 0, 0, 512, &pnum, &map, &file),
                  -ENOMEDIUM);
        EXPECT_EQ(bdrv_co_pdiscard_snapshot(closed, 0, 512), -ENOMEDIUM);
        // bs_ has a driver but none of the snapshot slots, which gives -ENOTSUP, whereas a node
        // without any driver gives -ENOMEDIUM.
        EXPECT_EQ(bdrv_co_snapshot_block_status(bs_, 0, 0, 512, &pnum, &map, &file), -ENOTSUP);
        EXPECT_EQ(bdrv_co_pdiscard_snapshot(bs_, 0, 512), -ENOTSUP);
    });
    test_child_unlink(e);
    bdrv_unref(closed);

    BlockDriverState *top = test_node_new(nullptr, "top");
    // e is reused, now with bs_ as the child, so the read through it reaches the "pt" driver. The
    // parent needs no driver of its own.
    e = test_child_link(top, bs_, "snap", BDRV_CHILD_DATA);
    test_block_driver_fill(t_.get(), "bdrv_co_preadv_snapshot");
    test_block_driver_fill(t_.get(), "bdrv_co_snapshot_block_status");
    test_block_driver_answer(t_.get(), "bdrv_co_preadv_snapshot", {-EIO});
    t_->drv.bdrv_co_pdiscard_snapshot = in_flight_pdiscard_snapshot;
    test_block_calls_clear();
    test_co_run([&] {
        // The last argument is the offset into the vector; the odd 7 is easy to recognise in the
        // log and shows that it is passed on unchanged.
        EXPECT_EQ(bdrv_co_preadv_snapshot(e, 4096, 512, nullptr, 7), -EIO);
        EXPECT_EQ(bdrv_co_snapshot_block_status(bs_, 0x3, 1024, 2048, &pnum, &map, &file), 0);
        EXPECT_EQ(bdrv_co_pdiscard_snapshot(bs_, 0, 512), 3);
    });
    // The dispatcher counts the request as in flight while the slot runs, and TearDown checks that
    // the count is back to zero.
    EXPECT_EQ(in_flight_seen, 1u);
    EXPECT_EQ(pnum, 2048);
    // Two entries for three requests, because the discard slot was replaced by a function that
    // does not log.
    EXPECT_THAT(test_block_calls(),
                ElementsAre("pt.bdrv_co_preadv_snapshot(n, 4096, 512, 7)",
                            "pt.bdrv_co_snapshot_block_status(n, 0x3, 1024, 2048)"));
    test_child_unlink(e);
    bdrv_unref(top);
}

TEST_F(Passthrough, bitmap_pull_and_push_without_the_slots_fail_in_and_out_of_coroutines)
{
    ErrorCatch err;
    // Outside a coroutine the call goes through a wrapper, and the block below repeats it from
    // inside one. Both ways must give the same code and message.
    EXPECT_EQ(bdrv_pull_bitmap(bs_, "cbt", nullptr, true, &err.err), -ENOTSUP);
    EXPECT_EQ(err.text(), IO_OPS_MSG_NO_BITMAP_PULL);
    // Cleared after each check, so that the next text belongs to the next call and is not left
    // over from this one.
    err.clear();
    EXPECT_EQ(bdrv_push_bitmap(bs_, "cbt", nullptr, &err.err), -ENOTSUP);
    EXPECT_EQ(err.text(), IO_OPS_MSG_NO_BITMAP_PUSH);
    err.clear();
    test_co_run([&] {
        EXPECT_EQ(bdrv_pull_bitmap(bs_, "cbt", nullptr, false, &err.err), -ENOTSUP);
        EXPECT_EQ(err.text(), IO_OPS_MSG_NO_BITMAP_PULL);
        err.clear();
        EXPECT_EQ(bdrv_push_bitmap(bs_, "cbt", nullptr, &err.err), -ENOTSUP);
        EXPECT_EQ(err.text(), IO_OPS_MSG_NO_BITMAP_PUSH);
        err.clear();
    });
    EXPECT_THAT(test_block_calls(), IsEmpty());

    BlockDriverState *closed = test_node_new(nullptr, "closed");
    // The missing driver is found before the missing slot, so the code is -ENOMEDIUM and not the
    // -ENOTSUP seen above.
    EXPECT_EQ(bdrv_pull_bitmap(closed, "cbt", nullptr, false, &err.err), -ENOMEDIUM);
    EXPECT_EQ(err.text(), IO_OPS_MSG_NO_MEDIUM);
    err.clear();
    EXPECT_EQ(bdrv_push_bitmap(closed, "cbt", nullptr, &err.err), -ENOMEDIUM);
    EXPECT_EQ(err.text(), IO_OPS_MSG_NO_MEDIUM);
    err.clear();
    bdrv_unref(closed);
}

TEST_F(Passthrough, bitmap_pull_passes_its_five_arguments_and_push_adds_a_zero)
{
    test_block_driver_fill(t_.get(), "bdrv_co_pull_bitmap");
    test_block_driver_fill(t_.get(), "bdrv_co_push_bitmap");
    test_block_driver_answer(t_.get(), "bdrv_co_push_bitmap", {-EBUSY});
    ErrorCatch err;

    EXPECT_EQ(bdrv_pull_bitmap(bs_, "cbt0", nullptr, true, &err.err), 0);
    // Push takes no boolean, yet its log entry ends in 0, the value the dispatcher fills in; the 1
    // in the pull entry is the true passed above. err needs no clearing in between because the
    // pull succeeded.
    EXPECT_EQ(bdrv_push_bitmap(bs_, "cbt1", nullptr, &err.err), -EBUSY);
    EXPECT_EQ(err.text(), "pt: bdrv_co_push_bitmap failed: Device or resource busy");
    EXPECT_THAT(test_block_calls(), ElementsAre("pt.bdrv_co_pull_bitmap(n, cbt0, 1)",
                                                "pt.bdrv_co_push_bitmap(n, cbt1, 0)"));
}

TEST_F(Passthrough, cancel_in_flight_calls_the_slot_when_there_is_one)
{
    // Without the slot the call does nothing and reports nothing, so a caller cannot tell whether
    // the driver supports cancelling.
    bdrv_cancel_in_flight(bs_);
    EXPECT_THAT(test_block_calls(), IsEmpty());
    test_block_driver_fill(t_.get(), "bdrv_cancel_in_flight");
    bdrv_cancel_in_flight(bs_);
    EXPECT_THAT(test_block_calls(), ElementsAre("pt.bdrv_cancel_in_flight(n)"));
}

// ret starts at 1, which neither test expects, and calls is a counter and not a flag, so a
// completion that ran twice would show.
struct Completion {
    int ret = 1;
    int calls = 0;
};

void record_completion(void *opaque, int ret)
{
    Completion *c = static_cast<Completion *>(opaque);
    c->ret = ret;
    c->calls++;
}

TEST_F(Passthrough, aio_cancel_returns_once_the_completion_has_run)
{
    const struct {
        const char *what;
        bool held; /* cancellable, and completes only when cancelled */
        int result;
    } cases[] = {
        {"cancellable", true, -ECANCELED},
        {"without cancel function", false, 5},
    };
    test_block_driver_fill(t_.get(), "bdrv_aio_ioctl");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Completion done;
        // Set before the request is submitted, since it decides how that request will complete.
        t_->aio_held = c.held;
        t_->aio_ioctl_result = 5;
        // The slot is called directly and not through a dispatcher, so the test holds the control
        // block that bdrv_aio_cancel needs.
        BlockAIOCB *acb = t_->drv.bdrv_aio_ioctl(bs_, 0x42, nullptr, record_completion, &done);
        ASSERT_NE(acb, nullptr);
        EXPECT_EQ(done.calls, 0);
        // Cancelling waits for the completion in both cases. The held request ends with -ECANCELED
        // although its result was set to 5; the other cannot be cancelled, so it runs to its end
        // and reports the 5. The wait also matters for done, a local the callback writes to.
        bdrv_aio_cancel(acb);
        EXPECT_EQ(done.calls, 1);
        EXPECT_EQ(done.ret, c.result);
    }
}

TEST_F(Passthrough, aio_cancel_async_asks_and_returns_at_once)
{
    test_block_driver_fill(t_.get(), "bdrv_aio_ioctl");
    t_->aio_held = true;
    Completion done;
    BlockAIOCB *acb = t_->drv.bdrv_aio_ioctl(bs_, 0x42, nullptr, record_completion, &done);

    bdrv_aio_cancel_async(acb);
    EXPECT_EQ(done.calls, 0);
    // Runs the pending event-loop work without blocking until none is left, which delivers the
    // cancelled completion. It has to finish before done goes out of scope, because the callback
    // still holds a pointer to it.
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ret, -ECANCELED);
}

} // namespace

} // namespace passthrough_test
