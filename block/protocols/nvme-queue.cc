/*
 * NVMe queue pairs: a submission ring the driver fills with 64-byte
 * commands and a completion ring the controller fills with 16-byte
 * entries, each with its doorbell, and the fixed pool of request slots
 * that give commands their identifiers (slot index + 1) and PRP list
 * pages. Nothing is allocated per command.
 *
 * Submission copies the command into the ring under `lock` and leaves the
 * doorbell to a deferred call, so a batch of submissions costs one
 * doorbell write. Completion processing runs in the node's event-loop
 * thread with `lock` held, released around each callback; a callback that
 * runs the event loop lets the queue's completion bottom half carry on
 * with the entries after it. The early phase checks of polling read the
 * completion ring without `lock`.
 */
#include <errno.h>
#include <string.h>

#include <atomic>

#include "block/protocols/nvme-internal.h"
#include "block/protocols/nvme-messages.h"
#include "block/trace.h"
#include "util/async/aio-wait.h"
#include "util/async/defer-call.h"
#include "util/error-report.h"
#include "util/macros.h"
#include "util/memalign.h"
#include "util/osdep.h"

/* ---- Memory of a queue pair ---- */

static void *nvme_alloc_dma_memory(size_t size, size_t align)
{
    void *p = yova_try_memalign(align, size);
    if (p) {
        memset(p, 0, size);
    }
    return p;
}

/*
 * DMA memory sizes are rounded up to the controller page as well as the
 * host page: IOVAs are handed out in order, so equal rounding everywhere
 * keeps every IOVA aligned to the controller page, as ring bases and PRP
 * entries must be.
 */
static size_t nvme_dma_align(NVMeNodeState *s)
{
    return MAX(s->page_size, (size_t)yova_real_host_page_size());
}

bool nvme_init_queue(NVMeNodeState *s, NVMeRing *q, size_t nentries, size_t entry_bytes,
                     Error **errp)
{
    size_t bytes = ROUND_UP(nentries * entry_bytes, nvme_dma_align(s));

    q->head = q->tail = 0;
    q->ring = static_cast<uint8_t *>(nvme_alloc_dma_memory(bytes, nvme_dma_align(s)));
    if (!q->ring) {
        error_setg(errp, NVME_MSG_ALLOC_QUEUE);
        return false;
    }
    if (yova_vfio_dma_map(s->vfio_device, q->ring, bytes, false, &q->iova, errp) < 0) {
        error_prepend(errp, NVME_MSG_MAP_QUEUE);
        return false;
    }
    return true;
}

void nvme_free_queue_pair(NVMeQueuePair *q)
{
    trace_nvme_free_queue_pair(q->index, q, &q->cq, &q->sq);
    if (q->completion_task) {
        yova_bh_delete(q->completion_task);
    }
    yova_vfree(q->prp_pages);
    yova_vfree(q->sq.ring);
    yova_vfree(q->cq.ring);
    yova_mutex_destroy(&q->lock);
    g_free(q);
}

static volatile uint32_t *nvme_doorbell(NVMeNodeState *s, unsigned idx, bool completion)
{
    size_t words = (2 * idx + (completion ? 1 : 0)) * s->doorbell_stride / sizeof(uint32_t);
    return s->doorbell_area + words;
}

