/*
 * I/O accounting: counters per request type, failed, invalid and merged
 * requests, idle time, latency histograms, statistics intervals, the test
 * protocol's fixed latency and the slow-request line.
 *
 * Accounting runs on the virtual clock, which the tests stop and advance, so
 * every latency and every interval window is exact; the slow-request line
 * takes its time of day from a test seam.
 */
#include "block/io/accounting.h"

#include <errno.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "block/io/block-backend.h"
#include "util/emulator.h"
#include "tests/support/temp-dir.h"
#include "tests/support/test-block-driver-gtest.h"
#include "tests/support/test-clock.h"
#include "util/log.h"
#include "yobject/ydict.h"

namespace accounting_test {

namespace {

/* A uint64List built on the test's own storage. */
class Boundaries {
public:
    // The braced list is turned into a vector and handed on, so literal boundaries and the
    // table-driven ones are linked by the same loop.
    Boundaries(std::initializer_list<uint64_t> values)
        : Boundaries(std::vector<uint64_t>(values))
    {
    }
    // The vector gets its full size before any link is made, because growing it later could move
    // the nodes and leave next pointing at freed memory. For the same reason the object should
    // stay where it is: a copy's nodes would still link into the source.
    explicit Boundaries(const std::vector<uint64_t> &values) : nodes_(values.size())
    {
        size_t i = 0;
        for (uint64_t v : values) {
            nodes_[i].value = v;
            nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
            i++;
        }
    }
    // An empty list is a null pointer, as in any uint64List. The nodes stay owned by this object,
    // so the pointer is good only while the object lives.
    uint64List *list() { return nodes_.empty() ? nullptr : nodes_.data(); }

private:
    std::vector<uint64List> nodes_;
};

// A disabled histogram has null bins; the length is then forced to 0 and the result is an empty
// vector instead of a read through null.
std::vector<uint64_t> bins_of(const BlockLatencyHistogram &hist)
{
    return std::vector<uint64_t>(hist.bins, hist.bins + (hist.bins ? hist.bin_count : 0));
}

// N bins are separated by N - 1 boundaries, so bin_count - 1 values are read. With one bin the
// length is 0 and the boundary pointer may be null; a disabled histogram returns early, since its
// bin_count of 0 would give a length of -1.
std::vector<uint64_t> boundaries_of(const BlockLatencyHistogram &hist)
{
    if (!hist.bins) {
        return {};
    }
    return std::vector<uint64_t>(hist.boundaries, hist.boundaries + hist.bin_count - 1);
}

// Fixture for tests that work on a bare BlockAcctStats without a block backend. Latency exists
// only where a test advances clock_, so expected sums can be written as exact numbers.
class AccountingTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The accounting clock is process-wide. It is switched before init so that any time init
        // records is already on the virtual clock.
        block_acct_test_use_clock(YOVA_CLOCK_VIRTUAL);
        stats_ = g_new0(BlockAcctStats, 1);
        block_acct_init(stats_);
    }

    // Besides freeing the stats, this puts back the process-wide state a test may have changed:
    // ytest_allowed and the accounting clock. Otherwise the next test in the process would inherit
    // them. Cleanup must come before g_free, as it works on the structure.
    void TearDown() override
    {
        block_acct_cleanup(stats_);
        g_free(stats_);
        ytest_allowed = false;
        block_acct_test_use_clock(YOVA_CLOCK_REALTIME);
    }

    /* Opens a cookie, lets latency_ns pass on the accounting clock, closes it. */
    void account(BlockAcctType type, int64_t bytes, int64_t latency_ns, bool failed = false)
    {
        BlockAcctCookie cookie;
        block_acct_start(stats_, &cookie, bytes, type);
        clock_.advance(latency_ns);
        block_account_one_io(stats_, &cookie, failed);
        // Closing a cookie sets its type to NONE, which is what makes a second close of the same
        // cookie a no-op.
        EXPECT_EQ(cookie.type, BLOCK_ACCT_NONE);
    }

    BlockLatencyHistogram &read_histogram()
    {
        return stats_->latency_histogram[BLOCK_ACCT_READ];
    }

    TestVirtualClock clock_;
    // Owned by the fixture: allocated zeroed in SetUp, released in TearDown.
    BlockAcctStats *stats_;
};

/* ---- histograms ---- */

struct BinCase {
    // One table row: expected_bins has one entry more than boundaries, and its entries add up to
    // the number of latencies.
    std::vector<uint64_t> boundaries;
    std::vector<int64_t> latencies;
    std::vector<uint64_t> expected_bins;
};

