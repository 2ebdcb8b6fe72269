/*
 * Leaky-bucket throttling: bucket waits and leaks, burst accounting,
 * request accounting with an operation size, configuration checks in their
 * order, scheduling against per-direction timers that fire in their context.
 */
#include "util/async/throttle.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "block/io/throttle-limits.h"
#include "tests/support/error.h"
#include "tests/support/event-loop.h"
#include "tests/support/test-clock.h"
#include "tests/support/yobject-json.h"
#include "util/async/throttle-messages.h"
#include "yapi/yapi-visit-block-core.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"

namespace throttle_test {

namespace {

// Times are in nanoseconds, so SEC / 10 and SEC / 5 are exactly 100 ms and 200 ms and the tests
// can compare deadlines for equality.
constexpr int64_t SEC = NANOSECONDS_PER_SECOND;

// The defaults describe the plainest limit: max 0 makes the bucket hold a tenth of a second of
// avg, and burst_length 1 leaves burst_level out of the wait.
LeakyBucket bucket(uint64_t avg, uint64_t max = 0, uint64_t burst_length = 1)
{
    // Zeroing first leaves both levels empty; tests that need a fill level set it afterwards.
    LeakyBucket bkt = {};
    bkt.avg = avg;
    bkt.max = max;
    bkt.burst_length = burst_length;
    return bkt;
}

/* ---- Buckets ---- */

TEST(ThrottleBucket, wait_depends_on_level_and_burst_level)
{
    // Waits are in nanoseconds and come from the excess over a capacity divided by a rate. With
    // avg 100 and no max the bucket holds 10, so level 11 is one unit over and waits 1/100 s. With
    // max 1000 and length 60 it holds 60000, and a separate burst capacity of 1000 / 10 = 100
    // applies: burst level 600 is 500 over and drains at 1000 per second, hence half a second.
    struct Case {
        const char *what;
        LeakyBucket bkt;
        double level, burst_level;
        int64_t wait;
    } cases[] = {
        {"unlimited", bucket(0), 1e12, 0, 0},
        {"a tenth of a second passes", bucket(100), 10, 0, 0},
        {"one unit over waits 1/avg", bucket(100), 11, 0, 10000000},
        {"burst bucket holds max x length", bucket(100, 1000, 60), 60000, 100, 0},
        {"over the burst bucket waits at avg", bucket(100, 1000, 60), 60001, 0, 10000000},
        {"burst level over a tenth waits at max", bucket(100, 1000, 60), 500, 101, 1000000},
        {"burst level above 100 units", bucket(100, 1000, 60), 500, 600, 500000000},
        {"without burst length the burst level is ignored", bucket(100, 1000, 1), 1000, 1e9, 0},
        {"max with length 1 holds max units", bucket(100, 1000, 1), 1100, 0, 1000000000},
    };

    // The reference is not const because the levels are written into the bucket of the table row
    // itself.
    for (Case &c : cases) {
        c.bkt.level = c.level;
        c.bkt.burst_level = c.burst_level;
        EXPECT_EQ(throttle_compute_wait(&c.bkt), c.wait) << c.what;
    }
}

TEST(ThrottleBucket, leaks_at_average_and_burst_at_max)
{
    // The main level drains at avg and the burst level at max. A quarter of a second takes 100 / 4
    // = 25 from the first and 1000 / 4 = 250 from the second, so 50 becomes 25 and 600 becomes
    // 350.
    LeakyBucket bkt = bucket(100, 1000, 60);

    bkt.level = 50;
    bkt.burst_level = 600;
    throttle_leak_bucket(&bkt, SEC / 4);
    EXPECT_DOUBLE_EQ(bkt.level, 25);
    EXPECT_DOUBLE_EQ(bkt.burst_level, 350);

    /* Levels never go below empty. */
    throttle_leak_bucket(&bkt, 10 * SEC);
    EXPECT_DOUBLE_EQ(bkt.level, 0);
    EXPECT_DOUBLE_EQ(bkt.burst_level, 0);

    /* Without burst accounting the burst level stays as it is. */
    LeakyBucket plain = bucket(100, 1000, 1);
    // Length 1 turns burst accounting off even though max is set, so a whole second at 1000 per
    // second leaves the 7 untouched.
    plain.burst_level = 7;
    throttle_leak_bucket(&plain, SEC);
    EXPECT_DOUBLE_EQ(plain.burst_level, 7);
}

TEST(ThrottleBucket, only_a_bucket_without_any_rate_keeps_its_levels)
{
    // The rows separate the two leaks. Without avg the level stays at 50, and with avg 100 it
    // drops by 25. The burst level drops by 250 only in the row that has both a max and a length
    // above 1.
    struct Case {
        const char *what;
        LeakyBucket bkt;
        double level, burst_level; /* after a quarter of a second */
    } cases[] = {
        {"no rate", bucket(0), 50, 600},
        {"no rate, burst length without max", bucket(0, 0, 60), 50, 600},
        /* Not a valid configuration, but the burst still leaks at max. */
        {"max without average", bucket(0, 1000, 60), 50, 350},
        {"average only", bucket(100), 25, 600},
    };

    for (Case &c : cases) {
        c.bkt.level = 50;
        c.bkt.burst_level = 600;
        throttle_leak_bucket(&c.bkt, SEC / 4);
        EXPECT_DOUBLE_EQ(c.bkt.level, c.level) << c.what;
        EXPECT_DOUBLE_EQ(c.bkt.burst_level, c.burst_level) << c.what;
    }
}

/* ---- Accounting ---- */

TEST(ThrottleAccount, operation_size_splits_large_requests)
{
    // A request counts as size / op_size operations, fractions included, so 6144 / 4096 gives 1.5.
    // A request smaller than op_size still costs one whole operation, as 1000 bytes show.
    struct Case {
        uint64_t size;
        double ops;
    } cases[] = {{8192, 2}, {6144, 1.5}, {4096, 1}, {1000, 1}};

    for (const Case &c : cases) {
        ThrottleState ts;
        throttle_init(&ts);
        // Written straight into the state, because an operation size without any iops rate would
        // be refused by throttle_is_valid.
        ts.cfg.op_size = 4096;
        throttle_account(&ts, THROTTLE_READ, c.size);
        // Levels rise although no rate is set: accounting does not depend on a bucket being
        // limited. Both the total and the read bucket take the full count.
        EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_OPS_TOTAL].level, c.ops) << c.size;
        EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_OPS_READ].level, c.ops) << c.size;
    }
}

