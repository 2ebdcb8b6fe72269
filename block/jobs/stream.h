/*
 * The stream job: fills a node with the data its backing chain holds down
 * to a base (or a bottom node), then makes the base the node's backing
 * node, so that the layers in between can go.
 *
 * The job reads through a copy-on-read filter that it puts above the node,
 * with prefetch requests, so the filter writes the data into the node
 * without handing them back; ranges the layers report as zeroes become
 * zero writes. Up to max_workers tasks run at once, and while more than
 * max_workers copy-on-read requests are in flight on the node (guest
 * writes into unallocated ranges count too) the job parks itself on the
 * node until the I/O path reschedules it.
 */
#ifndef BLOCK_STREAM_H
#define BLOCK_STREAM_H

#include "block/graph/block.h"
#include "yapi/yapi-types-block-core.h"

/*
 * Starts a stream job on bs, down to base (null: the whole chain) or down
 * to and including bottom; base and bottom exclude each other, and so do
 * backing_file_str and bottom. backing_file_str (null: the new backing
 * node's own file name) is the name written into bs at the end;
 * backing_mask_protocol records "raw" as the format of a protocol node.
 * max_workers (1 to INT_MAX) bounds the tasks in flight and is the
 * copy-on-read threshold. filter_node_name names the filter (null: an
 * implicit node). Errors in errp. Main thread.
 */
void stream_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                  const char *backing_file_str, bool backing_mask_protocol,
                  BlockDriverState *bottom, int creation_flags, int64_t speed,
                  int64_t max_workers, BlockdevOnError on_error, const char *filter_node_name,
                  Error **errp);

#endif
