/*
 * The block job layer in the main thread, driven by the scripted block job
 * (tests/support/test-block-job.h): creation and what a failed creation
 * leaves, held nodes with their blockers and the graph dump, the speed
 * limit, the error policy with the I/O status, the query record, the
 * block-job events and drained sections on held nodes.
 *
 * Jobs run in the main context: entering a job runs it until it yields
 * before the call returns; completion (a bottom half) and sleep timers wait
 * for the main context to be polled.
 */
#include "block/jobs/blockjob.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "block/graph/block-messages.h"
#include "block/graph/graph-edits.h"
#include "block/graph/permission-messages.h"
#include "block/io/block-backend.h"
#include "block/io/io.h"
#include "block/jobs/blockjob-messages.h"
#include "block/jobs/job-messages.h"
#include "tests/support/death-text.h"
#include "tests/support/error.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-block-job.h"
#include "tests/support/test-clock.h"
#include "tests/support/yobject-json.h"
#include "yapi/visitor-messages.h"

namespace blockjob_test {

using testing::ElementsAre;

namespace {

// 1 MiB, or 1048576 bytes. The test that copies data between nodes moves 4 * 65536 = 262144 bytes,
// so it stays inside this size.
constexpr int64_t NODE_SIZE = 1 << 20;

// Formats one of the message macros into a std::string for comparison. A format that takes one
// string, or none, leaves the remaining arguments unread, which printf allows; a format with three
// needs its own g_strdup_printf.
std::string text(const char *fmt, const char *a = "", const char *b = "")
{
    // The returned std::string is built from the buffer before g_autofree releases it.
    g_autofree char *s = g_strdup_printf(fmt, a, b);
    return s;
}

// Fixture for the suites below, which are aliases of it. A test's script is a local and is gone
// before TearDown, so a test has to bring its jobs to an end itself; the nodes are kept by the
// fixture and outlive both.
class BlockJobTest : public BlockGraphTest {
protected:
    // The base fixture is set up first because the protocol driver and the nodes made from it live
    // in its graph. TearDown undoes this in the opposite order.
    void SetUp() override
    {
        BlockGraphTest::SetUp();
        t_ = test_block_driver_make(TEST_DRIVER_PROTOCOL, "bj-proto");
        test_block_driver_fill_io(t_.get(), TEST_IO_PART);
    }

    // Takes things apart from the top: jobs first, then the nodes they held, then the driver under
    // the nodes, then the base fixture.
    void TearDown() override
    {
        // Completions may still be queued as bottom halves. They run here, so that a job which has
        // already finished its work is not counted as left behind.
        settle();
        // A job still in the list is a failure of the test. It is cancelled all the same, since
        // its edges would keep references on the nodes released below.
        if (job_next(nullptr)) {
            ADD_FAILURE() << "jobs left behind";
            job_cancel_sync_all();
        }
        // Drops the reference that node() kept for the test. A node with no other holder goes away
        // here.
        for (BlockDriverState *bs : nodes_) {
            bdrv_unref(bs);
        }
        // Work queued by the releases has to run while the driver still exists, so the loop comes
        // before t_ is reset.
        settle();
        t_.reset();
        BlockGraphTest::TearDown();
    }

    // Makes a node on the fixture's protocol driver. The reference belongs to nodes_ and is
    // dropped in TearDown, so a test must not unref the returned pointer.
    BlockDriverState *node(const char *name)
    {
        nodes_.push_back(test_node_new_sized(t_.get(), name, NODE_SIZE));
        return nodes_.back();
    }

    /* Runs what the main context has to do now (completions, edge releases). */
    static void settle()
    {
        // With false, aio_poll does not block and returns whether it made progress, so the loop
        // ends once nothing is ready. A timer that is not yet due does not hold it up, and a
        // sleeping job stays asleep.
        while (aio_poll(yova_get_aio_context(), false)) {
        }
    }

    // Creates the job without starting it. A failure aborts the test through error_abort, so tests
    // of refused creations call test_block_job_create with an Error of their own.
    static BlockJob *create(TestBlockJobScript &s, int64_t speed = 0, int flags = 0,
                            JobTxn *txn = nullptr)
    {
        // An internal job is created without an id; other jobs take the script's name, which is
        // also the prefix of their log and event lines.
        const char *id = (flags & JOB_FLAG_INTERNAL) ? nullptr : s.name.c_str();
        return test_block_job_create(id, &s, txn, speed, flags, &error_abort);
    }

    // The job has already run up to its first yield when this returns, because job_start enters it
    // in the main context. Tests rely on this and look at s.done, s.in_flight or a paused status
    // right after the call, without polling.
    static BlockJob *create_started(TestBlockJobScript &s, int64_t speed = 0, int flags = 0)
    {
        BlockJob *job = create(s, speed, flags);
        job_start(&job->job);
        return job;
    }

    /* The job's parents on bs: how many of bs's parents are edges of child_job. */
    static int job_edges_on(BlockDriverState *bs)
    {
        // Parents are told apart by the address of their child class, so an edge made through a
        // test child class is not counted.
        int n = 0;
        BdrvChild *c;
        YLIST_FOREACH (c, &bs->parents, next_parent) {
            n += c->klass == &child_job;
        }
        return n;
    }

    static bool any_op_blocked(BlockDriverState *bs) { return !bdrv_op_blocker_is_empty(bs); }

