/*
 * Opening nodes: the node name a node is registered under (the naming
 * rule, the length bound, clashes with backends and other nodes, generated
 * names), the detect-zeroes choice and the copy-on-read count that opening
 * raises; the flag and option updates, opening with a known driver, and
 * opening from file names, "json:" names, option dictionaries, references
 * and schema definitions (every failure with its message and nothing left
 * behind, backing files, children, the common options, the whitelist in a
 * child process); backends opened with blk_new_open and the coroutine
 * entry points of opening; and choosing the format of an image opened
 * without a driver by its content; backing chains of real images that
 * come back to a file already open in them (by any name), and long ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>

#include "block/formats/raw-format.h"
#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "tests/support/capture.h"
#include "tests/support/driver-list.h"
#include "tests/support/error.h"
#include "tests/support/format-kit.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/yova-option.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/json-parser.h"
#include "yobject/ydict.h"

namespace node_open_test {

namespace {

class NodeName : public BlockGraphTest {};
class CopyOnReadCount : public BlockGraphTest {};
// googletest runs suites whose names end in DeathTest before the others, so the forking test has a
// suite of its own instead of joining CopyOnReadCount.
class CopyOnReadCountDeathTest : public BlockGraphTest {};

TEST_F(NodeName, names_follow_the_rule_and_stay_below_32_bytes)
{
    // The two names sit on either side of the bound: 31 characters are accepted and 32 are
    // refused. Both consist of letters only, so the long one fails for its length and not for a
    // forbidden character.
    const std::string name31(31, 'a');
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
    for (const auto &c : cases) {
        BlockDriverState *bs = bdrv_new();
        Error *err = nullptr;
        // A fresh unnamed node is used for each row, because an accepted name stays on the node it
        // was given to. The expected return value follows from the expected text: 0 where no error
        // is wanted, -EINVAL for each refusal.
        int ret = bdrv_assign_node_name(bs, c.name.c_str(), &err);
        EXPECT_EQ(take_error(err), c.error) << c.name;
        EXPECT_EQ(ret, c.error == TEST_NO_ERROR ? 0 : -EINVAL) << c.name;
        if (c.error == TEST_NO_ERROR) {
            EXPECT_EQ(bdrv_find_node(c.name.c_str()), bs);
            EXPECT_STREQ(bs->node_name, c.name.c_str());
        } else {
            EXPECT_STREQ(bs->node_name, "") << c.name;
        }
        bdrv_unref(bs);
        // For an accepted name this checks that dropping the last reference also takes the name
        // out of the lookup. For a refused one it checks that the failed call had not registered
        // it.
        EXPECT_EQ(bdrv_find_node(c.name.c_str()), nullptr) << c.name;
    }
}

TEST_F(NodeName, a_backend_name_or_a_taken_name_is_refused)
{
    // Backends and nodes share one set of names, so the backend must be known to the monitor as
    // "dev0" before a node asks for that name. It takes no permissions and shares all of them,
    // since only its name matters here.
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    ASSERT_TRUE(monitor_add_blk(blk, "dev0", &error_abort));
    BlockDriverState *first = bdrv_new();
    ASSERT_EQ(bdrv_assign_node_name(first, "taken", &error_abort), 0);

    // Both refusals are tried on the same node. It has to be still unnamed after them, so that a
    // failed call leaves neither its own name changed nor the entry of the node that holds
    // "taken".
    BlockDriverState *bs = bdrv_new();
    Error *err = nullptr;
    EXPECT_EQ(bdrv_assign_node_name(bs, "dev0", &err), -EINVAL);
    EXPECT_EQ(take_error(err), string_printf(BLOCK_MSG_NODE_NAME_IS_DEVICE, "dev0"));
    EXPECT_EQ(bdrv_assign_node_name(bs, "taken", &err), -EINVAL);
    EXPECT_EQ(take_error(err), string_printf(BLOCK_MSG_DUPLICATE_NODE_NAME, "taken"));
    EXPECT_EQ(bdrv_find_node("taken"), first);
    EXPECT_STREQ(bs->node_name, "");

    bdrv_unref(bs);
    bdrv_unref(first);
    monitor_remove_blk(blk);
    blk_unref(blk);
}

TEST_F(NodeName, unnamed_nodes_get_distinct_generated_names)
{
    std::set<std::string> names;
    // The nodes are kept alive until all three names are collected. If each were released within
    // the loop, its name would be free again and equal names would not show a clash.
    std::vector<BlockDriverState *> nodes;
    for (int i = 0; i < 3; i++) {
        BlockDriverState *bs = bdrv_new();
        ASSERT_EQ(bdrv_assign_node_name(bs, nullptr, &error_abort), 0);
        // The pattern asks for at least three digits: one or more, then exactly two. The leading
        // '#' keeps generated names apart from chosen ones, since the naming rule refuses
        // "#block0" when a caller asks for it.
        EXPECT_THAT(bs->node_name, testing::MatchesRegex("#block[0-9]+[0-9][0-9]"));
        EXPECT_EQ(bdrv_find_node(bs->node_name), bs);
        names.insert(bs->node_name);
        nodes.push_back(bs);
    }
    EXPECT_EQ(names.size(), 3u);
    for (BlockDriverState *bs : nodes) {
        bdrv_unref(bs);
    }
}

TEST_F(CopyOnReadCount, enable_and_disable_count_users)
{
    BlockDriverState *bs = bdrv_new();
    bdrv_enable_copy_on_read(bs);
    // Copy-on-read is a count and not a switch: two users enable it and the value is 2, so the
    // first of them to disable it does not turn it off for the other.
    bdrv_enable_copy_on_read(bs);
    EXPECT_EQ(bs->copy_on_read, 2);
    bdrv_disable_copy_on_read(bs);
    bdrv_disable_copy_on_read(bs);
    EXPECT_EQ(bs->copy_on_read, 0);
    bdrv_unref(bs);
}

TEST_F(CopyOnReadCountDeathTest, disabling_more_often_than_enabled_aborts)
{
    BlockDriverState *bs = bdrv_new();
    // The call runs in a forked child, which has to die with the failed condition in its error
    // output. The count in this process stays at 0, so the node can be released normally
    // afterwards.
    EXPECT_DEATH(bdrv_disable_copy_on_read(bs), "count >= 0");
    bdrv_unref(bs);
}

} // namespace

namespace {

class DetectZeroes : public BlockGraphTest {};

TEST_F(DetectZeroes, values_and_the_unmap_rule)
{
    // The returned value alone does not tell success from failure. "unmap" without
    // BDRV_O_DISCARD_UNMAP still returns UNMAP while setting an error, and an unknown word returns
    // OFF, the same as an absent option. A caller has to look at the error.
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
        // The set is built anew for each row because parsing removes the option from it. A null
        // value leaves the option unset, which is different from setting it to "off", though both
        // give OFF.
        YovaOpts *opts = yova_opts_create(&bdrv_runtime_opts, NULL, false, &error_abort);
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
    // "read-only" was given as the string "on", and it stays that string although BDRV_O_RDWR
    // would make it false. The three options filled in from the flags are booleans, hence the
    // different getters. One given and three added make the four entries counted below.
    update_options_from_flags(options, BDRV_O_RDWR | BDRV_O_CACHE_DIRECT);
    EXPECT_STREQ(ydict_get_try_str(options, BDRV_OPT_READ_ONLY), "on");
    EXPECT_TRUE(ydict_get_bool(options, BDRV_OPT_CACHE_DIRECT));
    EXPECT_FALSE(ydict_get_bool(options, BDRV_OPT_CACHE_NO_FLUSH));
    EXPECT_FALSE(ydict_get_bool(options, BDRV_OPT_AUTO_READ_ONLY));
    EXPECT_EQ(ydict_size(options), 4u);
    ydict_unref(options);

    options = ydict_new();
    // With no option given and BDRV_O_RDWR absent from the flags, "read-only" is filled in as
    // true: the option is the inverse of the flag.
    update_options_from_flags(options, BDRV_O_CACHE_NO_FLUSH | BDRV_O_AUTO_READ_ONLY);
    EXPECT_TRUE(ydict_get_bool(options, BDRV_OPT_READ_ONLY));
    EXPECT_TRUE(ydict_get_bool(options, BDRV_OPT_CACHE_NO_FLUSH));
    EXPECT_TRUE(ydict_get_bool(options, BDRV_OPT_AUTO_READ_ONLY));
    EXPECT_FALSE(ydict_get_bool(options, BDRV_OPT_CACHE_DIRECT));
    ydict_unref(options);
}

TEST_F(OpenFlags, options_recompute_the_flags_and_are_taken_out)
{
    const int others = BDRV_O_PROTOCOL | BDRV_O_NO_IO;
    // These four bits are worked out anew from the options, whatever they were before. In the
    // first row all four come in set, no option is given, and only BDRV_O_RDWR remains beside the
    // two unrelated bits. In the third row they come in clear and the options set them all, with
    // "read-only=off" standing for BDRV_O_RDWR.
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
        // The function both reads and writes the flags through the pointer, so each row works on a
        // copy of its starting value.
        int flags = c.flags_in;
        update_flags_from_options(&flags, opts);
        EXPECT_EQ(flags, c.flags_out) << c.options;
        // All five keys are looked up in each row, given or not: a key left in the set after it
        // was turned into a flag would be a second, possibly contradicting, source of the same
        // setting.
        for (const char *key : {BDRV_OPT_READ_ONLY, BDRV_OPT_CACHE_DIRECT,
                                BDRV_OPT_CACHE_NO_FLUSH, BDRV_OPT_AUTO_READ_ONLY, "active"}) {
            EXPECT_EQ(yova_opt_get(opts, key), nullptr) << c.options << " " << key;
        }
        yova_opts_del(opts);
    }
}

// The driver is handed to the open calls by pointer, so these tests do not look it up by name.
// Each test has to release its nodes before TearDown frees t_, because a node keeps pointing at
// its driver until it is closed.
class OpenDriver : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "opdrv");
    }
    void TearDown() override
    {
        t_.reset();
        BlockGraphTest::TearDown();
    }
    TestBlockDriverPtr t_;
};

TEST_F(OpenDriver, a_node_opened_with_its_driver_is_named_sized_and_limited)
{
    // The size becomes the node's length: 1M is 1048576 bytes, and divided by 512 that is the 2048
    // sectors expected below. The dictionary is not released here, since the open takes it over.
    YDict *options = ydict_new();
    ydict_put_str(options, "size", "1M");
    BlockDriverState *bs =
        bdrv_new_open_driver_opts(&t_->drv, "n", options, BDRV_O_RDWR, &error_abort);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_find_node("n"), bs);
    EXPECT_EQ(bs->drv, &t_->drv);
    EXPECT_EQ(bs->open_flags, BDRV_O_RDWR);
    EXPECT_EQ(bs->total_sectors, 2048);
    EXPECT_NE(bs->bl.opt_mem_alignment, 0u);
    EXPECT_NE(bs->supported_read_flags & BDRV_REQ_REGISTERED_BUF, 0u);
    EXPECT_NE(bs->supported_write_flags & BDRV_REQ_REGISTERED_BUF, 0u);
    /* The flags went into the options, after the explicit ones were copied. */
    EXPECT_FALSE(ydict_get_bool(bs->options, BDRV_OPT_READ_ONLY));
    EXPECT_TRUE(ydict_haskey(bs->options, BDRV_OPT_CACHE_DIRECT));
    // The node keeps two dictionaries. explicit_options holds just what the caller gave, here
    // "size", while options also holds what was derived from the flags. Code that must tell a
    // caller's wish from a default has to use the first.
    EXPECT_EQ(ydict_size(bs->explicit_options), 1u);
    EXPECT_STREQ(ydict_get_try_str(bs->explicit_options, "size"), "1M");
    // The driver is opened first and then asked for its length, from which total_sectors is set.
    // The 0x2 in the log is BDRV_O_RDWR as passed to the driver.
    EXPECT_THAT(test_block_driver_calls(t_.get()),
                testing::ElementsAre("bdrv_open(n, 0x2)", "bdrv_co_getlength(n)"));
    bdrv_unref(bs);

    /* Without options and name: an empty dictionary and a generated name. */
    bs = bdrv_new_open_driver(&t_->drv, nullptr, 0, &error_abort);
    EXPECT_EQ(bs->node_name[0], '#');
    EXPECT_TRUE(ydict_get_bool(bs->options, BDRV_OPT_READ_ONLY));
    EXPECT_EQ(ydict_size(bs->explicit_options), 0u);
    bdrv_unref(bs);
}

