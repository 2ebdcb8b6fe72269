/*
 * A scripted block job for tests of the block job layer and of the jobs
 * built on it: the scripted test job of test-job.h (its log, its slots,
 * its default run body) made a block job. It holds the nodes the test
 * names, processes a scripted number of bytes in steps through the speed
 * limiter, hands scripted errors to the error policy and acts on the
 * answer, and logs its block slots.
 *
 *     TestJobLog log;
 *     TestBlockJobScript s(&log, "j0");
 *     s.hold(src, "source", BLK_PERM_READ_CONSISTENT, BLK_PERM_MASK_ALL);   // the main node
 *     s.hold(dst, "target", BLK_PERM_WRITE, BLK_PERM_MASK_ALL);
 *     s.total = 4 << 20;  s.step = 65536;  s.copy = {0, 1};   // copy source to target
 *     BlockJob *job = test_block_job_create("j0", &s, nullptr, 0, 0, &error_abort);
 *     job_start(&job->job);
 *
 * The run body: sets the progress total to `total`, then for each step of
 * at most `step` bytes takes the next scripted error (0 or none: the step
 * runs), else copies the step's range between the nodes named by `copy`
 * (when set) with the graph read lock held, counting it in `in_flight`.
 * A failed step goes to block_job_error_action(on_error, error_is_read):
 * "report" ends the run with the error, "ignore" goes on to the next step,
 * "stop" retries the step once the job has passed its pause point. After
 * each good step it counts the bytes (progress and limiter) and sleeps as
 * the limiter asks. A forced cancel ends the loop. Then, with
 * wait_after_steps, the default run body of test-job.h takes over (ready
 * when asked, complete, finish); else the run returns 0.
 *
 * Block slots log "<name>:drained_poll busy|idle" (busy while a step's
 * I/O is in flight or the job has not yet paused), "<name>:set_speed <speed>", "<name>:change" (fails
 * with change_error when set) and "<name>:query" (sets the mirror branch's
 * flag to query_synced). Every one fails the test when called with
 * job_mutex held. A slot left out with without_block() is empty.
 *
 * The free and user_resume slots are those of every block job
 * (block_job_free, block_job_user_resume), so they are not logged.
 */
#ifndef TESTS_SUPPORT_TEST_BLOCK_JOB_H
#define TESTS_SUPPORT_TEST_BLOCK_JOB_H

#include <assert.h>
#include <gtest/gtest.h>
#include <inttypes.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "block/graph/graph-lock.h"
#include "block/graph/permission.h"
#include "block/io/io.h"
#include "block/jobs/blockjob.h"
#include "tests/support/test-job.h"
#include "util/async/timer.h"

enum class TestBlockJobSlot : unsigned {
    DRAINED_POLL,
    SET_SPEED,
    CHANGE,
    QUERY,
};

struct TestBlockJobScript : TestJobScript {
    TestBlockJobScript(TestJobLog *log, std::string name) : TestJobScript(log, std::move(name))
    {
        type = JOB_TYPE_COMMIT;
        instance_size = sizeof(BlockJob);
    }

    /* ---- The driver table and the nodes (fixed once the job is created) ---- */

    TestBlockJobScript &without_block(TestBlockJobSlot slot)
    {
        block_absent |= 1u << (unsigned)slot;
        return *this;
    }
    bool has_block(TestBlockJobSlot slot) const
    {
        return !(block_absent & (1u << (unsigned)slot));
    }

    struct Held {
        BlockDriverState *bs;
        std::string name;
        uint64_t perm;
        uint64_t shared_perm;
    };
    /* The first node held is the job's main node. */
    TestBlockJobScript &hold(BlockDriverState *bs, const char *name, uint64_t perm = 0,
                             uint64_t shared_perm = BLK_PERM_MASK_ALL)
    {
        held.push_back(Held{bs, name, perm, shared_perm});
        return *this;
    }

    unsigned block_absent = 0;
    std::vector<Held> held;

    /* ---- Behaviour ---- */

