/*
 * Internal snapshots of one node: the fallback to the only data-carrying
 * primary child, finding by name and by id and name, temporary loading,
 * reverting (dirty bitmaps marked whatever the outcome, the fallback's
 * close-detach-reopen); and of all nodes: which nodes take part with and
 * without a device list, the machine-state size on its one node, failures
 * leaving earlier snapshots, and the choice of the machine-state node that
 * skips flash drives. Nodes are images of the test format, whose snapshot
 * slots keep an in-memory table per node.
 */
#include "block/graph/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <deque>

#include "block/graph/snapshot-messages.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/yom.h"
#include "yobject/ydict.h"

namespace snapshot_test {

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// SetUp fills these only in the image format. The outer format lacks them, so a snapshot call on
// an outer node can succeed only by reaching a child.
const char *const SNAPSHOT_SLOTS[] = {"bdrv_snapshot_create", "bdrv_snapshot_goto",
                                      "bdrv_snapshot_delete", "bdrv_snapshot_list",
                                      "bdrv_snapshot_load_tmp"};

// Both bits matter: the child carries data and is the primary one, which is what the fallback
// looks for. The metadata bit is left out on purpose, see outer_over.
constexpr BdrvChildRole FILE_ROLE =
    static_cast<BdrvChildRole>(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY);

// Fields other than the two strings are zero, including vm_state_size. Names longer than the fixed
// arrays are cut and still terminated.
YOVASnapshotInfo snapshot_named(const char *name, const char *id = "")
{
    YOVASnapshotInfo sn = {};
    g_strlcpy(sn.name, name, sizeof(sn.name));
    g_strlcpy(sn.id_str, id, sizeof(sn.id_str));
    return sn;
}

/* A device list of node names that stays valid as long as the record. */
struct DeviceList {
    // Deques rather than vectors: appending to a deque never moves its elements, so the pointers
    // kept into earlier names and links stay valid while the list grows. A copied record would
    // still point into the one it was copied from.
    std::deque<std::string> names;
    std::deque<strList> links;

