/*
 * The dirty-bitmap commands (see dirty-bitmap-cmds.h).
 *
 * Flag changes, clearing and releasing take the owning node's bitmap mutex
 * (through the bitmap functions), so an I/O thread marking writes sees the
 * old state or the new one. The synchronous wrappers called here (node
 * information, persistent storage, pull and push) poll the main context
 * while their coroutine runs.
 *
 * Two rules keep a merge that pulls from the kernel safe:
 *   - a pull marks the target directly, so the target passes the checks a
 *     merge destination passes (busy, read-only, inconsistent) before each
 *     pull; a read-only target would otherwise abort the process and a busy
 *     one would change behind its job's back;
 *   - a tracking to be removed after the pull is pulled without the stop
 *     and stopped only once the whole merge (and, when pushing, the push)
 *     has succeeded, so a merge that fails and restores its target leaves
 *     the kernel's tracking running rather than losing its changes.
 */
#include "block/monitor/dirty-bitmap-cmds.h"

#include <errno.h>
#include <string.h>

#include <bit>
#include <vector>

#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap-messages.h"
#include "block/monitor/dirty-bitmap-cmds-messages.h"
#include "util/hbitmap.h"

namespace {

/* A pulled tracking whose stop waits for the merge to succeed; holds a reference on its node. */
struct PendingStop {
    BlockDriverState *bs;
    const char *name; /* owned by the command's arguments */
};

class PendingStops {
public:
    PendingStops() = default;
    ~PendingStops()
    {
        for (const PendingStop &p : stops_) {
            bdrv_unref(p.bs);
        }
    }
    PendingStops(const PendingStops &) = delete;
    PendingStops &operator=(const PendingStops &) = delete;

    void add(BlockDriverState *bs, const char *name)
    {
        bdrv_ref(bs);
        stops_.push_back({bs, name});
    }

