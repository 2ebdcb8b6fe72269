/*
 * Dirty bitmaps of block nodes: creation and lookup with their messages and
 * the default granularity, the freeze protocol, the usability check and the
 * merges with their backups, the summary list, a randomized run of the
 * byte-offset calls against a naive per-granule model (granule conversion,
 * disabled bitmaps, backups, inversion, searches, truncation), the
 * serialization and its digest against coreutils' sha256sum, and the
 * driver pass-throughs.
 */
#include "block/io/dirty-bitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap-messages.h"
#include "tests/support/error.h"
#include "tests/support/peer.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "yapi/yapi-types-block-core.h"

namespace dirty_bitmap_test {

namespace {

// The length of the fixture's node: 16 granules of 64 KiB, or 2048 granules of 512 bytes.
constexpr int64_t MiB = 1024 * 1024;

/* A node of the given length (a multiple of 512) driven by t. */
BlockDriverState *sized_node(TestBlockDriver *t, const char *name, int64_t length)
{
    // The length is set before the refresh that makes the node take it over. A later call with the
    // same driver does not change earlier nodes, which is how the merge test gets a 1 MiB and a 2
    // MiB node from one driver.
    t->length = length;
    BlockDriverState *bs = test_node_new(t, name);
    EXPECT_EQ(bdrv_refresh_total_sectors(bs, 0), 0);
    return bs;
}

class DirtyBitmapTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "dbm-proto");
        bs_ = sized_node(t_.get(), "n", MiB);
    }
    // Releases whatever bitmaps a test left. Release asserts that a bitmap is not busy, has no
    // successor and has no active iterator, so every test must undo these states before it ends.
    void TearDown() override
    {
        /* Anonymous bitmaps are their owner's to release before the node closes. */
        while (BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_first(bs_)) {
            bdrv_release_dirty_bitmap(bm);
        }
        bdrv_unref(bs_);
        BlockGraphTest::TearDown();
    }

    // A creation that fails here stops the program through error_abort, so callers use the result
    // unchecked. Tests of refused creations call bdrv_create_dirty_bitmap themselves.
    BdrvDirtyBitmap *create(const char *name, uint32_t granularity = 65536)
    {
        return bdrv_create_dirty_bitmap(bs_, granularity, name, &error_abort);
    }

    // Lists the node's bitmaps in list order, newest first, with "-" for an anonymous one.
    // Successors are in the list too, so the tests also use it to check that none is left over.
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_first(bs_); bm;
             bm = bdrv_dirty_bitmap_next(bm)) {
            out.push_back(bdrv_dirty_bitmap_name(bm) ? bdrv_dirty_bitmap_name(bm) : "-");
        }
        return out;
    }

    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
};

using testing::ElementsAre;

/* ---- Creation and lookup ---- */

TEST_F(DirtyBitmapTest, name_length_bound_and_duplicates)
{
    // The two lengths sit on either side of the bound: 1023 characters are accepted and 1024 are
    // refused.
    std::string longest(1023, 'a');
    std::string too_long(1024, 'b');
    Error *err = nullptr;

    EXPECT_NE(bdrv_create_dirty_bitmap(bs_, 512, longest.c_str(), &err), nullptr);
    EXPECT_EQ(take_error(err), TEST_NO_ERROR);
    EXPECT_EQ(bdrv_create_dirty_bitmap(bs_, 512, too_long.c_str(), &err), nullptr);
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_NAME_TOO_LONG, too_long.c_str()));

    create("b0");
    EXPECT_EQ(bdrv_create_dirty_bitmap(bs_, 512, "b0", &err), nullptr);
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_EXISTS, "b0"));
    /* Newest first; the refused ones left no trace. */
    EXPECT_THAT(names(), ElementsAre("b0", longest));
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs_, "b0"), bdrv_dirty_bitmap_first(bs_));
    // "b" is a prefix of the existing "b0" and still finds nothing, so lookup compares whole
    // names.
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs_, "b"), nullptr);
}

TEST_F(DirtyBitmapTest, anonymous_bitmaps_are_never_found_and_survive_named_release)
{
    // The named bitmap sits between two anonymous ones, so its release has to unlink from the
    // middle of the list and keep the order a2, a1.
    BdrvDirtyBitmap *a1 = create(nullptr);
    create("named");
    BdrvDirtyBitmap *a2 = create(nullptr, 4096);
    EXPECT_TRUE(bdrv_has_named_bitmaps(bs_));

    bdrv_release_named_dirty_bitmaps(bs_);
    EXPECT_THAT(names(), ElementsAre("-", "-"));
    EXPECT_EQ(bdrv_dirty_bitmap_first(bs_), a2);
    EXPECT_EQ(bdrv_dirty_bitmap_next(a2), a1);
    EXPECT_FALSE(bdrv_has_named_bitmaps(bs_));
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs_, ""), nullptr);
}

TEST_F(DirtyBitmapTest, unreadable_length_fails_with_the_errno)
{
    // A variable length makes the creation ask the driver instead of using the stored sector
    // count, so the scripted EIO is reached.
    bs_->bl.variable_length = true;
    test_block_driver_fail(t_.get(), "bdrv_co_getlength", EIO);
    Error *err = nullptr;
    // Cleared first, so that the EIO checked below has to come from the failed creation and not
    // from an earlier call.
    errno = 0;

    EXPECT_EQ(bdrv_create_dirty_bitmap(bs_, 65536, "x", &err), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(take_error(err), std::string(BDRV_BITMAP_MSG_NO_LENGTH) + ": " + strerror(EIO));
    EXPECT_EQ(bdrv_dirty_bitmap_first(bs_), nullptr);

    /* Inside a coroutine the length comes from the coroutine call. */
    test_co_run([&] {
        EXPECT_EQ(bdrv_create_dirty_bitmap(bs_, 65536, "x", &err), nullptr);
        EXPECT_EQ(errno, EIO);
    });
    EXPECT_EQ(take_error(err), std::string(BDRV_BITMAP_MSG_NO_LENGTH) + ": " + strerror(EIO));
    test_block_driver_fail(t_.get(), "bdrv_co_getlength", 0);
}

// The answer of scripted_get_info. It is a global because the driver slot is a plain function
// pointer and cannot carry state of its own.
int info_cluster_size;

int scripted_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    (void)bs;
    bdi->cluster_size = info_cluster_size;
    return 0;
}

