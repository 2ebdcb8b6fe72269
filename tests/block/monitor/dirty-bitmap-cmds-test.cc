/*
 * The dirty-bitmap commands, called as handlers: lookup by device or node
 * name, add with its granularity choice and persistence checks, remove with
 * the image's copy going first, clear, enable and disable against busy,
 * read-only and inconsistent bitmaps, and merge: of local and external
 * bitmaps, restoring the target when a source fails, pulling the kernel's
 * changed-block tracking into the target (checked like a merge destination
 * first; a tracking to be removed is stopped only after the whole merge
 * succeeded) and pushing the merged result to a kernel tracking through an
 * anonymous bitmap that never outlives the command. Pulls and pushes go to
 * a "file" node whose kernel is the simulated one of
 * tests/support/cbt-kernel.h; other nodes are test-driver nodes whose slot
 * log shows what the driver was asked.
 */
#include "block/monitor/dirty-bitmap-cmds.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block/graph/block-messages.h"
#include "block/io/block-backend.h"
#include "block/io/dirty-bitmap-messages.h"
#include "block/io/io-ops-messages.h"
#include "block/monitor/dirty-bitmap-cmds-messages.h"
#include "block/protocols/file-posix-cbt-messages.h"
#include "tests/support/cbt-kernel.h"
#include "tests/support/error.h"
#include "tests/support/host-os.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"

namespace dirty_bitmap_cmds_test {

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// 16 MiB is 256 granules of kGran. The nodes made in the add test pass the same size as the text
// "16777216", so the two must change together.
constexpr int64_t kSize = 16 << 20;
// The granularity the fixture's bitmap() uses unless told otherwise. The expected runs in the
// tables below are mostly written as multiples of it, so they line up with granule borders.
constexpr uint32_t kGran = 65536;
// Short names for the simulated kernel's requests. The tables use them both as keys for prepared
// failures and as the expected order of requests.
constexpr unsigned long START = CBT_SIM_START, STOP = CBT_SIM_STOP, GET = CBT_SIM_GET,
                        SET = CBT_SIM_SET, MISC = CBT_SIM_MISC;

/* One source of a merge: a local name, or an external bitmap or tracking. */
struct Src {
    const char *node; /* null: a local name */
    const char *name;
    bool pull = false;
    bool remove = false;
    // Kept apart from pull so that a source can leave the option out altogether: {"f0", "t",
    // false, true, false} asks for remove-on-pull with no pull option present.
    bool has_pull = false;
};

// The null node is what makes sources() build the plain string form rather than the dictionary
// form.
Src local(const char *name)
{
    return {nullptr, name};
}

Src external(const char *node, const char *name)
{
    return {node, name};
}

// Sets has_pull along with pull, so the option is both present and true. The remove flag is off
// unless the caller asks for it.
Src pulled(const char *node, const char *name, bool remove = false)
{
    return {node, name, true, remove, true};
}

// Lets a unique_ptr free the list together with its values. The commands are given the raw pointer
// from get(), so the list stays with the test and must outlive the call.
struct ListFree {
    void operator()(BlockDirtyBitmapOrStrList *l) const
    {
        yapi_free_BlockDirtyBitmapOrStrList(l);
    }
};
using SrcList = std::unique_ptr<BlockDirtyBitmapOrStrList, ListFree>;

// Builds the list in the order of the vector. That order matters, because the merge tests depend
// on which source comes before the failing one. An empty vector gives a null list.
SrcList sources(const std::vector<Src> &srcs)
{
    // tail points at the link to fill next: head at first, then the next field of the newest
    // element. Appending therefore needs no special case for the first element.
    BlockDirtyBitmapOrStrList *head = nullptr, **tail = &head;
    for (const Src &s : srcs) {
        BlockDirtyBitmapOrStr *v = g_new0(BlockDirtyBitmapOrStr, 1);
        // The type tag has to match the union member that is filled, since it tells readers of the
        // value which form they have. The strings are copied because the list frees its own, while
        // Src points at literals.
        if (!s.node) {
            v->type = YTYPE_YSTRING;
            v->u.local_name = g_strdup(s.name);
        } else {
            v->type = YTYPE_YDICT;
            v->u.external.node = g_strdup(s.node);
            v->u.external.name = g_strdup(s.name);
            v->u.external.has___fz_pull = s.has_pull;
            v->u.external.__fz_pull = s.pull;
            // Presence and value come from the same flag, so a source that does not ask for
            // removal leaves the option out instead of sending false.
            v->u.external.has___fz_remove_on_pull = s.remove;
            v->u.external.__fz_remove_on_pull = s.remove;
        }
        *tail = g_new0(BlockDirtyBitmapOrStrList, 1);
        (*tail)->value = v;
        tail = &(*tail)->next;
    }
    return SrcList(head);
}

/* Names of the node's bitmaps, newest first ("-" for anonymous ones). */
std::vector<std::string> bitmap_names(BlockDriverState *bs)
{
    std::vector<std::string> out;
    for (BdrvDirtyBitmap *bm = bdrv_dirty_bitmap_first(bs); bm;
         bm = bdrv_dirty_bitmap_next(bm)) {
        // Anonymous bitmaps have a null name, which must not reach the std::string constructor.
        // The "-" also makes an anonymous bitmap left on the node visible in a comparison of
        // names.
        const char *name = bdrv_dirty_bitmap_name(bm);
        out.push_back(name ? name : "-");
    }
    return out;
}

/*
 * Nodes "n0" and "n1" of the test driver (kSize bytes), "small" (half of
 * that), and "f0", a "file" node over a file the simulated kernel answers
 * for. n0 is also the device "drive0".
 */
class BitmapCmds : public BlockGraphTest {
protected:
    // The order counts: the drivers are registered before a node is opened, and the tracked file
    // has its full length and its simulated kernel before f0 opens it.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        bdrv_init();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "bm-cmds");
        // Add asks for the cluster size through this slot when no granularity is given, which the
        // add test sees as "bdrv_co_get_info(n0)" in the log.
        test_block_driver_fill(t_.get(), "bdrv_co_get_info");
        n0_ = keep(test_node_new_sized(t_.get(), "n0", kSize));
        n1_ = keep(test_node_new_sized(t_.get(), "n1", kSize));
        small_ = keep(test_node_new_sized(t_.get(), "small", kSize / 2));
        // The backend asks for no permissions and shares all of them, so it gives n0 a device name
        // without restricting other users of the node.
        blk_ = blk_new_with_bs(n0_, 0, BLK_PERM_MASK_ALL, &error_abort);
        // With this name n0 can be reached as "drive0" too. It also shows up in errors: the add
        // test expects "drive0" in the cannot-store message although the command was given "n0".
        ASSERT_TRUE(monitor_add_blk(blk_, "drive0", &error_abort));

