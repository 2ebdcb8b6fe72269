/*
 * Opening nodes: the node name a node is registered under (the naming
 * rule, the length bound, clashes with backends and other nodes, generated
 * names), the detect-zeroes choice and the copy-on-read count that opening
 * raises.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "block-internal.h"
#include "block-messages.h"
#include "block.h"
#include "block/block-backend.h"
#include "block/io.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/yova-option.h"
#include "yobject/ydict.h"

namespace {

// The naming suites add nothing to BlockGraphTest; a class of its own gives each group its own
// suite name in googletest.
class NodeName : public BlockGraphTest {};
class CopyOnReadCount : public BlockGraphTest {};
// Kept apart from CopyOnReadCount because googletest runs suites whose names end in DeathTest
// ahead of the others, before other tests may have started threads that a forked child would not
// have.
class CopyOnReadCountDeathTest : public BlockGraphTest {};

TEST_F(NodeName, names_follow_the_rule_and_stay_below_32_bytes)
{
    // The bound counts the terminator: 31 characters and the null byte fill 32 bytes, so this is
    // the longest name accepted.
    const std::string name31(31, 'a');
    // Begins with a letter and holds only letters, so the length alone can be the reason for
    // refusing it.
    const std::string name32 = "b" + std::string(31, 'c');
    const struct {
        std::string name;
        std::string error;
    } cases[] = {
        {"a", TEST_NO_ERROR},
        {"node-1.x_y", TEST_NO_ERROR},
        {name31, TEST_NO_ERROR},
        {"1node", string_printf(BLOCK_MSG_INVALID_NODE_NAME, "1node")},
        {"no de", string_printf(BLOCK_MSG_INVALID_NODE_NAME, "no de")},
        {"", string_printf(BLOCK_MSG_INVALID_NODE_NAME, "")},
        {"#block0", string_printf(BLOCK_MSG_INVALID_NODE_NAME, "#block0")},
        {name32, BLOCK_MSG_NODE_NAME_TOO_LONG},
    };
    // Each case gets a fresh node, so a name taken by one case cannot influence the next.
    for (const auto &c : cases) {
        BlockDriverState *bs = bdrv_new();
        Error *err = nullptr;
        int ret = bdrv_assign_node_name(bs, c.name.c_str(), &err);
        EXPECT_EQ(take_error(err), c.error) << c.name;
        // Both kinds of refusal, a malformed name and one that is too long, return the same
        // -EINVAL; only the message tells them apart.
        EXPECT_EQ(ret, c.error == TEST_NO_ERROR ? 0 : -EINVAL) << c.name;
        if (c.error == TEST_NO_ERROR) {
            EXPECT_EQ(bdrv_find_node(c.name.c_str()), bs);
            EXPECT_STREQ(bs->node_name, c.name.c_str());
        } else {
            // A refused name must not be left half assigned: the node stays unnamed.
            EXPECT_STREQ(bs->node_name, "") << c.name;
        }
        bdrv_unref(bs);
        // Dropping the last reference also has to free the name. For a refused name the same
        // lookup shows that it was never registered.
        EXPECT_EQ(bdrv_find_node(c.name.c_str()), nullptr) << c.name;
    }
}

TEST_F(NodeName, a_backend_name_or_a_taken_name_is_refused)
{
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    // Backends and nodes share one set of names, so a backend known to the monitor as dev0 blocks
    // that name for nodes too.
    ASSERT_TRUE(monitor_add_blk(blk, "dev0", &error_abort));
    BlockDriverState *first = bdrv_new();
    ASSERT_EQ(bdrv_assign_node_name(first, "taken", &error_abort), 0);

    // One node serves both attempts: a refusal leaves it unnamed, so it can be offered another
    // name straight away.
    BlockDriverState *bs = bdrv_new();
    Error *err = nullptr;
    EXPECT_EQ(bdrv_assign_node_name(bs, "dev0", &err), -EINVAL);
    EXPECT_EQ(take_error(err), string_printf(BLOCK_MSG_NODE_NAME_IS_DEVICE, "dev0"));
    EXPECT_EQ(bdrv_assign_node_name(bs, "taken", &err), -EINVAL);
    EXPECT_EQ(take_error(err), string_printf(BLOCK_MSG_DUPLICATE_NODE_NAME, "taken"));
    // The clash must not redirect the name: it still leads to its first holder.
    EXPECT_EQ(bdrv_find_node("taken"), first);
    EXPECT_STREQ(bs->node_name, "");

    bdrv_unref(bs);
    bdrv_unref(first);
    // The monitor's hold on the name is removed before the test gives up its own reference.
    monitor_remove_blk(blk);
    blk_unref(blk);
}

TEST_F(NodeName, unnamed_nodes_get_distinct_generated_names)
{
    std::set<std::string> names;
    // The nodes stay alive until all the names have been collected. If each were released inside
    // the loop its name would be free again, and a repeat would prove nothing.
    std::vector<BlockDriverState *> nodes;
    for (int i = 0; i < 3; i++) {
        BlockDriverState *bs = bdrv_new();
        // A null name asks for a generated one. An empty string does not:
        // names_follow_the_rule_and_stay_below_32_bytes expects it to be refused.
        ASSERT_EQ(bdrv_assign_node_name(bs, nullptr, &error_abort), 0);
        // The pattern asks for at least three digits after the prefix, so #block012 would match
        // and #block0 would not. A caller cannot pick such a name, since the naming rule refuses
        // the leading #.
        EXPECT_THAT(bs->node_name, testing::MatchesRegex("#block[0-9]+[0-9][0-9]"));
        EXPECT_EQ(bdrv_find_node(bs->node_name), bs);
        names.insert(bs->node_name);
        nodes.push_back(bs);
    }
    // The set drops duplicates, so a size of 3 means that no two nodes were given the same name.
    EXPECT_EQ(names.size(), 3u);
    for (BlockDriverState *bs : nodes) {
        bdrv_unref(bs);
    }
}

TEST_F(CopyOnReadCount, enable_and_disable_count_users)
{
    BlockDriverState *bs = bdrv_new();
    bdrv_enable_copy_on_read(bs);
    bdrv_enable_copy_on_read(bs);
    // The field is a count and not a switch: two users enabled it, so it takes two calls to
    // disable before it is back at 0.
    EXPECT_EQ(bs->copy_on_read, 2);
    bdrv_disable_copy_on_read(bs);
    bdrv_disable_copy_on_read(bs);
    EXPECT_EQ(bs->copy_on_read, 0);
    bdrv_unref(bs);
}

TEST_F(CopyOnReadCountDeathTest, disabling_more_often_than_enabled_aborts)
{
    BlockDriverState *bs = bdrv_new();
    // EXPECT_DEATH runs the call in a child process, so the count in this process stays at 0 and
    // the node can be released normally below. The second argument is matched against the child's
    // error output, which ties the test to the wording of the assertion.
    EXPECT_DEATH(bdrv_disable_copy_on_read(bs), "count >= 0");
    bdrv_unref(bs);
}

} // namespace

namespace {

class DetectZeroes : public BlockGraphTest {};

TEST_F(DetectZeroes, values_and_the_unmap_rule)
{
    // A value can come back together with an error. For unmap without BDRV_O_DISCARD_UNMAP the
    // result is still UNMAP, so a caller has to look at the error and not at the value; an unknown
    // word such as sometimes gives OFF and an error.
    const struct {
        const char *value; /* null: absent */
        int flags;
        BlockdevDetectZeroesOptions want;
        std::string error;
    } cases[] = {
        {nullptr, 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, TEST_NO_ERROR},
        {"off", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, TEST_NO_ERROR},
        {"on", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_ON, TEST_NO_ERROR},
        {"unmap", BDRV_O_DISCARD_UNMAP, BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP, TEST_NO_ERROR},
        {"unmap", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP, BLOCK_MSG_DETECT_ZEROES_UNMAP},
        {"sometimes", 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF,
         string_printf(BLOCK_MSG_INVALID_PARAMETER_VALUE, "sometimes")},
    };
    for (const auto &c : cases) {
        YovaOpts *opts = yova_opts_create(&bdrv_runtime_opts, NULL, false, &error_abort);
        // A null value leaves the option unset, which is the case that must default to OFF without
        // an error.
        if (c.value) {
            ASSERT_TRUE(yova_opt_set(opts, "detect-zeroes", c.value, &error_abort));
        }
        Error *err = nullptr;
        EXPECT_EQ(bdrv_parse_detect_zeroes(opts, c.flags, &err), c.want) << c.value;
        EXPECT_EQ(take_error(err), c.error) << c.value;
        /* Taken out of the set. */
        EXPECT_EQ(yova_opt_get(opts, "detect-zeroes"), nullptr);
        yova_opts_del(opts);
    }
}

} // namespace