    int64_t total = 0;
    int64_t step = 65536;
    /* Indexes into held: copy each step's range from the first node to the second. */
    std::pair<int, int> copy = {-1, -1};
    /* One entry per step attempt, taken in turn: 0 lets the step run. */
    std::deque<int> errors;
    BlockdevOnError on_error = BLOCKDEV_ON_ERROR_REPORT;
    bool error_is_read = false;
    bool wait_after_steps = false;
    std::string change_error;
    bool query_synced = false;

    /* ---- What happened ---- */

    std::atomic<int> in_flight{0};
    std::atomic<int64_t> done{0};
    /* Realtime-clock time before each step and the bytes done by then. */
    std::vector<std::pair<int64_t, int64_t>> step_times;
    std::vector<BlockErrorAction> actions;
    mutable std::mutex block_mutex; /* step_times, actions, errors */
};

inline TestBlockJobScript *test_block_job_script(Job *job)
{
    return static_cast<TestBlockJobScript *>(test_job_script(job));
}

inline TestBlockJobScript *test_block_job_slot_called(BlockJob *job, const char *slot,
                                                      const std::string &detail = "")
{
    TestBlockJobScript *s = test_block_job_script(&job->job);
    s->log->add(s->name + ":" + slot + detail);
    if (job_mutex_held()) {
        ADD_FAILURE() << s->name << ":" << slot << " called with job_mutex held";
    }
    return s;
}

inline bool test_block_job_drained_poll(BlockJob *job)
{
    TestBlockJobScript *s = test_block_job_script(&job->job);
    /* Until it pauses, a busy job may still start I/O. */
    bool busy = s->in_flight > 0 || !job_is_paused(&job->job);
    test_block_job_slot_called(job, "drained_poll", busy ? " busy" : " idle");
    return busy;
}

inline void test_block_job_set_speed(BlockJob *job, int64_t speed)
{
    test_block_job_slot_called(job, "set_speed", " " + std::to_string(speed));
}

inline void test_block_job_change(BlockJob *job, BlockJobChangeOptions *, Error **errp)
{
    TestBlockJobScript *s = test_block_job_slot_called(job, "change");
    if (!s->change_error.empty()) {
        error_setg(errp, "%s", s->change_error.c_str());
    }
}

inline void test_block_job_query(BlockJob *job, BlockJobInfo *info)
{
    TestBlockJobScript *s = test_block_job_slot_called(job, "query");
    info->u.mirror.actively_synced = s->query_synced;
}

/* The job's edge to the node held at index i of the script. */
inline BdrvChild *test_block_job_edge(BlockJob *job, TestBlockJobScript *s, int i)
{
    for (GSList *l = job->nodes; l; l = l->next) {
        BdrvChild *c = static_cast<BdrvChild *>(l->data);
        if (c->bs == s->held[i].bs) {
            return c;
        }
    }
    return nullptr;
}

/* One step's I/O: the copy between the held nodes, or nothing. */
inline int test_block_job_do_step(BlockJob *job, TestBlockJobScript *s, int64_t offset,
                                  int64_t bytes)
{
    if (s->copy.first < 0) {
        return 0;
    }
    BdrvChild *from = test_block_job_edge(job, s, s->copy.first);
    BdrvChild *to = test_block_job_edge(job, s, s->copy.second);
    std::vector<uint8_t> buf(bytes);
    GraphRdlockGuard rdlock;
    int ret = bdrv_co_pread(from, offset, bytes, buf.data(), BdrvRequestFlags(0));
    if (ret >= 0) {
        ret = bdrv_co_pwrite(to, offset, bytes, buf.data(), BdrvRequestFlags(0));
    }
    return ret < 0 ? ret : 0;
}

