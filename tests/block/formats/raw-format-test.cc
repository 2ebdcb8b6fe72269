/*
 * The "raw" format driver: windows checked at open and reopen over an
 * in-memory child of the test driver, requests mapped into the window
 * (the slots called directly where the request path would stop them
 * first), the child's role, flags and permissions, length and truncate,
 * measure, the pass-through slots a window refuses, the first-sector guard
 * of probed nodes with a fixture format's magic, and data landing in real
 * files where `dd` and `cmp` find it.
 */
#include "block/formats/raw-format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "block/formats/raw-format-messages.h"
#include "block/graph/graph-lock.h"
#include "block/graph/reopen.h"
#include "block/io/block-status.h"
#include "block/io/copy-range.h"
#include "block/io/discard-truncate.h"
#include "block/io/io.h"
#include "block/io/passthrough.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/format-kit.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "util/iov.h"
#include "util/yova-option.h"

namespace raw_format_test {

using testing::ElementsAre;

namespace {

constexpr int64_t MiB = 1024 * 1024;

/* The magic of the fixture format that probing prefers to raw. */
constexpr char FIXTURE_MAGIC[] = "RFX!";

// All tests share one setup: t_ is the driver record of the in-memory child and keeps a log of the
// calls the child receives. Most tests open a raw node over that child, send requests to the raw
// node and compare the log, where the offsets are already those of the child.
class RawFormatTest : public FormatKitTest {
protected:
    void SetUp() override
    {
        FormatKitTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "raw-child");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        // These slots are filled in on top of the basic I/O set, so that requests the raw driver
        // hands down find a slot in the child and show up in its call log.
        for (const char *slot :
             {"bdrv_co_pdiscard", "bdrv_co_truncate", "bdrv_co_ioctl", "bdrv_co_pwrite_zeroes",
              "bdrv_co_debug_event", "bdrv_probe_blocksizes", "bdrv_probe_geometry",
              "bdrv_refresh_filename", "bdrv_co_copy_range_from", "bdrv_co_copy_range_to"}) {
            ASSERT_TRUE(test_block_driver_fill(t_.get(), slot)) << slot;
        }
        // The warning about a probed node names this file, which is how
        // only_a_read_write_probed_node_warns knows its text.
        t_->exact_filename = "mem-child";
        fixture_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "raw-fixture");
        // Raw's own probe answers 1, so a score of 100 makes the fixture win wherever a sector
        // starts with its magic. Other content still falls to raw.
        fixture_->probe_score = 100;
        fixture_->probe_magic = FIXTURE_MAGIC;
    }

    // The fixture driver is registered and not owned by this object, so its score goes back to
    // zero by hand. Otherwise it could go on claiming sectors after this test.
    void TearDown() override
    {
        fixture_->probe_score = 0;
        t_.reset();
        FormatKitTest::TearDown();
    }

    /* A raw node over a new in-memory child "f" of child_size bytes; null with the reason. */
    BlockDriverState *open_raw(const char *options, int64_t child_size = MiB,
                               Error **errp = &error_abort, int flags = BDRV_O_RDWR)
    {
        // The child is made first, so that the raw node can find it by the name "f". The reference
        // taken here is dropped after the open; from then on the raw node keeps the child alive,
        // and after a refused open nothing here does.
        BlockDriverState *child = test_node_new_sized(t_.get(), "f", child_size);
        child->open_flags |= BDRV_O_DISCARD_UNMAP; /* discards reach it */
        child_ = child;
        BlockDriverState *bs = format_node_over("f", options, flags, errp);
        bdrv_unref(child);
        // Opening and probing may call into the child too. Clearing the log here lets a test
        // compare it with its own requests alone.
        test_block_calls_clear();
        return bs;
    }

    /* A parent that may write and resize, so that the node asks its child for both. */
    static BlockBackend *user(BlockDriverState *bs)
    {
        // Without such a parent the raw node holds neither write nor resize permission on its
        // child, as the_child_is_asked_for_write_and_resize_only_for_a_parent shows. Tests whose
        // writes, copies or truncates are meant to reach the child therefore attach one, even when
        // they call the slots directly.
        return blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                               BLK_PERM_MASK_ALL, &error_abort);
    }

    TestBlockDriverPtr t_;
    TestBlockDriver *fixture_ = nullptr;
    // Borrowed, not referenced: good only while the node that open_raw() returned is alive, and
    // replaced by the next open_raw().
    BlockDriverState *child_ = nullptr;
};

/* A one-element vector over a flat buffer. */
struct FlatVector {
    // yiov is set up over the iov member of the same object and over the caller's buffer, so the
    // object must stay where it is and the buffer must outlive it.
    FlatVector(void *buf, size_t len) { yova_iovec_init_buf(&yiov, &iov, buf, len); }
    struct iovec iov;
    YOVAIOVector yiov;
};

