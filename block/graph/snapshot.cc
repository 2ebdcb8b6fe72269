/*
 * Internal snapshots of one node and of all nodes (see block/graph/snapshot.h).
 *
 * A node whose driver has no snapshot support hands the request to its
 * fallback child. Reverting through a fallback is the one operation that
 * changes the graph: the node's driver is closed, the fallback edge is
 * dropped, the child is reverted, and the driver is opened again with
 * options that name the same child node, so the reopened node finds it
 * again. The extra reference held meanwhile keeps the child alive while
 * it has no parent.
 */
#include "block/graph/snapshot.h"

#include <errno.h>
#include <string.h>

#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/graph/snapshot-messages.h"
#include "block/io/block-backend.h"
#include "block/io/co-wrappers.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/io.h"
#include "yobject/block-ydict.h"
#include "yobject/ydict.h"
#include "yom/object.h"

/* ---- The fallback child ---- */

/* The primary child, when no other child carries data, metadata or filtered data. */
static BdrvChild *bdrv_snapshot_fallback_child(BlockDriverState *bs)
{
    BdrvChild *fallback = bdrv_primary_child(bs);
    BdrvChild *child;

    // Without a primary child there is nobody to hand the request to, and callers treat null as
    // "not supported".
    if (!fallback) {
        return NULL;
    }
    YLIST_FOREACH (child, &bs->children, next) {
        // Roles are bits, so one of the three is enough to refuse. Were the request handed on
        // although a second child holds data, the snapshot would cover only part of the node's
        // contents. A child with none of these bits does not stand in the way.
        if (child != fallback &&
            (child->role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED))) {
            return NULL;
        }
    }
    return fallback;
}

// Takes no lock itself although it walks the child list. The list, delete and goto paths take the
// graph read lock around the lookup; bdrv_can_snapshot and bdrv_snapshot_create rely on their
// caller for it.
static BlockDriverState *bdrv_snapshot_fallback(BlockDriverState *bs)
{
    BdrvChild *fallback = bdrv_snapshot_fallback_child(bs);
    return fallback ? fallback->bs : NULL;
}

/* ---- One node ---- */

int bdrv_snapshot_list(BlockDriverState *bs, YOVASnapshotInfo **psn_info)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();

    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // The driver's own slot wins over the fallback, so the recursion below stops at the first node
    // down the chain whose driver can list.
    if (drv->bdrv_snapshot_list) {
        return drv->bdrv_snapshot_list(bs, psn_info);
    }
    BlockDriverState *fallback_bs = bdrv_snapshot_fallback(bs);
    return fallback_bs ? bdrv_snapshot_list(fallback_bs, psn_info) : -ENOTSUP;
}

int bdrv_snapshot_find(BlockDriverState *bs, YOVASnapshotInfo *sn_info, const char *name)
{
    // The table is freed on every return, so a match is copied out into sn_info rather than
    // returned as a pointer into the table.
    g_autofree YOVASnapshotInfo *sn_tab = NULL;

    GLOBAL_STATE_CODE();
    int nb_sns = bdrv_snapshot_list(bs, &sn_tab);
    if (nb_sns < 0) {
        // Every listing failure becomes -ENOENT, so a node that cannot list snapshots looks the
        // same as one that lacks this snapshot. bdrv_all_delete_snapshot_locked skips both, and
        // bdrv_all_has_snapshot answers 0 for both.
        return -ENOENT;
    }
    for (int i = 0; i < nb_sns; i++) {
        // Only names are compared. When several snapshots share a name, the first in the driver's
        // order is taken.
        if (!strcmp(sn_tab[i].name, name)) {
            *sn_info = sn_tab[i];
            return 0;
        }
    }
    return -ENOENT;
}

