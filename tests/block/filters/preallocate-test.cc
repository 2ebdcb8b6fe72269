/*
 * The preallocate filter, under a backend that may write and resize (and
 * write past the end), over two kinds of child: a test protocol node
 * "child" (512-byte requests, zero writes logged with every flag they
 * carry), whose call log shows what reaches it, and a host file on ext4,
 * looked at from outside with stat ("%s %b": size and allocated blocks).
 * Covered: the options and their checks on open and reopen, the growth
 * step with its zero write, zero writes answered from the preallocation,
 * one preallocation for two appending writes in flight, shrinking back on
 * close, inactivation and reopen to read-only, failures, truncation, the
 * permissions the filter keeps to itself, and a data write into the zero
 * range that a later zero write must not be answered over.
 */
#include "block/filters/preallocate.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/filters/preallocate-messages.h"
#include "block/graph/activation.h"
#include "block/graph/permission.h"
#include "block/graph/reopen.h"
#include "block/io/block-backend-aio.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/error.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/iov.h"

namespace preallocate_test {

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr int64_t MiB = 1024 * 1024;
/* 4096 + 128 MiB, rounded up to 1 MiB: where the first default preallocation ends. */
constexpr int64_t FIRST_END = 135266304;
/*
 * Most tests preallocate 1 MiB at a time (the in-memory child would else
 * fill 128 MiB per test): a write ending below 1 MiB preallocates to 2 MiB.
 */
constexpr int64_t STEP_END = 2 * 1024 * 1024;
constexpr int BACKEND_FLAGS = BDRV_O_RDWR | BDRV_O_WANT_RESIZE;

std::string zeroes_call(int64_t offset, int64_t bytes)
{
    return string_printf("bdrv_co_pwrite_zeroes(child, %" PRId64 ", %" PRId64 ", 0x582)",
                         offset, bytes);
}

std::string write_call(int64_t offset, int64_t bytes)
{
    return string_printf("bdrv_co_pwritev_part(child, %" PRId64 ", %" PRId64 ", 0, 1, 0x0)",
                         offset, bytes);
}

std::string truncate_call(int64_t offset, bool exact)
{
    return string_printf("bdrv_co_truncate(child, %" PRId64 ", %d, %d, 0x0)", offset, exact,
                         (int)PREALLOC_MODE_OFF);
}

class PreallocateTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "prealloc-child");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
        for (const char *slot :
             {"bdrv_co_pwrite_zeroes", "bdrv_co_truncate", "bdrv_refresh_limits"}) {
            test_block_driver_fill(t_.get(), slot);
        }
        t_->limits.request_alignment = 512;
        /* Every flag reaches the slot, so that its log shows what the filter asked for. */
        t_->supported_zero_flags = BDRV_REQ_MASK;
    }

    void TearDown() override
    {
        close();
        bdrv_unref(child_);
        child_ = nullptr;
        t_.reset();
        BlockGraphTest::TearDown();
    }

    /* The filter "f" over the test node "child" of size bytes, under blk_; null on failure. */
    BlockBackend *open(int64_t size, const TestOpts &extra = {}, Error **errp = &error_abort,
                       int flags = BACKEND_FLAGS)
    {
        if (!child_) {
            child_ = test_node_new_sized(t_.get(), "child", size);
        }
        return open_over("child", extra, errp, flags);
    }

    BlockBackend *open_over(const char *file, const TestOpts &extra, Error **errp, int flags)
    {
        TestOpts opts = {{"driver", "preallocate"}, {"node-name", "f"}, {"file", file}};
        if (small_steps_) {
            opts.push_back({PREALLOCATE_OPT_SIZE, "1M"});
        }
        opts.insert(opts.end(), extra.begin(), extra.end());
        blk_ = blk_new_open(nullptr, nullptr, test_options(opts), flags, errp);
        if (blk_) {
            blk_set_allow_write_beyond_eof(blk_, true);
        }
        test_block_calls_clear();
        return blk_;
    }

    /* The filter over a "file" node of the host file at path. */
    BlockBackend *open_file(const std::string &path, int flags = BACKEND_FLAGS)
    {
        blk_ = blk_new_open(nullptr, nullptr,
                            test_options({{"driver", "preallocate"},
                                          {"file.driver", "file"},
                                          {"file.filename", path.c_str()}}),
                            flags, &error_abort);
        blk_set_allow_write_beyond_eof(blk_, true);
        return blk_;
    }

    void close()
    {
        blk_unref(blk_);
        blk_ = nullptr;
    }

    BlockDriverState *filter() { return blk_bs(blk_); }

    int write(int64_t offset, int64_t bytes, uint8_t fill = 0x5a)
    {
        std::vector<uint8_t> buf(bytes, fill);
        return blk_pwrite(blk_, offset, bytes, buf.data(), BdrvRequestFlags(0));
    }

    int zero(int64_t offset, int64_t bytes, unsigned flags = 0)
    {
        return blk_pwrite_zeroes(blk_, offset, bytes, BdrvRequestFlags(flags));
    }

    std::vector<uint8_t> read(int64_t offset, int64_t bytes)
    {
        std::vector<uint8_t> buf(bytes, 0xa5);
        EXPECT_EQ(blk_pread(blk_, offset, bytes, buf.data(), BdrvRequestFlags(0)), 0);
        return buf;
    }

    std::vector<std::string> child_writes()
    {
        return test_block_driver_calls_starting(t_.get(), "bdrv_co_pwrite");
    }
    std::vector<std::string> child_truncates()
    {
        return test_block_driver_calls_starting(t_.get(), "bdrv_co_truncate");
    }

    TestBlockDriverPtr t_;
    BlockDriverState *child_ = nullptr;
    BlockBackend *blk_ = nullptr;
    bool small_steps_ = true; /* false: the default options */
};

