/*
 * The block graph core's nodes and edges: creation, references and the
 * close sequence of the last one, emptying, the size refresh and the block
 * size and geometry probes down filter chains, automatic read-only, the
 * child class of node parents (attach and detach with their roles, the
 * backing blocker, inherited options and flags), operation blockers and the
 * node lists with their name queries. Edges are linked by hand through the
 * test block driver's helpers; no driver is registered here.
 */
#include "block/graph/block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/io/io.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/osdep.h"
#include "util/string-utils.h"
#include "yobject/ydict.h"

namespace block_test {

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// The fixtures add nothing to their base; they exist to group the tests by topic. GoogleTest runs
// suites whose names end in DeathTest before the others, which is why the death tests have
// fixtures of their own.
class BlockNode : public BlockGraphTest {};
class BlockNodeDeathTest : public BlockGraphTest {};
class BlockEdge : public BlockGraphTest {};
class BlockEdgeDeathTest : public BlockGraphTest {};
class BlockBlockers : public BlockGraphTest {};
class BlockBlockersDeathTest : public BlockGraphTest {};
class BlockNames : public BlockGraphTest {};
class BlockSize : public BlockGraphTest {};

/* ---- Creation, references, close ---- */

TEST_F(BlockNode, new_node_holds_one_reference_in_the_main_context_without_blockers)
{
    // Made directly and not through the test helper, so the node has neither a name nor a driver,
    // and what is checked here is the bare state given by bdrv_new.
    BlockDriverState *bs = bdrv_new();

    EXPECT_EQ(bs->refcnt, 1);
    EXPECT_EQ(bs->aio_context, yova_get_aio_context());
    EXPECT_EQ(bdrv_get_aio_context(bs), yova_get_aio_context());
    EXPECT_EQ(bdrv_get_aio_context(nullptr), yova_get_aio_context());
    // Every kind has a list of its own. They are checked one by one first, so that the summary
    // query after the loop is compared with known empty lists.
    for (int op = 0; op < BLOCK_OP_TYPE_MAX; op++) {
        EXPECT_TRUE(YLIST_EMPTY(&bs->op_blockers[op])) << op;
    }
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));
    EXPECT_EQ(bs->quiesce_counter, 0);
    // An assertion and not an expectation, because the next line dereferences the pointer.
    ASSERT_NE(bs->block_status_cache, nullptr);
    EXPECT_FALSE(bs->block_status_cache->valid);
    EXPECT_EQ(bs->drv, nullptr);
    /* Last on the list of all nodes, and on no named list. */
    EXPECT_EQ(YTAILQ_LAST(&all_bdrv_states), bs);
    EXPECT_EQ(bdrv_next_node(nullptr), nullptr);
    bdrv_unref(bs);
}

TEST_F(BlockNode, node_born_inside_drain_all_sections_is_as_quiesced_as_the_others)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    test_block_driver_fill(t.get(), "bdrv_drain_begin");
    test_block_driver_fill(t.get(), "bdrv_drain_end");
    BlockDriverState *old = test_node_new(t.get(), "old");

    bdrv_drain_all_begin();
    bdrv_drain_all_begin();
    // Two sections are open, so the new node must start at 2. Each end lowers every listed node by
    // one, taking both nodes from 2 through 1 to 0; a node born at 0 would be pushed below zero.
    BlockDriverState *born = bdrv_new();
    EXPECT_EQ(born->quiesce_counter, 2);
    EXPECT_EQ(old->quiesce_counter, 2);
    bdrv_drain_all_end();
    bdrv_drain_all_end();
    EXPECT_EQ(born->quiesce_counter, 0);
    EXPECT_EQ(old->quiesce_counter, 0);
    EXPECT_EQ(bdrv_drain_all_count, 0);

    /* Only the first begin and the last end reach the driver. */
    EXPECT_THAT(
        test_block_driver_calls(t.get()),
        ElementsAre("bdrv_open(old, 0x2)", "bdrv_drain_begin(old)", "bdrv_drain_end(old)"));
    bdrv_unref(old);
    bdrv_unref(born);
}

// The unref drops the last reference while the node's counter is still 1. Deletion has to settle
// that section for the node itself, since the later end no longer finds it on the list, yet the
// global count must still return to 0.
TEST_F(BlockNode, node_deleted_inside_a_drain_all_section_ends_its_own_sections)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    BlockDriverState *bs = test_node_new(t.get(), "n");

    bdrv_drain_all_begin();
    EXPECT_EQ(bs->quiesce_counter, 1);
    bdrv_unref(bs); /* ASan: freed, and gone from the list drain-all end walks */
    bdrv_drain_all_end();
    EXPECT_EQ(bdrv_drain_all_count, 0);
}

/* What the close slot saw of the node lists. */
struct CloseView {
    bool named;
    bool listed;
    // Counted and not just flagged, so that a close that did not happen and one that happened
    // twice can both be told from the single one expected.
    int calls;
} close_view;

// Installed as a driver's close slot. The slot is a plain function pointer and cannot carry state,
// so the findings go to the shared close_view, which the test resets beforehand.
void close_looking_at_lists(BlockDriverState *bs)
{
    close_view.calls++;
    close_view.named = bdrv_find_node(bs->node_name) != nullptr;
    close_view.listed = false;
    // The walk is needed besides the lookup by name, because the list of all nodes is separate
    // from the named one: a node could have left one and still be on the other. Pointers are
    // compared, and one match anywhere on the list is enough to set the result.
    for (BlockDriverState *it = bdrv_next_all_states(nullptr); it;
         it = bdrv_next_all_states(it)) {
        close_view.listed |= it == bs;
    }
}

