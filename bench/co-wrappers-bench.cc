/*
 * The synchronous wrappers' cost: a mixed wrapper (bdrv_getlength on a
 * node whose driver answers at once) called from the main thread, which
 * runs the coroutine function in a pooled coroutine under the graph read
 * lock, against two anchors measured in the same run:
 *
 *   in a coroutine   the same coroutine function called directly inside a
 *                    running coroutine (what the wrapper is there)
 *   bare cycle       a pooled coroutine created, entered and terminated
 *                    (the least a wrapper that needs a coroutine can cost)
 */
#include <benchmark/benchmark.h>

#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/io/co-wrappers.h"
#include "util/async/main-loop.h"
#include "util/module.h"

namespace {

int64_t constant_getlength(BlockDriverState *bs)
{
    (void)bs;
    return 1 << 20;
}

BlockDriver bench_driver = {
    .format_name = "bench-proto",
    .bdrv_co_getlength = constant_getlength,
};

/* A node whose size is asked of its driver on every call. */
BlockDriverState *bench_node(void)
{
    static BlockDriverState *bs;

    if (!bs) {
        bs = bdrv_new();
        bs->drv = &bench_driver;
        bs->bl.variable_length = true;
    }
    return bs;
}

void BM_bdrv_getlength_from_main_thread(benchmark::State &state)
{
    BlockDriverState *bs = bench_node();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bdrv_getlength(bs));
    }
}

struct Run {
    benchmark::State *state;
    BlockDriverState *bs;
};

void call_inside(void *opaque)
{
    Run *run = static_cast<Run *>(opaque);
    GRAPH_RDLOCK_GUARD();
    for (auto _ : *run->state) {
        benchmark::DoNotOptimize(bdrv_co_getlength(run->bs));
    }
}

void BM_bdrv_co_getlength_in_a_coroutine(benchmark::State &state)
{
    Run run = {&state, bench_node()};
    yova_coroutine_enter(yova_coroutine_create(call_inside, &run));
}

void return_at_once(void *opaque)
{
    (*static_cast<long *>(opaque))++;
}

void BM_coroutine_create_run_terminate(benchmark::State &state)
{
    long runs = 0;

    /* Warm the pool so that every iteration reuses a coroutine. */
    yova_coroutine_enter(yova_coroutine_create(return_at_once, &runs));
    for (auto _ : state) {
        yova_coroutine_enter(yova_coroutine_create(return_at_once, &runs));
    }
    if (runs != (long)state.iterations() + 1) {
        state.SkipWithError("a coroutine did not run");
    }
}

BENCHMARK(BM_bdrv_getlength_from_main_thread);
BENCHMARK(BM_bdrv_co_getlength_in_a_coroutine);
BENCHMARK(BM_coroutine_create_run_terminate);

} // namespace

int main(int argc, char **argv)
{
    module_call_init(MODULE_INIT_OBJECT_TYPE);
    if (yova_init_main_loop(&error_abort) < 0) {
        return 1;
    }
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(
        reporter,
        {
            {"BM_bdrv_getlength_from_main_thread", "BM_coroutine_create_run_terminate",
             "bdrv_getlength wrapper vs bare coroutine create+run+end"},
            {"BM_bdrv_getlength_from_main_thread", "BM_bdrv_co_getlength_in_a_coroutine",
             "bdrv_getlength wrapper vs bdrv_co_getlength in a coroutine"},
        });
    benchmark::Shutdown();
    return 0;
}
