/*
 * Stack switching for coroutines: the first start of a coroutine goes through
 * makecontext/swapcontext, every later switch through sigsetjmp/siglongjmp
 * without saving the signal mask (a system call each way otherwise).
 *
 * Each coroutine has its own 1 MiB stack with a guard page below it. A
 * thread's own stack is represented by its leader record, which is what a
 * coroutine entered from outside any coroutine returns to.
 *
 * The sanitizers are told about every switch: AddressSanitizer through its
 * fiber calls (so that it knows which stack is live), ThreadSanitizer by
 * giving each coroutine a fiber of its own. Valgrind learns the stacks when
 * its header is available.
 *
 * The current coroutine and the leader record are thread-local and read
 * through out-of-line accessors only (util/async/coroutine-tls.h).
 */

#undef _FORTIFY_SOURCE

#include <glib.h>
#include <pthread.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdlib.h>
#include <ucontext.h>

#include <atomic>

#include "util/async/coroutine-switch.h"
#include "util/async/coroutine-tls.h"
#include "util/oslib-posix.h"

#ifdef CO_ASAN
#include <sanitizer/asan_interface.h>
#endif

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define CO_VALGRIND 1
#endif

enum { COROUTINE_STACK_SIZE = 1 << 20 };

/* What the creator hands the new coroutine on its first start. */
typedef struct CoroutineStart {
    sigjmp_buf env;
    /*
     * The creator's stack for AddressSanitizer, kept here rather than in
     * the trampoline's frame: that frame lives as long as the coroutine and
     * must not own fake-stack frames, which go when the coroutine ends.
     */
    const void *creator_stack;
    size_t creator_stack_size;
#ifdef CO_TSAN
    void *tsan_creator_fiber;
#endif
} CoroutineStart;

static thread_local Coroutine *co_tls_current;
YOVA_DEFINE_STATIC_CO_TLS(CoroutineUContext, leader)

static std::atomic<long> backend_count;

/*
 * The leader's stack bounds (for AddressSanitizer) and fiber (for
 * ThreadSanitizer) are those of the thread, learnt the first time the
 * thread uses coroutines.
 */
static void leader_init(CoroutineUContext *leader)
{
#ifdef CO_ASAN
    pthread_attr_t attr;
    void *addr;
    size_t size;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
            leader->stack = addr;
            leader->stack_size = size;
        }
        pthread_attr_destroy(&attr);
    }
#endif
#ifdef CO_TSAN
    leader->tsan_fiber = __tsan_get_current_fiber();
#endif
    (void)leader;
}

/* ---- Current coroutine ---- */

/*
 * These are the out-of-line accessors of the current coroutine: exported,
 * and opaque to the optimiser even within this file.
 */
YOVA_CO_TLS_ACCESSOR Coroutine *yova_coroutine_self(void)
{
    YOVA_CO_TLS_BARRIER();
    Coroutine *self = co_tls_current;
    if (unlikely(!self)) {
        CoroutineUContext *leader = get_ptr_leader();
        leader_init(leader);
        self = &leader->base;
        co_tls_current = self;
    }
    return self;
}

YOVA_CO_TLS_ACCESSOR void yova_coroutine_set_current(Coroutine *co)
{
    YOVA_CO_TLS_BARRIER();
    co_tls_current = co;
}

YOVA_CO_TLS_ACCESSOR bool yova_in_coroutine(void)
{
    YOVA_CO_TLS_BARRIER();
    Coroutine *self = co_tls_current;
    return self && self->caller;
}

/* ---- Switching ---- */

/*
 * First runs on the new stack, called by makecontext with the record's
 * address split in two ints. It returns to the creator at once; every later
 * entry lands after the sigsetjmp below and runs entries until the end of
 * time, the coroutine being reused from the pool in between.
 */
static void coroutine_trampoline(int i0, int i1)
{
    uintptr_t addr = (uintptr_t)(unsigned int)i0 | ((uintptr_t)(unsigned int)i1 << 32);
    CoroutineUContext *self = reinterpret_cast<CoroutineUContext *>(addr);
    Coroutine *co = &self->base;
    CoroutineStart *start = static_cast<CoroutineStart *>(co->entry_arg);

    finish_switch_fiber(nullptr, &start->creator_stack, &start->creator_stack_size);
    if (!sigsetjmp(self->env, 0)) {
        start_switch_fiber(fake_stack_slot(self), start->creator_stack,
                           start->creator_stack_size);
#ifdef CO_TSAN
        tsan_switch_to(start->tsan_creator_fiber);
#endif
        siglongjmp(start->env, 1);
    }
    finish_switch_fiber(fake_stack_of(self), nullptr, nullptr);

    for (;;) {
        co->entry(co->entry_arg);
        CoroutineAction ret;
        YOVA_COROUTINE_SWITCH(ret, co, co->caller, COROUTINE_TERMINATE);
        (void)ret;
    }
}

Coroutine *yova_coroutine_new(void)
{
    ucontext_t old_uc, uc;
    CoroutineStart start;
    void *creator_fake_stack = nullptr;

    if (getcontext(&uc) == -1) {
        abort();
    }

    CoroutineUContext *co = g_new0(CoroutineUContext, 1);
    size_t size = COROUTINE_STACK_SIZE;
    co->stack = yova_alloc_stack(&size);
    co->stack_size = size;
    co->base.entry_arg = &start;

    uc.uc_link = &old_uc;
    uc.uc_stack.ss_sp = co->stack;
    uc.uc_stack.ss_size = co->stack_size;
    uc.uc_stack.ss_flags = 0;
#ifdef CO_VALGRIND
    co->valgrind_stack_id =
        VALGRIND_STACK_REGISTER(co->stack, static_cast<char *>(co->stack) + co->stack_size);
#endif
#ifdef CO_TSAN
    co->tsan_fiber = __tsan_create_fiber(0);
    start.tsan_creator_fiber = __tsan_get_current_fiber();
#endif

    uintptr_t addr = reinterpret_cast<uintptr_t>(co);
    makecontext(&uc, reinterpret_cast<void (*)(void)>(coroutine_trampoline), 2,
                (int)(unsigned int)addr, (int)(unsigned int)(addr >> 32));

    if (!sigsetjmp(start.env, 0)) {
        start_switch_fiber(&creator_fake_stack, co->stack, co->stack_size);
#ifdef CO_TSAN
        tsan_switch_to(co->tsan_fiber);
#endif
        swapcontext(&old_uc, &uc);
    }
    finish_switch_fiber(creator_fake_stack, nullptr, nullptr);

    backend_count.fetch_add(1, std::memory_order_relaxed);
    return &co->base;
}

void yova_coroutine_delete(Coroutine *co_)
{
    CoroutineUContext *co = to_ucontext(co_);

#ifdef CO_VALGRIND
    VALGRIND_STACK_DEREGISTER(co->valgrind_stack_id);
#endif
#ifdef CO_TSAN
    __tsan_destroy_fiber(co->tsan_fiber);
#endif
#ifdef CO_ASAN
    /* Frames still live on the stack leave poison that would outlive the mapping. */
    __asan_unpoison_memory_region(co->stack, co->stack_size);
#endif
    yova_free_stack(co->stack, co->stack_size);
    g_free(co);
    backend_count.fetch_sub(1, std::memory_order_relaxed);
}

long yova_coroutine_backend_count(void)
{
    return backend_count.load(std::memory_order_relaxed);
}
