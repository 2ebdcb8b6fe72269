/*
 * io_uring engine: a ring of 128 entries whose descriptor the owning event
 * loop watches for completions.
 *
 * Requests live on their submitting coroutines' stacks with their prepared
 * submission entry. They queue in the submit list; the list is copied into
 * free ring slots and submitted when queued plus in-flight requests reach
 * the ring's size, or when the deferred-call section they were issued in
 * ends. Entries the kernel completes with -EAGAIN or -EINTR, and the rest
 * of short transfers, queue again without waking their coroutines.
 *
 * A request whose record is linked in the submit list or copied into the
 * ring must not return to its caller: when a submission fails, requests
 * still in the list complete with the error, and entries already in the
 * ring go with the next submission, which a bottom half makes when nothing
 * is in flight to trigger one. Only the owning event loop's thread touches
 * the state.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "block/protocols/file-posix-internal.h"
#include "block/protocols/raw-aio-internal.h"
#include "block/protocols/raw-aio-messages.h"
#include "block/protocols/raw-aio.h"
#include "block/trace.h"
#include "util/async/coroutine.h"
#include "util/async/defer-call.h"
#include "util/host-os.h"
#include "util/iov.h"
#include "util/queue.h"

typedef struct LuringRequest LuringRequest;
struct LuringRequest {
    Coroutine *co;
    struct io_uring_sqe sqeq;
    int ret; /* -EINPROGRESS until completed */
    YOVAIOVector *yiov;
    int type;
    YSIMPLEQ_ENTRY(LuringRequest) next;
    int total_read;             /* bytes that went through before a resubmission */
    YOVAIOVector resubmit_yiov; /* the rest of yiov, once resubmitted */
};

struct LuringState {
    AioContext *aio_context;
    struct io_uring ring;

    unsigned queued;    /* in the submit list */
    unsigned in_ring;   /* copied into the ring, not yet taken by the kernel */
    unsigned in_flight; /* taken by the kernel */
    bool blocked;       /* the kernel left requests behind: new requests only queue */
    YSIMPLEQ_HEAD(, LuringRequest) submit_queue;

    YOVABH *completion_bh;
};

/* ---- Pure steps ---- */

AioCompletion luring_interpret_completion(int type, int64_t res, bool has_vector, uint64_t size,
                                          uint64_t done)
{
    if (res == -EINTR || res == -EAGAIN) {
        return {AIO_OUTCOME_REQUEUE, 0};
    }
    if (res < 0 || !has_vector) {
        return {AIO_OUTCOME_FINISH, res};
    }
    if ((uint64_t)res + done == size) {
        return {AIO_OUTCOME_FINISH, 0};
    }
    bool rw = type == HOST_AIO_READ || type == HOST_AIO_WRITE;
    if (res > 0) {
        return rw ? AioCompletion{AIO_OUTCOME_SHORT, res}
                  : AioCompletion{AIO_OUTCOME_FINISH, -ENOSPC};
    }
    return type == HOST_AIO_READ ? AioCompletion{AIO_OUTCOME_ZERO_FILL, 0}
                                 : AioCompletion{AIO_OUTCOME_FINISH, -ENOSPC};
}

void luring_prepare(struct io_uring_sqe *sqe, int type, int fd, const struct iovec *iov,
                    int niov, uint64_t offset, int request_flags)
{
    switch (type) {
    case HOST_AIO_WRITE:
        io_uring_prep_writev(sqe, fd, iov, niov, offset);
        if (request_flags & BDRV_REQ_FORCE_UNIT_ACCESS) {
            sqe->rw_flags = RWF_DSYNC;
        }
        break;
    case HOST_AIO_ZONE_APPEND:
        io_uring_prep_writev(sqe, fd, iov, niov, offset);
        break;
    case HOST_AIO_READ:
        io_uring_prep_readv(sqe, fd, iov, niov, offset);
        break;
    case HOST_AIO_FLUSH:
        io_uring_prep_fsync(sqe, fd, IORING_FSYNC_DATASYNC);
        break;
    default:
        /* The host file drivers never hand over another type. */
        fprintf(stderr, LURING_MSG_INVALID_TYPE, "luring_do_submit", type);
        abort();
    }
}

/* ---- Completion ---- */

static void luring_queue(LuringState *s, LuringRequest *req)
{
    YSIMPLEQ_INSERT_TAIL(&s->submit_queue, req, next);
    s->queued++;
}

