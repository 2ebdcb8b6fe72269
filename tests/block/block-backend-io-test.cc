/*
 * Requests through a block backend: the byte-range and medium checks in
 * their order, the counting of each request form in the backend and in the
 * root node, forced unit access while the write cache is off, the requests
 * that wait while quiesced whatever their caller started, the trace points,
 * the synchronous wrappers in and out of coroutines, and the medium
 * queries.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "block/block-backend-internal.h"
#include "block/block-backend-messages.h"
#include "block/co-wrappers.h"
#include "block/passthrough.h"
#include "tests/support/error.h"
#include "tests/support/test-block-backend.h"
#include "tests/support/test-block-device.h"
#include "tests/support/trace-capture.h"
#include "tests/support/yom.h"
#include "util/iov.h"
#include "yapi/yapi-gen.h"
#include "yobject/ydict.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Adds an optional device with a tray to the base fixture's backend and node. Tests call attach to
// get the node and, if they need a tray, attach_device after it, since the device is attached to
// the backend in blk_.
class BackendIo : public BlockBackendNodeTest {
protected:
    void TearDown() override
    {
        // The device is detached while the backend still exists, so this comes before the base
        // class's TearDown. Tests without a device skip it.
        if (dev_) {
            blk_detach_dev(blk_, dev_);
            object_unref(dev_);
        }
        BlockBackendNodeTest::TearDown();
    }

    /* Attaches a device whose tray the test opens through device_. */
    void attach_device()
    {
        yom_test_init();
        dev_ = test_device_new("dev0");
        ASSERT_EQ(blk_attach_dev(blk_, dev_), 0);
        // The callbacks receive the address of device_, so a change a test makes to tray_open
        // takes effect at the next request.
        blk_set_dev_ops(blk_, &test_dev_ops, &device_);
    }

    // Picks out the recorded driver calls whose text starts with the prefix, so that other calls,
    // such as flushes, do not disturb a comparison.
    std::vector<std::string> io_calls(const char *prefix)
    {
        return test_block_driver_calls_starting(t_.get(), prefix);
    }

    DeviceState *dev_ = nullptr;
    TestDevice device_;
};

/* ---- Range and medium ---- */

TEST_F(BackendIo, a_negative_count_is_refused_before_the_medium_is_looked_at)
{
    // A backend with no node has no medium, so the error code shows which check came first.
    BlockBackend *empty = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    uint8_t buf[512] = {};

    // The negative count wins over the missing medium and gives -EIO; the same call with a count
    // of 0 gets as far as the medium check.
    EXPECT_EQ(blk_pread(empty, 0, -1, buf, {}), -EIO);
    EXPECT_EQ(blk_pread(empty, 0, 0, buf, {}), -ENOMEDIUM);
    // A negative offset is not looked at this early: with a valid count the missing medium is
    // reported first.
    EXPECT_EQ(blk_pwrite(empty, -1, 0, buf, {}), -ENOMEDIUM);
    EXPECT_EQ(blk_pdiscard(empty, 0, -1, {}), -EIO);
    EXPECT_EQ(blk_flush(empty), -ENOMEDIUM);
    EXPECT_EQ(blk_getlength(empty), -ENOMEDIUM);
    EXPECT_EQ(blk_nb_sectors(empty), -ENOMEDIUM);
    blk_unref(empty);
    attach();
}

