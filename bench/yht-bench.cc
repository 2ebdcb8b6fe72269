/*
 * Lookups in the concurrent hash table against the anchor every caller
 * would otherwise write: a std::unordered_map behind a mutex. Both hold the
 * same 64 Ki entries and are read by 1 and 8 threads at random keys. The
 * table is read once with a read-side section around each lookup (what a
 * caller that is not already in one pays) and once inside a section held
 * across the loop. Prints the throughput ratios at the end.
 *
 * The reading threads do not register with RCU: nothing is written while
 * they run, so no grace period waits for them (and thread 0 is the main
 * thread, which is registered already).
 */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/rcu.h"
#include "util/yht.h"

namespace {

constexpr uint32_t N_ENTRIES = 1 << 16;

struct Entry {
    uint64_t key;
    uint32_t hash;
};

uint32_t key_hash(uint64_t key)
{
    /* The 64-bit finaliser of MurmurHash3, folded to 32 bits. */
    key ^= key >> 33;
    key *= UINT64_C(0xff51afd7ed558ccd);
    key ^= key >> 33;
    key *= UINT64_C(0xc4ceb9fe1a85ec53);
    key ^= key >> 33;
    return (uint32_t)key;
}

bool entry_cmp(const void *a, const void *b)
{
    return static_cast<const Entry *>(a)->key == static_cast<const Entry *>(b)->key;
}

struct Tables {
    std::vector<Entry> entries;
    struct yht ht;
    std::mutex mutex;
    std::unordered_map<uint64_t, Entry *> map;

    Tables() : entries(N_ENTRIES)
    {
        yht_init(&ht, entry_cmp, N_ENTRIES, YHT_MODE_AUTO_RESIZE);
        map.reserve(N_ENTRIES);
        for (uint32_t i = 0; i < N_ENTRIES; i++) {
            uint64_t key = i * UINT64_C(0x9e3779b97f4a7c15);
            entries[i] = {key, key_hash(key)};
            yht_insert(&ht, &entries[i], entries[i].hash, nullptr);
            map.emplace(entries[i].key, &entries[i]);
        }
    }
};

Tables &tables()
{
    static Tables t;
    return t;
}

/* The keys one thread looks up, in a fixed pseudo-random order. */
std::vector<Entry> lookup_keys(int thread)
{
    std::vector<Entry> keys(4096);
    uint32_t x = 0x2545f491u * (thread + 1);
    for (Entry &k : keys) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        k = tables().entries[x % N_ENTRIES];
    }
    return keys;
}

void BM_yht_lookup_rcu_each(benchmark::State &state)
{
    const struct yht *ht = &tables().ht;
    std::vector<Entry> keys = lookup_keys(state.thread_index());
    size_t i = 0;

    for (auto _ : state) {
        const Entry &k = keys[i++ % keys.size()];
        rcu_read_lock();
        benchmark::DoNotOptimize(yht_lookup(ht, &k, k.hash));
        rcu_read_unlock();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_yht_lookup(benchmark::State &state)
{
    const struct yht *ht = &tables().ht;
    std::vector<Entry> keys = lookup_keys(state.thread_index());
    size_t i = 0;

    rcu_read_lock();
    for (auto _ : state) {
        const Entry &k = keys[i++ % keys.size()];
        benchmark::DoNotOptimize(yht_lookup(ht, &k, k.hash));
    }
    rcu_read_unlock();
    state.SetItemsProcessed(state.iterations());
}

void BM_mutex_unordered_map(benchmark::State &state)
{
    Tables &t = tables();
    std::vector<Entry> keys = lookup_keys(state.thread_index());
    size_t i = 0;

    for (auto _ : state) {
        const Entry &k = keys[i++ % keys.size()];
        std::lock_guard<std::mutex> guard(t.mutex);
        auto it = t.map.find(k.key);
        benchmark::DoNotOptimize(it == t.map.end() ? nullptr : it->second);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_yht_lookup_rcu_each)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_yht_lookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_mutex_unordered_map)->Threads(1)->Threads(8)->UseRealTime();

/* Keeps each run's throughput so the ratios can be printed after. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (!run.error_occurred && it != run.counters.end()) {
                rates[run.benchmark_name()] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios()
    {
        static const char *const ours[][2] = {
            {"BM_yht_lookup_rcu_each", "yht lookup, section each"},
            {"BM_yht_lookup", "yht lookup, section held"},
        };
        for (const char *threads : {"1", "8"}) {
            std::string suffix = std::string("/real_time/threads:") + threads;
            double anchor = rates["BM_mutex_unordered_map" + suffix];
            for (const auto &o : ours) {
                double rate = rates[o[0] + suffix];
                if (rate > 0 && anchor > 0) {
                    printf("ratio %-26s vs mutex+unordered_map, %s thread(s): "
                           "%.2fx the throughput\n",
                           o[1], threads, rate / anchor);
                }
            }
        }
    }

private:
    std::map<std::string, double> rates;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    tables();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
