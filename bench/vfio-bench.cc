/*
 * The registered-buffer hit of the NVMe path: yova_vfio_dma_map of an
 * address inside one of 64 fixed mappings, which answers from the sorted
 * array without a kernel call. Anchor: std::upper_bound over the same
 * array under the same mutex, in the same run. The device is opened
 * through the simulated VFIO kernel of the tests; no call of the measured
 * loop reaches it.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

#include "bench/ratio-reporter.h"
#include "tests/support/vfio-kernel.h"
#include "util/async/vfio.h"

namespace {

constexpr int MAPPINGS = 64;
constexpr int PAGES_PER_MAPPING = 4;

YOVAVFIOState *state;
/* Addresses inside the mappings, in an order that defeats the branch predictor. */
std::vector<void *> probes;

void set_up(void)
{
    const uint64_t page = getpagesize();
    state = yova_vfio_open_pci(VfioKernel::DEVICE, &error_abort);
    for (int i = 0; i < MAPPINGS; i++) {
        uint64_t host = 0x7e0000000000ULL + (uint64_t)i * (PAGES_PER_MAPPING + 1) * page;
        yova_vfio_dma_map(state, (void *)(uintptr_t)host, PAGES_PER_MAPPING * page, false,
                          nullptr, &error_abort);
        for (int p = 0; p < PAGES_PER_MAPPING; p++) {
            probes.push_back((void *)(uintptr_t)(host + p * page));
        }
    }
    std::shuffle(probes.begin(), probes.end(), std::mt19937(64));
}

void BM_vfio_dma_map_hit(benchmark::State &s)
{
    const size_t page = getpagesize();
    size_t i = 0;
    for (auto _ : s) {
        uint64_t iova;
        yova_vfio_dma_map(state, probes[i], page, true, &iova, nullptr);
        benchmark::DoNotOptimize(iova);
        i = (i + 1) % probes.size();
    }
}

void BM_upper_bound_anchor(benchmark::State &s)
{
    size_t i = 0;
    for (auto _ : s) {
        uintptr_t addr = (uintptr_t)probes[i];
        uint64_t iova;
        {
            YovaMutexGuard guard(&state->lock);
            IOVAMapping *end = state->mappings + state->nr_mappings;
            IOVAMapping *m = std::upper_bound(
                state->mappings, end, addr,
                [](uintptr_t a, const IOVAMapping &x) { return a < (uintptr_t)x.host; });
            m--;
            iova = m->iova + (addr - (uintptr_t)m->host);
        }
        benchmark::DoNotOptimize(iova);
        i = (i + 1) % probes.size();
    }
}

BENCHMARK(BM_vfio_dma_map_hit);
BENCHMARK(BM_upper_bound_anchor);

} // namespace

int main(int argc, char **argv)
{
    VfioKernel kernel;
    set_up();
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    printf("ratio fixed-mapping hit of yova_vfio_dma_map: %.2fx the speed of "
           "std::upper_bound under the same mutex\n",
           reporter.ratio("BM_vfio_dma_map_hit", "BM_upper_bound_anchor"));
    yova_vfio_close(state);
    return 0;
}