    DeviceList(std::initializer_list<const char *> list)
    {
        // For {"ro", "child"} the first pass stores a link with a null next, and the second stores
        // another and points the first at it. The last link thus always ends the list.
        strList *prev = nullptr;
        for (const char *name : list) {
            names.emplace_back(name);
            links.push_back({nullptr, names.back().data()});
            if (prev) {
                prev->next = &links.back();
            }
            prev = &links.back();
        }
    }
    // An empty record gives null, which is how an empty device list is passed to the functions
    // under test.
    strList *head() { return links.empty() ? nullptr : &links.front(); }
};

// Fixture with two formats: image_ has the snapshot slots and records snapshots, outer_ has none
// of them. Nodes and backends made through the helpers are owned here, so tests must not drop
// them.
class Snapshot : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        image_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        for (const char *slot : SNAPSHOT_SLOTS) {
            test_block_driver_fill(image_.get(), slot);
        }
        test_block_driver_fill(image_.get(), "bdrv_child_perm");
        outer_ = test_block_driver_make(TEST_DRIVER_FORMAT, "outer");
        // No snapshot slots are filled here; adding one would let outer nodes answer by themselves
        // and the fallback tests would no longer test the fallback.
        test_block_driver_fill(outer_.get(), "bdrv_child_perm");
    }

    // The order matters: backends go before the nodes they use, and the drivers go last because
    // nodes point to them until they are released.
    void TearDown() override
    {
        for (BlockBackend *blk : blks_) {
            blk_unref(blk);
        }
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        /* Edges dropped by a revert release their nodes from bottom halves. */
        while (aio_poll(yova_get_aio_context(), false)) {
        }
        extra_.clear();
        outer_.reset();
        image_.reset();
        BlockGraphTest::TearDown();
    }

    /* A node the fixture drops at the end. */
    BlockDriverState *node(TestBlockDriver *t, const char *name, int flags = BDRV_O_RDWR)
    {
        // The vector holds the creator's reference, dropped in TearDown. A null driver gives a
        // node without a medium, which the temporary load test relies on.
        nodes_.push_back(test_node_new(t, name, flags));
        return nodes_.back();
    }

    /*
     * A node of the outer format whose primary child is a new image node
     * child_name. The child carries data without metadata, so it asks no
     * write permission of its own that closing the parent would flush.
     */
    BlockDriverState *outer_over(const char *name, const char *child_name)
    {
        BlockDriverState *outer = node(outer_.get(), name);
        BlockDriverState *child = test_node_new(image_.get(), child_name);
        test_child_link(outer, child, "file", FILE_ROLE);
        // The edge holds its own reference, so after this the child lives exactly as long as
        // something is linked to it; it is not in nodes_, and loops over nodes_ do not see it.
        bdrv_unref(child);
        return outer;
    }

    /* A backend over a new node of the image format; the fixture drops both. */
    BlockBackend *root(const char *name, int flags = BDRV_O_RDWR, TestBlockDriver *t = nullptr)
    {
        BlockDriverState *bs = node(t ? t : image_.get(), name, flags);
        // A read-only node cannot grant write permission, so write is asked for only when the
        // flags open the node for writing. Everything is shared, so that other parents can use the
        // same node.
        uint64_t perm =
            BLK_PERM_READ_CONSISTENT | (flags & BDRV_O_RDWR ? BLK_PERM_WRITE : uint64_t{0});
        blks_.push_back(blk_new_with_bs(bs, perm, BLK_PERM_MASK_ALL, &error_abort));
        return blks_.back();
    }

    // Reads the table of image_ only. A node of another format has its table in that format's
    // record, and a node without an entry, or a mistyped name, gives an empty list.
    std::vector<std::string> names_in(const char *node_name)
    {
        std::vector<std::string> names;
        for (const YOVASnapshotInfo &sn : image_->snapshots[node_name]) {
            names.push_back(sn.name);
        }
        return names;
    }

    /* Another format with the given slots filled, living as long as the fixture's nodes. */
    TestBlockDriver *format(const char *name, std::initializer_list<const char *> slots)
    {
        // The returned pointer stays good when extra_ grows, since growth moves the owning
        // pointers and not the drivers they own.
        extra_.push_back(test_block_driver_make(TEST_DRIVER_FORMAT, name));
        for (const char *slot : slots) {
            test_block_driver_fill(extra_.back().get(), slot);
        }
        return extra_.back().get();
    }

    TestBlockDriverPtr image_;
    TestBlockDriverPtr outer_;
    // Formats made by single tests. They are kept until TearDown because nodes made from them
    // outlive the test body.
    std::vector<TestBlockDriverPtr> extra_;
    // One reference for each entry, in creation order.
    std::vector<BlockDriverState *> nodes_;
    // One reference for each entry; these are dropped before nodes_.
    std::vector<BlockBackend *> blks_;
};

/* ---- One node ---- */

TEST_F(Snapshot, node_without_slots_uses_its_only_data_child)
{
    // The outer node has no snapshot slot, so each result below must come from the table of "img".
    BlockDriverState *outer = outer_over("outer", "img");
    YOVASnapshotInfo sn = snapshot_named("a");

    EXPECT_EQ(bdrv_can_snapshot(outer), 1);
    EXPECT_EQ(bdrv_snapshot_create(outer, &sn), 0);
    EXPECT_THAT(names_in("img"), ElementsAre("a"));
    g_autofree YOVASnapshotInfo *list = nullptr;
    EXPECT_EQ(bdrv_snapshot_list(outer, &list), 1);
    EXPECT_STREQ(list[0].name, "a");
    // Deletion of a single node is called with all nodes drained, so the caller has to open and
    // close the section. The all-nodes deletion does this itself.
    bdrv_drain_all_begin();
    EXPECT_EQ(bdrv_snapshot_delete(outer, nullptr, "a", &error_abort), 0);
    bdrv_drain_all_end();
    EXPECT_THAT(names_in("img"), IsEmpty());
}

