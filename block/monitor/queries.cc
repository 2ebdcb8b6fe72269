/*
 * Block queries (see block/monitor/queries.h).
 *
 * Lists are built at their tail, in the order the records are visited,
 * unless a query says otherwise. The accounting of a backend is copied
 * under its statistics lock and a group's limits under the group's lock,
 * so a request accounted in an I/O thread is seen whole or not at all.
 * The in-flight listing holds the node's reqs_lock for the whole walk, so
 * every request it copies is live; requests end in any thread.
 */
#include "block/monitor/queries.h"

#include <errno.h>
#include <glib.h>
#include <limits.h>

#include <algorithm>

#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/graph/snapshot.h"
#include "block/io/accounting.h"
#include "block/io/block-backend-internal.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io.h"
#include "block/io/throttle-groups.h"
#include "block/monitor/queries-messages.h"
#include "util/async/timer.h"
#include "yapi/yapi-types-block-core.h"

/* Appends value at *tail (a list's last next pointer) and moves the tail on. */
template <typename List, typename Value>
static void list_append(List ***tail, Value *value)
{
    // The zeroed entry already has a null next pointer, so the list is properly ended after each
    // append. The tail starts as the address of the list head, which makes the first append no
    // special case.
    List *entry = g_new0(List, 1);
    entry->value = value;
    **tail = entry;
    *tail = &entry->next;
}

/* ---- Snapshots ---- */

int bdrv_query_snapshot_info_list(BlockDriverState *bs, SnapshotInfoList **p_list, Error **errp)
{
    // Turns the driver's snapshot table into a schema list that the caller owns. Returns 0 or a
    // negative errno, never the count; *p_list is written only on success and is null when there
    // are no snapshots.
    YOVASnapshotInfo *sn_tab = nullptr;
    int nb = bdrv_snapshot_list(bs, &sn_tab);

    if (nb < 0) {
        const char *dev = bdrv_get_device_name(bs);
        // Two errors get a wording of their own. The code is returned as well as the message, so
        // node_query can tell these two apart from real failures.
        if (nb == -ENOTSUP) {
            error_setg(errp, QUERY_MSG_NO_SNAPSHOTS, dev);
        } else if (nb == -ENOMEDIUM) {
            error_setg(errp, QUERY_MSG_NOT_INSERTED, dev);
        } else {
            error_setg_errno(errp, -nb, QUERY_MSG_LIST_SNAPSHOTS, dev);
        }
        return nb;
    }
    SnapshotInfoList *list = nullptr, **tail = &list;
    for (int i = 0; i < nb; i++) {
        const YOVASnapshotInfo &sn = sn_tab[i];
        SnapshotInfo *info = g_new0(SnapshotInfo, 1);
        info->id = g_strdup(sn.id_str);
        info->name = g_strdup(sn.name);
        info->vm_state_size = sn.vm_state_size;
        info->date_sec = sn.date_sec;
        info->date_nsec = sn.date_nsec;
        // The clock is one nanosecond count and is reported in two members: 3661250000000 becomes
        // 3661 s and 250000000 ns.
        info->vm_clock_sec = (uint64_t)sn.vm_clock_nsec / 1000000000;
        info->vm_clock_nsec = (uint64_t)sn.vm_clock_nsec % 1000000000;
        // UINT64_MAX means that no instruction count was saved. The member is copied regardless,
        // so readers must look at the flag first.
        info->has_icount = sn.icount != UINT64_MAX;
        info->icount = sn.icount;
        list_append(&tail, info);
    }
    // Only the table goes here; the strings in the list are copies and do not depend on it.
    g_free(sn_tab);
    *p_list = list;
    return 0;
}

/* ---- Node and image information ---- */

static const char *node_full_filename(BlockDriverState *bs)
{
    // The JSON form wins when the node has one. Callers refresh the names of the node they
    // describe first, since both strings are cached in it.
    return bs->full_json_filename ? bs->full_json_filename : bs->filename;
}