// Each boundary is the inclusive lower edge of the bin after it. In the first row 0 and 999 go to
// bin 0, 1000, 1001 and 4999 to bin 1, 5000, 5001 and 49999 to bin 2, and 50000 and above to bin
// 3, which gives {2, 3, 3, 3}.
TEST_F(AccountingTest, latency_lands_in_the_bin_that_begins_at_or_below_it)
{
    const BinCase cases[] = {
        {{1000, 5000, 50000},
         {0, 999, 1000, 1001, 4999, 5000, 5001, 49999, 50000, 50001, 1000000000},
         {2, 3, 3, 3}},
        {{800, 3000, 20000, 200000},
         {799, 800, 801, 2999, 3000, 19999, 20000, 199999, 200000, 1000000000000000},
         {1, 3, 2, 2, 2}},
        {{500}, {0, 499, 500, 501, 1000000}, {2, 3}},
    };
    for (const BinCase &c : cases) {
        Boundaries list(c.boundaries);
        // Setting a histogram replaces the previous row's one and starts from zero counts, so the
        // rows do not add up in each other's bins.
        ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_READ, list.list()), 0);
        EXPECT_EQ(read_histogram().bin_count, (int)c.boundaries.size() + 1);
        EXPECT_EQ(boundaries_of(read_histogram()), c.boundaries);
        for (int64_t latency : c.latencies) {
            account(BLOCK_ACCT_READ, 4096, latency);
        }
        EXPECT_EQ(bins_of(read_histogram()), c.expected_bins)
            << "first boundary " << c.boundaries[0];
    }
}

TEST_F(AccountingTest, exactly_800_ns_counts_in_bin_1_of_the_second_list)
{
    Boundaries second{800, 3000, 20000, 200000};
    ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_READ, second.list()), 0);
    account(BLOCK_ACCT_READ, 4096, 800);
    // Four boundaries make five bins; 800 equals the first boundary and so belongs to the bin
    // above it, not to bin 0.
    EXPECT_EQ(bins_of(read_histogram()), (std::vector<uint64_t>{0, 1, 0, 0, 0}));
}

TEST_F(AccountingTest, a_negative_latency_counts_as_a_very_large_one)
{
    Boundaries list{1000, 5000};
    ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_READ, list.list()), 0);
    // The clock is moved back by 1 ns between start and done. Compared as an unsigned 64-bit
    // value, -1 is larger than any boundary, so the request ends up in the last bin.
    account(BLOCK_ACCT_READ, 512, -1);
    EXPECT_EQ(bins_of(read_histogram()), (std::vector<uint64_t>{0, 0, 1}));
}

// A null list is not the same as a disabled histogram: it leaves a live one with a single bin from
// 0 upwards, while a disabled one has bin_count 0 and null bins.
TEST_F(AccountingTest, empty_list_gives_one_bin_that_counts_every_latency)
{
    ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_WRITE, nullptr), 0);
    BlockLatencyHistogram &hist = stats_->latency_histogram[BLOCK_ACCT_WRITE];
    EXPECT_EQ(hist.bin_count, 1);
    /* No boundary exists to read: a read of one would fault here. */
    EXPECT_EQ(hist.boundaries, nullptr);
    for (int64_t latency : {(int64_t)0, (int64_t)1, (int64_t)1000000000, (int64_t)-5}) {
        account(BLOCK_ACCT_WRITE, 512, latency);
    }
    // The three ordinary latencies and the negative one all fall in the only bin, hence 4.
    EXPECT_EQ(bins_of(hist), (std::vector<uint64_t>{4}));
}

TEST_F(AccountingTest, refused_lists_leave_the_histogram_and_its_counts)
{
    Boundaries good{1000, 5000, 50000};
    ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_READ, good.list()), 0);
    account(BLOCK_ACCT_READ, 4096, 10);
    account(BLOCK_ACCT_READ, 4096, 6000);
    // The address is kept to show later that a refused list did not even replace the array with an
    // equal copy.
    const uint64_t *bins = read_histogram().bins;

    // Boundaries must be above zero and strictly rising. late_fall starts with a valid 1, 2, 9 and
    // breaks the rule only at its last entry, so the whole list has to be checked before anything
    // in the histogram is changed.
    Boundaries zero_first{0, 5}, equal{5, 5}, falling{5, 3}, zero_alone{0},
        late_fall{1, 2, 9, 9};
    for (Boundaries *bad : {&zero_first, &equal, &falling, &zero_alone, &late_fall}) {
        EXPECT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_READ, bad->list()), -EINVAL);
    }
    EXPECT_EQ(read_histogram().bins, bins);
    EXPECT_EQ(boundaries_of(read_histogram()), (std::vector<uint64_t>{1000, 5000, 50000}));
    // The latency of 10 is in bin 0 and 6000 is in bin 2, which spans 5000 to 49999.
    EXPECT_EQ(bins_of(read_histogram()), (std::vector<uint64_t>{1, 0, 1, 0}));

    /* A refused list on a disabled histogram leaves it disabled. */
    EXPECT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_FLUSH, equal.list()), -EINVAL);
    EXPECT_EQ(stats_->latency_histogram[BLOCK_ACCT_FLUSH].bins, nullptr);
}

