/*
 * Lock profiler on one thread with a hand-stepped clock: swapping the
 * function pointers, what each timing version records, the report's exact
 * layout, its sort orders, coalescing, row limit and resets.
 */
#include "tests/util/async/lock-profiler-test.h"

#include <errno.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace lock_profiler_test {

namespace {

// Drives the profiler's timed lock functions through their function pointers with made-up file
// names and lines, then compares the printed report with exact text. A typical test sets the clock
// step, takes locks, disables the profiler and reads rows() or report(). One step is the wait that
// one timed operation records, so a row's total is the sum of its steps. Direct calls to the _impl
// functions bypass the timing and leave no record, which lets a test hold or release a lock
// unseen. Records belong to the whole process, so the fixture tests rely on the reset in SetUp.
constexpr int64_t MS = 1000000;

// The narrowest layout, used when no call site is wider than its 9-character title. The kind takes
// 11 characters, the object 14 and a gap 2, so the call site starts at offset 27. The line is 79
// characters long, as is RULE.
const char HEADER[] =
    "Type               Object  Call site  Wait Time (s)         Count  Average (us)";
const std::string RULE(79, '-');

TEST(LockProfilerSwitch, enable_and_disable_swap_all_seven_pointers)
{
    ysp_enable();
    EXPECT_TRUE(ysp_is_enabled());
    EXPECT_NE(yova_mutex_lock_func.load(), yova_mutex_lock_impl);
    EXPECT_NE(yova_mutex_trylock_func.load(), yova_mutex_trylock_impl);
    EXPECT_NE(byl_mutex_lock_func.load(), yova_mutex_lock_impl);
    // Both pointers share one untimed function, so only this comparison shows that the big lock
    // gets a timed version of its own.
    EXPECT_NE(byl_mutex_lock_func.load(), yova_mutex_lock_func.load());
    EXPECT_NE(yova_rec_mutex_lock_func.load(), yova_rec_mutex_lock_impl);
    EXPECT_NE(yova_rec_mutex_trylock_func.load(), yova_rec_mutex_trylock_impl);
    EXPECT_NE(yova_cond_wait_func.load(), yova_cond_wait_impl);
    EXPECT_NE(yova_cond_timedwait_func.load(), yova_cond_timedwait_impl);

    ysp_disable();
    EXPECT_FALSE(ysp_is_enabled());
    EXPECT_EQ(yova_mutex_lock_func.load(), yova_mutex_lock_impl);
    EXPECT_EQ(yova_mutex_trylock_func.load(), yova_mutex_trylock_impl);
    EXPECT_EQ(byl_mutex_lock_func.load(), yova_mutex_lock_impl);
    EXPECT_EQ(yova_rec_mutex_lock_func.load(), yova_rec_mutex_lock_impl);
    EXPECT_EQ(yova_rec_mutex_trylock_func.load(), yova_rec_mutex_trylock_impl);
    EXPECT_EQ(yova_cond_wait_func.load(), yova_cond_wait_impl);
    EXPECT_EQ(yova_cond_timedwait_func.load(), yova_cond_timedwait_impl);
}

class LockProfiler : public LockProfilerTest {
protected:
    void SetUp() override
    {
        LockProfilerTest::SetUp();
        yova_mutex_init(&m1);
        yova_mutex_init(&m2);
    }
    void TearDown() override
    {
        yova_mutex_destroy(&m2);
        yova_mutex_destroy(&m1);
        LockProfilerTest::TearDown();
    }

    /*
     * Site a: 3 locks of 1 ms; site b: 1 lock of 2 ms; site c: a failed
     * try-lock of 5 ms.
     */
    void three_sites()
    {
        // The step stays in force until it is set again, so it must be set before the locks it is
        // meant for.
        clock_->set_step(1 * MS);
        for (int i = 0; i < 3; i++) {
            lock_at(&m1, "../dir/a.cc", 10);
        }
        clock_->set_step(2 * MS);
        lock_at(&m2, "../dir/b.cc", 20);

        clock_->set_step(5 * MS);
        // Untimed, so that holding m1 adds no row. The try-lock below then finds it taken and
        // fails.
        yova_mutex_lock_impl(&m1, __FILE__, __LINE__);
        EXPECT_EQ(yova_mutex_trylock_func.load()(&m1, "../dir/c.cc", 30), -EBUSY);
        yova_mutex_unlock_impl(&m1, __FILE__, __LINE__);
        ysp_disable();
    }

