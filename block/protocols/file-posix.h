/*
 * The "file" protocol driver: a block node over one descriptor of a host
 * file. Every call it makes on the descriptor goes through the host-OS
 * seam (util/host-os.h).
 */
#ifndef BLOCK_FILE_POSIX_H
#define BLOCK_FILE_POSIX_H

#include "block/graph/block.h"

extern BlockDriver bdrv_file;

/* Registers the driver's records; the registration table's "file" row names it. */
void bdrv_file_init(void);

#endif
