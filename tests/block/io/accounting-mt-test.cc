/*
 * I/O accounting across threads: one writer replacing and clearing the read
 * histogram while eight readers close read cookies, each reader a fixed
 * number of times, so the totals can be checked afterwards.
 */
#include "block/io/accounting.h"

#include <gtest/gtest.h>

#include <atomic>

#include "util/thread.h"

namespace accounting_mt_test {

namespace {

constexpr int READERS = 8;
constexpr int ITERATIONS = 4000;
constexpr int64_t READ_BYTES = 4096;

struct Race {
    BlockAcctStats stats;
    std::atomic<int> readers_left;
    /* Checked by the writer under the stats' lock, reported by the test. */
    std::atomic<int> bad_histograms;
    std::atomic<int> checks;
};

uint64List second_list[] = {{&second_list[1], 800},
                            {&second_list[2], 3000},
                            {&second_list[3], 20000},
                            {nullptr, 200000}};
uint64List first_list[] = {{&first_list[1], 1000}, {&first_list[2], 5000}, {nullptr, 50000}};

/* Whatever histogram is in force holds no more counts than reads were done. */
void check_read_histogram(Race *race)
{
    YovaMutexGuard guard(&race->stats.lock);
    const BlockLatencyHistogram &hist = race->stats.latency_histogram[BLOCK_ACCT_READ];
    uint64_t sum = 0;

    if (hist.bins) {
        for (int i = 0; i < hist.bin_count; i++) {
            sum += hist.bins[i];
        }
    }
    bool shape_ok =
        hist.bins ? (hist.bin_count == 4 || hist.bin_count == 5) : hist.bin_count == 0;
    if (!shape_ok || sum > race->stats.operations[BLOCK_ACCT_READ]) {
        race->bad_histograms.fetch_add(1, std::memory_order_relaxed);
    }
    race->checks.fetch_add(1, std::memory_order_relaxed);
}

void *writer(void *opaque)
{
    Race *race = static_cast<Race *>(opaque);

    /*
     * One round at least: on a busy machine the readers may all be done
     * before this thread first runs.
     */
    do {
        block_latency_histogram_set(&race->stats, BLOCK_ACCT_READ, first_list);
        check_read_histogram(race);
        block_latency_histogram_set(&race->stats, BLOCK_ACCT_READ, second_list);
        check_read_histogram(race);
        block_latency_histograms_clear(&race->stats);
    } while (race->readers_left.load(std::memory_order_relaxed) > 0);
    /* Leave a histogram in force, for the final check. */
    block_latency_histogram_set(&race->stats, BLOCK_ACCT_READ, second_list);
    return nullptr;
}

void *reader(void *opaque)
{
    Race *race = static_cast<Race *>(opaque);
    BlockAcctCookie cookie;

    for (int i = 0; i < ITERATIONS; i++) {
        block_acct_start(&race->stats, &cookie, READ_BYTES, BLOCK_ACCT_READ);
        block_acct_done(&race->stats, &cookie);
    }
    race->readers_left.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

TEST(AccountingRace, readers_and_a_histogram_writer_keep_every_count)
{
    Race storage{};
    Race *race = &storage;
    YovaThread threads[1 + READERS] = {};

    block_acct_init(&race->stats);
    block_acct_add_interval(&race->stats, 60);
    race->readers_left.store(READERS);
    yova_thread_create(&threads[0], "hist-writer", writer, race, YOVA_THREAD_JOINABLE);
    for (int i = 1; i <= READERS; i++) {
        yova_thread_create(&threads[i], "hist-reader", reader, race, YOVA_THREAD_JOINABLE);
    }
    for (YovaThread &thread : threads) {
        yova_thread_join(&thread);
    }

    const uint64_t reads = (uint64_t)READERS * ITERATIONS;
    EXPECT_EQ(race->stats.operations[BLOCK_ACCT_READ], reads);
    EXPECT_EQ(race->stats.bytes_total[BLOCK_ACCT_READ], reads * READ_BYTES);
    EXPECT_EQ(race->stats.failed_operations[BLOCK_ACCT_READ], 0u);
    EXPECT_GT(race->checks.load(), 0);
    EXPECT_EQ(race->bad_histograms.load(), 0);

    check_read_histogram(race);
    EXPECT_EQ(race->bad_histograms.load(), 0);
    EXPECT_EQ(race->stats.latency_histogram[BLOCK_ACCT_READ].bin_count, 5);

    /* Cleanup releases the histogram still in force. */
    block_acct_cleanup(&race->stats);
}

} // namespace

} // namespace accounting_mt_test
