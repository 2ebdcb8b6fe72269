/*
 * Reopening nodes: the options a node ends up with (passed, kept, inherited
 * and current ones), the checks of the prepare step with their messages,
 * the atomicity of a queue (a failure anywhere leaves every node with its
 * options, flags and children, and each driver abort runs exactly once for
 * a prepared driver), the order of commits, the switches of backing and
 * file children, and the drained sections a queue holds while it lives.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/reopen.h"
#include "block/io/io.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/transactions.h"
#include "yobject/ydict.h"
#include "yobject/ystring.h"

namespace reopen_test {

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

// An ordered list of option name and value pairs. The cases below copy it, leave single pairs out
// or append to it, and test_options() turns it into the dictionary a reopen takes.
typedef TestOpts Opts;

/* Formats "fmt" and "proto" with logging reopen slots, and nodes released at the end. */
class Reopen : public BlockGraphNodesTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up before the drivers are made and, in TearDown(), torn down
        // before they are dropped.
        BlockGraphNodesTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        proto_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        filter_ = test_block_driver_make(TEST_DRIVER_FILTER, "flt");
        // Every driver gets the same slots filled, so that the order of calls can be compared
        // across drivers in one log. A case that needs another behaviour replaces or empties a
        // slot afterwards.
        for (TestBlockDriver *t : {fmt_.get(), proto_.get(), filter_.get()}) {
            for (const char *slot :
                 {"bdrv_child_perm", "bdrv_reopen_prepare", "bdrv_reopen_commit",
                  "bdrv_reopen_commit_post", "bdrv_reopen_abort"}) {
                test_block_driver_fill(t, slot);
            }
        }
    }

    void TearDown() override
    {
        // The base class releases the nodes here. That has to come before the resets below, since
        // a node's drv points into one of these driver records.
        BlockGraphNodesTest::TearDown();
        filter_.reset();
        proto_.reset();
        fmt_.reset();
    }

    /* An edge whose child inherits its options from the parent, as opening makes it. */
    BdrvChild *inheriting(BlockDriverState *parent, BlockDriverState *child, const char *name,
                          BdrvChildRole role)
    {
        // The inherits_from link makes a reopen of the parent take the child along: with it, the
        // cases see prepare and commit calls for a file child that was not queued by hand.
        BdrvChild *c = test_child_link(parent, child, name, role);
        child->inherits_from = parent;
        return c;
    }

    /* The reopen calls of every driver, in order. */
    static std::vector<std::string> reopen_calls()
    {
        std::vector<std::string> calls;
        for (const std::string &call : test_block_calls()) {
            // The dot ties the match to a slot name right after the driver name:
            // "fmt.bdrv_reopen_prepare(top, 0x0)" is kept, while the permission calls in the same
            // log are dropped.
            if (call.find(".bdrv_reopen_") != std::string::npos) {
                calls.push_back(call);
            }
        }
        return calls;
    }

    static std::string opt(BlockDriverState *bs, const char *key)
    {
        const char *value = ydict_get_try_str(bs->options, key);
        return value ? value : "<none>";
    }

    // Clears the call log first, so reopen_calls() afterwards shows this reopen alone. With
    // keep_old false the passed options are the complete set, and one that is left out counts as a
    // request to reset it.
    int reopen(BlockDriverState *bs, const Opts &opts, bool keep_old, Error **errp)
    {
        test_block_calls_clear();
        return bdrv_reopen(bs, test_options(opts), keep_old, errp);
    }

    // Checks that no drained section outlived its queue, per node and for the global count.
    // Failing cases end with it too, because an error path that skipped ending the section would
    // leave the nodes quiesced.
    void expect_idle()
    {
        for (BlockDriverState *bs : nodes_) {
            EXPECT_EQ(bs->quiesce_counter, 0) << bs->node_name;
        }
        EXPECT_EQ(bdrv_drain_all_count, 0);
    }

    TestBlockDriverPtr fmt_, proto_, filter_;
};

