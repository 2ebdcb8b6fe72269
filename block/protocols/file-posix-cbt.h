/*
 * Changed-block tracking of the host kernel, reached through five block
 * device requests on a host driver's descriptor: pulling copies a named
 * tracking's changed ranges into a dirty bitmap, pushing starts a named
 * tracking and hands it a dirty bitmap's dirty ranges. The host file and
 * device drivers fill their pull and push slots with these.
 *
 * Both run in the caller's coroutine (or thread) and issue the requests
 * directly through the host-OS seam. Only the bitmap's own lock is taken:
 * per extent while pulling, per batch of ranges while pushing. The bitmap
 * must not be read-only when pulled into.
 */
#ifndef BLOCK_FILE_POSIX_CBT_H
#define BLOCK_FILE_POSIX_CBT_H

#include "block/io/dirty-bitmap.h"

/*
 * Marks every range the tracking called name reports changed in bitmap
 * (by granule); with stop, ends the tracking afterwards. 0 or -errno with
 * errp set. A failure after some replies leaves their ranges marked.
 */
int fz_cbt_pull(int fd, const char *name, BdrvDirtyBitmap *bitmap, bool stop, Error **errp);
/*
 * Starts the tracking called name and sends it the dirty ranges of
 * bitmap. 0 or -errno with errp set; batches sent before a failure stay
 * with the kernel.
 */
int fz_cbt_push(int fd, const char *name, BdrvDirtyBitmap *bitmap, Error **errp);

/* Ends the tracking called name: for callers that pulled without stopping. */
int fz_cbt_stop(int fd, const char *name, Error **errp);

#endif
