/*
 * Elementary edge operations: linking and unlinking keep a parent quiesced
 * through an edge exactly while the edge points at a drained node, and an
 * edge removed inside a transaction is freed by the commit (with its node's
 * reference dropped from a bottom half) or relinked by the abort. Attaching
 * refuses cycles and inactive children, brings parent and child into one
 * context, and a failed attach leaves graph and contexts as they were.
 * Detaching frees the edge, relaxes and re-homes the former child, and
 * clears the inherits_from links that went through the edge. File and
 * backing children are replaced whole or not at all; further children are
 * added and removed through the driver once the checks pass.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "block/graph/block-internal.h"
#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/io/io.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/transactions.h"

namespace child_edges_test {

namespace {

/* Nodes "a" and "b" and a test parent "p" with an edge "e" not linked yet. */
class ChildEdges : public BlockGraphTest {
protected:
    // The edge is built by hand instead of by an attach function, so the tests can drive
    // bdrv_replace_child_noperm() and its kin directly. It asks for no permission (g_new0 leaves
    // perm at 0) and shares all, so it cannot conflict with another user. The call log is cleared
    // last, which drops what the setup itself recorded.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        a_ = test_node_new(t_.get(), "a");
        b_ = test_node_new(t_.get(), "b");
        tc_ = test_child_class_make("p");
        edge_ = g_new0(BdrvChild, 1);
        edge_->name = g_strdup("e");
        edge_->klass = &tc_->klass;
        edge_->opaque = tc_.get();
        edge_->role = BDRV_CHILD_DATA;
        edge_->shared_perm = BLK_PERM_MASK_ALL;
        test_block_calls_clear();
    }

    // Copes with whichever state a test leaves: edge linked, edge unlinked, or edge already freed
    // (edge_ is null). The order matters: the edge is unlinked before it is freed, and tc_ goes
    // after the edge because klass and opaque point into it. The driver goes after the nodes that
    // use it.
    void TearDown() override
    {
        if (edge_) {
            if (edge_->bs) {
                // Unlinking sets edge_->bs to null, so the node is remembered first for dropping
                // the reference that link_new() took. The fixture still holds its own reference on
                // a and b, so this is not the last one.
                BlockDriverState *bs = edge_->bs;
                TestGraphWrlock lock;
                bdrv_replace_child_noperm(edge_, nullptr);
                bdrv_unref(bs);
            }
            // Unlinking already ends the quiesce, so this serves an edge on which
            // bdrv_parent_drained_begin_single() was called and which was then never linked. The
            // begin has to be paired before the edge goes away.
            if (edge_->quiesced_parent) {
                bdrv_parent_drained_end_single(edge_);
            }
            bdrv_child_free(edge_);
        }
        bdrv_unref(b_);
        bdrv_unref(a_);
        tc_.reset();
        t_.reset();
        BlockGraphTest::TearDown();
    }

    /* Quiesces p through the edge, as a new edge starts, and links it to bs (which it refs). */
    void link_new(BlockDriverState *bs)
    {
        // The quiesce begins before the link is made, so p cannot be active in between. If bs
        // turns out to be undrained, bdrv_replace_child_noperm() ends the quiesce itself; if bs is
        // drained, it stays until the drain ends or the edge is unlinked.
        bdrv_parent_drained_begin_single(edge_);
        bdrv_ref(bs);
        TestGraphWrlock lock;
        bdrv_replace_child_noperm(edge_, bs);
    }

    // Counterpart of link_new(): it returns the reference taken there. The node is read before the
    // replace clears edge_->bs, and the reference is dropped only after the inner scope has
    // released the lock.
    void unlink()
    {
        BlockDriverState *bs = edge_->bs;
        {
            TestGraphWrlock lock;
            bdrv_replace_child_noperm(edge_, nullptr);
        }
        bdrv_unref(bs);
    }

    // Polls without blocking until a pass makes no progress, so bottom halves scheduled by other
    // bottom halves run as well. Tests call it before checking a reference count that a commit
    // lowers only later.
    static void run_bottom_halves()
    {
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }

    TestBlockDriverPtr t_;
    TestChildClassPtr tc_;
    BlockDriverState *a_ = nullptr;
    BlockDriverState *b_ = nullptr;
    // Owned by the fixture until a commit frees it. A test that gets that far must set this to
    // null, or TearDown() would touch and free the edge a second time.
    BdrvChild *edge_ = nullptr;
};

TEST_F(ChildEdges, a_new_edge_leaves_its_quiesce_once_linked_to_an_undrained_node)
{
    bdrv_parent_drained_begin_single(edge_);
    EXPECT_TRUE(edge_->quiesced_parent);
    bdrv_ref(a_);
    {
        TestGraphWrlock lock;
        // Clearing here drops the drained_begin recorded above, so the log holds just what the
        // link itself causes.
        test_block_calls_clear();
        bdrv_replace_child_noperm(edge_, a_);
        EXPECT_THAT(test_child_class_calls(tc_.get()), testing::Contains("drained_end(e)"));
    }
    EXPECT_EQ(edge_->bs, a_);
    EXPECT_EQ(YLIST_FIRST(&a_->parents), edge_);
    EXPECT_FALSE(edge_->quiesced_parent);
}

