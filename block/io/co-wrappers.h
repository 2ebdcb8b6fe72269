/*
 * Synchronous wrappers of coroutine operations, and coroutine entry points
 * of operations that may only run in the main loop.
 *
 * Three patterns, each written once as a template below:
 *   mixed        callable anywhere: inside a coroutine it is a plain call
 *                of the coroutine function; outside it runs that function
 *                in a new coroutine and polls the caller's context until
 *                it has finished;
 *   plain        the outside half of the mixed pattern, for operations
 *                never called from a coroutine;
 *   bottom half  a coroutine function that runs a main-loop function in a
 *                one-shot bottom half of the main context and sleeps until
 *                it has run; the caller is then woken in its own context.
 *
 * The call record (arguments and result) lives in the caller's frame: a
 * synchronous call allocates nothing but the coroutine from the pool. The
 * coroutine writes the result, then clears the in-progress flag, then kicks
 * waiters; it never touches the record after clearing the flag, because
 * the waiter may return at once.
 *
 * Each row at the end of this file is one wrapper; the entry function is
 * named after its coroutine function with "_entry", and the bottom-half
 * function after its main-loop function with "_bh" (also the bottom half's
 * name). Rows whose coroutine or main-loop function does not exist yet are
 * kept as comments naming the part of the block layer that brings it.
 */
#ifndef BLOCK_CO_WRAPPERS_H
#define BLOCK_CO_WRAPPERS_H

#include <assert.h>

#include <atomic>
#include <tuple>
#include <type_traits>

#include "block/graph/activation.h"
#include "block/graph/block.h"
#include "block/graph/graph-edits.h"
#include "block/graph/graph-lock.h"
#include "block/graph/image-file.h"
#include "block/io/block-backend.h"
#include "block/io/block-status.h"
#include "block/io/copy-range.h"
#include "block/io/dirty-bitmap.h"
#include "block/io/discard-truncate.h"
#include "block/io/flush.h"
#include "block/io/io.h"
#include "block/io/passthrough.h"
#include "block/io/vmstate.h"
#include "util/async/aio-wait.h"
#include "util/async/coroutine.h"

/* The polling state of one synchronous call. */
typedef struct BdrvPollCo {
    AioContext *ctx;  /* polled while waiting; null: no usable context */
    bool in_progress; /* cleared by the coroutine (atomic), read by the waiter */
    Coroutine *co;
} BdrvPollCo;

/*
 * Enters s->co in s->ctx and runs that context's loop (or the main
 * context's, from the main thread) until the call has finished. Outside
 * coroutines only. A coroutine that finished without yielding costs no
 * loop iteration and no count in the waiter count.
 */
inline void bdrv_poll_co_wait(BdrvPollCo *s);

inline void bdrv_poll_co(BdrvPollCo *s)
{
    assert(!yova_in_coroutine());
    if (!s->ctx) {
        /* Nothing could enter the coroutine: only the main context's thread may wait here. */
        assert(yova_get_current_aio_context() == yova_get_aio_context());
    }
    aio_co_enter(s->ctx, s->co);
    bdrv_poll_co_wait(s);
}

/*
 * bdrv_poll_co for a wrapper's own record, whose context the caller has
 * just read as its current one, outside coroutines (checked by the
 * caller): aio_co_enter would start the coroutine at once in this thread,
 * so it is entered directly, without asking again what the caller knows.
 */
inline void bdrv_poll_co_current(BdrvPollCo *s)
{
    if (!s->ctx) {
        assert(yova_get_current_aio_context() == yova_get_aio_context());
    }
    yova_aio_coroutine_enter(s->ctx, s->co);
    bdrv_poll_co_wait(s);
}

