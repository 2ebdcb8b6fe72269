/*
 * Questions asked of a node: its size (the largest length, a variable size
 * whose driver fails), driver information (the subcluster default and the
 * cluster bound), zero after creation, medium presence and allocated size
 * with their fall-backs to children, and the backing-chain walks over
 * fixture chains of formats and filters; lookups by backend and node name,
 * the debug breakpoint walks and the block-status cache's boundaries.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "tests/support/error.h"
#include "tests/support/string-printf.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "util/rcu.h"
#include "yobject/ydict.h"

namespace node_queries_test {

namespace {

// These size tests share one idea: a query either answers from the sector count stored in the node
// or goes to the driver, and each test gives the two sources different values to see which was
// used.
class NodeSize : public BlockGraphTest {};
class NodeInfo : public BlockGraphTest {};

/* ---- Sizes ---- */

TEST_F(NodeSize, largest_length_is_accepted_and_one_sector_more_is_too_big)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "nq-proto");
    BlockDriverState *bs = test_node_new(t.get(), "n");
    // With variable_length set, a size query goes back to the driver, so the later changes to
    // t->length are seen without reopening the node.
    bs->bl.variable_length = true;

    t->length = BDRV_MAX_LENGTH;
    EXPECT_EQ(bdrv_getlength(bs), BDRV_MAX_LENGTH);
    EXPECT_EQ(bdrv_nb_sectors(bs), BDRV_MAX_LENGTH / 512);
    // The excess is one whole sector, so the length is still a multiple of 512 and the limit alone
    // causes the failure. The sector query reports the same -EFBIG as the byte query, not a count.
    t->length = BDRV_MAX_LENGTH + 512;
    EXPECT_EQ(bdrv_getlength(bs), -EFBIG);
    EXPECT_EQ(bdrv_nb_sectors(bs), -EFBIG);
    bdrv_unref(bs);
}

TEST_F(NodeSize, variable_size_keeps_the_old_size_when_the_driver_fails)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "nq-proto");
    BlockDriverState *bs = test_node_new(t.get(), "n");
    bs->bl.variable_length = true;
    t->length = 4096;
    EXPECT_EQ(bdrv_getlength(bs), 4096);

    // The driver has already given a good size, so this failure hits a refresh, not a first query.
    // The caller gets the driver's error, not the old size.
    test_block_driver_fail(t.get(), "bdrv_co_getlength", EIO);
    EXPECT_EQ(bdrv_getlength(bs), -EIO);
    // The earlier success stored 4096 / 512 = 8 sectors, and the failed refresh must not overwrite
    // them. The 4096 expected below, once variable_length is cleared, comes from this stored
    // count.
    EXPECT_EQ(bs->total_sectors, 8);

    /* A fixed size is not asked again; a node without driver has no medium. */
    bs->bl.variable_length = false;
    EXPECT_EQ(bdrv_getlength(bs), 4096);
    BlockDriverState *none = test_node_new(nullptr, "none");
    EXPECT_EQ(bdrv_getlength(none), -ENOMEDIUM);
    bdrv_unref(none);
    bdrv_unref(bs);
}

// The sg flag takes precedence over variable_length: both are set here, yet the stored size is the
// one returned.
TEST_F(NodeSize, a_scsi_generic_node_keeps_its_size_without_asking_the_driver)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "nq-proto");
    BlockDriverState *bs = test_node_new(t.get(), "n");
    bs->bl.variable_length = true;
    bs->sg = true;
    // The stored count and the driver disagree on purpose: 16 sectors are 8192 bytes, while the
    // driver would say 4096, or 8 sectors. Each result below therefore shows where it came from.
    bs->total_sectors = 16;
    t->length = 4096;
    // Drops the calls logged so far, so the empty list expected below covers just the three size
    // queries.
    test_block_calls_clear();

    EXPECT_EQ(bdrv_getlength(bs), 8192);
    EXPECT_EQ(bdrv_nb_sectors(bs), 16);
    // The bdrv_co_ variant is meant to run in coroutine context, which test_co_run provides. It
    // has to honour sg just as the plain call does.
    test_co_run([&] { EXPECT_EQ(bdrv_co_nb_sectors(bs), 16); });
    EXPECT_THAT(test_block_driver_calls(t.get()), testing::IsEmpty());

    /* The same node, no longer SCSI generic, asks. */
    bs->sg = false;
    // The count drops from 16 to the driver's 4096 / 512 = 8. The exact match on the call log also
    // shows that one query asks the driver once.
    EXPECT_EQ(bdrv_nb_sectors(bs), 8);
    EXPECT_THAT(test_block_driver_calls(t.get()), testing::ElementsAre("bdrv_co_getlength(n)"));
    bdrv_unref(bs);
}

