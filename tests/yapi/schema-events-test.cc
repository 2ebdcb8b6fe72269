/*
 * The generated event senders, observed through the emit hook's test seam
 * with the host clock set: the job status change, the block layer's tray
 * and reservation-manager events, and test-only events with optional
 * members, lists and enumerations.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test-clock.h"
#include "yapi/yapi-events-block.h"
#include "yapi/yapi-events-job.h"
#include "yapi/yapi-events-yapitest.h"
#include "yapi/yapi-gen.h"
#include "yapi/ymp-dispatch.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"

namespace {

class SchemaEvents : public testing::Test {
protected:
    void SetUp() override
    {
        yapi_event_emit_test_hook = [](const char *event, YDict *dict) {
            EXPECT_EQ(emitted, nullptr) << "one event per call";
            name = event;
            emitted = yobject_ref(dict);
        };
    }

    void TearDown() override
    {
        yapi_event_emit_test_hook = nullptr;
        yobject_unref(emitted);
        emitted = nullptr;
    }

    /* Whether the emitted event equals the JSON text; forgets the event. */
    testing::AssertionResult emitted_is(const char *expected)
    {
        if (!emitted) {
            return testing::AssertionFailure() << "nothing emitted";
        }
        YObject *want = yobject_from_json(expected, &error_abort);
        GString *json = yobject_to_json(YOBJECT(emitted));
        bool same = yobject_is_equal(YOBJECT(emitted), want);
        testing::AssertionResult result = same ? testing::AssertionSuccess()
                                               : testing::AssertionFailure()
                                                     << json->str << " is not " << expected;
        g_string_free(json, true);
        yobject_unref(want);
        yobject_unref(emitted);
        emitted = nullptr;
        return result;
    }

    /* 1.234567 s after the epoch. */
    TestHostClock clock_{1234567LL * 1000};
    static inline YDict *emitted;
    static inline std::string name;
};

TEST_F(SchemaEvents, job_status_change)
{
    yapi_event_send_job_status_change("job0", JOB_STATUS_CONCLUDED);
    EXPECT_EQ(name, "JOB_STATUS_CHANGE");
    EXPECT_TRUE(emitted_is(R"({"event": "JOB_STATUS_CHANGE",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"id": "job0", "status": "concluded"}})"));
}

TEST_F(SchemaEvents, tray_moved_with_an_empty_identifier)
{
    yapi_event_send_device_tray_moved("cd0", "", true);
    EXPECT_EQ(name, "DEVICE_TRAY_MOVED");
    EXPECT_TRUE(emitted_is(R"({"event": "DEVICE_TRAY_MOVED",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"device": "cd0", "id": "", "tray-open": true}})"));
}

TEST_F(SchemaEvents, null_texts_are_written_empty)
{
    yapi_event_send_device_tray_moved(nullptr, nullptr, false);
    EXPECT_TRUE(emitted_is(R"({"event": "DEVICE_TRAY_MOVED",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"device": "", "id": "", "tray-open": false}})"));

    yapi_event_send_pr_manager_status_changed(nullptr, true);
    EXPECT_TRUE(emitted_is(R"({"event": "PR_MANAGER_STATUS_CHANGED",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"id": "", "connected": true}})"));
}

TEST_F(SchemaEvents, manager_disconnected_still_carries_data)
{
    yapi_event_send_pr_manager_status_changed("pr0", false);
    EXPECT_EQ(name, "PR_MANAGER_STATUS_CHANGED");
    EXPECT_TRUE(emitted_is(R"({"event": "PR_MANAGER_STATUS_CHANGED",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"id": "pr0", "connected": false}})"));
}

TEST_F(SchemaEvents, timestamp_splits_seconds_and_microseconds)
{
    struct Case {
        int64_t realtime_ns;
        int64_t seconds;
        int64_t microseconds;
    } cases[] = {
        {NANOSECONDS_PER_SECOND + 1000, 1, 1},
        {2 * NANOSECONDS_PER_SECOND, 2, 0},
        /* Nanoseconds below a microsecond are dropped. */
        {3 * NANOSECONDS_PER_SECOND - 1, 2, 999999},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.realtime_ns);
        clock_.set_realtime(c.realtime_ns);
        yapi_event_send_pr_manager_status_changed("pr0", true);
        ASSERT_NE(emitted, nullptr);
        /* Only the hook's own reference outlives the call. */
        EXPECT_EQ(emitted->base.refcnt, 1u);
        YDict *ts = ydict_get_ydict(emitted, "timestamp");
        EXPECT_EQ(ydict_get_int(ts, "seconds"), c.seconds);
        EXPECT_EQ(ydict_get_int(ts, "microseconds"), c.microseconds);
        EXPECT_EQ(ydict_size(ts), 2u);
        yobject_unref(emitted);
        emitted = nullptr;
    }
}

TEST_F(SchemaEvents, optional_members)
{
    yapi_event_send_sch_quiet("w", true, -3);
    EXPECT_TRUE(emitted_is(R"({"event": "SCH_QUIET",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"what": "w", "count": -3}})"));

    /* Without any member present the event carries no "data". */
    yapi_event_send_sch_quiet(nullptr, false, 99);
    EXPECT_TRUE(emitted_is(R"({"event": "SCH_QUIET",
                               "timestamp": {"seconds": 1, "microseconds": 234567}})"));
}

TEST_F(SchemaEvents, lists_and_enumerations)
{
    SchRecordList node = {};
    SchRecord rec = {};
    char word[] = "w";
    strList words = {.next = nullptr, .value = word};
    rec.tag = 3;
    rec.words = &words;
    node.value = &rec;

    yapi_event_send_sch_loud(SCH_LVL_MID, true, &node);
    EXPECT_TRUE(emitted_is(R"({"event": "SCH_LOUD",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"level": "mid", "records": [
                                   {"tag": 3, "risky": 0, "words": ["w"]}]}})"));
}

TEST_F(SchemaEvents, timestamp_truncates_toward_zero)
{
    clock_.set_realtime(-1500001LL * 1000);
    YDict *dict = ymp_event_build_dict("X");
    YDict *ts = ydict_get_ydict(dict, "timestamp");
    EXPECT_EQ(ydict_get_int(ts, "seconds"), -1);
    EXPECT_EQ(ydict_get_int(ts, "microseconds"), -500001);
    EXPECT_STREQ(ydict_get_str(dict, "event"), "X");
    EXPECT_EQ(ydict_size(dict), 2u);
    yobject_unref(dict);
}

TEST(SchemaEventsDefault, placeholder_drops_events)
{
    /* No hook: the event is built and released; ASan watches for leaks. */
    yapi_event_send_job_status_change("job1", JOB_STATUS_NULL);
    yapi_event_send_device_tray_moved("cd0", "/machine/peripheral/cd0", false);
    yapi_event_send_pr_manager_status_changed("pr0", true);
}

} // namespace