/* A driver open that fails without saying why. */
int open_fails_silently(BlockDriverState *, YDict *, int, Error **)
{
    // errp is left untouched, so the caller has only the errno to go by. It has to supply the
    // message itself, which the table below expects as the general text followed by the text for
    // EIO.
    return -EIO;
}

/* The file child a failing open had attached before it failed. */
BlockDriverState *attached_before_failing;

int open_attaches_then_fails(BlockDriverState *bs, YDict *, int, Error **errp)
{
    // The edge is made and then deliberately not removed on the failing path. Taking it off again
    // is left to the code that called the driver's open.
    test_child_link(bs, attached_before_failing, "file", BDRV_CHILD_IMAGE);
    error_setg(errp, "refused after attaching");
    return -EPERM;
}

TEST_F(OpenDriver, failures_leave_no_node_name_or_edge)
{
    const std::string eio = strerror(EIO);
    // The rows stop the open at successive stages, and the calls show how far it got. A bad name
    // is refused before the driver is called. A failing bdrv_open gets no bdrv_close, while a
    // failure after it, in the length or the limits, does. The row with a replaced open slot logs
    // nothing because the replacement does not record itself.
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
        // A new driver is made for each row, since a slot told to fail or replaced stays that way.
        // Filling bdrv_refresh_limits makes the step visible in the log and gives the last row
        // something that can fail.
        TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "opdrv");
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
    // The test keeps a reference of its own, so the node outlives the failed open and can be
    // examined. The edge made inside the driver's open adds a second one.
    attached_before_failing = test_node_new(nullptr, "file");
    t_->drv.bdrv_open = open_attaches_then_fails;
    ErrorCatch e;
    EXPECT_EQ(bdrv_new_open_driver(&t_->drv, "n", BDRV_O_RDWR, &e.err), nullptr);
    EXPECT_EQ(e.text(), "refused after attaching");
    // The edge is gone from the parent list as soon as the open returns, but the reference it held
    // is dropped later. That is why the count is checked only after the event loop has been
    // polled.
    EXPECT_TRUE(YLIST_EMPTY(&attached_before_failing->parents));
    /* The edge's reference went from a bottom half. */
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    EXPECT_EQ(attached_before_failing->refcnt, 1);
    bdrv_unref(attached_before_failing);
}

TEST_F(OpenDriver, a_driver_that_needs_a_file_name_takes_it_from_the_options)
{
    t_->drv.bdrv_needs_filename = true;
    // For a driver with bdrv_needs_filename set, opening looks for "filename" in the options and
    // copies it to the node. This path takes no separate file name argument, so the option is the
    // only way to supply one.
    YDict *options = ydict_new();
    ydict_put_str(options, "filename", "/dev/null");
    BlockDriverState *bs =
        bdrv_new_open_driver_opts(&t_->drv, "n", options, BDRV_O_RDWR, &error_abort);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->filename, "/dev/null");
    bdrv_unref(bs);

    /* Without one it is refused as opening by options refuses it, before the driver. */
    test_block_calls_clear();
    ErrorCatch e;
    EXPECT_EQ(bdrv_new_open_driver(&t_->drv, "n", BDRV_O_RDWR, &e.err), nullptr);
    EXPECT_EQ(e.text(), string_printf(BLOCK_MSG_NEEDS_FILENAME, "opdrv"));
    EXPECT_EQ(bdrv_find_node("n"), nullptr);
    // The empty log places the check before the driver's open: the fixture's bdrv_open would have
    // been recorded had it been reached.
    EXPECT_TRUE(test_block_driver_calls(t_.get()).empty());
}

TEST_F(OpenDriver, a_node_opened_inside_drained_sections_drains_its_driver_for_each)
{
    // The drain slots are filled so that the fixture records them; the sequence expected below
    // depends on that.
    test_block_driver_fill(t_.get(), "bdrv_drain_begin");
    test_block_driver_fill(t_.get(), "bdrv_drain_end");
    // Two sections are begun before the node exists. The node must take over both when it is
    // opened, so its driver receives bdrv_drain_begin twice, after the open and the length query.
    // A single call would leave it out of step with the two ends that follow.
    bdrv_drain_all_begin();
    bdrv_drain_all_begin();
    BlockDriverState *bs = bdrv_new_open_driver(&t_->drv, "n", BDRV_O_RDWR, &error_abort);
    EXPECT_THAT(test_block_driver_calls(t_.get()),
                testing::ElementsAre("bdrv_open(n, 0x2)", "bdrv_co_getlength(n)",
                                     "bdrv_drain_begin(n)", "bdrv_drain_begin(n)"));
    // Both sections are ended while the node is still there, so that its drained count returns to
    // zero before the last reference goes.
    bdrv_drain_all_end();
    bdrv_drain_all_end();
    bdrv_unref(bs);
}

