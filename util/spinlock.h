/*
 * A test-and-set spin lock in one 32-bit word (0 free, 1 held), for
 * critical sections of a few dozen instructions that must never sleep.
 * Waiters spin on plain reads so that the cache line is not bounced while
 * the lock is held; only a read of 0 leads to another swap.
 */
#ifndef UTIL_SPINLOCK_H
#define UTIL_SPINLOCK_H

#include <stdint.h>

#include <atomic>

typedef struct YovaSpin {
    uint32_t value;
} YovaSpin;

static inline void yova_spin_init(YovaSpin *spin)
{
    std::atomic_ref<uint32_t>(spin->value).store(0, std::memory_order_relaxed);
}

static inline void yova_spin_lock(YovaSpin *spin)
{
    std::atomic_ref<uint32_t> word(spin->value);

    while (word.exchange(1, std::memory_order_acquire)) {
        while (word.load(std::memory_order_relaxed)) {
            __builtin_ia32_pause();
        }
    }
}

static inline void yova_spin_unlock(YovaSpin *spin)
{
    std::atomic_ref<uint32_t>(spin->value).store(0, std::memory_order_release);
}

#endif