        path_ = dir_.path("tracked");
        int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Extends the new file to kSize without writing data, so bitmaps on f0 cover the same
        // range as those on n0 and n1.
        ASSERT_EQ(ftruncate(fd, kSize), 0);
        close(fd);
        k_ = &cbt_kernel_install({path_});
        f0_ = keep(bdrv_open(
            nullptr, nullptr,
            test_options(
                {{"driver", "file"}, {"filename", path_.c_str()}, {"node-name", "f0"}}),
            BDRV_O_RDWR, &error_abort));
        // Drops whatever the setup made the driver log, so a test sees the calls of its own
        // commands.
        test_block_calls_clear();
    }

    // Undoes SetUp: the device name goes before the backend it refers to, and the backend drops
    // its hold on n0 before the fixture gives up its own node references.
    void TearDown() override
    {
        monitor_remove_blk(blk_);
        blk_unref(blk_);
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        test_main_loop_settle();
        BlockGraphTest::TearDown();
    }

    // Hands the caller's reference to nodes_, which TearDown drops once per entry. A node must
    // therefore be kept once and not be unreferenced by the test. Returning the pointer lets the
    // call wrap the expression that creates the node.
    BlockDriverState *keep(BlockDriverState *bs)
    {
        nodes_.push_back(bs);
        return bs;
    }

    // The bitmap is attached to the node and the caller gets a plain pointer, valid until the
    // bitmap is released or removed. A failure, such as a name already in use, aborts through
    // error_abort.
    BdrvDirtyBitmap *bitmap(BlockDriverState *bs, const char *name, uint32_t gran = kGran)
    {
        return bdrv_create_dirty_bitmap(bs, gran, name, &error_abort);
    }

    std::vector<std::string> calls() { return test_block_driver_calls(t_.get()); }

    TempDir dir_;
    std::string path_;
    // As a member it exists before SetUp installs the simulated kernel, and it is destroyed after
    // TearDown has dropped f0.
    ScopedHostOs seam_;
    CbtKernel *k_ = nullptr;
    // Owns the driver behind n0, n1 and small. The nodes are given up in TearDown, before the
    // members are destroyed.
    TestBlockDriverPtr t_;
    BlockDriverState *n0_ = nullptr, *n1_ = nullptr, *small_ = nullptr, *f0_ = nullptr;
    BlockBackend *blk_ = nullptr;
    // One reference per entry, added by keep().
    std::vector<BlockDriverState *> nodes_;
};

/* ---- Lookup ---- */

