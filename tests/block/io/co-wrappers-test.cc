/*
 * The synchronous wrappers of coroutine operations, in the main thread: a
 * mixed wrapper is a plain call inside a coroutine and one pooled coroutine
 * outside; a coroutine that finishes at once costs no loop iteration and
 * schedules nothing; one that yields is polled to its end; plain wrappers;
 * bottom-half wrappers run their main-loop function (under the writer lock
 * where the row says so) and resume the caller; misuse stops the program
 * with the assertion that names it. The I/O-thread cases are in
 * co-wrappers-mt-test.cc.
 */
#include "block/io/co-wrappers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "block/graph/graph-lock-internal.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/coroutine-internal.h"

namespace co_wrappers_test {

namespace {

/* What the getlength slot saw on its last call. */
struct SlotView {
    int calls;
    bool in_coroutine;
    int32_t readers;
    /* Yield once (rescheduled in the current context) before answering. */
    bool yield;
};
SlotView view;

constexpr int64_t kLength = 1 << 20;

int64_t viewing_getlength(BlockDriverState *bs)
{
    (void)bs;
    view.calls++;
    view.in_coroutine = yova_in_coroutine();
    view.readers = bdrv_graph_reader_sum();
    if (view.yield) {
        aio_co_schedule(yova_get_current_aio_context(), yova_coroutine_self());
        yova_coroutine_yield();
    }
    return kLength;
}

/* A node of variable size, so every length question reaches the driver slot. */
class CoWrappers : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "cw-proto");
        t_->drv.bdrv_co_getlength = viewing_getlength;
        bs_ = test_node_new(t_.get(), "n");
        bs_->bl.variable_length = true;
        view = {};
        drain_main_context();
    }

    void TearDown() override
    {
        bdrv_unref(bs_);
        BlockGraphTest::TearDown();
    }

    static void drain_main_context()
    {
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }

    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
};

class CoWrappersDeathTest : public CoWrappers {};

TEST_F(CoWrappers, mixed_wrapper_in_a_coroutine_calls_the_function_without_coroutine_or_lock)
{
    test_co_run([&] {
        uint64_t created = yova_coroutine_create_count();
        int32_t readers = bdrv_graph_reader_sum();
        EXPECT_EQ(bdrv_getlength(bs_), kLength);
        EXPECT_EQ(yova_coroutine_create_count(), created);
        EXPECT_EQ(view.readers, readers);
    });
    EXPECT_EQ(view.calls, 1);
}

TEST_F(CoWrappers, mixed_wrapper_outside_creates_one_coroutine_holding_the_read_lock)
{
    uint64_t created = yova_coroutine_create_count();
    int32_t readers = bdrv_graph_reader_sum();

    EXPECT_EQ(bdrv_getlength(bs_), kLength);
    EXPECT_EQ(yova_coroutine_create_count(), created + 1);
    EXPECT_TRUE(view.in_coroutine);
    EXPECT_EQ(view.readers, readers + 1);
    EXPECT_EQ(bdrv_graph_reader_sum(), readers);

    /* The same answer as the coroutine function gives inside a coroutine. */
    int64_t inside = 0;
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        inside = bdrv_co_getlength(bs_);
    });
    EXPECT_EQ(inside, kLength);
}

TEST_F(CoWrappers, coroutine_done_without_yielding_runs_no_loop_iteration_and_schedules_nothing)
{
    bool bh_ran = false;
    aio_bh_schedule_oneshot_full(
        yova_get_aio_context(), [](void *opaque) { *static_cast<bool *>(opaque) = true; },
        &bh_ran, "co-wrappers-test-marker");

    EXPECT_EQ(bdrv_getlength(bs_), kLength);
    EXPECT_FALSE(bh_ran) << "the wrapper ran a loop iteration";
    EXPECT_TRUE(aio_poll(yova_get_aio_context(), false));
    EXPECT_TRUE(bh_ran);
    /* No wake-up bottom half was left behind. */
    EXPECT_FALSE(aio_poll(yova_get_aio_context(), false));
}

TEST_F(CoWrappers, yielding_coroutine_is_polled_to_its_end)
{
    view.yield = true;
    bool bh_ran = false;
    aio_bh_schedule_oneshot_full(
        yova_get_aio_context(), [](void *opaque) { *static_cast<bool *>(opaque) = true; },
        &bh_ran, "co-wrappers-test-marker");

    EXPECT_EQ(bdrv_getlength(bs_), kLength);
    EXPECT_TRUE(bh_ran) << "the wrapper did not run the loop while the coroutine slept";
    EXPECT_EQ(view.calls, 1);
}