namespace {

class OpenFlags : public BlockGraphTest {};

TEST_F(OpenFlags, flags_fill_only_the_options_not_given)
{
    YDict *options = ydict_new();
    ydict_put_str(options, BDRV_OPT_READ_ONLY, "on");
    // BDRV_O_RDWR alone would give read-only=false, but the option is already present and must win
    // over the flag.
    update_options_from_flags(options, BDRV_O_RDWR | BDRV_O_CACHE_DIRECT);
    // The value given keeps its string form, while those filled in from the flags are read as
    // booleans.
    EXPECT_STREQ(ydict_get_try_str(options, BDRV_OPT_READ_ONLY), "on");
    EXPECT_TRUE(ydict_get_bool(options, BDRV_OPT_CACHE_DIRECT));
    EXPECT_FALSE(ydict_get_bool(options, BDRV_OPT_CACHE_NO_FLUSH));
    EXPECT_FALSE(ydict_get_bool(options, BDRV_OPT_AUTO_READ_ONLY));
    // One option given and three filled in: nothing else may be added to the dictionary.
    EXPECT_EQ(ydict_size(options), 4u);
    ydict_unref(options);

    options = ydict_new();
    update_options_from_flags(options, BDRV_O_CACHE_NO_FLUSH | BDRV_O_AUTO_READ_ONLY);
    // There is no read-only flag to look for: the option is true because BDRV_O_RDWR is missing.
    EXPECT_TRUE(ydict_get_bool(options, BDRV_OPT_READ_ONLY));
    EXPECT_TRUE(ydict_get_bool(options, BDRV_OPT_CACHE_NO_FLUSH));
    EXPECT_TRUE(ydict_get_bool(options, BDRV_OPT_AUTO_READ_ONLY));
    EXPECT_FALSE(ydict_get_bool(options, BDRV_OPT_CACHE_DIRECT));
    ydict_unref(options);
}

TEST_F(OpenFlags, options_recompute_the_flags_and_are_taken_out)
{
    // Two bits that none of the options govern; they have to survive the recomputation.
    const int others = BDRV_O_PROTOCOL | BDRV_O_NO_IO;
    // The bits that are rebuilt from the options, whatever they were before. In the first case all
    // four go in, and only BDRV_O_RDWR comes out again, because absent options mean off and
    // read-only off means read-write.
    const int cleared =
        BDRV_O_RDWR | BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH | BDRV_O_AUTO_READ_ONLY;
    const struct {
        const char *options; /* key=value,... */
        int flags_in;
        int flags_out;
    } cases[] = {
        /* Absent options: read-write, nothing else; the other bits stay. */
        {"", others | cleared, others | BDRV_O_RDWR},
        {"read-only=on", BDRV_O_RDWR, 0},
        {"read-only=off,cache.direct=on,cache.no-flush=on,auto-read-only=on", 0, cleared},
        {"active=off", BDRV_O_RDWR, BDRV_O_RDWR | BDRV_O_INACTIVE},
        /* "active" on does not clear the flag: only activation does. */
        {"active=on", BDRV_O_INACTIVE, BDRV_O_INACTIVE | BDRV_O_RDWR},
    };
    for (const auto &c : cases) {
        YovaOpts *opts = yova_opts_parse(&bdrv_runtime_opts, c.options, false, &error_abort);
        int flags = c.flags_in;
        update_flags_from_options(&flags, opts);
        EXPECT_EQ(flags, c.flags_out) << c.options;
        // The keys must be gone even where the case never set them, so that what remains in the
        // set is what this step did not handle.
        for (const char *key : {BDRV_OPT_READ_ONLY, BDRV_OPT_CACHE_DIRECT,
                                BDRV_OPT_CACHE_NO_FLUSH, BDRV_OPT_AUTO_READ_ONLY, "active"}) {
            EXPECT_EQ(yova_opt_get(opts, key), nullptr) << c.options << " " << key;
        }
        yova_opts_del(opts);
    }
}

// Gives each test a protocol driver that records the calls made to it. A node opened with it
// points into t_, so a test has to release its nodes before it ends.
class OpenDriver : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "opdrv");
    }
    void TearDown() override
    {
        // Reset by hand, because as a member t_ would otherwise outlive the base class's TearDown.
        t_.reset();
        BlockGraphTest::TearDown();
    }
    TestBlockDriverPtr t_;
};

