/*
 * The copy-before-write filter on the guest write path during a backup:
 * 4 KiB writes at random 4 KiB-aligned offsets, one at a time, through a
 * backend above the filter over a raw "file" node, with a raw "file"
 * target in the same directory. Each is measured against an anchor in
 * the same run:
 *
 *   writes to clusters the filter has copied already (its block-copy call
 *   finds nothing to do), against the same writes straight to a "file"
 *   node of its own (aim: at least 0.9 of its writes per second);
 *
 *   first writes to 64 KiB clusters (each copies its cluster to the target
 *   before the write), against a 64 KiB read, a 64 KiB write and the 4 KiB
 *   write made directly through backends (aim: at most 1.2 times that).
 *
 * The images live in YOVA_BENCH_DIR (else the current directory) and are
 * written whole before any run, so that every write lands in allocated,
 * cached blocks; they are removed at the end.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block/filters/copy-before-write.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/jobs/block-copy.h"
#include "util/memalign.h"
#include "yobject/ydict.h"

namespace {

constexpr int64_t IMAGE = 64 << 20;
constexpr int64_t CLUSTER = 64 << 10;
constexpr int64_t REQUEST = 4096;
constexpr int64_t CLUSTERS = IMAGE / CLUSTER;

std::string dir;
std::vector<std::string> paths;

/* Backends: straight on a source and a target of their own, and the guest's above the filter. */
BlockBackend *direct_src, *direct_tgt, *guest;
BlockCopyState *bcs;
BlockDriverState *filter, *cbw_src, *cbw_tgt;

uint8_t *small_buf, *cluster_buf;
std::vector<int64_t> offsets;  /* random 4 KiB-aligned offsets */
std::vector<int64_t> clusters; /* the clusters in a random order */

/* A file of the image's size, written whole with fill. */
std::string make_image(const char *name, int fill)
{
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        exit(1);
    }
    std::vector<uint8_t> chunk(1 << 20, fill);
    for (int64_t off = 0; off < IMAGE; off += chunk.size()) {
        if (pwrite(fd, chunk.data(), chunk.size(), off) != (ssize_t)chunk.size()) {
            perror(path.c_str());
            exit(1);
        }
    }
    close(fd);
    paths.push_back(path);
    return path;
}

BlockDriverState *file_node(const char *node_name, const std::string &path)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "file");
    ydict_put_str(options, "node-name", node_name);
    ydict_put_str(options, "filename", path.c_str());
    return bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

BlockBackend *backend(BlockDriverState *bs)
{
    return blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE, BLK_PERM_MASK_ALL,
                           &error_abort);
}

void setup()
{
    direct_src = backend(file_node("direct-src", make_image("cbw-bench-direct-src.raw", 0x11)));
    direct_tgt = backend(file_node("direct-tgt", make_image("cbw-bench-direct-tgt.raw", 0)));
    cbw_src = file_node("cbw-src", make_image("cbw-bench-src.raw", 0x22));
    cbw_tgt = file_node("cbw-tgt", make_image("cbw-bench-tgt.raw", 0));
    guest = backend(cbw_src);
    /* The direct backends hold their nodes now. */
    bdrv_unref(blk_bs(direct_src));
    bdrv_unref(blk_bs(direct_tgt));
    filter = bdrv_cbw_append(cbw_src, cbw_tgt, "cbw", false, 0, &bcs,
                             ON_CBW_ERROR_BREAK_GUEST_WRITE, &error_abort);

    small_buf = static_cast<uint8_t *>(yova_memalign(4096, REQUEST));
    cluster_buf = static_cast<uint8_t *>(yova_memalign(4096, CLUSTER));
    memset(small_buf, 0x5a, REQUEST);
    memset(cluster_buf, 0x5a, CLUSTER);
    std::mt19937_64 rng(92);
    for (int i = 0; i < 65536; i++) {
        offsets.push_back(rng() % (IMAGE / REQUEST) * REQUEST);
    }
    for (int64_t c = 0; c < CLUSTERS; c++) {
        clusters.push_back(c * CLUSTER);
    }
    std::shuffle(clusters.begin(), clusters.end(), rng);
}

void teardown()
{
    bdrv_cbw_drop(filter);
    blk_unref(guest);
    bdrv_unref(cbw_src);
    bdrv_unref(cbw_tgt);
    blk_unref(direct_src);
    blk_unref(direct_tgt);
    yova_vfree(small_buf);
    yova_vfree(cluster_buf);
    for (const std::string &path : paths) {
        unlink(path.c_str());
    }
}

