/*
 * VM state save and load: sequential writes batched into 1 MiB driver
 * writes on a node with 64 KiB clusters and the rest written when
 * finalising; out-of-sequence writes and reads straight to the driver; at
 * most 8 save tasks at once; a failing save task reported by the next
 * write and by finalising; reads served from 8 prefetched buffers, the
 * first recycled once passed; nodes without the slots passing requests to
 * their primary child, also below a filter whose primary child is its
 * backing edge.
 */
#include "block/io/vmstate.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/io/co-wrappers.h"
#include "tests/support/test-block-driver-gtest.h"

namespace vmstate_test {

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

// A whole number of pieces fills one batch: 1 MiB / 4096 = 256, so a full buffer always ends on a
// piece boundary and no piece is split over two driver writes.
constexpr int kPiece = 4096;
constexpr int64_t kMiB = 1 << 20;

// Fills the driver's info slot by hand; 0 tells the caller that cluster_size is valid. 1 MiB holds
// 16 such clusters, so a full batch ends on a cluster boundary.
int get_info_64k(BlockDriverState *, BlockDriverInfo *bdi)
{
    bdi->cluster_size = 65536;
    return 0;
}

// Each byte depends on its absolute position alone, so one piece can be checked without the rest.
// The factor 7 alone would repeat every 256 bytes and make all pieces equal; the division shifts
// the values by one every 4099 bytes. Position 4096 gives 0, like position 0, but position 4099
// gives 21 + 1 = 22 where byte 3 of the first piece is 21. The whole repeats after 256 * 4099
// bytes, a little more than 1 MiB, so neighbouring batches differ too.
std::vector<uint8_t> pattern(int64_t pos, int size)
{
    std::vector<uint8_t> buf(size);
    for (int i = 0; i < size; i++) {
        buf[i] = (uint8_t)((pos + i) * 7 + (pos + i) / 4099);
    }
    return buf;
}

// Must match the recorded call character by character; the node name "n" is fixed, which also
// shows which node's driver was reached.
std::string save_call(int64_t pos, int64_t bytes)
{
    return "bdrv_co_save_vmstate(n, " + std::to_string(pos) + ", " + std::to_string(bytes) +
           ")";
}

std::string load_call(int64_t pos, int64_t bytes)
{
    return "bdrv_co_load_vmstate(n, " + std::to_string(pos) + ", " + std::to_string(bytes) +
           ")";
}

/* Node "n" of format "vm" with the VM-state slots and 64 KiB clusters. */
class Vmstate : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_FORMAT, "vm");
        test_block_driver_fill(t_.get(), "bdrv_co_save_vmstate");
        test_block_driver_fill(t_.get(), "bdrv_co_load_vmstate");
        t_->drv.bdrv_co_get_info = get_info_64k;
        bs_ = test_node_new(t_.get(), "n");
        bs_->bl.request_alignment = 512;
        // Drops the calls recorded while the node was set up, so that the tests can compare the
        // whole list.
        test_block_calls_clear();
    }

    void TearDown() override
    {
        // Both tasks must have ended before the node is released, so a test that leaves data
        // buffered or prefetched has to finalise. The pointers are read first because the
        // reference given up below may be the last.
        EXPECT_EQ(bs_->vmstate_save_task, nullptr);
        EXPECT_EQ(bs_->vmstate_load_task, nullptr);
        bdrv_unref(bs_);
        BlockGraphTest::TearDown();
    }

    /* Sequential pieces of the pattern over [from, to) through top. */
    void save_range(BlockDriverState *top, int64_t from, int64_t to)
    {
        // The range must be a multiple of kPiece, or the last write would run past its end. A
        // failed ASSERT leaves only this helper; the calling test goes on.
        for (int64_t pos = from; pos < to; pos += kPiece) {
            std::vector<uint8_t> buf = pattern(pos, kPiece);
            ASSERT_EQ(bdrv_save_vmstate(top, buf.data(), pos, kPiece), kPiece);
        }
    }

    void load_check(BlockDriverState *top, int64_t from, int64_t to)
    {
        for (int64_t pos = from; pos < to; pos += kPiece) {
            std::vector<uint8_t> buf(kPiece);
            // Reads run strictly upwards in equal pieces, so a range starting at 0 counts as one
            // sequence and a range starting where the last one ended continues it.
            ASSERT_EQ(bdrv_load_vmstate(top, buf.data(), pos, kPiece), kPiece);
            ASSERT_EQ(buf, pattern(pos, kPiece)) << pos;
        }
    }

    std::vector<std::string> calls() { return test_block_driver_calls(t_.get()); }

    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
};

