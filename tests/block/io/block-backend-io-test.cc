/*
 * Requests through a block backend: the byte-range and medium checks in
 * their order, the counting of each request form in the backend and in the
 * root node, forced unit access while the write cache is off, the requests
 * that wait while quiesced whatever their caller started, the trace points,
 * the synchronous wrappers in and out of coroutines, and the medium
 * queries.
 */
#include <errno.h>
#include <inttypes.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "block/io/block-backend-internal.h"
#include "block/io/block-backend-messages.h"
#include "block/io/block-status.h"
#include "block/io/co-wrappers.h"
#include "block/io/passthrough.h"
#include "block/io/throttle-groups-internal.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-backend.h"
#include "tests/support/test-block-device.h"
#include "tests/support/trace-capture.h"
#include "tests/support/yom.h"
#include "util/emulator.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/memalign.h"
#include "yapi/yapi-gen.h"
#include "yobject/ydict.h"

namespace block_backend_io_test {

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Fixture for requests through one backend over one test node. A test fills extra driver slots
// with test_block_driver_fill before attach(), then changes the node's own fields (open_flags, bl)
// through bs_ afterwards. attach_device() is optional and comes on top, for tests that need a tray
// or a device name.
class BackendIo : public BlockBackendNodeTest {
protected:
    void TearDown() override
    {
        // dev_ stays null in tests that attach no device. Otherwise the device must leave the
        // backend while blk_ still exists, so this runs before the base class tears down, and the
        // fixture then drops its own reference.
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
        // The backend keeps a pointer to device_ as the opaque of its device callbacks. That is
        // why device_ is a fixture member: flipping device_.tray_open in a test changes what the
        // backend sees at its next query, with no further call.
        blk_set_dev_ops(blk_, &test_dev_ops, &device_);
    }

    // Matches by the start of the logged text, so a short prefix catches several slots:
    // "bdrv_co_pwrite" would return both bdrv_co_pwritev_part and bdrv_co_pwrite_zeroes calls.
    // Give the whole slot name when counting.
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
    // Without a medium, both checks have something to object to, so the error shows which ran
    // first. A count of -1 gives -EIO, hence it is tested before the medium. An offset of -1 with
    // count 0 gives -ENOMEDIUM, hence the offset is tested only after it.
    BlockBackend *empty = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    uint8_t buf[512] = {};

    EXPECT_EQ(blk_pread(empty, 0, -1, buf, {}), -EIO);
    EXPECT_EQ(blk_pread(empty, 0, 0, buf, {}), -ENOMEDIUM);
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
    // The medium is 4096 bytes. 3840 + 512 = 4352 runs past the end, while 3584 + 512 = 4096 ends
    // exactly on it and passes. An empty request may not start beyond the end either: offset 4097
    // with 0 bytes fails.
    struct Case {
        int64_t offset, bytes;
        int ret;
    } cases[] = {
        {-1, 0, -EIO},   {0, -1, -EIO},     {3840, 512, -EIO},
        {4097, 0, -EIO}, {4096, 512, -EIO}, {3584, 512, 0},
    };
    for (const Case &c : cases) {
        // A negative count would turn into a huge size_t in the vector's constructor, so those
        // cases get an empty buffer. They are refused before any data is touched.
        std::vector<uint8_t> buf(c.bytes < 0 ? 0 : c.bytes);
        test_block_calls_clear();
        EXPECT_EQ(blk_pread(blk_, c.offset, c.bytes, buf.data(), {}), c.ret)
            << c.offset << "+" << c.bytes;
        EXPECT_EQ(blk_pwrite(blk_, c.offset, c.bytes, buf.data(), {}), c.ret)
            << c.offset << "+" << c.bytes;
        EXPECT_EQ(blk_pdiscard(blk_, c.offset, c.bytes, {}), c.ret)
            << c.offset << "+" << c.bytes;
        // A good range leaves two calls in the log, the read and the write. The discard succeeds
        // too but is not logged, because this node was not opened with BDRV_O_DISCARD_UNMAP. A
        // refused range must leave the log empty for the three requests together.
        EXPECT_EQ(test_block_calls().size(), c.ret < 0 ? 0u : 2u) << c.offset << "+" << c.bytes;
    }
}

TEST_F(BackendIo, writes_beyond_the_end_reach_the_node_when_allowed)
{
    attach(4096);
    std::vector<uint8_t> buf(512, 0xab);

    blk_set_allow_write_beyond_eof(blk_, true);
    // The write covers bytes 3840 to 4351 of a 4096-byte medium, so half of it lies past the end.
    // Without the permission set above, the same range gives -EIO. The checks below look at its
    // first and last byte, so a write cut off at the old end would be noticed.
    EXPECT_EQ(blk_pwrite(blk_, 4096 - 256, 512, buf.data(), {}), 0);
    EXPECT_THAT(io_calls("bdrv_co_pwritev_part"), testing::SizeIs(1));
    std::vector<uint8_t> data = test_block_driver_data(t_.get());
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
    // Inserted and available are different questions: the node is still attached, so the backend
    // counts as inserted, but the open tray makes it unavailable. The requests below follow
    // availability.
    EXPECT_TRUE(blk_is_inserted(blk_));
    EXPECT_FALSE(blk_is_available(blk_));
    EXPECT_EQ(blk_pread(blk_, 0, 512, buf, {}), -ENOMEDIUM);
    EXPECT_EQ(blk_pwrite(blk_, 0, 512, buf, {}), -ENOMEDIUM);
    EXPECT_EQ(blk_pwrite_zeroes(blk_, 0, 512, {}), -ENOMEDIUM);
    EXPECT_EQ(blk_pdiscard(blk_, 0, 512, {}), -ENOMEDIUM);
    EXPECT_EQ(blk_flush(blk_), -ENOMEDIUM);
    EXPECT_EQ(blk_ioctl(blk_, 1, nullptr), -ENOMEDIUM);
    EXPECT_EQ(blk_getlength(blk_), -ENOMEDIUM);
    // None of the refused requests may have got as far as the driver. The two calls after this one
    // are kept apart because they also report through an Error, whose text is checked.
    EXPECT_THAT(test_block_calls(), IsEmpty());

    Error *err = nullptr;
    EXPECT_EQ(blk_truncate(blk_, 8192, false, PREALLOC_MODE_OFF, {}, &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), BLK_MSG_NO_MEDIUM);
    EXPECT_EQ(blk_make_empty(blk_, &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), BLK_MSG_NO_MEDIUM);

    // Closing the tray is enough to make the medium usable again, since the tray is asked about at
    // each request rather than remembered.
    device_.tray_open = false;
    EXPECT_EQ(blk_getlength(blk_), 4096);
}

/* ---- Counting and flags ---- */

/* What the backend's and the root node's in_flight were when the slot ran. */
struct InFlightSeen {
    // Static because the driver slots are plain function pointers and can carry no context of
    // their own. The test sets blk before its requests and clears it at the end, which also tells
    // record() when to stop looking at the backend.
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
        // The counters are plain unsigned fields, read here through atomic_ref as in the
        // multi-threaded tests. The slot runs in the middle of the request, so this is the count
        // while the request is under way, not before or after it.
        blk_count = std::atomic_ref<unsigned>(blk->in_flight).load();
        bs_count = std::atomic_ref<unsigned>(bs->in_flight).load();
        return 0;
    }
};

