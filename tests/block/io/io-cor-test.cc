/*
 * Copy-on-read through the request path: a format node "top" (4 KiB
 * clusters, 512-byte requests) over a backing node "base" full of a
 * pattern, read through a test parent's edge. Unallocated ranges are
 * copied up in whole subclusters with BDRV_REQ_UNCHANGED_DATA and later
 * reads stay in top; prefetches, the node's end, inactive nodes and
 * all-zero chunks take their own branches; the chunk tasks never exceed 16
 * (shown with a gate that parks them in the driver), a failing chunk stops
 * the loop, and cor_requests with the parked job's reschedule count every
 * unallocated chunk and every counted write.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/io/co-wrappers.h"
#include "block/io/io-internal.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-job.h"
#include "util/iov.h"

namespace io_cor_test {

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr int64_t CLUSTER = 4096;
/* Not a whole number of clusters: the last one crosses the node's end. */
constexpr int64_t NODE_SIZE = 256 * 1024 + 2048;
constexpr unsigned COR = BDRV_REQ_COPY_ON_READ;

// The + 1 keeps every byte in 1..251, so no chunk of pattern data is all zero and takes the
// zero-write branch by accident. The i / 512 term shifts the sequence at each sector:
// pattern_at(0) is 1, pattern_at(512) is (3584 + 1) % 251 + 1 = 72.
uint8_t pattern_at(int64_t i)
{
    return (uint8_t)((i * 7 + i / 512) % 251 + 1);
}

// Installed as top's bdrv_co_get_info. Both sizes are one cluster, so a copy-up widens to
// 4096-byte boundaries rather than to the 512-byte request alignment.
int cluster_info(BlockDriverState *, BlockDriverInfo *bdi)
{
    bdi->cluster_size = CLUSTER;
    bdi->subcluster_size = CLUSTER;
    return 0;
}

/* A request in a coroutine the test enters itself, so it sees where the request parks. */
struct AsyncRequest {
    // Runs inside the coroutine with the graph read lock held. The coroutine keeps a pointer to
    // this object and to whatever fn captured, so both must live until done is set.
    std::function<int()> fn;
    bool done = false;
    int ret = 0;

    // Entering the coroutine runs it until its first yield, so start() returns with the request
    // either finished or parked, for instance at a closed gate. Tests inspect counters right after
    // it for that reason.
    void start()
    {
        Coroutine *co = yova_coroutine_create(
            [](void *opaque) {
                AsyncRequest *r = static_cast<AsyncRequest *>(opaque);
                GRAPH_RDLOCK_GUARD();
                r->ret = r->fn();
                r->done = true;
            },
            this);
        yova_coroutine_enter(co);
    }

    // Blocks in the event loop until the coroutine has set done, and ret means nothing before
    // that. A closed gate must be opened first, since nothing here releases a parked request.
    int wait()
    {
        while (!done) {
            aio_poll(yova_get_aio_context(), true);
        }
        return ret;
    }
};

