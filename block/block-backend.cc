/*
 * Block backends: creation, references, release and the statistics each
 * backend embeds.
 *
 * The list of all backends is touched only from the main loop, which the
 * creating and releasing functions assert.
 */
#include "block/block-backend.h"

#include <assert.h>

#include "stubs/emulator.h"
#include "util/async/aio-wait.h"
#include "util/macros.h"

static YTAILQ_HEAD(, BlockBackend) block_backends = YTAILQ_HEAD_INITIALIZER(block_backends);

BlockBackend *blk_new(AioContext *ctx, uint64_t perm, uint64_t shared_perm)
{
    assert(yova_in_main_thread());

    BlockBackend *blk = g_new0(BlockBackend, 1);
    blk->refcnt = 1;
    blk->ctx = ctx;
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    blk->enable_write_cache = true;

    block_acct_init(&blk->stats);
    yova_mutex_init(&blk->queued_requests_lock);

    YTAILQ_INSERT_TAIL(&block_backends, blk, link);
    return blk;
}

static void blk_delete(BlockBackend *blk)
{
    yova_mutex_destroy(&blk->queued_requests_lock);
    YTAILQ_REMOVE(&block_backends, blk, link);
    block_acct_cleanup(&blk->stats);
    g_free(blk);
}

void blk_ref(BlockBackend *blk)
{
    assert(yova_in_main_thread());
    blk->refcnt++;
}

void blk_unref(BlockBackend *blk)
{
    assert(yova_in_main_thread());
    if (!blk) {
        return;
    }
    assert(blk->refcnt > 0);
    if (blk->refcnt > 1) {
        blk->refcnt--;
        return;
    }
    /* Requests still completing must not find the backend freed under them. */
    blk_drain(blk);
    assert(blk->refcnt == 1);
    blk->refcnt = 0;
    blk_delete(blk);
}

void blk_drain(BlockBackend *blk)
{
    AIO_WAIT_WHILE(blk->ctx, std::atomic_ref<unsigned int>(blk->in_flight).load() > 0);
}

int blk_get_refcnt(BlockBackend *blk)
{
    return blk ? blk->refcnt : 0;
}

BlockBackend *blk_all_next(BlockBackend *blk)
{
    assert(yova_in_main_thread());
    return blk ? YTAILQ_NEXT(blk, link) : YTAILQ_FIRST(&block_backends);
}

/* A backend gets a root node only by attaching one, which this build cannot do yet. */
BlockDriverState *blk_bs(BlockBackend *)
{
    return NULL;
}

BlockAcctStats *blk_get_stats(BlockBackend *blk)
{
    return &blk->stats;
}

BlockBackend *blk_from_stats(BlockAcctStats *stats)
{
    return container_of(stats, BlockBackend, stats);
}