TEST_F(BackendIo, reads_and_writes_count_in_the_node_too_the_others_only_in_the_backend)
{
    // The slots are replaced before attach(), and each only samples the counters and returns 0. No
    // data moves, so the cases below judge the counting alone.
    BlockDriver &drv = t_->drv;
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
    InFlightSeen::blk = blk_;
    std::vector<uint8_t> buf(65536);
    struct iovec iov = {buf.data(), 4096};
    YOVAIOVector yiov;
    yova_iovec_init_external(&yiov, &iov, 1);
    unsigned int nr_zones = 1;
    BlockZoneDescriptor zone = {};
    int64_t append_offset = 0;

    // bs_count is the node's expected in_flight while the driver runs. The node layer counts each
    // request once; for reads and writes, including zero and compressed writes, the backend adds a
    // second count, giving 2. Discard, flush, ioctl and the zone requests, zone append among them,
    // stay at 1.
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
        // Reset for each case, so that the expected value 1 proves that this form reached its slot
        // exactly once. Without it, a form that never arrived would be judged by the counts the
        // previous one left behind.
        InFlightSeen::calls = 0;
        EXPECT_EQ(c.issue(), 0) << c.form;
        EXPECT_EQ(InFlightSeen::calls, 1) << c.form;
        EXPECT_EQ(InFlightSeen::blk_count, 1u) << c.form;
        EXPECT_EQ(InFlightSeen::bs_count, c.bs_count) << c.form;
        // Both counters must be back at 0 once the call returns. A count left over would make a
        // later drain wait for a request that no longer exists.
        EXPECT_EQ(blk_->in_flight, 0u) << c.form;
        EXPECT_EQ(bs_->in_flight, 0u) << c.form;
    }
    // The static outlives the test, and closing the node flushes it once more after the backend is
    // gone. Clearing the pointer keeps record() from reading a freed backend.
    InFlightSeen::blk = nullptr;
}

TEST_F(BackendIo, writes_force_unit_access_while_the_write_cache_is_off)
{
    // The driver declares the flag as supported so that it can show up in the logged write itself.
    // The callers below pass no flags: the 0x10 of the second write is added by the backend
    // because the cache is off, and the third write shows that it goes away again.
    t_->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    attach(4096);
    std::vector<uint8_t> buf(512, 1);

    ASSERT_EQ(blk_pwrite(blk_, 0, 512, buf.data(), {}), 0);
    blk_set_enable_write_cache(blk_, false);
    ASSERT_EQ(blk_pwrite(blk_, 512, 512, buf.data(), {}), 0);
    blk_set_enable_write_cache(blk_, true);
    ASSERT_EQ(blk_pwrite(blk_, 1024, 512, buf.data(), {}), 0);
    EXPECT_THAT(io_calls("bdrv_co_pwritev_part"),
                ElementsAre("bdrv_co_pwritev_part(n, 0, 512, 0, 1, 0x0)",
                            "bdrv_co_pwritev_part(n, 512, 512, 0, 1, 0x10)",
                            "bdrv_co_pwritev_part(n, 1024, 512, 0, 1, 0x0)"));
}

TEST_F(BackendIo, zero_writes_keep_their_flags)
{
    t_->supported_zero_flags = BDRV_REQ_ALLOW_UNMAP;
    test_block_driver_fill(t_.get(), "bdrv_co_pwrite_zeroes");
    attach(65536);
    // The unmap flag needs a driver that supports it and a node opened to unmap, and both are
    // arranged here. The 0x4 in the log is then just the caller's BDRV_REQ_ALLOW_UNMAP, with
    // nothing added or lost on the way.
    bs_->open_flags |= BDRV_O_DISCARD_UNMAP;

    ASSERT_EQ(blk_pwrite_zeroes(blk_, 4096, 4096, BDRV_REQ_ALLOW_UNMAP), 0);
    EXPECT_THAT(io_calls("bdrv_co_pwrite_zeroes"),
                ElementsAre("bdrv_co_pwrite_zeroes(n, 4096, 4096, 0x4)"));
}

/* A coroutine that runs fn once entered, and tells whether it has finished. */
struct BackgroundRequest {
    std::function<int()> fn;
    bool done = false;
    // Starts at 1, which is neither success (0) nor a negative errno, so a request that never
    // finished cannot be mistaken for one that did.
    int ret = 1;

    // Enters the coroutine at once and returns when it yields or ends, so done can be tested right
    // after the call. The coroutine keeps a pointer to this object, which therefore has to stay in
    // place until done is true.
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

TEST_F(BackendIo, flush_ioctl_and_zone_requests_wait_even_beside_a_started_request)
{
    test_block_driver_fill(t_.get(), "bdrv_co_ioctl");
    test_block_driver_set_zoned(t_.get(), 4096, 16);
    attach(65536);
    bs_->bl.zoned = BLK_Z_HM;
    std::vector<uint8_t> buf(512);
    unsigned int nr_zones = 1;
    BlockZoneDescriptor zone = {};

    // Counts a request by hand, as a caller would that issues several parts under one count. It is
    // a coroutine function, hence the wrapper. The matching blk_end_request() comes at the end of
    // the test.
    test_co_run([&] { blk_co_start_request(blk_); });
    BdrvChild *root = blk_root(blk_);
    // Quiesces only the backend, by calling the root edge's callback directly. A full drained
    // section on the node would wait for in_flight to fall to 0, and the started request holds it
    // at 1 until the end of the test, so it would never return.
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
    // A part of an already started request must not queue: its starter would wait for it while the
    // section waits for the starter. The flag lets this read through during the quiesced state, so
    // it is done as soon as start() returns.
    BackgroundRequest started = {
        [&] { return blk_co_pread(blk_, 0, 512, buf.data(), BDRV_REQ_ALREADY_STARTED); }};
    started.start();
    EXPECT_TRUE(started.done);
    EXPECT_EQ(started.ret, 0);

    // Ending the section wakes the queued requests, and their results are checked right after it.
    // The driver answers without a gate here, so each coroutine runs to its end without polling
    // the loop.
    child_root.drained_end(root);
    for (BackgroundRequest &r : waiting) {
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.ret, 0);
    }
    blk_end_request(blk_);
    EXPECT_EQ(blk_->in_flight, 0u);
}