/* The waiting half of bdrv_poll_co, once the coroutine has been entered or scheduled. */
inline void bdrv_poll_co_wait(BdrvPollCo *s)
{
    std::atomic_ref<bool> in_progress(s->in_progress);
    /*
     * Done already (it ran to its end in this thread): nobody will kick,
     * so there is no need to count in as a waiter.
     */
    if (!in_progress.load(std::memory_order_acquire)) {
        return;
    }
    AIO_WAIT_WHILE(s->ctx, in_progress.load(std::memory_order_acquire));
}

/* ---- The patterns ---- */

/* The lock taken around the wrapped call. */
enum class CoWrapperLock {
    NONE,
    GRAPH_RDLOCK,     /* coroutine read section of the graph */
    MAIN_LOOP_RDLOCK, /* main-loop read section (bottom halves) */
    GRAPH_WRLOCK,     /* the writer lock (bottom halves) */
};

template <CoWrapperLock L>
struct CoWrapperGuard {
    CoWrapperGuard()
    {
        if constexpr (L == CoWrapperLock::GRAPH_RDLOCK) {
            bdrv_graph_co_rdlock();
        } else if constexpr (L == CoWrapperLock::MAIN_LOOP_RDLOCK) {
            bdrv_graph_rdlock_main_loop();
        } else if constexpr (L == CoWrapperLock::GRAPH_WRLOCK) {
            bdrv_graph_wrlock();
        }
    }
    ~CoWrapperGuard()
    {
        if constexpr (L == CoWrapperLock::GRAPH_RDLOCK) {
            bdrv_graph_co_rdunlock();
        } else if constexpr (L == CoWrapperLock::MAIN_LOOP_RDLOCK) {
            bdrv_graph_rdunlock_main_loop();
        } else if constexpr (L == CoWrapperLock::GRAPH_WRLOCK) {
            bdrv_graph_wrunlock();
        }
    }
    CoWrapperGuard(const CoWrapperGuard &) = delete;
    CoWrapperGuard &operator=(const CoWrapperGuard &) = delete;
};

/* Call records: the waiting side's state, the result (none for void), the arguments. */
template <typename Head, typename R, typename... A>
struct CoWrapperRecord {
    Head head;
    R ret;
    std::tuple<A...> args;
};

template <typename Head, typename... A>
struct CoWrapperRecord<Head, void, A...> {
    Head head;
    std::tuple<A...> args;
};

template <auto Fn>
struct CoWrapperFn;

template <typename R, typename... A, R (*F)(A...)>
struct CoWrapperFn<F> {
    using Ret = R;
    using Call = CoWrapperRecord<BdrvPollCo, R, A...>;
    /* A bottom-half record starts with the coroutine to wake. */
    using BhCall = CoWrapperRecord<Coroutine *, R, A...>;
};

/* Runs Fn on the record's arguments under lock L; the result is stored before the unlock. */
template <auto Fn, CoWrapperLock L, typename Record>
inline void co_wrapper_call(Record *s)
{
    CoWrapperGuard<L> guard;
    if constexpr (std::is_void_v<typename CoWrapperFn<Fn>::Ret>) {
        std::apply(Fn, s->args);
    } else {
        s->ret = std::apply(Fn, s->args);
    }
}

/* The entry function of a mixed or plain wrapper's coroutine. */
template <auto Fn, CoWrapperLock L>
inline void co_wrapper_entry(void *opaque)
{
    auto *s = static_cast<typename CoWrapperFn<Fn>::Call *>(opaque);

    co_wrapper_call<Fn, L>(s);
    std::atomic_ref<bool>(s->head.in_progress).store(false, std::memory_order_release);
    aio_wait_kick();
}

/*
 * The outside half: a coroutine on entry over a record in this frame,
 * polled to its end. The caller has made sure it is not in a coroutine.
 */
