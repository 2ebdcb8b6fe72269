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
 * vpc, vhdx and vdi: 1 GiB dynamic images (vpc 2 MiB blocks, vhdx 8 MiB,
 * vdi 1 MiB) on /dev/shm against "raw" over a 1 GiB file there, all
 * through our stack (format node over a "file" node). Reads go to a fully
 * allocated image, within its first 256 MiB as the raw rows' patterns do:
 * 1 MiB sequential reads with 8 in flight (aim at least 0.9) and 4 KiB
 * random reads with 16 in flight (aim at least 0.8). Allocating writes:
 * 256 sequential 1 MiB writes with 8 in flight into a new empty image per
 * iteration, against the same writes into a new sparse raw file (aim at
 * least 0.7 for vpc and vdi, 0.5 for vhdx, whose every allocation goes
 * through its log; the images are made and closed outside the timed
 * part). The aims are guesses. Beside each wall-clock ratio these rows
 * print the ratio of the CPU time of the whole process (the file's I/O
 * runs in pool threads), which a loaded machine disturbs much less. For
 * vhdx the program also counts the flushes per allocated block on the
 * host's disk (see below).
 *
 * parallels: the vpc rows and aims for 1 GiB images with 1 MiB clusters
 * and the default preallocation, against the same raw rows (guesses too).
 *
 * vmdk: 1 GiB images on /dev/shm against "raw" over a 1 GiB file there,
 * all through our stack. A fully allocated monolithic sparse image (64 KiB
 * grains, written by the benchmark itself) and a monolithic flat one whose
 * extent is the anchor's file. Reads hold the node's lock only for their
 * grain-table lookups: 1 MiB sequential reads with 1 request in flight
 * (aim at least 0.9 sparse, 0.97 flat) and 4 KiB random reads (at least
 * 0.8 sparse, 0.97 flat); the same with 16 in flight (aim at least 0.8).
 * The aims are guesses. Writes: compressed writes of
 * 1 GiB of a repeating text in 64 KiB grains into a new stream-optimized
 * image per iteration, against zlib's compress at the default level on
 * the same grains (aim at least 0.9, a guess: deflate dominates); and the
 * allocating 1 MiB writes of the sparse formats into a new monolithic
 * sparse image, against the same raw row (aim at least 0.5), with the
 * flushes per GiB counted at the host seam beside it (the table entries
 * of a request are flushed once before the cache takes them: one flush
 * per 1 MiB request, not one per 64 KiB grain).
 *
 * qcow2 metadata overlap check: one qcow2_check_metadata_overlap with the
 * default "cached" sections, for a write into a data cluster that overlaps
 * no metadata (every section is walked to the end), on the state of a
 * fully allocated image of 64 GiB and of 1 TiB with 64 KiB clusters. The
 * anchor walks the same active L1 and refcount tables with a bare loop.
 * No aim yet: the end-to-end cost with the check switched off is measured
 * with the driver's request path.
 *
 * qcow2 requests: a fully allocated 256 MiB version 3 image with 64 KiB
 * clusters on /dev/shm, its one L2 table in the cache, against "raw" over
 * a "file" node on a raw file of the same guest bytes (the same stack):
 * 1 MiB sequential reads and writes with 8 in flight, 4 KiB random reads
 * with 32 in flight. Aim: at least 0.9 of raw, by the wall clock; the
 * process's CPU time is compared beside it.
 *
 * qcow2 beyond the requests, on /dev/shm unless said otherwise, every
 * row beside its anchor with the process's CPU time (aims are guesses):
 * - 4 KiB random reads, 32 in flight, of a 1 TiB image with every cluster
 *   mapped (metadata preallocation, a sparse file) and the default 32 MiB
 *   L2 cache, so most lookups miss, against "raw" over a 1 TiB sparse
 *   file (aim at least 0.5); the misses of a batch are counted at the
 *   host seam (reads beyond the data reads) and the time per miss beyond
 *   raw's is printed;
 * - allocating 64 KiB sequential writes, 8 in flight, into a new image
 *   with lazy refcounts off and on, against a new sparse raw file (aims
 *   0.6 and 0.8), and 4 KiB writes, 16 in flight, each into another
 *   unallocated 64 KiB cluster, with standard and extended L2 entries
 *   (aim 0.5 for extended), with the bytes written to the file per guest
 *   byte counted at the host seam; every one of these ends with a flush;
 * - compressed 64 KiB writes into a new image and reads, 8 in flight,
 *   zlib and zstd, against the same library calls on the same buffers
 *   from min(4, CPUs) threads (aim 0.8);
 * - 1 MiB sequential reads and writes, 8 in flight, of a qcow2 image with
 *   LUKS encryption (aes-256-xts), against ycrypto_block_decrypt and
 *   ycrypto_block_encrypt of as many 1 MiB buffers from min(4, CPUs)
 *   threads (aim 0.8);
 * - 1 MiB reads of an empty image without backing file, against memset of
 *   the same buffers (aim 0.5);
 * - the 4 KiB random reads of the request rows and the allocating 64 KiB
 *   writes with "overlap-check" "none" as the anchor of the default
 *   "cached" (aim at most 10 % slower);
 * - a whole-disk discard and a shrink to 64 KiB of an image with every
 *   cluster mapped, 64 GiB (YOVA_BENCH_DISCARD_GIB=1024: the 1 TiB one),
 *   against the same with the smallest L2 cache (aim at most 1.2x);
 * - a check without repair of a 10 GiB image with every cluster mapped,
 *   against reading its metadata tables through the same "file" node
 *   (aim at most 2x);
 * - the request rows' 1 MiB reads and writes once more on ext4 with
 *   "cache.direct" on (no aim).
 *
 * LUKS: reads and writes of an encrypted volume by 1, 2 and 4 I/O threads
 * against plain threads that decrypt with the encryption layer directly,
 * and nbdkit's luks filter (see the LUKS section below).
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
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench-start.h"
#include "bench/bench-tool.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/graph/image-file.h"
#include "block/graph/permission.h"
#include "block/formats/qcow2/qcow2-internal.h"
#include "crypto/block.h"
#include "crypto/secret.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/host-os.h"
#include "util/async/coroutine.h"
#include "yapi/keyval.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/thread.h"
#include "util/yova-option.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"
#include "yom/object.h"
#include "yom/user-creatable.h"

namespace {

constexpr int64_t IMAGE_SIZE = 256LL << 20;

struct Pattern {
    const char *name;
    int block;
    int in_flight;
    bool random;
    bool write;
    int batch;        /* requests per iteration */
    int64_t span = 0; /* bytes the offsets range over; 0: IMAGE_SIZE */
    int flags = 0;    /* BdrvRequestFlags of every request */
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
    const std::vector<int64_t> *offsets = nullptr; /* request n's offset; none: p's */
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
        int64_t span = p->span ? p->span : IMAGE_SIZE;
        int64_t offset = b->offsets  ? (*b->offsets)[n]
                         : p->random ? (int64_t)(w->rng() % (span / p->block)) * p->block
                                     : (int64_t)n * p->block % span;
        BdrvRequestFlags flags = BdrvRequestFlags(p->flags);
        int ret = p->write ? blk_co_pwrite(b->blk, offset, p->block, w->buf, flags)
                           : blk_co_pread(b->blk, offset, p->block, w->buf, flags);
        if (ret < 0) {
            b->errors++;
            break;
        }
    }
    b->running--;
}

