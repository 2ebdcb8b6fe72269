/*
 * The block-copy engine: copies clusters of a source node to the same
 * offsets of a target node, driven by a bitmap of clusters still to copy.
 * The copy-before-write filter calls it synchronously for the range a
 * guest write is about to overwrite; the backup job runs one asynchronous
 * call over the whole image. Whichever reaches a cluster first copies it
 * and clears its bit; the other skips it, or waits while it is in flight.
 *
 * Creation, destruction and the setters run in the main thread; everything
 * else in coroutines of the source's and target's (shared) AioContext.
 */
#ifndef BLOCK_BLOCK_COPY_H
#define BLOCK_BLOCK_COPY_H

#include <stdint.h>

#include "block/graph/block.h"
#include "block/io/dirty-bitmap.h"
#include "util/error.h"
#include "util/progress-meter.h"

typedef struct BlockCopyState BlockCopyState;
typedef struct BlockCopyCallState BlockCopyCallState;

/* Called once when an asynchronous (or timed-out synchronous) call has finished. */
typedef void (*BlockCopyAsyncCallbackFunc)(void *opaque);

/* How a task copies; the state's method decides the size of new tasks. */
typedef enum BlockCopyMethod {
    METHOD_READ_WRITE_CLUSTER = 0,
    METHOD_READ_WRITE = 1,
    METHOD_WRITE_ZEROES = 2, /* a task's method only, never the state's */
    METHOD_OFFLOAD_SMALL = 3,
    METHOD_OFFLOAD_FULL = 4,
} BlockCopyMethod;

inline constexpr int64_t BLOCK_COPY_CLUSTER_SIZE_DEFAULT = 65536;
inline constexpr int64_t BLOCK_COPY_MAX_BUFFER = 1048576;
inline constexpr int64_t BLOCK_COPY_MAX_COPY_RANGE = 16777216;
inline constexpr int64_t BLOCK_COPY_MAX_MEM = 134217728;
inline constexpr int BLOCK_COPY_MAX_WORKERS = 64;
inline constexpr uint64_t BLOCK_COPY_SLICE_TIME = 100000000;

/* ---- Main thread ---- */

/* bitmap (may be null) selects the clusters to copy; null: all. Null with errp on failure. */
BlockCopyState *block_copy_state_new(BdrvChild *source, BdrvChild *target,
                                     BlockDriverState *copy_bitmap_node,
                                     const BdrvDirtyBitmap *bitmap, bool discard_source,
                                     uint64_t min_cluster_size, Error **errp);
/* Null allowed; every call must have finished. */
void block_copy_state_free(BlockCopyState *s);

void block_copy_set_copy_opts(BlockCopyState *s, bool use_copy_range, bool compress);
void block_copy_set_progress_meter(BlockCopyState *s, ProgressMeter *pm);
/* Bytes per second; 0 lifts the limit. */
void block_copy_set_speed(BlockCopyState *s, uint64_t speed);
void block_copy_set_options(BlockCopyState *s, bool drop_unallocated, bool top_layer_only);
BdrvDirtyBitmap *block_copy_dirty_bitmap(BlockCopyState *s);
int64_t block_copy_cluster_size(BlockCopyState *s);
/* The pre-scan has finished: from now on the zero bitmap decides the task methods. */
void block_copy_set_zero_bitmap_valid(BlockCopyState *s);

/* ---- Coroutines ---- */

/*
 * Copies the dirty clusters of [offset, offset + bytes) (multiples of the
 * cluster size), up to 64 tasks at once: 0, the first task's error, or
 * -ETIMEDOUT when timeout_ns (0: none) ran out; the copy then goes on in
 * the background, calls cb(opaque) when done and frees its own state.
 */
int block_copy(BlockCopyState *s, int64_t offset, int64_t bytes, bool ignore_rate_limit,
               uint64_t timeout_ns, BlockCopyAsyncCallbackFunc cb, void *cb_opaque);
/*
 * Starts a call in a new coroutine of the current context, entered at
 * once; max_chunk 0 means no task-size limit. The caller frees the call
 * (block_copy_call_free) after it has finished.
 */
BlockCopyCallState *block_copy_async(BlockCopyState *s, int64_t offset, int64_t bytes,
                                     int max_workers, int64_t max_chunk,
                                     BlockCopyAsyncCallbackFunc cb, void *cb_opaque);
bool block_copy_call_finished(BlockCopyCallState *call_state);
bool block_copy_call_succeeded(BlockCopyCallState *call_state);
bool block_copy_call_failed(BlockCopyCallState *call_state);
bool block_copy_call_cancelled(BlockCopyCallState *call_state);
/* The finished call's result; read_failed (may be null) tells the failing side. */
int block_copy_call_status(BlockCopyCallState *call_state, bool *read_failed);
void block_copy_call_cancel(BlockCopyCallState *call_state);
/* Wakes the call if it sleeps in the rate limit. */
void block_copy_kick(BlockCopyCallState *call_state);
/* Null allowed; the call must have finished. */
void block_copy_call_free(BlockCopyCallState *call_state);

/* error < 0; only the first one is kept. */
void block_copy_set_global_error(BlockCopyState *s, int error);
void block_copy_reset(BlockCopyState *s, int64_t offset, int64_t bytes);
/*
 * With the graph read lock: 0 when the run from offset is unallocated (its
 * clusters are cleared), positive when allocated, or a negative errno;
 * count gets the bytes examined (a multiple of the cluster size).
 */
int block_copy_reset_unallocated(BlockCopyState *s, int64_t offset, int64_t *count);
/*
 * With the graph read lock: one step of the zero pre-scan over the dirty
 * areas from offset. count 0 means "call again at the same offset".
 */
void block_copy_calculate_zero_bitmap(BlockCopyState *s, int64_t offset, int64_t *scanned_to,
                                      int64_t *count);

#endif
