/*
 * Block backends: the handles through which a user of the block layer
 * reaches a graph of block nodes, each with its own I/O accounting.
 *
 * Creating and releasing backends and the list of all backends belong to
 * the main loop; the list needs no lock because nothing else touches it.
 * The statistics embedded in a backend may be used from any thread (they
 * carry their own lock), and so may blk_get_stats and blk_from_stats.
 */
#ifndef BLOCK_BLOCK_BACKEND_H
#define BLOCK_BLOCK_BACKEND_H

#include <stdbool.h>
#include <stdint.h>

#include "block/accounting.h"
#include "block/permission.h"
#include "util/queue.h"
#include "util/thread.h"

typedef struct AioContext AioContext;
typedef struct BlockDriverState BlockDriverState;

typedef struct BlockBackend BlockBackend;
struct BlockBackend {
    int refcnt;
    AioContext *ctx;
    YTAILQ_ENTRY(BlockBackend) link; /* in the list of all backends */
    bool enable_write_cache;
    BlockAcctStats stats;
    uint64_t perm;        /* what the backend asks of its root node */
    uint64_t shared_perm; /* what it lets other parents do */
    YovaMutex queued_requests_lock;
    unsigned int in_flight; /* requests in flight through the backend; atomic */
};

/* Main loop only. */
BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm);
void blk_ref(BlockBackend *blk);
/* Null is ignored; the last reference deletes the backend. */
void blk_unref(BlockBackend *blk);
/* 0 for null. */
int blk_get_refcnt(BlockBackend *blk);
/* The next of all backends in creation order; the first for null. */
BlockBackend *blk_all_next(BlockBackend *blk);
/* Waits until no request is in flight through the backend. */
void blk_drain(BlockBackend *blk);

/* Any thread. */
BlockDriverState *blk_bs(BlockBackend *blk);
BlockAcctStats *blk_get_stats(BlockBackend *blk);
BlockBackend *blk_from_stats(BlockAcctStats *stats);

#endif
