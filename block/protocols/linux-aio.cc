/*
 * Linux native AIO engine: a kernel AIO context of 1024 events whose
 * completions signal an event notifier, served by the owning event loop.
 *
 * Requests live on their submitting coroutines' stacks. They queue in the
 * pending list and go to the kernel in batches: when the queue reaches the
 * batch limit, or when the deferred-call section they were issued in ends.
 * When the kernel takes only part of a batch the engine is blocked: new
 * requests only queue, and completions submit the rest.
 *
 * Completions are read straight from the ring the kernel maps at the
 * context handle, without a system call. Waking a request's coroutine may
 * run a nested event loop that processes completions too: the ring
 * position and the counters live in the state and change one request at a
 * time, and the completion bottom half stays scheduled while a pass runs.
 * Only the owning event loop's thread touches the state.
 */
#include <errno.h>
#include <libaio.h>
#include <stdio.h>

#include "block/protocols/file-posix-internal.h"
#include "block/protocols/raw-aio-internal.h"
#include "block/protocols/raw-aio-messages.h"
#include "block/protocols/raw-aio.h"
#include "util/async/coroutine.h"
#include "util/async/defer-call.h"
#include "util/host-os.h"
#include "util/iov.h"
#include "util/macros.h"
#include "util/queue.h"

/* Submissions nested in completions nested in submissions stop at this depth. */
enum { LAIO_MAX_SUBMIT_NESTING = 8 };

typedef struct yova_laiocb yova_laiocb;
struct yova_laiocb {
    Coroutine *co;
    LinuxAioState *ctx;
    struct iocb iocb;
    ssize_t ret; /* -EINPROGRESS until completed */
    uint64_t offset;
    size_t nbytes; /* the vector's size; 0 without one */
    YOVAIOVector *yiov;
    size_t done;                /* bytes that went through before a resubmission */
    YOVAIOVector resubmit_yiov; /* the rest of yiov, once resubmitted */
    int fd;
    int type;
    int flags;
    uint64_t dev_max_batch;
    YSIMPLEQ_ENTRY(yova_laiocb) next;
};

struct LinuxAioState {
    AioContext *aio_context;
    io_context_t ctx;
    EventNotifier e;

    unsigned queued;    /* in the pending list */
    unsigned in_flight; /* with the kernel */
    bool blocked;       /* the kernel left part of the queue: new requests only queue */
    YSIMPLEQ_HEAD(, yova_laiocb) pending;

    YOVABH *completion_bh;
    int event_idx; /* position in the ring during a pass */
    int event_max;
};

/*
 * The completion ring the kernel maps at the address of the context handle;
 * reading it directly avoids a system call per poll.
 */
struct aio_ring {
    unsigned id;
    unsigned nr;
    unsigned head;
    unsigned tail;
    unsigned magic;
    unsigned compat_features;
    unsigned incompat_features;
    unsigned header_length;
    struct io_event io_events[];
};

static bool laio_ring_has_events(LinuxAioState *s)
{
    struct aio_ring *ring = (struct aio_ring *)s->ctx;

    return __atomic_load_n(&ring->head, __ATOMIC_RELAXED) !=
           __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
}

/*
 * Consumes the consumed events at the head of the ring and returns the
 * number of events readable in one stretch from the new head.
 */
static unsigned laio_ring_advance_and_peek(LinuxAioState *s, unsigned consumed,
                                           struct io_event **events)
{
    struct aio_ring *ring = (struct aio_ring *)s->ctx;
    unsigned head = __atomic_load_n(&ring->head, __ATOMIC_RELAXED);

    if (consumed) {
        head = (head + consumed) % ring->nr;
        __atomic_store_n(&ring->head, head, __ATOMIC_RELEASE);
    }
    /* The events are read after the tail that published them. */
    unsigned tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
    *events = ring->io_events + head;
    return tail >= head ? tail - head : ring->nr - head;
}

/* ---- Pure steps ---- */