    // Shared by the nodes of a test. A gate closed on it therefore holds the matching calls of
    // both the source and the target node.
    TestBlockDriverPtr t_;
    // One log for the scripts of a test. Lines carry the job's name in front, and take() empties
    // it, which tests use to drop the lines of the setup before the part they check.
    TestJobLog log_;
    std::vector<BlockDriverState *> nodes_;
};

/* ---- Creation ---- */

using BlockJobCreate = BlockJobTest;
using BlockJobCreateDeathTest = BlockJobTest;

// Starts from a valid driver and breaks one rule per copy, so the assertion whose text is matched
// is the one for that rule.
TEST_F(BlockJobCreateDeathTest, driver_must_keep_the_three_rules)
{
    // In the "threadsafe" style the child process runs the test binary again from the start of
    // this test, instead of going on from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    const BlockJobDriver *good = test_block_job_driver(&s);

    BlockJobDriver own_free = *good;
    own_free.job_driver.free = [](Job *) {};
    EXPECT_DEATH(block_job_create("j0", &own_free, nullptr, bs, 0, BLK_PERM_MASK_ALL, 0, 0,
                                  nullptr, nullptr, &error_abort),
                 death_text("driver->job_driver.free == block_job_free"));

    BlockJobDriver own_resume = *good;
    own_resume.job_driver.user_resume = [](Job *) {};
    EXPECT_DEATH(block_job_create("j0", &own_resume, nullptr, bs, 0, BLK_PERM_MASK_ALL, 0, 0,
                                  nullptr, nullptr, &error_abort),
                 death_text("driver->job_driver.user_resume == block_job_user_resume"));

    BlockJobDriver create_type = *good;
    create_type.job_driver.job_type = JOB_TYPE_CREATE;
    EXPECT_DEATH(block_job_create("j0", &create_type, nullptr, bs, 0, BLK_PERM_MASK_ALL, 0, 0,
                                  nullptr, nullptr, &error_abort),
                 death_text("is_block_job_type(driver->job_driver.job_type)"));
}

// A null id without JOB_FLAG_INTERNAL asks for a default. Here the node is the root of a backend
// that the monitor knows as "drive0", and that name becomes the id under which block_job_get finds
// the job.
TEST_F(BlockJobCreate, id_defaults_to_the_name_of_a_named_parent)
{
    BlockDriverState *bs = node("n");
    BlockBackend *blk = blk_new(yova_get_aio_context(), 0, BLK_PERM_MASK_ALL);
    ASSERT_TRUE(monitor_add_blk(blk, "drive0", &error_abort));
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);

    TestBlockJobScript s(&log_, "j");
    s.hold(bs, "main node");
    BlockJob *job = test_block_job_create(nullptr, &s, nullptr, 0, 0, &error_abort);
    ASSERT_NE(job, nullptr);
    EXPECT_STREQ(job->job.id, "drive0");
    EXPECT_EQ(block_job_get("drive0"), job);
    // The job is ended before the backend is taken down, so that the node is free of job edges and
    // blockers by then.
    job_cancel_sync(&job->job, true);
    settle();

    monitor_remove_blk(blk);
    blk_unref(blk);
}

TEST_F(BlockJobCreate, without_a_named_parent_the_empty_id_is_refused)
{
    BlockDriverState *bs = node("n");
    // Taken before the creation, so that a reference left by the refused job would show as a
    // difference at the end.
    int refs = bs->refcnt;
    TestBlockJobScript s(&log_, "j");
    s.hold(bs, "main node");
    Error *err = nullptr;
    EXPECT_EQ(test_block_job_create(nullptr, &s, nullptr, 0, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), text(JOB_MSG_INVALID_ID, ""));
    EXPECT_EQ(job_next(nullptr), nullptr);
    EXPECT_EQ(bs->refcnt, refs);
    EXPECT_FALSE(any_op_blocked(bs));
}

/* What a failed creation must leave: no job, the old parents, no blocker, the old count. */
void expect_nothing_left(BlockDriverState *bs, int refs, int parents)
{
    // Edge releases can be queued in the main context. Without this loop the parents and the
    // reference count could be read before they have settled.
    while (aio_poll(yova_get_aio_context(), false)) {
    }
    EXPECT_EQ(job_next(nullptr), nullptr);
    int n = 0;
    BdrvChild *c;
    YLIST_FOREACH (c, &bs->parents, next_parent) {
        EXPECT_NE(c->klass, &child_job);
        n++;
    }
    EXPECT_EQ(n, parents);
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));
    EXPECT_EQ(bs->refcnt, refs);
}

