/*
 * What the backend's own units (its request entry points, its asynchronous
 * requests) and its tests reach besides the public interface: the class of
 * the root edge, the holding back of requests while the backend is
 * quiesced, and the requests' internal forms.
 */
#ifndef BLOCK_BLOCK_BACKEND_INTERNAL_H
#define BLOCK_BLOCK_BACKEND_INTERNAL_H

#include "block/io/block-backend.h"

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

/*
 * The internal forms of the requests: what the public coroutine forms run
 * between raising and lowering in_flight. The caller has raised in_flight
 * (the asynchronous requests and the synchronous wrappers count for
 * themselves). In a coroutine of the backend's context.
 */
int blk_co_do_preadv_part(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                          size_t yiov_offset, BdrvRequestFlags flags);
int blk_co_do_pwritev_part(BlockBackend *blk, int64_t offset, int64_t bytes, YOVAIOVector *yiov,
                           size_t yiov_offset, BdrvRequestFlags flags);
int blk_co_do_pdiscard(BlockBackend *blk, int64_t offset, int64_t bytes,
                       BdrvRequestFlags flags);
int blk_co_do_flush(BlockBackend *blk);
int blk_co_do_ioctl(BlockBackend *blk, unsigned long int req, void *buf);

#endif
