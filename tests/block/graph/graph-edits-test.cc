/*
 * Graph edits: moving the parents of one node to another (frozen edges,
 * edges that would close a loop, edges that stay at their node), dropping a
 * filter, appending a node, pointing one edge elsewhere (with the resize
 * notice and a full undo on failure, also through blk_replace_bs, whose
 * backend's held-back requests go to the new root), replace
 * checks, freezing chains, dropping the intermediate images of a chain with
 * the backing names rewritten, the backing-file and check operations, and
 * closing everything. After any failed edit, edges, references and
 * quiesce counters are as before.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/io.h"
#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/transactions.h"

namespace graph_edits_test {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace {

/* A format "fmt" and a filter "flt" (filtered child as backing), and test parents. */
class GraphEdits : public BlockGraphNodesTest {
protected:
    void SetUp() override
    {
        BlockGraphNodesTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        flt_ = test_block_driver_make(TEST_DRIVER_FILTER, "flt");
        // The tests link a filter's child as "backing", so the driver has to declare that this is
        // where its filtered child sits.
        flt_->drv.filtered_child_is_backing = true;
        // bdrv_check_perm is filled so that a test can make the permission step fail with
        // test_block_driver_fail and watch the edit being undone.
        for (TestBlockDriver *t : {fmt_.get(), flt_.get()}) {
            test_block_driver_fill(t, "bdrv_child_perm");
            test_block_driver_fill(t, "bdrv_check_perm");
        }
    }

    void TearDown() override
    {
        // A test may end with an edge still frozen, as q does in the first one, so the mark is
        // cleared before the unlink. Edges go before the classes that describe them, and before
        // the nodes they point at.
        for (BdrvChild *c : parent_edges_) {
            c->frozen = false;
            test_child_unlink(c);
        }
        parents_.clear();
        BlockGraphNodesTest::TearDown();
        flt_.reset();
        fmt_.reset();
    }

    /* A test parent "name" whose edge "name" points at bs. */
    BdrvChild *parent(const char *name, BlockDriverState *bs, bool stay_at_node = false)
    {
        // parents_ keeps the class alive for as long as the edge uses it. The newest class is
        // parents_.back(), which is how the resize test gets at its callbacks.
        parents_.push_back(test_child_class_make(name));
        // Set before the link, so that the edge has this behaviour from the start.
        parents_.back()->klass.stay_at_node = stay_at_node;
        parent_edges_.push_back(test_child_class_link(parents_.back().get(), bs, name));
        return parent_edges_.back();
    }

    /* from and to drained, under the write lock, for a replace. */
    int replace(BlockDriverState *from, BlockDriverState *to, bool auto_skip, Error **errp)
    {
        // Draining may have to poll, so it is done before the write lock is taken, and it ends, in
        // reverse order, after the lock is released. The settle then lets the main loop run what
        // is pending, so that callers check a graph at rest.
        bdrv_drained_begin(from);
        bdrv_drained_begin(to);
        bdrv_graph_wrlock();
        int ret = bdrv_replace_node_common(from, to, auto_skip, false, errp);
        bdrv_graph_wrunlock();
        bdrv_drained_end(to);
        bdrv_drained_end(from);
        test_main_loop_settle();
        return ret;
    }

    void expect_idle()
    {
        // A drained section left open shows up as a count on a node or as a parent still marked
        // quiesced, so both sides are looked at. The walk reads each node in nodes_, which is why
        // a test that frees a node must take it off that list first.
        for (BlockDriverState *bs : nodes_) {
            EXPECT_EQ(bs->quiesce_counter, 0) << bs->node_name;
        }
        for (BdrvChild *c : parent_edges_) {
            EXPECT_FALSE(c->quiesced_parent) << c->name;
        }
    }

    // Nodes point at these drivers, so TearDown resets them after the base class has run.
    TestBlockDriverPtr fmt_, flt_;
    std::vector<TestChildClassPtr> parents_;
    std::vector<BdrvChild *> parent_edges_;
};

