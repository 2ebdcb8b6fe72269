/*
 * The block graph lock. The list of event-loop contexts' graph-reader
 * records, the orphaned count and the reader queue are guarded by
 * aio_context_list_lock; has_writer and each record's reader_count are
 * atomics read across threads; the count of drained write sections belongs
 * to the main thread.
 *
 * Readers and the writer meet through a store-fence-load handshake on both
 * sides: a reader publishes its count before it reads has_writer, the writer
 * publishes has_writer before it sums the counts, so at least one of them
 * sees the other and nobody is inside unnoticed.
 */
#include "block/graph/graph-lock.h"

#include <assert.h>

#include "block/graph/block.h"
#include "block/graph/graph-lock-internal.h"
#include "block/io/io.h"
#include "util/async/aio-wait.h"
#include "util/async/coroutine.h"
#include "util/async/main-loop.h"

GraphLockable graph_lock;

static YovaMutex aio_context_list_lock;
static YTAILQ_HEAD(, BdrvGraphReaders)
    aio_context_list = YTAILQ_HEAD_INITIALIZER(aio_context_list);
/* Readers counted on records of contexts that no longer exist. */
static uint32_t orphaned_reader_count;
/* Coroutine readers that found a writer and wait for its unlock. */
static CoQueue reader_queue;
/* 1 while the writer holds the lock (or is about to). */
static std::atomic<int> has_writer;
/* Writer sections begun by bdrv_graph_wrlock_drained and not yet unlocked. */
static int wrlock_drained_sections;

__attribute__((constructor)) static void bdrv_graph_lock_init(void)
{
    yova_mutex_init(&aio_context_list_lock);
    yova_co_queue_init(&reader_queue);
}

void register_aiocontext(AioContext *ctx)
{
    ctx->bdrv_graph = new BdrvGraphReaders();

    YovaMutexGuard guard(&aio_context_list_lock);
    assert(ctx->bdrv_graph->reader_count.load(std::memory_order_relaxed) == 0);
    YTAILQ_INSERT_TAIL(&aio_context_list, ctx->bdrv_graph, next_aio);
}

void unregister_aiocontext(AioContext *ctx)
{
    YovaMutexGuard guard(&aio_context_list_lock);
    orphaned_reader_count += ctx->bdrv_graph->reader_count.load(std::memory_order_relaxed);
    YTAILQ_REMOVE(&aio_context_list, ctx->bdrv_graph, next_aio);
    delete ctx->bdrv_graph;
    ctx->bdrv_graph = NULL;
}

/*
 * A section may end in another context than the one it began in: one
 * count then wraps below zero while another stays up, and only the sum
 * means anything.
 */
static uint32_t reader_count_locked(void)
{
    uint32_t readers = orphaned_reader_count;
    BdrvGraphReaders *brdv_graph;

    YTAILQ_FOREACH (brdv_graph, &aio_context_list, next_aio) {
        readers += brdv_graph->reader_count.load(std::memory_order_relaxed);
    }
    assert((int32_t)readers >= 0);
    return readers;
}

static uint32_t reader_count(void)
{
    YovaMutexGuard guard(&aio_context_list_lock);
    return reader_count_locked();
}

int32_t bdrv_graph_reader_sum(void)
{
    return (int32_t)reader_count();
}

bool bdrv_graph_readers_waiting(void)
{
    YovaMutexGuard guard(&aio_context_list_lock);
    return !yova_co_queue_empty(&reader_queue);
}

/* Polls the main loop, counted as a waiter so that an unlocking reader kicks it. */
static void wait_for_readers(void)
{
    assert(yova_get_current_aio_context() == yova_get_aio_context());
    AIO_WAIT_WHILE(yova_get_aio_context(), reader_count() >= 1);
}