TEST_F(AccountingTest, replacing_restarts_the_counts_and_clearing_disables_every_type)
{
    Boundaries list{1000};
    for (int t = BLOCK_ACCT_READ; t < BLOCK_MAX_IOTYPE; t++) {
        ASSERT_EQ(block_latency_histogram_set(stats_, (BlockAcctType)t, list.list()), 0);
    }
    account(BLOCK_ACCT_READ, 1, 5);
    ASSERT_EQ(bins_of(read_histogram()), (std::vector<uint64_t>{1, 0}));

    /* The same boundaries again still start from zero. */
    ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_READ, list.list()), 0);
    EXPECT_EQ(bins_of(read_histogram()), (std::vector<uint64_t>{0, 0}));

    block_latency_histograms_clear(stats_);
    // The loop walks the whole array, so slots that were never given a histogram are checked for
    // the same disabled state.
    for (const BlockLatencyHistogram &hist : stats_->latency_histogram) {
        EXPECT_EQ(hist.bin_count, 0);
        EXPECT_EQ(hist.bins, nullptr);
        EXPECT_EQ(hist.boundaries, nullptr);
    }
    // Clearing again, with all arrays already null, has to be harmless.
    block_latency_histograms_clear(stats_);

    /* Accounting into a disabled histogram still counts the request. */
    account(BLOCK_ACCT_READ, 4096, 5);
    // The 2 operations are this request and the one made before the clear, and 1 + 4096 gives 4097
    // bytes: replacing or clearing histograms does not touch the plain counters.
    EXPECT_EQ(stats_->operations[BLOCK_ACCT_READ], 2u);
    EXPECT_EQ(stats_->bytes_total[BLOCK_ACCT_READ], 4097u);
}

/* ---- counters ---- */

TEST_F(AccountingTest, done_and_failed_requests_count_in_their_own_type_only)
{
    for (int t = BLOCK_ACCT_READ; t < BLOCK_MAX_IOTYPE; t++) {
        SCOPED_TRACE(block_acct_type_name[t]);
        // A shallow copy, used only to read the old counter values. Pointers and the lock inside
        // it still belong to stats_, so it must not be cleaned up or locked.
        BlockAcctStats before = *stats_;
        BlockAcctType type = (BlockAcctType)t;

        account(type, 100 * t, 10 * t);
        account(type, 1000 * t, 20 * t);
        // The failed request carries 7 bytes so that it would show if they were added. For t = 2
        // the bytes grow by 200 + 2000 = 2200, while the time grows by 20 + 40 + 60 = 120, the
        // failure included, because account_failed is on after init.
        account(type, 7, 30 * t, true);
        for (int u = 0; u < BLOCK_MAX_IOTYPE; u++) {
            bool same = u == t;
            EXPECT_EQ(stats_->operations[u] - before.operations[u], same ? 2u : 0u);
            EXPECT_EQ(stats_->bytes_total[u] - before.bytes_total[u], same ? 1100u * t : 0u);
            EXPECT_EQ(stats_->failed_operations[u] - before.failed_operations[u],
                      same ? 1u : 0u);
            EXPECT_EQ(stats_->total_time_ns[u] - before.total_time_ns[u], same ? 60u * t : 0u);
        }
    }
}

// The switch governs total time, last access and the interval averages, but not the failure
// counter or the histogram, which take the failed request either way.
TEST_F(AccountingTest, without_account_failed_a_failure_counts_but_adds_no_time)
{
    ASSERT_TRUE(block_acct_setup(stats_, ON_OFF_AUTO_AUTO, ON_OFF_AUTO_OFF, nullptr, 0, 0,
                                 &error_abort));
    block_acct_add_interval(stats_, 60);
    Boundaries list{1000};
    ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_WRITE, list.list()), 0);

    account(BLOCK_ACCT_WRITE, 512, 300);
    // Taken after the good request, so a failure that wrongly moved the last access would show as
    // a difference of 5000 ns.
    int64_t access = stats_->last_access_ns;
    account(BLOCK_ACCT_WRITE, 512, 5000, true);

    EXPECT_EQ(stats_->failed_operations[BLOCK_ACCT_WRITE], 1u);
    EXPECT_EQ(stats_->operations[BLOCK_ACCT_WRITE], 1u);
    EXPECT_EQ(stats_->bytes_total[BLOCK_ACCT_WRITE], 512u);
    EXPECT_EQ(stats_->total_time_ns[BLOCK_ACCT_WRITE], 300u);
    EXPECT_EQ(stats_->last_access_ns, access);
    // 300 is in bin 0 and the failed 5000 in bin 1, although the switch is off.
    EXPECT_EQ(bins_of(stats_->latency_histogram[BLOCK_ACCT_WRITE]),
              (std::vector<uint64_t>{1, 1}));
    TimedAverage *avg = &block_acct_interval_next(stats_, nullptr)->latency[BLOCK_ACCT_WRITE];
    EXPECT_EQ(timed_average_max(avg), 300u);

    /* With account_failed on, the failure's latency joins them all. */
    ASSERT_TRUE(block_acct_setup(stats_, ON_OFF_AUTO_AUTO, ON_OFF_AUTO_ON, nullptr, 0, 0,
                                 &error_abort));
    account(BLOCK_ACCT_WRITE, 512, 7000, true);
    // 300 + 7000: the 5000 ns of the earlier failure are not added afterwards when the switch
    // comes on.
    EXPECT_EQ(stats_->total_time_ns[BLOCK_ACCT_WRITE], 7300u);
    EXPECT_EQ(stats_->last_access_ns, clock_.now());
    EXPECT_EQ(timed_average_max(avg), 7000u);
}

