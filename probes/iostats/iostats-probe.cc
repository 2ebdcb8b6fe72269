/*
 * iostats-probe: races one thread that keeps replacing and clearing the
 * read-latency histogram of a block backend against eight threads that keep
 * accounting reads into it, for two seconds. It passes when every thread
 * runs to its end without the program crashing or aborting; the accounting's
 * own lock is what makes that so, and no counter value is checked.
 */
#include <glib.h>

#include <atomic>

#include "block/io/accounting.h"
#include "block/io/block-backend.h"
#include "util/async/main-loop.h"
#include "util/exec-path.h"
#include "util/module.h"
#include "util/thread.h"

enum { RACE_READERS = 8 };
#define RACE_DURATION_US 2000000

/* Latency boundaries in nanoseconds: four bins, then five. */
static uint64List boundaries_a[] = {
    {&boundaries_a[1], 1000},
    {&boundaries_a[2], 5000},
    {NULL, 50000},
};
static uint64List boundaries_b[] = {
    {&boundaries_b[1], 800},
    {&boundaries_b[2], 3000},
    {&boundaries_b[3], 20000},
    {NULL, 200000},
};

/* Publishes nothing but itself, so relaxed accesses are enough. */
static std::atomic<bool> stop;

static void *writer_thread(void *opaque)
{
    BlockAcctStats *stats = static_cast<BlockAcctStats *>(opaque);

    while (!stop.load(std::memory_order_relaxed)) {
        block_latency_histogram_set(stats, BLOCK_ACCT_READ, boundaries_a);
        block_latency_histogram_set(stats, BLOCK_ACCT_READ, boundaries_b);
        block_latency_histograms_clear(stats);
    }
    return NULL;
}

static void *reader_thread(void *opaque)
{
    BlockAcctStats *stats = static_cast<BlockAcctStats *>(opaque);
    BlockAcctCookie cookie;

    while (!stop.load(std::memory_order_relaxed)) {
        block_acct_start(stats, &cookie, 4096, BLOCK_ACCT_READ);
        block_acct_done(stats, &cookie);
    }
    return NULL;
}

static void test_latency_histogram_race(void)
{
    BlockBackend *blk = blk_new(yova_get_aio_context(), BLK_PERM_MASK_ALL, BLK_PERM_MASK_ALL);
    BlockAcctStats *stats = blk_get_stats(blk);
    YovaThread threads[1 + RACE_READERS] = {};

    g_assert(block_latency_histogram_set(stats, BLOCK_ACCT_READ, boundaries_a) == 0);

    stop.store(false, std::memory_order_relaxed);
    yova_thread_create(&threads[0], "hist-writer", writer_thread, stats, YOVA_THREAD_JOINABLE);
    for (int i = 1; i <= RACE_READERS; i++) {
        yova_thread_create(&threads[i], "hist-reader", reader_thread, stats,
                           YOVA_THREAD_JOINABLE);
    }

    g_usleep(RACE_DURATION_US);
    stop.store(true, std::memory_order_relaxed);

    for (YovaThread &thread : threads) {
        yova_thread_join(&thread);
    }
    blk_unref(blk);
}

int main(int argc, char **argv)
{
    yova_init_exec_dir(argv[0]);
    module_call_init(MODULE_INIT_BLOCK_DRIVER);
    yova_init_main_loop(&error_abort);

    g_test_init(&argc, &argv, NULL);
    g_test_add_func("/block-accounting/latency_histogram_race", test_latency_histogram_race);
    return g_test_run();
}