template <auto Fn, typename... P>
inline typename CoWrapperFn<Fn>::Ret co_wrapper_outside(CoroutineEntry *entry, P... args)
{
    typename CoWrapperFn<Fn>::Call s{};

    s.head.ctx = yova_get_current_aio_context();
    s.head.in_progress = true;
    s.args = decltype(s.args)(args...);
    s.head.co = yova_coroutine_create(entry, &s);
    bdrv_poll_co_current(&s.head);
    if constexpr (!std::is_void_v<typename CoWrapperFn<Fn>::Ret>) {
        return s.ret;
    }
}

template <auto Fn, typename... P>
inline typename CoWrapperFn<Fn>::Ret co_wrapper_plain(CoroutineEntry *entry, P... args)
{
    assert(!yova_in_coroutine());
    return co_wrapper_outside<Fn>(entry, args...);
}

template <auto Fn, typename... P>
inline typename CoWrapperFn<Fn>::Ret co_wrapper_mixed(CoroutineEntry *entry, P... args)
{
    /* A coroutine caller already holds whatever lock the entry would take. */
    if (yova_in_coroutine()) {
        return Fn(args...);
    }
    return co_wrapper_outside<Fn>(entry, args...);
}

/* The bottom-half function: runs in the main loop, then wakes the caller in its context. */
template <auto Fn, CoWrapperLock L>
inline void co_wrapper_bh(void *opaque)
{
    auto *s = static_cast<typename CoWrapperFn<Fn>::BhCall *>(opaque);

    co_wrapper_call<Fn, L>(s);
    aio_co_wake(s->head);
}

/* The coroutine side: the record stays in this frame while the coroutine sleeps. */
template <auto Fn, typename... P>
inline typename CoWrapperFn<Fn>::Ret co_wrapper_bh_call(YOVABHFunc *bh, const char *bh_name,
                                                        P... args)
{
    typename CoWrapperFn<Fn>::BhCall s{};

    s.head = yova_coroutine_self();
    s.args = decltype(s.args)(args...);
    assert(yova_in_coroutine());
    aio_bh_schedule_oneshot_full(yova_get_aio_context(), bh, &s, bh_name);
    yova_coroutine_yield();
    if constexpr (!std::is_void_v<typename CoWrapperFn<Fn>::Ret>) {
        return s.ret;
    }
}

#define CO_WRAPPER_UNPAREN(...) __VA_ARGS__