// Copies the limits into a new record that the caller owns. For the optional members a limit of 0
// counts as not set: the has_ flag is false and the member is left out, so a reader never takes 0
// for a real maximum.
static BlockLimitsInfo *node_limits_info(const BlockLimits *bl)
{
    BlockLimitsInfo *l = g_new0(BlockLimitsInfo, 1);

    l->request_alignment = bl->request_alignment;
    l->max_iov = bl->max_iov;
    l->min_mem_alignment = bl->min_mem_alignment;
    l->opt_mem_alignment = bl->opt_mem_alignment;
    l->has_max_discard = bl->max_pdiscard != 0;
    l->max_discard = bl->max_pdiscard;
    l->has_discard_alignment = bl->pdiscard_alignment != 0;
    l->discard_alignment = bl->pdiscard_alignment;
    l->has_max_write_zeroes = bl->max_pwrite_zeroes != 0;
    l->max_write_zeroes = bl->max_pwrite_zeroes;
    l->has_write_zeroes_alignment = bl->write_zeroes_alignment != 0;
    l->write_zeroes_alignment = bl->write_zeroes_alignment;
    l->has_opt_transfer = bl->opt_transfer != 0;
    l->opt_transfer = bl->opt_transfer;
    l->has_max_transfer = bl->max_transfer != 0;
    l->max_transfer = bl->max_transfer;
    /* The member is 32-bit: a larger limit reads as the largest it can hold, not its low bits. */
    l->has_max_hw_transfer = bl->max_hw_transfer != 0;
    // For example a limit of 5368709120 (5 GiB) is reported as 4294967295, where plain narrowing
    // would give 1073741824. The flag above tests the full value, so a limit with zero low bits
    // still counts as set.
    l->max_hw_transfer = (uint32_t)std::min<uint64_t>(bl->max_hw_transfer, UINT32_MAX);
    l->has_max_hw_iov = bl->max_hw_iov != 0;
    l->max_hw_iov = bl->max_hw_iov;
    return l;
}

/*
 * Fills the members ImageInfo and BlockGraphInfo share with BlockNodeInfo
 * (Info is one of the three); false with the reason.
 */
template <typename Info>
static bool node_query(BlockDriverState *bs, Info *info, bool limits, Error **errp)
{
    // The size comes first because it is the cheapest way to fail: nothing has been allocated into
    // info yet. On later failures info is partly filled, and the caller frees it whole.
    int64_t size = bdrv_getlength(bs);

    if (size < 0) {
        error_setg_errno(errp, -size, QUERY_MSG_NO_SIZE, bs->exact_filename);
        return false;
    }
    // Brings the cached names up to date before they are copied below.
    bdrv_refresh_filename(bs);
    info->filename = g_strdup(node_full_filename(bs));
    info->format = g_strdup(bs->drv->format_name);
    info->virtual_size = size;
    int64_t actual = bdrv_get_allocated_file_size(bs);
    // A negative result means that the allocated size could not be found out. That is no failure
    // of the query: the member is absent and its value is held at 0.
    info->has_actual_size = actual >= 0;
    info->actual_size = std::max<int64_t>(actual, 0);
    // Set only when true, so an unencrypted node has no such member instead of a false one.
    if (bs->encrypted) {
        info->has_encrypted = true;
        info->encrypted = true;
    }
    BlockDriverInfo bdi = {};
    // Drivers that cannot answer just leave the cluster size and dirty flag absent; the error code
    // is dropped on purpose, since these are extras.
    if (bdrv_get_info(bs, &bdi) >= 0) {
        info->has_cluster_size = bdi.cluster_size != 0;
        info->cluster_size = bdi.cluster_size;
        info->has_dirty_flag = true;
        info->dirty_flag = bdi.is_dirty;
    }
    if (limits) {
        info->limits = node_limits_info(&bs->bl);
    }
    // A local error is needed because a null result is also the normal answer of a node without
    // format-specific information. Only err tells the two apart.
    Error *err = nullptr;
    info->format_specific = bdrv_get_specific_info(bs, &err);
    if (err) {
        error_propagate(errp, err);
        return false;
    }
    // The name comes from what the image records, whether or not a backing node is attached. The
    // resolved name may be null, as its error is ignored, and bdrv_node_info_dump prints a remark
    // then.
    if (bs->backing_file[0]) {
        info->backing_filename = g_strdup(bs->backing_file);
        info->full_backing_filename = bdrv_get_full_backing_filename(bs, nullptr);
        if (bs->backing_format[0]) {
            info->backing_filename_format = g_strdup(bs->backing_format);
        }
    }
    SnapshotInfoList *snapshots = nullptr;
    int ret = bdrv_query_snapshot_info_list(bs, &snapshots, &err);
    if (ret == -ENOMEDIUM || ret == -ENOTSUP) {
        /* No medium or no snapshot support is not a failure of the query. */
        error_free(err);
    } else if (ret < 0) {
        error_propagate(errp, err);
        return false;
    } else {
        // An empty list is reported as absent, the same as for a node that cannot hold snapshots.
        info->has_snapshots = snapshots != nullptr;
        info->snapshots = snapshots;
    }
    return true;
}

