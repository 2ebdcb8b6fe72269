/*
 * What the asynchronous form of a backend request costs over the
 * coroutine form, three ways of making the same 4 KiB read in a loop from
 * the main thread, all to a node whose read slot answers at once:
 *
 *   blk_aio_preadv         submitted and completed: a coroutine, the
 *                          control block and the completion bottom half
 *   in its own coroutine   blk_co_preadv in a new (pooled) coroutine per
 *                          request, entered at once
 *   in a coroutine         blk_co_preadv called in a loop inside one running
 *                          coroutine (the anchor)
 *
 * The program prints the ratios and, per request, what the control block
 * and bottom half add (first minus second) and what the coroutine adds
 * (second minus third).
 */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block/io/block-backend-aio.h"
#include "block/io/block-backend.h"
#include "tests/support/test-block-driver.h"
#include "util/async/aio.h"
#include "util/iov.h"

namespace {

constexpr int64_t REQUEST = 4096;

BlockBackend *blk;
uint8_t buffer[REQUEST];

int answer_at_once(BlockDriverState *, int64_t, int64_t, YOVAIOVector *, size_t,
                   BdrvRequestFlags)
{
    return 0;
}

/* A backend over a 1 MiB node of the test protocol whose read slot returns at once. */
BlockBackend *bench_backend(void)
{
    TestBlockDriver *t = test_block_driver_new(TEST_DRIVER_PROTOCOL, "aio-bench");
    t->drv.bdrv_co_preadv_part = answer_at_once;
    BlockDriverState *bs = test_node_new_sized(t, "n", 1 << 20);
    BlockBackend *b =
        blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    bdrv_unref(bs);
    return b;
}

void count_completion(void *opaque, int ret)
{
    if (ret == 0) {
        (*static_cast<int64_t *>(opaque))++;
    }
}

void BM_blk_aio_preadv_4k(benchmark::State &state)
{
    struct iovec iov = {buffer, REQUEST};
    YOVAIOVector yiov;
    int64_t completed = 0;
    AioContext *ctx = yova_get_aio_context();

    yova_iovec_init_external(&yiov, &iov, 1);
    for (auto _ : state) {
        int64_t before = completed;
        blk_aio_preadv(blk, 0, &yiov, (BdrvRequestFlags)0, count_completion, &completed);
        while (completed == before) {
            aio_poll(ctx, false);
        }
    }
    if (completed != (int64_t)state.iterations()) {
        state.SkipWithError("a read failed");
    }
}

struct InCoroutine {
    benchmark::State *state;
    bool failed;
    bool done;
};

void read_in_a_loop(void *opaque)
{
    InCoroutine *run = static_cast<InCoroutine *>(opaque);
    struct iovec iov = {buffer, REQUEST};
    YOVAIOVector yiov;

    yova_iovec_init_external(&yiov, &iov, 1);
    for (auto _ : *run->state) {
        if (blk_co_preadv(blk, 0, REQUEST, &yiov, (BdrvRequestFlags)0) < 0) {
            run->failed = true;
        }
    }
    run->done = true;
}

void BM_blk_co_preadv_4k_in_a_coroutine(benchmark::State &state)
{
    InCoroutine run = {&state, false, false};

    yova_aio_coroutine_enter(yova_get_aio_context(),
                             yova_coroutine_create(read_in_a_loop, &run));
    while (!run.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    if (run.failed) {
        state.SkipWithError("a read failed");
    }
}

void read_once(void *opaque)
{
    struct iovec iov = {buffer, REQUEST};
    YOVAIOVector yiov;

    yova_iovec_init_external(&yiov, &iov, 1);
    if (blk_co_preadv(blk, 0, REQUEST, &yiov, (BdrvRequestFlags)0) == 0) {
        (*static_cast<int64_t *>(opaque))++;
    }
}

/* What a request costs with a coroutine of its own but no control block or bottom half. */
void BM_blk_co_preadv_4k_in_its_own_coroutine(benchmark::State &state)
{
    int64_t completed = 0;
    AioContext *ctx = yova_get_aio_context();

    for (auto _ : state) {
        int64_t before = completed;
        yova_aio_coroutine_enter(ctx, yova_coroutine_create(read_once, &completed));
        while (completed == before) {
            aio_poll(ctx, true);
        }
    }
}

BENCHMARK(BM_blk_aio_preadv_4k);
BENCHMARK(BM_blk_co_preadv_4k_in_a_coroutine);
BENCHMARK(BM_blk_co_preadv_4k_in_its_own_coroutine);

} // namespace

int main(int argc, char **argv)
{
    if (!bench_init_main_loop()) {
        return 1;
    }
    blk = bench_backend();
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(reporter,
                      {{"BM_blk_aio_preadv_4k", "BM_blk_co_preadv_4k_in_a_coroutine",
                        "blk_aio_preadv vs blk_co_preadv in a coroutine"},
                       {"BM_blk_aio_preadv_4k", "BM_blk_co_preadv_4k_in_its_own_coroutine",
                        "blk_aio_preadv vs blk_co_preadv in its own coroutine"}});
    double aio = reporter.best_time("BM_blk_aio_preadv_4k");
    double own = reporter.best_time("BM_blk_co_preadv_4k_in_its_own_coroutine");
    double inside = reporter.best_time("BM_blk_co_preadv_4k_in_a_coroutine");
    if (aio > 0 && own > 0 && inside > 0) {
        printf("per request: control block and bottom half %.0f ns, coroutine %.0f ns\n",
               aio - own, own - inside);
    }
    benchmark::Shutdown();
    return 0;
}
