/*
 * The quorum driver in an I/O thread: coroutines of the thread's context
 * write and read back ranges of their own through a quorum node whose
 * third child refuses writes, so that every write reports that child and
 * every read finds its copy outvoted, hashes the copies and tries to
 * rewrite it, while the coroutines share the node's kept block of copies.
 * Every read must return what its coroutine wrote, and ThreadSanitizer
 * must stay quiet.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/io.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio-wait.h"
#include "yapi/yapi-gen.h"

namespace quorum_mt_test {

namespace {

constexpr int KIDS = 3;
constexpr int COROUTINES = 4;
constexpr int ROUNDS = 20;
constexpr int64_t RANGE = 64 * 1024;

/* Events by kind; the hook runs in the I/O thread. */
std::atomic<int> bad_reads, bad_writes, failures;

void count_event(const char *event, YDict *dict)
{
    if (!strcmp(event, "QUORUM_FAILURE")) {
        failures++;
    } else if (!strcmp(event, "QUORUM_REPORT_BAD")) {
        const char *type = ydict_get_str(ydict_get_ydict(dict, "data"), "type");
        (!strcmp(type, "read") ? bad_reads : bad_writes)++;
    }
}

struct Worker {
    BdrvChild *root;
    int index;
    std::atomic<int> *done;
    int mismatches;
};

void worker_entry(void *opaque)
{
    Worker *w = static_cast<Worker *>(opaque);
    std::vector<uint8_t> out(RANGE), in(RANGE);
    int64_t offset = w->index * RANGE;

    GRAPH_RDLOCK_GUARD();
    for (int round = 0; round < ROUNDS; round++) {
        memset(out.data(), round * COROUTINES + w->index + 1, RANGE);
        if (bdrv_co_pwrite(w->root, offset, RANGE, out.data(), BdrvRequestFlags(0)) < 0 ||
            bdrv_co_pread(w->root, offset, RANGE, in.data(), BdrvRequestFlags(0)) < 0 ||
            in != out) {
            w->mismatches++;
        }
    }
    w->done->fetch_add(1);
    aio_wait_kick();
}

class QuorumIoThread : public BlockGraphTest {};

TEST_F(QuorumIoThread, voting_reads_and_writes_of_several_coroutines_keep_their_data)
{
    bdrv_init();
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "quorum");
    ydict_put_str(opts, "vote-threshold", "2");
    ydict_put_str(opts, "rewrite-corrupted", "on");
    for (int i = 0; i < KIDS; i++) {
        std::string name = "qmt" + std::to_string(i);
        TestBlockDriver *t = test_block_driver_registered(TEST_DRIVER_PROTOCOL, name.c_str());
        test_block_driver_fill_io(t, TEST_IO_PLAIN);
        t->data.assign(COROUTINES * RANGE, 0xee);
        /* The third child never takes a write: its copies stay outvoted. */
        test_block_driver_fail(t, "bdrv_co_pwritev", i == KIDS - 1 ? EIO : 0);
        std::string key = "children." + std::to_string(i) + ".";
        ydict_put_str(opts, (key + "driver").c_str(), name.c_str());
        ydict_put_str(opts, (key + "size").c_str(), std::to_string(COROUTINES * RANGE).c_str());
    }
    BlockDriverState *q = bdrv_open(nullptr, nullptr, opts, BDRV_O_RDWR, &error_abort);
    BlockBackend *blk = blk_new_with_bs(q, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                        BLK_PERM_MASK_ALL, &error_abort);
    bdrv_unref(q);

    std::atomic<int> done{0};
    std::vector<Worker> workers;
    for (int i = 0; i < COROUTINES; i++) {
        workers.push_back({blk_root(blk), i, &done, 0});
    }
    yapi_event_emit_test_hook = count_event;
    {
        EventLoopThread io("quorum-io");
        ASSERT_EQ(blk_set_aio_context(blk, io, &error_abort), 0);
        for (Worker &w : workers) {
            aio_co_schedule(io, yova_coroutine_create(worker_entry, &w));
        }
        {
            Watchdog dog("the quorum workers");
            AIO_WAIT_WHILE(nullptr, done.load() < COROUTINES);
        }
        ASSERT_EQ(blk_set_aio_context(blk, yova_get_aio_context(), &error_abort), 0);
    }
    yapi_event_emit_test_hook = nullptr;

    for (const Worker &w : workers) {
        EXPECT_EQ(w.mismatches, 0) << "worker " << w.index;
    }
    EXPECT_EQ(bad_writes.load(), COROUTINES * ROUNDS);
    EXPECT_EQ(bad_reads.load(), COROUTINES * ROUNDS);
    EXPECT_EQ(failures.load(), 0);
    blk_unref(blk);
    test_main_loop_settle();
}

} // namespace

} // namespace quorum_mt_test
