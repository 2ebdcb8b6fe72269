/*
 * Block and node queries: which backends are listed and with what (the
 * device's id or canonical path among it), the description of a node
 * (throttling, cache, children, image chain, dirty bitmaps), the named-node
 * listing, snapshots and their failures, and the statistics of backends and
 * named nodes (counters, intervals, histograms, the storage child and the
 * backing chain). Nodes come
 * from the test driver, whose length, snapshot and information slots the
 * tests script.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "block/io/accounting.h"
#include "block/io/dirty-bitmap.h"
#include "block/monitor/queries.h"
#include "block/graph/snapshot.h"
#include "block/io/throttle-groups.h"
#include "tests/support/error.h"
#include "tests/support/test-block-backend.h"
#include "tests/support/test-block-chain.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-device.h"
#include "tests/support/yom.h"
#include "util/string-utils.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/ydict.h"
#include "yom/user-creatable.h"

namespace block_queries_test {

namespace {

// Builds small graphs of test-driver nodes and backends, runs a query on them, compares the
// returned list with expected rows and frees it with the yapi_free function of its type. The base
// fixture supplies blk_, bs_ and t_, and tests that use its node "n" call attach() first. Further
// backends come from empty_backend(), which hands them to extra_ so that teardown can undo their
// device, name and reference. A query runs under error_abort unless the test expects it to fail,
// so an unexpected error ends the program at once. Failures are scripted per driver slot with an
// errno and switched off with 0 before the test ends.
class BlockQueries : public BlockBackendNodeTest {
protected:
    // Undoes what tests did to the backends in reverse: device, then monitor name, then the
    // reference. The base fixture's teardown runs last because blk_ must lose its monitor name
    // while it still exists. Tests that name blk_ or a backend in extra_ therefore don't remove
    // the name themselves.
    void TearDown() override
    {
        for (BlockBackend *b : extra_) {
            if (blk_get_attached_dev(b)) {
                // The pointer is kept across the detach because the backend no longer gives it
                // afterwards, and the device still needs its reference dropped.
                DeviceState *dev = blk_get_attached_dev(b);
                blk_detach_dev(b, dev);
                object_unref(dev);
            }
            // A backend without a monitor name has an empty blk_name(), not a null one, so its
            // first character tells whether there is a name to remove.
            if (*blk_name(b)) {
                monitor_remove_blk(b);
            }
            blk_unref(b);
        }
        if (blk_ && *blk_name(blk_)) {
            monitor_remove_blk(blk_);
        }
        BlockBackendNodeTest::TearDown();
    }

    /* A backend without a node, named when name is given, with a device when dev_id is. */
    BlockBackend *empty_backend(const char *name, const char *dev_id)
    {
        // Asks for no permission and shares all of them, so the backend stands in the way of no
        // other user of a node inserted later.
        BlockBackend *b = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
        if (name) {
            EXPECT_TRUE(monitor_add_blk(b, name, &error_abort));
        }
        if (dev_id) {
            // The object system has to be set up before a device can be made. Backends without a
            // device skip this step.
            yom_test_init();
            EXPECT_EQ(blk_attach_dev(b, test_device_new(dev_id)), 0);
        }
        // From here the reference belongs to extra_. Callers use the returned pointer but must not
        // unref it, or teardown would drop it a second time.
        extra_.push_back(b);
        return b;
    }

    // Backends owned by the fixture, released in the order they were made.
    std::vector<BlockBackend *> extra_;
};

/* "device/ydev/inserted node" per listed backend. */
std::vector<std::string> listed_backends(void)
{
    // The strings are copies, so the list can be freed before they are returned. A backend without
    // a name has an empty device, not a null one, and its row starts with the slash: a nameless
    // backend with device "dev0" and no node gives "/dev0/-".
    std::vector<std::string> out;
    BlockInfoList *list = ymp_query_block(&error_abort);
    for (BlockInfoList *e = list; e; e = e->next) {
        BlockInfo *i = e->value;
        out.push_back(std::string(i->device) + "/" + (i->ydev ? i->ydev : "-") + "/" +
                      (i->inserted ? i->inserted->node_name : "-"));
    }
    yapi_free_BlockInfoList(list);
    return out;
}

