/*
 * The io_uring descriptor monitor: each handler has a one-shot POLL_ADD
 * request in the ring, re-armed after every completion.
 *
 * Registration changes may come from any thread, but only the home thread
 * touches the ring: update pushes the handler on the lock-free submission
 * list with its add or remove flag, and the next wait turns the list into
 * POLL_ADD and POLL_REMOVE entries. A removed handler stays allocated until
 * its POLL_ADD completes (normally cancelled by the POLL_REMOVE): only then
 * can the kernel no longer hand back its pointer. The remove flag is sticky
 * for that reason: it asks for a POLL_REMOVE and tells the completion that
 * the handler is to be freed.
 */
#include "util/async/aio-posix.h"

#include <assert.h>
#include <errno.h>

#include "util/host-os.h"

enum {
    FDMON_IO_URING_ENTRIES = 128,
};

static unsigned node_fetch_or(AioHandler *node, unsigned bits)
{
    return std::atomic_ref<unsigned>(node->flags).fetch_or(bits);
}

static unsigned node_fetch_and(AioHandler *node, unsigned bits)
{
    return std::atomic_ref<unsigned>(node->flags).fetch_and(bits);
}

static std::atomic_ref<AioHandler *> submit_head(AioContext *ctx)
{
    return std::atomic_ref<AioHandler *>(ctx->submit_list.slh_first);
}

/* Queues a registration change; the pending bit keeps a handler on the list once. */
static void enqueue(AioContext *ctx, AioHandler *node, unsigned flags)
{
    unsigned old_flags = node_fetch_or(node, FDMON_IO_URING_PENDING | flags);

    if (!(old_flags & FDMON_IO_URING_PENDING)) {
        std::atomic_ref<AioHandler *> head = submit_head(ctx);
        AioHandler *first = head.load(std::memory_order_relaxed);

        do {
            node->node_submitted.sle_next = first;
        } while (!head.compare_exchange_weak(first, node, std::memory_order_release,
                                             std::memory_order_relaxed));
    }
}

/* Takes the next handler off a detached submission list; remove stays set. */
static AioHandler *dequeue(AioHandler **list, unsigned *flags)
{
    AioHandler *node = *list;

    if (!node) {
        return NULL;
    }
    *list = node->node_submitted.sle_next;
    node->node_submitted.sle_next = NULL;
    *flags = node_fetch_and(node, ~(unsigned)(FDMON_IO_URING_PENDING | FDMON_IO_URING_ADD));
    return node;
}

/* A free submission entry, submitting the queue first when it is full. */
static struct io_uring_sqe *get_sqe(AioContext *ctx)
{
    struct io_uring *ring = &ctx->fdmon_io_uring;
    struct io_uring_sqe *sqe = io_uring_get_sqe(ring);
    int ret;

    if (likely(sqe)) {
        return sqe;
    }
    do {
        ret = io_uring_submit(ring);
    } while (ret == -EINTR);
    assert(ret > 1);
    sqe = io_uring_get_sqe(ring);
    assert(sqe);
    return sqe;
}

static void add_poll_add_sqe(AioContext *ctx, AioHandler *node)
{
    struct io_uring_sqe *sqe = get_sqe(ctx);

    io_uring_prep_poll_add(sqe, node->pfd.fd, aio_node_events(node) & AIO_POLL_EVENTS_MASK);
    io_uring_sqe_set_data(sqe, node);
}

static void add_poll_remove_sqe(AioContext *ctx, AioHandler *node)
{
    struct io_uring_sqe *sqe = get_sqe(ctx);

    io_uring_prep_poll_remove(sqe, (__u64)(uintptr_t)node);
    io_uring_sqe_set_data(sqe, NULL);
}

/* ts must stay valid until the entry is submitted. */
static void add_timeout_sqe(AioContext *ctx, struct __kernel_timespec *ts)
{
    struct io_uring_sqe *sqe = get_sqe(ctx);

    io_uring_prep_timeout(sqe, ts, 1, 0);
    io_uring_sqe_set_data(sqe, NULL);
}

static void fill_sq_ring(AioContext *ctx)
{
    AioHandler *list = submit_head(ctx).exchange(NULL, std::memory_order_acquire);
    AioHandler *node;
    unsigned flags;

    while ((node = dequeue(&list, &flags))) {
        if (flags & FDMON_IO_URING_ADD) {
            add_poll_add_sqe(ctx, node);
        }
        if (flags & FDMON_IO_URING_REMOVE) {
            add_poll_remove_sqe(ctx, node);
        }
    }
}