TEST_F(BackendIo, reads_and_writes_are_traced_with_their_arguments)
{
    attach(4096);
    std::vector<uint8_t> buf(1024);
    // Captures only these two trace events. The backend's address is printed between "blk " and "
    // offset" and differs from run to run, so each line is checked in two pieces around it.
    TraceCapture trace({"blk_co_preadv", "blk_co_pwritev"});

    ASSERT_EQ(blk_pread(blk_, 512, 1024, buf.data(), {}), 0);
    ASSERT_EQ(blk_pwrite(blk_, 1024, 512, buf.data(), BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    std::string text = trace.take();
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
        // The product is cut to a byte: i = 37 gives 259, stored as 3. Neighbouring bytes differ,
        // so data that came back shifted by one would not compare equal.
        out[i] = i * 7;
    }

    ASSERT_EQ(blk_pwrite(blk_, 8192, 4096, out.data(), {}), 0);
    ASSERT_EQ(blk_pread(blk_, 8192, 4096, in.data(), {}), 0);
    EXPECT_EQ(in, out);

    std::vector<uint8_t> in_co(4096);
    int ret = 1;
    // Inside a coroutine the same synchronous calls have to work without starting a nested event
    // loop run of their own. ret starts at 1 so that a body that never ran would fail the check
    // after it.
    test_co_run([&] {
        ret = blk_pread(blk_, 8192, 4096, in_co.data(), {});
        EXPECT_EQ(blk_getlength(blk_), 65536);
    });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(in_co, out);

    // Zeroes only the first 512 of the 4096 bytes written before. The read back covers the whole
    // range, to see the zeroed part and the first byte after it.
    ASSERT_EQ(blk_pwrite_zeroes(blk_, 8192, 512, {}), 0);
    ASSERT_EQ(blk_pread(blk_, 8192, 4096, in.data(), {}), 0);
    EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(in[512], out[512]);
}

TEST_F(BackendIo, truncate_resizes_the_medium)
{
    test_block_driver_fill(t_.get(), "bdrv_co_truncate");
    attach(4096);

    EXPECT_EQ(blk_truncate(blk_, 8192, true, PREALLOC_MODE_OFF, {}, &error_abort), 0);
    EXPECT_EQ(blk_getlength(blk_), 8192);
    uint64_t sectors = 0;
    blk_get_geometry(blk_, &sectors);
    // The geometry is given in 512-byte sectors: 8192 / 512 = 16. It has to follow the new length,
    // not the 4096 bytes the node was opened with.
    EXPECT_EQ(sectors, 16u);
}

TEST_F(BackendIo, eject_reports_the_tray_also_without_a_node)
{
    attach(4096);
    attach_device();
    TrayEvents events;
    // The monitor name is what the event reports as the first field, so the backend needs one
    // before it is ejected. The empty backend has neither a name nor a device, and both fields of
    // its event are blank, which leaves three spaces before "open".
    monitor_add_blk(blk_, "drive0", &error_abort);
    blk_eject(blk_, true);
    blk_eject(blk_, false);
    BlockBackend *empty = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    blk_eject(empty, true);
    blk_unref(empty);
    monitor_remove_blk(blk_);
    EXPECT_THAT(events.log, ElementsAre("DEVICE_TRAY_MOVED drive0 dev0 open",
                                        "DEVICE_TRAY_MOVED drive0 dev0 closed",
                                        "DEVICE_TRAY_MOVED   open"));
}

TEST_F(BackendIo, lock_medium_reaches_the_node)
{
    attach(4096);
    TraceCapture trace({"bdrv_lock_medium"});

    blk_lock_medium(blk_, true);
    EXPECT_THAT(trace.take(), HasSubstr(" locked 1\n"));
}

TEST_F(BackendIo, copy_range_checks_both_ranges_before_the_node_sees_it)
{
    test_block_driver_fill(t_.get(), "bdrv_co_copy_range_from");
    test_block_driver_fill(t_.get(), "bdrv_co_copy_range_to");
    attach(16384);
    // The medium is 16384 bytes, so 14336 + 4096 = 18432 is too far, once as source and once as
    // destination. Both ends have to be checked up front, since a copy with a bad destination may
    // not even begin reading.
    struct Case {
        int64_t src, dst, bytes;
        int ret;
    } cases[] = {
        {0, 8192, 4096, 0},   {14336, 0, 4096, -EIO}, {0, 14336, 4096, -EIO},
        {-512, 0, 512, -EIO}, {0, 0, -1, -EIO},
    };
    for (const Case &c : cases) {
        test_block_calls_clear();
        int ret = 1;
        test_co_run(
            [&] { ret = blk_co_copy_range(blk_, c.src, blk_, c.dst, c.bytes, {}, {}); });
        EXPECT_EQ(ret, c.ret) << c.src << " " << c.dst;
        EXPECT_EQ(io_calls("bdrv_co_copy_range_from").size(), c.ret ? 0u : 1u)
            << c.src << " " << c.dst;
    }
}

TEST_F(BackendIo, block_status_is_asked_of_the_root_node)
{
    test_block_driver_fill(t_.get(), "bdrv_co_block_status");
    attach(65536);
    // Only the first 8192 bytes are marked as data. The allocation query over 65536 bytes
    // therefore answers 1 with pnum 8192, the length for which that answer holds. The second query
    // starts right behind the data and gets its full 4096 bytes back as not being data.
    test_node_set_status(bs_, 0, 8192, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    int64_t pnum = 0;
    int ret = -1;

    test_co_run(
        [&] { ret = blk_co_is_allocated_above(blk_, nullptr, false, 0, 65536, &pnum); });
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(pnum, 8192);
    test_co_run([&] {
        ret = blk_co_block_status_above(blk_, nullptr, 8192, 4096, &pnum, nullptr, nullptr);
    });
    EXPECT_GE(ret, 0);
    EXPECT_FALSE(ret & BDRV_BLOCK_DATA);
    EXPECT_EQ(pnum, 4096);
}

/* ---- Medium facts and limits ---- */

TEST_F(BackendIo, transfer_limits_follow_the_node_or_default_without_one)
{
    BlockBackend *empty = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    // With no node the alignment is 512 and the transfer limit is the largest int rounded down to
    // it: 2147483647 becomes 2147483136, which is 2^31 - 512.
    EXPECT_EQ(blk_get_request_alignment(empty), 512u);
    EXPECT_EQ(blk_get_max_transfer(empty), 2147483136u);
    EXPECT_EQ(blk_get_max_hw_transfer(empty), 2147483136u);
    blk_unref(empty);

    attach(4096);
    // A limit of 0 means none. Each result is capped at the largest int and rounded down to the
    // alignment: 1000 becomes 512, and 0x90000000 with alignment 4096 becomes 2^31 - 4096 =
    // 2147479552. The hardware limit only narrows want_hw, which is also held by max_transfer:
    // 65536 with 1 << 20 gives 65536 for both.
    struct Case {
        uint32_t align, max_transfer;
        uint64_t max_hw_transfer;
        uint32_t want_max;
        uint64_t want_hw;
    } cases[] = {
        {4096, 0, 0, 2147479552, 2147479552},           {512, 65536, 0, 65536, 65536},
        {512, 0, 1 << 20, 2147483136, 1 << 20},         {512, 65536, 1 << 20, 65536, 65536},
        {4096, 0x90000000u, 0, 2147479552, 2147479552}, {512, 1000, 0, 512, 512},
        {512, 0, 1ull << 40, 2147483136, 2147483136},
    };
    for (const Case &c : cases) {
        bs_->bl.request_alignment = c.align;
        bs_->bl.max_transfer = c.max_transfer;
        bs_->bl.max_hw_transfer = c.max_hw_transfer;
        EXPECT_EQ(blk_get_request_alignment(blk_), c.align);
        EXPECT_EQ(blk_get_max_transfer(blk_), c.want_max) << c.max_transfer;
        EXPECT_EQ(blk_get_max_hw_transfer(blk_), c.want_hw) << c.max_hw_transfer;
    }
    bs_->bl.request_alignment = 512;
    bs_->bl.max_iov = 1024;
    // A hardware limit of 0 means unknown, and the answer falls back to max_iov, 1024. Once it is
    // set to 16 it is returned as it stands, while blk_get_max_iov() goes on reporting the node's
    // own 1024.
    bs_->bl.max_hw_iov = 0;
    EXPECT_EQ(blk_get_max_hw_iov(blk_), 1024);
    bs_->bl.max_hw_iov = 16;
    EXPECT_EQ(blk_get_max_hw_iov(blk_), 16);
    EXPECT_EQ(blk_get_max_iov(blk_), 1024);
}

TEST_F(BackendIo, flags_come_from_the_node_then_from_the_saved_root_state)
{
    attach(4096);
    EXPECT_EQ(blk_get_flags(blk_), bdrv_get_flags(bs_));
    // Taken while the node is still attached. After blk_remove_bs() the backend has no node to ask
    // and answers from the state it saved on removal, which must hold the same flags.
    int flags = bs_->open_flags;
    blk_remove_bs(blk_);
    EXPECT_EQ(blk_get_flags(blk_), flags);
    EXPECT_EQ(blk_insert_bs(blk_, bs_, &error_abort), 0);
}

TEST_F(BackendIo, probes_need_an_available_medium)
{
    attach(4096);
    attach_device();
    BlockSizes bsz = {};
    HDGeometry geo = {};

    device_.tray_open = true;
    EXPECT_EQ(blk_probe_blocksizes(blk_, &bsz), -ENOMEDIUM);
    EXPECT_EQ(blk_probe_geometry(blk_, &geo), -ENOMEDIUM);
    device_.tray_open = false;
    // Installed only after the refusals above, which come from the open tray and not from the
    // driver. The initialiser fills the fields in order, so phys is the 4096 checked below.
    t_->drv.bdrv_probe_blocksizes = [](BlockDriverState *, BlockSizes *out) {
        *out = {4096, 512};
        return 0;
    };
    EXPECT_EQ(blk_probe_blocksizes(blk_, &bsz), 0);
    EXPECT_EQ(bsz.phys, 4096u);
}

TEST_F(BackendIo, buffers_are_aligned_for_the_node_or_the_page_without_one)
{
    attach(4096);
    // 8192 is more than a page, so a result aligned only to 4096 bytes is not enough. Without a
    // backend, below, the page alignment applies, and a size of 0 still has to give a pointer that
    // can be freed with yova_vfree().
    bs_->bl.opt_mem_alignment = 8192;
    void *buf = blk_blockalign(blk_, 100);
    EXPECT_EQ((uintptr_t)buf % 8192, 0u);
    yova_vfree(buf);
    buf = blk_try_blockalign(nullptr, 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ((uintptr_t)buf % 4096, 0u);
    yova_vfree(buf);
    EXPECT_TRUE(blk_register_buf(blk_, nullptr, 0, &error_abort));
}

/* ---- VM state ---- */

class BackendVmstate : public BackendIo {
protected:
    void SetUp() override
    {
        BackendIo::SetUp();
        for (const char *slot : {"bdrv_co_save_vmstate", "bdrv_co_load_vmstate"}) {
            ASSERT_TRUE(test_block_driver_fill(t_.get(), slot)) << slot;
        }
        // Replaces the flush with one that logs itself with the node's name and succeeds, so that
        // a flush and a save appear in one ordered list. It is set before attach(), which this
        // fixture already calls: its tests must not attach again.
        t_->drv.bdrv_co_flush = [](BlockDriverState *bs) {
            test_log_call(test_block_driver_of(bs->drv), "bdrv_co_flush", "%s",
                          bdrv_get_node_name(bs));
            return 0;
        };
        attach(65536);
    }

    std::vector<std::string> vmstate_calls()
    {
        std::vector<std::string> calls;
        for (const std::string &c : test_block_driver_calls(t_.get())) {
            // Keeps the order of the log but drops everything else, so that a test can compare
            // complete lists. Both the save and the load slot contain "vmstate" in their names.
            if (c.find("vmstate") != std::string::npos || c.starts_with("bdrv_co_flush")) {
                calls.push_back(c);
            }
        }
        return calls;
    }
};

TEST_F(BackendVmstate, a_save_reaches_the_image_before_the_call_returns_and_loads_back)
{
    std::vector<uint8_t> out(4096), in(4096);
    for (size_t i = 0; i < out.size(); i++) {
        // The period of 251 is no divisor of a buffer or sector size, so blocks in the wrong place
        // show up: out[0] is 0, but out[256] is 5 and out[512] is 10.
        out[i] = i % 251;
    }

    ASSERT_EQ(blk_save_vmstate(blk_, out.data(), 0, 4096), 4096);
    // The log is read straight after the call: one write with exactly the caller's offset and
    // size, so nothing is left in a buffer. No flush follows, since the write cache is on. Success
    // is the byte count, 4096, not 0.
    EXPECT_THAT(vmstate_calls(), ElementsAre("bdrv_co_save_vmstate(n, 0, 4096)"));
    std::vector<uint8_t> stored = test_block_driver_vmstate(t_.get());
    ASSERT_GE(stored.size(), 4096u);
    EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 4096), out);

    ASSERT_EQ(blk_load_vmstate(blk_, in.data(), 0, 4096), 4096);
    EXPECT_EQ(in, out);
}

TEST_F(BackendVmstate, a_load_from_the_start_prefetches_eight_buffers)
{
    std::vector<uint8_t> in(4096);

    ASSERT_EQ(blk_load_vmstate(blk_, in.data(), 0, 4096), 4096);
    std::vector<std::string> want;
    for (int i = 0; i < 8; i++) {
        // A small load from offset 0 still makes the driver see eight reads of 1 MiB each, at 0,
        // 1048576 and so on up to 7 << 20 = 7340032. The match ignores their order, as only the
        // set of reads matters.
        want.push_back(string_printf("bdrv_co_load_vmstate(n, %d, 1048576)", i << 20));
    }
    EXPECT_THAT(vmstate_calls(), testing::UnorderedElementsAreArray(want));
}

TEST_F(BackendVmstate, driver_failures_are_returned_by_the_call)
{
    std::vector<uint8_t> buf(4096);

    test_block_driver_fail(t_.get(), "bdrv_co_save_vmstate", EIO);
    EXPECT_EQ(blk_save_vmstate(blk_, buf.data(), 0, 4096), -EIO);
    // An error of 0 switches the failure off again, so the load below fails for its own reason.
    // The load gets its data through the prefetching reads, and their error must still come out of
    // the call that wanted the data.
    test_block_driver_fail(t_.get(), "bdrv_co_save_vmstate", 0);
    test_block_driver_fail(t_.get(), "bdrv_co_load_vmstate", EIO);
    EXPECT_EQ(blk_load_vmstate(blk_, buf.data(), 0, 4096), -EIO);
}

TEST_F(BackendVmstate, with_the_write_cache_off_a_save_flushes_after_its_write)
{
    std::vector<uint8_t> buf(512, 7);

    blk_set_enable_write_cache(blk_, false);
    ASSERT_EQ(blk_save_vmstate(blk_, buf.data(), 1 << 20, 512), 512);
    // The order counts: a flush before the write would not make the new state durable. The call
    // still returns the 512 bytes written, not the flush's result.
    EXPECT_THAT(vmstate_calls(),
                ElementsAre("bdrv_co_save_vmstate(n, 1048576, 512)", "bdrv_co_flush(n)"));
}

TEST_F(BackendVmstate, no_medium_no_state)
{
    attach_device();
    std::vector<uint8_t> buf(512);

    device_.tray_open = true;
    EXPECT_EQ(blk_save_vmstate(blk_, buf.data(), 0, 512), -ENOMEDIUM);
    EXPECT_EQ(blk_load_vmstate(blk_, buf.data(), 0, 512), -ENOMEDIUM);
    EXPECT_THAT(vmstate_calls(), IsEmpty());
}

/* ---- Error policy ---- */

TEST_F(BackendIo, the_policy_of_the_direction_decides_the_action)
{
    attach();
    // Only the two conditional policies look at the error. ENOSPC stops the machine for ENOSPC
    // alone and reports anything else, while STOP stops for both. REPORT and IGNORE give the same
    // action whatever the error.
    struct Case {
        BlockdevOnError policy;
        int error;
        BlockErrorAction action;
    } cases[] = {
        {BLOCKDEV_ON_ERROR_REPORT, EIO, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_REPORT, ENOSPC, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_IGNORE, EIO, BLOCK_ERROR_ACTION_IGNORE},
        {BLOCKDEV_ON_ERROR_IGNORE, ENOSPC, BLOCK_ERROR_ACTION_IGNORE},
        {BLOCKDEV_ON_ERROR_ENOSPC, ENOSPC, BLOCK_ERROR_ACTION_STOP},
        {BLOCKDEV_ON_ERROR_ENOSPC, EIO, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_STOP, EIO, BLOCK_ERROR_ACTION_STOP},
        {BLOCKDEV_ON_ERROR_STOP, ENOSPC, BLOCK_ERROR_ACTION_STOP},
    };
    for (const Case &c : cases) {
        /* The other direction's policy is one that would decide differently. */
        blk_set_on_error(blk_, c.policy, BLOCKDEV_ON_ERROR_IGNORE);
        // blk_set_on_error() takes the read policy first and the write policy second, and true
        // asks for the read side. The loop puts the policy under test on the read side, then swaps
        // it to the write side and asks with false.
        EXPECT_EQ(blk_get_on_error(blk_, true), c.policy);
        EXPECT_EQ(blk_get_error_action(blk_, true, c.error), c.action)
            << c.policy << " " << c.error;
        blk_set_on_error(blk_, BLOCKDEV_ON_ERROR_REPORT, c.policy);
        EXPECT_EQ(blk_get_error_action(blk_, false, c.error), c.action)
            << c.policy << " " << c.error;
    }
}

/* BLOCK_IO_ERROR events while alive: the event's data. */
struct IoErrorEvents {
    IoErrorEvents() { yapi_event_emit_test_hook = record; }
    ~IoErrorEvents()
    {
        // Unhooks first, so that no event is added while the list is released. The list is static,
        // since the hook is a plain function, and has to be emptied or the next test would start
        // with dangling entries. Only one object of this type may be alive at a time.
        yapi_event_emit_test_hook = nullptr;
        for (YDict *d : data) {
            yobject_unref(d);
        }
        data.clear();
    }

    static void record(const char *event, YDict *dict)
    {
        ASSERT_STREQ(event, "BLOCK_IO_ERROR");
        YDict *d = ydict_get_ydict(dict, "data");
        // The event owns its data and frees it once it is sent. The extra reference keeps it until
        // the destructor, so a test can look at it even after the backend that caused it is gone.
        yobject_ref(d);
        data.push_back(d);
    }

    static inline std::vector<YDict *> data;
};

// Sends the process log to a file in a temporary directory, so that a test can read back the exact
// line an error produced. The log file and the machine stop hook are global, so both are undone in
// TearDown() before the base class runs, for the sake of later tests.
class BackendErrorPolicy : public BackendIo {
protected:
    void SetUp() override
    {
        BackendIo::SetUp();
        log_ = dir_.path("log");
        ASSERT_TRUE(yova_set_log_filename(log_.c_str(), &error_abort));
    }

    void TearDown() override
    {
        ASSERT_TRUE(yova_set_log_filename_flags(nullptr, 0, &error_abort));
        runstate_test_set_vmstop_hook(nullptr);
        BackendIo::TearDown();
    }

    std::string logged()
    {
        g_autofree char *text = nullptr;
        EXPECT_TRUE(g_file_get_contents(log_.c_str(), &text, nullptr, nullptr));
        return text ? text : "";
    }

    TempDir dir_;
    std::string log_;
};

TEST_F(BackendErrorPolicy, a_reported_error_is_logged_and_sent_as_an_event)
{
    BlockBackend *bare = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    IoErrorEvents events;

    blk_error_action(bare, BLOCK_ERROR_ACTION_REPORT, false, 8192, 4096, EIO);
    blk_unref(bare);
    EXPECT_EQ(logged(), "BLOCK_IO_ERROR: device(), node(NULL), operation(write), offset(8192), "
                        "bytes(4096), reason(Input/output error), action(report)\n");
    ASSERT_EQ(events.data.size(), 1u);
    YDict *d = events.data[0];
    EXPECT_STREQ(ydict_get_str(d, "yom-path"), "");
    EXPECT_STREQ(ydict_get_str(d, "device"), "");
    // With no node the event leaves the key out, while the log line above prints node(NULL).
    // nospace is missing as well: this backend never had its I/O status enabled, unlike the one in
    // the next test.
    EXPECT_FALSE(ydict_haskey(d, "node-name"));
    EXPECT_STREQ(ydict_get_str(d, "operation"), "write");
    EXPECT_STREQ(ydict_get_str(d, "action"), "report");
    EXPECT_FALSE(ydict_haskey(d, "nospace"));
    EXPECT_STREQ(ydict_get_str(d, "reason"), "Input/output error");
    EXPECT_EQ(ydict_get_int(d, "offset"), 8192);
    EXPECT_EQ(ydict_get_int(d, "bytes"), 4096);
    // The seven keys read above are yom-path, device, operation, action, reason, offset and bytes.
    // The count rules out an extra key that nobody asked about.
    EXPECT_EQ(ydict_size(d), 7u);
}

TEST_F(BackendErrorPolicy, an_ignored_error_names_the_device_node_and_space_condition)
{
    attach();
    yom_test_init();
    // The device gets no id, so the reports have to name it by its path. Adding it under the root
    // object gives it the path /blk-io-test-dev, which then serves as both yom-path and device.
    dev_ = test_device_new(nullptr);
    object_property_add_child(object_get_root(), "blk-io-test-dev", OBJECT(dev_));
    ASSERT_EQ(blk_attach_dev(blk_, dev_), 0);
    blk_set_on_error(blk_, BLOCKDEV_ON_ERROR_ENOSPC, BLOCKDEV_ON_ERROR_ENOSPC);
    blk_iostatus_enable(blk_);
    IoErrorEvents events;

    blk_error_action(blk_, BLOCK_ERROR_ACTION_IGNORE, true, 0, 512, ENOSPC);
    EXPECT_EQ(logged(), "BLOCK_IO_ERROR: device(/blk-io-test-dev), node(n), operation(read), "
                        "offset(0), bytes(512), reason(No space left on device), "
                        "action(ignore)\n");
    ASSERT_EQ(events.data.size(), 1u);
    YDict *d = events.data[0];
    EXPECT_STREQ(ydict_get_str(d, "yom-path"), "/blk-io-test-dev");
    EXPECT_STREQ(ydict_get_str(d, "device"), "/blk-io-test-dev");
    EXPECT_STREQ(ydict_get_str(d, "node-name"), "n");
    EXPECT_STREQ(ydict_get_str(d, "operation"), "read");
    EXPECT_STREQ(ydict_get_str(d, "action"), "ignore");
    EXPECT_TRUE(ydict_get_bool(d, "nospace"));
    // An ignored error leaves the I/O status alone, even though the status is enabled and the
    // error is ENOSPC, which a stop would record as NOSPACE.
    EXPECT_EQ(blk_iostatus(blk_), BLOCK_DEVICE_IO_STATUS_OK);
    // Drops only the object tree's reference. dev_ still holds the one from its creation, which
    // TearDown() needs to detach and release the device.
    object_unparent(OBJECT(dev_));
}

TEST_F(BackendErrorPolicy, a_stop_records_the_io_status_and_asks_for_a_machine_stop)
{
    // Static so that the hook, a plain function, can reach it without a capture. It is set to 0
    // separately because a static keeps its value when the test is repeated in one process.
    static int stops;
    stops = 0;
    runstate_test_set_vmstop_hook([] { stops++; });
    attach();
    IoErrorEvents events;
    struct Case {
        int error;
        BlockDeviceIoStatus status;
    } cases[] = {
        {ENOSPC, BLOCK_DEVICE_IO_STATUS_NOSPACE},
        {EIO, BLOCK_DEVICE_IO_STATUS_FAILED},
    };
    blk_set_on_error(blk_, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_STOP);
    for (const Case &c : cases) {
        // Enabling the status also resets it, so the second case does not inherit NOSPACE from the
        // first. Within a case the second error is of the other kind: after ENOSPC an EIO follows,
        // and the status must still say NOSPACE.
        blk_iostatus_enable(blk_);
        blk_error_action(blk_, BLOCK_ERROR_ACTION_STOP, false, 0, 512, c.error);
        EXPECT_EQ(blk_iostatus(blk_), c.status);
        /* The first error stays until the status is reset. */
        blk_error_action(blk_, BLOCK_ERROR_ACTION_STOP, false, 0, 512,
                         c.error == EIO ? ENOSPC : EIO);
        EXPECT_EQ(blk_iostatus(blk_), c.status);
    }
    // Two cases with two errors each make four requests to stop. The second error of a case
    // changes no status but still asks for the stop. Unlike the report and ignore tests above, no
    // event has arrived by now, though the log line is there.
    EXPECT_EQ(stops, 4);
    EXPECT_THAT(events.data, IsEmpty());
    EXPECT_THAT(logged(), HasSubstr("action(stop)\n"));
}

TEST(BackendIoDeathTest, the_auto_policy_is_decided_by_the_device_never_here)
{
    BlockBackend *blk = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_AUTO, BLOCKDEV_ON_ERROR_REPORT);
    // Only the read side has the automatic policy, and asking for it ends the process. The death
    // happens in a child process, so the backend here is untouched and the write side can be asked
    // next; it answers by its own policy.
    EXPECT_DEATH(blk_get_error_action(blk, true, EIO), "");
    EXPECT_EQ(blk_get_error_action(blk, false, EIO), BLOCK_ERROR_ACTION_REPORT);
    blk_unref(blk);
}