// The writer's edge shares everything except BLK_PERM_WRITE, and the job asks for exactly that
// permission, so the attach has to fail. The message must name the job as the side that requires
// it.
TEST_F(BlockJobCreate, failed_attach_names_the_job_edge_and_leaves_nothing)
{
    BlockDriverState *bs = node("n");
    TestChildClassPtr writer = test_child_class_make("writer");
    BdrvChild *w = test_child_class_link(writer.get(), bs, "root", BDRV_CHILD_DATA,
                                         BLK_PERM_WRITE, BLK_PERM_MASK_ALL & ~BLK_PERM_WRITE);
    // Read after the writer was linked, so its reference is part of the expected count. For the
    // same reason one parent, the writer, is expected to remain.
    int refs = bs->refcnt;

    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node", BLK_PERM_WRITE, BLK_PERM_MASK_ALL);
    Error *err = nullptr;
    EXPECT_EQ(test_block_job_create("j0", &s, nullptr, 0, 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(error_get_pretty(err), testing::HasSubstr("required by commit job 'j0'"));
    EXPECT_THAT(error_get_pretty(err), testing::StartsWith("Permission conflict on node 'n'"));
    error_free(err);
    expect_nothing_left(bs, refs, 1);

    test_child_unlink(w);
}

// The speed is passed at creation, so a value of -1 has to fail the whole creation and undo what
// the job had taken, rather than leave a job with no limit.
TEST_F(BlockJobCreate, refused_speed_leaves_nothing)
{
    BlockDriverState *bs = node("n");
    int refs = bs->refcnt;
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    Error *err = nullptr;
    EXPECT_EQ(test_block_job_create("j0", &s, nullptr, -1, 0, &err), nullptr);
    EXPECT_EQ(take_error(err), text(YAPI_MSG_EXPECTS, "speed", "a non-negative value"));
    expect_nothing_left(bs, refs, 0);
}

// Follows the job through the debug graph: two held nodes give two edges and one job node, three
// lines in all, and these stay until the dismissal.
TEST_F(BlockJobCreate, graph_dump_shows_the_job_and_its_edges_until_dismissal)
{
    BlockDriverState *a = node("a");
    BlockDriverState *b = node("b");
    TestBlockJobScript s(&log_, "j0");
    s.hold(a, "main node").hold(b, "target");
    BlockJob *job = create_started(s, 0, JOB_FLAG_MANUAL_DISMISS);

    // Turns the graph into sorted lines, so that the comparison does not depend on the order in
    // which nodes and edges are listed.
    auto dump = [] {
        XDbgBlockGraph *g = bdrv_get_xdbg_block_graph(&error_abort);
        std::map<uint64_t, std::string> names;
        std::vector<std::string> out;
        for (XDbgBlockGraphNodeList *n = g->nodes; n; n = n->next) {
            // Edges name their ends by id only. The nodes are therefore walked first to fill this
            // map, and the edge loop looks both ends up in it.
            names[n->value->id] = n->value->name;
            if (n->value->type == X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_JOB) {
                out.push_back(std::string("job ") + n->value->name);
            }
        }
        for (XDbgBlockGraphEdgeList *e = g->edges; e; e = e->next) {
            if (names[e->value->parent] == "j0") {
                out.push_back("j0 -" + std::string(e->value->name) + "-> " +
                              names[e->value->child]);
            }
        }
        yapi_free_XDbgBlockGraph(g);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_THAT(dump(), ElementsAre("j0 -main node-> a", "j0 -target-> b", "job j0"));

    test_job_finish(&job->job, 0);
    test_job_wait([job] { return test_job_status(&job->job) == JOB_STATUS_CONCLUDED; });
    /* Concluded, the job still holds its nodes until it is dismissed. */
    EXPECT_EQ(dump().size(), 3u);
    {
        JobLockGuard guard;
        // job_dismiss_locked takes the address of a job pointer, so it gets a local copy. The job
        // must not be used after the dismissal.
        Job *j = &job->job;
        job_dismiss_locked(&j, &error_abort);
    }
    EXPECT_THAT(dump(), ElementsAre());
}

// Two rules are checked on one job: a held node refuses each type of block operation, and a graph
// change that moves other parents away leaves the job's own edge behind.
TEST_F(BlockJobCreate, held_nodes_are_blocked_and_stay_held_through_a_replace)
{
    BlockDriverState *a = node("a");
    BlockDriverState *b = node("b");
    BlockDriverState *other = node("other");
    // Read before the user edge and the job exist. The final comparison holds only because the
    // edge is unlinked and the job is gone by then.
    int refs_a = a->refcnt, refs_b = b->refcnt, refs_other = other->refcnt;
    TestChildClassPtr user = test_child_class_make("user");
    BdrvChild *u = test_child_class_link(user.get(), a, "root");
    TestBlockJobScript s(&log_, "j0");
    s.hold(a, "main node").hold(b, "target");
    BlockJob *job = create(s);

    for (BlockDriverState *bs : {a, b}) {
        for (int op = 0; op < BLOCK_OP_TYPE_MAX; op++) {
            Error *err = nullptr;
            EXPECT_TRUE(bdrv_op_is_blocked(bs, (BlockOpType)op, &err));
            // The expected text has two parts: the prefix that names the busy node and the reason
            // set by the job, which carries its type, "commit".
            std::string want =
                text(BLOCK_MSG_NODE_BUSY, bs->node_name) + text(BLOCKJOB_MSG_IN_USE, "commit");
            EXPECT_EQ(take_error(err), want);
        }
    }
    EXPECT_TRUE(block_job_has_bdrv(job, a));
    EXPECT_FALSE(block_job_has_bdrv(job, other));

    /* Replacing a in the graph leaves the job where it was. */
    bdrv_drained_begin(a);
    // Both nodes are drained before the graph write lock is taken, so no request is in flight
    // while parents move. The sections end in reverse order after the lock is dropped.
    bdrv_drained_begin(other);
    bdrv_graph_wrlock();
    EXPECT_EQ(bdrv_replace_node(a, other, &error_abort), 0);
    bdrv_graph_wrunlock();
    bdrv_drained_end(other);
    bdrv_drained_end(a);
    // The ordinary parent has followed to the new node, while the job still has its single edge on
    // a and none on other.
    EXPECT_EQ(u->bs, other);
    EXPECT_EQ(job_edges_on(a), 1);
    EXPECT_EQ(job_edges_on(other), 0);
    // This edge now holds a reference on other, not on a. It has to go before the counts are
    // compared with those from the start.
    test_child_unlink(u);

    job_cancel_sync(&job->job, true);
    settle();
    for (BlockDriverState *bs : {a, b, other}) {
        EXPECT_FALSE(any_op_blocked(bs));
        EXPECT_EQ(job_edges_on(bs), 0);
    }
    EXPECT_EQ(a->refcnt, refs_a);
    EXPECT_EQ(b->refcnt, refs_b);
    EXPECT_EQ(other->refcnt, refs_other);
}

// The middle job is of another type, so the walk has to step past it to reach the oldest one.
TEST_F(BlockJobCreate, block_job_list_steps_over_jobs_of_other_types)
{
    BlockDriverState *a = node("a");
    BlockDriverState *b = node("b");
    TestBlockJobScript first(&log_, "first"), last(&log_, "last");
    TestJobScript image(&log_, "image");
    first.hold(a, "main node");
    last.hold(b, "main node");
    BlockJob *j1 = create(first);
    Job *create_job =
        test_job_create("image", &image, nullptr, yova_get_aio_context(), 0, &error_abort);
    BlockJob *j2 = create(last);

    {
        JobLockGuard guard;
        /* Newest first: last, then (past the image creation job) first. */
        EXPECT_EQ(block_job_next_locked(nullptr), j2);
        EXPECT_EQ(block_job_next_locked(j2), j1);
        EXPECT_EQ(block_job_next_locked(j1), nullptr);
    }
    // A job with this id exists but is no block job, so the lookup gives the same null as for
    // "none", which no job has.
    EXPECT_EQ(block_job_get("image"), nullptr);
    EXPECT_EQ(block_job_get("first"), j1);
    EXPECT_EQ(block_job_get("none"), nullptr);

    job_cancel_sync(&j1->job, true);
    job_cancel_sync(create_job, true);
    job_cancel_sync(&j2->job, true);
}

/* ---- Speed ---- */

using BlockJobSpeed = BlockJobTest;

// A refused speed has to leave both the stored speed and the derived quota alone. The job is kept
// after its end by JOB_FLAG_MANUAL_DISMISS, so that the verb can be tried on a concluded job too.
TEST_F(BlockJobSpeed, negative_speed_keeps_the_old_one_and_a_concluded_job_refuses_the_verb)
{
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    BlockJob *job = create(s, 4096, JOB_FLAG_MANUAL_DISMISS);
    // The speed given at creation goes through the driver's set_speed as well. Taking this line
    // here means that a later one could come only from the two refused calls.
    EXPECT_EQ(log_.take(), TestJobLines({"j0:set_speed 4096"}));

    {
        JobLockGuard guard;
        Error *err = nullptr;
        EXPECT_FALSE(block_job_set_speed_locked(job, -5, &err));
        EXPECT_EQ(take_error(err), text(YAPI_MSG_EXPECTS, "speed", "a non-negative value"));
        EXPECT_EQ(job->speed, 4096);
        // The quota is what one slice of a tenth of a second may process: 4096 / 10 = 409.6, cut
        // to 409.
        EXPECT_EQ(job->limit.quota, 409u);
    }
    /* Nothing to process: the job ends at once and waits to be dismissed. */
    job_start(&job->job);
    test_job_wait([job] { return test_job_status(&job->job) == JOB_STATUS_CONCLUDED; });
    {
        JobLockGuard guard;
        Error *err = nullptr;
        EXPECT_FALSE(block_job_set_speed_locked(job, 1, &err));
        // This message takes three strings, one more than text() can pass.
        g_autofree char *want =
            g_strdup_printf(JOB_MSG_VERB_REFUSED, "j0", "concluded", "set-speed");
        EXPECT_EQ(take_error(err), want);
        Job *j = &job->job;
        job_dismiss_locked(&j, &error_abort);
    }
    /* Only the accepted change reached the driver. */
    EXPECT_EQ(log_.starting_with("j0:set_speed"), TestJobLines());
}

// Changes the speed of one sleeping job four times. The frozen clock keeps now constant, so an
// unchanged wake-up time shows that the sleep was left alone, and a changed one that the job was
// entered and worked out a new delay.
TEST_F(BlockJobSpeed, only_a_higher_or_lifted_limit_wakes_a_sleeping_job)
{
    constexpr int64_t MS = 1000000;
    TestHostClock clock;
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.total = 4 * 65536;
    s.step = 65536;
    /* 100 KiB/s: the first 64 KiB step is 6.4 quotas of 10 KiB and asks for 640 ms. */
    BlockJob *job = create_started(s, 102400);
    ASSERT_EQ(s.done, 65536);
    // Takes the job lock for itself, so the loop below calls it after its own guard has ended.
    auto wake_up_at = [job]() -> int64_t {
        JobLockGuard guard;
        return timer_expire_time_ns(&job->job.sleep_timer);
    };
    const int64_t now = clock.monotonic();
    ASSERT_EQ(wake_up_at(), now + 640 * MS);
    log_.take();

    struct Case {
        int64_t speed;
        int64_t wake_up_at; /* -1: not sleeping */
    };
    // The rows build on each other, because higher or lower is judged against the speed of the row
    // before. At 204800 a quota is 20480 bytes, and 65536 / 20480 = 3.2 quotas, or 320 ms. At
    // 51200 the same step would ask for 1280 ms, but the running sleep of 640 ms is not
    // lengthened.
    const Case cases[] = {
        {51200, now + 640 * MS},  /* lower: the sleep is left alone */
        {51200, now + 640 * MS},  /* the same */
        {204800, now + 320 * MS}, /* higher: entered, it sleeps for the new rest */
        {0, -1},                  /* lifted: entered, it goes on */
    };
    for (const Case &c : cases) {
        {
            JobLockGuard guard;
            ASSERT_TRUE(block_job_set_speed_locked(job, c.speed, &error_abort));
        }
        // The driver hears of each accepted change, also of one that repeats the current speed and
        // wakes nobody.
        EXPECT_EQ(log_.take(), TestJobLines({"j0:set_speed " + std::to_string(c.speed)}));
        if (c.wake_up_at >= 0) {
            EXPECT_EQ(wake_up_at(), c.wake_up_at) << c.speed;
            // Being woken does not allow another step: the first one already exceeds the new
            // quota, so the job only goes back to sleep.
            EXPECT_EQ(s.done, 65536) << c.speed;
        }
    }
    /* Without a limit the job runs the remaining steps and completes. */
    test_job_wait([&s] { return s.completions > 0; });
    EXPECT_EQ(s.done, s.total);
    EXPECT_EQ(s.completion_ret, 0);
}

// Runs 64 steps of 64 KiB at 8 MiB/s and checks the recorded progress against the limit. The
// bounds are upper limits on speed, so a slow machine does not break them.
TEST_F(BlockJobSpeed, steps_keep_to_the_speed_on_the_real_clock)
{
    constexpr int64_t SPEED = 8 << 20;
    constexpr int64_t STEP = 65536;
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.total = 4 << 20;
    s.step = STEP;
    int64_t start = yova_clock_get_ns(YOVA_CLOCK_REALTIME);
    BlockJob *job = create_started(s, SPEED);
    // Copied while the job exists. It is dismissed automatically, so the pointer must not be used
    // after the wait for its completion.
    const uint64_t quota = job->limit.quota;
    test_job_wait([&s] { return s.completions > 0; });
    int64_t elapsed = yova_clock_get_ns(YOVA_CLOCK_REALTIME) - start;

    // At full speed 4 MiB take 500 ms. The first quota, worth 100 ms, may pass without a wait, and
    // the bound of 350 ms leaves some room below the rest.
    EXPECT_GE(elapsed, 350 * 1000000LL);
    // The mutex guards step_times, which the script fills with pairs of a time and the bytes done
    // by then.
    std::lock_guard<std::mutex> lock(s.block_mutex);
    ASSERT_EQ(s.step_times.size(), (size_t)(s.total / STEP));
    const int64_t t0 = s.step_times.front().first;
    for (const auto &[when, done] : s.step_times) {
        int64_t since = when - t0;
        if (since < (int64_t)BLOCK_JOB_SLICE_TIME) {
            /* The first slice: at most one quota, plus the step that crossed it. */
            EXPECT_LE(done, (int64_t)quota + STEP) << "at " << since;
        }
        /* From then on no faster than the speed, one quota of slack. */
        double allowed = (double)SPEED * since / 1e9 + quota + STEP;
        EXPECT_LE((double)done, allowed) << "at " << since;
    }
}

// At 1 byte per second the first 64 KiB step is followed by a very long sleep. The amount done
// stays at that one step, which shows that the cancelled job was woken to end and not to go on.
TEST_F(BlockJobSpeed, forced_cancel_ends_the_sleep_at_once)
{
    TestHostClock clock;
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.total = 4 * 65536;
    BlockJob *job = create_started(s, 1);
    {
        JobLockGuard guard;
        ASSERT_TRUE(timer_pending(&job->job.sleep_timer));
    }
    /* The clock stands still: only the cancel can end the sleep. */
    EXPECT_EQ(job_cancel_sync(&job->job, true), -ECANCELED);
    EXPECT_EQ(s.done, 65536);
}

/* ---- Error policy ---- */

using BlockJobErrors = BlockJobTest;

// Checks the action for each policy with ENOSPC and with EIO, for reads and writes alike. "enospc"
// and "auto" stop when space runs out and report other errors.
TEST_F(BlockJobErrors, policy_table)
{
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    // Internal, so the many calls below send no error events. The job is not started, since the
    // choice of action needs no running job.
    BlockJob *job = create(s, 0, JOB_FLAG_INTERNAL);

    struct Case {
        BlockdevOnError on_err;
        BlockErrorAction enospc, eio;
    };
    const Case cases[] = {
        {BLOCKDEV_ON_ERROR_REPORT, BLOCK_ERROR_ACTION_REPORT, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_IGNORE, BLOCK_ERROR_ACTION_IGNORE, BLOCK_ERROR_ACTION_IGNORE},
        {BLOCKDEV_ON_ERROR_ENOSPC, BLOCK_ERROR_ACTION_STOP, BLOCK_ERROR_ACTION_REPORT},
        {BLOCKDEV_ON_ERROR_STOP, BLOCK_ERROR_ACTION_STOP, BLOCK_ERROR_ACTION_STOP},
        {BLOCKDEV_ON_ERROR_AUTO, BLOCK_ERROR_ACTION_STOP, BLOCK_ERROR_ACTION_REPORT},
    };
    // A policy added to the enum breaks the build here until the table has a row for it.
    static_assert(std::size(cases) == BLOCKDEV_ON_ERROR__MAX);
    for (const Case &c : cases) {
        for (bool is_read : {true, false}) {
            EXPECT_EQ(block_job_error_action(job, c.on_err, is_read, ENOSPC), c.enospc)
                << c.on_err << " read " << is_read;
            EXPECT_EQ(block_job_error_action(job, c.on_err, is_read, EIO), c.eio)
                << c.on_err << " read " << is_read;
        }
    }
    job_cancel_sync(&job->job, true);
}

// An event is sent even when the error is ignored, and the internal job, which has no id to name,
// adds none: three calls give two events.
TEST_F(BlockJobErrors, error_event_names_the_operation_and_action_for_jobs_with_an_id)
{
    BlockDriverState *a = node("a");
    BlockDriverState *b = node("b");
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    TestBlockJobScript named(&log_, "j0"), internal(&log_, "internal");
    named.hold(a, "main node");
    internal.hold(b, "main node");
    BlockJob *job = create(named);
    BlockJob *hidden = create(internal, 0, JOB_FLAG_INTERNAL);
    // Drops the lines that the two creations caused, so the next take() holds just the error
    // events.
    events.take();

    block_job_error_action(job, BLOCKDEV_ON_ERROR_REPORT, true, EIO);
    block_job_error_action(job, BLOCKDEV_ON_ERROR_IGNORE, false, EIO);
    block_job_error_action(hidden, BLOCKDEV_ON_ERROR_REPORT, true, EIO);
    EXPECT_EQ(events.take(), TestJobLines({"j0:BLOCK_JOB_ERROR", "j0:BLOCK_JOB_ERROR"}));
    // data_of still finds the data of events whose lines take() has already removed.
    std::vector<std::string> data = events.data_of("BLOCK_JOB_ERROR");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_TRUE(test_tree_equal(test_json(data[0].c_str()).get(),
                                "{'device': 'j0', 'operation': 'read', 'action': 'report'}"));
    EXPECT_TRUE(test_tree_equal(test_json(data[1].c_str()).get(),
                                "{'device': 'j0', 'operation': 'write', 'action': 'ignore'}"));

    job_cancel_sync(&job->job, true);
    job_cancel_sync(&hidden->job, true);
}

// The single entry in s.errors fails the first step. The "enospc" policy then stops the job, which
// counts as one user pause and needs one user resume, however many further errors arrive before
// it.
TEST_F(BlockJobErrors, stop_pauses_as_the_user_until_resumed_and_keeps_the_first_status)
{
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.total = 4 * 65536;
    s.on_error = BLOCKDEV_ON_ERROR_ENOSPC;
    s.errors = {ENOSPC};
    BlockJob *job = create_started(s);

    EXPECT_EQ(test_job_status(&job->job), JOB_STATUS_PAUSED);
    EXPECT_EQ(test_block_job_iostatus(job), BLOCK_DEVICE_IO_STATUS_NOSPACE);
    {
        JobLockGuard guard;
        EXPECT_TRUE(job->job.user_paused);
        EXPECT_EQ(job->job.pause_count, 1);
    }
    /* A second stop before the resume pauses nothing more and keeps the first status. */
    block_job_error_action(job, BLOCKDEV_ON_ERROR_STOP, false, ENOSPC);
    block_job_error_action(job, BLOCKDEV_ON_ERROR_STOP, false, EIO);
    {
        JobLockGuard guard;
        EXPECT_TRUE(job->job.user_paused);
        EXPECT_EQ(job->job.pause_count, 1);
        EXPECT_EQ(job->iostatus, BLOCK_DEVICE_IO_STATUS_NOSPACE);
        // The resume resets the I/O status together with the pause, so a later error can set a
        // status of its own.
        job_user_resume_locked(&job->job, &error_abort);
        EXPECT_EQ(job->iostatus, BLOCK_DEVICE_IO_STATUS_OK);
    }
    /* The stopped step is retried and the job goes on to its end. */
    test_job_wait([&s] { return s.completions > 0; });
    EXPECT_EQ(s.completion_ret, 0);
    EXPECT_EQ(s.done, s.total);
    // One action is recorded: the failed step asked for it, and the retry found no further entry
    // in s.errors and succeeded.
    EXPECT_THAT(s.actions, ElementsAre(BLOCK_ERROR_ACTION_STOP));
}

// A user-paused job must still be cancellable. EIO maps to the "failed" status, in contrast to
// "nospace" for ENOSPC.
TEST_F(BlockJobErrors, eio_under_stop_fails_the_status_and_a_cancel_resets_it)
{
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.total = 4 * 65536;
    s.on_error = BLOCKDEV_ON_ERROR_STOP;
    s.errors = {EIO};
    BlockJob *job = create_started(s);
    EXPECT_EQ(test_block_job_iostatus(job), BLOCK_DEVICE_IO_STATUS_FAILED);
    EXPECT_EQ(test_job_status(&job->job), JOB_STATUS_PAUSED);

    /* The cancel lifts the user pause through user_resume, which resets the status. */
    {
        JobLockGuard guard;
        job_user_cancel_locked(&job->job, true, &error_abort);
        // The job can still be read here, since its completion waits for the main context to be
        // polled, which starts with the wait below.
        EXPECT_EQ(job->iostatus, BLOCK_DEVICE_IO_STATUS_OK);
    }
    test_job_wait([&s] { return s.completions > 0; });
    EXPECT_EQ(s.completion_ret, -ECANCELED);
}

TEST_F(BlockJobErrors, report_fails_the_job_with_its_error)
{
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.total = 4 * 65536;
    // Entries apply to the steps in turn and 0 means success: the first step brings s.done to
    // 65536, the second fails and ends the job. The errors are positive here, while the job's
    // result is negative.
    s.errors = {0, EIO};
    create_started(s);
    test_job_wait([&s] { return s.completions > 0; });
    EXPECT_EQ(s.completion_ret, -EIO);
    EXPECT_EQ(s.done, 65536);
}

/* ---- Query ---- */

using BlockJobQuery = BlockJobTest;

// Reads the record twice, first ready and idle, then paused. The mirror member of the union comes
// from the driver's query slot, which the script fills because of query_synced.
TEST_F(BlockJobQuery, record_of_a_running_ready_and_paused_job)
{
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.total = 2 * 65536;
    s.wait_after_steps = true;
    s.ready_at_start = true;
    s.query_synced = true;
    // The limit of 1 GiB/s gives a quota of about 107 MB per slice, far above the 131072 bytes to
    // process, so it appears in the record without delaying the job.
    BlockJob *job = create_started(s, 1 << 30);
    test_job_wait([job] { return test_job_status(&job->job) == JOB_STATUS_READY; });
    log_.take();

    // Takes the job lock for the query alone. The caller owns the returned record and frees it
    // with yapi_free_BlockJobInfo.
    auto query = [job] {
        JobLockGuard guard;
        return block_job_query_locked(job, &error_abort);
    };
    BlockJobInfo *info = query();
    EXPECT_EQ(info->type, JOB_TYPE_COMMIT);
    EXPECT_STREQ(info->device, "j0");
    EXPECT_EQ(info->len, 2 * 65536);
    EXPECT_EQ(info->offset, 2 * 65536);
    // The steps are done and the job has yielded to wait, so it is not busy even though it has not
    // ended.
    EXPECT_FALSE(info->busy);
    EXPECT_FALSE(info->paused);
    EXPECT_EQ(info->speed, 1 << 30);
    EXPECT_EQ(info->io_status, BLOCK_DEVICE_IO_STATUS_OK);
    EXPECT_TRUE(info->ready);
    EXPECT_EQ(info->status, JOB_STATUS_READY);
    EXPECT_TRUE(info->auto_finalize);
    EXPECT_TRUE(info->auto_dismiss);
    EXPECT_EQ(info->error, nullptr);
    EXPECT_TRUE(info->u.mirror.actively_synced);
    yapi_free_BlockJobInfo(info);
    EXPECT_EQ(log_.take(), TestJobLines({"j0:query"}));

    /* Paused: "standby" is still ready, and the pause count shows. */
    job_pause(&job->job);
    info = query();
    EXPECT_EQ(info->status, JOB_STATUS_STANDBY);
    EXPECT_TRUE(info->ready);
    EXPECT_TRUE(info->paused);
    yapi_free_BlockJobInfo(info);
    job_resume(&job->job);

    JobLockGuard guard;
    // Waits for the end of the job, which must come before the script goes out of scope.
    job_complete_sync_locked(&job->job, &error_abort);
}

// The query slot is left out of this driver, so the record comes from the common part alone and
// still has to carry the error text. Manual dismissal keeps the concluded job around to be
// queried.
TEST_F(BlockJobQuery, failed_job_awaiting_dismissal_shows_its_error)
{
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.without_block(TestBlockJobSlot::QUERY);
    s.total = 65536;
    s.errors = {EIO};
    BlockJob *job = create_started(s, 0, JOB_FLAG_MANUAL_DISMISS);
    test_job_wait([job] { return test_job_status(&job->job) == JOB_STATUS_CONCLUDED; });

    JobLockGuard guard;
    BlockJobInfo *info = block_job_query_locked(job, &error_abort);
    EXPECT_EQ(info->status, JOB_STATUS_CONCLUDED);
    ASSERT_NE(info->error, nullptr);
    EXPECT_THAT(info->error, testing::HasSubstr("j0: step at 0 failed"));
    yapi_free_BlockJobInfo(info);
    Job *j = &job->job;
    job_dismiss_locked(&j, &error_abort);
}

// Two refusals: a query of an internal job returns null with an error, and a change on a driver
// without the slot reports its failure through the Error alone, as the call has no result.
TEST_F(BlockJobQuery, internal_jobs_cannot_be_queried_and_change_needs_the_slot)
{
    BlockDriverState *a = node("a");
    BlockDriverState *b = node("b");
    TestBlockJobScript hidden(&log_, "hidden"), plain(&log_, "plain");
    hidden.hold(a, "main node");
    plain.hold(b, "main node");
    plain.without_block(TestBlockJobSlot::CHANGE);
    BlockJob *internal = create(hidden, 0, JOB_FLAG_INTERNAL);
    BlockJob *job = create(plain);

    JobLockGuard guard;
    Error *err = nullptr;
    EXPECT_EQ(block_job_query_locked(internal, &err), nullptr);
    EXPECT_EQ(take_error(err), BLOCKJOB_MSG_QUERY_INTERNAL);
    BlockJobChangeOptions opts = {};
    block_job_change_locked(job, &opts, &err);
    EXPECT_EQ(take_error(err), BLOCKJOB_MSG_NO_CHANGE);

    job_cancel_locked(&internal->job, true);
    job_cancel_locked(&job->job, true);
}

// The lock is held by the caller when the call starts and is needed again after it, for the
// cancel. The error that the driver sets comes back unchanged to the caller.
TEST_F(BlockJobQuery, change_reaches_the_driver_without_the_job_lock)
{
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.change_error = "no such mode";
    BlockJob *job = create(s);
    log_.take();

    JobLockGuard guard;
    Error *err = nullptr;
    BlockJobChangeOptions opts = {};
    block_job_change_locked(job, &opts, &err);
    EXPECT_EQ(take_error(err), "no such mode");
    EXPECT_EQ(log_.take(), TestJobLines({"j0:change"}));
    job_cancel_locked(&job->job, true);
}

/* ---- Events ---- */

using BlockJobEvents = BlockJobTest;

TEST_F(BlockJobEvents, ready_and_pending_carry_their_members_in_order)
{
    BlockDriverState *bs = node("n");
    // Created before the job, so that the list starts with "j0:created".
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.total = 65536;
    s.wait_after_steps = true;
    s.ready_at_start = true;
    // The speed is 4294967296, one more than 32 bits can hold. The cast makes the shift a 64-bit
    // one, and the events below must carry the value uncut.
    BlockJob *job = create_started(s, int64_t(4096) << 20, JOB_FLAG_MANUAL_FINALIZE);
    test_job_wait([job] { return test_job_status(&job->job) == JOB_STATUS_READY; });
    {
        JobLockGuard guard;
        // Each guard ends before the wait that follows it. Manual finalization makes the job stop
        // in "pending", which is what brings out BLOCK_JOB_PENDING.
        job_complete_locked(&job->job, &error_abort);
    }
    test_job_wait([job] { return test_job_status(&job->job) == JOB_STATUS_PENDING; });
    {
        JobLockGuard guard;
        job_finalize_locked(&job->job, &error_abort);
    }
    settle();

    EXPECT_EQ(events.take(),
              TestJobLines({"j0:created", "j0:running", "j0:ready", "j0:BLOCK_JOB_READY",
                            "j0:waiting", "j0:pending", "j0:BLOCK_JOB_PENDING",
                            "j0:BLOCK_JOB_COMPLETED", "j0:concluded", "j0:null"}));
    EXPECT_TRUE(
        test_tree_equal(test_json(events.data_of("BLOCK_JOB_READY").at(0).c_str()).get(),
                        "{'type': 'commit', 'device': 'j0', 'len': 65536, "
                        "'offset': 65536, 'speed': 4294967296}"));
    EXPECT_TRUE(
        test_tree_equal(test_json(events.data_of("BLOCK_JOB_PENDING").at(0).c_str()).get(),
                        "{'type': 'commit', 'id': 'j0'}"));
    EXPECT_TRUE(
        test_tree_equal(test_json(events.data_of("BLOCK_JOB_COMPLETED").at(0).c_str()).get(),
                        "{'type': 'commit', 'device': 'j0', 'len': 65536, "
                        "'offset': 65536, 'speed': 4294967296}"));
}

// Runs one job per ending, each to the end within its own round: a success after two steps, a
// failure in the second step, and a forced cancel during the sleep after the first. The offsets
// 131072, 65536 and 65536 follow from that.
TEST_F(BlockJobEvents, completed_on_success_and_failure_cancelled_only_when_forced)
{
    struct Case {
        const char *name;
        std::vector<int> errors;
        int64_t speed; /* 1: the job sleeps after its first step until cancelled */
        const char *event;
        const char *data;
    };
    const Case cases[] = {
        {"ok",
         {},
         0,
         "BLOCK_JOB_COMPLETED",
         "{'type': 'commit', 'device': 'ok', 'len': 131072, 'offset': 131072, 'speed': 0}"},
        {"bad",
         {0, EIO},
         0,
         "BLOCK_JOB_COMPLETED",
         "{'type': 'commit', 'device': 'bad', 'len': 131072, 'offset': 65536, 'speed': 0, "
         "'error': 'bad: step at 65536 failed: Input/output error'}"},
        {"gone",
         {},
         1,
         "BLOCK_JOB_CANCELLED",
         "{'type': 'commit', 'device': 'gone', 'len': 131072, 'offset': 65536, 'speed': 1}"},
    };
    /* The clock stands still: a job that sleeps wakes only when cancelled. */
    TestHostClock clock;
    for (const Case &c : cases) {
        BlockDriverState *bs = node(c.name);
        // A new log for each job, so the counts below see the events of one job alone.
        JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
        TestBlockJobScript s(&log_, c.name);
        s.hold(bs, "main node");
        s.total = 2 * 65536;
        s.errors.assign(c.errors.begin(), c.errors.end());
        BlockJob *job = create_started(s, c.speed);
        if (c.speed) {
            EXPECT_EQ(job_cancel_sync(&job->job, true), -ECANCELED);
        } else {
            test_job_wait([&s] { return s.completions > 0; });
        }
        // Runs what is still queued, so that the "concluded" line is in the list and the job is
        // gone before its script and log are destroyed.
        settle();
        TestJobLines lines = events.take();
        std::string ev = std::string(c.name) + ":" + c.event;
        auto at = std::find(lines.begin(), lines.end(), ev);
        ASSERT_NE(at, lines.end()) << c.name;
        /* Sent right before the job concludes, and the only one of the two. */
        ASSERT_NE(at + 1, lines.end());
        EXPECT_EQ(*(at + 1), std::string(c.name) + ":concluded");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string &l) {
                                    // The shared beginning matches both BLOCK_JOB_COMPLETED and
                                    // BLOCK_JOB_CANCELLED, so a count of one also rules out that
                                    // both were sent.
                                    return l.find("BLOCK_JOB_C") != std::string::npos;
                                }),
                  1)
            << c.name;
        /* Finalized automatically: nothing waits in "pending" to be announced. */
        EXPECT_EQ(
            std::find(lines.begin(), lines.end(), std::string(c.name) + ":BLOCK_JOB_PENDING"),
            lines.end());
        EXPECT_TRUE(
            test_tree_equal(test_json(events.data_of(c.event).at(0).c_str()).get(), c.data))
            << c.name;
    }
}

