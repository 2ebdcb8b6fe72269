/*
 * Questions asked of one node: its size, its driver's facts and the
 * pass-throughs that fall back to a filtered or child node when the driver
 * has no answer of its own, and the walks along backing chains.
 *
 * The coroutine queries (bdrv_co_*) run with the graph read lock held by
 * the caller; the chain walks only follow edges and are called wherever the
 * caller may read the graph. Lookups and the debug walks are main-thread
 * only. The block-status cache is read from any thread without locks.
 */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "block/graph/block-messages.h"
#include "block/graph/block.h"
#include "block/graph/graph-lock.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/trace.h"
#include "util/rcu.h"

/* The largest cluster a driver may report: sizes are ints, and more than 1 GiB is implausible. */
static constexpr int BDRV_MAX_CLUSTER_SIZE = 0x40000000;

/* ---- Sizes ---- */

/*
 * A size that can change under the node is read again on every question;
 * a SCSI generic device's size is not ours to know, so it is never asked.
 */
static bool bdrv_size_may_change(BlockDriverState *bs)
{
    return bs->bl.variable_length && !bdrv_is_sg(bs);
}

int64_t bdrv_co_nb_sectors(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;

    assert_bdrv_graph_readable();
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (bdrv_size_may_change(bs)) {
        int ret = bdrv_co_refresh_total_sectors(bs, bs->total_sectors);
        if (ret < 0) {
            return ret;
        }
    }
    return bs->total_sectors;
}

int64_t bdrv_nb_sectors(BlockDriverState *bs)
{
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bdrv_size_may_change(bs)) {
        int ret = bdrv_refresh_total_sectors(bs, bs->total_sectors);
        if (ret < 0) {
            return ret;
        }
    }
    return bs->total_sectors;
}

int64_t bdrv_co_getlength(BlockDriverState *bs)
{
    int64_t sectors = bdrv_co_nb_sectors(bs);

    if (sectors < 0) {
        return sectors;
    }
    if (sectors > INT64_MAX / (int64_t)BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    return sectors * BDRV_SECTOR_SIZE;
}

int64_t bdrv_co_get_allocated_file_size(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;

    assert_bdrv_graph_readable();
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_co_get_allocated_file_size) {
        return drv->bdrv_co_get_allocated_file_size(bs);
    }
    if (drv->protocol_name) {
        /* Only the protocol itself could tell how much of the host it uses. */
        return -ENOTSUP;
    }
    if (drv->is_filter) {
        return bdrv_co_get_allocated_file_size(bdrv_filter_bs(bs));
    }

    int64_t sum = 0;
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->children, next) {
        if (c->role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED)) {
            int64_t size = bdrv_co_get_allocated_file_size(c->bs);
            if (size < 0) {
                return size;
            }
            sum += size;
        }
    }
    return sum;
}

/* ---- Driver facts ---- */

int bdrv_co_get_info(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BlockDriver *drv = bs->drv;

    assert_bdrv_graph_readable();
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_co_get_info) {
        BlockDriverState *filtered = bdrv_filter_bs(bs);
        return filtered ? bdrv_co_get_info(filtered, bdi) : -ENOTSUP;
    }
    *bdi = BlockDriverInfo{};
    int ret = drv->bdrv_co_get_info(bs, bdi);
    if (bdi->subcluster_size == 0) {
        bdi->subcluster_size = bdi->cluster_size;
    }
    if (ret < 0) {
        return ret;
    }
    if (bdi->cluster_size > BDRV_MAX_CLUSTER_SIZE) {
        return -EINVAL;
    }
    return 0;
}

ImageInfoSpecific *bdrv_get_specific_info(BlockDriverState *bs, Error **errp)
{
    if (!bs->drv || !bs->drv->bdrv_get_specific_info) {
        return NULL;
    }
    return bs->drv->bdrv_get_specific_info(bs, errp);
}

