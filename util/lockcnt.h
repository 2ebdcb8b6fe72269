/*
 * A reference count fused with a lock in one 32-bit futex word, for lists
 * that many threads walk while elements may be removed. Walkers count
 * themselves in and out without blocking while somebody else is inside;
 * the thread that frees removed elements takes the lock exactly when the
 * count drops to zero, so nobody can enter while it frees.
 *
 * Word layout: bits 0-1 the lock state (0 free, 1 locked, 2 locked with
 * waiters), bits 2-31 the counter in steps of 4.
 */
#ifndef UTIL_LOCKCNT_H
#define UTIL_LOCKCNT_H

#include <stdbool.h>

typedef struct YovaLockCnt {
    unsigned int count;
} YovaLockCnt;

void yova_lockcnt_init(YovaLockCnt *lockcnt);
void yova_lockcnt_destroy(YovaLockCnt *lockcnt);
/* Adds a reference; waits only when the counter is 0 and the lock is held. */
void yova_lockcnt_inc(YovaLockCnt *lockcnt);
/* Drops a reference; never waits and ignores the lock. */
void yova_lockcnt_dec(YovaLockCnt *lockcnt);
/*
 * Drops a reference; when it was the last one, takes the lock in the same
 * step and returns true. The caller then unlocks (or inc_and_unlocks).
 */
bool yova_lockcnt_dec_and_lock(YovaLockCnt *lockcnt);
/* As above, but changes nothing unless the caller's reference is the last one. */
bool yova_lockcnt_dec_if_lock(YovaLockCnt *lockcnt);
void yova_lockcnt_lock(YovaLockCnt *lockcnt);
void yova_lockcnt_unlock(YovaLockCnt *lockcnt);
/* Adds a reference and releases the lock in one atomic step. */
void yova_lockcnt_inc_and_unlock(YovaLockCnt *lockcnt);
unsigned int yova_lockcnt_count(YovaLockCnt *lockcnt);

#endif
