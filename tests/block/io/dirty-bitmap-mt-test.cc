/*
 * Dirty bitmaps across threads: an I/O thread marks 4 KiB writes over the
 * whole node with bdrv_set_dirty while the main thread creates, merges
 * (with a backup it then restores, as the merge command undoes a failed
 * merge), clears with backup, restores, queries and releases other bitmaps
 * of the same node. A bitmap nobody else touches must end fully dirty, and
 * the sanitizers must stay quiet.
 */
#include "block/io/dirty-bitmap.h"

#include <gtest/gtest.h>

#include "block/io/co-wrappers.h"

#include "tests/support/dirty-writer.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/thread.h"

namespace dirty_bitmap_mt_test {

namespace {

constexpr int64_t kLength = 4 << 20;
constexpr int64_t kWrite = 4096;
constexpr int kPasses = 8;

/* One round of the main thread's bitmap work on the node being written. */
void main_thread_round(BlockDriverState *bs, BdrvDirtyBitmap *target, int round)
{
    BdrvDirtyBitmap *src = bdrv_create_dirty_bitmap(bs, 65536, "src", &error_abort);
    bdrv_set_dirty_bitmap(src, (round % 64) * 65536, 65536);

    /* A merge into a bitmap the writes mark, undone from its backup. */
    HBitmap *backup = nullptr;
    ASSERT_TRUE(bdrv_merge_dirty_bitmap(target, src, &backup, &error_abort));
    bdrv_restore_dirty_bitmap(target, backup);

    /* Clear with backup, put back. */
    bdrv_clear_dirty_bitmap(target, &backup);
    bdrv_restore_dirty_bitmap(target, backup);

    BlockDirtyInfoList *list = bdrv_query_dirty_bitmaps(bs);
    ASSERT_NE(list, nullptr);
    yapi_free_BlockDirtyInfoList(list);

    BdrvDirtyBitmap *anon = bdrv_create_dirty_bitmap(bs, 4096, nullptr, &error_abort);
    bdrv_disable_dirty_bitmap(anon);
    bdrv_enable_dirty_bitmap(anon);
    bdrv_release_dirty_bitmap(anon);
    bdrv_release_dirty_bitmap(src);
}

class DirtyBitmapThreads : public BlockGraphTest {};

TEST_F(DirtyBitmapThreads, io_thread_marks_while_main_thread_edits_the_bitmap_list)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "dbm-mt");
    t->length = kLength;
    BlockDriverState *bs = test_node_new(t.get(), "n");
    ASSERT_EQ(bdrv_refresh_total_sectors(bs, 0), 0);
    BdrvDirtyBitmap *witness = bdrv_create_dirty_bitmap(bs, 65536, "witness", &error_abort);
    BdrvDirtyBitmap *target = bdrv_create_dirty_bitmap(bs, 4096, "target", &error_abort);

    EventLoopThread loop("dirty-bitmap-io");
    DirtyWriter w(bs, kLength, kWrite, kPasses);
    w.start(loop);

    int rounds = 0;
    while (!w.done() || rounds < 10) {
        main_thread_round(bs, target, rounds++);
        if (HasFatalFailure()) {
            break;
        }
    }
    w.wait();
    loop.stop();

    EXPECT_EQ(bdrv_get_dirty_count(witness), kLength);
    /* Restores drop what was marked since their backup was taken, so only a bound holds. */
    EXPECT_LE(bdrv_get_dirty_count(target), kLength);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs, "src"), nullptr);
    bdrv_unref(bs);
}

} // namespace

} // namespace dirty_bitmap_mt_test