/* A first sector (or more) that starts with magic, zeroes after it. */
std::vector<uint8_t> sector_with(const char *magic, size_t size = 512)
{
    // The magic is copied without its terminating null byte, and size must be at least its length.
    std::vector<uint8_t> s(size, 0);
    memcpy(s.data(), magic, strlen(magic));
    return s;
}

/* Runs a request slot of the node's driver in a coroutine under the graph reader lock. */
int call_slot(const std::function<int()> &fn)
{
    int ret = 0;
    // The result comes back through a captured local, which works because the coroutine has
    // finished by the time test_co_run() returns. The lock guard sits inside the coroutine, so it
    // covers just the slot call.
    test_co_run([&] {
        GRAPH_RDLOCK_GUARD();
        ret = fn();
    });
    return ret;
}

/* ---- Windows ---- */

TEST_F(RawFormatTest, windows_are_checked_against_the_child_at_open_and_reopen)
{
    // The child is 1048576 bytes. An offset of exactly that size is allowed and leaves a window of
    // length 0, while one byte more is refused. For offset 1048064 and size 513 the sum is
    // 1048577, one byte too many, and 513 is no multiple of 512 either, so the message tells which
    // check came first. Refused cases leave length at 0, and it is not read for them.
    struct Case {
        const char *options;
        const char *error; /* null: opens */
        int64_t length;
    } cases[] = {
        {"driver=raw", nullptr, MiB},
        {"driver=raw,offset=1048576", nullptr, 0},
        {"driver=raw,offset=1048577", "Offset (1048577) cannot be greater than size of the "
                                      "containing file (1048576)"},
        {"driver=raw,offset=4096,size=8192", nullptr, 8192},
        {"driver=raw,size=513", "Specified size is not multiple of 512"},
        /* The sum check runs first. */
        {"driver=raw,offset=1048064,size=513",
         "The sum of offset (1048064) and size (513) has to be smaller or equal to the  actual "
         "size of the containing file (1048576)"},
        {"driver=raw,size=0", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        ErrorCatch e;
        BlockDriverState *bs = open_raw(c.options, MiB, &e.err);
        if (c.error) {
            EXPECT_EQ(bs, nullptr);
            EXPECT_EQ(e.text(), c.error);
            continue;
        }
        ASSERT_NE(bs, nullptr) << e.text();
        EXPECT_EQ(bdrv_getlength(bs), c.length);
        bdrv_unref(bs);
    }

    /* The same rules on reopen; a refused one keeps the old window. */
    BlockDriverState *bs = open_raw("driver=raw,offset=4096,size=8192");
    // Each case must start from the 8192-byte window at 4096. A refused reopen leaves that window
    // in place by itself, which the length check proves; an accepted one is followed by a reopen
    // that restores it.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("reopen ") + c.options);
        ErrorCatch e;
        int ret = bdrv_reopen(bs, format_options(c.options), false, &e.err);
        if (c.error) {
            EXPECT_EQ(ret, -EINVAL);
            EXPECT_EQ(e.text(), c.error);
            EXPECT_EQ(bdrv_getlength(bs), 8192);
            continue;
        }
        EXPECT_EQ(ret, 0) << e.text();
        /* Back to the window the next case starts from. */
        ASSERT_EQ(bdrv_reopen(bs, format_options("driver=raw,offset=4096,size=8192"), false,
                              &error_abort),
                  0);
    }
    bdrv_unref(bs);
}

TEST_F(RawFormatTest, a_failing_length_query_fails_open)
{
    ErrorCatch e;
    BlockDriverState *child = test_node_new_sized(t_.get(), "f", MiB);
    child->bl.variable_length = true; /* so the length is asked for again */
    // The failure is injected after the child exists, so that it strikes the raw node's length
    // query and not the making of the child. The message is the driver's own prefix followed by
    // the system's text for EIO.
    ASSERT_TRUE(test_block_driver_fail(t_.get(), "bdrv_co_getlength", EIO));
    EXPECT_EQ(format_node_over("f", "driver=raw", BDRV_O_RDWR, &e.err), nullptr);
    EXPECT_EQ(e.text(), string_printf("%s: %s", RAW_FMT_ERR_LENGTH, strerror(EIO)));
    test_block_driver_fail(t_.get(), "bdrv_co_getlength", 0);
    bdrv_unref(child);
}

