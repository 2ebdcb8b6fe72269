/*
 * Context moves: a move takes everything connected to the node along, or
 * nothing when one parent refuses; each node's notifiers hear the detach
 * before the driver, and the attach after it, and a notifier removed
 * during a walk is skipped and freed by that walk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/graph/block.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"

namespace context_move_test {

namespace {

/* Nodes a -> b -> c (file children) of logging drivers, and a context that is no thread's. */
class ContextMove : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        test_block_driver_fill(fmt_.get(), "bdrv_detach_aio_context");
        test_block_driver_fill(fmt_.get(), "bdrv_attach_aio_context");
        a_ = test_node_new(fmt_.get(), "a", 0);
        b_ = test_node_new(fmt_.get(), "b", 0);
        c_ = test_node_new(fmt_.get(), "c", 0);
        edges_.push_back(test_child_link(a_, b_, "file", BDRV_CHILD_IMAGE));
        edges_.push_back(test_child_link(b_, c_, "file", BDRV_CHILD_IMAGE));
        ctx2_ = aio_context_new(&error_abort);
        test_block_calls_clear();
    }

    void TearDown() override
    {
        for (BdrvChild *e : edges_) {
            test_child_unlink(e);
        }
        for (BlockDriverState *bs : {a_, b_, c_}) {
            bdrv_unref(bs);
        }
        aio_context_unref(ctx2_);
        parents_.clear();
        BlockGraphTest::TearDown();
    }

    std::vector<AioContext *> contexts() const
    {
        return {bdrv_get_aio_context(a_), bdrv_get_aio_context(b_), bdrv_get_aio_context(c_)};
    }

    TestBlockDriverPtr fmt_;
    BlockDriverState *a_, *b_, *c_;
    std::vector<BdrvChild *> edges_;
    std::vector<TestChildClassPtr> parents_;
    AioContext *ctx2_;
};

TEST_F(ContextMove, a_move_takes_parents_and_children_along)
{
    AioContext *main_ctx = yova_get_aio_context();
    ASSERT_EQ(bdrv_try_change_aio_context(b_, ctx2_, nullptr, &error_abort), 0);
    EXPECT_EQ(contexts(), (std::vector<AioContext *>{ctx2_, ctx2_, ctx2_}));
    ASSERT_EQ(bdrv_try_change_aio_context(c_, main_ctx, nullptr, &error_abort), 0);
    EXPECT_EQ(contexts(), (std::vector<AioContext *>{main_ctx, main_ctx, main_ctx}));
}

TEST_F(ContextMove, a_refusing_parent_leaves_every_node_where_it_was)
{
    parents_.push_back(test_child_class_make("p"));
    edges_.insert(edges_.begin(), test_child_class_link(parents_.back().get(), a_, "root"));
    AioContext *main_ctx = yova_get_aio_context();
    Error *err = nullptr;
    EXPECT_EQ(bdrv_try_change_aio_context(c_, ctx2_, nullptr, &err), -EPERM);
    EXPECT_EQ(take_error(err), "Changing iothreads is not supported by test parent 'p'");
    EXPECT_EQ(contexts(), (std::vector<AioContext *>{main_ctx, main_ctx, main_ctx}));
    EXPECT_THAT(test_block_calls(),
                testing::Not(testing::Contains(testing::HasSubstr("aio_context"))))
        << "no driver heard of a move";

    /* Ignoring p's edge, the rest moves. */
    ASSERT_EQ(bdrv_try_change_aio_context(c_, ctx2_, edges_.front(), &error_abort), 0);
    EXPECT_EQ(contexts(), (std::vector<AioContext *>{ctx2_, ctx2_, ctx2_}));
    ASSERT_EQ(bdrv_try_change_aio_context(c_, main_ctx, edges_.front(), &error_abort), 0);
}

/*
 * Notifier callbacks log into the driver's log, "notifier(<event> <name>)",
 * so that they and the driver's context slots come in one order; one may
 * remove another pair while it runs.
 */
struct Notified {
    std::string name;
    BlockDriverState *bs = nullptr;
    Notified *remove_on_detach = nullptr;
};

void log_notified(Notified *n, const char *event)
{
    test_log_call(test_block_driver_of(n->bs->drv), "notifier", "%s %s", event,
                  n->name.c_str());
}

void notified_attached(AioContext *, void *opaque)
{
    log_notified(static_cast<Notified *>(opaque), "attached");
}

void notified_detach(void *opaque);

void remove_notifier(BlockDriverState *bs, Notified *n)
{
    bdrv_remove_aio_context_notifier(bs, notified_attached, notified_detach, n);
}

void notified_detach(void *opaque)
{
    Notified *n = static_cast<Notified *>(opaque);
    log_notified(n, "detach");
    if (n->remove_on_detach) {
        remove_notifier(n->bs, n->remove_on_detach);
        n->remove_on_detach = nullptr;
    }
}

/* What happened to c: its notifiers and its driver's slots, in order. */
std::vector<std::string> calls_for_c()
{
    std::vector<std::string> out;
    for (const std::string &call : test_block_calls()) {
        if (call.find("notifier(") != std::string::npos || call.ends_with("(c)")) {
            out.push_back(call);
        }
    }
    test_block_calls_clear();
    return out;
}

TEST_F(ContextMove, notifiers_hear_the_detach_before_the_driver_and_the_attach_after_it)
{
    Notified one{"one", c_}, two{"two", c_};
    bdrv_add_aio_context_notifier(c_, notified_attached, notified_detach, &one);
    bdrv_add_aio_context_notifier(c_, notified_attached, notified_detach, &two);

    ASSERT_EQ(bdrv_try_change_aio_context(c_, ctx2_, nullptr, &error_abort), 0);
    /* Newest first, each walk whole. */
    EXPECT_THAT(
        calls_for_c(),
        testing::ElementsAre("fmt.notifier(detach two)", "fmt.notifier(detach one)",
                             "fmt.bdrv_detach_aio_context(c)", "fmt.bdrv_attach_aio_context(c)",
                             "fmt.notifier(attached two)", "fmt.notifier(attached one)"));

    /* two removes one during the detach walk: one is skipped, then freed by the walk. */
    two.remove_on_detach = &one;
    ASSERT_EQ(bdrv_try_change_aio_context(c_, yova_get_aio_context(), nullptr, &error_abort),
              0);
    EXPECT_THAT(calls_for_c(), testing::ElementsAre("fmt.notifier(detach two)",
                                                    "fmt.bdrv_detach_aio_context(c)",
                                                    "fmt.bdrv_attach_aio_context(c)",
                                                    "fmt.notifier(attached two)"));
    EXPECT_EQ(YLIST_NEXT(YLIST_FIRST(&c_->aio_notifiers), list), nullptr);
    remove_notifier(c_, &two);
    EXPECT_TRUE(YLIST_EMPTY(&c_->aio_notifiers));
}

using ContextMoveDeathTest = ContextMove;

TEST_F(ContextMoveDeathTest, removing_a_pair_never_added_stops_the_program)
{
    Notified one{"one", c_}, other{"other", c_};
    bdrv_add_aio_context_notifier(c_, notified_attached, notified_detach, &one);
    EXPECT_DEATH(remove_notifier(c_, &other), "should not be reached");
    remove_notifier(c_, &one);
}

} // namespace

} // namespace context_move_test
