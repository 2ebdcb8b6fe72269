/*
 * Flushing nodes by write generation: what reaches the driver's flush
 * slots on a fresh node, after writes and after a flush; the node before
 * its children and only children it may write; nodes that are not
 * flushed at all; the whole-flush and callback-style slots; failures that
 * leave the generation unflushed; flushes of one node one at a time in
 * generation order; and bdrv_flush_all over the top-level nodes.
 *
 * The flush-to-OS and flush-to-disk slots are the test's own: they log
 * through the test driver and can park on a gate.
 */
#include "block/flush.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "block/block-backend.h"
#include "block/co-wrappers.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio.h"

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// Builds a small graph of nodes whose drivers log their calls, raises write generations by hand in
// place of real writes, and checks which flush slots are then called and in what order. The test's
// own slots go through answer(), which logs the call under the node's label and returns the error
// stored for that node and slot, so a test injects a failure by filling slot_errors. That map, the
// gate and the parked list are globals shared by the slots, and SetUp() resets them for each test.
// A node without a name is logged as "-".
const char *label(BlockDriverState *bs)
{
    return bs->node_name[0] ? bs->node_name : "-";
}

/* Errors the test's slots answer, by "node.slot". */
std::map<std::string, int> slot_errors;
/* Flush-to-disk calls park here while the gate is closed. */
bool gate_closed;
// Coroutines suspended in flush_to_disk(). Waking one does not remove it from here; the test has
// to do that.
std::vector<Coroutine *> parked;

// Logs before looking up the error, so failing calls show in the log too. An entry
// "top.bdrv_co_flush" with -EIO fails that slot on "top" alone, on each call until the entry is
// removed; without an entry the answer is 0.
int answer(BlockDriverState *bs, const char *slot)
{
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
    int ret = answer(bs, "bdrv_co_flush_to_disk");
    // The gate is looked at once, on entry: opening it later does not resume a parked call, which
    // goes on only when the test wakes it. Its result was already fixed above, so later changes to
    // slot_errors do not alter it.
    if (gate_closed) {
        parked.push_back(yova_coroutine_self());
        yova_coroutine_yield();
    }
    return ret;
}

// SetUp() does not install this slot, because a driver that has it gets no calls to the other two.
int whole_flush(BlockDriverState *bs)
{
    return answer(bs, "bdrv_co_flush");
}

// Makes the node look written to. A first bump takes write_gen to 1, and a successful flush then
// brings flushed_gen to 1 as well; while the two differ, the node still has something to flush to
// disk.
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
        slot_errors.clear();
        gate_closed = false;
        parked.clear();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        proto_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        // Both drivers share the same functions; answer() finds the driver to log under from
        // bs->drv.
        for (TestBlockDriver *t : {fmt_.get(), proto_.get()}) {
            t->drv.bdrv_co_flush_to_os = flush_to_os;
            t->drv.bdrv_co_flush_to_disk = flush_to_disk;
        }
        top_ = test_node_new(fmt_.get(), "top");
        file_ = test_node_new(proto_.get(), "file");
        // The write permission is what makes a flush of top_ go on to file_.
        edges_.push_back(test_child_link(top_, file_, "file", BDRV_CHILD_IMAGE,
                                         BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE));
        test_block_calls_clear();
    }

    void TearDown() override
    {
        // Each edge points at top_ and at a child, so the edges go before the nodes at either end.
        // The drivers are freed later still, with the fixture object.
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

    // The fixture owns both the node and the edge. The node shares its driver with file_, so its
    // calls are also logged under "proto" and are told apart by the label in brackets.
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

TEST_F(Flush, a_fresh_node_and_a_second_flush_without_writes_only_flush_to_the_os)
{
    // Nothing has been written yet, so there is no generation to bring to disk, but the flush to
    // the OS runs regardless.
    EXPECT_EQ(bdrv_flush(top_), 0);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("fmt.bdrv_co_flush_to_os(top)", "proto.bdrv_co_flush_to_os(file)"));

    bump_write_gen(top_);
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
    // Three flushes and one write leave this at 1: it follows the write generation, not the number
    // of flushes.
    EXPECT_EQ(top_->flushed_gen, 1u);
    EXPECT_EQ(std::atomic_ref(top_->in_flight).load(), 0u);
}