// Describes the node and, unless flat, the chain below it by recursion, one nested backing_image
// per level. *p_info is written only on success, so callers start it at null and test it
// afterwards instead of inspecting errp.
void bdrv_query_image_info(BlockDriverState *bs, ImageInfo **p_info, bool flat,
                           bool skip_implicit_filters, Error **errp)
{
    ImageInfo *info = g_new0(ImageInfo, 1);

    if (!node_query(bs, info, true, errp)) {
        yapi_free_ImageInfo(info);
        return;
    }
    if (!flat) {
        // Follows the filtered child of a filter or the copy-on-write child of another node, so
        // filters in the chain get a record too unless they are implicit and to be skipped.
        BdrvChild *backing = bdrv_filter_or_cow_child(bs);
        BlockDriverState *next = backing ? backing->bs : nullptr;
        if (next && skip_implicit_filters) {
            next = bdrv_skip_implicit_filters(next);
        }
        if (next) {
            bdrv_query_image_info(next, &info->backing_image, flat, skip_implicit_filters,
                                  errp);
            // The nested call has already set errp. Freeing this level and leaving *p_info alone
            // passes the failure up through each level.
            if (!info->backing_image) {
                yapi_free_ImageInfo(info);
                return;
            }
        }
    }
    *p_info = info;
}

// Describes the node and all its children, not just the backing chain, as a tree. A node reached
// through two parents is described twice, once under each. As with the image query, *p_info stays
// untouched on failure.
void bdrv_query_block_graph_info(BlockDriverState *bs, BlockGraphInfo **p_info, bool limits,
                                 Error **errp)
{
    BlockGraphInfo *info = g_new0(BlockGraphInfo, 1);

    if (!node_query(bs, info, limits, errp)) {
        yapi_free_BlockGraphInfo(info);
        return;
    }
    BlockChildInfoList **tail = &info->children;
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->children, next) {
        BlockChildInfo *child = g_new0(BlockChildInfo, 1);
        child->name = g_strdup(c->name);
        // Linked in before its info is filled, so that freeing the parent after a failure also
        // frees this half-built child.
        list_append(&tail, child);
        bdrv_query_block_graph_info(c->bs, &child->info, limits, errp);
        if (!child->info) {
            yapi_free_BlockGraphInfo(info);
            return;
        }
    }
    *p_info = info;
}

/* ---- Node description ---- */

/* A bucket's maximum, and its burst length exactly when the maximum is there. */
static void fill_throttle_max(const LeakyBucket &b, bool *has_max, int64_t *max,
                              bool *has_length, int64_t *length)
{
    *has_max = b.max != 0;
    *max = b.max;
    *has_length = *has_max;
    *length = b.burst_length;
}

// Reports the group's configuration as seen through this member; the averages are always given and
// the burst values only where configured.
static void fill_throttle_info(BlockDeviceInfo *info, ThrottleGroupMember *tgm)
{
    ThrottleConfig cfg;
    // Points into cfg, which is still unset at this point; the buckets may be read only after the
    // next call has filled it.
    const LeakyBucket *b = cfg.buckets;

    throttle_group_get_config(tgm, &cfg);
    info->bps = b[THROTTLE_BPS_TOTAL].avg;
    info->bps_rd = b[THROTTLE_BPS_READ].avg;
    info->bps_wr = b[THROTTLE_BPS_WRITE].avg;
    info->iops = b[THROTTLE_OPS_TOTAL].avg;
    info->iops_rd = b[THROTTLE_OPS_READ].avg;
    info->iops_wr = b[THROTTLE_OPS_WRITE].avg;
    fill_throttle_max(b[THROTTLE_BPS_TOTAL], &info->has_bps_max, &info->bps_max,
                      &info->has_bps_max_length, &info->bps_max_length);
    fill_throttle_max(b[THROTTLE_BPS_READ], &info->has_bps_rd_max, &info->bps_rd_max,
                      &info->has_bps_rd_max_length, &info->bps_rd_max_length);
    fill_throttle_max(b[THROTTLE_BPS_WRITE], &info->has_bps_wr_max, &info->bps_wr_max,
                      &info->has_bps_wr_max_length, &info->bps_wr_max_length);
    fill_throttle_max(b[THROTTLE_OPS_TOTAL], &info->has_iops_max, &info->iops_max,
                      &info->has_iops_max_length, &info->iops_max_length);
    fill_throttle_max(b[THROTTLE_OPS_READ], &info->has_iops_rd_max, &info->iops_rd_max,
                      &info->has_iops_rd_max_length, &info->iops_rd_max_length);
    fill_throttle_max(b[THROTTLE_OPS_WRITE], &info->has_iops_wr_max, &info->iops_wr_max,
                      &info->has_iops_wr_max_length, &info->iops_wr_max_length);
    info->has_iops_size = cfg.op_size != 0;
    info->iops_size = cfg.op_size;
    info->group = g_strdup(throttle_group_get_name(tgm));
}

