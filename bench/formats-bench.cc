/*
 * Image formats against the node below them, through a block backend, in
 * the same run: each format's rows name the pattern, the format's node and
 * the anchor node it is compared with, and print the ratio of the medians
 * of five interleaved repetitions (anchor time / format time; above 1 the
 * format is faster).
 *
 * raw: "raw" without a window over a "file" node, against the same file
 * opened as a "file" node directly, on /dev/shm so that the host's disk does
 * not drown the driver's cost. Rows: 4 KiB random reads and writes with 1
 * and 16 requests in flight, 1 MiB sequential reads with 8 in flight. Aim:
 * at least 0.97 of the direct node (the driver adds one call and copies
 * nothing).
 *
 * Each iteration issues a fixed batch of requests from as many coroutines
 * as there are requests in flight; buffers are touched before the first
 * one, and every benchmark warms up first.
 *
 * qcow2 metadata overlap check: one qcow2_check_metadata_overlap with the
 * default "cached" sections, for a write into a data cluster that overlaps
 * no metadata (every section is walked to the end), on the state of a
 * fully allocated image of 64 GiB and of 1 TiB with 64 KiB clusters. The
 * anchor walks the same active L1 and refcount tables with a bare loop.
 * No aim yet: the end-to-end cost with the check switched off is measured
 * with the driver's request path.
 *
 * qcow2 reference counts and the metadata table cache, on a qcow2 state
 * over a "null-co" node (writes vanish; the refcount cache holds every
 * block, so nothing is read back): 1M clusters of 64 KiB allocated, then
 * freed with one qcow2_free_clusters while the L2 cache holds 8192 and
 * 2 tables of 4 KiB. Aim: freeing with 8192 tables within 1.2x of freeing
 * with 2 (every cluster whose count drops to 0 asks both caches whether
 * they hold a table there). qcow2_cache_is_table_offset and a hit get and
 * put with 2, 512 and 8192 tables, and, for comparison, the scan over the
 * slots that the cache's offset index replaces. No aim for those: the
 * lookups should cost the same at every size.
 */
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block.h"
#include "block/block-backend.h"
#include "block/permission.h"
#include "block/qcow2-internal.h"
#include "util/async/coroutine.h"
#include "util/keyval.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"

