/*
 * The host file driver's engines in an I/O thread: a "file" node moved to
 * a thread's event loop gets the engine of that loop, created by its first
 * request there, not the main loop's. When the thread stops, finalising its
 * context detaches and frees that engine with the requests done; the
 * AddressSanitizer build's leak check at exit sees one that was not freed.
 */
#include <gtest/gtest.h>

#include <string>

#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/protocols/file-posix-internal.h"
#include "block/protocols/raw-aio.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/error.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/coroutine.h"
#include "util/memalign.h"
#include "util/thread.h"

namespace raw_aio_mt_test {

namespace {

constexpr int BLOCK = 4096;
constexpr int64_t IMAGE_SIZE = 1 << 20;

/* A write and a read back in the thread, and the engine its loop then has. */
struct ThreadRequests {
    BlockBackend *blk;
    bool uring;
    int ret = -EINPROGRESS;
    void *engine = nullptr;
    YovaEvent done;
};

void thread_requests_co(void *opaque)
{
    ThreadRequests *r = static_cast<ThreadRequests *>(opaque);
    uint8_t *buf = static_cast<uint8_t *>(yova_memalign(BLOCK, 2 * BLOCK));
    memset(buf, 't', BLOCK);
    int ret = blk_co_pwrite(r->blk, BLOCK, BLOCK, buf, BdrvRequestFlags(0));
    if (ret == 0) {
        ret = blk_co_pread(r->blk, BLOCK, BLOCK, buf + BLOCK, BdrvRequestFlags(0));
    }
    if (ret == 0 && memcmp(buf, buf + BLOCK, BLOCK) != 0) {
        ret = -EILSEQ;
    }
    yova_vfree(buf);
    AioContext *ctx = yova_get_current_aio_context();
    r->engine = r->uring ? (void *)ctx->linux_io_uring : (void *)ctx->linux_aio;
    r->ret = ret;
    yova_event_set(&r->done);
}

class RawAioThreads : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        path_ = dir_.path("disk.img");
        std::string fill(IMAGE_SIZE, 'f');
        ASSERT_TRUE(g_file_set_contents(path_.c_str(), fill.data(), fill.size(), nullptr));
    }

    BlockBackend *open(const char *aio, bool direct)
    {
        TestOpts opts = {{"driver", "file"},
                         {"filename", path_.c_str()},
                         {"aio", aio},
                         {"cache.direct", direct ? "on" : "off"}};
        return blk_new_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, &error_abort);
    }

    /* The main loop outlives the test: its engines go as its finalisation would take them. */
    static void drop_main_engines()
    {
        AioContext *ctx = yova_get_aio_context();
        if (ctx->linux_io_uring) {
            luring_detach_aio_context(ctx->linux_io_uring, ctx);
            luring_cleanup(ctx->linux_io_uring);
            ctx->linux_io_uring = nullptr;
        }
        if (ctx->linux_aio) {
            laio_detach_aio_context(ctx->linux_aio, ctx);
            laio_cleanup(ctx->linux_aio);
            ctx->linux_aio = nullptr;
        }
    }

    TempDir dir_;
    std::string path_;
};

TEST_F(RawAioThreads, an_io_thread_gets_its_own_engine_and_frees_it_when_finalised)
{
    struct Case {
        const char *aio;
        bool direct;
    } cases[] = {{"io_uring", false}, {"native", true}};
    AioContext *main_ctx = yova_get_aio_context();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.aio);
        bool uring = c.aio[0] == 'i';
        /* The main loop's engine, made by a request there. */
        BlockBackend *main_blk = open(c.aio, c.direct);
        uint8_t *buf = static_cast<uint8_t *>(yova_memalign(BLOCK, BLOCK));
        ASSERT_EQ(blk_pread(main_blk, 0, BLOCK, buf, BdrvRequestFlags(0)), 0);
        yova_vfree(buf);
        void *main_engine =
            uring ? (void *)main_ctx->linux_io_uring : (void *)main_ctx->linux_aio;
        ASSERT_NE(main_engine, nullptr);
        blk_unref(main_blk);

        EventLoopThread thread("raw-aio");
        BlockBackend *blk = open(c.aio, c.direct);
        ASSERT_EQ(blk_set_aio_context(blk, thread, &error_abort), 0);
        ThreadRequests r;
        r.blk = blk;
        r.uring = uring;
        yova_event_init(&r.done, false);
        aio_co_schedule(thread, yova_coroutine_create(thread_requests_co, &r));
        {
            Watchdog dog("requests in the I/O thread");
            yova_event_wait(&r.done);
        }
        yova_event_destroy(&r.done);
        EXPECT_EQ(r.ret, 0);
        EXPECT_NE(r.engine, nullptr);
        EXPECT_NE(r.engine, main_engine);
        EXPECT_TRUE(uring ? static_cast<HostFileState *>(blk_bs(blk)->opaque)->uring_aio
                          : static_cast<HostFileState *>(blk_bs(blk)->opaque)->native_aio);
        blk_unref(blk);
        /* The node's last reference went in the thread's context: let that settle. */
        aio_poll(main_ctx, false);
        thread.stop(); /* finalises the thread's context and its engine */
        drop_main_engines();
    }
}

} // namespace

} // namespace raw_aio_mt_test
