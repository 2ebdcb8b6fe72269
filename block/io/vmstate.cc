/*
 * Batched VM-state save and load (see block/io/vmstate.h).
 *
 * A save batch (bs->vmstate_save_task) always has a current buffer with
 * room: a full one is handed to the pool at once and a fresh one begins
 * where it ended. A load batch (bs->vmstate_load_task) keeps each of its
 * buffers in exactly one of loaded and loading, unless a failed read freed
 * it; a buffer the reader has passed is sent to fetch the range after the
 * last one. The batches live on the node that has the driver slots.
 */
#include "block/io/vmstate.h"

#include <errno.h>
#include <sys/uio.h>

#include <algorithm>

#include "block/graph/graph-lock.h"
#include "block/io/aio-task.h"
#include "block/io/co-wrappers.h"
#include "block/io/io-ops-internal.h"
#include "util/iov.h"
#include "util/memalign.h"
#include "util/queue.h"

/* Background tasks per batch. */
#define BDRV_VMSTATE_WORKERS_MAX 8
/* The smallest batch buffer. */
#define BDRV_VMSTATE_MIN_BUF_SIZE 0x100000

// One buffer of the save batch and the write that will flush it. The AioTask must stay the first
// member, since the entry function casts the task pointer back to this struct.
typedef struct VmstateSaveTask {
    AioTask task;
    BlockDriverState *bs;
    int64_t offset; /* VM-state position of buf[0] */
    uint8_t *buf;
    int64_t bytes; /* filled so far */
} VmstateSaveTask;

// Created by the first save and freed by finalising. The buffer size is worked out once and holds
// for the whole batch.
struct VmstateSaveState {
    AioTaskPool *pool;
    VmstateSaveTask *current;
    int64_t buf_size;
};

// Covers [offset, offset + bytes). The size is fixed at allocation, while the offset changes each
// time the buffer is sent out again.
typedef struct VmstateLoadBuffer {
    uint8_t *data;
    int64_t offset;
    int64_t bytes;
    YLIST_ENTRY(VmstateLoadBuffer) list;
} VmstateLoadBuffer;

struct VmstateLoadState {
    AioTaskPool *pool;
    int64_t pos; /* where the reader is expected next */
    // Start of the next range to request; it moves forward only, so no range is prefetched twice
    // in a batch.
    int64_t prefetch_offset;
    int32_t buffer_count;
    YLIST_HEAD(, VmstateLoadBuffer) loaded;
    YLIST_HEAD(, VmstateLoadBuffer) loading;
    // Readers whose position lies in a buffer still being read.
    CoQueue waiters;
};

// Like the save task, needs its AioTask first for the cast in the entry function.
typedef struct VmstateLoadTask {
    AioTask task;
    BlockDriverState *bs;
    VmstateLoadBuffer *buffer;
} VmstateLoadTask;

/* The node's cluster size, or its request alignment, and at least 1 MiB. */
static int64_t bdrv_vmstate_buf_size(BlockDriverState *bs)
{
    BlockDriverInfo bdi = {};
    int64_t size = bs->bl.request_alignment;

    // No info or no cluster size leaves the request alignment. A 64 KiB cluster ends up as 1 MiB,
    // a 2 MiB cluster stays 2 MiB.
    if (bdrv_co_get_info(bs, &bdi) == 0 && bdi.cluster_size > 0) {
        size = bdi.cluster_size;
    }
    return std::max<int64_t>(size, BDRV_VMSTATE_MIN_BUF_SIZE);
}

/* A vector over len bytes of buf, in iov. */
static void bdrv_vmstate_iovec(YOVAIOVector *yiov, struct iovec *iov, void *buf, size_t len)
{
    iov->iov_base = buf;
    iov->iov_len = len;
    // The vector refers to the caller's iov instead of copying it, so iov must live as long as
    // yiov is in use.
    yova_iovec_init_external(yiov, iov, 1);
}

/* ---- Save ---- */

static int bdrv_co_vmstate_save_task_entry(AioTask *task)
{
    VmstateSaveTask *t = reinterpret_cast<VmstateSaveTask *>(task);
    int ret = 0;

    // Zero when finalising right after a buffer was filled exactly; the driver is then not called.
    if (t->bytes) {
        // The save call that filled this buffer may have returned long ago, so the write holds its
        // own in-flight reference.
        BdrvInFlightGuard in_flight(t->bs);
        struct iovec iov;
        YOVAIOVector yiov;
        bdrv_vmstate_iovec(&yiov, &iov, t->buf, t->bytes);
        ret = t->bs->drv->bdrv_co_save_vmstate(t->bs, &yiov, t->offset);
    }
    yova_vfree(t->buf);
    return ret;
}