TEST(ThrottleAccount, each_direction_pours_into_its_buckets)
{
    ThrottleState ts;

    throttle_init(&ts);
    // Any length above 1 switches on burst accounting, here for the total byte bucket alone.
    ts.cfg.buckets[THROTTLE_BPS_TOTAL].burst_length = 2;
    throttle_account(&ts, THROTTLE_READ, 512);
    throttle_account(&ts, THROTTLE_WRITE, 100);
    throttle_account(&ts, THROTTLE_WRITE, 100);

    // In index order: bytes total, read, write, then operations total, read, write. One read of
    // 512 and two writes of 100 give 712, 512 and 200 bytes, and with no operation size set each
    // request is one operation: 3, 1 and 2.
    const double levels[BUCKETS_COUNT] = {712, 512, 200, 3, 1, 2};
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        EXPECT_DOUBLE_EQ(ts.cfg.buckets[i].level, levels[i]) << "bucket " << i;
    }
    /* Only the bucket with burst accounting keeps a burst level. */
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_TOTAL].burst_level, 712);
    EXPECT_DOUBLE_EQ(ts.cfg.buckets[THROTTLE_BPS_READ].burst_level, 0);
}

/* ---- Configurations ---- */

TEST(ThrottleConfig, init_enables_nothing_and_sets_burst_lengths)
{
    ThrottleConfig cfg;

    // Filling the struct with ones first means that a field throttle_config_init forgets shows up
    // as a huge value instead of passing by luck as zero.
    memset(&cfg, 0xff, sizeof(cfg));
    throttle_config_init(&cfg);
    for (const LeakyBucket &bkt : cfg.buckets) {
        EXPECT_EQ(bkt.avg, 0u);
        EXPECT_EQ(bkt.max, 0u);
        EXPECT_EQ(bkt.burst_length, 1u);
    }
    EXPECT_EQ(cfg.op_size, 0u);
    EXPECT_FALSE(throttle_enabled(&cfg));
    EXPECT_TRUE(throttle_is_valid(&cfg, &error_abort));

    // A single average in any one bucket is enough to enable throttling.
    cfg.buckets[THROTTLE_OPS_WRITE].avg = 1;
    EXPECT_TRUE(throttle_enabled(&cfg));
    /* A burst rate alone does not enable throttling. */
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_BPS_READ].max = 10;
    EXPECT_FALSE(throttle_enabled(&cfg));
}

