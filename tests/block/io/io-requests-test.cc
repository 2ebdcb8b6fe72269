/*
 * Request bookkeeping of block nodes: the bound checks with their messages
 * in order, the data-request limit, the cluster size fallback and the
 * subcluster rounding by division, serialising tracked requests (who waits
 * for whom), buffers aligned for a node and the parents' resize callbacks.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "block/graph/graph-lock.h"
#include "block/io/co-wrappers.h"
#include "block/io/io-internal.h"
#include "block/io/io-messages.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/bufferiszero.h"
#include "util/iov.h"
#include "util/memalign.h"
#include "util/osdep.h"

namespace io_requests_test {

namespace {

// This is 2^63 - 2^30 = 9223372035781033984, the maximum that the messages below print. MAX_END +
// 1 still fits an int64_t, so the cases can overstep the bound without signed overflow.
constexpr int64_t MAX_END = 0x7fffffffc0000000LL;

// A message of TEST_NO_ERROR marks a case that must pass; any other text also implies the return
// value -EIO.
struct BoundCase {
    int64_t offset;
    int64_t bytes;
    size_t vector_size; /* 0: no vector */
    size_t yiov_offset;
    const char *message;
};

TEST(BoundCheck, each_failing_check_has_its_message_in_order)
{
    // Several rows break more than one bound, which pins the order of the checks: {-1, -1} reports
    // the offset, MAX_END + 1 in both reports the bytes first, and yiov_offset 9 is reported
    // before its sum with bytes.
    const BoundCase cases[] = {
        {-1, -1, 0, 0, "offset is negative: -1"},
        {0, -2, 0, 0, "bytes is negative: -2"},
        {MAX_END + 1, MAX_END + 1, 0, 0,
         "bytes(9223372035781033985) exceeds maximum(9223372035781033984)"},
        {MAX_END + 1, 0, 0, 0,
         "offset(9223372035781033985) exceeds maximum(9223372035781033984)"},
        {1, MAX_END, 0, 0,
         "sum of offset(1) and bytes(9223372035781033984) exceeds maximum(9223372035781033984)"},
        {0, 10, 8, 9, "yiov_offset(9) overflow io vector size(8)"},
        {0, 10, 8, 1, "bytes(10) + yiov_offset(1) overflow io vector size(8)"},
        {MAX_END, 0, 0, 0, TEST_NO_ERROR},
        {0, 7, 8, 1, TEST_NO_ERROR},
        /* Each bound reached exactly still passes. */
        {1, MAX_END - 1, 0, 0, TEST_NO_ERROR},
        {0, MAX_END, 0, 0, TEST_NO_ERROR},
        {0, 8, 8, 0, TEST_NO_ERROR},
        {0, 0, 8, 8, TEST_NO_ERROR},
    };
    for (const BoundCase &c : cases) {
        char buf[8];
        struct iovec iov = {buf, c.vector_size};
        YOVAIOVector yiov;
        yova_iovec_init_external(&yiov, &iov, 1);
        Error *err = nullptr;
        // A null vector leaves only offset and bytes to be checked, so {0, MAX_END} can pass
        // without a buffer of that size.
        int ret = bdrv_check_yiov_request(c.offset, c.bytes, c.vector_size ? &yiov : nullptr,
                                          c.yiov_offset, &err);
        std::string expected = c.message;
        EXPECT_EQ(ret, expected == TEST_NO_ERROR ? 0 : -EIO) << c.message;
        EXPECT_EQ(take_error(err), expected);
    }
    EXPECT_EQ(bdrv_check_request(-1, 0, nullptr), -EIO) << "no error slot: no message";
}

TEST(BoundCheck, data_requests_stop_at_max_bytes_without_message)
{
    // 0x7ffffe00 is 2^31 - 512 = 2147483136, so the limit is itself a multiple of 512; one byte
    // more fails.
    EXPECT_EQ(bdrv_check_request32(0, 0x7ffffe00, nullptr, 0), 0);
    EXPECT_EQ(bdrv_check_request32(0, 0x7ffffe01, nullptr, 0), -EIO);
    EXPECT_EQ(bdrv_check_request32(-1, 1, nullptr, 0), -EIO);
}

/* ---- Cluster sizes ---- */

int cluster_size_answer;
int subcluster_size_answer;

// The slot is a plain function pointer without a context argument, so the answers travel through
// the two globals, which a test sets before it asks.
int test_get_info(BlockDriverState *, BlockDriverInfo *bdi)
{
    bdi->cluster_size = cluster_size_answer;
    bdi->subcluster_size = subcluster_size_answer;
    return 0;
}

class IoRequests : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        bs_ = test_node_new(t_.get(), "n");
        bs_->bl.request_alignment = 512;
    }

    void TearDown() override
    {
        // The node still uses its driver, so the reference is dropped before t_ frees the driver.
        bdrv_unref(bs_);
        t_.reset();
        BlockGraphTest::TearDown();
    }

    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
};

