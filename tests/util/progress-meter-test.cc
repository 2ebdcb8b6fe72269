/*
 * The progress meter on one thread: counters read 0 in a fresh zero-filled
 * owner, remaining work is counted from the current value, and both
 * counters wrap as unsigned 64-bit values.
 */
#include "util/progress-meter.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <utility>

namespace progress_meter_test {

namespace {

/* An owner allocated as the meter's owners are: zero-filled, meter inside. */
struct Owner {
    int before;
    ProgressMeter progress;
};

class ProgressMeterTest : public testing::Test {
protected:
    void SetUp() override
    {
        owner_ = g_new0(Owner, 1);
        pm_ = &owner_->progress;
        progress_init(pm_);
    }

    void TearDown() override
    {
        progress_destroy(pm_);
        g_free(owner_);
    }

    std::pair<uint64_t, uint64_t> snapshot()
    {
        uint64_t current = 1, total = 1;
        progress_get_snapshot(pm_, &current, &total);
        return {current, total};
    }

    Owner *owner_;
    ProgressMeter *pm_;
};

using Snapshot = std::pair<uint64_t, uint64_t>;

TEST_F(ProgressMeterTest, fresh_meter_reads_zero_and_zero)
{
    EXPECT_EQ(snapshot(), Snapshot(0, 0));
}

TEST_F(ProgressMeterTest, remaining_counts_from_current_and_increase_moves_total_only)
{
    progress_work_done(pm_, 100);
    EXPECT_EQ(snapshot(), Snapshot(100, 0));
    progress_set_remaining(pm_, 50);
    EXPECT_EQ(snapshot(), Snapshot(100, 150));
    progress_increase_remaining(pm_, 10);
    EXPECT_EQ(snapshot(), Snapshot(100, 160));
    /* Work done beyond the estimate is kept as it is. */
    progress_work_done(pm_, 100);
    EXPECT_EQ(snapshot(), Snapshot(200, 160));
    progress_set_remaining(pm_, 0);
    EXPECT_EQ(snapshot(), Snapshot(200, 200));
}

TEST_F(ProgressMeterTest, initialisation_keeps_counters_of_the_owner)
{
    progress_destroy(pm_);
    pm_->current = 7;
    pm_->total = 9;
    progress_init(pm_);
    EXPECT_EQ(snapshot(), Snapshot(7, 9));
}

TEST_F(ProgressMeterTest, counters_wrap_as_unsigned_64_bit_values)
{
    progress_work_done(pm_, UINT64_MAX);
    progress_set_remaining(pm_, 2);
    EXPECT_EQ(snapshot(), Snapshot(UINT64_MAX, 1));
    progress_work_done(pm_, 3);
    EXPECT_EQ(snapshot(), Snapshot(2, 1));
    progress_increase_remaining(pm_, UINT64_MAX);
    EXPECT_EQ(snapshot(), Snapshot(2, 0));
}

} // namespace

} // namespace progress_meter_test
