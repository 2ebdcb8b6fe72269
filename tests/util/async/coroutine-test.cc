/*
 * Coroutines in one thread: entering, yielding, ending, the order in which
 * woken coroutines run, the misuse that stops the program, and the pools.
 */
#include "util/async/aio.h"
#include "util/async/coroutine-internal.h"
#include "util/async/coroutine.h"
#include "util/thread.h"

#include <gtest/gtest.h>
#include <limits.h>

#include "tests/support/alloc-peak.h"
#include "tests/support/maps.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <string>
#include <vector>

namespace coroutine_test {

namespace {

struct Trace {
    std::vector<std::string> steps;
};

/* ---- Entering, yielding, ending ---- */

struct Basic {
    Coroutine *self = nullptr;
    bool in_coroutine = false;
    bool entered_inside = false;
    int resumed = 0;
    bool done = false;
};

// Takes three entries: the first fills in the fields and yields, the second sets resumed to 1, the
// third sets it to 2 and ends.
void basic_entry(void *opaque)
{
    Basic *b = static_cast<Basic *>(opaque);
    b->self = yova_coroutine_self();
    b->in_coroutine = yova_in_coroutine();
    b->entered_inside = yova_coroutine_entered(b->self);
    yova_coroutine_yield();
    b->resumed++;
    yova_coroutine_yield();
    b->resumed++;
    b->done = true;
}

TEST(Coroutine, enter_yield_resume_terminate)
{
    Basic b;
    Coroutine *co = yova_coroutine_create(basic_entry, &b);

    EXPECT_FALSE(yova_in_coroutine());
    EXPECT_FALSE(yova_coroutine_entered(co));
    yova_coroutine_enter(co);
    EXPECT_EQ(b.self, co);
    EXPECT_TRUE(b.in_coroutine);
    EXPECT_TRUE(b.entered_inside);
    // Entered means running, or waiting for a coroutine it entered itself; after the yield the
    // answer is no again, as before the first entry.
    EXPECT_FALSE(yova_coroutine_entered(co));
    EXPECT_EQ(b.resumed, 0);
    EXPECT_FALSE(yova_in_coroutine());

    yova_coroutine_enter(co);
    EXPECT_EQ(b.resumed, 1);
    yova_coroutine_enter(co);
    EXPECT_EQ(b.resumed, 2);
    EXPECT_TRUE(b.done);
}

TEST(Coroutine, self_outside_is_the_thread_record)
{
    // Outside a coroutine self is not null but a record kept for the thread, the same on each
    // call. Testing self against null therefore tells nothing; ask yova_in_coroutine.
    Coroutine *leader = yova_coroutine_self();
    ASSERT_NE(leader, nullptr);
    EXPECT_EQ(yova_coroutine_self(), leader);
    EXPECT_FALSE(yova_in_coroutine());
}

struct Nested {
    Trace *trace;
    Coroutine *inner;
    Coroutine *inner_caller_seen;
};

void nested_inner(void *opaque)
{
    Nested *n = static_cast<Nested *>(opaque);
    n->trace->steps.push_back("inner");
    yova_coroutine_yield();
    n->trace->steps.push_back("inner again");
}

void nested_outer(void *opaque)
{
    Nested *n = static_cast<Nested *>(opaque);
    n->trace->steps.push_back("outer");
    // Makes the outer coroutine the inner one's caller, so the inner yield comes back to this
    // point. The second entry below runs inner to its end, and only then does outer end and return
    // to the test.
    yova_coroutine_enter(n->inner);
    /* The inner coroutine yielded back here, not to the thread. */
    n->trace->steps.push_back("outer after inner yield");
    EXPECT_TRUE(yova_coroutine_entered(yova_coroutine_self()));
    yova_coroutine_enter(n->inner);
    n->trace->steps.push_back("outer end");
}

TEST(Coroutine, yield_returns_to_the_entering_coroutine)
{
    Trace trace;
    Nested n = {&trace, nullptr, nullptr};
    n.inner = yova_coroutine_create(nested_inner, &n);
    yova_coroutine_enter(yova_coroutine_create(nested_outer, &n));
    EXPECT_EQ(trace.steps,
              (std::vector<std::string>{"outer", "inner", "outer after inner yield",
                                        "inner again", "outer end"}));
}

struct Inactive {
    Trace *trace;
    Coroutine *outer;
    Coroutine *inner;
};

void inactive_inner(void *opaque)
{
    Inactive *in = static_cast<Inactive *>(opaque);
    /* The outer coroutine is suspended inside this one: still entered. */
    EXPECT_TRUE(yova_coroutine_entered(in->outer));
    // Does nothing, since outer is waiting for this coroutine. A plain yova_coroutine_enter would
    // abort here as a recursive entry.
    yova_coroutine_enter_if_inactive(in->outer);
    in->trace->steps.push_back("inner");
    yova_coroutine_yield();
    in->trace->steps.push_back("inner resumed");
}

void inactive_outer(void *opaque)
{
    Inactive *in = static_cast<Inactive *>(opaque);
    in->trace->steps.push_back("outer");
    yova_coroutine_enter(in->inner);
    yova_coroutine_yield();
    in->trace->steps.push_back("outer resumed");
}

TEST(Coroutine, enter_if_inactive_skips_an_entered_coroutine)
{
    Trace trace;
    Inactive in = {&trace, nullptr, nullptr};
    in.outer = yova_coroutine_create(inactive_outer, &in);
    in.inner = yova_coroutine_create(inactive_inner, &in);

    yova_coroutine_enter(in.outer);
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"outer", "inner"}));
    // Both have yielded and neither is entered now, so this time the same call does enter them,
    // and both run to their end.
    yova_coroutine_enter_if_inactive(in.inner);
    yova_coroutine_enter_if_inactive(in.outer);
    EXPECT_EQ(trace.steps,
              (std::vector<std::string>{"outer", "inner", "inner resumed", "outer resumed"}));
}