TEST_F(GraphEdits, a_frozen_parent_edge_makes_a_replace_fail_and_change_nothing)
{
    BlockDriverState *from = node(fmt_.get(), "from");
    BlockDriverState *to = node(fmt_.get(), "to");
    BdrvChild *p = parent("p", from);
    // Of the two parents q alone is frozen, so p staying where it was shows that the replace is
    // all or nothing.
    BdrvChild *q = parent("q", from);
    q->frozen = true;
    ErrorCatch err;

    // auto_skip is on here, and the frozen edge still fails the call: skipping does not extend to
    // frozen edges.
    EXPECT_EQ(replace(from, to, true, &err.err), -EPERM);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_CANNOT_CHANGE_LINK, "q", "from"));
    EXPECT_EQ(p->bs, from);
    EXPECT_EQ(q->bs, from);
    // Three references on from: the test's own, p's and q's. to has just the test's, so no edge
    // had kept one on it.
    EXPECT_EQ(from->refcnt, 3);
    EXPECT_EQ(to->refcnt, 1);
    expect_idle();
}

TEST_F(GraphEdits, an_edge_that_would_close_a_loop_stays_with_auto_skip_and_fails_without)
{
    BlockDriverState *from = node(fmt_.get(), "from");
    BlockDriverState *to = node(fmt_.get(), "to");
    // to already has from as its file child. If this edge followed the others to to, the node
    // would become its own child.
    BdrvChild *below = test_child_link(to, from, "file",
                                       (BdrvChildRole)(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY));
    BdrvChild *p = parent("p", from);
    ErrorCatch err;

    /* p comes first in from's parents, so it moves before the loop edge is met. */
    EXPECT_EQ(replace(from, to, false, &err.err), -EINVAL);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_SHOULD_NOT_CHANGE, "file", "from"));
    EXPECT_EQ(p->bs, from) << "undone";
    EXPECT_EQ(below->bs, from);
    EXPECT_EQ(to->refcnt, 1);

    // With auto_skip the same graph gives success: p moves, and the loop edge is left behind
    // instead of failing the call.
    ASSERT_EQ(replace(from, to, true, &error_abort), 0);
    EXPECT_EQ(p->bs, to);
    EXPECT_EQ(below->bs, from);
    EXPECT_EQ(from->refcnt, 2) << "the test's and the loop edge's";
    // p took its reference along: from drops from 3 to 2, and to rises from 1 to 2.
    EXPECT_EQ(to->refcnt, 2);
    expect_idle();
}

TEST_F(GraphEdits, a_parent_that_stays_at_its_node_is_not_moved)
{
    BlockDriverState *from = node(fmt_.get(), "from");
    BlockDriverState *to = node(fmt_.get(), "to");
    // Both parents start at from, and their classes differ in stay_at_node, so it is the flag that
    // decides which edge moves.
    BdrvChild *job = parent("job", from, true);
    BdrvChild *p = parent("p", from);

    ASSERT_EQ(replace(from, to, true, &error_abort), 0);
    EXPECT_EQ(job->bs, from);
    EXPECT_EQ(p->bs, to);
    expect_idle();
}

TEST_F(GraphEdits, dropping_a_filter_leaves_its_parents_on_the_filtered_child)
{
    BlockDriverState *f = node(flt_.get(), "f");
    BlockDriverState *c = node(fmt_.get(), "c");
    test_child_link(f, c, "backing", BDRV_CHILD_FILTERED_PRIMARY);
    BdrvChild *p = parent("p", f);

    // Called without the drains and the write lock that replace() puts around its call; the test
    // holds neither here.
    ASSERT_EQ(bdrv_drop_filter(f, &error_abort), 0);
    test_main_loop_settle();
    EXPECT_EQ(p->bs, c);
    EXPECT_TRUE(YLIST_EMPTY(&f->children));
    EXPECT_TRUE(YLIST_EMPTY(&f->parents));
    EXPECT_EQ(f->refcnt, 1) << "only the test's reference is left";

    // The unref below drops f's last reference, so f leaves nodes_ first; otherwise expect_idle
    // and TearDown would touch a freed node.
    std::erase(nodes_, f);
    bdrv_unref(f);
    EXPECT_THAT(test_all_node_names(), testing::Not(testing::Contains("f")));
    expect_idle();
}

TEST_F(GraphEdits, dropping_a_parentless_filter_that_held_the_only_reference_frees_its_child)
{
    // f has no parent in this test, so there is no edge to move up to c: the drop just takes the
    // child away from f.
    BlockDriverState *f = node(flt_.get(), "f");
    BlockDriverState *c = node(fmt_.get(), "c");
    test_child_link(f, c, "backing", BDRV_CHILD_FILTERED_PRIMARY);
    /* Only the filter's edge holds c now. */
    std::erase(nodes_, c);
    // This gives back the reference that came with node(), and the count on c goes from 2 to 1.
    bdrv_unref(c);

    /* The drained section on c ends after the edge is gone: c must outlive it. */
    ASSERT_EQ(bdrv_drop_filter(f, &error_abort), 0);
    test_main_loop_settle();
    EXPECT_TRUE(YLIST_EMPTY(&f->children));
    EXPECT_THAT(test_all_node_names(), testing::Not(testing::Contains("c")));

    std::erase(nodes_, f);
    bdrv_unref(f);
    expect_idle();
}