TEST_F(Snapshot, second_data_child_leaves_no_fallback)
{
    BlockDriverState *outer = outer_over("outer", "img");
    BlockDriverState *data = test_node_new(image_.get(), "data");
    // This child is not primary, yet it is enough to rule out the fallback: a snapshot of "img"
    // alone would miss the data held in "data".
    test_child_link(outer, data, "data", BDRV_CHILD_DATA);
    bdrv_unref(data);
    YOVASnapshotInfo sn = snapshot_named("a");
    g_autofree YOVASnapshotInfo *list = nullptr;
    // Forgets the calls made while building the graph, so the last check covers the refused
    // operations only.
    test_block_calls_clear();

    EXPECT_EQ(bdrv_can_snapshot(outer), 0);
    EXPECT_EQ(bdrv_snapshot_create(outer, &sn), -ENOTSUP);
    EXPECT_EQ(bdrv_snapshot_list(outer, &list), -ENOTSUP);
    bdrv_drain_all_begin();
    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_delete(outer, nullptr, "a", &err), -ENOTSUP);
    bdrv_drain_all_end();
    EXPECT_EQ(take_error(err), string_printf(SNAPSHOT_MSG_NO_DELETE, "outer", ""));
    // Both children use this format, so an empty record shows that neither was touched before the
    // refusal.
    EXPECT_THAT(test_block_driver_calls(image_.get()), IsEmpty());
}