TEST_F(BackendIo, ranges_outside_the_medium_give_eio_and_never_reach_the_node)
{
    attach(4096);
    // The medium ends at 4096. A request at 3840 for 512 bytes would end at 4352 and is refused,
    // while 3584 + 512 ends exactly at 4096 and passes. Offset 4097 is refused even for zero
    // bytes.
    struct Case {
        int64_t offset, bytes;
        int ret;
    } cases[] = {
        {-1, 0, -EIO},   {0, -1, -EIO},     {3840, 512, -EIO},
        {4097, 0, -EIO}, {4096, 512, -EIO}, {3584, 512, 0},
    };
    for (const Case &c : cases) {
        // A negative count converted to a size would ask for an enormous buffer, so those cases
        // get an empty one; they are refused before any data is touched.
        std::vector<uint8_t> buf(c.bytes < 0 ? 0 : c.bytes);
        test_block_calls_clear();
        EXPECT_EQ(blk_pread(blk_, c.offset, c.bytes, buf.data(), {}), c.ret)
            << c.offset << "+" << c.bytes;
        EXPECT_EQ(blk_pwrite(blk_, c.offset, c.bytes, buf.data(), {}), c.ret)
            << c.offset << "+" << c.bytes;
        EXPECT_EQ(blk_pdiscard(blk_, c.offset, c.bytes, {}), c.ret)
            << c.offset << "+" << c.bytes;
        // The accepted case leaves two calls and not three: the read and the write reach the
        // driver, but the discard succeeds without it, because this node is not opened to unmap.
        EXPECT_EQ(test_block_calls().size(), c.ret < 0 ? 0u : 2u) << c.offset << "+" << c.bytes;
    }
}

TEST_F(BackendIo, writes_beyond_the_end_reach_the_node_when_allowed)
{
    attach(4096);
    std::vector<uint8_t> buf(512, 0xab);

    // Lifts the backend's check against the end of the medium, which would otherwise refuse the
    // next write with -EIO.
    blk_set_allow_write_beyond_eof(blk_, true);
    // Covers bytes 3840 to 4351, so half of the write lies inside the old end and half beyond it.
    EXPECT_EQ(blk_pwrite(blk_, 4096 - 256, 512, buf.data(), {}), 0);
    EXPECT_THAT(io_calls("bdrv_co_pwritev_part"), testing::SizeIs(1));
    std::vector<uint8_t> data = test_block_driver_data(t_.get());
    // Stops the test before the indexing below could run past the data if the medium had not grown
    // to 4352 bytes.
    ASSERT_GE(data.size(), 4096u + 256);
    EXPECT_EQ(data[4096 - 256], 0xab);
    EXPECT_EQ(data[4096 + 255], 0xab);
}

TEST_F(BackendIo, an_open_tray_means_no_medium)
{
    attach(4096);
    attach_device();
    uint8_t buf[512] = {};

    EXPECT_TRUE(blk_is_available(blk_));
    device_.tray_open = true;
    // Inserted depends on the node and stays true, while available also asks the device about its
    // tray. The requests below follow the second.
    EXPECT_TRUE(blk_is_inserted(blk_));
    EXPECT_FALSE(blk_is_available(blk_));
    EXPECT_EQ(blk_pread(blk_, 0, 512, buf, {}), -ENOMEDIUM);
    EXPECT_EQ(blk_pwrite(blk_, 0, 512, buf, {}), -ENOMEDIUM);
    EXPECT_EQ(blk_pwrite_zeroes(blk_, 0, 512, {}), -ENOMEDIUM);
    EXPECT_EQ(blk_pdiscard(blk_, 0, 512, {}), -ENOMEDIUM);
    EXPECT_EQ(blk_flush(blk_), -ENOMEDIUM);
    EXPECT_EQ(blk_ioctl(blk_, 1, nullptr), -ENOMEDIUM);
    EXPECT_EQ(blk_getlength(blk_), -ENOMEDIUM);
    // Each request was turned away in the backend, so the driver saw none of them.
    EXPECT_THAT(test_block_calls(), IsEmpty());

    Error *err = nullptr;
    // Truncating and emptying also fill in an Error, so both the code and the message are checked.
    EXPECT_EQ(blk_truncate(blk_, 8192, false, PREALLOC_MODE_OFF, {}, &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), BLK_MSG_NO_MEDIUM);
    EXPECT_EQ(blk_make_empty(blk_, &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), BLK_MSG_NO_MEDIUM);

    // The tray is asked about anew each time, so closing it is enough to bring the medium back.
    device_.tray_open = false;
    EXPECT_EQ(blk_getlength(blk_), 4096);
}

/* ---- Counting and flags ---- */