TEST_F(RawFormatTest, an_empty_fixed_window_refuses_every_write_and_resize)
{
    // A size of 0 that is given counts as a fixed size; it does not mean "up to the end of the
    // child". No writing parent is attached, because the requests are turned away before they need
    // the child's permissions, as the empty call log at the end confirms.
    BlockDriverState *bs = open_raw("driver=raw,size=0");
    uint8_t buf[512] = {};
    FlatVector v(buf, sizeof(buf));
    YOVAIOVector &yiov = v.yiov;

    EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_pwritev(bs, 0, 512, &yiov, {}); }),
              -ENOSPC);
    EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_pwrite_zeroes(bs, 0, 512, {}); }),
              -ENOSPC);
    EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_pdiscard(bs, 0, 512); }), -ENOSPC);
    ErrorCatch e;
    // Resizing fails with another code than writing: -ENOTSUP, because the size is fixed by
    // option, against -ENOSPC for a write that does not fit.
    EXPECT_EQ(call_slot([&] {
                  return bs->drv->bdrv_co_truncate(bs, 512, false, PREALLOC_MODE_OFF, {},
                                                   &e.err);
              }),
              -ENOTSUP);
    EXPECT_EQ(e.text(), RAW_FMT_ERR_FIXED_SIZE);
    EXPECT_THAT(test_block_driver_calls(t_.get()), testing::IsEmpty());
    bdrv_unref(bs);
}

/* ---- Requests ---- */

TEST_F(RawFormatTest, requests_are_shifted_into_the_window_and_stopped_at_its_end)
{
    BlockDriverState *bs = open_raw("driver=raw,offset=4096,size=8192");
    BlockBackend *blk = user(bs);
    // One byte more than the window holds, so that the same buffer serves the largest request that
    // fits, 8192 bytes, and the smallest that does not, 8193.
    std::vector<uint8_t> buf(8193, 0x5a);
    FlatVector w(buf.data(), 8192), o(buf.data(), 8193);
    YOVAIOVector &whole = w.yiov, &over = o.yiov;

    EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_preadv(bs, 0, 8192, &whole, {}); }), 0);
    // Past the end of the window a read gets -EINVAL and a write gets -ENOSPC.
    EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_preadv(bs, 0, 8193, &over, {}); }),
              -EINVAL);
    EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_pwritev(bs, 0, 8193, &over, {}); }),
              -ENOSPC);
    // A request of no bytes is still refused when its offset, 8193, lies past the window's end at
    // 8192. The start is checked too, not just the bytes to be moved.
    EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_preadv(bs, 8193, 0, &whole, {}); }),
              -EINVAL);
    EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_pwritev(bs, 0, 8192, &whole, {}); }), 0);
    EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_pwrite_zeroes(bs, 512, 1024, {}); }), 0);
    EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_pdiscard(bs, 1024, 512); }), 0);
    /* The block core's own debug events on the child are not ours. */
    std::vector<std::string> calls;
    // The raw driver raises read_aio and write_aio on its child. The filter keeps debug events
    // that end in "_aio)" and drops the others, so the list below holds what the raw driver itself
    // sent down.
    for (const std::string &call : test_block_driver_calls(t_.get())) {
        if (call.rfind("bdrv_co_debug_event", 0) != 0 ||
            call.find("_aio)") != std::string::npos) {
            calls.push_back(call);
        }
    }
    // The window starts at 4096, so the zero write at 512 arrives at 4608 and the discard at 1024
    // arrives at 5120. Three reads were tried but one read_aio is logged: a refused request is
    // stopped before its debug event is raised.
    EXPECT_THAT(calls, ElementsAre("bdrv_co_debug_event(f, read_aio)",
                                   "bdrv_co_preadv_part(f, 4096, 8192, 0, 1, 0x0)",
                                   "bdrv_co_debug_event(f, write_aio)",
                                   "bdrv_co_pwritev_part(f, 4096, 8192, 0, 1, 0x0)",
                                   "bdrv_co_pwrite_zeroes(f, 4608, 1024, 0x0)",
                                   "bdrv_co_pdiscard(f, 5120, 512)"));
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(RawFormatTest, offsets_that_would_overflow_in_the_child_are_refused)
{
    BlockDriverState *bs = open_raw("driver=raw,offset=512");
    uint8_t buf[512] = {};
    FlatVector v(buf, sizeof(buf));
    YOVAIOVector &yiov = v.yiov;

    // The window has no size, so no window end stops this request; the shift does. INT64_MAX - 511
    // plus the offset of 512 is INT64_MAX + 1, which an int64_t cannot hold. The zero write below
    // also gets -EINVAL here, not the -ENOSPC of a write past a fixed window.
    EXPECT_EQ(
        call_slot([&] { return bs->drv->bdrv_co_preadv(bs, INT64_MAX - 511, 512, &yiov, {}); }),
        -EINVAL);
    EXPECT_EQ(
        call_slot([&] { return bs->drv->bdrv_co_pwrite_zeroes(bs, INT64_MAX - 511, 512, {}); }),
        -EINVAL);
    EXPECT_THAT(test_block_driver_calls(t_.get()), testing::IsEmpty());
    bdrv_unref(bs);
}

