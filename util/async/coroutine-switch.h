/*
 * The switching backend's record and its switch, shared by the backend and
 * the enter and yield operations, which inline the switch: a jump to
 * another stack leaves the processor's return predictions behind, so every
 * function level a resumed side returns through after landing costs a
 * mispredicted return.
 *
 * A file that includes this must undefine _FORTIFY_SOURCE before anything
 * else: the checked longjmp of fortified builds refuses to jump to another
 * stack.
 */
#ifndef UTIL_ASYNC_COROUTINE_SWITCH_H
#define UTIL_ASYNC_COROUTINE_SWITCH_H

#ifdef _FORTIFY_SOURCE
#error "undefine _FORTIFY_SOURCE before including util/async/coroutine-switch.h"
#endif

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>

#include "util/async/coroutine-internal.h"
#include "util/macros.h"

/* GCC names the sanitizers with macros, clang through __has_feature. */
#if defined(__SANITIZE_ADDRESS__)
#define CO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CO_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CO_TSAN 1
#endif
#endif

#ifdef CO_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef CO_TSAN
#include <sanitizer/tsan_interface.h>
#endif

typedef struct CoroutineUContext {
    Coroutine base;
    void *stack;
    uint64_t stack_size;
    /* Only for builds that keep a separate unsafe stack; this one does not. */
    void *unsafe_stack;
    uint64_t unsafe_stack_size;
    sigjmp_buf env;
    unsigned int valgrind_stack_id;
#ifdef CO_ASAN
    /* This coroutine's fake-stack frames while it is switched out. */
    void *asan_fake_stack;
#endif
#ifdef CO_TSAN
    void *tsan_fiber;
#endif
} CoroutineUContext;

static inline CoroutineUContext *to_ucontext(Coroutine *co)
{
    return container_of(co, CoroutineUContext, base);
}

/* The calling thread's current coroutine; out of line, see util/async/coroutine-tls.h. */
void yova_coroutine_set_current(Coroutine *co);

/* ---- Sanitizer notes, empty in ordinary builds ---- */

static inline void start_switch_fiber(void **fake_stack_save, const void *bottom, size_t size)
{
#ifdef CO_ASAN
    __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
    (void)fake_stack_save, (void)bottom, (void)size;
#endif
}

/* Called first thing on the stack that was switched to. */
static inline void finish_switch_fiber(void *fake_stack_save, const void **bottom_old,
                                       size_t *size_old)
{
#ifdef CO_ASAN
    __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#else
    (void)fake_stack_save, (void)bottom_old, (void)size_old;
#endif
}

/* Where a coroutine's fake-stack frames are parked while it is switched out. */
static inline void **fake_stack_slot(CoroutineUContext *co)
{
#ifdef CO_ASAN
    return &co->asan_fake_stack;
#else
    (void)co;
    return nullptr;
#endif
}

/*
 * The slot for a switch away from co. A coroutine that ends keeps no frames:
 * a null slot is what makes the sanitizer free its fake stack (kept, it
 * would outlive the coroutine's deletion), and its next entry, reused from
 * the pool, starts a fresh one.
 */
static inline void **fake_stack_slot_on(CoroutineUContext *co, CoroutineAction action)
{
#ifdef CO_ASAN
    if (action == COROUTINE_TERMINATE) {
        co->asan_fake_stack = nullptr;
        return nullptr;
    }
#endif
    (void)action;
    return fake_stack_slot(co);
}

static inline void *fake_stack_of(CoroutineUContext *co)
{
#ifdef CO_ASAN
    return co->asan_fake_stack;
#else
    (void)co;
    return nullptr;
#endif
}

#ifdef CO_TSAN
/* Switching synchronises: what ran before the switch happens before what follows. */
static inline void tsan_switch_to(void *fiber)
{
    __tsan_switch_to_fiber(fiber, 0);
}
#endif

/*
 * Makes to current and runs it; sets ret to the action delivered when from
 * is resumed. The signal mask is neither saved nor restored. A macro, as a
 * function calling sigsetjmp cannot be inlined.
 */
#ifdef CO_TSAN
#define CO_TSAN_SWITCH_TO(co) tsan_switch_to((co)->tsan_fiber)
#else
#define CO_TSAN_SWITCH_TO(co) ((void)0)
#endif

#define YOVA_COROUTINE_SWITCH(ret, from_, to_, action) \
    do { \
        CoroutineUContext *switch_from_ = to_ucontext(from_); \
        CoroutineUContext *switch_to_ = to_ucontext(to_); \
        yova_coroutine_set_current(to_); \
        int switch_ret_ = sigsetjmp(switch_from_->env, 0); \
        if (switch_ret_ == 0) { \
            start_switch_fiber(fake_stack_slot_on(switch_from_, (action)), switch_to_->stack, \
                               switch_to_->stack_size); \
            CO_TSAN_SWITCH_TO(switch_to_); \
            siglongjmp(switch_to_->env, (action)); \
        } \
        finish_switch_fiber(fake_stack_of(switch_from_), nullptr, nullptr); \
        (ret) = (CoroutineAction)switch_ret_; \
    } while (0)

#endif