TEST_F(Snapshot, find_by_name_and_by_id_and_name)
{
    BlockDriverState *bs = node(image_.get(), "img");
    // Filled directly rather than through create, which gives the test control over the ids.
    image_->snapshots["img"] = {snapshot_named("a", "1"), snapshot_named("b", "2")};

    YOVASnapshotInfo found = {};
    EXPECT_EQ(bdrv_snapshot_find(bs, &found, "b"), 0);
    EXPECT_STREQ(found.id_str, "2");
    EXPECT_EQ(bdrv_snapshot_find(bs, &found, "c"), -ENOENT);

    // A null id or name places no condition on that field. When both are given they must match the
    // same entry: "1" and "b" both exist, but on different snapshots, so the first row finds
    // nothing.
    struct Case {
        const char *id, *name;
        const char *found_id; /* null: not found */
    } cases[] = {
        {"1", "b", nullptr}, {"2", "b", "2"},         {"1", nullptr, "1"},
        {nullptr, "b", "2"}, {nullptr, "x", nullptr}, {"3", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(string_printf("%s/%s", c.id ? c.id : "-", c.name ? c.name : "-"));
        // Without this reset a row that finds nothing would still show the id of the row before
        // it: "x" would appear to have found "2".
        found = {};
        // Finding nothing is no error here, only a false result; error_abort would end the test if
        // one were set.
        EXPECT_EQ(bdrv_snapshot_find_by_id_and_name(bs, c.id, c.name, &found, &error_abort),
                  c.found_id != nullptr);
        EXPECT_STREQ(found.id_str, c.found_id ? c.found_id : "");
    }

    /* A failing list: find says only "not found", the id-and-name form tells why. */
    test_block_driver_fail(image_.get(), "bdrv_snapshot_list", EIO);
    // "a" is in the table, so only the failed listing can explain this result.
    EXPECT_EQ(bdrv_snapshot_find(bs, &found, "a"), -ENOENT);
    Error *err = nullptr;
    EXPECT_FALSE(bdrv_snapshot_find_by_id_and_name(bs, "1", nullptr, &found, &err));
    EXPECT_EQ(take_error(err), std::string(SNAPSHOT_MSG_LIST_FAILED) + ": Input/output error");
}

TEST_F(Snapshot, temporary_load_needs_read_only_node_and_tries_the_name_second)
{
    // Each refused call below breaks one condition: "rw" is writable, "ro" is given neither id nor
    // name, and "closed" has no driver.
    BlockDriverState *rw = node(image_.get(), "rw");
    BlockDriverState *ro = node(image_.get(), "ro", 0);
    BlockDriverState *closed = node(nullptr, "closed");
    image_->snapshots["ro"] = {snapshot_named("a", "1")};
    Error *err = nullptr;

    EXPECT_EQ(bdrv_snapshot_load_tmp(rw, "1", nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), SNAPSHOT_MSG_NOT_READONLY);
    EXPECT_EQ(bdrv_snapshot_load_tmp(ro, nullptr, nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err), SNAPSHOT_MSG_NO_ID_NOR_NAME);
    EXPECT_EQ(bdrv_snapshot_load_tmp(closed, "1", nullptr, &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), string_printf(SNAPSHOT_MSG_NO_MEDIUM, ""));
    test_block_calls_clear();

    // "a" is tried as an id first and fails, because the id is "1", and is then found as a name.
    // The error of the first try must be dropped, or error_abort would fire.
    EXPECT_EQ(bdrv_snapshot_load_tmp_by_id_or_name(ro, "a", &error_abort), 0);
    // Both tries fail, and the error that comes back is that of the second, with "-" for the id
    // and "zz" as the name.
    EXPECT_EQ(bdrv_snapshot_load_tmp_by_id_or_name(ro, "zz", &err), -ENOENT);
    EXPECT_EQ(take_error(err), string_printf(TEST_DRIVER_MSG_NO_SNAPSHOT, "fmt", "-", "zz"));
    EXPECT_THAT(
        test_block_driver_calls(image_.get()),
        ElementsAre("bdrv_snapshot_load_tmp(ro, a, -)", "bdrv_snapshot_load_tmp(ro, -, a)",
                    "bdrv_snapshot_load_tmp(ro, zz, -)", "bdrv_snapshot_load_tmp(ro, -, zz)"));
}

TEST_F(Snapshot, revert_marks_enabled_bitmaps_dirty_even_when_it_fails)
{
    image_->length = 1 << 20;
    BlockDriverState *bs = node(image_.get(), "img");
    // The length was set on the driver, and the node has to take it over before the bitmaps are
    // created, as they cover the node's size.
    ASSERT_EQ(bdrv_refresh_total_sectors(bs, 0), 0);
    BdrvDirtyBitmap *enabled = bdrv_create_dirty_bitmap(bs, 65536, "on", &error_abort);
    BdrvDirtyBitmap *disabled = bdrv_create_dirty_bitmap(bs, 65536, "off", &error_abort);
    // A disabled bitmap does not record changes, so the revert must leave it alone.
    bdrv_disable_dirty_bitmap(disabled);
    test_block_driver_fail(image_.get(), "bdrv_snapshot_goto", EIO);

    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_goto(bs, "1", &err), -EIO);

    EXPECT_EQ(take_error(err), std::string(SNAPSHOT_MSG_LOAD_FAILED) + ": Input/output error");
    // The count is in bytes: all 16 chunks of 65536 are dirty, which makes 1048576. After a failed
    // revert the contents can't be assumed unchanged, so the whole node has to count as written.
    EXPECT_EQ(bdrv_get_dirty_count(enabled), 1 << 20);
    EXPECT_EQ(bdrv_get_dirty_count(disabled), 0);
}

/* The options the outer format's open slot last saw, and whether it reattaches "file". */
YDict *reopen_options;