TEST_F(DirtyBitmapTest, default_granularity_follows_the_cluster_size_within_bounds)
{
    EXPECT_EQ(bdrv_get_default_bitmap_granularity(bs_), 65536u) << "no driver information";

    t_->drv.bdrv_co_get_info = scripted_get_info;
    // The cluster size is used as it is between 4096 and 65536 and is clamped outside: 512 is
    // raised to 4096, and 2 MiB is lowered to 65536.
    struct Case {
        int cluster;
        uint32_t want;
    } cases[] = {{512, 4096}, {4096, 4096}, {65536, 65536}, {2 * 1024 * 1024, 65536}};
    for (const Case &c : cases) {
        info_cluster_size = c.cluster;
        EXPECT_EQ(bdrv_get_default_bitmap_granularity(bs_), c.want) << c.cluster;
    }
    t_->drv.bdrv_co_get_info = nullptr;
}

/* ---- Freeze protocol ---- */

TEST_F(DirtyBitmapTest,
       writes_during_a_freeze_land_in_the_successor_and_reclaim_folds_them_back)
{
    // Counts are in whole granules: the one-byte write below dirties granule 0 and counts as 65536
    // bytes.
    BdrvDirtyBitmap *bm = create("frozen");
    bdrv_set_dirty(bs_, 0, 1);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bm, &error_abort), 0);
    EXPECT_TRUE(bdrv_dirty_bitmap_busy(bm));
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(bm));
    EXPECT_TRUE(bdrv_dirty_bitmap_has_successor(bm));
    // The successor is a new anonymous bitmap at the head of the list. Taking the first bitmap
    // right after the freeze is how these tests get hold of it.
    BdrvDirtyBitmap *succ = bdrv_dirty_bitmap_first(bs_);
    ASSERT_NE(succ, bm);
    EXPECT_EQ(bdrv_dirty_bitmap_name(succ), nullptr);
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(succ));

    // 100 bytes at the start of granule 3 go only to the successor. Parent and successor then hold
    // one granule each, and they are different ones, so the reclaim below ends with 2 * 65536.
    bdrv_set_dirty(bs_, 3 * 65536, 100);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);
    EXPECT_EQ(bdrv_get_dirty_count(succ), 65536);
    EXPECT_TRUE(bdrv_dirty_bitmap_get(succ, 3 * 65536));

    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bm, &error_abort), bm);
    EXPECT_THAT(names(), ElementsAre("frozen"));
    EXPECT_EQ(bdrv_get_dirty_count(bm), 2 * 65536);
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(bm));
    EXPECT_FALSE(bdrv_dirty_bitmap_busy(bm));
    EXPECT_FALSE(bdrv_dirty_bitmap_has_successor(bm));

    /* A bitmap disabled before the freeze comes back disabled. */
    bdrv_disable_dirty_bitmap(bm);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bm, &error_abort), 0);
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bm, &error_abort), bm);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(bm));
}

TEST_F(DirtyBitmapTest, abdicate_leaves_the_successor_under_the_parent_name_and_persistence)
{
    // The parent is disabled before the freeze, so its successor starts disabled as well and
    // records only after bdrv_dirty_bitmap_enable_successor.
    BdrvDirtyBitmap *bm = create("job");
    bdrv_dirty_bitmap_set_persistence(bm, true);
    bdrv_disable_dirty_bitmap(bm);
    // An explicit set works on a disabled bitmap, unlike the marking done by bdrv_set_dirty. It
    // gives the parent a dirty granule 0 whose loss can be seen after the abdication.
    bdrv_set_dirty_bitmap(bm, 0, 65536);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bm, &error_abort), 0);
    BdrvDirtyBitmap *succ = bdrv_dirty_bitmap_first(bs_);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(succ));
    bdrv_dirty_bitmap_enable_successor(bm);
    // Lands in granule 1, which the parent does not have set. A final count of 65536 with this
    // granule dirty shows that only the successor's bits survived.
    bdrv_set_dirty(bs_, 65536, 1);

    // Returns the successor, which takes over the name and the persistence. The parent is gone
    // from the list, so bm must not be used after this call.
    EXPECT_EQ(bdrv_dirty_bitmap_abdicate(bm, &error_abort), succ);
    EXPECT_THAT(names(), ElementsAre("job"));
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs_, "job"), succ);
    EXPECT_TRUE(bdrv_dirty_bitmap_get_persistence(succ));
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(succ));
    EXPECT_FALSE(bdrv_dirty_bitmap_busy(succ));
    EXPECT_EQ(bdrv_get_dirty_count(succ), 65536) << "the parent's bits are discarded";
    EXPECT_TRUE(bdrv_dirty_bitmap_get(succ, 65536));
}

TEST_F(DirtyBitmapTest, freeze_operations_in_the_wrong_state_give_their_messages)
{
    BdrvDirtyBitmap *bm = create("b");
    Error *err = nullptr;

    // Both ways to end a freeze need a successor. Without one they return null with their own
    // message and leave the bitmap in place.
    EXPECT_EQ(bdrv_dirty_bitmap_abdicate(bm, &err), nullptr);
    EXPECT_EQ(take_error(err), BDRV_BITMAP_MSG_NO_SUCCESSOR_ABDICATE);
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bm, &err), nullptr);
    EXPECT_EQ(take_error(err), BDRV_BITMAP_MSG_NO_SUCCESSOR_RECLAIM);

    bdrv_dirty_bitmap_set_busy(bm, true);
    EXPECT_EQ(bdrv_dirty_bitmap_create_successor(bm, &err), -1);
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_BUSY, "b"));
    bdrv_dirty_bitmap_set_busy(bm, false);

    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bm, &error_abort), 0);
    /* Frozen means busy, so the busy refusal comes first; with the flag dropped, the successor one. */
    EXPECT_EQ(bdrv_dirty_bitmap_create_successor(bm, &err), -1);
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_BUSY, "b"));
    // Drops only the flag and keeps the successor. This state is built by hand to get past the
    // busy check and reach the successor check.
    bdrv_dirty_bitmap_set_busy(bm, false);
    EXPECT_EQ(bdrv_dirty_bitmap_create_successor(bm, &err), -1);
    EXPECT_EQ(take_error(err), BDRV_BITMAP_MSG_HAS_SUCCESSOR);
    // The parent and its one successor: the two refused calls added no further bitmap.
    EXPECT_EQ(names().size(), 2u);
    // Reclaim succeeds although the busy flag was dropped above. It is also needed for the
    // teardown, which could not release a bitmap that still has a successor.
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bm, &error_abort), bm);
}