/* What the backend's and the root node's in_flight were when the slot ran. */
struct InFlightSeen {
    // The driver's slots are plain function pointers and the lambdas put there cannot capture, so
    // the backend and the readings are passed through static members.
    static inline BlockBackend *blk;
    static inline int calls;
    static inline unsigned blk_count, bs_count;

    /* Closing the node flushes it too, after the backend is gone (blk null then). */
    static int record(BlockDriverState *bs)
    {
        if (!blk) {
            return 0;
        }
        calls++;
        // The counters are plain unsigned fields, so the atomic_ref is what makes these reads
        // atomic.
        blk_count = std::atomic_ref<unsigned>(blk->in_flight).load();
        bs_count = std::atomic_ref<unsigned>(bs->in_flight).load();
        return 0;
    }
};

// Points every request slot at the same recorder and then issues each request form once. The count
// seen in the node is 2 where the backend adds its own to the one the node's request layer takes,
// and 1 where only the node's is there.
TEST_F(BackendIo, reads_and_writes_count_in_the_node_too_the_others_only_in_the_backend)
{
    BlockDriver &drv = t_->drv;
    // The slots only record and return 0. No data is moved, so this test says nothing about buffer
    // contents.
    drv.bdrv_co_preadv_part = [](BlockDriverState *bs, int64_t, int64_t, YOVAIOVector *, size_t,
                                 BdrvRequestFlags) { return InFlightSeen::record(bs); };
    drv.bdrv_co_pwritev_part = [](BlockDriverState *bs, int64_t, int64_t, YOVAIOVector *,
                                  size_t,
                                  BdrvRequestFlags) { return InFlightSeen::record(bs); };
    drv.bdrv_co_pwrite_zeroes = [](BlockDriverState *bs, int64_t, int64_t, BdrvRequestFlags) {
        return InFlightSeen::record(bs);
    };
    drv.bdrv_co_pwritev_compressed_part = [](BlockDriverState *bs, int64_t, int64_t,
                                             YOVAIOVector *,
                                             size_t) { return InFlightSeen::record(bs); };
    drv.bdrv_co_pdiscard = [](BlockDriverState *bs, int64_t, int64_t) {
        return InFlightSeen::record(bs);
    };
    drv.bdrv_co_flush = [](BlockDriverState *bs) { return InFlightSeen::record(bs); };
    drv.bdrv_co_ioctl = [](BlockDriverState *bs, unsigned long int, void *) {
        return InFlightSeen::record(bs);
    };
    drv.bdrv_co_zone_report = [](BlockDriverState *bs, int64_t, unsigned int *,
                                 BlockZoneDescriptor *) { return InFlightSeen::record(bs); };
    drv.bdrv_co_zone_mgmt = [](BlockDriverState *bs, BlockZoneOp, int64_t, int64_t) {
        return InFlightSeen::record(bs);
    };
    drv.bdrv_co_zone_append = [](BlockDriverState *bs, int64_t *, YOVAIOVector *,
                                 BdrvRequestFlags) { return InFlightSeen::record(bs); };
    attach(65536);
    /* Discards reach drivers only on nodes opened to unmap; zone calls only zoned ones. */
    bs_->open_flags |= BDRV_O_DISCARD_UNMAP;
    bs_->bl.zoned = BLK_Z_HM;
    // Set only after the node has been opened; until then the recorder ignores whatever reaches
    // it.
    InFlightSeen::blk = blk_;
    std::vector<uint8_t> buf(65536);
    // The vector covers 4096 bytes. The part forms below pass 2048 bytes starting 2048 into it,
    // which ends exactly at its end.
    struct iovec iov = {buf.data(), 4096};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    unsigned int nr_zones = 1;
    BlockZoneDescriptor zone = {};
    int64_t append_offset = 0;

    // One request form with the node count expected while its slot runs. The backend's count is 1
    // for all of them, so it is not in the table.
    struct Case {
        const char *form;
        std::function<int()> issue;
        unsigned bs_count;
    } cases[] = {
        {"read", [&] { return blk_pread(blk_, 0, 4096, buf.data(), {}); }, 2},
        {"readv", [&] { return blk_preadv(blk_, 0, 4096, &yiov, {}); }, 2},
        {"readv_part", [&] { return blk_preadv_part(blk_, 0, 2048, &yiov, 2048, {}); }, 2},
        {"write", [&] { return blk_pwrite(blk_, 0, 4096, buf.data(), {}); }, 2},
        {"writev", [&] { return blk_pwritev(blk_, 0, 4096, &yiov, {}); }, 2},
        {"writev_part", [&] { return blk_pwritev_part(blk_, 0, 2048, &yiov, 2048, {}); }, 2},
        {"zeroes", [&] { return blk_pwrite_zeroes(blk_, 0, 4096, {}); }, 2},
        {"compressed", [&] { return blk_pwrite_compressed(blk_, 0, 65536, buf.data()); }, 2},
        {"discard", [&] { return blk_pdiscard(blk_, 0, 4096, {}); }, 1},
        {"flush", [&] { return blk_flush(blk_); }, 1},
        {"ioctl", [&] { return blk_ioctl(blk_, 1, nullptr); }, 1},
        {"zone_report", [&] { return blk_zone_report(blk_, 0, &nr_zones, &zone); }, 1},
        {"zone_mgmt", [&] { return blk_zone_mgmt(blk_, BLK_ZO_RESET, 0, 4096); }, 1},
        {"zone_append", [&] { return blk_zone_append(blk_, &append_offset, &yiov, {}); }, 1},
    };
    for (const Case &c : cases) {
        // Reset for each form, so that a count of exactly 1 afterwards proves the readings come
        // from this request.
        InFlightSeen::calls = 0;
        EXPECT_EQ(c.issue(), 0) << c.form;
        EXPECT_EQ(InFlightSeen::calls, 1) << c.form;
        EXPECT_EQ(InFlightSeen::blk_count, 1u) << c.form;
        EXPECT_EQ(InFlightSeen::bs_count, c.bs_count) << c.form;
        // Both counters must be back at zero once the call returns, or a later drain would wait
        // for a request that no longer exists.
        EXPECT_EQ(blk_->in_flight, 0u) << c.form;
        EXPECT_EQ(bs_->in_flight, 0u) << c.form;
    }
    // The static pointer outlives the test. Left set, it would make the flush at closing read a
    // backend that is already gone.
    InFlightSeen::blk = nullptr;
}

