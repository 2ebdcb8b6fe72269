/*
 * Throttle groups: the "throttle-group" object's properties and their
 * checks, the registry with implicit groups, tokens and the clock, the
 * round robin between members on the realtime clock with small limits,
 * restarts and drained members, and a throttled block backend end to end.
 *
 * Round-robin tests fill the group's bucket by hand so that every request
 * waits for a timer from the start; the round robin takes under a second.
 */
#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/io/throttle-groups-internal.h"
#include "block/io/throttle-groups-messages.h"
#include "util/emulator.h"
#include "tests/support/error.h"
#include "tests/support/main-loop.h"
#include "tests/support/null-node.h"
#include "util/async/throttle-messages.h"
#include "util/async/aio.h"
#include "util/async/coroutine.h"
#include "yobject/ydict.h"
#include "yobject/ynum.h"
#include "block/graph/block.h"
#include "yom/user-creatable.h"

namespace throttle_groups_test {

namespace {

using testing::ElementsAre;

/* Runs the main context until done() or a generous deadline; true when done. */
template <typename Done>
bool poll_main_until(Done done)
{
    // The limit is 20 seconds of monotonic time, and it is looked at between polls. Each poll may
    // block, so a caller needs a timer or other event still to come in the main context.
    gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < deadline) {
        aio_poll(yova_get_aio_context(), true);
    }
    // Asks once more, so a condition met by the last poll counts even when the deadline passed
    // meanwhile.
    return done();
}

// Sets up the main loop and block layer, and deletes the groups made with add_group() after the
// test. A group that still has members refuses deletion, so a test must unregister its members
// before it ends.
class ThrottleGroupTest : public testing::Test {
protected:
    void SetUp() override
    {
        test_main_loop_init();
        bdrv_init();
    }

    void TearDown() override
    {
        // A failed deletion aborts here, which also exposes a member left registered in one of
        // these groups.
        for (const std::string &id : ids_) {
            user_creatable_del(id.c_str(), &error_abort);
        }
    }

    /* A group from an option string, deleted at the end of the test. */
    ThrottleGroup *add_group(const std::string &opts)
    {
        // The id is the text before the first comma: "rr,x-iops-total=10" gives "rr". Without a
        // comma find() returns npos and substr() takes the whole string, so "dup" stays "dup".
        std::string id = opts.substr(0, opts.find(','));
        user_creatable_add_from_str(("throttle-group,id=" + opts).c_str(), &error_abort);
        // Recorded after creation, so TearDown() has no id to delete for a group that was not
        // made.
        ids_.push_back(id);
        return THROTTLE_GROUP(
            object_resolve_path_component(object_get_objects_root(), id.c_str()));
    }

    std::vector<std::string> ids_;
};

/* ---- Properties ---- */

class ThrottleGroupProps : public ThrottleGroupTest {
protected:
    // Makes a group object directly instead of through add_group(). It has no name and is not
    // completed yet, so tests can set the integer properties and choose when completion happens.
    void SetUp() override
    {
        ThrottleGroupTest::SetUp();
        obj_ = object_new(TYPE_THROTTLE_GROUP);
        tg_ = THROTTLE_GROUP(obj_);
    }
    void TearDown() override
    {
        object_unref(obj_);
        ThrottleGroupTest::TearDown();
    }

    /* Names the free-standing group and completes it. */
    bool complete(const char *name, Error **errp)
    {
        // Completion checks this name against the existing groups, so it has to be set first.
        tg_->name = g_strdup(name);
        return user_creatable_complete(USER_CREATABLE(obj_), errp);
    }

