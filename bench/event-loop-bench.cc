/*
 * Bottom halves and cross-thread wake-ups, each against an anchor measured
 * in the same run:
 *
 *   - scheduling a bottom half and running it with a non-blocking aio_poll,
 *     against the bare lock-free steps any such hand-over needs (flag or,
 *     push, take-all exchange, flag and, indirect call);
 *   - a round trip between two threads blocked in aio_poll, each waking the
 *     other with a bottom half, against two threads ping-ponging over two
 *     eventfds with blocking reads.
 *
 * Both monitors are measured: io_uring (the default) and plain poll.
 */
#include <benchmark/benchmark.h>

#include "bench/ratio-reporter.h"
#include <errno.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "util/async/aio.h"
#include "util/host-os.h"
#include "util/thread.h"

namespace {

// Times a callback's trip through an AioContext, within one thread and then between two, beside
// bare versions of both. new_context chooses the monitor by putting a failing io_uring setup call
// into yova_host_os while the context is created. The benchmarks then make the context current for
// their thread, schedule bottom halves and poll until these have run. Teardown deletes the bottom
// halves and polls once more before the contexts are released.
int no_io_uring(unsigned, struct io_uring *, unsigned)
{
    return -ENOSYS;
}

AioContext *new_context(bool io_uring)
{
    // The table is global, so it is restored as soon as the context exists. The round-trip
    // benchmark creates both contexts before it starts its second thread, which therefore never
    // sees the replaced entry.
    YovaHostOs saved = yova_host_os;

    if (!io_uring) {
        yova_host_os.io_uring_queue_init = no_io_uring;
    }
    AioContext *ctx = aio_context_new(&error_abort);
    yova_host_os = saved;
    return ctx;
}

void count(void *opaque)
{
    ++*static_cast<uint64_t *>(opaque);
}

void BM_bh_schedule_and_aio_poll(benchmark::State &state)
{
    AioContext *ctx = new_context(state.range(0));
    uint64_t runs = 0;
    YOVABH *bh = aio_bh_new_full(ctx, count, &runs, "bench", nullptr);

    set_my_aiocontext(ctx);
    for (auto _ : state) {
        yova_bh_schedule(bh);
        aio_poll(ctx, false);
    }
    // Each iteration schedules once and polls once, so a lost or doubled callback shows up as a
    // differing count.
    if (runs != (uint64_t)state.iterations()) {
        state.SkipWithError("a bottom half did not run");
    }
    yova_bh_delete(bh);
    aio_bh_poll(ctx);
    set_my_aiocontext(nullptr);
    aio_context_unref(ctx);
}

/* The minimum a lock-free hand-over of a callback costs. */
struct BareNode {
    std::atomic<unsigned> flags;
    BareNode *next;
    void (*cb)(void *);
    void *opaque;
};

void BM_bare_lock_free_handover(benchmark::State &state)
{
    uint64_t runs = 0;
    BareNode node = {{0}, nullptr, count, &runs};
    std::atomic<BareNode *> head{nullptr};

    for (auto _ : state) {
        // Bit 1 means queued and bit 2 means due to run. From 0 the flags become 3 and the node is
        // pushed; had bit 1 been set, a second push would link the node to itself. The consumer
        // clears both bits, sees 2 in the old value and makes the call.
        if (!(node.flags.fetch_or(3) & 1)) {
            BareNode *first = head.load(std::memory_order_relaxed);
            do {
                // A failed exchange reloads first, so the link has to be set again on each try.
                node.next = first;
            } while (!head.compare_exchange_weak(first, &node, std::memory_order_release));
        }
        std::atomic_thread_fence(std::memory_order_seq_cst);
        for (BareNode *n = head.exchange(nullptr); n; n = n->next) {
            if (n->flags.fetch_and(~3u) & 2) {
                n->cb(n->opaque);
            }
        }
    }
    benchmark::DoNotOptimize(runs);
}

/* ---- Cross-thread round trips ---- */

struct PingPong {
    AioContext *home;
    AioContext *partner;
    YOVABH *to_partner;
    YOVABH *to_home;
    std::atomic<bool> stop{false};
    // Set and read on the home thread alone, since home_got_pong runs inside that thread's
    // aio_poll; relaxed order is enough.
    std::atomic<bool> pong{false};
};

void partner_got_ping(void *opaque)
{
    PingPong *pp = static_cast<PingPong *>(opaque);
    yova_bh_schedule(pp->to_home);
}

void home_got_pong(void *opaque)
{
    static_cast<PingPong *>(opaque)->pong.store(true, std::memory_order_relaxed);
}

void *partner_loop(void *opaque)
{
    PingPong *pp = static_cast<PingPong *>(opaque);

    yova_set_current_aio_context(pp->partner);
    // stop is looked at only between polls, so a thread blocked in aio_poll needs one more bottom
    // half to notice it.
    while (!pp->stop.load(std::memory_order_relaxed)) {
        aio_poll(pp->partner, true);
    }
    return nullptr;
}

void BM_aio_poll_wakeup_round_trip(benchmark::State &state)
{
    bool io_uring = state.range(0);
    PingPong pp;
    YovaThread partner;

    pp.home = new_context(io_uring);
    pp.partner = new_context(io_uring);
    pp.to_partner = aio_bh_new_full(pp.partner, partner_got_ping, &pp, "ping", nullptr);
    pp.to_home = aio_bh_new_full(pp.home, home_got_pong, &pp, "pong", nullptr);
    set_my_aiocontext(pp.home);
    yova_thread_create(&partner, "partner", partner_loop, &pp, YOVA_THREAD_JOINABLE);

    for (auto _ : state) {
        // Cleared before the ping goes out; clearing it afterwards could erase the answer and
        // leave the loop below blocked.
        pp.pong.store(false, std::memory_order_relaxed);
        yova_bh_schedule(pp.to_partner);
        while (!pp.pong.load(std::memory_order_relaxed)) {
            aio_poll(pp.home, true);
        }
    }

    // stop is set before the last ping, which wakes the partner if it is blocked. That ping may
    // schedule to_home once more, so the bottom halves are deleted only after the join.
    pp.stop.store(true);
    yova_bh_schedule(pp.to_partner);
    yova_thread_join(&partner);
    yova_bh_delete(pp.to_partner);
    yova_bh_delete(pp.to_home);
    aio_bh_poll(pp.home);
    // The partner thread has ended, so this thread takes over its context for the final pass.
    set_my_aiocontext(pp.partner);
    aio_bh_poll(pp.partner);
    set_my_aiocontext(nullptr);
    aio_context_unref(pp.partner);
    aio_context_unref(pp.home);
}

void BM_eventfd_round_trip(benchmark::State &state)
{
    int to_partner = eventfd(0, EFD_CLOEXEC);
    int to_home = eventfd(0, EFD_CLOEXEC);
    std::atomic<bool> stop{false};
    uint64_t one = 1, value;

    std::thread partner([&] {
        uint64_t v, o = 1;
        // The read comes first, so the write made after stop is set releases the thread, which
        // then leaves without replying.
        while (read(to_partner, &v, sizeof(v)) == sizeof(v) && !stop.load()) {
            if (write(to_home, &o, sizeof(o)) != sizeof(o)) {
                break;
            }
        }
    });
    for (auto _ : state) {
        if (write(to_partner, &one, sizeof(one)) != sizeof(one) ||
            read(to_home, &value, sizeof(value)) != sizeof(value)) {
            state.SkipWithError("eventfd failed");
            break;
        }
    }
    stop.store(true);
    // Without this wake-up the partner would stay in read and the join would never return.
    if (write(to_partner, &one, sizeof(one)) != sizeof(one)) {
        abort();
    }
    partner.join();
    close(to_partner);
    close(to_home);
}

BENCHMARK(BM_bh_schedule_and_aio_poll)->ArgName("io_uring")->Arg(1)->Arg(0);
BENCHMARK(BM_bare_lock_free_handover);
// Wall-clock time counts here because this thread sleeps while the partner works, which its CPU
// time would miss.
BENCHMARK(BM_aio_poll_wakeup_round_trip)->ArgName("io_uring")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_eventfd_round_trip)->UseRealTime();

/* Keeps each run's time per iteration so the ratios can be printed after. */

} // namespace

int main(int argc, char **argv)
{
    RatioReporter reporter;
    ratio_run_benchmarks(argc, argv, &reporter);
    // The names must match the registered ones, including the io_uring argument and the /real_time
    // suffix that UseRealTime adds.
    ratio_print_times(
        reporter, {
                      {"BM_bh_schedule_and_aio_poll/io_uring:1", "BM_bare_lock_free_handover",
                       "bottom half + aio_poll (io_uring) vs bare hand-over"},
                      {"BM_bh_schedule_and_aio_poll/io_uring:0", "BM_bare_lock_free_handover",
                       "bottom half + aio_poll (poll) vs bare hand-over"},
                      {"BM_aio_poll_wakeup_round_trip/io_uring:1/real_time",
                       "BM_eventfd_round_trip/real_time",
                       "aio_poll wake-up round trip (io_uring) vs eventfd"},
                      {"BM_aio_poll_wakeup_round_trip/io_uring:0/real_time",
                       "BM_eventfd_round_trip/real_time",
                       "aio_poll wake-up round trip (poll) vs eventfd"},
                  });
    benchmark::Shutdown();
    return 0;
}