TEST_F(BackendIo, writes_force_unit_access_while_the_write_cache_is_off)
{
    // The driver declares the flag as supported, so the block layer passes it down with the write,
    // where the recorded call can show it.
    t_->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    attach(4096);
    std::vector<uint8_t> buf(512, 1);

    ASSERT_EQ(blk_pwrite(blk_, 0, 512, buf.data(), {}), 0);
    blk_set_enable_write_cache(blk_, false);
    ASSERT_EQ(blk_pwrite(blk_, 512, 512, buf.data(), {}), 0);
    blk_set_enable_write_cache(blk_, true);
    ASSERT_EQ(blk_pwrite(blk_, 1024, 512, buf.data(), {}), 0);
    // The last field holds the flags. All three writes were issued without any; only the middle
    // one, made while the cache was off, arrives with 0x10, the forced unit access bit.
    EXPECT_THAT(io_calls("bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(n, 0, 512, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(n, 512, 512, 0, 1, 0x10)",
                            "bdrv_co_pwritev_part(n, 1024, 512, 0, 1, 0x0)"));
}

TEST_F(BackendIo, zero_writes_keep_their_flags)
{
    // Unmapping is enabled on both sides, in the driver's supported flags here and in the node's
    // open flags below, so the caller's flag has no reason to be dropped on the way.
    t_->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
    test_block_driver_fill(t_.get(), "bdrv_co_pwrite_zeroes");
    attach(65536);
    bs_->open_flags |= BDRV_O_DISCARD_UNMAP;

    ASSERT_EQ(blk_pwrite_zeroes(blk_, 4096, 4096, BDRV_REQ_ALLOW_UNMAP), 0);
    // The flag arrives as 0x4 in a single call with the range unchanged.
    EXPECT_THAT(io_calls("bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(n, 4096, 4096, 0x4)"));
}