TEST_F(RawFormatTest, block_status_points_into_the_child_at_the_shifted_offset)
{
    BlockDriverState *bs = open_raw("driver=raw,offset=65536");
    int64_t pnum = 0, map = 0;
    BlockDriverState *file = nullptr;

    // The answer carries no data or zero bits. It maps the whole 8192 bytes to the child at 65536
    // + 4096 = 69632 and marks the range as passed through, so the state of the data has to come
    // from the child.
    int ret = call_slot(
        [&] { return bs->drv->bdrv_co_block_status(bs, 0, 4096, 8192, &pnum, &map, &file); });
    EXPECT_EQ(ret, BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_PASSTHROUGH);
    EXPECT_EQ(pnum, 8192);
    EXPECT_EQ(map, 65536 + 4096);
    EXPECT_EQ(file, child_);
    bdrv_unref(bs);
}

TEST_F(RawFormatTest, copy_ranges_are_shifted_in_both_directions)
{
    BlockDriverState *bs = open_raw("driver=raw,offset=8192");
    BlockBackend *blk = user(bs);
    // The raw node's own child also plays the other side of each copy, which shows that just the
    // raw node's side is shifted. In the first call the source moves from 512 to 8704 and the
    // target stays at 0; in the second the source stays at 0 and the target moves from 1024 to
    // 9216. The null child passed for the raw side does not matter: the log names "f" there.
    BdrvChild *c = bs->file;

    EXPECT_EQ(call_slot([&] {
                  return bs->drv->bdrv_co_copy_range_from(bs, nullptr, 512, c, 0, 1024, {}, {});
              }),
              0);
    EXPECT_EQ(call_slot([&] {
                  return bs->drv->bdrv_co_copy_range_to(bs, c, 0, nullptr, 1024, 512, {}, {});
              }),
              0);
    EXPECT_THAT(test_block_driver_calls(t_.get()),
                ElementsAre("bdrv_co_copy_range_from(f, f, 8704, f, 0, 1024, 0x0, 0x0)",
                            "bdrv_co_copy_range_to(f, f, 0, f, 9216, 512, 0x0, 0x0)"));
    blk_unref(blk);
    bdrv_unref(bs);
}

/* ---- Child, flags and permissions ---- */

TEST_F(RawFormatTest, child_role_and_flags_follow_the_window_and_the_child)
{
    // The node adds 0x40 to its write and zero flags even over a child that has none, and passes
    // on just some of the child's. In the second row the zero flags 0x115 become 0x154: 0x1 is
    // dropped and 0x40 added. The truncate flags 0x3 become 0x2. The role is 0x14 without a window
    // and 0x11 as soon as either an offset or a size is given.
    struct Case {
        const char *options;
        unsigned write, zero, truncate;             /* the child's */
        unsigned want_write, want_zero, want_trunc; /* the raw node's */
        int role;
    } cases[] = {
        {"driver=raw", 0, 0, 0, 0x40, 0x40, 0, 0x14},
        {"driver=raw,offset=512", 0x10 | 0x8, 0x10 | 0x4 | 0x100 | 0x1, 0x2 | 0x1, 0x50, 0x154,
         0x2, 0x11},
        {"driver=raw,size=4096", 0x40, 0x4, 0x1, 0x40, 0x44, 0, 0x11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        BlockDriverState *child = test_node_new_sized(t_.get(), "f", MiB);
        // The child's flags must be in place before the raw node is opened over it, since the
        // node's own are worked out from them.
        child->supported_write_flags = c.write;
        child->supported_zero_flags = c.zero;
        child->supported_truncate_flags = c.truncate;
        BlockDriverState *bs = format_node_over("f", c.options);
        bdrv_unref(child);

        EXPECT_EQ(bs->file->role, c.role);
        /* The block core adds the registered-buffer flag to every node's. */
        EXPECT_EQ(bs->supported_write_flags & ~BDRV_REQ_REGISTERED_BUF, c.want_write);
        EXPECT_EQ(bs->supported_zero_flags & ~BDRV_REQ_REGISTERED_BUF, c.want_zero);
        EXPECT_EQ(bs->supported_truncate_flags, c.want_trunc);
        bdrv_unref(bs);
    }
}

TEST_F(RawFormatTest, the_child_is_asked_for_write_and_resize_only_for_a_parent)
{
    // Parents are added one by one and their permissions add up on the child: none for the node
    // alone or with a reader, then write, then write and resize. Once the writer and the resizer
    // are gone both bits are given back, although the reader is still attached.
    BlockDriverState *bs = open_raw("driver=raw");
    EXPECT_EQ(bs->file->perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE), 0u);

    BlockBackend *reader =
        blk_new_with_bs(bs, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort);
    EXPECT_EQ(bs->file->perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE), 0u);
    BlockBackend *writer = blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &error_abort);
    EXPECT_EQ(bs->file->perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE), (uint64_t)BLK_PERM_WRITE);
    BlockBackend *resizer =
        blk_new_with_bs(bs, BLK_PERM_RESIZE, BLK_PERM_MASK_ALL, &error_abort);
    EXPECT_EQ(bs->file->perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE),
              (uint64_t)(BLK_PERM_WRITE | BLK_PERM_RESIZE));
    blk_unref(resizer);
    blk_unref(writer);
    EXPECT_EQ(bs->file->perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE), 0u);
    blk_unref(reader);
    bdrv_unref(bs);
}