/* ret name params: calls co_fn with args, in or out of a coroutine. */
#define CO_WRAPPER_MIXED(lock, ret, name, co_fn, params, args) \
    inline void co_fn##_entry(void *opaque) \
    { \
        co_wrapper_entry<co_fn, CoWrapperLock::lock>(opaque); \
    } \
    inline ret name params \
    { \
        return co_wrapper_mixed<co_fn>(co_fn##_entry, CO_WRAPPER_UNPAREN args); \
    }

/* ret name params: calls co_fn with args in a new coroutine; never from a coroutine. */
#define CO_WRAPPER_PLAIN(lock, ret, name, co_fn, params, args) \
    inline void co_fn##_entry(void *opaque) \
    { \
        co_wrapper_entry<co_fn, CoWrapperLock::lock>(opaque); \
    } \
    inline ret name params \
    { \
        return co_wrapper_plain<co_fn>(co_fn##_entry, CO_WRAPPER_UNPAREN args); \
    }

/* ret co_name params: runs fn with args in the main loop; only from a coroutine. */
#define CO_WRAPPER_BH(lock, ret, co_name, fn, params, args) \
    inline void fn##_bh(void *opaque) \
    { \
        co_wrapper_bh<fn, CoWrapperLock::lock>(opaque); \
    } \
    inline ret co_name params \
    { \
        return co_wrapper_bh_call<fn>(fn##_bh, #fn "_bh", CO_WRAPPER_UNPAREN args); \
    }

/* ---- The wrappers ---- */

// clang-format off

/* Mixed, with the graph read lock. */
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_pwrite_zeroes, bdrv_co_pwrite_zeroes, (BdrvChild *child, int64_t offset, int64_t bytes, BdrvRequestFlags flags), (child, offset, bytes, flags))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_pread, bdrv_co_pread, (BdrvChild *child, int64_t offset, int64_t bytes, void *buf, BdrvRequestFlags flags), (child, offset, bytes, buf, flags))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_pwrite, bdrv_co_pwrite, (BdrvChild *child, int64_t offset, int64_t bytes, const void *buf, BdrvRequestFlags flags), (child, offset, bytes, buf, flags))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_pwrite_sync, bdrv_co_pwrite_sync, (BdrvChild *child, int64_t offset, int64_t bytes, const void *buf, BdrvRequestFlags flags), (child, offset, bytes, buf, flags))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int64_t, bdrv_getlength, bdrv_co_getlength, (BlockDriverState *bs), (bs))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_block_status, bdrv_co_block_status, (BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum, int64_t *map, BlockDriverState **file), (bs, offset, bytes, pnum, map, file))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_block_status_above, bdrv_co_block_status_above, (BlockDriverState *bs, BlockDriverState *base, int64_t offset, int64_t bytes, int64_t *pnum, int64_t *map, BlockDriverState **file), (bs, base, offset, bytes, pnum, map, file))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_is_allocated, bdrv_co_is_allocated, (BlockDriverState *bs, int64_t offset, int64_t bytes, int64_t *pnum), (bs, offset, bytes, pnum))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_is_allocated_above, bdrv_co_is_allocated_above, (BlockDriverState *bs, BlockDriverState *base, bool include_base, int64_t offset, int64_t bytes, int64_t *pnum), (bs, base, include_base, offset, bytes, pnum))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_common_block_status_above, bdrv_co_common_block_status_above, (BlockDriverState *bs, BlockDriverState *base, bool include_base, unsigned int mode, int64_t offset, int64_t bytes, int64_t *pnum, int64_t *map, BlockDriverState **file, int *depth), (bs, base, include_base, mode, offset, bytes, pnum, map, file, depth))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_get_info, bdrv_co_get_info, (BlockDriverState *bs, BlockDriverInfo *bdi), (bs, bdi))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_finalize_vmstate, bdrv_co_finalize_vmstate, (BlockDriverState *bs), (bs))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, void, bdrv_debug_event, bdrv_co_debug_event, (BlockDriverState *bs, BlkdebugEvent event), (bs, event))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_truncate, bdrv_co_truncate, (BdrvChild *child, int64_t offset, bool exact, PreallocMode prealloc, BdrvRequestFlags flags, Error **errp), (child, offset, exact, prealloc, flags, errp))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_check, bdrv_co_check, (BlockDriverState *bs, BdrvCheckResult *res, BdrvCheckMode fix), (bs, res, fix))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_invalidate_cache, bdrv_co_invalidate_cache, (BlockDriverState *bs, Error **errp), (bs, errp))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_flush, bdrv_co_flush, (BlockDriverState *bs), (bs))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_pdiscard, bdrv_co_pdiscard, (BdrvChild *child, int64_t offset, int64_t bytes), (child, offset, bytes))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_readv_vmstate, bdrv_co_readv_vmstate, (BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos), (bs, yiov, pos))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_writev_vmstate, bdrv_co_writev_vmstate, (BlockDriverState *bs, YOVAIOVector *yiov, int64_t pos), (bs, yiov, pos))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_refresh_total_sectors, bdrv_co_refresh_total_sectors, (BlockDriverState *bs, int64_t hint), (bs, hint))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_pull_bitmap, bdrv_co_pull_bitmap, (BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap, bool remove_after_pull, Error **errp), (bs, name, bitmap, remove_after_pull, errp))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, int, bdrv_push_bitmap, bdrv_co_push_bitmap, (BlockDriverState *bs, const char *name, BdrvDirtyBitmap *bitmap, Error **errp), (bs, name, bitmap, errp))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, bool, blk_is_inserted, blk_co_is_inserted, (BlockBackend *blk), (blk))
CO_WRAPPER_MIXED(GRAPH_RDLOCK, bool, blk_is_available, blk_co_is_available, (BlockBackend *blk), (blk))