AioCompletion laio_interpret_completion(int type, int64_t res, uint64_t size, uint64_t done)
{
    bool rw = type == HOST_AIO_READ || type == HOST_AIO_WRITE;

    if (res < 0) {
        return {AIO_OUTCOME_FINISH, res}; /* -ECANCELED among them */
    }
    if ((uint64_t)res == size - done) {
        return {AIO_OUTCOME_FINISH, 0};
    }
    if (res > 0) {
        return rw ? AioCompletion{AIO_OUTCOME_SHORT, res}
                  : AioCompletion{AIO_OUTCOME_FINISH, -ENOSPC};
    }
    /* Nothing went through: the end of the file for a read, no room for the others. */
    return type == HOST_AIO_READ ? AioCompletion{AIO_OUTCOME_ZERO_FILL, 0}
                                 : AioCompletion{AIO_OUTCOME_FINISH, -ENOSPC};
}

int laio_prepare(struct iocb *iocb, int type, int fd, const struct iovec *iov, int niov,
                 uint64_t offset, int request_flags)
{
    switch (type) {
    case HOST_AIO_WRITE:
        io_prep_pwritev2(iocb, fd, iov, niov, offset,
                         (request_flags & BDRV_REQ_FORCE_UNIT_ACCESS) ? RWF_DSYNC : 0);
        return 0;
    case HOST_AIO_ZONE_APPEND:
        io_prep_pwritev(iocb, fd, iov, niov, offset);
        return 0;
    case HOST_AIO_READ:
        io_prep_preadv(iocb, fd, iov, niov, offset);
        return 0;
    case HOST_AIO_FLUSH:
        io_prep_fdsync(iocb, fd);
        return 0;
    default:
        fprintf(stderr, LAIO_MSG_INVALID_TYPE, "laio_do_submit", type);
        return -EIO;
    }
}

unsigned laio_max_batch(int64_t ctx_max_batch, uint64_t dev_max_batch, unsigned in_flight)
{
    uint64_t max_batch =
        ctx_max_batch > 0 ? (uint64_t)ctx_max_batch : (uint64_t)LAIO_DEFAULT_MAX_BATCH;

    if (dev_max_batch && dev_max_batch < max_batch) {
        max_batch = dev_max_batch;
    }
    /* Never more than the context's events can still take. */
    unsigned room = LAIO_MAX_EVENTS - MIN(in_flight, LAIO_MAX_EVENTS);
    if (room && room < max_batch) {
        max_batch = room;
    }
    return (unsigned)max_batch;
}

/* ---- Completion ---- */

static int laio_do_submit(yova_laiocb *laiocb);
static void ioq_submit(LinuxAioState *s);

/* Continues a short transfer over the rest of the caller's vector; 0 or the error. */
static int laio_resubmit_rest(yova_laiocb *laiocb, int64_t nbytes)
{
    laiocb->done += nbytes;
    if (!laiocb->resubmit_yiov.iov) {
        yova_iovec_init(&laiocb->resubmit_yiov, laiocb->yiov->niov);
    } else {
        yova_iovec_reset(&laiocb->resubmit_yiov);
    }
    yova_iovec_concat(&laiocb->resubmit_yiov, laiocb->yiov, laiocb->done,
                      laiocb->nbytes - laiocb->done);
    return laio_do_submit(laiocb);
}

static void yova_laio_process_completion(yova_laiocb *laiocb)
{
    AioCompletion c =
        laio_interpret_completion(laiocb->type, laiocb->ret, laiocb->nbytes, laiocb->done);
    int64_t ret = c.result;

    if (c.outcome == AIO_OUTCOME_SHORT) {
        ret = laio_resubmit_rest(laiocb, c.result);
        if (ret == 0) {
            return; /* pending again */
        }
    } else if (c.outcome == AIO_OUTCOME_ZERO_FILL) {
        yova_iovec_memset(laiocb->yiov, laiocb->done, 0, laiocb->nbytes - laiocb->done);
        ret = 0;
    }
    laiocb->ret = ret;
    if (laiocb->resubmit_yiov.iov) {
        yova_iovec_destroy(&laiocb->resubmit_yiov);
    }

    assert(yova_coroutine_get_aio_context(laiocb->co) == laiocb->ctx->aio_context);
    /* An entered coroutine is inside its own submission and reads the result itself. */
    if (!yova_coroutine_entered(laiocb->co)) {
        aio_co_wake(laiocb->co);
    }
}

