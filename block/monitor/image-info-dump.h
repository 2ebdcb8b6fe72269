/*
 * Image information as indented text on standard output: the summary of a
 * node, the rows of an internal-snapshot table and the format-specific
 * information of an image, the last through a printer of value trees. One
 * level of indentation is four spaces.
 */
#ifndef BLOCK_IMAGE_INFO_DUMP_H
#define BLOCK_IMAGE_INFO_DUMP_H

#include <stdbool.h>

typedef struct BlockNodeInfo BlockNodeInfo;
typedef struct ImageInfoSpecific ImageInfoSpecific;
typedef struct YOVASnapshotInfo YOVASnapshotInfo;

/* A protocol node (protocol set, indentation above 0) gets the protocol's labels. */
void bdrv_node_info_dump(BlockNodeInfo *info, int indentation, bool protocol);
/* One row, or the header for null; no newline. */
void bdrv_snapshot_dump(YOVASnapshotInfo *sn);
/* Nothing at all, not even the prefix, when the data has no members. */
void bdrv_image_info_specific_dump(ImageInfoSpecific *info_spec, const char *prefix,
                                   int indentation);

#endif
