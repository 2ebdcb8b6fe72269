/*
 * The most heap memory a piece of code holds at one time, and how many
 * blocks it allocates, measured through the sanitizer allocator's malloc and
 * free hooks, so a test can show that memory stays linear in its input (or
 * that a hot path allocates nothing) rather than only that the code finishes.
 *
 *     AllocationPeak peak;
 *     if (!peak.available()) GTEST_SKIP();
 *     run();
 *     EXPECT_LT(peak.bytes(), limit);
 *
 * Counts what every thread allocates and frees while a meter exists, net of
 * what was held when it started; one meter at a time. Freed blocks waiting
 * in the sanitizer's quarantine do not count. Without a sanitizer runtime
 * the meter is unavailable.
 */
#ifndef TESTS_SUPPORT_ALLOC_PEAK_H
#define TESTS_SUPPORT_ALLOC_PEAK_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

extern "C" {
__attribute__((weak)) int
__sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
                                          void (*free_hook)(const volatile void *));
__attribute__((weak)) size_t __sanitizer_get_allocated_size(const volatile void *p);
}

class AllocationPeak {
public:
    AllocationPeak()
    {
        static const bool hooked =
            __sanitizer_install_malloc_and_free_hooks && __sanitizer_get_allocated_size &&
            __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
        available_ = hooked;
        held().store(0);
        peak().store(0);
        count().store(0);
        active().store(available_);
    }
    ~AllocationPeak() { active().store(false); }

    AllocationPeak(const AllocationPeak &) = delete;
    AllocationPeak &operator=(const AllocationPeak &) = delete;

    bool available() const { return available_; }
    /* The highest net amount held since the meter started. */
    int64_t bytes() const { return peak().load(); }
    /* How many blocks were allocated since the meter started. */
    int64_t allocations() const { return count().load(); }

private:
    static std::atomic<bool> &active()
    {
        static std::atomic<bool> on{false};
        return on;
    }
    static std::atomic<int64_t> &held()
    {
        static std::atomic<int64_t> n{0};
        return n;
    }
    static std::atomic<int64_t> &peak()
    {
        static std::atomic<int64_t> n{0};
        return n;
    }
    static std::atomic<int64_t> &count()
    {
        static std::atomic<int64_t> n{0};
        return n;
    }

    static void on_malloc(const volatile void *, size_t size)
    {
        if (!active().load(std::memory_order_relaxed)) {
            return;
        }
        count().fetch_add(1, std::memory_order_relaxed);
        int64_t now = held().fetch_add((int64_t)size) + (int64_t)size;
        int64_t top = peak().load();
        while (now > top && !peak().compare_exchange_weak(top, now)) {
        }
    }

    static void on_free(const volatile void *ptr)
    {
        if (active().load(std::memory_order_relaxed)) {
            held().fetch_sub((int64_t)__sanitizer_get_allocated_size(ptr));
        }
    }

    bool available_ = false;
};

#endif