/* True when cqe made its handler ready. */
static bool process_cqe(AioContext *ctx, AioHandlerList *ready_list, struct io_uring_cqe *cqe)
{
    AioHandler *node = (AioHandler *)io_uring_cqe_get_data(cqe);
    unsigned flags;

    /* Timeouts and POLL_REMOVE carry no handler. */
    if (!node) {
        return false;
    }

    /* Its poll request is done: a removed handler may now be freed. */
    flags = node_fetch_and(node, ~(unsigned)FDMON_IO_URING_REMOVE);
    if (flags & FDMON_IO_URING_REMOVE) {
        AIO_LIST_INSERT_HEAD(&ctx->deleted_aio_handlers, node, node_deleted);
        return false;
    }

    aio_add_ready_handler(ready_list, node, cqe->res & AIO_POLL_EVENTS_MASK);

    /* POLL_ADD is one-shot. */
    add_poll_add_sqe(ctx, node);
    return true;
}

static int process_cq_ring(AioContext *ctx, AioHandlerList *ready_list)
{
    struct io_uring *ring = &ctx->fdmon_io_uring;
    struct io_uring_cqe *cqe;
    unsigned num_cqes = 0;
    unsigned num_ready = 0;
    unsigned head;

    io_uring_for_each_cqe(ring, head, cqe)
    {
        if (process_cqe(ctx, ready_list, cqe)) {
            num_ready++;
        }
        num_cqes++;
    }
    io_uring_cq_advance(ring, num_cqes);
    return (int)num_ready;
}

static int fdmon_io_uring_wait(AioContext *ctx, AioHandlerList *ready_list, int64_t timeout)
{
    struct __kernel_timespec ts;
    unsigned wait_nr = 1;
    int ret;

    if (timeout == 0) {
        wait_nr = 0;
    } else if (timeout > 0) {
        ts.tv_sec = timeout / NANOSECONDS_PER_SECOND;
        ts.tv_nsec = timeout % NANOSECONDS_PER_SECOND;
        add_timeout_sqe(ctx, &ts);
    }

    fill_sq_ring(ctx);

    do {
        ret = io_uring_submit_and_wait(&ctx->fdmon_io_uring, wait_nr);
    } while (ret == -EINTR);
    assert(ret >= 0);

    return process_cq_ring(ctx, ready_list);
}

static void fdmon_io_uring_update(AioContext *ctx, AioHandler *old_node, AioHandler *new_node)
{
    if (new_node) {
        enqueue(ctx, new_node, FDMON_IO_URING_ADD);
    }
    if (old_node) {
        /*
         * Marked deleted (so that nobody finds it as the fd's handler) but
         * kept off the deleted list until its poll request completes.
         */
        assert(!aio_node_is_deleted(old_node));
        aio_node_mark_deleted(old_node);
        enqueue(ctx, old_node, FDMON_IO_URING_REMOVE);
    }
}

static bool fdmon_io_uring_need_wait(AioContext *ctx)
{
    /* Completions to process, entries to submit, or changes to turn into entries. */
    return io_uring_cq_ready(&ctx->fdmon_io_uring) || io_uring_sq_ready(&ctx->fdmon_io_uring) ||
           submit_head(ctx).load(std::memory_order_relaxed) != NULL;
}

static const FdMonitorOps fdmon_io_uring_ops = {
    .update = fdmon_io_uring_update,
    .wait = fdmon_io_uring_wait,
    .need_wait = fdmon_io_uring_need_wait,
};

bool fdmon_io_uring_setup(AioContext *ctx)
{
    if (yova_host_os.io_uring_queue_init(FDMON_IO_URING_ENTRIES, &ctx->fdmon_io_uring, 0) !=
        0) {
        return false;
    }
    YSLIST_INIT(&ctx->submit_list);
    ctx->fdmon_ops = &fdmon_io_uring_ops;
    return true;
}

void fdmon_io_uring_destroy(AioContext *ctx)
{
    AioHandler *node;
    unsigned flags;

    if (ctx->fdmon_ops != &fdmon_io_uring_ops) {
        return;
    }

    io_uring_queue_exit(&ctx->fdmon_io_uring);

    /* Registering threads must see plain poll once the ring is gone. */
    yova_lockcnt_lock(&ctx->list_lock);

    AioHandler *list = submit_head(ctx).exchange(NULL, std::memory_order_acquire);
    while ((node = dequeue(&list, &flags))) {
        flags = node_fetch_and(node, ~(unsigned)FDMON_IO_URING_REMOVE);
        if (flags & FDMON_IO_URING_REMOVE) {
            AIO_LIST_INSERT_HEAD(&ctx->deleted_aio_handlers, node, node_deleted);
        }
    }

    /*
     * Removed handlers whose POLL_REMOVE went out but whose cancelled poll
     * has not been reaped yet: the completion can come after the wait that
     * submitted it. With the ring gone it never comes, so free them now.
     */
    YLIST_FOREACH (node, &ctx->aio_handlers, node) {
        if (node->node_deleted.le_prev == &node->node_deleted.le_next) {
            node_fetch_and(node, 0);
            AIO_LIST_INSERT_HEAD(&ctx->deleted_aio_handlers, node, node_deleted);
        }
    }

    ctx->fdmon_ops = &fdmon_poll_ops;
    yova_lockcnt_unlock(&ctx->list_lock);
}
