/*
 * The block graph lock: the shape of the graph changes only in the main
 * thread under the writer lock, while coroutines of any context read it in
 * counted read sections. Every event-loop context has a reader record on one
 * global list, so that a writer can see the readers of all contexts; readers
 * of a context that goes away are kept as orphans.
 *
 * The writer is the main thread outside coroutines. It stops new I/O with a
 * drain of all nodes, announces itself in has_writer and polls the main loop
 * until no reader is left. A coroutine reader only bumps its own context's
 * count and reads has_writer (no lock); it backs off to the reader queue
 * only while a writer is there. Main-loop code needs no counting: no writer
 * can run beside it on the same thread, so its read sections only assert
 * where they run.
 *
 *     bdrv_graph_co_rdlock();         // in a coroutine of any context
 *     ... walk bs->children ...
 *     bdrv_graph_co_rdunlock();
 */
#ifndef BLOCK_GRAPH_LOCK_H
#define BLOCK_GRAPH_LOCK_H

#include <stdint.h>

#include <atomic>

#include "util/async/aio.h"

struct BdrvGraphReaders {
    /* Written by the context's own thread only, read by the writer. */
    std::atomic<unsigned> reader_count;
    YTAILQ_ENTRY(BdrvGraphReaders) next_aio;
};

/* Gives ctx a zero-filled reader record and appends it to the global list. */
void register_aiocontext(AioContext *ctx);
/* Removes and frees ctx's record, keeping its readers as orphans. */
void unregister_aiocontext(AioContext *ctx);

/* The writer lock; main thread, not in a coroutine, never nested. */
void bdrv_graph_wrlock(void);
/* The writer lock inside a drain of all nodes that lasts until the unlock. */
void bdrv_graph_wrlock_drained(void);
void bdrv_graph_wrunlock(void);

/* A coroutine's read section, counted in the current thread's context. */
void bdrv_graph_co_rdlock(void);
void bdrv_graph_co_rdunlock(void);

/* What a scope guard over the coroutine read lock stands for; no data of its own. */
struct GraphLockable {};
extern GraphLockable graph_lock;

/* The lock and unlock of that guard: bdrv_graph_co_rdlock and bdrv_graph_co_rdunlock. */
GraphLockable *graph_lockable_auto_lock(GraphLockable *lockable);
void graph_lockable_auto_unlock(GraphLockable *lockable);

/* A coroutine read section for the rest of the scope. */
class GraphRdlockGuard {
public:
    GraphRdlockGuard() : lockable_(graph_lockable_auto_lock(&graph_lock)) {}
    ~GraphRdlockGuard() { graph_lockable_auto_unlock(lockable_); }
    GraphRdlockGuard(const GraphRdlockGuard &) = delete;
    GraphRdlockGuard &operator=(const GraphRdlockGuard &) = delete;

private:
    GraphLockable *lockable_;
};

#define GRAPH_RDLOCK_GUARD_NAME_(line) graph_rdlock_##line
#define GRAPH_RDLOCK_GUARD_NAME(line) GRAPH_RDLOCK_GUARD_NAME_(line)
#define GRAPH_RDLOCK_GUARD() GraphRdlockGuard GRAPH_RDLOCK_GUARD_NAME(__LINE__)

/* A read section of main-loop code: asserts the main thread outside coroutines. */
void bdrv_graph_rdlock_main_loop(void);
void bdrv_graph_rdunlock_main_loop(void);

void assert_bdrv_graph_readable(void);
/* Asserts the main thread holding the writer lock. */
void assert_bdrv_graph_writable(void);

/* A main-loop read section for the rest of the scope. */
class GraphRdlockMainLoopGuard {
public:
    GraphRdlockMainLoopGuard() { bdrv_graph_rdlock_main_loop(); }
    ~GraphRdlockMainLoopGuard() { bdrv_graph_rdunlock_main_loop(); }
    GraphRdlockMainLoopGuard(const GraphRdlockMainLoopGuard &) = delete;
    GraphRdlockMainLoopGuard &operator=(const GraphRdlockMainLoopGuard &) = delete;
};

#define GRAPH_RDLOCK_GUARD_MAINLOOP_NAME_(line) graph_rdlock_main_loop_##line
#define GRAPH_RDLOCK_GUARD_MAINLOOP_NAME(line) GRAPH_RDLOCK_GUARD_MAINLOOP_NAME_(line)
#define GRAPH_RDLOCK_GUARD_MAINLOOP() \
    GraphRdlockMainLoopGuard GRAPH_RDLOCK_GUARD_MAINLOOP_NAME(__LINE__)

#endif