TEST_F(Reopen, read_only_alone_keeps_every_other_option_and_reopens_inheriting_children)
{
    BlockDriverState *top = node(fmt_.get(), "top", {{"x", "1"}});
    BlockDriverState *file = node(proto_.get(), "file", {{"size", "4096"}});
    // Combining two enumerators with | gives an integer in C++, which does not convert back to the
    // enum type by itself, hence the cast.
    inheriting(top, file, "file", (BdrvChildRole)(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY));

    // No other option is passed here, yet the checks below find "x", "driver" and the child's
    // "size" again: the old options are kept for the node and for its child.
    ASSERT_EQ(bdrv_reopen_set_read_only(top, true, &error_abort), 0);

    EXPECT_FALSE(top->open_flags & BDRV_O_RDWR);
    EXPECT_FALSE(file->open_flags & BDRV_O_RDWR) << "the child inherits read-only";
    EXPECT_EQ(opt(top, "x"), "1");
    EXPECT_EQ(opt(top, "driver"), "fmt");
    EXPECT_EQ(opt(file, "size"), "4096");
    EXPECT_EQ(opt(file, "driver"), "proto");
    EXPECT_TRUE(ydict_get_bool(top->options, BDRV_OPT_READ_ONLY));
    // Prepare goes down from the parent to the child, commit goes back up from the child to the
    // parent, and the commit_post calls start after the last commit.
    EXPECT_THAT(reopen_calls(),
                ElementsAre("fmt.bdrv_reopen_prepare(top, 0x0)",
                            "proto.bdrv_reopen_prepare(file, 0x4000)",
                            "proto.bdrv_reopen_commit(file)", "fmt.bdrv_reopen_commit(top)",
                            "proto.bdrv_reopen_commit_post(file)",
                            "fmt.bdrv_reopen_commit_post(top)"));

    /* And back: read-write again, the read-write flag allowed with it. */
    ASSERT_EQ(bdrv_reopen_set_read_only(top, false, &error_abort), 0);
    EXPECT_EQ(top->open_flags & (BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED),
              BDRV_O_RDWR | BDRV_O_RDWR_ALLOWED);
    EXPECT_TRUE(file->open_flags & BDRV_O_RDWR);
    expect_idle();
}

TEST_F(Reopen, read_only_is_refused_while_copy_on_read_is_on)
{
    BlockDriverState *bs = node(fmt_.get(), "n");
    ErrorCatch err;

    // Copy-on-read writes the data it has read into the node, so the node cannot turn read-only
    // while this is on.
    bdrv_enable_copy_on_read(bs);
    EXPECT_EQ(bdrv_reopen_set_read_only(bs, true, &err.err), -EINVAL);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_REOPEN_COR, "n"));
    EXPECT_TRUE(bs->open_flags & BDRV_O_RDWR);
    EXPECT_THAT(reopen_calls(), IsEmpty()) << "refused before the driver is asked";
    // Balances the enable above before the node is released.
    bdrv_disable_copy_on_read(bs);
    expect_idle();
}