// The internal job passes the points at which other jobs send events: ready, an error and
// completion. The other job is cancelled before job_start, so it has no run to report on.
TEST_F(BlockJobEvents, none_for_a_job_cancelled_before_it_started_or_an_internal_job)
{
    BlockDriverState *a = node("a");
    BlockDriverState *b = node("b");
    JobEventLog events(JobEventLog::WITH_BLOCK_JOB_EVENTS);
    TestBlockJobScript early(&log_, "early"), hidden(&log_, "hidden");
    early.hold(a, "main node");
    hidden.hold(b, "main node");
    hidden.total = 65536;
    hidden.wait_after_steps = true;
    hidden.ready_at_start = true;
    BlockJob *e = create(early);
    BlockJob *h = create_started(hidden, 0, JOB_FLAG_INTERNAL);
    test_job_wait([h] { return test_job_status(&h->job) == JOB_STATUS_READY; });

    job_cancel_sync(&e->job, true);
    block_job_error_action(h, BLOCKDEV_ON_ERROR_REPORT, true, EIO);
    test_job_finish(&h->job, 0);
    test_job_wait([&hidden] { return hidden.completions > 0; });
    settle();
    EXPECT_EQ(early.completion_ret, -ECANCELED);
    EXPECT_EQ(hidden.completion_ret, 0);
    for (const std::string &line : events.take()) {
        // Only block job events are forbidden; lines for changes of the job status may be present.
        EXPECT_EQ(line.find("BLOCK_JOB_"), std::string::npos) << line;
    }
}