    std::string row_a() const
    {
        // 3 locks of 1 ms give 0.00300 s, and 3000 us / 3 gives the average of 1000.00.
        return "mutex      " + object(&m1) +
               "  dir/a.cc:10        0.00300             3       1000.00";
    }
    std::string row_b() const
    {
        return "mutex      " + object(&m2) +
               "  dir/b.cc:20        0.00200             1       2000.00";
    }
    std::string row_c() const
    {
        // The failed try adds its 5 ms to the time but nothing to the count. With a count of 0 the
        // average is printed as 0.00.
        return "mutex      " + object(&m1) +
               "  dir/c.cc:30        0.00500             0          0.00";
    }

    YovaMutex m1;
    YovaMutex m2;
};

TEST_F(LockProfiler, report_by_total_wait_time)
{
    three_sites();
    /* "dir/a.cc:10" is 11 characters: 2 more than "Call site". */
    std::vector<std::string> expected = {
        "Type               Object  Call site    Wait Time (s)         Count  Average (us)",
        std::string(81, '-'),
        row_c(),
        row_a(),
        row_b(),
        std::string(81, '-'),
    };
    // Longest total first: 5 ms, 3 ms, 2 ms.
    EXPECT_EQ(report(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false), expected);
}

TEST_F(LockProfiler, report_by_average_wait_time)
{
    three_sites();
    std::vector<std::string> expected = {row_b(), row_a(), row_c()};
    // Highest average first: 2000, 1000 and 0 us. Site c has the longest total but comes last, as
    // its count is 0.
    EXPECT_EQ(rows(10, YSP_SORT_BY_AVG_WAIT_TIME, false), expected);
}

TEST_F(LockProfiler, max_limits_the_rows_to_the_first_in_order)
{
    three_sites();
    // The limit applies after sorting, so the same records give a different single row for each
    // order.
    EXPECT_EQ(rows(1, YSP_SORT_BY_TOTAL_WAIT_TIME, false), std::vector<std::string>{row_c()});
    EXPECT_EQ(rows(1, YSP_SORT_BY_AVG_WAIT_TIME, false), std::vector<std::string>{row_b()});
    EXPECT_TRUE(rows(0, YSP_SORT_BY_TOTAL_WAIT_TIME, false).empty());
}

TEST_F(LockProfiler, equal_times_sort_by_object_then_file_then_line)
{
    clock_->set_step(1 * MS);
    // Ties go by address, so the expected order needs to know which mutex lies lower.
    YovaMutex *low = &m1 < &m2 ? &m1 : &m2;
    YovaMutex *high = &m1 < &m2 ? &m2 : &m1;
    // Each site gets one lock of 1 ms, so only the tie-breakers decide. The locks are taken in the
    // exact reverse of the expected order, so rows left in recording order would fail.
    lock_at(high, "../a.cc", 1);
    lock_at(low, "../b.cc", 2);
    lock_at(low, "../a.cc", 9);
    lock_at(low, "../a.cc", 3);
    ysp_disable();

    std::vector<std::string> sites;
    for (const std::string &row : rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false)) {
        bool is_low = row.find(object(low)) != std::string::npos;
        // The call site starts at offset 27, and each one here, such as "a.cc:3", is 6 characters
        // long.
        sites.push_back(row.substr(27, 6) + (is_low ? " low" : " high"));
    }
    // The object outranks the file and line: "a.cc:1" comes last because its mutex has the higher
    // address.
    EXPECT_EQ(sites, (std::vector<std::string>{"a.cc:3 low", "a.cc:9 low", "b.cc:2 low",
                                               "a.cc:1 high"}));
}