using DirtyBitmapDeathTest = DirtyBitmapTest;

TEST_F(DirtyBitmapDeathTest, releasing_a_bitmap_in_use_is_a_programming_error)
{
    // In this style each death statement runs in a newly started process that repeats the test up
    // to that statement, rather than in a bare fork. The setup before a statement must therefore
    // give the same state every time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BdrvDirtyBitmap *busy = create("busy");
    bdrv_dirty_bitmap_set_busy(busy, true);
    EXPECT_DEATH(bdrv_release_dirty_bitmap(busy), "busy");
    // The death happened in the child process. Here the bitmap still exists and is still busy, so
    // the flag has to be cleared for the teardown.
    bdrv_dirty_bitmap_set_busy(busy, false);

    BdrvDirtyBitmap *frozen = create("frozen");
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(frozen, &error_abort), 0);
    // With the flag left set, the assertion on busy would stop the release first and the pattern
    // "successor" would not match. The flag is put back afterwards, so that the reclaim starts
    // from a regular freeze.
    bdrv_dirty_bitmap_set_busy(frozen, false);
    EXPECT_DEATH(bdrv_release_dirty_bitmap(frozen), "successor");
    bdrv_dirty_bitmap_set_busy(frozen, true);
    bdrv_reclaim_dirty_bitmap(frozen, &error_abort);

    BdrvDirtyBitmap *iterated = create("iterated");
    // A live iterator counts as a use of its bitmap, so release is refused until the iterator is
    // freed. Freeing a null iterator is allowed.
    BdrvDirtyBitmapIter *iter = bdrv_dirty_iter_new(iterated);
    EXPECT_DEATH(bdrv_release_dirty_bitmap(iterated), "active_iterators");
    bdrv_dirty_iter_free(iter);
    bdrv_dirty_iter_free(nullptr);
}

TEST_F(DirtyBitmapDeathTest, resizing_a_busy_bitmap_or_marking_a_readonly_one_stops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BdrvDirtyBitmap *bm = create("b");
    bdrv_dirty_bitmap_set_busy(bm, true);
    // Truncation is called on the node and reaches its bitmaps, so one busy bitmap is enough to
    // stop it.
    EXPECT_DEATH(bdrv_dirty_bitmap_truncate(bs_, 2 * MiB), "busy");
    bdrv_dirty_bitmap_set_busy(bm, false);

    bdrv_dirty_bitmap_set_readonly(bm, true);
    // The bitmap is enabled here, so a guest write would have to mark it and runs into the
    // read-only assertion. Once it is disabled below, the same write passes it by and the count
    // stays 0.
    EXPECT_DEATH(bdrv_set_dirty(bs_, 0, 512), "readonly");
    EXPECT_DEATH(bdrv_clear_dirty_bitmap(bm, nullptr), "readonly");
    /* Disabled, a read-only bitmap is left alone by writes. */
    bdrv_disable_dirty_bitmap(bm);
    bdrv_set_dirty(bs_, 0, 512);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
    bdrv_dirty_bitmap_set_readonly(bm, false);

    // The bitmap was never made persistent, and only a persistent one may be marked inconsistent.
    // Other tests set the persistence first for this reason.
    EXPECT_DEATH(bdrv_dirty_bitmap_set_inconsistent(bm), "persistent");
}

/* ---- Checks, merges, the summary ---- */

TEST_F(DirtyBitmapTest, check_tests_busy_then_readonly_then_inconsistent)
{
    BdrvDirtyBitmap *bm = create("c");
    Error *err = nullptr;
    EXPECT_EQ(bdrv_dirty_bitmap_check(bm, BDRV_BITMAP_DEFAULT, &err), 0);

    // Persistence has to come before the inconsistent mark, which asserts it. The mark also
    // disables the bitmap.
    bdrv_dirty_bitmap_set_persistence(bm, true);
    bdrv_dirty_bitmap_set_inconsistent(bm);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(bm));
    bdrv_dirty_bitmap_set_readonly(bm, true);
    bdrv_dirty_bitmap_set_busy(bm, true);

    std::string busy = string_printf(BDRV_BITMAP_MSG_BUSY, "c");
    std::string ro = string_printf(BDRV_BITMAP_MSG_READONLY, "c");
    std::string inc =
        string_printf(BDRV_BITMAP_MSG_INCONSISTENT, "c") + "|" + BDRV_BITMAP_HINT_INCONSISTENT;
    // The bitmap keeps all three conditions throughout; only the flags change. Each row stops
    // asking for the condition reported before it, so the next one in order shows. With flags 0
    // nothing is tested and the check returns 0.
    struct Case {
        uint32_t flags;
        std::string want;
    } cases[] = {
        {BDRV_BITMAP_DEFAULT, busy},
        {BDRV_BITMAP_READONLY | BDRV_BITMAP_INCONSISTENT, ro},
        {BDRV_BITMAP_INCONSISTENT, inc},
        {0, TEST_NO_ERROR},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bdrv_dirty_bitmap_check(bm, c.flags, &err), c.want == TEST_NO_ERROR ? 0 : -1);
        EXPECT_EQ(take_error_with_hint(err), c.want) << c.flags;
    }
    // A bitmap left busy could not be released in the teardown. Clearing the read-only flag also
    // leaves the node without read-only bitmaps, which the last line checks.
    bdrv_dirty_bitmap_set_busy(bm, false);
    bdrv_dirty_bitmap_set_readonly(bm, false);
    EXPECT_TRUE(bdrv_has_readonly_bitmaps(bs_) == false);
}

