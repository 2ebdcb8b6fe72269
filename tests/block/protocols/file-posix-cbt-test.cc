/*
 * Kernel changed-block tracking: the five request records byte by byte,
 * pulling a tracking's changes into a dirty bitmap (paging through replies
 * of 512 extents, refusing replies out of range, overlapping, unordered or
 * wrapping around, the merge-back and stop requests and their failures) and
 * pushing a bitmap's dirty runs (batches of 512, runs longer than one
 * extent may carry, failures after some batches). All of it over the
 * simulated kernel of tests/support/cbt-kernel.h, except the last tests,
 * which run the host device driver's slots on a loop device of this
 * machine, whose kernel has no such tracking.
 */
#include "block/protocols/file-posix-cbt.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "block/io/co-wrappers.h"
#include "block/protocols/file-posix-cbt-messages.h"
#include "tests/support/cbt-kernel.h"
#include "tests/support/error.h"
#include "tests/support/host-os.h"
#include "tests/support/loop-device.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"

namespace file_posix_cbt_test {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

namespace {

// Large enough for the longest list used on it: 513 extents at a distance of 131072 bytes span
// 67239936 bytes, about half of the 134217728 here.
constexpr int64_t kSize = 128 << 20;
constexpr uint32_t kGranularity = 65536;
constexpr unsigned long START = CBT_SIM_START, STOP = CBT_SIM_STOP, GET = CBT_SIM_GET,
                        SET = CBT_SIM_SET, MISC = CBT_SIM_MISC;

/* n extents of len bytes, every stride bytes from first. */
std::vector<CbtExtent> spaced(int n, uint64_t stride, uint64_t len, uint64_t first = 0)
{
    std::vector<CbtExtent> out;
    for (int i = 0; i < n; i++) {
        // For example, spaced(3, 131072, 65536) starts at 0, 131072 and 262144. The 65536 bytes
        // left free between neighbours keep them from merging into one dirty run.
        out.push_back({first + i * stride, len});
    }
    return out;
}

/* A record as the layout says it must be: zero but for the fields given. */
struct Field {
    // Offset and size are in bytes, counted from the start of the record.
    size_t offset;
    size_t size;
    uint64_t value;
};
std::vector<uint8_t> record(size_t size, const std::string &name, std::vector<Field> fields)
{
    std::vector<uint8_t> rec(size, 0);
    // Beyond the fields given, every record begins with the value 2 in its first four bytes.
    cbt_sim_store(rec.data(), 4, 2);
    // The name occupies bytes 4 to 131. The min keeps a longer one from running into the fields
    // behind it, and a shorter one is padded by the zeroes already there; no terminator is added.
    memcpy(rec.data() + 4, name.data(), std::min<size_t>(name.size(), 128));
    for (const Field &f : fields) {
        cbt_sim_store(rec.data() + f.offset, f.size, f.value);
    }
    return rec;
}

// Runs the pull and push functions on the descriptor of a temporary file, while the simulated
// kernel installed for its path records and answers the requests. A test creates its node through
// bitmap(), and TearDown releases it.
class Cbt : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        path_ = dir_.path("tracked");
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd_, 0);
        k_ = &cbt_kernel_install({path_});
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "cbt-node");
    }

    void TearDown() override
    {
        // Tests that loop over cases release the node themselves and set bs_ to null, so it is not
        // released twice.
        if (bs_) {
            bdrv_unref(bs_);
        }
        close(fd_);
        BlockGraphTest::TearDown();
    }

    // Puts a new node in bs_ without releasing an earlier one, so a test that calls it repeatedly
    // must drop the old node in between. Tests release only the node, never the bitmap.
    BdrvDirtyBitmap *bitmap(int64_t size = kSize, uint32_t granularity = kGranularity)
    {
        bs_ = test_node_new_sized(t_.get(), "n", size);
        return bdrv_create_dirty_bitmap(bs_, granularity, "b", &error_abort);
    }

    // The start and length of each GET in the order sent, which shows where paging resumed.
    std::vector<std::pair<uint64_t, uint64_t>> gets()
    {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const CbtRequest &r : k_->requests) {
            if (r.request == GET) {
                out.push_back({r.start, r.length});
            }
        }
        return out;
    }

    // One inner list for each SET, so that the borders between batches stay visible.
    std::vector<std::vector<CbtExtent>> sets()
    {
        std::vector<std::vector<CbtExtent>> out;
        for (const CbtRequest &r : k_->requests) {
            if (r.request == SET) {
                out.push_back(r.extents);
            }
        }
        return out;
    }

    TempDir dir_;
    std::string path_;
    int fd_ = -1;
    ScopedHostOs seam_;
    CbtKernel *k_ = nullptr;
    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
};