TEST_F(LockProfiler, wide_call_site_widens_header_and_rules)
{
    clock_->set_step(1 * MS);
    /* "util/abcdefgh.cc:123": 20 characters. */
    lock_at(&m1, "../util/abcdefgh.cc", 123);
    ysp_disable();

    std::vector<std::string> lines = report(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false);
    ASSERT_EQ(lines.size(), 4u);
    // The column grows from 9 to 20 characters, so 11 blanks follow the title and the rules grow
    // from 79 to 90.
    EXPECT_EQ(lines[0], "Type               Object  Call site" + std::string(11, ' ') +
                            "  Wait Time (s)         Count  Average (us)");
    EXPECT_EQ(lines[1], std::string(90, '-'));
    EXPECT_EQ(lines[2],
              "mutex      " + object(&m1) +
                  "  util/abcdefgh.cc:123        0.00100             1       1000.00");
    EXPECT_EQ(lines[3], std::string(90, '-'));
}

TEST_F(LockProfiler, coalescing_merges_objects_of_one_call_site)
{
    clock_->set_step(1 * MS);
    lock_at(&m1, "../dir/a.cc", 10);
    lock_at(&m2, "../dir/a.cc", 10);
    lock_at(&m2, "../dir/a.cc", 10);
    ysp_disable();

    // A merged row shows the number of objects in brackets instead of an address. Here 1 lock of
    // m1 and 2 of m2 make 3 ms over 3 locks.
    EXPECT_EQ(
        rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, true),
        std::vector<std::string>{"mutex      [           2]"
                                 "  dir/a.cc:10        0.00300             3       1000.00"});
    // Coalescing affects just the report it is asked for; the records stay separate per object.
    EXPECT_EQ(rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false).size(), 2u);
}

TEST_F(LockProfiler, reset_hides_what_came_before)
{
    clock_->set_step(1 * MS);
    for (int i = 0; i < 3; i++) {
        lock_at(&m1, "../dir/a.cc", 10);
    }
    // The profiler stays enabled across the reset, so later locks are recorded without another
    // ysp_enable().
    ysp_reset();
    EXPECT_EQ(report(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false),
              (std::vector<std::string>{HEADER, RULE, RULE}));

    lock_at(&m1, "../dir/a.cc", 10);
    lock_at(&m1, "../dir/a.cc", 10);
    ysp_disable();
    // 5 locks were timed by now; the 3 made before the reset are left out.
    EXPECT_EQ(
        rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false),
        std::vector<std::string>{"mutex      " + object(&m1) +
                                 "  dir/a.cc:10        0.00200             2       1000.00"});
}

/* Run by a report between its two steps: more locking, then a reset. */
YovaMutex *ysp_hook_mutex;

void lock_then_reset_once(void)
{
    // Cleared first so that later reports do not repeat the locks and the reset.
    ysp_test_set_report_hook(nullptr);
    for (int i = 0; i < 4; i++) {
        // lock_at() is a protected member of the fixture and out of reach here, so its two calls
        // are spelled out.
        yova_mutex_lock_func.load()(ysp_hook_mutex, "../dir/a.cc", 10);
        yova_mutex_unlock_impl(ysp_hook_mutex, __FILE__, __LINE__);
    }
    ysp_reset();
}

TEST_F(LockProfiler, reset_published_during_a_report_counts_from_the_snapshot_it_took)
{
    clock_->set_step(1 * MS);
    for (int i = 0; i < 3; i++) {
        lock_at(&m1, "../dir/a.cc", 10);
    }
    ysp_reset();
    lock_at(&m1, "../dir/a.cc", 10);
    lock_at(&m1, "../dir/a.cc", 10);

    /* The report keeps the snapshot it read; the locks made in between count. */
    ysp_hook_mutex = &m1;
    ysp_test_set_report_hook(lock_then_reset_once);
    // 9 locks in total, 3 before the first reset, 2 after it and 4 from the hook, less the 3 in
    // the snapshot leave 6.
    EXPECT_EQ(
        rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false),
        std::vector<std::string>{"mutex      " + object(&m1) +
                                 "  dir/a.cc:10        0.00600             6       1000.00"});
    // Matters when the report did not run the hook, which would otherwise stay set for later
    // tests.
    ysp_test_set_report_hook(nullptr);

    /* The next report starts from the reset made in between. */
    EXPECT_EQ(report(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false),
              (std::vector<std::string>{HEADER, RULE, RULE}));
}