// Describes one node, with blk null when it is asked for without a backend. Null has two meanings:
// a failure, with errp set, or a filter without children, with errp untouched. Callers therefore
// pass a local error and test that, not the result.
BlockDeviceInfo *bdrv_block_device_info(BlockBackend *blk, BlockDriverState *bs, bool flat,
                                        Error **errp)
{
    if (!bs->drv) {
        error_setg(errp, QUERY_MSG_EJECTED, bs->node_name);
        return nullptr;
    }
    /* A filter without a child describes nothing: callers leave it out. */
    if (bs->drv->is_filter && YLIST_EMPTY(&bs->children)) {
        return nullptr;
    }
    bdrv_refresh_filename(bs);

    BlockDeviceInfo *info = g_new0(BlockDeviceInfo, 1);
    info->file = g_strdup(node_full_filename(bs));
    // The open flags are turned into plain yes or no members, two of them inverted: ro is the
    // absence of write access and active the absence of the inactive flag.
    info->ro = !(bs->open_flags & BDRV_O_RDWR);
    info->drv = g_strdup(bs->drv->format_name);
    info->active = !(bs->open_flags & BDRV_O_INACTIVE);
    info->encrypted = bs->encrypted;
    info->detect_zeroes = bs->detect_zeroes;
    info->cache = g_new0(BlockdevCacheInfo, 1);
    // Write caching is a setting of the backend; for a node queried without one, it is reported as
    // on.
    info->cache->writeback = blk ? blk_enable_write_cache(blk) : true;
    info->cache->direct = bs->open_flags & BDRV_O_CACHE_DIRECT;
    info->cache->no_flush = bs->open_flags & BDRV_O_CACHE_NO_FLUSH;
    info->node_name = g_strdup(bs->node_name);

    BlockdevChildList **tail = &info->children;
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->children, next) {
        BlockdevChild *child = g_new0(BlockdevChild, 1);
        child->child = g_strdup(c->name);
        child->node_name = g_strdup(c->bs->node_name);
        list_append(&tail, child);
    }
    // A filter's backing link is the node it passes through, not a backing file, so it is not
    // reported as one. For other nodes the link must have the copy-on-write role.
    if (!bs->drv->is_filter && bs->backing) {
        assert(bs->backing->role & BDRV_CHILD_COW);
        info->backing_file = g_strdup(node_full_filename(bs->backing->bs));
    }
    if (!YLIST_EMPTY(&bs->dirty_bitmaps)) {
        info->has_dirty_bitmaps = true;
        info->dirty_bitmaps = bdrv_query_dirty_bitmaps(bs);
    }
    // The state pointer is set only while the backend belongs to a throttle group; without it
    // there is no configuration to read.
    if (blk && blk->y_public.throttle_group_member.throttle_state) {
        fill_throttle_info(info, &blk->y_public.throttle_group_member);
    }
    info->write_threshold = bs->write_threshold_offset;

    // With a backend, implicit filters are left out of the chain, in line with ymp_query_block,
    // which also starts below them. Queries by node show them.
    bdrv_query_image_info(bs, &info->image, flat, blk != nullptr, errp);
    if (!info->image) {
        yapi_free_BlockDeviceInfo(info);
        return nullptr;
    }
    // Counts the links of the chain just built, starting from the zeroed member: an image over two
    // backing images gives 2. With flat there is no nested record and the depth stays 0.
    for (ImageInfo *image = info->image; image->backing_image; image = image->backing_image) {
        info->backing_file_depth++;
    }
    return info;
}