/* ---- Length, truncate and measure ---- */

TEST_F(RawFormatTest, length_follows_a_shrinking_child_but_never_grows_past_a_fixed_size)
{
    // The steps run in order on the same two nodes, and the last depends on those before. With a
    // child of 8192 bytes, 4096 are left behind the offset; with 4096 or 100 bytes the length is
    // 0, not negative. When the child is back at 1 MiB the fixed window stays at 0, as the
    // shrunken size is remembered, while the open-ended one follows to MiB - 4096.
    BlockDriverState *sized = open_raw("driver=raw,offset=4096,size=8192");
    sized->file->bs->bl.variable_length = true; /* its length is asked for each time */
    auto length = [](BlockDriverState *bs) {
        int64_t len = 0;
        test_co_run([&] {
            GRAPH_RDLOCK_GUARD();
            len = bs->drv->bdrv_co_getlength(bs);
        });
        return len;
    };
    struct Step {
        int64_t child;
        int64_t fixed; /* the fixed window's length */
        int64_t open;  /* the open-ended window's */
    } steps[] = {
        {MiB, 8192, MiB - 4096}, {8192, 4096, 4096}, {4096, 0, 0}, {100, 0, 0},
        {MiB, 0, MiB - 4096},
    };
    BlockDriverState *open_ended = nullptr;
    {
        // A second child, "g", of the same driver record, so that setting t_->length changes the
        // length both raw nodes see.
        BlockDriverState *child = test_node_new_sized(t_.get(), "g", MiB);
        open_ended = format_node_over("g", "driver=raw,offset=4096");
        child->bl.variable_length = true;
        bdrv_unref(child);
    }
    for (const Step &s : steps) {
        SCOPED_TRACE(s.child);
        t_->length = s.child;
        EXPECT_EQ(length(sized), s.fixed);
        EXPECT_EQ(length(open_ended), s.open);
    }
    t_->length = -1;
    bdrv_unref(open_ended);
    bdrv_unref(sized);
}