TEST_F(ChildEdges, the_parent_stays_quiesced_exactly_while_the_edge_points_at_a_drained_node)
{
    bdrv_drained_begin(a_);
    link_new(a_);
    EXPECT_TRUE(edge_->quiesced_parent) << "linked to drained a";
    // The node is still drained at this point, yet the quiesce ends: it belongs to the edge's
    // target, not to the parent, and an edge without a target has nothing to wait for.
    unlink();
    EXPECT_FALSE(edge_->quiesced_parent) << "unlinked";
    EXPECT_TRUE(YLIST_EMPTY(&a_->parents));

    link_new(b_);
    EXPECT_FALSE(edge_->quiesced_parent) << "linked to undrained b";
    // The opposite order to the first half: the edge exists before the drain begins, so the drain
    // has to reach p through b's list of parents.
    bdrv_drained_begin(b_);
    EXPECT_TRUE(edge_->quiesced_parent) << "b drained";
    unlink();
    EXPECT_FALSE(edge_->quiesced_parent) << "unlinked from drained b";
    // Both drains end after the edge has left the nodes. They must not reach p again, because its
    // quiesce was already ended by the unlinking and a second end would have no begin to match.
    bdrv_drained_end(b_);
    bdrv_drained_end(a_);
    EXPECT_FALSE(edge_->quiesced_parent);
}

TEST_F(ChildEdges, an_aborted_removal_relinks_the_edge)
{
    /* Removed while a is drained, aborted while a is still drained or after its drain ended. */
    for (bool drained : {true, false}) {
        SCOPED_TRACE(drained ? "drained node" : "undrained node");
        bdrv_drained_begin(a_);
        link_new(a_);
        // Includes the edge's reference: one for the fixture and one from link_new(), so 2. The
        // removal must leave it alone until the outcome is known, and after an abort the count is
        // still 2.
        int refs = a_->refcnt;
        Transaction *tran = tran_new();
        {
            TestGraphWrlock lock;
            bdrv_remove_child(edge_, tran);
        }
        EXPECT_EQ(edge_->bs, nullptr);
        EXPECT_TRUE(YLIST_EMPTY(&a_->parents));
        // Changes the node's state between removal and abort. The relink therefore has to judge by
        // the drain state at abort time; restoring the state seen at removal would leave p
        // quiesced with no drain left to end it.
        if (!drained) {
            bdrv_drained_end(a_);
        }
        {
            TestGraphWrlock lock;
            tran_abort(tran);
        }
        EXPECT_EQ(edge_->bs, a_);
        EXPECT_EQ(YLIST_FIRST(&a_->parents), edge_);
        EXPECT_EQ(edge_->quiesced_parent, drained);
        // Run before the count is compared, so that a reference drop wrongly scheduled by the
        // removal would show up here and not in a later round.
        run_bottom_halves();
        EXPECT_EQ(a_->refcnt, refs);
        if (drained) {
            bdrv_drained_end(a_);
        }
        // True in both rounds by now: in the drained round the drain that has just ended released
        // p through the relinked edge, in the other the relink had done so.
        EXPECT_FALSE(edge_->quiesced_parent);
        unlink();
    }
}

TEST_F(ChildEdges, a_committed_removal_frees_the_edge_and_later_drops_the_reference)
{
    bdrv_drained_begin(a_);
    link_new(a_);
    int refs = a_->refcnt;
    Transaction *tran = tran_new();
    {
        TestGraphWrlock lock;
        bdrv_remove_child(edge_, tran);
    }
    /* Outside the lock, whose release may run bottom halves. */
    tran_commit(tran);
    edge_ = nullptr; /* freed by the commit */
    EXPECT_TRUE(YLIST_EMPTY(&a_->parents));
    // The count goes from 2 to 2 to 1: the commit frees the edge at once but only schedules the
    // drop of its reference, and the drop happens when the bottom halves run. Code that commits
    // must not expect the node to lose the reference immediately.
    EXPECT_EQ(a_->refcnt, refs);
    run_bottom_halves();
    EXPECT_EQ(a_->refcnt, refs - 1);
    bdrv_drained_end(a_);

    /* Removing none does nothing. */
    tran = tran_new();
    bdrv_remove_child(nullptr, tran);
    tran_commit(tran);
}

/*
 * A format "fmt" whose nodes give child masks and a protocol "proto" whose
 * permission check a test can fail; nodes "a" (fmt) and "b" (proto), and a
 * second context that is no thread's (nothing runs in it: nodes only
 * belong to it).
 */
class Attach : public BlockGraphTest {
protected:
    // Filling a slot makes the test driver provide that callback and record its calls. The format
    // node thus answers which masks a child edge gets, and the protocol node answers whether it
    // can grant them, which is where tests inject a failure.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        proto_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "proto");
        test_block_driver_fill(fmt_.get(), "bdrv_child_perm");
        test_block_driver_fill(proto_.get(), "bdrv_check_perm");
        a_ = test_node_new(fmt_.get(), "a");
        b_ = test_node_new(proto_.get(), "b");
        ctx2_ = aio_context_new(&error_abort);
        test_block_calls_clear();
    }

    // The nodes go before ctx2_, which they may have been moved to, and before the test parents
    // whose classes the edges pointed at. The drivers outlive them all, as the member destructors
    // run after TearDown().
    void TearDown() override
    {
        bdrv_unref(a_);
        bdrv_unref(b_);
        aio_context_unref(ctx2_);
        parents_.clear();
        BlockGraphTest::TearDown();
    }

    /* The graph write lock with every node drained, as attaching callers take it. */
    struct Wrlock {
        Wrlock() { bdrv_graph_wrlock_drained(); }
        // Releasing also runs bottom halves of the main context, so deferred reference drops are
        // done once the scope ends. Checks on the state before that have to stand inside the
        // scope.
        ~Wrlock() { bdrv_graph_wrunlock(); }
    };

    /* Attaches b below a as its file child; a reference on b goes to the edge. */
    BdrvChild *attach_b(Error **errp)
    {
        // bdrv_attach_child() consumes one reference of its caller whether it succeeds or fails,
        // so one is taken for it here. Without it, a refused attach would eat the fixture's own
        // reference and b would be gone before TearDown().
        bdrv_ref(b_);
        Wrlock lock;
        return bdrv_attach_child(a_, b_, "file", &child_of_bds, BDRV_CHILD_IMAGE, errp);
    }

    void detach(BdrvChild *c) { test_child_unlink(c); }

    /* A test parent of bs, which refuses context changes (its class has no change_aio_ctx). */
    BdrvChild *add_test_parent(const char *name, BlockDriverState *bs)
    {
        // The vector keeps the class alive until TearDown(), since the edge refers to it for as
        // long as it is linked. Tests still have to detach the returned edge themselves.
        parents_.push_back(test_child_class_make(name));
        return test_child_class_link(parents_.back().get(), bs, "root");
    }

    static size_t edges_of(BlockDriverState *bs)
    {
        size_t n = 0;
        BdrvChild *c;
        // An edge sits on two lists at once: on its child's list of parents through next_parent,
        // and on its parent's list of children through next. Walking with the wrong link would
        // count the edges of another node.
        YLIST_FOREACH (c, &bs->parents, next_parent) {
            n++;
        }
        return n;
    }

    static size_t children_of(BlockDriverState *bs)
    {
        size_t n = 0;
        BdrvChild *c;
        YLIST_FOREACH (c, &bs->children, next) {
            n++;
        }
        return n;
    }

    TestBlockDriverPtr fmt_;
    TestBlockDriverPtr proto_;
    BlockDriverState *a_ = nullptr;
    BlockDriverState *b_ = nullptr;
    AioContext *ctx2_ = nullptr;
    std::vector<TestChildClassPtr> parents_;
};