// The order is the point: by the time the driver's close slot runs, neither list may lead to the
// node, so nobody can find one that is half closed. A pair of ref and unref takes the count from 1
// to 2 and back without closing; the next unref reaches 0 and closes.
TEST_F(BlockNode, last_unref_leaves_the_lists_then_closes_once_and_frees_everything)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    test_block_driver_fill(t.get(), "bdrv_drain_begin");
    test_block_driver_fill(t.get(), "bdrv_drain_end");
    // This replaces the helper's own close slot, and with it the entry that slot would record,
    // which is why the expected calls at the end contain no bdrv_close.
    t->drv.bdrv_close = close_looking_at_lists;
    close_view = {};

    YDict *options = ydict_new();
    ydict_put_str(options, "filename", "/images/a.img");
    ydict_put_str(options, "size", "4096");
    BlockDriverState *bs = test_node_new(t.get(), "closing", BDRV_O_RDWR, options);
    bs->full_open_options = ydict_new(); /* the close frees these and both option sets */
    bs->full_json_filename = g_strdup("json:{}");
    ASSERT_EQ(bdrv_find_node("closing"), bs);

    bdrv_ref(bs);
    bdrv_unref(bs);
    EXPECT_EQ(close_view.calls, 0);
    bdrv_unref(bs);

    EXPECT_EQ(close_view.calls, 1);
    EXPECT_FALSE(close_view.named);
    EXPECT_FALSE(close_view.listed);
    EXPECT_EQ(bdrv_find_node("closing"), nullptr);
    /* The drained section around the close ends after the driver is gone. */
    EXPECT_THAT(test_block_driver_calls(t.get()),
                ElementsAre("bdrv_open(closing, 0x2)", "bdrv_drain_begin(closing)"));
}

TEST_F(BlockNode, unref_of_none_does_nothing)
{
    bdrv_unref(nullptr);
    bdrv_schedule_unref(nullptr);
}

// The reference is still held after scheduling: the count stays 1 and the name is still found. The
// release takes place in the main loop.
TEST_F(BlockNode, scheduled_unref_drops_the_reference_only_once_the_main_loop_ran)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "mem");
    BlockDriverState *bs = test_node_new(t.get(), "later");

    bdrv_schedule_unref(bs);
    EXPECT_EQ(bs->refcnt, 1);
    EXPECT_EQ(bdrv_find_node("later"), bs);
    // One pass of the loop is enough to run the pending release. From here on the pointer is
    // dangling, so the checks go by name and by the recorded calls.
    main_loop_wait(true);
    EXPECT_EQ(bdrv_find_node("later"), nullptr);
    EXPECT_THAT(test_block_driver_calls(t.get()),
                ElementsAre("bdrv_open(later, 0x2)", "bdrv_close(later)"));
}

// Close runs once the count has reached 0, so this unref has no reference left to drop and must
// trip the count check.
void unref_self_on_close(BlockDriverState *bs)
{
    bdrv_unref(bs);
}

TEST_F(BlockNodeDeathTest, unbalanced_unref_stops_the_program)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    t->drv.bdrv_close = unref_self_on_close;
    BlockDriverState *bs = test_node_new(t.get(), "n");

    // The statement dies in a child process, so the node in this process is untouched. It is
    // released normally afterwards, once the slot that would drop it twice has been taken out.
    EXPECT_DEATH(bdrv_unref(bs), "refcnt > 0");
    t->drv.bdrv_close = nullptr;
    bdrv_unref(bs);
}

// Blocking does not hold a reference to the node, so nothing but this check keeps a node from
// going away while somebody still blocks an operation on it.
TEST_F(BlockNodeDeathTest, last_unref_with_a_blocker_left_stops_the_program)
{
    BlockDriverState *bs = bdrv_new();
    Error *reason = nullptr;
    error_setg(&reason, "in use");

    bdrv_op_block(bs, BLOCK_OP_TYPE_REPLACE, reason);
    EXPECT_DEATH(bdrv_unref(bs), "bdrv_op_blocker_is_empty");
    // Order matters in this cleanup: the record refers to the reason until it is unblocked, so the
    // reason is freed after that, and the node can be dropped only when no blocker is left.
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_REPLACE, reason);
    error_free(reason);
    bdrv_unref(bs);
}

/* ---- Emptying ---- */

TEST_F(BlockNode, make_empty_reports_a_missing_slot_and_a_failing_one)
{
    // Three outcomes of one call are compared on the same edge: success, a failing slot whose
    // errno is passed on with the child's file name in the message, and a missing slot, where the
    // message names the driver instead.
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    YDict *options = ydict_new();
    ydict_put_str(options, "filename", "/images/child.img");
    BlockDriverState *parent = test_node_new(t.get(), "parent");
    BlockDriverState *child = test_node_new(t.get(), "child", BDRV_O_RDWR, options);
    // The edge must hold write permission, since bdrv_make_empty treats its absence as a
    // programming error and stops the program.
    BdrvChild *c = test_child_link(parent, child, "data", BDRV_CHILD_DATA, BLK_PERM_WRITE);
    ErrorCatch e;

    EXPECT_EQ(bdrv_make_empty(c, &e.err), 0);
    EXPECT_EQ(e.text(), TEST_NO_ERROR);

    test_block_driver_fail(t.get(), "bdrv_make_empty", EIO);
    EXPECT_EQ(bdrv_make_empty(c, &e.err), -EIO);
    EXPECT_EQ(e.text(), "Failed to empty /images/child.img: Input/output error");
    e.clear();

    // With the slot gone the answer is -ENOTSUP and the driver is not called, so three attempts
    // leave just two bdrv_make_empty entries in the record below.
    test_block_driver_empty(t.get(), "bdrv_make_empty");
    EXPECT_EQ(bdrv_make_empty(c, &e.err), -ENOTSUP);
    EXPECT_EQ(e.text(), "fmt does not support emptying nodes");
    e.clear();

    EXPECT_THAT(test_block_driver_calls(t.get()),
                ElementsAre("bdrv_open(parent, 0x2)", "bdrv_open(child, 0x2)",
                            "bdrv_make_empty(child)", "bdrv_make_empty(child)"));
    test_child_unlink(c);
    bdrv_unref(child);
    bdrv_unref(parent);
}

// The missing driver is noticed before any slot is looked up, which would otherwise go through a
// null pointer. With no driver to name, the message uses the node's name.
TEST_F(BlockNode, make_empty_of_a_node_without_driver_fails_without_touching_it)
{
    BlockDriverState *parent = test_node_new(nullptr, "parent");
    BlockDriverState *child = test_node_new(nullptr, "ejected");
    BdrvChild *c = test_child_link(parent, child, "data", BDRV_CHILD_DATA, BLK_PERM_WRITE);
    ErrorCatch e;

    EXPECT_EQ(bdrv_make_empty(c, &e.err), -ENOMEDIUM);
    EXPECT_EQ(e.text(), "Node 'ejected' is ejected");
    test_child_unlink(c);
    bdrv_unref(child);
    bdrv_unref(parent);
}