/* ---- Driver information ---- */

int info_cluster_size;
int info_subcluster_size;
int info_result;

// The answer comes from the three info_ globals, which keep their values between tests, so a test
// sets them before it queries. Both sizes are filled in even when info_result is an error, which
// lets the cases below see what happens to the record after a failure.
int scripted_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    (void)bs;
    bdi->cluster_size = info_cluster_size;
    bdi->subcluster_size = info_subcluster_size;
    return info_result;
}

TEST_F(NodeInfo, get_info_defaults_the_subcluster_size_and_bounds_the_cluster_size)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "nq-fmt");
    t->drv.bdrv_co_get_info = scripted_get_info;
    BlockDriverState *bs = test_node_new(t.get(), "n");

    // A subcluster size of 0 means the driver gave none, and the cluster size takes its place:
    // 65536 with 0 gives 65536, while 65536 with 4096 keeps 4096. The upper bound is inclusive:
    // 0x40000000 passes and 512 more gives -EINVAL, though the subcluster default is still filled
    // in for that rejected size.
    struct Case {
        int cluster, subcluster, result;
        int want_ret, want_subcluster;
    } cases[] = {
        {65536, 0, 0, 0, 65536},
        {65536, 4096, 0, 0, 4096},
        {0x40000000, 0, 0, 0, 0x40000000},
        {0x40000200, 0, 0, -EINVAL, 0x40000200},
        /* A failing slot still gets the default, and its result stands. */
        {512, 0, -EIO, -EIO, 512},
    };
    for (const Case &c : cases) {
        info_cluster_size = c.cluster;
        info_subcluster_size = c.subcluster;
        info_result = c.result;
        BlockDriverInfo bdi = {};
        // A non-zero marker in a field that scripted_get_info doesn't touch. Finding 0 there
        // afterwards means the query itself cleared the record.
        bdi.vm_state_offset = 99;
        EXPECT_EQ(bdrv_get_info(bs, &bdi), c.want_ret) << c.cluster;
        EXPECT_EQ(bdi.subcluster_size, c.want_subcluster) << c.cluster;
        /* The record is zeroed before the driver fills it. */
        EXPECT_EQ(bdi.vm_state_offset, 0) << c.cluster;
    }
    bdrv_unref(bs);
}

// The filter's driver leaves bdrv_co_get_info unset, so the query follows the filtered child and
// returns the format node's 4096. Once that edge is gone there is nobody left to ask, and the same
// call gives -ENOTSUP.
TEST_F(NodeInfo, a_filter_without_the_slot_answers_for_its_child)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "nq-fmt");
    fmt->drv.bdrv_co_get_info = scripted_get_info;
    TestBlockDriverPtr flt = test_block_driver_make(TEST_DRIVER_FILTER, "nq-flt");
    BlockDriverState *img = test_node_new(fmt.get(), "img");
    BlockDriverState *top = test_node_new(flt.get(), "top");
    BdrvChild *c = test_child_link(top, img, "file", BDRV_CHILD_FILTERED_PRIMARY);
    info_cluster_size = 4096;
    info_subcluster_size = 0;
    info_result = 0;

    BlockDriverInfo bdi = {};
    EXPECT_EQ(bdrv_get_info(top, &bdi), 0);
    EXPECT_EQ(bdi.cluster_size, 4096);
    test_child_unlink(c);
    EXPECT_EQ(bdrv_get_info(top, &bdi), -ENOTSUP);
    bdrv_unref(top);
    bdrv_unref(img);
}