TEST_F(Reopen, options_left_out_reset_only_when_common_or_mutable)
{
    // Marks "m" as an option the driver can reset. "x" stays unmarked, which is the one difference
    // between the two in the table below.
    test_block_driver_set_reopen_mutable_opts(fmt_.get(), {"m"});
    BlockDriverState *bs =
        node(fmt_.get(), "n",
             {{"x", "1"}, {"m", "2"}, {"discard", "unmap"}, {"detect-zeroes", "on"}});
    // The full set the node has, with the "driver" and "node-name" entries that node() was not
    // given as options. Each case passes this set less one entry.
    const Opts all = {{"driver", "fmt"}, {"node-name", "n"},   {"x", "1"},
                      {"m", "2"},        {"discard", "unmap"}, {"detect-zeroes", "on"}};
    struct Case {
        const char *left_out;
        const char *error; /* null: allowed */
    } cases[] = {
        {"x", BLOCK_MSG_REOPEN_RESET},
        {"driver", BLOCK_MSG_REOPEN_RESET},
        {"m", nullptr},
        {"discard", nullptr},
        {"detect-zeroes", nullptr},
        {"node-name", nullptr},
    };
    for (const Case &c : cases) {
        Opts opts;
        for (const auto &o : all) {
            // A nonzero strcmp() means another name, so the pair is kept. For left_out "m" the
            // reopen gets driver, node-name, x, discard and detect-zeroes.
            if (strcmp(o.first, c.left_out)) {
                opts.push_back(o);
            }
        }
        ErrorCatch err;
        int ret = reopen(bs, opts, false, &err.err);
        if (c.error) {
            EXPECT_EQ(ret, -EINVAL) << c.left_out;
            EXPECT_EQ(err.text(), string_printf(c.error, c.left_out));
            // A forbidden reset is found before the driver's prepare is called. A changed value is
            // different: the renamed node in the queue cases below is refused after its driver has
            // prepared.
            EXPECT_THAT(reopen_calls(), IsEmpty()) << c.left_out;
        } else {
            EXPECT_EQ(ret, 0) << c.left_out << ": " << err.text();
            // The option must be gone from the node, not merely accepted as missing.
            EXPECT_FALSE(ydict_haskey(bs->options, c.left_out)) << c.left_out;
            /* Put it back for the next case ("node-name", last, cannot come back: it would change). */
            if (strcmp(c.left_out, "node-name")) {
                ASSERT_EQ(reopen(bs, all, false, &error_abort), 0);
            }
        }
    }
    expect_idle();
}

TEST_F(Reopen, prepare_refuses_bad_options_with_their_messages)
{
    BlockDriverState *bs = node(fmt_.get(), "n");
    BlockDriverState *b = node(fmt_.get(), "b");
    // With a backing child in place, a reopen has to say what becomes of it. The first case leaves
    // "backing" out and fails for that; the others name "b" to get past this check and reach their
    // own error.
    test_child_link(bs, b, "backing", BDRV_CHILD_COW);
    struct Case {
        Opts opts;
        int ret;
        std::string error;
    } cases[] = {
        {{{"driver", "fmt"}, {"node-name", "n"}},
         -EINVAL,
         string_printf(BLOCK_MSG_BACKING_MISSING, "n")},
        {{{"driver", "fmt"}, {"node-name", "n"}, {"backing", "b"}, {"discard", "sometimes"}},
         -EINVAL,
         BLOCK_MSG_INVALID_DISCARD},
        {{{"driver", "fmt"}, {"node-name", "other"}, {"backing", "b"}},
         -EINVAL,
         string_printf(BLOCK_MSG_REOPEN_CHANGE, "node-name")},
        {{{"driver", "proto"}, {"node-name", "n"}, {"backing", "b"}},
         -EINVAL,
         string_printf(BLOCK_MSG_REOPEN_CHANGE, "driver")},
    };
    // All cases run on the same node. This works because a refused reopen leaves it as it was,
    // which the last three checks of each round confirm.
    for (const Case &c : cases) {
        ErrorCatch err;
        EXPECT_EQ(reopen(bs, c.opts, false, &err.err), c.ret) << c.error;
        EXPECT_EQ(err.text(), c.error);
        EXPECT_EQ(opt(bs, "node-name"), "n");
        EXPECT_EQ(opt(bs, "driver"), "fmt");
        EXPECT_EQ(bs->backing->bs, b);
    }
    expect_idle();
}

TEST_F(Reopen, a_node_without_driver_fails_and_its_children_are_not_queued)
{
    BlockDriverState *bs = node(fmt_.get(), "n");
    BlockDriverState *file = node(proto_.get(), "file");
    inheriting(bs, file, "file", (BdrvChildRole)(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY));

    // The driver is cleared after the child is linked and kept aside, so that it can be put back
    // before the node is released.
    BlockDriver *drv = bs->drv;
    bs->drv = nullptr; /* as a fatal error leaves it */
    BlockReopenQueue *q2 = bdrv_reopen_queue(nullptr, bs, nullptr, true);
    int entries = 0;
    BlockReopenQueueEntry *entry;
    YTAILQ_FOREACH (entry, &q2->entries, entry) {
        entries++;
    }
    // The file child inherits from the node and would normally be queued with it. The single entry
    // shows that the queue does not go below a node without driver.
    EXPECT_EQ(entries, 1);
    ErrorCatch err;
    // This call ends the queue on failure as well: the case does not touch q2 again, and
    // expect_idle() finds the drained section closed.
    EXPECT_EQ(bdrv_reopen_multiple(q2, &err.err), -ENOMEDIUM);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_REOPEN_NO_DRIVER, "n"));
    bs->drv = drv;
    EXPECT_THAT(reopen_calls(), IsEmpty());
    expect_idle();
}