// Stands in for the open slot during a revert. The "file" option is expected to hold the name of
// an existing node, which is looked up and linked again as the primary data child.
int reopen_reattaching_file(BlockDriverState *bs, YDict *options, int, Error **)
{
    ydict_unref(reopen_options);
    // A copy of its own, because the test inspects the options after the revert has returned.
    reopen_options = ydict_clone_shallow(options);
    BlockDriverState *child = bdrv_find_node(ydict_get_try_str(options, "file"));
    test_child_link(bs, child, "file", FILE_ROLE);
    return 0;
}

TEST_F(Snapshot, revert_through_fallback_reopens_over_the_same_child)
{
    BlockDriverState *outer = outer_over("outer", "img");
    // An option describing how to open the child. On reopening, "file" refers to the existing node
    // instead, so this one has to be removed; the check at the end looks for that.
    ydict_put_str(outer->options, "file.driver", "fmt");
    image_->snapshots["img"] = {snapshot_named("a", "1")};
    // Set after the node was made, so this function runs only for the reopen.
    outer_->drv.bdrv_open = reopen_reattaching_file;
    test_block_driver_fill(outer_.get(), "bdrv_close");
    test_block_calls_clear();

    EXPECT_EQ(bdrv_snapshot_goto(outer, "1", &error_abort), 0);

    // The outer node is closed before its child is reverted, so it can't keep state from before
    // the revert. The reopen is not listed because the replacement open function records no call.
    EXPECT_THAT(test_block_calls(),
                ElementsAre("outer.bdrv_close(outer)", "fmt.bdrv_snapshot_goto(img, 1)"));
    ASSERT_TRUE(outer->file);
    EXPECT_STREQ(outer->file->bs->node_name, "img");
    EXPECT_STREQ(ydict_get_try_str(reopen_options, "file"), "img");
    EXPECT_FALSE(ydict_haskey(reopen_options, "file.driver"));
    // The variable is global, so it is released and cleared here to leave nothing behind for
    // another test.
    ydict_unref(reopen_options);
    reopen_options = nullptr;
}

TEST_F(Snapshot, revert_through_fallback_whose_reopen_fails_leaves_no_driver)
{
    BlockDriverState *outer = outer_over("outer", "img");
    image_->snapshots["img"] = {snapshot_named("a", "1")};
    // Armed after the outer node was made, so the failure hits the reopen. The child can be
    // reverted, and the error returned is that of the open.
    test_block_driver_fail(outer_.get(), "bdrv_open", EIO);

    Error *err = nullptr;
    EXPECT_EQ(bdrv_snapshot_goto(outer, "1", &err), -EIO);

    EXPECT_EQ(take_error(err), "outer: bdrv_open failed: Input/output error");
    // The node stays in the graph but without driver or child. Later calls must notice this and
    // return -ENOMEDIUM, as the two below do.
    EXPECT_EQ(outer->drv, nullptr);
    EXPECT_EQ(outer->file, nullptr);
    YOVASnapshotInfo sn = snapshot_named("b");
    EXPECT_EQ(bdrv_snapshot_create(outer, &sn), -ENOMEDIUM);
    EXPECT_EQ(bdrv_snapshot_goto(outer, "1", &err), -ENOMEDIUM);
    EXPECT_EQ(take_error(err), SNAPSHOT_MSG_CLOSED);
}

/* ---- All nodes ---- */

