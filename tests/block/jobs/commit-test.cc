/*
 * Offline commit: what it refuses and with which code, what it copies into
 * the backing node and in which order the images reach the disk, the graph
 * it leaves behind, and the data of a layer committed into a raw file.
 */
#include "block/jobs/commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/jobs/commit-messages.h"
#include "tests/support/capture.h"
#include "block/graph/permission.h"
#include "block/jobs/blockjob.h"
#include "tests/support/job-kit.h"
#include "tests/support/trace-capture.h"

namespace commit_test {

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

constexpr int64_t MiB = 1048576;

/* Whether a "commit_top" node exists anywhere. */
bool commit_top_left()
{
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
         bs = bdrv_next_all_states(bs)) {
        // A node can exist without a driver, as the "ejected" node of the refusal table does, so
        // drv is tested before its format name is read.
        if (bs->drv && !strcmp(bs->drv->format_name, COMMIT_TOP_FORMAT_NAME)) {
            return true;
        }
    }
    return false;
}

/* Index of the first log line equal to call, or -1. */
ptrdiff_t call_index(const std::vector<std::string> &calls, const std::string &call)
{
    // The match is on the whole line, driver variant and arguments included. A missing call gives
    // -1, which would pass a "comes before" check, so callers assert that the earlier index is at
    // least 0 before they compare positions.
    auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? -1 : it - calls.begin();
}

/*
 * A top node over a backing node, each of its own test-format variant
 * kept in memory ("ctop", "cbase"), so that the log tells what each got.
 */
class OfflineCommit : public JobKitTest {
public: /* the table's set-up functions build on the fixture */
    void SetUp() override
    {
        // The base fixture is set up first, since the variants and nodes made afterwards belong to
        // the environment it provides.
        JobKitTest::SetUp();
        make_variants();
    }

    void TearDown() override
    {
        // Nodes and backends go first, while the driver variants they use are still there: the
        // variants are members of the fixture, and gtest destroys those after TearDown has
        // returned.
        release();
        JobKitTest::TearDown();
    }

    // Fills the three variants from scratch. The refusal table calls it again after each case, so
    // it must be able to replace variants already in use by earlier nodes; release() has to run
    // before it. An ASSERT that fails in here leaves this helper alone, not the test that called
    // it.
    void make_variants()
    {
        top_t_ = test_block_driver_make(TEST_DRIVER_FORMAT, "ctop");
        base_t_ = test_block_driver_make(TEST_DRIVER_FORMAT, "cbase");
        flt_t_ = test_block_driver_make(TEST_DRIVER_FILTER, "cflt");
        ASSERT_TRUE(test_block_driver_fill(flt_t_.get(), "bdrv_child_perm"));
        for (TestBlockDriver *t : {top_t_.get(), base_t_.get()}) {
            // The tests look for the "_part" calls in the log and inject their read and write
            // faults there, because the variants are filled with that form of the I/O functions.
            test_block_driver_fill_io(t, TEST_IO_PART);
            // The three reopen slots let a base that was opened read-only be switched to writable
            // and back, which the read-only cases depend on. Changing one slot later, as the table
            // does with bdrv_reopen_prepare, then selects the exact step that fails.
            for (const char *slot : {"bdrv_co_block_status", "bdrv_child_perm", "bdrv_co_flush",
                                     "bdrv_co_truncate", "bdrv_reopen_prepare",
                                     "bdrv_reopen_commit", "bdrv_reopen_abort"}) {
                ASSERT_TRUE(test_block_driver_fill(t, slot)) << slot;
            }
        }
    }

    /* Gives back every backend and node the test made. */
    void release()
    {
        // Backends are dropped before the nodes they are attached to. Both lists are emptied
        // afterwards, so a second call, such as the one from TearDown after a test released
        // everything itself, finds nothing left to do.
        for (BlockBackend *blk : backends_) {
            blk_unref(blk);
        }
        backends_.clear();
        test_nodes_release(nodes_);
        nodes_.clear();
        // The refusal table reads base_ as the sign that a case built a chain, so a stale pointer
        // here would make the next case unblock nodes that are gone.
        top_ = base_ = nullptr;
    }

    /* top (top_size bytes) over base (base_size bytes, read-only unless base_flags say). */
    void make_chain(int64_t top_size, int64_t base_size, int base_flags = BDRV_O_RDWR)
    {
        YDict *options = ydict_new();
        ydict_put_int(options, "size", base_size);
        base_ = test_node_new(base_t_.get(), "base", base_flags, options);
        test_node_refresh(base_);
        top_ = test_node_new_sized(top_t_.get(), "top", top_size);
        test_child_link(top_, base_, "backing", BDRV_CHILD_COW);
        test_node_refresh(top_);
        // Parents are listed ahead of their children. The filter case keeps to this by inserting
        // its filter at the front, and commit_all adds "c" before "c-base".
        nodes_.push_back(top_);
        nodes_.push_back(base_);
    }

    /* Writes bytes of byte at offset of bs through a backend of its own. */
    void put(BlockDriverState *bs, int64_t offset, int64_t bytes, uint8_t byte)
    {
        // The backend lasts for this one write. It shares every permission and is dropped before
        // returning, so it leaves no claim on bs that the commit under test could run into.
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &error_abort);
        std::vector<uint8_t> buf(bytes, byte);
        ASSERT_GE(blk_pwrite(blk, offset, bytes, buf.data(), BdrvRequestFlags(0)), 0);
        blk_unref(blk);
    }

    // A null bs gives an empty backend, which lets a test set restrictive permissions first and
    // insert the node afterwards. The default takes no permission and shares all, so it stands in
    // nobody's way. The fixture keeps the reference and release() drops it. EXPECT is used because
    // ASSERT cannot appear in a function that returns a value.
    BlockBackend *backend(BlockDriverState *bs)
    {
        backends_.push_back(blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL));
        if (bs) {
            EXPECT_EQ(blk_insert_bs(backends_.back(), bs, &error_abort), 0);
        }
        return backends_.back();
    }

    TestBlockDriverPtr top_t_, base_t_, flt_t_;
    BlockDriverState *top_ = nullptr;
    BlockDriverState *base_ = nullptr;
    std::vector<BlockDriverState *> nodes_;
    std::vector<BlockBackend *> backends_;
};

} // namespace