TEST(BackendIoDeathTest, a_stop_without_a_machine_ends_the_process)
{
    BlockBackend *blk = blk_new(nullptr, 0, BLK_PERM_MASK_ALL);
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_STOP);
    blk_iostatus_enable(blk);
    EXPECT_DEATH(blk_error_action(blk, BLOCK_ERROR_ACTION_STOP, false, 0, 512, EIO), "");
    /* Without an enabled I/O status a stop is a programming error even with a hook. */
    runstate_test_set_vmstop_hook([] {});
    // Switching both policies to report means the status enabled above no longer counts as
    // enabled. With a hook in place the process cannot die for want of a machine, so the expected
    // text ties the death to the status check.
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT);
    EXPECT_DEATH(blk_error_action(blk, BLOCK_ERROR_ACTION_STOP, false, 0, 512, EIO),
                 "blk_iostatus_is_enabled");
    runstate_test_set_vmstop_hook(nullptr);
    blk_unref(blk);
}

/* ---- Committing all images ---- */

class BackendCommitAll : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        ejected_ = test_block_driver_make(TEST_DRIVER_FORMAT, "ejected");
        // A driver whose medium is never inserted, for a backend that has a backing image and
        // would be committed if only that counted.
        ejected_->drv.bdrv_co_is_inserted = [](BlockDriverState *) { return false; };
        flt_ = test_block_driver_make(TEST_DRIVER_FILTER, "flt");
        for (TestBlockDriver *t : {fmt_.get(), ejected_.get(), flt_.get()}) {
            // The nodes here are linked into chains, and the block layer asks a parent's driver
            // which permissions it needs on a child. That slot has to be filled before the first
            // test_child_link().
            ASSERT_TRUE(test_block_driver_fill(t, "bdrv_child_perm"));
        }
        // The commit function is a plain pointer, so its record and its failure choice are static
        // and survive from one test to the next unless cleared here.
        committed.clear();
        fail_on.clear();
        // Stands in for the real commit: it notes the node's name in call order and fails with
        // -EIO only for the node named in fail_on. The tests can thus check which nodes are chosen
        // and in what order without moving data.
        blk_test_set_commit_fn([](BlockDriverState *bs) {
            committed.push_back(bdrv_get_node_name(bs));
            return fail_on == bdrv_get_node_name(bs) ? -EIO : 0;
        });
    }

    void TearDown() override
    {
        // The real commit function goes back first, as it is global. The backends are released
        // before the nodes, because each one holds an edge to its root node.
        blk_test_set_commit_fn(nullptr);
        for (BlockBackend *blk : backends_) {
            blk_unref(blk);
        }
        test_nodes_release(nodes_);
        BlockGraphTest::TearDown();
    }

    BlockDriverState *node(TestBlockDriver *t, const char *name)
    {
        nodes_.push_back(test_node_new(t, name));
        return nodes_.back();
    }

    /* A format node name over a backing node name-base. */
    BlockDriverState *cow_pair(TestBlockDriver *t, const char *name)
    {
        BlockDriverState *top = node(t, name);
        std::string base = std::string(name) + "-base";
        // The copy-on-write role is what makes the child a backing image, not its name. The base
        // is always an fmt_ node, so only the top node differs between the drivers under test.
        test_child_link(top, node(fmt_.get(), base.c_str()), "backing", BDRV_CHILD_COW);
        return top;
    }

    // A null node gives a backend without a medium. The backend takes no permissions and shares
    // all of them, so it conflicts with nothing in the chain. The order of these calls is the
    // order in which blk_commit_all() is expected to visit them.
    void backend(BlockDriverState *bs)
    {
        backends_.push_back(blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL));
        if (bs) {
            ASSERT_EQ(blk_insert_bs(backends_.back(), bs, &error_abort), 0);
        }
    }

    static inline std::vector<std::string> committed;
    static inline std::string fail_on;
    TestBlockDriverPtr fmt_, ejected_, flt_;