TEST_F(BlockNodeDeathTest, make_empty_needs_write_permission_on_the_edge)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    BlockDriverState *parent = test_node_new(t.get(), "parent");
    BlockDriverState *child = test_node_new(t.get(), "child");
    // The edge holds some permission, just not the one required, so the check is shown to look for
    // write and not merely for a non-empty set.
    BdrvChild *c = test_child_link(parent, child, "data", BDRV_CHILD_DATA, BLK_PERM_RESIZE);

    EXPECT_DEATH(bdrv_make_empty(c, nullptr), "BLK_PERM_WRITE");
    test_child_unlink(c);
    bdrv_unref(child);
    bdrv_unref(parent);
}

/* ---- Size, block sizes and geometry ---- */

TEST_F(BlockSize, refresh_rounds_to_whole_sectors_and_stops_at_the_largest_length)
{
    // Lengths in bytes become counts of 512-byte sectors, rounded up: 1000 gives 2, 1024 gives 2
    // and 0 gives 0. The INT64_MAX row also guards the rounding itself, because adding 511 before
    // the division would overflow.
    static const struct {
        const char *what;
        bool driver, getlength, sg;
        int64_t length; /* what getlength answers (or fails with, when negative) */
        // Counts sectors, not bytes, and is used when the driver has no length slot. Rows with a
        // slot mostly pass 7, a value none of them expects, so a hint used by mistake would show
        // up.
        int64_t hint;
        int ret;
        // The expected count after the call; 99 means untouched, as without a driver, for SCSI
        // generic or after a failing slot. A length over the limit is different: it returns -EFBIG
        // but the count is stored all the same, so one byte too many leaves BDRV_MAX_LENGTH / 512
        // + 1.
        int64_t total_sectors;
    } cases[] = {
        {"no driver", false, true, false, 0, 7, -ENOMEDIUM, 99},
        {"SCSI generic", true, true, true, 4096, 7, 0, 99},
        {"rounded up", true, true, false, 1000, 7, 0, 2},
        {"whole sectors", true, true, false, 1024, 7, 0, 2},
        {"empty", true, true, false, 0, 7, 0, 0},
        {"hint without slot", true, false, false, 0, 77, 0, 77},
        {"failing slot", true, true, false, -EIO, 7, -EIO, 99},
        {"largest length", true, true, false, BDRV_MAX_LENGTH, 0, 0, BDRV_MAX_LENGTH / 512},
        {"one sector more", true, true, false, BDRV_MAX_LENGTH + 512, 0, -EFBIG,
         BDRV_MAX_LENGTH / 512 + 1},
        {"one byte more", true, true, false, BDRV_MAX_LENGTH + 1, 0, -EFBIG,
         BDRV_MAX_LENGTH / 512 + 1},
        {"INT64_MAX", true, true, false, INT64_MAX, 0, -EFBIG, INT64_MAX / 512 + 1},
        {"hint too large", true, false, false, 0, BDRV_MAX_LENGTH / 512 + 1, -EFBIG,
         BDRV_MAX_LENGTH / 512 + 1},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "mem");
        if (!c.getlength) {
            test_block_driver_empty(t.get(), "bdrv_co_getlength");
        }
        // A negative length is the table's shorthand for a failing slot. The helper takes a
        // positive errno, hence the sign change: -EIO in the row becomes EIO here.
        if (c.length < 0) {
            test_block_driver_fail(t.get(), "bdrv_co_getlength", -c.length);
        } else {
            t->length = c.length;
        }
        BlockDriverState *bs = test_node_new(c.driver ? t.get() : nullptr, "n");
        bs->sg = c.sg;
        // Marks the count as not written; no row's length or hint works out to 99.
        bs->total_sectors = 99;

        // No row expects 1, so a function that did not run to its end inside the coroutine would
        // be noticed.
        int ret = 1;
        test_co_run([&] { ret = bdrv_co_refresh_total_sectors(bs, c.hint); });
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(bs->total_sectors, c.total_sectors);
        bdrv_unref(bs);
    }
}

// Neither filter has the probe slots, so a question put to the top node passes through the middle
// one and is answered by the image's driver two edges further down.
TEST_F(BlockSize, block_sizes_and_geometry_come_from_the_first_node_down_the_filters)
{
    TestBlockDriverPtr filter = test_block_driver_make(TEST_DRIVER_FILTER, "flt");
    TestBlockDriverPtr format = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    test_block_driver_fill(format.get(), "bdrv_probe_blocksizes");
    test_block_driver_fill(format.get(), "bdrv_probe_geometry");
    format->blocksizes = {4096, 512};
    format->geometry = {2, 3, 4};

    BlockDriverState *top = test_node_new(filter.get(), "top");
    BlockDriverState *mid = test_node_new(filter.get(), "mid");
    BlockDriverState *img = test_node_new(format.get(), "img");
    BdrvChild *c1 = test_child_link(top, mid, "file", BDRV_CHILD_FILTERED_PRIMARY);
    BdrvChild *c2 = test_child_link(mid, img, "file", BDRV_CHILD_FILTERED_PRIMARY);

    BlockSizes bsz = {};
    HDGeometry geo = {};
    EXPECT_EQ(bdrv_probe_blocksizes(top, &bsz), 0);
    EXPECT_EQ(bsz.phys, 4096u);
    EXPECT_EQ(bsz.log, 512u);
    EXPECT_EQ(bdrv_probe_geometry(top, &geo), 0);
    EXPECT_EQ(geo.heads, 2u);
    EXPECT_EQ(geo.sectors, 3u);
    EXPECT_EQ(geo.cylinders, 4u);

    /* A failing slot answers for the chain. */
    test_block_driver_fail(format.get(), "bdrv_probe_geometry", EIO);
    // The image's error comes back unchanged and is not turned into -ENOTSUP, so a caller can tell
    // a failed probe from one that nobody supports.
    EXPECT_EQ(bdrv_probe_geometry(top, &geo), -EIO);

    /* The end of a chain without the slot, and a filter without its child. */
    test_block_driver_empty(format.get(), "bdrv_probe_blocksizes");
    EXPECT_EQ(bdrv_probe_blocksizes(top, &bsz), -ENOTSUP);
    // The geometry slot below is still set to fail with EIO, so getting -ENOTSUP afterwards shows
    // that the search ended at the filter without a child and did not reach the image.
    test_child_unlink(c2);
    EXPECT_EQ(bdrv_probe_geometry(top, &geo), -ENOTSUP);
    test_child_unlink(c1);

    /* A node without driver, and one that is no filter: no asking further down. */
    BlockDriverState *none = test_node_new(nullptr, "none");
    EXPECT_EQ(bdrv_probe_blocksizes(none, &bsz), -ENOTSUP);
    test_block_driver_fail(format.get(), "bdrv_probe_geometry", 0);
    BlockDriverState *over = test_node_new(format.get(), "over");
    test_block_driver_empty(format.get(), "bdrv_probe_geometry");
    BdrvChild *c3 = test_child_link(over, img, "file", BDRV_CHILD_IMAGE);
    EXPECT_EQ(bdrv_probe_geometry(over, &geo), -ENOTSUP);
    test_child_unlink(c3);

    for (BlockDriverState *bs : {top, mid, img, none, over}) {
        bdrv_unref(bs);
    }
}