TEST_F(OpenDriver, change_media_reaches_every_parent_that_listens)
{
    BlockDriverState *bs = bdrv_new_open_driver(&t_->drv, "n", BDRV_O_RDWR, &error_abort);
    TestChildClassPtr listening = test_child_class_make("listening");
    TestChildClassPtr deaf = test_child_class_make("deaf");
    // change_media is a plain function pointer, so the lambda cannot capture anything and writes
    // to a static vector instead. The vector outlives the test body, hence the clear before use in
    // case the test is repeated in one process.
    static std::vector<std::string> heard;
    heard.clear();
    listening->klass.change_media = [](BdrvChild *c, bool load) {
        heard.push_back(std::string(c->name) + (load ? " loaded" : " removed"));
    };
    BdrvChild *a = test_child_class_link(listening.get(), bs, "a");
    // This class leaves change_media unset, and its edge lies between two that have it. The walk
    // over the parents must pass over it and still reach the others.
    BdrvChild *b = test_child_class_link(deaf.get(), bs, "b");
    BdrvChild *c = test_child_class_link(listening.get(), bs, "c");
    bdrv_parent_cb_change_media(bs, true);
    bdrv_parent_cb_change_media(bs, false);
    // The order in which parents are told is not part of the rule, so the four entries are
    // compared without regard to order: two listening parents times two events.
    EXPECT_THAT(
        heard, testing::UnorderedElementsAre("a loaded", "c loaded", "a removed", "c removed"));
    // The edges are removed before the node is released, and both happen while the child classes
    // are still in scope, since each edge refers to its class.
    for (BdrvChild *edge : {a, b, c}) {
        test_child_unlink(edge);
    }
    bdrv_unref(bs);
}

} // namespace

namespace {

/*
 * Opening through registered fixture drivers: "op-proto", a protocol that
 * needs a file name and is the fall-back for names without a prefix;
 * "op-bare", a protocol that needs none; "op-fmt" and "op-base", formats.
 * Bottom halves run before the end of each test, so the check for left
 * nodes sees what the edges dropped.
 */
class NodeOpen : public BlockGraphTest {
protected:
    /* Probing and lookups by name must not find drivers other tests registered. */
    DriversSetAside others_;

    // others_ is a member and therefore built before SetUp runs, so the four drivers are
    // registered after the earlier ones were set aside. The log is cleared last, so that each test
    // starts with an empty one.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        proto_ = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "op-proto");
        proto_->drv.bdrv_needs_filename = true;
        bare_ = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "op-bare");
        fmt_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "op-fmt");
        base_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "op-base");
        /* Opening without a driver reads the file to choose one. */
        test_block_driver_fill_io(proto_, TEST_IO_PART);
        bdrv_set_file_driver(&proto_->drv);
        test_block_calls_clear();
    }

    // The backing file and format are settings on a registered driver, which this fixture does not
    // own or free, so they are cleared lest they reach a later test. The fall-back protocol is
    // global too and is reset for the same reason.
    void TearDown() override
    {
        settle();
        fmt_->backing_file.clear();
        fmt_->backing_format.clear();
        bdrv_set_file_driver(nullptr);
        BlockGraphTest::TearDown();
    }

    // Polls without blocking until a pass makes no progress, which means that no bottom half is
    // ready any more. Edges drop their node reference from such a bottom half, so counts and lists
    // of nodes are reliable only after this.
    static void settle()
    {
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }

    /* The calls of the driver whose format name is given, from the common log. */
    static std::vector<std::string> calls_of(const char *format)
    {
        std::vector<std::string> out;
        // The dot belongs to the prefix, so a format name matches only as a whole and not as the
        // beginning of a longer one. For "op-proto" the entry "op-proto.bdrv_open(...)" becomes
        // "bdrv_open(...)".
        std::string prefix = std::string(format) + ".";
        for (const std::string &call : test_block_calls()) {
            if (call.rfind(prefix, 0) == 0) {
                out.push_back(call.substr(prefix.size()));
            }
        }
        return out;
    }

    TestBlockDriver *proto_, *bare_, *fmt_, *base_;
};

TEST_F(NodeOpen, a_format_over_the_protocol_of_a_file_name)
{
    // The driver option names only the upper node. The name "img.raw" has no protocol prefix, so
    // the file below it is opened with the fall-back protocol op-proto and attached as the "file"
    // child.
    BlockDriverState *bs = bdrv_open("img.raw", nullptr, test_options({{"driver", "op-fmt"}}),
                                     BDRV_O_CACHE_DIRECT, &error_abort);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->drv, &fmt_->drv);
    ASSERT_NE(bs->file, nullptr);
    BlockDriverState *file = bs->file->bs;
    EXPECT_EQ(file->drv, &proto_->drv);
    EXPECT_STREQ(file->filename, "img.raw");
    EXPECT_STREQ(bs->filename, "img.raw");
    EXPECT_EQ(bs->file->role, BDRV_CHILD_IMAGE);
    EXPECT_EQ(file->inherits_from, bs);
    EXPECT_FALSE(bs->probed);
    /* Without BDRV_O_RDWR among the flags, the node is read-only. */
    EXPECT_EQ(bs->open_flags & (BDRV_O_RDWR | BDRV_O_PROTOCOL | BDRV_O_CACHE_DIRECT),
              BDRV_O_CACHE_DIRECT);
    EXPECT_TRUE(ydict_get_bool(bs->options, BDRV_OPT_READ_ONLY));
    EXPECT_NE(file->open_flags & BDRV_O_PROTOCOL, 0);
    /* The child's options are the child's: none of them stays with the parent. */
    EXPECT_FALSE(ydict_haskey(bs->options, "file"));
    EXPECT_EQ(ydict_size(bs->explicit_options), 1u);
    EXPECT_STREQ(ydict_get_try_str(bs->options, "driver"), "op-fmt");
    /* The file is opened first. */
    std::vector<std::string> opens;
    // The common log keeps the calls of both drivers in the order they happened, which the logs
    // per driver could not show. Each entry is cut at the parenthesis, as only driver and slot
    // matter here.
    for (const std::string &call : test_block_calls()) {
        if (call.find(".bdrv_open(") != std::string::npos) {
            opens.push_back(call.substr(0, call.find('(')));
        }
    }
    EXPECT_THAT(opens, testing::ElementsAre("op-proto.bdrv_open", "op-fmt.bdrv_open"));
    // The parent's edge holds the one reference to the file, so releasing the upper node below
    // also closes the file.
    EXPECT_EQ(file->refcnt, 1);
    bdrv_unref(bs);
}

TEST_F(NodeOpen, an_explicit_driver_wins_over_the_one_in_a_json_name)
{
    // "op-nowhere" is not registered, so the open could not succeed if the driver in the name were
    // used. The "file" object in the name does not clash with anything the caller gave and still
    // takes effect.
    BlockDriverState *bs = bdrv_open(
        "json:{\"driver\": \"op-nowhere\", \"file\": {\"driver\": \"op-proto\", \"filename\": "
        "\"a.img\"}}",
        nullptr, test_options({{"driver", "op-fmt"}}), 0, &error_abort);
    EXPECT_EQ(bs->drv, &fmt_->drv);
    EXPECT_STREQ(bs->file->bs->filename, "a.img");
    /* The object's options count as given explicitly; the one of the caller is kept. */
    EXPECT_STREQ(ydict_get_try_str(bs->explicit_options, "driver"), "op-fmt");
    bdrv_unref(bs);
}