/* Mixed, without lock (the coroutine functions take it themselves). */
CO_WRAPPER_MIXED(NONE, int64_t, blk_getlength, blk_co_getlength, (BlockBackend *blk), (blk))
CO_WRAPPER_MIXED(NONE, int, blk_pread, blk_co_pread, (BlockBackend *blk, int64_t offset, int64_t bytes, void *buf, BdrvRequestFlags flags), (blk, offset, bytes, buf, flags))
CO_WRAPPER_MIXED(NONE, int, blk_preadv, blk_co_preadv, (BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov, BdrvRequestFlags flags), (blk, offset, bytes, yiov, flags))
CO_WRAPPER_MIXED(NONE, int, blk_preadv_part, blk_co_preadv_part, (BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags), (blk, offset, bytes, yiov, yiov_offset, flags))
CO_WRAPPER_MIXED(NONE, int, blk_pwrite, blk_co_pwrite, (BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf, BdrvRequestFlags flags), (blk, offset, bytes, buf, flags))
CO_WRAPPER_MIXED(NONE, int, blk_pwritev, blk_co_pwritev, (BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov, BdrvRequestFlags flags), (blk, offset, bytes, yiov, flags))
CO_WRAPPER_MIXED(NONE, int, blk_pwritev_part, blk_co_pwritev_part, (BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov, size_t yiov_offset, BdrvRequestFlags flags), (blk, offset, bytes, yiov, yiov_offset, flags))
CO_WRAPPER_MIXED(NONE, int, blk_pwrite_compressed, blk_co_pwrite_compressed, (BlockBackend *blk, int64_t offset, int64_t bytes, const void *buf), (blk, offset, bytes, buf))
CO_WRAPPER_MIXED(NONE, int, blk_pwrite_zeroes, blk_co_pwrite_zeroes, (BlockBackend *blk, int64_t offset, int64_t bytes, BdrvRequestFlags flags), (blk, offset, bytes, flags))
CO_WRAPPER_MIXED(NONE, int, blk_pdiscard, blk_co_pdiscard, (BlockBackend *blk, int64_t offset, int64_t bytes, BdrvRequestFlags flags), (blk, offset, bytes, flags))
CO_WRAPPER_MIXED(NONE, int, blk_flush, blk_co_flush, (BlockBackend *blk), (blk))
CO_WRAPPER_MIXED(NONE, int, blk_ioctl, blk_co_ioctl, (BlockBackend *blk, unsigned long int req, void *buf), (blk, req, buf))
CO_WRAPPER_MIXED(NONE, int, blk_truncate, blk_co_truncate, (BlockBackend *blk, int64_t offset, bool exact, PreallocMode prealloc, BdrvRequestFlags flags, Error **errp), (blk, offset, exact, prealloc, flags, errp))
CO_WRAPPER_MIXED(NONE, int, blk_zone_report, blk_co_zone_report, (BlockBackend *blk, int64_t offset, unsigned int *nr_zones, BlockZoneDescriptor *zones), (blk, offset, nr_zones, zones))
CO_WRAPPER_MIXED(NONE, int, blk_zone_mgmt, blk_co_zone_mgmt, (BlockBackend *blk, BlockZoneOp op, int64_t offset, int64_t len), (blk, op, offset, len))
CO_WRAPPER_MIXED(NONE, int, blk_zone_append, blk_co_zone_append, (BlockBackend *blk, int64_t *offset, YOVAIOVector *yiov, BdrvRequestFlags flags), (blk, offset, yiov, flags))

