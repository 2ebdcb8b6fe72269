/*
 * The "nvme" driver with its controller model on another thread, under
 * load and across threads: a node that moves to an I/O thread's context
 * and back with requests completing in each (issued in the node's thread
 * and, through the synchronous wrappers, from the main thread), and ten thousand random reads
 * and writes with up to 64 in flight, random completion delays at the
 * model, and both the interrupt and event-loop polling active, checked
 * against a shadow copy of the namespace. Single-thread behaviour:
 * nvme-test.cc.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "block/io/block-backend-aio.h"
#include "block/io/co-wrappers.h"
#include "block/protocols/nvme-internal.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/nvme-node.h"
#include "util/async/aio-wait.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/async/main-loop.h"
#include "util/iov.h"
#include "util/memalign.h"

namespace nvme_mt_test {

namespace {

constexpr size_t PAGE = 4096;

struct Vfree {
    void operator()(void *p) const { yova_vfree(p); }
};

class NvmeThreadsTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
    }
};

void write_read_check(BlockBackend *blk, int64_t offset, uint8_t fill)
{
    std::unique_ptr<uint8_t, Vfree> buf(static_cast<uint8_t *>(yova_memalign(PAGE, 2 * PAGE)));
    memset(buf.get(), fill, 2 * PAGE);
    ASSERT_EQ(blk_pwrite(blk, offset, 2 * PAGE, buf.get(), BdrvRequestFlags(0)), 0);
    memset(buf.get(), 0, 2 * PAGE);
    ASSERT_EQ(blk_pread(blk, offset, 2 * PAGE, buf.get(), BdrvRequestFlags(0)), 0);
    for (size_t i = 0; i < 2 * PAGE; i++) {
        ASSERT_EQ(buf.get()[i], fill) << i;
    }
}

/* Runs fn in a coroutine of ctx's thread; the main thread polls until it returned. */
void in_context(AioContext *ctx, const std::function<void()> &fn)
{
    struct Run {
        const std::function<void()> *fn;
        bool done;
    } run = {&fn, false};
    Coroutine *co = yova_coroutine_create(
        [](void *opaque) {
            Run *r = static_cast<Run *>(opaque);
            (*r->fn)();
            std::atomic_ref<bool>(r->done).store(true, std::memory_order_release);
            aio_wait_kick();
        },
        &run);
    aio_co_schedule(ctx, co);
    AIO_WAIT_WHILE(nullptr, !std::atomic_ref<bool>(run.done).load(std::memory_order_acquire));
}

TEST_F(NvmeThreadsTest, node_moves_to_an_io_thread_and_back)
{
    NvmeRig rig;
    BlockBackend *blk = rig.open();
    NVMeNodeState *s = NvmeRig::state(blk);
    EventLoopThread loop("nvme-io");
    AioContext *main_ctx = yova_get_aio_context();

    write_read_check(blk, 0, 0x11);
    ASSERT_EQ(blk_set_aio_context(blk, loop, &error_abort), 0);
    EXPECT_EQ(s->context, (AioContext *)loop);
    for (unsigned i = 0; i < s->queue_count; i++) {
        EXPECT_NE(s->queue_pairs[i]->completion_task, nullptr) << i;
    }
    /* Requests issued in the node's own thread, and from the main thread. */
    std::vector<uint8_t> out(PAGE, 0x44), in(PAGE);
    int wret = -1, rret = -1;
    in_context(loop, [&] {
        wret = blk_co_pwrite(blk, 20 * PAGE, PAGE, out.data(), BdrvRequestFlags(0));
        rret = blk_co_pread(blk, 20 * PAGE, PAGE, in.data(), BdrvRequestFlags(0));
    });
    EXPECT_EQ(wret, 0);
    EXPECT_EQ(rret, 0);
    EXPECT_EQ(in, out);
    for (int i = 0; i < 8; i++) {
        write_read_check(blk, i * 2 * PAGE, 0x20 + i);
    }
    EXPECT_EQ(rig.model.namespace_bytes(1, 0, PAGE), std::vector<uint8_t>(PAGE, 0x20));

    ASSERT_EQ(blk_set_aio_context(blk, main_ctx, &error_abort), 0);
    EXPECT_EQ(s->context, main_ctx);
    write_read_check(blk, 3 * PAGE, 0x33);
    blk_unref(blk);
    loop.stop();
    rig.expect_clean();
}