/* "size blocks" of the file, as stat prints them. */
std::string stat_of(const std::string &path)
{
    PeerResult r = run_peer({"stat", "-c", "%s %b", path});
    EXPECT_TRUE(r.ok()) << r;
    return r.out.substr(0, r.out.find('\n'));
}

int64_t blocks_of(const std::string &path)
{
    std::string st = stat_of(path);
    return g_ascii_strtoll(st.c_str() + st.find(' ') + 1, nullptr, 10);
}

int64_t size_of(const std::string &path)
{
    return g_ascii_strtoll(stat_of(path).c_str(), nullptr, 10);
}

/* ---- Options ---- */

TEST_F(PreallocateTest, alignment_must_suit_sectors_the_child_and_32_bits)
{
    static const struct {
        const char *align;
        uint32_t child_align;
        std::string error; /* empty: accepted */
    } cases[] = {
        {"1000", 512, string_printf(PREALLOCATE_MSG_ALIGN_SECTOR, 512ULL)},
        {"4096", 4096, ""},
        {"2048", 4096, string_printf(PREALLOCATE_MSG_ALIGN_CHILD, 4096)},
        {"4G", 512, PREALLOCATE_MSG_ALIGN_TOO_LARGE},
        {"4294966784", 512, ""}, /* 4 GiB - 512: the largest that fits */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.align);
        t_->limits.request_alignment = c.child_align;
        ErrorCatch e;
        BlockBackend *blk = open(0, {{PREALLOCATE_OPT_ALIGN, c.align}}, &e.err);
        EXPECT_EQ(e.text(), c.error.empty() ? TEST_NO_ERROR : c.error);
        EXPECT_EQ(blk != nullptr, c.error.empty());
        close();
        bdrv_unref(child_);
        child_ = nullptr;
    }
}