TEST_F(NodeInfo, zero_init_medium_and_allocated_size_fall_back_to_children)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "nq-fmt");
    // top and base share this driver and its answer of 1, so a difference between their results
    // can come only from their edges.
    fmt->drv.bdrv_has_zero_init = bdrv_has_zero_init_1;
    TestBlockDriverPtr proto = test_block_driver_make(TEST_DRIVER_PROTOCOL, "nq-proto");
    // 3000 is returned by the protocol driver alone, so seeing it for top means that the query
    // went through the "file" edge. base has no children to ask and reports 0 instead of an error.
    proto->drv.bdrv_co_get_allocated_file_size = [](BlockDriverState *) -> int64_t {
        return 3000;
    };
    BlockDriverState *top = test_node_new(fmt.get(), "top");
    BlockDriverState *base = test_node_new(fmt.get(), "base");
    BlockDriverState *file = test_node_new(proto.get(), "file");

    EXPECT_EQ(bdrv_has_zero_init(top), 1);
    BdrvChild *cb = test_child_link(top, base, "backing", BDRV_CHILD_COW);
    BdrvChild *cf = test_child_link(top, file, "file", BDRV_CHILD_IMAGE);
    /* Backed data do not read as zeroes, whatever the driver says. */
    EXPECT_EQ(bdrv_has_zero_init(top), 0);
    EXPECT_EQ(bdrv_has_zero_init(base), 1);

    /* The format has no slot: the data child's usage, not the backing's. */
    EXPECT_EQ(bdrv_get_allocated_file_size(top), 3000);
    EXPECT_EQ(bdrv_get_allocated_file_size(base), 0);

    /* Inserted when every child is: the fixture protocol answers from its slot. */
    EXPECT_TRUE(bdrv_is_inserted(top));
    // The nodes use this driver object directly, so replacing a slot takes effect at the next
    // query. The file node now reports no medium, and that is enough to make top report none as
    // well. base stays inserted because it has no child that could say otherwise.
    proto->drv.bdrv_co_is_inserted = [](BlockDriverState *) { return false; };
    EXPECT_FALSE(bdrv_is_inserted(top));
    EXPECT_TRUE(bdrv_is_inserted(base));

    test_child_unlink(cb);
    test_child_unlink(cf);
    for (BlockDriverState *bs : {top, base, file}) {
        bdrv_unref(bs);
    }
}

/* ---- Backing chains ---- */

/*
 * top -> (backing) mid -> (backing) base, with an implicit filter over top
 * and an explicit filter between mid and base.
 */
class BackingChain : public BlockGraphTest {
protected:
    // Tests index edges_, so the order of the links matters: 0 is implicit_ to top_, 1 is top_ to
    // mid_, 2 is mid_ to explicit_, and 3 is explicit_ to base_. Formats link through a COW
    // "backing" edge and filters through a filtered primary "file" edge, and the walks tell the
    // two apart by these roles.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "bc-fmt");
        flt_ = test_block_driver_make(TEST_DRIVER_FILTER, "bc-flt");
        implicit_ = test_node_new(flt_.get(), "implicit");
        // Both filter nodes use flt_, so this flag on the node is what separates them.
        // bdrv_skip_implicit_filters depends on it, while bdrv_skip_filters passes both.
        implicit_->implicit = true;
        top_ = test_node_new(fmt_.get(), "top");
        mid_ = test_node_new(fmt_.get(), "mid");
        explicit_ = test_node_new(flt_.get(), "explicit");
        base_ = test_node_new(fmt_.get(), "base");
        edges_.push_back(test_child_link(implicit_, top_, "file", BDRV_CHILD_FILTERED_PRIMARY));
        edges_.push_back(test_child_link(top_, mid_, "backing", BDRV_CHILD_COW));
        edges_.push_back(test_child_link(mid_, explicit_, "backing", BDRV_CHILD_COW));
        edges_.push_back(
            test_child_link(explicit_, base_, "file", BDRV_CHILD_FILTERED_PRIMARY));
    }

    // Takes the graph down in the reverse of SetUp: edges first, then the nodes, and the base
    // fixture last.
    void TearDown() override
    {
        for (BdrvChild *c : edges_) {
            test_child_unlink(c);
        }
        for (BlockDriverState *bs : {implicit_, top_, mid_, explicit_, base_}) {
            bdrv_unref(bs);
        }
        BlockGraphTest::TearDown();
    }

    // The nodes hold plain pointers into these drivers. The fixture's members are destroyed after
    // TearDown has run, so the drivers outlive the references dropped there.
    TestBlockDriverPtr fmt_, flt_;
    BlockDriverState *implicit_, *top_, *mid_, *explicit_, *base_;
    std::vector<BdrvChild *> edges_;
};

