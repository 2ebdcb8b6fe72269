/*
 * User-space read-copy-update.
 *
 * Readers bracket their accesses with rcu_read_lock/rcu_read_unlock: a few
 * plain memory operations, never a lock or a system call unless a writer is
 * waiting for them. Writers publish a new version, then either wait for a
 * grace period (synchronize_rcu) or queue the release of the old version
 * (call_rcu1) to the "call_rcu" thread, which runs callbacks in batches.
 *
 * A thread's reads are waited for only after rcu_register_thread. The
 * per-thread record is reached anew through get_ptr_rcu_reader at every
 * lock and unlock, never cached: code running in a coroutine may move to
 * another thread between the two.
 *
 * synchronize_rcu must not be called inside a read-side section.
 */
#ifndef UTIL_RCU_H
#define UTIL_RCU_H

#include <assert.h>
#include <stdbool.h>
#include <stdint.h>

#include <atomic>

#include "util/notify.h"
#include "util/macros.h"
#include "util/queue.h"
#include "util/thread.h"

struct rcu_reader_data {
    /* 0 outside read-side sections, else rcu_gp_ctr as the outermost one began. */
    uint64_t ctr;
    /* Set by a writer waiting for this thread. */
    bool waiting;
    unsigned int depth;
    /* Guarded by rcu_readers_lock, as are the notifiers. */
    YLIST_ENTRY(rcu_reader_data) link;
    /* Called by grace periods that wait for this thread while a drain is pending. */
    NotifierList force_notifiers;
};

struct rcu_head;
typedef void RCUCBFunc(struct rcu_head *head);

/* Embedded in every object released through RCU. */
struct rcu_head {
    struct rcu_head *next;
    RCUCBFunc *func;
};

/* Grows by 2 per grace period: always odd, never 0. */
extern uint64_t rcu_gp_ctr;
/* Set by a reader that leaves its section while a writer waits for it. */
extern YovaEvent rcu_gp_event;
/* Serialises grace periods; taken before the reader-list lock. */
extern YovaMutex rcu_gp_lock;

struct rcu_reader_data *get_ptr_rcu_reader(void);
struct rcu_reader_data get_rcu_reader(void);
void set_rcu_reader(struct rcu_reader_data data);

void rcu_register_thread(void);
void rcu_unregister_thread(void);
void synchronize_rcu(void);
/* Runs func(head) on the "call_rcu" thread after a grace period; never blocks. */
void call_rcu1(struct rcu_head *head, RCUCBFunc *func);
/* Returns once every callback the calling thread queued before it has run. */
void drain_call_rcu(void);
void rcu_add_force_rcu_notifier(Notifier *notifier);
void rcu_remove_force_rcu_notifier(Notifier *notifier);
void rcu_enable_atfork(void);
void rcu_disable_atfork(void);

static inline void rcu_read_lock(void)
{
    struct rcu_reader_data *p_rcu_reader = get_ptr_rcu_reader();

    if (p_rcu_reader->depth++ > 0) {
        return;
    }
    uint64_t ctr = std::atomic_ref<uint64_t>(rcu_gp_ctr).load(std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(p_rcu_reader->ctr).store(ctr, std::memory_order_release);
    /* The counter must be visible before any read of protected data. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

static inline void rcu_read_unlock(void)
{
    struct rcu_reader_data *p_rcu_reader = get_ptr_rcu_reader();

    assert(p_rcu_reader->depth != 0);
    if (--p_rcu_reader->depth > 0) {
        return;
    }
    std::atomic_ref<uint64_t>(p_rcu_reader->ctr).store(0, std::memory_order_release);
    /* Orders the store of ctr before the read of waiting. */
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<bool> waiting(p_rcu_reader->waiting);
    if (unlikely(waiting.load(std::memory_order_relaxed))) {
        waiting.store(false, std::memory_order_relaxed);
        yova_event_set(&rcu_gp_event);
    }
}

/* A read-side section for the rest of the scope. */
class RCUReadAuto {
public:
    RCUReadAuto() { rcu_read_lock(); }
    ~RCUReadAuto() { rcu_read_unlock(); }
    RCUReadAuto(const RCUReadAuto &) = delete;
    RCUReadAuto &operator=(const RCUReadAuto &) = delete;
};

#define RCU_READ_LOCK_GUARD_NAME_(line) rcu_read_auto_##line
#define RCU_READ_LOCK_GUARD_NAME(line) RCU_READ_LOCK_GUARD_NAME_(line)
#define RCU_READ_LOCK_GUARD() RCUReadAuto RCU_READ_LOCK_GUARD_NAME(__LINE__)

#endif