TEST_F(GraphEdits, append_attaches_the_old_top_as_backing_with_the_role_of_the_new_node)
{
    // bdrv_append takes no role argument, so the role has to follow from the kind of the new
    // node's driver. One case for each kind.
    struct Case {
        TestBlockDriver *t;
        BdrvChildRole role;
    } cases[] = {
        {flt_.get(), BDRV_CHILD_FILTERED_PRIMARY},
        {fmt_.get(), BDRV_CHILD_COW},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string top_name = "top" + std::to_string(i), new_name = "new" + std::to_string(i);
        BlockDriverState *top = node(fmt_.get(), top_name.c_str());
        BlockDriverState *bs_new = node(c.t, new_name.c_str());
        // The nodes of both rounds live until TearDown, so their names must differ: top0, new0 and
        // p0, then top1, new1 and p1. i is raised here, after its last use in the round.
        BdrvChild *p = parent(("p" + std::to_string(i++)).c_str(), top);

        ASSERT_EQ(bdrv_append(bs_new, top, &error_abort), 0);
        ASSERT_TRUE(bs_new->backing);
        EXPECT_EQ(bs_new->backing->bs, top);
        EXPECT_STREQ(bs_new->backing->name, "backing");
        EXPECT_EQ(bs_new->backing->role, c.role);
        // p moved up to the new node while the new node's own edge stayed on top; had that one
        // moved too, the graph would have a loop.
        EXPECT_EQ(p->bs, bs_new);
    }
    expect_idle();
}

TEST_F(GraphEdits, a_failed_append_leaves_the_graph_as_it_was)
{
    BlockDriverState *top = node(fmt_.get(), "top");
    BlockDriverState *bs_new = node(fmt_.get(), "new");
    BdrvChild *p = parent("p", top);
    // The failure is set on the driver, which top and the new node share, so a permission check on
    // either of them is refused.
    test_block_driver_fail(fmt_.get(), "bdrv_check_perm", EPERM);
    ErrorCatch err;

    EXPECT_LT(bdrv_append(bs_new, top, &err.err), 0);
    test_main_loop_settle();
    EXPECT_THAT(err.text(), HasSubstr("bdrv_check_perm failed"));
    EXPECT_EQ(bs_new->backing, nullptr);
    EXPECT_EQ(p->bs, top);
    // The test's reference and p's. A backing edge left half undone would show as a third one
    // here, or as a backing child on the new node above.
    EXPECT_EQ(top->refcnt, 2);
    EXPECT_EQ(bs_new->refcnt, 1);
    // Switched off again, so that the unlinking in TearDown does not run into the same refusal.
    test_block_driver_fail(fmt_.get(), "bdrv_check_perm", 0);
    expect_idle();
}

TEST_F(GraphEdits, check_to_replace_node_names_what_stands_in_the_way)
{
    BlockDriverState *x = node(fmt_.get(), "x");
    BlockDriverState *other = node(fmt_.get(), "other");
    BlockDriverState *f = node(flt_.get(), "f");
    // f stands directly above x, while other has no edge to x at all; this is what sets the cases
    // below apart.
    test_child_link(f, x, "backing", BDRV_CHILD_FILTERED_PRIMARY);
    test_block_driver_fill(fmt_.get(), "bdrv_recurse_can_replace");
    ErrorCatch err;

    EXPECT_EQ(check_to_replace_node(x, "nowhere", &err.err), nullptr);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_REPLACE_NOT_FOUND, "nowhere"));

    /* The node itself, and a filter above it, show its data unchanged. */
    EXPECT_EQ(check_to_replace_node(x, "x", &error_abort), x);
    EXPECT_EQ(check_to_replace_node(f, "x", &error_abort), x);

    /* A format asks its driver, which says no. */
    err.clear();
    EXPECT_EQ(check_to_replace_node(other, "x", &err.err), nullptr);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_ABRUPT_REPLACE, "x", "other"));
    EXPECT_THAT(test_block_driver_calls(fmt_.get()),
                testing::Contains("bdrv_recurse_can_replace(other, x)"));
    // The same call as before with nothing but the driver's answer changed, so the earlier refusal
    // came from that answer.
    fmt_->can_replace = true;
    EXPECT_EQ(check_to_replace_node(other, "x", &error_abort), x);

    // The blocker refers to reason while it stands, and the unblock is given the same pointer, so
    // the error is freed after it.
    Error *reason = nullptr;
    error_setg(&reason, "in use by a test");
    bdrv_op_block(x, BLOCK_OP_TYPE_REPLACE, reason);
    err.clear();
    EXPECT_EQ(check_to_replace_node(x, "x", &err.err), nullptr);
    // The message is the busy text for x followed by the blocker's own reason, so the caller
    // learns who holds the node.
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_NODE_BUSY, "x") + "in use by a test");
    bdrv_op_unblock(x, BLOCK_OP_TYPE_REPLACE, reason);
    error_free(reason);
}

