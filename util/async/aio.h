/*
 * Event-loop contexts, bottom halves and descriptor handlers.
 *
 * An AioContext is one event loop: the descriptor handlers it watches, the
 * bottom halves it runs, its four timer lists, the coroutines other threads
 * hand to it and its AIO engines. It is also a GLib source, so a GLib main
 * loop can drive it instead of aio_poll. Each thread may have one current
 * context.
 *
 * Threads: any thread may schedule, cancel or delete a bottom half, register
 * descriptor handlers and call aio_notify; only the context's home thread
 * (the one running its loop) runs aio_poll, aio_bh_poll and the GLib source
 * operations.
 *
 * The context is allocated zero-filled by g_source_new and holds only plain
 * C members: whatever needs construction is set up by aio_context_new and
 * torn down by its finalisation.
 */
#ifndef UTIL_ASYNC_AIO_H
#define UTIL_ASYNC_AIO_H

#include <glib.h>
#include <liburing.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "util/async/event-notifier.h"
#include "util/lockcnt.h"
#include "util/queue.h"
#include "util/thread.h"
#include "util/async/timer.h"

typedef struct AioContext AioContext;
typedef struct AioHandler AioHandler;
typedef struct BdrvGraphReaders BdrvGraphReaders;
typedef struct BlockDriverState BlockDriverState;
typedef struct Coroutine Coroutine;
typedef struct LinuxAioState LinuxAioState;
typedef struct LuringState LuringState;
typedef struct ThreadPoolAio ThreadPoolAio;
typedef struct YOVABH YOVABH;

typedef void IOHandler(void *opaque);
/* Tells without a system call whether the descriptor is ready. */
typedef bool AioPollFn(void *opaque);
typedef void YOVABHFunc(void *opaque);

/*
 * Owned by a device that must not be re-entered while it performs I/O; the
 * bottom halves created with it raise the flag around their callback.
 */
typedef struct MemReentrancyGuard {
    bool engaged_in_io;
} MemReentrancyGuard;

typedef YLIST_HEAD(, AioHandler) AioHandlerList;
typedef YSLIST_HEAD(, AioHandler) AioHandlerSList;
typedef YSLIST_HEAD(, YOVABH) BHList;

/* The bottom halves one aio_bh_poll pass took; lives on that pass's stack. */
typedef struct BHListSlice BHListSlice;
struct BHListSlice {
    BHList bh_list;
    YSIMPLEQ_ENTRY(BHListSlice) next;
};
typedef YSIMPLEQ_HEAD(, BHListSlice) BHListSliceHead;

/* A descriptor monitor: plain poll, epoll or io_uring. */
typedef struct FdMonitorOps {
    /* After every registration change, with the handler list locked. */
    void (*update)(AioContext *ctx, AioHandler *old_node, AioHandler *new_node);
    /* Adds the ready handlers to ready_list; the count or the system call's result. */
    int (*wait)(AioContext *ctx, AioHandlerList *ready_list, int64_t timeout);
    /* True when only a wait, not busy polling, can make progress. */
    bool (*need_wait)(AioContext *ctx);
} FdMonitorOps;

struct AioContext {
    GSource source;

    /* Recursive; nothing in the event loop itself takes it. */
    YovaRecMutex lock;

    BdrvGraphReaders *bdrv_graph;

    /* Newest first; walkers count themselves in list_lock. */
    AioHandlerList aio_handlers;
    /* Replaced or removed handlers that a walker may still hold. */
    AioHandlerList deleted_aio_handlers;

    /*
     * Bit 0: between a GLib prepare and the next check. Bits 1-31: aio_poll
     * calls of this context in their waiting phase, 2 each. aio_notify writes
     * the notifier only while it is non-zero.
     */
    uint32_t notify_me;

    /* Count: walkers of the handler and bottom-half lists; lock: removal. */
    YovaLockCnt list_lock;

    /* Scheduled bottom halves, pushed lock-free at the head. */
    BHList bh_list;
    /* One slice per running aio_bh_poll pass, oldest first. */
    BHListSliceHead bh_slice_list;