    Object *obj_ = nullptr;
    ThrottleGroup *tg_ = nullptr;
};

// One row for each integer property: six buckets with three fields each, plus the operation size,
// 19 in all. The rows must stay in the order in which the properties are registered, because the
// test below compares the addresses of their arguments.
static const struct {
    const char *name;
    int bucket; /* BUCKETS_COUNT: the operation size */
    char field; /* 'a'verage, 'm'aximum, 'l'ength, 's'ize */
} group_props[] = {
    {"x-iops-total", THROTTLE_OPS_TOTAL, 'a'},
    {"x-iops-total-max", THROTTLE_OPS_TOTAL, 'm'},
    {"x-iops-total-max-length", THROTTLE_OPS_TOTAL, 'l'},
    {"x-iops-read", THROTTLE_OPS_READ, 'a'},
    {"x-iops-read-max", THROTTLE_OPS_READ, 'm'},
    {"x-iops-read-max-length", THROTTLE_OPS_READ, 'l'},
    {"x-iops-write", THROTTLE_OPS_WRITE, 'a'},
    {"x-iops-write-max", THROTTLE_OPS_WRITE, 'm'},
    {"x-iops-write-max-length", THROTTLE_OPS_WRITE, 'l'},
    {"x-bps-total", THROTTLE_BPS_TOTAL, 'a'},
    {"x-bps-total-max", THROTTLE_BPS_TOTAL, 'm'},
    {"x-bps-total-max-length", THROTTLE_BPS_TOTAL, 'l'},
    {"x-bps-read", THROTTLE_BPS_READ, 'a'},
    {"x-bps-read-max", THROTTLE_BPS_READ, 'm'},
    {"x-bps-read-max-length", THROTTLE_BPS_READ, 'l'},
    {"x-bps-write", THROTTLE_BPS_WRITE, 'a'},
    {"x-bps-write-max", THROTTLE_BPS_WRITE, 'm'},
    {"x-bps-write-max-length", THROTTLE_BPS_WRITE, 'l'},
    {"x-iops-size", BUCKETS_COUNT, 's'},
};

// Maps a table row to the field it should change: THROTTLE_BPS_READ with 'm' gives the max of that
// bucket. A letter other than 's', 'a' or 'm' selects burst_length.
static uint64_t *config_field(ThrottleConfig *cfg, int bucket, char field)
{
    // Must come before the bucket lookup: the size row carries BUCKETS_COUNT, which is one past
    // the last valid index.
    if (field == 's') {
        return &cfg->op_size;
    }
    LeakyBucket *b = &cfg->buckets[bucket];
    return field == 'a' ? &b->avg : field == 'm' ? &b->max : &b->burst_length;
}

TEST_F(ThrottleGroupProps, each_integer_property_sets_its_own_field_in_table_order)
{
    // Starts as null so that the first row passes the address comparison too.
    const void *previous = nullptr;

    for (const auto &p : group_props) {
        SCOPED_TRACE(p.name);
        ObjectProperty *prop = object_property_find(obj_, p.name);
        ASSERT_NE(prop, nullptr);
        EXPECT_STREQ(prop->type, "int");
        /* Each property's argument is its row; rows are registered in order. */
        EXPECT_GT(prop->opaque, previous);
        previous = prop->opaque;

        // The expected configuration is a copy of the current one with a single field changed
        // through config_field(). Comparing the whole structures then catches a property that
        // writes the wrong field as well as one that writes a second field.
        ThrottleConfig before = tg_->ts.cfg;
        ThrottleConfig expected = before;
        *config_field(&expected, p.bucket, p.field) = 7;
        // The value 7 differs from 1, the burst length a fresh group reports, so a setter that
        // stores nothing is noticed there.
        ASSERT_TRUE(object_property_set_int(obj_, p.name, 7, &error_abort));
        /* That field and nothing else. */
        EXPECT_EQ(memcmp(&tg_->ts.cfg, &expected, sizeof(expected)), 0);
        EXPECT_EQ(object_property_get_int(obj_, p.name, &error_abort), 7);
        // Puts the old configuration back, so each row is tested from the same starting point.
        tg_->ts.cfg = before;
    }
    // "limits" is a structured property without a row in the table, so the loop does not reach it.
    ObjectProperty *limits = object_property_find(obj_, "limits");
    ASSERT_NE(limits, nullptr);
    EXPECT_STREQ(limits->type, "ThrottleLimits");
}

TEST_F(ThrottleGroupProps, values_are_checked_before_they_are_stored)
{
    Error *err = nullptr;

    // A negative value is refused with a message of its own, separate from the range message for
    // lengths below.
    EXPECT_FALSE(object_property_set_int(obj_, "x-bps-read", -1, &err));
    EXPECT_EQ(take_error(err), THROTTLE_GROUP_MSG_NEGATIVE);
    // 4294967295 is 2^32 - 1, the largest length accepted. The next call tries one more and must
    // fail.
    EXPECT_TRUE(object_property_set_int(obj_, "x-iops-total-max-length", 4294967295, &err));
    EXPECT_EQ(tg_->ts.cfg.buckets[THROTTLE_OPS_TOTAL].burst_length, 4294967295u);
    EXPECT_FALSE(object_property_set_int(obj_, "x-iops-total-max-length", 4294967296, &err));
    /* The wording is kept as users know it, missing space included. */
    EXPECT_EQ(take_error(err),
              "x-iops-total-max-length value must be in therange [0, 4294967295]");
    // The refused value left the earlier one in place; it was neither clamped nor truncated to 32
    // bits, which would have given 0.
    EXPECT_EQ(tg_->ts.cfg.buckets[THROTTLE_OPS_TOTAL].burst_length, 4294967295u);
}

TEST_F(ThrottleGroupProps, after_completion_only_limits_change_and_at_once)
{
    // Has to precede complete(): afterwards the same setter fails, as the next check shows.
    ASSERT_TRUE(object_property_set_int(obj_, "x-iops-total", 100, &error_abort));
    ASSERT_TRUE(complete("props-late", &error_abort));
    Error *err = nullptr;

    EXPECT_FALSE(object_property_set_int(obj_, "x-iops-total", 5, &err));
    EXPECT_EQ(take_error(err), THROTTLE_GROUP_MSG_SET_AFTER_INIT);
    // Still the 100 from before completion, not the refused 5.
    EXPECT_EQ(tg_->ts.cfg.buckets[THROTTLE_OPS_TOTAL].avg, 100u);

    YDict *limits = ydict_new();
    // The members of "limits" have no "x-" prefix, unlike the separate properties.
    ydict_put_int(limits, "iops-total", 5);
    EXPECT_TRUE(object_property_set_yobject(obj_, "limits", YOBJECT(limits), &error_abort));
    EXPECT_EQ(tg_->ts.cfg.buckets[THROTTLE_OPS_TOTAL].avg, 5u);
    // The separate property can still be read after completion, and it shows the value set through
    // "limits" because both use the same configuration.
    EXPECT_EQ(object_property_get_int(obj_, "x-iops-total", &error_abort), 5);
    // Setting the property did not take over this reference, so the test drops it itself.
    yobject_unref(limits);
}

TEST_F(ThrottleGroupProps, limits_refused_by_the_core_leave_the_configuration_alone)
{
    ASSERT_TRUE(complete("props-limits", &error_abort));
    // Taken after completion, so that the comparison below sees just the effect of the refused
    // limits.
    ThrottleConfig before = tg_->ts.cfg;
    Error *err = nullptr;
    YDict *limits = ydict_new();

    // One past the largest length, so this member alone makes the whole set invalid.
    ydict_put_int(limits, "iops-total-max-length", 4294967296);
    // A valid member beside the invalid one: if the limits were applied piece by piece, the
    // average of 10 would show up in the buckets.
    ydict_put_int(limits, "iops-total", 10);
    EXPECT_FALSE(object_property_set_yobject(obj_, "limits", YOBJECT(limits), &err));
    EXPECT_EQ(take_error(err),
              "iops-total-max-length value must be in the range [0, 4294967295]");
    EXPECT_EQ(memcmp(&tg_->ts.cfg.buckets, &before.buckets, sizeof(before.buckets)), 0);
    yobject_unref(limits);

    /* The getter shows every member. */
    YObject *got = object_property_get_yobject(obj_, "limits", &error_abort);
    YDict *d = yobject_to<YDict>(got);
    ASSERT_NE(d, nullptr);
    // The same 19 values as in group_props: 6 buckets times 3 fields, plus the operation size.
    EXPECT_EQ(ydict_size(d), 19u);
    // The length from before the refused change, reported although this group never had a limit
    // set.
    EXPECT_EQ(ydict_get_int(d, "iops-total-max-length"), 1);
    // d points into the same object as got, so one unref ends the use of both.
    yobject_unref(got);
}

TEST_F(ThrottleGroupProps, completion_validates_and_refuses_a_second_name)
{
    // Registers the name first, so that completing the fixture's own object under it is the second
    // attempt.
    ThrottleGroupTest::add_group("dup");
    Error *err = nullptr;

    EXPECT_FALSE(complete("dup", &err));
    EXPECT_EQ(take_error(err), THROTTLE_GROUP_MSG_EXISTS);

    // A separate object, because obj_ already carries the name "dup" and would fail for that
    // reason.
    Object *bad = object_new(TYPE_THROTTLE_GROUP);
    THROTTLE_GROUP(bad)->name = g_strdup("bad");
    // A maximum without an average is invalid, but the setter accepts it; the combination is
    // checked at completion. This lets the properties be set in either order.
    ASSERT_TRUE(object_property_set_int(bad, "x-iops-total-max", 10, &error_abort));
    EXPECT_FALSE(user_creatable_complete(USER_CREATABLE(bad), &err));
    EXPECT_EQ(take_error(err), THROTTLE_MSG_MAX_NO_AVG);
    // A group that failed validation must not be left in the registry under its name.
    EXPECT_FALSE(throttle_group_exists("bad"));
    // This object is in neither ids_ nor obj_, so the teardown would not release it.
    object_unref(bad);
}

/* ---- Registry and members ---- */

TEST_F(ThrottleGroupTest, an_implicit_group_lives_as_long_as_its_members)
{
    // Members live on the test's stack and the group links them into its list, so they must be
    // unregistered before they go out of scope.
    ThrottleGroupMember a = {}, b = {};
    AioContext *ctx = yova_get_aio_context();

    EXPECT_FALSE(throttle_group_exists("implicit"));
    // Registering under an unknown name creates the group. The second call below finds it and
    // shares its state instead of making another.
    throttle_group_register_tgm(&a, "implicit", ctx);
    EXPECT_TRUE(throttle_group_exists("implicit"));
    throttle_group_register_tgm(&b, "implicit", ctx);
    EXPECT_EQ(a.throttle_state, b.throttle_state);
    EXPECT_STREQ(throttle_group_get_name(&b), "implicit");

    throttle_group_unregister_tgm(&a);
    // Leaving the group clears the member's pointer to the shared state, while the group lives on
    // for b.
    EXPECT_EQ(a.throttle_state, nullptr);
    EXPECT_TRUE(throttle_group_exists("implicit"));
    throttle_group_unregister_tgm(&b);
    // No user-created object stands behind this name, so the group goes with its last member.
    // Compare the group "held" in the next test, which stays.
    EXPECT_FALSE(throttle_group_exists("implicit"));
    /* Unregistering twice is harmless. */
    throttle_group_unregister_tgm(&b);
}

TEST_F(ThrottleGroupTest, a_group_with_members_cannot_be_deleted)
{
    ThrottleGroup *tg = add_group("held");
    ThrottleGroupMember m = {};
    Error *err = nullptr;

    throttle_group_register_tgm(&m, "held", yova_get_aio_context());
    EXPECT_EQ(throttle_group_of(&m), tg);
    EXPECT_FALSE(user_creatable_can_be_deleted(USER_CREATABLE(tg)));
    // Deletion itself must refuse too, not just the query above; a group deleted here would leave
    // m pointing at freed state.
    EXPECT_FALSE(user_creatable_del("held", &err));
    // Any message will do; the test does not fix its wording.
    EXPECT_NE(error_text(err), "");
    error_free(err);
    throttle_group_unregister_tgm(&m);
    EXPECT_TRUE(user_creatable_can_be_deleted(USER_CREATABLE(tg)));
    // A group created by the user survives without members, and TearDown() relies on that to
    // delete it by id.
    EXPECT_TRUE(throttle_group_exists("held"));
}

// Follows the token of each direction through joins and departures. It points at a member, so it
// must move on before that member goes away, or the group would keep a dangling pointer.
TEST_F(ThrottleGroupTest, the_first_member_holds_both_tokens_and_the_last_leaves_none)
{
    ThrottleGroup *tg = add_group("tokens");
    ThrottleGroupMember a = {}, b = {};
    AioContext *ctx = yova_get_aio_context();

    throttle_group_register_tgm(&a, "tokens", ctx);
    EXPECT_EQ(tg->tokens[THROTTLE_READ], &a);
    EXPECT_EQ(tg->tokens[THROTTLE_WRITE], &a);
    throttle_group_register_tgm(&b, "tokens", ctx);
    // A later member joins without taking the token from the one that holds it.
    EXPECT_EQ(tg->tokens[THROTTLE_READ], &a);
    /* The token passes on to the next member. */
    throttle_group_unregister_tgm(&a);
    EXPECT_EQ(tg->tokens[THROTTLE_READ], &b);
    EXPECT_EQ(tg->tokens[THROTTLE_WRITE], &b);
    throttle_group_unregister_tgm(&b);
    // With no member left to pass it to, the token becomes null.
    EXPECT_EQ(tg->tokens[THROTTLE_READ], nullptr);
    EXPECT_EQ(tg->tokens[THROTTLE_WRITE], nullptr);
}

TEST_F(ThrottleGroupTest, the_virtual_clock_only_under_the_test_protocol)
{
    ThrottleGroup *real = add_group("clock-real");
    // The clock is chosen when the group is created, so the flag needs to be set just around this
    // one call. It is cleared again at once so that later groups get the realtime clock.
    ytest_allowed = true;
    ThrottleGroup *virt = add_group("clock-virtual");
    ytest_allowed = false;

    // This group was made before the flag was set and keeps its clock.
    EXPECT_EQ(real->clock_type, YOVA_CLOCK_REALTIME);
    EXPECT_EQ(virt->clock_type, YOVA_CLOCK_VIRTUAL);
    /* Members' timers run on their group's clock. */
    ThrottleGroupMember m = {};
    throttle_group_register_tgm(&m, "clock-virtual", yova_get_aio_context());
    EXPECT_EQ(m.throttle_timers.clock_type, YOVA_CLOCK_VIRTUAL);
    throttle_group_unregister_tgm(&m);
}

/* ---- Requests of raw members ---- */

/* One request in its own coroutine: logs its tag once the group lets it go. */
struct TestRequest {
    ThrottleGroupMember *tgm;
    ThrottleDirection direction;
    std::string tag;
    // Shared by the requests of one test, so its order is the order in which the group released
    // them.
    std::vector<std::string> *log;
    ThrottleGroup *tg;
    // May be null, in which case the timers are not counted.
    int *max_armed; /* the most timers of one direction seen armed after a release */
    bool done;
};

// Counts the members whose timer for this direction is pending. The caller must hold the group's
// lock, since the walk goes over the shared member list.
static int armed_timers(ThrottleGroup *tg, ThrottleDirection direction)
{
    int n = 0;
    ThrottleGroupMember *m;

    YLIST_FOREACH (m, &tg->members, round_robin) {
        n += timer_pending(m->throttle_timers.timers[direction]);
    }
    return n;
}

static void test_request_entry(void *opaque)
{
    TestRequest *r = static_cast<TestRequest *>(opaque);

    // Yields here while the request has to wait, so the lines after it run once the group has
    // released the request.
    throttle_group_co_io_limits_intercept(r->tgm, 512, r->direction);
    r->log->push_back(r->tag);
    if (r->max_armed) {
        // Held across both directions, so neither the member list nor the timers change between
        // the two counts.
        YovaMutexGuard guard(&r->tg->lock);
        for (ThrottleDirection d : {THROTTLE_READ, THROTTLE_WRITE}) {
            *r->max_armed = std::max(*r->max_armed, armed_timers(r->tg, d));
        }
    }
    r->done = true;
}

// Runs the request at once until it finishes or first has to wait, which is why tests can check
// the log straight after this call. The coroutine keeps the pointer, so *r must not move until it
// is done.
static void start_request(TestRequest *r)
{
    yova_coroutine_enter(yova_coroutine_create(test_request_entry, r));
}

static bool all_done(const std::vector<TestRequest> &reqs)
{
    for (const TestRequest &r : reqs) {
        if (!r.done) {
            return false;
        }
    }
    return true;
}

/* Fills the operations bucket so the next request waits about ms milliseconds at avg. */
static void fill_ops_bucket(ThrottleGroup *tg, double ms)
{
    // The level is shared by the group's members and is changed under the group's lock.
    YovaMutexGuard guard(&tg->lock);
    LeakyBucket *b = &tg->ts.cfg.buckets[THROTTLE_OPS_TOTAL];
    // A tenth of a second's worth may pass without waiting, so that part comes first and the wait
    // on top. With avg 10 and 200 ms the level is 1 + 2 = 3; the excess of 2 drains at 10 a second
    // in 200 ms. The average must already be set: with 0 the level would be 0 and nothing would
    // wait.
    b->level = (double)b->avg / 10 + (double)b->avg * ms / 1000;
}

TEST_F(ThrottleGroupTest, waiting_members_take_turns_round_robin)
{
    /*
     * Every request adds a tenth of a second's wait: the turns stay timed
     * by the timers even when the test thread is held up on a loaded
     * machine (a request that need not wait goes to its own member first).
     */
    ThrottleGroup *tg = add_group("rr,x-iops-total=10");
    ThrottleGroupMember a = {}, b = {};
    AioContext *ctx = yova_get_aio_context();
    std::vector<std::string> log;
    int max_armed = 0;

    throttle_group_register_tgm(&a, "rr", ctx);
    throttle_group_register_tgm(&b, "rr", ctx);
    // The first request waits about 200 ms and each further one 100 ms more, so the sixth goes
    // after about 700 ms.
    fill_ops_bucket(tg, 200);

    std::vector<TestRequest> reqs;
    // All of A's requests start before B's, so plain arrival order would give a different log from
    // the one expected below.
    for (const char *tag : {"A1", "A2", "A3", "B1", "B2", "B3"}) {
        reqs.push_back(
            {tag[0] == 'A' ? &a : &b, THROTTLE_READ, tag, &log, tg, &max_armed, false});
    }
    // A loop of its own, because push_back() may move the elements and a started coroutine holds a
    // pointer to its element.
    for (TestRequest &r : reqs) {
        start_request(&r);
    }
    /* Everybody waits for a timer. */
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(a.pending_reqs[THROTTLE_READ], 3u);
    EXPECT_EQ(b.pending_reqs[THROTTLE_READ], 3u);
    // The group's count is the sum over its members, 3 + 3.
    EXPECT_EQ(tg->pending_reqs[THROTTLE_READ], 6u);
    ASSERT_TRUE(poll_main_until([&] { return all_done(reqs); }));

    EXPECT_THAT(log, ElementsAre("A1", "B1", "A2", "B2", "A3", "B3"));
    EXPECT_EQ(tg->pending_reqs[THROTTLE_READ], 0u);
    // However many members wait, the group arms at most one timer for a direction at a time; each
    // request looked at this right after its release.
    EXPECT_LE(max_armed, 1);
    // A flag left set with nobody waiting would make a later request wait for a timer that does
    // not exist.
    EXPECT_FALSE(tg->any_timer_armed[THROTTLE_READ]);
    throttle_group_unregister_tgm(&a);
    throttle_group_unregister_tgm(&b);
}

TEST_F(ThrottleGroupTest, a_new_request_of_a_drained_member_queues_behind_its_waiting_ones)
{
    ThrottleGroup *tg = add_group("order,x-iops-total=50");
    ThrottleGroupMember m = {};
    std::vector<std::string> log;

    throttle_group_register_tgm(&m, "order", yova_get_aio_context());
    // A wait of about 5 seconds keeps the first two requests queued until the restart below.
    fill_ops_bucket(tg, 5000);
    std::vector<TestRequest> reqs;
    for (const char *tag : {"old1", "old2", "new"}) {
        reqs.push_back({&m, THROTTLE_WRITE, tag, &log, tg, nullptr, false});
    }
    start_request(&reqs[0]);
    start_request(&reqs[1]);
    /* Limits lifted without the restart a drain would make. */
    m.io_limits_disabled = 1;
    // Without limits this request could go straight through, but it would then overtake old1 and
    // old2. It has to join the queue instead.
    start_request(&reqs[2]);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(m.pending_reqs[THROTTLE_WRITE], 3u);

    // The restart does not wait for the timer: it sets the queue moving now, and the requests
    // leave in the order they came.
    throttle_group_restart_tgm(&m);
    ASSERT_TRUE(poll_main_until([&] { return all_done(reqs); }));
    EXPECT_THAT(log, ElementsAre("old1", "old2", "new"));
    // Both the group's flag and the member's own timer must be clear, as the old timer was armed
    // for a wait that no longer applies.
    EXPECT_FALSE(tg->any_timer_armed[THROTTLE_WRITE]);
    EXPECT_FALSE(timer_pending(m.throttle_timers.timers[THROTTLE_WRITE]));
    // Undoes the value set by hand above before the member leaves the group.
    m.io_limits_disabled = 0;
    throttle_group_unregister_tgm(&m);
}

TEST_F(ThrottleGroupTest, a_configuration_restarts_the_member_with_empty_buckets)
{
    ThrottleGroup *tg = add_group("reconf,x-iops-total=50");
    ThrottleGroupMember m = {};
    std::vector<std::string> log;

    throttle_group_register_tgm(&m, "reconf", yova_get_aio_context());
    // With avg 50 the level becomes 5 + 250 = 255, so the request waits about 5 seconds under the
    // old limits.
    fill_ops_bucket(tg, 5000);
    std::vector<TestRequest> reqs = {{&m, THROTTLE_READ, "r", &log, tg, nullptr, false}};
    start_request(&reqs[0]);
    EXPECT_TRUE(log.empty());

    ThrottleConfig cfg;
    // Starts from the defaults, so the operations limit below is the only one in the new
    // configuration.
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_TOTAL].avg = 1000;
    // Goes through the member, not the group object: the call replaces the limits of the whole
    // group and restarts this member, whose waiting request is then considered again.
    throttle_group_config(&m, &cfg);
    ASSERT_TRUE(poll_main_until([&] { return all_done(reqs); }));
    EXPECT_EQ(log.size(), 1u);
    throttle_group_unregister_tgm(&m);
}

