/*
 * Coroutine costs against a bare anchor measured in the same run: a round
 * trip of two sigsetjmp/siglongjmp pairs between the thread's stack and a
 * second stack, which is all a switch needs; and the same round trip made
 * through one function call on each side, the least a switch that is a
 * function call can cost.
 *
 *   switch round trip        enter a suspended coroutine, which yields back
 *   create, run, terminate   a coroutine from the pool that returns at once
 */
#undef _FORTIFY_SOURCE

#include <benchmark/benchmark.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <ucontext.h>

#include "bench/ratio-reporter.h"
#include "util/async/coroutine.h"
#include "util/oslib-posix.h"

namespace {

/* ---- Anchors: two stacks jumping to each other ---- */

sigjmp_buf main_env, other_env;
/* Whether the second stack jumps back from within a function call. */
bool other_via_call;

/*
 * A jump within one function needs no return afterwards; a switch that is
 * a function call returns once on each side after landing, which the
 * processor mispredicts since the jump left its return stack behind.
 */
__attribute__((noinline)) void jump_via_call(sigjmp_buf from, sigjmp_buf to)
{
    if (!sigsetjmp(from, 0)) {
        siglongjmp(to, 1);
    }
    benchmark::ClobberMemory();
}

void other_stack_loop()
{
    for (;;) {
        if (other_via_call) {
            jump_via_call(other_env, main_env);
        } else if (!sigsetjmp(other_env, 0)) {
            siglongjmp(main_env, 1);
        }
    }
}

void start_other_stack()
{
    static size_t stack_size = 1 << 20;
    static void *stack;
    static ucontext_t main_uc, other_uc;

    if (!stack) {
        stack = yova_alloc_stack(&stack_size);
        getcontext(&other_uc);
        other_uc.uc_stack.ss_sp = stack;
        other_uc.uc_stack.ss_size = stack_size;
        other_uc.uc_link = &main_uc;
        makecontext(&other_uc, other_stack_loop, 0);
        if (!sigsetjmp(main_env, 0)) {
            swapcontext(&main_uc, &other_uc);
        }
    }
}

void BM_bare_sigsetjmp_round_trip(benchmark::State &state)
{
    start_other_stack();
    other_via_call = false;
    for (auto _ : state) {
        if (!sigsetjmp(main_env, 0)) {
            siglongjmp(other_env, 1);
        }
    }
}

void BM_bare_sigsetjmp_round_trip_via_calls(benchmark::State &state)
{
    start_other_stack();
    other_via_call = true;
    for (auto _ : state) {
        jump_via_call(main_env, other_env);
    }
}

/* ---- Coroutines ---- */

void yield_forever(void *opaque)
{
    for (;;) {
        (*static_cast<long *>(opaque))++;
        yova_coroutine_yield();
    }
}

void BM_coroutine_switch_round_trip(benchmark::State &state)
{
    static long rounds;
    static Coroutine *co;

    if (!co) {
        co = yova_coroutine_create(yield_forever, &rounds);
    }
    for (auto _ : state) {
        yova_coroutine_enter(co);
    }
    benchmark::DoNotOptimize(rounds);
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

BENCHMARK(BM_bare_sigsetjmp_round_trip);
BENCHMARK(BM_bare_sigsetjmp_round_trip_via_calls);
BENCHMARK(BM_coroutine_switch_round_trip);
BENCHMARK(BM_coroutine_create_run_terminate);

} // namespace

int main(int argc, char **argv)
{
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);

    const char *pairs[][3] = {
        {"BM_coroutine_switch_round_trip", "BM_bare_sigsetjmp_round_trip",
         "switch round trip (enter + yield) vs bare sigsetjmp/siglongjmp pair"},
        {"BM_coroutine_switch_round_trip", "BM_bare_sigsetjmp_round_trip_via_calls",
         "switch round trip (enter + yield) vs the same pair in a function call per side"},
        {"BM_coroutine_create_run_terminate", "BM_bare_sigsetjmp_round_trip",
         "create from pool + run + terminate vs bare sigsetjmp/siglongjmp pair"},
    };
    for (const auto &p : pairs) {
        double r = reporter.ratio(p[0], p[1]);
        if (r > 0) {
            printf("ratio %s: %.2fx the anchor's time\n", p[2], 1 / r);
        }
    }
    benchmark::Shutdown();
    return 0;
}