TEST_F(Vmstate, sequential_writes_reach_the_driver_in_whole_megabytes_and_the_rest_at_the_end)
{
    // 640 pieces: two batches of 256 are handed to the driver and the last 128 stay in memory
    // until the finalisation.
    save_range(bs_, 0, 2 * kMiB + kMiB / 2);
    EXPECT_THAT(calls(), ElementsAre(save_call(0, kMiB), save_call(kMiB, kMiB)));

    EXPECT_EQ(bdrv_finalize_vmstate(bs_), 0);
    EXPECT_THAT(calls(), ElementsAre(save_call(0, kMiB), save_call(kMiB, kMiB),
                                     save_call(2 * kMiB, kMiB / 2)));
    EXPECT_EQ(test_block_driver_vmstate(t_.get()), pattern(0, 2 * kMiB + kMiB / 2));
}

TEST_F(Vmstate, a_write_out_of_sequence_goes_to_the_driver_and_leaves_the_batch_alone)
{
    save_range(bs_, 0, kPiece);
    std::vector<uint8_t> far = pattern(100000, kPiece);
    // The batch ends at 4096, so position 100000 does not continue it, and the write is recorded
    // at once with its own size.
    ASSERT_EQ(bdrv_save_vmstate(bs_, far.data(), 100000, kPiece), kPiece);
    EXPECT_THAT(calls(), ElementsAre(save_call(100000, kPiece)));

    // Continues at 4096, where the batch still ends in spite of the write in between. Nothing new
    // reaches the driver until the finalisation writes both pieces as one call of 8192 bytes from
    // 0.
    save_range(bs_, kPiece, 2 * kPiece);
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(bdrv_finalize_vmstate(bs_), 0);
    EXPECT_THAT(calls(), ElementsAre(save_call(100000, kPiece), save_call(0, 2 * kPiece)));
}

TEST_F(Vmstate, a_failing_save_task_fails_the_next_write_and_the_finalisation)
{
    test_block_driver_answer(t_.get(), "bdrv_co_save_vmstate", {-ENOSPC});
    // Every piece here succeeds, even the one that fills the buffer: the error arises in the task
    // and has no write to report to yet.
    save_range(bs_, 0, kMiB);
    std::vector<uint8_t> buf = pattern(kMiB, kPiece);
    EXPECT_EQ(bdrv_save_vmstate(bs_, buf.data(), kMiB, kPiece), -ENOSPC);
    // The error is kept after the write above has returned it, so the finalisation reports it a
    // second time.
    EXPECT_EQ(bdrv_finalize_vmstate(bs_), -ENOSPC);
    /* The pending buffer of the failed batch is dropped, not written. */
    EXPECT_THAT(calls(), ElementsAre(save_call(0, kMiB)));
}

