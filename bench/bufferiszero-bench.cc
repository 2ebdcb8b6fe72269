/*
 * Zero detection over all-zero buffers (the worst case: every byte is read)
 * against the bandwidth limit measured in the same run: a loop that reads
 * every byte with the widest loads the CPU offers and does nothing else.
 */
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench/ratio-reporter.h"
#include "util/bufferiszero.h"
#include "util/cpuinfo.h"

namespace {

// Both benchmarks scan the same shared zero buffer over the length given as their argument, so a
// pair differs only in the routine timed. The plain read loop is picked by CPU before timing
// starts. After the runs, main looks results up by name and prints one ratio per size, so a new
// size goes into both SIZES and main's list and must not exceed MAX_LEN.
constexpr size_t MAX_LEN = 1 << 20;

const uint8_t *zero_buffer()
{
    // The lambda runs on the first call only. The 64-byte alignment satisfies the aligned loads
    // below, which fault on a misaligned address.
    static uint8_t *buf = [] {
        void *p = aligned_alloc(64, MAX_LEN);
        memset(p, 0, MAX_LEN); /* pre-touch */
        return (uint8_t *)p;
    }();
    return buf;
}

// Call only after the CPU check, since the attribute permits AVX2 here regardless of build flags.
// len must be a multiple of 128: 4096 takes 32 rounds.
__attribute__((target("avx2"))) uint64_t read_all_avx2(const uint8_t *p, size_t len)
{
    // Four separate accumulators keep the ORs from forming one dependency chain that would hold
    // back the loads.
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (size_t i = 0; i < len; i += 128) {
        a |= _mm256_load_si256((const __m256i *)(p + i));
        b |= _mm256_load_si256((const __m256i *)(p + i + 32));
        c |= _mm256_load_si256((const __m256i *)(p + i + 64));
        d |= _mm256_load_si256((const __m256i *)(p + i + 96));
    }
    a |= b | c | d;
    // Folding every lane into the result keeps all the loads needed.
    return _mm256_extract_epi64(a, 0) | _mm256_extract_epi64(a, 1) |
           _mm256_extract_epi64(a, 2) | _mm256_extract_epi64(a, 3);
}

uint64_t read_all_sse2(const uint8_t *p, size_t len)
{
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (size_t i = 0; i < len; i += 64) {
        a |= _mm_load_si128((const __m128i *)(p + i));
        b |= _mm_load_si128((const __m128i *)(p + i + 16));
        c |= _mm_load_si128((const __m128i *)(p + i + 32));
        d |= _mm_load_si128((const __m128i *)(p + i + 48));
    }
    a |= b | c | d;
    return _mm_cvtsi128_si64(a) | _mm_cvtsi128_si64(_mm_unpackhi_epi64(a, a));
}

/* Chosen once, outside the timed loop, as the zero test's routine is. */
uint64_t (*read_all_fn())(const uint8_t *, size_t)
{
    return (cpuinfo_init() & CPUINFO_AVX2) ? read_all_avx2 : read_all_sse2;
}

void BM_buffer_is_zero(benchmark::State &state)
{
    const size_t len = state.range(0);
    const uint8_t *p = zero_buffer();
    for (auto _ : state) {
        // Stops the compiler from moving the scan out of the loop as an unchanging result.
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(buffer_is_zero(p, len));
    }
    state.SetBytesProcessed(state.iterations() * len);
}

void BM_memory_read(benchmark::State &state)
{
    const size_t len = state.range(0);
    const uint8_t *p = zero_buffer();
    auto read_all = read_all_fn();
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(read_all(p, len));
    }
    state.SetBytesProcessed(state.iterations() * len);
}

// 1 << 20 appears in the benchmark name as 1048576, the spelling main looks up.
#define SIZES Arg(4096)->Arg(65536)->Arg(1 << 20)
BENCHMARK(BM_buffer_is_zero)->SIZES;
BENCHMARK(BM_memory_read)->SIZES;

} // namespace

int main(int argc, char **argv)
{
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    for (const char *size : {"4096", "65536", "1048576"}) {
        printf("ratio %7s bytes: buffer_is_zero at %.2f of memory-read bandwidth\n", size,
               reporter.ratio(std::string("BM_buffer_is_zero/") + size,
                              std::string("BM_memory_read/") + size));
    }
    benchmark::Shutdown();
    return 0;
}
