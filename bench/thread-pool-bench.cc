/*
 * Round trips through the context's worker pool against GLib's thread pool
 * doing the same hand-over by hand: a batch of trivial requests goes to the
 * workers and the submitter waits until every completion is back in its
 * own thread. The pool's extra work is the request record, the completion
 * bottom half and the wake-up of the context; the anchor's is one mutex and
 * condition per batch.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "bench/ratio-reporter.h"
#include "util/async/aio.h"
#include "util/async/thread-pool.h"
#include "util/thread.h"

namespace {

constexpr int BATCH = 64;

int trivial(void *opaque)
{
    benchmark::DoNotOptimize(opaque);
    return 0;
}

void count_done(void *opaque, int)
{
    (*static_cast<int *>(opaque))++;
}

void BM_thread_pool_aio_batch(benchmark::State &state)
{
    AioContext *ctx = aio_context_new(&error_abort);
    AioContext *saved = get_my_aiocontext();

    set_my_aiocontext(ctx);
    for (auto _ : state) {
        int done = 0;

        for (int i = 0; i < BATCH; i++) {
            thread_pool_submit_aio(trivial, nullptr, count_done, &done);
        }
        while (done < BATCH) {
            aio_poll(ctx, true);
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    set_my_aiocontext(saved);
    aio_context_unref(ctx);
}

/* GLib's pool with eight threads; completions counted under one mutex. */
struct Anchor {
    YovaMutex lock;
    YovaCond cond;
    int done;
};

void anchor_job(gpointer data, gpointer user_data)
{
    Anchor *a = static_cast<Anchor *>(user_data);

    trivial(data);
    YovaMutexGuard guard(&a->lock);
    if (++a->done == BATCH) {
        yova_cond_signal(&a->cond);
    }
}

void BM_glib_thread_pool_batch(benchmark::State &state)
{
    Anchor a = {};
    GThreadPool *pool;

    yova_mutex_init(&a.lock);
    yova_cond_init(&a.cond);
    pool = g_thread_pool_new(anchor_job, &a, 8, FALSE, NULL);
    for (auto _ : state) {
        a.done = 0;
        for (int i = 0; i < BATCH; i++) {
            g_thread_pool_push(pool, GINT_TO_POINTER(i + 1), NULL);
        }
        YovaMutexGuard guard(&a.lock);
        while (a.done < BATCH) {
            yova_cond_wait(&a.cond, &a.lock);
        }
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    g_thread_pool_free(pool, FALSE, TRUE);
    yova_cond_destroy(&a.cond);
    yova_mutex_destroy(&a.lock);
}

BENCHMARK(BM_thread_pool_aio_batch)->UseRealTime();
BENCHMARK(BM_glib_thread_pool_batch)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    printf("ratio %d-request round trip: GLib pool time / context pool time = %.2f\n", BATCH,
           reporter.ratio("BM_thread_pool_aio_batch/real_time",
                          "BM_glib_thread_pool_batch/real_time"));
    benchmark::Shutdown();
    return 0;
}