/* Every failure of opening, with its message; none leaves a node, an edge or a name behind. */
TEST_F(NodeOpen, failures_say_why_and_leave_nothing_behind)
{
    // The rows cover the stages of an open. An option is checked by the node it belongs to:
    // "file.bogus" is reported as "bogus" by op-proto and not by op-fmt. The row with only
    // "file.size" gives the file a length of 4096 because an empty file would be taken as raw
    // without probing, and the missing match would not show.
    const struct {
        const char *filename;
        std::initializer_list<std::pair<const char *, const char *>> options;
        int flags;
        std::string error; /* a prefix when it ends in ": " */
    } cases[] = {
        {nullptr, {}, 0, BLOCK_MSG_DRIVER_OR_FILE},
        {nullptr, {}, BDRV_O_PROTOCOL, BLOCK_MSG_DRIVER_OR_FILE},
        {"x", {{"driver", "op-proto"}, {"filename", "y"}}, 0, BLOCK_MSG_FILE_AND_FILENAME},
        {nullptr,
         {{"driver", "op-nowhere"}},
         0,
         string_printf(BLOCK_MSG_UNKNOWN_DRIVER, "op-nowhere")},
        {"json:{", {}, 0, BLOCK_MSG_JSON_PARSE},
        {"json:[1]", {}, 0, BLOCK_MSG_JSON_NOT_OBJECT},
        {"json:", {}, 0, BLOCK_MSG_JSON_PARSE},
        {"json:  ", {}, 0, BLOCK_MSG_JSON_PARSE},
        {"json:{\"driver\": \"op-nowhere\"}",
         {},
         0,
         string_printf(BLOCK_MSG_UNKNOWN_DRIVER, "op-nowhere")},
        {"img", {{"file.size", "4096"}}, 0, BLOCK_MSG_PROBE_NO_DRIVER},
        {"op-nowhere:x", {}, 0, string_printf(BLOCK_MSG_UNKNOWN_PROTOCOL, "op-nowhere")},
        {nullptr,
         {{"driver", "op-proto"}},
         0,
         string_printf(BLOCK_MSG_NEEDS_FILENAME, "op-proto")},
        {nullptr,
         {{"driver", "op-bare"}, {"force-share", "on"}},
         BDRV_O_RDWR,
         BLOCK_MSG_FORCE_SHARE_RW},
        {nullptr,
         {{"driver", "op-bare"}, {"discard", "sometimes"}},
         0,
         BLOCK_MSG_INVALID_DISCARD},
        {nullptr,
         {{"driver", "op-bare"}, {"detect-zeroes", "unmap"}},
         0,
         BLOCK_MSG_DETECT_ZEROES_UNMAP},
        {nullptr,
         {{"driver", "op-bare"}, {"detect-zeroes", "unmap"}, {"discard", "off"}},
         0,
         BLOCK_MSG_DETECT_ZEROES_UNMAP},
        {nullptr,
         {{"driver", "op-bare"}, {"detect-zeroes", "maybe"}},
         0,
         string_printf(BLOCK_MSG_INVALID_PARAMETER_VALUE, "maybe")},
        {nullptr,
         {{"driver", "op-bare"}, {"node-name", "1x"}},
         0,
         string_printf(BLOCK_MSG_INVALID_NODE_NAME, "1x")},
        {nullptr,
         {{"driver", "op-bare"}, {"read-only", "on"}},
         BDRV_O_COPY_READS,
         BLOCK_MSG_COR_READ_ONLY},
        {nullptr,
         {{"driver", "op-bare"}, {"bogus", "1"}},
         0,
         string_printf(BLOCK_MSG_PROTOCOL_OPTION, "op-bare", "bogus")},
        {"img",
         {{"driver", "op-fmt"}, {"bogus", "1"}},
         0,
         string_printf(BLOCK_MSG_FORMAT_OPTION, "op-fmt", "bogus")},
        {"img",
         {{"driver", "op-fmt"}, {"file.bogus", "1"}},
         0,
         string_printf(BLOCK_MSG_PROTOCOL_OPTION, "op-proto", "bogus")},
        {nullptr,
         {{"driver", "op-bare"}, {"backing.driver", "op-bare"}},
         0,
         BLOCK_MSG_NO_BACKING_FILES},
        {"img",
         {{"driver", "op-fmt"}, {"backing.driver", "op-nowhere"}},
         0,
         std::string(BLOCK_MSG_BACKING_OPEN_FAILED) +
             string_printf(BLOCK_MSG_UNKNOWN_DRIVER, "op-nowhere")},
    };
    for (const auto &c : cases) {
        ErrorCatch e;
        BlockDriverState *bs =
            bdrv_open(c.filename, nullptr, test_options(c.options), c.flags, &e.err);
        EXPECT_EQ(bs, nullptr) << c.error;
        // The pointer is normally null here, which bdrv_unref accepts. If an open succeeds against
        // expectation, the release keeps its node from upsetting the rows after it.
        bdrv_unref(bs);
        // A message ending in ": " is continued with a detail from elsewhere, so only its
        // beginning is compared. The text must still be longer than the prefix, which means that
        // the detail was really added.
        if (c.error.ends_with(": ")) {
            EXPECT_THAT(e.text(), testing::StartsWith(c.error));
            EXPECT_GT(e.text().size(), c.error.size());
        } else {
            EXPECT_EQ(e.text(), c.error);
        }
        settle();
        // The list of node names has to be empty and not merely lack the one that failed. This
        // also catches children and backing images that were opened before the failure.
        EXPECT_EQ(test_all_node_names(), std::vector<std::string>()) << c.error;
    }
}

TEST_F(NodeOpen, without_a_driver_the_format_is_chosen_by_the_files_content)
{
    TestBlockDriver *probed = test_block_driver_registered(TEST_DRIVER_FORMAT, "op-probed");
    probed->probe_score = 100;
    // The fixture claims a file that begins with this text, and the protocol driver is given the
    // same text as its content. Choosing op-probed therefore needs a real read through the
    // protocol node.
    probed->probe_magic = "OP-PROBED";
    proto_->data.assign(probed->probe_magic.begin(), probed->probe_magic.end());

    BlockDriverState *bs =
        bdrv_open("img", nullptr, test_options({{"file.size", "4096"}}), 0, &error_abort);
    EXPECT_EQ(bs->drv, &probed->drv);
    EXPECT_TRUE(bs->probed);
    EXPECT_EQ(bs->file->bs->drv, &proto_->drv);
    /* The probed driver is an option of the node's, though not one the caller gave. */
    EXPECT_STREQ(ydict_get_try_str(bs->options, "driver"), "op-probed");
    EXPECT_FALSE(ydict_haskey(bs->explicit_options, "driver"));
    std::vector<std::string> calls = calls_of("op-probed");
    // The two elements are indexed directly below, so the test must stop here when there are
    // fewer. The first call is the probe with the 512 bytes that were read, and the open follows
    // it.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "bdrv_probe(512, img)");
    EXPECT_THAT(calls[1], testing::StartsWith("bdrv_open("));
    bdrv_unref(bs);

    // The registered drivers are not freed with the test, so the content and the score are reset.
    // A score left at 100 would let op-probed claim files in later tests.
    proto_->data.clear();
    probed->probe_score = 0;
}

TEST_F(NodeOpen, an_unknown_option_fails_after_the_backing_chain_was_opened)
{
    ErrorCatch e;
    // Each node below the top gets its own name, so that it can be looked up after the failure.
    // "backing.file.filename" goes down two levels: the backing image takes "file.filename" and
    // its file takes "filename". Only "bogus" is left over for the top node.
    EXPECT_EQ(bdrv_open("top.img", nullptr,
                        test_options({{"driver", "op-fmt"},
                                      {"node-name", "top"},
                                      {"backing.driver", "op-base"},
                                      {"backing.node-name", "base"},
                                      {"backing.file.node-name", "base-file"},
                                      {"backing.file.filename", "base.img"},
                                      {"bogus", "1"}}),
                        0, &e.err),
              nullptr);
    EXPECT_EQ(e.text(), string_printf(BLOCK_MSG_FORMAT_OPTION, "op-fmt", "bogus"));
    /* The backing image was opened, and closed again. */
    EXPECT_THAT(calls_of("op-base"), testing::Contains(testing::StartsWith("bdrv_open(base,")));
    EXPECT_THAT(calls_of("op-base"), testing::Contains("bdrv_close(base)"));
    settle();
    for (const char *name : {"top", "base", "base-file"}) {
        EXPECT_EQ(bdrv_find_node(name), nullptr) << name;
    }
}

TEST_F(NodeOpen, a_reference_is_another_reference_to_the_node_and_takes_no_options)
{
    BlockDriverState *target = bdrv_open(
        nullptr, nullptr, test_options({{"driver", "op-bare"}, {"node-name", "target"}}), 0,
        &error_abort);
    test_block_calls_clear();

    // A null dictionary and an empty one both count as no options. Each call adds a reference to
    // the same node, so the count goes from 1 to 3 and two releases bring it back.
    EXPECT_EQ(bdrv_open(nullptr, "target", nullptr, 0, &error_abort), target);
    EXPECT_EQ(bdrv_open(nullptr, "target", ydict_new(), 0, &error_abort), target);
    EXPECT_EQ(target->refcnt, 3);
    bdrv_unref(target);
    bdrv_unref(target);

    // The dictionary in the first row is created with the table and handed over to the open, which
    // takes it over even though it refuses the call. It is therefore not released here.
    const struct {
        const char *filename;
        YDict *options;
        std::string error;
    } cases[] = {
        {nullptr, test_options({{"driver", "op-bare"}}), BLOCK_MSG_REFERENCE_WITH_OPTIONS},
        {"img", nullptr, BLOCK_MSG_REFERENCE_WITH_OPTIONS},
    };
    for (const auto &c : cases) {
        ErrorCatch e;
        EXPECT_EQ(bdrv_open(c.filename, "target", c.options, 0, &e.err), nullptr);
        EXPECT_EQ(e.text(), c.error);
    }
    ErrorCatch e;
    EXPECT_EQ(bdrv_open(nullptr, "elsewhere", nullptr, 0, &e.err), nullptr);
    EXPECT_EQ(e.text(), string_printf(BLOCK_MSG_NOT_FOUND, "elsewhere", "elsewhere"));
    /* Nothing was opened, and the node has only its own reference. */
    EXPECT_THAT(test_block_calls(), testing::IsEmpty());
    // The refused calls must not have taken a reference on the node they found, or it would
    // survive the release below.
    EXPECT_EQ(target->refcnt, 1);
    bdrv_unref(target);
}

