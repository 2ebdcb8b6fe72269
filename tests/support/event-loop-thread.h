/*
 * A thread running its own event-loop context until stopped.
 *
 *     EventLoopThread loop;
 *     aio_co_schedule(loop, co);    // co runs in the loop's thread
 *     loop.stop();                  // or at destruction
 *
 * The context is the thread's current one. Whatever runs in it must be done
 * (its bottom halves deleted, no coroutine scheduled) before the loop stops.
 */
#ifndef TESTS_SUPPORT_EVENT_LOOP_THREAD_H
#define TESTS_SUPPORT_EVENT_LOOP_THREAD_H

#include "tests/support/event-loop.h"
#include "util/thread.h"

class EventLoopThread {
public:
    explicit EventLoopThread(const char *name = "event-loop")
    {
        yova_event_init(&ready_, false);
        yova_thread_create(&thread_, name, run, this, YOVA_THREAD_JOINABLE);
        yova_event_wait(&ready_);
    }

    ~EventLoopThread()
    {
        stop();
        yova_event_destroy(&ready_);
    }

    EventLoopThread(const EventLoopThread &) = delete;
    EventLoopThread &operator=(const EventLoopThread &) = delete;

    operator AioContext *() const { return ctx_; }

    void stop()
    {
        if (!joined_) {
            /* Scheduling still touches the context after the loop may have left. */
            aio_context_ref(ctx_);
            aio_bh_schedule_oneshot_full(ctx_, stop_bh, this, "event-loop-thread-stop");
            yova_thread_join(&thread_);
            aio_context_unref(ctx_);
            joined_ = true;
        }
    }

private:
    static void stop_bh(void *opaque)
    {
        static_cast<EventLoopThread *>(opaque)->stopping_ = true;
    }

    static void *run(void *opaque)
    {
        EventLoopThread *t = static_cast<EventLoopThread *>(opaque);
        {
            TestAioContext ctx;
            t->ctx_ = ctx;
            yova_event_set(&t->ready_);
            while (!t->stopping_) {
                aio_poll(ctx, true);
            }
        }
        return nullptr;
    }

    YovaThread thread_;
    YovaEvent ready_;
    AioContext *ctx_ = nullptr;
    /* Set and read in the loop's thread only. */
    bool stopping_ = false;
    bool joined_ = false;
};

#endif