// Lists the named nodes, leaving out those that describe nothing. One failing node fails the whole
// query, and the records gathered so far are freed.
BlockDeviceInfoList *bdrv_named_nodes_list(bool flat, Error **errp)
{
    BlockDeviceInfoList *list = nullptr;
    BlockDriverState *bs = nullptr;

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    while ((bs = bdrv_next_node(bs))) {
        // Fresh for each node: a null result with no error only skips the node.
        Error *err = nullptr;
        BlockDeviceInfo *info = bdrv_block_device_info(nullptr, bs, flat, &err);
        if (err) {
            error_propagate(errp, err);
            yapi_free_BlockDeviceInfoList(list);
            return nullptr;
        }
        if (!info) {
            continue;
        }
        /* At the head: the list runs opposite to the naming order. */
        BlockDeviceInfoList *entry = g_new0(BlockDeviceInfoList, 1);
        entry->value = info;
        entry->next = list;
        list = entry;
    }
    return list;
}

/* ---- Backends ---- */

/* The device's id, else its canonical path; null without a device or text. */
static char *backend_ydev(BlockBackend *blk)
{
    // The caller owns the returned string. An empty identifier becomes null, so the optional
    // member is left out instead of being reported as empty text.
    if (!blk_get_attached_dev(blk)) {
        return nullptr;
    }
    char *ydev = blk_get_attached_dev_id(blk);
    if (!*ydev) {
        g_free(ydev);
        return nullptr;
    }
    return ydev;
}

// A backend shows up when it has a name or a device. One with neither cannot be addressed by a
// user, and both backend listings skip it.
static bool backend_listed(BlockBackend *blk)
{
    return *blk_name(blk) || blk_get_attached_dev(blk);
}

/* The entry of one backend in *p_info (left null when its root describes nothing). */
static bool backend_info(BlockBackend *blk, BlockInfo **p_info, Error **errp)
{
    // Builds one entry; false means failure with errp set. A true result may still leave *p_info
    // null, which tells the caller to skip the backend, so both outcomes have to be checked.
    BlockInfo *info = g_new0(BlockInfo, 1);
    BlockDriverState *bs = blk_bs(blk);

    info->device = g_strdup(blk_name(blk));
    info->type = g_strdup(QUERY_BLOCK_TYPE_UNKNOWN);
    info->locked = blk_dev_is_medium_locked(blk);
    info->removable = blk_dev_has_removable_media(blk);
    info->ydev = backend_ydev(blk);
    if (blk_dev_has_tray(blk)) {
        info->has_tray_open = true;
        info->tray_open = blk_dev_is_tray_open(blk);
    }
    // The second argument chooses the direction: false for the write policy, true for the read
    // policy. A status is reported only when it is enabled and a policy can stop the guest; for
    // reads, the out-of-space policy does not count.
    BlockdevOnError wr = blk_get_on_error(blk, false), rd = blk_get_on_error(blk, true);
    if (blk_iostatus_is_enabled(blk) &&
        (wr == BLOCKDEV_ON_ERROR_ENOSPC || wr == BLOCKDEV_ON_ERROR_STOP ||
         rd == BLOCKDEV_ON_ERROR_STOP)) {
        info->has_io_status = true;
        info->io_status = blk_iostatus(blk);
    }
    // Implicit filters were not asked for by the user, so the first node below them is described.
    // A backend without a node or driver is still listed, just without the inserted member.
    bs = bs ? bdrv_skip_implicit_filters(bs) : nullptr;
    if (bs && bs->drv) {
        Error *err = nullptr;
        info->inserted = bdrv_block_device_info(blk, bs, false, &err);
        if (err) {
            error_propagate(errp, err);
            yapi_free_BlockInfo(info);
            return false;
        }
        if (!info->inserted) {
            yapi_free_BlockInfo(info);
            return true;
        }
    }
    *p_info = info;
    return true;
}

// Lists backends in iteration order with the graph locked for the whole walk. Null also stands for
// an empty list, so a caller recognises a failure by errp.
BlockInfoList *ymp_query_block(Error **errp)
{
    BlockInfoList *list = nullptr, **tail = &list;

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        if (!backend_listed(blk)) {
            continue;
        }
        BlockInfo *info = nullptr;
        if (!backend_info(blk, &info, errp)) {
            yapi_free_BlockInfoList(list);
            return nullptr;
        }
        if (info) {
            list_append(&tail, info);
        }
    }
    return list;
}

/* ---- Statistics ---- */