private:
    std::vector<BlockDriverState *> nodes_;
    std::vector<BlockBackend *> backends_;
};

TEST_F(BackendCommitAll, only_top_images_with_a_backing_image_are_committed_in_order)
{
    backend(node(fmt_.get(), "plain"));
    backend(cow_pair(fmt_.get(), "top"));
    backend(nullptr);
    BlockDriverState *filter = node(flt_.get(), "filter");
    test_child_link(filter, cow_pair(fmt_.get(), "below-filter"), "file",
                    BDRV_CHILD_FILTERED_PRIMARY);
    backend(filter);
    backend(cow_pair(ejected_.get(), "ejected"));

    EXPECT_EQ(blk_commit_all(), 0);
    // Left out are "plain", which has no backing image, the backend without a node, and "ejected",
    // whose medium is not inserted. For the filter, the node committed is the image below it, so
    // the name recorded is "below-filter" and not "filter".
    EXPECT_THAT(committed, ElementsAre("top", "below-filter"));
}

TEST_F(BackendCommitAll, the_first_failing_commit_ends_the_walk)
{
    backend(cow_pair(fmt_.get(), "first"));
    backend(cow_pair(fmt_.get(), "second"));
    backend(cow_pair(fmt_.get(), "third"));
    fail_on = "second";

    EXPECT_EQ(blk_commit_all(), -EIO);
    // The failing node is in the list because it was tried. "third" is not: its error or success
    // could no longer be returned, and the first error is what the caller gets.
    EXPECT_THAT(committed, ElementsAre("first", "second"));
}