/* A driver on the registry's list for one test (insertion finds drivers by name). */
struct ScopedRegistration {
    explicit ScopedRegistration(BlockDriver *drv) : drv_(drv) { bdrv_register(drv); }
    ~ScopedRegistration()
    {
        // The list must let go of the driver before the test frees it, or a later lookup by name
        // would walk into freed memory.
        YLIST_REMOVE(drv_, list);
        // The record keeps no pointer into the list it has left.
        drv_->list.le_prev = nullptr;
    }
    BlockDriver *drv_;
};

TEST_F(GraphEdits, insert_node_puts_a_new_node_above_or_says_why_not)
{
    TestBlockDriverPtr ins = test_block_driver_make(TEST_DRIVER_FORMAT, "ins-fmt");
    test_block_driver_fill(ins.get(), "bdrv_child_perm");
    // Declared after ins and therefore destroyed before it: the driver is off the list by the time
    // its memory goes.
    ScopedRegistration registration(&ins->drv);
    BlockDriverState *bs = node(fmt_.get(), "bs");
    BdrvChild *p = parent("p", bs);
    // The cases fail at different points: no driver given, a driver that is not registered, and a
    // good driver whose node name is taken by bs. The last message comes behind a prefix that
    // tells which step failed.
    struct Case {
        TestOpts opts;
        std::string error;
    } cases[] = {
        {{{"node-name", "x"}}, BLOCK_MSG_DRIVER_NOT_SPECIFIED},
        {{{"driver", "nope"}}, string_printf(BLOCK_MSG_UNKNOWN_DRIVER_COLON, "nope")},
        {{{"driver", "ins-fmt"}, {"node-name", "bs"}},
         std::string(BLOCK_MSG_COULD_NOT_CREATE_NODE) +
             string_printf(BLOCK_MSG_DUPLICATE_NODE_NAME, "bs")},
    };
    for (const Case &c : cases) {
        ErrorCatch err;
        EXPECT_EQ(bdrv_insert_node(bs, test_options(c.opts), BDRV_O_RDWR, &err.err), nullptr);
        EXPECT_EQ(err.text(), c.error);
        EXPECT_EQ(p->bs, bs);
    }

    /* A frozen parent edge refuses the move: the new node goes again. */
    p->frozen = true;
    ErrorCatch err;
    EXPECT_EQ(bdrv_insert_node(bs, test_options({{"driver", "ins-fmt"}, {"node-name", "new"}}),
                               BDRV_O_RDWR, &err.err),
              nullptr);
    // The prefix names the step, and the rest is the cause, the same message that a direct replace
    // gives for a frozen edge.
    EXPECT_EQ(err.text(), std::string(BLOCK_MSG_COULD_NOT_REPLACE_NODE) +
                              string_printf(BLOCK_MSG_CANNOT_CHANGE_LINK, "p", "bs"));
    EXPECT_THAT(test_all_node_names(), testing::Not(testing::Contains("new")));
    p->frozen = false;

    // The same options as in the refused call. "new" can be used again because the failed
    // insertion left no node of that name.
    BlockDriverState *new_bs =
        bdrv_insert_node(bs, test_options({{"driver", "ins-fmt"}, {"node-name", "new"}}),
                         BDRV_O_RDWR, &error_abort);
    ASSERT_TRUE(new_bs);
    test_main_loop_settle();
    EXPECT_EQ(p->bs, new_bs);
    EXPECT_STREQ(new_bs->node_name, "new");
    EXPECT_EQ(new_bs->drv, &ins->drv);
    EXPECT_FALSE(ydict_haskey(new_bs->options, "driver") &&
                 ydict_haskey(new_bs->explicit_options, "node-name"))
        << "driver and node name are not driver options";
    // p holds the new node, so it goes first, and it leaves parent_edges_ so that TearDown does
    // not unlink it twice. The unref then releases the new node while ins, local to this test,
    // still exists.
    test_child_unlink(p);
    std::erase(parent_edges_, p);
    bdrv_unref(new_bs);
    expect_idle();
}