TEST_F(AccountingTest, invalid_requests_always_count_and_move_last_access_only_when_asked)
{
    int64_t first = clock_.now();
    block_acct_invalid(stats_, BLOCK_ACCT_FLUSH);
    EXPECT_EQ(stats_->invalid_operations[BLOCK_ACCT_FLUSH], 1u);
    EXPECT_EQ(stats_->last_access_ns, first);

    ASSERT_TRUE(block_acct_setup(stats_, ON_OFF_AUTO_OFF, ON_OFF_AUTO_AUTO, nullptr, 0, 0,
                                 &error_abort));
    // Time has to pass before the next invalid requests, or an unwanted update of last_access_ns
    // would store the same value and go unseen.
    clock_.advance(4000);
    block_acct_invalid(stats_, BLOCK_ACCT_FLUSH);
    block_acct_invalid(stats_, BLOCK_ACCT_UNMAP);
    EXPECT_EQ(stats_->invalid_operations[BLOCK_ACCT_FLUSH], 2u);
    EXPECT_EQ(stats_->invalid_operations[BLOCK_ACCT_UNMAP], 1u);
    EXPECT_EQ(stats_->last_access_ns, first);
    EXPECT_EQ(stats_->operations[BLOCK_ACCT_FLUSH], 0u);
}

// The third argument is how many requests were merged, so 3 and then 2 give 5. Merging alone does
// not count as a completed operation.
TEST_F(AccountingTest, merged_requests_add_their_number)
{
    block_acct_merge_done(stats_, BLOCK_ACCT_WRITE, 3);
    block_acct_merge_done(stats_, BLOCK_ACCT_WRITE, 2);
    block_acct_merge_done(stats_, BLOCK_ACCT_UNMAP, 1);
    EXPECT_EQ(stats_->merged[BLOCK_ACCT_WRITE], 5u);
    EXPECT_EQ(stats_->merged[BLOCK_ACCT_UNMAP], 1u);
    EXPECT_EQ(stats_->merged[BLOCK_ACCT_READ], 0u);
    EXPECT_EQ(stats_->operations[BLOCK_ACCT_WRITE], 0u);
}

TEST_F(AccountingTest, idle_time_runs_from_the_last_accounted_access)
{
    account(BLOCK_ACCT_READ, 1, 100);
    int64_t done_at = clock_.now();
    EXPECT_EQ(block_acct_idle_time_ns(stats_), 0);
    clock_.advance(123456);
    EXPECT_EQ(block_acct_idle_time_ns(stats_), 123456);
    // Asking for the idle time only reads the last access; it does not restart the idle period.
    EXPECT_EQ(stats_->last_access_ns, done_at);
}

// A cookie whose type is NONE is ignored on closing, whether it was closed before or opened as
// NONE. That lets a caller close a cookie on more than one path without counting the request
// twice.
TEST_F(AccountingTest, none_and_closed_cookies_change_nothing)
{
    Boundaries list{1000};
    ASSERT_EQ(block_latency_histogram_set(stats_, BLOCK_ACCT_READ, list.list()), 0);
    BlockAcctCookie cookie;
    block_acct_start(stats_, &cookie, 4096, BLOCK_ACCT_READ);
    clock_.advance(50);
    block_acct_done(stats_, &cookie);
    BlockAcctStats before = *stats_;
    std::vector<uint64_t> bins = bins_of(read_histogram());

    // With another 50 ns gone, a second count of the same cookie would add 100 ns to the total
    // time and could not be missed.
    clock_.advance(50);
    block_acct_done(stats_, &cookie);
    block_acct_failed(stats_, &cookie);
    BlockAcctCookie none;
    block_acct_start(stats_, &none, 4096, BLOCK_ACCT_NONE);
    block_acct_done(stats_, &none);

    for (int t = 0; t < BLOCK_MAX_IOTYPE; t++) {
        EXPECT_EQ(stats_->operations[t], before.operations[t]);
        EXPECT_EQ(stats_->failed_operations[t], before.failed_operations[t]);
        EXPECT_EQ(stats_->bytes_total[t], before.bytes_total[t]);
        EXPECT_EQ(stats_->total_time_ns[t], before.total_time_ns[t]);
    }
    EXPECT_EQ(stats_->last_access_ns, before.last_access_ns);
    EXPECT_EQ(bins_of(read_histogram()), bins);
}

