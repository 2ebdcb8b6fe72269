/*
 * The "copy-on-read" filter: every read through it copies what it reads
 * from the backing chain into the node below it, either from the whole
 * chain or, with the option "bottom", only from the part of the chain
 * down to that node, which then stays frozen while the filter is open.
 * The stream job puts it above the image it fills and takes it out again
 * with bdrv_cor_filter_drop.
 */
#ifndef BLOCK_COPY_ON_READ_H
#define BLOCK_COPY_ON_READ_H

#include "block/graph/block.h"

/* The node name of the lowest node whose data is copied. */
inline constexpr char COR_OPT_BOTTOM[] = "bottom";

/*
 * Unfreezes the chain below the filter, puts the filter's parents on its
 * child and drops the caller's reference to the filter. Main thread.
 */
void bdrv_cor_filter_drop(BlockDriverState *cor_filter_bs);

/* Registers "copy-on-read" (the registration table's copy-on-read row). */
void bdrv_copy_on_read_init(void);

#endif