// Each row builds a small graph, commits one node of it and checks three things: the return code,
// what was printed, and that the graph is as it was, with the same backing node and no commit
// filter left.
TEST_F(OfflineCommit, refusals_and_failures_return_their_codes)
{
    struct Case {
        const char *name;
        std::function<BlockDriverState *(OfflineCommit *)> setup; /* the node to commit */
        int expected;
        const char *printed; /* part of what standard error shows, or null */
    };
    // Static storage lets the lambdas name the blocker without capturing it. The loop sets a fresh
    // Error before each setup call and frees it after the unblocking.
    static Error *blocker;
    const Case cases[] = {
        {"no driver",
         [](OfflineCommit *f) {
             // A node made with a null driver stands for a drive without a medium, hence
             // -ENOMEDIUM instead of the -ENOTSUP given for a node that merely lacks a backing
             // node.
             f->nodes_.push_back(test_node_new(nullptr, "ejected"));
             return f->nodes_.back();
         },
         -ENOMEDIUM, nullptr},
        {"no backing node",
         [](OfflineCommit *f) {
             f->nodes_.push_back(test_node_new_sized(f->top_t_.get(), "alone", MiB));
             return f->nodes_.back();
         },
         -ENOTSUP, nullptr},
        {"filter node",
         [](OfflineCommit *f) {
             // The chain under the filter could be committed by itself, as the same sizes succeed
             // in a later row. Handing in the filter is what is refused: its child is a filtered
             // "file" link, not a backing link.
             f->make_chain(MiB, MiB);
             BlockDriverState *filter = test_node_new(f->flt_t_.get(), "filter");
             test_child_link(filter, f->top_, "file", BDRV_CHILD_FILTERED_PRIMARY);
             f->nodes_.insert(f->nodes_.begin(), filter);
             return filter;
         },
         -ENOTSUP, nullptr},
        {"commit source blocked",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB);
             bdrv_op_block(f->top_, BLOCK_OP_TYPE_COMMIT_SOURCE, blocker);
             return f->top_;
         },
         -EBUSY, nullptr},
        {"commit target blocked",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB);
             bdrv_op_block(f->base_, BLOCK_OP_TYPE_COMMIT_TARGET, blocker);
             return f->top_;
         },
         -EBUSY, nullptr},
        {"read-only backing node that cannot be made writable",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB, 0);
             // The injected errno is EPERM while the row expects -EACCES, so a base that cannot be
             // reopened gives a fixed code and the driver's own errno does not come through.
             test_block_driver_fail(f->base_t_.get(), "bdrv_reopen_prepare", EPERM);
             return f->top_;
         },
         -EACCES, nullptr},
        {"source backend not insertable",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB);
             /* A reader that shares nothing keeps every other user out. */
             BlockBackend *blk = f->backend(nullptr);
             // Permissions are set while the backend is still empty and take effect with the
             // insertion. After that the commit cannot attach its own backend to the top, and the
             // message it prints names that node.
             blk_set_perm(blk, BLK_PERM_READ_CONSISTENT, 0, &error_abort);
             EXPECT_EQ(blk_insert_bs(blk, f->top_, &error_abort), 0);
             return f->top_;
         },
         -EPERM, "top"},
        {"backing node cannot grow",
         [](OfflineCommit *f) {
             // The top is 2 MiB over a base of 1 MiB, so the base has to grow before anything can
             // be copied; with equal sizes the injected truncate fault would have nothing to act
             // on.
             f->make_chain(2 * MiB, MiB);
             test_block_driver_fail(f->base_t_.get(), "bdrv_co_truncate", ENOSPC);
             return f->top_;
         },
         -ENOSPC, "cbase: bdrv_co_truncate failed"},
        {"length unreadable",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB);
             // The flag is set before the refresh so that the node takes it over, and from then on
             // its length is asked of the driver. The getlength fault comes last, which leaves the
             // setup's own refresh unaffected.
             test_block_driver_fill(f->top_t_.get(), "bdrv_refresh_limits");
             f->top_t_->limits.variable_length = true;
             test_node_refresh(f->top_);
             test_block_driver_fail(f->top_t_.get(), "bdrv_co_getlength", EIO);
             return f->top_;
         },
         -EIO, nullptr},
        {"a driver that cannot empty itself",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB);
             // A driver without bdrv_make_empty is no error: the commit copies and returns 0. The
             // "emptying fails" row below differs in that the function is there and reports EIO,
             // which does reach the caller.
             test_block_driver_empty(f->top_t_.get(), "bdrv_make_empty");
             return f->top_;
         },
         0, nullptr},
        {"allocation query fails",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB);
             f->put(f->top_, 0, 65536, 0x33);
             test_block_driver_fail(f->top_t_.get(), "bdrv_co_block_status", EIO);
             return f->top_;
         },
         -EIO, nullptr},
        {"read fails",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB);
             // The write gives the top an allocated run. Without it there would be nothing to
             // copy, and neither the read fault here nor the write fault in the next row would be
             // met.
             f->put(f->top_, 0, 65536, 0x33);
             test_block_driver_fail(f->top_t_.get(), "bdrv_co_preadv_part", EIO);
             return f->top_;
         },
         -EIO, nullptr},
        {"write fails",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB);
             f->put(f->top_, 0, 65536, 0x33);
             test_block_driver_fail(f->base_t_.get(), "bdrv_co_pwritev_part", ENOSPC);
             return f->top_;
         },
         -ENOSPC, nullptr},
        {"emptying fails",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB);
             // Nothing was written to the top, yet the result is -EIO: emptying is attempted even
             // when no data had to be copied.
             test_block_driver_fail(f->top_t_.get(), "bdrv_make_empty", EIO);
             return f->top_;
         },
         -EIO, nullptr},
        {"the node's own flush fails",
         [](OfflineCommit *f) {
             f->make_chain(MiB, MiB);
             // The fault is on the top's variant, so the base's flush still works. What fails is
             // the flush of the emptied top at the end, and its errno is returned as the result.
             test_block_driver_fail(f->top_t_.get(), "bdrv_co_flush", EIO);
             return f->top_;
         },
         -EIO, nullptr},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        blocker = nullptr;
        // The blocker must exist before setup runs, because two of the rows hand it to
        // bdrv_op_block.
        error_setg(&blocker, "in use");
        BlockDriverState *bs = c.setup(this);
        // Taken after setup and compared after the commit. It is null for the rows without a
        // backing link, where the comparison then checks that none has appeared.
        BlockDriverState *backing_before = bdrv_cow_bs(bs);
        int ret;
        std::string printed;
        {
            CapturedOutput err(STDERR_FILENO);
            // The reader guard covers the commit and ends with this block, so that release()
            // further down can take the graph apart without it.
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            ret = bdrv_commit(bs);
            printed = err.take();
        }
        EXPECT_EQ(ret, c.expected);
        if (c.printed) {
            EXPECT_THAT(printed, HasSubstr(c.printed));
        } else {
            EXPECT_EQ(printed, "");
        }
        EXPECT_FALSE(commit_top_left());
        EXPECT_EQ(bdrv_cow_bs(bs), backing_before);
        // Both unblocks run for every row that built a chain, though a row blocks one operation at
        // most. They identify the block by the blocker's pointer and therefore come before
        // error_free.
        if (base_) {
            bdrv_op_unblock(top_, BLOCK_OP_TYPE_COMMIT_SOURCE, blocker);
            bdrv_op_unblock(base_, BLOCK_OP_TYPE_COMMIT_TARGET, blocker);
        }
        error_free(blocker);
        // Nodes go before the variants they were made from. Fresh variants then clear the injected
        // faults, emptied slots and changed limits, so no row depends on the one before it.
        release();
        make_variants();
    }
}

TEST_F(OfflineCommit, copies_what_the_node_allocates_in_1_mib_steps_and_grows_the_backing_node)
{
    make_chain(4 * MiB, MiB);
    // Two allocated runs with a hole between them: 0 to 2.5 MiB and 3 to 3.5 MiB. The rest of the
    // 4 MiB is unallocated and should cause no writes.
    put(top_, 0, 2 * MiB + MiB / 2, 0x5a);
    put(top_, 3 * MiB, MiB / 2, 0xa5);
    // The log is cleared after the test's own writes, so what it holds from here on comes from the
    // commit.
    test_block_calls_clear();

    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        EXPECT_EQ(bdrv_commit(top_), 0);
    }

    EXPECT_THAT(test_block_driver_calls_starting(base_t_.get(), "bdrv_co_truncate"),
                ElementsAre("bdrv_co_truncate(base, 4194304, 0, 0, 0x0)"));
    // The first run of 2.5 MiB is cut into 1 MiB, 1 MiB and 512 KiB, and the second into one piece
    // of 512 KiB. No write starts at 2621440, where the hole begins, and none reaches past
    // 3670016.
    EXPECT_THAT(test_block_driver_calls_starting(base_t_.get(), "bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(base, 0, 1048576, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(base, 1048576, 1048576, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(base, 2097152, 524288, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(base, 3145728, 524288, 0, 1, 0x0)"));
    std::vector<uint8_t> data = test_block_driver_data(base_t_.get());
    // The node is 4 MiB long after the truncate, but the variant's stored data ends with the last
    // byte written, at 3 MiB + 512 KiB.
    ASSERT_EQ(data.size(), (size_t)(3 * MiB + MiB / 2));
    EXPECT_EQ(std::count(data.begin(), data.begin() + 2 * MiB + MiB / 2, 0x5a),
              2 * MiB + MiB / 2);
    // The hole between the two runs was not copied, so the base holds zeros there.
    EXPECT_EQ(std::count(data.begin() + 2 * MiB + MiB / 2, data.begin() + 3 * MiB, 0), MiB / 2);
    EXPECT_EQ(std::count(data.begin() + 3 * MiB, data.end(), 0xa5), MiB / 2);

    /* The copies reach the disk before the node is emptied. */
    std::vector<std::string> calls = test_block_calls();
    // Both lookups give the first occurrence. A base flushed after the top was emptied could lose
    // the copied data in a crash, with no second copy left in the top; hence the strict order.
    ptrdiff_t flush = call_index(calls, "cbase.bdrv_co_flush(base)");
    ptrdiff_t empty = call_index(calls, "ctop.bdrv_make_empty(top)");
    ASSERT_GE(flush, 0);
    ASSERT_GE(empty, 0);
    EXPECT_LT(flush, empty);
    // No assertion on the index is needed here: a missing flush gives -1, which is below empty. As
    // the first flush of the top is the one found, this also shows that none came before the
    // emptying.
    EXPECT_GE(call_index(calls, "ctop.bdrv_co_flush(top)"), empty);

    EXPECT_FALSE(commit_top_left());
    EXPECT_EQ(bdrv_cow_bs(top_), base_);
}