NVMeQueuePair *nvme_create_queue_pair(NVMeNodeState *s, AioContext *aio_context, unsigned idx,
                                      size_t size, Error **errp)
{
    NVMeQueuePair *q = g_try_new0(NVMeQueuePair, 1);
    size_t prp_bytes = ROUND_UP(s->page_size * NVME_NUM_REQS, nvme_dma_align(s));
    uint64_t prp_iova;

    if (!q) {
        error_setg(errp, NVME_MSG_ALLOC_QUEUE_PAIR);
        return nullptr;
    }
    trace_nvme_create_queue_pair(idx, q, size, aio_context,
                                 event_notifier_get_fd(&s->interrupt_notifier));
    q->prp_pages = static_cast<uint8_t *>(nvme_alloc_dma_memory(prp_bytes, nvme_dma_align(s)));
    yova_mutex_init(&q->lock);
    q->owner = s;
    q->index = idx;
    yova_co_queue_init(&q->free_waiters);
    q->completion_task = aio_bh_new_full(aio_context, nvme_process_completion_bh, q,
                                         "nvme_process_completion_bh", nullptr);
    if (!q->prp_pages) {
        error_setg(errp, NVME_MSG_ALLOC_PRP_PAGES);
        goto fail;
    }
    if (yova_vfio_dma_map(s->vfio_device, q->prp_pages, prp_bytes, false, &prp_iova, errp) <
        0) {
        error_prepend(errp, NVME_MSG_MAP_DMA);
        goto fail;
    }
    q->free_head = -1;
    for (int i = 0; i < NVME_NUM_REQS; i++) {
        NVMeRequest *req = &q->requests[i];
        req->cid = i + 1;
        req->next_free = q->free_head;
        q->free_head = i;
        req->prp_page = q->prp_pages + i * s->page_size;
        req->prp_page_iova = prp_iova + i * s->page_size;
    }
    if (!nvme_init_queue(s, &q->sq, size, NVME_SQ_ENTRY_BYTES, errp)) {
        goto fail;
    }
    q->sq.doorbell = nvme_doorbell(s, idx, false);
    if (!nvme_init_queue(s, &q->cq, size, NVME_CQ_ENTRY_BYTES, errp)) {
        goto fail;
    }
    q->cq.doorbell = nvme_doorbell(s, idx, true);
    return q;

fail:
    nvme_free_queue_pair(q);
    return nullptr;
}

/* ---- Slots ---- */

static NVMeRequest *nvme_unlink_free_req(NVMeQueuePair *q)
{
    NVMeRequest *req = &q->requests[q->free_head];
    q->free_head = req->next_free;
    req->next_free = -1;
    return req;
}

NVMeRequest *nvme_get_free_req(NVMeQueuePair *q)
{
    YovaMutexGuard guard(&q->lock);
    while (q->free_head == -1) {
        trace_nvme_free_req_queue_wait(q->owner, q->index);
        yova_co_queue_wait(&q->free_waiters, &q->lock);
    }
    return nvme_unlink_free_req(q);
}

NVMeRequest *nvme_get_free_req_nowait(NVMeQueuePair *q)
{
    YovaMutexGuard guard(&q->lock);
    return q->free_head == -1 ? nullptr : nvme_unlink_free_req(q);
}

/* With q->lock held. */
static void nvme_put_free_req_locked(NVMeQueuePair *q, NVMeRequest *req)
{
    req->next_free = q->free_head;
    q->free_head = req - q->requests;
}

static void nvme_free_req_queue_cb(void *opaque)
{
    NVMeQueuePair *q = static_cast<NVMeQueuePair *>(opaque);

    YovaMutexGuard guard(&q->lock);
    while (q->free_head != -1 && yova_co_enter_next(&q->free_waiters, &q->lock)) {
        /* Each waiter resumed with the lock released, and took its slot. */
    }
}

/* With q->lock held. */
static void nvme_wake_free_req_locked(NVMeQueuePair *q)
{
    if (!yova_co_queue_empty(&q->free_waiters)) {
        aio_bh_schedule_oneshot_full(q->owner->context, nvme_free_req_queue_cb, q,
                                     "nvme_free_req_queue_cb");
    }
}

void nvme_put_free_req_and_wake(NVMeQueuePair *q, NVMeRequest *req)
{
    YovaMutexGuard guard(&q->lock);
    nvme_put_free_req_locked(q, req);
    nvme_wake_free_req_locked(q);
}

/* ---- Completion ---- */

/*
 * A command failed when its status code or its status code type is not 0:
 * a type other than "generic" with code 0 (a path error, say) is still a
 * failure. Codes 1 and 2 keep their own errno values, all else is -EIO.
 */
