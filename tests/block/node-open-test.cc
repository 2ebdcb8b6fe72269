/*
 * Opening nodes: the node name a node is registered under (the naming
 * rule, the length bound, clashes with backends and other nodes, generated
 * names), the detect-zeroes choice and the copy-on-read count that opening
 * raises.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "block-internal.h"
#include "block-messages.h"
#include "block.h"
#include "block/block-backend.h"
#include "block/io.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/yova-option.h"

namespace {

class NodeName : public BlockGraphTest {};
class CopyOnReadCount : public BlockGraphTest {};
class CopyOnReadCountDeathTest : public BlockGraphTest {};

TEST_F(NodeName, names_follow_the_rule_and_stay_below_32_bytes)
{
    const std::string name31(31, 'a');
    const std::string name32 = "b" + std::string(31, 'c');
    const struct {
        std::string name;
        std::string error;
    } cases[] = {
        {"a", TEST_NO_ERROR},
        {"node-1.x_y", TEST_NO_ERROR},
        {name31, TEST_NO_ERROR},
        {"1node", string_printf(BLOCK_MSG_INVALID_NODE_NAME, "1node")},
        {"no de", string_printf(BLOCK_MSG_INVALID_NODE_NAME, "no de")},
        {"", string_printf(BLOCK_MSG_INVALID_NODE_NAME, "")},
        {"#block0", string_printf(BLOCK_MSG_INVALID_NODE_NAME, "#block0")},
        {name32, BLOCK_MSG_NODE_NAME_TOO_LONG},
    };
    for (const auto &c : cases) {
        BlockDriverState *bs = bdrv_new();
        Error *err = nullptr;
        int ret = bdrv_assign_node_name(bs, c.name.c_str(), &err);
        EXPECT_EQ(take_error(err), c.error) << c.name;
        EXPECT_EQ(ret, c.error == TEST_NO_ERROR ? 0 : -EINVAL) << c.name;
        if (c.error == TEST_NO_ERROR) {
            EXPECT_EQ(bdrv_find_node(c.name.c_str()), bs);
            EXPECT_STREQ(bs->node_name, c.name.c_str());
        } else {
            EXPECT_STREQ(bs->node_name, "") << c.name;
        }
        bdrv_unref(bs);
        EXPECT_EQ(bdrv_find_node(c.name.c_str()), nullptr) << c.name;
    }
}

TEST_F(NodeName, a_backend_name_or_a_taken_name_is_refused)
{
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    ASSERT_TRUE(monitor_add_blk(blk, "dev0", &error_abort));
    BlockDriverState *first = bdrv_new();
    ASSERT_EQ(bdrv_assign_node_name(first, "taken", &error_abort), 0);

    BlockDriverState *bs = bdrv_new();
    Error *err = nullptr;
    EXPECT_EQ(bdrv_assign_node_name(bs, "dev0", &err), -EINVAL);
    EXPECT_EQ(take_error(err), string_printf(BLOCK_MSG_NODE_NAME_IS_DEVICE, "dev0"));
    EXPECT_EQ(bdrv_assign_node_name(bs, "taken", &err), -EINVAL);
    EXPECT_EQ(take_error(err), string_printf(BLOCK_MSG_DUPLICATE_NODE_NAME, "taken"));
    EXPECT_EQ(bdrv_find_node("taken"), first);
    EXPECT_STREQ(bs->node_name, "");

    bdrv_unref(bs);
    bdrv_unref(first);
    monitor_remove_blk(blk);
    blk_unref(blk);
}

TEST_F(NodeName, unnamed_nodes_get_distinct_generated_names)
{
    std::set<std::string> names;
    std::vector<BlockDriverState *> nodes;
    for (int i = 0; i < 3; i++) {
        BlockDriverState *bs = bdrv_new();
        ASSERT_EQ(bdrv_assign_node_name(bs, nullptr, &error_abort), 0);
        EXPECT_THAT(bs->node_name, testing::MatchesRegex("#block[0-9]+[0-9][0-9]"));
        EXPECT_EQ(bdrv_find_node(bs->node_name), bs);
        names.insert(bs->node_name);
        nodes.push_back(bs);
    }
    EXPECT_EQ(names.size(), 3u);
    for (BlockDriverState *bs : nodes) {
        bdrv_unref(bs);
    }
}

TEST_F(CopyOnReadCount, enable_and_disable_count_users)
{
    BlockDriverState *bs = bdrv_new();
    bdrv_enable_copy_on_read(bs);
    bdrv_enable_copy_on_read(bs);
    EXPECT_EQ(bs->copy_on_read, 2);
    bdrv_disable_copy_on_read(bs);
    bdrv_disable_copy_on_read(bs);
    EXPECT_EQ(bs->copy_on_read, 0);
    bdrv_unref(bs);
}

TEST_F(CopyOnReadCountDeathTest, disabling_more_often_than_enabled_aborts)
{
    BlockDriverState *bs = bdrv_new();
    EXPECT_DEATH(bdrv_disable_copy_on_read(bs), "count >= 0");
    bdrv_unref(bs);
}

} // namespace

namespace {

class DetectZeroes : public BlockGraphTest {};

TEST_F(DetectZeroes, values_and_the_unmap_rule)
{
    const struct {
        const char *value; /* null: absent */
        int flags;
        BlockdevDetectZeroesOptions want;
        std::string error;
    } cases[] = {
        {nullptr, 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, TEST_NO_ERROR},
        {"off", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, TEST_NO_ERROR},
        {"on", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_ON, TEST_NO_ERROR},
        {"unmap", BDRV_O_DISCARD_UNMAP, BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP, TEST_NO_ERROR},
        {"unmap", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP, BLOCK_MSG_DETECT_ZEROES_UNMAP},
        {"sometimes", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF,
         string_printf(BLOCK_MSG_INVALID_PARAMETER_VALUE, "sometimes")},
    };
    for (const auto &c : cases) {
        YovaOpts *opts = yova_opts_create(&bdrv_runtime_opts, NULL, false, &error_abort);
        if (c.value) {
            ASSERT_TRUE(yova_opt_set(opts, "detect-zeroes", c.value, &error_abort));
        }
        Error *err = nullptr;
        EXPECT_EQ(bdrv_parse_detect_zeroes(opts, c.flags, &err), c.want) << c.value;
        EXPECT_EQ(take_error(err), c.error) << c.value;
        /* Taken out of the set. */
        EXPECT_EQ(yova_opt_get(opts, "detect-zeroes"), nullptr);
        yova_opts_del(opts);
    }
}

} // namespace