/* A coroutine that runs fn once entered, and tells whether it has finished. */
struct BackgroundRequest {
    std::function<int()> fn;
    bool done = false;
    // Starts at a value that is not the success code, so a request that never ran cannot pass for
    // one that returned 0.
    int ret = 1;

    // The coroutine keeps the address of this object, which therefore has to stay in place until
    // done is set. The request runs inside this call up to its first wait, so done is already true
    // on return if it never had to wait.
    void start()
    {
        Coroutine *co = yova_coroutine_create(
            [](void *opaque) {
                BackgroundRequest *r = static_cast<BackgroundRequest *>(opaque);
                r->ret = r->fn();
                r->done = true;
            },
            this);
        aio_co_enter(yova_get_aio_context(), co);
    }
};

// Holds one request open, quiesces the backend and then issues others. Those without
// BDRV_REQ_ALREADY_STARTED must wait for the end of the quiesced section, while a read carrying
// that flag must get through.
TEST_F(BackendIo, flush_ioctl_and_zone_requests_wait_even_beside_a_started_request)
{
    test_block_driver_fill(t_.get(), "bdrv_co_ioctl");
    test_block_driver_set_zoned(t_.get(), 4096, 16);
    attach(65536);
    bs_->bl.zoned = BLK_Z_HM;
    std::vector<uint8_t> buf(512);
    unsigned int nr_zones = 1;
    BlockZoneDescriptor zone = {};

    // The request is opened before the backend is quiesced, and it stays open until
    // blk_end_request at the end of the test.
    test_co_run([&] { blk_co_start_request(blk_); });
    BdrvChild *root = blk_root(blk_);
    // Calls the root child's callback directly, which quiesces the backend without waiting for
    // requests. A full drain would wait for the request opened above, which this test ends only
    // later.
    child_root.drained_begin(root);

    BackgroundRequest waiting[] = {
        {[&] { return blk_co_flush(blk_); }},
        {[&] { return blk_co_ioctl(blk_, 1, nullptr); }},
        {[&] { return blk_co_zone_report(blk_, 0, &nr_zones, &zone); }},
        {[&] { return blk_co_zone_mgmt(blk_, BLK_ZO_RESET, 0, 4096); }},
    };
    for (BackgroundRequest &r : waiting) {
        r.start();
        EXPECT_FALSE(r.done);
    }
    /* Only the started request is counted while the others wait. */
    EXPECT_EQ(blk_->in_flight, 1u);
    // The flag says that the caller has already opened the request, so the read neither waits nor
    // is held back by the quiesced state. Making it wait could deadlock a drain that is itself
    // waiting for that caller.
    BackgroundRequest started = {
        [&] { return blk_co_pread(blk_, 0, 512, buf.data(), BDRV_REQ_ALREADY_STARTED); }};
    started.start();
    EXPECT_TRUE(started.done);
    EXPECT_EQ(started.ret, 0);

    // Ending the section resumes the waiting requests. The slots do not wait for anything, so all
    // four have finished by the time this returns.
    child_root.drained_end(root);
    for (BackgroundRequest &r : waiting) {
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.ret, 0);
    }
    // Gives back the count taken by blk_co_start_request; the read with the flag did not do so.
    blk_end_request(blk_);
    EXPECT_EQ(blk_->in_flight, 0u);
}

