/*
 * Activation and inactivation of block nodes: activation goes children
 * first and clears the bitmaps' skip-store marks; a failing step leaves the
 * node inactive with the permissions it already took; inactivation refuses
 * a node with an active parent node before any driver runs, fails in the
 * permission pass when a parent keeps writing, and reaches a node with two
 * parent nodes only with the second; inactivating all handles every top
 * node without parent nodes, drained.
 */
#include "block/graph/activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "block/graph/activation-messages.h"
#include "block/io/block-backend.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"

namespace activation_test {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

namespace {

/*
 * Parent nodes link their children as plain data children: the edge then
 * carries only what the parent's own users hold, so closing a parent never
 * finds a writing child edge to flush.
 */
class Activation : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        for (const char *slot : {"bdrv_inactivate", "bdrv_co_invalidate_cache",
                                 "bdrv_child_perm", "bdrv_set_perm"}) {
            test_block_driver_fill(t_.get(), slot);
        }
    }

    void TearDown() override
    {
        t_.reset();
        BlockGraphTest::TearDown();
    }

    /* The calls of the format's slots whose names begin with prefix. */
    std::vector<std::string> calls(const std::string &prefix)
    {
        std::vector<std::string> out;
        for (const std::string &call : test_block_driver_calls(t_.get())) {
            if (call.starts_with(prefix)) {
                out.push_back(call);
            }
        }
        return out;
    }

    TestBlockDriverPtr t_;
};

bool inactive(BlockDriverState *bs)
{
    return bs->open_flags & BDRV_O_INACTIVE;
}

TEST_F(Activation, active_node_activates_inactive_child_and_keeps_its_flags)
{
    BlockDriverState *parent = test_node_new(t_.get(), "p");
    BlockDriverState *child = test_node_new(t_.get(), "c", BDRV_O_RDWR | BDRV_O_INACTIVE);
    test_child_link(parent, child, "data", BDRV_CHILD_DATA);
    bdrv_unref(child);
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(child, 65536, "bm", &error_abort);
    bdrv_dirty_bitmap_set_persistence(bm, true);
    bdrv_dirty_bitmap_skip_store(bm, true);
    int parent_flags = parent->open_flags;
    test_block_calls_clear();

    EXPECT_EQ(bdrv_activate(parent, &error_abort), 0);

    EXPECT_FALSE(inactive(child));
    EXPECT_EQ(parent->open_flags, parent_flags);
    EXPECT_THAT(calls("bdrv_co_invalidate_cache"), ElementsAre("bdrv_co_invalidate_cache(c)"));
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(bm)) << "the skip-store mark stayed";
    bdrv_unref(parent);
}

TEST_F(Activation, failed_cache_invalidation_leaves_node_inactive_with_wider_permissions)
{
    TestChildClassPtr user = test_child_class_make("user");
    BlockDriverState *bs = test_node_new(t_.get(), "n");
    BdrvChild *edge =
        test_child_class_link(user.get(), bs, "root", BDRV_CHILD_DATA,
                              BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE, BLK_PERM_MASK_ALL);
    /* Inactive with the writer still linked, as after an incoming migration. */
    bs->open_flags |= BDRV_O_INACTIVE;
    test_block_driver_fail(t_.get(), "bdrv_co_invalidate_cache", EIO);
    test_block_calls_clear();

    Error *err = nullptr;
    EXPECT_EQ(bdrv_activate(bs, &err), -EINVAL);

    EXPECT_EQ(take_error(err), "fmt: bdrv_co_invalidate_cache failed: Input/output error");
    EXPECT_TRUE(inactive(bs));
    /* The driver was given the writer's permission and was not told to give it back. */
    EXPECT_THAT(calls("bdrv_"),
                ElementsAre("bdrv_set_perm(n, 0x3, 0xf)", "bdrv_co_invalidate_cache(n)"));
    test_child_unlink(edge);
    bdrv_unref(bs);
}

TEST_F(Activation, failed_size_refresh_leaves_node_inactive)
{
    BlockDriverState *bs = test_node_new(t_.get(), "n", BDRV_O_RDWR | BDRV_O_INACTIVE);
    test_block_driver_fail(t_.get(), "bdrv_co_getlength", EIO);

    Error *err = nullptr;
    EXPECT_EQ(bdrv_activate(bs, &err), -EIO);

    EXPECT_EQ(take_error(err),
              std::string(ACTIVATION_MSG_REFRESH_SECTORS) + ": Input/output error");
    EXPECT_TRUE(inactive(bs));
    test_block_driver_fail(t_.get(), "bdrv_co_getlength", 0);
    EXPECT_EQ(bdrv_activate(bs, &error_abort), 0) << "activating again retries";
    EXPECT_FALSE(inactive(bs));
    bdrv_unref(bs);
}

TEST_F(Activation, node_with_active_parent_node_is_refused_before_any_driver)
{
    BlockDriverState *parent = test_node_new(t_.get(), "p");
    BlockDriverState *child = test_node_new(t_.get(), "c");
    test_child_link(parent, child, "data", BDRV_CHILD_DATA);
    bdrv_drained_begin(parent);
    test_block_calls_clear();

    Error *err = nullptr;
    EXPECT_EQ(bdrv_inactivate(child, &err), -EPERM);

    EXPECT_EQ(take_error(err), ACTIVATION_MSG_ACTIVE_PARENT);
    EXPECT_THAT(calls("bdrv_inactivate"), IsEmpty());
    EXPECT_FALSE(inactive(child));
    bdrv_drained_end(parent);
    bdrv_unref(child);
    bdrv_unref(parent);
}