/* One batch of p's requests from one coroutine per request in flight; false after a failure. */
bool run_batch(const Pattern *p, BlockBackend *blk, std::vector<Worker> &workers,
               const std::vector<int64_t> *offsets = nullptr)
{
    Batch b = {p, blk, 0, p->in_flight, 0, offsets};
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

/* ---- vpc, vhdx and vdi ---- */

constexpr int64_t SPARSE_IMAGE_SIZE = 1LL << 30;

/* Sequential 1 MiB writes into blocks that are not allocated yet. */
const Pattern alloc_pattern = {"1m-seqwrite-alloc-qd8", 1 << 20, 8, false, true, 256};

/* The rows of every sparse format, against the same rows on the raw anchor. */
const Pattern *const sparse_patterns[] = {&patterns[4], &patterns[1], &alloc_pattern};

/* A 1 GiB image on /dev/shm whose rows are measured against the raw anchor's. */
struct SparseImage {
    const char *node;   /* in the rows' names */
    const char *format; /* the driver over the "file" node */
    const char *create; /* creation options of an empty image; none: a sparse raw file */
    double aims[std::size(sparse_patterns)];
    std::string path, fresh_path; /* fully allocated; empty, made anew per iteration */
    BlockBackend *blk;            /* on path */
};

SparseImage sparse_images[] = {
    {"raw-1g", "raw", nullptr, {}, {}, {}, nullptr},
    {"vpc", "vpc", "size=1G,force_size=on", {0.9, 0.8, 0.7}, {}, {}, nullptr},
    {"vhdx", "vhdx", "size=1G", {0.9, 0.8, 0.5}, {}, {}, nullptr},
    {"vdi", "vdi", "size=1G", {0.9, 0.8, 0.7}, {}, {}, nullptr},
    {"parallels", "parallels", "size=1G,cluster_size=1M", {0.9, 0.8, 0.7}, {}, {}, nullptr},
};
const SparseImage &sparse_anchor = sparse_images[0];

std::string shm_path(const char *what)
{
    return image_path.substr(0, image_path.rfind('.')) + "-" + what + ".img";
}

/* A sparse raw file of size bytes at path, made anew. */
bool sparse_raw_create(const std::string &path, int64_t size)
{
    unlink(path.c_str());
    return g_file_set_contents(path.c_str(), "", 0, nullptr) &&
           truncate(path.c_str(), size) == 0;
}

/* An empty image of SPARSE_IMAGE_SIZE bytes at path: img's format, or a sparse raw file. */
bool sparse_create(const SparseImage &img, const std::string &path)
{
    return img.create ? bench_create_image(img.format, path, img.create)
                      : sparse_raw_create(path, SPARSE_IMAGE_SIZE);
}

/* A backend on a node of format over a "file" node on path. */
BlockBackend *format_open(const char *format, const std::string &path)
{
    return open_backend("driver=" + std::string(format) +
                        ",file.driver=file,file.filename=" + path + ",file.locking=off");
}

BlockBackend *sparse_open(const SparseImage &img, const std::string &path)
{
    return format_open(img.format, path);
}

/* Writes every byte of the disk behind blk, so every block is allocated. */
bool sparse_fill(BlockBackend *blk)
{
    std::vector<char> chunk(1 << 20, 'v');
    for (int64_t off = 0; off < SPARSE_IMAGE_SIZE; off += chunk.size()) {
        if (blk_pwrite(blk, off, chunk.size(), chunk.data(), BdrvRequestFlags(0)) < 0) {
            return false;
        }
    }
    return true;
}

bool sparse_prepare(void)
{
    for (SparseImage &img : sparse_images) {
        img.path = shm_path(img.node);
        img.fresh_path = shm_path((std::string(img.node) + "-fresh").c_str());
        if (!sparse_create(img, img.path)) {
            return false;
        }
        img.blk = sparse_open(img, img.path);
        if (!sparse_fill(img.blk)) {
            return false;
        }
    }
    return true;
}

/* p into a new empty image per iteration; the image is made and closed untimed. */
void bm_sparse_alloc(benchmark::State &state, const Pattern *p, const SparseImage *img)
{
    std::vector<Worker> workers(p->in_flight);
    for (int i = 0; i < p->in_flight; i++) {
        workers[i].buf = yova_memalign(4096, p->block);
        memset(workers[i].buf, 0x5a, p->block);
    }
    for (auto _ : state) {
        state.PauseTiming();
        BlockBackend *blk =
            sparse_create(*img, img->fresh_path) ? sparse_open(*img, img->fresh_path) : nullptr;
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

void sparse_register(void)
{
    for (const Pattern *p : sparse_patterns) {
        for (const SparseImage &img : sparse_images) {
            std::string name = bench_name(*p, img.node);
            benchmark::internal::Benchmark *b =
                p == &alloc_pattern
                    ? benchmark::RegisterBenchmark(name.c_str(), bm_sparse_alloc, p, &img)
                          ->Unit(benchmark::kMillisecond)
                    : benchmark::RegisterBenchmark(name.c_str(), bm_pattern, p, img.blk)
                          ->Unit(benchmark::kMicrosecond);
            /* The file's I/O runs in pool threads: their CPU time is the work. */
            b->MeasureProcessCPUTime()->UseRealTime();
        }
    }
}

/* A row's name as the reporter knows it: its wall-clock time, with the process's CPU time. */
std::string sparse_reported(const Pattern &p, const char *node)
{
    return bench_name(p, node) + "/process_time/real_time";
}

void sparse_report(const RatioReporter &reporter)
{
    for (const SparseImage &img : sparse_images) {
        for (size_t i = 0; img.create && i < std::size(sparse_patterns); i++) {
            const Pattern &p = *sparse_patterns[i];
            std::string ours = sparse_reported(p, img.node),
                        anchor = sparse_reported(p, sparse_anchor.node);
            double ratio = reporter.median_ratio(ours, anchor);
            if (ratio > 0) {
                printf("ratio %-8s %-20s %.3f of %s (median of the repetitions; aim >= %.2f)\n",
                       img.node, p.name, ratio, sparse_anchor.node, img.aims[i]);
                printf("cpu   %-8s %-20s %.3f of %s's process CPU time (median)\n", img.node,
                       p.name, reporter.median_cpu_ratio(ours, anchor), sparse_anchor.node);
            }
        }
    }
}

void sparse_teardown(void)
{
    for (SparseImage &img : sparse_images) {
        blk_unref(img.blk);
        unlink(img.path.c_str());
        unlink(img.fresh_path.c_str());
    }
}

/*
 * Flushes per allocated block of a dynamic vhdx image on the host's disk
 * (no aim): an allocation flushes its data before the log entry exists,
 * the entry with the header copy naming it before its BAT sector is
 * written, and the BAT sector before a header copy drops the log again
 * (that copy is flushed by the next allocation's first flush); that order
 * is what keeps the image sound across a crash, so three is the floor. The count is taken at the host seam (every
 * fdatasync and fsync of the process) over sequential allocating writes
 * into a new image in the temporary directory, once the session's first
 * write has changed the data write GUID; raw writes the same range into a
 * sparse file for the time beside it.
 */
constexpr int FLUSH_RUNS = 3;
const Pattern flush_pattern = {"1m-seqwrite-alloc-qd8", 1 << 20, 8, false, true, 64};

std::atomic<long> host_flushes;

int counting_fdatasync(int fd)
{
    host_flushes.fetch_add(1, std::memory_order_relaxed);
    return yova_host_os_default.fdatasync(fd);
}

int counting_fsync(int fd)
{
    host_flushes.fetch_add(1, std::memory_order_relaxed);
    return yova_host_os_default.fsync(fd);
}

struct FlushRun {
    double ms = -1;     /* writing the pattern's range after the first write */
    long flushes = 0;   /* during that time */
    int64_t blocks = 0; /* allocated during that time */
    int64_t block_size = 0;
};

/* One new image of img's format at path, its first block written, then flush_pattern timed. */
FlushRun flush_run(const SparseImage &img, const std::string &path)
{
    FlushRun run;
    std::vector<Worker> workers(flush_pattern.in_flight);
    for (Worker &w : workers) {
        w.buf = yova_memalign(4096, flush_pattern.block);
        memset(w.buf, 0x5a, flush_pattern.block);
    }
    BlockBackend *blk = sparse_create(img, path) ? sparse_open(img, path) : nullptr;
    if (blk && blk_pwrite(blk, 0, flush_pattern.block, workers[0].buf, {}) == 0) {
        /* raw has no blocks of its own: its time is only set beside the format's. */
        BlockDriverInfo bdi = {};
        int64_t block = bdrv_get_info(blk_bs(blk), &bdi) == 0 && bdi.cluster_size > 0
                            ? bdi.cluster_size
                            : flush_pattern.block;
        run.block_size = block;
        int64_t range = (int64_t)flush_pattern.block * flush_pattern.batch;
        host_flushes = 0;
        int64_t start = g_get_monotonic_time();
        if (run_batch(&flush_pattern, blk, workers)) {
            run.ms = (g_get_monotonic_time() - start) / 1e3;
            run.flushes = host_flushes;
            /* The first block is already there. */
            run.blocks = DIV_ROUND_UP(range, block) - 1;
        }
    }
    blk_unref(blk);
    unlink(path.c_str());
    for (Worker &w : workers) {
        yova_vfree(w.buf);
    }
    return run;
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void vhdx_flush_report(void)
{
    const char *dir = g_get_tmp_dir();
    struct statfs fs;
    const char *kind =
        statfs(dir, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC ? "ext4" : "not ext4";
    std::string base = std::string(dir) + "/yova-formats-bench-" + std::to_string(getpid());
    const SparseImage &vhdx =
        *std::find_if(std::begin(sparse_images), std::end(sparse_images),
                      [](const SparseImage &i) { return !strcmp(i.node, "vhdx"); });

    ScopedHostOs seam;
    yova_host_os.fdatasync = counting_fdatasync;
    yova_host_os.fsync = counting_fsync;
    std::vector<double> vhdx_ms, raw_ms, per_block;
    FlushRun last;
    for (int i = 0; i < FLUSH_RUNS; i++) {
        FlushRun v = flush_run(vhdx, base + "-vhdx.img");
        FlushRun r = flush_run(sparse_anchor, base + "-raw.img");
        if (v.ms < 0 || r.ms < 0 || v.blocks <= 0) {
            printf("vhdx flushes per allocated block: a request failed in %s\n", dir);
            return;
        }
        vhdx_ms.push_back(v.ms / v.blocks);
        raw_ms.push_back(r.ms / v.blocks);
        per_block.push_back((double)v.flushes / v.blocks);
        last = v;
    }
    printf(
        "vhdx flushes per allocated block on %s (%s): %.1f (fdatasync and fsync; %lld blocks "
        "of %lld MiB per run); %.1f ms per block against %.1f ms for raw (medians of %d "
        "runs; no aim)\n",
        dir, kind, median_of(per_block), (long long)last.blocks,
        (long long)(last.block_size >> 20), median_of(vhdx_ms), median_of(raw_ms), FLUSH_RUNS);
}

/* ---- vmdk ---- */

constexpr int64_t VMDK_IMAGE_SIZE = 1LL << 30;
constexpr uint64_t VMDK_GRAIN_SECTORS = 128;
constexpr uint32_t VMDK_GTES = 512;

struct VmdkRow {
    const Pattern *pattern;
    const char *node; /* "vmdk" (monolithic sparse) or "vmdk-flat" */
    double aim;       /* 0: none */
};

const Pattern vmdk_seq_qd1 = {"1m-seqread-qd1", 1 << 20, 1, false, false, 256};
const Pattern vmdk_seq_qd16 = {"1m-seqread-qd16", 1 << 20, 16, false, false, 256};

const VmdkRow vmdk_rows[] = {
    {&vmdk_seq_qd1, "vmdk", 0.9},       {&patterns[0], "vmdk", 0.8},
    {&vmdk_seq_qd16, "vmdk", 0.8},      {&patterns[1], "vmdk", 0.8},
    {&vmdk_seq_qd1, "vmdk-flat", 0.97}, {&patterns[0], "vmdk-flat", 0.97},
    {&vmdk_seq_qd16, "vmdk-flat", 0.8}, {&patterns[1], "vmdk-flat", 0.8},
};
const Pattern *const vmdk_anchor_patterns[] = {&vmdk_seq_qd1, &patterns[0], &vmdk_seq_qd16,
                                               &patterns[1]};

std::string vmdk_path, vmdk_desc_path, vmdk_raw_path;
BlockBackend *vmdk_blk, *vmdk_flat_blk, *vmdk_raw_blk;

void put_le32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[at + i] = (uint8_t)(v >> (8 * i));
    }
}

void put_le64(std::vector<uint8_t> &b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        b[at + i] = (uint8_t)(v >> (8 * i));
    }
}

/*
 * A fully allocated monolithic sparse file of VMDK_IMAGE_SIZE bytes,
 * grains in disk order: header, descriptor (sectors 1 to 20), grain
 * directory (sector 21), grain tables, grains from sector 256.
 */
bool vmdk_write_sparse(const std::string &path)
{
    const uint64_t capacity = VMDK_IMAGE_SIZE / 512;
    const uint32_t gts = (uint32_t)(capacity / (VMDK_GTES * VMDK_GRAIN_SECTORS));
    const uint64_t gd_sector = 21, gt_sector = 22, gt_sectors = VMDK_GTES * 4 / 512;
    const uint64_t grain_offset = 256;
    std::vector<uint8_t> meta(grain_offset * 512, 0);
    memcpy(&meta[0], "KDMV", 4);
    put_le32(meta, 4, 1);
    put_le32(meta, 8, 3);
    put_le64(meta, 12, capacity);
    put_le64(meta, 20, VMDK_GRAIN_SECTORS);
    put_le64(meta, 28, 1);
    put_le64(meta, 36, 20);
    put_le32(meta, 44, VMDK_GTES);
    put_le64(meta, 56, gd_sector);
    put_le64(meta, 64, grain_offset);
    memcpy(&meta[73], "\n \r\n", 4);
    std::string desc = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                       "createType=\"monolithicSparse\"\n\nRW " +
                       std::to_string(capacity) + " SPARSE \"bench.vmdk\"\n";
    memcpy(&meta[512], desc.data(), desc.size());
    for (uint32_t t = 0; t < gts; t++) {
        put_le32(meta, gd_sector * 512 + t * 4, (uint32_t)(gt_sector + t * gt_sectors));
        for (uint32_t i = 0; i < VMDK_GTES; i++) {
            uint64_t grain = (uint64_t)t * VMDK_GTES + i;
            put_le32(meta, (gt_sector + t * gt_sectors) * 512 + i * 4,
                     (uint32_t)(grain_offset + grain * VMDK_GRAIN_SECTORS));
        }
    }
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        return false;
    }
    bool ok = fwrite(meta.data(), 1, meta.size(), f) == meta.size();
    std::vector<char> chunk(1 << 20, 'k');
    for (int64_t off = 0; ok && off < VMDK_IMAGE_SIZE; off += chunk.size()) {
        ok = fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    }
    return fclose(f) == 0 && ok;
}

bool vmdk_prepare(void)
{
    vmdk_path = shm_path("vmdk");
    vmdk_desc_path = shm_path("vmdk-flat");
    vmdk_raw_path = shm_path("vmdk-raw");
    if (!vmdk_write_sparse(vmdk_path)) {
        return false;
    }
    /* One raw file is both the flat extent and the anchor. */
    FILE *f = fopen(vmdk_raw_path.c_str(), "w");
    if (!f) {
        return false;
    }
    std::vector<char> chunk(1 << 20, 'r');
    bool ok = true;
    for (int64_t off = 0; ok && off < VMDK_IMAGE_SIZE; off += chunk.size()) {
        ok = fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    }
    if (fclose(f) != 0 || !ok) {
        return false;
    }
    std::string desc = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                       "createType=\"monolithicFlat\"\n\nRW " +
                       std::to_string(VMDK_IMAGE_SIZE / 512) + " FLAT \"" + vmdk_raw_path +
                       "\" 0\n";
    if (!g_file_set_contents(vmdk_desc_path.c_str(), desc.data(), (gssize)desc.size(),
                             nullptr)) {
        return false;
    }
    vmdk_blk = format_open("vmdk", vmdk_path);
    vmdk_flat_blk =
        open_backend("driver=vmdk,file.driver=file,file.filename=" + vmdk_desc_path +
                     ",file.locking=off,extents.0.locking=off");
    vmdk_raw_blk = format_open("raw", vmdk_raw_path);
    return vmdk_blk && vmdk_flat_blk && vmdk_raw_blk;
}

/* ---- vmdk writes ---- */

constexpr int64_t VMDK_GRAIN = 64 * 1024;

/* A new empty image per iteration for the allocating writes. */
SparseImage vmdk_alloc_image = {"vmdk", "vmdk", "size=1G", {}, {}, {}, nullptr};

/* A grain of compressible text, the same for every grain of both rows. */
std::vector<char> vmdk_text_grain(void)
{
    static const char text[] = "The grain tables point at grains; the directory at tables. ";
    std::vector<char> grain(VMDK_GRAIN);
    for (size_t i = 0; i < grain.size(); i++) {
        grain[i] = text[i % (sizeof(text) - 1)];
    }
    return grain;
}

/* 1 GiB of compressed grains into a new stream-optimized image; creation and close untimed. */
void bm_vmdk_compressed_write(benchmark::State &state)
{
    std::vector<char> grain = vmdk_text_grain();
    SparseImage img = {"vmdk-stream", "vmdk", "size=1G,subformat=streamOptimized", {}, {}, {},
                       nullptr};
    std::string path = shm_path("vmdk-stream");
    for (auto _ : state) {
        state.PauseTiming();
        BlockBackend *blk = sparse_create(img, path) ? sparse_open(img, path) : nullptr;
        state.ResumeTiming();
        bool ok = blk != nullptr;
        for (int64_t off = 0; ok && off < VMDK_IMAGE_SIZE; off += VMDK_GRAIN) {
            ok = blk_pwrite_compressed(blk, off, VMDK_GRAIN, grain.data()) == 0;
        }
        ok = ok && blk_pwrite_compressed(blk, 0, 0, grain.data()) == 0;
        state.PauseTiming();
        blk_unref(blk);
        unlink(path.c_str());
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * VMDK_IMAGE_SIZE);
}

/* The anchor: zlib's one-shot compress at the default level on the same grains. */
void bm_vmdk_zlib_compress(benchmark::State &state)
{
    std::vector<char> grain = vmdk_text_grain();
    std::vector<Bytef> out(compressBound(VMDK_GRAIN));
    for (auto _ : state) {
        for (int64_t off = 0; off < VMDK_IMAGE_SIZE; off += VMDK_GRAIN) {
            uLongf len = (uLongf)out.size();
            if (compress(out.data(), &len, reinterpret_cast<const Bytef *>(grain.data()),
                         VMDK_GRAIN) != Z_OK) {
                state.SkipWithError("compress failed");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * VMDK_IMAGE_SIZE);
}

const char VMDK_COMPRESSED_ROW[] = "vmdk-stream/64k-compressed-write-1g";
const char VMDK_ZLIB_ROW[] = "zlib/64k-compress-1g";
const char VMDK_ONE_SHOT_SUFFIX[] = "/iterations:1/process_time/real_time";

/*
 * Flushes per GiB of allocating writes into a new monolithic sparse image
 * on /dev/shm, counted at the host seam (every fdatasync and fsync of the
 * process) over alloc_pattern after the image's first write.
 */
double vmdk_alloc_flushes_per_gib(void)
{
    ScopedHostOs seam;
    yova_host_os.fdatasync = counting_fdatasync;
    yova_host_os.fsync = counting_fsync;
    std::vector<Worker> workers(alloc_pattern.in_flight);
    for (Worker &w : workers) {
        w.buf = yova_memalign(4096, alloc_pattern.block);
        memset(w.buf, 0x5a, alloc_pattern.block);
    }
    double per_gib = -1;
    BlockBackend *blk = sparse_create(vmdk_alloc_image, vmdk_alloc_image.fresh_path)
                            ? sparse_open(vmdk_alloc_image, vmdk_alloc_image.fresh_path)
                            : nullptr;
    host_flushes = 0;
    if (blk && run_batch(&alloc_pattern, blk, workers)) {
        int64_t bytes = (int64_t)alloc_pattern.block * alloc_pattern.batch;
        per_gib = (double)host_flushes * (double)(1LL << 30) / (double)bytes;
    }
    blk_unref(blk);
    unlink(vmdk_alloc_image.fresh_path.c_str());
    for (Worker &w : workers) {
        yova_vfree(w.buf);
    }
    return per_gib;
}

void vmdk_register(void)
{
    vmdk_alloc_image.fresh_path = shm_path("vmdk-fresh");
    benchmark::RegisterBenchmark(bench_name(alloc_pattern, vmdk_alloc_image.node).c_str(),
                                 bm_sparse_alloc, &alloc_pattern, &vmdk_alloc_image)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    /* The file's I/O runs in pool threads: the process's CPU time is printed beside. */
    benchmark::RegisterBenchmark(VMDK_COMPRESSED_ROW, bm_vmdk_compressed_write)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RegisterBenchmark(VMDK_ZLIB_ROW, bm_vmdk_zlib_compress)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->MeasureProcessCPUTime()
        ->UseRealTime();

    for (const VmdkRow &row : vmdk_rows) {
        BlockBackend *blk = strcmp(row.node, "vmdk") ? vmdk_flat_blk : vmdk_blk;
        benchmark::RegisterBenchmark(bench_name(*row.pattern, row.node).c_str(), bm_pattern,
                                     row.pattern, blk)
            ->Unit(benchmark::kMicrosecond);
    }
    for (const Pattern *p : vmdk_anchor_patterns) {
        benchmark::RegisterBenchmark(bench_name(*p, "raw-vmdk").c_str(), bm_pattern, p,
                                     vmdk_raw_blk)
            ->Unit(benchmark::kMicrosecond);
    }
}

void vmdk_report(const RatioReporter &reporter)
{
    for (const VmdkRow &row : vmdk_rows) {
        double ratio = reporter.median_ratio(bench_name(*row.pattern, row.node),
                                             bench_name(*row.pattern, "raw-vmdk"));
        if (ratio <= 0) {
            continue;
        }
        if (row.aim > 0) {
            printf("ratio %-9s %-20s %.3f of %s (median of the repetitions; aim >= %.2f)\n",
                   row.node, row.pattern->name, ratio, "raw-vmdk", row.aim);
        } else {
            printf("ratio %-9s %-20s %.3f of %s (median of the repetitions; no aim)\n",
                   row.node, row.pattern->name, ratio, "raw-vmdk");
        }
    }
    /* The names the reporter knows the rows by. */
    std::string compressed = std::string(VMDK_COMPRESSED_ROW) + VMDK_ONE_SHOT_SUFFIX,
                zlib = std::string(VMDK_ZLIB_ROW) + VMDK_ONE_SHOT_SUFFIX;
    double ratio = reporter.median_ratio(compressed, zlib);
    if (ratio > 0) {
        printf("ratio %-9s %-20s %.3f of %s (median of the repetitions; aim >= 0.90)\n", "vmdk",
               "64k-compressed-write", ratio, VMDK_ZLIB_ROW);
        printf("cpu   %-9s %-20s %.3f of %s's process CPU time (median)\n", "vmdk",
               "64k-compressed-write", reporter.median_cpu_ratio(compressed, zlib),
               VMDK_ZLIB_ROW);
    }
    ratio = reporter.median_ratio(sparse_reported(alloc_pattern, vmdk_alloc_image.node),
                                  sparse_reported(alloc_pattern, sparse_anchor.node));
    if (ratio > 0) {
        printf("ratio %-9s %-20s %.3f of %s (median of the repetitions; aim >= 0.50); "
               "%.0f flushes per GiB\n",
               "vmdk", alloc_pattern.name, ratio, sparse_anchor.node,
               vmdk_alloc_flushes_per_gib());
    }
    blk_unref(vmdk_blk);
    blk_unref(vmdk_flat_blk);
    blk_unref(vmdk_raw_blk);
    for (const std::string *p : {&vmdk_path, &vmdk_desc_path, &vmdk_raw_path}) {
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

/* ---- qcow2 requests ---- */

/*
 * A fully allocated version 3 image of IMAGE_SIZE guest bytes with 64 KiB
 * clusters, written by the benchmark itself: header, refcount table, one
 * refcount block, L1 table, one L2 table, then the data clusters in guest
 * order, every one counted once. The raw anchor's file holds the same
 * guest bytes and is written right after it, the same way: the raw rows'
 * older file, written before the other formats' gigabytes, read at half
 * the speed or less here, in the kernel's copy alone.
 */
const Pattern qcow2_patterns[] = {
    {"1m-seqread-qd8", 1 << 20, 8, false, false, 256},
    {"1m-seqwrite-qd8", 1 << 20, 8, false, true, 256},
    {"4k-randread-qd32", 4096, 32, true, false, 8192},
};
constexpr double QCOW2_AIM = 0.9;
const char QCOW2_ANCHOR_ROW[] = "raw-anchor";

std::string qcow2_path, qcow2_raw_path;
BlockBackend *qcow2_blk, *qcow2_anchor_blk;

/* Appends bytes of the guest data to f. */
bool qcow2_write_guest(FILE *f, int64_t bytes)
{
    std::vector<char> chunk(1 << 20, 'f');
    bool ok = true;
    for (int64_t off = 0; ok && off < bytes; off += chunk.size()) {
        ok = fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    }
    return ok;
}

bool qcow2_write_image(const std::string &path)
{
    const uint64_t data_clusters = IMAGE_SIZE / CLUSTER;
    const uint64_t rt = 1, rb = 2, l1 = 3, l2 = 4, data = 5;
    std::vector<uint8_t> meta(data * CLUSTER, 0);
    uint8_t *h = meta.data();
    qcow2_st_be32(h, QCOW_MAGIC);
    qcow2_st_be32(h + 4, 3);
    qcow2_st_be32(h + 20, CLUSTER_BITS);
    qcow2_st_be64(h + 24, IMAGE_SIZE);
    qcow2_st_be32(h + 36, 1);
    qcow2_st_be64(h + 40, l1 * CLUSTER);
    qcow2_st_be64(h + 48, rt * CLUSTER);
    qcow2_st_be32(h + 56, 1);
    qcow2_st_be32(h + 96, 4); /* 16-bit refcounts */
    qcow2_st_be32(h + 100, QCOW2_HEADER_LENGTH);
    qcow2_st_be64(&meta[rt * CLUSTER], rb * CLUSTER);
    for (uint64_t c = 0; c < data + data_clusters; c++) {
        meta[rb * CLUSTER + 2 * c + 1] = 1; /* big-endian 16-bit count of 1 */
    }
    qcow2_st_be64(&meta[l1 * CLUSTER], QCOW_OFLAG_COPIED | l2 * CLUSTER);
    for (uint64_t i = 0; i < data_clusters; i++) {
        qcow2_st_be64(&meta[l2 * CLUSTER + 8 * i], QCOW_OFLAG_COPIED | (data + i) * CLUSTER);
    }
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        return false;
    }
    bool ok = fwrite(meta.data(), 1, meta.size(), f) == meta.size() &&
              qcow2_write_guest(f, IMAGE_SIZE);
    return fclose(f) == 0 && ok;
}

bool qcow2_write_raw(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        return false;
    }
    bool ok = qcow2_write_guest(f, IMAGE_SIZE);
    return fclose(f) == 0 && ok;
}

/* The image, opened with an L2 cache that holds its one table, and "raw" over its raw twin. */
bool qcow2_prepare(void)
{
    qcow2_path = shm_path("qcow2");
    qcow2_raw_path = shm_path("qcow2-raw");
    if (!qcow2_write_image(qcow2_path) || !qcow2_write_raw(qcow2_raw_path)) {
        return false;
    }
    qcow2_blk = open_backend("driver=qcow2,l2-cache-size=1M,file.driver=file,file.filename=" +
                             qcow2_path + ",file.locking=off");
    qcow2_anchor_blk = open_backend(
        "driver=raw,file.driver=file,file.filename=" + qcow2_raw_path + ",file.locking=off");
    /* Both read the same guest bytes, or the rows would compare different work. */
    std::vector<char> got(1 << 20), want(1 << 20, 'f');
    for (int64_t offset : {(int64_t)0, IMAGE_SIZE - (int64_t)got.size()}) {
        for (BlockBackend *blk : {qcow2_blk, qcow2_anchor_blk}) {
            if (blk_pread(blk, offset, got.size(), got.data(), BdrvRequestFlags(0)) < 0 ||
                got != want) {
                return false;
            }
        }
    }
    return true;
}

void qcow2_register(void)
{
    for (const Pattern &p : qcow2_patterns) {
        for (auto [node, blk] :
             {std::pair{"qcow2", qcow2_blk}, std::pair{QCOW2_ANCHOR_ROW, qcow2_anchor_blk}}) {
            /* The file's I/O runs in pool threads: their CPU time is the work. */
            benchmark::RegisterBenchmark(bench_name(p, node).c_str(), bm_pattern, &p, blk)
                ->Unit(benchmark::kMicrosecond)
                ->MeasureProcessCPUTime()
                ->UseRealTime();
        }
    }
}

void qcow2_report(const RatioReporter &reporter)
{
    for (const Pattern &p : qcow2_patterns) {
        std::string ours = sparse_reported(p, "qcow2"),
                    anchor = sparse_reported(p, QCOW2_ANCHOR_ROW);
        double ratio = reporter.median_ratio(ours, anchor);
        if (ratio > 0) {
            printf("ratio %-8s %-20s %.3f of raw (median of the repetitions; aim >= %.2f)\n",
                   "qcow2", p.name, ratio, QCOW2_AIM);
            printf("cpu   %-8s %-20s %.3f of raw's process CPU time (median)\n", "qcow2",
                   p.name, reporter.median_cpu_ratio(ours, anchor));
        }
    }
}

void qcow2_teardown(void)
{
    blk_unref(qcow2_blk);
    blk_unref(qcow2_anchor_blk);
    unlink(qcow2_path.c_str());
    unlink(qcow2_raw_path.c_str());
}

/*
 * LUKS: an aes-256-xts-plain64 volume of LUKS_PAYLOAD bytes on /dev/shm
 * (created with a small "iter-time", its payload filled through the
 * driver), read and written in 1 MiB sequential requests, LUKS_IN_FLIGHT
 * at once per I/O thread, by T = 1, 2 and 4 I/O threads, each with its own
 * node and backend on the same volume ("file" nodes with their default
 * engine, the thread pool, as the raw rows have; no locking) and its own
 * 1/T of the payload. An iteration moves the whole
 * payload once.
 *
 * Anchor in the same run: T plain threads that pread the same ranges into a
 * buffer and decrypt them in place with ycrypto_block_decrypt on one block
 * opened on the same header (writes: encrypt in place, then pwrite), the
 * cipher pool of that block serving the threads in parallel. Aim for reads
 * at each T: at least 0.85 of the anchor (the driver's copy out of its
 * bounce buffer is the difference); writes are reported the same way, and
 * nbdkit's luks filter read through nbdcopy into "null:" (one process pair
 * per iteration, start-up included), without an aim. Beside each ratio of
 * wall-clock times the rows print the ratio of the CPU time a pass costs
 * (every thread of the process, or nbdkit's and nbdcopy's), which a loaded
 * machine disturbs much less.
 */
constexpr int64_t LUKS_PAYLOAD = 256LL << 20;
constexpr int64_t LUKS_CHUNK = 1 << 20;
constexpr int LUKS_IN_FLIGHT = 4;
constexpr int LUKS_MAX_THREADS = 4;
constexpr int luks_thread_counts[] = {1, 2, 4};
constexpr char LUKS_SECRET[] = "formats-bench-luks";
constexpr char LUKS_PASSWORD[] = "formats bench";

/* One I/O thread with a read-only and a read-write backend on the volume in its context. */
struct LuksIoThread {
    std::unique_ptr<EventLoopThread> loop;
    BlockBackend *ro = nullptr;
    BlockBackend *rw = nullptr;
    void *bufs[LUKS_IN_FLIGHT] = {};
};

struct LuksBench {
    std::string path, password_file;
    LuksIoThread threads[LUKS_MAX_THREADS];
    YCryptoBlock *anchor = nullptr; /* opened on the volume's header */
    int fd = -1;
    uint64_t payload_offset = 0;
    void *anchor_bufs[LUKS_MAX_THREADS] = {};
    /* Set by the last share of a pass; outlives every pass, as its setter may still be inside. */
    YovaEvent done;
};
LuksBench luks;

/* One thread's share of an iteration: its coroutines take the next chunk in turn. */
struct LuksShare {
    BlockBackend *blk;
    bool write;
    int64_t next, end;
    int running;
    int errors;
    std::atomic<int> *left;
    YovaEvent *done;
};

struct LuksWorker {
    LuksShare *share;
    void *buf;
};

void luks_worker_co(void *opaque)
{
    LuksWorker *w = static_cast<LuksWorker *>(opaque);
    LuksShare *s = w->share;
    while (s->next < s->end && !s->errors) {
        int64_t offset = s->next;
        s->next += LUKS_CHUNK;
        int ret = s->write ? blk_co_pwrite(s->blk, offset, LUKS_CHUNK, w->buf, {})
                           : blk_co_pread(s->blk, offset, LUKS_CHUNK, w->buf, {});
        s->errors += ret < 0;
    }
    /* Every worker of a share runs in its thread's context: no lock for the count. */
    if (--s->running == 0 && s->left->fetch_sub(1) == 1) {
        yova_event_set(s->done);
    }
}

/* The payload moved once by the first nthreads I/O threads; false after a failure. */
bool luks_driver_pass(int nthreads, bool write)
{
    LuksShare shares[LUKS_MAX_THREADS];
    LuksWorker workers[LUKS_MAX_THREADS][LUKS_IN_FLIGHT];
    std::atomic<int> left{nthreads};
    yova_event_reset(&luks.done);
    int64_t share_len = LUKS_PAYLOAD / nthreads;
    for (int i = 0; i < nthreads; i++) {
        LuksIoThread &t = luks.threads[i];
        shares[i] = {write ? t.rw : t.ro, write, i * share_len, (i + 1) * share_len,
                     LUKS_IN_FLIGHT,      0,     &left,         &luks.done};
        for (int j = 0; j < LUKS_IN_FLIGHT; j++) {
            workers[i][j] = {&shares[i], t.bufs[j]};
            aio_co_schedule(*t.loop, yova_coroutine_create(luks_worker_co, &workers[i][j]));
        }
    }
    yova_event_wait(&luks.done);
    int errors = 0;
    for (int i = 0; i < nthreads; i++) {
        errors += shares[i].errors;
    }
    return errors == 0;
}

/* The anchor's share: plain reads and in-place decryption (or encryption and writes). */
bool luks_anchor_share(int index, int nthreads, bool write)
{
    uint8_t *buf = static_cast<uint8_t *>(luks.anchor_bufs[index]);
    int64_t share_len = LUKS_PAYLOAD / nthreads;
    for (int64_t off = index * share_len; off < (index + 1) * share_len; off += LUKS_CHUNK) {
        off_t at = (off_t)(luks.payload_offset + off);
        if (write) {
            if (ycrypto_block_encrypt(luks.anchor, off, buf, LUKS_CHUNK, nullptr) < 0 ||
                pwrite(luks.fd, buf, LUKS_CHUNK, at) != LUKS_CHUNK) {
                return false;
            }
        } else if (pread(luks.fd, buf, LUKS_CHUNK, at) != LUKS_CHUNK ||
                   ycrypto_block_decrypt(luks.anchor, off, buf, LUKS_CHUNK, nullptr) < 0) {
            return false;
        }
    }
    return true;
}

bool luks_anchor_pass(int nthreads, bool write)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < nthreads; i++) {
        threads.emplace_back([&, i] { failures += !luks_anchor_share(i, nthreads, write); });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    return failures == 0;
}

/* A row's name as registered; the reporter knows it with "/real_time" after it. */
std::string luks_row(bool anchor, bool write, int nthreads)
{
    return std::string(anchor ? "luks-anchor/" : "luks/") + (write ? "write" : "read") +
           "-1m-qd4-T" + std::to_string(nthreads);
}

std::string luks_reported(const std::string &row)
{
    return row + "/real_time";
}

constexpr char LUKS_NBDKIT_ROW[] = "luks-nbdkit/read-nbdcopy";

/* CPU time of every thread of the process (RUSAGE_SELF) or of its reaped children, in ms. */
double luks_cpu_ms(int who)
{
    struct rusage ru;
    getrusage(who, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

/*
 * CPU time per pass of every run of a row, by row name. On a machine whose
 * cores other work shares, wall-clock ratios move with the load; the CPU a
 * pass costs moves much less.
 */
std::map<std::string, std::vector<double>> luks_cpu;

double luks_cpu_median(const std::string &row)
{
    std::vector<double> v = luks_cpu[row];
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void bm_luks(benchmark::State &state, bool anchor, bool write, int nthreads)
{
    double cpu = luks_cpu_ms(RUSAGE_SELF);
    for (auto _ : state) {
        bool ok =
            anchor ? luks_anchor_pass(nthreads, write) : luks_driver_pass(nthreads, write);
        if (!ok) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    if (state.iterations()) {
        luks_cpu[luks_row(anchor, write, nthreads)].push_back((luks_cpu_ms(RUSAGE_SELF) - cpu) /
                                                              state.iterations());
    }
    state.SetBytesProcessed(state.iterations() * LUKS_PAYLOAD);
}

/* nbdcopy reading the volume's plain text through nbdkit's luks filter into "null:". */
void bm_luks_nbdkit(benchmark::State &state)
{
    std::string pass = "passphrase=+" + luks.password_file;
    const char *argv[] = {
        "nbdcopy",         "--",         "[", "nbdkit", "-r",   "--filter=luks", "file",
        luks.path.c_str(), pass.c_str(), "]", "null:",  nullptr};
    double cpu = luks_cpu_ms(RUSAGE_CHILDREN);
    for (auto _ : state) {
        int status = -1;
        if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr,
                          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                      G_SPAWN_STDERR_TO_DEV_NULL),
                          nullptr, nullptr, nullptr, nullptr, &status, nullptr) ||
            !g_spawn_check_wait_status(status, nullptr)) {
            state.SkipWithError("nbdcopy through nbdkit's luks filter failed");
            break;
        }
    }
    if (state.iterations()) {
        luks_cpu[LUKS_NBDKIT_ROW].push_back((luks_cpu_ms(RUSAGE_CHILDREN) - cpu) /
                                            state.iterations());
    }
    state.SetBytesProcessed(state.iterations() * LUKS_PAYLOAD);
}

int luks_read_header(YCryptoBlock *, size_t offset, uint8_t *buf, size_t len, void *,
                     Error **errp)
{
    if (pread(luks.fd, buf, len, (off_t)offset) != (ssize_t)len) {
        error_setg_errno(errp, errno, "cannot read the LUKS header");
        return -EIO;
    }
    return 0;
}

/* A backend on the volume moved into thread's context; read-only unless rw. */
BlockBackend *luks_backend(LuksIoThread &thread, bool rw)
{
    YDict *options =
        keyval_parse(("driver=luks,key-secret=" + std::string(LUKS_SECRET) +
                      ",file.driver=file,file.locking=off,file.filename=" + luks.path)
                         .c_str(),
                     nullptr, nullptr, &error_abort);
    ydict_flatten(options);
    BlockBackend *blk =
        blk_new_open(nullptr, nullptr, options, rw ? BDRV_O_RDWR : 0, &error_abort);
    blk_set_aio_context(blk, *thread.loop, &error_abort);
    return blk;
}

/* Creates the volume, fills its payload through the driver and opens everything the rows use. */
bool luks_setup(const char *dir)
{
    luks.path = std::string(dir) + "/yova-formats-bench-" + std::to_string(getpid()) + ".luks";
    luks.password_file = luks.path + ".pw";
    if (!g_file_set_contents(luks.password_file.c_str(), LUKS_PASSWORD, -1, nullptr)) {
        return false;
    }
    g_autofree char *b64 =
        g_base64_encode((const guchar *)LUKS_PASSWORD, strlen(LUKS_PASSWORD));
    object_new_with_props(TYPE_YCRYPTO_SECRET, object_get_objects_root(), LUKS_SECRET,
                          &error_abort, "data", b64, "format", "base64", NULL);

    BlockDriver *drv = bdrv_find_format("luks");
    BlockDriver *proto = bdrv_find_protocol(luks.path.c_str(), true, &error_abort);
    YovaOptsList *list = yova_opts_append(nullptr, drv->create_opts);
    list = yova_opts_append(list, proto->create_opts);
    YovaOpts *opts = yova_opts_create(list, nullptr, false, &error_abort);
    std::string text =
        std::string("key-secret=") + LUKS_SECRET +
        ",iter-time=10,cipher-alg=aes-256,cipher-mode=xts,size=" + std::to_string(LUKS_PAYLOAD);
    yova_opts_do_parse(opts, text.c_str(), nullptr, &error_abort);
    int ret = bdrv_create(drv, luks.path.c_str(), opts, &error_abort);
    yova_opts_del(opts);
    yova_opts_free(list);
    if (ret < 0) {
        return false;
    }

    yova_event_init(&luks.done, false);
    for (int i = 0; i < LUKS_MAX_THREADS; i++) {
        LuksIoThread &t = luks.threads[i];
        t.loop = std::make_unique<EventLoopThread>("luks-bench-io");
        t.ro = luks_backend(t, false);
        t.rw = luks_backend(t, true);
        for (void *&buf : t.bufs) {
            buf = yova_memalign(4096, LUKS_CHUNK);
            memset(buf, 0x6b, LUKS_CHUNK);
        }
        luks.anchor_bufs[i] = yova_memalign(4096, LUKS_CHUNK);
        memset(luks.anchor_bufs[i], 0x6b, LUKS_CHUNK);
    }
    /* The payload holds cipher text of the pattern from now on (and its pages exist). */
    if (!luks_driver_pass(1, true)) {
        return false;
    }

    luks.fd = open(luks.path.c_str(), O_RDWR);
    if (luks.fd < 0) {
        return false;
    }
    YCryptoBlockOpenOptions open_opts = {};
    open_opts.format = YCRYPTO_BLOCK_FORMAT_LUKS;
    open_opts.u.luks.key_secret = const_cast<char *>(LUKS_SECRET);
    luks.anchor =
        ycrypto_block_open(&open_opts, nullptr, luks_read_header, nullptr, 0, &error_abort);
    luks.payload_offset = ycrypto_block_get_payload_offset(luks.anchor);
    /*
     * Both sides must agree on the plain text, or the rows would compare
     * different work: the anchor decrypts the first chunk (its share of a
     * pass split as finely as the chunks go).
     */
    const uint8_t *check = static_cast<const uint8_t *>(luks.anchor_bufs[0]);
    return luks_anchor_share(0, LUKS_PAYLOAD / LUKS_CHUNK, false) &&
           std::all_of(check, check + LUKS_CHUNK, [](uint8_t b) { return b == 0x6b; });
}

void luks_register(void)
{
    for (bool write : {false, true}) {
        for (int nthreads : luks_thread_counts) {
            for (bool anchor : {false, true}) {
                benchmark::RegisterBenchmark(luks_row(anchor, write, nthreads).c_str(), bm_luks,
                                             anchor, write, nthreads)
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    benchmark::RegisterBenchmark(LUKS_NBDKIT_ROW, bm_luks_nbdkit)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void luks_report(const RatioReporter &reporter)
{
    auto rate = [&](const std::string &name) {
        double ms = reporter.median_time(luks_reported(name));
        return ms > 0 ? LUKS_PAYLOAD / (ms / 1000) / 1e9 : 0;
    };
    for (bool write : {false, true}) {
        for (int nthreads : luks_thread_counts) {
            std::string ours = luks_row(false, write, nthreads),
                        anchor = luks_row(true, write, nthreads);
            double ratio = reporter.median_ratio(luks_reported(ours), luks_reported(anchor));
            if (ratio > 0) {
                printf("ratio luks %-5s T=%d %.3f of the anchor (%.2f vs %.2f GB/s, medians; "
                       "%s)\n",
                       write ? "write" : "read", nthreads, ratio, rate(ours), rate(anchor),
                       write ? "no aim" : "aim >= 0.85");
                double cpu = luks_cpu_median(ours), anchor_cpu = luks_cpu_median(anchor);
                printf("cpu   luks %-5s T=%d %.3f of the anchor's CPU time per byte (%.0f vs "
                       "%.0f ms per pass of %lld MiB, medians)\n",
                       write ? "write" : "read", nthreads, anchor_cpu / cpu, cpu, anchor_cpu,
                       (long long)(LUKS_PAYLOAD >> 20));
            }
        }
    }
    double nbdkit = rate(LUKS_NBDKIT_ROW);
    if (nbdkit > 0) {
        printf("luks read through nbdkit's luks filter and nbdcopy: %.2f GB/s (median; "
               "ours %.2f GB/s at T=1, %.2f GB/s at T=4; no aim)\n",
               nbdkit, rate(luks_row(false, false, 1)), rate(luks_row(false, false, 4)));
        printf("cpu   nbdkit's luks filter and nbdcopy: %.0f ms per pass (median; ours %.0f "
               "ms at T=1)\n",
               luks_cpu_median(LUKS_NBDKIT_ROW), luks_cpu_median(luks_row(false, false, 1)));
    }
}

void luks_teardown(void)
{
    for (LuksIoThread &t : luks.threads) {
        for (BlockBackend *blk : {t.ro, t.rw}) {
            if (blk) {
                blk_set_aio_context(blk, yova_get_aio_context(), &error_abort);
                blk_unref(blk);
            }
        }
        t.loop.reset();
        for (void *buf : t.bufs) {
            yova_vfree(buf);
        }
    }
    for (void *buf : luks.anchor_bufs) {
        yova_vfree(buf);
    }
    ycrypto_block_free(luks.anchor);
    yova_event_destroy(&luks.done);
    if (luks.fd >= 0) {
        close(luks.fd);
    }
    unlink(luks.path.c_str());
    unlink(luks.password_file.c_str());
}
/* ---- qcow2: misses, allocation, codecs, encryption, zero fill, discard, check ---- */

constexpr int64_t TIB = 1LL << 40;
constexpr int64_t QCOW2_CLUSTER = 64 * 1024;

/* Calls and bytes at the host seam, from the pool threads as well. */
std::atomic<long> host_reads;
std::atomic<int64_t> host_written, host_zeroed, host_extended;

ssize_t counting_preadv(int fd, const struct iovec *iov, int iovcnt, off_t offset)
{
    host_reads.fetch_add(1, std::memory_order_relaxed);
    return yova_host_os_default.preadv(fd, iov, iovcnt, offset);
}

ssize_t counting_pread(int fd, void *buf, size_t count, off_t offset)
{
    host_reads.fetch_add(1, std::memory_order_relaxed);
    return yova_host_os_default.pread(fd, buf, count, offset);
}

ssize_t counting_pwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset)
{
    ssize_t ret = yova_host_os_default.pwritev(fd, iov, iovcnt, offset);
    host_written.fetch_add(ret > 0 ? ret : 0, std::memory_order_relaxed);
    return ret;
}

ssize_t counting_pwrite(int fd, const void *buf, size_t count, off_t offset)
{
    ssize_t ret = yova_host_os_default.pwrite(fd, buf, count, offset);
    host_written.fetch_add(ret > 0 ? ret : 0, std::memory_order_relaxed);
    return ret;
}

int counting_fallocate(int fd, int mode, off_t offset, off_t len)
{
    int ret = yova_host_os_default.fallocate(fd, mode, offset, len);
    /* Zero writes punch or zero a range; mode 0 allocates, as extending the file does. */
    std::atomic<int64_t> &count = mode ? host_zeroed : host_extended;
    count.fetch_add(ret == 0 ? len : 0, std::memory_order_relaxed);
    return ret;
}

/* The seam with every read and write counted, while it lives. */
struct CountingHostOs {
    ScopedHostOs seam;

    CountingHostOs()
    {
        yova_host_os.preadv = counting_preadv;
        yova_host_os.pread = counting_pread;
        yova_host_os.pwritev = counting_pwritev;
        yova_host_os.pwrite = counting_pwrite;
        yova_host_os.fallocate = counting_fallocate;
        host_reads = 0;
        host_written = 0;
        host_zeroed = 0;
        host_extended = 0;
    }
};

/* A backend on a qcow2 node with the given runtime options over a "file" node on path. */
BlockBackend *qcow2_open(const std::string &path, const std::string &options, int flags)
{
    std::string text = "driver=qcow2," + (options.empty() ? "" : options + ",") +
                       "file.driver=file,file.locking=off,file.filename=" + path;
    YDict *dict = keyval_parse(text.c_str(), nullptr, nullptr, &error_abort);
    ydict_flatten(dict);
    return blk_new_open(nullptr, nullptr, dict, flags, &error_abort);
}

/* Buffers the way bm_pattern fills them, optionally with text instead of one byte. */
std::vector<Worker> make_workers(int n, int64_t block, bool text)
{
    std::vector<Worker> workers(n);
    for (int i = 0; i < n; i++) {
        workers[i].buf = yova_memalign(4096, block);
        workers[i].rng.seed(i + 1);
        if (!text) {
            memset(workers[i].buf, 0x5a, block);
            continue;
        }
        /* Log-like lines that deflate to roughly a quarter, different in every buffer. */
        char *out = static_cast<char *>(workers[i].buf);
        unsigned k = (unsigned)i * 7919;
        for (int64_t at = 0; at < block; k++) {
            char line[96];
            int len = snprintf(line, sizeof(line),
                               "record %08u: block %u of the guest's file, step %u, state %s\n",
                               k, k % 977, k * 31 % 10007, k % 3 ? "clean" : "dirty");
            int64_t take = std::min<int64_t>(len, block - at);
            memcpy(out + at, line, take);
            at += take;
        }
    }
    return workers;
}

void free_workers(std::vector<Worker> &workers)
{
    for (Worker &w : workers) {
        yova_vfree(w.buf);
    }
}

/* CPUs this process may run on, for the anchors' threads: at most 4, as the driver's jobs. */
int worker_threads(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(cpus, 1, 4);
}

/* items split into worker_threads() contiguous shares, each run by its own thread. */
template <typename Item>
bool run_shares(int items, Item item)
{
    int nthreads = worker_threads();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = items * t / nthreads; i < items * (t + 1) / nthreads; i++) {
                if (!item(t, i)) {
                    failures++;
                    return;
                }
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    return failures == 0;
}

/* Prints one ratio line (anchor time / ours, medians), with the aim or "no aim". */
void print_ratio(const RatioReporter &reporter, const std::string &ours,
                 const std::string &anchor, const char *label, double aim)
{
    double ratio = reporter.median_ratio(ours + "/process_time/real_time",
                                         anchor + "/process_time/real_time");
    if (ratio <= 0) {
        return;
    }
    if (aim > 0) {
        printf("ratio qcow2 %-44s %.3f of %s (median; aim >= %.2f)\n", label, ratio,
               anchor.c_str(), aim);
    } else {
        printf("ratio qcow2 %-44s %.3f of %s (median; no aim)\n", label, ratio, anchor.c_str());
    }
    /* Other work on a shared machine moves the wall clock far more than the CPU time. */
    printf("cpu   qcow2 %-44s %.3f of %s's process CPU time (median)\n", label,
           reporter.median_cpu_ratio(ours + "/process_time/real_time",
                                     anchor + "/process_time/real_time"),
           anchor.c_str());
}

double median_us(const RatioReporter &reporter, const std::string &row)
{
    return reporter.median_time(row + "/process_time/real_time");
}

/*
 * Random 4 KiB reads over a 1 TiB image whose every cluster is mapped
 * (metadata preallocation, a sparse file of 128 MiB of L2 tables) with
 * the default 32 MiB L2 cache, which holds a quarter of the tables, so
 * most lookups miss; against the same reads of a 1 TiB sparse raw file.
 * The image is also the template the discard and shrink rows copy.
 */
const Pattern tib_randread = {"4k-randread-qd32", 4096, 32, true, false, 8192, TIB};
std::string tib_path, tib_raw_path, tib_work_path;
BlockBackend *tib_blk, *tib_raw_blk;

bool tib_prepare(void)
{
    tib_path = shm_path("qcow2-1t");
    tib_raw_path = shm_path("raw-1t");
    tib_work_path = shm_path("qcow2-1t-work");
    if (!bench_create_image("qcow2", tib_path, "size=1T,preallocation=metadata") ||
        !sparse_raw_create(tib_raw_path, TIB)) {
        return false;
    }
    tib_blk = qcow2_open(tib_path, "", 0);
    tib_raw_blk = format_open("raw", tib_raw_path);
    return tib_blk && tib_raw_blk;
}

/* L2 cache misses per batch of tib_randread, warm: the node's reads beyond its data reads. */
double tib_misses_per_batch(void)
{
    std::vector<Worker> workers =
        make_workers(tib_randread.in_flight, tib_randread.block, false);
    run_batch(&tib_randread, tib_blk, workers);
    long reads = -1;
    {
        CountingHostOs counting;
        if (run_batch(&tib_randread, tib_blk, workers)) {
            reads = host_reads;
        }
    }
    free_workers(workers);
    return reads < 0 ? -1 : reads - tib_randread.batch;
}

/*
 * Rows that write into a new image per iteration (made, opened, closed
 * and removed untimed) and end with a flush, so the metadata the cache
 * holds is written inside the timing: allocating 64 KiB sequential writes
 * with lazy refcounts off and on and with the overlap check off, 4 KiB
 * writes into as many unallocated clusters with standard and extended L2
 * entries, and compressed writes, against the same writes into a new
 * sparse raw file.
 */
struct FreshRow {
    const char *node;
    const Pattern *pattern;
    const char *create;  /* qcow2 creation options; none: a sparse raw file */
    const char *options; /* qcow2 runtime options */
    bool text;           /* compressible buffers */
    int64_t size;
};

const Pattern alloc64k = {"64k-seqwrite-alloc-qd8", 64 * 1024, 8, false, true, 4096, 256 << 20};
const Pattern cow4k = {"4k-randwrite-newcluster-qd16", 4096, 16, true, true, 4096, 1 << 30};
const Pattern compressed_write = {
    "64k-compressed-write-qd8", 64 * 1024, 8, false, true, 512, 32 << 20,
    BDRV_REQ_WRITE_COMPRESSED};

const FreshRow fresh_rows[] = {
    {"raw-fresh", &alloc64k, nullptr, "", false, 256 << 20},
    {"qcow2-lazy-off", &alloc64k, "size=256M", "", false, 256 << 20},
    {"qcow2-lazy-on", &alloc64k, "size=256M,lazy_refcounts=on", "", false, 256 << 20},
    {"qcow2-overlap-none", &alloc64k, "size=256M", "overlap-check=none", false, 256 << 20},
    {"raw-fresh", &cow4k, nullptr, "", false, 1 << 30},
    {"qcow2-l2", &cow4k, "size=1G", "", false, 1 << 30},
    {"qcow2-extended-l2", &cow4k, "size=1G,extended_l2=on", "", false, 1 << 30},
    {"qcow2-zlib", &compressed_write, "size=32M,compression_type=zlib", "", true, 32 << 20},
    {"qcow2-zstd", &compressed_write, "size=32M,compression_type=zstd", "", true, 32 << 20},
};

/* One 4 KiB write at a random place in each of cow4k.batch different clusters. */
std::vector<int64_t> cow4k_offsets(void)
{
    std::vector<int64_t> clusters(cow4k.span / QCOW2_CLUSTER);
    for (size_t i = 0; i < clusters.size(); i++) {
        clusters[i] = (int64_t)i;
    }
    std::mt19937_64 rng(42);
    std::shuffle(clusters.begin(), clusters.end(), rng);
    std::vector<int64_t> offsets(cow4k.batch);
    for (int i = 0; i < cow4k.batch; i++) {
        offsets[i] = clusters[i] * QCOW2_CLUSTER + (int64_t)(rng() % 16) * 4096;
    }
    return offsets;
}
const std::vector<int64_t> cow4k_places = cow4k_offsets();

std::string fresh_path;

BlockBackend *fresh_open(const FreshRow &row)
{
    if (!row.create) {
        return sparse_raw_create(fresh_path, row.size) ? format_open("raw", fresh_path)
                                                       : nullptr;
    }
    return bench_create_image("qcow2", fresh_path, row.create)
               ? qcow2_open(fresh_path, row.options, BDRV_O_RDWR)
               : nullptr;
}

/* One batch of the row into a new image, flushed: whether it all succeeded. */
bool fresh_once(const FreshRow &row, std::vector<Worker> &workers, benchmark::State *state)
{
    if (state) {
        state->PauseTiming();
    }
    BlockBackend *blk = fresh_open(row);
    if (state) {
        state->ResumeTiming();
    }
    bool ok =
        blk &&
        run_batch(row.pattern, blk, workers, row.pattern == &cow4k ? &cow4k_places : nullptr) &&
        blk_flush(blk) == 0;
    if (state) {
        state->PauseTiming();
    }
    blk_unref(blk);
    unlink(fresh_path.c_str());
    if (state) {
        state->ResumeTiming();
    }
    return ok;
}

void bm_fresh(benchmark::State &state, const FreshRow *row)
{
    std::vector<Worker> workers =
        make_workers(row->pattern->in_flight, row->pattern->block, row->text);
    for (auto _ : state) {
        if (!fresh_once(*row, workers, &state)) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * row->pattern->batch);
    free_workers(workers);
}

/*
 * Bytes per guest byte of one untimed run of the row: written to the file,
 * zeroed by fallocate (punched or zeroed ranges), allocated by fallocate.
 */
std::vector<double> fresh_bytes_per_guest_byte(const FreshRow &row)
{
    std::vector<Worker> workers =
        make_workers(row.pattern->in_flight, row.pattern->block, false);
    std::vector<double> per_byte;
    {
        CountingHostOs counting;
        if (fresh_once(row, workers, nullptr)) {
            double guest = (double)row.pattern->block * row.pattern->batch;
            per_byte = {host_written / guest, host_zeroed / guest, host_extended / guest};
        }
    }
    free_workers(workers);
    return per_byte;
}

/*
 * Compressed clusters, zlib and zstd: the fresh rows above write them;
 * reads take them back from an image filled once the same way. The
 * anchors make the same library calls as the driver's workers (raw
 * deflate with a 4 KiB window, ZSTD_compressStream2 to the end, and the
 * matching decompressions, a new context per cluster) on the same
 * buffers, from min(4, CPUs) threads, the most jobs the driver runs per
 * image.
 */
const Pattern compressed_read = {
    "64k-compressed-read-qd8", 64 * 1024, 8, false, false, 512, 32 << 20};

struct Codec {
    const char *name; /* "zlib", "zstd" */
    std::string path;
    BlockBackend *blk;                          /* the filled image */
    std::vector<std::vector<uint8_t>> payloads; /* each worker buffer compressed */
};
Codec codecs[] = {{"zlib", {}, nullptr, {}}, {"zstd", {}, nullptr, {}}};

/* One cluster compressed into out (out.size() bytes of room): its length, or -1. */
ssize_t codec_compress(const Codec &c, const void *src, std::vector<uint8_t> &out)
{
    if (!strcmp(c.name, "zlib")) {
        z_stream strm = {};
        if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            return -1;
        }
        strm.next_in = (Bytef *)src;
        strm.avail_in = QCOW2_CLUSTER;
        strm.next_out = out.data();
        strm.avail_out = out.size();
        ssize_t len =
            deflate(&strm, Z_FINISH) == Z_STREAM_END ? out.size() - strm.avail_out : -1;
        deflateEnd(&strm);
        return len;
    }
    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_outBuffer output = {out.data(), out.size(), 0};
    ZSTD_inBuffer input = {src, (size_t)QCOW2_CLUSTER, 0};
    size_t left = ZSTD_compressStream2(cctx, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    return left == 0 ? (ssize_t)output.pos : -1;
}

/* One payload decompressed into a cluster's bytes at dest: whether it filled them. */
bool codec_decompress(const Codec &c, const std::vector<uint8_t> &in, void *dest)
{
    if (!strcmp(c.name, "zlib")) {
        z_stream strm = {};
        strm.next_in = const_cast<Bytef *>(in.data());
        strm.avail_in = in.size();
        strm.next_out = (Bytef *)dest;
        strm.avail_out = QCOW2_CLUSTER;
        if (inflateInit2(&strm, -12) != Z_OK) {
            return false;
        }
        int ret = inflate(&strm, Z_FINISH);
        bool ok = (ret == Z_STREAM_END || ret == Z_BUF_ERROR) && strm.avail_out == 0;
        inflateEnd(&strm);
        return ok;
    }
    ZSTD_DCtx *dctx = ZSTD_createDCtx();
    ZSTD_outBuffer output = {dest, (size_t)QCOW2_CLUSTER, 0};
    ZSTD_inBuffer input = {in.data(), in.size(), 0};
    size_t ret = 0;
    while (output.pos < output.size && !ZSTD_isError(ret) && input.pos < input.size) {
        ret = ZSTD_decompressStream(dctx, &output, &input);
    }
    ZSTD_freeDCtx(dctx);
    return !ZSTD_isError(ret) && output.pos == output.size;
}

bool codecs_prepare(void)
{
    std::vector<Worker> workers = make_workers(compressed_write.in_flight, QCOW2_CLUSTER, true);
    bool ok = true;
    for (Codec &c : codecs) {
        c.path = shm_path((std::string("qcow2-") + c.name).c_str());
        std::string create = std::string("size=32M,compression_type=") + c.name;
        ok = ok && bench_create_image("qcow2", c.path, create.c_str());
        c.blk = ok ? qcow2_open(c.path, "", BDRV_O_RDWR) : nullptr;
        for (int64_t n = 0; ok && n < compressed_read.batch; n++) {
            ok = blk_pwrite_compressed(c.blk, n * QCOW2_CLUSTER, QCOW2_CLUSTER,
                                       workers[n % workers.size()].buf) == 0;
        }
        for (size_t i = 0; ok && i < workers.size(); i++) {
            std::vector<uint8_t> out(QCOW2_CLUSTER);
            ssize_t len = codec_compress(c, workers[i].buf, out);
            ok = len > 0;
            out.resize(ok ? len : 0);
            c.payloads.push_back(std::move(out));
        }
        ok = ok && blk_flush(c.blk) == 0;
    }
    free_workers(workers);
    return ok;
}

/* The anchor of compressed writes or reads: every cluster of a batch through the library. */
void bm_codec(benchmark::State &state, const Codec *c, bool compress)
{
    std::vector<Worker> workers = make_workers(compressed_write.in_flight, QCOW2_CLUSTER, true);
    std::vector<std::vector<uint8_t>> out(4, std::vector<uint8_t>(QCOW2_CLUSTER));
    for (auto _ : state) {
        bool ok = run_shares(compressed_write.batch, [&](int t, int i) {
            const Worker &w = workers[i % workers.size()];
            return compress
                       ? codec_compress(*c, w.buf, out[t]) > 0
                       : codec_decompress(*c, c->payloads[i % workers.size()], out[t].data());
        });
        if (!ok) {
            state.SkipWithError("the library failed");
            break;
        }
    }
    free_workers(workers);
}

/*
 * A LUKS-encrypted qcow2 image (aes-256-xts-plain64) of IMAGE_SIZE bytes,
 * filled once, read and written in 1 MiB sequential requests 8 at a time;
 * against min(4, CPUs) threads that decrypt or encrypt the same number of
 * 1 MiB buffers in place with the LUKS volume's block (the same cipher).
 */
std::string crypt_path;
BlockBackend *crypt_blk;

bool crypt_prepare(void)
{
    crypt_path = shm_path("qcow2-luks");
    std::string create = std::string("size=256M,encrypt.format=luks,encrypt.key-secret=") +
                         LUKS_SECRET +
                         ",encrypt.iter-time=10,encrypt.cipher-alg=aes-256,"
                         "encrypt.cipher-mode=xts";
    if (!bench_create_image("qcow2", crypt_path, create.c_str())) {
        return false;
    }
    crypt_blk =
        qcow2_open(crypt_path, std::string("encrypt.key-secret=") + LUKS_SECRET, BDRV_O_RDWR);
    std::vector<char> chunk(1 << 20, 'e');
    for (int64_t off = 0; off < IMAGE_SIZE; off += chunk.size()) {
        if (blk_pwrite(crypt_blk, off, chunk.size(), chunk.data(), BdrvRequestFlags(0)) < 0) {
            return false;
        }
    }
    return blk_flush(crypt_blk) == 0;
}

void bm_cipher(benchmark::State &state, bool encrypt)
{
    const int chunks = IMAGE_SIZE / LUKS_CHUNK;
    for (auto _ : state) {
        bool ok = run_shares(chunks, [&](int t, int i) {
            uint8_t *buf = static_cast<uint8_t *>(luks.anchor_bufs[t]);
            uint64_t offset = (uint64_t)i * LUKS_CHUNK;
            return (encrypt
                        ? ycrypto_block_encrypt(luks.anchor, offset, buf, LUKS_CHUNK, nullptr)
                        : ycrypto_block_decrypt(luks.anchor, offset, buf, LUKS_CHUNK,
                                                nullptr)) == 0;
        });
        if (!ok) {
            state.SkipWithError("the cipher failed");
            break;
        }
    }
}

/*
 * 1 MiB reads of an empty 1 GiB image without a backing file (the driver
 * fills zeroes), 8 in flight; against memset of the same number of 1 MiB
 * buffers, 8 of them taken in turn.
 */
const Pattern zero_read = {"1m-read-unallocated-qd8", 1 << 20, 8, false, false, 256, 1 << 30};
std::string empty_path;
BlockBackend *empty_blk;

void bm_memset(benchmark::State &state)
{
    std::vector<Worker> workers = make_workers(zero_read.in_flight, zero_read.block, false);
    for (auto _ : state) {
        for (int i = 0; i < zero_read.batch; i++) {
            memset(workers[i % workers.size()].buf, 0, zero_read.block);
            benchmark::ClobberMemory();
        }
    }
    free_workers(workers);
}

/* The request rows' image opened a second time with the overlap check off. */
BlockBackend *overlap_none_blk;

/*
 * A whole-disk discard and a shrink to 64 KiB of a copy (made untimed) of
 * an image whose every cluster is mapped, with the default caches and
 * with an L2 cache of two 4 KiB tables, its minimum: the same metadata
 * I/O with almost no cache to search. Each ends with a flush. On the
 * 1 TiB image each run frees 16M clusters and takes over a minute here,
 * so the rows use a 64 GiB image unless YOVA_BENCH_DISCARD_GIB gives
 * another size (1024: a copy of the 1 TiB image of the random reads).
 */
struct TibOp {
    const char *what;
    bool shrink;
    const char *options;
    bool min_cache;
    std::string name;
};
TibOp tib_ops[] = {
    {"discard-all", false, "discard=unmap", false, {}},
    {"discard-all", false, "discard=unmap,l2-cache-size=8K", true, {}},
    {"shrink-64k", true, "", false, {}},
    {"shrink-64k", true, "l2-cache-size=8K", true, {}},
};
int64_t drop_size;
std::string drop_path; /* the template the rows copy */

bool drop_prepare(void)
{
    const char *gib = getenv("YOVA_BENCH_DISCARD_GIB");
    drop_size = (gib && atoll(gib) > 0 ? atoll(gib) : 64) << 30;
    std::string node = "qcow2-" + std::to_string(drop_size >> 30) + "g";
    for (TibOp &op : tib_ops) {
        op.name = node + (op.min_cache ? "-l2-min/" : "/") + op.what;
    }
    if (drop_size == TIB) {
        drop_path = tib_path;
        return true;
    }
    drop_path = shm_path(node.c_str());
    std::string create = "size=" + std::to_string(drop_size) + ",preallocation=metadata";
    return bench_create_image("qcow2", drop_path, create.c_str());
}

/* Copies the data extents of src into a new sparse dst of the same length. */
bool copy_sparse(const std::string &src, const std::string &dst)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st;
    bool ok = in >= 0 && out >= 0 && fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
    for (off_t data = ok ? lseek(in, 0, SEEK_DATA) : -1; ok && data >= 0;
         data = lseek(in, data, SEEK_DATA)) {
        off_t hole = lseek(in, data, SEEK_HOLE);
        loff_t from = data, to = data;
        while (ok && from < hole) {
            ssize_t n = copy_file_range(in, &from, out, &to, hole - from, 0);
            ok = n > 0;
        }
        data = hole;
    }
    if (in >= 0) {
        close(in);
    }
    if (out >= 0) {
        close(out);
    }
    return ok;
}

/*
 * Whether the operation did its work: the disk shrank, or the guest's last
 * cluster reads as zeros with no host cluster behind it any more (a
 * discarded cluster keeps reading as zeros, through the zero flag).
 */
bool tib_op_done(BlockBackend *blk, const TibOp *op)
{
    if (op->shrink) {
        return blk_getlength(blk) == QCOW2_CLUSTER;
    }
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    int ret = bdrv_block_status(blk_bs(blk), drop_size - QCOW2_CLUSTER, QCOW2_CLUSTER, &pnum,
                                &map, &file);
    return ret >= 0 && (ret & BDRV_BLOCK_ZERO) && !(ret & BDRV_BLOCK_OFFSET_VALID);
}

void bm_tib_op(benchmark::State &state, const TibOp *op)
{
    for (auto _ : state) {
        state.PauseTiming();
        BlockBackend *blk =
            copy_sparse(drop_path, tib_work_path)
                ? qcow2_open(tib_work_path, op->options, BDRV_O_RDWR | BDRV_O_WANT_RESIZE)
                : nullptr;
        state.ResumeTiming();
        int ret = !blk         ? -EIO
                  : op->shrink ? blk_truncate(blk, QCOW2_CLUSTER, false, PREALLOC_MODE_OFF,
                                              BdrvRequestFlags(0), nullptr)
                               : blk_pdiscard(blk, 0, drop_size, BdrvRequestFlags(0));
        ret = ret < 0 ? ret : blk_flush(blk);
        state.PauseTiming();
        if (ret == 0 && !tib_op_done(blk, op)) {
            ret = -EIO;
        }
        blk_unref(blk);
        unlink(tib_work_path.c_str());
        state.ResumeTiming();
        if (ret < 0) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
}

/*
 * A check without repair of a 10 GiB image whose every cluster is mapped
 * (metadata preallocation), against a sequential read of the same
 * metadata through the same "file" node: the L1 table, every L2 table,
 * the refcount table and every refcount block, in file order.
 */
std::string check_path;
BlockDriverState *check_bs;
std::vector<std::pair<uint64_t, uint64_t>> check_tables; /* offset, length */

bool check_prepare(void)
{
    check_path = shm_path("qcow2-10g");
    if (!bench_create_image("qcow2", check_path, "size=10G,preallocation=metadata")) {
        return false;
    }
    std::string text =
        "driver=qcow2,file.driver=file,file.locking=off,file.filename=" + check_path;
    YDict *dict = keyval_parse(text.c_str(), nullptr, nullptr, &error_abort);
    ydict_flatten(dict);
    check_bs = bdrv_open(nullptr, nullptr, dict, BDRV_O_IMAGE_CHECK, &error_abort);
    const BDRVQcow2State *s = static_cast<BDRVQcow2State *>(check_bs->opaque);
    check_tables.push_back({s->l1_table_offset, (uint64_t)s->l1_size * 8});
    for (int i = 0; i < s->l1_size; i++) {
        if (uint64_t off = s->l1_table[i] & L1E_OFFSET_MASK) {
            check_tables.push_back({off, (uint64_t)s->cluster_size});
        }
    }
    check_tables.push_back({s->refcount_table_offset, (uint64_t)s->refcount_table_size * 8});
    for (uint64_t i = 0; i < s->refcount_table_size; i++) {
        if (uint64_t off = s->refcount_table[i] & REFT_OFFSET_MASK) {
            check_tables.push_back({off, (uint64_t)s->cluster_size});
        }
    }
    std::sort(check_tables.begin(), check_tables.end());
    return true;
}

void bm_check(benchmark::State &state)
{
    for (auto _ : state) {
        BdrvCheckResult res = {};
        int ret;
        {
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            ret = bdrv_check(check_bs, &res, BdrvCheckMode(0));
        }
        if (ret < 0 || res.corruptions || res.leaks || res.check_errors) {
            state.SkipWithError("the check failed or found something");
            break;
        }
    }
}

void bm_metadata_read(benchmark::State &state)
{
    uint64_t longest = 0;
    for (auto [off, len] : check_tables) {
        longest = std::max(longest, len);
    }
    void *buf = yova_memalign(4096, longest);
    memset(buf, 0, longest);
    for (auto _ : state) {
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        for (auto [off, len] : check_tables) {
            if (bdrv_pread(check_bs->file, off, len, buf, BdrvRequestFlags(0)) < 0) {
                state.SkipWithError("a read failed");
                break;
            }
        }
    }
    yova_vfree(buf);
}

/*
 * The request rows' reads and writes of 1 MiB, once with the files on
 * ext4 (under $TMPDIR, else /tmp) opened with "cache.direct" on, the
 * host's disk in the path; no aim.
 */
std::string direct_dir, direct_path, direct_raw_path;
BlockBackend *direct_blk, *direct_raw_blk;

bool direct_prepare(void)
{
    const char *tmp = getenv("TMPDIR");
    direct_dir =
        bench_scratch_dir(tmp && *tmp ? tmp : "/tmp", EXT4_SUPER_MAGIC, "formats-bench");
    if (direct_dir.empty()) {
        printf(
            "formats-bench: no ext4 directory here; the direct-I/O qcow2 rows are left out\n");
        return true;
    }
    direct_path = direct_dir + "/qcow2.img";
    direct_raw_path = direct_dir + "/raw.img";
    if (!qcow2_write_image(direct_path) || !qcow2_write_raw(direct_raw_path)) {
        return false;
    }
    /* On the disk before any run: the page cache's writeback must not land in one row. */
    for (const std::string *p : {&direct_path, &direct_raw_path}) {
        int fd = open(p->c_str(), O_RDONLY | O_CLOEXEC);
        bool synced = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (!synced) {
            return false;
        }
    }
    direct_blk = qcow2_open(direct_path, "cache.direct=on,l2-cache-size=1M", BDRV_O_RDWR);
    direct_raw_blk = open_backend("driver=raw,cache.direct=on,file.driver=file,file.filename=" +
                                  direct_raw_path + ",file.locking=off");
    /* Both files are reached with O_DIRECT, or the rows would measure the page cache. */
    return direct_blk && direct_raw_blk &&
           (blk_bs(direct_blk)->file->bs->open_flags & BDRV_O_CACHE_DIRECT) &&
           (blk_bs(direct_raw_blk)->file->bs->open_flags & BDRV_O_CACHE_DIRECT);
}

void qcow2_more_register(void)
{
    auto add = [](const std::string &name, auto &&...args) {
        return benchmark::RegisterBenchmark(name.c_str(), args...)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
    };
    add(bench_name(tib_randread, "qcow2-1t"), bm_pattern, &tib_randread, tib_blk)
        ->Unit(benchmark::kMicrosecond);
    add(bench_name(tib_randread, "raw-1t"), bm_pattern, &tib_randread, tib_raw_blk)
        ->Unit(benchmark::kMicrosecond);

    fresh_path = shm_path("qcow2-fresh");
    for (const FreshRow &row : fresh_rows) {
        add(bench_name(*row.pattern, row.node), bm_fresh, &row)->Unit(benchmark::kMillisecond);
    }
    for (const Codec &c : codecs) {
        add(bench_name(compressed_read, (std::string("qcow2-") + c.name).c_str()), bm_pattern,
            &compressed_read, c.blk)
            ->Unit(benchmark::kMillisecond);
        add(std::string(c.name) + "/64k-compress", bm_codec, &c, true)
            ->Unit(benchmark::kMillisecond);
        add(std::string(c.name) + "/64k-decompress", bm_codec, &c, false)
            ->Unit(benchmark::kMillisecond);
    }

    add(bench_name(qcow2_patterns[0], "qcow2-luks"), bm_pattern, &qcow2_patterns[0], crypt_blk)
        ->Unit(benchmark::kMillisecond);
    add(bench_name(qcow2_patterns[1], "qcow2-luks"), bm_pattern, &qcow2_patterns[1], crypt_blk)
        ->Unit(benchmark::kMillisecond);
    add("aes-256-xts/decrypt-1m", bm_cipher, false)->Unit(benchmark::kMillisecond);
    add("aes-256-xts/encrypt-1m", bm_cipher, true)->Unit(benchmark::kMillisecond);

    add(bench_name(zero_read, "qcow2-empty"), bm_pattern, &zero_read, empty_blk)
        ->Unit(benchmark::kMicrosecond);
    add("memset/1m", bm_memset)->Unit(benchmark::kMicrosecond);

    add(bench_name(qcow2_patterns[2], "qcow2-overlap-none"), bm_pattern, &qcow2_patterns[2],
        overlap_none_blk)
        ->Unit(benchmark::kMicrosecond);

    for (const TibOp &op : tib_ops) {
        add(op.name, bm_tib_op, &op)->Unit(benchmark::kMillisecond)->Iterations(1);
    }
    add("qcow2-10g/check", bm_check)->Unit(benchmark::kMillisecond);
    add("qcow2-10g/metadata-read", bm_metadata_read)->Unit(benchmark::kMillisecond);

    if (direct_blk) {
        for (const Pattern *p : {&qcow2_patterns[0], &qcow2_patterns[1]}) {
            add(bench_name(*p, "qcow2-ext4-direct"), bm_pattern, p, direct_blk)
                ->Unit(benchmark::kMillisecond);
            add(bench_name(*p, "raw-ext4-direct"), bm_pattern, p, direct_raw_blk)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

bool qcow2_more_prepare(void)
{
    if (!tib_prepare() || !drop_prepare() || !codecs_prepare() || !crypt_prepare() ||
        !check_prepare() || !direct_prepare()) {
        return false;
    }
    empty_path = shm_path("qcow2-empty");
    if (!bench_create_image("qcow2", empty_path, "size=1G")) {
        return false;
    }
    empty_blk = qcow2_open(empty_path, "", 0);
    overlap_none_blk = qcow2_open(qcow2_path, "overlap-check=none,l2-cache-size=1M", 0);
    return empty_blk && overlap_none_blk;
}

void qcow2_more_report(const RatioReporter &reporter)
{
    std::string q = bench_name(tib_randread, "qcow2-1t"),
                r = bench_name(tib_randread, "raw-1t");
    print_ratio(reporter, q, r, "1 TiB 4k-randread-qd32, 32 MiB L2 cache", 0.5);
    double misses = tib_misses_per_batch();
    double tq = median_us(reporter, q), tr = median_us(reporter, r);
    if (misses > 0 && tq > 0 && tr > 0) {
        printf("qcow2 L2 cache misses: %.0f per %d reads, %.2f us per miss beyond raw's time "
               "(medians)\n",
               misses, tib_randread.batch, (tq - tr) / misses);
    }

    const char *fresh_labels[][2] = {
        {"allocating 64k writes, lazy refcounts off", "0.6"},
        {"allocating 64k writes, lazy refcounts on", "0.8"},
        {"allocating 64k writes, overlap check none", ""},
        {"4k writes into new clusters, standard L2", ""},
        {"4k writes into new clusters, extended L2", "0.5"},
    };
    const FreshRow *rows[] = {&fresh_rows[1], &fresh_rows[2], &fresh_rows[3], &fresh_rows[5],
                              &fresh_rows[6]};
    for (size_t i = 0; i < std::size(rows); i++) {
        const FreshRow &row = *rows[i];
        print_ratio(reporter, bench_name(*row.pattern, row.node),
                    bench_name(*row.pattern, "raw-fresh"), fresh_labels[i][0],
                    *fresh_labels[i][1] ? atof(fresh_labels[i][1]) : 0);
    }
    for (const FreshRow *row : {&fresh_rows[4], &fresh_rows[5], &fresh_rows[6]}) {
        if (median_us(reporter, bench_name(*row->pattern, row->node)) <= 0) {
            continue;
        }
        std::vector<double> per_byte = fresh_bytes_per_guest_byte(*row);
        if (per_byte.size() == 3) {
            printf(
                "qcow2 4k writes into new clusters, %-18s %.2f bytes written to the file per "
                "guest byte; fallocate zeroed %.2f and allocated %.2f more\n",
                row->node, per_byte[0], per_byte[1], per_byte[2]);
        }
    }

    for (const Codec &c : codecs) {
        std::string node = std::string("qcow2-") + c.name;
        print_ratio(reporter, bench_name(compressed_write, node.c_str()),
                    std::string(c.name) + "/64k-compress",
                    (std::string("compressed 64k writes, ") + c.name).c_str(), 0.8);
        print_ratio(reporter, bench_name(compressed_read, node.c_str()),
                    std::string(c.name) + "/64k-decompress",
                    (std::string("compressed 64k reads, ") + c.name).c_str(), 0.8);
    }
    print_ratio(reporter, bench_name(qcow2_patterns[0], "qcow2-luks"), "aes-256-xts/decrypt-1m",
                "luks 1m-seqread-qd8", 0.8);
    print_ratio(reporter, bench_name(qcow2_patterns[1], "qcow2-luks"), "aes-256-xts/encrypt-1m",
                "luks 1m-seqwrite-qd8", 0.8);
    print_ratio(reporter, bench_name(zero_read, "qcow2-empty"), "memset/1m",
                "1m reads of unallocated clusters", 0.5);

    print_ratio(reporter, bench_name(qcow2_patterns[2], "qcow2"),
                bench_name(qcow2_patterns[2], "qcow2-overlap-none"),
                "4k-randread-qd32, overlap check cached/none", 0.9);
    print_ratio(reporter, bench_name(alloc64k, "qcow2-lazy-off"),
                bench_name(alloc64k, "qcow2-overlap-none"),
                "allocating 64k writes, overlap check cached/none", 0.9);

    for (int i : {0, 2}) {
        double ours = reporter.median_time(std::string(tib_ops[i].name) +
                                           "/iterations:1/process_time/real_time"),
               min = reporter.median_time(std::string(tib_ops[i + 1].name) +
                                          "/iterations:1/process_time/real_time");
        if (ours > 0 && min > 0) {
            printf(
                "ratio qcow2 %lld GiB %-33s %.2fx the time with a two-table L2 cache (%.0f vs "
                "%.0f ms, medians; aim <= 1.2x)\n",
                (long long)(drop_size >> 30),
                tib_ops[i].shrink ? "shrink to 64 KiB" : "whole-disk discard", ours / min, ours,
                min);
        }
    }
    double check = median_us(reporter, "qcow2-10g/check"),
           read = median_us(reporter, "qcow2-10g/metadata-read");
    if (check > 0 && read > 0) {
        printf("ratio qcow2 10 GiB check without repair %.2fx the time of reading its %zu "
               "metadata tables (%.1f vs %.1f ms, medians; aim <= 2x)\n",
               check / read, check_tables.size(), check, read);
    }
    for (const Pattern *p : {&qcow2_patterns[0], &qcow2_patterns[1]}) {
        print_ratio(reporter, bench_name(*p, "qcow2-ext4-direct"),
                    bench_name(*p, "raw-ext4-direct"),
                    (std::string("ext4 cache.direct=on ") + p->name).c_str(), 0);
    }
}

void qcow2_more_teardown(void)
{
    for (BlockBackend *blk : {tib_blk, tib_raw_blk, crypt_blk, empty_blk, overlap_none_blk,
                              direct_blk, direct_raw_blk, codecs[0].blk, codecs[1].blk}) {
        blk_unref(blk);
    }
    if (check_bs) {
        bdrv_unref(check_bs);
    }
    if (drop_path != tib_path) {
        unlink(drop_path.c_str());
    }
    for (const std::string *p :
         {&tib_path, &tib_raw_path, &tib_work_path, &fresh_path, &crypt_path, &empty_path,
          &check_path, &codecs[0].path, &codecs[1].path, &direct_path, &direct_raw_path}) {
        if (!p->empty()) {
            unlink(p->c_str());
        }
    }
    if (!direct_dir.empty()) {
        rmdir(direct_dir.c_str());
    }
}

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
    g_autofree char *dir = g_path_get_dirname(image_path.c_str());
    if (!luks_setup(dir)) {
        fprintf(stderr, "formats-bench: cannot set up the LUKS volume %s\n", luks.path.c_str());
        unlink(luks.path.c_str());
        unlink(image_path.c_str());
        return 1;
    }
    luks_register();
    if (!sparse_prepare()) {
        fprintf(stderr, "formats-bench: cannot prepare the vpc, vhdx and vdi images\n");
        sparse_teardown();
        luks_teardown();
        unlink(image_path.c_str());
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
    sparse_register();
    if (!vmdk_prepare()) {
        fprintf(stderr, "formats-bench: cannot prepare the vmdk images\n");
        sparse_teardown();
        luks_teardown();
        unlink(image_path.c_str());
        return 1;
    }
    vmdk_register();
    if (!qcow2_prepare()) {
        fprintf(stderr, "formats-bench: the qcow2 image %s does not read as the raw file\n",
                qcow2_path.c_str());
        qcow2_teardown();
        sparse_teardown();
        luks_teardown();
        unlink(image_path.c_str());
        return 1;
    }
    qcow2_register();
    if (!qcow2_more_prepare()) {
        fprintf(stderr, "formats-bench: cannot prepare the qcow2 images\n");
        qcow2_more_teardown();
        qcow2_teardown();
        sparse_teardown();
        luks_teardown();
        unlink(image_path.c_str());
        return 1;
    }
    qcow2_more_register();
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    sparse_report(reporter);
    vmdk_report(reporter);
    qcow2_report(reporter);
    qcow2_more_report(reporter);
    qcow2_more_teardown();
    qcow2_teardown();
    sparse_teardown();
    /* Only with the vhdx rows: it writes to the host's disk. */
    if (reporter.median_time(sparse_reported(alloc_pattern, "vhdx")) > 0) {
        vhdx_flush_report();
    }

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
    luks_report(reporter);
    luks_teardown();
    unlink(image_path.c_str());
    benchmark::Shutdown();
    return 0;
}