TEST(ThrottleConfig, applying_empties_the_buckets_and_restarts_leaking)
{
    TestVirtualClock clock;
    ThrottleState ts;
    ThrottleConfig cfg, out;

    throttle_init(&ts);
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_BPS_TOTAL].avg = 100;
    // Levels supplied by the caller are there to be dropped: if they were copied in, a new
    // configuration would start with a debt of 5000 units, 50 seconds' worth at 100 per second.
    cfg.buckets[THROTTLE_BPS_TOTAL].level = 5000;
    cfg.buckets[THROTTLE_BPS_TOTAL].burst_level = 5000;
    throttle_config(&ts, YOVA_CLOCK_VIRTUAL, &cfg);

    // Leaking is measured from previous_leak, so it has to be the moment of configuring; otherwise
    // time from before the new limits would count as time to drain.
    EXPECT_EQ(ts.previous_leak, clock.now());
    throttle_get_config(&ts, &out);
    EXPECT_EQ(out.buckets[THROTTLE_BPS_TOTAL].avg, 100u);
    EXPECT_DOUBLE_EQ(out.buckets[THROTTLE_BPS_TOTAL].level, 0);
    EXPECT_DOUBLE_EQ(out.buckets[THROTTLE_BPS_TOTAL].burst_level, 0);
}