TEST_F(BlockSize, memory_alignment_comes_from_the_limits_of_a_node_with_driver)
{
    // The fallback is the larger of 4096 and the host's page size: 4096 on a host with 4 KiB
    // pages, 65536 on one with 64 KiB pages.
    const size_t fallback = std::max<size_t>(4096, yova_real_host_page_size());
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "mem");
    BlockDriverState *none = test_node_new(nullptr, "none");
    BlockDriverState *bs = test_node_new(t.get(), "n");
    bs->bl.opt_mem_alignment = 512;
    bs->bl.min_mem_alignment = 1;
    // The limit is set even on the node without a driver, to show that it is disregarded there:
    // the answer is the fallback and not 512.
    none->bl.opt_mem_alignment = 512;

    EXPECT_EQ(bdrv_opt_mem_align(nullptr), fallback);
    EXPECT_EQ(bdrv_min_mem_align(nullptr), fallback);
    EXPECT_EQ(bdrv_opt_mem_align(none), fallback);
    EXPECT_EQ(bdrv_opt_mem_align(bs), 512u);
    EXPECT_EQ(bdrv_min_mem_align(bs), 1u);
    bdrv_unref(none);
    bdrv_unref(bs);
}

TEST_F(BlockNode, auto_read_only_drops_write_access_only_when_allowed)
{
    static const struct {
        int flags;
        // When nonzero, write access cannot be given up, as copy-on-read has to write: the same
        // flags succeed with 0 and fail with 1. The first row has it set and still succeeds,
        // because a node that is read-only already has nothing to drop.
        int copy_on_read;
        // Null selects the default text "Image is read-only".
        const char *message;
        int ret;
        // Success takes away BDRV_O_RDWR alone and keeps the permission to do so,
        // BDRV_O_AUTO_READ_ONLY. On failure the flags stay exactly as they were.
        int flags_after;
        const char *error;
    } cases[] = {
        {0, 1, nullptr, 0, 0, TEST_NO_ERROR},
        {BDRV_O_RDWR | BDRV_O_AUTO_READ_ONLY, 0, nullptr, 0, BDRV_O_AUTO_READ_ONLY,
         TEST_NO_ERROR},
        {BDRV_O_RDWR | BDRV_O_AUTO_READ_ONLY, 1, nullptr, -EACCES,
         BDRV_O_RDWR | BDRV_O_AUTO_READ_ONLY, "Image is read-only"},
        {BDRV_O_RDWR, 0, nullptr, -EACCES, BDRV_O_RDWR, "Image is read-only"},
        {BDRV_O_RDWR, 0, "Cannot write here", -EACCES, BDRV_O_RDWR, "Cannot write here"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        BlockDriverState *bs = test_node_new(nullptr, nullptr, c.flags);
        bs->copy_on_read = c.copy_on_read;
        ErrorCatch e;
        EXPECT_EQ(bdrv_apply_auto_read_only(bs, c.message, &e.err), c.ret);
        EXPECT_EQ(bs->open_flags, c.flags_after);
        EXPECT_EQ(e.text(), c.error);
        EXPECT_EQ(bdrv_is_read_only(bs), !(c.flags_after & BDRV_O_RDWR));
        bdrv_unref(bs);
    }
}

/* ---- Edges ---- */

TEST_F(BlockEdge, backing_edge_blocks_all_but_four_kinds_on_the_backing_node_until_detached)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    YDict *options = ydict_new();
    ydict_put_str(options, "filename", "/images/base.img");
    // The skip-backing flag is set on purpose: attaching a backing child has to clear it, as the
    // check for plain BDRV_O_RDWR below shows.
    BlockDriverState *top = test_node_new(fmt.get(), "top", BDRV_O_RDWR | BDRV_O_SKIP_BACKING);
    BlockDriverState *base = test_node_new(fmt.get(), "base", 0, options);
    // Overwrites the name so that the attach has something to correct; without this, a missing
    // refresh would go unnoticed.
    pstrcpy(base->filename, sizeof(base->filename), "stale");

    BdrvChild *c = test_child_link(top, base, "backing", BDRV_CHILD_COW);
    EXPECT_EQ(top->backing, c);
    EXPECT_EQ(top->file, nullptr);
    EXPECT_THAT(std::vector<BdrvChild *>{YLIST_FIRST(&top->children)}, ElementsAre(c));
    EXPECT_EQ(top->open_flags, BDRV_O_RDWR);
    EXPECT_STREQ(base->filename, "/images/base.img"); /* refreshed */
    ASSERT_NE(top->backing_blocker, nullptr);
    EXPECT_STREQ(error_get_pretty(top->backing_blocker), "node is used as backing hd of 'top'");
    for (int op = 0; op < BLOCK_OP_TYPE_MAX; op++) {
        // The four exempt kinds are written as numbers of the BlockOpType enumeration, so
        // reordering that enumeration requires a change here. Every other kind must be blocked
        // with the reason that names the parent.
        bool open = op == 0 || op == 1 || op == 4 || op == 13;
        ErrorCatch e;
        EXPECT_EQ(bdrv_op_is_blocked(base, (BlockOpType)op, &e.err), !open) << op;
        EXPECT_EQ(e.text(), open ? TEST_NO_ERROR
                                 : "Node 'base' is busy: node is used as backing hd of 'top'")
            << op;
        // The blockers sit on the backing node alone; the node above it stays free for every kind.
        EXPECT_FALSE(bdrv_op_is_blocked(top, (BlockOpType)op, nullptr)) << op;
    }

    // Detaching must remove the records from the child as well as drop the parent's reason, since
    // a record left behind would refer to a reason that is gone.
    test_child_unlink(c);
    EXPECT_EQ(top->backing, nullptr);
    EXPECT_EQ(top->backing_blocker, nullptr);
    EXPECT_TRUE(YLIST_EMPTY(&top->children));
    EXPECT_TRUE(bdrv_op_blocker_is_empty(base));
    bdrv_unref(base);
    bdrv_unref(top);
}