TEST_F(Vmstate, no_more_than_eight_save_tasks_run_at_once)
{
    test_block_driver_close_gate(t_.get(), "bdrv_co_save_vmstate");
    // Each full buffer starts a task that parks at the gate, and starting one does not wait for it
    // while fewer than eight run. The extra piece opens the ninth buffer without filling it.
    save_range(bs_, 0, 8 * kMiB + kPiece);
    EXPECT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_save_vmstate"), 8u);

    /* Filling the ninth buffer waits for a free task. */
    struct Run {
        BlockDriverState *bs;
        bool done;
    } run = {bs_, false};
    // The write that fills the ninth buffer has to wait, and only this test opens the gate, so the
    // writes run in a coroutine that can yield back here.
    Coroutine *co = yova_coroutine_create(
        [](void *opaque) {
            Run *r = static_cast<Run *>(opaque);
            // Starts after the piece already saved above, so the sequence has no gap.
            for (int64_t pos = 8 * kMiB + kPiece; pos < 9 * kMiB; pos += kPiece) {
                std::vector<uint8_t> buf = pattern(pos, kPiece);
                EXPECT_EQ(bdrv_save_vmstate(r->bs, buf.data(), pos, kPiece), kPiece);
            }
            r->done = true;
        },
        &run);
    yova_aio_coroutine_enter(yova_get_aio_context(), co);
    EXPECT_FALSE(run.done);
    EXPECT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_save_vmstate"), 8u);

    test_block_driver_open_gate(t_.get(), "bdrv_co_save_vmstate");
    // run lives on this stack frame, so the coroutine must be done with it before the test
    // returns.
    while (!run.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(bdrv_finalize_vmstate(bs_), 0);
    EXPECT_EQ(calls().size(), 9u);
    EXPECT_EQ(test_block_driver_vmstate(t_.get()), pattern(0, 9 * kMiB));
}

TEST_F(Vmstate, reads_from_zero_come_from_eight_prefetched_buffers_recycled_once_passed)
{
    std::vector<uint8_t> all = pattern(0, 10 * kMiB);
    t_->vmstate = all;

    std::vector<uint8_t> buf(kPiece);
    // A read that starts elsewhere than at 0 begins no prefetch: it takes one driver call of its
    // own size and creates no load task.
    ASSERT_EQ(bdrv_load_vmstate(bs_, buf.data(), 4096, kPiece), kPiece);
    EXPECT_EQ(buf, pattern(4096, kPiece));
    EXPECT_THAT(calls(), ElementsAre(load_call(4096, kPiece)));
    EXPECT_EQ(bs_->vmstate_load_task, nullptr);

    test_block_calls_clear();
    // Stops one piece short of the first buffer's end, so that buffer is still in use and just the
    // eight initial loads are on record.
    load_check(bs_, 0, kMiB - kPiece);
    std::vector<std::string> prefetch;
    for (int i = 0; i < 8; i++) {
        prefetch.push_back(load_call(i * kMiB, kMiB));
    }
    EXPECT_THAT(calls(), ElementsAreArray(prefetch));

    // Two pieces: the last of the first buffer and the first of the second. Once the first buffer
    // is passed it is reused for the ninth megabyte, at 8 MiB.
    load_check(bs_, kMiB - kPiece, kMiB + kPiece);
    prefetch.push_back(load_call(8 * kMiB, kMiB));
    EXPECT_THAT(calls(), ElementsAreArray(prefetch));

    /* A read that does not continue goes to the driver. */
    ASSERT_EQ(bdrv_load_vmstate(bs_, buf.data(), 0, kPiece), kPiece);
    EXPECT_EQ(calls().back(), load_call(0, kPiece));
    // Ends the load task, which TearDown expects to be gone.
    EXPECT_EQ(bdrv_finalize_vmstate(bs_), 0);
}

TEST_F(Vmstate, finalising_an_untouched_node_is_0)
{
    EXPECT_EQ(bdrv_finalize_vmstate(bs_), 0);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Vmstate, nodes_without_the_slots_pass_requests_to_their_primary_child)
{
    const struct {
        const char *what;
        bool backing; /* the filter's primary child is its backing edge */
    } cases[] = {{"file filter", false}, {"backing filter", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestBlockDriverPtr f = test_block_driver_make(TEST_DRIVER_FILTER, "flt");
        f->drv.filtered_child_is_backing = c.backing;
        BlockDriverState *top = test_node_new(f.get(), "top");
        BdrvChild *e = test_child_link(top, bs_, c.backing ? "backing" : "file",
                                       BDRV_CHILD_FILTERED_PRIMARY);
        test_block_calls_clear();
        // The driver's state outlives each case, and leftover bytes from the first could satisfy
        // the reads of the second.
        t_->vmstate.clear();

        save_range(top, 0, kMiB + kPiece);
        // Writes out the last piece, still buffered, before the reads start from 0. The recorded
        // calls name "n" although the requests went to "top".
        EXPECT_EQ(bdrv_finalize_vmstate(top), 0);
        EXPECT_THAT(calls(), ElementsAre(save_call(0, kMiB), save_call(kMiB, kPiece)));
        load_check(top, 0, kMiB + kPiece);
        EXPECT_EQ(bdrv_finalize_vmstate(top), 0);

        // The edge goes first, while both of its nodes still exist; bs_ stays for the next case.
        test_child_unlink(e);
        bdrv_unref(top);
    }

    BlockDriverState *lone = test_node_new(nullptr, "lone");
    std::vector<uint8_t> buf(kPiece);
    // This node has neither a driver nor a child to pass the request to.
    EXPECT_EQ(bdrv_save_vmstate(lone, buf.data(), 0, kPiece), -ENOMEDIUM);
    bdrv_unref(lone);
}

} // namespace

} // namespace vmstate_test