TEST_F(DirtyBitmapTest, merge_refuses_in_order_and_reports_sizes_destination_first)
{
    // The refusals build up from the last check to the first. The resulting order is busy,
    // read-only and inconsistent for the destination, then busy and inconsistent for the source.
    BdrvDirtyBitmap *dest = create("dest");
    BdrvDirtyBitmap *src = create("src");
    Error *err = nullptr;

    /* Each row sets one more condition; the refusal reported is the earliest in order. */
    bdrv_dirty_bitmap_set_persistence(src, true);
    bdrv_dirty_bitmap_set_inconsistent(src);
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(dest, src, nullptr, &err));
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_INCONSISTENT, "src"));
    bdrv_dirty_bitmap_set_busy(src, true);
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(dest, src, nullptr, &err));
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_BUSY, "src"));
    // The source is still busy and inconsistent, yet the message now names the destination: its
    // checks are finished before the source is looked at.
    bdrv_dirty_bitmap_set_persistence(dest, true);
    bdrv_dirty_bitmap_set_inconsistent(dest);
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(dest, src, nullptr, &err));
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_INCONSISTENT, "dest"));
    bdrv_dirty_bitmap_set_readonly(dest, true);
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(dest, src, nullptr, &err));
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_READONLY, "dest"));
    bdrv_dirty_bitmap_set_busy(dest, true);
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(dest, src, nullptr, &err));
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_BUSY, "dest"));
    bdrv_dirty_bitmap_set_busy(dest, false);
    bdrv_dirty_bitmap_set_busy(src, false);

    /* A read-only source is allowed; sizes differ: destination first. */
    TestBlockDriverPtr t2 = test_block_driver_make(TEST_DRIVER_PROTOCOL, "dbm-proto2");
    BlockDriverState *small = sized_node(t2.get(), "small", MiB);
    BlockDriverState *big = sized_node(t2.get(), "big", 2 * MiB);
    // The sizes come from the nodes, 1048576 and 2097152 bytes. The granularities are equal, so
    // the size is the only difference between the two bitmaps.
    BdrvDirtyBitmap *d = bdrv_create_dirty_bitmap(small, 65536, "d", &error_abort);
    BdrvDirtyBitmap *s = bdrv_create_dirty_bitmap(big, 65536, "s", &error_abort);
    bdrv_dirty_bitmap_set_readonly(s, true);
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(d, s, nullptr, &err));
    EXPECT_EQ(take_error(err), "Bitmaps are of different sizes (destination size is 1048576, "
                               "source size is 2097152) and can't be merged");
    // The nodes go while their driver t2 still exists. Closing them also disposes of the named
    // bitmaps d and s.
    bdrv_unref(big);
    bdrv_unref(small);
}

TEST_F(DirtyBitmapTest, merges_across_granularities_into_itself_and_undone_by_restore)
{
    BdrvDirtyBitmap *fine = create("fine", 512);
    BdrvDirtyBitmap *coarse = create("coarse", 65536);
    // Bytes 1000 to 1009 lie inside the granule from 512 to 1023, so ten bytes count as 512.
    bdrv_set_dirty_bitmap(fine, 1000, 10);
    bdrv_set_dirty_bitmap(coarse, 5 * 65536, 1);

    /* Into itself: nothing changes. */
    ASSERT_TRUE(bdrv_merge_dirty_bitmap(fine, fine, nullptr, &error_abort));
    EXPECT_EQ(bdrv_get_dirty_count(fine), 512);

    /* Coarse into fine: every covered granule of the fine one gets set. */
    HBitmap *backup = nullptr;
    // The one coarse granule covers 65536 / 512 = 128 fine ones, which adds 65536 to the 512
    // already there. Asking for a backup makes the merge hand the old store to the caller.
    ASSERT_TRUE(bdrv_merge_dirty_bitmap(fine, coarse, &backup, &error_abort));
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(bdrv_get_dirty_count(fine), 512 + 65536);
    EXPECT_TRUE(bdrv_dirty_bitmap_get(fine, 5 * 65536 + 65535));
    EXPECT_EQ(hbitmap_count(backup), 512u) << "the backup is the untouched old store";

    // Restoring hands the backup over to the bitmap, so it is not freed here. A backup that is not
    // restored has to be released with hbitmap_free.
    bdrv_restore_dirty_bitmap(fine, backup);
    EXPECT_EQ(bdrv_get_dirty_count(fine), 512);
    EXPECT_FALSE(bdrv_dirty_bitmap_get(fine, 5 * 65536));

    /* Fine into coarse, without backup, in place. */
    ASSERT_TRUE(bdrv_merge_dirty_bitmap(coarse, fine, nullptr, &error_abort));
    // The fine bitmap's only dirty granule, at 512, falls into coarse granule 0. Together with
    // granule 5 that makes two coarse granules.
    EXPECT_EQ(bdrv_get_dirty_count(coarse), 2 * 65536);
    EXPECT_TRUE(bdrv_dirty_bitmap_get(coarse, 0));
}

