/*
 * The generated event senders, observed through the emit hook's test seam
 * with the host clock set: the job status change, the block layer's tray
 * and reservation-manager events, the ten block-core events (I/O errors,
 * corrupted images, block jobs, write thresholds and quorum reports), and
 * test-only events with optional members, lists and enumerations.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "tests/support/test-clock.h"
#include "yapi/yapi-events-block-core.h"
#include "yapi/yapi-events-block.h"
#include "yapi/yapi-events-job.h"
#include "yapi/yapi-events-yapitest.h"
#include "yapi/yapi-gen.h"
#include "yapi/ymp-dispatch.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/ynum.h"

namespace schema_events_test {

namespace {

// Captures what the generated senders emit and compares it with expected JSON. SetUp installs a
// hook that keeps the event's name and its own reference to the dictionary in static members, and
// emitted_is compares that dictionary and lets go of it. The hook expects emitted to be null, so a
// test that looks at the event directly must release it before sending again, or leave the last
// one to TearDown. clock_ fixes the time that every event of a fixture test carries, unless the
// test sets another.
class SchemaEvents : public testing::Test {
protected:
    void SetUp() override
    {
        // The lambda captures nothing, so it can reach the fixture only through static members.
        yapi_event_emit_test_hook = [](const char *event, YDict *dict) {
            // Fails when one call sends two events, and also when the event of an earlier call was
            // never compared or released.
            EXPECT_EQ(emitted, nullptr) << "one event per call";
            name = event;
            // The extra reference keeps the dictionary alive after the sender has dropped its own.
            emitted = yobject_ref(dict);
        };
    }

    void TearDown() override
    {
        // The hook is global, so it is removed here; otherwise a test without this fixture would
        // still record into these members.
        yapi_event_emit_test_hook = nullptr;
        // After emitted_is the pointer is already null, which yobject_unref must accept.
        yobject_unref(emitted);
        emitted = nullptr;
    }

    /* Whether the emitted event equals the JSON text; forgets the event. */
    testing::AssertionResult emitted_is(const char *expected)
    {
        // Reported as a failure of its own, since the steps below need a dictionary to work on.
        if (!emitted) {
            return testing::AssertionFailure() << "nothing emitted";
        }
        // Comparing parsed objects and not text makes the line breaks and spacing of the raw
        // strings irrelevant.
        YObject *want = yobject_from_json(expected, &error_abort);
        // Rendered before the reference is dropped, so that a mismatch can show the actual event.
        // The failure message copies the text, after which it can be freed.
        GString *json = yobject_to_json(YOBJECT(emitted));
        bool same = yobject_is_equal(YOBJECT(emitted), want);
        testing::AssertionResult result = same ? testing::AssertionSuccess()
                                               : testing::AssertionFailure()
                                                     << json->str << " is not " << expected;
        g_string_free(json, true);
        yobject_unref(want);
        // Released on a mismatch too, so one wrong event does not also trip the hook's check on
        // the next send.
        yobject_unref(emitted);
        emitted = nullptr;
        return result;
    }

    /* 1.234567 s after the epoch. */
    TestHostClock clock_{1234567LL * 1000};
    // Shared by the hook and the test body, and by all tests of the fixture. Only emitted is reset
    // between tests; name keeps its last value, so it means something only after a send.
    static inline YDict *emitted;
    static inline std::string name;
};

TEST_F(SchemaEvents, job_status_change)
{
    yapi_event_send_job_status_change("job0", JOB_STATUS_CONCLUDED);
    EXPECT_EQ(name, "JOB_STATUS_CHANGE");
    // The clock stands at 1234567000 ns: whole seconds give 1, and the remaining 234567000 ns give
    // 234567 microseconds.
    EXPECT_TRUE(emitted_is(R"({"event": "JOB_STATUS_CHANGE",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"id": "job0", "status": "concluded"}})"));
}