namespace {

constexpr int64_t IMAGE_SIZE = 256LL << 20;

struct Pattern {
    const char *name;
    int block;
    int in_flight;
    bool random;
    bool write;
    int batch; /* requests per iteration */
};

const Pattern patterns[] = {
    {"4k-randread-qd1", 4096, 1, true, false, 2048},
    {"4k-randread-qd16", 4096, 16, true, false, 8192},
    {"4k-randwrite-qd1", 4096, 1, true, true, 2048},
    {"4k-randwrite-qd16", 4096, 16, true, true, 8192},
    {"1m-seqread-qd8", 1 << 20, 8, false, false, 256},
};

struct Format {
    const char *name;
    const char *anchor_name;
    BlockBackend *blk;
    BlockBackend *anchor;
    double aim;
};

std::vector<Format> formats;
std::string image_path;

struct Batch {
    const Pattern *p;
    BlockBackend *blk;
    int next; /* the next request's number */
    int running;
    int errors;
};

struct Worker {
    Batch *batch;
    void *buf;
    std::mt19937_64 rng;
};

void worker_co(void *opaque)
{
    Worker *w = static_cast<Worker *>(opaque);
    Batch *b = w->batch;
    const Pattern *p = b->p;

    while (b->next < p->batch) {
        int n = b->next++;
        int64_t offset = p->random ? (int64_t)(w->rng() % (IMAGE_SIZE / p->block)) * p->block
                                   : (int64_t)n * p->block % IMAGE_SIZE;
        int ret = p->write
                      ? blk_co_pwrite(b->blk, offset, p->block, w->buf, BdrvRequestFlags(0))
                      : blk_co_pread(b->blk, offset, p->block, w->buf, BdrvRequestFlags(0));
        if (ret < 0) {
            b->errors++;
            break;
        }
    }
    b->running--;
}

/* One batch of p's requests from one coroutine per request in flight; false after a failure. */
bool run_batch(const Pattern *p, BlockBackend *blk, std::vector<Worker> &workers)
{
    Batch b = {p, blk, 0, p->in_flight, 0};
    for (Worker &w : workers) {
        w.batch = &b;
        yova_aio_coroutine_enter(yova_get_aio_context(), yova_coroutine_create(worker_co, &w));
    }
    while (b.running) {
        aio_poll(yova_get_aio_context(), true);
    }
    return b.errors == 0;
}

void bm_pattern(benchmark::State &state, const Pattern *p, BlockBackend *blk)
{
    std::vector<Worker> workers(p->in_flight);
    for (int i = 0; i < p->in_flight; i++) {
        workers[i].buf = yova_memalign(4096, p->block);
        memset(workers[i].buf, 0x5a, p->block);
        workers[i].rng.seed(i + 1);
    }
    /* The first batch warms caches and the coroutine pool up. */
    if (!run_batch(p, blk, workers)) {
        state.SkipWithError("a request failed");
    }
    for (auto _ : state) {
        if (!run_batch(p, blk, workers)) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * p->batch);
    for (Worker &w : workers) {
        yova_vfree(w.buf);
    }
}

std::string bench_name(const Pattern &p, const char *node)
{
    return std::string(node) + "/" + p.name;
}

/* A backend over a node opened from "key=value,..." (dotted keys for children). */
BlockBackend *open_backend(const std::string &text)
{
    YDict *options = keyval_parse(text.c_str(), nullptr, nullptr, &error_abort);
    ydict_flatten(options);
    return blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

bool make_image(void)
{
    struct stat st;
    const char *dir = stat("/dev/shm", &st) == 0 ? "/dev/shm" : getenv("YOVA_BENCH_DIR");
    image_path = std::string(dir ? dir : ".") + "/yova-formats-bench-" +
                 std::to_string(getpid()) + ".img";
    FILE *f = fopen(image_path.c_str(), "w");
    if (!f) {
        return false;
    }
    std::vector<char> chunk(1 << 20, 'f');
    for (int64_t off = 0; off < IMAGE_SIZE; off += chunk.size()) {
        if (fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) {
            fclose(f);
            return false;
        }
    }
    return fclose(f) == 0;
}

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

/* A qcow2 state with empty refcount structures over a null node, and its two caches. */
struct Qcow2RefcountBench {
    BlockBackend *blk;
    BlockDriverState *bs;
    BDRVQcow2State *s;

    explicit Qcow2RefcountBench(int l2_tables)
    {
        blk = open_backend("driver=null-co,size=4T,read-zeroes=on");
        bs = g_new0(BlockDriverState, 1);
        s = g_new0(BDRVQcow2State, 1);
        bs->opaque = s;
        bs->file = g_new0(BdrvChild, 1);
        bs->file->bs = blk_bs(blk);
        bs->file->perm = BLK_PERM_MASK_ALL;
        s->data_file = bs->file;
        s->cluster_bits = CLUSTER_BITS;
        s->cluster_size = CLUSTER;
        s->refcount_order = 4;
        s->refcount_bits = 16;
        s->refcount_limit = 0xffff;
        s->refcount_block_bits = CLUSTER_BITS + 3 - 4;
        s->refcount_block_size = 1 << s->refcount_block_bits;
        s->refcount_table_offset = CLUSTER;
        s->refcount_table_size = CLUSTER / 8;
        YTAILQ_INIT(&s->discard_queue);
        s->l2_table_cache = qcow2_cache_create(bs, l2_tables, 4096);
        s->refcount_block_cache = qcow2_cache_create(bs, 64, CLUSTER);
        if (qcow2_refcount_init(bs) < 0 || qcow2_alloc_clusters(bs, 2 * CLUSTER) != 0) {
            abort();
        }
        /* The L2 cache full of tables far from the clusters that come and go. */
        for (int i = 0; i < l2_tables; i++) {
            void *t;
            if (qcow2_cache_get_empty(bs, s->l2_table_cache, table_offset(i), &t) < 0) {
                abort();
            }
            qcow2_cache_put(s->l2_table_cache, &t);
        }
    }

    static uint64_t table_offset(int i) { return (2ULL << 40) + (uint64_t)i * 4096; }

    ~Qcow2RefcountBench()
    {
        qcow2_cache_destroy(s->l2_table_cache);
        qcow2_cache_destroy(s->refcount_block_cache);
        qcow2_refcount_close(bs);
        g_free(bs->file);
        g_free(s);
        g_free(bs);
        blk_unref(blk);
    }
};

constexpr uint64_t BENCH_CLUSTERS = 1 << 20;

void BM_qcow2_free_clusters(benchmark::State &state)
{
    Qcow2RefcountBench b(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        int64_t offset = qcow2_alloc_clusters(b.bs, BENCH_CLUSTERS * CLUSTER);
        if (offset < 0) {
            state.SkipWithError("allocation failed");
            break;
        }
        state.ResumeTiming();
        qcow2_free_clusters(b.bs, offset, BENCH_CLUSTERS * CLUSTER, QCOW2_DISCARD_NEVER);
    }
}
BENCHMARK(BM_qcow2_free_clusters)
    ->Arg(8192)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

Qcow2RefcountBench &lookup_bench(int tables)
{
    static Qcow2RefcountBench two(2), mid(512), large(8192);
    return tables == 2 ? two : tables == 512 ? mid : large;
}

void BM_qcow2_cache_is_table_offset(benchmark::State &state)
{
    Qcow2RefcountBench &b = lookup_bench(state.range(0));
    int i = 0;
    for (auto _ : state) {
        void *t = qcow2_cache_is_table_offset(b.s->l2_table_cache,
                                              Qcow2RefcountBench::table_offset(i));
        benchmark::DoNotOptimize(t);
        i = (i + 7) % state.range(0);
    }
}
BENCHMARK(BM_qcow2_cache_is_table_offset)->Arg(2)->Arg(512)->Arg(8192);

void BM_qcow2_cache_hit(benchmark::State &state)
{
    Qcow2RefcountBench &b = lookup_bench(state.range(0));
    int i = 0;
    for (auto _ : state) {
        void *t;
        qcow2_cache_get(b.bs, b.s->l2_table_cache, Qcow2RefcountBench::table_offset(i), &t);
        qcow2_cache_put(b.s->l2_table_cache, &t);
        i = (i + 7) % state.range(0);
    }
}
BENCHMARK(BM_qcow2_cache_hit)->Arg(2)->Arg(512)->Arg(8192);

/* What the lookup cost without the index: a scan over the slots from the first. */
void BM_qcow2_cache_scan(benchmark::State &state)
{
    Qcow2RefcountBench &b = lookup_bench(state.range(0));
    const Qcow2Cache *c = b.s->l2_table_cache;
    int i = 0;
    for (auto _ : state) {
        uint64_t want = Qcow2RefcountBench::table_offset(i);
        int found = -1;
        for (int k = 0; k < c->size; k++) {
            if ((uint64_t)c->entries[k].offset == want) {
                found = k;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
        i = (i + 7) % state.range(0);
    }
}
BENCHMARK(BM_qcow2_cache_scan)->Arg(2)->Arg(512)->Arg(8192);

} // namespace

int main(int argc, char **argv)
{
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();
    if (!make_image()) {
        fprintf(stderr, "formats-bench: cannot write %s\n", image_path.c_str());
        return 1;
    }
    /* Both nodes use the one file at once: neither takes the file's locks. */
    std::string file = "filename=" + image_path + ",locking=off";
    formats.push_back({"raw", "file",
                       open_backend("driver=raw,file.driver=file,file.filename=" + image_path +
                                    ",file.locking=off"),
                       open_backend("driver=file," + file), 0.97});

    for (const Format &f : formats) {
        for (const Pattern &p : patterns) {
            for (auto [node, blk] :
                 {std::pair{f.name, f.blk}, std::pair{f.anchor_name, f.anchor}}) {
                benchmark::RegisterBenchmark(bench_name(p, node).c_str(), bm_pattern, &p, blk)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);

    for (const Format &f : formats) {
        for (const Pattern &p : patterns) {
            double ratio =
                reporter.median_ratio(bench_name(p, f.name), bench_name(p, f.anchor_name));
            if (ratio > 0) {
                printf("ratio %-8s %-20s %.3f of %s (median of the repetitions; aim >= %.2f)\n",
                       f.name, p.name, ratio, f.anchor_name, f.aim);
            }
        }
        blk_unref(f.blk);
        blk_unref(f.anchor);
    }
    ratio_print_times(reporter, {{"BM_qcow2_overlap_check/64", "BM_qcow2_table_walk/64",
                                  "qcow2 overlap check, 64 GiB, 64 KiB clusters (no aim)"},
                                 {"BM_qcow2_overlap_check/1024", "BM_qcow2_table_walk/1024",
                                  "qcow2 overlap check, 1 TiB, 64 KiB clusters (no aim)"}});
    ratio_print_times(
        reporter,
        {{"BM_qcow2_free_clusters/8192/iterations:2", "BM_qcow2_free_clusters/2/iterations:2",
          "qcow2 freeing 1M clusters, L2 cache of 8192 against 2 tables (aim <= 1.2)"},
         {"BM_qcow2_cache_is_table_offset/8192", "BM_qcow2_cache_is_table_offset/2",
          "qcow2 cache offset lookup, 8192 against 2 tables (no aim)"},
         {"BM_qcow2_cache_hit/8192", "BM_qcow2_cache_hit/2",
          "qcow2 cache hit get and put, 8192 against 2 tables (no aim)"},
         {"BM_qcow2_cache_is_table_offset/8192", "BM_qcow2_cache_scan/8192",
          "qcow2 cache offset lookup against a scan of 8192 slots (no aim)"}});
    printf("qcow2 overlap check: %.0f ns (64 GiB), %.0f ns (1 TiB) per call\n",
           reporter.best_time("BM_qcow2_overlap_check/64"),
           reporter.best_time("BM_qcow2_overlap_check/1024"));
    unlink(image_path.c_str());
    benchmark::Shutdown();
    return 0;
}