    /* Set by aio_notify, cleared by aio_notify_accept. */
    bool notified;
    EventNotifier notifier;

    /* Coroutines scheduled onto this context, pushed lock-free at the head. */
    YSLIST_HEAD(, Coroutine) scheduled_coroutines;
    YOVABH *co_schedule_bh;

    int thread_pool_min;
    int thread_pool_max;
    ThreadPoolAio *thread_pool;

    LinuxAioState *linux_aio;
    LuringState *linux_io_uring;

    /* The io_uring descriptor monitor's ring and its pending registrations. */
    struct io_uring fdmon_io_uring;
    AioHandlerSList submit_list;

    YOVATimerListGroup tlg;

    /* Registered handlers without a usable poll function. */
    int poll_disable_cnt;

    /* Adaptive polling: 0 disables it; a grow of 0 means 2; a shrink of 0 drops to 0. */
    int64_t poll_max_ns;
    int64_t poll_grow;
    int64_t poll_shrink;

    /* Read by the AIO engines. */
    int64_t aio_max_batch;

    /* Handlers currently in userspace polling. */
    AioHandlerList poll_aio_handlers;
    bool poll_started;

    /* -1 when there is none. */
    int epollfd;
    /*
     * Set (under the list lock, atomically) when epoll refused a
     * registration; the home thread then returns to plain poll at its next
     * wait. Only the home thread closes the epoll descriptor or changes the
     * monitor away from epoll, holding the list lock.
     */
    bool epoll_failed;

    const FdMonitorOps *fdmon_ops;
};

/* ---- Contexts ---- */

AioContext *aio_context_new(Error **errp);
void aio_context_ref(AioContext *ctx);
void aio_context_unref(AioContext *ctx);
/* The context as a GLib source with a new reference; drops io_uring monitoring. */
GSource *aio_get_g_source(AioContext *ctx);
/* Fails unless 0 <= min <= max, 0 < max <= INT_MAX. */
void aio_context_set_thread_pool_params(AioContext *ctx, int64_t min, int64_t max,
                                        Error **errp);
/* The context's worker-thread pool, created on the first call. */
ThreadPoolAio *aio_get_thread_pool(AioContext *ctx);

/*
 * The block layer's part in a context's life: it gives every context a
 * graph-lock reader record and owns the host AIO engines a context may have
 * set up. It fills this table from a start-up constructor; a program
 * without the block library leaves it empty.
 */
typedef struct AioContextBlockHooks {
    void (*created)(AioContext *ctx);         /* the context is made */
    void (*release_engines)(AioContext *ctx); /* finalisation begins */
    void (*destroyed)(AioContext *ctx);       /* the context is about to be freed */
} AioContextBlockHooks;
void aio_context_set_block_hooks(const AioContextBlockHooks *hooks);

/* The context's engines, created and attached on the first call. */
LinuxAioState *aio_setup_linux_aio(AioContext *ctx, Error **errp);
LinuxAioState *aio_get_linux_aio(AioContext *ctx);
LuringState *aio_setup_linux_io_uring(AioContext *ctx, Error **errp);
LuringState *aio_get_linux_io_uring(AioContext *ctx);

void aio_notify(AioContext *ctx);
void aio_notify_accept(AioContext *ctx);
/* Nanoseconds until something is due: 0 now, -1 never. */
int64_t aio_compute_timeout(AioContext *ctx);

AioContext *yova_get_current_aio_context(void);
/* Once per thread. */
void yova_set_current_aio_context(AioContext *ctx);
AioContext *get_my_aiocontext(void);
void set_my_aiocontext(AioContext *ctx);
/* Whether the calling thread may run ctx's loop. */
bool in_aio_context_home_thread(AioContext *ctx);

/* ---- Bottom halves ---- */

YOVABH *aio_bh_new_full(AioContext *ctx, YOVABHFunc *cb, void *opaque, const char *name,
                        MemReentrancyGuard *reentrancy_guard);