TEST_F(Reopen, a_driver_without_prepare_slot_gives_minus_one)
{
    // SetUp() filled this slot, so it has to be emptied again. The driver record is made anew for
    // each case, and nothing needs restoring.
    test_block_driver_empty(fmt_.get(), "bdrv_reopen_prepare");
    BlockDriverState *bs = node(fmt_.get(), "n");
    ErrorCatch err;

    // The result is a bare -1 and not a chosen errno value. On Linux it equals -EPERM, so the
    // message is what tells the cause.
    EXPECT_EQ(bdrv_reopen_set_read_only(bs, true, &err.err), -1);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_REOPEN_UNSUPPORTED, "fmt", "n"));
    EXPECT_TRUE(bs->open_flags & BDRV_O_RDWR);
    expect_idle();
}

TEST_F(Reopen, a_failing_driver_prepare_names_the_image_when_it_says_nothing)
{
    BlockDriverState *bs = node(fmt_.get(), "n", {{"filename", "/img/n.fmt"}});
    // This replacement fails without setting an error, so the generic message with the file name
    // has to be supplied by the caller. It does not log either, which means any entry found in
    // reopen_calls() below would come from another slot.
    fmt_->drv.bdrv_reopen_prepare = [](BDRVReopenState *, BlockReopenQueue *, Error **) {
        return -EIO;
    };
    ErrorCatch err;

    EXPECT_EQ(bdrv_reopen_set_read_only(bs, true, &err.err), -EIO);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_REOPEN_PREPARE_FAILED, bs->filename));
    EXPECT_THAT(reopen_calls(), IsEmpty()) << "no abort for a driver that did not prepare";
    expect_idle();
}

TEST_F(Reopen, a_node_queued_twice_keeps_one_entry_with_the_later_options)
{
    test_block_driver_set_reopen_mutable_opts(fmt_.get(), {"x"});
    BlockDriverState *bs = node(fmt_.get(), "n", {{"x", "old"}});

    BlockReopenQueue *queue =
        bdrv_reopen_queue(nullptr, bs, test_options({{"x", "first"}}), true);
    // The queue pointer is passed in and taken back, as the first call, given null, creates the
    // queue and later calls add to it.
    queue = bdrv_reopen_queue(queue, bs, test_options({{"x", "second"}}), true);
    int entries = 0;
    BlockReopenQueueEntry *entry;
    YTAILQ_FOREACH (entry, &queue->entries, entry) {
        entries++;
    }
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(bdrv_drain_all_count, 1) << "one drained section for the queue";
    ASSERT_EQ(bdrv_reopen_multiple(queue, &error_abort), 0);
    // "second" has to win in both dictionaries: options holds what is in effect, explicit_options
    // what was asked for by name.
    EXPECT_EQ(opt(bs, "x"), "second");
    EXPECT_EQ(std::string(ydict_get_try_str(bs->explicit_options, "x")), "second");
    expect_idle();
}