TEST_F(DirtyBitmapTest, summary_list_recording_and_inconsistent)
{
    EXPECT_EQ(bdrv_query_dirty_bitmaps(bs_), nullptr);

    BdrvDirtyBitmap *frozen = create("frozen", 4096);
    // Written before the freeze, so the 8192 bytes, two granules of 4096, stay with the parent
    // while its successor starts at 0.
    bdrv_set_dirty(bs_, 0, 8192);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(frozen, &error_abort), 0);
    BdrvDirtyBitmap *bad = create("bad");
    bdrv_dirty_bitmap_set_persistence(bad, true);
    bdrv_dirty_bitmap_set_inconsistent(bad);

    BlockDirtyInfoList *list = bdrv_query_dirty_bitmaps(bs_);
    // Rows in list order, newest first: "bad", the anonymous successor, then "frozen". The
    // successor has the parent's granularity of 4096. The frozen bitmap is disabled itself but is
    // reported as recording, because its successor records for it.
    struct Want {
        const char *name;
        int64_t count;
        uint32_t granularity;
        bool recording, busy, persistent, has_inconsistent;
    } want[] = {
        {"bad", 0, 65536, false, false, true, true},
        {nullptr, 0, 4096, true, false, false, false},
        {"frozen", 8192, 4096, true, true, false, false},
    };
    BlockDirtyInfoList *e = list;
    for (const Want &w : want) {
        ASSERT_NE(e, nullptr);
        const BlockDirtyInfo *i = e->value;
        // EXPECT_STREQ treats two null pointers as equal, so the successor's row also checks that
        // its name is absent.
        EXPECT_STREQ(i->name, w.name);
        EXPECT_EQ(i->count, w.count);
        EXPECT_EQ(i->granularity, w.granularity);
        EXPECT_EQ(i->recording, w.recording) << (w.name ? w.name : "-");
        EXPECT_EQ(i->busy, w.busy);
        EXPECT_EQ(i->persistent, w.persistent);
        EXPECT_EQ(i->has_inconsistent, w.has_inconsistent);
        EXPECT_EQ(i->inconsistent, w.has_inconsistent);
        e = e->next;
    }
    EXPECT_EQ(e, nullptr);
    yapi_free_BlockDirtyInfoList(list);

    /* With the successor disabled, the frozen bitmap no longer records. */
    bdrv_disable_dirty_bitmap(bdrv_dirty_bitmap_next(bad));
    list = bdrv_query_dirty_bitmaps(bs_);
    EXPECT_FALSE(list->next->next->value->recording);
    yapi_free_BlockDirtyInfoList(list);
    bdrv_reclaim_dirty_bitmap(frozen, &error_abort);
}

/* ---- Randomized run against a per-granule model ---- */

/* The bits a bitmap should hold: one flag per granule, the last maybe partial. */
struct Model {
    int64_t size;
    int64_t gran;
    std::vector<bool> bits;

    // Rounds up, so a partial last granule gets a flag of its own: 37 * 4096 + 512 bytes at 4096
    // give 38 flags.
    Model(int64_t size_, int64_t gran_)
        : size(size_), gran(gran_), bits((size_ + gran_ - 1) / gran_)
    {
    }
    // Touches every granule the range overlaps, even by one byte. bytes must be at least 1 and the
    // range must end within size, as the vector is indexed without a check.
    void fill(int64_t off, int64_t bytes, bool v)
    {
        for (int64_t g = off / gran; g <= (off + bytes - 1) / gran; g++) {
            bits[g] = v;
        }
    }
    bool at(int64_t off) const { return bits[off / gran]; }
    // Counts a partial last granule at full size, as bdrv_get_dirty_count does, so the count can
    // exceed size.
    int64_t count() const { return std::count(bits.begin(), bits.end(), true) * gran; }
    /* First byte in [off, off + bytes) whose granule holds v, or -1. */
    int64_t next(int64_t off, int64_t bytes, bool v) const
    {
        // The first probe is off itself and later ones are granule starts. With 512-byte granules
        // and off 700, a match in the first granule gives 700, not 512, and the next probe is at
        // 1024.
        int64_t end = std::min(off + bytes, size);
        for (int64_t p = off; p < end; p = (p / gran + 1) * gran) {
            if (at(p) == v) {
                return p;
            }
        }
        return -1;
    }
    void resize(int64_t new_size)
    {
        size = new_size;
        // Shrinking drops the flags past the new end for good, and growing again adds clear ones.
        bits.resize((new_size + gran - 1) / gran, false);
    }
};

// Compares size, count and then each granule. A failed ASSERT only leaves this function, so the
// caller has to ask HasFatalFailure before it goes on.
void expect_same(const BdrvDirtyBitmap *bm, const Model &m, const char *step)
{
    ASSERT_EQ(bdrv_dirty_bitmap_size(bm), m.size) << step;
    ASSERT_EQ(bdrv_get_dirty_count(bm), m.count()) << step;
    for (int64_t g = 0; g < (int64_t)m.bits.size(); g++) {
        ASSERT_EQ(bdrv_dirty_bitmap_get_locked(bm, g * m.gran), m.bits[g])
            << step << " granule " << g;
    }
}

// Reduces the raw engine output itself instead of using a standard distribution. The output of
// mt19937_64 is fixed by the C++ standard and that of the distributions is not, so a seed gives
// the same run with any library.
class Rng {
public:
    explicit Rng(uint64_t seed) : gen_(seed) {}
    // Gives 0 for an empty range, so 1 + below(n) is at least 1 for every n and can serve as a
    // length.
    int64_t below(int64_t n) { return n > 0 ? (int64_t)(gen_() % (uint64_t)n) : 0; }
    bool chance(int percent) { return below(100) < percent; }

private:
    std::mt19937_64 gen_;
};