TEST_F(Flush, only_children_the_node_may_write_are_flushed_after_the_node)
{
    BlockDriverState *w = add_child("w", BLK_PERM_WRITE);
    BlockDriverState *wu = add_child("wu", BLK_PERM_WRITE_UNCHANGED);
    BlockDriverState *r = add_child("r", BLK_PERM_READ_CONSISTENT);
    // All five nodes have something to flush, so "r" is missing from the log because of its
    // permission alone. Either of the two write permissions is enough.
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

TEST_F(Flush, read_only_medium_less_and_scsi_generic_nodes_are_not_flushed)
{
    test_block_driver_fill(fmt_.get(), "bdrv_co_is_inserted");
    // Each case undoes its own change, so the next one starts from a node that could be flushed.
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
    // One bump serves all the cases: none of them flushes, so the generation stays pending
    // throughout.
    bump_write_gen(top_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.set(top_, fmt_.get());
        test_block_calls_clear();
        EXPECT_EQ(bdrv_flush(top_), 0);
        // Searches for "flush" instead of expecting an empty log, since the check for a medium may
        // be logged as well. A flush of file_ would match too, so this also shows that the
        // children are left alone.
        for (const std::string &call : test_block_calls()) {
            EXPECT_EQ(call.find("flush"), std::string::npos) << call;
        }
        EXPECT_EQ(top_->flushed_gen, 0u);
        EXPECT_EQ(std::atomic_ref(top_->in_flight).load(), 0u);
        c.reset(top_, fmt_.get());
    }
}

TEST_F(Flush, the_whole_flush_slot_is_called_alone)
{
    fmt_->drv.bdrv_co_flush = whole_flush;
    bump_write_gen(top_);
    bump_write_gen(file_);

    EXPECT_EQ(bdrv_flush(top_), 0);
    // Both nodes have a pending generation, yet neither the finer slots nor file_ are reached.
    EXPECT_THAT(test_block_calls(), ElementsAre("fmt.bdrv_co_flush(top)"));
    EXPECT_EQ(top_->flushed_gen, 1u);

    slot_errors["top.bdrv_co_flush"] = -EIO;
    bump_write_gen(top_);
    EXPECT_EQ(bdrv_flush(top_), -EIO);
    // write_gen is 2 by now; the failure leaves this at 1, so the second write still counts as
    // unflushed.
    EXPECT_EQ(top_->flushed_gen, 1u);
}

TEST_F(Flush, the_callback_style_flush_is_waited_for_and_a_null_submission_is_eio)
{
    // The callback-style slot is used once the coroutine slot is gone.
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
    // The failed flush left generation 2 pending. With no disk slot to call, this flush succeeds
    // and marks it as flushed.
    EXPECT_EQ(top_->flushed_gen, 2u);
}

TEST_F(Flush, no_flush_mode_skips_the_disk_but_not_the_children)
{
    // The flag is set on top_ alone, so file_ still goes to disk.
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

    slot_errors["top.bdrv_co_flush_to_os"] = -EIO;
    EXPECT_EQ(bdrv_flush(top_), -EIO);
    // A failed flush to the OS ends the whole flush: neither the node's disk slot nor the child is
    // called.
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
    // Both slots of top_ succeeded, but its generation counts as flushed only when the children
    // have succeeded too. The next flush therefore repeats all four calls, not just the one that
    // failed.
    EXPECT_EQ(top_->flushed_gen, 0u);
    EXPECT_EQ(file_->flushed_gen, 0u);

    slot_errors.clear();
    test_block_calls_clear();
    EXPECT_EQ(bdrv_flush(top_), 0);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("fmt.bdrv_co_flush_to_os(top)", "fmt.bdrv_co_flush_to_disk(top)",
                            "proto.bdrv_co_flush_to_os(file)",
                            "proto.bdrv_co_flush_to_disk(file)"));
    EXPECT_EQ(top_->flushed_gen, 1u);
}

struct FlushRun {
    BlockDriverState *bs;
    int ret;
    bool done;
};