TEST_F(BlockQueries, backends_with_a_name_or_a_device_are_listed_with_what_they_hold)
{
    attach();
    ASSERT_TRUE(monitor_add_blk(blk_, "b0", &error_abort));
    empty_backend(nullptr, nullptr); /* neither name nor device: never listed */
    empty_backend("b1", nullptr);
    empty_backend(nullptr, "dev0");

    // Four backends exist but three are listed: "b0" with node "n", "b1" with nothing in it, and
    // the nameless one that only its device gets listed. The comparison also fixes the order, here
    // the order in which they were made.
    EXPECT_EQ(listed_backends(), (std::vector<std::string>{"b0/-/n", "b1/-/-", "/dev0/-"}));

    // With both flags false the query gives one record per listed backend; the tests pass true for
    // both to get one record per node.
    BlockStatsList *stats = ymp_query_blockstats(false, false, &error_abort);
    std::vector<std::string> devices;
    for (BlockStatsList *e = stats; e; e = e->next) {
        BlockStats *s = e->value;
        devices.push_back(s->device);
        if (!strcmp(s->device, "b1")) {
            /* An empty backend: its own counters, nothing of a node. */
            EXPECT_EQ(s->node_name, nullptr);
            EXPECT_EQ(s->parent, nullptr);
            EXPECT_EQ(s->backing, nullptr);
            EXPECT_EQ(s->driver_specific, nullptr);
            // The highest written offset is kept in the node, not in the backend, so without a
            // node it reads 0.
            EXPECT_EQ(s->stats->wr_highest_offset, 0);
        }
    }
    yapi_free_BlockStatsList(stats);
    // The nameless backend with a device is counted here too, under an empty device string; the
    // one with neither name nor device is absent, as in the block query.
    EXPECT_EQ(devices, (std::vector<std::string>{"b0", "b1", ""}));
}

TEST_F(BlockQueries, a_device_without_id_is_named_by_its_canonical_path)
{
    yom_test_init();
    static const struct {
        const char *what;
        const char *id;
        bool in_tree; /* a child of the object root */
        const char *ydev;
    } cases[] = {
        {"an id wins over the path", "dev0", true, "dev0"},
        {"no id: the canonical path", nullptr, true, "/ydev-disk"},
        {"no id and no path: absent", nullptr, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case makes and removes its own backend "b", so the same name is free again for the
        // next one. It is the only backend here that has a name or a device, which is why looking
        // at the first entry of each list is enough.
        BlockBackend *b = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
        ASSERT_TRUE(monitor_add_blk(b, "b", &error_abort));
        DeviceState *dev = test_device_new(c.id);
        if (c.in_tree) {
            // Being a child of the root is what gives the device a canonical path: the child name
            // "ydev-disk" becomes "/ydev-disk". A device left out of the tree has no path to fall
            // back on, so the third case expects null.
            object_property_add_child(object_get_root(), "ydev-disk", OBJECT(dev));
        }
        ASSERT_EQ(blk_attach_dev(b, dev), 0);

        BlockInfoList *info = ymp_query_block(&error_abort);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->value->ydev, c.ydev);
        yapi_free_BlockInfoList(info);
        BlockStatsList *stats = ymp_query_blockstats(false, false, &error_abort);
        ASSERT_NE(stats, nullptr);
        EXPECT_STREQ(stats->value->ydev, c.ydev);
        yapi_free_BlockStatsList(stats);

        // The backend lets go of the device first, then the tree, then the test's own reference.
        // Unparenting also frees the child name "ydev-disk", which the first two cases both use.
        blk_detach_dev(b, dev);
        if (c.in_tree) {
            object_unparent(OBJECT(dev));
        }
        object_unref(dev);
        monitor_remove_blk(b);
        blk_unref(b);
    }
}

TEST_F(BlockQueries, the_device_decides_removable_tray_and_io_status)
{
    BlockBackend *b = empty_backend("b", "dev1");
    TestDevice device;
    blk_set_dev_ops(b, &test_dev_ops, &device);
    device.tray_open = true;
    // Without this the status would stay hidden under every policy, and the rows below that expect
    // it would fail.
    blk_iostatus_enable(b);
    blk_set_on_error(b, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT);

    BlockInfoList *list = ymp_query_block(&error_abort);
    ASSERT_NE(list, nullptr);
    BlockInfo *i = list->value;
    EXPECT_STREQ(i->type, "unknown");
    EXPECT_TRUE(i->removable);
    EXPECT_FALSE(i->locked);
    EXPECT_TRUE(i->has_tray_open);
    EXPECT_TRUE(i->tray_open);
    EXPECT_STREQ(i->ydev, "dev1");
    yapi_free_BlockInfoList(list);

    /* The status shows only under a policy that stops or waits for space. */
    static const struct {
        // Error policies for reads and for writes. STOP on either side shows the status, but
        // waiting for space counts for writes only: REPORT/ENOSPC shows it, while ENOSPC/IGNORE,
        // with the same policy on the read side, does not.
        BlockdevOnError rd, wr;
        bool shown;
    } policies[] = {
        {BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT, false},
        {BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_ENOSPC, true},
        {BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_STOP, true},
        {BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_IGNORE, true},
        {BLOCKDEV_ON_ERROR_ENOSPC, BLOCKDEV_ON_ERROR_IGNORE, false},
    };
    for (const auto &p : policies) {
        blk_set_on_error(b, p.rd, p.wr);
        list = ymp_query_block(&error_abort);
        EXPECT_EQ(list->value->has_io_status, p.shown) << p.rd << " " << p.wr;
        // The value is checked even where has_io_status is false. No request has failed, so it
        // stays OK whatever the policy.
        EXPECT_EQ(list->value->io_status, BLOCK_DEVICE_IO_STATUS_OK);
        yapi_free_BlockInfoList(list);
    }
}