// False has two meanings: with an error set the list could not be read, without one no snapshot
// matched. Callers that care must look at errp.
bool bdrv_snapshot_find_by_id_and_name(BlockDriverState *bs, const char *id, const char *name,
                                       YOVASnapshotInfo *sn_info, Error **errp)
{
    g_autofree YOVASnapshotInfo *sn_tab = NULL;

    GLOBAL_STATE_CODE();
    assert(id || name);
    int nb_sns = bdrv_snapshot_list(bs, &sn_tab);
    if (nb_sns < 0) {
        error_setg_errno(errp, -nb_sns, SNAPSHOT_MSG_LIST_FAILED);
        return false;
    }
    for (int i = 0; i < nb_sns; i++) {
        // A null id or name matches anything. With id "1" and a null name the first entry with id
        // "1" is taken; with both given, one and the same entry must match both.
        if ((!id || !strcmp(sn_tab[i].id_str, id)) &&
            (!name || !strcmp(sn_tab[i].name, name))) {
            *sn_info = sn_tab[i];
            return true;
        }
    }
    return false;
}

int bdrv_can_snapshot(BlockDriverState *bs)
{
    GLOBAL_STATE_CODE();
    BlockDriver *drv = bs->drv;
    // These tests run again at each level of the recursion, so a writable node without a create
    // slot still gives 0 when its fallback child is read-only.
    if (!drv || !bdrv_is_inserted(bs) || !bdrv_is_writable(bs)) {
        return 0;
    }
    if (drv->bdrv_snapshot_create) {
        return 1;
    }
    BlockDriverState *fallback_bs = bdrv_snapshot_fallback(bs);
    return fallback_bs ? bdrv_can_snapshot(fallback_bs) : 0;
}

int bdrv_snapshot_create(BlockDriverState *bs, YOVASnapshotInfo *sn_info)
{
    GLOBAL_STATE_CODE();
    BlockDriver *drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // Neither the medium nor writability is tested here; bdrv_can_snapshot answers that
    // beforehand.
    if (drv->bdrv_snapshot_create) {
        return drv->bdrv_snapshot_create(bs, sn_info);
    }
    BlockDriverState *fallback_bs = bdrv_snapshot_fallback(bs);
    return fallback_bs ? bdrv_snapshot_create(fallback_bs, sn_info) : -ENOTSUP;
}

/*
 * Reverts through the fallback edge: close, detach, revert the child,
 * reopen with the child named in the options. The revert's error and
 * result take precedence over the reopen's.
 */
static int bdrv_snapshot_goto_fallback(BlockDriverState *bs, BdrvChild *fallback,
                                       const char *snapshot_id, Error **errp)
{
    BlockDriver *drv = bs->drv;
    // Taken from the edge now because the edge is gone after bdrv_unref_child, while the node is
    // still needed for the revert and the reopen.
    BlockDriverState *fallback_bs = fallback->bs;
    YDict *options = ydict_clone_shallow(bs->options);

    bdrv_ref(fallback_bs);
    g_autofree char *prefix = g_strdup_printf("%s.", fallback->name);
    // Works on the clone, so bs->options stays as it was. For a child named "file", keys such as
    // "file.driver" are dropped and "file" is set to the node's name. Left in, the prefixed keys
    // would describe a child to open beside the reference to the existing one.
    ydict_extract_subydict(options, NULL, prefix);
    ydict_put_str(options, fallback->name, bdrv_get_node_name(fallback_bs));

    // The driver closes while the edge is still attached, so it can still reach its child at this
    // point.
    if (drv->bdrv_close) {
        drv->bdrv_close(bs);
    }
    bdrv_graph_wrlock_drained();
    bdrv_unref_child(bs, fallback);
    bdrv_graph_wrunlock();

    // The result is not acted on yet: the driver must be opened again whether or not the revert
    // worked, or bs would stay closed.
    int ret = bdrv_snapshot_goto(fallback_bs, snapshot_id, errp);
    // Clears what the closed driver left in its state, so that bdrv_open starts from zeroed
    // memory. A node without driver state has a null opaque.
    if (bs->opaque) {
        memset(bs->opaque, 0, drv->instance_size);
    }
    Error *open_err = NULL;
    int open_ret = drv->bdrv_open(bs, options, bs->open_flags, &open_err);
    ydict_unref(options);
    if (open_ret < 0) {
        bdrv_unref(fallback_bs);
        // The driver is already closed, so the node must not keep pointing to it. From here on the
        // operations in this code treat bs as a node without medium.
        bs->drv = NULL;
        /* The revert's error, when there is one, is the one reported. */
        error_propagate(errp, open_err);
        // With a revert result of -EIO and an open result of -EINVAL this returns -EIO; with a
        // revert result of 0 it returns -EINVAL.
        return ret < 0 ? ret : open_ret;
    }
    /* The options named the same node, so the reopened driver found it again. */
    assert(bdrv_primary_child(bs) && bdrv_primary_child(bs)->bs == fallback_bs);
    // The new edge found by the assertion keeps the child alive now, so the temporary reference
    // can go.
    bdrv_unref(fallback_bs);
    return ret;
}