TEST_F(AccountingTest, start_fills_the_cookie_from_the_accounting_clock)
{
    BlockAcctCookie cookie;
    clock_.advance(777);
    block_acct_start(stats_, &cookie, -1, BLOCK_ACCT_ZONE_APPEND);
    // The byte count is stored as given; -1 is neither refused nor changed to 0.
    EXPECT_EQ(cookie.bytes, -1);
    EXPECT_EQ(cookie.start_ns, clock_.now());
    EXPECT_EQ(cookie.type, BLOCK_ACCT_ZONE_APPEND);
}

TEST_F(AccountingTest, test_protocol_mode_uses_the_virtual_clock_and_a_fixed_latency)
{
    /* Back on the realtime clock, as a process starts. */
    block_acct_test_use_clock(YOVA_CLOCK_REALTIME);
    // Set before the new stats are initialised and before the first request, so that both see
    // test-protocol mode. The fixture's own stats_ were initialised without it, which is why this
    // test uses a second structure.
    ytest_allowed = true;
    BlockAcctStats *other = g_new0(BlockAcctStats, 1);
    block_acct_init(other);
    // The boundaries enclose 1000000 ns so closely that bin 2 holds that single value; a latency
    // off by 1 ns would land in a neighbouring bin.
    Boundaries list{999999, 1000000, 1000001};
    ASSERT_EQ(block_latency_histogram_set(other, BLOCK_ACCT_READ, list.list()), 0);

    BlockAcctCookie cookie;
    block_acct_start(other, &cookie, 4096, BLOCK_ACCT_READ);
    EXPECT_EQ(cookie.start_ns, clock_.now()) << "the stopped virtual clock";
    clock_.advance(5);
    block_acct_done(other, &cookie);
    block_acct_start(other, &cookie, 4096, BLOCK_ACCT_READ);
    clock_.advance(123456789);
    block_acct_failed(other, &cookie);

    // Two requests at the fixed 1000000 ns each, though the clock moved by 5 ns for one and
    // 123456789 ns for the other. The failed one is included.
    EXPECT_EQ(other->total_time_ns[BLOCK_ACCT_READ], 2000000u);
    EXPECT_EQ(bins_of(other->latency_histogram[BLOCK_ACCT_READ]),
              (std::vector<uint64_t>{0, 0, 2, 0}));
    block_latency_histograms_clear(other);
    block_acct_cleanup(other);
    g_free(other);
}

/* ---- configuration and intervals ---- */

TEST_F(AccountingTest, setup_switches_auto_keeps_on_sets_off_clears)
{
    // The rows build on each other, as stats_ is not reset between them. The first shows the
    // values init left; in the third, AUTO keeps the false that the second row set for invalid; in
    // the fourth, AUTO keeps the false the third set for failed. Reordering rows changes the
    // expected results.
    struct {
        OnOffAuto invalid, failed;
        bool want_invalid, want_failed;
    } const steps[] = {
        {ON_OFF_AUTO_AUTO, ON_OFF_AUTO_AUTO, true, true},
        {ON_OFF_AUTO_OFF, ON_OFF_AUTO_AUTO, false, true},
        {ON_OFF_AUTO_AUTO, ON_OFF_AUTO_OFF, false, false},
        {ON_OFF_AUTO_ON, ON_OFF_AUTO_AUTO, true, false},
        {ON_OFF_AUTO_AUTO, ON_OFF_AUTO_ON, true, true},
    };
    for (const auto &s : steps) {
        ASSERT_TRUE(
            block_acct_setup(stats_, s.invalid, s.failed, nullptr, 0, 42, &error_abort));
        EXPECT_EQ(stats_->account_invalid, s.want_invalid);
        EXPECT_EQ(stats_->account_failed, s.want_failed);
        EXPECT_EQ(stats_->latency_log_threshold_ms, 42u);
    }
}