// Each row breaks one rule, sits exactly on its limit, or breaks two rules to pin down which is
// reported. The burst product is limited too: max 1000 times length THROTTLE_VALUE_MAX / 1000
// lands exactly on THROTTLE_VALUE_MAX and is accepted, while one more unit of length is refused.
TEST(ThrottleConfig, validation_reports_the_first_violation)
{
    // Names the bucket member a setting writes. Members a row does not mention keep their values
    // from throttle_config_init, so the length is 1 unless LEN is given.
    enum { AVG, MAX, LEN };
    struct Setting {
        int bucket, field;
        uint64_t value;
    };
    struct Case {
        std::vector<Setting> settings;
        uint64_t op_size;
        std::string message; /* TEST_NO_ERROR: valid */
    } cases[] = {
        {{{THROTTLE_BPS_TOTAL, AVG, 10}, {THROTTLE_BPS_READ, AVG, 10}},
         0,
         THROTTLE_MSG_TOTAL_AND_RW},
        {{{THROTTLE_OPS_TOTAL, AVG, 10}, {THROTTLE_OPS_WRITE, AVG, 10}},
         0,
         THROTTLE_MSG_TOTAL_AND_RW},
        {{{THROTTLE_BPS_TOTAL, MAX, 10}, {THROTTLE_BPS_WRITE, MAX, 10}},
         0,
         THROTTLE_MSG_TOTAL_AND_RW},
        {{{THROTTLE_OPS_TOTAL, MAX, 10}, {THROTTLE_OPS_READ, MAX, 10}},
         0,
         THROTTLE_MSG_TOTAL_AND_RW},
        /* Total against per-direction comes before every per-bucket check. */
        {{{THROTTLE_BPS_TOTAL, AVG, (uint64_t)-1}, {THROTTLE_BPS_READ, AVG, 10}},
         0,
         THROTTLE_MSG_TOTAL_AND_RW},
        {{{THROTTLE_BPS_READ, AVG, 10}, {THROTTLE_BPS_WRITE, AVG, 10}}, 0, TEST_NO_ERROR},
        {{{THROTTLE_BPS_TOTAL, AVG, 10}}, 4096, THROTTLE_MSG_IOPS_SIZE},
        {{{THROTTLE_OPS_READ, AVG, 10}}, 4096, TEST_NO_ERROR},
        {{{THROTTLE_BPS_READ, AVG, THROTTLE_VALUE_MAX}}, 0, TEST_NO_ERROR},
        {{{THROTTLE_BPS_READ, AVG, THROTTLE_VALUE_MAX + 1}},
         0,
         "bps/iops/max values must be within [0, 1000000000000000]"},
        {{{THROTTLE_OPS_WRITE, AVG, 10}, {THROTTLE_OPS_WRITE, MAX, THROTTLE_VALUE_MAX + 1}},
         0,
         "bps/iops/max values must be within [0, 1000000000000000]"},
        {{{THROTTLE_BPS_READ, LEN, 0}}, 0, THROTTLE_MSG_BURST_ZERO},
        {{{THROTTLE_BPS_READ, AVG, 10}, {THROTTLE_BPS_READ, LEN, 5}},
         0,
         THROTTLE_MSG_BURST_NO_RATE},
        {{{THROTTLE_BPS_READ, AVG, 10},
          {THROTTLE_BPS_READ, MAX, 1000},
          {THROTTLE_BPS_READ, LEN, THROTTLE_VALUE_MAX / 1000}},
         0,
         TEST_NO_ERROR},
        {{{THROTTLE_BPS_READ, AVG, 10},
          {THROTTLE_BPS_READ, MAX, 1000},
          {THROTTLE_BPS_READ, LEN, THROTTLE_VALUE_MAX / 1000 + 1}},
         0,
         THROTTLE_MSG_BURST_TOO_HIGH},
        {{{THROTTLE_OPS_TOTAL, MAX, 10}}, 0, THROTTLE_MSG_MAX_NO_AVG},
        {{{THROTTLE_OPS_TOTAL, AVG, 11}, {THROTTLE_OPS_TOTAL, MAX, 10}},
         0,
         THROTTLE_MSG_MAX_BELOW_AVG},
        {{{THROTTLE_OPS_TOTAL, AVG, 10}, {THROTTLE_OPS_TOTAL, MAX, 10}}, 0, TEST_NO_ERROR},
        /* Buckets are checked in index order. */
        {{{THROTTLE_BPS_WRITE, LEN, 0}, {THROTTLE_BPS_READ, MAX, 10}},
         0,
         THROTTLE_MSG_MAX_NO_AVG},
    };

    for (const Case &c : cases) {
        ThrottleConfig cfg;
        Error *err = nullptr;

        throttle_config_init(&cfg);
        cfg.op_size = c.op_size;
        for (const Setting &s : c.settings) {
            // The conditional picks one of three members as an lvalue, and the assignment then
            // stores the value in it.
            LeakyBucket *bkt = &cfg.buckets[s.bucket];
            (s.field == AVG   ? bkt->avg
             : s.field == MAX ? bkt->max
                              : bkt->burst_length) = s.value;
        }
        // The return value and the error must agree, so both are checked: true goes with no error,
        // false with the exact text.
        bool valid = throttle_is_valid(&cfg, &err);
        EXPECT_EQ(valid, c.message == TEST_NO_ERROR) << c.message;
        EXPECT_EQ(take_error(err), c.message);
    }
}

/* ---- The schema form ---- */

/* A ThrottleLimits read from JSON, freed with the fixture. */
class ThrottleLimitsTest : public ::testing::Test {
protected:
    void TearDown() override { yapi_free_ThrottleLimits(limits); }

