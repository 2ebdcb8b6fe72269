/*
 * Flushing nodes by write generation: what reaches the driver's flush
 * slots on a fresh node, after writes and after a flush; the node before
 * its children and only children it may write; nodes that are not
 * flushed at all; the whole-flush and callback-style slots; failures that
 * leave the generation unflushed; flushes of one node one at a time in
 * generation order; bdrv_flush_all over the top-level nodes; and the
 * durable (forced-unit-access) writes of data and of zeroes, whose
 * flushes always reach the disk.
 *
 * In the flush tests the flush-to-OS and flush-to-disk slots are the
 * test's own: they log through the test driver, fail per node and can
 * park on a gate.
 */
#include "block/io/flush.h"

#include <errno.h>
#include <inttypes.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio.h"

namespace flush_test {

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// A node without a name logs as "-", so both the logged calls and the "node.slot" keys have a
// readable node part even for unnamed nodes.
const char *label(BlockDriverState *bs)
{
    return bs->node_name[0] ? bs->node_name : "-";
}

/* Errors the test's slots answer, by "node.slot". */
std::map<std::string, int> slot_errors;
/* Flush-to-disk calls park here while the gate is closed. */
bool gate_closed;
// Holds at most one entry in the ordering test, because flushes of one node take turns. Entries
// have to be removed before they are woken, since the next flush adds itself here.
std::vector<Coroutine *> parked;

// The key joins node and slot, so with slot_errors["top.bdrv_co_flush_to_disk"] = -ENOSPC only
// top's disk flush fails. A pair that has no entry succeeds with 0.
int answer(BlockDriverState *bs, const char *slot)
{
    // Logged before the error is looked up, so a call that is made to fail still shows in the
    // expected sequences.
    test_log_call(test_block_driver_of(bs->drv), slot, "%s", label(bs));
    auto it = slot_errors.find(std::string(label(bs)) + "." + slot);
    return it == slot_errors.end() ? 0 : it->second;
}

int flush_to_os(BlockDriverState *bs)
{
    return answer(bs, "bdrv_co_flush_to_os");
}

int flush_to_disk(BlockDriverState *bs)
{
    // The result is settled before parking: a change to slot_errors while the coroutine sleeps
    // does not alter what this call returns.
    int ret = answer(bs, "bdrv_co_flush_to_disk");
    // Tested once per call, not in a loop. Opening the gate resumes nobody by itself; a parked
    // coroutine has to be woken explicitly and then returns even if the gate is still closed.
    if (gate_closed) {
        // The handle must be stored before the yield, as it is the test's only means of waking
        // this coroutine.
        parked.push_back(yova_coroutine_self());
        yova_coroutine_yield();
    }
    return ret;
}

int whole_flush(BlockDriverState *bs)
{
    return answer(bs, "bdrv_co_flush");
}

// Makes the node look written to without issuing a request, so no write shows in the driver's log.
// With write_gen at 1 and flushed_gen at 0, the next flush has to go to the disk.
void bump_write_gen(BlockDriverState *bs)
{
    std::atomic_ref(bs->write_gen).fetch_add(1);
}

/*
 * A format node "top" over a protocol node "file" through a file edge
 * that holds write permission; both drivers have the test's flush slots.
 */
class Flush : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        // The slots are plain functions and keep their state in globals, which outlive a fixture.
        // Without this reset, errors or a closed gate left by one test would carry over into the
        // next.
        slot_errors.clear();
        gate_closed = false;
        parked.clear();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        proto_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        // Both drivers share the same functions; the log still tells them apart because answer()
        // looks up the test driver from the node, giving the "fmt." and "proto." prefixes.
        for (TestBlockDriver *t : {fmt_.get(), proto_.get()}) {
            t->drv.bdrv_co_flush_to_os = flush_to_os;
            t->drv.bdrv_co_flush_to_disk = flush_to_disk;
        }
        top_ = test_node_new(fmt_.get(), "top");
        file_ = test_node_new(proto_.get(), "file");
        // The write permission matters: a flush of top passes over children it may not write, and
        // then file would be missing from the expected calls.
        edges_.push_back(test_child_link(top_, file_, "file", BDRV_CHILD_IMAGE,
                                         BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE));
        // Drops whatever building the graph logged, so the tests can compare the complete log.
        test_block_calls_clear();
    }

    // Edges go before the nodes they connect. The test drivers are members and are released only
    // when the fixture is destroyed, after the nodes that use them are gone.
    void TearDown() override
    {
        for (BdrvChild *c : edges_) {
            test_child_unlink(c);
        }
        for (BlockDriverState *bs : extra_nodes_) {
            bdrv_unref(bs);
        }
        bdrv_unref(top_);
        bdrv_unref(file_);
        BlockGraphTest::TearDown();
    }

    // The permission decides whether a flush of top covers the child. Edge and node are recorded
    // for TearDown, so a test must not release them itself.
    BlockDriverState *add_child(const char *name, uint64_t perm)
    {
        BlockDriverState *bs = test_node_new(proto_.get(), name);
        extra_nodes_.push_back(bs);
        edges_.push_back(test_child_link(top_, bs, name, BDRV_CHILD_DATA, perm));
        return bs;
    }

    TestBlockDriverPtr fmt_, proto_;
    BlockDriverState *top_ = nullptr, *file_ = nullptr;
    std::vector<BdrvChild *> edges_;
    std::vector<BlockDriverState *> extra_nodes_;
};