TEST_F(Attach, an_attached_edge_links_the_child_with_the_parents_masks)
{
    // With a single reference to start from, attach_b() raises the count to 2, the edge takes its
    // own to make 3, and the attach drops the caller's again, which leaves 2, or refs + 1.
    int refs = b_->refcnt;
    BdrvChild *c = attach_b(&error_abort);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->bs, b_);
    EXPECT_EQ(a_->file, c);
    EXPECT_EQ(YLIST_FIRST(&b_->parents), c);
    EXPECT_EQ(b_->refcnt, refs + 1) << "the edge's own, and the caller's extra one is gone";
    EXPECT_FALSE(c->quiesced_parent);
    /* Masks from the parent's driver (a writable format's file child); the refresh checked b. */
    EXPECT_THAT(test_block_calls(),
                testing::ElementsAre("fmt.bdrv_child_perm(a, -, 0x13, 0x0, 0xf)",
                                     "fmt.bdrv_child_perm(a, file, 0x13, 0x0, 0xf)",
                                     "proto.bdrv_check_perm(b, 0xb, 0x5)"));
    // The same two masks as the 0xb and 0x5 in b's recorded check: the edge is b's only parent, so
    // what b must grant in total is exactly what this edge asks for and shares.
    EXPECT_EQ(c->perm, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE);
    EXPECT_EQ(c->shared_perm, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED);
    detach(c);
}

TEST_F(Attach, a_force_share_child_is_shared_fully)
{
    b_->force_share = true;
    BdrvChild *c;
    {
        // The noperm variant does not consume this reference, unlike bdrv_attach_child(); it stays
        // with the test, which gives it back at the end after the edge has dropped its own.
        bdrv_ref(b_);
        Wrlock lock;
        Transaction *tran = tran_new();
        c = bdrv_attach_child_noperm(a_, b_, "file", &child_of_bds, BDRV_CHILD_IMAGE, tran,
                                     &error_abort);
        tran_commit(tran);
    }
    // The driver's answer for a file child would share only consistent read and unchanged writes,
    // as the previous test shows. force_share on the child overrides that with the full mask.
    EXPECT_EQ(c->shared_perm, BLK_PERM_MASK_ALL);
    detach(c);
    bdrv_unref(b_);
}

TEST_F(Attach, refusals_leave_no_edge)
{
    BdrvChild *ab = attach_b(&error_abort);
    BlockDriverState *c_node = test_node_new(fmt_.get(), "c");
    BlockDriverState *inactive = test_node_new(fmt_.get(), "i", BDRV_O_RDWR | BDRV_O_INACTIVE);
    struct Case {
        BlockDriverState *parent;
        BlockDriverState *child;
        std::string message;
    } cases[] = {
        {a_, a_, "Making 'a' a file child of 'a' would create a cycle"},
        {c_node, c_node, "Making 'c' a file child of 'c' would create a cycle"},
        {inactive, inactive, "Making 'i' a file child of 'i' would create a cycle"},
        {c_node, inactive, "Inactive 'i' can't be a file child of active 'c'"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.message);
        // Each refused attach must use up this reference: the count goes from 1 to 2 here and is
        // back at 1 when checked after the lock scope. If a refusal kept it, the nodes would leak.
        bdrv_ref(k.child);
        Error *err = nullptr;
        {
            Wrlock lock;
            EXPECT_EQ(bdrv_attach_child(k.parent, k.child, "file", &child_of_bds,
                                        BDRV_CHILD_IMAGE, &err),
                      nullptr);
        }
        EXPECT_EQ(take_error(err), k.message);
        EXPECT_EQ(edges_of(k.child), 0u);
        // Node a already has b as its file child from the attach at the top, so its count stays at
        // 1. The other parents start with no children and must end with none.
        EXPECT_EQ(children_of(k.parent), k.parent == a_ ? 1u : 0u);
        EXPECT_EQ(k.child->refcnt, 1);
    }

    /* b is below a: a below b would close a loop. */
    Error *err = nullptr;
    bdrv_ref(a_);
    {
        Wrlock lock;
        // Neither node is its own child here, so comparing the two is not enough: the check has to
        // follow the children of a down to b to find the loop.
        EXPECT_EQ(bdrv_attach_child(b_, a_, "backing", &child_of_bds, BDRV_CHILD_COW, &err),
                  nullptr);
    }
    EXPECT_EQ(take_error(err), "Making 'a' a backing child of 'b' would create a cycle");
    EXPECT_EQ(YLIST_FIRST(&a_->parents), nullptr);
    EXPECT_TRUE(YLIST_EMPTY(&b_->children));

    detach(ab);
    bdrv_unref(inactive);
    bdrv_unref(c_node);
}