TEST_F(Reopen, a_flush_failure_prepares_nothing)
{
    BlockDriverState *a = node(fmt_.get(), "a");
    BlockDriverState *b = node(proto_.get(), "b");
    // Only b's driver fails to flush, and b is queued after a. That a sees no prepare either shows
    // that the flushing is done before the first driver is asked.
    proto_->drv.bdrv_co_flush = [](BlockDriverState *) { return -EIO; };
    BlockReopenQueue *queue =
        bdrv_reopen_queue(nullptr, a, test_options({{"read-only", "on"}}), true);
    queue = bdrv_reopen_queue(queue, b, test_options({{"read-only", "on"}}), true);
    // This case calls bdrv_reopen_multiple() directly and not through reopen(), so it clears the
    // log itself.
    test_block_calls_clear();
    ErrorCatch err;

    EXPECT_EQ(bdrv_reopen_multiple(queue, &err.err), -EIO);
    // The tail is the system's text for EIO, appended to the fixed message.
    EXPECT_EQ(err.text(), std::string(BLOCK_MSG_FLUSH_FAILED) + ": Input/output error");
    EXPECT_THAT(reopen_calls(), IsEmpty());
    EXPECT_TRUE(a->open_flags & BDRV_O_RDWR);
    EXPECT_TRUE(b->open_flags & BDRV_O_RDWR);
    // The slot is emptied so that flushes from here on no longer fail.
    proto_->drv.bdrv_co_flush = nullptr;
    expect_idle();
}

/* Three independent nodes in one queue. */
class ReopenQueue : public Reopen {
protected:
    void SetUp() override
    {
        Reopen::SetUp();
        for (const char *name : {"a", "b", "c"}) {
            BlockDriverState *bs = node(fmt_.get(), name, {{"x", "1"}});
            BlockDriverState *f = node(proto_.get(), (std::string(name) + "-file").c_str());
            // Because each file inherits from its format node, queueing a, b and c gives six
            // entries in the order a, a-file, b, b-file, c, c-file. The expected call lists below
            // follow from this order.
            inheriting(bs, f, "file", (BdrvChildRole)(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY));
            abc_.push_back(bs);
        }
        test_block_calls_clear();
    }

    /* Each of a, b, c with its own options (null: only read-only). */
    int reopen_all(const std::vector<Opts> &opts, Error **errp)
    {
        // Needs one Opts entry per node, as opts is indexed without a check. Read-only is added to
        // each, so that there is a flag change to apply or to roll back even when an entry is
        // empty.
        BlockReopenQueue *queue = nullptr;
        for (size_t i = 0; i < abc_.size(); i++) {
            YDict *d = test_options(opts[i]);
            ydict_put_bool(d, BDRV_OPT_READ_ONLY, true);
            queue = bdrv_reopen_queue(queue, abc_[i], d, true);
        }
        return bdrv_reopen_multiple(queue, errp);
    }

    void expect_unchanged()
    {
        for (BlockDriverState *bs : abc_) {
            // Compares the whole flag word and not just the read-write bit, so any flag left
            // behind by an aborted reopen shows up.
            EXPECT_EQ(bs->open_flags, BDRV_O_RDWR) << bs->node_name;
            EXPECT_EQ(opt(bs, "x"), "1");
            EXPECT_FALSE(ydict_haskey(bs->options, BDRV_OPT_READ_ONLY));
            // A failed ASSERT returns from this helper, so the next line cannot follow a null
            // file. The calling case goes on after it.
            ASSERT_TRUE(bs->file);
            EXPECT_EQ(bs->file->bs->open_flags, BDRV_O_RDWR);
        }
        expect_idle();
    }

    std::vector<BlockDriverState *> abc_;
};

TEST_F(ReopenQueue, a_failing_third_driver_prepare_aborts_the_first_two_only)
{
    /* c's format prepare fails; a's and b's (and their files') succeed. */
    fmt_->drv.bdrv_reopen_prepare = [](BDRVReopenState *s, BlockReopenQueue *,
                                       Error **errp) -> int {
        // The replacement logs by itself to keep the call order visible. It leaves out the flags,
        // hence "(a)" for the format nodes but "(a-file, 0x4000)" for the files.
        test_log_call(test_block_driver_of(s->bs->drv), "bdrv_reopen_prepare", "%s",
                      s->bs->node_name);
        if (!strcmp(s->bs->node_name, "c")) {
            error_setg(errp, "c refuses");
            return -EIO;
        }
        return 0;
    };
    ErrorCatch err;

    EXPECT_EQ(reopen_all({{}, {}, {}}, &err.err), -EIO);
    EXPECT_EQ(err.text(), "c refuses");
    // c gets no abort because its prepare failed, and c-file is absent because the queue stopped
    // before reaching it. The four entries that did prepare are aborted in queue order.
    EXPECT_THAT(
        reopen_calls(),
        ElementsAre("fmt.bdrv_reopen_prepare(a)", "proto.bdrv_reopen_prepare(a-file, 0x4000)",
                    "fmt.bdrv_reopen_prepare(b)", "proto.bdrv_reopen_prepare(b-file, 0x4000)",
                    "fmt.bdrv_reopen_prepare(c)", "fmt.bdrv_reopen_abort(a)",
                    "proto.bdrv_reopen_abort(a-file)", "fmt.bdrv_reopen_abort(b)",
                    "proto.bdrv_reopen_abort(b-file)"));
    expect_unchanged();
}

