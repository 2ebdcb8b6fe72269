/*
 * The clock seam of the host table: every reader of the host's time follows
 * a clock the test sets (the event loop's clocks, the virtual clock's
 * placeholder, the timestamps of error reports, the debug log and
 * machine-protocol events), and the time of day becomes the calendar time
 * that timestamps print.
 */
#include "util/host-os.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "stubs/emulator.h"
#include "tests/support/capture.h"
#include "tests/support/program-name.h"
#include "tests/support/test-clock.h"
#include "util/async/timer.h"
#include "util/error-report.h"
#include "util/log.h"
#include "yapi/ymp-dispatch.h"
#include "yobject/ydict.h"

namespace {

/* 14 March 2024, 12:00:05.250 UTC. */
constexpr int64_t MARCH_14_NS = 1710417605250LL * 1000000;
constexpr int64_t MONOTONIC_NS = 5000 * NANOSECONDS_PER_SECOND;

TEST(HostClock, clock_readers_follow_the_test_clock)
{
    const struct {
        const char *reader;
        int64_t (*read)(void);
        int64_t at_start; /* and each moves with the clock */
    } cases[] = {
        {"get_clock", get_clock, MONOTONIC_NS},
        {"realtime clock", [] { return yova_clock_get_ns(YOVA_CLOCK_REALTIME); }, MONOTONIC_NS},
        {"get_clock_realtime", get_clock_realtime, MARCH_14_NS},
        {"host clock", [] { return yova_clock_get_ns(YOVA_CLOCK_HOST); }, MARCH_14_NS},
        {"virtual clock", cpu_get_clock, MARCH_14_NS},
    };
    TestHostClock clock(MARCH_14_NS, MONOTONIC_NS);
    for (const auto &c : cases) {
        EXPECT_EQ(c.read(), c.at_start) << c.reader;
    }
    clock.advance(3 * NANOSECONDS_PER_SECOND);
    for (const auto &c : cases) {
        EXPECT_EQ(c.read(), c.at_start + 3 * NANOSECONDS_PER_SECOND) << c.reader;
    }
}

TEST(HostClock, host_clocks_come_back_with_the_test_clock_gone)
{
    {
        TestHostClock clock(0, 0);
        EXPECT_EQ(get_clock_realtime(), 0);
    }
    int64_t before = g_get_real_time() * 1000;
    int64_t now = get_clock_realtime();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 60 * NANOSECONDS_PER_SECOND);
    EXPECT_GT(get_clock(), 0);
}

/* The form g_date_time_format_iso8601 gives, as every timestamp prints it. */
std::string now_utc_text(void)
{
    GDateTime *now = yova_host_now_utc();
    char *text = g_date_time_format_iso8601(now);
    std::string s = text;
    g_free(text);
    g_date_time_unref(now);
    return s;
}

TEST(HostClock, time_of_day_as_calendar_time)
{
    const struct {
        int64_t realtime_ns;
        const char *text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {MARCH_14_NS, "2024-03-14T12:00:05.250000Z"},
        /* Below a microsecond is below what the time of day carries. */
        {MARCH_14_NS + 999, "2024-03-14T12:00:05.250000Z"},
        /* Before the epoch the second is the one below, not the one above. */
        {-1000, "1969-12-31T23:59:59.999999Z"},
        {-1500000000LL, "1969-12-31T23:59:58.500000Z"},
    };
    TestHostClock clock;
    for (const auto &c : cases) {
        clock.set_realtime(c.realtime_ns);
        EXPECT_EQ(now_utc_text(), c.text) << c.realtime_ns;
    }
}

class HostClockTimestamps : public testing::Test {
protected:
    void SetUp() override { message_with_timestamp = true; }
    void TearDown() override { message_with_timestamp = false; }

    TestHostClock clock_{MARCH_14_NS};
    ScopedProgramName prgname_{"p"};
};

TEST_F(HostClockTimestamps, error_reports_and_the_debug_log_print_the_host_time)
{
    ASSERT_TRUE(yova_set_log(0));
    CapturedOutput err(STDERR_FILENO);
    warn_report("x");
    yova_log("y\n");
    EXPECT_EQ(err.take(), "2024-03-14T12:00:05.250000Z p: warning: x\n"
                          "2024-03-14T12:00:05.250000Z y\n");
}

TEST_F(HostClockTimestamps, machine_protocol_events_carry_the_host_time)
{
    YDict *event = ymp_event_build_dict("X");
    YDict *timestamp = ydict_get_ydict(event, "timestamp");
    EXPECT_EQ(ydict_get_int(timestamp, "seconds"), 1710417605);
    EXPECT_EQ(ydict_get_int(timestamp, "microseconds"), 250000);
    yobject_unref(event);
}

} // namespace
