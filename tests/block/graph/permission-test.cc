/*
 * Permissions of the block graph: the names of the bits, cumulative masks,
 * the conflict check between parents, the refresh in topological order with
 * drivers that only check until the transaction commits, the read-only and
 * alignment checks, the default child masks per role and node state, and
 * the relaxed handling of requests that only give permissions up.
 */
#include "block/graph/permission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "block/graph/permission-messages.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/transactions.h"

namespace permission_test {

using testing::ElementsAre;
using testing::IsEmpty;

namespace {

/* Nodes, node edges and test parents that the test builds; all go at the end, edges first. */
class Permissions : public BlockGraphTest {
protected:
    // Also called by hand inside tests that loop over cases, so it has to build a complete fixture
    // again after TearDown(). The base class goes first, before the first driver is made.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        fmt_ = make_driver("fmt");
    }

    // The order matters: edges are unlinked before the nodes they join lose their reference, and
    // the parent classes and drivers go last because edges and nodes were created from them. The
    // base fixture is torn down only when nothing of the graph is left.
    void TearDown() override
    {
        for (auto it = edges_.rbegin(); it != edges_.rend(); ++it) {
            test_child_unlink(*it);
        }
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
            bdrv_unref(*it);
        }
        // Clearing the lists is what makes a TearDown() and SetUp() pair repeatable: a pointer
        // left here would be unlinked or unreferenced a second time at the next teardown.
        edges_.clear();
        nodes_.clear();
        users_.clear();
        drivers_.clear();
        BlockGraphTest::TearDown();
    }

    /* A format whose permission slots log; bdrv_child_perm answers the default masks. */
    TestBlockDriver *make_driver(const char *name)
    {
        // The list owns the driver. The plain pointer handed out stays usable when the vector
        // grows, since only the owning pointers move, but it ends with the next TearDown().
        drivers_.push_back(test_block_driver_make(TEST_DRIVER_FORMAT, name));
        TestBlockDriver *t = drivers_.back().get();
        for (const char *slot : {"bdrv_check_perm", "bdrv_set_perm", "bdrv_abort_perm_update",
                                 "bdrv_child_perm"}) {
            // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void.
            EXPECT_TRUE(test_block_driver_fill(t, slot)) << slot;
        }
        return t;
    }

    // A null t falls back to fmt_, so this helper cannot make a node without a driver; bare_node()
    // is for that. Nodes are read-write by default so that write permissions do not trip the
    // read-only check by accident.
    BlockDriverState *node(const char *name, int flags = BDRV_O_RDWR,
                           TestBlockDriver *t = nullptr)
    {
        nodes_.push_back(test_node_new(t ? t : fmt_, name, flags));
        return nodes_.back();
    }

    BlockDriverState *bare_node(const char *name, int flags = BDRV_O_RDWR)
    {
        nodes_.push_back(test_node_new(nullptr, name, flags));
        return nodes_.back();
    }

    // By default the edge holds nothing and shares everything, so it conflicts with no other
    // parent, and any other mask seen on it later was put there by a refresh.
    BdrvChild *link(BlockDriverState *parent, BlockDriverState *child, const char *name,
                    BdrvChildRole role, uint64_t perm = 0, uint64_t shared = BLK_PERM_MASK_ALL)
    {
        edges_.push_back(test_child_link(parent, child, name, role, perm, shared));
        return edges_.back();
    }

    /* A test parent "<name>" holding perm on child through edge "<name>". */
    BdrvChild *user(BlockDriverState *child, const char *name, uint64_t perm,
                    uint64_t shared = BLK_PERM_MASK_ALL)
    {
        // The class is stored before the edge is made because the edge is linked from it;
        // TearDown() releases the two in the opposite order.
        users_.push_back(test_child_class_make(name));
        edges_.push_back(test_child_class_link(users_.back().get(), child, name,
                                               BDRV_CHILD_DATA, perm, shared));
        return edges_.back();
    }