TEST_F(OpenDriver, a_node_opened_with_its_driver_is_named_sized_and_limited)
{
    YDict *options = ydict_new();
    ydict_put_str(options, "size", "1M");
    BlockDriverState *bs =
        bdrv_new_open_driver_opts(&t_->drv, "n", options, BDRV_O_RDWR, &error_abort);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_find_node("n"), bs);
    EXPECT_EQ(bs->drv, &t_->drv);
    EXPECT_EQ(bs->open_flags, BDRV_O_RDWR);
    // 1M is 1048576 bytes, which makes 2048 sectors of 512 bytes.
    EXPECT_EQ(bs->total_sectors, 2048);
    EXPECT_NE(bs->bl.opt_mem_alignment, 0u);
    EXPECT_NE(bs->supported_read_flags & BDRV_REQ_REGISTERED_BUF, 0u);
    EXPECT_NE(bs->supported_write_flags & BDRV_REQ_REGISTERED_BUF, 0u);
    /* The flags went into the options, after the explicit ones were copied. */
    EXPECT_FALSE(ydict_get_bool(bs->options, BDRV_OPT_READ_ONLY));
    EXPECT_TRUE(ydict_haskey(bs->options, BDRV_OPT_CACHE_DIRECT));
    // Only what the caller passed counts as explicit; the options derived from the flags appear in
    // bs->options alone.
    EXPECT_EQ(ydict_size(bs->explicit_options), 1u);
    EXPECT_STREQ(ydict_get_try_str(bs->explicit_options, "size"), "1M");
    // The length is asked for after the driver's open has succeeded. The 0x2 is BDRV_O_RDWR as the
    // recorder prints it.
    EXPECT_THAT(test_block_driver_calls(t_.get()),
                testing::ElementsAre("bdrv_open(n, 0x2)", "bdrv_co_getlength(n)"));
    bdrv_unref(bs);

    /* Without options and name: an empty dictionary and a generated name. */
    bs = bdrv_new_open_driver(&t_->drv, nullptr, 0, &error_abort);
    EXPECT_EQ(bs->node_name[0], '#');
    // Flags of 0 lack BDRV_O_RDWR, so the node comes out read-only.
    EXPECT_TRUE(ydict_get_bool(bs->options, BDRV_OPT_READ_ONLY));
    EXPECT_EQ(ydict_size(bs->explicit_options), 0u);
    bdrv_unref(bs);
}

