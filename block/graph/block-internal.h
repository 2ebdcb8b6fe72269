/*
 * The graph core's own lists and probing step, for the units of the graph
 * core (opening, graph edits) and for tests that build nodes by hand.
 * Main thread only, like everything that touches these lists.
 */
#ifndef BLOCK_INTERNAL_H
#define BLOCK_INTERNAL_H

#include "block/graph/block.h"

typedef YLIST_HEAD(, BlockDriver) BdrvDriverList;
typedef YTAILQ_HEAD(, BlockDriverState) BdrvStateList;

/* Registered drivers, most recently registered first. */
extern BdrvDriverList bdrv_drivers;
/* Every node in creation order (link bs_list). */
extern BdrvStateList all_bdrv_states;
/* Nodes with a node name in naming order (link node_list). */
extern BdrvStateList graph_bdrv_states;

/*
 * Chooses the format of an image by its first bytes (at most 512 of them):
 * the format driver that scores highest, or -ENOENT with "Could not
 * determine image format: No compatible driver found".
 */
int bdrv_probe_image_format(const uint8_t *buf, int buf_size, const char *filename,
                            BlockDriver **pdrv, Error **errp);

/*
 * The format of the image in file, the temporary backend over a format
 * node's file child while the node is opened without a driver: the raw
 * driver, without reading, for a SCSI generic device, a file without
 * medium or an empty file; else the best probe of its first 512 bytes.
 * -ENOENT as bdrv_probe_image_format, or the failed read's error with
 * "Could not read image for determining its format".
 */
typedef struct BlockBackend BlockBackend;
int find_image_format(BlockBackend *file, const char *filename, BlockDriver **pdrv,
                      Error **errp);

/* "bdrv_common": the options every node consumes when it is opened. */
extern YovaOptsList bdrv_runtime_opts;

/*
 * Takes "detect-zeroes" out of opts: off when absent. An unknown value is
 * an error (off); unmap without BDRV_O_DISCARD_UNMAP in open_flags sets an
 * error but is still returned, so callers check the error.
 */
BlockdevDetectZeroesOptions bdrv_parse_detect_zeroes(YovaOpts *opts, int open_flags,
                                                     Error **errp);

/*
 * Registers bs under node_name (none: a generated "#block..." name) on the
 * named-node list: -EINVAL with the reason for a malformed name, a
 * backend's name, a name in use or one of 32 bytes or more.
 */
int bdrv_assign_node_name(BlockDriverState *bs, const char *node_name, Error **errp);

/*
 * Puts the cache, read-only and auto-read-only state of flags into options
 * as booleans where options do not say yet.
 */
void update_options_from_flags(YDict *options, int flags);
/*
 * Recomputes the cache, read-write and auto-read-only flags from opts
 * (each absent option counts as false) and sets BDRV_O_INACTIVE when
 * "active" is false; the options read are taken out of opts.
 */
void update_flags_from_options(int *flags, YovaOpts *opts);

/*
 * Names bs, then opens it with drv: the driver's open, the size, the
 * limits, and the drained sections bs is already in. On failure the
 * driver state is gone again (the name stays, for the caller's unref).
 */
int bdrv_open_driver(BlockDriverState *bs, BlockDriver *drv, const char *node_name,
                     YDict *options, int open_flags, Error **errp);

/*
 * The flags and options of the temporary overlay that snapshot mode puts
 * over a node opened with parent_flags and parent_options.
 */
void bdrv_temp_snapshot_options(int *child_flags, YDict *child_options, int parent_flags,
                                YDict *parent_options);

/*
 * Points the fall-backs of protocol lookup and of probing at other records;
 * null restores the drivers' own. For tests, which run without those drivers.
 */
void bdrv_set_file_driver(BlockDriver *drv);
void bdrv_set_raw_driver(BlockDriver *drv);

/*
 * Points child at new_bs (which gains a reference) as an action of tran:
 * the commit drops the old node's reference from a bottom half, the abort
 * relinks the edge to it. With tran_nolock the abort takes the graph
 * write lock itself, for a caller that finishes tran without holding it.
 * Graph write lock held for the call.
 */
void bdrv_replace_child_tran(BdrvChild *child, BlockDriverState *new_bs, Transaction *tran,
                             bool tran_nolock);

/*
 * update_filename of node parents: a parent that uses the node as backing
 * image records filename (and base's format) in its image, made writable
 * for that when it is read-only. Main thread.
 */
int bdrv_backing_update_filename(BdrvChild *c, BlockDriverState *base, const char *filename,
                                 bool backing_mask_protocol, Error **errp);

/* Whether parent is child or is reached from it through inherits_from links. */
bool bdrv_inherits_from_recursive(BlockDriverState *child, BlockDriverState *parent);

#endif