TEST_F(Cbt, records_are_byte_exact)
{
    BdrvDirtyBitmap *bm = bitmap();
    // Marking 4096 bytes dirties the whole 65536-byte granule, which is why the push below sends
    // lengths of 65536.
    bdrv_set_dirty_bitmap(bm, 0, 4096);
    bdrv_set_dirty_bitmap(bm, 1 << 20, 4096);
    // This change lies in granule 0, which is already dirty, so the pull adds no third run to the
    // push that follows.
    k_->trackings["pull"].changed = {{8192, 100}};

    ASSERT_EQ(fz_cbt_pull(fd_, "pull", bm, true, &error_abort), 0);
    k_->trackings.erase("push");
    ASSERT_EQ(fz_cbt_push(fd_, "push", bm, &error_abort), 0);
    EXPECT_THAT(k_->layout_errors, IsEmpty());
    // The first three requests come from the pull with stop set, the last two from the push.
    ASSERT_THAT(k_->sequence(), ElementsAre(MISC, GET, STOP, START, SET));

    EXPECT_EQ(k_->requests[0].record,
              record(CBT_SIM_MISC_RECORD, "pull", {{136, 8, 2 /* CBT_SNAP_MERGE_BACK */}}));
    /* GET's input: the range asked, 0 returned so far, room for 512. */
    EXPECT_EQ(k_->requests[1].record,
              record(CBT_SIM_RECORD, "pull", {{136, 8, 0}, {144, 8, kSize}, {164, 4, 512}}));
    // STOP carries nothing but the name.
    EXPECT_EQ(k_->requests[2].record, record(CBT_SIM_RECORD, "pull", {}));
    EXPECT_EQ(k_->requests[3].record, record(CBT_SIM_RECORD, "push", {{152, 8, 65536}}));
    // SET gives the number of extents in both count fields, whereas GET sends 0 in the first and
    // its room in the second.
    EXPECT_EQ(k_->requests[4].record,
              record(CBT_SIM_RECORD, "push", {{160, 4, 2}, {164, 4, 2}}));
    EXPECT_THAT(k_->requests[4].extents,
                ElementsAre(CbtExtent{0, 65536}, CbtExtent{1 << 20, 65536}));
}

TEST_F(Cbt, names_fill_the_field_without_terminator_and_are_cut_at_128_bytes)
{
    BdrvDirtyBitmap *bm = bitmap();
    const std::string full(128, 'f');
    // 132 characters, of which the last four must be dropped.
    const std::string longer = std::string(128, 'l') + "tail";
    for (const std::string &name : {full, longer}) {
        // Both are emptied so that the single request found below belongs to this name.
        k_->requests.clear();
        k_->trackings.clear();
        ASSERT_EQ(fz_cbt_push(fd_, name.c_str(), bm, &error_abort), 0);
        // The bitmap is clean, so the push sends START and no SET.
        ASSERT_EQ(k_->requests.size(), 1u);
        const std::vector<uint8_t> &rec = k_->requests[0].record;
        // All 128 bytes hold the name's letter: there is no terminator in the last one, and
        // nothing of the tail.
        EXPECT_EQ(std::string(rec.begin() + 4, rec.begin() + 132), std::string(128, name[0]));
        // Comparing the whole record also shows that the long name did not spill into the bytes
        // from 132 on.
        EXPECT_EQ(rec, record(CBT_SIM_RECORD, name, {{152, 8, 65536}}));
    }
    EXPECT_THAT(k_->layout_errors, IsEmpty());
}

// One pull: what the kernel holds or answers, and what must come of it. The expected requests and
// dirty runs are checked for failing cases too.
struct PullCase {
    const char *what;
    // Changes from which the simulated kernel composes its replies itself, paging included.
    std::vector<CbtExtent> changed;
    // Replies handed out as they stand, one for each GET, for answers that break the rules.
    std::deque<std::vector<CbtExtent>> raw_replies;
    // For each request code, the errno values of its successive calls; 0 lets a call through.
    std::map<unsigned long, std::deque<int>> answers;
    bool stop;
    int ret;
    std::string error;
    std::vector<unsigned long> sequence;
    std::vector<std::pair<uint64_t, uint64_t>> gets;
    std::vector<CbtExtent> dirty;
};

