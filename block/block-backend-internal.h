/*
 * What the backend's own units (its request entry points) and its tests
 * reach besides the public interface: the class of the root edge and the
 * holding back of requests while the backend is quiesced.
 */
#ifndef BLOCK_BLOCK_BACKEND_INTERNAL_H
#define BLOCK_BLOCK_BACKEND_INTERNAL_H

#include "block/block-backend.h"

/* The class of a backend's root edge; the edge's opaque is the backend. */
extern const BdrvChildClass child_root;

/*
 * Holds a request back while the backend is quiesced, unless it carries
 * BDRV_REQ_ALREADY_STARTED (blk_co_start_request waited for it then). The
 * caller has raised in_flight; a waiting request is not counted in it, and
 * whoever resumes the request counts it again first. In a coroutine of the
 * backend's context.
 */
void blk_wait_while_drained(BlockBackend *blk, BdrvRequestFlags flags);

#endif
