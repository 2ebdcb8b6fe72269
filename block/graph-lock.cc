/*
 * The block graph lock. The list of event-loop contexts' graph-reader
 * records and the orphaned count are guarded by aio_context_list_lock;
 * has_writer is read by readers of any thread; the count of drained write
 * sections belongs to the main thread.
 */
#include "block/graph-lock.h"

#include <assert.h>

#include <atomic>

#include "block.h"
#include "block/io.h"
#include "util/async/main-loop.h"

static YovaMutex aio_context_list_lock;
static YTAILQ_HEAD(, BdrvGraphReaders)
    aio_context_list = YTAILQ_HEAD_INITIALIZER(aio_context_list);
/* Readers counted on records of contexts that no longer exist. */
static uint32_t orphaned_reader_count;
/* 1 while the writer holds the lock. */
static std::atomic<int> has_writer;
/* Writer sections begun by bdrv_graph_wrlock_drained and not yet unlocked. */
static int wrlock_drained_sections;

__attribute__((constructor)) static void bdrv_graph_lock_init(void)
{
    yova_mutex_init(&aio_context_list_lock);
}

void register_aiocontext(AioContext *ctx)
{
    ctx->bdrv_graph = g_new0(BdrvGraphReaders, 1);

    YovaMutexGuard guard(&aio_context_list_lock);
    assert(ctx->bdrv_graph->reader_count == 0);
    YTAILQ_INSERT_TAIL(&aio_context_list, ctx->bdrv_graph, next_aio);
}

void unregister_aiocontext(AioContext *ctx)
{
    YovaMutexGuard guard(&aio_context_list_lock);
    orphaned_reader_count += ctx->bdrv_graph->reader_count;
    YTAILQ_REMOVE(&aio_context_list, ctx->bdrv_graph, next_aio);
    g_free(ctx->bdrv_graph);
    ctx->bdrv_graph = NULL;
}

/* Readers inside a read section, in every context that ever existed. */
static uint32_t reader_count(void)
{
    YovaMutexGuard guard(&aio_context_list_lock);
    uint32_t readers = orphaned_reader_count;
    BdrvGraphReaders *brdv_graph;

    YTAILQ_FOREACH (brdv_graph, &aio_context_list, next_aio) {
        readers += brdv_graph->reader_count;
    }
    assert((int32_t)readers >= 0);
    return readers;
}

void bdrv_graph_wrlock(void)
{
    GLOBAL_STATE_CODE();
    assert(!has_writer.load());

    /* Outside a drained write section, stop new I/O while taking the lock. */
    bool drained = !wrlock_drained_sections;
    if (drained) {
        bdrv_drain_all_begin_nopoll();
    }
    /* No coroutine takes a read section yet: there is no reader to wait for. */
    assert(reader_count() == 0);
    has_writer.store(1);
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

void bdrv_graph_wrunlock(void)
{
    GLOBAL_STATE_CODE();
    assert(has_writer.load());
    has_writer.store(0);

    /* Bottom halves scheduled while the lock was held may have been waiting for it. */
    if (AioContext *ctx = yova_get_aio_context()) {
        aio_bh_poll(ctx);
    }
    if (wrlock_drained_sections) {
        bdrv_drain_all_end();
        wrlock_drained_sections--;
    }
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
    assert(has_writer.load());
}
