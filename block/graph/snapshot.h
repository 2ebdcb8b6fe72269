/*
 * Internal snapshots: named states kept inside an image by its format
 * driver, optionally with the machine's saved state. The single-node
 * operations pass a request that the node's driver cannot serve to its
 * fallback child (its primary child, when no other child carries data,
 * metadata or filtered data); the all-node operations serve a
 * whole-machine snapshot over either the nodes a device list names or the
 * top-level nodes that take part.
 *
 * Main thread, outside coroutines (the main-loop graph read section is
 * taken inside). bdrv_snapshot_delete needs its node, and a fallback node
 * the request passes to, drained; bdrv_all_delete_snapshot drains all
 * nodes itself.
 *
 * The machine's first flash device is found as the object at
 * SNAPSHOT_FLASH_PATH; its SNAPSHOT_FLASH_DRIVE_PROP property, of type
 * SNAPSHOT_FLASH_DRIVE_PROP_TYPE, has as opaque the address of the device's
 * BlockBackend pointer, as device models keep their drive.
 */
#ifndef BLOCK_SNAPSHOT_H
#define BLOCK_SNAPSHOT_H

#include <stdint.h>

#include "block/graph/block.h"

#define SNAPSHOT_FLASH_PATH "/machine/system.flash1"
#define SNAPSHOT_FLASH_DRIVE_PROP "drive"
#define SNAPSHOT_FLASH_DRIVE_PROP_TYPE "drive"

/* One internal snapshot, filled by drivers and copied by value. */
struct YOVASnapshotInfo {
    char id_str[128];       /* the driver's id */
    char name[256];         /* the user's name */
    uint64_t vm_state_size; /* bytes of machine state stored with it; 0: none */
    uint32_t date_sec;
    uint32_t date_nsec;
    int64_t vm_clock_nsec; /* guest clock at creation */
    uint64_t icount;       /* instruction counter at creation */
};

/* ---- One node ---- */

/* The number of snapshots, in a new array *psn_info the caller frees; or a negative errno. */
int bdrv_snapshot_list(BlockDriverState *bs, YOVASnapshotInfo **psn_info);
/* The first snapshot named name: 0, or -ENOENT (also when listing fails). */
int bdrv_snapshot_find(BlockDriverState *bs, YOVASnapshotInfo *sn_info, const char *name);
/* The first snapshot matching every one of id and name that is given (at least one). */
bool bdrv_snapshot_find_by_id_and_name(BlockDriverState *bs, const char *id, const char *name,
                                       YOVASnapshotInfo *sn_info, Error **errp);
/* 1 when the node is writable, has a medium and can take a snapshot, else 0. */
int bdrv_can_snapshot(BlockDriverState *bs);
int bdrv_snapshot_create(BlockDriverState *bs, YOVASnapshotInfo *sn_info);
/*
 * Reverts the node to a snapshot. Every enabled dirty bitmap is marked
 * dirty over the whole node first, whatever the outcome.
 */
int bdrv_snapshot_goto(BlockDriverState *bs, const char *snapshot_id, Error **errp);
int bdrv_snapshot_delete(BlockDriverState *bs, const char *snapshot_id, const char *name,
                         Error **errp);
/* Shows a snapshot in place of a read-only node's data until it is reopened. */
int bdrv_snapshot_load_tmp(BlockDriverState *bs, const char *snapshot_id, const char *name,
                           Error **errp);
/* The text as id, then, when that is unknown or invalid, as name. */
int bdrv_snapshot_load_tmp_by_id_or_name(BlockDriverState *bs, const char *id_or_name,
                                         Error **errp);

/* ---- All nodes (has_devices: devices names the nodes, and must not be empty) ---- */

bool bdrv_all_can_snapshot(bool has_devices, strList *devices, Error **errp);
/* 0 or -1; snapshots made before a failure stay. */
int bdrv_all_create_snapshot(YOVASnapshotInfo *sn, BlockDriverState *vm_state_bs,
                             uint64_t vm_state_size, bool has_devices, strList *devices,
                             Error **errp);
int bdrv_all_goto_snapshot(const char *name, bool has_devices, strList *devices, Error **errp);
/* 0, -1, or the failing deletion's result. */
int bdrv_all_delete_snapshot(const char *name, bool has_devices, strList *devices,
                             Error **errp);
/* 1 when every node taking part has the snapshot, 0 when one lacks it, -1 on error. */
int bdrv_all_has_snapshot(const char *name, bool has_devices, strList *devices, Error **errp);
/* The node to store the machine state in: the one named vmstate_bs, or the first that can. */
BlockDriverState *bdrv_all_find_vmstate_bs(const char *vmstate_bs, bool has_devices,
                                           strList *devices, Error **errp);

#endif