    /*
     * Stops each tracking in list order; a null bitmap asks the driver's
     * pull slot for the stop alone. The first failure ends it; stops
     * already sent stay sent.
     */
    int send(Error **errp)
    {
        for (const PendingStop &p : stops_) {
            if (bdrv_pull_bitmap(p.bs, p.name, nullptr, true, errp) < 0) {
                return -EINVAL;
            }
        }
        return 0;
    }

private:
    std::vector<PendingStop> stops_;
};

/* The node by device or node name, with bdrv_lookup_bs's own error. */
BlockDriverState *bitmap_cmd_node(const char *node, Error **errp)
{
    return bdrv_lookup_bs(node, node, errp);
}

/* Marks the kernel's tracking of an external source straight into dst. */
int merge_pull(BdrvDirtyBitmap *dst, const BlockDirtyBitmapMergeExternalSource *ext,
               bool remove, PendingStops &stops, Error **errp)
{
    BlockDriverState *src_bs = bitmap_cmd_node(ext->node, errp);
    if (!src_bs) {
        return -EINVAL;
    }
    if (bdrv_dirty_bitmap_check(dst, BDRV_BITMAP_DEFAULT, errp)) {
        return -EINVAL;
    }
    if (bdrv_pull_bitmap(src_bs, ext->name, dst, false, errp) < 0) {
        return -EINVAL;
    }
    if (remove) {
        stops.add(src_bs, ext->name);
    }
    return 0;
}

/*
 * Merges every source into dst in list order. The first merged bitmap
 * hands dst's bits from before it to *first_backup; later ones keep none.
 * On failure the backup is left for the caller to restore.
 */
int merge_sources(BdrvDirtyBitmap *dst, BlockDriverState *bs, BlockDirtyBitmapOrStrList *bms,
                  HBitmap **first_backup, PendingStops &stops, Error **errp)
{
    for (BlockDirtyBitmapOrStrList *lst = bms; lst; lst = lst->next) {
        const BlockDirtyBitmapOrStr *src = lst->value;
        const BdrvDirtyBitmap *from;
        if (src->type == YTYPE_YSTRING) {
            from = bdrv_find_dirty_bitmap(bs, src->u.local_name);
            if (!from) {
                error_setg(errp, BITMAP_CMD_MSG_BITMAP_NOT_FOUND, src->u.local_name);
                return -EINVAL;
            }
        } else {
            assert(src->type == YTYPE_YDICT);
            const BlockDirtyBitmapMergeExternalSource *ext = &src->u.external;
            bool pull = ext->has___fz_pull && ext->__fz_pull;
            bool remove = ext->has___fz_remove_on_pull && ext->__fz_remove_on_pull;
            if (remove && !pull) {
                error_setg(errp, BITMAP_CMD_MSG_REMOVE_NEEDS_PULL);
                return -EINVAL;
            }
            if (pull) {
                if (int ret = merge_pull(dst, ext, remove, stops, errp)) {
                    return ret;
                }
                continue;
            }
            from = block_dirty_bitmap_lookup(ext->node, ext->name, nullptr, errp);
            if (!from) {
                return -EINVAL;
            }
        }
        if (!bdrv_merge_dirty_bitmap(dst, from, *first_backup ? nullptr : first_backup, errp)) {
            return -EINVAL;
        }
    }
    return 0;
}

/* The first source that is a bitmap (not a pulled tracking), with its node. */
BdrvDirtyBitmap *find_bitmap_in_list(BlockDriverState *bs, BlockDirtyBitmapOrStrList *bms,
                                     BlockDriverState **bitmap_bs, Error **errp)
{
    for (BlockDirtyBitmapOrStrList *lst = bms; lst; lst = lst->next) {
        const BlockDirtyBitmapOrStr *src = lst->value;
        if (src->type == YTYPE_YSTRING) {
            BdrvDirtyBitmap *bm = bdrv_find_dirty_bitmap(bs, src->u.local_name);
            if (!bm) {
                error_setg(errp, BITMAP_CMD_MSG_BITMAP_NOT_FOUND, src->u.local_name);
                return nullptr;
            }
            *bitmap_bs = bs;
            return bm;
        }
        const BlockDirtyBitmapMergeExternalSource *ext = &src->u.external;
        if (!(ext->has___fz_pull && ext->__fz_pull)) {
            return block_dirty_bitmap_lookup(ext->node, ext->name, bitmap_bs, errp);
        }
    }
    error_setg(errp, BITMAP_CMD_MSG_NO_REAL_BITMAP);
    return nullptr;
}

/* The merge whose result starts the node's kernel tracking called target. */
void merge_and_push(const char *node, const char *target, BlockDirtyBitmapOrStrList *bms,
                    Error **errp)
{
    BlockDriverState *bs = bitmap_cmd_node(node, errp);
    if (!bs) {
        return;
    }
    BlockDriverState *anon_bs = nullptr;
    BdrvDirtyBitmap *real = find_bitmap_in_list(bs, bms, &anon_bs, errp);
    if (!real) {
        return;
    }
    BdrvDirtyBitmap *anon =
        bdrv_create_dirty_bitmap(anon_bs, bdrv_dirty_bitmap_granularity(real), nullptr, errp);
    if (!anon) {
        return;
    }

    PendingStops stops;
    HBitmap *first_backup = nullptr;
    /* The anonymous bitmap goes below whatever happens: its backup is of no use. */
    int ret = merge_sources(anon, bs, bms, &first_backup, stops, errp);
    if (first_backup) {
        hbitmap_free(first_backup);
    }
    if (!ret && bdrv_push_bitmap(bs, target, anon, errp) == 0) {
        stops.send(errp);
    }

    YovaMutexGuard guard(&anon_bs->dirty_bitmap_mutex);
    bdrv_release_dirty_bitmap_locked(anon);
}

/* Lookup and checks shared by clear, enable and disable. */
BdrvDirtyBitmap *checked_bitmap(const char *node, const char *name, uint32_t flags,
                                Error **errp)
{
    BdrvDirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, nullptr, errp);
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, flags, errp)) {
        return nullptr;
    }
    return bitmap;
}

} // namespace

BdrvDirtyBitmap *block_dirty_bitmap_lookup(const char *node, const char *name,
                                           BlockDriverState **pbs, Error **errp)
{
    GLOBAL_STATE_CODE();
    if (!node) {
        error_setg(errp, BITMAP_CMD_MSG_NO_NODE);
        return nullptr;
    }
    if (!name) {
        error_setg(errp, BITMAP_CMD_MSG_NO_NAME);
        return nullptr;
    }
    BlockDriverState *bs = bdrv_lookup_bs(node, node, nullptr);
    if (!bs) {
        error_setg(errp, BITMAP_CMD_MSG_NODE_NOT_FOUND, node);
        return nullptr;
    }
    BdrvDirtyBitmap *bitmap = bdrv_find_dirty_bitmap(bs, name);
    if (!bitmap) {
        error_setg(errp, BITMAP_CMD_MSG_BITMAP_NOT_FOUND, name);
        return nullptr;
    }
    if (pbs) {
        *pbs = bs;
    }
    return bitmap;
}

