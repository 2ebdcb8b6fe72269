/*
 * The stream job, against an anchor measured in the same run:
 *
 *   a full stream of a fully allocated 1 GiB qcow2 backing layer (64 KiB
 *   clusters, written through the driver once) into a new empty qcow2
 *   active layer above it, from the job's start until it has concluded,
 *   the active layer's backing name removed;
 *
 *   dd copying 1 GiB in 1 MiB blocks from a raw file of the same bytes
 *   into a file of the same directory, started as a child process (its
 *   start is part of its time).
 *
 * Both write into space freed just before (outside the timed part): the
 * active layer is created anew and dd's target cut to nothing, so both
 * allocate their blocks afresh. The backing layer and dd's source are
 * written, synced and read once before any run, so both read from the
 * page cache; neither syncs.
 *
 * A second anchor, dd with conv=fdatasync, ends with its 1 GiB on the
 * disk as the stream does: the job flushes the active layer before it
 * writes the new backing name, and qcow2 flushes when it allocates the
 * L2 table of the second 512 MiB. Plain dd leaves everything in the page
 * cache, so against it the stream also pays the disk's write time.
 *
 * (Before qcow2 the active layer was a node of the test format in a
 * sparse file over a raw backing file: 0.41x of dd under load.)
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench-start.h"
#include "bench/bench-tool.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/jobs/job.h"
#include "block/jobs/stream.h"
#include "util/async/aio.h"
#include "yobject/ydict.h"

namespace {

constexpr int64_t LAYER_SIZE = 1LL << 30;
constexpr int64_t CHUNK = 1 << 20;
constexpr int64_t MAX_WORKERS = 8;

std::string bench_dir;
std::string source_path, backing_path, active_path, dd_target;

[[noreturn]] void fail(const char *what)
{
    perror(what);
    exit(1);
}

/* A file of LAYER_SIZE bytes, all data, read once so it is in the page cache. */
void make_source(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> buf(CHUNK, 0x5a);
    for (int64_t off = 0; fd >= 0 && off < LAYER_SIZE; off += CHUNK) {
        buf[0] = (uint8_t)(off / CHUNK); /* not all one byte: nothing may take it for zeroes */
        if (pwrite(fd, buf.data(), CHUNK, off) != CHUNK) {
            fail(path.c_str());
        }
    }
    /* On the disk before any run: its writeback must not slow down the first ones. */
    if (fd >= 0 && fsync(fd) != 0) {
        fail(path.c_str());
    }
    for (int64_t off = 0; fd >= 0 && off < LAYER_SIZE; off += CHUNK) {
        if (pread(fd, buf.data(), CHUNK, off) != CHUNK) {
            fail(path.c_str());
        }
    }
    if (fd < 0) {
        fail(path.c_str());
    }
    close(fd);
}

/* Cuts the file to nothing. */
void empty_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 0) != 0) {
        fail(path.c_str());
    }
    close(fd);
}

/* A qcow2 node over path, read-write, opened with its backing chain. */
BlockDriverState *open_qcow2(const std::string &path)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    ydict_put_str(options, "file.driver", "file");
    ydict_put_str(options, "file.filename", path.c_str());
    return bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

/* A new empty active layer over the backing layer. */
BlockDriverState *open_active(void)
{
    std::string create = "size=" + std::to_string(LAYER_SIZE) +
                         ",backing_file=" + backing_path + ",backing_fmt=qcow2";
    if (!bench_create_image("qcow2", active_path, create.c_str())) {
        fail(active_path.c_str());
    }
    return open_qcow2(active_path);
}

/* Streams everything below active into it: the job's result. */
int stream_all(BlockDriverState *active)
{
    stream_start("bench", active, nullptr, nullptr, false, nullptr, JOB_FLAG_MANUAL_DISMISS, 0,
                 MAX_WORKERS, BLOCKDEV_ON_ERROR_REPORT, nullptr, &error_abort);
    Job *job;
    {
        JobLockGuard lock;
        job = job_get_locked("bench");
    }
    for (;;) {
        {
            JobLockGuard lock;
            if (job->status == JOB_STATUS_CONCLUDED) {
                int ret = job->ret;
                job_dismiss_locked(&job, &error_abort);
                return ret;
            }
        }
        aio_poll(yova_get_aio_context(), true);
    }
}