    // The fixture keeps ownership of the result, which is valid until the next call. The previous
    // tree is freed first, so one test can parse several documents.
    ThrottleLimits *parse(const char *json)
    {
        // The visitor works on a raw pointer into this tree, so the reference must outlive it;
        // visit_free runs before the function returns and drops the reference.
        YRef<YObject> tree = test_json(json);
        Visitor *v = yobject_input_visitor_new(tree.get());

        yapi_free_ThrottleLimits(limits);
        limits = nullptr;
        // Input that does not fit the schema aborts the test here, so errors seen by convert come
        // from the conversion or the validation.
        visit_type_ThrottleLimits(v, nullptr, &limits, &error_abort);
        visit_free(v);
        return limits;
    }

    /* Converts into cfg; the error text, TEST_NO_ERROR when valid. */
    std::string convert(const char *json)
    {
        // cfg is not reset here, since members absent from the JSON keep what cfg held. A caller
        // must initialise it first.
        Error *err = nullptr;

        throttle_limits_to_config(parse(json), &cfg, &err);
        return take_error(err);
    }

    ThrottleLimits *limits = nullptr;
    ThrottleConfig cfg;
};

TEST_F(ThrottleLimitsTest, present_members_land_in_their_buckets)
{
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_BPS_READ].avg = 7; /* absent below: stays */
    EXPECT_EQ(convert("{'bps-write': 1000, 'bps-write-max': 2000, 'bps-write-max-length': 3,"
                      " 'iops-total': 50, 'iops-total-max': 60, 'iops-size': 4096}"),
              TEST_NO_ERROR);

    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_READ].avg, 7u);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_WRITE].avg, 1000u);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_WRITE].max, 2000u);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_WRITE].burst_length, 3u);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_TOTAL].avg, 50u);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_TOTAL].max, 60u);
    // No length was given for this bucket, so the 1 from throttle_config_init remains.
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_TOTAL].burst_length, 1u);
    EXPECT_EQ(cfg.op_size, 4096u);
}

TEST_F(ThrottleLimitsTest, config_fills_every_member)
{
    throttle_config_init(&cfg);
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        // Every value in the configuration differs from the others of its kind, so a member copied
        // to or from the wrong bucket changes the result.
        cfg.buckets[i].avg = 100 + i;
        cfg.buckets[i].max = 200 + i;
        cfg.buckets[i].burst_length = 2 + i;
    }
    cfg.op_size = 512;

    ThrottleLimits out = {};
    YObject *tree = nullptr;
    throttle_config_to_limits(&cfg, &out);
    // The visitor takes the address of a pointer, but the struct lives on the stack, so it is not
    // handed to yapi_free_ThrottleLimits.
    ThrottleLimits *outp = &out;
    Visitor *v = yobject_output_visitor_new(&tree);
    visit_type_ThrottleLimits(v, nullptr, &outp, &error_abort);
    // Completing the visit delivers the finished tree, which the test then holds and has to unref
    // itself.
    visit_complete(v, &tree);
    visit_free(v);

    EXPECT_TRUE(test_tree_equal(
        tree,
        "{'bps-total': 100, 'bps-read': 101, 'bps-write': 102,"
        " 'iops-total': 103, 'iops-read': 104, 'iops-write': 105,"
        " 'bps-total-max': 200, 'bps-read-max': 201, 'bps-write-max': 202,"
        " 'iops-total-max': 203, 'iops-read-max': 204, 'iops-write-max': 205,"
        " 'bps-total-max-length': 2, 'bps-read-max-length': 3, 'bps-write-max-length': 4,"
        " 'iops-total-max-length': 5, 'iops-read-max-length': 6, 'iops-write-max-length': 7,"
        " 'iops-size': 512}"));
    yobject_unref(tree);

    /* And back. */
    ThrottleConfig back;
    throttle_config_init(&back);
    // This configuration sets totals together with per-direction rates, which validation refuses.
    // The error is ignored with a null pointer because only the written members matter here.
    throttle_limits_to_config(&out, &back, nullptr);
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        EXPECT_EQ(back.buckets[i].avg, cfg.buckets[i].avg);
        EXPECT_EQ(back.buckets[i].max, cfg.buckets[i].max);
        EXPECT_EQ(back.buckets[i].burst_length, cfg.buckets[i].burst_length);
    }
    EXPECT_EQ(back.op_size, 512u);
}