TEST_F(BlockQueries, a_failing_length_fails_the_whole_query)
{
    /* Listed first, so its entry is built before the failure and must be freed with it. */
    empty_backend("b1", nullptr);
    attach();
    ASSERT_TRUE(monitor_add_blk(blk_, "b0", &error_abort));
    pstrcpy(bs_->exact_filename, sizeof(bs_->exact_filename), "/img/n.raw");
    /* The length is asked of the driver only for a node whose length may change. */
    bs_->bl.variable_length = true;
    test_block_driver_fail(t_.get(), "bdrv_co_getlength", EIO);
    Error *err = nullptr;

    // One failing node makes the whole result null, although the entry for "b1" had no node and
    // nothing to fail on. Callers get either a full list or an error, never part of a list.
    EXPECT_EQ(ymp_query_block(&err), nullptr);
    EXPECT_EQ(take_error(err),
              std::string("Can't get image size '/img/n.raw': ") + strerror(EIO));
    // Ends the scripted failure so that nothing that runs during teardown meets it.
    test_block_driver_fail(t_.get(), "bdrv_co_getlength", 0);
}

TEST_F(BlockQueries, throttling_shows_rates_and_bursts_only_where_set)
{
    attach();
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    // The first number is the rate, the second the maximum and the last the burst length. A
    // maximum of 200 makes both the maximum and its length appear, so the length is reported even
    // though it is 0.
    cfg.buckets[THROTTLE_BPS_TOTAL] = {100, 200, 0, 0, 0}; /* a maximum, length 0 */
    // The opposite case: the length of 5 is set but the maximum is 0, so neither of the two is
    // reported. The maximum alone decides whether the pair is present.
    cfg.buckets[THROTTLE_OPS_READ] = {10, 0, 0, 0, 5};     /* a length, no maximum */
    cfg.op_size = 4096;
    // The backend joins the group before the limits are set, because the limits are kept by the
    // group and not by the backend. The group's name is what the query later reports.
    blk_io_limits_enable(blk_, "qg");
    blk_set_io_limits(blk_, &cfg);

    BlockDeviceInfo *info = bdrv_block_device_info(blk_, bs_, true, &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->bps, 100);
    EXPECT_EQ(info->iops_rd, 10);
    EXPECT_EQ(info->iops, 0);
    EXPECT_TRUE(info->has_bps_max);
    EXPECT_EQ(info->bps_max, 200);
    EXPECT_TRUE(info->has_bps_max_length);
    EXPECT_EQ(info->bps_max_length, 0);
    EXPECT_FALSE(info->has_iops_rd_max);
    EXPECT_FALSE(info->has_iops_rd_max_length);
    EXPECT_TRUE(info->has_iops_size);
    EXPECT_EQ(info->iops_size, 4096);
    EXPECT_STREQ(info->group, "qg");
    yapi_free_BlockDeviceInfo(info);
    // Leaves the group so that the second query sees the same backend and node without throttling.
    // The group name then has to be null, not an empty string.
    blk_io_limits_disable(blk_);

    /* Without throttling the rates are 0 and the rest absent. */
    info = bdrv_block_device_info(blk_, bs_, true, &error_abort);
    EXPECT_EQ(info->bps, 0);
    EXPECT_FALSE(info->has_bps_max);
    EXPECT_EQ(info->group, nullptr);
    yapi_free_BlockDeviceInfo(info);
}

TEST_F(BlockQueries, the_cache_comes_from_the_backend_and_the_open_flags)
{
    attach();
    // Without a backend there is no write cache setting to ask, and writeback is reported as true.
    // The direct and no_flush values come from the node's open flags either way.
    BlockDeviceInfo *info = bdrv_block_device_info(nullptr, bs_, true, &error_abort);
    EXPECT_TRUE(info->cache->writeback);
    EXPECT_FALSE(info->cache->direct);
    EXPECT_FALSE(info->ro);
    EXPECT_TRUE(info->active);
    yapi_free_BlockDeviceInfo(info);

    // The two sources are changed together, and each must show up in its own field: the backend's
    // setting turns writeback off, and the node's flags turn direct and no_flush on.
    blk_set_enable_write_cache(blk_, false);
    bs_->open_flags |= BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH;
    info = bdrv_block_device_info(blk_, bs_, true, &error_abort);
    EXPECT_FALSE(info->cache->writeback);
    EXPECT_TRUE(info->cache->direct);
    EXPECT_TRUE(info->cache->no_flush);
    yapi_free_BlockDeviceInfo(info);
    // Clears just the two bits added above, so the node is torn down with the flags it was opened
    // with.
    bs_->open_flags &= ~(BDRV_O_CACHE_DIRECT | BDRV_O_CACHE_NO_FLUSH);
}

