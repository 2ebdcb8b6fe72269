/*
 * The hierarchical bitmap against the flat bitmap holding the same bits, in
 * the shape of dirty tracking of a large disk: 2^24 groups with 1024 short
 * dirty runs. Measured: setting and clearing the runs, and walking the dirty
 * runs with next-dirty / next-zero searches.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <random>
#include <vector>

#include "bench/ratio-reporter.h"
#include "util/bitmap.h"
#include "util/hbitmap.h"

namespace {

constexpr uint64_t BITS = UINT64_C(1) << 24;
constexpr int RUNS = 1024;

struct Run {
    uint64_t start, count;
};

// Built once, on the first call, from a fixed seed, so both bitmaps get the same runs in the same
// order. The runs are unsorted and may overlap.
const std::vector<Run> &runs()
{
    static std::vector<Run> r = [] {
        std::mt19937_64 rng(1);
        std::vector<Run> v;
        for (int i = 0; i < RUNS; i++) {
            // Length is 1 to 256, and the start stays below BITS - count, so a run never passes
            // the end: with count 256 the last possible start is 16776959 and its last bit
            // 16777214.
            uint64_t count = rng() % 256 + 1;
            v.push_back({rng() % (BITS - count), count});
        }
        return v;
    }();
    return r;
}

/* The anchor: the same bits in the flat bitmap, searched word by word. */
struct FlatBits {
    // Starts all zero. 2^24 / 64 gives 262144 words with no remainder; a BITS that is not a
    // multiple of 64 would lose its tail here.
    std::vector<uint64_t> words = std::vector<uint64_t>(BITS / 64);

    void set(const Run &r) { bitmap_set(words.data(), r.start, r.count); }
    void clear(const Run &r) { bitmap_clear(words.data(), r.start, r.count); }
};

void BM_hbitmap_set_reset(benchmark::State &state)
{
    HBitmap *hb = hbitmap_alloc(BITS, 0);
    for (auto _ : state) {
        for (const Run &r : runs()) {
            hbitmap_set(hb, r.start, r.count);
        }
        // Clearing every run again leaves the bitmap empty, so each iteration sets bits from the
        // same state.
        for (const Run &r : runs()) {
            hbitmap_reset(hb, r.start, r.count);
        }
    }
    hbitmap_free(hb);
}

void BM_flat_set_reset(benchmark::State &state)
{
    FlatBits flat;
    for (auto _ : state) {
        for (const Run &r : runs()) {
            flat.set(r);
        }
        for (const Run &r : runs()) {
            flat.clear(r);
        }
        benchmark::DoNotOptimize(flat.words.data());
    }
}

void BM_hbitmap_next_dirty(benchmark::State &state)
{
    HBitmap *hb = hbitmap_alloc(BITS, 0);
    for (const Run &r : runs()) {
        hbitmap_set(hb, r.start, r.count);
    }
    // The bits are set before timing starts, so only the walk is measured.
    for (auto _ : state) {
        int64_t pos = 0, start, count, found = 0;
        while (hbitmap_next_dirty_area(hb, pos, BITS, INT64_MAX, &start, &count)) {
            // Resumes just past the area found. Overlapping or touching runs come back as one
            // area, so found can be less than RUNS.
            pos = start + count;
            found++;
        }
        benchmark::DoNotOptimize(found);
    }
    hbitmap_free(hb);
}

void BM_flat_next_dirty(benchmark::State &state)
{
    FlatBits flat;
    for (const Run &r : runs()) {
        flat.set(r);
    }
    const uint64_t *map = flat.words.data();
    for (auto _ : state) {
        uint64_t pos = 0, found = 0;
        // A search without a hit returns BITS, which ends the walk. For a lone run at 100 of
        // length 5, pos goes to 100, then 105, and the next search starts there.
        while ((pos = find_next_bit(map, BITS, pos)) < BITS) {
            pos = find_next_zero_bit(map, BITS, pos);
            found++;
        }
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_hbitmap_set_reset);
BENCHMARK(BM_flat_set_reset);
BENCHMARK(BM_hbitmap_next_dirty);
BENCHMARK(BM_flat_next_dirty);

} // namespace

int main(int argc, char **argv)
{
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    // The names must match the registered functions exactly, as the results are looked up by
    // string.
    printf("ratio set+reset of %d runs: hbitmap %.2fx the flat bitmap\n", RUNS,
           reporter.ratio("BM_hbitmap_set_reset", "BM_flat_set_reset"));
    // The 2^24 is fixed text and has to be changed together with BITS.
    printf("ratio next-dirty walk of %d runs in 2^24 bits: hbitmap %.2fx the flat bitmap\n",
           RUNS, reporter.ratio("BM_hbitmap_next_dirty", "BM_flat_next_dirty"));
    benchmark::Shutdown();
    return 0;
}