void bdrv_co_debug_event(BlockDriverState *bs, BlkdebugEvent event)
{
    if (!bs || !bs->drv || !bs->drv->bdrv_co_debug_event) {
        return;
    }
    bs->drv->bdrv_co_debug_event(bs, event);
}

void bdrv_co_eject(BlockDriverState *bs, bool eject_flag)
{
    if (bs->drv && bs->drv->bdrv_co_eject) {
        bs->drv->bdrv_co_eject(bs, eject_flag);
    }
}

void bdrv_co_lock_medium(BlockDriverState *bs, bool locked)
{
    trace_bdrv_lock_medium(bs, locked);
    if (bs->drv && bs->drv->bdrv_co_lock_medium) {
        bs->drv->bdrv_co_lock_medium(bs, locked);
    }
}

/*
 * The walk below a node, which every request makes at every node it
 * passes: the graph lock the caller was checked for covers the children.
 */
static bool bdrv_medium_present(BlockDriverState *bs)
{
    BlockDriver *drv = bs->drv;

    if (!drv) {
        return false;
    }
    if (drv->bdrv_co_is_inserted) {
        return drv->bdrv_co_is_inserted(bs);
    }
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->children, next) {
        if (!bdrv_medium_present(c->bs)) {
            return false;
        }
    }
    return true;
}

bool bdrv_co_is_inserted(BlockDriverState *bs)
{
    assert_bdrv_graph_readable();
    return bdrv_medium_present(bs);
}

int bdrv_has_zero_init_1(BlockDriverState *bs)
{
    (void)bs;
    return 1;
}

int bdrv_has_zero_init(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    if (!bs->drv) {
        return 0;
    }
    /* What reads through from a backing file is not zero, whatever the image holds. */
    if (bdrv_cow_child(bs)) {
        return 0;
    }
    if (bs->drv->bdrv_has_zero_init) {
        return bs->drv->bdrv_has_zero_init(bs);
    }
    BlockDriverState *filtered = bdrv_filter_bs(bs);
    return filtered ? bdrv_has_zero_init(filtered) : 0;
}

/* ---- Backing chains ---- */

BdrvChild *bdrv_cow_child(BlockDriverState *bs)
{
    if (!bs || !bs->drv || bs->drv->is_filter || !bs->backing) {
        return NULL;
    }
    assert(bs->backing->role & BDRV_CHILD_COW);
    return bs->backing;
}

BlockDriverState *bdrv_filter_bs(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_filter_child(bs);
    return c ? c->bs : NULL;
}

BlockDriverState *bdrv_cow_bs(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_cow_child(bs);
    return c ? c->bs : NULL;
}

BdrvChild *bdrv_filter_or_cow_child(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_filter_child(bs);
    return c ? c : bdrv_cow_child(bs);
}

BlockDriverState *bdrv_filter_or_cow_bs(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_filter_or_cow_child(bs);
    return c ? c->bs : NULL;
}

BlockDriverState *bdrv_do_skip_filters(BlockDriverState *bs, bool stop_on_explicit_filter)
{
    while (bs && bs->drv && bs->drv->is_filter) {
        if (stop_on_explicit_filter && !bs->implicit) {
            break;
        }
        BlockDriverState *below = bdrv_filter_bs(bs);
        /* A filter in a working graph always has what it filters. */
        assert(below);
        bs = below;
    }
    return bs;
}

BlockDriverState *bdrv_skip_filters(BlockDriverState *bs)
{
    return bdrv_do_skip_filters(bs, false);
}

BlockDriverState *bdrv_skip_implicit_filters(BlockDriverState *bs)
{
    return bdrv_do_skip_filters(bs, true);
}

BlockDriverState *bdrv_backing_chain_next(BlockDriverState *bs)
{
    return bdrv_skip_filters(bdrv_cow_bs(bdrv_skip_filters(bs)));
}