static VmstateSaveTask *bdrv_vmstate_save_task_new(BlockDriverState *bs, int64_t offset,
                                                   int64_t size)
{
    VmstateSaveTask *t = g_new0(VmstateSaveTask, 1);

    t->task.func = bdrv_co_vmstate_save_task_entry;
    t->bs = bs;
    t->offset = offset;
    t->buf = static_cast<uint8_t *>(yova_blockalign(bs, size));
    return t;
}

// Gathers consecutive saves into large buffers written in the background. Success may mean only
// that the data was copied: a write error shows up in a later save or when finalising. The first
// save may begin at any position.
static int bdrv_co_do_save_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos)
{
    VmstateSaveState *state = bs->vmstate_save_task;

    if (!state) {
        state = g_new0(VmstateSaveState, 1);
        state->pool = aio_task_pool_new(BDRV_VMSTATE_WORKERS_MAX);
        state->buf_size = bdrv_vmstate_buf_size(bs);
        state->current = bdrv_vmstate_save_task_new(bs, pos, state->buf_size);
        bs->vmstate_save_task = state;
    }
    // An earlier background write failed, so no more data is accepted into the batch.
    if (int ret = aio_task_pool_status(state->pool)) {
        return ret;
    }

    VmstateSaveTask *t = state->current;
    // Out of sequence: straight to the driver, leaving the batch as it was. With offset 0 and 300
    // bytes filled, position 300 is appended while position 100 goes direct.
    if (pos != t->offset + t->bytes) {
        return bs->drv->bdrv_co_save_vmstate(bs, yiov, pos);
    }
    for (size_t done = 0; done < yiov->size;) {
        // At least 1, as the current buffer has room. With 1 MiB buffers and 100 bytes of room, a
        // 300-byte request puts 100 here and 200 into the next buffer.
        size_t n = std::min<size_t>(yiov->size - done, state->buf_size - t->bytes);
        yova_iovec_to_buf(yiov, done, t->buf + t->bytes, n);
        t->bytes += n;
        done += n;
        if (t->bytes == state->buf_size) {
            // Replaced before the start: afterwards t belongs to the pool and its buffer may be
            // gone, and another save must find a current buffer with room.
            state->current =
                bdrv_vmstate_save_task_new(bs, t->offset + t->bytes, state->buf_size);
            aio_task_pool_start_task(state->pool, &t->task);
            t = state->current;
        }
    }
    return 0;
}

/* ---- Load ---- */

static int bdrv_co_vmstate_load_task_entry(AioTask *task)
{
    VmstateLoadTask *t = reinterpret_cast<VmstateLoadTask *>(task);
    VmstateLoadBuffer *b = t->buffer;
    // Found through the node, so vmstate_load_task must be set before the first prefetch starts
    // and stay valid until the last one ends.
    VmstateLoadState *state = t->bs->vmstate_load_task;
    int ret;

    {
        BdrvInFlightGuard in_flight(t->bs);
        struct iovec iov;
        YOVAIOVector yiov;
        bdrv_vmstate_iovec(&yiov, &iov, b->data, b->bytes);
        ret = t->bs->drv->bdrv_co_load_vmstate(t->bs, &yiov, b->offset);
    }
    // Left on the loading list until the read is over, so that a reader looking for this range
    // knows to wait.
    YLIST_REMOVE(b, list);
    if (ret < 0) {
        state->buffer_count--;
        yova_vfree(b->data);
        g_free(b);
    } else {
        YLIST_INSERT_HEAD(&state->loaded, b, list);
    }
    // On failure too, or a reader waiting for this very range would sleep on. Those woken search
    // the lists again.
    yova_co_queue_restart_all(&state->waiters);
    return ret;
}

/* Sends b to read [prefetch_offset, + its size) and moves the prefetch point on. */
static void bdrv_vmstate_prefetch(BlockDriverState *bs, VmstateLoadState *state,
                                  VmstateLoadBuffer *b)
{
    VmstateLoadTask *t = g_new0(VmstateLoadTask, 1);

    b->offset = state->prefetch_offset;
    // Must precede the start: the task takes the buffer off this list, and readers look for the
    // range here.
    YLIST_INSERT_HEAD(&state->loading, b, list);
    state->prefetch_offset += b->bytes;
    t->task.func = bdrv_co_vmstate_load_task_entry;
    t->bs = bs;
    t->buffer = b;
    aio_task_pool_start_task(state->pool, &t->task);
}