TEST_F(AccountingTest, setup_stops_at_a_zero_interval_and_keeps_the_ones_before)
{
    uint32_t lengths[] = {60, 0, 3600};
    Error *err = nullptr;

    EXPECT_FALSE(
        block_acct_setup(stats_, ON_OFF_AUTO_OFF, ON_OFF_AUTO_AUTO, lengths, 3, 7, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Invalid interval length: 0");
    error_free(err);
    // The switches and the threshold are in force even though the call failed: they are applied
    // before the intervals and not rolled back.
    EXPECT_FALSE(stats_->account_invalid);
    EXPECT_EQ(stats_->latency_log_threshold_ms, 7u);

    BlockAcctTimedStats *first = block_acct_interval_next(stats_, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->interval_length, 60u);
    EXPECT_EQ(first->stats, stats_);
    // The 60 was added before the 0 was met, and 3600 was never reached, so the list ends after
    // one entry.
    EXPECT_EQ(block_acct_interval_next(stats_, first), nullptr);
}

TEST_F(AccountingTest, intervals_are_listed_newest_first_with_four_thirds_of_their_period)
{
    uint32_t lengths[] = {1, 60, 3600};
    ASSERT_TRUE(block_acct_setup(stats_, ON_OFF_AUTO_AUTO, ON_OFF_AUTO_AUTO, lengths, 3, 0,
                                 &error_abort));
    std::vector<uint32_t> order;
    for (BlockAcctTimedStats *s = block_acct_interval_next(stats_, nullptr); s;
         s = block_acct_interval_next(stats_, s)) {
        order.push_back(s->interval_length);
        /* interval x 4,000,000,000 / 3 in integers: 1 s gives 1333333333 ns. */
        for (const TimedAverage &avg : s->latency) {
            // The product is formed first, in 64 bits, and divided last. For 60 s this gives
            // 80000000000 ns; dividing first would give 60 x 1333333333 = 79999999980.
            EXPECT_EQ(avg.period, s->interval_length * 4000000000ull / 3);
        }
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{3600, 60, 1}));
}

TEST_F(AccountingTest, every_interval_averages_the_latencies_of_each_type)
{
    block_acct_add_interval(stats_, 60);
    block_acct_add_interval(stats_, 600);
    account(BLOCK_ACCT_READ, 4096, 100);
    account(BLOCK_ACCT_READ, 4096, 300);
    account(BLOCK_ACCT_READ, 4096, 800);
    account(BLOCK_ACCT_FLUSH, 0, 50);

    for (BlockAcctTimedStats *s = block_acct_interval_next(stats_, nullptr); s;
         s = block_acct_interval_next(stats_, s)) {
        SCOPED_TRACE(s->interval_length);
        TimedAverage *read = &s->latency[BLOCK_ACCT_READ];
        EXPECT_EQ(timed_average_min(read), 100u);
        EXPECT_EQ(timed_average_max(read), 800u);
        // (100 + 300 + 800) / 3 = 400.
        EXPECT_EQ(timed_average_avg(read), 400u);
        EXPECT_EQ(timed_average_avg(&s->latency[BLOCK_ACCT_FLUSH]), 50u);
        // A type without requests reports an average of 0.
        EXPECT_EQ(timed_average_avg(&s->latency[BLOCK_ACCT_WRITE]), 0u);

        /*
         * Queue depth: the 1200 ns of reads over the time the reported
         * window has run: half its 4/3 period, plus the 1250 ns since.
         */
        uint64_t half_period = s->interval_length * 2000000000ull / 3;
        // block_acct_queue_depth expects its caller to hold the stats lock and ends the process
        // otherwise.
        yova_mutex_lock(&stats_->lock);
        double depth = block_acct_queue_depth(s, BLOCK_ACCT_READ);
        yova_mutex_unlock(&stats_->lock);
        // For the 60-second interval this is 1200 / (40000000000 + 1250). The 1250 ns are all the
        // time the four requests took: 100 + 300 + 800 + 50.
        EXPECT_DOUBLE_EQ(depth, 1200.0 / (half_period + 1250));
    }

    /* 81 s on, the 60-second interval has forgotten them; the other has not. */
    clock_.advance(81 * NANOSECONDS_PER_SECOND);
    // The newest interval is listed first, so the 600-second one, added last, comes before the
    // 60-second one.
    BlockAcctTimedStats *ten_minutes = block_acct_interval_next(stats_, nullptr);
    BlockAcctTimedStats *minute = block_acct_interval_next(stats_, ten_minutes);
    ASSERT_EQ(minute->interval_length, 60u);
    EXPECT_EQ(timed_average_avg(&minute->latency[BLOCK_ACCT_READ]), 0u);
    EXPECT_EQ(timed_average_avg(&ten_minutes->latency[BLOCK_ACCT_READ]), 400u);
}

using AccountingDeathTest = AccountingTest;

// GoogleTest runs suites whose name ends in DeathTest before the others. Each dying statement runs
// in a child process, so stats_ in this process is left as it was, and the empty pattern accepts
// any message.
TEST_F(AccountingDeathTest, queue_depth_requires_the_lock)
{
    block_acct_add_interval(stats_, 60);
    BlockAcctTimedStats *s = block_acct_interval_next(stats_, nullptr);
    EXPECT_DEATH(block_acct_queue_depth(s, BLOCK_ACCT_READ), "");
}

TEST_F(AccountingDeathTest, types_beyond_the_last_are_programming_errors)
{
    // Filled by hand, because block_acct_start refuses this type and so could never produce a
    // cookie with which to reach the check in block_acct_done.
    BlockAcctCookie cookie = {.bytes = 1, .start_ns = 0, .type = BLOCK_MAX_IOTYPE};
    EXPECT_DEATH(block_acct_start(stats_, &cookie, 1, BLOCK_MAX_IOTYPE), "");
    EXPECT_DEATH(block_acct_done(stats_, &cookie), "");
    EXPECT_DEATH(block_acct_invalid(stats_, BLOCK_MAX_IOTYPE), "");
    EXPECT_DEATH(block_acct_merge_done(stats_, BLOCK_MAX_IOTYPE, 1), "");
    EXPECT_DEATH(block_latency_histogram_set(stats_, BLOCK_MAX_IOTYPE, nullptr), "");
}

TEST_F(AccountingDeathTest, setup_with_an_unknown_switch_value_ends_the_process)
{
    EXPECT_DEATH(
        block_acct_setup(stats_, (OnOffAuto)3, ON_OFF_AUTO_AUTO, nullptr, 0, 0, &error_abort),
        "");
    EXPECT_DEATH(block_acct_setup(stats_, ON_OFF_AUTO_AUTO, ON_OFF_AUTO__MAX, nullptr, 0, 0,
                                  &error_abort),
                 "");
}

/* ---- the slow-request line ---- */

std::string read_file(const std::string &path)
{
    // The buffer is freed when the function returns, after its text has been copied into the
    // returned string.
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) {
        // A marker that differs from an empty file, so a test expecting no output cannot pass just
        // because the log was never created.
        return "<missing>";
    }
    return text;
}