TEST_F(SchemaEvents, tray_moved_with_an_empty_identifier)
{
    // An empty identifier is a value like any other and must not be dropped as if it were absent.
    yapi_event_send_device_tray_moved("cd0", "", true);
    EXPECT_EQ(name, "DEVICE_TRAY_MOVED");
    EXPECT_TRUE(emitted_is(R"({"event": "DEVICE_TRAY_MOVED",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"device": "cd0", "id": "", "tray-open": true}})"));
}

TEST_F(SchemaEvents, null_texts_are_written_empty)
{
    // These texts are required members, so a null pointer becomes an empty string and the keys
    // stay in place.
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
    // A false flag is still a value: 'connected' is written, and with it the data.
    yapi_event_send_pr_manager_status_changed("pr0", false);
    EXPECT_EQ(name, "PR_MANAGER_STATUS_CHANGED");
    EXPECT_TRUE(emitted_is(R"({"event": "PR_MANAGER_STATUS_CHANGED",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"id": "pr0", "connected": false}})"));
}

/* The keys of the emitted event's data, unordered. */
std::set<std::string> data_keys(YDict *event)
{
    // Keys are copied into the set, which therefore does not depend on the event staying alive.
    std::set<std::string> keys;
    YDict *data = ydict_get_ydict(event, "data");
    // An event without "data" gives a null dictionary; the loop is then skipped and the result is
    // an empty set.
    for (const YDictEntry *e = data ? ydict_first(data) : nullptr; e; e = ydict_next(data, e)) {
        keys.insert(ydict_entry_key(e));
    }
    return keys;
}

TEST_F(SchemaEvents, io_error_without_node_name_or_space_flag_has_seven_members)
{
    // Two of the nine possible members drop out: the null node name, and 'nospace', whose presence
    // flag is false. The true after that flag must be ignored.
    yapi_event_send_block_io_error("/machine/peripheral/disk0", "drive0", nullptr,
                                   IO_OPERATION_TYPE_WRITE, BLOCK_ERROR_ACTION_STOP, false,
                                   true, "Input/output error", 1048576, 4096);
    EXPECT_EQ(name, "BLOCK_IO_ERROR");
    ASSERT_NE(emitted, nullptr);
    // Only looks at the event, so it has to come before emitted_is, which releases it.
    EXPECT_EQ(data_keys(emitted),
              (std::set<std::string>{"yom-path", "device", "operation", "action", "reason",
                                     "offset", "bytes"}));
    EXPECT_TRUE(emitted_is(R"({"event": "BLOCK_IO_ERROR",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"yom-path": "/machine/peripheral/disk0",
                                        "device": "drive0", "operation": "write",
                                        "action": "stop", "reason": "Input/output error",
                                        "offset": 1048576, "bytes": 4096}})"));

    // The opposite case: the presence flag is set and the value is false, so 'nospace' is written
    // as false. The empty path and the zero offset are written as well.
    yapi_event_send_block_io_error("", "drive0", "node0", IO_OPERATION_TYPE_READ,
                                   BLOCK_ERROR_ACTION_REPORT, true, false, "No space left", 0,
                                   512);
    EXPECT_TRUE(emitted_is(R"({"event": "BLOCK_IO_ERROR",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"yom-path": "", "device": "drive0", "node-name": "node0",
                                        "operation": "read", "action": "report",
                                        "nospace": false, "reason": "No space left",
                                        "offset": 0, "bytes": 512}})"));
}

