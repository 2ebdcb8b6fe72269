/*
 * The visitor entry points, driven through a minimal visitor with scalar slots only:
 * narrowing to smaller integers, sizes falling back to uint64, the defaults of empty slots,
 * enumeration text and policy checks, contract violations that stop the program, and the
 * trace points.
 */
#include "yapi/visitor.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture.h"
#include "tests/support/error.h"
#include "tests/support/test-records.h"
#include "trace/control.h"
#include "util/log.h"
#include "util/module.h"
#include "util/macros.h"
#include "yapi/visitor-impl.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yapi-dealloc-visitor.h"

namespace yapi_visit_core_test {

namespace {

/*
 * A visitor with the scalar slots only, handing out the values stored in
 * it and recording what it was given: enough to watch the entry points
 * supply their defaults and narrow integers.
 */
struct ScalarVisitor {
    // The base visitor is embedded, and its address is what the entry points receive. to_sv gets
    // from it back to the whole object.
    Visitor visitor;
    // The numbers handed out by the slots. A test sets them before the visit to choose what the
    // visitor appears to read.
    int64_t i64;
    uint64_t u64;
    const char *str;
    // Counts scalar slot calls, so zero proves that an entry point answered by itself.
    int calls;
    // Names the slot that ran last, or holds the visited text when a string is output. g_strlcpy
    // cuts it to 31 characters and a terminator.
    char last_slot[32];
};

// Valid only for a visitor that lies inside a ScalarVisitor. The clone and dealloc visitors used
// further down have another layout and must not be passed here.
ScalarVisitor *to_sv(Visitor *v)
{
    return container_of(v, ScalarVisitor, visitor);
}

bool sv_type_int64(Visitor *v, const char *, int64_t *obj, Error **)
{
    to_sv(v)->calls++;
    g_strlcpy(to_sv(v)->last_slot, "int64", 32);
    *obj = to_sv(v)->i64;
    return true;
}

bool sv_type_uint64(Visitor *v, const char *, uint64_t *obj, Error **)
{
    to_sv(v)->calls++;
    g_strlcpy(to_sv(v)->last_slot, "uint64", 32);
    *obj = to_sv(v)->u64;
    return true;
}

// Adds one so that the result also tells which slot ran: with u64 at 41, the uint64 slot gives 41
// and this one 42.
bool sv_type_size(Visitor *v, const char *, uint64_t *obj, Error **)
{
    to_sv(v)->calls++;
    g_strlcpy(to_sv(v)->last_slot, "size", 32);
    *obj = to_sv(v)->u64 + 1;
    return true;
}

// Serves both directions. On output it reads the caller's string and records it, and on input it
// hands out a fresh copy of str, which then belongs to the caller.
bool sv_type_str(Visitor *v, const char *, char **obj, Error **)
{
    to_sv(v)->calls++;
    g_strlcpy(to_sv(v)->last_slot, "str", 32);
    if (to_sv(v)->visitor.type == VISITOR_OUTPUT) {
        // Replaces the slot name recorded above with the text itself, which lets the enumeration
        // test see the member string.
        g_strlcpy(to_sv(v)->last_slot, *obj, 32);
        return true;
    }
    *obj = g_strdup(to_sv(v)->str);
    return true;
}

// Fails without touching the object pointer. The death test on input failures depends on that, so
// do not clear it here.
bool sv_fail_struct(Visitor *, const char *, void **, size_t, Error **errp)
{
    error_setg(errp, "no structures here");
    return false;
}

void sv_end(Visitor *, void **) {}

// Reached through visit_free. The delete pairs with the new in ScalarVisitorPtr.
void sv_free(Visitor *v)
{
    delete to_sv(v);
}

/* Owned by the test; freed through visit_free. */
struct ScalarVisitorPtr {
    // Deleted by way of visit_free in the destructor, so one visitor belongs to exactly one holder
    // and the holder must not be copied.
    ScalarVisitor *sv;
    explicit ScalarVisitorPtr(VisitorType type)
    {
        // The braces zero the whole object. Slots not assigned below, such as type_size, stay null
        // and the policy accepts everything, which the tests of defaults rely on.
        sv = new ScalarVisitor{};
        sv->visitor.start_struct = sv_fail_struct;
        sv->visitor.end_struct = sv_end;
        sv->visitor.type_int64 = sv_type_int64;
        sv->visitor.type_uint64 = sv_type_uint64;
        sv->visitor.type_str = sv_type_str;
        sv->visitor.type = type;
        sv->visitor.free = sv_free;
    }
    ~ScalarVisitorPtr() { visit_free(&sv->visitor); }
    Visitor *v() { return &sv->visitor; }
    ScalarVisitor *operator->() { return sv; }
};

// 255 is the largest value that fits and 256 the first that does not. On failure the variable
// keeps its 7. A visit without a name is reported as 'null', as list elements have none.
TEST(VisitCoreTest, unsigned_narrowing_fails_above_the_limit_and_keeps_the_value)
{
    const struct {
        uint64_t input;
        const char *name;
        const char *message;
    } cases[] = {
        {255, "m", nullptr},
        {256, "m", "Parameter 'm' expects uint8_t"},
        {UINT64_MAX, nullptr, "Parameter 'null' expects uint8_t"},
    };
    for (const auto &c : cases) {
        ScalarVisitorPtr sv(VISITOR_INPUT);
        sv->u64 = c.input;
        uint8_t value = 7;
        Error *err = nullptr;
        bool ok = visit_type_uint8(sv.v(), c.name, &value, &err);
        if (!c.message) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(value, c.input);
            EXPECT_EQ(err, nullptr);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(value, 7);
            EXPECT_EQ(take_error(err), c.message);
        }
    }
}

// Each width is tried at its limit and one above. The failed visit must leave the number stored by
// the successful one, so 65535 is still there after 65536 has been refused.
TEST(VisitCoreTest, unsigned_narrowing_limits_per_width)
{
    ScalarVisitorPtr sv(VISITOR_INPUT);
    uint16_t u16 = 1;
    uint32_t u32 = 1;
    Error *err = nullptr;

    sv->u64 = 65535;
    EXPECT_TRUE(visit_type_uint16(sv.v(), "w", &u16, &error_abort));
    EXPECT_EQ(u16, 65535);
    sv->u64 = 65536;
    EXPECT_FALSE(visit_type_uint16(sv.v(), "w", &u16, &err));
    EXPECT_EQ(take_error(err), "Parameter 'w' expects uint16_t");
    EXPECT_EQ(u16, 65535);

    // take_error has used up the previous error, so the pointer is cleared before another failure
    // is stored in it.
    err = nullptr;
    sv->u64 = UINT32_MAX;
    EXPECT_TRUE(visit_type_uint32(sv.v(), "d", &u32, &error_abort));
    EXPECT_EQ(u32, UINT32_MAX);
    // The cast comes before the addition. In 32 bits the sum would wrap to 0, which fits and would
    // not test the limit.
    sv->u64 = (uint64_t)UINT32_MAX + 1;
    EXPECT_FALSE(visit_type_uint32(sv.v(), "d", &u32, &err));
    EXPECT_EQ(take_error(err), "Parameter 'd' expects uint32_t");
    EXPECT_EQ(u32, UINT32_MAX);
}

// Covers both ends of each range and the first value beyond them, for 8 bits -128 and 127 against
// -129 and 128. The checks run in 64 bits, where all of these inputs can be held exactly.
TEST(VisitCoreTest, signed_narrowing_limits_per_width)
{
    const struct {
        int width;
        int64_t input;
        bool ok;
    } cases[] = {
        {8, -128, true},
        {8, 127, true},
        {8, -129, false},
        {8, 128, false},
        {16, -32768, true},
        {16, 32767, true},
        {16, -32769, false},
        {16, 32768, false},
        {32, INT32_MIN, true},
        {32, INT32_MAX, true},
        {32, (int64_t)INT32_MIN - 1, false},
        {32, (int64_t)INT32_MAX + 1, false},
    };
    for (const auto &c : cases) {
        ScalarVisitorPtr sv(VISITOR_INPUT);
        sv->i64 = c.input;
        Error *err = nullptr;
        // Each branch widens its small variable into this one, so the comparisons after the
        // branches serve all three widths.
        int64_t stored;
        bool ok;
        std::string type;
        if (c.width == 8) {
            int8_t value = 3;
            ok = visit_type_int8(sv.v(), "n", &value, &err);
            stored = value;
            type = "int8_t";
        } else if (c.width == 16) {
            int16_t value = 3;
            ok = visit_type_int16(sv.v(), "n", &value, &err);
            stored = value;
            type = "int16_t";
        } else {
            int32_t value = 3;
            ok = visit_type_int32(sv.v(), "n", &value, &err);
            stored = value;
            type = "int32_t";
        }
        EXPECT_EQ(ok, c.ok) << c.width << " " << c.input;
        if (c.ok) {
            EXPECT_EQ(stored, c.input);
            EXPECT_EQ(err, nullptr);
        } else {
            // 3 is the starting value in every branch, so finding it again shows that the failed
            // visit stored nothing.
            EXPECT_EQ(stored, 3);
            EXPECT_EQ(take_error(err), "Parameter 'n' expects " + type);
        }
    }
}

// Too large a number in input data is a user's mistake and gives an error. In any other kind of
// visitor the value came from a uint8_t, so the 256 supplied by the slot can only mean broken
// code, and the program stops.
TEST(VisitCoreDeathTest, narrowing_overflow_outside_input_is_a_programming_error)
{
    EXPECT_DEATH(
        {
            ScalarVisitorPtr sv(VISITOR_OUTPUT);
            sv->u64 = 256;
            uint8_t value = 0;
            visit_type_uint8(sv.v(), "m", &value, nullptr);
        },
        "");
}

// The size slot is optional. While it is empty the call goes to the uint64 slot, and once it is
// filled that slot takes over, as the step from 41 to 42 shows.
TEST(VisitCoreTest, size_falls_back_to_uint64_without_its_slot)
{
    ScalarVisitorPtr sv(VISITOR_INPUT);
    sv->u64 = 41;
    uint64_t value = 0;

    EXPECT_TRUE(visit_type_size(sv.v(), "s", &value, &error_abort));
    EXPECT_STREQ(sv->last_slot, "uint64");
    EXPECT_EQ(value, 41u);

    sv->visitor.type_size = sv_type_size;
    EXPECT_TRUE(visit_type_size(sv.v(), "s", &value, &error_abort));
    EXPECT_STREQ(sv->last_slot, "size");
    EXPECT_EQ(value, 42u);
}

TEST(VisitCoreTest, empty_slots_have_their_defaults)
{
    ScalarVisitorPtr sv(VISITOR_INPUT);

    // Without an optional slot the caller's flag is returned as it stands, so both values are
    // tried.
    for (bool flag : {false, true}) {
        bool present = flag;
        EXPECT_EQ(visit_optional(sv.v(), "m", &present), flag);
        EXPECT_EQ(present, flag);
    }
    EXPECT_FALSE(visit_policy_reject(sv.v(), "m", YAPI_FEATURE_DEPRECATED, &error_abort));
    EXPECT_FALSE(visit_policy_skip(sv.v(), "m", YAPI_FEATURE_UNSTABLE));
    EXPECT_TRUE(visit_check_struct(sv.v(), &error_abort));
    EXPECT_TRUE(visit_check_list(sv.v(), &error_abort));
    visit_end_alternate(sv.v(), nullptr);
    // None of the calls above may fall through to a scalar slot.
    EXPECT_EQ(sv->calls, 0);
}

// A visitor that only reads has its alternate already built, so a missing slot is no problem and
// the pointer comes back unchanged. For an input visitor the same gap is fatal, as the next test
// shows.
TEST(VisitCoreTest, start_alternate_without_slot_succeeds_for_readers)
{
    ScalarVisitorPtr sv(VISITOR_OUTPUT);
    TestStrOrNull alt = {};
    GenericAlternate *obj = reinterpret_cast<GenericAlternate *>(&alt);

    EXPECT_TRUE(visit_start_alternate(sv.v(), "a", &obj, sizeof(alt), &error_abort));
    EXPECT_EQ(obj, reinterpret_cast<GenericAlternate *>(&alt));
}

// Each case runs in its own child process, and the empty patterns accept any message. These are
// errors in the calling code, so they stop the program instead of being reported through the error
// pointer.
TEST(VisitCoreDeathTest, contract_violations_stop_the_program)
{
    /* an input visitor must be able to build alternates */
    EXPECT_DEATH(
        {
            ScalarVisitorPtr sv(VISITOR_INPUT);
            GenericAlternate *obj = nullptr;
            visit_start_alternate(sv.v(), "a", &obj, sizeof(TestStrOrNull), nullptr);
        },
        "");
    /* a reader needs something to read */
    EXPECT_DEATH(
        {
            ScalarVisitorPtr sv(VISITOR_OUTPUT);
            void *obj = nullptr;
            visit_start_struct(sv.v(), "s", &obj, 8, nullptr);
        },
        "");
    /* an output visitor must be able to complete */
    EXPECT_DEATH(
        {
            ScalarVisitorPtr sv(VISITOR_OUTPUT);
            visit_complete(sv.v(), nullptr);
        },
        "");
    /* a visitor without the slot cannot carry arbitrary values */
    EXPECT_DEATH(
        {
            Visitor *v = yapi_clone_visitor_new();
            YObject *obj = nullptr;
            visit_type_any(v, "x", &obj, nullptr);
        },
        "");
}

// After an input visit, success and a non-null pointer must go together. Here the slot returns
// false while the pointer still holds 0x1, so the entry point's own assertion fires. Callers can
// therefore rely on finding null after a failure.
TEST(VisitCoreDeathTest, input_failure_must_leave_the_pointer_null)
{
    /* this visitor fails without clearing the caller's pointer */
    EXPECT_DEATH(
        {
            ScalarVisitorPtr sv(VISITOR_INPUT);
            void *obj = reinterpret_cast<void *>(0x1);
            visit_start_struct(sv.v(), "s", &obj, 8, nullptr);
        },
        "ok == ");
}

// Output and clone answer false to both questions, so "not input" must not be taken to mean
// dealloc.
TEST(VisitCoreTest, kind_predicates_are_exact)
{
    const struct {
        VisitorType type;
        bool input, dealloc;
    } cases[] = {
        {VISITOR_INPUT, true, false},
        {VISITOR_OUTPUT, false, false},
        {VISITOR_CLONE, false, false},
        {VISITOR_DEALLOC, false, true},
    };
    for (const auto &c : cases) {
        ScalarVisitorPtr sv(c.type);
        EXPECT_EQ(visit_is_input(sv.v()), c.input) << c.type;
        EXPECT_EQ(visit_is_dealloc(sv.v()), c.dealloc) << c.type;
    }
}

TEST(VisitCoreTest, free_ignores_null)
{
    visit_free(nullptr);
}

// The caller's policy is changed after the call and the visitor still rejects, so the caller need
// not keep its policy alive or unchanged.
TEST(VisitCoreTest, set_policy_copies_the_policy)
{
    ScalarVisitorPtr sv(VISITOR_INPUT);
    CompatibilityPolicy policy = {};
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;

    visit_set_policy(sv.v(), &policy);
    policy.unstable_input = COMPAT_POLICY_INPUT_ACCEPT;
    EXPECT_EQ(sv->visitor.compat_policy.unstable_input, COMPAT_POLICY_INPUT_REJECT);
}

// On output the value is looked up in the table and its string goes to the string slot, which
// copies it into last_slot.
TEST(VisitCoreTest, enum_output_visits_the_member_string)
{
    ScalarVisitorPtr sv(VISITOR_OUTPUT);
    int value = TEST_ENUM_TWO;

    EXPECT_TRUE(visit_type_enum(sv.v(), "e", &value, &TestEnum_lookup, &error_abort));
    EXPECT_STREQ(sv->last_slot, "two");
}

// Case, the empty string and a near miss are all refused, and the message quotes the text as it
// was given. 77 is no member, so seeing it afterwards shows that a failed visit wrote nothing. The
// -1 in the failing rows is a filler that is not compared.
TEST(VisitCoreTest, enum_input_matches_exactly)
{
    const struct {
        const char *text;
        int value;
        const char *message;
    } cases[] = {
        {"one", TEST_ENUM_ONE, nullptr},
        {"four", TEST_ENUM_FOUR, nullptr},
        {"One", -1, "Parameter 'e' does not accept value 'One'"},
        {"", -1, "Parameter 'e' does not accept value ''"},
        {"fiv", -1, "Parameter 'e' does not accept value 'fiv'"},
    };
    for (const auto &c : cases) {
        ScalarVisitorPtr sv(VISITOR_INPUT);
        sv->str = c.text;
        int value = 77;
        Error *err = nullptr;
        bool ok = visit_type_enum(sv.v(), "e", &value, &TestEnum_lookup, &err);
        EXPECT_EQ(ok, c.message == nullptr) << c.text;
        if (ok) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_EQ(value, 77);
            EXPECT_EQ(take_error(err), c.message);
        }
    }
}