// At file scope because the resize callback is a plain function pointer: the lambda that counts
// cannot capture a local. The test sets it to 0 before use.
std::atomic<int> resizes;

TEST_F(GraphEdits, pointing_an_edge_at_a_node_of_another_length_tells_the_parent_on_commit)
{
    BlockDriverState *a = node(fmt_.get(), "a");
    BlockDriverState *b = node(fmt_.get(), "b");
    BlockDriverState *same = node(fmt_.get(), "same");
    // a and same are 8 sectors long and b is 16, so going from a to same keeps the length and
    // going from same to b changes it.
    a->total_sectors = same->total_sectors = 8;
    b->total_sectors = 16;
    BdrvChild *p = parent("p", a);
    parents_.back()->klass.resize = [](BdrvChild *) { resizes++; };
    resizes = 0;

    // Makes one edit as its own transaction. The edge is changed under the write lock, and the
    // transaction ends after the lock is released: aborted when the edit failed, committed
    // otherwise. The result of the edit is passed on either way.
    auto point = [&](BlockDriverState *to, Error **errp) {
        Transaction *tran = tran_new();
        bdrv_graph_wrlock();
        int ret = bdrv_replace_child_bs(p, to, tran, true, errp);
        bdrv_graph_wrunlock();
        if (ret < 0) {
            tran_abort(tran);
        } else {
            tran_commit(tran);
        }
        test_main_loop_settle();
        return ret;
    };

    ASSERT_EQ(point(same, &error_abort), 0);
    EXPECT_EQ(p->bs, same);
    EXPECT_EQ(resizes, 0) << "same length";
    ASSERT_EQ(point(b, &error_abort), 0);
    EXPECT_EQ(p->bs, b);
    EXPECT_EQ(resizes, 1);

    /* A refused edit: everything back, nothing told. */
    test_block_driver_fail(fmt_.get(), "bdrv_check_perm", EPERM);
    ErrorCatch err;
    // The edge is on b with 16 sectors and a has 8, so this edit, had it been committed, would
    // have counted a second resize.
    EXPECT_LT(point(a, &err.err), 0);
    EXPECT_THAT(err.text(), HasSubstr("bdrv_check_perm failed"));
    test_block_driver_fail(fmt_.get(), "bdrv_check_perm", 0);
    EXPECT_EQ(p->bs, b);
    EXPECT_EQ(resizes, 1);
    EXPECT_EQ(a->refcnt, 1);
    // The test's reference and p's. The passing visits to same and a left nothing behind on
    // either.
    EXPECT_EQ(b->refcnt, 2);
    EXPECT_EQ(same->refcnt, 1);
    expect_idle();
}

TEST_F(GraphEdits, blk_replace_bs_points_the_root_elsewhere_or_keeps_the_old_one)
{
    BlockDriverState *a = node(fmt_.get(), "a");
    BlockDriverState *b = node(fmt_.get(), "b");
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    ASSERT_EQ(blk_insert_bs(blk, a, &error_abort), 0);

    ASSERT_EQ(blk_replace_bs(blk, b, &error_abort), 0);
    test_main_loop_settle();
    EXPECT_EQ(blk_bs(blk), b);
    // The root's reference moved with it: a goes from 2 back to 1, and b from 1 to 2.
    EXPECT_EQ(a->refcnt, 1);
    EXPECT_EQ(b->refcnt, 2);

    test_block_driver_fail(fmt_.get(), "bdrv_check_perm", EPERM);
    ErrorCatch err;
    // Now the permission check refuses the way back to a, and the root has to stay on b with the
    // counts unchanged.
    EXPECT_LT(blk_replace_bs(blk, a, &err.err), 0);
    test_main_loop_settle();
    test_block_driver_fail(fmt_.get(), "bdrv_check_perm", 0);
    EXPECT_THAT(err.text(), HasSubstr("bdrv_check_perm failed"));
    EXPECT_EQ(blk_bs(blk), b);
    EXPECT_EQ(a->refcnt, 1);
    EXPECT_EQ(b->refcnt, 2);
    expect_idle();
    blk_unref(blk);
}