TEST_F(BackendCommitAll, by_default_the_offline_commit_runs)
{
    blk_test_set_commit_fn(nullptr);
    backend(node(fmt_.get(), "plain"));
    // A node without a backing image is passed over, so the result is 0 with nothing to commit. It
    // is checked before the blocked pair exists.
    EXPECT_EQ(blk_commit_all(), 0);
    /* A backing node blocked as commit target: only the offline commit says busy. */
    BlockDriverState *top = cow_pair(fmt_.get(), "top");
    backend(top);
    Error *blocker = nullptr;
    error_setg(&blocker, "busy");
    bdrv_op_block(bdrv_cow_bs(top), BLOCK_OP_TYPE_COMMIT_TARGET, blocker);
    EXPECT_EQ(blk_commit_all(), -EBUSY);
    // The block on the node refers to this Error, so it has to be lifted before the Error is
    // freed.
    bdrv_op_unblock(bdrv_cow_bs(top), BLOCK_OP_TYPE_COMMIT_TARGET, blocker);
    error_free(blocker);
}

/* ---- I/O limits ---- */

/*
 * The backend's member in a real group. A group without limits never holds
 * a request back, and its buckets only fill (they leak at their rates,
 * which are 0): their levels count exactly what passed the group.
 */
static ThrottleGroupMember *backend_tgm(BlockBackend *blk)
{
    return &blk->y_public.throttle_group_member;
}