static uint64List *uint64_list(const uint64_t *values, int n)
{
    uint64List *list = nullptr, **tail = &list;
    // The values are stored in the entries themselves and not behind pointers, which is why
    // list_append cannot be used here.
    for (int i = 0; i < n; i++) {
        uint64List *entry = g_new0(uint64List, 1);
        entry->value = values[i];
        *tail = entry;
        tail = &entry->next;
    }
    return list;
}

// Returns a new record, or null when no histogram is configured for this request type, which
// leaves the member out.
static BlockLatencyHistogramInfo *
bdrv_latency_histogram_stats(const BlockLatencyHistogram *hist)
{
    if (!hist->bins) {
        return nullptr;
    }
    BlockLatencyHistogramInfo *info = g_new0(BlockLatencyHistogramInfo, 1);
    // Boundaries lie between bins, so there is one fewer: four bins are separated by three
    // boundaries, with the first and last bin open-ended.
    info->boundaries = uint64_list(hist->boundaries, hist->bin_count - 1);
    info->bins = uint64_list(hist->bins, hist->bin_count);
    return info;
}

// Summarises one statistics interval into a new record. It is called from backend_stats with the
// statistics lock held, so the figures belong to one moment.
static BlockDeviceTimedStats *timed_stats(BlockAcctTimedStats *ts)
{
    BlockDeviceTimedStats *t = g_new0(BlockDeviceTimedStats, 1);
    // Ties each request type to the three members that receive its latencies, so one loop fills
    // them all. A further type needs a row here as well as its schema members.
    struct {
        BlockAcctType type;
        int64_t *min, *max, *avg;
    } rows[] = {
        {BLOCK_ACCT_READ, &t->min_rd_latency_ns, &t->max_rd_latency_ns, &t->avg_rd_latency_ns},
        {BLOCK_ACCT_WRITE, &t->min_wr_latency_ns, &t->max_wr_latency_ns, &t->avg_wr_latency_ns},
        {BLOCK_ACCT_ZONE_APPEND, &t->min_zone_append_latency_ns, &t->max_zone_append_latency_ns,
         &t->avg_zone_append_latency_ns},
        {BLOCK_ACCT_FLUSH, &t->min_flush_latency_ns, &t->max_flush_latency_ns,
         &t->avg_flush_latency_ns},
    };

    t->interval_length = ts->interval_length;
    for (const auto &r : rows) {
        TimedAverage *ta = &ts->latency[r.type];
        *r.min = timed_average_min(ta);
        *r.max = timed_average_max(ta);
        *r.avg = timed_average_avg(ta);
    }
    // Queue depth is given for reads, writes and zone appends; flushes have latencies only.
    t->avg_rd_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_READ);
    t->avg_wr_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_WRITE);
    t->avg_zone_append_queue_depth = block_acct_queue_depth(ts, BLOCK_ACCT_ZONE_APPEND);
    return t;
}