// The disk is reached only while write_gen is ahead of flushed_gen. A fresh node has 0 and 0, the
// bump makes it 1 against 0, and the flush brings both to 1, so the third flush stops at the OS
// again.
TEST_F(Flush, a_fresh_node_and_a_second_flush_without_writes_only_flush_to_the_os)
{
    EXPECT_EQ(bdrv_flush(top_), 0);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("fmt.bdrv_co_flush_to_os(top)", "proto.bdrv_co_flush_to_os(file)"));

    bump_write_gen(top_);
    // Generations belong to each node. Had only top been bumped, file would still be at 0 and 0
    // and its disk flush would not appear.
    bump_write_gen(file_);
    test_block_calls_clear();
    EXPECT_EQ(bdrv_flush(top_), 0);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("fmt.bdrv_co_flush_to_os(top)", "fmt.bdrv_co_flush_to_disk(top)",
                            "proto.bdrv_co_flush_to_os(file)",
                            "proto.bdrv_co_flush_to_disk(file)"));

    test_block_calls_clear();
    EXPECT_EQ(bdrv_flush(top_), 0);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("fmt.bdrv_co_flush_to_os(top)", "proto.bdrv_co_flush_to_os(file)"));
    EXPECT_EQ(top_->flushed_gen, 1u);
    EXPECT_EQ(std::atomic_ref(top_->in_flight).load(), 0u);
}

TEST_F(Flush, only_children_the_node_may_write_are_flushed_after_the_node)
{
    BlockDriverState *w = add_child("w", BLK_PERM_WRITE);
    BlockDriverState *wu = add_child("wu", BLK_PERM_WRITE_UNCHANGED);
    BlockDriverState *r = add_child("r", BLK_PERM_READ_CONSISTENT);
    // r is bumped too, so that its absence from the log is due to its read-only permission and not
    // to an unchanged generation.
    for (BlockDriverState *bs : {top_, file_, w, wu, r}) {
        bump_write_gen(bs);
    }
    test_block_calls_clear();

    EXPECT_EQ(bdrv_flush(top_), 0);
    /* Children are walked newest first. */
    EXPECT_THAT(test_block_calls(),
                ElementsAre("fmt.bdrv_co_flush_to_os(top)", "fmt.bdrv_co_flush_to_disk(top)",
                            "proto.bdrv_co_flush_to_os(wu)", "proto.bdrv_co_flush_to_disk(wu)",
                            "proto.bdrv_co_flush_to_os(w)", "proto.bdrv_co_flush_to_disk(w)",
                            "proto.bdrv_co_flush_to_os(file)",
                            "proto.bdrv_co_flush_to_disk(file)"));
}

