/*
 * What tests read of the block graph lock's state: the signed sum of the
 * reader counts (orphans included) and whether a reader waits for the
 * writer. Both take the list mutex, so a reader that has just gone to the
 * queue is seen there.
 */
#ifndef BLOCK_GRAPH_LOCK_INTERNAL_H
#define BLOCK_GRAPH_LOCK_INTERNAL_H

#include <stdint.h>

/* The orphaned count plus every registered context's count, as a signed sum. */
int32_t bdrv_graph_reader_sum(void);
/* Whether some coroutine waits on the reader queue. */
bool bdrv_graph_readers_waiting(void);

#endif
