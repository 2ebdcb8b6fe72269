/*
 * Committing the data of a backing chain into a lower node.
 *
 * bdrv_commit is the offline form: it copies what one node allocates
 * itself into its backing node, then empties the node where its driver
 * can. While it copies, a "commit_top" filter sits between the node and
 * its backing node; the filter takes no permissions and shares them all,
 * so the backing node can be written although the node above reads it.
 * The filter is never on the driver list: commit creates its nodes itself.
 */
#ifndef BLOCK_COMMIT_H
#define BLOCK_COMMIT_H

#include "block/graph/block.h"
#include "yapi/yapi-types-block-core.h"

/*
 * Commits bs into its backing node: 0, or -ENOMEDIUM (no driver),
 * -ENOTSUP (no backing node, or a filter), -EBUSY (blocked), -EACCES (the
 * backing node cannot be made writable), -ENOMEM, or the code of the
 * failing step. Main thread, graph read lock of the main loop held.
 */
int bdrv_commit(BlockDriverState *bs);

/*
 * Starts a commit job on bs that copies what the chain from top down to
 * just above base allocates into base, then makes base the backing node of
 * top's overlay, recording backing_file_str (null: base's own name) there.
 * top differs from bs. Errors in errp. Main thread.
 */
void commit_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  BlockDriverState *top, int creation_flags, int64_t speed,
                  BlockdevOnError on_error, const char *backing_file_str,
                  bool backing_mask_protocol, const char *filter_node_name, Error **errp);

#endif