TEST_F(LockProfiler, disabling_keeps_what_was_recorded)
{
    clock_->set_step(1 * MS);
    lock_at(&m1, "../dir/a.cc", 10);
    ysp_disable();
    // The pointer leads to the untimed function now, so this lock is not recorded and the final
    // count is 2, not 3.
    lock_at(&m1, "../dir/a.cc", 10);
    ysp_enable();
    lock_at(&m1, "../dir/a.cc", 10);
    ysp_disable();

    std::vector<std::string> r = rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false);
    ASSERT_EQ(r.size(), 1u);
    // The blanks around the numbers make them match whole: a count of 12 would not pass for 2.
    EXPECT_NE(r[0].find("  0.00200             2  "), std::string::npos) << r[0];
}

TEST_F(LockProfiler, every_kind_is_timed_under_its_name)
{
    YovaRecMutex rec;
    YovaCond cond;
    yova_rec_mutex_init(&rec);
    yova_cond_init(&cond);
    clock_->set_step(1 * MS);

    /* The big lock's pointer times a plain mutex under its own kind. */
    byl_mutex_lock_func.load()(&m1, "../big.cc", 1);
    yova_mutex_unlock_impl(&m1, __FILE__, __LINE__);

    yova_rec_mutex_lock_func.load()(&rec, "../rec.cc", 2);
    // The same thread already holds the recursive mutex, so the try succeeds and counts. Two
    // unlocks must follow.
    EXPECT_EQ(yova_rec_mutex_trylock_func.load()(&rec, "../rec.cc", 3), 0);
    yova_rec_mutex_unlock_impl(&rec, __FILE__, __LINE__);
    yova_rec_mutex_unlock_impl(&rec, __FILE__, __LINE__);

    /* A wait that times out still counts; its object is the condition variable. */
    yova_mutex_lock_impl(&m2, __FILE__, __LINE__);
    // Nothing signals the condition, so the wait times out. The time recorded is the 1 ms clock
    // step, not the real time spent waiting.
    EXPECT_FALSE(yova_cond_timedwait_func.load()(&cond, &m2, 1, "../cond.cc", 4));
    yova_mutex_unlock_impl(&m2, __FILE__, __LINE__);

    /* A file name shorter than the prefix is printed whole. */
    EXPECT_EQ(yova_mutex_trylock_func.load()(&m2, "k", 5), 0);
    yova_mutex_unlock_impl(&m2, __FILE__, __LINE__);
    ysp_disable();

    // Each row stands for one operation of one step, so the rows share this ending. Shorter call
    // sites are padded to 9 characters in front of it.
    const char *tail = "        0.00100             1       1000.00";
    std::vector<std::string> expected = {
        "BYL mutex  " + object(&m1) + "  big.cc:1 " + tail,
        "condvar    " + object(&cond) + "  cond.cc:4" + tail,
        "mutex      " + object(&m2) + "  k:5      " + tail,
        "rec_mutex  " + object(&rec) + "  rec.cc:2 " + tail,
        "rec_mutex  " + object(&rec) + "  rec.cc:3 " + tail,
    };
    std::vector<std::string> r = rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false);
    // The totals are equal, so the report orders the rows by address, which varies between runs.
    // Sorting them as text gives a fixed order, with "BYL" first because capitals sort before
    // small letters.
    std::sort(r.begin(), r.end());
    EXPECT_EQ(r, expected);

    yova_cond_destroy(&cond);
    yova_rec_mutex_destroy(&rec);
}

