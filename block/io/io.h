/*
 * The request path of block nodes, as far as the graph core relies on it:
 * drained sections (a node's quiesce counter and its parents' quiesced
 * edges) and the drain-all count.
 *
 * Drained sections are begun and ended in the main thread; a coroutine of
 * any context that asks for one is bounced there and resumed in its own
 * context afterwards. quiesce_counter, quiesced_parent and
 * bdrv_drain_all_count are plain fields under that rule; in_flight is
 * atomic, and its decrement wakes whoever polls for it.
 */
#ifndef BLOCK_IO_H
#define BLOCK_IO_H

#include <errno.h>

#include <atomic>

#include "block/graph/block.h"
#include "util/iov.h"
#include "util/macros.h"

/* Drain-all sections now open; nodes created meanwhile begin one section per open one. */
extern int bdrv_drain_all_count;

void bdrv_parent_drained_begin_single(BdrvChild *c);
void bdrv_parent_drained_end_single(BdrvChild *c);
/* The class's drained_poll answer; false for a class without one. */
bool bdrv_parent_drained_poll_single(BdrvChild *c);
/*
 * Whether a parent edge other than ignore (and, with skip_node_parents,
 * other than node parents) is busy, or the node has requests in flight.
 */
bool bdrv_drain_poll(BlockDriverState *bs, BdrvChild *ignore, bool skip_node_parents);

/* Begins a drained section leaving the edge parent (may be null) alone; polls if asked. */
void bdrv_do_drained_begin(BlockDriverState *bs, BdrvChild *parent, bool poll);
void bdrv_do_drained_end(BlockDriverState *bs, BdrvChild *parent);
/* Begins a drained section without polling, leaving the edge parent (may be null) alone. */
void bdrv_do_drained_begin_quiesce(BlockDriverState *bs, BdrvChild *parent);
void bdrv_drained_begin(BlockDriverState *bs);
void bdrv_drained_end(BlockDriverState *bs);
/* A polling begin immediately followed by its end. */
void bdrv_drain(BlockDriverState *bs);

void bdrv_drain_all_begin_nopoll(void);
void bdrv_drain_all_begin(void);
void bdrv_drain_all_end(void);
/* A drain-all begin immediately followed by its end. */
void bdrv_drain_all(void);
/* For a node deleted inside drain-all sections: ends them all for this node. */
void bdrv_drain_all_end_quiesce(BlockDriverState *bs);

/* Asserts that the node and, recursively, its children have nothing in flight. */
void bdrv_drain_assert_idle(BlockDriverState *bs);

/* Requests and whatever must keep the node from looking idle; any thread. */
void bdrv_inc_in_flight(BlockDriverState *bs);
/* Drops the count and wakes a thread waiting for it. */
void bdrv_dec_in_flight(BlockDriverState *bs);
void bdrv_wakeup(BlockDriverState *bs);

/* Copy-on-read users of the node (atomic count; any thread); more disables than enables abort. */
void bdrv_enable_copy_on_read(BlockDriverState *bs);
void bdrv_disable_copy_on_read(BlockDriverState *bs);

/* ---- Request limits, bound checks and tracked requests ---- */

/* The largest byte count of one read or data write: INT_MAX rounded down to sectors. */
#define BDRV_REQUEST_MAX_BYTES 0x7ffffe00LL
/* Offset, byte count and their sum are each at most this (2^63 - 2^30). */
#define BDRV_REQUEST_MAX_END BDRV_MAX_LENGTH

typedef enum BdrvTrackedRequestType {
    BDRV_TRACKED_READ = 0,
    BDRV_TRACKED_WRITE = 1,
    BDRV_TRACKED_DISCARD = 2,
    BDRV_TRACKED_TRUNCATE = 3,
} BdrvTrackedRequestType;

/*
 * A request in progress on a node, in the issuing coroutine's frame.
 * tracked_requests, blocked_by and waiting on waiters are guarded by the
 * node's reqs_lock; the overlap range only ever widens.
 */
struct BdrvTrackedRequest {
    BlockDriverState *bs;
    int64_t offset;
    int64_t bytes;
    BdrvTrackedRequestType type;
    bool serialising;
    int64_t overlap_offset;
    int64_t overlap_bytes;
    YLIST_ENTRY(BdrvTrackedRequest) list;
    Coroutine *co;
    CoQueue waiters;
    BdrvTrackedRequest *blocked_by;
    int64_t start_time_ns; /* 0: not recorded (the slow-request threshold was off) */
};

/*
 * The slow-request threshold of tracked requests in nanoseconds (0: off).
 * Set by the main thread, read without a lock by requests of any thread.
 */
extern std::atomic<uint64_t> BLOCK_LATENCY_THRESHOLD_NS;
void bdrv_global_latency_threshold(uint32_t threshold_ms);

/* The first of bdrv_check_yiov_request's checks that fails, with its message; -EIO. */
int bdrv_check_yiov_request_failed(int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                                   size_t yiov_offset, Error **errp);