/* ---- Drained sections ---- */

using BlockJobDrain = BlockJobTest;

// A drain of one held node has to wait for the write that the job has in flight, let that step
// finish, and keep the job from starting another.
TEST_F(BlockJobDrain, drain_waits_for_the_step_in_flight_and_pauses_the_job)
{
    BlockDriverState *src = node("src");
    BlockDriverState *dst = node("dst");
    TestBlockJobScript s(&log_, "j0");
    s.hold(src, "main node", BLK_PERM_READ_CONSISTENT).hold(dst, "target", BLK_PERM_WRITE);
    s.total = 4 * 65536;
    // Each step copies from the first held node to the second, which is why src is held for
    // consistent reads and dst for writing.
    s.copy = {0, 1};
    s.wait_after_steps = true;
    // Closed before the start, so the first write parks in the driver and create_started returns
    // with it in flight.
    test_block_driver_close_gate(t_.get(), "bdrv_co_pwritev_part");
    BlockJob *job = create_started(s);
    ASSERT_EQ(test_block_driver_parked(t_.get(), "bdrv_co_pwritev_part"), 1u);
    ASSERT_EQ(s.in_flight, 1);
    log_.take();

    /* A bottom half opens the gate while the drain polls. */
    bool opened = false;
    // The callback is a plain function pointer and cannot capture, so its state travels through
    // opaque. This object is on the stack, and the bottom half runs before the drain returns,
    // while it is still there.
    struct Opener {
        TestBlockDriver *t;
        bool *opened;
    } opener = {t_.get(), &opened};
    aio_bh_schedule_oneshot_full(
        yova_get_aio_context(),
        [](void *opaque) {
            Opener *o = static_cast<Opener *>(opaque);
            *o->opened = true;
            test_block_driver_open_gate(o->t, "bdrv_co_pwritev_part");
        },
        &opener, "open-gate");
    // Blocks and polls the main context until the node is quiet. The bottom half must already be
    // scheduled, because nothing after this line can open the gate for it.
    bdrv_drained_begin(dst);
    EXPECT_TRUE(opened);
    EXPECT_EQ(s.in_flight, 0);
    EXPECT_EQ(test_job_status(&job->job), JOB_STATUS_PAUSED);
    // The step in flight was finished and counted, 65536 bytes, and the next one has not begun.
    EXPECT_EQ(s.done, 65536);
    TestJobLines polls = log_.starting_with("j0:drained_poll");
    ASSERT_FALSE(polls.empty());
    // The first poll came while the write was still parked, so the driver had to answer busy; that
    // answer is what kept the drain waiting.
    EXPECT_EQ(polls.front(), "j0:drained_poll busy");

    bdrv_drained_end(dst);
    // The end of the section lifts the pause, and the remaining three steps bring s.done to
    // 262144. The job then waits in "running" until it is told to finish.
    test_job_wait([&s] { return s.done == s.total; });
    EXPECT_EQ(test_job_status(&job->job), JOB_STATUS_RUNNING);
    test_job_finish(&job->job, 0);
    test_job_wait([&s] { return s.completions > 0; });
}

