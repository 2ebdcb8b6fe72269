/*
 * An "nbd" node in an I/O thread against nbdkit: after the node (with its
 * backend) moves, drained, into the thread's context, its reads and writes
 * complete there; and a stress run in which 64 coroutines of that thread
 * issue random reads and writes over four connections while nbdkit is
 * killed and started again within "reconnect-delay". Every request must
 * complete exactly once and in the thread, the data read must match a
 * model of the writes that succeeded, and the export's file must hold
 * exactly that model at the end.
 *
 * The stress run serves nbdkit's file plugin rather than its memory
 * plugin: a restarted memory plugin starts empty, which no model of the
 * writes could predict. Each coroutine owns one region of the export, so
 * its model is its own and needs no lock; the main thread reads the models
 * only once every coroutine has finished.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "block/graph/block.h"
#include "block/io/block-backend-aio.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/protocols/nbd-internal.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/main-loop.h"
#include "tests/support/nbdkit.h"
#include "tests/support/stepped-coroutine.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio-wait.h"
#include "util/async/aio.h"
#include "util/host-os.h"

namespace client_node_mt_test {

namespace {

constexpr int64_t MIB = 1 << 20;

std::string pattern(int64_t offset, size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++) {
        out[i] = static_cast<char>((offset + i) * 17 + seed * 29 + (offset + i) / 509);
    }
    return out;
}

class NbdNodeThreads : public testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PEER("nbdkit");
        test_main_loop_init();
        bdrv_init();
    }

    void TearDown() override { detach(); }

    /* The node and its backend, moved (drained) into ctx. */
    void attach(const Nbdkit &kit, AioContext *ctx, const TestOpts &extra = {})
    {
        std::string sock = kit.socket();
        TestOpts opts = {{"driver", "nbd"},
                         {"node-name", "nbd0"},
                         {"server.type", "unix"},
                         {"server.path", sock.c_str()}};
        opts.insert(opts.end(), extra.begin(), extra.end());
        bs_ = bdrv_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, &error_abort);
        blk_ = blk_new_with_bs(bs_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                               BLK_PERM_MASK_ALL, &error_abort);
        ASSERT_EQ(blk_set_aio_context(blk_, ctx, &error_abort), 0);
        ASSERT_EQ(bdrv_get_aio_context(bs_), ctx);
    }

    /* Back to the main context and gone; before the I/O thread stops. */
    void detach()
    {
        if (blk_) {
            EXPECT_EQ(blk_set_aio_context(blk_, yova_get_aio_context(), &error_abort), 0);
            blk_unref(blk_);
            bdrv_unref(bs_);
            blk_ = nullptr;
            bs_ = nullptr;
        }
    }

    TempDir dir_;
    BlockDriverState *bs_ = nullptr;
    BlockBackend *blk_ = nullptr;
};

TEST_F(NbdNodeThreads, reads_and_writes_complete_in_the_io_thread_after_a_move)
{
    Nbdkit kit({"memory", "4M"});
    ASSERT_TRUE(kit.ready()) << kit.output();
    EventLoopThread io("nbd-io");
    attach(kit, io);

    std::string data = pattern(1000, 70000, 1), got(data.size(), '\x55');
    int wret = -1, rret = -1;
    bool write_there = false, read_there = false;
    SteppedCoroutine co(io, [&](SteppedCoroutine &) {
        wret = blk_co_pwrite(blk_, 1000, data.size(), data.data(), {});
        write_there = SteppedCoroutine::runs_in(io);
        rret = blk_co_pread(blk_, 1000, got.size(), got.data(), {});
        read_there = SteppedCoroutine::runs_in(io);
    });
    co.start();
    co.wait_done();
    EXPECT_EQ(wret, 0);
    EXPECT_EQ(rret, 0);
    EXPECT_TRUE(write_there);
    EXPECT_TRUE(read_there);
    EXPECT_TRUE(got == data);
    detach();
}

/* ---- The stress run ---- */

constexpr int WORKERS = 64;
constexpr int64_t REGION = 256 * 1024;
constexpr int64_t RUN_NS = 5 * 1000 * 1000 * 1000ll;
constexpr int RESTART_AFTER = 4 * WORKERS;

/* What the workers and the main thread share; the models are each worker's own. */
struct StressRun {
    BlockBackend *blk;
    AioContext *ctx;
    int64_t deadline_ns;
    std::atomic<bool> restarted{false};
    std::atomic<int> completed{0};
    std::atomic<int> completed_after_restart{0};
    std::atomic<int> failed{0};
    std::atomic<int> elsewhere{0};  /* completions outside the I/O thread */
    std::atomic<int> read_wrong{0}; /* reads that did not match the model */
    std::atomic<int> twice{0};      /* completions of a request that had completed */
    std::atomic<int> workers_done{0};
};

struct StressWorker {
    StressRun *run;
    int index;
    std::string model;       /* the region as the successful writes left it */
    std::vector<bool> known; /* false where a failed write may or may not have landed */
};

/* One request through the backend's asynchronous calls, as a device issues it. */
struct StressRequest {
    StressRun *run;
    Coroutine *co;
    int completions;
    int ret;
};