// Each condition must make the flush succeed without doing anything: no flush slot is called, and
// flushed_gen stays at 0, so the pending write is not taken for a flushed one.
TEST_F(Flush, read_only_medium_less_and_scsi_generic_nodes_are_not_flushed)
{
    test_block_driver_fill(fmt_.get(), "bdrv_co_is_inserted");
    const struct {
        const char *what;
        void (*set)(BlockDriverState *bs, TestBlockDriver *t);
        void (*reset)(BlockDriverState *bs, TestBlockDriver *t);
    } cases[] = {
        {"read-only",
         [](BlockDriverState *bs, TestBlockDriver *) { bs->open_flags &= ~BDRV_O_RDWR; },
         [](BlockDriverState *bs, TestBlockDriver *) { bs->open_flags |= BDRV_O_RDWR; }},
        {"no medium",
         [](BlockDriverState *, TestBlockDriver *t) {
             test_block_driver_fail(t, "bdrv_co_is_inserted", ENOMEDIUM);
         },
         [](BlockDriverState *, TestBlockDriver *t) {
             test_block_driver_fail(t, "bdrv_co_is_inserted", 0);
         }},
        {"sg", [](BlockDriverState *bs, TestBlockDriver *) { bs->sg = true; },
         [](BlockDriverState *bs, TestBlockDriver *) { bs->sg = false; }},
    };
    // One bump serves all cases: as none of them flushes, the node stays at write_gen 1 against
    // flushed_gen 0, and a disk flush is due each time.
    bump_write_gen(top_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.set(top_, fmt_.get());
        test_block_calls_clear();
        EXPECT_EQ(bdrv_flush(top_), 0);
        // Looks for "flush" instead of expecting an empty log, because the medium check is a
        // filled slot as well and may be logged.
        for (const std::string &call : test_block_calls()) {
            EXPECT_EQ(call.find("flush"), std::string::npos) << call;
        }
        EXPECT_EQ(top_->flushed_gen, 0u);
        EXPECT_EQ(std::atomic_ref(top_->in_flight).load(), 0u);
        // Undone before the next row, since a condition left in place would suppress the flush by
        // itself and hide a failure of the following case.
        c.reset(top_, fmt_.get());
    }
}

// This slot takes over the whole job: neither the OS and disk slots of top nor its child are
// visited, although file has a write pending.
TEST_F(Flush, the_whole_flush_slot_is_called_alone)
{
    fmt_->drv.bdrv_co_flush = whole_flush;
    bump_write_gen(top_);
    bump_write_gen(file_);

    EXPECT_EQ(bdrv_flush(top_), 0);
    EXPECT_THAT(test_block_calls(), ElementsAre("fmt.bdrv_co_flush(top)"));
    EXPECT_EQ(top_->flushed_gen, 1u);

    slot_errors["top.bdrv_co_flush"] = -EIO;
    bump_write_gen(top_);
    EXPECT_EQ(bdrv_flush(top_), -EIO);
    // The failed flush was for generation 2, so the recorded value stays at the 1 of the earlier
    // success.
    EXPECT_EQ(top_->flushed_gen, 1u);
}

TEST_F(Flush, the_callback_style_flush_is_waited_for_and_a_null_submission_is_eio)
{
    // The coroutine slot has to go first, because the callback-style slot is used only when there
    // is no bdrv_co_flush_to_disk.
    fmt_->drv.bdrv_co_flush_to_disk = nullptr;
    test_block_driver_fill(fmt_.get(), "bdrv_aio_flush");
    bump_write_gen(top_);

    EXPECT_EQ(bdrv_flush(top_), 0);
    EXPECT_THAT(test_block_driver_calls(fmt_.get()),
                ElementsAre("bdrv_co_flush_to_os(top)", "bdrv_aio_flush(top)"));
    EXPECT_EQ(top_->flushed_gen, 1u);

    bump_write_gen(top_);
    test_block_driver_fail(fmt_.get(), "bdrv_aio_flush", EIO);
    EXPECT_EQ(bdrv_flush(top_), -EIO);
    EXPECT_EQ(top_->flushed_gen, 1u);

    /* Without any slot to flush to disk there is nothing to do. */
    test_block_driver_empty(fmt_.get(), "bdrv_aio_flush");
    EXPECT_EQ(bdrv_flush(top_), 0);
    // Generation 2 is still pending from the failed flush above. Having no disk slot counts as
    // success, so it is recorded as flushed.
    EXPECT_EQ(top_->flushed_gen, 2u);
}