/* The backend's accounting, copied under its statistics lock. */
static void backend_stats(BlockBackend *blk, BlockDeviceStats *ds)
{
    BlockAcctStats *stats = blk_get_stats(blk);
    // Held until the function returns, so the histograms and interval figures at the end are
    // covered as well as the counters.
    YovaMutexGuard guard(&stats->lock);
    const uint64_t *bytes = stats->bytes_total, *ops = stats->operations;
    const uint64_t *time = stats->total_time_ns, *merged = stats->merged;
    const uint64_t *failed = stats->failed_operations, *invalid = stats->invalid_operations;

    ds->rd_bytes = bytes[BLOCK_ACCT_READ];
    ds->wr_bytes = bytes[BLOCK_ACCT_WRITE];
    ds->zone_append_bytes = bytes[BLOCK_ACCT_ZONE_APPEND];
    ds->unmap_bytes = bytes[BLOCK_ACCT_UNMAP];
    ds->rd_operations = ops[BLOCK_ACCT_READ];
    ds->wr_operations = ops[BLOCK_ACCT_WRITE];
    ds->zone_append_operations = ops[BLOCK_ACCT_ZONE_APPEND];
    ds->flush_operations = ops[BLOCK_ACCT_FLUSH];
    ds->unmap_operations = ops[BLOCK_ACCT_UNMAP];
    ds->rd_total_time_ns = time[BLOCK_ACCT_READ];
    ds->wr_total_time_ns = time[BLOCK_ACCT_WRITE];
    ds->zone_append_total_time_ns = time[BLOCK_ACCT_ZONE_APPEND];
    ds->flush_total_time_ns = time[BLOCK_ACCT_FLUSH];
    ds->unmap_total_time_ns = time[BLOCK_ACCT_UNMAP];
    ds->rd_merged = merged[BLOCK_ACCT_READ];
    ds->wr_merged = merged[BLOCK_ACCT_WRITE];
    ds->zone_append_merged = merged[BLOCK_ACCT_ZONE_APPEND];
    ds->unmap_merged = merged[BLOCK_ACCT_UNMAP];
    ds->failed_rd_operations = failed[BLOCK_ACCT_READ];
    ds->failed_wr_operations = failed[BLOCK_ACCT_WRITE];
    ds->failed_zone_append_operations = failed[BLOCK_ACCT_ZONE_APPEND];
    ds->failed_flush_operations = failed[BLOCK_ACCT_FLUSH];
    ds->failed_unmap_operations = failed[BLOCK_ACCT_UNMAP];
    ds->invalid_rd_operations = invalid[BLOCK_ACCT_READ];
    ds->invalid_wr_operations = invalid[BLOCK_ACCT_WRITE];
    ds->invalid_zone_append_operations = invalid[BLOCK_ACCT_ZONE_APPEND];
    ds->invalid_flush_operations = invalid[BLOCK_ACCT_FLUSH];
    ds->invalid_unmap_operations = invalid[BLOCK_ACCT_UNMAP];
    // Zero means that no access has been accounted yet; the idle time is then left out instead of
    // being counted from the clock's origin.
    if (stats->last_access_ns > 0) {
        ds->has_idle_time_ns = true;
        ds->idle_time_ns = block_acct_idle_time_ns(stats);
    }
    ds->account_invalid = stats->account_invalid;
    ds->account_failed = stats->account_failed;

    for (BlockAcctTimedStats *ts = block_acct_interval_next(stats, nullptr); ts;
         ts = block_acct_interval_next(stats, ts)) {
        // Each interval is put at the head, so the list runs opposite to the iteration. The record
        // arrives zeroed, which gives the first entry a null next pointer.
        BlockDeviceTimedStatsList *entry = g_new0(BlockDeviceTimedStatsList, 1);
        entry->value = timed_stats(ts);
        entry->next = ds->timed_stats;
        ds->timed_stats = entry;
    }
    const BlockLatencyHistogram *h = stats->latency_histogram;
    ds->rd_latency_histogram = bdrv_latency_histogram_stats(&h[BLOCK_ACCT_READ]);
    ds->wr_latency_histogram = bdrv_latency_histogram_stats(&h[BLOCK_ACCT_WRITE]);
    ds->zone_append_latency_histogram =
        bdrv_latency_histogram_stats(&h[BLOCK_ACCT_ZONE_APPEND]);
    ds->flush_latency_histogram = bdrv_latency_histogram_stats(&h[BLOCK_ACCT_FLUSH]);
}

/* The child whose statistics stand for the node's storage, or null. */
static BlockDriverState *storage_child(BlockDriverState *bs)
{
    // The primary child counts only if it holds data or is the filtered node. Otherwise a single
    // data child is used; with two or more, none could speak for the whole storage, and the result
    // is null.
    BdrvChild *primary = bdrv_primary_child(bs);
    if (primary && (primary->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED))) {
        return primary->bs;
    }
    BlockDriverState *only = nullptr;
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->children, next) {
        if (c->role & BDRV_CHILD_DATA) {
            if (only) {
                return nullptr;
            }
            only = c->bs;
        }
    }
    return only;
}

// Builds the statistics tree of a node: its storage child under parent and, at backend level, its
// backing node under backing, both by recursion. The accounting counters stay zero here;
// ymp_query_blockstats fills them for the topmost record of a backend.
static BlockStats *bdrv_query_bds_stats(BlockDriverState *bs, bool blk_level)
{
    BlockStats *s = g_new0(BlockStats, 1);
    s->stats = g_new0(BlockDeviceStats, 1);

    // A backend without a node still gets a record with zeroed statistics, so the caller can store
    // the device name and accounting into it without a check.
    if (!bs) {
        return s;
    }
    if (blk_level) {
        bs = bdrv_skip_implicit_filters(bs);
    }
    if (bs->node_name[0]) {
        s->node_name = g_strdup(bs->node_name);
    }
    // Read atomically because writes may raise it in other threads meanwhile. Relaxed order is
    // enough, as no other data depends on the value.
    s->stats->wr_highest_offset =
        std::atomic_ref<uint64_t>(bs->wr_highest_offset).load(std::memory_order_relaxed);
    if (bs->drv->bdrv_get_specific_stats) {
        s->driver_specific = bs->drv->bdrv_get_specific_stats(bs);
    }
    if (BlockDriverState *child = storage_child(bs)) {
        s->parent = bdrv_query_bds_stats(child, blk_level);
    }
    // Per-node listings do not descend here: each named node has an entry of its own there.
    if (blk_level) {
        BdrvChild *backing = bdrv_filter_or_cow_child(bs);
        if (backing && backing->bs) {
            s->backing = bdrv_query_bds_stats(backing->bs, blk_level);
        }
    }
    return s;
}

