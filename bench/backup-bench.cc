/*
 * The backup job in sync "full" copying a fully allocated 1 GiB "file"
 * node to a fresh file of the same file system, with and without copy
 * offload, against the anchors the block-copy engine's benchmark uses,
 * measured in the same run on the same files:
 *
 *   with "use-copy-range" against cp --reflink=never;
 *   buffered against dd bs=1M.
 *
 * A job run is creation, start and the wait for the job's end, so it
 * includes inserting and dropping the copy-before-write filter and the
 * pre-scan. The engine's benchmark gives the engine's own figures against
 * the same anchors (its pre-scanned rows); the job should stay within 5%
 * of them.
 *
 * The source is written, synced and read once before any run, so every
 * run reads it from the page cache. A run's target starts empty and is
 * emptied again, and the file system synced, outside the timing.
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
#include "block/jobs/backup.h"
#include "block/jobs/blockjob.h"
#include "util/async/aio.h"
#include "yobject/ydict.h"

namespace {

constexpr int64_t SIZE = 1LL << 30;
constexpr int WORKERS = 64;
constexpr double OFFLOAD_AIM = 0.9;
constexpr double BUFFERED_AIM = 0.7;

/* One file system's files, the nodes over them and a guest on the source. */
struct BackupRig : BenchCopyRig {
    BlockBackend *guest = nullptr;
};

std::vector<BackupRig *> rigs;

/* One backup job over the whole source: whether it succeeded. */
bool backup_once(const BackupRig &r, bool offload)
{
    BackupPerf perf = {true, offload, true, WORKERS, true, 0, false, 0};
    Error *err = nullptr;
    BlockJob *job = backup_job_create("bench", r.src, r.dst, 0, MIRROR_SYNC_MODE_FULL, nullptr,
                                      BITMAP_SYNC_MODE_ON_SUCCESS, false, false, nullptr, &perf,
                                      BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                                      ON_CBW_ERROR_BREAK_GUEST_WRITE, JOB_FLAG_MANUAL_DISMISS,
                                      nullptr, nullptr, nullptr, &err);
    if (!job) {
        error_report_err(err);
        return false;
    }
    job_start(&job->job);
    while (!job_is_completed(&job->job)) {
        aio_poll(yova_get_aio_context(), true);
    }
    JobLockGuard lock;
    bool ok = job->job.ret == 0;
    Job *done = &job->job;
    job_dismiss_locked(&done, &error_abort);
    return ok;
}

void bm_backup(benchmark::State &st, BackupRig *r, int offload)
{
    bench_copy_rows(
        st, *r, [&] { return backup_once(*r, offload); }, "the backup failed");
}

/* The anchors: cp or dd copying the same source on the same file system. */
void bm_tool(benchmark::State &st, BackupRig *r, int cp)
{
    bench_copy_tool_rows(st, r->dir, SIZE, cp);
}

bool set_up(const BenchFs &fs)
{
    BackupRig *r = new BackupRig{{fs.name, fs.dir, SIZE}};
    rigs.push_back(r);
    if (!r->prepare()) {
        return false;
    }
    r->guest = blk_new_with_bs(r->src, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                               BLK_PERM_MASK_ALL, &error_abort);

    struct Row {
        const char *name;
        void (*fn)(benchmark::State &, BackupRig *, int);
        int arg;
    } rows[] = {
        {"BM_backup_full_offload", bm_backup, 1},
        {"BM_cp_reflink_never", bm_tool, 1},
        {"BM_backup_full_buffered", bm_backup, 0},
        {"BM_dd_1m", bm_tool, 0},
    };
    for (const Row &w : rows) {
        benchmark::RegisterBenchmark(r->row(w.name).c_str(), w.fn, r, w.arg)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    }
    return true;
}

void tear_down(void)
{
    for (BackupRig *r : rigs) {
        if (r->guest) {
            blk_unref(r->guest);
            bdrv_unref(r->src);
            bdrv_unref(r->dst);
        }
        bench_remove_scratch(r->dir, {"source", "target", "copy"});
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
    if (!bench_set_up_file_systems("backup-bench", set_up, tear_down)) {
        return 1;
    }

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    for (BackupRig *r : rigs) {
        struct Pair {
            const char *ours, *anchor, *label;
            double aim;
        } pairs[] = {
            {"BM_backup_full_offload", "BM_cp_reflink_never",
             "full, use-copy-range vs cp --reflink=never", OFFLOAD_AIM},
            {"BM_backup_full_buffered", "BM_dd_1m", "full, buffered vs dd bs=1M", BUFFERED_AIM},
        };
        for (const Pair &p : pairs) {
            double speed = reporter.median_ratio(r->run_name(p.ours), r->run_name(p.anchor));
            if (speed > 0) {
                printf("ratio 1 GiB backup job, %-42s on %-5s %.2fx the anchor's speed "
                       "(median; aim %.1fx, the engine's own figure within 5%%)\n",
                       p.label, r->fs.c_str(), speed, p.aim);
            }
        }
    }
    benchmark::Shutdown();
    tear_down();
    return 0;
}