// 'three' is the deprecated member and 'four' the unstable one. A row fails only when the policy
// rejects the very feature its member has: 'four' passes while deprecated values are rejected.
// 'one' has neither and passes with both set to reject.
TEST(VisitCoreTest, enum_input_applies_the_policy_to_special_members)
{
    const struct {
        const char *text;
        CompatPolicyInput deprecated, unstable;
        const char *message;
    } cases[] = {
        {"three", COMPAT_POLICY_INPUT_ACCEPT, COMPAT_POLICY_INPUT_ACCEPT, nullptr},
        {"three", COMPAT_POLICY_INPUT_REJECT, COMPAT_POLICY_INPUT_ACCEPT,
         "Deprecated value three disabled by policy"},
        {"four", COMPAT_POLICY_INPUT_REJECT, COMPAT_POLICY_INPUT_ACCEPT, nullptr},
        {"four", COMPAT_POLICY_INPUT_ACCEPT, COMPAT_POLICY_INPUT_REJECT,
         "Unstable value four disabled by policy"},
        {"one", COMPAT_POLICY_INPUT_REJECT, COMPAT_POLICY_INPUT_REJECT, nullptr},
    };
    for (const auto &c : cases) {
        ScalarVisitorPtr sv(VISITOR_INPUT);
        sv->str = c.text;
        sv->visitor.compat_policy.deprecated_input = c.deprecated;
        sv->visitor.compat_policy.unstable_input = c.unstable;
        int value = -1;
        Error *err = nullptr;
        // No parameter name is needed for these errors, because the policy message names the value
        // and not the parameter.
        bool ok = visit_type_enum(sv.v(), nullptr, &value, &TestEnum_lookup, &err);
        EXPECT_EQ(ok, c.message == nullptr) << c.text;
        if (c.message) {
            EXPECT_EQ(take_error(err), c.message);
            EXPECT_EQ(value, -1);
        }
    }
}

