/*
 * A backing chain of test nodes, top first, each layer of its own length
 * and backed by the next through a COW edge; sizes and limits are
 * refreshed as opening leaves them. The chain takes the layers apart
 * (edges first, then the nodes) when it goes.
 *
 *     TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
 *     test_block_driver_fill(fmt.get(), "bdrv_co_block_status");
 *     TestChain chain(fmt.get(), {{"top", 8192}, {"base", 4096}});
 *     test_node_set_status(chain[1], 0, 4096, BDRV_BLOCK_DATA);
 *
 * The driver must support backing files (the format base does). Main
 * thread only.
 */
#ifndef TESTS_SUPPORT_TEST_BLOCK_CHAIN_H
#define TESTS_SUPPORT_TEST_BLOCK_CHAIN_H

#include <initializer_list>
#include <utility>
#include <vector>

#include "tests/support/test-block-driver.h"
#include "yobject/ydict.h"

class TestChain {
public:
    TestChain(TestBlockDriver *t,
              std::initializer_list<std::pair<const char *, int64_t>> layers)
    {
        for (const auto &[name, size] : layers) {
            YDict *options = ydict_new();
            ydict_put_int(options, "size", size);
            nodes_.push_back(test_node_new(t, name, BDRV_O_RDWR, options));
        }
        for (size_t i = 0; i + 1 < nodes_.size(); i++) {
            edges_.push_back(
                test_child_link(nodes_[i], nodes_[i + 1], "backing", BDRV_CHILD_COW));
        }
        for (BlockDriverState *bs : nodes_) {
            test_node_refresh(bs);
        }
    }

    ~TestChain()
    {
        for (BdrvChild *c : edges_) {
            test_child_unlink(c);
        }
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
    }

    TestChain(const TestChain &) = delete;
    TestChain &operator=(const TestChain &) = delete;

    BlockDriverState *operator[](size_t i) const { return nodes_[i]; }
    BlockDriverState *top() const { return nodes_.front(); }
    BlockDriverState *base() const { return nodes_.back(); }

private:
    std::vector<BlockDriverState *> nodes_;
    std::vector<BdrvChild *> edges_;
};

#endif