// Makes a snapshot record with the fixed name "tag". The remaining fields are zero, and pstrcpy
// cuts strings that don't fit the record's arrays. An icount of UINT64_MAX means that none was
// recorded.
YOVASnapshotInfo snapshot(const char *id, int64_t clock_ns, uint64_t icount)
{
    YOVASnapshotInfo sn = {};
    pstrcpy(sn.id_str, sizeof(sn.id_str), id);
    pstrcpy(sn.name, sizeof(sn.name), "tag");
    sn.vm_clock_nsec = clock_ns;
    sn.icount = icount;
    return sn;
}

TEST_F(BlockQueries, snapshots_split_the_clock_and_drop_a_missing_icount)
{
    attach();
    test_block_driver_fill(t_.get(), "bdrv_snapshot_list");
    // The list is scripted under the node's name, "n". The first clock, 3723004000000 ns, splits
    // into 3723 whole seconds and a rest of 4000000 ns. Its icount of UINT64_MAX must be reported
    // as absent, while the 7 of the second snapshot is kept.
    t_->snapshots["n"] = {snapshot("1", 3723004000000, UINT64_MAX), snapshot("2", 5, 7)};
    SnapshotInfoList *list = nullptr;

    ASSERT_EQ(bdrv_query_snapshot_info_list(bs_, &list, &error_abort), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->value->vm_clock_sec, 3723);
    EXPECT_EQ(list->value->vm_clock_nsec, 4000000);
    EXPECT_FALSE(list->value->has_icount);
    ASSERT_NE(list->next, nullptr);
    EXPECT_TRUE(list->next->value->has_icount);
    EXPECT_EQ(list->next->value->icount, 7);
    yapi_free_SnapshotInfoList(list);
}

TEST_F(BlockQueries, snapshot_failures_other_than_no_support_or_medium_fail_the_image_query)
{
    attach();
    // The error text names the device by the backend's monitor name, so "disk" has to be set for
    // the message compared below.
    ASSERT_TRUE(monitor_add_blk(blk_, "disk", &error_abort));
    test_block_driver_fill(t_.get(), "bdrv_snapshot_list");
    // A driver without snapshots, or a drive without a medium, is a normal state: the image is
    // still described and only its snapshot list is absent. With error_abort passed, a query that
    // reported either one as an error would end the program.
    for (int err : {ENOTSUP, ENOMEDIUM}) {
        test_block_driver_fail(t_.get(), "bdrv_snapshot_list", err);
        ImageInfo *info = nullptr;
        bdrv_query_image_info(bs_, &info, true, false, &error_abort);
        ASSERT_NE(info, nullptr);
        EXPECT_FALSE(info->has_snapshots);
        yapi_free_ImageInfo(info);
    }
    test_block_driver_fail(t_.get(), "bdrv_snapshot_list", EIO);
    Error *err = nullptr;
    // Starts as null and must still be null after the failure, so there is nothing for the caller
    // to free.
    ImageInfo *info = nullptr;
    bdrv_query_image_info(bs_, &info, true, false, &err);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(take_error(err),
              std::string("Can't list snapshots of device 'disk': ") + strerror(EIO));
    test_block_driver_fail(t_.get(), "bdrv_snapshot_list", 0);
}

TEST_F(BlockQueries, a_huge_hardware_transfer_limit_is_capped_not_truncated)
{
    attach();
    // The node's limit is 64 bits wide and the reported one 32. 0x100000200 is 4294967808; keeping
    // just the low 32 bits would give 512, a believable but far too small limit. The expected
    // value is the largest 32-bit number, 4294967295.
    bs_->bl.max_hw_transfer = 0x100000200ULL;
    ImageInfo *info = nullptr;
    bdrv_query_image_info(bs_, &info, true, false, &error_abort);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->limits, nullptr);
    EXPECT_TRUE(info->limits->has_max_hw_transfer);
    EXPECT_EQ(info->limits->max_hw_transfer, 4294967295u);
    EXPECT_FALSE(info->limits->has_max_discard);
    EXPECT_EQ(info->limits->request_alignment, bs_->bl.request_alignment);
    yapi_free_ImageInfo(info);
}

