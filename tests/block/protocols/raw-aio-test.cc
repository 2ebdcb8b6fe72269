/*
 * The Linux native AIO and io_uring engines of the host file driver: their
 * pure steps as tables (preparing a kernel request, reading a completion,
 * the batch limit), round trips of many concurrent requests through "file"
 * nodes on real files, the engine's life in the event loop, the fall-back
 * to the thread pool when an engine cannot be set up, the Linux AIO flush
 * probe, reads across the end of a file on each engine called directly, and
 * the io_uring flush latch. Through the host-OS seam's submission calls,
 * and with strace attached: batching per deferred-call section, the
 * blocked queue, refused and failed submissions, and a nested event loop
 * run by the first completion.
 */
#include "block/protocols/raw-aio.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/protocols/file-posix-internal.h"
#include "block/protocols/file-posix-messages.h"
#include "block/protocols/raw-aio-internal.h"
#include "block/protocols/raw-aio-messages.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/host-os.h"
#include "tests/support/loop-device.h"
#include "tests/support/long-vector.h"
#include "tests/support/peer.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/coroutine.h"
#include "util/async/defer-call.h"
#include "util/async/thread-pool.h"
#include "util/iov.h"
#include "util/memalign.h"

namespace raw_aio_test {

namespace {

/* ---- Request preparation ---- */

TEST(LinuxAioPrepare, opcodes_and_flags_per_type)
{
    struct Case {
        int type;
        int request_flags;
        int opcode;
        int rw_flags;
    } cases[] = {
        {HOST_AIO_READ, 0, IO_CMD_PREADV, 0},
        {HOST_AIO_WRITE, 0, IO_CMD_PWRITEV, 0},
        {HOST_AIO_WRITE, BDRV_REQ_FORCE_UNIT_ACCESS, IO_CMD_PWRITEV, RWF_DSYNC},
        {HOST_AIO_ZONE_APPEND, BDRV_REQ_FORCE_UNIT_ACCESS, IO_CMD_PWRITEV, 0},
        {HOST_AIO_FLUSH, 0, IO_CMD_FDSYNC, 0},
    };
    char buf[512];
    struct iovec iov = {buf, sizeof(buf)};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        struct iocb cb;
        ASSERT_EQ(laio_prepare(&cb, c.type, 7, &iov, 1, 4096, c.request_flags), 0);
        EXPECT_EQ(cb.aio_lio_opcode, c.opcode);
        EXPECT_EQ(cb.aio_fildes, 7);
        EXPECT_EQ((int)cb.aio_rw_flags, c.rw_flags);
        if (c.type != HOST_AIO_FLUSH) {
            EXPECT_EQ(cb.u.v.offset, 4096);
            EXPECT_EQ(cb.u.v.vec, &iov);
            EXPECT_EQ(cb.u.v.nr, 1);
        }
    }
}

TEST(LinuxAioPrepare, unknown_type_fails_with_eio_and_says_so)
{
    struct iocb cb;
    CapturedOutput err(STDERR_FILENO);
    EXPECT_EQ(laio_prepare(&cb, HOST_AIO_DISCARD, 7, nullptr, 0, 0, 0), -EIO);
    g_autofree char *want =
        g_strdup_printf(LAIO_MSG_INVALID_TYPE, "laio_do_submit", (unsigned)HOST_AIO_DISCARD);
    EXPECT_EQ(err.take(), want);
}

TEST(LuringPrepare, opcodes_and_flags_per_type)
{
    struct Case {
        int type;
        int request_flags;
        int opcode;
        unsigned rw_flags;
    } cases[] = {
        {HOST_AIO_READ, 0, IORING_OP_READV, 0},
        {HOST_AIO_WRITE, 0, IORING_OP_WRITEV, 0},
        {HOST_AIO_WRITE, BDRV_REQ_FORCE_UNIT_ACCESS, IORING_OP_WRITEV, RWF_DSYNC},
        {HOST_AIO_ZONE_APPEND, BDRV_REQ_FORCE_UNIT_ACCESS, IORING_OP_WRITEV, 0},
        {HOST_AIO_FLUSH, 0, IORING_OP_FSYNC, IORING_FSYNC_DATASYNC},
    };
    /* The values the kernel's interface gives these operations. */
    EXPECT_EQ(IORING_OP_READV, 1);
    EXPECT_EQ(IORING_OP_WRITEV, 2);
    EXPECT_EQ(IORING_OP_FSYNC, 3);
    char buf[512];
    struct iovec iov = {buf, sizeof(buf)};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        struct io_uring_sqe sqe;
        luring_prepare(&sqe, c.type, 7, &iov, 1, 4096, c.request_flags);
        EXPECT_EQ(sqe.opcode, c.opcode);
        EXPECT_EQ(sqe.fd, 7);
        /* rw_flags and fsync_flags share one word. */
        EXPECT_EQ(sqe.rw_flags, (int)c.rw_flags);
        if (c.type != HOST_AIO_FLUSH) {
            EXPECT_EQ(sqe.off, 4096u);
            EXPECT_EQ(sqe.addr, (uint64_t)(uintptr_t)&iov);
            EXPECT_EQ(sqe.len, 1u);
        }
    }
}

TEST(LuringPrepareDeathTest, unknown_type_aborts_and_says_so)
{
    struct io_uring_sqe sqe;
    g_autofree char *want = g_strdup_printf(LURING_MSG_INVALID_TYPE, "luring_do_submit",
                                            (unsigned)HOST_AIO_DISCARD);
    EXPECT_DEATH(luring_prepare(&sqe, HOST_AIO_DISCARD, 7, nullptr, 0, 0, 0),
                 testing::HasSubstr(want));
}

