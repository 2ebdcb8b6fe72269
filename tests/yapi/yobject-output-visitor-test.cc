/*
 * The YObject output visitor: the tree built from the hand-written test record, null strings
 * and optional lists, members hidden by the output policy, "any" values shared rather than
 * copied, and completion exactly once into the given pointer.
 */
#include "yapi/yobject-output-visitor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/test-records.h"
#include "tests/support/yobject-json.h"

namespace yobject_output_visitor_test {

namespace {

// Writes records and scalars through an output visitor and compares the YObject tree it builds
// with JSON text, or expects the process to die on misuse. A visitor is created with the address
// of the result pointer, visits a single root, is completed with that same address and is then
// freed. write_tree packs this sequence for the tests that need a whole record, while the scalar,
// abandoned and death tests make the calls themselves. VisitorPtr frees the visitor at scope exit,
// so a finished tree has to outlive it.
struct VisitorFree {
    void operator()(Visitor *v) const { visit_free(v); }
};
using VisitorPtr = std::unique_ptr<Visitor, VisitorFree>;

YRef<YObject> write_tree(TestStruct *obj, const CompatibilityPolicy *policy = nullptr)
{
    // The junk start value gives the check below its meaning: creating the visitor must itself
    // clear the pointer, which a nullptr here would hide.
    YObject *out = reinterpret_cast<YObject *>(0x1);
    VisitorPtr v(yobject_output_visitor_new(&out));
    EXPECT_EQ(out, nullptr);
    if (policy) {
        visit_set_policy(v.get(), policy);
    }
    EXPECT_TRUE(visit_type_TestStruct(v.get(), nullptr, &obj, &error_abort));
    visit_complete(v.get(), &out);
    // The YRef adopts the reference that visit_complete stored in out, so callers release the tree
    // by dropping the result.
    return YRef<YObject>(out);
}

TEST(YObjectOutputVisitorTest, builds_the_tree_of_a_record)
{
    TestInner inner = {.integer = 8, .string = const_cast<char *>("in")};
    TestInner first = {.integer = 1, .string = const_cast<char *>("a")};
    TestInnerList inners = {.next = nullptr, .value = &first};
    TestStrList name2 = {.next = nullptr, .value = const_cast<char *>("y")};
    TestStrList names = {.next = &name2, .value = const_cast<char *>("x")};
    TestStrOrNull alt = {.type = YTYPE_YNULL, .u = {.n = &ynull_}};
    // The branch holds a copy of inner, and its members land beside 'kind' in the output with no
    // nested 'one' object. The null name is left out.
    TestUnion u = {.kind = TEST_ENUM_ONE, .name = nullptr, .u = {.one = inner}};
    TestStruct obj = {};
    obj.integer = -3;
    obj.boolean = true;
    obj.string = const_cast<char *>("s");
    obj.has_small = true;
    obj.small = 250;
    obj.has_mode = true;
    obj.mode = TEST_ENUM_THREE;
    obj.has_size = true;
    // The largest unsigned value shows that no signed type is used on the way; through int64_t it
    // would come out as -1.
    obj.size = UINT64_MAX;
    // inner, alt and u have no flag set here: a non-null pointer is enough to have them written.
    obj.inner = &inner;
    obj.has_inners = true;
    obj.inners = &inners;
    obj.has_names = true;
    obj.names = &names;
    obj.alt = &alt;
    obj.u = &u;

    EXPECT_TRUE(test_tree_equal(
        write_tree(&obj).get(),
        "{'integer': -3, 'boolean': true, 'string': 's', 'small': 250, 'mode': 'three',"
        " 'size': 18446744073709551615, 'inner': {'integer': 8, 'string': 'in'},"
        " 'inners': [{'integer': 1, 'string': 'a'}], 'names': ['x', 'y'], 'alt': null,"
        " 'u': {'kind': 'one', 'integer': 8, 'string': 'in'}}"));
}

TEST(YObjectOutputVisitorTest, null_string_member_becomes_empty_string)
{
    TestStruct obj = {};

    EXPECT_TRUE(test_tree_equal(write_tree(&obj).get(),
                                "{'integer': 0, 'boolean': false, 'string': ''}"));
}

TEST(YObjectOutputVisitorTest, optional_list_flag_decides_between_empty_and_absent)
{
    TestStruct obj = {};
    obj.string = const_cast<char *>("s");

    // names stays null in both halves, so only the flag differs: set, the null head is written as
    // []; clear, the key is missing.
    obj.has_names = true;
    EXPECT_TRUE(
        test_tree_equal(write_tree(&obj).get(),
                        "{'integer': 0, 'boolean': false, 'string': 's', 'names': []}"));
    obj.has_names = false;
    EXPECT_TRUE(test_tree_equal(write_tree(&obj).get(),
                                "{'integer': 0, 'boolean': false, 'string': 's'}"));
}

TEST(YObjectOutputVisitorTest, output_policy_hides_special_members)
{
    TestStruct obj = {};
    obj.string = const_cast<char *>("s");
    obj.has_old = true;
    obj.old = 1;
    obj.has_x_new = true;
    obj.x_new = 2;
    const std::string head = "{'integer': 0, 'boolean': false, 'string': 's'";

    EXPECT_TRUE(
        test_tree_equal(write_tree(&obj).get(), (head + ", 'old': 1, 'x-new': 2}").c_str()));

    CompatibilityPolicy policy = {};
    policy.deprecated_output = COMPAT_POLICY_OUTPUT_HIDE;
    EXPECT_TRUE(
        test_tree_equal(write_tree(&obj, &policy).get(), (head + ", 'x-new': 2}").c_str()));

    // Clearing the policy first brings 'old' back, so this run hides 'x-new' alone.
    policy = {};
    policy.unstable_output = COMPAT_POLICY_OUTPUT_HIDE;
    EXPECT_TRUE(
        test_tree_equal(write_tree(&obj, &policy).get(), (head + ", 'old': 1}").c_str()));
}

TEST(YObjectOutputVisitorTest, any_member_is_shared_not_copied)
{
    YRef<YObject> extra = test_json("{'deep': [1, 2]}");
    TestStruct obj = {};
    // The record only borrows the pointer; extra keeps the owning reference.
    obj.extra = extra.get();

    YRef<YObject> tree = write_tree(&obj);
    EXPECT_TRUE(test_tree_equal(
        tree.get(),
        "{'integer': 0, 'boolean': false, 'string': '', 'extra': {'deep': [1, 2]}}"));
    EXPECT_EQ(ydict_get(yobject_to<YDict>(tree.get()), "extra"), extra.get());
    // Dropping the tree must give back the reference it held on the shared value, leaving only the
    // one in extra.
    tree.reset();
    EXPECT_EQ(extra->base.refcnt, 1u);
}

TEST(YObjectOutputVisitorTest, scalar_at_top_level_becomes_the_root)
{
    YObject *out = nullptr;
    VisitorPtr v(yobject_output_visitor_new(&out));
    double d = 0.25;

    EXPECT_TRUE(visit_type_number(v.get(), nullptr, &d, &error_abort));
    visit_complete(v.get(), &out);
    EXPECT_EQ(test_to_json(out), "0.25");
    yobject_unref(out);
}

TEST(YObjectOutputVisitorTest, freeing_without_completion_releases_the_tree)
{
    YObject *out = nullptr;
    VisitorPtr v(yobject_output_visitor_new(&out));
    TestStruct obj = {};
    TestStruct *p = &obj;

    // The struct is opened by hand, because visit_type_TestStruct would also close it. Destroying
    // v then has to release a half-built tree.
    EXPECT_TRUE(visit_start_struct(v.get(), nullptr, reinterpret_cast<void **>(&p), sizeof(obj),
                                   &error_abort));
    EXPECT_TRUE(visit_type_TestStruct_members(v.get(), p, &error_abort));
    /* abandoned with the frame open */
    EXPECT_EQ(out, nullptr);
}

TEST(YObjectOutputVisitorDeathTest, completion_happens_once_into_the_given_pointer)
{
    EXPECT_DEATH(
        {
            YObject *out = nullptr;
            Visitor *v = yobject_output_visitor_new(&out);
            int64_t i = 1;
            visit_type_int(v, nullptr, &i, nullptr);
            visit_complete(v, &out);
            visit_complete(v, &out);
        },
        "");
    // Both pointers are null, so only the address tells other from the pointer given at creation.
    EXPECT_DEATH(
        {
            YObject *out = nullptr;
            YObject *other = nullptr;
            Visitor *v = yobject_output_visitor_new(&out);
            int64_t i = 1;
            visit_type_int(v, nullptr, &i, nullptr);
            visit_complete(v, &other);
        },
        "");
    // With no struct or list open there is room for one root, so the second scalar dies before any
    // completion.
    EXPECT_DEATH(
        {
            YObject *out = nullptr;
            Visitor *v = yobject_output_visitor_new(&out);
            int64_t i = 1;
            visit_type_int(v, nullptr, &i, nullptr);
            visit_type_int(v, nullptr, &i, nullptr);
        },
        "");
}

} // namespace

} // namespace yobject_output_visitor_test
