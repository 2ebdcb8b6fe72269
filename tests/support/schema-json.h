/*
 * Generated schema records to and from JSON text, for tests of schema
 * types: read a record with its visiting function, read one that must fail
 * and take its message, write a record out, and compare the result with a
 * JSON text. An optional compatibility policy goes to the visitor.
 *
 *     JobInfo *info = read_json(visit_type_JobInfo, R"({"id": "j", ...})", &error_abort);
 *     EXPECT_TRUE(same_json(write_value(visit_type_JobInfo, info), R"({...})"));
 */
#ifndef TESTS_SUPPORT_SCHEMA_JSON_H
#define TESTS_SUPPORT_SCHEMA_JSON_H

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/error.h"
#include "yapi/visitor.h"
#include "yapi/yobject-input-visitor.h"
#include "yapi/yobject-output-visitor.h"
#include "yobject/json-parser.h"
#include "yobject/json-writer.h"
#include "yobject/yobject.h"

/* Reads json into a T with its visiting function; errors go to errp. */
template <typename T>
T *read_json(bool (*visit)(Visitor *, const char *, T **, Error **), const char *json,
             Error **errp, const CompatibilityPolicy *policy = nullptr)
{
    YObject *value = yobject_from_json(json, &error_abort);
    Visitor *v = yobject_input_visitor_new(value);
    T *obj = reinterpret_cast<T *>(0x1);

    if (policy) {
        visit_set_policy(v, policy);
    }
    bool ok = visit(v, nullptr, &obj, errp);
    EXPECT_EQ(ok, obj != nullptr);
    visit_free(v);
    yobject_unref(value);
    return obj;
}

/* The error of reading json, which must fail; the record must be null. */
template <typename T>
std::string read_error(bool (*visit)(Visitor *, const char *, T **, Error **), const char *json,
                       const CompatibilityPolicy *policy = nullptr)
{
    Error *err = nullptr;
    EXPECT_EQ(read_json(visit, json, &err, policy), nullptr);
    return take_error(err);
}

template <typename T>
YObject *write_value(bool (*visit)(Visitor *, const char *, T **, Error **), T *obj,
                     const CompatibilityPolicy *policy = nullptr)
{
    YObject *out = nullptr;
    Visitor *v = yobject_output_visitor_new(&out);

    if (policy) {
        visit_set_policy(v, policy);
    }
    EXPECT_TRUE(visit(v, nullptr, &obj, &error_abort));
    visit_complete(v, &out);
    visit_free(v);
    return out;
}

/* Whether obj, which it releases, equals the value of the JSON text. */
inline testing::AssertionResult same_json(YObject *obj, const char *expected)
{
    YObject *want = yobject_from_json(expected, &error_abort);
    bool same = yobject_is_equal(obj, want);
    GString *json = yobject_to_json(obj);
    testing::AssertionResult result = same ? testing::AssertionSuccess()
                                           : testing::AssertionFailure()
                                                 << json->str << " is not " << expected;
    g_string_free(json, true);
    yobject_unref(want);
    yobject_unref(obj);
    return result;
}

#endif