/* A read through a backend, run in a coroutine of the main context. */
struct BackendRead {
    BlockBackend *blk;
    std::vector<uint8_t> buf = std::vector<uint8_t>(512);
    // 1 is neither success nor a negative errno, so a read that has not set its result cannot pass
    // for either.
    int ret = 1;
    bool done = false;

    // The coroutine is handed a bare pointer, so the BackendRead must outlive it; the test does
    // not return before done is set.
    static void entry(void *opaque)
    {
        BackendRead *r = static_cast<BackendRead *>(opaque);
        r->ret = blk_co_pread(r->blk, 0, 512, r->buf.data(), BdrvRequestFlags(0));
        // Set last, so that whoever sees done can also rely on ret.
        r->done = true;
    }
};

TEST_F(GraphEdits, blk_replace_bs_request_held_back_while_drained_goes_to_the_new_node)
{
    test_block_driver_fill_io(fmt_.get(), TEST_IO_PLAIN);
    BlockDriverState *a = node(fmt_.get(), "a", {{"size", "65536"}});
    BlockDriverState *b = node(fmt_.get(), "b", {{"size", "65536"}});
    test_node_refresh(a);
    test_node_refresh(b);
    BlockBackend *blk =
        blk_new(yova_get_aio_context(), BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL);
    ASSERT_EQ(blk_insert_bs(blk, a, &error_abort), 0);
    BackendRead r{blk};

    // Both nodes are drained before the read starts, so the root is drained before the switch as
    // well as after it, and there is no gap for the request to slip through.
    bdrv_drained_begin(a);
    bdrv_drained_begin(b);
    yova_aio_coroutine_enter(yova_get_aio_context(),
                             yova_coroutine_create(BackendRead::entry, &r));
    // Gives the coroutine a chance to go on; that done is still false afterwards means it is being
    // held, not merely that it has not had its turn.
    test_main_loop_settle();
    EXPECT_FALSE(r.done) << "held back while the root is drained";

    ASSERT_EQ(blk_replace_bs(blk, b, &error_abort), 0);
    // a is no longer the root by now, so ending its drained section must not let the request go.
    bdrv_drained_end(a);
    test_main_loop_settle();
    EXPECT_FALSE(r.done) << "still held back: the new root is drained too";
    EXPECT_THAT(test_block_driver_calls_starting(fmt_.get(), "bdrv_co_preadv"), IsEmpty());

    bdrv_drained_end(b);
    // The coroutine runs in the main context that is polled here, in this same thread, so a plain
    // bool is enough and a blocking poll is what drives it on.
    while (!r.done) {
        aio_poll(yova_get_aio_context(), true);
    }
    EXPECT_EQ(r.ret, 0);
    /* The root was read after the wait: the request went to the new node only. */
    EXPECT_THAT(test_block_driver_calls_starting(fmt_.get(), "bdrv_co_preadv"),
                ElementsAre("bdrv_co_preadv(b, 0, 512, 1, 0x0)"));
    blk_unref(blk);
    test_main_loop_settle();
    expect_idle();
}

/* top -> mid -> base, all by backing edges. */
class Chains : public GraphEdits {
protected:
    void SetUp() override
    {
        GraphEdits::SetUp();
        top_ = node(fmt_.get(), "top");
        mid_ = node(fmt_.get(), "mid");
        base_ = node(fmt_.get(), "base");
        // The first edge is top_->backing and the second mid_->backing; the tests below follow the
        // chain through these two pointers.
        test_child_link(top_, mid_, "backing", BDRV_CHILD_COW);
        test_child_link(mid_, base_, "backing", BDRV_CHILD_COW);
    }

    BlockDriverState *top_, *mid_, *base_;
};

TEST_F(Chains, freezing_fails_whole_on_a_frozen_middle_edge_or_a_never_freeze_node)
{
    ErrorCatch err;

    // The frozen edge is the second one down from top, so the first edge, which is free, must not
    // be left frozen by the failed call.
    mid_->backing->frozen = true;
    EXPECT_EQ(bdrv_freeze_backing_chain(top_, base_, &err.err), -EPERM);
    // The message names the edge, then the node above it, then the node below it.
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_CHAIN_FROZEN, "backing", "mid", "base"));
    EXPECT_FALSE(top_->backing->frozen);
    mid_->backing->frozen = false;

    // This time both edges are free and the obstacle is a node, the one at the far end of the last
    // edge.
    base_->never_freeze = true;
    err.clear();
    EXPECT_EQ(bdrv_freeze_backing_chain(top_, base_, &err.err), -EPERM);
    EXPECT_EQ(err.text(), string_printf(BLOCK_MSG_NEVER_FREEZE, "backing", "base"));
    EXPECT_FALSE(top_->backing->frozen);
    EXPECT_FALSE(mid_->backing->frozen);

    // The second argument is where freezing stops: from top to mid covers the one edge between
    // them, and mid's own backing edge stays free.
    ASSERT_EQ(bdrv_freeze_backing_chain(top_, mid_, &error_abort), 0);
    EXPECT_TRUE(top_->backing->frozen);
    EXPECT_FALSE(mid_->backing->frozen);
    bdrv_unfreeze_backing_chain(top_, mid_);
    EXPECT_FALSE(top_->backing->frozen);
}

