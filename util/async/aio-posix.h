/*
 * The inside of descriptor handling, shared by the handler code and the
 * descriptor monitors (plain poll, epoll, io_uring).
 *
 * A handler record is created by every registration and never changed in
 * place: replacing registers a new record and retires the old one. A retired
 * record that a walker may still hold waits on the deleted list (or, with
 * io_uring, for its poll request to complete) and is freed by the outermost
 * walker. Fields that other threads touch after publication (events, revents,
 * the poll-ready flag, the poll time, the io_uring flags) are accessed
 * atomically.
 */
#ifndef UTIL_ASYNC_AIO_POSIX_H
#define UTIL_ASYNC_AIO_POSIX_H

#include <atomic>

#include "util/async/aio.h"
#include "util/macros.h"

/* io_uring monitor flags of a handler. */
enum {
    FDMON_IO_URING_PENDING = 1 << 0, /* on the context's submission list */
    FDMON_IO_URING_ADD = 1 << 1,     /* needs a POLL_ADD */
    FDMON_IO_URING_REMOVE = 1 << 2,  /* needs a POLL_REMOVE; free once its poll completes */
};

struct AioHandler {
    GPollFD pfd;
    IOHandler *io_read;
    IOHandler *io_write;
    AioPollFn *io_poll;
    IOHandler *io_poll_ready;
    IOHandler *io_poll_begin;
    IOHandler *io_poll_end;
    void *opaque;
    YLIST_ENTRY(AioHandler) node;
    YLIST_ENTRY(AioHandler) node_ready;   /* in one aio_poll's ready list */
    YLIST_ENTRY(AioHandler) node_deleted; /* inserted means deleted */
    YLIST_ENTRY(AioHandler) node_poll;    /* in the polling-handler list */
    YSLIST_ENTRY(AioHandler) node_submitted;
    unsigned flags;            /* FDMON_IO_URING_*, atomic */
    int64_t poll_idle_timeout; /* leaves polling then if idle; 0: unset */
    bool poll_ready;           /* polling found it ready this iteration */
    int64_t poll_ns;           /* adaptive busy-poll time */
};

/* Bits of pfd.events that the monitors pass on: in, out, error, hang-up. */
enum { AIO_POLL_EVENTS_MASK = G_IO_IN | G_IO_OUT | G_IO_ERR | G_IO_HUP };

static inline gushort aio_node_events(AioHandler *node)
{
    return std::atomic_ref<gushort>(node->pfd.events).load(std::memory_order_relaxed);
}

static inline void aio_node_set_revents(AioHandler *node, gushort revents)
{
    std::atomic_ref<gushort>(node->pfd.revents).store(revents, std::memory_order_relaxed);
}

/* Read by registering threads while the home thread moves deleted records. */
static inline bool aio_node_is_deleted(AioHandler *node)
{
    return std::atomic_ref<AioHandler **>(node->node_deleted.le_prev)
               .load(std::memory_order_relaxed) != NULL;
}

/* Marks a record deleted before it is on the deleted list (io_uring). */
static inline void aio_node_mark_deleted(AioHandler *node)
{
    std::atomic_ref<AioHandler **>(node->node_deleted.le_prev)
        .store(&node->node_deleted.le_next, std::memory_order_relaxed);
}

/* The head of a list other threads insert into, read without the lock. */
static inline AioHandler *aio_list_first(AioHandlerList *list)
{
    return std::atomic_ref<AioHandler *>(list->lh_first).load(std::memory_order_acquire);
}

/*
 * Publishes elm at the head of a handler list that walkers may be reading
 * and that registering threads test for membership. Inserters exclude each
 * other (the list lock, or the home thread alone).
 */
#define AIO_LIST_INSERT_HEAD(head, elm, field) \
    do { \
        AioHandler *first_ = (head)->lh_first; \
        (elm)->field.le_next = first_; \
        std::atomic_ref<AioHandler **>((elm)->field.le_prev) \
            .store(&(head)->lh_first, std::memory_order_relaxed); \
        if (first_) { \
            std::atomic_ref<AioHandler **>(first_->field.le_prev) \
                .store(&(elm)->field.le_next, std::memory_order_relaxed); \
        } \
        std::atomic_ref<AioHandler *>((head)->lh_first) \
            .store((elm), std::memory_order_release); \
    } while (0)

/* Walks a handler list that other threads may insert into. */
#define AIO_HANDLER_FOREACH(var, head) \
    for ((var) = aio_list_first(head); (var); (var) = (var)->node.le_next)

#define AIO_HANDLER_FOREACH_SAFE(var, head, next_var) \
    for ((var) = aio_list_first(head); (var) && ((next_var) = (var)->node.le_next, 1); \
         (var) = (next_var))

void aio_add_ready_handler(AioHandlerList *ready_list, AioHandler *node, int revents);
void aio_free_deleted_handlers(AioContext *ctx);
bool aio_poll_disabled(AioContext *ctx);

/*
 * One step of adaptive polling: the handler's poll time after an iteration
 * that blocked for block_ns.
 */
void aio_adjust_polling_time(AioContext *ctx, AioHandler *node, int64_t block_ns);

extern const FdMonitorOps fdmon_poll_ops;

/* epoll: created at set-up when io_uring is unavailable, used from 64 descriptors on. */
void fdmon_epoll_setup(AioContext *ctx);
/*
 * Closes the epoll descriptor and installs plain poll: from the home thread
 * with the list locked, or at finalisation.
 */
void fdmon_epoll_disable(AioContext *ctx);
bool fdmon_epoll_try_upgrade(AioContext *ctx, unsigned npfd);

bool fdmon_io_uring_setup(AioContext *ctx);
void fdmon_io_uring_destroy(AioContext *ctx);

/* Descriptors from which plain poll moves to epoll. */
enum { EPOLL_ENABLE_THRESHOLD = 64 };

#endif