/* A driver open that fails without saying why. */
int open_fails_silently(BlockDriverState *, YDict *, int, Error **)
{
    // With no error set, the opening code has to build the message itself: the table below expects
    // the general text followed by the one for EIO.
    return -EIO;
}

/* The file child a failing open had attached before it failed. */
BlockDriverState *attached_before_failing;

// The slot's signature has no room for an extra argument, so the node to attach arrives through
// the variable above, which the test must set first. The edge is deliberately not removed here:
// that is left to the code that called the slot.
int open_attaches_then_fails(BlockDriverState *bs, YDict *, int, Error **errp)
{
    test_child_link(bs, attached_before_failing, "file", BDRV_CHILD_IMAGE);
    error_setg(errp, "refused after attaching");
    return -EPERM;
}

TEST_F(OpenDriver, failures_leave_no_node_name_or_edge)
{
    const std::string eio = strerror(EIO);
    // The rows fail at ever later stages: the name, the driver's open, the length, the limits. The
    // calls show how far each got, and that bdrv_close follows only if bdrv_open had succeeded. A
    // replaced open slot records nothing, hence the empty list in its row.
    const struct {
        const char *node_name;
        const char *slot;                      /* fails with EIO; null: none */
        decltype(BlockDriver::bdrv_open) open; /* replaces the open slot; null: keep */
        std::string error;
        std::vector<std::string> calls;
    } cases[] = {
        {"1bad", nullptr, nullptr, string_printf(BLOCK_MSG_INVALID_NODE_NAME, "1bad"), {}},
        {"n",
         "bdrv_open",
         nullptr,
         string_printf(TEST_DRIVER_MSG_FAILED, "opdrv", "bdrv_open") + ": " + eio,
         {"bdrv_open(n, 0x2)"}},
        {"n",
         nullptr,
         open_fails_silently,
         std::string(BLOCK_MSG_COULD_NOT_OPEN_IMAGE) + ": " + eio,
         {}},
        {"n",
         "bdrv_co_getlength",
         nullptr,
         std::string(BLOCK_MSG_REFRESH_SECTORS) + ": " + eio,
         {"bdrv_open(n, 0x2)", "bdrv_co_getlength(n)", "bdrv_close(n)"}},
        {"n",
         "bdrv_refresh_limits",
         nullptr,
         string_printf(TEST_DRIVER_MSG_FAILED, "opdrv", "bdrv_refresh_limits") + ": " + eio,
         {"bdrv_open(n, 0x2)", "bdrv_co_getlength(n)", "bdrv_refresh_limits(n)",
          "bdrv_close(n)"}},
    };
    for (const auto &c : cases) {
        // A new driver for each case, since an injected failure and the recorded calls belong to
        // the driver.
        TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "opdrv");
        // This slot is not there by default, as the call list of the successful open shows;
        // without it the last case would have nothing to fail.
        test_block_driver_fill(t.get(), "bdrv_refresh_limits");
        if (c.slot) {
            test_block_driver_fail(t.get(), c.slot, EIO);
        }
        if (c.open) {
            t->drv.bdrv_open = c.open;
        }
        ErrorCatch e;
        EXPECT_EQ(bdrv_new_open_driver(&t->drv, c.node_name, BDRV_O_RDWR, &e.err), nullptr);
        EXPECT_EQ(e.text(), c.error);
        EXPECT_EQ(bdrv_find_node(c.node_name), nullptr);
        EXPECT_EQ(test_block_driver_calls(t.get()), c.calls) << c.error;
    }
}