    // Filters the shared call log by slot and keeps the order of the calls. The log is not
    // cleared, so a second query in the same test also returns the earlier calls.
    static std::vector<std::string> calls_of(const char *slot)
    {
        std::vector<std::string> out;
        for (const std::string &call : test_block_calls()) {
            // The dot and the opening parenthesis pin the whole slot name, so a slot whose name
            // merely contains this one does not match.
            if (call.find(std::string(".") + slot + "(") != std::string::npos) {
                out.push_back(call);
            }
        }
        return out;
    }

    // Default driver of node(). Each SetUp() replaces it, so a copy of the pointer must not be
    // kept across a rebuild inside a loop.
    TestBlockDriver *fmt_ = nullptr;

private:
    std::vector<TestBlockDriverPtr> drivers_;
    std::vector<TestChildClassPtr> users_;
    // Each entry stands for one reference, which TearDown() drops; a test must not unreference
    // these nodes itself.
    std::vector<BlockDriverState *> nodes_;
    std::vector<BdrvChild *> edges_;
};

std::string perm_names(uint64_t perm)
{
    // The string is copied into the return value before g_autofree releases the buffer. The result
    // must not be null even for mask 0, as a std::string cannot be built from null; the first case
    // of the table expects an empty string.
    g_autofree char *names = bdrv_perm_names(perm);
    return names;
}