/* A size above the largest file length would turn negative and shrink the file instead. */
TEST_F(PreallocateTest, sizes_above_the_largest_file_length_are_refused)
{
    static const struct {
        const char *size;
        bool accepted;
    } cases[] = {
        {"9223372036854775807", true},
        {"9223372036854775808", false},
        {"18446744073709551615", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        ErrorCatch e;
        BlockBackend *blk = open(0, {{PREALLOCATE_OPT_SIZE, c.size}}, &e.err);
        EXPECT_EQ(e.text(), c.accepted ? TEST_NO_ERROR : PREALLOCATE_MSG_SIZE_TOO_LARGE);
        EXPECT_EQ(blk != nullptr, c.accepted);
        close();
        bdrv_unref(child_);
        child_ = nullptr;
    }
}

/* The largest size accepted would carry the file past any length a node can have: nothing is grown. */
TEST_F(PreallocateTest, a_size_reaching_past_the_largest_length_preallocates_nothing)
{
    for (const char *size : {"9223372036854775807", "9223372036854771712"}) {
        SCOPED_TRACE(size);
        test_block_calls_clear();
        open(0, {{PREALLOCATE_OPT_SIZE, size}});
        ASSERT_EQ(write(0, 4096), 0);
        EXPECT_THAT(child_writes(), ElementsAre(write_call(0, 4096)));
        EXPECT_EQ(blk_getlength(blk_), 4096);
        close();
        bdrv_unref(child_);
        child_ = nullptr;
    }
}

TEST_F(PreallocateTest, refused_reopen_keeps_the_old_pair)
{
    t_->limits.request_alignment = 4096;
    open(0, {{PREALLOCATE_OPT_SIZE, "1M"}, {PREALLOCATE_OPT_ALIGN, "4096"}});

    static const struct {
        const char *align;
        std::string error;
    } refused[] = {
        {"1000", string_printf(PREALLOCATE_MSG_ALIGN_SECTOR, 512ULL)},
        {"2048", string_printf(PREALLOCATE_MSG_ALIGN_CHILD, 4096)},
        {"4G", PREALLOCATE_MSG_ALIGN_TOO_LARGE},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.align);
        ErrorCatch e;
        EXPECT_EQ(bdrv_reopen(filter(),
                              test_options({{PREALLOCATE_OPT_ALIGN, c.align},
                                            {PREALLOCATE_OPT_SIZE, "2M"}}),
                              true, &e.err),
                  -EINVAL);
        EXPECT_EQ(e.text(), c.error);
    }

    /* 4096 + 1 MiB rounded up to 4096, as the first open asked. */
    ASSERT_EQ(write(0, 4096), 0);
    EXPECT_THAT(child_writes(), ElementsAre(zeroes_call(0, 4096 + MiB), write_call(0, 4096)));

    /* An accepted pair takes effect for the next preallocation. */
    ASSERT_EQ(bdrv_reopen(
                  filter(),
                  test_options({{PREALLOCATE_OPT_ALIGN, "64K"}, {PREALLOCATE_OPT_SIZE, "2M"}}),
                  true, &error_abort),
              0);
    test_block_calls_clear();
    ASSERT_EQ(write(4096 + MiB, 4096), 0);
    EXPECT_THAT(child_writes(), ElementsAre(zeroes_call(4096 + MiB, 2 * MiB + 65536 - 4096),
                                            write_call(4096 + MiB, 4096)));
}

/* ---- Growth, merged zero writes and the data end ---- */