TEST_F(ThrottleGroupTest, limits_set_on_a_group_in_use_hold_back_the_next_request)
{
    ThrottleGroup *tg = add_group("later");
    ThrottleGroupMember m = {};
    std::vector<std::string> log;

    throttle_group_register_tgm(&m, "later", yova_get_aio_context());
    std::vector<TestRequest> reqs = {{&m, THROTTLE_READ, "free", &log, tg, nullptr, false},
                                     {&m, THROTTLE_READ, "held", &log, tg, nullptr, false}};
    // The group has no limits yet, so the request completes inside this call.
    start_request(&reqs[0]);
    EXPECT_THAT(log, ElementsAre("free"));

    YDict *limits = ydict_new();
    ydict_put_int(limits, "iops-total", 50);
    EXPECT_TRUE(
        object_property_set_yobject(OBJECT(tg), "limits", YOBJECT(limits), &error_abort));
    yobject_unref(limits);
    // Must follow the new limits, because the level is worked out from the average: before them it
    // would have come out as 0, and the next request would not have been held.
    fill_ops_bucket(tg, 5000);
    start_request(&reqs[1]);
    EXPECT_THAT(log, ElementsAre("free"));
    EXPECT_EQ(m.pending_reqs[THROTTLE_READ], 1u);
    // Nobody else is waiting, so the held request arms its own member's timer.
    EXPECT_TRUE(timer_pending(m.throttle_timers.timers[THROTTLE_READ]));

    /* Lifting the limits again releases it. */
    ThrottleConfig cfg;
    // The default configuration sets no limits, so applying it lifts the one set above.
    throttle_config_init(&cfg);
    throttle_group_config(&m, &cfg);
    ASSERT_TRUE(poll_main_until([&] { return all_done(reqs); }));
    EXPECT_THAT(log, ElementsAre("free", "held"));
    throttle_group_unregister_tgm(&m);
}