/* A coroutine that records its name, wakes its list, yields once and ends. */
struct Waker {
    Trace *trace;
    std::string name;
    std::vector<Coroutine *> wakes;
    Coroutine *co;
};

void waker_entry(void *opaque)
{
    Waker *w = static_cast<Waker *>(opaque);
    w->trace->steps.push_back(w->name);
    for (Coroutine *co : w->wakes) {
        // Inside a coroutine this only puts co in line; it runs once the current coroutine yields
        // or ends. That is why "O yields" comes before "A".
        aio_co_enter(yova_get_current_aio_context(), co);
    }
    w->trace->steps.push_back(w->name + " yields");
    yova_coroutine_yield();
    w->trace->steps.push_back(w->name + " resumed");
}

TEST(Coroutine, woken_coroutines_run_after_the_waker_yields_depth_first)
{
    Trace trace;
    Waker o{&trace, "O", {}, nullptr}, a{&trace, "A", {}, nullptr}, b{&trace, "B", {}, nullptr},
        c{&trace, "C", {}, nullptr}, d{&trace, "D", {}, nullptr};
    for (Waker *w : {&o, &a, &b, &c, &d}) {
        w->co = yova_coroutine_create(waker_entry, w);
    }
    o.wakes = {a.co, d.co};
    a.wakes = {b.co, c.co};

    // One entry runs the five of them. O leaves A, D in line; when A yields, its own B, C go ahead
    // of D, giving A, B, C, D.
    yova_coroutine_enter(o.co);
    /* O woke A and D; A, entered first, woke B and C, which run before D. */
    EXPECT_EQ(trace.steps,
              (std::vector<std::string>{"O", "O yields", "A", "A yields", "B", "B yields", "C",
                                        "C yields", "D", "D yields"}));

    trace.steps.clear();
    o.wakes.clear();
    a.wakes.clear();
    for (Waker *w : {&o, &a, &b, &c, &d}) {
        // Each is suspended at its yield and must be entered once more to end, as it points into
        // this function's frame. Nothing is woken this time, so they run in loop order.
        yova_coroutine_enter(w->co);
    }
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"O resumed", "A resumed", "B resumed",
                                                     "C resumed", "D resumed"}));
}

void enter_from_coroutine_entry(void *opaque)
{
    Waker *w = static_cast<Waker *>(opaque);
    aio_co_enter(yova_get_current_aio_context(), w->wakes[0]);
    w->trace->steps.push_back("after aio_co_enter");
    yova_coroutine_yield();
}

TEST(Coroutine, aio_co_enter_from_a_coroutine_waits_for_the_caller_to_yield)
{
    Trace trace;
    Waker target{&trace, "target", {}, nullptr};
    target.co = yova_coroutine_create(waker_entry, &target);
    Waker caller{&trace, "caller", {target.co}, nullptr};
    caller.co = yova_coroutine_create(enter_from_coroutine_entry, &caller);

    yova_coroutine_enter(caller.co);
    EXPECT_EQ(trace.steps,
              (std::vector<std::string>{"after aio_co_enter", "target", "target yields"}));
    yova_coroutine_enter(caller.co);
    yova_coroutine_enter(target.co);
}

void wake_self_entry(void *)
{
    aio_co_enter(yova_get_current_aio_context(), yova_coroutine_self());
}

