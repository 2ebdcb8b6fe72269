/*
 * Thread-local variables that code running in coroutines reads.
 *
 * A coroutine may yield in one thread and resume in another, but the
 * compiler assumes a function stays on one thread and may keep the address
 * of a thread-local variable (or a value read through it) in a register
 * across the call that yields. So such variables are reached only through
 * accessors the optimiser can neither inline nor analyse (YOVA_CO_TLS_ACCESSOR
 * with YOVA_CO_TLS_BARRIER in the body): each call computes the address for
 * the thread it runs on.
 *
 *   YOVA_DEFINE_STATIC_CO_TLS(Coroutine *, current)
 *
 * defines get_current(), set_current(value) and get_ptr_current(), static
 * in the including file.
 */
#ifndef UTIL_ASYNC_COROUTINE_TLS_H
#define UTIL_ASYNC_COROUTINE_TLS_H

#if defined(__clang__)
#define YOVA_CO_TLS_ACCESSOR __attribute__((noinline))
#else
#define YOVA_CO_TLS_ACCESSOR __attribute__((noipa))
#endif

/* Keeps the optimiser from treating an accessor as free of side effects. */
#define YOVA_CO_TLS_BARRIER() asm volatile("" ::: "memory")

#define YOVA_DEFINE_STATIC_CO_TLS(type, var) \
    static thread_local type co_tls_##var; \
    [[maybe_unused]] YOVA_CO_TLS_ACCESSOR static type get_##var(void) \
    { \
        YOVA_CO_TLS_BARRIER(); \
        return co_tls_##var; \
    } \
    [[maybe_unused]] YOVA_CO_TLS_ACCESSOR static void set_##var(type v) \
    { \
        YOVA_CO_TLS_BARRIER(); \
        co_tls_##var = v; \
    } \
    [[maybe_unused]] YOVA_CO_TLS_ACCESSOR static type *get_ptr_##var(void) \
    { \
        YOVA_CO_TLS_BARRIER(); \
        return &co_tls_##var; \
    }

#endif