// Under a filter the driver's setting chooses between file and backing for the filtered child, and
// a plain data child becomes neither. Under a format the same filtered role can still land in
// backing, but the edge does not count as a filter child there.
TEST_F(BlockEdge, roles_decide_which_edge_becomes_file_or_backing)
{
    static const struct {
        const char *what;
        TestDriverBase parent;
        bool filtered_child_is_backing;
        BdrvChildRole role;
        bool is_file, is_backing;
    } cases[] = {
        {"filter's file", TEST_DRIVER_FILTER, false, BDRV_CHILD_FILTERED_PRIMARY, true, false},
        {"filter's backing", TEST_DRIVER_FILTER, true, BDRV_CHILD_FILTERED_PRIMARY, false,
         true},
        {"filter's other child", TEST_DRIVER_FILTER, false, BDRV_CHILD_DATA, false, false},
        {"filtered role under a format", TEST_DRIVER_FORMAT, true, BDRV_CHILD_FILTERED_PRIMARY,
         false, true},
        {"image file", TEST_DRIVER_FORMAT, false, BDRV_CHILD_IMAGE, true, false},
        {"data only", TEST_DRIVER_FORMAT, false, BDRV_CHILD_DATA, false, false},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestBlockDriverPtr pt = test_block_driver_make(c.parent, "parent-drv");
        pt->drv.filtered_child_is_backing = c.filtered_child_is_backing;
        TestBlockDriverPtr ct = test_block_driver_make(TEST_DRIVER_PROTOCOL, "mem");
        BlockDriverState *parent = test_node_new(pt.get(), "p");
        BlockDriverState *child = test_node_new(ct.get(), "c");

        BdrvChild *edge = test_child_link(parent, child, "child", c.role);
        EXPECT_EQ(parent->file == edge, c.is_file);
        EXPECT_EQ(parent->backing == edge, c.is_backing);
        // Holds even in the rows where the edge becomes the backing one: the blocker belongs to
        // the copy-on-write role, not to the backing pointer.
        EXPECT_EQ(parent->backing_blocker, nullptr);
        EXPECT_EQ(YLIST_FIRST(&parent->children), edge);
        EXPECT_EQ(YLIST_FIRST(&child->parents), edge);
        // One reference from creation and one held by the edge. Unlinking gives the second back,
        // so the count is 1 again below and the test still has to drop its own.
        EXPECT_EQ(child->refcnt, 2);
        EXPECT_EQ(bdrv_find_child(parent, "child"), edge);
        // Two conditions must meet: the parent's driver is a filter and the role includes the
        // filtered bit. The primary child below depends on the role alone, whatever the parent is.
        EXPECT_EQ(bdrv_filter_child(parent),
                  c.parent == TEST_DRIVER_FILTER && (c.role & BDRV_CHILD_FILTERED) ? edge
                                                                                   : nullptr);
        EXPECT_EQ(bdrv_primary_child(parent), (c.role & BDRV_CHILD_PRIMARY) ? edge : nullptr);
        EXPECT_TRUE(bdrv_op_blocker_is_empty(child));

        test_child_unlink(edge);
        EXPECT_EQ(parent->file, nullptr);
        EXPECT_EQ(parent->backing, nullptr);
        EXPECT_TRUE(YLIST_EMPTY(&parent->children));
        EXPECT_TRUE(YLIST_EMPTY(&child->parents));
        EXPECT_EQ(child->refcnt, 1);
        bdrv_unref(child);
        bdrv_unref(parent);
    }
}

TEST_F(BlockEdge, node_parent_class_describes_its_parent_and_its_context)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    BlockDriverState *parent = test_node_new(t.get(), "parent");
    BlockDriverState *child = test_node_new(t.get(), "child");
    BlockDriverState *grandchild = test_node_new(t.get(), "grandchild");
    BdrvChild *c = test_child_link(parent, child, "file", BDRV_CHILD_IMAGE);
    BdrvChild *gc = test_child_link(child, grandchild, "file", BDRV_CHILD_IMAGE);

    // The slot returns a new string that belongs to the caller, hence the automatic free.
    g_autofree char *desc = child_of_bds.get_parent_desc(c);
    EXPECT_STREQ(desc, "node 'parent'");
    EXPECT_TRUE(child_of_bds.parent_is_bds);
    EXPECT_FALSE(child_of_bds.stay_at_node);
    EXPECT_EQ(bdrv_child_get_parent_aio_context(c), yova_get_aio_context());
    // The search runs down through any number of edges and counts the starting node itself as
    // found. It does not run upwards, so the grandchild does not have the parent.
    EXPECT_TRUE(bdrv_recurse_has_child(parent, grandchild));
    EXPECT_TRUE(bdrv_recurse_has_child(parent, parent));
    EXPECT_FALSE(bdrv_recurse_has_child(grandchild, parent));

    /* A parent that is already inactive lets its child go inactive. */
    parent->open_flags |= BDRV_O_INACTIVE;
    EXPECT_EQ(child_of_bds.inactivate(c), 0);

    test_child_unlink(gc);
    test_child_unlink(c);
    bdrv_unref(grandchild);
    bdrv_unref(child);
    bdrv_unref(parent);
}

/* Links an edge that the test expects the attach callback to refuse. */
void link_refused(TestDriverBase parent_base, bool supports_backing, BdrvChildRole first,
                  BdrvChildRole second)
{
    // Plain allocations without owners, and nothing here is released: the function is meant to be
    // called inside a death test, where the process ends in the middle of it.
    TestBlockDriver *pt = test_block_driver_new(parent_base, "parent-drv");
    pt->drv.supports_backing = supports_backing;
    TestBlockDriver *ct = test_block_driver_new(TEST_DRIVER_PROTOCOL, "mem");
    YDict *options = ydict_new();
    ydict_put_str(options, "filename", "/images/x");
    BlockDriverState *parent = test_node_new(pt, "p");
    BlockDriverState *child = test_node_new(ct, "c", 0, options);
    // A role of 0 means that no earlier edge is wanted, so the second link is then the parent's
    // first one.
    if (first) {
        test_child_link(parent, child, "first", first);
    }
    test_child_link(parent, child, "second", second);
}

