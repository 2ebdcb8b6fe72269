/*
 * The mirror job in background copy mode: what its start refuses and
 * leaves behind, what the "mirror_top" filter does while the job runs,
 * what the copy loop copies and how, errors, ready, complete and cancel,
 * and the data a mirrored chain leaves on the target.
 */
#include "block/mirror.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block-status.h"
#include "block/dirty-bitmap.h"
#include "block/graph-edits.h"
#include "block/mirror-messages.h"
#include "blockjob.h"
#include "tests/support/capture.h"
#include "tests/support/job-kit.h"
#include "tests/support/trace-capture.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1048576;

/* The "mirror_top" node above bs, or null. */
BlockDriverState *mirror_filter_above(BlockDriverState *bs)
{
    for (BlockDriverState *n = bdrv_next_all_states(nullptr); n; n = bdrv_next_all_states(n)) {
        if (n->drv && !strcmp(n->drv->format_name, MIRROR_TOP_FORMAT_NAME) && n->backing &&
            n->backing->bs == bs) {
            return n;
        }
    }
    return nullptr;
}

/* Whether a "mirror_top" node exists anywhere. */
bool mirror_top_left()
{
    for (BlockDriverState *n = bdrv_next_all_states(nullptr); n; n = bdrv_next_all_states(n)) {
        if (n->drv && !strcmp(n->drv->format_name, MIRROR_TOP_FORMAT_NAME)) {
            return true;
        }
    }
    return false;
}

/*
 * In-memory test-format nodes: a source ("msrc") over an optional base
 * ("mbase") and a target ("mtgt"), each of its own variant so that the
 * logs tell what each got.
 */
class Mirror : public JobKitTest {
protected:
    void SetUp() override
    {
        JobKitTest::SetUp();
        src_t_ = make_variant("msrc");
        base_t_ = make_variant("mbase");
        tgt_t_ = make_variant("mtgt");
    }

    void TearDown() override
    {
        settle();
        for (BlockBackend *blk : backends_) {
            blk_unref(blk);
        }
        backends_.clear();
        test_nodes_release(nodes_);
        nodes_.clear();
        JobKitTest::TearDown();
    }