TEST_F(BitmapCmds, lookup_finds_by_device_or_node_name_and_stores_nothing_on_failure)
{
    BdrvDirtyBitmap *b = bitmap(n0_, "b");
    // The rows follow the checks: a missing node name, a missing bitmap name, an unknown node,
    // then an unknown bitmap. The "n1" row shows that a bitmap of the same name on another node is
    // not found.
    struct Case {
        const char *node;
        const char *name;
        BdrvDirtyBitmap *found;
        std::string error;
    } cases[] = {
        {nullptr, "b", nullptr, BITMAP_CMD_MSG_NO_NODE},
        {"n0", nullptr, nullptr, BITMAP_CMD_MSG_NO_NAME},
        {"nx", "b", nullptr, string_printf(BITMAP_CMD_MSG_NODE_NOT_FOUND, "nx")},
        {"n0", "nb", nullptr, string_printf(BITMAP_CMD_MSG_BITMAP_NOT_FOUND, "nb")},
        {"n1", "b", nullptr, string_printf(BITMAP_CMD_MSG_BITMAP_NOT_FOUND, "b")},
        {"n0", "b", b, TEST_NO_ERROR},
        {"drive0", "b", b, TEST_NO_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        // A real node that no row looks up. If where still holds it after a failure, the lookup
        // wrote neither null nor a node it had found on the way.
        BlockDriverState *sentinel = small_;
        BlockDriverState *where = sentinel;
        Error *err = nullptr;
        EXPECT_EQ(block_dirty_bitmap_lookup(c.node, c.name, &where, &err), c.found);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(where, c.found ? n0_ : sentinel);
    }
}

/* ---- Add ---- */

TEST_F(BitmapCmds, add_checks_name_granularity_and_persistence_before_creating)
{
    // Opened without BDRV_O_RDWR, so it is read-only. The next node is writable but inactive, and
    // add is expected to refuse persistence on both with the same message.
    BlockDriverState *ro =
        keep(test_node_new(t_.get(), "ro", 0, test_options({{"size", "16777216"}})));
    BlockDriverState *inactive =
        keep(test_node_new(t_.get(), "inactive", BDRV_O_RDWR | BDRV_O_INACTIVE,
                           test_options({{"size", "16777216"}})));
    test_node_refresh(ro);
    test_node_refresh(inactive);
    // Add reports an unknown node with a different message from lookup's, and this one takes the
    // name twice.
    std::string not_found = string_printf(BLOCK_MSG_NOT_FOUND, "nx", "nx");

    // The name rows use the unknown node "nx", so getting the name error proves that the name is
    // checked before the node. For granularity, 256 is a power of two but too small, 3000 is not a
    // power of two, and 512 is accepted.
    struct Case {
        const char *what;
        const char *node;
        const char *name;
        bool has_gran;
        uint32_t gran;
        bool persistent;
        // Used when no granularity is given. The result is held between 4096 and 65536: clusters
        // of 2 MiB give 65536, clusters of 512 bytes give 4096, and 0, meaning no information,
        // gives 65536.
        int cluster;    /* what the driver reports for the node */
        bool can_store; /* the driver has the storage slot */
        std::string error;
        // Zero means that no bitmap may exist after the command.
        uint32_t want_gran; /* of the bitmap made */
        // An empty list matters as well: with an explicit granularity the driver is not asked for
        // its cluster size, and a refused persistent bitmap does not reach the storage slot.
        std::vector<std::string> calls;
    } cases[] = {
        {"null name",
         "nx",
         nullptr,
         false,
         0,
         false,
         0,
         false,
         BITMAP_CMD_MSG_EMPTY_NAME,
         0,
         {}},
        {"empty name", "nx", "", false, 0, false, 0, false, BITMAP_CMD_MSG_EMPTY_NAME, 0, {}},
        {"unknown node", "nx", "b", false, 0, false, 0, false, not_found, 0, {}},
        {"granularity 256",
         "n0",
         "b",
         true,
         256,
         false,
         0,
         false,
         BITMAP_CMD_MSG_GRANULARITY,
         0,
         {}},
        {"granularity 3000",
         "n0",
         "b",
         true,
         3000,
         false,
         0,
         false,
         BITMAP_CMD_MSG_GRANULARITY,
         0,
         {}},
        {"granularity 512", "n0", "b", true, 512, false, 0, false, TEST_NO_ERROR, 512, {}},
        {"2 MiB clusters",
         "n0",
         "b",
         false,
         0,
         false,
         2 << 20,
         false,
         TEST_NO_ERROR,
         65536,
         {"bdrv_co_get_info(n0)"}},
        {"512-byte clusters",
         "n0",
         "b",
         false,
         0,
         false,
         512,
         false,
         TEST_NO_ERROR,
         4096,
         {"bdrv_co_get_info(n0)"}},
        {"no cluster information",
         "drive0",
         "b",
         false,
         0,
         false,
         0,
         false,
         TEST_NO_ERROR,
         65536,
         {"bdrv_co_get_info(n0)"}},
        {"persistent on a read-only node",
         "ro",
         "b",
         true,
         65536,
         true,
         0,
         true,
         string_printf(BITMAP_CMD_MSG_PERSISTENT_READ_ONLY, "ro"),
         0,
         {}},
        {"persistent on an inactive node",
         "inactive",
         "b",
         true,
         65536,
         true,
         0,
         true,
         string_printf(BITMAP_CMD_MSG_PERSISTENT_READ_ONLY, "inactive"),
         0,
         {}},
        {"persistent without the storage slot",
         "n0",
         "b",
         true,
         65536,
         true,
         0,
         false,
         error_with_errno(string_printf(BDRV_BITMAP_MSG_CANNOT_STORE, "drive0"), ENOTSUP),
         0,
         {}},
        {"persistent",
         "n0",
         "b",
         true,
         65536,
         true,
         0,
         true,
         TEST_NO_ERROR,
         65536,
         {"bdrv_co_can_store_new_dirty_bitmap(n0, b, 65536)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t_->info.cluster_size = c.cluster;
        // The driver is shared by all rows, so the slot is set or emptied each time; otherwise a
        // row would inherit the state of the one before it.
        if (c.can_store) {
            test_block_driver_fill(t_.get(), "bdrv_co_can_store_new_dirty_bitmap");
        } else {
            test_block_driver_empty(t_.get(), "bdrv_co_can_store_new_dirty_bitmap");
        }
        test_block_calls_clear();

        Error *err = nullptr;
        // persistent is passed both as presence and as value. The two final false arguments leave
        // the disabled option out, and the bitmap is then expected to start enabled.
        ymp_block_dirty_bitmap_add(c.node, c.name, c.has_gran, c.gran, c.persistent,
                                   c.persistent, false, false, &err);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(calls(), c.calls);
        // All three nodes are searched, so a bitmap left by a failed add, or made on the wrong
        // node, is noticed. The successful rows name "n0" or "drive0", which are both n0_.
        for (BlockDriverState *bs : {n0_, ro, inactive}) {
            BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(bs, "b");
            if (!c.want_gran || bs != n0_) {
                EXPECT_EQ(bm, nullptr) << bs->node_name;
                continue;
            }
            ASSERT_NE(bm, nullptr);
            EXPECT_EQ(bdrv_dirty_bitmap_granularity(bm), c.want_gran);
            EXPECT_EQ(bdrv_dirty_bitmap_get_persistence(bm), c.persistent);
            EXPECT_TRUE(bdrv_dirty_bitmap_enabled(bm));
            // Frees the name "b" for the next row, which would otherwise fail as a duplicate.
            bdrv_release_dirty_bitmap(bm);
        }
    }
}

TEST_F(BitmapCmds, add_disabled_ignores_writes_from_the_start_and_a_duplicate_fails)
{
    ymp_block_dirty_bitmap_add("n0", "d", true, 4096, false, false, true, true, &error_abort);
    BdrvDirtyBitmap *d = bdrv_find_dirty_bitmap(n0_, "d");
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(bdrv_dirty_bitmap_enabled(d));
    // This covers 16 granules of 4096 bytes, so an enabled bitmap would count 65536 dirty bytes
    // instead of 0.
    bdrv_set_dirty(n0_, 0, 65536);
    EXPECT_EQ(bdrv_get_dirty_count(d), 0);

    Error *err = nullptr;
    ymp_block_dirty_bitmap_add("n0", "d", false, 0, false, false, false, false, &err);
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_EXISTS, "d"));
    // A single "d" shows that the refused add left no second bitmap behind.
    EXPECT_THAT(bitmap_names(n0_), ElementsAre("d"));
}

/* ---- Remove ---- */

TEST_F(BitmapCmds, remove_refuses_busy_bitmaps_and_takes_stored_ones_out_of_the_image_first)
{
    test_block_driver_fill(t_.get(), "bdrv_co_remove_persistent_dirty_bitmap");
    // Creation order matters for the name check further down: busy comes before kept, and names
    // are listed newest first, so what remains is "kept", "busy".
    BdrvDirtyBitmap *busy = bitmap(n0_, "busy");
    bdrv_dirty_bitmap_set_busy(busy, true);
    BdrvDirtyBitmap *stored = bitmap(n0_, "stored");
    bdrv_dirty_bitmap_set_persistence(stored, true);
    // Persistent, but marked to be skipped when storing. Its removal is expected to succeed
    // without a call to the driver.
    BdrvDirtyBitmap *skipped = bitmap(n0_, "skipped");
    bdrv_dirty_bitmap_set_persistence(skipped, true);
    bdrv_dirty_bitmap_skip_store(skipped, true);
    bitmap(n0_, "kept");
    bitmap(n1_, "plain");

    Error *err = nullptr;
    ymp_block_dirty_bitmap_remove("n0", "busy", &err);
    EXPECT_EQ(take_error(err), string_printf(BDRV_BITMAP_MSG_BUSY, "busy"));
    EXPECT_EQ(bdrv_find_dirty_bitmap(n0_, "busy"), busy);
    bdrv_dirty_bitmap_set_busy(busy, false);

    /* The image refuses: the bitmap stays, and still records writes. */
    test_block_driver_fail(t_.get(), "bdrv_co_remove_persistent_dirty_bitmap", EROFS);
    ymp_block_dirty_bitmap_remove("n0", "stored", &err);
    EXPECT_EQ(take_error(err),
              error_with_errno(string_printf(TEST_DRIVER_MSG_FAILED, "bm-cmds",
                                             "bdrv_co_remove_persistent_dirty_bitmap"),
                               EROFS));
    EXPECT_EQ(bdrv_find_dirty_bitmap(n0_, "stored"), stored);
    // Writing one byte dirties the whole 64 KiB granule, hence the count of kGran. It shows that
    // the failed removal left the bitmap enabled as well as present.
    bdrv_set_dirty(n0_, 0, 1);
    EXPECT_EQ(bdrv_get_dirty_count(stored), kGran);
    // An error of 0 lets the slot succeed again, so the same bitmap can be removed below.
    test_block_driver_fail(t_.get(), "bdrv_co_remove_persistent_dirty_bitmap", 0);

    // The refused attempt was logged too. Without this the check below would find two calls for
    // "stored".
    test_block_calls_clear();
    ymp_block_dirty_bitmap_remove("n0", "stored", &error_abort);
    ymp_block_dirty_bitmap_remove("drive0", "skipped", &error_abort);
    ymp_block_dirty_bitmap_remove("n1", "plain", &error_abort);
    EXPECT_THAT(calls(), ElementsAre("bdrv_co_remove_persistent_dirty_bitmap(n0, stored)"));
    EXPECT_THAT(bitmap_names(n0_), ElementsAre("kept", "busy"));
    EXPECT_THAT(bitmap_names(n1_), IsEmpty());

    /* Without release the bitmap is handed back with its node. */
    BlockDriverState *where = nullptr;
    BdrvDirtyBitmap *kept = bdrv_find_dirty_bitmap(n0_, "kept");
    // The false argument turns the release off: the command does its checks and returns the bitmap
    // still attached to the node, leaving the caller to release it.
    EXPECT_EQ(block_dirty_bitmap_remove("drive0", "kept", false, &where, &error_abort), kept);
    EXPECT_EQ(where, n0_);
    EXPECT_EQ(bdrv_find_dirty_bitmap(n0_, "kept"), kept);
}

/* ---- Clear, enable, disable ---- */

TEST_F(BitmapCmds, clear_enable_and_disable_check_the_bitmap_state)
{
    enum State { PLAIN, BUSY, READONLY, INCONSISTENT };
    using Cmd = void (*)(const char *, const char *, Error **);
    // The position in this array is also the index into Case::errors, and the loop tests it
    // directly: 0 is clear, 1 is enable, 2 is disable. A reordering has to change all of these
    // places.
    struct Command {
        const char *name;
        Cmd fn;
    } commands[] = {
        {"clear", ymp_block_dirty_bitmap_clear},
        {"enable", ymp_block_dirty_bitmap_enable},
        {"disable", ymp_block_dirty_bitmap_disable},
    };
    std::string busy = string_printf(BDRV_BITMAP_MSG_BUSY, "b");
    std::string readonly = string_printf(BDRV_BITMAP_MSG_READONLY, "b");
    // The inconsistent error carries a hint, which take_error_with_hint joins to the message with
    // "|".
    std::string inconsistent =
        string_printf(BDRV_BITMAP_MSG_INCONSISTENT, "b") + "|" + BDRV_BITMAP_HINT_INCONSISTENT;
    struct Case {
        State state;
        // Read-only refuses clear alone, because enable and disable change whether writes are
        // recorded and not the bits already there. Busy and inconsistent refuse all three
        // commands.
        std::string errors[3]; /* clear, enable, disable */
    } cases[] = {
        {PLAIN, {TEST_NO_ERROR, TEST_NO_ERROR, TEST_NO_ERROR}},
        {BUSY, {busy, busy, busy}},
        {READONLY, {readonly, TEST_NO_ERROR, TEST_NO_ERROR}},
        {INCONSISTENT, {inconsistent, inconsistent, inconsistent}},
    };
    for (const Case &c : cases) {
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(std::string(commands[i].name) + " in state " +
                         std::to_string(c.state));
            BdrvDirtyBitmap *b = bitmap(n0_, "b");
            // Dirtied before the state is applied, so that clear has something to remove and a
            // refused command has something it must leave alone.
            bdrv_set_dirty_bitmap(b, 0, kGran);
            /* Enable is tried on a disabled bitmap, the others on an enabled one. */
            if (i == 1) {
                bdrv_disable_dirty_bitmap(b);
            }
            bdrv_dirty_bitmap_set_busy(b, c.state == BUSY);
            bdrv_dirty_bitmap_set_readonly(b, c.state == READONLY);
            if (c.state == INCONSISTENT) {
                bdrv_dirty_bitmap_set_persistence(b, true);
                bdrv_dirty_bitmap_set_inconsistent(b);
            }
            // Read after the state is set, so any effect the setters have on the flag belongs to
            // the starting point that a refused command must preserve.
            bool was_enabled = bdrv_dirty_bitmap_enabled(b);

            Error *err = nullptr;
            commands[i].fn("n0", "b", &err);
            const std::string &want = c.errors[i];
            EXPECT_EQ(take_error_with_hint(err), want);
            bool ok = want == TEST_NO_ERROR;
            EXPECT_EQ(bdrv_get_dirty_count(b), ok && i == 0 ? 0 : kGran);
            // A successful command leaves the bitmap enabled unless it was disable: clear started
            // with an enabled one, and enable has just switched it on.
            EXPECT_EQ(bdrv_dirty_bitmap_enabled(b), ok ? i != 2 : was_enabled);

            // Busy and read-only are taken off again before the bitmap is released, which frees
            // the name "b" for the next round.
            bdrv_dirty_bitmap_set_busy(b, false);
            bdrv_dirty_bitmap_set_readonly(b, false);
            bdrv_release_dirty_bitmap(b);
        }
    }
}