/* One random request of the stress run: blocks [first, first + count) of 4 KiB. */
struct StressRequest {
    int64_t first = 0;
    int count = 0;
    bool is_write = false;
    bool odd = false; /* a buffer off the host page: bounced */
    std::unique_ptr<uint8_t, Vfree> mem;
    uint8_t *buf = nullptr;
    struct iovec iov;
    YOVAIOVector yiov;
    int ret = -EINPROGRESS;
};

TEST_F(NvmeThreadsTest, ten_thousand_random_requests_complete_with_the_right_data)
{
    NvmeRig rig;
    const int blocks = 256, total = 10000, depth = 64;
    rig.model.config.nsze = blocks * PAGE / 512;
    BlockBackend *blk = rig.open();
    AioContext *ctx = yova_get_aio_context();
    std::vector<uint8_t> shadow(blocks * PAGE);
    std::vector<bool> busy(blocks);
    std::vector<std::unique_ptr<StressRequest>> inflight;
    std::mt19937 rng(69);
    int issued = 0, done = 0, failed = 0, mismatched = 0;

    rig.model.set_random_delay(300);
    aio_context_set_poll_params(ctx, 50000, 0, 0, &error_abort);

    auto issue = [&]() -> bool {
        auto r = std::make_unique<StressRequest>();
        r->count = 1 + rng() % 4;
        r->first = rng() % (blocks - r->count + 1);
        for (int i = 0; i < r->count; i++) {
            if (busy[r->first + i]) {
                return false;
            }
        }
        r->is_write = rng() % 2;
        r->odd = rng() % 8 == 0;
        size_t bytes = r->count * PAGE;
        r->mem.reset(static_cast<uint8_t *>(yova_memalign(PAGE, bytes + PAGE)));
        r->buf = r->mem.get() + (r->odd ? 512 : 0);
        if (r->is_write) {
            uint8_t seed = rng();
            for (size_t i = 0; i < bytes; i++) {
                r->buf[i] = seed + i * 3;
            }
            memcpy(&shadow[r->first * PAGE], r->buf, bytes);
        } else {
            memset(r->buf, 0xEE, bytes);
        }
        for (int i = 0; i < r->count; i++) {
            busy[r->first + i] = true;
        }
        yova_iovec_init_buf(&r->yiov, &r->iov, r->buf, bytes);
        auto cb = [](void *opaque, int ret) {
            static_cast<StressRequest *>(opaque)->ret = ret;
        };
        StressRequest *p = r.get();
        inflight.push_back(std::move(r));
        if (p->is_write) {
            blk_aio_pwritev(blk, p->first * PAGE, &p->yiov, BdrvRequestFlags(0), cb, p);
        } else {
            blk_aio_preadv(blk, p->first * PAGE, &p->yiov, BdrvRequestFlags(0), cb, p);
        }
        issued++;
        return true;
    };

    while (done < total) {
        while (issued < total && (int)inflight.size() < depth && issue()) {
        }
        aio_poll(ctx, true);
        for (auto it = inflight.begin(); it != inflight.end();) {
            StressRequest &r = **it;
            if (r.ret == -EINPROGRESS) {
                ++it;
                continue;
            }
            failed += r.ret != 0;
            if (!r.is_write && memcmp(r.buf, &shadow[r.first * PAGE], r.count * PAGE) != 0) {
                mismatched++;
            }
            for (int i = 0; i < r.count; i++) {
                busy[r.first + i] = false;
            }
            done++;
            it = inflight.erase(it);
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(mismatched, 0);
    EXPECT_EQ(rig.model.namespace_bytes(1, 0, shadow.size()), shadow);
    EXPECT_EQ(NvmeRig::state(blk)->counters.completion_errors, 0u);
    aio_context_set_poll_params(ctx, 0, 0, 0, &error_abort);
    blk_unref(blk);
    rig.expect_clean();
}

} // namespace

} // namespace nvme_mt_test