static int nvme_translate_error(const NvmeCqe *c)
{
    uint16_t status = (GUINT16_FROM_LE(c->status) >> 1) & NVME_STATUS_CODE_AND_TYPE_MASK;

    if (!status) {
        return 0;
    }
    trace_nvme_error(GUINT32_FROM_LE(c->result), GUINT16_FROM_LE(c->sq_head),
                     GUINT16_FROM_LE(c->sq_id), GUINT16_FROM_LE(c->cid), status);
    switch (status & NVME_STATUS_CODE_MASK) {
    case 1:
        return -ENOSYS;
    case 2:
        return -EINVAL;
    default:
        return -EIO;
    }
}

/*
 * The completion head and phase are written under the queue lock, but the
 * poll handler's cheap check reads them without it: relaxed atomics, so a
 * check that races with the lock holder only sees a slightly old position
 * (the holder goes on processing what it finds).
 */
static int32_t nvme_cq_head(NVMeQueuePair *q)
{
    return std::atomic_ref<int32_t>(q->cq.head).load(std::memory_order_relaxed);
}

static int nvme_cq_phase(NVMeQueuePair *q)
{
    return std::atomic_ref<int>(q->phase).load(std::memory_order_relaxed);
}

/* The status word of the entry at the completion head, read as the controller stored it. */
static uint16_t nvme_cq_head_status(NVMeQueuePair *q)
{
    NvmeCqe *c =
        reinterpret_cast<NvmeCqe *>(&q->cq.ring[nvme_cq_head(q) * NVME_CQ_ENTRY_BYTES]);
    return GUINT16_FROM_LE(
        std::atomic_ref<uint16_t>(c->status).load(std::memory_order_acquire));
}

static void nvme_ring_cq_doorbell(NVMeQueuePair *q)
{
    std::atomic_thread_fence(std::memory_order_release);
    *q->cq.doorbell = GUINT32_TO_LE(q->cq.head);
}

bool nvme_process_completion(NVMeQueuePair *q)
{
    NVMeNodeState *s = q->owner;
    bool progress = false;

    trace_nvme_process_completion(s, q->index, q->inflight);
    /* A callback that runs the event loop lets the entries after it be processed. */
    if (q->completion_task) {
        yova_bh_schedule(q->completion_task);
    }
    assert(q->inflight >= 0);
    while (q->inflight) {
        if ((nvme_cq_head_status(q) & 0x1) == q->phase) {
            break;
        }
        NvmeCqe *c = reinterpret_cast<NvmeCqe *>(&q->cq.ring[q->cq.head * NVME_CQ_ENTRY_BYTES]);
        int ret = nvme_translate_error(c);
        if (ret) {
            std::atomic_ref<uint64_t>(s->counters.completion_errors)
                .fetch_add(1, std::memory_order_relaxed);
        }
        int32_t head = (q->cq.head + 1) % NVME_QUEUE_SIZE;
        std::atomic_ref<int32_t>(q->cq.head).store(head, std::memory_order_relaxed);
        if (!head) {
            std::atomic_ref<int>(q->phase).store(!q->phase, std::memory_order_relaxed);
        }
        unsigned cid = GUINT16_FROM_LE(c->cid);
        if (cid == 0 || cid > NVME_NUM_REQS) {
            warn_report(NVME_MSG_UNEXPECTED_CID, cid, NVME_NUM_REQS);
            continue;
        }
        NVMeRequest *preq = &q->requests[cid - 1];
        assert(preq->cid == (int)cid);
        /* A controller may name a slot that holds no command: nothing to complete. */
        if (!preq->cb) {
            warn_report(NVME_MSG_CID_NOT_IN_FLIGHT, cid);
            continue;
        }
        trace_nvme_complete_command(s, q->index, cid);
        BlockCompletionFunc *cb = preq->cb;
        void *cb_arg = preq->cb_arg;
        nvme_put_free_req_locked(q, preq);
        preq->cb = nullptr;
        preq->cb_arg = nullptr;
        q->inflight--;
        yova_mutex_unlock(&q->lock);
        cb(cb_arg, ret);
        yova_mutex_lock(&q->lock);
        progress = true;
    }
    if (progress) {
        nvme_ring_cq_doorbell(q);
        nvme_wake_free_req_locked(q);
    }
    if (q->completion_task) {
        yova_bh_cancel(q->completion_task);
    }
    return progress;
}

