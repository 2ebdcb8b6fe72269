/*
 * The slice limiter: the quota a speed gives, the delay that accounting
 * past the quota asks for, and the new slice that starts once the current
 * one has ended, on a realtime clock the test moves.
 */
#include "util/async/ratelimit.h"

#include <gtest/gtest.h>

#include "tests/support/test-clock.h"

namespace ratelimit_test {

namespace {

constexpr uint64_t SLICE = 100000000; /* 100 ms */
constexpr int64_t MS = 1000000;

class RateLimitTest : public testing::Test {
protected:
    void SetUp() override { ratelimit_init(&limit_); }
    void TearDown() override { ratelimit_destroy(&limit_); }

    RateLimit limit_;
};

TEST_F(RateLimitTest, quota_is_the_slice_share_of_the_speed_and_at_least_one)
{
    struct Case {
        uint64_t speed;
        uint64_t quota;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {9, 1}, {15, 1}, {1048576, 104857}};
    for (const Case &c : cases) {
        ratelimit_set_speed(&limit_, c.speed, SLICE);
        EXPECT_EQ(limit_.quota, c.quota) << "speed " << c.speed;
        EXPECT_EQ(limit_.slice_ns, SLICE);
    }
}

TEST_F(RateLimitTest, no_limit_never_delays)
{
    TestHostClock clock;
    ratelimit_set_speed(&limit_, 0, SLICE);
    for (uint64_t n : {uint64_t(0), uint64_t(1), uint64_t(1) << 30, UINT64_MAX / 2}) {
        EXPECT_EQ(ratelimit_calculate_delay(&limit_, n), 0) << n;
    }
}

TEST_F(RateLimitTest, accounting_past_the_quota_stretches_the_slice)
{
    TestHostClock clock;
    ratelimit_set_speed(&limit_, 1048576, SLICE);
    const uint64_t quota = limit_.quota;

    /* Less than a quota passes. */
    EXPECT_EQ(ratelimit_calculate_delay(&limit_, quota - 1), 0);
    EXPECT_EQ(limit_.slice_start, clock.monotonic());
    EXPECT_EQ(limit_.slice_end, clock.monotonic() + (int64_t)SLICE);

    /* Three quotas in all at the start of the slice: three slices long. */
    EXPECT_EQ(ratelimit_calculate_delay(&limit_, 2 * quota + 1), 300 * MS);
    EXPECT_EQ(limit_.accounted, 3 * quota);

    /* Within the stretched slice the debt is what is left of it. */
    clock.advance(100 * MS);
    EXPECT_EQ(ratelimit_calculate_delay(&limit_, 0), 200 * MS);

    /* Once the slice has ended, a new one starts with nothing counted. */
    clock.advance(200 * MS + 1);
    EXPECT_EQ(ratelimit_calculate_delay(&limit_, 1), 0);
    EXPECT_EQ(limit_.accounted, 1u);
    EXPECT_EQ(limit_.slice_start, clock.monotonic());
    EXPECT_EQ(limit_.slice_end, clock.monotonic() + (int64_t)SLICE);
}

TEST_F(RateLimitTest, slice_that_ends_now_is_still_the_current_one)
{
    TestHostClock clock;
    ratelimit_set_speed(&limit_, 1048576, SLICE);
    EXPECT_EQ(ratelimit_calculate_delay(&limit_, 10), 0);
    clock.advance(SLICE);
    EXPECT_EQ(ratelimit_calculate_delay(&limit_, 10), 0);
    EXPECT_EQ(limit_.accounted, 20u);
}

} // namespace

} // namespace ratelimit_test