TEST_F(BackingChain, medium_presence_walks_the_whole_chain_below_until_a_slot_answers)
{
    // Neither driver has an is_inserted slot yet, so the question passes down the chain to base_.
    // That node has a driver and no children, which counts as inserted.
    EXPECT_TRUE(bdrv_is_inserted(implicit_));

    /* A node four edges down without a driver takes the medium from all above it. */
    BlockDriver *drv = base_->drv;
    base_->drv = nullptr;
    for (BlockDriverState *bs : {implicit_, top_, mid_, explicit_, base_}) {
        EXPECT_FALSE(bdrv_is_inserted(bs)) << bdrv_get_node_name(bs);
    }

    /* A driver's own answer ends the walk at its node. */
    flt_->drv.bdrv_co_is_inserted = [](BlockDriverState *) { return true; };
    // top_ and mid_ still have no slot of their own. Their walk reaches explicit_, which answers
    // true, so base_ and its missing driver are not consulted. Asked directly, base_ still has no
    // medium.
    for (BlockDriverState *bs : {implicit_, top_, mid_, explicit_}) {
        EXPECT_TRUE(bdrv_is_inserted(bs)) << bdrv_get_node_name(bs);
    }
    EXPECT_FALSE(bdrv_is_inserted(base_));
    // Puts the driver back so that TearDown releases base_ in the state SetUp created.
    base_->drv = drv;
}

// These helpers return the edge, not the node behind it. A filter's child is not a COW child, so
// bdrv_cow_child gives null for implicit_ although bdrv_filter_or_cow_child finds its edge. A null
// node is accepted and gives null.
TEST_F(BackingChain, children_of_filters_and_formats)
{
    EXPECT_EQ(bdrv_filter_or_cow_child(implicit_), edges_[0]);
    EXPECT_EQ(bdrv_filter_or_cow_child(top_), edges_[1]);
    EXPECT_EQ(bdrv_cow_child(implicit_), nullptr);
    EXPECT_EQ(bdrv_filter_or_cow_child(base_), nullptr);
    EXPECT_EQ(bdrv_filter_or_cow_child(nullptr), nullptr);
}

// Skipping stops at the first node that doesn't qualify and returns a node that isn't a filter
// unchanged. explicit_ shows the difference: the general walk goes on to base_, while the
// implicit-only walk stays where it is.
TEST_F(BackingChain, skipping_filters)
{
    EXPECT_EQ(bdrv_skip_filters(implicit_), top_);
    EXPECT_EQ(bdrv_skip_filters(explicit_), base_);
    EXPECT_EQ(bdrv_skip_implicit_filters(implicit_), top_);
    EXPECT_EQ(bdrv_skip_implicit_filters(explicit_), explicit_);
    EXPECT_EQ(bdrv_skip_filters(top_), top_);
    EXPECT_EQ(bdrv_skip_filters(nullptr), nullptr);
    EXPECT_EQ(bdrv_skip_implicit_filters(nullptr), nullptr);
}

TEST_F(BackingChain, next_overlay_base_and_containment)
{
    // Filters are skipped on both sides of the backing edge. From implicit_ the walk first drops
    // to top_ and then follows its backing edge to mid_; from mid_ it reaches explicit_ and skips
    // on to base_.
    EXPECT_EQ(bdrv_backing_chain_next(implicit_), mid_);
    EXPECT_EQ(bdrv_backing_chain_next(mid_), base_);
    EXPECT_EQ(bdrv_backing_chain_next(base_), nullptr);

    // The overlay is the format node whose next image is the wanted one, so base_ gives mid_ and
    // not the filter between them. Filters over the target are skipped too, which is why asking
    // for explicit_ gives the same answer. A node is not its own overlay, at the top or at the
    // bottom of the chain.
    EXPECT_EQ(bdrv_find_overlay(implicit_, base_), mid_);
    EXPECT_EQ(bdrv_find_overlay(top_, explicit_), mid_);
    EXPECT_EQ(bdrv_find_overlay(top_, mid_), top_);
    EXPECT_EQ(bdrv_find_overlay(top_, top_), nullptr);
    EXPECT_EQ(bdrv_find_overlay(base_, base_), nullptr);

    EXPECT_EQ(bdrv_find_base(implicit_), base_);
    EXPECT_EQ(bdrv_find_base(base_), base_);

    // Containment includes the starting node and the filters on the way. It looks downwards only,
    // so mid_ doesn't contain top_, and null is not found in a chain.
    EXPECT_TRUE(bdrv_chain_contains(top_, top_));
    EXPECT_TRUE(bdrv_chain_contains(implicit_, explicit_));
    EXPECT_TRUE(bdrv_chain_contains(top_, base_));
    EXPECT_FALSE(bdrv_chain_contains(mid_, top_));
    EXPECT_FALSE(bdrv_chain_contains(top_, nullptr));
}

} // namespace

