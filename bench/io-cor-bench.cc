/*
 * Copy-on-read and the block-status cache, each against an anchor
 * measured in the same run:
 *
 *   a copy-on-read of 64 MiB that the top node does not hold, over an
 *   in-memory backing node (read into bounce buffers, written into the top
 *   node, copied to the caller), against two memcpy passes of 64 MiB;
 *
 *   a block-status query answered from the cache of a node kept in a host
 *   file, against the same query with the cache dropped first, so that the
 *   driver asks the file (SEEK_DATA, then SEEK_HOLE) and refills it.
 */
#include <benchmark/benchmark.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-status.h"
#include "block/io/io.h"
#include "util/async/main-loop.h"
#include "util/iov.h"
#include "util/memalign.h"
#include "util/module.h"

namespace {

constexpr int64_t COPY_SIZE = 64 << 20;
constexpr int64_t CLUSTER = 64 << 10;

/* ---- Copy-on-read over an in-memory backing node ---- */

/* Page-aligned and touched before any run, like the bounce buffers the copy uses. */
uint8_t *bench_buffer(int fill)
{
    uint8_t *buf = static_cast<uint8_t *>(yova_memalign(4096, COPY_SIZE));
    memset(buf, fill, COPY_SIZE);
    return buf;
}

uint8_t *backing_data = bench_buffer(0x5a);
uint8_t *top_data = bench_buffer(0);
uint8_t *caller = bench_buffer(0);
std::vector<bool> top_allocated(COPY_SIZE / CLUSTER);

int backing_read(BlockDriverState *, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                 size_t yiov_offset, BdrvRequestFlags)
{
    yova_iovec_from_buf(yiov, yiov_offset, backing_data + offset, bytes);
    return 0;
}

/* The top node's allocation by cluster: allocated runs are data, the rest unallocated. */
int top_block_status(BlockDriverState *bs, unsigned int, int64_t offset, int64_t bytes,
                     int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    int64_t first = offset / CLUSTER;
    bool allocated = top_allocated[first];
    int64_t end = first + 1;
    while (end * CLUSTER < offset + bytes && top_allocated[end] == allocated) {
        end++;
    }
    *pnum = MIN(end * CLUSTER, offset + bytes) - offset;
    *map = offset;
    *file = bs;
    return allocated ? BDRV_BLOCK_DATA : 0;
}

/* What a format does: its own clusters where allocated, the backing node's elsewhere. */
int top_read(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
             size_t yiov_offset, BdrvRequestFlags)
{
    if (!top_allocated[offset / CLUSTER]) {
        return bdrv_co_preadv_part(bs->backing, offset, bytes, yiov, yiov_offset,
                                   BdrvRequestFlags(0));
    }
    yova_iovec_from_buf(yiov, yiov_offset, top_data + offset, bytes);
    return 0;
}

int top_write(BlockDriverState *, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
              size_t yiov_offset, BdrvRequestFlags)
{
    yova_iovec_to_buf(yiov, yiov_offset, top_data + offset, bytes);
    for (int64_t c = offset / CLUSTER; c * CLUSTER < offset + bytes; c++) {
        top_allocated[c] = true;
    }
    return 0;
}

int top_info(BlockDriverState *, BlockDriverInfo *bdi)
{
    bdi->cluster_size = CLUSTER;
    bdi->subcluster_size = CLUSTER;
    return 0;
}

BlockDriver backing_driver = {
    .format_name = "bench-backing",
    .bdrv_co_preadv_part = backing_read,
};

BlockDriver top_driver = {
    .format_name = "bench-cor-top",
    .supports_backing = true,
    .bdrv_co_preadv_part = top_read,
    .bdrv_co_pwritev_part = top_write,
    .bdrv_co_block_status = top_block_status,
    .bdrv_co_get_info = top_info,
};

/* A node of drv with the size and limits opening would give it. */
BlockDriverState *bench_node(BlockDriver *drv, int64_t size)
{
    BlockDriverState *bs = bdrv_new();
    bs->drv = drv;
    bs->open_flags = BDRV_O_RDWR;
    bs->bl.request_alignment = 1;
    bs->bl.opt_mem_alignment = 4096;
    bs->bl.min_mem_alignment = 512;
    bs->bl.max_iov = 1024;
    bs->total_sectors = size / 512;
    return bs;
}

/* top -> (backing) base, read through a parent edge of top. */
struct CorChain {
    BlockDriverState *base = bench_node(&backing_driver, COPY_SIZE);
    BlockDriverState *top = bench_node(&top_driver, COPY_SIZE);
    BdrvChild backing{};
    BdrvChild parent{};

