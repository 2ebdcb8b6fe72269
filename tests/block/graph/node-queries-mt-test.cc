/*
 * The block-status cache across threads: readers (lookups and range
 * invalidations, no lock) in several threads while a coroutine keeps
 * replacing the record under RCU. Every answer a reader gets must be one
 * a published record gives, and ThreadSanitizer must stay quiet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "block/graph/block.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/rcu.h"

namespace node_queries_mt_test {

namespace {

class BlockStatusCacheThreads : public BlockGraphTest {};

TEST_F(BlockStatusCacheThreads, readers_and_a_writer_race_cleanly)
{
    BlockDriverState *bs = bdrv_new();
    std::atomic<bool> stop{false};
    constexpr int64_t kChunk = 4096;

    std::vector<std::thread> readers;
    for (int i = 0; i < 3; i++) {
        readers.emplace_back([&, i] {
            rcu_register_thread();
            while (!stop.load()) {
                int64_t pnum = 0;
                /* Every record the writer publishes starts on a chunk and spans one. */
                if (bdrv_bsc_is_data(bs, kChunk * i, &pnum)) {
                    EXPECT_EQ(pnum, kChunk);
                }
                if (i == 2) {
                    bdrv_bsc_invalidate_range(bs, 0, 3 * kChunk);
                }
            }
            rcu_unregister_thread();
        });
    }
    test_co_run([&] {
        for (int round = 0; round < 20000; round++) {
            bdrv_bsc_fill(bs, kChunk * (round % 3), kChunk);
        }
    });
    stop = true;
    for (std::thread &t : readers) {
        t.join();
    }
    bdrv_unref(bs);
    drain_call_rcu();
}

} // namespace

} // namespace node_queries_mt_test
