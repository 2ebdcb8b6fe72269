/*
 * The "throttle" filter over "null-co": how close throttled reads come to
 * their limit, and what the filter costs when its limits are never
 * reached.
 *
 * Two timed runs (not Google Benchmark loops: their time is the limit's):
 * "iops-total" 1000 for 10 s should complete 10000 requests (the bucket's
 * tenth of a second passes at once on top), and "bps-total" 100 MiB/s with
 * 64 KiB reads for 5 s should move 500 MiB; each within 2 %.
 *
 * Then the cost of limits that are never reached: 4 KiB reads through a
 * backend at queue depth 1, through a throttle node whose group allows
 * 10^12 operations a second, over "null-co". The aim is at most 5 % below
 * the unthrottled rate, and three baselines say what "unthrottled" means:
 *  - "null-co" alone: the literal reading, which charges the throttle with
 *    a whole extra node in the graph (its tracked request, request-list
 *    locks and dispatch), a cost every filter pays whatever it does;
 *  - a "preallocate" node over "null-co", a filter whose reads pass straight
 *    to its child: the node's share taken out, what is left is the group's
 *    work (its lock, clock read, leak, wait and accounting, the turn). This
 *    is the faithful baseline for what throttling costs, and the one the
 *    aim is judged against;
 *  - the same throttle node in a group without limits: what checking limits
 *    that are set costs over limits that are not.
 * The ratios are of median CPU times, which other work on a shared machine
 * disturbs far less than the wall clock; instructions per read come from
 * callgrind ("--rows-only" skips the timed runs).
 */
#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/iov.h"
#include "yobject/ydict.h"
#include "yom/user-creatable.h"

namespace {

constexpr int QUEUE_DEPTH = 8;

/* A backend over a filter node of the driver over "null-co". */
BlockBackend *open_filter_backend(const char *driver, YDict *options)
{
    ydict_put_str(options, "driver", driver);
    ydict_put_str(options, "file.driver", "null-co");
    return blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

/* A backend over a throttle node in the named group over "null-co", or "null-co" alone. */
BlockBackend *open_backend(const char *group)
{
    YDict *options = ydict_new();
    if (group) {
        ydict_put_str(options, "throttle-group", group);
        return open_filter_backend("throttle", options);
    }
    ydict_put_str(options, "driver", "null-co");
    return blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
}

/* Readers that keep QUEUE_DEPTH reads in flight until the deadline. */
struct TimedRun {
    BlockBackend *blk;
    int64_t request;
    gint64 deadline_us;
    int64_t completed;
    int64_t failed;
    int running;
};

void timed_reader(void *opaque)
{
    TimedRun *run = static_cast<TimedRun *>(opaque);
    std::vector<uint8_t> buf(run->request);

    while (g_get_monotonic_time() < run->deadline_us) {
        if (blk_co_pread(run->blk, 0, run->request, buf.data(), {}) < 0) {
            run->failed++;
            break;
        }
        run->completed++;
    }
    run->running--;
}

/* Completed requests in seconds of reading through a group limited by the option. */
int64_t timed_run(const char *limit, int64_t request, int seconds)
{
    std::string opts = std::string("throttle-group,id=bench-timed,") + limit;
    user_creatable_add_from_str(opts.c_str(), &error_abort);
    BlockBackend *blk = open_backend("bench-timed");
    TimedRun run = {blk, request, g_get_monotonic_time() + (gint64)seconds * G_USEC_PER_SEC,
                    0,   0,       QUEUE_DEPTH};

    for (int i = 0; i < QUEUE_DEPTH; i++) {
        yova_coroutine_enter(yova_coroutine_create(timed_reader, &run));
    }
    while (run.running) {
        aio_poll(yova_get_aio_context(), true);
    }
    blk_unref(blk);
    user_creatable_del("bench-timed", &error_abort);
    return run.failed ? -1 : run.completed;
}

void report_timed(const char *label, double got, double expected)
{
    double off = (got - expected) / expected * 100;
    printf("timed %-46s %.0f of %.0f expected (%+.2f %%, aim within 2 %%)\n", label, got,
           expected, off);
}

std::vector<uint8_t> buf(4096, 0x5a);

void read_loop(benchmark::State &state, BlockBackend *blk)
{
    struct iovec iov = {buf.data(), buf.size()};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    in_coroutine([&] {
        for (auto _ : state) {
            if (blk_co_preadv(blk, 0, (int64_t)buf.size(), &yiov, BdrvRequestFlags(0)) < 0) {
                state.SkipWithError("the read failed");
                break;
            }
        }
    });
}

void BM_null_co_read_4k(benchmark::State &state)
{
    static BlockBackend *blk = open_backend(nullptr);
    read_loop(state, blk);
}

void BM_throttle_unreached_read_4k(benchmark::State &state)
{
    static BlockBackend *blk = [] {
        user_creatable_add_from_str("throttle-group,id=bench-free,x-iops-total=1000000000000",
                                    &error_abort);
        return open_backend("bench-free");
    }();
    read_loop(state, blk);
}

void BM_throttle_no_limits_read_4k(benchmark::State &state)
{
    static BlockBackend *blk = [] {
        user_creatable_add_from_str("throttle-group,id=bench-none", &error_abort);
        return open_backend("bench-none");
    }();
    read_loop(state, blk);
}

void BM_plain_filter_read_4k(benchmark::State &state)
{
    static BlockBackend *blk = open_filter_backend("preallocate", ydict_new());
    read_loop(state, blk);
}

BENCHMARK(BM_null_co_read_4k);
BENCHMARK(BM_throttle_unreached_read_4k);
BENCHMARK(BM_throttle_no_limits_read_4k);
BENCHMARK(BM_plain_filter_read_4k);

} // namespace

int main(int argc, char **argv)
{
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();

    /* "--rows-only" skips the timed runs, for instruction counts of the rows alone. */
    bool timed = !(argc > 1 && !strcmp(argv[1], "--rows-only"));
    if (!timed) {
        argv[1] = argv[0];
        argc--;
        argv++;
    }
    if (timed) {
        /* One tenth of a second's worth passes at once on top of the rate. */
        int64_t iops = timed_run("x-iops-total=1000", 4096, 10);
        report_timed("iops-total 1000, 10 s (requests)", (double)iops, 10000 + 100);
        int64_t bps = timed_run("x-bps-total=104857600", 65536, 5);
        report_timed("bps-total 100 MiB/s, 64 KiB reads, 5 s (bytes)", (double)bps * 65536,
                     104857600.0 * 5.1);
    }

    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    struct Baseline {
        const char *anchor;
        const char *label;
        const char *note;
    } baselines[] = {
        {"BM_plain_filter_read_4k", "unreached throttle node / plain filter node",
         "aim >= 0.95x"},
        {"BM_null_co_read_4k", "unreached throttle node / null-co alone", "literal reading"},
        {"BM_throttle_no_limits_read_4k", "unreached throttle node / no limits set",
         "cost of checking limits"},
    };
    for (const Baseline &b : baselines) {
        double ratio = reporter.median_cpu_ratio("BM_throttle_unreached_read_4k", b.anchor);
        if (ratio > 0) {
            printf("ratio %-52s %.3fx the anchor's rate (%s)\n", b.label, ratio, b.note);
        }
    }
    double ratio = reporter.median_cpu_ratio("BM_plain_filter_read_4k", "BM_null_co_read_4k");
    if (ratio > 0) {
        printf("ratio %-52s %.3fx the anchor's rate (what any filter node costs)\n",
               "plain filter node / null-co alone", ratio);
    }
    benchmark::Shutdown();
    return 0;
}
