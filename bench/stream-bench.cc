/*
 * The stream job, against an anchor measured in the same run:
 *
 *   a full stream of a fully allocated 1 GiB backing layer (a "file"
 *   node over a raw file) into an empty active layer of the test format
 *   kept in a sparse file, from the job's start until it has concluded,
 *   the new backing name written;
 *
 *   dd copying 1 GiB in 1 MiB blocks from the same raw file into a file
 *   of the same directory, started as a child process (its start is part
 *   of its time).
 *
 * Both write into space freed just before (outside the timed part): the
 * active layer's file is emptied and dd's target cut to nothing, so both
 * allocate their blocks afresh, and what they wrote is cut away again
 * before it is written back. The source file is written, synced and read
 * once before any run, so both read it from the page cache; neither syncs.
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
#include "block.h"
#include "block/stream.h"
#include "job.h"
#include "tests/support/test-block-driver.h"
#include "util/async/aio.h"
#include "yobject/ydict.h"


namespace {

constexpr int64_t LAYER_SIZE = 1LL << 30;
constexpr int64_t CHUNK = 1 << 20;
constexpr int64_t MAX_WORKERS = 8;

std::string bench_dir;
std::string backing_path, active_path, dd_target;
TestBlockDriver *active_driver;
BlockDriverState *backing_node;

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

/* Cuts the file to nothing, then gives it size bytes of holes. */
void empty_file(const std::string &path, int64_t size)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 0) != 0 || ftruncate(fd, size) != 0) {
        fail(path.c_str());
    }
    close(fd);
}

/* A fresh active layer over the backing node. */
BlockDriverState *open_active(void)
{
    empty_file(active_path, LAYER_SIZE);
    YDict *options = ydict_new();
    ydict_put_int(options, "size", LAYER_SIZE);
    BlockDriverState *bs = test_node_new(active_driver, "bench-active", BDRV_O_RDWR, options);
    test_child_link(bs, backing_node, "backing", BDRV_CHILD_COW);
    test_node_refresh(bs);
    return bs;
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
        test_block_calls_clear(); /* the driver's call log would grow without end */
        st.ResumeTiming();
        int ret = stream_all(active);
        st.PauseTiming();
        bool rebased = !active->backing;
        test_nodes_release({active});
        st.ResumeTiming();
        if (ret < 0 || !rebased) {
            st.SkipWithError("stream failed");
            return;
        }
    }
    st.SetBytesProcessed(st.iterations() * LAYER_SIZE);
}

void BM_dd_1m_1g(benchmark::State &st)
{
    for (auto _ : st) {
        st.PauseTiming();
        empty_file(dd_target, 0);
        st.ResumeTiming();
        if (!bench_run_tool({"dd", "if=" + backing_path, "of=" + dd_target, "bs=1M",
                             "count=1024", "conv=notrunc", "status=none"})) {
            st.SkipWithError("dd failed");
            return;
        }
    }
    st.SetBytesProcessed(st.iterations() * LAYER_SIZE);
}

/* Real time for both: dd works in a child, whose CPU time the process does not see. */
BENCHMARK(BM_stream_1g_backing_into_empty_layer)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_dd_1m_1g)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void set_up_nodes(void)
{
    make_source(backing_path);
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "file");
    ydict_put_str(opts, "node-name", "bench-backing");
    ydict_put_str(opts, "filename", backing_path.c_str());
    backing_node = bdrv_open(nullptr, nullptr, opts, BDRV_O_RDWR, &error_abort);

    active_driver = test_block_driver_new(TEST_DRIVER_FORMAT, "bench-layer");
    test_block_driver_fill_io(active_driver, TEST_IO_PART);
    for (const char *slot :
         {"bdrv_co_block_status", "bdrv_child_perm", "bdrv_co_change_backing_file"}) {
        test_block_driver_fill(active_driver, slot);
    }
    test_block_driver_set_file(active_driver, active_path.c_str());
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
    backing_path = bench_dir + "/backing.raw";
    active_path = bench_dir + "/active.img";
    dd_target = bench_dir + "/dd-target";
    set_up_nodes();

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
    benchmark::Shutdown();

    bdrv_unref(backing_node);
    test_block_driver_free(active_driver);
    for (const std::string &path : {backing_path, active_path, dd_target}) {
        unlink(path.c_str());
    }
    rmdir(bench_dir.c_str());
    return 0;
}
