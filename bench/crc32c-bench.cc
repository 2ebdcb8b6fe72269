/*
 * CRC-32C throughput against two anchors measured in the same run: zlib's
 * crc32 (a tuned checksum of the same width) and a plain loop that reads
 * every 64-bit word (memory bandwidth). Prints throughput ratios at the end.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "util/crc32c.h"

namespace {

// Times four functions of one signature over the same buffer of scrambled bytes. Each BM_ wrapper
// hands its function to run, which takes the length from the benchmark's argument and loops over
// the call. As runs are reported, RatioReporter stores their times by benchmark name. main prints
// the ratios only after the runs end, since they are looked up in that map.
std::vector<uint8_t> &buffer()
{
    static std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> v(1 << 20);
        for (size_t i = 0; i < v.size(); i++) {
            // The cast keeps bits 24 to 31 of the product: i = 1 gives 0x9E and i = 2 gives 0x3C.
            v[i] = (uint8_t)(i * 2654435761u >> 24);
        }
        return v;
    }();
    return buf;
}

void run(benchmark::State &state, uint32_t (*fn)(const uint8_t *, size_t))
{
    // Must not exceed the 1 MiB that buffer holds; the largest registered size fills it exactly.
    const size_t len = state.range(0);
    const uint8_t *p = buffer().data();
    fn(p, len); /* warm up and touch the buffer */
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(p, len));
    }
    state.SetBytesProcessed(state.iterations() * len);
}

uint32_t crc32c_dispatched(const uint8_t *p, size_t len)
{
    return crc32c(0xffffffff, p, len);
}

uint32_t crc32c_table(const uint8_t *p, size_t len)
{
    return crc32c_update_table(0xffffffff, p, len);
}

uint32_t zlib_crc32(const uint8_t *p, size_t len)
{
    return crc32(0, p, len);
}

uint32_t read_words(const uint8_t *p, size_t len)
{
    uint64_t acc = 0;
    for (size_t i = 0; i + 8 <= len; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        acc ^= v;
    }
    // Folds the high half into the low one, so that both halves of the words count and the
    // compiler cannot drop the loads.
    return (uint32_t)(acc ^ (acc >> 32));
}

void BM_crc32c(benchmark::State &s)
{
    run(s, crc32c_dispatched);
}
void BM_crc32c_table(benchmark::State &s)
{
    run(s, crc32c_table);
}
void BM_zlib_crc32(benchmark::State &s)
{
    run(s, zlib_crc32);
}
void BM_read_words(benchmark::State &s)
{
    run(s, read_words);
}

#define SIZES Arg(512)->Arg(4096)->Arg(65536)->Arg(1 << 20)
BENCHMARK(BM_crc32c)->SIZES;
BENCHMARK(BM_crc32c_table)->SIZES;
BENCHMARK(BM_zlib_crc32)->SIZES;
BENCHMARK(BM_read_words)->SIZES;

/* Keeps each run's time per iteration so the ratios can be printed after. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (!run.error_occurred) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios()
    {
        const char *sizes[] = {"512", "4096", "65536", "1048576"};
        for (const char *size : sizes) {
            // A benchmark left out by a filter has no entry, so operator[] yields 0 and the test
            // below skips that size.
            double ours = times["BM_crc32c/" + std::string(size)];
            double table = times["BM_crc32c_table/" + std::string(size)];
            double zlib = times["BM_zlib_crc32/" + std::string(size)];
            double mem = times["BM_read_words/" + std::string(size)];
            if (ours > 0 && zlib > 0 && mem > 0 && table > 0) {
                // Both times cover the same number of bytes, so their quotient is a throughput
                // ratio: 200 ns for zlib against 100 ns for ours prints 2.00x.
                printf(
                    "ratio %7s bytes: crc32c %.2fx zlib crc32, %.2fx table, %.2fx a word-read loop\n",
                    size, zlib / ours, table / ours, mem / ours);
            }
        }
    }

private:
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