/* 2024-03-15 10:20:31.050 UTC (tests run with TZ=UTC). */
constexpr int64_t MARCH_15_10_20_31_050 = 1710498031050000000LL;

// Fixture for the log line. Latency comes from the virtual clock, the time of day from a host
// clock fixed at 10:20:31.050, and the start time printed after "since" is that time minus the
// latency. Advancing clock_ does not move the host clock, so each request appears to end at the
// same moment.
class SlowRequestTest : public testing::Test {
protected:
    void SetUp() override
    {
        block_acct_test_use_clock(YOVA_CLOCK_VIRTUAL);
        // This backend has no root node, which is why the line names it unknown(unknown, unknown).
        blk_ = blk_new(nullptr, BLK_PERM_MASK_ALL, BLK_PERM_MASK_ALL);
        stats_ = blk_get_stats(blk_);
        log_ = dir_.path("log");
        ASSERT_TRUE(yova_set_log_filename(log_.c_str(), &error_abort));
    }

    void TearDown() override
    {
        // The log is taken off the file here, before dir_ is destroyed with the fixture's members,
        // and the logging state is reset for the next test.
        ASSERT_TRUE(yova_set_log_filename_flags(nullptr, 0, &error_abort));
        blk_unref(blk_);
        block_acct_test_use_clock(YOVA_CLOCK_REALTIME);
    }

    // AUTO leaves both switches as they are, so only the threshold changes. It applies to whatever
    // stats_ points to at the time.
    void set_threshold_ms(uint64_t ms)
    {
        ASSERT_TRUE(block_acct_setup(stats_, ON_OFF_AUTO_AUTO, ON_OFF_AUTO_AUTO, nullptr, 0, ms,
                                     &error_abort));
    }

    void account(BlockAcctType type, int64_t bytes, int64_t latency_ns, bool failed = false)
    {
        BlockAcctCookie cookie;
        block_acct_start(stats_, &cookie, bytes, type);
        clock_.advance(latency_ns);
        block_account_one_io(stats_, &cookie, failed);
    }

    /* Everything logged since SetUp; every message is flushed as it is written. */
    std::string logged() { return read_file(log_); }

    TestVirtualClock clock_;
    TestHostClock host_clock_{MARCH_15_10_20_31_050};
    TempDir dir_;
    std::string log_;
    BlockBackend *blk_;
    // Borrowed from a backend and gone with it, so it is not freed here. Some tests point it at
    // another backend's stats for a while.
    BlockAcctStats *stats_;
};

TEST_F(SlowRequestTest, a_request_reaching_the_threshold_is_written_in_one_line)
{
    set_threshold_ms(1000);
    account(BLOCK_ACCT_READ, 4096, 1005000000);
    // 1005 ms is above the 1000 ms threshold, and 31.050 - 1.005 gives the start at 30.045.
    EXPECT_EQ(logged(), "long READ[4096] IO request: 1.005 since 03-15 10:20:30.045 "
                        "bs: unknown(unknown, unknown)\n");
}

