/*
 * The block-copy engine copying a fully allocated 1 GiB "file" node to a
 * fresh file of the same file system in one asynchronous call of 64
 * workers, as a backup job does, against peer tools measured in the same
 * run on the same files:
 *
 *   copy offload (copy_file_range between the two files) against
 *   cp --reflink=never;
 *   buffered copying (1 MiB reads and writes) against dd bs=1M.
 *
 * Each pair runs on ext4 (under $TMPDIR, else /tmp) and on tmpfs
 * (/dev/shm), where available. Every task of a plain call asks the
 * source's allocation, which the "file" driver answers with SEEK_DATA and
 * SEEK_HOLE; on tmpfs SEEK_HOLE walks the page cache up to the end of the
 * file, so two more rows of ours run as a backup job does, the zero
 * pre-scan first (included in the time): one allocation answer covers the
 * whole source and the tasks ask nothing.
 *
 * The source is written, synced and read once before any run, so every
 * run reads it from the page cache. A run's target starts empty: ours is
 * truncated to nothing and back to 1 GiB, the tools write a file they
 * create; both are emptied again, and the file system synced, outside the
 * timing, so that the writeback of one run does not slow the next. Runs
 * do not sync. The ratios compare the medians of the runs (real time: the
 * tools work in child processes).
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
#include "block/jobs/block-copy.h"
#include "tests/support/test-block-driver.h"
#include "util/async/aio.h"
#include "yobject/ydict.h"

namespace {

constexpr int64_t SIZE = 1LL << 30;
constexpr int WORKERS = 64;
constexpr double OFFLOAD_AIM = 0.9;
constexpr double BUFFERED_AIM = 0.7;

/* One file system's files, the nodes over them and the engine's edges to them. */
struct CopyRig : BenchCopyRig {
    BdrvChild *source = nullptr;
    BdrvChild *target = nullptr;
};

TestChildClass *parent;
std::vector<CopyRig *> rigs;

/* How a row of ours copies. */
enum {
    COPY_OFFLOAD = 1,    /* copy offload, else buffered */
    COPY_PRESCANNED = 2, /* after the zero pre-scan, as a backup job runs it */
};

/* The zero pre-scan over the whole source, in a coroutine holding the graph read lock. */
void zero_prescan(BlockCopyState *s)
{
    struct Scan {
        BlockCopyState *s;
        bool done;
    } scan = {s, false};
    Coroutine *co = yova_coroutine_create(
        [](void *opaque) {
            Scan *scan = static_cast<Scan *>(opaque);
            GRAPH_RDLOCK_GUARD();
            int64_t scanned_to = 0;
            for (int64_t offset = 0; offset < SIZE;) {
                int64_t count = 0;
                block_copy_calculate_zero_bitmap(scan->s, offset, &scanned_to, &count);
                offset += count;
            }
            scan->done = true;
        },
        &scan);
    yova_coroutine_enter(co);
    while (!scan.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    block_copy_set_zero_bitmap_valid(s);
}

/* One asynchronous call over the whole source: whether it succeeded. */
bool copy_once(const CopyRig &r, int how)
{
    Error *err = nullptr;
    BlockCopyState *s =
        block_copy_state_new(r.source, r.target, r.src, nullptr, false, 0, &err);
    if (!s) {
        error_report_err(err);
        return false;
    }
    block_copy_set_copy_opts(s, how & COPY_OFFLOAD, false);
    if (how & COPY_PRESCANNED) {
        zero_prescan(s);
    }
    BlockCopyCallState *call = block_copy_async(s, 0, SIZE, WORKERS, 0, nullptr, nullptr);
    AioContext *ctx = yova_get_aio_context();
    while (!block_copy_call_finished(call)) {
        aio_poll(ctx, true);
    }
    /* The call's coroutine unlinks it after finishing. */
    while (aio_poll(ctx, false)) {
    }
    bool ok = block_copy_call_succeeded(call);
    block_copy_call_free(call);
    block_copy_state_free(s);
    return ok;
}

void bm_block_copy(benchmark::State &st, CopyRig *r, int how)
{
    bench_copy_rows(
        st, *r, [&] { return copy_once(*r, how); }, "the copy failed");
}

/* The anchors: cp or dd copying the same source on the same file system. */
void bm_tool(benchmark::State &st, CopyRig *r, int cp)
{
    bench_copy_tool_rows(st, r->dir, SIZE, cp);
}

bool set_up(const BenchFs &fs)
{
    CopyRig *r = new CopyRig{{fs.name, fs.dir, SIZE}};
    rigs.push_back(r);
    if (!r->prepare()) {
        return false;
    }
    r->source = test_child_class_link(parent, r->src, "source", BDRV_CHILD_DATA,
                                      BLK_PERM_READ_CONSISTENT);
    r->target =
        test_child_class_link(parent, r->dst, "target", BDRV_CHILD_DATA, BLK_PERM_WRITE);

    struct Row {
        const char *name;
        void (*fn)(benchmark::State &, CopyRig *, int);
        int how;
    } rows[] = {
        {"BM_block_copy_offload", bm_block_copy, COPY_OFFLOAD},
        {"BM_cp_reflink_never", bm_tool, 1},
        {"BM_block_copy_buffered", bm_block_copy, 0},
        {"BM_dd_1m", bm_tool, 0},
        {"BM_block_copy_offload_prescanned", bm_block_copy, COPY_OFFLOAD | COPY_PRESCANNED},
        {"BM_block_copy_buffered_prescanned", bm_block_copy, COPY_PRESCANNED},
    };
    for (const Row &w : rows) {
        benchmark::RegisterBenchmark(r->row(w.name).c_str(), w.fn, r, w.how)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    }
    return true;
}

void tear_down(void)
{
    for (CopyRig *r : rigs) {
        if (r->source) {
            test_child_unlink(r->source);
            test_child_unlink(r->target);
            bdrv_unref(r->src);
            bdrv_unref(r->dst);
        }
        bench_remove_scratch(r->dir, {"source", "target", "copy"});
        delete r;
    }
    test_child_class_free(parent);
}

} // namespace

int main(int argc, char **argv)
{
    bench_keep_buffers_in_heap();
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();
    parent = test_child_class_new("block-copy-bench");
    if (!bench_set_up_file_systems("block-copy-bench", set_up, tear_down)) {
        return 1;
    }

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    for (CopyRig *r : rigs) {
        struct Pair {
            const char *ours, *anchor, *label;
            double aim;
        } pairs[] = {
            {"BM_block_copy_offload", "BM_cp_reflink_never", "offload vs cp --reflink=never",
             OFFLOAD_AIM},
            {"BM_block_copy_buffered", "BM_dd_1m", "buffered vs dd bs=1M", BUFFERED_AIM},
            {"BM_block_copy_offload_prescanned", "BM_cp_reflink_never",
             "pre-scan + offload vs cp --reflink=never", OFFLOAD_AIM},
            {"BM_block_copy_buffered_prescanned", "BM_dd_1m", "pre-scan + buffered vs dd bs=1M",
             BUFFERED_AIM},
        };
        for (const Pair &p : pairs) {
            double speed = reporter.median_ratio(r->run_name(p.ours), r->run_name(p.anchor));
            if (speed > 0) {
                printf("ratio 1 GiB block copy, %-42s on %-5s %.2fx the anchor's speed "
                       "(median; aim %.1fx)\n",
                       p.label, r->fs.c_str(), speed, p.aim);
            }
        }
    }
    benchmark::Shutdown();
    tear_down();
    return 0;
}
