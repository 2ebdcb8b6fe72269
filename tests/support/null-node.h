/*
 * Null nodes for tests: the cheapest node the block layer can issue
 * requests to ("null-co" or "null-aio", see block/protocols/null.h), opened by
 * driver name with extra options, alone or under a new block backend, and
 * a test parent edge through which a test issues node-level requests.
 *
 *     BlockBackend *blk = null_blk_open("null-aio", {{"latency-ns", "1000"}});
 *     EXPECT_EQ(blk_pread(blk, 0, 512, buf, BdrvRequestFlags(0)), 0);
 *     blk_unref(blk);           // the node goes with it
 *
 *     BlockDriverState *bs = null_node_open("null-co", {{"read-zeroes", "on"}});
 *     NullNodeParent parent(bs);
 *     EXPECT_EQ(bdrv_pread(parent.edge(), 0, 512, buf, BdrvRequestFlags(0)), 0);
 *     ...                       // the parent goes first, then
 *     bdrv_unref(bs);
 */
#ifndef TESTS_SUPPORT_NULL_NODE_H
#define TESTS_SUPPORT_NULL_NODE_H

#include <initializer_list>
#include <utility>

#include "block/graph/block.h"
#include "block/graph/permission.h"
#include "block/io/block-backend.h"
#include "block/protocols/null.h"
#include "tests/support/test-block-driver.h"
#include "yobject/ydict.h"

/* A node of driver ("null-co" or "null-aio") with extra options; null with the reason. */
inline BlockDriverState *
null_node_open(const char *driver,
               std::initializer_list<std::pair<const char *, const char *>> extra = {},
               int flags = BDRV_O_RDWR, Error **errp = &error_abort)
{
    YDict *options = test_options(extra);
    ydict_put_str(options, "driver", driver);
    return bdrv_open(nullptr, nullptr, options, flags, errp);
}

/* A backend (reading, writing, resizing) over a new node of driver; null with the reason. */
inline BlockBackend *
null_blk_open(const char *driver,
              std::initializer_list<std::pair<const char *, const char *>> extra = {},
              Error **errp = &error_abort)
{
    YDict *options = test_options(extra);
    ydict_put_str(options, "driver", driver);
    return blk_new_open(nullptr, nullptr, options, BDRV_O_RDWR | BDRV_O_WANT_RESIZE, errp);
}

/* A test parent holding an edge to the node that may read, write and resize it. */
class NullNodeParent {
public:
    explicit NullNodeParent(BlockDriverState *bs, const char *name = "null-parent")
        : parent_(test_child_class_make(name))
    {
        edge_ =
            test_child_class_link(parent_.get(), bs, "root", BDRV_CHILD_DATA,
                                  BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE | BLK_PERM_RESIZE);
    }
    ~NullNodeParent() { test_child_unlink(edge_); }
    NullNodeParent(const NullNodeParent &) = delete;
    NullNodeParent &operator=(const NullNodeParent &) = delete;

    BdrvChild *edge() const { return edge_; }

private:
    TestChildClassPtr parent_;
    BdrvChild *edge_;
};

#endif