/* ---- Misuse ---- */

void reenter_self_entry(void *)
{
    yova_coroutine_enter(yova_coroutine_self());
}

TEST(CoroutineDeathTest, reentering_a_running_coroutine_aborts)
{
    EXPECT_DEATH(yova_coroutine_enter(yova_coroutine_create(reenter_self_entry, nullptr)),
                 "Co-routine re-entered recursively\n");
}

TEST(CoroutineDeathTest, waking_oneself_is_an_assertion)
{
    EXPECT_DEATH(yova_coroutine_enter(yova_coroutine_create(wake_self_entry, nullptr)),
                 "self != co");
}

TEST(CoroutineDeathTest, yielding_outside_a_coroutine_aborts)
{
    // The thread's own record was entered by nobody, so there is no caller to switch back to.
    EXPECT_DEATH(yova_coroutine_yield(), "Co-routine is yielding to no one\n");
}

void hold_mutex_entry(void *opaque)
{
    // Returning from here ends the coroutine with locks_held at 1. The check is made on the switch
    // back, after the entry function has returned.
    yova_co_mutex_lock(static_cast<CoMutex *>(opaque));
}

TEST(CoroutineDeathTest, ending_while_holding_a_co_mutex_is_an_assertion)
{
    CoMutex mutex;
    yova_co_mutex_init(&mutex);
    EXPECT_DEATH(yova_coroutine_enter(yova_coroutine_create(hold_mutex_entry, &mutex)),
                 "!to->locks_held");
}

// Entered once it suspends, entered twice it ends and goes back to the pool; the pool tests build
// on this.
void yield_once_entry(void *)
{
    yova_coroutine_yield();
}

TEST(CoroutineDeathTest, entering_a_scheduled_coroutine_aborts)
{
    Coroutine *co = yova_coroutine_create(yield_once_entry, nullptr);
    yova_coroutine_enter(co);
    // Sets the label by hand instead of calling aio_co_schedule, so no context will later run the
    // coroutine.
    co->scheduled = yova_co_schedule_label;
    EXPECT_DEATH(yova_coroutine_enter(co),
                 "yova_aio_coroutine_enter: Co-routine was already scheduled in "
                 "'aio_co_schedule'\n");
    // The abort took place in EXPECT_DEATH's child process; here the label is still set and would
    // abort the last entry too.
    co->scheduled = nullptr;
    yova_coroutine_enter(co);
}

/* ---- Pools ---- */

TEST(CoroutinePool, a_terminated_coroutine_is_reused)
{
    Coroutine *first = yova_coroutine_create(yield_once_entry, nullptr);
    yova_coroutine_enter(first);
    yova_coroutine_enter(first);
    long backends = yova_coroutine_backend_count();

    Coroutine *second = yova_coroutine_create(yield_once_entry, nullptr);
    // The pool hands back the record just put in, so no new backend is needed.
    EXPECT_EQ(second, first);
    EXPECT_EQ(yova_coroutine_backend_count(), backends);
    yova_coroutine_enter(second);
    yova_coroutine_enter(second);
}

/* Runs fn in a new thread, whose local pool starts empty. */
template <typename Fn>
void in_fresh_thread(Fn fn)
{
    YovaThread thread;
    yova_thread_create(
        &thread, "pool-test",
        [](void *opaque) -> void * {
            (*static_cast<Fn *>(opaque))();
            return nullptr;
        },
        &fn, YOVA_THREAD_JOINABLE);
    // Joining keeps fn and thread, both on this stack, valid while the new thread uses them. The
    // thread's local pool is gone when this returns, so callers can check what is left.
    yova_thread_join(&thread);
}

TEST(CoroutinePool, one_coroutine_at_a_time_allocates_nothing_once_pooled)
{
    in_fresh_thread([] {
        auto cycle = [] {
            Coroutine *co = yova_coroutine_create(yield_once_entry, nullptr);
            yova_coroutine_enter(co);
            yova_coroutine_enter(co);
        };
        cycle();
        AllocationPeak peak;
        if (!peak.available()) {
            return;
        }
        // Each cycle takes the one pooled coroutine and puts it back, so the local batch goes from
        // 1 to 0 to 1. The count stays at 0 only if the empty batch is kept.
        for (int i = 0; i < 10; i++) {
            cycle();
        }
        EXPECT_EQ(peak.allocations(), 0)
            << "the pool freed and allocated a batch per coroutine";
    });
}

