/*
 * The NBD client driver: the records "nbd", "nbd+tcp" and "nbd+unix",
 * which make an export of an NBD server a protocol node of the block
 * graph, and the init function the block-driver registration table calls.
 */
#ifndef BLOCK_NBD_H
#define BLOCK_NBD_H

#include "block/graph/block.h"

extern BlockDriver bdrv_nbd;
extern BlockDriver bdrv_nbd_tcp;
extern BlockDriver bdrv_nbd_unix;

/* Registers the three records in that order. */
void bdrv_nbd_init(void);

#endif