/* ---- One completion ---- */

TEST(AioCompletion, linux_aio_table)
{
    struct Case {
        const char *what;
        int type;
        int64_t res;
        uint64_t size, done;
        AioOutcome outcome;
        int64_t result;
    } cases[] = {
        {"full read", HOST_AIO_READ, 8192, 8192, 0, AIO_OUTCOME_FINISH, 0},
        {"full rest after a short read", HOST_AIO_READ, 4096, 8192, 4096, AIO_OUTCOME_FINISH,
         0},
        {"full write", HOST_AIO_WRITE, 4096, 4096, 0, AIO_OUTCOME_FINISH, 0},
        {"flush", HOST_AIO_FLUSH, 0, 0, 0, AIO_OUTCOME_FINISH, 0},
        {"short read", HOST_AIO_READ, 1000, 8192, 0, AIO_OUTCOME_SHORT, 1000},
        {"short write", HOST_AIO_WRITE, 512, 8192, 0, AIO_OUTCOME_SHORT, 512},
        {"read at the end", HOST_AIO_READ, 0, 8192, 4096, AIO_OUTCOME_ZERO_FILL, 0},
        {"write without progress", HOST_AIO_WRITE, 0, 8192, 0, AIO_OUTCOME_FINISH, -ENOSPC},
        {"zone append without progress", HOST_AIO_ZONE_APPEND, 0, 8192, 0, AIO_OUTCOME_FINISH,
         -ENOSPC},
        {"short zone append", HOST_AIO_ZONE_APPEND, 512, 8192, 0, AIO_OUTCOME_FINISH, -ENOSPC},
        {"cancelled", HOST_AIO_READ, -ECANCELED, 8192, 0, AIO_OUTCOME_FINISH, -ECANCELED},
        {"error", HOST_AIO_WRITE, -EIO, 8192, 0, AIO_OUTCOME_FINISH, -EIO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AioCompletion got = laio_interpret_completion(c.type, c.res, c.size, c.done);
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.result, c.result);
    }
}

TEST(AioCompletion, io_uring_table)
{
    struct Case {
        const char *what;
        int type;
        int64_t res;
        bool vector;
        uint64_t size, done;
        AioOutcome outcome;
        int64_t result;
    } cases[] = {
        {"full read", HOST_AIO_READ, 8192, true, 8192, 0, AIO_OUTCOME_FINISH, 0},
        {"full rest after a short read", HOST_AIO_READ, 4096, true, 8192, 4096,
         AIO_OUTCOME_FINISH, 0},
        {"flush", HOST_AIO_FLUSH, 0, false, 0, 0, AIO_OUTCOME_FINISH, 0},
        {"failed flush", HOST_AIO_FLUSH, -EIO, false, 0, 0, AIO_OUTCOME_FINISH, -EIO},
        {"short read", HOST_AIO_READ, 1000, true, 8192, 0, AIO_OUTCOME_SHORT, 1000},
        {"short write", HOST_AIO_WRITE, 512, true, 8192, 0, AIO_OUTCOME_SHORT, 512},
        {"read at the end", HOST_AIO_READ, 0, true, 8192, 4096, AIO_OUTCOME_ZERO_FILL, 0},
        {"write without progress", HOST_AIO_WRITE, 0, true, 8192, 0, AIO_OUTCOME_FINISH,
         -ENOSPC},
        {"zone append without progress", HOST_AIO_ZONE_APPEND, 0, true, 8192, 0,
         AIO_OUTCOME_FINISH, -ENOSPC},
        {"short zone append", HOST_AIO_ZONE_APPEND, 512, true, 8192, 0, AIO_OUTCOME_FINISH,
         -ENOSPC},
        {"cancelled", HOST_AIO_READ, -ECANCELED, true, 8192, 0, AIO_OUTCOME_FINISH, -ECANCELED},
        {"try again", HOST_AIO_READ, -EAGAIN, true, 8192, 0, AIO_OUTCOME_REQUEUE, 0},
        {"interrupted", HOST_AIO_WRITE, -EINTR, true, 8192, 0, AIO_OUTCOME_REQUEUE, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AioCompletion got =
            luring_interpret_completion(c.type, c.res, c.vector, c.size, c.done);
        EXPECT_EQ(got.outcome, c.outcome);
        EXPECT_EQ(got.result, c.result);
    }
}

/* (event-loop "aio-max-batch", node limit, in flight) -> the batch submitted at once. */
TEST(LinuxAioBatch, limit_table)
{
    struct Case {
        int64_t ctx_max;
        uint64_t dev_max;
        unsigned in_flight;
        unsigned limit;
    } cases[] = {
        {0, 0, 0, 32}, {0, 0, 1020, 4}, {16, 8, 0, 8}, {16, 64, 0, 16}, {0, 0, 1024, 32},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(laio_max_batch(c.ctx_max, c.dev_max, c.in_flight), c.limit)
            << c.ctx_max << " " << c.dev_max << " " << c.in_flight;
    }
}

/* ---- Through "file" nodes ---- */

constexpr int64_t IMAGE_SIZE = 4 << 20;
constexpr int BLOCK = 4096;

class RawAio : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        drop_engines();
        path_ = dir_.path("disk.img");
        /* Written through, so that O_DIRECT probes find 512-byte blocks. */
        std::vector<char> fill(IMAGE_SIZE, 'f');
        ASSERT_TRUE(g_file_set_contents(path_.c_str(), fill.data(), fill.size(), nullptr));
    }

    void TearDown() override
    {
        for (BlockBackend *blk : blks_) {
            blk_unref(blk);
        }
        drop_engines();
        BlockGraphTest::TearDown();
    }

    /*
     * The main loop outlives each test: its engines are taken down as its
     * finalisation would, so that each test starts without one.
     */
    static void drop_engines()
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

    BlockBackend *open(const char *aio, bool direct)
    {
        TestOpts opts = {{"driver", "file"},
                         {"filename", path_.c_str()},
                         {"aio", aio},
                         {"cache.direct", direct ? "on" : "off"}};
        BlockBackend *blk =
            blk_new_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, &error_abort);
        blks_.push_back(blk);
        return blk;
    }

    static HostFileState *state(BlockBackend *blk)
    {
        return static_cast<HostFileState *>(blk_bs(blk)->opaque);
    }

    TempDir dir_;
    std::string path_;
    std::vector<BlockBackend *> blks_;
};

