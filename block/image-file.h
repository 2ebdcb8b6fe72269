/*
 * Image files: creating one through its driver, creating the protocol-level
 * file under a new image with only the protocol driver's own options,
 * deleting one through its node's driver, and the temporary files that
 * snapshot mode puts its overlays in.
 *
 * The creation and deletion functions are coroutines of the main thread
 * (asserted), so that drivers can do I/O; bdrv_create (block/co-wrappers.h)
 * is the synchronous form of bdrv_co_create. create_tmp_file runs anywhere.
 */
#ifndef BLOCK_IMAGE_FILE_H
#define BLOCK_IMAGE_FILE_H

#include "block.h"

/* "simple-create-opts": the creation options of protocol drivers that only reuse a file. */
extern YovaOptsList bdrv_create_opts_simple;

/* Creates an image through drv's option-list create slot: 0 or a negative errno. */
int bdrv_co_create(BlockDriver *drv, const char *filename, YovaOpts *opts, Error **errp);
/*
 * Creates the protocol-level file of a new image, handing the protocol
 * driver only the options of opts that were set and that it knows.
 */
int bdrv_co_create_file(const char *filename, YovaOpts *opts, Error **errp);

/* Deletes the node's image file through its driver (graph read lock held). */
int bdrv_co_delete_file(BlockDriverState *bs, Error **errp);
/* The same for clean-up paths: none does nothing, a driver that cannot delete says nothing. */
void bdrv_co_delete_file_noerr(BlockDriverState *bs);

/*
 * A new empty file in the host's temporary directory ("/var/tmp" in place
 * of "/tmp"); its name, which the caller frees, or null with the reason.
 */
char *create_tmp_file(Error **errp);

#endif