TEST_F(OfflineCommit, a_backing_node_made_writable_is_read_only_again)
{
    make_chain(MiB, MiB, 0);
    put(top_, 0, 65536, 0x11);
    // Confirms the starting state. Without it the read-only check after the commit would pass even
    // if the base had been writable all along and nothing had been switched back.
    ASSERT_TRUE(bdrv_is_read_only(base_));

    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        EXPECT_EQ(bdrv_commit(top_), 0);
    }

    EXPECT_TRUE(bdrv_is_read_only(base_));
    EXPECT_THAT(test_block_driver_calls_starting(base_t_.get(), "bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(base, 0, 65536, 0, 1, 0x0)"));
    EXPECT_FALSE(commit_top_left());
    EXPECT_EQ(bdrv_cow_bs(top_), base_);
}

TEST_F(OfflineCommit, a_failing_backing_flush_leaves_the_node_full)
{
    make_chain(MiB, MiB);
    put(top_, 0, 65536, 0x11);
    test_block_driver_fail(base_t_.get(), "bdrv_co_flush", EIO);
    test_block_calls_clear();

    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        EXPECT_EQ(bdrv_commit(top_), -EIO);
    }

    // The copied data may not be on disk when the base's flush fails, so the top must keep its own
    // copy: bdrv_make_empty may not be called at all.
    EXPECT_THAT(test_block_driver_calls_starting(top_t_.get(), "bdrv_make_empty"),
                testing::IsEmpty());
    EXPECT_FALSE(commit_top_left());
    EXPECT_EQ(bdrv_cow_bs(top_), base_);
}

TEST_F(OfflineCommit, commit_all_skips_images_without_backing_and_stops_at_a_blocked_one)
{
    /* A: no backing node; B: commits; C: its backing node refuses to be a target. */
    BlockDriverState *a = test_node_new_sized(top_t_.get(), "a", MiB);
    nodes_.push_back(a);
    // The backends are made in the order a, top, c, and the result depends on that order: "top"
    // has to be committed before the blocked "c" ends the run with -EBUSY.
    backend(a);
    make_chain(MiB, MiB);
    backend(top_);
    put(top_, 65536, 65536, 0x77);
    // This variant is local to the test and is destroyed before the fixture's TearDown, which is
    // why the test has to release its nodes itself at the end.
    TestBlockDriverPtr c_t = test_block_driver_make(TEST_DRIVER_FORMAT, "cc");
    ASSERT_TRUE(test_block_driver_fill(c_t.get(), "bdrv_child_perm"));
    BlockDriverState *c_base = test_node_new_sized(c_t.get(), "c-base", MiB);
    BlockDriverState *c = test_node_new_sized(c_t.get(), "c", MiB);
    test_child_link(c, c_base, "backing", BDRV_CHILD_COW);
    nodes_.push_back(c);
    nodes_.push_back(c_base);
    backend(c);
    Error *blocker = nullptr;
    error_setg(&blocker, "in use");
    bdrv_op_block(c_base, BLOCK_OP_TYPE_COMMIT_TARGET, blocker);

    EXPECT_EQ(blk_commit_all(), -EBUSY);

    std::vector<uint8_t> data = test_block_driver_data(base_t_.get());
    // The single run covers 64 KiB to 128 KiB, so the base's data is 131072 bytes long and its
    // second half holds the pattern. This shows that "top" was committed although the call as a
    // whole returned an error.
    ASSERT_EQ(data.size(), (size_t)(2 * 65536));
    EXPECT_EQ(std::count(data.begin() + 65536, data.end(), 0x77), 65536);
    // The node still refers to the blocker, so the block is lifted before the Error is freed.
    bdrv_op_unblock(c_base, BLOCK_OP_TYPE_COMMIT_TARGET, blocker);
    error_free(blocker);
    release(); /* before c_t goes */
}

TEST_F(OfflineCommit, a_layer_committed_into_a_raw_file_leaves_its_view_there)
{
    REQUIRE_PEER("cmp");
    JobKitChain chain(dir_, "oc", 11, {false, true}, 48);
    std::string before = dir_.path("before.raw");
    // The view is dumped before the commit because the top is emptied by it. Layer 0 is a raw file
    // that holds the disk's bytes at their own offsets, so that file can be compared with the dump
    // directly.
    job_kit_dump(chain.top(), before);

    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ASSERT_EQ(bdrv_commit(chain.top()), 0);
    }

    EXPECT_TRUE(job_kit_compare(chain.path(0), before));
    EXPECT_EQ(bdrv_cow_bs(chain.top()), chain.layer(0));
    EXPECT_FALSE(commit_top_left());
}

TEST_F(OfflineCommit, commits_below_a_user_of_the_node_that_shares_no_writes)
{
    make_chain(MiB, MiB);
    put(top_, 0, 65536, 0x44);
    /* Without the filter, the backing edge would pass this refusal on to the backing node. */
    BlockBackend *user = backend(nullptr);
    // The user shares consistent reads and writes that change nothing, but not BLK_PERM_WRITE. It
    // stays attached to the top during the whole commit, which must still be able to write to the
    // base below.
    ASSERT_EQ(blk_set_perm(user, BLK_PERM_READ_CONSISTENT,
                           BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED, &error_abort),
              0);
    ASSERT_EQ(blk_insert_bs(user, top_, &error_abort), 0);

    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        EXPECT_EQ(bdrv_commit(top_), 0);
    }

    std::vector<uint8_t> data = test_block_driver_data(base_t_.get());
    ASSERT_EQ(data.size(), (size_t)65536);
    EXPECT_EQ(std::count(data.begin(), data.end(), 0x44), 65536);
    EXPECT_FALSE(commit_top_left());
    EXPECT_EQ(bdrv_cow_bs(top_), base_);
}

/* ---- The commit job ---- */

namespace {

/*
 * A chain of a raw base file, a middle, a top and an overlay layer of the
 * test format; the overlay's driver records the backing name it is given.
 */
class CommitJob : public JobKitTest {
protected:
    static constexpr int64_t UNITS = 24;

    void SetUp() override
    {
        JobKitTest::SetUp();
        chain_ = std::make_unique<JobKitChain>(
            dir_, "cj", 21, std::vector<bool>{false, true, true, true}, UNITS);
        // The slot is filled after the chain is built because overlay_driver() finds the variant
        // through the open overlay node.
        ASSERT_TRUE(test_block_driver_fill(overlay_driver(), "bdrv_co_change_backing_file"));
    }

    void TearDown() override
    {
        // The chain was built on the base class's dir_, so it is torn down before that class is.
        chain_.reset();
        JobKitTest::TearDown();
    }

    // Layers are numbered from the bottom up, and chain_->path() uses the same numbers: path(0) is
    // the base's file, and the node "cj-1" is the middle layer.
    BlockDriverState *base() const { return chain_->layer(0); }
    BlockDriverState *mid() const { return chain_->layer(1); }
    BlockDriverState *top() const { return chain_->layer(2); }
    BlockDriverState *overlay() const { return chain_->layer(3); }
    TestBlockDriver *overlay_driver() const { return test_block_driver_of(overlay()->drv); }

    std::unique_ptr<JobKitChain> chain_;
};

} // namespace