void nvme_process_completion_bh(void *opaque)
{
    NVMeQueuePair *q = static_cast<NVMeQueuePair *>(opaque);

    /*
     * The callback that ran the loop left the doorbell and the waiters
     * behind. The head is read under the lock: a submitter in another
     * thread may be processing completions from its deferred call.
     */
    YovaMutexGuard guard(&q->lock);
    nvme_ring_cq_doorbell(q);
    nvme_wake_free_req_locked(q);
    nvme_process_completion(q);
}

/* ---- Submission ---- */

/* With q->lock held. */
static void nvme_kick(NVMeQueuePair *q)
{
    if (!q->pending_kick) {
        return;
    }
    trace_nvme_kick(q->owner, q->index);
    assert(!(q->sq.tail & 0xff00));
    /* The entries must reach memory before the controller learns of them. */
    std::atomic_thread_fence(std::memory_order_release);
    *q->sq.doorbell = GUINT32_TO_LE(q->sq.tail);
    q->inflight += q->pending_kick;
    q->pending_kick = 0;
}

static void nvme_deferred_fn(void *opaque)
{
    NVMeQueuePair *q = static_cast<NVMeQueuePair *>(opaque);

    YovaMutexGuard guard(&q->lock);
    nvme_kick(q);
    nvme_process_completion(q);
}

static void nvme_trace_command(const NvmeCmd *cmd)
{
    if (!trace_event_check(&_TRACE_NVME_SUBMIT_COMMAND_RAW_DSTATE)) {
        return;
    }
    const uint8_t *b = reinterpret_cast<const uint8_t *>(cmd);
    for (size_t i = 0; i < sizeof(*cmd); i += 8) {
        trace_nvme_submit_command_raw(b[i], b[i + 1], b[i + 2], b[i + 3], b[i + 4], b[i + 5],
                                      b[i + 6], b[i + 7]);
    }
}

void nvme_submit_command(NVMeQueuePair *q, NVMeRequest *req, NvmeCmd *cmd,
                         BlockCompletionFunc cb, void *opaque)
{
    assert(!req->cb);
    req->cb = cb;
    req->cb_arg = opaque;
    cmd->cid = GUINT16_TO_LE(req->cid);
    trace_nvme_submit_command(q->owner, q->index, req->cid);
    nvme_trace_command(cmd);
    {
        YovaMutexGuard guard(&q->lock);
        memcpy(q->sq.ring + q->sq.tail * NVME_SQ_ENTRY_BYTES, cmd, sizeof(*cmd));
        q->sq.tail = (q->sq.tail + 1) % NVME_QUEUE_SIZE;
        q->pending_kick++;
    }
    defer_call(nvme_deferred_fn, q);
}

/* ---- Polling and the interrupt ---- */

static bool nvme_cq_has_entry(NVMeQueuePair *q)
{
    return (nvme_cq_head_status(q) & 0x1) != nvme_cq_phase(q);
}

bool nvme_poll_queues(NVMeNodeState *s)
{
    bool progress = false;

    for (unsigned i = 0; i < s->queue_count; i++) {
        NVMeQueuePair *q = s->queue_pairs[i];
        trace_nvme_poll_queue(s, q->index);
        /* Cheap check without the lock: nothing written at the head yet. */
        if (!nvme_cq_has_entry(q)) {
            continue;
        }
        YovaMutexGuard guard(&q->lock);
        while (nvme_process_completion(q)) {
            progress = true;
        }
    }
    return progress;
}