TEST(PermissionNames, names_come_in_bit_order_joined_by_commas)
{
    const struct {
        uint64_t perm;
        const char *names;
    } cases[] = {
        {0, ""},
        {BLK_PERM_READ_CONSISTENT, "consistent read"},
        {BLK_PERM_WRITE | BLK_PERM_RESIZE, "write, resize"},
        {BLK_PERM_MASK_ALL, "consistent read, write, write unchanged, resize"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(perm_names(c.perm), c.names) << c.perm;
    }
}

TEST(PermissionNames, schema_values_map_to_the_bits)
{
    EXPECT_EQ(bdrv_yapi_perm_to_blk_perm(BLOCK_PERMISSION_CONSISTENT_READ),
              BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(bdrv_yapi_perm_to_blk_perm(BLOCK_PERMISSION_WRITE), BLK_PERM_WRITE);
    EXPECT_EQ(bdrv_yapi_perm_to_blk_perm(BLOCK_PERMISSION_WRITE_UNCHANGED),
              BLK_PERM_WRITE_UNCHANGED);
    EXPECT_EQ(bdrv_yapi_perm_to_blk_perm(BLOCK_PERMISSION_RESIZE), BLK_PERM_RESIZE);
}

TEST_F(Permissions, cumulative_masks_or_the_held_and_and_the_shared_bits)
{
    BlockDriverState *n = node("n");
    uint64_t perm, shared;

    // With no parents the masks are the neutral values of the two operations: 0 for the OR of held
    // bits and the full mask for the AND of shared bits.
    bdrv_get_cumulative_perm(n, &perm, &shared);
    EXPECT_EQ(perm, 0u);
    EXPECT_EQ(shared, BLK_PERM_MASK_ALL);

    // Parent a holds 0x1 and shares 0x7, parent b holds 0x2 and shares 0xb. The OR of the held
    // bits is 0x3 and the AND of the shared bits is 0x3: a takes resize out and b takes write
    // unchanged out.
    user(n, "a", BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL & ~BLK_PERM_RESIZE);
    user(n, "b", BLK_PERM_WRITE, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE);
    bdrv_get_cumulative_perm(n, &perm, &shared);
    EXPECT_EQ(perm, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    EXPECT_EQ(shared, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
}

TEST_F(Permissions, conflict_names_the_node_both_edges_and_both_parents)
{
    BlockDriverState *top = node("top");
    BlockDriverState *n = node("n");
    // This edge holds consistent read and write, while the guest shares only consistent read. The
    // overlap is fine, so the message must name just "write", the one bit that is held but not
    // shared.
    link(top, n, "file", BDRV_CHILD_DATA, BLK_PERM_WRITE | BLK_PERM_READ_CONSISTENT);
    user(n, "guest", BLK_PERM_READ_CONSISTENT, BLK_PERM_READ_CONSISTENT);

    ErrorCatch err;
    EXPECT_EQ(bdrv_refresh_perms(n, nullptr, &err.err), -EINVAL);
    EXPECT_EQ(err.text(), string_printf(PERM_MSG_CONFLICT, "n", "write", "node 'top'", "n",
                                        "file", "test parent 'guest'", "n", "guest"));
    // The conflict is found from the edge masks alone, before a driver is asked, so there is no
    // driver state to roll back.
    EXPECT_THAT(calls_of("bdrv_check_perm"), IsEmpty());
}

/* top -> l, r -> bottom through data edges, under a reader that shares everything. */
class PermissionDiamond : public Permissions {
protected:
    void SetUp() override
    {
        Permissions::SetUp();
        top_ = node("top");
        BlockDriverState *l = node("l");
        BlockDriverState *r = node("r");
        // The bottom node gets its own driver so that a test can make its check fail without
        // touching the other three nodes, and so that its calls stand out in the log.
        bot_driver_ = make_driver("bot");
        bottom_ = node("bottom", BDRV_O_RDWR, bot_driver_);
        graph_ = {link(top_, l, "l", BDRV_CHILD_DATA), link(top_, r, "r", BDRV_CHILD_DATA),
                  link(l, bottom_, "lb", BDRV_CHILD_DATA),
                  link(r, bottom_, "rb", BDRV_CHILD_DATA)};
        // The only permission in the graph enters here at the top. The four inner edges still hold
        // 0 and share all, so a refresh has to carry it down.
        user(top_, "guest", BLK_PERM_READ_CONSISTENT);
        // Must come last: the tests count log entries, and calls logged while the graph was built
        // would be counted too.
        test_block_calls_clear();
    }

    // Compares the four inner edges only; the guest edge above top is not part of graph_.
    void expect_graph_masks(uint64_t perm, uint64_t shared)
    {
        for (BdrvChild *c : graph_) {
            EXPECT_EQ(c->perm, perm) << c->name;
            EXPECT_EQ(c->shared_perm, shared) << c->name;
        }
    }

    BlockDriverState *top_ = nullptr;
    BlockDriverState *bottom_ = nullptr;
    TestBlockDriver *bot_driver_ = nullptr;
    // Borrowed pointers. The same edges are also in the base fixture's list, which unlinks them,
    // so they must not be unlinked from here.
    std::vector<BdrvChild *> graph_;
};

TEST_F(PermissionDiamond, nodes_are_checked_in_topological_order_each_once)
{
    {
        ErrorCatch err;
        // With a null transaction the refresh finishes its work before it returns, which is why
        // the set calls are already in the log at the end of this test.
        EXPECT_EQ(bdrv_refresh_perms(top_, nullptr, &err.err), 0) << err.text();
    }

    std::vector<std::string> checks = calls_of("bdrv_check_perm");
    // Bottom is reachable through both l and r, yet there are four checks and not five: it is
    // visited once, after both parents have their new masks.
    ASSERT_EQ(checks.size(), 4u);
    // Top sees the guest's masks, 0x1 held and 0xf shared. A data child does not share resize
    // (0x8), so l, r and bottom see 0x7. The order between l and r is left open because neither
    // depends on the other.
    EXPECT_EQ(checks.front(), "fmt.bdrv_check_perm(top, 0x1, 0xf)");
    EXPECT_EQ(checks.back(), "bot.bdrv_check_perm(bottom, 0x1, 0x7)");
    EXPECT_THAT(std::vector<std::string>(checks.begin() + 1, checks.end() - 1),
                testing::UnorderedElementsAre("fmt.bdrv_check_perm(l, 0x1, 0x7)",
                                              "fmt.bdrv_check_perm(r, 0x1, 0x7)"));
    expect_graph_masks(BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL & ~BLK_PERM_RESIZE);
    EXPECT_EQ(calls_of("bdrv_set_perm").size(), 4u);
}

TEST_F(PermissionDiamond, drivers_apply_masks_only_when_the_transaction_commits)
{
    Transaction *tran = tran_new();
    {
        ErrorCatch err;
        EXPECT_EQ(bdrv_refresh_perms(top_, tran, &err.err), 0) << err.text();
    }
    // The edge masks change at once, inside the open transaction, so that nodes further down are
    // computed from the new values. Only the drivers' set step waits for the commit.
    expect_graph_masks(BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL & ~BLK_PERM_RESIZE);
    EXPECT_EQ(calls_of("bdrv_check_perm").size(), 4u);
    EXPECT_THAT(calls_of("bdrv_set_perm"), IsEmpty());

    tran_commit(tran);
    std::vector<std::string> sets = calls_of("bdrv_set_perm");
    // Sorted so that the test does not depend on the order in which the commit visits the nodes.
    std::sort(sets.begin(), sets.end());
    EXPECT_THAT(sets,
                ElementsAre("bot.bdrv_set_perm(bottom, 0x1, 0x7)",
                            "fmt.bdrv_set_perm(l, 0x1, 0x7)", "fmt.bdrv_set_perm(r, 0x1, 0x7)",
                            "fmt.bdrv_set_perm(top, 0x1, 0xf)"));
    EXPECT_THAT(calls_of("bdrv_abort_perm_update"), IsEmpty());
}

TEST_F(PermissionDiamond, a_failed_check_aborts_the_drivers_and_restores_every_edge)
{
    // Bottom is checked last, so by the time it fails the other three nodes have passed their
    // check and have something to undo.
    test_block_driver_fail(bot_driver_, "bdrv_check_perm", EIO);

    ErrorCatch err;
    EXPECT_EQ(bdrv_refresh_perms(top_, nullptr, &err.err), -EIO);
    EXPECT_EQ(err.text(), "bot: bdrv_check_perm failed: Input/output error");
    // These are the masks that link() gave the edges, so the rollback brought back the old values
    // on every one of them, including those above the failing node.
    expect_graph_masks(0, BLK_PERM_MASK_ALL);
    EXPECT_THAT(calls_of("bdrv_set_perm"), IsEmpty());
    std::vector<std::string> aborts = calls_of("bdrv_abort_perm_update");
    std::sort(aborts.begin(), aborts.end());
    /* The failing node recorded nothing to abort. */
    EXPECT_THAT(aborts,
                ElementsAre("fmt.bdrv_abort_perm_update(l)", "fmt.bdrv_abort_perm_update(r)",
                            "fmt.bdrv_abort_perm_update(top)"));
}

TEST_F(Permissions, a_node_without_driver_is_checked_but_keeps_its_child_masks)
{
    // Flags 0 make the node read-only, which the second half of the test relies on; the reader in
    // the first half is allowed on it.
    BlockDriverState *bare = bare_node("bare", 0);
    BlockDriverState *below = node("below");
    BdrvChild *c = link(bare, below, "file", BDRV_CHILD_DATA, BLK_PERM_READ_CONSISTENT);

    user(bare, "reader", BLK_PERM_READ_CONSISTENT);
    {
        ErrorCatch err;
        EXPECT_EQ(bdrv_refresh_perms(bare, nullptr, &err.err), 0) << err.text();
    }
    // Without a driver nobody can compute masks for the child edge, so it keeps what link() set.
    // The walk still goes on to the node below, which is checked with exactly those masks, 0x1 and
    // 0xf.
    EXPECT_EQ(c->perm, BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(c->shared_perm, BLK_PERM_MASK_ALL);
    EXPECT_THAT(calls_of("bdrv_child_perm"), IsEmpty());
    EXPECT_THAT(calls_of("bdrv_check_perm"),
                ElementsAre("fmt.bdrv_check_perm(below, 0x1, 0xf)"));

    /* The read-only check still applies. */
    user(bare, "writer", BLK_PERM_WRITE);
    ErrorCatch err;
    // Reader and writer both share everything, so there is no conflict to report as -EINVAL and
    // the refresh gets as far as the read-only check.
    EXPECT_EQ(bdrv_refresh_perms(bare, nullptr, &err.err), -EPERM);
    EXPECT_EQ(err.text(), PERM_MSG_NODE_READ_ONLY);
}

TEST_F(Permissions, writers_need_a_node_that_stays_writable)
{
    // Write and write unchanged both need a writable node; resize alone does not. Flags in the
    // reopen queue win over the node's current ones in both directions: a writable node queued
    // with 0 refuses a writer, and a read-only node queued as read-write accepts one. A refusal
    // caused by queued flags has its own message.
    const struct {
        int flags;
        int queued_flags; /* -1: not in the reopen queue */
        uint64_t perm;
        const char *message; /* null: passes */
    } cases[] = {
        {0, -1, BLK_PERM_WRITE, PERM_MSG_NODE_READ_ONLY},
        {0, -1, BLK_PERM_WRITE_UNCHANGED, PERM_MSG_NODE_READ_ONLY},
        {0, -1, BLK_PERM_READ_CONSISTENT | BLK_PERM_RESIZE, nullptr},
        {BDRV_O_RDWR | BDRV_O_INACTIVE, -1, BLK_PERM_WRITE, PERM_MSG_NODE_READ_ONLY},
        {BDRV_O_RDWR, -1, BLK_PERM_WRITE, nullptr},
        {BDRV_O_RDWR, 0, BLK_PERM_WRITE,
         "Read-only block node 'n' cannot support read-write users"},
        {BDRV_O_RDWR, BDRV_O_RDWR | BDRV_O_INACTIVE, BLK_PERM_WRITE_UNCHANGED,
         "Read-only block node 'n' cannot support read-write users"},
        {0, BDRV_O_RDWR, BLK_PERM_WRITE, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags << " queued 0x"
                                        << c.queued_flags << " perm 0x" << c.perm);
        /* Attaching refuses write users of an inactive node: it turns inactive after. */
        BlockDriverState *n = node("n", c.flags & ~BDRV_O_INACTIVE);
        user(n, "u", c.perm);
        // Set directly on the node, after the user is attached and before the refresh reads the
        // flags.
        n->open_flags = c.flags;

        BlockReopenQueue queue;
        YTAILQ_INIT(&queue.entries);
        // Queue and entry live on the stack of this iteration, so neither may be used after it
        // ends; the refresh below is their only user.
        BlockReopenQueueEntry entry = {};
        entry.state = {n, c.queued_flags};
        // 0 is a meaningful value here, a reopen to read-only, so "not queued" needs the negative
        // marker. An empty queue leaves the node's own flags in force.
        if (c.queued_flags >= 0) {
            YTAILQ_INSERT_TAIL(&queue.entries, &entry, entry);
        }
        GSList *list = g_slist_prepend(nullptr, n);
        Transaction *tran = tran_new();
        ErrorCatch err;
        int ret = bdrv_list_refresh_perms(list, &queue, tran, &err.err);
        // Frees only the list cells; the node still belongs to the fixture.
        g_slist_free(list);
        if (c.message) {
            EXPECT_EQ(ret, -EPERM);
            EXPECT_EQ(err.text(), c.message);
            // The caller passed its own transaction, so it also has to end it: abort after a
            // failure, commit after success.
            tran_abort(tran);
        } else {
            EXPECT_EQ(ret, 0) << err.text();
            tran_commit(tran);
        }
        // Every case reuses the node name and changes its flags, so the graph is rebuilt each
        // time. The closing SetUp() is needed even after the last case, because the framework runs
        // TearDown() once more when the test ends.
        TearDown();
        SetUp();
    }
}

TEST_F(Permissions, writers_without_resize_need_whole_alignment_blocks)
{
    // With an alignment of 4096, 2560 bytes end in the middle of a block while 4096 and 8192 do
    // not. The odd size is refused only to a user that holds write or write unchanged without
    // resize; a reader, or a writer that also holds resize, passes.
    const struct {
        int64_t bytes;
        uint64_t perm;
        bool passes;
    } cases[] = {
        {2560, BLK_PERM_WRITE, false},
        {2560, BLK_PERM_WRITE_UNCHANGED, false},
        {2560, BLK_PERM_WRITE | BLK_PERM_RESIZE, true},
        {2560, BLK_PERM_READ_CONSISTENT, true},
        {4096, BLK_PERM_WRITE, true},
        {8192, BLK_PERM_WRITE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes, perm 0x" << std::hex << c.perm);
        BlockDriverState *n = node("n");
        // The node stores its length in sectors and the division drops any remainder, so the byte
        // sizes in the table have to be multiples of the sector size.
        n->total_sectors = c.bytes / BDRV_SECTOR_SIZE;
        n->bl.request_alignment = 4096;
        user(n, "u", c.perm);

        ErrorCatch err;
        int ret = bdrv_refresh_perms(n, nullptr, &err.err);
        if (c.passes) {
            EXPECT_EQ(ret, 0) << err.text();
        } else {
            EXPECT_EQ(ret, -EPERM);
            EXPECT_EQ(err.text(), PERM_MSG_WRITE_WITHOUT_RESIZE);
        }
        TearDown();
        SetUp();
    }
}

TEST_F(Permissions, giving_permissions_up_succeeds_even_when_the_refresh_fails)
{
    BlockDriverState *n = node("n");
    const uint64_t rw = BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE;
    BdrvChild *c = user(n, "u", rw);
    // From here each refresh of n fails, so the return value shows only how the failure is
    // treated, not whether the masks were acceptable.
    test_block_driver_fail(fmt_, "bdrv_check_perm", EIO);

    // Every case is compared with the starting masks, read and write held and everything shared. A
    // failed refresh is forgiven only if no bit is added to the held mask and none is removed from
    // the shared one. The last case drops write but also stops sharing, which puts a new demand on
    // other parents, so its error is reported.
    const struct {
        uint64_t perm, shared;
        int ret;
    } cases[] = {
        {BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL, 0}, /* gives write up */
        {rw | BLK_PERM_RESIZE, BLK_PERM_MASK_ALL, -EIO},  /* asks for resize */
        {rw, BLK_PERM_READ_CONSISTENT, -EIO},             /* shares less */
        {BLK_PERM_READ_CONSISTENT, BLK_PERM_WRITE, -EIO}, /* gives up, but shares less */
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.perm << "/" << k.shared);
        ErrorCatch err;
        EXPECT_EQ(bdrv_child_try_set_perm(c, k.perm, k.shared, &err.err), k.ret);
        EXPECT_EQ(err.text(),
                  k.ret ? "fmt: bdrv_check_perm failed: Input/output error" : TEST_NO_ERROR);
        // Holds for the forgiven case too: success there means only that the caller need not care,
        // while the edge keeps its old, wider masks. This is also why each case starts from the
        // same state.
        EXPECT_EQ(c->perm, rw);
        EXPECT_EQ(c->shared_perm, BLK_PERM_MASK_ALL);
    }
    EXPECT_THAT(calls_of("bdrv_set_perm"), IsEmpty());

    // An error of 0 switches the failure off. The same kind of request now goes through, and this
    // time the new masks stay on the edge and reach the driver.
    test_block_driver_fail(fmt_, "bdrv_check_perm", 0);
    {
        ErrorCatch err;
        EXPECT_EQ(bdrv_child_try_set_perm(c, BLK_PERM_READ_CONSISTENT, BLK_PERM_READ_CONSISTENT,
                                          &err.err),
                  0)
            << err.text();
    }
    EXPECT_EQ(c->perm, BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(c->shared_perm, BLK_PERM_READ_CONSISTENT);
    EXPECT_THAT(calls_of("bdrv_set_perm"), ElementsAre("fmt.bdrv_set_perm(n, 0x1, 0x1)"));
}

// Filter children pass the parent's masks through. A COW child keeps consistent read and loses
// write, and it shares write only if the parent does. Metadata children ask for read, plus write
// and resize if the node is writable. Data children turn write unchanged into write plus resize
// and never gain resize sharing on an active node. An image child combines the data and metadata
// rules: on a writable node, 0x4 gives 0xe from data and 0xb from metadata, together 0xf.
TEST_F(Permissions, default_masks_by_role_and_node_state)
{
    const uint64_t R = BLK_PERM_READ_CONSISTENT, W = BLK_PERM_WRITE,
                   WU = BLK_PERM_WRITE_UNCHANGED, Z = BLK_PERM_RESIZE, ALL = BLK_PERM_MASK_ALL;
    const int RW = BDRV_O_RDWR;
    // Two flags bend the rules: BDRV_O_NO_IO removes the consistent read that metadata would ask
    // for, and an inactive node asks for no writes of its own and shares write and resize, so a
    // data child whose parent shares only 0x1 ends up sharing 0xb.
    const struct {
        BdrvChildRole role;
        int flags;
        int queued_flags; /* -1: not queued */
        uint64_t perm, shared, nperm, nshared;
    } cases[] = {
        {BDRV_CHILD_FILTERED_PRIMARY, RW, -1, R | W, W, R | W, W},
        {BDRV_CHILD_FILTERED, 0, -1, ALL, ALL, ALL, ALL},
        {BDRV_CHILD_COW, RW, -1, R | W, ALL, R, ALL},
        {BDRV_CHILD_COW, RW, -1, R | W, R, R, R | WU},
        {BDRV_CHILD_COW, RW | BDRV_O_INACTIVE, -1, R, R, R, ALL},
        {BDRV_CHILD_METADATA, RW, -1, 0, ALL, R | W | Z, R | WU},
        {BDRV_CHILD_METADATA, 0, -1, 0, ALL, R, R | WU},
        {BDRV_CHILD_METADATA, RW | BDRV_O_NO_IO, -1, 0, ALL, W | Z, R | WU},
        {BDRV_CHILD_METADATA, RW | BDRV_O_INACTIVE, -1, 0, ALL, R, ALL},
        {BDRV_CHILD_METADATA, RW, 0, 0, ALL, R, R | WU},
        {BDRV_CHILD_METADATA, 0, RW, 0, ALL, R | W | Z, R | WU},
        {BDRV_CHILD_DATA, RW, -1, R, ALL, R, R | W | WU},
        {BDRV_CHILD_DATA, RW, -1, WU, ALL, W | WU | Z, R | W | WU},
        {BDRV_CHILD_DATA, 0, -1, W, R, W | Z, R},
        {BDRV_CHILD_DATA, RW | BDRV_O_INACTIVE, -1, R, R, R, R | W | Z},
        {BDRV_CHILD_IMAGE, RW, -1, WU, ALL, ALL, R | WU},
        {BDRV_CHILD_IMAGE, 0, -1, WU, ALL, ALL, R | WU},
        {BDRV_CHILD_IMAGE, RW | BDRV_O_INACTIVE, -1, 0, ALL, R, ALL},
        {BDRV_CHILD_IMAGE, RW | BDRV_O_NO_IO, -1, 0, ALL, W | Z, R | WU},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "role 0x" << c.role << " flags 0x"
                                        << c.flags << " queued 0x" << c.queued_flags
                                        << " parent 0x" << c.perm << "/0x" << c.shared);
        // The flags can be passed in unmasked, inactive included, because no user is attached to
        // this node.
        BlockDriverState *n = node("n", c.flags);
        BlockReopenQueue queue;
        YTAILQ_INIT(&queue.entries);
        BlockReopenQueueEntry entry = {};
        entry.state = {n, c.queued_flags};
        if (c.queued_flags >= 0) {
            YTAILQ_INSERT_TAIL(&queue.entries, &entry, entry);
        }
        // Starting from all ones makes an output that is never written, or only partly cleared,
        // fail: no expected mask goes beyond the four permission bits.
        uint64_t nperm = ~0ULL, nshared = ~0ULL;
        bdrv_default_perms(n, nullptr, c.role, &queue, c.perm, c.shared, &nperm, &nshared);
        EXPECT_EQ(nperm, c.nperm);
        EXPECT_EQ(nshared, c.nshared);
        TearDown();
        SetUp();
    }
}

TEST_F(Permissions, child_masks_share_everything_on_a_force_share_node)
{
    BlockDriverState *top = node("top");
    BlockDriverState *n = node("n");
    uint64_t nperm, nshared;

    // No child edge exists yet, so null is passed for it and the log shows "-". The child node
    // itself is given, since its force_share flag decides the result.
    bdrv_child_perm(top, n, nullptr, BDRV_CHILD_IMAGE, nullptr, 0, BLK_PERM_MASK_ALL, &nperm,
                    &nshared);
    EXPECT_EQ(nshared, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED);
    n->force_share = true;
    bdrv_child_perm(top, n, nullptr, BDRV_CHILD_IMAGE, nullptr, 0, BLK_PERM_MASK_ALL, &nperm,
                    &nshared);
    // Force share widens only the shared mask, from 0x5 to 0xf; the held bits are still the image
    // defaults, 0xb. The driver is called with identical arguments both times, so it plays no part
    // in the widening.
    EXPECT_EQ(nperm, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE);
    EXPECT_EQ(nshared, BLK_PERM_MASK_ALL);
    EXPECT_THAT(calls_of("bdrv_child_perm"),
                ElementsAre("fmt.bdrv_child_perm(top, -, 0x13, 0x0, 0xf)",
                            "fmt.bdrv_child_perm(top, -, 0x13, 0x0, 0xf)"));
}

TEST_F(Permissions, a_backing_edge_is_refreshed_from_its_parent)
{
    BlockDriverState *top = node("top");
    BlockDriverState *base = node("base");
    BdrvChild *backing = link(top, base, "backing", BDRV_CHILD_COW);

    // The guest edge is kept because the second half changes its shared mask in place. Its masks
    // are the only input to top's cumulative ones, from which the backing edge is computed.
    BdrvChild *guest = user(top, "guest", BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE);
    {
        ErrorCatch err;
        EXPECT_EQ(bdrv_child_refresh_perms(top, backing, &err.err), 0) << err.text();
    }
    // The guest's write stops at the overlay: the base is only read, and since the guest shares
    // write, the base stays open to other writers.
    EXPECT_EQ(backing->perm, BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(backing->shared_perm, BLK_PERM_MASK_ALL);

    /* Once the overlay's user no longer shares write, nobody may change the base either. */
    guest->shared_perm = BLK_PERM_READ_CONSISTENT;
    {
        ErrorCatch err;
        EXPECT_EQ(bdrv_child_refresh_perms(top, backing, &err.err), 0) << err.text();
    }
    // The new shared mask was written straight to the guest edge, and this refresh picked it up.
    // Write and resize are no longer shared on the base, but write unchanged is, as it leaves the
    // visible data the same.
    EXPECT_EQ(backing->perm, BLK_PERM_READ_CONSISTENT);
    EXPECT_EQ(backing->shared_perm, BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE_UNCHANGED);
}

} // namespace

} // namespace permission_test