namespace {

/* ---- Lookups ---- */

class NodeLookup : public BlockGraphTest {};

TEST_F(NodeLookup, backend_name_first_even_without_medium_then_node_name)
{
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_PROTOCOL, "nl-proto");
    BlockDriverState *bs = test_node_new(t.get(), "disk0");
    // The backend requests no permissions and shares them all, so inserting the node later meets
    // no conflict.
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    ASSERT_TRUE(monitor_add_blk(blk, "disk0-dev", &error_abort));

    Error *err = nullptr;
    // The backend name matches but has no node yet, and the lookup fails there. It doesn't fall
    // back to "disk0", although that node exists; the fallback is for a backend name that is null
    // or unknown, as in the next two calls.
    EXPECT_EQ(bdrv_lookup_bs("disk0-dev", "disk0", &err), nullptr);
    EXPECT_EQ(take_error(err), string_printf(BLOCK_MSG_NO_MEDIUM, "disk0-dev"));
    EXPECT_EQ(bdrv_lookup_bs("other", "disk0", &error_abort), bs);
    EXPECT_EQ(bdrv_lookup_bs(nullptr, "disk0", &error_abort), bs);

    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    EXPECT_EQ(bdrv_lookup_bs("disk0-dev", nullptr, &error_abort), bs);

    // Null names appear as empty strings in the message, so the same text serves with or without
    // names.
    EXPECT_EQ(bdrv_lookup_bs(nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), string_printf(BLOCK_MSG_NOT_FOUND, "", ""));
    EXPECT_EQ(bdrv_lookup_bs("x", "y", &err), nullptr);
    EXPECT_EQ(take_error(err), string_printf(BLOCK_MSG_NOT_FOUND, "x", "y"));

    monitor_remove_blk(blk);
    blk_unref(blk);
    bdrv_unref(bs);
}

/* ---- Debug breakpoints ---- */

std::vector<std::string> debug_calls;

// The four stubs log the slot, the node that was reached and the arguments in call order. Their
// return values, 0 and true, differ from the -ENOTSUP and false that a walk gives when it finds no
// slot.
int debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag)
{
    debug_calls.push_back(std::string("breakpoint ") + bs->node_name + " " + event + " " + tag);
    return 0;
}

int debug_remove(BlockDriverState *bs, const char *tag)
{
    debug_calls.push_back(std::string("remove ") + bs->node_name + " " + tag);
    return 0;
}

int debug_resume(BlockDriverState *bs, const char *tag)
{
    debug_calls.push_back(std::string("resume ") + bs->node_name + " " + tag);
    return 0;
}

bool debug_is_suspended(BlockDriverState *bs, const char *tag)
{
    debug_calls.push_back(std::string("suspended? ") + bs->node_name + " " + tag);
    return true;
}

class NodeDebug : public BlockGraphTest {};