std::vector<PullCase> pull_cases()
{
    // Every second granule, so each extent dirties a run of its own.
    const uint64_t stride = 2 * kGranularity;
    std::vector<CbtExtent> one_byte_513 = spaced(513, stride, 1);
    // One changed byte dirties its whole granule, so the runs expected are 65536 bytes long.
    std::vector<CbtExtent> dirty_513 = spaced(513, stride, kGranularity);
    std::vector<CbtExtent> first_512(dirty_513.begin(), dirty_513.begin() + 512);
    // The end of the 512th extent, 511 * 131072 + 1 = 66977793. The second GET starts there and
    // asks for the remaining 67239935 bytes.
    const uint64_t after_512 = 511 * stride + 1;
    // The message gives the range asked for and then the offending extent, each as start and
    // length.
    std::string bound_fmt = CBT_MSG_OUT_OF_BOUND;

    // A full reply of 512 may have been cut short, so another GET follows; a shorter one is the
    // last. Each reply is checked whole before any of it is marked, so a bad one marks nothing,
    // while the marks of earlier replies stay. STOP comes only after all GETs succeeded: with stop
    // set, a failure before it leaves the tracking running. Of the merge-back's errors, ENODEV is
    // passed over, EPERM is not.
    return {
        {"no changes: unchanged, after the merge-back",
         {},
         {},
         {},
         false,
         0,
         TEST_NO_ERROR,
         {MISC, GET},
         {{0, kSize}},
         {}},
        {"marked by granule",
         {{70000, 1}},
         {},
         {},
         false,
         0,
         TEST_NO_ERROR,
         {MISC, GET},
         {{0, kSize}},
         {{65536, 65536}}},
        {"merge-back without the facility goes on",
         {{0, 4096}},
         {},
         {{MISC, {ENODEV}}},
         false,
         0,
         TEST_NO_ERROR,
         {MISC, GET},
         {{0, kSize}},
         {{0, 65536}}},
        {"merge-back failure ends it",
         {{0, 4096}},
         {},
         {{MISC, {EPERM}}},
         true,
         -EPERM,
         error_with_errno(CBT_MSG_MERGE_BACK_FAILED, EPERM),
         {MISC},
         {},
         {}},
        {"512 extents ask again from the end of the last",
         one_byte_513,
         {},
         {},
         false,
         0,
         TEST_NO_ERROR,
         {MISC, GET, GET},
         {{0, kSize}, {after_512, kSize - after_512}},
         dirty_513},
        {"511 extents are the last reply",
         spaced(511, stride, 1),
         {},
         {},
         false,
         0,
         TEST_NO_ERROR,
         {MISC, GET},
         {{0, kSize}},
         std::vector<CbtExtent>(first_512.begin(), first_512.begin() + 511)},
        {"stop follows the last GET",
         one_byte_513,
         {},
         {},
         true,
         0,
         TEST_NO_ERROR,
         {MISC, GET, GET, STOP},
         {{0, kSize}, {after_512, kSize - after_512}},
         dirty_513},
        {"GET failure",
         {},
         {},
         {{GET, {EIO}}},
         true,
         -EIO,
         error_with_errno(CBT_MSG_GET_FAILED, EIO),
         {MISC, GET},
         {{0, kSize}},
         {}},
        {"STOP failure keeps what was marked",
         {{0, 1}},
         {},
         {{STOP, {EBUSY}}},
         true,
         -EBUSY,
         error_with_errno(CBT_MSG_STOP_FAILED, EBUSY),
         {MISC, GET, STOP},
         {{0, kSize}},
         {{0, 65536}}},
        {"overlapping extents mark nothing of their reply",
         {},
         {{{0, 4096}, {4095, 10}}},
         {},
         true,
         -EINVAL,
         CBT_MSG_UNORDERED,
         {MISC, GET},
         {{0, kSize}},
         {}},
        {"unordered extents",
         {},
         {{{1 << 20, 1}, {0, 1}}},
         {},
         false,
         -EINVAL,
         CBT_MSG_UNORDERED,
         {MISC, GET},
         {{0, kSize}},
         {}},
        {"a bad second reply keeps the first",
         {},
         {spaced(512, stride, 1), {{kSize - 10, 1}, {kSize - 20, 1}}},
         {},
         false,
         -EINVAL,
         CBT_MSG_UNORDERED,
         {MISC, GET, GET},
         {{0, kSize}, {after_512, kSize - after_512}},
         first_512},
        {"extent beyond the end",
         {},
         {{{0, 1}, {kSize - 10, 11}}},
         {},
         false,
         -EINVAL,
         string_printf(bound_fmt.c_str(), 0ul, (unsigned long)kSize,
                       (unsigned long long)kSize - 10, 11ull),
         {MISC, GET},
         {{0, kSize}},
         {}},
        {"extent before the asked start",
         {},
         {spaced(512, stride, 1), {{10, 1}}},
         {},
         false,
         -EINVAL,
         string_printf(bound_fmt.c_str(), (unsigned long)after_512,
                       (unsigned long)(kSize - after_512), 10ull, 1ull),
         {MISC, GET, GET},
         {{0, kSize}, {after_512, kSize - after_512}},
         first_512},
        /* start + length wraps to 3995: the end lies beyond the asked end all the same. */
        {"extent whose end wraps around",
         {},
         {{{4096, UINT64_MAX - 100}}},
         {},
         false,
         -EINVAL,
         string_printf(bound_fmt.c_str(), 0ul, (unsigned long)kSize, 4096ull,
                       (unsigned long long)(UINT64_MAX - 100)),
         {MISC, GET},
         {{0, kSize}},
         {}},
        /* Asking again from the same start would get the same answer forever. */
        {"512 extents that end where the request began",
         {},
         {std::vector<CbtExtent>(512, CbtExtent{0, 0})},
         {},
         false,
         -EIO,
         string_printf(CBT_MSG_NO_PROGRESS, 0ul, (unsigned long)kSize),
         {MISC, GET},
         {{0, kSize}},
         {}},
        {"more extents than asked for",
         {},
         {spaced(513, stride, 1)},
         {},
         false,
         -EINVAL,
         string_printf(CBT_MSG_TOO_MANY, 513u, 512u),
         {MISC, GET},
         {{0, kSize}},
         {}},
    };
}