TEST_F(BlockEdgeDeathTest, attach_refuses_roles_that_do_not_fit_the_parent)
{
    // The pattern of each case is a piece of the failed condition's text, so a case passes only if
    // the intended check stopped the program and not some other one. Here a filter is given a
    // copy-on-write child, which it may not have even though its driver claims to support backing.
    EXPECT_DEATH(link_refused(TEST_DRIVER_FILTER, true, BdrvChildRole(0), BDRV_CHILD_COW),
                 "BDRV_CHILD_COW");
    EXPECT_DEATH(link_refused(TEST_DRIVER_FILTER, false, BdrvChildRole(0), BDRV_CHILD_IMAGE),
                 "BDRV_CHILD_FILTERED");
    EXPECT_DEATH(link_refused(TEST_DRIVER_FILTER, false, BDRV_CHILD_FILTERED_PRIMARY,
                              BDRV_CHILD_FILTERED_PRIMARY),
                 "bs->file");
    // The filtered bit alone is not enough: a filter's filtered child has to be its primary one as
    // well.
    EXPECT_DEATH(link_refused(TEST_DRIVER_FILTER, false, BdrvChildRole(0), BDRV_CHILD_FILTERED),
                 "BDRV_CHILD_FILTERED");
    EXPECT_DEATH(link_refused(TEST_DRIVER_FORMAT, false, BdrvChildRole(0), BDRV_CHILD_COW),
                 "supports_backing");
    // Backing is supported here, so what is refused is the combination: a copy-on-write child
    // cannot also be the primary one.
    EXPECT_DEATH(link_refused(TEST_DRIVER_FORMAT, true, BdrvChildRole(0),
                              BdrvChildRole(BDRV_CHILD_COW | BDRV_CHILD_PRIMARY)),
                 "BDRV_CHILD_PRIMARY");
    EXPECT_DEATH(link_refused(TEST_DRIVER_FORMAT, true, BDRV_CHILD_COW, BDRV_CHILD_COW),
                 "bs->backing");
    EXPECT_DEATH(link_refused(TEST_DRIVER_FORMAT, true, BDRV_CHILD_IMAGE, BDRV_CHILD_IMAGE),
                 "bs->file");
}

TEST_F(BlockEdgeDeathTest, a_second_primary_child_stops_the_program)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    BlockDriverState *parent = test_node_new(t.get(), "p");
    BlockDriverState *child = test_node_new(t.get(), "c");
    BdrvChild *c1 = test_child_link(parent, child, "file", BDRV_CHILD_IMAGE);
    BdrvChild *c2 = test_child_link(parent, child, "other", BDRV_CHILD_DATA);
    // The role is changed behind the graph's back, since linking a second image child would
    // already stop the program in the attach.
    c2->role = BDRV_CHILD_IMAGE; /* as no attach would let it become */

    // The search has to go on past the first match to notice the second, so this check is what
    // keeps the result unambiguous.
    EXPECT_DEATH(bdrv_primary_child(parent), "!found");
    // Put back before unlinking, so that the detach sees the role with which the edge was
    // attached.
    c2->role = BDRV_CHILD_DATA;
    test_child_unlink(c2);
    test_child_unlink(c1);
    bdrv_unref(child);
    bdrv_unref(parent);
}

TEST_F(BlockEdge, inherited_options_and_flags_follow_the_role_and_the_parent)
{
    // The flags a child does not simply take over. Which of them go depends on the role: an image
    // file loses all but BDRV_O_TEMP_FILE, whereas a backing child loses that one too and keeps
    // BDRV_O_NO_IO.
    const int strip = BDRV_O_NO_IO | BDRV_O_TEMP_OVERLAY | BDRV_O_SKIP_BACKING |
                      BDRV_O_COPY_READS | BDRV_O_TEMP_FILE;
    static const struct {
        const char *what;
        BdrvChildRole role;
        // Decides the protocol flag of a data child. Under a format it is added, so read-write
        // becomes read-write with protocol; otherwise it is removed, even when the parent has it.
        // A backing child just keeps the parent's setting. When a role is both data and filtered,
        // the filtered rule wins and the flag stays.
        bool parent_is_format;
        int parent_flags;
        int child_flags;
    } cases[] = {
        {"data child of a non-format", BDRV_CHILD_DATA, false, BDRV_O_RDWR | BDRV_O_PROTOCOL,
         BDRV_O_RDWR},
        {"data child of a format", BDRV_CHILD_DATA, true, BDRV_O_RDWR,
         BDRV_O_RDWR | BDRV_O_PROTOCOL},
        {"image file of a format", BDRV_CHILD_IMAGE, true, BDRV_O_RDWR | strip,
         BDRV_O_RDWR | BDRV_O_PROTOCOL | BDRV_O_TEMP_FILE},
        {"metadata child of a non-format", BDRV_CHILD_METADATA, false, BDRV_O_NO_IO,
         BDRV_O_PROTOCOL},
        {"backing child", BDRV_CHILD_COW, true, BDRV_O_RDWR | strip,
         BDRV_O_RDWR | BDRV_O_NO_IO},
        {"backing child keeps the protocol flag", BDRV_CHILD_COW, true, BDRV_O_PROTOCOL,
         BDRV_O_PROTOCOL},
        {"filtered child", BDRV_CHILD_FILTERED_PRIMARY, false,
         BDRV_O_PROTOCOL | BDRV_O_COPY_READS | BDRV_O_TEMP_FILE | BDRV_O_CACHE_DIRECT,
         BDRV_O_PROTOCOL | BDRV_O_TEMP_FILE | BDRV_O_CACHE_DIRECT},
        {"filtered child of a format", BDRV_CHILD_FILTERED_PRIMARY, true, 0, BDRV_O_PROTOCOL},
        {"data and filtered", BdrvChildRole(BDRV_CHILD_DATA | BDRV_CHILD_FILTERED), false,
         BDRV_O_PROTOCOL, BDRV_O_PROTOCOL},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        YDict *child_options = ydict_new();
        YDict *parent_options = ydict_new();
        // Starts with every bit set, so the result is right only if the function assigns the flags
        // and does not merely add to them.
        int flags = -1;
        bdrv_inherited_options(c.role, c.parent_is_format, &flags, child_options,
                               c.parent_flags, parent_options);
        EXPECT_EQ(flags, c.child_flags);
        ydict_unref(child_options);
        ydict_unref(parent_options);
    }
}

