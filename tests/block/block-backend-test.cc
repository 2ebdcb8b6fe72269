/*
 * Block backends without nodes: creation, references, release, the list of
 * all backends and the statistics each one embeds.
 */
#include "block/block-backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/main-loop.h"
#include "util/async/aio-wait.h"

namespace {

// Passing null yields the head of the list and passing a backend yields the one after it, so the
// vector keeps the list's own order. No reference is taken here: the pointers are good for
// comparing, and using one is up to a caller that still holds a reference.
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
    // The literal pins the value of BLK_PERM_MASK_ALL, so a permission bit added to the mask
    // changes this result.
    EXPECT_EQ(blk->shared_perm, 0xfu);
    EXPECT_TRUE(blk->enable_write_cache);
    EXPECT_EQ(blk_bs(blk), nullptr);

    BlockAcctStats *stats = blk_get_stats(blk);
    EXPECT_EQ(stats, &blk->stats);
    // Going back from the statistics to their owner works because they are embedded in the
    // backend, as the line above checks.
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

    // Null is accepted by both calls: the release does nothing and the count reads 0.
    blk_unref(nullptr);
    EXPECT_EQ(blk_get_refcnt(nullptr), 0);
}

TEST(BlockBackend, backends_are_listed_in_creation_order_until_released)
{
    BlockBackend *a = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);
    BlockBackend *b = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);
    BlockBackend *c = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);

    EXPECT_EQ(all_backends(), (std::vector<BlockBackend *>{a, b, c}));
    // The middle entry goes first, so the list has to close the gap between a and c.
    blk_unref(b);
    EXPECT_EQ(all_backends(), (std::vector<BlockBackend *>{a, c}));
    blk_unref(a);
    blk_unref(c);
    EXPECT_TRUE(all_backends().empty());
}

struct Completion {
    BlockBackend *blk;
    int completed;
};

/* A request ending in the main context: the backend's last touch is the decrement. */
void complete_request(void *opaque)
{
    Completion *c = static_cast<Completion *>(opaque);

    c->completed++;
    // The waiting blk_unref may delete the backend once this reaches 0, so c->blk must not be used
    // after it.
    std::atomic_ref<unsigned int>(c->blk->in_flight).fetch_sub(1);
    aio_wait_kick();
}

TEST(BlockBackend, the_last_release_waits_for_requests_in_flight)
{
    test_main_loop_init();
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    Completion c = {blk, 0};

    // Two requests are faked by hand, one for each bottom half scheduled below, so the count goes
    // 2, 1, 0. With fewer bottom halves than the count it would not reach 0.
    std::atomic_ref<unsigned int>(blk->in_flight).store(2);
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), complete_request, &c, "complete");
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), complete_request, &c, "complete");
    // Nothing polls the event loop before this call, so the two completions have to run inside it.
    // They write to c on this stack, which outlives them.
    blk_unref(blk);
    EXPECT_EQ(c.completed, 2);
    EXPECT_TRUE(all_backends().empty());
}

TEST(BlockBackendDeathTest, creating_and_releasing_belong_to_the_main_loop)
{
    test_main_loop_init();
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);

    // The statement runs in a child process, so the backend made above is untouched in this one
    // and still has to be released at the end. The empty pattern accepts any message.
    EXPECT_DEATH(std::thread([] { blk_new(nullptr, 0, BLK_PERM_MASK_ALL); }).join(), "");
    EXPECT_DEATH(std::thread([blk] { blk_unref(blk); }).join(), "");
    blk_unref(blk);
}

} // namespace