TEST_F(OpenDriver, a_failed_open_detaches_the_file_child_it_attached)
{
    attached_before_failing = test_node_new(nullptr, "file");
    t_->drv.bdrv_open = open_attaches_then_fails;
    ErrorCatch e;
    EXPECT_EQ(bdrv_new_open_driver(&t_->drv, "n", BDRV_O_RDWR, &e.err), nullptr);
    EXPECT_EQ(e.text(), "refused after attaching");
    // No edge may still point from the failed node to this one.
    EXPECT_TRUE(YLIST_EMPTY(&attached_before_failing->parents));
    /* The edge's reference went from a bottom half. */
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    // What remains is the test's own reference; one still held by the edge would make it 2.
    EXPECT_EQ(attached_before_failing->refcnt, 1);
    bdrv_unref(attached_before_failing);
}

TEST_F(OpenDriver, a_node_opened_inside_drained_sections_drains_its_driver_for_each)
{
    // The drain slots have to be filled, or the recorder would have no drain calls to show.
    test_block_driver_fill(t_.get(), "bdrv_drain_begin");
    test_block_driver_fill(t_.get(), "bdrv_drain_end");
    // Two nested sections are opened before the node exists. The new node has to catch up with
    // both, hence two bdrv_drain_begin calls after its open.
    bdrv_drain_all_begin();
    bdrv_drain_all_begin();
    BlockDriverState *bs = bdrv_new_open_driver(&t_->drv, "n", BDRV_O_RDWR, &error_abort);
    EXPECT_THAT(test_block_driver_calls(t_.get()),
                testing::ElementsAre("bdrv_open(n, 0x2)", "bdrv_co_getlength(n)",
                                     "bdrv_drain_begin(n)", "bdrv_drain_begin(n)"));
    // Both sections end before the node goes, so every begin it caught up with is matched by an
    // end.
    bdrv_drain_all_end();
    bdrv_drain_all_end();
    bdrv_unref(bs);
}

TEST_F(OpenDriver, change_media_reaches_every_parent_that_listens)
{
    BlockDriverState *bs = bdrv_new_open_driver(&t_->drv, "n", BDRV_O_RDWR, &error_abort);
    TestChildClassPtr listening = test_child_class_make("listening");
    TestChildClassPtr deaf = test_child_class_make("deaf");
    // Static, because change_media is a plain function pointer: a lambda can become one only
    // without captures, and a static variable needs none.
    static std::vector<std::string> heard;
    // A static keeps its contents if the test is repeated in the same process.
    heard.clear();
    listening->klass.change_media = [](BdrvChild *c, bool load) {
        heard.push_back(std::string(c->name) + (load ? " loaded" : " removed"));
    };
    BdrvChild *a = test_child_class_link(listening.get(), bs, "a");
    BdrvChild *b = test_child_class_link(deaf.get(), bs, "b");
    BdrvChild *c = test_child_class_link(listening.get(), bs, "c");
    bdrv_parent_cb_change_media(bs, true);
    bdrv_parent_cb_change_media(bs, false);
    // Two listeners and two calls make four entries. The edge b has no callback and must simply be
    // passed over; the order in which parents are reached is left open.
    EXPECT_THAT(
        heard, testing::UnorderedElementsAre("a loaded", "c loaded", "a removed", "c removed"));
    // The edges go first, while the node and the two child classes they refer to still exist.
    for (BdrvChild *edge : {a, b, c}) {
        test_child_unlink(edge);
    }
    bdrv_unref(bs);
}

} // namespace
