/*
 * Costs of the image-format drivers' hot paths, one group of rows per
 * format, each against an anchor measured in the same run.
 *
 * qcow2 metadata overlap check: one qcow2_check_metadata_overlap with the
 * default "cached" sections, for a write into a data cluster that overlaps
 * no metadata (every section is walked to the end), on the state of a
 * fully allocated image of 64 GiB and of 1 TiB with 64 KiB clusters. The
 * anchor walks the same active L1 and refcount tables with a bare loop.
 * No aim yet: the end-to-end cost with the check switched off is measured
 * with the driver's request path.
 */
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdio.h>

#include "bench/ratio-reporter.h"
#include "block.h"
#include "block/qcow2-internal.h"
#include "util/macros.h"

namespace {

constexpr int CLUSTER_BITS = 16;
constexpr uint64_t CLUSTER = 1ULL << CLUSTER_BITS;

/* A node state as open leaves it for a fully allocated image of gib GiB. */
struct Qcow2BenchImage {
    BlockDriverState *bs;
    BDRVQcow2State *s;
    uint64_t data_offset; /* a data cluster past all metadata */

    explicit Qcow2BenchImage(uint64_t gib)
    {
        bs = g_new0(BlockDriverState, 1);
        s = g_new0(BDRVQcow2State, 1);
        bs->opaque = s;
        s->cluster_bits = CLUSTER_BITS;
        s->cluster_size = CLUSTER;
        s->l2_bits = CLUSTER_BITS - 3;
        s->overlap_check = QCOW2_OL_CACHED;
        uint64_t clusters = (gib << 30) / CLUSTER;
        uint64_t l2_tables = clusters >> s->l2_bits;
        uint64_t refblocks = clusters / (CLUSTER * 8 / 16) + 1;

        /* Header, refcount table, L1 table, refcount blocks, L2 tables, then data. */
        uint64_t next = CLUSTER;
        s->refcount_table_offset = next;
        s->refcount_table_size = ROUND_UP(refblocks * 8, CLUSTER) / 8;
        next += ROUND_UP(refblocks * 8, CLUSTER);
        s->l1_table_offset = next;
        s->l1_size = l2_tables;
        next += ROUND_UP(l2_tables * 8, CLUSTER);
        s->refcount_table = g_new0(uint64_t, s->refcount_table_size);
        for (uint64_t i = 0; i < refblocks; i++, next += CLUSTER) {
            s->refcount_table[i] = next;
        }
        s->refcount_table_last_used = refblocks - 1;
        s->l1_table = g_new0(uint64_t, l2_tables);
        for (uint64_t i = 0; i < l2_tables; i++, next += CLUSTER) {
            s->l1_table[i] = QCOW_OFLAG_COPIED | next;
        }
        data_offset = next + 100 * CLUSTER;
    }

    ~Qcow2BenchImage()
    {
        g_free(s->l1_table);
        g_free(s->refcount_table);
        g_free(s);
        g_free(bs);
    }
};

Qcow2BenchImage &image_of(uint64_t gib)
{
    static Qcow2BenchImage small(64), large(1024);
    return gib == 64 ? small : large;
}

void BM_qcow2_overlap_check(benchmark::State &state)
{
    Qcow2BenchImage &img = image_of(state.range(0));
    for (auto _ : state) {
        int ret = qcow2_check_metadata_overlap(img.bs, 0, img.data_offset, 4096);
        benchmark::DoNotOptimize(ret);
    }
}
BENCHMARK(BM_qcow2_overlap_check)->Arg(64)->Arg(1024);

/* The anchor: the same two tables walked with a bare range test per entry. */
void BM_qcow2_table_walk(benchmark::State &state)
{
    Qcow2BenchImage &img = image_of(state.range(0));
    const BDRVQcow2State *s = img.s;
    uint64_t lo = img.data_offset, hi = img.data_offset + CLUSTER - 1;
    for (auto _ : state) {
        int hits = 0;
        for (int i = 0; i < s->l1_size; i++) {
            uint64_t off = s->l1_table[i] & L1E_OFFSET_MASK;
            hits += off && off <= hi && lo <= off + CLUSTER - 1;
        }
        for (uint32_t i = 0; i <= s->refcount_table_last_used; i++) {
            uint64_t off = s->refcount_table[i] & REFT_OFFSET_MASK;
            hits += off && off <= hi && lo <= off + CLUSTER - 1;
        }
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_qcow2_table_walk)->Arg(64)->Arg(1024);

} // namespace

int main(int argc, char **argv)
{
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(reporter, {{"BM_qcow2_overlap_check/64", "BM_qcow2_table_walk/64",
                                  "qcow2 overlap check, 64 GiB, 64 KiB clusters (no aim)"},
                                 {"BM_qcow2_overlap_check/1024", "BM_qcow2_table_walk/1024",
                                  "qcow2 overlap check, 1 TiB, 64 KiB clusters (no aim)"}});
    printf("qcow2 overlap check: %.0f ns (64 GiB), %.0f ns (1 TiB) per call\n",
           reporter.best_time("BM_qcow2_overlap_check/64"),
           reporter.best_time("BM_qcow2_overlap_check/1024"));
    return 0;
}
