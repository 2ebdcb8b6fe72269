/*
 * Statistics queries against accounting in another thread: while a thread
 * keeps accounting reads of a backend, every query of the main thread must
 * see a consistent copy, the read count equal to the sum of the read
 * histogram's bins (both are updated under the statistics lock, and the
 * query copies them under it).
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "block/io/accounting.h"
#include "block/io/block-backend.h"
#include "block/monitor/queries.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/test-block-driver-gtest.h"
#include "yapi/yapi-types-block-core.h"

namespace block_queries_mt_test {

namespace {

class BlockQueriesThreads : public BlockGraphTest {};

TEST_F(BlockQueriesThreads, every_query_sees_reads_and_their_histogram_alike)
{
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    ASSERT_TRUE(monitor_add_blk(blk, "q", &error_abort));
    BlockAcctStats *stats = blk_get_stats(blk);
    uint64List b2 = {nullptr, 50000}, b1 = {&b2, 1000};
    /* Set before the first read: every accounted read lands in a bin. */
    ASSERT_EQ(block_latency_histogram_set(stats, BLOCK_ACCT_READ, &b1), 0);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> accounted{0};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            BlockAcctCookie cookie;
            block_acct_start(stats, &cookie, 4096, BLOCK_ACCT_READ);
            block_acct_done(stats, &cookie);
            if (accounted.fetch_add(1, std::memory_order_relaxed) == 0) {
                accounted.notify_all();
            }
        }
    });

    /*
     * The queries must overlap the accounting: they start once the reader
     * has counted something and go on until it has counted more, however
     * the threads are scheduled.
     */
    {
        Watchdog dog("the reader's first read");
        accounted.wait(0);
    }
    int64_t before = accounted.load();
    int mismatches = 0;
    int64_t last = 0;
    for (int i = 0; i < 1000 || accounted.load() == before; i++) {
        BlockStatsList *list = ymp_query_blockstats(false, false, &error_abort);
        BlockDeviceStats *ds = list->value->stats;
        uint64_t bins = 0;
        for (uint64List *e = ds->rd_latency_histogram->bins; e; e = e->next) {
            bins += e->value;
        }
        mismatches += (uint64_t)ds->rd_operations != bins;
        EXPECT_GE(ds->rd_operations, last);
        last = ds->rd_operations;
        yapi_free_BlockStatsList(list);
    }
    stop = true;
    reader.join();

    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(last, 0);
    monitor_remove_blk(blk);
    blk_unref(blk);
}

} // namespace

} // namespace block_queries_mt_test
