/*
 * The commit job committing a fully allocated 1 GiB qcow2 top layer into a
 * raw base file below it, against dd bs=1M copying 1 GiB between two files
 * of the same file system, measured in the same run.
 *
 * The top (64 KiB clusters) is written through the driver once, before any
 * run, then synced and read once; each run commits it from a new empty
 * qcow2 overlay above it, the chain opened from the overlay's backing
 * names ("raw" over the base file). The job copies in 512 KiB steps and
 * flushes the base before it makes the overlay name it, so dd writes with
 * conv=fsync: both sides end with the data on the disk. Both overwrite a
 * file that already holds 1 GiB (dd with conv=notrunc); the file system is
 * synced outside the timing before every run. After each run the overlay
 * must sit on the base.
 *
 * (Before qcow2 the top was a node of the test format in a host file,
 * whose reads look for their data with SEEK_DATA and SEEK_HOLE: 0.46x of
 * dd on ext4, and on tmpfs, where SEEK_HOLE walks the page cache to the
 * end of the file, 0.02x.)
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
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/jobs/commit.h"
#include "block/jobs/job.h"
#include "util/async/aio.h"
#include "yobject/ydict.h"

namespace {

constexpr int64_t SIZE = 1LL << 30;
constexpr double AIM = 0.6;

/* One file system's files: the raw base, the qcow2 top, dd's copy. */
struct CommitRig {
    std::string fs;
    std::string dir;

    std::string path(const char *name) const { return dir + "/" + name; }
};

std::vector<CommitRig *> rigs;

/* A new empty overlay over the qcow2 top, opened with its chain: overlay, top, base. */
std::vector<BlockDriverState *> make_qcow2_chain(const CommitRig &r)
{
    std::string create = "size=" + std::to_string(SIZE) +
                         ",backing_file=" + r.path("top.qcow2") + ",backing_fmt=qcow2";
    if (!bench_create_image("qcow2", r.path("overlay.qcow2"), create.c_str())) {
        return {};
    }
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    ydict_put_str(options, "file.driver", "file");
    ydict_put_str(options, "file.filename", r.path("overlay.qcow2").c_str());
    BlockDriverState *ov = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    BlockDriverState *top = bdrv_cow_bs(ov);
    return {ov, top, top ? bdrv_cow_bs(top) : nullptr};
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

void bm_dd(benchmark::State &st, CommitRig *r)
{
    std::vector<std::string> args = {
        "dd",    "if=" + r->path("source"), "of=" + r->path("copy"),
        "bs=1M", "conv=notrunc,fsync",      "status=none"};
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

void bm_commit(benchmark::State &st, CommitRig *r)
{
    for (auto _ : st) {
        st.PauseTiming();
        std::vector<BlockDriverState *> chain = make_qcow2_chain(*r);
        bool chained = chain.size() == 3 && chain[2];
        bench_settle_fs(r->dir);
        st.ResumeTiming();
        int ret = chained ? commit_once(chain) : -EINVAL;
        st.PauseTiming();
        /* The overlay now sits on the base; the top was dropped from its chain. */
        bool rebased = ret == 0 && bdrv_cow_bs(chain[0]) == chain[2];
        if (!chain.empty()) {
            bdrv_unref(chain[0]);
        }
        st.ResumeTiming();
        if (!rebased) {
            st.SkipWithError("the commit failed");
            break;
        }
    }
    st.SetBytesProcessed(st.iterations() * SIZE);
}

/* The qcow2 top: 1 GiB written through the driver over the raw base, on the disk. */
bool make_qcow2_top(const CommitRig &r)
{
    std::string create =
        "size=" + std::to_string(SIZE) + ",backing_file=" + r.path("base") + ",backing_fmt=raw";
    if (!bench_create_image("qcow2", r.path("top.qcow2"), create.c_str())) {
        return false;
    }
    YDict *options = ydict_new();
    ydict_put_str(options, "driver", "qcow2");
    ydict_put_str(options, "file.driver", "file");
    ydict_put_str(options, "file.filename", r.path("top.qcow2").c_str());
    BlockBackend *blk = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    std::vector<char> chunk(1 << 20, 0x3c);
    bool ok = true;
    for (int64_t off = 0; ok && off < SIZE; off += chunk.size()) {
        ok = blk_pwrite(blk, off, chunk.size(), chunk.data(), BdrvRequestFlags(0)) == 0;
    }
    ok = ok && blk_flush(blk) == 0;
    blk_unref(blk);
    /* On the disk and in the page cache, as dd's source is. */
    return ok && bench_sync_and_read(r.path("top.qcow2"));
}

std::string row(const char *name, const CommitRig &r)
{
    return std::string(name) + "/" + r.fs;
}

bool set_up(const BenchFs &fs)
{
    CommitRig *r = new CommitRig{fs.name, fs.dir};
    rigs.push_back(r);
    if (!bench_fill_file(r->path("source"), SIZE, 0x3c) ||
        !bench_fill_file(r->path("base"), SIZE, 0) ||
        !bench_fill_file(r->path("copy"), SIZE, 0)) {
        return false;
    }
    if (!make_qcow2_top(*r)) {
        return false;
    }

    benchmark::RegisterBenchmark(row("BM_commit_qcow2", *r).c_str(), bm_commit, r)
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
        bench_remove_scratch(r->dir, {"source", "base", "copy", "top.qcow2", "overlay.qcow2"});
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
            reporter.median_ratio(row("BM_commit_qcow2", *r) + "/iterations:1/real_time",
                                  row("BM_dd_1m_fsync", *r) + "/iterations:1/real_time");
        if (speed > 0) {
            printf("ratio 1 GiB commit of a qcow2 top into a raw base vs dd bs=1M on "
                   "%-5s %.2fx the anchor's speed (median; aim %.1fx)\n",
                   r->fs.c_str(), speed, AIM);
        }
    }
    benchmark::Shutdown();
    tear_down();
    return 0;
}
