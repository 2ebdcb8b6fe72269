/*
 * The "copy-before-write" filter: sits above a source node and, before a
 * write, zero write or discard reaches the source, copies the clusters it
 * is about to change to a target node through the block-copy engine. The
 * target keeps the source as it was when the filter was put in; the
 * filter's snapshot operations serve that point-in-time view (from the
 * target where a cluster was copied, else from the source, which guest
 * writes then leave alone until the read is done). The backup job puts
 * the filter in with bdrv_cbw_append and shares its block-copy state.
 */
#ifndef BLOCK_COPY_BEFORE_WRITE_H
#define BLOCK_COPY_BEFORE_WRITE_H

#include <stdint.h>

#include "block/graph/block.h"
#include "block/jobs/block-copy.h"
#include "yapi/yapi-types-block-core.h"

/* The time-out of a copy when the options give none. */
inline constexpr uint64_t CBW_DEFAULT_TIMEOUT_NS = 180ULL * 1000000000ULL;

/*
 * Puts a copy-before-write node (named filter_node_name, or unnamed)
 * above source for all its parents that may move, copying to target
 * (which has source's length). Its block-copy state goes to *bcs. Null
 * with the reason, nothing inserted. Main thread.
 */
BlockDriverState *bdrv_cbw_append(BlockDriverState *source, BlockDriverState *target,
                                  const char *filter_node_name, bool discard_source,
                                  uint64_t min_cluster_size, BlockCopyState **bcs,
                                  OnCbwError on_cbw_error, Error **errp);
/* Puts the filter's parents back on its source and drops the caller's reference. Main thread. */
void bdrv_cbw_drop(BlockDriverState *bs);

/* Registers "copy-before-write" (the registration table's copy-before-write row). */
void cbw_init(void);

#endif
