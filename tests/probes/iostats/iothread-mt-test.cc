/*
 * The I/O thread of iostats-probe: its context exists and is polled by the
 * thread itself once iothread_new returns, and joining stops a thread that
 * never received work.
 */
#include "probes/iostats/iothread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "util/thread.h"

namespace iothread_mt_test {

namespace {

struct Visit {
    YovaEvent done;
    AioContext *current;
    pthread_t thread;
};

void record_visit(void *opaque)
{
    Visit *visit = static_cast<Visit *>(opaque);

    visit->current = yova_get_current_aio_context();
    visit->thread = pthread_self();
    yova_event_set(&visit->done);
}

TEST(IOThread, new_returns_once_its_own_thread_polls_the_context)
{
    IOThread *iothreads[2] = {iothread_new(), iothread_new()};

    for (IOThread *iothread : iothreads) {
        AioContext *ctx = iothread_get_aio_context(iothread);
        ASSERT_NE(ctx, nullptr);

        Visit visit = {};
        yova_event_init(&visit.done, false);
        aio_bh_schedule_oneshot_full(ctx, record_visit, &visit, "record_visit");
        yova_event_wait(&visit.done);
        EXPECT_EQ(visit.current, ctx);
        EXPECT_FALSE(pthread_equal(visit.thread, pthread_self()));
        yova_event_destroy(&visit.done);
    }
    EXPECT_NE(iothread_get_aio_context(iothreads[0]), iothread_get_aio_context(iothreads[1]));
    for (IOThread *iothread : iothreads) {
        iothread_join(iothread);
    }
}


TEST(IOThread, join_stops_a_thread_that_never_had_work)
{
    /* The thread blocks in its poll with nothing due; only the stop wakes it. */
    IOThread *iothread = iothread_new();
    YovaThread joiner;
    YovaSemaphore joined;

    yova_sem_init(&joined, 0);
    struct Join {
        IOThread *iothread;
        YovaSemaphore *joined;
    } join = {iothread, &joined};
    yova_thread_create(
        &joiner, "joiner",
        [](void *opaque) -> void * {
            Join *j = static_cast<Join *>(opaque);
            iothread_join(j->iothread);
            yova_sem_post(j->joined);
            return nullptr;
        },
        &join, YOVA_THREAD_JOINABLE);
    ASSERT_EQ(yova_sem_timedwait(&joined, 10000), 0) << "the idle thread did not stop";
    yova_thread_join(&joiner);
    yova_sem_destroy(&joined);
}

} // namespace

} // namespace iothread_mt_test
