/*
 * Writes through the blklogwrites filter over two "file" children on the
 * same file system (the data file and the log), against the same writes on
 * a plain "file" node over the data file, measured in the same run: 4 KiB
 * and 64 KiB writes, 8 in flight, sequential through a 64 MiB data file.
 * Every write is written twice through the filter (data, then its record),
 * so the aim is a ratio of 0.45 or better.
 *
 * Each benchmark run starts a new, empty log, and runs a fixed number of
 * rounds (8 writes each) so that the log stays a few tens of MiB. The files
 * lie in $YOVA_BENCH_DIR (else the current directory).
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/io/block-backend-aio.h"
#include "block/io/block-backend.h"
#include "util/iov.h"
#include "yobject/ydict.h"

namespace {

constexpr int64_t DATA_SIZE = 64LL << 20;
constexpr int IN_FLIGHT = 8;

std::string data_path, log_path;

bool make_file(const std::string &path, int64_t size)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::vector<char> chunk(1 << 20, 'd');
    bool ok = true;
    for (int64_t off = 0; ok && off < size; off += chunk.size()) {
        ok = pwrite(fd, chunk.data(), chunk.size(), off) == (ssize_t)chunk.size();
    }
    close(fd);
    return ok;
}

BlockBackend *open_backend(bool logged)
{
    YDict *options = ydict_new();
    if (logged) {
        ydict_put_str(options, "driver", "blklogwrites");
        ydict_put_str(options, "file.driver", "file");
        ydict_put_str(options, "file.filename", data_path.c_str());
        ydict_put_str(options, "log.driver", "file");
        ydict_put_str(options, "log.filename", log_path.c_str());
    } else {
        ydict_put_str(options, "driver", "file");
        ydict_put_str(options, "filename", data_path.c_str());
    }
    return blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

struct Writer {
    std::vector<uint8_t> buf;
    struct iovec iov;
    YOVAIOVector yiov;
    bool done;
    int ret;
};

void write_done(void *opaque, int ret)
{
    Writer *w = static_cast<Writer *>(opaque);
    w->done = true;
    w->ret = ret;
}

void write_loop(benchmark::State &state, bool logged)
{
    int64_t block = state.range(0);
    if (logged && !make_file(log_path, 0)) {
        state.SkipWithError("cannot empty the log");
        return;
    }
    BlockBackend *blk = open_backend(logged);
    std::vector<Writer> writers(IN_FLIGHT);
    for (Writer &w : writers) {
        w.buf.assign(block, 0x5a);
        yova_iovec_init_buf(&w.yiov, &w.iov, w.buf.data(), block);
    }
    int64_t offset = 0;
    for (auto _ : state) {
        for (Writer &w : writers) {
            w.done = false;
            blk_aio_pwritev(blk, offset, &w.yiov, BdrvRequestFlags(0), write_done, &w);
            offset = (offset + block) % DATA_SIZE;
        }
        for (Writer &w : writers) {
            while (!w.done) {
                aio_poll(yova_get_aio_context(), true);
            }
            if (w.ret < 0) {
                state.SkipWithError("a write failed");
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * IN_FLIGHT * block);
    blk_unref(blk);
}

void BM_blklogwrites(benchmark::State &state)
{
    write_loop(state, true);
}

void BM_file(benchmark::State &state)
{
    write_loop(state, false);
}

/* Rounds per run: about 32 MiB written per run at either size. */
BENCHMARK(BM_blklogwrites)->Arg(4096)->Iterations(1024)->UseRealTime();
BENCHMARK(BM_file)->Arg(4096)->Iterations(1024)->UseRealTime();
BENCHMARK(BM_blklogwrites)->Arg(65536)->Iterations(64)->UseRealTime();
BENCHMARK(BM_file)->Arg(65536)->Iterations(64)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();
    const char *dir = getenv("YOVA_BENCH_DIR");
    std::string base = std::string(dir ? dir : ".") + "/blklogwrites-bench";
    data_path = base + "-data.img";
    log_path = base + "-log.img";
    if (!make_file(data_path, DATA_SIZE)) {
        fprintf(stderr, "blklogwrites-bench: cannot write %s\n", data_path.c_str());
        return 1;
    }

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(reporter,
                      {
                          {"BM_blklogwrites/4096/iterations:1024/real_time",
                           "BM_file/4096/iterations:1024/real_time",
                           "4 KiB writes, 8 in flight, logged vs plain file (aim <= 2.2x)"},
                          {"BM_blklogwrites/65536/iterations:64/real_time",
                           "BM_file/65536/iterations:64/real_time",
                           "64 KiB writes, 8 in flight, logged vs plain file (aim <= 2.2x)"},
                      });
    unlink(log_path.c_str());
    unlink(data_path.c_str());
    benchmark::Shutdown();
    return 0;
}