// Fills the window ahead of the reader: with 1 MiB buffers, eight reads cover [0, 8 MiB).
static void bdrv_co_loadvmstate_start(BlockDriverState *bs, VmstateLoadState *state)
{
    int64_t size = bdrv_vmstate_buf_size(bs);

    for (int i = 0; i < BDRV_VMSTATE_WORKERS_MAX; i++) {
        VmstateLoadBuffer *b = g_new0(VmstateLoadBuffer, 1);
        b->data = static_cast<uint8_t *>(yova_blockalign(bs, size));
        b->bytes = size;
        state->buffer_count++;
        bdrv_vmstate_prefetch(bs, state, b);
    }
}

// Serves both lists; an empty one gives null. The end is exclusive, so a position at offset +
// bytes belongs to the following buffer.
static VmstateLoadBuffer *bdrv_vmstate_find(VmstateLoadBuffer *first, int64_t pos)
{
    for (VmstateLoadBuffer *b = first; b; b = YLIST_NEXT(b, list)) {
        if (pos >= b->offset && pos < b->offset + b->bytes) {
            return b;
        }
    }
    return nullptr;
}

// Serves sequential reads from the prefetched buffers, waiting where a read is still under way.
// Each buffer used up goes back out for the range beyond the window, so the window moves along
// with the reader.
static int bdrv_co_do_load_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos)
{
    VmstateLoadState *state = bs->vmstate_load_task;

    if (!state) {
        // Only a read at position 0 opens a batch; without one, other positions go directly to the
        // driver.
        if (pos != 0) {
            return bs->drv->bdrv_co_load_vmstate(bs, yiov, pos);
        }
        state = g_new0(VmstateLoadState, 1);
        state->pool = aio_task_pool_new(BDRV_VMSTATE_WORKERS_MAX);
        YLIST_INIT(&state->loaded);
        YLIST_INIT(&state->loading);
        yova_co_queue_init(&state->waiters);
        // Before the prefetches, whose tasks fetch the state from the node.
        bs->vmstate_load_task = state;
        bdrv_co_loadvmstate_start(bs, state);
    }
    // A read elsewhere bypasses the batch and leaves state->pos alone, so the sequential reader
    // can resume afterwards.
    if (pos != state->pos) {
        return bs->drv->bdrv_co_load_vmstate(bs, yiov, pos);
    }

    for (size_t done = 0; done < yiov->size;) {
        // Checked for every piece, since background reads can fail while this coroutine waits.
        if (int ret = aio_task_pool_status(state->pool)) {
            return ret;
        }
        VmstateLoadBuffer *b = bdrv_vmstate_find(YLIST_FIRST(&state->loaded), state->pos);
        if (!b) {
            if (bdrv_vmstate_find(YLIST_FIRST(&state->loading), state->pos)) {
                yova_co_queue_wait(&state->waiters, nullptr);
                continue;
            }
            /* Its buffer failed: the driver answers for the whole request. */
            return bs->drv->bdrv_co_load_vmstate(bs, yiov, pos);
        }
        // Up to the buffer's end at most. With 100 bytes left in it, a 300-byte read takes those,
        // then 200 from the buffer that follows.
        size_t n = std::min<size_t>(yiov->size - done, b->offset + b->bytes - state->pos);
        yova_iovec_from_buf(yiov, done, b->data + (state->pos - b->offset), n);
        state->pos += n;
        done += n;
        // Used up. The first of eight 1 MiB buffers goes from offset 0 to 8 MiB. It has one list
        // link, so it must leave loaded before the prefetch puts it on loading.
        if (state->pos == b->offset + b->bytes) {
            YLIST_REMOVE(b, list);
            bdrv_vmstate_prefetch(bs, state, b);
        }
    }
    return aio_task_pool_status(state->pool);
}

/* ---- Entry points ---- */

int bdrv_co_writev_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos)
{
    assert_bdrv_graph_readable();
    if (int ret = bdrv_check_yiov_request(pos, yiov->size, yiov, 0, nullptr)) {
        return ret;
    }
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    BdrvInFlightGuard in_flight(bs);
    // The first node down the primary chain with the slot handles the request and owns the batch.
    // Every node passed on the way keeps its in-flight reference until the call returns.
    if (bs->drv->bdrv_co_save_vmstate) {
        return bdrv_co_do_save_vmstate(bs, yiov, pos);
    }
    if (BdrvChild *c = bdrv_primary_child(bs)) {
        return bdrv_co_writev_vmstate(c->bs, yiov, pos);
    }
    return -ENOTSUP;
}