TEST_F(NodeDebug, walks_go_down_primary_children_to_the_debug_driver)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "nd-fmt");
    TestBlockDriverPtr dbg = test_block_driver_make(TEST_DRIVER_PROTOCOL, "nd-debug");
    dbg->drv.bdrv_debug_breakpoint = debug_breakpoint;
    dbg->drv.bdrv_debug_remove_breakpoint = debug_remove;
    dbg->drv.bdrv_debug_resume = debug_resume;
    dbg->drv.bdrv_debug_is_suspended = debug_is_suspended;
    BlockDriverState *top = test_node_new(fmt.get(), "top");
    BlockDriverState *debug = test_node_new(dbg.get(), "debug");
    BdrvChild *c = test_child_link(top, debug, "file", BDRV_CHILD_IMAGE);
    debug_calls.clear();

    // The format driver has no debug slots, so each request moves down the "file" edge. The log
    // names "debug" and not "top", which shows which node handled it.
    EXPECT_EQ(bdrv_debug_breakpoint(top, "read_aio", "t1"), 0);
    EXPECT_EQ(bdrv_debug_remove_breakpoint(top, "t1"), 0);
    EXPECT_EQ(bdrv_debug_resume(top, "t1"), 0);
    EXPECT_TRUE(bdrv_debug_is_suspended(top, "t1"));
    EXPECT_THAT(debug_calls,
                testing::ElementsAre("breakpoint debug read_aio t1", "remove debug t1",
                                     "resume debug t1", "suspended? debug t1"));

    /* Through a node without driver only resume goes on. */
    top->drv = nullptr;
    debug_calls.clear();
    // Three of the walks stop at a node without a driver even though the child below could answer,
    // so the log stays empty until resume is called.
    EXPECT_EQ(bdrv_debug_breakpoint(top, "read_aio", "t2"), -ENOTSUP);
    EXPECT_EQ(bdrv_debug_remove_breakpoint(top, "t2"), -ENOTSUP);
    EXPECT_FALSE(bdrv_debug_is_suspended(top, "t2"));
    EXPECT_EQ(bdrv_debug_resume(top, "t2"), 0);
    EXPECT_THAT(debug_calls, testing::ElementsAre("resume debug t2"));
    // With the driver restored, the failures below come from the missing child and not from a
    // missing driver.
    top->drv = &fmt->drv;

    /* The end of the chain without the slot. */
    test_child_unlink(c);
    EXPECT_EQ(bdrv_debug_breakpoint(top, "read_aio", "t3"), -ENOTSUP);
    EXPECT_EQ(bdrv_debug_resume(top, "t3"), -ENOTSUP);
    bdrv_unref(top);
    bdrv_unref(debug);
}

/* ---- Block-status cache ---- */

class BlockStatusCache : public BlockGraphTest {};

TEST_F(BlockStatusCache, range_boundaries_and_invalidation)
{
    BlockDriverState *bs = bdrv_new();
    // A new node has no valid record, so even offset 0 misses. The length pointer may be null when
    // the caller wants just the yes or no.
    EXPECT_FALSE(bdrv_bsc_is_data(bs, 0, nullptr));
    test_co_run([&] { bdrv_bsc_fill(bs, 4096, 8192); });

    int64_t pnum = 0;
    // The record covers 4096 up to but not including 4096 + 8192 = 12288. pnum is the distance
    // from the offset to that end: 8192 at the start and 12288 - 12287 = 1 at the last byte.
    // Offsets 4095 and 12288 lie just outside.
    EXPECT_TRUE(bdrv_bsc_is_data(bs, 4096, &pnum));
    EXPECT_EQ(pnum, 8192);
    EXPECT_TRUE(bdrv_bsc_is_data(bs, 12287, &pnum));
    EXPECT_EQ(pnum, 1);
    EXPECT_FALSE(bdrv_bsc_is_data(bs, 12288, &pnum));
    EXPECT_FALSE(bdrv_bsc_is_data(bs, 4095, nullptr));

    /* Ranges that end at data_start or begin at data_end leave it valid. */
    bdrv_bsc_invalidate_range(bs, 0, 4096);
    bdrv_bsc_invalidate_range(bs, 12288, 100);
    EXPECT_TRUE(bdrv_bsc_is_data(bs, 4096, nullptr));
    // This range covers bytes 4095 and 4096. It overlaps the record by a single byte, and that is
    // enough to invalidate it.
    bdrv_bsc_invalidate_range(bs, 4095, 2);
    EXPECT_FALSE(bdrv_bsc_is_data(bs, 4096, nullptr));

    /* Filling again publishes a new valid record. */
    test_co_run([&] { bdrv_bsc_fill(bs, 0, 512); });
    EXPECT_TRUE(bdrv_bsc_is_data(bs, 0, &pnum));
    EXPECT_EQ(pnum, 512);
    bdrv_unref(bs);
    // Replaced records are released through RCU, possibly later than the call that replaced them.
    // Draining waits for those callbacks, so none is left pending when the test ends.
    drain_call_rcu();
}

} // namespace

