/*
 * The request path's cost per request, each against an anchor measured in
 * the same run:
 *
 *   4 KiB read through a child edge (bound checks, in-flight count,
 *   tracking, the aligned read and the slot dispatch) to a driver slot that
 *   returns at once, against calling that slot directly;
 *
 *   1-byte write at an unaligned offset (padded: one unit read, then one
 *   unit written, serialised) against an aligned 512-byte write, both to
 *   slots that copy into memory.
 */
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/io.h"
#include "util/async/main-loop.h"
#include "util/iov.h"
#include "util/module.h"

namespace {

constexpr int64_t DISK = 1 << 20;
uint8_t disk[DISK];

int return_at_once(BlockDriverState *, int64_t, int64_t, YOVAIOVector *, size_t,
                   BdrvRequestFlags)
{
    return 0;
}

int memory_read(BlockDriverState *, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                size_t yiov_offset, BdrvRequestFlags)
{
    yova_iovec_from_buf(yiov, yiov_offset, disk + offset, bytes);
    return 0;
}

int memory_write(BlockDriverState *, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                 size_t yiov_offset, BdrvRequestFlags)
{
    yova_iovec_to_buf(yiov, yiov_offset, disk + offset, bytes);
    return 0;
}

BlockDriver at_once_driver = {
    .format_name = "bench-at-once",
    .bdrv_co_preadv_part = return_at_once,
};

BlockDriver memory_driver = {
    .format_name = "bench-memory",
    .bdrv_co_preadv_part = memory_read,
    .bdrv_co_pwritev_part = memory_write,
};

/* A node of drv reached through an edge that may read and write it. */
struct BenchNode {
    BlockDriverState *bs;
    BdrvChild child;

    explicit BenchNode(BlockDriver *drv)
    {
        bs = bdrv_new();
        bs->drv = drv;
        bs->open_flags = BDRV_O_RDWR;
        bs->bl.request_alignment = 512;
        bs->bl.opt_mem_alignment = 512;
        bs->bl.max_iov = 1024;
        bs->total_sectors = DISK / 512;
        child = BdrvChild{};
        child.bs = bs;
        child.perm = BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE;
    }
};

std::vector<uint8_t> buf(4096, 0x5a);

/* 4 KiB reads at 4096 of a node whose slot returns at once, through the child or not. */
void read_loop(benchmark::State &state, bool through_child)
{
    static BenchNode node(&at_once_driver);
    struct iovec iov = {buf.data(), 4096};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    BlockDriver *drv = node.bs->drv;
    in_coroutine([&] {
        for (auto _ : state) {
            benchmark::DoNotOptimize(through_child
                                         ? bdrv_co_preadv_part(&node.child, 4096, 4096, &yiov,
                                                               0, BdrvRequestFlags(0))
                                         : drv->bdrv_co_preadv_part(node.bs, 4096, 4096, &yiov,
                                                                    0, BdrvRequestFlags(0)));
        }
    });
}

void BM_read_4k_through_child(benchmark::State &state)
{
    read_loop(state, true);
}

void BM_read_4k_slot_directly(benchmark::State &state)
{
    read_loop(state, false);
}

void write_loop(benchmark::State &state, int64_t offset, int64_t bytes)
{
    static BenchNode node(&memory_driver);
    in_coroutine([&] {
        for (auto _ : state) {
            int ret =
                bdrv_co_pwrite(&node.child, offset, bytes, buf.data(), BdrvRequestFlags(0));
            if (ret < 0) {
                state.SkipWithError("the write failed");
                break;
            }
        }
    });
}

void BM_write_1_byte_unaligned(benchmark::State &state)
{
    write_loop(state, 1000, 1);
}

void BM_write_512_aligned(benchmark::State &state)
{
    write_loop(state, 512, 512);
}

BENCHMARK(BM_read_4k_through_child);
BENCHMARK(BM_read_4k_slot_directly);
BENCHMARK(BM_write_1_byte_unaligned);
BENCHMARK(BM_write_512_aligned);

} // namespace

int main(int argc, char **argv)
{
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    if (yova_init_main_loop(&error_abort) < 0) {
        return 1;
    }
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(reporter, {
                                    {"BM_read_4k_through_child", "BM_read_4k_slot_directly",
                                     "4 KiB read through a child vs the driver slot"},
                                    {"BM_write_1_byte_unaligned", "BM_write_512_aligned",
                                     "1-byte unaligned write vs aligned 512-byte write"},
                                });
    benchmark::Shutdown();
    return 0;
}