TEST_F(BlockQueries, statistics_list_intervals_backwards_and_histograms_when_set)
{
    attach();
    ASSERT_TRUE(monitor_add_blk(blk_, "b0", &error_abort));
    BlockAcctStats *stats = blk_get_stats(blk_);
    for (unsigned len : {1u, 10u, 60u}) {
        block_acct_add_interval(stats, len);
    }
    // The expected order is taken from the accounting code itself: each interval it hands out is
    // put in front of the earlier ones. The check thus holds the query to the reverse of that
    // walk, without relying on whether the walk starts at the oldest or the newest interval.
    std::vector<int64_t> interval_order;
    for (BlockAcctTimedStats *ts = block_acct_interval_next(stats, nullptr); ts;
         ts = block_acct_interval_next(stats, ts)) {
        interval_order.insert(interval_order.begin(), ts->interval_length);
    }
    /* No boundaries: one bin for every latency. */
    ASSERT_EQ(block_latency_histogram_set(stats, BLOCK_ACCT_READ, nullptr), 0);

    BlockStatsList *list = ymp_query_blockstats(false, false, &error_abort);
    ASSERT_NE(list, nullptr);
    BlockDeviceStats *ds = list->value->stats;
    std::vector<int64_t> listed;
    for (BlockDeviceTimedStatsList *e = ds->timed_stats; e; e = e->next) {
        listed.push_back(e->value->interval_length);
    }
    EXPECT_EQ(listed, interval_order);
    EXPECT_EQ(listed.size(), 3u);
    ASSERT_NE(ds->rd_latency_histogram, nullptr);
    EXPECT_EQ(ds->rd_latency_histogram->boundaries, nullptr);
    ASSERT_NE(ds->rd_latency_histogram->bins, nullptr);
    // No boundary leaves a single bin, so the bin list ends after its first entry, while the
    // boundary list is empty. Histograms are set per access type: only reads got one, so the write
    // histogram stays null.
    EXPECT_EQ(ds->rd_latency_histogram->bins->next, nullptr);
    EXPECT_EQ(ds->wr_latency_histogram, nullptr);
    // Intervals and histograms alone are no access, so there is no idle time to report yet.
    EXPECT_FALSE(ds->has_idle_time_ns);
    EXPECT_STREQ(list->value->node_name, "n");
    yapi_free_BlockStatsList(list);

    // Clearing removes the histogram as a whole: the next query gives null, not a histogram with
    // empty bins.
    block_latency_histograms_clear(stats);
    list = ymp_query_blockstats(false, false, &error_abort);
    EXPECT_EQ(list->value->stats->rd_latency_histogram, nullptr);
    yapi_free_BlockStatsList(list);
}

TEST_F(BlockQueries, idle_time_appears_after_the_first_access)
{
    BlockBackend *b = empty_backend("idle", nullptr);
    BlockAcctStats *stats = blk_get_stats(b);
    // Runs a fresh query on each call and frees it before returning. The backend "idle" is the
    // only one listed, so the first entry is its record. The time must not be negative even when
    // it is marked absent.
    auto idle_shown = [] {
        BlockStatsList *list = ymp_query_blockstats(false, false, &error_abort);
        bool shown = list->value->stats->has_idle_time_ns;
        EXPECT_GE(list->value->stats->idle_time_ns, 0);
        yapi_free_BlockStatsList(list);
        return shown;
    };

    EXPECT_FALSE(idle_shown());
    BlockAcctCookie cookie;
    // One finished write is enough. Idle time is measured from the last access, so before this
    // there is no starting point.
    block_acct_start(stats, &cookie, 512, BLOCK_ACCT_WRITE);
    block_acct_done(stats, &cookie);
    EXPECT_TRUE(idle_shown());
}

TEST_F(BlockQueries, node_statistics_have_no_counters)
{
    attach();
    // The offset is set directly on the node, since no write is made here. It is the one statistic
    // of the node itself; operation counts belong to backends, so rd_operations must be 0 in a
    // node's record.
    std::atomic_ref<uint64_t>(bs_->wr_highest_offset).store(4096);
    BlockStatsList *list = ymp_query_blockstats(true, true, &error_abort);
    // Counts the matches so that the test fails when "n" is missing or listed twice; the checks in
    // the loop alone would pass on a list without it.
    int named = 0;
    for (BlockStatsList *e = list; e; e = e->next) {
        EXPECT_EQ(e->value->device, nullptr);
        if (e->value->node_name && !strcmp(e->value->node_name, "n")) {
            named++;
            EXPECT_EQ(e->value->stats->wr_highest_offset, 4096);
            EXPECT_EQ(e->value->stats->rd_operations, 0);
            EXPECT_EQ(e->value->backing, nullptr);
        }
    }
    EXPECT_EQ(named, 1);
    yapi_free_BlockStatsList(list);
}

TEST_F(BlockQueries, named_nodes_come_in_reverse_naming_order)
{
    attach();
    // Named after "n", which attach() made, and therefore expected in front of it.
    BlockDriverState *second = test_node_new(t_.get(), "second");
    BlockDeviceInfoList *list = bdrv_named_nodes_list(true, &error_abort);
    std::vector<std::string> names;
    for (BlockDeviceInfoList *e = list; e; e = e->next) {
        names.push_back(e->value->node_name);
    }
    yapi_free_BlockDeviceInfoList(list);
    bdrv_unref(second);
    EXPECT_EQ(names, (std::vector<std::string>{"second", "n"}));
}