void stress_request_done(void *opaque, int ret)
{
    StressRequest *r = static_cast<StressRequest *>(opaque);
    if (yova_get_current_aio_context() != r->run->ctx) {
        r->run->elsewhere++;
    }
    if (++r->completions > 1) {
        r->run->twice++;
        return;
    }
    r->ret = ret;
    aio_co_wake(r->co);
}

bool keep_going(const StressRun *run)
{
    /* Past the deadline, run on until requests went over the new server's connections. */
    return yova_host_monotonic_ns() < run->deadline_ns || !run->restarted.load() ||
           run->completed_after_restart.load() < WORKERS;
}

/* The completion of a write changes the model; that of a read is checked against it. */
void stress_account(StressWorker *w, bool write, int64_t offset, const std::string &buf,
                    int ret)
{
    auto from = w->known.begin() + offset, to = from + buf.size();
    if (ret < 0) {
        w->run->failed++;
        if (write) {
            std::fill(from, to, false);
        }
    } else if (write) {
        w->model.replace(offset, buf.size(), buf);
        std::fill(from, to, true);
    } else {
        for (size_t i = 0; i < buf.size(); i++) {
            if (w->known[offset + i] && buf[i] != w->model[offset + i]) {
                w->run->read_wrong++;
                return;
            }
        }
    }
}

void stress_one(StressWorker *w, std::mt19937 &rng, uint32_t seed)
{
    StressRun *run = w->run;
    int64_t base = w->index * REGION;
    int64_t offset = rng() % REGION;
    int64_t bytes = 1 + rng() % MIN(REGION - offset, (int64_t)32768);
    bool write = rng() % 2;
    bool restarted = run->restarted.load();
    std::string buf = write ? pattern(base + offset, bytes, seed) : std::string(bytes, '\x55');
    struct iovec iov = {buf.data(), buf.size()};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    StressRequest r = {run, yova_coroutine_self(), 0, -EINPROGRESS};

    if (write) {
        blk_aio_pwritev(run->blk, base + offset, &yiov, {}, stress_request_done, &r);
    } else {
        blk_aio_preadv(run->blk, base + offset, &yiov, {}, stress_request_done, &r);
    }
    /* The callback never runs inside the submitting call. */
    yova_coroutine_yield();
    /* The main thread waits for some traffic before it restarts the server. */
    if (++run->completed == RESTART_AFTER) {
        aio_wait_kick();
    }
    if (restarted) {
        run->completed_after_restart++;
    }
    stress_account(w, write, offset, buf, r.ret);
}

void stress_entry(void *opaque)
{
    StressWorker *w = static_cast<StressWorker *>(opaque);
    std::mt19937 rng(w->index + 1);
    for (uint32_t seed = 1; keep_going(w->run); seed++) {
        stress_one(w, rng, seed);
    }
    w->run->workers_done++;
    aio_wait_kick();
}

TEST_F(NbdNodeThreads, stress_across_a_server_restart)
{
    const int64_t size = WORKERS * REGION;
    std::string image = dir_.path("image");
    ASSERT_TRUE(g_file_set_contents(image.c_str(), "", 0, nullptr));
    ASSERT_EQ(truncate(image.c_str(), size), 0);
    Nbdkit kit({"file", "file=" + image});
    ASSERT_TRUE(kit.ready()) << kit.output();
    EventLoopThread io("nbd-stress");
    attach(kit, io, {{"multi-conn", "4"}, {"reconnect-delay", "5"}});
    ASSERT_EQ(static_cast<BDRVNBDState *>(bs_->opaque)->conn_count, 4u);

    StressRun run;
    run.blk = blk_;
    run.ctx = io;
    run.deadline_ns = yova_host_monotonic_ns() + RUN_NS;
    std::vector<StressWorker> workers(WORKERS);
    for (int i = 0; i < WORKERS; i++) {
        workers[i] = {&run, i, std::string(REGION, '\0'), std::vector<bool>(REGION, true)};
        aio_co_schedule(io, yova_coroutine_create(stress_entry, &workers[i]));
    }
    {
        Watchdog dog("the stress run", 4 * BOUNDED_WAIT_MS);
        /* Some traffic first, then the server goes and comes back on the same socket. */
        AIO_WAIT_WHILE(nullptr, run.completed.load() < RESTART_AFTER);
        kit.kill_now();
        ASSERT_TRUE(kit.start()) << kit.output();
        run.restarted = true;
        AIO_WAIT_WHILE(nullptr, run.workers_done.load() < WORKERS);
    }
    EXPECT_GT(run.completed_after_restart.load(), 0);
    EXPECT_EQ(run.failed.load(), 0);
    EXPECT_EQ(run.elsewhere.load(), 0);
    EXPECT_EQ(run.read_wrong.load(), 0);
    EXPECT_EQ(run.twice.load(), 0);
    detach();

    g_autofree char *file = nullptr;
    gsize len = 0;
    ASSERT_TRUE(g_file_get_contents(image.c_str(), &file, &len, nullptr));
    ASSERT_EQ((int64_t)len, size);
    int64_t wrong = 0;
    for (const StressWorker &w : workers) {
        for (int64_t i = 0; i < REGION; i++) {
            wrong += w.known[i] && file[w.index * REGION + i] != w.model[i];
        }
    }
    EXPECT_EQ(wrong, 0);
    printf("stress: %d requests, %d after the restart\n", run.completed.load(),
           run.completed_after_restart.load());
}

} // namespace

} // namespace client_node_mt_test
