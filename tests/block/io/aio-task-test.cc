/*
 * The parallel task pool: the slot limit holds (a second start waits for
 * the first task's function to return; with gated tasks never more than
 * the limit run), a task that never yields is over and freed before its
 * start returns, the first error sticks, and the waits return at once on
 * an empty pool. Tasks park on gates the test opens one by one from
 * outside any coroutine, so every step is deterministic.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "block/io/aio-task.h"
#include "tests/support/main-loop.h"
#include "util/async/coroutine.h"

namespace aio_task_test {

extern "C" __attribute__((weak)) int __asan_address_is_poisoned(void const volatile *addr);

namespace {

using testing::ElementsAre;

/* A coroutine parks on a gate until the test opens it. */
struct Gate {
    Coroutine *waiter = nullptr;
    bool open = false;

    void pass()
    {
        if (!open) {
            waiter = yova_coroutine_self();
            yova_coroutine_yield();
        }
    }
    /* From outside coroutines: the parked task runs on at once. */
    void release()
    {
        open = true;
        if (Coroutine *co = std::exchange(waiter, nullptr)) {
            yova_coroutine_enter(co);
        }
    }
};

/* Shared by the tasks of one test. */
struct Scene {
    std::vector<std::string> log;
    std::vector<Gate> gates;
    int running = 0;
    int most_running = 0;
};

struct LogTask {
    AioTask task;
    Scene *scene;
    int id;
    int ret;
};

int log_task_fn(AioTask *task)
{
    LogTask *t = reinterpret_cast<LogTask *>(task);
    Scene *s = t->scene;

    s->log.push_back("begin " + std::to_string(t->id));
    s->running++;
    s->most_running = std::max(s->most_running, s->running);
    if (t->id < (int)s->gates.size()) {
        s->gates[t->id].pass();
    }
    s->running--;
    s->log.push_back("end " + std::to_string(t->id));
    return t->ret;
}

LogTask *log_task_new(Scene *scene, int id, int ret = 0)
{
    LogTask *t = g_new0(LogTask, 1);
    t->task.func = log_task_fn;
    t->scene = scene;
    t->id = id;
    t->ret = ret;
    return t;
}

/* A coroutine the test enters itself, so it sees where the body parks. */
struct Starter {
    std::function<void()> body;
    bool done = false;

    void enter()
    {
        Coroutine *co = yova_coroutine_create(
            [](void *opaque) {
                Starter *s = static_cast<Starter *>(opaque);
                s->body();
                s->done = true;
            },
            this);
        yova_coroutine_enter(co);
    }
};

class AioTaskPoolTest : public testing::Test {
protected:
    void SetUp() override { test_main_loop_init(); }
};

TEST_F(AioTaskPoolTest, limit_of_one_starts_the_second_task_after_the_first_returned)
{
    Scene scene;
    scene.gates.resize(1);
    AioTaskPool *pool = aio_task_pool_new(1);
    Starter starter{[&] {
        aio_task_pool_start_task(pool, &log_task_new(&scene, 0)->task);
        scene.log.push_back("started 0");
        aio_task_pool_start_task(pool, &log_task_new(&scene, 1)->task);
        scene.log.push_back("started 1");
        aio_task_pool_wait_all(pool);
    }};

    starter.enter();
    /* Task 0 parked on its gate; the second start waits for its slot. */
    EXPECT_THAT(scene.log, ElementsAre("begin 0", "started 0"));
    EXPECT_EQ(aio_task_pool_busy_tasks(pool), 1);
    EXPECT_FALSE(starter.done);

    scene.gates[0].release();
    EXPECT_THAT(scene.log,
                ElementsAre("begin 0", "started 0", "end 0", "begin 1", "end 1", "started 1"));
    EXPECT_TRUE(starter.done);
    EXPECT_TRUE(aio_task_pool_empty(pool));
    EXPECT_EQ(aio_task_pool_status(pool), 0);
    aio_task_pool_free(pool);
}