class CopyOnRead : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        base_t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "cor-base");
        test_block_driver_fill_io(base_t_.get(), TEST_IO_PART);
        base_t_->data.resize(NODE_SIZE);
        for (int64_t i = 0; i < NODE_SIZE; i++) {
            base_t_->data[i] = pattern_at(i);
        }

        top_t_ = test_block_driver_make(TEST_DRIVER_FORMAT, "cor-top");
        test_block_driver_fill_io(top_t_.get(), TEST_IO_PART);
        test_block_driver_fill(top_t_.get(), "bdrv_co_block_status");
        test_block_driver_fill(top_t_.get(), "bdrv_refresh_limits");
        top_t_->limits.request_alignment = 512;
        // Lets the unchanged-data flag reach the driver, where the expected write calls show it as
        // 0x40.
        top_t_->supported_write_flags = BDRV_REQ_UNCHANGED_DATA;
        top_t_->drv.bdrv_co_get_info = cluster_info;

        base_ = test_node_new_sized(base_t_.get(), "base", NODE_SIZE);
        top_ = test_node_new_sized(top_t_.get(), "top", NODE_SIZE);
        backing_ = test_child_link(top_, base_, "backing", BDRV_CHILD_COW);
        dev_ = test_child_class_make("dev");
        edge_ = test_child_class_link(dev_.get(), top_, "root", BDRV_CHILD_DATA,
                                      BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
        // The tests compare exact call lists, so calls recorded while the graph was built must not
        // remain in the log.
        test_block_calls_clear();
    }

    void TearDown() override
    {
        // The job goes first, and top's pointer to it is cleared before the job is failed, so the
        // node doesn't keep a pointer to a job that is gone. Then the edges are unlinked, and last
        // the node references are dropped.
        if (job_) {
            top_->cor_requests_job = nullptr;
            job_early_fail(job_);
        }
        test_child_unlink(edge_);
        test_child_unlink(backing_);
        bdrv_unref(top_);
        bdrv_unref(base_);
        BlockGraphTest::TearDown();
    }

    /* Parks a job whose driver counts its reschedule calls on top. */
    void park_job()
    {
        job_ =
            test_job_create("cor", &script_, nullptr, yova_get_aio_context(), 0, &error_abort);
        top_->cor_requests_job = job_;
    }
    // Counts since park_job(); nothing resets it, so later expectations within one test include
    // the earlier reschedules.
    int reschedules() { return job_log_.count("cor:reschedule"); }

    // Must run in a coroutine holding the graph read lock, as read() and AsyncRequest arrange. The
    // iovec lives in this frame, which stays valid while the request is parked because the call
    // returns only once it completes.
    int co_read(int64_t offset, int64_t bytes, std::vector<uint8_t> *out, unsigned flags)
    {
        // A filler that differs from both the pattern as a whole and from zeroes, so a range the
        // read left untouched fails the comparison.
        out->assign(bytes, 0xee);
        struct iovec iov = {out->data(), (size_t)bytes};
        YOVAIOVector yiov;
        yova_iovec_init_external(&yiov, &iov, 1);
        return bdrv_co_preadv_part(edge_, offset, bytes, &yiov, 0, BdrvRequestFlags(flags));
    }

    // ret is taken straight after test_co_run, so the request has to complete inside it. Tests
    // that hold a gate closed use AsyncRequest instead.
    int read(int64_t offset, int64_t bytes, std::vector<uint8_t> *out, unsigned flags = COR)
    {
        int ret;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = co_read(offset, bytes, out, flags);
        });
        return ret;
    }

    int prefetch(int64_t offset, int64_t bytes)
    {
        int ret;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = bdrv_co_preadv_part(edge_, offset, bytes, nullptr, 0,
                                      BdrvRequestFlags(COR | BDRV_REQ_PREFETCH));
        });
        return ret;
    }

    int write(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> buf(bytes, 0x5a);
        int ret;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            ret = bdrv_co_pwrite(edge_, offset, bytes, buf.data(), BdrvRequestFlags(0));
        });
        return ret;
    }

    // Taken from the driver's live data, so a test that edits base_t_->data gets the edited bytes
    // as its expectation.
    std::vector<uint8_t> base_bytes(int64_t offset, int64_t bytes)
    {
        return std::vector<uint8_t>(base_t_->data.begin() + offset,
                                    base_t_->data.begin() + offset + bytes);
    }
    // The driver's buffer may end before the requested range, so it is extended with zeroes to
    // keep the iterators valid. Pattern bytes are at least 1, so this padding can't pass for
    // copied data.
    std::vector<uint8_t> top_bytes(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> data = test_block_driver_data(top_t_.get());
        data.resize(std::max<size_t>(data.size(), offset + bytes));
        return std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + bytes);
    }
    // Matches by the start of the logged call, so pass the full slot name: "bdrv_co_pwrite" would
    // match both the data writes and the zero writes.
    std::vector<std::string> top_calls(const char *slot)
    {
        return test_block_driver_calls_starting(top_t_.get(), slot);
    }
    std::vector<std::string> base_calls(const char *slot)
    {
        return test_block_driver_calls_starting(base_t_.get(), slot);
    }

    TestBlockDriverPtr base_t_, top_t_;
    BlockDriverState *base_, *top_;
    BdrvChild *backing_, *edge_;
    TestChildClassPtr dev_;
    TestJobLog job_log_;
    // Holds a pointer to job_log_, which is declared first and so outlives it.
    TestJobScript script_{&job_log_, "cor"};
    // Null unless the test called park_job(), which is how TearDown knows whether there is a job
    // to end.
    Job *job_ = nullptr;
};

TEST_F(CopyOnRead, unallocated_read_copies_whole_subclusters_and_stays_in_the_node_after)
{
    std::vector<uint8_t> got;

    /* [5000, 11000) pads to [4608, 11264) and widens to the clusters [4096, 12288). */
    ASSERT_EQ(read(5000, 6000, &got), 0);
    EXPECT_EQ(got, base_bytes(5000, 6000));
    EXPECT_THAT(top_calls("bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(top, 4096, 8192, 0, 1, 0x40)"));
    EXPECT_EQ(top_bytes(4096, 8192), base_bytes(4096, 8192));
    // Base is read once for the whole widened range, and the caller's 6000 bytes are served from
    // that same copy.
    EXPECT_THAT(base_calls("bdrv_co_preadv_part"),
                ElementsAre("bdrv_co_preadv_part(base, 4096, 8192, 0, 1, 0x0)"));
    EXPECT_EQ(top_->cor_requests, 0u);

    test_block_calls_clear();
    ASSERT_EQ(read(5000, 6000, &got), 0);
    EXPECT_EQ(got, base_bytes(5000, 6000));
    EXPECT_THAT(test_block_driver_calls(base_t_.get()), IsEmpty());
    EXPECT_THAT(top_calls("bdrv_co_pwritev_part"), IsEmpty());
}

