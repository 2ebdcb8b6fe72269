/*
 * A list of in-flight byte ranges that coroutines can wait on: a user
 * records each range it works on, looks for a recorded range overlapping a
 * new one, waits until that range shrinks or goes away, and removes its own
 * range when done, which wakes everyone waiting on it.
 *
 * The list takes no lock of its own: every call runs with the user's lock
 * (usually a CoMutex) held, and a wait releases that lock while it sleeps.
 */
#ifndef BLOCK_REQLIST_H
#define BLOCK_REQLIST_H

#include <stdint.h>

#include "util/async/coroutine.h"
#include "util/lockable.h"
#include "util/queue.h"

/* One recorded range, owned by its user (usually on its coroutine's stack). */
typedef struct BlockReq {
    int64_t offset;
    int64_t bytes;
    CoQueue wait_queue; /* coroutines waiting for this range */
    YLIST_ENTRY(BlockReq) list;
} BlockReq;

typedef YLIST_HEAD(, BlockReq) BlockReqList;

/* Fills req and records it at the head of reqs. */
void reqlist_init_req(BlockReqList *reqs, BlockReq *req, int64_t offset, int64_t bytes);
/* The most recently recorded range sharing a byte with [offset, offset + bytes), or null. */
BlockReq *reqlist_find_conflict(BlockReqList *reqs, int64_t offset, int64_t bytes);
/*
 * False at once when nothing conflicts; otherwise waits once on the first
 * conflicting range (lock, may be null, released meanwhile) and returns true.
 */
bool reqlist_wait_one(BlockReqList *reqs, int64_t offset, int64_t bytes, YovaLockable *lock);
/* Returns when no recorded range conflicts. */
void reqlist_wait_all(BlockReqList *reqs, int64_t offset, int64_t bytes, YovaLockable *lock);
/* Shrinks req to new_bytes (0 < new_bytes < bytes) and wakes its waiters; same length: nothing. */
void reqlist_shrink_req(BlockReq *req, int64_t new_bytes);
/* Takes req off its list and wakes its waiters. */
void reqlist_remove_req(BlockReq *req);

#endif