// Call without the graph read lock, since the fallback path takes the write lock. On that path the
// function runs again for the child, which marks the child's whole length dirty as well.
int bdrv_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp)
{
    GLOBAL_STATE_CODE();
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_setg(errp, SNAPSHOT_MSG_CLOSED);
        return -ENOMEDIUM;
    }
    // Read first because the dirty range below needs it; a failure here returns before anything
    // has changed.
    int64_t length = bdrv_getlength(bs);
    if (length < 0) {
        error_setg_errno(errp, -length, SNAPSHOT_MSG_NO_SIZE);
        return length;
    }
    /* Whatever the revert does to the data, incremental users must copy all of it again. */
    bdrv_set_dirty(bs, 0, length);

    if (drv->bdrv_snapshot_goto) {
        // The slot returns only an errno, so the error text is added here.
        int ret = drv->bdrv_snapshot_goto(bs, snapshot_id);
        if (ret < 0) {
            error_setg_errno(errp, -ret, SNAPSHOT_MSG_LOAD_FAILED);
        }
        return ret;
    }
    BdrvChild *fallback;
    {
        // The inner scope releases the read lock before bdrv_snapshot_goto_fallback asks for the
        // write lock, which cannot be granted while this thread is still a reader.
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        fallback = bdrv_snapshot_fallback_child(bs);
    }
    if (!fallback) {
        error_setg(errp, SNAPSHOT_MSG_NOT_SUPPORTED);
        return -ENOTSUP;
    }
    return bdrv_snapshot_goto_fallback(bs, fallback, snapshot_id, errp);
}

int bdrv_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                         Error **errp)
{
    GLOBAL_STATE_CODE();
    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_setg(errp, SNAPSHOT_MSG_NO_MEDIUM, bdrv_get_device_name(bs));
        return -ENOMEDIUM;
    }
    if (!snapshot_id && !name) {
        error_setg(errp, SNAPSHOT_MSG_NO_ID_NOR_NAME);
        return -EINVAL;
    }
    /* The driver rewrites metadata that requests in flight may be reading. */
    assert(bs->quiesce_counter > 0);
    if (drv->bdrv_snapshot_delete) {
        return drv->bdrv_snapshot_delete(bs, snapshot_id, name, errp);
    }
    BlockDriverState *fallback_bs;
    {
        // The lock covers just the child lookup. The recursion repeats the checks above for the
        // child, so the child must be drained too.
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        fallback_bs = bdrv_snapshot_fallback(bs);
    }
    if (fallback_bs) {
        return bdrv_snapshot_delete(fallback_bs, snapshot_id, name, errp);
    }
    // After a recursion this names the node where the search ended, not the one the caller passed.
    error_setg(errp, SNAPSHOT_MSG_NO_DELETE, drv->format_name, bdrv_get_device_name(bs));
    return -ENOTSUP;
}