/* A writing parent keeps its node active: refused by its class, or found in the permissions. */
TEST_F(Activation, writing_parent_fails_the_permission_pass_after_the_driver_ran)
{
    BlockDriverState *bs = test_node_new(t_.get(), "n");

    /* A backend without device or name that writes cannot be inactivated. */
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    /* A parent without inactivate slot that holds write permission. */
    TestChildClassPtr user = test_child_class_make("user");

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round ? "test parent" : "backend");
        BdrvChild *edge = nullptr;
        if (round == 1) {
            blk_unref(blk);
            edge = test_child_class_link(user.get(), bs, "root", BDRV_CHILD_DATA,
                                         BLK_PERM_WRITE, BLK_PERM_MASK_ALL);
        }
        bdrv_drained_begin(bs);
        test_block_calls_clear();

        Error *err = nullptr;
        EXPECT_EQ(bdrv_inactivate(bs, &err), -EPERM);

        EXPECT_EQ(take_error(err),
                  std::string(ACTIVATION_MSG_PERMS_FAILED) + ": Operation not permitted");
        EXPECT_THAT(calls("bdrv_inactivate"), ElementsAre("bdrv_inactivate(n)"));
        EXPECT_FALSE(inactive(bs));
        bdrv_drained_end(bs);
        if (edge) {
            test_child_unlink(edge);
        }
    }
    bdrv_unref(bs);
}

TEST_F(Activation, failing_driver_inactivation_is_reported_as_children_failure)
{
    BlockDriverState *bs = test_node_new(t_.get(), "n");
    test_block_driver_fail(t_.get(), "bdrv_inactivate", ENOSPC);
    bdrv_drained_begin(bs);

    Error *err = nullptr;
    EXPECT_EQ(bdrv_inactivate(bs, &err), -ENOSPC);

    EXPECT_EQ(take_error(err),
              std::string(ACTIVATION_MSG_CHILDREN_FAILED) + ": No space left on device");
    EXPECT_FALSE(inactive(bs));
    bdrv_drained_end(bs);
    bdrv_unref(bs);
}

TEST_F(Activation, child_of_two_parent_nodes_goes_inactive_with_the_second)
{
    BlockDriverState *p1 = test_node_new(t_.get(), "p1");
    BlockDriverState *p2 = test_node_new(t_.get(), "p2");
    BlockDriverState *child = test_node_new(t_.get(), "c");
    test_child_link(p1, child, "data", BDRV_CHILD_DATA);
    test_child_link(p2, child, "data", BDRV_CHILD_DATA);
    bdrv_unref(child);
    bdrv_drain_all_begin();
    test_block_calls_clear();

    EXPECT_EQ(bdrv_inactivate(p1, &error_abort), 0);
    EXPECT_TRUE(inactive(p1));
    EXPECT_FALSE(inactive(child));
    EXPECT_THAT(calls("bdrv_inactivate"),
                ElementsAre("bdrv_inactivate(p1)", "bdrv_inactivate(c)"));

    EXPECT_EQ(bdrv_inactivate(p2, &error_abort), 0);
    EXPECT_TRUE(inactive(p2));
    EXPECT_TRUE(inactive(child));
    bdrv_drain_all_end();

    /* Activating one parent brings the shared child back. */
    EXPECT_EQ(bdrv_activate(p1, &error_abort), 0);
    EXPECT_FALSE(inactive(child));
    EXPECT_TRUE(inactive(p2));
    bdrv_unref(p1);
    bdrv_unref(p2);
}

TEST_F(Activation, inactivate_all_handles_top_nodes_without_parent_nodes)
{
    BlockDriverState *top = test_node_new(t_.get(), "top");
    BlockDriverState *child = test_node_new(t_.get(), "c");
    test_child_link(top, child, "data", BDRV_CHILD_DATA);
    BlockDriverState *root = test_node_new(t_.get(), "root");
    /* Readers only: backends without device or name that may be inactivated. */
    std::vector<BlockBackend *> blks;
    for (BlockDriverState *bs : {top, child, root}) {
        blks.push_back(
            blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort));
        bdrv_unref(bs);
    }
    test_block_calls_clear();

    EXPECT_EQ(bdrv_inactivate_all(), 0);

    for (BlockDriverState *bs : {top, child, root}) {
        EXPECT_TRUE(inactive(bs)) << bs->node_name;
        EXPECT_EQ(bs->quiesce_counter, 0) << "the drain ended";
    }
    /* Each driver ran once: the backend root below a node only through its parent node. */
    EXPECT_THAT(calls("bdrv_inactivate"),
                testing::UnorderedElementsAre("bdrv_inactivate(top)", "bdrv_inactivate(c)",
                                              "bdrv_inactivate(root)"));

    bdrv_activate_all(&error_abort);
    for (BlockDriverState *bs : {top, child, root}) {
        EXPECT_FALSE(inactive(bs)) << bs->node_name;
    }
    for (BlockBackend *blk : blks) {
        blk_unref(blk);
    }
}

TEST_F(Activation, node_without_driver_reports_no_medium)
{
    BlockDriverState *bs = test_node_new(nullptr, "empty");
    EXPECT_EQ(bdrv_activate(bs, &error_abort), -ENOMEDIUM);
    bdrv_drained_begin(bs);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_inactivate(bs, &err), -ENOMEDIUM);
    EXPECT_THAT(take_error(err), testing::StartsWith(ACTIVATION_MSG_CHILDREN_FAILED));
    bdrv_drained_end(bs);
    bdrv_unref(bs);
    EXPECT_THAT(calls("bdrv_"), Not(Contains("bdrv_inactivate(empty)")));
}

} // namespace

} // namespace activation_test
