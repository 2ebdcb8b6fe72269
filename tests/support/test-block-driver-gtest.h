/*
 * GoogleTest helpers around the test block driver (test-block-driver.h):
 * a base fixture for tests of the block graph, which initialises the main
 * loop and fails a test that leaves nodes behind, and a runner for
 * coroutine operations.
 *
 *     class MyTest : public BlockGraphTest {};
 *     TEST_F(MyTest, x)
 *     {
 *         TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT);
 *         BlockDriverState *bs = test_node_new(t.get(), "n");
 *         test_co_run([&] { EXPECT_EQ(bdrv_co_refresh_total_sectors(bs, 0), 0); });
 *         EXPECT_THAT(test_block_driver_calls(t.get()), ElementsAre(...));
 *         bdrv_unref(bs);
 *     }
 */
#ifndef TESTS_SUPPORT_TEST_BLOCK_DRIVER_GTEST_H
#define TESTS_SUPPORT_TEST_BLOCK_DRIVER_GTEST_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "tests/support/main-loop.h"
#include "tests/support/test-block-driver.h"
#include "util/async/coroutine.h"
#include "yobject/ydict.h"

/* Runs fn in a coroutine of the main context and polls that context until fn returned. */
inline void test_co_run(const std::function<void()> &fn)
{
    struct Run {
        const std::function<void()> *fn;
        bool done;
    } run = {&fn, false};

    Coroutine *co = yova_coroutine_create(
        [](void *opaque) {
            Run *r = static_cast<Run *>(opaque);
            (*r->fn)();
            r->done = true;
        },
        &run);
    yova_aio_coroutine_enter(yova_get_aio_context(), co);
    while (!run.done) {
        aio_poll(yova_get_aio_context(), true);
    }
}

/* Tests of the block graph: the main loop runs, and every node a test made is gone at its end. */
class BlockGraphTest : public testing::Test {
protected:
    void SetUp() override
    {
        test_main_loop_init();
        nodes_before_ = test_all_node_names();
        test_block_calls_clear();
    }

    void TearDown() override
    {
        EXPECT_EQ(test_all_node_names(), nodes_before_) << "the test left nodes behind";
    }

private:
    std::vector<std::string> nodes_before_;
};

/* Option dictionaries in tests: string values, a null value for a null pointer. */
typedef std::vector<std::pair<const char *, const char *>> TestOpts;

inline YDict *test_options(const TestOpts &opts)
{
    YDict *d = ydict_new();
    for (const auto &[key, value] : opts) {
        if (value) {
            ydict_put_str(d, key, value);
        } else {
            ydict_put_null(d, key);
        }
    }
    return d;
}

/*
 * Tests that edit a graph: the nodes made with node() are released at the
 * end (test_nodes_release), whatever edits moved their edges meanwhile.
 */
class BlockGraphNodesTest : public BlockGraphTest {
protected:
    void TearDown() override
    {
        test_nodes_release(nodes_);
        nodes_.clear();
        BlockGraphTest::TearDown();
    }

    /* A node of t with options {"driver", "node-name"} and extra. */
    BlockDriverState *node(TestBlockDriver *t, const char *name, const TestOpts &extra = {},
                           int flags = BDRV_O_RDWR)
    {
        TestOpts opts = {{"driver", t->format_name.c_str()}, {"node-name", name}};
        opts.insert(opts.end(), extra.begin(), extra.end());
        nodes_.push_back(test_node_new(t, name, flags, test_options(opts)));
        return nodes_.back();
    }

    std::vector<BlockDriverState *> nodes_;
};

/*
 * Node "n" of the protocol t_ (512-byte request alignment, 4 KiB) under the
 * edge "root" of a test parent whose resize callback counts into
 * resize_calls. A test's SetUp makes t_ and fills its slots, then calls
 * link_node(); the edge and the node go first at the end.
 */
class ParentedNodeTest : public BlockGraphTest {
protected:
    static constexpr uint64_t WRITE_RESIZE_PERM =
        BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE;

    void link_node(int flags = BDRV_O_RDWR, uint64_t perm = WRITE_RESIZE_PERM)
    {
        bs_ = test_node_new(t_.get(), "n", flags);
        bs_->bl.request_alignment = 512;
        /* Limits are not refreshed here; padding and zero writes allocate aligned buffers. */
        bs_->bl.opt_mem_alignment = 512;
        bs_->total_sectors = 8;
        parent_ = test_child_class_make("parent");
        parent_->klass.resize = [](BdrvChild *) { resize_calls++; };
        root_ = test_child_class_link(parent_.get(), bs_, "root", BDRV_CHILD_DATA, perm);
        resize_calls = 0;
        test_block_calls_clear();
    }

    void TearDown() override
    {
        test_child_unlink(root_);
        bdrv_unref(bs_);
        parent_.reset();
        t_.reset();
        BlockGraphTest::TearDown();
    }

    /* The parent's resize callbacks since link_node(). */
    static inline int resize_calls;

    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;
    TestChildClassPtr parent_;
    BdrvChild *root_ = nullptr;
};

/*
 * A node "n" of a format "fmt" whose drain slots log, and test parents
 * (TestChildClass) that a test links to it; the edges go first at the end,
 * then the node. The log is empty when the test body starts and after each
 * add_parent.
 */
class BlockNodeParentsTest : public BlockGraphTest {
protected:
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
        test_block_driver_fill(t_.get(), "bdrv_drain_begin");
        test_block_driver_fill(t_.get(), "bdrv_drain_end");
        bs_ = test_node_new(t_.get(), "n");
        test_block_calls_clear();
    }

    void TearDown() override
    {
        for (BdrvChild *edge : edges_) {
            test_child_unlink(edge);
        }
        bdrv_unref(bs_);
        parents_.clear();
        t_.reset();
        BlockGraphTest::TearDown();
    }

    /* A new test parent linked to n through a new edge (at the head of n's parents). */
    BdrvChild *add_parent(const char *parent, const char *edge)
    {
        parents_.push_back(test_child_class_make(parent));
        edges_.push_back(test_child_class_link(parents_.back().get(), bs_, edge));
        test_block_calls_clear();
        return edges_.back();
    }

    TestChildClass *parent_of(BdrvChild *edge)
    {
        return static_cast<TestChildClass *>(edge->opaque);
    }

    TestBlockDriverPtr t_;
    BlockDriverState *bs_ = nullptr;

private:
    std::vector<TestChildClassPtr> parents_;
    std::vector<BdrvChild *> edges_;
};

#endif