// The read lock is held across the whole flush, including the time it is parked. done is set last,
// so a finished run has a valid ret.
void flush_entry(void *opaque)
{
    FlushRun *run = static_cast<FlushRun *>(opaque);
    bdrv_graph_co_rdlock();
    run->ret = bdrv_co_flush(run->bs);
    bdrv_graph_co_rdunlock();
    run->done = true;
}

TEST_F(Flush, flushes_of_one_node_run_one_at_a_time_in_generation_order)
{
    gate_closed = true;
    FlushRun runs[3] = {{file_, -1, false}, {file_, -1, false}, {file_, -1, false}};
    for (FlushRun &run : runs) {
        // A write before each flush gives the three flushes generations 1, 2 and 3. The first
        // parks in its disk flush and the others wait behind it, already counted in in_flight.
        bump_write_gen(file_);
        yova_aio_coroutine_enter(yova_get_aio_context(),
                                 yova_coroutine_create(flush_entry, &run));
    }
    EXPECT_EQ(parked.size(), 1u);
    EXPECT_EQ(std::atomic_ref(file_->in_flight).load(), 3u);

    for (unsigned int gen = 1; gen <= 3; gen++) {
        ASSERT_EQ(parked.size(), 1u);
        Coroutine *co = parked.back();
        // Emptied before the wake, because the flush that finishes lets the next one park, and the
        // next round expects to find exactly that one.
        parked.clear();
        if (gen == 3) {
            gate_closed = false;
        }
        aio_co_wake(co);
        // Polls without blocking until nothing is left to do, so the woken flush completes and its
        // successor reaches the gate. After round 2, for example, flushed_gen is 2 and the third
        // flush is parked.
        while (aio_poll(yova_get_aio_context(), false)) {
        }
        EXPECT_EQ(file_->flushed_gen, gen);
        EXPECT_TRUE(runs[gen - 1].done);
    }
    for (const FlushRun &run : runs) {
        EXPECT_TRUE(run.done);
        EXPECT_EQ(run.ret, 0);
    }
    // One flush to the OS and one to disk for each of the three: waiting flushes are not merged,
    // as each has a newer generation to write out.
    EXPECT_EQ(test_block_driver_calls(proto_.get()).size(), 6u);
    EXPECT_FALSE(file_->active_flush_req);
    EXPECT_EQ(std::atomic_ref(file_->in_flight).load(), 0u);
}

TEST_F(Flush, flush_all_goes_on_after_a_failure_and_returns_the_first_error)
{
    BlockDriverState *a = test_node_new(proto_.get(), "a");
    BlockDriverState *b = test_node_new(proto_.get(), "b");
    extra_nodes_.push_back(a);
    extra_nodes_.push_back(b);
    // The backends make these two top-level nodes. top_ has none, so neither it nor file_ appears
    // in the log below.
    BlockBackend *blk_a = blk_new_with_bs(a, 0, BLK_PERM_MASK_ALL, &error_abort);
    BlockBackend *blk_b = blk_new_with_bs(b, 0, BLK_PERM_MASK_ALL, &error_abort);
    for (BlockDriverState *bs : {a, b}) {
        bump_write_gen(bs);
    }
    slot_errors["a.bdrv_co_flush_to_disk"] = -EIO;
    slot_errors["b.bdrv_co_flush_to_disk"] = -ENOSPC;
    test_block_calls_clear();

    // "a" is visited first, so its -EIO is returned and not the later -ENOSPC, yet "b" still gets
    // both of its calls.
    EXPECT_EQ(bdrv_flush_all(), -EIO);
    EXPECT_THAT(test_block_calls(),
                ElementsAre("proto.bdrv_co_flush_to_os(a)", "proto.bdrv_co_flush_to_disk(a)",
                            "proto.bdrv_co_flush_to_os(b)", "proto.bdrv_co_flush_to_disk(b)"));

    slot_errors.clear();
    EXPECT_EQ(bdrv_flush_all(), 0);
    blk_unref(blk_a);
    blk_unref(blk_b);
}

TEST_F(Flush, flush_all_without_top_level_nodes_is_0)
{
    // top_ and file_ exist, but without a backend on them they are not visited.
    EXPECT_EQ(bdrv_flush_all(), 0);
    EXPECT_THAT(test_block_calls(), IsEmpty());
}

} // namespace
