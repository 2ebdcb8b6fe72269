/*
 * Sequence counters: one writer at a time (serialised by a lock of the
 * caller's) changes data that readers copy without locking and then
 * validate. The counter is odd while a write is in progress.
 *
 * The data itself must be read and written with (relaxed) atomic accesses:
 * a reader may see a write half done, and only the counter tells it to
 * discard what it read.
 */
#ifndef UTIL_SEQLOCK_H
#define UTIL_SEQLOCK_H

#include <stdint.h>

#include <atomic>

typedef struct YovaSeqLock {
    uint32_t sequence;
} YovaSeqLock;

static inline void seqlock_init(YovaSeqLock *sl)
{
    std::atomic_ref<uint32_t>(sl->sequence).store(0, std::memory_order_relaxed);
}

static inline void seqlock_write_begin(YovaSeqLock *sl)
{
    std::atomic_ref<uint32_t> seq(sl->sequence);

    seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    /* The odd value must be visible before any of the data stores. */
    std::atomic_thread_fence(std::memory_order_release);
}

static inline void seqlock_write_end(YovaSeqLock *sl)
{
    std::atomic_ref<uint32_t> seq(sl->sequence);

    seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

/* The start value of a read: the counter with its low bit cleared. */
static inline uint32_t seqlock_read_begin(const YovaSeqLock *sl)
{
    uint32_t seq = std::atomic_ref<uint32_t>(const_cast<uint32_t &>(sl->sequence))
                       .load(std::memory_order_acquire);

    return seq & ~1u;
}

/* True when a writer intervened since seqlock_read_begin returned start. */
static inline bool seqlock_read_retry(const YovaSeqLock *sl, uint32_t start)
{
    /* The data loads must complete before the counter is read again. */
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(sl->sequence))
               .load(std::memory_order_relaxed) != start;
}

#endif