void check_searches(Rng &rng, BdrvDirtyBitmap *bm, const Model &m)
{
    // off is inside the bitmap, and bytes runs from 1 up to what is left after off, so these
    // queries are never empty and never pass the end.
    int64_t off = rng.below(m.size);
    int64_t bytes = 1 + rng.below(m.size - off);
    ASSERT_EQ(bdrv_dirty_bitmap_next_dirty(bm, off, bytes), m.next(off, bytes, true));
    ASSERT_EQ(bdrv_dirty_bitmap_next_zero(bm, off, bytes), m.next(off, bytes, false));

    int64_t pnum = 0;
    bool dirty = bdrv_dirty_bitmap_status(bm, off, bytes, &pnum);
    ASSERT_EQ(dirty, m.at(off));
    // The run ends at the first byte with the opposite state, or at the end of the range if there
    // is none. With 4096-byte granules, off 5000, granule 1 dirty and granule 2 clear, it ends at
    // 8192 and pnum is 3192.
    int64_t run_end = m.next(off, bytes, !dirty);
    ASSERT_EQ(pnum, (run_end < 0 ? off + bytes : run_end) - off);

    /* end may lie beyond the bitmap; max may cut a run. */
    int64_t start = rng.below(m.size);
    int64_t end = start + rng.below(2 * m.size);
    int64_t max = 1 + rng.below(4 * m.gran);
    int64_t ds = -1, dc = -1;
    bool found = bdrv_dirty_bitmap_next_dirty_area(bm, start, end, max, &ds, &dc);
    // The model's next needs a range that starts before the end. end may equal start, and then
    // nothing may be found.
    int64_t clipped = std::min(end, m.size);
    int64_t d = start < clipped ? m.next(start, clipped - start, true) : -1;
    ASSERT_EQ(found, d >= 0);
    if (found) {
        // Example with 512-byte granules, granules 1 and 2 dirty, start 600 and end 4096: the area
        // starts at 600. With max 2000 it ends at 1536 and has 936 bytes; with max 600 it is cut
        // to 600.
        int64_t n = std::min(clipped - d, max);
        int64_t z = m.next(d, n, false);
        ASSERT_EQ(ds, d);
        ASSERT_EQ(dc, z < 0 ? n : z - d);
    }

    /* The iterator sees every set granule once, from a random start. */
    BdrvDirtyBitmapIter *iter = bdrv_dirty_iter_new(bm);
    // Rounded down to a granule start, so that the first offset the iterator returns can be
    // compared with g * gran.
    int64_t from = rng.below(m.size) / m.gran * m.gran;
    bdrv_set_dirty_iter(iter, from);
    for (int64_t g = from / m.gran; g < (int64_t)m.bits.size(); g++) {
        if (m.bits[g]) {
            ASSERT_EQ(bdrv_dirty_iter_next(iter), g * m.gran);
        }
    }
    ASSERT_EQ(bdrv_dirty_iter_next(iter), -1);
    // An iterator left alive would make a later release of the bitmap assert.
    bdrv_dirty_iter_free(iter);
}

TEST(DirtyBitmapModel, byte_offset_calls_follow_a_per_granule_model)
{
    // This test does not use the fixture, so it sets up the main loop itself.
    test_main_loop_init();
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "dbm-model");
    // A fixed seed makes a failing step come back at the same place in the next run.
    Rng rng(20261216);
    // The first shape is exactly 64 granules, one full 64-bit word. The other two end in a partial
    // granule, of 512 of 4096 bytes and of 1024 of 65536 bytes. All sizes are multiples of 512, as
    // sized_node requires.
    struct Shape {
        int64_t size;
        uint32_t gran;
    } shapes[] = {{64 * 512, 512}, {37 * 4096 + 512, 4096}, {3 * 65536 + 1024, 65536}};

    for (const Shape &shape : shapes) {
        BlockDriverState *bs = sized_node(t.get(), "model", shape.size);
        BdrvDirtyBitmap *bm = bdrv_create_dirty_bitmap(bs, shape.gran, "on", &error_abort);
        // The control bitmap: disabled, it must stay untouched by bdrv_set_dirty while "on"
        // changes. Its one dirty granule, set directly, is what the merge step brings into "on".
        BdrvDirtyBitmap *off = bdrv_create_dirty_bitmap(bs, shape.gran, "off", &error_abort);
        bdrv_disable_dirty_bitmap(off);
        bdrv_set_dirty_bitmap(off, 0, 1);
        Model m(shape.size, shape.gran);
        Model m_off(shape.size, shape.gran);
        m_off.fill(0, 1, true);

        for (int step = 0; step < 400; step++) {
            int64_t o = rng.below(m.size);
            int64_t b = 1 + rng.below(std::min<int64_t>(m.size - o, 8 * m.gran));
            // A reset takes whole granules, except that the last may stop at the end of the
            // bitmap. With size 152064, granules of 4096 and o = 151700, go is 151552 and gb is
            // cut to 512.
            int64_t go = o / m.gran * m.gran;
            int64_t gb = std::min((1 + rng.below(8)) * m.gran, m.size - go);
            const char *op = "";
            switch (rng.below(9)) {
            case 0:
            case 1:
                op = "set_dirty";
                // Goes through the node, so both bitmaps are offered the write. Only m is updated,
                // and expect_same on "off" would catch a disabled bitmap that was marked.
                bdrv_set_dirty(bs, o, b);
                m.fill(o, b, true);
                break;
            case 2:
                op = "set";
                bdrv_set_dirty_bitmap(bm, o, b);
                m.fill(o, b, true);
                break;
            case 3:
                op = "reset";
                bdrv_reset_dirty_bitmap(bm, go, gb);
                m.fill(go, gb, false);
                break;
            case 4: {
                op = "clear";
                HBitmap *backup = nullptr;
                // With a backup the clear is undone at once and the model stays as it is. Without
                // one the bits are really gone and the model is emptied.
                bool keep = rng.chance(50);
                bdrv_clear_dirty_bitmap(bm, keep ? &backup : nullptr);
                ASSERT_EQ(bdrv_get_dirty_count(bm), 0);
                if (keep) {
                    bdrv_restore_dirty_bitmap(bm, backup);
                } else {
                    std::fill(m.bits.begin(), m.bits.end(), false);
                }
                break;
            }
            case 5:
                op = "reverse";
                bdrv_dirty_bitmap_reverse(bm);
                m.bits.flip();
                break;
            case 6:
                op = "searches";
                check_searches(rng, bm, m);
                break;
            case 7: {
                op = "truncate";
                // Gives 1 sector up to twice the original size, often not a multiple of the
                // granule, so later steps also meet new partial last granules. The truncation is
                // made on the node, so both models have to follow.
                int64_t new_size = 512 * (1 + rng.below(2 * shape.size / 512));
                bdrv_dirty_bitmap_truncate(bs, new_size);
                m.resize(new_size);
                m_off.resize(new_size);
                break;
            }
            default: {
                op = "merge_with_backup";
                HBitmap *backup = nullptr;
                ASSERT_TRUE(bdrv_merge_dirty_bitmap(bm, off, &backup, &error_abort));
                if (rng.chance(50)) {
                    bdrv_restore_dirty_bitmap(bm, backup);
                } else {
                    hbitmap_free(backup);
                    // Both models are resized together and share one granularity, so their flags
                    // can be combined index by index.
                    for (size_t g = 0; g < m.bits.size(); g++) {
                        m.bits[g] = m.bits[g] || m_off.bits[g];
                    }
                }
                break;
            }
            }
            expect_same(bm, m, op);
            expect_same(off, m_off, op);
            // Failures inside expect_same and check_searches return only to this loop. After a
            // first mismatch, bitmap and model have parted and further steps would only repeat the
            // failure.
            if (testing::Test::HasFatalFailure()) {
                break;
            }
        }
        /* Inverting twice gives the same bits back, the partial last granule included. */
        bdrv_dirty_bitmap_reverse(bm);
        bdrv_dirty_bitmap_reverse(bm);
        expect_same(bm, m, "reverse twice");
        EXPECT_TRUE(bdrv_dirty_bitmap_get(bm, m.size - 1) == m.at(m.size - 1));
        bdrv_unref(bs);
    }
}