// The flag is set on top only. It drops top's own disk step, while file, which lacks the flag, is
// flushed to the disk as usual.
TEST_F(Flush, no_flush_mode_skips_the_disk_but_not_the_children)
{
    top_->open_flags |= BDRV_O_CACHE_NO_FLUSH;
    bump_write_gen(top_);
    bump_write_gen(file_);

    EXPECT_EQ(bdrv_flush(top_), 0);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("fmt.bdrv_co_flush_to_os(top)", "proto.bdrv_co_flush_to_os(file)",
                            "proto.bdrv_co_flush_to_disk(file)"));
}

TEST_F(Flush, failures_stop_at_the_node_and_leave_the_generation_to_flush_again)
{
    bump_write_gen(top_);
    bump_write_gen(file_);

    // A failure in the first step ends the flush at once: neither top's disk slot nor file is
    // called, though both have writes pending.
    slot_errors["top.bdrv_co_flush_to_os"] = -EIO;
    EXPECT_EQ(bdrv_flush(top_), -EIO);
    EXPECT_THAT(test_block_calls(), ElementsAre("fmt.bdrv_co_flush_to_os(top)"));

    slot_errors.clear();
    slot_errors["top.bdrv_co_flush_to_disk"] = -ENOSPC;
    test_block_calls_clear();
    EXPECT_EQ(bdrv_flush(top_), -ENOSPC);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("fmt.bdrv_co_flush_to_os(top)", "fmt.bdrv_co_flush_to_disk(top)"));
    EXPECT_EQ(top_->flushed_gen, 0u);

    /* A child's failure is the node's result, and the node is flushed again next time. */
    slot_errors.clear();
    slot_errors["file.bdrv_co_flush_to_disk"] = -EIO;
    test_block_calls_clear();
    EXPECT_EQ(bdrv_flush(top_), -EIO);
    // Top's own disk flush succeeded here, yet its generation must not advance: the data it passed
    // down to file are not stable.
    EXPECT_EQ(top_->flushed_gen, 0u);
    EXPECT_EQ(file_->flushed_gen, 0u);

    slot_errors.clear();
    test_block_calls_clear();
    EXPECT_EQ(bdrv_flush(top_), 0);
    // With flushed_gen still 0 against write_gen 1, top repeats its disk flush as well, not just
    // the child's step that failed.
    EXPECT_THAT(test_block_calls(),
                ElementsAre("fmt.bdrv_co_flush_to_os(top)", "fmt.bdrv_co_flush_to_disk(top)",
                            "proto.bdrv_co_flush_to_os(file)",
                            "proto.bdrv_co_flush_to_disk(file)"));
    EXPECT_EQ(top_->flushed_gen, 1u);
}

// Shared between the test and one coroutine. ret starts at -1 so that a 0 can only come from the
// flush, and done is set last, after the lock is released.
struct FlushRun {
    BlockDriverState *bs;
    int ret;
    bool done;
};

void flush_entry(void *opaque)
{
    FlushRun *run = static_cast<FlushRun *>(opaque);
    // bdrv_co_flush is called with the graph read lock held, and the coroutine keeps the lock
    // while it is parked in the slot or waiting for its turn.
    bdrv_graph_co_rdlock();
    run->ret = bdrv_co_flush(run->bs);
    bdrv_graph_co_rdunlock();
    run->done = true;
}

