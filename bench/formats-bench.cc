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
 */
#include <benchmark/benchmark.h>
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
#include "util/async/coroutine.h"
#include "util/keyval.h"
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
    unlink(image_path.c_str());
    benchmark::Shutdown();
    return 0;
}