/* Wakes a member's first waiting read as its timer would, but leaves the timer armed. */
static void wake_first_read_entry(void *opaque)
{
    ThrottleGroupMember *tgm = static_cast<ThrottleGroupMember *>(opaque);
    // The queue of waiting requests belongs to the group's shared state, so it is touched under
    // the group's lock.
    YovaMutexGuard guard(&throttle_group_of(tgm)->lock);

    yova_co_queue_next(&tgm->throttled_reqs[THROTTLE_READ]);
}

TEST_F(ThrottleGroupTest, detaching_a_member_with_an_armed_timer_hands_the_wait_on)
{
    ThrottleGroup *tg = add_group("handover,x-iops-total=50");
    ThrottleGroupMember a = {}, b = {};
    AioContext *ctx = yova_get_aio_context();
    std::vector<std::string> log;

    throttle_group_register_tgm(&a, "handover", ctx);
    throttle_group_register_tgm(&b, "handover", ctx);
    /* A's read arms A's timer far ahead; B's reads wait behind that timer. */
    fill_ops_bucket(tg, 5000);
    // The order matters: A's read comes first and arms the timer, so B's two reads queue without a
    // timer of their own.
    std::vector<TestRequest> reqs = {{&a, THROTTLE_READ, "A", &log, tg, nullptr, false},
                                     {&b, THROTTLE_READ, "B1", &log, tg, nullptr, false},
                                     {&b, THROTTLE_READ, "B2", &log, tg, nullptr, false}};
    for (TestRequest &r : reqs) {
        start_request(&r);
    }
    ASSERT_TRUE(timer_pending(a.throttle_timers.timers[THROTTLE_READ]));
    // Releases A's read without its timer firing. The woken request has finished by the time this
    // call returns, as the next check requires.
    yova_coroutine_enter(yova_coroutine_create(wake_first_read_entry, &a));
    ASSERT_TRUE(reqs[0].done);
    /* A has nothing left waiting, its timer is still armed, and B waits for it. */
    ASSERT_TRUE(timer_pending(a.throttle_timers.timers[THROTTLE_READ]));
    ASSERT_EQ(b.pending_reqs[THROTTLE_READ], 2u);

    {
        YovaMutexGuard guard(&tg->lock);
        // Empties the bucket so that B's reads can go soon after the handover; otherwise they
        // would still face a wait of about 5 seconds.
        tg->ts.cfg.buckets[THROTTLE_OPS_TOTAL].level = 0;
    }
    // Detaching takes away the timer that B depends on. The wait must pass to B here, or its two
    // reads would have nothing left to wake them.
    throttle_group_detach_aio_context(&a);
    EXPECT_EQ(a.aio_context, nullptr);
    ASSERT_TRUE(poll_main_until([&] { return all_done(reqs); }));
    EXPECT_EQ(log, (std::vector<std::string>{"A", "B1", "B2"}));

    // The member can be attached again after a detach and gets its context back.
    throttle_group_attach_aio_context(&a, ctx);
    EXPECT_EQ(a.aio_context, ctx);
    throttle_group_unregister_tgm(&a);
    throttle_group_unregister_tgm(&b);
}