TEST_F(NodeOpen, the_backing_file_the_image_names_opens_unless_suppressed)
{
    // This plays the part of an image header that names its backing file. Only op-fmt is given
    // one; op-base has none, so the chain ends after the second image.
    fmt_->backing_file = "base.img";
    fmt_->backing_format = "op-base";

    /* Named by the image, with its format: opened as an implicit backing. */
    BlockDriverState *bs =
        bdrv_open("top.img", nullptr, test_options({{"driver", "op-fmt"}}), 0, &error_abort);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_EQ(bs->backing->bs->drv, &base_->drv);
    EXPECT_EQ(bs->backing->role, BDRV_CHILD_COW);
    EXPECT_STREQ(bs->backing->bs->filename, "base.img");
    EXPECT_STREQ(bs->auto_backing_file, "base.img");
    /* A backing image is opened read-only. */
    EXPECT_EQ(bs->backing->bs->open_flags & BDRV_O_RDWR, 0);
    EXPECT_EQ(bs->open_flags & BDRV_O_SKIP_BACKING, 0);
    bdrv_unref(bs);
    settle();

    /* null and "" ask for none; the second is deprecated. */
    for (bool empty_string : {false, true}) {
        YDict *options = test_options({{"driver", "op-fmt"}});
        if (empty_string) {
            ydict_put_str(options, "backing", "");
        } else {
            ydict_put_null(options, "backing");
        }
        // The deprecation is a warning on standard error and not an Error, and the open still
        // succeeds, so the stream is captured around the call. For null the captured text must be
        // empty.
        CapturedOutput err(STDERR_FILENO);
        bs = bdrv_open("top.img", nullptr, options, 0, &error_abort);
        std::string warned = err.take();
        EXPECT_EQ(bs->backing, nullptr);
        // The wish for no backing file is kept as a flag on the node and the "backing" key is
        // taken out of both dictionaries. Later code has to look at BDRV_O_SKIP_BACKING, since the
        // options no longer tell it.
        EXPECT_NE(bs->open_flags & BDRV_O_SKIP_BACKING, 0);
        EXPECT_FALSE(ydict_haskey(bs->options, "backing"));
        EXPECT_FALSE(ydict_haskey(bs->explicit_options, "backing"));
        if (empty_string) {
            EXPECT_THAT(warned, testing::HasSubstr(BLOCK_MSG_BACKING_EMPTY_DEPRECATED));
        } else {
            EXPECT_EQ(warned, "");
        }
        bdrv_unref(bs);
        settle();
    }

    /* A backing image that cannot be opened fails the open. */
    fmt_->backing_format = "op-nowhere";
    // The image's own backing name is used again, now with a format that is not registered. The
    // failure of the lower open is passed up with the backing prefix before it, and the upper node
    // fails with it.
    ErrorCatch e;
    EXPECT_EQ(bdrv_open("top.img", nullptr, test_options({{"driver", "op-fmt"}}), 0, &e.err),
              nullptr);
    EXPECT_EQ(e.text(), std::string(BLOCK_MSG_BACKING_OPEN_FAILED) +
                            string_printf(BLOCK_MSG_UNKNOWN_DRIVER, "op-nowhere"));
}

TEST_F(NodeOpen, common_options_set_the_flags_and_the_node_fields)
{
    // Each row is opened with BDRV_O_RDWR, so those with "read-only" on show that an option wins
    // over a flag. In these rows ignore_bitmaps is true although it was not asked for: without the
    // option it follows read-only. The row with force-share is read-only because that option is
    // refused for a writable node.
    const struct {
        std::initializer_list<std::pair<const char *, const char *>> options;
        int flags; /* besides BDRV_O_RDWR */
        int want_flags; /* among RDWR, RDWR_ALLOWED, CACHE_*, AUTO_READ_ONLY, DISCARD_UNMAP, INACTIVE */
        BlockdevDetectZeroesOptions detect_zeroes;
        bool force_share, ignore_bitmaps;
        int copy_on_read;
    } cases[] = {
        {{},
         0,
         BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED,
         BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF,
         false,
         false,
         0},
        {{{"read-only", "on"}}, 0, 0, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF, false, true, 0},
        /* Flags fill what the options leave out. */
        {{},
         BDRV_O_CACHE_NO_FLUSH | BDRV_O_AUTO_READ_ONLY,
         BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED | BDRV_O_CACHE_NO_FLUSH | BDRV_O_AUTO_READ_ONLY,
         BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF,
         false,
         false,
         0},
        {{{"read-only", "on"}, {"force-share", "on"}},
         0,
         0,
         BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF,
         true,
         true,
         0},
        {{{"cache.direct", "on"}, {"cache.no-flush", "on"}, {"auto-read-only", "on"}},
         BDRV_O_CACHE_DIRECT, /* the options decide */
         BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED | BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH |
             BDRV_O_AUTO_READ_ONLY,
         BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF,
         false,
         false,
         0},
        {{{"cache.direct", "off"}},
         BDRV_O_CACHE_DIRECT,
         BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED,
         BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF,
         false,
         false,
         0},
        {{{"discard", "unmap"}, {"detect-zeroes", "unmap"}},
         0,
         BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED | BDRV_O_DISCARD_UNMAP,
         BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP,
         false,
         false,
         0},
        {{{"discard", "ignore"}, {"detect-zeroes", "on"}},
         BDRV_O_DISCARD_UNMAP,
         BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED,
         BLOCKDEV_DETECT_ZEROES_OPTIONS_ON,
         false,
         false,
         0},
        {{{"active", "off"}, {"__fz_migration-ignore-bitmaps", "on"}},
         0,
         BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED | BDRV_O_INACTIVE,
         BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF,
         false,
         true,
         0},
        {{},
         BDRV_O_COPY_READS,
         BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED,
         BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF,
         false,
         false,
         1},
    };
    // Only these bits are compared with the table. BDRV_O_PROTOCOL is left out because op-bare is
    // a protocol and its nodes have it in each row; it is checked by itself further down.
    const int watched = BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED | BDRV_O_CACHE_DIRECT |
                        BDRV_O_CACHE_NO_FLUSH | BDRV_O_AUTO_READ_ONLY | BDRV_O_DISCARD_UNMAP |
                        BDRV_O_INACTIVE;
    int i = 0;
    for (const auto &c : cases) {
        // The row number is attached to failures reported within this pass. Several rows share the
        // same options or the same flags, so the values alone would not identify a row.
        SCOPED_TRACE(i++);
        YDict *options = test_options(c.options);
        ydict_put_str(options, "driver", "op-bare");
        ydict_put_str(options, "node-name", "n");
        test_block_calls_clear();
        BlockDriverState *bs =
            bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR | c.flags, &error_abort);
        ASSERT_NE(bs, nullptr);
        // Copy-on-read does not appear among the compared flags. BDRV_O_COPY_READS shows as one
        // user in the node's copy_on_read count instead, the same count that enabling and
        // disabling change.
        EXPECT_EQ(bs->open_flags & watched, c.want_flags);
        EXPECT_EQ(bs->detect_zeroes, c.detect_zeroes);
        EXPECT_EQ(bs->force_share, c.force_share);
        EXPECT_EQ(bs->migration_ignore_bitmaps, c.ignore_bitmaps);
        EXPECT_EQ(bs->copy_on_read, c.copy_on_read);
        EXPECT_NE(bs->open_flags & BDRV_O_PROTOCOL, 0);
        /* The driver is told the node's flags, without those only opening acts on. */
        EXPECT_THAT(calls_of("op-bare"),
                    testing::ElementsAre(
                        string_printf("bdrv_open(n, 0x%x)", bs->open_flags & ~BDRV_O_PROTOCOL),
                        "bdrv_co_getlength(n)"));
        bdrv_unref(bs);
    }
}

TEST_F(NodeOpen, children_open_from_their_options_and_are_attached_under_their_key)
{
    BlockDriverState *parent =
        bdrv_new_open_driver(&fmt_->drv, "parent", BDRV_O_RDWR, &error_abort);

    YDict *options =
        test_options({{"data.driver", "op-bare"}, {"data.node-name", "d"}, {"other", "x"}});
    // The keys beginning with "data." are taken out of the dictionary and describe the child
    // without that prefix, so "data.driver" becomes its "driver". "other" does not match and
    // stays, which leaves one entry of three.
    BdrvChild *c = bdrv_open_child(nullptr, options, "data", parent, &child_of_bds,
                                   BDRV_CHILD_DATA, false, &error_abort);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "data");
    EXPECT_EQ(c->bs, bdrv_find_node("d"));
    EXPECT_EQ(c->role, BDRV_CHILD_DATA);
    // The reference made by opening the child passes to the edge, so the caller has none to
    // release. Dropping the parent is enough to close the child.
    EXPECT_EQ(c->bs->refcnt, 1);
    /* Only the child's options were taken. */
    EXPECT_EQ(ydict_size(options), 1u);

    /* Nothing describes a second child: none, an error unless that is allowed. */
    ErrorCatch e;
    // The flag before the error pointer decides what a missing description means. With true the
    // result is null and no error is set, so a caller allowing that has to check the error to tell
    // it from a failure.
    EXPECT_EQ(bdrv_open_child(nullptr, options, "more", parent, &child_of_bds, BDRV_CHILD_DATA,
                              true, &e.err),
              nullptr);
    EXPECT_EQ(e.text(), TEST_NO_ERROR);
    EXPECT_EQ(bdrv_open_child(nullptr, options, "more", parent, &child_of_bds, BDRV_CHILD_DATA,
                              false, &e.err),
              nullptr);
    EXPECT_EQ(e.text(), string_printf(BLOCK_MSG_DEVICE_REQUIRED, "more"));

    /* A reference attaches an existing node, and the reference is used up. */
    ydict_put_str(options, "again", "d");
    BdrvChild *again = bdrv_open_child(nullptr, options, "again", parent, &child_of_bds,
                                       BDRV_CHILD_DATA, false, &error_abort);
    EXPECT_EQ(again->bs, c->bs);
    EXPECT_FALSE(ydict_haskey(options, "again"));
    // Unlike bdrv_open, bdrv_open_child only removes the entries it uses and leaves the dictionary
    // to its caller, who may go on to open further children from it and releases it at the end.
    ydict_unref(options);

    bdrv_unref(parent);
}

