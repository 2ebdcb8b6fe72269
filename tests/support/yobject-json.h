/*
 * Value trees from and to JSON text, for tests that compare trees.
 *
 *     YRef<YObject> tree = test_json("{'a': [1, 2]}");
 *     EXPECT_TRUE(test_tree_equal(tree.get(), "{'a': [1, 2]}"));
 *
 * Single quotes delimit strings as well as double quotes, which keeps
 * expected trees readable inside C++ literals.
 */
#ifndef TESTS_SUPPORT_YOBJECT_JSON_H
#define TESTS_SUPPORT_YOBJECT_JSON_H

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/error.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/ydict.h"
#include "yobject/ylist.h"
#include "yobject/ynum.h"
#include "yobject/yobject.h"

inline YRef<YObject> test_json(const char *text)
{
    return YRef<YObject>(yobject_from_json(text, &error_abort));
}

inline YRef<YDict> test_json_dict(const char *text)
{
    YObject *obj = yobject_from_json(text, &error_abort);
    YDict *dict = yobject_to<YDict>(obj);
    if (!dict) {
        yobject_unref(obj);
    }
    return YRef<YDict>(dict);
}

/* The integers of the list under key in d (a fixture's parsed table, say). */
inline std::vector<int64_t> test_json_ints(YDict *d, const char *key)
{
    std::vector<int64_t> out;
    const YListEntry *e;
    YLIST_FOREACH_ENTRY (ydict_get_ylist(d, key), e) {
        out.push_back(ynum_get_int(yobject_to<YNum>(ylist_entry_obj(e))));
    }
    return out;
}

/* Compact JSON of a tree, or "<none>" for null. */
inline std::string test_to_json(const YObject *obj)
{
    if (!obj) {
        return "<none>";
    }
    GString *text = yobject_to_json(obj);
    std::string out(text->str, text->len);
    g_string_free(text, TRUE);
    return out;
}

template <typename T>
inline std::string test_to_json(const T *obj)
{
    return test_to_json(YOBJECT(obj));
}

/*
 * Whether actual equals the tree of the JSON text expected. Dictionaries
 * compare regardless of key order, which is the order of their buckets.
 */
inline testing::AssertionResult test_tree_equal(const YObject *actual, const char *expected)
{
    YRef<YObject> want = test_json(expected);
    if (yobject_is_equal(actual, want.get())) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "tree " << test_to_json(actual) << "\n  expected " << test_to_json(want.get());
}

template <typename T>
inline testing::AssertionResult test_tree_equal(const T *actual, const char *expected)
{
    return test_tree_equal(YOBJECT(actual), expected);
}

#endif