/* 256 writes at distinct random blocks, 64 coroutines at once, each block read back in three pieces. */
struct RoundTrip {
    BlockBackend *blk;
    std::vector<int64_t> offsets;
    int next = 0;
    int running = 0;
    int errors = 0;
    bool reading = false;
};

uint8_t block_byte(int64_t offset)
{
    return (uint8_t)(offset / BLOCK * 7 + 1);
}

void round_trip_co(void *opaque)
{
    RoundTrip *rt = static_cast<RoundTrip *>(opaque);
    uint8_t *buf = static_cast<uint8_t *>(yova_memalign(BLOCK, BLOCK));

    while (rt->next < (int)rt->offsets.size()) {
        int64_t offset = rt->offsets[rt->next++];
        if (!rt->reading) {
            memset(buf, block_byte(offset), BLOCK);
            if (blk_co_pwrite(rt->blk, offset, BLOCK, buf, BdrvRequestFlags(0)) < 0) {
                rt->errors++;
            }
            continue;
        }
        memset(buf, 0, BLOCK);
        YOVAIOVector yiov;
        yova_iovec_init(&yiov, 3);
        yova_iovec_add(&yiov, buf, 1024);
        yova_iovec_add(&yiov, buf + 1024, 2048);
        yova_iovec_add(&yiov, buf + 3072, 1024);
        int ret = blk_co_preadv(rt->blk, offset, BLOCK, &yiov, BdrvRequestFlags(0));
        yova_iovec_destroy(&yiov);
        for (int i = 0; i < BLOCK && ret == 0; i++) {
            if (buf[i] != block_byte(offset)) {
                ret = -EILSEQ;
            }
        }
        if (ret < 0) {
            rt->errors++;
        }
    }
    yova_vfree(buf);
    rt->running--;
}

void run_round_trip_pass(RoundTrip *rt)
{
    AioContext *ctx = yova_get_aio_context();

    rt->next = 0;
    rt->running = 64;
    for (int i = 0; i < 64; i++) {
        yova_aio_coroutine_enter(ctx, yova_coroutine_create(round_trip_co, rt));
    }
    Watchdog dog("round trip");
    while (rt->running) {
        aio_poll(ctx, true);
    }
}

int run_round_trip(BlockBackend *blk)
{
    RoundTrip rt;
    std::mt19937 rng(57);
    std::vector<int64_t> blocks(IMAGE_SIZE / BLOCK);
    for (size_t i = 0; i < blocks.size(); i++) {
        blocks[i] = (int64_t)i * BLOCK;
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    rt.blk = blk;
    rt.offsets.assign(blocks.begin(), blocks.begin() + 256);
    run_round_trip_pass(&rt);
    rt.reading = true;
    std::shuffle(rt.offsets.begin(), rt.offsets.end(), rng);
    run_round_trip_pass(&rt);
    return rt.errors;
}

TEST_F(RawAio, round_trips_through_each_engine)
{
    struct Case {
        const char *aio;
        bool direct;
    } cases[] = {{"io_uring", false}, {"io_uring", true}, {"native", true}};
    AioContext *ctx = yova_get_aio_context();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.aio) + (c.direct ? " direct" : " buffered"));
        BlockBackend *blk = open(c.aio, c.direct);
        EXPECT_EQ(run_round_trip(blk), 0);
        /* Still on the engine: it did not fall back. */
        EXPECT_TRUE(state(blk)->uring_aio || state(blk)->native_aio);
    }
    EXPECT_NE(ctx->linux_io_uring, nullptr);
    EXPECT_NE(ctx->linux_aio, nullptr);
}

/*
 * Vectors of more elements than the kernel takes in one call, on every
 * engine: one-byte elements at an unaligned offset (on a direct node too
 * many to pad around) and aligned 512-byte elements that go down whole.
 */
TEST_F(RawAio, vectors_longer_than_the_kernel_takes_are_carried_on_each_engine)
{
    struct Case {
        const char *aio;
        bool direct;
    } cases[] = {{"threads", false},
                 {"threads", true},
                 {"io_uring", false},
                 {"io_uring", true},
                 {"native", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.aio) + (c.direct ? " direct" : " buffered"));
        BlockBackend *blk = open(c.aio, c.direct);
        EXPECT_TRUE(long_vector_round_trip(blk, 1000, 1100, 1, 2));
        EXPECT_TRUE(long_vector_round_trip(blk, 8192, 1100, 512, BLOCK));
    }
}

