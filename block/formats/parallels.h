/*
 * The "parallels" format driver: Parallels disk images (a 64-byte header,
 * a block allocation table of 32-bit entries and data clusters appended
 * at the end of the file), with the basic or the extended magic, read,
 * written, discarded in and created; the format extension's dirty bitmaps
 * load read-only, and an image left in use is repaired at open.
 */
#ifndef BLOCK_PARALLELS_H
#define BLOCK_PARALLELS_H

#include "block/graph/block.h"

/* Runtime options of "parallels". */
inline constexpr char PARALLELS_OPT_PREALLOC_SIZE[] = "prealloc-size";
inline constexpr char PARALLELS_OPT_PREALLOC_MODE[] = "prealloc-mode";

extern BlockDriver bdrv_parallels;

/* Registers "parallels" (the registration table's parallels row). */
void bdrv_parallels_init(void);

#endif
