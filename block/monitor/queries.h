/*
 * What the machine-control protocol asks of the block layer: the list of
 * backends with what is inserted in them, the description of a node, image
 * information down a backing chain or over the whole child graph, a node's
 * internal snapshots, I/O statistics, the global slow-request threshold
 * and the list of a node's requests in flight. Every record is new and the
 * caller's, freed with its generated free function; a builder that fails
 * frees what it built. Main thread only, outside coroutines.
 */
#ifndef BLOCK_QUERIES_H
#define BLOCK_QUERIES_H

#include <stdint.h>

#include "util/error.h"

typedef struct BlockBackend BlockBackend;
typedef struct BlockDeviceInfo BlockDeviceInfo;
typedef struct BlockDeviceInfoList BlockDeviceInfoList;
typedef struct BlockDriverState BlockDriverState;
typedef struct BlockGraphInfo BlockGraphInfo;
typedef struct BlockInfoList BlockInfoList;
typedef struct BlockRequestList BlockRequestList;
typedef struct BlockStatsList BlockStatsList;
typedef struct ImageInfo ImageInfo;
typedef struct SnapshotInfoList SnapshotInfoList;

/* One entry per backend with a name or a device; null with the error of the first failure. */
BlockInfoList *ymp_query_block(Error **errp);
/* Null without an error for a filter without children; flat stops the chain at bs. */
BlockDeviceInfo *bdrv_block_device_info(BlockBackend *blk, BlockDriverState *bs, bool flat,
                                        Error **errp);
/* Every named node, in reverse naming order; null on the first failure. */
BlockDeviceInfoList *bdrv_named_nodes_list(bool flat, Error **errp);
void bdrv_query_image_info(BlockDriverState *bs, ImageInfo **p_info, bool flat,
                           bool skip_implicit_filters, Error **errp);
void bdrv_query_block_graph_info(BlockDriverState *bs, BlockGraphInfo **p_info, bool limits,
                                 Error **errp);
/* 0 or a negative errno with the reason; *p_list null when there are none. */
int bdrv_query_snapshot_info_list(BlockDriverState *bs, SnapshotInfoList **p_list,
                                  Error **errp);
/* Every backend with a name or a device, or every named node; never fails. */
BlockStatsList *ymp_query_blockstats(bool has_query_nodes, bool query_nodes, Error **errp);

/* Requests that start afterwards record their start; all that end afterwards compare. */
void ymp_x_fz_set_block_latency_log_threshold(uint32_t threshold_ms, Error **errp);
/* The node's tracked requests, newest first; null when none is in flight or on failure. */
BlockRequestList *ymp_x_fz_query_block_io_requests(const char *node_name, Error **errp);

#endif