// Covers two states in which a drain must return without asking the driver: a job that has
// yielded, and one that has completed but still holds its node because it waits to be finalized.
TEST_F(BlockJobDrain, idle_or_completed_job_never_holds_a_drain)
{
    BlockDriverState *bs = node("n");
    TestBlockJobScript s(&log_, "j0");
    s.hold(bs, "main node");
    s.wait_after_steps = true;
    BlockJob *job = create_started(s, 0, JOB_FLAG_MANUAL_FINALIZE);
    log_.take();

    /* Yielded: not busy, so the driver is not asked. */
    bdrv_drained_begin(bs);
    EXPECT_EQ(test_job_status(&job->job), JOB_STATUS_PAUSED);
    bdrv_drained_end(bs);
    EXPECT_EQ(log_.starting_with("j0:drained_poll"), TestJobLines());

    test_job_finish(&job->job, 0);
    test_job_wait([job] { return test_job_status(&job->job) == JOB_STATUS_PENDING; });
    /* Completed: never busy for a drain, whatever its busy flag says. */
    {
        JobLockGuard guard;
        // Set by hand to show that completion is what counts. If the flag alone decided, the drain
        // below would go on to ask the driver and leave a line in the log.
        job->job.busy = true;
    }
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
    EXPECT_EQ(log_.starting_with("j0:drained_poll"), TestJobLines());
    JobLockGuard guard;
    // The forced flag is taken back before the job is finalized, under the same lock.
    job->job.busy = false;
    job_finalize_locked(&job->job, &error_abort);
}

} // namespace

} // namespace blockjob_test