static void yova_laio_process_completions(LinuxAioState *s)
{
    struct io_event *events;

    defer_call_begin();
    /* A coroutine woken below may run a nested loop: that one goes on with the ring. */
    yova_bh_schedule(s->completion_bh);

    while ((s->event_max = (int)laio_ring_advance_and_peek(s, s->event_idx, &events))) {
        for (s->event_idx = 0; s->event_idx < s->event_max;) {
            struct io_event *ev = &events[s->event_idx];
            yova_laiocb *laiocb = container_of((struct iocb *)ev->obj, yova_laiocb, iocb);

            laiocb->ret = (ssize_t)(((uint64_t)ev->res2 << 32) | (uint64_t)ev->res);
            /* One request at a time: the completion may nest. */
            s->in_flight--;
            s->event_idx++;
            yova_laio_process_completion(laiocb);
        }
    }

    yova_bh_cancel(s->completion_bh);
    s->event_max = 0;
    s->event_idx = 0;
    defer_call_end();
}

static void yova_laio_process_completions_and_submit(LinuxAioState *s)
{
    yova_laio_process_completions(s);
    if (!YSIMPLEQ_EMPTY(&s->pending)) {
        ioq_submit(s);
    }
}

/* ---- Submission ---- */

static thread_local int laio_submit_nesting;

/* Fails the first pending request with err. */
static void laio_fail_first(LinuxAioState *s, int err)
{
    yova_laiocb *first = YSIMPLEQ_FIRST(&s->pending);

    YSIMPLEQ_REMOVE_HEAD(&s->pending, next);
    s->queued--;
    first->ret = err;
    yova_laio_process_completion(first);
}

static void ioq_submit(LinuxAioState *s)
{
    struct iocb *iocbs[LAIO_MAX_EVENTS];

    if (laio_submit_nesting >= LAIO_MAX_SUBMIT_NESTING) {
        return;
    }
    laio_submit_nesting++;

    while (s->in_flight < LAIO_MAX_EVENTS && !YSIMPLEQ_EMPTY(&s->pending)) {
        int len = 0;
        yova_laiocb *aiocb;

        YSIMPLEQ_FOREACH (aiocb, &s->pending, next) {
            iocbs[len++] = &aiocb->iocb;
            if (s->in_flight + (unsigned)len >= LAIO_MAX_EVENTS) {
                break;
            }
        }
        int ret = yova_host_os.io_submit(s->ctx, len, iocbs);
        if (ret == -EAGAIN) {
            break;
        }
        if (ret < 0) {
            /*
             * The kernel refused the first request: it fails, and the
             * others are tried again. Stopping here would leave them queued
             * and blocked with possibly nothing in flight to unblock them.
             */
            laio_fail_first(s, ret);
            continue;
        }
        s->in_flight += ret;
        s->queued -= ret;
        for (int i = 0; i < ret; i++) {
            YSIMPLEQ_REMOVE_HEAD(&s->pending, next);
        }
        if (ret < len) {
            break;
        }
    }
    s->blocked = s->queued > 0;

    if (s->in_flight) {
        /* Reaping now makes room and may finish requests without a wake-up. */
        yova_laio_process_completions(s);
    }
    laio_submit_nesting--;
}

static void laio_deferred_fn(void *opaque)
{
    LinuxAioState *s = (LinuxAioState *)opaque;

    if (!s->blocked && !YSIMPLEQ_EMPTY(&s->pending)) {
        ioq_submit(s);
    }
}

static int laio_do_submit(yova_laiocb *laiocb)
{
    LinuxAioState *s = laiocb->ctx;
    YOVAIOVector *yiov = laiocb->resubmit_yiov.niov ? &laiocb->resubmit_yiov : laiocb->yiov;
    int ret = laio_prepare(&laiocb->iocb, laiocb->type, laiocb->fd, yiov ? yiov->iov : NULL,
                           yiov ? yiov->niov : 0, laiocb->offset + laiocb->done, laiocb->flags);
    if (ret < 0) {
        return ret;
    }
    io_set_eventfd(&laiocb->iocb, event_notifier_get_fd(&s->e));

    YSIMPLEQ_INSERT_TAIL(&s->pending, laiocb, next);
    s->queued++;
    if (!s->blocked) {
        if (s->queued >= laio_max_batch(s->aio_context->aio_max_batch, laiocb->dev_max_batch,
                                        s->in_flight)) {
            ioq_submit(s);
        } else {
            defer_call(laio_deferred_fn, s);
        }
    }
    return 0;
}