TEST_F(BlockQueries, a_chain_of_three_has_a_backing_file_and_depth_2)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    TestChain chain(fmt.get(), {{"top", 4096}, {"mid", 4096}, {"base", 4096}});
    BlockDeviceInfo *info = bdrv_block_device_info(nullptr, chain.top(), false, &error_abort);

    ASSERT_NE(info, nullptr);
    // The depth counts the steps to backing files, not the images: top to mid and mid to base make
    // 2 for a chain of three.
    EXPECT_EQ(info->backing_file_depth, 2);
    EXPECT_STREQ(info->backing_file, chain[1]->filename);
    ASSERT_NE(info->children, nullptr);
    EXPECT_STREQ(info->children->value->child, "backing");
    EXPECT_STREQ(info->children->value->node_name, "mid");
    EXPECT_FALSE(info->has_dirty_bitmaps);
    ASSERT_NE(info->image->backing_image, nullptr);
    EXPECT_STREQ(info->image->backing_image->filename, chain[1]->filename);
    yapi_free_BlockDeviceInfo(info);

    /* Flat: the image stops at the node. */
    info = bdrv_block_device_info(nullptr, chain.top(), true, &error_abort);
    // The depth is found while following the images. A flat query stops at the first one and
    // reports 0, although the node still has its backing node.
    EXPECT_EQ(info->backing_file_depth, 0);
    EXPECT_EQ(info->image->backing_image, nullptr);
    yapi_free_BlockDeviceInfo(info);
}

/* "name/count/granularity/recording/busy/persistent/inconsistent" per listed bitmap. */
std::vector<std::string> dirty_bitmap_rows(const BlockDirtyInfoList *list)
{
    // The last column has three states, because the inconsistent flag can be absent: "-" for
    // absent, "inc" for true and "!inc" for present but false. A bitmap without a name, such as a
    // successor, is shown as "-".
    std::vector<std::string> rows;
    for (const BlockDirtyInfoList *e = list; e; e = e->next) {
        const BlockDirtyInfo *b = e->value;
        rows.push_back(std::string(b->name ? b->name : "-") + "/" + std::to_string(b->count) +
                       "/" + std::to_string(b->granularity) + "/" +
                       (b->recording ? "rec" : "-") + "/" + (b->busy ? "busy" : "-") + "/" +
                       (b->persistent ? "pers" : "-") + "/" +
                       (b->has_inconsistent ? (b->inconsistent ? "inc" : "!inc") : "-"));
    }
    return rows;
}

TEST_F(BlockQueries, dirty_bitmaps_are_described_newest_first)
{
    attach();
    /* Frozen: disabled and busy, its anonymous successor records for it. */
    BdrvDirtyBitmap *frozen = bdrv_create_dirty_bitmap(bs_, 4096, "frozen", &error_abort);
    // Marks two chunks of 4096 bytes. The count is in bytes, so the row shows 8192 and not 2.
    bdrv_set_dirty_bitmap(frozen, 0, 8192);
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(frozen, &error_abort), 0);
    /* Found inconsistent in the image: disabled, not recording. */
    BdrvDirtyBitmap *stale = bdrv_create_dirty_bitmap(bs_, 65536, "stale", &error_abort);
    bdrv_dirty_bitmap_set_persistence(stale, true);
    bdrv_dirty_bitmap_set_inconsistent(stale);

    BlockDeviceInfo *info = bdrv_block_device_info(nullptr, bs_, true, &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_TRUE(info->has_dirty_bitmaps);
    // The successor was made after "frozen" and before "stale", so it comes between them, without
    // a name and with nothing dirty yet. "frozen" still shows "rec" although it is disabled
    // itself, because writes are being recorded in its successor.
    EXPECT_EQ(dirty_bitmap_rows(info->dirty_bitmaps),
              (std::vector<std::string>{"stale/0/65536/-/-/pers/inc", "-/0/4096/rec/-/-/-",
                                        "frozen/8192/4096/rec/busy/-/-"}));
    yapi_free_BlockDeviceInfo(info);

    // Folds the successor back into "frozen", which ends the busy state. After that two releases
    // are enough to leave the node without bitmaps, as the next query confirms.
    ASSERT_NE(bdrv_reclaim_dirty_bitmap(frozen, &error_abort), nullptr);
    bdrv_release_dirty_bitmap(frozen);
    bdrv_release_dirty_bitmap(stale);
    info = bdrv_block_device_info(nullptr, bs_, true, &error_abort);
    EXPECT_FALSE(info->has_dirty_bitmaps);
    EXPECT_EQ(info->dirty_bitmaps, nullptr);
    yapi_free_BlockDeviceInfo(info);
}

/*
 * A backend over an implicit filter above "top", which has an image file
 * and a backing node with its own file: the statistics start below the
 * filter and follow both the storage child (parent) and, at backend level
 * only, the backing chain, each record holding its own node's offset.
 */