/* The same through the host device driver on a device of 4096-byte sectors. */
TEST_F(RawAio, a_loop_device_of_4096_byte_sectors_carries_long_vectors_on_each_engine)
{
    /* Room for 1100 elements of one sector each. */
    ASSERT_EQ(truncate(path_.c_str(), 8 << 20), 0);
    LoopDevice loop(path_, 4096);
    REQUIRE_LOOP_DEVICE(loop);
    for (const char *aio : {"threads", "io_uring", "native"}) {
        SCOPED_TRACE(aio);
        TestOpts opts = {{"driver", "host_device"},
                         {"filename", loop.path().c_str()},
                         {"aio", aio},
                         {"cache.direct", "on"}};
        BlockBackend *blk =
            blk_new_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, &error_abort);
        blks_.push_back(blk);
        EXPECT_EQ(blk_bs(blk)->bl.request_alignment, 4096u);
        EXPECT_TRUE(long_vector_round_trip(blk, 1000, 1100, 1, 2));
        EXPECT_TRUE(long_vector_round_trip(blk, 8192, 1100, 4096, 4096));
    }
}

TEST_F(RawAio, the_first_request_creates_the_engine_and_nodes_of_a_loop_share_it)
{
    AioContext *ctx = yova_get_aio_context();
    ASSERT_EQ(ctx->linux_io_uring, nullptr);
    BlockBackend *a = open("io_uring", false);
    BlockBackend *b = open("io_uring", true);
    EXPECT_EQ(ctx->linux_io_uring, nullptr); /* not at open */

    char buf[BLOCK] = {};
    ASSERT_EQ(blk_pread(a, 0, BLOCK, buf, BdrvRequestFlags(0)), 0);
    LuringState *engine = ctx->linux_io_uring;
    EXPECT_NE(engine, nullptr);
    ASSERT_EQ(blk_pread(b, 0, BLOCK, buf, BdrvRequestFlags(0)), 0);
    EXPECT_EQ(ctx->linux_io_uring, engine);
    EXPECT_EQ(buf[0], 'f');
}

TEST_F(RawAio, native_aio_without_direct_io_fails_at_open)
{
    TestOpts opts = {{"driver", "file"}, {"filename", path_.c_str()}, {"aio", "native"}};
    ErrorCatch err;
    EXPECT_EQ(blk_new_open(nullptr, nullptr, test_options(opts), BDRV_O_RDWR, &err.err),
              nullptr);
    EXPECT_EQ(err.text(), RAW_MSG_NATIVE_NEEDS_DIRECT);
}