static NVMeNodeState *nvme_state_of(EventNotifier *n)
{
    return reinterpret_cast<NVMeNodeState *>(reinterpret_cast<char *>(n) -
                                             offsetof(NVMeNodeState, interrupt_notifier));
}

void nvme_handle_event(EventNotifier *n)
{
    NVMeNodeState *s = nvme_state_of(n);

    trace_nvme_handle_event(s);
    event_notifier_test_and_clear(n);
    nvme_poll_queues(s);
}

bool nvme_poll_cb(void *opaque)
{
    NVMeNodeState *s = nvme_state_of(static_cast<EventNotifier *>(opaque));

    for (unsigned i = 0; i < s->queue_count; i++) {
        if (nvme_cq_has_entry(s->queue_pairs[i])) {
            return true;
        }
    }
    return false;
}

void nvme_poll_ready(EventNotifier *n)
{
    nvme_poll_queues(nvme_state_of(n));
}

/* ---- Waiting for commands ---- */

static void nvme_admin_cmd_sync_cb(void *opaque, int ret)
{
    int *pret = static_cast<int *>(opaque);
    std::atomic_ref<int>(*pret).store(ret, std::memory_order_release);
    aio_wait_kick();
}

int nvme_admin_cmd_sync(BlockDriverState *bs, NvmeCmd *cmd)
{
    NVMeNodeState *s = static_cast<NVMeNodeState *>(bs->opaque);
    NVMeQueuePair *q = s->queue_pairs[0];
    AioContext *ctx = bdrv_get_aio_context(bs);
    int ret = -EINPROGRESS;
    NVMeRequest *req = nvme_get_free_req_nowait(q);

    if (!req) {
        return -EBUSY;
    }
    nvme_submit_command(q, req, cmd, nvme_admin_cmd_sync_cb, &ret);
    AIO_WAIT_WHILE(ctx,
                   std::atomic_ref<int>(ret).load(std::memory_order_acquire) == -EINPROGRESS);
    return ret;
}

/* The waiter's coroutine field once the completion has been seen. */
static Coroutine *const NVME_WAIT_DONE = reinterpret_cast<Coroutine *>(uintptr_t(1));

static void nvme_rw_cb_bh(void *opaque)
{
    aio_co_wake(static_cast<Coroutine *>(opaque));
}

/*
 * The completion may come from another thread than the one that
 * submitted (the node's context thread and the requester's differ): result
 * and coroutine are exchanged atomically, and whichever side comes second
 * decides. A waiter already in place gets exactly one wake-up; a waiter
 * still to come finds the mark and does not wait at all.
 */
static void nvme_rw_cb(void *opaque, int ret)
{
    NVMeCommandWait *data = static_cast<NVMeCommandWait *>(opaque);
    AioContext *ctx = data->context;

    std::atomic_ref<int>(data->result).store(ret, std::memory_order_release);
    Coroutine *co = std::atomic_ref<Coroutine *>(data->coroutine)
                        .exchange(NVME_WAIT_DONE, std::memory_order_acq_rel);
    if (co) {
        /* data may be gone once the waiter runs: the bottom half holds the coroutine. */
        aio_bh_schedule_oneshot_full(ctx, nvme_rw_cb_bh, co, "nvme_rw_cb_bh");
    }
}

int nvme_cmd_submit_wait(NVMeQueuePair *q, NVMeRequest *req, NvmeCmd *cmd)
{
    NVMeCommandWait data = {nullptr, -EINPROGRESS, q->owner->context};
    Coroutine *none = nullptr;

    nvme_submit_command(q, req, cmd, nvme_rw_cb, &data);
    if (std::atomic_ref<Coroutine *>(data.coroutine)
            .compare_exchange_strong(none, yova_coroutine_self(), std::memory_order_acq_rel)) {
        yova_coroutine_yield();
    }
    return std::atomic_ref<int>(data.result).load(std::memory_order_acquire);
}