/* Plain. */
CO_WRAPPER_PLAIN(GRAPH_RDLOCK, int64_t, bdrv_get_allocated_file_size, bdrv_co_get_allocated_file_size, (BlockDriverState *bs), (bs))
CO_WRAPPER_PLAIN(GRAPH_RDLOCK, bool, bdrv_is_inserted, bdrv_co_is_inserted, (BlockDriverState *bs), (bs))
CO_WRAPPER_PLAIN(GRAPH_RDLOCK, int, bdrv_change_backing_file, bdrv_co_change_backing_file, (BlockDriverState *bs, const char *backing_file, const char *backing_fmt, bool require), (bs, backing_file, backing_fmt, require))
CO_WRAPPER_PLAIN(GRAPH_RDLOCK, bool, bdrv_can_store_new_dirty_bitmap, bdrv_co_can_store_new_dirty_bitmap, (BlockDriverState *bs, const char *name, uint32_t granularity, Error **errp), (bs, name, granularity, errp))
CO_WRAPPER_PLAIN(GRAPH_RDLOCK, int, bdrv_remove_persistent_dirty_bitmap, bdrv_co_remove_persistent_dirty_bitmap, (BlockDriverState *bs, const char *name, Error **errp), (bs, name, errp))
CO_WRAPPER_PLAIN(GRAPH_RDLOCK, void, bdrv_parent_cb_resize, bdrv_co_parent_cb_resize, (BlockDriverState *bs), (bs))
CO_WRAPPER_PLAIN(NONE, int, bdrv_create, bdrv_co_create, (BlockDriver *drv, const char *filename, YovaOpts *opts, Error **errp), (drv, filename, opts, errp))
CO_WRAPPER_PLAIN(NONE, void, blk_lock_medium, blk_co_lock_medium, (BlockBackend *blk, bool locked), (blk, locked))
CO_WRAPPER_PLAIN(NONE, void, blk_eject, blk_co_eject, (BlockBackend *blk, bool eject_flag), (blk, eject_flag))

/* Bottom half (coroutine side, main-loop function). */
CO_WRAPPER_BH(NONE, BdrvChild *, bdrv_co_open_child, bdrv_open_child, (const char *filename, YDict *options, const char *bdref_key, BlockDriverState *parent, const BdrvChildClass *child_class, BdrvChildRole child_role, bool allow_none, Error **errp), (filename, options, bdref_key, parent, child_class, child_role, allow_none, errp))
CO_WRAPPER_BH(NONE, BlockDriverState *, bdrv_co_open_blockdev_ref, bdrv_open_blockdev_ref, (BlockdevRef *ref, Error **errp), (ref, errp))
CO_WRAPPER_BH(NONE, BlockDriverState *, bdrv_co_open, bdrv_open, (const char *filename, const char *reference, YDict *options, int flags, Error **errp), (filename, reference, options, flags, errp))
CO_WRAPPER_BH(MAIN_LOOP_RDLOCK, int, bdrv_co_activate, bdrv_activate, (BlockDriverState *bs, Error **errp), (bs, errp))
CO_WRAPPER_BH(NONE, void, bdrv_co_unref, bdrv_unref, (BlockDriverState *bs), (bs))
CO_WRAPPER_BH(GRAPH_WRLOCK, void, bdrv_co_unref_child, bdrv_unref_child, (BlockDriverState *parent, BdrvChild *child), (parent, child))
CO_WRAPPER_BH(NONE, BlockBackend *, blk_co_new_with_bs, blk_new_with_bs, (BlockDriverState *bs, uint64_t perm, uint64_t shared_perm, Error **errp), (bs, perm, shared_perm, errp))
CO_WRAPPER_BH(NONE, BlockBackend *, blk_co_new_open, blk_new_open, (const char *filename, const char *reference, YDict *options, int flags, Error **errp), (filename, reference, options, flags, errp))
CO_WRAPPER_BH(NONE, void, blk_co_unref, blk_unref, (BlockBackend *blk), (blk))

// clang-format on

#endif