/* Points the request's entry at the rest of its vector after a short transfer. */
static void luring_resubmit_short_io(LuringState *s, LuringRequest *req, int nread)
{
    trace_luring_resubmit_short_io(s, req, nread);
    req->total_read += nread;
    if (!req->resubmit_yiov.iov) {
        yova_iovec_init(&req->resubmit_yiov, req->yiov->niov);
    } else {
        yova_iovec_reset(&req->resubmit_yiov);
    }
    yova_iovec_concat(&req->resubmit_yiov, req->yiov, req->total_read,
                      req->yiov->size - req->total_read);
    req->sqeq.off += nread;
    req->sqeq.addr = (uint64_t)(uintptr_t)req->resubmit_yiov.iov;
    req->sqeq.len = req->resubmit_yiov.niov;
    luring_queue(s, req);
}

static void luring_finish(LuringState *s, LuringRequest *req, int ret)
{
    req->ret = ret;
    if (req->resubmit_yiov.iov) {
        yova_iovec_destroy(&req->resubmit_yiov);
    }
    assert(yova_coroutine_get_aio_context(req->co) == s->aio_context);
    /* An entered coroutine is inside its own submission and reads the result itself. */
    if (!yova_coroutine_entered(req->co)) {
        aio_co_wake(req->co);
    }
}

/* Returns whether any request was queued again. */
static bool luring_process_completions(LuringState *s)
{
    struct io_uring_cqe *cqe;
    bool requeued = false;

    defer_call_begin();
    /* A coroutine woken below may run a nested loop: that one goes on with the ring. */
    yova_bh_schedule(s->completion_bh);

    while (io_uring_peek_cqe(&s->ring, &cqe) == 0) {
        LuringRequest *req = (LuringRequest *)io_uring_cqe_get_data(cqe);
        int ret = cqe->res;

        io_uring_cqe_seen(&s->ring, cqe);
        s->in_flight--;
        trace_luring_process_completion(s, req, ret);

        uint64_t size = req->yiov ? req->yiov->size : 0;
        AioCompletion c =
            luring_interpret_completion(req->type, ret, req->yiov, size, req->total_read);
        switch (c.outcome) {
        case AIO_OUTCOME_REQUEUE:
            luring_queue(s, req);
            requeued = true;
            continue;
        case AIO_OUTCOME_SHORT:
            luring_resubmit_short_io(s, req, (int)c.result);
            requeued = true;
            continue;
        case AIO_OUTCOME_ZERO_FILL:
            yova_iovec_memset(req->yiov, req->total_read, 0, size - req->total_read);
            luring_finish(s, req, 0);
            break;
        case AIO_OUTCOME_FINISH:
            luring_finish(s, req, (int)c.result);
            break;
        }
    }

    yova_bh_cancel(s->completion_bh);
    defer_call_end();
    return requeued;
}

/* ---- Submission ---- */

/* Copies queued entries into free ring slots, from the head of the list. */
static void luring_fill_ring(LuringState *s)
{
    while (!YSIMPLEQ_EMPTY(&s->submit_queue)) {
        struct io_uring_sqe *sqe = io_uring_get_sqe(&s->ring);
        if (!sqe) {
            break;
        }
        LuringRequest *req = YSIMPLEQ_FIRST(&s->submit_queue);
        *sqe = req->sqeq;
        YSIMPLEQ_REMOVE_HEAD(&s->submit_queue, next);
        s->queued--;
        s->in_ring++;
    }
}

/*
 * After a failed submission: requests still in the list fail with err
 * (their records are on their callers' stacks and nothing would take them
 * otherwise); entries in the ring go with the next submission, which the
 * bottom half makes when no completion is coming to trigger one.
 */
static void luring_submit_failed(LuringState *s, int err)
{
    while (!YSIMPLEQ_EMPTY(&s->submit_queue)) {
        LuringRequest *req = YSIMPLEQ_FIRST(&s->submit_queue);
        YSIMPLEQ_REMOVE_HEAD(&s->submit_queue, next);
        s->queued--;
        luring_finish(s, req, err);
    }
    if (s->in_ring && !s->in_flight) {
        yova_bh_schedule(s->completion_bh);
    }
}

