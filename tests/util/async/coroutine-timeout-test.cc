/*
 * Running a coroutine operation with a time limit.
 */
#include "tests/support/event-loop.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "util/async/timer.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace coroutine_timeout_test {

namespace {

/* An operation that, when gated, waits until the test opens the gate. */
struct Operation {
    bool gated = false;
    YovaCoSleep gate = {};
    bool finished = false;
    int cleaned = 0;
};

void operation_entry(void *opaque)
{
    Operation *op = static_cast<Operation *>(opaque);
    if (op->gated) {
        // Control goes back to whoever entered the coroutine, and the line below runs only after
        // the test wakes the sleep on this gate.
        yova_co_sleep(&op->gate);
    }
    op->finished = true;
}

void operation_clean(void *opaque)
{
    static_cast<Operation *>(opaque)->cleaned++;
}

struct Caller {
    Operation *op;
    uint64_t timeout_ns;
    // Starts at 1, which is neither 0 nor -ETIMEDOUT, so a value of 1 means that caller_entry has
    // not got its result yet.
    int ret = 1;
    bool finished_at_return = false;
};

void caller_entry(void *opaque)
{
    Caller *c = static_cast<Caller *>(opaque);
    c->ret = yova_co_timeout(operation_entry, c->op, c->timeout_ns, operation_clean);
    // Copied at the moment of return, because a timed-out operation may still set finished later.
    c->finished_at_return = c->op->finished;
}

TEST(CoroutineTimeout, no_limit_runs_the_operation_directly)
{
    TestAioContext ctx;
    Operation op;
    // A limit of 0 stands for no limit, not for one that expires at once.
    Caller c{&op, 0};

    yova_coroutine_enter(yova_coroutine_create(caller_entry, &c));
    EXPECT_EQ(c.ret, 0);
    EXPECT_TRUE(c.finished_at_return);
    EXPECT_EQ(op.cleaned, 0);
}

TEST(CoroutineTimeout, an_operation_finishing_in_time_returns_0)
{
    TestAioContext ctx;
    Operation op;
    Caller c{&op, 3600 * (uint64_t)NANOSECONDS_PER_SECOND};

    yova_coroutine_enter(yova_coroutine_create(caller_entry, &c));
    EXPECT_EQ(c.ret, 0);
    EXPECT_TRUE(c.finished_at_return);
    EXPECT_EQ(op.cleaned, 0);
    // With no timer left there is no deadline to wait for, hence -1; a limit still armed would
    // give a time of up to an hour.
    EXPECT_EQ(aio_compute_timeout(ctx), -1);
}

TEST(CoroutineTimeout, a_late_operation_times_out_and_is_cleaned_up_once_it_ends)
{
    TestAioContext ctx;
    Operation op;
    op.gated = true;
    Caller c{&op, 1 * SCALE_MS};

    yova_coroutine_enter(yova_coroutine_create(caller_entry, &c));
    EXPECT_EQ(c.ret, 1);
    // Each blocking poll may sleep until the timer is due; the loop ends once caller_entry has
    // been resumed and has stored its result.
    while (c.ret == 1) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(c.ret, -ETIMEDOUT);
    EXPECT_EQ(c.ret, -110);
    EXPECT_FALSE(c.finished_at_return);
    EXPECT_EQ(op.cleaned, 0);

    /* The operation goes on in the background; its end runs the clean-up. */
    yova_co_sleep_wake(&op.gate);
    EXPECT_TRUE(op.finished);
    EXPECT_EQ(op.cleaned, 1);
    // Nothing is left to do on the context, and the clean-up must not run a second time.
    EXPECT_FALSE(aio_poll(ctx, false));
    EXPECT_EQ(op.cleaned, 1);
}

} // namespace

} // namespace coroutine_timeout_test