TEST_F(BlockQueries, backend_statistics_follow_the_storage_child_and_the_backing_chain)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    TestBlockDriverPtr flt = test_block_driver_make(TEST_DRIVER_FILTER, "flt");
    ASSERT_TRUE(test_block_driver_fill(fmt.get(), "bdrv_child_perm"));
    ASSERT_TRUE(test_block_driver_fill(flt.get(), "bdrv_child_perm"));
    BlockDriverState *filter = test_node_new(flt.get(), "filter");
    BlockDriverState *top = test_node_new(fmt.get(), "top");
    BlockDriverState *top_file = test_node_new(t_.get(), "top-file");
    BlockDriverState *base = test_node_new(fmt.get(), "base");
    BlockDriverState *base_file = test_node_new(t_.get(), "base-file");
    // Only the implicit mark makes the backend's statistics skip this node. In the node listing
    // further down it still has a record of its own.
    filter->implicit = true;
    test_child_link(filter, top, "file", BDRV_CHILD_FILTERED_PRIMARY);
    test_child_link(top, top_file, "file", BDRV_CHILD_IMAGE);
    test_child_link(top, base, "backing", BDRV_CHILD_COW);
    test_child_link(base, base_file, "file", BDRV_CHILD_IMAGE);
    // Doubles for each node, giving 512, 1024, 2048, 4096 and 8192 in the order of the loop. Every
    // record can then be matched to its node by the offset alone, and a value taken from the wrong
    // node shows.
    uint64_t offset = 512;
    for (BlockDriverState *bs : {filter, top, top_file, base, base_file}) {
        std::atomic_ref<uint64_t>(bs->wr_highest_offset).store(offset);
        offset *= 2;
    }
    BlockBackend *b = blk_new_with_bs(filter, 0, BLK_PERM_MASK_ALL, &error_abort);
    ASSERT_TRUE(monitor_add_blk(b, "b0", &error_abort));

    /* "node@offset(parent)[backing]" down the records. */
    std::function<std::string(const BlockStats *)> tree = [&](const BlockStats *s) {
        if (!s) {
            return std::string();
        }
        return std::string(s->node_name ? s->node_name : "-") + "@" +
               std::to_string(s->stats->wr_highest_offset) + "(" + tree(s->parent) + ")[" +
               tree(s->backing) + "]";
    };
    BlockStatsList *list = ymp_query_blockstats(false, false, &error_abort);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->value->device, "b0");
    // The record starts at "top" with 1024, not at the filter with 512. Its storage child
    // "top-file" is in the parentheses and "base", with its own file, in the brackets.
    EXPECT_EQ(tree(list->value),
              "top@1024(top-file@2048()[])[base@4096(base-file@8192()[])[]]");
    EXPECT_EQ(list->next, nullptr);
    yapi_free_BlockStatsList(list);

    /* Node level: the storage child, never the backing node. */
    list = ymp_query_blockstats(true, true, &error_abort);
    std::vector<std::string> nodes;
    for (BlockStatsList *e = list; e; e = e->next) {
        nodes.push_back(tree(e->value));
    }
    yapi_free_BlockStatsList(list);
    // Checks for a superset because the order doesn't matter here and further nodes are listed as
    // well. "top" now has empty brackets although it still has "base" behind it.
    EXPECT_THAT(nodes, testing::IsSupersetOf({"filter@512(top@1024(top-file@2048()[])[])[]",
                                              "top@1024(top-file@2048()[])[]",
                                              "base@4096(base-file@8192()[])[]"}));

    monitor_remove_blk(b);
    blk_unref(b);
    test_nodes_release({filter, top, top_file, base, base_file});
}