/* n suspended coroutines; terminate() ends them in creation order. */
struct Suspended {
    // Suspends the n coroutines before ending any, so they are n different ones and none is taken
    // from the pool twice.
    explicit Suspended(int n)
    {
        for (int i = 0; i < n; i++) {
            cos.push_back(yova_coroutine_create(yield_once_entry, nullptr));
            yova_coroutine_enter(cos.back());
        }
    }
    // Ends those with index from up to but not including to. Pass each index once: an ended
    // coroutine already belongs to the pool.
    void terminate(size_t from, size_t to)
    {
        for (size_t i = from; i < to; i++) {
            yova_coroutine_enter(cos[i]);
        }
    }
    std::vector<Coroutine *> cos;
};

TEST(CoroutinePool, batches_of_128_move_to_the_global_pool_from_the_257th_termination)
{
    // Batches left by earlier tests would otherwise serve the creations below and upset the
    // counts.
    coroutine_pool_flush_global();
    unsigned int saved_hard_max = coroutine_pool_set_hard_max(UINT_MAX);
    long backends = yova_coroutine_backend_count();

    in_fresh_thread([&] {
        // Two full batches and one more. Both pools are empty, so each coroutine needs a new
        // backend.
        Suspended s(257);
        EXPECT_EQ(yova_coroutine_backend_count(), backends + 257);

        s.terminate(0, 128);
        CoroutinePoolInfo info = coroutine_pool_info();
        EXPECT_EQ(info.local_batches, 1u);
        EXPECT_EQ(info.local_sizes[0], 128u);

        // The first batch is full, so the 129th goes into a new one, which takes index 0 and moves
        // the full one to index 1.
        s.terminate(128, 129);
        info = coroutine_pool_info();
        EXPECT_EQ(info.local_batches, 2u);
        EXPECT_EQ(info.local_sizes[0], 1u);
        EXPECT_EQ(info.local_sizes[1], 128u);
        EXPECT_EQ(info.global_size, 0u);

        s.terminate(129, 256);
        info = coroutine_pool_info();
        EXPECT_EQ(info.local_sizes[0], 128u);
        EXPECT_EQ(info.global_size, 0u);

        /* The batch filled second goes; the first full one stays. */
        s.terminate(256, 257);
        // The 257th needs a third batch, but two is the local limit: 128 move out, 1 starts a new
        // batch and 128 stay.
        info = coroutine_pool_info();
        EXPECT_EQ(info.local_batches, 2u);
        EXPECT_EQ(info.local_sizes[0], 1u);
        EXPECT_EQ(info.local_sizes[1], 128u);
        EXPECT_EQ(info.global_batches, 1u);
        EXPECT_EQ(info.global_size, 128u);
    });

    /* The thread's exit deleted its local batches; the global batch is kept. */
    EXPECT_EQ(yova_coroutine_backend_count(), backends + 128);
    EXPECT_EQ(coroutine_pool_info().global_size, 128u);

    /* A new thread takes its coroutines from the global batch. */
    in_fresh_thread([&] {
        Coroutine *co = yova_coroutine_create(yield_once_entry, nullptr);
        CoroutinePoolInfo info = coroutine_pool_info();
        EXPECT_EQ(info.global_size, 0u);
        EXPECT_EQ(info.local_batches, 1u);
        // The batch moves as a whole: 128 come over, one is handed out at once and 127 remain.
        EXPECT_EQ(info.local_sizes[0], 127u);
        EXPECT_EQ(yova_coroutine_backend_count(), backends + 128);
        yova_coroutine_enter(co);
        yova_coroutine_enter(co);
    });
    EXPECT_EQ(yova_coroutine_backend_count(), backends);
    coroutine_pool_set_hard_max(saved_hard_max);
}

TEST(CoroutinePool, the_global_pool_deletes_batches_beyond_its_limits)
{
    struct Case {
        unsigned int hard_max;
        unsigned int soft_extra;
        unsigned int kept;
    };
    // The limit is the smaller of hard_max and 128 + soft_extra, and a batch is taken while the
    // total is below it. With UINT_MAX and 1 the limit is 129: 0 and 128 are below it, so two
    // batches go in, and 256 turns the third away.
    const Case cases[] = {
        {0, 0, 0},          /* no global pool */
        {UINT_MAX, 0, 128}, /* soft maximum 128: one batch */
        {UINT_MAX, 1, 256}, /* below the limit: the total may overshoot it */
        {200, 1000, 256},   /* hard maximum below the soft one */
        {100, 1000, 128},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "hard " << c.hard_max << " soft +" << c.soft_extra);
        coroutine_pool_flush_global();
        unsigned int saved_hard_max = coroutine_pool_set_hard_max(c.hard_max);
        yova_coroutine_inc_pool_size(c.soft_extra);
        long backends = yova_coroutine_backend_count();

        /* Each thread ends with two local batches and hands three to the global pool. */
        in_fresh_thread([&] {
            // 640 coroutines fill five batches; the 257th, 385th and 513th terminations each push
            // one out.
            Suspended s(5 * 128);
            s.terminate(0, s.cos.size());
        });
        EXPECT_EQ(coroutine_pool_info().global_size, c.kept);
        EXPECT_EQ(yova_coroutine_backend_count(), backends + c.kept);

        yova_coroutine_dec_pool_size(c.soft_extra);
        coroutine_pool_set_hard_max(saved_hard_max);
        coroutine_pool_flush_global();
    }
}

