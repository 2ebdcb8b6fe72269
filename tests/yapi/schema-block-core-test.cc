/*
 * Throttle-group creation properties: the "limits" record, and the unstable
 * "x-" members beside it that the compatibility policy may refuse on input
 * or hide on output.
 */
#include <gtest/gtest.h>

#include "tests/support/schema-json.h"
#include "yapi/yapi-visit-block-core.h"

namespace {

/* Every "x-" member's presence flag, in member order. */
bool ThrottleGroupProperties::*const X_FLAGS[] = {
    &ThrottleGroupProperties::has_x_iops_total,
    &ThrottleGroupProperties::has_x_iops_total_max,
    &ThrottleGroupProperties::has_x_iops_total_max_length,
    &ThrottleGroupProperties::has_x_iops_read,
    &ThrottleGroupProperties::has_x_iops_read_max,
    &ThrottleGroupProperties::has_x_iops_read_max_length,
    &ThrottleGroupProperties::has_x_iops_write,
    &ThrottleGroupProperties::has_x_iops_write_max,
    &ThrottleGroupProperties::has_x_iops_write_max_length,
    &ThrottleGroupProperties::has_x_bps_total,
    &ThrottleGroupProperties::has_x_bps_total_max,
    &ThrottleGroupProperties::has_x_bps_total_max_length,
    &ThrottleGroupProperties::has_x_bps_read,
    &ThrottleGroupProperties::has_x_bps_read_max,
    &ThrottleGroupProperties::has_x_bps_read_max_length,
    &ThrottleGroupProperties::has_x_bps_write,
    &ThrottleGroupProperties::has_x_bps_write_max,
    &ThrottleGroupProperties::has_x_bps_write_max_length,
    &ThrottleGroupProperties::has_x_iops_size,
};

class SchemaThrottleGroup : public testing::Test {
protected:
    CompatibilityPolicy policy = {};
};

TEST_F(SchemaThrottleGroup, limits_alone_pass_a_policy_that_rejects_unstable_input)
{
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    ThrottleGroupProperties *props =
        read_json(visit_type_ThrottleGroupProperties, R"({"limits": {"iops-total": 100}})",
                  &error_abort, &policy);
    ASSERT_NE(props->limits, nullptr);
    EXPECT_TRUE(props->limits->has_iops_total);
    EXPECT_EQ(props->limits->iops_total, 100);
    EXPECT_FALSE(props->limits->has_iops_total_max || props->limits->has_bps_total ||
                 props->limits->has_iops_size);
    for (bool ThrottleGroupProperties::*flag : X_FLAGS) {
        EXPECT_FALSE(props->*flag);
    }
    yapi_free_ThrottleGroupProperties(props);
}

TEST_F(SchemaThrottleGroup, unstable_member_follows_the_input_policy)
{
    static const char JSON[] = R"({"limits": {"bps-read": 1}, "x-bps-read": 4096})";

    ThrottleGroupProperties *props =
        read_json(visit_type_ThrottleGroupProperties, JSON, &error_abort, &policy);
    EXPECT_TRUE(props->has_x_bps_read);
    EXPECT_EQ(props->x_bps_read, 4096);
    yapi_free_ThrottleGroupProperties(props);

    /* The limits read before the refusal are freed with the record (ASan). */
    policy.unstable_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(read_error(visit_type_ThrottleGroupProperties, JSON, &policy),
              "Unstable parameter x-bps-read disabled by policy");
}

TEST_F(SchemaThrottleGroup, hidden_unstable_members_are_skipped_on_output)
{
    ThrottleGroupProperties *props =
        read_json(visit_type_ThrottleGroupProperties,
                  R"({"limits": {"iops-size": 512}, "x-iops-total": 10, "x-iops-size": 4096})",
                  &error_abort);
    EXPECT_TRUE(same_json(write_value(visit_type_ThrottleGroupProperties, props),
                          R"({"limits": {"iops-size": 512}, "x-iops-total": 10,
                              "x-iops-size": 4096})"));
    policy.unstable_output = COMPAT_POLICY_OUTPUT_HIDE;
    EXPECT_TRUE(same_json(write_value(visit_type_ThrottleGroupProperties, props, &policy),
                          R"({"limits": {"iops-size": 512}})"));
    yapi_free_ThrottleGroupProperties(props);
}

} // namespace