TEST_F(NodeOpen, snapshot_mode_prepares_the_overlay_options)
{
    YDict *node_options =
        test_options({{"read-only", "off"}, {"discard", "unmap"}, {"x", "y"}});
    YDict *overlay = test_options({{"cache.direct", "on"}});
    int flags = 0;
    // Of the flags passed in, only BDRV_O_RDWR carries over, and BDRV_O_TEMP_FILE is added;
    // BDRV_O_TEMP_OVERLAY and BDRV_O_AIO_NATIVE are dropped. "read-only" and "discard" are copied
    // from the node, while "x" is not. "cache.direct" was already in the overlay's options and
    // keeps its value, and "cache.no-flush" is switched on.
    bdrv_temp_snapshot_options(
        &flags, overlay, BDRV_O_RDWR | BDRV_O_TEMP_OVERLAY | BDRV_O_AIO_NATIVE, node_options);
    EXPECT_EQ(flags, BDRV_O_RDWR | BDRV_O_TEMP_FILE);
    EXPECT_STREQ(ydict_get_try_str(overlay, "cache.direct"), "on");
    EXPECT_STREQ(ydict_get_try_str(overlay, "cache.no-flush"), "on");
    EXPECT_STREQ(ydict_get_try_str(overlay, "read-only"), "off");
    EXPECT_STREQ(ydict_get_try_str(overlay, "discard"), "unmap");
    EXPECT_FALSE(ydict_haskey(overlay, "x"));
    // Both dictionaries still belong to the caller: the function reads one and adds to the other
    // without taking either over.
    ydict_unref(overlay);
    ydict_unref(node_options);
}

} // namespace

namespace {

class NodeOpenBackend : public NodeOpen {};

TEST_F(NodeOpenBackend, the_masks_follow_the_open_flags)
{
    // The masks combine. BDRV_O_RDWR alone gives 3 and a wanted resize adds 8, hence 11 in the
    // last row. BDRV_O_NO_IO takes away the 3 even with BDRV_O_RDWR, but leaves the 8.
    // BDRV_O_EXCLUSIVE does not touch what is taken and narrows what is shared from 15 to 5.
    const struct {
        int flags;
        uint64_t perm, shared;
    } cases[] = {
        {0, BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL},
        {BDRV_O_RDWR, 3, 15},
        {BDRV_O_NO_IO | BDRV_O_WANT_RESIZE, 8, 15},
        {BDRV_O_NO_IO | BDRV_O_RDWR, 0, 15},
        {BDRV_O_EXCLUSIVE, BLK_PERM_READ_CONSISTENT, 5},
        {BDRV_O_RDWR | BDRV_O_WANT_RESIZE | BDRV_O_EXCLUSIVE, 11, 5},
    };
    for (const auto &c : cases) {
        BlockBackend *blk = blk_new_open(
            nullptr, nullptr, test_options({{"driver", "op-bare"}}), c.flags, &error_abort);
        ASSERT_NE(blk, nullptr);
        uint64_t perm, shared;
        blk_get_perm(blk, &perm, &shared);
        EXPECT_EQ(perm, c.perm) << c.flags;
        EXPECT_EQ(shared, c.shared) << c.flags;
        EXPECT_EQ(blk_bs(blk)->drv, &bare_->drv);
        /* The backend's edge holds the only reference. */
        EXPECT_EQ(blk_bs(blk)->refcnt, 1);
        blk_unref(blk);
        settle();
    }
}

TEST_F(NodeOpenBackend, a_failed_open_leaves_no_backend)
{
    ErrorCatch e;
    EXPECT_EQ(
        blk_new_open(nullptr, nullptr, test_options({{"driver", "op-nowhere"}}), 0, &e.err),
        nullptr);
    EXPECT_EQ(e.text(), string_printf(BLOCK_MSG_UNKNOWN_DRIVER, "op-nowhere"));
    // The test makes no backend of its own, so the list of all backends has to be empty. A null
    // result from the call alone would not reveal one that was left behind.
    EXPECT_EQ(blk_all_next(nullptr), nullptr);
}

/* A reference from its JSON form, through the schema's input visitor. */
BlockdevRef *blockdev_ref(const char *json)
{
    // Malformed JSON and a value outside the schema both abort, so the function suits only fixed,
    // valid input. The visitor is freed before the object it reads. The result does not depend on
    // either and belongs to the caller, who frees it with yapi_free_BlockdevRef.
    YObject *obj = yobject_from_json(json, &error_abort);
    Visitor *v = yobject_input_visitor_new(obj);
    BlockdevRef *ref = nullptr;
    visit_type_BlockdevRef(v, nullptr, &ref, &error_abort);
    visit_free(v);
    yobject_unref(obj);
    return ref;
}

class NodeOpenRef : public NodeOpen {
protected:
    void SetUp() override
    {
        NodeOpen::SetUp();
        /* A schema definition names a driver the schema knows. */
        null_ = test_block_driver_registered(TEST_DRIVER_PROTOCOL, "null-co");
    }
    TestBlockDriver *null_;
};

TEST_F(NodeOpenRef, a_definition_opens_with_what_it_omits_off)
{
    // The definition leaves out the cache, read-only and auto-read-only settings, which is what
    // the checks below are about. Its size of 4096 bytes gives the 8 sectors of 512 expected
    // there.
    BlockdevRef *ref =
        blockdev_ref("{\"driver\": \"null-co\", \"node-name\": \"nul\", \"size\": 4096}");
    BlockDriverState *bs = bdrv_open_blockdev_ref(ref, &error_abort);
    // The definition is freed before the node is examined, so the node must not go on using any of
    // its strings.
    yapi_free_BlockdevRef(ref);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->drv, &null_->drv);
    EXPECT_STREQ(bs->node_name, "nul");
    EXPECT_EQ(bs->total_sectors, 8);
    /* Read-write and uncached, not what flags would have made of it. */
    EXPECT_EQ(bs->open_flags & (BDRV_O_RDWR | BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH |
                                BDRV_O_AUTO_READ_ONLY),
              BDRV_O_RDWR);
    // Omitted settings are written out as "off" among the explicit options. Deriving options from
    // flags fills only those not given, so this is what keeps a definition from becoming read-only
    // for want of BDRV_O_RDWR.
    for (const char *key : {BDRV_OPT_CACHE_DIRECT, BDRV_OPT_CACHE_NO_FLUSH, BDRV_OPT_READ_ONLY,
                            BDRV_OPT_AUTO_READ_ONLY, "__fz_migration-ignore-bitmaps"}) {
        EXPECT_STREQ(ydict_get_try_str(bs->explicit_options, key), "off") << key;
    }

    /* A reference string: the node itself. */
    ref = blockdev_ref("\"nul\"");
    EXPECT_EQ(bdrv_open_blockdev_ref(ref, &error_abort), bs);
    yapi_free_BlockdevRef(ref);
    EXPECT_EQ(bs->refcnt, 2);
    bdrv_unref(bs);
    bdrv_unref(bs);
}

/* Each open row runs its function in the main loop and hands the result back. */
TEST_F(NodeOpenRef, the_coroutine_entry_points_open_in_the_main_loop)
{
    // The results are held outside the coroutines and captured by reference, so they can be
    // checked after test_co_run has returned. Declaring them inside would lose them with the
    // coroutine.
    BlockDriverState *bs = nullptr, *again = nullptr, *parent = nullptr;
    BdrvChild *child = nullptr;
    BlockBackend *blk = nullptr;
    test_co_run([&] {
        bs = bdrv_co_open(nullptr, nullptr,
                          test_options({{"driver", "op-bare"}, {"node-name", "a"}}), 0,
                          &error_abort);
        // The reference names the node opened in the statement before, so it also shows that this
        // open had finished and registered its name by the time the coroutine went on.
        BlockdevRef *ref = blockdev_ref("\"a\"");
        again = bdrv_co_open_blockdev_ref(ref, &error_abort);
        yapi_free_BlockdevRef(ref);
        blk = blk_co_new_open(nullptr, nullptr, test_options({{"driver", "op-bare"}}),
                              BDRV_O_RDWR, &error_abort);
    });
    parent = bdrv_new_open_driver(&fmt_->drv, "parent", BDRV_O_RDWR, &error_abort);
    test_co_run([&] {
        // The value "a" under the plain key "data" is a reference to an existing node, not a
        // description of a new one. The dictionary is released inside the coroutine, as
        // bdrv_co_open_child leaves it to its caller too.
        YDict *options = test_options({{"data", "a"}});
        child = bdrv_co_open_child(nullptr, options, "data", parent, &child_of_bds,
                                   BDRV_CHILD_DATA, false, &error_abort);
        ydict_unref(options);
    });
    EXPECT_EQ(bdrv_find_node("a"), bs);
    EXPECT_EQ(again, bs);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->bs, bs);
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(blk_bs(blk)->drv, &bare_->drv);
    // The node "a" is held three times: by bs, by again and by the parent's edge. Releasing the
    // parent drops the edge, and the two releases after it account for the others.
    blk_unref(blk);
    bdrv_unref(parent);
    bdrv_unref(again);
    bdrv_unref(bs);
}