    CorChain()
    {
        backing.bs = base;
        backing.role = BDRV_CHILD_COW;
        backing.perm = BLK_PERM_READ_CONSISTENT;
        backing.opaque = top;
        YLIST_INSERT_HEAD(&top->children, &backing, next);
        top->backing = &backing;
        parent.bs = top;
        parent.perm = BLK_PERM_READ_CONSISTENT;
    }
};

void BM_copy_on_read_64m(benchmark::State &state)
{
    static CorChain chain;
    struct iovec iov = {caller, (size_t)COPY_SIZE};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    in_coroutine([&] {
        for (auto _ : state) {
            state.PauseTiming();
            std::fill(top_allocated.begin(), top_allocated.end(), false);
            state.ResumeTiming();
            int ret = bdrv_co_preadv_part(&chain.parent, 0, COPY_SIZE, &yiov, 0,
                                          BDRV_REQ_COPY_ON_READ);
            if (ret < 0 || !top_allocated.back()) {
                state.SkipWithError("the copy-on-read failed");
                break;
            }
        }
    });
    state.SetBytesProcessed(state.iterations() * COPY_SIZE);
}

void BM_two_memcpy_passes_64m(benchmark::State &state)
{
    for (auto _ : state) {
        memcpy(top_data, backing_data, COPY_SIZE);
        memcpy(caller, top_data, COPY_SIZE);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * COPY_SIZE);
}

/* ---- Block status of a node kept in a host file ---- */

constexpr int64_t FILE_SIZE = 1 << 20;
int file_fd = -1;

int file_block_status(BlockDriverState *bs, unsigned int, int64_t offset, int64_t bytes,
                      int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    off_t data = lseek(file_fd, offset, SEEK_DATA);
    *map = offset;
    *file = bs;
    if (data < 0 && errno != ENXIO) {
        return -errno;
    }
    if (data < 0 || data > offset) {
        *pnum = data < 0 ? bytes : data - offset;
        return BDRV_BLOCK_ZERO | BDRV_BLOCK_OFFSET_VALID;
    }
    off_t hole = lseek(file_fd, offset, SEEK_HOLE);
    if (hole < 0) {
        return -errno;
    }
    *pnum = hole - offset;
    return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
}

BlockDriver file_driver = {
    .format_name = "bench-file",
    .protocol_name = "bench-file",
    .bdrv_co_block_status = file_block_status,
};

BlockDriverState *file_node()
{
    static BlockDriverState *bs = [] {
        char path[] = "/tmp/io-cor-bench-XXXXXX";
        file_fd = mkstemp(path);
        if (file_fd < 0) {
            abort();
        }
        unlink(path);
        std::vector<uint8_t> data(FILE_SIZE, 0xa5);
        if (pwrite(file_fd, data.data(), FILE_SIZE, 0) != FILE_SIZE) {
            abort();
        }
        return bench_node(&file_driver, FILE_SIZE);
    }();
    return bs;
}

void status_loop(benchmark::State &state, bool drop_cache)
{
    BlockDriverState *bs = file_node();
    in_coroutine([&] {
        for (auto _ : state) {
            if (drop_cache) {
                bdrv_bsc_invalidate_range(bs, 0, FILE_SIZE);
            }
            int64_t pnum;
            int ret = bdrv_co_block_status(bs, 8192, 4096, &pnum, nullptr, nullptr);
            if (ret != (BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_ALLOCATED)) {
                state.SkipWithError("unexpected status");
                break;
            }
        }
    });
}

void BM_status_cache_hit(benchmark::State &state)
{
    status_loop(state, false);
}

void BM_status_seek_data(benchmark::State &state)
{
    status_loop(state, true);
}

BENCHMARK(BM_copy_on_read_64m)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_two_memcpy_passes_64m)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_status_cache_hit);
BENCHMARK(BM_status_seek_data);

} // namespace

int main(int argc, char **argv)
{
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(reporter, {
                                    {"BM_copy_on_read_64m", "BM_two_memcpy_passes_64m",
                                     "copy-on-read of 64 MiB vs two memcpy passes"},
                                    {"BM_status_cache_hit", "BM_status_seek_data",
                                     "block status from the cache vs asking the file"},
                                });
    benchmark::Shutdown();
    return 0;
}