/* Every cluster copied: the filter's calls find nothing to do. */
bool copy_all()
{
    if (!bdrv_get_dirty_count(block_copy_dirty_bitmap(bcs))) {
        return true;
    }
    struct Copy {
        int ret;
        bool done;
    } copy = {-1, false};
    yova_coroutine_enter(yova_coroutine_create(
        [](void *opaque) {
            Copy *c = static_cast<Copy *>(opaque);
            c->ret = block_copy(bcs, 0, IMAGE, true, 0, nullptr, nullptr);
            c->done = true;
        },
        &copy));
    while (!copy.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    return copy.ret == 0;
}

/* Every cluster to copy again, as at the start of a backup. */
void dirty_all()
{
    bdrv_set_dirty_bitmap(block_copy_dirty_bitmap(bcs), 0, IMAGE);
}

void copied_writes(benchmark::State &state, BlockBackend *blk)
{
    if (blk == guest && !copy_all()) {
        state.SkipWithError("copying the image failed");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        if (blk_pwrite(blk, offsets[i++ % offsets.size()], REQUEST, small_buf,
                       BdrvRequestFlags(0)) < 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_direct_write(benchmark::State &state)
{
    copied_writes(state, direct_src);
}
BENCHMARK(BM_direct_write)->MinTime(0.3)->MeasureProcessCPUTime();

void BM_cbw_copied_write(benchmark::State &state)
{
    copied_writes(state, guest);
}
BENCHMARK(BM_cbw_copied_write)->MinTime(0.3)->MeasureProcessCPUTime();

void BM_direct_read_write_write(benchmark::State &state)
{
    size_t i = 0;
    for (auto _ : state) {
        int64_t c = clusters[i++ % clusters.size()];
        if (blk_pread(direct_src, c, CLUSTER, cluster_buf, BdrvRequestFlags(0)) < 0 ||
            blk_pwrite(direct_tgt, c, CLUSTER, cluster_buf, BdrvRequestFlags(0)) < 0 ||
            blk_pwrite(direct_src, c + 8192, REQUEST, small_buf, BdrvRequestFlags(0)) < 0) {
            state.SkipWithError("request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_direct_read_write_write)->MinTime(0.3)->MeasureProcessCPUTime();

void BM_cbw_first_write(benchmark::State &state)
{
    dirty_all();
    size_t i = 0;
    for (auto _ : state) {
        if (i == clusters.size()) {
            state.PauseTiming();
            dirty_all();
            i = 0;
            state.ResumeTiming();
        }
        if (blk_pwrite(guest, clusters[i++] + 8192, REQUEST, small_buf, BdrvRequestFlags(0)) <
            0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_cbw_first_write)->MinTime(0.3)->MeasureProcessCPUTime();

} // namespace

int main(int argc, char **argv)
{
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();
    const char *env = getenv("YOVA_BENCH_DIR");
    dir = env ? env : ".";
    setup();

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    auto row = [](const char *name) {
        return std::string(name) + "/min_time:0.300/process_time";
    };
    const std::string direct = row("BM_direct_write"), copied = row("BM_cbw_copied_write");
    const std::string parts = row("BM_direct_read_write_write"),
                      first = row("BM_cbw_first_write");
    auto per_second = [&](const std::string &name) {
        double t = reporter.median_time(name);
        return t > 0 ? 1e9 / t : 0;
    };
    auto inverse = [](double r) { return r > 0 ? 1 / r : 0; };
    printf("copy-before-write, 4 KiB writes at queue depth 1 over raw files (medians of the "
           "repetitions; CPU: every thread of the process):\n");
    printf("  to copied clusters: %.0f writes/s, straight to the source %.0f writes/s: "
           "ratio %.2f, by CPU time %.2f (aim >= 0.9)\n",
           per_second(copied), per_second(direct), reporter.median_ratio(copied, direct),
           reporter.median_cpu_ratio(copied, direct));
    printf("  first writes to 64 KiB clusters: %.1f us, 64 KiB read + 64 KiB write + 4 KiB "
           "write directly %.1f us: ratio %.2f, by CPU time %.2f (aim <= 1.2)\n",
           reporter.median_time(first) / 1000, reporter.median_time(parts) / 1000,
           inverse(reporter.median_ratio(first, parts)),
           inverse(reporter.median_cpu_ratio(first, parts)));
    teardown();
    return 0;
}