TEST_F(Snapshot, all_without_list_skips_read_only_and_medium_less_nodes)
{
    // This format can create snapshots, so its node is left out for its missing medium and not for
    // lack of support.
    TestBlockDriver *no_medium =
        format("fmt-none", {"bdrv_snapshot_create", "bdrv_co_is_inserted"});
    test_block_driver_fail(no_medium, "bdrv_co_is_inserted", ENOMEDIUM);
    root("w1");
    BlockBackend *w2 = root("w2");
    root("ro", 0);
    root("none", BDRV_O_RDWR, no_medium);
    YOVASnapshotInfo sn = snapshot_named("s1");

    EXPECT_TRUE(bdrv_all_can_snapshot(false, nullptr, &error_abort));
    // The node of w2 is named as the one holding the machine state, so only its record gets the
    // size 4096, while w1 gets 0.
    EXPECT_EQ(bdrv_all_create_snapshot(&sn, blk_bs(w2), 4096, false, nullptr, &error_abort), 0);

    EXPECT_THAT(names_in("w1"), ElementsAre("s1"));
    EXPECT_EQ(image_->snapshots["w1"][0].vm_state_size, 0u);
    EXPECT_EQ(image_->snapshots["w2"][0].vm_state_size, 4096u);
    EXPECT_THAT(names_in("ro"), IsEmpty());
    EXPECT_THAT(no_medium->snapshots["none"], IsEmpty());
    // The result is 1 when each participating node has the snapshot and 0 when one lacks it; a bad
    // device list gives -1.
    EXPECT_EQ(bdrv_all_has_snapshot("s1", false, nullptr, &error_abort), 1);
    EXPECT_EQ(bdrv_all_has_snapshot("s2", false, nullptr, &error_abort), 0);

    EXPECT_EQ(bdrv_all_goto_snapshot("s1", false, nullptr, &error_abort), 0);
    EXPECT_EQ(bdrv_all_delete_snapshot("s1", false, nullptr, &error_abort), 0);
    EXPECT_THAT(names_in("w1"), IsEmpty());
    EXPECT_THAT(names_in("w2"), IsEmpty());
    // Deletion drains the nodes for its duration; a counter above zero would mean that the section
    // was left open and requests stay blocked.
    for (BlockDriverState *bs : nodes_) {
        EXPECT_EQ(bs->quiesce_counter, 0) << "delete ended its drain";
    }
}

TEST_F(Snapshot, all_with_list_includes_every_listed_node)
{
    BlockBackend *top = root("top");
    BlockDriverState *child = node(image_.get(), "child");
    // Only "top" has a backend. "child" is reachable through this edge alone, so it takes part
    // just when it is listed.
    test_child_link(blk_bs(top), child, "data", BDRV_CHILD_DATA);
    root("ro", 0);
    DeviceList devices = {"ro", "child"};
    YOVASnapshotInfo sn = snapshot_named("s1");

    /* Without a list the node below a node is not visited at all. */
    EXPECT_EQ(bdrv_all_has_snapshot("s1", false, nullptr, &error_abort), 0);
    // "ro" is read-only and would be skipped without a list; naming it is enough to include it.
    EXPECT_EQ(bdrv_all_create_snapshot(&sn, nullptr, 0, true, devices.head(), &error_abort), 0);

    EXPECT_THAT(names_in("ro"), ElementsAre("s1"));
    EXPECT_THAT(names_in("child"), ElementsAre("s1"));
    EXPECT_THAT(names_in("top"), IsEmpty());
    // "top" has no such snapshot, but it is not listed and so does not count.
    EXPECT_EQ(bdrv_all_has_snapshot("s1", true, devices.head(), &error_abort), 1);
    EXPECT_EQ(bdrv_all_delete_snapshot("s1", true, devices.head(), &error_abort), 0);
    EXPECT_THAT(names_in("ro"), IsEmpty());
}