TEST_F(SchemaEvents, corrupted_image_follows_its_presence_flags)
{
    // Each optional number follows its flag and not its value: offset 65536 has a clear flag and
    // is left out, while size 0 has a set flag and is written.
    yapi_event_send_block_image_corrupted("drive0", "node0", "L1 entry overlaps", false, 65536,
                                          true, 0, true);
    EXPECT_EQ(name, "BLOCK_IMAGE_CORRUPTED");
    EXPECT_TRUE(emitted_is(R"({"event": "BLOCK_IMAGE_CORRUPTED",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"device": "drive0", "node-name": "node0",
                                        "msg": "L1 entry overlaps", "size": 0,
                                        "fatal": true}})"));

    // The flags are swapped, so offset -1 appears and size 512 does not. The null node name is
    // omitted, but the empty device, a required member, stays.
    yapi_event_send_block_image_corrupted("", nullptr, "refcount", true, -1, false, 512, false);
    EXPECT_TRUE(emitted_is(R"({"event": "BLOCK_IMAGE_CORRUPTED",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"device": "", "msg": "refcount", "offset": -1,
                                        "fatal": false}})"));
}

TEST_F(SchemaEvents, every_block_event_carries_its_name_and_data)
{
    // Each row keeps its call in a lambda without captures, which converts to a plain function
    // pointer. data holds just the "data" object; the loop adds the rest of the event around it.
    struct Case {
        const char *event;
        void (*send)();
        const char *data;
    } cases[] = {
        {"BLOCK_JOB_COMPLETED",
         [] {
             yapi_event_send_block_job_completed(JOB_TYPE_MIRROR, "job0", 100, 100, 0, "boom");
         },
         R"({"type": "mirror", "device": "job0", "len": 100, "offset": 100, "speed": 0,
             "error": "boom"})"},
        {"BLOCK_JOB_COMPLETED",
         [] { yapi_event_send_block_job_completed(JOB_TYPE_STREAM, "job0", 8, 8, 1, nullptr); },
         R"({"type": "stream", "device": "job0", "len": 8, "offset": 8, "speed": 1})"},
        {"BLOCK_JOB_CANCELLED",
         [] { yapi_event_send_block_job_cancelled(JOB_TYPE_COMMIT, "job1", 64, 32, -1); },
         R"({"type": "commit", "device": "job1", "len": 64, "offset": 32, "speed": -1})"},
        {"BLOCK_JOB_ERROR",
         [] {
             yapi_event_send_block_job_error("job2", IO_OPERATION_TYPE_READ,
                                             BLOCK_ERROR_ACTION_IGNORE);
         },
         R"({"device": "job2", "operation": "read", "action": "ignore"})"},
        {"BLOCK_JOB_READY",
         [] { yapi_event_send_block_job_ready(JOB_TYPE_BACKUP, "job3", 4, 4, 0); },
         R"({"type": "backup", "device": "job3", "len": 4, "offset": 4, "speed": 0})"},
        {"BLOCK_JOB_PENDING",
         [] { yapi_event_send_block_job_pending(JOB_TYPE_SNAPSHOT_DELETE, "job4"); },
         R"({"type": "snapshot-delete", "id": "job4"})"},
        {"BLOCK_WRITE_THRESHOLD",
         [] { yapi_event_send_block_write_threshold("node0", 512, 1048576); },
         R"({"node-name": "node0", "amount-exceeded": 512, "write-threshold": 1048576})"},
        {"QUORUM_FAILURE", [] { yapi_event_send_quorum_failure("node1", 16, 8); },
         R"({"reference": "node1", "sector-num": 16, "sectors-count": 8})"},
        {"QUORUM_REPORT_BAD",
         [] {
             // The null error text is optional here and leaves no key, unlike a null required
             // text, which would be written empty.
             yapi_event_send_quorum_report_bad(QUORUM_OP_TYPE_FLUSH, nullptr, "child0", 0, 0);
         },
         R"({"type": "flush", "node-name": "child0", "sector-num": 0, "sectors-count": 0})"},
        {"QUORUM_REPORT_BAD",
         [] {
             // The sector number is signed, so -8 must come through unchanged.
             yapi_event_send_quorum_report_bad(QUORUM_OP_TYPE_WRITE, "EIO", "child1", -8, 1);
         },
         R"({"type": "write", "error": "EIO", "node-name": "child1", "sector-num": -8,
             "sectors-count": 1})"},
    };
    for (const Case &c : cases) {
        // Traces the data and not the event name, because some names occur in two rows.
        SCOPED_TRACE(c.data);
        c.send();
        EXPECT_EQ(name, c.event);
        // For QUORUM_FAILURE this gives {"event": "QUORUM_FAILURE", "timestamp": {...}, "data":
        // {...}}, with the fixture's fixed time in every row.
        std::string want =
            std::string(R"({"event": ")") + c.event +
            R"(", "timestamp": {"seconds": 1, "microseconds": 234567}, "data": )" + c.data +
            "}";
        // Also clears emitted, which the next row's send depends on.
        EXPECT_TRUE(emitted_is(want.c_str()));
    }
}

