/*
 * The block graph lock's record of event-loop contexts: every context has a
 * reader record on one global list, so that a writer can see the readers of
 * all contexts. Readers of a context that goes away are kept as orphans.
 */
#ifndef BLOCK_GRAPH_LOCK_H
#define BLOCK_GRAPH_LOCK_H

#include <stdint.h>

#include "util/async/aio.h"

struct BdrvGraphReaders {
    unsigned reader_count;
    YTAILQ_ENTRY(BdrvGraphReaders) next_aio;
};

/* Gives ctx a zero-filled reader record and appends it to the global list. */
void register_aiocontext(AioContext *ctx);
/* Removes and frees ctx's record, keeping its readers as orphans. */
void unregister_aiocontext(AioContext *ctx);

#endif
