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
 * vpc: 1 GiB dynamic images (2 MiB blocks) on /dev/shm against "raw" over
 * a 1 GiB file there, both through our stack (format node over a "file"
 * node). Reads go to a fully allocated image, within its first 256 MiB as
 * the raw rows' patterns do: 1 MiB sequential reads with 8 in flight (aim
 * at least 0.9) and 4 KiB random reads with 16 in flight (aim at least
 * 0.8). Allocating writes: 256 sequential 1 MiB writes with 8 in flight
 * into a new empty image per iteration, against the same writes into a new
 * sparse raw file (aim at least 0.7; both images are made outside the
 * timed part). The aims are guesses.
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
#include "block/co-wrappers.h"
#include "block/image-file.h"
#include "block/qcow2-internal.h"
#include "util/async/coroutine.h"
#include "util/keyval.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/yova-option.h"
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

/* ---- vpc ---- */

constexpr int64_t VPC_IMAGE_SIZE = 1LL << 30;

struct VpcRow {
    const Pattern *pattern;
    double aim;
};

/* Sequential 1 MiB writes into blocks that are not allocated yet. */
const Pattern vpc_alloc_pattern = {"1m-seqwrite-alloc-qd8", 1 << 20, 8, false, true, 256};

const VpcRow vpc_rows[] = {
    {&patterns[4], 0.9},
    {&patterns[1], 0.8},
    {&vpc_alloc_pattern, 0.7},
};

std::string vpc_path, vpc_raw_path, vpc_fresh_path, vpc_fresh_raw_path;
BlockBackend *vpc_blk, *vpc_raw_blk;

std::string shm_path(const char *what)
{
    return image_path.substr(0, image_path.rfind('.')) + "-" + what + ".img";
}

/* An empty dynamic image of VPC_IMAGE_SIZE bytes at path. */
bool vpc_create(const std::string &path)
{
    unlink(path.c_str());
    BlockDriver *drv = bdrv_find_format("vpc");
    YovaOpts *opts = yova_opts_create(drv->create_opts, nullptr, false, &error_abort);
    bool ok = yova_opts_do_parse(opts, "size=1G,force_size=on", nullptr, &error_abort) &&
              bdrv_create(drv, path.c_str(), opts, &error_abort) == 0;
    yova_opts_del(opts);
    return ok;
}

/* An empty (sparse) raw file of VPC_IMAGE_SIZE bytes at path. */
bool vpc_sparse_raw(const std::string &path)
{
    unlink(path.c_str());
    return g_file_set_contents(path.c_str(), "", 0, nullptr) &&
           truncate(path.c_str(), VPC_IMAGE_SIZE) == 0;
}

BlockBackend *vpc_open(const std::string &format, const std::string &path)
{
    return open_backend("driver=" + format + ",file.driver=file,file.filename=" + path +
                        ",file.locking=off");
}

/* Writes every byte of the disk behind blk, so every block is allocated. */
bool vpc_fill(BlockBackend *blk)
{
    std::vector<char> chunk(1 << 20, 'v');
    for (int64_t off = 0; off < VPC_IMAGE_SIZE; off += chunk.size()) {
        if (blk_pwrite(blk, off, chunk.size(), chunk.data(), BdrvRequestFlags(0)) < 0) {
            return false;
        }
    }
    return true;
}

bool vpc_prepare(void)
{
    vpc_path = shm_path("vpc");
    vpc_raw_path = shm_path("vpc-raw");
    vpc_fresh_path = shm_path("vpc-fresh");
    vpc_fresh_raw_path = shm_path("vpc-fresh-raw");
    if (!vpc_create(vpc_path) || !vpc_sparse_raw(vpc_raw_path)) {
        return false;
    }
    vpc_blk = vpc_open("vpc", vpc_path);
    vpc_raw_blk = vpc_open("raw", vpc_raw_path);
    return vpc_fill(vpc_blk) && vpc_fill(vpc_raw_blk);
}

/* p into a new empty image of format per iteration; the image is made untimed. */
void bm_vpc_alloc(benchmark::State &state, const Pattern *p, const char *format)
{
    const std::string &path = strcmp(format, "vpc") ? vpc_fresh_raw_path : vpc_fresh_path;
    std::vector<Worker> workers(p->in_flight);
    for (int i = 0; i < p->in_flight; i++) {
        workers[i].buf = yova_memalign(4096, p->block);
        memset(workers[i].buf, 0x5a, p->block);
    }
    for (auto _ : state) {
        state.PauseTiming();
        bool made = strcmp(format, "vpc") ? vpc_sparse_raw(path) : vpc_create(path);
        BlockBackend *blk = made ? vpc_open(format, path) : nullptr;
        state.ResumeTiming();
        if (!blk || !run_batch(p, blk, workers)) {
            state.SkipWithError("a request failed");
            blk_unref(blk);
            break;
        }
        state.PauseTiming();
        blk_unref(blk);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * p->batch);
    for (Worker &w : workers) {
        yova_vfree(w.buf);
    }
}

void vpc_register(void)
{
    for (const VpcRow &row : vpc_rows) {
        for (const char *node : {"vpc", "raw-1g"}) {
            std::string name = bench_name(*row.pattern, node);
            if (row.pattern == &vpc_alloc_pattern) {
                const char *format = strcmp(node, "vpc") ? "raw" : "vpc";
                benchmark::RegisterBenchmark(name.c_str(), bm_vpc_alloc, row.pattern, format)
                    ->Unit(benchmark::kMillisecond);
            } else {
                benchmark::RegisterBenchmark(name.c_str(), bm_pattern, row.pattern,
                                             strcmp(node, "vpc") ? vpc_raw_blk : vpc_blk)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
}

void vpc_report(const RatioReporter &reporter)
{
    for (const VpcRow &row : vpc_rows) {
        double ratio = reporter.median_ratio(bench_name(*row.pattern, "vpc"),
                                             bench_name(*row.pattern, "raw-1g"));
        if (ratio > 0) {
            printf("ratio %-8s %-20s %.3f of %s (median of the repetitions; aim >= %.2f)\n",
                   "vpc", row.pattern->name, ratio, "raw-1g", row.aim);
        }
    }
    blk_unref(vpc_blk);
    blk_unref(vpc_raw_blk);
    for (const std::string *p :
         {&vpc_path, &vpc_raw_path, &vpc_fresh_path, &vpc_fresh_raw_path}) {
        unlink(p->c_str());
    }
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
    if (!vpc_prepare()) {
        fprintf(stderr, "formats-bench: cannot prepare the vpc images\n");
        return 1;
    }

    for (const Format &f : formats) {
        for (const Pattern &p : patterns) {
            for (auto [node, blk] :
                 {std::pair{f.name, f.blk}, std::pair{f.anchor_name, f.anchor}}) {
                benchmark::RegisterBenchmark(bench_name(p, node).c_str(), bm_pattern, &p, blk)
                    ->Unit(benchmark::kMicrosecond);
            }
        }
    }
    vpc_register();
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    vpc_report(reporter);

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
    printf("qcow2 overlap check: %.0f ns (64 GiB), %.0f ns (1 TiB) per call\n",
           reporter.best_time("BM_qcow2_overlap_check/64"),
           reporter.best_time("BM_qcow2_overlap_check/1024"));
    unlink(image_path.c_str());
    benchmark::Shutdown();
    return 0;
}