TEST_F(RawFormatTest, truncating_an_open_window_resizes_the_child_behind_it)
{
    BlockDriverState *bs = open_raw("driver=raw,offset=4096");
    BlockBackend *blk = user(bs);
    ErrorCatch e;

    EXPECT_EQ(call_slot([&] {
                  return bs->drv->bdrv_co_truncate(bs, 65536, true, PREALLOC_MODE_OFF, {},
                                                   &error_abort);
              }),
              0);
    // The new child length would be INT64_MAX - 4095 + 4096, one more than an int64_t holds, so it
    // is refused before the child is asked. The log therefore has a single entry, for the first
    // call: 65536 + 4096 = 69632.
    EXPECT_EQ(call_slot([&] {
                  return bs->drv->bdrv_co_truncate(bs, INT64_MAX - 4095, true,
                                                   PREALLOC_MODE_OFF, {}, &e.err);
              }),
              -EINVAL);
    EXPECT_EQ(e.text(), RAW_FMT_ERR_TOO_LARGE);
    EXPECT_THAT(test_block_driver_calls_starting(t_.get(), "bdrv_co_truncate"),
                ElementsAre("bdrv_co_truncate(f, 69632, 1, 0, 0x0)"));
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(RawFormatTest, measure_takes_the_source_length_or_the_rounded_size)
{
    BlockDriver *drv = bdrv_find_format("raw");
    ASSERT_EQ(drv, &bdrv_raw);
    YovaOpts *opts = yova_opts_create(drv->create_opts, nullptr, false, &error_abort);
    ASSERT_TRUE(yova_opts_do_parse(opts, "size=1000", nullptr, &error_abort));
    // 1000 bytes round up to two sectors of 512, that is 1024. Both figures are equal because a
    // raw image has no metadata of its own to add.
    BlockMeasureInfo *info = drv->bdrv_measure(opts, nullptr, &error_abort);
    EXPECT_EQ(info->required, 1024);
    EXPECT_EQ(info->fully_allocated, 1024);
    yapi_free_BlockMeasureInfo(info);
    yova_opts_del(opts);

    BlockDriverState *src = test_node_new_sized(t_.get(), "src", 3 * MiB);
    info = drv->bdrv_measure(nullptr, src, &error_abort);
    EXPECT_EQ(info->required, 3 * MiB);
    EXPECT_EQ(info->fully_allocated, 3 * MiB);
    yapi_free_BlockMeasureInfo(info);

    src->bl.variable_length = true; /* so the length is asked for again */
    ASSERT_TRUE(test_block_driver_fail(t_.get(), "bdrv_co_getlength", EIO));
    ErrorCatch e;
    // A failed measure returns null, so there is no result to free.
    EXPECT_EQ(drv->bdrv_measure(nullptr, src, &e.err), nullptr);
    EXPECT_EQ(e.text(), string_printf("%s: %s", RAW_FMT_ERR_MEASURE_LENGTH, strerror(EIO)));
    test_block_driver_fail(t_.get(), "bdrv_co_getlength", 0);
    bdrv_unref(src);
}

/* ---- Pass-through a window refuses ---- */

TEST_F(RawFormatTest, a_window_refuses_ioctl_geometry_and_misaligned_block_sizes)
{
    // The child reports physical blocks of 4096 and logical ones of 512 bytes. They can be passed
    // on only if the window starts on a physical block: offset 512 does not, offset 4096 does, and
    // a window with just a size starts at 0. Ioctl and geometry are stricter and refused for any
    // offset or size in the table.
    t_->blocksizes = {4096, 512};
    struct Case {
        const char *options;
        int ioctl, geometry, blocksizes;
    } cases[] = {
        {"driver=raw", 0, 0, 0},
        {"driver=raw,offset=512", -ENOTSUP, -ENOTSUP, -ENOTSUP},
        {"driver=raw,offset=4096", -ENOTSUP, -ENOTSUP, 0},
        {"driver=raw,size=4096", -ENOTSUP, -ENOTSUP, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        BlockDriverState *bs = open_raw(c.options);
        HDGeometry geo;
        BlockSizes bsz;
        EXPECT_EQ(call_slot([&] { return bs->drv->bdrv_co_ioctl(bs, 0x1234, nullptr); }),
                  c.ioctl);
        EXPECT_EQ(bs->drv->bdrv_probe_geometry(bs, &geo), c.geometry);
        EXPECT_EQ(bs->drv->bdrv_probe_blocksizes(bs, &bsz), c.blocksizes);
        // bsz is not initialised here, so it may be read only after a probe that succeeded.
        if (c.blocksizes == 0) {
            EXPECT_EQ(bsz.phys, 4096u);
            EXPECT_EQ(bsz.log, 512u);
        }
        bdrv_unref(bs);
    }
    t_->blocksizes = {512, 512};
}

/* ---- Probed nodes ---- */

class RawProbedTest : public RawFormatTest {
protected:
    void SetUp() override
    {
        RawFormatTest::SetUp();
        /* The sanitizer's note on the first coroutine goes out now, not into a capture. */
        test_co_run([] {});
    }

    /* A node of whatever format probing picks, over the in-memory child "f"; warnings to warned_. */
    BlockDriverState *open_probed(int flags = BDRV_O_RDWR, const char *options = "")
    {
        // The capture must be in place before the node is opened, because the warning is printed
        // during the open.
        CapturedOutput err(STDERR_FILENO);
        BlockDriverState *bs = open_raw(options, MiB, &error_abort, flags);
        warned_ = err.take();
        return bs;
    }

    std::string warned_;

    int write(BlockDriverState *bs, int64_t offset, const std::vector<uint8_t> &data,
              BdrvRequestFlags flags = {})
    {
        // Goes through a block backend and so the whole request path, with padding to the request
        // alignment, unlike call_slot(). The parent lives for one write, so no write permission is
        // left behind on the node between calls.
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_MASK_ALL, &error_abort);
        int ret = blk_pwrite(blk, offset, data.size(), data.data(), flags);
        blk_unref(blk);
        return ret;
    }
};

TEST_F(RawProbedTest, only_a_read_write_probed_node_warns)
{
    struct Case {
        int flags;
        const char *options;
        bool warns;
    } cases[] = {
        {BDRV_O_RDWR, "", true},
        {0, "", false},
        {BDRV_O_RDWR, "driver=raw", false},
    };
    // The warning needs both conditions: the format was guessed and the node is writable. A
    // read-only probed node and one with an explicit driver stay silent.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        BlockDriverState *bs = open_probed(c.flags, c.options);
        EXPECT_EQ(bs->drv, &bdrv_raw);
        EXPECT_EQ(bs->probed, c.options[0] == '\0');
        EXPECT_EQ(warned_, c.warns ? string_printf(RAW_FMT_WARN_PROBED, "mem-child") : "");
        bdrv_unref(bs);
    }
}