int bdrv_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                           Error **errp)
{
    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();

    BlockDriver *drv = bs->drv;
    if (!drv) {
        error_setg(errp, SNAPSHOT_MSG_NO_MEDIUM, bdrv_get_device_name(bs));
        return -ENOMEDIUM;
    }
    if (!snapshot_id && !name) {
        error_setg(errp, SNAPSHOT_MSG_NO_ID_NOR_NAME);
        return -EINVAL;
    }
    /* The snapshot's data show through only as long as nobody can write over them. */
    if (!bdrv_is_read_only(bs)) {
        error_setg(errp, SNAPSHOT_MSG_NOT_READONLY);
        return -EINVAL;
    }
    // There is no fallback child here: a node whose driver lacks the slot fails even if its child
    // could load the snapshot.
    if (drv->bdrv_snapshot_load_tmp) {
        return drv->bdrv_snapshot_load_tmp(bs, snapshot_id, name, errp);
    }
    error_setg(errp, SNAPSHOT_MSG_NO_LOAD_TMP, drv->format_name, bdrv_get_device_name(bs));
    return -ENOTSUP;
}

int bdrv_snapshot_load_tmp_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                         Error **errp)
{
    Error *local_err = NULL;

    GLOBAL_STATE_CODE();
    int ret = bdrv_snapshot_load_tmp(bs, id_or_name, NULL, &local_err);
    // The string is tried as an id first, so "1" picks the snapshot with id "1" before one named
    // "1". Other failures, such as -ENOTSUP, are returned without trying the name.
    if (ret == -ENOENT || ret == -EINVAL) {
        // The first attempt's error must be dropped and the pointer cleared, because an Error may
        // be set only once. The caller sees the error of the last attempt.
        error_free(local_err);
        local_err = NULL;
        ret = bdrv_snapshot_load_tmp(bs, NULL, id_or_name, &local_err);
    }
    error_propagate(errp, local_err);
    return ret;
}

/* ---- All nodes ---- */

/* A backend whose legacy description, or else the machine's flash device, says flash. */
static bool blk_is_flash_drive(BlockBackend *blk, void *)
{
    // A legacy description decides alone: if it has another type, the machine's flash device is
    // not consulted.
    if (DriveInfo *dinfo = blk_legacy_dinfo(blk)) {
        return dinfo->type == IF_PFLASH;
    }
    Object *flash = object_resolve_path_type(SNAPSHOT_FLASH_PATH, TYPE_OBJECT, NULL);
    if (!flash) {
        return false;
    }
    ObjectProperty *prop = object_property_find(flash, SNAPSHOT_FLASH_DRIVE_PROP);
    // The type string is compared before opaque is used, because the cast below holds only for a
    // property of that type, whose opaque is the address of a backend pointer.
    if (!prop || strcmp(prop->type, SNAPSHOT_FLASH_DRIVE_PROP_TYPE) || !prop->opaque) {
        return false;
    }
    return *static_cast<BlockBackend **>(prop->opaque) == blk;
}

/*
 * Without a device list: nodes with a medium that may be written, in use
 * by a backend or without any parent. Nodes below other nodes are part of
 * their parent's image.
 */
static bool bdrv_all_snapshots_includes_bs(BlockDriverState *bs)
{
    if (!bdrv_is_inserted(bs) || bdrv_is_read_only(bs)) {
        return false;
    }
    return bdrv_has_blk(bs) || YLIST_EMPTY(&bs->parents);
}

/* The nodes named by devices, or every top-level node; false with the reason. */
static bool bdrv_all_get_snapshot_devices(bool has_devices, strList *devices, GList **all_bdrvs,
                                          Error **errp)
{
    GList *list = NULL;

    // has_devices with an empty list is an error, not a request for all nodes; only has_devices
    // being false selects those.
    if (has_devices) {
        if (!devices) {
            error_setg(errp, SNAPSHOT_MSG_NO_DEVICES);
            return false;
        }
        for (; devices; devices = devices->next) {
            BlockDriverState *bs = bdrv_find_node(devices->value);
            if (!bs) {
                error_setg(errp, SNAPSHOT_MSG_NO_NODE, devices->value);
                // Frees the list cells only. The nodes are borrowed, with no reference taken, and
                // all_bdrvs is left unwritten on failure.
                g_list_free(list);
                return false;
            }
            list = g_list_append(list, bs);
        }
    } else {
        BdrvNextIterator it;
        for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
            // Nodes that take no part are listed as well; callers filter them with
            // bdrv_all_takes_part.
            list = g_list_append(list, bs);
        }
    }
    *all_bdrvs = list;
    return true;
}