namespace {

/* ---- Graph dump ---- */

class GraphDump : public BlockGraphTest {};

// Numbers are given in the order of discovery: the backend is 1, the child of its edge 2, the
// first node listed after that 3, and that node's own child 4. An object already seen through an
// edge keeps its number when its turn in the node list comes.
TEST_F(GraphDump, objects_are_numbered_at_first_sight_and_keep_their_number)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "gd-fmt");
    TestBlockDriverPtr proto = test_block_driver_make(TEST_DRIVER_PROTOCOL, "gd-proto");
    BlockDriverState *top = test_node_new(fmt.get(), "gd-top");
    BlockDriverState *file = test_node_new(proto.get(), "gd-file");
    // The used and shared permissions have no bit in common, so a mix-up of the two lists in the
    // dump would show.
    BdrvChild *c = test_child_link(top, file, "file", BDRV_CHILD_IMAGE,
                                   BLK_PERM_READ_CONSISTENT | BLK_PERM_WRITE,
                                   BLK_PERM_WRITE_UNCHANGED | BLK_PERM_RESIZE);
    /* The backend's root has no children, so attaching it needs no permission walk below. */
    BlockDriverState *root = test_node_new(proto.get(), "gd-root");
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    ASSERT_TRUE(monitor_add_blk(blk, "gd-dev", &error_abort));
    ASSERT_EQ(blk_insert_bs(blk, root, &error_abort), 0);

    XDbgBlockGraph *g = bdrv_get_xdbg_block_graph(&error_abort);
    std::map<std::string, uint64_t> ids;
    std::map<std::string, XDbgBlockGraphNodeType> types;
    for (XDbgBlockGraphNodeList *n = g->nodes; n; n = n->next) {
        // Indexing by name makes the checks independent of the list order. Looking up an absent
        // name would add it with id 0, which fails the comparisons below, and an unexpected extra
        // name would push the size above 4.
        ids[n->value->name] = n->value->id;
        types[n->value->name] = n->value->type;
    }
    /* The backend first; its root, first seen as its edge's child, next and for good. */
    EXPECT_EQ(ids["gd-dev"], 1u);
    EXPECT_EQ(ids["gd-root"], 2u);
    EXPECT_EQ(ids["gd-top"], 3u);
    EXPECT_EQ(types["gd-dev"], X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_BACKEND);
    EXPECT_EQ(types["gd-top"], X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_DRIVER);
    /* Seen first as the child of the top node's edge, and listed only after it. */
    EXPECT_EQ(ids["gd-file"], 4u);
    EXPECT_EQ(ids.size(), 4u);

    bool saw_file_edge = false;
    for (XDbgBlockGraphEdgeList *e = g->edges; e; e = e->next) {
        // Picks out the edge under gd-top; the backend's edge to its root is passed over.
        // saw_file_edge makes the test fail if no edge matches, since the checks inside would then
        // never run.
        if (e->value->parent == ids["gd-top"]) {
            saw_file_edge = true;
            EXPECT_STREQ(e->value->name, "file");
            EXPECT_EQ(e->value->child, ids["gd-file"]);
            /* Bits in ascending order, each put at the front. */
            ASSERT_NE(e->value->perm, nullptr);
            // Consistent read has the lower bit, so it is added first and write then goes in front
            // of it. In the shared list, resize likewise ends up ahead of write-unchanged.
            EXPECT_EQ(e->value->perm->value, BLOCK_PERMISSION_WRITE);
            ASSERT_NE(e->value->perm->next, nullptr);
            EXPECT_EQ(e->value->perm->next->value, BLOCK_PERMISSION_CONSISTENT_READ);
            EXPECT_EQ(e->value->perm->next->next, nullptr);
            ASSERT_NE(e->value->shared_perm, nullptr);
            EXPECT_EQ(e->value->shared_perm->value, BLOCK_PERMISSION_RESIZE);
            EXPECT_EQ(e->value->shared_perm->next->value, BLOCK_PERMISSION_WRITE_UNCHANGED);
        }
    }
    EXPECT_TRUE(saw_file_edge);
    yapi_free_XDbgBlockGraph(g);

    monitor_remove_blk(blk);
    blk_unref(blk);
    test_child_unlink(c);
    bdrv_unref(top);
    bdrv_unref(file);
    bdrv_unref(root);
}

} // namespace

namespace {

/* ---- Finding a backing image by name ---- */

/* top -> mid -> base, image files in a temporary directory, each naming the next relatively. */
class FindBackingImage : public BlockGraphTest {
protected:
    // The three nodes come first because link() copies the lower node's filename. top_ records
    // "mid.img" and mid_ records "base.img", both relative to the directory of the image that
    // holds them.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        fmt_ = test_block_driver_make(TEST_DRIVER_FORMAT, "fb-fmt");
        top_ = image("top.img", "mid.img");
        mid_ = image("mid.img", "base.img");
        base_ = image("base.img", "");
        link(top_, mid_);
        link(mid_, base_);
    }

