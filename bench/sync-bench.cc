/*
 * Uncontended costs of the synchronisation primitives, each against an
 * anchor measured in the same run: the POSIX mutex called directly, the
 * bare atomic operations each primitive is built from, and a word-reading
 * loop for the bitmap search. Prints the ratios at the end.
 */
#include <benchmark/benchmark.h>

#include "bench/ratio-reporter.h"
#include <pthread.h>
#include <stdio.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "util/bitmap.h"
#include "util/lockcnt.h"
#include "util/rcu.h"
#include "util/thread.h"

namespace {

void BM_yova_mutex(benchmark::State &state)
{
    YovaMutex mutex;
    yova_mutex_init(&mutex);
    for (auto _ : state) {
        yova_mutex_lock(&mutex);
        yova_mutex_unlock(&mutex);
    }
    yova_mutex_destroy(&mutex);
}

void BM_pthread_mutex(benchmark::State &state)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
}

void BM_rcu_read_section(benchmark::State &state)
{
    for (auto _ : state) {
        rcu_read_lock();
        rcu_read_unlock();
    }
}

/* The two stores and two full barriers a read-side section needs at least. */
void BM_two_fenced_stores(benchmark::State &state)
{
    static thread_local uint64_t word;
    for (auto _ : state) {
        std::atomic_ref<uint64_t>(word).store(1, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        std::atomic_ref<uint64_t>(word).store(0, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

void BM_lockcnt_inc_dec(benchmark::State &state)
{
    YovaLockCnt lockcnt;
    yova_lockcnt_init(&lockcnt);
    for (auto _ : state) {
        yova_lockcnt_inc(&lockcnt);
        yova_lockcnt_dec(&lockcnt);
    }
}

void BM_atomic_add_sub(benchmark::State &state)
{
    std::atomic<int> word{0};
    for (auto _ : state) {
        word.fetch_add(4);
        word.fetch_sub(4);
        benchmark::DoNotOptimize(word);
    }
}

void BM_event_set_reset(benchmark::State &state)
{
    YovaEvent ev;
    yova_event_init(&ev, false);
    for (auto _ : state) {
        yova_event_set(&ev);
        yova_event_reset(&ev);
    }
    yova_event_destroy(&ev);
}

void BM_atomic_xchg_or(benchmark::State &state)
{
    std::atomic<unsigned int> word{1};
    for (auto _ : state) {
        word.exchange(0);
        word.fetch_or(1);
        benchmark::DoNotOptimize(word);
    }
}

constexpr uint64_t SEARCH_BITS = 1 << 20;

std::vector<uint64_t> &sparse_map()
{
    static std::vector<uint64_t> map = [] {
        std::vector<uint64_t> m(SEARCH_BITS / 64);
        m.back() = UINT64_C(1) << 63; /* the only set bit: the scan reads every word */
        return m;
    }();
    return map;
}

void BM_find_next_bit(benchmark::State &state)
{
    const uint64_t *map = sparse_map().data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_next_bit(map, SEARCH_BITS, 0));
    }
}

void BM_read_words(benchmark::State &state)
{
    const uint64_t *map = sparse_map().data();
    for (auto _ : state) {
        uint64_t acc = 0;
        for (uint64_t i = 0; i < SEARCH_BITS / 64; i++) {
            acc |= map[i];
        }
        benchmark::DoNotOptimize(acc);
    }
}

BENCHMARK(BM_yova_mutex);
BENCHMARK(BM_pthread_mutex);
BENCHMARK(BM_rcu_read_section);
BENCHMARK(BM_two_fenced_stores);
BENCHMARK(BM_lockcnt_inc_dec);
BENCHMARK(BM_atomic_add_sub);
BENCHMARK(BM_event_set_reset);
BENCHMARK(BM_atomic_xchg_or);
BENCHMARK(BM_find_next_bit);
BENCHMARK(BM_read_words);

/* Keeps each run's time per iteration so the ratios can be printed after. */

} // namespace

int main(int argc, char **argv)
{
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(
        reporter,
        {
            {"BM_yova_mutex", "BM_pthread_mutex", "mutex lock+unlock vs pthread"},
            {"BM_rcu_read_section", "BM_two_fenced_stores", "RCU section vs two fenced stores"},
            {"BM_lockcnt_inc_dec", "BM_atomic_add_sub", "lockcnt inc+dec vs atomic add+sub"},
            {"BM_event_set_reset", "BM_atomic_xchg_or", "event set+reset vs xchg+or"},
            {"BM_find_next_bit", "BM_read_words", "find_next_bit 1 Mbit vs word-read loop"},
        });
    benchmark::Shutdown();
    return 0;
}
