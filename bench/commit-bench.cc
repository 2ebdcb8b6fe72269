/*
 * The commit job committing a fully allocated 1 GiB top layer into a raw
 * base file below it, against dd bs=1M copying the top's file into another
 * 1 GiB file of the same file system, measured in the same run.
 *
 * The top layer is a node of the test format kept in a host file (its
 * data extents are its allocation), with a raw "file" base below and an
 * overlay above, as the job commits in a chain. The job copies in 512 KiB
 * steps and flushes the base before it makes the overlay name it, so dd
 * writes with conv=fsync: both sides end with the data on the disk. Both
 * overwrite a file that already holds 1 GiB (dd with conv=notrunc), and
 * the top's file is written, synced and read once before any run; the
 * file system is synced outside the timing before every run.
 *
 * The test format's read slot finds its own data with SEEK_DATA and
 * SEEK_HOLE for every read; on tmpfs SEEK_HOLE walks the page cache up to
 * the end of the file, which the tmpfs row pays for (qcow2 layers will
 * not).
 *
 * Each side runs on ext4 (under $TMPDIR, else /tmp) and on tmpfs
 * (/dev/shm), where available. The chain is built and taken down outside
 * the timing; the ratio compares the medians of the runs (real time: dd
 * works in a child process).
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench-start.h"
#include "bench/bench-tool.h"
#include "bench/ratio-reporter.h"
#include "block.h"
#include "block/commit.h"
#include "job.h"
#include "tests/support/test-block-driver.h"
#include "util/async/aio.h"
#include "yobject/ydict.h"

namespace {

constexpr int64_t SIZE = 1LL << 30;
constexpr double AIM = 0.6;

/* One file system's files and the test-format variants of the chain's layers. */
struct CommitRig {
    std::string fs;
    std::string dir;
    TestBlockDriver *top_t = nullptr; /* kept in the top's file */
    TestBlockDriver *ov_t = nullptr;  /* in memory, empty */

    std::string path(const char *name) const { return dir + "/" + name; }
};

std::vector<CommitRig *> rigs;

TestBlockDriver *layer_variant(const char *name)
{
    TestBlockDriver *t = test_block_driver_new(TEST_DRIVER_FORMAT, name);
    test_block_driver_fill_io(t, TEST_IO_PART);
    for (const char *slot :
         {"bdrv_co_block_status", "bdrv_child_perm", "bdrv_co_change_backing_file"}) {
        test_block_driver_fill(t, slot);
    }
    return t;
}

/* overlay -> top -> base, base first. */
std::vector<BlockDriverState *> make_chain(const CommitRig &r)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "file");
    ydict_put_str(options, "filename", r.path("base").c_str());
    ydict_put_str(options, "locking", "off");
    BlockDriverState *base = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    BlockDriverState *top = test_node_new_sized(r.top_t, nullptr, SIZE);
    BlockDriverState *ov = test_node_new_sized(r.ov_t, nullptr, SIZE);
    test_child_link(top, base, "backing", BDRV_CHILD_COW);
    test_child_link(ov, top, "backing", BDRV_CHILD_COW);
    test_node_refresh(top);
    test_node_refresh(ov);
    return {ov, top, base};
}

/* Commits the chain's top into its base and waits for the job: its result. */
int commit_once(const std::vector<BlockDriverState *> &chain)
{
    Error *err = nullptr;
    commit_start("bench-commit", chain[0], chain[2], chain[1], JOB_FLAG_MANUAL_DISMISS, 0,
                 BLOCKDEV_ON_ERROR_REPORT, nullptr, false, nullptr, &err);
    if (err) {
        error_report_err(err);
        return -EINVAL;
    }
    AioContext *ctx = yova_get_aio_context();
    for (;;) {
        job_lock();
        Job *job = job_get_locked("bench-commit");
        if (job->status == JOB_STATUS_CONCLUDED) {
            int ret = job->ret;
            job_dismiss_locked(&job, &error_abort);
            job_unlock();
            return ret;
        }
        job_unlock();
        aio_poll(ctx, true);
    }
}

void bm_commit(benchmark::State &st, CommitRig *r)
{
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<BlockDriverState *> chain = make_chain(*r);
        bench_settle_fs(r->dir);
        st.ResumeTiming();
        int ret = commit_once(chain);
        st.PauseTiming();
        test_nodes_release(chain);
        test_block_calls_clear(); /* the drivers' call log would grow without end */
        st.ResumeTiming();
        if (ret < 0) {
            st.SkipWithError("the commit failed");
            break;
        }
    }
    st.SetBytesProcessed(st.iterations() * SIZE);
}

void bm_dd(benchmark::State &st, CommitRig *r)
{
    std::vector<std::string> args = {"dd",    "if=" + r->path("top"), "of=" + r->path("copy"),
                                     "bs=1M", "conv=notrunc,fsync",   "status=none"};
    for (auto _ : st) {
        st.PauseTiming();
        bench_settle_fs(r->dir);
        st.ResumeTiming();
        if (!bench_run_tool(args)) {
            st.SkipWithError("dd failed");
            break;
        }
    }
    st.SetBytesProcessed(st.iterations() * SIZE);
}

std::string row(const char *name, const CommitRig &r)
{
    return std::string(name) + "/" + r.fs;
}

bool set_up(const BenchFs &fs)
{
    CommitRig *r = new CommitRig{fs.name, fs.dir};
    rigs.push_back(r);
    if (!bench_fill_file(r->path("top"), SIZE, 0x3c) ||
        !bench_fill_file(r->path("base"), SIZE, 0) ||
        !bench_fill_file(r->path("copy"), SIZE, 0)) {
        return false;
    }
    r->top_t = layer_variant((std::string("bench-top-") + fs.name).c_str());
    test_block_driver_set_file(r->top_t, r->path("top").c_str());
    r->ov_t = layer_variant((std::string("bench-ov-") + fs.name).c_str());

    benchmark::RegisterBenchmark(row("BM_commit", *r).c_str(), bm_commit, r)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark(row("BM_dd_1m_fsync", *r).c_str(), bm_dd, r)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
    return true;
}

void tear_down(void)
{
    for (CommitRig *r : rigs) {
        test_block_driver_free(r->top_t);
        test_block_driver_free(r->ov_t);
        bench_remove_scratch(r->dir, {"top", "base", "copy"});
        delete r;
    }
}

} // namespace

int main(int argc, char **argv)
{
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();
    if (!bench_set_up_file_systems("commit-bench", set_up, tear_down)) {
        return 1;
    }

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    for (CommitRig *r : rigs) {
        double speed =
            reporter.median_ratio(row("BM_commit", *r) + "/iterations:1/real_time",
                                  row("BM_dd_1m_fsync", *r) + "/iterations:1/real_time");
        if (speed > 0) {
            printf("ratio 1 GiB commit of a test-format top into a raw base vs dd bs=1M on "
                   "%-5s %.2fx the anchor's speed (median; aim %.1fx)\n",
                   r->fs.c_str(), speed, AIM);
        }
    }
    benchmark::Shutdown();
    tear_down();
    return 0;
}