void ymp_block_dirty_bitmap_add(const char *node, const char *name, bool has_granularity,
                                uint32_t granularity, bool has_persistent, bool persistent,
                                bool has_disabled, bool disabled, Error **errp)
{
    GLOBAL_STATE_CODE();
    if (!name || name[0] == '\0') {
        error_setg(errp, BITMAP_CMD_MSG_EMPTY_NAME);
        return;
    }
    BlockDriverState *bs = bitmap_cmd_node(node, errp);
    if (!bs) {
        return;
    }

    if (has_granularity) {
        if (granularity < BDRV_SECTOR_SIZE || !std::has_single_bit(granularity)) {
            error_setg(errp, BITMAP_CMD_MSG_GRANULARITY);
            return;
        }
    } else {
        granularity = bdrv_get_default_bitmap_granularity(bs);
    }

    persistent = has_persistent && persistent;
    if (persistent) {
        if (!(bs->open_flags & BDRV_O_RDWR) || (bs->open_flags & BDRV_O_INACTIVE)) {
            error_setg(errp, BITMAP_CMD_MSG_PERSISTENT_READ_ONLY, bs->node_name);
            return;
        }
        if (!bdrv_can_store_new_dirty_bitmap(bs, name, granularity, errp)) {
            return;
        }
    }

    BdrvDirtyBitmap *bitmap = bdrv_create_dirty_bitmap(bs, granularity, name, errp);
    if (!bitmap) {
        return;
    }
    if (has_disabled && disabled) {
        bdrv_disable_dirty_bitmap(bitmap);
    }
    bdrv_dirty_bitmap_set_persistence(bitmap, persistent);
}

BdrvDirtyBitmap *block_dirty_bitmap_remove(const char *node, const char *name, bool release,
                                           BlockDriverState **bitmap_bs, Error **errp)
{
    GLOBAL_STATE_CODE();
    BlockDriverState *bs = nullptr;
    BdrvDirtyBitmap *bitmap = block_dirty_bitmap_lookup(node, name, &bs, errp);
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, BDRV_BITMAP_BUSY, errp)) {
        return nullptr;
    }
    /* Out of the image first: a bitmap the image still holds must stay usable. */
    if (bdrv_dirty_bitmap_get_persistence(bitmap) &&
        bdrv_remove_persistent_dirty_bitmap(bs, name, errp) < 0) {
        return nullptr;
    }
    if (release) {
        YovaMutexGuard guard(&bs->dirty_bitmap_mutex);
        bdrv_release_dirty_bitmap_locked(bitmap);
        bitmap = nullptr;
    }
    if (bitmap_bs) {
        *bitmap_bs = bs;
    }
    return bitmap;
}

void ymp_block_dirty_bitmap_remove(const char *node, const char *name, Error **errp)
{
    block_dirty_bitmap_remove(node, name, true, nullptr, errp);
}

void ymp_block_dirty_bitmap_clear(const char *node, const char *name, Error **errp)
{
    if (BdrvDirtyBitmap *bitmap = checked_bitmap(node, name, BDRV_BITMAP_DEFAULT, errp)) {
        bdrv_clear_dirty_bitmap(bitmap, nullptr);
    }
}

void ymp_block_dirty_bitmap_enable(const char *node, const char *name, Error **errp)
{
    if (BdrvDirtyBitmap *bitmap = checked_bitmap(node, name, BDRV_BITMAP_ALLOW_RO, errp)) {
        bdrv_enable_dirty_bitmap(bitmap);
    }
}

void ymp_block_dirty_bitmap_disable(const char *node, const char *name, Error **errp)
{
    if (BdrvDirtyBitmap *bitmap = checked_bitmap(node, name, BDRV_BITMAP_ALLOW_RO, errp)) {
        bdrv_disable_dirty_bitmap(bitmap);
    }
}

int block_dirty_bitmap_do_merge(BdrvDirtyBitmap *dst, BlockDriverState *bs,
                                BlockDirtyBitmapOrStrList *bms, HBitmap **backup, Error **errp)
{
    GLOBAL_STATE_CODE();
    PendingStops stops;
    HBitmap *first_backup = nullptr;
    if (merge_sources(dst, bs, bms, &first_backup, stops, errp) < 0 || stops.send(errp) < 0) {
        if (first_backup) {
            bdrv_restore_dirty_bitmap(dst, first_backup);
        }
        return -EINVAL;
    }
    if (backup) {
        *backup = first_backup;
    } else if (first_backup) {
        hbitmap_free(first_backup);
    }
    return 0;
}

BdrvDirtyBitmap *block_dirty_bitmap_merge(const char *node, const char *target,
                                          BlockDirtyBitmapOrStrList *bms, HBitmap **backup,
                                          Error **errp)
{
    GLOBAL_STATE_CODE();
    BlockDriverState *bs = nullptr;
    BdrvDirtyBitmap *dst = block_dirty_bitmap_lookup(node, target, &bs, errp);
    if (!dst || block_dirty_bitmap_do_merge(dst, bs, bms, backup, errp) < 0) {
        return nullptr;
    }
    return dst;
}

void ymp_block_dirty_bitmap_merge(const char *node, const char *target, bool has_push,
                                  bool push, BlockDirtyBitmapOrStrList *bitmaps, Error **errp)
{
    GLOBAL_STATE_CODE();
    if (has_push && push) {
        merge_and_push(node, target, bitmaps, errp);
    } else {
        block_dirty_bitmap_merge(node, target, bitmaps, nullptr, errp);
    }
}