TEST_F(DirtyBitmapTest, truncation_grows_with_a_clear_tail)
{
    BdrvDirtyBitmap *bm = create("t", 65536);
    bdrv_set_dirty(bs_, 0, MiB);
    // Cuts 16 dirty granules to 8. After growing to 2 MiB the count must still be 8 granules: the
    // bits cut off between 512 KiB and 1 MiB must not come back.
    bdrv_dirty_bitmap_truncate(bs_, MiB / 2);
    EXPECT_EQ(bdrv_dirty_bitmap_size(bm), MiB / 2);
    EXPECT_EQ(bdrv_get_dirty_count(bm), MiB / 2);
    bdrv_dirty_bitmap_truncate(bs_, 2 * MiB);
    EXPECT_EQ(bdrv_get_dirty_count(bm), MiB / 2);
    // Searches from 512 KiB over 1.5 MiB, which is exactly the rest of the grown bitmap.
    EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(bm, MiB / 2, 3 * MiB / 2), -1);
}

/* ---- Serialization ---- */

TEST_F(DirtyBitmapTest, serialization_sizes_follow_the_words_touched)
{
    BdrvDirtyBitmap *bm = create("s", 512);
    // Data is stored in 64-bit words with one bit for each granule, so one word stands for 64 *
    // 512 = 32768 bytes, and parts have to start on such a boundary.
    uint64_t align = bdrv_dirty_bitmap_serialization_align(bm);
    EXPECT_EQ(align, 64u * 512);
    EXPECT_EQ(bdrv_dirty_bitmap_serialization_coverage(8, bm), 64u * 512);
    // 4096 bytes of serialized data cover 16 MiB here. The result is plain arithmetic from the
    // granularity and is not cut to the 1 MiB bitmap.
    EXPECT_EQ(bdrv_dirty_bitmap_serialization_coverage(4096, bm), 4096u * 8 * 512);

    EXPECT_EQ(bdrv_dirty_bitmap_serialization_size(bm, 0, 0), 0u);
    EXPECT_EQ(bdrv_dirty_bitmap_serialization_size(bm, 0, align), 8u);
    EXPECT_EQ(bdrv_dirty_bitmap_serialization_size(bm, align, 2 * align), 16u);
    EXPECT_EQ(bdrv_dirty_bitmap_serialization_size(bm, 0, MiB), MiB / 512 / 8);

    /* A range reaching the last granule may end anywhere; it still touches whole words. */
    TestBlockDriverPtr t2 = test_block_driver_make(TEST_DRIVER_PROTOCOL, "dbm-odd");
    BlockDriverState *odd = sized_node(t2.get(), "odd", align + 512);
    BdrvDirtyBitmap *tail = bdrv_create_dirty_bitmap(odd, 512, "tail", &error_abort);
    // 65 granules need two words, 16 bytes. The last granule alone still takes a whole word of 8
    // bytes.
    EXPECT_EQ(bdrv_dirty_bitmap_serialization_size(tail, 0, align + 512), 16u);
    EXPECT_EQ(bdrv_dirty_bitmap_serialization_size(tail, align, 512), 8u);
    bdrv_unref(odd);

    uint8_t sentinel[8];
    memset(sentinel, 0xa5, sizeof(sentinel));
    // Every granule is dirty, so a word written by mistake would turn the 0xa5 pattern into 0xff.
    // A length of 0 must leave the buffer alone.
    bdrv_set_dirty(bs_, 0, MiB);
    bdrv_dirty_bitmap_serialize_part(bm, sentinel, 0, 0);
    EXPECT_EQ(sentinel[0], 0xa5);
}

TEST_F(DirtyBitmapTest, serialize_then_load_by_parts_round_trips)
{
    BdrvDirtyBitmap *src = create("src", 512);
    Rng rng(46);
    for (int i = 0; i < 200; i++) {
        bdrv_set_dirty_bitmap(src, rng.below(MiB - 512), 1 + rng.below(4096));
    }
    uint64_t len = bdrv_dirty_bitmap_serialization_size(src, 0, MiB);
    std::vector<uint8_t> buf(len);
    bdrv_dirty_bitmap_serialize_part(src, buf.data(), 0, MiB);

    BdrvDirtyBitmap *dst = create("dst", 512);
    // Sets everything and then clears everything, so dst starts the load empty and what it holds
    // afterwards comes from the loaded parts.
    bdrv_dirty_bitmap_deserialize_ones(dst, 0, MiB, true);
    EXPECT_EQ(bdrv_get_dirty_count(dst), MiB);
    bdrv_dirty_bitmap_deserialize_zeroes(dst, 0, MiB, true);
    EXPECT_EQ(bdrv_get_dirty_count(dst), 0);

    /* Chunks of three alignment units, the last one shorter. */
    uint64_t chunk = 3 * bdrv_dirty_bitmap_serialization_align(dst);
    // A chunk is 3 * 32768 = 98304 bytes, so 1 MiB takes ten full parts and a last one of 65536.
    // The size of the data before off gives the place in the buffer: off 98304 is 192 bits, thus
    // byte 24.
    for (uint64_t off = 0; off < (uint64_t)MiB; off += chunk) {
        uint64_t bytes = std::min<uint64_t>(chunk, MiB - off);
        uint64_t at = bdrv_dirty_bitmap_serialization_size(dst, 0, off);
        bdrv_dirty_bitmap_deserialize_part(dst, buf.data() + at, off, bytes, false);
    }
    // The parts were loaded with finish set to false, so this one call completes the bitmap before
    // it is counted or searched.
    bdrv_dirty_bitmap_deserialize_finish(dst);
    EXPECT_EQ(bdrv_get_dirty_count(dst), bdrv_get_dirty_count(src));

    // Equal counts could still hide bits in the wrong place; equal digests compare the contents.
    char *a = bdrv_dirty_bitmap_sha256(src, &error_abort);
    char *b = bdrv_dirty_bitmap_sha256(dst, &error_abort);
    EXPECT_STREQ(a, b);
    g_free(a);
    g_free(b);
}