/*
 * The whitelist switch cannot be turned off again: the cases run in a
 * child process, over drivers registered there under names of the two
 * lists and of neither; a mismatch is printed and fails the exit status.
 */
int whitelist_mismatches(void)
{
    // The switch is set before the drivers are registered and used. The three are registered as
    // protocols, so they open without a file below them and the whitelist is the only thing that
    // can refuse a row.
    bdrv_init_with_whitelist();
    test_block_driver_registered(TEST_DRIVER_PROTOCOL, "vdi");     /* read-only list */
    test_block_driver_registered(TEST_DRIVER_PROTOCOL, "null-co"); /* read-write list */
    test_block_driver_registered(TEST_DRIVER_PROTOCOL, "wl-odd");  /* neither */
    // A driver of the read-only list opens for reading, and when writing was asked for it opens
    // only if auto-read-only allows the fall-back. A driver of neither list is refused in both
    // modes, so auto-read-only does not help it.
    const struct {
        const char *driver;
        const char *read_only, *auto_read_only;
        std::string error;
        int rdwr; /* BDRV_O_RDWR after a successful open */
    } cases[] = {
        {"null-co", "off", "off", TEST_NO_ERROR, BDRV_O_RDWR},
        {"vdi", "on", "off", TEST_NO_ERROR, 0},
        {"vdi", "off", "on", TEST_NO_ERROR, 0}, /* falls back to reading */
        {"vdi", "off", "off", string_printf(BLOCK_MSG_READ_ONLY_DRIVER, "vdi"), 0},
        {"wl-odd", "on", "off", string_printf(BLOCK_MSG_NOT_WHITELISTED, "wl-odd"), 0},
        {"wl-odd", "off", "on", string_printf(BLOCK_MSG_NOT_WHITELISTED, "wl-odd"), 0},
    };
    int mismatches = 0;
    for (const auto &c : cases) {
        ErrorCatch e;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr,
                                         test_options({{"driver", c.driver},
                                                       {"read-only", c.read_only},
                                                       {"auto-read-only", c.auto_read_only}}),
                                         0, &e.err);
        int rdwr = bs ? bs->open_flags & BDRV_O_RDWR : 0;
        // The middle test compares two truths: that no node came back, and that an error was
        // expected. They must agree, so a null node with an expected error is no mismatch. A
        // failed open counts as not writable, which is why the refused rows expect 0.
        if (e.text() != c.error || !bs != (c.error != TEST_NO_ERROR) || rdwr != c.rdwr) {
            fprintf(stderr, "%s read-only=%s auto-read-only=%s: \"%s\", rdwr 0x%x\n", c.driver,
                    c.read_only, c.auto_read_only, e.text().c_str(), rdwr);
            // The differences are counted and returned, because a googletest failure recorded in
            // the forked child would not reach the parent. The exit status is what carries the
            // result over.
            mismatches++;
        }
        bdrv_unref(bs);
    }
    return mismatches;
}

class NodeOpenWhitelistDeathTest : public NodeOpen {};

TEST_F(NodeOpenWhitelistDeathTest, the_two_messages_and_the_read_only_fall_back)
{
    // _exit ends the child at once without running exit handlers or the fixture's TearDown. The
    // switch stays set only in that process, and the parent sees nothing but the status.
    EXPECT_EXIT(_exit(whitelist_mismatches() ? 1 : 0), testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

/*
 * Choosing the format of a file by its content (find_image_format) over a
 * backend on a node of the protocol t_, which the open path would have
 * made: registered formats "fp-strong" (score 100 for images beginning
 * "FPROBE") and "fp-weak" (50 for "FP"), and "fp-raw" as the raw driver.
 */
class FormatProbe : public BlockGraphTest {
protected:
    /* The probe scores only the drivers registered here. */
    DriversSetAside others_;

    // "FP" is also the beginning of "FPROBE", so an image starting with the longer text is claimed
    // by both formats and only the scores, 100 against 50, decide. The raw driver is replaced by a
    // fixture so that a raw result can be told from a real probe.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        strong_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "fp-strong");
        strong_->probe_score = 100;
        strong_->probe_magic = "FPROBE";
        weak_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "fp-weak");
        weak_->probe_score = 50;
        weak_->probe_magic = "FP";
        raw_ = test_block_driver_registered(TEST_DRIVER_FORMAT, "fp-raw");
        bdrv_set_raw_driver(&raw_->drv);
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "fp-proto");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
    }

    // The order matters. The backend goes first, polling then drops the node reference its edge
    // held, and only after that is the driver freed, which the node still needs for closing. file_
    // is null when a test has already released its backend, and blk_unref accepts that.
    void TearDown() override
    {
        blk_unref(file_);
        while (aio_poll(yova_get_aio_context(), false)) {
        }
        t_.reset();
        bdrv_set_raw_driver(nullptr);
        BlockGraphTest::TearDown();
    }

    /* A backend without permissions, as the open path makes, over size bytes beginning with content. */
    BlockBackend *file(int64_t size, const std::string &content)
    {
        // The backend takes its own reference to the node, so the one from creation is dropped and
        // the node lives as long as the backend. The log is cleared so that only the calls of the
        // probe show. file_ is overwritten, so a test calling this again must release the previous
        // backend first.
        t_->data.assign(content.begin(), content.end());
        BlockDriverState *bs = test_node_new_sized(t_.get(), "file", size);
        file_ = blk_new_with_bs(bs, 0, BLK_PERM_MASK_ALL, &error_abort);
        bdrv_unref(bs);
        test_block_calls_clear();
        return file_;
    }

    std::vector<std::string> reads() const
    {
        // The prefix also matches the longer slot name bdrv_co_preadv_part, which is the one this
        // fixture fills.
        return test_block_driver_calls_starting(t_.get(), "bdrv_co_preadv");
    }

    TestBlockDriver *strong_, *weak_, *raw_;
    TestBlockDriverPtr t_;
    BlockBackend *file_ = nullptr;
};

/* A backend over an image no probe needs to read, with what makes it so. */
TEST_F(FormatProbe, unreadable_files_are_raw_without_a_read)
{
    const struct {
        const char *what;
        int64_t size;
        bool sg;
        bool (*is_inserted)(BlockDriverState *);
    } cases[] = {
        {"empty", 0, false, nullptr},
        {"no medium", 4096, false, [](BlockDriverState *) { return false; }},
        {"SCSI generic", 4096, true, nullptr},
    };
    for (const auto &c : cases) {
        // The slot is assigned in each row, null included, so the "no medium" answer does not
        // carry over to the next one.
        t_->drv.bdrv_co_is_inserted = c.is_inserted;
        // The content would match both formats if it were probed. A raw result therefore means
        // that size, medium or the SCSI generic mark was looked at first, which the empty logs
        // confirm.
        BlockBackend *blk = file(c.size, "FPROBE image");
        blk_bs(blk)->sg = c.sg;
        BlockDriver *drv = nullptr;
        EXPECT_EQ(find_image_format(blk, "a.img", &drv, &error_abort), 0) << c.what;
        EXPECT_EQ(drv, &raw_->drv) << c.what;
        EXPECT_THAT(reads(), testing::IsEmpty()) << c.what;
        EXPECT_THAT(test_block_driver_calls(strong_), testing::IsEmpty()) << c.what;
        blk_unref(file_);
        // The backend has been released, so the pointer is cleared. Otherwise TearDown would
        // release it a second time.
        file_ = nullptr;
    }
}

TEST_F(FormatProbe, the_highest_score_for_the_first_512_bytes_wins)
{
    const struct {
        const char *content;
        TestBlockDriver *expected;
    } cases[] = {
        {"FPROBE image", strong_},
        {"FP image", weak_},
    };
    for (const auto &c : cases) {
        BlockDriver *drv = nullptr;
        EXPECT_EQ(find_image_format(file(4096, c.content), "a.img", &drv, &error_abort), 0);
        EXPECT_EQ(drv, &c.expected->drv) << c.content;
        // One read of 512 bytes from offset 0 serves all the probes, although the image has 4096
        // bytes. Each format is handed the same buffer.
        EXPECT_THAT(reads(),
                    testing::ElementsAre("bdrv_co_preadv_part(file, 0, 512, 0, 1, 0x0)"));
        // The stronger format is asked in both rows, also when it does not claim the image: the
        // choice compares the scores that the formats return for the content.
        EXPECT_THAT(test_block_driver_calls(strong_),
                    testing::ElementsAre("bdrv_probe(512, a.img)"));
        blk_unref(file_);
        file_ = nullptr;
    }
}

