/*
 * A generic lock handle: an object with its lock and unlock operations, so
 * that code which must drop and retake "whatever lock the caller holds" (a
 * coroutine queue wait) can do so without knowing its kind.
 *
 * A handle for a YovaMutex is made here; the coroutine mutex makes its own
 * in util/async/coroutine.h.
 */
#ifndef UTIL_LOCKABLE_H
#define UTIL_LOCKABLE_H

#include "util/thread.h"

typedef void YovaLockUnlockFunc(void *object);

typedef struct YovaLockable {
    void *object;
    YovaLockUnlockFunc *lock;
    YovaLockUnlockFunc *unlock;
} YovaLockable;

static inline void yova_lockable_lock(YovaLockable *x)
{
    x->lock(x->object);
}

static inline void yova_lockable_unlock(YovaLockable *x)
{
    x->unlock(x->object);
}

static inline void yova_lockable_mutex_lock(void *object)
{
    yova_mutex_lock(static_cast<YovaMutex *>(object));
}

static inline void yova_lockable_mutex_unlock(void *object)
{
    yova_mutex_unlock(static_cast<YovaMutex *>(object));
}

static inline YovaLockable yova_make_lockable(YovaMutex *mutex)
{
    return YovaLockable{mutex, yova_lockable_mutex_lock, yova_lockable_mutex_unlock};
}

#endif