int bdrv_co_readv_vmstate(BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos)
{
    assert_bdrv_graph_readable();
    if (int ret = bdrv_check_yiov_request(pos, yiov->size, yiov, 0, nullptr)) {
        return ret;
    }
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    BdrvInFlightGuard in_flight(bs);
    if (bs->drv->bdrv_co_load_vmstate) {
        return bdrv_co_do_load_vmstate(bs, yiov, pos);
    }
    if (BdrvChild *c = bdrv_primary_child(bs)) {
        return bdrv_co_readv_vmstate(c->bs, yiov, pos);
    }
    return -ENOTSUP;
}

/*
 * The node that holds the batch: requests went down primary children to
 * the first node with the slot, so finalising follows the same edges (a
 * filter's primary child may be its backing edge, not a file edge).
 */
static BlockDriverState *bdrv_vmstate_node(BlockDriverState *bs, bool save)
{
    // Save and load slots are looked up separately, so the two batches may sit on different nodes.
    // The walk also ends at a node without a driver or primary child.
    while (bs->drv && !(save ? bs->drv->bdrv_co_save_vmstate : bs->drv->bdrv_co_load_vmstate)) {
        BdrvChild *c = bdrv_primary_child(bs);
        if (!c) {
            break;
        }
        bs = c->bs;
    }
    return bs;
}

static int bdrv_co_finalize_save_vmstate(BlockDriverState *bs)
{
    bs = bdrv_vmstate_node(bs, true);
    VmstateSaveState *state = bs->vmstate_save_task;
    if (!state) {
        return 0;
    }
    // The partly filled last buffer still has to be written. After a failure it is dropped, and
    // freed here because the pool never received it.
    if (aio_task_pool_status(state->pool) == 0) {
        /* An empty buffer is only freed. */
        aio_task_pool_start_task(state->pool, &state->current->task);
    } else {
        yova_vfree(state->current->buf);
        g_free(state->current);
    }
    // The status is final only once all writes have ended, the one just started included.
    aio_task_pool_wait_all(state->pool);
    int ret = aio_task_pool_status(state->pool);
    aio_task_pool_free(state->pool);
    g_free(state);
    bs->vmstate_save_task = nullptr;
    return ret;
}

static int bdrv_co_finalize_load_vmstate(BlockDriverState *bs)
{
    bs = bdrv_vmstate_node(bs, false);
    VmstateLoadState *state = bs->vmstate_load_task;
    if (!state) {
        return 0;
    }
    // Running tasks still use the state and its lists, so nothing may be freed before they finish.
    aio_task_pool_wait_all(state->pool);
    int ret = aio_task_pool_status(state->pool);
    aio_task_pool_free(state->pool);
    // Each finished task took its buffer off loading; those whose read failed are already freed,
    // which leaves just the loaded ones.
    assert(YLIST_EMPTY(&state->loading));
    while (VmstateLoadBuffer *b = YLIST_FIRST(&state->loaded)) {
        YLIST_REMOVE(b, list);
        yova_vfree(b->data);
        g_free(b);
    }
    g_free(state);
    bs->vmstate_load_task = nullptr;
    return ret;
}

// Both batches are torn down even if the first reports an error. The save error wins: -EIO from
// save and -ENOSPC from load give -EIO.
int bdrv_co_finalize_vmstate(BlockDriverState *bs)
{
    int save_ret = bdrv_co_finalize_save_vmstate(bs);
    int load_ret = bdrv_co_finalize_load_vmstate(bs);

    return save_ret < 0 ? save_ret : load_ret < 0 ? load_ret : 0;
}

// Returns size or a negative errno, never a partial count. The const_cast is there because an
// iovec has no const base; saving only reads the buffer.
int bdrv_save_vmstate(BlockDriverState *bs, const uint8_t *buf, int64_t pos, int size)
{
    struct iovec iov;
    YOVAIOVector yiov;

    bdrv_vmstate_iovec(&yiov, &iov, const_cast<uint8_t *>(buf), size);
    int ret = bdrv_writev_vmstate(bs, &yiov, pos);
    return ret < 0 ? ret : size;
}

// The same convention for loading: any non-negative result is reported as the full size.
int bdrv_load_vmstate(BlockDriverState *bs, uint8_t *buf, int64_t pos, int size)
{
    struct iovec iov;
    YOVAIOVector yiov;

    bdrv_vmstate_iovec(&yiov, &iov, buf, size);
    int ret = bdrv_readv_vmstate(bs, &yiov, pos);
    return ret < 0 ? ret : size;
}