TEST_F(IoRequests, cluster_size_falls_back_to_the_request_alignment)
{
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        EXPECT_EQ(bdrv_get_cluster_size(bs_), 512) << "no bdrv_co_get_info";
        t_->drv.bdrv_co_get_info = test_get_info;
        cluster_size_answer = 0;
        EXPECT_EQ(bdrv_get_cluster_size(bs_), 512) << "reports 0";
        cluster_size_answer = 65536;
        EXPECT_EQ(bdrv_get_cluster_size(bs_), 65536);
    });
}

TEST_F(IoRequests, subclusters_round_by_division)
{
    int64_t offset = 0, bytes = 0;
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        bdrv_round_to_subclusters(bs_, 4000, 100, &offset, &bytes);
        EXPECT_EQ(offset, 4000) << "no driver information: unchanged";
        EXPECT_EQ(bytes, 100);

        t_->drv.bdrv_co_get_info = test_get_info;
        cluster_size_answer = 6000;
        subcluster_size_answer = 3000;
        // [4000, 4100) grows to [3000, 6000). As 3000 is no power of two, masking off low bits
        // could not give this result.
        bdrv_round_to_subclusters(bs_, 4000, 100, &offset, &bytes);
        EXPECT_EQ(offset, 3000);
        EXPECT_EQ(bytes, 3000);
        // The end 6001 lies one byte into the third subcluster and rounds up to 9000, and 9000 -
        // 3000 = 6000.
        bdrv_round_to_subclusters(bs_, 5999, 2, &offset, &bytes);
        EXPECT_EQ(offset, 3000);
        EXPECT_EQ(bytes, 6000);
    });
}

/* ---- Serialising tracked requests ---- */

/*
 * A coroutine of the main context that tracks a range, optionally makes it
 * serialising, and then parks until the test lets it end.
 */
struct TrackedCo {
    BlockDriverState *bs;
    int64_t offset, bytes;
    bool serialising;
    // The node's list points at this member while the request is tracked, so the object must stay
    // in place until finish() has ended the request.
    BdrvTrackedRequest req{};
    Coroutine *co = nullptr;
    BdrvTrackedRequest *self_found = nullptr;
    bool started = false; /* past the serialisation wait */
    bool release = false;
    bool done = false;

    void start()
    {
        co = yova_coroutine_create(
            [](void *opaque) {
                TrackedCo *s = static_cast<TrackedCo *>(opaque);
                tracked_request_begin(&s->req, s->bs, s->offset, s->bytes, BDRV_TRACKED_WRITE);
                s->self_found = bdrv_co_get_self_request(s->bs);
                // The serialising call widens the range to 512-byte units and waits for conflicts
                // itself; the plain one only waits. Either call may park here, which leaves
                // started false.
                if (s->serialising) {
                    bdrv_make_request_serialising(&s->req, 512);
                } else {
                    bdrv_wait_serialising_requests(&s->req);
                }
                s->started = true;
                // Entering the coroutine before release is set just makes it yield again, so the
                // request stays tracked until finish().
                while (!s->release) {
                    yova_coroutine_yield();
                }
                tracked_request_end(&s->req);
                s->done = true;
            },
            this);
        yova_coroutine_enter(co);
    }

    void finish()
    {
        // Call this only once started is true, so that the coroutine is parked in its release loop
        // and not in a serialisation wait. The flag must be set before the enter, because the loop
        // tests it as soon as it resumes.
        release = true;
        yova_coroutine_enter(co);
        // Ending a request can wake others. Polling without blocking until nothing progresses lets
        // them run before the caller checks their state.
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }
};

TEST_F(IoRequests, overlapping_serialising_requests_run_one_after_the_other)
{
    // Widened to 512-byte units, a and b both cover [0, 512) and c covers [0, 1024), so each pair
    // overlaps.
    TrackedCo a{bs_, 0, 100, true}, b{bs_, 50, 100, true}, c{bs_, 0, 600, true};

    a.start();
    EXPECT_TRUE(a.started);
    EXPECT_EQ(a.req.overlap_offset, 0) << "widened to the alignment";
    EXPECT_EQ(a.req.overlap_bytes, 512);
    EXPECT_EQ(bs_->serialising_in_flight, 1u);

    b.start();
    EXPECT_FALSE(b.started);
    EXPECT_EQ(b.req.blocked_by, &a.req);
    /* c finds b blocked, so it waits for a only. */
    c.start();
    EXPECT_FALSE(c.started);
    EXPECT_EQ(c.req.blocked_by, &a.req);

    a.finish();
    EXPECT_TRUE(b.started) << "b ran first, c still looked blocked";
    EXPECT_FALSE(c.started);
    EXPECT_EQ(c.req.blocked_by, &b.req) << "then c waits for b";

    b.finish();
    EXPECT_TRUE(c.started);
    c.finish();
    EXPECT_TRUE(c.done);
    EXPECT_EQ(bs_->serialising_in_flight, 0u);
    // The requests live in this stack frame, so none may still be linked to the node when the test
    // returns.
    EXPECT_TRUE(YLIST_EMPTY(&bs_->tracked_requests));
}