void bdrv_graph_wrlock(void)
{
    GLOBAL_STATE_CODE();
    assert(!has_writer.load(std::memory_order_relaxed));

    /* Outside a drained write section, stop new I/O so that it cannot starve the writer. */
    bool drained = !wrlock_drained_sections;
    if (drained) {
        bdrv_drain_all_begin_nopoll();
    }
    do {
        /* Readers that came in while we announced ourselves may go on meanwhile. */
        has_writer.store(0, std::memory_order_relaxed);
        wait_for_readers();
        has_writer.store(1, std::memory_order_relaxed);
        /* Pairs with the reader's fence between its count and its has_writer load. */
        std::atomic_thread_fence(std::memory_order_seq_cst);
    } while (reader_count() != 0);
    if (drained) {
        bdrv_drain_all_end();
    }
}

void bdrv_graph_wrlock_drained(void)
{
    GLOBAL_STATE_CODE();
    bdrv_drain_all_begin();
    wrlock_drained_sections++;
    bdrv_graph_wrlock();
}

/* Enters every waiting reader in its own context, the mutex dropped around each. */
static void wake_readers(void)
{
    YovaMutexGuard guard(&aio_context_list_lock);
    has_writer.store(0, std::memory_order_relaxed);
    yova_co_enter_all(&reader_queue, &aio_context_list_lock);
}

void bdrv_graph_wrunlock(void)
{
    GLOBAL_STATE_CODE();
    assert(has_writer.load(std::memory_order_relaxed));
    wake_readers();

    /* Bottom halves scheduled while the lock was held may have been waiting for it. */
    aio_bh_poll(yova_get_aio_context());
    if (wrlock_drained_sections) {
        bdrv_drain_all_end();
        wrlock_drained_sections--;
    }
}

static BdrvGraphReaders *current_readers(void)
{
    AioContext *ctx = yova_get_current_aio_context();
    assert(ctx);
    return ctx->bdrv_graph;
}

/*
 * Only the context's own thread writes its count, so a plain store of the
 * changed value does: no locked add on the read path. The callers' fences
 * publish it.
 */
static inline void add_reader(BdrvGraphReaders *bdrv_graph, int delta)
{
    unsigned count = bdrv_graph->reader_count.load(std::memory_order_relaxed);
    bdrv_graph->reader_count.store(count + delta, std::memory_order_relaxed);
}

/*
 * Called with our count raised and a writer seen: unless it left meanwhile,
 * step back out of its way and wait for its unlock. True when the section
 * is ours, false when the caller must count itself in again.
 */
[[gnu::noinline]] static bool rdlock_meets_writer(BdrvGraphReaders *bdrv_graph)
{
    YovaMutexGuard guard(&aio_context_list_lock);
    /* The writer may have unlocked before we took the mutex. */
    if (!has_writer.load(std::memory_order_relaxed)) {
        return true;
    }
    add_reader(bdrv_graph, -1);
    /* Wakes the writer if it polls for our count to drop. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
    aio_wait_kick_after_barrier();
    yova_co_queue_wait(&reader_queue, &aio_context_list_lock);
    return false;
}

void bdrv_graph_co_rdlock(void)
{
    BdrvGraphReaders *bdrv_graph = current_readers();

    assert(yova_in_coroutine());
    do {
        add_reader(bdrv_graph, 1);
        /* Our count is visible before we look for a writer: it sees us or we see it. */
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!has_writer.load(std::memory_order_relaxed)) {
            return;
        }
    } while (!rdlock_meets_writer(bdrv_graph));
}

void bdrv_graph_co_rdunlock(void)
{
    BdrvGraphReaders *bdrv_graph = current_readers();

    assert(yova_in_coroutine());
    add_reader(bdrv_graph, -1);
    /* Wakes the writer if it polls for our count to drop. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
    aio_wait_kick_after_barrier();
}

GraphLockable *graph_lockable_auto_lock(GraphLockable *lockable)
{
    bdrv_graph_co_rdlock();
    return lockable;
}

void graph_lockable_auto_unlock(GraphLockable *)
{
    bdrv_graph_co_rdunlock();
}

void bdrv_graph_rdlock_main_loop(void)
{
    GLOBAL_STATE_CODE();
}

void bdrv_graph_rdunlock_main_loop(void)
{
    GLOBAL_STATE_CODE();
}

void assert_bdrv_graph_readable(void) {}

void assert_bdrv_graph_writable(void)
{
    assert(yova_in_main_thread());
    assert(has_writer.load(std::memory_order_relaxed));
}