/* ---- A throttled backend end to end ---- */

struct BackendRead {
    BlockBackend *blk;
    int ret;
    bool done;
};

// Reads 512 bytes at offset 0 and stores the result before setting done, so a finished read has
// its final ret. The buffer can sit on the coroutine's stack because it is used until the read
// returns.
static void backend_read_entry(void *opaque)
{
    BackendRead *r = static_cast<BackendRead *>(opaque);
    uint8_t buf[512];

    r->ret = blk_co_pread(r->blk, 0, sizeof(buf), buf, {});
    r->done = true;
}

class ThrottledBackend : public ThrottleGroupTest {
protected:
    void SetUp() override
    {
        ThrottleGroupTest::SetUp();
        // The null driver answers reads without real storage, so the time measured comes mainly
        // from the throttling.
        blk_ = null_blk_open("null-co", {{"read-zeroes", "on"}});
    }
    void TearDown() override
    {
        // The backend goes before the base teardown, which deletes groups.
        blk_unref(blk_);
        ThrottleGroupTest::TearDown();
    }

    /* Starts n reads, each in its own coroutine. */
    std::vector<BackendRead> start_reads(int n)
    {
        // Sized in full before the first start, because the coroutines keep pointers to the
        // elements.
        std::vector<BackendRead> reads(n, BackendRead{blk_, -1, false});
        for (BackendRead &r : reads) {
            yova_coroutine_enter(yova_coroutine_create(backend_read_entry, &r));
        }
        // Reads may still be waiting here. Returning the vector moves it or builds it in place, so
        // the elements keep their addresses; returning a copy would leave the coroutines writing
        // to freed memory.
        return reads;
    }