TEST_F(RawAio, io_uring_that_cannot_be_set_up_falls_back_to_the_pool_once)
{
    BlockBackend *blk = open("io_uring", false);
    ScopedHostOs seam;
    yova_host_os.io_uring_queue_init = [](unsigned, struct io_uring *, unsigned) {
        return -ENOMEM;
    };
    CapturedOutput err(STDERR_FILENO);
    char buf[BLOCK] = {};
    ASSERT_EQ(blk_pread(blk, 0, BLOCK, buf, BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_pwrite(blk, 0, BLOCK, buf, BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    std::string text = err.take();
    std::string want = std::string(RAW_MSG_URING_FALLBACK) + LURING_MSG_INIT_FAILED + ": " +
                       g_strerror(ENOMEM);
    EXPECT_THAT(text, testing::HasSubstr(want));
    EXPECT_EQ(text.find(RAW_MSG_URING_FALLBACK), text.rfind(RAW_MSG_URING_FALLBACK));
    EXPECT_FALSE(state(blk)->uring_aio);
    EXPECT_EQ(yova_get_aio_context()->linux_io_uring, nullptr);
    EXPECT_EQ(buf[0], 'f');
}

/*
 * A failed io_uring flush on a buffered descriptor is latched: the kernel
 * reports a write-back error once. The flush runs against a closed
 * descriptor so that the kernel fails it; the next one, on the real
 * descriptor, would succeed without the latch.
 */
TEST_F(RawAio, failed_io_uring_flush_is_latched_on_a_buffered_node)
{
    BlockBackend *blk = open("io_uring", false);
    HostFileState *s = state(blk);
    int real_fd = s->fd;
    int closed_fd = dup(real_fd);
    close(closed_fd);

    char buf[BLOCK] = {};
    /* Each flush follows a write: a node without new writes skips its flush. */
    ASSERT_EQ(blk_pwrite(blk, 0, BLOCK, buf, BdrvRequestFlags(0)), 0);
    s->fd = closed_fd;
    int err =
        blk_flush(blk); /* -EBADF, or -EINVAL when the number went to an event descriptor */
    s->fd = real_fd;
    ASSERT_LT(err, 0);
    ASSERT_EQ(blk_pwrite(blk, 0, BLOCK, buf, BdrvRequestFlags(0)), 0);
    EXPECT_EQ(blk_flush(blk), err);
    EXPECT_EQ(s->flush_errno, -err);
    EXPECT_TRUE(s->uring_aio);
}

/* ---- Each engine called directly, across the end of a file ---- */

/* A read of two 4 KiB elements at 0, straight to an engine of the current loop. */
struct EofRead {
    int fd;
    bool uring;
    uint8_t *mem; /* aligned, for O_DIRECT */
    int ret;
};

void eof_read_co(void *opaque)
{
    EofRead *r = static_cast<EofRead *>(opaque);
    YOVAIOVector yiov;
    yova_iovec_init(&yiov, 2);
    yova_iovec_add(&yiov, r->mem, 4096);
    yova_iovec_add(&yiov, r->mem + 4096, 4096);
    r->ret = r->uring ? luring_co_submit(nullptr, r->fd, 0, &yiov, HOST_AIO_READ, 0)
                      : laio_co_submit(r->fd, 0, &yiov, HOST_AIO_READ, 0, 0);
    yova_iovec_destroy(&yiov);
}

TEST_F(RawAio, a_read_across_the_end_of_the_file_returns_zeroes_for_the_rest)
{
    struct Case {
        bool uring;
        int64_t size;
        int flags;
    } cases[] = {{true, 6000, 0}, {false, 6144, O_DIRECT}};
    AioContext *ctx = yova_get_aio_context();
    ASSERT_NE(aio_setup_linux_io_uring(ctx, &error_abort), nullptr);
    ASSERT_NE(aio_setup_linux_aio(ctx, &error_abort), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uring ? "io_uring" : "Linux AIO");
        std::string file = dir_.path(c.uring ? "eof-uring" : "eof-laio");
        std::string data(c.size, 'e');
        ASSERT_TRUE(g_file_set_contents(file.c_str(), data.data(), data.size(), nullptr));
        int fd = ::open(file.c_str(), O_RDONLY | c.flags);
        ASSERT_GE(fd, 0);
        uint8_t *mem = static_cast<uint8_t *>(yova_memalign(4096, 8192));
        memset(mem, 0xaa, 8192);
        EofRead r = {fd, c.uring, mem, -EINPROGRESS};
        Coroutine *co = yova_coroutine_create(eof_read_co, &r);
        yova_aio_coroutine_enter(ctx, co);
        {
            Watchdog dog("read across the end");
            while (r.ret == -EINPROGRESS) {
                aio_poll(ctx, true);
            }
        }
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(std::string((char *)mem, c.size), data);
        EXPECT_EQ(std::string((char *)mem + c.size, 8192 - c.size),
                  std::string(8192 - c.size, '\0'));
        yova_vfree(mem);
        close(fd);
    }
}


/* ---- Straight to an engine: batching, the blocked queue, refused submissions ---- */

/*
 * The engines' submission calls as the seam sees them, and what they answer.
 * A scripted step answers one call: a count accepts at most that many
 * requests (held back from the kernel until the test releases them, when
 * hold is set), a negative number is the error returned. Calls past the
 * script go to the kernel.
 */
struct SubmitStep {
    int result;
    bool hold;
};

struct SubmitScript {
    std::vector<SubmitStep> laio_steps;
    std::vector<long> laio_calls; /* the number of requests handed to each io_submit */
    std::vector<struct iocb *> held;
    io_context_t held_ctx = nullptr;
    std::vector<int> uring_steps; /* errors of the first io_uring submissions */
    int uring_calls = 0;
    int fdsync_submissions = 0;
    int fdatasync_calls = 0;
};

SubmitScript script;

int scripted_io_submit(io_context_t ctx, long nr, struct iocb **iocbs)
{
    size_t call = script.laio_calls.size();
    script.laio_calls.push_back(nr);
    if (call >= script.laio_steps.size()) {
        return io_submit(ctx, nr, iocbs);
    }
    SubmitStep step = script.laio_steps[call];
    if (step.result < 0) {
        return step.result;
    }
    long n = std::min<long>(nr, step.result);
    if (!step.hold) {
        return io_submit(ctx, n, iocbs);
    }
    script.held_ctx = ctx;
    script.held.insert(script.held.end(), iocbs, iocbs + n);
    return (int)n;
}

/* Hands the first n held requests to the kernel. */
void release_held(size_t n)
{
    ASSERT_LE(n, script.held.size());
    ASSERT_EQ(io_submit(script.held_ctx, (long)n, script.held.data()), (int)n);
    script.held.erase(script.held.begin(), script.held.begin() + n);
}

int scripted_io_uring_submit(struct io_uring *ring)
{
    size_t call = script.uring_calls++;
    if (call < script.uring_steps.size()) {
        return script.uring_steps[call];
    }
    return io_uring_submit(ring);
}

/* A kernel that refuses Linux AIO flushes as invalid, and counts flushes either way. */
int fdsync_refused_io_submit(io_context_t ctx, long nr, struct iocb **iocbs)
{
    for (long i = 0; i < nr; i++) {
        if (iocbs[i]->aio_lio_opcode == IO_CMD_FDSYNC) {
            script.fdsync_submissions++;
            return i ? (int)i : -EINVAL;
        }
    }
    return io_submit(ctx, nr, iocbs);
}

int counting_io_submit(io_context_t ctx, long nr, struct iocb **iocbs)
{
    for (long i = 0; i < nr; i++) {
        script.fdsync_submissions += iocbs[i]->aio_lio_opcode == IO_CMD_FDSYNC;
    }
    return io_submit(ctx, nr, iocbs);
}

int counting_fdatasync(int fd)
{
    script.fdatasync_calls++;
    return fdatasync(fd);
}

/* One block read straight from an engine, and how often its caller got an answer. */
struct EngineRead {
    int fd;
    bool uring;
    int64_t offset;
    uint8_t *buf;
    int ret;
    int answers;
    int *finished;
};

/* Runs in the coroutine of the first read answered, before it counts as finished. */
void (*first_answer_hook)(void);

void engine_read_co(void *opaque)
{
    EngineRead *r = static_cast<EngineRead *>(opaque);
    YOVAIOVector yiov;
    yova_iovec_init(&yiov, 1);
    yova_iovec_add(&yiov, r->buf, BLOCK);
    r->ret = r->uring ? luring_co_submit(nullptr, r->fd, r->offset, &yiov, HOST_AIO_READ, 0)
                      : laio_co_submit(r->fd, r->offset, &yiov, HOST_AIO_READ, 0, 0);
    yova_iovec_destroy(&yiov);
    if (*r->finished == 0 && first_answer_hook) {
        first_answer_hook();
    }
    r->answers++;
    (*r->finished)++;
}

class EngineDirect : public RawAio {
protected:
    void SetUp() override
    {
        RawAio::SetUp();
        script = SubmitScript();
        first_answer_hook = nullptr;
        /* Each block holds its own byte, so a read that lands elsewhere shows. */
        std::vector<uint8_t> data(IMAGE_SIZE);
        for (int64_t off = 0; off < IMAGE_SIZE; off += BLOCK) {
            memset(data.data() + off, block_byte(off), BLOCK);
        }
        ASSERT_TRUE(g_file_set_contents(path_.c_str(), (const char *)data.data(), data.size(),
                                        nullptr));
        bufs_ = static_cast<uint8_t *>(yova_memalign(BLOCK, (size_t)MAX_READS * BLOCK));
        reads_.reserve(MAX_READS);
    }

    void TearDown() override
    {
        for (int fd : fds_) {
            close(fd);
        }
        yova_vfree(bufs_);
        RawAio::TearDown();
    }

    /* A descriptor on the image, O_DIRECT for Linux AIO; the engine exists already. */
    int engine_fd(bool uring)
    {
        AioContext *ctx = yova_get_aio_context();
        if (uring) {
            EXPECT_NE(aio_setup_linux_io_uring(ctx, &error_abort), nullptr);
        } else {
            EXPECT_NE(aio_setup_linux_aio(ctx, &error_abort), nullptr);
        }
        int fd = ::open(path_.c_str(), O_RDONLY | (uring ? 0 : O_DIRECT));
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }

    /* Issues n reads of consecutive blocks, all in one deferred-call section. */
    void issue(int fd, bool uring, int n)
    {
        AioContext *ctx = yova_get_aio_context();
        defer_call_begin();
        for (int i = 0; i < n; i++) {
            ASSERT_LT(reads_.size(), (size_t)MAX_READS);
            size_t k = reads_.size();
            reads_.push_back({fd, uring, (int64_t)k * BLOCK, bufs_ + k * BLOCK, -EINPROGRESS, 0,
                              &finished_});
            yova_aio_coroutine_enter(ctx, yova_coroutine_create(engine_read_co, &reads_[k]));
        }
        defer_call_end();
    }

    void wait_finished(int n)
    {
        Watchdog dog("engine reads");
        while (finished_ < n) {
            aio_poll(yova_get_aio_context(), true);
        }
    }

    /* Each read answered once: with its block's data, or with the given error. */
    void expect_answers(size_t first, size_t count, int err = 0)
    {
        for (size_t k = first; k < first + count; k++) {
            SCOPED_TRACE(k);
            EXPECT_EQ(reads_[k].answers, 1);
            EXPECT_EQ(reads_[k].ret, err);
            if (err == 0) {
                EXPECT_EQ(reads_[k].buf[0], block_byte(reads_[k].offset));
                EXPECT_EQ(reads_[k].buf[BLOCK - 1], block_byte(reads_[k].offset));
            }
        }
    }

    static constexpr int MAX_READS = 160;
    uint8_t *bufs_ = nullptr;
    std::vector<EngineRead> reads_;
    std::vector<int> fds_;
    int finished_ = 0;
};

/* A full batch goes at once, the rest when the section ends: one submission per batch. */
TEST_F(EngineDirect, reads_of_one_section_share_submissions)
{
    struct Case {
        bool uring;
        int reads;
        std::vector<long> laio_calls;
        int uring_calls;
    } cases[] = {
        {false, 32, {32}, 0},
        {false, 33, {32, 1}, 0},
        {true, 32, {}, 1},
        {true, 33, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.uring ? "io_uring " : "Linux AIO ") +
                     std::to_string(c.reads));
        int fd = engine_fd(c.uring);
        ScopedHostOs seam;
        yova_host_os.io_submit = scripted_io_submit;
        yova_host_os.io_uring_submit = scripted_io_uring_submit;
        script = SubmitScript();
        size_t first = reads_.size();
        int before = finished_;
        issue(fd, c.uring, c.reads);
        wait_finished(before + c.reads);
        EXPECT_EQ(script.laio_calls, c.laio_calls);
        EXPECT_EQ(script.uring_calls, c.uring_calls);
        expect_answers(first, c.reads);
    }
}

/*
 * The kernel takes 4 of a batch and then, with those in flight, has no
 * room (-EAGAIN): the rest stays queued, reads issued meanwhile only queue,
 * and the queue goes when completions come.
 */
TEST_F(EngineDirect, linux_aio_blocked_queue_waits_for_completions)
{
    int fd = engine_fd(false);
    ScopedHostOs seam;
    yova_host_os.io_submit = scripted_io_submit;
    script.laio_steps = {{4, true}, {-EAGAIN, false}};

    issue(fd, false, 24);
    EXPECT_EQ(script.laio_calls, std::vector<long>{24});
    issue(fd, false, 8);
    EXPECT_EQ(script.laio_calls, std::vector<long>{24}); /* blocked: they only queue */
    EXPECT_EQ(finished_, 0);

    /* Two of the four reach the kernel; their completions try the queue again. */
    release_held(2);
    {
        Watchdog dog("second submission");
        while (script.laio_calls.size() < 2) {
            aio_poll(yova_get_aio_context(), true);
        }
    }
    EXPECT_LE(finished_, 2);
    release_held(2);
    wait_finished(32);
    EXPECT_EQ(script.laio_calls, (std::vector<long>{24, 28, 28}));
    expect_answers(0, 32);
}

/*
 * The kernel refuses the first of three queued requests as invalid: that
 * one fails, and the other two go in the next call instead of waiting
 * behind it with nothing in flight to wake them.
 */
TEST_F(EngineDirect, linux_aio_refused_first_request_fails_alone)
{
    int fd = engine_fd(false);
    ScopedHostOs seam;
    yova_host_os.io_submit = scripted_io_submit;
    script.laio_steps = {{-EINVAL, false}};

    issue(fd, false, 3);
    wait_finished(3);
    EXPECT_EQ(script.laio_calls, (std::vector<long>{3, 2}));
    expect_answers(0, 1, -EINVAL);
    expect_answers(1, 2);
}

/*
 * A failed io_uring submission never returns a caller whose request is
 * still queued or in the ring. With 128 requests the last one submits at
 * once; with 10 the submission comes at the end of the section. Entries
 * already in the ring go with the next submission (a bottom half makes it,
 * nothing being in flight); requests queued behind a full ring when a
 * submission fails fail with its error.
 */
TEST_F(EngineDirect, io_uring_failed_submission_answers_every_request_once)
{
    struct Case {
        const char *what;
        int first, second; /* reads issued in a first and, while blocked, a second section */
        std::vector<int> failures;
        int submissions;
    } cases[] = {
        {"at a full ring", 128, 0, {-EBUSY}, 2},
        {"at the end of the section", 10, 0, {-EBUSY}, 2},
        {"twice, with requests queued behind the ring", 128, 4, {-EBUSY, -EBUSY}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = engine_fd(true);
        ScopedHostOs seam;
        yova_host_os.io_uring_submit = scripted_io_uring_submit;
        script = SubmitScript();
        script.uring_steps = c.failures;
        reads_.clear();
        finished_ = 0;
        issue(fd, true, c.first);
        issue(fd, true, c.second);
        wait_finished(c.first + c.second);
        EXPECT_EQ(script.uring_calls, c.submissions);
        expect_answers(0, c.first);
        expect_answers(c.first, c.second, -EBUSY);
    }
}

/*
 * A synchronous call on another file, waited for the way a synchronous
 * wrapper outside a coroutine waits: a read on a pool worker and a nested
 * event loop until its callback has run.
 */
struct NestedCall {
    int fd = -1;
    char byte = 0;
    int ret = -EINPROGRESS;
    int loops = 0;
};

NestedCall nested_call;

int nested_pread(void *)
{
    return pread(nested_call.fd, &nested_call.byte, 1, 0) == 1 ? 0 : -errno;
}

void nested_call_in_a_nested_loop()
{
    thread_pool_submit_aio(
        nested_pread, nullptr, [](void *, int ret) { nested_call.ret = ret; }, nullptr);
    while (nested_call.ret == -EINPROGRESS) {
        aio_poll(yova_get_aio_context(), true);
        nested_call.loops++;
    }
}

/*
 * Several completions are ready at once (buffered reads complete while
 * they are submitted); the first one woken runs a nested event loop, in
 * which the engine's completion bottom half goes on with the same
 * completions. Every other read is still answered exactly once.
 */
TEST_F(EngineDirect, a_nested_loop_in_the_first_completion_answers_the_others_once)
{
    std::string other = dir_.path("other.img");
    ASSERT_TRUE(g_file_set_contents(other.c_str(), "o", 1, nullptr));
    for (bool uring : {false, true}) {
        SCOPED_TRACE(uring ? "io_uring" : "Linux AIO");
        AioContext *ctx = yova_get_aio_context();
        if (uring) {
            ASSERT_NE(aio_setup_linux_io_uring(ctx, &error_abort), nullptr);
        } else {
            ASSERT_NE(aio_setup_linux_aio(ctx, &error_abort), nullptr);
        }
        int fd = ::open(path_.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
        nested_call = NestedCall();
        nested_call.fd = ::open(other.c_str(), O_RDONLY);
        ASSERT_GE(nested_call.fd, 0);
        first_answer_hook = nested_call_in_a_nested_loop;
        reads_.clear();
        finished_ = 0;
        issue(fd, uring, 8);
        wait_finished(8);
        close(nested_call.fd);
        EXPECT_EQ(nested_call.ret, 0);
        EXPECT_EQ(nested_call.byte, 'o');
        EXPECT_GT(nested_call.loops, 0);
        expect_answers(0, 8);
    }
}

/* The descriptor of the last io_uring ring set up through the seam: the engine's. */
int engine_ring_fd = -1;

int recording_io_uring_queue_init(unsigned entries, struct io_uring *ring, unsigned flags)
{
    int ret = io_uring_queue_init(entries, ring, flags);
    engine_ring_fd = ret == 0 ? ring->ring_fd : -1;
    return ret;
}

/* The submission calls strace saw: io_submit sizes, engine-ring submissions, io_getevents calls. */
struct TracedCalls {
    std::vector<long> io_submit;
    std::vector<long> engine_ring_submit;
    int io_getevents = 0;
};

TracedCalls parse_strace(const std::string &text, int ring_fd)
{
    static const std::regex call(R"(^(io_submit|io_p?getevents|io_uring_enter)\((\w+), (\d+))");
    TracedCalls calls;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, call)) {
            continue;
        }
        long count = std::stol(m[3]);
        if (m[1] == "io_submit") {
            calls.io_submit.push_back(count);
        } else if (m[1] == "io_uring_enter") {
            if (m[2] == std::to_string(ring_fd) && count > 0) {
                calls.engine_ring_submit.push_back(count);
            }
        } else {
            calls.io_getevents++;
        }
    }
    return calls;
}

