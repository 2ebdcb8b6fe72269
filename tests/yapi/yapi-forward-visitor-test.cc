/*
 * The forwarding visitor, which lets a property visit one member of an open structure under
 * another name: output and input through it, list elements and inner members passing
 * unrenamed, other names reported missing, and the target's compatibility policy applied.
 */
#include "yapi/yapi-forward-visitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/error.h"
#include "tests/support/test-records.h"
#include "tests/support/yobject-json.h"
#include "yapi/yapi-clone-visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"

namespace yapi_forward_visitor_test {

namespace {

// Lets unique_ptr release a visitor through visit_free, also when a failed ASSERT leaves the test
// early.
struct VisitorFree {
    void operator()(Visitor *v) const { visit_free(v); }
};
using VisitorPtr = std::unique_ptr<Visitor, VisitorFree>;

/* An output visitor with a structure open, as a property owner has it. */
class ForwardOutputTest : public testing::Test {
protected:
    // The target must have its structure open before anything is forwarded, since the forwarded
    // member is written into it. From then on a visit of "a" through fwd_ arrives at the target as
    // "b".
    void SetUp() override
    {
        target_.reset(yobject_output_visitor_new(&out_));
        ASSERT_TRUE(visit_start_struct(target_.get(), nullptr, nullptr, 0, &error_abort));
        fwd_.reset(visitor_forward_field(target_.get(), "a", "b"));
    }

    // Closes the structure and then completes, in that order, after the last visit of the test.
    // The returned pointer is borrowed: TearDown drops the reference.
    YObject *finish()
    {
        visit_end_struct(target_.get(), nullptr);
        visit_complete(target_.get(), &out_);
        return out_;
    }

    void TearDown() override { yobject_unref(out_); }