static ThrottleGroup *backend_group(BlockBackend *blk)
{
    return throttle_group_of(backend_tgm(blk));
}

/* A bucket's level, under the group's lock. */
static double backend_group_level(BlockBackend *blk, BucketType bucket)
{
    // Copies the group's whole configuration, with the current levels, and picks one bucket. Two
    // calls in a row are two separate snapshots, which is enough here because no request runs
    // between them.
    ThrottleConfig cfg;
    throttle_group_get_config(backend_tgm(blk), &cfg);
    return cfg.buckets[bucket].level;
}

TEST_F(BackendIo, limits_join_move_and_leave_their_group)
{
    attach();
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_TOTAL].avg = 1000;

    /* Without limits there is no group to leave. */
    blk_io_limits_update_group(blk_, "g1");
    EXPECT_FALSE(throttle_group_exists("g1"));

    blk_io_limits_enable(blk_, "g1");
    ASSERT_TRUE(throttle_group_exists("g1"));
    EXPECT_STREQ(throttle_group_get_name(backend_tgm(blk_)), "g1");
    EXPECT_EQ(backend_tgm(blk_)->aio_context, yova_get_aio_context());
    ThrottleGroup *g1 = backend_group(blk_);

    blk_io_limits_update_group(blk_, "g1");
    // Compared by pointer: moving to the group it is already in must keep that very group. Leaving
    // and joining again would destroy the group, as this backend is its only member, and lose its
    // settings.
    EXPECT_EQ(backend_group(blk_), g1);

    /* The implicit group goes with its only member. */
    blk_io_limits_update_group(blk_, "g2");
    EXPECT_FALSE(throttle_group_exists("g1"));
    EXPECT_STREQ(throttle_group_get_name(backend_tgm(blk_)), "g2");

    blk_set_io_limits(blk_, &cfg);
    ThrottleConfig got;
    throttle_group_get_config(backend_tgm(blk_), &got);
    EXPECT_EQ(got.buckets[THROTTLE_OPS_TOTAL].avg, 1000u);

    blk_io_limits_disable(blk_);
    // A null throttle_state is how a backend without limits is recognised. The drain check below
    // makes sure that no drained section begun by these calls is left open, which would hold back
    // later requests.
    EXPECT_EQ(backend_tgm(blk_)->throttle_state, nullptr);
    EXPECT_FALSE(throttle_group_exists("g2"));
    EXPECT_FALSE(blk_in_drain(blk_));
}