inline int test_block_job_run_steps(Job *job, Error **errp)
{
    BlockJob *bjob = container_of(job, BlockJob, job);
    TestBlockJobScript *s = test_block_job_script(job);

    job_progress_set_remaining(job, s->total);
    for (int64_t offset = 0; offset < s->total;) {
        if (job_is_cancelled(job)) {
            return 0;
        }
        int64_t bytes = std::min(s->step, s->total - offset);
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(s->block_mutex);
            s->step_times.emplace_back(yova_clock_get_ns(YOVA_CLOCK_REALTIME), s->done.load());
            if (!s->errors.empty()) {
                error = s->errors.front();
                s->errors.pop_front();
            }
        }
        int ret;
        if (error) {
            ret = -error;
        } else {
            s->in_flight++;
            ret = test_block_job_do_step(bjob, s, offset, bytes);
            s->in_flight--;
        }
        if (ret < 0) {
            BlockErrorAction action =
                block_job_error_action(bjob, s->on_error, s->error_is_read, -ret);
            {
                std::lock_guard<std::mutex> lock(s->block_mutex);
                s->actions.push_back(action);
            }
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                error_setg_errno(errp, -ret, "%s: step at %" PRId64 " failed", s->name.c_str(),
                                 offset);
                return ret;
            }
            if (action == BLOCK_ERROR_ACTION_STOP) {
                /* Stopped as the user would: the pause point holds it until resumed. */
                job_pause_point(job);
                continue;
            }
        }
        offset += bytes;
        s->done += bytes;
        job_progress_update(job, bytes);
        block_job_ratelimit_processed_bytes(bjob, bytes);
        block_job_ratelimit_sleep(bjob);
    }
    if (s->wait_after_steps) {
        return test_job_default_run(job, s, errp);
    }
    return 0;
}

/* The block job driver for a script: one per combination, kept for the life of the program. */
inline const BlockJobDriver *test_block_job_driver(const TestBlockJobScript *s)
{
    static std::mutex mutex;
    static std::map<std::tuple<unsigned, unsigned, JobType, size_t>, BlockJobDriver> drivers;

    std::lock_guard<std::mutex> lock(mutex);
    auto [it, added] =
        drivers.try_emplace({s->absent, s->block_absent, s->type, s->instance_size});
    if (added) {
        BlockJobDriver *drv = &it->second;
        auto pick = [s](TestBlockJobSlot slot, auto fn) {
            return s->has_block(slot) ? fn : nullptr;
        };
        *drv = BlockJobDriver{
            .job_driver = {},
            .drained_poll = pick(TestBlockJobSlot::DRAINED_POLL, test_block_job_drained_poll),
            .reserved = nullptr,
            .set_speed = pick(TestBlockJobSlot::SET_SPEED, test_block_job_set_speed),
            .change = pick(TestBlockJobSlot::CHANGE, test_block_job_change),
            .query = pick(TestBlockJobSlot::QUERY, test_block_job_query),
        };
        test_job_driver_fill(&drv->job_driver, s);
        drv->job_driver.free = block_job_free;
        drv->job_driver.user_resume = block_job_user_resume;
    }
    return &it->second;
}

/*
 * block_job_create with the script's driver on its first held node, then
 * block_job_add_bdrv for the others; a default run body of its own unless
 * the script has one. Null with errp set when creation or an add fails
 * (the job is gone then).
 */
inline BlockJob *test_block_job_create(const char *id, TestBlockJobScript *s, JobTxn *txn,
                                       int64_t speed, int flags, Error **errp)
{
    assert(!s->held.empty());
    if (!s->run) {
        s->run = test_block_job_run_steps;
    }
    const TestBlockJobScript::Held &main = s->held[0];
    BlockJob *job = static_cast<BlockJob *>(block_job_create(
        id, test_block_job_driver(s), txn, main.bs, main.perm, main.shared_perm, speed, flags,
        test_job_completion_cb, static_cast<TestJobScript *>(s), errp));
    if (!job) {
        return nullptr;
    }
    test_job_attach(&job->job, s);
    for (size_t i = 1; i < s->held.size(); i++) {
        const TestBlockJobScript::Held &h = s->held[i];
        bdrv_graph_wrlock();
        int ret = block_job_add_bdrv(job, h.name.c_str(), h.bs, h.perm, h.shared_perm, errp);
        bdrv_graph_wrunlock();
        if (ret < 0) {
            job_early_fail(&job->job);
            s->job = nullptr;
            return nullptr;
        }
    }
    return job;
}

/* The job's I/O status, read under job_mutex. */
inline BlockDeviceIoStatus test_block_job_iostatus(BlockJob *job)
{
    JobLockGuard guard;
    return job->iostatus;
}

#endif
