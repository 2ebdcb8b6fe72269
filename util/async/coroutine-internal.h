/*
 * The coroutine record, the switching backend's interface and the pool's
 * introspection, for the coroutine core, the code that schedules coroutines
 * on event-loop contexts, and tests.
 */
#ifndef UTIL_ASYNC_COROUTINE_INTERNAL_H
#define UTIL_ASYNC_COROUTINE_INTERNAL_H

#include <stdint.h>

#include "util/async/coroutine.h"
#include "util/queue.h"

/* What a switch delivers to the side it resumes. */
typedef enum CoroutineAction {
    COROUTINE_YIELD = 1,
    COROUTINE_TERMINATE = 2,
    COROUTINE_ENTER = 3,
} CoroutineAction;

typedef YSIMPLEQ_HEAD(CoroutineQueue, Coroutine) CoroutineQueue;

struct Coroutine {
    CoroutineEntry *entry;
    void *entry_arg;
    /* Who entered it; null while it is not running. */
    Coroutine *caller;
    YSLIST_ENTRY(Coroutine) pool_next;
    /* Coroutine locks held; must be 0 when the coroutine ends. */
    uint64_t locks_held;
    /* The context that last entered it; read by wakers in any thread. */
    AioContext *ctx;
    /*
     * Null, or the static label of the operation that has scheduled it
     * (claimed and released with compare-and-swap).
     */
    const char *scheduled;
    /* In a CoQueue, or in the pending queue of an enter call. */
    YSIMPLEQ_ENTRY(Coroutine) co_queue_next;
    /* Coroutines this one woke, entered when it yields or ends. */
    CoroutineQueue co_queue_wakeup;
    /* In a context's list of scheduled coroutines. */
    YSLIST_ENTRY(Coroutine) co_scheduled_next;
};

/* Scheduled-by labels; compared by address. */
extern const char yova_co_schedule_label[];      /* "aio_co_schedule" */
extern const char yova_co_sleep_ns__scheduled[]; /* "yova_co_sleep_ns" */

/* ---- Switching backend ---- */

Coroutine *yova_coroutine_new(void);
void yova_coroutine_delete(Coroutine *co);
/* yova_coroutine_switch: util/async/coroutine-switch.h. */
/* Backend records that exist (pooled or in use), for tests. */
long yova_coroutine_backend_count(void);
/* Coroutines the calling thread has created (from the pool or new), for tests. */
uint64_t yova_coroutine_create_count(void);

/* ---- Pool ---- */

/* Batches of terminated coroutines never hold more than this. */
enum { COROUTINE_POOL_BATCH_MAX_SIZE = 128 };

/*
 * The hard maximum of the global pool derived from the text of
 * /proc/sys/vm/max_map_count; null stands for a file that cannot be read.
 */
unsigned int coroutine_pool_hard_max_from_text(const char *text);

/* Test hooks. */
typedef struct CoroutinePoolInfo {
    /* Sizes of the calling thread's local batches, head first. */
    unsigned int local_batches;
    unsigned int local_sizes[4];
    unsigned int global_batches;
    unsigned int global_size;
    unsigned int soft_max;
    unsigned int hard_max;
} CoroutinePoolInfo;

CoroutinePoolInfo coroutine_pool_info(void);
/* Replaces the hard maximum; returns the previous one. */
unsigned int coroutine_pool_set_hard_max(unsigned int hard_max);
/* Deletes every coroutine of the global pool. */
void coroutine_pool_flush_global(void);

#endif