TEST_F(Chains, dropping_the_middle_points_the_parents_at_base_and_rewrites_their_names)
{
    test_block_driver_fill(fmt_.get(), "bdrv_co_change_backing_file");
    // The chain of inheritance runs base to mid to top. With mid dropped, base's link has to skip
    // it and lead to top.
    mid_->inherits_from = top_;
    base_->inherits_from = mid_;
    test_block_calls_clear();

    ASSERT_EQ(bdrv_drop_intermediate(mid_, base_, "base.img", false), 0);
    test_main_loop_settle();
    EXPECT_EQ(top_->backing->bs, base_);
    // The call passes a file name but no format; the "fmt" that goes with it is the name of base's
    // driver.
    EXPECT_THAT(test_block_driver_calls(fmt_.get()),
                testing::Contains("bdrv_co_change_backing_file(top, base.img, fmt)"));
    EXPECT_STREQ(top_->backing_file, "base.img");
    EXPECT_STREQ(top_->backing_format, "fmt");
    EXPECT_EQ(base_->inherits_from, top_) << "base takes over what mid inherited from";
    // mid is out of the chain but still alive through the test's own reference, so it can be
    // looked at here.
    EXPECT_TRUE(YLIST_EMPTY(&mid_->parents));
    expect_idle();
}

TEST_F(Chains, a_failing_rewrite_is_reported_and_returned_while_earlier_ones_stay)
{
    // A driver of its own for the second parent, so that its rewrite can fail while the one for
    // top, on fmt, succeeds.
    TestBlockDriverPtr bad = test_block_driver_make(TEST_DRIVER_FORMAT, "bad");
    test_block_driver_fill(bad.get(), "bdrv_child_perm");
    test_block_driver_fill(bad.get(), "bdrv_co_change_backing_file");
    test_block_driver_fill(fmt_.get(), "bdrv_co_change_backing_file");
    test_block_driver_fail(bad.get(), "bdrv_co_change_backing_file", EIO);
    /* A second parent of mid, linked after top: rewritten after it. */
    BlockDriverState *other = node(bad.get(), "other");
    test_child_link(other, mid_, "backing", BDRV_CHILD_COW);
    // bdrv_drop_intermediate takes no Error argument, so the message for the failed rewrite is
    // looked for on stderr.
    CapturedOutput out(STDERR_FILENO);

    EXPECT_EQ(bdrv_drop_intermediate(mid_, base_, "base.img", false), -EIO);
    EXPECT_THAT(out.take(), HasSubstr(BLOCK_MSG_BACKING_LINK_FAILED));
    test_main_loop_settle();
    // Both edges point at base although the call returned -EIO: a negative result does not mean
    // that the graph is unchanged.
    EXPECT_EQ(top_->backing->bs, base_);
    EXPECT_EQ(other->backing->bs, base_);
    // top's rewrite came before the failure and is not taken back, while other keeps the empty
    // name it had.
    EXPECT_STREQ(top_->backing_file, "base.img");
    EXPECT_STREQ(other->backing_file, "");
    // bad is local and goes at the end of the test, before TearDown, so the node that uses it is
    // released here and then taken off nodes_.
    test_nodes_release({other});
    std::erase(nodes_, other);
    expect_idle();
}

TEST_F(Chains, dropping_fails_with_eio_when_base_is_not_in_the_chain)
{
    // stray is a node like the others but hangs below nothing, so a walk down from mid does not
    // meet it.
    BlockDriverState *stray = node(fmt_.get(), "stray");

    EXPECT_EQ(bdrv_drop_intermediate(mid_, stray, nullptr, false), -EIO);
    EXPECT_EQ(top_->backing->bs, mid_);
    expect_idle();
}