TEST_F(Cbt, pull_marks_the_kernels_changes_and_refuses_bad_replies)
{
    for (const PullCase &c : pull_cases()) {
        SCOPED_TRACE(c.what);
        // Each case starts on a newly installed kernel, so the requests and trackings of the
        // previous one do not count; k_ has to be updated with it.
        k_ = &cbt_kernel_install({path_});
        k_->trackings["t"].changed = c.changed;
        k_->raw_replies = c.raw_replies;
        k_->answers = c.answers;
        BdrvDirtyBitmap *bm = bitmap();

        Error *err = nullptr;
        EXPECT_EQ(fz_cbt_pull(fd_, "t", bm, c.stop, &err), c.ret);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_THAT(k_->sequence(), ElementsAreArray(c.sequence));
        EXPECT_THAT(gets(), ElementsAreArray(c.gets));
        // Compared on failure as well, since a pull that fails late keeps what it had marked.
        EXPECT_THAT(dirty_runs(bm), ElementsAreArray(c.dirty));
        EXPECT_THAT(k_->layout_errors, IsEmpty());
        // The next bitmap() call overwrites bs_, so the node is released here.
        bdrv_unref(bs_);
        bs_ = nullptr;
    }
}

TEST_F(Cbt, push_of_a_clean_bitmap_only_starts_the_tracking)
{
    BdrvDirtyBitmap *bm = bitmap();
    ASSERT_EQ(fz_cbt_push(fd_, "t", bm, &error_abort), 0);
    // With no dirty run there is nothing to send, and an empty SET must not appear.
    EXPECT_THAT(k_->sequence(), ElementsAre(START));
    EXPECT_TRUE(k_->trackings["t"].started);
}

TEST_F(Cbt, push_sends_513_runs_in_two_ascending_batches)
{
    BdrvDirtyBitmap *bm = bitmap();
    std::vector<CbtExtent> runs = spaced(513, 2 * kGranularity, kGranularity);
    /* Marked from the top down: the order sent is the bitmap's, not the marking's. */
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        bdrv_set_dirty_bitmap(bm, it->start, it->length);
    }
    ASSERT_EQ(fz_cbt_push(fd_, "t", bm, &error_abort), 0);
    EXPECT_THAT(k_->sequence(), ElementsAre(START, SET, SET));
    std::vector<std::vector<CbtExtent>> batches = sets();
    ASSERT_EQ(batches.size(), 2u);
    // A batch is full at 512 extents; the 513th run travels alone in the second.
    EXPECT_EQ(batches[0], std::vector<CbtExtent>(runs.begin(), runs.begin() + 512));
    EXPECT_EQ(batches[1], std::vector<CbtExtent>(runs.begin() + 512, runs.end()));
    // Taken together, the two batches give every run once and in ascending order.
    EXPECT_EQ(k_->trackings["t"].received, runs);
    EXPECT_THAT(k_->layout_errors, IsEmpty());
}