/* Whether a node of the set takes part: every listed node, else the included ones. */
static bool bdrv_all_takes_part(BlockDriverState *bs, bool has_devices)
{
    // Naming a node overrides the filter. A read-only node is skipped when no list is given, but
    // makes bdrv_all_can_snapshot fail when it is listed.
    return has_devices || bdrv_all_snapshots_includes_bs(bs);
}

static BlockDriverState *node_at(GList *link)
{
    return static_cast<BlockDriverState *>(link->data);
}

bool bdrv_all_can_snapshot(bool has_devices, strList *devices, Error **errp)
{
    g_autoptr(GList) bdrvs = NULL;

    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!bdrv_all_get_snapshot_devices(has_devices, devices, &bdrvs, errp)) {
        return false;
    }
    for (GList *link = bdrvs; link; link = link->next) {
        BlockDriverState *bs = node_at(link);
        if (bdrv_all_takes_part(bs, has_devices) && !bdrv_can_snapshot(bs)) {
            error_setg(errp, SNAPSHOT_MSG_CANNOT_SNAPSHOT, bdrv_get_device_or_node_name(bs));
            return false;
        }
    }
    return true;
}

int bdrv_all_create_snapshot(YOVASnapshotInfo *sn, BlockDriverState *vm_state_bs,
                             uint64_t vm_state_size, bool has_devices, strList *devices,
                             Error **errp)
{
    g_autoptr(GList) bdrvs = NULL;

    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!bdrv_all_get_snapshot_devices(has_devices, devices, &bdrvs, errp)) {
        return -1;
    }
    for (GList *link = bdrvs; link; link = link->next) {
        BlockDriverState *bs = node_at(link);
        int ret = 0;
        /* The machine state goes with one node's snapshot only. */
        if (bs == vm_state_bs) {
            // The same sn serves all nodes, so the size is set anew before each create. With a
            // size of 4096 and the second of three nodes as vm_state_bs, the creates see 0, 4096
            // and 0.
            sn->vm_state_size = vm_state_size;
            ret = bdrv_snapshot_create(bs, sn);
        } else if (bdrv_all_takes_part(bs, has_devices)) {
            sn->vm_state_size = 0;
            ret = bdrv_snapshot_create(bs, sn);
        }
        // A skipped node leaves ret at 0. On a failure the loop ends, and snapshots already
        // created on earlier nodes stay.
        if (ret < 0) {
            error_setg(errp, SNAPSHOT_MSG_CREATE_FAILED, sn->name,
                       bdrv_get_device_or_node_name(bs));
            return -1;
        }
    }
    return 0;
}

int bdrv_all_goto_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    g_autoptr(GList) bdrvs = NULL;

    // error_prepend below needs a real error to extend, even when the caller passed a null errp.
    ERRP_GUARD();
    GLOBAL_STATE_CODE();
    bool ok;
    {
        // Locked only for building the list, and again for each node's filter test, because
        // bdrv_snapshot_goto must be entered without the read lock.
        GRAPH_RDLOCK_GUARD_MAINLOOP();
        ok = bdrv_all_get_snapshot_devices(has_devices, devices, &bdrvs, errp);
    }
    if (!ok) {
        return -1;
    }
    for (GList *link = bdrvs; link; link = link->next) {
        BlockDriverState *bs = node_at(link);
        bool takes_part;
        {
            GRAPH_RDLOCK_GUARD_MAINLOOP();
            takes_part = bdrv_all_takes_part(bs, has_devices);
        }
        // The first failure stops the loop; nodes reverted before it stay reverted.
        if (takes_part && bdrv_snapshot_goto(bs, name, errp) < 0) {
            error_prepend(errp, SNAPSHOT_MSG_GOTO_FAILED, name,
                          bdrv_get_device_or_node_name(bs));
            return -1;
        }
    }
    return 0;
}