    static int finished(const std::vector<BackendRead> &reads)
    {
        int n = 0;
        for (const BackendRead &r : reads) {
            // Adds 1 for a read that is done and succeeded. A failed read is not counted, so a
            // test waiting for all of them fails.
            n += r.done && r.ret == 0;
        }
        return n;
    }

    BlockBackend *blk_ = nullptr;
};

TEST_F(ThrottledBackend, reads_go_no_faster_than_the_limit)
{
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_READ].avg = 100;

    // Joins the backend to a group first, then sets the limits on that group. The group is
    // implicit: it was not made by add_group(), so ids_ does not hold it.
    blk_io_limits_enable(blk_, "e2e");
    blk_set_io_limits(blk_, &cfg);
    /* A tenth of a second's worth goes at once, then one read every 10 ms. */
    gint64 start = g_get_monotonic_time();
    std::vector<BackendRead> reads = start_reads(30);
    ASSERT_TRUE(poll_main_until([&] { return finished(reads) == 30; }));
    gint64 elapsed_us = g_get_monotonic_time() - start;
    // Of 30 reads, 10 go at once and 20 follow at 10 ms each, about 200 ms. The bound of 180 ms
    // leaves a tenth for timing slack, and there is no upper bound, so a slow machine does not
    // fail the test.
    EXPECT_GE(elapsed_us, 180 * 1000);
    // Leaves the group before TearDown() drops the backend.
    blk_io_limits_disable(blk_);
}

TEST_F(ThrottledBackend, a_drained_section_releases_the_waiting_reads_at_once)
{
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    // At one read a second the bucket lets 0.1 through without a wait. The first read finds it
    // empty and goes, raising the level to 1, so the second waits about 0.9 seconds.
    cfg.buckets[THROTTLE_OPS_READ].avg = 1;

    blk_io_limits_enable(blk_, "e2e-drain");
    blk_set_io_limits(blk_, &cfg);
    std::vector<BackendRead> reads = start_reads(5);
    /* The first read went; the others would take a second each. */
    EXPECT_EQ(finished(reads), 1);

    gint64 start = g_get_monotonic_time();
    blk_drain(blk_);
    // No polling in between: the drain itself has to return with the reads completed.
    EXPECT_EQ(finished(reads), 5);
    // Half a second is less than the 0.9 seconds the second read would need by its timer, so
    // passing means the drain released the reads.
    EXPECT_LT(g_get_monotonic_time() - start, G_USEC_PER_SEC / 2);
    blk_io_limits_disable(blk_);
}

} // namespace

} // namespace throttle_groups_test