TEST_F(SlowRequestTest, the_threshold_is_reached_at_exactly_its_milliseconds)
{
    set_threshold_ms(2);
    // One nanosecond short of 2 ms writes nothing; the comparison is not made on rounded
    // milliseconds.
    account(BLOCK_ACCT_WRITE, 512, 1999999);
    EXPECT_EQ(logged(), "");
    account(BLOCK_ACCT_WRITE, 512, 2000000);
    EXPECT_EQ(logged(), "long WRITE[512] IO request: 0.002 since 03-15 10:20:31.048 "
                        "bs: unknown(unknown, unknown)\n");
}

TEST_F(SlowRequestTest, failed_requests_and_every_type_name_are_reported)
{
    set_threshold_ms(1);
    account(BLOCK_ACCT_FLUSH, 0, 61234000000, true);
    account(BLOCK_ACCT_ZONE_APPEND, -1, 1000000);
    account(BLOCK_ACCT_UNMAP, 1 << 20, 1500000);
    // The flush began 61.234 s before 10:20:31.050, which crosses into minute 19. The 1.5 ms unmap
    // shows that both numbers are cut, not rounded: the latency reads 0.001 and the start 31.0485
    // reads 31.048.
    EXPECT_EQ(logged(), "long FLUSH[0] IO request: 61.234 since 03-15 10:19:29.816 "
                        "bs: unknown(unknown, unknown)\n"
                        "long ZONE APPEND[-1] IO request: 0.001 since 03-15 10:20:31.049 "
                        "bs: unknown(unknown, unknown)\n"
                        "long UNMAP[1048576] IO request: 0.001 since 03-15 10:20:31.048 "
                        "bs: unknown(unknown, unknown)\n");
}

TEST_F(SlowRequestTest, a_backend_with_a_root_names_its_node_format_and_file)
{
    test_main_loop_init();
    TestBlockDriverPtr t = test_block_driver_make(TEST_DRIVER_FORMAT, "fmt");
    YDict *options = ydict_new();
    ydict_put_str(options, "filename", "/img/a.img");
    BlockDriverState *bs = test_node_new(t.get(), "drive0", BDRV_O_RDWR, options);
    BlockBackend *blk = blk_new_with_bs(bs, 0, BLK_PERM_MASK_ALL, &error_abort);
    // account() and set_threshold_ms() work on stats_, so the test swaps that pointer to log
    // through either backend and keeps the fixture's value to put back.
    BlockAcctStats *without_root = stats_;

    stats_ = blk_get_stats(blk);
    set_threshold_ms(1000);
    account(BLOCK_ACCT_READ, 4096, 1005000000);
    stats_ = without_root;
    // The threshold belongs to one backend's stats; setting it on the other backend did not set it
    // here.
    set_threshold_ms(1000);
    account(BLOCK_ACCT_WRITE, 512, 1000000000);
    EXPECT_EQ(logged(), "long READ[4096] IO request: 1.005 since 03-15 10:20:30.045 "
                        "bs: drive0(fmt, /img/a.img)\n"
                        "long WRITE[512] IO request: 1.000 since 03-15 10:20:30.050 "
                        "bs: unknown(unknown, unknown)\n");
    blk_unref(blk);
    /* The root edge's reference goes from a bottom half. */
    aio_poll(yova_get_aio_context(), false);
    // After the poll only the test's own reference is left, and bdrv_unref below gives it up.
    EXPECT_EQ(bs->refcnt, 1);
    bdrv_unref(bs);
}

/* A node whose driver is gone has no format to name; the line says so instead of "(null)". */
TEST_F(SlowRequestTest, a_root_without_driver_has_an_unknown_format)
{
    test_main_loop_init();
    // The node is made without a driver and without a filename, so the line shows unknown for the
    // format and nothing after the comma.
    BlockDriverState *bs = test_node_new(nullptr, "bare");
    BlockBackend *blk = blk_new_with_bs(bs, 0, BLK_PERM_MASK_ALL, &error_abort);
    BlockAcctStats *fixture_stats = stats_;

    stats_ = blk_get_stats(blk);
    set_threshold_ms(1);
    account(BLOCK_ACCT_FLUSH, 0, 2000000);
    EXPECT_EQ(logged(), "long FLUSH[0] IO request: 0.002 since 03-15 10:20:31.048 "
                        "bs: bare(unknown, )\n");
    // Put back before the backend goes, so that stats_ does not point into freed memory.
    stats_ = fixture_stats;
    blk_unref(blk);
    aio_poll(yova_get_aio_context(), false);
    bdrv_unref(bs);
}

// Zero switches the report off; it is not a threshold that every request reaches. Even an
// hour-long read writes no line, yet it is counted as usual.
TEST_F(SlowRequestTest, threshold_zero_never_reports)
{
    set_threshold_ms(0);
    account(BLOCK_ACCT_READ, 4096, 3600 * NANOSECONDS_PER_SECOND);
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(stats_->operations[BLOCK_ACCT_READ], 1u);
}

} // namespace

} // namespace accounting_test
