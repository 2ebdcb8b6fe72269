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

#include "tests/support/main-loop.h"
#include "tests/support/test-block-driver.h"
#include "util/async/coroutine.h"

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

#endif
