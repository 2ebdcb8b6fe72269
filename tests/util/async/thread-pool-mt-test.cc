/*
 * Thread pools: workers bounded by the context's maximum and named
 * "worker", queued requests cancelled, idle workers above the minimum
 * leaving, surplus workers leaving when the maximum drops, a burst of
 * requests reaching every idle worker, completion callbacks that wait for
 * or submit further requests, and the generic GLib pool.
 *
 * Requests block on a gate the test opens, so the number of running
 * requests is known when the test looks at the pool.
 */
#include "util/async/thread-pool.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "tests/support/bounded-wait.h"
#include "tests/support/event-loop.h"
#include "util/async/coroutine.h"

namespace thread_pool_mt_test {

namespace {

/* Long enough for any wake-up, short of the 10 s idle timeout. */
constexpr int WAKE_MS = 5000;

/* Requests wait here until the test opens it. */
struct Gate {
    YovaMutex lock;
    YovaCond cond;
    int started = 0;
    bool open = false;

    Gate()
    {
        yova_mutex_init(&lock);
        yova_cond_init(&cond);
    }
    ~Gate()
    {
        yova_cond_destroy(&cond);
        yova_mutex_destroy(&lock);
    }

    /* True when n requests have started within WAKE_MS. */
    bool wait_started(int n)
    {
        YovaMutexGuard guard(&lock);
        while (started < n) {
            if (!yova_cond_timedwait(&cond, &lock, WAKE_MS)) {
                return false;
            }
        }
        return true;
    }

    int started_now()
    {
        YovaMutexGuard guard(&lock);
        return started;
    }

    void release()
    {
        YovaMutexGuard guard(&lock);
        open = true;
        yova_cond_broadcast(&cond);
    }
};

struct Request {
    Gate *gate;
    int value;
    std::atomic<bool> ran{false};
    int result = -EINPROGRESS;
    int *completed;
};

int gated_func(void *opaque)
{
    Request *r = static_cast<Request *>(opaque);
    Gate *gate = r->gate;

    r->ran = true;
    YovaMutexGuard guard(&gate->lock);
    gate->started++;
    yova_cond_broadcast(&gate->cond);
    while (!gate->open) {
        yova_cond_wait(&gate->cond, &gate->lock);
    }
    return r->value;
}

void request_done(void *opaque, int ret)
{
    Request *r = static_cast<Request *>(opaque);

    r->result = ret;
    (*r->completed)++;
}

/* Threads of this process whose name is "worker". */
int count_worker_threads()
{
    GDir *dir = g_dir_open("/proc/self/task", 0, nullptr);
    const char *tid;
    int n = 0;

    while ((tid = g_dir_read_name(dir))) {
        char *path = g_strdup_printf("/proc/self/task/%s/comm", tid);
        char *comm = nullptr;

        if (g_file_get_contents(path, &comm, nullptr, nullptr) &&
            std::string(comm) == "worker\n") {
            n++;
        }
        g_free(comm);
        g_free(path);
    }
    g_dir_close(dir);
    return n;
}

/*
 * A detached thread's exit cannot be awaited: after the pool has counted
 * it out, look until its task entry is gone.
 */
bool worker_threads_become(int n)
{
    for (int i = 0; i < WAKE_MS; i++) {
        if (count_worker_threads() == n) {
            return true;
        }
        g_usleep(1000);
    }
    return false;
}

class ThreadPoolTest : public ::testing::Test {
protected:
    void SetUp() override { yova_thread_naming(true); }

    ThreadPoolAio *pool() { return aio_get_thread_pool(ctx); }

    void submit(int n, int first_value = 0)
    {
        for (int i = 0; i < n; i++) {
            Request &r = reqs[nreqs++];
            r.gate = &gate;
            r.value = first_value + i;
            r.completed = &completed;
            acbs[nreqs - 1] = thread_pool_submit_aio(gated_func, &r, request_done, &r);
        }
    }

    /* Runs the context (creating workers, completing requests) until n completed. */
    void complete(int n)
    {
        while (completed < n) {
            aio_poll(ctx, true);
        }
    }

    int threads(int ThreadPoolAio::*field)
    {
        YovaMutexGuard guard(&pool()->lock);
        return pool()->*field;
    }

    /* True when the pool counts n threads within timeout_ms. */
    bool cur_threads_become(int n, int timeout_ms)
    {
        ThreadPoolAio *p = pool();
        YovaMutexGuard guard(&p->lock);
        while (p->cur_threads != n) {
            if (!yova_cond_timedwait(&p->worker_stopped, &p->lock, timeout_ms)) {
                return false;
            }
        }
        return true;
    }

    /* Starts n workers and leaves them idle. */
    void start_idle_workers(int n)
    {
        submit(n);
        aio_poll(ctx, false);
        ASSERT_TRUE(gate.wait_started(n));
        gate.release();
        complete(nreqs);
    }