TEST_F(Snapshot, all_reject_empty_list_and_unknown_names)
{
    root("w");
    // The known name comes first on purpose: code that acted while still walking the list would
    // leave a snapshot in "w" before it met "nope". The last check of the test rules that out.
    DeviceList unknown = {"w", "nope"};
    YOVASnapshotInfo sn = snapshot_named("s1");

    // Null together with the flag for a given list means an empty list, which is an error and not
    // a request for the default nodes.
    for (strList *devices : {static_cast<strList *>(nullptr), unknown.head()}) {
        std::string expected = devices ? string_printf(SNAPSHOT_MSG_NO_NODE, "nope")
                                       : std::string(SNAPSHOT_MSG_NO_DEVICES);
        SCOPED_TRACE(expected);
        // Each of the six calls gets its own error slot, new in each round, so a call that sets no
        // error can't pass on the text of another.
        ErrorCatch e[6];
        EXPECT_FALSE(bdrv_all_can_snapshot(true, devices, &e[0].err));
        EXPECT_EQ(bdrv_all_create_snapshot(&sn, nullptr, 0, true, devices, &e[1].err), -1);
        EXPECT_EQ(bdrv_all_goto_snapshot("s1", true, devices, &e[2].err), -1);
        EXPECT_EQ(bdrv_all_delete_snapshot("s1", true, devices, &e[3].err), -1);
        EXPECT_EQ(bdrv_all_has_snapshot("s1", true, devices, &e[4].err), -1);
        EXPECT_EQ(bdrv_all_find_vmstate_bs(nullptr, true, devices, &e[5].err), nullptr);
        for (const ErrorCatch &c : e) {
            EXPECT_EQ(c.text(), expected);
        }
    }
    EXPECT_THAT(names_in("w"), IsEmpty());
}

TEST_F(Snapshot, all_create_failure_leaves_earlier_snapshots)
{
    TestBlockDriver *failing = format("fmt-failing", {"bdrv_snapshot_create"});
    test_block_driver_fail(failing, "bdrv_snapshot_create", ENOSPC);
    // Creation order matters: "w1" has to be visited before the failing "w2" for its snapshot to
    // exist when the operation stops.
    root("w1");
    root("w2", BDRV_O_RDWR, failing);
    YOVASnapshotInfo sn = snapshot_named("s1");

    Error *err = nullptr;
    EXPECT_EQ(bdrv_all_create_snapshot(&sn, nullptr, 0, false, nullptr, &err), -1);

    EXPECT_EQ(take_error(err), string_printf(SNAPSHOT_MSG_CREATE_FAILED, "s1", "w2"));
    // There is no rollback. After a failure the caller may find the snapshot on some nodes and not
    // on others.
    EXPECT_THAT(names_in("w1"), ElementsAre("s1"));
}

TEST_F(Snapshot, all_operations_report_the_failing_node)
{
    root("w");
    BlockDriverState *outer = outer_over("outer", "img");
    BlockDriverState *data = test_node_new(image_.get(), "data");
    // With two data children the outer node has no fallback, so it is the one that cannot take a
    // snapshot.
    test_child_link(outer, data, "data", BDRV_CHILD_DATA);
    bdrv_unref(data);
    // The backend makes the outer node take part when no list is given; without it the node would
    // not be visited.
    blks_.push_back(
        blk_new_with_bs(outer, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, &error_abort));
    Error *err = nullptr;

    EXPECT_FALSE(bdrv_all_can_snapshot(false, nullptr, &err));
    EXPECT_EQ(take_error(err), string_printf(SNAPSHOT_MSG_CANNOT_SNAPSHOT, "outer"));

    image_->snapshots["w"] = {snapshot_named("s1", "1")};
    test_block_driver_fail(image_.get(), "bdrv_snapshot_goto", EIO);
    // Reverting turns the driver's -EIO into -1, whereas deleting, further down, passes the
    // driver's code through. Callers should test for a negative value.
    EXPECT_EQ(bdrv_all_goto_snapshot("s1", false, nullptr, &err), -1);
    EXPECT_EQ(take_error(err), string_printf(SNAPSHOT_MSG_GOTO_FAILED, "s1", "w") +
                                   SNAPSHOT_MSG_LOAD_FAILED + ": Input/output error");

    test_block_driver_fail(image_.get(), "bdrv_snapshot_delete", EIO);
    EXPECT_EQ(bdrv_all_delete_snapshot("s1", false, nullptr, &err), -EIO);
    EXPECT_EQ(take_error(err), string_printf(SNAPSHOT_MSG_DELETE_FAILED, "s1", "w") +
                                   "fmt: bdrv_snapshot_delete failed: Input/output error");
    for (BlockDriverState *bs : nodes_) {
        EXPECT_EQ(bs->quiesce_counter, 0) << "a failed delete ended its drain too";
    }
}

