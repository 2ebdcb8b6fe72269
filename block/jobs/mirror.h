/*
 * The mirror job: copies a source node to a target node while the source
 * stays in use, then, on request, puts the target in place of the source.
 *
 * A "mirror_top" filter sits above the source for the job's whole life and
 * records every guest write in the job's dirty bitmap or, in copy mode
 * "write-blocking", writes it to the target as well; the job copies
 * dirty ranges through a fixed buffer with a bounded number of operations
 * in flight and becomes ready once source and target agree. The filter is
 * never on the driver list: the job creates its node itself.
 */
#ifndef BLOCK_MIRROR_H
#define BLOCK_MIRROR_H

#include "block/graph/block.h"
#include "block/jobs/blockjob.h"
#include "yapi/yapi-types-block-core.h"

/* What the target's backing node becomes when the job completes. */
typedef enum BlockMirrorBackingMode {
    /* The source's base: none in mode "full", the source itself in mode "none". */
    BACKING_FROM_SOURCE = 0,
    /* The target opens the backing file it names. */
    BACKING_OPEN_OWN = 1,
    /* The target keeps what it has. */
    BACKING_LEAVE = 2,
} BlockMirrorBackingMode;

/*
 * Starts a mirror job of bs to target. replaces names the node the target
 * replaces at completion (null: bs); granularity 0 and buf_size 0 take the
 * defaults. Errors in errp. Main thread.
 */
void mirror_start(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                  const char *replaces, int creation_flags, int64_t speed, uint32_t granularity,
                  int64_t buf_size, MirrorSyncMode mode, BlockMirrorBackingMode backing_mode,
                  bool target_is_zero, BlockdevOnError on_source_error,
                  BlockdevOnError on_target_error, bool unmap, const char *filter_node_name,
                  MirrorCopyMode copy_mode, Error **errp);

/*
 * Starts an active commit of bs into base, a node of bs's backing chain:
 * the layers above base are merged into it while bs stays in use, and on
 * completion base takes bs's place. A read-only base is made writable for
 * the job. cb runs when the job ends. The job, or null with the error in
 * errp. Main thread.
 */
BlockJob *commit_active_start(const char *job_id, BlockDriverState *bs, BlockDriverState *base,
                              int creation_flags, int64_t speed, BlockdevOnError on_error,
                              const char *filter_node_name, BlockCompletionFunc *cb,
                              void *opaque, bool auto_complete, Error **errp);

#endif