TEST_F(CommitJob, refuses_a_top_that_is_the_base)
{
    Error *err = nullptr;
    // After the job id come the overlay, the base, the top, the job flags and the speed; the later
    // tests also give the backing name to record in the overlay and a node name for the filter.
    // Here the top is passed as its own base, which is refused before a job exists.
    commit_start("c0", overlay(), top(), top(), 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, false,
                 nullptr, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), COMMIT_MSG_SAME_FILES);
    error_free(err);
    EXPECT_EQ(job_next(nullptr), nullptr);
}

TEST_F(CommitJob, a_frozen_link_undoes_the_start)
{
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        // The frozen link from the middle layer to the base lies within the stretch the job would
        // remove. The start must therefore fail and take back whatever it had already done to the
        // graph.
        ASSERT_EQ(bdrv_freeze_backing_chain(mid(), base(), &error_abort), 0);
    }
    Error *err = nullptr;
    commit_start("c0", overlay(), base(), top(), 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, false,
                 nullptr, &err);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(error_get_pretty(err), HasSubstr("Cannot change 'backing' link from 'cj-1'"));
    error_free(err);
    settle();

    EXPECT_EQ(job_next(nullptr), nullptr);
    EXPECT_FALSE(commit_top_left());
    EXPECT_EQ(bdrv_cow_bs(overlay()), top());
    EXPECT_EQ(bdrv_cow_bs(top()), mid());
    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        // The test's own freeze is lifted first, since it would make the freeze of the whole chain
        // fail and hide whether the failed start had left one behind.
        bdrv_unfreeze_backing_chain(mid(), base());
        /* Nothing of the failed start stays frozen: the whole chain freezes again. */
        EXPECT_EQ(bdrv_freeze_backing_chain(overlay(), base(), &error_abort), 0);
        bdrv_unfreeze_backing_chain(overlay(), base());
    }
}

TEST_F(CommitJob, commits_top_and_middle_into_the_base_while_the_overlay_is_written)
{
    REQUIRE_PEER("cmp");
    std::string top_view = dir_.path("top.raw");
    std::string model = dir_.path("model.raw");
    // Two different views are kept. The base must end up with what the top showed before the job,
    // while the overlay must match the model, to which the concurrent writes are added. An overlay
    // write that slipped down into the base would break the first comparison.
    job_kit_dump(top(), top_view);
    job_kit_dump(overlay(), model);
    BlockBackend *blk = blk_new_with_bs(overlay(), BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    test_block_calls_clear();

    commit_start("c0", overlay(), base(), top(), 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, false,
                 nullptr, &error_abort);
    // The start puts a filter between the overlay and the top. No node name was given for it, so
    // it counts as implicit; a later test gives a name and expects the opposite.
    BlockDriverState *filter = bdrv_cow_bs(overlay());
    ASSERT_NE(filter, top());
    EXPECT_STREQ(filter->drv->format_name, COMMIT_TOP_FORMAT_NAME);
    EXPECT_TRUE(filter->implicit);
    EXPECT_EQ(bdrv_filter_or_cow_bs(filter), top());

    {
        JobKitWriter writer(blk, job_kit_write_script(23, chain_->size(), 30), model);
        writer.start();
        // The writer is started before the job is driven to its end, so guest writes overlap with
        // the copying. It is then waited for before its error is read, and goes away before the
        // graph is checked.
        job_kit_run_until_event(events, "c0:BLOCK_JOB_COMPLETED");
        writer.wait();
        EXPECT_EQ(writer.error(), 0);
    }
    settle();

    EXPECT_TRUE(job_kit_compare(chain_->path(0), top_view));
    job_kit_dump(overlay(), dir_.path("after.raw"));
    EXPECT_TRUE(job_kit_compare(dir_.path("after.raw"), model));
    // The top and the middle layer have left the chain, and the overlay's backing link goes
    // straight to the base.
    EXPECT_EQ(bdrv_cow_bs(overlay()), base());
    EXPECT_FALSE(commit_top_left());
    std::vector<std::string> renames =
        test_block_driver_calls_starting(overlay_driver(), "bdrv_co_change_backing_file");
    // The overlay's recorded backing name is changed once for the whole stretch, not once for each
    // dropped layer, and the new name is the base's path.
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_THAT(renames[0], HasSubstr(chain_->path(0)));
    blk_unref(blk);
}

TEST_F(CommitJob, while_it_runs_the_overlay_reads_as_before_and_a_named_filter_shows_the_top)
{
    REQUIRE_PEER("cmp");
    std::string before = dir_.path("before.raw");
    job_kit_dump(overlay(), before);

    /* One byte a second: after its first step the job sleeps until cancelled. */
    commit_start("c0", overlay(), base(), top(), 0, 1, BLOCKDEV_ON_ERROR_REPORT, nullptr, false,
                 "cf", &error_abort);
    Job *job;
    {
        // The job list is read under the job lock. The pointer stays usable afterwards because the
        // slow job cannot finish before the test cancels it.
        JobLockGuard lock;
        job = job_get_locked("c0");
    }
    // Waiting for progress above zero makes sure the dump below is taken while the job is in the
    // middle of its copy, not before its first step.
    test_job_wait(
        [job] {
            uint64_t current, total;
            progress_get_snapshot(&job->progress, &current, &total);
            return current > 0;
        },
        "the first step");
    BlockDriverState *filter = bdrv_cow_bs(overlay());
    ASSERT_STREQ(filter->drv->format_name, COMMIT_TOP_FORMAT_NAME);
    /* A named filter is no implicit node, and still shows the top's name. */
    EXPECT_STREQ(filter->node_name, "cf");
    EXPECT_FALSE(filter->implicit);
    bdrv_refresh_filename(filter);
    EXPECT_STREQ(filter->exact_filename, top()->filename);
    EXPECT_STREQ(filter->filename, top()->filename);
    std::string during = dir_.path("during.raw");
    job_kit_dump(overlay(), during);
    EXPECT_TRUE(job_kit_compare(during, before));

    {
        JobLockGuard lock;
        job_cancel_locked(job, true);
    }
    // The job was started without JOB_FLAG_MANUAL_DISMISS, so it leaves the job list by itself
    // once the cancellation is complete, and an empty list is the sign to wait for.
    test_job_wait([] { return job_next(nullptr) == nullptr; }, "the cancelled job");
    settle();
    EXPECT_EQ(bdrv_cow_bs(overlay()), top());
    EXPECT_FALSE(commit_top_left());
}

/* ---- The job's run on chains whose allocation the test sets ---- */

namespace {

/* The base's zero writes, recorded without keeping any data. */
std::vector<std::string> zero_writes;

int record_zero_write(BlockDriverState *, int64_t offset, int64_t bytes, BdrvRequestFlags flags)
{
    zero_writes.push_back(std::to_string(offset) + "+" + std::to_string(bytes) + " 0x" +
                          std::to_string(flags));
    return 0;
}

/* An overlay over a top over a base, each of its own in-memory test-format variant. */
class CommitRun : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        // The same slots go into all three variants, and the names tell them apart in the log:
        // "rov.", "rtop." and "rbase." come before the call. The reopen slots are left out here
        // and filled by the tests that open a read-only base.
        for (auto *t : {&ov_t_, &top_t_, &base_t_}) {
            *t = test_block_driver_make(TEST_DRIVER_FORMAT, t == &ov_t_    ? "rov"
                                                            : t == &top_t_ ? "rtop"
                                                                           : "rbase");
            test_block_driver_fill_io(t->get(), TEST_IO_PART);
            for (const char *slot : {"bdrv_co_block_status", "bdrv_child_perm", "bdrv_co_flush",
                                     "bdrv_co_truncate", "bdrv_co_change_backing_file"}) {
                ASSERT_TRUE(test_block_driver_fill(t->get(), slot)) << slot;
            }
        }
        zero_writes.clear();
    }

    void TearDown() override
    {
        test_nodes_release(nodes_);
        BlockGraphTest::TearDown();
    }

    static void settle_main_loop()
    {
        // A non-blocking poll returns true as long as it made progress, so the loop runs whatever
        // is pending and stops when nothing is ready. Tests call it before they look at the graph
        // after a failure, since parts of the cleanup may be deferred to the main loop.
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }

    // The overlay gets the top's size, and the base may be smaller to force growth. The list of
    // nodes is assigned, not extended, so a test that calls this more than once has to release the
    // earlier chain first.
    void make_chain(int64_t top_size, int64_t base_size)
    {
        YDict *options = ydict_new();
        ydict_put_int(options, "size", base_size);
        base_ =
            test_node_new(base_t_.get(), "base", BDRV_O_RDWR | BDRV_O_DISCARD_UNMAP, options);
        test_node_refresh(base_);
        top_ = test_node_new_sized(top_t_.get(), "top", top_size);
        ov_ = test_node_new_sized(ov_t_.get(), "ov", top_size);
        test_child_link(top_, base_, "backing", BDRV_CHILD_COW);
        test_child_link(ov_, top_, "backing", BDRV_CHILD_COW);
        test_node_refresh(top_);
        test_node_refresh(ov_);
        nodes_ = {ov_, top_, base_};
    }

    /* Starts a commit of top into base that stays until dismissed. */
    Job *start_commit(BlockdevOnError on_error = BLOCKDEV_ON_ERROR_REPORT)
    {
        // With manual dismissal the job stays around after it has concluded, so its result and
        // progress can still be read. Every job started here needs finish_commit(), which
        // dismisses it.
        commit_start("r0", ov_, base_, top_, JOB_FLAG_MANUAL_DISMISS, 0, on_error, nullptr,
                     false, nullptr, &error_abort);
        JobLockGuard lock;
        return job_get_locked("r0");
    }

    /* Waits for the job's end and dismisses it: its result and final progress. */
    int finish_commit(Job *job, uint64_t *done = nullptr, uint64_t *total = nullptr)
    {
        // Result and progress are read between the conclusion and the dismissal, the one stretch
        // in which they are final and the job still exists. The dismissal acts on the local copy
        // of the pointer, so the caller's own pointer must not be used after this returns.
        test_job_wait([job] { return test_job_status(job) == JOB_STATUS_CONCLUDED; },
                      "commit concluded");
        uint64_t cur, tot;
        progress_get_snapshot(&job->progress, &cur, &tot);
        if (done) {
            *done = cur;
        }
        if (total) {
            *total = tot;
        }
        JobLockGuard lock;
        int ret = job->ret;
        job_dismiss_locked(&job, &error_abort);
        return ret;
    }

    int run_commit(uint64_t *done = nullptr, uint64_t *total = nullptr)
    {
        return finish_commit(start_commit(), done, total);
    }

    /* The write calls that reached the base. */
    size_t base_writes() const
    {
        // The log has an entry for every call, whether it succeeded or not, which lets the retry
        // test count failed attempts.
        return test_block_driver_calls_starting(base_t_.get(), "bdrv_co_pwritev_part").size();
    }

    TestBlockDriverPtr ov_t_, top_t_, base_t_;
    BlockDriverState *ov_ = nullptr, *top_ = nullptr, *base_ = nullptr;
    std::vector<BlockDriverState *> nodes_;
};

} // namespace