// Has two modes. With query_nodes it lists each named node, without backend accounting; otherwise
// it lists backends with their names, devices and accounting. The error argument is unused, so
// null means an empty list.
BlockStatsList *ymp_query_blockstats(bool has_query_nodes, bool query_nodes, Error **)
{
    BlockStatsList *list = nullptr, **tail = &list;

    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (has_query_nodes && query_nodes) {
        for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
            list_append(&tail, bdrv_query_bds_stats(bs, false));
        }
        return list;
    }
    for (BlockBackend *blk = blk_all_next(nullptr); blk; blk = blk_all_next(blk)) {
        if (!backend_listed(blk)) {
            continue;
        }
        BlockStats *s = bdrv_query_bds_stats(blk_bs(blk), true);
        s->device = g_strdup(blk_name(blk));
        s->ydev = backend_ydev(blk);
        // Adds the accounting to the record made above. The node's highest written offset in the
        // same record is left alone, so the two sources do not overwrite each other.
        backend_stats(blk, s->stats);
        list_append(&tail, s);
    }
    return list;
}

/* The listing copies the tracked type as the schema's request type. */
static_assert((int)BDRV_TRACKED_READ == BLOCK_REQUEST_TYPE_READ &&
              (int)BDRV_TRACKED_WRITE == BLOCK_REQUEST_TYPE_WRITE &&
              (int)BDRV_TRACKED_DISCARD == BLOCK_REQUEST_TYPE_DISCARD &&
              (int)BDRV_TRACKED_TRUNCATE == BLOCK_REQUEST_TYPE_TRUNCATE);

// Hands the threshold on in milliseconds, unchanged and without a range check; it never reports an
// error.
void ymp_x_fz_set_block_latency_log_threshold(uint32_t threshold_ms, Error **)
{
    bdrv_global_latency_threshold(threshold_ms);
}

// Lists the requests in flight on one node, in the order in which the node tracks them. Null with
// errp set means that the node was not found, while null without an error means that it is idle.
BlockRequestList *ymp_x_fz_query_block_io_requests(const char *node_name, Error **errp)
{
    /* Read first, with the clock that stamps start times: no request looks older than it is. */
    int64_t now = get_clock();
    // The same text is tried as a device name and as a node name, so the caller may give either.
    BlockDriverState *bs = bdrv_lookup_bs(node_name, node_name, errp);

    if (!bs) {
        return nullptr;
    }
    BlockRequestList *list = nullptr;
    BlockRequestList **tail = &list;
    BdrvTrackedRequest *req;

    // Taken only after the lookup succeeded and kept until the return, by which time each entry is
    // an independent copy.
    YovaMutexGuard guard(&bs->reqs_lock);
    YLIST_FOREACH (req, &bs->tracked_requests, list) {
        BlockRequest *info = g_new0(BlockRequest, 1);
        info->offset = req->offset;
        info->bytes = req->bytes;
        // A plain cast, valid because the assertion above ties the values of both enumerations;
        // renumbering either one fails the build.
        info->type = (BlockRequestType)req->type;
        // The duration is left out for a request without a start time and for one that began after
        // the clock was read. Otherwise it is cut to whole milliseconds, so a request 2500000 ns
        // old reports 2 and a very young one 0.
        if (req->start_time_ns && now - req->start_time_ns > 0) {
            info->has_duration_ms = true;
            info->duration_ms = (uint32_t)((now - req->start_time_ns) / 1000000);
        }
        BlockRequestList *entry = g_new0(BlockRequestList, 1);
        entry->value = info;
        *tail = entry;
        tail = &entry->next;
    }
    return list;
}