TEST_F(BlockQueries, the_storage_child_gives_the_parent_statistics)
{
    TestBlockDriverPtr fmt = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    static const struct {
        const char *name;
        // Roles of the children in order, which are named "c0", "c1" and so on. A primary child is
        // taken at once; without one, a data child counts only if it is the single one. With
        // METADATA and DATA that is "c1", while two DATA children leave the choice open and give
        // no parent.
        std::vector<BdrvChildRole> roles;
        const char *parent; /* the child whose statistics are the parent's, or "-" */
    } cases[] = {
        {"primary data", {BDRV_CHILD_IMAGE}, "c0"},
        {"primary filtered", {BDRV_CHILD_FILTERED_PRIMARY}, "c0"},
        {"only data child", {BDRV_CHILD_METADATA, BDRV_CHILD_DATA}, "c1"},
        {"two data children", {BDRV_CHILD_DATA, BDRV_CHILD_DATA}, "-"},
        {"no data child", {BDRV_CHILD_COW}, "-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BlockDriverState *top = test_node_new(fmt.get(), "top");
        std::vector<BdrvChild *> edges;
        std::vector<BlockDriverState *> kids;
        for (size_t i = 0; i < c.roles.size(); i++) {
            std::string name = "c" + std::to_string(i);
            kids.push_back(test_node_new(fmt.get(), name.c_str()));
            edges.push_back(test_child_link(top, kids.back(), name.c_str(), c.roles[i]));
        }
        BlockStatsList *list = ymp_query_blockstats(true, true, &error_abort);
        for (BlockStatsList *e = list; e; e = e->next) {
            if (!strcmp(e->value->node_name, "top")) {
                BlockStats *parent = e->value->parent;
                EXPECT_STREQ(parent ? parent->node_name : "-", c.parent);
            }
        }
        yapi_free_BlockStatsList(list);
        // Edges go before the nodes they join. All nodes of a case have to be gone by its end,
        // since the next one uses the names "top" and "c0" again.
        for (BdrvChild *edge : edges) {
            test_child_unlink(edge);
        }
        for (BlockDriverState *kid : kids) {
            bdrv_unref(kid);
        }
        bdrv_unref(top);
    }
}

TEST_F(BlockQueries, a_filter_without_children_is_left_out)
{
    TestBlockDriverPtr flt = test_block_driver_make(TEST_DRIVER_FILTER, "flt");
    BlockDriverState *lone = test_node_new(flt.get(), "lone");
    BlockBackend *b = empty_backend("holder", nullptr);
    ASSERT_EQ(blk_insert_bs(b, lone, &error_abort), 0);

    // Null without an error: with error_abort passed, a reported error would end the program.
    // Callers must therefore take null as "nothing to describe" and not as a failure.
    EXPECT_EQ(bdrv_block_device_info(nullptr, lone, true, &error_abort), nullptr);
    // "holder" has a name and would be listed if it were empty. The childless filter inside it is
    // what removes the whole entry, not just its node part.
    EXPECT_EQ(listed_backends(), std::vector<std::string>{});
    BlockDeviceInfoList *nodes = bdrv_named_nodes_list(true, &error_abort);
    EXPECT_EQ(nodes, nullptr);
    // Takes the node out of the backend before the test drops its own reference. The backend
    // itself is left to teardown.
    blk_remove_bs(b);
    bdrv_unref(lone);
}

TEST_F(BlockQueries, a_file_node_describes_its_image_and_its_graph)
{
    // Registers the block drivers, which the open below needs to find "throttle" and "file" by
    // name.
    bdrv_init();
    TempDir dir;
    std::string path = dir.path("disk.img");
    std::vector<uint8_t> data(8192, 0x5a);
    ASSERT_TRUE(
        g_file_set_contents(path.c_str(), (const char *)data.data(), data.size(), nullptr));
    // The group has to exist before the node is opened, because the options refer to it by its id.
    user_creatable_add_from_str("throttle-group,id=graph-g", &error_abort);
    YDict *options = test_options({{"driver", "throttle"},
                                   {"throttle-group", "graph-g"},
                                   {"file.driver", "file"},
                                   {"file.filename", path.c_str()}});
    BlockDriverState *top = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    // Borrowed from the top node, with no reference taken, so it may be used only until "top" is
    // released.
    BlockDriverState *file = top->file->bs;

    ImageInfo *image = nullptr;
    bdrv_query_image_info(file, &image, true, false, &error_abort);
    ASSERT_NE(image, nullptr);
    EXPECT_STREQ(image->format, "file");
    EXPECT_STREQ(image->filename, path.c_str());
    EXPECT_EQ(image->virtual_size, 8192);
    EXPECT_TRUE(image->has_actual_size);
    // The space used on disk depends on the host's filesystem, so it is only required to be above
    // 0, whereas the virtual size must be exactly the 8192 bytes written.
    EXPECT_GT(image->actual_size, 0);
    ASSERT_NE(image->limits, nullptr);
    EXPECT_GT(image->limits->request_alignment, 0u);
    EXPECT_GT(image->limits->max_iov, 0);
    yapi_free_ImageInfo(image);

    BlockGraphInfo *graph = nullptr;
    bdrv_query_block_graph_info(top, &graph, false, &error_abort);
    ASSERT_NE(graph, nullptr);
    EXPECT_STREQ(graph->format, "throttle");
    EXPECT_EQ(graph->limits, nullptr);
    ASSERT_NE(graph->children, nullptr);
    // The graph follows children of any kind, where the image query follows backing files: the
    // throttle node has exactly one child, "file", and the walk ends there.
    EXPECT_EQ(graph->children->next, nullptr);
    EXPECT_STREQ(graph->children->value->name, "file");
    EXPECT_STREQ(graph->children->value->info->format, "file");
    EXPECT_EQ(graph->children->value->info->children, nullptr);
    yapi_free_BlockGraphInfo(graph);

    // The node uses the group, so it has to go first; a group still in use can't be deleted.
    bdrv_unref(top);
    user_creatable_del("graph-g", &error_abort);
}

} // namespace

} // namespace block_queries_test