TEST_F(CommitRun, a_zero_run_becomes_zero_writes_of_at_most_256_mib_and_nothing_is_read)
{
    constexpr int64_t SIZE = 300 * MiB;
    // Replacing the function directly means that the 300 MiB of zeros are noted as short strings
    // and not stored. The replacement and its supported flags are in place before make_chain()
    // creates the nodes.
    base_t_->drv.bdrv_co_pwrite_zeroes = record_zero_write;
    base_t_->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
    make_chain(SIZE, SIZE);
    test_node_set_status(top_, 0, SIZE, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    test_block_calls_clear();

    EXPECT_EQ(run_commit(), 0);

    const std::string flags = " 0x" + std::to_string(BDRV_REQ_ALLOW_UNMAP);
    // 300 MiB is 314572800 bytes: a first write of 268435456 (256 MiB) and a second of the
    // remaining 46137344 (44 MiB). One status answer covers the whole run, so the split comes from
    // the limit on a single step.
    EXPECT_THAT(zero_writes, ElementsAre("0+268435456" + flags, "268435456+46137344" + flags));
    // The prefix matches the plain and the "_part" form of the read alike, so neither may appear.
    EXPECT_THAT(test_block_driver_calls_starting(top_t_.get(), "bdrv_co_preadv"),
                testing::IsEmpty());
}

TEST_F(CommitRun, a_data_run_is_copied_in_512_kib_steps_from_one_status_answer)
{
    make_chain(MiB, MiB);
    test_node_set_status(top_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_calls_clear();

    EXPECT_EQ(run_commit(), 0);

    // The job copies 1 MiB in two writes of 524288 bytes, half the step of the offline commit. The
    // status answer for the whole run is kept between the steps, which is why a single query is
    // enough.
    EXPECT_THAT(test_block_driver_calls_starting(base_t_.get(), "bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(base, 0, 524288, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(base, 524288, 524288, 0, 1, 0x0)"));
    EXPECT_EQ(test_block_driver_calls_starting(top_t_.get(), "bdrv_co_block_status").size(),
              1u);
}

TEST_F(CommitRun, unallocated_runs_are_skipped_and_progress_still_reaches_the_end)
{
    // No status is set, so the top counts as unallocated throughout and there is nothing to copy.
    make_chain(2 * MiB, 2 * MiB);
    test_block_calls_clear();
    uint64_t done, total;

    EXPECT_EQ(run_commit(&done, &total), 0);

    // Skipped bytes count as done. If they did not, a job over a sparse top would conclude with
    // its progress short of the total.
    EXPECT_EQ(done, (uint64_t)(2 * MiB));
    EXPECT_EQ(total, (uint64_t)(2 * MiB));
    EXPECT_THAT(test_block_driver_calls_starting(base_t_.get(), "bdrv_co_pwritev"),
                testing::IsEmpty());
    EXPECT_THAT(test_block_driver_calls_starting(top_t_.get(), "bdrv_co_preadv"),
                testing::IsEmpty());
}

TEST_F(CommitRun, a_shorter_base_is_grown_before_the_first_copy_and_flushed_before_the_rename)
{
    make_chain(MiB, MiB / 2);
    // Just the first 64 KiB hold data, so the expected log has one write. The base starts at 512
    // KiB and must be 1048576 bytes long before that write is made.
    test_node_set_status(top_, 0, 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_calls_clear();

    EXPECT_EQ(run_commit(), 0);

    std::vector<std::string> calls = test_block_calls();
    ptrdiff_t grow = call_index(calls, "rbase.bdrv_co_truncate(base, 1048576, 0, 0, 0x0)");
    ptrdiff_t write =
        call_index(calls, "rbase.bdrv_co_pwritev_part(base, 0, 65536, 0, 1, 0x0)");
    ptrdiff_t flush = call_index(calls, "rbase.bdrv_co_flush(base)");
    ASSERT_GE(grow, 0);
    // These checks build on each other: grow is known to be at least 0, so a write or a flush that
    // is missing, with index -1, fails its comparison.
    ASSERT_GT(write, grow);
    ASSERT_GT(flush, write);
    // The backing name and format are among the arguments of this call, so the search compares the
    // start of the line where call_index() would need all of it. An rfind from position 0 is a
    // "starts with" test.
    auto rename = std::find_if(calls.begin(), calls.end(), [](const std::string &c) {
        return c.rfind("rov.bdrv_co_change_backing_file(ov", 0) == 0;
    });
    ASSERT_NE(rename, calls.end());
    EXPECT_GT(rename - calls.begin(), flush);
    EXPECT_EQ(bdrv_cow_bs(ov_), base_);
}

TEST_F(CommitRun, report_fails_the_job_and_puts_the_top_back)
{
    make_chain(MiB, MiB);
    test_node_set_status(top_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_fail(top_t_.get(), "bdrv_co_preadv_part", EIO);

    EXPECT_EQ(run_commit(), -EIO);

    // The result is known as soon as the job has concluded; the main loop is then run empty before
    // the restored links and the absence of the filter are checked.
    settle_main_loop();
    EXPECT_EQ(bdrv_cow_bs(ov_), top_);
    EXPECT_EQ(bdrv_cow_bs(top_), base_);
    EXPECT_FALSE(commit_top_left());
}

TEST_F(CommitRun, ignore_retries_the_same_offset_until_the_error_clears)
{
    make_chain(MiB, MiB);
    test_node_set_status(top_, 0, 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_fail(base_t_.get(), "bdrv_co_pwritev_part", EIO);
    test_block_calls_clear();

    Job *job = start_commit(BLOCKDEV_ON_ERROR_IGNORE);
    // Three calls prove that the job went on after a failure at least twice. The fault is cleared
    // after that, by setting errno 0, or the job would retry without end.
    test_job_wait([this] { return base_writes() >= 3; }, "three failed writes");
    test_block_driver_fail(base_t_.get(), "bdrv_co_pwritev_part", 0);
    EXPECT_EQ(finish_commit(job), 0);

    for (const std::string &call :
         test_block_driver_calls_starting(base_t_.get(), "bdrv_co_pwritev_part")) {
        EXPECT_EQ(call, "bdrv_co_pwritev_part(base, 0, 65536, 0, 1, 0x0)");
    }
    /* The retries reuse the cached answer: one query for the data run, one for the rest. */
    EXPECT_EQ(test_block_driver_calls_starting(top_t_.get(), "bdrv_co_block_status").size(),
              2u);
    EXPECT_EQ(bdrv_cow_bs(ov_), base_);
}

TEST_F(CommitRun, stop_pauses_the_job_until_it_is_resumed)
{
    make_chain(MiB, MiB);
    test_node_set_status(top_, 0, 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_fail(base_t_.get(), "bdrv_co_pwritev_part", EIO);

    Job *job = start_commit(BLOCKDEV_ON_ERROR_STOP);
    test_job_wait([job] { return test_job_status(job) == JOB_STATUS_PAUSED; }, "paused");
    // The pause counts as one made by the user, so the job does not go on by itself and has to be
    // resumed through job_user_resume_locked().
    EXPECT_TRUE(job->user_paused);
    // The fault is cleared before the resume; in the other order the retried write could fail
    // again and stop the job a second time.
    test_block_driver_fail(base_t_.get(), "bdrv_co_pwritev_part", 0);
    {
        JobLockGuard lock;
        job_user_resume_locked(job, &error_abort);
    }
    EXPECT_EQ(finish_commit(job), 0);
    EXPECT_EQ(bdrv_cow_bs(ov_), base_);
}

TEST_F(CommitRun, a_base_that_cannot_be_made_writable_undoes_the_start)
{
    YDict *options = ydict_new();
    ydict_put_int(options, "size", MiB);
    // The chain is put together by hand because make_chain() opens the base for writing. Open
    // flags of 0 make it read-only, so the start has to reopen it, and the fault injected below
    // hits that step.
    base_ = test_node_new(base_t_.get(), "base", 0, options);
    test_node_refresh(base_);
    top_ = test_node_new_sized(top_t_.get(), "top", MiB);
    ov_ = test_node_new_sized(ov_t_.get(), "ov", MiB);
    test_child_link(top_, base_, "backing", BDRV_CHILD_COW);
    test_child_link(ov_, top_, "backing", BDRV_CHILD_COW);
    nodes_ = {ov_, top_, base_};
    ASSERT_TRUE(test_block_driver_fill(base_t_.get(), "bdrv_reopen_prepare"));
    test_block_driver_fail(base_t_.get(), "bdrv_reopen_prepare", EACCES);

    Error *err = nullptr;
    commit_start("r0", ov_, base_, top_, 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, false,
                 nullptr, &err);
    // The error comes from commit_start itself: no job is left, the base is still read-only, and
    // the overlay is directly over the top again.
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(error_get_pretty(err), HasSubstr("bdrv_reopen_prepare failed"));
    error_free(err);
    settle_main_loop();

    EXPECT_EQ(job_next(nullptr), nullptr);
    EXPECT_TRUE(bdrv_is_read_only(base_));
    EXPECT_EQ(bdrv_cow_bs(ov_), top_);
    EXPECT_FALSE(commit_top_left());
}

TEST_F(CommitRun, a_base_made_writable_is_read_only_again_and_the_overlay_names_the_given_file)
{
    YDict *options = ydict_new();
    ydict_put_int(options, "size", MiB);
    base_ = test_node_new(base_t_.get(), "base", 0, options);
    test_node_refresh(base_);
    top_ = test_node_new_sized(top_t_.get(), "top", MiB);
    ov_ = test_node_new_sized(ov_t_.get(), "ov", MiB);
    test_child_link(top_, base_, "backing", BDRV_CHILD_COW);
    test_child_link(ov_, top_, "backing", BDRV_CHILD_COW);
    test_node_refresh(top_);
    test_node_refresh(ov_);
    nodes_ = {ov_, top_, base_};
    // All three slots are needed for a reopen that goes through; the test above fills just the one
    // it makes fail.
    for (const char *slot :
         {"bdrv_reopen_prepare", "bdrv_reopen_commit", "bdrv_reopen_abort"}) {
        ASSERT_TRUE(test_block_driver_fill(base_t_.get(), slot));
    }
    test_node_set_status(top_, 0, 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);

    commit_start("r0", ov_, base_, top_, JOB_FLAG_MANUAL_DISMISS, 0, BLOCKDEV_ON_ERROR_REPORT,
                 "custom.img", false, nullptr, &error_abort);
    Job *job;
    {
        JobLockGuard lock;
        job = job_get_locked("r0");
    }
    // The base is writable as soon as the start has returned. It must go back to read-only when
    // the job ends, which is checked after finish_commit().
    EXPECT_FALSE(bdrv_is_read_only(base_));
    EXPECT_EQ(finish_commit(job), 0);

    EXPECT_TRUE(bdrv_is_read_only(base_));
    std::vector<std::string> renames =
        test_block_driver_calls_starting(ov_t_.get(), "bdrv_co_change_backing_file");
    ASSERT_EQ(renames.size(), 1u);
    // The given string is written into the overlay in place of the name the job would otherwise
    // take from the base.
    EXPECT_THAT(renames[0], HasSubstr("custom.img"));
}

TEST_F(CommitRun, a_cancelled_job_puts_the_top_back_and_keeps_what_it_copied)
{
    make_chain(MiB, MiB);
    test_node_set_status(top_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    // With the gate closed the first read parks in the driver, which holds the job inside a step
    // so that the cancellation arrives at a known point.
    test_block_driver_close_gate(top_t_.get(), "bdrv_co_preadv_part");

    Job *job = start_commit();
    test_job_wait(
        [this] { return test_block_driver_parked(top_t_.get(), "bdrv_co_preadv_part"); },
        "a parked read");
    {
        JobLockGuard lock;
        job_cancel_locked(job, true);
    }
    // The gate is opened after the cancellation was requested. The parked read has to finish
    // before the job can end, so waiting for the job with the gate still closed would not return.
    test_block_driver_open_gate(top_t_.get(), "bdrv_co_preadv_part");
    EXPECT_EQ(finish_commit(job), -ECANCELED);

    settle_main_loop();
    EXPECT_EQ(bdrv_cow_bs(ov_), top_);
    EXPECT_EQ(bdrv_cow_bs(top_), base_);
    EXPECT_FALSE(commit_top_left());
    /* The step in flight went on to the base. */
    EXPECT_THAT(test_block_driver_calls_starting(base_t_.get(), "bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(base, 0, 524288, 0, 1, 0x0)"));
}

/*
 * Once the overlay's edge has moved to the base, a failing rewrite of its
 * backing name cannot put the chain back: the overlay reads from the base,
 * which holds the same data as the top it still names.
 */
TEST_F(CommitRun, a_failing_backing_name_rewrite_fails_the_job_after_the_edge_moved)
{
    make_chain(MiB, MiB);
    test_node_set_status(top_, 0, 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_fail(ov_t_.get(), "bdrv_co_change_backing_file", EIO);

    int ret;
    {
        // The failed rewrite is reported on standard error as well as through the job's result, so
        // the output is captured around the whole run.
        CapturedOutput err(STDERR_FILENO);
        ret = run_commit();
        EXPECT_THAT(err.take(), HasSubstr("Input/output error"));
    }
    EXPECT_EQ(ret, -EIO);

    settle_main_loop();
    EXPECT_EQ(bdrv_cow_bs(ov_), base_);
    EXPECT_FALSE(commit_top_left());
}

TEST_F(CommitRun, while_running_the_base_is_held_for_writes_and_growth_and_the_steps_are_traced)
{
    // A base of half the top's size makes the job need to resize it, so both the write and the
    // resize permission have a use here.
    make_chain(MiB, MiB / 2);
    test_node_set_status(top_, 0, MiB, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_close_gate(top_t_.get(), "bdrv_co_preadv_part");
    TraceCapture trace({"commit_*"});

    Job *job = start_commit();
    test_job_wait(
        [this] { return test_block_driver_parked(top_t_.get(), "bdrv_co_preadv_part"); },
        "a parked read");
    uint64_t perm, shared;
    // The permissions are read while the first read is parked, when the job is certain to be
    // running and the base has already been grown. At this point both must still be held.
    bdrv_get_cumulative_perm(base_, &perm, &shared);
    EXPECT_EQ(perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE), BLK_PERM_WRITE | BLK_PERM_RESIZE);
    test_block_driver_open_gate(top_t_.get(), "bdrv_co_preadv_part");
    EXPECT_EQ(finish_commit(job), 0);

    std::string text = trace.take();
    EXPECT_THAT(text, testing::ContainsRegex("commit_start bs 0x[0-9a-f]+ base 0x[0-9a-f]+ top "
                                             "0x[0-9a-f]+ s 0x[0-9a-f]+\n"));
    // One line is traced for each step of 512 KiB, at offsets 0 and 524288. The pattern leaves the
    // allocation value open and pins down the offset and the length.
    EXPECT_THAT(text,
                testing::ContainsRegex("commit_one_iteration s 0x[0-9a-f]+ offset 0 bytes "
                                       "524288 is_allocated [0-9]+\n"));
    EXPECT_THAT(text, testing::ContainsRegex("commit_one_iteration s 0x[0-9a-f]+ offset 524288 "
                                             "bytes 524288 is_allocated [0-9]+\n"));
}

TEST_F(CommitRun, a_start_whose_lengths_cannot_be_read_fails_with_the_errno)
{
    struct Case {
        TestBlockDriver *variant;
        const char *node;
        std::string message;
    } cases[] = {
        {base_t_.get(), "base", std::string(COMMIT_MSG_BASE_SIZE) + ": Input/output error"},
        {top_t_.get(), "top", std::string(COMMIT_MSG_TOP_SIZE) + ": Input/output error"},
    };
    // The first round makes the base's length query fail and the second the top's; each has a
    // message of its own, followed by the text for the errno. The sizes are equal, so nothing else
    // stands in the way of the start.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.node);
        make_chain(MiB, MiB);
        /* A node whose size may change asks its driver for every length query. */
        ASSERT_TRUE(test_block_driver_fill(c.variant, "bdrv_refresh_limits"));
        c.variant->limits.variable_length = true;
        // Looked up by name because make_chain() creates new nodes in every round, after the table
        // was filled.
        BlockDriverState *bs = bdrv_find_node(c.node);
        test_node_refresh(bs);
        test_block_driver_fail(c.variant, "bdrv_co_getlength", EIO);

        Error *err = nullptr;
        commit_start("r0", ov_, base_, top_, 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, false,
                     nullptr, &err);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(error_get_pretty(err), c.message);
        error_free(err);
        settle_main_loop();
        EXPECT_EQ(job_next(nullptr), nullptr);
        EXPECT_FALSE(commit_top_left());
        EXPECT_EQ(bdrv_cow_bs(ov_), top_);

        // The fixture's variants serve both rounds, so the fault, the flag and the slot are all
        // put back; otherwise the second round would still fail on the base and show the wrong
        // message.
        test_block_driver_fail(c.variant, "bdrv_co_getlength", 0);
        c.variant->limits.variable_length = false;
        test_block_driver_empty(c.variant, "bdrv_refresh_limits");
        test_nodes_release(nodes_);
        nodes_.clear();
    }
}

/*
 * Filters between the top's stretch and the base pass the base's data up:
 * the job lets others read them consistently, and drops them with the
 * intermediate nodes.
 */
TEST_F(CommitRun, a_filter_above_the_base_is_held_readable_and_dropped_with_the_stretch)
{
    TestBlockDriverPtr flt_t = test_block_driver_make(TEST_DRIVER_FILTER, "rflt");
    test_block_driver_fill_io(flt_t.get(), TEST_IO_PART);
    // The filter has no data of its own; its I/O goes on to the node behind its "file" link.
    flt_t->io_through_file = true;
    ASSERT_TRUE(test_block_driver_fill(flt_t.get(), "bdrv_child_perm"));
    base_ = test_node_new_sized(base_t_.get(), "base", MiB);
    BlockDriverState *flt = test_node_new_sized(flt_t.get(), "flt", MiB);
    top_ = test_node_new_sized(top_t_.get(), "top", MiB);
    ov_ = test_node_new_sized(ov_t_.get(), "ov", MiB);
    test_child_link(flt, base_, "file", BDRV_CHILD_FILTERED_PRIMARY);
    test_child_link(top_, flt, "backing", BDRV_CHILD_COW);
    test_child_link(ov_, top_, "backing", BDRV_CHILD_COW);
    for (BlockDriverState *bs : {flt, top_, ov_}) {
        test_node_refresh(bs);
    }
    nodes_ = {ov_, top_, flt, base_};
    test_node_set_status(top_, 0, 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    // The job is held at its first read so that the permissions it has on the nodes can be looked
    // at before it lets go of them.
    test_block_driver_close_gate(top_t_.get(), "bdrv_co_preadv_part");

    Job *job = start_commit();
    test_job_wait(
        [this] { return test_block_driver_parked(top_t_.get(), "bdrv_co_preadv_part"); },
        "a parked read");
    std::map<std::string, uint64_t> shared;
    // The job is the member embedded in a BlockJob, whose list has one edge for each node the job
    // holds. The map then gives the shared permissions by node name.
    for (GSList *l = container_of(job, BlockJob, job)->nodes; l; l = l->next) {
        BdrvChild *c = static_cast<BdrvChild *>(l->data);
        shared[c->bs->node_name] = c->shared_perm;
    }
    // The top does not share consistent reads: while the base is being written, data seen through
    // the layers above it may be a mixture. The filter shows just the base's data, so it does
    // share them, and the base itself shares everything.
    EXPECT_EQ(shared["top"], BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED);
    EXPECT_EQ(shared["flt"],
              BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(shared["base"], BLK_PERM_MASK_ALL);
    test_block_driver_open_gate(top_t_.get(), "bdrv_co_preadv_part");
    EXPECT_EQ(finish_commit(job), 0);

    settle_main_loop();
    EXPECT_EQ(bdrv_cow_bs(ov_), base_);
    EXPECT_THAT(test_block_driver_calls_starting(base_t_.get(), "bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(base, 0, 65536, 0, 1, 0x0)"));
    EXPECT_FALSE(commit_top_left());
    test_nodes_release(nodes_); /* before the filter's variant goes */
    nodes_.clear();
}

/*
 * The overlay's edge cannot move while another parent of the filter stays
 * at it: the job fails before anything moved, and abort puts the top back.
 */
TEST_F(CommitRun, a_drop_failing_before_the_edge_moves_leaves_the_chain_as_it_was)
{
    make_chain(MiB, MiB);
    test_node_set_status(top_, 0, 65536, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    test_block_driver_close_gate(top_t_.get(), "bdrv_co_preadv_part");
    TestChildClassPtr keeper = test_child_class_make("keeper");
    // A parent with this flag cannot be moved to another node, which is what will block the
    // removal of the filter later.
    keeper->klass.stay_at_node = true;

    Job *job = start_commit();
    BlockDriverState *filter = bdrv_cow_bs(ov_);
    ASSERT_STREQ(filter->drv->format_name, COMMIT_TOP_FORMAT_NAME);
    // The extra parent is attached while the job is parked. The filter exists from the start on,
    // and the job has not yet reached the step in which the links are changed.
    BdrvChild *stay = test_child_class_link(keeper.get(), filter, "stay");
    test_block_driver_open_gate(top_t_.get(), "bdrv_co_preadv_part");
    int ret;
    {
        CapturedOutput err(STDERR_FILENO);
        ret = finish_commit(job);
        EXPECT_THAT(err.take(), HasSubstr("Should not change 'stay' link"));
    }
    // The copy itself succeeded; the failure is in the final change of the graph. As the overlay's
    // link had not moved, the backing name may not be rewritten either, which the check on the log
    // confirms.
    EXPECT_EQ(ret, -EIO);

    settle_main_loop();
    EXPECT_EQ(bdrv_cow_bs(ov_), top_);
    EXPECT_EQ(bdrv_cow_bs(top_), base_);
    EXPECT_THAT(test_block_driver_calls_starting(ov_t_.get(), "bdrv_co_change_backing_file"),
                testing::IsEmpty());
    /* What was copied stays in the base. */
    EXPECT_THAT(test_block_driver_calls_starting(base_t_.get(), "bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(base, 0, 65536, 0, 1, 0x0)"));
    // The extra parent still holds the commit filter after the job has gone, so the search for
    // leftover filters makes sense once this link is removed.
    test_child_unlink(stay);
    settle_main_loop();
    EXPECT_FALSE(commit_top_left());
}

TEST_F(CommitRun, refuses_a_top_that_is_a_filter_over_the_base)
{
    TestBlockDriverPtr flt_t = test_block_driver_make(TEST_DRIVER_FILTER, "rflt");
    ASSERT_TRUE(test_block_driver_fill(flt_t.get(), "bdrv_child_perm"));
    base_ = test_node_new_sized(base_t_.get(), "base", MiB);
    BlockDriverState *flt = test_node_new_sized(flt_t.get(), "flt", MiB);
    ov_ = test_node_new_sized(ov_t_.get(), "ov", MiB);
    test_child_link(flt, base_, "file", BDRV_CHILD_FILTERED_PRIMARY);
    test_child_link(ov_, flt, "backing", BDRV_CHILD_COW);
    nodes_ = {ov_, flt, base_};

    Error *err = nullptr;
    // The top is not the same node as the base, but beneath the filter there is nothing except the
    // base. No layer would be left to copy, so the start gives the same refusal as for a top equal
    // to its base.
    commit_start("r0", ov_, base_, flt, 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, false, nullptr,
                 &err);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), COMMIT_MSG_SAME_FILES);
    error_free(err);
    EXPECT_EQ(job_next(nullptr), nullptr);
    EXPECT_FALSE(commit_top_left());
    test_nodes_release(nodes_); /* before the filter's variant goes */
    nodes_.clear();
}

/* ---- qcow2 layers ---- */

namespace {

/*
 * Chains of qcow2 images written by the fixture module, committed through
 * the "qcow2" driver, then read back from outside: the fixture module
 * decodes every image over its backing files and counts its references,
 * and libqcow's qcowinfo reports the backing name the overlay was given.
 */
class CommitQcow2 : public JobKitTest {
protected:
    void SetUp() override
    {
        JobKitTest::SetUp();
        REQUIRE_FORMAT_FIXTURE("qcow2");
        REQUIRE_PEER("cmp");
        REQUIRE_PEER("qcowinfo");
    }
};

} // namespace

TEST_F(CommitQcow2,
       the_overlay_names_the_base_and_reads_as_the_model_after_a_commit_with_a_writer)
{
    JobKitQcow2Chain chain(dir_, "cq", 41, 4, 48);
    BlockDriverState *overlay = chain.open();
    BlockDriverState *base = chain.layer(0);
    std::string top_view = dir_.path("top.raw");
    // Both expected views are saved before the start: the top's, which the base must hold
    // afterwards, and the overlay's, which the writer keeps up to date with its own writes.
    job_kit_dump(chain.layer(2), top_view);
    std::string model = chain.write_model(dir_.path("model.raw"));
    /* Nothing but the chain refers to the layers the commit drops. */
    std::vector<std::string> dropped = {chain.layer(1)->node_name, chain.layer(2)->node_name};
    for (const std::string &name : dropped) {
        ASSERT_NE(bdrv_find_node(name.c_str()), nullptr) << name;
    }
    BlockBackend *blk = blk_new_with_bs(overlay, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);

    commit_start("c0", overlay, base, chain.layer(2), 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr,
                 false, nullptr, &error_abort);
    {
        /* A few writes: most of the overlay's zero clusters stay as they are. */
        JobKitWriter writer(blk, job_kit_write_script(43, chain.size(), 6), model);
        writer.start();
        job_kit_run_until_event(events, "c0:BLOCK_JOB_COMPLETED");
        writer.wait();
        EXPECT_EQ(writer.error(), 0);
    }
    // One completion event is expected, and its data must have no "error" member: the event is
    // also sent for a job that failed, so its arrival alone proves nothing.
    EXPECT_THAT(events.data_of("BLOCK_JOB_COMPLETED"),
                ElementsAre(testing::Not(HasSubstr("\"error\""))));
    settle();
    EXPECT_EQ(bdrv_cow_bs(overlay), base);
    EXPECT_FALSE(commit_top_left());
    for (const std::string &name : dropped) {
        EXPECT_EQ(bdrv_find_node(name.c_str()), nullptr) << name << " was not freed";
    }
    job_kit_dump(overlay, dir_.path("ours.raw"));
    EXPECT_TRUE(job_kit_compare(dir_.path("ours.raw"), model));
    // The backend's reference goes before the chain is closed. The checks that follow read the
    // image files from outside, so the images have to be closed by then.
    blk_unref(blk);
    chain.close();

    // Layer 3 is the overlay and layer 0 the base: the name stored in the overlay's file now skips
    // the two dropped layers.
    EXPECT_EQ(job_kit_qcowinfo_backing(chain.path(3)), chain.path(0));
    EXPECT_TRUE(
        job_kit_compare(job_kit_qcow2_view(chain.path(3), dir_.path("view.raw")), model));
    EXPECT_TRUE(
        job_kit_compare(job_kit_qcow2_view(chain.path(0), dir_.path("base.raw")), top_view));
    EXPECT_TRUE(job_kit_qcow2_refcounts_agree(chain.path(0)));
    EXPECT_TRUE(job_kit_qcow2_refcounts_agree(chain.path(3)));
}

TEST_F(CommitQcow2, offline_commit_empties_the_image_which_then_reads_through_to_the_base)
{
    JobKitQcow2Chain chain(dir_, "oq", 47, 2, 48);
    BlockDriverState *top = chain.open();
    BlockDriverState *base = chain.layer(0);
    std::string before = chain.write_model(dir_.path("before.raw"));

    {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ASSERT_EQ(bdrv_commit(top), 0);
        int64_t pnum = 0;
        // A result of 0 with pnum equal to the whole size means that one unallocated run covers
        // the image, so the commit emptied all of it, not just the clusters it had copied.
        EXPECT_EQ(bdrv_is_allocated(top, 0, chain.size(), &pnum), 0);
        EXPECT_EQ(pnum, chain.size());
    }
    EXPECT_EQ(bdrv_cow_bs(top), base);
    EXPECT_FALSE(commit_top_left());
    job_kit_dump(top, dir_.path("ours.raw"));
    EXPECT_TRUE(job_kit_compare(dir_.path("ours.raw"), before));
    chain.close();

    EXPECT_TRUE(
        job_kit_compare(job_kit_qcow2_view(chain.path(0), dir_.path("base.raw")), before));
    // The emptied image, decoded over its backing file, still shows the old contents. Together
    // with the check on the base this shows that the data now comes from there.
    EXPECT_TRUE(
        job_kit_compare(job_kit_qcow2_view(chain.path(1), dir_.path("top.raw")), before));
    EXPECT_TRUE(job_kit_qcow2_refcounts_agree(chain.path(0)));
    EXPECT_TRUE(job_kit_qcow2_refcounts_agree(chain.path(1)));
}

} // namespace commit_test