TEST_F(AioTaskPoolTest, task_that_does_not_yield_is_freed_before_start_returns)
{
    Scene scene;
    AioTaskPool *pool = aio_task_pool_new(2);
    LogTask *task = log_task_new(&scene, 0, 7);
    bool empty_after_start = false;
    Starter starter{[&] {
        aio_task_pool_start_task(pool, &task->task);
        empty_after_start = aio_task_pool_empty(pool);
    }};

    starter.enter();
    EXPECT_TRUE(starter.done);
    EXPECT_THAT(scene.log, ElementsAre("begin 0", "end 0"));
    EXPECT_TRUE(empty_after_start);
    /* A positive result is success: the status stays 0. */
    EXPECT_EQ(aio_task_pool_status(pool), 0);
    if (__asan_address_is_poisoned) {
        EXPECT_TRUE(__asan_address_is_poisoned(task)) << "the record was not freed";
    }
    aio_task_pool_free(pool);
}

TEST_F(AioTaskPoolTest, first_error_sticks)
{
    Scene scene;
    scene.gates.resize(2);
    AioTaskPool *pool = aio_task_pool_new(2);
    Starter starter{[&] {
        aio_task_pool_start_task(pool, &log_task_new(&scene, 0, -EIO)->task);
        aio_task_pool_start_task(pool, &log_task_new(&scene, 1, -ENOSPC)->task);
        aio_task_pool_wait_all(pool);
    }};

    starter.enter();
    EXPECT_EQ(aio_task_pool_status(pool), 0);
    scene.gates[0].release();
    EXPECT_EQ(aio_task_pool_status(pool), -EIO);
    EXPECT_FALSE(starter.done);
    scene.gates[1].release();
    EXPECT_TRUE(starter.done);
    EXPECT_EQ(aio_task_pool_status(pool), -EIO);
    aio_task_pool_free(pool);
}

TEST_F(AioTaskPoolTest, waits_on_an_empty_pool_return_at_once)
{
    AioTaskPool *pool = aio_task_pool_new(3);
    Starter starter{[&] {
        aio_task_pool_wait_all(pool);
        aio_task_pool_wait_slot(pool);
    }};

    /* Nobody would wake a waiter here: done after one entry means it never yielded. */
    starter.enter();
    EXPECT_TRUE(starter.done);
    EXPECT_EQ(aio_task_pool_status(nullptr), 0);
    aio_task_pool_free(pool);
}

TEST_F(AioTaskPoolTest, gated_tasks_never_run_more_than_the_limit)
{
    constexpr int tasks = 10;
    Scene scene;
    scene.gates.resize(tasks);
    AioTaskPool *pool = aio_task_pool_new(4);
    int started = 0;
    Starter starter{[&] {
        for (int i = 0; i < tasks; i++) {
            aio_task_pool_start_task(pool, &log_task_new(&scene, i)->task);
            started++;
        }
        aio_task_pool_wait_all(pool);
    }};

    starter.enter();
    EXPECT_EQ(started, 4);
    EXPECT_EQ(aio_task_pool_busy_tasks(pool), 4);
    /* Out of order on purpose: each freed slot admits exactly one more task. */
    for (int i : {2, 0, 3, 1, 4, 5, 6, 7, 8, 9}) {
        scene.gates[i].release();
        EXPECT_LE(aio_task_pool_busy_tasks(pool), 4);
    }
    EXPECT_TRUE(starter.done);
    EXPECT_EQ(started, tasks);
    EXPECT_EQ(scene.most_running, 4);
    EXPECT_TRUE(aio_task_pool_empty(pool));
    aio_task_pool_free(pool);
}

TEST_F(AioTaskPoolTest, limit_must_be_above_zero)
{
    EXPECT_DEATH(aio_task_pool_new(0), "max_busy_tasks > 0");
}

} // namespace

} // namespace aio_task_test