TEST_F(DirtyBitmapTest, digest_equals_sha256sum_of_the_serialized_words)
{
    REQUIRE_PEER("sha256sum");
    BdrvDirtyBitmap *bm = create("h", 4096);
    // Bytes 5000 to 74999 dirty granules 1 to 18, and the next write dirties the last one, 255.
    // The 256 bits serialize to 32 bytes.
    bdrv_set_dirty(bs_, 5000, 70000);
    bdrv_set_dirty(bs_, MiB - 1, 1);
    std::vector<uint8_t> buf(bdrv_dirty_bitmap_serialization_size(bm, 0, MiB));
    bdrv_dirty_bitmap_serialize_part(bm, buf.data(), 0, MiB);

    TempDir dir;
    std::string path = dir.path("bitmap.bin");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // sha256sum reads it.
    std::ofstream(path, std::ios::binary).write((const char *)buf.data(), buf.size());
    std::string out = peer_output({"sha256sum", path});

    char *digest = bdrv_dirty_bitmap_sha256(bm, &error_abort);
    // sha256sum prints the digest, then a space and the file name, so only the text up to the
    // first space is compared.
    EXPECT_EQ(std::string(digest), out.substr(0, out.find(' ')));
    g_free(digest);
}

/* ---- Driver pass-throughs ---- */

bool can_store_answer;

bool scripted_can_store(BlockDriverState *bs, const char *name, uint32_t granularity,
                        Error **errp)
{
    (void)bs;
    (void)errp;
    // Also compares the name and the granularity, so a true result shows that both arrived
    // unchanged.
    return can_store_answer && !strcmp(name, "p") && granularity == 65536;
}

int scripted_remove(BlockDriverState *bs, const char *name, Error **errp)
{
    (void)bs;
    (void)name;
    (void)errp;
    // An error the callers do not produce on their own in this test, so seeing it there shows that
    // the slot's result was passed through.
    return -EROFS;
}

bool scripted_supports(BlockDriverState *bs)
{
    (void)bs;
    return true;
}

TEST_F(DirtyBitmapTest, persistent_bitmap_pass_throughs)
{
    Error *err = nullptr;
    BlockDriverState *none = test_node_new(nullptr, "nodrv");
    // A node without a driver gives ENOMEDIUM and one whose driver lacks the slot gives ENOTSUP.
    // Removing is no error in either case and returns 0.
    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(none, "p", 65536, &err));
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_CANNOT_STORE, "nodrv") + ": " +
                                   strerror(ENOMEDIUM));
    EXPECT_FALSE(bdrv_supports_persistent_dirty_bitmap(none));
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(none, "p", &error_abort), 0);
    bdrv_unref(none);

    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(bs_, "p", 65536, &err));
    EXPECT_EQ(take_error(err),
              string_printf(BDRV_BITMAP_MSG_CANNOT_STORE, "n") + ": " + strerror(ENOTSUP));
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(bs_, "p", &error_abort), 0);
    EXPECT_FALSE(bdrv_supports_persistent_dirty_bitmap(bs_));

    t_->drv.bdrv_co_can_store_new_dirty_bitmap = scripted_can_store;
    t_->drv.bdrv_co_remove_persistent_dirty_bitmap = scripted_remove;
    t_->drv.bdrv_supports_persistent_dirty_bitmap = scripted_supports;
    can_store_answer = true;
    EXPECT_TRUE(bdrv_can_store_new_dirty_bitmap(bs_, "p", 65536, &error_abort));
    can_store_answer = false;
    // The slot refuses without setting an error and the caller adds none, so error_abort does not
    // fire and only the false result tells of the refusal.
    EXPECT_FALSE(bdrv_can_store_new_dirty_bitmap(bs_, "p", 65536, &error_abort));
    EXPECT_EQ(bdrv_remove_persistent_dirty_bitmap(bs_, "p", &error_abort), -EROFS);
    EXPECT_TRUE(bdrv_supports_persistent_dirty_bitmap(bs_));
    t_->drv.bdrv_co_can_store_new_dirty_bitmap = nullptr;
    t_->drv.bdrv_co_remove_persistent_dirty_bitmap = nullptr;
    t_->drv.bdrv_supports_persistent_dirty_bitmap = nullptr;
}

TEST_F(DirtyBitmapTest, a_node_with_named_bitmaps_closes_cleanly)
{
    BlockDriverState *other = sized_node(t_.get(), "other", MiB);
    bdrv_create_dirty_bitmap(other, 65536, "kept", &error_abort);
    bdrv_create_dirty_bitmap(other, 4096, "also", &error_abort);
    bdrv_set_dirty(other, 0, MiB);
    // Drops the last reference with two dirty, named bitmaps still attached. Closing the node has
    // to dispose of them, as the test releases neither.
    bdrv_unref(other);
    /* Under ASan a bitmap left behind shows as a leak. */
    EXPECT_THAT(test_all_node_names(), testing::Not(testing::Contains("other")));
}

} // namespace

} // namespace dirty_bitmap_test