/*
 * Offsets, lengths and vector ranges the request path accepts: 0 or -EIO
 * with a message. A request meets these checks half a dozen times in every
 * node it passes, so the passing case is inline and only a failure pays
 * for the call that finds its message.
 */
static inline int bdrv_check_yiov_request(int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                                          size_t yiov_offset, Error **errp)
{
    /* With bytes in range, the sum's bound also bounds offset alone. */
    bool range_ok = offset >= 0 && bytes >= 0 && bytes <= BDRV_REQUEST_MAX_END &&
                    offset <= BDRV_REQUEST_MAX_END - bytes;
    /* The vector is looked at only once the range has passed. */
    if (likely(range_ok && (!yiov || (yiov_offset <= yiov->size &&
                                      (uint64_t)bytes <= yiov->size - yiov_offset)))) {
        return 0;
    }
    return bdrv_check_yiov_request_failed(offset, bytes, yiov, yiov_offset, errp);
}

static inline int bdrv_check_request(int64_t offset, int64_t bytes, Error **errp)
{
    return bdrv_check_yiov_request(offset, bytes, nullptr, 0, errp);
}

/* The check of reads and data writes: no message, and at most BDRV_REQUEST_MAX_BYTES. */
static inline int bdrv_check_request32(int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                                       size_t yiov_offset)
{
    int ret = bdrv_check_yiov_request(offset, bytes, yiov, yiov_offset, nullptr);
    if (ret < 0) {
        return ret;
    }
    return bytes > BDRV_REQUEST_MAX_BYTES ? -EIO : 0;
}

/* Makes req serialising at align (a power of two) and waits for what overlaps it. */
void bdrv_make_request_serialising(BdrvTrackedRequest *req, uint64_t align);
/* The calling coroutine's tracked request on bs, or null. */
BdrvTrackedRequest *bdrv_co_get_self_request(BlockDriverState *bs);
/* The driver's cluster size, or the request alignment when it reports none. */
int64_t bdrv_get_cluster_size(BlockDriverState *bs);
/* Widens [offset, offset + bytes) to whole subclusters; unchanged without them. */
void bdrv_round_to_subclusters(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               int64_t *cluster_offset, int64_t *cluster_bytes);

/* ---- Buffers aligned for a node (bs may be null); freed with yova_vfree ---- */

void *yova_blockalign(BlockDriverState *bs, size_t size);
void *yova_blockalign0(BlockDriverState *bs, size_t size);
void *yova_try_blockalign(BlockDriverState *bs, size_t size);
void *yova_try_blockalign0(BlockDriverState *bs, size_t size);

/* ---- Reads and writes (coroutine, graph read lock held) ---- */

/* 0 or a negative errno. Bytes past the node's end read as zeroes. */
int bdrv_co_preadv_part(BdrvChild *child, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                        size_t yiov_offset, BdrvRequestFlags flags);
int bdrv_co_preadv(BdrvChild *child, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                   BdrvRequestFlags flags);
/* A zero write with BDRV_REQ_WRITE_ZEROES (yiov may then be null). */
int bdrv_co_pwritev_part(BdrvChild *child, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                         size_t yiov_offset, BdrvRequestFlags flags);
int bdrv_co_pwritev(BdrvChild *child, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                    BdrvRequestFlags flags);
/* One flat buffer. */
int bdrv_co_pread(BdrvChild *child, int64_t offset, int64_t bytes, void *buf,
                  BdrvRequestFlags flags);
int bdrv_co_pwrite(BdrvChild *child, int64_t offset, int64_t bytes, const void *buf,
                   BdrvRequestFlags flags);
/* The write, then a flush of the child's node; the first error. */
int bdrv_co_pwrite_sync(BdrvChild *child, int64_t offset, int64_t bytes, const void *buf,
                        BdrvRequestFlags flags);
/* Makes the range read as zeroes: a write with BDRV_REQ_WRITE_ZEROES and no vector. */
int bdrv_co_pwrite_zeroes(BdrvChild *child, int64_t offset, int64_t bytes,
                          BdrvRequestFlags flags);
/*
 * Makes the whole node read as zeroes, skipping runs that already do.
 * Anywhere: it reaches the coroutine operations through their wrappers.
 */
int bdrv_make_zero(BdrvChild *child, BdrvRequestFlags flags);

/* ---- Size changes ---- */

/* Tells every parent whose class has a resize callback that the node's size changed. */
void bdrv_co_parent_cb_resize(BlockDriverState *bs);

/* The largest request alignment a driver may demand. */
#define BDRV_REQUEST_MAX_ALIGNMENT 0x40000000u

/*
 * Recomputes bs->bl from the driver and the children that carry the
 * node's data. With tran, an abort restores the limits as they were.
 * Main thread only.
 */
void bdrv_refresh_limits(BlockDriverState *bs, Transaction *tran, Error **errp);

#endif