BlockDriverState *bdrv_find_overlay(BlockDriverState *active, BlockDriverState *bs)
{
    active = bdrv_skip_filters(active);
    bs = bdrv_skip_filters(bs);
    while (active) {
        BlockDriverState *next = bdrv_backing_chain_next(active);
        if (next == bs) {
            return active;
        }
        active = next;
    }
    return NULL;
}

BlockDriverState *bdrv_find_base(BlockDriverState *bs)
{
    return bdrv_find_overlay(bs, NULL);
}

bool bdrv_chain_contains(BlockDriverState *top, BlockDriverState *base)
{
    if (!base) {
        return false;
    }
    for (BlockDriverState *bs = top; bs; bs = bdrv_filter_or_cow_bs(bs)) {
        if (bs == base) {
            return true;
        }
    }
    return false;
}

/* ---- Lookups (main thread) ---- */

BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp)
{
    GLOBAL_STATE_CODE();
    if (device) {
        BlockBackend *blk = blk_by_name(device);
        if (blk) {
            /* A backend of that name answers, medium or not: the node name is not tried. */
            BlockDriverState *bs = blk_bs(blk);
            if (!bs) {
                error_setg(errp, BLOCK_MSG_NO_MEDIUM, device);
            }
            return bs;
        }
    }
    if (node_name) {
        BlockDriverState *bs = bdrv_find_node(node_name);
        if (bs) {
            return bs;
        }
    }
    error_setg(errp, BLOCK_MSG_NOT_FOUND, device ? device : "", node_name ? node_name : "");
    return NULL;
}

/* ---- Debug breakpoints (main thread) ---- */

static BlockDriverState *bdrv_primary_bs(BlockDriverState *bs)
{
    BdrvChild *c = bdrv_primary_child(bs);
    return c ? c->bs : NULL;
}

/* Down primary children through nodes whose driver lacks the breakpoint slot. */
static BlockDriverState *bdrv_find_debug_node(BlockDriverState *bs)
{
    while (bs && bs->drv && !bs->drv->bdrv_debug_breakpoint) {
        bs = bdrv_primary_bs(bs);
    }
    return bs && bs->drv ? bs : NULL;
}

int bdrv_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    bs = bdrv_find_debug_node(bs);
    if (!bs) {
        return -ENOTSUP;
    }
    return bs->drv->bdrv_debug_breakpoint(bs, event, tag);
}

int bdrv_debug_remove_breakpoint(BlockDriverState *bs, const char *tag)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    bs = bdrv_find_debug_node(bs);
    if (!bs || !bs->drv->bdrv_debug_remove_breakpoint) {
        return -ENOTSUP;
    }
    return bs->drv->bdrv_debug_remove_breakpoint(bs, tag);
}

int bdrv_debug_resume(BlockDriverState *bs, const char *tag)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    /* Unlike the breakpoint walk, a node without driver is passed as well. */
    while (bs && (!bs->drv || !bs->drv->bdrv_debug_resume)) {
        bs = bdrv_primary_bs(bs);
    }
    if (!bs) {
        return -ENOTSUP;
    }
    return bs->drv->bdrv_debug_resume(bs, tag);
}

bool bdrv_debug_is_suspended(BlockDriverState *bs, const char *tag)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    while (bs && bs->drv && !bs->drv->bdrv_debug_is_suspended) {
        bs = bdrv_primary_bs(bs);
    }
    if (!bs || !bs->drv) {
        return false;
    }
    return bs->drv->bdrv_debug_is_suspended(bs, tag);
}

/* ---- Block-status cache ---- */

/*
 * Readers take no lock: the record is replaced whole under RCU, and only
 * its valid flag changes in place (atomically). data_start and data_end
 * never change once published.
 */
static BdrvBlockStatusCache *bdrv_bsc_current(BlockDriverState *bs)
{
    return std::atomic_ref(bs->block_status_cache).load(std::memory_order_acquire);
}