TEST_F(Attach, an_inactive_node_takes_nothing_beyond_consistent_read)
{
    BlockDriverState *inactive = test_node_new(fmt_.get(), "i", BDRV_O_RDWR | BDRV_O_INACTIVE);
    TestChildClassPtr tc = test_child_class_make("p");
    // The message lists only the refused permissions. The second case also asks for consistent
    // read, which an inactive node does grant, and that one is absent from the text.
    const struct {
        uint64_t perm;
        const char *message;
    } cases[] = {
        {BLK_PERM_WRITE, "Permission 'write' unavailable on inactive node"},
        {BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_RESIZE,
         "Permission 'write unchanged, resize' unavailable on inactive node"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.message);
        bdrv_ref(inactive);
        Error *err = nullptr;
        {
            Wrlock lock;
            EXPECT_EQ(bdrv_root_attach_child(inactive, "root", &tc->klass, BDRV_CHILD_DATA,
                                             k.perm, BLK_PERM_MASK_ALL, tc.get(), &err),
                      nullptr);
        }
        EXPECT_EQ(take_error(err), k.message);
        EXPECT_TRUE(YLIST_EMPTY(&inactive->parents));
        EXPECT_EQ(inactive->refcnt, 1);
    }

    // The counterpart to the refusals: consistent read alone is accepted on the same node, which
    // shows that being inactive does not rule out a parent as such.
    bdrv_ref(inactive);
    BdrvChild *c;
    {
        Wrlock lock;
        c = bdrv_root_attach_child(inactive, "root", &tc->klass, BDRV_CHILD_DATA,
                                   BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, tc.get(),
                                   &error_abort);
    }
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->opaque, tc.get());
    detach(c);
    bdrv_unref(inactive);
}

TEST_F(Attach, a_new_edge_is_quiesced_until_linked_to_an_undrained_node)
{
    TestChildClassPtr tc = test_child_class_make("p");
    for (bool drained : {false, true}) {
        SCOPED_TRACE(drained ? "drained child" : "undrained child");
        if (drained) {
            bdrv_drained_begin(b_);
        }
        test_block_calls_clear();
        BdrvChild *c;
        {
            // Plain TestGraphWrlock, not the fixture's Wrlock: the latter drains all nodes, so b
            // would count as drained in both rounds and the undrained case could not be seen.
            TestGraphWrlock lock;
            Transaction *tran = tran_new();
            // This variant takes the edge's reference itself and consumes none from the caller,
            // hence no bdrv_ref() before it. detach() later drops the edge's.
            c = bdrv_attach_child_common(b_, "root", &tc->klass, BDRV_CHILD_DATA, 0,
                                         BLK_PERM_MASK_ALL, tc.get(), tran, &error_abort);
            tran_commit(tran);
        }
        EXPECT_EQ(c->quiesced_parent, drained);
        if (drained) {
            // One begin and no end: the new edge starts quiesced and just stays so because b is
            // drained. An end followed by a fresh begin would let p run for a moment against a
            // drained node.
            EXPECT_THAT(test_child_class_calls(tc.get()),
                        testing::ElementsAre("drained_begin(root)"));
            bdrv_drained_end(b_);
            EXPECT_FALSE(c->quiesced_parent);
        } else {
            EXPECT_THAT(test_child_class_calls(tc.get()),
                        testing::ElementsAre("drained_begin(root)", "drained_end(root)"));
        }
        detach(c);
    }
}

TEST_F(Attach, a_failed_refresh_leaves_no_edge_and_releases_the_callers_reference)
{
    test_block_driver_fail(proto_.get(), "bdrv_check_perm", EPERM);
    bdrv_ref(b_);
    // Already includes the reference meant for the attach, so refs is 2. While the lock is held
    // the count is 3, as the edge's reference is still waiting to be dropped; after the release it
    // is 1, the fixture's own.
    int refs = b_->refcnt;
    Error *err = nullptr;
    {
        Wrlock lock;
        EXPECT_EQ(bdrv_attach_child(a_, b_, "file", &child_of_bds, BDRV_CHILD_IMAGE, &err),
                  nullptr);
        EXPECT_TRUE(YLIST_EMPTY(&b_->parents));
        EXPECT_TRUE(YLIST_EMPTY(&a_->children));
        EXPECT_EQ(a_->file, nullptr);
        EXPECT_EQ(b_->refcnt, refs + 1)
            << "the edge's and the caller's go once the main loop runs";
    }
    /* Releasing the lock ran the main context's bottom halves. */
    EXPECT_EQ(b_->refcnt, refs - 1);
    EXPECT_EQ(take_error(err), "proto: bdrv_check_perm failed: Operation not permitted");

    /* The same through a root attach, which refreshes the child. */
    TestChildClassPtr tc = test_child_class_make("p");
    // The failed attach above consumed its reference, so the second attempt needs a new one. It is
    // consumed as well, and the count ends at refs - 1 again.
    bdrv_ref(b_);
    {
        Wrlock lock;
        EXPECT_EQ(bdrv_root_attach_child(b_, "root", &tc->klass, BDRV_CHILD_DATA,
                                         BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, tc.get(),
                                         &err),
                  nullptr);
    }
    EXPECT_EQ(take_error(err), "proto: bdrv_check_perm failed: Operation not permitted");
    EXPECT_TRUE(YLIST_EMPTY(&b_->parents));
    EXPECT_EQ(b_->refcnt, refs - 1);
}

