/*
 * The dealloc visitor: freeing nested test records, lists, strings and YObject values drops
 * exactly the record's own references, and members behind a clear presence flag are never
 * touched. LeakSanitizer checks at exit that nothing is left behind.
 */
#include "yapi/yapi-dealloc-visitor.h"

#include <gtest/gtest.h>

#include "tests/support/test-records.h"
#include "tests/support/yobject-json.h"
#include "yapi/yobject-input-visitor.h"

namespace yapi_dealloc_visitor_test {

namespace {

/*
 * What dealloc leaves behind is checked by LeakSanitizer at exit: every
 * test here builds owned data and frees it through the visitor only.
 */

TEST(YapiDeallocVisitorTest, null_record_is_ignored)
{
    yapi_free_TestStruct(nullptr);
    yapi_free_TestStrList(nullptr);
}

TEST(YapiDeallocVisitorTest, frees_nested_lists_strings_and_values)
{
    YRef<YObject> tree =
        test_json("{'integer': 1, 'boolean': true, 'string': 's', 'opt-str': 'o',"
                  " 'inner': {'integer': 1, 'string': 'i'},"
                  " 'inners': [{'integer': 2, 'string': 'a'}, {'integer': 3, 'string': 'b'}],"
                  " 'names': ['x', 'y'], 'bytes': [1], 'extra': {'deep': [{'k': 'v'}]},"
                  " 'nothing': null, 'alt': 'str', 'choice': {'integer': 4, 'string': 'c'},"
                  " 'u': {'kind': 'one', 'name': 'n', 'integer': 5, 'string': 'u'}}");
    Visitor *v = yobject_input_visitor_new(tree.get());
    TestStruct *obj = nullptr;
    ASSERT_TRUE(visit_type_TestStruct(v, nullptr, &obj, &error_abort));
    visit_free(v);

    size_t extra_refs = obj->extra->base.refcnt;
    YObject *extra = yobject_ref(obj->extra);
    size_t null_refs = ynull_.base.refcnt;
    yapi_free_TestStruct(obj);
    /* the record's own references are dropped, nothing more */
    EXPECT_EQ(extra->base.refcnt, extra_refs);
    EXPECT_EQ(ynull_.base.refcnt, null_refs - 1);
    yobject_unref(extra);
}

TEST(YapiDeallocVisitorTest, absent_members_are_not_visited)
{
    TestStruct *obj = g_new0(TestStruct, 1);
    obj->string = g_strdup("s");
    /* garbage behind a clear flag must not be touched */
    obj->has_names = false;
    obj->names = reinterpret_cast<TestStrList *>(0x10);

    yapi_free_TestStruct(obj);
}

TEST(YapiDeallocVisitorTest, frees_every_list_node)
{
    TestStrList *list = nullptr;
    for (const char *s : {"c", "b", "a"}) {
        TestStrList *node = g_new0(TestStrList, 1);
        node->value = g_strdup(s);
        node->next = list;
        list = node;
    }
    yapi_free_TestStrList(list);
}

TEST(YapiDeallocVisitorTest, struct_that_was_never_built_is_fine)
{
    TestUnion *u = nullptr;
    Visitor *v = yapi_dealloc_visitor_new();

    EXPECT_TRUE(visit_type_TestUnion(v, nullptr, &u, nullptr));
    visit_free(v);
}

} // namespace

} // namespace yapi_dealloc_visitor_test