    static TestBlockDriverPtr make_variant(const char *name)
    {
        TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, name);
        test_block_driver_fill_io(t.get(), TEST_IO_PART);
        for (const char *slot :
             {"bdrv_co_block_status", "bdrv_child_perm", "bdrv_co_flush",
              "bdrv_co_pwrite_zeroes", "bdrv_co_pdiscard", "bdrv_co_get_info",
              "bdrv_cancel_in_flight", "bdrv_recurse_can_replace"}) {
            if (test_block_driver_has_impl(slot)) {
                EXPECT_TRUE(test_block_driver_fill(t.get(), slot)) << slot;
            }
        }
        t->can_replace = true;
        return t;
    }

    BlockDriverState *node(TestBlockDriver *t, const char *name, int64_t size,
                           int flags = BDRV_O_RDWR)
    {
        YDict *options = ydict_new();
        ydict_put_int(options, "size", size);
        BlockDriverState *bs = test_node_new(t, name, flags, options);
        test_node_refresh(bs);
        nodes_.insert(nodes_.begin(), bs);
        return bs;
    }

    /* The source alone, or over a base, both size bytes; the target of target_size bytes. */
    void make_nodes(int64_t size, bool with_base, int64_t target_size = -1)
    {
        if (with_base) {
            base_ = node(base_t_.get(), "mbase", size);
        }
        src_ = node(src_t_.get(), "msrc", size);
        if (with_base) {
            test_child_link(src_, base_, "backing", BDRV_CHILD_COW);
            test_node_refresh(src_);
        }
        tgt_ = node(tgt_t_.get(), "mtgt", target_size < 0 ? size : target_size);
    }

    BlockBackend *backend(BlockDriverState *bs)
    {
        backends_.push_back(blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                            BLK_PERM_MASK_ALL, &error_abort));
        return backends_.back();
    }

    /* Writes bytes of byte at offset of bs through a backend of its own. */
    void put(BlockDriverState *bs, int64_t offset, int64_t bytes, uint8_t byte)
    {
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &error_abort);
        std::vector<uint8_t> buf(bytes, byte);
        ASSERT_GE(blk_pwrite(blk, offset, bytes, buf.data(), BdrvRequestFlags(0)), 0);
        blk_unref(blk);
    }

    /* What bs shows at [offset, offset + bytes), read through a backend of its own. */
    std::vector<uint8_t> get(BlockDriverState *bs, int64_t offset, int64_t bytes)
    {
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
        std::vector<uint8_t> buf(bytes, 0xee);
        EXPECT_GE(blk_pread(blk, offset, bytes, buf.data(), BdrvRequestFlags(0)), 0);
        blk_unref(blk);
        return buf;
    }

    struct Options {
        MirrorSyncMode mode = MIRROR_SYNC_MODE_FULL;
        BlockMirrorBackingMode backing_mode = BACKING_LEAVE;
        const char *replaces = nullptr;
        int flags = 0;
        int64_t speed = 0;
        uint32_t granularity = 0;
        int64_t buf_size = 0;
        bool target_is_zero = false;
        BlockdevOnError on_source_error = BLOCKDEV_ON_ERROR_REPORT;
        BlockdevOnError on_target_error = BLOCKDEV_ON_ERROR_REPORT;
        bool unmap = true;
        const char *filter_node_name = nullptr;
        const char *job_id = "j0";
    };

    /* Starts a job of src_ to tgt_: the job, or null with the error in errp. */
    Job *start(const Options &o, Error **errp = &error_abort)
    {
        mirror_start(o.job_id, src_, tgt_, o.replaces, o.flags, o.speed, o.granularity,
                     o.buf_size, o.mode, o.backing_mode, o.target_is_zero, o.on_source_error,
                     o.on_target_error, o.unmap, o.filter_node_name,
                     MIRROR_COPY_MODE_BACKGROUND, errp);
        BlockJob *job = block_job_get(o.job_id);
        return job ? &job->job : nullptr;
    }

    /* Completes a ready job and polls until it is gone (auto-dismissed). */
    void complete_and_wait(const JobEventLog &events, const std::string &id = "j0")
    {
        {
            JobLockGuard lock;
            Job *job = job_get_locked(id.c_str());
            ASSERT_NE(job, nullptr);
            job_complete_locked(job, &error_abort);
        }
        job_kit_run_until_event(events, id + ":BLOCK_JOB_COMPLETED");
        test_job_wait([&id] { return block_job_get(id.c_str()) == nullptr; }, "job gone");
    }

    TestBlockDriverPtr src_t_, base_t_, tgt_t_;
    BlockDriverState *src_ = nullptr, *base_ = nullptr, *tgt_ = nullptr;
    std::vector<BlockDriverState *> nodes_; /* newest first */
    std::vector<BlockBackend *> backends_;
};

} // namespace

/*
 * The target names the base as its backing file but has none open, so it
 * reads as zeroes while the job runs; the zeroes the top allocates over
 * the base's data must still reach it, or the base shows through once the
 * target gets the base as its backing node.
 */
TEST_F(Mirror, top_mode_writes_allocated_zeroes_to_a_target_that_gets_the_base_later)
{
    tgt_t_->backing_file = "mbase.img";
    make_nodes(MiB, true);
    put(base_, 0, 64 * KiB, 0xaa);
    test_node_set_status(src_, 0, 64 * KiB, BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID);
    ASSERT_EQ(get(src_, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0));
    ASSERT_EQ(bdrv_cow_bs(tgt_), nullptr);
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);

    Options o;
    o.mode = MIRROR_SYNC_MODE_TOP;
    o.backing_mode = BACKING_FROM_SOURCE;
    start(o);
    EXPECT_NE(mirror_filter_above(src_), nullptr);
    job_kit_run_until_event(events, "j0:BLOCK_JOB_READY");
    complete_and_wait(events);

    EXPECT_EQ(bdrv_cow_bs(tgt_), base_);
    EXPECT_EQ(get(tgt_, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0));
    EXPECT_FALSE(mirror_top_left());
}