TEST_F(CopyOnRead, prefetch)
{
    std::vector<uint8_t> got;
    ASSERT_EQ(read(0, 8192, &got), 0);
    test_block_calls_clear();

    /* Allocated: nothing read at all. */
    EXPECT_EQ(prefetch(0, 8192), 0);
    EXPECT_THAT(top_calls("bdrv_co_preadv_part"), IsEmpty());
    EXPECT_THAT(test_block_driver_calls(base_t_.get()), IsEmpty());

    /* Unallocated: copied up, with no vector of the caller's to fill. */
    EXPECT_EQ(prefetch(65536, 8192), 0);
    EXPECT_THAT(top_calls("bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(top, 65536, 8192, 0, 1, 0x40)"));
    EXPECT_EQ(top_bytes(65536, 8192), base_bytes(65536, 8192));
}

TEST_F(CopyOnRead, read_across_the_nodes_end_stops_there)
{
    std::vector<uint8_t> got;
    // 262144, exactly 64 clusters in. A full cluster would run to 266240 but the node ends at
    // 264192, so the expected copy-up is 2048 bytes.
    int64_t last = NODE_SIZE - 2048;

    ASSERT_EQ(read(last, 2048, &got), 0);
    EXPECT_EQ(got, base_bytes(last, 2048));
    EXPECT_THAT(top_calls("bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(top, " + std::to_string(last) +
                            ", 2048, 0, 1, 0x40)"));
}

TEST_F(CopyOnRead, inactive_node_reads_through_and_writes_nothing)
{
    std::vector<uint8_t> got;

    top_->open_flags |= BDRV_O_INACTIVE;
    ASSERT_EQ(read(16384, 8192, &got), 0);
    top_->open_flags &= ~BDRV_O_INACTIVE;
    EXPECT_EQ(got, base_bytes(16384, 8192));
    EXPECT_THAT(top_calls("bdrv_co_pwritev_part"), IsEmpty());
    // Still unallocated in top: the data came from base without leaving a copy.
    EXPECT_EQ(bdrv_is_allocated(top_, 16384, 8192, nullptr), 0);
}

TEST_F(CopyOnRead, all_zero_chunk_becomes_a_zero_write_even_when_compression_was_asked)
{
    test_block_driver_fill(top_t_.get(), "bdrv_co_pwrite_zeroes");
    // Zeroes four clusters, [32768, 49152). The two reads below take two clusters each, and the
    // last one starts at 49152, the first byte that still holds the pattern.
    std::fill(base_t_->data.begin() + 32768, base_t_->data.begin() + 49152, 0);
    std::vector<uint8_t> got;

    ASSERT_EQ(read(32768, 8192, &got), 0);
    ASSERT_EQ(read(40960, 8192, &got, COR | BDRV_REQ_WRITE_COMPRESSED), 0);
    EXPECT_EQ(got, std::vector<uint8_t>(8192, 0));
    EXPECT_THAT(top_calls("bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(top, 32768, 8192, 0x0)",
                            "bdrv_co_pwrite_zeroes(top, 40960, 8192, 0x0)"));
    EXPECT_THAT(top_calls("bdrv_co_pwritev_part"), IsEmpty());

    /* Data asked to be compressed, on a driver that cannot: the read fails. */
    EXPECT_EQ(read(49152, 4096, &got, COR | BDRV_REQ_WRITE_COMPRESSED), -ENOTSUP);
}

TEST_F(CopyOnRead, at_most_sixteen_chunk_tasks_reach_the_driver_at_once)
{
    park_job();
    // Limits each chunk to one cluster, so the 20-cluster read needs 20 chunk tasks, more than may
    // run together.
    top_->bl.max_transfer = 4096;
    std::vector<uint8_t> got;
    AsyncRequest req{[&] { return co_read(0, 20 * 4096, &got, COR); }};

    test_block_driver_close_gate(top_t_.get(), "bdrv_co_preadv_part");
    req.start();
    // Sixteen chunks are parked in the driver; the other four can't start until one of those
    // finishes.
    EXPECT_EQ(test_block_driver_parked(top_t_.get(), "bdrv_co_preadv_part"), 16u);
    EXPECT_EQ(top_->cor_requests, 16u);
    EXPECT_FALSE(req.done);

    test_block_driver_open_gate(top_t_.get(), "bdrv_co_preadv_part");
    EXPECT_EQ(req.wait(), 0);
    EXPECT_EQ(got, base_bytes(0, 20 * 4096));
    EXPECT_EQ(top_calls("bdrv_co_pwritev_part").size(), 20u);
    EXPECT_EQ(top_->cor_requests, 0u);
    EXPECT_EQ(reschedules(), 20);
}

