/*
 * The request path across threads: coroutines in an I/O thread write
 * unaligned ranges (padded, serialising) and read them back through a
 * node in the thread's context, while the main thread changes the
 * slow-request and write thresholds and walks the node's tracked requests
 * under reqs_lock. Every request must complete with the data it wrote,
 * and ThreadSanitizer must stay quiet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/io.h"
#include "block/io/write-threshold.h"
#include "tests/support/bounded-wait.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/async/aio-wait.h"

namespace io_mt_test {

namespace {

constexpr int COROUTINES = 4;
constexpr int ROUNDS = 200;

struct Writer {
    BdrvChild *child;
    int index;
    std::atomic<int> *done;
    int failures = 0;
};

/* Each writer owns the bytes index, index + 4, ...: neighbours share alignment units. */
void writer_entry(void *opaque)
{
    Writer *w = static_cast<Writer *>(opaque);
    GRAPH_RDLOCK_GUARD();
    for (int round = 0; round < ROUNDS; round++) {
        int64_t offset = (round * COROUTINES + w->index) % 16384;
        uint8_t out = round + w->index, in = 0;
        if (bdrv_co_pwrite(w->child, offset, 1, &out, BdrvRequestFlags(0)) < 0 ||
            bdrv_co_pread(w->child, offset, 1, &in, BdrvRequestFlags(0)) < 0 || in != out) {
            w->failures++;
        }
    }
    w->done->fetch_add(1);
    aio_wait_kick();
}

class IoThreads : public BlockGraphTest {};

TEST_F(IoThreads, requests_race_with_threshold_changes_and_request_walks)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    TestBlockDriverPtr proto = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
    test_block_driver_fill_io(proto.get(), TEST_IO_PART);
    BlockDriverState *p = test_node_new(fmt.get(), "p");
    BlockDriverState *n = test_node_new(proto.get(), "n");
    n->bl.request_alignment = 512;
    n->bl.opt_mem_alignment = 512;
    n->total_sectors = 32;
    BdrvChild *edge = test_child_link(p, n, "file", BDRV_CHILD_DATA,
                                      BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    std::atomic<int> done{0};
    std::vector<Writer> writers;
    for (int i = 0; i < COROUTINES; i++) {
        writers.push_back({edge, i, &done});
    }
    int walked = 0;
    {
        EventLoopThread io("request-io");
        ASSERT_EQ(bdrv_try_change_aio_context(p, io, nullptr, &error_abort), 0);
        for (Writer &w : writers) {
            aio_co_schedule(io, yova_coroutine_create(writer_entry, &w));
        }
        Watchdog dog("the writers");
        for (uint32_t round = 0; done.load() < COROUTINES; round++) {
            bdrv_global_latency_threshold(round % 2);
            ymp_block_set_write_threshold("n", round % 3 ? 16384 : 0, &error_abort);
            YovaMutexGuard guard(&n->reqs_lock);
            BdrvTrackedRequest *req;
            YLIST_FOREACH (req, &n->tracked_requests, list) {
                EXPECT_LE(req->offset + req->bytes, 16384);
                walked++;
            }
        }
        ASSERT_EQ(bdrv_try_change_aio_context(p, yova_get_aio_context(), nullptr, &error_abort),
                  0);
    }
    bdrv_global_latency_threshold(0);
    for (const Writer &w : writers) {
        EXPECT_EQ(w.failures, 0) << "writer " << w.index;
    }
    RecordProperty("tracked_requests_seen", walked);
    EXPECT_EQ(n->serialising_in_flight, 0u);
    EXPECT_TRUE(YLIST_EMPTY(&n->tracked_requests));

    test_child_unlink(edge);
    bdrv_unref(n);
    bdrv_unref(p);
}

} // namespace

} // namespace io_mt_test