// Three flushes are started for generations 1, 2 and 3. The first parks in the disk slot, the
// others wait inside bdrv_co_flush before reaching any slot, and each wake-up lets exactly one
// finish and the next one park.
TEST_F(Flush, flushes_of_one_node_run_one_at_a_time_in_generation_order)
{
    gate_closed = true;
    FlushRun runs[3] = {{file_, -1, false}, {file_, -1, false}, {file_, -1, false}};
    for (FlushRun &run : runs) {
        // Bumped before each start, so every flush picks up a generation of its own instead of all
        // three sharing one.
        bump_write_gen(file_);
        yova_aio_coroutine_enter(yova_get_aio_context(),
                                 yova_coroutine_create(flush_entry, &run));
    }
    EXPECT_EQ(parked.size(), 1u);
    // The flushes still waiting for their turn are counted as in flight too, so a drain would wait
    // for them as well.
    EXPECT_EQ(std::atomic_ref(file_->in_flight).load(), 3u);

    for (unsigned int gen = 1; gen <= 3; gen++) {
        ASSERT_EQ(parked.size(), 1u);
        Coroutine *co = parked.back();
        // Cleared before the wake-up, because the next flush pushes itself during the polling
        // below and the check at the top of the loop expects it alone.
        parked.clear();
        // The third flush is already parked and still needs the wake-up below; the open gate only
        // matters for flushes that come later.
        if (gen == 3) {
            gate_closed = false;
        }
        aio_co_wake(co);
        // Polls without blocking until nothing makes progress, which gives the next waiting flush
        // the chance to run up to the gate.
        while (aio_poll(yova_get_aio_context(), false)) {
        }
        // write_gen is 3 from the start, yet flushed_gen steps through 1, 2 and 3: a flush records
        // the generation it set out with, not the latest one.
        EXPECT_EQ(file_->flushed_gen, gen);
        EXPECT_TRUE(runs[gen - 1].done);
    }
    for (const FlushRun &run : runs) {
        EXPECT_TRUE(run.done);
        EXPECT_EQ(run.ret, 0);
    }
    // Three flushes with two calls each, to the OS and to the disk: none was merged with another
    // or skipped.
    EXPECT_EQ(test_block_driver_calls(proto_.get()).size(), 6u);
    EXPECT_FALSE(file_->active_flush_req);
    EXPECT_EQ(std::atomic_ref(file_->in_flight).load(), 0u);
}

// The two errors differ so that the result shows which one was kept: a is visited first, hence
// -EIO, and b is still flushed to the disk after it.
TEST_F(Flush, flush_all_goes_on_after_a_failure_and_returns_the_first_error)
{
    BlockDriverState *a = test_node_new(proto_.get(), "a");
    BlockDriverState *b = test_node_new(proto_.get(), "b");
    extra_nodes_.push_back(a);
    extra_nodes_.push_back(b);
    // A backend makes its node top-level, which is what bdrv_flush_all walks. It asks for no
    // permission, as flushing needs none.
    BlockBackend *blk_a = blk_new_with_bs(a, 0, BLK_PERM_MASK_ALL, &error_abort);
    BlockBackend *blk_b = blk_new_with_bs(b, 0, BLK_PERM_MASK_ALL, &error_abort);
    for (BlockDriverState *bs : {a, b}) {
        bump_write_gen(bs);
    }
    slot_errors["a.bdrv_co_flush_to_disk"] = -EIO;
    slot_errors["b.bdrv_co_flush_to_disk"] = -ENOSPC;
    test_block_calls_clear();

    EXPECT_EQ(bdrv_flush_all(), -EIO);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("proto.bdrv_co_flush_to_os(a)", "proto.bdrv_co_flush_to_disk(a)",
                            "proto.bdrv_co_flush_to_os(b)", "proto.bdrv_co_flush_to_disk(b)"));

    slot_errors.clear();
    EXPECT_EQ(bdrv_flush_all(), 0);
    blk_unref(blk_a);
    blk_unref(blk_b);
}