TEST_F(SchemaEvents, write_threshold_amounts_above_two_to_the_63_stay_unsigned)
{
    // 2^63 + 5 is 9223372036854775813, beyond INT64_MAX, so going through a signed 64-bit number
    // would turn it negative.
    const uint64_t amount = (UINT64_C(1) << 63) + 5;
    yapi_event_send_block_write_threshold("node0", amount, UINT64_MAX);
    ASSERT_NE(emitted, nullptr);
    YDict *data = ydict_get_ydict(emitted, "data");
    for (auto [key, value] : {std::pair<const char *, uint64_t>{"amount-exceeded", amount},
                              {"write-threshold", UINT64_MAX}}) {
        SCOPED_TRACE(key);
        YNum *num = yobject_to<YNum>(ydict_get(data, key));
        ASSERT_NE(num, nullptr);
        // Checks how the number is stored as well as its value, so that a signed or floating-point
        // form does not pass.
        EXPECT_EQ(num->kind, YNUM_KIND_UNSIGNED);
        EXPECT_EQ(ynum_get_uint(num), value);
    }
    // Comes last because it releases the event, and data points into it.
    EXPECT_TRUE(emitted_is(R"({"event": "BLOCK_WRITE_THRESHOLD",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"node-name": "node0",
                                        "amount-exceeded": 9223372036854775813,
                                        "write-threshold": 18446744073709551615}})"));
}

TEST_F(SchemaEvents, caller_strings_are_copied)
{
    // Heap copies, so that the test can destroy them between sending and comparing.
    char *path = g_strdup("/machine/peripheral/disk1");
    char *device = g_strdup("drive1");
    char *node = g_strdup("node1");
    char *reason = g_strdup("Read-only file system");
    yapi_event_send_block_io_error(path, device, node, IO_OPERATION_TYPE_WRITE,
                                   BLOCK_ERROR_ACTION_REPORT, true, true, reason, 7, 9);
    /* Overwritten before freeing, so a kept pointer would show other text (or ASan trips). */
    for (char *text : {path, device, node, reason}) {
        // The terminator is left alone, so a kept pointer would read as a run of x of the same
        // length.
        memset(text, 'x', strlen(text));
        g_free(text);
    }
    EXPECT_TRUE(emitted_is(R"({"event": "BLOCK_IO_ERROR",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"yom-path": "/machine/peripheral/disk1",
                                        "device": "drive1", "node-name": "node1",
                                        "operation": "write", "action": "report",
                                        "nospace": true, "reason": "Read-only file system",
                                        "offset": 7, "bytes": 9}})"));
}

TEST_F(SchemaEvents, null_required_block_texts_are_written_empty)
{
    // The three kinds of null text meet here: path, device and reason are required and become
    // empty strings, while the optional node name disappears. 'nospace' is missing because its
    // flag is false, and the zero offset and byte count are still written.
    yapi_event_send_block_io_error(nullptr, nullptr, nullptr, IO_OPERATION_TYPE_READ,
                                   BLOCK_ERROR_ACTION_IGNORE, false, false, nullptr, 0, 0);
    EXPECT_TRUE(emitted_is(R"({"event": "BLOCK_IO_ERROR",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"yom-path": "", "device": "", "operation": "read",
                                        "action": "ignore", "reason": "", "offset": 0,
                                        "bytes": 0}})"));
    yapi_event_send_quorum_failure(nullptr, 1, 2);
    EXPECT_TRUE(emitted_is(R"({"event": "QUORUM_FAILURE",
                               "timestamp": {"seconds": 1, "microseconds": 234567},
                               "data": {"reference": "", "sector-num": 1,
                                        "sectors-count": 2}})"));
}