TEST_F(Cbt, push_splits_a_run_longer_than_one_extent_carries)
{
    // 5368709120 bytes, more than two extents of the largest length can carry.
    constexpr int64_t run = 5LL << 30;
    BdrvDirtyBitmap *bm = bitmap(6LL << 30);
    bdrv_set_dirty_bitmap(bm, 0, run);
    ASSERT_EQ(fz_cbt_push(fd_, "t", bm, &error_abort), 0);
    // An extent carries at most 0x7fffffff bytes. Two of them cover 4294967294, and the third
    // takes the remaining 1073741826. The cuts therefore do not fall on granule borders, but the
    // pieces adjoin without a gap.
    EXPECT_THAT(sets(), ElementsAre(ElementsAre(CbtExtent{0, 0x7fffffff},
                                                CbtExtent{0x7fffffff, 0x7fffffff},
                                                CbtExtent{0xfffffffe, run - 0xfffffffe})));
}

TEST_F(Cbt, push_failures_keep_the_batches_already_sent)
{
    // 513 runs force a second batch, the one that is made to fail.
    std::vector<CbtExtent> runs = spaced(513, 2 * kGranularity, kGranularity);
    struct Case {
        // 0 means that START succeeds and the failure comes from SET instead.
        int start_errno;
        int set_errno; /* of the second batch */
        std::string error;
        std::vector<unsigned long> sequence;
        size_t received;
    } cases[] = {
        {EACCES, 0, error_with_errno(CBT_MSG_START_FAILED, EACCES), {START}, 0},
        {0, ENOSPC, error_with_errno(CBT_MSG_SET_FAILED, ENOSPC), {START, SET, SET}, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        k_ = &cbt_kernel_install({path_});
        k_->trackings["t"].started = false;
        k_->answers[START] = {c.start_errno};
        // The first batch goes through, and the error meets the second.
        k_->answers[SET] = {0, c.set_errno};
        BdrvDirtyBitmap *bm = bitmap();
        for (const CbtExtent &e : runs) {
            bdrv_set_dirty_bitmap(bm, e.start, e.length);
        }
        Error *err = nullptr;
        // The error of START takes precedence, since after it no SET is sent; in the second case
        // start_errno is 0 and the result is -ENOSPC.
        EXPECT_EQ(fz_cbt_push(fd_, "t", bm, &err),
                  -(c.start_errno ? c.start_errno : c.set_errno));
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_THAT(k_->sequence(), ElementsAreArray(c.sequence));
        // The 512 extents of the first batch remain with the kernel: the failed push sends no STOP
        // to undo them.
        EXPECT_EQ(k_->trackings["t"].received.size(), c.received);
        bdrv_unref(bs_);
        bs_ = nullptr;
    }
}

/* ---- The host device driver on this machine's kernel ---- */

class CbtLoopDevice : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        // Registers the block drivers, without which host_device could not be found by name below.
        bdrv_init();
    }
};

TEST_F(CbtLoopDevice, a_kernel_without_tracking_refuses_pull_and_push)
{
    // Declared before the loop device and so destroyed after it: the backing file stays in place
    // while the device uses it.
    TempDir dir;
    std::string image = dir.path("backing");
    int fd = open(image.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The device takes its size from this file, so it must not be empty; 1 MiB gives the bitmap 16
    // granules.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    LoopDevice loop(image);
    REQUIRE_LOOP_DEVICE(loop);

    BlockDriverState *bs =
        bdrv_open(nullptr, nullptr,
                  test_options({{"driver", "host_device"}, {"filename", loop.path().c_str()}}),
                  BDRV_O_RDWR, &error_abort);
    BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, kGranularity, "b", &error_abort);
    Error *err = nullptr;
    // This kernel answers the merge-back request with EINVAL. Only ENODEV is passed over there, so
    // the pull ends at its first request.
    EXPECT_EQ(bdrv_pull_bitmap(bs, "t", bm, true, &err), -EINVAL);
    EXPECT_EQ(take_error(err), error_with_errno(CBT_MSG_MERGE_BACK_FAILED, EINVAL));
    // The push sends no merge-back, so it is START that meets the same refusal.
    EXPECT_EQ(bdrv_push_bitmap(bs, "t", bm, &err), -EINVAL);
    EXPECT_EQ(take_error(err), error_with_errno(CBT_MSG_START_FAILED, EINVAL));
    bdrv_unref(bs);
    // Lets work left over from closing the node finish before the loop device and its directory
    // are destroyed at the end of the scope.
    test_main_loop_settle();
}

} // namespace

} // namespace file_posix_cbt_test