TEST_F(PreallocateTest, first_write_preallocates_and_zero_writes_merge_into_it)
{
    small_steps_ = false;
    open(0);

    ASSERT_EQ(write(0, 4096), 0);
    EXPECT_THAT(child_writes(), ElementsAre(zeroes_call(0, FIRST_END), write_call(0, 4096)));
    EXPECT_EQ(blk_getlength(blk_), 4096);

    test_block_calls_clear();
    EXPECT_EQ(zero(4096, 4096), 0);
    EXPECT_THAT(child_writes(), IsEmpty());
    EXPECT_EQ(blk_getlength(blk_), 8192);

    /* Below the zero range: the bookkeeping stays, and so does the zero range. */
    test_block_calls_clear();
    ASSERT_EQ(write(0, 512), 0);
    EXPECT_THAT(child_writes(), ElementsAre(write_call(0, 512)));
    EXPECT_EQ(blk_getlength(blk_), 8192);
    test_block_calls_clear();
    EXPECT_EQ(zero(8192, 4096), 0);
    EXPECT_THAT(child_writes(), IsEmpty());
    EXPECT_EQ(blk_getlength(blk_), 12288);

    /* A zero write that must reach the disk is no plain one: the child does it. */
    test_block_calls_clear();
    EXPECT_EQ(zero(12288, 4096, BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    EXPECT_EQ(child_writes().size(), 1u);
}

TEST_F(PreallocateTest, data_written_into_the_zero_range_is_not_answered_as_zeroes)
{
    open(0);
    ASSERT_EQ(write(0, 4096), 0);
    ASSERT_EQ(zero(4096, 4096), 0);
    ASSERT_EQ(write(4096, 4096, 0xaa), 0);
    test_block_calls_clear();

    ASSERT_EQ(zero(4096, 8192), 0);

    EXPECT_EQ(read(4096, 8192), std::vector<uint8_t>(8192, 0));
    EXPECT_EQ(child_writes().size(), 1u);
    EXPECT_EQ(blk_getlength(blk_), 12288);
}

TEST_F(PreallocateTest, two_appending_writes_in_flight_preallocate_once)
{
    open(0);
    test_block_driver_close_gate(t_.get(), "bdrv_co_pwrite_zeroes");
    std::vector<uint8_t> a(4096, 1), b(4096, 2);
    struct iovec iov_a, iov_b;
    YOVAIOVector yiov_a, yiov_b;
    yova_iovec_init_buf(&yiov_a, &iov_a, a.data(), a.size());
    yova_iovec_init_buf(&yiov_b, &iov_b, b.data(), b.size());
    int done = 0;
    BlockCompletionFunc *cb = [](void *opaque, int ret) {
        EXPECT_EQ(ret, 0);
        ++*static_cast<int *>(opaque);
    };

    blk_aio_pwritev(blk_, 0, &yiov_a, BdrvRequestFlags(0), cb, &done);
    blk_aio_pwritev(blk_, 4096, &yiov_b, BdrvRequestFlags(0), cb, &done);
    /* The first waits in the preallocation, the second behind it on the child. */
    while (test_block_driver_parked(t_.get(), "bdrv_co_pwrite_zeroes") < 1 ||
           std::atomic_ref(filter()->in_flight).load() < 2) {
        aio_poll(yova_get_aio_context(), true);
    }
    test_block_driver_open_gate(t_.get(), "bdrv_co_pwrite_zeroes");
    while (done < 2) {
        aio_poll(yova_get_aio_context(), true);
    }

    EXPECT_THAT(test_block_driver_calls_starting(t_.get(), "bdrv_co_pwrite_zeroes"),
                ElementsAre(zeroes_call(0, STEP_END)));
    EXPECT_EQ(read(0, 4096), a);
    EXPECT_EQ(read(4096, 4096), b);
}

/* ---- Failures and truncation ---- */

TEST_F(PreallocateTest, failed_preallocation_keeps_the_write_and_is_tried_again)
{
    open(0);
    test_block_driver_fail(t_.get(), "bdrv_co_pwrite_zeroes", EIO);

    EXPECT_EQ(write(0, 4096), 0);
    EXPECT_THAT(child_writes(), ElementsAre(zeroes_call(0, STEP_END), write_call(0, 4096)));

    test_block_driver_fail(t_.get(), "bdrv_co_pwrite_zeroes", 0);
    test_block_calls_clear();
    EXPECT_EQ(write(4096, 4096), 0);
    /* file_end was learnt anew: the child is 4096 bytes long now. */
    EXPECT_THAT(child_writes(),
                ElementsAre(zeroes_call(4096, STEP_END - 4096), write_call(4096, 4096)));
}

TEST_F(PreallocateTest, falloc_truncate_inside_the_preallocation_moves_only_the_data_end)
{
    open(0);
    ASSERT_EQ(write(0, 4096), 0);
    test_block_calls_clear();

    EXPECT_EQ(blk_truncate(blk_, 65536, false, PREALLOC_MODE_FALLOC, BdrvRequestFlags(0),
                           &error_abort),
              0);
    EXPECT_THAT(child_truncates(), IsEmpty());
    EXPECT_EQ(blk_getlength(blk_), 65536);
}

TEST_F(PreallocateTest, other_truncate_cuts_to_the_data_first)
{
    open(0);
    ASSERT_EQ(write(0, 4096), 0);
    test_block_calls_clear();

    EXPECT_EQ(
        blk_truncate(blk_, 65536, true, PREALLOC_MODE_OFF, BdrvRequestFlags(0), &error_abort),
        0);
    EXPECT_THAT(child_truncates(),
                ElementsAre(truncate_call(4096, true), truncate_call(65536, true)));
    EXPECT_EQ(blk_getlength(blk_), 65536);

    /* The three ends are the new size: the next write past it preallocates from there. */
    test_block_calls_clear();
    ASSERT_EQ(write(65536, 4096), 0);
    EXPECT_THAT(child_writes(),
                ElementsAre(zeroes_call(65536, STEP_END - 65536), write_call(65536, 4096)));
}

TEST_F(PreallocateTest, failing_first_cut_names_the_preallocation)
{
    open(0);
    ASSERT_EQ(write(0, 4096), 0);
    test_block_driver_answer(t_.get(), "bdrv_co_truncate", {-EIO});

    ErrorCatch e;
    EXPECT_EQ(blk_truncate(blk_, 65536, true, PREALLOC_MODE_OFF, BdrvRequestFlags(0), &e.err),
              -EIO);
    EXPECT_EQ(e.text(),
              std::string(PREALLOCATE_MSG_DROP_FAILED) +
                  string_printf(TEST_DRIVER_MSG_FAILED, "prealloc-child", "bdrv_co_truncate") +
                  ": Input/output error");
}

TEST_F(PreallocateTest, failing_truncate_forgets_the_ends)
{
    open(0);
    ASSERT_EQ(write(0, 4096), 0);
    test_block_driver_answer(t_.get(), "bdrv_co_truncate", {-EIO});
    test_block_calls_clear();

    ErrorCatch e;
    EXPECT_EQ(blk_truncate(blk_, 2048, true, PREALLOC_MODE_OFF, BdrvRequestFlags(0), &e.err),
              -EIO);
    /* With the data end unknown, closing has nothing to cut back to. */
    close();
    EXPECT_THAT(child_truncates(), ElementsAre(truncate_call(2048, true)));
}

/* ---- Shrinking back ---- */

TEST_F(PreallocateTest, close_cuts_back_what_a_failed_preallocation_grew)
{
    open(0);
    test_block_driver_fail(t_.get(), "bdrv_co_pwrite_zeroes", EIO);
    ASSERT_EQ(write(0, 4096), 0);
    test_block_driver_fail(t_.get(), "bdrv_co_pwrite_zeroes", 0);
    /* How far the failed zero write got before it failed. */
    test_node_set_size(child_, 65536);
    child_->total_sectors = 65536 / BDRV_SECTOR_SIZE;
    test_block_calls_clear();

    close();
    EXPECT_THAT(child_truncates(), ElementsAre(truncate_call(4096, true)));
}

TEST_F(PreallocateTest, close_cuts_back_to_the_data)
{
    open(0);
    ASSERT_EQ(write(0, 4096), 0);
    ASSERT_EQ(zero(4096, 4096), 0);
    test_block_calls_clear();

    close();
    EXPECT_THAT(child_truncates(), ElementsAre(truncate_call(8192, true)));
}

TEST_F(PreallocateTest, inactivation_cuts_back_and_the_next_write_learns_the_ends_again)
{
    open(0);
    blk_set_force_allow_inactivate(blk_);
    ASSERT_EQ(write(0, 4096), 0);
    ASSERT_EQ(zero(4096, 4096), 0);
    test_block_calls_clear();

    bdrv_drained_begin(child_);
    EXPECT_EQ(bdrv_inactivate(filter(), &error_abort), 0);
    bdrv_drained_end(child_);
    EXPECT_THAT(child_truncates(), ElementsAre(truncate_call(8192, true)));

    ASSERT_EQ(bdrv_activate(filter(), &error_abort), 0);
    test_block_calls_clear();
    ASSERT_EQ(write(8192, 4096), 0);
    EXPECT_THAT(child_writes(),
                ElementsAre(zeroes_call(8192, STEP_END - 8192), write_call(8192, 4096)));
}

/*
 * Read-only reopen: the filter sits below a format node "fmt" that passes
 * requests to it, so that the filter keeps write and resize (the format's
 * metadata needs) while the backend above gives up writing.
 */
TEST_F(PreallocateTest, read_only_reopen_cuts_back_and_the_next_write_learns_the_ends_again)
{
    TestBlockDriver *fmt = test_block_driver_registered(TEST_DRIVER_FORMAT, "prealloc-fmt");
    for (const char *slot :
         {"bdrv_reopen_prepare", "bdrv_reopen_commit", "bdrv_reopen_abort"}) {
        test_block_driver_fill(fmt, slot);
    }
    fmt->drv.bdrv_co_pwritev_part = [](BlockDriverState *bs, int64_t offset, int64_t bytes,
                                       YOVAIOVector *yiov, size_t yiov_offset,
                                       BdrvRequestFlags flags) {
        return bdrv_co_pwritev_part(bs->file, offset, bytes, yiov, yiov_offset, flags);
    };
    fmt->drv.bdrv_co_getlength = [](BlockDriverState *bs) {
        return bdrv_co_getlength(bs->file->bs);
    };
    child_ = test_node_new_sized(t_.get(), "child", 0);
    blk_ = blk_new_open(nullptr, nullptr,
                        test_options({{"driver", "prealloc-fmt"},
                                      {"file.driver", "preallocate"},
                                      {"file.node-name", "f"},
                                      {"file.file", "child"},
                                      {"file.prealloc-size", "1M"}}),
                        BACKEND_FLAGS, &error_abort);
    blk_set_allow_write_beyond_eof(blk_, true);
    BlockDriverState *top = blk_bs(blk_);
    ASSERT_EQ(write(0, 8192), 0);
    test_block_calls_clear();

    ASSERT_EQ(blk_set_perm(blk_, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort), 0);
    ASSERT_EQ(bdrv_reopen_set_read_only(top, true, &error_abort), 0);
    EXPECT_THAT(child_truncates(), ElementsAre(truncate_call(8192, true)));

    ASSERT_EQ(bdrv_reopen_set_read_only(top, false, &error_abort), 0);
    ASSERT_EQ(blk_set_perm(blk_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                           BLK_PERM_MASK_ALL, &error_abort),
              0);
    test_block_calls_clear();
    ASSERT_EQ(write(8192, 4096), 0);
    EXPECT_THAT(child_writes(),
                ElementsAre(zeroes_call(8192, STEP_END - 8192), write_call(8192, 4096)));
}

/* ---- Permissions ---- */

TEST_F(PreallocateTest, preallocating_filter_shares_no_write_on_its_child)
{
    static const struct {
        int flags;
        bool other_writer_ok;
    } cases[] = {
        {BACKEND_FLAGS, false},
        {BDRV_O_RDWR, true}, /* no resize: no preallocation, nothing to guard */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        open(65536, {}, &error_abort, c.flags);
        ErrorCatch e;
        BlockBackend *other = blk_new_with_bs(child_, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                              BLK_PERM_MASK_ALL, &e.err);
        EXPECT_EQ(other != nullptr, c.other_writer_ok) << e.text();
        blk_unref(other);
        close();
    }
}

TEST_F(PreallocateTest, backend_without_resize_gets_no_preallocation)
{
    open(65536, {}, &error_abort, BDRV_O_RDWR);
    ASSERT_EQ(write(4096, 4096), 0);
    EXPECT_THAT(child_writes(), ElementsAre(write_call(4096, 4096)));
    close();
    EXPECT_THAT(child_truncates(), IsEmpty());
}

/* ---- A host file, seen from outside ---- */

TEST_F(PreallocateTest, host_file_grows_ahead_and_is_cut_back_on_close)
{
    REQUIRE_PEER("stat");
    TempDir dir;
    std::string path = dir.path("img");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
    open_file(path);

    ASSERT_EQ(write(0, 4096), 0);
    EXPECT_EQ(size_of(path), FIRST_END);
    EXPECT_GE(blocks_of(path), FIRST_END / 512);
    EXPECT_EQ(blk_getlength(blk_), 4096);

    ASSERT_EQ(zero(4096, 4096), 0);
    EXPECT_EQ(size_of(path), FIRST_END);
    EXPECT_EQ(blk_getlength(blk_), 8192);
    EXPECT_EQ(read(0, 8192), [] {
        std::vector<uint8_t> v(8192, 0);
        std::fill(v.begin(), v.begin() + 4096, 0x5a);
        return v;
    }());

    close();
    EXPECT_EQ(size_of(path), 8192);
    EXPECT_LT(blocks_of(path), FIRST_END / 512);
}

TEST_F(PreallocateTest, host_file_without_resize_grows_with_the_data_only)
{
    REQUIRE_PEER("stat");
    TempDir dir;
    std::string path = dir.path("img");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "", 0, nullptr));
    ASSERT_EQ(truncate(path.c_str(), 65536), 0);
    open_file(path, BDRV_O_RDWR);

    ASSERT_EQ(write(4096, 4096), 0);
    EXPECT_EQ(stat_of(path), "65536 8");
    close();
    EXPECT_EQ(stat_of(path), "65536 8");
}

} // namespace

} // namespace preallocate_test