TEST_F(IoRequests, plain_requests_wait_only_for_serialising_ones)
{
    TrackedCo plain1{bs_, 0, 100, false}, plain2{bs_, 0, 100, false};
    TrackedCo ser{bs_, 1000, 10, true}, touching{bs_, 1024, 10, false};

    plain1.start();
    plain2.start();
    EXPECT_TRUE(plain2.started) << "neither side serialising";
    ser.start();
    EXPECT_TRUE(ser.started);
    touching.start();
    EXPECT_TRUE(touching.started) << "[512, 1024) and [1024, 1034) only touch";
    // ser asked for [1000, 1010) but holds [512, 1024) after widening, which is why offset 600
    // falls inside it.
    TrackedCo inside{bs_, 600, 0, false};
    inside.start();
    EXPECT_FALSE(inside.started) << "an empty range inside a serialising one overlaps";

    ser.finish();
    EXPECT_TRUE(inside.started);
    for (TrackedCo *t : {&plain1, &plain2, &touching, &inside}) {
        t->finish();
        EXPECT_TRUE(t->done);
    }
}

TEST_F(IoRequests, the_self_request_is_found_by_coroutine)
{
    TrackedCo a{bs_, 0, 100, false};
    BdrvTrackedRequest *found = nullptr;

    a.start();
    // The request of a is still tracked at this point, so a null result shows that the lookup
    // compares coroutines and does not just take the first entry.
    test_co_run([&] { found = bdrv_co_get_self_request(bs_); });
    EXPECT_EQ(found, nullptr) << "another coroutine";
    EXPECT_EQ(a.self_found, &a.req);
    a.finish();
}

/* ---- Buffers and size changes ---- */

TEST_F(IoRequests, aligned_buffers_follow_the_node)
{
    bs_->bl.opt_mem_alignment = 65536;
    // Without a node there is no opt_mem_alignment to follow; the larger of 4096 and the host page
    // size applies.
    size_t no_driver = MAX((size_t)4096, (size_t)yova_real_host_page_size());
    struct Case {
        BlockDriverState *bs;
        size_t align;
    } cases[] = {{bs_, 65536}, {nullptr, no_driver}};

    for (const Case &c : cases) {
        uint8_t *buf = static_cast<uint8_t *>(yova_blockalign(c.bs, 100));
        EXPECT_EQ((uintptr_t)buf % c.align, 0u);
        yova_vfree(buf);

        uint8_t *zeroed = static_cast<uint8_t *>(yova_blockalign0(c.bs, 100));
        EXPECT_EQ((uintptr_t)zeroed % c.align, 0u);
        EXPECT_TRUE(buffer_is_zero(zeroed, 100));
        yova_vfree(zeroed);

        uint8_t *tried = static_cast<uint8_t *>(yova_try_blockalign0(c.bs, 100));
        // The try variant reports a failed allocation as null, so this must stop the test before
        // the buffer is read.
        ASSERT_NE(tried, nullptr);
        EXPECT_EQ((uintptr_t)tried % c.align, 0u);
        EXPECT_TRUE(buffer_is_zero(tried, 100));
        yova_vfree(tried);

        void *empty = yova_try_blockalign(c.bs, 0);
        EXPECT_NE(empty, nullptr) << "size 0 gets one alignment unit";
        yova_vfree(empty);
    }
}

int resized_calls;

void count_resize(BdrvChild *)
{
    resized_calls++;
}

TEST_F(IoRequests, parent_resize_reaches_parents_that_have_the_callback)
{
    TestChildClassPtr with = test_child_class_make("with");
    TestChildClassPtr without = test_child_class_make("without");
    // Only this class gets the callback. The edges e1 and e3 share it and give two calls, while e2
    // has to be skipped.
    with->klass.resize = count_resize;
    BdrvChild *e1 = test_child_class_link(with.get(), bs_, "e1");
    BdrvChild *e2 = test_child_class_link(without.get(), bs_, "e2");
    BdrvChild *e3 = test_child_class_link(with.get(), bs_, "e3");

    resized_calls = 0;
    bdrv_parent_cb_resize(bs_);
    EXPECT_EQ(resized_calls, 2);

    // The edges go before their classes leave scope and before TearDown() drops the node.
    for (BdrvChild *e : {e1, e2, e3}) {
        test_child_unlink(e);
    }
}

} // namespace

} // namespace io_requests_test
