/*
 * A coroutine the main thread steps through while it runs in another
 * context (usually an I/O thread's): the body publishes how far it got and
 * may park itself until the main thread sends it on, possibly into another
 * context. The main thread waits for a stage through the wait counter, so
 * it also runs the main context's bottom halves meanwhile.
 *
 *     SteppedCoroutine co(io, [](SteppedCoroutine &self) {
 *         take_something();
 *         self.pause(1);        // stage 1 reached, parked until resume()
 *         give_it_back();
 *     });
 *     co.start();
 *     co.wait_for(1);
 *     co.resume();
 *     co.wait_done();
 *
 * start_until_parked() instead of start() enters the body from a bottom half
 * of its context and waits, without polling the main context, until the
 * body first yields (or ends): a request it handed to the main context has
 * not run yet when this returns.
 *
 * A wait that never ends aborts the test (Watchdog) instead of hanging.
 */
#ifndef TESTS_SUPPORT_STEPPED_COROUTINE_H
#define TESTS_SUPPORT_STEPPED_COROUTINE_H

#include <atomic>
#include <functional>
#include <thread>

#include "tests/support/bounded-wait.h"
#include "util/async/aio-wait.h"
#include "util/async/coroutine.h"
#include "util/thread.h"

class SteppedCoroutine {
public:
    using Body = std::function<void(SteppedCoroutine &)>;

    SteppedCoroutine(AioContext *ctx, Body body) : ctx_(ctx), body_(std::move(body))
    {
        co_ = yova_coroutine_create(entry, this);
        yova_event_init(&parked_, false);
    }
    ~SteppedCoroutine() { yova_event_destroy(&parked_); }

    SteppedCoroutine(const SteppedCoroutine &) = delete;
    SteppedCoroutine &operator=(const SteppedCoroutine &) = delete;

    /* Main thread. */
    void start() { aio_co_schedule(ctx_, co_); }
    void start_until_parked()
    {
        aio_bh_schedule_oneshot_full(ctx_, enter_bh, this, "stepped-coroutine-enter");
        Watchdog dog("SteppedCoroutine::start_until_parked");
        yova_event_wait(&parked_);
    }
    /*
     * Sends a parked body on, in ctx (null: the context it started in).
     * pause() publishes its stage before it yields, so another context may
     * take the body over only once it surely yielded: after the thread of
     * its old context was joined, say. A body moves itself with
     * aio_co_reschedule_self.
     */
    void resume(AioContext *ctx = nullptr) { aio_co_schedule(ctx ? ctx : ctx_, co_); }
    void wait_for(int stage)
    {
        Watchdog dog("SteppedCoroutine::wait_for");
        AIO_WAIT_WHILE(nullptr, stage_.load() < stage);
    }
    void wait_done()
    {
        Watchdog dog("SteppedCoroutine::wait_done");
        AIO_WAIT_WHILE(nullptr, !done_.load());
    }
    bool done() const { return done_.load(); }
    int stage() const { return stage_.load(); }

    /* In the body. */
    void reach(int stage)
    {
        stage_.store(stage);
        aio_wait_kick();
    }
    void pause(int stage)
    {
        reach(stage);
        yova_coroutine_yield();
    }
    /* Whether the body runs in ctx's thread with ctx as its current context. */
    static bool runs_in(AioContext *ctx)
    {
        return yova_get_current_aio_context() == ctx && in_aio_context_home_thread(ctx);
    }

private:
    static void enter_bh(void *opaque)
    {
        SteppedCoroutine *self = static_cast<SteppedCoroutine *>(opaque);
        yova_aio_coroutine_enter(self->ctx_, self->co_);
        yova_event_set(&self->parked_);
    }

    static void entry(void *opaque)
    {
        SteppedCoroutine *self = static_cast<SteppedCoroutine *>(opaque);
        self->body_(*self);
        self->done_.store(true);
        aio_wait_kick();
    }

    AioContext *ctx_;
    Body body_;
    Coroutine *co_;
    std::atomic<int> stage_{0};
    std::atomic<bool> done_{false};
    YovaEvent parked_;
};

#endif