// 999 would stop an output visitor. Success with the number unchanged shows that these two kinds
// skip the table, which matters when a record being freed was only partly filled in.
TEST(VisitCoreTest, enum_on_clone_and_dealloc_does_not_read_the_value)
{
    for (Visitor *v : {yapi_clone_visitor_new(), yapi_dealloc_visitor_new()}) {
        int value = 999; /* far outside the table */
        EXPECT_TRUE(visit_type_enum(v, "e", &value, &TestEnum_lookup, &error_abort));
        EXPECT_EQ(value, 999);
        visit_free(v);
    }
}

// TEST_ENUM__MAX is one past the last member, the smallest positive value that has no string.
TEST(VisitCoreDeathTest, enum_output_out_of_range_stops)
{
    EXPECT_DEATH(
        {
            ScalarVisitorPtr sv(VISITOR_OUTPUT);
            int value = TEST_ENUM__MAX;
            visit_type_enum(sv.v(), "e", &value, &TestEnum_lookup, nullptr);
        },
        "");
}

TEST(VisitCoreTest, entry_points_fire_their_trace_points)
{
    // The trace groups have to be registered before an event can be found by name.
    module_call_init(MODULE_INIT_TRACE_GROUP);
    TraceEvent *ev = trace_event_name("visit_type_int");
    ASSERT_NE(ev, nullptr);
    yova_set_log(0);
    trace_event_set_state_dynamic(ev, true);

    ScalarVisitorPtr sv(VISITOR_INPUT);
    int64_t value = 0;
    // Capturing starts after the event has been switched on and ends with take, so the text holds
    // what the two visits print and nothing from the setup.
    CapturedOutput err(STDERR_FILENO);
    // Both this call and the next reach the same int64 slot, but each entry point has its own
    // event. With one event enabled, exactly one line is expected.
    visit_type_int(sv.v(), "n", &value, &error_abort);
    /* a visit the event does not cover prints nothing */
    visit_type_int64(sv.v(), "n", &value, &error_abort);
    std::string text = err.take();
    // The event state is global, so it is switched off again to keep later tests from printing.
    trace_event_set_state_dynamic(ev, false);

    // The pointers are formatted with the same %p conversion as the trace line, so the comparison
    // holds wherever the objects happen to lie.
    g_autofree char *want =
        g_strdup_printf("visit_type_int v=%p name=n obj=%p\n", (void *)sv.v(), (void *)&value);
    EXPECT_EQ(text, want);
}

} // namespace

} // namespace yapi_visit_core_test