/* Runs cb(opaque) once in ctx's thread, then frees the bottom half. */
void aio_bh_schedule_oneshot_full(AioContext *ctx, YOVABHFunc *cb, void *opaque,
                                  const char *name);
void yova_bh_schedule(YOVABH *bh);
/* Runs within 10 ms, without waking a blocked loop at once. */
void yova_bh_schedule_idle(YOVABH *bh);
void yova_bh_cancel(YOVABH *bh);
/* Freed by the next pass of its context, never at once. */
void yova_bh_delete(YOVABH *bh);
/* True when a bottom half other than an idle one ran. */
bool aio_bh_poll(AioContext *ctx);
void aio_bh_call(YOVABH *bh);

/* ---- Coroutine scheduling (util/async/async-coroutine.cc) ---- */

/*
 * Hands co to ctx, whose thread enters it from its co-schedule bottom half;
 * any thread may call it. Scheduling a coroutine that is already scheduled
 * ends the program.
 */
void aio_co_schedule(AioContext *ctx, Coroutine *co);
/*
 * Enters co in ctx: scheduled there when ctx is not the caller's context,
 * queued until the calling coroutine yields or ends when called from one,
 * else at once.
 */
void aio_co_enter(AioContext *ctx, Coroutine *co);
/* aio_co_enter in the context co last ran in. */
void aio_co_wake(Coroutine *co);
/* From a coroutine: continues in new_ctx (at once if it is the current one). */
void aio_co_reschedule_self(AioContext *new_ctx);
/* The co-schedule bottom half's callback; opaque is the context. */
void co_schedule_bh_cb(void *opaque);

/* ---- Descriptor handlers ---- */

/*
 * Registers, replaces or (read, write and poll all null) removes the
 * handlers of fd. A poll function without a poll-ready handler is ignored.
 */
void aio_set_fd_handler(AioContext *ctx, int fd, IOHandler *io_read, IOHandler *io_write,
                        AioPollFn *io_poll, IOHandler *io_poll_ready, void *opaque);
void aio_set_event_notifier(AioContext *ctx, EventNotifier *notifier,
                            EventNotifierHandler *io_read, AioPollFn *io_poll,
                            EventNotifierHandler *io_poll_ready);
void aio_set_event_notifier_poll(AioContext *ctx, EventNotifier *notifier,
                                 EventNotifierHandler *io_poll_begin,
                                 EventNotifierHandler *io_poll_end);

/* One loop iteration in the home thread; true when something made progress. */
bool aio_poll(AioContext *ctx, bool blocking);

/* The GLib side of the loop. */
bool aio_prepare(AioContext *ctx);
bool aio_pending(AioContext *ctx);
void aio_dispatch(AioContext *ctx);

void aio_context_set_poll_params(AioContext *ctx, int64_t max_ns, int64_t grow, int64_t shrink,
                                 Error **errp);
void aio_context_set_aio_params(AioContext *ctx, int64_t max_batch, Error **errp);

/* Descriptor-monitor set-up and teardown. */
void aio_context_setup(AioContext *ctx);
void aio_context_destroy(AioContext *ctx);
void aio_context_use_g_source(AioContext *ctx);

/* ---- Callback-style request records ---- */

typedef struct BlockAIOCB BlockAIOCB;
typedef void BlockCompletionFunc(void *opaque, int ret);

typedef struct AIOCBInfo {
    void (*cancel_async)(BlockAIOCB *acb);
    size_t aiocb_size; /* of the whole record, which embeds BlockAIOCB first */
} AIOCBInfo;

struct BlockAIOCB {
    const AIOCBInfo *aiocb_info;
    BlockDriverState *bs;
    BlockCompletionFunc *cb;
    void *opaque;
    int refcnt;
};

/* A record of aiocb_info's size with one reference; used by one thread only. */
void *yova_aio_get(const AIOCBInfo *aiocb_info, BlockDriverState *bs, BlockCompletionFunc *cb,
                   void *opaque);
void yova_aio_ref(void *p);
void yova_aio_unref(void *p);

#endif