/*
 * The same batching as the kernel sees it, counted by strace attached to
 * this thread: one io_submit per batch, one io_uring_enter that submits on
 * the engine's ring (the event loop's own ring makes calls of its own), and
 * no io_getevents, completions being read from the ring the kernel maps.
 */
TEST_F(EngineDirect, strace_sees_one_submission_per_batch_and_no_io_getevents)
{
    REQUIRE_PEER("strace");
    int laio_fd = engine_fd(false);
    ScopedHostOs seam;
    yova_host_os.io_uring_queue_init = recording_io_uring_queue_init;
    int uring_fd = engine_fd(true);
    ASSERT_GE(engine_ring_fd, 0);

    std::string out = dir_.path("strace.out");
    BackgroundPeer strace({"strace", "-p", std::to_string(gettid()), "-o", out, "-e",
                           "trace=io_submit,io_getevents,io_pgetevents,io_uring_enter"});
    ASSERT_TRUE(strace.wait_for_output("attached")) << strace.output();
    issue(laio_fd, false, 32);
    wait_finished(32);
    issue(laio_fd, false, 33);
    wait_finished(65);
    issue(uring_fd, true, 32);
    wait_finished(97);
    strace.stop(SIGINT);

    g_autofree char *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(out.c_str(), &text, nullptr, nullptr));
    TracedCalls calls = parse_strace(text, engine_ring_fd);
    EXPECT_EQ(calls.io_submit, (std::vector<long>{32, 32, 1})) << text;
    EXPECT_EQ(calls.engine_ring_submit, std::vector<long>{32}) << text;
    EXPECT_EQ(calls.io_getevents, 0) << text;
    expect_answers(0, 97);
}

