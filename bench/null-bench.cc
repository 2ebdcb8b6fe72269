/*
 * The block layer's floor per request, which later benchmarks subtract:
 * 4 KiB reads of a "null-co" node through a block backend at queue depth
 * 1, issued from inside one coroutine, against a bare coroutine create,
 * enter and yield loop measured in the same run (the least a request that
 * may wait can cost). Also shown, without an aim: the same reads through
 * the synchronous wrapper from the main thread (a coroutine per request and
 * a loop poll), and a coroutine calling the driver's read slot directly
 * (what the backend and the request path add on top of the driver).
 */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <vector>

#include "bench/bench-start.h"
#include "bench/ratio-reporter.h"
#include "block/graph/block.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "util/async/coroutine.h"
#include "util/iov.h"
#include "yobject/ydict.h"

namespace {

constexpr int64_t REQUEST = 4096;
constexpr int64_t OFFSET = 65536;

std::vector<uint8_t> buf(REQUEST, 0x5a);

/* The backend over one "null-co" node, opened once for the whole run. */
BlockBackend *null_backend(void)
{
    static BlockBackend *blk;
    if (!blk) {
        YDict *options = ydict_new();
        ydict_put_str(options, "driver", "null-co");
        blk = blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    }
    return blk;
}

/* Runs body in one coroutine of the main context until it returns. */
template <typename Body>
void in_coroutine(Body body)
{
    yova_coroutine_enter(
        yova_coroutine_create([](void *opaque) { (*static_cast<Body *>(opaque))(); }, &body));
}

void yield_once(void *)
{
    yova_coroutine_yield();
}

/* The anchor: a coroutine from the pool, entered, yielding, entered again to end. */
void BM_coroutine_create_enter_yield(benchmark::State &state)
{
    for (auto _ : state) {
        Coroutine *co = yova_coroutine_create(yield_once, nullptr);
        yova_coroutine_enter(co);
        yova_coroutine_enter(co);
    }
}

void BM_null_co_backend_read_4k(benchmark::State &state)
{
    BlockBackend *blk = null_backend();
    struct iovec iov = {buf.data(), REQUEST};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    in_coroutine([&] {
        for (auto _ : state) {
            if (blk_co_preadv(blk, OFFSET, REQUEST, &yiov, BdrvRequestFlags(0)) < 0) {
                state.SkipWithError("the read failed");
                break;
            }
        }
    });
}

void BM_null_co_sync_wrapper_read_4k(benchmark::State &state)
{
    BlockBackend *blk = null_backend();
    for (auto _ : state) {
        if (blk_pread(blk, OFFSET, REQUEST, buf.data(), BdrvRequestFlags(0)) < 0) {
            state.SkipWithError("the read failed");
            break;
        }
    }
}

void BM_null_co_slot_read_4k(benchmark::State &state)
{
    BlockDriverState *bs = blk_bs(null_backend());
    struct iovec iov = {buf.data(), REQUEST};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    in_coroutine([&] {
        for (auto _ : state) {
            benchmark::DoNotOptimize(
                bs->drv->bdrv_co_preadv(bs, OFFSET, REQUEST, &yiov, BdrvRequestFlags(0)));
        }
    });
}

BENCHMARK(BM_coroutine_create_enter_yield);
BENCHMARK(BM_null_co_backend_read_4k);
BENCHMARK(BM_null_co_sync_wrapper_read_4k);
BENCHMARK(BM_null_co_slot_read_4k);

} // namespace

int main(int argc, char **argv)
{
    if (!bench_init_main_loop()) {
        return 1;
    }
    bdrv_init();
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);

    static const RatioPair pairs[] = {
        {"BM_null_co_backend_read_4k", "BM_coroutine_create_enter_yield",
         "4 KiB null-co read through a backend (aim >= 0.5x)"},
        {"BM_null_co_sync_wrapper_read_4k", "BM_coroutine_create_enter_yield",
         "the same through the synchronous wrapper"},
        {"BM_null_co_slot_read_4k", "BM_coroutine_create_enter_yield",
         "the driver's read slot called directly"},
    };
    for (const RatioPair &p : pairs) {
        double rate_ratio = reporter.ratio(p.ours, p.anchor);
        if (rate_ratio > 0) {
            printf("ratio %-52s %.2fx the anchor's rate (%.0f ns per request)\n", p.label,
                   rate_ratio, reporter.best_time(p.ours));
        }
    }
    blk_unref(null_backend());
    benchmark::Shutdown();
    return 0;
}