TEST_F(ReopenQueue, a_third_entry_failing_after_its_driver_prepared_is_aborted_once_by_itself)
{
    ErrorCatch err;

    // The driver accepts c and the changed node name is found afterwards, so c's driver has
    // prepared state to give up although c's entry as a whole failed.
    EXPECT_EQ(reopen_all({{}, {}, {{"node-name", "renamed"}}}, &err.err), -EINVAL);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_REOPEN_CHANGE, "node-name"));
    // c's abort comes first since the failing entry cleans up after itself. The rollback of the
    // queue then covers the entries before it, a to b-file, and must not reach c a second time.
    EXPECT_THAT(reopen_calls(),
                ElementsAre("fmt.bdrv_reopen_prepare(a, 0x0)",
                            "proto.bdrv_reopen_prepare(a-file, 0x4000)",
                            "fmt.bdrv_reopen_prepare(b, 0x0)",
                            "proto.bdrv_reopen_prepare(b-file, 0x4000)",
                            "fmt.bdrv_reopen_prepare(c, 0x0)", "fmt.bdrv_reopen_abort(c)",
                            "fmt.bdrv_reopen_abort(a)", "proto.bdrv_reopen_abort(a-file)",
                            "fmt.bdrv_reopen_abort(b)", "proto.bdrv_reopen_abort(b-file)"));
    expect_unchanged();
}

TEST_F(ReopenQueue, a_permission_refresh_failure_aborts_every_entry)
{
    // The check slot is filled first so that there is something to fail. It belongs to the files'
    // driver and is outside the reopen slots, so all driver prepares can succeed before
    // permissions are refreshed.
    test_block_driver_fill(proto_.get(), "bdrv_check_perm");
    test_block_driver_fail(proto_.get(), "bdrv_check_perm", EPERM);
    ErrorCatch err;

    EXPECT_EQ(reopen_all({{}, {}, {}}, &err.err), -EPERM);
    EXPECT_THAT(err.text(), testing::HasSubstr(string_printf(TEST_DRIVER_MSG_FAILED, "proto",
                                                             "bdrv_check_perm")));
    std::vector<std::string> aborts;
    for (const std::string &call : reopen_calls()) {
        if (call.find("abort") != std::string::npos) {
            aborts.push_back(call);
        }
    }
    // All six entries are aborted, c and c-file included, as each of them had prepared by the time
    // the refresh failed.
    EXPECT_THAT(aborts,
                ElementsAre("fmt.bdrv_reopen_abort(a)", "proto.bdrv_reopen_abort(a-file)",
                            "fmt.bdrv_reopen_abort(b)", "proto.bdrv_reopen_abort(b-file)",
                            "fmt.bdrv_reopen_abort(c)", "proto.bdrv_reopen_abort(c-file)"));
    expect_unchanged();
}

