/*
 * The "vhdx" format driver: dynamic and fixed VHDX images, opened with
 * their log replayed, read and written through the in-memory BAT, created
 * from options or a creation record, and checked.
 */
#ifndef BLOCK_VHDX_H
#define BLOCK_VHDX_H

#include "block/graph/block.h"

extern BlockDriver bdrv_vhdx;

/* Registers "vhdx" (the registration table's vhdx row). */
void bdrv_vhdx_init(void);

#endif