TEST_F(ThrottleLimitsTest, burst_lengths_above_32_bits_are_refused_by_name)
{
    // Each length member is tried alone, since the message has to name the one that was out of
    // range.
    const char *names[] = {"bps-total-max-length", "bps-read-max-length",
                           "bps-write-max-length", "iops-total-max-length",
                           "iops-read-max-length", "iops-write-max-length"};

    for (const char *name : names) {
        // 4294967296 is 2^32, one more than the largest length accepted. The rate placed beside it
        // shows what happens to members that were fine.
        std::string json = std::string("{'bps-write': 10, '") + name + "': 4294967296}";

        // Reset for each name, so the average of 10 checked below must come from this very
        // conversion.
        throttle_config_init(&cfg);
        EXPECT_EQ(convert(json.c_str()),
                  std::string(name) + " value must be in the range [0, 4294967295]");
        /* Members converted before the refusal stay written. */
        EXPECT_EQ(cfg.buckets[THROTTLE_BPS_WRITE].avg, 10u);
    }

    /* The largest 32-bit length is a matter for validation, not conversion. */
    throttle_config_init(&cfg);
    // The burst rate is needed because a length above 1 without one is invalid. The product, 100
    // times 4294967295, is about 4.3e11 and stays below the 1e15 limit.
    EXPECT_EQ(convert("{'iops-read': 10, 'iops-read-max': 100,"
                      " 'iops-read-max-length': 4294967295}"),
              TEST_NO_ERROR);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_READ].burst_length, 4294967295u);
}

TEST_F(ThrottleLimitsTest, converted_config_is_validated)
{
    // These inputs pass the conversion itself, so the messages show that it ends with the same
    // checks as throttle_is_valid. A negative rate is reported with the same range message as one
    // that is too large.
    struct Case {
        const char *json;
        const char *message;
    } cases[] = {
        {"{'bps-total': 10, 'bps-read': 10}", THROTTLE_MSG_TOTAL_AND_RW},
        /* -1 passes the range check and fails as a length. */
        {"{'bps-read': 10, 'bps-read-max-length': -1}", THROTTLE_MSG_BURST_NO_RATE},
        {"{'bps-read': 10, 'bps-read-max': 20, 'bps-read-max-length': -1}",
         THROTTLE_MSG_BURST_TOO_HIGH},
        {"{'iops-size': 4096}", THROTTLE_MSG_IOPS_SIZE},
        {"{'bps-total': -5}", "bps/iops/max values must be within [0, 1000000000000000]"},
    };

    for (const Case &c : cases) {
        throttle_config_init(&cfg);
        EXPECT_EQ(convert(c.json), c.message) << c.json;
    }
}

/* ---- Scheduling and timers ---- */

struct Fired {
    int read = 0;
    int write = 0;
};

// Both timers get the same opaque pointer, so the direction is told by having one callback for
// each.
void read_fired(void *opaque)
{
    static_cast<Fired *>(opaque)->read++;
}

void write_fired(void *opaque)
{
    static_cast<Fired *>(opaque)->write++;
}