    TestAioContext ctx;
    Gate gate;
    Request reqs[16];
    BlockAIOCB *acbs[16] = {};
    int nreqs = 0;
    int completed = 0;
};

TEST_F(ThreadPoolTest, at_most_max_workers_run_and_the_rest_queue)
{
    submit(10, 100);
    aio_poll(ctx, false); /* the context's thread starts the first worker */
    ASSERT_TRUE(gate.wait_started(8));

    EXPECT_EQ(threads(&ThreadPoolAio::cur_threads), 8);
    EXPECT_EQ(count_worker_threads(), 8);
    int queued = 0;
    {
        YovaMutexGuard guard(&pool()->lock);
        ThreadPoolRequest *req;
        YTAILQ_FOREACH (req, &pool()->request_list, reqs) {
            queued++;
        }
    }
    EXPECT_EQ(queued, 2);
    EXPECT_EQ(gate.started_now(), 8);

    gate.release();
    complete(10);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(reqs[i].result, 100 + i);
    }
    EXPECT_EQ(count_worker_threads(), 8);
    EXPECT_EQ(threads(&ThreadPoolAio::cur_threads), 8);
}

/*
 * The submitter wakes one idle worker and each woken worker wakes the next
 * while requests wait: with the gate shut every idle worker must end up
 * running one, which a missing pass-on would leave at one.
 */
TEST_F(ThreadPoolTest, burst_reaches_every_idle_worker)
{
    start_idle_workers(8);
    {
        YovaMutexGuard guard(&gate.lock);
        gate.open = false;
    }
    submit(8, 200);
    EXPECT_TRUE(gate.wait_started(8 + 8));
    EXPECT_EQ(threads(&ThreadPoolAio::cur_threads), 8); /* woken, none started */

    gate.release();
    complete(16);
    for (int i = 8; i < 16; i++) {
        EXPECT_EQ(reqs[i].result, 200 + i - 8);
    }
    EXPECT_EQ(threads(&ThreadPoolAio::wakeups_pending), 0);
}

TEST_F(ThreadPoolTest, queued_request_is_cancelled_and_never_runs)
{
    aio_context_set_thread_pool_params(ctx, 0, 1, &error_abort);
    submit(3, 1);
    aio_poll(ctx, false);
    ASSERT_TRUE(gate.wait_started(1));

    /* The running request cannot be cancelled; the queued one can. */
    acbs[0]->aiocb_info->cancel_async(acbs[0]);
    acbs[1]->aiocb_info->cancel_async(acbs[1]);
    complete(1);
    EXPECT_EQ(reqs[1].result, -ECANCELED);
    EXPECT_EQ(reqs[0].result, -EINPROGRESS);

    gate.release();
    complete(3);
    EXPECT_EQ(reqs[0].result, 1);
    EXPECT_EQ(reqs[2].result, 3);
    EXPECT_FALSE(reqs[1].ran);
    EXPECT_TRUE(reqs[2].ran);
}

TEST_F(ThreadPoolTest, lowering_the_maximum_stops_surplus_idle_workers)
{
    start_idle_workers(8);
    EXPECT_EQ(threads(&ThreadPoolAio::cur_threads), 8);

    aio_context_set_thread_pool_params(ctx, 0, 2, &error_abort);
    /* At once, not after the idle timeout. */
    EXPECT_TRUE(cur_threads_become(2, WAKE_MS));
    EXPECT_TRUE(worker_threads_become(2));
}

TEST_F(ThreadPoolTest, raising_the_minimum_starts_workers_at_once)
{
    aio_context_set_thread_pool_params(ctx, 3, 8, &error_abort);
    EXPECT_EQ(threads(&ThreadPoolAio::cur_threads), 3);
    aio_poll(ctx, false);
    EXPECT_TRUE(worker_threads_become(3));
}

/*
 * The one slow test: the idle timeout is 10 s. Only one worker is above
 * the minimum: a leaving worker wakes another, which then starts its idle
 * wait anew, so more surplus workers would leave in 10 s waves.
 */
TEST_F(ThreadPoolTest, idle_workers_above_the_minimum_leave_after_the_timeout)
{
    start_idle_workers(3);
    aio_context_set_thread_pool_params(ctx, 2, 8, &error_abort);
    EXPECT_EQ(threads(&ThreadPoolAio::cur_threads), 3);

    gint64 start = g_get_monotonic_time();
    EXPECT_TRUE(cur_threads_become(2, THREAD_POOL_IDLE_TIMEOUT_MS + WAKE_MS));
    EXPECT_GE(g_get_monotonic_time() - start, (THREAD_POOL_IDLE_TIMEOUT_MS - 100) * 1000);
    EXPECT_TRUE(worker_threads_become(2));
    EXPECT_EQ(threads(&ThreadPoolAio::idle_threads), 2);
}

/* A callback that submits another request and polls until it is done. */
struct Nested {
    AioContext *ctx;
    int first_result = -EINPROGRESS;
    int second_result = -EINPROGRESS;
    int completed = 0;
};

int return_arg(void *opaque)
{
    return (int)(intptr_t)opaque;
}

void nested_second_done(void *opaque, int ret)
{
    Nested *n = static_cast<Nested *>(opaque);
    n->second_result = ret;
}

void nested_first_done(void *opaque, int ret)
{
    Nested *n = static_cast<Nested *>(opaque);

    n->first_result = ret;
    thread_pool_submit_aio(return_arg, (void *)(intptr_t)2, nested_second_done, n);
    while (n->second_result == -EINPROGRESS) {
        aio_poll(n->ctx, true);
    }
    n->completed++;
}

TEST_F(ThreadPoolTest, completion_callback_may_wait_for_another_request)
{
    Nested n;

    n.ctx = ctx;
    thread_pool_submit_aio(return_arg, (void *)(intptr_t)1, nested_first_done, &n);
    while (!n.completed) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(n.first_result, 1);
    EXPECT_EQ(n.second_result, 2);
}

/*
 * Callbacks that each submit the next request: new requests go in ahead of
 * where the completion pass stands, and those finishing during the pass
 * must still complete, each exactly once.
 */
struct Chain {
    int calls[64] = {};
    int submitted = 0;
    int completed = 0;
};

struct ChainLink {
    Chain *chain;
    int index;
};

ChainLink chain_links[64];

void chain_done(void *opaque, int ret)
{
    ChainLink *link = static_cast<ChainLink *>(opaque);
    Chain *chain = link->chain;

    chain->calls[link->index]++;
    EXPECT_EQ(ret, link->index);
    chain->completed++;
    if (chain->submitted < 64) {
        ChainLink *next = &chain_links[chain->submitted];
        *next = {chain, chain->submitted++};
        thread_pool_submit_aio(return_arg, (void *)(intptr_t)next->index, chain_done, next);
    }
}

TEST_F(ThreadPoolTest, requests_submitted_by_callbacks_each_complete_once)
{
    Chain chain;

    for (int i = 0; i < 8; i++) {
        chain_links[i] = {&chain, chain.submitted++};
        thread_pool_submit_aio(return_arg, (void *)(intptr_t)i, chain_done, &chain_links[i]);
    }
    {
        /* A completion lost during a pass leaves the loop asleep for good. */
        Watchdog dog("requests_submitted_by_callbacks_each_complete_once");
        while (chain.completed < 64) {
            aio_poll(ctx, true);
        }
    }
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(chain.calls[i], 1) << i;
    }
}

