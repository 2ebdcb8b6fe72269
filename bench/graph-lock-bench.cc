/*
 * The block graph lock's read side with no writer around, against its
 * anchor: a coroutine's read lock and unlock compared with two
 * sequentially consistent fetch_add on a thread-local counter, which is
 * about what a per-context counter with a full barrier on each side costs
 * at least. Prints the ratio at the end.
 */
#include <benchmark/benchmark.h>

#include "bench/ratio-reporter.h"

#include <atomic>

#include "block/graph/graph-lock.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/error.h"

namespace {

struct Run {
    benchmark::State *state;
};

void read_sections(void *opaque)
{
    benchmark::State &state = *static_cast<Run *>(opaque)->state;
    for (auto _ : state) {
        bdrv_graph_co_rdlock();
        bdrv_graph_co_rdunlock();
    }
}

void BM_graph_co_rdlock_unlock(benchmark::State &state)
{
    /* A context of this thread's own, registered with the lock like every context. */
    AioContext *ctx = aio_context_new(&error_abort);
    Run run = {&state};

    set_my_aiocontext(ctx);
    yova_coroutine_enter(yova_coroutine_create(read_sections, &run));
    set_my_aiocontext(nullptr);
    aio_context_unref(ctx);
}

void BM_two_seq_cst_fetch_add(benchmark::State &state)
{
    static thread_local unsigned counter;
    for (auto _ : state) {
        std::atomic_ref<unsigned>(counter).fetch_add(1, std::memory_order_seq_cst);
        std::atomic_ref<unsigned>(counter).fetch_add(-1u, std::memory_order_seq_cst);
    }
    benchmark::DoNotOptimize(counter);
}

BENCHMARK(BM_graph_co_rdlock_unlock);
BENCHMARK(BM_two_seq_cst_fetch_add);

} // namespace

int main(int argc, char **argv)
{
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    ratio_print_times(reporter, {
                                    {"BM_graph_co_rdlock_unlock", "BM_two_seq_cst_fetch_add",
                                     "graph read lock+unlock vs two seq_cst fetch_add"},
                                });
    benchmark::Shutdown();
    return 0;
}