int laio_co_submit(int fd, uint64_t offset, YOVAIOVector *yiov, int type, int request_flags,
                   uint64_t dev_max_batch)
{
    yova_laiocb laiocb = {};

    laiocb.co = yova_coroutine_self();
    laiocb.ctx = aio_get_linux_aio(yova_get_current_aio_context());
    laiocb.ret = -EINPROGRESS;
    laiocb.offset = offset;
    laiocb.nbytes = yiov ? yiov->size : 0;
    laiocb.yiov = yiov;
    laiocb.fd = fd;
    laiocb.type = type;
    laiocb.flags = request_flags;
    laiocb.dev_max_batch = dev_max_batch;

    int ret = laio_do_submit(&laiocb);
    if (ret < 0) {
        return ret;
    }
    if (laiocb.ret == -EINPROGRESS) {
        yova_coroutine_yield();
    }
    return laiocb.ret;
}

bool laio_has_fdsync(int fd)
{
    struct iocb cb;
    struct iocb *cbs[] = {&cb};
    io_context_t ctx = 0;

    io_prep_fdsync(&cb, fd);
    if (yova_host_os.io_setup(1, &ctx) < 0) {
        return true; /* only a refused submission says no */
    }
    int ret = yova_host_os.io_submit(ctx, 1, cbs);
    yova_host_os.io_destroy(ctx);
    return ret != -EINVAL;
}

bool laio_has_fua(void)
{
    return true;
}

/* ---- Event handlers ---- */

static void yova_laio_completion_bh(void *opaque)
{
    yova_laio_process_completions_and_submit((LinuxAioState *)opaque);
}

static void yova_laio_completion_cb(EventNotifier *e)
{
    LinuxAioState *s = container_of(e, LinuxAioState, e);

    if (event_notifier_test_and_clear(e)) {
        yova_laio_process_completions_and_submit(s);
    }
}

static bool yova_laio_poll_cb(void *opaque)
{
    LinuxAioState *s = container_of((EventNotifier *)opaque, LinuxAioState, e);

    return laio_ring_has_events(s);
}

static void yova_laio_poll_ready(EventNotifier *opaque)
{
    LinuxAioState *s = container_of(opaque, LinuxAioState, e);

    yova_laio_process_completions_and_submit(s);
}

/* ---- Life ---- */

LinuxAioState *laio_init(Error **errp)
{
    LinuxAioState *s = g_new0(LinuxAioState, 1);
    int rc;

    rc = event_notifier_init(&s->e, false);
    if (rc < 0) {
        error_setg_errno(errp, -rc, "%s", LAIO_MSG_NOTIFIER_FAILED);
        g_free(s);
        return NULL;
    }
    rc = yova_host_os.io_setup(LAIO_MAX_EVENTS, &s->ctx);
    if (rc < 0) {
        error_setg_errno(errp, -rc, "%s", LAIO_MSG_SETUP_FAILED);
        event_notifier_cleanup(&s->e);
        g_free(s);
        return NULL;
    }
    YSIMPLEQ_INIT(&s->pending);
    return s;
}

void laio_attach_aio_context(LinuxAioState *s, AioContext *new_context)
{
    s->aio_context = new_context;
    s->completion_bh = aio_bh_new_full(new_context, yova_laio_completion_bh, s,
                                       "yova_laio_completion_bh", NULL);
    aio_set_event_notifier(new_context, &s->e, yova_laio_completion_cb, yova_laio_poll_cb,
                           yova_laio_poll_ready);
}

void laio_detach_aio_context(LinuxAioState *s, AioContext *old_context)
{
    aio_set_event_notifier(old_context, &s->e, NULL, NULL, NULL);
    yova_bh_delete(s->completion_bh);
    s->aio_context = NULL;
}

void laio_cleanup(LinuxAioState *s)
{
    event_notifier_cleanup(&s->e);
    if (yova_host_os.io_destroy(s->ctx) != 0) {
        fprintf(stderr, LAIO_MSG_DESTROY_FAILED, "laio_cleanup", (void *)&s->ctx);
    }
    g_free(s);
}