    // Filled in by finish. Until then it stays null, which one test below checks.
    YObject *out_ = nullptr;
    // Declared before fwd_ and so destroyed after it, which keeps the target alive for as long as
    // the forwarder refers to it.
    VisitorPtr target_;
    VisitorPtr fwd_;
};

TEST_F(ForwardOutputTest, renames_the_top_level_member)
{
    int64_t i = 5;

    EXPECT_TRUE(visit_type_int(fwd_.get(), "a", &i, &error_abort));
    EXPECT_TRUE(test_tree_equal(finish(), "{'b': 5}"));
}

// The list itself is visited as "a" and renamed, while its elements carry no name. The forwarder
// must let those through rather than hold them against "a".
TEST_F(ForwardOutputTest, list_elements_pass_unnamed)
{
    TestStrList two = {.next = nullptr, .value = const_cast<char *>("y")};
    TestStrList one = {.next = &two, .value = const_cast<char *>("x")};
    TestStrList *list = &one;

    EXPECT_TRUE(visit_type_TestStrList(fwd_.get(), "a", &list, &error_abort));
    EXPECT_TRUE(test_tree_equal(finish(), "{'b': ['x', 'y']}"));
}

// Names are matched at the top level only. Once inside the structure, 'integer' and 'string' pass
// unchanged, though neither equals "a".
TEST_F(ForwardOutputTest, members_inside_keep_their_names)
{
    TestInner inner = {.integer = 1, .string = const_cast<char *>("s")};
    TestInner *p = &inner;

    EXPECT_TRUE(visit_type_TestInner(fwd_.get(), "a", &p, &error_abort));
    EXPECT_TRUE(test_tree_equal(finish(), "{'b': {'integer': 1, 'string': 's'}}"));
}

// Even "b", the name used in the target, is refused, because callers know the member as "a". The
// message carries the name that was asked for, and the final {} shows that neither attempt reached
// the target.
TEST_F(ForwardOutputTest, other_top_level_names_are_missing)
{
    int64_t i = 5;
    char *s = const_cast<char *>("x");
    Error *err = nullptr;

    EXPECT_FALSE(visit_type_int(fwd_.get(), "c", &i, &err));
    EXPECT_EQ(take_error(err), "Parameter 'c' is missing");
    err = nullptr;
    EXPECT_FALSE(visit_type_str(fwd_.get(), "b", &s, &err));
    EXPECT_EQ(take_error(err), "Parameter 'b' is missing");
    EXPECT_TRUE(test_tree_equal(finish(), "{}"));
}

TEST_F(ForwardOutputTest, optional_and_policy_follow_the_name)
{
    // The flag starts true, so a false answer for "c" must come from the forwarder and not from
    // the value passed in.
    bool present = true;
    Error *err = nullptr;

    EXPECT_FALSE(visit_optional(fwd_.get(), "c", &present));
    present = true;
    EXPECT_TRUE(visit_optional(fwd_.get(), "a", &present));

    // For an unknown name, reject returns true and sets the error, and skip returns true as well.
    // For "a" the question goes on to the target, whose default policy accepts deprecated members,
    // so both return false.
    EXPECT_TRUE(visit_policy_reject(fwd_.get(), "c", 0, &err));
    EXPECT_EQ(take_error(err), "Parameter 'c' is missing");
    EXPECT_FALSE(visit_policy_reject(fwd_.get(), "a", YAPI_FEATURE_DEPRECATED, &error_abort));
    EXPECT_TRUE(visit_policy_skip(fwd_.get(), "c", 0));
    EXPECT_FALSE(visit_policy_skip(fwd_.get(), "a", YAPI_FEATURE_DEPRECATED));
    // No tree is compared here. The call closes the structure that SetUp opened.
    finish();
}

TEST_F(ForwardOutputTest, complete_leaves_the_target_to_its_owner)
{
    int64_t i = 1;
    EXPECT_TRUE(visit_type_int(fwd_.get(), "a", &i, &error_abort));
    // Completing the forwarder must not complete the target: out_ is still null afterwards, and
    // the owner can close the structure and collect {'b': 1} as usual.
    visit_complete(fwd_.get(), nullptr);
    EXPECT_EQ(out_, nullptr);
    EXPECT_TRUE(test_tree_equal(finish(), "{'b': 1}"));
}

// The keyval form of the input visitor takes scalars as strings, so '7' is read as the integer 7
// and 'on' as true.
TEST(ForwardInputTest, reads_the_renamed_member)
{
    YRef<YObject> tree = test_json("{'b': {'integer': '7', 'string': 'k'}, 'n': 'on'}");
    VisitorPtr target(yobject_input_visitor_new_keyval(tree.get()));
    ASSERT_TRUE(visit_start_struct(target.get(), nullptr, nullptr, 0, &error_abort));
    VisitorPtr fwd(visitor_forward_field(target.get(), "a", "b"));
    TestInner *inner = nullptr;
    Error *err = nullptr;

    ASSERT_TRUE(visit_type_TestInner(fwd.get(), "a", &inner, &error_abort));
    EXPECT_EQ(inner->integer, 7);
    EXPECT_STREQ(inner->string, "k");
    yapi_free_TestInner(inner);

    /* a second alias over the same open structure */
    VisitorPtr fwd_n(visitor_forward_field(target.get(), "x", "n"));
    bool b = false;
    EXPECT_TRUE(visit_type_bool(fwd_n.get(), "x", &b, &error_abort));
    EXPECT_TRUE(b);
    // The check passes through the forwarder to the target's open structure. It runs once both 'b'
    // and 'n' have been read.
    EXPECT_TRUE(visit_check_struct(fwd.get(), &error_abort));

    // The earlier record has been freed, so the pointer is cleared before it is used for a visit
    // that is expected to fail.
    inner = nullptr;
    EXPECT_FALSE(visit_type_TestInner(fwd.get(), "z", &inner, &err));
    EXPECT_EQ(take_error(err), "Parameter 'z' is missing");
    // The structure was opened on the target, so it is closed there and not through either
    // forwarder.
    visit_end_struct(target.get(), nullptr);
}

// The policy is stored in the target, yet the enumeration is visited through the forwarder. The
// deprecated value 'three' must still be refused, which shows that the forwarder follows the
// target's policy and not the accepting default.
TEST(ForwardInputTest, enumeration_values_meet_the_target_policy)
{
    YRef<YObject> tree = test_json("{'b': 'three'}");
    VisitorPtr target(yobject_input_visitor_new(tree.get()));
    CompatibilityPolicy policy = {};
    policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    visit_set_policy(target.get(), &policy);
    ASSERT_TRUE(visit_start_struct(target.get(), nullptr, nullptr, 0, &error_abort));
    VisitorPtr fwd(visitor_forward_field(target.get(), "a", "b"));
    TestEnum e = TEST_ENUM_ONE;
    Error *err = nullptr;

    EXPECT_FALSE(visit_type_TestEnum(fwd.get(), "a", &e, &err));
    EXPECT_EQ(take_error(err), "Deprecated value three disabled by policy");
    visit_end_struct(target.get(), nullptr);
}

// Clone and dealloc visitors are refused when the forwarder is created, before any visit takes
// place.
TEST(ForwardDeathTest, target_must_be_input_or_output)
{
    EXPECT_DEATH(
        {
            Visitor *clone = yapi_clone_visitor_new();
            visitor_forward_field(clone, "a", "b");
        },
        "");
    EXPECT_DEATH(
        {
            Visitor *dealloc = yapi_dealloc_visitor_new();
            visitor_forward_field(dealloc, "a", "b");
        },
        "");
}

} // namespace

} // namespace yapi_forward_visitor_test
