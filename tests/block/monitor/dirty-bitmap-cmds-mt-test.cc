/*
 * The dirty-bitmap commands while an I/O thread marks writes on the same
 * node: the main thread adds, disables, enables, clears, merges (a merge
 * that fails and restores its target among them), pulls the simulated
 * kernel's tracking into a bitmap and removes bitmaps, round after round.
 * A bitmap no command touches must end fully dirty, and the sanitizers must
 * stay quiet.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "block/monitor/dirty-bitmap-cmds.h"
#include "tests/support/cbt-kernel.h"
#include "tests/support/dirty-writer.h"
#include "tests/support/error.h"
#include "tests/support/event-loop-thread.h"
#include "tests/support/host-os.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"

namespace dirty_bitmap_cmds_mt_test {

namespace {

constexpr int64_t kLength = 4 << 20;
constexpr int64_t kWrite = 4096;
constexpr int kPasses = 8;

BlockDirtyBitmapOrStr *local_source(const char *name)
{
    BlockDirtyBitmapOrStr *v = g_new0(BlockDirtyBitmapOrStr, 1);
    v->type = YTYPE_YSTRING;
    v->u.local_name = g_strdup(name);
    return v;
}

BlockDirtyBitmapOrStr *pulled_source(const char *node, const char *name)
{
    BlockDirtyBitmapOrStr *v = g_new0(BlockDirtyBitmapOrStr, 1);
    v->type = YTYPE_YDICT;
    v->u.external.node = g_strdup(node);
    v->u.external.name = g_strdup(name);
    v->u.external.has___fz_pull = true;
    v->u.external.__fz_pull = true;
    return v;
}

BlockDirtyBitmapOrStrList *list_of(std::initializer_list<BlockDirtyBitmapOrStr *> values)
{
    BlockDirtyBitmapOrStrList *head = nullptr, **tail = &head;
    for (BlockDirtyBitmapOrStr *v : values) {
        *tail = g_new0(BlockDirtyBitmapOrStrList, 1);
        (*tail)->value = v;
        tail = &(*tail)->next;
    }
    return head;
}

/* One round of commands on the node being written. */
void command_round(int round)
{
    ymp_block_dirty_bitmap_add("f0", "src", true, 65536, false, false, false, false,
                               &error_abort);
    ymp_block_dirty_bitmap_disable("f0", "src", &error_abort);
    ymp_block_dirty_bitmap_enable("f0", "src", &error_abort);
    ymp_block_dirty_bitmap_clear("f0", "target", &error_abort);

    BlockDirtyBitmapOrStrList *good = list_of({local_source("src"), pulled_source("f0", "t")});
    ymp_block_dirty_bitmap_merge("f0", "target", false, false, good, &error_abort);
    yapi_free_BlockDirtyBitmapOrStrList(good);

    /* Fails after its first merge: the target is restored while writes mark it. */
    BlockDirtyBitmapOrStrList *bad = list_of({local_source("src"), local_source("nope")});
    Error *err = nullptr;
    ymp_block_dirty_bitmap_merge("f0", "target", false, false, bad, &err);
    EXPECT_NE(take_error(err), TEST_NO_ERROR) << round;
    yapi_free_BlockDirtyBitmapOrStrList(bad);

    ymp_block_dirty_bitmap_remove("f0", "src", &error_abort);
}

class BitmapCmdsThreads : public BlockGraphTest {};

TEST_F(BitmapCmdsThreads, io_thread_marks_while_the_main_thread_runs_commands)
{
    bdrv_init();
    TempDir dir;
    std::string path = dir.path("tracked");
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kLength), 0);
    close(fd);
    ScopedHostOs seam;
    CbtKernel &k = cbt_kernel_install({path});
    k.trackings["t"].changed = {{0, 1}, {kLength - 1, 1}};

    BlockDriverState *bs = bdrv_open(
        nullptr, nullptr,
        test_options({{"driver", "file"}, {"filename", path.c_str()}, {"node-name", "f0"}}),
        BDRV_O_RDWR, &error_abort);
    ymp_block_dirty_bitmap_add("f0", "witness", true, 65536, false, false, false, false,
                               &error_abort);
    ymp_block_dirty_bitmap_add("f0", "target", true, 4096, false, false, false, false,
                               &error_abort);

    EventLoopThread loop("bitmap-cmds-io");
    DirtyWriter w(bs, kLength, kWrite, kPasses);
    w.start(loop);

    int rounds = 0;
    while (!w.done() || rounds < 10) {
        command_round(rounds++);
        if (HasFailure()) {
            break;
        }
    }
    w.wait();
    loop.stop();

    EXPECT_EQ(
        bdrv_get_dirty_count(block_dirty_bitmap_lookup("f0", "witness", nullptr, &error_abort)),
        kLength);
    EXPECT_LE(
        bdrv_get_dirty_count(block_dirty_bitmap_lookup("f0", "target", nullptr, &error_abort)),
        kLength);
    EXPECT_TRUE(k.layout_errors.empty());
    bdrv_unref(bs);
    test_main_loop_settle();
}

} // namespace

} // namespace dirty_bitmap_cmds_mt_test