TEST_F(CoWrappers, rows_pass_arguments_and_results_through)
{
    /* int with a second argument: the hint is stored when the driver has no slot. */
    t_->drv.bdrv_co_getlength = nullptr;
    EXPECT_EQ(bdrv_refresh_total_sectors(bs_, 77), 0);
    EXPECT_EQ(bs_->total_sectors, 77);
    EXPECT_EQ(bdrv_nb_sectors(bs_), 77);

    /* A pointer argument and an errno result. */
    BlockDriverInfo bdi = {};
    EXPECT_EQ(bdrv_get_info(bs_, &bdi), -ENOTSUP);

    /* Plain wrappers: the fixture's slot answers; a protocol cannot tell its host usage. */
    EXPECT_TRUE(bdrv_is_inserted(bs_));
    EXPECT_EQ(bdrv_get_allocated_file_size(bs_), -ENOTSUP);
    t_->drv.bdrv_co_is_inserted = [](BlockDriverState *) { return false; };
    EXPECT_FALSE(bdrv_is_inserted(bs_));

    /* void, with an enumeration argument: nothing happens without the slot. */
    bdrv_debug_event(bs_, static_cast<BlkdebugEvent>(0));
}

TEST_F(CoWrappers, bottom_half_wrappers_run_in_the_main_loop_and_resume_the_caller)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "cw-fmt");
    BlockDriverState *parent = test_node_new(fmt.get(), "parent");
    bdrv_ref(bs_);
    BdrvChild *child = test_child_link(parent, bs_, "file", BDRV_CHILD_IMAGE);
    bdrv_unref(bs_);
    ASSERT_EQ(parent->file, child);

    bool resumed = false;
    test_co_run([&] {
        /* A null child: the writer lock is taken and released, nothing changes. */
        bdrv_co_unref_child(parent, nullptr);
        EXPECT_EQ(parent->file, child);
        /* The edge goes; detaching asserts the writer lock. */
        bdrv_co_unref_child(parent, child);
        EXPECT_EQ(parent->file, nullptr);

        BlockBackend *blk = blk_co_new_with_bs(bs_, 0, BLK_PERM_MASK_ALL, &error_abort);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(blk_bs(blk), bs_);
        blk_co_unref(blk);

        bdrv_co_unref(parent);
        resumed = yova_in_coroutine();
    });
    EXPECT_TRUE(resumed);
    /* The writer lock was released: taking it again does not wait forever. */
    bdrv_graph_wrlock();
    bdrv_graph_wrunlock();
    /* The node was released from the main loop, in the bottom half. */
    EXPECT_EQ(bdrv_find_node("parent"), nullptr);
    /* The edge's reference to bs_ goes from a bottom half. */
    drain_main_context();
    EXPECT_EQ(bs_->refcnt, 1);
}

TEST_F(CoWrappers, bottom_half_wrapper_passes_the_error_through)
{
    BlockBackend *blk = nullptr;
    Error *err = nullptr;
    /* A backend that wants to write to a read-only node is refused. */
    bs_->open_flags &= ~BDRV_O_RDWR;
    test_co_run(
        [&] { blk = blk_co_new_with_bs(bs_, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &err); });
    EXPECT_EQ(blk, nullptr);
    EXPECT_NE(take_error(err), "");
}

TEST_F(CoWrappersDeathTest, misuse_stops_with_the_assertion_that_names_it)
{
    EXPECT_DEATH(test_co_run([&] { bdrv_is_inserted(bs_); }), "!yova_in_coroutine\\(\\)");
    EXPECT_DEATH(test_co_run([&] {
                     BdrvPollCo s = {yova_get_aio_context(), true, yova_coroutine_self()};
                     bdrv_poll_co(&s);
                 }),
                 "!yova_in_coroutine\\(\\)");
    EXPECT_DEATH(bdrv_co_unref(nullptr), "yova_in_coroutine\\(\\)");
    /* A thread with no context of its own and without the big lock cannot wait. */
    EXPECT_DEATH(std::thread([&] { bdrv_getlength(bs_); }).join(),
                 "yova_get_current_aio_context\\(\\) == yova_get_aio_context\\(\\)");
}

} // namespace

} // namespace co_wrappers_test
