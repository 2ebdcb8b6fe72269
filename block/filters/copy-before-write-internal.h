/*
 * The state of a copy-before-write node, for the filter and its tests.
 */
#ifndef BLOCK_COPY_BEFORE_WRITE_INTERNAL_H
#define BLOCK_COPY_BEFORE_WRITE_INTERNAL_H

#include "block/graph/block.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/reqlist.h"
#include "block/jobs/block-copy.h"
#include "util/async/coroutine.h"
#include "yapi/yapi-types-block-core.h"

typedef struct CopyBeforeWriteState {
    BlockCopyState *bcs; /* owned; source = file, target = target */
    BdrvChild *target;
    OnCbwError on_cbw_error;
    uint64_t copy_timeout_ns;
    bool discard_source;

    CoMutex lock;
    /* A set bit is a cluster snapshot readers may not access. */
    BdrvDirtyBitmap *denied_bitmap;
    /* A set bit is a cluster a copy-before-write call has copied to the target. */
    BdrvDirtyBitmap *copied_bitmap;
    /* Snapshot reads served from the source now; guest writes into them wait. */
    BlockReqList frozen_reads;
    int snapshot_failure; /* the first copy error under "break-snapshot" */
} CopyBeforeWriteState;

/* The state of a node of the filter. */
CopyBeforeWriteState *cbw_state(BlockDriverState *bs);

#endif
