/*
 * The image create and amend jobs: "blockdev-create" makes a new image from
 * typed creation options, "x-blockdev-amend" changes an open image in
 * place. Each entry point checks the request, creates a job that stays
 * listed as concluded until it is dismissed, gives it a copy of the
 * options of its own and starts it; the job calls one driver slot and
 * counts one step of progress.
 *
 * Main thread, outside coroutines. The amend job runs in its node's
 * context with the graph read lock held across the driver call.
 */
#ifndef BLOCK_IMAGE_JOBS_H
#define BLOCK_IMAGE_JOBS_H

#include "block/graph/block.h"

/* The arguments of "blockdev-create": "job-id", "options". */
void ymp_blockdev_create(const char *job_id, BlockdevCreateOptions *options, Error **errp);
/* The arguments of "x-blockdev-amend": "job-id", "node-name", "options", optional "force". */
void ymp_x_blockdev_amend(const char *job_id, const char *node_name,
                          BlockdevAmendOptions *options, bool has_force, bool force,
                          Error **errp);

#endif