static int ioq_submit(LuringState *s)
{
    int ret = 0;

    for (;;) {
        while (s->queued || s->in_ring) {
            luring_fill_ring(s);
            ret = yova_host_os.io_uring_submit(&s->ring);
            trace_luring_io_uring_submit(s, ret);
            if (ret > 0) {
                unsigned n = MIN((unsigned)ret, s->in_ring);
                s->in_flight += n;
                s->in_ring -= n;
                continue;
            }
            if (ret == -EINTR || ret == -EAGAIN) {
                continue;
            }
            break;
        }
        s->blocked = s->queued > 0 || s->in_ring > 0;
        if (ret < 0) {
            luring_submit_failed(s, ret);
            return ret;
        }
        if (s->in_flight && luring_process_completions(s)) {
            continue; /* requests queued again: submit them */
        }
        return ret;
    }
}

static void luring_deferred_fn(void *opaque)
{
    LuringState *s = (LuringState *)opaque;

    trace_luring_unplug_fn(s, s->blocked, s->queued, s->in_flight);
    if (!s->blocked && (s->queued || s->in_ring)) {
        ioq_submit(s);
    }
}

static void luring_process_completions_and_submit(LuringState *s)
{
    luring_process_completions(s);
    if (s->queued || s->in_ring) {
        ioq_submit(s);
    }
}

int luring_co_submit(BlockDriverState *bs, int fd, uint64_t offset, YOVAIOVector *yiov,
                     int type, int request_flags)
{
    LuringState *s = aio_get_linux_io_uring(yova_get_current_aio_context());
    LuringRequest req = {};

    req.co = yova_coroutine_self();
    req.ret = -EINPROGRESS;
    req.yiov = yiov;
    req.type = type;
    luring_prepare(&req.sqeq, type, fd, yiov ? yiov->iov : NULL, yiov ? yiov->niov : 0, offset,
                   request_flags);
    io_uring_sqe_set_data(&req.sqeq, &req);
    trace_luring_co_submit(bs, s, &req, fd, offset, yiov ? yiov->size : 0, type);

    luring_queue(s, &req);
    trace_luring_do_submit(s, s->blocked, s->queued, s->in_flight);
    if (!s->blocked) {
        if (s->queued + s->in_ring + s->in_flight >= LURING_MAX_ENTRIES) {
            /* A failure reaches this request through its result, like any other. */
            int ret = ioq_submit(s);
            trace_luring_do_submit_done(s, ret);
        } else {
            defer_call(luring_deferred_fn, s);
        }
    }

    while (req.ret == -EINPROGRESS) {
        yova_coroutine_yield();
    }
    return req.ret;
}

bool luring_has_fua(void)
{
    return true;
}

/* ---- Event handlers ---- */

static void yova_luring_completion_bh(void *opaque)
{
    luring_process_completions_and_submit((LuringState *)opaque);
}

static void yova_luring_completion_cb(void *opaque)
{
    luring_process_completions_and_submit((LuringState *)opaque);
}

static bool yova_luring_poll_cb(void *opaque)
{
    LuringState *s = (LuringState *)opaque;

    return io_uring_cq_ready(&s->ring) > 0;
}

static void yova_luring_poll_ready(void *opaque)
{
    luring_process_completions_and_submit((LuringState *)opaque);
}

/* ---- Life ---- */

LuringState *luring_init(Error **errp)
{
    LuringState *s = g_new0(LuringState, 1);
    int rc = yova_host_os.io_uring_queue_init(LURING_MAX_ENTRIES, &s->ring, 0);

    if (rc < 0) {
        error_setg_errno(errp, -rc, "%s", LURING_MSG_INIT_FAILED);
        g_free(s);
        return NULL;
    }
    YSIMPLEQ_INIT(&s->submit_queue);
    trace_luring_init_state(s, sizeof(*s));
    return s;
}

void luring_attach_aio_context(LuringState *s, AioContext *new_context)
{
    s->aio_context = new_context;
    s->completion_bh = aio_bh_new_full(new_context, yova_luring_completion_bh, s,
                                       "yova_luring_completion_bh", NULL);
    aio_set_fd_handler(new_context, s->ring.ring_fd, yova_luring_completion_cb, NULL,
                       yova_luring_poll_cb, yova_luring_poll_ready, s);
}

void luring_detach_aio_context(LuringState *s, AioContext *old_context)
{
    aio_set_fd_handler(old_context, s->ring.ring_fd, NULL, NULL, NULL, NULL, s);
    yova_bh_delete(s->completion_bh);
    s->aio_context = NULL;
}

void luring_cleanup(LuringState *s)
{
    io_uring_queue_exit(&s->ring);
    trace_luring_cleanup_state(s);
    g_free(s);
}