/* Requests without a callback complete silently. */
TEST_F(ThreadPoolTest, request_without_callback_is_released)
{
    Request r;

    r.gate = &gate;
    r.completed = &completed;
    gate.release();
    thread_pool_submit_aio(gated_func, &r, nullptr, nullptr);
    while (!YLIST_EMPTY(&pool()->head)) {
        aio_poll(ctx, true);
    }
    EXPECT_TRUE(r.ran);
}

/* A coroutine that hands two blocking calls to the pool in turn. */
struct CoSubmit {
    int results[2] = {-EINPROGRESS, -EINPROGRESS};
    bool done = false;
};

int fail_with_eio(void *)
{
    return -EIO;
}

void co_submit_entry(void *opaque)
{
    CoSubmit *s = static_cast<CoSubmit *>(opaque);

    s->results[0] = thread_pool_submit_co(return_arg, (void *)(intptr_t)42);
    s->results[1] = thread_pool_submit_co(fail_with_eio, nullptr);
    s->done = true;
}

TEST_F(ThreadPoolTest, coroutine_waits_for_its_request_without_blocking_the_thread)
{
    CoSubmit s;

    yova_coroutine_enter(yova_coroutine_create(co_submit_entry, &s));
    EXPECT_FALSE(s.done); /* yielded: the context's thread is free */
    while (!s.done) {
        aio_poll(ctx, true);
    }
    EXPECT_EQ(s.results[0], 42);
    EXPECT_EQ(s.results[1], -EIO);
}

/* ---- Generic pool ---- */

struct Job {
    std::atomic<int> *ran;
    std::atomic<int> *destroyed;
};

int job_func(void *opaque)
{
    (*static_cast<Job *>(opaque)->ran)++;
    return 0;
}

void job_destroy(void *opaque)
{
    Job *job = static_cast<Job *>(opaque);
    (*job->destroyed)++;
    delete job;
}

TEST(GenericThreadPool, jobs_run_once_the_maximum_allows_and_wait_returns_after_all)
{
    std::atomic<int> ran{0}, destroyed{0};
    ThreadPool *pool = thread_pool_new();

    for (int i = 0; i < 20; i++) {
        thread_pool_submit(pool, job_func, new Job{&ran, &destroyed}, job_destroy);
    }
    EXPECT_TRUE(thread_pool_set_max_threads(pool, 4));
    thread_pool_wait(pool);
    EXPECT_EQ(ran, 20);
    EXPECT_EQ(destroyed, 20);

    /* Immediate jobs raise the maximum themselves. */
    for (int i = 0; i < 5; i++) {
        thread_pool_submit_immediate(pool, job_func, new Job{&ran, &destroyed}, job_destroy);
    }
    thread_pool_wait(pool);
    EXPECT_EQ(ran, 25);
    EXPECT_EQ(destroyed, 25);
    EXPECT_TRUE(thread_pool_adjust_max_threads_to_work(pool)); /* no work left */
    thread_pool_free(pool);
}

} // namespace

} // namespace thread_pool_mt_test