static int bdrv_all_delete_snapshot_locked(const char *name, bool has_devices, strList *devices,
                                           Error **errp)
{
    g_autoptr(GList) bdrvs = NULL;

    ERRP_GUARD();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!bdrv_all_get_snapshot_devices(has_devices, devices, &bdrvs, errp)) {
        return -1;
    }
    for (GList *link = bdrvs; link; link = link->next) {
        BlockDriverState *bs = node_at(link);
        YOVASnapshotInfo sn;
        // A node without the snapshot is skipped, so deleting a name that no node has succeeds
        // with 0.
        if (!bdrv_all_takes_part(bs, has_devices) || bdrv_snapshot_find(bs, &sn, name) < 0) {
            continue;
        }
        // Both id and name come from the entry just found, so the driver is asked for exactly that
        // snapshot.
        int ret = bdrv_snapshot_delete(bs, sn.id_str, sn.name, errp);
        if (ret < 0) {
            error_prepend(errp, SNAPSHOT_MSG_DELETE_FAILED, name,
                          bdrv_get_device_or_node_name(bs));
            return ret;
        }
    }
    return 0;
}

int bdrv_all_delete_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    GLOBAL_STATE_CODE();
    // The drained section meets the assertion in bdrv_snapshot_delete. The helper's read lock is
    // released on its return, so the section both begins and ends outside that lock.
    bdrv_drain_all_begin();
    int ret = bdrv_all_delete_snapshot_locked(name, has_devices, devices, errp);
    bdrv_drain_all_end();
    return ret;
}

// Returns 1 when every node that takes part has the snapshot, 0 at the first one that lacks it,
// and -1 when the device list cannot be resolved. If no node takes part the answer is 1.
int bdrv_all_has_snapshot(const char *name, bool has_devices, strList *devices, Error **errp)
{
    g_autoptr(GList) bdrvs = NULL;

    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!bdrv_all_get_snapshot_devices(has_devices, devices, &bdrvs, errp)) {
        return -1;
    }
    for (GList *link = bdrvs; link; link = link->next) {
        BlockDriverState *bs = node_at(link);
        YOVASnapshotInfo sn;
        if (bdrv_all_takes_part(bs, has_devices) && bdrv_snapshot_find(bs, &sn, name) < 0) {
            return 0;
        }
    }
    return 1;
}

BlockDriverState *bdrv_all_find_vmstate_bs(const char *vmstate_bs, bool has_devices,
                                           strList *devices, Error **errp)
{
    g_autoptr(GList) bdrvs = NULL;

    GLOBAL_STATE_CODE();
    GRAPH_RDLOCK_GUARD_MAINLOOP();
    if (!bdrv_all_get_snapshot_devices(has_devices, devices, &bdrvs, errp)) {
        return NULL;
    }
    for (GList *link = bdrvs; link; link = link->next) {
        BlockDriverState *bs = node_at(link);
        /* The firmware's flash keeps its own contents, never the machine state. */
        if (bdrv_has_matching_blk(bs, blk_is_flash_drive, NULL)) {
            continue;
        }
        // Eligible means taking part and able to create a snapshot, since the machine state is
        // stored along with one.
        bool found = bdrv_all_takes_part(bs, has_devices) && bdrv_can_snapshot(bs);
        if (vmstate_bs) {
            // The name is compared before eligibility matters, so a node that is present but
            // unsuitable gets its own message instead of the "does not exist" one.
            if (!strcmp(vmstate_bs, bdrv_get_node_name(bs))) {
                if (found) {
                    return bs;
                }
                error_setg(errp, SNAPSHOT_MSG_VMSTATE_CANNOT, vmstate_bs);
                return NULL;
            }
        } else if (found) {
            // Without a requested name the first eligible node in list order is chosen, so the
            // order of devices decides.
            return bs;
        }
    }
    if (vmstate_bs) {
        error_setg(errp, SNAPSHOT_MSG_VMSTATE_MISSING, vmstate_bs);
    } else {
        error_setg(errp, SNAPSHOT_MSG_NO_VMSTATE_NODE);
    }
    return NULL;
}