// TearDown runs before the members are destroyed, so the timers are gone before the context whose
// timer list they sit on.
class ThrottleTimersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* Stopped like a paused guest until enabled. */
        yova_clock_enable(YOVA_CLOCK_VIRTUAL, true);
        throttle_init(&ts);
        throttle_config_init(&cfg);
    }

    void TearDown() override
    {
        // Some tests never create timers and others destroy them on their own, so this cleans up
        // only what is left.
        if (throttle_timers_are_initialized(&tt)) {
            throttle_timers_destroy(&tt);
        }
        // The virtual clock is shared by the whole process; stopping it again gives the next test
        // the same starting state.
        yova_clock_enable(YOVA_CLOCK_VIRTUAL, false);
    }

    TestVirtualClock clock;
    TestAioContext ctx;
    ThrottleState ts;
    ThrottleConfig cfg;
    // Zeroed so that TearDown can ask whether the timers are initialised even when a test has not
    // set them up.
    ThrottleTimers tt = {};
    Fired fired;
};

TEST_F(ThrottleTimersTest, waiting_request_arms_its_direction_timer_once)
{
    // At 100 bytes per second without a burst rate the bucket holds 10 bytes.
    cfg.buckets[THROTTLE_BPS_READ].avg = 100;
    throttle_config(&ts, YOVA_CLOCK_VIRTUAL, &cfg);
    throttle_timers_init(&tt, ctx, YOVA_CLOCK_VIRTUAL, read_fired, write_fired, &fired);

    // An empty bucket lets the request through. The answer true means that the caller must hold
    // the request until the timer fires.
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));
    throttle_account(&ts, THROTTLE_READ, 30); /* 20 over the bucket size */
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));
    // The timer holds an absolute time: 20 bytes over at 100 per second is 0.2 s from now.
    EXPECT_EQ(timer_expire_time_ns(tt.timers[THROTTLE_READ]), clock.now() + SEC / 5);

    /* A later request queues behind the armed timer without moving it. */
    clock.advance(SEC / 10);
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));
    // Half of the 0.2 s has passed, so the unchanged deadline is now 0.1 s away.
    EXPECT_EQ(timer_expire_time_ns(tt.timers[THROTTLE_READ]), clock.now() + SEC / 10);

    /* Writes do not wait on the read bucket. */
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
    EXPECT_FALSE(timer_pending(tt.timers[THROTTLE_WRITE]));
}

TEST_F(ThrottleTimersTest, each_configuration_decides_which_buckets_make_requests_wait)
{
    throttle_timers_init(&tt, ctx, YOVA_CLOCK_VIRTUAL, read_fired, write_fired, &fired);
    cfg.buckets[THROTTLE_BPS_READ].avg = 100;
    throttle_config(&ts, YOVA_CLOCK_VIRTUAL, &cfg);
    // Clearing cfg removes the read rate; without this the second configuration would limit read
    // bytes as well as operations.
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_OPS_TOTAL].avg = 10;
    throttle_config(&ts, YOVA_CLOCK_VIRTUAL, &cfg);

    /* The bucket the first configuration limited no longer holds reads back... */
    throttle_account(&ts, THROTTLE_READ, 1000);
    // The read counts as one operation, which just fills the bucket of 10 / 10 = 1. Being full is
    // not being over, so it does not wait.
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));
    /* ...while the new one holds back both directions, and leaks as time passes. */
    throttle_account(&ts, THROTTLE_WRITE, 512);
    // The write brings the shared operation bucket to 2, one over its size, which is a wait of 0.1
    // s for either direction.
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
    EXPECT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));
    clock.advance(SEC / 10);
    // A tenth of a second leaks one operation and brings the level back to 1. The decision follows
    // the level, even though the context has not been polled to run the timer armed above.
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_READ));

    /* A configuration without rates lets everything through. */
    throttle_config_init(&cfg);
    throttle_config(&ts, YOVA_CLOCK_VIRTUAL, &cfg);
    throttle_account(&ts, THROTTLE_WRITE, 1 << 20);
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
}

