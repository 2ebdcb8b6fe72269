/*
 * The backup job: copies a source node to a target node of the same
 * length as the source had when the job was created. A copy-before-write
 * filter put above the source saves the old data of every guest write to
 * the target first; the job copies the rest in the background through the
 * filter's block-copy state, so each cluster is copied once. The sync mode
 * chooses what is copied ("full": what the chain allocates, "top": what
 * the source itself allocates, "bitmap": the sync bitmap's clusters,
 * "none": only what guest writes are about to overwrite); with a sync
 * bitmap the bitmap mode decides what becomes of it at the end.
 *
 * Creation, checkpoints and the end of the job run in the main thread.
 */
#ifndef BLOCK_BACKUP_H
#define BLOCK_BACKUP_H

#include "block/graph/block.h"
#include "block/jobs/blockjob.h"
#include "block/jobs/job.h"
#include "util/error.h"
#include "yapi/yapi-types-block-core.h"

/*
 * A backup job from source to target, created but not started. sync_mode
 * is never "incremental"; "bitmap" comes with a sync_bitmap, which stays
 * frozen while the job lives. Null with errp set, the graph and the
 * bitmap as before.
 */
BlockJob *backup_job_create(const char *job_id, BlockDriverState *bs, BlockDriverState *target,
                            int64_t speed, MirrorSyncMode sync_mode,
                            BdrvDirtyBitmap *sync_bitmap, BitmapSyncMode bitmap_mode,
                            bool compress, bool discard_source, const char *filter_node_name,
                            BackupPerf *perf, BlockdevOnError on_source_error,
                            BlockdevOnError on_target_error, OnCbwError on_cbw_error,
                            int creation_flags, BlockCompletionFunc *cb, void *opaque,
                            JobTxn *txn, Error **errp);

/* Marks every cluster to be copied again; only for backup jobs in sync "none". */
void backup_do_checkpoint(BlockJob *job, Error **errp);

#endif