TEST_F(ReopenQueue, commits_run_last_queued_first_and_commit_posts_after_them)
{
    ASSERT_EQ(reopen_all({{}, {}, {}}, &error_abort), 0);
    std::vector<std::string> finishing;
    for (const std::string &call : reopen_calls()) {
        // Matches "bdrv_reopen_commit" and "bdrv_reopen_commit_post" alike, so one list shows the
        // order within both rounds and between them.
        if (call.find("commit") != std::string::npos) {
            finishing.push_back(call);
        }
    }
    // The queue order a, a-file, b, b-file, c, c-file is walked backwards, which commits each file
    // before the format node above it.
    EXPECT_THAT(
        finishing,
        ElementsAre("proto.bdrv_reopen_commit(c-file)", "fmt.bdrv_reopen_commit(c)",
                    "proto.bdrv_reopen_commit(b-file)", "fmt.bdrv_reopen_commit(b)",
                    "proto.bdrv_reopen_commit(a-file)", "fmt.bdrv_reopen_commit(a)",
                    "proto.bdrv_reopen_commit_post(c-file)", "fmt.bdrv_reopen_commit_post(c)",
                    "proto.bdrv_reopen_commit_post(b-file)", "fmt.bdrv_reopen_commit_post(b)",
                    "proto.bdrv_reopen_commit_post(a-file)", "fmt.bdrv_reopen_commit_post(a)"));
    for (BlockDriverState *bs : abc_) {
        EXPECT_FALSE(bs->open_flags & BDRV_O_RDWR);
    }
    expect_idle();
}

/* Child switches: n with backing b (which has file bf) and a filter chain to choose from. */
class ReopenChildren : public Reopen {
protected:
    void SetUp() override
    {
        Reopen::SetUp();
        n_ = node(fmt_.get(), "n");
        b_ = node(fmt_.get(), "b");
        other_ = node(fmt_.get(), "other");
        // A plain link without inherits_from: b keeps options of its own and is not reopened along
        // with n.
        test_child_link(n_, b_, "backing", BDRV_CHILD_COW);
        test_block_calls_clear();
    }

    int reopen_n(const Opts &extra, Error **errp)
    {
        // The options are passed as the complete set, so "driver" has to be there each time, and
        // callers have to name "backing" while n has a backing child.
        Opts opts = {{"driver", "fmt"}, {"node-name", "n"}};
        opts.insert(opts.end(), extra.begin(), extra.end());
        return reopen(n_, opts, false, errp);
    }

    BlockDriverState *n_, *b_, *other_;
};

TEST_F(ReopenChildren, backing_null_detaches_the_backing_child_and_no_option_names_it)
{
    // A null value asks for the child to be detached. Leaving the key out is something else and is
    // refused, as the first case of the bad-options table shows.
    ASSERT_EQ(reopen_n({{"backing", nullptr}}, &error_abort), 0);
    EXPECT_EQ(n_->backing, nullptr);
    EXPECT_TRUE(YLIST_EMPTY(&b_->parents));
    // The edge in the graph is the record of the child. A name kept in the dictionaries as well
    // would go stale at the next switch.
    EXPECT_FALSE(ydict_haskey(n_->options, "backing"));
    EXPECT_FALSE(ydict_haskey(n_->explicit_options, "backing"));
    expect_idle();
}

TEST_F(ReopenChildren,
       backing_naming_another_node_switches_and_keeps_the_option_dictionaries_clean)
{
    ASSERT_EQ(reopen_n({{"backing", "other"}}, &error_abort), 0);
    ASSERT_TRUE(n_->backing);
    EXPECT_EQ(n_->backing->bs, other_);
    EXPECT_TRUE(YLIST_EMPTY(&b_->parents));
    EXPECT_FALSE(ydict_haskey(n_->options, "backing"));
    EXPECT_THAT(reopen_calls(),
                ElementsAre("fmt.bdrv_reopen_prepare(n, 0x2002)", "fmt.bdrv_reopen_commit(n)",
                            "fmt.bdrv_reopen_commit_post(n)"))
        << "the node switched to is not reopened";
    expect_idle();
}