TEST_F(ThrottleTimersTest, timer_fires_in_its_context_once_the_wait_is_over)
{
    cfg.buckets[THROTTLE_OPS_TOTAL].avg = 10;
    throttle_config(&ts, YOVA_CLOCK_VIRTUAL, &cfg);
    throttle_timers_init(&tt, ctx, YOVA_CLOCK_VIRTUAL, read_fired, write_fired, &fired);

    for (int i = 0; i < 3; i++) {
        throttle_account(&ts, THROTTLE_WRITE, 512);
    }
    /* Two operations over the bucket size of one: 0.2 s. */
    ASSERT_TRUE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));

    // One nanosecond before the deadline nothing may fire; the second step lands exactly on it,
    // which is enough.
    clock.advance(SEC / 5 - 1);
    // Timers run when their context is polled, not when the clock moves. The poll must not block,
    // since nothing else would wake it.
    aio_poll(ctx, false);
    EXPECT_EQ(fired.write, 0);

    clock.advance(1);
    aio_poll(ctx, false);
    EXPECT_EQ(fired.write, 1);
    EXPECT_EQ(fired.read, 0);

    /* The bucket has leaked: the next request goes at once. */
    EXPECT_FALSE(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE));
}

TEST_F(ThrottleTimersTest, timers_exist_per_callback_and_move_between_contexts)
{
    TestAioContext other;

    // A null callback means that no timer is created for that direction.
    throttle_timers_init(&tt, ctx, YOVA_CLOCK_VIRTUAL, nullptr, write_fired, &fired);
    EXPECT_TRUE(throttle_timers_are_initialized(&tt));
    EXPECT_EQ(tt.timers[THROTTLE_READ], nullptr);
    ASSERT_NE(tt.timers[THROTTLE_WRITE], nullptr);
    EXPECT_EQ(tt.timers[THROTTLE_WRITE]->timer_list, ctx->tlg.tl[YOVA_CLOCK_VIRTUAL]);

    // Armed so that detaching has a pending timer to take off the old context's list.
    timer_mod(tt.timers[THROTTLE_WRITE], clock.now() + SEC);
    throttle_timers_detach_aio_context(&tt);
    EXPECT_FALSE(throttle_timers_are_initialized(&tt));
    EXPECT_FALSE(timerlist_has_timers(ctx->tlg.tl[YOVA_CLOCK_VIRTUAL]));

    // Only the new context is passed: the clock, callbacks and opaque pointer are kept in tt
    // across the detach.
    throttle_timers_attach_aio_context(&tt, other);
    ASSERT_NE(tt.timers[THROTTLE_WRITE], nullptr);
    EXPECT_EQ(tt.timers[THROTTLE_WRITE]->timer_list, other->tlg.tl[YOVA_CLOCK_VIRTUAL]);
    // Must happen inside the test: other is a local and is gone by the time TearDown runs.
    throttle_timers_destroy(&tt);
    EXPECT_FALSE(throttle_timers_are_initialized(&tt));
}

using ThrottleDeathTest = ThrottleTimersTest;

// The alias reuses the fixture under a suite name ending in DeathTest, which GoogleTest runs ahead
// of ordinary suites.
TEST_F(ThrottleDeathTest, misuse_is_a_programming_error)
{
    // The statement runs in a child process, so tt is still untouched for the real initialisation
    // below. The bars are escaped because they mean alternation in the pattern.
    EXPECT_DEATH(throttle_timers_init(&tt, ctx, YOVA_CLOCK_VIRTUAL, nullptr, nullptr, &fired),
                 "read_timer_cb \\|\\| write_timer_cb");

    // With only a read callback there is no write timer, which is what the first check below trips
    // over.
    throttle_timers_init(&tt, ctx, YOVA_CLOCK_VIRTUAL, read_fired, nullptr, &fired);
    // The dots stand for the quote characters around the expression, which differ between C
    // libraries.
    EXPECT_DEATH(throttle_schedule_timer(&ts, &tt, THROTTLE_WRITE), "Assertion .timer. failed");
    EXPECT_DEATH(throttle_schedule_timer(&ts, &tt, THROTTLE_MAX), "direction < THROTTLE_MAX");
    EXPECT_DEATH(throttle_account(&ts, THROTTLE_MAX, 1), "direction < THROTTLE_MAX");
}

} // namespace

} // namespace throttle_test