/* The chunk read of top: fails at once at FAILING_OFFSET, else the fixture's slot. */
constexpr int64_t FAILING_OFFSET = 3 * 4096;
// The replacement below is a plain function with no state of its own, so the slot it stands in for
// is kept here.
decltype(BlockDriver::bdrv_co_preadv_part) plain_chunk_read;

int failing_chunk_read(BlockDriverState *bs, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                       size_t yiov_offset, BdrvRequestFlags flags)
{
    // Returns before reaching the fixture's slot, so this chunk neither parks at the gate nor
    // appears in the call log.
    if (offset == FAILING_OFFSET) {
        return -EIO;
    }
    return plain_chunk_read(bs, offset, bytes, yiov, yiov_offset, flags);
}

TEST_F(CopyOnRead, failing_chunk_fails_the_read_and_no_chunk_starts_after_it)
{
    park_job();
    top_->bl.max_transfer = 4096;
    // Save the slot before replacing it; in the other order failing_chunk_read would call itself
    // without end.
    plain_chunk_read = top_t_->drv.bdrv_co_preadv_part;
    top_t_->drv.bdrv_co_preadv_part = failing_chunk_read;
    std::vector<uint8_t> got;
    AsyncRequest req{[&] { return co_read(0, 20 * 4096, &got, COR); }};

    test_block_driver_close_gate(top_t_.get(), "bdrv_co_preadv_part");
    req.start();
    /* Three chunks wait in the driver, the fourth failed: the loop started nothing more. */
    EXPECT_EQ(test_block_driver_parked(top_t_.get(), "bdrv_co_preadv_part"), 3u);
    // The failed chunk has already given its count back, leaving the three that are parked.
    EXPECT_EQ(top_->cor_requests, 3u);
    test_block_driver_open_gate(top_t_.get(), "bdrv_co_preadv_part");
    EXPECT_EQ(req.wait(), -EIO);

    EXPECT_THAT(top_calls("bdrv_co_preadv_part"),
                ElementsAre("bdrv_co_preadv_part(top, 0, 4096, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(top, 4096, 4096, 0, 1, 0x0)",
                            "bdrv_co_preadv_part(top, 8192, 4096, 0, 1, 0x0)"));
    EXPECT_EQ(top_->cor_requests, 0u);
    EXPECT_EQ(reschedules(), 4) << "three copied chunks and the failed one";
}

TEST_F(CopyOnRead, counted_writes_raise_cor_requests_for_their_duration)
{
    park_job();
    std::vector<uint8_t> got;
    ASSERT_EQ(read(0, 8192, &got), 0);
    ASSERT_EQ(reschedules(), 1);
    // Switched on after the read, whose 8192 bytes were copied as one chunk and account for the
    // single reschedule so far.
    top_->cor_requests_tracking = true;

    /* Fully allocated: not counted. */
    EXPECT_EQ(write(0, 8192), 0);
    EXPECT_EQ(reschedules(), 1);

    /* Touching an unallocated piece: counted while it runs. */
    test_block_driver_close_gate(top_t_.get(), "bdrv_co_pwritev_part");
    // [4096, 12288) straddles the boundary: its first cluster was copied up by the read, its
    // second is unallocated, and that is enough for the whole write to count once. The buffer
    // belongs to the lambda so that it survives while the write is parked.
    AsyncRequest req{[&] {
        std::vector<uint8_t> buf(8192, 0x33);
        return bdrv_co_pwrite(edge_, 4096, 8192, buf.data(), BdrvRequestFlags(0));
    }};
    req.start();
    EXPECT_EQ(top_->cor_requests, 1u);
    test_block_driver_open_gate(top_t_.get(), "bdrv_co_pwritev_part");
    EXPECT_EQ(req.wait(), 0);
    EXPECT_EQ(top_->cor_requests, 0u);
    EXPECT_EQ(reschedules(), 2);

    /* A failing one falls as well. */
    test_block_driver_fail(top_t_.get(), "bdrv_co_pwritev_part", EIO);
    EXPECT_EQ(write(65536, 512), -EIO);
    EXPECT_EQ(top_->cor_requests, 0u);
    EXPECT_EQ(reschedules(), 3);
    top_->cor_requests_tracking = false;
}

TEST_F(CopyOnRead, without_tracking_writes_are_not_counted)
{
    // The job is parked so that a reschedule would be seen if this write to an unallocated cluster
    // were counted.
    park_job();
    EXPECT_EQ(write(65536, 4096), 0);
    EXPECT_EQ(reschedules(), 0);
}

} // namespace

} // namespace io_cor_test