void BM_stream_1g_backing_into_empty_layer(benchmark::State &st)
{
    for (auto _ : st) {
        st.PauseTiming();
        BlockDriverState *active = open_active();
        st.ResumeTiming();
        int ret = stream_all(active);
        st.PauseTiming();
        bool rebased = !active->backing;
        bdrv_unref(active);
        st.ResumeTiming();
        if (ret < 0 || !rebased) {
            st.SkipWithError("stream failed");
            return;
        }
    }
    st.SetBytesProcessed(st.iterations() * LAYER_SIZE);
}

/* dd into dd_target with conv; a failure skips the row. */
void run_dd(benchmark::State &st, const char *conv)
{
    for (auto _ : st) {
        st.PauseTiming();
        empty_file(dd_target);
        st.ResumeTiming();
        if (!bench_run_tool({"dd", "if=" + source_path, "of=" + dd_target, "bs=1M",
                             "count=1024", std::string("conv=") + conv, "status=none"})) {
            st.SkipWithError("dd failed");
            return;
        }
    }
    st.SetBytesProcessed(st.iterations() * LAYER_SIZE);
}

void BM_dd_1m_1g(benchmark::State &st)
{
    run_dd(st, "notrunc");
}

void BM_dd_1m_1g_fdatasync(benchmark::State &st)
{
    run_dd(st, "notrunc,fdatasync");
}

/* Real time for both: dd works in a child, whose CPU time the process does not see. */
BENCHMARK(BM_stream_1g_backing_into_empty_layer)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_dd_1m_1g)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_dd_1m_1g_fdatasync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

/* The backing layer: the source's bytes written through the driver, on the disk, read once. */
void set_up_backing(void)
{
    std::string create = "size=" + std::to_string(LAYER_SIZE);
    if (!bench_create_image("qcow2", backing_path, create.c_str())) {
        fail(backing_path.c_str());
    }
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    ydict_put_str(options, "file.driver", "file");
    ydict_put_str(options, "file.filename", backing_path.c_str());
    BlockBackend *blk = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    int fd = open(source_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<uint8_t> buf(CHUNK);
    for (int64_t off = 0; fd >= 0 && off < LAYER_SIZE; off += CHUNK) {
        if (pread(fd, buf.data(), CHUNK, off) != CHUNK ||
            blk_pwrite(blk, off, CHUNK, buf.data(), BdrvRequestFlags(0)) < 0) {
            fail(backing_path.c_str());
        }
    }
    if (fd < 0 || blk_flush(blk) < 0) {
        fail(backing_path.c_str());
    }
    close(fd);
    blk_unref(blk);
    if (!bench_sync_and_read(backing_path)) {
        fail(backing_path.c_str());
    }
}

} // namespace

int main(int argc, char **argv)
{
    /* Bounce buffers of the copy-on-read path. */
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();

    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/stream-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        return 1;
    }
    bench_dir = tmpl;
    source_path = bench_dir + "/source.raw";
    backing_path = bench_dir + "/backing.qcow2";
    active_path = bench_dir + "/active.qcow2";
    dd_target = bench_dir + "/dd-target";
    make_source(source_path);
    set_up_backing();

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(reporter, {
                                    {"BM_stream_1g_backing_into_empty_layer/iterations:1/"
                                     "real_time",
                                     "BM_dd_1m_1g/iterations:1/real_time",
                                     "1 GiB full stream vs dd bs=1M, best"},
                                });
    printf("stream speed / dd speed, median of the repetitions: %.2f (aim >= 0.6)\n",
           reporter.median_ratio("BM_stream_1g_backing_into_empty_layer/iterations:1/real_time",
                                 "BM_dd_1m_1g/iterations:1/real_time"));
    double synced =
        reporter.median_ratio("BM_stream_1g_backing_into_empty_layer/iterations:1/real_time",
                              "BM_dd_1m_1g_fdatasync/iterations:1/real_time");
    if (synced > 0) {
        printf("stream speed / dd conv=fdatasync speed, median of the repetitions: %.2f "
               "(both end with the data on the disk)\n",
               synced);
    }
    benchmark::Shutdown();

    for (const std::string &path : {source_path, backing_path, active_path, dd_target}) {
        unlink(path.c_str());
    }
    rmdir(bench_dir.c_str());
    return 0;
}