TEST_F(Attach, the_child_moves_to_the_parents_context_with_what_is_connected_to_it)
{
    BlockDriverState *c_node = test_node_new(proto_.get(), "c");
    // Replaces the recording slot of the fixture for this test. The slot belongs to the driver, so
    // a and mid are both affected.
    fmt_->drv.bdrv_child_perm = bdrv_default_perms;
    BlockDriverState *mid = test_node_new(fmt_.get(), "mid");
    BdrvChild *mid_c = test_child_link(mid, c_node, "file", BDRV_CHILD_IMAGE);
    // Only mid is named, but c follows because the edge between them forces both into one context.
    // The attach below has to bring back the same pair.
    ASSERT_EQ(bdrv_try_change_aio_context(mid, ctx2_, nullptr, &error_abort), 0);
    ASSERT_EQ(bdrv_get_aio_context(c_node), ctx2_);

    bdrv_ref(mid);
    BdrvChild *c;
    {
        Wrlock lock;
        // Moving the child is tried first and succeeds here, since nothing above mid objects. The
        // parent a therefore stays where it was, in the main context.
        c = bdrv_attach_child(a_, mid, "file", &child_of_bds, BDRV_CHILD_IMAGE, &error_abort);
    }
    EXPECT_EQ(bdrv_get_aio_context(a_), yova_get_aio_context());
    EXPECT_EQ(bdrv_get_aio_context(mid), yova_get_aio_context());
    EXPECT_EQ(bdrv_get_aio_context(c_node), yova_get_aio_context());
    detach(c);
    detach(mid_c);
    bdrv_unref(mid);
    bdrv_unref(c_node);
}

TEST_F(Attach, a_child_that_cannot_move_takes_the_parent_to_its_context)
{
    BdrvChild *root = add_test_parent("p", b_);
    BdrvChild *c;
    {
        Wrlock lock;
        /* p's edge is ignored: b alone moves, as if p had moved along. */
        ASSERT_EQ(bdrv_try_change_aio_context_locked(b_, ctx2_, root, &error_abort), 0);
        bdrv_ref(b_);
        // b would have to move to a's main context, but its parent p refuses context changes. The
        // attach then tries the other direction and moves a into ctx2_, where b already is.
        c = bdrv_attach_child(a_, b_, "file", &child_of_bds, BDRV_CHILD_IMAGE, &error_abort);
    }
    EXPECT_EQ(bdrv_get_aio_context(a_), ctx2_);
    EXPECT_EQ(bdrv_get_aio_context(b_), ctx2_);
    EXPECT_EQ(c->bs, b_);
    detach(c);
    detach(root);
    {
        // a followed its child into ctx2_ and is moved back by hand. Both edges are detached
        // first, so neither b nor p has a say in this move.
        Wrlock lock;
        ASSERT_EQ(bdrv_try_change_aio_context_locked(a_, yova_get_aio_context(), nullptr,
                                                     &error_abort),
                  0);
    }
}

TEST_F(Attach, when_neither_side_can_move_the_first_error_is_returned_and_nothing_moved)
{
    BdrvChild *root = add_test_parent("p", b_);
    TestChildClassPtr q = test_child_class_make("q");
    Error *err = nullptr;
    {
        Wrlock lock;
        ASSERT_EQ(bdrv_try_change_aio_context_locked(b_, ctx2_, root, &error_abort), 0);
        bdrv_ref(b_);
        // Both directions are blocked: p keeps b from moving to the main context, and q, the new
        // parent, has no way to change its context either. The error reported is the one about p,
        // from the first attempt to move the child.
        EXPECT_EQ(bdrv_root_attach_child(b_, "root", &q->klass, BDRV_CHILD_DATA, 0,
                                         BLK_PERM_MASK_ALL, q.get(), &err),
                  nullptr);
    }
    EXPECT_EQ(take_error(err), "Changing iothreads is not supported by test parent 'p'");
    EXPECT_EQ(bdrv_get_aio_context(b_), ctx2_);
    EXPECT_EQ(YLIST_FIRST(&b_->parents), root);
    EXPECT_EQ(YLIST_NEXT(root, next_parent), nullptr);
    detach(root);
}

TEST_F(Attach, a_failed_refresh_moves_both_sides_back)
{
    test_block_driver_fail(proto_.get(), "bdrv_check_perm", EPERM);
    // The two rounds differ in which side the attach moves before the refresh fails. Unpinned, b
    // goes to the main context and has to return to ctx2_; pinned by p, a goes to ctx2_ and has to
    // return. The expected end state is the same for both.
    for (bool child_pinned : {false, true}) {
        SCOPED_TRACE(child_pinned ? "the parent moved" : "the child moved");
        BdrvChild *root = child_pinned ? add_test_parent("p", b_) : nullptr;
        Error *err = nullptr;
        {
            Wrlock lock;
            ASSERT_EQ(bdrv_try_change_aio_context_locked(b_, ctx2_, root, &error_abort), 0);
            bdrv_ref(b_);
            EXPECT_EQ(bdrv_attach_child(a_, b_, "file", &child_of_bds, BDRV_CHILD_IMAGE, &err),
                      nullptr);
            EXPECT_EQ(bdrv_get_aio_context(a_), yova_get_aio_context());
            EXPECT_EQ(bdrv_get_aio_context(b_), ctx2_);
            EXPECT_TRUE(YLIST_EMPTY(&a_->children));
        }
        EXPECT_EQ(take_error(err), "proto: bdrv_check_perm failed: Operation not permitted");
        if (root) {
            detach(root);
        }
        // Takes b home so that the next round starts from the main context again. p's edge has to
        // be gone by now, because p would refuse this move.
        Wrlock lock;
        ASSERT_EQ(bdrv_try_change_aio_context_locked(b_, yova_get_aio_context(), nullptr,
                                                     &error_abort),
                  0);
    }
}

/* ---- Detaching ---- */