    void TearDown() override
    {
        for (BdrvChild *c : edges_) {
            test_child_unlink(c);
        }
        for (BlockDriverState *bs : {top_, mid_, base_}) {
            bdrv_unref(bs);
        }
        BlockGraphTest::TearDown();
    }

    // The file is empty, but it has to exist because the lookups resolve names on disk. The node
    // is opened by its full path, while backing_file keeps the short name as given.
    BlockDriverState *image(const char *file, const char *backing)
    {
        std::string path = dir_.path(file);
        g_assert(g_file_set_contents(path.c_str(), "", 0, NULL));
        YDict *opts = ydict_new();
        ydict_put_str(opts, "filename", path.c_str());
        BlockDriverState *bs = test_node_new(fmt_.get(), file, BDRV_O_RDWR, opts);
        strcpy(bs->backing_file, backing);
        return bs;
    }

    /* As opening leaves it: the recorded name resolved to the backing node's own. */
    void link(BlockDriverState *top, BlockDriverState *base)
    {
        edges_.push_back(test_child_link(top, base, "backing", BDRV_CHILD_COW));
        strcpy(top->auto_backing_file, base->filename);
    }

    // The directory lives as long as the fixture, so the image files are there while a test
    // resolves names.
    TempDir dir_;
    TestBlockDriverPtr fmt_;
    BlockDriverState *top_, *mid_, *base_;
    std::vector<BdrvChild *> edges_;
};

TEST_F(FindBackingImage, relative_absolute_and_canonicalised_names)
{
    // A relative name is resolved against the directory of the image that refers to it, and the
    // result is the backing node. For "base.img" the walk passes top_ and matches at mid_, whose
    // backing file it is.
    EXPECT_EQ(bdrv_find_backing_image(top_, "mid.img"), mid_);
    EXPECT_EQ(bdrv_find_backing_image(top_, "base.img"), base_);
    EXPECT_EQ(bdrv_find_backing_image(top_, dir_.path("base.img").c_str()), base_);
    EXPECT_EQ(bdrv_find_backing_image(top_, "./sub/../mid.img"), nullptr)
        << "a name through a directory that does not exist does not resolve";
    // The text differs from the recorded "mid.img", but both resolve to the same path, so the
    // match is on the resolved name.
    EXPECT_EQ(bdrv_find_backing_image(top_, "./mid.img"), mid_);
    // The search covers what lies below the starting node. top.img exists but is the start itself,
    // and base_ has nothing beneath it, so neither is found.
    EXPECT_EQ(bdrv_find_backing_image(top_, "top.img"), nullptr);
    EXPECT_EQ(bdrv_find_backing_image(top_, "missing.img"), nullptr);
    EXPECT_EQ(bdrv_find_backing_image(base_, "base.img"), nullptr);
    EXPECT_EQ(bdrv_find_backing_image(top_, nullptr), nullptr);
    EXPECT_EQ(bdrv_find_backing_image(nullptr, "mid.img"), nullptr);
}

TEST_F(FindBackingImage, an_overridden_backing_matches_only_its_nodes_file_name)
{
    /* The image names another file than the node attached as its backing. */
    strcpy(top_->auto_backing_file, dir_.path("elsewhere.img").c_str());
    // auto_backing_file now differs from the attached node's filename, which marks the backing as
    // overridden. The name recorded in the image no longer describes mid_, so "mid.img" fails and
    // the node's own filename still matches.
    EXPECT_EQ(bdrv_find_backing_image(top_, mid_->filename), mid_);
    EXPECT_EQ(bdrv_find_backing_image(top_, "mid.img"), nullptr);
}

TEST_F(FindBackingImage, protocol_names_compare_literally)
{
    strcpy(mid_->backing_file, "nbd:localhost:10809");
    // Equal to the attached node's filename, so the backing doesn't count as overridden and the
    // recorded protocol name is compared.
    strcpy(mid_->auto_backing_file, base_->filename);
    // A name with a protocol prefix is not resolved as a path. It has to match the recorded string
    // exactly, so a different port number is enough to miss.
    EXPECT_EQ(bdrv_find_backing_image(top_, "nbd:localhost:10809"), base_);
    EXPECT_EQ(bdrv_find_backing_image(top_, "nbd:localhost:10810"), nullptr);
}

} // namespace

} // namespace node_queries_test