TEST_F(RawProbedTest, first_sector_writes_that_another_format_claims_are_refused)
{
    BlockDriverState *bs = open_probed();
    // The guard has to see the first sector whole. An alignment of 512 makes the request path pad
    // shorter writes, so that a 4-byte write of the magic cannot slip by as a fragment.
    EXPECT_EQ(bs->bl.request_alignment, 512u);

    // Four bytes, without the string's terminating null.
    std::vector<uint8_t> magic4(FIXTURE_MAGIC, FIXTURE_MAGIC + 4);
    EXPECT_EQ(write(bs, 0, sector_with(FIXTURE_MAGIC)), -EPERM);
    EXPECT_EQ(write(bs, 0, sector_with(FIXTURE_MAGIC, 4096)), -EPERM);
    /* Padded to the whole first sector, whose rest is zeroes: still the fixture's. */
    EXPECT_EQ(write(bs, 0, magic4), -EPERM);
    // The refusals come before anything is sent to the child: no write call is logged and no data
    // is stored.
    EXPECT_THAT(test_block_driver_calls_starting(t_.get(), "bdrv_co_pwritev"),
                testing::IsEmpty());
    EXPECT_EQ(test_block_driver_data(t_.get()), std::vector<uint8_t>());

    // The guard goes by content and by place: a first sector of zeroes is accepted, and so is the
    // magic itself once it stands at 512, where probing does not look.
    EXPECT_EQ(write(bs, 0, std::vector<uint8_t>(512, 0)), 0);
    EXPECT_EQ(write(bs, 512, sector_with(FIXTURE_MAGIC)), 0);
    std::vector<uint8_t> data = test_block_driver_data(t_.get());
    ASSERT_GE(data.size(), 1024u);
    EXPECT_EQ(memcmp(data.data() + 512, FIXTURE_MAGIC, 4), 0);
    bdrv_unref(bs);
}

TEST_F(RawProbedTest, a_checked_first_sector_goes_out_without_the_registered_flag)
{
    BlockDriverState *bs = open_probed();
    child_->supported_write_flags |= BDRV_REQ_REGISTERED_BUF; /* it would take it */

    // The first write touches the guarded sector and reaches the child as two vector elements with
    // flags 0x0. The second starts at 1024, past the guard, and keeps its single element and the
    // flag, logged as 0x8. The child supports the flag in both cases, so its absence from the
    // first is the raw driver's doing.
    EXPECT_EQ(write(bs, 0, std::vector<uint8_t>(1024, 7), BDRV_REQ_REGISTERED_BUF), 0);
    EXPECT_EQ(write(bs, 1024, std::vector<uint8_t>(512, 7), BDRV_REQ_REGISTERED_BUF), 0);
    EXPECT_THAT(test_block_driver_calls_starting(t_.get(), "bdrv_co_pwritev"),
                ElementsAre("bdrv_co_pwritev_part(f, 0, 1024, 0, 2, 0x0)",
                            "bdrv_co_pwritev_part(f, 1024, 512, 0, 1, 0x8)"));
    bdrv_unref(bs);
}

TEST_F(RawProbedTest, an_explicit_raw_node_has_no_guard_and_reopen_keeps_the_probed_one)
{
    BlockDriverState *bs = open_probed();
    // Two reopens, to read-only and back to writable, after which the probed mark, the alignment
    // and the refusal must all still hold.
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, true, &error_abort), 0);
    ASSERT_EQ(bdrv_reopen_set_read_only(bs, false, &error_abort), 0);
    EXPECT_TRUE(bs->probed);
    EXPECT_EQ(bs->bl.request_alignment, 512u);
    EXPECT_EQ(write(bs, 0, sector_with(FIXTURE_MAGIC)), -EPERM);
    bdrv_unref(bs);

    /* Last: the fixture's header it writes would make the next probe pick the fixture. */
    BlockDriverState *plain = open_probed(BDRV_O_RDWR, "driver=raw");
    // With no guard there is no need for whole sectors, so the alignment stays at one byte.
    EXPECT_EQ(plain->bl.request_alignment, 1u);
    EXPECT_EQ(write(plain, 0, sector_with(FIXTURE_MAGIC)), 0);
    bdrv_unref(plain);
}

/* ---- Real files ---- */

class RawFileTest : public RawFormatTest {
protected:
    void SetUp() override
    {
        RawFormatTest::SetUp();
        REQUIRE_PEER("dd");
        REQUIRE_PEER("cmp");
        img_ = dir_.path("img");
        ASSERT_EQ(format_create("raw", img_.c_str(), "size=1M", &error_abort), 0);
    }

    /* bytes of the file at offset, through dd. */
    std::string dd_out(const std::string &file, int64_t offset, int64_t bytes)
    {
        // dd counts in blocks of 512 bytes, so offset and bytes must be multiples of 512; a
        // remainder would be cut off by the division.
        std::string out = dir_.path("dd-" + std::to_string(offset));
        PeerResult r = run_peer({"dd", "if=" + file, "of=" + out, "bs=512",
                                 "skip=" + std::to_string(offset / 512),
                                 "count=" + std::to_string(bytes / 512), "status=none"});
        EXPECT_TRUE(r.ok()) << r;
        return out;
    }

    std::string write_file(const std::string &name, const std::vector<uint8_t> &data)
    {
        std::string path = dir_.path(name);
        EXPECT_TRUE(
            g_file_set_contents(path.c_str(), (const char *)data.data(), data.size(), nullptr));
        return path;
    }

    void expect_same(const std::string &a, const std::string &b)
    {
        // cmp fails on a differing byte and also when one file is longer, so both files must have
        // the same length.
        PeerResult r = run_peer({"cmp", a, b});
        EXPECT_TRUE(r.ok()) << r;
    }

    std::string img_;
};