/* The call-site column of the row for @obj, or "" when there is none. */
std::string callsite_of(const std::vector<std::string> &rows, const std::string &obj)
{
    for (const std::string &row : rows) {
        // Skips the kind column, because "BYL mutex" contains a blank and would be read as two
        // fields.
        std::istringstream fields(row.substr(11));
        std::string address, callsite;
        fields >> address >> callsite;
        // Reading a field drops the blanks in front of it, so the padding from object() has to go
        // as well.
        if (address == obj.substr(obj.find_first_not_of(' '))) {
            return callsite;
        }
    }
    return "";
}

TEST_F(LockProfiler, call_sites_of_real_locks_read_from_the_source_root)
{
    YovaSemaphore sem;
    yova_sem_init(&sem, 0);
    clock_->set_step(1 * MS);

    /* The semaphore takes its mutex inside the thread library. */
    yova_sem_post(&sem);
    // Must stay directly above the lock call, whose line number it works out.
    int line = __LINE__ + 1;
    yova_mutex_lock(&m1);
    yova_mutex_unlock(&m1);
    ysp_disable();

    std::vector<std::string> r = rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false);
    EXPECT_EQ(callsite_of(r, object(&m1)),
              "tests/util/async/lock-profiler-test.cc:" + std::to_string(line));
    // The semaphore's own mutex is the recorded object, so its address finds the row.
    std::string in_library = callsite_of(r, object(&sem.mutex));
    const std::string file = "util/thread-posix.cc:";
    EXPECT_EQ(in_library.substr(0, file.size()), file) << in_library;
    // At least one digit, and nothing but digits, must follow the colon. The number itself is left
    // open, so edits to the library do not break the test.
    EXPECT_GT(in_library.size(), file.size());
    EXPECT_EQ(in_library.find_first_not_of("0123456789", file.size()), std::string::npos)
        << in_library;
    yova_sem_destroy(&sem);
}

TEST_F(LockProfiler, host_clock_measures_a_wait)
{
    // Drops the stepped clock, so the wait below is measured in real time.
    clock_.reset();
    YovaCond cond;
    yova_cond_init(&cond);

    yova_mutex_lock_impl(&m1, __FILE__, __LINE__);
    EXPECT_FALSE(yova_cond_timedwait_func.load()(&cond, &m1, 20, "../cond.cc", 1));
    yova_mutex_unlock_impl(&m1, __FILE__, __LINE__);
    ysp_disable();

    std::vector<std::string> r = rows(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false);
    ASSERT_EQ(r.size(), 1u);
    double seconds = 0;
    unsigned long count = 0;
    ASSERT_EQ(sscanf(r[0].c_str() + 27, "cond.cc:1 %lf %lu", &seconds, &count), 2) << r[0];
    // The wait lasts 20 ms; the bound leaves 1 ms for rounding and clock differences.
    EXPECT_GE(seconds, 0.019);
    EXPECT_EQ(count, 1u);
    yova_cond_destroy(&cond);
}

using LockProfilerDeathTest = LockProfiler;

TEST_F(LockProfilerDeathTest, unknown_sort_order_aborts)
{
    // The order is checked where two rows are compared, so the report needs more than one record.
    three_sites();
    EXPECT_DEATH(ysp_report(10, (YspSortBy)2, false), "ysp_tree_cmp");
}

TEST_F(LockProfilerDeathTest, two_kinds_at_one_line_with_equal_times_abort)
{
    clock_->set_step(1 * MS);
    lock_at(&m1, "../dir/a.cc", 10);
    // Same object, file, line and time as the lock above, with only the kind different. The
    // tie-breakers end at the line, so the comparison cannot order the two and its assertion
    // fails.
    byl_mutex_lock_func.load()(&m1, "../dir/a.cc", 10);
    yova_mutex_unlock_impl(&m1, __FILE__, __LINE__);
    ysp_disable();
    EXPECT_DEATH(ysp_report(10, YSP_SORT_BY_TOTAL_WAIT_TIME, false), "ca->line != cb->line");
}

} // namespace

} // namespace lock_profiler_test