TEST_F(Attach, unref_child_frees_the_edge_and_later_drops_the_childs_reference)
{
    BdrvChild *c = attach_b(&error_abort);
    // Drops the calls made by the attach, so the exact match below sees the detach alone. With no
    // parent left, b is asked for nothing (0x0) and everything is shared (0xf).
    test_block_calls_clear();
    {
        Wrlock lock;
        bdrv_unref_child(a_, c);
        EXPECT_EQ(a_->file, nullptr);
        EXPECT_TRUE(YLIST_EMPTY(&a_->children));
        EXPECT_TRUE(YLIST_EMPTY(&b_->parents));
        EXPECT_EQ(b_->refcnt, 2) << "the edge's reference goes once the main loop runs";
        /* What b must grant is recomputed without the edge. */
        EXPECT_THAT(test_block_calls(),
                    testing::ElementsAre("proto.bdrv_check_perm(b, 0x0, 0xf)"));

        // A null child is accepted and changes nothing, so callers can pass a->file or a->backing
        // without checking whether it is set.
        bdrv_unref_child(a_, nullptr);
    }
    EXPECT_EQ(b_->refcnt, 1);
}

TEST_F(Attach, a_detached_child_returns_to_the_main_context)
{
    ASSERT_EQ(bdrv_try_change_aio_context(a_, ctx2_, nullptr, &error_abort), 0);
    BdrvChild *c = attach_b(&error_abort);
    ASSERT_EQ(bdrv_get_aio_context(b_), ctx2_);
    {
        Wrlock lock;
        bdrv_unref_child(a_, c);
    }
    EXPECT_EQ(bdrv_get_aio_context(b_), yova_get_aio_context());
    // Only the former child is re-homed. The parent keeps the context it was explicitly given, so
    // the test has to move it back itself.
    EXPECT_EQ(bdrv_get_aio_context(a_), ctx2_);
    ASSERT_EQ(bdrv_try_change_aio_context(a_, yova_get_aio_context(), nullptr, &error_abort),
              0);
}

TEST_F(Attach, closing_a_node_detaches_its_children)
{
    /* Read-only: the close's flush has no writable child to reach. */
    BlockDriverState *p = test_node_new(fmt_.get(), "p", 0);
    bdrv_ref(b_);
    {
        Wrlock lock;
        bdrv_attach_child(p, b_, "file", &child_of_bds, BDRV_CHILD_IMAGE, &error_abort);
    }
    ASSERT_EQ(b_->refcnt, 2);
    // Drops the last reference on p, which closes it. The edge and its reference on b are gone
    // when the call returns: the count falls from 2 to 1 with no bottom halves run by the test.
    bdrv_unref(p);
    EXPECT_TRUE(YLIST_EMPTY(&b_->parents));
    EXPECT_EQ(b_->refcnt, 1);
}

TEST_F(Attach, detaching_clears_inherits_from_links_through_the_edge)
{
    /* a -> m twice (file and extra), m -> c -> d; m and d inherited from a, c from m. */
    /* Read-only, so that their closes have no writable child to flush. */
    BlockDriverState *m = test_node_new(fmt_.get(), "m", 0);
    BlockDriverState *c = test_node_new(fmt_.get(), "c", 0);
    BlockDriverState *d = test_node_new(proto_.get(), "d");
    BdrvChild *file = test_child_link(a_, m, "file", BDRV_CHILD_IMAGE);
    BdrvChild *extra = test_child_link(a_, m, "extra", BDRV_CHILD_DATA);
    test_child_link(m, c, "file", BDRV_CHILD_IMAGE);
    test_child_link(c, d, "file", BDRV_CHILD_IMAGE);
    m->inherits_from = a_;
    c->inherits_from = m;
    d->inherits_from = a_;

    {
        Wrlock lock;
        bdrv_unref_child(a_, extra);
    }
    // m is a's direct child, and its link survives as long as one edge from a to m remains.
    // Removing extra leaves file, so nothing changes for m.
    EXPECT_EQ(m->inherits_from, a_) << "a still has its file edge to m";
    EXPECT_EQ(c->inherits_from, m);
    // The exception for a remaining edge holds for the direct child only. Nodes further down that
    // inherit from a lose their link, even though a still reaches d through file, m and c. c is
    // untouched because it inherits from m, whose own edge stays.
    EXPECT_EQ(d->inherits_from, nullptr);

    // Put back by hand, so that the removal of the last edge is seen to clear both m's link and
    // the deeper one.
    d->inherits_from = a_;
    {
        Wrlock lock;
        bdrv_unref_child(a_, file);
    }
    EXPECT_EQ(m->inherits_from, nullptr);
    EXPECT_EQ(c->inherits_from, m);
    EXPECT_EQ(d->inherits_from, nullptr);

    /* m's close takes c and d with it. */
    bdrv_unref(c);
    bdrv_unref(d);
    bdrv_unref(m);
}

/* ---- Replacing ---- */

TEST_F(ChildEdges, a_replacement_whose_abort_takes_the_lock_itself_relinks_the_edge)
{
    /* Both nodes drained, as callers that repoint an edge keep them. */
    bdrv_drained_begin(a_);
    bdrv_drained_begin(b_);
    link_new(a_);
    Transaction *tran = tran_new();
    {
        TestGraphWrlock lock;
        // From here until the abort the edge holds a reference on b, which is why b counts 2
        // below. The abort must hand that one back and leave a as it was.
        bdrv_replace_child_tran(edge_, b_, tran, true);
    }
    EXPECT_EQ(edge_->bs, b_);
    EXPECT_EQ(b_->refcnt, 2);
    tran_abort(tran); /* without the lock */
    EXPECT_EQ(edge_->bs, a_);
    EXPECT_EQ(YLIST_FIRST(&a_->parents), edge_);
    EXPECT_TRUE(YLIST_EMPTY(&b_->parents));
    EXPECT_EQ(b_->refcnt, 1);
    EXPECT_TRUE(edge_->quiesced_parent);
    // b's drain ends first and must leave p quiesced or not according to a alone, as the edge
    // points at a again. Only the end of a's drain releases p.
    bdrv_drained_end(b_);
    bdrv_drained_end(a_);
    EXPECT_FALSE(edge_->quiesced_parent);
    unlink();
}