TEST_F(RawFileTest, images_are_made_by_both_creation_paths)
{
    struct stat st;
    ASSERT_EQ(stat(img_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, MiB);

    std::string odd = dir_.path("odd");
    // A size that is no multiple of 512 is rounded up: 1000 bytes give a file of 1024.
    ASSERT_EQ(format_create("raw", odd.c_str(), "size=1000", &error_abort), 0);
    ASSERT_EQ(stat(odd.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1024);

    /* The job path makes the file, which then opens as raw. */
    std::string by_job = dir_.path("by-job");
    // The options borrow the file name from by_job, which must live until the job is done.
    BlockdevCreateOptions options = {};
    options.driver = BLOCKDEV_DRIVER_FILE;
    options.u.file.filename = const_cast<char *>(by_job.c_str());
    options.u.file.size = 2 * MiB;
    ASSERT_EQ(format_create_job(&options, &error_abort), 0);
    BlockBackend *blk = format_blk_open(("driver=raw,file.filename=" + by_job).c_str());
    EXPECT_EQ(blk_getlength(blk), 2 * MiB);
    blk_unref(blk);
}

TEST_F(RawFileTest, data_through_a_window_lands_at_the_shifted_file_offset)
{
    // discard=unmap is given so that the discard below is passed on and not ignored.
    BlockBackend *blk = format_blk_open(
        ("driver=raw,offset=65536,discard=unmap,file.filename=" + img_).c_str());
    std::vector<uint8_t> data(4096);
    // Stepping by 7 gives neighbouring bytes different values, so data that lands a few bytes off
    // does not compare equal.
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (uint8_t)(i * 7 + 1);
    }
    ASSERT_EQ(blk_pwrite(blk, 4096, data.size(), data.data(), {}), 0);
    expect_same(dd_out(img_, 65536 + 4096, 4096), write_file("expected", data));

    /* Zero writes and discards hit the same place. */
    ASSERT_EQ(blk_pwrite_zeroes(blk, 4096, 1024, {}), 0);
    ASSERT_EQ(blk_pdiscard(blk, 5120, 512, {}), 0);
    // The zero write covers bytes 0 to 1023 of the block and the discard at 5120 covers the next
    // 512, so the first 1536 bytes are expected to read as zeroes and the other 2560 to be
    // unchanged.
    std::fill(data.begin(), data.begin() + 1536, 0);
    expect_same(dd_out(img_, 65536 + 4096, 4096), write_file("expected2", data));
    blk_unref(blk);
}

TEST_F(RawFileTest, copy_offload_into_a_probed_first_sector_is_refused)
{
    std::string src_path = write_file("src", sector_with(FIXTURE_MAGIC, 8192));
    std::string before = dir_.path("before");
    ASSERT_TRUE(run_peer({"cp", img_, before}).ok());

    CapturedOutput warning(STDERR_FILENO);
    // No driver is named, so the image of zeroes is probed as raw and gets the guard. The source
    // below is opened with driver=file instead, since its contents begin with the fixture's magic
    // and probing would choose that format.
    BlockBackend *dst = format_blk_open(("file.filename=" + img_).c_str());
    EXPECT_NE(warning.take(), "");
    ASSERT_EQ(blk_bs(dst)->drv, &bdrv_raw);
    ASSERT_TRUE(blk_bs(dst)->probed);
    BlockBackend *src = format_blk_open(("driver=file,filename=" + src_path).c_str());

    int ret = 0;
    // A copy that covers the first sector is refused with -ENOTSUP, not the -EPERM that a plain
    // write of such data gets, and the image must still equal the copy taken before.
    test_co_run([&] { ret = blk_co_copy_range(src, 0, dst, 0, 4096, {}, {}); });
    EXPECT_EQ(ret, -ENOTSUP);
    expect_same(img_, before);

    // The same copy starting at 512 leaves the first sector alone and is let through.
    test_co_run([&] { ret = blk_co_copy_range(src, 512, dst, 512, 4096, {}, {}); });
    EXPECT_EQ(ret, 0);
    expect_same(dd_out(img_, 512, 4096), dd_out(src_path, 512, 4096));
    blk_unref(src);
    blk_unref(dst);
}

/* ---- Registration ---- */

TEST_F(RawFormatTest, the_raw_record_is_registered_and_named_by_the_core)
{
    EXPECT_EQ(bdrv_find_format("raw"), &bdrv_raw);
    EXPECT_EQ(bdrv_get_raw_driver(), &bdrv_raw);
    EXPECT_TRUE(bdrv_raw.is_image_format);
    EXPECT_TRUE(bdrv_raw.allows_zoned_child);
    uint8_t any[512] = {};
    // Raw accepts even a sector of zeroes, but with a score of just 1, so that a format with a
    // higher score is preferred.
    EXPECT_EQ(bdrv_raw.bdrv_probe(any, sizeof(any), nullptr), 1);
}

} // namespace

} // namespace raw_format_test