TEST_F(GraphEdits, change_backing_file_checks_its_arguments_before_the_driver)
{
    BlockDriverState *bs = node(fmt_.get(), "n");
    test_block_calls_clear();
    // In order: a format without a file, a file without the format that is required, and good
    // arguments for a driver that lacks the slot. The first two give -EINVAL even though the slot
    // is missing, so the arguments are checked first.
    struct Case {
        const char *file;
        const char *fmt;
        bool require;
        int ret;
    } cases[] = {
        {nullptr, "fmt", false, -EINVAL},
        {"f.img", nullptr, true, -EINVAL},
        {"f.img", nullptr, false, -ENOTSUP},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bdrv_change_backing_file(bs, c.file, c.fmt, c.require), c.ret);
    }
    EXPECT_THAT(test_block_driver_calls(fmt_.get()), IsEmpty());

    test_block_driver_fill(fmt_.get(), "bdrv_co_change_backing_file");
    // The slot exists now, and the bad arguments still do not reach the driver.
    EXPECT_EQ(bdrv_change_backing_file(bs, nullptr, "fmt", false), -EINVAL);
    EXPECT_THAT(test_block_driver_calls(fmt_.get()), IsEmpty());
    EXPECT_EQ(bdrv_change_backing_file(bs, "f.img", "raw", true), 0);
    EXPECT_STREQ(bs->backing_file, "f.img");
    // A successful change updates this copy along with backing_file.
    EXPECT_STREQ(bs->auto_backing_file, "f.img");
    EXPECT_STREQ(bs->backing_format, "raw");
    // Both arguments null is a valid request that removes the backing file: the stored names
    // become empty strings, and the driver's log shows "-" for each.
    EXPECT_EQ(bdrv_change_backing_file(bs, nullptr, nullptr, false), 0);
    EXPECT_STREQ(bs->backing_file, "");
    EXPECT_STREQ(bs->backing_format, "");
    EXPECT_THAT(test_block_driver_calls(fmt_.get()),
                ElementsAre("bdrv_co_change_backing_file(n, f.img, raw)",
                            "bdrv_co_change_backing_file(n, -, -)"));
}

TEST_F(GraphEdits, check_zeroes_the_result_and_returns_the_drivers_answer)
{
    BlockDriverState *bs = node(fmt_.get(), "n");
    BdrvCheckResult res;

    test_block_calls_clear();

    // The driver has no check slot yet, so the call ends here and leaves no entry in the log.
    EXPECT_EQ(bdrv_check(bs, &res, BDRV_FIX_LEAKED), -ENOTSUP);
    test_block_driver_fill(fmt_.get(), "bdrv_co_check");
    fmt_->check_corruptions = 3;
    // Filled with a pattern, so that the zeroes found in leaks and image_end_offset below must
    // have been written during the call.
    memset(&res, 0x5a, sizeof(res));
    EXPECT_EQ(bdrv_check(bs, &res, BDRV_FIX_ERRORS), 0);
    EXPECT_EQ(res.corruptions, 3);
    EXPECT_EQ(res.leaks, 0);
    EXPECT_EQ(res.image_end_offset, 0);
    test_block_driver_fail(fmt_.get(), "bdrv_co_check", EIO);
    EXPECT_EQ(bdrv_check(bs, &res, BDRV_FIX_ERRORS), -EIO);
    // Three calls but two entries, since the first found no slot. The 2 is BDRV_FIX_ERRORS as
    // handed to the driver, and the failing call was logged as well.
    EXPECT_THAT(test_block_driver_calls(fmt_.get()),
                ElementsAre("bdrv_co_check(n, 2)", "bdrv_co_check(n, 2)"));
}

TEST_F(GraphEdits, close_all_leaves_no_node_once_only_backends_hold_them)
{
    BlockDriverState *a = node(fmt_.get(), "a");
    BlockDriverState *b = node(fmt_.get(), "b");
    test_child_link(a, b, "file", (BdrvChildRole)(BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY));
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    ASSERT_EQ(blk_insert_bs(blk, a, &error_abort), 0);
    // The test gives up its own references here, so the list is emptied to keep TearDown from
    // releasing the nodes again. After that the backend holds a, and a's file edge holds b.
    nodes_.clear();
    bdrv_unref(a);
    bdrv_unref(b);
    ASSERT_THAT(test_all_node_names(), ElementsAre("a", "b"));

    bdrv_close_all();
    EXPECT_THAT(test_all_node_names(), IsEmpty());
    // The backend itself survives with no root, because the test still has its reference, which it
    // drops next.
    EXPECT_EQ(blk_bs(blk), nullptr);
    blk_unref(blk);
}

} // namespace

} // namespace graph_edits_test
