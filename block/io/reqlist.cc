/*
 * The request list (see reqlist.h). Waiters are woken in queue order and
 * each searches again: a range that only shrank may still be in the way.
 */
#include "block/io/reqlist.h"

#include <assert.h>

void reqlist_init_req(BlockReqList *reqs, BlockReq *req, int64_t offset, int64_t bytes)
{
    *req = BlockReq{.offset = offset, .bytes = bytes, .wait_queue = {}, .list = {}};
    yova_co_queue_init(&req->wait_queue);
    YLIST_INSERT_HEAD(reqs, req, list);
}

BlockReq *reqlist_find_conflict(BlockReqList *reqs, int64_t offset, int64_t bytes)
{
    BlockReq *r;

    /* Inclusive ends, compared unsigned. */
    uint64_t last = (uint64_t)offset + bytes - 1;
    YLIST_FOREACH (r, reqs, list) {
        uint64_t r_last = (uint64_t)r->offset + r->bytes - 1;
        if (!(last < (uint64_t)r->offset || r_last < (uint64_t)offset)) {
            return r;
        }
    }
    return nullptr;
}

bool reqlist_wait_one(BlockReqList *reqs, int64_t offset, int64_t bytes, YovaLockable *lock)
{
    BlockReq *r = reqlist_find_conflict(reqs, offset, bytes);
    if (!r) {
        return false;
    }
    yova_co_queue_wait_impl(&r->wait_queue, lock, CO_QUEUE_WAIT_NONE);
    return true;
}

void reqlist_wait_all(BlockReqList *reqs, int64_t offset, int64_t bytes, YovaLockable *lock)
{
    while (reqlist_wait_one(reqs, offset, bytes, lock)) {
        /* Search again from the head. */
    }
}

void reqlist_shrink_req(BlockReq *req, int64_t new_bytes)
{
    if (new_bytes == req->bytes) {
        return;
    }
    assert(new_bytes > 0 && new_bytes < req->bytes);
    req->bytes = new_bytes;
    yova_co_queue_restart_all(&req->wait_queue);
}

void reqlist_remove_req(BlockReq *req)
{
    YLIST_REMOVE(req, list);
    yova_co_queue_restart_all(&req->wait_queue);
}
