/*
 * Marking writes in dirty bitmaps: bdrv_set_dirty for 4 KiB writes walking
 * a 1 GiB node that carries one bitmap of 64 KiB granularity (the node's
 * mutex, the list walk and the hierarchical bitmap's levels), against the
 * anchor of setting the same granule bits in a flat vector of words; and
 * the same call on a node without bitmaps, which returns before the mutex.
 * The bit store's own share is measured too: hbitmap_set alone on a store
 * of the same shape, without the node's mutex and list.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <vector>

#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/io/dirty-bitmap.h"
#include "util/async/main-loop.h"
#include "util/module.h"

namespace {

constexpr int64_t kLength = INT64_C(1) << 30;
constexpr int64_t kWrite = 4096;
constexpr int kGranularityBits = 16;

int64_t constant_getlength(BlockDriverState *bs)
{
    (void)bs;
    return kLength;
}

BlockDriver bench_driver = {
    .format_name = "bench-dirty",
    .bdrv_co_getlength = constant_getlength,
};

BlockDriverState *bench_node(void)
{
    BlockDriverState *bs = bdrv_new();
    bs->drv = &bench_driver;
    bs->bl.variable_length = true;
    return bs;
}

void BM_set_dirty_one_bitmap(benchmark::State &state)
{
    BlockDriverState *bs = bench_node();
    BdrvDirtyBitmap *bm =
        bdrv_create_dirty_bitmap(bs, 1u << kGranularityBits, "bench", &error_abort);
    int64_t off = 0;
    for (auto _ : state) {
        bdrv_set_dirty(bs, off, kWrite);
        off = (off + kWrite) & (kLength - 1);
    }
    benchmark::DoNotOptimize(bdrv_get_dirty_count(bm));
    bdrv_release_dirty_bitmap(bm);
    bdrv_unref(bs);
}

void BM_flat_words(benchmark::State &state)
{
    std::vector<uint64_t> words(kLength >> kGranularityBits >> 6);
    int64_t off = 0;
    for (auto _ : state) {
        uint64_t first = off >> kGranularityBits;
        uint64_t last = (off + kWrite - 1) >> kGranularityBits;
        for (uint64_t g = first; g <= last; g++) {
            words[g >> 6] |= UINT64_C(1) << (g & 63);
        }
        benchmark::DoNotOptimize(words.data());
        off = (off + kWrite) & (kLength - 1);
    }
}

void BM_hbitmap_set_alone(benchmark::State &state)
{
    HBitmap *hb = hbitmap_alloc(kLength, kGranularityBits);
    int64_t off = 0;
    for (auto _ : state) {
        hbitmap_set(hb, off, kWrite);
        off = (off + kWrite) & (kLength - 1);
    }
    benchmark::DoNotOptimize(hbitmap_count(hb));
    hbitmap_free(hb);
}

void BM_set_dirty_no_bitmap(benchmark::State &state)
{
    BlockDriverState *bs = bench_node();
    int64_t off = 0;
    for (auto _ : state) {
        bdrv_set_dirty(bs, off, kWrite);
        off = (off + kWrite) & (kLength - 1);
    }
    bdrv_unref(bs);
}

BENCHMARK(BM_set_dirty_one_bitmap);
BENCHMARK(BM_flat_words);
BENCHMARK(BM_hbitmap_set_alone);
BENCHMARK(BM_set_dirty_no_bitmap);

} // namespace

int main(int argc, char **argv)
{
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    if (yova_init_main_loop(&error_abort) < 0) {
        return 1;
    }
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(reporter, {
                                    {"BM_set_dirty_one_bitmap", "BM_flat_words",
                                     "bdrv_set_dirty, one bitmap vs flat words"},
                                    {"BM_hbitmap_set_alone", "BM_flat_words",
                                     "hbitmap_set alone vs flat words"},
                                    {"BM_set_dirty_no_bitmap", "BM_flat_words",
                                     "bdrv_set_dirty, no bitmap vs flat words"},
                                });
    benchmark::Shutdown();
    return 0;
}