/* A node's length counts whole sectors, so a file shorter than the buffer is read as one. */
TEST_F(FormatProbe, a_file_shorter_than_the_buffer_is_probed)
{
    BlockDriver *drv = nullptr;
    // The 100 bytes are rounded up to one sector of 512, so the read has the same length as for a
    // large image and the text at its start is still found.
    EXPECT_EQ(find_image_format(file(100, "FPROBE"), "a.img", &drv, &error_abort), 0);
    EXPECT_EQ(drv, &strong_->drv);
    EXPECT_THAT(reads(), testing::ElementsAre("bdrv_co_preadv_part(file, 0, 512, 0, 1, 0x0)"));
}

TEST_F(FormatProbe, no_match_is_enoent_with_its_message)
{
    ErrorCatch e;
    // The pointer starts out set to a real driver, so that the null expected after the failure
    // must have been written by the call. A raw driver is available, yet a readable image that no
    // format claims is an error and does not fall back to it.
    BlockDriver *drv = &strong_->drv;
    EXPECT_EQ(find_image_format(file(4096, "unknown image"), "a.img", &drv, &e.err), -ENOENT);
    EXPECT_EQ(drv, nullptr);
    EXPECT_EQ(e.text(), BLOCK_MSG_PROBE_NO_DRIVER);
}

TEST_F(FormatProbe, a_failed_read_gives_its_errno)
{
    ErrorCatch e;
    BlockDriver *drv = &strong_->drv;
    BlockBackend *blk = file(4096, "FPROBE image");
    // The read is made to fail after the node and its backend have been built, so the failure
    // falls on the probe's own read. Without content there is nothing to score, so no format may
    // be asked.
    test_block_driver_fail(t_.get(), "bdrv_co_preadv_part", EIO);
    EXPECT_EQ(find_image_format(blk, "a.img", &drv, &e.err), -EIO);
    EXPECT_EQ(drv, nullptr);
    EXPECT_EQ(e.text(), string_printf("%s: %s", BLOCK_MSG_PROBE_READ_FAILED, strerror(EIO)));
    EXPECT_THAT(test_block_driver_calls(strong_), testing::IsEmpty());
}

/* Without a stand-in the raw format driver itself takes an image that cannot be read. */
TEST_F(FormatProbe, without_a_stand_in_an_empty_file_is_the_raw_format)
{
    BlockDriver *drv = &strong_->drv;
    // This takes away the fixture set up as the raw driver. TearDown makes the same call again,
    // which changes nothing.
    bdrv_set_raw_driver(nullptr);
    EXPECT_EQ(find_image_format(file(0, ""), "a.img", &drv, &error_abort), 0);
    EXPECT_EQ(drv, &bdrv_raw);
}

/* ---- Backing chains that come back to their own files ---- */

class BackingLoop : public FormatKitTest {
protected:
    /* An empty 1 MiB qcow2 image at name whose header names backing (none when empty). */
    std::string qcow2(const std::string &name, const std::string &backing = "")
    {
        // The backing name is written into the header as given, and the tests pass it relative to
        // the image's directory. The backing file need not exist yet, which a loop depends on: one
        // image has to name the other before that one is made. The size is given, so it does not
        // have to come from the backing file.
        std::string path = dir_.path(name);
        std::string opts = "size=1M";
        if (!backing.empty()) {
            opts += ",backing_file=" + backing + ",backing_fmt=qcow2";
        }
        EXPECT_EQ(format_create("qcow2", path.c_str(), opts.c_str(), &error_abort), 0);
        return path;
    }

    /* The open's failure text for the image at path, opened with options extra. */
    std::string refusal(const std::string &driver, const std::string &path,
                        const std::string &extra = "", int flags = 0)
    {
        // extra is appended to the option string as it is, so it has to begin with a comma. A
        // backend that opens against expectation is reported and then released, so the rest of the
        // test can go on.
        ErrorCatch e;
        BlockBackend *blk = format_blk_open(
            ("driver=" + driver + ",file.filename=" + path + extra).c_str(), flags, &e.err);
        EXPECT_EQ(blk, nullptr);
        if (blk) {
            blk_unref(blk);
        }
        return e.text();
    }
};

TEST_F(BackingLoop, a_chain_that_comes_back_to_an_open_file_is_refused_with_its_name)
{
    const std::string prefix = BLOCK_MSG_BACKING_OPEN_FAILED;
    // Each level that fails to open its backing file puts this text in front of the message from
    // below, so the number of prefixes tells how deep the loop was found. An image naming itself
    // gives one. For "a" naming "b" and "b" naming "a" it is two: "b" fails to open "a", and then
    // "a" fails to open "b".
    std::string self = qcow2("self.qcow2", "self.qcow2");
    EXPECT_EQ(refusal("qcow2", self),
              prefix + string_printf(BLOCK_MSG_BACKING_LOOP, self.c_str()));

    std::string a = qcow2("a.qcow2", "b.qcow2");
    qcow2("b.qcow2", "a.qcow2");
    EXPECT_EQ(refusal("qcow2", a),
              prefix + prefix + string_printf(BLOCK_MSG_BACKING_LOOP, a.c_str()));

    /* Another name of the same file is the same file, also read-write without image locks. */
    std::string other = qcow2("other.qcow2", "link.qcow2");
    ASSERT_EQ(symlink(other.c_str(), dir_.path("link.qcow2").c_str()), 0);
    std::string link = dir_.path("link.qcow2");
    // The header of "other" names the link, which leads back to "other". The message has the
    // link's name, since that is the one being opened, while the match is made on the file behind
    // it. With locking off, a lock conflict cannot be what refuses the second open.
    EXPECT_EQ(refusal("qcow2", other, ",file.locking=off", BDRV_O_RDWR),
              prefix + string_printf(BLOCK_MSG_BACKING_LOOP, link.c_str()));
}

TEST_F(BackingLoop, a_vmdk_descriptor_naming_itself_as_parent_is_refused)
{
    std::string data = dir_.path("d-flat.raw");
    // The extent is 1 << 20 bytes, which is 2048 sectors of 512 and agrees with the "RW 2048 FLAT"
    // line of the descriptor.
    ASSERT_TRUE(g_file_set_contents(data.c_str(), std::string(1 << 20, '\0').c_str(), 1 << 20,
                                    nullptr));
    std::string desc = dir_.path("d.vmdk");
    // The file is its own parent, so parentCID has the same value as CID. The parent's name is
    // relative, and the refusal names it with its full path.
    std::string text = "# Disk DescriptorFile\nversion=1\nCID=12345678\nparentCID=12345678\n"
                       "createType=\"monolithicFlat\"\nparentFileNameHint=\"d.vmdk\"\n"
                       "RW 2048 FLAT \"d-flat.raw\" 0\n";
    ASSERT_TRUE(g_file_set_contents(desc.c_str(), text.c_str(), (gssize)text.size(), nullptr));
    EXPECT_EQ(refusal("vmdk", desc), std::string(BLOCK_MSG_BACKING_OPEN_FAILED) +
                                         string_printf(BLOCK_MSG_BACKING_LOOP, desc.c_str()));
}

TEST_F(BackingLoop, a_chain_of_200_images_still_opens)
{
    constexpr int depth = 200;
    /* One image made by the driver; the others are its copies, each naming the one below. */
    qcow2("l000.qcow2");
    // The placeholder has 10 characters, as has each name from "l000.qcow2" to "l198.qcow2". The
    // name can therefore be replaced in the header without moving the bytes after it or changing a
    // stored length. No file called "lxxx.qcow2" is ever needed, since this image serves only as a
    // pattern.
    std::string made = qcow2("made.qcow2", "lxxx.qcow2");
    g_autofree char *bytes = nullptr;
    gsize len = 0;
    ASSERT_TRUE(g_file_get_contents(made.c_str(), &bytes, &len, nullptr));
    std::string image(bytes, len);
    size_t name_at = image.find("lxxx.qcow2");
    ASSERT_NE(name_at, std::string::npos);
    std::string top;
    // Image i names image i - 1: the first pass writes l001 over l000, the last writes l199 over
    // l198. With l000 at the bottom that makes 200 images. top ends up as the last path written,
    // which is where the open starts.
    for (int i = 1; i < depth; i++) {
        // The same 10 bytes are overwritten in each pass, so the position found once stays valid.
        // Three digits are enough for this depth; a fourth would lengthen the name and shift the
        // rest of the image.
        image.replace(name_at, 10, string_printf("l%03d.qcow2", i - 1));
        top = dir_.path(string_printf("l%03d.qcow2", i));
        ASSERT_TRUE(
            g_file_set_contents(top.c_str(), image.data(), (gssize)image.size(), nullptr));
    }
    BlockBackend *blk = format_blk_open(("driver=qcow2,file.filename=" + top).c_str(), 0);
    int images = 0;
    // The walk follows the backing edges from the top until a node has none. Counting the nodes
    // shows that the whole chain was opened and that the check for loops did not mistake a long
    // chain for one.
    for (BlockDriverState *bs = blk_bs(blk); bs; bs = bs->backing ? bs->backing->bs : nullptr) {
        images++;
    }
    EXPECT_EQ(images, depth);
    blk_unref(blk);
}

} // namespace

} // namespace node_open_test
