/*
 * Helpers behind the schema code: enumeration lookup and parsing, the eight boolean words,
 * measuring names (downstream "__" prefixes included), and the compatibility policy's
 * accept, reject and crash choices for deprecated and unstable members.
 */
#include "yapi/yapi-util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "util/cutils.h"
#include "yapi/visitor-messages.h"

namespace yapi_util_test {

namespace {

using ErrorPtr = std::unique_ptr<Error, ErrorFree>;

// Three names give the valid values 0 to 2. The tests below use 3 and -1 as the nearest values
// outside, and 7 as a default that no name can produce.
const char *const colour_names[] = {"red", "green", "blue"};
const YEnumLookup colour_lookup = {
    .array = colour_names, .special_features = nullptr, .size = 3};

TEST(YapiUtilTest, enum_lookup_gives_member_string)
{
    EXPECT_STREQ(yapi_enum_lookup(&colour_lookup, 0), "red");
    EXPECT_STREQ(yapi_enum_lookup(&colour_lookup, 2), "blue");
}

// 3 equals the size and is the first index past the table. -1 checks the lower end, which matters
// because the value is a signed int.
TEST(YapiUtilDeathTest, enum_lookup_out_of_range_stops)
{
    EXPECT_DEATH(yapi_enum_lookup(&colour_lookup, 3), "");
    EXPECT_DEATH(yapi_enum_lookup(&colour_lookup, -1), "");
}

TEST(YapiUtilTest, enum_parse_finds_exact_member)
{
    Error *err = nullptr;
    EXPECT_EQ(yapi_enum_parse(&colour_lookup, "green", 7, &err), 1);
    EXPECT_EQ(err, nullptr);
}

// A null string means that nothing was given, so the default comes back and no error is set. The
// empty string in the next test is different: it is a wrong value.
TEST(YapiUtilTest, enum_parse_absent_string_gives_default_without_error)
{
    Error *err = nullptr;
    EXPECT_EQ(yapi_enum_parse(&colour_lookup, nullptr, 7, &err), 7);
    EXPECT_EQ(err, nullptr);
}

TEST(YapiUtilTest, enum_parse_unknown_string_fails_with_default)
{
    // These differ from "green" by case, by being empty and by a longer tail, so neither a
    // case-blind nor a prefix comparison would pass.
    for (const char *text : {"Green", "", "greenish"}) {
        Error *err = nullptr;
        EXPECT_EQ(yapi_enum_parse(&colour_lookup, text, 7, &err), 7) << text;
        // The owner is created before the ASSERT, so the error is released even if the test
        // returns there.
        ErrorPtr owner(err);
        ASSERT_NE(err, nullptr) << text;
        EXPECT_EQ(std::string(error_get_pretty(err)),
                  std::string("invalid parameter value: ") + text);
    }
}

TEST(YapiUtilTest, bool_parse_accepts_the_eight_words)
{
    const struct {
        const char *text;
        bool value;
    } cases[] = {
        {"on", true},   {"yes", true}, {"true", true},   {"y", true},
        {"off", false}, {"no", false}, {"false", false}, {"n", false},
    };
    for (const auto &c : cases) {
        // Starting from the opposite value shows that the parser really stored a result.
        bool value = !c.value;
        Error *err = nullptr;
        EXPECT_TRUE(yapi_bool_parse("p", c.text, &value, &err)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(err, nullptr);
    }
}

TEST(YapiUtilTest, bool_parse_rejects_other_spellings_and_keeps_value)
{
    // Upper case, digits and a trailing space are all refused. The value starts true and must
    // still be true afterwards, so a failed parse leaves the caller's default in place.
    for (const char *text : {"ON", "True", "1", "0", "", "yes "}) {
        bool value = true;
        Error *err = nullptr;
        EXPECT_FALSE(yapi_bool_parse("flag", text, &value, &err)) << text;
        ErrorPtr owner(err);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), "Parameter 'flag' expects 'on' or 'off'");
        EXPECT_TRUE(value);
    }
}

// Returns the length of the name at the start of the text, or -1. With true the name must fill the
// whole string: "ab.c" gives 2 or -1, since the dot ends the name. A "__" prefix may hold dots and
// needs a closing underscore with a name after it: in "__com.x-y_z" the parts are 2 + 7 + 1 + 1 =
// 11 characters, while "__ab" and "__ab_" both give -1.
TEST(YapiUtilTest, parse_yapi_name_measures_names)
{
    const struct {
        const char *text;
        int partial;
        int complete;
    } cases[] = {
        {"foo-bar", 7, 7},       {"__ab_cd", 7, 7}, {"_foo", -1, -1},  {"9abc", -1, -1},
        {"ab.c", 2, -1},         {"", -1, -1},      {"a", 1, 1},       {"a_b9", 4, 4},
        {"__com.x-y_z", 11, 11}, {"__ab", -1, -1},  {"__ab_", -1, -1}, {"__a b_c", -1, -1},
        {"x=1", 1, -1},          {"Ab,c", 2, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_yapi_name(c.text, false), c.partial) << c.text;
        EXPECT_EQ(parse_yapi_name(c.text, true), c.complete) << c.text;
    }
}

// A zeroed policy accepts everything, so callers may start from {} and set just the fields they
// need. The last two checks read the global compat_policy, which is expected to start out
// accepting too.
TEST(YapiUtilTest, compat_policy_accepts_by_default)
{
    CompatibilityPolicy policy = {};
    Error *err = nullptr;
    EXPECT_TRUE(compat_policy_input_ok(YAPI_FEATURE_DEPRECATED | YAPI_FEATURE_UNSTABLE, &policy,
                                       ERROR_CLASS_GENERIC_ERROR, "value", "x", &err));
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(compat_policy.deprecated_input, COMPAT_POLICY_INPUT_ACCEPT);
    EXPECT_EQ(compat_policy.unstable_output, COMPAT_POLICY_OUTPUT_ACCEPT);
}

TEST(YapiUtilTest, compat_policy_rejects_per_feature_with_given_class)
{
    // A null message marks a row that must be accepted. A row is refused only when a feature bit
    // of the member meets a reject setting for the same feature.
    const struct {
        uint64_t features;
        CompatPolicyInput deprecated, unstable;
        const char *message;
    } cases[] = {
        {YAPI_FEATURE_DEPRECATED, COMPAT_POLICY_INPUT_REJECT, COMPAT_POLICY_INPUT_ACCEPT,
         "Deprecated command frob disabled by policy"},
        {YAPI_FEATURE_UNSTABLE, COMPAT_POLICY_INPUT_ACCEPT, COMPAT_POLICY_INPUT_REJECT,
         "Unstable command frob disabled by policy"},
        /* the deprecated check comes first */
        {YAPI_FEATURE_DEPRECATED | YAPI_FEATURE_UNSTABLE, COMPAT_POLICY_INPUT_REJECT,
         COMPAT_POLICY_INPUT_REJECT, "Deprecated command frob disabled by policy"},
        /* a policy for a feature the member lacks changes nothing */
        {YAPI_FEATURE_UNSTABLE, COMPAT_POLICY_INPUT_REJECT, COMPAT_POLICY_INPUT_ACCEPT,
         nullptr},
        {0, COMPAT_POLICY_INPUT_REJECT, COMPAT_POLICY_INPUT_REJECT, nullptr},
    };
    for (const auto &c : cases) {
        CompatibilityPolicy policy = {};
        policy.deprecated_input = c.deprecated;
        policy.unstable_input = c.unstable;
        Error *err = nullptr;
        // The error class, the kind of item and its name are all supplied by the caller. "command"
        // and "frob" turn up in the message, and the class is checked separately below.
        bool ok = compat_policy_input_ok(c.features, &policy, ERROR_CLASS_COMMAND_NOT_FOUND,
                                         "command", "frob", &err);
        ErrorPtr owner(err);
        if (!c.message) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(err, nullptr);
            // Accepted rows have no error object, so the message and class checks must be skipped
            // for them.
            continue;
        }
        EXPECT_FALSE(ok);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.message);
        EXPECT_EQ(error_get_class(err), ERROR_CLASS_COMMAND_NOT_FOUND);
    }
}

// Crash ends the process instead of returning false, even though no error pointer was passed. The
// feature bit has to match the policy field, so the unstable bit is used with unstable_input.
TEST(YapiUtilDeathTest, compat_policy_crash_aborts)
{
    CompatibilityPolicy policy = {};
    policy.unstable_input = COMPAT_POLICY_INPUT_CRASH;
    EXPECT_DEATH(compat_policy_input_ok(YAPI_FEATURE_UNSTABLE, &policy,
                                        ERROR_CLASS_GENERIC_ERROR, "value", "x", nullptr),
                 "");
}

} // namespace

} // namespace yapi_util_test