bool bdrv_bsc_is_data(BlockDriverState *bs, int64_t offset, int64_t *pnum)
{
    RCU_READ_LOCK_GUARD();
    BdrvBlockStatusCache *bsc = bdrv_bsc_current(bs);
    bool is_data = std::atomic_ref(bsc->valid).load(std::memory_order_relaxed) &&
                   offset >= bsc->data_start && offset < bsc->data_end;
    if (is_data && pnum) {
        *pnum = bsc->data_end - offset;
    }
    return is_data;
}

void bdrv_bsc_invalidate_range(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    RCU_READ_LOCK_GUARD();
    BdrvBlockStatusCache *bsc = bdrv_bsc_current(bs);
    if (std::atomic_ref(bsc->valid).load(std::memory_order_relaxed) && offset < bsc->data_end &&
        offset + bytes > bsc->data_start) {
        std::atomic_ref(bsc->valid).store(false, std::memory_order_relaxed);
    }
}

static void bdrv_bsc_free(struct rcu_head *head)
{
    /* The head is the record's first member. */
    g_free(reinterpret_cast<BdrvBlockStatusCache *>(head));
}

void bdrv_bsc_fill(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    BdrvBlockStatusCache *fresh = g_new0(BdrvBlockStatusCache, 1);
    fresh->valid = true;
    fresh->data_start = offset;
    fresh->data_end = offset + bytes;

    yova_co_mutex_lock(&bs->bsc_modify_lock);
    BdrvBlockStatusCache *old =
        std::atomic_ref(bs->block_status_cache).exchange(fresh, std::memory_order_acq_rel);
    yova_co_mutex_unlock(&bs->bsc_modify_lock);
    call_rcu1(&old->rcu, bdrv_bsc_free);
}

/* ---- Finding a backing image by file name (main thread) ---- */

namespace {

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using HostPath = std::unique_ptr<char, FreeDeleter>;

/* The host's canonical form of an absolute name, or none when it does not resolve. */
HostPath bdrv_real_path(const char *name)
{
    return HostPath(name ? realpath(name, NULL) : NULL);
}

/* Whether the backing node is other than the one the image names. */
bool bdrv_backing_is_overridden(BlockDriverState *bs)
{
    if (bs->backing) {
        return strcmp(bs->auto_backing_file, bs->backing->bs->filename) != 0;
    }
    return bs->auto_backing_file[0] != '\0';
}

/* Whether name names the backing image of curr, by the overriding node's name, literally for protocol names, else by host path. */
bool bdrv_names_backing(BlockDriverState *curr, BlockDriverState *below, const char *name,
                        bool name_is_protocol, bool *below_refreshed)
{
    if (bdrv_backing_is_overridden(curr)) {
        if (!*below_refreshed) {
            bdrv_refresh_filename(below);
            *below_refreshed = true;
        }
        return strcmp(name, below->filename) == 0;
    }
    g_autofree char *full = bdrv_get_full_backing_filename(curr, NULL);
    if (name_is_protocol || path_has_protocol(curr->backing_file)) {
        return strcmp(name, curr->backing_file) == 0 || (full && strcmp(name, full) == 0);
    }
    g_autofree char *absolute = bdrv_make_absolute_filename(curr, name, NULL);
    HostPath wanted = bdrv_real_path(absolute);
    HostPath backing = bdrv_real_path(full);
    return wanted && backing && strcmp(wanted.get(), backing.get()) == 0;
}

} // namespace

BlockDriverState *bdrv_find_backing_image(BlockDriverState *bs, const char *name)
{
    GLOBAL_STATE_CODE();
    if (!bs || !bs->drv || !name) {
        return NULL;
    }
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    bool name_is_protocol = path_has_protocol(name);
    bool below_refreshed = false;

    for (BlockDriverState *curr = bdrv_skip_filters(bs); bdrv_cow_child(curr);) {
        BlockDriverState *below = bdrv_backing_chain_next(curr);
        if (bdrv_names_backing(curr, below, name, name_is_protocol, &below_refreshed)) {
            return below;
        }
        curr = below;
    }
    return NULL;
}
