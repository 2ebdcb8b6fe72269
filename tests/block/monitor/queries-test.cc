/*
 * Block queries: the slow-request threshold command and the listing of a
 * node's requests in flight, held in the test driver behind its gates
 * while the host clock, which stamps their start, is in the test's hands.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/io/io.h"
#include "block/monitor/queries.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-clock.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-util.h"

namespace queries_test {

namespace {

/* A request held in the driver until the test opens its gate. */
struct HeldRequest {
    BdrvChild *child;
    int64_t offset, bytes;
    bool write;
    std::vector<uint8_t> buf;
    // The defaulted members come last, so hold() can build the request from the four leading
    // values and leave buf empty and done false.
    bool done = false;

    void start()
    {
        // The buffer gets its size before the coroutine runs and must stay until it ends. The
        // coroutine keeps a pointer to this object, so the object may neither move nor die before
        // done is set. start() returns as soon as the request is parked at a closed gate.
        buf.assign(bytes, 0);
        yova_coroutine_enter(yova_coroutine_create(
            [](void *opaque) {
                HeldRequest *r = static_cast<HeldRequest *>(opaque);
                GRAPH_RDLOCK_GUARD();
                if (r->write) {
                    bdrv_co_pwrite(r->child, r->offset, r->bytes, r->buf.data(), {});
                } else {
                    bdrv_co_pread(r->child, r->offset, r->bytes, r->buf.data(), {});
                }
                r->done = true;
            },
            this));
    }
};

class InFlightQuery : public ParentedNodeTest {
protected:
    void SetUp() override
    {
        // The gates are closed after the node is linked, so building the graph does no reading or
        // writing against a closed gate. From then on a request stops inside the driver and
        // remains in flight.
        ParentedNodeTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        link_node();
        test_block_driver_close_gate(t_.get(), "bdrv_co_preadv_part");
        test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
    }

    void TearDown() override
    {
        // Both gates open first, then the loop polls without blocking until no more progress is
        // made, which lets the held coroutines finish. Their done flags are checked after that.
        // The threshold is global, so it goes back to 0 before the next test, and the graph is
        // taken down last.
        test_block_driver_open_gate(t_.get(), "bdrv_co_preadv_part");
        test_block_driver_open_gate(t_.get(), "bdrv_co_pwritev_part");
        while (aio_poll(yova_get_aio_context(), false)) {
        }
        for (const HeldRequest &r : held_) {
            EXPECT_TRUE(r.done);
        }
        bdrv_global_latency_threshold(0);
        ParentedNodeTest::TearDown();
    }

    /* A request that stays in the driver until the end of the test. */
    void hold(int64_t offset, int64_t bytes, bool write)
    {
        // The request is stored before it starts, because the coroutine receives the address of
        // the stored element and not of the temporary.
        held_.push_back(HeldRequest{root_, offset, bytes, write});
        held_.back().start();
    }

    /* "offset+bytes type [duration]" for each listed request. */
    static std::vector<std::string> listed(BlockRequestList *list)
    {
        std::vector<std::string> out;
        // A request without a recorded start has no duration, and its text then ends after the
        // type. The list is consumed: it is freed here, so callers must not touch it afterwards.
        for (BlockRequestList *e = list; e; e = e->next) {
            std::string s = std::to_string(e->value->offset) + "+" +
                            std::to_string(e->value->bytes) + " " +
                            yapi_enum_lookup(&BlockRequestType_lookup, e->value->type);
            if (e->value->has_duration_ms) {
                s += " " + std::to_string(e->value->duration_ms) + "ms";
            }
            out.push_back(s);
        }
        yapi_free_BlockRequestList(list);
        return out;
    }

    std::vector<std::string> query()
    {
        return listed(ymp_x_fz_query_block_io_requests("n", &error_abort));
    }

    TestHostClock clock_;
    std::list<HeldRequest> held_; /* stable addresses for their coroutines */
};

TEST_F(InFlightQuery, the_threshold_takes_milliseconds_in_64_bits)
{
    // 4294967295 ms times 1000000 is 4294967295000000 ns, far beyond 32 bits. A multiplication
    // done in 32 bits would wrap and fail here.
    ymp_x_fz_set_block_latency_log_threshold(4294967295u, &error_abort);
    EXPECT_EQ(BLOCK_LATENCY_THRESHOLD_NS.load(), 4294967295000000u);
    ymp_x_fz_set_block_latency_log_threshold(0, &error_abort);
    EXPECT_EQ(BLOCK_LATENCY_THRESHOLD_NS.load(), 0u);
}

TEST_F(InFlightQuery, requests_are_listed_newest_first_with_their_durations)
{
    /* Started while the threshold was off: no start time, so no duration ever. */
    hold(0, 512, true);
    ymp_x_fz_set_block_latency_log_threshold(1, &error_abort);
    hold(1024, 2048, false);
    clock_.advance(1000000);
    // When the first query runs, this write is 999999 ns old and the read is 1999999 ns old, which
    // truncate to 0 and 1 ms. One more nanosecond makes them 1000000 and 2000000, so both step up
    // together.
    hold(4096, 512, true);
    clock_.advance(999999);
    EXPECT_EQ(query(), (std::vector<std::string>{"4096+512 write 0ms", "1024+2048 read 1ms",
                                                 "0+512 write"}));
    clock_.advance(1);
    EXPECT_EQ(query(), (std::vector<std::string>{"4096+512 write 1ms", "1024+2048 read 2ms",
                                                 "0+512 write"}));
}

TEST_F(InFlightQuery, a_request_younger_than_a_millisecond_lasts_0_ms)
{
    ymp_x_fz_set_block_latency_log_threshold(1, &error_abort);
    hold(0, 512, false);
    // One nanosecond short of a millisecond truncates to 0, yet the duration is still present.
    // That tells it apart from a request with no start time, which shows no duration.
    clock_.advance(999999);
    EXPECT_EQ(query(), (std::vector<std::string>{"0+512 read 0ms"}));
}

TEST_F(InFlightQuery, an_idle_node_gives_an_empty_list_and_an_unknown_one_an_error)
{
    Error *err = nullptr;

    // Both outcomes return null, so the caller has to look at err to tell an idle node from an
    // unknown name. The empty list must leave err untouched.
    EXPECT_EQ(ymp_x_fz_query_block_io_requests("n", &err), nullptr);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(ymp_x_fz_query_block_io_requests("x", &err), nullptr);
    EXPECT_EQ(take_error(err), "Cannot find device='x' nor node-name='x'");
}

} // namespace

} // namespace queries_test