TEST(CoroutinePool, hard_maximum_from_max_map_count)
{
    struct Case {
        const char *text;
        unsigned int hard_max;
    };
    // A number n gives (n - 5000) / 2, rounded down and never below 0: 65530 gives 60530 / 2 =
    // 30265, and 5001 gives 0. One trailing newline is accepted. Text that is unreadable,
    // malformed or too large gives UINT_MAX, no hard limit.
    const Case cases[] = {
        {"65530\n", 30265},   {"65530", 30265},   {"4000\n", 0},
        {"5000", 0},          {"5001", 0},        {"5002", 1},
        {nullptr, UINT_MAX},  {"many", UINT_MAX}, {"65530\n\n", UINT_MAX},
        {"65530 ", UINT_MAX}, {"", UINT_MAX},     {"99999999999", UINT_MAX},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(coroutine_pool_hard_max_from_text(c.text), c.hard_max)
            << (c.text ? c.text : "(unreadable)");
    }
}

TEST(CoroutinePool, soft_maximum_starts_at_one_batch)
{
    // Holds only if the tests that raised the maximum lowered it again by the same amount, as it
    // is shared by the whole process.
    EXPECT_EQ(coroutine_pool_info().soft_max, 128u);
    yova_coroutine_inc_pool_size(64);
    EXPECT_EQ(coroutine_pool_info().soft_max, 192u);
    yova_coroutine_dec_pool_size(64);
    EXPECT_EQ(coroutine_pool_info().soft_max, 128u);
}

/* ---- Stacks ---- */

void deep_entry(void *opaque)
{
    /* Most of the 1 MiB stack, touched from the top down. */
    volatile char buf[768 * 1024];
    // One write per 4 KiB, 192 in all, spread over the whole of buf, so a stack that is too small
    // would be overrun. volatile keeps the compiler from dropping the writes.
    for (size_t i = sizeof(buf); i > 0; i -= 4096) {
        buf[i - 1] = (char)i;
    }
    *static_cast<int *>(opaque) = buf[sizeof(buf) - 1];
}

TEST(Coroutine, a_coroutine_has_a_stack_of_1_mib)
{
    int out = -1;
    yova_coroutine_enter(yova_coroutine_create(deep_entry, &out));
    // 768 * 1024 is 0xC0000, whose low byte is 0, so out turns from -1 to 0 once the coroutine has
    // run to its end.
    EXPECT_EQ(out, (char)(768 * 1024));
}

#if defined(__SANITIZE_ADDRESS__)
/*
 * With detect_stack_use_after_return=1 AddressSanitizer gives every stack a
 * fake stack of about 11 MiB for frames whose locals escape. It frees a
 * coroutine's only when told on the coroutine's last switch; one kept
 * until the coroutine is deleted is never freed.
 */
void record_fake_stack(void *opaque)
{
    *static_cast<void **>(opaque) = __asan_get_current_fake_stack();
}

TEST(Coroutine, an_ended_coroutine_gives_back_its_fake_stack)
{
    void *fake_stack = nullptr;
    Coroutine *co = yova_coroutine_create(record_fake_stack, &fake_stack);
    yova_coroutine_enter(co);
    if (!fake_stack) {
        GTEST_SKIP() << "no fake stacks: run with ASAN_OPTIONS=detect_stack_use_after_return=1";
    }

    /* Taken from the pool again, it runs on a fresh fake stack. */
    fake_stack = nullptr;
    ASSERT_EQ(yova_coroutine_create(record_fake_stack, &fake_stack), co);
    yova_coroutine_enter(co);
    ASSERT_NE(fake_stack, nullptr);

    // Takes the coroutine out of the pool again without entering it, so deleting it leaves no
    // stale pointer there. fake_stack still holds the address from the last run.
    ASSERT_EQ(yova_coroutine_create(record_fake_stack, &fake_stack), co);
    yova_coroutine_delete(co);
    EXPECT_EQ(maps_perms(fake_stack), "unmapped");
}
#endif

} // namespace

} // namespace coroutine_test
