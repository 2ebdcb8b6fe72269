/*
 * Block backends without nodes: creation, references, release, the list of
 * all backends and the statistics each one embeds.
 */
#include "block/block-backend.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<BlockBackend *> all_backends(void)
{
    std::vector<BlockBackend *> list;
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        list.push_back(blk);
    }
    return list;
}

TEST(BlockBackend, new_backend_holds_one_reference_and_its_settings)
{
    BlockBackend *blk = blk_new(nullptr, BLK_PERM_WRITE, BLK_PERM_MASK_ALL);

    EXPECT_EQ(blk_get_refcnt(blk), 1);
    EXPECT_EQ(blk->perm, BLK_PERM_WRITE);
    EXPECT_EQ(blk->shared_perm, 0xfu);
    EXPECT_TRUE(blk->enable_write_cache);
    EXPECT_EQ(blk_bs(blk), nullptr);

    BlockAcctStats *stats = blk_get_stats(blk);
    EXPECT_EQ(stats, &blk->stats);
    EXPECT_EQ(blk_from_stats(stats), blk);
    EXPECT_TRUE(stats->account_invalid);
    EXPECT_TRUE(stats->account_failed);
    blk_unref(blk);
}

TEST(BlockBackend, only_the_last_reference_deletes_it)
{
    BlockBackend *blk = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);

    blk_ref(blk);
    blk_ref(blk);
    EXPECT_EQ(blk_get_refcnt(blk), 3);
    blk_unref(blk);
    blk_unref(blk);
    EXPECT_EQ(blk_get_refcnt(blk), 1);
    EXPECT_EQ(all_backends(), std::vector<BlockBackend *>{blk});
    /* The statistics go with the backend, histograms and intervals included. */
    uint64List boundary = {nullptr, 1000};
    ASSERT_EQ(block_latency_histogram_set(blk_get_stats(blk), BLOCK_ACCT_READ, &boundary), 0);
    block_acct_add_interval(blk_get_stats(blk), 60);
    blk_unref(blk);
    EXPECT_TRUE(all_backends().empty());

    blk_unref(nullptr);
    EXPECT_EQ(blk_get_refcnt(nullptr), 0);
}

TEST(BlockBackend, backends_are_listed_in_creation_order_until_released)
{
    BlockBackend *a = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);
    BlockBackend *b = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);
    BlockBackend *c = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);

    EXPECT_EQ(all_backends(), (std::vector<BlockBackend *>{a, b, c}));
    blk_unref(b);
    EXPECT_EQ(all_backends(), (std::vector<BlockBackend *>{a, c}));
    blk_unref(a);
    blk_unref(c);
    EXPECT_TRUE(all_backends().empty());
}

} // namespace