// top and file exist here, but without a backend they are not visited, so the log stays empty.
TEST_F(Flush, flush_all_without_top_level_nodes_is_0)
{
    EXPECT_EQ(bdrv_flush_all(), 0);
    EXPECT_THAT(test_block_calls(), IsEmpty());
}

/* What a discard, a zero write or a truncate changed is made stable by the next flush. */
TEST_F(Flush, every_request_that_changes_data_reaches_the_disk_at_the_next_flush)
{
    for (const char *slot : {"bdrv_co_pdiscard", "bdrv_co_pwrite_zeroes", "bdrv_co_truncate"}) {
        ASSERT_TRUE(test_block_driver_fill(proto_.get(), slot)) << slot;
    }
    BlockDriverState *solo = test_node_new_sized(proto_.get(), "solo", 1 << 20);
    extra_nodes_.push_back(solo);
    solo->open_flags |= BDRV_O_DISCARD_UNMAP;
    // The write permission serves the discard and zero rows, the resize permission the truncate
    // row.
    BlockBackend *blk = blk_new_with_bs(solo, BLK_PERM_WRITE | BLK_PERM_RESIZE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    const struct {
        const char *slot;
        // The requests capture blk, so unlike the capture-free lambdas of the medium test they
        // cannot be plain function pointers.
        std::function<int()> request;
    } cases[] = {
        {"bdrv_co_pdiscard", [blk] { return blk_pdiscard(blk, 0, 4096, BdrvRequestFlags(0)); }},
        {"bdrv_co_pwrite_zeroes",
         [blk] { return blk_pwrite_zeroes(blk, 4096, 4096, BdrvRequestFlags(0)); }},
        {"bdrv_co_pwrite_zeroes",
         [blk] { return blk_pwrite_zeroes(blk, 8192, 4096, BDRV_REQ_ALLOW_UNMAP); }},
        {"bdrv_co_truncate",
         [blk] {
             // Grows the node from 1 MiB to 2 MiB.
             return blk_truncate(blk, 2 << 20, false, PREALLOC_MODE_OFF, BdrvRequestFlags(0),
                                 &error_abort);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slot);
        // Brings flushed_gen level with write_gen first. A disk flush after the request can then
        // only be due to that request having raised the generation.
        ASSERT_EQ(bdrv_flush(solo), 0);
        test_block_calls_clear();
        ASSERT_EQ(c.request(), 0);
        // Makes sure the request really arrived in the driver, once; otherwise the flush that
        // follows would prove nothing about it.
        EXPECT_EQ(test_block_driver_calls_starting(proto_.get(), c.slot).size(), 1u);

        test_block_calls_clear();
        EXPECT_EQ(bdrv_flush(solo), 0);
        EXPECT_THAT(test_block_calls(), ElementsAre("proto.bdrv_co_flush_to_os(solo)",
                                                    "proto.bdrv_co_flush_to_disk(solo)"));
    }
    blk_unref(blk);
}

} // namespace

/* ---- Forced unit access ---- */

/* What the driver's own durable write does: write, then flush the node itself. */
int self_flushing_pwritev_part(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               YOVAIOVector *, size_t, BdrvRequestFlags flags)
{
    // Leaves out the vector arguments, so its entries are shorter than those of the stock slot:
    // "n, 0, 512, 0x10" instead of "n, 0, 512, 0, 1, 0x0".
    test_log_call(test_block_driver_of(bs->drv), "bdrv_co_pwritev_part",
                  "%s, %" PRId64 ", %" PRId64 ", 0x%x", label(bs), offset, bytes,
                  (unsigned)flags);
    // The flush runs nested, while the write that calls it has not yet returned, and its result
    // becomes the result of the write.
    return (flags & BDRV_REQ_FORCE_UNIT_ACCESS) ? bdrv_co_flush(bs) : 0;
}

/*
 * Node "n" of the fixture's protocol with its write and flush slots,
 * written through the edge "root" of a test parent.
 */
class FlushFua : public ParentedNodeTest {
protected:
    void SetUp() override
    {
        ParentedNodeTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        // Only the disk slot is filled, so a flush that gets that far adds a single line to the
        // log.
        test_block_driver_fill(t_.get(), "bdrv_co_flush_to_disk");
        link_node(BDRV_O_RDWR, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    }

    static void write_entry(void *opaque)
    {
        FlushFua *self = static_cast<FlushFua *>(opaque);
        // Lives in the coroutine's own frame, so the data stay valid while the write is parked in
        // the driver.
        std::vector<uint8_t> buf(512, 1);
        GRAPH_RDLOCK_GUARD();
        self->write_ret_ =
            self->write_zeroes_
                ? bdrv_co_pwrite_zeroes(self->root_, 0, 512, self->write_flags_)
                : bdrv_co_pwrite(self->root_, 0, 512, buf.data(), self->write_flags_);
        // Set after the result is stored, because the polling loops read write_ret_ as soon as
        // they see this.
        self->write_done_ = true;
    }

    /* A 512-byte write at 0, of data or of zeroes. */
    int write(BdrvRequestFlags flags, bool zeroes = false)
    {
        write_zeroes_ = zeroes;
        start_write(flags);
        while (!write_done_) {
            aio_poll(yova_get_aio_context(), true);
        }
        return write_ret_;
    }

    // Returns once the coroutine first yields or ends, so a caller can act while the write is
    // parked. It leaves write_zeroes_ as it was, which means data unless write() chose zeroes
    // before.
    void start_write(BdrvRequestFlags flags)
    {
        write_flags_ = flags;
        write_done_ = false;
        yova_aio_coroutine_enter(yova_get_aio_context(),
                                 yova_coroutine_create(write_entry, this));
    }

    // Counts since the node was set up. The tests do not clear the log, so their expected numbers
    // add up: 1, 2, 3.
    int disk_flushes()
    {
        int n = 0;
        for (const std::string &call : test_block_driver_calls(t_.get())) {
            n += call == "bdrv_co_flush_to_disk(n)";
        }
        return n;
    }

    BdrvRequestFlags write_flags_ = {};
    bool write_zeroes_ = false;
    // Neither success nor a negative errno, so a result that was not stored cannot pass for
    // either.
    int write_ret_ = 1;
    bool write_done_ = false;
};

/*
 * A durable request on a driver that lacks the flag for it, and the
 * driver call that carries its data: the block layer's own flush after it
 * must reach the disk once.
 */
struct EmulatedDurableRequest {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    bool zeroes;
    bool zero_slot; /* the driver has a zero-write slot (without the flag) */
    // Ends in flags 0x0: the durable flag is taken off before the driver sees the request, as the
    // driver does not support it.
    const char *driver_call;
};

// Without a zero slot the zero write falls back to writing a buffer of zeroes, so the last row
// expects the same driver call as the first.
const EmulatedDurableRequest emulated_durable_requests[] = {
    {"write", false, false, "bdrv_co_pwritev_part(n, 0, 512, 0, 1, 0x0)"},
    {"zero_write_through_the_zero_slot", true, true, "bdrv_co_pwrite_zeroes(n, 0, 512, 0x0)"},
    {"zero_write_as_data", true, false, "bdrv_co_pwritev_part(n, 0, 512, 0, 1, 0x0)"},
};

// Found by googletest through the argument's namespace; without it a failing row would be printed
// as raw bytes.
void PrintTo(const EmulatedDurableRequest &r, std::ostream *os)
{
    *os << r.name;
}

class FlushFuaEmulated : public FlushFua,
                         public testing::WithParamInterface<EmulatedDurableRequest> {
protected:
    void SetUp() override
    {
        FlushFua::SetUp();
        if (GetParam().zero_slot) {
            test_block_driver_fill(t_.get(), "bdrv_co_pwrite_zeroes");
            // Allows unmapping but not the durable flag, so the block layer has to follow the zero
            // write with a flush of its own.
            bs_->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
        }
    }

    /* The row's request, then what followed it in the driver. */
    std::vector<std::string> durable_request()
    {
        // The log's length serves as a mark, and only what lies behind it is returned. In the
        // second use the log already holds two durable-request calls, a plain write and a flush,
        // so the slice starts at index 4.
        size_t before = test_block_driver_calls(t_.get()).size();
        EXPECT_EQ(write(BDRV_REQ_FORCE_UNIT_ACCESS, GetParam().zeroes), 0);
        std::vector<std::string> calls = test_block_driver_calls(t_.get());
        return std::vector<std::string>(calls.begin() + before, calls.end());
    }
};

TEST_P(FlushFuaEmulated, a_durable_request_flushes_to_disk_once_fresh_and_after_a_flush)
{
    const char *call = GetParam().driver_call;

    EXPECT_THAT(durable_request(), ElementsAre(call, "bdrv_co_flush_to_disk(n)"));
    EXPECT_EQ(disk_flushes(), 1);

    // The plain write gives the explicit flush something to do, taking the count from 1 to 2. The
    // durable request after it then starts from a node whose generations are level, where a flush
    // could wrongly be skipped.
    ASSERT_EQ(write({}), 0);
    ASSERT_EQ(bdrv_flush(bs_), 0);
    EXPECT_EQ(disk_flushes(), 2);
    EXPECT_THAT(durable_request(), ElementsAre(call, "bdrv_co_flush_to_disk(n)"));
    EXPECT_EQ(disk_flushes(), 3);
    // The count of durable writes must return to zero once they end.
    EXPECT_EQ(std::atomic_ref(bs_->fua_writes).load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Requests, FlushFuaEmulated,
                         testing::ValuesIn(emulated_durable_requests),
                         [](const testing::TestParamInfo<EmulatedDurableRequest> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(FlushFua, a_driver_that_flushes_inside_its_durable_write_reaches_the_disk_once)
{
    t_->drv.bdrv_co_pwritev_part = self_flushing_pwritev_part;
    // Since the driver claims the flag, it receives 0x10 and the block layer adds no flush. The
    // one disk flush seen comes from inside the write.
    bs_->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;

    ASSERT_EQ(write(BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    EXPECT_EQ(disk_flushes(), 1);

    ASSERT_EQ(write({}), 0);
    ASSERT_EQ(bdrv_flush(bs_), 0);
    EXPECT_EQ(disk_flushes(), 2);
    ASSERT_EQ(write(BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    EXPECT_EQ(disk_flushes(), 3);
    EXPECT_THAT(test_block_driver_calls(t_.get()),
                ElementsAre("bdrv_co_pwritev_part(n, 0, 512, 0x10)", "bdrv_co_flush_to_disk(n)",
                            "bdrv_co_pwritev_part(n, 0, 512, 0x0)", "bdrv_co_flush_to_disk(n)",
                            "bdrv_co_pwritev_part(n, 0, 512, 0x10)",
                            "bdrv_co_flush_to_disk(n)"));
}

TEST_F(FlushFua, a_flush_beside_a_durable_write_does_not_mark_its_data_flushed)
{
    /* The write's data are in the driver when an unrelated flush runs. */
    test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
    // write() would poll until the request is done and hang at the closed gate, so the write is
    // only started here.
    start_write(BDRV_REQ_FORCE_UNIT_ACCESS);
    ASSERT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part"), 1u);

    ASSERT_EQ(bdrv_flush(bs_), 0);
    // The unrelated flush does reach the disk, but it must not count for the parked write, whose
    // completion is still to come.
    EXPECT_EQ(disk_flushes(), 1);

    test_block_driver_open_gate(t_.get(), "bdrv_co_pwritev_part");
    while (!write_done_) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(write_ret_, 0);
    /* The write's own flush still reaches the disk after its data. */
    EXPECT_EQ(disk_flushes(), 2);
}

} // namespace flush_test