TEST_F(Snapshot, has_snapshot_over_no_participant_is_true)
{
    // The only node is read-only and is skipped, so no node lacks the snapshot and the answer is
    // 1. A result of 1 therefore does not prove that the snapshot exists anywhere.
    root("ro", 0);
    EXPECT_EQ(bdrv_all_has_snapshot("s1", false, nullptr, &error_abort), 1);
}

/* The machine's first flash device: an object whose "drive" property holds a backend. */
class FlashDevice {
public:
    explicit FlashDevice(BlockBackend *blk) : blk_(blk)
    {
        yom_test_init();
        // The object tree belongs to the process, so a machine container may already be there and
        // is then reused.
        Object *machine = object_resolve_path_component(object_get_root(), "machine");
        if (!machine) {
            machine = object_property_add_new_container(object_get_root(), "machine");
        }
        obj_ = object_new(TYPE_CONTAINER);
        // The property has no accessors, only the address of blk_ as its opaque pointer. This
        // object must therefore stay in place while obj_ exists.
        object_property_add(obj_, SNAPSHOT_FLASH_DRIVE_PROP, SNAPSHOT_FLASH_DRIVE_PROP_TYPE,
                            nullptr, nullptr, nullptr, &blk_);
        object_property_add_child(machine, "system.flash1", obj_);
        // The machine now holds its own reference as the parent, so this gives up the one from
        // object_new, and unparenting in the destructor drops the last.
        object_unref(obj_);
    }
    ~FlashDevice() { object_unparent(obj_); }

private:
    // Borrowed: the fixture's list owns the backend.
    BlockBackend *blk_;
    Object *obj_;
};

TEST_F(Snapshot, machine_state_node_is_never_a_flash_drive)
{
    BlockBackend *legacy = root("f1");
    DriveInfo *dinfo = g_new0(DriveInfo, 1);
    dinfo->type = IF_PFLASH;
    blk_set_legacy_dinfo(legacy, dinfo);
    // A local object, so it leaves the machine when the test body ends, before TearDown drops the
    // backend it points to.
    FlashDevice flash(root("f2"));
    root("ro", 0);
    Error *err = nullptr;

    // Nothing qualifies yet: "f1" is flash by its legacy drive type, "f2" by the machine's device,
    // and "ro" can't be written.
    EXPECT_EQ(bdrv_all_find_vmstate_bs(nullptr, false, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), SNAPSHOT_MSG_NO_VMSTATE_NODE);
    for (const char *name : {"f1", "f2"}) {
        EXPECT_EQ(bdrv_all_find_vmstate_bs(name, false, nullptr, &err), nullptr);
        EXPECT_EQ(take_error(err), string_printf(SNAPSHOT_MSG_VMSTATE_MISSING, name));
    }
    // Asking by name tells two cases apart: flash drives are reported as if absent, while a
    // read-only node is found but refused.
    EXPECT_EQ(bdrv_all_find_vmstate_bs("ro", false, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), string_printf(SNAPSHOT_MSG_VMSTATE_CANNOT, "ro"));

    BlockBackend *w = root("w");
    EXPECT_EQ(bdrv_all_find_vmstate_bs(nullptr, false, nullptr, &error_abort), blk_bs(w));
    EXPECT_EQ(bdrv_all_find_vmstate_bs("w", false, nullptr, &error_abort), blk_bs(w));
    /* A legacy drive of another interface type may store it. */
    dinfo->type = 0;
    // "f1" was created before "w", so once it is no longer flash it comes first and is chosen,
    // although "w" still qualifies.
    EXPECT_EQ(bdrv_all_find_vmstate_bs(nullptr, false, nullptr, &error_abort), blk_bs(legacy));
}

} // namespace

} // namespace snapshot_test