TEST_F(BackendIo, only_reads_and_writes_pass_the_group_and_only_with_limits)
{
    test_block_driver_fill(t_.get(), "bdrv_co_ioctl");
    attach();
    bs_->open_flags |= BDRV_O_DISCARD_UNMAP;
    std::vector<uint8_t> buf(65536);
    static const struct {
        const char *request;
        double read_bytes, write_bytes;
    } cases[] = {
        {"read", 4096, 0}, {"write", 0, 512}, {"zeroes", 0, 1024},
        {"discard", 0, 0}, {"flush", 0, 0},   {"ioctl", 0, 0},
    };
    auto issue = [&](const std::string &request) {
        if (request == "read") {
            EXPECT_EQ(blk_pread(blk_, 0, 4096, buf.data(), {}), 0);
        } else if (request == "write") {
            EXPECT_EQ(blk_pwrite(blk_, 0, 512, buf.data(), {}), 0);
        } else if (request == "zeroes") {
            EXPECT_EQ(blk_pwrite_zeroes(blk_, 0, 1024, {}), 0);
        } else if (request == "discard") {
            EXPECT_EQ(blk_pdiscard(blk_, 0, 4096, {}), 0);
        } else if (request == "flush") {
            EXPECT_EQ(blk_flush(blk_), 0);
        } else {
            EXPECT_EQ(blk_ioctl(blk_, 1, nullptr), 0);
        }
    };

    /* No limits, no group: every request still works. */
    for (const auto &c : cases) {
        issue(c.request);
    }
    EXPECT_FALSE(throttle_group_exists("g"));

    blk_io_limits_enable(blk_, "g");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        // The levels only grow, so each request is judged by the difference across it: a read of
        // 4096 adds 4096 to the read bytes, and a later zero write adds 1024 to the write bytes.
        // The sums are small whole numbers, so comparing doubles exactly works.
        double rd = backend_group_level(blk_, THROTTLE_BPS_READ);
        double wr = backend_group_level(blk_, THROTTLE_BPS_WRITE);
        double ops = backend_group_level(blk_, THROTTLE_OPS_TOTAL);
        issue(c.request);
        double counted = c.read_bytes + c.write_bytes;
        EXPECT_EQ(backend_group_level(blk_, THROTTLE_BPS_READ) - rd, c.read_bytes);
        EXPECT_EQ(backend_group_level(blk_, THROTTLE_BPS_WRITE) - wr, c.write_bytes);
        // The operation count rises by 1 for a request of any size. The cases with no bytes in
        // either column are those that bypass the group, and they must not count as operations
        // either.
        EXPECT_EQ(backend_group_level(blk_, THROTTLE_OPS_TOTAL) - ops, counted ? 1 : 0);
    }
    /* A backend deleted with limits leaves its group first. */
    blk_unref(blk_);
    // The reference was given up above, so the pointer is cleared to keep TearDown() from
    // releasing the backend a second time.
    blk_ = nullptr;
    EXPECT_FALSE(throttle_group_exists("g"));
}

class BackendLimitsDeathTest : public BackendIo {};

TEST_F(BackendLimitsDeathTest, limits_are_enabled_once_and_disabled_only_when_set)
{
    attach();
    // Each expected death happens in a child process and leaves blk_ here as it was: still without
    // limits after this line, and in group "g" with its limits after the second one. The last call
    // therefore finds limits to disable.
    EXPECT_DEATH(blk_io_limits_disable(blk_), "throttle_state");
    blk_io_limits_enable(blk_, "g");
    EXPECT_DEATH(blk_io_limits_enable(blk_, "g"), "throttle_state");
    blk_io_limits_disable(blk_);
}

} // namespace

} // namespace block_backend_io_test