/* ---- File and backing children ---- */

TEST_F(Attach, a_filter_child_is_always_filtered_and_primary)
{
    TestBlockDriverPtr filter = test_block_driver_make(TEST_DRIVER_FILTER, "filter");
    test_block_driver_fill(filter.get(), "bdrv_child_perm");
    for (bool is_backing : {false, true}) {
        SCOPED_TRACE(is_backing ? "backing" : "file");
        // The flag sits on the driver and decides whether a filter keeps its one child in backing
        // or in file. It is set before the node is created, and the request has to match it in
        // each round.
        filter->drv.filtered_child_is_backing = is_backing;
        BlockDriverState *f = test_node_new(filter.get(), "f");
        {
            Wrlock lock;
            Transaction *tran = tran_new();
            // The child comes without a bdrv_ref() from the test: this function takes the edge's
            // reference itself, and detach() drops it again.
            EXPECT_EQ(bdrv_set_file_or_backing_noperm(f, b_, is_backing, tran, &error_abort),
                      0);
            tran_commit(tran);
        }
        BdrvChild *c = is_backing ? f->backing : f->file;
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->role, BDRV_CHILD_FILTERED_PRIMARY);
        EXPECT_STREQ(c->name, is_backing ? "backing" : "file");
        EXPECT_EQ(c->bs, b_);
        detach(c);
        bdrv_unref(f);
    }
}

TEST_F(Attach, file_or_backing_refusals_change_nothing)
{
    BlockDriverState *bare = test_node_new(nullptr, "bare");
    BlockDriverState *frozen = test_node_new(fmt_.get(), "frz");
    BdrvChild *frozen_edge = test_child_link(frozen, b_, "backing", BDRV_CHILD_COW);
    frozen_edge->frozen = true;
    TestBlockDriverPtr nob = test_block_driver_make(TEST_DRIVER_FORMAT, "nob");
    nob->drv.supports_backing = false;
    test_block_driver_fill(nob.get(), "bdrv_child_perm");
    BlockDriverState *no_backing = test_node_new(nob.get(), "nb");
    BlockDriverState *c_node = test_node_new(proto_.get(), "c");

    const struct {
        BlockDriverState *parent;
        bool is_backing;
        int ret;
        const char *message;
    } cases[] = {
        {bare, true, -EINVAL, "Node corrupted"},
        {frozen, true, -EPERM, "Cannot change frozen 'backing' link from 'frz' to 'b'"},
        {no_backing, true, -EINVAL, "Driver 'nob' of node 'nb' does not support backing files"},
        {a_, false, -EINVAL, "Cannot set file child to format node without file child"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.message);
        // The first child edge, or null when the parent has none. For the frozen node this is its
        // existing backing edge, so the later comparison also proves that the old child was not
        // dropped before the refusal.
        BdrvChild *before = YLIST_FIRST(&k.parent->children);
        Error *err = nullptr;
        {
            Wrlock lock;
            Transaction *tran = tran_new();
            EXPECT_EQ(
                bdrv_set_file_or_backing_noperm(k.parent, c_node, k.is_backing, tran, &err),
                k.ret);
            // A failed call leaves its transaction to the caller, which has to abort it so that
            // steps already queued are undone. The comparisons come after this, on the state the
            // abort leaves.
            tran_abort(tran);
        }
        EXPECT_EQ(take_error(err), k.message);
        EXPECT_EQ(YLIST_FIRST(&k.parent->children), before);
        EXPECT_TRUE(YLIST_EMPTY(&c_node->parents));
    }
    EXPECT_EQ(frozen->backing, frozen_edge);

    // A frozen link must not be changed, so it is unfrozen before it is detached.
    frozen_edge->frozen = false;
    detach(frozen_edge);
    bdrv_unref(c_node);
    bdrv_unref(no_backing);
    bdrv_unref(frozen);
    bdrv_unref(bare);
}

TEST_F(Attach, set_backing_hd_swaps_the_backing_child_and_refreshes_the_limits)
{
    BlockDriverState *c_node = test_node_new(proto_.get(), "c");
    // The two backing candidates get different values, so a's own limit tells which child it was
    // last refreshed from: 4096 after b, 65536 after c.
    b_->bl.opt_transfer = 4096;
    c_node->bl.opt_transfer = 65536;
    // Set before c becomes a child of a, so the swap meets a link that already has the right value
    // and must keep it. Removing c at the end has to clear it.
    c_node->inherits_from = a_;
    {
        Wrlock lock;
        ASSERT_EQ(bdrv_set_backing_hd(a_, b_, &error_abort), 0);
        EXPECT_EQ(a_->bl.opt_transfer, 4096u);
        ASSERT_EQ(bdrv_set_backing_hd(a_, c_node, &error_abort), 0);
    }
    ASSERT_NE(a_->backing, nullptr);
    EXPECT_EQ(a_->backing->bs, c_node);
    EXPECT_EQ(a_->backing->role, BDRV_CHILD_COW);
    EXPECT_STREQ(a_->backing->name, "backing");
    EXPECT_EQ(a_->bl.opt_transfer, 65536u);
    EXPECT_EQ(c_node->inherits_from, a_) << "c inherited from a already";
    EXPECT_TRUE(YLIST_EMPTY(&b_->parents));
    EXPECT_EQ(b_->refcnt, 1) << "the old edge's reference is gone";
    EXPECT_EQ(c_node->refcnt, 2);

    /* A failing permission refresh undoes the whole swap, limits included. */
    test_block_driver_fail(proto_.get(), "bdrv_check_perm", EPERM);
    Error *err = nullptr;
    {
        Wrlock lock;
        // b is refused as the new backing child only after the swap was made inside the
        // transaction. The abort therefore has to bring back the edge to c and recompute a's
        // limit, which would otherwise read 4096.
        EXPECT_EQ(bdrv_set_backing_hd(a_, b_, &err), -EPERM);
    }
    EXPECT_EQ(take_error(err), "proto: bdrv_check_perm failed: Operation not permitted");
    EXPECT_EQ(a_->backing->bs, c_node);
    EXPECT_EQ(a_->bl.opt_transfer, 65536u);
    EXPECT_TRUE(YLIST_EMPTY(&b_->parents));
    EXPECT_EQ(c_node->inherits_from, a_);
    // An injected error stays in force until it is reset with 0; without this, the removal below
    // would fail its refresh too.
    test_block_driver_fail(proto_.get(), "bdrv_check_perm", 0);

    /* None removes the backing child, and with it c's inherits_from link. */
    {
        Wrlock lock;
        ASSERT_EQ(bdrv_set_backing_hd(a_, nullptr, &error_abort), 0);
    }
    EXPECT_EQ(a_->backing, nullptr);
    EXPECT_EQ(c_node->inherits_from, nullptr);
    EXPECT_EQ(c_node->refcnt, 1);
    bdrv_unref(c_node);
}