TEST_F(BackendIo, reads_and_writes_are_traced_with_their_arguments)
{
    attach(4096);
    std::vector<uint8_t> buf(1024);
    TraceCapture trace({"blk_co_preadv", "blk_co_pwritev"});

    ASSERT_EQ(blk_pread(blk_, 512, 1024, buf.data(), {}), 0);
    ASSERT_EQ(blk_pwrite(blk_, 1024, 512, buf.data(), BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    std::string text = trace.take();
    // The backend is printed as a value that changes from run to run, so the text before it and
    // the text after it are matched separately.
    EXPECT_THAT(text, HasSubstr("blk_co_preadv blk "));
    EXPECT_THAT(text, HasSubstr(" offset 512 bytes 1024 flags 0x0\n"));
    EXPECT_THAT(text, HasSubstr("blk_co_pwritev blk "));
    EXPECT_THAT(text, HasSubstr(" offset 1024 bytes 512 flags 0x10\n"));
}

/* ---- Data and the synchronous forms ---- */

TEST_F(BackendIo, data_written_reads_back_in_and_out_of_coroutines)
{
    attach(65536);
    std::vector<uint8_t> out(4096), in(4096);
    for (size_t i = 0; i < out.size(); i++) {
        // Stored modulo 256, so 37 * 7 = 259 becomes 3. Neighbouring bytes differ, which makes
        // shifted data show up.
        out[i] = i * 7;
    }

    ASSERT_EQ(blk_pwrite(blk_, 8192, 4096, out.data(), {}), 0);
    ASSERT_EQ(blk_pread(blk_, 8192, 4096, in.data(), {}), 0);
    EXPECT_EQ(in, out);

    std::vector<uint8_t> in_co(4096);
    int ret = 1;
    // Inside a coroutine the synchronous forms run the request in that coroutine, while outside
    // one they have to create one and poll until it is done. Both ways must return the same data.
    test_co_run([&] {
        ret = blk_pread(blk_, 8192, 4096, in_co.data(), {});
        EXPECT_EQ(blk_getlength(blk_), 65536);
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(in_co, out);

    // Zeroes only the first 512 of the 4096 bytes written earlier, so the read has to show zeroes
    // there.
    ASSERT_EQ(blk_pwrite_zeroes(blk_, 8192, 512, {}), 0);
    ASSERT_EQ(blk_pread(blk_, 8192, 4096, in.data(), {}), 0);
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(in[512], out[512]);
}

TEST_F(BackendIo, truncate_resizes_the_medium)
{
    // Gives the test driver a truncate slot before the node is opened, as the resize is carried
    // out by the driver.
    test_block_driver_fill(t_.get(), "bdrv_co_truncate");
    attach(4096);

    EXPECT_EQ(blk_truncate(blk_, 8192, true, PREALLOC_MODE_OFF, {}, &error_abort), 0);
    EXPECT_EQ(blk_getlength(blk_), 8192);
    uint64_t sectors = 0;
    blk_get_geometry(blk_, &sectors);
    // The geometry counts sectors of 512 bytes: 8192 / 512 = 16.
    EXPECT_EQ(sectors, 16u);
}

TEST_F(BackendIo, eject_reports_the_tray_also_without_a_node)
{
    attach(4096);
    attach_device();
    TrayEvents events;
    // The event carries the backend's monitor name, so the backend needs one before the tray
    // moves.
    monitor_add_blk(blk_, "drive0", &error_abort);
    blk_eject(blk_, true);
    blk_eject(blk_, false);
    BlockBackend *empty = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    // This backend has no name, device or node, and the event is sent all the same. Both name
    // fields are empty, which leaves three spaces in a row in the expected text.
    blk_eject(empty, true);
    blk_unref(empty);
    // Takes back the name given above, so that the backend is as the fixture made it when TearDown
    // runs.
    monitor_remove_blk(blk_);
    EXPECT_THAT(events.log, ElementsAre("DEVICE_TRAY_MOVED drive0 dev0 open",
                                        "DEVICE_TRAY_MOVED drive0 dev0 closed",
                                        "DEVICE_TRAY_MOVED   open"));
}

TEST_F(BackendIo, lock_medium_reaches_the_node)
{
    attach(4096);
    // The trace point belongs to the node's function and not to the backend's, so seeing it proves
    // that the call was passed on.
    TraceCapture trace({"bdrv_lock_medium"});

    blk_lock_medium(blk_, true);
    EXPECT_THAT(trace.take(), HasSubstr(" locked 1\n"));
}

} // namespace
