/*
 * Bookkeeping every request of a node's request path relies on: the bound
 * checks on offsets, lengths and vectors, tracked requests with their
 * serialisation and waiting rules, the cluster and subcluster rounding, and
 * the slow-request report of tracked requests.
 *
 * Locking: a node's tracked_requests, every blocked_by and the waiting on a
 * request's waiters are guarded by the node's reqs_lock; a wait releases it
 * while the coroutine sleeps. serialising_in_flight is atomic and read
 * without the lock, so that nodes without serialising requests never take
 * it on the common path. Waiters of an ending request are woken after the
 * lock is released: nobody can start waiting on a request that is off the
 * list any more.
 */
#include <errno.h>
#include <limits.h>

#include "block/io/io-internal.h"
#include "block/io/io-messages.h"
#include "block/io/accounting.h"
#include "util/async/timer.h"
#include "util/iov.h"
#include "util/macros.h"

std::atomic<uint64_t> BLOCK_LATENCY_THRESHOLD_NS{0};

void bdrv_global_latency_threshold(uint32_t threshold_ms)
{
    BLOCK_LATENCY_THRESHOLD_NS.store((uint64_t)threshold_ms * 1000000,
                                     std::memory_order_relaxed);
}

/* ---- Bound checks ---- */

int bdrv_check_yiov_request_failed(int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                                   size_t yiov_offset, Error **errp)
{
    /* Each comparison can only be made once the ones before it have passed. */
    if (offset < 0) {
        error_setg(errp, IO_MSG_OFFSET_NEGATIVE, offset);
        return -EIO;
    }
    if (bytes < 0) {
        error_setg(errp, IO_MSG_BYTES_NEGATIVE, bytes);
        return -EIO;
    }
    if (bytes > BDRV_REQUEST_MAX_END) {
        error_setg(errp, IO_MSG_BYTES_TOO_LARGE, bytes, (int64_t)BDRV_REQUEST_MAX_END);
        return -EIO;
    }
    if (offset > BDRV_REQUEST_MAX_END) {
        error_setg(errp, IO_MSG_OFFSET_TOO_LARGE, offset, (int64_t)BDRV_REQUEST_MAX_END);
        return -EIO;
    }
    if (offset > BDRV_REQUEST_MAX_END - bytes) {
        error_setg(errp, IO_MSG_SUM_TOO_LARGE, offset, bytes, (int64_t)BDRV_REQUEST_MAX_END);
        return -EIO;
    }
    if (!yiov) {
        return 0;
    }
    if (yiov_offset > yiov->size) {
        error_setg(errp, IO_MSG_YIOV_OFFSET_OVERFLOW, yiov_offset, yiov->size);
        return -EIO;
    }
    if ((uint64_t)bytes > yiov->size - yiov_offset) {
        error_setg(errp, IO_MSG_YIOV_BYTES_OVERFLOW, bytes, yiov_offset, yiov->size);
        return -EIO;
    }
    return 0;
}

/* ---- Tracked requests ---- */

static const char *tracked_type_name(BdrvTrackedRequestType type)
{
    unsigned index = type;
    return index < ARRAY_SIZE(IO_TRACKED_TYPE_NAMES) ? IO_TRACKED_TYPE_NAMES[index]
                                                     : IO_TRACKED_TYPE_UNKNOWN;
}

void tracked_request_begin(BdrvTrackedRequest *req, BlockDriverState *bs, int64_t offset,
                           int64_t bytes, BdrvTrackedRequestType type)
{
    bdrv_check_request(offset, bytes, &error_abort);

    /*
     * Field by field rather than cleared whole first: every request of
     * every node passes here, and the link is set by the insertion below.
     */
    req->bs = bs;
    req->offset = offset;
    req->bytes = bytes;
    req->type = type;
    req->serialising = false;
    req->overlap_offset = offset;
    req->overlap_bytes = bytes;
    req->co = yova_coroutine_self();
    req->blocked_by = nullptr;
    req->start_time_ns = 0;
    yova_co_queue_init(&req->waiters);
    /* Timestamps cost a clock read: only while someone wants slow requests reported. */
    if (BLOCK_LATENCY_THRESHOLD_NS.load(std::memory_order_relaxed)) {
        req->start_time_ns = get_clock();
    }

    YovaMutexGuard guard(&bs->reqs_lock);
    YLIST_INSERT_HEAD(&bs->tracked_requests, req, list);
}

static void tracked_request_report_slow(BdrvTrackedRequest *req)
{
    uint64_t threshold = BLOCK_LATENCY_THRESHOLD_NS.load(std::memory_order_relaxed);
    if (!req->start_time_ns || !threshold) {
        return;
    }
    uint64_t elapsed = get_clock() - req->start_time_ns;
    if (elapsed > threshold) {
        block_report_long_io(req->bs, elapsed, tracked_type_name(req->type), req->bytes);
    }
}

