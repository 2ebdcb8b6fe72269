/*
 * The "raw" format driver: its one child presents the image byte for byte,
 * optionally through a window (a start offset in the child and a fixed
 * size). Nodes opened without a given format get it when no other format
 * claims the image; such probed nodes refuse first-sector writes that would
 * make a later probe choose another format.
 */
#ifndef BLOCK_RAW_FORMAT_H
#define BLOCK_RAW_FORMAT_H

#include "block/graph/block.h"

/* The runtime options of a window. */
inline constexpr char RAW_OPT_OFFSET[] = "offset";
inline constexpr char RAW_OPT_SIZE[] = "size";

extern BlockDriver bdrv_raw;

/* Registers "raw" (the registration table's raw row). */
void bdrv_raw_init(void);

#endif
