/*
 * The accounting race of iostats-probe, for a fixed count: eight readers
 * each close a fixed number of 4096-byte read cookies while one writer keeps
 * replacing and clearing the read histogram. The anchor runs the same
 * threads, the readers incrementing three counters under one plain mutex and
 * the writer taking that mutex as often as the histogram writer takes the
 * statistics' lock. Prints anchor time / accounting time.
 */
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdio.h>

#include <atomic>

#include "bench/ratio-reporter.h"
#include "block/io/accounting.h"
#include "util/thread.h"

namespace {

// Times two versions of the same contest and prints their ratio. Each iteration starts one writer
// and the readers on a shared Race, and the writer loops until the last reader has counted itself
// out, so the readers' fixed work sets the length of a run. run_race takes the thread bodies as
// arguments, which keeps thread start and join costs alike on both sides. A change to one pair of
// bodies needs its counterpart in the other, or the ratio stops comparing like with like.
constexpr int READERS = 8;
constexpr int READS_PER_READER = 20000;

// The lists are linked through static arrays, so nothing is allocated or freed for them. This one
// has four boundaries and the next three, so each replacement changes the histogram's size as well
// as its limits.
uint64List boundaries_b[] = {{&boundaries_b[1], 800},
                             {&boundaries_b[2], 3000},
                             {&boundaries_b[3], 20000},
                             {nullptr, 200000}};
uint64List boundaries_a[] = {
    {&boundaries_a[1], 1000}, {&boundaries_a[2], 5000}, {nullptr, 50000}};

struct Race {
    // Counts down from READERS to 0 and is the writer's only stop signal.
    std::atomic<int> readers_left;
    BlockAcctStats stats;
    /* The anchor's state. */
    pthread_mutex_t mutex;
    uint64_t bytes, operations, total_time;
    uint64_t histogram_generation;
};

void *acct_writer(void *opaque)
{
    Race *race = static_cast<Race *>(opaque);
    // Relaxed order is enough, as the counter publishes no other data; the joins in run_race make
    // the results visible.
    while (race->readers_left.load(std::memory_order_relaxed) > 0) {
        block_latency_histogram_set(&race->stats, BLOCK_ACCT_READ, boundaries_a);
        block_latency_histogram_set(&race->stats, BLOCK_ACCT_READ, boundaries_b);
        block_latency_histograms_clear(&race->stats);
    }
    return nullptr;
}

void *acct_reader(void *opaque)
{
    Race *race = static_cast<Race *>(opaque);
    // Each reader has its own cookie and reuses it, so only the statistics are contended.
    BlockAcctCookie cookie;
    for (int i = 0; i < READS_PER_READER; i++) {
        block_acct_start(&race->stats, &cookie, 4096, BLOCK_ACCT_READ);
        block_acct_done(&race->stats, &cookie);
    }
    race->readers_left.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

void *mutex_writer(void *opaque)
{
    Race *race = static_cast<Race *>(opaque);
    while (race->readers_left.load(std::memory_order_relaxed) > 0) {
        // One round for each of the three histogram calls in acct_writer.
        for (int step = 0; step < 3; step++) {
            pthread_mutex_lock(&race->mutex);
            race->histogram_generation++;
            pthread_mutex_unlock(&race->mutex);
        }
    }
    return nullptr;
}

void *mutex_reader(void *opaque)
{
    Race *race = static_cast<Race *>(opaque);
    for (int i = 0; i < READS_PER_READER; i++) {
        pthread_mutex_lock(&race->mutex);
        race->bytes += 4096;
        race->operations++;
        // The loop index stands in for a latency, so the anchor reads no clock.
        race->total_time += i;
        pthread_mutex_unlock(&race->mutex);
    }
    race->readers_left.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

void run_race(Race *race, void *(*writer)(void *), void *(*reader)(void *))
{
    YovaThread threads[1 + READERS];

    // Set before any thread starts: a writer that saw 0 would leave at once and the readers would
    // run uncontended.
    race->readers_left.store(READERS, std::memory_order_relaxed);
    yova_thread_create(&threads[0], "hist-writer", writer, race, YOVA_THREAD_JOINABLE);
    for (int i = 1; i <= READERS; i++) {
        yova_thread_create(&threads[i], "hist-reader", reader, race, YOVA_THREAD_JOINABLE);
    }
    // All nine threads are joined before returning, so the caller may reuse or destroy the Race.
    for (YovaThread &thread : threads) {
        yova_thread_join(&thread);
    }
}

void BM_accounting_race(benchmark::State &state)
{
    Race race{};
    block_acct_init(&race.stats);
    for (auto _ : state) {
        run_race(&race, acct_writer, acct_reader);
    }
    // The statistics add up over all iterations: 8 x 20000 is 160000 reads for each, so 480000
    // after three. They are read without a lock because every thread has been joined.
    if (race.stats.operations[BLOCK_ACCT_READ] !=
        (uint64_t)READERS * READS_PER_READER * state.iterations()) {
        state.SkipWithError("reads were lost");
    }
    block_acct_cleanup(&race.stats);
}

void BM_mutex_counters_race(benchmark::State &state)
{
    Race race{};
    pthread_mutex_init(&race.mutex, nullptr);
    for (auto _ : state) {
        run_race(&race, mutex_writer, mutex_reader);
    }
    // Uses the total so that the counting cannot be optimized away.
    benchmark::DoNotOptimize(race.total_time);
    pthread_mutex_destroy(&race.mutex);
}

// The work happens in other threads, so wall time is what counts. UseRealTime also adds the
// "/real_time" suffix that main looks the results up by.
BENCHMARK(BM_accounting_race)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_mutex_counters_race)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    // Above 1 the accounting is the faster: 20 ms against an anchor of 10 ms prints 0.50.
    printf("accounting race vs mutex counters: %.2f\n",
           reporter.ratio("BM_accounting_race/real_time", "BM_mutex_counters_race/real_time"));
    return 0;
}