TEST_F(SchemaEvents, timestamp_splits_seconds_and_microseconds)
{
    // The first row is 1000001000 ns, one second and one microsecond. The last is 2999999999 ns:
    // 999999999 ns remain after two seconds, and dividing by 1000 gives 999999, with no rounding
    // up to three seconds.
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
        // Has to precede the send, since the timestamp is taken while the event is built.
        clock_.set_realtime(c.realtime_ns);
        yapi_event_send_pr_manager_status_changed("pr0", true);
        ASSERT_NE(emitted, nullptr);
        /* Only the hook's own reference outlives the call. */
        EXPECT_EQ(emitted->base.refcnt, 1u);
        YDict *ts = ydict_get_ydict(emitted, "timestamp");
        EXPECT_EQ(ydict_get_int(ts, "seconds"), c.seconds);
        EXPECT_EQ(ydict_get_int(ts, "microseconds"), c.microseconds);
        // Exactly the two members read above, with nothing else in the timestamp.
        EXPECT_EQ(ydict_size(ts), 2u);
        // emitted_is is not used in this loop, so the reference is dropped by hand before the next
        // row sends.
        yobject_unref(emitted);
        emitted = nullptr;
    }
}

TEST_F(SchemaEvents, optional_members)
{
    // The text is present because its pointer is not null, the count because its flag is true. In
    // the second call below both are absent, and the 99 behind the clear flag is ignored.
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
    // The list, record and word live on the stack, so the sender may only read them and must not
    // free them.
    SchRecordList node = {};
    // Zeroed first, which is where the expected 'risky' value of 0 comes from.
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
    // -1500001000 ns divided by a second gives -1 with -500001000 ns left, hence -500001
    // microseconds. Rounding down would give -2 and 499999 instead.
    clock_.set_realtime(-1500001LL * 1000);
    // Calls the builder directly and bypasses the hook, so the test owns the dictionary and must
    // release it itself.
    YDict *dict = ymp_event_build_dict("X");
    YDict *ts = ydict_get_ydict(dict, "timestamp");
    EXPECT_EQ(ydict_get_int(ts, "seconds"), -1);
    EXPECT_EQ(ydict_get_int(ts, "microseconds"), -500001);
    EXPECT_STREQ(ydict_get_str(dict, "event"), "X");
    // Only the name and the timestamp: the builder itself adds no "data".
    EXPECT_EQ(ydict_size(dict), 2u);
    yobject_unref(dict);
}

// A plain TEST, not TEST_F: without the fixture no hook is installed and no clock is set, so there
// is nothing to compare and the calls only have to run through.
TEST(SchemaEventsDefault, placeholder_drops_events)
{
    /* No hook: the event is built and released; ASan watches for leaks. */
    yapi_event_send_job_status_change("job1", JOB_STATUS_NULL);
    yapi_event_send_device_tray_moved("cd0", "/machine/peripheral/cd0", false);
    yapi_event_send_pr_manager_status_changed("pr0", true);
    yapi_event_send_block_io_error("/machine/peripheral/disk0", "drive0", "node0",
                                   IO_OPERATION_TYPE_READ, BLOCK_ERROR_ACTION_STOP, true, true,
                                   "No space left on device", 0, 512);
    yapi_event_send_quorum_report_bad(QUORUM_OP_TYPE_READ, "EIO", "child0", 0, 8);
}

} // namespace

} // namespace schema_events_test