/* ---- Further children ---- */

TEST_F(Attach, add_and_del_child_check_before_the_driver_runs)
{
    TestBlockDriverPtr multi = test_block_driver_make(TEST_DRIVER_FORMAT, "multi");
    test_block_driver_fill(multi.get(), "bdrv_add_child");
    test_block_driver_fill(multi.get(), "bdrv_del_child");
    BlockDriverState *m = test_node_new(multi.get(), "m");
    /* Zone models as the drivers report them. */
    TestBlockDriverPtr hm = test_block_driver_make(TEST_DRIVER_PROTOCOL, "hm");
    TestBlockDriverPtr ha = test_block_driver_make(TEST_DRIVER_PROTOCOL, "ha");
    hm->limits.zoned = BLK_Z_HM;
    ha->limits.zoned = BLK_Z_HA;
    test_block_driver_fill(hm.get(), "bdrv_refresh_limits");
    test_block_driver_fill(ha.get(), "bdrv_refresh_limits");
    BlockDriverState *zoned = test_node_new(hm.get(), "z");
    BlockDriverState *aware = test_node_new(ha.get(), "h");
    // Copies the zone model from the driver into the node's own limits, which is where the add
    // check reads it. Without the refresh both nodes would look like ordinary ones.
    bdrv_refresh_limits(zoned, nullptr, &error_abort);
    bdrv_refresh_limits(aware, nullptr, &error_abort);
    ASSERT_EQ(zoned->bl.zoned, BLK_Z_HM);
    // Gives b a parent, which is what the third add case below trips over, and gives the delete
    // cases an edge that does not belong to m.
    BdrvChild *ab = test_child_link(a_, b_, "file", BDRV_CHILD_IMAGE);
    test_block_calls_clear();

    // The rows follow the checks: the parent's driver must have the slot, a host-managed child
    // needs a parent that allows it, and the child must have no parent yet. The host-aware node
    // passes without special permission from the parent.
    const struct {
        BlockDriverState *parent;
        BlockDriverState *child;
        const char *message; /* null: the slot runs */
    } adds[] = {
        {a_, zoned, "The node a does not support adding a child"},
        {m, zoned, "Cannot add a zoned child to a not support zoned children parent"},
        {m, b_, "The node b already has a parent"},
        {m, aware, nullptr},
    };
    for (const auto &k : adds) {
        SCOPED_TRACE(k.child->node_name);
        Error *err = nullptr;
        bdrv_add_child(k.parent, k.child, &err);
        EXPECT_EQ(error_text(err), k.message ? k.message : "(no error)");
        error_free(err);
    }
    // The same child that was refused above is now accepted, so the flag on the parent's driver
    // alone makes the difference.
    multi->drv.allows_zoned_child = true;
    bdrv_add_child(m, zoned, &error_abort);
    // Only the two accepted adds reached the driver; the three refusals left no call behind.
    EXPECT_THAT(test_block_calls(), testing::ElementsAre("multi.bdrv_add_child(m, h)",
                                                         "multi.bdrv_add_child(m, z)"));

    // The delete check looks for the edge among m's children, so a real edge is linked here for
    // the case that must pass.
    BdrvChild *mz = test_child_link(m, zoned, "child0", BDRV_CHILD_DATA);
    test_block_calls_clear();
    // The refusal for a foreign edge names the child's node (b), not the edge, which is called
    // file. The driver's recorded call, in contrast, shows the edge name child0.
    const struct {
        BlockDriverState *parent;
        BdrvChild *child;
        const char *message;
    } dels[] = {
        {a_, ab, "The node a does not support removing a child"},
        {m, ab, "The node m does not have a child named b"},
        {m, mz, nullptr},
    };
    for (const auto &k : dels) {
        SCOPED_TRACE(k.child->name);
        Error *err = nullptr;
        bdrv_del_child(k.parent, k.child, &err);
        EXPECT_EQ(error_text(err), k.message ? k.message : "(no error)");
        error_free(err);
    }
    EXPECT_THAT(test_block_calls(), testing::ElementsAre("multi.bdrv_del_child(m, child0)"));

    // The test driver's slot only records the call and unlinks nothing, so the edge is still there
    // after the accepted delete and is detached by hand.
    detach(mz);
    detach(ab);
    bdrv_unref(aware);
    bdrv_unref(zoned);
    bdrv_unref(m);
}

} // namespace

} // namespace child_edges_test