/* ---- Linux AIO through "file" nodes: set-up failure, the flush probe ---- */

TEST_F(RawAio, linux_aio_that_cannot_be_set_up_falls_back_to_the_pool_once)
{
    BlockBackend *blk = open("native", true);
    ScopedHostOs seam;
    yova_host_os.io_setup = [](int, io_context_t *) { return -ENOMEM; };
    CapturedOutput err(STDERR_FILENO);
    uint8_t *buf = static_cast<uint8_t *>(yova_memalign(BLOCK, BLOCK));
    ASSERT_EQ(blk_pread(blk, 0, BLOCK, buf, BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_pwrite(blk, 0, BLOCK, buf, BdrvRequestFlags(0)), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    std::string text = err.take();
    std::string want =
        std::string(RAW_MSG_LAIO_FALLBACK) + LAIO_MSG_SETUP_FAILED + ": " + g_strerror(ENOMEM);
    EXPECT_THAT(text, testing::HasSubstr(want));
    EXPECT_EQ(text.find(RAW_MSG_LAIO_FALLBACK), text.rfind(RAW_MSG_LAIO_FALLBACK));
    EXPECT_FALSE(state(blk)->native_aio);
    EXPECT_EQ(yova_get_aio_context()->linux_aio, nullptr);
    EXPECT_EQ(buf[0], 'f');
    yova_vfree(buf);
}

/* A flush goes through Linux AIO only when the kernel took the probe flush at open. */
TEST_F(RawAio, linux_aio_flush_needs_the_probe_to_pass)
{
    struct Case {
        bool refused;
        int engine_flushes;
        int fdatasyncs;
    } cases[] = {{false, 1, 0}, {true, 0, 1}};
    uint8_t *buf = static_cast<uint8_t *>(yova_memalign(BLOCK, BLOCK));
    memset(buf, 'w', BLOCK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refused ? "refused" : "accepted");
        ScopedHostOs seam;
        yova_host_os.io_submit = c.refused ? fdsync_refused_io_submit : counting_io_submit;
        yova_host_os.fdatasync = counting_fdatasync;
        script = SubmitScript();
        BlockBackend *blk = open("native", true);
        EXPECT_EQ(state(blk)->native_fdsync, !c.refused);
        EXPECT_EQ(script.fdsync_submissions, 1); /* the probe */
        ASSERT_EQ(blk_pwrite(blk, 0, BLOCK, buf, BdrvRequestFlags(0)), 0);
        ASSERT_EQ(blk_flush(blk), 0);
        EXPECT_EQ(script.fdsync_submissions, 1 + c.engine_flushes);
        EXPECT_EQ(script.fdatasync_calls, c.fdatasyncs);
        EXPECT_TRUE(state(blk)->native_aio);
        blks_.pop_back();
        blk_unref(blk);
    }
    yova_vfree(buf);
}

} // namespace

} // namespace raw_aio_test
