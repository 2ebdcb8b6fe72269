/*
 * The list of event-loop contexts' graph-reader records, guarded by
 * aio_context_list_lock.
 */
#include "block/graph-lock.h"

#include <assert.h>

static YovaMutex aio_context_list_lock;
static YTAILQ_HEAD(, BdrvGraphReaders)
    aio_context_list = YTAILQ_HEAD_INITIALIZER(aio_context_list);
/* Readers counted on records of contexts that no longer exist. */
static uint32_t orphaned_reader_count;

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