// Turns a dictionary into sorted "key=value" texts, so that it can be compared as a whole, surplus
// entries included, whatever order it is walked in. Values are read as strings, so it suits
// dictionaries that hold nothing else, and expected lists must be in sorted order too.
std::vector<std::string> dict_entries(const YDict *dict)
{
    std::vector<std::string> entries;
    for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
        entries.push_back(std::string(ydict_entry_key(e)) + "=" +
                          ydict_get_str(dict, ydict_entry_key(e)));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST_F(BlockEdge, inherited_options_copy_the_parent_where_the_child_is_silent)
{
    static const struct {
        const char *what;
        BdrvChildRole role;
        // Settings present on the child beforehand. They take precedence over the parent's:
        // read-only stays off although the parent has it on.
        std::vector<std::pair<const char *, const char *>> child;
        // Not everything here is a copy. Discard is "unmap" although the parent says "ignore", and
        // a backing child gets auto-read-only off although the parent has it on, while an image
        // file takes the parent's value.
        std::vector<std::string> result;
    } cases[] = {
        {"image file",
         BDRV_CHILD_IMAGE,
         {},
         {"auto-read-only=on", "cache.direct=on", "cache.no-flush=off", "discard=unmap",
          "force-share=on", "read-only=on"}},
        {"backing child",
         BDRV_CHILD_COW,
         {},
         {"auto-read-only=off", "cache.direct=on", "cache.no-flush=off", "discard=unmap",
          "force-share=on", "read-only=on"}},
        {"child's own settings stay",
         BDRV_CHILD_COW,
         {{"read-only", "off"}, {"discard", "ignore"}, {"cache.direct", "off"}},
         {"auto-read-only=off", "cache.direct=off", "cache.no-flush=off", "discard=ignore",
          "force-share=on", "read-only=off"}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        YDict *parent_options = ydict_new();
        ydict_put_str(parent_options, "cache.direct", "on");
        ydict_put_str(parent_options, "cache.no-flush", "off");
        ydict_put_str(parent_options, "force-share", "on");
        ydict_put_str(parent_options, "read-only", "on");
        ydict_put_str(parent_options, "auto-read-only", "on");
        ydict_put_str(parent_options, "discard", "ignore"); /* never inherited */
        ydict_put_str(parent_options, "driver", "qcow2");   /* neither */
        YDict *child_options = ydict_new();
        for (const auto &[key, value] : c.child) {
            ydict_put_str(child_options, key, value);
        }
        int flags;
        // Goes through the slot of the child class and not the function itself, so the test also
        // covers that the class is wired to it.
        child_of_bds.inherit_options(c.role, true, &flags, child_options, 0, parent_options);
        EXPECT_EQ(dict_entries(child_options), c.result);
        ydict_unref(child_options);
        ydict_unref(parent_options);
    }
}

/* ---- Blockers ---- */

TEST_F(BlockBlockers, newest_reason_is_reported_and_a_reason_is_removed_wherever_it_is)
{
    BlockDriverState *bs = test_node_new(nullptr, "busy");
    Error *older = nullptr, *newer = nullptr;
    error_setg(&older, "older reason");
    error_setg(&newer, "newer reason");
    ErrorCatch e;

    EXPECT_FALSE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, &e.err));
    bdrv_op_block(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, older);
    bdrv_op_block(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, newer);
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, &e.err));
    EXPECT_EQ(e.text(), "Node 'busy' is busy: newer reason");
    e.clear();
    // Blockers are kept per kind, so two records for the commit source say nothing about the
    // commit target.
    EXPECT_FALSE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr));

    /* The same reason twice on one kind: one unblock removes both records. */
    bdrv_op_block(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, newer);
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, newer);
    // Still blocked, because removing the newer reason does not touch the older record underneath
    // it.
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, &e.err));
    EXPECT_EQ(e.text(), "Node 'busy' is busy: older reason");
    e.clear();
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, newer); /* none left: no error */
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, older);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));

    /* The reason stays its owner's: the report is a copy. */
    EXPECT_STREQ(error_get_pretty(older), "older reason");
    error_free(older);
    error_free(newer);
    bdrv_unref(bs);
}

TEST_F(BlockBlockers, block_all_covers_every_kind_and_unblock_all_removes_them)
{
    BlockDriverState *bs = test_node_new(nullptr, "n");
    Error *reason = nullptr, *other = nullptr;
    error_setg(&reason, "everything");
    error_setg(&other, "replace only");

    // One kind is blocked for a second reason before the rest. The general reason comes later, so
    // it is the one reported for every kind, this one included. Unblocking all removes just the
    // records with the given reason, so this kind alone stays blocked afterwards.
    bdrv_op_block(bs, BLOCK_OP_TYPE_REPLACE, other);
    bdrv_op_block_all(bs, reason);
    for (int op = 0; op < BLOCK_OP_TYPE_MAX; op++) {
        ErrorCatch e;
        EXPECT_TRUE(bdrv_op_is_blocked(bs, (BlockOpType)op, &e.err)) << op;
        EXPECT_EQ(e.text(), "Node 'n' is busy: everything") << op;
    }
    bdrv_op_unblock_all(bs, reason);
    EXPECT_FALSE(bdrv_op_blocker_is_empty(bs));
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_REPLACE, nullptr));
    EXPECT_FALSE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKING_OPEN, nullptr));
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_REPLACE, other);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));
    error_free(reason);
    error_free(other);
    bdrv_unref(bs);
}

// Kinds index the node's table of lists, so both ends are checked: BLOCK_OP_TYPE_MAX is the first
// value past the table and -1 lies before it. Either would reach outside the array if let through.
TEST_F(BlockBlockersDeathTest, a_kind_outside_the_table_stops_the_program)
{
    BlockDriverState *bs = bdrv_new();

    EXPECT_DEATH(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_MAX, nullptr), "BLOCK_OP_TYPE_MAX");
    EXPECT_DEATH(bdrv_op_block(bs, (BlockOpType)-1, nullptr), "op >= 0");
    bdrv_unref(bs);
}