TEST_F(ReopenChildren,
       backing_naming_the_current_node_or_the_one_below_its_implicit_filter_changes_nothing)
{
    ASSERT_EQ(reopen_n({{"backing", "b"}}, &error_abort), 0);
    EXPECT_EQ(n_->backing->bs, b_);

    /* An implicit filter (a job's) between n and b. */
    BlockDriverState *f = node(filter_.get(), "f");
    // This flag makes the reopen look through f: the chain becomes n, f, b, and "backing" set to
    // "b" then counts as naming the current child.
    f->implicit = true;
    test_child_link(f, b_, "file", BDRV_CHILD_FILTERED_PRIMARY);
    /* Draining b quiesces n and f, its parents, for the move of n's edge. */
    bdrv_drained_begin(b_);
    {
        // Changing an edge needs the graph write lock. The inner block releases it before the
        // drained section ends, and the transaction is committed while the lock is still held.
        TestGraphWrlock lock;
        Transaction *tran = tran_new();
        bdrv_replace_child_tran(n_->backing, f, tran, false);
        tran_commit(tran);
    }
    bdrv_drained_end(b_);
    test_main_loop_settle();

    ASSERT_EQ(reopen_n({{"backing", "b"}}, &error_abort), 0);
    EXPECT_EQ(n_->backing->bs, f) << "the implicit filter stays";

    ErrorCatch err;
    // "other" is neither f nor the node below it, so switching would silently drop the implicit
    // filter. The request is refused and the chain stays as it is.
    EXPECT_EQ(reopen_n({{"backing", "other"}}, &err.err), -EPERM);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_REPLACE_IMPLICIT, "backing", "n"));
    EXPECT_EQ(n_->backing->bs, f);
    expect_idle();
}

TEST_F(ReopenChildren, a_node_above_is_refused_as_a_cycle)
{
    BlockDriverState *up = node(fmt_.get(), "up");
    // up already has n below it. Taking up as n's backing node would close the loop n, up, n.
    test_child_link(up, n_, "file", (BdrvChildRole)(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY));
    ErrorCatch err;

    EXPECT_EQ(reopen_n({{"backing", "up"}}, &err.err), -EINVAL);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_ATTACH_CYCLE, "up", "backing", "n"));
    EXPECT_EQ(n_->backing->bs, b_);
    expect_idle();
}

TEST_F(ReopenChildren, a_filter_without_such_a_child_refuses_one)
{
    BlockDriverState *f = node(filter_.get(), "f");
    ErrorCatch err;

    // f was made without children, so there is no file edge to replace. Driver and node name are
    // repeated unchanged, which leaves the new child as the one thing to refuse.
    EXPECT_EQ(
        reopen(f, {{"driver", "flt"}, {"node-name", "f"}, {"file", "other"}}, false, &err.err),
        -EINVAL);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_FILTER_NO_CHILD, "f", "flt", "file"));
    EXPECT_EQ(f->file, nullptr);
    expect_idle();
}

TEST_F(ReopenChildren, a_child_named_by_its_own_node_is_reopened_with_its_old_options)
{
    BlockDriverState *file = node(proto_.get(), "nf", {{"size", "512"}});
    inheriting(n_, file, "file", (BdrvChildRole)(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY));
    test_block_calls_clear();

    ASSERT_EQ(reopen_n({{"backing", "b"}, {"file", "nf"}, {"read-only", "on"}}, &error_abort),
              0);
    EXPECT_EQ(n_->file->bs, file);
    // n's options were given as a complete set, but this does not carry over to the child: "size"
    // was not passed and still has its old value.
    EXPECT_EQ(opt(file, "size"), "512");
    EXPECT_FALSE(file->open_flags & BDRV_O_RDWR);
    EXPECT_FALSE(ydict_haskey(n_->options, "file"));
    EXPECT_THAT(reopen_calls(), testing::Contains("proto.bdrv_reopen_commit(nf)"));

    // Second round: "file" now names a different node. nf leaves n in this same reopen, so it gets
    // no commit, although it still inherited from n when the reopen began.
    BlockDriverState *nf2 = node(proto_.get(), "nf2");
    test_block_calls_clear();
    ASSERT_EQ(reopen_n({{"backing", "b"}, {"file", "nf2"}, {"read-only", "on"}}, &error_abort),
              0);
    EXPECT_EQ(n_->file->bs, nf2);
    EXPECT_THAT(reopen_calls(), testing::Not(testing::Contains("proto.bdrv_reopen_commit(nf)")))
        << "a child that is switched away is not reopened";
    expect_idle();
}

} // namespace

} // namespace reopen_test