void tracked_request_end(BdrvTrackedRequest *req)
{
    tracked_request_report_slow(req);
    if (req->serialising) {
        std::atomic_ref(req->bs->serialising_in_flight).fetch_sub(1);
    }
    {
        YovaMutexGuard guard(&req->bs->reqs_lock);
        YLIST_REMOVE(req, list);
    }
    yova_co_queue_restart_all(&req->waiters);
}

/* Whether [a, a + n) and [b, b + m) overlap; an empty range inside the other counts. */
static bool tracked_request_overlaps(BdrvTrackedRequest *req, int64_t offset, int64_t bytes)
{
    bdrv_check_request(offset, bytes, &error_abort);
    if (offset >= req->overlap_offset + req->overlap_bytes) {
        return false;
    }
    if (req->overlap_offset >= offset + bytes) {
        return false;
    }
    return true;
}

BdrvTrackedRequest *bdrv_find_conflicting_request(BdrvTrackedRequest *self)
{
    BdrvTrackedRequest *req;

    YLIST_FOREACH (req, &self->bs->tracked_requests, list) {
        if (req == self || (!req->serialising && !self->serialising)) {
            continue;
        }
        if (!tracked_request_overlaps(req, self->overlap_offset, self->overlap_bytes)) {
            continue;
        }
        /* A request waiting for itself would never wake. */
        assert(yova_coroutine_self() != req->co);
        /*
         * One that already waits, directly or through others, is not waited
         * for: it might be waiting for us, and the one it waits for comes
         * further down the list.
         */
        if (!req->blocked_by) {
            return req;
        }
    }
    return nullptr;
}

void bdrv_wait_serialising_requests_locked(BdrvTrackedRequest *self)
{
    BdrvTrackedRequest *req;

    while ((req = bdrv_find_conflicting_request(self))) {
        self->blocked_by = req;
        yova_co_queue_wait(&req->waiters, &self->bs->reqs_lock);
        self->blocked_by = nullptr;
    }
}

void bdrv_wait_serialising_requests(BdrvTrackedRequest *self)
{
    BlockDriverState *bs = self->bs;

    if (!std::atomic_ref(bs->serialising_in_flight).load()) {
        return;
    }
    YovaMutexGuard guard(&bs->reqs_lock);
    bdrv_wait_serialising_requests_locked(self);
}

void tracked_request_set_serialising(BdrvTrackedRequest *req, uint64_t align)
{
    assert(is_power_of_2(align));
    bdrv_check_request(req->offset, req->bytes, &error_abort);

    int64_t overlap_offset = req->offset & ~(int64_t)(align - 1);
    int64_t overlap_bytes = ROUND_UP(req->offset + req->bytes, (int64_t)align) - overlap_offset;

    if (!req->serialising) {
        std::atomic_ref(req->bs->serialising_in_flight).fetch_add(1);
        req->serialising = true;
    }
    req->overlap_offset = MIN(req->overlap_offset, overlap_offset);
    req->overlap_bytes = MAX(req->overlap_bytes, overlap_bytes);
}

void bdrv_make_request_serialising(BdrvTrackedRequest *req, uint64_t align)
{
    YovaMutexGuard guard(&req->bs->reqs_lock);
    tracked_request_set_serialising(req, align);
    bdrv_wait_serialising_requests_locked(req);
}

BdrvTrackedRequest *bdrv_co_get_self_request(BlockDriverState *bs)
{
    Coroutine *self = yova_coroutine_self();
    BdrvTrackedRequest *req;

    YovaMutexGuard guard(&bs->reqs_lock);
    YLIST_FOREACH (req, &bs->tracked_requests, list) {
        if (req->co == self) {
            return req;
        }
    }
    return nullptr;
}

/* ---- Cluster rounding ---- */

int64_t bdrv_get_cluster_size(BlockDriverState *bs)
{
    BlockDriverInfo bdi;
    int ret = bdrv_co_get_info(bs, &bdi);
    if (ret < 0 || bdi.cluster_size == 0) {
        return bs->bl.request_alignment;
    }
    return bdi.cluster_size;
}

void bdrv_round_to_subclusters(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               int64_t *cluster_offset, int64_t *cluster_bytes)
{
    BlockDriverInfo bdi;

    if (bdrv_co_get_info(bs, &bdi) < 0 || bdi.subcluster_size == 0) {
        *cluster_offset = offset;
        *cluster_bytes = bytes;
        return;
    }
    /* Division, not masks: subcluster sizes need not be powers of two. */
    int64_t c = bdi.subcluster_size;
    *cluster_offset = YOVA_ALIGN_DOWN(offset, c);
    *cluster_bytes = YOVA_ALIGN_UP(offset - *cluster_offset + bytes, c);
}