/* ---- Names and lists ---- */

const char *named_parent_name;

const char *named_parent_get_name(BdrvChild *)
{
    return named_parent_name;
}

// Returns a new string, since whoever asks for a description frees it.
char *named_parent_desc(BdrvChild *)
{
    return g_strdup("a device");
}

AioContext *named_parent_context(BdrvChild *)
{
    return yova_get_aio_context();
}

// Stands in for a parent that is not a node and can tell a device name. Slots left out here are
// null, so edges of this class are put into the parent list by hand and do not go through the
// attach.
const BdrvChildClass named_parent = {
    .get_parent_desc = named_parent_desc,
    .get_name = named_parent_get_name,
    .get_parent_aio_context = named_parent_context,
};

// The same parent without the name slot, for the case in which a name query has to pass an edge
// that cannot answer.
const BdrvChildClass unnamed_parent = {
    .get_parent_desc = named_parent_desc,
    .get_parent_aio_context = named_parent_context,
};

TEST_F(BlockNames, device_name_comes_from_the_first_parent_that_tells_one)
{
    BlockDriverState *bs = test_node_new(nullptr, "node0");
    // The edges live on the test's stack and hold no reference to the node, so they have to leave
    // its list before the node is dropped and before the function returns.
    BdrvChild named = {.bs = bs, .klass = &named_parent};
    BdrvChild unnamed = {.bs = bs, .klass = &unnamed_parent};

    // Without parents the three queries differ: the parent name is null, the device name is an
    // empty string that can be printed as it is, and the combined query falls back to the node
    // name.
    EXPECT_EQ(bdrv_get_parent_name(bs), nullptr);
    EXPECT_STREQ(bdrv_get_device_name(bs), "");
    EXPECT_STREQ(bdrv_get_device_or_node_name(bs), "node0");
    EXPECT_STREQ(bdrv_get_node_name(bs), "node0");

    /* Parents are asked newest first; one without a name, or with an empty one, is passed. */
    YLIST_INSERT_HEAD(&bs->parents, &named, next_parent);
    // Inserted last and at the head, so the parent without a name is asked first and the search
    // must go on to reach the other one.
    YLIST_INSERT_HEAD(&bs->parents, &unnamed, next_parent);
    named_parent_name = "";
    EXPECT_EQ(bdrv_get_parent_name(bs), nullptr);
    EXPECT_STREQ(bdrv_get_device_or_node_name(bs), "node0");
    named_parent_name = "disk0";
    EXPECT_STREQ(bdrv_get_parent_name(bs), "disk0");
    EXPECT_STREQ(bdrv_get_device_name(bs), "disk0");
    EXPECT_STREQ(bdrv_get_device_or_node_name(bs), "disk0");

    /* Blocker reports name the device. */
    Error *reason = nullptr;
    error_setg(&reason, "ejecting");
    ErrorCatch e;
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESERVED_7, reason);
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESERVED_7, &e.err));
    EXPECT_EQ(e.text(), "Node 'disk0' is busy: ejecting");
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_RESERVED_7, reason);
    error_free(reason);

    // Both edges are taken off before the unref, as the node must not be left with list entries
    // that point into this stack frame.
    YLIST_REMOVE(&unnamed, next_parent);
    YLIST_REMOVE(&named, next_parent);
    bdrv_unref(bs);
}

TEST_F(BlockNames, lists_run_in_creation_and_naming_order_and_lookups_find_by_name)
{
    BlockDriverState *a = test_node_new(nullptr, "a");
    // A node without a name goes on the list of all nodes but not on the named one, which is what
    // makes the two walks below differ.
    BlockDriverState *anon = test_node_new(nullptr, nullptr);
    BlockDriverState *b = test_node_new(nullptr, "b");

    EXPECT_EQ(bdrv_find_node("b"), b);
    EXPECT_EQ(bdrv_find_node("a"), a);
    // The anonymous node reports an empty name, yet looking up the empty name must not find it.
    EXPECT_EQ(bdrv_find_node(""), nullptr);
    EXPECT_EQ(bdrv_find_node("c"), nullptr);

    std::vector<BlockDriverState *> named, all;
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        named.push_back(bs);
    }
    for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
         bs = bdrv_next_all_states(bs)) {
        all.push_back(bs);
    }
    EXPECT_THAT(named, ElementsAre(a, b));
    EXPECT_THAT(all, ElementsAre(a, anon, b));
    EXPECT_STREQ(bdrv_get_node_name(anon), "");

    bdrv_unref(a);
    EXPECT_EQ(bdrv_find_node("a"), nullptr);
    // With the first named node gone, the walk starts at the next one; the anonymous node, created
    // between the two, does not turn up here.
    EXPECT_EQ(bdrv_next_node(nullptr), b);
    bdrv_unref(anon);
    bdrv_unref(b);
    EXPECT_EQ(bdrv_next_node(nullptr), nullptr);
}

TEST_F(BlockNames, flags_and_format_name_read_the_node)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    BlockDriverState *bs = test_node_new(t.get(), "n", BDRV_O_RDWR | BDRV_O_INACTIVE);
    // Opened with flags 0, which makes it read-only: that answer comes from the missing
    // BDRV_O_RDWR and does not need a driver. The format name does, and is null without one.
    BlockDriverState *none = test_node_new(nullptr, "none", 0);

    EXPECT_EQ(bdrv_get_flags(bs), BDRV_O_RDWR | BDRV_O_INACTIVE);
    EXPECT_TRUE(bdrv_is_inactive(bs));
    EXPECT_FALSE(bdrv_is_inactive(none));
    EXPECT_STREQ(bdrv_get_format_name(bs), "fmt");
    EXPECT_EQ(bdrv_get_format_name(none), nullptr);
    EXPECT_FALSE(bdrv_is_read_only(bs));
    EXPECT_TRUE(bdrv_is_read_only(none));
    bs->sg = true;
    EXPECT_TRUE(bdrv_is_sg(bs));
    bdrv_unref(bs);
    bdrv_unref(none);
}

} // namespace

} // namespace block_test
