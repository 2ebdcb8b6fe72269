/*
 * The clone visitor: a deep copy of the hand-written test record shares no node, string or
 * list cell with its source and outlives it, absent members stay absent, and values that
 * cannot be cloned ("any" members, a scalar outside every container) stop the program.
 */
#include "yapi/yapi-clone-visitor.h"

#include <gtest/gtest.h>

#include "tests/support/test-records.h"
#include "tests/support/yobject-json.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"

namespace yapi_clone_visitor_test {

namespace {

// Reads a record from the test JSON. The caller owns it and frees it with yapi_free_TestStruct.
// The tree is released on return, so the record must not rely on anything that only the tree keeps
// alive.
TestStruct *read_struct(const char *json)
{
    YRef<YObject> tree = test_json(json);
    Visitor *v = yobject_input_visitor_new(tree.get());
    TestStruct *obj = nullptr;
    visit_type_TestStruct(v, nullptr, &obj, &error_abort);
    visit_free(v);
    return obj;
}

// Turns a record back into a value tree, so that two records can be compared by content when all
// their pointers differ. The tree is handed over by visit_complete, which therefore runs before
// visit_free.
YRef<YObject> write_struct(TestStruct *obj)
{
    YObject *out = nullptr;
    Visitor *v = yobject_output_visitor_new(&out);
    visit_type_TestStruct(v, nullptr, &obj, &error_abort);
    visit_complete(v, &out);
    visit_free(v);
    return YRef<YObject>(out);
}

// Covers strings, nested structures, lists, an alternate and a union. The 'extra' member is left
// out on purpose: its type is "any", which the clone visitor refuses, as the death test below
// shows.
const char *clonable_json =
    "{'integer': 7, 'boolean': true, 'string': 'top', 'small': 3, 'mode': 'one',"
    " 'inner': {'integer': 1, 'string': 'in'},"
    " 'inners': [{'integer': 2, 'string': 'a'}, {'integer': 3, 'string': 'b'}],"
    " 'names': ['x', 'y', 'z'], 'bytes': [1, -1], 'nothing': null, 'alt': 's',"
    " 'choice': {'integer': 4, 'string': 'c'}, 'u': {'kind': 'one', 'name': 'n',"
    " 'integer': 5, 'string': 'u'}}";

TEST(YapiCloneVisitorTest, deep_copy_shares_nothing_with_the_source)
{
    TestStruct *src = read_struct(clonable_json);
    TestStruct *dst = yapi_clone_value(src, visit_type_TestStruct);

    // These checks end the test on failure, since the lines after them dereference dst.
    ASSERT_NE(dst, nullptr);
    ASSERT_NE(dst, src);
    EXPECT_NE(dst->string, src->string);
    EXPECT_NE(dst->inner, src->inner);
    EXPECT_NE(dst->inner->string, src->inner->string);
    EXPECT_NE(dst->inners, src->inners);
    EXPECT_NE(dst->inners->value, src->inners->value);
    EXPECT_NE(dst->inners->next, src->inners->next);
    int nodes = 0;
    // The loop goes on while either list has a cell, so a copy that is too short or too long meets
    // the assertion inside instead of ending the loop unnoticed. With x, y and z it runs three
    // times.
    for (TestStrList *s = src->names, *d = dst->names; s || d; s = s->next, d = d->next) {
        ASSERT_TRUE(s && d);
        EXPECT_NE(s, d);
        EXPECT_NE(s->value, d->value);
        EXPECT_STREQ(s->value, d->value);
        nodes++;
    }
    EXPECT_EQ(nodes, 3);
    EXPECT_NE(dst->alt, src->alt);
    EXPECT_NE(dst->alt->u.s, src->alt->u.s);
    EXPECT_NE(dst->u->u.one.string, src->u->u.one.string);
    // Null is the one member expected to match by address: it is the single shared object ynull_,
    // so there is nothing to duplicate.
    EXPECT_EQ(dst->nothing, &ynull_);

    /* freeing the source leaves a complete copy behind */
    YRef<YObject> before = write_struct(src);
    // The source has already been written out as a tree for comparison. From here on, a node still
    // shared with it would make the writing of dst read freed memory.
    yapi_free_TestStruct(src);
    EXPECT_TRUE(yobject_is_equal(write_struct(dst).get(), before.get()));
    yapi_free_TestStruct(dst);
}

TEST(YapiCloneVisitorTest, null_source_gives_null)
{
    // The type is named explicitly because nullptr gives the template nothing to deduce it from.
    EXPECT_EQ(yapi_clone_value<TestStruct>(nullptr, visit_type_TestStruct), nullptr);
}

TEST(YapiCloneVisitorTest, lists_copy_node_by_node)
{
    // An empty list is a null head pointer, so it takes the same path as a null record.
    TestStrList *empty = nullptr;
    EXPECT_EQ(yapi_clone_value(empty, visit_type_TestStrList), nullptr);

    // The cells live on the stack and their strings are literals, so none of them may be given to
    // yapi_free_TestStrList. That call is for the copy alone. They are built from the tail because
    // each cell needs the address of the next.
    TestStrList c = {.next = nullptr, .value = const_cast<char *>("c")};
    TestStrList b = {.next = &c, .value = const_cast<char *>("b")};
    TestStrList a = {.next = &b, .value = const_cast<char *>("a")};
    TestStrList *copy = yapi_clone_value(&a, visit_type_TestStrList);
    const char *want[] = {"a", "b", "c"};
    int i = 0;
    for (TestStrList *n = copy, *orig = &a; n; n = n->next, orig = orig->next, i++) {
        EXPECT_NE(n, orig);
        EXPECT_NE(n->value, orig->value);
        EXPECT_STREQ(n->value, want[i]);
    }
    // A copy that stopped early would pass every check in the loop, so the count of three is what
    // proves it is complete.
    EXPECT_EQ(i, 3);
    yapi_free_TestStrList(copy);
}

// A clone is not exact here: a required string that is null in the source becomes an allocated ""
// in the copy. Code that compares a record with its clone has to allow for that.
TEST(YapiCloneVisitorTest, null_string_becomes_empty_in_the_copy)
{
    TestInner src = {.integer = 1, .string = nullptr};
    TestInner *dst = yapi_clone_value(&src, visit_type_TestInner);

    ASSERT_NE(dst->string, nullptr);
    EXPECT_STREQ(dst->string, "");
    yapi_free_TestInner(dst);
}

TEST(YapiCloneVisitorTest, absent_optional_pointers_stay_absent)
{
    // Everything starts zeroed, so optional members are absent and their pointers are null. The
    // copy must keep them null, unlike the required string in the test above.
    TestStruct src = {};
    src.string = const_cast<char *>("s");
    TestStruct *dst = yapi_clone_value(&src, visit_type_TestStruct);

    EXPECT_EQ(dst->opt_str, nullptr);
    EXPECT_EQ(dst->inner, nullptr);
    EXPECT_EQ(dst->names, nullptr);
    yapi_free_TestStruct(dst);
}

TEST(YapiCloneVisitorTest, members_clone_deepens_a_byte_copy)
{
    TestInner src = {.integer = 5, .string = const_cast<char *>("m")};
    // dst is left uninitialised, so the 5 and the string checked below can only come from the
    // call.
    TestInner dst;

    yapi_clone_members_into(&dst, &src, sizeof(dst), visit_type_TestInner_members);
    EXPECT_EQ(dst.integer, 5);
    EXPECT_NE(dst.string, src.string);
    EXPECT_STREQ(dst.string, "m");
    // Only the string is heap memory. dst itself is on the stack, so yapi_free_TestInner, which
    // frees the record too, would be wrong here.
    g_free(dst.string);
}

// The empty patterns match any message, so these cases check that the child process dies and not
// what it says.
TEST(YapiCloneVisitorDeathTest, values_that_cannot_be_cloned_stop_the_program)
{
    /* schema "any" has no clone */
    EXPECT_DEATH(
        {
            YRef<YObject> extra = test_json("{}");
            TestStruct src = {};
            src.extra = extra.get();
            yapi_clone_value(&src, visit_type_TestStruct);
        },
        "");
    /* a scalar outside every container would stay shared */
    EXPECT_DEATH(
        {
            Visitor *v = yapi_clone_visitor_new();
            char *s = nullptr;
            visit_type_str(v, nullptr, &s, nullptr);
        },
        "");
}

} // namespace

} // namespace yapi_clone_visitor_test