/* ---- Merge ---- */

TEST_F(BitmapCmds, merge_of_bitmaps_restores_the_target_when_a_source_fails)
{
    BdrvDirtyBitmap *target = bitmap(n0_, "target");
    bdrv_set_dirty_bitmap(target, 0, kGran);
    BdrvDirtyBitmap *s1 = bitmap(n0_, "s1");
    bdrv_set_dirty_bitmap(s1, 4 * kGran, kGran);
    // One dirty 4 KiB granule at 8 * 65536 + 4096 = 528384. Merged into the 64 KiB target it
    // becomes the run from 524288 to 589824, the {8 * kGran, kGran} of the last row.
    BdrvDirtyBitmap *fine = bitmap(n1_, "fine", 4096);
    bdrv_set_dirty_bitmap(fine, 8 * kGran + 4096, 4096);
    bitmap(small_, "half");
    // The target's content at the start of each case, and what a failed merge must leave behind
    // even when "s1" was already merged in.
    const std::vector<CbtExtent> before = {{0, kGran}};

    struct Case {
        const char *what;
        std::vector<Src> srcs;
        std::string error;
        std::vector<CbtExtent> after;
    } cases[] = {
        {"empty list", {}, TEST_NO_ERROR, before},
        {"missing source after a good one",
         {local("s1"), local("nope")},
         string_printf(BITMAP_CMD_MSG_BITMAP_NOT_FOUND, "nope"),
         before},
        {"missing external bitmap",
         {local("s1"), external("n1", "nope")},
         string_printf(BITMAP_CMD_MSG_BITMAP_NOT_FOUND, "nope"),
         before},
        {"remove-on-pull without pull",
         {local("s1"), {"f0", "t", false, true, false}},
         BITMAP_CMD_MSG_REMOVE_NEEDS_PULL,
         before},
        {"source of another size",
         {external("small", "half")},
         string_printf(BDRV_BITMAP_MSG_SIZES_DIFFER, kSize, kSize / 2),
         before},
        /* The 4 KiB granule of the finer bitmap dirties the whole 64 KiB granule. */
        {"other node and granularity",
         {local("s1"), external("n1", "fine")},
         TEST_NO_ERROR,
         {{0, kGran}, {4 * kGran, kGran}, {8 * kGran, kGran}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Holds a copy of the target, made by merging it into an empty bitmap of the same
        // granularity, so the cases do not depend on each other.
        BdrvDirtyBitmap *saved = bitmap(n0_, "saved");
        SrcList srcs = sources({local("target")});
        ASSERT_TRUE(block_dirty_bitmap_merge("n0", "saved", srcs.get(), nullptr, &error_abort));

        Error *err = nullptr;
        SrcList list = sources(c.srcs);
        ymp_block_dirty_bitmap_merge("n0", "target", false, false, list.get(), &err);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(dirty_runs(target), c.after);
        // No row may reach the kernel. This includes remove-on-pull without pull, which is refused
        // before the tracking is touched.
        EXPECT_THAT(k_->requests, IsEmpty());

        /* Put the target back for the next case. */
        bdrv_clear_dirty_bitmap(target, nullptr);
        // A merge adds bits and takes none away, so the target has to be cleared before the copy
        // is merged back. The temporary list lives until the end of the full expression, long
        // enough for the call.
        ASSERT_TRUE(block_dirty_bitmap_merge("n0", "target", sources({local("saved")}).get(),
                                             nullptr, &error_abort));
        bdrv_release_dirty_bitmap(saved);
    }
}

TEST_F(BitmapCmds, merge_hands_out_the_backup_of_the_first_merge)
{
    BdrvDirtyBitmap *target = bitmap(n0_, "target");
    bdrv_set_dirty_bitmap(target, 0, kGran);
    bdrv_set_dirty_bitmap(bitmap(n0_, "s1"), kGran, kGran);
    HBitmap *backup = nullptr;
    EXPECT_EQ(block_dirty_bitmap_merge("n0", "target", sources({local("s1")}).get(), &backup,
                                       &error_abort),
              target);
    ASSERT_NE(backup, nullptr);
    // The backup holds the target as it was before the merge: one granule, 65536 bytes, and not
    // the two that are dirty after "s1" was added.
    EXPECT_EQ(hbitmap_count(backup), (uint64_t)kGran);
    // The backup goes back into the bitmap here, and the test does not free it separately.
    bdrv_restore_dirty_bitmap(target, backup);
    EXPECT_EQ(dirty_runs(target), (std::vector<CbtExtent>{{0, kGran}}));

    /* Nothing merged, nothing to hand out. */
    backup = reinterpret_cast<HBitmap *>(&backup);
    EXPECT_EQ(block_dirty_bitmap_merge("n0", "target", nullptr, &backup, &error_abort), target);
    EXPECT_EQ(backup, nullptr);
}

/* ---- Pulling from the kernel ---- */

TEST_F(BitmapCmds, pulled_sources_mark_the_target_and_stop_only_after_the_merge)
{
    BdrvDirtyBitmap *target = bitmap(f0_, "target");
    bdrv_set_dirty_bitmap(bitmap(f0_, "s1"), 0, kGran);
    // Ten bytes at granule 3 dirty that whole granule. A run of kGran + 1 bytes from granule 5
    // reaches one byte into granule 6, so it dirties both, giving {5 * kGran, 2 * kGran}.
    k_->trackings["t"].changed = {{3 * kGran, 10}, {5 * kGran, kGran + 1}};
    const std::vector<CbtExtent> from_kernel = {{3 * kGran, kGran}, {5 * kGran, 2 * kGran}};
    const std::vector<CbtExtent> merged = {
        {0, kGran}, {3 * kGran, kGran}, {5 * kGran, 2 * kGran}};

    struct Case {
        const char *what;
        std::vector<Src> srcs;
        // Prepared results per kind of request: {STOP, {EIO}} makes the stop fail. With an empty
        // map the requests succeed.
        std::map<unsigned long, std::deque<int>> answers;
        std::string error;
        // The exact order of requests. A pull shows as MISC then GET, and a STOP has to come after
        // them, once the last source has been merged.
        std::vector<unsigned long> requests;
        // The target starts each case empty, so an empty list after a failure means that it was
        // fully restored. Only bits pulled before the first bitmap merge survive, since the backup
        // is taken at that merge.
        std::vector<CbtExtent> after;
        bool tracking_runs;
    } cases[] = {
        {"pulled alone",
         {pulled("f0", "t")},
         {},
         TEST_NO_ERROR,
         {MISC, GET},
         from_kernel,
         true},
        {"remove-on-pull stops after the last merge",
         {local("s1"), pulled("f0", "t", true)},
         {},
         TEST_NO_ERROR,
         {MISC, GET, STOP},
         merged,
         false},
        /* The failure undoes the pull behind the first merge: the tracking must survive. */
        {"a failing source leaves the tracking running",
         {local("s1"), pulled("f0", "t", true), local("nope")},
         {},
         string_printf(BITMAP_CMD_MSG_BITMAP_NOT_FOUND, "nope"),
         {MISC, GET},
         {},
         true},
        {"a failing stop restores the target",
         {local("s1"), pulled("f0", "t", true)},
         {{STOP, {EIO}}},
         error_with_errno(CBT_MSG_STOP_FAILED, EIO),
         {MISC, GET, STOP},
         {},
         true},
        /* Bits pulled before the first merge are not part of its backup. */
        {"a pull before the first merge stays",
         {pulled("f0", "t"), local("s1"), local("nope")},
         {},
         string_printf(BITMAP_CMD_MSG_BITMAP_NOT_FOUND, "nope"),
         {MISC, GET},
         from_kernel,
         true},
        {"a failing pull",
         {local("s1"), pulled("f0", "t")},
         {{GET, {EIO}}},
         error_with_errno(CBT_MSG_GET_FAILED, EIO),
         {MISC, GET},
         {},
         true},
        {"a driver without the pull slot",
         {pulled("n0", "t")},
         {},
         IO_OPS_MSG_NO_BITMAP_PULL,
         {},
         {},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        k_->requests.clear();
        k_->answers = c.answers;
        // A successful remove-on-pull stops the tracking, so it is started again by hand for the
        // next case.
        k_->trackings["t"].started = true;

        Error *err = nullptr;
        SrcList list = sources(c.srcs);
        ymp_block_dirty_bitmap_merge("f0", "target", false, false, list.get(), &err);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(k_->sequence(), c.requests);
        EXPECT_EQ(dirty_runs(target), c.after);
        EXPECT_EQ(k_->trackings["t"].started, c.tracking_runs);
        EXPECT_THAT(k_->layout_errors, IsEmpty());
        bdrv_clear_dirty_bitmap(target, nullptr);
    }
}

TEST_F(BitmapCmds, a_pull_checks_the_target_as_a_merge_destination_first)
{
    // Gives the kernel something to report, so that a pull which wrongly went ahead would show up
    // in the dirty count.
    k_->trackings["t"].changed = {{0, 1}};
    struct Case {
        const char *what;
        // The lambdas in the table capture nothing, so they convert to plain function pointers.
        void (*set)(BdrvDirtyBitmap *);
        std::string error;
    } cases[] = {
        {"busy", [](BdrvDirtyBitmap *b) { bdrv_dirty_bitmap_set_busy(b, true); },
         string_printf(BDRV_BITMAP_MSG_BUSY, "target")},
        {"read-only", [](BdrvDirtyBitmap *b) { bdrv_dirty_bitmap_set_readonly(b, true); },
         string_printf(BDRV_BITMAP_MSG_READONLY, "target")},
        {"inconsistent",
         [](BdrvDirtyBitmap *b) {
             bdrv_dirty_bitmap_set_persistence(b, true);
             bdrv_dirty_bitmap_set_inconsistent(b);
         },
         string_printf(BDRV_BITMAP_MSG_INCONSISTENT, "target")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BdrvDirtyBitmap *target = bitmap(f0_, "target");
        c.set(target);
        Error *err = nullptr;
        // No "s1" exists on f0 in this test. Getting the target's own error shows that the target
        // is checked before the sources are looked up as well as before the pull.
        SrcList list = sources({pulled("f0", "t", true), local("s1")});
        ymp_block_dirty_bitmap_merge("f0", "target", false, false, list.get(), &err);
        EXPECT_EQ(take_error(err), c.error);
        // Not even the MISC request that opens a pull may be sent, and with remove-on-pull set the
        // tracking must not be stopped either.
        EXPECT_THAT(k_->requests, IsEmpty());
        EXPECT_EQ(bdrv_get_dirty_count(target), 0);
        bdrv_dirty_bitmap_set_busy(target, false);
        bdrv_dirty_bitmap_set_readonly(target, false);
        bdrv_release_dirty_bitmap(target);
    }
}

/* ---- Pushing to the kernel ---- */

TEST_F(BitmapCmds, push_merges_into_an_anonymous_bitmap_that_never_outlives_the_command)
{
    // The two sources differ in granularity on purpose: 4 KiB for "s1" and 64 KiB for "s2".
    // Whichever comes first in the list decides how coarse the pushed runs are.
    bdrv_set_dirty_bitmap(bitmap(f0_, "s1", 4096), 0, 4096);
    bdrv_set_dirty_bitmap(bitmap(f0_, "s2"), 8 * kGran, kGran);
    // One changed byte shows which granularity was chosen: it is pushed as 4096 bytes when "s1"
    // comes first and as 65536 when "s2" does.
    k_->trackings["t"].changed = {{2 * kGran, 1}};
    // Compared again after each command. An anonymous bitmap left on the node would add a "-" to
    // the list.
    const std::vector<std::string> names = bitmap_names(f0_);

    struct Case {
        const char *what;
        std::vector<Src> srcs;
        std::map<unsigned long, std::deque<int>> answers;
        std::string error;
        // A push shows as START then SET, after the pull's MISC and GET, and STOP comes last. When
        // START fails, neither SET nor STOP follows. The rows without a usable real bitmap send
        // nothing, not even for their pulled source.
        std::vector<unsigned long> requests;
        std::vector<CbtExtent> pushed;
        bool tracking_runs;
    } cases[] = {
        /* The first real bitmap's granularity (4 KiB) rules the anonymous one. */
        {"merged and pushed",
         {pulled("f0", "t"), local("s1"), local("s2")},
         {},
         TEST_NO_ERROR,
         {MISC, GET, START, SET},
         {{0, 4096}, {2 * kGran, 4096}, {8 * kGran, kGran}},
         true},
        {"remove-on-pull stops after the push",
         {local("s2"), pulled("f0", "t", true)},
         {},
         TEST_NO_ERROR,
         {MISC, GET, START, SET, STOP},
         {{2 * kGran, kGran}, {8 * kGran, kGran}},
         false},
        {"a failed merge pushes nothing",
         {local("s1"), pulled("f0", "t", true), local("nope")},
         {},
         string_printf(BITMAP_CMD_MSG_BITMAP_NOT_FOUND, "nope"),
         {MISC, GET},
         {},
         true},
        {"a failed push stops nothing",
         {local("s1"), pulled("f0", "t", true)},
         {{START, {EIO}}},
         error_with_errno(CBT_MSG_START_FAILED, EIO),
         {MISC, GET, START},
         {},
         true},
        {"only pulled sources",
         {pulled("f0", "t")},
         {},
         BITMAP_CMD_MSG_NO_REAL_BITMAP,
         {},
         {},
         true},
        {"an empty list", {}, {}, BITMAP_CMD_MSG_NO_REAL_BITMAP, {}, {}, true},
        {"a missing first bitmap",
         {local("nope")},
         {},
         string_printf(BITMAP_CMD_MSG_BITMAP_NOT_FOUND, "nope"),
         {},
         {},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        k_->requests.clear();
        k_->answers = c.answers;
        k_->trackings["t"].started = true;
        // Forgets what an earlier case pushed. The check below uses operator[], which creates an
        // empty entry again, so a case that pushes nothing compares against an empty list.
        k_->trackings.erase("out");

        Error *err = nullptr;
        SrcList list = sources(c.srcs);
        // With the push option present and true, "out" names a tracking in the kernel. No bitmap
        // of that name exists on f0.
        ymp_block_dirty_bitmap_merge("f0", "out", true, true, list.get(), &err);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_EQ(k_->sequence(), c.requests);
        EXPECT_EQ(k_->trackings["out"].received, c.pushed);
        EXPECT_EQ(k_->trackings["t"].started, c.tracking_runs);
        EXPECT_EQ(bitmap_names(f0_), names);
        EXPECT_THAT(k_->layout_errors, IsEmpty());
    }
}

/* ---- Threads ---- */

using BitmapCmdsDeathTest = BitmapCmds;

TEST_F(BitmapCmdsDeathTest, lookup_remove_and_merge_belong_to_the_main_thread)
{
    bitmap(n0_, "b");
    // Runs the call on a new thread and waits for it. If the call returned instead of aborting,
    // the child process of EXPECT_DEATH would live on and the check would fail.
    auto elsewhere = [](const std::function<void()> &fn) {
        std::thread t(fn);
        t.join();
    };
    // Matched against what the dying process prints, so the abort has to come from the main-thread
    // assertion and not from some other crash.
    const char *main_thread = "yova_in_main_thread";
    EXPECT_DEATH(elsewhere([] { block_dirty_bitmap_lookup("n0", "b", nullptr, nullptr); }),
                 main_thread);
    EXPECT_DEATH(
        elsewhere([] { block_dirty_bitmap_remove("n0", "b", true, nullptr, nullptr); }),
        main_thread);
    // The list is null here, which a merge on the main thread accepts, so the thread alone is the
    // reason for the abort.
    EXPECT_DEATH(
        elsewhere([] { block_dirty_bitmap_merge("n0", "b", nullptr, nullptr, nullptr); }),
        main_thread);
}

} // namespace

} // namespace dirty_bitmap_cmds_test
